// The web view's real engine on Linux: WebKitGTK, shown in a top-level GTK window of its own
// (800x600), since the host has no native main window; it also serves the cookies and website
// data of the web views' one data manager, whose folders lie under the state root. GTK and
// WebKitGTK live on the main thread (every way in checks it): their signals arrive through
// GLib's default main context, which the main loop drives. GTK's and WebKitGTK's headers stay
// inside this library.
#pragma once

#include <memory>
#include <string>

#include "platform/webkit/web_engine.h"
#include "platform/webkit/website_data_store.h"

namespace platform::webkit {

// Whether the engine can run in this process, and on what.
struct WebKitGtkStart {
  bool started = false;
  std::string reason;      // why not, when not started
  bool noDisplay = false;  // not started because no display is named: nothing to start on
  std::string version;     // "2.50.6"
  std::string display;     // the display GTK opened
};

// Starts GTK on the display named by DISPLAY or WAYLAND_DISPLAY, with GLib's default main context
// run by the main loop. Main thread; once per process (later calls answer the first outcome).
WebKitGtkStart startWebKitGtk();

// The engine factory; only after startWebKitGtk() succeeded.
std::shared_ptr<WebEngineFactory> makeWebKitGtkEngineFactory();

// Cookies and website data of the data manager every web view of the factory uses: one per
// process, kept under the state root (file_manager.h: WebsiteData, with the cookie jar in its
// cookies.sqlite, and Caches/WebKit); only after startWebKitGtk() succeeded. The engine keeps no
// modification dates: fetched records carry none (0), and removal since a date clears what the
// engine changed in the time span from that date to now, except cookies, which the engine cannot
// clear by time: those are dated here (set through us, or reported changed by the engine) and
// deleted one by one. Naming every type names all a page keeps, also what no type stands for
// (cache storage, service workers, HSTS): a fetch reports an origin holding only such data as
// disk cache, and a removal clears it with the rest.
std::shared_ptr<WebsiteDataBackend> makeWebKitGtkWebsiteDataBackend();

}  // namespace platform::webkit
