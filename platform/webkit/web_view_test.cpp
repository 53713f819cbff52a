/*
 * Exercises key-value observing on a small observable object, then title parsing, page loads,
 * history and script evaluation on a web view, and last the reports an engine makes to the view.
 * Recorder turns a notification into one line of text, so a single comparison covers the count,
 * order and content of what was delivered. Loads are checked straight after the call, while
 * evaluations complete only once the test environment's loop is run.
 */
#include "platform/webkit/web_view.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/assertion.h"
#include "platform/dispatch/testing/test_environment.h"

namespace platform::webkit {
namespace {

using platform::Value;
namespace kvo = key_value_observing;

// Records every notification as "keyPath change".
class Recorder : public NativeObject {
 public:
  void observeValue(const std::string& keyPath, const std::shared_ptr<NativeObject>& object,
                    const platform::ValueMap& change) override {
    seen.push_back(keyPath + " " + Value(change).debugString());
    objects.push_back(object.get());
  }
  std::vector<std::string> seen;
  std::vector<const NativeObject*> objects;
};

// An object with one observable value, "v".
class Observed : public NativeObject {
 public:
  Value valueForKey(const std::string& keyPath) const override {
    return keyPath == "v" ? value : Value();
  }
  // Stores the new value before announcing it, so an observer that reads back through valueForKey
  // sees the new one.
  void set(Value next) {
    Value old = value;
    value = next;
    didChangeValueForKey("v", old, next);
  }
  Value value{1};
};

std::string change(std::initializer_list<std::pair<const Value, Value>> entries) {
  return Value(platform::ValueMap(entries)).debugString();
}

TEST(KeyValueObservingTest, EachOptionBitAsThePlatformHonoursIt) {
  struct Case {
    std::uint64_t options;
    std::vector<std::string> expected;  // after registering, then after set(2)
  };
  const Value kind(kvo::kKindKey), newKey(kvo::kNewKey), oldKey(kvo::kOldKey),
      prior(kvo::kNotificationIsPriorKey);
  // Options of 0 still deliver a notification, holding the kind alone. With kNew and kInitial,
  // registering reports new = 1, the value already there, and set(2) then reports new = 2. With
  // kPrior the change is reported twice: first with the prior mark and the old value but no new
  // one, although kNew was asked for, then with old 1 and new 2 and no mark.
  const std::vector<Case> cases = {
      {0, {"v " + change({{kind, Value(1)}})}},
      {kvo::kNew, {"v " + change({{kind, Value(1)}, {newKey, Value(2)}})}},
      {kvo::kOld, {"v " + change({{kind, Value(1)}, {oldKey, Value(1)}})}},
      {kvo::kNew | kvo::kInitial,
       {"v " + change({{kind, Value(1)}, {newKey, Value(1)}}),
        "v " + change({{kind, Value(1)}, {newKey, Value(2)}})}},
      {kvo::kInitial, {"v " + change({{kind, Value(1)}}), "v " + change({{kind, Value(1)}})}},
      {kvo::kPrior | kvo::kOld | kvo::kNew,
       {"v " + change({{kind, Value(1)}, {prior, Value(true)}, {oldKey, Value(1)}}),
        "v " + change({{kind, Value(1)}, {newKey, Value(2)}, {oldKey, Value(1)}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    auto observed = std::make_shared<Observed>();
    auto recorder = std::make_shared<Recorder>();
    observed->addObserver(recorder, "v", c.options);
    // Nothing changes "other", so this registration must add no lines. kInitial is masked out
    // because it reports at registration and would add one.
    observed->addObserver(recorder, "other", c.options & ~kvo::kInitial);
    observed->set(Value(2));
    EXPECT_EQ(recorder->seen, c.expected);
    for (auto* object : recorder->objects)
      EXPECT_EQ(object, observed.get());
  }
}

TEST(KeyValueObservingTest, RemovalNeedsARegistrationAndObserversAreHeldWeakly) {
  auto observed = std::make_shared<Observed>();
  auto recorder = std::make_shared<Recorder>();
  EXPECT_FALSE(observed->removeObserver(*recorder, "v"));
  observed->addObserver(recorder, "v", kvo::kNew);
  // The same observer and key registered twice make two registrations, and a successful removal
  // takes off one: after the first removal one still hears set(2), after the second none is left,
  // and a third returns false.
  observed->addObserver(recorder, "v", kvo::kNew);
  EXPECT_EQ(observed->observationCount("v"), 2u);
  EXPECT_FALSE(observed->removeObserver(*recorder, "w"));
  EXPECT_TRUE(observed->removeObserver(*recorder, "v"));
  observed->set(Value(2));
  EXPECT_EQ(recorder->seen.size(), 1u);  // the second registration still hears
  EXPECT_TRUE(observed->removeObserver(*recorder, "v"));
  EXPECT_FALSE(observed->removeObserver(*recorder, "v"));

  auto shortLived = std::make_shared<Recorder>();
  observed->addObserver(shortLived, "v", kvo::kNew);
  std::weak_ptr<Recorder> weak = shortLived;
  shortLived.reset();
  EXPECT_TRUE(weak.expired());  // the registration kept nothing alive
  EXPECT_EQ(observed->observationCount("v"), 0u);
  observed->set(Value(3));  // and notifying skips it
}

TEST(WebViewTest, TitleOfDocument) {
  // Tag names match in any letter case and may carry attributes, and white space around the text
  // is trimmed. An empty title gives an empty string, which differs from nullopt, the result when
  // the tag is absent or never closed.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"<title>T</title>", "T"},
      {"<html><HEAD><Title lang=en>\n  Two words \t</TITLE>", "Two words"},
      {"<titles>no</titles><title>yes</title>", "yes"},
      {"<title></title>", ""},
      {"<title>never closed", std::nullopt},
      {"<p>none</p>", std::nullopt},
  };
  for (const auto& [html, title] : cases)
    EXPECT_EQ(titleOfDocument(html), title) << html;
}

TEST(WebViewTest, LoadsStepProgressKeepHistoryAndPublishTheirChanges) {
  auto webView = std::make_shared<WebView>(nullptr);
  auto recorder = std::make_shared<Recorder>();
  for (const char* key : {"estimatedProgress", "title", "URL", "canGoBack", "canGoForward"})
    webView->addObserver(recorder, key, kvo::kNew);
  EXPECT_FALSE(webView->url());
  ASSERT_NE(webView->configuration(), nullptr);

  webView->loadHTMLString("<title>A</title>", std::nullopt);
  EXPECT_EQ(webView->url()->absoluteString(), "about:blank");
  EXPECT_EQ(webView->title(), "A");
  EXPECT_EQ(webView->estimatedProgress(), 1.0);
  std::vector<std::string> keys;
  for (const auto& line : recorder->seen)
    keys.push_back(line.substr(0, line.find(' ')));
  // One load reports progress twice, then the address, then the title, and progress once more at
  // the end. canGoBack and canGoForward are observed too but do not appear, because a first page
  // leaves nowhere to go in either direction.
  EXPECT_EQ(keys, (std::vector<std::string>{"estimatedProgress", "estimatedProgress", "URL",
                                            "title", "estimatedProgress"}));

  webView->loadHTMLString("<title>B</title>", platform::URL::parse("https://b.invalid/"));
  EXPECT_TRUE(webView->canGoBack());
  webView->goBack();
  EXPECT_EQ(webView->title(), "A");
  EXPECT_FALSE(webView->canGoBack());
  EXPECT_TRUE(webView->canGoForward());
  webView->goForward();
  EXPECT_EQ(webView->url()->absoluteString(), "https://b.invalid/");
  EXPECT_EQ(webView->title(), "B");

  // A new load drops the pages ahead of the current one.
  webView->goBack();
  // The outcome is set on the class and found by address, so it has to be in place before
  // loadRequest. The history is A, B with A current; loading c.invalid removes B, which is why
  // canGoForward turns false. A 404 with a title still counts as a loaded page and sets the title
  // and status code.
  WebView::scriptLoad("https://c.invalid/", {404, "Missing", std::nullopt});
  webView->loadRequest(URLRequest(*platform::URL::parse("https://c.invalid/")));
  EXPECT_FALSE(webView->canGoForward());
  EXPECT_EQ(webView->title(), "Missing");
  EXPECT_EQ(webView->engineState()[Value("statusCode")], Value(404));
}

TEST(WebViewTest, FailedLoadsKeepThePageAndLocalFilesGiveTheirTitle) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("lumora-web-view-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the view reads it.
  std::ofstream(folder / "page.html") << "<title>Local</title>";
  auto webView = std::make_shared<WebView>(nullptr);
  const auto access = *platform::URL::fileURLWithPath(folder.string(), true);

  webView->loadFileURL(*platform::URL::fileURLWithPath((folder / "page.html").string()), access);
  EXPECT_EQ(webView->title(), "Local");
  EXPECT_EQ(webView->engineState()[Value("readAccessURL")], Value(access.absoluteString()));
  // gone.html was never written and the next address is scripted with an error, so both loads
  // fail. Title and progress stay as the good load left them, and canGoBack being false shows that
  // neither attempt entered the history.
  webView->loadFileURL(*platform::URL::fileURLWithPath((folder / "gone.html").string()), access);
  WebView::scriptLoad("https://down.invalid/", {200, std::nullopt, "offline"});
  webView->loadRequest(URLRequest(*platform::URL::parse("https://down.invalid/")));
  EXPECT_EQ(webView->title(), "Local");
  EXPECT_FALSE(webView->canGoBack());
  EXPECT_EQ(webView->estimatedProgress(), 1.0);
  std::filesystem::remove_all(folder);
}

TEST(WebViewTest, EvaluationsCompleteOnALaterTurnEachWithItsOwnOutcome) {
  platform::TestEnvironment env;
  auto webView = std::make_shared<WebView>(nullptr);
  // Outcomes are matched to the script text. A missing result with a null error means the script
  // finished without a value, which record turns into "none", while text that was never scripted
  // completes with an error.
  webView->scriptJavaScript("1+1", {Value(2), nullptr});
  webView->scriptJavaScript("void 0", {std::nullopt, nullptr});
  std::vector<std::string> outcomes;
  auto record = [&](std::optional<Value> result, platform::ErrorPtr error) {
    outcomes.push_back(error ? error->domain : result ? result->debugString() : "none");
  };
  webView->evaluateJavaScript("1+1", record);
  webView->evaluateJavaScript("void 0", record);
  webView->evaluateJavaScript("unscripted()", record);
  EXPECT_TRUE(outcomes.empty());
  env.runUntilIdle();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"2", "none", kSimulatedEngineErrorDomain}));
}

// An engine that does nothing; its factory hands the test the client the web view gave it.
class IdleEngine : public WebEngine {
 public:
  std::optional<platform::URL> url() const override { return std::nullopt; }
  std::optional<std::string> title() const override { return std::nullopt; }
  double estimatedProgress() const override { return 0; }
  bool canGoBack() const override { return false; }
  bool canGoForward() const override { return false; }
  std::optional<std::int64_t> statusCode() const override { return std::nullopt; }
  void loadRequest(const URLRequest&) override {}
  void loadHTMLString(const std::string&, const std::optional<platform::URL>&) override {}
  void loadFileURL(const platform::URL&, const platform::URL&) override {}
  void goBack() override {}
  void goForward() override {}
  void reload() override {}
  void evaluateJavaScript(const std::string&, JavaScriptCompletion) override {}
  void setCustomUserAgent(const std::optional<std::string>&) override {}
  void setInspectable(bool) override {}
  void show() override {}
};

class ClientCapturingFactory : public WebEngineFactory {
 public:
  // Keeps the client's address without owning it, so the test holds on to its web view for as long
  // as it calls the client.
  std::unique_ptr<WebEngine> create(WebEngineClient& theClient,
                                    const std::shared_ptr<WebViewConfiguration>&) override {
    client = &theClient;
    return std::make_unique<IdleEngine>();
  }
  WebEngineClient* client = nullptr;
};

// A real engine reports on the main thread; a report from anywhere else is reported by name.
TEST(WebViewEngineClientTest, ReportsOffTheMainThreadAreReported) {
  TestEnvironment env;
  auto factory = std::make_shared<ClientCapturingFactory>();
  setWebEngineFactory(factory);
  auto webView = std::make_shared<WebView>(nullptr);
  // The factory is needed only while the view is constructed; clearing it here keeps it from views
  // made by later tests in the process.
  setWebEngineFactory(nullptr);
  ASSERT_NE(factory->client, nullptr);
  ScopedAssertionCapture capture;
  factory->client->engineProgressChanged(0.25);
  EXPECT_EQ(capture.count(), 0u);
  // Joining before the capture is read means both reports have been made by then, in call order.
  std::thread([&] {
    factory->client->engineProgressChanged(0.5);
    factory->client->engineDidStartProvisionalNavigation();
  }).join();
  std::vector<std::string> reported;
  // Cutting a message at this phrase leaves the method name. Were the phrase absent, the whole
  // message would be kept and the comparison would not match.
  for (const auto& failure : capture.failures())
    reported.push_back(
        failure.message.substr(0, failure.message.find(" belongs to the main thread")));
  EXPECT_EQ(reported, (std::vector<std::string>{"engineProgressChanged",
                                                "engineDidStartProvisionalNavigation"}));
  capture.clear();
  // Whatever the two calls left queued for the main loop runs now, and must raise no further
  // assertion there.
  env.runUntilIdle();
  EXPECT_EQ(capture.count(), 0u);
}

}  // namespace
}  // namespace platform::webkit
