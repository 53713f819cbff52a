// The generated proxy APIs on a registrar: request decoding and class checks, registration of
// objects the application's code creates, callbacks toward it and announced fields.
#include <gtest/gtest.h>

#include "platform/dispatch/main_loop.h"
#include "platform/engine/engine.h"
#include "platform/engine/testing/in_process_driver.h"
#include "plugins/webview_flutter_wkwebview/messages.h"
#include "plugins/webview_flutter_wkwebview/proxy_api_registrar.h"
#include "plugins/webview_flutter_wkwebview/testing/application_codec_for_testing.h"

namespace webview {
namespace {

using platform::Value;
using platform::webkit::NativeObject;
using platform::webkit::NativeObjectPtr;

using for_testing::kPrefix;

// A native object that reports whatever class name it is given, so one type can play a web view, a
// navigation action or a receiver of the wrong class.
class Named : public NativeObject {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  std::string className() const override { return name_; }

 private:
  std::string name_;
};

// Stands in for a native request. Its fields are public so a test can compare what came over the
// channel with what the object holds.
class Request : public NativeObject {
 public:
  std::string className() const override { return "URLRequestWrapper"; }
  std::string url;
  // None is distinct from empty bytes: it is the state after the application sends a null body.
  std::optional<platform::Bytes> body;
};

// Keeps the URL and body in the Request and does nothing for the HTTP method and headers, which
// these tests do not exercise.
class RequestDelegate : public PigeonApiDelegateURLRequest {
 public:
  NativeObjectPtr pigeonDefaultConstructor(PigeonApiURLRequest&, const std::string& url) override {
    // Counted before the URL is checked, so a construction that throws counts as well. An
    // unchanged count therefore means the constructor was not entered at all.
    ++made;
    if (url.empty()) throw pigeon::PigeonError("FWFURLParsingError", "no url");
    auto request = std::make_shared<Request>();
    request->url = url;
    return request;
  }
  std::optional<std::string> getUrl(PigeonApiURLRequest&, const NativeObjectPtr& r) override {
    // The unchecked cast relies on the generated API having compared the receiver's class first,
    // which the malformed requests below put to the test.
    return std::static_pointer_cast<Request>(r)->url;
  }
  void setHttpMethod(PigeonApiURLRequest&, const NativeObjectPtr&,
                     const std::optional<std::string>&) override {}
  std::optional<std::string> getHttpMethod(PigeonApiURLRequest&, const NativeObjectPtr&) override {
    return std::nullopt;
  }
  void setHttpBody(PigeonApiURLRequest&, const NativeObjectPtr& r,
                   const std::optional<platform::Bytes>& body) override {
    std::static_pointer_cast<Request>(r)->body = body;
  }
  std::optional<platform::Bytes> getHttpBody(PigeonApiURLRequest&,
                                             const NativeObjectPtr& r) override {
    return std::static_pointer_cast<Request>(r)->body;
  }
  void setAllHttpHeaderFields(PigeonApiURLRequest&, const NativeObjectPtr&,
                              const std::optional<platform::ValueMap>&) override {}
  std::optional<platform::ValueMap> getAllHttpHeaderFields(PigeonApiURLRequest&,
                                                           const NativeObjectPtr&) override {
    return std::nullopt;
  }
  int made = 0;
};

class NavigationDelegateDelegate : public PigeonApiDelegateWKNavigationDelegate {
 public:
  NativeObjectPtr pigeonDefaultConstructor(PigeonApiWKNavigationDelegate&) override {
    return std::make_shared<Named>("WKNavigationDelegate");
  }
};

// Fixed answers that reappear, in the order host, port, protocol, in the announcement checked by
// the last test.
class OriginDelegate : public PigeonApiDelegateWKSecurityOrigin {
 public:
  std::string host(PigeonApiWKSecurityOrigin&, const NativeObjectPtr&) override {
    return "example.test";
  }
  std::int64_t port(PigeonApiWKSecurityOrigin&, const NativeObjectPtr&) override { return 443; }
  std::string securityProtocol(PigeonApiWKSecurityOrigin&, const NativeObjectPtr&) override {
    return "https";
  }
};

// Runs a registrar against an in-process engine, with the driver playing the application's side:
// call() sends requests in, answer() scripts replies to messages going out, and sent() lists those
// messages.
class GeneratedProxyApisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = flutter::Engine::create();
    registrar_ =
        ProxyApiRegistrar::create(engine_->registrarForPlugin("GeneratedTest")->messenger());
    // Only three delegates are filled in. The others stay unset on purpose, since one test needs
    // APIs that have none.
    ProxyApiDelegates delegates;
    requests_ = std::make_shared<RequestDelegate>();
    delegates.URLRequest = requests_;
    delegates.WKNavigationDelegate = std::make_shared<NavigationDelegateDelegate>();
    delegates.WKSecurityOrigin = std::make_shared<OriginDelegate>();
    registrar_->setUp(delegates);
    driver_ = flutter::InProcessDriver::attach(engine_);
    // Announcing a new object is itself a message that awaits a reply. A list with a single null
    // is the success reply of a call without a result.
    for (const char* api : {"NSObject", "WKSecurityOrigin", "NSViewWKWebView"})
      answer(kPrefix + api + ".pigeon_newInstance", Value::list({Value()}));
  }
  void TearDown() override {
    driver_->detach();
    // The main loop is shared by the whole process, so work still queued is run here and does not
    // spill into the next test.
    platform::MainLoop::instance().drain();
  }

  void answer(const std::string& channel, const Value& reply) {
    // The reply and the codec are captured by value, because the handler runs after this method
    // has returned.
    driver_->setAnswer(channel, [reply, codec = registrar_->codec()](const platform::Bytes&) {
      return codec->encode(reply);
    });
  }
  // The request goes through the proxy codec, so registered objects travel as references.
  Value call(const std::string& channel, const Value& request) {
    auto reply = driver_->sendMessage(kPrefix + channel, request, registrar_->codec());
    // A missing reply becomes a text no test expects, so the comparison fails with a readable
    // message instead of reading an empty optional.
    return reply ? *reply : Value("no reply");
  }
  // Drains the main loop first, since outgoing messages are queued on it, then filters the
  // driver's record by channel. Decoding with the registrar's codec turns references back into the
  // registered objects.
  std::vector<Value> sent(const std::string& channel) {
    platform::MainLoop::instance().drain();
    std::vector<Value> out;
    for (const auto& incoming : driver_->received()) {
      if (incoming.channel == kPrefix + channel)
        out.push_back(*registrar_->codec()->decode(incoming.message));
    }
    return out;
  }
  static Value ref(const NativeObjectPtr& object) { return Value(platform::ObjectPtr(object)); }
  // Error replies have three items (code, message, details) and successes have one, so the size
  // tells them apart.
  static std::string code(const Value& reply) {
    return reply.isList() && reply.size() == 3 ? reply.asList()[0].asString() : "(not an error)";
  }

  flutter::EnginePtr engine_;
  std::shared_ptr<flutter::InProcessDriver> driver_;
  std::shared_ptr<ProxyApiRegistrar> registrar_;
  std::shared_ptr<RequestDelegate> requests_;
};

TEST_F(GeneratedProxyApisTest,
       ConstructorsRegisterUnderTheApplicationsIdentifierAndRefuseLiveOnes) {
  EXPECT_EQ(call("URLRequest.pigeon_defaultConstructor", Value::list({100, "https://a.test/"})),
            Value::list({Value()}));
  // Looked up by type as well, which shows that 100 names the object the delegate made.
  auto request = registrar_->instanceManager().instanceOf<Request>(100);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->url, "https://a.test/");

  // A second object under the live identifier is refused; the first stays.
  auto refused = call("URLRequest.pigeon_defaultConstructor", Value::list({100, "https://b/"}));
  EXPECT_EQ(code(refused), "identifier-in-use-error");
  EXPECT_EQ(registrar_->instanceManager().instance(100), request);

  // A negative identifier is malformed: refused before the constructor runs.
  const int made = requests_->made;
  // The whole reply is compared, so the wording and the null details are held fixed along with the
  // code.
  EXPECT_EQ(call("URLRequest.pigeon_defaultConstructor", Value::list({-1, "https://c/"})),
            Value::list({"invalid-arguments",
                         "pigeon_defaultConstructor: argument 0 must be an identifier of 0 or "
                         "more, not -1",
                         Value()}));
  EXPECT_EQ(requests_->made, made);

  // A constructor that throws registers nothing and replies its error.
  EXPECT_EQ(code(call("URLRequest.pigeon_defaultConstructor", Value::list({101, ""}))),
            "FWFURLParsingError");
  // The empty URL made the delegate throw, so 101 must still be free.
  EXPECT_FALSE(registrar_->instanceManager().instance(101));
}

TEST_F(GeneratedProxyApisTest, MethodsDecodeTheirReceiverAndArgumentsAndCheckTheirClass) {
  auto request = std::make_shared<Request>();
  request->url = "https://a.test/";
  // Registered so that ref(request) can travel as a reference; the test picks 7 and 8 as the
  // application would.
  registrar_->instanceManager().addDartCreatedInstance(request, 7);
  auto other = std::make_shared<Named>("WKFrameInfo");
  registrar_->instanceManager().addDartCreatedInstance(other, 8);

  EXPECT_EQ(call("URLRequest.getUrl", Value::list({ref(request)})),
            Value::list({"https://a.test/"}));
  EXPECT_EQ(call("URLRequest.setHttpBody", Value::list({ref(request), platform::Bytes{1, 2}})),
            Value::list({Value()}));
  EXPECT_EQ(call("URLRequest.getHttpBody", Value::list({ref(request)})),
            Value::list({platform::Bytes{1, 2}}));
  EXPECT_EQ(call("URLRequest.setHttpBody", Value::list({ref(request), Value()})),
            Value::list({Value()}));
  // The body held the bytes 1 and 2 until the null arrived, so this shows that null clears it and
  // is not taken as a missing argument.
  EXPECT_FALSE(request->body.has_value());

  // Malformed requests: (request, why).
  const std::vector<std::pair<Value, const char*>> malformed = {
      {Value::list({ref(other)}), "a receiver of another class"},
      {Value::list({7}), "an identifier instead of a reference"},
      {Value::list({}), "no receiver"},
      {Value::list({ref(request), "text"}), "body of another kind"},
  };
  for (const auto& [request_, why] : malformed) {
    // The item count selects the method: only the last case has two items and goes to the setter,
    // the other three go to the getter.
    const char* channel = request_.size() == 2 ? "URLRequest.setHttpBody" : "URLRequest.getUrl";
    EXPECT_EQ(code(call(channel, request_)), "invalid-arguments") << why;
  }
  EXPECT_EQ(request->url, "https://a.test/");
}

TEST_F(GeneratedProxyApisTest, AnApiWithoutDelegateLeavesItsChannelsUnanswered) {
  auto webView = std::make_shared<Named>("WKWebView");
  registrar_->instanceManager().addDartCreatedInstance(webView, 9);
  // Compares undecoded bytes, because an empty reply has to be told apart from an encoded error,
  // and call() would try to decode it.
  auto raw = [this](const std::string& channel, const Value& request) {
    return driver_->sendAndWait(kPrefix + channel, registrar_->codec()->encode(request));
  };
  // The empty reply: no handler answered.
  EXPECT_EQ(raw("NSViewWKWebView.getUrl", Value::list({ref(webView)})), platform::Bytes{});
  EXPECT_EQ(raw("WKWebViewConfiguration.pigeon_defaultConstructor", Value::list({10})),
            platform::Bytes{});
  // For contrast, URLRequest does have a delegate, so even a request without a receiver gets an
  // encoded error and not the empty reply.
  EXPECT_EQ(
      raw("URLRequest.getUrl", Value::list({})),
      registrar_->codec()->encode(Value::list(
          {"invalid-arguments", "getUrl: argument 0 is missing (expected an instance)", Value()})));
  // The unanswered constructor call must not have registered anything under 10.
  EXPECT_FALSE(registrar_->instanceManager().instance(10));
}

// Takes one callback through three outcomes: the delegate is not registered, calls are being
// ignored, and the message is sent but its reply is judged insufficient. The results pile up in
// one vector, so the index follows the order of the calls.
TEST_F(GeneratedProxyApisTest, CallbacksAreRefusedWhileIgnoredOrUnregisteredElseJudged) {
  const std::string channel = "WKNavigationDelegate.decidePolicyForNavigationAction";
  auto& api = *registrar_->apis().WKNavigationDelegate;
  auto delegate = std::make_shared<Named>("WKNavigationDelegate");
  auto webView = std::make_shared<Named>("WKWebView");
  auto action = std::make_shared<Named>("WKNavigationAction");
  std::vector<pigeon::CallResult> results;
  auto collect = [&results](const pigeon::CallResult& r) { results.push_back(r); };

  api.decidePolicyForNavigationAction(delegate, webView, action, collect);
  // Checked without draining the main loop, so the refusal has to reach the completion during the
  // call itself.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error->code, "missing-instance-error");
  EXPECT_EQ(results[0].error->message,
            "Callback to `WKNavigationDelegate.decidePolicyForNavigationAction` failed because "
            "native instance was not in the instance manager.");

  EXPECT_EQ(call("WKNavigationDelegate.pigeon_defaultConstructor", Value::list({5})),
            Value::list({Value()}));
  // Uses the object the application's constructor request registered, so the missing-instance
  // refusal no longer applies and the next one can show.
  auto registered = registrar_->instanceManager().instance(5);
  registrar_->setIgnoreCallsToDart(true);
  api.decidePolicyForNavigationAction(registered, webView, action, collect);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].error->code, "ignore-calls-error");
  // sent() drains first, so an empty list means nothing was even queued. The web view must not
  // have been announced either.
  EXPECT_TRUE(sent(channel).empty());
  EXPECT_TRUE(sent("NSViewWKWebView.pigeon_newInstance").empty());

  // Sent: the delegate as a reference, the web view announced first; a required result.
  registrar_->setIgnoreCallsToDart(false);
  // One null is a well-formed success, but this callback must return a value, so it ends as
  // "null-error" below.
  answer(kPrefix + channel, Value::list({Value()}));
  api.decidePolicyForNavigationAction(registered, webView, action, collect);
  auto messages = sent(channel);
  ASSERT_EQ(messages.size(), 1u);
  // The reference decodes to the same registered object, not to a copy.
  EXPECT_EQ(messages[0].asList()[0], ref(registered));
  // 65536 is the first identifier a fresh registrar gives to a native object here, as in the last
  // test. Seeing it now also shows that the two refused calls used up none.
  EXPECT_EQ(sent("NSViewWKWebView.pigeon_newInstance"), std::vector<Value>{Value::list({65536})});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2].error->code, "null-error");
}

// Checks the layout of an announcement: the new identifier first, then the values read from
// OriginDelegate. The application's side reads them by position, so their order matters.
TEST_F(GeneratedProxyApisTest, AnnouncementsCarryTheDelegatesFields) {
  auto origin = std::make_shared<Named>("WKSecurityOrigin");
  registrar_->announce(origin);
  EXPECT_EQ(sent("WKSecurityOrigin.pigeon_newInstance"),
            std::vector<Value>{Value::list({65536, "example.test", 443, "https"})});
}

}  // namespace
}  // namespace webview
