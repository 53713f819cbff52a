// APMScheduler: owns the worker queue, the one serial queue on which the measurement engine keeps
// its state. Each submitted block carries a short identifier for diagnostics; a block that throws
// is caught at the block boundary and reported (30000, or 30003 then 30004 for the synchronous
// form), and the queue goes on with the next block. A cheap guard reports methods meant for the
// worker queue that are called on the main thread (30001). Reports go to the process-wide monitor.
//
// Write batching: a block scheduled as a batched write may leave its writes' transaction open for
// the batched write queued right behind it, so a burst of event writes shares one commit. The
// owner of the database installs the two hooks: `begin` runs before every batched write; `end`
// runs before any other block or task of the worker queue (including tasks queued straight onto
// workerQueue(), timers among them), and after a batched write that no block waits behind, or that
// fills the batch (kMaxBatchedWrites). So a batch never stays open while the queue is idle, and
// nothing but batched writes ever runs inside one.
//
// Callable from any thread; the hooks are installed once, before the first block is scheduled. A
// synchronous submission from a block already on the worker queue runs in place and is reported
// as misuse by the queue.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dispatch/queue.h"

inline constexpr const char* APMSchedulerWorkerQueueLabel = "com.ziriza.fira.worker";

class APMScheduler {
 public:
  static std::shared_ptr<APMScheduler> initWithWorkerQueueLabel(std::string label);

  const platform::QueuePtr& workerQueue() const { return workerQueue_; }

  // How many batched writes share one batch at most.
  static constexpr int kMaxBatchedWrites = 500;

  // Runs `block` later on the worker queue. An empty block is not submitted (30005).
  void scheduleOnWorkerQueueBlockID(std::string blockID, std::function<void()> block);
  // The same for a block that only writes (an event's write): it may share its transaction with
  // the batched writes queued next to it.
  void scheduleBatchedWriteOnWorkerQueueBlockID(std::string blockID, std::function<void()> block);
  // Installs the write batch hooks (see above); call before scheduling any block.
  void setWriteBatchHooks(std::function<void()> begin, std::function<void()> end);
  // From now on a batch also ends once it has been open `seconds` (clock time), however many
  // writes wait behind it. For the exit: a batch still open when the process ends is lost whole,
  // so the exit keeps that to the writes of its last moment (any thread).
  void limitWriteBatchAge(double seconds);
  // Runs `block` on the worker queue and returns once it has run or failed. An empty block
  // returns at once (30002).
  void dispatchSyncOnWorkerQueueBlockID(std::string blockID, const std::function<void()>& block);

  // True off the main thread. On the main thread reports 30001 with the method name and
  // answers false.
  static bool checkOnBackgroundThreadWithMethodName(std::string_view methodName);

  explicit APMScheduler(std::string label);

  struct Batching;

 private:
  void schedule(std::string blockID, std::function<void()> block, bool batched);

  const std::shared_ptr<Batching> batching_;
  const platform::QueuePtr workerQueue_;
};
