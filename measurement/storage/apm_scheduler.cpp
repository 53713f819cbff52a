#include "measurement/storage/apm_scheduler.h"

#include <atomic>
#include <limits>

#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/free_memory.h"

namespace {

// Runs the block and turns an escaping exception into the report of `code`; true when the
// block returned normally.
bool runGuarded(const std::function<void()>& block, const std::string& blockID, std::int64_t code,
                const char* message) {
  try {
    block();
    return true;
  } catch (...) {
    APMProcessMonitor()->logWithLevel(
        APMLogLevelErrorConsoleAndSample, code,
        std::string(message) + " Block ID=" + blockID + ". Exception",
        {platform::Value(platform::ObjectPtr(APMExceptionContext::fromCurrentException()))});
    return false;
  }
}

}  // namespace

// The write batch state. `pending` counts the tasks queued through the scheduler's queue and not
// yet started (any thread); the rest is touched on the worker queue only.
struct APMScheduler::Batching {
  // A batch of this many writes counts as a burst.
  static constexpr int kBurstWrites = 100;
  std::function<void()> begin;
  std::function<void()> end;
  std::atomic<std::int64_t> pending{0};
  // How long (clock time) a batch may stay open; no limit unless limitWriteBatchAge was called.
  std::atomic<double> maxAge{std::numeric_limits<double>::infinity()};
  bool open = false;
  int writes = 0;
  double openedAt = 0;  // uptime, when an age limit is set

  void endOpenBatch() {
    if (!open) return;
    const int written = writes;
    open = false;
    writes = 0;
    if (end) end();
    // A burst leaves the allocator holding what its events took on the way; have it given back.
    if (written >= kBurstWrites) platform::releaseFreeMemorySoon();
  }
  void beforeBatchedWrite() {
    if (!open) {
      if (begin) begin();
      if (ageLimited()) openedAt = platform::Clock::current().uptime();
    }
    open = true;
  }
  void afterBatchedWrite() {
    // A limit set while this batch was open ends it at once (its opening time was not taken).
    if (++writes >= APMScheduler::kMaxBatchedWrites || pending.load() == 0 ||
        (ageLimited() && platform::Clock::current().uptime() - openedAt >= maxAge.load()))
      endOpenBatch();
  }
  bool ageLimited() const { return maxAge.load() != std::numeric_limits<double>::infinity(); }
};

namespace {

// The worker queue handed to the scheduler's users: the serial queue, where every task first ends
// an open write batch, so that no other work runs inside a batch's transaction.
class BatchEndingQueue final : public platform::Queue {
 public:
  BatchEndingQueue(platform::QueuePtr inner, std::shared_ptr<APMScheduler::Batching> batching)
      : inner_(std::move(inner)), batching_(std::move(batching)) {}

  const std::string& label() const override { return inner_->label(); }
  void async(platform::Task task) override {
    ++batching_->pending;
    inner_->async([batching = batching_, task = std::move(task)] {
      --batching->pending;
      batching->endOpenBatch();
      task();
    });
  }
  void sync(const platform::Task& task) override {
    // In place (a misuse the queue reports) the caller's block is still running: its batch stays.
    const bool inPlace = inner_->isCurrent();
    inner_->sync([&] {
      if (!inPlace) batching_->endOpenBatch();
      task();
    });
  }
  void asyncAfter(double seconds, platform::Task task) override {
    inner_->asyncAfter(seconds, [batching = batching_, task = std::move(task)] {
      batching->endOpenBatch();
      task();
    });
  }
  bool isCurrent() const override { return inner_->isCurrent(); }
  // Queues `task` on the serial queue as it is (the caller keeps the batch state).
  void asyncBatched(platform::Task task) { inner_->async(std::move(task)); }

 private:
  const platform::QueuePtr inner_;
  const std::shared_ptr<APMScheduler::Batching> batching_;
};

}  // namespace

APMScheduler::APMScheduler(std::string label)
    : batching_(std::make_shared<Batching>()),
      workerQueue_(std::make_shared<BatchEndingQueue>(platform::makeSerialQueue(std::move(label)),
                                                      batching_)) {}

std::shared_ptr<APMScheduler> APMScheduler::initWithWorkerQueueLabel(std::string label) {
  return std::make_shared<APMScheduler>(std::move(label));
}

void APMScheduler::scheduleOnWorkerQueueBlockID(std::string blockID, std::function<void()> block) {
  schedule(std::move(blockID), std::move(block), false);
}

void APMScheduler::scheduleBatchedWriteOnWorkerQueueBlockID(std::string blockID,
                                                            std::function<void()> block) {
  schedule(std::move(blockID), std::move(block), true);
}

void APMScheduler::limitWriteBatchAge(double seconds) {
  batching_->maxAge = seconds;
}

void APMScheduler::setWriteBatchHooks(std::function<void()> begin, std::function<void()> end) {
  batching_->begin = std::move(begin);
  batching_->end = std::move(end);
}

void APMScheduler::schedule(std::string blockID, std::function<void()> block, bool batched) {
  if (!block) {
    APMProcessMonitor()->logWithLevel(
        APMLogLevelErrorConsoleAndSample, 30005,
        "Nil block dispatched asynchronously on worker queue. Block ID=" + blockID + ".");
    return;
  }
  if (!batched) {
    workerQueue_->async([blockID = std::move(blockID), block = std::move(block)] {
      runGuarded(block, blockID, 30000, "Exception on worker queue.");
    });
    return;
  }
  // A batched write goes past the batch-ending wrapper, straight onto the serial queue.
  auto& inner = static_cast<BatchEndingQueue&>(*workerQueue_);
  ++batching_->pending;
  inner.asyncBatched(
      [batching = batching_, blockID = std::move(blockID), block = std::move(block)] {
        --batching->pending;
        batching->beforeBatchedWrite();
        runGuarded(block, blockID, 30000, "Exception on worker queue.");
        batching->afterBatchedWrite();
      });
}

void APMScheduler::dispatchSyncOnWorkerQueueBlockID(std::string blockID,
                                                    const std::function<void()>& block) {
  if (!block) {
    APMProcessMonitor()->logWithLevel(
        APMLogLevelErrorConsoleAndSample, 30002,
        "Nil block dispatched synchronously on worker queue. Block ID=" + blockID + ".");
    return;
  }
  bool completed = false;
  workerQueue_->sync([&] {
    completed =
        runGuarded(block, blockID, 30003, "Exception on worker queue when processing sync block.");
  });
  if (!completed) {
    APMProcessMonitor()->logWithLevel(APMLogLevelWarningConsoleAndSample, 30004,
                                      "Synchronous task failed. Block ID=" + blockID);
  }
}

bool APMScheduler::checkOnBackgroundThreadWithMethodName(std::string_view methodName) {
  if (!platform::mainQueue()->isCurrent()) return true;
  const std::string name = methodName.empty() ? "<empty method name>" : std::string(methodName);
  APMProcessMonitor()->logWithLevel(APMLogLevelErrorConsoleAndSample, 30001,
                                    "Method " + name + " should execute on background thread");
  return false;
}
