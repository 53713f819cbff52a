// The host as a peer and a second host meet it: start-up failures, socket ownership, a second
// peer, a peer that stops reading, a peer whose own reader goes away, and what the host says
// about ignored settings.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/engine/peer_connection.h"
#include "platform/testing/patience.h"
#include "tests/e2e/e2e_harness.h"
#include "tools/testing/reader_goes_away.h"

namespace lumora::e2e {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

json send(const std::string& channel, json message) {
  return json{{"op", "send"}, {"channel", channel}, {"message", std::move(message)}};
}

// A folder of the test's own for socket paths the host must not be able to use.
class Scratch {
 public:
  Scratch() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "lumora-e2e-scratch-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An application-side connection driven frame by frame, for what lumora-peer would not do
// (hold a session open, never read).
class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    // The host may still be starting.
    auto deadline = platform::testing::patienceDeadline(kPatienceSeconds);
    while (Clock::now() < deadline) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return;
      ::close(fd_);
      fd_ = -1;
      ::usleep(10000);
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  bool write(const platform::Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool sendMessage(std::uint32_t id, const std::string& channel) {
    platform::Bytes frame;
    flutter::encodePeerFrame({flutter::PeerFrameKind::Message, id, channel, {}}, frame);
    return write(frame);
  }
  // The next frame from the host, or none when it closed or nothing came within kPatienceSeconds.
  std::optional<flutter::PeerFrame> read() {
    auto deadline = platform::testing::patienceDeadline(kPatienceSeconds);
    while (Clock::now() < deadline) {
      flutter::PeerFrame frame;
      std::size_t consumed = 0;
      if (flutter::parsePeerFrame(buffer_.data(), buffer_.size(), frame, consumed) ==
          flutter::PeerFrameParse::Complete) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
        return frame;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      std::uint8_t chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  platform::Bytes buffer_;
};

bool serves(const Host& host) {
  auto run = runPeer(host, {send("no.such.channel", "ping")});
  return run.exitCode == 0 && run.withOp("reply", "no.such.channel").size() == 1;
}

TEST(PeerSocketEndToEndTest, ASocketThatCannotBeOpenedEndsTheHostAtOnceWithTheReason) {
  Scratch scratch;
  const std::string file = (scratch.path() / "plain-file").string();
  std::ofstream(file) << "not a socket";
  struct Case {
    const char* name;
    std::string socket;
    const char* reason;
  };
  const Case cases[] = {
      {"missing folder", (scratch.path() / "missing" / "engine.sock").string(),
       "its folder does not exist"},
      {"over-long path", (scratch.path() / std::string(120, 'x')).string(),
       "bytes long, the limit is 107"},
      {"regular file", file, "the path exists and is not a socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host({}, c.socket);
    EXPECT_EQ(host.waitForExit(), 1) << host.log();
    auto lines = host.logLines("cannot listen on the engine socket");
    ASSERT_EQ(lines.size(), 1u) << host.log();
    EXPECT_NE(lines[0].find("<Error>"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    // Nothing launched: no plugin was registered.
    EXPECT_TRUE(host.logLines("registered plugin").empty()) << host.log();
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(file));

  // An empty path is a wrong command line, not "no socket".
  Host emptyFlag(HostOptions{hostExecutable(), {"--engine-socket="}, {}});
  EXPECT_EQ(emptyFlag.waitForExit(), 2) << emptyFlag.log();
  EXPECT_EQ(emptyFlag.awaitLogLines("cannot start: --engine-socket needs a socket path", 1).size(),
            1u)
      << emptyFlag.log();
}

// A socket folder where another user could put a listener in the host's place ends the host at
// once with status 3 and one line naming the folder and why, before it makes its state root or
// listens: one anyone may write in without the sticky bit, or another user's (not root's),
// whatever its rights. A sticky folder open to all, as /tmp is, serves.
TEST(PeerSocketEndToEndTest, ASocketFolderAnotherUserCouldTakeOverEndsTheHostBeforeAnythingIsMade) {
  Scratch scratch;
  struct Case {
    const char* name;
    mode_t mode;
    // The folder's owner when it is not this user (that needs root to set up).
    std::optional<uid_t> owner;
    // Why the host refuses it; empty when it serves.
    std::string refused;
  };
  const Case cases[] = {
      {"sticky and open to all, as /tmp", 01777, std::nullopt, ""},
      {"open to all without the sticky bit", 0777, std::nullopt,
       "anyone may write in it, and without the sticky bit (mode 0777) anyone may replace the "
       "socket"},
      {"another user's", 0700, 65534, "it belongs to another user (uid 65534)"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner && ::geteuid() != 0) {
      GTEST_SKIP() << "another user's folder needs root to make";
    }
    const std::string folder = (scratch.path() / ("folder-" + std::to_string(++index))).string();
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.owner) {
      ASSERT_EQ(::chown(folder.c_str(), *c.owner, static_cast<gid_t>(-1)), 0);
    }
    const std::filesystem::path state = scratch.path() / ("state-" + std::to_string(index));
    const std::string socket = folder + "/engine.sock";
    Host host(HostOptions{hostExecutable(), {}, {{"LUMORA_HOME", state.string()}}}, socket);
    if (c.refused.empty()) {
      EXPECT_TRUE(serves(host)) << host.log();
      EXPECT_EQ(host.stop(SIGTERM), 0) << host.log();
      continue;
    }
    EXPECT_EQ(host.waitForExit(), 3) << host.log();
    const auto lines = host.logLines("cannot start: the engine socket folder \"" + folder +
                                     "\" cannot be used: " + c.refused);
    ASSERT_EQ(lines.size(), 1u) << host.log();
    EXPECT_NE(lines[0].find("<Error>"), std::string::npos) << lines[0];
    EXPECT_TRUE(host.logLines("listening on").empty()) << host.log();
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_FALSE(std::filesystem::exists(state));
  }
}

TEST(PeerSocketEndToEndTest, ASecondHostOnALiveHostsPathExitsAndTheFirstKeepsServing) {
  Host first;
  ASSERT_TRUE(serves(first)) << first.log();
  {
    Host second({}, first.socketPath());
    EXPECT_EQ(second.waitForExit(), 1) << second.log();
    EXPECT_EQ(second.awaitLogLines("another host is listening there", 1).size(), 1u)
        << second.log();
  }
  EXPECT_TRUE(std::filesystem::exists(first.socketPath()));
  EXPECT_TRUE(serves(first)) << first.log();
  EXPECT_EQ(first.stop(SIGTERM), 0) << first.log();
  EXPECT_FALSE(std::filesystem::exists(first.socketPath()));
}

TEST(PeerSocketEndToEndTest, AHostKilledWithSigkillLeavesASocketTheNextHostReplaces) {
  Host killed;
  ASSERT_TRUE(serves(killed)) << killed.log();
  killed.stop(SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(killed.socketPath()));
  Host next({}, killed.socketPath());
  EXPECT_TRUE(serves(next)) << next.log();
  EXPECT_EQ(next.awaitLogLines("replacing the stale socket", 1).size(), 1u) << next.log();
  EXPECT_EQ(next.stop(SIGTERM), 0) << next.log();
}

TEST(PeerSocketEndToEndTest, ASecondPeerIsRefusedAtOnceAndTheFirstKeepsItsSession) {
  Host host;
  RawClient first(host.socketPath());
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(first.sendMessage(1, "no.such.channel"));
  auto reply = first.read();
  ASSERT_TRUE(reply) << host.log();
  EXPECT_EQ(reply->id, 1u);

  auto start = Clock::now();
  auto second = runPeer(host, {send("no.such.channel", "ping")});
  EXPECT_LT(Clock::now() - start, platform::testing::patience(std::chrono::seconds(5)));
  EXPECT_EQ(second.exitCode, 2);
  EXPECT_NE(second.errors.find("the host refused the connection: another peer is connected"),
            std::string::npos)
      << second.errors;
  ASSERT_EQ(second.withOp("refused").size(), 1u) << json(second.lines).dump();
  EXPECT_TRUE(second.withOp("reply").empty());
  EXPECT_EQ(host.awaitLogLines("refused a second peer", 1).size(), 1u) << host.log();

  ASSERT_TRUE(first.sendMessage(2, "no.such.channel"));
  reply = first.read();
  ASSERT_TRUE(reply) << host.log();
  EXPECT_EQ(reply->id, 2u);
  EXPECT_EQ(host.stop(SIGTERM), 0) << host.log();
}

TEST(PeerSocketEndToEndTest, APeerThatSendsTenThousandRequestsAndReadsNothingDoesNotStallTheHost) {
  Host host;
  RawClient idle(host.socketPath());
  ASSERT_TRUE(idle.connected());
  platform::Bytes requests;
  for (std::uint32_t id = 1; id <= 10000; ++id)
    flutter::encodePeerFrame({flutter::PeerFrameKind::Message, id, "no.such.channel", {}},
                             requests);
  // The idle peer stays connected and never reads; with that many replies waiting it is cut
  // once it has taken nothing for the backlog interval, long before the stall interval, and a
  // well-formed peer is served then (refused while the host still serves the idle one). The
  // machine's time (the host taking the requests, the next peer's start) is added to the backlog
  // interval, but never as much as reaches the stall interval: a host that cut the idle peer
  // only there fails. Both intervals count from no earlier than the first request, so the time
  // is taken before any is written.
  const auto start = Clock::now();
  const auto bound = std::chrono::duration<double>(
      boundBelow(flutter::kPeerBacklogIdleSeconds, flutter::kPeerStallSeconds));
  // The host may cut the idle peer off before it has written everything.
  idle.write(requests);
  bool served = false;
  while (!served && Clock::now() - start < bound)
    served = serves(host);
  const auto servedAfter = Clock::now() - start;
  EXPECT_TRUE(served) << host.log();
  EXPECT_LT(servedAfter, bound) << host.log();
  EXPECT_EQ(host.awaitLogLines("peer disconnected: the peer is not reading", 1).size(), 1u)
      << host.log();
  EXPECT_EQ(host.stop(SIGTERM), 0) << host.log();
}

// `(endless input) | lumora-peer | head -1`: once the reader of its output has gone, the peer
// ends with status 4 whatever it was doing (answering commands that keep coming, waiting on an
// input that stays open, waiting in an "await" that is never met), says nothing about it, and
// its connection ends with it, so the same host serves the next peer.
TEST(PeerSocketEndToEndTest, APeerWhoseReaderGoesAwayEndsAndTheHostServesTheNext) {
  const std::string ping = send("no.such.channel", "ping").dump() + "\n";
  std::string pings;
  for (int i = 0; i < 64; ++i)
    pings += ping;
  const std::string neverMet =
      json{{"op", "await"}, {"channel", "never.sent"}, {"count", 1}, {"timeoutMs", 600000}}.dump() +
      "\n";
  struct Row {
    const char* name;
    std::string firstInput;
    std::string endlessInput;
  };
  const Row rows[] = {
      {"commands that never stop", "", pings},
      {"an input that stays open and silent", ping, ""},
      {"an await that is never met", ping + neverMet, ""},
  };
  Host host;
  Scratch scratch;
  // A quiet machine's bound for the first line and for the end: the runner scales it as patience.
  const auto bound = std::chrono::milliseconds(std::llround(kPatienceSeconds * 1000));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto run = tool_testing::runWhileTheReaderGoesAway(
        {{peerExecutable(), "--socket", host.socketPath(), "--connect-timeout",
          std::to_string(std::llround(platform::testing::patience(kPatienceSeconds)))},
         {},
         row.firstInput,
         row.endlessInput,
         (scratch.path() / "errors").string(),
         bound});
    EXPECT_EQ(json::parse(run.firstLine, nullptr, false).value("op", ""), "reply")
        << run.firstLine << "\n"
        << host.log();
    EXPECT_TRUE(run.waitStatus && WIFEXITED(*run.waitStatus) && WEXITSTATUS(*run.waitStatus) == 4)
        << tool_testing::describeEnd(run.waitStatus);
    std::ifstream errors(scratch.path() / "errors");
    const std::string said((std::istreambuf_iterator<char>(errors)),
                           std::istreambuf_iterator<char>());
    EXPECT_EQ(said, "");
    // The host may take a moment to see the connection close: a peer refused meanwhile tries
    // again.
    const auto deadline = platform::testing::patienceDeadline(kPatienceSeconds);
    bool served = serves(host);
    while (!served && Clock::now() < deadline)
      served = serves(host);
    EXPECT_TRUE(served) << host.log();
  }
  EXPECT_EQ(host.stop(SIGTERM), 0) << host.log();
}

TEST(PeerSocketEndToEndTest, IgnoredSettingsAreNamedAndHelpPrintsUsage) {
  Host help(HostOptions{hostExecutable(), {"--help"}, {}});
  EXPECT_EQ(help.waitForExit(), 0);
  EXPECT_NE(help.log().find("usage: "), std::string::npos) << help.log();
  EXPECT_NE(help.log().find("--engine-socket PATH"), std::string::npos) << help.log();
  EXPECT_TRUE(help.logLines("registered plugin").empty()) << help.log();

  // A bundle folder without its Info.plist (a LUMORA_BUNDLE that names no folder at all ends the
  // start instead).
  Scratch scratch;
  const std::string bundle = (scratch.path() / "Bare.bundle").string();
  std::filesystem::create_directory(bundle);
  Host host(HostOptions{hostExecutable(),
                        {"--no-such-flag"},
                        {{"LUMORA_BUNDLE", bundle}, {"LUMORA_OS_VERSION", "fourteen"}}});
  EXPECT_TRUE(serves(host)) << host.log();
  const std::string expected[] = {
      "warning: ignoring unknown option \"--no-such-flag\"",
      "warning: LUMORA_BUNDLE \"" + bundle +
          "\" has no Info.plist: using it with an empty information dictionary",
      "warning: LUMORA_OS_VERSION \"fourteen\" is not \"major[.minor[.patch]]\": using 14.0 "
      "instead",
  };
  for (const std::string& line : expected)
    EXPECT_EQ(host.awaitLogLines(line, 1).size(), 1u) << line << "\n" << host.log();
  EXPECT_EQ(host.stop(SIGTERM), 0) << host.log();
}

}  // namespace
}  // namespace lumora::e2e
