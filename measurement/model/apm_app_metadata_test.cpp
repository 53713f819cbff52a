/*
 * Checks the bundle sequence, the daily counters and the remote configuration kept in
 * app_metadata, first on plain records and then through a database. The database tests read a
 * record through APMDatabase, change it, write it back and read it again. They also look at the
 * row through column(), which uses its own read-only connection, so the stored form is checked
 * apart from the code that reads it. Time comes from the simulated clock in env_, which is why
 * exact timestamps and day numbers can be expected.
 */
#include "measurement/model/apm_app_metadata.h"

#include <cmath>
#include <limits>

#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/model/apm_database.h"
#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_persisted_config.h"
#include "measurement/storage/storage_test_support.h"
#include "measurement/storage/testing/sqlite_fault_vfs.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/sqlite/result_codes.h"
#include "platform/sqlite/testing/raw_connection.h"

namespace {

using platform::Value;

class APMAppMetadataTest : public apm_testing::StorageTest {
 protected:
  APMAppMetadataTest() {
    // Set in the constructor, so it holds before a test opens its first database.
    fastDisk_.skipSync = true;
    // The same configuration object goes into each open(), so a midnight offset a test stores here
    // reaches the database it opens next.
    config_ = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  }
  // The body runs while the members still exist, so work left on the queues can finish before the
  // configuration and the clock are destroyed.
  ~APMAppMetadataTest() override { env_.runUntilIdle(); }

  // Can be called again within a test to read the same file through another handle. EXPECT_TRUE
  // records a failure but doesn't stop the test, so a caller asserts the pointer before using it.
  std::shared_ptr<APMDatabase> open() {
    platform::ErrorPtr error;
    auto database = APMDatabase::initWithDatabaseName(APMDatabaseFileName, config_, &error);
    EXPECT_TRUE(database) << (error ? error->localizedDescription() : "");
    return database;
  }
  // Looks through the codes reported since the last clearReports(), whatever their order or
  // number. Without clearing between cases, a code from one case would satisfy the next.
  bool hasReport(std::int64_t code) {
    const auto codes = reportedCodes();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }
  // The value of one column of row 1 as the sqlite3 CLI prints it (NULL as "NULL").
  std::string column(const std::string& name) {
    using platform::sqlite::testing::RawConnection;
    // The name is pasted into the SELECT unquoted, so it may be an expression, such as the joined
    // columns in the day boundary test. There is no WHERE clause because the table holds a single
    // row.
    const auto value = RawConnection(APMFilePathForDatabaseName(APMDatabaseFileName),
                                     RawConnection::Mode::ReadOnly)
                           .firstValue("SELECT " + name + " FROM app_metadata");
    // The outer optional is empty when no value could be read, the inner one when the column is
    // NULL. Separate texts keep the two apart in a failed comparison.
    if (!value) return "(error)";
    return value->value_or("NULL");
  }

  // Declared first, so it goes last: every connection is closed by then.
  apm_testing::SqliteFaultVfs fastDisk_;
  platform::TestEnvironment env_{1'700'000'000};
  std::shared_ptr<APMPersistedConfig> config_;
};

TEST_F(APMAppMetadataTest, IndexesWrapAtTheInt32Range) {
  struct Case {
    std::int32_t start;
    std::int64_t by;
    std::int32_t expected;
    bool wraps;
  };
  // The second case lands exactly on the maximum and must not wrap or report. The third would be
  // 2147483649 and becomes 3 - 1 = 2.
  const Case bundle[] = {{0, 5, 5, false},
                         {2147483646, 1, 2147483647, false},
                         {2147483646, 3, 2, true},
                         {2147483647, 2147483647, 2147483646, true}};
  for (const auto& c : bundle) {
    SCOPED_TRACE(std::to_string(c.start) + " + " + std::to_string(c.by));
    clearReports();
    auto metadata = APMAppMetadata::initWithLastBundleIndex(c.start, 0, 0);
    metadata->increaseLastBundleIndex(c.by);
    EXPECT_EQ(metadata->lastBundleIndex(), c.expected);
    EXPECT_EQ(hasReport(4001), c.wraps);
  }
  // The -1 case doesn't overflow, yet it still reports 4002, because the report depends on the new
  // index being 0.
  const std::pair<std::int32_t, std::int32_t> delivery[] = {
      {0, 1}, {2147483646, 2147483647}, {2147483647, 0}, {-1, 0}};
  for (const auto& [start, expected] : delivery) {
    SCOPED_TRACE(start);
    clearReports();
    auto metadata = APMAppMetadata::initWithLastBundleIndex(0, start, 0, 0);
    metadata->incrementLastDeliveryIndex();
    EXPECT_EQ(metadata->lastDeliveryIndex(), expected);
    EXPECT_EQ(hasReport(4002), expected == 0);
  }
  // A negative bundle index gives no record at all, while the delivery index of -1 above was
  // accepted.
  EXPECT_FALSE(APMAppMetadata::initWithLastBundleIndex(-1, 0, 0));
  EXPECT_TRUE(hasReport(4000));
}

TEST_F(APMAppMetadataTest, DailyCountsStartEachDayAtZero) {
  // The counters start out different from 0, so one that survived the change of day would show up.
  auto counts = APMDailyCounts::initWithDay(7, 1, 9, 4, 2, 3, 5);
  // Day 8 is not day 7, so the old counts go first. The effective count of 3 is added to all
  // events and public events, but the conversions rise by just 1.
  counts->incrementCountsForCurrentDay(8, true, true, 3);
  EXPECT_EQ((std::vector<std::int32_t>{counts->day(), counts->conversionsCount(),
                                       counts->allEventsCount(), counts->publicEventsCount(),
                                       counts->errorEventsCount(), counts->realtimeCount(),
                                       counts->dcuRealtimeCount()}),
            (std::vector<std::int32_t>{8, 1, 3, 3, 0, 0, 0}));
  counts->incrementErrorEventsCountForCurrentDay(8);
  counts->incrementRealtimeCountsForCurrentDay(8);
  counts->incrementDCURealtimeCountsForCurrentDay(8);
  // All events must go from 3 to 5. This call adds one, and the other comes from the three calls
  // before it, so those don't all leave the total alone. The public count stays at 3.
  counts->incrementCountsForCurrentDay(8, false, false);
  EXPECT_EQ((std::vector<std::int32_t>{counts->allEventsCount(), counts->publicEventsCount(),
                                       counts->errorEventsCount(), counts->realtimeCount(),
                                       counts->dcuRealtimeCount()}),
            (std::vector<std::int32_t>{5, 3, 1, 1, 1}));
  auto empty = APMDailyCounts::initWithDay(1, 0, 0, 0, 0, 0, 0);
  empty->decrementAllEventsCount();
  EXPECT_EQ(empty->allEventsCount(), 0);
  // The increment below uses the same day 1, since a new day would reset the counter and hide the
  // limit.
  auto full =
      APMDailyCounts::initWithDay(1, 0, std::numeric_limits<std::int32_t>::max(), 0, 0, 0, 0);
  full->incrementCountsForCurrentDay(1, false, false, 5);
  EXPECT_EQ(full->allEventsCount(), std::numeric_limits<std::int32_t>::max());
}

TEST_F(APMAppMetadataTest, DayNumbers) {
  // 864100 - 100 is exactly 10 days, so the day begins on the boundary itself. One millisecond
  // earlier still belongs to day 9.
  EXPECT_EQ(APMDayNumber(86400.0 * 10 + 100, 100), 10);
  EXPECT_EQ(APMDayNumber(86400.0 * 10 + 99.999, 100), 9);
  // -100 / 86400 is a small negative fraction. Rounding down gives -1, where cutting toward zero
  // would give 0.
  EXPECT_EQ(APMDayNumber(0, 100), -1);
  EXPECT_EQ(APMDayNumber(1e300, 0), std::nullopt);
  EXPECT_EQ(APMDayNumber(std::nan(""), 0), std::nullopt);
  EXPECT_EQ(APMInt32FromValue(Value(2.0)), 2);
  EXPECT_EQ(APMInt32FromValue(Value(2.5)), std::nullopt);
  EXPECT_EQ(APMInt32FromValue(Value(std::int64_t{1} << 40)), std::nullopt);
  EXPECT_EQ(APMInt32FromValue(Value("3")), std::nullopt);
}

TEST_F(APMAppMetadataTest, TheRowKeepsTheBundleSequence) {
  auto database = open();
  ASSERT_TRUE(database);
  platform::ErrorPtr error;
  // A new database already yields a record, and the 3 and 1 expected below show that both of its
  // indexes start at 0.
  auto metadata = database->queryAppMetadata(&error);
  ASSERT_TRUE(metadata);
  metadata->increaseLastBundleIndex(3);
  metadata->incrementLastDeliveryIndex();
  // The fractions .25 and .5 are exact in binary, so the values read back can be compared with
  // EXPECT_EQ.
  metadata->setLastBundleStartTimestamp(1699999000.25);
  metadata->setLastBundleEndTimestamp(1700000000.5);
  ASSERT_TRUE(database->updateAppMetadata(metadata.get(), &error));
  auto read = open()->queryAppMetadata(&error);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->lastBundleIndex(), 3);
  EXPECT_EQ(read->lastDeliveryIndex(), 1);
  EXPECT_EQ(read->lastBundleStartTimestamp(), 1699999000.25);
  EXPECT_EQ(read->lastBundleEndTimestamp(), 1700000000.5);
  EXPECT_EQ(column("last_bundle_end_timestamp"), "1700000000.5");

  // A stored index out of range is refused, not cut.
  ASSERT_TRUE(database->store()->executeSQL(
      "UPDATE app_metadata SET last_bundle_index = 4294967296", &error));
  // 4294967296 is 2^32, whose low 32 bits are 0. Cut to 32 bits it would pass for the index of a
  // new sequence.
  EXPECT_FALSE(database->queryAppMetadata(&error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 3);
}

TEST_F(APMAppMetadataTest, DailyCountsRollOverAtTheInstallationsDayBoundary) {
  config_->setDouble(3600.5, APMPersistedConfigMidnightOffsetKey);
  auto database = open();
  ASSERT_TRUE(database);
  // The next boundary after the start: 1700000000 is day 19675 since 1970 plus 80000 s.
  const double boundary = (std::floor((1'700'000'000 - 3600.5) / 86400) + 1) * 86400 + 3600.5;
  // The boundary is 19676 * 86400 + 3600.5 = 1700010000.5, so this moves the clock by 10000 s, to
  // half a second before it.
  env_.advance(boundary - 1'700'000'000 - 0.5);
  const std::int32_t today = database->currentDayNumber();
  platform::ErrorPtr error;
  auto counts = database->dailyCounts(&error);  // no day stored yet: today's
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->day(), today);
  // Counted as public on the old day, so that both counters have something to lose at the
  // boundary.
  counts->incrementCountsForCurrentDay(database->currentDayNumber(), true, false);
  ASSERT_TRUE(database->updateDailyCounts(counts.get(), &error));
  EXPECT_EQ(database->dailyCounts(&error)->allEventsCount(), 1);

  env_.advance(0.5);  // exactly at the boundary
  EXPECT_EQ(database->currentDayNumber(), today + 1);
  counts = database->dailyCounts(&error);
  EXPECT_EQ(counts->day(), today);  // stored as stored: the increment starts the new day
  counts->incrementCountsForCurrentDay(database->currentDayNumber(), false, false);
  ASSERT_TRUE(database->updateDailyCounts(counts.get(), &error));
  // Had the old counts been carried over, the row would end in 2,1 instead of 1,0.
  EXPECT_EQ(column("day || ',' || daily_events_count || ',' || daily_public_events_count"),
            std::to_string(today + 1) + ",1,0");
}

TEST_F(APMAppMetadataTest, StoredConfiguration) {
  auto database = open();
  ASSERT_TRUE(database);
  platform::ErrorPtr error;
  // With nothing stored the result is none and the error stays unset, which lets a caller tell
  // absence from the corrupted data at the end of this test.
  EXPECT_FALSE(database->queryMeasurementConfigWithError(&error));
  EXPECT_FALSE(error);
  EXPECT_FALSE(database->lastRemoteConfigUpdateTimestamp(&error));

  auto config = APMPBMeasurementConfig::initWithMessageInfo();
  NANOSetInt64(config.get(), apmpb_field::MeasurementConfig::kVersion, 7);
  EXPECT_FALSE(database->updateRemoteConfig(config.get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "Missing Ziriza app ID in measurement configuration");
  // The refused message must leave the column untouched.
  EXPECT_EQ(column("remote_config_data"), "NULL");
  EXPECT_FALSE(
      database->updateRemoteConfig(APMPBMeasurementConfig::initWithMessageInfo().get(), &error));
  EXPECT_EQ(error->localizedDescription(), "Invalid measurement config data");

  NANOSetString(config.get(), apmpb_field::MeasurementConfig::kAppId, "1:123:ios:abc");
  ASSERT_TRUE(database->updateRemoteConfig(config.get(), &error));
  auto stored = database->queryMeasurementConfigWithError(&error);
  ASSERT_TRUE(stored);
  EXPECT_EQ(NANOGetInt64(stored.get(), apmpb_field::MeasurementConfig::kVersion), 7);
  // The clock hasn't been advanced, so the time recorded by the update is the start time of env_.
  EXPECT_EQ(database->lastRemoteConfigUpdateTimestamp(&error), 1'700'000'000.0);
  ASSERT_TRUE(database->updateRemoteConfigSuccessfulTimestamp(1'700'000'100.0, &error));
  EXPECT_EQ(database->lastRemoteConfigUpdateTimestamp(&error), 1'700'000'100.0);

  ASSERT_TRUE(database->store()->executeSQL("UPDATE app_metadata SET remote_config_data = x'0a0b'",
                                            &error));
  // The bytes were written by plain SQL, past the checks in updateRemoteConfig(). Reading them
  // must set an error, not look like an empty column.
  EXPECT_FALSE(database->queryMeasurementConfigWithError(&error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "Remote config data is corrupted");
}

}  // namespace
