// The product host's web view on the real engine: the host started on a virtual display (an
// Xvfb of the test's own, whose screen is kept in a file), driven as the application's code
// drives it; the host losing that display under a shown page; and the same host without a
// display, on the simulated engine.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/gstreamer/testing/media_fixtures.h"
#include "platform/net/testing/page_data_site.h"
#include "platform/testing/end_server.h"
#include "platform/testing/patience.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/e2e/measurement_fixture.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kPrefix = "dev.flutter.pigeon.webview_flutter_wkwebview.";

json ref(std::int64_t id) {
  return json{{"$ext", 128}, {"value", id}};
}
json ext(int type, json value) {
  return json{{"$ext", type}, {"value", value}};
}
json send(const std::string& method, json message) {
  return json{{"op", "send"}, {"channel", kPrefix + method}, {"message", message}};
}
json answer(const std::string& method, json replies) {
  return json{{"op", "answer"}, {"channel", kPrefix + method}, {"replies", replies}};
}
json await(const std::string& method, int count) {
  return json{{"op", "await"},
              {"channel", kPrefix + method},
              {"count", count},
              {"timeoutMs", patienceMilliseconds()}};
}
// The bound of a wait that holds the host's start (the web engine's processes starting with it)
// and `pages` pages loaded and drawn: a loaded machine may take the patience for each.
double startAndPages(int pages) {
  return (1 + pages) * kPatienceSeconds;
}
// Web view 11 (configuration 10, script handler 20 named "lumora", navigation delegate 40
// allowing everything) loading `url` (request 30).
std::vector<json> showPageWithScriptHandler(const std::string& url) {
  return {{{"op", "answer"}, {"prefix", kPrefix}, {"reply", json::array({nullptr})}},
          answer("WKNavigationDelegate.decidePolicyForNavigationAction", {{ext(135, 0)}}),
          answer("WKNavigationDelegate.decidePolicyForNavigationResponse", {{ext(136, 0)}}),
          send("WKWebViewConfiguration.pigeon_defaultConstructor", {10}),
          send("WKWebViewConfiguration.getUserContentController", {ref(10)}),
          send("WKScriptMessageHandler.pigeon_defaultConstructor", {20}),
          send("WKUserContentController.addScriptMessageHandler", {ref(65536), ref(20), "lumora"}),
          send("NSViewWKWebView.pigeon_defaultConstructor", {11, ref(10)}),
          send("WKNavigationDelegate.pigeon_defaultConstructor", {40}),
          send("NSViewWKWebView.setNavigationDelegate", {ref(11), ref(40)}),
          send("URLRequest.pigeon_defaultConstructor", {30, url}),
          send("NSViewWKWebView.load", {ref(11), ref(30)})};
}
std::vector<json> incoming(const PeerRun& run, const std::string& method) {
  std::vector<json> out;
  for (const auto& line : run.withOp("incoming", kPrefix + method))
    out.push_back(line["message"]);
  return out;
}
std::vector<json> replies(const PeerRun& run, const std::string& method) {
  std::vector<json> out;
  for (const auto& line : run.withOp("reply", kPrefix + method))
    out.push_back(line["reply"]);
  return out;
}

// An Xvfb of the test's own: the display it chose and the file its screen is kept in.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    directory_ = fs::temp_directory_path() / ("lumora-xvfb-" + std::to_string(::getpid()));
    fs::create_directories(directory_);
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
      const std::string fd = std::to_string(fds[1]);
      const std::string fbdir = directory_.string();
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-fbdir",
               fbdir.c_str(), "-nolisten", "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
      number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~VirtualDisplay() {
    end();
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }
  // Ends the X server (as a logout or a restarted display server does) and waits until it has
  // gone: its clients' connections are closed by then.
  void end() {
    if (pid_ <= 0) return;
    platform::testing::endServer(pid_);
    pid_ = -1;
  }
  const std::string& display() const { return display_; }
  fs::path screenFile() const { return directory_ / "Xvfb_screen0"; }

 private:
  fs::path directory_;
  pid_t pid_ = -1;
  std::string display_;
};

// The host on `display`. In sanitizer builds allocations keep their full stacks, so the
// toolkit's one-time allocations meet the suppressions that name its libraries.
std::map<std::string, std::string> displayEnvironment(const VirtualDisplay& display) {
  return {{"DISPLAY", display.display()},
          {"WAYLAND_DISPLAY", ""},
          {"ASAN_OPTIONS", "fast_unwind_on_malloc=0"}};
}

// Under the address sanitizer, the leak check's own tracer faults at the exit of a host that has
// shown a page and then played a clip or lost its display (a fault of the tool, with no report of
// ours). The tests that look at what such a host leaves behind run it without the leak check; the
// other real-engine tests keep it.
void withoutLeakCheck(std::map<std::string, std::string>& environment) {
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  environment["ASAN_OPTIONS"] = std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0";
}

struct Rgb {
  int red, green, blue;
};

// The pixel at (x, y) of the XWD file Xvfb keeps its 24-bit TrueColor screen in: a big-endian
// header (its size first, 25 fields), the colour map (12 bytes an entry), then the rows.
std::optional<Rgb> screenPixel(const fs::path& file, int x, int y) {
  std::ifstream in(file, std::ios::binary);
  unsigned char raw[100];
  if (!in.read(reinterpret_cast<char*>(raw), sizeof raw)) return std::nullopt;
  auto field = [&](int i) {
    return (std::uint32_t(raw[i * 4]) << 24) | (std::uint32_t(raw[i * 4 + 1]) << 16) |
           (std::uint32_t(raw[i * 4 + 2]) << 8) | std::uint32_t(raw[i * 4 + 3]);
  };
  const std::uint32_t bitsPerPixel = field(11);
  if (bitsPerPixel != 32 || field(7) != 0) return std::nullopt;  // least significant byte first
  in.seekg(static_cast<std::streamoff>(field(0) + field(19) * 12 + std::uint64_t(y) * field(12) +
                                       std::uint64_t(x) * 4));
  unsigned char p[4];
  if (!in.read(reinterpret_cast<char*>(p), 4)) return std::nullopt;
  return Rgb{p[2], p[1], p[0]};  // masks ff0000, ff00, ff
}

// Polls the middle of the window (800x600 at the top left) until it shows `expected` (±8), for up
// to kPatienceSeconds: the engine paints a moment after the page has loaded, seconds later on a
// loaded machine.
::testing::AssertionResult middleShows(const VirtualDisplay& display, Rgb expected) {
  const auto deadline = platform::testing::patienceDeadline(kPatienceSeconds);
  std::optional<Rgb> seen;
  for (;;) {
    seen = screenPixel(display.screenFile(), 400, 300);
    if (seen && std::abs(seen->red - expected.red) <= 8 &&
        std::abs(seen->green - expected.green) <= 8 && std::abs(seen->blue - expected.blue) <= 8)
      return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!seen) return ::testing::AssertionFailure() << "the screen file cannot be read";
  return ::testing::AssertionFailure()
         << "rgb(" << seen->red << "," << seen->green << "," << seen->blue << ")";
}

// Two pages in a folder of their own, removed with them, also when a test stops half-way.
struct Pages {
  Pages() = default;
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  ~Pages() {
    std::error_code ignored;
    if (!directory.empty()) fs::remove_all(directory, ignored);
  }
  fs::path directory, first, second;
};
void writePages(Pages& pages) {
  pages.directory = fs::temp_directory_path() / ("lumora-pages-" + std::to_string(::getpid()));
  fs::create_directories(pages.directory);
  pages.first = pages.directory / "first.html";
  pages.second = pages.directory / "second.html";
  std::ofstream(pages.second) << "<html><head><title>Second</title></head>"
                                 "<body style='margin:0;background:rgb(20,40,220)'></body></html>";
  std::ofstream(pages.first)
      << "<html><head><title>First</title></head>"
         "<body style='margin:0;background:rgb(220,30,30)'>"
         "<a id='next' href='second.html'>next</a>"
         "<script>window.addEventListener('load', function() {"
         "window.webkit.messageHandlers.lumora.postMessage('ready'); });</script></body></html>";
}

// Configuration 10 with its controller (65536) and a handler "lumora" (20), web view 11 with a
// navigation delegate (40), an observer (12) of its progress, and platform view 1 showing it;
// then the first page, the scripts, and the link clicked with `linkPolicy` (0 allow, 1 cancel).
std::vector<json> session(const Pages& pages, int linkPolicy) {
  return {
      {{"op", "answer"}, {"prefix", kPrefix}, {"reply", json::array({nullptr})}},
      answer("WKNavigationDelegate.decidePolicyForNavigationAction",
             {{ext(135, 0)}, {ext(135, linkPolicy)}, {ext(135, 0)}}),
      answer("WKNavigationDelegate.decidePolicyForNavigationResponse", {{ext(136, 0)}}),
      send("WKWebViewConfiguration.pigeon_defaultConstructor", {10}),
      send("WKWebViewConfiguration.getUserContentController", {ref(10)}),
      send("WKScriptMessageHandler.pigeon_defaultConstructor", {20}),
      send("WKUserContentController.addScriptMessageHandler", {ref(65536), ref(20), "lumora"}),
      send("NSViewWKWebView.pigeon_defaultConstructor", {11, ref(10)}),
      send("WKNavigationDelegate.pigeon_defaultConstructor", {40}),
      send("NSViewWKWebView.setNavigationDelegate", {ref(11), ref(40)}),
      send("NSObject.pigeon_defaultConstructor", {12}),
      send("NSObject.addObserver",
           {ref(11), ref(12), "estimatedProgress", json::array({ext(129, 0)})}),
      {{"op", "invoke"},
       {"channel", "flutter/platform_views"},
       {"method", "create"},
       {"args",
        {{"id", 1},
         {"viewType", "plugins.flutter.io/webview"},
         {"params", {{"$uint8", "030b000000"}}}}}},
      send("NSViewWKWebView.loadFileUrl",
           {ref(11), pages.first.string(), pages.directory.string()}),
      await("WKScriptMessageHandler.didReceiveScriptMessage", 1),
      await("WKNavigationDelegate.didFinishNavigation", 1),
      send("NSViewWKWebView.evaluateJavaScript", {ref(11), "document.title"}),
      send("NSViewWKWebView.evaluateJavaScript", {ref(11), "1+2"}),
      send("NSViewWKWebView.evaluateJavaScript",
           {ref(11), "document.getElementById('next').click()"}),
      await("WKNavigationDelegate.decidePolicyForNavigationAction", 2),
  };
}

// Which way the link click goes: cancelled (the first page stays) or allowed (the second shows).
struct LinkCase {
  int policy;  // 1 cancel, 0 allow
  bool followed;
  Rgb colour;  // what the window shows at the end
};

// One case a host: each starts the engine, which is most of its time, so the cases run side by
// side where the suite runs in shards.
class WebViewRealEngineLinkE2E : public ::testing::TestWithParam<LinkCase> {};

TEST_P(WebViewRealEngineLinkE2E, TheHostShowsPagesOnTheDisplayAndFollowsTheApplication) {
  const LinkCase& c = GetParam();
  VirtualDisplay display;
  ASSERT_FALSE(display.display().empty()) << "Xvfb did not start";
  Pages pages;
  writePages(pages);
  const std::string firstURL = "file://" + pages.first.string();
  const std::string secondURL = "file://" + pages.second.string();
  const std::string url = c.followed ? secondURL : firstURL;
  {
    HostOptions options;
    options.environment = displayEnvironment(display);
    Host host(options);
    auto commands = session(pages, c.policy);
    if (c.policy == 0) commands.push_back(await("WKNavigationDelegate.didFinishNavigation", 2));
    commands.push_back(send("NSViewWKWebView.getUrl", {ref(11)}));
    auto run = runPeer(host, commands, startAndPages(c.followed ? 2 : 1));
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(host.awaitLogLines("web view engine: WebKitGTK 2.", 1).size(), 1u) << host.log();

    auto announced = incoming(run, "WKScriptMessage.pigeon_newInstance");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0][1], "lumora");
    EXPECT_EQ(announced[0][2], "ready");
    EXPECT_EQ(incoming(run, "WKScriptMessageHandler.didReceiveScriptMessage").size(), 1u);
    auto finished = incoming(run, "WKNavigationDelegate.didFinishNavigation");
    ASSERT_FALSE(finished.empty());
    EXPECT_EQ(finished[0][2], firstURL);
    auto evaluated = replies(run, "NSViewWKWebView.evaluateJavaScript");
    ASSERT_GE(evaluated.size(), 2u);
    EXPECT_EQ(evaluated[0], json::array({"First"}));
    EXPECT_EQ(evaluated[1], json::array({3.0}));
    EXPECT_EQ(replies(run, "NSViewWKWebView.getUrl"), std::vector<json>{json::array({url})});
    bool progressReachedOne = false;
    // [observer, key path, object, change]; the change's new value (key 2) reaches 1.0.
    std::string observed;
    for (const auto& message : incoming(run, "NSObject.observeValue")) {
      observed += message.dump() + "\n";
      if (message[1] != "estimatedProgress" || !message[3].contains("$map")) continue;
      for (const auto& entry : message[3]["$map"]) {
        if (entry[0] == ext(131, 2) && entry[1] == 1.0) progressReachedOne = true;
      }
    }
    EXPECT_TRUE(progressReachedOne) << observed;
    EXPECT_TRUE(middleShows(display, c.colour));
  }
}

INSTANTIATE_TEST_SUITE_P(Links, WebViewRealEngineLinkE2E,
                         ::testing::Values(LinkCase{1, false, Rgb{220, 30, 30}},
                                           LinkCase{0, true, Rgb{20, 40, 220}}),
                         [](const ::testing::TestParamInfo<LinkCase>& paramInfo) {
                           return paramInfo.param.followed ? "Followed" : "Cancelled";
                         });

TEST(WebViewRealEngineE2E, APasswordChallengeIsAnsweredWithTheApplicationsCredential) {
  VirtualDisplay display;
  ASSERT_FALSE(display.display().empty()) << "Xvfb did not start";
  httplib::Server server;
  server.set_keep_alive_max_count(1);
  std::mutex mutex;
  std::vector<std::string> authorizations;
  server.Get("/private", [&](const httplib::Request& request, httplib::Response& response) {
    const std::string given = request.get_header_value("Authorization");
    {
      std::lock_guard lock(mutex);
      authorizations.push_back(given);
    }
    if (given.empty()) {
      response.status = 401;
      response.set_header("WWW-Authenticate", "Basic realm=\"Lumora Realm\"");
      return;
    }
    response.set_content("<title>Inside</title>", "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/private";
  const std::string challenge = "WKNavigationDelegate.didReceiveAuthenticationChallenge";

  std::optional<json> held, space, response, finished;
  PeerRun run;
  {
    HostOptions options;
    options.environment = displayEnvironment(display);
    Host host(options);
    PeerSession peer(host);
    for (const json& command : std::vector<json>{
             {{"op", "answer"}, {"prefix", kPrefix}, {"reply", json::array({nullptr})}},
             answer("WKNavigationDelegate.decidePolicyForNavigationAction", {{ext(135, 0)}}),
             answer("WKNavigationDelegate.decidePolicyForNavigationResponse", {{ext(136, 0)}}),
             {{"op", "answer"}, {"channel", kPrefix + challenge}, {"hold", true}},
             send("WKWebViewConfiguration.pigeon_defaultConstructor", {10}),
             send("NSViewWKWebView.pigeon_defaultConstructor", {11, ref(10)}),
             send("WKNavigationDelegate.pigeon_defaultConstructor", {40}),
             send("NSViewWKWebView.setNavigationDelegate", {ref(11), ref(40)}),
             send("URLRequest.pigeon_defaultConstructor", {20, url}),
             send("NSViewWKWebView.load", {ref(11), ref(20)})})
      ASSERT_TRUE(peer.write(command));
    // The host starts, and the engine asks for the page.
    held = peer.readUntil(
        [&](const json& line) {
          return line.value("op", "") == "incoming" &&
                 line.value("channel", "") == kPrefix + challenge;
        },
        startAndPages(1));
    if (held) {
      peer.write(send("URLAuthenticationChallenge.getProtectionSpace", {(*held)["message"][2]}));
      space = peer.readOp("incoming", kPrefix + "URLProtectionSpace.pigeon_newInstance");
      peer.write(send("URLCredential.withUser", {50, "ann", "s3cret", ext(142, 1)}));
      peer.write(send("AuthenticationChallengeResponse.createAsync", {ext(141, 0), ref(50)}));
      response = peer.readOp("reply", kPrefix + "AuthenticationChallengeResponse.createAsync");
      if (response) {
        peer.write(json{{"op", "reply"},
                        {"incomingId", (*held)["incomingId"]},
                        {"reply", (*response)["reply"]}});
      }
      finished = peer.readOp("incoming", kPrefix + "WKNavigationDelegate.didFinishNavigation");
    }
    run = peer.finish();
  }
  server.stop();
  serving.join();
  ASSERT_TRUE(held) << run.errors;
  ASSERT_TRUE(space);
  const json& fields = (*space)["message"];
  EXPECT_EQ(json(std::vector<json>(fields.begin() + 1, fields.end())),
            json::array({"127.0.0.1", port, "Lumora Realm", "NSURLAuthenticationMethodHTTPBasic"}));
  ASSERT_TRUE(response);
  ASSERT_TRUE(finished);
  EXPECT_EQ((*finished)["message"][2], url);
  ASSERT_FALSE(authorizations.empty());
  EXPECT_EQ(authorizations.back(), "Basic YW5uOnMzY3JldA==");  // ann:s3cret
  auto responses = incoming(run, "HTTPURLResponse.pigeon_newInstance");
  ASSERT_FALSE(responses.empty());
  EXPECT_EQ(responses.back()[1], 200);
}

// The application's cookie goes with the page's request to a loopback server, so it is in the
// engine's own jar; once removed there, the next request goes without it.
TEST(WebViewRealEngineE2E, CookiesAndWebsiteDataAreTheEnginesOwn) {
  VirtualDisplay display;
  ASSERT_FALSE(display.display().empty()) << "Xvfb did not start";
  httplib::Server server;
  server.set_keep_alive_max_count(1);  // no idle connection holds up stop()
  std::mutex mutex;
  std::vector<std::string> sent;  // the Cookie header of each request
  server.Get("/jar", [&](const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(mutex);
      sent.push_back(request.get_header_value("Cookie"));
    }
    response.set_content("<title>Jar</title>", "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/jar";

  HostOptions options;
  options.environment = displayEnvironment(display);
  Host host(options);
  // ext(137, k): the cookie property keys name (6), value (12), domain (3) and path (8);
  // ext(134, 0): the cookies data type.
  const json given = {
      {"$map",
       json::array({json::array({ext(137, 6), "flavour"}), json::array({ext(137, 12), "oat"}),
                    json::array({ext(137, 3), "127.0.0.1"}), json::array({ext(137, 8), "/"})})}};
  auto run =
      runPeer(host,
              {{{"op", "answer"}, {"prefix", kPrefix}, {"reply", json::array({nullptr})}},
               answer("WKNavigationDelegate.decidePolicyForNavigationAction", {{ext(135, 0)}}),
               answer("WKNavigationDelegate.decidePolicyForNavigationResponse", {{ext(136, 0)}}),
               send("WKWebViewConfiguration.pigeon_defaultConstructor", {10}),
               send("NSViewWKWebView.pigeon_defaultConstructor", {11, ref(10)}),
               send("WKNavigationDelegate.pigeon_defaultConstructor", {40}),
               send("NSViewWKWebView.setNavigationDelegate", {ref(11), ref(40)}),
               send("URLRequest.pigeon_defaultConstructor", {20, url}),
               send("WKWebsiteDataStore.defaultDataStore", {30}),
               send("WKWebsiteDataStore.httpCookieStore", {ref(30), 31}),
               send("HTTPCookie.pigeon_defaultConstructor", {1, given}),
               send("WKHTTPCookieStore.setCookie", {ref(31), ref(1)}),
               send("WKHTTPCookieStore.getAllCookies", {ref(31)}),
               send("HTTPCookie.getProperties", {ref(65536)}),
               send("NSViewWKWebView.load", {ref(11), ref(20)}),
               await("WKNavigationDelegate.didFinishNavigation", 1),
               send("WKWebsiteDataStore.removeDataOfTypes", {ref(30), {ext(134, 0)}, 0.0}),
               send("WKHTTPCookieStore.getAllCookies", {ref(31)}),
               // Nothing of the type is left: nothing removed.
               send("WKWebsiteDataStore.removeDataOfTypes", {ref(30), {ext(134, 0)}, 0.0}),
               send("NSViewWKWebView.reload", {ref(11)}),
               await("WKNavigationDelegate.didFinishNavigation", 2)},
              startAndPages(2));
  server.stop();
  serving.join();
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(host.awaitLogLines("web view engine: WebKitGTK 2.", 1).size(), 1u) << host.log();
  EXPECT_EQ(sent, (std::vector<std::string>{"flavour=oat", ""}));
  EXPECT_EQ(replies(run, "WKHTTPCookieStore.setCookie"), std::vector<json>{json::array({nullptr})});
  EXPECT_EQ(
      replies(run, "WKHTTPCookieStore.getAllCookies"),
      (std::vector<json>{json::array({json::array({ref(65536)})}), json::array({json::array()})}));
  auto properties = replies(run, "HTTPCookie.getProperties");
  ASSERT_EQ(properties.size(), 1u);
  for (const auto& pair : given["$map"]) {
    EXPECT_NE(std::find(properties[0][0]["$map"].begin(), properties[0][0]["$map"].end(), pair),
              properties[0][0]["$map"].end())
        << pair << " in " << properties[0].dump();
  }
  EXPECT_EQ(replies(run, "WKWebsiteDataStore.removeDataOfTypes"),
            (std::vector<json>{json::array({true}), json::array({false})}));
}

using platform::testing::filesUnder;
using platform::testing::someFileHolds;

// Every entry under `folder`, folders and links included (not followed), relative to it.
std::vector<std::string> entriesUnder(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error))
    out.push_back(it->path().lexically_relative(folder).string());
  return out;
}

// The permission bits of `path`, as a number.
unsigned modeOf(const fs::path& path) {
  return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::all);
}

// Where the page's data goes: under LUMORA_HOME when it is set, else under the XDG folders of
// HOME, in their lumora folders.
struct DataCase {
  const char* name;
  bool stateRoot;  // LUMORA_HOME set, apart from HOME
};

class WebViewRealEngineDataE2E : public ::testing::TestWithParam<DataCase> {};

// A page writes local storage, a cookie and a cache entry through the product host's real
// engine: each lies in the website data or cache folder of the state root and nothing goes
// elsewhere in HOME; the data store channel removes them from there.
TEST_P(WebViewRealEngineDataE2E, APagesDataLiesWhereTheStateRootSays) {
  const DataCase& c = GetParam();
  VirtualDisplay display;
  ASSERT_FALSE(display.display().empty()) << "Xvfb did not start";
  const fs::path user =
      fs::temp_directory_path() / ("lumora-webdata-home-" + std::to_string(::getpid()));
  fs::remove_all(user);
  fs::create_directories(user);
  struct Remove {
    fs::path folder;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } removeUser{user}, removeRuntime{}, removeState{};

  platform::testing::PageDataSite site;
  ASSERT_TRUE(site.start());
  const std::string& stored = site.stored;
  const std::string& cookie = site.cookie;
  const std::string& cached = site.cached;
  const std::string url = site.url();

  HostOptions options;
  options.environment = displayEnvironment(display);
  options.environment["HOME"] = user.string();
  for (const char* variable : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
    options.environment[variable] = "";
  // As in a desktop session, the runtime folder (where the settings client keeps its shared
  // file) is not in HOME; nor is the graphics driver's shader cache, the driver's own.
  const fs::path runtime = user.string() + "-runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  removeRuntime.folder = runtime;
  options.environment["XDG_RUNTIME_DIR"] = runtime.string();
  options.environment["MESA_SHADER_CACHE_DIR"] = (runtime / "shader-cache").string();
  // The state root apart from HOME, or none.
  const fs::path state = user.string() + "-state";
  removeState.folder = state;
  options.environment["LUMORA_HOME"] = c.stateRoot ? state.string() : "";
  const fs::path data = c.stateRoot ? state / "WebKit" : user / ".local/share/lumora/WebKit";
  const fs::path caches = c.stateRoot ? state / "Caches" : user / ".cache/lumora";
  const fs::path cache = caches / "WebKit";
  // The page data folders are there already, open to all, as an earlier run may have left them.
  for (const auto& folder : {data, caches, cache}) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  Host host(options);
  const json types = {ext(134, 0), ext(134, 2), ext(134, 4)};  // cookies, disk cache, local storage

  PeerSession peer(host);
  for (const json& command : showPageWithScriptHandler(url))
    ASSERT_TRUE(peer.write(command));
  const auto message =
      peer.readOp("incoming", kPrefix + "WKScriptMessage.pigeon_newInstance", startAndPages(1));
  ASSERT_TRUE(message) << host.log();
  EXPECT_EQ((*message)["message"][2], cached);

  // The engine writes to disk a moment after the page ran.
  struct Place {
    const char* what;
    fs::path folder;
    std::string text;
  };
  const std::vector<Place> places = {
      {"local storage", data, stored}, {"cookie", data, cookie}, {"cache entry", cache, cached}};
  auto allThere = [&] {
    return std::all_of(places.begin(), places.end(),
                       [](const Place& p) { return someFileHolds(p.folder, p.text); });
  };
  for (const auto until = platform::testing::patienceDeadline(kPatienceSeconds);
       !allThere() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& place : places) {
    EXPECT_TRUE(someFileHolds(place.folder, place.text))
        << "no " << place.what << " under " << place.folder << "; the state root holds "
        << ::testing::PrintToString(filesUnder(state)) << ", HOME "
        << ::testing::PrintToString(filesUnder(user));
  }
  // Whatever they were, the folders are the user's alone once the engine has written there.
  for (const auto& folder : {data, caches, cache}) {
    EXPECT_EQ(modeOf(folder), 0700u) << folder;
  }
  if (c.stateRoot) {
    EXPECT_EQ(filesUnder(user), std::vector<std::string>{});
  } else {
    // Nothing but the host's own lumora folders in HOME (preferences, application support and
    // caches are the host's own, and are written there too).
    for (const auto& name : filesUnder(user)) {
      EXPECT_TRUE(name.rfind(".local/share/lumora/", 0) == 0 ||
                  name.rfind(".cache/lumora/", 0) == 0 || name.rfind(".config/lumora/", 0) == 0)
          << name;
    }
  }

  // The data store channel removes the page's data from that store: some at first, then none.
  peer.write(send("WKWebsiteDataStore.defaultDataStore", {50}));
  peer.write(send("WKWebsiteDataStore.removeDataOfTypes", {ref(50), types, 0.0}));
  const auto first = peer.readOp("reply", kPrefix + "WKWebsiteDataStore.removeDataOfTypes");
  peer.write(send("WKWebsiteDataStore.removeDataOfTypes", {ref(50), types, 0.0}));
  const auto second = peer.readOp("reply", kPrefix + "WKWebsiteDataStore.removeDataOfTypes");
  ASSERT_TRUE(first && second) << host.log();
  EXPECT_EQ((*first)["reply"], json::array({true}));
  EXPECT_EQ((*second)["reply"], json::array({false}));
  const PeerRun run = peer.finish();
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(host.awaitLogLines("web view engine: WebKitGTK 2.", 1).size(), 1u) << host.log();
}

INSTANTIATE_TEST_SUITE_P(Folders, WebViewRealEngineDataE2E,
                         ::testing::Values(DataCase{"UnderTheStateRoot", true},
                                           DataCase{"UnderTheXdgFolders", false}),
                         [](const ::testing::TestParamInfo<DataCase>& paramInfo) {
                           return std::string(paramInfo.param.name);
                         });

// A user's start: HOME fresh, none of the XDG folders set, with or without a runtime folder and a
// registry of the user's own. The libraries the host loads keep their own files: what the user
// named stays where the user named it, and the rest goes under the state root.
struct LibraryFilesCase {
  const char* name;
  bool usersOwn;  // XDG_RUNTIME_DIR and GST_REGISTRY set by the user, outside HOME
};

class ProductHostLibraryFilesE2E : public ::testing::TestWithParam<LibraryFilesCase> {};

// The product host shows a page that keeps data of every kind and plays a clip with sound: HOME
// holds nothing afterwards, nor does TMPDIR (where the sound client would make its runtime
// folder without one).
TEST_P(ProductHostLibraryFilesE2E, AShownPageAndAPlayedClipLeaveNothingInHome) {
  const LibraryFilesCase& c = GetParam();
  VirtualDisplay display;
  ASSERT_FALSE(display.display().empty()) << "Xvfb did not start";
  const fs::path root =
      fs::temp_directory_path() / ("lumora-library-files-" + std::to_string(::getpid()));
  struct Remove {
    fs::path folder;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } removeRoot{root};
  fs::remove_all(root);
  const fs::path user = root / "home", temporary = root / "tmp", own = root / "own";
  for (const auto& folder : {user, temporary, own / "runtime"})
    fs::create_directories(folder);
  fs::permissions(own / "runtime", fs::perms::owner_all);
  const std::string clip = (root / "clip.webm").string();
  ASSERT_EQ(platform::gstreamer::testing::makeRedBlueClip(clip), "");
  platform::testing::PageDataSite site;
  ASSERT_TRUE(site.start());

  HostOptions options;
  options.environment = displayEnvironment(display);
  options.environment["HOME"] = user.string();
  options.environment["TMPDIR"] = temporary.string();
  withoutLeakCheck(options.environment);
  options.unset = {"XDG_CONFIG_HOME",  "XDG_DATA_HOME",      "XDG_CACHE_HOME",
                   "XDG_STATE_HOME",   "XDG_RUNTIME_DIR",    "GST_REGISTRY",
                   "GST_REGISTRY_1_0", "PULSE_RUNTIME_PATH", "MESA_SHADER_CACHE_DIR"};
  if (c.usersOwn) {
    options.unset = {"XDG_CONFIG_HOME",      "XDG_DATA_HOME",    "XDG_CACHE_HOME",
                     "XDG_STATE_HOME",       "GST_REGISTRY_1_0", "PULSE_RUNTIME_PATH",
                     "MESA_SHADER_CACHE_DIR"};
    options.environment["XDG_RUNTIME_DIR"] = (own / "runtime").string();
    options.environment["GST_REGISTRY"] = (own / "registry.bin").string();
  }
  Host host(options);

  const std::string kVideo = "dev.flutter.pigeon.video_player_avfoundation.";
  const std::string kEvents = "flutter.dev/videoPlayer/videoEvents1";
  PeerSession peer(host);
  for (const json& command : showPageWithScriptHandler(site.url()))
    ASSERT_TRUE(peer.write(command));
  const auto message =
      peer.readOp("incoming", kPrefix + "WKScriptMessage.pigeon_newInstance", startAndPages(1));
  ASSERT_TRUE(message) << host.log();
  EXPECT_EQ((*message)["message"][2], site.cached);

  // The clip has a sound track: playing it opens the desktop's audio output.
  ASSERT_TRUE(peer.write(
      {{"op", "send"},
       {"channel", kVideo + "AVFoundationVideoPlayerApi.createForTextureView"},
       {"message", json::array({ext(130, json::array({"file://" + clip, json::object()}))})}}));
  ASSERT_TRUE(peer.write({{"op", "listen"}, {"channel", kEvents}}));
  const auto initialized = peer.readUntil([&](const json& line) {
    return line.value("channel", "") == kEvents && line.value("op", "") == "event";
  });
  ASSERT_TRUE(initialized) << host.log();
  EXPECT_EQ((*initialized)["event"]["event"], "initialized") << *initialized;
  ASSERT_TRUE(peer.write({{"op", "send"},
                          {"channel", kVideo + "VideoPlayerInstanceApi.play.1"},
                          {"message", json::array()}}));
  const auto completed = peer.readUntil([&](const json& line) {
    return line.value("channel", "") == kEvents &&
           line.value("event", json::object()).value("event", "") == "completed";
  });
  EXPECT_TRUE(completed) << host.log();
  const PeerRun run = peer.finish();
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(host.stop(SIGTERM), std::optional<int>(0)) << host.log();
  EXPECT_EQ(host.awaitLogLines("web view engine: WebKitGTK 2.", 1).size(), 1u) << host.log();
  EXPECT_EQ(host.awaitLogLines("media engine: GStreamer", 1).size(), 1u) << host.log();

  EXPECT_EQ(entriesUnder(user), std::vector<std::string>{});
  EXPECT_EQ(entriesUnder(temporary), std::vector<std::string>{});
  // The media framework's registry, written at its start, is where the user said or under the
  // state root; the runtime folder the host makes only where the user named none.
  const fs::path registry = host.home() / "Caches/gstreamer-1.0/registry.bin";
  EXPECT_EQ(fs::exists(registry), !c.usersOwn) << registry;
  EXPECT_EQ(fs::exists(own / "registry.bin"), c.usersOwn);
  const fs::path runtime = host.home() / "tmp/runtime";
  EXPECT_EQ(fs::is_directory(runtime), !c.usersOwn) << runtime;
  if (!c.usersOwn) {
    EXPECT_EQ(modeOf(runtime), 0700u);
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, ProductHostLibraryFilesE2E,
                         ::testing::Values(LibraryFilesCase{"WithoutARuntimeFolder", false},
                                           LibraryFilesCase{"WithTheUsersOwnFolders", true}),
                         [](const ::testing::TestParamInfo<LibraryFilesCase>& paramInfo) {
                           return std::string(paramInfo.param.name);
                         });

// The X server of a shown page ends under the host (a logout, a restarted display server, a
// dropped remote display), alone or with SIGINT to the host at once (Ctrl-C under xvfb-run ends
// both). The host ends the orderly way, as on SIGTERM: its ending line says why, the socket file
// goes, every event answered before is stored or delivered (none left in a hot journal), or named
// by the exit's line when its bound came first, the web engine's helpers do not outlive it, and
// it exits with the documented status: 4 for the display, 0 when the signal came first.
struct DisplayLossCase {
  const char* name;
  bool sigint;  // SIGINT to the host just before the X server is ended
  int status;
};

// Sanitizer builds store more slowly; the burst still needs far more than one write batch.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDisplayLossBurst = 2000;
#else
constexpr int kDisplayLossBurst = 3000;
#endif

class ProductHostDisplayLossE2E : public MeasurementHostTest,
                                  public ::testing::WithParamInterface<DisplayLossCase> {
 protected:
  ProductHostDisplayLossE2E() : MeasurementHostTest("com.example.display") {}
};

TEST_P(ProductHostDisplayLossE2E, TheHostEndsTheOrderlyWayWithEveryAnsweredEventStored) {
  const DisplayLossCase& c = GetParam();
  VirtualDisplay display;
  ASSERT_FALSE(display.display().empty()) << "Xvfb did not start";
  Pages pages;
  writePages(pages);
  std::map<std::string, std::string> environment = displayEnvironment(display);
  withoutLeakCheck(environment);
  startHost({.environment = environment});
  // One host uses the state root: the exit's line is held to exactly what it left.
  ASSERT_NO_FATAL_FAILURE(awaitTheStartsOwnEvents(0));

  // The first page in platform view 1, on the screen while the application stays connected.
  PeerSession peer(*host_);
  std::vector<json> show = showPageWithScriptHandler("file://" + pages.first.string());
  show.insert(show.end() - 2, json{{"op", "invoke"},
                                   {"channel", "flutter/platform_views"},
                                   {"method", "create"},
                                   {"args",
                                    {{"id", 1},
                                     {"viewType", "plugins.flutter.io/webview"},
                                     {"params", {{"$uint8", "030b000000"}}}}}});
  for (const json& command : show)
    ASSERT_TRUE(peer.write(command));
  ASSERT_TRUE(peer.readOp("incoming", kPrefix + "WKScriptMessageHandler.didReceiveScriptMessage",
                          startAndPages(1)))
      << hostLog();
  EXPECT_TRUE(middleShows(display, Rgb{220, 30, 30}));

  // A burst, every event answered before the display goes. It goes out in parts, each waiting
  // for its last answer, so that neither side's pipe to the peer fills while the other writes.
  constexpr int kPart = 250;
  for (int n = 0; n < kDisplayLossBurst; ++n) {
    json command = logEventCall("burst", {{"id", marker(0, n)}});
    const bool last = n % kPart == kPart - 1 || n == kDisplayLossBurst - 1;
    if (last) {
      command["id"] = n;
    } else {
      command["noWait"] = true;
    }
    ASSERT_TRUE(peer.write(command));
    if (last) {
      ASSERT_TRUE(peer.readUntil([n](const json& line) { return line.value("id", -1) == n; }))
          << hostLog();
    }
  }
  const auto answers =
      std::count_if(peer.lines().begin(), peer.lines().end(), [](const json& line) {
        return line.value("op", "") == "reply" &&
               line.value("channel", "").find(".logEvent") != std::string::npos;
      });
  ASSERT_EQ(answers, kDisplayLossBurst);

  const std::string socket = host_->socketPath();
  if (c.sigint) ::kill(host_->pid(), SIGINT);
  display.end();
  EXPECT_EQ(host_->waitForExit(), std::optional<int>(c.status)) << hostLog();
  const std::string reason =
      c.sigint ? "SIGINT received" : "the display " + display.display() + " went away";
  EXPECT_TRUE(
      logged("ending: " + reason + "; closing the engine socket and finishing measurement work"))
      << hostLog();
  // A loaded machine may store more slowly than the exit's bound allows: its line then names
  // what it left.
  const ExitLeft& left = noteWhatTheExitLeft(hostLog());
  EXPECT_FALSE(host_->logHasSanitizerReport()) << hostLog();
  EXPECT_FALSE(fs::exists(socket)) << socket;
  EXPECT_EQ(host_->processesLeft(kPatienceSeconds), std::vector<std::string>{});
  peer.finish();
  lastLog_ = host_->log();
  host_.reset();
  // No write was left part-way, but one the exit's lines name: events in a write cut short, the
  // delete of bundles the service took, left to the next start, or work still running when the
  // exit's bound came (on a loaded machine, the ending's own upload may still be making its
  // bundle). The next open undoes such a write: the events are then read as it left them, each
  // stored or delivered once.
  const bool stillRunningAtTheBound = contains(
      lastLog_, "measurement work was still running when the exit bound of 5 s was reached");
  if (left.cutShort == 0 && left.takenStillQueued.empty() && !stillRunningAtTheBound) {
    EXPECT_FALSE(fs::exists(database().string() + "-journal")) << lastLog_;
  }
  expectEveryEventOnceOrNamed("burst", kDisplayLossBurst);
}

INSTANTIATE_TEST_SUITE_P(Endings, ProductHostDisplayLossE2E,
                         ::testing::Values(DisplayLossCase{"TheDisplayAlone", false, 4},
                                           DisplayLossCase{"SIGINTAndTheDisplay", true, 0}),
                         [](const ::testing::TestParamInfo<DisplayLossCase>& paramInfo) {
                           return std::string(paramInfo.param.name);
                         });

TEST(WebViewRealEngineE2E, WithoutADisplayTheHostAnswersOnTheSimulatedEngine) {
  HostOptions options;
  options.environment = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  Host host(options);
  auto run =
      runPeer(host, {{{"op", "answer"}, {"prefix", kPrefix}, {"reply", json::array({nullptr})}},
                     send("WKWebViewConfiguration.pigeon_defaultConstructor", {10}),
                     send("NSViewWKWebView.pigeon_defaultConstructor", {11, ref(10)}),
                     send("NSViewWKWebView.loadHtmlString", {ref(11), "<title>T</title>", nullptr}),
                     send("NSViewWKWebView.getTitle", {ref(11)})});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  // No display is no fault (a server has none): a notice, not an error.
  const auto notice = host.awaitLogLines(
      "web view engine: simulated (no display: neither DISPLAY nor WAYLAND_DISPLAY is set); pages "
      "are neither fetched nor shown",
      1);
  ASSERT_EQ(notice.size(), 1u) << host.log();
  EXPECT_NE(notice[0].find("<Default>"), std::string::npos) << notice[0];
  EXPECT_EQ(replies(run, "NSViewWKWebView.getTitle"), std::vector<json>{json::array({"T"})});
}

}  // namespace
}  // namespace lumora::e2e
