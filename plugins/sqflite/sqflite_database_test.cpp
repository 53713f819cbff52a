/*
 * Drives one SQLite database object through the same asynchronous SQL calls the channel makes, and
 * checks replies, paging, the transaction gate, batches and closing. A test sends a method name
 * and an argument map; the answer comes back through a callback that notes the call's index and
 * then fulfils a future the test waits on. The list of indexes is shared with that callback under
 * a mutex, and shows in which order answers came. State that belongs to the database's serial
 * queue is read by running a block on that queue, not directly from the test thread.
 */
#include "plugins/sqflite/sqflite_database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>

#include "platform/dispatch/testing/test_environment.h"
#include "platform/engine/method_codec.h"
#include "platform/log/log.h"
#include "platform/sqlite/result_codes.h"
#include "platform/sqlite/testing/raw_connection.h"
#include "platform/testing/patience.h"
#include "plugins/sqflite/sqflite_darwin_database.h"
#include "plugins/sqflite/sqflite_darwin_database_queue.h"
#include "plugins/sqflite/testing/sqflite_test_util.h"

namespace sqflite {
namespace {

using platform::Bytes;
using platform::Value;
using platform::ValueList;

using testing::L;
using testing::M;

// Works as a yes or no test: a non-null pointer means the answer is an error, and what it points
// to is just a shared null value. The error itself is copied to `out`, which stays untouched when
// the answer is no error.
const Value* errorOf(const SqfliteResult& r, flutter::Error* out = nullptr) {
  static const Value kNone;
  if (auto e = std::get_if<flutter::Error>(&r)) {
    if (out) *out = *e;
    return &kNone;
  }
  return nullptr;
}

// Each test gets a fresh fixture, so cursor ids, transaction ids and call indexes start over,
// which is why tests can expect literal ids such as 1.
class SqfliteDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { openAt(std::nullopt); }

  // Replaces the current database, so a test may call it again to move from the pathless one of
  // SetUp to a file. All registry fields are filled in before the first call is sent, as they must
  // not change afterwards.
  void openAt(std::optional<std::string> path) {
    database_ = std::make_shared<SqfliteDatabase>();
    database_->path = path;
    database_->databaseId = 1;
    database_->fmDatabaseQueue = SqfliteDarwinDatabaseQueue::databaseQueueWithPath(
        path, platform::sqlite::kOpenReadWrite | platform::sqlite::kOpenCreate);
    // A fatal assertion leaves only this helper, not the test that called it; here it keeps the
    // next statement from using a null queue.
    ASSERT_NE(database_->fmDatabaseQueue, nullptr);
    // With extended result codes on, SQLite reports codes above 255, which the query failure test
    // needs to see code 257 instead of its low byte 1.
    database_->fmDatabaseQueue->inDatabase(
        [](SqfliteDarwinDatabase* db) { db->connection()->setExtendedResultCodes(true); });
  }

  // Sends a call and returns its pending answer, an encoded success decoded into its value;
  // answers are also recorded in arrival order.
  std::shared_future<SqfliteResult> send(const std::string& method, Value arguments) {
    return sendAnswering(method, std::move(arguments), true);
  }

  // The same, with the answer as it was given.
  std::shared_future<SqfliteResult> sendRaw(const std::string& method, Value arguments) {
    return sendAnswering(method, std::move(arguments), false);
  }

  std::shared_future<SqfliteResult> sendAnswering(const std::string& method, Value arguments,
                                                  bool decodeEncoded) {
    // A promise can be moved but not copied, so the answer callback holds it by shared pointer and
    // stays copyable itself.
    auto promise = std::make_shared<std::promise<SqfliteResult>>();
    std::shared_future<SqfliteResult> future = promise->get_future().share();
    // The index is the call's place in sending order. Only the test thread touches `sent_`, so it
    // needs no lock, and a test can read it just before a send to learn the index that call will
    // get.
    int index = sent_++;
    auto op = SqfliteMethodCallOperation::newWithCall(
        method, std::move(arguments), [this, promise, index, decodeEncoded](SqfliteResult r) {
          if (decodeEncoded) r = decoded(std::move(r));
          {
            // The index goes in before the promise is fulfilled. A test that has waited for an
            // answer is therefore sure to find that call in the recorded order; the other way
            // round it could look too early. The lock is released before the waiting thread is
            // woken.
            std::lock_guard<std::mutex> lock(mutex_);
            order_.push_back(index);
          }
          promise->set_value(std::move(r));
        });
    database_->runSqlCall(op);
    return future;
  }

  // An encoded success as the value it encodes (a failure of the test when it does not decode).
  static SqfliteResult decoded(SqfliteResult r) {
    // Plain values and errors pass through unchanged. Only an encoded success is decoded, so most
    // tests can compare values without caring which of the two success forms an operation chose.
    auto* encoded = std::get_if<SqfliteEncodedSuccess>(&r);
    if (!encoded) return r;
    std::string problem;
    auto response = encoded->codec->decodeEnvelope(encoded->envelope, &problem);
    if (!response || !response->isSuccess()) {
      ADD_FAILURE() << "an encoded success does not decode: " << problem;
      // A reply that does not decode becomes an error answer, so the waiting test still gets a
      // result and goes on to its own checks.
      return flutter::Error{"undecodable", problem, Value()};
    }
    return response->value();
  }

  static SqfliteResult await(const std::shared_future<SqfliteResult>& f) {
    // A non-fatal check, since googletest allows fatal assertions only in functions that return
    // void. The same holds for the helpers below that return a value, which use ADD_FAILURE and
    // hand back an empty result.
    EXPECT_EQ(f.wait_for(platform::testing::patience(std::chrono::seconds(60))),
              std::future_status::ready);
    return f.get();
  }

  SqfliteResult call(const std::string& method, Value arguments) {
    return await(send(method, std::move(arguments)));
  }

  // The value of a successful answer; fails the test on an error.
  Value ok(const std::string& method, Value arguments) {
    SqfliteResult r = call(method, std::move(arguments));
    if (auto e = std::get_if<flutter::Error>(&r)) {
      ADD_FAILURE() << method << " failed: " << e->code << " " << e->message.value_or("");
      return Value();
    }
    // Sending through `call` has already decoded an encoded success, so once the error case is
    // ruled out the answer holds a plain value.
    return std::get<Value>(r);
  }

  // The opposite of `ok`: a success fails the test, and the caller then gets an empty error, so
  // later checks on its code or message fail too instead of crashing.
  flutter::Error failed(const std::string& method, Value arguments) {
    SqfliteResult r = call(method, std::move(arguments));
    flutter::Error e;
    if (!errorOf(r, &e))
      ADD_FAILURE() << method << " succeeded: " << std::get<Value>(r).debugString();
    return e;
  }

  // Reads state that lives on the serial queue.
  template <class F> auto onQueue(F f) {
    // The result type must be default constructible. The block writes to this local by reference,
    // which relies on the connection queue's `inDatabase` returning only after the block has run.
    decltype(f()) out{};
    database_->fmDatabaseQueue->inDatabase([&](SqfliteDarwinDatabase*) { out = f(); });
    return out;
  }

  void exec(const std::string& sql) { ok("execute", M({{"sql", sql}})); }

  // Gives row n the id n and the value 10 * n, so fillRows(5) leaves 10, 20, 30, 40, 50. Each
  // insert is awaited before the next is sent, which fixes the ids.
  void fillRows(int n) {
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
    for (int i = 1; i <= n; ++i) {
      ok("insert", M({{"sql", "INSERT INTO t (v) VALUES (?)"}, {"arguments", L({Value(i * 10)})}}));
    }
  }

  // A query without rows answers an empty map that has no "rows" key, so a missing key counts as
  // zero rows.
  static std::size_t rowCount(const Value& page) {
    const Value* rows = page.find(Value("rows"));
    return rows ? rows->size() : 0;
  }

  // Returns a copy taken under the lock, so the caller can walk it while further answers are being
  // recorded.
  std::vector<int> answerOrder() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }

  // Calls hop through a concurrent queue before they reach the database, so two calls in flight
  // may arrive in either order; tests that depend on arrival order settle each call first.
  std::shared_future<SqfliteResult> sendAndSettle(const std::string& method, Value arguments) {
    auto f = send(method, std::move(arguments));
    // Waits for the queues to drain, not for an answer: a parked call stays unanswered, so waiting
    // on its future here would not end until the transaction does.
    env_.runUntilIdle();
    return f;
  }

  // Declared first, so it is built before the database and destroyed after it; members are
  // destroyed in reverse order.
  platform::TestEnvironment env_;
  std::shared_ptr<SqfliteDatabase> database_;
  std::mutex mutex_;
  std::vector<int> order_;
  int sent_ = 0;
};

TEST_F(SqfliteDatabaseTest, InsertUpdateQueryConvertValuesBothWays) {
  // The columns have no declared type, so SQLite stores each value as it was bound. True is stored
  // as 1 and the update makes it 2; the 32-bit list {1, 2} comes back as its eight little-endian
  // bytes. A query that matches nothing answers an empty map, without even the column names.
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, i, d, s, b, n)");
  EXPECT_EQ(ok("insert", M({{"sql", "INSERT INTO t (i, d, s, b, n) VALUES (?, ?, ?, ?, ?)"},
                            {"arguments", L({Value(true), Value(1.5), Value("x"),
                                             Value(platform::Int32List{1, 2}), Value()})}})),
            Value(1));
  EXPECT_EQ(ok("update", M({{"sql", "UPDATE t SET i = i + 1"}})), Value(1));
  Value result = ok("query", M({{"sql", "SELECT i, d, s, b, n FROM t"}}));
  EXPECT_EQ(result, M({{"columns", L({"i", "d", "s", "b", "n"})},
                       {"rows", L({L({Value(2), Value(1.5), Value("x"),
                                      Value(Bytes{1, 0, 0, 0, 2, 0, 0, 0}), Value()})})}}));
  EXPECT_EQ(ok("query", M({{"sql", "SELECT * FROM t WHERE id = 99"}})), Value::emptyMap());
}

// Text columns come back as the stored text, whatever its length; text that is not valid
// UTF-8 has no string form and reads as null.
TEST_F(SqfliteDatabaseTest, QueryTextReadsWholeAndInvalidUtf8ReadsAsNull) {
  // The byte ff can never occur in UTF-8, so the first column has no string form, while c3 a9 is a
  // valid two-byte character. Two kinds of empty text are checked as well, since they must read as
  // an empty string and not as null.
  const std::string longText(300, 'y');
  Value result = ok("query", M({{"sql", "SELECT CAST(x'ff41' AS TEXT), '', ?, ?, CAST(x'c3a9' AS "
                                        "TEXT), CAST(x'' AS TEXT)"},
                                {"arguments", L({Value(longText), Value("short")})}}));
  EXPECT_EQ(
      *result.find(Value("rows")),
      L({L({Value(), Value(""), Value(longText), Value("short"), Value("\xc3\xa9"), Value("")})}));
}

TEST_F(SqfliteDatabaseTest, ListArgumentBindsAsLowBytesAndEmptyBlobReadsAsEmptyBytes) {
  exec("CREATE TABLE t (b)");
  // A plain list binds as a blob that keeps the low eight bits of each number: 1 gives 01, 256
  // gives 00 and -1 gives FF. An element that is not a number makes the whole call fail with an
  // invalid arguments error.
  ok("insert", M({{"sql", "INSERT INTO t VALUES (?)"}, {"arguments", L({L({1, 256, -1})})}}));
  ok("insert", M({{"sql", "INSERT INTO t VALUES (x'')"}}));
  Value result = ok("query", M({{"sql", "SELECT b FROM t ORDER BY rowid"}}));
  EXPECT_EQ(*result.find(Value("rows")),
            L({L({Value(Bytes{0x01, 0x00, 0xFF})}), L({Value(Bytes{})})}));
  flutter::Error e = failed("insert", M({{"sql", "INSERT INTO t VALUES (?)"},
                                         {"arguments", L({L({Value("not a byte")})})}}));
  EXPECT_EQ(e.code, SqfliteErrorInvalidArguments);
  EXPECT_NE(e.message->find("arguments"), std::string::npos);
}

TEST_F(SqfliteDatabaseTest, InsertRepliesNullForNoResultAndForIgnoredRows) {
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v UNIQUE)");
  // SQLite keeps the last row id after an ignored insert, so that id alone would still read 1 in
  // the next call. The null reply there shows that a skipped row is told apart from an inserted
  // one.
  EXPECT_EQ(ok("insert", M({{"sql", "INSERT INTO t (v) VALUES (1)"}})), Value(1));
  EXPECT_EQ(ok("insert", M({{"sql", "INSERT OR IGNORE INTO t (v) VALUES (1)"}})), Value());
  EXPECT_EQ(ok("insert", M({{"sql", "INSERT INTO t (v) VALUES (2)"}, {"noResult", true}})),
            Value());
  EXPECT_EQ(ok("update", M({{"sql", "UPDATE t SET v = v + 10"}, {"noResult", true}})), Value());
  // "noResult" drops the reply, not the work: the values 1 and 2 became 11 and 12, so both rows
  // are above 10.
  EXPECT_EQ(rowCount(ok("query", M({{"sql", "SELECT * FROM t WHERE v > 10"}}))), 2u);
}

TEST_F(SqfliteDatabaseTest, ExecuteOfARowStatementFailsWhileTheSameQuerySucceeds) {
  // "execute" refuses a statement that yields a row. The error details list empty arguments even
  // though the call sent none.
  flutter::Error e = failed("execute", M({{"sql", "SELECT 1"}}));
  EXPECT_EQ(e.code, SqliteErrorCode);
  EXPECT_EQ(e.details, M({{"sql", "SELECT 1"}, {"arguments", Value::emptyList()}}));
  EXPECT_EQ(rowCount(ok("query", M({{"sql", "SELECT 1"}}))), 1u);
}

TEST_F(SqfliteDatabaseTest, SqlErrorCarriesCodeMessageAndDetails) {
  flutter::Error e =
      failed("insert", M({{"sql", "INSERT INTO nosuch VALUES (?)"}, {"arguments", L({Value(1)})}}));
  EXPECT_EQ(e.code, SqliteErrorCode);
  EXPECT_NE(e.message->find("no such table: nosuch"), std::string::npos);
  // The SQLite result code is part of the message text, while the error's own code is the same
  // constant for every SQL failure. A call without "sql" gets a different code, as it is rejected
  // for its arguments.
  EXPECT_NE(e.message->find("(code 1)"), std::string::npos);
  EXPECT_EQ(e.details, M({{"sql", "INSERT INTO nosuch VALUES (?)"}, {"arguments", L({1})}}));
  flutter::Error missing = failed("query", M({{"arguments", L({1})}}));
  EXPECT_EQ(missing.code, SqfliteErrorInvalidArguments);
  EXPECT_NE(missing.message->find("'sql'"), std::string::npos);
}

// Each of these used to pass as a success with partial or empty rows.
TEST_F(SqfliteDatabaseTest, QueryFailuresAreErrorsNotPartialOrEmptyResults) {
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
  // The third row is not valid JSON, so a query that parses every row in id order reads two good
  // rows before its step fails. Those two must not come back as a result.
  exec("INSERT INTO t (v) VALUES ('{}'), ('{}'), ('x'), ('{}')");
  struct Case {
    const char* name;
    Value arguments;
    const char* messagePart;
  };
  // The cases fail at different stages: while stepping, after rows were already read, while
  // preparing the statement (the collation does not exist), and while binding one argument to two
  // placeholders. Code 257 is 256 + 1, an extended form of SQLite's general error 1.
  const Case cases[] = {
      {"run-time error while stepping", M({{"sql", "SELECT json('x')"}}), "JSON"},
      {"run-time error after some rows", M({{"sql", "SELECT json(v) FROM t ORDER BY id"}}), "JSON"},
      {"extended code above 255", M({{"sql", "SELECT v FROM t ORDER BY v COLLATE nosuch"}}),
       "(code 257)"},
      {"too few arguments",
       M({{"sql", "SELECT * FROM t WHERE id = ? AND v = ?"}, {"arguments", L({1})}}), "bind count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flutter::Error e = failed("query", c.arguments);
    EXPECT_EQ(e.code, SqliteErrorCode);
    ASSERT_TRUE(e.message.has_value());
    EXPECT_NE(e.message->find(c.messagePart), std::string::npos) << *e.message;
    EXPECT_TRUE(e.details.find(Value("sql")) != nullptr);
  }
  // A failed query must leave no cursor behind, since a cursor keeps its result set open.
  EXPECT_EQ(onQueue([&] { return database_->cursorCount(); }), 0u);
}

TEST_F(SqfliteDatabaseTest, CursorHandsOutPagesAndClosesAfterTheLast) {
  // Five rows in pages of two give pages of 2, 2 and 1. The short last page shows that the rows
  // have run out, so its reply has no "cursorId" and the cursor is already gone; asking again with
  // the old id is an error.
  fillRows(5);
  Value page = ok("query", M({{"sql", "SELECT v FROM t ORDER BY id"}, {"cursorPageSize", 2}}));
  EXPECT_EQ(rowCount(page), 2u);
  ASSERT_NE(page.find(Value("cursorId")), nullptr);
  Value cursorId = *page.find(Value("cursorId"));
  EXPECT_EQ(cursorId, Value(1));
  page = ok("queryCursorNext", M({{"cursorId", cursorId}}));
  EXPECT_EQ(rowCount(page), 2u);
  EXPECT_EQ(*page.find(Value("cursorId")), cursorId);
  page = ok("queryCursorNext", M({{"cursorId", cursorId}}));
  EXPECT_EQ(*page.find(Value("rows")), L({L({50})}));
  EXPECT_EQ(page.find(Value("cursorId")), nullptr);
  EXPECT_EQ(onQueue([&] { return database_->cursorCount(); }), 0u);
  flutter::Error e = failed("queryCursorNext", M({{"cursorId", cursorId}}));
  EXPECT_EQ(e.message, "Cursor not found");
}

TEST_F(SqfliteDatabaseTest, CursorPageSizeEdges) {
  fillRows(4);
  // Four rows in pages of two: the second page cannot know it is the last one.
  Value page = ok("query", M({{"sql", "SELECT v FROM t"}, {"cursorPageSize", 2}}));
  Value id = *page.find(Value("cursorId"));
  page = ok("queryCursorNext", M({{"cursorId", id}}));
  EXPECT_EQ(rowCount(page), 2u);
  EXPECT_NE(page.find(Value("cursorId")), nullptr);
  // With 4 rows the second page is full and still carries the id. The third request finds nothing,
  // answers an empty map and closes the cursor.
  EXPECT_EQ(ok("queryCursorNext", M({{"cursorId", id}})), Value::emptyMap());
  EXPECT_EQ(onQueue([&] { return database_->cursorCount(); }), 0u);

  // A page size of 0 still hands out one row at a time, so each request makes progress. Cancelling
  // then closes the cursor and answers null.
  page = ok("query", M({{"sql", "SELECT v FROM t"}, {"cursorPageSize", 0}}));
  EXPECT_EQ(rowCount(page), 1u);
  EXPECT_NE(page.find(Value("cursorId")), nullptr);
  EXPECT_EQ(
      ok("queryCursorNext", M({{"cursorId", *page.find(Value("cursorId"))}, {"cancel", true}})),
      Value());

  // A negative page size means no paging: all four rows come at once and no cursor is opened.
  // Cancelling an id that does not exist, such as 42, succeeds quietly, whereas reading from an
  // unknown id is an error.
  page = ok("query", M({{"sql", "SELECT v FROM t"}, {"cursorPageSize", -1}}));
  EXPECT_EQ(rowCount(page), 4u);
  EXPECT_EQ(page.find(Value("cursorId")), nullptr);
  EXPECT_EQ(ok("queryCursorNext", M({{"cursorId", 42}, {"cancel", true}})), Value());
  EXPECT_EQ(onQueue([&] { return database_->cursorCount(); }), 0u);
}

TEST_F(SqfliteDatabaseTest, FailingStepOnALaterPageRepliesAnErrorAndClosesTheCursor) {
  // The first page takes the two valid rows and opens a cursor; the second request steps onto 'x'
  // and fails. The cursor must go with the error, because the caller gets no further page to close
  // it by.
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
  exec("INSERT INTO t (v) VALUES ('{}'), ('{}'), ('x')");
  Value page =
      ok("query", M({{"sql", "SELECT json(v) FROM t ORDER BY id"}, {"cursorPageSize", 2}}));
  ASSERT_EQ(rowCount(page), 2u);
  flutter::Error e = failed("queryCursorNext", M({{"cursorId", *page.find(Value("cursorId"))}}));
  EXPECT_EQ(e.code, SqliteErrorCode);
  EXPECT_EQ(onQueue([&] { return database_->cursorCount(); }), 0u);
}

TEST_F(SqfliteDatabaseTest, TransactionGateParksOtherOperationsUntilTheTransactionEnds) {
  // A "transactionId" key that is present but null asks for a new transaction id, which the reply
  // returns. From then on a gated call with no id, or with another id such as 7, is parked.
  exec("CREATE TABLE t (v)");
  EXPECT_EQ(
      ok("execute",
         M({{"sql", "BEGIN IMMEDIATE"}, {"inTransaction", true}, {"transactionId", Value()}})),
      M({{"transactionId", 1}}));
  EXPECT_TRUE(database_->inTransaction());

  // Read before the sends, so the parked insert has this index and the parked query the next one.
  const int parkedIndex = sent_;
  auto parked = sendAndSettle("insert", M({{"sql", "INSERT INTO t VALUES ('parked')"}}));
  auto parkedQuery =
      sendAndSettle("query", M({{"sql", "SELECT COUNT(*) FROM t"}, {"transactionId", 7}}));
  EXPECT_EQ(onQueue([&] { return database_->parkedOperationCount(); }), 2u);
  // Waiting zero seconds only polls the future: the parked insert has not been answered yet.
  EXPECT_EQ(parked.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Its own id and -1 pass the gate.
  EXPECT_EQ(ok("insert", M({{"sql", "INSERT INTO t VALUES ('own')"}, {"transactionId", 1}})),
            Value(1));
  EXPECT_EQ(ok("insert", M({{"sql", "INSERT INTO t VALUES ('any')"}, {"transactionId", -1}})),
            Value(2));

  const int endIndex = sent_;
  auto end =
      send("execute", M({{"sql", "COMMIT"}, {"inTransaction", false}, {"transactionId", 1}}));
  EXPECT_EQ(std::get<Value>(await(end)), Value());
  // The two inserts that passed the gate took rows 1 and 2, so the parked one gets row 3. The
  // parked query was sent after it and counts 3 rows, which shows that it ran after the insert.
  EXPECT_EQ(std::get<Value>(await(parked)), Value(3));
  EXPECT_EQ(*std::get<Value>(await(parkedQuery)).find(Value("rows")), L({L({3})}));
  // The ending statement answers before the operations it releases, and they keep their order.
  auto order = answerOrder();
  // Fatal, because the next check steps back three places from the end of the list.
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(std::vector<int>(order.end() - 3, order.end()),
            (std::vector<int>{endIndex, parkedIndex, parkedIndex + 1}));
  EXPECT_FALSE(database_->inTransaction());
  EXPECT_FALSE(onQueue([&] { return database_->currentTransactionId(); }).has_value());
}

TEST_F(SqfliteDatabaseTest, TransactionIdsRiseAndAFailedBeginOpensNone) {
  // The request is used twice to show that ids are not reused: after transaction 1 has ended, the
  // next one is 2.
  Value begin = M({{"sql", "BEGIN"}, {"inTransaction", true}, {"transactionId", Value()}});
  EXPECT_EQ(ok("execute", begin), M({{"transactionId", 1}}));
  ok("execute", M({{"sql", "COMMIT"}, {"inTransaction", false}, {"transactionId", 1}}));
  EXPECT_EQ(ok("execute", begin), M({{"transactionId", 2}}));
  // A failing end leaves the transaction open.
  failed("execute",
         M({{"sql", "COMMIT nonsense"}, {"inTransaction", false}, {"transactionId", 2}}));
  EXPECT_EQ(onQueue([&] { return database_->currentTransactionId(); }), 2);
  ok("execute", M({{"sql", "COMMIT"}, {"inTransaction", false}, {"transactionId", 2}}));

  failed("execute",
         M({{"sql", "BEGIN nonsense"}, {"inTransaction", true}, {"transactionId", Value()}}));
  // A transaction id opens only once the begin statement has succeeded; otherwise calls would be
  // parked behind a transaction that does not exist.
  EXPECT_FALSE(onQueue([&] { return database_->currentTransactionId(); }).has_value());

  // Without a "transactionId" key the flag follows, but no transaction id opens.
  EXPECT_EQ(ok("execute", M({{"sql", "BEGIN"}, {"inTransaction", true}})), Value());
  EXPECT_TRUE(database_->inTransaction());
  EXPECT_FALSE(onQueue([&] { return database_->currentTransactionId(); }).has_value());
  // The flag is cleared by "inTransaction" being false, with no id needed, just as it was set
  // without one.
  ok("execute", M({{"sql", "COMMIT"}, {"inTransaction", false}}));
  EXPECT_FALSE(database_->inTransaction());
}

TEST_F(SqfliteDatabaseTest, BatchRunsEntriesInOrder) {
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
  // The middle entry fails because its table does not exist, and the same list is run with and
  // without "continueOnError" to compare the two outcomes.
  Value operations = L({
      M({{"method", "insert"}, {"sql", "INSERT INTO t (v) VALUES (?)"}, {"arguments", L({1})}}),
      M({{"method", "insert"}, {"sql", "INSERT INTO nosuch VALUES (1)"}}),
      M({{"method", "query"}, {"sql", "SELECT v FROM t"}}),
  });
  Value results = ok("batch", M({{"operations", operations}, {"continueOnError", true}}));
  const ValueList& list = results.asList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], M({{"result", 1}}));
  const Value& error = *list[1].find(Value("error"));
  // Inside a batch an error is a map with the keys "code", "message" and "data"; "data" holds what
  // a single call gives as the error's details.
  EXPECT_EQ(*error.find(Value("code")), Value(SqliteErrorCode));
  EXPECT_NE(error.find(Value("message"))->asString().find("no such table"), std::string::npos);
  EXPECT_EQ(*error.find(Value("data")),
            M({{"sql", "INSERT INTO nosuch VALUES (1)"}, {"arguments", Value::emptyList()}}));
  EXPECT_EQ(list[2], M({{"result", M({{"columns", L({"v"})}, {"rows", L({L({1})})}})}}));

  // Without continueOnError the failing entry's error is the reply; earlier entries stay.
  flutter::Error e = failed("batch", M({{"operations", operations}}));
  EXPECT_EQ(e.code, SqliteErrorCode);
  EXPECT_NE(e.message->find("no such table"), std::string::npos);
  // Two rows, one from each batch run so far: the second batch stopped at its failing entry but
  // kept the insert before it, and its query never ran.
  EXPECT_EQ(rowCount(ok("query", M({{"sql", "SELECT v FROM t"}}))), 2u);

  // With "noResult" the reply is null, even for an empty list of operations. Without it, a batch
  // that has no operations answers an empty list.
  EXPECT_EQ(
      ok("batch", M({{"operations", operations}, {"continueOnError", true}, {"noResult", true}})),
      Value());
  EXPECT_EQ(ok("batch", M({})), Value::emptyList());
  EXPECT_EQ(ok("batch", M({{"operations", Value::emptyList()}, {"noResult", true}})), Value());
}

// Entries that repeat a statement share its text, and entries with other keys keep their whole
// map: every entry must still see exactly its own keys.
TEST_F(SqfliteDatabaseTest, BatchEntriesSeeExactlyTheirOwnKeys) {
  exec("CREATE TABLE t (v)");
  const char* plain = "INSERT INTO t (v) VALUES (?)";
  const char* tenfold = "INSERT INTO t (v) VALUES (? * 10)";
  Value withNumberKey = M({{"method", "insert"}, {"sql", plain}, {"arguments", L({8})}});
  // A key that is not a string must not disturb the entry; its insert still runs with its own text
  // and arguments.
  withNumberKey.set(Value(1), Value("ignored"));
  Value operations = L({
      M({{"method", "insert"}, {"sql", plain}, {"arguments", L({1})}}),
      M({{"method", "insert"}, {"sql", plain}, {"arguments", L({2})}}),
      M({{"method", "insert"}, {"sql", tenfold}, {"arguments", L({3})}}),
      M({{"method", "insert"}, {"sql", plain}, {"arguments", L({4})}}),
      M({{"method", "insert"}, {"arguments", L({5})}}),
      M({{"method", "insert"}, {"sql", plain}}),
      M({{"method", "query"}, {"sql", "SELECT v FROM t"}, {"unknown", true}}),
      withNumberKey,
  });
  Value results = ok("batch", M({{"operations", operations}, {"continueOnError", true}}));
  const ValueList& list = results.asList();
  ASSERT_EQ(list.size(), 8u);
  // The first four inserts get row ids 1 to 4. The next two entries fail without adding a row, one
  // for lack of "sql" and one for lack of an argument, so the last insert gets 5.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(list[i], M({{"result", i + 1}})) << i;
  EXPECT_EQ(list[4], M({{"error", M({{"code", SqfliteErrorInvalidArguments},
                                     {"message", "Missing or invalid argument 'sql' for "
                                                 "method 'insert'"}})}}));
  const Value& bindError = *list[5].find(Value("error"));
  EXPECT_EQ(*bindError.find(Value("code")), Value(SqliteErrorCode));
  EXPECT_EQ(*bindError.find(Value("data")), M({{"sql", plain}, {"arguments", Value::emptyList()}}));
  // The third entry's own text multiplies its argument, so 3 is stored as 30. Had it picked up the
  // shared text of its neighbours, the row would hold 3.
  EXPECT_EQ(
      list[6],
      M({{"result", M({{"columns", L({"v"})}, {"rows", L({L({1}), L({2}), L({30}), L({4})})}})}}));
  EXPECT_EQ(list[7], M({{"result", 5}}));

  // A later entry that is not a map stops the batch after the earlier ones ran.
  flutter::Error e = failed(
      "batch",
      M({{"operations",
          L({M({{"method", "insert"}, {"sql", plain}, {"arguments", L({9})}}), Value(7)})}}));
  EXPECT_EQ(e.code, SqfliteErrorInvalidArguments);
  EXPECT_EQ(rowCount(ok("query", M({{"sql", "SELECT v FROM t WHERE v = 9"}}))), 1u);
}

TEST_F(SqfliteDatabaseTest, BatchWithUnsupportedMethodStopsThereKeepingEarlierEntries) {
  exec("CREATE TABLE t (v)");
  // An unknown method fails the whole call even though "continueOnError" is set, as that flag only
  // covers entries whose statement fails. The insert before it stays and the one after it never
  // runs, so only the row 1 is left.
  flutter::Error e =
      failed("batch",
             M({{"operations", L({M({{"method", "insert"}, {"sql", "INSERT INTO t VALUES (1)"}}),
                                  M({{"method", "drop"}, {"sql", "DROP TABLE t"}}),
                                  M({{"method", "insert"}, {"sql", "INSERT INTO t VALUES (2)"}})})},
                {"continueOnError", true}}));
  EXPECT_EQ(e.code, SqfliteErrorBadParam);
  EXPECT_EQ(e.message, "Batch method 'drop' not supported");
  EXPECT_EQ(*ok("query", M({{"sql", "SELECT v FROM t"}})).find(Value("rows")), L({L({1})}));
}

TEST_F(SqfliteDatabaseTest, BatchEntriesIgnoreTheGateButFollowTheirInTransactionFlag) {
  exec("CREATE TABLE t (v)");
  ok("execute", M({{"sql", "BEGIN"}, {"inTransaction", true}, {"transactionId", Value()}}));
  // The batch names no transaction id although transaction 1 is open, and still runs at once. Its
  // COMMIT entry clears the flag through its own "inTransaction" key.
  Value results = ok(
      "batch", M({{"operations",
                   L({M({{"method", "insert"}, {"sql", "INSERT INTO t VALUES (1)"}}),
                      M({{"method", "execute"}, {"sql", "COMMIT"}, {"inTransaction", false}})})}}));
  EXPECT_EQ(results, L({M({{"result", 1}}), M({{"result", Value()}})}));
  EXPECT_FALSE(database_->inTransaction());
  // The transaction id stays open: a batch never ends one.
  EXPECT_EQ(onQueue([&] { return database_->currentTransactionId(); }), 1);
}

// A batch's results are written into its reply as the entries run: the bytes must be exactly
// the channel codec's success envelope of the list of result maps, wherever a double lands.
TEST_F(SqfliteDatabaseTest, BatchRepliesAreTheEncodedListOfTheirResults) {
  struct Case {
    const char* name;
    Value operations;
    Value expected;
  };
  std::vector<Case> cases;
  // SQLite gives the row id as a 64-bit number, and the codec writes values that fit 32 bits in a
  // shorter form, hence ids just inside and just outside that range. The ignored insert answers
  // null and adds nothing, so the final update touches five rows.
  cases.push_back(
      {"inserts and updates",
       L({M({{"method", "execute"}, {"sql", "CREATE TABLE a (id INTEGER PRIMARY KEY, v)"}}),
          M({{"method", "insert"}, {"sql", "INSERT INTO a (v) VALUES (?)"}, {"arguments", L({1})}}),
          M({{"method", "insert"},
             {"sql", "INSERT INTO a (id, v) VALUES (5000000000, ?)"},
             {"arguments", L({"x"})}}),
          M({{"method", "insert"}, {"sql", "INSERT OR IGNORE INTO a (id) VALUES (1)"}}),
          // Row ids at the edges of the 32-bit encoding, on both sides.
          M({{"method", "insert"}, {"sql", "INSERT INTO a (id) VALUES (2147483647)"}}),
          M({{"method", "insert"}, {"sql", "INSERT INTO a (id) VALUES (-2147483648)"}}),
          M({{"method", "insert"}, {"sql", "INSERT INTO a (id) VALUES (-2147483649)"}}),
          M({{"method", "update"}, {"sql", "UPDATE a SET v = ?"}, {"arguments", L({2.5})}})}),
       L({M({{"result", Value()}}), M({{"result", 1}}),
          M({{"result", Value(std::int64_t{5000000000})}}), M({{"result", Value()}}),
          M({{"result", Value(std::int64_t{2147483647})}}),
          M({{"result", Value(std::int64_t{-2147483648})}}),
          M({{"result", Value(std::int64_t{-2147483649})}}), M({{"result", 5}})})});
  // Column names of every length from 1 to 8 move the doubles that follow across every
  // position modulo 8.
  {
    // The codec pads doubles to a multiple of eight bytes, so the padding depends on all bytes
    // written before. Multiples of 0.25 are exact in binary, which keeps the expected values free
    // of rounding.
    ValueList operations, expected;
    for (int length = 1; length <= 8; ++length) {
      std::string column(static_cast<std::size_t>(length), 'c');
      operations.push_back(M({{"method", "query"},
                              {"sql", "SELECT 0.5 AS " + column + ", 'text' AS s, ? AS d"},
                              {"arguments", L({Value(length * 0.25)})}}));
      expected.push_back(
          M({{"result", M({{"columns", L({Value(column), "s", "d"})},
                           {"rows", L({L({0.5, "text", Value(length * 0.25)})})}})}}));
    }
    cases.push_back({"queries returning doubles and text", Value(operations), Value(expected)});
  }
  cases.push_back(
      {"an error entry under continueOnError",
       L({M({{"method", "insert"},
             {"sql", "INSERT INTO nosuch VALUES (?, ?)"},
             {"arguments", L({1.5, "b"})}}),
          M({{"method", "query"}, {"sql", "SELECT 1.25 AS x"}})}),
       L({M({{"error", M({{"code", SqliteErrorCode},
                          {"message", "SqfliteDarwinDatabase (code 1): no such table: nosuch"},
                          {"data", M({{"sql", "INSERT INTO nosuch VALUES (?, ?)"},
                                      {"arguments", L({1.5, "b"})}})}})}}),
          M({{"result", M({{"columns", L({"x"})}, {"rows", L({L({1.25})})}})}})})});
  cases.push_back({"an empty batch", Value::emptyList(), Value::emptyList()});

  auto codec = sqfliteChannelCodec();
  for (const Case& c : cases) {
    SqfliteResult r =
        await(sendRaw("batch", M({{"operations", c.operations}, {"continueOnError", true}})));
    auto* encoded = std::get_if<SqfliteEncodedSuccess>(&r);
    ASSERT_NE(encoded, nullptr) << c.name;
    // Compares the pointers: the reply must name the very codec the channel uses, as whoever
    // receives the envelope decodes it with that codec.
    EXPECT_EQ(encoded->codec, codec) << c.name;
    EXPECT_EQ(encoded->envelope, codec->encodeSuccessEnvelope(c.expected)) << c.name;
    // The same entries without results answer null, as a value.
    SqfliteResult none = await(sendRaw(
        "batch", M({{"operations", c.operations}, {"continueOnError", true}, {"noResult", true}})));
    // This second run of the first case finds its table already there, so its CREATE TABLE fails.
    // The answer is still null, since "noResult" also leaves out errors that "continueOnError"
    // passed over.
    ASSERT_NE(std::get_if<Value>(&none), nullptr) << c.name;
    EXPECT_EQ(std::get<Value>(none), Value()) << c.name;
    // Only the first case creates the table, hence IF EXISTS.
    exec("DROP TABLE IF EXISTS a");
  }
  // Without any "operations" the reply is the empty list as well.
  SqfliteResult r = await(sendRaw("batch", M({})));
  ASSERT_NE(std::get_if<SqfliteEncodedSuccess>(&r), nullptr);
  EXPECT_EQ(std::get<SqfliteEncodedSuccess>(r).envelope,
            codec->encodeSuccessEnvelope(Value::emptyList()));
}

// A batch that fails without continueOnError answers, as a plain error, exactly the error its
// failing entry gives as a call of its own.
TEST_F(SqfliteDatabaseTest, FailingBatchAnswersItsFailingEntrysOwnError) {
  exec("CREATE TABLE t (v)");
  Value failing = M({{"sql", "INSERT INTO nosuch VALUES (?)"}, {"arguments", L({2.5, "z"})}});
  Value entry = failing;
  // The batch entry differs from the single call only by its "method" key, so both run the same
  // text with the same arguments and their errors can be compared field by field.
  entry.set(Value("method"), Value("insert"));
  SqfliteResult batch = await(sendRaw(
      "batch",
      M({{"operations", L({M({{"method", "insert"}, {"sql", "INSERT INTO t VALUES (1)"}}), entry,
                           M({{"method", "insert"}, {"sql", "INSERT INTO t VALUES (2)"}})})}})));
  flutter::Error own = failed("insert", failing);
  auto* error = std::get_if<flutter::Error>(&batch);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, own.code);
  EXPECT_EQ(error->message, own.message);
  EXPECT_EQ(error->details, own.details);
  EXPECT_EQ(error->details,
            M({{"sql", "INSERT INTO nosuch VALUES (?)"}, {"arguments", L({2.5, "z"})}}));
  // The insert before the failing entry is kept and the one after it never ran.
  EXPECT_EQ(*ok("query", M({{"sql", "SELECT v FROM t"}})).find(Value("rows")), L({L({1})}));
}

TEST_F(SqfliteDatabaseTest, ClosingAnswersParkedOperationsInOrderAndClosesCursorsFirst) {
  fillRows(3);
  // One row per page out of three leaves the cursor open with its statement still active, which is
  // what closing has to clean up.
  Value page = ok("query", M({{"sql", "SELECT v FROM t"}, {"cursorPageSize", 1}}));
  ASSERT_NE(page.find(Value("cursorId")), nullptr);
  ok("execute", M({{"sql", "BEGIN"}, {"inTransaction", true}, {"transactionId", Value()}}));
  const int firstIndex = sent_;
  auto first = sendAndSettle("insert", M({{"sql", "INSERT INTO t (v) VALUES (1)"}}));
  auto second = sendAndSettle("update", M({{"sql", "UPDATE t SET v = 0"}}));
  EXPECT_EQ(onQueue([&] { return database_->parkedOperationCount(); }), 2u);

  // Starts capturing before the close, so that the checks below see whatever the connection logs
  // while it shuts down.
  platform::ScopedLogCapture log;
  // The completion callback refers to this local promise, so the test must wait for it before
  // leaving the scope.
  std::promise<void> closed;
  database_->close([&] { closed.set_value(); });
  ASSERT_EQ(closed.get_future().wait_for(platform::testing::patience(std::chrono::seconds(60))),
            std::future_status::ready);
  for (auto* f : {&first, &second}) {
    flutter::Error e;
    ASSERT_TRUE(errorOf(await(*f), &e));
    EXPECT_EQ(e.code, SqliteErrorCode);
    EXPECT_EQ(e.message, "database_closed");
  }
  auto order = answerOrder();
  // The two parked calls are the last to be answered, in the order they were sent, each with an
  // error instead of being run.
  EXPECT_EQ(std::vector<int>(order.end() - 2, order.end()),
            (std::vector<int>{firstIndex, firstIndex + 1}));
  // A statement still open when the connection closes would be logged as leaked, so zero such
  // lines shows that the cursor was closed first.
  EXPECT_EQ(log.count("Closing leaked statement"), 0u);
  EXPECT_EQ(onQueue([&] { return database_->cursorCount(); }), 0u);

  // Nothing reaches the connection any more, and it is not reopened.
  flutter::Error e = failed("query", M({{"sql", "SELECT 1"}}));
  EXPECT_EQ(e.message, "database_closed");
  EXPECT_EQ(log.count("reopen"), 0u);
}

TEST_F(SqfliteDatabaseTest, OperationWithoutAConnectionRepliesAnErrorAndRunsNothing) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "sub");
  openAt(dir.file("sub/x.db"));
  exec("CREATE TABLE t (v)");
  ok("execute", M({{"sql", "BEGIN"}, {"inTransaction", true}, {"transactionId", Value()}}));
  // Closes only the connection queue, not the database object, so the next call is not answered
  // "database_closed" but tries to open the file again.
  database_->fmDatabaseQueue->close();
  // Opening may create a missing file but not a missing directory, so without "sub" the connection
  // cannot come back.
  std::filesystem::remove_all(dir.path() / "sub");
  flutter::Error e =
      failed("execute", M({{"sql", "COMMIT"}, {"inTransaction", false}, {"transactionId", 1}}));
  EXPECT_EQ(e.code, SqliteErrorCode);
  EXPECT_NE(e.message->find("open_failed"), std::string::npos);
  // The failed call ended nothing.
  EXPECT_EQ(onQueue([&] { return database_->currentTransactionId(); }), 1);
  // The COMMIT never ran, so both the id and the flag keep the state from before the call.
  EXPECT_TRUE(database_->inTransaction());
}

TEST_F(SqfliteDatabaseTest, DefensiveModeStatementSwitchesDefensiveOff) {
  // The start value -1 differs from both possible readings, so a block that did not run could not
  // pass for a result.
  int before = -1, after = -1;
  database_->fmDatabaseQueue->inDatabase([&](SqfliteDarwinDatabase* db) {
    platform::sqlite::testing::setDefensive(*db->connection(), true);
    before = platform::sqlite::testing::defensive(*db->connection()) ? 1 : 0;
  });
  // SQLite ignores the unknown pragma itself.
  EXPECT_EQ(ok("execute", M({{"sql", "PRAGMA sqflite -- db_config_defensive_off"}})), Value());
  database_->fmDatabaseQueue->inDatabase([&](SqfliteDarwinDatabase* db) {
    after = platform::sqlite::testing::defensive(*db->connection()) ? 1 : 0;
  });
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 0);
}

}  // namespace
}  // namespace sqflite
