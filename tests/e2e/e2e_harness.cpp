#include "tests/e2e/e2e_harness.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "platform/testing/patience.h"

extern char** environ;

namespace lumora::e2e {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& overrides,
                                           const std::vector<std::string>& unset) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The host must not pick up a socket from the test's own environment.
  env.erase("LUMORA_ENGINE_SOCKET");
  for (const auto& [k, v] : overrides)
    env[k] = v;
  for (const auto& name : unset)
    env.erase(name);
  std::vector<std::string> out;
  for (const auto& [k, v] : env)
    out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// lumora-peer's bound on reaching the host's socket, as its --connect-timeout: the host may still
// be starting, which takes tens of seconds on a loaded machine.
std::string peerConnectPatience() {
  return std::to_string(std::llround(platform::testing::patience(kPatienceSeconds)));
}

std::optional<int> waitFor(pid_t pid, double timeoutSeconds, bool* exited) {
  const auto deadline = platform::testing::patienceDeadline(timeoutSeconds);
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      *exited = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (Clock::now() >= deadline) {
      *exited = false;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The processes of group `group` that still run (a zombie waits only to be reaped and writes
// nothing), as "pid name" for a message; empty when none does.
std::vector<std::string> runningInGroup(pid_t group) {
  std::vector<std::string> out;
  if (::kill(-group, 0) != 0 && errno == ESRCH) return out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // ended meanwhile
    // "pid (name) state ppid pgrp ...": the name may hold spaces and parentheses.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long parent = 0, processGroup = 0;
    if (!(rest >> state >> parent >> processGroup)) continue;
    if (processGroup != group || state == 'Z' || state == 'X') continue;
    out.push_back(pid + " " + stat.substr(open + 1, close - open - 1));
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items)
    out += (out.empty() ? "" : ", ") + item;
  return out;
}

}  // namespace

std::string hostExecutable() {
  return LUMORA_E2E_HOST;
}
std::string testHostExecutable() {
  return LUMORA_E2E_TEST_HOST;
}
std::string peerExecutable() {
  return LUMORA_E2E_PEER;
}

Host::Host(HostOptions options) : Host(std::move(options), std::string()) {}

Host::Host(HostOptions options, std::string socketPath)
    : processGroupBoundSeconds_(options.processGroupBoundSeconds) {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumora-e2e-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  std::filesystem::create_directories(home());
  socketPath_ = socketPath.empty() ? (directory_ / "engine.sock").string() : socketPath;
  if (!options.environment.count("LUMORA_HOME")) {
    options.environment["LUMORA_HOME"] = home().string();
  }
  // The desktop sound client that a playing host's audio sink tries would otherwise make its
  // runtime folder in TMPDIR and leave it there.
  if (!options.environment.count("PULSE_RUNTIME_PATH")) {
    options.environment["PULSE_RUNTIME_PATH"] = (directory_ / "sound-client").string();
  }
  // A home of its own, with its XDG folders: what the host (or a library it loads, such as the
  // web engine or GStreamer) keeps in the user's folders stays in the host's folder and goes
  // with it, and two hosts never share it.
  const std::pair<const char*, const char*> userFolders[] = {
      {"HOME", "user"},
      {"XDG_CONFIG_HOME", "user/.config"},
      {"XDG_DATA_HOME", "user/.local/share"},
      {"XDG_CACHE_HOME", "user/.cache"},
      {"XDG_STATE_HOME", "user/.local/state"},
      {"XDG_RUNTIME_DIR", "runtime"}};
  for (const auto& [variable, folder] : userFolders) {
    if (options.environment.count(variable)) continue;
    const std::filesystem::path path = directory_ / folder;
    std::filesystem::create_directories(path);
    // The runtime folder must be the user's only; the others are too, by default.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    options.environment[variable] = path.string();
  }
  // GStreamer's plugin registry is a cache of what the installed plugins offer, rebuilt in a
  // fresh cache folder (seconds on a busy machine): the hosts share the test run's (the test
  // main names it), or else one in the test process's own cache folder.
  if (!options.environment.count("GST_REGISTRY") && !std::getenv("GST_REGISTRY")) {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') {
      options.environment["GST_REGISTRY"] =
          std::string(cache) + "/gstreamer-1.0/registry.lumora-test-hosts.bin";
    }
  }
  std::vector<std::string> argv = options.launcher;
  argv.insert(argv.end(), {options.executable, "--engine-socket", socketPath_});
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> env = mergedEnvironment(options.environment, options.unset);
  std::string logPath = (directory_ / "host.log").string();
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(env);
  const int output = options.output;
  const bool hangUpIgnored = options.hangUpIgnored;
  const pid_t testProcess = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The host starts as it would from a shell: the test process ignores SIGPIPE (its loopback
    // servers do), and a signal ignored stays ignored in the program executed. So does one the
    // test process was started ignoring: the ending signals get the dispositions the test means.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGHUP, hangUpIgnored ? SIG_IGN : SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The host leads a process group of its own, which the processes it starts (the web engine's
    // helpers) join: the destructor waits for the whole group before it removes the folder they
    // write in. Out of the test's group, the host no longer gets the terminal's Ctrl-C with the
    // test; it is told to end when the test process does instead.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != testProcess) ::_exit(127);
    int log = output >= 0 ? output : ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execve(argvPointers[0], argvPointers.data(), envPointers.data());
    ::_exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // Also here, so that no signal sent to the group can miss a host that has not run yet.
  ::setpgid(pid_, pid_);
}

Host::~Host() {
  if (isRunning()) stop(SIGTERM);
  awaitProcessGroup();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

void Host::awaitProcessGroup() {
  if (pid_ <= 0) return;
  // The web engine's helpers end on their own once the host has gone, after writing what they
  // hold (the page data's stores and caches): in tens of milliseconds, seconds on a busy machine.
  const double bound = processGroupBoundSeconds_;
  std::vector<std::string> running = processesLeft(bound);
  if (running.empty()) return;
  // A writer left behind would bring the folder back after its removal, or write into the next
  // test's: it is killed, and said.
  std::fprintf(
      stderr, "e2e harness: %zu process(es) of host %d still ran %g s after it: %s; killing them\n",
      running.size(), static_cast<int>(pid_), bound, joined(running).c_str());
  ::kill(-pid_, SIGKILL);
  const auto killDeadline = platform::testing::patienceDeadline(kPatienceSeconds);
  while (!(running = runningInGroup(pid_)).empty() && Clock::now() < killDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!running.empty()) {
    std::fprintf(stderr, "e2e harness: killed, these of host %d still run: %s\n",
                 static_cast<int>(pid_), joined(running).c_str());
  }
}

bool Host::isRunning() {
  if (pid_ < 0 || exitStatus_ || pid_ == 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

std::vector<std::string> Host::processesLeft(double seconds) {
  if (pid_ <= 0) return {};
  const auto deadline = platform::testing::patienceDeadline(seconds);
  std::vector<std::string> running = runningInGroup(pid_);
  while (!running.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    running = runningInGroup(pid_);
  }
  return running;
}

std::optional<int> Host::stop(int signal, double timeoutSeconds) {
  if (!isRunning()) {
    if (exitStatus_ && *exitStatus_ >= 0) return exitStatus_;
    return std::nullopt;
  }
  ::kill(pid_, signal);
  bool exited = false;
  auto status = waitFor(pid_, timeoutSeconds, &exited);
  if (!exited) {
    ::kill(pid_, SIGKILL);
    waitFor(pid_, kPatienceSeconds, &exited);
    exitStatus_ = -1;
    return std::nullopt;
  }
  exitStatus_ = status.value_or(-1);
  return status;
}

std::optional<int> Host::waitForExit(double timeoutSeconds) {
  if (isRunning()) {
    bool exited = false;
    auto status = waitFor(pid_, timeoutSeconds, &exited);
    if (!exited) return std::nullopt;
    exitStatus_ = status.value_or(-1);
  }
  if (exitStatus_ && *exitStatus_ >= 0) return exitStatus_;
  return std::nullopt;
}

std::string Host::log() const {
  std::ifstream in(directory_ / "host.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Host::logLines(const std::string& text) const {
  std::vector<std::string> out;
  std::istringstream in(log());
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

std::vector<std::string> Host::awaitLogLines(const std::string& text, std::size_t count,
                                             double timeoutSeconds) const {
  const auto until = platform::testing::patienceDeadline(timeoutSeconds);
  for (;;) {
    auto lines = logLines(text);
    if (lines.size() >= count || std::chrono::steady_clock::now() >= until) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<nlohmann::json> PeerRun::withOp(const std::string& op,
                                            const std::string& channel) const {
  std::vector<nlohmann::json> out;
  for (const auto& line : lines) {
    if (line.value("op", "") != op) continue;
    if (!channel.empty() && line.value("channel", "") != channel) continue;
    out.push_back(line);
  }
  return out;
}

std::vector<nlohmann::json>
PeerRun::streamLinesBeforeListenAnswer(const std::string& channel) const {
  std::vector<nlohmann::json> out;
  bool answered = false;
  for (const auto& line : lines) {
    if (line.value("channel", "") != channel) continue;
    const std::string op = line.value("op", "");
    if (op == "result" || op == "error") {
      answered = op == "result" && line.value("method", "") == "listen";
    } else if ((op == "event" || op == "eventError" || op == "endOfStream") && !answered) {
      out.push_back(line);
    }
  }
  return out;
}

namespace {
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
}  // namespace

double boundAsSeen(double productSeconds, double machineSeconds) {
  return productSeconds + platform::testing::patience(machineSeconds);
}

double boundBelow(double productSeconds, double nextBoundSeconds) {
  // A tenth of the gap is kept clear of the slack: a host that kept the longer bound ends past
  // it, never at the edge.
  return productSeconds + platform::testing::slackBelow(nextBoundSeconds - productSeconds);
}

double exitBoundAsSeen() {
  // Every part of the exit (the measurement's drain, the registrations, the preferences, the
  // console) ends by the one deadline: a host whose parts each took the bound anew would end
  // past twice it.
  return boundBelow(kHostExitBoundSeconds, 2 * kHostExitBoundSeconds);
}

std::int64_t patienceMilliseconds(double seconds) {
  return std::llround(platform::testing::patience(seconds) * 1000);
}

bool waitUntil(const std::function<bool()>& condition, double seconds) {
  const auto until = platform::testing::patienceDeadline(seconds);
  while (!condition() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return condition();
}

std::string sqliteShell() {
  return "sqlite3 -batch -cmd '.timeout " +
         std::to_string(std::llround(platform::testing::patience(5) * 1000)) + "'";
}

std::string sqliteShellDatabase(const std::string& path) {
  // A URI: its path's own '%', '?' and '#' (and blanks) are written as escapes.
  std::string uri = "file:";
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#' || c == ' ') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
      uri += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      uri += c;
    }
  }
  return shellQuoted(uri + "?mode=rw");
}

bool waitForStoredMeasurementEvent(const std::string& database, const std::string& name,
                                   double timeoutSeconds) {
  const std::string command =
      sqliteShell() + " " + sqliteShellDatabase(database) + " " +
      shellQuoted("SELECT count(*) FROM raw_events WHERE name = " + shellQuoted(name)) +
      " 2>/dev/null";
  const auto deadline = platform::testing::patienceDeadline(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::access(database.c_str(), F_OK) == 0) {
      std::string out;
      if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[64];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
          out.append(buffer, n);
        if (::pclose(pipe) == 0 && !out.empty() && out != "0\n") return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

SqliteShellTransaction::SqliteShellTransaction(const std::string& path,
                                               const std::string& statements,
                                               const std::string& mustPrint) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execlp("sqlite3", "sqlite3", "-batch", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
  const std::string mark = "lumora-e2e-holding";
  write(statements + "\n.print " + mark + "\n");
  std::string seen;
  char c;
  while (seen.find(mark) == std::string::npos && ::read(output_, &c, 1) == 1)
    seen += c;
  holds_ = seen.find(mark) != std::string::npos &&
           (mustPrint.empty() || seen.find(mustPrint) != std::string::npos);
}

void SqliteShellTransaction::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  // Stopped before this returns: a host looking at the lock's holder sees it stopped.
  int status = 0;
  stopped_ = ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
}

void SqliteShellTransaction::release() {
  if (pid_ > 0 && stopped_) ::kill(pid_, SIGCONT);
  stopped_ = false;
  if (input_ >= 0) {
    write("COMMIT;\n.quit\n");
    ::close(input_);
    input_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (output_ >= 0) ::close(output_);
  output_ = -1;
}

void SqliteShellTransaction::write(const std::string& text) {
  if (::write(input_, text.data(), text.size()) < 0) holds_ = false;
}

std::vector<nlohmann::json> answeredAtTheEnd(std::vector<nlohmann::json> commands) {
  for (std::size_t i = 0; i + 1 < commands.size(); ++i)
    commands[i]["noWait"] = true;
  return commands;
}

nlohmann::json advanceHostClock(const Host& host, double seconds) {
  const auto milliseconds = static_cast<std::int64_t>(std::llround(seconds * 1000));
  const PeerRun run = runPeer(host, {nlohmann::json{{"op", "invoke"},
                                                    {"channel", "lumora_test/clock"},
                                                    {"method", "advance"},
                                                    {"args", {{"milliseconds", milliseconds}}}}});
  const auto results = run.withOp("result", "lumora_test/clock");
  if (run.exitCode != 0 || results.size() != 1) return nullptr;
  return results.front().value("result", nlohmann::json());
}

PeerRun runPeer(const Host& host, const std::vector<nlohmann::json>& commands,
                double timeoutSeconds) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv = {peerExecutable(), "--socket", host.socketPath(),
                                   "--connect-timeout", peerConnectPatience()};
  auto argvPointers = pointers(argv);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(argvPointers[0], argvPointers.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  std::string input;
  for (const auto& c : commands)
    input += c.dump() + "\n";
  // The script is written as the peer takes it while its output is read, so a long script whose
  // answers fill the output pipe cannot stall both sides; the end of input closes the pipe.
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  bool inOpen = true;
  const auto closeInput = [&] {
    ::close(in[1]);
    inOpen = false;
  };
  if (input.empty()) closeInput();

  std::string stdoutText, stderrText;
  const auto deadline = platform::testing::patienceDeadline(timeoutSeconds);
  bool outOpen = true, errOpen = true;
  while ((outOpen || errOpen) && Clock::now() < deadline) {
    pollfd fds[3] = {{outOpen ? out[0] : -1, POLLIN, 0},
                     {errOpen ? err[0] : -1, POLLIN, 0},
                     {inOpen ? in[1] : -1, POLLOUT, 0}};
    if (::poll(fds, 3, 50) <= 0) continue;
    if (inOpen && fds[2].revents) {
      const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN) || written == input.size()) closeInput();
    }
    char chunk[4096];
    if (outOpen && fds[0].revents) {
      ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n <= 0)
        outOpen = false;
      else
        stdoutText.append(chunk, n);
    }
    if (errOpen && fds[1].revents) {
      ssize_t n = ::read(err[0], chunk, sizeof chunk);
      if (n <= 0)
        errOpen = false;
      else
        stderrText.append(chunk, n);
    }
  }
  if (inOpen) closeInput();
  ::close(out[0]);
  ::close(err[0]);
  PeerRun run;
  bool exited = false;
  auto status = waitFor(pid, outOpen ? 0 : kPatienceSeconds, &exited);
  if (!exited) {
    ::kill(pid, SIGKILL);
    waitFor(pid, kPatienceSeconds, &exited);
    stderrText += "\n(lumora-peer timed out and was killed)";
  }
  run.exitCode = status.value_or(-1);
  run.errors = stderrText;
  std::istringstream lines(stdoutText);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    try {
      run.lines.push_back(nlohmann::json::parse(line));
    } catch (const std::exception&) {
      run.lines.push_back(nlohmann::json{{"op", "unparsable"}, {"text", line}});
    }
  }
  return run;
}

namespace {

nlohmann::json parseLine(const std::string& line) {
  try {
    return nlohmann::json::parse(line);
  } catch (const std::exception&) {
    return nlohmann::json{{"op", "unparsable"}, {"text", line}};
  }
}

}  // namespace

PeerSession::PeerSession(const Host& host) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv = {peerExecutable(), "--socket", host.socketPath(),
                                   "--connect-timeout", peerConnectPatience()};
  auto argvPointers = pointers(argv);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(argvPointers[0], argvPointers.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid_ < 0) throw std::runtime_error("fork failed");
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

PeerSession::~PeerSession() {
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
  if (pid_ > 0) {
    bool exited = false;
    waitFor(pid_, 0, &exited);
    if (!exited) {
      ::kill(pid_, SIGKILL);
      waitFor(pid_, kPatienceSeconds, &exited);
    }
  }
}

bool PeerSession::write(const nlohmann::json& command) {
  if (in_ < 0) return false;
  const std::string text = command.dump() + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(in_, text.data() + written, text.size() - written);
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

bool PeerSession::pump(int waitMs) {
  if (out_ < 0 && err_ < 0) return false;
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (::poll(fds, 2, waitMs) <= 0) return true;
  char chunk[4096];
  if (out_ >= 0 && fds[0].revents) {
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
    } else {
      pending_.append(chunk, n);
      for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!line.empty()) run_.lines.push_back(parseLine(line));
      }
    }
  }
  if (err_ >= 0 && fds[1].revents) {
    ssize_t n = ::read(err_, chunk, sizeof chunk);
    if (n <= 0) {
      ::close(err_);
      err_ = -1;
    } else {
      run_.errors.append(chunk, n);
    }
  }
  return true;
}

std::optional<nlohmann::json>
PeerSession::readUntil(const std::function<bool(const nlohmann::json&)>& matches,
                       double timeoutSeconds) {
  const auto deadline = platform::testing::patienceDeadline(timeoutSeconds);
  for (;;) {
    taken_.resize(run_.lines.size(), false);
    for (std::size_t i = 0; i < run_.lines.size(); ++i) {
      if (!taken_[i] && matches(run_.lines[i])) {
        taken_[i] = true;
        return run_.lines[i];
      }
    }
    if (Clock::now() >= deadline || !pump(50)) return std::nullopt;
  }
}

std::optional<nlohmann::json> PeerSession::readOp(const std::string& op, const std::string& channel,
                                                  double timeoutSeconds) {
  return readUntil(
      [&](const nlohmann::json& line) {
        return line.value("op", "") == op &&
               (channel.empty() || line.value("channel", "") == channel);
      },
      timeoutSeconds);
}

std::optional<nlohmann::json>
PeerSession::askUntil(const nlohmann::json& command,
                      const std::function<bool(const nlohmann::json&)>& answer,
                      const std::function<bool(const nlohmann::json&)>& done) {
  std::optional<nlohmann::json> last;
  const auto deadline = platform::testing::patienceDeadline(kPatienceSeconds);
  do {
    if (!write(command)) break;
    const auto line = readUntil(answer);
    if (!line) break;
    last = line;
    if (done(*line)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return last;
}

std::optional<nlohmann::json>
PeerSession::askUntil(const nlohmann::json& command, const std::string& op,
                      const std::string& channel,
                      const std::function<bool(const nlohmann::json&)>& done) {
  return askUntil(
      command,
      [&](const nlohmann::json& line) {
        return line.value("op", "") == op && line.value("channel", "") == channel;
      },
      done);
}

PeerRun PeerSession::finish(double timeoutSeconds) {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  const auto deadline = platform::testing::patienceDeadline(timeoutSeconds);
  while (Clock::now() < deadline && pump(50)) {
  }
  if (!pending_.empty()) {
    run_.lines.push_back(parseLine(pending_));
    pending_.clear();
  }
  bool exited = false;
  auto status = waitFor(pid_, out_ < 0 ? kPatienceSeconds : 0, &exited);
  if (!exited) {
    ::kill(pid_, SIGKILL);
    waitFor(pid_, kPatienceSeconds, &exited);
    run_.errors += "\n(lumora-peer timed out and was killed)";
  }
  pid_ = -1;
  run_.exitCode = status.value_or(-1);
  return run_;
}

}  // namespace lumora::e2e
