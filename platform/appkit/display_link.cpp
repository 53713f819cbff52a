/*
 * Builds two kinds of display link on one repeating timer: one ticks on a serial queue of its own,
 * the other on the main queue. Starting a link makes a timer from the period in force at that
 * moment and stopping takes it away, so a non-null timer_ is the running state itself. The period
 * is one atomic shared by the whole process.
 */
#include "platform/appkit/display_link.h"

#include <atomic>
#include <cmath>
#include <utility>

namespace platform {

namespace {
std::atomic<double>& period() {
  static std::atomic<double> value{1.0 / 60.0};
  return value;
}

// A timer ticking at the display's period on `queue`, calling `callback`.
std::unique_ptr<Timer> makeTicker(const QueuePtr& queue,
                                  const std::shared_ptr<std::function<void()>>& callback) {
  // Read once, so a later setRefreshPeriod() reaches a running link only after it is stopped and
  // started again.
  double p = SimulatedDisplay::refreshPeriod();
  // The timer shares ownership of the function, so a tick does not depend on the link's own
  // pointer still referring to it. An empty function makes the tick do nothing.
  return std::make_unique<Timer>(queue, p, p, [callback] {
    if (*callback) (*callback)();
  });
}
}  // namespace

double SimulatedDisplay::refreshPeriod() {
  return period().load();
}

void SimulatedDisplay::setRefreshPeriod(double seconds) {
  // NaN already fails the comparison with zero; isfinite() is there for infinity.
  if (seconds > 0 && std::isfinite(seconds)) period().store(seconds);
}

std::unique_ptr<CoreVideoDisplayLink> CoreVideoDisplayLink::createWithActiveDisplays() {
  return std::unique_ptr<CoreVideoDisplayLink>(new CoreVideoDisplayLink());
}

CoreVideoDisplayLink::CoreVideoDisplayLink()
    : queue_(makeSerialQueue("com.lumora.display-link")),
      callback_(std::make_shared<std::function<void()>>()) {}

CoreVideoDisplayLink::~CoreVideoDisplayLink() {
  stop();
}

void CoreVideoDisplayLink::setOutputCallback(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  // A new function object: a tick in progress keeps the old one.
  callback_ = std::make_shared<std::function<void()>>(std::move(callback));
}

bool CoreVideoDisplayLink::setCurrentDisplay(std::int64_t displayNumber) {
  return displayNumber == SimulatedDisplay::kDisplayNumber;
}

void CoreVideoDisplayLink::start() {
  std::lock_guard lock(mutex_);
  if (timer_) return;
  timer_ = makeTicker(queue_, callback_);
}

void CoreVideoDisplayLink::stop() {
  std::unique_ptr<Timer> timer;
  {
    // Only the move needs the lock. Cancelling after it is released means a tick that calls
    // isRunning() meanwhile is not blocked by this thread.
    std::lock_guard lock(mutex_);
    timer = std::move(timer_);
  }
  if (timer) timer->cancel();
}

bool CoreVideoDisplayLink::isRunning() const {
  std::lock_guard lock(mutex_);
  return timer_ != nullptr;
}

bool CoreVideoDisplayLink::getCurrentTime(std::int64_t* videoRefreshPeriod,
                                          std::int32_t* videoTimeScale) const {
  // Microsecond time scale, as a display reports it.
  constexpr std::int32_t kScale = 1000000;
  double p = SimulatedDisplay::refreshPeriod();
  // Rounded to whole microseconds: 1/60 s becomes 16667, read back as 16667 / 1000000. Either
  // pointer may be null.
  if (videoRefreshPeriod) *videoRefreshPeriod = std::llround(p * kScale);
  if (videoTimeScale) *videoTimeScale = kScale;
  return true;
}

MainLoopDisplayLink::MainLoopDisplayLink(std::function<void()> callback)
    : callback_(std::make_shared<std::function<void()>>(std::move(callback))) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
}

MainLoopDisplayLink::~MainLoopDisplayLink() {
  invalidate();
}

bool MainLoopDisplayLink::isPaused() const {
  std::lock_guard lock(mutex_);
  return timer_ == nullptr;
}

void MainLoopDisplayLink::setPaused(bool paused) {
  std::unique_ptr<Timer> stopped;
  {
    std::lock_guard lock(mutex_);
    // A null timer_ means paused, so equal values mean there is nothing to change. Without this a
    // second setPaused(false) would replace a ticker that is already running.
    if (invalidated_ || paused == (timer_ == nullptr)) return;
    if (paused) {
      stopped = std::move(timer_);
    } else {
      timer_ = makeTicker(mainQueue(), callback_);
    }
  }
  if (stopped) stopped->cancel();
}

double MainLoopDisplayLink::duration() const {
  return SimulatedDisplay::refreshPeriod();
}

void MainLoopDisplayLink::invalidate() {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  std::unique_ptr<Timer> stopped;
  {
    std::lock_guard lock(mutex_);
    // Set in the same locked section that takes the timer: a setPaused(false) on another thread
    // either made its timer earlier, and it is taken here, or sees the flag and makes none.
    invalidated_ = true;
    stopped = std::move(timer_);
  }
  if (stopped) stopped->cancel();
}

}  // namespace platform
