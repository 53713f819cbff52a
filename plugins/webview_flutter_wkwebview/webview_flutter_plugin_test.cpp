/*
 * Exercises the web view bridge from both ends: a driver attached to a fresh engine plays the
 * application, answering and recording the host's messages and sending requests of its own, while
 * the tests act on the host side through the plugin's registrar. Objects are announced to the
 * application, released at its request and reported when they die. Host work may wait on the main
 * loop, so the tests drain it before they look at results. The failure log and the mapping of
 * class names to announcing APIs are tested without an engine.
 */
#include "plugins/webview_flutter_wkwebview/webview_flutter_plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <thread>

#include "platform/dispatch/main_loop.h"
#include "platform/engine/engine.h"
#include "platform/engine/testing/in_process_driver.h"
#include "platform/log/log.h"
#include "plugins/webview_flutter_wkwebview/messages.h"
#include "plugins/webview_flutter_wkwebview/testing/application_codec_for_testing.h"

namespace webview {
namespace {

using platform::Value;
using platform::webkit::NativeObject;

using for_testing::kPrefix;
// Used in both directions: the application asks the host to release an object on this channel, and
// the host reports an object's death on it.
const std::string kRemove = kPrefix + "PigeonInternalInstanceManager.removeStrongReference";
const std::string kClear = kPrefix + "PigeonInternalInstanceManager.clear";
const std::string kNewObject = kPrefix + "NSObject.pigeon_newInstance";

// Each test gets its own engine and registrar, so identifiers start at 65536 again and no
// registered object carries over.
class WebViewFlutterPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = flutter::Engine::create();
    WebViewFlutterPlugin::registerWith(engine_->registrarForPlugin(WebViewFlutterPlugin::kKey));
    auto plugin = std::dynamic_pointer_cast<WebViewFlutterPlugin>(
        engine_->valuePublishedByPlugin(WebViewFlutterPlugin::kKey));
    // Ends SetUp when nothing was published or the value has another type, before `plugin` is
    // dereferenced.
    ASSERT_TRUE(plugin);
    registrar_ = plugin->proxyApiRegistrar();
    driver_ = flutter::InProcessDriver::attach(engine_);
    // A list holding one null is the reply for success without a result. These defaults must be in
    // place before a test announces an object.
    answer(kRemove, Value::list({Value()}));
    answer(kNewObject, Value::list({Value()}));
  }
  void TearDown() override {
    driver_->detach();
    // The main loop is shared by the whole process, so work still queued is run here and not
    // during the next test.
    platform::MainLoop::instance().drain();
  }

  // The handler keeps its own copy of `reply`, so the caller's value may go away. A test can call
  // this again to replace a default from SetUp.
  void answer(const std::string& channel, const Value& reply) {
    driver_->setAnswer(channel, [reply](const platform::Bytes&) {
      return WebKitLibraryPigeonCodec::shared()->encode(reply);
    });
  }
  // Messages the host sent on `channel`, decoded.
  std::vector<Value> sent(const std::string& channel) {
    // Announcements and death reports may still be queued; draining puts them in the driver's
    // record. That record grows over the whole test, so a count includes earlier messages.
    platform::MainLoop::instance().drain();
    std::vector<Value> out;
    for (const auto& incoming : driver_->received()) {
      if (incoming.channel == channel)
        out.push_back(*registrar_->codec()->decode(incoming.message));
    }
    return out;
  }
  Value call(const std::string& channel, const Value& request) {
    auto reply = driver_->sendMessage(channel, request, WebKitLibraryPigeonCodec::shared());
    // A missing reply becomes a string, so a comparison fails with readable text and no empty
    // value is dereferenced.
    return reply ? *reply : Value("no reply");
  }
  // The caller shares ownership with the instance manager. If the result is dropped, the manager's
  // strong reference alone keeps the object alive.
  std::shared_ptr<NativeObject> announceNew() {
    auto object = std::make_shared<NativeObject>();
    registrar_->announce(object);
    return object;
  }

  flutter::EnginePtr engine_;
  std::shared_ptr<flutter::InProcessDriver> driver_;
  std::shared_ptr<ProxyApiRegistrar> registrar_;
};

TEST_F(WebViewFlutterPluginTest, AnnouncedObjectsLiveUntilReleasedAndTheirDeathIsReported) {
  auto first = announceNew();
  auto second = announceNew();
  registrar_->announce(first);  // known: nothing sent
  EXPECT_EQ(sent(kNewObject), (std::vector<Value>{Value::list({65536}), Value::list({65537})}));

  EXPECT_EQ(call(kRemove, Value::list({65536})), Value::list({Value()}));
  EXPECT_FALSE(registrar_->instanceManager().isHeldStrongly(65536));
  // `first` still owns the object, so giving up the manager's strong reference is not yet a death.
  EXPECT_TRUE(sent(kRemove).empty());
  first.reset();
  EXPECT_EQ(sent(kRemove), std::vector<Value>{Value::list({65536})});

  // After "clear" nothing registered before is reported, and numbering restarts.
  EXPECT_EQ(call(kClear, Value()), Value::list({Value()}));
  registrar_->instanceManager().removeInstance(65537);
  second.reset();
  // Still the one report for `first`; the death of `second` after the clear adds none.
  EXPECT_EQ(sent(kRemove).size(), 1u);
  announceNew();
  // The record also holds the two announcements from before the clear, so only the last entry is
  // compared.
  EXPECT_EQ(sent(kNewObject).back(), Value::list({65536}));
}

// An unknown identifier is answered like a successful removal, while an argument of the wrong type
// gives an error list that starts with its code.
TEST_F(WebViewFlutterPluginTest, RemoveStrongReferenceRequests) {
  EXPECT_EQ(call(kRemove, Value::list({424242})), Value::list({Value()}));
  auto malformed = call(kRemove, Value::list({"x"}));
  ASSERT_TRUE(malformed.isList());
  EXPECT_EQ(malformed.asList().at(0), Value("invalid-arguments"));
}

// Neither two strings nor an empty list is the one-element success reply. Both must reach the
// callback as a failure and leave the bridge working.
TEST_F(WebViewFlutterPluginTest, MalformedRepliesToRemoveStrongReferenceAreFailures) {
  for (const auto& reply : {Value::list({"a", "b"}), Value::list({})}) {
    answer(kRemove, reply);
    // Declared inside the loop, so a result from the first reply cannot pass for one from the
    // second.
    std::optional<pigeon::CallResult> result;
    registrar_->removeStrongReference(65536, [&](pigeon::CallResult r) { result = r; });
    platform::MainLoop::instance().drain();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->isSuccess()) << reply.debugString();
  }
  // Still serving.
  EXPECT_EQ(call(kRemove, Value::list({1})), Value::list({Value()}));
}

TEST_F(WebViewFlutterPluginTest, MainThreadWorkRunsOnALaterTurnAndNothingItThrowsEscapes) {
  platform::ScopedLogCapture log;
  // What each work item does with its turn, and the line that must be logged for it.
  const std::vector<
      std::pair<std::function<void(const ProxyApiRegistrar::FailureReporter&)>, std::string>>
      cases = {
          {[](const ProxyApiRegistrar::FailureReporter& onFailure) {
             onFailure("WKUIDelegate.onCreateWebView",
                       pigeon::PigeonError("code-x", "message-x", Value()));
           },
           "Error returned from calling WKUIDelegate.onCreateWebView: message-x"},
          {[](const ProxyApiRegistrar::FailureReporter&) { throw std::runtime_error("boom"); },
           "web view bridge: a main-thread task failed: boom"},
          {[](const ProxyApiRegistrar::FailureReporter&) { throw 42; },
           "web view bridge: a main-thread task failed"},
      };
  std::vector<int> ran;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // `work` is copied into the task, while `ran` is captured by reference and must outlive the
    // drain below.
    registrar_->dispatchOnMainThread(
        [&ran, i, work = cases[i].first](const ProxyApiRegistrar::FailureReporter& onFailure) {
          ran.push_back(static_cast<int>(i));
          work(onFailure);
        });
  }
  EXPECT_TRUE(ran.empty());  // never inline
  platform::MainLoop::instance().drain();
  // All three ran in the order they were queued, so the exception from the second did not stop the
  // third.
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  const auto messages = log.messages();
  EXPECT_EQ(log.count(cases[0].second), 1u);  // the end of the logged failure
  // Whole messages are compared here because the line for 42 is the beginning of the line for
  // "boom"; a search for part of a message would find both.
  for (std::size_t i = 1; i < cases.size(); ++i)
    EXPECT_EQ(std::count(messages.begin(), messages.end(), cases[i].second), 1) << cases[i].second;
}

// A failed call toward the application's code is logged as an error; its call stack, which names
// the executable's path and symbols, only at debug level, so only by a host with a debug switch.
TEST(WebViewFailureLogTest, TheCallStackOfAFailedCallIsADebugLine) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug switch on" : "no debug switch");
    platform::setMinimumLogType(debug ? platform::LogType::Debug
                                      : platform::kDefaultMinimumLogType);
    // A new capture for each pass keeps the lines of the first pass out of the second count.
    platform::ScopedLogCapture log;
    ProxyApiRegistrar::logFlutterMethodFailure(
        pigeon::PigeonError("code-x", "message-x", Value()),
        "WKNavigationDelegate.decidePolicyForNavigationAction");
    const auto lines = log.lines();
    // Must hold before the lines are indexed below.
    ASSERT_EQ(lines.size(), debug ? 2u : 1u);
    EXPECT_EQ(lines[0].type, platform::LogType::Error);
    EXPECT_NE(lines[0].message.find("Error returned from calling "
                                    "WKNavigationDelegate.decidePolicyForNavigationAction"),
              std::string::npos)
        << lines[0].message;
    if (debug) {
      EXPECT_EQ(lines[1].type, platform::LogType::Debug);
      // rfind from position 0 matches only at the start of the message, so this checks a prefix.
      EXPECT_EQ(lines[1].message.rfind("(\n", 0), 0u) << lines[1].message;
    }
  }
  platform::setMinimumLogType(platform::kDefaultMinimumLogType);
}

// The error reaches the callback before the main loop is drained, and the object stays
// unregistered.
TEST_F(WebViewFlutterPluginTest, IgnoringCallsSendsNoAnnouncement) {
  registrar_->setIgnoreCallsToDart(true);
  auto object = std::make_shared<NativeObject>();
  std::optional<pigeon::CallResult> result;
  registrar_->pigeonNewInstance(object, [&](pigeon::CallResult r) { result = r; });
  ASSERT_TRUE(result && result->error);
  EXPECT_EQ(result->error->code, "ignore-calls-error");
  EXPECT_TRUE(sent(kNewObject).empty());
  EXPECT_FALSE(registrar_->instanceManager().containsInstance(object));
}

TEST_F(WebViewFlutterPluginTest, ObjectsDyingOnWorkerThreadsAreReportedFromTheMainLoop) {
  std::vector<std::shared_ptr<NativeObject>> objects;
  for (int i = 0; i < 50; ++i)
    objects.push_back(announceNew());
  // The fifty objects hold identifiers 65536 to 65585. Without the manager's strong references,
  // `objects` is their last owner.
  for (std::int64_t id = 65536; id < 65586; ++id)
    registrar_->instanceManager().removeInstance(id);
  // The worker destroys the first fifty objects while this thread registers fifty more, so deaths
  // and registrations can overlap.
  std::thread worker([&objects] { objects.clear(); });
  for (int i = 0; i < 50; ++i)
    announceNew();
  worker.join();
  // Joining first ensures every destructor has finished. The second fifty are still held by the
  // manager, so they add no reports.
  EXPECT_EQ(sent(kRemove).size(), 50u);
}

TEST(AnnouncingApiTest, ClassesAnnounceUnderTheirApi) {
  EXPECT_EQ(ProxyApiRegistrar::announcingApi("WKWebView"), "NSViewWKWebView");
  EXPECT_EQ(ProxyApiRegistrar::announcingApi("NSHTTPURLResponse"), "HTTPURLResponse");
  EXPECT_EQ(ProxyApiRegistrar::announcingApi("NSError"), "NSError");
  EXPECT_EQ(ProxyApiRegistrar::announcingApi("SomethingElse"), "NSObject");
}

}  // namespace
}  // namespace webview
