// What the measurement end-to-end tests share: an application bundle with its options file, the
// real host on a fresh state root, a fake measurement service on 127.0.0.1, the analytics
// channels driven by lumora-peer, and the measurement database and uploads read from outside
// (the sqlite3 shell, protoc and the measurement .proto).
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/value.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/fakes/fake_measurement_service.h"

namespace lumora::e2e {

inline constexpr const char* kMeasurementAppID = "1:1234567890:ios:0123456789abcdef";
// How the line begins that an exit whose bound ran out writes with what it left of the accepted
// events (not stored, or in a write it cut short) and of an upload with no answer.
inline constexpr const char* kExitBoundLine =
    "measurement work was still running when the exit bound of 5 s was reached: ";
// How the same line begins when the exit stopped waiting, before its bound, for another process
// that stopped while it held the measurement database.
inline constexpr const char* kExitHeldElsewhereLine =
    "measurement work was still waiting for another process, which stopped while it held the "
    "measurement database, past the exit's wait of ";

// A lumora-peer command sending `args` to `method` of the analytics plugin's host API.
nlohmann::json analyticsCall(const std::string& method, nlohmann::json args);
nlohmann::json logEventCall(const std::string& name,
                            nlohmann::json parameters = nlohmann::json::object());

// `text` as one single-quoted shell word.
std::string shellQuoted(const std::string& text);
// Standard output of a shell command; fails the test when it does not exit with 0.
std::string shellOutput(const std::string& command);
// Standard output of `command` fed `input` on its standard input (through a file in `scratch`);
// none when it did not exit with 0.
std::optional<std::string> runWithInput(const std::string& command, const std::string& input,
                                        const std::filesystem::path& scratch);
// The protoc command line that encodes or decodes (`mode`) a measurement message `type`.
std::string protocCommand(const std::string& mode, const std::string& type);

std::vector<std::string> splitLines(const std::string& text);
bool contains(const std::string& text, const std::string& part);
// `text` without its blanks (spaces, tabs, line ends).
std::string withoutBlanks(const std::string& text);
// The protoc text of one batch with every blank removed, cut into its bundles.
std::vector<std::string> batchBundles(const std::string& protocText);
// A parameter of an event as protoc prints it.
std::string intParam(const std::string& name, std::int64_t value);
std::string stringParam(const std::string& name, const std::string& value);
// True when `event` (protoc text of one event) has a parameter named `name`.
bool hasParam(const std::string& event, const std::string& name);

// One stored event: its row, and its message and metadata as protoc prints them.
struct StoredEvent {
  std::string name;
  std::string fingerprint;
  std::string event;     // devazerirerize.Event
  std::string metadata;  // devazerirerize.MeasurementBundle
  bool hasParam(const std::string& param) const;
};

// Uploads the fake service holds: while holding, an upload (of those whose body holds `part`, or
// every one when it is empty) gets its answer only once released, or after the patience bound.
// The service's responder shares it, and may still call it after the test.
class HeldUploads {
 public:
  static std::shared_ptr<HeldUploads> install(fakes::FakeMeasurementService& service,
                                              std::string part = std::string());
  // Holds from now on, counting afresh.
  void hold();
  void release();
  // How many uploads were held since hold().
  int held();
  // Waits until an upload is held, while `waiting()` holds; false when it stopped first.
  bool waitForOne(const std::function<bool()>& waiting);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string part_;
  bool holding_ = false;  // mutex_
  int held_ = 0;          // mutex_
};

// A datagram socket in `folder` that stands in for the system log: what the host tells it.
class SystemLogStandIn {
 public:
  explicit SystemLogStandIn(const std::string& folder) : path_(folder + "/syslog") {
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path_.size(), sizeof address.sun_path) << path_;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~SystemLogStandIn() {
    ::close(socket_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // Every line received since the last call.
  std::string received() const {
    std::string all;
    std::vector<char> datagram(65536);
    for (;;) {
      const ssize_t n = ::recv(socket_, datagram.data(), datagram.size(), MSG_DONTWAIT);
      if (n <= 0) return all;
      all.append(datagram.data(), static_cast<std::size_t>(n)).push_back('\n');
    }
  }

 private:
  std::string path_;
  int socket_ = -1;
};

class MeasurementHostTest : public ::testing::Test {
 protected:
  // A bundle "Lumora.bundle" in the scratch folder whose Info.plist names `bundleID` (plus
  // `info`), with the options file for the measurement app. The state root is `home_`.
  explicit MeasurementHostTest(std::string bundleID, platform::ValueMap info = {});
  ~MeasurementHostTest() override;

  struct Launch {
    std::string executable = hostExecutable();
    bool debug = false;  // the debug-mode launch argument
    std::vector<std::string> arguments;
    // Where measurement requests go; the fake service when empty.
    std::string measurementURL;
    std::map<std::string, std::string> environment;
    // HostOptions::output.
    int output = -1;
    // HostOptions::hangUpIgnored: started as nohup starts it.
    bool hangUpIgnored = false;
  };
  // Starts the real host on `home_` (stopping one still running).
  void startHost(Launch launch);
  void startHost() { startHost(Launch{}); }
  // Stops the host with SIGTERM: it finishes its queued measurement work (and, with a reachable
  // service, uploads what is stored) before it exits with 0 and no sanitizer report.
  void stopHost();
  // Kills the host at once: nothing more is done or uploaded.
  void killHost();
  // The running host's log, or the last stopped one's.
  std::string hostLog() const;
  bool logged(const std::string& text) const { return contains(hostLog(), text); }
  // The same, waiting up to `timeoutSeconds` for a running host's line (Host::awaitLogLines): the
  // line reaches the log's file through the log's writer thread, which a loaded machine may hold
  // a moment after the work the line tells of was answered or seen by the service.
  bool awaitLogged(const std::string& text, double timeoutSeconds = kPatienceSeconds) const;

  // Moves the running host's clock forward by `seconds` (advanceHostClock): the host must be the
  // test host (Launch::executable = testHostExecutable()). Fails the test when it was not taken.
  void advanceClock(double seconds);
  // Runs lumora-peer with `commands` (starting the host if none runs); it must exit with 0.
  PeerRun drive(const std::vector<nlohmann::json>& commands);
  // The replies to `commands` ("send" commands only), one per command.
  std::vector<nlohmann::json> replies(const std::vector<nlohmann::json>& commands);
  // `key` of the measurement's persisted configuration (a property list under the state root);
  // null when absent.
  platform::Value measurementPreference(const std::string& key) const;
  std::filesystem::path database() const;
  // The sqlite3 shell's answer to `query` on the measurement database, read as an outside user
  // reads it while the host runs (with SQLite's locks; see sqliteShell()), for a read that waits
  // for what a host stores: none while no database is at the path, which is nothing stored yet.
  // A host makes the file beside its path and puts it there whole, so one that answered its first
  // events may not have it there yet; a reset sets it aside a moment. Fails the test on anything
  // else the shell meets.
  std::optional<std::string> sqlOnceMade(const std::string& query);
  // The same where the database must be there: its absence fails the test, naming the path.
  std::string sql(const std::string& query);
  // "no measurement database at <path>" while there is none, else empty: for the message of a
  // wait for stored data that ran out.
  std::string databaseMissing() const;
  // Waits (up to the patience bound) until the running host has stored an event named `name`.
  void waitForEvent(const std::string& name);
  // The BLOB `blobQuery` selects, decoded by protoc as `type`.
  std::string decode(const std::string& type, const std::string& blobQuery);
  // Every stored event, in the order stored; or those named `name`.
  std::vector<StoredEvent> stored();
  std::vector<StoredEvent> storedNamed(const std::string& name);

  // Each event of a burst carries one string that appears as it is in every stored row and every
  // uploaded bundle that holds the event: "evt-RRNNNNN!" (run, number).
  static std::string marker(int run, int n);
  // `count` logEvent calls named `name`, each with its marker of `run` as parameter "id".
  static std::vector<nlohmann::json> events(const std::string& name, int run, int count);
  // The markers of the events of the debug reports in `text` that begin with `report` (such as
  // "[I-ACS023072] Event logged."): a report names the event's parameters on the lines after its
  // own, up to a line with the closing brace.
  static std::set<std::string> markersReported(const std::string& text, const std::string& report);

  // For tests that run hosts of their own beside (or instead of) the fixture's: the replies of
  // `host` to `commands` (lumora-peer must end well), and the identifier it answers
  // getAppInstanceId with (empty, and a failure, when it answers none).
  static std::vector<nlohmann::json> answers(const Host& host,
                                             const std::vector<nlohmann::json>& commands);
  static std::string appInstanceID(const Host& host);
  // Waits (up to the patience bound) until `host`'s worker has taken up its `count`th event named
  // `name` (its debug line "Logging event"): what the application gave before that event has
  // been handled by then, stored or kept in memory. The host runs in debug mode.
  static bool awaitEventTakenUp(const Host& host, const std::string& name, std::size_t count = 1);
  // How often each marker was delivered to the service or is stored (a raw event named `name`, or
  // in a bundle queued for upload); `delivered` is set to how many were delivered. Nothing is
  // stored while there is no database at the path (sqlOnceMade), so it can be waited for: while a
  // host runs, an event moving on from one place to the next is never missed, though it may be
  // counted twice, so the counts are exact once the hosts have ended.
  std::map<std::string, int> markerCounts(const std::string& name, std::size_t* delivered);
  // The same where the raw events stored are those named any of `names`.
  std::map<std::string, int> markerCounts(const std::vector<std::string>& names,
                                          std::size_t* delivered);
  // Every one of the `events` events named `name` logged (each with its marker) is delivered or
  // stored, exactly once.
  void expectEveryEventOnce(const std::string& name, std::size_t events);
  // What the lines of one exit said it left of the accepted events, the host's own among them: its
  // line when its bound came first (kExitBoundLine: a loaded machine drains more slowly) or when it
  // stopped waiting for a stopped process's lock (kExitHeldElsewhereLine), and its lines of the
  // bundles the service took.
  struct ExitLeft {
    bool said = false;  // a line of the exit named something it left
    // The line is the one of an exit that stopped waiting for a stopped process's lock.
    bool heldElsewhere = false;
    // Not stored; none when a line said so without a count.
    std::optional<std::int64_t> notStored = 0;
    // In a write the exit cut short, which the next start undoes unless it completed.
    std::int64_t cutShort = 0;
    // User property and user ID changes not stored, or in a write the exit cut short.
    std::int64_t changes = 0;
    // An upload with no answer, whose bundles the next start sends again.
    bool sentAgain = false;
    // The queue rows of the bundles named as sent again; every queued bundle when the line names
    // the upload in flight without its bundles.
    std::set<std::int64_t> sentAgainBundles;
    bool everyQueuedBundleSentAgain = false;
    // Queued bundles the service took whose delete the exit left to the next start: their events
    // were delivered and are still stored, to be deleted before anything is sent again.
    std::set<std::int64_t> takenStillQueued;
    // The markers of the bundles named as sent again, read from the queue once the host ended:
    // they alone may be delivered once more for this exit.
    std::set<std::string> mayComeTwice;
    // How many accepted events the lines allow to be missing: those named as not stored and those
    // of a write cut short; none when a line named them without a count.
    std::optional<std::int64_t> mayBeMissing() const;
    // Adds what another exit's lines said.
    void add(const ExitLeft& other);
  };
  // What the exit lines in `text` (one host's log, or what its console and the system log were
  // told) name as left. An exit writes one such line: the same line found twice (printed late on
  // the console after the system log was told it) is counted once.
  static ExitLeft exitLeftIn(const std::string& text);
  // Notes what the exit lines of `log` name as left, for the events of run `run` (those with the
  // markers marker(run, ...)), the host's own among them. Called once the host that wrote them has
  // ended, before another starts: the bundles they name as sent again are read from its queue.
  // What it noted: the sum of the run's exits, should it be noted more than once.
  const ExitLeft& noteWhatTheExitLeft(int run, const std::string& log);
  // The same for a row whose events are all of run 0.
  const ExitLeft& noteWhatTheExitLeft(const std::string& log) {
    return noteWhatTheExitLeft(0, log);
  }
  // For a row whose run `run` has its state root to one host from its start to its exit: logs
  // an event of no marker ("start_probe") and waits until it is stored or delivered. The start's
  // own events (first open, session start, engagement) are written before any event the
  // application gives, so they are stored by then; what is known of the host's own events then is
  // kept, and noteWhatTheExitLeft holds the run's exit to the one own event it may leave: the
  // engagement logged as the application stops being active at the exit. Called before the
  // run's burst, once measurement has started or while it starts.
  void awaitTheStartsOwnEvents(int run);
  // expectEveryEventOnce, held to the promise each run's exit made on its lines: no event is
  // there twice but one of a bundle an exit's line named as sent again (once more for each such
  // exit); what is missing of each run is a tail of the events logged in it, in the order given
  // (the order they were queued and stored in), and no more than that run's own exit named as not
  // stored or in a write cut short (none, for a run whose exit named nothing). For a run that
  // awaited its start's own events (awaitTheStartsOwnEvents), the count its line names is exact:
  // its events missing and the host's own events missing come to it, no fewer and no more.
  // `loggedPerRun[r]`
  // events of run r were logged (markers marker(r, 0) on); the single count is run 0's.
  void expectEveryEventOnceOrNamed(const std::string& name, std::vector<std::size_t> loggedPerRun);
  void expectEveryEventOnceOrNamed(const std::string& name, std::size_t events) {
    expectEveryEventOnceOrNamed(name, std::vector<std::size_t>{events});
  }
  // What a failed check of the rows shows of what the hosts said: the running host's log, or the
  // last stopped one's. A row whose host writes elsewhere (a console the test reads, the system
  // log's stand-in) says so here.
  virtual std::string whatTheHostSaid() const { return hostLog(); }

  // The decoded bundles of every upload from request `from` on.
  std::vector<std::string> uploadedBundles(std::size_t from = 0);
  // Waits (up to `seconds`) until an upload from request `from` on holds `part` in its bytes.
  bool uploadHolds(const std::string& part, std::size_t from = 0,
                   double seconds = kPatienceSeconds);
  std::size_t posts() const;

  std::string bundleID_;
  platform::ScratchDirForTesting scratch_;
  std::filesystem::path bundle_;
  std::filesystem::path home_;
  fakes::FakeMeasurementService service_;
  std::unique_ptr<Host> host_;
  std::string lastLog_;
  // What each run's exits named as left.
  std::map<int, ExitLeft> exitLeftByRun_;
  // What each run's exit was read from (its host's log, or what its console and the system log
  // were told), for a failure's message.
  std::map<int, std::string> exitLogsByRun_;
  // The host's own events (names beginning with "_", as "name@timestamp in ms") stored or
  // delivered, each once, and the application's events of no marker named `probe`.
  std::set<std::string> eventsFound(const std::string& probe = std::string());
  // Of the runs that awaited their start's own events: the own events known before the burst,
  // then, once their exit was noted, how many of the own events the run logged are missing.
  std::map<int, std::set<std::string>> ownEventsAtTheBurst_;
  std::map<int, std::int64_t> ownEventsMissing_;
  // The events "start_probe" given so far on the state root.
  std::ptrdiff_t probesGiven_ = 0;
};

}  // namespace lumora::e2e
