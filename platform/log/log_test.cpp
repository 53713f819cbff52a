#include "platform/log/log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platform/core/assertion.h"
#include "platform/dispatch/queue.h"
#include "platform/testing/assertion_guard.h"

namespace platform {
namespace {

TEST(LogCaptureTest, RecordsLinesInOrderWithTheirHandleAndType) {
  setMinimumLogType(LogType::Debug);  // debug lines too, as with a debug switch on
  ScopedLogCapture capture;
  auto core = Log::cached("com.example.app", "[Core]");
  auto net = Log::create("com.example.app", "net");
  core->notice("first");
  net->error("second");
  core->debug("third");
  net->write(LogType::Fault, "fourth");
  const std::vector<LogLine> expected = {
      {"com.example.app", "[Core]", LogType::Default, "first"},
      {"com.example.app", "net", LogType::Error, "second"},
      {"com.example.app", "[Core]", LogType::Debug, "third"},
      {"com.example.app", "net", LogType::Fault, "fourth"},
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
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("<Error> com.example.app [Core]: 100% done %s %n\n"), std::string::npos)
      << out;
}

TEST(LogOutputTest, SystemLogLinesReachTheSystemLogOrElseStandardErrorAfterOneNotice) {
  char folder[] = "/tmp/lumora-log-test-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/log";
  auto log = Log::create("com.example.app", "sys");
  for (const bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "a system log listens" : "nothing listens");
    int reader = -1;
    if (listening) {
      reader = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, path.c_str());
      ASSERT_EQ(::bind(reader, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    setLogDestination(LogDestination::Syslog, path);
    ::testing::internal::CaptureStderr();
    log->error("first 100% %s");
    log->notice("second");
    const std::string err = ::testing::internal::GetCapturedStderr();
    setLogDestination(LogDestination::Stderr);
    if (listening) {
      EXPECT_EQ(err, "");
      const std::string pid = std::to_string(::getpid());
      // Priorities 11 and 13: user messages, error and notice.
      for (const auto& [priority, text] : {std::pair{"11", "first 100% %s"}, {"13", "second"}}) {
        char datagram[512];
        const ssize_t n = ::recv(reader, datagram, sizeof datagram, MSG_DONTWAIT);
        ASSERT_GT(n, 0);
        const std::string line(datagram, static_cast<std::size_t>(n));
        // The whole line: priority, time stamp, name and process, then the text as written.
        const std::regex expected(std::string("<") + priority +
                                  R"(>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} )"
                                  R"(lumora\[)" +
                                  pid + R"(\]: com\.example\.app sys: )" + text);
        EXPECT_TRUE(std::regex_match(line, expected)) << line;
      }
      ::close(reader);
      ::unlink(path.c_str());
    } else {
      // Said once, naming the socket, and every line kept.
      std::size_t notices = 0;
      for (std::size_t at = 0; (at = err.find("cannot be reached", at)) != std::string::npos; ++at)
        ++notices;
      EXPECT_EQ(notices, 1u) << err;
      EXPECT_NE(err.find("the system log (" + path + ") cannot be reached"), std::string::npos)
          << err;
      EXPECT_NE(err.find("<Error> com.example.app sys: first 100% %s\n"), std::string::npos) << err;
      EXPECT_NE(err.find("<Default> com.example.app sys: second\n"), std::string::npos) << err;
    }
  }
  ::rmdir(folder);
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
