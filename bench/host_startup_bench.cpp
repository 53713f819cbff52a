// Start-up and idle cost of the product host, beside a reference process that only opens the
// engine socket and prints the same "listening on" line (host_startup_reference):
//   - start to "listening on": wall time from spawning the process to that line on its standard
//     error, the median of the runs (goal: the host at most 15 ms);
//   - idle memory: Rss and Anonymous (heap and stacks) from /proc/PID/smaps_rollup a few seconds
//     after the line (goal: the host's Rss at most 30 MB, its Anonymous at most 13 MB);
//   - first launch to first stored event: wall time from spawning the host on a fresh state root
//     with the sample bundle until the measurement database holds a raw event (goal: 100 ms).
// Every run gets a fresh state root, no display and a measurement service on a closed loopback
// port, so nothing leaves the machine. After libbenchmark's report, one line per goal gives the
// figures, their ratio to the reference and whether this run met the goal.
//
// Settings (environment): LUMORA_BENCH_HOST (the host, default the one built beside this
// program), LUMORA_BENCH_REFERENCE, LUMORA_BENCH_BUNDLE, LUMORA_BENCH_RUNS (runs per timed
// figure, default 10), LUMORA_BENCH_IDLE_SECONDS (default 5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

int runs() {
  return std::max(1, std::atoi(setting("LUMORA_BENCH_RUNS", "10").c_str()));
}

double idleSeconds() {
  return std::atof(setting("LUMORA_BENCH_IDLE_SECONDS", "5").c_str());
}

std::string hostPath() {
  return setting("LUMORA_BENCH_HOST", LUMORA_BENCH_HOST);
}

// A fresh folder for one run, removed with the object.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "lumora-startup-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One started process whose standard error is read through a pipe. The destructor stops it
// (SIGTERM, then SIGKILL) and reaps it.
class Process {
 public:
  Process(const std::string& executable, const fs::path& home) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string socket = (home / "engine.sock").string();
    std::vector<std::string> args = {executable, "--engine-socket", socket};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name.rfind("LUMORA_", 0) == 0) continue;
      env.push_back(entry);
    }
    env.push_back("LUMORA_HOME=" + home.string());
    env.push_back("LUMORA_BUNDLE=" + setting("LUMORA_BENCH_BUNDLE", LUMORA_BENCH_BUNDLE));
    // A closed loopback port: the measurement engine's uploads fail at once, locally.
    env.push_back("LUMORA_MEASUREMENT_URL=http://127.0.0.1:9");
    std::vector<char*> argv, envp;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
    started_ = Clock::now();
    const int failed =
        ::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    errors_ = pipeFds[0];
    if (failed != 0) {
      ::close(errors_);
      throw std::runtime_error("cannot start " + executable);
    }
  }
  ~Process() {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      drain(std::chrono::milliseconds(5));
    }
    ::close(errors_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }
  const std::string& errors() const { return text_; }

  // Reads standard error for up to `wait` (less when the process closes it). Keeps the pipe
  // drained, so a host that logs while idle never blocks on it.
  void drain(std::chrono::milliseconds wait) {
    pollfd fd{errors_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return;
    char buffer[4096];
    const ssize_t n = ::read(errors_, buffer, sizeof buffer);
    if (n > 0) text_.append(buffer, static_cast<std::size_t>(n));
  }

  // The moment a line containing `text` was read, or none after `timeout`.
  std::optional<Clock::time_point> waitForLine(const std::string& text,
                                               std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      const auto found = text_.find(text);
      if (found != std::string::npos && text_.find('\n', found) != std::string::npos)
        return Clock::now();
      drain(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  // Keeps draining standard error for `duration`.
  void idle(std::chrono::duration<double> duration) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
    while (Clock::now() < until)
      drain(std::chrono::milliseconds(20));
  }

 private:
  pid_t pid_ = -1;
  int errors_ = -1;
  Clock::time_point started_;
  std::string text_;
};

// Kilobytes of `field` ("Rss", "Anonymous") in /proc/PID/smaps_rollup; -1 when absent.
long smapsRollup(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Rows in the measurement database's raw_events. The running host's file is read without taking
// a lock (a write that met a reader's lock would fail and lose its event); a file that is still
// being set up (no table yet, half written) counts as none.
long storedEvents(const fs::path& database) {
  const std::string uri = "file:" + database.string() + "?nolock=1&mode=ro";
  sqlite3* db = nullptr;
  long count = 0;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM raw_events", -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

// Which process a benchmark starts.
enum class Subject { kHost, kReference };

std::string executableFor(Subject subject) {
  return subject == Subject::kHost ? hostPath()
                                   : setting("LUMORA_BENCH_REFERENCE", LUMORA_BENCH_REFERENCE);
}

void BM_StartToListening(benchmark::State& state, Subject subject) {
  for (auto _ : state) {
    Scratch scratch;
    Process process(executableFor(subject), scratch.path());
    const auto seen = process.waitForLine("listening on ", std::chrono::seconds(30));
    if (!seen) {
      state.SkipWithError(("no \"listening on\": " + process.errors()).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*seen - process.started()).count());
  }
}

void BM_IdleMemory(benchmark::State& state, Subject subject) {
  for (auto _ : state) {
    Scratch scratch;
    Process process(executableFor(subject), scratch.path());
    if (!process.waitForLine("listening on ", std::chrono::seconds(30))) {
      state.SkipWithError(("no \"listening on\": " + process.errors()).c_str());
      break;
    }
    process.idle(std::chrono::duration<double>(idleSeconds()));
    state.counters["rss_MB"] = smapsRollup(process.pid(), "Rss") / 1024.0;
    state.counters["anonymous_MB"] = smapsRollup(process.pid(), "Anonymous") / 1024.0;
    state.SetIterationTime(idleSeconds());
  }
}

void BM_FirstLaunchToFirstStoredEvent(benchmark::State& state) {
  for (auto _ : state) {
    Scratch scratch;
    const fs::path database = scratch.path() / "Application Support" / "Ziriza" / "Measurement" /
                              "ziriza-app-measurement.sql";
    Process process(hostPath(), scratch.path());
    std::optional<Clock::time_point> stored;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!stored && Clock::now() < deadline) {
      if (::access(database.c_str(), F_OK) == 0 && storedEvents(database) > 0) {
        stored = Clock::now();
        break;
      }
      process.drain(std::chrono::milliseconds(1));
    }
    if (!stored) {
      state.SkipWithError(("no stored event: " + process.errors()).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*stored - process.started()).count());
  }
}

// Keeps each benchmark's median wall time and its counters for the goal lines.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  GoalReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}

  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& run : reports) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        const std::string base = run.run_name.function_name;
        medians_[base] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
        for (const auto& [counter, value] : run.counters)
          counters_[base][counter] = value;
      }
    }
    ConsoleReporter::ReportRuns(reports);
  }

  std::optional<double> milliseconds(const std::string& name) const {
    auto it = medians_.find(name);
    return it == medians_.end() ? std::nullopt : std::optional<double>(it->second);
  }
  std::optional<double> counter(const std::string& name, const std::string& counter) const {
    auto it = counters_.find(name);
    if (it == counters_.end()) return std::nullopt;
    auto c = it->second.find(counter);
    return c == it->second.end() ? std::nullopt : std::optional<double>(c->second.value);
  }

 private:
  std::map<std::string, double> medians_;
  std::map<std::string, std::map<std::string, benchmark::Counter>> counters_;
};

const char* verdict(bool met) {
  return met ? "met" : "NOT met";
}

void printGoals(const GoalReporter& r) {
  const auto hostStart = r.milliseconds("BM_StartToListening/host");
  const auto refStart = r.milliseconds("BM_StartToListening/reference");
  if (hostStart && refStart) {
    std::printf("start to \"listening on\" (median of %d): host %.1f ms, reference %.1f ms, "
                "ratio %.1f; goal host at most 15 ms: %s\n",
                runs(), *hostStart, *refStart, *hostStart / *refStart, verdict(*hostStart <= 15));
  }
  const auto hostRss = r.counter("BM_IdleMemory/host", "rss_MB");
  const auto hostAnon = r.counter("BM_IdleMemory/host", "anonymous_MB");
  const auto refRss = r.counter("BM_IdleMemory/reference", "rss_MB");
  const auto refAnon = r.counter("BM_IdleMemory/reference", "anonymous_MB");
  if (hostRss && hostAnon && refRss && refAnon) {
    std::printf("idle memory after %.0f s (median): host Rss %.1f MB (Anonymous %.1f MB), "
                "reference Rss %.1f MB (Anonymous %.1f MB), Rss ratio %.1f; goal host Rss at "
                "most 30 MB: %s, Anonymous at most 13 MB: %s\n",
                idleSeconds(), *hostRss, *hostAnon, *refRss, *refAnon, *hostRss / *refRss,
                verdict(*hostRss <= 30), verdict(*hostAnon <= 13));
  }
  const auto firstEvent = r.milliseconds("BM_FirstLaunchToFirstStoredEvent");
  if (firstEvent) {
    std::printf("first launch to first stored event (median of %d): %.1f ms; goal at most "
                "100 ms: %s\n",
                runs(), *firstEvent, verdict(*firstEvent <= 100));
  }
  std::fflush(stdout);
}

void registerBenchmarks() {
  const int n = runs();
  const std::pair<const char*, Subject> subjects[] = {{"host", Subject::kHost},
                                                      {"reference", Subject::kReference}};
  for (const auto& [label, subject] : subjects) {
    benchmark::RegisterBenchmark((std::string("BM_StartToListening/") + label).c_str(),
                                 BM_StartToListening, subject)
        ->Iterations(1)
        ->Repetitions(n)
        ->UseManualTime()
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
  }
  for (const auto& [label, subject] : subjects) {
    benchmark::RegisterBenchmark((std::string("BM_IdleMemory/") + label).c_str(), BM_IdleMemory,
                                 subject)
        ->Iterations(1)
        ->Repetitions(std::min(n, 3))
        ->UseManualTime()
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_FirstLaunchToFirstStoredEvent", BM_FirstLaunchToFirstStoredEvent)
      ->Iterations(1)
      ->Repetitions(n)
      ->UseManualTime()
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  registerBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printGoals(reporter);
  return 0;
}
