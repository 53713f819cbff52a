// The web view bridge's requests, configuration, user content, cookies and website data through
// the test host, driven as the application's code drives them.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_harness.h"

namespace lumora::e2e {
namespace {

using nlohmann::json;

// Requests are sent on this prefix plus a method name, and incoming() strips it again, so the
// tests can name methods without it in both directions.
const std::string kPrefix = "dev.flutter.pigeon.webview_flutter_wkwebview.";

// The environment is how a test changes the host's behaviour, as the version test does with
// LUMORA_OS_VERSION. With no argument nothing is added to it.
HostOptions testHost(std::map<std::string, std::string> environment = {}) {
  HostOptions options;
  options.executable = testHostExecutable();
  options.environment = std::move(environment);
  return options;
}

// Refers to an object that already has an identifier. Constructors and pigeon_newInstance messages
// carry the identifier as a bare number instead, so 10 creates an object and ref(10) uses it.
json ref(std::int64_t id) {
  return json{{"$ext", 128}, {"value", id}};
}
// The same envelope as ref() for other extension types; the tests use it for enum values and for
// the keys of cookie properties.
json ext(int type, json value) {
  return json{{"$ext", type}, {"value", value}};
}
// The message is the method's argument list, and braces at the call site decide its JSON shape:
// {ref(1), true} is an array, while a nested {{"Accept", "x"}} is a list of string-keyed pairs and
// so becomes an object.
json send(const std::string& method, json message) {
  return json{{"op", "send"}, {"channel", kPrefix + method}, {"message", message}};
}
// Drives the test host's own channel rather than the bridge. These calls come back as "result"
// lines, which described() reads, not as "reply" lines.
json engine(const std::string& method, json args = nullptr) {
  return json{
      {"op", "invoke"}, {"channel", "lumora_test/webkit"}, {"method", method}, {"args", args}};
}
// Has the peer answer the host's messages under the prefix with [null], the same shape the host
// returns for a successful call without a value. It goes first in a run so that it is in place
// before a command makes the host announce an object.
json answerAll() {
  return json{{"op", "answer"}, {"prefix", kPrefix}, {"reply", json::array({nullptr})}};
}
// Replies come in the order the calls were sent, so index n belongs to the nth call of that
// method. An empty reply is kept as the text "empty" instead of being dropped, which would shift
// the later indexes.
std::vector<json> replies(const PeerRun& run, const std::string& method) {
  std::vector<json> out;
  for (const auto& line : run.withOp("reply", kPrefix + method))
    out.push_back(line.value("empty", false) ? json("empty") : line["reply"]);
  return out;
}
// The host's messages toward the application, as [method, message], in order.
std::vector<json> incoming(const PeerRun& run) {
  std::vector<json> out;
  for (const auto& line : run.withOp("incoming")) {
    std::string channel = line["channel"];
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Messages on other channels are left out.
    if (channel.rfind(kPrefix, 0) == 0)
      out.push_back(json::array({channel.substr(kPrefix.size()), line["message"]}));
  }
  return out;
}
// Other engine calls, such as postScriptMessage, answer on the same channel, so results are
// filtered by method. Index n is then the nth describe of the run.
std::vector<json> described(const PeerRun& run) {
  std::vector<json> out;
  for (const auto& line : run.withOp("result", "lumora_test/webkit")) {
    if (line["method"] == "describe") out.push_back(line["result"]);
  }
  return out;
}

// Request 1 is constructed and read back; request 2 is refused at construction, and a later read
// through its identifier has to fail as well, which shows that the refused object was not
// registered.
TEST(WebViewContentE2E, RequestsReadBackWhatWasSetAndRefuseTextsThatAreNoURL) {
  Host host(testHost());
  auto run = runPeer(
      host, {
                answerAll(),
                send("URLRequest.pigeon_defaultConstructor", {1, "https://a.invalid/p?q=1"}),
                send("URLRequest.getHttpMethod", {ref(1)}),
                send("URLRequest.getHttpBody", {ref(1)}),
                send("URLRequest.setHttpBody", {ref(1), {{"$uint8", "0102"}}}),
                send("URLRequest.setAllHttpHeaderFields", {ref(1), {{"Accept", "x"}}}),
                send("URLRequest.getHttpBody", {ref(1)}),
                send("URLRequest.getAllHttpHeaderFields", {ref(1)}),
                send("URLRequest.getUrl", {ref(1)}),
                send("URLRequest.pigeon_defaultConstructor", {2, ""}),
                send("URLRequest.getHttpMethod", {ref(2)}),
            });
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
  auto constructed = replies(run, "URLRequest.pigeon_defaultConstructor");
  // An assertion rather than an expectation, because the lines below index into the vector and
  // would read past its end if a reply were missing.
  ASSERT_EQ(constructed.size(), 2u);
  EXPECT_EQ(constructed[0], json::array({nullptr}));
  EXPECT_EQ(constructed[1][0], "ConstructorReturnedNullError");
  const std::string message = constructed[1][1];
  // Only the start of the message and the parameter name are fixed; the rest of the wording may
  // vary.
  EXPECT_EQ(message.rfind("Failed to instantiate `NSURL` with parameters: ", 0), 0u) << message;
  EXPECT_NE(message.find("string"), std::string::npos) << message;
  auto method = replies(run, "URLRequest.getHttpMethod");
  ASSERT_EQ(method.size(), 2u);
  // No method was set on the request, so this is the default.
  EXPECT_EQ(method[0], json::array({"GET"}));
  EXPECT_EQ(method[1][0], "invalid-arguments");
  // The body is read twice, before and after setHttpBody: first null, then the bytes 01 02.
  EXPECT_EQ(replies(run, "URLRequest.getHttpBody"),
            (std::vector<json>{json::array({nullptr}), json::array({{{"$uint8", "0102"}}})}));
  EXPECT_EQ(replies(run, "URLRequest.getAllHttpHeaderFields"),
            std::vector<json>{json::array({{{"Accept", "x"}}})});
  EXPECT_EQ(replies(run, "URLRequest.getUrl"),
            std::vector<json>{json::array({"https://a.invalid/p?q=1"})});
  // The failed read of request 2 must also leave a single line in the host's log.
  EXPECT_EQ(host.awaitLogLines("Failed to find instance with identifier: 2", 1).size(), 1u)
      << host.log();
}

// The preferences object is created by the host, not by the application, so the application must
// learn its identifier before a reply uses it. Asking twice must yield the same object and no
// second announcement.
TEST(WebViewContentE2E, ConfigurationGettersAnnounceOnceBeforeTheReply) {
  Host host(testHost());
  auto run = runPeer(
      host, {
                answerAll(),
                send("WKWebViewConfiguration.pigeon_defaultConstructor", {10}),
                send("WKWebViewConfiguration.getPreferences", {ref(10)}),
                send("WKWebViewConfiguration.getPreferences", {ref(10)}),
                send("WKWebViewConfiguration.setMediaTypesRequiringUserActionForPlayback",
                     {ref(10), ext(133, 3)}),
                send("WKWebViewConfiguration.setAllowsInlineMediaPlayback", {ref(10), true}),
                engine("describe", {{"identifier", 10}}),
            });
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
  // Identifiers the host assigns start at 65536, well away from the small ones the tests choose,
  // such as 10. Both reads return the first of them.
  EXPECT_EQ(replies(run, "WKWebViewConfiguration.getPreferences"),
            (std::vector<json>{json::array({ref(65536)}), json::array({ref(65536)})}));
  EXPECT_EQ(incoming(run), std::vector<json>{json::array(
                               {"WKPreferences.pigeon_newInstance", json::array({65536})})});
  // The announcement arrives before the first reply that refers to it.
  std::size_t announced = run.lines.size(), replied = run.lines.size();
  // Both indexes start at the number of lines, meaning not found, and keep the first match. A
  // missing announcement therefore fails the comparison below, and a missing reply is already
  // caught by the expectation on getPreferences above.
  for (std::size_t i = 0; i < run.lines.size(); ++i) {
    const auto& line = run.lines[i];
    if (line.value("op", "") == "incoming" && announced == run.lines.size()) announced = i;
    if (line.value("op", "") == "reply" &&
        line.value("channel", "") == kPrefix + "WKWebViewConfiguration.getPreferences" &&
        replied == run.lines.size())
      replied = i;
  }
  EXPECT_LT(announced, replied);
  EXPECT_EQ(replies(run, "WKWebViewConfiguration.setAllowsInlineMediaPlayback"),
            std::vector<json>{json::array({nullptr})});
  auto state = described(run).at(0)["state"];
  // The value 3 sent above reads back as a mask with all 64 bits set, written as hexadecimal text.
  EXPECT_EQ(state["mediaTypesRequiringUserActionForPlayback"], "0xffffffffffffffff");
}

// Every rule is tried on both versions, so each call is seen once working and once refused.
// Checking the object's state as well as the reply catches a call that reports an error but still
// takes effect, or the reverse.
TEST(WebViewContentE2E, TheFourVersionRulesOnEachSideOfEleven) {
  struct Rule {
    std::string method;
    json request;
    std::string error;
    // False means the call works below 11 and is refused from 11 on.
    bool worksFrom11;
  };
  // The identifiers in these requests are the ones the host hands out to the three getters in the
  // command list below, in that order. Reordering the getters would point the rules at the wrong
  // objects.
  const std::vector<Rule> rules = {
      {"WKWebViewConfiguration.setLimitsNavigationsToAppBoundDomains",
       {ref(10), true},
       "`WKWebViewConfiguration.limitsNavigationsToAppBoundDomains` requires iOS 14.0, macOS 11.0.",
       true},
      {"WKWebpagePreferences.setAllowsContentJavaScript",
       {ref(65537), false},
       "`WKWebpagePreferences.allowsContentJavaScript` requires iOS 14.0, macOS 11.0.",
       true},
      {"WKPreferences.setJavaScriptEnabled",
       {ref(65536), false},
       "`WKPreferences.javaScriptEnabled` requires < iOS 14.0, macOS 11.0.",
       false},
      {"WKUserContentController.removeAllScriptMessageHandlers",
       {ref(65538)},
       "`WKUserContentController.removeAllScriptMessageHandlers` requires iOS 14.0, macOS 11.0.",
       true},
  };
  // The version is given in the environment of the host process, so each version needs its own
  // host. A new host also starts numbering at 65536 again, which keeps the fixed identifiers in
  // the rules valid.
  for (const std::string version : {"10.15", "11.0"}) {
    Host host(testHost({{"LUMORA_OS_VERSION", version}}));
    // Handler "h" is added so that removeAllScriptMessageHandlers has something to remove; with no
    // handler, the empty list checked later would look the same whether or not the call worked.
    std::vector<json> commands = {
        answerAll(),
        send("WKWebViewConfiguration.pigeon_defaultConstructor", {10}),
        send("WKWebViewConfiguration.getPreferences", {ref(10)}),                // 65536
        send("WKWebViewConfiguration.getDefaultWebpagePreferences", {ref(10)}),  // 65537
        send("WKWebViewConfiguration.getUserContentController", {ref(10)}),      // 65538
        send("WKScriptMessageHandler.pigeon_defaultConstructor", {20}),
        send("WKUserContentController.addScriptMessageHandler", {ref(65538), ref(20), "h"}),
    };
    for (const auto& rule : rules)
      commands.push_back(send(rule.method, rule.request));
    // Described after the rules have run, so the states show their effect. The order gives
    // states[0] to states[3]: configuration, preferences, webpage preferences, user content
    // controller.
    for (int id : {10, 65536, 65537, 65538})
      commands.push_back(engine("describe", {{"identifier", id}}));
    auto run = runPeer(host, commands);
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
    auto states = described(run);
    ASSERT_EQ(states.size(), 4u);
    // Listed in the order of the rules, not of the states, because the loop below uses one index
    // for both rules and changes. That is why states[2] stands before states[1].
    const std::vector<bool> changed = {
        states[0]["state"]["limitsNavigationsToAppBoundDomains"] == true,
        states[2]["state"]["allowsContentJavaScript"] == false,
        states[1]["state"]["javaScriptEnabled"] == false,
        states[3]["state"]["scriptMessageHandlers"].empty(),
    };
    for (std::size_t i = 0; i < rules.size(); ++i) {
      // True when the version is on the side where the rule works. For setJavaScriptEnabled,
      // worksFrom11 is false: on 10.15 the comparison is false == false, so it works; on 11.0 it
      // is true == false, so it is refused.
      const bool works = (version == "11.0") == rules[i].worksFrom11;
      auto reply = replies(run, rules[i].method);
      ASSERT_EQ(reply.size(), 1u) << rules[i].method;
      if (works) {
        EXPECT_EQ(reply[0], json::array({nullptr})) << rules[i].method << " on " << version;
      } else {
        // A refusal is a list of code, message and details, with null details here, where a
        // success has one element.
        EXPECT_EQ(reply[0], json::array({"FWFUnsupportedVersionError", rules[i].error, nullptr}))
            << rules[i].method << " on " << version;
      }
      // A refused call must leave the old value in place, and an accepted one must have changed
      // it.
      EXPECT_EQ(changed[i], works) << rules[i].method << " on " << version;
    }
  }
}

TEST(WebViewContentE2E, UserScriptsAndScriptMessagesInPostingOrder) {
  Host host(testHost());
  // Posted messages reach the application as separate host messages, so the run waits for two
  // deliveries before it describes the objects. Two calls are meant to fail: script 2 with its
  // enum value, and handler 21 under a name already taken.
  auto run = runPeer(
      host,
      {
          answerAll(),
          send("WKWebViewConfiguration.pigeon_defaultConstructor", {10}),
          send("WKWebViewConfiguration.getUserContentController", {ref(10)}),  // 65536
          send("WKUserScript.pigeon_defaultConstructor", {1, "f()", ext(132, 1), false}),
          send("WKUserScript.pigeon_defaultConstructor", {2, "g()", ext(132, 2), true}),
          send("WKUserContentController.addUserScript", {ref(65536), ref(1)}),
          send("WKScriptMessageHandler.pigeon_defaultConstructor", {20}),
          send("WKUserContentController.addScriptMessageHandler", {ref(65536), ref(20), "bridge"}),
          send("WKScriptMessageHandler.pigeon_defaultConstructor", {21}),
          send("WKUserContentController.addScriptMessageHandler", {ref(65536), ref(21), "bridge"}),
          engine("postScriptMessage", {{"controller", 65536}, {"name", "bridge"}, {"body", "a"}}),
          engine("postScriptMessage", {{"controller", 65536}, {"name", "bridge"}}),
          {{"op", "await"},
           {"channel", kPrefix + "WKScriptMessageHandler.didReceiveScriptMessage"},
           {"count", 2},
           {"timeoutMs", patienceMilliseconds()}},
          engine("describe", {{"identifier", 65536}}),
          engine("describe", {{"identifier", 2}}),
      });
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
  EXPECT_EQ(
      replies(run, "WKUserScript.pigeon_defaultConstructor"),
      (std::vector<json>{json::array({nullptr}),
                         json::array({"UnknownEnumError",
                                      "unknown doesn't represent a native value.", nullptr})}));
  auto added = replies(run, "WKUserContentController.addScriptMessageHandler");
  ASSERT_EQ(added.size(), 2u);
  // The first handler keeps the name, which is why both deliveries below go to 20 and none to 21.
  EXPECT_EQ(added[1][0], "name-in-use-error");
  auto states = described(run);
  ASSERT_EQ(states.size(), 2u);
  // Enum value 1 of the script reads back as atDocumentEnd.
  EXPECT_EQ(states[0]["state"]["userScripts"], json::array({{{"source", "f()"},
                                                             {"injectionTime", "atDocumentEnd"},
                                                             {"forMainFrameOnly", false}}}));
  EXPECT_EQ(states[0]["state"]["scriptMessageHandlers"], json::array({"bridge"}));
  // Script 2 was refused, so its identifier must still be free.
  EXPECT_EQ(states[1]["registered"], false);
  // Each script message is a new object, announced just before the delivery that refers to it:
  // 65537 for the first and 65538 for the second. The controller is announced once, although both
  // deliveries name it. The second post has no body, which arrives as null.
  const std::vector<json> expected = {
      json::array({"WKUserContentController.pigeon_newInstance", json::array({65536})}),
      json::array({"WKScriptMessage.pigeon_newInstance", json::array({65537, "bridge", "a"})}),
      json::array({"WKScriptMessageHandler.didReceiveScriptMessage",
                   json::array({ref(20), ref(65536), ref(65537)})}),
      json::array({"WKScriptMessage.pigeon_newInstance", json::array({65538, "bridge", nullptr})}),
      json::array({"WKScriptMessageHandler.didReceiveScriptMessage",
                   json::array({ref(20), ref(65536), ref(65538)})}),
  };
  EXPECT_EQ(incoming(run), expected);
}

// The handler is registered while calls still go through, so the message is dropped because of the
// flag and not for want of a handler.
TEST(WebViewContentE2E, IgnoredCallsDropAPostedMessageWithOneLogLine) {
  Host host(testHost());
  auto run = runPeer(
      host, {
                answerAll(),
                send("WKWebViewConfiguration.pigeon_defaultConstructor", {10}),
                send("WKWebViewConfiguration.getUserContentController", {ref(10)}),
                send("WKScriptMessageHandler.pigeon_defaultConstructor", {20}),
                send("WKUserContentController.addScriptMessageHandler", {ref(65536), ref(20), "b"}),
                engine("ignoreCallsToDart", {{"flag", true}}),
                engine("postScriptMessage", {{"controller", 65536}, {"name", "b"}, {"body", "a"}}),
            });
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
  const std::string name = "WKScriptMessageHandler.didReceiveScriptMessage";
  // The dropped call is named in the log by its method, and a single post must give a single line.
  EXPECT_EQ(host.awaitLogLines(name, 1).size(), 1u) << host.log();
  // Only the controller's announcement, sent before calls were ignored.
  EXPECT_EQ(incoming(run),
            std::vector<json>{
                json::array({"WKUserContentController.pigeon_newInstance", json::array({65536})})});
}

// The keys are extension values, which cannot be keys of a JSON object, so the map is written as a
// list of pairs under "$map". Leaving out the name makes a cookie that cannot be constructed; the
// unknown key makes the host refuse the enum value.
json cookieProperties(bool withName, bool withUnknown = false) {
  json pairs =
      json::array({json::array({ext(137, 12), "v"}), json::array({ext(137, 3), "a.invalid"}),
                   json::array({ext(137, 8), "/"})});
  if (withName) pairs.push_back(json::array({ext(137, 6), "n"}));
  if (withUnknown) pairs.push_back(json::array({ext(137, 14), "x"}));
  return json{{"$map", pairs}};
}

TEST(WebViewContentE2E, CookiesAndWebsiteDataRecords) {
  Host host(testHost());
  // The order matters: the cookie is set before the store is listed, and listing it is what
  // creates 65536 for getProperties. The first removal runs while the store has no records, the
  // second after three were added.
  auto run = runPeer(
      host, {
                answerAll(),
                send("WKWebsiteDataStore.defaultDataStore", {30}),
                send("WKWebsiteDataStore.httpCookieStore", {ref(30), 31}),
                send("HTTPCookie.pigeon_defaultConstructor", {1, cookieProperties(true)}),
                send("HTTPCookie.pigeon_defaultConstructor", {2, cookieProperties(true, true)}),
                send("HTTPCookie.pigeon_defaultConstructor", {3, cookieProperties(false)}),
                send("WKHTTPCookieStore.setCookie", {ref(31), ref(1)}),
                send("WKHTTPCookieStore.getAllCookies", {ref(31)}),
                send("HTTPCookie.getProperties", {ref(65536)}),
                send("WKWebsiteDataStore.removeDataOfTypes", {ref(30), {ext(134, 4)}, 0.0}),
                engine("addWebsiteData", {{"store", 30}, {"type", 4}, {"modifiedAt", 100}}),
                engine("addWebsiteData", {{"store", 30}, {"type", 4}, {"modifiedAt", 200}}),
                engine("addWebsiteData", {{"store", 30}, {"type", 2}, {"modifiedAt", 300}}),
                send("WKWebsiteDataStore.removeDataOfTypes", {ref(30), {ext(134, 4)}, 150.0}),
                engine("describe", {{"identifier", 30}}),
            });
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
  auto made = replies(run, "HTTPCookie.pigeon_defaultConstructor");
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0], json::array({nullptr}));
  EXPECT_EQ(made[1][0], "UnknownEnumError");
  EXPECT_EQ(made[2][0], "ConstructorReturnedNullError");
  // The message has to name the parameter that was at fault.
  EXPECT_NE(made[2][1].get<std::string>().find("properties"), std::string::npos);
  EXPECT_EQ(replies(run, "WKHTTPCookieStore.setCookie"), std::vector<json>{json::array({nullptr})});
  // The outer array is the reply and the inner one the list of cookies. The cookie comes back as a
  // new object, 65536, and not under the identifier 1 it was constructed with.
  EXPECT_EQ(replies(run, "WKHTTPCookieStore.getAllCookies"),
            std::vector<json>{json::array({json::array({ref(65536)})})});
  EXPECT_EQ(incoming(run), std::vector<json>{json::array(
                               {"HTTPCookie.pigeon_newInstance", json::array({65536})})});
  auto properties = replies(run, "HTTPCookie.getProperties");
  ASSERT_EQ(properties.size(), 1u);
  EXPECT_EQ(properties[0][0]["$map"].size(), 4u);
  const json given = cookieProperties(true);
  // The order of the pairs is not fixed, so each given pair is searched for. Together with the
  // count of 4 above, this shows that nothing was lost or added.
  for (const auto& pair : given["$map"]) {
    EXPECT_NE(std::find(properties[0][0]["$map"].begin(), properties[0][0]["$map"].end(), pair),
              properties[0][0]["$map"].end())
        << pair;
  }
  // The reply tells whether anything was removed: false for the empty store, true for the second
  // call.
  EXPECT_EQ(replies(run, "WKWebsiteDataStore.removeDataOfTypes"),
            (std::vector<json>{json::array({false}), json::array({true})}));
  auto records = described(run).at(0)["state"]["records"];
  // With type 4 and a limit of 150, the record of type 4 modified at 200 goes. The one at 100 is
  // older than the limit and stays, and the one at 300 stays because its type was not asked for.
  EXPECT_EQ(records,
            json::array({{{"type", "WKWebsiteDataTypeLocalStorage"}, {"modifiedAt", 100.0}},
                         {{"type", "WKWebsiteDataTypeDiskCache"}, {"modifiedAt", 300.0}}}));
}

// One store may be known by two identifiers, but an identifier may not be given to a second
// object. The last constructor reuses 30 to show this.
TEST(WebViewContentE2E, TheDefaultStoreUnderTwoIdentifiersAndAnIdentifierInUse) {
  Host host(testHost());
  auto run = runPeer(host, {
                               answerAll(),
                               send("WKWebsiteDataStore.defaultDataStore", {30}),
                               send("WKWebsiteDataStore.defaultDataStore", {31}),
                               send("WKWebViewConfiguration.pigeon_defaultConstructor", {30}),
                               engine("describe", {{"identifier", 30}}),
                               engine("describe", {{"identifier", 31}}),
                           });
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
  EXPECT_EQ(replies(run, "WKWebsiteDataStore.defaultDataStore"),
            (std::vector<json>{json::array({nullptr}), json::array({nullptr})}));
  auto refused = replies(run, "WKWebViewConfiguration.pigeon_defaultConstructor");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0][0], "identifier-in-use-error");
  auto states = described(run);
  // Identifier 30 still names the store, so the refused constructor did not replace it.
  EXPECT_EQ(states.at(0)["className"], "WKWebsiteDataStore");
  EXPECT_EQ(states.at(1)["className"], "WKWebsiteDataStore");
  // Registering the store a second time must not make the host tell the application to let go of
  // the first identifier.
  EXPECT_TRUE(
      run.withOp("incoming", kPrefix + "PigeonInternalInstanceManager.removeStrongReference")
          .empty());
}

}  // namespace
}  // namespace lumora::e2e
