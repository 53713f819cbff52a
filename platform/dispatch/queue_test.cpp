/*
 * Tests the dispatch queues and the main loop against real threads: order and exclusion on serial
 * queues, nested syncs, which queue counts as current, exceptions leaving a task, and how pool
 * threads grow and are shared. Tasks write to plain locals captured by reference, so a test reads
 * them only after a barrier: a sync queued behind the tasks, a group wait, or a run of the main
 * loop. The test body itself runs on the main thread, so main queue work from other threads
 * proceeds only while the body pumps the loop.
 */
#include "platform/dispatch/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/core/assertion.h"
#include "platform/dispatch/group.h"
#include "platform/dispatch/main_loop.h"
#include "platform/dispatch/testing/test_environment.h"

namespace platform {
namespace {

TEST(SerialQueueTest, RunsTasksInSubmissionOrderOneAtATime) {
  auto queue = makeSerialQueue("test.order");
  std::vector<int> seen;  // touched only by queue tasks: a race here is a TSan failure
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 2000; ++i) {
    queue->async([&, i] {
      // fetch_add returns the count before the increment, so anything but 0 means another task was
      // between its add and its sub.
      if (running.fetch_add(1) != 0) overlapped = true;
      seen.push_back(i);
      running.fetch_sub(1);
    });
    // The marker is -i - 1 because -i would repeat the 0 of the first task. The sequence starts 0,
    // -1, 1, 2 and has -501 right after 500, which pins each sync between its neighbouring asyncs.
    if (i % 500 == 0) queue->sync([&] { seen.push_back(-i - 1); });
  }
  // Queued behind every async, so once it returns all tasks have run and seen can be read here.
  queue->sync([] {});
  ASSERT_FALSE(overlapped);
  std::vector<int> expected;
  for (int i = 0; i < 2000; ++i) {
    expected.push_back(i);
    if (i % 500 == 0) expected.push_back(-i - 1);
  }
  EXPECT_EQ(seen, expected);
}

TEST(SerialQueueTest, SyncOntoOwnQueueRunsInPlaceAndIsReported) {
  ScopedAssertionCapture capture;
  auto a = makeSerialQueue("test.a");
  auto b = makeSerialQueue("test.b");
  std::vector<std::string> steps;
  a->sync([&] {
    steps.push_back("a");
    a->sync([&] { steps.push_back("a-in-a"); });
    // A sync from a onto b and back onto a would deadlock: a is held by the caller.
    b->sync([&] {
      steps.push_back("b");
      EXPECT_TRUE(a->isCurrent());
      EXPECT_TRUE(b->isCurrent());
      a->sync([&] { steps.push_back("a-in-b"); });
    });
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"a", "a-in-a", "b", "a-in-b"}));
  // One report for each sync back onto a: the direct one and the one made through b. The sync from
  // a onto b is legitimate and adds none.
  ASSERT_EQ(capture.count(), 2u);
  EXPECT_NE(capture.failures()[0].message.find("test.a"), std::string::npos);
  // The queue is still usable afterwards.
  bool ran = false;
  a->sync([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(SerialQueueTest, SyncWaitsForEarlierAsyncTasks) {
  auto queue = makeSerialQueue("test.sync");
  std::atomic<bool> release{false};
  std::vector<int> seen;
  queue->async([&] {
    while (!release.load())
      std::this_thread::yield();
    seen.push_back(1);
  });
  // Started before the sync below, which blocks this thread until the spinning task has been
  // released.
  std::thread releaser([&] { release = true; });
  queue->sync([&] { seen.push_back(2); });
  releaser.join();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(QueueTest, IsCurrentAndLabelFollowTheRunningTask) {
  auto a = makeSerialQueue("test.label.a");
  auto b = makeSerialQueue("test.label.b");
  EXPECT_TRUE(mainQueue()->isCurrent());
  EXPECT_FALSE(a->isCurrent());
  EXPECT_EQ(currentQueueLabel(), mainQueue()->label());

  auto global = globalQueue(QueuePriority::Utility);
  struct Seen {
    // The defaults are the opposite of what the tests on a and the global queue expect, so a look
    // that never ran fails them.
    bool a = false, b = false, global = false, main = true;
    std::string label;
  };
  auto look = [&] {
    return Seen{a->isCurrent(), b->isCurrent(), global->isCurrent(), mainQueue()->isCurrent(),
                currentQueueLabel()};
  };
  Seen inA, inGlobal, inSyncFromMain;
  auto group = Group::make();
  group->async(a, [&] { inA = look(); });
  group->async(global, [&] { inGlobal = look(); });
  // A sync from the main thread runs on the main thread, so both queues answer yes.
  a->sync([&] { inSyncFromMain = look(); });
  EXPECT_TRUE(inSyncFromMain.a && inSyncFromMain.main);
  EXPECT_EQ(inSyncFromMain.label, "test.label.a");
  ASSERT_TRUE(group->wait(10));
  EXPECT_TRUE(inA.a);
  EXPECT_FALSE(inA.b || inA.global || inA.main);
  EXPECT_EQ(inA.label, "test.label.a");
  EXPECT_TRUE(inGlobal.global);
  EXPECT_FALSE(inGlobal.a || inGlobal.b || inGlobal.main);
  EXPECT_EQ(inGlobal.label, global->label());

  std::string fromThread = "unset";
  // A bare thread runs no queue's task and has an empty label. The initial "unset" tells that
  // answer from a string never assigned.
  std::thread([&] { fromThread = currentQueueLabel(); }).join();
  EXPECT_EQ(fromThread, "");
}

TEST(QueueTest, ThrowingTaskIsReportedAndQueueCarriesOn) {
  std::mutex m;
  std::vector<std::string> reports;
  // The sink is called for tasks running on the queue, so the mutex guards reports against use
  // from another thread.
  setTaskExceptionSink([&](const std::string& label, const std::string& what) {
    std::lock_guard<std::mutex> g(m);
    reports.push_back(label + ": " + what);
  });
  auto queue = makeSerialQueue("test.throw");
  bool after = false;
  queue->async([] { throw std::runtime_error("boom"); });
  // An int carries no what(), so the report falls back to "unknown exception".
  queue->async([] { throw 42; });
  queue->sync([&] { after = true; });
  // The sink refers to locals of this test and has to be removed before they go out of scope.
  setTaskExceptionSink(nullptr);
  EXPECT_TRUE(after);
  EXPECT_EQ(reports,
            (std::vector<std::string>{"test.throw: boom", "test.throw: unknown exception"}));
}

TEST(QueueTest, DroppedQueueStillRunsItsPendingTasks) {
  std::atomic<int> ran{0};
  auto group = Group::make();
  {
    auto queue = makeSerialQueue("test.dropped");
    for (int i = 0; i < 100; ++i)
      group->async(queue, [&] { ran.fetch_add(1); });
  }
  ASSERT_TRUE(group->wait(10));
  EXPECT_EQ(ran.load(), 100);
}

TEST(QueueTest, BlockingTasksOnGlobalQueuesDoNotStarveEachOther) {
  // More tasks than the pool starts with, each waiting for the last one: only a pool that
  // grows when its threads are blocked can finish this.
  constexpr int kTasks = 64;
  auto global = globalQueue();
  auto gate = Group::make();
  // Entered before any task starts: a wait on a group with nothing in it would not hold the tasks
  // back.
  gate->enter();
  auto done = Group::make();
  // 63 tasks block on the gate and the 64th, submitted last, opens it.
  for (int i = 0; i < kTasks - 1; ++i)
    done->async(global, [&] { gate->wait(); });
  done->async(global, [&] { gate->leave(); });
  EXPECT_TRUE(done->wait(30));
}

TEST(QueueTest, ManyShortLivedQueuesShareThreads) {
  auto countThreads = [] {
    int n = 0;
    std::error_code ec;
    // On Linux this directory has one entry per thread of the process. The error_code overload
    // gives the end iterator if it cannot be opened, and the count is then 0.
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  };
  // Taken first because threads started by earlier tests are still counted; only the growth
  // matters.
  const int before = countThreads();
  auto group = Group::make();
  for (int i = 0; i < 300; ++i) {
    auto queue = makeSerialQueue("test.short." + std::to_string(i));
    group->async(queue, [] {});
    queue->sync([] {});
  }
  ASSERT_TRUE(group->wait(10));
  EXPECT_LT(countThreads() - before, 100);
}

TEST(MainQueueTest, SyncFromAnotherThreadRunsOnTheMainThread) {
  TestEnvironment env;
  auto queue = makeSerialQueue("test.to-main");
  bool onMain = false;
  // The queue's thread waits in this sync until runUntilIdle drains the main loop on the test's
  // thread.
  queue->async([&] { mainQueue()->sync([&] { onMain = MainLoop::isMainThread(); }); });
  env.runUntilIdle();
  EXPECT_TRUE(onMain);

  // Starts only here, so the single report counted below comes from the main queue's sync onto
  // itself.
  ScopedAssertionCapture capture;
  bool inPlace = false;
  mainQueue()->sync([&] { inPlace = true; });
  EXPECT_TRUE(inPlace);
  EXPECT_EQ(capture.count(), 1u);
}

TEST(MainLoopTest, RunReturnsAfterQuitAndRunsWhatWasPosted) {
  std::vector<int> seen;
  auto queue = makeSerialQueue("test.poster");
  queue->async([&] {
    MainLoop::instance().post([&] { seen.push_back(1); });
    // Posted after the direct post from the same task, so the loop runs 1 before 2, and quit comes
    // only once both have run.
    mainQueue()->async([&] {
      seen.push_back(2);
      MainLoop::instance().quit();
    });
  });
  MainLoop::instance().run();
  EXPECT_TRUE(MainLoop::instance().quitRequested());
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  std::thread([&] { EXPECT_FALSE(MainLoop::isMainThread()); }).join();
  EXPECT_TRUE(MainLoop::isMainThread());
}

}  // namespace
}  // namespace platform
