// A clock that runs with the system clock and can also be moved forward on demand, for a process
// whose driver must skip long delays instead of waiting them out (the end-to-end test host).
// Moving it is time passing: wall time and uptime both gain what was added, timers that fall due
// on the way are handed to their queues at once in due order, and timed waits and sleeps see the
// new time. It never goes back. Thread-safe.
#pragma once

namespace platform {

class AdvanceableClock {
 public:
  // Makes this clock Clock::current() for the rest of the process (a TestEnvironment still
  // takes over while it lives). Call once, at start, before any timer is set.
  static void install();
  static bool installed();
  // Moves the clock forward by `seconds` (not finite or negative: refused, false).
  static bool advance(double seconds);
  // What has been added so far, in seconds.
  static double offset();
};

}  // namespace platform
