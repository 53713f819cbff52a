#include "platform/webkit_gtk/display_connection.h"

#include <atomic>
#include <string>

#include "platform/dispatch/main_loop.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/log/log.h"
#include "platform/webkit/web_engine_module.h"

// Last: Xlib's headers define macros (Bool, None, Status) that our headers' names would meet.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace platform::webkit {

namespace {

const platform::LogPtr& engineLog() {
  static const auto log = platform::Log::cached("com.lumora.webview", "engine");
  return log;
}

// Xlib calls this when a connection breaks, from inside whatever call found it (the toolkit's
// event source, a drawing): nothing here may make an X call, nor run the host's ending there.
// The report goes to the main loop, once; returning lets Xlib go on to the exit handler.
int onConnectionBroken(Display* display) {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return 0;
  // The name is kept by Xlib in the display's own record: reading it asks the server nothing.
  const char* name = DisplayString(display);
  platform::MainLoop::instance().post([display = std::string(name ? name : "")] {
    engineLog()->error("web view engine: the display " + display +
                       " went away; its windows and pages can no longer be shown");
    reportDisplayLost(display);
  });
  return 0;
}

// Xlib's own would exit(1). Returning leaves the connection marked broken: later calls on it
// return at once without reaching the server.
void onConnectionBrokenExit(Display*, void*) {}

}  // namespace

bool watchDisplayConnection() {
  LUMORA_CHECK_MAIN_THREAD();
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  // In place of the toolkit's handler, which GTK installed as it opened the display. The exit
  // handler is the display's own, so it is set on the connection GTK opened.
  XSetIOErrorHandler(onConnectionBroken);
  XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), onConnectionBrokenExit, nullptr);
  return true;
}

}  // namespace platform::webkit
