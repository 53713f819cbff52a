// Test support of the tools' tests: runs a tool as `(endless input) | tool | head -1` does. A
// writer feeds its standard input (a first part, then one chunk again and again until the tool
// stops taking it, or nothing more while the input stays open), and a reader takes the first line
// of its standard output and goes away; then the tool is given a bound to end. The bound is a
// quiet machine's patience, scaled by the tests' slowdown factor (platform/testing/patience.h).
// Test-only; test thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/patience.h"

extern char** environ;

namespace tool_testing {

struct ReaderGoesAway {
  std::vector<std::string> arguments;    // the program (an absolute path), then its arguments
  std::vector<std::string> environment;  // "NAME=value", over the test's own
  std::string firstInput;                // written once
  std::string endlessInput;  // then written again and again; empty: the input stays open, silent
  std::string errorsPath;    // the file that takes standard error; empty: the test's own
  // A quiet machine's patience for the first line, and again for the end.
  std::chrono::milliseconds bound{10000};
};

struct ReaderWentAway {
  std::string firstLine;  // what the reader took, without its newline; empty when none came
  // The wait status once the tool ended within the bound after the reader went away; none when
  // it did not (it is then killed).
  std::optional<int> waitStatus;
};

inline int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

inline ReaderWentAway runWhileTheReaderGoesAway(const ReaderGoesAway& run) {
  ReaderWentAway result;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return result;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (!run.errorsPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, run.errorsPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // The test's environment, with the variables given replacing their namesakes.
  std::vector<std::string> environment = run.environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string inherited = *entry;
    const std::string name = inherited.substr(0, inherited.find('=') + 1);
    bool replaced = false;
    for (const auto& given : run.environment)
      replaced = replaced || given.compare(0, name.size(), name) == 0;
    if (!replaced) environment.push_back(inherited);
  }
  std::vector<char*> argv, envp;
  for (const auto& argument : run.arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  for (const auto& entry : environment)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return result;
  }

  // The writer never stops by itself: it ends when the tool no longer takes its input (EPIPE,
  // kept from ending the test by its own blocked SIGPIPE) or when the run is over.
  std::atomic<bool> over{false};
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::thread writer([&] {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    std::string pending = run.firstInput;
    while (!over) {
      if (pending.empty()) pending = run.endlessInput;
      pollfd p{in[1], POLLOUT, 0};
      if (pending.empty() || ::poll(&p, 1, 20) != 1) {
        if (pending.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      const ssize_t n = ::write(in[1], pending.data(), pending.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      pending.erase(0, static_cast<std::size_t>(n));
    }
  });

  // The reader: the first line, then away.
  const auto lineDeadline =
      std::chrono::steady_clock::now() + platform::testing::patience(run.bound);
  std::string taken;
  while (taken.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, millisecondsUntil(lineDeadline)) != 1) break;
    char chunk[4096];
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    taken.append(chunk, static_cast<std::size_t>(n));
  }
  result.firstLine = taken.substr(0, taken.find('\n'));
  ::close(out[0]);

  const auto endDeadline =
      std::chrono::steady_clock::now() + platform::testing::patience(run.bound);
  while (true) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      result.waitStatus = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= endDeadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  over = true;
  writer.join();
  ::close(in[1]);
  return result;
}

// "exit status N", "killed by signal N" or "still running", for a failure message.
inline std::string describeEnd(const std::optional<int>& waitStatus) {
  if (!waitStatus) return "still running at the bound";
  if (WIFEXITED(*waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(*waitStatus));
  if (WIFSIGNALED(*waitStatus)) return "killed by signal " + std::to_string(WTERMSIG(*waitStatus));
  return "wait status " + std::to_string(*waitStatus);
}

}  // namespace tool_testing
