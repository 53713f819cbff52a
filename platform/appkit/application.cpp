#include "platform/appkit/application.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <thread>

#include "platform/dispatch/main_loop.h"
#include "platform/foundation/notification_center.h"
#include "platform/log/log.h"

namespace platform {

namespace {

std::vector<std::string>& argumentsStorage() {
  static std::vector<std::string> arguments;
  return arguments;
}

// SIGINT, SIGTERM and SIGHUP reach the watcher's thread through this pipe: the handler only
// writes a byte.
int g_signalPipe[2] = {-1, -1};

// The first of those signals in the run (0 before one came), set by the handler itself: an
// ending noted on the main loop before the watcher's task has run there still finds that the
// signal came first.
std::atomic<int> g_firstSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set in a signal handler");

// Whether the run is ending (a reason was noted, or the main loop has returned): a signal then
// only says so, since the ending already runs and must not be cut short.
std::atomic<bool> g_ending{false};

const char* signalReason(int signal) {
  switch (signal) {
  case SIGINT:
    return "SIGINT received";
  case SIGHUP:
    return "SIGHUP received";
  default:
    return "SIGTERM received";
  }
}

void onSignal(int signal) {
  int saved = errno;
  int none = 0;
  g_firstSignal.compare_exchange_strong(none, signal);
  unsigned char byte = static_cast<unsigned char>(signal);
  if (g_signalPipe[1] >= 0) (void)!::write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

// The signals that end the host the orderly way: an interrupt, a termination request, and the
// hang-up that closing the terminal (a dropped remote session, a logout) sends.
constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kTerminationSignals)
    sigaddset(&set, signal);
  return set;
}

// Lets through the signals the process main held back: one that came meanwhile is delivered now,
// to the handler when there is one.
void releaseTerminationSignals() {
  const sigset_t set = terminationSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

const std::shared_ptr<Log>& applicationLog() {
  static const auto log = Log::cached("com.lumora.appkit", "application");
  return log;
}

// Watches the signal pipe from the start of a run. It outlives the run: a signal while the process
// ends (its measurement work finishing, up to its bound) must not end it by the default action,
// cutting that work short; it only says that the ending goes on.
class SignalWatcher {
 public:
  SignalWatcher() {
    if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) {
      // No handling: the signals end the process by their default action, as without a hold.
      releaseTerminationSignals();
      return;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kTerminationSignals); ++i)
      ::sigaction(kTerminationSignals[i], &action, &previous_[i]);
    replaced_ = true;
    // The handler is in place: a signal held since the start reaches it now, and its byte waits
    // in the pipe for the thread below.
    releaseTerminationSignals();
    thread_ = std::thread([fd = g_signalPipe[0]] {
      unsigned char byte;
      while (true) {
        ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == 0) return;
        // The first signal of the run asks for the ending; any later one finds it under way.
        if (g_ending.exchange(true)) {
          applicationLog()->notice(std::string("already ending: ") + signalReason(byte) +
                                   "; the ending goes on");
        } else {
          Application::shared().endBecause(signalReason(byte), 0);
        }
      }
    });
  }
  ~SignalWatcher() { stop(false); }
  // Stops the thread. The signals get their previous handling back, or, at the process's end,
  // are ignored: they then change nothing of an ending that is over but for the exit itself.
  void stop(bool ignoreFromNow) {
    if (!replaced_) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < std::size(kTerminationSignals); ++i)
      ::sigaction(kTerminationSignals[i], ignoreFromNow ? &ignore : &previous_[i], nullptr);
    replaced_ = ignoreFromNow;
    if (!thread_.joinable()) return;
    unsigned char stop = 0;
    (void)!::write(g_signalPipe[1], &stop, 1);
    thread_.join();
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    g_signalPipe[0] = g_signalPipe[1] = -1;
  }

 private:
  std::thread thread_;
  // Whether the signals are not back to their previous handling (handled, or ignored once stopped
  // at the process's end).
  bool replaced_ = false;
  struct sigaction previous_[std::size(kTerminationSignals)]{};
};

// Made by each run and kept after it, until the next run or the tests reset the application:
// never destroyed with the static objects, since its thread may still be waiting then.
SignalWatcher* g_signalWatcher = nullptr;

// Ends the watcher of an earlier run, if any: the signals it had not acted on yet are taken as
// that run's (it has ended), and the previous handling is back.
void endSignalWatcher() {
  delete g_signalWatcher;
  g_signalWatcher = nullptr;
}

}  // namespace

void holdTerminationSignals() {
  const sigset_t set = terminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Application& Application::shared() {
  static Application* application = new Application();
  return *application;
}

void Application::loadInterface(const InterfaceDescription& description) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  if (description.makeDelegate) delegate_ = description.makeDelegate();
  std::vector<std::pair<WindowPtr, bool>> loaded;
  for (const auto& entry : description.windows) {
    WindowPtr window = entry.make ? entry.make(entry.contentRect, entry.styleMask,
                                               BackingStoreType::Buffered, false)
                                  : std::make_shared<Window>(entry.contentRect, entry.styleMask,
                                                             BackingStoreType::Buffered, false);
    if (!window) continue;
    window->setTitle(entry.title);
    addWindow(window);
    loaded.emplace_back(window, entry.visibleAtLaunch);
  }
  // Every object of the description exists before any of them wakes.
  for (auto& [window, visible] : loaded)
    window->awakeFromNib();
  for (auto& [window, visible] : loaded) {
    if (visible) window->makeKeyAndOrderFront();
  }
}

int Application::run() {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  endSignalWatcher();
  g_firstSignal = 0;
  g_ending = false;
  g_signalWatcher = new SignalWatcher();
  running_ = true;
  terminating_ = false;
  terminationReason_.clear();
  exitStatus_ = 0;
  if (delegate_) delegate_->applicationWillFinishLaunching(*this);
  if (delegate_) delegate_->applicationDidFinishLaunching(*this);
  NotificationCenter::defaultCenter().postNotificationName(
      kApplicationDidFinishLaunchingNotification, this);
  // A launched application is the active one.
  if (!terminating_) didBecomeActive();
  if (!terminating_) MainLoop::instance().run();
  // Work posted before the quit still runs once (the reply to the call that terminated the
  // application, for one), so nothing already answered is lost at exit.
  MainLoop::instance().drain();
  running_ = false;
  // Whatever ended it, the run is over: a signal from now on finds the host ending.
  g_ending = true;
  return exitStatus_;
}

void Application::didBecomeActive() {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  active_ = true;
  NotificationCenter::defaultCenter().postNotificationName(kApplicationDidBecomeActiveNotification,
                                                           this);
}

void Application::didResignActive() {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  if (!active_) return;
  NotificationCenter::defaultCenter().postNotificationName(kApplicationWillResignActiveNotification,
                                                           this);
  active_ = false;
}

void Application::terminate() {
  if (!MainLoop::isMainThread()) {
    MainLoop::instance().post([] { Application::shared().terminate(); });
    return;
  }
  if (terminating_) return;
  terminating_ = true;
  noteTerminationReason("terminate requested");
  // Observers hear that the application stops being in front before it goes.
  didResignActive();
  if (delegate_) delegate_->applicationWillTerminate(*this);
  MainLoop::instance().quit();
}

void Application::endBecause(std::string reason, int exitStatus) {
  if (!MainLoop::isMainThread()) {
    MainLoop::instance().post([reason = std::move(reason), exitStatus]() mutable {
      Application::shared().endBecause(std::move(reason), exitStatus);
    });
    return;
  }
  noteTerminationReason(reason, exitStatus);
  // Closing the main window ends an application that ends with its last window (its observers
  // hear of it as of any close); one without a window left is simply terminated.
  if (auto window = mainWindow()) {
    window->close();
  } else {
    terminate();
  }
}

void Application::noteTerminationReason(const std::string& reason, int exitStatus) {
  if (!terminationReason_.empty()) return;
  if (const int signal = g_firstSignal.load()) {
    // The signal's own byte, still on its way to the watcher, asks for this same ending.
    terminationReason_ = signalReason(signal);
    exitStatus_ = 0;
    return;
  }
  // A signal from now on finds the ending under way.
  g_ending = true;
  terminationReason_ = reason;
  exitStatus_ = exitStatus;
}

void Application::addWindow(WindowPtr window) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  if (!window || window->isClosed()) return;
  if (std::find(windows_.begin(), windows_.end(), window) == windows_.end()) {
    zOrder_.push_back(window);
    windows_.push_back(std::move(window));
  }
}

std::vector<WindowPtr> Application::orderedWindows() const {
  std::vector<WindowPtr> ordered;
  for (const auto& weak : zOrder_) {
    auto window = weak.lock();
    if (window && !window->isClosed()) ordered.push_back(std::move(window));
  }
  return ordered;
}

void Application::orderFront(Window& window) {
  auto self = window.weak_from_this();
  std::erase_if(zOrder_, [&](const std::weak_ptr<Window>& w) { return w.lock().get() == &window; });
  zOrder_.insert(zOrder_.begin(), self);
}

void Application::orderBack(Window& window) {
  auto self = window.weak_from_this();
  std::erase_if(zOrder_, [&](const std::weak_ptr<Window>& w) { return w.lock().get() == &window; });
  zOrder_.push_back(self);
}

void Application::activateIgnoringOtherApps(bool ignoringOtherApps) {
  lastActivationIgnoredOthers_ = ignoringOtherApps;
  if (!active_) didBecomeActive();
}

void Application::windowDidClose(Window& window) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  auto it = std::find_if(windows_.begin(), windows_.end(),
                         [&](const WindowPtr& w) { return w.get() == &window; });
  if (it == windows_.end()) return;
  windows_.erase(it);
  std::erase_if(zOrder_, [&](const std::weak_ptr<Window>& w) {
    auto locked = w.lock();
    return !locked || locked.get() == &window;
  });
  if (windows_.empty() && delegate_ &&
      delegate_->applicationShouldTerminateAfterLastWindowClosed(*this)) {
    noteTerminationReason("the last window closed");
    terminate();
  }
}

void Application::resetForTesting() {
  windows_.clear();
  zOrder_.clear();
  keyWindow_.reset();
  focusedMain_.reset();
  active_ = false;
  activationPolicy_ = ActivationPolicy::Regular;
  dockTile_.reset();
  delegate_.reset();
  running_ = false;
  terminating_ = false;
  terminationReason_.clear();
  exitStatus_ = 0;
  endSignalWatcher();
  g_firstSignal = 0;
  g_ending = false;
}

void Application::finishEnding() {
  if (g_signalWatcher) g_signalWatcher->stop(true);
}

const std::vector<std::string>& processArguments() {
  return argumentsStorage();
}

void setProcessArguments(std::vector<std::string> arguments) {
  argumentsStorage() = std::move(arguments);
}

}  // namespace platform
