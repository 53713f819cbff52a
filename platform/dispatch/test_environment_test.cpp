/*
 * Tests the mock clock, the timers driven by it and the idle detection of TestEnvironment, then
 * the system clock without an environment. Under an environment nothing fires by real time
 * passing: a test schedules work, then advance or runUntilIdle on the main thread hands due timers
 * to their queues and waits for what they cause to settle. Expected times are therefore exact and
 * compared with ==. Only one environment can be in charge at a time, and the clock goes back to
 * the system one when it ends.
 */
#include "platform/dispatch/testing/test_environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/assertion.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/main_loop.h"
#include "platform/dispatch/pending_work.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/testing/patience.h"

namespace platform {
namespace {

// Records (name, mock wall time) from any queue.
struct Log {
  // Tasks of several queues add entries, possibly from different threads.
  std::mutex mutex;
  std::vector<std::pair<std::string, double>> entries;
  void add(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex);
    // Read inside the task, so the entry holds the mock time at which the task ran, not when it
    // was scheduled.
    entries.emplace_back(name, Clock::current().now());
  }
};

TEST(TestEnvironmentTest, LongDelayFiresOnlyWhenTheMockClockReachesIt) {
  TestEnvironment env(1000);
  EXPECT_EQ(Clock::current().now(), 1000);
  auto queue = makeSerialQueue("test.retry");
  std::atomic<int> fired{0};
  queue->asyncAfter(1800, [&] { fired.fetch_add(1); });
  env.runUntilIdle();
  // The mock stops half a second short of the 1800 second delay; the next advance closes the gap
  // exactly, giving 1000 + 1799.5 + 0.5 = 2800.
  env.advance(1799.5);
  EXPECT_EQ(fired.load(), 0);
  env.advance(0.5);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(env.now(), 2800);
}

TEST(TestEnvironmentTest, TimersFireInDueOrderAcrossQueuesEachAtItsOwnTime) {
  TestEnvironment env(0);
  auto a = makeSerialQueue("test.a");
  auto b = makeSerialQueue("test.b");
  Log log;
  // Scheduled out of order, on three queues, two with the same due time.
  b->asyncAfter(30, [&] { log.add("b30"); });
  mainQueue()->asyncAfter(10, [&] { log.add("main10"); });
  a->asyncAfter(20, [&] { log.add("a20"); });
  // Due together with main10 but scheduled after it, so it comes second in the expected order.
  a->asyncAfter(10, [&] { log.add("a10"); });
  // A timer set by a firing task still fires within the same advance, in order.
  b->asyncAfter(5, [&] {
    log.add("b5");
    // Set while the mock clock stands at 5, so it is due at 5 + 20 = 25, after a20 and before b30.
    mainQueue()->asyncAfter(20, [&] { log.add("main25"); });
  });
  env.advance(100);
  std::vector<std::pair<std::string, double>> expected = {{"b5", 5},   {"main10", 10}, {"a10", 10},
                                                          {"a20", 20}, {"main25", 25}, {"b30", 30}};
  EXPECT_EQ(log.entries, expected);
  EXPECT_EQ(env.now(), 100);
}

TEST(TestEnvironmentTest, RepeatingTimerTicksAtEachIntervalUntilCancelled) {
  TestEnvironment env(0);
  auto queue = makeSerialQueue("test.timer");
  Log log;
  // First tick after 10 seconds, then one every 5: by 27 it has fired at 10, 15, 20 and 25, and
  // the next would be at 30.
  auto timer = std::make_unique<Timer>(queue, 10, 5, [&] { log.add("tick"); });
  env.advance(27);
  // Has to stop the test on a mismatch, as the lines below index into the entries.
  ASSERT_EQ(log.entries.size(), 4u);
  EXPECT_EQ(log.entries[0].second, 10);
  EXPECT_EQ(log.entries[3].second, 25);
  timer->cancel();
  EXPECT_TRUE(timer->cancelled());
  env.advance(100);
  EXPECT_EQ(log.entries.size(), 4u);
  timer.reset();  // destroying a cancelled timer is fine

  // One-shot timer; destroying it before it is due cancels it.
  int once = 0;
  {
    Timer gone(mainQueue(), 1, 0, [&] { ++once; });
  }
  // Same delay as the destroyed timer, so a total of 1 shows that only this one fired. An interval
  // of 0 means no repeat, even over 50 seconds.
  Timer oneShot(mainQueue(), 1, 0, [&] { ++once; });
  env.advance(50);
  EXPECT_EQ(once, 1);
}

TEST(TestEnvironmentTest, TimerHandlerMayCancelItsOwnTimer) {
  TestEnvironment env(0);
  int ticks = 0;
  std::unique_ptr<Timer> timer;
  // The handler reaches the timer through the captured unique_ptr. That is already assigned when
  // the first tick comes, since nothing fires before advance.
  timer = std::make_unique<Timer>(mainQueue(), 1, 1, [&] {
    // Cancelling from inside the handler must return without waiting for the handler to end, or
    // this thread would wait for itself. Ten ticks would fit in the advance, but only three
    // happen.
    if (++ticks == 3) timer->cancel();
  });
  env.advance(10);
  EXPECT_EQ(ticks, 3);
}

TEST(TestEnvironmentTest, CancelFromAnotherThreadWaitsForARunningHandler) {
  TestEnvironment env(0);
  std::atomic<bool> started{false}, cancelling{false}, finished{false};
  std::atomic<bool> finishedWhenCancelReturned{false};
  auto timer = std::make_unique<Timer>(makeSerialQueue("test.cancel"), 1, 0, [&] {
    started = true;
    while (!cancelling.load())
      std::this_thread::yield();
    for (int i = 0; i < 1000; ++i)
      std::this_thread::yield();  // still busy as cancel() starts
    finished = true;
  });
  // Needs a thread of its own because advance keeps the main thread busy until the handler is
  // done.
  std::thread canceller([&] {
    while (!started.load())
      std::this_thread::yield();
    // Set before cancel, which waits for the handler: the handler spins on this flag, so the
    // opposite order would never finish.
    cancelling = true;
    timer->cancel();
    // Sampled right after cancel returns; it is true only if cancel waited for the handler's last
    // statement.
    finishedWhenCancelReturned = finished.load();
  });
  env.advance(1);
  canceller.join();
  EXPECT_TRUE(finishedWhenCancelReturned.load());
}

TEST(TestEnvironmentTest, RunUntilIdleWaitsForWorkHoppingBetweenQueues) {
  TestEnvironment env;
  auto a = makeSerialQueue("test.hop.a");
  auto b = makeSerialQueue("test.hop.b");
  std::vector<std::string> steps;  // each step runs after the previous one finished
  a->async([&] {
    steps.push_back("a");
    mainQueue()->async([&] {
      steps.push_back("main");
      globalQueue()->async([&] {
        steps.push_back("global");
        // A zero delay still goes through the timers, so runUntilIdle has to pick up timers due
        // now as well as queued tasks.
        b->asyncAfter(0, [&] {
          steps.push_back("b");
          mainQueue()->async([&] { steps.push_back("main-again"); });
        });
      });
    });
  });
  env.runUntilIdle();
  EXPECT_EQ(steps, (std::vector<std::string>{"a", "main", "global", "b", "main-again"}));
}

TEST(TestEnvironmentTest, RunUntilIdleWaitsForWorkMarkedPendingOnAThreadOfItsOwn) {
  TestEnvironment env;
  std::atomic<bool> release{false};
  bool delivered = false;
  // Made before the worker starts, so work already counts as pending when runUntilIdle first
  // looks.
  PendingWork work;
  std::thread worker([&, work = std::move(work)]() mutable {
    while (!release.load())
      std::this_thread::yield();
    // Posted before done(): if the mark were dropped first, runUntilIdle could see nothing pending
    // and return without the delivery.
    mainQueue()->async([&] { delivered = true; });
    work.done();
  });
  // Released from another thread, as this one goes straight on to wait in runUntilIdle.
  std::thread([&] { release = true; }).detach();
  env.runUntilIdle();
  EXPECT_TRUE(delivered);
  worker.join();
}

TEST(TestEnvironmentTest, WallClockChangeFiresNothingAndTimersDieWithTheEnvironment) {
  std::atomic<int> fired{0};
  auto queue = makeSerialQueue("test.wall");
  {
    TestEnvironment env(500);
    queue->asyncAfter(60, [&] { fired.fetch_add(1); });
    const double uptime = env.uptime();
    // Takes the wall clock far past 560, where the timer would be due by wall time. Nothing fires
    // because timers are due by uptime, which stays put.
    env.setWallClock(10000);
    env.runUntilIdle();
    EXPECT_EQ(fired.load(), 0);
    EXPECT_EQ(env.now(), 10000);
    EXPECT_EQ(env.uptime(), uptime);
    env.advance(1);
    EXPECT_EQ(env.now(), 10001);
  }
  // Real time again: the clock is the system one and the left-over timer is gone.
  EXPECT_GT(Clock::current().now(), 1.6e9);
  TestEnvironment next;
  // Well past the 59 seconds the old timer had left, so it would fire here had it survived its
  // environment.
  next.advance(3600);
  EXPECT_EQ(fired.load(), 0);
}

TEST(TestEnvironmentTest, SecondEnvironmentIsRefusedAndLeavesTheFirstInCharge) {
  TestEnvironment env(100);
  int fired = 0;
  mainQueue()->asyncAfter(10, [&] { ++fired; });
  {
    // Takes the report of the refused environment, which would otherwise go to the normal
    // assertion handler.
    ScopedAssertionCapture capture;
    TestEnvironment second(5);
    EXPECT_EQ(capture.count(), 1u);
  }
  // Still the first environment's time, not 5: the refused one changed no clock, and its
  // destructor leaves the live one alone.
  EXPECT_EQ(Clock::current().now(), 100);
  env.advance(10);
  EXPECT_EQ(fired, 1);
}

TEST(TestEnvironmentTest, SleepOnAnyThreadPassesMockTimeAtOnceAndDueTimersFireNext) {
  TestEnvironment env(1000);
  auto queue = makeSerialQueue("test.sleeper");
  std::atomic<bool> fired{false};
  mainQueue()->asyncAfter(1.5, [&] { fired = true; });
  const auto realStart = std::chrono::steady_clock::now();
  // Two seconds of sleeps in small steps on another thread, as a busy wait does.
  queue->sync([] {
    // 32 steps of 0.0625 make exactly 2 seconds, and each step is exact in binary, so both clocks
    // go from 1000 to 1002.
    for (int i = 0; i < 32; ++i)
      Clock::current().sleep(0.0625);
  });
  // Real time adds only the machine's slack, short of the two seconds real sleeps would take.
  EXPECT_LT(std::chrono::steady_clock::now() - realStart,
            std::chrono::duration<double>(platform::testing::slackBelow(2.0)));
  EXPECT_DOUBLE_EQ(env.uptime(), 1002.0);
  EXPECT_DOUBLE_EQ(env.now(), 1002.0);
  // Sleeping only moves the clock past the due time of 1.5 seconds; the timer is handed to its
  // queue by the next runUntilIdle.
  EXPECT_FALSE(fired);
  env.runUntilIdle();
  EXPECT_TRUE(fired);
}

TEST(ClockTest, SystemClockSleepsForReal) {
  const double start = Clock::current().uptime();
  Clock::current().sleep(0.02);
  EXPECT_GE(Clock::current().uptime() - start, 0.02);
  Clock::current().sleep(-1);  // nothing to wait for
}

TEST(ClockTest, SystemClockIsWallTimeWithFractionsAndUptimeNeverGoesBack) {
  // std::time counts whole seconds and is read at a slightly different moment, hence the
  // tolerance.
  EXPECT_NEAR(Clock::current().now(), static_cast<double>(std::time(nullptr)), 2.0);
  bool fraction = false;
  double last = Clock::current().uptime();
  for (int i = 0; i < 1000; ++i) {
    const double wall = Clock::current().now();
    // One reading with a fraction is enough, since any single reading may happen to fall on a
    // whole second.
    if (wall != std::floor(wall)) fraction = true;
    const double u = Clock::current().uptime();
    ASSERT_GE(u, last);
    last = u;
  }
  EXPECT_TRUE(fraction);
}

TEST(RealTimeTest, AsyncAfterFiresWithoutAnEnvironment) {
  // Real time: a short delay on a serial queue and on the main loop.
  auto queue = makeSerialQueue("test.real");
  std::atomic<bool> fired{false};
  // Read before scheduling, so the measured span cannot come out shorter than the delay itself.
  const double start = Clock::current().uptime();
  double firedAt = 0;
  queue->asyncAfter(0.02, [&] {
    // Written before the main queue task is submitted, so it is visible here once that task has
    // ended run().
    firedAt = Clock::current().uptime();
    mainQueue()->async([&] {
      fired = true;
      MainLoop::instance().quit();
    });
  });
  MainLoop::instance().run();
  EXPECT_TRUE(fired.load());
  EXPECT_GE(firedAt - start, 0.02);
}

}  // namespace
}  // namespace platform
