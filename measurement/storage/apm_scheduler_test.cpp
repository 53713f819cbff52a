/*
 * Checks the scheduler from outside: each test submits blocks, waits for the worker queue to
 * drain, then compares what ran with the codes and texts the monitor recorded. Blocks write to
 * locals of the test by reference, so a test reads those locals after a synchronous call has
 * waited behind them. The batching tests need no database: their begin and end hooks leave marks
 * or counts in place of a transaction. They park the worker on a promise first, which fixes how
 * many tasks are pending when each write finishes.
 */
#include "measurement/storage/apm_scheduler.h"

#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "measurement/storage/storage_test_support.h"
#include "platform/core/exception.h"
#include "platform/dispatch/clock.h"

namespace {

using testing::ElementsAre;

class APMSchedulerTest : public apm_testing::StorageTest {
 protected:
  void SetUp() override { monitor(); }
  // GoogleTest builds a new fixture for every test, so hooks, an age limit or an open batch do not
  // carry over.
  std::shared_ptr<APMScheduler> scheduler_ =
      APMScheduler::initWithWorkerQueueLabel(APMSchedulerWorkerQueueLabel);
};

TEST_F(APMSchedulerTest, AsynchronousBlocksRunInOrderAndAThrowingBlockDoesNotStopTheQueue) {
  std::vector<int> ran;
  scheduler_->scheduleOnWorkerQueueBlockID("T:1", [&] { ran.push_back(1); });
  scheduler_->scheduleOnWorkerQueueBlockID(
      "T:2", [] { throw platform::Exception(platform::kRangeException, "index 9 beyond bounds"); });
  // An int is no exception object of any class, so this covers the catch-all handler.
  scheduler_->scheduleOnWorkerQueueBlockID("T:3", [] { throw 42; });
  scheduler_->scheduleOnWorkerQueueBlockID("T:4", [&] {
    EXPECT_TRUE(scheduler_->workerQueue()->isCurrent());
    ran.push_back(4);
  });
  // The queue is serial: this empty task returns after the four blocks before it, and `ran` can
  // then be read without a race.
  scheduler_->workerQueue()->sync([] {});
  EXPECT_THAT(ran, ElementsAre(1, 4));
  // `this->` is needed because the new local already hides the method inside its own initializer.
  const auto reports = this->reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].code, 30000);
  EXPECT_EQ(reports[0].level, 1);
  EXPECT_EQ(reports[0].message, "Exception on worker queue. Block ID=T:2. Exception");
  ASSERT_EQ(reports[0].contexts.size(), 1u);
  // The context encodes to the exception's name, not to its reason text.
  EXPECT_EQ(APMMonitor::encodedStringWithContextObject(reports[0].contexts[0]),
            platform::kRangeException);
  EXPECT_EQ(reports[1].message, "Exception on worker queue. Block ID=T:3. Exception");
}

TEST_F(APMSchedulerTest, SynchronousFailureReportsTheExceptionThenTheFailedTask) {
  bool ran = false;
  scheduler_->dispatchSyncOnWorkerQueueBlockID("T:5", [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(reports().empty());

  // The worker reports 30003 while the exception is caught; the caller adds 30004 once sync
  // returns and finds the block not completed, so the order is fixed.
  scheduler_->dispatchSyncOnWorkerQueueBlockID("T:6", [] { throw std::runtime_error("boom"); });
  const auto reports = this->reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].code, 30003);
  EXPECT_EQ(reports[0].message,
            "Exception on worker queue when processing sync block. Block ID=T:6. Exception");
  EXPECT_EQ(reports[1].code, 30004);
  EXPECT_EQ(reports[1].level, 4);
  EXPECT_EQ(reports[1].message, "Synchronous task failed. Block ID=T:6");
}

TEST_F(APMSchedulerTest, EmptyBlocksAreReportedAndNotRun) {
  scheduler_->scheduleOnWorkerQueueBlockID("T:7", nullptr);
  scheduler_->dispatchSyncOnWorkerQueueBlockID("T:8", nullptr);
  // No wait is needed here: empty blocks are refused and reported on the calling thread, before
  // the queue is involved.
  const auto reports = this->reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].code, 30005);
  EXPECT_EQ(reports[0].message,
            "Nil block dispatched asynchronously on worker queue. Block ID=T:7.");
  EXPECT_EQ(reports[1].code, 30002);
  EXPECT_EQ(reports[1].message,
            "Nil block dispatched synchronously on worker queue. Block ID=T:8.");
}

TEST_F(APMSchedulerTest, MainThreadGuard) {
  EXPECT_FALSE(APMScheduler::checkOnBackgroundThreadWithMethodName(""));
  EXPECT_FALSE(APMScheduler::checkOnBackgroundThreadWithMethodName("uploadData"));
  std::atomic<bool> offMain{false};
  std::thread([&] { offMain = APMScheduler::checkOnBackgroundThreadWithMethodName("x"); }).join();
  EXPECT_TRUE(offMain);
  const auto reports = this->reports();
  // Two reports for three calls: the one made off the main thread adds none.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].code, 30001);
  EXPECT_EQ(reports[0].message, "Method <empty method name> should execute on background thread");
  EXPECT_EQ(reports[1].message, "Method uploadData should execute on background thread");
}

// The write batch hooks leave a trace: "[" for a batch begun, "]" for one ended, and each block's
// own letter, all on the worker queue.
TEST_F(APMSchedulerTest, BatchedWritesShareABatchThatAnyOtherTaskEndsFirst) {
  std::string trace;
  scheduler_->setWriteBatchHooks([&] { trace += '['; }, [&] { trace += ']'; });
  const auto write = [&](char letter) {
    scheduler_->scheduleBatchedWriteOnWorkerQueueBlockID("T:w", [&, letter] { trace += letter; });
  };
  // Held back until everything is queued, so the queue sees the burst as it would under load.
  std::promise<void> release;
  // Shared, because std::function needs a copyable callable and a captured std::future would make
  // the lambda move-only.
  std::shared_future<void> released = release.get_future().share();
  scheduler_->scheduleOnWorkerQueueBlockID("T:hold", [released] { released.wait(); });
  write('a');
  write('b');
  scheduler_->scheduleOnWorkerQueueBlockID("T:other", [&] { trace += 'o'; });
  write('c');
  // Queued straight onto workerQueue(), past the scheduler's own methods; the queue wrapper must
  // still end c's batch.
  scheduler_->workerQueue()->async([&] { trace += 'q'; });
  write('d');
  std::promise<void> timerRan;
  scheduler_->workerQueue()->asyncAfter(0, [&] {
    trace += 't';
    timerRan.set_value();
  });
  release.set_value();
  // Lets d finish with nothing pending, so its batch closes before e is queued. Without this wait
  // d and e could share one.
  scheduler_->workerQueue()->sync([] {});
  write('e');
  scheduler_->dispatchSyncOnWorkerQueueBlockID("T:sync", [&] { trace += 's'; });
  // The timer fires whenever the clock lets it; it ends any batch open by then as well.
  timerRan.get_future().wait();
  // The promise is set inside the timer's block; this waits until that block has returned.
  scheduler_->workerQueue()->sync([] {});
  std::erase(trace, 't');
  // After a, five tasks are pending (b, o, c, q, d), so the batch stays open for b, and o then
  // ends it. Timers and synchronous tasks are not counted as pending, so d and e each close their
  // own batch.
  EXPECT_EQ(trace, "[ab]o[c]q[d][e]s");
}

TEST_F(APMSchedulerTest, ABatchEndsWhenItIsFullEvenWithMoreWritesWaiting) {
  int begun = 0;
  int ended = 0;
  int written = 0;
  scheduler_->setWriteBatchHooks([&] { ++begun; }, [&] { ++ended; });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  scheduler_->scheduleOnWorkerQueueBlockID("T:hold", [released] { released.wait(); });
  // 500 * 2 + 1 = 1001 writes: two batches end full at 500 and 1000, and the last write opens a
  // third that ends because nothing is pending.
  const int total = APMScheduler::kMaxBatchedWrites * 2 + 1;
  for (int i = 0; i < total; ++i)
    scheduler_->scheduleBatchedWriteOnWorkerQueueBlockID("T:w", [&] { ++written; });
  release.set_value();
  scheduler_->workerQueue()->sync([] {});
  EXPECT_EQ(written, total);
  EXPECT_EQ(begun, 3);
  EXPECT_EQ(ended, 3);
}

// With an age limit (the exit's), a batch ends once it has been open that long (clock time),
// though writes still wait behind it; the next ones share a batch again.
TEST_F(APMSchedulerTest, ABatchOpenPastTheAgeLimitEndsWithWritesWaiting) {
  std::string trace;
  scheduler_->setWriteBatchHooks([&] { trace += '['; }, [&] { trace += ']'; });
  // Set before the first write, so the batch's opening time is taken; a limit set during an open
  // batch would end it after its next write.
  scheduler_->limitWriteBatchAge(0.1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  scheduler_->scheduleOnWorkerQueueBlockID("T:hold", [released] { released.wait(); });
  std::promise<void> entered;
  std::promise<void> releaseWrite;
  std::shared_future<void> writeReleased = releaseWrite.get_future().share();
  scheduler_->scheduleBatchedWriteOnWorkerQueueBlockID("T:w", [&] { trace += 'a'; });
  scheduler_->scheduleBatchedWriteOnWorkerQueueBlockID("T:w", [&, writeReleased] {
    trace += 'b';
    // Tells the test that the batch is open and b is running; b then blocks so the clock can move
    // within the batch's lifetime.
    entered.set_value();
    writeReleased.wait();
  });
  for (const char letter : {'c', 'd'})
    scheduler_->scheduleBatchedWriteOnWorkerQueueBlockID("T:w", [&, letter] { trace += letter; });
  release.set_value();
  entered.get_future().wait();
  // The worker is busy, so the mock clock moves as a sleeping thread moves it.
  platform::Clock::current().sleep(0.1);
  // b now ends with the batch's age at the limit, so the batch closes although c and d are
  // pending. c opens a new one with a new opening time, and d ends it as the last write.
  releaseWrite.set_value();
  scheduler_->workerQueue()->sync([] {});
  EXPECT_EQ(trace, "[ab][cd]");
}

}  // namespace
