/*
 * Tests the connectivity plugin at two levels. A table test feeds route text and a temporary sysfs
 * tree through the platform's route functions and checks the status names that come out. The
 * fixture tests drive the whole plugin over monitor doubles handed out by a factory, push paths
 * into them, and run the test environment until idle so that queued updates reach the recorded
 * events. The factory has to be in place before the plugin is created, since creating the provider
 * already makes a monitor.
 */
#include "plugins/desktop/connectivity_plus_plugin.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/dispatch/testing/test_environment.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

// A sysfs tree with one folder per interface under class/net.
class FakeSysfs {
 public:
  FakeSysfs() {
    // mkdtemp writes the final name over the X's, so it needs a mutable buffer that outlives the
    // call.
    std::string pattern = (std::filesystem::temp_directory_path() / "lumora-sysfs-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~FakeSysfs() { fs::remove_all(root_); }
  // `uevent` is appended after the INTERFACE line as it stands, so each line in it brings its own
  // newline.
  void add(const std::string& name, const std::string& type, const std::string& uevent = "",
           bool wirelessFolder = false) {
    fs::path dir = root_ / "class" / "net" / name;
    fs::create_directories(dir);
    std::ofstream(dir / "type") << type << "\n";
    std::ofstream(dir / "uevent") << "INTERFACE=" << name << "\n" << uevent;
    if (wirelessFolder) fs::create_directories(dir / "wireless");
  }
  std::string path() const { return root_.string(); }

 private:
  fs::path root_;
};

// /proc/net/route lines: a default route through `iface` with `flags`.
std::string ipv4Default(const std::string& iface, const std::string& flags = "0003") {
  // The fields follow the columns of kIpv4Header; a zero destination with a zero mask is what
  // makes the route a default one. The flags are hexadecimal bits: 0003 is up (1) plus gateway
  // (2), and 0201 is up plus reject (200).
  return iface + "\t00000000\t0100A8C0\t" + flags + "\t0\t0\t100\t00000000\t0\t0\t0\n";
}
const std::string kIpv4Header =
    "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";
std::string ipv6Default(const std::string& iface, const std::string& flags = "00000003") {
  // Two pairs of a 32 digit address and a prefix length come first, destination then source; zero
  // length on the destination marks the default route. This table has no header line, unlike the
  // IPv4 one.
  return std::string(32, '0') + " 00 " + std::string(32, '0') + " 00 " +
         "fe800000000000000000000000000001 00000400 00000001 00000000 " + flags + " " + iface +
         "\n";
}

TEST(ConnectivityTypesTest, RoutesAndInterfaceKindsGiveTheStatusNames) {
  FakeSysfs sysfs;
  sysfs.add("wlan0", "1", "DEVTYPE=wlan\n");
  // Marked as wireless by the folder alone, while wlan0 is marked by its DEVTYPE alone, so both
  // signs are covered.
  sysfs.add("wlp2s0", "1", "", /*wirelessFolder=*/true);
  sysfs.add("eth0", "1");
  sysfs.add("wwan0", "1", "DEVTYPE=wwan\n");
  sysfs.add("tun0", "65534");
  sysfs.add("lo", "772");
  struct Case {
    std::string ipv4;
    std::string ipv6;
    std::vector<std::string> names;
  };
  // The first row names eth0 before wlan0 and still expects wifi first, because the list follows
  // the plugin's own order and not that of the routes. The lo row has routes but ends as "none",
  // as loopback is not a kind the plugin reports.
  const Case cases[] = {
      {ipv4Default("eth0") + ipv4Default("wlan0"), "", {"wifi", "ethernet"}},
      {ipv4Default("eth0"), ipv6Default("wlp2s0"), {"wifi", "ethernet"}},
      {ipv4Default("wwan0"), "", {"mobile"}},
      {"", ipv6Default("tun0"), {"other"}},
      {"", "", {"none"}},
      {ipv4Default("lo"), ipv6Default("lo"), {"none"}},
      {ipv4Default("eth0", "0001"), "", {"ethernet"}},  // up, no gateway flag
      {ipv4Default("eth0", "0000"), "", {"none"}},      // not up
      {ipv4Default("eth0", "0201"), "", {"none"}},      // a reject route
      {"", ipv6Default("eth0", "00000201"), {"none"}},  // a reject route
  };
  for (const auto& c : cases) {
    auto interfaces = platform::defaultRouteInterfaces(kIpv4Header + c.ipv4, c.ipv6);
    auto path = platform::networkPathFromRoutes(interfaces, sysfs.path());
    std::vector<std::string> names;
    for (auto type : connectivityTypesForPath(path))
      names.push_back(connectivityStatusName(type));
    // The route text is printed on failure to tell which row broke.
    EXPECT_EQ(names, c.names) << c.ipv4 << c.ipv6;
  }
}

class ConnectivityPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads `path` each time a monitor is made, so a test that changes the member sets
    // the state the next monitor begins with.
    platform::NetworkPathMonitor::setFactory([this] {
      auto monitor = std::make_shared<platform::NetworkPathMonitorTestDouble>();
      monitor->push(path);
      monitors.push_back(monitor);
      return monitor;
    });
    plugin = ConnectivityPlusPlugin::create(PathMonitorConnectivityProvider::create());
  }
  // The factory captures this fixture and would dangle if it stayed set after the test.
  void TearDown() override { platform::NetworkPathMonitor::setFactory(nullptr); }

  Value check() {
    Value answer;
    // The answer is captured by reference, which works because "check" calls its result before
    // handleMethodCall returns.
    plugin->handleMethodCall(flutter::MethodCall{"check", {}},
                             [&](flutter::MethodResponse r) { answer = r.value(); });
    return answer;
  }

  // Declared first and so destroyed last, after the plugin and the monitors.
  platform::TestEnvironment env;
  platform::NetworkPath path{true, {platform::InterfaceKind::WiredEthernet}};
  // Holds every monitor made, newest last, so a test can still reach one the provider has dropped.
  std::vector<std::shared_ptr<platform::NetworkPathMonitorTestDouble>> monitors;
  std::shared_ptr<ConnectivityPlusPlugin> plugin;
  std::vector<Value> events;
};

// The listen sends the current state once, whether the monitor's first path (the same state)
// reached the main queue before it, with nobody listening, or comes after it (a loaded machine).
class ConnectivityListenTest : public ConnectivityPluginTest,
                               public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(FirstPath, ConnectivityListenTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& row) {
                           return row.param ? "BeforeTheListen" : "AfterTheListen";
                         });

TEST_P(ConnectivityListenTest, ListeningSendsTheCurrentStateThenEachChange) {
  // With true, the first path's task runs here and finds no sink. With false it is still pending
  // at the listen, and the comparison with the last list sent has to remove the duplicate. Both
  // must end with one event.
  if (GetParam()) env.runUntilIdle();
  plugin->onListenWithArguments({}, [&](flutter::StreamEvent e) { events.push_back(e.value()); });
  env.runUntilIdle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Value::list({"ethernet"}));
  monitors.back()->push(platform::NetworkPath{false, {}});
  env.runUntilIdle();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], Value::list({"none"}));
  // Back to where it was: a change again.
  monitors.back()->push(path);
  env.runUntilIdle();
  // The list equals the first event, but only the last one sent, "none", is compared, so it goes
  // out.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], Value::list({"ethernet"}));
}

TEST_F(ConnectivityPluginTest, CheckAfterCancelStillTellsTheCurrentState) {
  env.runUntilIdle();
  plugin->onListenWithArguments({}, [&](flutter::StreamEvent e) { events.push_back(e.value()); });
  env.runUntilIdle();
  plugin->onCancelWithArguments({});
  EXPECT_FALSE(monitors.back()->isStarted());
  // A change delivered while cancelled reaches nobody.
  monitors.back()->push(platform::NetworkPath{true, {platform::InterfaceKind::Wifi}});
  // Seen only by the next monitor the factory makes; the cancelled one got its change through
  // push.
  path = platform::NetworkPath{true, {platform::InterfaceKind::Wifi}};
  env.runUntilIdle();
  EXPECT_EQ(events.size(), 1u);
  // "check" starts a fresh monitor, which knows the state at once.
  EXPECT_EQ(check(), Value::list({"wifi"}));
  // One from SetUp, which the listen reused, and one made by the "check" after the cancel.
  EXPECT_EQ(monitors.size(), 2u);
  EXPECT_TRUE(monitors.back()->isStarted());
  plugin->handleMethodCall(flutter::MethodCall{"status", {}},
                           [&](flutter::MethodResponse r) { EXPECT_TRUE(r.isNotImplemented()); });
}

}  // namespace
