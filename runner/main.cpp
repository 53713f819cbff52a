// Process entry of the host.
#include <cstdlib>

#include "platform/appkit/application.h"
#include "platform/media/media_module.h"
#include "platform/webkit/web_engine_module.h"
#include "runner/main_interface.h"
#include "runner/main_options.h"

namespace {

// SIGINT, SIGTERM and SIGHUP wait until the application runs and handles them: one in the first
// milliseconds ends the host the orderly way too (but for a SIGHUP the host was started ignoring,
// which is dropped then), and the threads started before then leave them to the main thread.
// They are held from the first code of the host that runs, before any library's initialisation
// and any static object of the host's own (an executable's preinit functions come first); only
// while the system loads the libraries are they not yet held.
void holdTerminationSignalsFirst(int, char**, char**) {
  platform::holdTerminationSignals();
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const kHoldTerminationSignalsFirst)(
    int, char**, char**) = holdTerminationSignalsFirst;

}  // namespace

int main(int argc, char** argv) {
  // The engines are modules beside the host, loaded when first used: media plays through
  // GStreamer once the first medium is made (installed before the plugins register, so the video
  // player joins), and web views render with WebKitGTK where there is a display once the first
  // one is made. Without a module or a display the simulated engines answer the same calls (the
  // host says which, once).
  platform::media::setDefaultMediaFactory(platform::media::makeMediaModuleFactory());
  platform::webkit::installWebEngineModuleWhereDisplayed();
  // A display that goes away under a shown web view (a logout, the display server restarted or
  // a remote display dropped) ends the host as SIGTERM does, with a status of its own.
  platform::webkit::setDisplayLostHandler([](const std::string& display) {
    platform::Application::shared().endBecause("the display " + display + " went away",
                                               lumora::kExitDisplayLost);
  });
  std::exit(lumora::lumoraMain(argc, argv));
}
