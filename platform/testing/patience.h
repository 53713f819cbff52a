// How long a test waits for what it needs: a reply, a page drawn, a file, a line logged. Every
// wait of the tests takes its bound from here, so one factor stretches them all on a machine that
// runs slower than a quiet one: a build that runs the code slower (Debug, the sanitizers) starts
// from a larger factor, and LUMORA_TEST_SLOWDOWN multiplies it for a slow or busy machine
// (LUMORA_TEST_SLOWDOWN=3 on one about three times slower).
//
// Patience only delays a failure: a test whose condition holds goes on as soon as it does, and
// one whose condition never holds still fails, later. Any thread.
#pragma once

#include <chrono>

namespace platform::testing {

// The build's own factor times LUMORA_TEST_SLOWDOWN (1 when unset). A value that is not a number
// of at least 1 ends the process with a message naming the variable: a suite run with a factor
// it was not given would fail or pass for the wrong reason.
double slowdown();

// `seconds` of a quiet machine's patience, scaled by slowdown().
double patience(double seconds);

// The same for a duration.
template <class Rep, class Period>
std::chrono::steady_clock::duration patience(std::chrono::duration<Rep, Period> quiet) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(patience(std::chrono::duration<double>(quiet).count())));
}

// The steady clock's reading `seconds` of patience from now.
inline std::chrono::steady_clock::time_point patienceDeadline(double seconds) {
  return std::chrono::steady_clock::now() + patience(std::chrono::duration<double>(seconds));
}

}  // namespace platform::testing
