// The experiments database's snapshot write, failed at each of its file steps in turn: after
// each run the file opens, passes its integrity check, and holds the snapshots exactly when
// their commit was reported done.

#include <filesystem>

#include "measurement/experiments/apme_database.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/storage_test_support.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/sqlite/testing/raw_connection.h"
#include "platform/sqlite/testing/sqlite_fault_sweep.h"
#include "platform/sqlite/testing/sqlite_fault_sweep_expect.h"
#include "platform/sqlite/testing/sqlite_fault_vfs.h"

// Named, not anonymous: the test files of a folder are compiled together a few at a time.
namespace apme_database_fault_sweep {

using platform::everySweepFault;
using platform::expectSweepOutcome;
using platform::SqliteFaultSweep;
using platform::sqlite::testing::RawConnection;

std::shared_ptr<APMESnapshot> snapshotOf(const std::string& name, std::vector<std::int32_t> ids) {
  std::vector<std::shared_ptr<APMEExperiment>> experiments;
  for (auto id : ids) {
    auto flag = APMPBFlag::initWithMessageInfo();
    NANOSetString(flag.get(), apmpb_field::Flag::kName, "f" + std::to_string(id));
    NANOSetInt64(flag.get(), apmpb_field::Flag::kIntValue, id);
    experiments.push_back(APMEExperiment::initWithExperimentID(id, {flag}));
  }
  return APMESnapshot::initWithSDKName(name, experiments);
}

class APMEDatabaseFaultSweepTest : public apm_testing::StorageTest,
                                   public testing::WithParamInterface<SqliteFaultSweep::Fault> {
 protected:
  APMEDatabaseFaultSweepTest() {
    faults_.skipSync = true;
    faults_.pathPrefix = path();
  }
  ~APMEDatabaseFaultSweepTest() override {
    database_.reset();
    env_.runUntilIdle();
  }

  std::string path() const { return APMFilePathForDatabaseName(APMEDatabaseFileName); }
  std::string baselinePath() const { return path() + ".baseline"; }
  std::string state() {
    return RawConnection(path()).rows(std::string("SELECT sdk_name, hex(snapshotProto) FROM ") +
                                      APMEPendingSnapshotTableName + " ORDER BY sdk_name");
  }
  void restoreBaseline() {
    database_.reset();
    for (const char* suffix : {"", "-journal"})
      std::filesystem::remove(path() + suffix);
    std::filesystem::copy_file(baselinePath(), path());
  }
  // Two snapshots in one transaction, as a fetch stores what it received: one replaces a
  // stored row, the other is new.
  bool upsert() {
    return database_ && database_->performTransaction([this] {
      platform::ErrorPtr error;
      return database_->upsertPendingExperimentSnapshots(
          {snapshotOf("a", {1, 2}), snapshotOf("b", {3})}, &error);
    });
  }

  // Declared first, so it goes last: every connection is closed by then.
  platform::SqliteFaultVfs faults_;
  platform::TestEnvironment env_{1'700'000'000};
  std::shared_ptr<APMEDatabase> database_;
};

TEST_P(APMEDatabaseFaultSweepTest, ASnapshotUpsertIsAllOrNothingAsReported) {
  const SqliteFaultSweep::Fault fault = GetParam();
  {
    auto database = APMEDatabase::initWithPath(path());
    ASSERT_TRUE(database);
    platform::ErrorPtr error;
    ASSERT_TRUE(database->upsertPendingExperimentSnapshots({snapshotOf("a", {1})}, &error));
  }
  std::filesystem::copy_file(path(), baselinePath());
  const std::string before = state();
  database_ = APMEDatabase::initWithPath(path());
  ASSERT_TRUE(upsert());
  database_.reset();
  const std::string after = state();
  ASSERT_NE(before, after);

  SqliteFaultSweep sweep;
  sweep.prepare = [&] {
    restoreBaseline();
    database_ = APMEDatabase::initWithPath(path());
    ASSERT_TRUE(database_);
  };
  sweep.operation = [&] { return upsert(); };
  sweep.check = [&](long long run, bool succeeded) {
    SCOPED_TRACE("N = " + std::to_string(run) + (succeeded ? ", reported done" : ", failed") +
                 ", failed step: " + (faults_.failedStep ? faults_.failedStep.load() : "none"));
    database_.reset();
    EXPECT_EQ(RawConnection(path()).firstText("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(state(), succeeded ? after : before);
    EXPECT_TRUE(APMEDatabase::initWithPath(path()));
    if (fault == SqliteFaultSweep::Fault::kBusyOnce) {
      EXPECT_TRUE(succeeded) << "a lock let go at once is waited for";
    }
  };
  expectSweepOutcome(sweep.run(faults_, fault), fault);
}

INSTANTIATE_TEST_SUITE_P(Faults, APMEDatabaseFaultSweepTest, everySweepFault(),
                         [](const auto& paramInfo) {
                           return SqliteFaultSweep::testNameOf(paramInfo.param);
                         });

}  // namespace apme_database_fault_sweep
