#include "platform/sqlite/sqlite_file_system_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "platform/sqlite/connection.h"
#include "platform/sqlite/statement.h"
#include "platform/sqlite/testing/sqlite_fault_vfs.h"

namespace platform {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// The seam with faults, keeping a record of the files made and removed through it.
class RecordingFileSystem : public FaultInjectingFileSystem {
 public:
  int createFile(const std::string& path, std::uint32_t mode) override {
    const int err = FaultInjectingFileSystem::createFile(path, mode);
    record("create " + path + (err == EEXIST ? " (there)" : err ? " refused" : ""));
    return err;
  }
  int remove(const std::string& path) override {
    const int err = FaultInjectingFileSystem::remove(path);
    record("remove " + path + (err ? " refused" : ""));
    return err;
  }
  std::vector<std::string> takeRecord() {
    std::lock_guard lock(mutex_);
    return std::exchange(record_, {});
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    record_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> record_;
};

// A connection on the layer's default VFS, with statements run whole.
struct TestDatabase {
  sqlite::Connection connection;
  bool executeUpdate(const std::string& sql) { return connection.exec(sql) == SQLITE_OK; }
};

class SqliteFileSystemVfsTest : public testing::Test {
 protected:
  std::shared_ptr<TestDatabase> open() {
    auto db = std::make_shared<TestDatabase>();
    db->connection.setBusyWait(0);
    if (db->connection.open(path_, kOpenFlags) != SQLITE_OK) return nullptr;
    return db;
  }
  std::int64_t count(const std::string& sql) {
    auto db = open();
    if (!db) return -1;
    sqlite::Statement rows;
    if (db->connection.prepare(sql, rows) != SQLITE_OK || rows.step() != SQLITE_ROW) return -1;
    return rows.columnInt64(0);
  }
  std::string integrity() {
    auto db = open();
    if (!db) return "(none)";
    sqlite::Statement rows;
    if (db->connection.prepare("PRAGMA integrity_check", rows) != SQLITE_OK ||
        rows.step() != SQLITE_ROW)
      return "(none)";
    return std::string(rows.columnText(0).value_or("(null)"));
  }
  void makeTable() {
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->executeUpdate("CREATE TABLE t (x)"));
    ASSERT_TRUE(db->executeUpdate("INSERT INTO t VALUES (1)"));
  }

  ScratchDirForTesting dir_;
  const std::string path_ = dir_ / "data.db";
  std::shared_ptr<RecordingFileSystem> files_ = std::make_shared<RecordingFileSystem>();
  ScopedFileSystemForTesting installed_{files_};
};

TEST_F(SqliteFileSystemVfsTest, FilesAreMadePrivateAndRemovedThroughTheSeam) {
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(files_->takeRecord(), std::vector<std::string>{"create " + path_});
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A write transaction's journal comes and goes through the seam, private like its file.
  ASSERT_TRUE(db->executeUpdate("CREATE TABLE t (x)"));
  const std::string journal = path_ + "-journal";
  EXPECT_EQ(files_->takeRecord(),
            (std::vector<std::string>{"create " + journal, "remove " + journal}));
  EXPECT_FALSE(std::filesystem::exists(journal));

  // A file that is there is opened as it is.
  db.reset();
  ASSERT_TRUE(open());
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master"), 1);

  // Connections outside the layer keep SQLite's own default.
  EXPECT_STRNE(sqlite3_vfs_find(nullptr)->zName, sqliteFileSystemVfsName());
}

TEST_F(SqliteFileSystemVfsTest, ARefusedCreateIsACleanOpenFailure) {
  for (int error : {EACCES, ENOSPC, EIO}) {
    SCOPED_TRACE(error);
    files_->inject(kFileCreate, path_, error, 1);
    TestDatabase db;
    EXPECT_NE(db.connection.open(path_, kOpenFlags), SQLITE_OK);
    EXPECT_EQ(db.connection.errorCode() & 0xFF, SQLITE_CANTOPEN);
    EXPECT_FALSE(std::filesystem::exists(path_)) << "no file is created behind the seam";
  }
}

TEST_F(SqliteFileSystemVfsTest, ARefusedJournalFailsTheWriteAndKeepsTheFileAsItWas) {
  makeTable();
  const std::string journal = path_ + "-journal";
  struct Case {
    const char* name;
    std::uint32_t operation;
  };
  for (const Case& c : {Case{"journal not created", kFileCreate},
                        Case{"journal not removed at the commit", kFileRemove}}) {
    SCOPED_TRACE(c.name);
    {
      auto db = open();
      ASSERT_TRUE(db);
      files_->inject(c.operation, journal, EIO, 1);
      EXPECT_FALSE(db->executeUpdate("INSERT INTO t VALUES (2)"));
      EXPECT_EQ(files_->injectedFailures() > 0, true);
    }
    files_->clear();
    // The change whose commit failed is not in the file once it is opened again.
    EXPECT_EQ(integrity(), "ok");
    EXPECT_EQ(count("SELECT count(*) FROM t"), 1);
    EXPECT_FALSE(std::filesystem::exists(journal));
  }
  // And the file takes writes again.
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->executeUpdate("INSERT INTO t VALUES (2)"));
}

TEST_F(SqliteFileSystemVfsTest, AFaultVfsStandsInFrontOfTheSeamForEveryConnection) {
  makeTable();
  SqliteFaultVfs faults;
  faults.skipSync = true;
  EXPECT_EQ(sqliteConnectionVfsName(), sqlite3_vfs_find(nullptr)->zName);
  {
    auto db = open();
    ASSERT_TRUE(db);
    files_->takeRecord();
    faults.startCounting();
    ASSERT_TRUE(db->executeUpdate("INSERT INTO t VALUES (2)"));
    // The journal is still made and removed through the seam beneath the fault VFS.
    EXPECT_EQ(files_->takeRecord().size(), 2u);
    const long long steps = faults.ioSteps;
    EXPECT_GT(steps, 5);
    EXPECT_GT(faults.lockSteps.load(), 1);

    // The same write again, with each step failing once in turn: it fails or is done.
    for (long long n = 1; n <= steps; ++n) {
      faults.failIoAt = n;
      faults.startCounting();
      db->executeUpdate("INSERT INTO t VALUES (3)");
    }
  }
  faults.stopCounting();
  EXPECT_EQ(integrity(), "ok");
}

TEST_F(SqliteFileSystemVfsTest, AConnectionIsToldWhenItsFileIsNoLongerTheOneAtThePath) {
  // Once directly, once with the fault VFS in front, which passes the question on.
  for (const bool faultVfs : {false, true}) {
    SCOPED_TRACE(faultVfs ? "fault VFS in front" : "the layer's VFS");
    std::optional<SqliteFaultVfs> faults;
    if (faultVfs) faults.emplace();
    std::filesystem::remove(path_);
    auto old = open();
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->executeUpdate("CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
    EXPECT_EQ(old->connection.databaseFileMoved(), false);
    // Moved away (a damaged file set aside), then back: the same file again.
    std::filesystem::rename(path_, path_ + ".aside");
    EXPECT_EQ(old->connection.databaseFileMoved(), true);
    std::filesystem::rename(path_ + ".aside", path_);
    EXPECT_EQ(old->connection.databaseFileMoved(), false);
    // Another process's reset: removed, then made anew.
    std::filesystem::remove(path_);
    EXPECT_EQ(old->connection.databaseFileMoved(), true);
    auto fresh = open();
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->executeUpdate("CREATE TABLE n (y)"));
    EXPECT_EQ(old->connection.databaseFileMoved(), true);
    EXPECT_EQ(fresh->connection.databaseFileMoved(), false);
    // So SQLite refuses the old connection's writes, in a code of their own.
    EXPECT_FALSE(old->executeUpdate("INSERT INTO t VALUES (2)"));
    EXPECT_EQ(old->connection.extendedErrorCode(), sqlite::kReadOnlyDbMoved);
    EXPECT_EQ(old->connection.errorCode(), sqlite::kReadOnly);
  }
}

TEST_F(SqliteFileSystemVfsTest, TheCloseOfAConnectionWhoseFileWasReplacedLeavesTheNewOneAlone) {
  // The old file in WAL mode: a close that took its file for the one at the path would check
  // its WAL into it and then remove "-wal" and "-shm" by name, the new file's by then.
  auto old = open();
  ASSERT_TRUE(old);
  ASSERT_TRUE(old->executeUpdate("PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t "
                                 "VALUES (1)"));
  // Another process's reset: the file and what lies beside it removed, then a new file made,
  // whose writes are still in its own WAL only.
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(path_ + suffix);
  auto fresh = open();
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->executeUpdate("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
                                   "CREATE TABLE n (y); INSERT INTO n VALUES (2), (3)"));
  ASSERT_TRUE(std::filesystem::exists(path_ + "-wal"));
  ASSERT_TRUE(std::filesystem::exists(path_ + "-shm"));
  EXPECT_EQ(old->connection.databaseFileMoved(), true);

  old.reset();
  EXPECT_TRUE(std::filesystem::exists(path_ + "-wal"));
  EXPECT_TRUE(std::filesystem::exists(path_ + "-shm"));
  // Another connection finds the new file's rows, which are in its WAL alone.
  EXPECT_EQ(count("SELECT count(*) FROM n"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name = 't'"), 0);
  fresh.reset();
  EXPECT_EQ(integrity(), "ok");
  EXPECT_EQ(count("SELECT count(*) FROM n"), 2);
}

}  // namespace
}  // namespace platform
