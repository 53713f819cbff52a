// What every database's fault sweep expects of its outcome, and the fault kinds the sweeps run
// over (test-only, with the test framework).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/sqlite/testing/sqlite_fault_sweep.h"

namespace platform {

// Records the sweep's figures as the test property `name` and checks them: the connection works
// again once the fault is gone, the sweep reached a run its fault did not touch, and a fault that
// does not go away by itself made some run fail.
inline void expectSweepOutcome(const SqliteFaultSweep::Outcome& outcome,
                               SqliteFaultSweep::Fault fault, const std::string& name = "runs") {
  ::testing::Test::RecordProperty(
      name, std::to_string(outcome.runs) + ", " + std::to_string(outcome.failures) + " failed, " +
                std::to_string(outcome.failedRetries) + " retries failed");
  EXPECT_EQ(outcome.failedRetries, 0) << "the connection works again once the fault is gone";
  EXPECT_TRUE(outcome.finished) << outcome.runs << " runs";
  EXPECT_GT(outcome.runs, 1);
  if (fault != SqliteFaultSweep::Fault::kBusyOnce) {
    EXPECT_GT(outcome.failures, 0);
  }
}

// Every fault kind, for INSTANTIATE_TEST_SUITE_P, with SqliteFaultSweep::testNameOf as the names.
inline auto everySweepFault() {
  return ::testing::Values(
      SqliteFaultSweep::Fault::kIoErrorOnce, SqliteFaultSweep::Fault::kIoErrorForGood,
      SqliteFaultSweep::Fault::kBusyOnce, SqliteFaultSweep::Fault::kBusyLasting);
}

}  // namespace platform
