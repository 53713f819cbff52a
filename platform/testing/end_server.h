// Test helper: ends a server process the test started (an X server of its own, say) and reaps it.
// Test thread only.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "platform/testing/patience.h"

namespace platform::testing {

// Sends SIGTERM to `pid` and waits until it has ended. A server that only notes the signal in its
// handler and acts on it at its next wake misses one that comes just as it goes to sleep (it then
// sleeps on, for minutes with nothing to serve), so the signal is sent again until the server has
// gone; past `seconds` of patience it is killed.
inline void endServer(pid_t pid, double seconds = kMustComeSeconds) {
  if (pid <= 0) return;
  const auto deadline = patienceDeadline(seconds);
  ::kill(pid, SIGTERM);
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(pid, SIGTERM);
  }
}

}  // namespace platform::testing
