/*
 * Tests message delivery, handler names and script order in the user content controller, and the
 * objects a web view configuration starts with. The message tests post, run the loop until idle,
 * then compare what a recording handler kept. The recorder holds the controller strongly while the
 * controller holds the recorder, so these tests remove their handlers before they end.
 */
#include "platform/webkit/user_content_controller.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/core/assertion.h"
#include "platform/dispatch/main_loop.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/webkit/web_view_configuration.h"

namespace platform::webkit {
namespace {

using platform::Value;

class RecordingHandler : public ScriptMessageHandler {
 public:
  void userContentControllerDidReceiveScriptMessage(
      const std::shared_ptr<UserContentController>& controller,
      const std::shared_ptr<ScriptMessage>& message) override {
    // The text is the name, a colon and the body's debug string, or a dash for no body: posting
    // Value("a") to bridge gives bridge:"a" with the quotes, and std::nullopt gives bridge:-.
    received.push_back(message->name + ":" + (message->body ? message->body->debugString() : "-"));
    controllers.push_back(controller);
    onMainThread.push_back(MainLoop::isMainThread());
  }
  std::vector<std::string> received;
  std::vector<bool> onMainThread;
  std::vector<std::shared_ptr<UserContentController>> controllers;
};

TEST(UserContentControllerTest, PostedMessagesReachTheHandlerOfTheirNameLaterInOrder) {
  platform::TestEnvironment env;
  auto controller = std::make_shared<UserContentController>();
  auto bridge = std::make_shared<RecordingHandler>();
  auto other = std::make_shared<RecordingHandler>();
  ASSERT_TRUE(controller->addScriptMessageHandler(bridge, "bridge"));
  ASSERT_TRUE(controller->addScriptMessageHandler(other, "other"));
  // A second handler under a name in use is refused; the first stays.
  EXPECT_FALSE(controller->addScriptMessageHandler(other, "bridge"));
  EXPECT_EQ(controller->scriptMessageHandler("bridge"), bridge);

  EXPECT_TRUE(controller->postScriptMessage("bridge", Value("a")));
  EXPECT_TRUE(controller->postScriptMessage("bridge", std::nullopt));
  EXPECT_TRUE(controller->postScriptMessage("other", Value(1)));
  // No handler has this name, so nothing is queued and the lists checked below hold two entries
  // and one.
  EXPECT_FALSE(controller->postScriptMessage("nobody", Value("x")));
  EXPECT_TRUE(bridge->received.empty());  // not within the posting turn
  env.runUntilIdle();
  EXPECT_EQ(bridge->received, (std::vector<std::string>{"bridge:\"a\"", "bridge:-"}));
  EXPECT_EQ(other->received, std::vector<std::string>{"other:1"});
  EXPECT_EQ(bridge->controllers.at(0), controller);

  // Names are looked up at posting time, so the next post is refused at once, without a loop run.
  controller->removeScriptMessageHandlerForName("bridge");
  EXPECT_FALSE(controller->postScriptMessage("bridge", Value("b")));
  // Drops the remaining handler, which also recorded the controller, and so breaks the last
  // ownership cycle.
  controller->removeAllScriptMessageHandlers();
  EXPECT_TRUE(controller->scriptMessageHandlerNames().empty());
}

// A page's message may be posted from any thread; the handler still hears it on the main thread,
// where the controller checks it, so nothing is reported.
TEST(UserContentControllerTest, MessagesPostedFromAnotherThreadReachTheHandlerOnTheMainThread) {
  platform::TestEnvironment env;
  ScopedAssertionCapture capture;
  auto controller = std::make_shared<UserContentController>();
  auto bridge = std::make_shared<RecordingHandler>();
  ASSERT_TRUE(controller->addScriptMessageHandler(bridge, "bridge"));
  // join() makes sure the message is queued before the loop runs; without it runUntilIdle could
  // find nothing to do.
  std::thread([&] { EXPECT_TRUE(controller->postScriptMessage("bridge", Value("a"))); }).join();
  env.runUntilIdle();
  EXPECT_EQ(bridge->received, std::vector<std::string>{"bridge:\"a\""});
  EXPECT_EQ(bridge->onMainThread, std::vector<bool>{true});
  EXPECT_EQ(capture.count(), 0u);
  // The handler keeps the controller it heard from, and the controller keeps the handler.
  controller->removeAllScriptMessageHandlers();
}

TEST(UserContentControllerTest, UserScriptsStayInTheOrderAdded) {
  // A controller on the stack works here because none of these calls uses shared_from_this, which
  // postScriptMessage needs.
  UserContentController controller;
  auto start = std::make_shared<UserScript>("a()", UserScriptInjectionTime::atDocumentStart, true);
  auto end = std::make_shared<UserScript>("b()", UserScriptInjectionTime::atDocumentEnd, false);
  // The document-end script goes in first, so the result shows that injection time does not sort
  // the list.
  controller.addUserScript(end);
  controller.addUserScript(start);
  EXPECT_EQ(controller.userScripts(), (std::vector<std::shared_ptr<UserScript>>{end, start}));
  EXPECT_EQ(end->engineState().at(Value("injectionTime")), Value("atDocumentEnd"));
  controller.removeAllUserScripts();
  EXPECT_TRUE(controller.userScripts().empty());
}

TEST(WebViewConfigurationTest, StartsWithFreshObjectsAndTheDefaultStoreAndSettersReplace) {
  WebViewConfiguration a, b;
  // Two configurations must not share these three objects, or a handler or setting made on one
  // would show on the other.
  EXPECT_NE(a.userContentController(), b.userContentController());
  EXPECT_NE(a.preferences(), b.preferences());
  EXPECT_NE(a.defaultWebpagePreferences(), b.defaultWebpagePreferences());
  EXPECT_EQ(a.websiteDataStore(), WebsiteDataStore::defaultDataStore());
  EXPECT_EQ(a.preferences(), a.preferences());  // the held object, not a copy

  auto preferences = std::make_shared<Preferences>();
  a.setPreferences(preferences);
  EXPECT_EQ(a.preferences(), preferences);
  auto store = std::make_shared<WebsiteDataStore>();
  a.setWebsiteDataStore(store);
  EXPECT_EQ(a.websiteDataStore(), store);
  a.setMediaTypesRequiringUserActionForPlayback(audiovisual_media_type::kAll);
  // The mask is reported as hexadecimal text, here sixteen f digits for all 64 bits set.
  EXPECT_EQ(a.engineState().at(Value("mediaTypesRequiringUserActionForPlayback")),
            Value("0xffffffffffffffff"));
}

}  // namespace
}  // namespace platform::webkit
