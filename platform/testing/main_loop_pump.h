// Test helpers that run the process's main loop (and with it what reaches the main queue: bus
// messages, timers, answers) on the test's thread until a condition holds or a time has passed.
// Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "platform/dispatch/main_loop.h"
#include "platform/testing/patience.h"

namespace platform::testing {

// Runs the main loop until `done` holds or `deadline` has come; whether it held.
inline bool pumpUntilDeadline(const std::function<bool()>& done,
                              std::chrono::steady_clock::time_point deadline) {
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (MainLoop::instance().drain() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs the main loop until `done` holds, for `seconds` of patience at most.
inline bool pumpUntil(const std::function<bool()>& done, double seconds = kMustComeSeconds) {
  return pumpUntilDeadline(done, patienceDeadline(seconds));
}

// Runs the main loop for `seconds` of real time, as long on any machine: a moment in which
// something should not happen, or the time a library is given to let go of what it held.
inline void pumpFor(double seconds) {
  pumpUntilDeadline([] { return false; },
                    std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds)));
}

}  // namespace platform::testing
