// The table families of the measurement database, checked against the file itself: raw events
// and their metadata, the upload queue, user attributes and conditional user properties, event
// aggregates and the snapshot, audience filters and results, fingerprints and small tables.

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>

#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/messages/testing/measurement_config_for_testing.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_event.h"
#include "measurement/model/apm_remote_config.h"
#include "measurement/model/apm_utilities.h"
#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_persisted_config.h"
#include "measurement/storage/storage_test_support.h"
#include "measurement/storage/testing/sqlite_fault_vfs.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/sqlite/result_codes.h"
#include "platform/sqlite/testing/raw_connection.h"
#include "zevevidi/utilities/gul_gzip.h"

namespace {

using platform::Value;
using platform::sqlite::testing::RawConnection;
namespace Bundle = apmpb_field::MeasurementBundle;

// The ID that useSettings gives both to the configuration it builds and to the remote config that
// takes it. The bundles in these tests carry "com.example" instead.
constexpr const char* kAppID = "1:123:ios:abc";

// Joins code and message, as in "2: Failed to insert data type. Table is full", so one comparison
// pins both. A null error gives "no error".
std::string describe(const platform::ErrorPtr& error) {
  return error ? std::to_string(error->code) + ": " + error->localizedDescription() : "no error";
}

// Uses upper-case digits because SQLite's hex() does, so the result can be compared directly with
// a column read through hex(). It also fills x'...' blob literals. The byte 0x1F gives "1" from
// the high four bits and "F" from the low four.
std::string hex(const platform::Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (const auto byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

// A bundle whose message is exactly `size` bytes, padded in its device-model field.
std::shared_ptr<APMPBMeasurementBundle> bundleOfSize(std::size_t size, std::int64_t endMillis,
                                                     const std::string& appID = "com.example") {
  // Finds the size by trial. The app ID and end time are set first so that they are part of each
  // measurement, then the padding is corrected by the difference between the wanted and the
  // measured size.
  auto bundle = APMPBMeasurementBundle::initWithMessageInfo();
  NANOSetString(bundle.get(), Bundle::kAppId, appID);
  NANOSetInt64(bundle.get(), Bundle::kEndTimestampMillis, endMillis);
  // The first guess allows 40 bytes for everything but the padding. A size under 40 makes the pad
  // negative, so the loop does not run and the result is null.
  std::int64_t pad = static_cast<std::int64_t>(size) - 40;
  for (int attempt = 0; attempt < 8 && pad >= 0; ++attempt) {
    NANOSetString(bundle.get(), Bundle::kDeviceModel, std::string(static_cast<size_t>(pad), 'x'));
    const auto actual = static_cast<std::int64_t>(bundle->protoBuffer()->size());
    if (actual == static_cast<std::int64_t>(size)) return bundle;
    // If 100 bytes are wanted and a pad of 60 measures 83, the next pad is 60 + 100 - 83 = 77.
    // From the fifth attempt on, the pad is also made one byte shorter than the difference asks
    // for.
    pad += static_cast<std::int64_t>(size) - actual - (attempt > 3 ? 1 : 0);
  }
  // Some sizes cannot be reached. A protobuf length prefix grows from one byte to two between a
  // pad of 127 and one of 128, so the message grows by two bytes there and the size between them
  // is skipped.
  return nullptr;
}

// Fixture with a database of its own on a fault-injecting file system and a test clock. Tests
// change state through database_ and check the file through a separate RawConnection, so that an
// answer the database keeps in memory cannot stand in for what was written.
class APMDatabaseFamiliesTest : public apm_testing::StorageTest {
 protected:
  // The order matters: the sync setting is in place before the file is opened, and config_ exists
  // before it is handed to the database. The constructor cannot report a failed open, so the tests
  // start by asserting that database_ is set.
  APMDatabaseFamiliesTest() {
    fastDisk_.skipSync = true;
    config_ = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
    database_ = APMDatabase::initWithDatabaseName(APMDatabaseFileName, config_, nullptr);
  }
  ~APMDatabaseFamiliesTest() override {
    // The current configuration is static state. One installed by useSettings would otherwise stay
    // in force for the next test.
    APMRemoteConfig::setCurrent(nullptr);
    // Runs the work still queued while database_ and config_ exist, since members are destroyed
    // only after this body ends.
    env_.runUntilIdle();
  }

  // The file behind database_, for opening a second connection to it.
  std::string path() const { return APMFilePathForDatabaseName(APMDatabaseFileName); }
  bool reported(std::int64_t code) {
    // Looks through all codes collected so far, wherever they came from. A test that wants the
    // reports of one call has to run clearReports before it.
    const auto codes = reportedCodes();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }
  // Installs a configuration with these settings as the one in force.
  void useSettings(const std::vector<std::pair<std::string, std::string>>& pairs) {
    // The assertion below needs a function returning void, and when it fails it leaves this helper
    // only, not the calling test. A second call replaces the configuration in force, which the
    // trim test uses to lower its limit from 5 to 2.
    auto config = measurementConfigWithSettings(kAppID, std::nullopt, pairs);
    auto remote = APMRemoteConfig::initWithAppID(kAppID, database_, config_, nullptr);
    ASSERT_TRUE(remote && remote->updateMeasurementConfig(config));
    APMRemoteConfig::setCurrent(remote);
  }
  // The default time ends in half a second, so a column or conversion that kept whole seconds
  // would show up when the event is read back.
  std::shared_ptr<APMEvent> event(const std::string& name, platform::ValueMap parameters = {},
                                  double timestamp = 1'700'000'000.5) {
    return APMEvent::initWithOrigin("app", false, name, timestamp, 0, std::move(parameters));
  }
  // Computes the fingerprint from the serialized metadata apart from the database, so the tests
  // can check the value it stores. The cast is needed because SQLite integers are signed 64-bit: a
  // hash with its top bit set appears in the file as a negative number.
  std::int64_t fingerprintOf(const APMPBMeasurementBundle& metadata) {
    return static_cast<std::int64_t>(apm_64LSBMD5(*metadata.protoBuffer()));
  }

  // Declared first, so it goes last: every connection is closed by then.
  apm_testing::SqliteFaultVfs fastDisk_;
  // The clock starts at a fixed second that expectations rely on. A bundle ending 1500 ms after it
  // must appear in the queue as 1700000001.5.
  platform::TestEnvironment env_{1'700'000'000};
  std::shared_ptr<APMPersistedConfig> config_;
  // Last in the list, so it is destroyed before the configuration, the clock and the file system
  // it was opened with.
  std::shared_ptr<APMDatabase> database_;
};

// --- Raw events ---

TEST_F(APMDatabaseFamiliesTest, RawEventsRoundTripThroughTheirRowsAndShareOneMetadataRow) {
  ASSERT_TRUE(database_);
  platform::ErrorPtr error;
  auto metadata = APMPBMeasurementBundle::initWithMessageInfo();
  NANOSetString(metadata.get(), Bundle::kAppId, "com.example");
  NANOSetString(metadata.get(), Bundle::kOsVersion, "14.0");
  ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(metadata.get(), &error))
      << describe(error);
  // The same metadata a second time is a success, not an error. The count of 1 read from the file
  // below shows that no second row was added.
  ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(metadata.get(), &error));
  const std::int64_t fingerprint = fingerprintOf(*metadata);

  // A list of maps, the second holding text and a real side by side, so that the round trip covers
  // nested parameters as well as plain ones.
  platform::ValueList items{
      Value(platform::ValueMap{{Value("item_id"), Value("a")}}),
      Value(platform::ValueMap{{Value("item_id"), Value("b")}, {Value("price"), Value(2.5)}})};
  auto purchase = event("purchase", {{Value("items"), Value(items)},
                                     {Value("value"), Value(std::int64_t{7})},
                                     {Value("currency"), Value("EUR")}});
  ASSERT_TRUE(purchase);
  ASSERT_TRUE(database_->insertRawEvent(purchase, fingerprint, true, &error)) << describe(error);
  ASSERT_TRUE(database_->insertRawEvent(event("_e"), fingerprint, false, &error));

  {
    RawConnection raw(path());
    EXPECT_EQ(raw.rows("SELECT count(*), metadata_fingerprint FROM raw_events_metadata"),
              "1|" + std::to_string(fingerprint));
    EXPECT_EQ(raw.firstText("SELECT hex(metadata) FROM raw_events_metadata"),
              hex(*metadata->protoBuffer()));
    // typeof shows that the time is stored as a real and not as text or a whole number. The last
    // column follows the boolean given to insertRawEvent: true for the purchase, false for "_e".
    EXPECT_EQ(raw.rows("SELECT name, typeof(timestamp), is_realtime FROM raw_events ORDER BY "
                       "rowid"),
              "purchase|real|1\n_e|real|0");
  }
  const auto stored = database_->queryRawEventsMetadataWithFingerprint(fingerprint, &error);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->protoBuffer(), metadata->protoBuffer());

  const auto events = database_->rawEventsWithMetadataFingerprint(fingerprint, &error);
  ASSERT_TRUE(events) << describe(error);
  ASSERT_EQ(events->size(), 2u);
  const auto& first = *events->front();
  EXPECT_EQ(first.metadataFingerprint(), fingerprint);
  EXPECT_EQ(first.rowID(), 1);
  ASSERT_TRUE(first.event());
  EXPECT_EQ(first.event()->name(), "purchase");
  EXPECT_EQ(first.event()->origin(), "app");
  EXPECT_EQ(first.event()->timestamp(), 1'700'000'000.5);
  // Comparing the whole parameter map covers the nested items, the integer 7 and the text at once,
  // and also the kind of each value.
  EXPECT_EQ(first.event()->parameters(), purchase->parameters());
  // The stored message has no name (it lives in its column) and keeps the origin.
  const auto decoded = APMPBEvent::initWithBuffer(*events->front()->rawEvent()->protoBuffer());
  // The message handed out by the read has its name again, although the stored bytes lack it, as
  // the raw row below shows. The read therefore joins the name column with the data column, and
  // neither is enough alone.
  EXPECT_EQ(NANOGetString(decoded.get(), apmpb_field::Event::kName), "purchase");
  RawConnection raw(path());
  const std::string dataHex = raw.firstText("SELECT hex(data) FROM raw_events WHERE rowid = 1");
  platform::Bytes data;
  // Turns two hex digits into one byte, so "0A12" gives 0x0A and then 0x12. Testing i + 1 < size()
  // instead of subtracting from the unsigned size keeps the condition right for an empty string.
  for (std::size_t i = 0; i + 1 < dataHex.size(); i += 2)
    data.push_back(static_cast<std::uint8_t>(std::stoi(dataHex.substr(i, 2), nullptr, 16)));
  const auto row = APMPBEvent::initWithBuffer(data);
  ASSERT_TRUE(row);
  EXPECT_FALSE(NANOHasField(row.get(), apmpb_field::Event::kName));
  // The origin travels inside the stored message as the parameter "_o", so the hex of that name
  // must occur in the data.
  EXPECT_NE(dataHex.find(hex({'_', 'o'})), std::string::npos);

  EXPECT_EQ(database_->nextMetadataFingerprintToProcess(&error), fingerprint);
  EXPECT_EQ(database_->containsRealtimeRawEventsWithError(&error), true);
  EXPECT_EQ(database_->queryLatestRawEventTime(&error), 1'700'000'000.5);

  // A filter ends the read at the first row it refuses.
  const auto filtered = database_->rawEventsWithMetadataFingerprint(
      fingerprint, &error, [](std::uint32_t index, const APMSqliteRecord&) { return index < 1; });
  ASSERT_TRUE(filtered);
  // Index 0 is accepted and index 1 refused, which leaves one of the two events.
  EXPECT_EQ(filtered->size(), 1u);

  // The bound is inclusive: a maximum of 2 removes rows 1 and 2 and empties the table.
  ASSERT_TRUE(database_->deleteRawEventsWithMaxRowID(2, &error));
  EXPECT_EQ(database_->isRawEventsTableEmpty(&error), true);
  // A fresh pointer, to show that an empty table gives no fingerprint and no error. Callers tell
  // "nothing to process" from a failed read by the error alone.
  platform::ErrorPtr none;
  EXPECT_EQ(database_->nextMetadataFingerprintToProcess(&none), std::nullopt);
  EXPECT_FALSE(none);
  // With the raw events gone nothing refers to the metadata row any longer, so it counts as unused
  // and goes.
  ASSERT_TRUE(database_->deleteUnusedRawEventsMetadata(&error));
  EXPECT_EQ(raw.firstText("SELECT count(*) FROM raw_events_metadata"), "0");
}

// The batch read for bundling takes well-formed rows straight from the statement and any other
// row as its record: both give what the record-based read gives, and the filter sees each row's
// ID, whether its data decoded and the data's size.
TEST_F(APMDatabaseFamiliesTest, TheBatchReadGivesWhatTheRecordReadGivesForEveryKindOfRow) {
  ASSERT_TRUE(database_);
  platform::ErrorPtr error;
  auto metadata = APMPBMeasurementBundle::initWithMessageInfo();
  NANOSetString(metadata.get(), Bundle::kAppId, "com.example");
  ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(metadata.get(), &error));
  const std::int64_t fingerprint = fingerprintOf(*metadata);
  // Seven rows in a new table take row IDs 1 to 7. The updates below and the expectations after
  // them rely on these numbers.
  for (int i = 1; i <= 7; ++i) {
    ASSERT_TRUE(database_->insertRawEvent(
        event("e" + std::to_string(i), {{Value("n"), Value(std::int64_t{i})}}), fingerprint, false,
        &error))
        << describe(error);
  }
  {
    // Each of rows 2 to 6 is altered in one way through a second connection: no data, a text time,
    // data that does not decode, a whole-number time and a blob as name. Rows 1 and 7 stay as
    // written, so that the read has good rows on both sides of the altered ones.
    RawConnection raw(path());
    ASSERT_EQ(raw.exec("UPDATE raw_events SET data = x'' WHERE rowid = 2"), platform::sqlite::kOk);
    ASSERT_EQ(raw.exec("UPDATE raw_events SET timestamp = 'soon' WHERE rowid = 3"),
              platform::sqlite::kOk);
    ASSERT_EQ(raw.exec("UPDATE raw_events SET data = x'ffff' WHERE rowid = 4"),
              platform::sqlite::kOk);
    ASSERT_EQ(raw.exec("UPDATE raw_events SET timestamp = 1700000002 WHERE rowid = 5"),
              platform::sqlite::kOk);
    ASSERT_EQ(raw.exec("UPDATE raw_events SET name = CAST('e6' AS BLOB) WHERE rowid = 6"),
              platform::sqlite::kOk);
  }
  // One call of the read's filter: the row ID, whether a decoded message was passed rather than
  // null, and the size of the stored data.
  struct Seen {
    std::int64_t rowID;
    bool decoded;
    std::size_t size;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  // Drops what setting up may have reported, so that the code checked after the read comes from
  // the read itself.
  clearReports();
  const auto batch = database_->rawEventBatchWithMetadataFingerprint(
      fingerprint, &error,
      [&](std::int64_t rowID, const std::shared_ptr<APMPBEvent>& stored, std::size_t dataSize) {
        // Accepting every row lets the filter be called for rows that later make no record as
        // well. That is why seven calls are expected but only four events.
        seen.push_back({rowID, stored != nullptr, dataSize});
        return true;
      });
  ASSERT_TRUE(batch) << describe(error);
  EXPECT_TRUE(reported(34004));  // the empty blob reads as no value
  ASSERT_EQ(seen.size(), 7u);
  // Pairs of "decoded" and "has data" for rows 1 to 7. Row 2 has neither, and row 4 has bytes but
  // no message. Rows 3 and 6 do decode, because only their other columns were altered; row 6 is
  // refused later, when the event is built.
  const std::vector<std::pair<bool, bool>> decodedAndSized{
      {true, true}, {false, false}, {true, true}, {false, true},
      {true, true}, {true, true},   {true, true}};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].rowID, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(seen[i].decoded, decodedAndSized[i].first) << "row " << i + 1;
    EXPECT_EQ(seen[i].size > 0, decodedAndSized[i].second) << "row " << i + 1;
  }
  // The two bytes of x'ffff' are counted although they do not decode, so a caller that adds up
  // sizes in its filter also sees the rows that make no event.
  EXPECT_EQ(seen[3].size, 2u);

  const auto records = database_->rawEventsWithMetadataFingerprint(fingerprint, &error);
  ASSERT_TRUE(records) << describe(error);
  // Writes records out as text because the two reads return different objects and comparing the
  // pointers would fail. std::fixed matters: the default six significant digits would print times
  // near 1700000000 alike and hide a difference.
  const auto describeAll = [](const std::vector<std::shared_ptr<APMRawEventData>>& events) {
    std::ostringstream out;
    for (const auto& raw : events) {
      out << raw->rowID() << ":" << raw->metadataFingerprint() << ":" << raw->event()->name() << ":"
          << std::fixed << raw->event()->timestamp() << ":"
          << platform::Value(raw->event()->parameters()).debugString() << "\n";
    }
    return out.str();
  };
  EXPECT_EQ(describeAll(*batch), describeAll(*records));
  // Rows 2 (no data) and 4 (data that does not decode) make no record; row 6's name is no text,
  // so its event is refused; row 3's text time reads as none, row 5's whole seconds as they are.
  std::vector<std::int64_t> ids;
  for (const auto& raw : *batch)
    ids.push_back(raw->rowID());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 3, 5, 7}));
  EXPECT_EQ((*batch)[1]->event()->timestamp(), 0);
  EXPECT_EQ((*batch)[2]->event()->timestamp(), 1700000002);
  EXPECT_EQ((*batch)[3]->event()->timestamp(), 1'700'000'000.5);

  // The filter ends the read at the first row it refuses.
  const auto head = database_->rawEventBatchWithMetadataFingerprint(
      fingerprint, &error, [](std::int64_t rowID, const std::shared_ptr<APMPBEvent>&, std::size_t) {
        // Rows 1, 2 and 3 pass and row 4 ends the read. Row 2 has no data and makes no record, so
        // two events remain, not three.
        return rowID < 4;
      });
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), 2u);
}

// The daily counts and the metadata fingerprints an event writes are kept for the next event;
// a change of their rows by any other way is seen.
TEST_F(APMDatabaseFamiliesTest,
       WrittenDailyCountsAndStoredFingerprintsFollowEveryChangeOfTheirRows) {
  ASSERT_TRUE(database_);
  platform::ErrorPtr error;
  // Shows the counts as day/all/public/realtime, or "none" when there is no row. It checks an
  // error of its own, so a missing row must be an ordinary empty answer and not a failed read.
  const auto counts = [&] {
    platform::ErrorPtr readError;
    const auto read = database_->dailyCounts(&readError);
    EXPECT_FALSE(readError);
    return read ? std::to_string(read->day()) + "/" + std::to_string(read->allEventsCount()) + "/" +
                      std::to_string(read->publicEventsCount()) + "/" +
                      std::to_string(read->realtimeCount())
                : std::string("none");
  };
  // The other counters get the different values 1, 2, 3, 4 and 5, so two columns exchanged in the
  // statement would change the row read from the file.
  const auto write = [&](std::int32_t day, std::int32_t events) {
    const auto written = APMDailyCounts::initWithDay(day, 1, events, 2, 3, 4, 5);
    return database_->updateDailyCounts(written.get(), &error);
  };
  ASSERT_TRUE(write(100, 10));
  EXPECT_EQ(counts(), "100/10/2/4");
  {
    SCOPED_TRACE("the counts written again, then a write rolled back");
    ASSERT_TRUE(write(100, 11));
    // Every counter of the repeated write lands in its own column of the file.
    EXPECT_EQ(RawConnection(path()).rows(
                  "SELECT day, daily_conversions_count, daily_events_count, "
                  "daily_public_events_count, daily_error_events_count, "
                  "daily_real_time_conversion_events_count, daily_real_time_dcu_events_count "
                  "FROM app_metadata"),
              "100|1|11|2|3|4|5");
    // Returning false rolls the transaction back and makes performTransaction return false.
    // Inside, the new counts must be visible as 101/99; afterwards the read must give 100/11
    // again, which a copy kept from the undone write would not.
    EXPECT_FALSE(database_->performTransaction([&] {
      EXPECT_TRUE(write(101, 99));
      EXPECT_EQ(counts(), "101/99/2/4");
      return false;
    }));
    EXPECT_EQ(counts(), "100/11/2/4");
  }
  {
    SCOPED_TRACE("the row changed by another statement");
    // This statement goes round updateDailyCounts, so counts remembered from the last write would
    // still say 100/11. The write that follows must also work on the changed row.
    ASSERT_TRUE(database_->store()->executeSQL(
        "UPDATE app_metadata SET daily_events_count = 7, day = 102", &error));
    EXPECT_EQ(counts(), "102/7/2/4");
    ASSERT_TRUE(write(102, 8));
    EXPECT_EQ(counts(), "102/8/2/4");
  }
  {
    SCOPED_TRACE("the row gone: the write fails as it always did");
    ASSERT_TRUE(database_->store()->deleteAllRecordsFromTableWithName("app_metadata", &error));
    platform::ErrorPtr writeError;
    // updateDailyCounts changes the existing row and does not create one. With the table emptied
    // it fails with code 2, even though earlier writes of the same counts succeeded.
    const auto written = APMDailyCounts::initWithDay(102, 0, 9, 0, 0, 0, 0);
    EXPECT_FALSE(database_->updateDailyCounts(written.get(), &writeError));
    EXPECT_EQ(describe(writeError), "2: Failed to update record. Item doesn't exist");
    EXPECT_EQ(counts(), "none");
  }

  auto metadata = APMPBMeasurementBundle::initWithMessageInfo();
  NANOSetString(metadata.get(), Bundle::kAppId, "com.example");
  const auto bytes = *metadata->protoBuffer();
  const std::int64_t fingerprint = fingerprintOf(*metadata);
  // Counts rows over a new connection at each call, so the result is what has reached the file,
  // whatever the database remembers about the fingerprint.
  const auto storedRows = [&] {
    RawConnection raw(path());
    return raw.rows("SELECT count(*) FROM raw_events_metadata WHERE metadata_fingerprint = " +
                    std::to_string(fingerprint));
  };
  ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(bytes, fingerprint, &error));
  // The second call may be answered from memory. Either way it succeeds and leaves a single row.
  ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(bytes, fingerprint, &error));
  EXPECT_EQ(storedRows(), "1");
  {
    SCOPED_TRACE("the row deleted, then asked again");
    // Deleting the row must also end the memory of its fingerprint. Otherwise the insert below
    // would report success without writing, and the count would be 0.
    ASSERT_TRUE(database_->deleteRawEventMetadataWithMetadataFingerprint(fingerprint, &error));
    ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(bytes, fingerprint, &error));
    EXPECT_EQ(storedRows(), "1");
  }
  {
    SCOPED_TRACE("written in a transaction that is rolled back");
    ASSERT_TRUE(database_->deleteRawEventMetadataWithMetadataFingerprint(fingerprint, &error));
    // The fingerprint is written and then undone. The insert after the rollback has to store the
    // row again, which fails if the fingerprint is still held as known.
    EXPECT_FALSE(database_->performTransaction([&] {
      EXPECT_TRUE(database_->insertIfNotExistsRawEventMetadata(bytes, fingerprint, &error));
      return false;
    }));
    EXPECT_EQ(storedRows(), "0");
    ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(bytes, fingerprint, &error));
    EXPECT_EQ(storedRows(), "1");
  }
  platform::ErrorPtr emptyError;
  // Empty bytes are refused with an error even though a fingerprint is supplied.
  EXPECT_FALSE(database_->insertIfNotExistsRawEventMetadata(platform::Bytes{}, 1, &emptyError));
  EXPECT_TRUE(emptyError);
}

// Rows that cannot be converted are treated in two ways: a read that finds at least one good row
// leaves the bad ones out, while a read in which no row converts fails with an error instead of
// returning an empty list.
TEST_F(APMDatabaseFamiliesTest, RowsThatNoLongerConvertAreSkippedOrFailTheirRead) {
  ASSERT_TRUE(database_);
  platform::ErrorPtr error;
  ASSERT_TRUE(database_->insertRawEvent(event("_e"), 5, false, &error));
  {
    // An event message without its "_o" parameter, and bytes that are no message at all.
    auto proto = APMPBEvent::initWithMessageInfo();
    const auto bytes = hex(*proto->protoBuffer());
    RawConnection raw(path());
    ASSERT_EQ(raw.exec("INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) "
                       "VALUES ('_e', 1, 9, x'" +
                       bytes + "0A0012'), ('_e', 1, 9, x'FFFFFFFF')"),
              platform::sqlite::kOk);
  }
  const auto all = database_->allRawEventsWithError(&error);
  ASSERT_TRUE(all);
  // Three rows are stored and one is returned. The two with fingerprint 9 are left out without
  // failing the read.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front()->metadataFingerprint(), 5);

  platform::ErrorPtr readError;
  // Both rows of this fingerprint are bad, so nothing is left and the result is no list plus an
  // error. Returning an empty list would look like a fingerprint without events.
  EXPECT_EQ(database_->rawEventsWithMetadataFingerprint(9, &readError), std::nullopt);
  ASSERT_TRUE(readError);

  RawConnection raw(path());
  // A record handed straight to the conversion, keyed by column name like a row read from the
  // table. This gives the error of a single row, which a read over several rows may pass over.
  const APMSqliteRecord noOrigin{{Value("rowid"), Value(std::int64_t{2})},
                                 {Value("name"), Value("_e")},
                                 {Value("timestamp"), Value(1.0)},
                                 {Value("metadata_fingerprint"), Value(std::int64_t{9})},
                                 {Value("data"), Value(platform::Bytes{0x12, 0x00})}};
  platform::ErrorPtr rowError;
  EXPECT_FALSE(database_->rawEventDataFromDictionary(&noOrigin, &rowError));
  EXPECT_EQ(describe(rowError),
            "2: Cannot create an event from database. Missing origin parameter");
}

// A stored event's parameters as each kind of stored parameter reads back: the named scalars the
// event road writes, and everything else a file may hold.
TEST_F(APMDatabaseFamiliesTest, StoredParametersReadBackByTheirFirstUsableValue) {
  ASSERT_TRUE(database_);
  namespace P = apmpb_field::EventParam;
  // One stored parameter described by what it holds. A member without a value leaves that field
  // out of the message, which is different from storing an empty text or a zero.
  struct Field {
    // The order of name, text, integer, real and items keeps the case table short: {"a", "x", 5,
    // 2.5} has all three scalars, while {"a", std::nullopt, -5, 2.5} has no text.
    Field(std::optional<std::string> theName = {}, std::optional<std::string> theText = {},
          std::optional<std::int64_t> theInteger = {}, std::optional<double> theReal = {},
          bool hasItems = false)
        : name(std::move(theName)), text(std::move(theText)), integer(theInteger), real(theReal),
          items(hasItems) {}
    std::optional<std::string> name;
    std::optional<std::string> text;
    std::optional<std::int64_t> integer;
    std::optional<double> real;
    bool items;  // one item holding "id" = "x"
  };
  auto param = [](const Field& f) {
    auto p = APMPBEventParam::initWithMessageInfo();
    // Written to the slot directly rather than through NANOSetString, as some cases need a name or
    // a text that is not valid UTF-8.
    if (f.name) p->messageInfo()->slot(P::kName) = *f.name;  // the bytes as they are
    if (f.text) p->messageInfo()->slot(P::kStringValue) = *f.text;
    if (f.integer) NANOSetInt64(p.get(), P::kIntValue, *f.integer);
    if (f.real) NANOSetDouble(p.get(), P::kDoubleValue, *f.real);
    if (f.items) {
      // Items need two levels of parameter lists: the outer parameter holds one unnamed item, and
      // the item holds the named parameter "id". Reading it back gives a list with one map,
      // printed as [{id: x}].
      auto inner = APMPBEventParam::initWithMessageInfo();
      NANOSetString(inner.get(), P::kName, "id");
      NANOSetString(inner.get(), P::kStringValue, "x");
      const platform::ValueList innerList{Value(platform::ObjectPtr(inner))};
      auto item = APMPBEventParam::initWithMessageInfo();
      NANOSetArray(item.get(), P::kParamValue, &innerList);
      const platform::ValueList itemList{Value(platform::ObjectPtr(item))};
      NANOSetArray(p.get(), P::kParamValue, &itemList);
    }
    return Value(platform::ObjectPtr(p));
  };
  const Field origin{"_o", "app"};
  // The bytes 0xFF and 0xFE cannot occur in UTF-8 text.
  const std::string bad = "\xFF\xFE";
  // The expected values show the order of choice: text, then whole number, then real, taking the
  // first that is usable. Text "x" with 5 and 2.5 beside it gives x, and invalid text with 5
  // beside it gives 5. Empty text counts as a value. A parameter without a name or a usable value
  // fails the whole event instead of being dropped.
  struct Case {
    const char* what;
    std::vector<Field> params;
    std::string expected;  // the parameters, or the error
  };
  const Case cases[] = {
      {"text", {origin, {"a", "x"}}, "{_o: app, a: x}"},
      {"text before a number", {origin, {"a", "x", 5, 2.5}}, "{_o: app, a: x}"},
      {"empty text", {origin, {"a", ""}}, "{_o: app, a: }"},
      {"text that is not UTF-8, then a whole number", {origin, {"a", bad, 5}}, "{_o: app, a: 5}"},
      {"a real", {origin, {"a", std::nullopt, std::nullopt, 2.5}}, "{_o: app, a: 2.5}"},
      {"a whole number before a real", {origin, {"a", std::nullopt, -5, 2.5}}, "{_o: app, a: -5}"},
      {"the later of a repeated name",
       {origin, {"a", "x"}, {"a", std::nullopt, 2}},
       "{_o: app, a: 2}"},
      {"names out of order", {{"b", "y"}, origin, {"a", "x"}}, "{_o: app, a: x, b: y}"},
      {"items",
       {origin, {"items", std::nullopt, std::nullopt, std::nullopt, true}},
       "{_o: app, items: [{id: x}]}"},
      {"no value", {origin, {"a"}}, "error 2: Failed to parse event params data"},
      {"a name that is not UTF-8",
       {origin, {bad, "x"}},
       "error 2: Failed to parse event params data"},
      {"no name", {origin, {std::nullopt, "x"}}, "error 2: Failed to parse event params data"},
      {"an origin that is not text",
       {{"_o", std::nullopt, 1}},
       "error 2: Cannot create an event from database. Origin parameter is not a string"},
      {"an origin that is not UTF-8",
       {{"_o", bad}},
       "error 2: Cannot create an event from database. Origin parameter is not a string"},
  };
  for (const auto& c : cases) {
    auto message = APMPBEvent::initWithMessageInfo();
    platform::ValueList params;
    for (const auto& f : c.params)
      params.push_back(param(f));
    NANOSetArray(message.get(), apmpb_field::Event::kParams, &params);
    const APMSqliteRecord row{{Value("rowid"), Value(std::int64_t{3})},
                              {Value("name"), Value("add_to_cart")},
                              {Value("timestamp"), Value(2.0)},
                              {Value("metadata_fingerprint"), Value(std::int64_t{9})},
                              {Value("data"), Value(*message->protoBuffer())}};
    platform::ErrorPtr error;
    // Converts the record without going through the table, so each case gives the exact error of
    // its own row.
    const auto read = database_->rawEventDataFromDictionary(&row, &error);
    std::string got;
    if (read) {
      got = "{";
      for (const auto& [name, value] : read->event()->parameters()) {
        // At this point a length of 1 means only the opening brace is there, so the first
        // parameter gets no comma. The map is read in key order, which puts "_o" before "a" and
        // "b" however the parameters were stored.
        if (got.size() > 1) got += ", ";
        got += name.asString() + ": ";
        if (const auto* items = value.ifList()) {
          got += "[";
          for (const auto& item : *items) {
            for (const auto& [k, v] : item.asMap())
              got += "{" + k.asString() + ": " + v.asString() + "}";
          }
          got += "]";
        } else if (value.isString()) {
          got += value.asString();
        } else if (value.isInt()) {
          got += std::to_string(value.asInt());
        } else {
          // A stream prints 2.5 as "2.5", whereas std::to_string would give "2.500000" and not
          // match the table.
          std::ostringstream real;
          real << value.asDouble();
          got += real.str();
        }
      }
      got += "}";
    } else {
      got = "error " + describe(error);
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// Follows the trim through row IDs 1 to 13 with a limit of 5, then checks that the purge by age
// removes events too far ahead of the clock as well as those too far behind it.
TEST_F(APMDatabaseFamiliesTest, TheTrimKeepsTheNewestAndTheStalePurgeLooksBothWays) {
  ASSERT_TRUE(database_);
  useSettings({{"measurement.store.max_stored_events_per_app", "5"}});
  platform::ErrorPtr error;
  ASSERT_TRUE(database_->performTransaction([&] {
    for (int i = 0; i < 10; ++i) {
      if (!database_->insertRawEvent(event("_e", {}, 1'700'000'000 + i), 1, false, &error)) {
        return false;
      }
    }
    return true;
  }));
  // The trim goes to one below the limit, which leaves room for the event that is inserted next.
  // With ten rows and a limit of 5 it keeps 10 - 6 = 4, the newest ones.
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(&error), 6);
  RawConnection raw(path());
  EXPECT_EQ(raw.rows("SELECT group_concat(rowid) FROM raw_events"), "7,8,9,10");
  // Within the limit nothing goes, also when gaps make the row IDs span more than the limit.
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(&error), 0);
  ASSERT_TRUE(database_->insertRawEvent(event("_e", {}, 1'700'000'010), 1, false, &error));
  // Rows 7, 10 and 11 remain. Their IDs span five numbers, more than the four rows the trim keeps,
  // but only three rows exist. A trim that went by the span alone would delete row 7 here.
  ASSERT_EQ(raw.exec("DELETE FROM raw_events WHERE rowid IN (8, 9)"), 0);
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(&error), 0);
  EXPECT_EQ(raw.rows("SELECT group_concat(rowid) FROM raw_events"), "7,10,11");
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(database_->insertRawEvent(event("_e", {}, 1'700'000'011 + i), 1, false, &error));
  // With 12 and 13 added there are five rows, one more than the trim keeps, so the oldest, row 7,
  // goes.
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(&error), 1);
  EXPECT_EQ(raw.rows("SELECT group_concat(rowid) FROM raw_events"), "10,11,12,13");
  EXPECT_EQ(database_->allRawEventsWithError(&error)->size(), 4u);

  // One event far in the future and one far in the past go; the one of now and its metadata stay.
  auto metadata = APMPBMeasurementBundle::initWithMessageInfo();
  NANOSetString(metadata.get(), Bundle::kAppId, "gone");
  ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(metadata.get(), &error));
  // Clears the four rows left from the trim, so that the purge below works on the three new events
  // alone.
  ASSERT_TRUE(database_->deleteRawEventsWithMaxRowID(13, &error));
  // This event carries the fingerprint of the metadata just stored. Once the event is purged, the
  // metadata has no event left and must go with it.
  ASSERT_TRUE(database_->insertRawEvent(event("_e", {}, env_.now() + 100 * 86400),
                                        fingerprintOf(*metadata), false, &error));
  ASSERT_TRUE(
      database_->insertRawEvent(event("_e", {}, env_.now() - 100 * 86400), 2, false, &error));
  ASSERT_TRUE(database_->insertRawEvent(event("_e", {}, env_.now()), 3, false, &error));
  // The allowed age is one day, and the two events lie 100 days ahead of and behind the clock.
  // Only the event at the present time, with fingerprint 3, is within the day.
  ASSERT_TRUE(database_->deleteStaleRawEventsDataOlderThanMaxAge(86400, &error));
  EXPECT_EQ(raw.rows("SELECT metadata_fingerprint FROM raw_events"), "3");
  // The one metadata row belonged to the purged future event. No metadata was stored for
  // fingerprint 3, so the table ends up empty.
  EXPECT_EQ(raw.firstText("SELECT count(*) FROM raw_events_metadata"), "0");
  platform::ErrorPtr negative;
  EXPECT_FALSE(database_->deleteStaleRawEventsDataOlderThanMaxAge(-1, &negative));
  EXPECT_EQ(describe(negative), "1: Cannot delete stale raw events given negative time period");
}

// The road's order, one transaction per event: the trim, then the insert. The trim's memo of
// the row ID span is carried over the inserts and must not hide rows that came or went
// otherwise.
TEST_F(APMDatabaseFamiliesTest, TheTrimBeforeEachInsertKeepsTheLimitWhateverElseChangedTheRows) {
  ASSERT_TRUE(database_);
  useSettings({{"measurement.store.max_stored_events_per_app", "5"}});
  RawConnection raw(path());
  platform::ErrorPtr error;
  // Rises with every event, so later rows are also newer in time and row order and time order
  // agree.
  double when = 1'700'000'000;
  // Starts at a count that no trim can return, so a trim that did not run cannot be taken for one
  // that deleted nothing.
  std::int64_t lastDeleted = -1;
  // Each event gets a transaction of its own in which the trim runs before the insert. Either one
  // failing rolls back both, so rows are not lost for an event that was not stored.
  const auto logEvents = [&](int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(database_->performTransaction([&] {
        const auto deleted = database_->deleteRawEventsOverAbsoluteLimit(&error);
        if (!deleted) return false;
        lastDeleted = *deleted;
        return database_->insertRawEvent(event("_e", {}, when++), 1, false, &error);
      })) << describe(error);
    }
  };
  const auto stored = [&] { return raw.rows("SELECT group_concat(rowid) FROM raw_events"); };

  logEvents(5);
  EXPECT_EQ(stored(), "1,2,3,4,5");
  EXPECT_EQ(lastDeleted, 0);
  // Before the sixth insert five rows are stored. The trim removes row 1 to get down to four, and
  // the insert brings the table back to its limit of five.
  logEvents(1);
  EXPECT_EQ(stored(), "2,3,4,5,6");
  EXPECT_EQ(lastDeleted, 1);

  // Rows another connection added count at the next event.
  ASSERT_EQ(raw.exec("DELETE FROM raw_events WHERE rowid > 3"), 0);
  // Rows 2 and 3 are left, so the new row takes ID 4 again. IDs are reused after a delete, which
  // is why a span remembered from before cannot be relied on.
  logEvents(1);
  EXPECT_EQ(stored(), "2,3,4");
  ASSERT_EQ(raw.exec("INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, "
                     "is_realtime) VALUES ('x', 1, 1, x'00', 0), ('x', 1, 1, x'00', 0), "
                     "('x', 1, 1, x'00', 0)"),
            0);
  // The second connection added rows 5 to 7, making six with 2 to 4. The trim removes 2 and 3,
  // keeps four, and the new event becomes row 8. A span carried over from the last insert would
  // have found nothing to delete.
  logEvents(1);
  EXPECT_EQ(lastDeleted, 2);
  EXPECT_EQ(stored(), "4,5,6,7,8");

  // So do rows this database deleted or rolled back, and a lower limit.
  ASSERT_TRUE(database_->deleteRawEventsWithMaxRowID(8, &error));
  // The table was emptied, so numbering starts at 1 again.
  logEvents(2);
  EXPECT_EQ(stored(), "1,2");
  // Both inserts run, and the final false makes the transaction roll back. Rows 3 and 4 existed
  // only inside it and must not be counted at the next trim.
  ASSERT_FALSE(database_->performTransaction([&] {
    return database_->insertRawEvent(event("_e", {}, when++), 1, false, &error) &&
           database_->insertRawEvent(event("_e", {}, when++), 1, false, &error) && false;
  }));
  // With a limit of 2 the trim keeps one row. Rows 1 and 2 are stored, so row 1 goes and the new
  // event becomes row 3, giving "2,3".
  useSettings({{"measurement.store.max_stored_events_per_app", "2"}});
  logEvents(1);
  EXPECT_EQ(lastDeleted, 1);
  EXPECT_EQ(stored(), "2,3");
}

// --- The upload queue ---

TEST_F(APMDatabaseFamiliesTest, QueuedBundlesAreReadOldestFirstWithinCountAndDecodedSize) {
  ASSERT_TRUE(database_);
  const std::int64_t now = static_cast<std::int64_t>(env_.now() * 1000);
  // 40000 is taken; adding 30000 gives 70000, over 65536, and the read ends there, although the
  // 10000 after it would still fit. A first bundle of 100000 is returned despite the limit, as
  // otherwise it would block the queue for good. 30000 + 30000 + 5000 = 65000 fits whole.
  struct Case {
    std::vector<std::size_t> sizes;
    std::int64_t countLimit;
    std::int64_t sizeLimit;
    std::vector<std::size_t> taken;  // positions
  } cases[] = {
      {{40000, 30000, 10000}, 10, 65536, {0}},
      {{100000}, 10, 65536, {0}},
      {{100, 100, 100, 100, 100}, 2, 65536, {0, 1}},
      {{30000, 30000, 5000}, 10, 65536, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    platform::ErrorPtr error;
    // Empties the queue between cases, so row IDs start at 1 and a bundle's position is its row ID
    // less one.
    ASSERT_TRUE(database_->reset(&error));
    std::vector<std::int64_t> rowIDs;
    for (const auto size : c.sizes) {
      auto bundle = bundleOfSize(size, now);
      ASSERT_TRUE(bundle);
      ASSERT_TRUE(database_->insertBundle(bundle.get(), false, &error)) << describe(error);
    }
    // The size limit has to count decoded bytes. The padding is one repeated letter and compresses
    // to very little, so a limit on the stored size would let all of these bundles through.
    const auto read = database_->queryBundlesWithCountLimit(c.countLimit, c.sizeLimit, &error);
    ASSERT_TRUE(read);
    std::vector<std::size_t> taken;
    for (const auto& queued : *read) {
      taken.push_back(static_cast<std::size_t>(queued.rowID - 1));
      EXPECT_EQ(queued.bundle->protoBuffer()->size(), c.sizes[taken.back()]);
    }
    EXPECT_EQ(taken, c.taken) << c.sizes.size() << " bundles, limit " << c.sizeLimit;
  }
}

TEST_F(APMDatabaseFamiliesTest, ABundleIsStoredCompressedAndRefusedWithoutItsKeyFields) {
  ASSERT_TRUE(database_);
  const std::int64_t now = static_cast<std::int64_t>(env_.now() * 1000);
  // The end lies 1.5 seconds after the clock and is given in milliseconds. The table holds seconds
  // as a real, hence 1700000001.5 below.
  auto bundle = bundleOfSize(500, now + 1500);
  NANOSetInt32(bundle.get(), Bundle::kRetryCount, 3);
  platform::ErrorPtr error;
  ASSERT_TRUE(database_->insertBundle(bundle.get(), true, &error));
  RawConnection raw(path());
  // The data column must begin with 1F8B, the two bytes that open a gzip stream. The retry count
  // and the realtime flag are columns of their own, so they can be read without inflating the
  // bundle.
  EXPECT_EQ(raw.rows("SELECT rowid, bundle_end_timestamp, is_realtime, retry_count, "
                     "substr(hex(data), 1, 4) FROM queue"),
            "1|1700000001.5|1|3|1F8B");
  EXPECT_TRUE(reported(12018));
  EXPECT_EQ(database_->containsRealtimeBundlesWithError(&error), true);
  EXPECT_EQ(database_->queryLatestBundleTime(&error), 1'700'000'001.5);

  // Each entry lacks one field that a queued row needs. Zero and a negative end time are refused
  // alike.
  struct Refused {
    std::string appID;
    std::int64_t endMillis;
    const char* message;
  } refused[] = {
      {"", now, "1: Failed to insert bundle without App ID"},
      {"com.example", 0, "1: Failed to insert bundle without valid timestamp"},
      {"com.example", -5, "1: Failed to insert bundle without valid timestamp"},
  };
  for (const auto& r : refused) {
    auto bad = APMPBMeasurementBundle::initWithMessageInfo();
    if (!r.appID.empty()) NANOSetString(bad.get(), Bundle::kAppId, r.appID);
    NANOSetInt64(bad.get(), Bundle::kEndTimestampMillis, r.endMillis);
    // Keeps the message from being empty whatever else it lacks, since an empty message is refused
    // earlier with the text checked further down.
    NANOSetString(bad.get(), Bundle::kOsVersion, "14.0");
    platform::ErrorPtr badError;
    EXPECT_FALSE(database_->insertBundle(bad.get(), false, &badError));
    EXPECT_EQ(describe(badError), r.message);
  }
  platform::ErrorPtr emptyError;
  EXPECT_FALSE(database_->insertBundle(APMPBMeasurementBundle::initWithMessageInfo().get(), false,
                                       &emptyError));
  EXPECT_EQ(describe(emptyError), "1: Failed to insert nil bundle");
  // None of the refused bundles left a row; only the first one is stored.
  EXPECT_EQ(raw.firstText("SELECT count(*) FROM queue"), "1");
}

// A counter at the largest int32 value stays there. Going one further would overflow, and the
// count is read back into an int32 field of the bundle.
TEST_F(APMDatabaseFamiliesTest, RetryCountersRiseByOneAndStopAtTheInt32Maximum) {
  ASSERT_TRUE(database_);
  const std::int64_t now = static_cast<std::int64_t>(env_.now() * 1000);
  platform::ErrorPtr error;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(database_->insertBundle(bundleOfSize(100, now).get(), false, &error));
  {
    RawConnection raw(path());
    ASSERT_EQ(raw.exec("UPDATE queue SET retry_count = 2147483647 WHERE rowid = 2"),
              platform::sqlite::kOk);
  }
  // Rows 1 and 3 go from 0 to 1 while row 2 stays at 2147483647 and does not fail the call for the
  // others. The second call raises row 1 alone, to 2.
  ASSERT_TRUE(database_->incrementRetryCounterForBundlesWithIDs({1, 2, 3}, &error))
      << describe(error);
  ASSERT_TRUE(database_->incrementRetryCounterForBundlesWithIDs({1}, &error));
  RawConnection raw(path());
  EXPECT_EQ(raw.rows("SELECT group_concat(retry_count) FROM queue"), "2,2147483647,1");
  EXPECT_TRUE(reported(12054));
  const auto read = database_->queryBundlesWithRowIDs({1, 3}, &error);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  // The bundles were queued without a count, so the value in the message read back has to follow
  // the raised counter.
  EXPECT_EQ(NANOGetInt32(read->at(0).bundle.get(), Bundle::kRetryCount), 2);
  EXPECT_EQ(NANOGetInt32(read->at(1).bundle.get(), Bundle::kRetryCount), 1);
  // The condition has one placeholder for each row ID; the values are bound separately.
  EXPECT_EQ(APMStatementConditionWithRowIDs({7}, &error), "rowid IN (?)");
  EXPECT_EQ(APMStatementConditionWithRowIDs({7, 8, 9}, &error), "rowid IN (?,?,?)");
  platform::ErrorPtr emptyError;
  // An empty list is an error here, not a call that does nothing.
  EXPECT_FALSE(database_->incrementRetryCounterForBundlesWithIDs({}, &emptyError));
  EXPECT_EQ(describe(emptyError), "1: Failed to increment retry counter");
  ASSERT_TRUE(database_->deleteBundlesWithRowIDs({1, 3}, &error));
  EXPECT_EQ(raw.rows("SELECT rowid FROM queue"), "2");
}

// The bundles the service took are named by their row number, end and stored size, so that a
// later database (a reset, a damaged file replaced) whose rows took the same numbers keeps them.
TEST_F(APMDatabaseFamiliesTest, BundlesAreDeletedByKeyOnlyWhereTheWholeKeyMatches) {
  ASSERT_TRUE(database_);
  const std::int64_t now = static_cast<std::int64_t>(env_.now() * 1000);
  platform::ErrorPtr error;
  // The ends differ by one millisecond from row to row, so the end time in each key belongs to one
  // row only.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(database_->insertBundle(bundleOfSize(100, now + i).get(), false, &error));
  const auto read = database_->queryBundlesWithCountLimit(10, 1 << 20, &error);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 3u);
  RawConnection raw(path());
  // The key read with a bundle is its row's.
  for (const auto& queued : *read) {
    const std::string row = std::to_string(queued.rowID);
    EXPECT_EQ(queued.key.rowID, queued.rowID);
    // Row 1 was queued with the end now, row 2 with now + 1, hence the row ID less one. The key
    // holds seconds, so one millisecond appears as 0.001.
    EXPECT_EQ(queued.key.endTimestamp, static_cast<double>(now + queued.rowID - 1) / 1000.0);
    // The size in the key is that of the compressed blob in the table, not the 100 bytes of the
    // decoded bundle.
    EXPECT_EQ(std::to_string(queued.key.storedSize),
              raw.firstText("SELECT length(data) FROM queue WHERE rowid = " + row));
  }
  const APMQueuedBundleKey first = (*read)[0].key;
  const APMQueuedBundleKey second = (*read)[1].key;
  // The first three keys differ from row 2 in exactly one part, and each must leave all rows in
  // place. A key that matches nothing is still a successful delete. The cases run in order on the
  // same queue, with the matching key last.
  const struct {
    const char* what;
    APMQueuedBundleKey key;
    const char* left;
  } cases[] = {
      {"another end", {second.rowID, second.endTimestamp + 0.001, second.storedSize}, "1,2,3"},
      {"another size", {second.rowID, second.endTimestamp, second.storedSize + 1}, "1,2,3"},
      {"no such row", {9, second.endTimestamp, second.storedSize}, "1,2,3"},
      {"the row itself", second, "1,3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(database_->deleteBundlesWithKeys({c.key}, &error)) << describe(error);
    EXPECT_EQ(raw.rows("SELECT group_concat(rowid) FROM queue"), c.left);
  }
  // Row 2 is already gone, and its key does not keep row 1 from being deleted or make the call
  // fail.
  ASSERT_TRUE(database_->deleteBundlesWithKeys({first, second}, &error));
  EXPECT_EQ(raw.rows("SELECT group_concat(rowid) FROM queue"), "3");
  platform::ErrorPtr emptyError;
  // As with the retry counters, an empty list is an error.
  EXPECT_FALSE(database_->deleteBundlesWithKeys({}, &emptyError));
  EXPECT_TRUE(emptyError);
}

// A long list of keys (an upload may carry up to 10,000 bundles) is deleted whole: past a few
// hundred keys one statement could not be prepared, and the delete failed on every try. The
// statements it takes share one transaction: when one fails, the rows of the others stay too.
TEST_F(APMDatabaseFamiliesTest, AnyNumberOfKeysIsDeletedTogetherOrNotAtAll) {
  ASSERT_TRUE(database_);
  const std::int64_t now = static_cast<std::int64_t>(env_.now() * 1000);
  platform::ErrorPtr error;
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(database_->insertBundle(bundleOfSize(100, now + i).get(), false, &error));
  const auto read = database_->queryBundlesWithCountLimit(10, 1 << 20, &error);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 6u);
  // Takes the row ID, which starts at 1, and turns it into the index in the list that was read.
  const auto key = [&](std::size_t row) { return (*read)[row - 1].key; };
  RawConnection raw(path());
  constexpr std::size_t kKeys = 1500;
  // Makes sure that 1500 keys need at least three statements, so the first and the last key fall
  // into different ones. If the number of keys per statement is raised far enough, this stops the
  // build instead of letting the test check less.
  static_assert(kKeys > 2 * APMDatabaseBundleKeysPerDelete);
  // Keys of rows that do not exist, with those of rows that do among them: in the first and the
  // last statement.
  const auto keysNaming = [&](const APMQueuedBundleKey& atFirst, const APMQueuedBundleKey& atLast) {
    std::vector<APMQueuedBundleKey> keys;
    for (std::size_t i = 0; i < kKeys; ++i)
      keys.push_back({static_cast<std::int64_t>(1000 + i), key(1).endTimestamp, 100});
    keys.front() = atFirst;
    keys.back() = atLast;
    return keys;
  };
  // Row 3 under another size: a row of another key, which stays.
  const APMQueuedBundleKey otherOf3{3, key(3).endTimestamp, key(3).storedSize + 1};
  auto keys = keysNaming(key(1), key(2));
  // Placed at position 750, with hundreds of keys on either side.
  keys[kKeys / 2] = otherOf3;
  ASSERT_TRUE(database_->deleteBundlesWithKeys(keys, &error)) << describe(error);
  EXPECT_EQ(raw.rows("SELECT group_concat(rowid) FROM queue"), "3,4,5,6");

  // The last statement fails: the first one's row comes back with the transaction.
  ASSERT_EQ(raw.exec("CREATE TRIGGER refuse_six BEFORE DELETE ON queue WHEN old.rowid = 6 "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
            0);
  platform::ErrorPtr refused;
  EXPECT_FALSE(database_->deleteBundlesWithKeys(keysNaming(key(5), key(6)), &refused));
  EXPECT_TRUE(refused);
  EXPECT_EQ(raw.rows("SELECT group_concat(rowid) FROM queue"), "3,4,5,6");
  ASSERT_EQ(raw.exec("DROP TRIGGER refuse_six;"), 0);
  // The same keys succeed once the trigger is gone, so the failed attempt left nothing behind that
  // blocks a later one.
  ASSERT_TRUE(database_->deleteBundlesWithKeys(keysNaming(key(5), key(6)), &error))
      << describe(error);
  EXPECT_EQ(raw.rows("SELECT group_concat(rowid) FROM queue"), "3,4");
}

// An outdated bundle is still accepted into the queue. It is removed only by a purge that is due,
// and the time of the last purge decides when that is.
TEST_F(APMDatabaseFamiliesTest, AnOldBundleIsStoredWithAWarningAndGoesAtTheNextDuePurge) {
  ASSERT_TRUE(database_);
  platform::ErrorPtr error;
  const double fortyDays = 40 * 86400;
  const auto old = bundleOfSize(200, static_cast<std::int64_t>((env_.now() - fortyDays) * 1000));
  ASSERT_TRUE(database_->insertBundle(old.get(), false, &error));  // runs the first purge
  EXPECT_TRUE(reported(12016));
  ASSERT_TRUE(database_->insertBundle(bundleOfSize(200, env_.now() * 1000).get(), false, &error));
  EXPECT_EQ(database_->maybeDeleteStaleData(&error), false);  // within the interval
  RawConnection raw(path());
  // Both rows are there: the old bundle survived the purge that its own insert ran, and the second
  // purge was not due yet.
  EXPECT_EQ(raw.firstText("SELECT count(*) FROM queue"), "2");
  // One second more than a day, so the interval since the first purge has passed.
  env_.advance(86401);
  EXPECT_EQ(database_->maybeDeleteStaleData(&error), true);
  EXPECT_EQ(raw.rows("SELECT rowid FROM queue"), "2");
  // The time of the purge is kept in the persisted configuration, not in the database. It makes
  // the next call at the same moment return false.
  EXPECT_EQ(config_->lastDeleteStaleBundlesTimestamp(), env_.now());
  EXPECT_EQ(database_->maybeDeleteStaleData(&error), false);
}

TEST_F(APMDatabaseFamiliesTest, AQueuedRowThatInflatesPast64MiBIsSkippedLikeADamagedOne) {
  ASSERT_TRUE(database_);
  platform::ErrorPtr error;
  const std::int64_t now = static_cast<std::int64_t>(env_.now() * 1000);
  ASSERT_TRUE(database_->insertBundle(bundleOfSize(100, now).get(), false, &error));
  // One byte above the allowed decoded size. A run of zeros compresses to under 1 MiB, as checked
  // below, so the size of the row does not give away how large it becomes.
  const platform::Bytes huge(APMDatabaseQueuedBundleMaxInflatedSize + 1, 0);
  const auto bomb = GULGzip::gul_dataByGzippingData(huge, &error);
  ASSERT_TRUE(bomb);
  ASSERT_LT(bomb->size(), 1u << 20);
  {
    RawConnection raw(path());
    // Row 2 inflates past the limit and row 3 is a gzip stream that ends inside its header. Good
    // bundles take rows 1 and 4, so the read has to get past both to find the last one.
    ASSERT_EQ(raw.exec("INSERT INTO queue (data, bundle_end_timestamp, retry_count) VALUES (x'" +
                       hex(*bomb) + "', 1700000000, 0), (x'1F8B0800', 1700000000, 0)"),
              platform::sqlite::kOk);
  }
  ASSERT_TRUE(database_->insertBundle(bundleOfSize(120, now).get(), false, &error));
  const auto read = database_->queryBundlesWithCountLimit(10, 1 << 20, &error);
  ASSERT_TRUE(read);
  std::vector<std::int64_t> ids;
  for (const auto& queued : *read)
    ids.push_back(queued.rowID);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 4}));
  const APMSqliteRecord row{{Value("rowid"), Value(std::int64_t{2})},
                            {Value("data"), Value(*bomb)}};
  platform::ErrorPtr rowError;
  // Converted alone, the same row gives an error with code 2. The queue read leaves such a row out
  // and goes on.
  EXPECT_FALSE(APMBundleRowIDSinglePair(row, &rowError));
  ASSERT_TRUE(rowError);
  EXPECT_EQ(rowError->code, 2);
}

// --- User attributes and conditional user properties ---

TEST_F(APMDatabaseFamiliesTest, UserAttributesKeepTheirValueKindsAndTheTableLimit) {
  ASSERT_TRUE(database_);
  platform::ErrorPtr error;
  const APMUserAttribute text("app", "color", *APMValue::initWithString("blue"), 10);
  // Zero is a value like any other; only an empty string is refused further down.
  const APMUserAttribute integer("app", "level", APMValue(std::int64_t{0}), 11);
  const APMUserAttribute real("auto", "_ltv_EUR", APMValue(2.5), 12);
  const APMUserAttribute newer("auto", "_ltv_USD", APMValue(1.0), 13);
  for (const auto* attribute : {&text, &integer, &real, &newer})
    ASSERT_TRUE(database_->updateUserAttribute(attribute, &error)) << describe(error);
  RawConnection raw(path());
  // typeof shows that text, integer and real keep their kinds in the one value column, so they
  // come back as the same kind.
  EXPECT_EQ(raw.rows("SELECT name, typeof(value), origin FROM user_attributes ORDER BY rowid"),
            "color|text|app\nlevel|integer|app\n_ltv_EUR|real|auto\n_ltv_USD|real|auto");
  platform::ErrorPtr emptyError;
  const APMUserAttribute empty("app", "empty", *APMValue::initWithString(""), 1);
  EXPECT_FALSE(database_->updateUserAttribute(&empty, &emptyError));
  EXPECT_EQ(describe(emptyError), "1: Received empty string value for user property");

  const auto read = database_->userAttributeWithName("level", &error);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value(), APMValue(std::int64_t{0}));
  EXPECT_EQ(read->origin(), "app");
  EXPECT_EQ(database_->publicUserAttributeCount(&error), 2);
  EXPECT_EQ(database_->userAttributeCountForOrigin("auto", &error), 2);
  EXPECT_EQ(database_->containsUserAttributeWithName("color", &error), true);
  // The expected answer is empty where the call must fail, which is the case for a list without
  // names. "colo" checks that names are compared whole and not as prefixes of "color".
  const struct {
    std::vector<std::string> names;
    std::optional<bool> expected;
  } anyCases[] = {
      {{"color"}, true},           {{"_sid", "_sno"}, false}, {{"_sid", "level", "_se"}, true},
      {{"_se", "_ltv_USD"}, true}, {{"colo"}, false},         {{}, std::nullopt},
  };
  for (const auto& c : anyCases) {
    platform::ErrorPtr anyError;
    EXPECT_EQ(database_->containsAnyUserAttributeWithNames(c.names, &anyError), c.expected)
        << c.names.size() << " names";
    // An error must come with an empty answer and only then: a plain "no" carries none.
    EXPECT_EQ(static_cast<bool>(anyError), !c.expected.has_value());
  }
  const auto ltv = database_->allLifetimeValueUserAttributes(&error);
  ASSERT_TRUE(ltv);
  ASSERT_EQ(ltv->size(), 2u);
  // The newest comes first: "_ltv_USD" was set at 13 and "_ltv_EUR" at 12, although it was stored
  // after it.
  EXPECT_EQ(ltv->front()->name(), "_ltv_USD");
  const auto visible = database_->userAttributesIncludingInternal(false, &error);
  ASSERT_TRUE(visible);
  EXPECT_EQ(visible->size(), 2u);
  EXPECT_EQ(database_->userAttributesIncludingInternal(true, &error)->size(), 4u);

  ASSERT_TRUE(database_->performTransaction([&] {
    // 996 fillers and the four attributes from above make 1000 rows, which fills the table.
    for (int i = 0; i < 996; ++i) {
      const APMUserAttribute filler("app", "p" + std::to_string(i), APMValue(std::int64_t{i}), 1);
      if (!database_->updateUserAttribute(&filler, &error)) return false;
    }
    return true;
  }));
  // A full table still accepts a new value for a name it holds, because no row is added. The next
  // attribute has a new name and would be row 1001, so it is refused.
  const APMUserAttribute changed("app", "color", *APMValue::initWithString("red"), 20);
  EXPECT_TRUE(database_->updateUserAttribute(&changed, &error));
  platform::ErrorPtr fullError;
  const APMUserAttribute extra("app", "one_more", APMValue(std::int64_t{1}), 20);
  EXPECT_FALSE(database_->updateUserAttribute(&extra, &fullError));
  EXPECT_EQ(describe(fullError), "2: Failed to insert data type. Table is full");
  EXPECT_EQ(raw.rows("SELECT value FROM user_attributes WHERE name = 'color'"), "red");
}

TEST_F(APMDatabaseFamiliesTest, ConditionalPropertiesRoundTripAndSelectByTimeAndLiteralPrefix) {
  ASSERT_TRUE(database_);
  platform::ErrorPtr error;
  const double now = env_.now();
  // One time serves as creation and trigger time, and one length as trigger timeout and time to
  // live. Whether a property times out or expires then depends on its active flag alone.
  const auto store = [&](const std::string& name, const std::string& origin, bool active,
                         double created, double timeout, const std::string& trigger) {
    APMConditionalUserProperty property;
    property.setName(name);
    property.setOrigin(origin);
    property.setValue(APMValue(std::int64_t{1}));
    property.setActive(active);
    property.setCreationTimestamp(created);
    property.setTriggeredTimestamp(created);
    property.setTriggerTimeout(timeout);
    property.setTimeToLive(timeout);
    property.setTriggerEventName(trigger);
    return database_->updateConditionalUserProperty(&property, &error);
  };
  EXPECT_EQ(database_->containsConditionalUserProperties(&error), false);
  ASSERT_TRUE(store("user_a", "app", false, now - 10, 5, ""));
  EXPECT_EQ(database_->containsConditionalUserProperties(&error), true);
  ASSERT_TRUE(store("USER_b", "App", false, now - 10, 20, "level_up"));
  ASSERT_TRUE(store("userX1", "app", true, now - 10, 5, ""));
  ASSERT_TRUE(store("other", "a%", true, now - 1, 5, ""));

  // Sorts by bytes, which puts "USER_b" before "user_a". A failed read also appears as an empty
  // list here, so an expected empty list does not by itself prove that the read succeeded.
  const auto names = [](const std::optional<APMDatabase::ConditionalUserProperties>& found) {
    std::vector<std::string> out;
    for (const auto& property : found.value_or(APMDatabase::ConditionalUserProperties{}))
      out.push_back(property->name());
    std::sort(out.begin(), out.end());
    return out;
  };
  using Names = std::vector<std::string>;
  // An inactive property times out and an active one expires. "user_a" is 10 seconds old with 5
  // allowed, while "USER_b" has 20. Of the active ones, "userX1" is 10 seconds past its trigger
  // with 5 to live, and "other" only 1 second.
  EXPECT_EQ(names(database_->timedOutConditionalUserPropertiesWithError(&error)), Names{"user_a"});
  EXPECT_EQ(names(database_->expiredConditionalUserPropertiesWithError(&error)), Names{"userX1"});
  EXPECT_EQ(names(database_->triggeredConditionalUserPropertiesWithEventName("level_up", &error)),
            Names{"USER_b"});
  // Case does not matter for prefix or origin, an empty string sets no restriction, and the LIKE
  // wildcards stand for themselves. So "user_" does not match "userX1", "%" matches nothing, and
  // the origin "a%" finds only the property stored with exactly that origin.
  struct Case {
    const char* prefix;
    const char* origin;
    Names expected;
  } cases[] = {
      {"user_", "", {"USER_b", "user_a"}},
      {"user", "", {"USER_b", "userX1", "user_a"}},
      {"user_", "APP", {"USER_b", "user_a"}},
      {"", "a%", {"other"}},
      {"%", "", {}},
      {"", "", {"USER_b", "other", "userX1", "user_a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(database_->conditionalUserPropertiesWithPrefix(c.prefix, c.origin, &error)),
              c.expected)
        << "prefix " << c.prefix << ", origin " << c.origin;
  }

  // The events and the trigger name come back; an absent trigger name is NULL.
  APMConditionalUserProperty full;
  full.setName("full");
  full.setOrigin("app");
  full.setValue(*APMValue::initWithString("v"));
  // The triggered and the expired event are set and the timed-out one is left out, so the row has
  // both stored and missing events.
  full.setTriggeredEvent(event("_e", {{Value("k"), Value("v")}}));
  full.setExpiredEvent(event("_s"));
  ASSERT_TRUE(database_->updateConditionalUserProperty(&full, &error));
  RawConnection raw(path());
  EXPECT_EQ(raw.rows("SELECT trigger_event_name IS NULL, timed_out_event IS NULL, typeof("
                     "triggered_event) FROM conditional_properties WHERE name = 'full'"),
            "1|1|blob");
  const auto read = database_->conditionalUserPropertyWithName("full", &error);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value(), APMValue::initWithString("v"));
  EXPECT_TRUE(read->triggerEventName().empty());
  ASSERT_TRUE(read->triggeredEvent());
  EXPECT_EQ(read->triggeredEvent()->name(), "_e");
  EXPECT_EQ(read->triggeredEvent()->parameters(), full.triggeredEvent()->parameters());
  // The NULL column comes back as no event, not as an empty one.
  EXPECT_FALSE(read->timedOutEvent());
  ASSERT_TRUE(read->expiredEvent());
  ASSERT_TRUE(database_->deleteConditionalUserPropertyWithName("full", &error));
  EXPECT_FALSE(database_->conditionalUserPropertyWithName("full", &error));
  EXPECT_EQ(database_->containsConditionalUserProperties(&error), true);
  for (const char* name : {"user_a", "USER_b", "userX1", "other"})
    ASSERT_TRUE(database_->deleteConditionalUserPropertyWithName(name, &error)) << name;
  EXPECT_EQ(database_->containsConditionalUserProperties(&error), false);
}

// The "none stored" answers of the look-ups run for every event are kept between events; each
// way rows can come back must end them.
TEST_F(APMDatabaseFamiliesTest, ANoneStoredAnswerHoldsOnlyWhileTheRowsStayAsTheyWere) {
  ASSERT_TRUE(database_);
  platform::ErrorPtr error;
  const std::vector<std::string> session{"_sid", "_se"};
  // Asks the database anew at each call, as do the helpers below, so every expectation tests
  // whatever answer is remembered at that point.
  const auto anySession = [&] {
    return database_->containsAnyUserAttributeWithNames(session, &error);
  };
  const auto setAttribute = [&](const std::string& name) {
    const APMUserAttribute attribute("auto", name, APMValue(std::int64_t{1}), 10);
    return database_->updateUserAttribute(&attribute, &error);
  };
  const auto setProperty = [&](const std::string& name) {
    APMConditionalUserProperty property;
    property.setName(name);
    property.setOrigin("app");
    property.setValue(APMValue(std::int64_t{1}));
    return database_->updateConditionalUserProperty(&property, &error);
  };
  const auto anyProperty = [&] { return database_->containsConditionalUserProperties(&error); };
  const auto named = [&](const std::string& name) {
    return database_->userAttributeWithName(name, &error) != nullptr;
  };

  // These first questions give the database "none stored" answers to keep. The inserts that follow
  // must put an end to them.
  EXPECT_EQ(anySession(), false);
  EXPECT_EQ(anyProperty(), false);
  EXPECT_FALSE(named("_se"));
  {
    SCOPED_TRACE("rows stored");
    ASSERT_TRUE(setAttribute("_se"));
    ASSERT_TRUE(setProperty("p"));
    EXPECT_EQ(anySession(), true);
    EXPECT_EQ(anyProperty(), true);
    EXPECT_TRUE(named("_se"));
  }
  {
    SCOPED_TRACE("rows deleted in a transaction that is rolled back");
    // Inside the transaction the rows are gone and "none" is right. The rollback brings them back
    // without any insert, so dropping remembered answers on inserts alone would not be enough.
    EXPECT_FALSE(database_->performTransaction([&] {
      EXPECT_TRUE(database_->deleteUserAttributeWithName("_se", &error));
      EXPECT_TRUE(database_->deleteConditionalUserPropertyWithName("p", &error));
      EXPECT_EQ(anySession(), false);
      EXPECT_EQ(anyProperty(), false);
      EXPECT_FALSE(named("_se"));
      return false;
    }));
    EXPECT_EQ(anySession(), true);
    EXPECT_EQ(anyProperty(), true);
    EXPECT_TRUE(named("_se"));
  }
  {
    SCOPED_TRACE("rows deleted, then another name stored");
    ASSERT_TRUE(database_->deleteUserAttributeWithName("_se", &error));
    EXPECT_EQ(anySession(), false);
    EXPECT_FALSE(named("_se"));
    // A row under another name must not turn "_se" into a hit, and the answer for one set of names
    // must not be used for another: asking for "_other" right afterwards has to find it.
    ASSERT_TRUE(setAttribute("_other"));
    EXPECT_EQ(anySession(), false);
    EXPECT_FALSE(named("_se"));
    EXPECT_TRUE(named("_other"));
    EXPECT_EQ(database_->containsAnyUserAttributeWithNames({"_other"}, &error), true);
    ASSERT_TRUE(setAttribute("_sid"));
    EXPECT_EQ(anySession(), true);
  }
  {
    SCOPED_TRACE("a reset empties, rows stored after it are seen");
    // The reset removes "_sid", which was just found, so the positive answer has to end too. The
    // rows stored after it must then end the new "none" answers.
    ASSERT_TRUE(database_->reset(&error));
    EXPECT_EQ(anySession(), false);
    EXPECT_EQ(anyProperty(), false);
    EXPECT_FALSE(named("_sid"));
    ASSERT_TRUE(setAttribute("_sid"));
    ASSERT_TRUE(setProperty("q"));
    EXPECT_TRUE(named("_sid"));
    EXPECT_EQ(anySession(), true);
    EXPECT_EQ(anyProperty(), true);
  }
}

// The two look-ups remember opposite things: for aggregates that a name is stored, for the
// on-device values that one is absent. Each step therefore changes both tables and asks about
// both.
TEST_F(APMDatabaseFamiliesTest, KnownAggregatesAndAbsentODMValuesFollowEveryChangeOfTheirRows) {
  ASSERT_TRUE(database_);
  platform::ErrorPtr error;
  // Requires that the read gives no error, so false means "not stored". The last step reads
  // without this helper because it expects an error.
  const auto aggregated = [&](const std::string& name) {
    platform::ErrorPtr readError;
    const bool found = database_->containsEventAggregatesWithName(name, &readError);
    EXPECT_FALSE(readError) << name;
    return found;
  };
  const auto storeAggregates = [&](const std::string& name) {
    const auto aggregates = APMEventAggregates::initWithName(name, 1, 1, 0, 1.5);
    return aggregates && database_->updateEventAggregates(aggregates.get(), &error);
  };
  const auto odm = [&] {
    platform::ErrorPtr readError;
    const auto row = database_->ODMValueWithName(APMDatabaseODM1Value, &readError);
    EXPECT_FALSE(readError);
    return row.has_value();
  };

  EXPECT_FALSE(aggregated("level_up"));
  EXPECT_FALSE(odm());
  ASSERT_TRUE(storeAggregates("level_up"));
  ASSERT_TRUE(database_->updateODMValue("v", APMDatabaseODM1Value, 5, &error));
  EXPECT_TRUE(aggregated("level_up"));
  // Asked a second time because this answer may come from memory.
  EXPECT_TRUE(aggregated("level_up"));
  EXPECT_FALSE(aggregated("other"));
  EXPECT_TRUE(odm());
  {
    SCOPED_TRACE("all aggregates deleted, the value deleted");
    ASSERT_TRUE(database_->deleteAllEventAggregates(&error));
    ASSERT_TRUE(database_->deleteODMValueWithName(APMDatabaseODM1Value, &error));
    EXPECT_FALSE(aggregated("level_up"));
    EXPECT_FALSE(odm());
  }
  {
    SCOPED_TRACE("stored in a transaction that is rolled back");
    // Within the transaction both are found. After the rollback neither may be, although no delete
    // has run that would have cleared a remembered name.
    EXPECT_FALSE(database_->performTransaction([&] {
      EXPECT_TRUE(storeAggregates("level_up"));
      EXPECT_TRUE(database_->updateODMValue("v", APMDatabaseODM1Value, 5, &error));
      EXPECT_TRUE(aggregated("level_up"));
      EXPECT_TRUE(odm());
      return false;
    }));
    EXPECT_FALSE(aggregated("level_up"));
    EXPECT_FALSE(odm());
  }
  {
    SCOPED_TRACE("a row that no longer reads is an error again, not a remembered answer");
    ASSERT_TRUE(storeAggregates("level_up"));
    EXPECT_TRUE(aggregated("level_up"));
    // The row still exists, but its count is text and cannot be read. The answer becomes false
    // with an error, although the same question was answered with true just before.
    ASSERT_TRUE(database_->store()->executeSQL(
        "UPDATE events SET lifetime_count = 'x' WHERE name = 'level_up'", &error));
    platform::ErrorPtr readError;
    EXPECT_FALSE(database_->containsEventAggregatesWithName("level_up", &readError));
    EXPECT_TRUE(readError);
  }
}

TEST_F(APMDatabaseFamiliesTest, UserAttributesReadAgainShowEveryChangeOfTheirRows) {
  ASSERT_TRUE(database_);
  platform::ErrorPtr error;
  // Writes the attributes as "name=value;" in the order they are returned, so one string checks
  // the content, the order and the internal filter together.
  const auto names = [&](bool internal) {
    platform::ErrorPtr readError;
    const auto all = database_->userAttributesIncludingInternal(internal, &readError);
    EXPECT_FALSE(readError);
    std::string out;
    for (const auto& attribute : all.value_or(std::vector<std::shared_ptr<APMUserAttribute>>{}))
      out += attribute->name() + "=" + attribute->value().description() + ";";
    return out;
  };
  const auto set = [&](const std::string& name, std::int64_t value) {
    const APMUserAttribute attribute("app", name, APMValue(value), 10);
    return database_->updateUserAttribute(&attribute, &error);
  };
  EXPECT_EQ(names(true), "");
  ASSERT_TRUE(set("_fot", 1) && set("color", 2));
  EXPECT_EQ(names(true), "_fot=1;color=2;");
  EXPECT_EQ(names(false), "color=2;");
  {
    auto all = database_->userAttributesIncludingInternal(true, &error);
    ASSERT_TRUE(all);
    // Emptying the returned list must not affect what the database keeps for the next read.
    all->clear();  // the caller's copy
  }
  EXPECT_EQ(names(true), "_fot=1;color=2;");
  // The new value must show, and the attribute keeps its place in the order.
  ASSERT_TRUE(set("color", 3));
  EXPECT_EQ(names(true), "_fot=1;color=3;");
  EXPECT_FALSE(database_->performTransaction([&] {
    EXPECT_TRUE(database_->deleteUserAttributeWithName("_fot", &error));
    EXPECT_EQ(names(true), "color=3;");
    return false;
  }));
  EXPECT_EQ(names(true), "_fot=1;color=3;");
  // A delete sent straight to the store, past the attribute methods, must be noticed too.
  ASSERT_TRUE(
      database_->store()->executeSQL("DELETE FROM user_attributes WHERE name = 'color'", &error));
  EXPECT_EQ(names(true), "_fot=1;");
}

// --- Event aggregates ---

TEST_F(APMDatabaseFamiliesTest, AggregatesReadTheirStartValuesFromNullColumns) {
  ASSERT_TRUE(database_);
  platform::ErrorPtr error;
  // The arguments are the lifetime, current-bundle and current-session counts and the last fire
  // time. The other properties are left unset, and the query below shows how that is stored: NULL
  // for the sampled event ID, 1 for the sampling rate.
  auto aggregates = APMEventAggregates::initWithName("_e", 3, 2, 1, 5.5);
  ASSERT_TRUE(aggregates);
  ASSERT_TRUE(database_->updateEventAggregates(aggregates.get(), &error));
  RawConnection raw(path());
  EXPECT_EQ(raw.rows("SELECT last_sampled_complex_event_id IS NULL, last_sampling_rate FROM "
                     "events"),
            "1|1");
  aggregates->setLastSampledComplexEventID(42);
  aggregates->setLastSamplingRate(10);
  aggregates->setLastExemptFromSampling(true);
  aggregates->setLastBundledDay(19000);
  aggregates->setLastBundledTimestamp(4.5);
  ASSERT_TRUE(database_->updateEventAggregates(aggregates.get(), &error));
  const auto read = database_->eventAggregatesWithName("_e", &error);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->lastSampledComplexEventID(), 42);
  EXPECT_EQ(read->lastSamplingRate(), 10);
  EXPECT_TRUE(read->lastExemptFromSampling());
  EXPECT_EQ(read->lastBundledDay(), 19000);
  EXPECT_EQ(read->lastBundledTimestamp(), 4.5);
  EXPECT_EQ(read->currentSessionCount(), 1);

  // A row an older version wrote: only the elementary columns.
  ASSERT_EQ(raw.exec("INSERT INTO events (name, lifetime_count, current_bundle_count, "
                     "last_fire_timestamp) VALUES ('old', 4, 1, 2.0)"),
            platform::sqlite::kOk);
  const auto old = database_->eventAggregatesWithName("old", &error);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->lastSamplingRate(), 1);
  EXPECT_EQ(old->currentSessionCount(), 0);
  EXPECT_EQ(old->lastBundledDay(), 0);
  EXPECT_FALSE(old->lastExemptFromSampling());
  EXPECT_FALSE(old->lastSampledComplexEventID());
  // Only "old" counts as public; "_e" does not.
  EXPECT_EQ(database_->publicEventCount(&error), 1);
  ASSERT_TRUE(database_->clearCurrentSessionCounts(&error));
  // Clearing writes 0 into both rows, including the one whose session count was NULL.
  EXPECT_EQ(raw.rows("SELECT group_concat(current_session_count) FROM events"), "0,0");
  EXPECT_EQ(database_->allEventAggregates(&error)->size(), 2u);
}

// The write for a name already stored in the pass goes through a statement of its own: each state
// it writes must leave the same row, column by column and type by type, as the upsert does.
TEST_F(APMDatabaseFamiliesTest, ReplacingStoredAggregatesWritesTheRowTheUpsertWrites) {
  ASSERT_TRUE(database_);
  struct State {
    std::int32_t lifetime;
    std::optional<std::int64_t> complexEventID;
    bool exempt;
    double lastBundled;
  };
  // From state to state the event ID changes between absent and present, and the flag and the
  // bundled time go up and down again. A value left bound in a reused statement from the previous
  // write would show in the next row.
  const State states[] = {{1, std::nullopt, false, 0},
                          {2, 42, true, 4.25},
                          {3, std::nullopt, false, 7.5},
                          {4, 9, false, 0}};
  // quote() prints text in quotes, NULL as a word and a real with its decimal point, so a value
  // stored with another type differs even if the number is equal.
  const std::string dump =
      "SELECT quote(name), quote(lifetime_count), quote(current_bundle_count), "
      "quote(current_session_count), quote(last_fire_timestamp), quote(last_bundled_timestamp), "
      "quote(last_sampled_complex_event_id), quote(last_sampling_rate), "
      "quote(last_exempt_from_sampling), quote(last_bundled_day) FROM events";
  auto write = [&](bool replace) {
    std::vector<std::string> rows;
    platform::ErrorPtr error;
    // Both runs start from an empty table. The replacing run therefore also makes its first write
    // while no row of that name exists, and must still leave the same row as the upsert.
    EXPECT_TRUE(database_->reset(&error));
    for (const auto& state : states) {
      auto aggregates = APMEventAggregates::initWithName("level_up", state.lifetime, 2, 3, 5.5);
      aggregates->setLastSampledComplexEventID(state.complexEventID);
      aggregates->setLastExemptFromSampling(state.exempt);
      aggregates->setLastBundledTimestamp(state.lastBundled);
      aggregates->setLastSamplingRate(state.lifetime + 1);
      aggregates->setLastBundledDay(19000 + state.lifetime);
      const bool written = replace
                               ? database_->replaceStoredEventAggregates(aggregates.get(), &error)
                               : database_->updateEventAggregates(aggregates.get(), &error);
      EXPECT_TRUE(written) << describe(error);
      rows.push_back(RawConnection(path()).rows(dump));
    }
    return rows;
  };
  const auto upserted = write(false);
  // The second state traced: lifetime 2 gives a sampling rate of 2 + 1 = 3 and day 19000 + 2 =
  // 19002; 42 and 4.25 come from the state itself, and 2, 3 and 5.5 are the same in every write.
  EXPECT_EQ(upserted[1], "'level_up'|2|2|3|5.5|4.25|42|3|1|19002");
  EXPECT_EQ(upserted[2], "'level_up'|3|2|3|5.5|7.5|NULL|4|0|19003");
  EXPECT_EQ(write(true), upserted);

  // The same refusals as the upsert's record.
  platform::ErrorPtr error;
  EXPECT_FALSE(database_->replaceStoredEventAggregates(nullptr, &error));
  EXPECT_EQ(describe(error).substr(0, 3), "3: ");
}

TEST_F(APMDatabaseFamiliesTest, TheSnapshotRestoreKeepsACurrentFirstOpenOnlyWhenItHasNone) {
  ASSERT_TRUE(database_);
  // "_f" is counted up to 7 after the snapshot is saved. A snapshot without "_f", or with a count
  // of 0, must not erase that 7, while a saved count of 2 wins over it. "_e" returns to its saved
  // 5 in each case.
  struct Case {
    const char* name;
    std::optional<std::int32_t> savedFirstOpen;  // lifetime count of "_f" in the snapshot
    std::int32_t expectedFirstOpen;
  } cases[] = {{"no _f saved", std::nullopt, 7}, {"_f saved with 0", 0, 7}, {"_f saved", 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ErrorPtr error;
    ASSERT_TRUE(database_->reset(&error));
    ASSERT_TRUE(database_->updateEventAggregates(
        APMEventAggregates::initWithName("_e", 5, 0, 0, 1).get(), &error));
    if (c.savedFirstOpen) {
      ASSERT_TRUE(database_->updateEventAggregates(
          APMEventAggregates::initWithName("_f", *c.savedFirstOpen, 0, 0, 1).get(), &error));
    }
    ASSERT_TRUE(database_->createEventsSnapshotTable(&error)) << describe(error);
    // Counted while storage is denied.
    ASSERT_TRUE(database_->updateEventAggregates(
        APMEventAggregates::initWithName("_e", 9, 0, 0, 2).get(), &error));
    ASSERT_TRUE(database_->updateEventAggregates(
        APMEventAggregates::initWithName("_f", 7, 0, 0, 2).get(), &error));
    ASSERT_TRUE(database_->restoreFromEventsSnapshotTable(&error)) << describe(error);
    EXPECT_EQ(database_->eventAggregatesWithName("_e", &error)->lifetimeCount(), 5);
    EXPECT_EQ(database_->eventAggregatesWithName("_f", &error)->lifetimeCount(),
              c.expectedFirstOpen);
    RawConnection raw(path());
    // A successful restore uses the snapshot up. The rows cannot be applied a second time over
    // counts made later.
    EXPECT_EQ(raw.firstText("SELECT count(*) FROM events_snapshot"), "0");
  }
  // An empty snapshot leaves the aggregates as they are; a second save replaces the first.
  platform::ErrorPtr error;
  ASSERT_TRUE(database_->restoreFromEventsSnapshotTable(&error));
  EXPECT_EQ(database_->eventAggregatesWithName("_e", &error)->lifetimeCount(), 5);
  ASSERT_TRUE(database_->createEventsSnapshotTable(&error));
  ASSERT_TRUE(database_->updateEventAggregates(
      APMEventAggregates::initWithName("_e", 6, 0, 0, 2).get(), &error));
  ASSERT_TRUE(database_->createEventsSnapshotTable(&error));
  // The second save took the count 6, so it did not keep the older row. The total of two rows
  // below is one for "_e" and one for "_f".
  EXPECT_EQ(database_->eventAggregatesSnapshotWithName("_e", &error)->lifetimeCount(), 6);
  RawConnection raw(path());
  EXPECT_EQ(raw.firstText("SELECT count(*) FROM events_snapshot"), "2");
}

// The restore must be all or nothing. If the copy back fails after the live rows have been
// touched, both tables have to be as they were before.
TEST_F(APMDatabaseFamiliesTest, AFailedSnapshotRestoreKeepsTheCurrentAggregatesAndTheSnapshot) {
  ASSERT_TRUE(database_);
  platform::ErrorPtr error;
  ASSERT_TRUE(database_->updateEventAggregates(
      APMEventAggregates::initWithName("_e", 5, 0, 0, 1).get(), &error));
  ASSERT_TRUE(database_->createEventsSnapshotTable(&error));
  ASSERT_TRUE(database_->updateEventAggregates(
      APMEventAggregates::initWithName("_e", 9, 0, 0, 2).get(), &error));
  {
    // A snapshot whose rows no longer fit the live table: the copy back fails.
    RawConnection raw(path());
    // With one column more than the live table the saved rows can no longer be copied across.
    ASSERT_EQ(raw.exec("ALTER TABLE events_snapshot ADD COLUMN stray INTEGER"),
              platform::sqlite::kOk);
  }
  EXPECT_FALSE(database_->restoreFromEventsSnapshotTable(&error));
  EXPECT_TRUE(error);
  const auto current = database_->eventAggregatesWithName("_e", &error);
  ASSERT_TRUE(current);
  // The live count is still 9 and the snapshot still holds 5, so a later restore can succeed, as
  // it does below once the extra column is gone.
  EXPECT_EQ(current->lifetimeCount(), 9);
  EXPECT_EQ(database_->eventAggregatesSnapshotWithName("_e", &error)->lifetimeCount(), 5);

  // Inside a caller's transaction the restore nests and commits with it.
  {
    RawConnection raw(path());
    ASSERT_EQ(raw.exec("ALTER TABLE events_snapshot DROP COLUMN stray"), platform::sqlite::kOk);
  }
  ASSERT_TRUE(database_->performTransaction(
      [&] { return database_->restoreFromEventsSnapshotTable(&error); }));
  EXPECT_EQ(database_->eventAggregatesWithName("_e", &error)->lifetimeCount(), 5);
}

// The table holds at most 2000 names. At that size "e5" can still be updated, but a new name is
// refused with code 2.
TEST_F(APMDatabaseFamiliesTest, EventAggregatesRefuseANewNameWhenTwoThousandAreStored) {
  ASSERT_TRUE(database_);
  platform::ErrorPtr error;
  ASSERT_TRUE(database_->performTransaction([&] {
    for (int i = 0; i < 2000; ++i) {
      auto aggregates = APMEventAggregates::initWithName("e" + std::to_string(i), 1, 1, 1, 1);
      if (!database_->updateEventAggregates(aggregates.get(), &error)) return false;
    }
    return true;
  }));
  EXPECT_TRUE(database_->updateEventAggregates(
      APMEventAggregates::initWithName("e5", 2, 1, 1, 1).get(), &error));
  platform::ErrorPtr fullError;
  EXPECT_FALSE(database_->updateEventAggregates(
      APMEventAggregates::initWithName("new_one", 1, 1, 1, 1).get(), &fullError));
  EXPECT_EQ(describe(fullError), "2: Failed to insert data type. Table is full");
}

// --- Audience filters and results ---

TEST_F(APMDatabaseFamiliesTest, FilterFlagsComeFromTheStoredMessageNotTheColumn) {
  ASSERT_TRUE(database_);
  platform::ErrorPtr error;
  auto message = APMPBEventFilter::initWithMessageInfo();
  // The message is dynamic and says nothing about session scope. The filter built from it below is
  // given the opposite flags, so the values read back reveal which of the two was used.
  NANOSetInt32(message.get(), apmpb_field::EventFilter::kFilterId, 1);
  NANOSetString(message.get(), apmpb_field::EventFilter::kEventName, "_e");
  NANOSetBool(message.get(), apmpb_field::EventFilter::kDynamic, true);
  const platform::Bytes data = *message->protoBuffer();
  auto propertyMessage = APMPBPropertyFilter::initWithMessageInfo();
  NANOSetBool(propertyMessage.get(), apmpb_field::PropertyFilter::kSessionScoped, true);
  NANOSetString(propertyMessage.get(), apmpb_field::PropertyFilter::kPropertyName, "p");
  ASSERT_TRUE(database_->updateEventFilters(
      {APMEventFilter::initWithAudienceID(1, 1, "_e", data, true, false, false),
       APMEventFilter::initWithAudienceID(2, 1, "_e", {0xFF, 0xFF}, false, true, true)},
      &error))
      << describe(error);
  ASSERT_TRUE(database_->updatePropertyFilters(
      {APMPropertyFilter::initWithAudienceID(2, 2, "p", *propertyMessage->protoBuffer(), true,
                                             false, false)},
      &error));
  const auto filters = database_->eventFiltersForEventName("_e", &error);
  ASSERT_TRUE(filters);
  ASSERT_EQ(filters->size(), 2u);
  const auto& stored = *filters->at(0);
  EXPECT_EQ(stored.audienceID(), 1);
  EXPECT_FALSE(stored.isSessionScoped());
  EXPECT_TRUE(stored.isDynamic());
  EXPECT_EQ(stored.data(), data);
  EXPECT_FALSE(filters->at(1)->isDynamic());  // does not decode: all flags off
  EXPECT_TRUE(database_->propertyFiltersForPropertyName("p", &error)->front()->isSessionScoped());
  const auto scoped = database_->allSessionScopedFilters(&error);
  ASSERT_TRUE(scoped);
  // This list goes by the stored column and not by the message: filter 1 of audience 1 was given
  // as session scoped and is listed, although the read above calls it unscoped. Filter 2 of
  // audience 2 is the property filter.
  EXPECT_EQ(*scoped, (std::map<std::int32_t, std::vector<std::int32_t>>{{1, {1}}, {2, {2}}}));
  // Audience 2 has an event filter and a property filter but appears once.
  EXPECT_EQ(database_->allAudienceIDs(&error), (std::vector<std::int32_t>{1, 2}));

  ASSERT_TRUE(database_->deleteEventFilters({filters->at(0)}, &error));
  EXPECT_EQ(database_->eventFiltersForEventName("_e", &error)->size(), 1u);

  platform::ErrorPtr listError;
  // The second filter has no event name, so the call fails. The first one is stored all the same,
  // as the read below shows: the list is not written as a unit unless the caller puts it in a
  // transaction.
  EXPECT_FALSE(database_->updateEventFilters(
      {APMEventFilter::initWithAudienceID(3, 1, "_s", data, false, false, false),
       APMEventFilter::initWithAudienceID(3, 2, "", data, false, false, false)},
      &listError));
  EXPECT_EQ(describe(listError), "3: Received event filter with empty event name for getting "
                                 "dictionary representation");
  EXPECT_EQ(database_->eventFiltersForEventName("_s", &error)->size(), 1u);
}

// A name found without filters is answered from memory until the table changes in any way.
TEST_F(APMDatabaseFamiliesTest, ANameWithoutEventFiltersSeesEveryLaterChangeOfTheFilters) {
  ASSERT_TRUE(database_);
  platform::ErrorPtr error;
  auto message = APMPBEventFilter::initWithMessageInfo();
  NANOSetInt32(message.get(), apmpb_field::EventFilter::kFilterId, 1);
  NANOSetBool(message.get(), apmpb_field::EventFilter::kDynamic, true);
  const platform::Bytes data = *message->protoBuffer();
  const auto filter = [&](std::int32_t audienceID, const std::string& name) {
    return APMEventFilter::initWithAudienceID(audienceID, 1, name, data, false, true, false);
  };
  // The audience IDs read for `name`, "error" for a failed read.
  const auto audiences = [&](const std::string& name) {
    // Turns each outcome into text: the audience IDs, an empty string for a name without filters,
    // and "error" for a failed read. The last two must stay distinct.
    platform::ErrorPtr readError;
    const auto filters = database_->eventFiltersForEventName(name, &readError);
    if (!filters) return std::string("error");
    std::string out;
    for (const auto& row : *filters)
      out += std::to_string(row->audienceID()) + ";";
    return out;
  };
  // The message as a blob literal, for the steps that write rows with plain SQL.
  const std::string escaped = "X'" + hex(data) + "'";

  // A change followed by what must then be read for "level_up" and for "other". The table is not
  // reset between steps, so each expectation builds on the ones before it and the steps cannot be
  // reordered.
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* levelUp;
    const char* other;
  };
  const std::vector<Step> steps{
      {"nothing stored", [] {}, "", ""},
      {"a filter of another name",
       [&] { ASSERT_TRUE(database_->updateEventFilters({filter(1, "other")}, &error)); }, "", "1;"},
      {"a filter of the name",
       [&] { ASSERT_TRUE(database_->updateEventFilters({filter(2, "level_up")}, &error)); }, "2;",
       "1;"},
      {"its filters deleted",
       [&] { ASSERT_TRUE(database_->deleteEventFilters({filter(2, "level_up")}, &error)); }, "",
       "1;"},
      {"stored in a transaction that is rolled back",
       [&] {
         EXPECT_FALSE(database_->performTransaction([&] {
           EXPECT_TRUE(database_->updateEventFilters({filter(3, "level_up")}, &error));
           // Asked inside the transaction on purpose, so that an answer is formed from a row that
           // is about to disappear.
           EXPECT_EQ(audiences("level_up"), "3;");
           return false;
         }));
       },
       "", "1;"},
      {"deleted in a transaction that is rolled back",
       [&] {
         EXPECT_FALSE(database_->performTransaction([&] {
           EXPECT_TRUE(database_->store()->executeSQL("DELETE FROM event_filters", &error));
           // Here an empty answer is formed while the rows are deleted. If it outlived the
           // rollback, "other" would wrongly read as having no filters.
           EXPECT_EQ(audiences("other"), "");
           return false;
         }));
       },
       "", "1;"},
      {"a row written by a statement of its own",
       [&] {
         ASSERT_TRUE(database_->store()->executeSQL(
             "INSERT INTO event_filters (audience_id, filter_id, event_name, data, "
             "session_scoped) VALUES (4, 1, 'level_up', " +
                 escaped + ", 0)",
             &error));
       },
       "4;", "1;"},
      {"the table emptied at once",
       [&] { ASSERT_TRUE(database_->store()->executeSQL("DELETE FROM event_filters", &error)); },
       "", ""},
      {"a row written by another connection, seen from the next transaction",
       [&] {
         RawConnection raw(path());
         ASSERT_EQ(raw.exec("INSERT INTO event_filters (audience_id, filter_id, event_name, "
                            "data, session_scoped) VALUES (5, 1, 'level_up', " +
                            escaped + ", 0)"),
                   platform::sqlite::kOk);
         // The read takes place inside a transaction, which is where rows committed by another
         // connection come into view; the reads after the step must then find them as well.
         EXPECT_TRUE(database_->performTransaction([&] {
           EXPECT_EQ(audiences("level_up"), "5;");
           return true;
         }));
       },
       "5;", ""},
      {"a row without its keys is an error, not a remembered empty answer",
       [&] {
         // The text 'x' stands where the filter ID belongs. "other" was last answered as empty, so
         // this also shows that the new row ends that answer.
         ASSERT_TRUE(database_->store()->executeSQL(
             "INSERT INTO event_filters (audience_id, filter_id, event_name, data, "
             "session_scoped) VALUES (6, 'x', 'other', X'00', 0)",
             &error));
       },
       "5;", "error"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Asked twice: the second answer may come from memory.
    for (int ask = 0; ask < 2; ++ask) {
      EXPECT_EQ(audiences("level_up"), step.levelUp);
      EXPECT_EQ(audiences("other"), step.other);
    }
  }
}

TEST_F(APMDatabaseFamiliesTest, FilterResultsKeepAnEmptyPreviousResultAsNull) {
  ASSERT_TRUE(database_);
  platform::ErrorPtr error;
  // Audience 1 has no previous result and audience 2 has one. The missing one is written as NULL
  // rather than as an empty blob, and is read back as empty bytes.
  ASSERT_TRUE(database_->updateFilterResults(
      {APMFilterResult::initWithAudienceID(1, {0x08, 0x01}, {}),
       APMFilterResult::initWithAudienceID(2, {0x08, 0x03}, {0x08, 0x01})},
      &error));
  RawConnection raw(path());
  EXPECT_EQ(raw.rows("SELECT audience_id, previous_results IS NULL FROM audience_filter_values"),
            "1|1\n2|0");
  const auto one = database_->filterResultForAudienceID(1, &error);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->currentResults(), (platform::Bytes{0x08, 0x01}));
  EXPECT_TRUE(one->previousResults().empty());
  EXPECT_FALSE(database_->filterResultForAudienceID(9, &error));
  EXPECT_EQ(database_->allFilterResults(&error)->size(), 2u);
  // The same result is listed twice; the second mention finds no row and does not fail the call.
  ASSERT_TRUE(database_->deleteFilterResults({one, one}, &error));
  EXPECT_EQ(raw.rows("SELECT audience_id FROM audience_filter_values"), "2");
  platform::ErrorPtr emptyError;
  // An empty current result is refused with code 3, while an empty previous one is allowed.
  EXPECT_FALSE(database_->updateFilterResults({APMFilterResult::initWithAudienceID(3, {}, {})},
                                              &emptyError));
  EXPECT_EQ(emptyError->code, 3);
}

// SQLite columns accept values of other types, so a row may hold a key or a blob the writer here
// would not produce. The test fixes which of these rows are left out, which are read with gaps,
// and when the whole read fails.
TEST_F(APMDatabaseFamiliesTest, UntrustedAudienceRowsReadAsTheirKeysAndBlobsAllow) {
  ASSERT_TRUE(database_);
  platform::ErrorPtr error;
  auto message = APMPBEventFilter::initWithMessageInfo();
  NANOSetInt32(message.get(), apmpb_field::EventFilter::kFilterId, 1);
  NANOSetBool(message.get(), apmpb_field::EventFilter::kDynamic, true);
  const std::string data = hex(*message->protoBuffer());
  {
    RawConnection raw(path());
    // Rows for "e" that must be left out have the text 'x' as filter ID, 1099511627776 as audience
    // ID, which is 2 to the 40th and beyond int32, and 2.5, which is not whole. Audiences 1 and 4
    // have proper keys, the latter with an empty blob.
    ASSERT_EQ(
        raw.exec("INSERT INTO event_filters (audience_id, filter_id, event_name, data) VALUES "
                 "(1, 1, 'e', x'" +
                 data + "'), (2, 'x', 'e', x'" + data +
                 "'), "
                 "(1099511627776, 1, 'e', x'" +
                 data + "'), (3, 2.5, 'e', x'" + data + "'), (4, 1, 'e', x''), (5, 'x', 'bad', x'" +
                 data + "')"),
        platform::sqlite::kOk);
    ASSERT_EQ(raw.exec("INSERT INTO audience_filter_values VALUES (1, x'0801', NULL), "
                       "(2, 'text', x'0803'), (3, x'', NULL)"),
              platform::sqlite::kOk);
  }
  clearReports();
  // Rows without whole int32 keys are left out; an empty blob reads as no data, reported.
  const auto filters = database_->eventFiltersForEventName("e", &error);
  ASSERT_TRUE(filters) << describe(error);
  ASSERT_EQ(filters->size(), 2u);
  EXPECT_EQ(filters->at(0)->audienceID(), 1);
  EXPECT_TRUE(filters->at(0)->isDynamic());
  EXPECT_EQ(filters->at(1)->audienceID(), 4);
  EXPECT_TRUE(filters->at(1)->data().empty());
  EXPECT_FALSE(filters->at(1)->isDynamic());
  EXPECT_TRUE(reported(34004));
  // Every row of the name without its keys: an error, not an empty list.
  platform::ErrorPtr keysError;
  // The only row of this name has no usable key. An empty list would say that the name has no
  // filters, so the read must fail instead.
  EXPECT_EQ(database_->eventFiltersForEventName("bad", &keysError), std::nullopt);
  EXPECT_EQ(describe(keysError), "3: Received event filter row without its keys");

  const struct {
    std::int32_t audienceID;
    platform::Bytes current, previous;
  } results[] = {
      {1, {0x08, 0x01}, {}},
      {2, {}, {0x08, 0x03}},  // text where a blob belongs reads as none
      {3, {}, {}},
  };
  for (const auto& c : results) {
    SCOPED_TRACE(c.audienceID);
    // A value of the wrong type affects only its own column: audience 2 loses its current result
    // but keeps its previous one, and the record is still returned.
    const auto result = database_->filterResultForAudienceID(c.audienceID, &error);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->audienceID(), c.audienceID);
    EXPECT_EQ(result->currentResults(), c.current);
    EXPECT_EQ(result->previousResults(), c.previous);
  }
}

// A null result means two things: no such row, or a failed read. Only the error tells them apart,
// so a failing disk must set one.
TEST_F(APMDatabaseFamiliesTest, AFailingAudienceReadIsAnErrorNotAnEmptyAnswer) {
  ASSERT_TRUE(database_);
  platform::ErrorPtr error;
  ASSERT_TRUE(database_->updateFilterResults(
      {APMFilterResult::initWithAudienceID(1, {0x08, 0x01}, {})}, &error));
  ASSERT_TRUE(database_->updateEventFilters(
      {APMEventFilter::initWithAudienceID(1, 1, "e", {0x08, 0x01}, false, false, false)}, &error));
  {
    // Another connection's write makes the store read the file again.
    RawConnection raw(path());
    // The property filter itself is not read in this test.
    ASSERT_EQ(raw.exec("INSERT INTO property_filters VALUES (9, 9, 'p', x'01', 0)"),
              platform::sqlite::kOk);
  }
  // From here on reads from the file fail, so the queries below cannot complete from the data
  // stored above.
  fastDisk_.failReadsFrom = 4096;
  platform::ErrorPtr resultError, filterError;
  EXPECT_FALSE(database_->filterResultForAudienceID(1, &resultError));
  ASSERT_TRUE(resultError);
  EXPECT_EQ(resultError->code, 3);
  EXPECT_EQ(database_->eventFiltersForEventName("e", &filterError), std::nullopt);
  ASSERT_TRUE(filterError);
  EXPECT_EQ(filterError->code, 3);
  // Ends the fault. The read after it succeeds on the same database, so the failures left no
  // lasting state behind.
  fastDisk_.failReadsFrom = -1;
  EXPECT_TRUE(database_->filterResultForAudienceID(1, &error));
}

// --- Fingerprints, complex events, on-device-measurement values ---

TEST_F(APMDatabaseFamiliesTest, APurchaseFingerprintAnswersOnceUntilItIsPushedOut) {
  ASSERT_TRUE(database_);
  platform::ErrorPtr error;
  // True means the fingerprint was new and has been stored, false that it is already there. An
  // empty fingerprint is answered with false as well.
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint("first", &error), true);
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint("first", &error), false);
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint("", &error), false);
  ASSERT_TRUE(database_->performTransaction([&] {
    // With "first" that makes 1002 fingerprints for a table that keeps 1000. The oldest are pushed
    // out as new ones come, so "first" is gone and counts as new again below.
    for (int i = 0; i < 1001; ++i) {
      if (database_->insertIfNotDuplicatePurchaseFingerprint("p" + std::to_string(i), &error) !=
          true) {
        return false;
      }
    }
    return true;
  }));
  RawConnection raw(path());
  EXPECT_EQ(raw.firstText("SELECT count(*) FROM purchase_transactions"), "1000");
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint("first", &error), true);

  ASSERT_TRUE(database_->performTransaction([&] {
    // Unlike the fingerprints, subscriptions are not trimmed as they are inserted: all 1005 stay
    // until the explicit delete, which removes the 5 above the limit.
    for (int i = 0; i < 1005; ++i) {
      if (database_->insertIfNotDuplicateSubscriptionID("s" + std::to_string(i), &error) != true) {
        return false;
      }
    }
    return true;
  }));
  EXPECT_EQ(database_->insertIfNotDuplicateSubscriptionID("s3", &error), false);
  EXPECT_EQ(database_->deleteSubscriptionsOverLimit(&error), 5);
  // Of these three only "s5" may be left. The smallest ID being "s5" shows that "s0" and "s4",
  // stored earlier, are gone.
  EXPECT_EQ(raw.firstText("SELECT min(subscription_id) FROM subscriptions WHERE subscription_id "
                          "IN ('s0', 's4', 's5')"),
            "s5");
}

TEST_F(APMDatabaseFamiliesTest, ComplexEventsAndOnDeviceValues) {
  ASSERT_TRUE(database_);
  platform::ErrorPtr error;
  auto main = event("_e", {{Value("_eid"), Value(std::int64_t{77})}});
  // Stores the main event under its event ID together with the number of children. Both come back
  // as one pair.
  ASSERT_TRUE(
      database_->updateComplexEventForAudienceEvaluationWithEventID(77, 3, main.get(), &error));
  const auto pair = database_->mainEventAndChildCountPairWithEventID(77, &error);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first->name(), "_e");
  EXPECT_EQ(pair->first->parameters(), main->parameters());
  EXPECT_EQ(pair->second, 3);
  platform::ErrorPtr unknown;
  // An unknown event ID gives no pair and no error, so a caller can tell it from a failed read.
  EXPECT_FALSE(database_->mainEventAndChildCountPairWithEventID(78, &unknown));
  EXPECT_FALSE(unknown);
  ASSERT_TRUE(database_->deleteComplexEventForAudienceEvaluationWithEventID(77, &error));
  EXPECT_FALSE(database_->mainEventAndChildCountPairWithEventID(77, &error));

  // Ten names fill this table. The eleventh is refused below, while a new value for "n3" is still
  // accepted because its row exists.
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(database_->updateODMValue("v", "n" + std::to_string(i), 1, &error));
  platform::ErrorPtr fullError;
  EXPECT_FALSE(database_->updateODMValue("v", APMDatabaseODM1Value, 1, &fullError));
  EXPECT_EQ(describe(fullError), "2: Failed to insert data type. Table is full");
  ASSERT_TRUE(database_->updateODMValue("w", "n3", 2, &error));
  const auto row = database_->ODMValueWithName("n3", &error);
  ASSERT_TRUE(row);
  // The value is returned as the plain record, keyed by column name.
  EXPECT_EQ(row->at(Value("value")), Value("w"));
  ASSERT_TRUE(database_->deleteODMValueWithName("n3", &error));
  EXPECT_FALSE(database_->ODMValueWithName("n3", &error));
}

}  // namespace
