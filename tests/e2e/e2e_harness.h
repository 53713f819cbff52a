// Helpers of the end-to-end tests: start a real host process on a fresh engine socket (with its
// own LUMORA_HOME), drive it with lumora-peer, read its log, and stop it.
//
// A Host owns its process and its temporary folder; the destructor stops the host (SIGTERM,
// then SIGKILL if it does not end), waits until every process the host started (its process
// group) has ended too, and only then removes the folder. Test thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::e2e {

// Every bound in seconds that these helpers take (a time-out, a wait) is a quiet machine's
// patience: the helper scales it by the tests' slowdown factor (platform/testing/patience.h), so
// a row names how long it would wait on a quiet machine and a slow or busy one waits longer. A
// wait polls, so a bound costs a passing run nothing.

// The bound of a wait on the host or the display for what must come (a host started, a page
// painted, a reply, a line logged), which a passing run sees in a second or two: where a person
// would call it hung on the slowest machine the suite runs on (a 2-core runner with a build beside
// it takes tens of seconds to start the web engine and draw a page), not at a quiet machine's
// pace. A window in which nothing may come takes a short bound of its own instead.
inline constexpr double kPatienceSeconds = 60;

// The host's own bound on the work of its exit (the measurement's drain and upload, the
// console's last lines), kept by its own clock whatever the machine.
inline constexpr double kHostExitBoundSeconds = 5;
// How long a host's exit may take as a test sees it, from the signal to its status: the host's
// bound, and the time the machine takes to deliver the signal and end the process, which is the
// machine's and so scaled as patience is, but kept below twice the bound in every build and at
// every factor, so an exit whose parts each kept the bound of their own still fails.
double exitBoundAsSeen();
// The same for another bound the host keeps by its own clock (`productSeconds`, such as its
// short wait for another process), with `machineSeconds` of a quiet machine's slack beside it.
double boundAsSeen(double productSeconds, double machineSeconds);
// The same where the row must tell that bound apart from a longer one (`nextBoundSeconds`: the
// exit's 5 s where the short bound is promised, the bus's call timeout where the host's own is):
// the machine gets the whole gap between the two as its slack but a tenth, in every build and
// at every factor, so a loaded machine has all the room the row can give and a host that kept
// the longer bound still fails the row.
double boundBelow(double productSeconds, double nextBoundSeconds);

// `seconds` of patience in whole milliseconds, for a bound lumora-peer keeps by itself (the
// "timeoutMs" of an "await" command).
std::int64_t patienceMilliseconds(double seconds = kPatienceSeconds);

// Polls `condition` every 20 ms until it holds or `seconds` of patience have passed; whether it
// held.
bool waitUntil(const std::function<bool()>& condition, double seconds = kPatienceSeconds);

// Paths of the built programs.
std::string hostExecutable();      // build/runner/lumora
std::string testHostExecutable();  // build/tests/e2e/lumora-test-host (with the test plugin)
std::string peerExecutable();      // build/tools/lumora-peer

struct HostOptions {
  std::string executable = hostExecutable();
  std::vector<std::string> arguments;
  // Added to (or replacing in) the inherited environment. LUMORA_HOME defaults to a folder
  // inside the host's temporary folder, and so do the desktop sound client's runtime folder
  // (PULSE_RUNTIME_PATH), HOME and the XDG folders (config, data, cache, state, runtime).
  std::map<std::string, std::string> environment;
  // When set, the program (an absolute path, then its arguments) that runs the host as its
  // command, such as a tracer; pid() is then that program's.
  std::vector<std::string> launcher;
  // When set, the descriptor (a pipe the test reads, say) that takes the host's standard output
  // and error instead of the log file; log() then reads nothing.
  int output = -1;
  // How long the destructor waits, once the host has ended, for the processes it started to end
  // before it kills them.
  double processGroupBoundSeconds = kPatienceSeconds;
  // Left out of the host's environment, whether inherited, given in `environment` or one of the
  // defaults (a host started as a user without those variables starts it). Last, so that the
  // options given by position above keep their places.
  std::vector<std::string> unset;
  // The host starts with the ending signals (SIGHUP, SIGINT, SIGTERM) at their defaults and none
  // blocked, whatever the test process inherited (a test binary run under nohup or by a
  // supervisor that ignores SIGHUP); true starts it as nohup does, with SIGHUP ignored.
  bool hangUpIgnored = false;
};

class Host {
 public:
  explicit Host(HostOptions options = {});
  // A host on the engine socket `socketPath` instead of "engine.sock" in its temporary folder.
  Host(HostOptions options, std::string socketPath);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const std::string& socketPath() const { return socketPath_; }
  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path home() const { return directory_ / "home"; }
  // Everything the host wrote to standard error (its log) so far.
  std::string log() const;
  // Log lines containing `text`, in order.
  std::vector<std::string> logLines(const std::string& text) const;
  // The same, once at least `count` of them are there or `timeoutSeconds` have passed: the host's
  // log reaches its file through the log's own writer thread, which a loaded machine may hold a
  // moment after the work the line tells of was answered.
  std::vector<std::string> awaitLogLines(const std::string& text, std::size_t count,
                                         double timeoutSeconds = kPatienceSeconds) const;
  // True when a sanitizer build of the host reported an error (data race, leak, ...).
  bool logHasSanitizerReport() const { return log().find("Sanitizer") != std::string::npos; }

  // Sends `signal` and waits (up to `timeoutSeconds`) for the exit; returns the exit status, or
  // none when the host did not exit (it is then killed) or died from a signal.
  std::optional<int> stop(int signal, double timeoutSeconds = kPatienceSeconds);
  // Waits (up to `timeoutSeconds`) for the host to exit by itself; its exit status, or none when
  // it is still running or died from a signal.
  std::optional<int> waitForExit(double timeoutSeconds = kPatienceSeconds);
  bool isRunning();
  // Waits up to `seconds` until no process the host started (its process group) runs any more;
  // those still running then, as "pid name". Once the host has ended.
  std::vector<std::string> processesLeft(double seconds);
  pid_t pid() const { return pid_; }

 private:
  // Waits, within a bound, until no process of the host's group runs (a helper of its web engine
  // may outlive the host a moment, writing into its folder); kills those that outlive the bound,
  // and says so on standard error.
  void awaitProcessGroup();

  std::filesystem::path directory_;
  std::string socketPath_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  double processGroupBoundSeconds_ = kPatienceSeconds;
};

struct PeerRun {
  int exitCode = -1;
  std::vector<nlohmann::json> lines;  // every JSON line lumora-peer printed, in order
  std::string errors;                 // its standard error
  // The lines with this "op" (and, when given, this "channel").
  std::vector<nlohmann::json> withOp(const std::string& op, const std::string& channel = "") const;
  // The lines of the event channel `channel`'s streams (event, eventError, endOfStream) printed
  // while no "listen" there was answered: before the first answer, after a refused one or after
  // a cancel's. The answer to "listen" comes before anything of the stream it starts.
  std::vector<nlohmann::json> streamLinesBeforeListenAnswer(const std::string& channel) const;
};

// The sqlite3 shell as an outside user runs it on a file a running host writes: in batch mode,
// with its own busy time-out, so that a read meeting one of the host's short writes waits for the
// commit instead of failing. Followed by the database path and the SQL.
std::string sqliteShell();
// The database file at `path` as the sqlite3 shell's argument (one shell word): opened for reading
// and writing but never created, so a read that comes while a host replaces the file (none at the
// path for a moment) fails instead of leaving an empty database there for the hosts to find.
std::string sqliteShellDatabase(const std::string& path);

// Waits up to `timeoutSeconds` until the measurement database at `database` holds a raw event
// named `name`; false when none came. The running host's file is read with the sqlite3 shell
// (sqliteShell()); a file without its tables yet means "not yet".
bool waitForStoredMeasurementEvent(const std::string& database, const std::string& name,
                                   double timeoutSeconds = kPatienceSeconds);

// A second process, the sqlite3 shell, holding a transaction on the database file at `path` until
// released: it runs `statements` (which open the transaction and touch the file), then prints a
// mark. holds() tells whether the mark came, after `mustPrint` when one is given. release()
// commits and ends the shell (the destructor does too). Test thread only.
class SqliteShellTransaction {
 public:
  SqliteShellTransaction(const std::string& path, const std::string& statements,
                         const std::string& mustPrint = "");
  ~SqliteShellTransaction() { release(); }
  SqliteShellTransaction(const SqliteShellTransaction&) = delete;
  SqliteShellTransaction& operator=(const SqliteShellTransaction&) = delete;

  bool holds() const { return holds_; }
  // Stops the shell (SIGSTOP) as it holds the transaction: a host stopped in the middle of its own
  // write. release() lets it go on first.
  void stop();
  void release();

 private:
  void write(const std::string& text);
  pid_t pid_ = -1;
  bool stopped_ = false;
  int input_ = -1;
  int output_ = -1;
  bool holds_ = false;
};

// Runs lumora-peer against `host` with `commands` (one JSON line each) and collects its output.
PeerRun runPeer(const Host& host, const std::vector<nlohmann::json>& commands,
                double timeoutSeconds = kPatienceSeconds);

// Moves the clock of a running lumora-test-host forward by `seconds` through its
// "lumora_test/clock" channel (tests/fakes/clock_channel.h): the product's timers that fall due
// fire at once, so a test skips a delay instead of waiting for it. The clock's readings after
// the move ({"now", "uptime", "advanced"}); null when the host did not take it.
nlohmann::json advanceHostClock(const Host& host, double seconds);

// `commands` with every one but the last marked "noWait": the peer writes them without waiting
// for each answer, and has every answer once the last one is answered.
std::vector<nlohmann::json> answeredAtTheEnd(std::vector<nlohmann::json> commands);

// An interactive lumora-peer: commands are written one at a time, so a later command can use
// what an earlier answer said (an identifier learned at run time). Every line read is kept.
// The destructor kills a peer still running. Test thread only.
class PeerSession {
 public:
  explicit PeerSession(const Host& host);
  ~PeerSession();
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  // Writes one command line; false when the peer no longer reads.
  bool write(const nlohmann::json& command);
  // The first line not returned before that satisfies `matches`, reading more output until one
  // does or `timeoutSeconds` pass (none). Every line read is kept in lines().
  std::optional<nlohmann::json> readUntil(const std::function<bool(const nlohmann::json&)>& matches,
                                          double timeoutSeconds = kPatienceSeconds);
  // The next line with this "op" (and, when given, this "channel").
  std::optional<nlohmann::json> readOp(const std::string& op, const std::string& channel = "",
                                       double timeoutSeconds = kPatienceSeconds);
  // Writes `command` again and again until its answer (the next line `answer` matches) satisfies
  // `done`, or the patience runs out: what the host does follows a call a moment after its
  // answer, longer on a loaded machine. The last answer read; none when none came.
  std::optional<nlohmann::json> askUntil(const nlohmann::json& command,
                                         const std::function<bool(const nlohmann::json&)>& answer,
                                         const std::function<bool(const nlohmann::json&)>& done);
  // The same where the answer is the next line with this "op" on this "channel".
  std::optional<nlohmann::json> askUntil(const nlohmann::json& command, const std::string& op,
                                         const std::string& channel,
                                         const std::function<bool(const nlohmann::json&)>& done);
  // Closes the peer's input and collects the rest of its output, as runPeer does.
  PeerRun finish(double timeoutSeconds = kPatienceSeconds);
  const std::vector<nlohmann::json>& lines() const { return run_.lines; }

 private:
  // Reads what is available within `waitMs`; false at the end of both outputs.
  bool pump(int waitMs);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_;      // standard output after the last complete line
  std::vector<bool> taken_;  // per line: already returned by readUntil
  PeerRun run_;
};

}  // namespace lumora::e2e
