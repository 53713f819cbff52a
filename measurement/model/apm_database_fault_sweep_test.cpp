// Every write the measurement database makes, failed at each of its file steps in turn: after
// each run the file opens, passes its integrity check, and holds the write exactly when its
// commit was reported done.

#include <filesystem>

#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/messages/testing/measurement_config_for_testing.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_event.h"
#include "measurement/model/apm_utilities.h"
#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_persisted_config.h"
#include "measurement/storage/storage_test_support.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/sqlite/testing/raw_connection.h"
#include "platform/sqlite/testing/sqlite_fault_sweep.h"
#include "platform/sqlite/testing/sqlite_fault_sweep_expect.h"
#include "platform/sqlite/testing/sqlite_fault_vfs.h"

// Named, not anonymous: the test files of a folder are compiled together a few at a time.
namespace apm_database_fault_sweep {

using platform::everySweepFault;
using platform::expectSweepOutcome;
using platform::SqliteFaultSweep;
using platform::sqlite::testing::RawConnection;
namespace Bundle = apmpb_field::MeasurementBundle;

// Builds one baseline database, copies it aside, and starts every run from that copy. For each
// operation a clean run first yields the "before" and "after" texts, read through a raw
// connection. The sweep then repeats prepare, operation and check under one kind of fault,
// comparing the file with whichever text the reported result calls for. The files are swapped or
// read only while database_ is null, so each step resets it first.
constexpr const char* kAppID = "1:123:ios:abc";

// The end time tells one bundle from another in the queue's state text, while the 3000-character
// model makes the message at least that large.
std::shared_ptr<APMPBMeasurementBundle> bundle(std::int64_t endMillis) {
  auto bundle = APMPBMeasurementBundle::initWithMessageInfo();
  NANOSetString(bundle.get(), Bundle::kAppId, "com.example");
  NANOSetInt64(bundle.get(), Bundle::kEndTimestampMillis, endMillis);
  NANOSetString(bundle.get(), Bundle::kDeviceModel, std::string(3000, 'x'));
  return bundle;
}

// One write under test. The state query must give different text before and after the write, and
// should cover every table it touches, or a half-done write could pass unseen.
struct Operation {
  const char* name;
  // What the file holds that the operation changes, as rows of text.
  const char* state;
  // The returned bool is the claim being tested: true means the file must hold the whole write,
  // false that it must hold none of it.
  std::function<bool(APMDatabase&)> run;
};

class APMDatabaseFaultSweepTest : public apm_testing::StorageTest,
                                  public testing::WithParamInterface<SqliteFaultSweep::Fault> {
 protected:
  APMDatabaseFaultSweepTest() {
    faults_.skipSync = true;
    faults_.pathPrefix = path();
    config_ = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  }
  // The database is closed first, then whatever is still queued runs while the environment and the
  // configuration are alive.
  ~APMDatabaseFaultSweepTest() override {
    database_.reset();
    env_.runUntilIdle();
  }

  std::string path() const { return APMFilePathForDatabaseName(APMDatabaseFileName); }
  std::string baselinePath() const { return path() + ".baseline"; }
  std::shared_ptr<APMDatabase> open(platform::ErrorPtr* error = nullptr) {
    return APMDatabase::initWithDatabaseName(APMDatabaseFileName, config_, error);
  }

  // The file every run starts from: an event with its metadata, three queued bundles and a
  // stored configuration.
  void makeBaseline() {
    // Uses a local database, not database_, so that nothing but this function can hold the file
    // open when it is copied.
    auto database = open();
    ASSERT_TRUE(database);
    platform::ErrorPtr error;
    ASSERT_TRUE(database->insertIfNotExistsRawEventMetadata(metadata("14.0").get(), &error));
    ASSERT_TRUE(database->insertRawEvent(event("first"), fingerprintOf("14.0"), false, &error));
    // On a fresh queue SQLite numbers these rows 1, 2 and 3, the IDs that the upload-queue delete
    // relies on.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(database->insertBundle(bundle(1'700'000'000'000 + i).get(), false, &error));
    }
    ASSERT_TRUE(database->updateRemoteConfig(
        measurementConfigWithSettings(kAppID, 1, {{"measurement.upload.max_bundles", "5"}}).get(),
        &error));
    // Closing comes before the copy, so the baseline is taken from a file this test no longer has
    // open.
    database.reset();
    std::filesystem::copy_file(path(), baselinePath(),
                               std::filesystem::copy_options::overwrite_existing);
  }

  void restoreBaseline() {
    database_.reset();
    // The journal goes too: SQLite would take one left by a failed run as belonging to the new
    // copy and roll its old pages back into it. Removing a file that does not exist is no error.
    for (const char* suffix : {"", "-journal"})
      std::filesystem::remove(path() + suffix);
    // Without an overwrite option this copy fails if the target exists, so it depends on the
    // removal above.
    std::filesystem::copy_file(baselinePath(), path());
  }

  std::string stateOf(const Operation& op) { return RawConnection(path()).rows(op.state); }

  static std::shared_ptr<APMPBMeasurementBundle> metadata(const std::string& osVersion) {
    auto metadata = APMPBMeasurementBundle::initWithMessageInfo();
    NANOSetString(metadata.get(), Bundle::kAppId, "com.example");
    NANOSetString(metadata.get(), Bundle::kOsVersion, osVersion);
    return metadata;
  }
  // Hashes the serialized bytes of a freshly built metadata message, so an event inserted with the
  // same OS version carries the same fingerprint. The cast keeps the 64 bits in the signed integer
  // type that insertRawEvent is given.
  static std::int64_t fingerprintOf(const std::string& osVersion) {
    return static_cast<std::int64_t>(apm_64LSBMD5(*metadata(osVersion)->protoBuffer()));
  }
  std::shared_ptr<APMEvent> event(const std::string& name) {
    return APMEvent::initWithOrigin("app", false, name, env_.now(), 0, {});
  }

  std::vector<Operation> operations() {
    return {
        {"event write",
         "SELECT (SELECT group_concat(name) FROM raw_events), "
         "(SELECT count(*) FROM raw_events_metadata)",
         [this](APMDatabase& db) {
           // The state text joins both tables: one event name and one metadata row before, two of
           // each after. If only the metadata insert survived, the count would be 2 with "first"
           // alone, which matches neither text.
           return db.performTransaction([&] {
             platform::ErrorPtr error;
             return db.insertIfNotExistsRawEventMetadata(metadata("15.0").get(), &error) &&
                    db.insertRawEvent(event("second"), fingerprintOf("15.0"), true, &error);
           });
         }},
        {"event write in a write batch",
         "SELECT (SELECT group_concat(name) FROM raw_events), "
         "(SELECT count(*) FROM raw_events_metadata)",
         [this](APMDatabase& db) {
           // As the engine writes an event inside its pass's batch: the transaction is a
           // savepoint of the batch, and the batch's commit makes it durable. Done when both
           // reported so.
           db.beginWriteBatch();
           const bool written = db.performTransaction([&] {
             platform::ErrorPtr error;
             return db.insertIfNotExistsRawEventMetadata(metadata("15.0").get(), &error) &&
                    db.insertRawEvent(event("second"), fingerprintOf("15.0"), false, &error) &&
                    db.insertRawEvent(event("third"), fingerprintOf("15.0"), false, &error);
           });
           // Ends the batch even when the transaction failed, which is why the result is stored
           // first; folding this call into the && below would leave the batch open after a failed
           // write.
           const bool committed = db.store()->endWriteBatch();
           return written && committed;
         }},
        {"bundle insert", "SELECT rowid, bundle_end_timestamp FROM queue",
         [](APMDatabase& db) {
           platform::ErrorPtr error;
           return db.insertBundle(bundle(1'700'000'100'000).get(), true, &error);
         }},
        {"upload-queue delete", "SELECT rowid FROM queue",
         [](APMDatabase& db) {
           platform::ErrorPtr error;
           // Of rows 1, 2 and 3 only row 2 should remain. A delete that removed just one of the
           // two would leave two rows and match neither state.
           return db.deleteBundlesWithRowIDs({1, 3}, &error);
         }},
        {"configuration apply", "SELECT hex(remote_config_data) FROM app_metadata",
         [](APMDatabase& db) {
           platform::ErrorPtr error;
           // Differs from the baseline configuration in its number, in the changed limit (9 for 5)
           // and in an added setting, so the stored bytes change.
           auto config = measurementConfigWithSettings(
               kAppID, 2, {{"measurement.upload.max_bundles", "9"}, {"measurement.id", "x"}});
           return db.updateRemoteConfig(config.get(), &error);
         }},
    };
  }

  // Declared first, so it goes last: every connection is closed by then.
  platform::SqliteFaultVfs faults_;
  platform::TestEnvironment env_{1'700'000'000};
  std::shared_ptr<APMPersistedConfig> config_;
  // Null whenever the file is being replaced or inspected.
  std::shared_ptr<APMDatabase> database_;
};

TEST_P(APMDatabaseFaultSweepTest, EveryWriteIsAllOrNothingAsReported) {
  const SqliteFaultSweep::Fault fault = GetParam();
  makeBaseline();
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    // What the file holds before and after a run no fault touches.
    restoreBaseline();
    // Read before the database is opened for the clean run, so it describes the restored copy
    // itself.
    const std::string before = stateOf(op);
    database_ = open();
    ASSERT_TRUE(database_);
    ASSERT_TRUE(op.run(*database_));
    database_.reset();
    const std::string after = stateOf(op);
    // If the two texts were equal, the check in the sweep would pass whatever the operation
    // reported.
    ASSERT_NE(before, after);

    SqliteFaultSweep sweep;
    // A failed ASSERT here only leaves the lambda, not the test, so the operation below tests
    // database_ for null itself.
    sweep.prepare = [&] {
      restoreBaseline();
      database_ = open();
      ASSERT_TRUE(database_);
    };
    sweep.operation = [&] { return database_ && op.run(*database_); };
    // Either result is accepted for most faults, as long as the file agrees with it. The trace
    // names the run and the step that failed.
    sweep.check = [&](long long run, bool succeeded) {
      SCOPED_TRACE("N = " + std::to_string(run) + (succeeded ? ", reported done" : ", failed") +
                   ", failed step: " + (faults_.failedStep ? faults_.failedStep.load() : "none"));
      // Closes the connection that met the fault, so what follows judges the file and not that
      // connection's cached state.
      database_.reset();
      EXPECT_EQ(RawConnection(path()).firstText("PRAGMA integrity_check"), "ok");
      EXPECT_EQ(stateOf(op), succeeded ? after : before);
      platform::ErrorPtr error;
      // Opening through APMDatabase also shows that its own setup accepts the file, which the raw
      // connection cannot. The result is not kept, so this connection closes at once.
      EXPECT_TRUE(open(&error)) << (error ? error->localizedDescription() : "");
      // The one fault for which failure is not an acceptable outcome: the write has to outlast a
      // brief lock.
      if (fault == SqliteFaultSweep::Fault::kBusyOnce) {
        EXPECT_TRUE(succeeded) << "a lock let go at once is waited for";
      }
    };
    expectSweepOutcome(sweep.run(faults_, fault), fault, std::string(op.name) + " runs");
  }
}

// Each fault kind becomes its own test, named after the fault, and runs all the operations.
INSTANTIATE_TEST_SUITE_P(Faults, APMDatabaseFaultSweepTest, everySweepFault(),
                         [](const auto& paramInfo) {
                           return SqliteFaultSweep::testNameOf(paramInfo.param);
                         });

}  // namespace apm_database_fault_sweep
