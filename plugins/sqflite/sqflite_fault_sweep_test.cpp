// The plugin's batch insert inside a transaction, failed at each of the database's file steps in
// turn: after each run the file opens, passes its integrity check, and holds the batch's rows
// exactly when the transaction's commit was answered with success.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "platform/dispatch/testing/test_environment.h"
#include "platform/sqlite/testing/raw_connection.h"
#include "platform/sqlite/testing/sqlite_fault_sweep.h"
#include "platform/sqlite/testing/sqlite_fault_sweep_expect.h"
#include "platform/sqlite/testing/sqlite_fault_vfs.h"
#include "platform/testing/patience.h"
#include "plugins/sqflite/sqflite_darwin_database_queue.h"
#include "plugins/sqflite/sqflite_database.h"
#include "plugins/sqflite/testing/sqflite_test_util.h"

// Named, not anonymous: the test files of a folder are compiled together a few at a time.
namespace sqflite::fault_sweep {

using platform::everySweepFault;
using platform::expectSweepOutcome;
using platform::SqliteFaultSweep;
using platform::Value;
using sqflite::testing::L;
using sqflite::testing::M;

// The file's rows as text, "|" between columns, "\n" between rows; "(error)" when it cannot be
// read. A connection of the test's own, outside the plugin.
std::string query(const std::string& path, const std::string& sql) {
  platform::sqlite::testing::RawConnection db(path);
  return db.rows(sql);
}

class SqfliteFaultSweepTest : public ::testing::Test {
 protected:
  SqfliteFaultSweepTest() {
    faults_.skipSync = true;
    faults_.pathPrefix = path_;
  }
  ~SqfliteFaultSweepTest() override { close(); }

  void open() {
    database_ = std::make_shared<SqfliteDatabase>();
    database_->path = path_;
    database_->databaseId = 1;
    database_->fmDatabaseQueue = SqfliteDarwinDatabaseQueue::databaseQueueWithPath(
        path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_NE(database_->fmDatabaseQueue, nullptr);
  }
  void close() {
    if (!database_) return;
    std::promise<void> closed;
    database_->close([&closed] { closed.set_value(); });
    EXPECT_EQ(closed.get_future().wait_for(platform::testing::patience(std::chrono::seconds(60))),
              std::future_status::ready);
    database_.reset();
  }

  // Sends one call of the channel and waits for its answer.
  SqfliteResult call(const std::string& method, Value arguments) {
    auto promise = std::make_shared<std::promise<SqfliteResult>>();
    auto answer = promise->get_future();
    database_->runSqlCall(SqfliteMethodCallOperation::newWithCall(
        method, arguments, [promise](SqfliteResult r) { promise->set_value(r); }));
    if (answer.wait_for(platform::testing::patience(std::chrono::seconds(60))) !=
        std::future_status::ready) {
      ADD_FAILURE() << method << " " << arguments.debugString() << " was not answered";
      return flutter::Error{"unanswered", std::nullopt, Value()};
    }
    return answer.get();
  }
  static bool failed(const SqfliteResult& r) { return std::holds_alternative<flutter::Error>(r); }

  // What the application does for a batch in a transaction: begin, the batch, commit, and a
  // rollback when any of them failed. Answers whether the commit was answered with success.
  bool insertBatchInTransaction() {
    const SqfliteResult begin =
        call("execute",
             M({{"sql", "BEGIN IMMEDIATE"}, {"inTransaction", true}, {"transactionId", Value()}}));
    if (failed(begin)) return false;
    Value transactionId;
    if (auto* value = std::get_if<Value>(&begin)) {
      if (auto* id = value->find(Value("transactionId"))) transactionId = *id;
    }
    const Value insert = Value("INSERT INTO t (v) VALUES (?)");
    const Value operations = L({
        M({{"method", "insert"}, {"sql", insert}, {"arguments", L({Value("b1")})}}),
        M({{"method", "insert"},
           {"sql", insert},
           {"arguments", L({Value(std::string(5000, 'b'))})}}),
        M({{"method", "insert"}, {"sql", insert}, {"arguments", L({Value(3.5)})}}),
    });
    bool committed =
        !failed(call("batch", M({{"operations", operations}, {"transactionId", transactionId}})));
    if (committed) {
      committed = !failed(
          call("execute",
               M({{"sql", "COMMIT"}, {"inTransaction", false}, {"transactionId", transactionId}})));
    }
    if (!committed) {
      call("execute",
           M({{"sql", "ROLLBACK"}, {"inTransaction", false}, {"transactionId", transactionId}}));
    }
    return committed;
  }

  void restoreBaseline() {
    close();
    for (const char* suffix : {"", "-journal"})
      std::filesystem::remove(path_ + suffix);
    std::filesystem::copy_file(baseline_, path_);
  }
  std::string state() { return query(path_, "SELECT id, length(v), typeof(v) FROM t"); }

  // Declared first, so it goes last: every connection is closed by then.
  platform::SqliteFaultVfs faults_;
  platform::TestEnvironment env_;
  sqflite::testing::TempDir dir_;
  const std::string path_ = dir_.file("app.db");
  const std::string baseline_ = dir_.file("baseline.db");
  std::shared_ptr<SqfliteDatabase> database_;
};

// The end of a transaction that SQLite already rolled back by itself (as it does after an I/O
// error) fails, yet the transaction is over: the operations parked behind it run.
TEST_F(SqfliteFaultSweepTest, AFailedEndOfATransactionSQLiteRolledBackReleasesTheGate) {
  open();
  ASSERT_FALSE(failed(call("execute", M({{"sql", "CREATE TABLE t (id INTEGER PRIMARY KEY, v)"}}))));
  ASSERT_FALSE(failed(
      call("execute",
           M({{"sql", "BEGIN IMMEDIATE"}, {"inTransaction", true}, {"transactionId", Value()}}))));
  auto promise = std::make_shared<std::promise<SqfliteResult>>();
  auto parked = promise->get_future();
  database_->runSqlCall(SqfliteMethodCallOperation::newWithCall(
      "insert", M({{"sql", "INSERT INTO t (v) VALUES ('parked')"}}),
      [promise](SqfliteResult r) { promise->set_value(r); }));
  env_.runUntilIdle();
  EXPECT_EQ(parked.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // SQLite's transaction ends under the gate's feet.
  ASSERT_FALSE(failed(call("execute", M({{"sql", "ROLLBACK"}, {"transactionId", 1}}))));

  EXPECT_TRUE(failed(
      call("execute", M({{"sql", "ROLLBACK"}, {"inTransaction", false}, {"transactionId", 1}}))));
  ASSERT_EQ(parked.wait_for(platform::testing::patience(std::chrono::seconds(60))),
            std::future_status::ready);
  EXPECT_EQ(std::get<Value>(parked.get()), Value(1));
  EXPECT_FALSE(failed(call("insert", M({{"sql", "INSERT INTO t (v) VALUES ('after')"}}))));
  close();
  EXPECT_EQ(query(path_, "SELECT group_concat(v) FROM t"), "parked,after");
}

class SqfliteFaultSweepFaults : public SqfliteFaultSweepTest,
                                public ::testing::WithParamInterface<SqliteFaultSweep::Fault> {};

TEST_P(SqfliteFaultSweepFaults, ABatchInATransactionIsAllOrNothingAsAnswered) {
  const SqliteFaultSweep::Fault fault = GetParam();
  open();
  ASSERT_FALSE(failed(call("execute", M({{"sql", "CREATE TABLE t (id INTEGER PRIMARY KEY, v)"}}))));
  ASSERT_FALSE(failed(call("insert", M({{"sql", "INSERT INTO t (v) VALUES ('a')"}}))));
  close();
  std::filesystem::copy_file(path_, baseline_);
  const std::string before = state();
  open();
  ASSERT_TRUE(insertBatchInTransaction());
  close();
  const std::string after = state();
  ASSERT_NE(before, after);

  SqliteFaultSweep sweep;
  sweep.prepare = [&] {
    restoreBaseline();
    open();
  };
  sweep.operation = [&] { return insertBatchInTransaction(); };
  sweep.check = [&](long long run, bool succeeded) {
    SCOPED_TRACE("N = " + std::to_string(run) + (succeeded ? ", committed" : ", failed") +
                 ", failed step: " + (faults_.failedStep ? faults_.failedStep.load() : "none"));
    close();
    EXPECT_EQ(query(path_, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(state(), succeeded ? after : before);
    if (fault == SqliteFaultSweep::Fault::kBusyOnce) {
      EXPECT_TRUE(succeeded) << "a lock let go at once is waited for";
    }
  };
  expectSweepOutcome(sweep.run(faults_, fault), fault);
}

INSTANTIATE_TEST_SUITE_P(Faults, SqfliteFaultSweepFaults, everySweepFault(),
                         [](const auto& paramInfo) {
                           return SqliteFaultSweep::testNameOf(paramInfo.param);
                         });

}  // namespace sqflite::fault_sweep
