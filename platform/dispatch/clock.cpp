#include "platform/dispatch/clock.h"

#include <time.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/dispatch/clock_wait.h"
#include "platform/dispatch/dispatch_internal.h"
#include "platform/dispatch/main_loop_guard.h"

namespace platform {
namespace {

double readClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class SystemClock final : public Clock {
 public:
  double now() const override { return readClock(CLOCK_REALTIME); }
  double uptime() const override { return readClock(CLOCK_MONOTONIC); }
  void sleep(double seconds) override {
    if (!(seconds > 0)) return;
    LUMORA_CHECK_MAY_BLOCK("clock sleep");
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    // A signal cuts the sleep short; sleep on for what is left.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
};

// Never destroyed: queue threads may still read the time while exit handlers run (a keychain
// write finishing as the process ends), and must not find a clock already torn down.
SystemClock& systemClock() {
  static SystemClock* const system = new SystemClock();
  return *system;
}

std::atomic<Clock*> g_override{nullptr};
// The clock in force outside a TestEnvironment when not the system clock (an advanceable one).
std::atomic<Clock*> g_default{nullptr};

// A clock moved by hand may jump at any moment: waiters look at it again this often.
constexpr double kHandMovedClockSlice = 0.002;

// Threads between a ClockWaiter's start and end.
std::atomic<int> g_clockWaiters{0};

}  // namespace

Clock& Clock::current() {
  if (Clock* c = g_override.load(std::memory_order_acquire)) return *c;
  Clock* fallback = g_default.load(std::memory_order_acquire);
  return fallback ? *fallback : systemClock();
}

double realWaitSlice(double remaining) {
  if (&Clock::current() == &systemClock()) return remaining;
  return std::min(remaining, kHandMovedClockSlice);
}

void detail::setClockOverride(Clock* clock) {
  g_override.store(clock, std::memory_order_release);
}

void detail::setDefaultClock(Clock* clock) {
  g_default.store(clock, std::memory_order_release);
}

ClockWaiter::ClockWaiter() {
  g_clockWaiters.fetch_add(1, std::memory_order_acq_rel);
}

ClockWaiter::~ClockWaiter() {
  g_clockWaiters.fetch_sub(1, std::memory_order_acq_rel);
}

int detail::clockWaiters() {
  return g_clockWaiters.load(std::memory_order_acquire);
}

bool waitOnClock(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                 const std::function<bool()>& ready) {
  if (ready()) return true;
  // NaN or no time at all: only what holds now counts.
  if (!(seconds > 0)) return false;
  const double deadline = Clock::current().uptime() + seconds;
  const ClockWaiter waiting;
  for (;;) {
    const double remaining = deadline - Clock::current().uptime();
    if (remaining <= 0) return ready();
    // Clock::current() is read afresh each round: an environment that ends or starts meanwhile
    // hands the wait to the clock in force.
    const double slice = realWaitSlice(remaining);
    cv.wait_for(lock, std::chrono::duration<double>(slice));
    if (ready()) return true;
  }
}

}  // namespace platform
