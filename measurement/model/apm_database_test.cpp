/*
 * Runs APMDatabase against SQLite files on disk: first set-up, files of other layouts, locks and
 * failing writes, row operations, transactions, and a second host that replaces the file during
 * use. The database under test is opened by the fixture, while a RawConnection on the same path
 * prepares or reads the file, so many checks rest on what is stored and not on the object's own
 * answers. Faults are set on SqliteFaultVfs objects or slipped in through a file system seam just
 * before the call under test. Reports add up over a test, so clearReports() comes before a step
 * whose codes matter.
 */
#include "measurement/model/apm_database.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>

#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/model/apm_event.h"
#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_persisted_config.h"
#include "measurement/storage/storage_test_support.h"
#include "measurement/storage/testing/sqlite_fault_vfs.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/foundation/file_system.h"
#include "platform/sqlite/result_codes.h"
#include "platform/sqlite/testing/raw_connection.h"

namespace {

using platform::Value;

using platform::sqlite::testing::RawConnection;

// Holds the shared path, configuration and fault disk, but no database. Each test owns the objects
// it opens, and one that loops over cases has to drop them and remove the file itself before the
// next case.
class APMDatabaseTest : public apm_testing::StorageTest {
 protected:
  APMDatabaseTest() {
    fastDisk_.skipSync = true;
    config_ = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  }
  // A derived destructor's body runs before the members are destroyed, so queued work still finds
  // env_, config_ and fastDisk_ in place.
  ~APMDatabaseTest() override { env_.runUntilIdle(); }

  std::string path() const { return APMFilePathForDatabaseName(APMDatabaseFileName); }
  // Gives null when the open fails. Two calls give two separate objects on one file, which is how
  // the tests stand up two hosts.
  std::shared_ptr<APMDatabase> open(platform::ErrorPtr* error = nullptr) {
    return APMDatabase::initWithDatabaseName(APMDatabaseFileName, config_, error);
  }
  // A database file written by an older or newer version: `sql` runs on a new file.
  void makeFile(const std::string& sql) {
    // SQLite creates a missing file but not a missing directory, and this may run before a
    // database has been opened at the path.
    std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
    RawConnection raw(path());
    ASSERT_EQ(raw.exec(sql), platform::sqlite::kOk) << sql;
  }
  // Matches on the code alone, over what was reported since the last clearReports(). Tests that
  // also care about level or message search reports() themselves.
  bool hasReport(std::int64_t code) {
    const auto codes = reportedCodes();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }

  // Declared first, so it goes last: every connection is closed by then.
  apm_testing::SqliteFaultVfs fastDisk_;
  platform::TestEnvironment env_{1'700'000'000};
  // Shared by all databases a test opens, so two hosts in one test work with the same
  // configuration object.
  std::shared_ptr<APMPersistedConfig> config_;
};

// SQLite keeps the text of a CREATE TABLE statement, so the comparisons below fail on a changed
// column order, type or even spacing. A new table belongs in the sorted list here and changes the
// count of 14 in the next test.
TEST_F(APMDatabaseTest, ANewFileGetsEveryTableAndTheAppMetadataRow) {
  platform::ErrorPtr error;
  auto database = open(&error);
  ASSERT_TRUE(database) << (error ? error->localizedDescription() : "");
  RawConnection raw(path());
  // The inner query does the sorting, because group_concat joins names in the order in which rows
  // reach it.
  EXPECT_EQ(raw.rows("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE "
                     "type = 'table' ORDER BY name)"),
            "app_metadata,audience_filter_values,conditional_properties,event_filters,events,"
            "main_event_params,odm_values,property_filters,purchase_transactions,queue,raw_events,"
            "raw_events_metadata,subscriptions,user_attributes");
  EXPECT_EQ(raw.rows("SELECT sql FROM sqlite_master WHERE name = 'raw_events'"),
            "CREATE TABLE raw_events ( name TEXT NOT NULL, timestamp REAL NOT NULL, "
            "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL, is_realtime INTEGER)");
  EXPECT_EQ(raw.rows("SELECT sql FROM sqlite_master WHERE name = 'app_metadata'"),
            "CREATE TABLE app_metadata ( last_bundle_index INTEGER NOT NULL, "
            "last_bundle_end_timestamp REAL NOT NULL, last_bundle_start_timestamp REAL, day "
            "INTEGER, daily_conversions_count INTEGER, daily_events_count INTEGER, "
            "daily_public_events_count INTEGER, daily_error_events_count INTEGER, "
            "remote_config_data BLOB, remote_config_timestamp REAL, "
            "daily_real_time_conversion_events_count INTEGER, last_delivery_index INTEGER, "
            "daily_real_time_dcu_events_count INTEGER)");
  // Expected "1|0|0.0|0|1" reads: rowid 1, bundle index 0, end timestamp 0.0, delivery index 0 and
  // not NULL, and a day that is still NULL, as IS NULL yields 1.
  EXPECT_EQ(raw.rows("SELECT rowid, last_bundle_index, last_bundle_end_timestamp, "
                     "last_delivery_index, day IS NULL FROM app_metadata"),
            "1|0|0.0|0|1");
}

TEST_F(APMDatabaseTest, ANewFileIsSetUpInOneTransactionAllTablesOrNone) {
  const std::string tables = "SELECT count(*) FROM sqlite_master WHERE type = 'table'";
  {
    SCOPED_TRACE("two commits (tables, then the app-metadata row) and their syncs, not one "
                 "commit per statement");
    apm_testing::SqliteFaultVfs counting;
    counting.skipSync = true;
    ASSERT_TRUE(open());
    // An upper bound, so fewer syncs also pass. A commit for each of the 14 tables would exceed 8
    // even at one sync apiece.
    EXPECT_LE(counting.syncs.load(), 8) << "syncs of a first set-up";
    // Opening the file again changes nothing and commits only the app-metadata check.
    counting.syncs = 0;
    // The pointer from the first open was a temporary, released at the end of its statement, so
    // this is a fresh open of a finished file.
    ASSERT_TRUE(open());
    EXPECT_LE(counting.syncs.load(), 1);
  }
  // Cut off after each number of writes in turn: the file holds every table or none, and the
  // next open completes it.
  bool completed = false;
  // Moves the cut one write later on each pass, from 0 upwards, until a set-up gets through whole.
  // The 400 only keeps a set-up that never finishes from looping on.
  for (int writes = 0; writes < 400 && !completed; ++writes) {
    SCOPED_TRACE("writes before the failure: " + std::to_string(writes));
    // The pass before ended with a complete file. Left in place, it would give the set-up hardly
    // anything to write, and the loop would end without having cut a first set-up at each point.
    std::filesystem::remove(path());
    {
      apm_testing::SqliteFaultVfs cut;
      cut.skipSync = true;
      // SQLite names its journal by appending to the database path, so a prefix takes in both
      // files.
      cut.pathPrefix = path();
      cut.writesBeforeFailure = writes;
      auto database = open();
      // A null database ends the expression before the file is read. A successful open counts as
      // complete only if the file also holds all 14 tables.
      completed = database && RawConnection(path()).rows(tables) == "14";
    }
    // A cut set-up may leave no file at the path at all, which also counts as "none".
    if (std::filesystem::exists(path())) {
      // "0" is a file in which nothing was committed. A number between 1 and 13 would mean that
      // the tables were committed in more than one step.
      const std::string count = RawConnection(path()).rows(tables);
      EXPECT_TRUE(count == "0" || count == "14") << count << " tables";
    }
    ASSERT_TRUE(open());
    EXPECT_EQ(RawConnection(path()).rows(tables), "14");
  }
  // Fails if the loop ran out of passes, so the test cannot succeed without having reached a cut
  // point beyond the whole set-up.
  EXPECT_TRUE(completed);
}

// Each fixture creates a single table, so a successful open has to add the others as well as bring
// that one up to date.
TEST_F(APMDatabaseTest, OlderAndNewerFiles) {
  struct Case {
    const char* name;
    const char* fixture;
    bool opens;
    const char* query;   // run on the file afterwards
    const char* result;  // its rows
  };
  // typeof() proves the rebuild in the first case: SQLite cannot change a column's type in place,
  // so the rows must move to a new table, where the stored 1 becomes the real 1.0. The last case
  // cannot be mended that way: its extra column is NOT NULL without a default, so an insert that
  // does not name it would fail.
  const Case cases[] = {
      {"raw_events with an INTEGER timestamp is rebuilt and keeps its rows",
       "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, "
       "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL); INSERT INTO raw_events VALUES "
       "('a', 1, 7, x'01'), ('b', 2, 7, x'02'), ('c', 3, 7, x'03');",
       true,
       "SELECT name, typeof(timestamp), timestamp, is_realtime IS NULL FROM raw_events ORDER BY "
       "rowid",
       "a|real|1.0|1\nb|real|2.0|1\nc|real|3.0|1"},
      {"an extra nullable column stays",
       "CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL, newer TEXT); "
       "INSERT INTO queue VALUES (x'01', 5.0, 'n');",
       true, "SELECT newer, retry_count IS NULL FROM queue", "n|1"},
      {"an old app_metadata row reads NULL in the added columns",
       "CREATE TABLE app_metadata (last_bundle_index INTEGER NOT NULL, last_bundle_end_timestamp "
       "REAL NOT NULL); INSERT INTO app_metadata VALUES (41, 9.5);",
       true, "SELECT rowid, last_bundle_index, day IS NULL FROM app_metadata", "1|41|1"},
      {"an extra NOT NULL column gives the file up",
       "CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL, "
       "current_bundle_count INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL, newer INTEGER "
       "NOT NULL); INSERT INTO events VALUES ('e', 1, 1, 1.0, 1);",
       false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    makeFile(c.fixture);
    clearReports();
    platform::ErrorPtr error;
    auto database = open(&error);
    EXPECT_EQ(database != nullptr, c.opens) << (error ? error->localizedDescription() : "");
    if (c.opens) {
      // Closed first, so the query sees what the file keeps once the database object is gone.
      database.reset();
      EXPECT_EQ(RawConnection(path()).rows(c.query), c.result);
      continue;
    }
    EXPECT_TRUE(hasReport(12002));
    // Giving a file up costs its rows: event 'e' goes with it, and the count further down is 0.
    EXPECT_FALSE(std::filesystem::exists(path()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "Table contains unknown non-optional columns");
    // The next open starts from an empty file.
    ASSERT_TRUE(open(&error));
    EXPECT_EQ(RawConnection(path()).rows("SELECT count(*) FROM events"), "0");
  }
}

// The blocks build on one another. The file from the first one, with two rows, no is_realtime
// column and no other tables, stays as it is through three failing opens, so each of them still
// has set-up work to do. Only the open after them completes the file, and the last block relies on
// that.
TEST_F(APMDatabaseTest, BusyLockedOrFailingFilesKeepTheirData) {
  const char* fixture =
      "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp REAL NOT NULL, "
      "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL); INSERT INTO raw_events VALUES "
      "('a', 1, 7, x'01'), ('b', 2, 7, x'02');";
  const auto rowsInFile = [&] {
    return RawConnection(path()).rows("SELECT group_concat(name, ',') FROM raw_events");
  };
  {
    SCOPED_TRACE("another connection holds an exclusive lock");
    makeFile(fixture);
    RawConnection other(path());
    // An exclusive lock also keeps other connections from reading a file with a rollback journal,
    // so the open stops at its first look at the file, before it gets to the tables.
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), platform::sqlite::kOk);
    platform::ErrorPtr error;
    bool locked = false;
    EXPECT_FALSE(APMDatabase::initWithDatabaseName(APMDatabaseFileName, config_, &error, &locked));
    EXPECT_TRUE(locked);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 3);
    // Code 5 is SQLITE_BUSY.
    EXPECT_NE(error->localizedDescription().find("\"validate database\" failed with sqlite code 5"),
              std::string::npos);
    // Has to come before rowsInFile(), whose own connection would meet the same lock.
    other.exec("ROLLBACK");
    EXPECT_EQ(rowsInFile(), "a,b");
  }
  {
    SCOPED_TRACE("another process is writing while the tables are ensured");
    apm_testing::SqliteFaultVfs vfs;
    vfs.pathPrefix = path();
    // Only writes are refused here, so the open gets further than under the exclusive lock and
    // stops where it adds tables, which is what report 12002 shows.
    vfs.busyOnWrite = true;
    clearReports();
    platform::ErrorPtr error;
    bool locked = false;
    // The missing tables and columns cannot be added.
    EXPECT_FALSE(APMDatabase::initWithDatabaseName(APMDatabaseFileName, config_, &error, &locked));
    EXPECT_TRUE(locked);
    EXPECT_TRUE(hasReport(12002));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 3);
  }
  EXPECT_EQ(rowsInFile(), "a,b");
  {
    SCOPED_TRACE("the disk fails writes while the tables are ensured");
    apm_testing::SqliteFaultVfs vfs;
    vfs.pathPrefix = path();
    vfs.failWrites = true;
    // Starts as true, so the check below proves that the call itself set it to false.
    bool locked = true;
    EXPECT_FALSE(APMDatabase::initWithDatabaseName(APMDatabaseFileName, config_, nullptr, &locked));
    EXPECT_FALSE(locked);  // an I/O error is no lock
  }
  EXPECT_EQ(rowsInFile(), "a,b");
  // Once the file is free again, the open succeeds with the rows.
  platform::ErrorPtr error;
  ASSERT_TRUE(open(&error));
  EXPECT_EQ(rowsInFile(), "a,b");
  {
    SCOPED_TRACE("an outside reader holds the file past the busy wait of the app-metadata set-up");
    RawConnection reader(path());
    // BEGIN alone takes no lock; the SELECT takes a shared one and the open transaction keeps it
    // until COMMIT. The tables are complete by now, so the open gets as far as the app-metadata
    // row and reports 12004 in place of 12002.
    ASSERT_EQ(reader.exec("BEGIN; SELECT count(*) FROM raw_events;"), platform::sqlite::kOk);
    clearReports();
    bool locked = false;
    EXPECT_FALSE(APMDatabase::initWithDatabaseName(APMDatabaseFileName, config_, &error, &locked));
    EXPECT_TRUE(hasReport(12004));
    EXPECT_TRUE(locked);
    reader.exec("COMMIT");
    EXPECT_EQ(rowsInFile(), "a,b");
  }
}

TEST_F(APMDatabaseTest, ResetEmptiesEveryTableAndMakesANewRow) {
  platform::ErrorPtr error;
  auto database = open(&error);
  ASSERT_TRUE(database);
  auto metadata = database->queryAppMetadata(&error);
  ASSERT_TRUE(metadata);
  // Gives the row a value that a reset has to undo; a new row starts at 0.
  metadata->increaseLastBundleIndex(12);
  ASSERT_TRUE(database->updateAppMetadata(metadata.get(), &error));
  ASSERT_TRUE(database->insertDataType(APMSqliteRecord{{Value("fingerprint"), Value("p")}},
                                       "purchase_transactions", &error));
  ASSERT_TRUE(database->reset(&error));
  // An index of 0 read from an existing row shows that the reset wrote a new app_metadata row and
  // did not merely clear the table.
  EXPECT_EQ(database->queryAppMetadata(&error)->lastBundleIndex(), 0);
  EXPECT_EQ(database->store()->rowCountForTableWithName("purchase_transactions", &error), 0);
}

TEST_F(APMDatabaseTest, GenericRowOperations) {
  platform::ErrorPtr error;
  auto database = open(&error);
  ASSERT_TRUE(database);
  const auto row = [](const char* name) {
    return APMSqliteRecord{{Value("name"), Value(name)},
                           {Value("set_timestamp"), Value(1.0)},
                           {Value("value"), Value("v")}};
  };
  // The 2 is the most rows the table may hold, so "a" and "b" fill it.
  ASSERT_TRUE(database->upsertDataType(row("a"), "odm_values", "name", Value("a"), 2, &error));
  ASSERT_TRUE(database->upsertDataType(row("b"), "odm_values", "name", Value("b"), 2, &error));
  // Full: a new key is refused, an existing one is replaced.
  EXPECT_FALSE(database->upsertDataType(row("c"), "odm_values", "name", Value("c"), 2, &error));
  EXPECT_EQ(error->localizedDescription(), "Failed to insert data type. Table is full");
  // Allowed at the limit because the key exists: the table holds two rows before and after.
  EXPECT_TRUE(database->upsertDataType(row("b"), "odm_values", "name", Value("b"), 2, &error));

  EXPECT_FALSE(database->updateDataType(row("z"), "odm_values", "name", Value("z"), &error));
  EXPECT_EQ(error->localizedDescription(), "Failed to update record. Item doesn't exist");

  const auto names = database->allDataTypesFromTableWithName<std::string>(
      "odm_values", 10, &error, [](const APMSqliteRecord& r) -> std::optional<std::string> {
        return r.at(Value("name")).asString() + "@" + std::to_string(r.at(Value("rowid")).asInt());
      });
  ASSERT_TRUE(names);
  // Row "b" first had rowid 2. It comes back as 3 because the new row is numbered, one above the
  // highest in use, while the old one still counts. Code that keeps a rowid across an upsert would
  // lose its row.
  EXPECT_EQ(*names, (std::vector<std::string>{"a@1", "b@3"}));  // the replaced row is new

  // Row "a" exists, but the builder turns it down. The outcome is an error, not an empty list.
  const auto nothing = database->dataTypesFromTableWithName<int>(
      "odm_values", "name", Value("a"), &error,
      [](const APMSqliteRecord&) -> std::optional<int> { return std::nullopt; });
  EXPECT_FALSE(nothing);
  EXPECT_EQ(error->localizedDescription(), "Failed to initialize data types from dictionaries");
}

TEST_F(APMDatabaseTest, AnOutsideReaderDelaysATransactionAndOnlyOnePastTheBoundFails) {
  auto database = open();
  ASSERT_TRUE(database);
  monitor();
  int inserted = 0;
  // Takes a new fingerprint on each call, including the one that fails: p1 is stored, p2 is
  // refused, p3 is stored. The stored count therefore equals the number of successful
  // transactions.
  const auto insert = [&] {
    const Value fingerprint("p" + std::to_string(++inserted));
    return database->performTransaction([&] {
      return database->insertDataType(APMSqliteRecord{{Value("fingerprint"), fingerprint}},
                                      "purchase_transactions", nullptr);
    });
  };
  const auto stored = [&] {
    return RawConnection(path()).rows("SELECT count(*) FROM purchase_transactions");
  };
  {
    SCOPED_TRACE("a reader that lets go within the bound costs a short wait, not the row");
    // Four busy answers, then writes go through, which stays within the bound.
    fastDisk_.busyWrites = 4;
    const double start = env_.uptime();
    EXPECT_TRUE(insert());
    // The environment's uptime has moved on, so the transaction waited between its tries.
    EXPECT_GT(env_.uptime(), start);
    EXPECT_EQ(stored(), "1");
    EXPECT_FALSE(hasReport(12056));
  }
  {
    SCOPED_TRACE("a read transaction held past the bound: the transaction fails as before");
    RawConnection reader(path());
    ASSERT_EQ(reader.exec("BEGIN; SELECT count(*) FROM purchase_transactions;"),
              platform::sqlite::kOk);
    const double start = env_.uptime();
    EXPECT_FALSE(insert());
    // The reader does not let go during the call, so the wait has to run to its full bound before
    // the transaction gives up.
    EXPECT_GE(env_.uptime() - start, APMSqliteStoreMaxBusyWaitSeconds);
    reader.exec("COMMIT");
    const auto reported = reports();
    const auto failed = std::find_if(reported.begin(), reported.end(),
                                     [](const auto& r) { return r.code == 12056; });
    ASSERT_NE(failed, reported.end());
    EXPECT_EQ(failed->level, 1);
    EXPECT_EQ(failed->message, "Transaction failed. Failed to begin transaction");
    monitor()->waitForMonitorQueue();
    // One failed transaction gives one log line, however many tries it made. The queue is waited
    // for first so that the line can be counted.
    EXPECT_EQ(linesWithCode("I-ACS012056").size(), 1u);
  }
  EXPECT_EQ(stored(), "1");
  // The same object works again as soon as the reader is gone, so the failure left no half-open
  // transaction behind.
  EXPECT_TRUE(insert());
  EXPECT_EQ(stored(), "2");
}

// The body returns false without any SQL error, and that alone makes the transaction fail and be
// reported. The next transaction on the same object must succeed.
TEST_F(APMDatabaseTest, AFailedTransactionIsReported) {
  auto database = open();
  ASSERT_TRUE(database);
  EXPECT_FALSE(database->performTransaction([] { return false; }));
  EXPECT_TRUE(hasReport(12056));
  EXPECT_TRUE(database->performTransaction([] { return true; }));
}

// ---- Two hosts on one state root: the other one resets ----

// An event as the engine stores it.
std::shared_ptr<APMEvent> eventNumber(int n) {
  // Number and time rise together: event 3 is "e3" at 1'700'000'003, so a list of names also shows
  // the order.
  return APMEvent::initWithOrigin("app", false, "e" + std::to_string(n), 1'700'000'000.0 + n, 0,
                                  {});
}

// The host first stores e0 and a bundle index of 5, then the other one resets. After that the host
// must notice by itself that its file is no longer the one at the path, and both its reads and its
// writes must go to the new file.
TEST_F(APMDatabaseTest, EventsWrittenAfterAnotherHostsResetAreStoredInItsNewFile) {
  auto host = open();   // the host that goes on logging
  auto other = open();  // the host that resets the analytics data
  ASSERT_TRUE(host && other);
  platform::ErrorPtr error;
  ASSERT_TRUE(host->performTransaction(
      [&] { return host->insertRawEvent(eventNumber(0), 1, false, &error); }));
  auto metadata = host->queryAppMetadata(&error);
  ASSERT_TRUE(metadata);
  metadata->increaseLastBundleIndex(5);
  ASSERT_TRUE(host->updateAppMetadata(metadata.get(), &error));
  // Taken before the reset, as the checks look at the difference: one step up for the host that
  // found its file replaced, and 0 for the host that did the replacing.
  const auto generation = host->replacementGeneration();
  clearReports();

  ASSERT_TRUE(other->reset(&error));
  // A read sees the new file only: what the reset removed is gone for this host too.
  EXPECT_EQ(host->isRawEventsTableEmpty(&error), true)
      << (error ? error->localizedDescription() : "");
  EXPECT_EQ(host->queryAppMetadata(&error)->lastBundleIndex(), 0);
  EXPECT_EQ(host->replacementGeneration(), generation + 1);

  // Twelve events, half of them in a write batch as a burst is written.
  int stored = 0;
  for (int n = 1; n <= 12; ++n) {
    // Events 7 to 12 fall inside the batch, and each transaction in it still has to report its own
    // success.
    if (n == 7) host->beginWriteBatch();
    bool locked = true;
    // The returned bool adds 1 for each stored event, so a total of 12 means that none was
    // refused.
    stored += host->performTransactionUnlessLocked(
        [&] { return host->insertRawEvent(eventNumber(n), 1, false, &error); }, &locked);
    EXPECT_FALSE(locked);
  }
  // Ended before the reads below, two of which go through other connections.
  host->endWriteBatch();
  EXPECT_EQ(stored, 12);
  const auto names = [](const std::shared_ptr<APMDatabase>& database) {
    platform::ErrorPtr readError;
    const auto events = database->allRawEventsWithError(&readError);
    // A failed read yields "(error)", so it cannot pass for an empty table.
    std::string out = events ? "" : "(error)";
    for (const auto& event : events.value_or(std::vector<std::shared_ptr<APMRawEventData>>{}))
      out += (out.empty() ? "" : ",") + event->event()->name();
    return out;
  };
  const std::string all = "e1,e2,e3,e4,e5,e6,e7,e8,e9,e10,e11,e12";
  EXPECT_EQ(names(host), all);
  EXPECT_EQ(names(other), all);
  EXPECT_EQ(RawConnection(path()).rows("SELECT count(*) FROM raw_events"), "12");
  // Still one step: the twelve writes and the batch did not take the file for replaced a second
  // time.
  EXPECT_EQ(host->replacementGeneration(), generation + 1);
  EXPECT_EQ(other->replacementGeneration(), 0u);

  // Said once, at notice level; nothing at error level (no refused write, no lost event).
  const auto reported = reports();
  EXPECT_EQ(
      std::count_if(reported.begin(), reported.end(),
                    [](const auto& r) { return r.code == 12064 && r.level == APMLogLevelNotice; }),
      1);
  for (const auto& report : reported) {
    // A larger number is a milder level, so each report has to lie above the error levels.
    EXPECT_GT(report.level, APMLogLevelErrorSampleOnly) << report.code << " " << report.message;
  }
}

// Another host part-way through its replacement of the file (stopped or killed in it): a write
// here waits for nothing. With no file at the path it makes one (beside the path, put in place
// whole), which the other host then opens instead of its own; an empty file (of a host that made
// it at the path) gets its tables from the first host to open it.
TEST_F(APMDatabaseTest, WhileAnotherHostReplacesTheFileAWriteGoesToTheFileAtThePath) {
  struct Case {
    const char* name;
    // What the resetting host left at the path when the write comes.
    std::function<void()> partWay;
  };
  // The first case adds nothing, as the delete has already left the path without a file. The
  // second makes a file of zero bytes, which SQLite accepts as a valid database with no tables.
  const Case cases[] = {
      {"no file: removed, not made anew yet", [] {}},
      {"an empty file, its tables not made yet",
       [this] { std::ofstream(path(), std::ios::binary).flush(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = open();
    auto other = open();
    ASSERT_TRUE(host && other);
    clearReports();
    // The first half of a reset done by hand, so that the write can come in between. The call to
    // initializeDatabaseResourcesWithContext below is the second half.
    ASSERT_TRUE(other->store()->closeAndDeleteDatabase());
    c.partWay();
    platform::ErrorPtr error;
    bool locked = false;
    const auto write = [&](int n) {
      return host->performTransactionUnlessLocked(
          [&] { return host->insertRawEvent(eventNumber(n), 1, false, &error); }, &locked);
    };
    EXPECT_TRUE(write(1)) << (error ? error->localizedDescription() : "");
    EXPECT_FALSE(locked);
    // The other host goes on: it opens the file it finds there, and nothing is lost.
    ASSERT_TRUE(other->initializeDatabaseResourcesWithContext("Reset", path(), &error));
    // Written after the other host has opened the path. Had that host put its own file there, e1
    // would be missing from the rows read next.
    EXPECT_TRUE(write(2));
    EXPECT_EQ(RawConnection(path()).rows("SELECT group_concat(name) FROM raw_events"), "e1,e2");
    // Both hosts have set up the same file, yet it must hold a single app_metadata row.
    EXPECT_EQ(RawConnection(path()).rows("SELECT count(*) FROM app_metadata"), "1");
    EXPECT_FALSE(hasReport(12056));
    EXPECT_TRUE(hasReport(12064));
    // Both hosts let go before the file is removed, so the next case starts with an empty path and
    // no old connection.
    host.reset();
    other.reset();
    std::filesystem::remove(path());
  }
}

// Another host replaces the file just after this one opened it, before the table set-up looks at
// it: the store lets go of the old file and cannot take the new one yet, because its open fails
// or its set-up meets the other host's lock. Neither file is judged by that: nothing is set aside,
// the new file stays as the other host made it, the failure is said at warning level, and the next
// open takes the new file.
TEST_F(APMDatabaseTest, AFileReplacedAsTheTablesAreSetUpIsNeverTakenForDamage) {
  // The open marks the file it has just taken as excluded from backup: the moment another host's
  // replacement lands here.
  class ReplacedAsMarked : public platform::FaultInjectingFileSystem {
   public:
    ReplacedAsMarked(std::string path, std::function<void()> replace)
        : path_(std::move(path)), replace_(std::move(replace)) {}
    int setAttribute(const std::string& path, const std::string& name,
                     const std::optional<std::string>& value) override {
      // std::exchange empties replace_ before the stored function runs, so the replacement happens
      // once, at the first mark of this path. Later marks, such as one for the new file, only pass
      // through to the base class.
      if (path == path_ && replace_) std::exchange(replace_, nullptr)();
      return FaultInjectingFileSystem::setAttribute(path, name, value);
    }

   private:
    const std::string path_;
    std::function<void()> replace_;
  };
  struct Case {
    const char* name;
    // Called from inside the replacement, when the new file is already in place, so it strikes the
    // store's second attempt and not the open that came before. usableAgain runs after the failed
    // open and before the file is read.
    std::function<void()> newFileUnusable;
    std::function<void()> usableAgain;
  };
  // The two faults end differently. failMainOpens counts down by itself, so its second function
  // only checks that the one failure was used up; busyOnWrite lasts until it is cleared.
  const Case cases[] = {
      {"the new file's open fails", [this] { fastDisk_.failMainOpens = 1; },
       [this] { EXPECT_EQ(fastDisk_.failMainOpens.load(), 0) << "the reopen was not tried"; }},
      {"the new file's set-up meets the other host's lock",
       [this] { fastDisk_.busyOnWrite = true; }, [this] { fastDisk_.busyOnWrite = false; }},
  };
  const std::string theirs = APMFilePathForDatabaseName("theirs.sql");
  // The fingerprint tells whose file lies at a path: "mine" or "theirs".
  const auto marker = [](const std::string& file) {
    return RawConnection(file).rows("SELECT group_concat(fingerprint) FROM purchase_transactions");
  };
  // Hides the fixture's function of the same name. It goes through APMDatabase so that both files
  // have the full set of tables, and its database is released on return, before the files are
  // renamed.
  const auto makeFile = [this](const char* name, const char* fingerprint) {
    platform::ErrorPtr error;
    auto database = APMDatabase::initWithDatabaseName(name, config_, &error);
    ASSERT_TRUE(database) << (error ? error->localizedDescription() : "");
    ASSERT_TRUE(
        database->insertDataType(APMSqliteRecord{{Value("fingerprint"), Value(fingerprint)}},
                                 "purchase_transactions", &error));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeFile(APMDatabaseFileName, "mine");
    makeFile("theirs.sql", "theirs");
    clearReports();
    bool replaced = false;
    {
      auto files = std::make_shared<ReplacedAsMarked>(path(), [&] {
        // The old file is moved aside and not deleted, which frees the path for the other host's
        // file. A connection already open on it still refers to the old file.
        std::filesystem::rename(path(), path() + ".before");
        std::filesystem::rename(theirs, path());
        c.newFileUnusable();
        replaced = true;
      });
      // Ends with the block, so the open at the end of the case runs without the replacement.
      platform::ScopedFileSystemForTesting seam(files);
      EXPECT_FALSE(open());
    }
    // Without this, an open that failed for some other reason, before it marked the file, could
    // pass the checks below.
    ASSERT_TRUE(replaced);
    c.usableAgain();
    // Nothing set aside: the other host's file is at the path as it made it.
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(path()).parent_path())) {
      // Searches for the suffix within the name, so a set-aside file is found even if more text
      // follows. The ".before" file made by this test does not match.
      EXPECT_EQ(entry.path().filename().string().find(std::string(APMDatabaseFileName) +
                                                      APMSqliteStoreDamagedSuffix),
                std::string::npos)
          << entry.path();
    }
    EXPECT_EQ(marker(path()), "theirs");
    EXPECT_FALSE(hasReport(34023));
    const auto reported = reports();
    const auto failed = std::find_if(reported.begin(), reported.end(),
                                     [](const auto& r) { return r.code == 12002; });
    ASSERT_NE(failed, reported.end());
    EXPECT_EQ(failed->level, APMLogLevelWarningConsoleAndSample);
    // The next open takes the new file.
    platform::ErrorPtr error;
    auto database = open(&error);
    ASSERT_TRUE(database) << (error ? error->localizedDescription() : "");
    // Reads through the database's own store, not a raw connection, to show that the object itself
    // now works on the new file.
    const auto rows = database->store()->recordsForQuery(
        "SELECT fingerprint FROM purchase_transactions", {}, &error);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().at(Value("fingerprint")), Value("theirs"));
    database.reset();
    // Leftovers would mix into the next case, whose makeFile adds a row to whatever it finds. The
    // path of "theirs" is normally empty after the rename, and remove() accepts a missing file.
    for (const std::string& file : {path(), path() + ".before", theirs})
      std::filesystem::remove(file);
  }
}

}  // namespace
