/*
 * Checks which blocking waits the main-loop guard reports. The tests run one table of waits in
 * different places: inside a main-queue task, within an allowance, in the test body, on a serial
 * queue and on another thread. A ScopedAssertionCapture collects the reports, and its count
 * decides the outcome. The fixture keeps the guard on during each test and then restores the
 * earlier setting.
 */
#include "platform/dispatch/main_loop_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/assertion.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/group.h"
#include "platform/dispatch/main_loop.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/dispatch/queue.h"

namespace platform {
namespace {

// Runs `body` as a task of the main queue, the way channel handlers and replies run.
void runOnMainLoop(const std::function<void()>& body) {
  bool ran = false;
  // The references captured here stay valid because this function returns only after the task has
  // set ran; body must return normally, as a throw would skip that line.
  mainQueue()->async([&] {
    body();
    ran = true;
  });
  while (!ran)
    MainLoop::instance().drain();
}

class MainLoopGuardTest : public ::testing::Test {
 protected:
  ScopedMainLoopGuard guard_;
};

struct Wait {
  const char* name;
  std::function<void()> block;
};

// Every entry must cause exactly one report and finish unaided: the serial queue is idle and the
// operation queue empty, yet the check still fires because it comes before the wait.
std::vector<Wait> blockingWaits() {
  return {
      {"sync onto a serial queue", [] { makeSerialQueue("test.guard.sync")->sync([] {}); }},
      {"group wait", [] { Group::make()->wait(); }},
      {"operation queue wait",
       [] {
         std::make_shared<OperationQueue>("test.guard.ops")->waitUntilAllOperationsAreFinished();
       }},
      {"clock sleep", [] { Clock::current().sleep(0.001); }},
      {"a product wait", [] { LUMORA_CHECK_MAY_BLOCK("a product wait"); }},
  };
}

TEST_F(MainLoopGuardTest, BlockingWaitsOnTheMainLoopAreReported) {
  for (const Wait& wait : blockingWaits()) {
    ScopedAssertionCapture capture;
    runOnMainLoop(wait.block);
    ASSERT_EQ(capture.count(), 1u) << wait.name;
    EXPECT_NE(capture.failures()[0].message.find("blocking wait on the main loop"),
              std::string::npos)
        << capture.failures()[0].message;
  }
}

TEST_F(MainLoopGuardTest, AllowListedWaitsAndWaitsOffTheMainLoopPass) {
  for (const Wait& wait : blockingWaits()) {
    ScopedAssertionCapture capture;
    runOnMainLoop([&] {
      AllowMainLoopWait allowed(MainLoopWait::ExitDrain);
      wait.block();
    });
    // The allowance ends with its scope.
    runOnMainLoop([] {
      // The depth goes from 0 to 1 for outer, to 2 for inner and back to 1; a wait is forbidden
      // only at 0.
      AllowMainLoopWait outer(MainLoopWait::BoundedAnswer);
      { AllowMainLoopWait inner(MainLoopWait::ExitDrain); }
      LUMORA_CHECK_MAY_BLOCK("still allowed by the outer scope");
    });
    // The main thread outside a main-loop task (a test body), a queue's task, another thread.
    wait.block();
    // sync onto an idle serial queue runs the block on the calling thread, so this is still the
    // main thread, but without a main-queue frame on its stack.
    makeSerialQueue("test.guard.worker")->sync([&] { wait.block(); });
    std::thread([&] { wait.block(); }).join();
    for (const auto& failure : capture.failures())
      ADD_FAILURE() << wait.name << ": " << failure.message;
  }
  ScopedAssertionCapture capture;
  runOnMainLoop([] {
    { AllowMainLoopWait allowed(MainLoopWait::ExitDrain); }
    LUMORA_CHECK_MAY_BLOCK("after the allowance");
  });
  EXPECT_EQ(capture.count(), 1u);
}

TEST_F(MainLoopGuardTest, NothingIsReportedWhileTheGuardIsOff) {
  ScopedAssertionCapture capture;
  setMainLoopGuardEnabled(false);
  runOnMainLoop([] { makeSerialQueue("test.guard.off")->sync([] {}); });
  setMainLoopGuardEnabled(true);
  EXPECT_EQ(capture.count(), 0u);
}

TEST_F(MainLoopGuardTest, EveryAllowanceSaysWhy) {
  for (MainLoopWait wait :
       {MainLoopWait::ExitDrain, MainLoopWait::BoundedAnswer, MainLoopWait::ShortSerialSection})
    EXPECT_GT(std::string(mainLoopWaitReason(wait)).size(), 20u);
}

TEST_F(MainLoopGuardTest, OnMainLoopOnlyInsideAMainLoopTurn) {
  EXPECT_FALSE(onMainLoop());
  // Each flag starts at the opposite of its expected value, so a task that never ran would fail
  // the checks.
  bool inside = false, nestedSync = false, onWorker = true;
  ScopedAssertionCapture capture;
  runOnMainLoop([&] {
    inside = onMainLoop();
    // A sync from the main loop runs on the main thread: it still holds the loop (and is
    // itself reported).
    makeSerialQueue("test.guard.nested")->sync([&] { nestedSync = onMainLoop(); });
  });
  EXPECT_EQ(capture.count(), 1u);
  makeSerialQueue("test.guard.off")->sync([&] { onWorker = onMainLoop(); });
  EXPECT_TRUE(inside);
  EXPECT_TRUE(nestedSync);
  EXPECT_FALSE(onWorker);
}

}  // namespace
}  // namespace platform
