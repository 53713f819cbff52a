#include "platform/net/network_path.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/testing/test_environment.h"
#include "platform/net/routes.h"
#include "platform/testing/patience.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A Linux monitor over a scripted route table and a sysfs tree holding one wired interface.
class LinuxNetworkPathMonitorTest : public ::testing::Test {
 protected:
  LinuxNetworkPathMonitorTest() {
    fs::create_directories(sysfs_ / "class" / "net" / "eth0");
    std::ofstream(sysfs_ / "class" / "net" / "eth0" / "type") << "1\n";
    monitor->setPathUpdateHandler([this](const NetworkPath& path) {
      std::lock_guard<std::mutex> guard(mutex_);
      seen_.push_back(path);
    });
  }
  ~LinuxNetworkPathMonitorTest() override { fs::remove_all(sysfs_); }

  static fs::path makeRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumora-sysfs-XXXXXX").string();
    return ::mkdtemp(pattern.data());
  }
  void setConnected(bool connected) {
    std::lock_guard<std::mutex> guard(mutex_);
    connected_ = connected;
  }
  std::vector<NetworkPath> seen() {
    std::lock_guard<std::mutex> guard(mutex_);
    return seen_;
  }

  const NetworkPath wired{true, {InterfaceKind::WiredEthernet}};
  const NetworkPath none{false, {}};

  fs::path sysfs_ = makeRoot();
  TestEnvironment env;
  std::mutex mutex_;
  bool connected_ = false;
  std::vector<NetworkPath> seen_;
  std::shared_ptr<LinuxNetworkPathMonitor> monitor =
      std::make_shared<LinuxNetworkPathMonitor>(sysfs_.string(), [this] {
        std::lock_guard<std::mutex> guard(mutex_);
        return connected_ ? std::vector<std::string>{"eth0"} : std::vector<std::string>{};
      });
};

TEST_F(LinuxNetworkPathMonitorTest, KnowsThePathBeforeStartingAndReportsOnlyChanges) {
  setConnected(true);
  EXPECT_EQ(monitor->currentPath(), wired);
  monitor->start(globalQueue(QueuePriority::Utility));
  env.runUntilIdle();
  EXPECT_EQ(seen(), std::vector<NetworkPath>{wired});
  // Messages that change neither the state nor the kinds send nothing.
  monitor->routesChanged();
  monitor->routesChanged();
  env.runUntilIdle();
  EXPECT_EQ(seen().size(), 1u);
  setConnected(false);
  monitor->routesChanged();
  env.runUntilIdle();
  EXPECT_EQ(seen(), (std::vector<NetworkPath>{wired, none}));
  monitor->cancel();
  setConnected(true);
  monitor->routesChanged();
  env.runUntilIdle();
  EXPECT_EQ(seen().size(), 2u);
  EXPECT_EQ(monitor->currentPath(), wired);  // still the kernel's state after the cancel
}

TEST_F(LinuxNetworkPathMonitorTest, ChangesArriveInOrderOnAConcurrentQueue) {
  monitor->start(globalQueue(QueuePriority::Utility));
  std::vector<NetworkPath> expected{none};
  for (int i = 0; i < 300; ++i) {
    bool connected = i % 2 == 0;
    setConnected(connected);
    monitor->routesChanged();
    expected.push_back(connected ? wired : none);
  }
  env.runUntilIdle();
  // Every change, each once, in order: the last event is the state now.
  EXPECT_EQ(seen(), expected);
}

// A watcher may be released from within its own call, as a path monitor is when its last owner
// lets go of it while a route change is being handled: the call does not wait for its own thread
// to end (which ended the process), and the thread ends once the call returns. The change is made
// in a network namespace of the test's own (its loopback brought up), which needs root.
TEST(RouteChangeWatcherTest, ReleasedFromItsOwnCallItEndsWithoutWaitingForItself) {
  if (::geteuid() != 0 || std::system("unshare --net true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "a network namespace of the test's own needs root";
  }
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWNET) != 0) std::_Exit(2);
        std::mutex mutex;
        std::unique_ptr<RouteChangeWatcher> watcher;
        std::promise<void> released;
        bool said = false;
        auto made = std::make_unique<RouteChangeWatcher>([&] {
          std::unique_ptr<RouteChangeWatcher> last;
          {
            std::lock_guard<std::mutex> guard(mutex);
            last = std::move(watcher);
          }
          if (!last) return;
          last.reset();  // on the watcher's own thread
          std::lock_guard<std::mutex> guard(mutex);
          if (!said) released.set_value();
          said = true;
        });
        if (!made->watching()) std::_Exit(3);
        {
          std::lock_guard<std::mutex> guard(mutex);
          watcher = std::move(made);
        }
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) != 0) std::_Exit(4);
        request.ifr_flags |= IFF_UP;
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) std::_Exit(5);
        if (released.get_future().wait_for(platform::testing::patience(std::chrono::seconds(60))) !=
            std::future_status::ready) {
          std::_Exit(6);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
