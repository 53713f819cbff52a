/*
 * Finds the interfaces that carry a default route, classifies an interface from its sysfs entries,
 * and runs a thread that waits for rtnetlink messages. The parser works on plain text, and a thin
 * wrapper feeds it the live tables. The watcher passes on no details, so whoever is called has to
 * read the state again. Its thread sleeps on two descriptors, the netlink socket and an eventfd
 * that the destructor writes to; which side closes them depends on the thread that destroys the
 * watcher.
 */
#include "platform/net/routes.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace platform {

namespace {

constexpr unsigned long kRouteUp = 0x1;        // RTF_UP
constexpr unsigned long kRouteReject = 0x200;  // RTF_REJECT

// A file that cannot be opened gives an empty string, so a missing table reads as one without
// routes.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void addOnce(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

}  // namespace

std::vector<std::string> defaultRouteInterfaces(const std::string& ipv4, const std::string& ipv6) {
  std::vector<std::string> interfaces;
  {
    std::istringstream lines(ipv4);
    std::string line;
    std::getline(lines, line);  // column titles
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string iface, destination, gateway, flags, refs, use, metric, mask;
      // A short row leaves the remaining strings empty; empty flags parse as 0, which fails the
      // "up" test below.
      fields >> iface >> destination >> gateway >> flags >> refs >> use >> metric >> mask;
      unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
      if (iface.empty() || iface == "lo") continue;
      if (destination == "00000000" && (mask.empty() || mask == "00000000") && (f & kRouteUp) &&
          !(f & kRouteReject)) {
        addOnce(interfaces, iface);
      }
    }
  }
  {
    std::istringstream lines(ipv6);
    std::string line;
    // This table has no title row, so the first line is already a route.
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string destination, prefix, source, sourcePrefix, nextHop, metric, refs, use, flags,
          iface;
      fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> refs >>
          use >> flags >> iface;
      if (iface.empty() || iface == "lo") continue;
      unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
      // Both numbers are hexadecimal text: 32 zeros are the address "::" and "00" is prefix length
      // 0. A route to ::/1 has the same zeros but prefix "01", so it does not count.
      if (prefix == "00" && destination == std::string(32, '0') && (f & kRouteUp) &&
          !(f & kRouteReject)) {
        addOnce(interfaces, iface);
      }
    }
  }
  return interfaces;
}

std::vector<std::string> currentDefaultRouteInterfaces() {
  return defaultRouteInterfaces(readFile("/proc/net/route"), readFile("/proc/net/ipv6_route"));
}

InterfaceKind interfaceKind(const std::string& sysfs, const std::string& name) {
  if (name == "lo") return InterfaceKind::Loopback;
  std::filesystem::path base = std::filesystem::path(sysfs) / "class" / "net" / name;
  std::error_code ec;
  // The error_code overload makes a missing folder answer false instead of throwing. The wireless
  // checks come before the link type because Wi-Fi interfaces commonly report type 1 too and would
  // pass for wired.
  if (std::filesystem::is_directory(base / "wireless", ec)) return InterfaceKind::Wifi;
  std::istringstream uevent(readFile((base / "uevent").string()));
  for (std::string line; std::getline(uevent, line);) {
    if (line == "DEVTYPE=wlan") return InterfaceKind::Wifi;
    if (line == "DEVTYPE=wwan") return InterfaceKind::Cellular;
  }
  std::string type = readFile((base / "type").string());
  // sysfs ends the value with a newline: "1\n" has to become "1" before the comparison.
  while (!type.empty() && (type.back() == '\n' || type.back() == ' '))
    type.pop_back();
  if (type == "1") return InterfaceKind::WiredEthernet;
  if (type == "772") return InterfaceKind::Loopback;
  return InterfaceKind::Other;
}

struct RouteChangeWatcher::Thread {
  std::thread thread;
  // Set when the watcher was destroyed from its own call: the thread then ends once that call
  // returns, and closes the descriptors itself.
  std::atomic<bool> orphaned{false};
};

RouteChangeWatcher::RouteChangeWatcher(std::function<void()> onChange) {
  int netlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (netlink >= 0) {
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                        RTMGRP_IPV6_ROUTE;
    if (::bind(netlink, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(netlink);
      netlink = -1;
    }
  }
  int wake = netlink >= 0 ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  // The watcher keeps both descriptors or neither. On failure the members stay -1 and thread_
  // stays null, so watching() is false and the destructor has nothing to do.
  if (wake < 0) {
    if (netlink >= 0) ::close(netlink);
    return;
  }
  netlink_ = netlink;
  wake_ = wake;
  thread_ = std::make_shared<Thread>();
  // Captures copies, not `this`: onChange may destroy the watcher, and the loop still needs the
  // descriptors and the orphaned flag afterwards.
  thread_->thread = std::thread([state = thread_, netlink, wake, onChange = std::move(onChange)] {
    char buffer[8192];
    int fd = netlink;
    for (;;) {
      // Rebuilt each turn because fd may have become -1; poll ignores a negative descriptor, so
      // the thread then sleeps until the eventfd is written.
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Tested before the socket, so when both are ready the thread ends without another call.
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        // Drain what the kernel sent; its content only says "something changed".
        while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        onChange();
        if (state->orphaned) {
          ::close(netlink);
          ::close(wake);
          return;
        }
      } else if (fds[0].revents) {
        fd = -1;  // socket error: stop watching changes rather than spin
      }
    }
  });
}

RouteChangeWatcher::~RouteChangeWatcher() {
  if (!thread_) return;
  if (thread_->thread.get_id() == std::this_thread::get_id()) {
    // Destroyed from its own call (that call released the watcher's last owner, as a path
    // monitor released during a route change is): it cannot wait for itself to end.
    thread_->orphaned = true;
    // Destroying a std::thread that is still joinable terminates the process.
    thread_->thread.detach();
    return;
  }
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // Waits out a call in progress, so the destroying thread must not hold a lock that onChange
  // takes. The descriptors are closed only afterwards, since the thread may still be polling them.
  thread_->thread.join();
  ::close(netlink_);
  ::close(wake_);
}

}  // namespace platform
