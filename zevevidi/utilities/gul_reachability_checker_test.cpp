/*
 * Drives the reachability checker with a test double in place of the platform's table, so flags
 * can be injected and handles counted. Reports wait for the main loop, so the tests set flags,
 * drain the loop and then compare the statuses the delegate collected. Log text is counted as
 * well, which separates failures that return the same value. The last two tests start the checker
 * from other threads, one with the double and one with a handwritten table that reports too early.
 */
#include "zevevidi/utilities/gul_reachability_checker.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/core/assertion.h"
#include "platform/dispatch/main_loop.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "zevevidi/utilities/gul_logger.h"

namespace {

using platform::kReachabilityFlagsConnectionOnDemand;
using platform::kReachabilityFlagsConnectionRequired;
using platform::kReachabilityFlagsReachable;
using platform::MainLoop;
using platform::ReachabilityFlags;
using platform::ReachabilityTestDouble;
using platform::ScopedAssertionCapture;
using platform::ScopedLogCapture;

// Keeps the statuses in order of arrival, so a repeated or missing call shows up as well as a
// wrong one.
class CountingDelegate : public GULReachabilityDelegate {
 public:
  std::vector<GULReachabilityStatus> statuses;
  void reachability_statusChanged(GULReachabilityChecker&, GULReachabilityStatus s) override {
    statuses.push_back(s);
  }
};

class GULReachabilityCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GULResetLoggerForTesting();
    // The change and monitoring messages are logged at debug level and would otherwise not be sure
    // to reach the capture.
    GULSetLoggerLevel(GULLoggerLevelDebug);
    delegate_ = std::make_shared<CountingDelegate>();
    checker_ = GULReachabilityChecker::initWithReachabilityDelegate(delegate_, "collect.invalid");
    ASSERT_NE(checker_, nullptr);
    // Has to happen before a start, since the table is refused while a handle is held.
    checker_->setReachabilityApi(&fake_.api());
  }
  void TearDown() override { GULResetLoggerForTesting(); }

  std::size_t logged(const std::string& text) {
    // Flushed first so that messages still on their way are counted.
    GULLoggerFlushForTesting();
    return capture_.count(text);
  }

  ScopedLogCapture capture_;
  // Declared before `checker_` and so destroyed after it: the checker's destructor may still stop
  // and release a handle through this table.
  ReachabilityTestDouble fake_;
  std::shared_ptr<CountingDelegate> delegate_;
  std::shared_ptr<GULReachabilityChecker> checker_;
};

TEST(GULReachabilityStatusTest, FlagsMapToStatus) {
  struct Case {
    ReachabilityFlags flags;
    GULReachabilityStatus status;
  };
  // The value 2 is the reachable flag and 4 connection-required; either 8 or 32 lets the
  // connection start by itself, and 16 asks for the user. So 2|4 is not reachable, 2|4|32 is, and
  // adding 16 undoes it. The last row, 4|32, fails for want of 2.
  const Case cases[] = {
      {0, kGULReachabilityNotReachable},      {2, kGULReachabilityViaWifi},
      {2 | 4, kGULReachabilityNotReachable},  {2 | 4 | 32, kGULReachabilityViaWifi},
      {2 | 4 | 8, kGULReachabilityViaWifi},   {2 | 4 | 32 | 16, kGULReachabilityNotReachable},
      {4 | 32, kGULReachabilityNotReachable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GULReachabilityChecker::statusForFlags(c.flags), c.status) << c.flags;
  }
}

TEST_F(GULReachabilityCheckerTest, InjectedFlagsCallTheDelegateOncePerChange) {
  fake_.setFlags(0);
  ASSERT_TRUE(checker_->start());
  // The start has only scheduled the handle; its first report waits for the drain below.
  EXPECT_EQ(checker_->reachabilityStatus(), kGULReachabilityUnknown);
  MainLoop::instance().drain();
  EXPECT_EQ(checker_->reachabilityStatus(), kGULReachabilityNotReachable);

  // Three reports are made before the next drain, and all map to Wi-Fi, so the delegate hears one
  // change.
  fake_.setFlags(kReachabilityFlagsReachable);
  fake_.deliverAgain();  // same status again: no second call
  fake_.setFlags(kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired |
                 kReachabilityFlagsConnectionOnDemand);  // still reachable
  MainLoop::instance().drain();
  fake_.setFlags(0);
  MainLoop::instance().drain();
  EXPECT_EQ(delegate_->statuses, (std::vector<GULReachabilityStatus>{
                                     kGULReachabilityNotReachable, kGULReachabilityViaWifi,
                                     kGULReachabilityNotReachable}));
  EXPECT_EQ(logged("Network status has changed. Code:2, status:Connected"), 1u);
  // Two, because the host was unreachable at the first report and again at the end.
  EXPECT_EQ(logged("Network status has changed. Code:1, status:Disconnected"), 2u);

  // Stopping forgets the status without telling anyone and hears nothing more.
  checker_->stop();
  EXPECT_EQ(checker_->reachabilityStatus(), kGULReachabilityUnknown);
  EXPECT_EQ(fake_.liveHandles(), 0);
  // No handle is left to carry this change, so the count below stays at 3.
  fake_.setFlags(kReachabilityFlagsReachable);
  MainLoop::instance().drain();
  EXPECT_EQ(delegate_->statuses.size(), 3u);
}

TEST_F(GULReachabilityCheckerTest, StartTwiceAndTableSwapWhileActive) {
  ASSERT_TRUE(checker_->start());
  // The second start finds the handle in place: it creates none, yet succeeds and logs the
  // monitoring line again, hence one handle and two lines.
  ASSERT_TRUE(checker_->start());
  EXPECT_EQ(fake_.createdHandles(), 1);
  EXPECT_EQ(logged("Monitoring the network status"), 2u);

  ReachabilityTestDouble other;
  checker_->setReachabilityApi(&other.api());
  EXPECT_EQ(checker_->reachabilityApi(), &fake_.api());
  EXPECT_EQ(logged("Cannot change reachability API while reachability is running."), 1u);
  checker_.reset();  // the destructor stops and releases the handle
  EXPECT_EQ(fake_.liveHandles(), 0);
}

TEST_F(GULReachabilityCheckerTest, StartFailures) {
  fake_.setFailCreate(true);
  EXPECT_FALSE(checker_->start());
  EXPECT_FALSE(checker_->isActive());
  // Failing to create a handle is silent, so this count stays 0 here and becomes 1 after the
  // scheduling failure below.
  EXPECT_EQ(logged("Failed to start reachability handle"), 0u);

  // Creation has to work again for the start to get as far as scheduling.
  fake_.setFailCreate(false);
  fake_.setFailSchedule(true);
  EXPECT_FALSE(checker_->start());
  EXPECT_FALSE(checker_->isActive());
  EXPECT_EQ(fake_.liveHandles(), 0) << "a handle that failed to schedule is released";
  EXPECT_EQ(logged("Failed to start reachability handle"), 1u);

  EXPECT_EQ(GULReachabilityChecker::initWithReachabilityDelegate(delegate_, ""), nullptr);
  EXPECT_EQ(logged("Invalid host specified"), 1u);
}

// The measurement engine starts its network client's checker on its own queue: that is no fault,
// and the reports still arrive on the main thread. Stopped and released on that queue with a
// report on its way, the checker tells nobody anything more.
TEST_F(GULReachabilityCheckerTest, StartedAndStoppedOnAQueueReportsOnTheMainThread) {
  // Collects failed assertions, so that the zero at the end shows that neither the queue's calls
  // nor the reports broke the thread check.
  ScopedAssertionCapture capture;
  auto queue = platform::makeSerialQueue("test.facade");
  fake_.setFlags(kReachabilityFlagsReachable);
  bool started = false;
  // `sync` returns after the block has run, so `started` can be captured by reference and read at
  // once.
  queue->sync([&] { started = checker_->start(); });
  ASSERT_TRUE(started);
  MainLoop::instance().drain();
  EXPECT_EQ(delegate_->statuses, std::vector<GULReachabilityStatus>{kGULReachabilityViaWifi});

  fake_.setFlags(0);  // a report is queued for the main thread
  queue->sync([&] {
    checker_->stop();
    // Drops the last owner on the queue, so the destructor runs there. The callback holds a weak
    // pointer and finds no checker when the pending report is drained.
    checker_.reset();
  });
  MainLoop::instance().drain();
  EXPECT_EQ(delegate_->statuses.size(), 1u);
  EXPECT_EQ(fake_.liveHandles(), 0);
  EXPECT_EQ(capture.count(), 0u);
}

// A table that delivers a report on the scheduling thread breaks the main-thread promise: the
// report is checked and reported, and still counts (the first report of a handle is its own).
TEST_F(GULReachabilityCheckerTest, AReportOffTheMainThreadIsReported) {
  struct Handle : platform::ReachabilityHandle {};
  platform::ReachabilityCallback held;
  platform::ReachabilityApi direct;
  direct.createWithName = [](const char*) -> platform::ReachabilityHandle* { return new Handle(); };
  direct.setCallback = [&](platform::ReachabilityHandle*, platform::ReachabilityCallback callback) {
    // The stored callback holds the checker weakly, so keeping it here does not prolong the
    // checker's life.
    held = std::move(callback);
    return true;
  };
  direct.scheduleWithMainLoop = [&](platform::ReachabilityHandle* handle) {
    // Reports from inside the scheduling call, before `start` has returned. It counts because the
    // checker stores the handle as current before scheduling it.
    held(handle, kReachabilityFlagsReachable);
    return true;
  };
  direct.unscheduleFromMainLoop = [](platform::ReachabilityHandle*) { return true; };
  direct.release = [](platform::ReachabilityHandle* handle) { delete handle; };
  checker_->setReachabilityApi(&direct);

  ScopedAssertionCapture capture;
  // The join comes before the checks, so the report and its assertion are complete when they are
  // read.
  std::thread([&] { EXPECT_TRUE(checker_->start()); }).join();
  // Fatal, because the next check reads the first failure. The status check further down shows
  // that the report went on to the delegate after the assertion.
  ASSERT_EQ(capture.count(), 1u);
  EXPECT_NE(capture.failures()[0].message.find(
                "reachabilityFlagsChanged belongs to the main thread but was called from thread"),
            std::string::npos)
      << capture.failures()[0].message;
  EXPECT_EQ(delegate_->statuses, std::vector<GULReachabilityStatus>{kGULReachabilityViaWifi});
  checker_.reset();  // stops with `direct` still alive
}

}  // namespace
