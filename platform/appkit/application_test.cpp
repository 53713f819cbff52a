#include "platform/appkit/application.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/main_loop.h"
#include "platform/foundation/notification_center.h"
#include "platform/log/log.h"
#include "platform/testing/patience.h"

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

// The signal tests own the process's handling of SIGINT, SIGTERM and SIGHUP: each starts with their
// defaults, whatever the test binary was started with, and the binary gets back what it had,
// with nothing of theirs left pending.
class ApplicationSignalTest : public ::testing::Test {
 protected:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

  void SetUp() override {
    // An earlier test's run left its handling in place, which ending its watcher gives back.
    Application::shared().resetForTesting();
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &defaults, &saved_[i]);
  }
  void TearDown() override {
    Application::shared().resetForTesting();
    Application::shared().setDelegate(nullptr);
    // Ignoring a signal drops one still pending, so letting them through cannot end the binary.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int signal : kSignals)
      ::sigaction(signal, &ignore, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &saved_[i], nullptr);
  }

 private:
  sigset_t mask_{};
  struct sigaction saved_[std::size(kSignals)]{};
};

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

TEST_F(ApplicationSignalTest, TheFirstOutsideEndingGivesTheReasonAndTheExitStatus) {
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

// The ending-requested handler runs on the thread that asks for the ending, before the main loop
// hears of it, so it can act while the main loop is still busy (the host cuts its waits for other
// processes' locks there): for a signal, on the watcher's thread while the main loop is held in
// the launch; for endBecause, on its caller's thread. It runs each time the ending is asked for.
TEST_F(ApplicationSignalTest, TheEndingRequestedHandlerRunsOnTheAskingThreadBeforeTheMainLoop) {
  struct Asked {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::thread::id> threads;  // guarded by mutex
  };
  const std::pair<const char*, std::function<std::thread::id(Application&)>> endings[] = {
      {"a signal",
       [](Application&) {
         ::raise(SIGTERM);
         return std::thread::id();  // the watcher's, not this one
       }},
      {"endBecause from another thread",
       [](Application& a) {
         std::thread::id asking;
         std::thread([&] {
           asking = std::this_thread::get_id();
           a.endBecause("the display :7 went away", 4);
         }).join();
         return asking;
       }},
      {"endBecause on the main thread",
       [](Application& a) {
         a.endBecause("the display :7 went away", 4);
         return std::this_thread::get_id();
       }},
  };
  Application& application = Application::shared();
  for (const auto& [name, end] : endings) {
    SCOPED_TRACE(name);
    auto asked = std::make_shared<Asked>();
    application.setEndingRequestedHandler([asked] {
      {
        std::lock_guard lock(asked->mutex);
        asked->threads.push_back(std::this_thread::get_id());
      }
      asked->cv.notify_all();
    });
    auto delegate = std::make_shared<EndingDelegate>();
    bool heldInTheLaunch = false;
    std::thread::id expected;
    delegate->end = [&](Application& a) {
      expected = end(a);
      // The main loop is still in the launch, and stays there until the handler has run.
      std::unique_lock lock(asked->mutex);
      heldInTheLaunch =
          asked->cv.wait_for(lock, platform::testing::patience(std::chrono::seconds(60)),
                             [&] { return !asked->threads.empty(); });
    };
    application.setDelegate(delegate);
    application.run();
    MainLoop::instance().drain();
    EXPECT_TRUE(heldInTheLaunch);
    std::lock_guard lock(asked->mutex);
    ASSERT_EQ(asked->threads.size(), 1u);
    if (expected == std::thread::id()) {
      EXPECT_NE(asked->threads[0], std::this_thread::get_id());
    } else {
      EXPECT_EQ(asked->threads[0], expected);
    }
    application.setDelegate(nullptr);
    application.resetForTesting();
  }
}

// Once the ending has begun, and after the run until the ending is finished, a further signal
// only says that the application is already ending: the work of the ending (the measurement
// work the host finishes after the run, up to its bound) is not cut short by a second Ctrl-C or
// a hang-up, and the status stays the first reason's. It is said once for each kind of signal,
// however many come, and behind the host's own line that the ending began, which is logged after
// the run returns. Once finished, the signals are ignored.
TEST_F(ApplicationSignalTest, ASignalDuringTheEndingOnlySaysItIsAlreadyEnding) {
  Application& application = Application::shared();
  ScopedLogCapture log;
  const auto alreadyEnding = [&] { return log.count("already ending: "); };
  // Hang-ups while the run ends, from the main loop itself.
  struct HangingUpDelegate : EndingDelegate {
    void applicationWillTerminate(Application&) override {
      for (int i = 0; i < 3; ++i)
        ::raise(SIGHUP);
    }
  };
  auto delegate = std::make_shared<HangingUpDelegate>();
  delegate->end = [](Application&) {
    ::raise(SIGINT);
    // The first signal has asked for the ending; the others find it under way.
    for (int i = 0; i < 3; ++i)
      ::raise(SIGTERM);
  };
  application.setDelegate(delegate);
  EXPECT_EQ(application.run(), 0);
  EXPECT_EQ(application.terminationReason(), "SIGINT received");
  // The run has returned, the host has not logged its ending line yet: nothing is said. (Said at
  // once, the lines come within a few milliseconds.)
  for (int i = 0; i < 20 && alreadyEnding() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(alreadyEnding(), 0u) << ::testing::PrintToString(log.messages());
  const std::string endingLine = "ending: SIGINT received; finishing";
  Log::cached("com.lumora.test", "host")->notice(endingLine);
  application.endingSaid();
  // After the run, until the ending is finished, the signals are still handled, and a kind
  // already said is not said again.
  for (int i = 0; i < 3000; ++i)
    ASSERT_EQ(::raise(SIGINT), 0);
  for (int signal : {SIGTERM, SIGHUP})
    ASSERT_EQ(::raise(signal), 0);
  EXPECT_EQ(application.terminationReason(), "SIGINT received");
  // The ending is over: its watcher has taken in every signal that came before, and a signal now
  // is ignored, and tells nothing.
  application.finishEnding();
  for (int signal : {SIGINT, SIGTERM, SIGHUP})
    ASSERT_EQ(::raise(signal), 0);
  const std::vector<std::string> messages = log.messages();
  const auto ending = std::find(messages.begin(), messages.end(), endingLine);
  ASSERT_NE(ending, messages.end());
  for (const char* line : {"already ending: SIGINT received; the ending goes on",
                           "already ending: SIGTERM received; the ending goes on",
                           "already ending: SIGHUP received; the ending goes on"}) {
    EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1) << line;
    EXPECT_EQ(std::count(messages.begin(), ending, line), 0) << line << " ahead of the ending line";
  }
  EXPECT_EQ(alreadyEnding(), 3u) << ::testing::PrintToString(messages);
  // The test binary gets back the handling it had before the run.
  application.resetForTesting();
  struct sigaction current {};
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaction(signal, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL) << signal;
  }
}

// A SIGHUP the process was started ignoring (nohup, a supervisor that ignores hang-ups) stays
// ignored: one that came while the signals were held is dropped, one while the application runs
// neither ends it nor is said, and SIGHUP is ignored still when the ending is over, as when the
// handling it had is given back. SIGINT and SIGTERM end the run as ever, SIGINT too when the
// process was started ignoring it (as a shell without job control starts a background job).
TEST_F(ApplicationSignalTest, AHangUpTheProcessWasStartedIgnoringStaysIgnored) {
  struct Road {
    const char* name;
    bool ignoreInterruptToo;
    int ender;
    const char* reason;
    bool finishEnding;  // else the handling is given back only (as by the next run)
  };
  const Road roads[] = {
      {"nohup, ended by SIGTERM", false, SIGTERM, "SIGTERM received", true},
      {"a background nohup job, ended by SIGINT", true, SIGINT, "SIGINT received", false},
  };
  Application& application = Application::shared();
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    ScopedLogCapture log;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, nullptr), 0);
    if (road.ignoreInterruptToo) {
      ASSERT_EQ(::sigaction(SIGINT, &ignore, nullptr), 0);
    }
    holdTerminationSignals();
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGHUP), 0);
    // Held, it waits although it is ignored.
    sigset_t pending;
    sigpending(&pending);
    ASSERT_TRUE(sigismember(&pending, SIGHUP));
    struct sigaction whileRunning {};
    auto delegate = std::make_shared<EndingDelegate>();
    delegate->end = [&](Application&) {
      ::sigaction(SIGHUP, nullptr, &whileRunning);
      ::raise(SIGHUP);
      ::raise(road.ender);
    };
    application.setDelegate(delegate);
    EXPECT_EQ(application.run(), 0);
    // A hang-up heard would have come first, and be the reason.
    EXPECT_EQ(application.terminationReason(), road.reason);
    EXPECT_EQ(whileRunning.sa_handler, SIG_IGN);
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGHUP));
    // During the ending as well.
    ASSERT_EQ(::raise(SIGHUP), 0);
    application.endingSaid();
    if (road.finishEnding) application.finishEnding();
    // Every signal that came has been taken in once the watcher is ended.
    application.resetForTesting();
    EXPECT_EQ(log.count("SIGHUP"), 0u) << ::testing::PrintToString(log.messages());
    struct sigaction after {};
    ::sigaction(SIGHUP, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    ::sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, road.ignoreInterruptToo ? SIG_IGN : SIG_DFL);
    application.setDelegate(nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ::sigaction(SIGINT, &defaults, nullptr);
  }
}

// A signal that comes while the process main holds them is acted on once the application runs:
// it ends the run the orderly way, and the signals are let through from then on.
TEST_F(ApplicationSignalTest, ASignalThatCameWhileHeldEndsTheRunOnceItRuns) {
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
    if (!ended.wait_for(lock, platform::testing::patience(std::chrono::seconds(60)),
                        [&] { return done; }))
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
