// Connectivity through the real host in a network namespace of its own, where the test adds and
// removes a default route (root only: namespaces and links need it).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/e2e_harness.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kChannel = "dev.dovecresthalyard.plus/connectivity";
constexpr const char* kEvents = "dev.dovecresthalyard.plus/connectivity_status";

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

json invoke(const std::string& method) {
  return json{{"op", "invoke"}, {"channel", kChannel}, {"method", method}};
}

TEST(ConnectivityEndToEndTest, FollowsTheDefaultRouteOfTheHostsNamespace) {
  if (::geteuid() != 0 || !run("unshare --net --mount true")) {
    GTEST_SKIP() << "needs root and network namespaces";
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "lumora-netns-XXXXXX").string();
  fs::path dir = ::mkdtemp(pattern.data());
  fs::path wrapper = dir / "host-in-namespace";
  fs::path pidFile = dir / "host.pid";
  // The host keeps the wrapper's process id: unshare and sh replace themselves with it.
  std::ofstream(wrapper) << "#!/bin/sh\necho $$ > '" << pidFile.string() << "'\n"
                         << "exec unshare --net --mount sh -c "
                            "'mount -t sysfs sysfs /sys && exec \"$0\" \"$@\"' '"
                         << hostExecutable() << "' \"$@\"\n";
  ::chmod(wrapper.c_str(), 0755);

  Host host(HostOptions{wrapper.string(), {}, {}});
  std::string suffix = std::to_string(::getpid() % 100000);
  std::string outside = "lmo" + suffix;
  std::string inside = "lmi" + suffix;

  // The peer's script, written step by step: each change of the host's network is made once the
  // host has answered what came before, and the next step waits for the event it causes.
  PeerSession peer(host);
  const auto next = [&](const std::string& op, const std::string& channel) {
    const auto line = peer.readOp(op, channel);
    EXPECT_TRUE(line) << op << " " << channel << "\n" << json(peer.lines()).dump() << host.log();
    return line.has_value();
  };
  // The next status event saying `status` (any other one read on the way stays in the output).
  const auto status = [&](const std::string& value) {
    const auto line = peer.readUntil([&](const json& l) {
      return l.value("op", "") == "event" && l.value("channel", "") == kEvents &&
             l.value("event", json()) == json::array({value});
    });
    EXPECT_TRUE(line) << value << "\n" << json(peer.lines()).dump() << host.log();
    return line.has_value();
  };
  ASSERT_TRUE(peer.write(invoke("check")));
  ASSERT_TRUE(peer.write(json{{"op", "listen"}, {"channel", kEvents}}));
  ASSERT_TRUE(next("result", kChannel));
  ASSERT_TRUE(status("none"));
  // The host serves, so the wrapper has written its process id.
  std::string pid;
  std::ifstream(pidFile) >> pid;
  ASSERT_FALSE(pid.empty());
  std::string in = "nsenter -t " + pid + " -n ";
  // Documentation addresses: nothing is sent anywhere, only the route table changes.
  ASSERT_TRUE(run("ip link add " + outside + " type veth peer name " + inside));
  EXPECT_TRUE(run("ip link set " + inside + " netns " + pid));
  EXPECT_TRUE(run("ip link set " + outside + " up"));
  EXPECT_TRUE(run(in + "ip link set " + inside + " up"));
  EXPECT_TRUE(run(in + "ip addr add 192.0.2.2/24 dev " + inside));
  EXPECT_TRUE(run(in + "ip route add default via 192.0.2.1 dev " + inside));
  EXPECT_TRUE(status("ethernet"));
  EXPECT_TRUE(peer.write(invoke("check")));
  EXPECT_TRUE(next("result", kChannel));
  EXPECT_TRUE(run(in + "ip route del default"));
  EXPECT_TRUE(status("none"));
  EXPECT_TRUE(peer.write(json{{"op", "cancel"}, {"channel", kEvents}}));
  EXPECT_TRUE(peer.write(invoke("check")));
  EXPECT_TRUE(peer.write(invoke("status")));

  PeerRun result = peer.finish();
  run("ip link del " + outside);
  fs::remove_all(dir);
  ASSERT_EQ(result.exitCode, 0) << result.errors << host.log();

  auto results = result.withOp("result", kChannel);
  ASSERT_EQ(results.size(), 3u) << json(result.lines);
  EXPECT_EQ(results[0]["result"], json::array({"none"}));
  EXPECT_EQ(results[1]["result"], json::array({"ethernet"}));
  EXPECT_EQ(results[2]["result"], json::array({"none"}));  // after cancel: still the real state
  EXPECT_EQ(result.withOp("notImplemented", kChannel).size(), 1u);
  std::vector<json> events;
  for (const auto& e : result.withOp("event", kEvents))
    events.push_back(e["event"]);
  EXPECT_EQ(events, (std::vector<json>{json::array({"none"}), json::array({"ethernet"}),
                                       json::array({"none"})}))
      << host.log();
  EXPECT_EQ(host.stop(SIGTERM), 0) << host.log();
}

}  // namespace
}  // namespace lumora::e2e
