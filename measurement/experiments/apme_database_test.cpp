/*
 * Exercises APMEDatabase against a SQLite file on disk, under a mock clock that starts at kStart.
 * The cases follow snapshots from the pending table through activation, which puts experiment 0
 * into the launched table and the others into the activated one. Results are checked from two
 * sides: through the database's own fetches, turned into text by names(), and through rows(),
 * which reads the file over a separate raw connection. Later steps of a case build on the rows,
 * the reports and the clock that earlier steps left behind, so their order matters.
 */
#include "measurement/experiments/apme_database.h"

#include <filesystem>
#include <fstream>

#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/storage_test_support.h"
#include "measurement/storage/testing/sqlite_fault_vfs.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/sqlite/result_codes.h"
#include "platform/sqlite/testing/raw_connection.h"

namespace {

using platform::Value;
namespace field = apmpb_field;

// The mock clock's first reading, in seconds. Expected texts below spell out times derived from
// it, such as 1700000000.0, so changing it means changing those literals too.
constexpr double kStart = 1'700'000'000;

using platform::sqlite::testing::RawConnection;

std::shared_ptr<APMPBFlag> flag(const std::string& name, std::int64_t value) {
  auto flag = APMPBFlag::initWithMessageInfo();
  NANOSetString(flag.get(), field::Flag::kName, name);
  NANOSetInt64(flag.get(), field::Flag::kIntValue, value);
  return flag;
}

// A snapshot of `name` with one flag "f<id>" per experiment ID.
std::shared_ptr<APMESnapshot> snapshot(const std::string& name, std::vector<std::int32_t> ids) {
  // The ID doubles as the flag's value: {3, 0} gives experiment 3 with f3 = 3 and experiment 0
  // with f0 = 0. Flag names therefore differ between experiments, and a flag can be traced to its
  // experiment after a round trip.
  std::vector<std::shared_ptr<APMEExperiment>> experiments;
  for (auto id : ids)
    experiments.push_back(
        APMEExperiment::initWithExperimentID(id, {flag("f" + std::to_string(id), id)}));
  return APMESnapshot::initWithSDKName(name, experiments);
}

// "sdk:id,id" per snapshot, "|" between snapshots.
std::string names(const std::optional<APMEDatabase::Snapshots>& snapshots) {
  // A failed fetch reads "(none)" and a fetch that found nothing reads "", so comparing with ""
  // also proves that the query itself succeeded.
  if (!snapshots) return "(none)";
  std::string text;
  for (const auto& s : *snapshots) {
    // This works even for an empty SDK name, because a snapshot adds at least its colon to the
    // text.
    if (!text.empty()) text += "|";
    text += s->SDKName() + ":";
    bool first = true;
    for (const auto& e : s->experiments()) {
      if (!first) text += ",";
      first = false;
      text += std::to_string(e->experimentID());
    }
  }
  return text;
}

// Fixture for one database file at path(). The database stays unset until open() is called, so a
// case can first put a file of its own there.
class APMEDatabaseTest : public apm_testing::StorageTest {
 protected:
  APMEDatabaseTest() { fastDisk_.skipSync = true; }
  // This body runs before the members are destroyed, so the database is released while env_ still
  // works, and work left in the queue runs before the environment goes.
  ~APMEDatabaseTest() override {
    database_.reset();
    env_.runUntilIdle();
  }

  std::string path() const { return APMFilePathForDatabaseName(APMEDatabaseFileName); }
  // The new database is created before the assignment releases the old one. A case that wants the
  // file closed in between must call database_.reset() first.
  APMEDatabase& open() {
    database_ = APMEDatabase::initWithPath(path());
    EXPECT_TRUE(database_);
    return *database_;
  }
  // Puts a handmade file where the database will look. SQLite does not create missing directories,
  // so the parent is made first; the raw connection closes on return, before the database opens
  // the file.
  void makeFile(const std::string& sql) {
    std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
    RawConnection raw(path());
    ASSERT_EQ(raw.exec(sql), platform::sqlite::kOk) << sql;
  }
  // Finds the code anywhere among the collected reports. A case that expects the same code a
  // second time has to call clearReports() in between, or the earlier report would satisfy the
  // check.
  bool hasReport(std::int64_t code) {
    const auto codes = reportedCodes();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }
  // Opens a new connection for each call, so it sees what has been committed to the file rather
  // than the database object's own view. Columns come joined by "|" and rows by a newline.
  std::string rows(const std::string& sql) { return RawConnection(path()).rows(sql); }
  // A failed ASSERT leaves just this helper, not the calling case, which then goes on without the
  // row.
  void upsertPending(const std::shared_ptr<APMESnapshot>& s) {
    platform::ErrorPtr error;
    ASSERT_TRUE(database_->upsertPendingExperimentSnapshots({s}, &error))
        << (error ? error->localizedDescription() : "");
  }

  // Declared first, so it goes last: every connection is closed by then.
  apm_testing::SqliteFaultVfs fastDisk_;
  platform::TestEnvironment env_{kStart};
  std::shared_ptr<APMEDatabase> database_;
};

TEST_F(APMEDatabaseTest, ANewFileHoldsTheThreeTables) {
  open();
  const char* const statement =
      "CREATE TABLE %s ( sdk_name TEXT NOT NULL PRIMARY KEY, snapshotProto BLOB NOT NULL, "
      "timestamp REAL NOT NULL, manually_activated INTEGER)";
  for (const char* table : {APMEPendingSnapshotTableName, APMEActivatedSnapshotTableName,
                            APMELaunchedSnapshotTableName}) {
    char expected[256];
    // The buffer must hold the statement with the longest table name filled in; snprintf would cut
    // a longer text and the comparison would fail.
    std::snprintf(expected, sizeof expected, statement, table);
    // SQLite keeps the text of a CREATE TABLE statement, so this comparison covers the spacing as
    // well as the columns.
    EXPECT_EQ(rows(std::string("SELECT sql FROM sqlite_master WHERE name = '") + table + "'"),
              expected);
  }
  EXPECT_EQ(rows("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "3");
  // A second open of the same file keeps it as it is.
  upsertPending(snapshot("a", {1}));
  // Closing first makes the second open start from the file alone, with no older connection still
  // live.
  database_.reset();
  open();
  EXPECT_EQ(names(database_->fetchAllPendingSnapshots(nullptr)), "a:1");
}

TEST_F(APMEDatabaseTest, PendingRowsRoundTripWithTheirTimeAndMark) {
  open();
  auto manual = snapshot("manual", {3, 0});
  manual->setManuallyActivated(true);
  // Ten seconds before the clock, so the stored 1699999990.0 can only come from the snapshot and
  // not from the time of writing.
  manual->setTimestamp(kStart - 10);
  upsertPending(snapshot("auto", {5}));
  upsertPending(manual);
  // A snapshot that was never marked is stored with 0, not NULL. Automatic activation treats the
  // two differently, as a later case shows.
  EXPECT_EQ(rows("SELECT sdk_name, timestamp, manually_activated FROM pending_snapshot_table "
                 "ORDER BY rowid"),
            "auto|1700000000.0|0\nmanual|1699999990.0|1");
  const auto pending = database_->fetchAllPendingSnapshots(nullptr);
  // Rows come back in the order they were written, while experiments come in ascending ID order:
  // {3, 0} went in and 0,3 comes out.
  EXPECT_EQ(names(pending), "auto:5|manual:0,3");
  // Must stop the case on a mismatch, since the lines below index both elements.
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_FALSE((*pending)[0]->manuallyActivated());
  EXPECT_TRUE((*pending)[1]->manuallyActivated());
  EXPECT_DOUBLE_EQ((*pending)[1]->timestamp(), kStart - 10);
  EXPECT_EQ(NANOGetInt64((*pending)[1]->flagByName("f3").get(), field::Flag::kIntValue), 3);
}

TEST_F(APMEDatabaseTest, ActivationUnderTheMockClock) {
  open();
  platform::ErrorPtr error;

  SCOPED_TRACE("a pending row whose only experiment is the launched one");
  // Experiment 4 goes to the activated table and experiment 0 to the launched one, which sets up
  // an activated row for the next activation to clear.
  ASSERT_TRUE(database_->activateSnapshot(snapshot("sdk", {4, 0}), kStart - 100, &error));
  EXPECT_EQ(names(database_->fetchAllActivatedSnapshots(nullptr)), "sdk:4");
  upsertPending(snapshot("sdk", {0}));
  ASSERT_TRUE(database_->activatePendingSnapshotsAutomatically(&error));
  EXPECT_EQ(names(database_->fetchAllLaunchedSnapshots(nullptr)), "sdk:0");
  // The row has the time kStart, not the kStart - 100 of the first activation, and its mark is
  // NULL because activation writes none.
  EXPECT_EQ(rows("SELECT timestamp, manually_activated IS NULL FROM launched_snapshot_table"),
            "1700000000.0|1");
  // The ended experiment 4 must not come back at the next start.
  EXPECT_EQ(names(database_->fetchAllActivatedSnapshots(nullptr)), "");
  EXPECT_EQ(names(database_->fetchAllPendingSnapshots(nullptr)), "");
}

TEST_F(APMEDatabaseTest, RewritingAnSDKMovesItsRowToTheEnd) {
  open();
  upsertPending(snapshot("a", {1}));
  upsertPending(snapshot("b", {2}));
  upsertPending(snapshot("c", {3}));
  upsertPending(snapshot("a", {7}));
  // The second write of "a" replaces its row and takes a new place after "c", so fetch order
  // follows the latest write of each SDK. The count below shows that no old row stayed behind.
  EXPECT_EQ(names(database_->fetchAllPendingSnapshots(nullptr)), "b:2|c:3|a:7");
  EXPECT_EQ(rows("SELECT count(*) FROM pending_snapshot_table"), "3");
}

TEST_F(APMEDatabaseTest, AutomaticActivationKeepsTheRowTimeAndStaleRowsGo) {
  open();
  auto old = snapshot("old", {1, 0});
  // The two times lie on either side of an age of 259200 seconds, which is three days: "old" is
  // 259201 seconds old and "edge" is 259199.
  old->setTimestamp(kStart - 259201);
  auto edge = snapshot("edge", {2});
  edge->setTimestamp(kStart - 259199);
  auto manual = snapshot("manual", {3});
  manual->setManuallyActivated(true);
  upsertPending(old);
  upsertPending(edge);
  upsertPending(manual);
  // A row written by activation carries no mark: not picked up automatically either.
  ASSERT_TRUE(database_->upsertSnapshot(snapshot("unmarked", {6})->proto().get(),
                                        APMEPendingSnapshotTableName, kStart, std::nullopt,
                                        nullptr));

  platform::ErrorPtr error;
  ASSERT_TRUE(database_->performTransaction(
      [&] { return database_->activatePendingSnapshotsAutomatically(&error); }));
  // Both rows keep the time of their pending row: 1700000000 - 259201 = 1699740799 and 1700000000
  // - 259199 = 1699740801. Stamping them with the clock instead would make old snapshots look
  // fresh to the stale check.
  EXPECT_EQ(rows("SELECT sdk_name, timestamp FROM activated_snapshot_table ORDER BY rowid"),
            "old|1699740799.0\nedge|1699740801.0");
  EXPECT_EQ(rows("SELECT sdk_name, timestamp FROM launched_snapshot_table"), "old|1699740799.0");
  // Automatic activation takes rows whose mark is 0. The mark 1 of "manual" and the NULL of
  // "unmarked" both keep a row pending.
  EXPECT_EQ(names(database_->fetchAllPendingSnapshots(nullptr)), "manual:3|unmarked:6");

  ASSERT_TRUE(database_->deleteStaleActivatedSnapshots(&error));
  EXPECT_EQ(names(database_->fetchAllActivatedSnapshots(nullptr)), "edge:2");
  // Two more seconds bring "edge" from 259199 to 259201 seconds, past the limit that it had just
  // met.
  env_.advance(2);
  ASSERT_TRUE(database_->deleteStaleActivatedSnapshots(&error));
  EXPECT_EQ(names(database_->fetchAllActivatedSnapshots(nullptr)), "");
  // Launched rows do not grow stale.
  EXPECT_EQ(names(database_->fetchAllLaunchedSnapshots(nullptr)), "old:0");
}

TEST_F(APMEDatabaseTest, APendingRowNewerThanTheActivationSurvives) {
  open();
  auto first = snapshot("sdk", {1});
  upsertPending(first);
  // Moves the clock so that the second snapshot is dated kStart + 60, later than the activation
  // time kStart + 30 used below.
  env_.advance(60);
  auto newer = snapshot("sdk", {2});  // a newer fetch, written after the activation's time
  upsertPending(newer);
  platform::ErrorPtr error;
  ASSERT_TRUE(database_->performTransaction(
      [&] { return database_->activateSnapshot(first, kStart + 30, &error); }));
  // Activation removes the SDK's pending row only up to the activation time. The row at kStart +
  // 60 is later than kStart + 30 and stays, so a fetch that arrives during an activation is not
  // lost.
  EXPECT_EQ(names(database_->fetchAllActivatedSnapshots(nullptr)), "sdk:1");
  EXPECT_EQ(names(database_->fetchAllPendingSnapshots(nullptr)), "sdk:2");
  // At a later time it goes.
  ASSERT_TRUE(database_->activateSnapshot(newer, kStart + 60, &error));
  // The activation time now equals the row's own time, kStart + 60, so the bound includes
  // equality.
  EXPECT_EQ(names(database_->fetchAllPendingSnapshots(nullptr)), "");
  EXPECT_EQ(names(database_->fetchAllActivatedSnapshots(nullptr)), "sdk:2");
}

TEST_F(APMEDatabaseTest, DamagedAndForeignFiles) {
  SCOPED_TRACE("a table with an extra NOT NULL column");
  makeFile("CREATE TABLE pending_snapshot_table ( sdk_name TEXT NOT NULL PRIMARY KEY, "
           "snapshotProto BLOB NOT NULL, timestamp REAL NOT NULL, manually_activated INTEGER, "
           "extra TEXT NOT NULL DEFAULT 'x'); INSERT INTO pending_snapshot_table VALUES "
           "('a', x'0a0161', 1, 0, 'y');");
  // An unexpected table layout makes this open fail and removes the file, row included. The next
  // open then starts with empty tables.
  EXPECT_FALSE(APMEDatabase::initWithPath(path()));
  EXPECT_TRUE(hasReport(810004));
  EXPECT_TRUE(hasReport(810002));
  EXPECT_FALSE(std::filesystem::exists(path()));
  open();
  EXPECT_EQ(names(database_->fetchAllPendingSnapshots(nullptr)), "");
  database_.reset();

  SCOPED_TRACE("a file of random bytes");
  // The open() above created a new file, which has to go before the bytes are written in its
  // place.
  std::filesystem::remove(path());
  {
    std::ofstream out(path(), std::ios::binary);
    // The formula gives the same bytes on each run, starting 13, 252, so the file does not begin
    // with the SQLite header text.
    for (int i = 0; i < 8192; ++i)
      out.put(static_cast<char>((i * 7919 + 13) & 0xff));
  }
  // Unlike the wrong layout above, a file that is no database at all is replaced within a single
  // open, which already returns a usable database.
  open();
  upsertPending(snapshot("a", {1}));
  EXPECT_EQ(names(database_->fetchAllPendingSnapshots(nullptr)), "a:1");
  EXPECT_EQ(rows("PRAGMA integrity_check"), "ok");

  SCOPED_TRACE("an empty path");
  // The comparison below is with the exact list of codes, so reports from the earlier parts must
  // be dropped.
  clearReports();
  EXPECT_FALSE(APMEDatabase::initWithPath(""));
  EXPECT_EQ(reportedCodes(), (std::vector<std::int64_t>{810000}));
}

TEST_F(APMEDatabaseTest, ALockedFileFailsTheOpenAndKeepsItsRows) {
  open();
  upsertPending(snapshot("a", {1}));
  upsertPending(snapshot("b", {2}));
  database_.reset();
  {
    RawConnection holder(path());
    // The exclusive lock keeps other connections from reading the file, so the open fails without
    // having seen its content.
    ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE"), platform::sqlite::kOk);
    clearReports();
    EXPECT_FALSE(APMEDatabase::initWithPath(path()));
    EXPECT_TRUE(hasReport(810001));
    // 810002 was reported above when the file was removed. A lock says nothing about damage, so
    // the code must be absent here and the rows must survive.
    EXPECT_FALSE(hasReport(810002));
    holder.exec("ROLLBACK");
  }
  open();
  EXPECT_EQ(names(database_->fetchAllPendingSnapshots(nullptr)), "a:1|b:2");
}

TEST_F(APMEDatabaseTest, UndecodableRows) {
  open();
  upsertPending(snapshot("good", {1, 0}));
  upsertPending(snapshot("bad", {2}));
  upsertPending(snapshot("nameless", {3}));
  upsertPending(snapshot("textTime", {4}));
  {
    RawConnection raw(path());
    // Each statement damages one row in its own way: two replace the message bytes, and one puts
    // text in the time column. SQLite accepts 'soon' in a REAL column and keeps it as text.
    ASSERT_EQ(raw.exec("UPDATE pending_snapshot_table SET snapshotProto = x'ff' WHERE sdk_name = "
                       "'bad'; UPDATE pending_snapshot_table SET snapshotProto = x'1200' WHERE "
                       "sdk_name = 'nameless'; UPDATE pending_snapshot_table SET timestamp = "
                       "'soon' WHERE sdk_name = 'textTime';"),
              platform::sqlite::kOk);
  }
  clearReports();
  // A row that cannot be read is skipped and the fetch still succeeds with the rest.
  EXPECT_EQ(names(database_->fetchAllPendingSnapshots(nullptr)), "good:0,1");
  std::vector<std::string> skipped;
  for (const auto& report : reports()) {
    if (report.code != 810008) continue;
    EXPECT_EQ(report.level, 2);
    ASSERT_EQ(report.contexts.size(), 2u);
    EXPECT_EQ(report.contexts[0], Value("pending_snapshot_table"));
    skipped.push_back(report.contexts[1].asString());
  }
  // An UPDATE leaves rows in place, so the skipped names follow the order of the upserts.
  EXPECT_EQ(skipped, (std::vector<std::string>{"bad", "nameless", "textTime"}));

  clearReports();
  platform::ErrorPtr error;
  ASSERT_TRUE(database_->activatePendingSnapshotsAutomatically(&error));
  // Taken before the fetches below, so the count of three belongs to the activation alone.
  const auto codes = reportedCodes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 810008), 3);
  EXPECT_EQ(names(database_->fetchAllActivatedSnapshots(nullptr)), "good:1");
  EXPECT_EQ(names(database_->fetchAllLaunchedSnapshots(nullptr)), "good:0");
  // The unreadable rows are deleted along with the activated one; otherwise they would be reported
  // again at each activation.
  EXPECT_EQ(rows("SELECT count(*) FROM pending_snapshot_table"), "0");
}

TEST_F(APMEDatabaseTest, FailingDiskAndBusyFile) {
  open();
  upsertPending(snapshot("a", {1, 0}));
  platform::ErrorPtr error;

  SCOPED_TRACE("writes fail during an activation inside its transaction");
  fastDisk_.failWrites = true;
  EXPECT_FALSE(database_->performTransaction(
      [&] { return database_->activatePendingSnapshotsAutomatically(&error); }));
  EXPECT_TRUE(hasReport(810007));
  // Writes must work again before the checks, which show that the rollback left the pending row
  // whole and no activated row behind.
  fastDisk_.failWrites = false;
  EXPECT_EQ(names(database_->fetchAllPendingSnapshots(nullptr)), "a:0,1");
  EXPECT_EQ(names(database_->fetchAllActivatedSnapshots(nullptr)), "");

  SCOPED_TRACE("another process holds the file: the query fails, with or without an error slot");
  {
    RawConnection holder(path());
    ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE"), platform::sqlite::kOk);
    // Callers may pass no error slot, and the failure must still come back as false.
    EXPECT_FALSE(database_->activatePendingSnapshotsAutomatically(nullptr));
    error.reset();
    EXPECT_FALSE(database_->activatePendingSnapshotsAutomatically(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 3);
    // The result is none rather than an empty list, so a caller can tell a busy file from a table
    // without rows.
    EXPECT_FALSE(database_->fetchAllPendingSnapshots(nullptr));
    EXPECT_FALSE(database_->deleteStaleActivatedSnapshots(nullptr));
    holder.exec("ROLLBACK");
  }
  ASSERT_TRUE(database_->activatePendingSnapshotsAutomatically(&error));
  EXPECT_EQ(names(database_->fetchAllActivatedSnapshots(nullptr)), "a:1");

  SCOPED_TRACE("a block that throws is rolled back and reported");
  // The failed activation above already reported 810007, so the check below would pass without
  // this.
  clearReports();
  EXPECT_FALSE(database_->performTransaction([&]() -> bool {
    database_->deleteActivatedExperimentsOfSDKName("a", nullptr);
    throw std::runtime_error("boom");
  }));
  EXPECT_TRUE(hasReport(810007));
  // The delete inside the block had run before the throw; the row is still there because the
  // transaction was rolled back.
  EXPECT_EQ(names(database_->fetchAllActivatedSnapshots(nullptr)), "a:1");
}

TEST_F(APMEDatabaseTest, DeletesResetAndCloseAndDelete) {
  open();
  platform::ErrorPtr error;
  ASSERT_TRUE(database_->activateSnapshot(snapshot("a", {1, 0}), kStart, &error));
  // Comes after the activation, which at time kStart would have removed a pending row of this SDK
  // dated kStart. Now each of the three tables holds a row for "a".
  upsertPending(snapshot("a", {2}));
  EXPECT_FALSE(database_->deleteActivatedExperimentsOfSDKName("", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "Received empty SDK Name");
  EXPECT_TRUE(database_->deleteActivatedExperimentsOfSDKName("a", nullptr));
  EXPECT_TRUE(database_->deleteLaunchedExperimentSDKName("a", nullptr));
  EXPECT_TRUE(database_->deletePendingExperimentsOfSDKName("a", nullptr));
  EXPECT_EQ(rows("SELECT (SELECT count(*) FROM pending_snapshot_table) + (SELECT count(*) FROM "
                 "activated_snapshot_table) + (SELECT count(*) FROM launched_snapshot_table)"),
            "0");
  EXPECT_FALSE(database_->activateSnapshot(nullptr, kStart, &error));
  EXPECT_EQ(error->localizedDescription(), "Received nil pending snapshot");

  upsertPending(snapshot("b", {1}));
  database_->reset();
  // reset() empties the database but keeps it usable: the store is there and the three tables
  // exist again.
  ASSERT_TRUE(database_->sqliteStore());
  EXPECT_EQ(names(database_->fetchAllPendingSnapshots(nullptr)), "");
  EXPECT_EQ(rows("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "3");

  database_->closeAndDelete();
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_FALSE(database_->sqliteStore());
  // After closeAndDelete() calls fail instead of reopening, and the last check shows that they do
  // not bring the file back.
  EXPECT_FALSE(database_->fetchAllPendingSnapshots(&error));
  EXPECT_FALSE(database_->upsertPendingExperimentSnapshots({snapshot("c", {1})}, nullptr));
  EXPECT_FALSE(std::filesystem::exists(path()));
}

}  // namespace
