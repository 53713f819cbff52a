// Timed waits measured on platform::Clock, so a mock or advanced clock ends them as it ends
// timers. Any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace platform {

// Waits on `cv` (with `lock` held, as std::condition_variable::wait does) until `ready()` holds
// or `seconds` of Clock::current() time have passed since the call. Returns ready(). Whoever
// makes `ready()` true notifies `cv` under the same mutex.
// How long a thread waiting for something else (a condition, a child process, a socket) may
// block in real time before it must read Clock::current() again to learn whether `remaining`
// seconds of it have passed: all of it on the system clock; a few milliseconds on a clock that is
// moved by hand (a TestEnvironment's mock clock, an advanceable clock), so moving it ends such a
// wait promptly.
double realWaitSlice(double remaining);

bool waitOnClock(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                 const std::function<bool()>& ready);

// Counts the calling thread, while it lives, as one that waits for the clock in force to pass a
// deadline it has already read. A test that moves a mock clock past another thread's deadline
// waits until that thread is counted (platform::threadsWaitingOnClock in the test environment)
// instead of guessing how long the thread takes to get there: moved earlier, the clock would
// only push the deadline the thread reads later. waitOnClock counts itself; a wait that reads the
// clock in slices of its own makes one once its deadline is read. Any thread.
class ClockWaiter {
 public:
  ClockWaiter();
  ~ClockWaiter();
  ClockWaiter(const ClockWaiter&) = delete;
  ClockWaiter& operator=(const ClockWaiter&) = delete;
};

}  // namespace platform
