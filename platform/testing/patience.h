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

// The quiet machine's bound of a wait for what must come (a reply, a frame, a line, a thread's or
// a process's end): where a person would call it hung on the slowest machine the suite runs on
// (a 2-core runner with a build beside it), not at a quiet machine's pace. Scaled as all patience
// is; a wait that meets its condition goes on at once, so the bound costs a passing test nothing.
// A moment in which nothing may happen takes a short bound of its own instead.
inline constexpr double kMustComeSeconds = 60;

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

// The machine's slack beside a bound the code keeps by its own clock, where a test must tell that
// bound apart from a longer one `gapSeconds` past it: all the room the gap leaves, nine tenths of
// it (never more than a wait for what must come). A loaded machine gets every second the check
// can spare, and whatever the factor, code that kept the longer bound ends past the check's, by a
// tenth of the gap at least, and still fails it.
double slackBelow(double gapSeconds);

// The steady clock's reading `seconds` of patience from now.
inline std::chrono::steady_clock::time_point patienceDeadline(double seconds) {
  return std::chrono::steady_clock::now() + patience(std::chrono::duration<double>(seconds));
}

}  // namespace platform::testing
