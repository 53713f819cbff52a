#include "platform/appkit/application.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/main_loop.h"
#include "platform/foundation/notification_center.h"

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

}  // namespace
}  // namespace platform
