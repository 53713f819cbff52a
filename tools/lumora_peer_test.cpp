// lumora-peer itself, run against a host the test plays: the test listens on the socket, writes
// the peer's commands and reads its lines and frames.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/peer_connection.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "platform/testing/patience.h"
#include "tools/peer_json.h"

extern char** environ;

namespace lumora::peer {
namespace {

using flutter::PeerFrame;
using flutter::PeerFrameKind;
using nlohmann::json;
using platform::Bytes;
using platform::Value;
using Clock = std::chrono::steady_clock;

// How long a quiet machine waits for the peer: its connection, a line, a frame, its end. Where
// a person would call it hung on the slowest machine the suite runs on: a wait that meets its
// condition goes on at once.
constexpr double kPatienceSeconds = platform::testing::kMustComeSeconds;

// Milliseconds left until `deadline`, for poll.
int millisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

class PlayedHost {
 public:
  // The peer's standard output is a pipe the test reads, or the file at `outputPath`.
  explicit PlayedHost(const std::string& outputPath = "") {
    ::signal(SIGPIPE, SIG_IGN);
    dir_ = std::filesystem::temp_directory_path() /
           ("lumora-peer-tool-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string path = (dir_ / "engine.sock").string();
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listenFd_, 1) != 0) {
      ADD_FAILURE() << "cannot listen on " << path;
      return;
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (outputPath.empty()) {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY, 0);
    }
    const char* argv[] = {LUMORA_PEER_BINARY, "--socket", path.c_str(), nullptr};
    const int spawned = ::posix_spawn(&pid_, LUMORA_PEER_BINARY, &actions, nullptr,
                                      const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (spawned != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << LUMORA_PEER_BINARY;
      return;
    }
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, millisLeft(platform::testing::patienceDeadline(kPatienceSeconds))) == 1) {
      peerFd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (peerFd_ < 0) ADD_FAILURE() << "lumora-peer did not connect";
  }

  // The peer's raw wait status once it ends within the patience, or -1, its input left open.
  int waitForEnd() {
    const auto deadline = platform::testing::patienceDeadline(kPatienceSeconds);
    int status = exitStatus();
    while (status < 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      status = exitStatus();
    }
    return status;
  }

  ~PlayedHost() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0 && exitStatus() < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {output_, peerFd_, listenFd_}) {
      if (fd >= 0) ::close(fd);
    }
    std::filesystem::remove_all(dir_);
  }

  // Writes one command line to the peer's standard input.
  void command(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "lumora-peer stopped reading its input";
      done += static_cast<std::size_t>(n);
    }
  }

  // The next line the peer printed, parsed; none when it ended or printed nothing in time.
  std::optional<json> line() {
    const auto deadline = platform::testing::patienceDeadline(kPatienceSeconds);
    while (true) {
      if (auto newline = lines_.find('\n'); newline != std::string::npos) {
        const std::string text = lines_.substr(0, newline);
        lines_.erase(0, newline + 1);
        return json::parse(text);
      }
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, millisLeft(deadline)) != 1) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      lines_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next frame the peer wrote; none when it closed or wrote nothing in time.
  std::optional<PeerFrame> frame() {
    const auto deadline = platform::testing::patienceDeadline(kPatienceSeconds);
    while (true) {
      PeerFrame frame;
      std::size_t consumed = 0;
      const auto parsed = flutter::parsePeerFrame(frames_.data(), frames_.size(), frame, consumed);
      if (parsed == flutter::PeerFrameParse::Malformed) return std::nullopt;
      if (parsed == flutter::PeerFrameParse::Complete) {
        frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(consumed));
        return frame;
      }
      pollfd p{peerFd_, POLLIN, 0};
      if (::poll(&p, 1, millisLeft(deadline)) != 1) return std::nullopt;
      std::uint8_t chunk[65536];
      const ssize_t n = ::recv(peerFd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      frames_.insert(frames_.end(), chunk, chunk + n);
    }
  }

  // The next message the peer sent, its replies to the host's messages passed over.
  std::optional<PeerFrame> message() {
    while (auto next = frame()) {
      if (next->kind == PeerFrameKind::Message) return next;
    }
    return std::nullopt;
  }

  void send(PeerFrameKind kind, std::uint32_t id, const std::string& channel,
            const Bytes& payload) {
    Bytes bytes;
    ASSERT_TRUE(flutter::encodePeerFrame(PeerFrame{kind, id, channel, payload}, bytes));
    ASSERT_EQ(::send(peerFd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }

  // The peer's exit status once its input has ended, or -1 when it does not end in time.
  int finish() {
    ::close(input_);
    input_ = -1;
    return waitForEnd();
  }

 private:
  // The raw wait status once the peer has ended, else -1.
  int exitStatus() {
    if (exited_) return *exited_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return -1;
    exited_ = status;
    return status;
  }

  std::filesystem::path dir_;
  int listenFd_ = -1;
  int peerFd_ = -1;
  int input_ = -1;
  int output_ = -1;
  pid_t pid_ = -1;
  std::optional<int> exited_;
  std::string lines_;
  Bytes frames_;
};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Bad input from either side gives a line naming the problem (an inputError for a command, the
// payload's bytes with "decodeError" for what the host sent), never a crash or a frame under
// another channel's name, and the next command is answered.
TEST(LumoraPeerTest, BadInputIsReportedAndTheNextCommandAnswered) {
  // Standard codec pieces: a string of invalid UTF-8, a list nested far past any bound.
  const Bytes badText = {7, 2, 0xff, 0xfe};
  Bytes deepList;
  for (int i = 0; i < 100000; ++i) {
    deepList.push_back(12);
    deepList.push_back(1);
  }
  deepList.push_back(0);
  const std::string deepJson = std::string(100000, '[') + std::string(100000, ']');
  struct Row {
    const char* name;
    std::string command;
    // The host's reply to the command's frame; none when no frame may go out.
    std::optional<Bytes> reply;
    // Then a message from the host on this channel, and the line it gives is the one checked.
    std::string hostChannel;
    Bytes hostMessage;
    std::string op;
    // What the line's "message" (inputError) or "decodeError" says.
    std::string says;
  };
  const Row rows[] = {
      {"invalid UTF-8 in a string reply",
       R"({"op":"send","channel":"c","message":1})",
       badText,
       "",
       {},
       "reply",
       "not valid UTF-8"},
      {"invalid UTF-8 in an error envelope",
       R"({"op":"invoke","channel":"c","method":"m"})",
       Bytes{1, 7, 1, 'e', 7, 2, 0xc3, 0x28, 0},
       "",
       {},
       "badEnvelope",
       "not valid UTF-8"},
      {"invalid UTF-8 in a map key of an event", R"({"op":"listen","channel":"events"})",
       Bytes{0, 0}, "events", Bytes{0, 13, 1, 7, 1, 0xff, 3, 1, 0, 0, 0}, "badEvent",
       "not valid UTF-8"},
      {"invalid UTF-8 in a message from the host", "", std::nullopt, "page.post",
       concat({Bytes{12, 1}, badText}), "incoming", "not valid UTF-8"},
      {"invalid UTF-8 in a command",
       "{\"op\":\"send\",\"channel\":\"\xff\"}",
       std::nullopt,
       "",
       {},
       "inputError",
       "UTF-8"},
      {"deep nesting in a command",
       R"({"op":"send","channel":"c","message":)" + deepJson + "}",
       std::nullopt,
       "",
       {},
       "inputError",
       "deeper than 512 levels"},
      {"deep nesting in a payload from the host",
       R"({"op":"send","channel":"c","message":1})",
       deepList,
       "",
       {},
       "reply",
       "nesting too deep"},
      {"a channel name of 65,536 bytes",
       R"({"op":"send","channel":")" + std::string(65536, 'a') + R"(","message":1})",
       std::nullopt,
       "",
       {},
       "inputError",
       "65536 bytes long"},
      {"a channel name of 70,000 bytes",
       R"({"op":"send","channel":")" + std::string(70000, 'a') + R"(","message":1})",
       std::nullopt,
       "",
       {},
       "inputError",
       "70000 bytes long"},
  };
  PlayedHost host;
  int next = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.command.empty()) host.command(row.command);
    if (row.reply) {
      auto sent = host.message();
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->channel, json::parse(row.command)["channel"]);
      host.send(PeerFrameKind::Reply, sent->id, "", *row.reply);
    }
    if (!row.hostChannel.empty()) {
      if (row.reply) {
        auto started = host.line();
        ASSERT_TRUE(started);
        EXPECT_EQ((*started)["op"], "result");
      }
      host.send(PeerFrameKind::Message, 77, row.hostChannel, row.hostMessage);
    }
    auto line = host.line();
    ASSERT_TRUE(line) << "no line: lumora-peer ended or hung";
    EXPECT_EQ((*line)["op"], row.op) << line->dump();
    const json& said = row.op == "inputError" ? (*line)["message"] : (*line)["decodeError"];
    ASSERT_TRUE(said.is_string()) << line->dump();
    EXPECT_NE(said.get<std::string>().find(row.says), std::string::npos) << said;
    if (row.op != "inputError") {
      const Bytes& payload = row.hostChannel.empty() ? *row.reply : row.hostMessage;
      EXPECT_EQ((*line)["hex"], toHex(payload));
    }

    // The next command goes out under its own name and its reply is shown.
    ++next;
    host.command(json{{"op", "send"}, {"channel", "next"}, {"message", next}, {"id", next}}.dump());
    auto sent = host.message();
    ASSERT_TRUE(sent) << "the next command sent nothing";
    EXPECT_EQ(sent->channel, "next");
    host.send(PeerFrameKind::Reply, sent->id, "", peerCodec()->encode(Value(next * 10)));
    auto answered = host.line();
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered,
              (json{{"channel", "next"}, {"id", next}, {"op", "reply"}, {"reply", next * 10}}));
  }
  const int status = host.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// A write to standard output that fails (a full device) ends the peer with status 4 while its
// input is still open, and its connection closes with it: the host's one peer slot is free again.
TEST(LumoraPeerTest, AFailedWriteEndsThePeerAndClosesItsConnection) {
  PlayedHost host("/dev/full");
  host.command(R"({"op":"send","channel":"c","message":1})");
  host.command(R"({"op":"send","channel":"c","message":2})");
  auto sent = host.message();
  ASSERT_TRUE(sent);
  host.send(PeerFrameKind::Reply, sent->id, "", peerCodec()->encode(Value(10)));
  const int status = host.waitForEnd();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << "wait status " << status;
  // The second command was not sent: the connection ends without another frame.
  EXPECT_FALSE(host.frame());
}

// Whoever listens at the socket's path hears every command: lumora-peer talks only to a listener
// of its own user or root's. One another user started there is refused as soon as the connection
// is made: status 2, the reason on standard error, and not a byte sent to it.
TEST(LumoraPeerTest, AListenerOfAnotherUserIsRefusedAndHearsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to start";
  std::string pattern =
      (std::filesystem::temp_directory_path() / "lumora-peer-stranger-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  const std::string path = (dir / "engine.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  // The listener reports through `report` once it is listening (one byte), then how many bytes
  // it heard before the peer closed the connection.
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t listener = ::fork();
  ASSERT_GE(listener, 0);
  if (listener == 0) {
    // The socket is bound while still root (so the folder may stay the test's own); the user
    // the peer sees is the one that listens.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 ||
        ::listen(fd, 1) != 0 || ::write(report[1], "L", 1) != 1) {
      ::_exit(1);
    }
    const int client = ::accept(fd, nullptr, nullptr);
    std::uint64_t heard = 0;
    char chunk[4096];
    for (ssize_t n; client >= 0 && (n = ::read(client, chunk, sizeof chunk)) > 0;)
      heard += static_cast<std::uint64_t>(n);
    ::_exit(::write(report[1], &heard, sizeof heard) == sizeof heard ? 0 : 1);
  }
  ::close(report[1]);
  const auto readReport = [&](void* into, std::size_t size) {
    pollfd p{report[0], POLLIN, 0};
    return ::poll(&p, 1, millisLeft(platform::testing::patienceDeadline(kPatienceSeconds))) == 1 &&
           ::read(report[0], into, size) == static_cast<ssize_t>(size);
  };
  char listening = 0;
  const bool started = readReport(&listening, 1);
  std::uint64_t heard = ~std::uint64_t{0};
  int status = -1;
  if (started) {
    const std::string errors = (dir / "errors").string();
    // A peer that talked to the listener would wait for a reply that never comes: the bound
    // ends it then.
    const std::string command =
        "echo '{\"op\":\"send\",\"channel\":\"secret\",\"message\":\"token\"}' | timeout " +
        std::to_string(static_cast<int>(platform::testing::patience(kPatienceSeconds))) + " " +
        std::string(LUMORA_PEER_BINARY) + " --socket '" + path + "' --connect-timeout 5 >'" +
        (dir / "output").string() + "' 2>'" + errors + "'";
    status = std::system(command.c_str());
    EXPECT_TRUE(readReport(&heard, sizeof heard)) << "the listener did not report";
    std::ifstream in(errors);
    const std::string said{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(said, "lumora-peer: refusing what listens on " + path +
                        ": it runs as another user (uid 65534)\n");
    EXPECT_EQ(std::filesystem::file_size(dir / "output"), 0u);
  }
  ::kill(listener, SIGKILL);
  ::waitpid(listener, nullptr, 0);
  ::close(report[0]);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(started) << "the listener of uid 65534 did not start";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "wait status " << status;
  EXPECT_EQ(heard, 0u);
}

// The peer run as a program with `arguments`, LUMORA_ENGINE_SOCKET set to `socketVariable` (left
// out when empty), its input and output empty, as the user `asUser` when given (the test then
// runs as root): its wait status and what it wrote to standard error (into `errorsPath`). A peer
// still running after kPeerProgramSeconds of patience is killed (a wait status of SIGKILL), so one
// that would never end fails the test instead of holding it.
struct PeerEnded {
  int status = -1;
  std::string errors;
};
constexpr double kPeerProgramSeconds = 90;
PeerEnded runPeerProgram(const std::vector<std::string>& arguments,
                         const std::string& socketVariable, const std::string& errorsPath,
                         std::optional<uid_t> asUser = std::nullopt) {
  std::vector<std::string> argv{LUMORA_PEER_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  for (auto& argument : argv)
    pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int none = ::open("/dev/null", O_RDWR);
    const int errors = ::open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (none < 0 || errors < 0 || ::dup2(none, 0) < 0 || ::dup2(none, 1) < 0 ||
        ::dup2(errors, 2) < 0) {
      ::_exit(126);
    }
    if (socketVariable.empty()) {
      ::unsetenv("LUMORA_ENGINE_SOCKET");
    } else {
      ::setenv("LUMORA_ENGINE_SOCKET", socketVariable.c_str(), 1);
    }
    if (asUser &&
        (::setgroups(0, nullptr) != 0 || ::setgid(*asUser) != 0 || ::setuid(*asUser) != 0)) {
      ::_exit(126);
    }
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  PeerEnded ended;
  if (pid < 0) return ended;
  const auto bound = platform::testing::patienceDeadline(kPeerProgramSeconds);
  pid_t waited;
  while ((waited = ::waitpid(pid, &ended.status, WNOHANG)) == 0 && Clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (waited == 0) {
    ::kill(pid, SIGKILL);
    waited = ::waitpid(pid, &ended.status, 0);
  }
  if (waited != pid) return ended;
  std::ifstream in(errorsPath);
  ended.errors.assign(std::istreambuf_iterator<char>(in), {});
  return ended;
}

// A listener whose queue of connections is full and that never accepts, as a host stopped with
// Ctrl-Z (or wedged) leaves its socket: a connect to it would wait for as long as that lasts.
class FullListener {
 public:
  explicit FullListener(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
        ::listen(listenFd_, 0)) {
      return;
    }
    // Connections that are never accepted, until the queue takes no more.
    for (int n = 0; n < 64; ++n) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        full_ = errno == EAGAIN;
        ::close(fd);
        return;
      }
      queued_.push_back(fd);
    }
  }
  ~FullListener() {
    for (const int fd : queued_)
      ::close(fd);
    if (listenFd_ >= 0) ::close(listenFd_);
  }
  bool full() const { return full_; }

 private:
  int listenFd_ = -1;
  std::vector<int> queued_;
  bool full_ = false;
};

// A wrong command line ends the peer with status 1 and a line that says what was wrong before
// the usage; a socket it cannot reach ends it with status 2 and the reason, within its connect
// timeout whatever the listener does.
TEST(LumoraPeerTest, AWrongCommandLineOrAnUnreachableSocketIsSaidInOneLine) {
  const platform::ScratchDirForTesting scratch;
  const std::string absent = scratch / "absent.sock";
  const std::string tooLong = "/" + std::string(200, 'x') + ".sock";
  const std::string full = scratch / "full.sock";
  const FullListener fullListener(full);
  ASSERT_TRUE(fullListener.full()) << "the listener's queue could not be filled";
  struct Row {
    std::vector<std::string> arguments;
    std::string socketVariable;
    int status;
    std::string said;  // the first line of standard error
  };
  const Row rows[] = {
      {{},
       "",
       1,
       "lumora-peer: no engine socket given: name it with --socket PATH or "
       "LUMORA_ENGINE_SOCKET"},
      {{"--verbose"}, absent, 1, "lumora-peer: unknown argument \"--verbose\""},
      {{"--socket"}, "", 1, "lumora-peer: --socket needs a value"},
      {{"--socket", ""}, absent, 1, "lumora-peer: --socket names an empty path"},
      {{"--connect-timeout", "soon"},
       absent,
       1,
       "lumora-peer: --connect-timeout takes seconds from 0 to 86400, not \"soon\""},
      {{"--connect-timeout", "1e12"},
       absent,
       1,
       "lumora-peer: --connect-timeout takes seconds from 0 to 86400, not \"1e12\""},
      {{"--connect-timeout", "0"},
       absent,
       2,
       "lumora-peer: cannot connect to " + absent + ": No such file or directory (tried for 0 s)"},
      {{"--socket", tooLong},
       absent,
       2,
       "lumora-peer: cannot connect to " + tooLong + ": the path is too long for a socket (" +
           std::to_string(tooLong.size()) + " bytes, at most 107)"},
      {{"--socket", full, "--connect-timeout", "1"},
       "",
       2,
       "lumora-peer: cannot connect to " + full +
           ": the host did not accept the connection within 1 s (its queue of connections "
           "stayed full: it may be stopped or busy)"},
  };
  for (const Row& row : rows) {
    std::string name;
    for (const auto& argument : row.arguments)
      name += argument + " ";
    SCOPED_TRACE(name + "with LUMORA_ENGINE_SOCKET=" + row.socketVariable);
    const PeerEnded ended = runPeerProgram(row.arguments, row.socketVariable, scratch / "errors");
    EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == row.status)
        << "wait status " << ended.status;
    EXPECT_EQ(ended.errors.substr(0, ended.errors.find('\n')), row.said) << ended.errors;
    // The usage follows a wrong command line, and only it.
    EXPECT_EQ(ended.errors.find("usage: lumora-peer") != std::string::npos, row.status == 1)
        << ended.errors;
  }
}

// A socket this user may not reach is said to be so at once, not retried until the timeout: no
// start of the host would lift it.
TEST(LumoraPeerTest, ASocketThisUserMayNotReachIsSaidAtOnce) {
  const platform::ScratchDirForTesting scratch;
  const std::filesystem::path locked = scratch / "locked";
  std::filesystem::create_directory(locked);
  const std::string path = (locked / "engine.sock").string();
  // Root passes any folder's rights: the peer then runs as another user, whom a folder of root's
  // that only root may enter keeps out (as it must reach the program, the test is skipped when it
  // cannot).
  std::optional<uid_t> asUser;
  if (::geteuid() == 0) {
    asUser = 65534;
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  } else {
    std::filesystem::permissions(locked, std::filesystem::perms::none);
  }
  // A peer that retried would take its whole connect timeout: twice the slack the machine is
  // given below, so the two stay apart however slow the machine.
  const double slack = platform::testing::patience(30.0);
  const std::string connectTimeout = std::to_string(static_cast<int>(std::min(2 * slack, 86400.0)));
  const auto start = Clock::now();
  const PeerEnded ended = runPeerProgram({"--socket", path, "--connect-timeout", connectTimeout},
                                         "", scratch / "errors", asUser);
  const auto took = Clock::now() - start;
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  if (asUser && WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 127) {
    GTEST_SKIP() << "uid 65534 cannot run " << LUMORA_PEER_BINARY;
  }
  EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 2)
      << "wait status " << ended.status;
  EXPECT_EQ(ended.errors, "lumora-peer: cannot connect to " + path +
                              ": permission denied: this user may not use the socket, or may not "
                              "enter a folder on its path\n");
  // At once: only the machine's slack, well short of the timeout a retrying peer would take.
  EXPECT_LT(took, std::chrono::duration<double>(slack));
}

}  // namespace
}  // namespace lumora::peer
