// The URL launcher through the real host, with fake desktop tools first on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/e2e_harness.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives a real host process with URL launcher messages and judges it from two sides: the replies
// the peer reads back, and the command lines that fake desktop tools append to a log. Each test
// builds a FakeDesktop, starts a host with its environment, sends commands and compares the
// replies in order. The desktop is declared before the host so that it is destroyed after it: its
// folder holds the tools and the log the host's children use.
std::string channel(const std::string& method) {
  return "dev.flutter.pigeon.url_launcher_macos.UrlLauncherApi." + method;
}

json send(const std::string& method, const std::string& url, bool noWait = false) {
  json command{{"op", "send"}, {"channel", channel(method)}, {"message", json::array({url})}};
  if (noWait) command["noWait"] = true;
  return command;
}

// A successful reply is a one-element list holding the value and an error slot: result(true) is
// [{"$ext": 130, "value": [true, null]}].
json result(bool value, json error = nullptr) {
  return json::array({{{"$ext", 130}, {"value", json::array({value, error})}}});
}

// Fills the error slot of result() for a text that is refused as a URL, which differs from a plain
// false with a null error.
const json kInvalidUrl = {{"$ext", 129}, {"value", 0}};

// The temporary stream closes at the end of its statement, so the script is complete before it is
// made executable.
void writeScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// A folder with fake xdg-open and xdg-mime (each appends its arguments to calls.log, one line
// per run, arguments separated by "|"), and a data folder holding the browser's .desktop file.
// A held xdg-open does not end until release() (or ten minutes, should the test never come to
// it), however long the test takes to look at what happens meanwhile.
class FakeDesktop {
 public:
  FakeDesktop() {
    // mkdtemp writes the unique suffix over the X's in place, so it needs a mutable buffer.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "lumora-desktop-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "share" / "applications");
    std::ofstream(root_ / "share" / "applications" / "fakebrowser.desktop")
        << "[Desktop Entry]\nName=Fake Browser\nExec=true %u\nType=Application\n";
    std::string log = (root_ / "calls.log").string();
    // With IFS set to "|", "$*" joins the arguments with it: `xdg-mime query default x` is logged
    // as "xdg-mime|query|default|x".
    std::string record = "IFS='|'; echo \"$(basename \"$0\")|$*\" >> '" + log + "'\n";
    // The call is logged before the hold, so it shows while the opener still runs. The loop tests
    // only that the file exists, so a release that comes before the opener starts is not lost.
    writeScript(root_ / "bin" / "xdg-open",
                record +
                    "if [ -n \"$FAKE_OPEN_HOLD\" ]; then i=0; while [ ! -e \"$FAKE_OPEN_HOLD\" ] "
                    "&& [ $i -lt 6000 ]; do sleep 0.1; i=$((i + 1)); done; fi\n"
                    "exit \"${FAKE_OPEN_STATUS:-0}\"\n");
    // The third argument is the scheme handler asked for. Any scheme but https prints nothing and
    // still exits 0, so only the empty output says there is no handler.
    writeScript(root_ / "bin" / "xdg-mime",
                record + "if [ \"$3\" = x-scheme-handler/https ]; then echo fakebrowser.desktop; "
                         "fi\nexit 0\n");
  }
  ~FakeDesktop() { fs::remove_all(root_); }

  std::map<std::string, std::string> environment(std::string status = "0",
                                                 bool held = false) const {
    // The system folders stay on PATH because the scripts call basename and sleep. XDG_DATA_HOME
    // names a folder that is not created, which keeps the user's own desktop entries out.
    return {{"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"},
            {"XDG_DATA_DIRS", (root_ / "share").string()},
            {"XDG_DATA_HOME", (root_ / "nowhere").string()},
            {"FAKE_OPEN_STATUS", status},
            {"FAKE_OPEN_HOLD", held ? (root_ / "released").string() : ""}};
  }
  void release() const { std::ofstream(root_ / "released") << "go\n"; }
  // When no tool has run there is no log file, the first getline fails and the list is empty.
  std::vector<std::string> calls() const {
    std::ifstream in(root_ / "calls.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

 private:
  fs::path root_;
};

std::vector<json> replies(const PeerRun& run) {
  std::vector<json> out;
  for (const auto& line : run.withOp("reply"))
    out.push_back(line["reply"]);
  return out;
}

TEST(UrlLauncherEndToEndTest, AsksAndOpensThroughTheDesktopTools) {
  FakeDesktop desktop;
  Host host(HostOptions{hostExecutable(), {}, desktop.environment()});
  auto run = runPeer(host, {send("canLaunchUrl", "https://example.org"),
                            send("canLaunchUrl", "nohandler://example.org")});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  auto got = replies(run);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], result(true));
  EXPECT_EQ(got[1], result(false));
  EXPECT_EQ(desktop.calls(),
            (std::vector<std::string>{"xdg-mime|query|default|x-scheme-handler/https",
                                      "xdg-mime|query|default|x-scheme-handler/nohandler"}));
  EXPECT_EQ(host.stop(SIGTERM), 0) << host.log();
}

TEST(UrlLauncherEndToEndTest, TheOpenerGetsExactlyTheUrlAndItsStatusDecides) {
  FakeDesktop desktop;
  {
    Host host(HostOptions{hostExecutable(), {}, desktop.environment()});
    // A shell would cut this URL at "&"; the single logged argument shows it arrived whole.
    auto run = runPeer(host, {send("launchUrl", "https://example.org/x?q=1&r=-2")});
    EXPECT_EQ(replies(run), (std::vector<json>{result(true)}));
    EXPECT_EQ(desktop.calls(),
              (std::vector<std::string>{"xdg-open|https://example.org/x?q=1&r=-2"}));
  }
  {
    // An opener that exits with 4 gives false with a null error, not an error reply.
    Host host(HostOptions{hostExecutable(), {}, desktop.environment("4")});
    auto run = runPeer(host, {send("launchUrl", "https://example.org")});
    EXPECT_EQ(replies(run), (std::vector<json>{result(false)}));
  }
  {
    auto env = desktop.environment();
    env["PATH"] = "/nonexistent";  // no opener at all
    Host host(HostOptions{hostExecutable(), {}, env});
    auto run = runPeer(host, {send("launchUrl", "https://example.org")});
    EXPECT_EQ(replies(run), (std::vector<json>{result(false)}));
  }
}

TEST(UrlLauncherEndToEndTest, TextsThatAreNoAbsoluteUrlNeverReachATool) {
  FakeDesktop desktop;
  Host host(HostOptions{hostExecutable(), {}, desktop.environment()});
  auto run = runPeer(
      host, {send("launchUrl", "--help"),
             send("canLaunchUrl", "--help"),
             send("canLaunchUrl", "http://a b"),
             send("launchUrl", "http://a b"),
             {{"op", "send"}, {"channel", channel("launchUrl")}, {"message", json::array({5})}}});
  auto got = replies(run);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], result(false));
  EXPECT_EQ(got[1], result(false));
  EXPECT_EQ(got[2], result(false, kInvalidUrl));
  EXPECT_EQ(got[3], result(false, kInvalidUrl));
  EXPECT_EQ(got[4][0], "invalid-arguments");
  EXPECT_TRUE(desktop.calls().empty());
  EXPECT_EQ(host.stop(SIGTERM), 0) << host.log();
}

TEST(UrlLauncherEndToEndTest, ASlowOpenerDoesNotStallOtherChannels) {
  FakeDesktop desktop;
  Host host(HostOptions{hostExecutable(), {}, desktop.environment("0", /*held=*/true)});
  const std::string screens = "dev.quillmotive.plugins/screen_retriever";
  PeerSession peer(host);
  // Without noWait the peer would wait here for a reply that cannot come before release().
  ASSERT_TRUE(peer.write(send("launchUrl", "https://example.org", /*noWait=*/true)));
  ASSERT_TRUE(peer.write({{"op", "invoke"}, {"channel", screens}, {"method", "getAllDisplays"}}));
  // The other channel's answer comes while the opener still runs (it is held until then); the
  // launch answers once the opener ends.
  const auto displays = peer.readOp("result", screens);
  // Released before any check on the answer: a failed ASSERT leaves the test at once and would
  // leave the opener polling.
  desktop.release();
  const PeerRun run = peer.finish();
  ASSERT_TRUE(displays) << json(run.lines).dump() << "\n" << host.log();
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  // Lines are kept in order of arrival, so the display answer standing first shows that the launch
  // did not hold it up.
  std::vector<std::string> order;
  for (const auto& line : run.lines)
    order.push_back(line.value("channel", ""));
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], screens);
  ASSERT_EQ(run.withOp("reply").size(), 1u) << json(run.lines).dump();
  EXPECT_EQ(run.withOp("reply")[0]["reply"], result(true));
  EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"xdg-open|https://example.org"}));
  EXPECT_EQ(host.stop(SIGTERM), 0) << host.log();
}

}  // namespace
}  // namespace lumora::e2e
