// Process entry of lumora-test-host: the host plus the test-only plugin, which is registered
// right after the generated registrations under the key "LumoraTestPlugin". With
// LUMORA_TEST_MEDIA=scripted the host plays media through the scripted double; otherwise through
// the media module (GStreamer, loaded on first use), as the product host does, found beside the
// product host unless LUMORA_MODULE_DIR says otherwise. With LUMORA_TEST_ANALYTICS=off the app
// registry finds an analytics class that starts nothing: analytics asks the installations component
// for the identifier at start and again at every change, and the installations tests count only the
// requests they cause themselves. The host runs on an advanceable clock, which the test plugin's
// "lumora_test/clock" channel moves, so tests skip the product's delays instead of waiting.
// LUMORA_TEST_SYSTEM_LOG names the socket that stands in for the system log, which the log still
// writing to standard error tells what standard error did not take. LUMORA_TEST_SYNC_DELAY_MS=N
// makes the host a slow disk: every fsync and fdatasync of the process (SQLite's, the property
// lists', the preferences') takes N ms more, so a test can stop or kill it in the middle of one.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/appkit/application.h"
#include "platform/core/loadable_module.h"
#include "platform/dispatch/advanceable_clock.h"
#include "platform/dispatch/main_loop_guard.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/process_info.h"
#include "platform/log/log.h"
#include "platform/media/media_module.h"
#include "runner/main_flutter_window.h"
#include "runner/main_interface.h"
#include "tests/fakes/ads_channel.h"
#include "tests/fakes/lumora_test_plugin.h"
#include "tests/fakes/media_channel.h"
#include "tests/fakes/webkit_channel.h"
#include "zevevidi/core/fir_configuration.h"

namespace {

class InertAnalytics : public DIDErizevizoClass {
 public:
  void startWithConfiguration(std::shared_ptr<DIDErizevizoConfiguration>, FIROptionsPtr) override {}
};

// The slow disk's delay, read once.
long syncDelayMilliseconds() {
  static const long delay = [] {
    const char* text = std::getenv("LUMORA_TEST_SYNC_DELAY_MS");
    return text ? std::strtol(text, nullptr, 10) : 0L;
  }();
  return delay;
}

void waitAsASlowDiskWould() {
  const long delay = syncDelayMilliseconds();
  if (delay <= 0) return;
  timespec left{delay / 1000, (delay % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

// Defined by the executable, these take the place of the C library's for the whole process, the
// SQLite library's calls included (the executable's definitions come first).
extern "C" int fsync(int fd) {
  waitAsASlowDiskWould();
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  waitAsASlowDiskWould();
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

int main(int argc, char** argv) {
  // SIGINT, SIGTERM and SIGHUP wait until the application runs and handles them: one in the first
  // milliseconds ends the host the orderly way too, and the threads started before then leave
  // them to the main thread.
  platform::holdTerminationSignals();
  // Before anything reads the time or sets a timer.
  platform::AdvanceableClock::install();
  // A blocking wait reached on the main loop outside the guard's allow-list is a failed check
  // here (Debug aborts), so the end-to-end tests find any the unit tests miss.
  platform::setMainLoopGuardEnabled(true);
  if (const char* systemLog = std::getenv("LUMORA_TEST_SYSTEM_LOG"); systemLog && *systemLog) {
    platform::setLogDestination(platform::LogDestination::Stderr, systemLog);
  }
  // Registered before the host's own analytics class, which then leaves the name alone.
  if (platform::ProcessInfo::processInfo().environmentValue("LUMORA_TEST_ANALYTICS") == "off") {
    platform::ClassRegistry::shared().registerClass<DIDErizevizoClass>(
        kDIDErizevizoClassName, std::make_shared<InertAnalytics>());
  }
  // The scripted attribution-token provider (LUMORA_TEST_ATTRIBUTION_TOKEN).
  lumora::testing::installScriptedAttributionProvider();
  // The scripted media double, when a test asks for it (LUMORA_TEST_MEDIA=scripted).
  lumora::testing::installTestMediaBackend();
  platform::setDefaultModuleDirectory(LUMORA_TEST_HOST_MODULE_DIR);
  if (!platform::media::defaultMediaFactory())
    platform::media::setDefaultMediaFactory(platform::media::makeMediaModuleFactory());
  lumora::MainFlutterWindow::setAdditionalRegistrant([](flutter::PluginRegistry& registry) {
    auto registrar = registry.registrarForPlugin("LumoraTestPlugin");
    lumora::testing::LumoraTestPlugin::registerWithRegistrar(registrar);
    lumora::testing::registerWebKitChannel(registrar, registry);
    lumora::testing::registerMediaChannels(registrar, registry);
    lumora::testing::registerAdsChannel(registrar);
  });
  std::exit(lumora::lumoraMain(argc, argv));
}
