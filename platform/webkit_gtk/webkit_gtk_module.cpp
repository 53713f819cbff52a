// The entry of the web engine module (platform/webkit/web_engine_module.h): the host loads this
// library when the first web view is made and calls the entry once, on the main thread.
#include "platform/webkit/web_engine_module.h"
#include "platform/webkit_gtk/webkit_gtk_engine.h"

extern "C" __attribute__((visibility("default"))) void
lumora_web_engine_module_start(platform::webkit::WebEngineModuleStart& start) {
  namespace webkit = platform::webkit;
  const webkit::WebKitGtkStart gtk = webkit::startWebKitGtk();
  if (!gtk.started) {
    start.reason = gtk.reason;
    return;
  }
  start.factory = webkit::makeWebKitGtkEngineFactory();
  start.websiteData = webkit::makeWebKitGtkWebsiteDataBackend();
  start.notice = "web view engine: WebKitGTK " + gtk.version + " on " + gtk.display;
}
