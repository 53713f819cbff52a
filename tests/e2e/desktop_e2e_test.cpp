// Package information and the screen retriever, through the real host and lumora-peer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/core/value.h"
#include "platform/foundation/property_list.h"
#include "tests/e2e/e2e_harness.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::Value;

// A null `args` is left out of the command altogether, so a caller cannot send an explicit JSON
// null through this helper.
json invoke(const std::string& channel, const std::string& method, json args = nullptr) {
  json command{{"op", "invoke"}, {"channel", channel}, {"method", method}};
  if (!args.is_null()) command["args"] = std::move(args);
  return command;
}

// Sets a file's access and modification times to `seconds` since 1970 (fractions kept).
void setFileTime(const fs::path& path, double seconds) {
  // Floor, not truncation, keeps the nanoseconds in the 0 to 999999999 range that utimensat
  // demands for times before 1970 too: -0.0015 becomes -1 whole second plus 998500000 ns.
  double whole = std::floor(seconds);
  timespec t{static_cast<time_t>(whole), static_cast<long>(std::lround((seconds - whole) * 1e9))};
  timespec times[2] = {t, t};
  // ASSERT leaves only this function, and needs it to return void; the caller carries on after a
  // failure, though the test is marked failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// What `stat` prints for `format` (e.g. "%.3W"), trimmed.
std::string statField(const fs::path& path, const std::string& format) {
  std::string command = "stat -c '" + format + "' '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "";
  char buffer[128] = {};
  // Only the first line is read, at most 127 characters of it; a command that prints nothing to
  // its output yields an empty string.
  std::string out = std::fgets(buffer, sizeof buffer, pipe) ? buffer : "";
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out;
}

// "1700000000.123" -> "1700000000123".
std::string secondsTextToMillis(std::string text) {
  // Dropping the dot multiplies by 1000 only because the text carries exactly three decimals,
  // which the "%.3" formats of the callers ensure.
  text.erase(std::remove(text.begin(), text.end(), '.'), text.end());
  return text;
}

constexpr const char* kPackageInfo = "dev.dovecresthalyard.plus/package_info";

// Gives each test a temporary bundle of its own with known property list values and a fixed
// modification time. A test hands the folder to its host through LUMORA_BUNDLE and compares what
// getAll() brings back.
class PackageInfoEndToEndTest : public ::testing::Test {
 protected:
  PackageInfoEndToEndTest() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "lumora-bundle-XXXXXX").string();
    // mkdtemp writes the unique name over the X's in place, hence the mutable string rather than a
    // constant.
    root_ = ::mkdtemp(pattern.data());
    bundle_ = root_ / "Lumora.bundle";
    fs::create_directories(bundle_ / "Resources");
    platform::writePropertyListFile((bundle_ / "Info.plist").string(),
                                    Value::map({{"CFBundleIdentifier", "org.lumora.test"},
                                                {"CFBundleName", "Lumora Test"},
                                                {"CFBundleShortVersionString", "1.2.3"},
                                                {"CFBundleVersion", "45"}}),
                                    platform::PropertyListFormat::Xml);
    // This has to come last: creating Resources and Info.plist inside the folder sets its
    // modification time to now.
    setFileTime(bundle_, 1700000000.5);
  }
  // The host is a local of the test body, so it has been stopped and destroyed before the bundle
  // goes.
  ~PackageInfoEndToEndTest() override { fs::remove_all(root_); }

  // Each call runs a new lumora-peer against the same host. With no answer it returns a null JSON,
  // which differs from the values the tests expect, so the comparison fails instead of an index
  // going out of range.
  json getAll(Host& host) {
    auto run = runPeer(host, {invoke(kPackageInfo, "getAll")});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    auto results = run.withOp("result", kPackageInfo);
    return results.empty() ? json() : results[0]["result"];
  }

  fs::path root_;
  fs::path bundle_;
};

TEST_F(PackageInfoEndToEndTest, OutsideASandboxBothTimesAreTheBundlesModificationTime) {
  Host host(HostOptions{hostExecutable(), {}, {{"LUMORA_BUNDLE", bundle_.string()}}});
  json expected = {{"appName", "Lumora Test"},     {"packageName", "org.lumora.test"},
                   {"version", "1.2.3"},           {"buildNumber", "45"},
                   {"installerStore", nullptr},    {"installTime", "1700000000500"},
                   {"updateTime", "1700000000500"}};
  EXPECT_EQ(getAll(host), expected);

  // Milliseconds are truncated toward zero.
  const std::pair<double, const char*> dates[] = {{1.5, "1500"}, {-0.0015, "-1"}};
  // -0.0015 s is -1.5 ms, which tells truncation (-1) from rounding down (-2). The host keeps
  // running between the rounds, so it must read the folder's time again for each call.
  for (const auto& [seconds, text] : dates) {
    setFileTime(bundle_, seconds);
    EXPECT_EQ(getAll(host)["updateTime"], text) << seconds;
  }
  // A method the channel doesn't know must be answered with notImplemented, not with an error or
  // silence.
  auto run = runPeer(host, {invoke(kPackageInfo, "getEverything")});
  EXPECT_EQ(run.withOp("notImplemented", kPackageInfo).size(), 1u);
  // stop() gives no value when the host had to be killed or ended by a signal, so this demands an
  // orderly exit with code 0.
  EXPECT_EQ(host.stop(SIGTERM), 0) << host.log();
}

TEST_F(PackageInfoEndToEndTest, InASandboxTheInstallTimeIsTheDocumentsFolderBirth) {
  Host host(HostOptions{hostExecutable(),
                        {},
                        {{"LUMORA_BUNDLE", bundle_.string()}, {"APP_SANDBOX_CONTAINER_ID", ""}}});
  // Without the folder the update time stands in.
  EXPECT_EQ(getAll(host)["installTime"], "1700000000500");

  fs::path documents = host.home() / "Documents";
  // Created only after the first query, so one running host shows both the fallback and the
  // folder's own time.
  fs::create_directories(documents);
  std::string birth = statField(documents, "%.3W");
  // stat has several ways to say that the birth time is unknown, depending on its version and the
  // file system. The status change time (%Z) is then expected instead; for a folder just made it
  // is the moment of creation.
  if (birth.empty() || birth == "0" || birth == "0.000" || birth == "-") {
    birth = statField(documents, "%.3Z");
  }
  json info = getAll(host);
  EXPECT_EQ(info["installTime"], secondsTextToMillis(birth));
  EXPECT_EQ(info["updateTime"], "1700000000500");
  EXPECT_EQ(host.stop(SIGTERM), 0) << host.log();
}

constexpr const char* kScreens = "dev.quillmotive.plugins/screen_retriever";
constexpr const char* kScreenEvents = "dev.quillmotive.plugins/screen_retriever_event";

// Commands for the simulated window server, used here with the test host. Its answers come on a
// channel of their own, so they never count among the kScreens results.
json server(const std::string& method, json args = json::object()) {
  return invoke("lumora_test/window_server", method, std::move(args));
}

// Coordinates have their origin at the bottom left with y growing upward. The menu bar therefore
// shortens the visible height and leaves visibleY alone: 1080 high with a 25 point menu gives
// 1055, starting 25 below the top.
json screen(double x, double y, double w, double h, double menu, int number, const char* name) {
  return {{"x", x},           {"y", y},        {"width", w},        {"height", h},
          {"visibleX", x},    {"visibleY", y}, {"visibleWidth", w}, {"visibleHeight", h - menu},
          {"number", number}, {"name", name}};
}

TEST(ScreenRetrieverEndToEndTest, DisplaysCursorAndConnectionEvents) {
  Host host(HostOptions{testHostExecutable(), {}, {}});
  json one = json::array({screen(0, 0, 1920, 1080, 25, 1, "Simulated Display")});
  json two = one;
  two.push_back(screen(1920, 0, 1280, 1024, 0, 2, "Second"));
  // The order is the test: a screen is added while listening, removed and added again after the
  // cancel, then both are removed one by one under a second listen. Results are checked below by
  // their position among the kScreens calls.
  auto run = runPeer(host, {
                               invoke(kScreens, "getPrimaryDisplay"),
                               server("setMouseLocation", {{"x", 100}, {"y", 30}}),
                               invoke(kScreens, "getCursorScreenPoint"),
                               {{"op", "listen"}, {"channel", kScreenEvents}},
                               server("setScreens", {{"screens", two}}),
                               invoke(kScreens, "getAllDisplays"),
                               {{"op", "cancel"}, {"channel", kScreenEvents}},
                               server("setScreens", {{"screens", one}}),
                               server("setScreens", {{"screens", two}}),
                               {{"op", "listen"}, {"channel", kScreenEvents}},
                               server("setScreens", {{"screens", one}}),
                               server("setScreens", {{"screens", json::array()}}),
                               invoke(kScreens, "getPrimaryDisplay"),
                               invoke(kScreens, "getAllDisplays"),
                               invoke(kScreens, "getCursorScreenPoint"),
                           });
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  auto results = run.withOp("result", kScreens);
  ASSERT_EQ(results.size(), 6u);
  json primary = json::parse(R"({"id":"1","name":"Simulated Display",
      "size":{"width":1920.0,"height":1080.0},"visiblePosition":{"dx":0.0,"dy":25.0},
      "visibleSize":{"width":1920.0,"height":1055.0}})");
  EXPECT_EQ(results[0]["result"], primary);
  // The answer is measured from the top: 1080 - 30 = 1050.
  EXPECT_EQ(results[1]["result"], json::parse(R"({"dx":100.0,"dy":1050.0})"));
  const json& displays = results[2]["result"]["displays"];
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[0], primary);
  EXPECT_EQ(displays[1]["id"], "2");
  // The second screen's visible top lies 56 points below the first screen's top.
  EXPECT_EQ(displays[1]["visiblePosition"], json::parse(R"({"dx":1920.0,"dy":56.0})"));
  EXPECT_TRUE(results[3]["result"].is_null());
  EXPECT_EQ(results[4]["result"], json::parse(R"({"displays":[]})"));
  // The mouse hasn't moved, but with no screen left the top edge counts as 0: 0 - 30 = -30.
  EXPECT_EQ(results[5]["result"], json::parse(R"({"dx":100.0,"dy":-30.0})"));

  std::vector<std::string> events;
  for (const auto& e : run.withOp("event", kScreenEvents))
    events.push_back(e["event"]["type"]);
  // Nothing while nobody listened; the count still followed the plugged-in screen.
  EXPECT_EQ(events,
            (std::vector<std::string>{"display-added", "display-removed", "display-removed"}));
  EXPECT_EQ(host.stop(SIGTERM), 0) << host.log();
}

TEST(ScreenRetrieverEndToEndTest, CursorTopIsTheLowestTopEdgeAmongTheScreens) {
  Host host(HostOptions{testHostExecutable(), {}, {{"LUMORA_OS_VERSION", "10.14"}}});
  // Top edges are y plus height: 1080 for the first screen, -200 + 1000 = 800 for the second. The
  // lower one gives 800 - 100 = 700, where the mouse's own screen would give 980.
  json screens = json::array({screen(0, 0, 1920, 1080, 25, 1, "Simulated Display"),
                              screen(1920, -200, 1280, 1000, 0, 2, "Lower")});
  auto run = runPeer(host, {server("setScreens", {{"screens", screens}}),
                            server("setMouseLocation", {{"x", 10}, {"y", 100}}),
                            invoke(kScreens, "getCursorScreenPoint"),
                            invoke(kScreens, "getPrimaryDisplay")});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  auto results = run.withOp("result", kScreens);
  ASSERT_EQ(results.size(), 2u);
  // The second screen's top (800) counts, though the mouse is on the first: the platform rule.
  EXPECT_EQ(results[0]["result"], json::parse(R"({"dx":10.0,"dy":700.0})"));
  EXPECT_EQ(results[1]["result"]["name"], "");  // no names before 10.15
  EXPECT_EQ(host.stop(SIGTERM), 0) << host.log();
}

}  // namespace
}  // namespace lumora::e2e
