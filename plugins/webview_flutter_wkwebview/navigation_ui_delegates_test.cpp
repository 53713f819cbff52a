// The navigation and UI delegates: the enumeration mappings, and the engine's requests carried to
// the application's code and answered back to the engine (with the fall-backs on failure).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dispatch/main_loop.h"
#include "platform/engine/engine.h"
#include "platform/engine/testing/in_process_driver.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/process_info.h"
#include "platform/webkit/web_view.h"
#include "plugins/webview_flutter_wkwebview/authentication_proxy_api_delegates.h"
#include "plugins/webview_flutter_wkwebview/messages.h"
#include "plugins/webview_flutter_wkwebview/navigation_delegate_proxy_api_delegates.h"
#include "plugins/webview_flutter_wkwebview/testing/application_codec_for_testing.h"
#include "plugins/webview_flutter_wkwebview/ui_delegate_proxy_api_delegates.h"
#include "plugins/webview_flutter_wkwebview/webview_flutter_plugin.h"

namespace webview {
namespace {

using platform::Value;
namespace wk = platform::webkit;

using for_testing::kPrefix;

using for_testing::applicationCodec;
using for_testing::ref;

// Each table below spells out both sides of a mapping as literals, so renumbering or reordering an
// enumeration on the bridge's side cannot slip through as it would if the expected value were a
// cast. Values just outside a table's range are included, to pin what an engine number without a
// case becomes.
TEST(DelegateMappingTest, EveryCaseMapsByCaseNotByNumber) {
  // The engine's numbers 0 to 2 have cases of their own; 3 and -1, one step beyond either end,
  // must both become `unknown` rather than the nearest case.
  const std::vector<std::pair<std::int64_t, MediaCaptureType>> captures = {
      {0, MediaCaptureType::camera},
      {1, MediaCaptureType::microphone},
      {2, MediaCaptureType::cameraAndMicrophone},
      {3, MediaCaptureType::unknown},
      {-1, MediaCaptureType::unknown}};
  for (const auto& [engine, bridge] : captures)
    EXPECT_EQ(mediaCaptureTypeFromEngine(engine), bridge) << engine;

  EXPECT_EQ(engineDecision(PermissionDecision::deny), 2);
  EXPECT_EQ(engineDecision(PermissionDecision::grant), 1);
  EXPECT_EQ(engineDecision(PermissionDecision::prompt), 0);

  // Negative numbers are not all alike here: -1 is a real engine value and maps to `other`, while
  // -2 has no case and maps to `unknown`, as 5 and 7 do.
  const std::vector<std::pair<std::int64_t, NavigationType>> types = {
      {0, NavigationType::linkActivated},   {1, NavigationType::formSubmitted},
      {2, NavigationType::backForward},     {3, NavigationType::reload},
      {4, NavigationType::formResubmitted}, {-1, NavigationType::other},
      {5, NavigationType::unknown},         {7, NavigationType::unknown},
      {-2, NavigationType::unknown}};
  for (const auto& [engine, bridge] : types)
    EXPECT_EQ(navigationTypeFromEngine(engine), bridge) << engine;

  using D = UrlSessionAuthChallengeDisposition;
  const std::vector<std::pair<D, std::int64_t>> dispositions = {
      {D::useCredential, 0},
      {D::performDefaultHandling, 1},
      {D::cancelAuthenticationChallenge, 2},
      {D::rejectProtectionSpace, 3}};
  // Dispositions travel both ways, so each row is checked as a round trip: useCredential gives 0
  // and 0 gives useCredential back.
  for (const auto& [bridge, engine] : dispositions) {
    EXPECT_EQ(engineDisposition(bridge), engine);
    EXPECT_EQ(dispositionFromEngine(engine), bridge);
  }
  EXPECT_EQ(dispositionFromEngine(4), D::unknown);
  EXPECT_EQ(dispositionFromEngine(-1), D::unknown);
  // The trip is not symmetric for `unknown`: 4 and -1 turn into it, but nothing turns it back into
  // a number, so the mapping has to throw. ADD_FAILURE is reached only when it returns instead,
  // and an exception of another type passes this catch and fails the test as well.
  try {
    engineDisposition(D::unknown);
    ADD_FAILURE() << "unknown has no native value";
  } catch (const pigeon::PigeonError& error) {
    EXPECT_EQ(error.code, "UnknownEnumError");
  }
  using P = UrlCredentialPersistence;
  for (const auto& [bridge, engine] : std::vector<std::pair<P, std::int64_t>>{
           {P::none, 0}, {P::forSession, 1}, {P::permanent, 2}, {P::synchronizable, 3}}) {
    EXPECT_EQ(enginePersistence(bridge), engine);
  }

  // Download needs 11.3, read at each decision.
  struct Row {
    const char* version;
    std::int64_t allow, cancel, download;
  };
  // 11.2 and 11.3 sit on either side of the limit: download gives 0, the same number as cancel, on
  // the first and 2 on the second. Allow and cancel stay 1 and 0 in the three rows, which shows
  // that only download depends on the version.
  for (const Row& row : {Row{"11.2", 1, 0, 0}, Row{"11.3", 1, 0, 2}, Row{"14.0", 1, 0, 2}}) {
    // The override lasts for one iteration. A mapping that kept the version from its first call
    // would still answer 0 for download in the 11.3 row and fail there.
    platform::ScopedEnvironmentForTesting os(platform::kOperatingSystemVersionVariable,
                                             row.version);
    EXPECT_EQ(engineNavigationPolicy(NavigationActionPolicy::allow), row.allow) << row.version;
    EXPECT_EQ(engineNavigationPolicy(NavigationActionPolicy::cancel), row.cancel) << row.version;
    EXPECT_EQ(engineNavigationPolicy(NavigationActionPolicy::download), row.download)
        << row.version;
    EXPECT_EQ(engineNavigationPolicy(NavigationResponsePolicy::allow), row.allow) << row.version;
    EXPECT_EQ(engineNavigationPolicy(NavigationResponsePolicy::cancel), row.cancel) << row.version;
    EXPECT_EQ(engineNavigationPolicy(NavigationResponsePolicy::download), row.download)
        << row.version;
  }
}

// Runs the plugin in an engine whose application side is played by an in-process driver. A test
// scripts replies with answer(), triggers an event on webView_, then reads what was sent through
// sentMethods() and what the engine's handlers got through answers(). Both drain the main loop,
// and nothing reaches the driver before that. Identifier 11 is the web view, 40 its navigation
// delegate and 41 its UI delegate.
class DelegatesTest : public ::testing::Test {
 protected:
  // The order matters: the plugin must be registered before its published value can be read, the
  // driver attached before it can be given answers, and the three objects must have identifiers
  // before ref() can name them in the two setter calls.
  void SetUp() override {
    engine_ = flutter::Engine::create();
    WebViewFlutterPlugin::registerWith(engine_->registrarForPlugin(WebViewFlutterPlugin::kKey));
    auto plugin = std::dynamic_pointer_cast<WebViewFlutterPlugin>(
        engine_->valuePublishedByPlugin(WebViewFlutterPlugin::kKey));
    ASSERT_TRUE(plugin);
    registrar_ = plugin->proxyApiRegistrar();
    driver_ = flutter::InProcessDriver::attach(engine_);
    // These calls get a plain success in every test. The policy decisions, the confirm and text
    // input panels and the media request are left out, because their replies are what the tests
    // vary; a test that needs one scripts it itself.
    for (const char* channel :
         {"WKNavigationAction.pigeon_newInstance", "WKNavigationResponse.pigeon_newInstance",
          "WKFrameInfo.pigeon_newInstance", "WKSecurityOrigin.pigeon_newInstance",
          "URLRequest.pigeon_newInstance", "HTTPURLResponse.pigeon_newInstance",
          "URLResponse.pigeon_newInstance", "NSError.pigeon_newInstance", "URL.pigeon_newInstance",
          "WKWebViewConfiguration.pigeon_newInstance",
          "WKNavigationDelegate.didStartProvisionalNavigation",
          "WKNavigationDelegate.didFinishNavigation",
          "WKNavigationDelegate.didFailProvisionalNavigation",
          "WKNavigationDelegate.webViewWebContentProcessDidTerminate",
          "WKUIDelegate.onCreateWebView", "WKUIDelegate.runJavaScriptAlertPanel"}) {
      answer(channel, Value::list({Value()}));
    }
    webView_ = std::make_shared<wk::WebView>(nullptr);
    // Registered by hand under 11, the web view is already known to the codec, which then writes
    // the identifier without announcing the object. That is why no newInstance message for the web
    // view appears among the expected calls.
    ASSERT_TRUE(registrar_->instanceManager().addDartCreatedInstance(webView_, 11));
    // The constructors take the bare number as the identifier of the object to be created; later
    // calls refer to that object with ref().
    ASSERT_EQ(call("WKNavigationDelegate.pigeon_defaultConstructor", {40}), kNull);
    ASSERT_EQ(call("WKUIDelegate.pigeon_defaultConstructor", {41}), kNull);
    ASSERT_EQ(call("NSViewWKWebView.setNavigationDelegate", {ref(11), ref(40)}), kNull);
    ASSERT_EQ(call("NSViewWKWebView.setUIDelegate", {ref(11), ref(41)}), kNull);
  }
  // The main loop is one instance shared by the tests. Draining it here runs leftover tasks while
  // this fixture's engine, registrar and web view still exist, instead of inside the next test.
  void TearDown() override {
    driver_->detach();
    platform::MainLoop::instance().drain();
  }

  // The reply is copied into the closure, since it is used long after this call returns. Answering
  // the same method again replaces the earlier reply, which the tests use to change a policy
  // midway.
  void answer(const std::string& method, const Value& reply) {
    driver_->setAnswer(kPrefix + method, [reply](const platform::Bytes&) {
      return applicationCodec()->encode(reply);
    });
  }
  Value call(const std::string& method, platform::ValueList arguments) {
    auto reply =
        driver_->sendMessage(kPrefix + method, Value(std::move(arguments)), applicationCodec());
    // A missing reply becomes a string, so that a comparison with kNull fails with a readable
    // value instead of dereferencing an empty result.
    return reply ? *reply : Value("no reply");
  }
  // The methods sent toward the application's code so far ("<Interface>.<method>").
  std::vector<std::string> sentMethods() {
    // Calls are queued for later turns, and a decision takes a further turn after its reply. The
    // list is complete only once the loop has run dry.
    platform::MainLoop::instance().drain();
    std::vector<std::string> out;
    for (const auto& incoming : driver_->received())
      out.push_back(incoming.channel.substr(kPrefix.size()));
    return out;
  }
  // The answers the engine's handlers got, in order.
  std::vector<Value> answers() {
    platform::MainLoop::instance().drain();
    std::vector<Value> out;
    for (const auto& record : webView_->handlerRecords()) {
      const auto& map = record.asMap();
      // A handler still waiting shows up as "none". This keeps it apart from one that was answered
      // with null, which is a valid result of the text input panel.
      out.push_back(map.at(Value("answered")).asBool() ? map.at(Value("answer")) : Value("none"));
    }
    return out;
  }

  // The reply envelope of a call that succeeds without a result: a list holding one null. An error
  // is a list of three: code, message, details.
  const Value kNull = Value::list({Value()});
  flutter::EnginePtr engine_;
  std::shared_ptr<flutter::InProcessDriver> driver_;
  std::shared_ptr<ProxyApiRegistrar> registrar_;
  std::shared_ptr<wk::WebView> webView_;
};

TEST_F(DelegatesTest, AnAllowedLoadAsksTwiceAndFinishesAndACancelledLinkKeepsThePage) {
  wk::WebView::scriptLoad("https://a.invalid/", {200, "A", std::nullopt});
  answer("WKNavigationDelegate.decidePolicyForNavigationAction",
         Value::list({pigeon::enumValue(NavigationActionPolicy::allow)}));
  answer("WKNavigationDelegate.decidePolicyForNavigationResponse",
         Value::list({pigeon::enumValue(NavigationResponsePolicy::allow)}));
  webView_->loadRequest(wk::URLRequest(*platform::URL::parse("https://a.invalid/")));
  // Nothing is asked inside the engine's call.
  EXPECT_TRUE(driver_->received().empty());
  // The whole sequence is compared, so an additional announcement or a swapped pair fails too.
  // Objects are announced before the call that carries them, because the codec needs their
  // identifiers to write its arguments.
  const std::vector<std::string> expected = {
      // the action's request, then its frame's (inside the frame's announcement), the frame,
      // then the action itself
      "URLRequest.pigeon_newInstance",
      "URLRequest.pigeon_newInstance",
      "WKFrameInfo.pigeon_newInstance",
      "WKNavigationAction.pigeon_newInstance",
      "WKNavigationDelegate.decidePolicyForNavigationAction",
      "WKNavigationDelegate.didStartProvisionalNavigation",
      "HTTPURLResponse.pigeon_newInstance",
      "WKNavigationResponse.pigeon_newInstance",
      "WKNavigationDelegate.decidePolicyForNavigationResponse",
      "WKNavigationDelegate.didFinishNavigation"};
  EXPECT_EQ(sentMethods(), expected);
  EXPECT_EQ(answers(), (std::vector<Value>{Value(1), Value(1)}));
  EXPECT_EQ(webView_->url()->absoluteString(), "https://a.invalid/");

  answer("WKNavigationDelegate.decidePolicyForNavigationAction",
         Value::list({pigeon::enumValue(NavigationActionPolicy::cancel)}));
  webView_->clickLink(*platform::URL::parse("https://b.invalid/"), 0, true);
  // The records cover the whole test: 1 and 1 from the load above, then 0 for the click. Only one
  // entry is added, as a cancelled action never gets as far as a response to decide on.
  EXPECT_EQ(answers(), (std::vector<Value>{Value(1), Value(1), Value(0)}));
  EXPECT_EQ(webView_->url()->absoluteString(), "https://a.invalid/");
}

TEST_F(DelegatesTest, FailedOrMistypedAnswersTakeTheFallBacks) {
  // Navigation: an error reply, a string where a policy belongs, a null.
  for (const Value& reply :
       {Value::list({"e", "m", Value()}), Value::list({"allow"}), Value::list({Value()})}) {
    answer("WKNavigationDelegate.decidePolicyForNavigationAction", reply);
    webView_->clickLink(*platform::URL::parse("https://c.invalid/"), 0, true);
  }
  EXPECT_EQ(answers(), (std::vector<Value>{Value(0), Value(0), Value(0)}));
  // No load was ever allowed in this test, so the web view still has no URL.
  EXPECT_FALSE(webView_->url());

  // UI: confirm [null] is false, prompt [null] is no text, a failed media request denies.
  answer("WKUIDelegate.runJavaScriptConfirmPanel", Value::list({Value()}));
  answer("WKUIDelegate.runJavaScriptTextInputPanel", Value::list({Value()}));
  answer("WKUIDelegate.requestMediaCapturePermission", Value::list({"e", "m", Value()}));
  ASSERT_TRUE(webView_->runJavaScriptConfirmPanel("sure?"));
  ASSERT_TRUE(webView_->runJavaScriptTextInputPanel("name?", "x"));
  ASSERT_TRUE(webView_->requestMediaCapturePermission(0));
  ASSERT_TRUE(webView_->runJavaScriptAlertPanel("hi"));
  // The first three zeros are the cancelled clicks from above. Then come the four UI requests in
  // the order they were made: false, null, 2 for deny, and true, which is how the record shows an
  // alert handler that was called without a value.
  const std::vector<Value> expected = {Value(0), Value(0), Value(0),   Value(false),
                                       Value(),  Value(2), Value(true)};
  EXPECT_EQ(answers(), expected);
}

TEST_F(DelegatesTest, MediaRequestsCarryTheMappedTypeAndAnswerTheMappedDecision) {
  struct Row {
    std::int64_t engineType;
    MediaCaptureType sent;
    PermissionDecision decision;
    std::int64_t engineDecision;
  };
  // The last row pairs a type the engine mapping does not know with a grant: the request is still
  // sent, as `unknown`, and the application's answer still counts, giving 1 and not a denial.
  const std::vector<Row> rows = {
      {0, MediaCaptureType::camera, PermissionDecision::deny, 2},
      {1, MediaCaptureType::microphone, PermissionDecision::grant, 1},
      {2, MediaCaptureType::cameraAndMicrophone, PermissionDecision::prompt, 0},
      {5, MediaCaptureType::unknown, PermissionDecision::grant, 1}};
  for (const Row& row : rows) {
    std::optional<Value> type;
    // The closure writes to `type` by reference, so the request must be handled within this
    // iteration; the drain in answers() sees to that.
    driver_->setAnswer(kPrefix + "WKUIDelegate.requestMediaCapturePermission",
                       [&type, row](const platform::Bytes& message) {
                         // The capture type is the fifth argument of the message, hence index 4.
                         type = applicationCodec()->decode(message)->asList().at(4);
                         return applicationCodec()->encode(
                             Value::list({pigeon::enumValue(row.decision)}));
                       });
    ASSERT_TRUE(webView_->requestMediaCapturePermission(row.engineType));
    auto got = answers();
    ASSERT_TRUE(type) << row.engineType;
    EXPECT_EQ(*type, pigeon::enumValue(row.sent)) << row.engineType;
    // Records of earlier rows stay in the list, so only the last belongs to this request.
    EXPECT_EQ(got.back(), Value(row.engineDecision)) << row.engineType;
  }
}

TEST_F(DelegatesTest, ANewWindowGetsNoWebViewBeforeTheApplicationHears) {
  // Starts as true so that the check below proves openWindow() wrote false itself.
  bool opened = true;
  ASSERT_TRUE(webView_->openWindow(*platform::URL::parse("https://w.invalid/"), &opened));
  EXPECT_FALSE(opened);
  EXPECT_TRUE(driver_->received().empty());
  auto sent = sentMethods();
  // Guards back(), which must not be called on an empty vector. Announcements of the arguments
  // come first, so only the last entry is compared.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "WKUIDelegate.onCreateWebView");
}

TEST_F(DelegatesTest, IgnoredCallsSendNothingAndEveryHandlerGetsItsFallBack) {
  registrar_->setIgnoreCallsToDart(true);
  webView_->clickLink(*platform::URL::parse("https://c.invalid/"), 0, true);
  ASSERT_TRUE(webView_->requestMediaCapturePermission(0));
  ASSERT_TRUE(webView_->runJavaScriptConfirmPanel("?"));
  ASSERT_TRUE(webView_->runJavaScriptTextInputPanel("?", std::nullopt));
  ASSERT_TRUE(webView_->runJavaScriptAlertPanel("!"));
  // With calls ignored the handlers are still answered: cancel 0, deny 2, false, null, and a plain
  // completion for the alert. Reading the answers also drains the loop, so the empty list checked
  // next means that nothing was sent, not that it was still queued.
  EXPECT_EQ(answers(),
            (std::vector<Value>{Value(0), Value(2), Value(false), Value(), Value(true)}));
  EXPECT_TRUE(sentMethods().empty());
  registrar_->setIgnoreCallsToDart(false);
}

}  // namespace
}  // namespace webview
