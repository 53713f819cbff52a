/*
 * Exercises the reachability table on both implementations: two cases run the Linux default on
 * loopback hosts, whose flags do not depend on the machine's routes, and two run the scriptable
 * double. A handle goes through create, set callback, schedule, a run of the main queue,
 * unschedule and release. The callbacks capture locals by reference, so each such handle is
 * unscheduled before those locals go out of scope.
 */
#include "platform/net/reachability.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/core/assertion.h"
#include "platform/dispatch/main_loop.h"
#include "platform/dispatch/testing/test_environment.h"

namespace platform {
namespace {

TEST(ReachabilityTest, LoopbackHostIsReachableAndReportedOnceScheduled) {
  TestEnvironment env;
  const auto& api = defaultReachabilityApi();
  EXPECT_EQ(api.createWithName(""), nullptr);
  ReachabilityHandle* handle = api.createWithName("127.0.0.1");
  ASSERT_NE(handle, nullptr);
  std::vector<ReachabilityFlags> seen;
  ASSERT_TRUE(api.setCallback(handle, [&](ReachabilityHandle* h, ReachabilityFlags f) {
    EXPECT_EQ(h, handle);
    EXPECT_TRUE(MainLoop::isMainThread());
    seen.push_back(f);
  }));
  ASSERT_TRUE(api.scheduleWithMainLoop(handle));
  // The first report is work in flight from the moment the handle is scheduled.
  env.runUntilIdle();
  // Asserted, not merely expected, because seen[0] is read next and an empty vector has no such
  // element.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0] & kReachabilityFlagsReachable);
  EXPECT_TRUE(seen[0] & kReachabilityFlagsIsLocalAddress);
  EXPECT_TRUE(api.unscheduleFromMainLoop(handle));
  api.release(handle);
}

TEST(ReachabilityTest, NothingIsDeliveredAfterUnschedule) {
  const auto& api = defaultReachabilityApi();
  ReachabilityHandle* handle = api.createWithName("localhost");
  ASSERT_NE(handle, nullptr);
  int calls = 0;
  api.setCallback(handle, [&](ReachabilityHandle*, ReachabilityFlags) { ++calls; });
  ASSERT_TRUE(api.scheduleWithMainLoop(handle));
  // The first report is queued by the watcher; unscheduling before the main loop runs it
  // must drop it.
  api.unscheduleFromMainLoop(handle);
  // Gives a report still in the queue its chance to run; without the drain the count would be 0
  // even if unscheduling dropped nothing.
  MainLoop::instance().drain();
  EXPECT_EQ(calls, 0);
  api.release(handle);
}

TEST(ReachabilityTest, TestDoubleDeliversChangesAndScriptedFailures) {
  ReachabilityTestDouble fake;
  const auto& api = fake.api();
  // Set before scheduling so that the first report is known to be 0.
  fake.setFlags(0);
  ReachabilityHandle* handle = api.createWithName("example.invalid");
  ASSERT_NE(handle, nullptr);
  std::vector<ReachabilityFlags> seen;
  api.setCallback(handle, [&](ReachabilityHandle*, ReachabilityFlags f) { seen.push_back(f); });
  api.scheduleWithMainLoop(handle);
  fake.setFlags(kReachabilityFlagsReachable);
  fake.setFlags(kReachabilityFlagsReachable);  // no change, no delivery
  MainLoop::instance().drain();
  // Scheduling reports 0, the first change reports 2 (bit 1) and the repeat adds nothing. The 0
  // still arrives although the flags were already 2 when the drain ran, so a delivery carries the
  // flags of the moment it was posted.
  EXPECT_EQ(seen, (std::vector<ReachabilityFlags>{0, kReachabilityFlagsReachable}));
  api.unscheduleFromMainLoop(handle);
  fake.setFlags(0);
  MainLoop::instance().drain();
  EXPECT_EQ(seen.size(), 2u);
  api.release(handle);
  EXPECT_EQ(fake.liveHandles(), 0);

  fake.setFailCreate(true);
  EXPECT_EQ(api.createWithName("a"), nullptr);
  fake.setFailCreate(false);
  fake.setFailSchedule(true);
  ReachabilityHandle* second = api.createWithName("a");
  // A failed schedule leaves the handle with its creator, who still has to release it.
  EXPECT_FALSE(api.scheduleWithMainLoop(second));
  api.release(second);
  // Three names for two handles: a create that fails still records the host it was asked for.
  EXPECT_EQ(fake.hostsRequested(), (std::vector<std::string>{"example.invalid", "a", "a"}));
}

// Flags may change on any thread (the route watcher's, a test's); the callback still runs on the
// main thread, where each delivery checks it, so nothing is reported.
TEST(ReachabilityTest, ChangesFromAnotherThreadAreDeliveredOnTheMainThread) {
  TestEnvironment env;
  ScopedAssertionCapture capture;
  ReachabilityTestDouble fake;
  const auto& api = fake.api();
  ReachabilityHandle* handle = api.createWithName("example.invalid");
  ASSERT_NE(handle, nullptr);
  std::vector<bool> onMain;
  api.setCallback(handle, [&](ReachabilityHandle*, ReachabilityFlags) {
    onMain.push_back(MainLoop::isMainThread());
  });
  // Joined before the queue runs, so both deliveries are already posted. The second expected entry
  // relies on the double starting with flags other than 0, since only a change is delivered.
  std::thread([&] {
    api.scheduleWithMainLoop(handle);
    fake.setFlags(0);
  }).join();
  env.runUntilIdle();
  EXPECT_EQ(onMain, (std::vector<bool>{true, true}));
  EXPECT_EQ(capture.count(), 0u);
  api.unscheduleFromMainLoop(handle);
  api.release(handle);
}

}  // namespace
}  // namespace platform
