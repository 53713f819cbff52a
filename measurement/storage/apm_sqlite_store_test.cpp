/*
 * Exercises the store on real database files, with a second raw connection as the outside observer
 * or rival process. Faults come from a fault-injecting SQLite VFS and a file system seam, and lock
 * waits are mostly measured on a test clock instead of being slept through. The tests go from
 * opening, damage and locks through reading, binding and statement caching to transactions, write
 * batches and table generations. The later fixtures replace or remove the file under an open store
 * and check that its next call moves to the new file. Numeric report codes tell which path the
 * store took.
 */
#include "measurement/storage/apm_sqlite_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "measurement/storage/apm_error.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/storage_test_support.h"
#include "measurement/storage/testing/sqlite_fault_vfs.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/file_system.h"
#include "platform/sqlite/result_codes.h"
#include "platform/sqlite/testing/raw_connection.h"

namespace {

using platform::Value;

using platform::sqlite::testing::RawConnection;

// Lets an assertion print its error even when the pointer is null, which is the normal state after
// a success.
std::string descriptionOf(const platform::ErrorPtr& error) {
  return error ? error->localizedDescription() : std::string("(no error)");
}

class APMSqliteStoreTest : public apm_testing::StorageTest {
 protected:
  // Set before a test body opens its first store, so the setting holds for the whole life of each
  // store.
  APMSqliteStoreTest() { fastDisk_.skipSync = true; }
  apm_testing::SqliteFaultVfs fastDisk_;

  std::string path() const { return scratch_ / "Store/db.sql"; }

  std::shared_ptr<APMSqliteStore> open(platform::ErrorPtr* error = nullptr) {
    return APMSqliteStore::initWithDatabasePath(path(), error);
  }

  // A file with table t(a, b) holding three rows, written by another connection.
  void makePopulatedFile() {
    // SQLite creates a missing file but not a missing folder, so the folder has to exist before
    // the raw connection opens.
    std::filesystem::create_directories(scratch_ / "Store");
    RawConnection raw(path());
    ASSERT_EQ(raw.exec("CREATE TABLE t (a INTEGER, b TEXT); INSERT INTO t VALUES (1, 'x'), "
                       "(2, 'y'), (3, 'z');"),
              platform::sqlite::kOk);
  }
  // Reads through a connection of its own, so it sees what is committed to the file and not what
  // the store has pending. The three rows come out as "1x,2y,3z".
  std::string rowsInFile() {
    RawConnection raw(path());
    return raw.firstText("SELECT group_concat(a || b, ',') FROM t");
  }
  bool hasReport(std::int64_t code) {
    const auto codes = reportedCodes();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }

  // A fresh file whose table w holds rows 1 .. `rows`, each filling a page of its own: every
  // write to a row of it then needs another page of room in the journal, as the writes of a
  // batch of events do once they reach pages the transaction has not touched yet.
  std::shared_ptr<APMSqliteStore> openWithPagedTable(int rows) {
    // A rollback journal belongs to the file it was written for, so the two are removed together
    // before a fresh start.
    for (const char* suffix : {"", "-journal"})
      std::filesystem::remove(path() + suffix);
    platform::ErrorPtr error;
    auto store = open(&error);
    EXPECT_TRUE(store) << descriptionOf(error);
    if (!store) return nullptr;
    EXPECT_TRUE(store->executeSQL("CREATE TABLE w (n INTEGER PRIMARY KEY, v INTEGER DEFAULT 0, x "
                                  "INTEGER DEFAULT 0, pad BLOB)",
                                  &error));
    // The recursive query counts 1 to `rows`. With 3000 bytes of padding, two rows do not fit into
    // one 4096-byte page, which gives each row its own.
    EXPECT_TRUE(store->executeSQL("WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s "
                                  "WHERE n < " +
                                      std::to_string(rows) +
                                      ") INSERT INTO w (n, pad) SELECT n, zeroblob(3000) FROM s",
                                  &error))
        << descriptionOf(error);
    return store;
  }
  // Sets `column` of row `n` of table w to 1.
  static bool mark(APMSqliteStore& store, int n, const std::string& column) {
    // The error object is dropped here; tests that need the cause read lastFailureResultCode or
    // the transaction's error.
    return store.executeSQL("UPDATE w SET " + column + " = 1 WHERE n = ?", {Value(n)}, nullptr);
  }
  // The rows of w the file holds with `column` set, as another connection reads them.
  std::string markedRows(const std::string& column) {
    // The inner query sorts before group_concat joins, since the aggregate alone promises no
    // order. With no marked row the text is empty.
    RawConnection raw(path());
    return raw.firstText("SELECT group_concat(n) FROM (SELECT n FROM w WHERE " + column +
                         " = 1 ORDER BY n)");
  }
};

// Builds the same form as group_concat, such as "5,6,7,8" or "" for no numbers, so both sides can
// be compared as text.
std::string joined(const std::vector<int>& numbers) {
  std::string out;
  for (const int n : numbers)
    out += (out.empty() ? "" : ",") + std::to_string(n);
  return out;
}

TEST_F(APMSqliteStoreTest, OpensANewFileWithTheBackupMarkAndOwnerOnlyMode) {
  platform::ErrorPtr error;
  auto store = open(&error);
  ASSERT_TRUE(store) << descriptionOf(error);
  EXPECT_NE(store->connection(), nullptr);
  EXPECT_TRUE(platform::FileManager::defaultManager().isExcludedFromBackup(path()));
  struct stat st {};
  // The mask keeps the permission bits and drops the file type bits that st_mode also carries.
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No pragma changes the defaults.
  auto mode = store->recordsForQuery("SELECT * FROM pragma_journal_mode", {}, &error);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->at(0).at(Value("journal_mode")), Value("delete"));
}

// A damaged file is said once at error level, naming the file and its copy, and kept aside
// instead of being deleted; an empty database takes its place.
TEST_F(APMSqliteStoreTest, ADamagedFileIsKeptAsideAndReplacedByAnEmptyDatabase) {
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  // Noise from a formula instead of a random source: the bytes start 13, 151 and are the same in
  // each run, so a failure can be repeated.
  std::string random(8192, '\0');
  for (std::size_t i = 0; i < random.size(); ++i)
    random[i] = static_cast<char>((i * 7919 + 13) % 251);
  const auto write = [this](const std::string& content) {
    std::filesystem::create_directories(scratch_ / "Store");
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << content;
  };
  // A real database with one part overwritten.
  const auto overwrite = [this](std::streamoff at, std::size_t length) {
    makePopulatedFile();
    // Opened for reading and writing without truncation, so the bytes around the overwritten part
    // stay a real database.
    std::fstream file(path(), std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(at);
    file << std::string(length, '\xA5');
  };
  // The last two cases damage a real database in different places: its first 100 bytes, which are
  // the file header, and 64 bytes in the second page just behind an 8-byte page header. In the
  // latter the file header still reads correctly, so recognizing the file type is not enough to
  // notice the damage.
  const Case cases[] = {
      {"random bytes", [&] { write(random); }},
      {"a text file", [&] { write("this is not a database, only some words\n"); }},
      {"a database whose header is overwritten", [&] { overwrite(0, 100); }},
      {"a database whose table page is overwritten", [&] { overwrite(4096 + 8, 64); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    // The content is read before the open, because the open moves this file away; it is the
    // reference for the byte comparison below.
    std::string damaged;
    {
      std::ifstream in(path(), std::ios::binary);
      damaged.assign(std::istreambuf_iterator<char>(in), {});
    }
    clearReports();
    platform::ErrorPtr error;
    auto store = open(&error);
    ASSERT_TRUE(store) << descriptionOf(error);
    EXPECT_EQ(store->rowCountForTableWithName("sqlite_master", &error), 0);
    // Closed before the size is taken. SQLite writes nothing to a new file until the first change,
    // so the replacement is 0 bytes long.
    store.reset();
    EXPECT_EQ(std::filesystem::file_size(path()), 0u);  // a new, empty database file
    const auto said = reports();
    // Exactly one such report is asserted first, which is what lets the following line dereference
    // the search result.
    ASSERT_EQ(
        std::count_if(said.begin(), said.end(), [](const auto& r) { return r.code == 34023; }), 1);
    const auto report =
        *std::find_if(said.begin(), said.end(), [](const auto& r) { return r.code == 34023; });
    EXPECT_LE(report.level, 2);  // an error on the monitor's scale
    ASSERT_FALSE(report.contexts.empty());
    EXPECT_EQ(report.contexts[0], Value(path()));
    ASSERT_EQ(report.contexts.size(), 2u);
    EXPECT_EQ(report.contexts[1], Value(path() + ".damaged"));
    // The copy aside is this damaged file, byte for byte.
    std::ifstream aside(path() + ".damaged", std::ios::binary);
    ASSERT_TRUE(aside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), damaged);
    // Lists the whole folder, so a stray journal or a second copy would show up as well.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_ / "Store"))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"db.sql", "db.sql.damaged"}));
    // Both files go, otherwise the next case's copy would get a numbered name instead of
    // ".damaged".
    for (const char* name : {"db.sql", "db.sql.damaged"})
      std::filesystem::remove(scratch_ / "Store/" + name);
  }
}

// A file damaged at several starts keeps a copy of each damage: a later one never replaces the
// copy an earlier one kept, and each report names where its copy went.
TEST_F(APMSqliteStoreTest, EachDamagedStartKeepsItsOwnCopy) {
  std::filesystem::create_directories(scratch_ / "Store");
  // The first copy has the plain suffix, later ones count from 1: starts 0, 1 and 2 give
  // ".damaged", ".damaged.1" and ".damaged.2".
  const std::string copies[] = {path() + ".damaged", path() + ".damaged.1", path() + ".damaged.2"};
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    const std::string damaged = "damage of start " + std::to_string(start) + "\n";
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << damaged;
    clearReports();
    platform::ErrorPtr error;
    auto store = open(&error);
    ASSERT_TRUE(store) << descriptionOf(error);
    // The store is closed before the next round overwrites the file at the path.
    store.reset();
    const auto said = reports();
    const auto report =
        std::find_if(said.begin(), said.end(), [](const auto& r) { return r.code == 34023; });
    ASSERT_NE(report, said.end());
    EXPECT_EQ(report->contexts, (platform::ValueList{Value(path()), Value(copies[start])}));
    // Goes back over the copies kept so far, not just the newest, to catch a later start that
    // overwrote an earlier copy.
    for (int k = 0; k <= start; ++k) {
      std::ifstream in(copies[k], std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
                "damage of start " + std::to_string(k) + "\n")
          << copies[k];
    }
  }
}

TEST_F(APMSqliteStoreTest, ALockHeldByAnotherConnectionFailsTheOpenAndKeepsTheFile) {
  makePopulatedFile();
  {
    RawConnection other(path());
    // An exclusive lock keeps readers out too, so even the check made during the open cannot read
    // the file.
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), platform::sqlite::kOk);
    platform::ErrorPtr error;
    int failureCode = -1;
    // The integrity check waits for the lock on the clock, up to the bound, then gives up.
    platform::TestEnvironment env;
    const double start = env.uptime();
    EXPECT_FALSE(APMSqliteStore::initWithDatabasePath(path(), &error, &failureCode));
    // The clock is the test environment's, so the full bound passes without the test sleeping for
    // it. The small margin in the next check means the open gives up right after the bound.
    EXPECT_GE(env.uptime() - start, APMSqliteStoreMaxBusyWaitSeconds);
    EXPECT_LT(env.uptime() - start, APMSqliteStoreMaxBusyWaitSeconds + 0.1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 3);
    EXPECT_EQ(descriptionOf(error),
              "Database operation \"validate database\" failed with sqlite code 5 and error "
              "message \"database is locked\"");
    // The caller can tell a lock from damage.
    EXPECT_TRUE(APMSqliteStore::isLockResultCode(failureCode));
    EXPECT_FALSE(APMSqliteStore::isDamageResultCode(failureCode));
    other.exec("ROLLBACK");
  }
  EXPECT_EQ(rowsInFile(), "1x,2y,3z");
  {
    SCOPED_TRACE("a lock let go while the open waits costs a delay, not the open");
    platform::TestEnvironment env;
    // Makes the file layer answer busy for a few lock steps and then give way, in place of a
    // second connection that lets go in time.
    fastDisk_.busyAtLockStep = 1;
    fastDisk_.busyLockSteps = 3;
    fastDisk_.startCounting();
    const double start = env.uptime();
    platform::ErrorPtr error;
    int failureCode = -1;
    auto store = APMSqliteStore::initWithDatabasePath(path(), &error, &failureCode);
    fastDisk_.stopCounting();
    ASSERT_TRUE(store) << descriptionOf(error);
    // The moved clock proves that the open met the lock and waited. The failure code is 0, not the
    // -1 set before, so a success writes it as well.
    EXPECT_GT(env.uptime(), start);
    EXPECT_EQ(failureCode, 0);
    EXPECT_EQ(store->rowCountForTableWithName("t", &error), 3);
  }
  // A lock must not be treated like damage: no copy was set aside in either part.
  EXPECT_FALSE(std::filesystem::exists(path() + APMSqliteStoreDamagedSuffix));
}

// An extended code carries its base code in the low byte: 5 | (2 << 8) is 517, and 517 & 0xFF is 5
// again, so it still counts as a lock. I/O and open errors belong to neither group and must not
// lead to setting the file aside.
TEST_F(APMSqliteStoreTest, LockAndDamageResultCodesAreToldApart) {
  const struct {
    int code;
    bool lock;
    bool damage;
  } cases[] = {
      {platform::sqlite::kBusy, true, false},
      {platform::sqlite::kLocked, true, false},
      {platform::sqlite::kBusy | (2 << 8), true, false},  // an extended busy code
      {platform::sqlite::kCorrupt, false, true},
      {platform::sqlite::kNotADatabase, false, true},
      {platform::sqlite::kIoError, false, false},
      {platform::sqlite::kCantOpen, false, false},
      {0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(APMSqliteStore::isLockResultCode(c.code), c.lock);
    EXPECT_EQ(APMSqliteStore::isDamageResultCode(c.code), c.damage);
  }
}

TEST_F(APMSqliteStoreTest, AnIOErrorWhileOpeningOrValidatingFailsTheOpenAndKeepsTheFile) {
  makePopulatedFile();
  struct Case {
    const char* name;
    long long failReadsFrom;
    const char* operation;
  };
  // SQLite reads the first page already when it opens the file; the integrity check reads the
  // others.
  const Case cases[] = {{"every read", 0, "initialize sqlite handle"},
                        {"past the first page", 4096, "validate database"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Lives in an inner block so that the faults are gone before rowsInFile reads the file
      // again.
      apm_testing::SqliteFaultVfs vfs;
      vfs.pathPrefix = path();
      vfs.failReadsFrom = c.failReadsFrom;
      platform::ErrorPtr error;
      EXPECT_FALSE(open(&error));
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, 3);
      EXPECT_EQ(descriptionOf(error), std::string("Database operation \"") + c.operation +
                                          "\" failed with sqlite code 10 and error message "
                                          "\"disk I/O error\"");
    }
    EXPECT_EQ(rowsInFile(), "1x,2y,3z");
  }
}

TEST_F(APMSqliteStoreTest, FileSeamFailuresAroundTheOpen) {
  // The seam swaps the file system for the rest of this test; the inner blocks clear their fault
  // so that it does not leak into the next one.
  auto faults = std::make_shared<platform::FaultInjectingFileSystem>();
  platform::ScopedFileSystemForTesting seam(faults);
  {
    SCOPED_TRACE("the folder cannot be made");
    faults->inject(platform::kFileMakeDirectory, scratch_ / "Store", EACCES);
    platform::ErrorPtr error;
    EXPECT_FALSE(open(&error));
    ASSERT_TRUE(error);
    EXPECT_NE(error->domain, APMErrorDomain);  // the file system's own error
    faults->clear();
  }
  {
    SCOPED_TRACE("the backup mark cannot be set: reported, the open goes on");
    // The backup mark is a property of the file, not a condition for using it, so a failure costs
    // a report and not the store.
    faults->inject(platform::kFileAttribute, path(), EIO);
    platform::ErrorPtr error;
    EXPECT_TRUE(open(&error)) << descriptionOf(error);
    EXPECT_TRUE(hasReport(34017));
    faults->clear();
  }
  {
    SCOPED_TRACE("a damaged file cannot be set aside");
    std::filesystem::remove(path());
    // 4096 bytes of 'x' are no database, so the open wants to move the file away, which the
    // injected rename error prevents. The open must then fail and leave the file where it is,
    // since a new database in its place would destroy the only copy.
    std::ofstream(path(), std::ios::binary) << std::string(4096, 'x');
    faults->inject(platform::kFileRename, path(), EPERM);
    platform::ErrorPtr error;
    EXPECT_FALSE(open(&error));
    EXPECT_TRUE(hasReport(34019));
    EXPECT_TRUE(std::filesystem::exists(path()));
  }
}

TEST_F(APMSqliteStoreTest, ValuesKeepTheirKindsThroughAWriteAndARead) {
  platform::ErrorPtr error;
  auto store = open(&error);
  ASSERT_TRUE(store);
  // Column x has no declared type, so SQLite applies no conversion and stores each value in the
  // kind it was bound with.
  ASSERT_TRUE(store->executeSQL("CREATE TABLE v (k TEXT PRIMARY KEY, x)", &error));
  struct Case {
    const char* key;
    Value written;
    std::optional<Value> read;  // none: the entry is missing from the row
  };
  // The integer is -(2^53 + 1), which a double cannot hold exactly, so a detour through floating
  // point would change it. The string has a NUL inside and an explicit length of 3, so a read that
  // stops at the NUL would lose the "b".
  const Case cases[] = {
      {"int", Value(std::int64_t{-9007199254740993}), Value(std::int64_t{-9007199254740993})},
      {"bool", Value(true), Value(std::int64_t{1})},
      {"double", Value(2.5), Value(2.5)},
      {"string", Value(std::string("a\0b", 3)), Value(std::string("a\0b", 3))},
      {"bytes", Value(platform::Bytes{0, 1, 255}), Value(platform::Bytes{0, 1, 255})},
      {"null", Value(), Value()},
      {"empty bytes", Value(platform::Bytes{}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    clearReports();
    // The key column lets the seven cases share one table, and the read below picks out just this
    // case's row.
    ASSERT_TRUE(
        store->upsertRecord({{Value("k"), Value(c.key)}, {Value("x"), c.written}}, "v", &error))
        << descriptionOf(error);
    auto rows = store->recordsForQuery("SELECT x FROM v WHERE k = ?", {Value(c.key)}, &error);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    // Looked up with find, because for an empty blob the entry is absent from the row, which
    // differs from an entry holding null.
    const auto found = rows->front().find(Value("x"));
    if (c.read) {
      ASSERT_NE(found, rows->front().end());
      EXPECT_EQ(found->second, *c.read);
    } else {
      EXPECT_EQ(found, rows->front().end());
      EXPECT_TRUE(hasReport(34004));
    }
  }
}

// Every row of a many-row read holds its own columns under their names, whatever the order of
// the names, a row that lacks a value between complete ones, or a name given twice.
TEST_F(APMSqliteStoreTest, EveryRowOfALongReadHoldsItsOwnColumns) {
  platform::ErrorPtr error;
  auto store = open(&error);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->executeSQL("CREATE TABLE r (z INTEGER, a BLOB, m TEXT)", &error));
  // The second row has an empty blob between complete rows and the fourth a NULL text. A row that
  // reused the layout or values of the one before it would show in the comparison.
  ASSERT_TRUE(store->executeSQL("INSERT INTO r VALUES (1, x'01', 'one'), (2, x'', 'two'), "
                                "(3, x'03', 'three'), (4, x'04', NULL)",
                                &error));
  clearReports();
  const auto rows = store->recordsForQuery("SELECT z, a, m FROM r ORDER BY z", {}, &error);
  ASSERT_TRUE(rows);
  const std::vector<APMSqliteRecord> expected{
      {{Value("z"), Value(std::int64_t{1})},
       {Value("a"), Value(platform::Bytes{1})},
       {Value("m"), Value("one")}},
      // An empty blob reads as no value: the column is left out, with its report.
      {{Value("z"), Value(std::int64_t{2})}, {Value("m"), Value("two")}},
      {{Value("z"), Value(std::int64_t{3})},
       {Value("a"), Value(platform::Bytes{3})},
       {Value("m"), Value("three")}},
      {{Value("z"), Value(std::int64_t{4})},
       {Value("a"), Value(platform::Bytes{4})},
       {Value("m"), Value()}},
  };
  EXPECT_EQ(*rows, expected);
  EXPECT_TRUE(hasReport(34004));

  // A name given twice keeps its first place and its last value, in every row.
  const auto twice = store->recordsForQuery("SELECT z AS k, m AS k FROM r ORDER BY z", {}, &error);
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->size(), 4u);
  EXPECT_EQ((*twice)[0], (APMSqliteRecord{{Value("k"), Value("one")}}));
  EXPECT_EQ((*twice)[2], (APMSqliteRecord{{Value("k"), Value("three")}}));
}

TEST_F(APMSqliteStoreTest, AValueOfAnotherKindIsRefused) {
  platform::ErrorPtr error;
  auto store = open(&error);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->executeSQL("CREATE TABLE v (k TEXT PRIMARY KEY, x)", &error));
  // A date is a kind of value the store does not bind. The three calls below refuse it in
  // different ways: upsert with a report, update with a report and an error, query with an error.
  const Value date = Value::date(1700000000);

  // Cleared because the check after the upsert is that the pointer is still empty.
  error = nullptr;
  EXPECT_FALSE(store->upsertRecord({{Value("k"), Value("a")}, {Value("x"), date}}, "v", &error));
  EXPECT_TRUE(hasReport(34020));
  EXPECT_FALSE(error);  // the upsert reports, it fills in no error

  EXPECT_FALSE(store->updateRecord({{Value("x"), date}}, "v", "k", Value("a"), &error));
  EXPECT_TRUE(hasReport(34021));
  ASSERT_TRUE(error);
  EXPECT_EQ(descriptionOf(error),
            "Failed to bind parameter of unexpected type to update statement");

  error = nullptr;
  // The refused bind is given out as a database error with SQLite's general code 1 under the
  // operation "bind values".
  EXPECT_FALSE(store->recordsForQuery("SELECT * FROM v WHERE x = ?", {date}, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 3);
  EXPECT_NE(descriptionOf(error).find("\"bind values\" failed with sqlite code 1 "),
            std::string::npos)
      << descriptionOf(error);
  EXPECT_EQ(store->rowCountForTableWithName("v", &error), 0);
  // The cached statement was reset and cleared after the failed bind: it serves the next query.
  EXPECT_TRUE(store->recordsForQuery("SELECT * FROM v WHERE x = ?", {Value(1)}, &error));
}

TEST_F(APMSqliteStoreTest, BuiltStatementsAreCachedAndReusedWithFreshBindings) {
  platform::ErrorPtr error;
  auto store = open(&error);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->executeSQL("CREATE TABLE q (data BLOB, n INTEGER)", &error));
  // Taken after the CREATE, so the difference at the end counts just the statements of the loop.
  const std::size_t before = store->cachedStatementCountForTesting();
  for (int i = 0; i < 3; ++i) {
    // The blob consists of 100 bytes with the value i, so a binding left over from an earlier
    // round would show in the stored bytes.
    ASSERT_TRUE(store->upsertRecord(
        {{Value("data"), Value(platform::Bytes(100, static_cast<std::uint8_t>(i)))},
         {Value("n"), Value(i)}},
        "q", &error));
    ASSERT_TRUE(store->updateRecord({{Value("n"), Value(i + 10)}}, "q", "n", Value(i), &error));
  }
  // Three rounds add two statements, one insert text and one update text, because the values are
  // bound and not part of the SQL.
  EXPECT_EQ(store->cachedStatementCountForTesting(), before + 2);
  auto rows = store->recordsForQuery("SELECT hex(substr(data, 1, 1)) AS h, n FROM q", {}, &error);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  // The third row was written with i = 2: its blob starts with 02 and its n went from 2 to 12.
  EXPECT_EQ(rows->at(2).at(Value("h")), Value("02"));
  EXPECT_EQ(rows->at(2).at(Value("n")), Value(std::int64_t{12}));
}

// Values bound by the caller: each run starts from fresh bindings, a failed bind runs nothing,
// and the statement is kept for the next run either way.
TEST_F(APMSqliteStoreTest, AStatementWithCallerBoundValuesRunsOnlyWhenEveryBindHeld) {
  platform::ErrorPtr error;
  auto store = open(&error);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->executeSQL("CREATE TABLE w (k TEXT PRIMARY KEY, n INTEGER, x REAL)", &error));
  const std::string sql = "INSERT OR REPLACE INTO w (k, n, x) VALUES (?, ?, ?)";
  // Condenses the table into text such as "a=integer;b=null;". typeof shows whether n was bound or
  // left NULL. A failed read counts as no rows and gives "".
  const auto rows = [&] {
    auto read =
        store->recordsForQuery("SELECT k, n, x, typeof(n) AS t FROM w ORDER BY k", {}, &error);
    std::string out;
    for (const auto& row : read.value_or(std::vector<APMSqliteRecord>{}))
      out += row.at(Value("k")).asString() + "=" + row.at(Value("t")).asString() + ";";
    return out;
  };
  struct Case {
    const char* what;
    std::string key;
    bool bindNumber;  // leaves "n" unbound (NULL) when false
    int failingBind;  // the result code the binder answers after its binds
    bool written;
    const char* rows;
  };
  EXPECT_EQ(rows(), "");  // the read's statement is kept too
  // Counted after the first call of rows(), so that the cached read does not get into the
  // difference.
  const std::size_t before = store->cachedStatementCountForTesting();
  // The cases share one table and one cached statement and build on each other: the second would
  // show the 7 of the first if old bindings survived, and the fourth shows that the failed third
  // left the statement usable.
  const Case cases[] = {
      {"every value bound", "a", true, platform::sqlite::kOk, true, "a=integer;"},
      {"a value left out is NULL, not the last run's", "b", false, platform::sqlite::kOk, true,
       "a=integer;b=null;"},
      {"a failed bind runs nothing", "c", true, platform::sqlite::kRange, false,
       "a=integer;b=null;"},
      {"the kept statement serves the next run", "d", true, platform::sqlite::kOk, true,
       "a=integer;b=null;d=integer;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ErrorPtr runError;
    // The binder's answer decides whether the statement runs. In the third case the three binds
    // succeed, yet it answers kRange, so nothing may be written for "c".
    const bool ran = store->executeSQLBinding(
        sql,
        [&](platform::sqlite::Statement& statement) {
          int code = statement.bindText(1, c.key, platform::sqlite::Binding::Borrowed);
          if (c.bindNumber && code == platform::sqlite::kOk) code = statement.bindInt64(2, 7);
          if (code == platform::sqlite::kOk) code = statement.bindDouble(3, 0.5);
          return code == platform::sqlite::kOk ? c.failingBind : code;
        },
        &runError);
    EXPECT_EQ(ran, c.written);
    if (c.written) {
      EXPECT_FALSE(runError) << descriptionOf(runError);
    } else {
      ASSERT_TRUE(runError);
      EXPECT_NE(descriptionOf(runError).find("\"bind values\" failed with sqlite code 25 "),
                std::string::npos)
          << descriptionOf(runError);
    }
    EXPECT_EQ(rows(), c.rows);
  }
  // Four runs of the same text, one of them refused, add a single cached statement.
  EXPECT_EQ(store->cachedStatementCountForTesting(), before + 1);
  platform::ErrorPtr stepError;
  // Key "a" is already there and this INSERT has no OR REPLACE, so the bind succeeds and the step
  // fails on the primary key. That separates "execute statement" errors from "bind values" errors.
  EXPECT_FALSE(store->executeSQLBinding(
      "INSERT INTO w (k) VALUES (?)",
      [](platform::sqlite::Statement& statement) {
        return statement.bindText(1, "a", platform::sqlite::Binding::Borrowed);
      },
      &stepError));
  ASSERT_TRUE(stepError);
  EXPECT_NE(descriptionOf(stepError).find("\"execute statement\" failed"), std::string::npos)
      << descriptionOf(stepError);
}

TEST_F(APMSqliteStoreTest, AStatementThatIsNotTheCachedOneIsFinalizedSoTheCloseSucceeds) {
  platform::ErrorPtr error;
  auto store = open(&error);
  ASSERT_TRUE(store);
  const std::string query = "SELECT count(1) FROM sqlite_master";
  // prepareSQL gives the caller a statement of its own, while statementForQuery gives the cached
  // one, so two statements now exist for the same text.
  platform::sqlite::Statement stranger = store->prepareSQL(query, &error);
  ASSERT_TRUE(store->statementForQuery(query, &error));
  store->cleanUpStatement(store->statementForQuery(query, &error), query);
  // Handed back under the text of the cached statement but not identical with it: this is reported
  // and the stranger is finalized. Otherwise it would still stand on the connection at the close,
  // which the missing report 34018 rules out.
  store->cleanUpStatement(&stranger, query);
  EXPECT_TRUE(hasReport(34016));
  store->closeDatabase();
  EXPECT_FALSE(hasReport(34018));
  EXPECT_EQ(store->connection(), nullptr);
}

TEST_F(APMSqliteStoreTest, ALeakedStatementIsReportedAndTheConnectionStillCloses) {
  platform::ErrorPtr error;
  auto store = open(&error);
  ASSERT_TRUE(store);
  // Never finalized by its owner before the close.
  platform::sqlite::Statement leaked = store->prepareSQL("SELECT 1", &error);
  ASSERT_TRUE(leaked);
  // SQLite does not fully close a connection that still has statements, so the close has to
  // finalize the leftover one itself, and reports it.
  store->closeDatabase();
  EXPECT_TRUE(hasReport(34018));
  EXPECT_EQ(store->connection(), nullptr);
  // The close finalized it behind its owner's back.
  leaked.abandon();
}

TEST_F(APMSqliteStoreTest, ARowReadThatFailsPartWayIsAnErrorButAFilterMayEndItEarly) {
  platform::ErrorPtr error;
  auto store = open(&error);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->executeSQL("CREATE TABLE t (x TEXT)", &error));
  // The third text is malformed JSON. json() raises an error when SQLite steps to that row, after
  // two good rows have been produced.
  for (const char* text : {"[1]", "{\"a\":2}", "{bad", "[4]"})
    ASSERT_TRUE(store->upsertRecord({{Value("x"), Value(text)}}, "t", &error));

  error = nullptr;
  // The two good rows are not handed out: a result cut short by an error must not look like a
  // complete one.
  EXPECT_FALSE(store->recordsForQuery("SELECT json(x) FROM t", {}, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 3);
  EXPECT_NE(descriptionOf(error).find("\"query records\" failed with sqlite code 1 "),
            std::string::npos)
      << descriptionOf(error);

  // Ended by the filter before the malformed row: a success.
  auto first =
      store->recordsForQuery("SELECT json(x) AS j FROM t", {}, &error,
                             [](std::uint32_t index, const APMSqliteRecord&) { return index < 1; });
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().at(Value("j")), Value("[1]"));

  clearReports();
  // A filter that refuses the first row gives an empty result and not a failure, along with a
  // report.
  auto none = store->recordsForQuery("select x FROM t", {}, &error,
                                     [](std::uint32_t, const APMSqliteRecord&) { return false; });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(hasReport(34005));
}

TEST_F(APMSqliteStoreTest, AColumnListThatFailsPartWayIsAnErrorNotAShortList) {
  platform::ErrorPtr error;
  auto store = open(&error);
  ASSERT_TRUE(store);
  // The table gets 40 columns, c0 to c39, so that listing them takes enough work to be interrupted
  // in the middle.
  std::string create = "CREATE TABLE wide (c0 INTEGER";
  for (int i = 1; i < 40; ++i)
    create += ", c" + std::to_string(i) + " INTEGER";
  ASSERT_TRUE(store->executeSQL(create + ")", &error));
  // SQLite's progress handler ends a statement part-way with SQLITE_INTERRUPT (9): here once
  // the table info has produced some of its rows.
  int calls = 0;
  // SQLite calls the handler about every 10 virtual machine instructions, and a nonzero answer
  // interrupts the statement. The counter lets the first eight calls pass and stops at the ninth.
  platform::sqlite::testing::setProgressHandler(
      *store->connection(), 10,
      [](void* context) { return ++*static_cast<int*>(context) > 8 ? 1 : 0; }, &calls);
  error = nullptr;
  EXPECT_FALSE(store->columnsForTableWithName("wide", &error));
  ASSERT_TRUE(error);
  EXPECT_NE(descriptionOf(error).find("\"table info\" failed with sqlite code 9 "),
            std::string::npos)
      << descriptionOf(error);
  // The counter has to go back to 0 before each attempt, otherwise the handler would interrupt at
  // its first call.
  calls = 0;
  EXPECT_FALSE(store->columnInfoForTableWithName("wide", &error));
  calls = 0;
  // The validation of a table stops at the failed read instead of taking columns for missing.
  EXPECT_FALSE(
      store->ensureTableWithName("wide", {{"c0", "INTEGER"}, {"c39", "INTEGER"}}, {}, &error));
  // Code 3 is the failed read. Code 2 would mean that the cut-off list had been taken for a table
  // without c39.
  EXPECT_EQ(error->code, 3);
  // Removes the handler, so the last read runs to its end and shows that the interruptions did no
  // lasting harm to the connection or the cached statement.
  platform::sqlite::testing::setProgressHandler(*store->connection(), 0, nullptr, nullptr);
  auto columns = store->columnsForTableWithName("wide", &error);
  ASSERT_TRUE(columns);
  EXPECT_EQ(columns->size(), 40u);
}

TEST_F(APMSqliteStoreTest, ArgumentAndStateChecks) {
  platform::ErrorPtr error;
  auto store = open(&error);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->executeSQL("CREATE TABLE t (n INTEGER, s TEXT)", &error));
  struct Case {
    const char* name;
    std::function<bool(platform::ErrorPtr*)> call;
    std::int64_t code;
    const char* description;
  };
  // These calls fail on their arguments, all with code 1. The queries are wrapped with has_value
  // or a null check so that the different return types fit one signature.
  const std::vector<Case> cases = {
      {"two statements", [&](auto* e) { return store->executeSQL("SELECT 1; SELECT 2", e); }, 1,
       "Query contained more than one SQL statement."},
      {"leading space",
       [&](auto* e) { return store->recordsForQuery(" select 1", {}, e).has_value(); }, 1,
       "Received invalid select query"},
      {"missing parameters",
       [&](auto* e) { return store->statementForQuery("SELECT ? + 1", e) != nullptr; }, 1,
       "Received empty parameters"},
      {"increase on text", [&](auto* e) { return store->increaseColumn("s", 1, "t", "1", {}, e); },
       1, "Column type is not integer."},
      {"increase on a missing column",
       [&](auto* e) { return store->increaseColumn("z", 1, "t", "1", {}, e); }, 1,
       "Invalid column or table name"},
      {"rename to itself", [&](auto* e) { return store->renameTable("t", "t", e); }, 1,
       "Received duplicate name for rename table"},
      {"empty upsert", [&](auto* e) { return store->upsertRecord({}, "t", e); }, 1,
       "Received empty record for upsert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that an error left from the case before cannot satisfy the checks.
    error = nullptr;
    EXPECT_FALSE(c.call(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(descriptionOf(error), c.description);
  }
  EXPECT_TRUE(store->recordsForQuery("SELECT 1", {}, &error));
  error = nullptr;
  // max over an empty table is one row holding NULL. The answer is then no value, and the error
  // stays empty, which is how a caller tells this from a failed query.
  EXPECT_FALSE(store->numberForQuery("SELECT max(n) FROM t", {}, &error));
  EXPECT_FALSE(error);  // NULL is no number, and no failure

  store->closeDatabase();
  // The same kind of calls on a closed store fail with code 2, each with the text of its own
  // operation.
  const std::vector<std::pair<const char*, std::function<bool(platform::ErrorPtr*)>>> closed = {
      {"Upsert record failed. Database not open.",
       [&](auto* e) {
         return store->upsertRecord({{Value("n"), Value(1)}}, "t", e);
       }},
      {"Query records failed. Database not open.",
       [&](auto* e) { return store->recordsForQuery("SELECT 1", {}, e).has_value(); }},
      {"Database not open",
       [&](auto* e) { return store->performTransactionWithError(e, [] { return true; }); }},
      {"Ensure table failed. Database not open.",
       [&](auto* e) {
         return store->ensureTableWithName("t", {{"n", "INTEGER"}}, {}, e);
       }},
  };
  for (const auto& [description, call] : closed) {
    SCOPED_TRACE(description);
    error = nullptr;
    EXPECT_FALSE(call(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 2);
    EXPECT_EQ(descriptionOf(error), description);
  }
}

TEST_F(APMSqliteStoreTest, DeletesAndIncrements) {
  platform::ErrorPtr error;
  auto store = open(&error);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->executeSQL("CREATE TABLE t (n INTEGER, k TEXT)", &error));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(
        store->upsertRecord({{Value("n"), Value(i)}, {Value("k"), Value("a")}}, "t", &error));
  // From 0, 1, 2, 3, 4 the increase makes 0, 1, 2, 13, 14. The delete above 10 takes two rows and
  // the next one takes 0, so 1 and 2 are left for the update to "b".
  ASSERT_TRUE(store->increaseColumn("n", 10, "t", "n >= ?", {Value(3)}, &error));
  EXPECT_EQ(store->rowCountForTableWithName("t", "n", Value(14), &error), 1);
  EXPECT_EQ(store->deleteRecordsFromTableWithName("t", "n > ?", {Value(10)}, &error), 2);
  ASSERT_TRUE(store->deleteRecordFromTableWithName("t", "n", Value(0), &error));
  ASSERT_TRUE(store->updateAllRecordsInTableWithName("t", "k", Value("b"), &error));
  EXPECT_EQ(store->rowCountForTableWithName("t", "k", Value("b"), &error), 2);
  ASSERT_TRUE(store->deleteAllRecordsFromTableWithName("t", &error));
  EXPECT_EQ(store->rowCountForTableWithName("t", &error), 0);
}

TEST_F(APMSqliteStoreTest, Transactions) {
  platform::ErrorPtr error;
  auto store = open(&error);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->executeSQL("CREATE TABLE t (n INTEGER)", &error));
  const auto insert = [&](int n) {
    return store->upsertRecord({{Value("n"), Value(n)}}, "t", nullptr);
  };

  {
    SCOPED_TRACE("a block that answers NO leaves the database as it was");
    // The insert runs first and the block then answers false, so there is a written row for the
    // rollback to take back.
    EXPECT_FALSE(store->performTransactionWithError(&error, [&] { return insert(1) && false; }));
    EXPECT_EQ(descriptionOf(error), "Transaction failed");
    EXPECT_EQ(store->rowCountForTableWithName("t", &error), 0);
  }
  {
    SCOPED_TRACE("an exception rolls back and goes on to the caller");
    // Without the rollback before the exception goes on, the transaction would stay open and the
    // count below would still see the row.
    EXPECT_THROW(store->performTransactionWithError(&error,
                                                    [&]() -> bool {
                                                      insert(2);
                                                      throw std::runtime_error("block");
                                                    }),
                 std::runtime_error);
    EXPECT_EQ(store->rowCountForTableWithName("t", &error), 0);
  }
  {
    SCOPED_TRACE("a refused commit is rolled back, and the next transaction commits");
    ASSERT_TRUE(store->executeSQL("PRAGMA foreign_keys=ON", &error));
    ASSERT_TRUE(store->executeSQL("CREATE TABLE parent (id INTEGER PRIMARY KEY)", &error));
    ASSERT_TRUE(store->executeSQL("CREATE TABLE child (p INTEGER REFERENCES parent(id) "
                                  "DEFERRABLE INITIALLY DEFERRED)",
                                  &error));
    error = nullptr;
    // No parent has id 7, but the deferred constraint is checked at the commit, so the block
    // succeeds and the commit is refused. SQLite leaves the transaction open in that case; the
    // store has to roll it back, which the autocommit check confirms.
    EXPECT_FALSE(store->performTransactionWithError(
        &error, [&] { return store->executeSQL("INSERT INTO child VALUES (7)", nullptr); }));
    EXPECT_EQ(descriptionOf(error), "Failed to end transaction");
    EXPECT_TRUE(store->connection()->autocommit());
    EXPECT_EQ(store->rowCountForTableWithName("child", &error), 0);
    EXPECT_TRUE(store->performTransactionWithError(&error, [&] { return insert(3); }))
        << descriptionOf(error);
    EXPECT_EQ(store->rowCountForTableWithName("t", &error), 1);
  }
  {
    SCOPED_TRACE("no transaction inside a transaction");
    bool inner = true;
    // The inner call is refused without disturbing the outer transaction, which still commits.
    EXPECT_TRUE(store->performTransactionWithError(&error, [&] {
      inner = store->performTransactionWithError(nullptr, [] { return true; });
      return true;
    }));
    EXPECT_FALSE(inner);
  }
  {
    SCOPED_TRACE("a begin refused by another connection's lock fails with its code; the next "
                 "one begins");
    RawConnection other(path());
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), platform::sqlite::kOk);
    platform::TestEnvironment env;  // the busy wait passes in mock time
    bool ran = false;
    // The assignment inside the return records whether the block was entered, which must not
    // happen when the begin failed.
    EXPECT_FALSE(store->performTransactionWithError(&error, [&] { return ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(descriptionOf(error), "Failed to begin transaction");
    EXPECT_EQ(store->lastFailureResultCode(), platform::sqlite::kBusy);
    ASSERT_EQ(other.exec("ROLLBACK"), platform::sqlite::kOk);
    EXPECT_TRUE(store->performTransactionWithError(&error, [&] { return insert(4); }))
        << descriptionOf(error);
    // Two rows: the 3 from the block after the refused commit and the 4 written just now.
    EXPECT_EQ(store->rowCountForTableWithName("t", &error), 2);
  }
  {
    // The close would report 34018 if a begin, commit or rollback statement were still standing on
    // the connection.
    SCOPED_TRACE("the statements kept for transactions do not hold the connection open");
    store->closeDatabase();
    EXPECT_FALSE(hasReport(34018));
    EXPECT_EQ(store->connection(), nullptr);
  }
}

TEST_F(APMSqliteStoreTest, AnotherConnectionsLockIsWaitedForOnTheClockForAtMostTheBound) {
  platform::ErrorPtr error;
  auto store = open(&error);
  ASSERT_TRUE(store) << descriptionOf(error);
  ASSERT_TRUE(store->executeSQL("CREATE TABLE t (n INTEGER)", &error));
  ASSERT_TRUE(store->upsertRecord({{Value("n"), Value(1)}}, "t", &error));
  const auto insertOne = [&](platform::ErrorPtr* out) {
    return store->performTransactionWithError(out, [&] {
      return store->upsertRecord({{Value("n"), Value(2)}}, "t", nullptr);
    });
  };
  // The temporary connection ends with the expression, so this count leaves no lock behind for the
  // measured call.
  const auto rowsInT = [&] { return RawConnection(path()).firstText("SELECT count(*) FROM t"); };

  struct Case {
    const char* what;
    // Takes the lock (or arranges the refusals); answers the connection holding it, if any.
    std::function<std::unique_ptr<RawConnection>()> hold;
    std::function<bool(platform::ErrorPtr*)> act;
    bool succeeds;
    // The clock time the call took: at least `minWait`, less than `maxWait`.
    double minWait, maxWait;
    const char* errorText;
  };
  const double bound = APMSqliteStoreMaxBusyWaitSeconds;
  const Case cases[] = {
      {"an outside reader lets go while the write waits: the write goes in",
       [&] {
         // Two refused writes from the file layer stand for a reader that lets go in time; no
         // second connection is needed for that.
         fastDisk_.busyWrites = 2;
         return std::unique_ptr<RawConnection>();
       },
       insertOne, true, 0.05, bound, nullptr},
      {"an outside read transaction held past the bound: the begin fails as busy",
       [&] {
         auto reader = std::make_unique<RawConnection>(path());
         // The SELECT is what takes the shared lock, since a plain BEGIN takes none. The open
         // transaction then keeps it, and the store's begin already fails on it.
         EXPECT_EQ(reader->exec("BEGIN; SELECT count(*) FROM t;"), platform::sqlite::kOk);
         return reader;
       },
       insertOne, false, bound, bound + 0.1, "Failed to begin transaction"},
      {"an outside writer's exclusive lock held past the bound: a read fails as busy",
       [&] {
         auto writer = std::make_unique<RawConnection>(path());
         EXPECT_EQ(writer->exec("BEGIN EXCLUSIVE"), platform::sqlite::kOk);
         return writer;
       },
       [&](platform::ErrorPtr* out) {
         return store->recordsForQuery("SELECT n FROM t", {}, out).has_value();
       },
       false, bound, bound + 0.1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Counted before the lock is taken, because an exclusive lock would keep this reader out too.
    const std::string before = rowsInT();
    platform::TestEnvironment env;
    auto holder = c.hold();
    const double start = env.uptime();
    error = nullptr;
    EXPECT_EQ(c.act(&error), c.succeeds) << descriptionOf(error);
    const double waited = env.uptime() - start;
    // Measured as the difference of two uptimes near 1000 s, the shortest wait (one sleep of
    // 50 ms) comes out a hair under 0.05: the floor allows for that rounding, not for less wait.
    EXPECT_GE(waited, c.minWait - 1e-9);
    EXPECT_LT(waited, c.maxWait);
    if (c.errorText) {
      EXPECT_EQ(descriptionOf(error), c.errorText);
    }
    if (!c.succeeds) {
      // The low byte is the base code, so an extended busy code passes as well.
      EXPECT_EQ(store->lastFailureResultCode() & 0xFF, platform::sqlite::kBusy);
    }
    // The holder has to let go before the rows are counted from outside.
    if (holder) holder->exec("ROLLBACK");
    holder.reset();
    fastDisk_.busyWrites = 0;
    EXPECT_EQ(std::stoi(rowsInT()), std::stoi(before) + (c.succeeds ? 1 : 0));
    // Once the lock is gone, the store writes at once.
    const double free = env.uptime();
    EXPECT_TRUE(insertOne(&error)) << descriptionOf(error);
    EXPECT_EQ(env.uptime(), free);
  }
}

TEST_F(APMSqliteStoreTest, AWriteBatchCommitsItsWritesOnceAndAFailedWriteAlone) {
  platform::ErrorPtr error;
  auto store = open(&error);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->executeSQL("CREATE TABLE t (n INTEGER)", &error));
  const auto insert = [&](int n) {
    return store->upsertRecord({{Value("n"), Value(n)}}, "t", nullptr);
  };
  const auto rowsSeenOutside = [&] {
    RawConnection raw(path());
    return raw.firstText("SELECT group_concat(n, ',') FROM t");
  };

  store->beginWriteBatch();
  EXPECT_TRUE(store->inWriteBatch());
  // Four transactions run inside the batch. Those of 1 and 4 succeed, 2 is declined and 3 throws;
  // the failures must be undone alone and leave the row 1 from before them in place.
  EXPECT_TRUE(store->performTransactionWithError(&error, [&] { return insert(1); }));
  EXPECT_FALSE(store->performTransactionWithError(&error, [&] { return insert(2) && false; }));
  EXPECT_EQ(descriptionOf(error), "Transaction failed");
  EXPECT_THROW(store->performTransactionWithError(&error,
                                                  [&]() -> bool {
                                                    insert(3);
                                                    throw std::runtime_error("block");
                                                  }),
               std::runtime_error);
  EXPECT_TRUE(store->performTransactionWithError(&error, [&] { return insert(4); }));
  // The batch holds the write lock until it ends: another connection sees nothing meanwhile.
  EXPECT_EQ(rowsSeenOutside(), "");
  EXPECT_EQ(store->rowCountForTableWithName("t", &error), 2);
  std::size_t writes = 0;
  EXPECT_TRUE(store->endWriteBatch(&writes, &error));
  EXPECT_FALSE(store->inWriteBatch());
  // Counts the transactions that succeeded, 1 and 4, and not the four that were tried.
  EXPECT_EQ(writes, 2u);
  EXPECT_EQ(rowsSeenOutside(), "1,4");
  EXPECT_TRUE(store->connection()->autocommit());

  {
    SCOPED_TRACE("a batch without a write begins no transaction");
    // The batch takes its transaction with its first write, so an empty one has nothing to commit
    // and ends well with 0 writes.
    store->beginWriteBatch();
    EXPECT_TRUE(store->endWriteBatch(&writes, &error));
    EXPECT_EQ(writes, 0u);
  }
  {
    SCOPED_TRACE("a refused commit rolls the whole batch back and tells how many writes it held");
    ASSERT_TRUE(store->executeSQL("PRAGMA foreign_keys=ON", &error));
    ASSERT_TRUE(store->executeSQL("CREATE TABLE parent (id INTEGER PRIMARY KEY)", &error));
    ASSERT_TRUE(store->executeSQL("CREATE TABLE child (p INTEGER REFERENCES parent(id) "
                                  "DEFERRABLE INITIALLY DEFERRED)",
                                  &error));
    store->beginWriteBatch();
    EXPECT_TRUE(store->performTransactionWithError(&error, [&] { return insert(5); }));
    // The child row breaks the deferred constraint, which shows at the batch's commit. Both writes
    // had answered true by then, so the count of 2 tells the caller how many of its successes are
    // lost.
    EXPECT_TRUE(store->performTransactionWithError(
        &error, [&] { return store->executeSQL("INSERT INTO child VALUES (7)", nullptr); }));
    error = nullptr;
    EXPECT_FALSE(store->endWriteBatch(&writes, &error));
    EXPECT_EQ(writes, 2u);
    EXPECT_EQ(descriptionOf(error), "Failed to end transaction");
    EXPECT_TRUE(store->connection()->autocommit());
    EXPECT_EQ(rowsSeenOutside(), "1,4");
    // Outside a batch again, so this write commits by itself and is seen from outside at once.
    EXPECT_TRUE(store->performTransactionWithError(&error, [&] { return insert(6); }));
    EXPECT_EQ(rowsSeenOutside(), "1,4,6");
  }
  {
    SCOPED_TRACE("a batch whose begin another connection's lock refuses runs no block");
    RawConnection other(path());
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), platform::sqlite::kOk);
    // Beginning the batch touches no lock; the first transaction in it does. After that refusal
    // the batch is still open, and the next transaction begins it successfully.
    store->beginWriteBatch();
    bool ran = false;
    EXPECT_FALSE(store->performTransactionWithError(&error, [&] { return ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(descriptionOf(error), "Failed to begin transaction");
    ASSERT_EQ(other.exec("ROLLBACK"), platform::sqlite::kOk);
    EXPECT_TRUE(store->performTransactionWithError(&error, [&] { return insert(8); }));
    EXPECT_TRUE(store->endWriteBatch(&writes, &error));
    EXPECT_EQ(writes, 1u);
    EXPECT_EQ(rowsSeenOutside(), "1,4,6,8");
  }
  {
    SCOPED_TRACE("a write taken back moves the generation of what it touched");
    store->beginWriteBatch();
    const auto before = store->tableGeneration("t");
    // The block writes nothing, yet the generation moves, because taking a write back counts as a
    // possible change. A reader that cached rows by generation then reads once more than needed,
    // but never keeps rows that were undone.
    EXPECT_FALSE(store->performTransactionWithError(&error, [&] { return false; }));
    EXPECT_NE(store->tableGeneration("t"), before);
    EXPECT_TRUE(store->endWriteBatch(&writes, &error));
  }
}

// SQLite rolls the whole transaction back by itself after some failures: a full disk (a journal
// that cannot grow), an I/O error. Eight writes in one batch, the fault coming with write k (or
// with a statement run between two writes, which joins the batch's transaction too): afterwards
// the file holds exactly the writes the batch reported stored, the ones it reported rolled back
// are not there, and nothing was rolled back a second time.
TEST_F(APMSqliteStoreTest, AWriteBatchWhoseTransactionSQLiteRolledBackTellsWhatTheFileHolds) {
  constexpr int kWrites = 8;
  // The row of w a statement run between two writes changes: a page no write touches.
  constexpr int kBetweenRow = kWrites + 1;
  enum class Fault { FullDisk, IoError };
  enum class Then { Fails, GoesOn };
  struct Row {
    const char* what;
    Fault fault;
    int at;        // the write the fault comes with (1 the first)
    bool lasting;  // it stays until the batch has ended; else it goes after that write
    // With a statement run just before write `at` (kWrites + 1: after the last write) instead.
    bool between;
    // The block of write `at` fails, or ignores its failed statement, runs another (which on its
    // own would commit at once) and answers success.
    Then then;
  };
  const Row rows[] = {
      {"a full disk at the 4th write, gone after it", Fault::FullDisk, 4, false, false,
       Then::Fails},
      {"a full disk at the 4th write, lasting", Fault::FullDisk, 4, true, false, Then::Fails},
      {"a full disk at the first write", Fault::FullDisk, 1, false, false, Then::Fails},
      {"a full disk at the last write", Fault::FullDisk, kWrites, false, false, Then::Fails},
      {"an I/O error at the 3rd write, gone after it", Fault::IoError, 3, false, false,
       Then::Fails},
      {"an I/O error at the 6th write, lasting", Fault::IoError, 6, true, false, Then::Fails},
      {"a block that answers success with its transaction gone", Fault::FullDisk, 5, false, false,
       Then::GoesOn},
      {"a full disk for a statement between the 3rd and 4th writes", Fault::FullDisk, 4, false,
       true, Then::Fails},
      {"an I/O error for a statement after the last write", Fault::IoError, kWrites + 1, false,
       true, Then::Fails},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto store = openWithPagedTable(kBetweenRow);
    ASSERT_TRUE(store);
    clearReports();
    // The result code expected for the fault: kFull for a full disk, kIoError for a failing write.
    const int code =
        row.fault == Fault::FullDisk ? platform::sqlite::kFull : platform::sqlite::kIoError;
    // The condition picks one of the two switches as an lvalue, so the same call turns on or off
    // the fault this row asks for.
    const auto setFault = [&](bool on) {
      (row.fault == Fault::FullDisk ? fastDisk_.fullDisk : fastDisk_.failWrites) = on;
    };
    // Writes of the transaction now open, and what became of the others as the batch told it.
    std::vector<int> pending, stored, lost;
    // Asks the store what SQLite took back since the last time. The number must match `pending`,
    // and clearing that list means a rollback told twice would fail the comparison.
    const auto takeRolledBack = [&] {
      const APMSqliteRolledBackWrites rolledBack = store->takeWritesRolledBackInBatch();
      if (rolledBack.writes == 0) return;
      EXPECT_EQ(rolledBack.writes, pending.size());
      EXPECT_EQ(rolledBack.resultCode & 0xFF, code);
      lost.insert(lost.end(), pending.begin(), pending.end());
      pending.clear();
    };

    platform::ErrorPtr error;
    store->beginWriteBatch();
    // Runs one round past the last write, so a fault with `at` = 9 can hit a statement after write
    // 8; the break below then leaves the loop.
    for (int n = 1; n <= kWrites + 1; ++n) {
      if (n == row.at) {
        setFault(true);
        if (row.between) {
          // This statement runs outside a block but in the batch's open transaction, so its
          // failure takes the earlier writes with it.
          EXPECT_FALSE(mark(*store, kBetweenRow, "x"));
          if (!row.lasting) setFault(false);
        }
      }
      if (n > kWrites) break;
      const bool written = store->performTransactionWithError(&error, [&] {
        const bool marked = mark(*store, n, "v");
        // In the GoesOn case the block ignores its failed statement and tries another with the
        // disk free again. With the transaction gone that one would commit alone, so the store
        // must refuse it, and must turn the block's success into a failure.
        if (n != row.at || row.then != Then::GoesOn) return marked;
        EXPECT_FALSE(marked);
        setFault(false);
        EXPECT_FALSE(mark(*store, n, "x")) << "a statement ran on its own and committed alone";
        return true;
      });
      if (n == row.at && !row.between) {
        EXPECT_FALSE(written);
        EXPECT_EQ(store->lastFailureResultCode() & 0xFF, code) << descriptionOf(error);
        if (row.then == Then::GoesOn) {
          // A block that claimed success gave no reason of its own, so the error has to name
          // SQLite's code.
          EXPECT_NE(descriptionOf(error).find("sqlite code " + std::to_string(code)),
                    std::string::npos)
              << descriptionOf(error);
        }
        if (!row.lasting) setFault(false);
      }
      // Taken before n is added: what was rolled back are the writes before this one, while a
      // successful n already belongs to a fresh transaction.
      takeRolledBack();
      if (written) pending.push_back(n);
    }
    std::size_t writes = 0;
    const bool committed = store->endWriteBatch(&writes, &error);
    setFault(false);
    EXPECT_EQ(writes, pending.size());
    takeRolledBack();
    // What is still pending at the end shares the fate of the last commit.
    std::vector<int>& outcome = committed ? stored : lost;
    outcome.insert(outcome.end(), pending.begin(), pending.end());

    // What the file holds is what the batch reported stored.
    EXPECT_EQ(markedRows("v"), joined(stored));
    EXPECT_EQ(markedRows("x"), "");
    // The writes before the fault went with the transaction; those after it were stored in a
    // fresh one unless the fault lasted.
    std::vector<int> before, after;
    // A fault at write 4 loses 1, 2, 3. If it is gone afterwards 5 to 8 are stored; if it hit a
    // statement before write 4 instead, 4 to 8 are; if it lasted, none.
    for (int n = 1; n < row.at; ++n)
      before.push_back(n);
    for (int n = row.between ? row.at : row.at + 1; n <= kWrites && !row.lasting; ++n)
      after.push_back(n);
    EXPECT_EQ(lost, before);
    EXPECT_EQ(stored, after);
    EXPECT_FALSE(hasReport(34011));
    EXPECT_FALSE(hasReport(34009));
    // The connection must not be left inside a transaction, or the write below could not begin
    // one.
    EXPECT_TRUE(store->connection()->autocommit());
    // The store goes on as before.
    EXPECT_TRUE(store->performTransactionWithError(&error, [&] { return mark(*store, 1, "x"); }))
        << descriptionOf(error);
    EXPECT_EQ(markedRows("x"), "1");
  }
}

// The same in a transaction of its own (a bundle replacing its events, a configuration with its
// audiences): once SQLite has rolled the transaction back, the block fails however it ends, no
// later statement of it commits on its own, and nothing of it stays in the file.
TEST_F(APMSqliteStoreTest, ABlockWhoseTransactionSQLiteRolledBackFailsAndLeavesNothingBehind) {
  enum class End { Declines, AnswersSuccess, Throws };
  const std::pair<const char*, End> cases[] = {
      {"the block gives up", End::Declines},
      {"the block answers success", End::AnswersSuccess},
      {"the block throws", End::Throws},
  };
  for (const auto& [what, end] : cases) {
    SCOPED_TRACE(what);
    auto store = openWithPagedTable(4);
    ASSERT_TRUE(store);
    clearReports();
    // `end` comes from a structured binding, which C++17 lambdas cannot capture directly, so it is
    // copied under its own name.
    const auto block = [&, end = end]() -> bool {
      EXPECT_TRUE(mark(*store, 1, "v"));
      // The disk is full just for the second of three statements. The third would find room again
      // and commit by itself if the store did not remember that the transaction is gone.
      fastDisk_.fullDisk = true;
      EXPECT_FALSE(mark(*store, 2, "v"));
      fastDisk_.fullDisk = false;
      EXPECT_FALSE(mark(*store, 3, "v")) << "a statement ran on its own and committed alone";
      if (end == End::Throws) throw std::runtime_error("block");
      return end == End::AnswersSuccess;
    };
    platform::ErrorPtr error;
    if (end == End::Throws) {
      EXPECT_THROW(store->performTransactionWithError(&error, block), std::runtime_error);
    } else {
      EXPECT_FALSE(store->performTransactionWithError(&error, block));
      // Code 13 is the full disk. It is in the text exactly when the block answered success; a
      // block that gave up has reported its own failure already.
      EXPECT_EQ(descriptionOf(error).find("sqlite code 13") != std::string::npos,
                end == End::AnswersSuccess)
          << descriptionOf(error);
    }
    EXPECT_EQ(store->lastFailureResultCode() & 0xFF, platform::sqlite::kFull);
    EXPECT_EQ(markedRows("v"), "");
    EXPECT_FALSE(hasReport(34011));
    EXPECT_FALSE(hasReport(34009));
    EXPECT_TRUE(store->connection()->autocommit());
    // A new transaction must work right away, so the lost one may leave no state behind in the
    // store.
    EXPECT_TRUE(store->performTransactionWithError(&error, [&] { return mark(*store, 4, "v"); }))
        << descriptionOf(error);
    EXPECT_EQ(markedRows("v"), "4");
  }
}

TEST_F(APMSqliteStoreTest, ATablesGenerationMovesWhenItsRowsMayHaveChangedAndOnlyThen) {
  platform::ErrorPtr error;
  auto store = open(&error);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->executeSQL("CREATE TABLE t (n INTEGER)", &error));
  ASSERT_TRUE(store->executeSQL("CREATE TABLE u (n INTEGER)", &error));
  const auto insert = [&](const char* table, int n) {
    return store->upsertRecord({{Value("n"), Value(n)}}, table, nullptr);
  };
  // The start is rows 1 and 2 in t and row 1 in u; the generation of t is the one watched below.
  ASSERT_TRUE(insert("t", 1) && insert("t", 2) && insert("u", 1));

  struct Case {
    const char* what;
    std::function<void()> act;
    // The cases run in order and depend on each other: the 3 inserted is updated to 4, the 4 is
    // deleted, and the table has to be emptied before emptying it again can be without effect.
    // Writes through the record calls name their table, so those to u leave t alone. A rollback
    // and a statement run as text move t as well, even when they concern u.
    bool moves;
  } cases[] = {
      {"a row inserted into another table", [&] { insert("u", 5); }, false},
      {"a row of another table updated",
       [&] {
         store->updateRecord({{Value("n"), Value(6)}}, "u", "n", Value(5), nullptr);
       },
       false},
      {"a read", [&] { store->rowCountForTableWithName("t", nullptr); }, false},
      {"a transaction writing another table",
       [&] { store->performTransactionWithError(nullptr, [&] { return insert("u", 7); }); }, false},
      {"a delete that matches nothing",
       [&] { store->deleteRecordFromTableWithName("t", "n", Value(99), nullptr); }, false},
      {"a row inserted", [&] { insert("t", 3); }, true},
      {"a row updated",
       [&] {
         store->updateRecord({{Value("n"), Value(4)}}, "t", "n", Value(3), nullptr);
       },
       true},
      {"a row deleted", [&] { store->deleteRecordFromTableWithName("t", "n", Value(4), nullptr); },
       true},
      {"a rolled back transaction of another table",
       [&] {
         store->performTransactionWithError(nullptr, [&] { return insert("u", 8) && false; });
       },
       true},
      {"a statement run as it is", [&] { store->executeSQL("ALTER TABLE u ADD x", nullptr); },
       true},
      {"the table emptied", [&] { store->deleteAllRecordsFromTableWithName("t", nullptr); }, true},
      {"an empty table emptied", [&] { store->deleteAllRecordsFromTableWithName("t", nullptr); },
       false},
  };
  for (const auto& c : cases) {
    const auto before = store->tableGeneration("t");
    c.act();
    EXPECT_EQ(store->tableGeneration("t") != before, c.moves) << c.what;
  }
  {
    SCOPED_TRACE("another connection's commit is seen inside the next transaction");
    const auto before = store->tableGeneration("u");
    {
      // Closed again at the end of the block, so that its lock does not stand in the way of the
      // transaction below.
      RawConnection raw(path());
      ASSERT_EQ(raw.exec("INSERT INTO u (n) VALUES (42)"), platform::sqlite::kOk);
    }
    std::uint64_t inside = before;
    // The generation is read inside the transaction, where no other connection can commit any
    // more, so what it says stays true until the end.
    ASSERT_TRUE(store->performTransactionWithError(&error, [&] {
      inside = store->tableGeneration("u");
      return true;
    }));
    EXPECT_NE(inside, before);
    // A second transaction with no outside commit in between must not move the generation again;
    // otherwise cached rows would be of no use.
    const auto settled = store->tableGeneration("u");
    ASSERT_TRUE(store->performTransactionWithError(&error, [&] {
      inside = store->tableGeneration("u");
      return true;
    }));
    EXPECT_EQ(inside, settled);
  }
  // Rows a statement on the connection itself changes without naming them one by one (a whole
  // table emptied at once) still move the generation.
  ASSERT_TRUE(insert("t", 10));
  const auto before = store->tableGeneration("t");
  // For a DELETE without WHERE SQLite empties the table in one go and calls no update hook for its
  // rows, so a count kept from the hook alone would miss it.
  ASSERT_EQ(store->connection()->exec("DELETE FROM t"), platform::sqlite::kOk);
  EXPECT_EQ(store->rowCountForTableWithName("t", &error), 0);
  EXPECT_NE(store->tableGeneration("t"), before);
}

// ---- Another process's replacement of the file ----

class APMSqliteStoreReplacementTest : public APMSqliteStoreTest {
 protected:
  // The file, with t holding 1x, 2y, 3z, and the store on it whose file another process will
  // replace; its set-up makes t on a new file that has none, and counts its runs.
  void SetUp() override {
    // Replaces the base fixture's empty start: the tests find a filled file and a store already
    // open on it.
    makePopulatedFile();
    platform::ErrorPtr error;
    store_ = open(&error);
    ASSERT_TRUE(store_) << descriptionOf(error);
    // Runs on a file the store has newly opened after a replacement. IF NOT EXISTS is needed
    // because the other process may have made t already. The callback goes through store_, so it
    // works as long as that pointer holds the store that calls it.
    store_->setReplacementSetUp([this](platform::ErrorPtr* setUpError) {
      ++setUps_;
      return store_->executeSQL("CREATE TABLE IF NOT EXISTS t (a INTEGER, b TEXT)", setUpError);
    });
  }

  // Another process's reset: the file and its journal removed, then a new file made, which
  // holds 7n.
  void removeFile() {
    // Removing the name does not end the old file: the store's open connection still reaches it,
    // which is the state the tests want.
    for (const char* suffix : {"", "-journal"})
      std::filesystem::remove(path() + suffix);
  }
  void makeNewFile() {
    RawConnection raw(path());
    ASSERT_EQ(raw.exec("CREATE TABLE t (a INTEGER, b TEXT); INSERT INTO t VALUES (7, 'n');"),
              platform::sqlite::kOk);
  }
  // The removal must come first, since CREATE TABLE would fail on a file that already has t.
  void replaceFile() {
    removeFile();
    makeNewFile();
  }
  // The rows of t as the store reads them.
  std::string storeRows() {
    // Gives rows as "7n,8m" and "" for an empty table. A failed read gives its description, so a
    // comparison that fails also shows why.
    platform::ErrorPtr error;
    const auto rows =
        store_->recordsForQuery("SELECT a || b AS v FROM t ORDER BY rowid", {}, &error);
    if (!rows) return "(error) " + descriptionOf(error);
    std::string out;
    for (const auto& row : *rows)
      out += (out.empty() ? "" : ",") + row.at(Value("v")).asString();
    return out;
  }
  bool write(int a, const char* b, platform::ErrorPtr* error = nullptr) {
    return store_->upsertRecord({{Value("a"), Value(a)}, {Value("b"), Value(b)}}, "t", error);
  }
  // Wraps the same insert in a transaction, because the store notices a replaced file on both
  // paths and the tests try both.
  bool writeInTransaction(int a, const char* b, platform::ErrorPtr* error = nullptr) {
    return store_->performTransactionWithError(error, [&] { return write(a, b); });
  }
  std::shared_ptr<APMSqliteStore> store_;
  int setUps_ = 0;
};

TEST_F(APMSqliteStoreReplacementTest, TheFileAnotherProcessPutAtThePathIsOpenedBeforeTheNextCall) {
  EXPECT_EQ(storeRows(), "1x,2y,3z");
  struct Case {
    const char* name;
    std::function<void()> replace;
  };
  const Case cases[] = {
      {"a reset: removed with its journal, then made anew", [this] { replaceFile(); }},
      {"a damaged file set aside: moved away, then made anew",
       [this] {
         // After the rename the store's connection still points to the same file under its new
         // name, so a check that the old file still exists would notice nothing.
         std::filesystem::rename(path(), path() + ".damaged");
         makeNewFile();
       }},
      {"another file renamed over the path (an atomic replace)",
       [this] {
         const std::string other = path() + ".new";
         {
           // The other file is complete and closed before the rename, so the path never lacks a
           // file in this case.
           RawConnection raw(other);
           ASSERT_EQ(raw.exec("CREATE TABLE t (a INTEGER, b TEXT); INSERT INTO t VALUES (7, 'n')"),
                     platform::sqlite::kOk);
         }
         std::filesystem::rename(other, path());
       }},
  };
  std::uint64_t replacements = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.replace();
    // A read sees the new file's rows only, a write lands in it, for others to read.
    EXPECT_EQ(storeRows(), "7n");
    // The first read already moved the store to the new file. The writes after it must not count a
    // further replacement.
    EXPECT_EQ(store_->replacementCount(), ++replacements);
    platform::ErrorPtr error;
    EXPECT_TRUE(writeInTransaction(8, "m", &error)) << descriptionOf(error);
    EXPECT_TRUE(write(9, "o", &error)) << descriptionOf(error);
    EXPECT_EQ(rowsInFile(), "7n,8m,9o");
    EXPECT_EQ(store_->replacementCount(), replacements);
  }
  // One set-up for each of the three replaced files.
  EXPECT_EQ(setUps_, 3);
  {
    SCOPED_TRACE("a damaged file put there is set aside and a new one made, as at a start");
    removeFile();
    {
      std::ofstream garbage(path(), std::ios::binary);
      garbage << std::string(8192, 'x');
    }
    // The read succeeds with no rows: the damaged file is gone from the path and the set-up has
    // made an empty t in the new one.
    EXPECT_EQ(storeRows(), "");
    EXPECT_TRUE(hasReport(34023));
    // The second case already left a file named ".damaged", so this copy gets the first numbered
    // name.
    EXPECT_TRUE(std::filesystem::exists(path() + ".damaged.1"));
    EXPECT_TRUE(writeInTransaction(1, "d"));
    EXPECT_EQ(rowsInFile(), "1d");
  }
  EXPECT_EQ(setUps_, 4);
  // Only the damaged file was worth a report at error level.
  for (const auto& report : reports()) {
    // A lower level is a more serious one, so this picks out the reports at error level and above.
    if (report.level <= APMLogLevelErrorSampleOnly) {
      EXPECT_EQ(report.code, 34023) << report.message;
    }
  }
}

TEST_F(APMSqliteStoreReplacementTest, APathWithNoFileIsLikeALockAndNothingIsMadeThere) {
  removeFile();
  platform::ErrorPtr error;
  // Reads, writes and transactions all wait for the other process to finish.
  EXPECT_FALSE(writeInTransaction(8, "m", &error));
  EXPECT_TRUE(APMSqliteStore::isLockResultCode(store_->lastFailureResultCode()));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 3);
  EXPECT_NE(descriptionOf(error).find("sqlite code 5"), std::string::npos) << descriptionOf(error);
  // Cleared so that the next check sees the code of the read and not the one left by the
  // transaction.
  store_->clearLastFailureResultCode();
  EXPECT_FALSE(store_->numberForQuery("SELECT count(*) FROM t", {}, &error));
  EXPECT_TRUE(APMSqliteStore::isLockResultCode(store_->lastFailureResultCode()));
  EXPECT_FALSE(write(8, "m"));
  for (const char* suffix : {"", "-journal"}) {
    EXPECT_FALSE(std::filesystem::exists(path() + suffix)) << "made at " << path() << suffix;
  }
  EXPECT_EQ(setUps_, 0);
  EXPECT_FALSE(hasReport(34011));

  // The other process holds the new file as it sets it up, past the wait: the open fails as
  // locked, and is made again with the next call.
  makeNewFile();
  {
    RawConnection other(path());
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), platform::sqlite::kOk);
    // With waiting off the refused open comes back at once; there is no test clock in this block
    // to pass the wait.
    store_->setWaitsForLocks(false);
    EXPECT_FALSE(writeInTransaction(8, "m", &error));
    EXPECT_TRUE(APMSqliteStore::isLockResultCode(store_->lastFailureResultCode()))
        << descriptionOf(error);
    other.exec("COMMIT");
  }
  EXPECT_TRUE(writeInTransaction(8, "m", &error)) << descriptionOf(error);
  EXPECT_EQ(rowsInFile(), "7n,8m");
  // One replacement is counted although the open was tried twice: the one that met the lock does
  // not count.
  EXPECT_EQ(store_->replacementCount(), 1u);
  // The wait the owner turned off stays off on the new connection.
  EXPECT_EQ(store_->connection()->busyWait(), 0);
}

TEST_F(APMSqliteStoreReplacementTest, AWriteOnTheOldFileIsMadeOnceMoreOnTheNewOne) {
  struct Case {
    const char* name;
    bool beforeTheWrite;       // replaced after the transaction began, before its write
    const char* firstFailure;  // what the first try's write met
  };
  const Case cases[] = {
      {"replaced before the write: SQLite refuses it as moved", true, "sqlite code 1032"},
      {"replaced after the write, before the commit", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    platform::ErrorPtr firstWriteError;
    platform::ErrorPtr error;
    // The store may run a block twice when the file was replaced under it, so a block has to be
    // fit for repetition. The first run writes 11 and the second 12, which tells their rows apart.
    const bool committed = store_->performTransactionWithError(&error, [&] {
      ++runs;
      if (runs == 1 && c.beforeTheWrite) replaceFile();
      platform::ErrorPtr writeError;
      const bool written = write(10 + runs, "w", &writeError);
      if (runs == 1) firstWriteError = writeError;
      if (runs == 1 && !c.beforeTheWrite) replaceFile();
      return written;
    });
    EXPECT_TRUE(committed) << descriptionOf(error);
    EXPECT_EQ(runs, 2);
    if (c.firstFailure) {
      EXPECT_NE(descriptionOf(firstWriteError).find(c.firstFailure), std::string::npos)
          << descriptionOf(firstWriteError);
    } else {
      EXPECT_FALSE(firstWriteError);
    }
    // Nothing of the first try reached the new file.
    EXPECT_EQ(rowsInFile(), "7n,12w");
    EXPECT_FALSE(hasReport(34011));
    EXPECT_FALSE(std::filesystem::exists(path() + "-journal"));
  }
  // Each of the two cases replaced the file once, and the store followed each time.
  EXPECT_EQ(store_->replacementCount(), 2u);
}

TEST_F(APMSqliteStoreReplacementTest, AWriteBatchOnAReplacedFileIsLostWithItAndSaysSo) {
  platform::ErrorPtr error;
  {
    SCOPED_TRACE("replaced between two writes: the batch goes with the old file, said at its "
                 "commit, and the next write goes to the new file");
    store_->beginWriteBatch();
    ASSERT_TRUE(writeInTransaction(4, "a"));
    replaceFile();
    // This still answers true, because the batch's transaction stands on the old file and the
    // write goes there. The loss is told when the batch ends, with a count of 2 for the two writes
    // that had looked successful.
    EXPECT_TRUE(writeInTransaction(5, "b"));
    std::size_t writes = 0;
    EXPECT_FALSE(store_->endWriteBatch(&writes, &error));
    EXPECT_EQ(writes, 2u);
    EXPECT_EQ(store_->lastFailureResultCode(), platform::sqlite::kReadOnlyDbMoved);
    EXPECT_NE(descriptionOf(error).find("replaced by another process"), std::string::npos)
        << descriptionOf(error);
    EXPECT_EQ(rowsInFile(), "7n");
    // After the batch nothing holds the old file any more, so this write reaches the new one.
    EXPECT_TRUE(writeInTransaction(6, "c"));
    EXPECT_EQ(rowsInFile(), "7n,6c");
  }
  {
    SCOPED_TRACE("replaced inside the batch's first write, before it writes: refused as moved, "
                 "and made again in a batch on the new file");
    store_->beginWriteBatch();
    int runs = 0;
    // The first block of a batch can be repeated without loss, as no earlier write stands in its
    // transaction. With writes before it, a repeat on the new file would silently leave those
    // behind.
    EXPECT_TRUE(store_->performTransactionWithError(&error, [&] {
      if (++runs == 1) replaceFile();
      return write(8, "m");
    })) << descriptionOf(error);
    EXPECT_EQ(runs, 2);
    // The batch's transaction on the old file held no write.
    EXPECT_EQ(store_->takeWritesRolledBackInBatch().writes, 0u);
    EXPECT_TRUE(writeInTransaction(9, "o"));
    std::size_t writes = 0;
    EXPECT_TRUE(store_->endWriteBatch(&writes, &error)) << descriptionOf(error);
    // Row 8 from the repeated block and row 9 from the next transaction, both committed on the new
    // file.
    EXPECT_EQ(writes, 2u);
    EXPECT_EQ(rowsInFile(), "7n,8m,9o");
  }
  EXPECT_EQ(store_->replacementCount(), 2u);
  EXPECT_FALSE(hasReport(34011));
}

TEST_F(APMSqliteStoreReplacementTest,
       TheOldConnectionGoesOnlyWhenNothingStandsOnItAndTouchesNoFile) {
  platform::ErrorPtr error;
  {
    SCOPED_TRACE("a read inside a read part-way keeps the old file until the outer one ends");
    std::vector<std::string> inner;
    const auto rows =
        store_->stepRowsForQuery("SELECT a FROM t", {}, &error, [&](platform::sqlite::Statement&) {
          // `inner` is empty at the first row only, so the file is replaced once, in the middle of
          // the outer read.
          if (inner.empty()) replaceFile();
          const auto count = store_->numberForQuery("SELECT count(*) FROM t", {}, nullptr);
          inner.push_back(count ? std::to_string(count->asInt()) : "none");
          return true;
        });
    ASSERT_TRUE(rows) << descriptionOf(error);
    EXPECT_EQ(*rows, 3u);
    // Three rows each time are the old file's; the new one has a single row. Changing the
    // connection here would have pulled the outer statement's ground away.
    EXPECT_EQ(inner, (std::vector<std::string>{"3", "3", "3"}));
    EXPECT_EQ(store_->replacementCount(), 0u);
    // With the outer read over, the next call finds nothing standing on the old connection and
    // moves on.
    EXPECT_EQ(storeRows(), "7n");
    EXPECT_EQ(store_->replacementCount(), 1u);
  }
  {
    SCOPED_TRACE("closing the old connection leaves the new file's journal in place");
    removeFile();
    makeNewFile();
    // The other process is part-way through a write: its journal is beside the path.
    RawConnection other(path());
    // The insert makes SQLite create the journal beside the path, and the open transaction keeps
    // it there.
    ASSERT_EQ(other.exec("BEGIN; INSERT INTO t VALUES (9, 'j');"), platform::sqlite::kOk);
    ASSERT_TRUE(std::filesystem::exists(path() + "-journal"));
    // The uncommitted row 9 is not visible, so the count is 1. This read is also the call that
    // closes the old connection.
    EXPECT_EQ(store_->numberForQuery("SELECT count(*) FROM t", {}, &error), Value(1))
        << descriptionOf(error);
    EXPECT_EQ(store_->replacementCount(), 2u);
    // The journal is found by name, and the old connection's name for it is the same. Had closing
    // removed it, the other process could not roll back its unfinished write.
    EXPECT_TRUE(std::filesystem::exists(path() + "-journal"));
    ASSERT_EQ(other.exec("COMMIT"), platform::sqlite::kOk);
    EXPECT_EQ(rowsInFile(), "7n,9j");
    EXPECT_EQ(RawConnection(path()).firstText("PRAGMA integrity_check"), "ok");
  }
}

// ---- Files made whole beside the path ----

// A store given a file maker, as the measurement database's is: the maker's file holds t with 0m.
class APMSqliteStoreMakerTest : public APMSqliteStoreReplacementTest {
 protected:
  // Stands for the code that builds a whole database in the file named by `made`. It counts its
  // calls, fails as often as failMakes_ says, and can run a hook after building the file and
  // before it is put in place.
  APMSqliteFileMaker maker() {
    return [this](const std::string& made, platform::ErrorPtr* error, int*) {
      ++makes_;
      if (failMakes_ > 0) {
        --failMakes_;
        APMSetError(error, 3, "cannot make");
        return false;
      }
      RawConnection raw(made);
      if (raw.exec("CREATE TABLE t (a INTEGER, b TEXT); INSERT INTO t VALUES (0, 'm');") !=
          platform::sqlite::kOk) {
        return false;
      }
      // exchange empties the hook before the call, so it runs for one make and not for later ones.
      if (duringMake_) std::exchange(duringMake_, nullptr)();
      return true;
    };
  }
  std::shared_ptr<APMSqliteStore> openWithMaker(platform::ErrorPtr* error = nullptr) {
    auto store = APMSqliteStore::initWithDatabasePath(path(), error, nullptr, maker());
    if (store) {
      // Captures the raw pointer: a shared one kept inside the store's own callback would keep the
      // store alive forever.
      store->setReplacementSetUp([store = store.get()](platform::ErrorPtr* setUpError) {
        return store->executeSQL("CREATE TABLE IF NOT EXISTS t (a INTEGER, b TEXT)", setUpError);
      });
    }
    return store;
  }
  // Everything in the store's folder but the file at the path.
  std::vector<std::string> besideThePath() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_ / "Store")) {
      if (entry.path().filename() != "db.sql") names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  int makes_ = 0;
  int failMakes_ = 0;
  std::function<void()> duringMake_;
};

TEST_F(APMSqliteStoreMakerTest, APathWithNoFileGetsOneMadeWholeBesideItAndPutInPlace) {
  platform::ErrorPtr error;
  {
    SCOPED_TRACE("a first open: the folder and the file are made, the file whole");
    // Takes the folder away as well, under the store the fixture opened, so this open has to make
    // both.
    std::filesystem::remove_all(scratch_ / "Store");
    auto store = openWithMaker(&error);
    ASSERT_TRUE(store) << descriptionOf(error);
    EXPECT_EQ(makes_, 1);
    EXPECT_EQ(rowsInFile(), "0m");
  }
  {
    SCOPED_TRACE("another process set the file aside and was stopped or killed before it made "
                 "the new one: the next call makes it");
    // Replaces the fixture's store, which has no maker, by one that has; the following blocks use
    // it.
    store_ = openWithMaker(&error);
    ASSERT_TRUE(store_) << descriptionOf(error);
    // The path now has no file. A store without a maker would answer busy here; this one makes the
    // file and the write goes through.
    std::filesystem::rename(path(), path() + ".aside");
    EXPECT_TRUE(writeInTransaction(8, "m", &error)) << descriptionOf(error);
    EXPECT_EQ(makes_, 2);
    EXPECT_EQ(rowsInFile(), "0m,8m");
    EXPECT_EQ(besideThePath(), std::vector<std::string>{"db.sql.aside"});
  }
  {
    SCOPED_TRACE("another process puts its own file in place while this one makes one: its file "
                 "wins, and is the one both use");
    std::filesystem::remove(path());
    // Puts a finished file at the path while the maker's own is still beside it. The later step
    // must not overwrite it, or rows the other process already wrote would be lost.
    duringMake_ = [this] {
      RawConnection raw(path());
      ASSERT_EQ(raw.exec("CREATE TABLE t (a INTEGER, b TEXT); INSERT INTO t VALUES (7, 'n');"),
                platform::sqlite::kOk);
    };
    EXPECT_EQ(storeRows(), "7n");
    EXPECT_TRUE(write(9, "o", &error)) << descriptionOf(error);
    EXPECT_EQ(rowsInFile(), "7n,9o");
    // The file that lost has been removed: nothing but the copy set aside in the block before is
    // left in the folder.
    EXPECT_EQ(besideThePath(), std::vector<std::string>{"db.sql.aside"});
  }
  {
    SCOPED_TRACE("a make that fails leaves nothing behind and is tried again by the next call");
    std::filesystem::remove(path());
    failMakes_ = 1;
    const int before = makes_;
    EXPECT_FALSE(write(1, "a", &error));
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_EQ(besideThePath(), std::vector<std::string>{"db.sql.aside"});
    EXPECT_TRUE(write(2, "b", &error)) << descriptionOf(error);
    // Two makes: the one that failed and the one the next write started.
    EXPECT_EQ(makes_, before + 2);
    EXPECT_EQ(rowsInFile(), "0m,2b");
  }
  {
    SCOPED_TRACE("what a maker whose process died left beside the path goes with the next make; "
                 "a live process's stays");
    // Past any process ID the system gives.
    const std::string dead = path() + APMSqliteStoreNewFileSuffix + "999999999-00aa";
    // The parent process is certain to be alive while the test runs, so its ID serves as that of a
    // living maker.
    const std::string live =
        path() + APMSqliteStoreNewFileSuffix + std::to_string(::getppid()) + "-00bb";
    std::ofstream(dead) << "x";
    std::ofstream(dead + "-journal") << "x";
    std::ofstream(live) << "x";
    std::filesystem::remove(path());
    EXPECT_TRUE(write(3, "c", &error)) << descriptionOf(error);
    // The dead maker's file and its journal are both gone, the living one's file is still there.
    EXPECT_EQ(besideThePath(),
              (std::vector<std::string>{"db.sql.aside", std::filesystem::path(live).filename()}));
  }
  // No error-level line for any of it: a missing file is no loss.
  for (const auto& report : reports())
    EXPECT_GT(report.level, APMLogLevelErrorSampleOnly) << report.code << " " << report.message;
}

TEST_F(APMSqliteStoreMakerTest, AFileIsMovedAsideOnlyUnderItsWriteLockAndNeverWaitedFor) {
  platform::ErrorPtr error;
  removeFile();
  store_ = openWithMaker(&error);
  ASSERT_TRUE(store_) << descriptionOf(error);
  // A committed row besides the maker's 0m, so the moved file can be checked for more than its
  // first content.
  ASSERT_TRUE(writeInTransaction(4, "s", &error)) << descriptionOf(error);
  const std::string aside = path() + ".reset";
  bool moved = false;
  {
    SCOPED_TRACE("another connection's write under way: not moved, at once");
    RawConnection other(path());
    // BEGIN IMMEDIATE takes the write lock, so the store cannot get it; moving the file now would
    // carry off a write in progress.
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (5, 'w');"), platform::sqlite::kOk);
    platform::TestEnvironment env;
    const double start = env.uptime();
    EXPECT_FALSE(store_->moveAsideUnderWriteLock(
        aside, [] { return true; }, &moved, &error));
    EXPECT_FALSE(moved);
    // The clock has not moved: this call gives up at once where other calls would wait.
    EXPECT_EQ(env.uptime(), start);
    EXPECT_TRUE(APMSqliteStore::isLockResultCode(store_->lastFailureResultCode()));
    EXPECT_FALSE(std::filesystem::exists(aside));
    ASSERT_EQ(other.exec("COMMIT"), platform::sqlite::kOk);
  }
  {
    SCOPED_TRACE("another process moved it meanwhile: not moved again");
    // The callback has the last word on the move. When it answers false the call still succeeds,
    // and `moved` is what tells that nothing happened.
    EXPECT_TRUE(store_->moveAsideUnderWriteLock(
        aside, [] { return false; }, &moved, &error));
    EXPECT_FALSE(moved);
    EXPECT_FALSE(std::filesystem::exists(aside));
  }
  {
    SCOPED_TRACE("free: moved with every committed row, and the next call makes the new file");
    EXPECT_TRUE(store_->moveAsideUnderWriteLock(
        aside, [] { return true; }, &moved, &error))
        << descriptionOf(error);
    EXPECT_TRUE(moved);
    // The maker's row, the store's own and the one the other connection committed after the first
    // attempt have all gone with the file.
    EXPECT_EQ(RawConnection(aside).firstText("SELECT group_concat(a || b, ',') FROM t"),
              "0m,4s,5w");
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_TRUE(store_->awaitsReopen());
    // The read makes the store open the path again, and as no file is there the maker supplies one
    // with just its own row.
    EXPECT_EQ(storeRows(), "0m");
    EXPECT_FALSE(std::filesystem::exists(path() + "-journal"));
  }
}

TEST_F(APMSqliteStoreMakerTest, AStoreWhoseSetUpFailedOpensTheFileAgainAtItsNextCall) {
  platform::ErrorPtr error;
  removeFile();
  store_ = openWithMaker(&error);
  ASSERT_TRUE(store_) << descriptionOf(error);
  // Its owner could not make the file fit (another process held it past the wait, say).
  store_->closeToReopen();
  EXPECT_FALSE(store_->connection());
  // The write opens the file itself. The 0m in the result shows that it is the same file and that
  // no new one was made over it.
  EXPECT_TRUE(write(6, "r", &error)) << descriptionOf(error);
  EXPECT_TRUE(store_->connection());
  EXPECT_FALSE(store_->awaitsReopen());
  EXPECT_EQ(rowsInFile(), "0m,6r");
  // One closed by its owner stays closed.
  store_->closeDatabase();
  // After closeDatabase the store must not come back by itself, so the write fails and the file
  // stays as it was.
  EXPECT_FALSE(write(7, "s", &error));
  EXPECT_EQ(rowsInFile(), "0m,6r");
}

}  // namespace
