// The host's start, seen from outside. A state root it cannot use (a file, a folder this user may
// not write in) ends it before it listens, with status 3 and a line that names the variable, the
// path and the reason, rather than a host that answers every call and stores nothing; so does a
// LUMORA_BUNDLE that names no folder. SIGINT, SIGTERM and SIGHUP that come while it starts end it
// the orderly way (status 0, the "ending:" line), not by their default action.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "platform/testing/patience.h"
#include "tests/e2e/e2e_harness.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An id of no user of this machine's tests: a root test runs the host as it to meet a folder it
// may not write in (root itself may write in any).
constexpr const char* kOtherUser = "65534";

// Whether a peer can connect to the socket at `path` (errno says why not).
bool accepts(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return connected;
}

// `text` as one single-quoted shell word.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct StateRootCase {
  const char* name;
  // LUMORA_HOME, relative to the scratch folder; none: unset.
  std::optional<std::string> root;
  // XDG_DATA_HOME, relative to the scratch folder; none: the harness's own.
  std::optional<std::string> dataHome;
  bool asAnotherUser;  // run by a user who may not write in the root (root's own rights would)
  // What the host says after "cannot start: ", with @ for the scratch folder.
  std::string said;
  // LUMORA_BUNDLE, relative to the scratch folder; none: unset.
  std::optional<std::string> bundle = std::nullopt;
};

void PrintTo(const StateRootCase& c, std::ostream* out) {
  *out << c.name;
}

std::string expand(const std::string& text, const std::string& scratch) {
  std::string out;
  for (char c : text)
    out += c == '@' ? scratch : std::string(1, c);
  return out;
}

class StateRootEndToEnd : public ::testing::TestWithParam<StateRootCase> {};

TEST_P(StateRootEndToEnd, AStateRootTheHostCannotUseEndsItBeforeItListens) {
  const StateRootCase& c = GetParam();
  platform::ScratchDirForTesting scratch;
  const std::string folder = scratch.path();
  std::ofstream(folder + "/file") << "not a folder";
  // Owned by whoever runs the test, open to read for others, writable by its owner only.
  fs::create_directory(folder + "/read-only");
  fs::permissions(folder + "/read-only", fs::perms::owner_read | fs::perms::owner_exec |
                                             fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
  // The socket's folder is writable by the host whoever it runs as: without the check it would
  // listen there. Sticky, as /tmp is: the host refuses a folder anyone may write in without it.
  fs::create_directory(folder + "/sockets");
  fs::permissions(folder + "/sockets", fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string socket = folder + "/sockets/engine.sock";

  HostOptions options;
  if (c.root) {
    options.environment["LUMORA_HOME"] = folder + "/" + *c.root;
  } else {
    options.unset.push_back("LUMORA_HOME");
  }
  if (c.dataHome) options.environment["XDG_DATA_HOME"] = folder + "/" + *c.dataHome;
  if (c.bundle) options.environment["LUMORA_BUNDLE"] = folder + "/" + *c.bundle;
  if (c.asAnotherUser && ::geteuid() == 0) {
    options.launcher = {"/usr/bin/setpriv", std::string("--reuid=") + kOtherUser,
                        std::string("--regid=") + kOtherUser, "--clear-groups"};
    // That user must reach the socket's folder, else the case shows nothing.
    const std::string reach = "/usr/bin/setpriv --reuid=" + std::string(kOtherUser) +
                              " --regid=" + kOtherUser + " --clear-groups /bin/sh -c " +
                              quoted("test -w " + quoted(folder + "/sockets") + " && ! test -w " +
                                     quoted(folder + "/read-only"));
    if (std::system(reach.c_str()) != 0) {
      GTEST_SKIP() << "user " << kOtherUser << " cannot reach " << folder
                   << " (a folder above it is closed to others), so it cannot be shown a folder "
                      "it may read but not write";
    }
  } else if (c.asAnotherUser) {
    fs::permissions(folder + "/read-only", fs::perms::owner_read | fs::perms::owner_exec);
  }

  Host host(options, socket);
  const auto status = host.waitForExit();
  const std::string log = host.log();
  EXPECT_EQ(status, 3) << log;
  const std::string said = "cannot start: " + expand(c.said, folder);
  const auto lines = host.logLines(said);
  ASSERT_EQ(lines.size(), 1u) << said << "\n" << log;
  EXPECT_NE(lines.front().find("<Error>"), std::string::npos) << lines.front();
  // It never listened, and serves nothing.
  EXPECT_EQ(log.find("listening on"), std::string::npos) << log;
  EXPECT_EQ(log.find("registered plugin"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(accepts(socket));
  // A bundle is looked at first: nothing was made for a host that could not run.
  if (c.bundle) {
    EXPECT_FALSE(fs::exists(folder + "/" + *c.root));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roots, StateRootEndToEnd,
    ::testing::Values(
        StateRootCase{"AFileAtLumoraHome", "file", std::nullopt, false,
                      "the state root LUMORA_HOME=\"@/file\" cannot be used: it is not a folder"},
        StateRootCase{"UnderAFile", "file/state", std::nullopt, false,
                      "the state root LUMORA_HOME=\"@/file/state\" cannot be used: \"@/file\" is "
                      "not a folder"},
        StateRootCase{"AFolderThisUserMayNotWrite", "read-only", std::nullopt, true,
                      "the state root LUMORA_HOME=\"@/read-only\" cannot be used: this user may "
                      "not write in it (Permission denied)"},
        StateRootCase{"AFileAtXdgDataHome", std::nullopt, "file", false,
                      "the state folder \"@/file/lumora\" (from XDG_DATA_HOME=\"@/file\") cannot "
                      "be used: \"@/file\" is not a folder"},
        // A main bundle mistyped would run with the default one, storing nothing of the
        // application's: it is refused as a state root is.
        StateRootCase{"ALumoraBundleThatIsNotThere", "state", std::nullopt, false,
                      "the main bundle LUMORA_BUNDLE=\"@/Typo.bundle\" cannot be used: there is "
                      "no such folder",
                      "Typo.bundle"},
        StateRootCase{"ALumoraBundleThatIsAFile", "state", std::nullopt, false,
                      "the main bundle LUMORA_BUNDLE=\"@/file\" cannot be used: it is not a folder",
                      "file"}),
    [](const ::testing::TestParamInfo<StateRootCase>& paramInfo) {
      return std::string(paramInfo.param.name);
    });

// The signals `pid` blocks, from the kernel's view of it; none when it cannot be read.
std::optional<unsigned long long> blockedSignals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return std::nullopt;
}

// Whether `pid` runs `executable` (its exec is done) and holds `signal`.
bool holds(pid_t pid, const std::string& executable, int signal) {
  std::error_code error;
  if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) != fs::canonical(executable))
    return false;
  const auto blocked = blockedSignals(pid);
  return blocked && (*blocked & (1ull << (signal - 1))) != 0;
}

// The points of the start a signal is sent at.
enum class Point {
  // As soon as the host's main runs, seen as the moment it holds the signal (the main thread
  // blocks it). Before that the dynamic loader maps the host's libraries, and nothing of the
  // host runs that could hold a signal: one sent then ends it by the default action.
  Held,
  FirstLogLine,    // its first line (the services notice), before it opens its socket
  AfterFirstLine,  // a moment after that line, while it opens the socket and loads plugins
  Listening,       // it has logged "listening on"
};

struct SignalPoint {
  const char* name;
  int signal;
  Point point;
  std::chrono::milliseconds after{0};  // for AfterFirstLine
};

// Waits for `point` of the start of `host`; false when it did not come within the bound. A host
// that never holds the signal (it does not hold them) is signalled at its first log line instead.
bool waitForPoint(Host& host, const std::string& executable, const SignalPoint& point) {
  const auto deadline = platform::testing::patienceDeadline(kPatienceSeconds);
  while (Clock::now() < deadline && host.isRunning()) {
    const std::string log = host.log();
    switch (point.point) {
    case Point::Held:
      if (holds(host.pid(), executable, point.signal) || !log.empty()) return true;
      std::this_thread::yield();
      continue;
    case Point::FirstLogLine:
      if (!log.empty()) return true;
      break;
    case Point::AfterFirstLine:
      if (!log.empty()) {
        std::this_thread::sleep_for(point.after);
        return true;
      }
      break;
    case Point::Listening:
      if (log.find("listening on") != std::string::npos) return true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

// A signal at any point of the start ends the host as it does once it runs: status 0, the
// "ending:" line, its socket gone. Both hosts hold the signals from their main.
TEST(HostStartEndToEndTest, ASignalWhileTheHostStartsEndsItTheOrderlyWay) {
  using std::chrono::milliseconds;
  const SignalPoint points[] = {
      {"SIGINT as soon as its main runs", SIGINT, Point::Held},
      {"SIGINT at its first log line", SIGINT, Point::FirstLogLine},
      {"SIGINT 1 ms after its first log line", SIGINT, Point::AfterFirstLine, milliseconds(1)},
      {"SIGINT 5 ms after its first log line", SIGINT, Point::AfterFirstLine, milliseconds(5)},
      {"SIGINT once it listens", SIGINT, Point::Listening},
      {"SIGTERM as soon as its main runs", SIGTERM, Point::Held},
      {"SIGTERM at its first log line", SIGTERM, Point::FirstLogLine},
      {"SIGHUP as soon as its main runs", SIGHUP, Point::Held},
      {"SIGHUP once it listens", SIGHUP, Point::Listening},
  };
  for (const std::string& executable : {hostExecutable(), testHostExecutable()}) {
    for (const SignalPoint& point : points) {
      SCOPED_TRACE(executable + ": " + point.name);
      HostOptions options;
      options.executable = executable;
      Host host(options);
      ASSERT_TRUE(waitForPoint(host, executable, point)) << host.log();
      // Where the start was, for the message of a failure.
      const bool listened = host.log().find("listening on") != std::string::npos;
      // Not yet reaped, so the signal cannot reach another process that took its id.
      ASSERT_TRUE(host.isRunning()) << host.log();
      ASSERT_EQ(::kill(host.pid(), point.signal), 0);
      const auto status = host.waitForExit();
      const std::string log = host.log();
      EXPECT_EQ(status, 0) << "signalled " << (listened ? "after" : "before")
                           << " it listened; none when the signal killed it:\n"
                           << log;
      const std::string reason = point.signal == SIGINT   ? "SIGINT"
                                 : point.signal == SIGHUP ? "SIGHUP"
                                                          : "SIGTERM";
      EXPECT_NE(log.find("ending: " + reason +
                         " received; closing the engine socket and finishing measurement work"),
                std::string::npos)
          << log;
      EXPECT_FALSE(fs::exists(host.socketPath()));
    }
  }
}

}  // namespace
}  // namespace lumora::e2e
