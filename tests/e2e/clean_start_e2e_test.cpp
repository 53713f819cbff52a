// A correct start, as a newcomer makes it with the sample bundle and no service configured: the
// log holds no error, says once that the services are not configured, and the analytics start
// banner's debug hint names a switch the host takes without a warning and a README section that
// exists and names that switch.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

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

}  // namespace
}  // namespace lumora::e2e
