// Exit after a burst, through the real host: thousands of events logged through the analytics
// channel, SIGTERM as soon as the last one is answered. Every accepted event must end up stored
// (a raw event, or in a bundle queued for upload) or delivered to the fake measurement service,
// and none twice: not within an upload, not across the uploads made at each exit on one state
// root, not both stored and delivered. An exit whose bound comes first (a loaded machine drains
// more slowly; how fast the drain is, the pipeline benchmark measures) names on its line what it
// could not store, and nothing is missing beyond it: of each exit, the last events it was given,
// no more than its own line counts. A backlog of lines on the measurement monitor's queue holds
// neither the uploads nor the exit past its bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/patience.h"
#include "tests/e2e/measurement_fixture.h"

namespace lumora::e2e {
namespace {

using nlohmann::json;

// The one large burst: enough that a drain writing each event on its own overruns the exit
// bound (sanitizer builds are slower at everything, the bound included).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kLargeBurst = 2000;
#else
constexpr int kLargeBurst = 10000;
#endif
// The bursts of the repeated exits: still far more than the exit finds written when it begins,
// and what each leaves stored is there when the next host starts.
constexpr int kRepeatedBurst = 2000;
constexpr int kRepeatedExits = 3;
// The bursts ended by signals during the ending: enough for an ending that writes and uploads,
// small enough that a sanitizer build on a loaded machine is still within the bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSignalledBurst = 500;
#else
constexpr int kSignalledBurst = 2000;
#endif
// Logged once the host's measurement has started, when it begins to follow the application's
// activity (an ending's upload among it).
constexpr const char* kCollectionEnabled = "I-ACS023012";

class MeasurementExitEndToEndTest : public MeasurementHostTest {
 protected:
  MeasurementExitEndToEndTest() : MeasurementHostTest("com.example.exit") {}

  // The test host, which tells the system log's stand-in what its console did not take: an
  // exit's count that standard error had not taken a tenth of a second past the bound (a file on
  // a disk busy with other writers' syncs, or the console's thread not run in time on a loaded
  // machine) goes there, so a row that reads the exit's line starts its hosts this way and reads
  // both (exitSaid).
  void startToldHost(Launch launch = {}) {
    launch.executable = testHostExecutable();
    launch.environment.emplace("LUMORA_TEST_SYSTEM_LOG", systemLog_.path());
    startHost(std::move(launch));
  }
  // What the last host's exit said: its log and what the system log's stand-in received since the
  // last call. Called once for each host, once it has ended.
  std::string exitSaid() { return hostLog() + "\n" + systemLog_.received(); }

  // `eventsPerRun` events of run `run` logged through the running host, then SIGTERM as soon as
  // the last one is answered: the host ends with status 0 within its bound. What its exit's line
  // names as left (the bound came first: a loaded machine drains more slowly) is noted, read from
  // exitSaid(), or from `saidElsewhere` (where the line goes when the console is gone) once the
  // host has ended. One host at a time uses the state root: the line is held to exactly what the
  // run left missing, the host's own events among it.
  // With `changes`, a user property and the user ID are set behind the events: each is stored,
  // or named on the exit's line with them.
  void burstThenStop(int run, int eventsPerRun,
                     const std::function<std::string()>& saidElsewhere = nullptr,
                     bool changes = false) {
    ASSERT_FALSE(service_.baseURL().empty());
    ASSERT_NO_FATAL_FAILURE(awaitTheStartsOwnEvents(run));
    std::vector<json> commands = events("burst", run, eventsPerRun);
    if (changes) {
      commands.push_back(analyticsCall("setUserProperty", {"p_exit", "v-" + std::to_string(run)}));
      commands.push_back(analyticsCall("setUserId", {"user-" + std::to_string(run)}));
    }
    const PeerRun peer = drive(answeredAtTheEnd(commands));
    ASSERT_EQ(peer.withOp("reply").size(), commands.size());

    const auto start = std::chrono::steady_clock::now();
    stopHost();  // expects exit status 0 and no sanitizer report
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took.count(), exitBoundAsSeen());
    const ExitLeft& left = noteWhatTheExitLeft(run, saidElsewhere ? saidElsewhere() : exitSaid());
    if (changes) {
      const std::string stored = sql("SELECT name || '=' || value FROM user_attributes WHERE name "
                                     "IN ('p_exit', '_id') ORDER BY name");
      const std::int64_t missing =
          (contains(stored, "_id=user-" + std::to_string(run) + "\n") ? 0 : 1) +
          (contains(stored, "p_exit=v-" + std::to_string(run) + "\n") ? 0 : 1);
      EXPECT_LE(missing, left.changes) << "stored: " << stored << "\n" << hostLog();
    }
  }

  // An ending makes one request: on a state root without a configuration, that is the
  // configuration's fetch, and its events stay stored. So the configuration is fetched first, by
  // the ending of a host of its own (its fetch answered "not found": the defaults hold for a day),
  // and the endings of the hosts started after it upload.
  void fetchTheConfigurationFirst() {
    startHost();
    ASSERT_TRUE(awaitLogged(kCollectionEnabled)) << hostLog();
    stopHost();
    ASSERT_TRUE(logged("Configuration not found. Using default configuration")) << hostLog();
    ASSERT_EQ(sql("SELECT remote_config_timestamp > 0 FROM app_metadata"), "1\n") << hostLog();
  }

  // `runs` times on one state root: the host started, `eventsPerRun` events logged, SIGTERM.
  // Then every event must be delivered or stored, exactly once, or named by its own run's exit.
  void burstThenExit(int runs, int eventsPerRun) {
    for (int run = 0; run < runs; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      startToldHost();
      burstThenStop(run, eventsPerRun);
    }
    expectEveryEventOnceOrNamed("burst", std::vector<std::size_t>(runs, eventsPerRun));
  }

  SystemLogStandIn systemLog_{scratch_.path()};
};

// One large burst, a user property and the user ID behind it: the exit drains them within its
// bound, or names what the bound left.
TEST_F(MeasurementExitEndToEndTest, ABurstThenSIGTERMStoresOrDeliversEveryEventExactlyOnce) {
  startToldHost();
  burstThenStop(0, kLargeBurst, nullptr, true);
  expectEveryEventOnceOrNamed("burst", kLargeBurst);
}

// Exits on one state root, each starting with what the earlier ones left stored: what one exit's
// upload delivered is neither stored nor sent again.
TEST_F(MeasurementExitEndToEndTest, RepeatedExitsOnOneStateRootDeliverNoEventTwice) {
  burstThenExit(kRepeatedExits, kRepeatedBurst);
}

// The signals people send while a host ends do not cut the ending short: a hang-up (the terminal
// closed, the remote session dropped) ends the host as SIGTERM does, and a second Ctrl-C or
// SIGTERM while it finishes its measurement work (here while its ending upload waits on the
// collector) only says that it is already ending, once for each kind however many come, behind
// the line the ending began with. A host started under nohup ignores the hang-up and goes on
// serving. Every answered event is stored or delivered, once (or named by the line of an exit
// whose bound came first), and the status is the first signal's.
TEST_F(MeasurementExitEndToEndTest, AHangUpOrASecondSignalWhileEndingCostsNoEvent) {
  struct Ending {
    const char* name;
    int first;
    int second;  // 0: none
    bool underNohup = false;
  };
  const Ending endings[] = {
      {"SIGHUP", SIGHUP, 0},
      {"SIGINT, then SIGINT", SIGINT, SIGINT},
      {"SIGTERM, then SIGTERM", SIGTERM, SIGTERM},
      {"SIGINT, then SIGHUP", SIGINT, SIGHUP},
      {"under nohup: SIGHUP, then SIGTERM", SIGTERM, 0, true},
  };
  // Every ending below uploads.
  ASSERT_NO_FATAL_FAILURE(fetchTheConfigurationFirst());
  // While held, the ending's upload waits until the test has sent its second signal: the host is
  // then still ending, whatever the machine's speed. Each ending holds at most one upload, which
  // the test waits for.
  const auto uploads = HeldUploads::install(service_);
  const auto name = [](int signal) {
    return std::string(signal == SIGHUP ? "SIGHUP" : signal == SIGINT ? "SIGINT" : "SIGTERM");
  };
  const auto lines = [&](const std::string& text) {
    const std::string log = hostLog();
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
      ++count;
    return count;
  };
  int run = 0;
  std::vector<std::size_t> loggedPerRun;
  // Endings whose second signal came while their upload was held.
  int signalledWhileHeld = 0;
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    const int thisRun = run;
    // Under nohup, the hang-up ignored, which stays ignored in the program executed.
    startToldHost({.hangUpIgnored = ending.underNohup});
    ASSERT_NO_FATAL_FAILURE(awaitTheStartsOwnEvents(thisRun));
    ASSERT_EQ(drive(answeredAtTheEnd(events("burst", run, kSignalledBurst))).withOp("reply").size(),
              static_cast<std::size_t>(kSignalledBurst));
    loggedPerRun.push_back(kSignalledBurst);
    // The burst is stored before the ending begins, so that the ending's upload comes while the
    // host still ends on a slow machine too (a drain of the whole burst may take the bound).
    const auto burstStored = [&] {
      std::size_t delivered = 0;
      const auto counts = markerCounts("burst", &delivered);
      for (int n = 0; n < kSignalledBurst; ++n) {
        if (!counts.contains(marker(thisRun, n))) return false;
      }
      return true;
    };
    ASSERT_TRUE(waitUntil(burstStored)) << databaseMissing() << "\n" << hostLog();
    // The ending asks for its upload as it begins: only a measurement started by then (a loaded
    // machine may start it after the burst's replies) hears it.
    ASSERT_TRUE(awaitLogged(kCollectionEnabled)) << hostLog();
    if (ending.underNohup) {
      ASSERT_EQ(::kill(host_->pid(), SIGHUP), 0);
      // Still serving: a call made after the hang-up is answered, and its event kept.
      ASSERT_EQ(drive({logEventCall("burst", {{"id", marker(run, kSignalledBurst)}})})
                    .withOp("reply")
                    .size(),
                1u)
          << hostLog();
      ++loggedPerRun.back();
    }
    ++run;
    uploads->hold();
    ASSERT_EQ(::kill(host_->pid(), ending.first), 0);
    if (ending.second != 0) {
      // The ending upload has come and waits: the host is certainly ending.
      const bool came = uploads->waitForOne([&] { return host_->isRunning(); });
      // Not reaped yet while it runs, so the signal cannot reach another process of its id.
      if (came && host_->isRunning()) {
        ++signalledWhileHeld;
        for (int i = 0; i < 3; ++i)
          ASSERT_EQ(::kill(host_->pid(), ending.second), 0);
        // The line comes while the host still ends (the upload waits until it did).
        awaitLogged("already ending: ", kPatienceSeconds);
        EXPECT_TRUE(
            logged("already ending: " + name(ending.second) + " received; the ending goes on"))
            << hostLog();
      } else {
        // Only a host whose ending ran out its bound before the upload, which it says, may have
        // ended without it: any other left the second signal untested.
        EXPECT_TRUE(logged("when the exit bound of"))
            << "the host ended without its ending upload and within its bound: no second "
               "signal came while it was certainly ending\n"
            << hostLog();
      }
    }
    uploads->release();
    const auto status = host_->waitForExit(kPatienceSeconds);
    EXPECT_EQ(status, 0) << "none: it died of the signal\n" << hostLog();
    const std::string endingLine = "ending: " + name(ending.first) +
                                   " received; closing the engine socket and finishing "
                                   "measurement work";
    EXPECT_EQ(lines(endingLine), 1u) << hostLog();
    // One line for the three signals of a kind, behind the ending's.
    EXPECT_LE(lines("already ending: "), 1u) << hostLog();
    EXPECT_LE(hostLog().find(endingLine), hostLog().find("already ending: ")) << hostLog();
    if (ending.underNohup) {
      EXPECT_EQ(lines("SIGHUP"), 0u) << hostLog();
    }
    EXPECT_FALSE(std::filesystem::exists(host_->socketPath())) << hostLog();
    stopHost();
    noteWhatTheExitLeft(thisRun, exitSaid());
  }
  EXPECT_GT(signalledWhileHeld, 0)
      << "no ending's upload came while its host ran: a second signal was tested in none";
  expectEveryEventOnceOrNamed("burst", loggedPerRun);
}

// A backlog of monitor lines while the host uploads and ends. In debug mode the host reports
// lines for every event and uploads what it stores, and the test host's console is slowed to
// 20 ms a line, so seconds of lines wait on the monitor's queue while the first burst is stored
// and its upload is made. The upload takes the monitor's health sample without waiting behind
// those lines, so it holds neither the worker nor the shared database's lock: meanwhile a second
// host started on the same state root stores its own event, and the first burst's upload comes,
// both while the console is still behind on the first burst's lines. A second burst given just
// before SIGTERM is stored by the exit, or named on its line (how fast the drain is belongs to the
// pipeline benchmark). The exit keeps its bound all the same: the monitor's flush gives up at the
// bound, saying in one line what it had not written. Every event is stored or delivered, once, or
// named by its exit.
TEST_F(MeasurementExitEndToEndTest, ABacklogOfMonitorLinesAtExitEndsWithinTheBound) {
  constexpr int kEvents = 500;  // three lines each: 30 s of printing
  ASSERT_NO_FATAL_FAILURE(fetchTheConfigurationFirst());
  startToldHost({.debug = true});
  // How many of the host's lines "Event logged" of the events of `run` its console has printed so
  // far.
  const auto printed = [&](int run) {
    std::size_t count = 0;
    const std::string ofRun = marker(run, 0).substr(0, 6);
    for (const std::string& seen : markersReported(hostLog(), "[I-ACS023072] Event logged."))
      count += seen.rfind(ofRun, 0) == 0 ? 1 : 0;
    return count;
  };
  const auto behind = [&] { return printed(0) < static_cast<std::size_t>(kEvents); };
  const auto burst = [&](int run) { return answeredAtTheEnd(events("backlog", run, kEvents)); };

  std::vector<json> commands = {{{"op", "invoke"},
                                 {"channel", "lumora_test/monitor"},
                                 {"method", "slowConsole"},
                                 {"args", {{"milliseconds", 20}}}}};
  for (json& command : burst(0))
    commands.push_back(std::move(command));
  const PeerRun peer = drive(commands);
  ASSERT_EQ(peer.withOp("result", "lumora_test/monitor").size(), 1u) << hostLog();
  ASSERT_EQ(peer.withOp("reply").size(), static_cast<std::size_t>(kEvents));
  // The first burst is stored (or already uploaded) while its lines wait for the console.
  std::size_t delivered = 0;
  ASSERT_TRUE(waitUntil([&] {
    const auto counts = markerCounts("backlog", &delivered);
    for (int n = 0; n < kEvents; ++n) {
      if (!counts.contains(marker(0, n))) return false;
    }
    return true;
  })) << "the first burst was not stored\n"
      << hostLog();
  EXPECT_TRUE(behind()) << "the first burst was stored only once the console had printed its "
                           "lines: the worker waited for the monitor's backlog\n"
                        << hostLog();
  // Each stored event set the upload a second on: the clock is moved past that second, so the
  // upload of what is stored begins now.
  advanceClock(1);

  // Meanwhile a second host, the product's, stores its own event and ends. (Its ending uploads what
  // is stored unless the first host's upload holds the state root's claim then: the event may
  // still be stored at the end, to be sent at the next start.)
  {
    Host second(HostOptions{hostExecutable(),
                            {},
                            {{"LUMORA_BUNDLE", bundle_.string()},
                             {"LUMORA_HOME", home_.string()},
                             {"LUMORA_MEASUREMENT_URL", service_.baseURL()},
                             {"LUMORA_INSTALLATIONS_URL", "http://127.0.0.1:9"}}});
    answers(second, {logEventCall("backlog", {{"id", marker(2, 0)}})});
    ASSERT_TRUE(waitUntil([&] {
      std::size_t sent = 0;
      return markerCounts("backlog", &sent).contains(marker(2, 0));
    })) << "the second host's event was not stored\n"
        << second.log();
    EXPECT_TRUE(behind()) << "the second host's event was stored only once the console had "
                             "printed the first burst's lines: the first host's upload held the "
                             "database's lock behind the monitor's backlog\n"
                          << hostLog() << "\n"
                          << second.log();
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(second.stop(SIGTERM), 0) << second.log();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count(),
              exitBoundAsSeen())
        << second.log();
    // No process it shares the state root with stopped: its exit waited for none.
    EXPECT_FALSE(contains(second.log(), kExitHeldElsewhereLine)) << second.log();
    EXPECT_FALSE(second.logHasSanitizerReport()) << second.log();
    // The second host ran beside the first: whose own events went missing cannot be told, so its
    // line is held to no more than it names.
    noteWhatTheExitLeft(2, second.log());
  }
  // The first burst went out with an upload made while its lines waited: the first host's (or, had
  // the second host's ending held the state root's claim then, that ending's, which takes the
  // oldest stored events first).
  EXPECT_TRUE(uploadHolds(marker(0, 0))) << hostLog();
  EXPECT_TRUE(behind()) << "the first burst's upload came only once the console had printed its "
                           "lines: the upload waited for the monitor's backlog\n"
                        << hostLog();

  // The second burst, and SIGTERM as soon as it is answered. The first host alone uses the state
  // root from here: its line names exactly what its exit left.
  ASSERT_NO_FATAL_FAILURE(awaitTheStartsOwnEvents(1));
  ASSERT_EQ(drive(burst(1)).withOp("reply").size(), static_cast<std::size_t>(kEvents));
  const bool behindAtTheSignal = printed(1) < static_cast<std::size_t>(kEvents);
  const auto start = std::chrono::steady_clock::now();
  stopHost();  // expects exit status 0 and no sanitizer report
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took.count(), exitBoundAsSeen()) << hostLog();
  // No other process runs: the exit waited for none. What its bound left, it names.
  EXPECT_FALSE(logged(kExitHeldElsewhereLine)) << hostLog();
  noteWhatTheExitLeft(1, exitSaid());
  // The monitor's flush gives up at the bound on the lines still waiting.
  if (behindAtTheSignal) {
    EXPECT_TRUE(logged("the measurement monitor's queue was still busy when the exit bound was "
                       "reached: "))
        << hostLog();
  }
  // Both hosts have ended: every request they made has come, and every event is stored, delivered
  // once, or named by its exit.
  expectEveryEventOnceOrNamed("backlog", std::vector<std::size_t>{kEvents, kEvents, 1});
}

// Reads `fd` until `text` has come or `seconds` of patience passed; true when it came.
bool readUntil(int fd, const std::string& text, double seconds) {
  std::string out;
  const auto deadline = platform::testing::patienceDeadline(seconds);
  char buffer[4096];
  while (out.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) != 1) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// The host's output on a pipe whose reader goes away once the host has started (`lumora ... |
// head`, a pager that quits): the host goes on as it would with a console, and its exit after a
// burst stores or delivers every answered event, once, with status 0. Without the debug switch
// only the start and the exit write lines; with it, every event does. The lines the console
// refused are counted in the system log (the test host's stand-in for it), where the exit's line
// goes too when its bound came first: what it names is read there. With a line per event the
// burst is smaller, so that most runs drain it within the bound.
TEST_F(MeasurementExitEndToEndTest, AConsoleWhoseReaderWentAwayCostsNoEventAndEndsNothing) {
  struct Case {
    const char* name;
    bool debug;
    int events;
  };
  const Case cases[] = {
      {"without the debug switch", false, kRepeatedBurst},
      {"a line per event", true, 320},
  };
  std::vector<std::size_t> loggedPerRun;
  std::string said;
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    startToldHost({.debug = c.debug, .output = ends[1]});
    ::close(ends[1]);
    EXPECT_TRUE(readUntil(ends[0], "listening on", kPatienceSeconds));
    ::close(ends[0]);
    burstThenStop(run++, c.events, [&] {
      const std::string now = systemLog_.received();
      said += now;
      return now;
    });
    loggedPerRun.push_back(static_cast<std::size_t>(c.events));
  }
  expectEveryEventOnceOrNamed("burst", loggedPerRun);
  EXPECT_NE(said.find(" log lines were not written: standard error refused them (Broken pipe)"),
            std::string::npos)
      << said;
}

}  // namespace
}  // namespace lumora::e2e
