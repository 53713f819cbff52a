// The host's console (its standard output and error, one pipe the test reads) falling behind,
// through the real host: a console that stops taking output does not hold the exit past its
// bound, and no line goes missing unsaid. Every line is printed, or a line counts those that were
// not: on the console when it still takes output, in the system log when it takes none.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/patience.h"
#include "tests/e2e/measurement_fixture.h"

namespace lumora::e2e {
namespace {

using nlohmann::json;

constexpr int kEvents = 1000;
// The debug line of an event stored, which names its parameters, its marker among them.
const std::string kEventLogged = "[I-ACS023072] Event logged. Event name, event params: console, {";
// The console's note of lines it did not write, for any reason (a backlog too long, a refusal),
// and the part of its text that says the exit's bound came first.
const std::string kUnwrittenNote =
    R"(com\.lumora\.platform console: ([0-9]+) log lines? (was|were) not written: ([^\n]*))";
const std::string kExitBoundReason = "standard error did not take them within the exit bound";

// The counts in the notes of lines not written in `text`; only those of the exit's bound when
// `exitBoundOnly`.
std::uint64_t noteCount(const std::string& text, bool exitBoundOnly = false) {
  std::uint64_t total = 0;
  const std::regex note(kUnwrittenNote);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), note); it != std::sregex_iterator();
       ++it) {
    if (!exitBoundOnly || (*it)[3].str().rfind(kExitBoundReason, 0) == 0)
      total += std::stoull((*it)[1]);
  }
  return total;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

class HostConsoleEndToEndTest : public MeasurementHostTest {
 protected:
  HostConsoleEndToEndTest() : MeasurementHostTest("com.example.console") {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    consoleRead_ = ends[0];
    consoleWrite_ = ends[1];
  }
  ~HostConsoleEndToEndTest() override {
    stopHost();
    finishReading();
    // The host's standard error is the pipe here, not its log: a sanitizer's report lands on it.
    const std::string out = console();
    const std::size_t report = out.find("Sanitizer");
    EXPECT_EQ(report, std::string::npos) << out.substr(report, 20000);
    if (consoleWrite_ >= 0) ::close(consoleWrite_);
    ::close(consoleRead_);
  }

  // Starts the test host in debug mode (a line for every event logged) with its output on the
  // pipe, which is read at `bytesPerSecond` (0: as fast as it comes) while reading() is set.
  void startHostOnPipe(std::size_t bytesPerSecond) {
    rate_ = bytesPerSecond;
    startHost({.executable = testHostExecutable(),
               .debug = true,
               .environment = {{"LUMORA_TEST_SYSTEM_LOG", systemLogStandIn_.path()}},
               .output = consoleWrite_});
    // The host holds the write end now: the pipe ends when it does.
    ::close(consoleWrite_);
    consoleWrite_ = -1;
    reader_ = std::thread([this] {
      char buffer[65536];
      for (;;) {
        if (!reading_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        // In slices of 10 ms at the rate asked for.
        const std::size_t most = rate_ == 0 ? sizeof buffer : std::max<std::size_t>(rate_ / 100, 1);
        const ssize_t n = ::read(consoleRead_, buffer, std::min(sizeof buffer, most));
        if (n <= 0) break;
        {
          std::lock_guard lock(mutex_);
          console_.append(buffer, static_cast<std::size_t>(n));
        }
        if (rate_ != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }

  // Reads what is left at full speed until the host's end closes the pipe.
  void finishReading() {
    if (!reader_.joinable()) return;
    rate_ = 0;
    reading_ = true;
    reader_.join();
  }

  std::string console() const {
    std::lock_guard lock(mutex_);
    return console_;
  }

  bool waitForConsole(const std::string& text, double seconds) {
    const auto deadline = platform::testing::patienceDeadline(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (console().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Every datagram the system log's stand-in has received so far, a line each.
  std::string systemLog() const {
    systemLogSeen_ += systemLogStandIn_.received();
    return systemLogSeen_;
  }

  // The host writes its log to the console the test reads, and what the console did not take to
  // the system log's stand-in: a failed check shows both.
  std::string whatTheHostSaid() const override {
    return "console:\n" + console() + "\nsystem log:\n" + systemLog();
  }

  // Logs kEvents events named "console", each with its marker of run 0 and reported on the
  // console in debug mode; every one answered. The host's start has stored its own events first:
  // one host uses the state root, so the exit's line is held to exactly what it left.
  void logEvents() {
    ASSERT_NO_FATAL_FAILURE(awaitTheStartsOwnEvents(0));
    const PeerRun peer = drive(answeredAtTheEnd(events("console", 0, kEvents)));
    ASSERT_EQ(peer.withOp("reply").size(), static_cast<std::size_t>(kEvents));
  }

  // Once the host has ended and its console was read to the end: every event of the burst was
  // stored or delivered, once, but the tail the exit's line names as not stored (on the console,
  // or in the system log where the console did not take it), which never gets its line "Event
  // logged"; and every event stored or delivered had its line printed, or is among the lines a
  // note counts as not written in their place.
  void expectEveryEventPrintedCountedOrNamed() {
    const std::string out = console();
    const std::string said = systemLog();
    noteWhatTheExitLeft(0, out + "\n" + said);
    expectEveryEventOnceOrNamed("console", kEvents);
    expectEveryStoredEventPrintedOrCountedInItsPlace(out, said);
  }

  // The console writes its lines in the order they were logged, and says how many it did not
  // write in their place: a note before the next line it wrote, or, for those it still had at the
  // end, the last note on the console or in the system log. The events' lines "Event logged" come
  // in the order the events were given, so the lines missing between two printed ones (of events
  // stored or delivered) are no more than the notes between them count, and those after the last
  // printed one no more than the notes after it and in the system log count. A note counts lines
  // of every kind, so it may count more than the event lines missing, never fewer.
  void expectEveryStoredEventPrintedOrCountedInItsPlace(const std::string& out,
                                                        const std::string& said) {
    std::size_t delivered = 0;
    std::set<int> kept;  // the numbers of the events stored or delivered
    for (const auto& [marker, count] : markerCounts("console", &delivered)) {
      if (marker.compare(0, 6, "evt-00") == 0) kept.insert(std::stoi(marker.substr(6, 5)));
    }
    // The console's event lines and notes, in the order printed: (offset, event number or -1,
    // lines the note counts).
    struct Printed {
      std::size_t at;
      int event;
      std::uint64_t noted;
    };
    std::vector<Printed> printed;
    for (std::size_t at = out.find(kEventLogged); at != std::string::npos;
         at = out.find(kEventLogged, at + kEventLogged.size())) {
      const std::size_t end = out.find("\n}", at);
      const std::size_t found = out.find("evt-00", at);
      if (found == std::string::npos || found > end || found + 12 > out.size() ||
          out[found + 11] != '!')
        continue;
      printed.push_back({at, std::stoi(out.substr(found + 6, 5)), 0});
    }
    const std::regex note(kUnwrittenNote);
    for (auto it = std::sregex_iterator(out.begin(), out.end(), note); it != std::sregex_iterator();
         ++it)
      printed.push_back({static_cast<std::size_t>(it->position()), -1, std::stoull((*it)[1])});
    std::sort(printed.begin(), printed.end(),
              [](const Printed& a, const Printed& b) { return a.at < b.at; });
    // The events kept whose number is after `from` and before `to`.
    const auto keptBetween = [&](int from, int to) {
      return static_cast<std::uint64_t>(
          std::distance(kept.upper_bound(from), kept.lower_bound(to)));
    };
    int last = -1;
    std::uint64_t notedSince = 0;
    for (const Printed& line : printed) {
      if (line.event < 0) {
        notedSince += line.noted;
        continue;
      }
      if (line.event <= last) {
        ADD_FAILURE() << marker(0, line.event) << " printed after " << marker(0, last)
                      << ": the events' lines are not in the order the events were given\n"
                      << whatTheHostSaid();
        continue;
      }
      EXPECT_LE(keptBetween(last, line.event), notedSince)
          << "events kept between " << (last < 0 ? std::string("the start") : marker(0, last))
          << " and " << marker(0, line.event) << " without their line, beyond what the notes "
          << "between them count\n"
          << whatTheHostSaid();
      last = line.event;
      notedSince = 0;
    }
    EXPECT_LE(keptBetween(last, kEvents), notedSince + noteCount(said))
        << "events kept after " << (last < 0 ? std::string("the start") : marker(0, last))
        << " without their line, beyond what the notes after it count\n"
        << whatTheHostSaid();
  }

  // SIGTERM; the seconds the host took to end (with status 0, checked by stopHost).
  double stopAndTime() {
    const auto start = std::chrono::steady_clock::now();
    stopHost();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  int consoleRead_ = -1;
  int consoleWrite_ = -1;
  SystemLogStandIn systemLogStandIn_{scratch_.path()};
  std::atomic<std::size_t> rate_{0};
  std::atomic<bool> reading_{true};
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string console_;  // guarded by mutex_
  // What the system log's stand-in received, kept as it is read (a datagram is read once).
  mutable std::string systemLogSeen_;
};

// The console is not read from before the burst until the host has ended, and SIGTERM comes once
// every event is stored (its line "Event logged" queued for the console by then): the exit keeps
// its bound, and what the console did not take is counted in the system log. Each event's line
// was printed or counted, or the event is among those the exit's line names as not stored.
TEST_F(HostConsoleEndToEndTest, AConsoleThatStopsTakingOutputHoldsNoExitAndItsCountIsSaid) {
  startHostOnPipe(0);
  ASSERT_TRUE(waitForConsole("listening on", kPatienceSeconds)) << console();
  reading_ = false;
  logEvents();
  ASSERT_TRUE(waitUntil([&] {
    std::size_t delivered = 0;
    return markerCounts("console", &delivered).size() == static_cast<std::size_t>(kEvents);
  })) << databaseMissing()
      << "\n"
      << systemLog();
  const double took = stopAndTime();
  finishReading();
  EXPECT_LT(took, exitBoundAsSeen()) << whatTheHostSaid();

  EXPECT_GT(noteCount(systemLog(), true), 0u) << whatTheHostSaid();
  // The exit's own line was among those not taken.
  EXPECT_EQ(occurrences(console(), "ending: SIGTERM received"), 0u) << whatTheHostSaid();
  expectEveryEventPrintedCountedOrNamed();
}

// The console is read at 20 kB/s throughout, far slower than the host logs: every line is
// printed, or the exit says how many were not, and keeps its bound all the same. An event the
// exit's bound left unstored has no line to print: the exit's line names it.
TEST_F(HostConsoleEndToEndTest, ASlowConsolePrintsEveryLineOrTheExitSaysHowManyItDidNot) {
  startHostOnPipe(20000);
  ASSERT_TRUE(waitForConsole("listening on", kPatienceSeconds)) << console();
  logEvents();
  const double took = stopAndTime();
  finishReading();
  EXPECT_LT(took, exitBoundAsSeen()) << whatTheHostSaid();

  const std::string out = console();
  // Said once: on the console itself, which still takes output, or, where even that note found
  // no room on it before the bound (a host slowed down by a sanitizer, say), in the system log.
  const std::uint64_t onConsole = noteCount(out, true);
  const std::uint64_t inSystemLog = noteCount(systemLog(), true);
  EXPECT_TRUE(onConsole == 0 || inSystemLog == 0) << onConsole << " and " << inSystemLog << "\n"
                                                  << whatTheHostSaid();
  expectEveryEventPrintedCountedOrNamed();
}

// Events the exit cannot store (another process reads the database from before the burst until
// the host has ended, so they wait for its lock past the exit's wait for it), while the console, a
// pipe of 4 KiB, is behind: read at 1 kB/s until the host listens, then not at all until the host
// has ended. How many lines the host logs before the lock holds its writes back depends on how fast
// it runs, so the console is kept behind by its own size, not by the host's pace. The exit's count
// of the events not stored goes ahead of the lines still waiting, so it is printed, or, where the
// console has not taken it by the exit's bound, it is in the system log. It is not dropped among
// the waiting lines.
TEST_F(HostConsoleEndToEndTest, TheExitsCountOfEventsNotStoredGoesAheadOfTheConsolesBacklog) {
  ASSERT_GE(::fcntl(consoleRead_, F_SETPIPE_SZ, 4096), 4096);
  startHostOnPipe(1000);
  ASSERT_TRUE(waitForConsole("listening on", kPatienceSeconds)) << console();
  reading_ = false;
  // The database and its tables are there once an event is written (in debug mode it is uploaded
  // and deleted again at once).
  drive({logEventCall("console_first")});
  const auto tablesDeadline = platform::testing::patienceDeadline(kPatienceSeconds);
  while (!(std::filesystem::exists(database()) &&
           sql("SELECT count(*) FROM sqlite_master WHERE name = 'raw_events'") == "1\n")) {
    ASSERT_LT(std::chrono::steady_clock::now(), tablesDeadline) << "no measurement database";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NO_FATAL_FAILURE(awaitTheStartsOwnEvents(0));
  double took = 0;
  {
    SqliteShellTransaction reader(
        database().string(), ".timeout 5000\nBEGIN;\nSELECT 'rows ' || count(*) FROM raw_events;",
        "rows ");
    ASSERT_TRUE(reader.holds());
    const PeerRun peer = drive(answeredAtTheEnd(events("console", 0, kEvents)));
    ASSERT_EQ(peer.withOp("reply").size(), static_cast<std::size_t>(kEvents));
    took = stopAndTime();
  }
  finishReading();
  EXPECT_LT(took, exitBoundAsSeen()) << whatTheHostSaid();

  // The exit's line counts the accepted events it did not store, once it has stopped waiting for
  // the reader (or, on a machine too slow for that, once its bound came); where its bound came
  // before the worker could count them (the worker was slow to answer), it says so without a
  // count.
  const std::string out = console();
  const std::string said = systemLog();
  const bool printed = contains(out, kExitBoundLine) || contains(out, kExitHeldElsewhereLine);
  const bool told = contains(said, kExitBoundLine) || contains(said, kExitHeldElsewhereLine);
  ASSERT_TRUE(printed || told) << said << "\n"
                               << out.substr(out.size() - std::min<std::size_t>(out.size(), 4000));
  // Most of the burst was still waiting for the reader's lock, where the line counts them; and
  // what the line names is what is missing: the tail of the burst, no more than it counts.
  const ExitLeft& left = noteWhatTheExitLeft(0, out + "\n" + said);
  if (left.notStored) {
    EXPECT_GT(*left.notStored, kEvents / 2) << whatTheHostSaid();
  }
  expectEveryEventOnceOrNamed("console", kEvents);
  // What the lock let through before the exit stopped waiting has its lines, or they are counted
  // in their place.
  expectEveryStoredEventPrintedOrCountedInItsPlace(out, said);
  // The console did fall behind: lines were given up at the exit, and counted.
  EXPECT_GT(noteCount(out, true) + noteCount(said, true), 0u) << said;
}

// The host cannot start while its console is behind: a pipe of 4 KiB, full when the host starts,
// then read 4 KiB every 0.1 s. It still prints why before it ends, well within the console's end
// bound (or, were the console too slow even for that, counts the lines); so does a wrong command
// line, with its usage. Each case runs twice: a host that dropped its waiting lines at the end
// lost them most of the time, not every time.
TEST_F(HostConsoleEndToEndTest, AStartFailureIsPrintedThoughTheConsoleIsBehind) {
  struct Case {
    const char* name;
    std::string socketPath;
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> printed;
  };
  const Case cases[] = {
      {"the engine socket cannot be opened",
       scratch_.path() + "/missing/engine.sock",
       {},
       1,
       {"<Error> com.lumora.runner start: cannot start: the engine socket could not be opened"}},
      {"a wrong command line",
       "",
       {"--engine-socket", "again.sock"},
       2,
       {"<Error> com.lumora.runner start: cannot start: ", "usage: "}},
  };
  for (const Case& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(std::string(c.name) + ", attempt " + std::to_string(attempt));
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
      ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
      const std::string filler(4096, '\x01');
      while (::write(ends[1], filler.data(), filler.size()) > 0) {
      }
      for (std::size_t room = 4096; room > 0;) {
        if (::write(ends[1], filler.data(), room) < 0) room /= 2;
      }
      ::fcntl(ends[1], F_SETFL, 0);
      std::string out;
      {
        Host host({.executable = testHostExecutable(),
                   .arguments = c.arguments,
                   .environment = {{"LUMORA_TEST_SYSTEM_LOG", systemLogStandIn_.path()}},
                   .output = ends[1]},
                  c.socketPath);
        ::close(ends[1]);
        std::thread reader([&] {
          char buffer[4096];
          for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
          }
        });
        EXPECT_EQ(host.waitForExit(kPatienceSeconds), c.status);
        // Another process holding the pipe (none should) would keep the reader waiting.
        reader.join();
      }
      ::close(ends[0]);
      std::erase(out, '\x01');
      // Its standard error is the pipe: a sanitizer's report would be here.
      EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
      for (const std::string& text : c.printed) {
        EXPECT_NE(out.find(text), std::string::npos) << out << "\nsystem log: " << systemLog();
      }
    }
  }
}

}  // namespace
}  // namespace lumora::e2e
