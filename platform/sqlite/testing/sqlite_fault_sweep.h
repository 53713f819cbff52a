// Test-only: drives a fault sweep through a SqliteFaultVfs. The operation under test runs once
// for every fault position, 1, 2, ... (the Nth I/O step failing, or the Nth lock step answering
// busy), on a fresh copy of its database each time, until a run finishes without reaching the
// fault: it then succeeded untouched. After each run (and its retry, see retryAfterFailure) the
// caller's check closes the database, opens it again without faults and compares what it holds
// with what the run reported.
#pragma once

#include <functional>
#include <string>

#include "platform/sqlite/testing/sqlite_fault_vfs.h"

namespace platform {

struct SqliteFaultSweep {
  enum class Fault {
    kIoErrorOnce,     // the Nth I/O step fails, the next ones work
    kIoErrorForGood,  // the Nth I/O step and every one after it fail
    kBusyOnce,        // the Nth lock step answers busy, the next ones are granted
    kBusyLasting,     // the lock steps from the Nth on answer busy, longer than any wait
  };

  // Brings the database to the state before the operation and opens it (no fault counted).
  std::function<void()> prepare;
  // The operation; answers whether it reported success.
  std::function<bool()> operation;
  // Closes, reopens without faults and checks the file against `reportedSuccess` (`run` is N).
  std::function<void(long long run, bool reportedSuccess)> check;
  // A bound on the runs, so that a sweep that never ends fails instead.
  long long maxRuns = 5000;
  // After a run that failed, the operation runs once more on the same connection with the fault
  // gone (the disk back, the other process done), as the next attempt of its owner would: the
  // first failure must leave nothing behind (an open transaction, a statement in use) that
  // spoils it. The check then counts the operation done when either attempt reported so.
  bool retryAfterFailure = true;

  struct Outcome {
    long long runs = 0;           // runs made, the last one untouched by the fault
    long long failures = 0;       // runs whose operation reported failure
    long long failedRetries = 0;  // runs whose retry reported failure too
    bool finished = false;        // the last run did not reach its fault
  };

  Outcome run(SqliteFaultVfs& vfs, Fault fault) const {
    Outcome outcome;
    for (long long n = 1; n <= maxRuns; ++n) {
      prepare();
      arm(vfs, fault, n);
      vfs.startCounting();
      const bool succeeded = operation();
      vfs.stopCounting();
      const long long reached = fault == Fault::kIoErrorOnce || fault == Fault::kIoErrorForGood
                                    ? vfs.ioSteps.load()
                                    : vfs.lockSteps.load();
      disarm(vfs);
      bool done = succeeded;
      if (!succeeded && retryAfterFailure) {
        done = operation();
        if (!done) ++outcome.failedRetries;
      }
      check(n, done);
      ++outcome.runs;
      if (!succeeded) ++outcome.failures;
      if (reached < n) {
        outcome.finished = true;
        break;
      }
    }
    return outcome;
  }

  // The fault's name, fit for a parameterised test's name.
  static const char* testNameOf(Fault fault) {
    switch (fault) {
    case Fault::kIoErrorOnce:
      return "IoErrorOnce";
    case Fault::kIoErrorForGood:
      return "IoErrorForGood";
    case Fault::kBusyOnce:
      return "BusyOnce";
    case Fault::kBusyLasting:
      return "BusyLasting";
    }
    return "";
  }

 private:
  static void arm(SqliteFaultVfs& vfs, Fault fault, long long n) {
    disarm(vfs);
    switch (fault) {
    case Fault::kIoErrorOnce:
    case Fault::kIoErrorForGood:
      vfs.failIoAt = n;
      vfs.ioFailurePersists = fault == Fault::kIoErrorForGood;
      break;
    case Fault::kBusyOnce:
    case Fault::kBusyLasting:
      vfs.busyAtLockStep = n;
      vfs.busyLockSteps = fault == Fault::kBusyOnce ? 1 : 1'000'000;
      break;
    }
  }
  static void disarm(SqliteFaultVfs& vfs) {
    vfs.failIoAt = -1;
    vfs.ioFailurePersists = false;
    vfs.busyAtLockStep = -1;
    vfs.busyLockSteps = 1;
  }
};

}  // namespace platform
