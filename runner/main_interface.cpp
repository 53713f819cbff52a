#include "runner/main_interface.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "measurement/engine/apm_engine_startup.h"
#include "platform/appkit/screen.h"
#include "platform/appkit/window.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/main_loop_guard.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/preferences.h"
#include "platform/log/console.h"
#include "platform/log/log.h"
#include "runner/app_delegate.h"
#include "runner/library_files.h"
#include "runner/main_flutter_window.h"
#include "runner/main_options.h"
#include "zevevidi/analytics/diderizevizo.h"
#include "zevevidi/analytics/diderizevizo_connector.h"
#include "zevevidi/installations/fir_installations.h"
#include "zevevidi/installations/fir_installations_id_controller.h"

namespace lumora {

namespace {

const platform::LogPtr& startLog() {
  static const auto log = platform::Log::cached("com.lumora.runner", "start");
  return log;
}

// The names said in one exit line.
template <class Names> std::string joinNames(const Names& names, const char* separator) {
  std::string joined;
  for (const auto& name : names)
    joined += (joined.empty() ? "" : separator) + std::string(name);
  return joined;
}

}  // namespace

std::shared_ptr<AppDelegate> makeAppDelegate() {
  GULAppDelegateSwizzler::setApplicationDelegate(std::make_shared<AppDelegateInterceptorTarget>());
  return std::make_shared<AppDelegate>();
}

platform::Rect mainWindowContentRect(const platform::Screen* screen) {
  constexpr double kWidth = 1280;
  constexpr double kHeight = 720;
  if (!screen) return platform::Rect::make(0, 0, kWidth, kHeight);
  // The whole frame, title bar included, goes inside the visible frame (below the menu bar),
  // centred, and no larger than it.
  const platform::Rect& visible = screen->visibleFrame;
  const double width = std::min(kWidth, visible.size.width);
  const double frameHeight = std::min(kHeight + platform::kTitleBarHeight, visible.size.height);
  const double x = visible.origin.x + std::floor((visible.size.width - width) / 2);
  const double y = visible.origin.y + std::floor((visible.size.height - frameHeight) / 2);
  return platform::Rect::make(x, y, width, std::max(0.0, frameHeight - platform::kTitleBarHeight));
}

platform::InterfaceDescription mainInterface() {
  platform::InterfaceDescription description;
  description.makeDelegate = [] { return makeAppDelegate(); };
  platform::InterfaceDescription::WindowEntry window;
  window.title = "Lumora";
  window.contentRect = mainWindowContentRect(platform::Screen::mainScreen());
  window.make = [](platform::Rect rect, std::uint32_t style, platform::BackingStoreType backing,
                   bool defer) {
    return std::make_shared<MainFlutterWindow>(rect, style, backing, defer);
  };
  description.windows.push_back(std::move(window));
  return description;
}

int lumoraMain(int argc, char** argv) {
  // A reader of the host's output that goes away (a pager that quits, `| head`) must not end the
  // host, nor the measurement work it has accepted: the write that finds it gone fails instead.
  platform::ignoreBrokenPipes();
  // The environment snapshot is taken here, before any thread starts; nothing of ours reads the
  // live environment after this point.
  platform::Environment::current();
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i)
    arguments.emplace_back(argv[i] ? argv[i] : "");
  const std::string program = arguments.empty() ? "lumora" : arguments[0];
  MainOptions options = parseMainOptions(arguments);
  if (options.help) {
    std::cout << usage(program) << std::flush;
    return 0;
  }
  if (options.version) {
    std::cout << versionText() << std::flush;
    return 0;
  }
  if (options.error) {
    startLog()->error("cannot start: " + *options.error);
    // Through the console's thread, behind the line above: no thread of the host waits on
    // standard error, and the exit writes both (or counts them) within its bound.
    platform::printToConsole(usage(program));
    return kExitUsage;
  }
  // A main bundle that is not there, or a socket folder where another user could take the
  // socket's place, is refused before anything is made.
  if (auto problem = unusableMainBundle()) {
    startLog()->error("cannot start: " + *problem);
    return kExitStateRoot;
  }
  if (auto problem = unusableEngineSocketFolder(arguments)) {
    startLog()->error("cannot start: " + *problem);
    return kExitStateRoot;
  }
  // The state root is made, and checked, before anything is served: a host that can store nothing
  // there would otherwise answer every call as if it had.
  if (auto problem = platform::FileManager::defaultManager().prepareStateRoot()) {
    startLog()->error("cannot start: " + *problem);
    return kExitStateRoot;
  }
  // The libraries do read the live environment: they are told where to keep their own files now,
  // while no thread can be reading it (nothing has logged yet), and only for a host that runs.
  pointLibraryFilesUnderStateRoot();
  // The main bundle is found now, so a relative LUMORA_BUNDLE is taken against the folder the
  // host started in, once.
  platform::Bundle::main();
  for (const auto& warning : options.warnings)
    startLog()->notice("warning: " + warning);
  for (const auto& warning : environmentWarnings(options))
    startLog()->notice("warning: " + warning);
  if (auto notice = unconfiguredServicesNotice()) startLog()->notice(*notice);

  // Libraries that announce themselves when loaded do it here, before any plugin registers and
  // configures an app.
  FIRInstallations::load();
  APMEngineLoad();
  DIDErizevizo::load();
  DIDErizevizoConnector::load();

  // Record the arguments, load the interface and run the application, with a stop between
  // loading and running: a host whose socket did not open must not go on launching where no
  // peer can reach it.
  platform::setProcessArguments(std::move(arguments));
  platform::Application& application = platform::Application::shared();
  application.loadInterface(mainInterface());
  if (MainFlutterWindow::engineFailedToStart()) {
    startLog()->error("cannot start: the engine socket could not be opened (see above)");
    return kExitStartFailed;
  }
  // The host ends with its last window, so a signal's request is its ending's start: every wait
  // for another process's lock ends then, on any thread, and the main loop among them turns at
  // once to end the application.
  application.setEndingRequestedHandler([] { platform::endFileLockWaits(); });
  const int status = application.run();
  // The other endings start here: from now on nothing waits for another process's lock but the
  // exit's own tries of the preferences below, for no holder past the short bound.
  platform::endFileLockWaits();
  // Every ending takes this road: a signal, the last window closed (the window manager's
  // "close"), or a terminate request (its "destroy").
  startLog()->notice("ending: " + application.terminationReason() +
                     "; closing the engine socket and finishing measurement work");
  // A signal that came during the ending is said behind that line, once for each kind.
  application.endingSaid();
  // The socket goes now, even where a plugin still holds the main window: no new work comes in.
  MainFlutterWindow::shutDownEngine();
  // Static objects are destroyed once this returns: queued measurement work ends first. When it
  // could not end within its bound (what was left is logged), threads may still use them, so the
  // process ends without destroying them.
  const auto exitDeadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(kAPMExitBoundSeconds));
  // The log's exit handler keeps the same bound for the lines logged after the finish below.
  platform::setConsoleEndDeadline(exitDeadline);
  const double exitDeadlineUptime = platform::Clock::current().uptime() + kAPMExitBoundSeconds;
  // The application's preferences changes still held go first, beside the measurement's work.
  platform::Preferences::tryHeldChangesAtExitStart(exitDeadlineUptime);
  const bool unloaded = APMEngineUnload();
  // A registration the installations service answered is stored by now, off the main queue (one
  // still waiting for its answer, or for a keychain another process holds, is waited for the
  // short bound only): the service holds that installation, and the next start must not register
  // it again. One still unstored is said.
  if (const auto unstored =
          FIRInstallationsIDController::registrationsUnstoredAtExit(exitDeadlineUptime);
      !unstored.empty()) {
    startLog()->error("installation registrations not stored before the exit, so the next start "
                      "sends them again: " +
                      joinNames(unstored, ", "));
  }
  // Preferences changes held while another process held the preferences folder's lock are tried
  // once more, within the exit's bound; those still unwritten are said, not waited for, but for
  // what is kept elsewhere too (the installation's marker, in the keychain).
  if (const auto left = platform::Preferences::changesLockedOutAtExit(exitDeadlineUptime);
      !left.empty()) {
    startLog()->error("preferences changes not written before the exit, as another process held "
                      "the preferences folder's lock: " +
                      joinNames(left, "; "));
  }
  // The console's wait ends at the same bound: the lines still on the logger's queue reach the
  // platform log first (the logger is one of its feeders; what it could not hand on in time is
  // counted), and standard error takes them all or the count of those it did not take is said.
  {
    platform::AllowMainLoopWait drain(platform::MainLoopWait::ExitDrain);
    platform::finishConsoleOutput(exitDeadline);
  }
  if (!unloaded) {
    std::cout.flush();
    // No exit handler runs on this road: the lines logged since by the work still running are
    // counted now, by the same bound, which is spent.
    platform::AllowMainLoopWait drain(platform::MainLoopWait::ExitDrain);
    platform::finishConsoleOutput(exitDeadline);
    std::_Exit(status);
  }
  // Nothing is left to finish but the exit: a signal from now on changes nothing.
  application.finishEnding();
  return status;
}

}  // namespace lumora
