#include "platform/appkit/application.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/main_loop.h"
#include "platform/foundation/notification_center.h"
#include "platform/log/log.h"

namespace platform {
namespace {

struct LaunchDelegate : ApplicationDelegate {
  std::vector<std::string>* order = nullptr;
  void applicationDidFinishLaunching(Application& application) override {
    order->push_back("delegate");
    application.terminate();  // on the main thread: run() returns without looping
  }
};

TEST(ApplicationTest, DidFinishLaunchingIsPostedOnceAfterTheDelegateHeardIt) {
  std::vector<std::string> order;
  auto& center = NotificationCenter::defaultCenter();
  Application& application = Application::shared();
  const auto token = center.addObserverForName(kApplicationDidFinishLaunchingNotification, nullptr,
                                               [&](const Notification& notification) {
                                                 EXPECT_EQ(notification.object, &application);
                                                 order.push_back("notification");
                                               });
  auto delegate = std::make_shared<LaunchDelegate>();
  delegate->order = &order;
  application.setDelegate(delegate);
  EXPECT_EQ(application.run(), 0);
  center.removeObserver(token);
  application.setDelegate(nullptr);
  EXPECT_EQ(order, (std::vector<std::string>{"delegate", "notification"}));
}

// Resigning is heard once, while the application still counts as active, and terminating an
// active application resigns it first.
TEST(ApplicationTest, WillResignActiveIsPostedOnceBeforeTermination) {
  std::vector<std::string> order;
  auto& center = NotificationCenter::defaultCenter();
  Application& application = Application::shared();
  const auto active = center.addObserverForName(
      kApplicationDidBecomeActiveNotification, nullptr, [&](const Notification&) {
        order.push_back("active");
        if (order.size() > 1) return;  // the reactivation below
        application.didResignActive();
        application.didResignActive();  // already inactive: nothing
        application.activateIgnoringOtherApps(true);
        application.terminate();
      });
  const auto resign = center.addObserverForName(kApplicationWillResignActiveNotification, nullptr,
                                                [&](const Notification& notification) {
                                                  EXPECT_EQ(notification.object, &application);
                                                  EXPECT_TRUE(application.isActive());
                                                  order.push_back("resign");
                                                });
  EXPECT_EQ(application.run(), 0);
  center.removeObserver(active);
  center.removeObserver(resign);
  EXPECT_FALSE(application.isActive());
  // The reactivation is heard from inside the first observer call; termination resigned again.
  EXPECT_EQ(order, (std::vector<std::string>{"active", "resign", "active", "resign"}));
}

// Endings from outside: the first reason wins, with its exit status. A signal counts from its
// arrival: one that came before an ending noted on the main loop wins, although the task that
// tells the main loop of it runs later.
struct OutsideEnding {
  const char* name;
  std::function<void(Application&)> end;  // run while the application launches
  int status;
  const char* reason;
};

struct EndingDelegate : ApplicationDelegate {
  std::function<void(Application&)> end;
  void applicationDidFinishLaunching(Application& application) override { end(application); }
};

TEST(ApplicationTest, TheFirstOutsideEndingGivesTheReasonAndTheExitStatus) {
  const OutsideEnding endings[] = {
      {"alone", [](Application& a) { a.endBecause("the display :7 went away", 4); }, 4,
       "the display :7 went away"},
      {"two reasons",
       [](Application& a) {
         a.endBecause("the display :7 went away", 4);
         a.endBecause("another reason", 5);
       },
       4, "the display :7 went away"},
      {"a signal first",
       [](Application& a) {
         ::raise(SIGTERM);
         a.endBecause("the display :7 went away", 4);
       },
       0, "SIGTERM received"},
      {"a signal after",
       [](Application& a) {
         a.endBecause("the display :7 went away", 4);
         ::raise(SIGINT);
       },
       4, "the display :7 went away"},
      {"a hang-up (the terminal closed)", [](Application&) { ::raise(SIGHUP); }, 0,
       "SIGHUP received"},
      {"from another thread",
       [](Application& a) {
         std::thread([&a] { a.endBecause("the display :7 went away", 4); }).join();
       },
       4, "the display :7 went away"},
  };
  Application& application = Application::shared();
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    auto delegate = std::make_shared<EndingDelegate>();
    delegate->end = ending.end;
    application.setDelegate(delegate);
    EXPECT_EQ(application.run(), ending.status);
    EXPECT_EQ(application.terminationReason(), ending.reason);
    // The signal watcher's own task comes after the ending: it changes nothing.
    MainLoop::instance().drain();
    EXPECT_EQ(application.terminationReason(), ending.reason);
    application.setDelegate(nullptr);
  }
}

// Once the ending has begun, and after the run until the ending is finished, a further signal
// only says that the application is already ending: the work of the ending (the measurement
// work the host finishes after the run, up to its bound) is not cut short by a second Ctrl-C or
// a hang-up, and the status stays the first reason's. Once finished, the signals are ignored.
TEST(ApplicationTest, ASignalDuringTheEndingOnlySaysItIsAlreadyEnding) {
  Application& application = Application::shared();
  ScopedLogCapture log;
  const auto waitForLines = [&](std::size_t lines) {
    for (int i = 0; i < 6000 && log.count("already ending: ") < lines; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return log.count("already ending: ");
  };
  auto delegate = std::make_shared<EndingDelegate>();
  delegate->end = [](Application&) {
    ::raise(SIGINT);
    // The first signal has asked for the ending; the second finds it under way.
    ::raise(SIGTERM);
  };
  application.setDelegate(delegate);
  EXPECT_EQ(application.run(), 0);
  EXPECT_EQ(application.terminationReason(), "SIGINT received");
  EXPECT_EQ(waitForLines(1), 1u) << ::testing::PrintToString(log.messages());
  EXPECT_EQ(log.count("already ending: SIGTERM received"), 1u);
  // After the run: the process would die by the default action here without the handling.
  for (int signal : {SIGINT, SIGTERM, SIGHUP})
    ASSERT_EQ(::raise(signal), 0);
  EXPECT_EQ(waitForLines(4), 4u) << ::testing::PrintToString(log.messages());
  for (const char* line : {"already ending: SIGINT received; the ending goes on",
                           "already ending: SIGHUP received; the ending goes on"})
    EXPECT_EQ(log.count(line), 1u) << line;
  EXPECT_EQ(application.terminationReason(), "SIGINT received");
  // The ending is over: a signal now is ignored, and tells nothing.
  application.finishEnding();
  for (int signal : {SIGINT, SIGTERM, SIGHUP})
    ASSERT_EQ(::raise(signal), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log.count("already ending: "), 4u);
  // The test binary gets back the handling it had before the run.
  application.resetForTesting();
  struct sigaction current {};
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaction(signal, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL) << signal;
  }
}

// A signal that comes while the process main holds them is acted on once the application runs:
// it ends the run the orderly way, and the signals are let through from then on.
TEST(ApplicationTest, ASignalThatCameWhileHeldEndsTheRunOnceItRuns) {
  Application& application = Application::shared();
  holdTerminationSignals();
  // To this thread: the test binary's other threads do not hold it.
  ASSERT_EQ(::pthread_kill(::pthread_self(), SIGTERM), 0);
  // Nothing happened yet: the signal waits.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_TRUE(sigismember(&pending, SIGTERM));
  // A run that never hears it is ended after a while, so the test fails instead of hanging.
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!ended.wait_for(lock, std::chrono::seconds(60), [&] { return done; }))
      application.terminate();
  });
  EXPECT_EQ(application.run(), 0);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ended.notify_all();
  watchdog.join();
  EXPECT_EQ(application.terminationReason(), "SIGTERM received");
  sigset_t blocked;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  EXPECT_FALSE(sigismember(&blocked, SIGTERM));
  EXPECT_FALSE(sigismember(&blocked, SIGINT));
  // Whatever went wrong, the test binary neither keeps them held nor dies of a signal left
  // pending: one still waiting is dropped under an ignoring disposition.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGTERM, &ignore, &previous);
  sigset_t both;
  sigemptyset(&both);
  sigaddset(&both, SIGINT);
  sigaddset(&both, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
  ::sigaction(SIGTERM, &previous, nullptr);
}

}  // namespace
}  // namespace platform
