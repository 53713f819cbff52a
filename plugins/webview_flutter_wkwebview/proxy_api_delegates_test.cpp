// The native API delegates of requests, configuration, user content, cookies and website data,
// driven through their channels as the application's code drives them.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/assertion.h"
#include "platform/dispatch/main_loop.h"
#include "platform/engine/engine.h"
#include "platform/engine/testing/in_process_driver.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/process_info.h"
#include "platform/log/log.h"
#include "platform/webkit/http_cookie.h"
#include "platform/webkit/url_request.h"
#include "platform/webkit/user_content_controller.h"
#include "platform/webkit/web_view_configuration.h"
#include "platform/webkit/website_data_store.h"
#include "plugins/webview_flutter_wkwebview/configuration_proxy_api_delegates.h"
#include "plugins/webview_flutter_wkwebview/messages.h"
#include "plugins/webview_flutter_wkwebview/object_proxy_api_delegates.h"
#include "plugins/webview_flutter_wkwebview/proxy_api_codec.h"
#include "plugins/webview_flutter_wkwebview/testing/application_codec_for_testing.h"
#include "plugins/webview_flutter_wkwebview/url_request_proxy_api_delegates.h"
#include "plugins/webview_flutter_wkwebview/website_data_proxy_api_delegates.h"
#include "plugins/webview_flutter_wkwebview/webview_flutter_plugin.h"

namespace webview {
namespace {

using platform::Value;
namespace wk = platform::webkit;

using for_testing::kPrefix;

using for_testing::applicationCodec;
using for_testing::ref;
using for_testing::Ref;

template <class E> Value enumeration(E e) {
  return pigeon::enumValue(e);
}

// Runs the real plugin in an engine inside the test process, with a driver playing the
// application's side. Calls go in through call() as encoded channel messages and come back as
// reply lists; what the host sends the other way is collected by the driver and read with sent().
// Tests also reach behind the channels with native() and registrar_ to compare the engine's own
// objects with the replies.
class ProxyApiDelegatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = flutter::Engine::create();
    WebViewFlutterPlugin::registerWith(engine_->registrarForPlugin(WebViewFlutterPlugin::kKey));
    // The registrar is obtained through the value the plugin published on registration, so
    // registerWith() has to come first.
    auto plugin = std::dynamic_pointer_cast<WebViewFlutterPlugin>(
        engine_->valuePublishedByPlugin(WebViewFlutterPlugin::kKey));
    ASSERT_TRUE(plugin);
    registrar_ = plugin->proxyApiRegistrar();
    driver_ = flutter::InProcessDriver::attach(engine_);
    // These channels carry host-to-application messages. Each is answered with a list holding one
    // null, the form of a successful reply without a value, so that announcements and deliveries
    // do not end in errors.
    for (const char* channel :
         {"WKPreferences.pigeon_newInstance", "WKWebpagePreferences.pigeon_newInstance",
          "WKUserContentController.pigeon_newInstance", "WKScriptMessage.pigeon_newInstance",
          "WKScriptMessageHandler.didReceiveScriptMessage", "HTTPCookie.pigeon_newInstance",
          "NSError.pigeon_newInstance", "URL.pigeon_newInstance",
          "WKWebsiteDataStore.pigeon_newInstance"}) {
      answer(channel, Value::list({Value()}));
    }
  }
  void TearDown() override {
    // Detaching comes before draining, and the loop is drained because it is shared by the whole
    // process: work left queued by one test would otherwise run during the next.
    driver_->detach();
    platform::MainLoop::instance().drain();
  }

  void answer(const std::string& method, const Value& reply) {
    // The reply is captured by value because the handler runs after answer() has returned. Calling
    // answer() again for a channel replaces its reply, which the test of failed deliveries uses.
    driver_->setAnswer(kPrefix + method, [reply](const platform::Bytes&) {
      return applicationCodec()->encode(reply);
    });
  }
  // "<Interface>.<method>" with the arguments; the reply list.
  Value call(const std::string& method, platform::ValueList arguments) {
    auto reply =
        driver_->sendMessage(kPrefix + method, Value(std::move(arguments)), applicationCodec());
    // The text stands for a missing reply. It differs from the reply lists the tests expect, so a
    // channel without a handler shows up as a failed comparison.
    return reply ? *reply : Value("no reply");
  }
  // What the host sent toward the application's code, as "<Interface>.<method>" and message.
  std::vector<std::pair<std::string, Value>> sent() {
    // Host messages may still be waiting on the main loop, so it is emptied before the driver's
    // record is read.
    platform::MainLoop::instance().drain();
    std::vector<std::pair<std::string, Value>> out;
    for (const auto& incoming : driver_->received())
      out.emplace_back(incoming.channel.substr(kPrefix.size()),
                       *applicationCodec()->decode(incoming.message));
    return out;
  }
  // The native object registered under the identifier, as a T. Tests use it to see whether a
  // channel call reached the engine's object and not just the reply.
  template <class T> std::shared_ptr<T> native(std::int64_t id) {
    return registrar_->instanceManager().instanceOf<T>(id);
  }

  flutter::EnginePtr engine_;
  std::shared_ptr<flutter::InProcessDriver> driver_;
  std::shared_ptr<ProxyApiRegistrar> registrar_;
};

// One element means success, here with a null result. Error replies have three: code, message and
// details.
const Value kNullReply = Value::list({Value()});

// The request lives under identifier 1 throughout, and the steps build on each other: later reads
// also show that a setter left the other fields alone.
TEST_F(ProxyApiDelegatesTest, RequestsKeepWhatWasSetAndAbsentStaysApartFromEmpty) {
  ASSERT_EQ(call("URLRequest.pigeon_defaultConstructor", {1, "https://a.invalid/p?q=1"}),
            kNullReply);
  // A fresh request already has a method, "GET", but neither body nor headers, which read as null.
  EXPECT_EQ(call("URLRequest.getUrl", {ref(1)}), Value::list({"https://a.invalid/p?q=1"}));
  EXPECT_EQ(call("URLRequest.getHttpMethod", {ref(1)}), Value::list({"GET"}));
  EXPECT_EQ(call("URLRequest.getHttpBody", {ref(1)}), kNullReply);
  EXPECT_EQ(call("URLRequest.getAllHttpHeaderFields", {ref(1)}), kNullReply);

  // An empty body is a value: it must read back as zero bytes and not as the null seen above. The
  // empty header map below follows the same rule.
  call("URLRequest.setHttpBody", {ref(1), Value(platform::Bytes{})});
  EXPECT_EQ(call("URLRequest.getHttpBody", {ref(1)}), Value::list({Value(platform::Bytes{})}));
  call("URLRequest.setHttpBody", {ref(1), Value(platform::Bytes{1, 2})});
  call("URLRequest.setAllHttpHeaderFields", {ref(1), Value::map({})});
  EXPECT_EQ(call("URLRequest.getAllHttpHeaderFields", {ref(1)}), Value::list({Value::map({})}));
  call("URLRequest.setAllHttpHeaderFields", {ref(1), Value::map({{"Accept", "x"}})});
  call("URLRequest.setHttpMethod", {ref(1), "POST"});
  // The body was set before the headers and the method, so this shows that those setters kept it.
  EXPECT_EQ(call("URLRequest.getHttpBody", {ref(1)}), Value::list({Value(platform::Bytes{1, 2})}));
  EXPECT_EQ(call("URLRequest.getAllHttpHeaderFields", {ref(1)}),
            Value::list({Value::map({{"Accept", "x"}})}));
  // Reads the engine's own record of the request, where the timeout of 60.0 and the cache policy
  // of 0 are defaults that no call here has touched.
  const auto& request = native<wk::NativeObject>(1)->engineState();
  EXPECT_EQ(request.at(Value("httpMethod")), Value("POST"));
  EXPECT_EQ(request.at(Value("timeoutInterval")), Value(60.0));
  EXPECT_EQ(request.at(Value("cachePolicy")), Value(0));

  // A header map with a non-string value is malformed and changes nothing.
  auto bad = call("URLRequest.setAllHttpHeaderFields", {ref(1), Value::map({{"Accept", 1}})});
  EXPECT_EQ(bad.asList().at(0), Value("invalid-arguments"));
  EXPECT_EQ(call("URLRequest.getAllHttpHeaderFields", {ref(1)}),
            Value::list({Value::map({{"Accept", "x"}})}));
  // Null clears the body back to absent, whereas a null method returns to the default "GET".
  call("URLRequest.setHttpBody", {ref(1), Value()});
  call("URLRequest.setHttpMethod", {ref(1), Value()});
  EXPECT_EQ(call("URLRequest.getHttpBody", {ref(1)}), kNullReply);
  EXPECT_EQ(call("URLRequest.getHttpMethod", {ref(1)}), Value::list({"GET"}));
}

TEST_F(ProxyApiDelegatesTest, TextsThatAreNoURLMakeNoRequest) {
  // An empty text, one with a space, and a scheme with no host after it.
  for (const char* text : {"", "a b", "https://"}) {
    // Identifier 2 can serve all three rounds because a refused constructor leaves it
    // unregistered, as the last check of each round confirms.
    auto reply = call("URLRequest.pigeon_defaultConstructor", {2, text});
    ASSERT_TRUE(reply.isList() && reply.asList().size() == 3) << text;
    EXPECT_EQ(reply.asList()[0], Value("ConstructorReturnedNullError")) << text;
    const auto message = reply.asList()[1].asString();
    // rfind() with position 0 can match at the start alone, so this is a test for a prefix. The
    // text after it lists the parameters, of which the next check looks for the name.
    EXPECT_EQ(message.rfind("Failed to instantiate `NSURL` with parameters: ", 0), 0u) << message;
    EXPECT_NE(message.find("\"string\""), std::string::npos) << message;
    EXPECT_FALSE(registrar_->instanceManager().instance(2)) << text;
  }
}

// Covers an error whose user info holds a URL object, another error and a plain string. The
// objects must become references, and the string must travel as it is.
TEST_F(ProxyApiDelegatesTest, ErrorsAnnounceTheURLsAndNestedErrorsOfTheirUserInfo) {
  auto underlying = platform::Error::make("Inner", 7);
  auto url = std::make_shared<wk::URLObject>(*platform::URL::parse("https://a.invalid/"));
  auto error =
      platform::Error::make("NSURLErrorDomain", -1003,
                            {{Value("NSErrorFailingURLKey"), Value(platform::ObjectPtr(url))},
                             {Value(platform::kUnderlyingErrorKey), Value(underlying)},
                             {Value("text"), Value("t")}});
  // ErrorObject is the wrapper the codec itself would make; announcing it directly starts the same
  // path without a web view to produce the error.
  registrar_->announce(std::make_shared<ErrorObject>(error));
  auto messages = sent();
  std::vector<std::string> order;
  for (const auto& [channel, message] : messages)
    order.push_back(channel);
  // The outer error is registered first (65536); its user info's objects are announced while
  // its announcement is written (URL 65537, the nested error 65538), so they go out first.
  ASSERT_EQ(order, (std::vector<std::string>{"URL.pigeon_newInstance", "NSError.pigeon_newInstance",
                                             "NSError.pigeon_newInstance"}));
  // A URL is announced with its identifier alone. Its text is fetched on demand, as the last call
  // of this test does.
  EXPECT_EQ(messages[0].second, Value::list({65537}));
  // The fields are identifier, code, domain and user info; an error without user info sends an
  // empty map, not null.
  EXPECT_EQ(messages[1].second, Value::list({65538, 7, "Inner", Value::map({})}));
  EXPECT_EQ(messages[2].second,
            Value::list({65536, -1003, "NSURLErrorDomain",
                         Value::map({{"NSErrorFailingURLKey", ref(65537)},
                                     {platform::kUnderlyingErrorKey, ref(65538)},
                                     {"text", "t"}})}));
  // The URL was registered by the announcement, so it can be called like an object the application
  // made.
  EXPECT_EQ(call("URL.getAbsoluteString", {ref(65537)}), Value::list({"https://a.invalid/"}));
}

// Host identifiers are handed out in order of first sight: the preferences become 65536 at the
// first getter call, and the data store, asked for next, becomes 65537.
TEST_F(ProxyApiDelegatesTest, ConfigurationGettersAnnounceTheHeldObjectOnce) {
  ASSERT_EQ(call("WKWebViewConfiguration.pigeon_defaultConstructor", {10}), kNullReply);
  EXPECT_EQ(call("WKWebViewConfiguration.getPreferences", {ref(10)}), Value::list({ref(65536)}));
  // The same identifier again: the configuration returns the object it holds, and the manager
  // already knows it.
  EXPECT_EQ(call("WKWebViewConfiguration.getPreferences", {ref(10)}), Value::list({ref(65536)}));
  EXPECT_EQ(call("WKWebViewConfiguration.getWebsiteDataStore", {ref(10)}),
            Value::list({ref(65537)}));
  auto messages = sent();
  // Three getter calls but two messages, since the repeated one had nothing to announce.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0],
            std::make_pair(std::string("WKPreferences.pigeon_newInstance"), Value::list({65536})));
  // The same object and not an equal one: a new configuration uses the process-wide default store.
  EXPECT_EQ(native<wk::WebsiteDataStore>(65537), wk::WebsiteDataStore::defaultDataStore());

  // Setters replace the held object.
  ASSERT_EQ(call("WKWebViewConfiguration.pigeon_defaultConstructor", {11}), kNullReply);
  call("WKWebViewConfiguration.setPreferences", {ref(10), ref(65536)});
  EXPECT_EQ(native<wk::WebViewConfiguration>(10)->preferences(), native<wk::Preferences>(65536));
  // The value "all" becomes a mask with all 64 bits set, not just the audio and video bits.
  call("WKWebViewConfiguration.setMediaTypesRequiringUserActionForPlayback",
       {ref(10), enumeration(AudiovisualMediaType::all)});
  EXPECT_EQ(native<wk::WebViewConfiguration>(10)->mediaTypesRequiringUserActionForPlayback(),
            ~std::uint64_t{0});
  // A receiver of another class is malformed.
  EXPECT_EQ(call("WKWebViewConfiguration.setPreferences", {ref(10), ref(11)}).asList().at(0),
            Value("invalid-arguments"));
}

TEST_F(ProxyApiDelegatesTest, ANegativeNewIdentifierIsAMalformedArgumentAndRegistersNothing) {
  ASSERT_EQ(call("WKWebViewConfiguration.pigeon_defaultConstructor", {10}), kNullReply);
  ASSERT_EQ(call("NSViewWKWebView.pigeon_defaultConstructor", {11, ref(10)}), kNullReply);
  // Counted after the set-up, so that any entry left behind by a refused call below would change
  // the number.
  const std::size_t entries = registrar_->instanceManager().entryCount();
  // A constructor, an attached field and a static attached field: the new identifier sits at
  // position 0, 1 and 0.
  struct Case {
    // Interface and method joined by a dot; the part after the dot is what the error message
    // begins with.
    std::string method;
    platform::ValueList arguments;
    std::string message;
  };
  // The smallest 64-bit integer is included because its magnitude has no positive 64-bit
  // counterpart, so it must be printed without being negated first. The web view case shows that
  // the position in the message counts the receiver: with the receiver at 0, the new identifier is
  // argument 1.
  const std::vector<Case> cases = {
      {"WKWebViewConfiguration.pigeon_defaultConstructor",
       {-1},
       "argument 0 must be an identifier of 0 or more, not -1"},
      {"URLRequest.pigeon_defaultConstructor",
       {std::numeric_limits<std::int64_t>::min(), "https://a.invalid/"},
       "argument 0 must be an identifier of 0 or more, not -9223372036854775808"},
      {"NSViewWKWebView.configuration",
       {ref(11), -2},
       "argument 1 must be an identifier of 0 or more, not -2"},
      {"WKWebsiteDataStore.defaultDataStore",
       {-3},
       "argument 0 must be an identifier of 0 or more, not -3"},
  };
  for (const Case& c : cases) {
    // The message names the method as the other malformed-argument replies do.
    const std::string method = c.method.substr(c.method.find('.') + 1);
    // For the first case the message reads "pigeon_defaultConstructor: argument 0 must be an
    // identifier of 0 or more, not -1", with null details.
    EXPECT_EQ(call(c.method, c.arguments),
              Value::list({"invalid-arguments", method + ": " + c.message, Value()}))
        << c.method;
  }
  EXPECT_EQ(registrar_->instanceManager().entryCount(), entries);
  // A refused call must not announce anything either, such as the default data store asked for in
  // the last case.
  EXPECT_TRUE(sent().empty());
  // Identifier 0 is an identifier like any other.
  EXPECT_EQ(call("WKWebViewConfiguration.pigeon_defaultConstructor", {0}), kNullReply);
  EXPECT_TRUE(native<wk::WebViewConfiguration>(0));
}

// Runs four calls, each under 10.15 and under 11.0, in one process and with one plugin. Three need
// 11.0 or later; the JavaScript switch of the preferences works before 11.0 and is refused from
// there on.
TEST_F(ProxyApiDelegatesTest, VersionRulesReadTheSystemVersionAtEachCall) {
  struct Case {
    const char* method;
    // Null means the configuration is itself the receiver; otherwise this getter is called on it
    // to find the object to call.
    const char* receiver;  // the configuration getter that gives the receiver, or none
    const char* error;     // refused: on 10.15, or on 11.0 for the preferences' rule
    // False reverses the rule: the call works on 10.15 and is refused on 11.0.
    bool worksFrom11;
    // Whether the call changed the engine's state.
    std::function<bool(const wk::WebViewConfiguration&)> changed;
  };
  const std::vector<Case> cases = {
      {"WKWebViewConfiguration.setLimitsNavigationsToAppBoundDomains", nullptr,
       "`WKWebViewConfiguration.limitsNavigationsToAppBoundDomains` requires iOS 14.0, macOS 11.0.",
       true, [](const auto& c) { return c.limitsNavigationsToAppBoundDomains(); }},
      {"WKWebpagePreferences.setAllowsContentJavaScript",
       "WKWebViewConfiguration.getDefaultWebpagePreferences",
       "`WKWebpagePreferences.allowsContentJavaScript` requires iOS 14.0, macOS 11.0.", true,
       [](const auto& c) { return !c.defaultWebpagePreferences()->allowsContentJavaScript(); }},
      {"WKPreferences.setJavaScriptEnabled", "WKWebViewConfiguration.getPreferences",
       "`WKPreferences.javaScriptEnabled` requires < iOS 14.0, macOS 11.0.", false,
       [](const auto& c) { return !c.preferences()->javaScriptEnabled(); }},
      {"WKUserContentController.removeAllScriptMessageHandlers",
       "WKWebViewConfiguration.getUserContentController",
       "`WKUserContentController.removeAllScriptMessageHandlers` requires iOS 14.0, macOS 11.0.",
       true,
       [](const auto& c) {
         return c.userContentController()->scriptMessageHandlerNames().empty();
       }},
  };
  // Two identifiers per round over eight rounds use 100 to 115, well below 65536, where the host's
  // own identifiers start.
  std::int64_t next = 100;
  for (const auto& c : cases) {
    for (const char* version : {"10.15", "11.0"}) {
      const std::string where = std::string(c.method) + " on " + version;
      const std::int64_t configurationId = next++, handlerId = next++;
      // A new configuration for each round, so a change made under one version cannot be taken for
      // a change made under the next.
      ASSERT_EQ(call("WKWebViewConfiguration.pigeon_defaultConstructor", {configurationId}),
                kNullReply);
      auto configuration = native<wk::WebViewConfiguration>(configurationId);
      call("WKScriptMessageHandler.pigeon_defaultConstructor", {handlerId});
      auto controller =
          call("WKWebViewConfiguration.getUserContentController", {ref(configurationId)})
              .asList()
              .at(0);
      // Gives the controller a handler named "h", so that removing the handlers has a visible
      // effect. Without it the list of names would be empty from the start and the check would
      // hold for a refused call too.
      call("WKUserContentController.addScriptMessageHandler", {controller, ref(handlerId), "h"});
      Value receiver = ref(configurationId);
      // The receiver is fetched before the version is overridden, which keeps this preparation
      // apart from the one call under test.
      if (c.receiver) receiver = call(c.receiver, {ref(configurationId)}).asList().at(0);

      // Lasts until the end of the round. The plugin and the receiver exist already, so the call
      // can follow this version just by reading it at that moment.
      platform::ScopedEnvironmentForTesting os(platform::kOperatingSystemVersionVariable, version);
      // The receiver is followed by one boolean, except for the call that removes handlers. The
      // boolean is chosen to differ from the initial state: true for the limits, false for the two
      // JavaScript switches.
      platform::ValueList args{receiver};
      // Limits switched on; JavaScript switched off.
      if (std::string(c.method).find("removeAll") == std::string::npos)
        args.push_back(Value(std::string(c.method).find("JavaScript") == std::string::npos));
      auto reply = call(c.method, args);
      // True when the call should succeed. For the rule with worksFrom11 false, 10.15 gives false
      // == false and works, while 11.0 gives true == false and is refused.
      if ((std::string(version) == "11.0") == c.worksFrom11) {
        EXPECT_EQ(reply, kNullReply) << where;
        EXPECT_TRUE(c.changed(*configuration)) << where;
      } else {
        EXPECT_EQ(reply, Value::list({"FWFUnsupportedVersionError", c.error, Value()})) << where;
        // An error reply is not enough: the refused call must have left the engine's state as it
        // was.
        EXPECT_FALSE(c.changed(*configuration)) << where;
      }
    }
  }
}

TEST_F(ProxyApiDelegatesTest, UserScriptsAndASecondHandlerUnderOneName) {
  ASSERT_EQ(call("WKWebViewConfiguration.pigeon_defaultConstructor", {10}), kNullReply);
  // The getter is called for its side effect: it registers the controller, the first host object
  // of this test, so 65536 can be written out below.
  call("WKWebViewConfiguration.getUserContentController", {ref(10)});  // 65536
  ASSERT_EQ(call("WKUserScript.pigeon_defaultConstructor",
                 {1, "f()", enumeration(UserScriptInjectionTime::atDocumentEnd), false}),
            kNullReply);
  // An enumeration may carry an "unknown" case that has no native counterpart. The constructor
  // answers with an error before any script is registered, which the check of identifier 2
  // confirms.
  EXPECT_EQ(
      call("WKUserScript.pigeon_defaultConstructor",
           {2, "g()", enumeration(UserScriptInjectionTime::unknown), true}),
      Value::list({"UnknownEnumError", "unknown doesn't represent a native value.", Value()}));
  EXPECT_FALSE(registrar_->instanceManager().instance(2));
  call("WKUserContentController.addUserScript", {ref(65536), ref(1)});
  auto controller = native<wk::UserContentController>(65536);
  ASSERT_EQ(controller->userScripts().size(), 1u);
  // The application's enumeration and the engine's are separate types, so this confirms the
  // mapping between them as well as the value.
  EXPECT_EQ(controller->userScripts()[0]->injectionTime,
            wk::UserScriptInjectionTime::atDocumentEnd);
  EXPECT_FALSE(controller->userScripts()[0]->forMainFrameOnly);

  call("WKScriptMessageHandler.pigeon_defaultConstructor", {20});
  call("WKScriptMessageHandler.pigeon_defaultConstructor", {21});
  EXPECT_EQ(
      call("WKUserContentController.addScriptMessageHandler", {ref(65536), ref(20), "bridge"}),
      kNullReply);
  // Reusing a name is an error reply, and its message quotes the name. The first handler stays in
  // place, as the final comparison shows.
  auto refused =
      call("WKUserContentController.addScriptMessageHandler", {ref(65536), ref(21), "bridge"});
  EXPECT_EQ(refused.asList().at(0), Value("name-in-use-error"));
  EXPECT_NE(refused.asList().at(1).asString().find("\"bridge\""), std::string::npos);
  // The controller returns the handler by its interface, so it is cast back to NativeObject to
  // compare identity with the object registered under 20.
  EXPECT_EQ(std::dynamic_pointer_cast<wk::NativeObject>(controller->scriptMessageHandler("bridge")),
            native<wk::NativeObject>(20));
}

TEST_F(ProxyApiDelegatesTest, PostedMessagesAreAnnouncedAndDeliveredInPostingOrder) {
  // Made natively and unknown to the instance manager, so the first delivery has to announce it
  // before it can refer to it.
  auto controller = std::make_shared<wk::UserContentController>();  // never sent before
  call("WKScriptMessageHandler.pigeon_defaultConstructor", {20});
  // The registered object is known as a NativeObject, and the controller wants the handler
  // interface, which the same object implements.
  controller->addScriptMessageHandler(
      std::dynamic_pointer_cast<wk::ScriptMessageHandler>(native<wk::NativeObject>(20)), "bridge");

  // Both messages are posted before the main loop is drained, so the order checked below has to
  // survive a backlog. The second has no body, which must arrive as null.
  ASSERT_TRUE(controller->postScriptMessage("bridge", Value("a")));
  ASSERT_TRUE(controller->postScriptMessage("bridge", std::nullopt));
  // The first delivery announces the controller (65536) and the message (65537), then refers to
  // both. The second announces its message (65538) alone, because the controller is known by then.
  // A reference sent ahead of its announcement would name an object the application has not heard
  // of.
  const std::vector<std::pair<std::string, Value>> expected = {
      {"WKUserContentController.pigeon_newInstance", Value::list({65536})},
      {"WKScriptMessage.pigeon_newInstance", Value::list({65537, "bridge", "a"})},
      {"WKScriptMessageHandler.didReceiveScriptMessage",
       Value::list({ref(20), ref(65536), ref(65537)})},
      {"WKScriptMessage.pigeon_newInstance", Value::list({65538, "bridge", Value()})},
      {"WKScriptMessageHandler.didReceiveScriptMessage",
       Value::list({ref(20), ref(65536), ref(65538)})},
  };
  EXPECT_EQ(sent(), expected);
}

TEST_F(ProxyApiDelegatesTest, FailedDeliveriesAreLoggedOnceAndSendNothing) {
  auto controller = std::make_shared<wk::UserContentController>();
  call("WKScriptMessageHandler.pigeon_defaultConstructor", {20});
  controller->addScriptMessageHandler(
      std::dynamic_pointer_cast<wk::ScriptMessageHandler>(native<wk::NativeObject>(20)), "bridge");
  platform::ScopedLogCapture log;
  // The controller has not been announced yet, so writing the delivery meets a new object while
  // calls are ignored. The codec refuses the message with "ignore-calls-error", and that ends up
  // in the log.
  registrar_->setIgnoreCallsToDart(true);
  controller->postScriptMessage("bridge", Value("a"));
  EXPECT_TRUE(sent().empty());
  // The single log entry has to name both the callback and the reason, or a lost message could not
  // be traced.
  EXPECT_EQ(log.count("WKScriptMessageHandler.didReceiveScriptMessage"), 1u);
  EXPECT_EQ(log.count("ignore-calls-error"), 1u);
  registrar_->setIgnoreCallsToDart(false);

  // An error reply is logged too.
  log.clear();
  // Three elements make this an error reply: code "e", message "m" and null details. The
  // announcements keep their successful answers, so the delivery alone fails.
  answer("WKScriptMessageHandler.didReceiveScriptMessage", Value::list({"e", "m", Value()}));
  controller->postScriptMessage("bridge", Value("b"));
  // Called to drain the main loop, so that the delivery goes out and its reply is handled before
  // the log is read; the returned list is not needed.
  sent();
  EXPECT_EQ(log.count("Error returned from calling WKScriptMessageHandler.didReceiveScriptMessage"),
            1u);
}

TEST_F(ProxyApiDelegatesTest, CookiesFromPropertiesIntoTheJarAndBack) {
  const auto key = [](HttpCookiePropertyKey k) { return enumeration(k); };
  // The keys are enumeration values, not strings, so the constructor has to translate them to the
  // engine's property names and getProperties has to translate them back.
  const Value properties = Value::map({{key(HttpCookiePropertyKey::name), "n"},
                                       {key(HttpCookiePropertyKey::value), "v"},
                                       {key(HttpCookiePropertyKey::domain), "a.invalid"},
                                       {key(HttpCookiePropertyKey::path), "/p"}});
  ASSERT_EQ(call("HTTPCookie.pigeon_defaultConstructor", {1, properties}), kNullReply);
  EXPECT_EQ(call("HTTPCookie.getProperties", {ref(1)}), Value::list({properties}));

  // A copy with one more key, "unknown", which has no property name to translate to. The whole
  // constructor is refused; the key is not dropped.
  auto unknown = properties.asMap();
  unknown[key(HttpCookiePropertyKey::unknown)] = Value("x");
  EXPECT_EQ(
      call("HTTPCookie.pigeon_defaultConstructor", {2, Value(unknown)}),
      Value::list({"UnknownEnumError", "unknown doesn't represent a native value.", Value()}));
  // Here the keys translate, but the engine makes no cookie without a name, so the error comes
  // from the failed construction and lists the parameters given.
  auto noName = properties.asMap();
  noName.erase(key(HttpCookiePropertyKey::name));
  auto refused = call("HTTPCookie.pigeon_defaultConstructor", {3, Value(noName)});
  EXPECT_EQ(refused.asList().at(0), Value("ConstructorReturnedNullError"));
  EXPECT_EQ(refused.asList().at(1).asString().rfind(
                "Failed to instantiate `NSHTTPCookie` with parameters: {\"properties\": ", 0),
            0u);
  EXPECT_FALSE(registrar_->instanceManager().instance(2));
  EXPECT_FALSE(registrar_->instanceManager().instance(3));

  // A store of its own, and not the shared default one, so the jar contains just the cookie set
  // here. It is registered by hand under 30, as if the application had made it.
  auto store = std::make_shared<wk::WebsiteDataStore>();
  registrar_->instanceManager().addDartCreatedInstance(store, 30);
  // Attaches the store's cookie jar under the new identifier 31; the calls below address the jar
  // by that number.
  ASSERT_EQ(call("WKWebsiteDataStore.httpCookieStore", {ref(30), 31}), kNullReply);
  EXPECT_EQ(call("WKHTTPCookieStore.setCookie", {ref(31), ref(1)}), kNullReply);
  auto first = call("WKHTTPCookieStore.getAllCookies", {ref(31)});
  auto second = call("WKHTTPCookieStore.getAllCookies", {ref(31)});
  EXPECT_EQ(first, Value::list({Value::list({ref(65536)})}));
  EXPECT_EQ(second, Value::list({Value::list({ref(65537)})}));  // a new object each time
  // The second copy reads the same as the cookie that was set, so what identifies a cookie here is
  // its properties, not its identifier.
  EXPECT_EQ(call("HTTPCookie.getProperties", {ref(65537)}), Value::list({properties}));

  // An engine cookie with properties outside the table: they read back as one `unknown`, the
  // later one in the dictionary's order.
  auto engineCookie = wk::HTTPCookie::cookieWithProperties({{Value("Name"), Value("n")},
                                                            {Value("Value"), Value("v")},
                                                            {Value("Domain"), Value("d")},
                                                            {Value("X-First"), Value(1)},
                                                            {Value("X-Second"), Value(2)}});
  ASSERT_TRUE(engineCookie);
  registrar_->instanceManager().addDartCreatedInstance(engineCookie, 40);
  auto read = call("HTTPCookie.getProperties", {ref(40)}).asList().at(0).asMap();
  // The cookie was given no path, yet one is read back, so the engine supplies it. The two
  // unlisted names share a single key, which makes five entries and not six.
  EXPECT_EQ(read.size(), 5u);  // name, value, domain, path, one unknown
  // The value of "X-Second"; it replaced the 1 of "X-First" under the shared key.
  EXPECT_EQ(read.at(key(HttpCookiePropertyKey::unknown)), Value(2));
}

TEST_F(ProxyApiDelegatesTest, RemovingWebsiteDataAnswersWhetherRecordsOfTheTypesExisted) {
  auto store = std::make_shared<wk::WebsiteDataStore>();
  registrar_->instanceManager().addDartCreatedInstance(store, 30);
  // The same type is listed twice on purpose: a repeated type must not upset the result.
  const Value types = Value::list(
      {enumeration(WebsiteDataType::localStorage), enumeration(WebsiteDataType::localStorage)});
  // The store is still empty, so there is nothing of the type and the answer is false.
  EXPECT_EQ(call("WKWebsiteDataStore.removeDataOfTypes", {ref(30), types, 0.0}),
            Value::list({false}));
  store->addRecord(wk::website_data_type::kLocalStorage, 100);
  store->addRecord(wk::website_data_type::kLocalStorage, 200);
  store->addRecord(wk::website_data_type::kDiskCache, 300);
  // With a limit of 150, the local storage record of 200 goes and the one of 100 stays. The disk
  // cache record of 300 is newer than the limit but of another type, so it stays too.
  EXPECT_EQ(call("WKWebsiteDataStore.removeDataOfTypes", {ref(30), types, 150.0}),
            Value::list({true}));
  const auto records = store->engineState().at(Value("records")).asList();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].asMap().at(Value("modifiedAt")), Value(100.0));
  EXPECT_EQ(records[1].asMap().at(Value("type")), Value(wk::website_data_type::kDiskCache));
  // Records exist but none is newer: still true, nothing removed.
  EXPECT_EQ(call("WKWebsiteDataStore.removeDataOfTypes", {ref(30), types, 1000.0}),
            Value::list({true}));
  // The records of 100 and 300 are both still there: the limit of 1000 is later than either.
  EXPECT_EQ(store->engineState().at(Value("records")).asList().size(), 2u);
}

// The request and key-value delegates belong to the main thread: a call from another thread is
// reported by name, and still answered.
TEST_F(ProxyApiDelegatesTest, DelegateCallsOffTheMainThreadAreReported) {
  // Called directly instead of through a channel, because the thread of the call is what matters
  // here.
  URLRequestProxyAPIDelegate requests;
  NSObjectProxyAPIDelegate objects;
  auto& requestApi = *registrar_->apis().URLRequest;
  auto& objectApi = *registrar_->apis().NSObject;
  // Collects assertion failures for inspection. It is in place before the call on the main thread,
  // so that the count of 0 really shows that this call raised none.
  platform::ScopedAssertionCapture capture;
  auto request = requests.pigeonDefaultConstructor(requestApi, "https://example.com/a");
  EXPECT_EQ(capture.count(), 0u);
  std::optional<std::string> url;
  // One thread makes both calls, which fixes the order of the reports. It is joined before url and
  // the failures are read, so the two threads do not touch them at the same time.
  std::thread([&] {
    url = requests.getUrl(requestApi, request);
    objects.pigeonDefaultConstructor(objectApi);
  }).join();
  EXPECT_EQ(url, "https://example.com/a");
  std::vector<std::string> reported;
  // Keeps the text before the fixed phrase, which is the method's name. If the phrase were
  // missing, find() would return npos, the whole message would be kept and the comparison would
  // fail showing it.
  for (const auto& failure : capture.failures())
    reported.push_back(
        failure.message.substr(0, failure.message.find(" belongs to the main thread")));
  EXPECT_EQ(reported, (std::vector<std::string>{"getUrl", "pigeonDefaultConstructor"}));
}

TEST(ProxyApiMappingTest, EnumerationsMapCaseByCase) {
  namespace name = wk::cookie_property;
  // Written out pair by pair so that two swapped names are caught; a round trip alone would pass
  // if both directions had the same mistake.
  const std::vector<std::pair<HttpCookiePropertyKey, const char*>> cookieKeys = {
      {HttpCookiePropertyKey::comment, name::kComment},
      {HttpCookiePropertyKey::commentUrl, name::kCommentURL},
      {HttpCookiePropertyKey::discard, name::kDiscard},
      {HttpCookiePropertyKey::domain, name::kDomain},
      {HttpCookiePropertyKey::expires, name::kExpires},
      {HttpCookiePropertyKey::maximumAge, name::kMaximumAge},
      {HttpCookiePropertyKey::name, name::kName},
      {HttpCookiePropertyKey::originUrl, name::kOriginURL},
      {HttpCookiePropertyKey::path, name::kPath},
      {HttpCookiePropertyKey::port, name::kPort},
      {HttpCookiePropertyKey::sameSitePolicy, name::kSameSitePolicy},
      {HttpCookiePropertyKey::secure, name::kSecure},
      {HttpCookiePropertyKey::value, name::kValue},
      {HttpCookiePropertyKey::version, name::kVersion},
  };
  for (const auto& [key, text] : cookieKeys) {
    EXPECT_EQ(cookiePropertyName(key), std::optional<std::string>(text));
    EXPECT_EQ(cookiePropertyKey(text), key) << text;
  }
  // The mapping is not symmetric at its edge: a name outside the table becomes "unknown", but
  // "unknown" gives no name back. This is why a cookie with such a key is refused.
  EXPECT_EQ(cookiePropertyName(HttpCookiePropertyKey::unknown), std::nullopt);
  EXPECT_EQ(cookiePropertyKey("Other"), HttpCookiePropertyKey::unknown);

  const auto& names = wk::website_data_type::all();
  ASSERT_EQ(names.size(), 8u);
  // The engine's list and the enumeration must have the same order, since the raw value serves as
  // the index. Eight names mean raw values 0 to 7.
  for (std::int64_t raw = 0; raw < 8; ++raw)
    EXPECT_EQ(websiteDataTypeName(static_cast<WebsiteDataType>(raw)), names[raw]) << raw;

  // Audio is bit 0 and video bit 1, but "all" is the full 64-bit mask and not their sum of 3.
  EXPECT_EQ(audiovisualMediaTypes(AudiovisualMediaType::none), 0u);
  EXPECT_EQ(audiovisualMediaTypes(AudiovisualMediaType::audio), 1u);
  EXPECT_EQ(audiovisualMediaTypes(AudiovisualMediaType::video), 2u);
  EXPECT_EQ(audiovisualMediaTypes(AudiovisualMediaType::all), ~std::uint64_t{0});
}

}  // namespace
}  // namespace webview
