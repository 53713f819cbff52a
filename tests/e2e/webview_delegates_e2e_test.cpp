// The web view's navigation and UI delegates through the test host: the engine's requests
// reach the application's code as it would see them, and the answers (or the fall-backs when
// there is none) reach the engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/security/testing/certificate_fixtures_for_testing.h"
#include "tests/e2e/e2e_harness.h"

namespace lumora::e2e {
namespace {

using nlohmann::json;

// send, answer, await and incoming add this prefix themselves, so callers pass only the
// "Interface.method" part; incomingMethods strips it again before the names are compared.
const std::string kPrefix = "dev.flutter.pigeon.webview_flutter_wkwebview.";

// The environment is fixed when the host starts, so a test that compares OS versions builds one
// host for each LUMORA_OS_VERSION value.
HostOptions testHost(std::map<std::string, std::string> environment = {}) {
  HostOptions options;
  options.executable = testHostExecutable();
  options.environment = std::move(environment);
  return options;
}

// Refers to an instance that already exists. A bare number is used where a constructor message
// assigns an identifier: in {11, ref(10)}, 11 is the new web view and 10 the configuration it is
// made with.
json ref(std::int64_t id) {
  return json{{"$ext", 128}, {"value", id}};
}
// A tagged enum value. The tag picks the enum, so the same value under another tag means something
// else: 135 is used in replies about navigation actions, 136 in replies about responses.
json ext(int type, json value) {
  return json{{"$ext", type}, {"value", value}};
}
// The message is the argument list. Braces around the arguments make a JSON array, so {40} is sent
// as [40].
json send(const std::string& method, json message) {
  return json{{"op", "send"}, {"channel", kPrefix + method}, {"message", message}};
}
// Goes to the test plugin rather than to a Pigeon channel, and makes the simulated engine act.
// Pairs in braces such as {{"webView", 11}} become a JSON object.
json engine(const std::string& method, json args = nullptr) {
  return json{
      {"op", "invoke"}, {"channel", "lumora_test/webkit"}, {"method", method}, {"args", args}};
}
// Gives one reply list for each message on the channel, in order. A reply of one element is a
// result; one of three, such as {"e", "m", nullptr}, is an error's code, message and details.
json answer(const std::string& method, json replies) {
  return json{{"op", "answer"}, {"channel", kPrefix + method}, {"replies", replies}};
}
// The count covers all messages on the channel since the run began, not just those after this
// command. A script that has already seen one navigation action must therefore await 2 for the
// next.
json await(const std::string& method, int count) {
  return json{{"op", "await"},
              {"channel", kPrefix + method},
              {"count", count},
              {"timeoutMs", patienceMilliseconds()}};
}
// A configuration [10], a web view [11] made with it, navigation delegate [40] and UI delegate
// [41] set on it; every other message toward the application is answered [null].
std::vector<json> webViewWithDelegates() {
  // The catch-all answer comes first so that no message is left without a reply; answers that
  // tests add later for a single channel must win over it. Each instance is constructed before a
  // later message refers to it.
  return {json{{"op", "answer"}, {"prefix", kPrefix}, {"reply", json::array({nullptr})}},
          send("WKWebViewConfiguration.pigeon_defaultConstructor", {10}),
          send("NSViewWKWebView.pigeon_defaultConstructor", {11, ref(10)}),
          send("WKNavigationDelegate.pigeon_defaultConstructor", {40}),
          send("WKUIDelegate.pigeon_defaultConstructor", {41}),
          send("NSViewWKWebView.setNavigationDelegate", {ref(11), ref(40)}),
          send("NSViewWKWebView.setUIDelegate", {ref(11), ref(41)})};
}
// Takes the first list by value, so the set-up commands can be extended in place and always run
// before the test's own.
std::vector<json> with(std::vector<json> first, const std::vector<json>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}
// The host's messages toward the application on `method`, in order.
std::vector<json> incoming(const PeerRun& run, const std::string& method) {
  // In a pigeon_newInstance message element 0 is the new identifier and the fields follow. In a
  // delegate call element 0 is the delegate and element 1 the web view.
  std::vector<json> out;
  for (const auto& line : run.withOp("incoming", kPrefix + method))
    out.push_back(line["message"]);
  return out;
}
// The channel methods the host sent toward the application, in order.
std::vector<std::string> incomingMethods(const PeerRun& run) {
  std::vector<std::string> out;
  for (const auto& line : run.withOp("incoming")) {
    const std::string channel = line.value("channel", "");
    // rfind with position 0 matches only at the start of the string, so this is a prefix test, and
    // messages on other channels are left out.
    if (channel.rfind(kPrefix, 0) == 0) out.push_back(channel.substr(kPrefix.size()));
  }
  return out;
}
std::vector<json> results(const PeerRun& run, const std::string& method) {
  std::vector<json> out;
  for (const auto& line : run.withOp("result", "lumora_test/webkit")) {
    // A line without a "result" key is kept whole, so that a call that failed still takes its
    // place in the order and shows up in the test's output.
    if (line["method"] == method) out.push_back(line.contains("result") ? line["result"] : line);
  }
  return out;
}
// The answers the engine's handlers got, from the last "describe" of the web view.
std::vector<json> engineAnswers(const PeerRun& run) {
  auto described = results(run, "describe");
  std::vector<json> out;
  // Without a "describe" result the list stays empty, and the comparison in the test fails instead
  // of back() being called on an empty vector.
  if (described.empty()) return out;
  // A handler that has not answered becomes the string "none", because null is a real answer: a
  // dismissed prompt gives it. Scripts must send "describe" after the replies they want to see
  // here.
  for (const auto& handler : described.back()["state"]["handlers"])
    out.push_back(handler["answered"] == true ? handler["answer"] : json("none"));
  return out;
}
// Gives the first occurrence, or -1 when the item is missing.
int indexOf(const std::vector<std::string>& list, const std::string& item) {
  auto it = std::find(list.begin(), list.end(), item);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

// Five navigations run in turn: an application load, two clicked links, a load made to fail and a
// file load. Only four action replies are scripted, yet the fifth navigation is expected to be
// allowed as well. Each await holds the script until the delegate has heard of the current step,
// so that the replies meet the navigations they are meant for.
TEST(WebViewDelegatesE2E, LoadsAskTheNavigationDelegateAndFollowItsPolicies) {
  Host host(testHost());
  // The process id keeps test processes running at the same time from writing to or removing each
  // other's file.
  const auto file = std::filesystem::temp_directory_path() /
                    ("lumora-delegates-" + std::to_string(::getpid()) + ".html");
  // The stream is a temporary that is destroyed at the end of this statement, so the contents are
  // flushed and the file closed before the host loads it.
  std::ofstream(file) << "<title>F</title>";
  auto run = runPeer(
      host,
      with(webViewWithDelegates(),
           {engine("scriptLoad", {{"url", "https://a.invalid/"}, {"status", 200}}),
            answer("WKNavigationDelegate.decidePolicyForNavigationAction",
                   {{ext(135, 0)}, {ext(135, 1)}, {"e", "m", nullptr}, {ext(135, 0)}}),
            answer("WKNavigationDelegate.decidePolicyForNavigationResponse", {{ext(136, 0)}}),
            send("URLRequest.pigeon_defaultConstructor", {20, "https://a.invalid/"}),
            send("NSViewWKWebView.load", {ref(11), ref(20)}),
            await("WKNavigationDelegate.didFinishNavigation", 1),
            engine(
                "clickLink",
                {{"webView", 11}, {"url", "https://b.invalid/"}, {"type", 0}, {"mainFrame", true}}),
            await("WKNavigationDelegate.decidePolicyForNavigationAction", 2),
            send("NSViewWKWebView.getUrl", {ref(11)}),
            engine("clickLink", {{"webView", 11}, {"url", "https://c.invalid/"}}),
            await("WKNavigationDelegate.decidePolicyForNavigationAction", 3),
            engine("failLoad", {{"webView", 11}, {"url", "https://f.invalid/"}}),
            await("WKNavigationDelegate.didFailProvisionalNavigation", 1),
            send("NSViewWKWebView.loadFileUrl",
                 {ref(11), file.string(), file.parent_path().string()}),
            await("WKNavigationDelegate.didFinishNavigation", 2),
            engine("terminate", {{"webView", 11}}),
            await("WKNavigationDelegate.webViewWebContentProcessDidTerminate", 1),
            engine("describe", {{"identifier", 11}})}));
  // The host reads the file during the run, so it can go only now; removing it before the
  // assertions means a failed one does not leave it behind.
  std::filesystem::remove(file);
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();

  // The first load, in order; the request and frame are announced before the action.
  const auto methods = incomingMethods(run);
  const std::vector<std::string> order = {"WKFrameInfo.pigeon_newInstance",
                                          "WKNavigationAction.pigeon_newInstance",
                                          "WKNavigationDelegate.decidePolicyForNavigationAction",
                                          "WKNavigationDelegate.didStartProvisionalNavigation",
                                          "HTTPURLResponse.pigeon_newInstance",
                                          "WKNavigationDelegate.decidePolicyForNavigationResponse",
                                          "WKNavigationDelegate.didFinishNavigation"};
  for (std::size_t i = 1; i < order.size(); ++i) {
    // Later navigations repeat these methods, but indexOf finds first occurrences, so the order is
    // that of the first load. If order[i] never came, its index is -1, no index is below that, and
    // the check fails.
    EXPECT_LT(indexOf(methods, order[i - 1]), indexOf(methods, order[i])) << order[i];
  }
  auto actions = incoming(run, "WKNavigationAction.pigeon_newInstance");
  ASSERT_GE(actions.size(), 2u);
  EXPECT_EQ(actions[0][3], ext(138, 5));  // a load the application started: other
  EXPECT_EQ(actions[1][3], ext(138, 0));  // the clicked link
  EXPECT_EQ(incoming(run, "WKNavigationDelegate.didStartProvisionalNavigation").at(0),
            json::array({ref(40), ref(11), "https://a.invalid/"}));
  EXPECT_EQ(incoming(run, "HTTPURLResponse.pigeon_newInstance").at(0)[1], 200);

  // allow, allow (response); cancel; error reply -> cancel; failLoad: allowed, then failed;
  // the file: allow, allow.
  EXPECT_EQ(engineAnswers(run), (std::vector<json>{1, 1, 0, 0, 1, 1, 1}));
  auto urls = run.withOp("reply", kPrefix + "NSViewWKWebView.getUrl");
  ASSERT_EQ(urls.size(), 1u);
  // The click to b.invalid was cancelled, and getUrl was sent before the click to c.invalid, so
  // the web view is still at the first address.
  EXPECT_EQ(urls[0]["reply"], json::array({"https://a.invalid/"}));
  // Allow and cancel are ordinary answers and log nothing; the one line comes from the error reply
  // to the third action.
  EXPECT_EQ(host.awaitLogLines("WKNavigationDelegate.decidePolicyForNavigationAction", 1).size(),
            1u)
      << host.log();

  // The failure: an NSError whose user info refers to a URL instance and an underlying error.
  auto failures = incoming(run, "WKNavigationDelegate.didFailProvisionalNavigation");
  ASSERT_EQ(failures.size(), 1u);
  auto errors = incoming(run, "NSError.pigeon_newInstance");
  ASSERT_EQ(errors.size(), 2u);  // the underlying error first, then the outer one
  // The references are nested inside the user info, so it is searched as text. A dumped reference
  // ends with a brace right after its number, as in {"$ext":128,"value":65536}, so a longer
  // identifier that begins with the same digits does not match.
  const std::string userInfo = errors[1][3].dump();
  EXPECT_NE(userInfo.find(ref(errors[0][0].get<std::int64_t>()).dump()), std::string::npos);
  ASSERT_EQ(incoming(run, "URL.pigeon_newInstance").size(), 1u);
  const auto urlId = incoming(run, "URL.pigeon_newInstance")[0][0].get<std::int64_t>();
  EXPECT_NE(userInfo.find(ref(urlId).dump()), std::string::npos) << userInfo;
  // A file load's response is not an HTTP one.
  EXPECT_EQ(incoming(run, "URLResponse.pigeon_newInstance").size(), 1u);
  EXPECT_EQ(incoming(run, "WKNavigationDelegate.webViewWebContentProcessDidTerminate").size(), 1u);
}

TEST(WebViewDelegatesE2E, DownloadNeedsEleventhPointThree) {
  // The same reply, ext(135, 2), is given on both versions. On 11.3 the engine gets 2, a download;
  // on 11.2 it gets 0, the value that a cancelled navigation gives in the test above.
  for (const auto& [version, expected] : {std::pair<std::string, int>{"11.3", 2}, {"11.2", 0}}) {
    Host host(testHost({{"LUMORA_OS_VERSION", version}}));
    // The policy reply has to reach the engine before "describe" reads the handlers. The await and
    // the getUrl call, whose reply is not checked, stand between the click and "describe" for
    // that.
    auto run = runPeer(
        host, with(webViewWithDelegates(),
                   {answer("WKNavigationDelegate.decidePolicyForNavigationAction", {{ext(135, 2)}}),
                    engine("clickLink", {{"webView", 11}, {"url", "https://d.invalid/"}}),
                    await("WKNavigationDelegate.decidePolicyForNavigationAction", 1),
                    send("NSViewWKWebView.getUrl", {ref(11)}),
                    engine("describe", {{"identifier", 11}})}));
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(engineAnswers(run), std::vector<json>{expected}) << version;
  }
}

// Only the media requests have scripted answers. The panels and the new window get the catch-all
// [null], which shows what the engine is told when the application gives no usable value.
TEST(WebViewDelegatesE2E, TheUIDelegateAnswersPanelsPermissionsAndWindows) {
  Host host(testHost());
  auto run = runPeer(
      host,
      with(webViewWithDelegates(),
           {answer("WKUIDelegate.requestMediaCapturePermission",
                   {{ext(139, 0)}, {ext(139, 1)}, {ext(139, 2)}, {ext(139, 1)}}),
            engine("requestMedia", {{"webView", 11}, {"type", 0}}),
            engine("requestMedia", {{"webView", 11}, {"type", 1}}),
            engine("requestMedia", {{"webView", 11}, {"type", 2}}),
            engine("requestMedia", {{"webView", 11}, {"type", 5}}),
            await("WKUIDelegate.requestMediaCapturePermission", 4),
            engine("confirm", {{"webView", 11}, {"message", "sure?"}}),
            engine("prompt", {{"webView", 11}, {"message", "name?"}, {"defaultText", "x"}}),
            engine("alert", {{"webView", 11}, {"message", "hi"}}),
            await("WKUIDelegate.runJavaScriptAlertPanel", 1),
            engine("openWindow", {{"webView", 11}, {"url", "https://w.invalid/"}}),
            await("WKUIDelegate.onCreateWebView", 1), send("NSViewWKWebView.getUrl", {ref(11)}),
            engine("describe", {{"identifier", 11}})}));
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
  std::vector<json> types;
  for (const auto& message : incoming(run, "WKUIDelegate.requestMediaCapturePermission"))
    types.push_back(message[4]);
  // The engine was asked with types 0, 1, 2 and 5. The application's enum orders them differently,
  // so 1 arrives as 2 and 2 as 1, and 5, which has no counterpart, arrives as 3. Passing the
  // number straight through would fail here.
  EXPECT_EQ(types, (std::vector<json>{ext(140, 0), ext(140, 2), ext(140, 1), ext(140, 3)}));
  auto origin = incoming(run, "WKSecurityOrigin.pigeon_newInstance");
  ASSERT_FALSE(origin.empty());
  // Media: deny 2, grant 1, prompt 0, grant 1; confirm [null] false; prompt [null] none; the
  // alert dismissed; the window: no web view.
  EXPECT_EQ(engineAnswers(run), (std::vector<json>{2, 1, 0, 1, false, nullptr, true, false}));
  EXPECT_EQ(incoming(run, "WKUIDelegate.runJavaScriptTextInputPanel").at(0)[2], "name?");
  EXPECT_EQ(incoming(run, "WKUIDelegate.runJavaScriptTextInputPanel").at(0)[3], "x");
  // The engine had its answer (no web view) before the application heard of the window.
  int resultAt = -1, createAt = -1;
  // This walks all lines instead of using withOp, because the order between two kinds of line
  // matters: the engine's result and the message to the application.
  for (std::size_t i = 0; i < run.lines.size(); ++i) {
    const auto& line = run.lines[i];
    if (line.value("op", "") == "result" && line.value("method", "") == "openWindow")
      resultAt = static_cast<int>(i);
    if (line.value("op", "") == "incoming" &&
        line.value("channel", "") == kPrefix + "WKUIDelegate.onCreateWebView")
      createAt = static_cast<int>(i);
  }
  // The index is used on the next line, so a missing result must end the test here. A missing
  // onCreateWebView leaves createAt at -1 and fails the comparison below.
  ASSERT_GE(resultAt, 0);
  EXPECT_EQ(run.lines[static_cast<std::size_t>(resultAt)]["result"], false);
  EXPECT_LT(resultAt, createAt);
  // Null is no boolean, so the confirm reply is reported in the log while the engine gets false.
  EXPECT_EQ(host.awaitLogLines("WKUIDelegate.runJavaScriptConfirmPanel", 1).size(), 1u)
      << host.log();
}

// The flag is set after the delegates are in place, so each request finds a delegate but no way to
// reach the application. The script has no await, since no message will come.
TEST(WebViewDelegatesE2E, IgnoredCallsCancelDenyAndDismissWithOneLineEach) {
  Host host(testHost());
  auto run =
      runPeer(host, with(webViewWithDelegates(),
                         {engine("ignoreCallsToDart", {{"flag", true}}),
                          engine("clickLink", {{"webView", 11}, {"url", "https://i.invalid/"}}),
                          engine("challenge", {{"webView", 11}, {"realm", "r"}}),
                          engine("requestMedia", {{"webView", 11}, {"type", 0}}),
                          engine("confirm", {{"webView", 11}, {"message", "?"}}),
                          engine("prompt", {{"webView", 11}, {"message", "?"}}),
                          engine("alert", {{"webView", 11}, {"message", "!"}}),
                          send("NSViewWKWebView.getUrl", {ref(11)}),
                          send("NSViewWKWebView.getUrl", {ref(11)}),
                          engine("describe", {{"identifier", 11}})}));
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  // This covers the whole run, so it also shows that constructing the objects and setting the
  // delegates sends nothing toward the application.
  EXPECT_TRUE(incomingMethods(run).empty());
  // One fall-back for each request, in script order: the navigation is cancelled (0), the
  // challenge cancelled without a credential (2), media denied (2), confirm false, prompt null and
  // the alert dismissed.
  EXPECT_EQ(engineAnswers(run),
            (std::vector<json>{0, json{{"disposition", 2}}, 2, false, nullptr, true}));
  for (const char* method :
       {"WKNavigationDelegate.decidePolicyForNavigationAction",
        "WKNavigationDelegate.didReceiveAuthenticationChallenge",
        "WKUIDelegate.requestMediaCapturePermission", "WKUIDelegate.runJavaScriptConfirmPanel",
        "WKUIDelegate.runJavaScriptTextInputPanel", "WKUIDelegate.runJavaScriptAlertPanel"}) {
    EXPECT_EQ(host.awaitLogLines(method, 1).size(), 1u) << method << "\n" << host.log();
  }
}

}  // namespace
}  // namespace lumora::e2e

namespace lumora::e2e {
namespace {

// The challenge and its protection space get identifiers from the host, so the test reads them
// from a live session instead of sending a script written in advance.
TEST(WebViewDelegatesE2E, APasswordChallengeIsHeldUntilTheApplicationAnswers) {
  Host host(testHost());
  const std::string challenge = "WKNavigationDelegate.didReceiveAuthenticationChallenge";
  PeerSession peer(host);
  for (const auto& command : webViewWithDelegates())
    ASSERT_TRUE(peer.write(command));
  // The hold must be in place before the challenge is raised, or the catch-all [null] would answer
  // it at once.
  ASSERT_TRUE(peer.write(json{{"op", "answer"}, {"channel", kPrefix + challenge}, {"hold", true}}));
  ASSERT_TRUE(peer.write(engine("challenge", {{"webView", 11},
                                              {"host", "a.invalid"},
                                              {"port", 443},
                                              {"realm", "r"},
                                              {"method", "NSURLAuthenticationMethodHTTPBasic"}})));
  auto held = peer.readUntil([&](const json& line) {
    return line.value("op", "") == "incoming" && line.value("channel", "") == kPrefix + challenge;
  });
  ASSERT_TRUE(held);
  // Elements 0 and 1 are the delegate and the web view; the challenge comes third.
  const json challengeRef = (*held)["message"][2];
  ASSERT_TRUE(peer.write(send("URLAuthenticationChallenge.getProtectionSpace", {challengeRef})));
  auto space = peer.readUntil([&](const json& line) {
    return line.value("channel", "") == kPrefix + "URLProtectionSpace.pigeon_newInstance";
  });
  ASSERT_TRUE(space);
  const json& fields = (*space)["message"];
  // Element 0 is an identifier assigned at run time, so only the fields after it are compared; the
  // identifier itself is used next to ask for the trust.
  EXPECT_EQ(json(std::vector<json>(fields.begin() + 1, fields.end())),
            json::array({"a.invalid", 443, "r", "NSURLAuthenticationMethodHTTPBasic"}));
  // A password challenge has no server trust. The reply is not read here but checked further down,
  // where it must be [null].
  ASSERT_TRUE(
      peer.write(send("URLProtectionSpace.getServerTrust", {ref(fields[0].get<std::int64_t>())})));
  // 50 is an identifier the test picks for the new credential. The persistence value 1 given here
  // must come back in the engine's answer.
  ASSERT_TRUE(peer.write(send("URLCredential.withUser", {50, "u", "p", ext(142, 1)})));
  ASSERT_TRUE(
      peer.write(send("AuthenticationChallengeResponse.createAsync", {ext(141, 0), ref(50)})));
  // Value 4 has no native counterpart, so this call must give an error and create nothing. The
  // readUntil below takes the first createAsync reply, the good one; this one is checked from the
  // recorded lines.
  ASSERT_TRUE(
      peer.write(send("AuthenticationChallengeResponse.createAsync", {ext(141, 4), nullptr})));
  auto response = peer.readUntil([&](const json& line) {
    return line.value("op", "") == "reply" &&
           line.value("channel", "") == kPrefix + "AuthenticationChallengeResponse.createAsync";
  });
  ASSERT_TRUE(response);
  // The reply of createAsync is already a list holding the response's reference, which is the form
  // a delegate reply needs, so it is passed on unchanged. The incomingId ties it to the held
  // message.
  ASSERT_TRUE(peer.write(json{
      {"op", "reply"}, {"incomingId", (*held)["incomingId"]}, {"reply", (*response)["reply"]}}));
  // An error reply to a second challenge: cancel, no credential.
  ASSERT_TRUE(peer.write(answer(challenge, {{"e", "m", nullptr}})));
  ASSERT_TRUE(peer.write(engine("challenge", {{"webView", 11}, {"realm", "r"}})));
  // The held challenge counts too, so the second one makes 2.
  ASSERT_TRUE(peer.write(await(challenge, 2)));
  ASSERT_TRUE(peer.write(send("NSViewWKWebView.getUrl", {ref(11)})));
  ASSERT_TRUE(peer.write(engine("describe", {{"identifier", 11}})));
  auto described =
      peer.readUntil([](const json& line) { return line.value("method", "") == "describe"; });
  ASSERT_TRUE(described);

  // The recorded lines are wrapped in a PeerRun so that withOp and incoming can search them while
  // the session is still open.
  PeerRun run;
  run.lines = peer.lines();
  auto trust = run.withOp("reply", kPrefix + "URLProtectionSpace.getServerTrust");
  ASSERT_EQ(trust.size(), 1u);
  EXPECT_EQ(trust[0]["reply"], json::array({nullptr}));
  auto created = run.withOp("reply", kPrefix + "AuthenticationChallengeResponse.createAsync");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[1]["reply"][0], "UnknownEnumError");
  EXPECT_EQ(created[1]["reply"][1], "unknown doesn't represent a native value.");
  EXPECT_EQ(incoming(run, "AuthenticationChallengeResponse.pigeon_newInstance").at(0)[1],
            ext(141, 0));
  auto handlers = (*described)["result"]["state"]["handlers"];
  ASSERT_EQ(handlers.size(), 2u);
  EXPECT_EQ(handlers[0]["answer"], (json{{"disposition", 0},
                                         {"user", "u"},
                                         {"password", "p"},
                                         {"persistence", 1},
                                         {"trust", false}}));
  EXPECT_EQ(handlers[1]["answer"], (json{{"disposition", 2}}));
  // The first challenge was answered properly and logs nothing; the single line belongs to the
  // error reply.
  EXPECT_EQ(host.awaitLogLines(challenge, 1).size(), 1u) << host.log();
}

}  // namespace
}  // namespace lumora::e2e

namespace lumora::e2e {
namespace {

const std::string kChallenge = "WKNavigationDelegate.didReceiveAuthenticationChallenge";

// Turns two hex digits into one byte, so "0aff" gives 10 and 255. A last digit without a partner
// is dropped, and an empty string gives no bytes.
platform::Bytes fromHex(const std::string& hex) {
  platform::Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Sends `method` and waits for its reply list (null when none came).
json request(PeerSession& peer, const std::string& method, json arguments) {
  // The reply is recognised by its channel alone, so a second call to the same method should not
  // be sent before the first reply has been read.
  if (!peer.write(send(method, std::move(arguments)))) return nullptr;
  auto line = peer.readUntil([&](const json& l) {
    return l.value("op", "") == "reply" && l.value("channel", "") == kPrefix + method;
  });
  return line ? (*line)["reply"] : json(nullptr);
}
// The fields after the identifier of the next announcement on `api`.
json announced(PeerSession& peer, const std::string& api) {
  auto line = peer.readUntil([&](const json& l) {
    return l.value("op", "") == "incoming" &&
           l.value("channel", "") == kPrefix + api + ".pigeon_newInstance";
  });
  if (!line) return nullptr;
  const json& message = (*line)["message"];
  // The identifier is left out because the host assigns it at run time and the tests could not
  // compare it with a fixed value.
  return json(std::vector<json>(message.begin() + 1, message.end()));
}

// A server-trust challenge for "localhost" held at the application, followed to its trust.
struct HeldTrust {
  json challenge;    // the held incoming line
  json spaceFields;  // the protection space's announced fields
  json trust;        // a reference to the space's trust
};
// Needs holdChallenges to have run on this session; otherwise the challenge would be answered
// before it could be examined. Gives nullopt when the challenge cannot be sent or does not arrive.
std::optional<HeldTrust> holdServerTrust(PeerSession& peer, json chain, json anchors) {
  if (!peer.write(engine("challenge", {{"webView", 11},
                                       {"host", "localhost"},
                                       {"port", 443},
                                       {"chain", std::move(chain)},
                                       {"anchors", std::move(anchors)}})))
    return std::nullopt;
  HeldTrust held;
  auto line = peer.readUntil([&](const json& l) {
    return l.value("op", "") == "incoming" && l.value("channel", "") == kPrefix + kChallenge;
  });
  if (!line) return std::nullopt;
  held.challenge = *line;
  // A reply is a list, so element 0 is the reference, and putting it in braces again makes the
  // argument list of the next call.
  const json space =
      request(peer, "URLAuthenticationChallenge.getProtectionSpace", {(*line)["message"][2]});
  held.spaceFields = announced(peer, "URLProtectionSpace");
  held.trust = request(peer, "URLProtectionSpace.getServerTrust", {space[0]})[0];
  return held;
}
// Takes the whole reply list, not the bare value. Until this is called the engine's handler stays
// without an answer.
bool replyTo(PeerSession& peer, const HeldTrust& held, const json& reply) {
  return peer.write(
      json{{"op", "reply"}, {"incomingId", held.challenge["incomingId"]}, {"reply", reply}});
}
// A web view with delegates whose challenges are held until answered.
void holdChallenges(PeerSession& peer) {
  // ASSERT_TRUE needs a function that returns void, and a failure here leaves only this helper,
  // not the test that called it.
  for (const auto& command : webViewWithDelegates())
    ASSERT_TRUE(peer.write(command));
  ASSERT_TRUE(
      peer.write(json{{"op", "answer"}, {"channel", kPrefix + kChallenge}, {"hold", true}}));
}

TEST(WebViewDelegatesE2E, ServerTrustChallengesAreEvaluatedInspectedAndAnswered) {
  platform::CertificateFixturesForTesting fixtures;
  ASSERT_TRUE(fixtures.ok()) << fixtures.failure();
  Host host(testHost());
  PeerSession peer(host);
  holdChallenges(peer);
  const json anchors = {fixtures.path("ca.der")};

  // The CA-anchored chain: trusted; its chain reads back as the fixtures' certificates.
  auto anchored =
      holdServerTrust(peer, {fixtures.path("leaf.der"), fixtures.path("ca.der")}, anchors);
  ASSERT_TRUE(anchored);
  EXPECT_EQ(anchored->spaceFields,
            json::array({"localhost", 443, nullptr, "NSURLAuthenticationMethodServerTrust"}));
  const json first = anchored->trust;
  // Asks for the protection space and its trust again, to get a second reference to the trust of
  // the same challenge.
  const json second = request(peer, "URLProtectionSpace.getServerTrust",
                              {request(peer, "URLAuthenticationChallenge.getProtectionSpace",
                                       {anchored->challenge["message"][2]})[0]})[0];
  ASSERT_TRUE(first.is_object() && second.is_object()) << first << second;
  // Each request gave its own reference. The credential is later made from the second one, and the
  // engine must still recognise it as the trust of this challenge.
  EXPECT_NE(first, second);
  EXPECT_EQ(request(peer, "SecTrust.evaluateWithError", {first}), json::array({true}));
  request(peer, "SecTrust.getTrustResult", {first});
  EXPECT_EQ(announced(peer, "GetTrustResultResponse"), json::array({ext(143, 0), 0}));
  const json chain = request(peer, "SecTrust.copyCertificateChain", {first});
  // The reply's only element is the list of certificates, so the chain's length is that of
  // chain[0], not of the reply.
  ASSERT_EQ(chain[0].size(), 2u) << chain;
  std::vector<std::string> subjects;
  // References say nothing about which certificate is which, so the bytes are fetched as hex and
  // decoded to compare subjects. The order must be the leaf, then its CA.
  for (const auto& certificate : chain[0]) {
    const json data = request(peer, "SecCertificate.copyData", {certificate});
    subjects.push_back(fixtures.subjectOf(fromHex(data[0].value("$uint8", ""))));
  }
  EXPECT_EQ(subjects,
            (std::vector<std::string>{platform::CertificateFixturesForTesting::kLeafSubject,
                                      platform::CertificateFixturesForTesting::kCASubject}));
  // Answered with a credential for the trust the second wrapper holds.
  const json credential = request(peer, "URLCredential.serverTrustAsync", {second});
  const json response =
      request(peer, "AuthenticationChallengeResponse.createAsync", {ext(141, 0), credential[0]});
  ASSERT_TRUE(replyTo(peer, *anchored, response));

  // The self-signed leaf: refused with the error's domain and description, then let through by
  // its exceptions.
  auto selfSigned = holdServerTrust(peer, {fixtures.path("self.pem")}, anchors);
  ASSERT_TRUE(selfSigned);
  // A refused trust is an error reply of three elements with the domain as its code, while a
  // trusted one gives just [true].
  const json refused = request(peer, "SecTrust.evaluateWithError", {selfSigned->trust});
  ASSERT_EQ(refused.size(), 3u) << refused;
  EXPECT_EQ(refused[0], "NSOSStatusErrorDomain");
  EXPECT_NE(refused[1].get<std::string>().find("\"localhost\" is not trusted"), std::string::npos)
      << refused;
  EXPECT_EQ(refused[2], nullptr);
  request(peer, "SecTrust.getTrustResult", {selfSigned->trust});
  EXPECT_EQ(announced(peer, "GetTrustResultResponse"), json::array({ext(143, 3), 0}));
  // The exceptions are handed back exactly as they came, to the same trust. Its second evaluation
  // then succeeds, and the trust result goes from 3 to 1, not to the 0 of the anchored chain.
  const json exceptions = request(peer, "SecTrust.copyExceptions", {selfSigned->trust});
  EXPECT_EQ(request(peer, "SecTrust.setExceptions", {selfSigned->trust, exceptions[0]}),
            json::array({true}));
  EXPECT_EQ(request(peer, "SecTrust.evaluateWithError", {selfSigned->trust}), json::array({true}));
  request(peer, "SecTrust.getTrustResult", {selfSigned->trust});
  EXPECT_EQ(announced(peer, "GetTrustResultResponse"), json::array({ext(143, 1), 0}));
  ASSERT_TRUE(replyTo(
      peer, *selfSigned,
      request(peer, "AuthenticationChallengeResponse.createAsync", {ext(141, 1), nullptr})));

  ASSERT_TRUE(peer.write(send("NSViewWKWebView.getUrl", {ref(11)})));
  ASSERT_TRUE(peer.write(engine("describe", {{"identifier", 11}})));
  auto described =
      peer.readUntil([](const json& line) { return line.value("method", "") == "describe"; });
  ASSERT_TRUE(described);
  const auto handlers = (*described)["result"]["state"]["handlers"];
  ASSERT_EQ(handlers.size(), 2u) << handlers;
  // The credential was made from a trust, so it has no user or password.
  EXPECT_EQ(handlers[0]["answer"], (json{{"disposition", 0},
                                         {"user", nullptr},
                                         {"password", nullptr},
                                         {"persistence", 1},
                                         {"trust", true},
                                         {"trustOfThisChallenge", true}}));
  EXPECT_EQ(handlers[1]["answer"], (json{{"disposition", 1}}));
  // Both challenges got well-formed answers, so neither may have left a line in the log.
  EXPECT_TRUE(host.logLines(kChallenge).empty()) << host.log();
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
}

TEST(WebViewDelegatesE2E, AnEmptyChainIsAnEmptyListFromTwelveAndNoneBefore) {
  // The reply itself differs: [[]] on 12.0 and [null] on 11.0.
  for (const auto& [version, expected] :
       {std::pair<std::string, json>{"12.0", json::array()}, {"11.0", nullptr}}) {
    Host host(testHost({{"LUMORA_OS_VERSION", version}}));
    PeerSession peer(host);
    holdChallenges(peer);
    // json::array() is needed for an empty list, because empty braces would make a null.
    auto held = holdServerTrust(peer, json::array(), json::array());
    ASSERT_TRUE(held) << version;
    EXPECT_EQ(request(peer, "SecTrust.copyCertificateChain", {held->trust}),
              json::array({expected}))
        << version;
    EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
  }
}

}  // namespace
}  // namespace lumora::e2e
