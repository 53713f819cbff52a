// A correct start, as a newcomer makes it with the sample bundle and no service configured: the
// log holds no error, says once that the services are not configured, and the analytics start
// banner's debug hint names a switch the host takes without a warning and a README section that
// exists and names that switch.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tests/e2e/e2e_harness.h"

namespace lumora::e2e {
namespace {

using nlohmann::json;

constexpr const char* kAnalytics =
    "dev.flutter.pigeon.zevevidi_analytics_platform_interface.ZevevidiAnalyticsHostApi.";

std::string readme() {
  std::ifstream in(std::string(LUMORA_E2E_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The README section under the heading `title` (up to the next heading).
std::string section(const std::string& text, const std::string& title) {
  const std::regex heading("(^|\n)#+ " + title + "\n");
  std::smatch m;
  if (!std::regex_search(text, m, heading)) return "";
  const std::size_t start = static_cast<std::size_t>(m.position(0) + m.length(0));
  const std::size_t end = text.find("\n#", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool waitForLine(const Host& host, const std::string& text, double seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (!host.logLines(text).empty()) return true;
    ::usleep(10000);
  }
  return false;
}

TEST(CleanStartEndToEndTest, TheSampleBundleStartsWithoutErrorsAndTheDebugHintLeadsSomewhere) {
  const std::string manual = readme();
  ASSERT_FALSE(manual.empty());
  struct Case {
    std::vector<std::string> arguments;
    const char* hintSwitch;  // the switch the banner names: the one that turns debug the other way
    // The host started: the product host, or the test host where the test skips the delay
    // before the experiments fetch (ten seconds after start) on its clock.
    std::string executable;
  };
  const Case cases[] = {
      {{}, "-DIDErizevizoDebugEnabled", hostExecutable()},
      {{"-DIDErizevizoDebugEnabled"}, "-noDIDErizevizoDebugEnabled", testHostExecutable()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    std::map<std::string, std::string> environment{
        {"LUMORA_BUNDLE", std::string(LUMORA_E2E_SOURCE_DIR) + "/samples/Sample.bundle"},
        {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""}};
    for (const char* variable :
         {"LUMORA_INSTALLATIONS_URL", "LUMORA_MEASUREMENT_URL", "LUMORA_ADS_URL",
          "LUMORA_EXPERIMENTS_URL", "LUMORA_SEARCH_ADS_URL"})
      environment[variable] = "";
    Host host(HostOptions{c.executable, c.arguments, environment});
    const PeerRun run =
        runPeer(host, {json{{"op", "send"},
                            {"channel", std::string(kAnalytics) + "getAppInstanceId"},
                            {"message", json::array()}}});
    ASSERT_EQ(run.exitCode, 0) << run.errors << host.log();
    ASSERT_TRUE(waitForLine(host, "[I-ACS023012] Analytics collection enabled", 30)) << host.log();
    if (!c.arguments.empty()) {
      // Debug logging shows the failed fetches of the unconfigured services, at debug level;
      // once they are in, the start has run its course. The experiments fetch waits ten
      // seconds after start: once its alarm is set, the clock moves past them instead.
      ASSERT_TRUE(waitForLine(host, "APMExperimentAlarm scheduled to fire", 30)) << host.log();
      ASSERT_TRUE(advanceHostClock(host, 10).is_object()) << host.log();
      for (const char* fetch : {"[I-ACS820002]", "[I-ACS023129]"}) {
        ASSERT_TRUE(waitForLine(host, fetch, 30)) << fetch << "\n" << host.log();
        for (const auto& line : host.logLines(fetch))
          EXPECT_NE(line.find("<Debug>"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(host.stop(SIGTERM), 0) << host.log();
    const std::string log = host.log();

    for (const char* level : {"<Error>", "<Fault>"})
      EXPECT_EQ(log.find(level), std::string::npos) << level << "\n" << log;
    EXPECT_EQ(log.find("I-COR000005"), std::string::npos) << log;
    EXPECT_EQ(log.find("ignoring unknown"), std::string::npos) << log;
    const auto notice = host.logLines("services not configured (LUMORA_INSTALLATIONS_URL, "
                                      "LUMORA_MEASUREMENT_URL, LUMORA_ADS_URL, "
                                      "LUMORA_EXPERIMENTS_URL, LUMORA_SEARCH_ADS_URL unset)");
    ASSERT_EQ(notice.size(), 1u) << log;
    EXPECT_NE(notice[0].find("<Default>"), std::string::npos) << notice[0];
    // The web view engine is the product host's own (the test host plays it with a double).
    if (c.executable == hostExecutable()) {
      const auto webView = host.logLines("web view engine: simulated (no display");
      ASSERT_EQ(webView.size(), 1u) << log;
      EXPECT_NE(webView[0].find("<Default>"), std::string::npos) << webView[0];
    }

    // The hint: its switch, and a README section that names it.
    const auto hints = host.logLines("[I-ACS023008]");
    ASSERT_EQ(hints.size(), 1u) << log;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(hints[0], m,
                                  std::regex("argument: (-[A-Za-z]+) \\(see \"([^\"]+)\" in the "
                                             "README\\)")))
        << hints[0];
    EXPECT_EQ(m[1].str(), c.hintSwitch);
    const std::string text = section(manual, m[2].str());
    ASSERT_FALSE(text.empty()) << "no README section " << m[2].str();
    EXPECT_NE(text.find("`" + m[1].str() + "`"), std::string::npos) << text;
  }
}

// The path of the program `name` found on PATH; empty when there is none.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/" + name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The process running `executable` that a launcher started as its command (a launcher may start
// short-lived helpers of its own first); -1 when none came.
pid_t launchedChild(pid_t launcher, const std::string& executable) {
  const std::string children =
      "/proc/" + std::to_string(launcher) + "/task/" + std::to_string(launcher) + "/children";
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(children);
    for (pid_t child = 0; in >> child;) {
      std::ifstream command("/proc/" + std::to_string(child) + "/cmdline");
      std::string program;
      if (std::getline(command, program, '\0') && program == executable) return child;
    }
    ::usleep(10000);
  }
  return -1;
}

// With no service configured nothing leaves the machine: through the start, the requests of
// every service and the exit, the host (every thread and child, traced) asks no resolver about
// its services' ".invalid" hosts and opens no Internet socket.
TEST(CleanStartEndToEndTest, NoServiceConfiguredMakesNoNameLookup) {
  const std::string tracer = onPath("strace");
  if (tracer.empty()) GTEST_SKIP() << "needs strace (scripts/install-deps installs it)";
  std::string pattern = (std::filesystem::temp_directory_path() / "lumora-trace-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  struct Folder {
    std::filesystem::path path;
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } folder{pattern};
  const std::string trace = (folder.path / "trace").string();

  std::map<std::string, std::string> environment{
      {"LUMORA_BUNDLE", std::string(LUMORA_E2E_SOURCE_DIR) + "/samples/Sample.bundle"},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""}};
  for (const char* variable : {"LUMORA_INSTALLATIONS_URL", "LUMORA_MEASUREMENT_URL",
                               "LUMORA_ADS_URL", "LUMORA_EXPERIMENTS_URL", "LUMORA_SEARCH_ADS_URL"})
    environment[variable] = "";
  // The leak check of an address-sanitizer build attaches to the host's threads at exit, as the
  // tracer already has: only one of them can.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  environment["ASAN_OPTIONS"] = std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0";
  {
    // The test host, so its clock can skip the experiments fetch's delay; debug logging shows
    // each failed fetch.
    Host host(HostOptions{testHostExecutable(),
                          {"-DIDErizevizoDebugEnabled"},
                          environment,
                          {tracer, "-f", "-qq", "-e", "trace=network", "-o", trace}});
    // The tracer ends when the host does; stopping the tracer would leave the host running.
    struct Stopper {
      pid_t pid;
      ~Stopper() {
        if (pid > 0) ::kill(pid, SIGKILL);
      }
    } traced{launchedChild(host.pid(), testHostExecutable())};
    ASSERT_GT(traced.pid, 0) << host.log();

    const PeerRun run =
        runPeer(host, {json{{"op", "send"},
                            {"channel", std::string(kAnalytics) + "getAppInstanceId"},
                            {"message", json::array()}}});
    ASSERT_EQ(run.exitCode, 0) << run.errors << host.log();
    // The installation's registration and the measurement configuration's fetch failed; the
    // experiments fetch, which waits for the latter, comes once the clock has skipped its delay.
    for (const char* fetch :
         {"APMExperimentAlarm scheduled to fire", "[I-FIS001002]", "[I-ACS023129]"})
      ASSERT_TRUE(waitForLine(host, fetch, 30)) << fetch << "\n" << host.log();
    ASSERT_TRUE(advanceHostClock(host, 10).is_object()) << host.log();
    ASSERT_TRUE(waitForLine(host, "[I-ACS820002]", 30)) << host.log();
    ASSERT_EQ(::kill(traced.pid, SIGTERM), 0);
    EXPECT_EQ(host.waitForExit(10), 0) << host.log();
    traced.pid = -1;
    // Each request failed at once as one to a host that does not exist.
    const auto failures = host.logLines("Encounter network error");
    EXPECT_FALSE(failures.empty()) << host.log();
    for (const auto& line : failures)
      EXPECT_NE(line.find("Domain=NSURLErrorDomain Code=-1003"), std::string::npos) << line;
  }

  std::ifstream in(trace);
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);)
    calls.push_back(line);
  // The tracer saw the host's own sockets (its engine socket) ...
  ASSERT_TRUE(std::any_of(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.find("engine.sock") != c.npos; }))
      << calls.size() << " calls traced";
  // ... and nothing that asks a resolver: no Internet socket (a query to a name server is one),
  // no local resolver service. (The name cache's socket also serves user records: no sign by
  // itself.)
  for (const auto& call : calls) {
    for (const char* sign : {"AF_INET", "resolve"})
      EXPECT_EQ(call.find(sign), std::string::npos) << call;
  }
}

}  // namespace
}  // namespace lumora::e2e
