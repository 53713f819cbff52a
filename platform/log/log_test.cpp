#include "platform/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/assertion.h"
#include "platform/dispatch/queue.h"
#include "platform/log/console.h"
#include "platform/testing/assertion_guard.h"
#include "platform/testing/patience.h"

namespace platform {
namespace {

// The patience of a wait for what must come: a line, a thread's or a program's end.
constexpr double kMustCome = platform::testing::kMustComeSeconds;

// The console's backlog: lines past it are dropped and counted (log.cpp's bound).
constexpr std::size_t kConsoleBacklogBytes = std::size_t{1} << 20;

// The machine's slack beside a finish that keeps `boundSeconds` (its deadline), short of the end's
// own bound (kConsoleEndBound), which a finish that disregarded its deadline would keep.
double slackBelowTheEndsBound(double boundSeconds) {
  return platform::testing::slackBelow(std::chrono::duration<double>(kConsoleEndBound).count() -
                                       boundSeconds);
}

#ifndef NDEBUG
constexpr bool kAbortsOnFailedCheck = true;
#else
constexpr bool kAbortsOnFailedCheck = false;
#endif

// Standard error as the console's thread has written it so far (the test framework's capture).
std::string capturedStandardError() {
  finishConsoleOutput(platform::testing::patienceDeadline(kMustCome));
  return ::testing::internal::GetCapturedStderr();
}

TEST(LogCaptureTest, RecordsLinesInOrderWithTheirHandleAndType) {
  setMinimumLogType(LogType::Debug);  // debug lines too, as with a debug switch on
  ScopedLogCapture capture;
  auto core = Log::cached("com.example.app", "[Core]");
  auto net = Log::create("com.example.app", "net");
  core->notice("first");
  net->error("second");
  core->debug("third");
  net->write(LogType::Fault, "fourth");
  net->errorAhead("ahead");
  const std::vector<LogLine> expected = {
      {"com.example.app", "[Core]", LogType::Default, "first"},
      {"com.example.app", "net", LogType::Error, "second"},
      {"com.example.app", "[Core]", LogType::Debug, "third"},
      {"com.example.app", "net", LogType::Fault, "fourth"},
      {"com.example.app", "net", LogType::Error, "ahead", true},
  };
  EXPECT_EQ(capture.lines(), expected);
  EXPECT_EQ(capture.count("th"), 2u);
  capture.clear();
  EXPECT_TRUE(capture.lines().empty());
  setMinimumLogType(kDefaultMinimumLogType);
}

TEST(LogCaptureTest, KeepsEachThreadsOrderAndLosesNothing) {
  ScopedLogCapture capture;
  auto log = Log::cached("com.example.app", "threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        log->info(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& th : threads)
    th.join();
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 800u);
  int next[4] = {0, 0, 0, 0};
  for (const std::string& m : messages) {
    const int t = m[0] - '0';
    ASSERT_EQ(m, std::to_string(t) + ":" + std::to_string(next[t]));
    ++next[t];
  }
}

TEST(LogCaptureTest, NestedCapturesRecordInTheInnermost) {
  auto log = Log::cached("com.example.app", "nest");
  ScopedLogCapture outer;
  log->info("a");
  {
    ScopedLogCapture inner;
    log->info("b");
    EXPECT_EQ(inner.messages(), std::vector<std::string>{"b"});
  }
  log->info("c");
  EXPECT_EQ(outer.messages(), (std::vector<std::string>{"a", "c"}));
}

TEST(LogHandleTest, CachedHandlesAreMadeOncePerPair) {
  // Fresh names on every run, so repeated runs start from an empty cache too.
  static int run = 0;
  const std::string subsystem = "com.example.cache" + std::to_string(++run);
  const std::size_t before = Log::handlesCreated();
  auto a = Log::cached(subsystem, "one");
  auto again = Log::cached(subsystem, "one");
  auto otherCategory = Log::cached(subsystem, "two");
  auto otherSubsystem = Log::cached(subsystem + ".other", "one");
  EXPECT_EQ(a, again);
  EXPECT_NE(a, otherCategory);
  EXPECT_NE(a, otherSubsystem);
  EXPECT_EQ(Log::handlesCreated() - before, 3u);
  EXPECT_NE(Log::create(subsystem, "one"), a);
  EXPECT_EQ(Log::handlesCreated() - before, 4u);
}

TEST(LogHandleTest, MinimumTypeDropsLesserLines) {
  auto log = Log::cached("com.example.app", "minimum");
  struct Case {
    const char* name;
    std::optional<LogType> minimum;  // none: as the process starts
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      // No debug switch: debug lines are dropped, everything else is written.
      {"by default", std::nullopt, {"info", "notice", "error", "fault"}},
      {"debug switch on", LogType::Debug, {"debug", "info", "notice", "error", "fault"}},
      {"errors only", LogType::Error, {"error", "fault"}},
      {"back to the default", kDefaultMinimumLogType, {"info", "notice", "error", "fault"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.minimum) setMinimumLogType(*c.minimum);
    ScopedLogCapture capture;
    log->debug("debug");
    log->info("info");
    log->notice("notice");
    log->error("error");
    log->fault("fault");
    EXPECT_EQ(capture.messages(), c.kept);
    EXPECT_EQ(log->isEnabled(LogType::Debug), c.kept.front() == "debug");
  }
  setMinimumLogType(kDefaultMinimumLogType);
}

TEST(LogOutputTest, StderrLineCarriesTypeSubsystemCategoryAndTextVerbatim) {
  ::testing::internal::CaptureStderr();
  // A '%' in the text must come out as written, not be taken as a format.
  Log::cached("com.example.app", "[Core]")->error("100% done %s %n");
  const std::string out = capturedStandardError();
  EXPECT_NE(out.find("<Error> com.example.app [Core]: 100% done %s %n\n"), std::string::npos)
      << out;
}

// A system log of the test's own at a path: a datagram or stream socket, a plain file, or
// nothing. Reads what the log sends it, one line at a time.
class SystemLogStandIn {
 public:
  enum class Kind { Datagram, Stream, File, Nothing };

  SystemLogStandIn(Kind kind, const std::string& path) : kind_(kind), path_(path) {
    if (kind == Kind::File) {
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      EXPECT_GE(fd, 0);
      ::close(fd);
    }
    if (kind != Kind::Datagram && kind != Kind::Stream) return;
    socket_ =
        ::socket(AF_UNIX, (kind == Kind::Datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (kind == Kind::Stream) {
      EXPECT_EQ(::listen(socket_, 4), 0);
    }
  }
  ~SystemLogStandIn() {
    stop();
    ::unlink(path_.c_str());
  }

  // The next line the log sent, without waiting: a datagram, or a stream's text up to its NUL.
  std::string next() {
    if (kind_ == Kind::Datagram) {
      std::vector<char> datagram(8u << 20);
      const ssize_t n = ::recv(socket_, datagram.data(), datagram.size(), MSG_DONTWAIT);
      return n > 0 ? std::string(datagram.data(), static_cast<std::size_t>(n)) : "";
    }
    if (connection_ < 0) connection_ = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string line;
    char c;
    while (connection_ >= 0 && ::recv(connection_, &c, 1, MSG_DONTWAIT) == 1 && c != '\0')
      line.push_back(c);
    return line;
  }

  // The system log stops reading and its queue fills: senders of the test's own send it
  // datagrams, or connect to it, until a new one is refused at once (EAGAIN). A line for it then
  // finds it full, whatever the kernel's limits are. False when it did not fill.
  bool fill() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    const bool datagrams = kind_ == Kind::Datagram;
    for (int sender = 0; sender < 64; ++sender) {
      const int fd = ::socket(
          AF_UNIX, (datagrams ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return false;
      fillers_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return errno == EAGAIN;
      if (!datagrams) continue;
      // One sender's datagrams stop at its own send buffer or at the queue's length; the queue is
      // full when a new sender's first one is refused.
      int sent = 0;
      while (::send(fd, "x", 1, MSG_DONTWAIT) == 1)
        ++sent;
      if (errno != EAGAIN) return false;
      if (sent == 0) return true;
    }
    return false;
  }

  // Reads what waits for it and takes the connections waiting, without waiting, so that a writer
  // that waits for it goes on.
  void drain() {
    char buffer[65536];
    if (kind_ == Kind::Datagram) {
      while (::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      }
      return;
    }
    for (pollfd waiting{socket_, POLLIN, 0}; ::poll(&waiting, 1, 0) == 1;) {
      const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) break;
      accepted_.push_back(connection);
    }
    for (const int connection : accepted_) {
      while (::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      }
    }
  }

  // The system log stops: its sockets close; `removeFile` takes its path away too.
  void stop(bool removeFile = false) {
    if (connection_ >= 0) ::close(connection_);
    if (socket_ >= 0) ::close(socket_);
    connection_ = socket_ = -1;
    for (const int fd : fillers_)
      ::close(fd);
    for (const int fd : accepted_)
      ::close(fd);
    fillers_.clear();
    accepted_.clear();
    if (removeFile) ::unlink(path_.c_str());
  }

 private:
  Kind kind_;
  std::string path_;
  int socket_ = -1;
  int connection_ = -1;
  std::vector<int> fillers_;   // the senders that filled its queue
  std::vector<int> accepted_;  // the connections drain() took
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
    ++n;
  return n;
}

// "<priority>Mmm dd hh:mm:ss lumora[pid]: com.example.app sys: " then the text as written.
std::regex systemLogLinePattern(const std::string& priority, const std::string& text) {
  return std::regex("<" + priority + R"(>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} )" +
                    R"(lumora\[)" + std::to_string(::getpid()) + R"(\]: com\.example\.app sys: )" +
                    text);
}

TEST(LogOutputTest, SystemLogLinesReachTheSystemLogOrElseStandardErrorAfterOneNotice) {
  using Kind = SystemLogStandIn::Kind;
  enum class Then { Stays, GoesAway, StopsListening };
  // The send buffer of a fresh local datagram socket: the system log's socket has the same, and a
  // line past it cannot go in one datagram.
  int sendBuffer = 0;
  {
    const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t length = sizeof sendBuffer;
    ASSERT_EQ(::getsockopt(probe, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length), 0);
    ::close(probe);
  }
  const std::string tooLong = "long " + std::string(2 * static_cast<std::size_t>(sendBuffer), 'x');
  struct Case {
    const char* name;
    Kind kind;
    bool longLine;  // a line too long for one datagram goes first
    Then then;
    const char*
        reason;  // of the switch to standard error; null when the system log keeps the lines
  };
  const Case cases[] = {
      {"a datagram system log", Kind::Datagram, false, Then::Stays, nullptr},
      {"a stream system log", Kind::Stream, false, Then::Stays, nullptr},
      {"a line too long, then a normal one", Kind::Datagram, true, Then::Stays, nullptr},
      {"the datagram socket goes away", Kind::Datagram, false, Then::GoesAway, "no such file"},
      {"nothing listens any more", Kind::Datagram, true, Then::StopsListening,
       "connection refused (nothing listens there)"},
      {"the stream socket goes away", Kind::Stream, false, Then::GoesAway, "no such file"},
      {"nothing at the path", Kind::Nothing, false, Then::Stays, "no such file"},
      {"a file that is not a socket", Kind::File, false, Then::Stays, "not a socket"},
  };
  std::string folder = (std::filesystem::temp_directory_path() / "lumora-log-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::string path = std::string(folder) + "/log";
  auto log = Log::create("com.example.app", "sys");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemLogStandIn systemLog(c.kind, path);
    const bool listening = c.kind == Kind::Datagram || c.kind == Kind::Stream;
    setLogDestination(LogDestination::Syslog, path);
    ::testing::internal::CaptureStderr();
    if (listening) {
      if (c.longLine) {
        // Cut to what the socket takes, the cut marked, and the next line goes as usual.
        log->notice(tooLong);
        const std::string line = systemLog.next();
        ASSERT_GT(line.size(), 1000u);
        EXPECT_LT(line.size(), static_cast<std::size_t>(sendBuffer));
        // The head as usual, then as much of the text as fits, then the mark, which gives the
        // whole line's size (head and text).
        const std::size_t text = line.find("long x");
        ASSERT_NE(text, std::string::npos) << line.substr(0, 100);
        EXPECT_TRUE(std::regex_match(line.substr(0, text + 4), systemLogLinePattern("13", "long")))
            << line.substr(0, 100);
        const std::string mark =
            " [cut: the line had " + std::to_string(text + tooLong.size()) + " bytes]";
        ASSERT_TRUE(line.ends_with(mark)) << line.substr(line.size() - 100);
        EXPECT_EQ(line.find_first_not_of('x', text + 5), line.size() - mark.size());
      }
      // Priorities 11 and 13: user messages, error and notice; the text as written.
      log->error("first 100% %s");
      EXPECT_TRUE(std::regex_match(systemLog.next(), systemLogLinePattern("11", "first 100% %s")));
      log->notice("second");
      EXPECT_TRUE(std::regex_match(systemLog.next(), systemLogLinePattern("13", "second")));
    }
    if (c.then == Then::GoesAway) systemLog.stop(true);
    if (c.then == Then::StopsListening) systemLog.stop(false);
    if (c.reason) {
      log->error("after 100% %s");
      log->notice("and after");
    }
    const std::string err = capturedStandardError();
    setLogDestination(LogDestination::Stderr);
    if (!c.reason) {
      EXPECT_EQ(err, "");
      continue;
    }
    // Said once, naming the socket and the reason, and every later line kept.
    EXPECT_EQ(occurrences(err, "cannot be reached"), 1u) << err;
    EXPECT_NE(err.find("the system log (" + path + ") cannot be reached: " + c.reason +
                       "; the log goes to standard error\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("<Error> com.example.app sys: after 100% %s\n"), std::string::npos) << err;
    EXPECT_NE(err.find("<Default> com.example.app sys: and after\n"), std::string::npos) << err;
  }
  ::rmdir(folder.c_str());
}

// A console of the test's own in place of standard error, restored at the end: a pipe (empty, or
// full so that it takes nothing until the test reads), or a terminal (a pty in raw mode) that was
// read until it said it had room again, and then no more: it has room for part of a line, and a
// writer of a longer one waits until the test reads.
class TestConsole {
 public:
  enum class Kind { Pipe, FullPipe, Terminal };

  explicit TestConsole(Kind kind) {
    int writeEnd = -1;
    if (kind == Kind::Terminal) {
      EXPECT_EQ(::openpty(&read_, &writeEnd, nullptr, nullptr, nullptr), 0);
      termios raw{};
      ::tcgetattr(writeEnd, &raw);
      ::cfmakeraw(&raw);
      ::tcsetattr(writeEnd, TCSANOW, &raw);
    } else {
      int ends[2];
      EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      read_ = ends[0];
      writeEnd = ends[1];
    }
    ::fcntl(read_, F_SETFL, O_NONBLOCK);
    if (kind != Kind::Pipe) {
      // Filled through a non-blocking write end, then made blocking again, as a console is.
      ::fcntl(writeEnd, F_SETFL, O_NONBLOCK);
      const std::string block(4096, '\x01');
      while (::write(writeEnd, block.data(), block.size()) > 0) {
      }
      std::size_t room = 4096;
      while (room > 0) {
        if (::write(writeEnd, block.data(), room) < 0) room /= 2;
      }
      ::fcntl(writeEnd, F_SETFL, 0);
    }
    if (kind == Kind::Terminal) {
      // Read a little at a time until the terminal says it takes output again.
      for (;;) {
        pollfd room{writeEnd, POLLOUT, 0};
        if (::poll(&room, 1, 0) == 1) break;
        char some[64];
        if (::read(read_, some, sizeof some) <= 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(writeEnd, STDERR_FILENO);
    ::close(writeEnd);
  }
  ~TestConsole() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(read_);
  }

  // Reads what is there now, up to `most` bytes; the filler of a full pipe is left out.
  std::string read(std::size_t most = std::size_t{1} << 30) {
    std::string out;
    char buffer[65536];
    while (out.size() < most) {
      const ssize_t n = ::read(read_, buffer, std::min(sizeof buffer, most - out.size()));
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    std::erase(out, '\x01');
    return out;
  }

  // Reads until `text` has come (true) or `seconds` of patience passed.
  bool readUntil(const std::string& text, double seconds, std::string& out) {
    const auto deadline = platform::testing::patienceDeadline(seconds);
    while (out.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      out += read();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  int read_ = -1;
  int saved_ = -1;
};

// A scratch folder under TMPDIR, removed with what it holds.
class ScratchFolder {
 public:
  ScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/log-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~ScratchFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The system logs that read nothing, as SystemLogStandIn::fill leaves them.
struct FullSystemLog {
  const char* name;
  SystemLogStandIn::Kind kind;
};
constexpr FullSystemLog kFullSystemLogs[] = {
    {"datagrams, its queue full", SystemLogStandIn::Kind::Datagram},
    {"a stream, its backlog of connections full", SystemLogStandIn::Kind::Stream},
};

// Whether `work`, run on a thread of its own, ends within the patience of what must come while
// `systemLog` reads nothing: work that waits for it would wait for ever, and the bound only keeps
// that from holding the test.
// When it does not end, the system log is read until it does.
bool endsWhileTheSystemLogReadsNothing(SystemLogStandIn& systemLog,
                                       const std::function<void()>& work) {
  std::atomic<bool> ended{false};
  std::thread working([&] {
    work();
    ended = true;
  });
  const auto start = std::chrono::steady_clock::now();
  while (!ended && secondsSince(start) < platform::testing::patience(kMustCome))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool endedAlone = ended;
  while (!ended) {
    systemLog.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  working.join();
  return endedAlone;
}

// The counts in the lines of `text` that say how many log lines were not written for `why` (any
// reason when empty).
std::uint64_t countedUnwritten(const std::string& text, const std::string& why = "") {
  const std::string head = "com.lumora.platform console: ";
  std::uint64_t total = 0;
  for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at + head.size(), end - at - head.size());
    const std::size_t number = line.find(' ');
    const std::string rest = line.substr(number);
    if (!rest.starts_with(" log line was not written: ") &&
        !rest.starts_with(" log lines were not written: "))
      continue;
    if (why.empty() || rest.ends_with("not written: " + why)) total += std::stoull(line);
  }
  return total;
}

const std::string kBacklogFullWhy =
    "standard error took output too slowly and its backlog was full";
const std::string kExitBoundWhy = "standard error did not take them within the exit bound";

// The numbers of the lines "`head`N ..." printed whole in `out` (N, then a space and `padding`
// up to the line's end), each thread's in the order logged: a check fails otherwise.
std::set<int> printedLines(const std::string& out, const std::string& head,
                           const std::function<std::string(int)>& rest) {
  std::set<int> printed;
  int last = -1;
  for (std::size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    const std::size_t number = at + head.size();
    const std::size_t end = out.find('\n', number);
    if (end == std::string::npos) {
      ADD_FAILURE() << "a line cut short: " << out.substr(at, 80);
      break;
    }
    const int n = std::stoi(out.substr(number, end - number));
    EXPECT_EQ(out.substr(number, end - number), std::to_string(n) + rest(n));
    EXPECT_GT(n, last);
    last = n;
    printed.insert(n);
  }
  return printed;
}

// A system log that reads nothing (its queue of datagrams full, or for a stream its backlog of
// connections) holds no thread that logs, nor the threads behind it: each line goes to standard
// error with the note of why, in order, and none is lost or taken for the system log being gone.
// The queue is full before the first line, so a send that waits for room waits for ever.
TEST(LogOutputTest, ASystemLogThatReadsNothingHoldsNoThreadThatLogsAndItsLinesGoToStandardError) {
  constexpr int kLines = 200;
  ScratchFolder scratch;
  const std::string path = scratch.path() + "/log";
  ASSERT_LT(path.size(), sizeof(sockaddr_un{}.sun_path)) << path;
  const std::string note = "the system log (" + path +
                           ") did not take a line: " + std::strerror(EAGAIN) +
                           "; that line goes to standard error\n";
  auto log = Log::create("com.example.app", "full");
  for (const FullSystemLog& c : kFullSystemLogs) {
    SCOPED_TRACE(c.name);
    SystemLogStandIn systemLog(c.kind, path);
    ASSERT_TRUE(systemLog.fill());
    setLogDestination(LogDestination::Syslog, path);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(endsWhileTheSystemLogReadsNothing(systemLog, [&] {
      for (int n = 0; n < kLines; ++n)
        log->notice("line " + std::to_string(n));
    })) << "a thread that logs waits for the system log";
    const std::string err = capturedStandardError();
    setLogDestination(LogDestination::Stderr);
    const std::size_t printed = printedLines(err, "<Default> com.example.app full: line ", [](int) {
                                  return std::string();
                                }).size();
    EXPECT_EQ(printed, static_cast<std::size_t>(kLines)) << err.substr(0, 1000);
    EXPECT_EQ(occurrences(err, note), static_cast<std::size_t>(kLines)) << err.substr(0, 1000);
    EXPECT_EQ(countedUnwritten(err), 0u);
    EXPECT_EQ(err.find("cannot be reached"), std::string::npos) << err.substr(0, 1000);
  }
}

// Standard error stops taking output: no thread that logs waits on it, whichever thread it is,
// and the exit's last wait keeps its bound. The count of what was not written goes to the system
// log, and to standard error too once it takes output again, where every line is then printed or
// counted. A pipe tells a writer whether it has room for a line; a terminal takes part of a line
// and holds the writer until it is read.
TEST(ConsoleOutputTest, AConsoleThatTakesNothingHoldsNoThreadThatLogsAndTheExitItsBound) {
  struct Case {
    const char* name;
    TestConsole::Kind kind;
  };
  const Case cases[] = {
      {"a pipe that is full", TestConsole::Kind::FullPipe},
      {"a terminal that stops being read", TestConsole::Kind::Terminal},
  };
  // Lines of 8 to 16 kilobytes, longer than the room a terminal says it has, and far more than it
  // holds unread.
  constexpr int kLinesEach = 30;
  const auto padding = [](int n) { return " " + std::string(8000 + (n * 3997) % 8000, 'p'); };
  ScratchFolder scratch;
  const std::string socketPath = scratch.path() + "/log";
  ASSERT_LT(socketPath.size(), sizeof(sockaddr_un{}.sun_path)) << socketPath;
  SystemLogStandIn systemLog(SystemLogStandIn::Kind::Datagram, socketPath);
  // Lines still go to standard error; the system log is only told what it could not take.
  setLogDestination(LogDestination::Stderr, socketPath);
  auto log = Log::create("com.example.app", "stuck");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestConsole console(c.kind);
    std::string out;
    std::atomic<bool> logged{false};
    std::thread logging([&] {
      std::thread other([&] {
        for (int i = 0; i < kLinesEach; ++i)
          log->notice("other " + std::to_string(i) + padding(i));
      });
      for (int i = 0; i < kLinesEach; ++i)
        log->notice("main " + std::to_string(i) + padding(i));
      other.join();
      logged = true;
    });
    const auto start = std::chrono::steady_clock::now();
    while (!logged && secondsSince(start) < platform::testing::patience(kMustCome))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!logged) {
      ADD_FAILURE() << "a thread that logs waits on the console";
      // Read until the threads are free again.
      while (!logged)
        out += console.read();
    }
    logging.join();

    const auto exitStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(finishConsoleOutput(exitStart + std::chrono::milliseconds(600)));
    const double exitTook = secondsSince(exitStart);
    EXPECT_GE(exitTook, 0.55);
    // The exit's bound, and what the machine adds to it, short of the end's own bound.
    EXPECT_LT(exitTook, 0.6 + slackBelowTheEndsBound(0.6));
    // What was not written by the bound: the lines still queued and those being written.
    std::string told;
    for (std::string datagram = systemLog.next(); !datagram.empty(); datagram = systemLog.next())
      told += datagram + "\n";
    const std::uint64_t toldCount = countedUnwritten(told, kExitBoundWhy);
    EXPECT_GT(toldCount, 0u) << told;
    EXPECT_LE(toldCount, 2u * kLinesEach) << told;
    EXPECT_NE(
        told.find("lumora[" + std::to_string(::getpid()) + "]: com.lumora.platform console: "),
        std::string::npos)
        << told;

    // Standard error takes output again: the lines it was stuck on, then the note of the rest in
    // their place, then what comes next.
    ASSERT_TRUE(console.readUntil(kExitBoundWhy, kMustCome, out)) << out.substr(0, 1000);
    log->notice("afterwards");
    ASSERT_TRUE(console.readUntil("stuck: afterwards\n", kMustCome, out)) << out.substr(0, 1000);
    const std::size_t printed = printedLines(out, "stuck: main ", padding).size() +
                                printedLines(out, "stuck: other ", padding).size();
    const std::uint64_t counted = countedUnwritten(out, kExitBoundWhy);
    EXPECT_EQ(printed + counted, 2u * kLinesEach)
        << printed << " printed, " << counted << " counted";
    EXPECT_LE(counted, toldCount);
  }
  setLogDestination(LogDestination::Stderr);
}

// The exit's count of the lines standard error did not take goes to the system log without
// waiting for it either: a system log that reads nothing (its queue full, its backlog of
// connections full) does not hold the exit past its bound, and the count is on standard error
// once it takes output again.
TEST(ConsoleOutputTest, TheExitsCountWaitsForNoSystemLogThatReadsNothing) {
  constexpr int kLines = 20;
  const std::string padding(1000, 'p');
  ScratchFolder scratch;
  const std::string path = scratch.path() + "/log";
  ASSERT_LT(path.size(), sizeof(sockaddr_un{}.sun_path)) << path;
  auto log = Log::create("com.example.app", "count");
  for (const FullSystemLog& c : kFullSystemLogs) {
    SCOPED_TRACE(c.name);
    SystemLogStandIn systemLog(c.kind, path);
    ASSERT_TRUE(systemLog.fill());
    setLogDestination(LogDestination::Stderr, path);
    std::string out;
    {
      TestConsole console(TestConsole::Kind::FullPipe);
      for (int n = 0; n < kLines; ++n)
        log->notice("line " + std::to_string(n) + " " + padding);
      double finishTook = 0;
      EXPECT_TRUE(endsWhileTheSystemLogReadsNothing(systemLog, [&] {
        const auto exitStart = std::chrono::steady_clock::now();
        EXPECT_FALSE(finishConsoleOutput(exitStart + std::chrono::milliseconds(600)));
        finishTook = secondsSince(exitStart);
      })) << "the exit waits for the system log";
      EXPECT_LT(finishTook, 0.6 + slackBelowTheEndsBound(0.6));
      ASSERT_TRUE(console.readUntil(kExitBoundWhy, kMustCome, out)) << out.substr(0, 1000);
      out += console.read();
    }
    const std::size_t printed =
        printedLines(out, "<Default> com.example.app count: line ", [&](int) {
          return " " + padding;
        }).size();
    const std::uint64_t counted = countedUnwritten(out, kExitBoundWhy);
    EXPECT_GT(counted, 0u);
    EXPECT_EQ(printed + counted, static_cast<std::size_t>(kLines))
        << printed << " printed, " << counted << " counted";
  }
  setLogDestination(LogDestination::Stderr);
}

// Standard error that falls behind: every line is printed or counted, in order. Lines past the
// backlog are counted in one line where they would have been, once standard error takes output
// again; at the exit, the backlog standard error cannot take within the bound is counted in one
// last line, which it takes within the bound.
TEST(ConsoleOutputTest, AStandardErrorThatFallsBehindPrintsEveryLineOrTheCountOfThoseItDidNot) {
  struct Case {
    const char* name;
    bool readDuringBurst;  // else standard error takes nothing until the burst is over
    std::size_t readBytesPerMillisecond;
    bool exitFindsAllWritten;
  };
  const Case cases[] = {
      {"stops taking output during a burst, then takes it again", false, 65536, true},
      {"read too slowly for the exit bound", true, 64, false},
  };
  // Four megabytes of lines, more than the backlog holds.
  constexpr int kLines = 4096;
  const std::string padding(1000, 'p');
  auto log = Log::create("com.example.app", "slow");
  ScratchFolder scratch;
  const std::string socketPath = scratch.path() + "/log";
  ASSERT_LT(socketPath.size(), sizeof(sockaddr_un{}.sun_path)) << socketPath;
  SystemLogStandIn systemLog(SystemLogStandIn::Kind::Datagram, socketPath);
  setLogDestination(LogDestination::Stderr, socketPath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    std::mutex outMutex;  // `out` is the reader's until it is joined
    int logged = 0;
    {
      TestConsole console(c.readDuringBurst ? TestConsole::Kind::Pipe
                                            : TestConsole::Kind::FullPipe);
      std::atomic<bool> reading{c.readDuringBurst};
      std::atomic<bool> done{false};
      std::thread reader([&] {
        while (!done) {
          if (reading) {
            std::string some = console.read(c.readBytesPerMillisecond);
            std::lock_guard lock(outMutex);
            out += some;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      const auto burstStart = std::chrono::steady_clock::now();
      for (; logged < kLines; ++logged)
        log->notice("line " + std::to_string(logged) + " " + padding);
      // No writer waited on standard error however far behind it was (one that waited would
      // wait here for ever, or for the many seconds a slow reader takes).
      // A waiting writer would take at least the time the reader takes for what the backlog
      // does not hold, past which the machine's slack never reaches.
      const double readerSeconds = c.readDuringBurst
                                       ? (kLines * padding.size() - kConsoleBacklogBytes) /
                                             (c.readBytesPerMillisecond * 1000.0)
                                       : HUGE_VAL;
      EXPECT_LT(secondsSince(burstStart), platform::testing::slackBelow(readerSeconds));
      if (!reading) {
        reading = true;
        // Once the backlog has room again, the next line finds the count of the dropped ones
        // ahead of it. The backlog holds the burst's first lines, in order; once line 2 comes
        // out, lines 0 and 1 have left it, room for a line and the count ahead of it.
        const auto until = platform::testing::patienceDeadline(kMustCome);
        for (bool room = false; !room && std::chrono::steady_clock::now() < until;) {
          {
            std::lock_guard lock(outMutex);
            room = out.find("slow: line 2 ") != std::string::npos;
          }
          if (!room) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        log->notice("line " + std::to_string(logged++) + " " + padding);
      }
      const auto exitStart = std::chrono::steady_clock::now();
      EXPECT_EQ(finishConsoleOutput(exitStart + std::chrono::seconds(3)), c.exitFindsAllWritten);
      EXPECT_LT(secondsSince(exitStart), 3 + platform::testing::patience(0.3));
      // Standard error took the exit's note within the bound: the system log is told nothing.
      EXPECT_EQ(systemLog.next(), "");
      done = true;
      reader.join();
      out += console.read();
    }
    // Printed in order, each whole; with the counted ones, every line.
    const std::size_t printed =
        printedLines(out, "<Default> com.example.app slow: line ", [&](int) {
          return " " + padding;
        }).size();
    const std::uint64_t dropped = countedUnwritten(out, kBacklogFullWhy);
    const std::uint64_t exitCounted = countedUnwritten(out, kExitBoundWhy);
    EXPECT_EQ(exitCounted > 0, !c.exitFindsAllWritten);
    if (c.exitFindsAllWritten) {
      // The burst overran the backlog; the count of the lines dropped last stands right before
      // the line after the burst (a count of lines dropped earlier stands where they were, when
      // the backlog had room again for a moment).
      EXPECT_GT(dropped, 0u);
      const std::size_t note = out.rfind(kBacklogFullWhy);
      ASSERT_NE(note, std::string::npos);
      EXPECT_EQ(out.find("slow: line ", note),
                out.find("slow: line " + std::to_string(kLines) + " "));
    }
    EXPECT_EQ(printed + dropped + exitCounted, static_cast<std::size_t>(logged))
        << printed << " printed, " << dropped << " dropped, " << exitCounted << " counted at exit";
  }
  setLogDestination(LogDestination::Stderr);
}

// While nothing waits for it, a standard error that takes a line at once (a pipe with room, a
// socket) has it before the call that logs it returns: the thread that logs writes it. A file,
// whose file system may hold any write, gets its line from the console's thread, there once the
// console has finished. A pipe whose reader went away refuses it without ending a process that
// keeps SIGPIPE's default, and the count is said once standard error takes output again.
TEST(ConsoleOutputTest, ALineStandardErrorTakesAtOnceIsThereWhenTheCallReturns) {
  struct Case {
    const char* name;
    int type;     // a pipe, a socket or a file
    bool atOnce;  // written by the thread that logs, else by the console's thread
  };
  const Case cases[] = {{"a pipe", 0, true}, {"a socket", 1, true}, {"a file", 2, false}};
  ScratchFolder scratch;
  auto log = Log::create("com.example.app", "at-once");
  struct sigaction brokenPipeDefault {};
  brokenPipeDefault.sa_handler = SIG_DFL;
  struct sigaction brokenPipeBefore {};
  ::sigaction(SIGPIPE, &brokenPipeDefault, &brokenPipeBefore);
  const int saved = ::dup(STDERR_FILENO);
  // Reads what standard error holds now, without waiting.
  const auto drain = [](int fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<std::size_t>(n));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2] = {-1, -1};
    if (c.type == 0) {
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    } else if (c.type == 1) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    } else {
      const std::string file = scratch.path() + "/console";
      ends[1] = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ends[0] = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(ends[0], 0);
    }
    ::dup2(ends[1], STDERR_FILENO);
    // What an earlier test left waiting goes out first.
    log->notice("settled");
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    while (out.find("at-once: settled\n") == std::string::npos &&
           secondsSince(start) < platform::testing::patience(kMustCome)) {
      out += drain(ends[0]);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(out.find("at-once: settled\n"), std::string::npos) << out;
    // The console's thread, should that line have gone through it, is done with it too.
    EXPECT_TRUE(finishConsoleOutput(platform::testing::patienceDeadline(kMustCome)));
    log->notice(std::string("at once on ") + c.name);
    if (!c.atOnce) {
      EXPECT_TRUE(finishConsoleOutput(platform::testing::patienceDeadline(kMustCome)));
    }
    out = drain(ends[0]);
    EXPECT_NE(out.find(std::string("at-once: at once on ") + c.name + "\n"), std::string::npos)
        << out;
    ::dup2(saved, STDERR_FILENO);
    ::close(ends[0]);
    ::close(ends[1]);
  }
  // The reader goes away: the line is refused and counted, and the process lives on.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  ::dup2(ends[1], STDERR_FILENO);
  ::close(ends[1]);
  log->notice("nobody reads this");
  {
    TestConsole console(TestConsole::Kind::Pipe);
    log->notice("read again");
    std::string out;
    EXPECT_TRUE(console.readUntil("at-once: read again\n", kMustCome, out)) << out;
    EXPECT_EQ(countedUnwritten(out, "standard error refused them (Broken pipe)"), 1u) << out;
    EXPECT_EQ(out.find("nobody reads this"), std::string::npos) << out;
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::sigaction(SIGPIPE, &brokenPipeBefore, nullptr);
}

// How many write calls (write, writev and the like) this process has made, from the kernel's own
// count; none when the kernel keeps no such count.
std::optional<std::uint64_t> writeCalls() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "syscw:") return value;
  }
  return std::nullopt;
}

// Standard error a regular file takes the lines waiting for it in large pieces, many lines a
// write, so that it keeps up with any burst. The lines pile up while the console's thread waits on
// a full pipe; standard error then becomes a file and the pipe is read: what waited goes to the
// file in a few writes (a write for each 4 KiB, as a pipe gets them, would make some 200), every
// line whole and in order, none dropped.
TEST(ConsoleOutputTest, AFileTakesTheLinesWaitingForItInFewWrites) {
  if (!writeCalls()) GTEST_SKIP() << "the kernel keeps no count of write calls (/proc/self/io)";
  constexpr int kLines = 4000;  // 800 kB, within the backlog
  const std::string padding(150, 'p');
  ScratchFolder scratch;
  const std::string file = scratch.path() + "/console";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto log = Log::create("com.example.app", "file");
  std::string out;
  std::uint64_t writes = 0;
  {
    TestConsole console(TestConsole::Kind::FullPipe);
    for (int n = 0; n < kLines; ++n)
      log->notice("line " + std::to_string(n) + " " + padding);
    // Nothing is written while the pipe is full: the count starts with every line still waiting.
    const std::uint64_t before = writeCalls().value_or(0);
    ::dup2(fd, STDERR_FILENO);
    // The batch the console's thread was writing goes to the pipe, the rest to the file.
    out = console.read();
    EXPECT_TRUE(finishConsoleOutput(platform::testing::patienceDeadline(kMustCome)));
    writes = writeCalls().value_or(0) - before;
    out += console.read();
  }
  ::close(fd);
  std::ifstream written(file);
  out.append(std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>());
  const std::size_t printed = printedLines(out, "<Default> com.example.app file: line ", [&](int) {
                                return " " + padding;
                              }).size();
  EXPECT_EQ(printed, static_cast<std::size_t>(kLines));
  EXPECT_EQ(countedUnwritten(out), 0u);
  EXPECT_LE(writes, 12u);
}

// An error written ahead (an exit's count of what it lost) goes before the lines still waiting for
// standard error, behind only the batch the console's thread is writing, and the waiting lines
// follow in order. When standard error takes nothing by a finish's deadline, the system log gets
// the line as it stands (the waiting lines are counted as usual, the line itself is not).
TEST(ConsoleOutputTest, AnErrorWrittenAheadGoesBeforeTheWaitingLinesOrElseToTheSystemLog) {
  struct Case {
    const char* name;
    bool takesOutput;  // standard error is read before the finish's deadline
  };
  const Case cases[] = {
      {"standard error takes output again", true},
      {"standard error takes nothing by the deadline", false},
  };
  constexpr int kWaiting = 100;
  const std::string padding(1000, 'p');
  const std::string aheadLine = "<Error> com.example.app ahead: 12 events were not stored\n";
  auto log = Log::create("com.example.app", "ahead");
  ScratchFolder scratch;
  const std::string socketPath = scratch.path() + "/log";
  ASSERT_LT(socketPath.size(), sizeof(sockaddr_un{}.sun_path)) << socketPath;
  SystemLogStandIn systemLog(SystemLogStandIn::Kind::Datagram, socketPath);
  setLogDestination(LogDestination::Stderr, socketPath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    std::string told;
    {
      TestConsole console(TestConsole::Kind::FullPipe);
      for (int n = 0; n < kWaiting; ++n)
        log->notice("waiting " + std::to_string(n) + " " + padding);
      log->errorAhead("12 events were not stored");
      if (c.takesOutput) {
        ASSERT_TRUE(console.readUntil(aheadLine, kMustCome, out)) << out.substr(0, 1000);
        ASSERT_TRUE(
            console.readUntil("waiting " + std::to_string(kWaiting - 1) + " ", kMustCome, out));
        EXPECT_TRUE(finishConsoleOutput(platform::testing::patienceDeadline(kMustCome)));
      } else {
        EXPECT_FALSE(
            finishConsoleOutput(std::chrono::steady_clock::now() + std::chrono::milliseconds(600)));
        for (std::string datagram = systemLog.next(); !datagram.empty();
             datagram = systemLog.next())
          told += datagram + "\n";
        ASSERT_TRUE(console.readUntil(kExitBoundWhy, kMustCome, out)) << out.substr(0, 1000);
      }
      out += console.read();
    }
    const std::size_t at = out.find(aheadLine);
    ASSERT_NE(at, std::string::npos) << out.substr(0, 1000);
    EXPECT_EQ(occurrences(out, aheadLine), 1u);
    // A batch of the pipe's 4 KiB holds three of the waiting lines.
    EXPECT_LE(occurrences(out.substr(0, at), "ahead: waiting "), 3u);
    const std::size_t printed =
        printedLines(out, "<Default> com.example.app ahead: waiting ", [&](int) {
          return " " + padding;
        }).size();
    const std::uint64_t counted = countedUnwritten(out, kExitBoundWhy);
    EXPECT_EQ(printed + counted, static_cast<std::size_t>(kWaiting)) << printed << " printed";
    if (c.takesOutput) {
      EXPECT_EQ(counted, 0u);
      EXPECT_EQ(systemLog.next(), "");
      continue;
    }
    EXPECT_GT(counted, 0u);
    // Told once, as an error, with the head the system log reads.
    EXPECT_EQ(occurrences(told, "com.example.app ahead: 12 events were not stored"), 1u) << told;
    EXPECT_NE(told.find("<11>"), std::string::npos) << told;
    EXPECT_NE(told.find("lumora[" + std::to_string(::getpid()) +
                        "]: com.example.app ahead: 12 events were not stored\n"),
              std::string::npos)
        << told;
  }
  setLogDestination(LogDestination::Stderr);
}

// A program of the test's own (console_probe) logs to a pipe the test reads, and ends: whatever
// way it ends, the lines it logged are printed or counted, a failed check's own line is out
// before the abort, and a console whose reader went away ends nothing.
TEST(ConsoleEndTest, HoweverAProcessEndsItsLinesArePrintedOrCountedAndAFailedChecksLineGoesOut) {
  constexpr int kAsItComes = 0;
  constexpr int kReaderGone = -1;
  struct Case {
    const char* name;
    const char* scenario;
    int readEvery;  // milliseconds between reads of the pipe, which holds 4 KiB
    int lines;      // "line N" lines logged
    bool failedCheck;
    bool allPrinted;  // the console is read fast enough for the end's bound
    int status;       // the exit status, when the process is not aborted
  };
  const Case cases[] = {
      {"a failed check behind a backlog", "backlog-then-failed-check", 100, 300, true, false, 0},
      {"a failed check while another thread logs", "logging-thread-then-failed-check", kAsItComes,
       0, true, false, 0},
      {"a return from main behind a backlog", "backlog-then-return", kAsItComes, 300, false, true,
       0},
      {"exit() from another thread behind a backlog", "backlog-then-exit", kAsItComes, 300, false,
       true, 3},
      {"a console whose reader went away", "lines-then-return", kReaderGone, 100, false, false, 0},
  };
  const std::string failedCheck =
      "<Fault> com.lumora.platform assertion: probe.cpp:7: the probe's check failed\n";
  ScratchFolder scratch;
  const std::string socketPath = scratch.path() + "/log";
  ASSERT_LT(socketPath.size(), sizeof(sockaddr_un{}.sun_path)) << socketPath;
  SystemLogStandIn systemLog(SystemLogStandIn::Kind::Datagram, socketPath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    if (c.readEvery == kReaderGone) ::close(ends[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
    std::string program = LUMORA_CONSOLE_PROBE;
    std::string scenario = c.scenario;
    std::string systemLogPath = socketPath;
    char* arguments[] = {program.data(), scenario.data(), systemLogPath.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    ASSERT_EQ(spawned, 0);
    std::string out;
    if (c.readEvery != kReaderGone) {
      const auto start = std::chrono::steady_clock::now();
      char buffer[65536];
      for (;;) {
        const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
        if (n <= 0 || secondsSince(start) > 30) break;
        out.append(buffer, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.readEvery));
      }
      ::close(ends[0]);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::string told;
    for (std::string datagram = systemLog.next(); !datagram.empty(); datagram = systemLog.next())
      told += datagram + "\n";
    if (c.failedCheck && kAbortsOnFailedCheck) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
      const std::size_t at = out.find(failedCheck);
      EXPECT_NE(at, std::string::npos) << out.substr(0, 2000);
      // It went ahead of the lines still waiting: few were printed before it.
      if (at != std::string::npos) {
        EXPECT_LT(occurrences(out.substr(0, at), "probe console: line "), 50u);
      }
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status;
    }
    if (c.failedCheck) {
      EXPECT_TRUE(out.find(failedCheck) != std::string::npos ||
                  countedUnwritten(out) + countedUnwritten(told) > 0);
    }
    if (c.lines == 0) continue;
    const std::size_t printed = printedLines(out, "probe console: line ", [](int) {
                                  return " " + std::string(1000, 'p');
                                }).size();
    const std::uint64_t counted = countedUnwritten(out) + countedUnwritten(told);
    if (c.allPrinted) {
      EXPECT_EQ(printed, static_cast<std::size_t>(c.lines)) << counted << " counted; " << told;
    }
    EXPECT_GE(printed + counted, static_cast<std::size_t>(c.lines))
        << printed << " printed, " << counted << " counted";
    if (c.readEvery == kReaderGone) {
      EXPECT_EQ(countedUnwritten(told, "standard error refused them (Broken pipe)"),
                static_cast<std::uint64_t>(c.lines))
          << told;
    }
  }
}

// How a sanitizer build ends a process whose fault its own handler takes (the log's handler
// hands the fault on to it): a report and an exit status of its own, not the signal.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kFaultTakenBySanitizer = 1;
#elif defined(__SANITIZE_THREAD__)
constexpr int kFaultTakenBySanitizer = 66;
#else
constexpr int kFaultTakenBySanitizer = 0;
#endif

// Reads `fd` until it ends or `text` has come, waiting at most `seconds` of patience in all: what
// it read.
std::string readUntil(int fd, const std::string& text, double seconds) {
  const auto start = std::chrono::steady_clock::now();
  const double patience = platform::testing::patience(seconds);
  std::string out;
  while (out.find(text) == std::string::npos) {
    const double left = patience - secondsSince(start);
    pollfd readable{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left * 1000) + 1) != 1) break;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The console probe run with `scenario`, its standard error on a pipe read until it closes (or,
// with `readAfterEnd`, not read before it has ended; or, with `lateBy`, not read before that
// long after the probe said on its standard output that it logged its last line), its standard
// output in `outputFile` (or nowhere): what it printed on standard error, and how it ended
// (waitpid's status).
std::pair<std::string, int>
runConsoleProbe(const std::string& scenario, const std::string& systemLogPath,
                bool readAfterEnd = false, const std::string& outputFile = "/dev/null",
                std::chrono::milliseconds lateBy = std::chrono::milliseconds::zero()) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  int said[2] = {-1, -1};
  if (lateBy > lateBy.zero()) {
    EXPECT_EQ(::pipe2(said, O_CLOEXEC), 0);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (said[1] >= 0) {
    posix_spawn_file_actions_adddup2(&actions, said[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
  std::string program = LUMORA_CONSOLE_PROBE;
  std::string argument = scenario;
  std::string path = systemLogPath;
  char* arguments[] = {program.data(), argument.data(), path.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  int status = -1;
  EXPECT_EQ(spawned, 0) << program;
  if (said[0] >= 0) {
    ::close(said[1]);
    if (spawned == 0) {
      EXPECT_NE(readUntil(said[0], "logged\n", kMustCome).find("logged\n"), std::string::npos);
      std::this_thread::sleep_for(lateBy);
    }
    ::close(said[0]);
  }
  if (spawned == 0 && readAfterEnd) {
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  }
  std::string out;
  if (spawned == 0) {
    char buffer[65536];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  if (spawned == 0 && !readAfterEnd) {
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  }
  return {out, status};
}

// A program that logs lines and then dies of a fault, aborts or terminates: its lines are on its
// standard error all the same, and the program ends as it would have without the log. By the same
// signal; where a handler took the signal before the log started (the program's own, or a
// sanitizer's), that handler gets it, with what the signal carried, after the lines are out. The
// line that ends them comes behind 300 kB of lines, more than the pipe holds, so the console's
// thread has work left at the end whatever moment the end gives it (an escaping exception gives
// it a little while the runtime looks for a handler), and each case runs three times. Every way
// of crashing gives the lines the same bound: a reader that comes 1.5 s late, within it, still
// gets every line, once for each, or, where the machine is too slow to write the rest in what the
// bound leaves, the end still waited for it (the reader got more than the pipe holds, so the
// console's thread was still writing when it came) and counts every line it did not print, which
// are the last ones.
TEST(ConsoleEndTest, ALineLoggedRightBeforeAFaultAnAbortOrATerminateIsPrinted) {
  struct Case {
    const char* name;
    const char* scenario;
    int signal;        // the signal that ends it, else 0
    int status;        // its exit status when no signal ends it
    const char* then;  // what follows the line on standard error, if anything is expected
    std::chrono::milliseconds lateBy{0};  // standard error is first read that long after the line
  };
  const bool sanitizerTakesFaults = kFaultTakenBySanitizer != 0;
  constexpr std::chrono::milliseconds kLate{1500};
  const Case cases[] = {
      {"abort()", "line-then-abort", SIGABRT, 0, nullptr},
      {"raise(SIGSEGV)", "line-then-raise-segv", sanitizerTakesFaults ? 0 : SIGSEGV,
       kFaultTakenBySanitizer, sanitizerTakesFaults ? "Sanitizer" : nullptr},
      {"a write to a page that allows no access", "line-then-invalid-access",
       sanitizerTakesFaults ? 0 : SIGSEGV, kFaultTakenBySanitizer,
       sanitizerTakesFaults ? "Sanitizer" : nullptr},
      {"std::terminate()", "line-then-terminate", SIGABRT, 0, "terminate called without an active"},
      {"an exception that escapes", "line-then-escaping-exception", SIGABRT, 0,
       "what():  nobody catches this"},
      {"a program with a handler of its own", "own-handler-then-invalid-access", 0, 70,
       "own handler: signal 11, code 2, at the page\n"},
      {"abort(), read 1.5 s late", "line-then-abort", SIGABRT, 0, nullptr, kLate},
      {"std::terminate(), read 1.5 s late", "line-then-terminate", SIGABRT, 0,
       "terminate called without an active", kLate},
      {"an exception that escapes, read 1.5 s late", "line-then-escaping-exception", SIGABRT, 0,
       "what():  nobody catches this", kLate},
  };
  ScratchFolder scratch;
  const std::string socketPath = scratch.path() + "/log";
  ASSERT_LT(socketPath.size(), sizeof(sockaddr_un{}.sun_path)) << socketPath;
  SystemLogStandIn systemLog(SystemLogStandIn::Kind::Datagram, socketPath);
  const std::string line = "<Error> com.example.probe console: the line before the end\n";
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  const int pipeHolds = ::fcntl(pipeEnds[0], F_GETPIPE_SZ);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  ASSERT_GT(pipeHolds, 0);
  for (int attempt = 0; attempt < 3; ++attempt) {
    for (const Case& c : cases) {
      // A late reader leaves the console's thread work at the end every time: once is enough.
      const bool late = c.lateBy > c.lateBy.zero();
      if (late && attempt > 0) continue;
      SCOPED_TRACE(std::string(c.name) + ", attempt " + std::to_string(attempt));
      const auto [out, status] =
          runConsoleProbe(c.scenario, socketPath, false, "/dev/null", c.lateBy);
      const std::string tail = out.substr(out.size() - std::min<std::size_t>(out.size(), 2000));
      const std::size_t at = out.find(line);
      // Every line logged before it, whole and in order, before it.
      const std::size_t before = printedLines(out.substr(0, at), "probe console: line ", [](int) {
                                   return " " + std::string(1000, 'p');
                                 }).size();
      const std::uint64_t unwritten = countedUnwritten(out);
      if (late && unwritten > 0) {
        // The bound came first: the lines not printed are the last ones, each counted as left at
        // the bound, and the end was still waiting for the console when the reader came.
        const std::size_t printed = before + (at == std::string::npos ? 0 : 1);
        EXPECT_EQ(printed + unwritten, 301u) << tail;
        EXPECT_EQ(countedUnwritten(out, kExitBoundWhy), unwritten) << tail;
        EXPECT_LE(occurrences(out, line), 1u);
        EXPECT_GT(out.size(), static_cast<std::size_t>(pipeHolds)) << tail;
      } else {
        EXPECT_NE(at, std::string::npos) << tail;
        EXPECT_EQ(occurrences(out, line), 1u);
        EXPECT_EQ(before, 300u);
        EXPECT_EQ(unwritten, 0u) << tail;
      }
      if (c.signal != 0) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status << "\n" << tail;
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status << "\n" << tail;
      }
      if (c.then) {
        const std::size_t then = out.find(c.then);
        EXPECT_NE(then, std::string::npos) << tail;
        if (at != std::string::npos && then != std::string::npos) {
          EXPECT_LT(at, then) << tail;
        }
      }
      // Nothing was lost unsaid on the console, so the system log was told nothing.
      EXPECT_EQ(systemLog.next(), "");
    }
  }
}

// An ending with a bound of its own (the host's) sets its deadline: the end of the process waits
// for a console that takes nothing until then, not kConsoleEndBound (2 s) from its own start, and
// counts the lines it did not take.
TEST(ConsoleEndTest, TheEndOfTheProcessKeepsTheDeadlineTheEndingSet) {
  ScratchFolder scratch;
  const std::string socketPath = scratch.path() + "/log";
  ASSERT_LT(socketPath.size(), sizeof(sockaddr_un{}.sun_path)) << socketPath;
  SystemLogStandIn systemLog(SystemLogStandIn::Kind::Datagram, socketPath);
  const std::string returned = scratch.path() + "/returned";
  const auto [out, status] = runConsoleProbe("backlog-then-return-by-a-deadline", socketPath,
                                             /*readAfterEnd=*/true, returned);
  const auto ended = std::chrono::steady_clock::now();
  // The probe's main returned (the uptime it printed) after the deadline, 0.5 s from its start,
  // had passed or nearly: what is left of it, and a tenth of a second for a console that might
  // take output at once, is all the end waits. Room is left for a loaded machine, short of the
  // end's own bound.
  std::ifstream said(returned);
  std::int64_t returnedAt = 0;
  ASSERT_TRUE(said >> returnedAt) << "the probe did not say when main returned";
  const auto endTook =
      ended - std::chrono::steady_clock::time_point(std::chrono::nanoseconds(returnedAt));
  EXPECT_LT(std::chrono::duration<double>(endTook).count(), 0.1 + slackBelowTheEndsBound(0.1));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string told;
  for (std::string datagram = systemLog.next(); !datagram.empty(); datagram = systemLog.next())
    told += datagram + "\n";
  const std::size_t printed = printedLines(out, "probe console: line ", [](int) {
                                return " " + std::string(1000, 'p');
                              }).size();
  const std::uint64_t counted = countedUnwritten(told, kExitBoundWhy);
  EXPECT_GT(counted, 0u) << told;
  EXPECT_GE(printed + counted, 300u) << printed << " printed, " << counted << " counted";
}

// A reader that goes away fails the write that finds it gone, and ends nothing; a program the
// process executes still gets the signal's default, and ends by it as usual.
TEST(ConsoleEndTest, AReaderThatGoesAwayEndsNothingButAnExecutedProgramGetsTheDefaultBack) {
  ignoreBrokenPipes();
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  EXPECT_EQ(::write(ends[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  // `yes` writes until its output is gone: by the signal when it has the default, else it ends
  // with an error of its own.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  std::string program = "/usr/bin/yes";
  char* arguments[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
}

// Standard error a pipe that is full, nobody reading it, shared with another writer that may take
// the room a writer polled for before it writes: the probe runs with a poll() that says the pipe
// has room whatever it holds. The call that logs a line returns all the same (one that wrote to
// the pipe would wait until it is read, here for ever), and the line goes out once the pipe is
// read.
TEST(ConsoleOutputTest, ALineLoggedToAFullPipeThatSaysItHasRoomHoldsNoThreadThatLogs) {
  int console[2];
  int said[2];
  int input[2];
  ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  // Filled through a non-blocking write end, then made blocking again, as a console is.
  ::fcntl(console[1], F_SETFL, O_NONBLOCK);
  const std::string block(4096, '\x01');
  while (::write(console[1], block.data(), block.size()) > 0) {
  }
  for (std::size_t room = 4096; room > 0;) {
    if (::write(console[1], block.data(), room) < 0) room /= 2;
  }
  ::fcntl(console[1], F_SETFL, 0);
  pollfd full{console[1], POLLOUT, 0};
  ASSERT_EQ(::poll(&full, 1, 0), 0);

  std::vector<std::string> environment;
  for (char** variable = environ; *variable; ++variable) {
    if (!std::string(*variable).starts_with("LD_PRELOAD=")) environment.emplace_back(*variable);
  }
  environment.push_back(std::string("LD_PRELOAD=") + LUMORA_POLL_SAYS_ROOM);
#if defined(__SANITIZE_ADDRESS__)
  // The shim is loaded ahead of the sanitizer's runtime.
  environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
  std::vector<char*> envp;
  for (std::string& variable : environment)
    envp.push_back(variable.data());
  envp.push_back(nullptr);
  ScratchFolder scratch;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, said[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, console[1], STDERR_FILENO);
  std::string program = LUMORA_CONSOLE_PROBE;
  std::string scenario = "one-line-then-read-input";
  std::string systemLogPath = scratch.path() + "/log";
  char* arguments[] = {program.data(), scenario.data(), systemLogPath.data(), nullptr};
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(said[1]);
  ::close(console[1]);
  ASSERT_EQ(spawned, 0);

  // The call returned while nobody read standard error (the bound only keeps a broken log from
  // holding the test: a call that waits on the pipe never returns).
  const std::string returned = readUntil(said[0], "returned\n", kMustCome);
  EXPECT_NE(returned.find("returned\n"), std::string::npos) << returned;
  // Read now, the pipe gives the line.
  ::fcntl(console[0], F_SETFL, O_NONBLOCK);
  std::string out;
  const std::string line =
      "<Default> com.example.probe console: the line logged while standard error is full\n";
  const auto start = std::chrono::steady_clock::now();
  while (out.find(line) == std::string::npos &&
         secondsSince(start) < platform::testing::patience(kMustCome)) {
    char buffer[65536];
    const ssize_t n = ::read(console[0], buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::erase(out, '\x01');
  EXPECT_EQ(occurrences(out, line), 1u) << out;
  EXPECT_EQ(countedUnwritten(out), 0u) << out;
  ::close(input[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(said[0]);
  ::close(console[0]);
}

// A child of fork while lines wait for the console (a library that spawns a program, say) gets a
// log of its own: the fork's handlers in the child neither allocate nor free, since another
// thread of the parent (the console's own among them) may have held an allocator's lock at the
// fork, and the child ends as it means to. The parent's console goes on.
TEST(ConsoleOutputTest, AChildOfForkWhileLinesWaitLogsWithoutAllocatingInTheForksHandlers) {
  int said[2];
  int console[2];
  ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
  ::fcntl(console[1], F_SETPIPE_SZ, 4096);
  ScratchFolder scratch;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, said[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, console[1], STDERR_FILENO);
  std::string program = LUMORA_CONSOLE_PROBE;
  std::string scenario = "backlog-then-fork";
  std::string systemLogPath = scratch.path() + "/log";
  char* arguments[] = {program.data(), scenario.data(), systemLogPath.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(said[1]);
  ::close(console[1]);
  ASSERT_EQ(spawned, 0);
  // The console is read only once the child has ended: the parent's lines wait all along.
  const std::string ended = readUntil(said[0], "\n", kMustCome);
  EXPECT_EQ(ended, "child ended 0\n");
  std::string out;
  char buffer[65536];
  for (ssize_t n; (n = ::read(console[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out.find("allocated or freed by a fork handler"), std::string::npos) << out;
  // The parent's console went on after the fork: its last line is printed.
  EXPECT_NE(out.find("console: line 299 "), std::string::npos)
      << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  ::close(said[0]);
  ::close(console[0]);
}

TEST(LogSinksTest, ExceptionsEscapingTasksAreLogged) {
  ScopedLogCapture capture;
  auto queue = makeSerialQueue("test.log.throw");
  queue->async([] { throw std::runtime_error("disk on fire"); });
  queue->sync([] {});
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].subsystem, "com.lumora.platform");
  EXPECT_EQ(lines[0].type, LogType::Error);
  EXPECT_NE(lines[0].message.find("test.log.throw"), std::string::npos);
  EXPECT_NE(lines[0].message.find("disk on fire"), std::string::npos);
}

#ifndef NDEBUG
TEST(LogSinksDeathTest, AssertionFailuresAreLoggedAsFaultsBeforeAborting) {
  EXPECT_DEATH(assertionFailure("widget.cpp", 12, "widget count negative"),
               "<Fault> com.lumora.platform assertion: widget.cpp:12: widget count negative");
}
#else
TEST(LogSinksTest, AssertionFailuresAreLoggedAsFaults) {
  ScopedLogCapture capture;
  platform::testing::expectUncapturedAssertionFailures(1);
  assertionFailure("widget.cpp", 12, "widget count negative");
  EXPECT_EQ(capture.lines(),
            (std::vector<LogLine>{{"com.lumora.platform", "assertion", LogType::Fault,
                                   "widget.cpp:12: widget count negative"}}));
}
#endif

}  // namespace
}  // namespace platform
