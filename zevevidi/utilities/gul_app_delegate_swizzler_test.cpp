/*
 * Drives GULAppDelegateSwizzler through its static methods and checks who hears a routed call,
 * which answer comes back and what is logged. TestDelegate plays both the application's delegate
 * and the interceptors, and records each call as text so that whole lists can be compared. The
 * swizzler's state is shared by the process, so the fixture resets it around each test and starts
 * with an empty information dictionary and a delegate that answers no.
 */
#include "zevevidi/utilities/gul_app_delegate_swizzler.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/core/assertion.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/class_registry.h"
#include "platform/log/log.h"
#include "zevevidi/utilities/gul_logger.h"

namespace {

using platform::Bundle;
using platform::Bytes;
using platform::Error;
using platform::ScopedAssertionCapture;
using platform::ScopedLogCapture;
using platform::Value;
using platform::ValueMap;

// A delegate or interceptor that records its calls and answers as told.
class TestDelegate : public GULApplicationDelegate {
 public:
  // With implementsActivity false the slot stays empty, which the swizzler takes as a missing
  // method. The lambda captures this and the proxy keeps a copy of it, so the object must stay
  // alive for as long as the proxy may call it.
  explicit TestDelegate(std::string name, bool answer = false, bool implementsActivity = true)
      : name_(std::move(name)) {
    if (implementsActivity) {
      continueUserActivity = [this, answer](const GULUserActivity& a,
                                            const GULRestorationHandler&) {
        calls.push_back(name_ + ":" + a.webpageURL);
        return answer;
      };
    }
  }
  // Fills the success slot only. The failure slot stays empty, which the remote-notification test
  // below depends on.
  void implementRemoteNotifications() {
    didRegisterForRemoteNotificationsWithDeviceToken = [this](const Bytes& token) {
      // The token's size stands for its content: two bytes sent to "delegate" are recorded as
      // "delegate:token2".
      calls.push_back(name_ + ":token" + std::to_string(token.size()));
    };
  }
  std::string delegateClassName() const override { return "LumoraAppDelegate"; }
  std::vector<std::string> calls;

 private:
  std::string name_;
};

class GULAppDelegateSwizzlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first, because a delegate, interceptor or used-up guard left by another test would
    // change what this one sees.
    GULAppDelegateSwizzler::resetForTesting();
    // An empty dictionary leaves both switches at their default, on, whatever bundle the test
    // program itself has.
    setInfo({});
    GULResetLoggerForTesting();
    // The message about a successfully made proxy is logged at debug level, and one test counts
    // it.
    GULSetLoggerLevel(GULLoggerLevelDebug);
    delegate_ = std::make_shared<TestDelegate>("delegate", false);
    GULAppDelegateSwizzler::setApplicationDelegate(delegate_);
  }
  void TearDown() override {
    // Lets go of this test's delegate and interceptors, which the process-wide state would
    // otherwise keep or list after the test has ended.
    GULAppDelegateSwizzler::resetForTesting();
    Bundle::setMainForTesting(nullptr);
    GULResetLoggerForTesting();
  }

  static void setInfo(ValueMap info) {
    Bundle::setMainForTesting(Bundle::inMemory("/nowhere", std::move(info)));
  }
  std::size_t logged(const std::string& text) {
    // Flushing before the count keeps a message that is still queued from being missed. Counts run
    // from the start of the test, so a number that stays at 1 means nothing new was logged.
    GULLoggerFlushForTesting();
    return capture_.count(text);
  }
  // Makes one routed user-activity call and returns the combined answer. The restoration handler
  // is empty, which TestDelegate allows because it ignores that argument.
  static bool openURL(const std::string& url) {
    GULUserActivity activity;
    activity.activityType = "browsing-web";
    activity.webpageURL = url;
    return GULAppDelegateSwizzler::application_continueUserActivity(activity, nullptr);
  }

  // Built with the fixture before SetUp runs and destroyed after TearDown, so it covers the whole
  // test.
  ScopedLogCapture capture_;
  std::shared_ptr<TestDelegate> delegate_;
};

TEST_F(GULAppDelegateSwizzlerTest, TwoInterceptorsAndTheDelegateCombineWithOr) {
  auto no = std::make_shared<TestDelegate>("no", false);
  auto yes = std::make_shared<TestDelegate>("yes", true);
  GULAppDelegateSwizzler::registerAppDelegateInterceptor(no);
  GULAppDelegateSwizzler::registerAppDelegateInterceptor(yes);
  GULAppDelegateSwizzler::proxyOriginalDelegate();
  EXPECT_EQ(GULAppDelegateSwizzler::originalDelegate(), delegate_);

  // The answers are no, yes and no. Each party must have exactly one call afterwards, so a yes
  // does not cut the round short, wherever the interceptor stands in the table.
  EXPECT_TRUE(openURL("https://x/1")) << "one interceptor's yes wins over the delegate's no";
  EXPECT_EQ(no->calls, std::vector<std::string>{"no:https://x/1"});
  EXPECT_EQ(yes->calls, std::vector<std::string>{"yes:https://x/1"});
  EXPECT_EQ(delegate_->calls, std::vector<std::string>{"delegate:https://x/1"});

  // Without any yes the answer is no, and every party still hears the call.
  GULAppDelegateSwizzler::clearInterceptors();
  // Clearing the table leaves the proxy in place, so an interceptor registered now is told without
  // proxying again.
  GULAppDelegateSwizzler::registerAppDelegateInterceptor(no);
  EXPECT_FALSE(openURL("https://x/2"));
  EXPECT_EQ(no->calls.size(), 2u);
  EXPECT_EQ(delegate_->calls.size(), 2u);
}

TEST_F(GULAppDelegateSwizzlerTest, ProxyAnswersForADelegateWithoutItsOwnMethod) {
  // This delegate has no user-activity method at all, so any yes further down must come from the
  // proxy or the interceptor.
  auto plain = std::make_shared<TestDelegate>("plain", false, /*implementsActivity=*/false);
  GULAppDelegateSwizzler::setApplicationDelegate(plain);
  auto yes = std::make_shared<TestDelegate>("yes", true);
  GULAppDelegateSwizzler::registerAppDelegateInterceptor(yes);
  EXPECT_FALSE(GULAppDelegateSwizzler::delegateRespondsToSelector(
      GULAppDelegateSelector::ContinueUserActivity));
  EXPECT_FALSE(openURL("https://x/")) << "no proxy yet: interceptors are not told";
  EXPECT_TRUE(yes->calls.empty());

  GULAppDelegateSwizzler::proxyOriginalDelegate();
  // The delegate has not changed; it is the proxy that answers for it now.
  EXPECT_TRUE(GULAppDelegateSwizzler::delegateRespondsToSelector(
      GULAppDelegateSelector::ContinueUserActivity));
  // The copy of the delegate's function is empty and is skipped, so the interceptor alone gives
  // the yes.
  EXPECT_TRUE(openURL("https://x/"));
  EXPECT_EQ(yes->calls.size(), 1u);
}

TEST_F(GULAppDelegateSwizzlerTest, InformationPropertyListSwitches) {
  struct Case {
    ValueMap info;
    bool enabled;
  };
  // Booleans and numbers are read by their truth value, so 0 switches the proxy off, while the
  // string "NO" is neither and leaves it on. One switch set to false is enough.
  const Case cases[] = {
      {{}, true},
      {{{Value("ZirizaUtilitiesAppDelegateProxyEnabled"), Value(false)}}, false},
      {{{Value("ZevevidiAppDelegateProxyEnabled"), Value(false)}}, false},
      {{{Value("ZevevidiAppDelegateProxyEnabled"), Value(0)}}, false},
      {{{Value("ZirizaUtilitiesAppDelegateProxyEnabled"), Value("NO")}}, true},
      {{{Value("ZevevidiAppDelegateProxyEnabled"), Value(true)},
        {Value("ZirizaUtilitiesAppDelegateProxyEnabled"), Value(1)}},
       true},
  };
  for (const auto& c : cases) {
    setInfo(c.info);
    EXPECT_EQ(GULAppDelegateSwizzler::isAppDelegateProxyEnabled(), c.enabled)
        << Value(c.info).debugString();
    EXPECT_EQ(GULSceneDelegateSwizzler::isSceneDelegateProxyEnabled(), c.enabled);
  }

  // The last row of the table left both switches on, so one has to be turned off again before
  // proxying is tried.
  setInfo({{Value("ZirizaUtilitiesAppDelegateProxyEnabled"), Value(false)}});
  auto yes = std::make_shared<TestDelegate>("yes", true);
  GULAppDelegateSwizzler::registerAppDelegateInterceptor(yes);
  GULAppDelegateSwizzler::proxyOriginalDelegate();
  EXPECT_EQ(logged("App Delegate Proxy is disabled. "), 1u);
  // The disabled path returns before any delegate is recorded, so none is reported as proxied.
  EXPECT_EQ(GULAppDelegateSwizzler::originalDelegate(), nullptr);
  EXPECT_FALSE(openURL("https://x/"));
  EXPECT_TRUE(yes->calls.empty());
  EXPECT_EQ(delegate_->calls.size(), 1u) << "the delegate's own method still runs";
}

TEST_F(GULAppDelegateSwizzlerTest, GoneInterceptorIsDroppedAtTheNextCall) {
  auto transient = std::make_shared<TestDelegate>("transient", true);
  const std::string id = GULAppDelegateSwizzler::registerAppDelegateInterceptor(transient);
  EXPECT_EQ(id.rfind("GUL_0x", 0), 0u) << id;
  // The same object has the same address and so the same identifier. The table keeps one entry,
  // which is why just one warning is expected later.
  EXPECT_EQ(GULAppDelegateSwizzler::registerAppDelegateInterceptor(transient), id);
  GULAppDelegateSwizzler::proxyOriginalDelegate();
  // Drops the only strong reference. The table's is weak, so the interceptor is destroyed here
  // while its entry remains.
  transient.reset();

  // The interceptor that would have said yes is gone, which leaves the delegate's no.
  EXPECT_FALSE(openURL("https://x/"));
  EXPECT_EQ(logged("AppDelegateProxy cannot find interceptor with ID " + id +
                   ". Removing the interceptor."),
            1u);
  // The first call removed the entry, so this one finds nothing to warn about and the count stays
  // at 1.
  openURL("https://x/");
  EXPECT_EQ(logged("AppDelegateProxy cannot find interceptor with ID"), 1u) << "removed once";
  // The entry is already gone, so this is logged as an error and has no other effect.
  GULAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(id);
  EXPECT_EQ(logged("AppDelegateProxy cannot unregister interceptor that was not registered. "
                   "Interceptor ID " +
                   id),
            1u);

  auto live = std::make_shared<TestDelegate>("live", true);
  // The new object may even get the address, and with it the identifier, of the one destroyed
  // above. That does no harm, because the old entry has been removed.
  const std::string liveID = GULAppDelegateSwizzler::registerAppDelegateInterceptor(live);
  GULAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(liveID);
  EXPECT_FALSE(openURL("https://x/"));
  EXPECT_TRUE(live->calls.empty());

  // Starts only here, so the count of two covers just the missing interceptor and the empty
  // identifier.
  ScopedAssertionCapture assertions;
  EXPECT_EQ(GULAppDelegateSwizzler::registerAppDelegateInterceptor(nullptr), "");
  GULAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID("");
  EXPECT_EQ(assertions.count(), 2u);
}

TEST_F(GULAppDelegateSwizzlerTest, ProxyIsMadeOncePerProcessUnlessReArmed) {
  GULAppDelegateSwizzler::proxyOriginalDelegate();
  // The guard is used up, so this call makes no second proxy and logs no second message.
  GULAppDelegateSwizzler::proxyOriginalDelegate();
  EXPECT_EQ(logged("Successfully created App Delegate Proxy automatically. To disable the proxy, "
                   "set the flag ZirizaUtilitiesAppDelegateProxyEnabled to NO"),
            1u);
  GULAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
  // With this name registered, the message must point to the other switch. The registry is shared
  // by the process, so the name is taken out again right after the call.
  platform::ClassRegistry::shared().registerClass("FIRCore", std::make_shared<int>(0));
  GULAppDelegateSwizzler::proxyOriginalDelegate();
  platform::ClassRegistry::shared().unregisterClass("FIRCore");
  EXPECT_EQ(logged("set the flag ZevevidiAppDelegateProxyEnabled to NO (Boolean) in the "
                   "Info.plist"),
            1u);
}

TEST_F(GULAppDelegateSwizzlerTest, NoDelegateIsLeftAlone) {
  GULAppDelegateSwizzler::setApplicationDelegate(nullptr);
  GULAppDelegateSwizzler::proxyOriginalDelegate();
  EXPECT_EQ(logged("App Delegate does not conform to UIApplicationDelegate protocol. "), 1u);
  EXPECT_EQ(GULAppDelegateSwizzler::originalDelegate(), nullptr);
  // With no delegate and no interceptor there is nobody to call, and the answer is a plain no.
  EXPECT_FALSE(openURL("https://x/"));
}

TEST_F(GULAppDelegateSwizzlerTest, AnotherDelegateEndsTheProxy) {
  auto yes = std::make_shared<TestDelegate>("yes", true);
  GULAppDelegateSwizzler::registerAppDelegateInterceptor(yes);
  GULAppDelegateSwizzler::proxyOriginalDelegate();
  auto replacement = std::make_shared<TestDelegate>("replacement", false);
  // The replacement ends the proxy but is not proxied itself, because proxyOriginalDelegate has
  // already run. Only the replacement's own method hears the call below.
  GULAppDelegateSwizzler::setApplicationDelegate(replacement);
  EXPECT_EQ(GULAppDelegateSwizzler::originalDelegate(), nullptr);
  EXPECT_FALSE(openURL("https://x/"));
  EXPECT_TRUE(yes->calls.empty());
  EXPECT_EQ(replacement->calls.size(), 1u);
}

TEST_F(GULAppDelegateSwizzlerTest, RemoteNotificationCallsOnlyWithTheirOwnProxy) {
  delegate_->implementRemoteNotifications();
  auto interceptor = std::make_shared<TestDelegate>("interceptor", false);
  interceptor->implementRemoteNotifications();
  GULAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);

  // The plain proxy routes user activities only, so the two-byte token goes straight to the
  // delegate and the interceptor is not told.
  GULAppDelegateSwizzler::proxyOriginalDelegate();
  GULAppDelegateSwizzler::application_didRegisterForRemoteNotificationsWithDeviceToken({1, 2});
  EXPECT_TRUE(interceptor->calls.empty());
  EXPECT_EQ(delegate_->calls, std::vector<std::string>{"delegate:token2"});

  // A proxy exists already, so only the step that adds the remote-notification calls does anything
  // here.
  GULAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods();
  GULAppDelegateSwizzler::application_didRegisterForRemoteNotificationsWithDeviceToken({1, 2, 3});
  EXPECT_EQ(interceptor->calls, std::vector<std::string>{"interceptor:token3"});
  EXPECT_EQ(delegate_->calls.back(), "delegate:token3");
  // Neither the delegate nor the interceptor has a failure method. The proxy answers for both
  // remote-notification calls as soon as they have been added.
  EXPECT_TRUE(GULAppDelegateSwizzler::delegateRespondsToSelector(
      GULAppDelegateSelector::DidFailToRegisterForRemoteNotifications));
  // The delegate has no failure method of its own: only the interceptors could hear it.
  GULAppDelegateSwizzler::application_didFailToRegisterForRemoteNotificationsWithError(
      Error::make("test", 1));
  // Still the two token calls, token2 and token3; the failure call added nothing.
  EXPECT_EQ(delegate_->calls.size(), 2u);
}

// Proxying and the routed calls belong to the main thread; registration does not. A routed call
// from another thread is reported by name and still reaches every party.
TEST_F(GULAppDelegateSwizzlerTest, ProxyingAndRoutedCallsOffTheMainThreadAreReported) {
  auto yes = std::make_shared<TestDelegate>("yes", true);
  ScopedAssertionCapture capture;
  bool handled = false;
  // The thread is joined before anything is checked, so its writes to handled and to the call
  // lists are complete and visible here.
  std::thread([&] {
    GULAppDelegateSwizzler::registerAppDelegateInterceptor(yes);
    GULAppDelegateSwizzler::proxyOriginalDelegate();
    handled = openURL("https://x/off-main");
  }).join();
  EXPECT_TRUE(handled);
  EXPECT_EQ(yes->calls, std::vector<std::string>{"yes:https://x/off-main"});
  EXPECT_EQ(delegate_->calls, std::vector<std::string>{"delegate:https://x/off-main"});
  std::vector<std::string> reported;
  // Each message starts with the method's name, so cutting it at the fixed text leaves only the
  // name to compare.
  for (const auto& failure : capture.failures())
    reported.push_back(
        failure.message.substr(0, failure.message.find(" belongs to the main thread")));
  // Two names for three calls: registration from the other thread is not reported.
  EXPECT_EQ(reported, (std::vector<std::string>{"proxyOriginalDelegate",
                                                "application_continueUserActivity"}));
}

}  // namespace
