/*
 * Exercises the operation queue's order, suspension, misuse report and recovery from a throwing
 * operation. Operations record what they did in an Order or an atomic flag, and the test body lets
 * the queue settle before reading it. Where the queue is suspended with work left, runUntilIdle
 * does this, since waiting on the queue would block.
 */
#include "platform/dispatch/operation_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/assertion.h"
#include "platform/dispatch/testing/test_environment.h"

namespace platform {
namespace {

struct Order {
  std::mutex mutex;
  std::vector<int> seen;
  std::atomic<int> concurrent{0};
  std::atomic<int> maxConcurrent{0};
  void run(int n) {
    const int now = ++concurrent;
    int expected = maxConcurrent.load();
    // Raises the maximum to now if now is higher; a failed exchange reloads expected, so the loop
    // ends once another thread has stored as much.
    while (now > expected && !maxConcurrent.compare_exchange_weak(expected, now)) {
    }
    {
      std::lock_guard lock(mutex);
      seen.push_back(n);
    }
    std::this_thread::yield();
    --concurrent;
  }
};

TEST(OperationQueueTest, CreatedSuspendedHoldsOperationsUntilResumedThenRunsThemInOrderOneAtATime) {
  TestEnvironment env;
  OperationQueue queue("test.operations", /*suspended=*/true);
  Order order;
  for (int i = 0; i < 20; ++i)
    queue.addOperation([&order, i] { order.run(i); });
  env.runUntilIdle();
  EXPECT_TRUE(order.seen.empty());
  EXPECT_EQ(queue.operationCount(), 20u);

  queue.setSuspended(false);
  queue.waitUntilAllOperationsAreFinished();
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i)
    expected.push_back(i);
  EXPECT_EQ(order.seen, expected);
  EXPECT_EQ(order.maxConcurrent.load(), 1);
  EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueueTest, SuspendingStopsTheNextOperationsButNotTheRunningOne) {
  TestEnvironment env;
  OperationQueue queue("test.operations");
  Order order;
  queue.addOperation([&] {
    order.run(1);
    queue.setSuspended(true);  // the running operation finishes; the next one waits
  });
  // The result does not depend on timing: added early, this waits behind the running operation;
  // added late, it meets a suspended queue.
  queue.addOperation([&] { order.run(2); });
  env.runUntilIdle();
  EXPECT_EQ(order.seen, (std::vector<int>{1}));
  EXPECT_TRUE(queue.isSuspended());
  queue.setSuspended(false);
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(order.seen, (std::vector<int>{1, 2}));
}

TEST(OperationQueueTest, WaitingFromInsideAnOperationIsReportedInsteadOfDeadlocking) {
  TestEnvironment env;
  OperationQueue queue("test.operations");
  ScopedAssertionCapture capture;
  std::atomic<bool> returned{false};
  queue.addOperation([&] {
    queue.waitUntilAllOperationsAreFinished();
    returned = true;
  });
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(returned.load());
  // The one report comes from the inner call, which returns at once and lets its operation finish,
  // so the outer wait can end.
  EXPECT_EQ(capture.count(), 1u);
}

TEST(OperationQueueTest, AnOperationThatThrowsDoesNotStopTheQueue) {
  TestEnvironment env;
  OperationQueue queue("test.operations");
  std::atomic<bool> secondRan{false};
  // The exception unwinds through the Finish guard, which hands over the next operation before the
  // serial queue's runTask catches it.
  queue.addOperation([] { throw std::runtime_error("operation failed"); });
  queue.addOperation([&] { secondRan = true; });
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(secondRan.load());
}

}  // namespace
}  // namespace platform
