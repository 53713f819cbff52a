#include "platform/dispatch/clock_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/advanceable_clock.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/testing/patience.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// The bound of a wait for what must come. Under the advanceable clock, which is real time moved
// on, what the test waits for would also come by itself once `comesAnyway` seconds of real time
// have passed: the wait stays below that at every factor, so one the move did not end fails.
std::chrono::duration<double> mustCome(double comesAnyway = HUGE_VAL) {
  return std::chrono::duration<double>(platform::testing::slackBelow(comesAnyway));
}

// A condition one thread waits for and another sets.
struct Flag {
  std::mutex mutex;
  std::condition_variable cv;
  bool set = false;
  // waitOnClock on this flag for `seconds`, on a thread of its own; the future holds the result.
  std::future<bool> waitAsync(double seconds) {
    return std::async(std::launch::async, [this, seconds] {
      std::unique_lock lock(mutex);
      return waitOnClock(lock, cv, seconds, [this] { return set; });
    });
  }
  void raise() {
    std::lock_guard lock(mutex);
    set = true;
    cv.notify_all();
  }
};

TEST(ClockWaitTest, UnderAMockClockOnlyMovingTheClockEndsTheWait) {
  TestEnvironment env;
  Flag flag;
  const int before = threadsWaitingOnClock();
  auto waited = flag.waitAsync(10);
  // The clock is moved once the wait has read its deadline: it is counted among the waiters.
  EXPECT_TRUE(waitForThreadsWaitingOnClock(before + 1, mustCome()));
  // Real time passing does not end a wait measured on the mock clock.
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  env.advance(9.5);
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  env.advance(0.5);
  ASSERT_EQ(waited.wait_for(mustCome()), std::future_status::ready);
  EXPECT_FALSE(waited.get());
  // Ended, it is no longer counted.
  EXPECT_EQ(threadsWaitingOnClock(), before);
}

TEST(ClockWaitTest, TheConditionEndsTheWaitWithoutTimePassing) {
  TestEnvironment env;
  Flag flag;
  auto waited = flag.waitAsync(10);
  flag.raise();
  ASSERT_EQ(waited.wait_for(mustCome()), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(env.uptime(), 1000);
}

TEST(ClockWaitTest, NoTimeOrNotANumberAnswersWhatHoldsNow) {
  for (const double seconds : {0.0, -1.0, std::nan("")}) {
    Flag flag;
    std::unique_lock lock(flag.mutex);
    EXPECT_FALSE(waitOnClock(lock, flag.cv, seconds, [&] { return flag.set; })) << seconds;
    flag.set = true;
    EXPECT_TRUE(waitOnClock(lock, flag.cv, seconds, [&] { return flag.set; })) << seconds;
  }
}

TEST(ClockWaitTest, OnTheSystemClockAShortWaitEndsByItself) {
  Flag flag;
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(flag.mutex);
  EXPECT_FALSE(waitOnClock(lock, flag.cv, 0.05, [&] { return flag.set; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

// The advanceable clock stays installed for the rest of a process, so each check runs in a
// process of its own (a child made for the check), which exits 0 when every step held.
void expectInAProcessOfItsOwn(const std::function<std::string()>& check) {
  EXPECT_EXIT(
      {
        AdvanceableClock::install();
        const std::string failure = check();
        if (!failure.empty()) {
          fprintf(stderr, "%s\n", failure.c_str());
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AdvanceableClockTest, MovingItFiresDueTimersInOrderAndMovesBothReadings) {
  expectInAProcessOfItsOwn([]() -> std::string {
    Clock& clock = Clock::current();
    const double wall = clock.now();
    const double up = clock.uptime();
    if (std::fabs(wall - static_cast<double>(std::time(nullptr))) > 5) return "not system time";
    auto queue = makeSerialQueue("test.advanceable");
    std::mutex mutex;
    std::vector<std::string> fired;
    std::promise<void> last;
    queue->asyncAfter(3600, [&] {
      std::lock_guard lock(mutex);
      fired.push_back("hour");
      last.set_value();
    });
    queue->asyncAfter(900, [&] {
      std::lock_guard lock(mutex);
      fired.push_back("quarter");
    });
    std::this_thread::sleep_for(50ms);
    {
      std::lock_guard lock(mutex);
      if (!fired.empty()) return "a timer fired before the clock was moved";
    }
    if (!AdvanceableClock::advance(3600)) return "advance refused";
    if (last.get_future().wait_for(mustCome(900)) != std::future_status::ready)
      return "no timer fired";
    {
      std::lock_guard lock(mutex);
      if (fired != std::vector<std::string>{"quarter", "hour"}) return "timers out of order";
    }
    if (clock.uptime() - up < 3600 || clock.uptime() - up > 3660) return "uptime not moved";
    if (clock.now() - wall < 3600 || clock.now() - wall > 3660) return "wall time not moved";
    if (AdvanceableClock::offset() != 3600) return "offset not 3600";
    for (const double bad : {-1.0, std::nan(""), HUGE_VAL})
      if (AdvanceableClock::advance(bad)) return "a bad advance was taken";
    if (AdvanceableClock::offset() != 3600) return "a refused advance moved the clock";
    return "";
  });
}

TEST(AdvanceableClockTest, MovingItEndsTimedWaitsAndSleeps) {
  expectInAProcessOfItsOwn([]() -> std::string {
    Flag flag;
    auto waited = flag.waitAsync(600);
    auto slept = std::async(std::launch::async, [] { Clock::current().sleep(600); });
    // Both have read their deadlines before the clock moves.
    if (!waitForThreadsWaitingOnClock(2, mustCome(600))) return "the two never waited";
    if (waited.wait_for(100ms) != std::future_status::timeout) return "the wait ended early";
    if (slept.wait_for(1ms) != std::future_status::timeout) return "the sleep ended early";
    AdvanceableClock::advance(600);
    if (waited.wait_for(mustCome(600)) != std::future_status::ready) return "the wait did not end";
    if (waited.get()) return "the wait saw a condition nobody set";
    if (slept.wait_for(mustCome(600)) != std::future_status::ready) return "the sleep did not end";
    return "";
  });
}

}  // namespace
}  // namespace platform
