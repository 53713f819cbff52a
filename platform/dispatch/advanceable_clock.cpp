#include "platform/dispatch/advanceable_clock.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/clock_wait.h"
#include "platform/dispatch/dispatch_internal.h"

namespace platform {
namespace {

double readClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class Advanceable final : public Clock {
 public:
  double now() const override { return readClock(CLOCK_REALTIME) + offset(); }
  double uptime() const override { return readClock(CLOCK_MONOTONIC) + offset(); }
  // Sleeps until this clock has moved by `seconds`, by itself or by an advance.
  void sleep(double seconds) override {
    if (!(seconds > 0)) return;
    const double until = uptime() + seconds;
    const ClockWaiter waiting;
    std::unique_lock lock(mutex_);
    for (;;) {
      const double left = until - (readClock(CLOCK_MONOTONIC) + offset_);
      if (left <= 0) return;
      moved_.wait_for(lock, std::chrono::duration<double>(left));
    }
  }
  double offset() const {
    std::lock_guard lock(mutex_);
    return offset_;
  }
  void add(double seconds) {
    {
      std::lock_guard lock(mutex_);
      offset_ += seconds;
    }
    moved_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable moved_;
  double offset_ = 0;
};

// Made on first use and never destroyed: threads may read the time while the process ends.
Advanceable& clock() {
  static Advanceable* const instance = new Advanceable;
  return *instance;
}

std::mutex g_installMutex;
bool g_installed = false;

}  // namespace

void AdvanceableClock::install() {
  std::lock_guard lock(g_installMutex);
  if (g_installed) return;
  g_installed = true;
  detail::setDefaultClock(&clock());
}

bool AdvanceableClock::installed() {
  std::lock_guard lock(g_installMutex);
  return g_installed;
}

bool AdvanceableClock::advance(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0 || !installed()) return false;
  clock().add(seconds);
  // The timer thread waits for the earliest due time in real time: it must look again.
  detail::timerClockMoved();
  return true;
}

double AdvanceableClock::offset() {
  return clock().offset();
}

}  // namespace platform
