#include "platform/appkit/application.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>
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

// The signals that end the host the orderly way: an interrupt, a termination request, and the
// hang-up that closing the terminal (a dropped remote session, a logout) sends.
constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kSignalKinds = std::size(kTerminationSignals);

std::size_t kindOf(int signal) {
  return static_cast<std::size_t>(
      std::find(std::begin(kTerminationSignals), std::end(kTerminationSignals), signal) -
      std::begin(kTerminationSignals));
}

// SIGINT, SIGTERM and SIGHUP reach the watcher's thread through this pipe: the handler only
// writes a byte, without waiting (the write end does not block), so a pipe a flood of signals
// filled drops the byte. The byte only wakes the watcher: what it acts on is counted below.
int g_signalPipe[2] = {-1, -1};

// The first of those signals in the run (0 before one came), set by the handler itself: an
// ending noted on the main loop before the watcher's task has run there still finds that the
// signal came first.
std::atomic<int> g_firstSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set in a signal handler");

// How many signals of each kind came in the run, counted by the handler itself, so a signal
// whose byte found the pipe full is still heard.
std::array<std::atomic<unsigned>, kSignalKinds> g_arrived{};
static_assert(std::atomic<unsigned>::is_always_lock_free, "counted in a signal handler");

// Whether the run is ending (a reason was noted, or the main loop has returned): a signal then
// only says so, since the ending already runs and must not be cut short.
std::atomic<bool> g_ending{false};

// Set when the watcher is asked to stop: its stop byte may find no room in a full pipe, so it then
// ends once it has read the pipe empty.
std::atomic<bool> g_stopWatching{false};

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
  g_arrived[kindOf(signal)].fetch_add(1);
  int none = 0;
  g_firstSignal.compare_exchange_strong(none, signal);
  unsigned char byte = static_cast<unsigned char>(signal);
  if (g_signalPipe[1] >= 0) (void)!::write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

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

// The "already ending" lines of a run: one for each kind of signal, and none before the host has
// logged the line its ending begins with (that line is logged after the run returns, while the
// watcher hears signals from the start of the ending).
struct AlreadyEndingLines {
  std::mutex mutex;  // guards the fields below; held while deciding, never while logging
  bool endingSaid = false;
  // Kinds (bits, in the order of kTerminationSignals) heard during the ending but not said yet
  // because the ending line was not out, and kinds said in this run.
  unsigned waiting = 0;
  unsigned said = 0;
};

AlreadyEndingLines& alreadyEndingLines() {
  static auto* lines = new AlreadyEndingLines();
  return *lines;
}

void sayAlreadyEnding(unsigned kinds) {
  for (std::size_t kind = 0; kind < kSignalKinds; ++kind) {
    if (kinds & (1u << kind))
      applicationLog()->notice(std::string("already ending: ") +
                               signalReason(kTerminationSignals[kind]) + "; the ending goes on");
  }
}

// Signals of `kinds` came during the ending, and, with `endingLineOut`, the ending line is out
// from now on. Once it is, each kind not said yet in this run is said, after deciding under the
// lock; before, the kinds wait for it.
void alreadyEnding(unsigned kinds, bool endingLineOut) {
  auto& lines = alreadyEndingLines();
  unsigned now = 0;
  {
    std::lock_guard lock(lines.mutex);
    lines.endingSaid = lines.endingSaid || endingLineOut;
    lines.waiting |= kinds & ~lines.said;
    if (lines.endingSaid) {
      now = lines.waiting;
      lines.said |= now;
      lines.waiting = 0;
    }
  }
  sayAlreadyEnding(now);
}

// Takes in what the handler counted since the watcher last looked (a byte woke it): the first
// signal of a run asks for the ending, any other finds it under way. `heard` holds the signals of
// each kind already taken in.
void takeInSignals(std::array<unsigned, kSignalKinds>& heard) {
  int asking = 0;
  if (!g_ending.exchange(true)) {
    // The handler noted the first signal before it wrote any byte.
    asking = g_firstSignal.load();
    if (asking) ++heard[kindOf(asking)];
  }
  unsigned during = 0;
  for (std::size_t kind = 0; kind < kSignalKinds; ++kind) {
    const unsigned arrived = g_arrived[kind].load();
    if (arrived == heard[kind]) continue;
    heard[kind] = arrived;
    during |= 1u << kind;
  }
  // Noted before the ending is asked for, so a signal that came with the first is waiting to be
  // said by the time the run has returned.
  if (during) alreadyEnding(during, false);
  if (asking) Application::shared().endBecause(signalReason(asking), 0);
}

bool pipeIsEmpty(int fd) {
  pollfd readable{fd, POLLIN, 0};
  return ::poll(&readable, 1, 0) == 0;
}

// Watches the signal pipe from the start of a run. It outlives the run: a signal while the process
// ends (its measurement work finishing, up to its bound) must not end it by the default action,
// cutting that work short; it only says that the ending goes on. A SIGHUP the process was started
// ignoring (nohup, a supervisor that ignores hang-ups) stays ignored: closing the terminal then
// leaves the host serving, which is what the person asked for.
class SignalWatcher {
 public:
  SignalWatcher() {
    if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) {
      // No handling: the signals end the process by their default action, as without a hold.
      releaseTerminationSignals();
      return;
    }
    // The handler must never wait; the watcher reads its end waiting.
    ::fcntl(g_signalPipe[1], F_SETFL, ::fcntl(g_signalPipe[1], F_GETFL) | O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignalKinds; ++i) {
      ::sigaction(kTerminationSignals[i], nullptr, &previous_[i]);
      if (kTerminationSignals[i] == SIGHUP && previous_[i].sa_handler == SIG_IGN) {
        // Setting it again drops one that came while it was held: held, it was kept pending
        // although ignored, and would reach the process once let through.
        ::sigaction(SIGHUP, &previous_[i], nullptr);
        continue;
      }
      ::sigaction(kTerminationSignals[i], &action, nullptr);
    }
    replaced_ = true;
    // The handler is in place: a signal held since the start reaches it now, and its byte waits
    // in the pipe for the thread below.
    releaseTerminationSignals();
    thread_ = std::thread([fd = g_signalPipe[0]] {
      std::array<unsigned, kSignalKinds> heard{};
      unsigned char byte;
      while (true) {
        ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == 0) return;
        takeInSignals(heard);
        if (g_stopWatching.load() && pipeIsEmpty(fd)) return;
      }
    });
  }
  ~SignalWatcher() { stop(false); }
  // Stops the thread, once it has taken in the signals that came before. The signals get their
  // previous handling back, or, at the process's end, are ignored: they then change nothing of an
  // ending that is over but for the exit itself.
  void stop(bool ignoreFromNow) {
    if (!replaced_) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < kSignalKinds; ++i)
      ::sigaction(kTerminationSignals[i], ignoreFromNow ? &ignore : &previous_[i], nullptr);
    replaced_ = ignoreFromNow;
    if (!thread_.joinable()) return;
    // A pipe that signals filled has no room for the stop byte, but then holds bytes the thread
    // reads: it sees the flag after the next one.
    g_stopWatching = true;
    unsigned char stop = 0;
    while (::write(g_signalPipe[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    g_stopWatching = false;
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    g_signalPipe[0] = g_signalPipe[1] = -1;
  }

 private:
  std::thread thread_;
  // Whether the signals are not back to their previous handling (handled, or ignored once stopped
  // at the process's end).
  bool replaced_ = false;
  struct sigaction previous_[kSignalKinds] {};
};

// Made by each run and kept after it, until the next run or the tests reset the application:
// never destroyed with the static objects, since its thread may still be waiting then.
SignalWatcher* g_signalWatcher = nullptr;

// Ends the watcher of an earlier run, if any: the signals it had not acted on yet are taken as
// that run's (it has ended), and the previous handling is back. The next run starts with no
// signal heard and nothing said.
void endSignalWatcher() {
  delete g_signalWatcher;
  g_signalWatcher = nullptr;
  g_firstSignal = 0;
  for (auto& arrived : g_arrived)
    arrived = 0;
  g_ending = false;
  auto& lines = alreadyEndingLines();
  std::lock_guard lock(lines.mutex);
  lines.endingSaid = false;
  lines.waiting = lines.said = 0;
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

void Application::setEndingRequestedHandler(std::function<void()> handler) {
  std::lock_guard lock(endingRequestedMutex_);
  endingRequested_ = std::move(handler);
}

void Application::endBecause(std::string reason, int exitStatus) {
  std::function<void()> requested;
  {
    std::lock_guard lock(endingRequestedMutex_);
    requested = endingRequested_;
  }
  if (requested) requested();
  if (!MainLoop::isMainThread()) {
    MainLoop::instance().post([reason = std::move(reason), exitStatus] {
      Application::shared().endOnMainLoop(reason, exitStatus);
    });
    return;
  }
  endOnMainLoop(reason, exitStatus);
}

void Application::endOnMainLoop(const std::string& reason, int exitStatus) {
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
  setEndingRequestedHandler(nullptr);
  endSignalWatcher();
}

void Application::endingSaid() {
  alreadyEnding(0, true);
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
