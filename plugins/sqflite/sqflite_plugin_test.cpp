/*
 * Drives the plugin mostly as an application would: calls are encoded, sent over the method
 * channel of an in-process engine, and the decoded replies are compared. The fixture registers the
 * plugin, remembers the ids it opens and closes them after each test, because the id counter and
 * log level are shared by the whole process. The tests cover the life of a database, batches,
 * sharing, deletion, call order, threading, file questions, logging and malformed calls. One test
 * runs the same batches through two channels, encoded and decoded, and requires equal replies.
 */
#include "plugins/sqflite/sqflite_plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/assertion.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/engine/channels.h"
#include "platform/engine/engine.h"
#include "platform/engine/testing/in_process_driver.h"
#include "platform/foundation/environment.h"
#include "platform/log/log.h"
#include "plugins/sqflite/testing/sqflite_test_util.h"

namespace sqflite {
namespace {

using flutter::MethodResponse;
using platform::Value;

using testing::L;
using testing::M;

// Gives each test its own engine, plugin object and temporary folder. Tests go through ok when a
// call must succeed and failed when it must not; both build on invoke, which insists on a reply.
class SqflitePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = flutter::Engine::create();
    SqflitePlugin::registerWithRegistrar(engine_->registrarForPlugin("SqflitePlugin"));
    driver_ = flutter::InProcessDriver::attach(engine_);
  }
  // Calls the driver directly and ignores the replies, since a test may already have closed or
  // deleted some of these databases and would get an error for them.
  void TearDown() override {
    // Leave nothing open behind for the next test (ids and databases are process-wide).
    for (std::int64_t id : opened_)
      driver_->invokeMethod(kSqfliteChannelName, "closeDatabase", M({{"id", id}}));
    // The level outlives the plugin object, so a test that raised it would otherwise change the
    // logging and the "debug" replies of the next one.
    invoke("options", M({{"logLevel", 0}}));
    driver_->detach();
  }

  // A missing reply fails the test but is turned into an error response, so the caller can go on
  // without reading an empty optional.
  MethodResponse invoke(const std::string& method, const Value& arguments = {}) {
    auto response = driver_->invokeMethod(kSqfliteChannelName, method, arguments);
    EXPECT_TRUE(response.has_value()) << method << " got no reply";
    return response.value_or(MethodResponse(flutter::Error::errorWithCode("no-reply")));
  }

  Value ok(const std::string& method, const Value& arguments = {}) {
    MethodResponse r = invoke(method, arguments);
    EXPECT_TRUE(r.isSuccess()) << method << ": " << r.debugString();
    return r.value();
  }

  flutter::Error failed(const std::string& method, const Value& arguments = {}) {
    MethodResponse r = invoke(method, arguments);
    EXPECT_TRUE(r.isError()) << method << ": " << r.debugString();
    return r.error();
  }

  // Registers the id for closing in TearDown. A test that calls "openDatabase" through ok instead,
  // to look at the whole reply, has to add a new id itself. Without an id in the reply it records
  // a failure and returns -1.
  std::int64_t open(const Value& arguments) {
    Value r = ok("openDatabase", arguments);
    const Value* id = r.find(Value("id"));
    if (!id || !id->isInt()) {
      ADD_FAILURE() << "no id in " << r.debugString();
      return -1;
    }
    opened_.push_back(id->asInt());
    return id->asInt();
  }

  // Declared first and so destroyed last, after the engine and the driver that work on files
  // inside it.
  testing::TempDir dir_;
  flutter::EnginePtr engine_;
  std::shared_ptr<flutter::InProcessDriver> driver_;
  std::vector<std::int64_t> opened_;
};

TEST_F(SqflitePluginTest, OpenInsertQueryCloseWithRisingIds) {
  // Neither folder exists yet, so the open has to make both levels.
  std::string path = dir_.file("nested/dir/app.db");
  std::int64_t id = open(M({{"path", path}}));
  // The folders made for it are the user's alone, as the file is.
  for (const char* folder : {"nested", "nested/dir"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_.path() / folder).c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    // The mask strips the file type bits and leaves the permissions: 0700 is read, write and enter
    // for the owner and nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  ok("execute", M({{"id", id}, {"sql", "CREATE TABLE t (v TEXT)"}}));
  EXPECT_EQ(
      ok("insert", M({{"id", id}, {"sql", "INSERT INTO t VALUES (?)"}, {"arguments", L({"a"})}})),
      Value(1));
  EXPECT_EQ(ok("query", M({{"id", id}, {"sql", "SELECT v FROM t"}})),
            M({{"columns", L({"v"})}, {"rows", L({L({"a"})})}}));
  EXPECT_EQ(ok("closeDatabase", M({{"id", id}})), Value());
  // The first close took the id out of the map, so the second is answered by the lookup and never
  // reaches a database.
  flutter::Error again = failed("closeDatabase", M({{"id", id}}));
  EXPECT_EQ(again, flutter::Error::errorWithCode("sqlite_error", "database_closed"));
  EXPECT_EQ(failed("query", M({{"id", id}, {"sql", "SELECT 1"}})).message, "database_closed");
  // Ids are never reused.
  EXPECT_EQ(open(M({{"path", path}})), id + 1);
  // One row: what the first connection inserted is read back from the file through a new one.
  EXPECT_EQ(ok("query", M({{"id", id + 1}, {"sql", "SELECT COUNT(*) AS n FROM t"}})),
            M({{"columns", L({"n"})}, {"rows", L({L({1})})}}));
}

// The channel hands the decoded call over and the plugin runs a batch's entries where they lie
// in it: each entry runs with exactly its own values, and the other arguments still count.
TEST_F(SqflitePluginTest, BatchThroughTheChannelRunsEveryEntryWithItsOwnValues) {
  std::int64_t id = open(M({{"path", dir_.file("batch.db")}}));
  ok("execute", M({{"id", id}, {"sql", "CREATE TABLE t (v)"}}));
  const char* insert = "INSERT INTO t (v) VALUES (?)";
  // Two inserts with values of different kinds, one that fails because its table does not exist,
  // and a query that shows what the others left behind. The null page size must count as none
  // given.
  Value operations = L({
      M({{"method", "insert"}, {"sql", insert}, {"arguments", L({"a"})}}),
      M({{"method", "insert"}, {"sql", insert}, {"arguments", L({2.5})}}),
      M({{"method", "insert"}, {"sql", "INSERT INTO nosuch VALUES (1)"}}),
      M({{"method", "query"}, {"sql", "SELECT v FROM t"}, {"cursorPageSize", Value()}}),
  });
  Value results =
      ok("batch", M({{"id", id}, {"operations", operations}, {"continueOnError", true}}));
  ASSERT_TRUE(results.isList());
  ASSERT_EQ(results.size(), 4u);
  // An insert answers its row id, so 1 and 2 show that both entries ran, in order. The failed
  // third keeps its place in the list with an "error" key, and the query after it still runs.
  EXPECT_EQ(results.asList()[0], M({{"result", 1}}));
  EXPECT_EQ(results.asList()[1], M({{"result", 2}}));
  EXPECT_TRUE(results.asList()[2].find(Value("error")));
  EXPECT_EQ(results.asList()[3],
            M({{"result", M({{"columns", L({"v"})}, {"rows", L({L({"a"}), L({2.5})})}})}}));
  // "noResult" beside the entries still applies; without "continueOnError" the failure is the
  // reply.
  EXPECT_EQ(ok("batch", M({{"id", id},
                           {"operations", operations},
                           {"noResult", true},
                           {"continueOnError", true}})),
            Value());
  // This batch stops at its third entry and the error becomes the whole reply; the one after it
  // has no id and is refused before any entry runs.
  EXPECT_EQ(failed("batch", M({{"id", id}, {"operations", operations}})).code, "sqlite_error");
  EXPECT_EQ(failed("batch", M({{"operations", operations}})).code, "invalid-arguments");

  // Keys of other kinds beside the string keys (they order before and after strings) leave the
  // lookups alone; a method that is no string is no known method.
  Value mixed = L({M({{Value(7), "x"},
                      {"method", "insert"},
                      {"sql", insert},
                      {"arguments", L({"c"})},
                      {Value::list({"method"}), "query"}}),
                   M({{"method", 1}, {"sql", insert}, {"arguments", L({"d"})}})});
  flutter::Error e = failed("batch", M({{"id", id}, {"operations", mixed}}));
  EXPECT_EQ(e.code, "bad_param");
  // The second entry's method is the number 1, which reads as no text at all, hence the empty name
  // between the quotes.
  EXPECT_EQ(e.message, "Batch method '' not supported");
  // The first entry's row 'c' stays although the batch failed: entries before the failure are not
  // undone. The row 'd' was never inserted.
  EXPECT_EQ(ok("query", M({{"id", id}, {"sql", "SELECT v FROM t WHERE v IN ('c', 'd')"}}))
                .find(Value("rows"))
                ->asList(),
            L({L({"c"})}));
}

// A batch's reply reaches the application as the bytes that encoding its list of results gives,
// doubles aligned from the start of the envelope.
TEST_F(SqflitePluginTest, BatchReplyBytesAreTheEncodedResults) {
  std::int64_t id = open(M({{"path", dir_.file("bytes.db")}}));
  auto codec = flutter::StandardMethodCodec::sharedInstance();
  Value operations =
      L({M({{"method", "execute"}, {"sql", "CREATE TABLE t (v)"}}),
         M({{"method", "insert"}, {"sql", "INSERT INTO t VALUES (?)"}, {"arguments", L({0.75})}}),
         M({{"method", "query"}, {"sql", "SELECT v, 'abc' AS w FROM t"}})});
  // Sent as raw bytes and received the same way, because a decoded comparison would not notice a
  // difference in layout or padding.
  auto reply = driver_->sendAndWait(
      kSqfliteChannelName,
      codec->encodeMethodCall({"batch", M({{"id", id}, {"operations", operations}})}));
  ASSERT_TRUE(reply.has_value());
  // The execute answers null, the insert row id 1 and the query its columns and rows. The text
  // after the double would shift if the double were padded wrongly.
  EXPECT_EQ(
      *reply,
      codec->encodeSuccessEnvelope(
          L({M({{"result", Value()}}), M({{"result", 1}}),
             M({{"result", M({{"columns", L({"v", "w"})}, {"rows", L({L({0.75, "abc"})})}})}})})));
}

// The plugin's channel leaves a batch's entries encoded and reads them one by one on the
// database's queue; a plugin answering a channel that decodes everything reads the decoded list.
// Both give the same replies: mixed methods, failures with and without continueOnError, entries
// that are no map, unknown methods, "operations" of the wrong kind. Entries that repeat the last
// statement are bound straight from the message's bytes on the encoded side, unless they hold
// what only the entry's operation handles: the cases from "every kind of argument" on.
TEST_F(SqflitePluginTest, BatchesLeftEncodedAnswerAsDecodedBatches) {
  const char* decodedChannel = "test.sqflite.decoded";
  auto registrar = engine_->registrarForPlugin("DecodedSqflitePlugin");
  // A second plugin object on a channel without deferred keys, so "operations" arrives decoded. It
  // has its own map of databases but shares the id counter, so each side's id works only on its
  // own channel.
  registrar->addMethodCallDelegate(
      std::make_shared<SqflitePlugin>(),
      flutter::MethodChannel::methodChannelWithName(decodedChannel, registrar->messenger()));
  // Like the fixture's invoke, but with the channel as an argument.
  auto call = [&](const char* channel, const std::string& method, const Value& arguments) {
    auto response = driver_->invokeMethod(channel, method, arguments);
    EXPECT_TRUE(response.has_value()) << method << " got no reply";
    return response.value_or(MethodResponse(flutter::Error::errorWithCode("no-reply")));
  };
  std::int64_t ids[2];
  const char* channels[2] = {kSqfliteChannelName, decodedChannel};
  for (int side = 0; side < 2; ++side) {
    // Each side has its own file, so neither sees the other's rows and the same batches can give
    // the same row ids on both.
    MethodResponse opened = call(channels[side], "openDatabase",
                                 M({{"path", dir_.file("side" + std::to_string(side))}}));
    ASSERT_TRUE(opened.isSuccess());
    // These ids are not in the fixture's list, whose cleanup knows only the plugin's usual
    // channel; the end of the test closes them.
    ids[side] = opened.value().find(Value("id"))->asInt();
    ASSERT_TRUE(call(channels[side], "execute",
                     M({{"id", ids[side]}, {"sql", "CREATE TABLE t (k INTEGER PRIMARY KEY, v)"}}))
                    .isSuccess());
    ASSERT_TRUE(call(channels[side], "execute",
                     M({{"id", ids[side]}, {"sql", "CREATE TABLE u (a, b, c, d, e, f, g, h)"}}))
                    .isSuccess());
  }
  // Two of the cases insert this text once each, and the count at the end looks for it.
  const std::string longText(100, 'q');
  const Value insertA =
      M({{"method", "insert"}, {"sql", "INSERT INTO t (v) VALUES (?)"}, {"arguments", L({"a"})}});
  const Value insertLong = M({{"method", "insert"},
                              {"sql", "INSERT INTO t (v) VALUES (?)"},
                              {"arguments", L({Value(longText)})}});
  const Value failing =
      M({{"method", "insert"}, {"sql", "INSERT INTO nosuch VALUES (?)"}, {"arguments", L({1.5})}});
  const Value update =
      M({{"method", "update"}, {"sql", "UPDATE t SET v = ? WHERE k = 1"}, {"arguments", L({2})}});
  const Value query = M({{"method", "query"}, {"sql", "SELECT k, v FROM t ORDER BY k"}});
  const Value execute = M({{"method", "execute"}, {"sql", "DELETE FROM t WHERE k > 100"}});
  // One value for each of the eight columns: null, both booleans, a negative number, one that does
  // not fit in 32 bits (2 to the power 40), a double, an empty text and a longer one.
  const Value everyKind =
      M({{"method", "insert"},
         {"sql", "INSERT INTO u VALUES (?, ?, ?, ?, ?, ?, ?, ?)"},
         {"arguments", L({Value(), true, false, -7, Value(std::int64_t{1} << 40), 2.25, Value(""),
                          Value(std::string(40, 'w'))})}});
  const Value readU = M({{"method", "query"}, {"sql", "SELECT * FROM u"}});
  const Value readT = M({{"method", "query"}, {"sql", "SELECT k, v FROM t ORDER BY k"}});
  const char* keyedSql = "INSERT INTO t (k, v) VALUES (?, ?)";
  // Sets the primary key itself, so using the same k twice is a constraint failure on demand.
  auto keyed = [&](int k) {
    return M({{"method", "insert"}, {"sql", keyedSql}, {"arguments", L({k, "keyed"})}});
  };
  // Here a repeated key is skipped without an error, which lets a case look at the reply of an
  // insert that inserted nothing.
  auto ignored = [&](int k) {
    return M({{"method", "insert"},
              {"sql", "INSERT OR IGNORE INTO t (k, v) VALUES (?, ?)"},
              {"arguments", L({k, "ignored"})}});
  };
  // An execute whose statement returns a row although its caller expects none.
  const Value yieldsRow = M({{"method", "execute"}, {"sql", "SELECT 1"}});
  // The numbers 0 to 16, one for each placeholder of the statement below, which stores their sum:
  // 136 in a single row.
  ValueList seventeen;
  for (int i = 0; i < 17; ++i)
    seventeen.push_back(Value(i));
  const Value sumOf17 = M(
      {{"method", "insert"},
       {"sql", "INSERT INTO t (v) VALUES (? + ? + ? + ? + ? + ? + ? + ? + ? + ? + ? + ? + ? + ? + "
               "? + ? + ?)"},
       {"arguments", Value(seventeen)}});
  const Value defensiveOff =
      M({{"method", "execute"}, {"sql", "PRAGMA sqflite -- db_config_defensive_off"}});
  // One batch to run on both sides: its entries, further keys to set beside them, and the outcome
  // both must have.
  struct Case {
    const char* name;
    Value operations;
    std::vector<std::pair<const char*, Value>> flags;
    const char* errorCode;  // null: a list of results
  };
  // The cases run in this order on the same two databases, and rows left by one are there for the
  // next. Moving or adding a case changes the row ids and query results of those after it, equally
  // on both sides.
  const Case cases[] = {
      {"mixed methods",
       L({insertA, insertLong, update, execute, query, insertA, query}),
       {},
       nullptr},
      {"a failing entry stops the batch", L({insertA, failing, insertA}), {}, "sqlite_error"},
      {"a failing entry with continueOnError",
       L({insertA, failing, insertLong, query}),
       {{"continueOnError", true}},
       nullptr},
      {"no results",
       L({insertA, failing, query}),
       {{"noResult", true}, {"continueOnError", true}},
       nullptr},
      {"an entry that is no map", L({insertA, Value(3), insertA}), {}, "invalid-arguments"},
      {"an unknown method", L({insertA, M({{"method", "drop"}}), insertA}), {}, "bad_param"},
      {"no entries", L({}), {}, nullptr},
      {"operations not a list", Value(5), {}, "invalid-arguments"},
      {"every kind of argument", L({everyKind, everyKind, readU}), {}, nullptr},
      {"a repeated statement failing on a constraint stops the batch",
       L({keyed(7), keyed(8), keyed(7), keyed(9)}),
       {},
       "sqlite_error"},
      {"a repeated statement failing, with continueOnError",
       L({keyed(17), keyed(17), keyed(18), readT}),
       {{"continueOnError", true}},
       nullptr},
      {"an insert a conflict ignores answers null",
       L({ignored(30), ignored(30), readT}),
       {},
       nullptr},
      {"updates and executes repeated", L({update, update, execute, execute, readT}), {}, nullptr},
      {"a repeated statement that yields a row",
       L({yieldsRow, yieldsRow, insertA}),
       {{"continueOnError", true}},
       nullptr},
      {"a repeated statement given too few arguments",
       L({keyed(40), M({{"method", "insert"}, {"sql", keyedSql}, {"arguments", L({41})}})}),
       {{"continueOnError", true}},
       nullptr},
      {"arguments only an operation converts",
       L({insertA,
          M({{"method", "insert"},
             {"sql", "INSERT INTO t (v) VALUES (?)"},
             {"arguments", L({Value(platform::Bytes{1, 2, 3})})}}),
          M({{"method", "insert"},
             {"sql", "INSERT INTO t (v) VALUES (?)"},
             {"arguments", L({L({1, 2})})}}),
          readT}),
       {},
       nullptr},
      {"more arguments than are bound where they lie", L({sumOf17, sumOf17, readT}), {}, nullptr},
      {"other keys, null arguments and the defensive-mode switch",
       L({insertA,
          M({{"method", "insert"},
             {"sql", "INSERT INTO t (v) VALUES (?)"},
             {"arguments", L({"b"})},
             {"note", "kept for the record"}}),
          execute,
          M({{"method", "execute"},
             {"sql", "DELETE FROM t WHERE k > 100"},
             {"arguments", Value()}}),
          defensiveOff, defensiveOff, readT}),
       {},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MethodResponse responses[2];
    // Both sides get the same arguments except for the id, each on its own database.
    for (int side = 0; side < 2; ++side) {
      Value arguments = M({{"id", ids[side]}, {"operations", c.operations}});
      for (const auto& [key, value] : c.flags)
        arguments.set(Value(key), value);
      responses[side] = call(channels[side], "batch", arguments);
    }
    // The sides are compared with each other first; the checks below then make sure they do not
    // merely agree on a wrong outcome.
    EXPECT_EQ(responses[0], responses[1]) << responses[0].debugString() << "\n"
                                          << responses[1].debugString();
    if (c.errorCode) {
      ASSERT_TRUE(responses[0].isError()) << responses[0].debugString();
      EXPECT_EQ(responses[0].error().code, c.errorCode);
    } else {
      ASSERT_TRUE(responses[0].isSuccess()) << responses[0].debugString();
      // Looks only at the first flag, so a case that uses "noResult" must list it first.
      const bool noResult = !c.flags.empty() && std::string(c.flags[0].first) == "noResult";
      // With "noResult" the reply holds nothing and its size is 0. Otherwise there is one result
      // for each entry, failed ones included.
      EXPECT_EQ(responses[0].value().size(), noResult ? 0u : c.operations.size());
    }
  }
  // The entries ran with their own values, the long text among them.
  MethodResponse rows = call(kSqfliteChannelName, "query",
                             M({{"id", ids[0]},
                                {"sql", "SELECT COUNT(*) FROM t WHERE v = ?"},
                                {"arguments", L({Value(longText)})}}));
  ASSERT_TRUE(rows.isSuccess());
  // Two rows: one from the mixed case and one from the failing case with "continueOnError", where
  // the long insert comes after the failure.
  EXPECT_EQ(rows.value(), M({{"columns", L({"COUNT(*)"})}, {"rows", L({L({2})})}}));
  for (int side = 0; side < 2; ++side)
    call(channels[side], "closeDatabase", M({{"id", ids[side]}}));
}

TEST_F(SqflitePluginTest, SingleInstanceIsSharedAndReportsItsTransaction) {
  std::string path = dir_.file("single.db");
  std::int64_t id = open(M({{"path", path}, {"singleInstance", true}}));
  // Goes through ok to compare the whole reply. The id is the first one again and is already
  // listed for closing.
  EXPECT_EQ(ok("openDatabase", M({{"path", path}, {"singleInstance", true}})),
            M({{"id", id}, {"recovered", true}}));
  ok("execute",
     M({{"id", id}, {"sql", "BEGIN"}, {"inTransaction", true}, {"transactionId", Value()}}));
  // Asks for read-only and still gets the shared, writable connection: only the path decides. The
  // open BEGIN adds the transaction key.
  EXPECT_EQ(ok("openDatabase", M({{"path", path}, {"singleInstance", true}, {"readOnly", true}})),
            M({{"id", id}, {"recovered", true}, {"recoveredInTransaction", true}}));
  // Without single instance a new connection is made, even on the same path.
  EXPECT_NE(open(M({{"path", path}})), id);

  // ":memory:" is never shared and creates no directory.
  std::int64_t m1 = open(M({{"path", ":memory:"}, {"singleInstance", true}}));
  Value second = ok("openDatabase", M({{"path", ":memory:"}, {"singleInstance", true}}));
  // A new database and not a shared one, so its id is added by hand for TearDown.
  opened_.push_back(second.find(Value("id"))->asInt());
  EXPECT_EQ(second.find(Value("recovered")), nullptr);
  EXPECT_NE(second.find(Value("id"))->asInt(), m1);
  // If the name were taken for a file path, a file called ":memory:" would turn up in the working
  // directory.
  EXPECT_FALSE(std::filesystem::exists(":memory:"));
}

TEST_F(SqflitePluginTest, ReadOnlyOpenCreatesNothingAndFailsOnAMissingFile) {
  std::string path = dir_.file("missing/ro.db");
  flutter::Error e = failed("openDatabase", M({{"path", path}, {"readOnly", true}}));
  EXPECT_EQ(e, flutter::Error::errorWithCode("sqlite_error", "open_failed " + path));
  // A writable open would have made this folder; a read-only one must leave the disk as it found
  // it.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing"));

  std::string existing = dir_.file("ro.db");
  // The file has to exist before a read-only open can succeed, so a writable connection makes it
  // and its table first.
  std::int64_t rw = open(M({{"path", existing}}));
  ok("execute", M({{"id", rw}, {"sql", "CREATE TABLE t (v)"}}));
  std::int64_t ro = open(M({{"path", existing}, {"readOnly", true}}));
  // Reading works through the read-only connection: the table is there and has no rows.
  EXPECT_EQ(
      ok("query", M({{"id", ro}, {"sql", "SELECT COUNT(*) FROM t"}})).find(Value("rows"))->asList(),
      L({L({0})}).asList());
  e = failed("insert", M({{"id", ro}, {"sql", "INSERT INTO t VALUES (1)"}}));
  EXPECT_EQ(e.code, "sqlite_error");
  // The extended code of a read-only refusal (SQLITE_READONLY is 8, its extended forms above).
  EXPECT_NE(e.message->find("readonly"), std::string::npos) << *e.message;
}

TEST_F(SqflitePluginTest, ExtendedResultCodesAreOnFromTheOpenReply) {
  std::int64_t id = open(M({{"path", dir_.file("x.db")}}));
  ok("execute", M({{"id", id}, {"sql", "CREATE TABLE t (v UNIQUE)"}}));
  ok("insert", M({{"id", id}, {"sql", "INSERT INTO t VALUES (1)"}}));
  // The same value a second time breaks the UNIQUE rule. The full code is the primary code 19 plus
  // 8 times 256, which makes 2067.
  flutter::Error e = failed("insert", M({{"id", id}, {"sql", "INSERT INTO t VALUES (1)"}}));
  // SQLITE_CONSTRAINT_UNIQUE (2067), not the primary SQLITE_CONSTRAINT (19).
  EXPECT_NE(e.message->find("(code 2067)"), std::string::npos) << *e.message;
}

TEST_F(SqflitePluginTest, DeleteDatabaseClosesEveryDatabaseOnThePathAndRemovesItsFiles) {
  std::string path = dir_.file("del.db");
  std::int64_t shared = open(M({{"path", path}, {"singleInstance", true}}));
  std::int64_t plain = open(M({{"path", path}}));
  // On another path, so it must come through the deletion still open and usable.
  std::int64_t other = open(M({{"path", dir_.file("other.db")}}));
  ok("query", M({{"id", shared}, {"sql", "PRAGMA journal_mode=WAL"}}));
  ok("execute", M({{"id", shared}, {"sql", "CREATE TABLE t (v)"}}));
  // A database in WAL mode has no rollback journal of its own, so one is made by hand to see that
  // it is removed too.
  for (const char* suffix : {"-journal"})
    std::ofstream(path + suffix) << "x";
  // Without these two checks the later absence of the files would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
  ASSERT_TRUE(std::filesystem::exists(path + "-shm"));

  // The reply comes only after both databases have closed and the files are gone, so the disk can
  // be checked right away.
  EXPECT_EQ(ok("deleteDatabase", M({{"path", path}})), Value());
  for (const char* suffix : {"", "-shm", "-wal", "-journal"}) {
    EXPECT_FALSE(std::filesystem::exists(path + suffix)) << suffix;
  }
  for (std::int64_t id : {shared, plain}) {
    EXPECT_EQ(failed("query", M({{"id", id}, {"sql", "SELECT 1"}})).message, "database_closed");
  }
  EXPECT_TRUE(ok("query", M({{"id", other}, {"sql", "SELECT 1"}})).isMap());
  // A fresh open of the path starts from nothing and is not "recovered".
  Value reopened = ok("openDatabase", M({{"path", path}, {"singleInstance", true}}));
  opened_.push_back(reopened.find(Value("id"))->asInt());
  EXPECT_EQ(reopened.find(Value("recovered")), nullptr);
  // Deleting a database that never existed succeeds.
  EXPECT_EQ(ok("deleteDatabase", M({{"path", dir_.file("never.db")}})), Value());
}

TEST_F(SqflitePluginTest, CallsSentWithoutWaitingRunInTheOrderSentUpToTheClose) {
  std::string path = dir_.file("order.db");
  std::int64_t id = open(M({{"path", path}}));
  ok("execute", M({{"id", id}, {"sql", "CREATE TABLE t (n INTEGER PRIMARY KEY)"}}));
  ok("execute", M({{"id", id}, {"sql", "PRAGMA synchronous=OFF"}}));

  // Back to back, none waiting for the reply of the one before: inserts, a count that must see
  // all of them, and the close.
  platform::TestEnvironment env;
  auto codec = flutter::StandardMethodCodec::sharedInstance();
  // Guards the list of replies, which the callbacks fill and the test reads afterwards.
  std::mutex mutex;
  std::vector<std::pair<std::string, MethodResponse>> replies;
  auto send = [&](const std::string& tag, const std::string& method, const Value& arguments) {
    // Returns before the reply is there. The tag is captured by value because send's parameter is
    // gone by the time the callback runs; what is captured by reference lives until the end of the
    // test.
    driver_->send(kSqfliteChannelName, codec->encodeMethodCall({method, arguments}),
                  [&, tag](const platform::Bytes& bytes) {
                    auto response = codec->decodeEnvelope(bytes);
                    std::lock_guard<std::mutex> lock(mutex);
                    replies.emplace_back(tag, response.value_or(MethodResponse(
                                                  flutter::Error::errorWithCode("undecodable"))));
                  });
  };
  constexpr int kInserts = 40;
  // Starts at 1 so that the inserted key, which is also the row id the reply carries, is the
  // number of the insert and shows its place in the order.
  for (int i = 1; i <= kInserts; ++i) {
    send("insert", "insert",
         M({{"id", id}, {"sql", "INSERT INTO t VALUES (?)"}, {"arguments", L({i})}}));
  }
  send("count", "query", M({{"id", id}, {"sql", "SELECT COUNT(*) AS n FROM t"}}));
  send("close", "closeDatabase", M({{"id", id}}));
  // Runs the database's queue and the main queue until nothing is left, so all replies have
  // arrived before they are counted.
  env.runUntilIdle();

  std::lock_guard<std::mutex> lock(mutex);
  // Forty inserts, the count and the close make 42 replies; a lost or doubled one shows here,
  // before the list is indexed.
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kInserts + 2));
  for (int i = 1; i <= kInserts; ++i) {
    // Replies are stored from index 0, so insert 1 is at index 0 and insert 40 at index 39; the
    // count follows at 40 and the close at 41.
    const auto& [tag, response] = replies[static_cast<std::size_t>(i - 1)];
    EXPECT_EQ(tag, "insert");
    EXPECT_EQ(response.value(), Value(i)) << response.debugString();
  }
  EXPECT_EQ(replies[kInserts].first, "count");
  EXPECT_EQ(replies[kInserts].second.value(),
            M({{"columns", L({"n"})}, {"rows", L({L({kInserts})})}}));
  EXPECT_EQ(replies[kInserts + 1].first, "close");
  EXPECT_TRUE(replies[kInserts + 1].second.isSuccess());
  // A new connection finds all 40 rows, so the close did not cut off work that was sent before it.
  EXPECT_EQ(ok("query", M({{"id", open(M({{"path", path}}))}, {"sql", "SELECT COUNT(*) FROM t"}}))
                .find(Value("rows"))
                ->asList()[0],
            L({kInserts}));
}

TEST_F(SqflitePluginTest, CallsOffTheMainThreadAreReported) {
  platform::TestEnvironment env;
  // Called directly, without an engine or channel, so that the test can choose the thread.
  auto plugin = std::make_shared<SqflitePlugin>();
  std::optional<MethodResponse> reply;
  platform::ScopedAssertionCapture assertions;
  // Joined before anything is read, so the captured failures are complete. The reply is not there
  // yet: it waits on the main queue until that is run below.
  std::thread([&] {
    plugin->handleMethodCall({"debug", M({{"cmd", "get"}})},
                             [&](MethodResponse response) { reply = std::move(response); });
  }).join();
  ASSERT_GE(assertions.count(), 1u);
  EXPECT_NE(assertions.failures()[0].message.find("main thread"), std::string::npos)
      << assertions.failures()[0].message;
  // Reported, not refused: the call still gets its answer.
  env.runUntilIdle();
  EXPECT_TRUE(reply.has_value());
}

TEST_F(SqflitePluginTest, FileSystemQuestions) {
  std::string path = dir_.file("exists.db");
  // The same question before and after the open: opening alone is enough to make the file.
  EXPECT_EQ(ok("databaseExists", M({{"path", path}})), Value(false));
  open(M({{"path", path}}));
  EXPECT_EQ(ok("databaseExists", M({{"path", path}})), Value(true));

  // Neither p nor p/q exists, so the parent folders are made along with the new one. The same call
  // again must succeed and change nothing.
  EXPECT_EQ(ok("darwinCreateUnprotectedFolder", M({{"parent", dir_.file("p/q")}, {"name", "n"}})),
            Value());
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "p/q/n"));
  EXPECT_EQ(ok("darwinCreateUnprotectedFolder", M({{"parent", dir_.file("p/q")}, {"name", "n"}})),
            Value());
  // A plain file in the place of the parent makes it impossible to create a folder below it, which
  // gives a dependable failure.
  std::ofstream(dir_.file("file")) << "x";
  flutter::Error e =
      failed("darwinCreateUnprotectedFolder", M({{"parent", dir_.file("file")}, {"name", "n"}}));
  EXPECT_EQ(e.code, "fs_error");
  // Tests for a prefix only, since the rest is the system's own error text and may differ between
  // machines.
  EXPECT_EQ(e.message->rfind("error creating unprotected dir: ", 0), 0u);

  {
    // Home folder and system version are replaced only inside this block, so the replies can be
    // compared with fixed values.
    platform::ScopedEnvironmentForTesting env(
        {{"LUMORA_HOME", dir_.path().string()}, {"LUMORA_OS_VERSION", "13.1"}});
    EXPECT_EQ(ok("getDatabasesPath"), Value((dir_.path() / "Documents").string()));
    EXPECT_EQ(ok("getPlatformVersion"), Value("macOS 13.1"));
  }
}

TEST_F(SqflitePluginTest, LogLevelDebugAndOptions) {
  // Nothing is open and the level is 0, so the reply has neither key.
  EXPECT_EQ(ok("debug", M({{"cmd", "get"}})), Value::emptyMap());
  // Opened at level 0 and keeps it, which is why its entry below has no "logLevel" even after the
  // level has been raised.
  std::int64_t quiet = open(M({{"path", dir_.file("a.db")}}));
  platform::ScopedLogCapture log;
  EXPECT_EQ(ok("options", M({{"logLevel", 2}})), Value());
  EXPECT_EQ(log.count("Sqflite: logLevel 2"), 1u);
  std::int64_t loud = open(M({{"path", dir_.file("b.db")}, {"singleInstance", true}}));
  // A call without "logLevel" succeeds and leaves the level at 2, as the next reply shows.
  EXPECT_EQ(ok("options", M({})), Value());
  EXPECT_EQ(
      ok("debug", M({{"cmd", "get"}})),
      M({{"databases",
          M({{std::to_string(quiet), M({{"path", dir_.file("a.db")}, {"singleInstance", false}})},
             {std::to_string(loud),
              M({{"path", dir_.file("b.db")}, {"singleInstance", true}, {"logLevel", 2}})}})},
         {"logLevel", 2}}));
  EXPECT_EQ(ok("debug", M({{"cmd", "other"}})), Value::emptyMap());
  // Sets the process-wide level back to 0, so the key disappears from the reply, but the database
  // opened at level 2 is not touched.
  EXPECT_EQ(ok("debugMode", Value(false)), Value());
  EXPECT_EQ(log.count("Debug mode 0"), 1u);
  EXPECT_EQ(ok("debug", M({{"cmd", "get"}})).find(Value("logLevel")), nullptr);
  // The database opened at level 2 keeps logging its SQL.
  ok("query", M({{"id", loud}, {"sql", "SELECT 42"}}));
  EXPECT_EQ(log.count("SELECT 42"), 1u);
}

TEST_F(SqflitePluginTest, UnknownMethodsAndMalformedCalls) {
  // An unknown method gets the "not implemented" answer, which is different from an error reply.
  MethodResponse r = invoke("nosuchMethod", M({}));
  EXPECT_TRUE(r.isNotImplemented());
  // A call with one bad argument and the name of that argument, which the error message must give
  // in quotes.
  struct Case {
    const char* method;
    Value arguments;
    const char* key;
  };
  // The wrong kinds are all close to valid: the id as text, a null path where one is required, a
  // number in the place of a boolean.
  const Case cases[] = {
      {"query", Value("not a map"), "arguments"},
      {"query", M({{"sql", "SELECT 1"}}), "id"},
      {"insert", M({{"id", "1"}, {"sql", "SELECT 1"}}), "id"},
      {"openDatabase", M({{"path", 5}}), "path"},
      {"deleteDatabase", M({}), "path"},
      {"databaseExists", M({{"path", Value()}}), "path"},
      {"options", M({{"logLevel", "loud"}}), "logLevel"},
      {"debugMode", Value(1), "arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    flutter::Error e = failed(c.method, c.arguments);
    EXPECT_EQ(e.code, "invalid-arguments");
    EXPECT_NE(e.message.value_or("").find(std::string("'") + c.key + "'"), std::string::npos);
  }
  // The id has the right kind but belongs to no open database, so the answer is the one for a
  // closed database and not an argument error.
  EXPECT_EQ(failed("query", M({{"id", 999999}, {"sql", "SELECT 1"}})),
            flutter::Error::errorWithCode("sqlite_error", "database_closed"));
}

}  // namespace
}  // namespace sqflite
