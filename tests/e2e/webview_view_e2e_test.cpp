// The web view itself through the test host: its platform view and lookup, loads, history,
// key-value observation, scripts, version rules and the application's assets, driven as the
// application's code drives them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/e2e_harness.h"

namespace lumora::e2e {
namespace {

using nlohmann::json;

// Each test starts its own host process, gives a peer a list of JSON commands to play against it,
// and checks the recorded lines once the run is over. The first helpers build commands; the later
// ones pull the answers out of the finished run by channel and method, in order. Commands are tied
// together by object identifiers chosen by the test: 10 and 11 come from the shared opening steps,
// and later commands refer back to them. The order inside a command list therefore matters, since
// an object must be made, and an outcome scripted, before a later command uses it.
const std::string kPrefix = "dev.flutter.pigeon.webview_flutter_wkwebview.";

// The environment is how a test sets up the host before it starts; the tests below use it for the
// system version and the bundle folder. Without an argument nothing is added.
HostOptions testHost(std::map<std::string, std::string> environment = {}) {
  HostOptions options;
  options.executable = testHostExecutable();
  options.environment = std::move(environment);
  return options;
}

// Refers to an object that already exists. A constructor call takes the new object's identifier as
// a bare number instead, so {11, ref(10)} makes 11 out of the existing 10.
json ref(std::int64_t id) {
  return json{{"$ext", 128}, {"value", id}};
}
json ext(int type, json value) {
  return json{{"$ext", type}, {"value", value}};
}
json send(const std::string& method, json message, bool noWait = false) {
  json command{{"op", "send"}, {"channel", kPrefix + method}, {"message", message}};
  // With this key the peer goes on to its next command while the reply is still outstanding, so
  // replies to such calls may arrive in either order.
  if (noWait) command["noWait"] = true;
  return command;
}
json engine(const std::string& method, json args = nullptr) {
  return json{
      {"op", "invoke"}, {"channel", "lumora_test/webkit"}, {"method", method}, {"args", args}};
}
json createView(std::int64_t id, json params) {
  json args{{"id", id}, {"viewType", "plugins.flutter.io/webview"}};
  // Null parameters leave the key out altogether, which is how the case of a view created without
  // parameters is produced.
  if (!params.is_null()) args["params"] = params;
  return json{{"op", "invoke"},
              {"channel", "flutter/platform_views"},
              {"method", "create"},
              {"args", args}};
}
// Has the peer answer the host's own calls under the prefix with [null], a list holding one null
// and not an empty list. The same shape is what the tests expect from a host method that returns
// nothing.
json answerAll() {
  return json{{"op", "answer"}, {"prefix", kPrefix}, {"reply", json::array({nullptr})}};
}
// A configuration [10] and a web view [11] made with it.
std::vector<json> webView() {
  // The answer rule comes first so that it is in place before making objects can cause calls from
  // the host. The configuration must precede the web view, whose constructor refers to it.
  return {answerAll(), send("WKWebViewConfiguration.pigeon_defaultConstructor", {10}),
          send("NSViewWKWebView.pigeon_defaultConstructor", {11, ref(10)})};
}
std::vector<json> with(std::vector<json> first, const std::vector<json>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}
// Gives one entry per reply, so a test can index them by the order of its calls. An empty reply
// becomes the string "empty" and keeps its place; dropping it would shift the entries after it.
std::vector<json> replies(const PeerRun& run, const std::string& method) {
  std::vector<json> out;
  for (const auto& line : run.withOp("reply", kPrefix + method))
    out.push_back(line.value("empty", false) ? json("empty") : line["reply"]);
  return out;
}
// Several methods share one channel, for instance "describe" and "scriptLoad", so the channel
// filter alone is not enough.
std::vector<json> results(const PeerRun& run, const std::string& channel,
                          const std::string& method) {
  std::vector<json> out;
  for (const auto& line : run.withOp("result", channel)) {
    // A line without a "result" is returned whole, so an error shows up in the failed expectation
    // instead of passing for a null result. The check also has to come before the lookup:
    // operator[] on a const json must not be given a key that is missing.
    if (line["method"] == method) out.push_back(line.contains("result") ? line["result"] : line);
  }
  return out;
}
// The host's messages toward the application on `method`, in order.
std::vector<json> incoming(const PeerRun& run, const std::string& method) {
  std::vector<json> out;
  for (const auto& line : run.withOp("incoming", kPrefix + method))
    out.push_back(line["message"]);
  return out;
}
// The value under KeyValueChangeKey `key` in a change map as the peer prints it; "absent" when
// the map has no such key.
json changeValue(const json& change, int key) {
  // The map is printed as a list of [key, value] pairs, because its keys are tagged values and not
  // strings. With key 2, the entry [ext(131, 2), 1.0] gives 1.0. Returning "absent" keeps a
  // missing key apart from one whose value is null.
  if (!change.contains("$map")) return "absent";
  for (const auto& entry : change["$map"]) {
    if (entry[0] == ext(131, key)) return entry[1];
  }
  return "absent";
}

// Creating a platform view answers null whether or not a web view is found, so the outcome has to
// be read elsewhere: platformViewIs says which object a view shows, and the log gets a line for
// each failed lookup. View 1 matches 11 but not the configuration 10, and view 2 does not match
// 11. The closing getUrl proves that the host still replies; its answer is null because nothing
// was loaded.
TEST(WebViewViewE2E, ThePlatformViewShowsTheWebViewTheLookupFinds) {
  Host host(testHost());
  auto run = runPeer(
      host, with(webView(), {
                                createView(1, {{"$uint8", "030b000000"}}),
                                engine("platformViewIs", {{"viewId", 1}, {"identifier", 11}}),
                                engine("platformViewIs", {{"viewId", 1}, {"identifier", 10}}),
                                createView(2, {{"$uint8", "0363000000"}}),
                                createView(3, nullptr),
                                createView(4, {{"$uint8", "070178"}}),
                                engine("platformViewIs", {{"viewId", 2}, {"identifier", 11}}),
                                send("NSViewWKWebView.getUrl", {ref(11)}),
                            }));
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
  auto created = results(run, "flutter/platform_views", "create");
  ASSERT_EQ(created.size(), 4u) << run.errors;
  for (const auto& reply : created)
    EXPECT_TRUE(reply.is_null()) << reply;
  EXPECT_EQ(results(run, "lumora_test/webkit", "platformViewIs"),
            (std::vector<json>{true, false, false}));
  // Identifier 99, no parameters, a string: one line each, and the host keeps serving.
  EXPECT_EQ(host.awaitLogLines("names no live web view", 3).size(), 3u) << host.log();
  EXPECT_EQ(replies(run, "NSViewWKWebView.getUrl"), std::vector<json>{json::array({nullptr})});
}

TEST(WebViewViewE2E, LoadsAreObservedUntilTheObserverIsReleased) {
  Host host(testHost());
  // Asks for new values only, which is why the old value is expected to be absent from the change
  // maps further down.
  const json newValue = json::array({ext(129, 0)});
  // The await ends after five notifications, exactly what the first load yields: three progress
  // steps, one URL and one title. Only then is observer 12 released, so the second load can add
  // nothing but the title "U". The title observation is removed before the third load, so "V" must
  // not appear. The describe result is not read; it adds one more round trip after that load,
  // before the run ends.
  auto run = runPeer(
      host,
      with(webView(),
           {
               send("NSObject.pigeon_defaultConstructor", {12}),
               send("NSObject.addObserver", {ref(11), ref(12), "estimatedProgress", newValue}),
               send("NSObject.addObserver", {ref(11), ref(12), "URL", newValue}),
               send("NSObject.addObserver", {ref(11), ref(11), "title", newValue}),
               send("NSViewWKWebView.loadHtmlString", {ref(11), "<title>T</title>", nullptr}),
               send("NSViewWKWebView.getUrl", {ref(11)}),
               send("NSViewWKWebView.getTitle", {ref(11)}),
               send("NSViewWKWebView.getEstimatedProgress", {ref(11)}),
               {{"op", "await"},
                {"channel", kPrefix + "NSObject.observeValue"},
                {"count", 5},
                {"timeoutMs", patienceMilliseconds()}},
               send("PigeonInternalInstanceManager.removeStrongReference", {12}),
               send("NSViewWKWebView.loadHtmlString",
                    {ref(11), "<html><TITLE> U </TITLE></html>", "https://a.invalid/u"}),
               send("NSViewWKWebView.getTitle", {ref(11)}),
               // Never added: refused, and the title observation stays.
               send("NSObject.removeObserver", {ref(11), ref(11), "estimatedProgress"}),
               send("NSObject.removeObserver", {ref(11), ref(11), "title"}),
               send("NSObject.removeObserver", {ref(11), ref(11), "title"}),
               send("NSViewWKWebView.loadHtmlString", {ref(11), "<title>V</title>", nullptr}),
               engine("describe", {{"identifier", 11}}),
           }));
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
  // HTML loaded without a base address reports about:blank.
  EXPECT_EQ(replies(run, "NSViewWKWebView.getUrl"),
            std::vector<json>{json::array({"about:blank"})});
  // The second page writes its tag in capitals and pads the text with spaces, yet the title is
  // "U": tag case is ignored and the surrounding blanks are trimmed.
  EXPECT_EQ(replies(run, "NSViewWKWebView.getTitle"),
            (std::vector<json>{json::array({"T"}), json::array({"U"})}));
  EXPECT_EQ(replies(run, "NSViewWKWebView.getEstimatedProgress"),
            std::vector<json>{json::array({1.0})});

  auto observed = incoming(run, "NSObject.observeValue");
  std::vector<json> progress, urls, titles;
  for (const auto& message : observed) {
    // A notification holds the observer, the key path, the observed object and the change map, in
    // that order. The size is asserted first because the lines below index all four.
    ASSERT_EQ(message.size(), 4u) << message;
    EXPECT_EQ(message[2], ref(11)) << message;  // the observed object
    if (message[1] == "estimatedProgress") progress.push_back(message);
    if (message[1] == "URL") urls.push_back(message);
    if (message[1] == "title") titles.push_back(message);
  }
  // Progress steps of the first load only: the observer was released before the second.
  ASSERT_EQ(progress.size(), 3u) << json(observed).dump();
  for (const auto& message : progress) {
    EXPECT_EQ(message[0], ref(12));
    EXPECT_EQ(changeValue(message[3], 1), 1) << message;
    EXPECT_EQ(changeValue(message[3], 4), "absent") << message;  // old values were not asked for
  }
  // Only the last step has a fixed value; the steps before it may report any progress.
  EXPECT_EQ(changeValue(progress.back()[3], 2), 1.0);
  ASSERT_EQ(urls.size(), 1u);
  // The new URL arrives as a reference to an object the host made, not as text. Its identifier
  // means something to the application only if a URL.pigeon_newInstance message announced it,
  // which the loop below looks for. The type is asserted first so that reading "value" is valid.
  const json url = changeValue(urls[0][3], 2);
  ASSERT_TRUE(url.is_object() && url.value("$ext", 0) == 128) << url;
  bool announced = false;
  for (const auto& message : incoming(run, "URL.pigeon_newInstance"))
    announced = announced || message[0] == url["value"];
  EXPECT_TRUE(announced) << "the URL instance was not announced";
  // The web view observing itself: two titles, then its registration was removed.
  ASSERT_EQ(titles.size(), 2u) << json(observed).dump();
  for (const auto& message : titles)
    EXPECT_EQ(message[0], ref(11)) << message;
  EXPECT_EQ(changeValue(titles[0][3], 2), "T");
  EXPECT_EQ(changeValue(titles[1][3], 2), "U");

  // The replies follow the three removals: estimatedProgress, which 12 observed but 11 never did,
  // then title, then title again. Only the middle one succeeds, so a registration is matched by
  // observer and key path together and can be removed just once.
  auto removed = replies(run, "NSObject.removeObserver");
  ASSERT_EQ(removed.size(), 3u);
  // An error reply has three elements, code, message and details, while a success is a list of
  // one. The size tells them apart before the elements are read.
  ASSERT_EQ(removed[0].size(), 3u) << removed[0];
  EXPECT_EQ(removed[0][0], "observer-not-registered-error");
  const std::string message = removed[0][1];
  EXPECT_NE(message.find("estimatedProgress"), std::string::npos) << message;
  EXPECT_NE(message.find("WKWebView"), std::string::npos) << message;
  EXPECT_EQ(removed[1], json::array({nullptr}));
  EXPECT_EQ(removed[2][0], "observer-not-registered-error");
}

TEST(WebViewViewE2E, HistoryUserAgentAndLoadsThatFail) {
  Host host(testHost());
  // Outcomes are scripted before the loads that use them. /one gets a title, /down fails, and /two
  // is left unscripted but still loads. The history becomes one, two; the failed load adds
  // nothing, and goBack then lands on one, with nothing behind it and two ahead.
  auto run = runPeer(
      host,
      with(webView(),
           {
               engine("scriptLoad", {{"url", "https://a.invalid/one"}, {"title", "One"}}),
               engine("scriptLoad", {{"url", "https://a.invalid/down"}, {"failure", "offline"}}),
               send("URLRequest.pigeon_defaultConstructor", {20, "https://a.invalid/one"}),
               send("URLRequest.pigeon_defaultConstructor", {21, "https://a.invalid/two"}),
               send("URLRequest.pigeon_defaultConstructor", {22, "https://a.invalid/down"}),
               send("NSViewWKWebView.load", {ref(11), ref(20)}),
               send("NSViewWKWebView.load", {ref(11), ref(21)}),
               send("NSViewWKWebView.load", {ref(11), ref(22)}),  // fails: stays on two
               send("NSViewWKWebView.goBack", {ref(11)}),
               send("NSViewWKWebView.canGoBack", {ref(11)}),
               send("NSViewWKWebView.canGoForward", {ref(11)}),
               send("NSViewWKWebView.getUrl", {ref(11)}),
               send("NSViewWKWebView.getTitle", {ref(11)}),
               send("NSViewWKWebView.setCustomUserAgent", {ref(11), "x"}),
               send("NSViewWKWebView.getCustomUserAgent", {ref(11)}),
               send("NSViewWKWebView.setCustomUserAgent", {ref(11), nullptr}),
               send("NSViewWKWebView.getCustomUserAgent", {ref(11)}),
               send("NSViewWKWebView.loadHtmlString", {ref(11), "<p>", "http://[bad"}),
               send("NSViewWKWebView.loadFileUrl", {ref(11), "no/such/file.html", "no/such"}),
               send("NSViewWKWebView.setAllowsLinkPreview", {ref(11), false}),
               send("NSViewWKWebView.setAllowsBackForwardNavigationGestures", {ref(11), true}),
               send("NSViewWKWebView.configuration", {ref(11), 30}),
               engine("describe", {{"identifier", 11}}),
               engine("describe", {{"identifier", 30}}),
               send("NSViewWKWebView.getUrl", {ref(10)}),
           }));
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
  EXPECT_EQ(replies(run, "NSViewWKWebView.canGoBack"), std::vector<json>{json::array({false})});
  EXPECT_EQ(replies(run, "NSViewWKWebView.canGoForward"), std::vector<json>{json::array({true})});
  // The first answer is from the web view after goBack; the second is from the last command, which
  // passes the configuration 10 in place of a web view.
  auto urls = replies(run, "NSViewWKWebView.getUrl");
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0], json::array({"https://a.invalid/one"}));
  EXPECT_EQ(urls[1][0], "invalid-arguments");  // a configuration is no web view
  EXPECT_EQ(replies(run, "NSViewWKWebView.getTitle"), std::vector<json>{json::array({"One"})});
  EXPECT_EQ(replies(run, "NSViewWKWebView.getCustomUserAgent"),
            (std::vector<json>{json::array({"x"}), json::array({nullptr})}));
  auto html = replies(run, "NSViewWKWebView.loadHtmlString");
  ASSERT_EQ(html.size(), 1u);
  // The base address cannot be parsed, so the call itself is refused and no page is loaded.
  EXPECT_EQ(html[0][0], "FWFURLParsingError") << html[0];
  // A missing file is not an error of the call: the reply is the plain success, and the failure
  // appears only as lastError in the state checked below.
  EXPECT_EQ(replies(run, "NSViewWKWebView.loadFileUrl"), std::vector<json>{json::array({nullptr})});

  auto described = results(run, "lumora_test/webkit", "describe");
  ASSERT_EQ(described.size(), 2u);
  const json state = described[0]["state"];
  // The missing file failed its load: still on page one, its URL taken from the current folder.
  EXPECT_EQ(state["url"], "https://a.invalid/one") << state;
  // Going back keeps the entry ahead in the list, and neither failed load, /down or the missing
  // file, was added to it.
  EXPECT_EQ(state["backForwardList"],
            json::array({"https://a.invalid/one", "https://a.invalid/two"}));
  EXPECT_EQ(state["lastError"]["code"], -1100) << state;
  EXPECT_EQ(state["allowsLinkPreview"], false);
  EXPECT_EQ(state["allowsBackForwardNavigationGestures"], true);
  // The agent was set to "x" and then to null, which clears it again.
  EXPECT_EQ(state["customUserAgent"], nullptr);
  // "configuration" registers the very configuration the web view was made with.
  EXPECT_EQ(described[1]["className"], "WKWebViewConfiguration");
  EXPECT_EQ(replies(run, "NSViewWKWebView.configuration"),
            std::vector<json>{json::array({nullptr})});
}

TEST(WebViewViewE2E, JavaScriptResultsInTheOrderOfTheirRules) {
  Host host(testHost());
  // Scripts what the web view answers when this exact source is evaluated. The outcome is merged
  // into the arguments, so an empty object leaves "result" out, which is a different case from a
  // "result" that is null.
  auto script = [](const std::string& source, json outcome) {
    json args{{"webView", 11}, {"source", source}};
    args.update(outcome);
    return engine("scriptJavaScript", args);
  };
  // Only the first two evaluations are sent without waiting, so they overlap. The remaining six
  // run one at a time, which makes their replies safe to index from 2 to 7.
  auto run = runPeer(
      host, with(webView(), {
                                script("s", {{"result", "text"}}),
                                script("n", {{"result", 2.5}}),
                                script("b", {{"result", true}}),
                                script("l", {{"result", json::array({1, 2})}}),
                                script("none", json::object()),
                                script("null", {{"result", nullptr}}),
                                script("bad", {{"error", "boom"}}),
                                send("NSViewWKWebView.evaluateJavaScript", {ref(11), "s"}, true),
                                send("NSViewWKWebView.evaluateJavaScript", {ref(11), "n"}, true),
                                send("NSViewWKWebView.evaluateJavaScript", {ref(11), "b"}),
                                send("NSViewWKWebView.evaluateJavaScript", {ref(11), "l"}),
                                send("NSViewWKWebView.evaluateJavaScript", {ref(11), "none"}),
                                send("NSViewWKWebView.evaluateJavaScript", {ref(11), "null"}),
                                send("NSViewWKWebView.evaluateJavaScript", {ref(11), "bad"}),
                                send("NSViewWKWebView.evaluateJavaScript", {ref(11), "unscripted"}),
                            }));
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
  auto evaluated = replies(run, "NSViewWKWebView.evaluateJavaScript");
  ASSERT_EQ(evaluated.size(), 8u);
  // The two in flight together each got their own reply.
  EXPECT_EQ(std::set<json>(evaluated.begin(), evaluated.begin() + 2),
            (std::set<json>{json::array({"text"}), json::array({2.5})}));
  EXPECT_EQ(evaluated[2], json::array({true}));
  // Text, numbers and booleans come back as they are, but a list is turned into its description,
  // so the reply holds the string "[1, 2]" and not an array.
  EXPECT_EQ(evaluated[3], json::array({"[1, 2]"}));
  // No result answers nil; a JavaScript null is one of the other values: its description.
  EXPECT_EQ(evaluated[4], json::array({nullptr}));
  EXPECT_EQ(evaluated[5], json::array({"null"}));
  // Both failures, the scripted "bad" and the source nobody scripted, make the host announce an
  // error object before the reply can refer to it. Element 0 of the announcement is the
  // identifier, expected again as the third element of the matching reply: errors[0] belongs to
  // evaluated[6], errors[1] to evaluated[7].
  auto errors = incoming(run, "NSError.pigeon_newInstance");
  ASSERT_EQ(errors.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const json expected =
        json::array({"FWFEvaluateJavaScriptError", "Failed evaluating JavaScript.",
                     ref(errors[i][0].get<std::int64_t>())});
    EXPECT_EQ(evaluated[6 + i], expected);
  }
  EXPECT_EQ(errors[0][1], 4);
  EXPECT_EQ(errors[0][2], "WKErrorDomain");
  EXPECT_EQ(errors[1][2], "com.lumora.webkit.simulated");
  // Only the list and the JavaScript null are logged, in the order they were evaluated. The
  // missing result, although also answered with null, leaves no line.
  auto lines =
      host.awaitLogLines("Return type of evaluateJavaScript is not directly supported: ", 2);
  ASSERT_EQ(lines.size(), 2u) << host.log();
  EXPECT_NE(lines[0].find("[1, 2]. Returned description of value.\""), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(": null. Returned description of value.\""), std::string::npos)
      << lines[1];
}

// The version is part of the host's environment, so each round needs a host of its own. Below the
// limit the setter answers with an error and the state stays false; from 13.3 on it succeeds and
// the state becomes true. One flag therefore serves for both the reply and the state.
TEST(WebViewViewE2E, InspectableOnEachSideOfThirteenThree) {
  for (const auto& [version, allowed] :
       std::vector<std::pair<std::string, bool>>{{"13.2", false}, {"13.3", true}}) {
    SCOPED_TRACE(version);
    Host host(testHost({{"LUMORA_OS_VERSION", version}}));
    auto run =
        runPeer(host, with(webView(), {
                                          send("NSViewWKWebView.setInspectable", {ref(11), true}),
                                          engine("describe", {{"identifier", 11}}),
                                      }));
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    auto replied = replies(run, "NSViewWKWebView.setInspectable");
    ASSERT_EQ(replied.size(), 1u);
    if (allowed) {
      EXPECT_EQ(replied[0], json::array({nullptr}));
    } else {
      EXPECT_EQ(replied[0],
                json::array({"FWFUnsupportedVersionError",
                             "`WKWebView.inspectable` requires iOS 16.4, macOS 13.3.", nullptr}));
    }
    auto described = results(run, "lumora_test/webkit", "describe");
    ASSERT_EQ(described.size(), 1u);
    EXPECT_EQ(described[0]["state"]["inspectable"], allowed);
  }
}

TEST(WebViewViewE2E, AssetsLoadFromTheBundleAndAMissingOneLoadsNothing) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  const auto bundle = std::filesystem::temp_directory_path() /
                      ("lumora-webview-bundle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(bundle / "Resources/flutter_assets/www");
  // The stream is a temporary, destroyed at the end of this statement, so the page is written out
  // and closed before any host starts.
  std::ofstream(bundle / "Resources/flutter_assets/www/index.html")
      << "<html><head><title>Index</title></head></html>";
  // Removes the folder on every way out, including an ASSERT that returns early. It is declared
  // ahead of the loop, so each round's host is destroyed before the files go.
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() { std::filesystem::remove_all(path); }
  } cleanup{bundle};

  // Given as an absolute path and as one relative to the folder the host starts in (this
  // test's): the host resolves the relative one once, at start, so the file URLs it hands the
  // engine name the same files.
  const std::string relative =
      std::filesystem::relative(bundle, std::filesystem::current_path()).string();
  // std::filesystem::relative gives an empty path when there is no relative form. Both checks make
  // sure that the second round really passes a relative path, such as ../../tmp/name, and does not
  // repeat the absolute case.
  ASSERT_FALSE(relative.empty());
  ASSERT_NE(relative.front(), '/');
  for (const std::string& given : {bundle.string(), relative}) {
    SCOPED_TRACE(given);
    Host host(testHost({{"LUMORA_BUNDLE", given}}));
    auto run = runPeer(
        host,
        with(webView(), {
                            send("NSViewWKWebView.loadFlutterAsset", {ref(11), "www/index.html"}),
                            engine("describe", {{"identifier", 11}}),
                            send("NSViewWKWebView.loadFlutterAsset", {ref(11), "www/missing.html"}),
                            engine("describe", {{"identifier", 11}}),
                        }));
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
    auto loaded = replies(run, "NSViewWKWebView.loadFlutterAsset");
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0], json::array({nullptr}));
    // The application passes "www/missing.html"; the host looks it up below flutter_assets, and
    // the error names that longer path.
    EXPECT_EQ(loaded[1],
              json::array({"FWFURLParsingError",
                           "Failed to find asset with filepath: `flutter_assets/www/missing.html`.",
                           nullptr}));
    auto described = results(run, "lumora_test/webkit", "describe");
    ASSERT_EQ(described.size(), 2u);
    // Built from the absolute path in both rounds, so the round given a relative bundle passes
    // only if the host resolved it to the same place. The closing slash belongs to the expected
    // read access URL.
    const std::string folder = "file://" + (bundle / "Resources/flutter_assets/www/").string();
    EXPECT_EQ(described[0]["state"]["url"], folder + "index.html");
    EXPECT_EQ(described[0]["state"]["readAccessURL"], folder);
    EXPECT_EQ(described[0]["state"]["title"], "Index");
    // Compares the whole state, so the missing asset may change neither the address and title nor
    // the history or the last error.
    EXPECT_EQ(described[1]["state"], described[0]["state"]);  // nothing loaded
  }
}

}  // namespace
}  // namespace lumora::e2e
