// The SQLite layer on its own: binding and reading every value kind, borrowed views, the
// statement cache, transactions, the busy wait in mock time and the mapping of failures.
#include "platform/sqlite/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dispatch/testing/test_environment.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "platform/sqlite/statement_cache.h"
#include "platform/sqlite/transaction.h"

namespace platform::sqlite {
namespace {

constexpr int kReadWriteCreate = kOpenReadWrite | kOpenCreate;

void openOrFail(Connection& connection, const std::string& name) {
  ASSERT_EQ(connection.open(name, kReadWriteCreate), kOk) << connection.errorMessage();
}

std::int64_t count(Connection& connection, const std::string& table) {
  Statement statement;
  EXPECT_EQ(connection.prepare("SELECT COUNT(*) FROM " + table, statement), kOk);
  EXPECT_EQ(statement.step(), kRow);
  return statement.columnInt64(0);
}

TEST(SqliteStatementTest, EveryValueKindRoundTripsThroughBindAndColumnValue) {
  Connection db;
  openOrFail(db, ":memory:");
  ASSERT_EQ(db.exec("CREATE TABLE t (v)"), kOk);

  struct Case {
    const char* name;
    Value bound;
    ColumnType type;
    std::optional<Value> read;
  };
  const std::vector<Case> cases = {
      {"null", Value(), ColumnType::Null, Value()},
      {"true", Value(true), ColumnType::Integer, Value(std::int64_t{1})},
      {"false", Value(false), ColumnType::Integer, Value(std::int64_t{0})},
      {"int", Value(std::int64_t{-9007199254740993}), ColumnType::Integer,
       Value(std::int64_t{-9007199254740993})},
      {"double", Value(2.5), ColumnType::Float, Value(2.5)},
      {"date", Value::date(1700000000.25), ColumnType::Float, Value(1700000000.25)},
      {"string", Value(std::string("h\xC3\xA9llo\0x", 8)), ColumnType::Text,
       Value(std::string("h\xC3\xA9llo\0x", 8))},
      {"empty string", Value(std::string()), ColumnType::Text, Value(std::string())},
      {"bytes", Value(Bytes{0, 1, 255}), ColumnType::Blob, Value(Bytes{0, 1, 255})},
      // A zero-length blob is a blob, not NULL; it has no bytes to hand out.
      {"empty bytes", Value(Bytes{}), ColumnType::Blob, std::nullopt},
  };
  for (const Binding binding : {Binding::Copied, Binding::Borrowed}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(db.exec("DELETE FROM t"), kOk);
      Statement insert;
      ASSERT_EQ(db.prepare("INSERT INTO t VALUES (?)", insert), kOk);
      ASSERT_EQ(insert.bindValue(1, c.bound, binding), kOk);
      ASSERT_EQ(insert.step(), kDone);
      Statement select;
      ASSERT_EQ(db.prepare("SELECT v FROM t", select), kOk);
      ASSERT_EQ(select.step(), kRow);
      EXPECT_EQ(select.columnType(0), c.type);
      EXPECT_EQ(select.columnValue(0), c.read);
    }
  }
  Statement insert;
  ASSERT_EQ(db.prepare("INSERT INTO t VALUES (?)", insert), kOk);
  EXPECT_EQ(insert.bindValue(1, Value(ValueList{Value(1)}), Binding::Copied), kMismatch);
  EXPECT_EQ(insert.bindValue(1, Value(ValueMap{}), Binding::Copied), kMismatch);
}

TEST(SqliteStatementTest, BorrowedViewsAreReadWhereTheyLieAndCopiesOutliveTheirSource) {
  Connection db;
  openOrFail(db, ":memory:");
  ASSERT_EQ(db.exec("CREATE TABLE t (a, b)"), kOk);
  Statement insert;
  ASSERT_EQ(db.prepare("INSERT INTO t VALUES (?, ?)", insert), kOk);

  // Borrowed: the bytes are read at the step, so a change before the step is what is stored.
  std::string text = "first";
  std::vector<std::uint8_t> bytes = {1, 2, 3};
  ASSERT_EQ(insert.bindText(1, text, Binding::Borrowed), kOk);
  ASSERT_EQ(insert.bindBlob(2, bytes, Binding::Borrowed), kOk);
  text[0] = 'F';
  bytes[0] = 9;
  ASSERT_EQ(insert.step(), kDone);
  StatementCache::release(insert);

  // Copied: the source may change or go before the step.
  {
    std::string gone = "second";
    std::vector<std::uint8_t> goneBytes = {4, 5};
    ASSERT_EQ(insert.bindText(1, gone, Binding::Copied), kOk);
    ASSERT_EQ(insert.bindBlob(2, goneBytes, Binding::Copied), kOk);
    gone.assign("XXXXXX");
    goneBytes.assign({0, 0});
  }
  ASSERT_EQ(insert.step(), kDone);

  Statement select;
  ASSERT_EQ(db.prepare("SELECT a, b FROM t ORDER BY rowid", select), kOk);
  ASSERT_EQ(select.step(), kRow);
  EXPECT_EQ(select.columnText(0), "First");
  const auto first = select.columnBlob(1);
  EXPECT_EQ(std::vector<std::uint8_t>(first.begin(), first.end()),
            (std::vector<std::uint8_t>{9, 2, 3}));
  ASSERT_EQ(select.step(), kRow);
  EXPECT_EQ(select.columnText(0), "second");
  const auto second = select.columnBlob(1);
  EXPECT_EQ(std::vector<std::uint8_t>(second.begin(), second.end()),
            (std::vector<std::uint8_t>{4, 5}));
  EXPECT_EQ(select.step(), kDone);
}

TEST(SqliteStatementTest, NullReadsAsNoTextAndNoBytesAndColumnsKeepTheirNames) {
  Connection db;
  openOrFail(db, ":memory:");
  Statement select;
  ASSERT_EQ(db.prepare("SELECT NULL AS absent, 7 AS seven, '' AS blank", select), kOk);
  ASSERT_EQ(select.step(), kRow);
  ASSERT_EQ(select.columnCount(), 3);
  EXPECT_STREQ(select.columnName(0), "absent");
  EXPECT_STREQ(select.columnName(1), "seven");
  EXPECT_FALSE(select.columnText(0).has_value());
  EXPECT_EQ(select.columnBlob(0).data(), nullptr);
  EXPECT_EQ(select.columnText(1), "7");
  EXPECT_EQ(select.columnDouble(1), 7.0);
  EXPECT_EQ(select.columnText(2), "");
}

TEST(SqliteStatementTest, PrepareTakesOneStatementAndSaysWhereItEnded) {
  Connection db;
  openOrFail(db, ":memory:");
  Statement statement;
  std::size_t consumed = 0;
  const std::string two = "SELECT 1; SELECT 2";
  ASSERT_EQ(db.prepare(two, statement, &consumed), kOk);
  EXPECT_EQ(consumed, std::string("SELECT 1;").size());
  EXPECT_EQ(statement.sql(), "SELECT 1;");
  // Only a comment: no statement and no failure.
  ASSERT_EQ(db.prepare("  -- nothing", statement), kOk);
  EXPECT_FALSE(statement);
}

TEST(SqliteStatementCacheTest, KeepsOneStatementPerTextAndHandsItBackReadyForReuse) {
  Connection db;
  openOrFail(db, ":memory:");
  ASSERT_EQ(db.exec("CREATE TABLE t (x)"), kOk);
  StatementCache cache;
  const std::string insert = "INSERT INTO t VALUES (?)";
  Statement* first = cache.prepare(db, insert);
  ASSERT_NE(first, nullptr);
  for (std::int64_t i = 0; i < 3; ++i) {
    Statement* statement = cache.prepare(db, insert);
    EXPECT_EQ(statement, first);  // prepared once, reused
    ASSERT_EQ(statement->bindInt64(1, i), kOk);
    ASSERT_EQ(statement->step(), kDone);
    StatementCache::release(*statement);
  }
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.holds(insert, first));
  EXPECT_FALSE(cache.holds("SELECT 1", first));

  // Released means the bindings are gone too: an unbound parameter is NULL.
  ASSERT_EQ(first->step(), kDone);
  Statement nulls;
  ASSERT_EQ(db.prepare("SELECT COUNT(*) FROM t WHERE x IS NULL", nulls), kOk);
  ASSERT_EQ(nulls.step(), kRow);
  EXPECT_EQ(nulls.columnInt64(0), 1);
  nulls.finalize();
  EXPECT_EQ(count(db, "t"), 4);

  // A statement that does not prepare is not kept and says why.
  int code = kOk;
  EXPECT_EQ(cache.prepare(db, "SELECT FROM nowhere", &code), nullptr);
  EXPECT_EQ(code, kError);
  EXPECT_EQ(cache.size(), 1u);

  // The cache's statements keep the connection from closing until the cache lets them go.
  StatementCache::release(*first);
  EXPECT_EQ(db.close(), kBusy);
  cache.clear();
  EXPECT_EQ(db.close(), kOk);
}

TEST(SqliteTransactionTest, CommitsWhatTheBodyKeepsAndRollsBackFailureAndThrow) {
  Connection db;
  openOrFail(db, ":memory:");
  ASSERT_EQ(db.exec("CREATE TABLE t (x)"), kOk);
  auto insert = [&](int x) { return db.exec("INSERT INTO t VALUES (" + std::to_string(x) + ")"); };

  EXPECT_EQ(Transaction::run(db, Transaction::Mode::Exclusive, [&] { return insert(1) == kOk; }),
            kOk);
  EXPECT_EQ(count(db, "t"), 1);

  EXPECT_EQ(
      Transaction::run(db, Transaction::Mode::Immediate, [&] { return insert(2) == kOk && false; }),
      kError);
  EXPECT_EQ(count(db, "t"), 1);
  EXPECT_TRUE(db.autocommit());

  EXPECT_THROW(Transaction::run(db, Transaction::Mode::Deferred,
                                [&]() -> bool {
                                  insert(3);
                                  throw std::runtime_error("part-way");
                                }),
               std::runtime_error);
  EXPECT_EQ(count(db, "t"), 1);
  EXPECT_TRUE(db.autocommit());

  // Dropped without commit: rolled back.
  {
    Transaction transaction(db);
    ASSERT_TRUE(transaction.isOpen());
    insert(4);
  }
  EXPECT_EQ(count(db, "t"), 1);

  // A transaction cannot begin inside another: nothing is opened and the outer one is intact.
  Transaction outer(db);
  insert(5);
  Transaction inner(db);
  EXPECT_EQ(inner.beginCode(), kError);
  EXPECT_FALSE(inner.isOpen());
  EXPECT_EQ(outer.commit(), kOk);
  EXPECT_EQ(count(db, "t"), 2);
}

TEST(SqliteTransactionTest, FailedCommitIsRolledBackAndReported) {
  ScratchDirForTesting dir;
  Connection holder;
  Connection writer;
  openOrFail(holder, dir / "busy.db");
  openOrFail(writer, dir / "busy.db");
  ASSERT_EQ(holder.exec("CREATE TABLE t (x)"), kOk);
  // A reader in the middle of its read keeps a shared lock, so the writer's commit is busy.
  Transaction write(writer);
  ASSERT_EQ(writer.exec("INSERT INTO t VALUES (1)"), kOk);
  ASSERT_EQ(holder.exec("BEGIN"), kOk);
  EXPECT_EQ(count(holder, "t"), 0);
  EXPECT_EQ(primaryCode(write.commit()), kBusy);
  EXPECT_FALSE(write.isOpen());
  EXPECT_TRUE(writer.autocommit());
  ASSERT_EQ(holder.exec("COMMIT"), kOk);
  EXPECT_EQ(count(holder, "t"), 0);
}

TEST(SqliteConnectionTest, ACommitHookThatRefusesTurnsTheCommitIntoARollback) {
  Connection db;
  openOrFail(db, ":memory:");
  ASSERT_EQ(db.exec("CREATE TABLE t (x)"), kOk);
  struct Hook {
    bool refuse = false;
    int asked = 0;
    static int call(void* context) {
      auto* self = static_cast<Hook*>(context);
      ++self->asked;
      return self->refuse ? 1 : 0;
    }
  } hook;
  db.setCommitHook(&Hook::call, &hook);

  // A write outside a transaction commits on its own, and so asks; a read does not.
  ASSERT_EQ(db.exec("INSERT INTO t VALUES (1)"), kOk);
  EXPECT_EQ(count(db, "t"), 1);
  EXPECT_EQ(hook.asked, 1);
  hook.refuse = true;
  EXPECT_EQ(db.exec("INSERT INTO t VALUES (2)"), kConstraint);
  db.setExtendedResultCodes(true);
  EXPECT_EQ(db.exec("INSERT INTO t VALUES (3)"), kConstraintCommitHook);
  EXPECT_TRUE(db.autocommit());
  EXPECT_EQ(count(db, "t"), 1);
  EXPECT_EQ(hook.asked, 3);
  // Inside a transaction only its COMMIT asks; refused, nothing of it stays.
  ASSERT_EQ(db.exec("BEGIN"), kOk);
  ASSERT_EQ(db.exec("INSERT INTO t VALUES (4)"), kOk);
  EXPECT_EQ(hook.asked, 3);
  EXPECT_EQ(db.exec("COMMIT"), kConstraintCommitHook);
  EXPECT_TRUE(db.autocommit());
  EXPECT_EQ(count(db, "t"), 1);
  db.setCommitHook(nullptr, nullptr);
  ASSERT_EQ(db.exec("INSERT INTO t VALUES (5)"), kOk);
  EXPECT_EQ(count(db, "t"), 2);
}

TEST(SqliteConnectionTest, BusyWaitRunsOnTheClockAndEndsInMockTime) {
  ScratchDirForTesting dir;
  Connection holder;
  Connection writer;
  openOrFail(holder, dir / "busy.db");
  openOrFail(writer, dir / "busy.db");
  ASSERT_EQ(holder.exec("CREATE TABLE t (x)"), kOk);
  EXPECT_EQ(count(writer, "t"), 0);
  ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE"), kOk);

  TestEnvironment env;
  // No wait set: fails at once, no clock time passes.
  double start = env.uptime();
  EXPECT_EQ(primaryCode(writer.exec("INSERT INTO t VALUES (1)")), kBusy);
  EXPECT_EQ(env.uptime(), start);

  // Two seconds of mock time pass in far less real time, then the statement fails as busy.
  writer.setBusyWait(2.0);
  start = env.uptime();
  const auto realStart = std::chrono::steady_clock::now();
  EXPECT_EQ(primaryCode(writer.exec("INSERT INTO t VALUES (1)")), kBusy);
  EXPECT_GE(env.uptime() - start, 2.0);
  EXPECT_LT(env.uptime() - start, 2.1);
  // A wait that slept in real time would take the whole 2 s: the mock wait stays below that on any
  // machine, a tenth of it clear.
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::milliseconds(1800));

  ASSERT_EQ(holder.exec("COMMIT"), kOk);
  EXPECT_EQ(writer.exec("INSERT INTO t VALUES (1)"), kOk);
}

TEST(SqliteConnectionTest, FailuresMapToErrorsWithSqlitesCodeAndMessage) {
  ScratchDirForTesting dir;
  Connection db;
  // An open that fails keeps its reason although no handle is left.
  EXPECT_EQ(db.open(dir / "missing/x.db", kReadWriteCreate), kCantOpen);
  EXPECT_FALSE(db.isOpen());
  EXPECT_EQ(db.errorCode(), kCantOpen);
  EXPECT_EQ(db.errorMessage(), "unable to open database file");

  openOrFail(db, ":memory:");
  Statement statement;
  EXPECT_EQ(db.prepare("SELEC 1", statement), kError);
  EXPECT_FALSE(statement);
  const ErrorPtr error = db.lastError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kErrorDomain);
  EXPECT_EQ(error->code, kError);
  EXPECT_EQ(error->localizedDescription(), "near \"SELEC\": syntax error");

  const ErrorPtr mapped = errorFor(kBusy, errorString(kBusy), "Other");
  EXPECT_EQ(mapped->domain, "Other");
  EXPECT_EQ(mapped->code, kBusy);
  EXPECT_EQ(mapped->localizedDescription(), "database is locked");

  ASSERT_EQ(db.exec("CREATE TABLE t (x UNIQUE)"), kOk);
  ASSERT_EQ(db.exec("INSERT INTO t VALUES (1)"), kOk);
  EXPECT_EQ(db.changes(), 1);
  EXPECT_EQ(db.lastInsertRowId(), 1);
  EXPECT_EQ(primaryCode(db.exec("INSERT INTO t VALUES (1)")), kConstraint);
  EXPECT_EQ(db.errorMessage(), "UNIQUE constraint failed: t.x");
}

TEST(SqliteConnectionTest, LeakedStatementsAreFinalisedOnceAndTheirHoldersTold) {
  Connection db;
  openOrFail(db, ":memory:");
  Statement leaked;
  ASSERT_EQ(db.prepare("SELECT 1", leaked), kOk);
  EXPECT_TRUE(db.hasUnfinalizedStatements());
  EXPECT_EQ(db.close(), kBusy);
  std::vector<const void*> told;
  EXPECT_EQ(db.finalizeRemainingStatements([&](const void* id) {
    told.push_back(id);
    if (id == leaked.id()) leaked.abandon();
  }),
            1);
  EXPECT_EQ(told.size(), 1u);
  EXPECT_FALSE(leaked);
  EXPECT_EQ(db.close(), kOk);
}

}  // namespace
}  // namespace platform::sqlite
