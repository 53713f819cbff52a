// The SQLite plugin through the real host and lumora-peer on "com.vornadel.sqflite".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/e2e_harness.h"

namespace lumora::e2e {
namespace {

using nlohmann::json;

// Runs SQL and database calls against the SQLite plugin and checks results, error texts, the order
// of answers and the files left on disk. Each test gets its own host from the fixture, sends one
// or more lists of calls through a peer, and looks answers up by reply id. Databases are numbered
// from 1 in the order they are opened, and later calls rely on those numbers. An open database
// belongs to the host and outlives the peer run that opened it, so a second run can go on using
// it.
constexpr const char* kChannel = "com.vornadel.sqflite";

// A method call whose reply line carries `id`.
json call(const std::string& method, json args, json id = nullptr, bool noWait = false) {
  // Two ids are in play: the "id" inside `args` is the database number, while the `id` parameter
  // only labels the reply.
  json c{{"op", "invoke"}, {"channel", kChannel}, {"method", method}, {"args", std::move(args)}};
  // A call without an id cannot be looked up afterwards, so give one whenever the test needs the
  // answer.
  if (!id.is_null()) c["id"] = std::move(id);
  // The peer then goes on to the next command at once. This is required for a call that is
  // answered only after a later one has been sent.
  if (noWait) c["noWait"] = true;
  return c;
}

// The reply line of the command with `id` ("result" or "error"), and its position.
const json& reply(const PeerRun& run, const json& id, std::size_t* position = nullptr) {
  // Static, so the reference returned for a missing reply stays valid. The other references point
  // into `run` and last only as long as its lines do.
  static const json kMissing = json{{"op", "missing"}};
  for (std::size_t i = 0; i < run.lines.size(); ++i) {
    if (run.lines[i].contains("id") && run.lines[i]["id"] == id) {
      // The index tells the order in which answers came. It is left untouched when nothing
      // matches, so callers set it beforehand.
      if (position) *position = i;
      return run.lines[i];
    }
  }
  ADD_FAILURE() << "no reply for " << id.dump() << " in " << json(run.lines).dump();
  return kMissing;
}

json result(const PeerRun& run, const json& id) {
  const json& line = reply(run, id);
  // A missing "result" also reads as null below, so this check is what tells a null result from an
  // error.
  EXPECT_EQ(line.value("op", ""), "result") << line.dump();
  return line.value("result", json());
}

json error(const PeerRun& run, const json& id) {
  // Returns the whole line, so that callers can look at "code", "message" and "details".
  const json& line = reply(run, id);
  EXPECT_EQ(line.value("op", ""), "error") << line.dump();
  return line;
}

// How long the plugin retries a write another connection's lock holds up before it fails as busy.
constexpr double kBusySeconds = 2;

// The test framework builds a new fixture for each test, so each has a fresh host and its first
// opened database gets number 1.
class SqfliteEndToEndTest : public ::testing::Test {
 protected:
  std::string dbPath(const std::string& name) const {
    return (host.directory() / "databases" / name).string();
  }
  // Can be called several times in a test against the same host. An error answer does not fail the
  // run; only the peer's exit code does.
  PeerRun run(const std::vector<json>& commands, double timeoutSeconds = kPatienceSeconds) {
    PeerRun r = runPeer(host, commands, timeoutSeconds);
    EXPECT_EQ(r.exitCode, 0) << r.errors << "\n" << host.log();
    return r;
  }

  Host host;
};

TEST_F(SqfliteEndToEndTest, OpenInsertQueryAndCursorPages) {
  json open = call("openDatabase", {{"path", dbPath("app.db")}}, "open");
  std::vector<json> commands = {open,
                                call("execute", {{"id", 1}, {"sql", "CREATE TABLE t (v TEXT)"}})};
  for (int i = 1; i <= 5; ++i) {
    commands.push_back(call("insert",
                            {{"id", 1},
                             {"sql", "INSERT INTO t VALUES (?)"},
                             {"arguments", {"row " + std::to_string(i)}}},
                            "insert" + std::to_string(i)));
  }
  commands.push_back(call("query", {{"id", 1}, {"sql", "SELECT v FROM t WHERE rowid = 3"}}, "q"));
  commands.push_back(
      call("query", {{"id", 1}, {"sql", "SELECT v FROM t ORDER BY rowid"}, {"cursorPageSize", 2}},
           "page1"));
  // Five rows in pages of two take three pages, so the fourth request asks for a cursor that is
  // already finished.
  commands.push_back(call("queryCursorNext", {{"id", 1}, {"cursorId", 1}}, "page2"));
  commands.push_back(call("queryCursorNext", {{"id", 1}, {"cursorId", 1}}, "page3"));
  commands.push_back(call("queryCursorNext", {{"id", 1}, {"cursorId", 1}}, "gone"));
  PeerRun r = run(commands);

  EXPECT_EQ(result(r, "open"), json({{"id", 1}}));
  EXPECT_TRUE(std::filesystem::exists(dbPath("app.db")));
  // An insert answers the new row's rowid, which is 5 for the fifth.
  EXPECT_EQ(result(r, "insert5"), 5);
  EXPECT_EQ(result(r, "q"), json({{"columns", {"v"}}, {"rows", {{"row 3"}}}}));
  // The braces work because each row has one column; rows of two values that start with a string
  // would be turned into an object by the JSON library.
  EXPECT_EQ(result(r, "page1"),
            json({{"columns", {"v"}}, {"rows", {{"row 1"}, {"row 2"}}}, {"cursorId", 1}}));
  EXPECT_EQ(result(r, "page2"),
            json({{"columns", {"v"}}, {"rows", {{"row 3"}, {"row 4"}}}, {"cursorId", 1}}));
  // The last page holds the one remaining row and no "cursorId", which tells the caller that there
  // is nothing more to fetch.
  EXPECT_EQ(result(r, "page3"), json({{"columns", {"v"}}, {"rows", {{"row 5"}}}}));
  EXPECT_EQ(error(r, "gone")["message"], "Cursor not found");
}

TEST_F(SqfliteEndToEndTest, InsertWithoutTransactionIdWaitsForTheTransactionToEnd) {
  // The parked insert must be sent with noWait: waiting for its answer would keep the COMMIT,
  // which releases it, from being sent. A null "transactionId" with "inTransaction" true asks for
  // a new transaction, and the host answers with its number.
  PeerRun r = run({
      call("openDatabase", {{"path", dbPath("tx.db")}}),
      call("execute", {{"id", 1}, {"sql", "CREATE TABLE t (v)"}}),
      call("execute",
           {{"id", 1},
            {"sql", "BEGIN IMMEDIATE"},
            {"inTransaction", true},
            {"transactionId", nullptr}},
           "begin"),
      // Sent without waiting: it is parked until transaction 1 ends.
      call("insert", {{"id", 1}, {"sql", "INSERT INTO t VALUES ('parked')"}}, "parked", true),
      call("insert", {{"id", 1}, {"sql", "INSERT INTO t VALUES ('inside')"}, {"transactionId", 1}},
           "inside"),
      call("execute",
           {{"id", 1}, {"sql", "COMMIT"}, {"inTransaction", false}, {"transactionId", 1}}, "end"),
      call("query", {{"id", 1}, {"sql", "SELECT v FROM t ORDER BY rowid"}}, "rows"),
  });
  EXPECT_EQ(result(r, "begin"), json({{"transactionId", 1}}));
  std::size_t inside = 0, end = 0, parked = 0;
  reply(r, "inside", &inside);
  reply(r, "end", &end);
  reply(r, "parked", &parked);
  // The answers must come as inside, end, parked, although the parked insert was sent first.
  EXPECT_LT(inside, end);
  EXPECT_LT(end, parked) << json(r.lines).dump();
  // Rowid 2 confirms that the insert really ran after the one inside the transaction, and was not
  // just answered later.
  EXPECT_EQ(result(r, "parked"), 2);
  EXPECT_EQ(result(r, "rows")["rows"], json({{"inside"}, {"parked"}}));
}

TEST_F(SqfliteEndToEndTest, BatchWithContinueOnErrorGivesResultErrorResult) {
  PeerRun r = run({
      call("openDatabase", {{"path", dbPath("batch.db")}}),
      call("execute", {{"id", 1}, {"sql", "CREATE TABLE t (v UNIQUE)"}}),
      call("batch",
           {{"id", 1},
            {"continueOnError", true},
            {"operations",
             {{{"method", "insert"}, {"sql", "INSERT INTO t VALUES (?)"}, {"arguments", {1}}},
              {{"method", "insert"}, {"sql", "INSERT INTO t VALUES (?)"}, {"arguments", {1}}},
              {{"method", "query"}, {"sql", "SELECT v FROM t"}}}}},
           "batch"),
  });
  json results = result(r, "batch");
  // Each operation gives one entry in the order sent, and the failed second one does not keep the
  // third from running.
  ASSERT_EQ(results.size(), 3u) << results.dump();
  EXPECT_EQ(results[0], json({{"result", 1}}));
  const json& e = results[1]["error"];
  EXPECT_EQ(e["code"], "sqlite_error");
  EXPECT_NE(e["message"].get<std::string>().find("UNIQUE constraint failed"), std::string::npos);
  // Extended result codes are on from the first statement: the unique violation's own code.
  EXPECT_NE(e["message"].get<std::string>().find("2067"), std::string::npos);
  // The error carries the failing statement and its arguments, so a caller can tell which
  // operation of the batch it belongs to.
  EXPECT_EQ(e["data"], json({{"sql", "INSERT INTO t VALUES (?)"}, {"arguments", {1}}}));
  EXPECT_EQ(results[2], json({{"result", {{"columns", {"v"}}, {"rows", {{1}}}}}}));
}

TEST_F(SqfliteEndToEndTest, SingleInstanceReopenIsRecovered) {
  const std::string path = dbPath("single.db");
  // This run ends with the transaction still open and the database not closed.
  PeerRun first = run(
      {call("openDatabase", {{"path", path}, {"singleInstance", true}}, "a"),
       call("execute",
            {{"id", 1}, {"sql", "BEGIN"}, {"inTransaction", true}, {"transactionId", nullptr}})});
  EXPECT_EQ(result(first, "a"), json({{"id", 1}}));
  // A later peer (the application restarted its code) finds the database still open.
  PeerRun second = run({call("openDatabase", {{"path", path}, {"singleInstance", true}}, "b")});
  // The same path with "singleInstance" gives back number 1 instead of a new connection, and
  // reports the BEGIN that was never ended.
  EXPECT_EQ(result(second, "b"),
            json({{"id", 1}, {"recovered", true}, {"recoveredInTransaction", true}}));
}

TEST_F(SqfliteEndToEndTest, DeleteDatabaseClosesEveryDatabaseOnThePathAndRemovesItsFiles) {
  const std::string path = dbPath("del.db");
  // The second open does not ask for a single instance, so it gets its own connection, number 2,
  // on the same file. The journal mode is sent as a query because that statement returns a row.
  PeerRun r = run({
      call("openDatabase", {{"path", path}, {"singleInstance", true}}, "shared"),
      call("openDatabase", {{"path", path}}, "plain"),
      call("query", {{"id", 1}, {"sql", "PRAGMA journal_mode=WAL"}}),
      call("execute", {{"id", 1}, {"sql", "CREATE TABLE t (v)"}}),
      call("insert", {{"id", 2}, {"sql", "INSERT INTO t VALUES (1)"}}),
  });
  EXPECT_EQ(result(r, "plain"), json({{"id", 2}}));
  // SQLite does not use a rollback journal in WAL mode, so this file is made by hand to see that
  // deleting removes it too.
  std::ofstream(path + "-journal") << "left over";
  for (const char* suffix : {"", "-shm", "-wal", "-journal"}) {
    // The -wal and -shm files are there because both connections are still open. Without this
    // check, their absence after the delete would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(path + suffix)) << suffix;
  }
  r = run({
      call("deleteDatabase", {{"path", path}}, "delete"),
      call("query", {{"id", 1}, {"sql", "SELECT 1"}}, "closed1"),
      call("insert", {{"id", 2}, {"sql", "INSERT INTO t VALUES (2)"}}, "closed2"),
      call("databaseExists", {{"path", path}}, "exists"),
  });
  EXPECT_EQ(result(r, "delete"), nullptr);
  for (const char* suffix : {"", "-shm", "-wal", "-journal"}) {
    EXPECT_FALSE(std::filesystem::exists(path + suffix)) << suffix;
  }
  // Both connections must be closed, the shared one and the plain one, although the delete named
  // only the path.
  for (const char* id : {"closed1", "closed2"}) {
    const json& e = error(r, id);
    EXPECT_EQ(e["code"], "sqlite_error");
    EXPECT_EQ(e["message"], "database_closed");
  }
  EXPECT_EQ(result(r, "exists"), false);
}

// Failures the connection layer used to hide: each now answers "sqlite_error".
TEST_F(SqfliteEndToEndTest, FailingQueriesAndClosedDatabasesAnswerErrors) {
  // "runtime" fails while rows are being read: by rowid, '{}' converts and 'x' then does not.
  // "collate" names an unknown collation, and "bind" gives one argument for two placeholders.
  PeerRun r = run({
      call("openDatabase", {{"path", dbPath("faults.db")}}),
      call("execute", {{"id", 1}, {"sql", "CREATE TABLE t (v)"}}),
      call("insert", {{"id", 1}, {"sql", "INSERT INTO t VALUES ('{}')"}}),
      call("insert", {{"id", 1}, {"sql", "INSERT INTO t VALUES ('x')"}}),
      call("query", {{"id", 1}, {"sql", "SELECT json(v) FROM t ORDER BY rowid"}}, "runtime"),
      call("query", {{"id", 1}, {"sql", "SELECT v FROM t ORDER BY v COLLATE nosuch"}}, "collate"),
      call("query",
           {{"id", 1}, {"sql", "SELECT v FROM t WHERE v = ? AND v = ?"}, {"arguments", {1}}},
           "bind"),
      call("execute",
           {{"id", 1}, {"sql", "BEGIN"}, {"inTransaction", true}, {"transactionId", nullptr}}),
      call("insert", {{"id", 1}, {"sql", "INSERT INTO t VALUES ('parked')"}}, "parked", true),
      call("closeDatabase", {{"id", 1}}, "close"),
      call("query", {{"id", 1}, {"sql", "SELECT 1"}}, "afterClose"),
  });
  json e = error(r, "runtime");
  EXPECT_EQ(e["code"], "sqlite_error");
  EXPECT_NE(e["message"].get<std::string>().find("malformed JSON"), std::string::npos);
  // A failed query reports its own SQL text in "details".
  EXPECT_EQ(e["details"]["sql"], "SELECT json(v) FROM t ORDER BY rowid");
  EXPECT_NE(error(r, "collate")["message"].get<std::string>().find("257"), std::string::npos);
  EXPECT_NE(error(r, "bind")["message"].get<std::string>().find("bind count"), std::string::npos);
  // The insert sent behind the open transaction is parked when the close comes, and answered
  // "database_closed" before the close itself.
  std::size_t parked = 0, close = 0;
  EXPECT_EQ(reply(r, "parked", &parked)["message"], "database_closed");
  EXPECT_EQ(result(r, "close"), nullptr);
  reply(r, "close", &close);
  EXPECT_LT(parked, close);
  EXPECT_EQ(error(r, "afterClose")["message"], "database_closed");
}

// The reply id of the i-th insert ("i1", "i2", ...).
std::string insertId(int i) {
  std::string id = "i";
  id += std::to_string(i);
  return id;
}

TEST_F(SqfliteEndToEndTest, CallsSentWithoutWaitingRunInTheOrderSentBeforeTheClose) {
  const std::string path = dbPath("order.db");
  std::vector<json> commands = {
      call("openDatabase", {{"path", path}}),
      call("execute", {{"id", 1}, {"sql", "CREATE TABLE t (n INTEGER PRIMARY KEY)"}}),
      call("execute", {{"id", 1}, {"sql", "PRAGMA synchronous=OFF"}}),
  };
  constexpr int kInserts = 30;
  for (int i = 1; i <= kInserts; ++i) {
    // Sent with noWait, so calls can pile up in the host and their order depends on the host, not
    // on a peer that waits for each answer.
    commands.push_back(call("insert",
                            {{"id", 1}, {"sql", "INSERT INTO t VALUES (?)"}, {"arguments", {i}}},
                            insertId(i), true));
  }
  // The close is sent without waiting for the inserts; the reopen only once the close answered,
  // so the count runs after the first connection is done.
  commands.push_back(call("closeDatabase", {{"id", 1}}, "close"));
  commands.push_back(call("openDatabase", {{"path", path}}, "reopen"));
  // The reopened database is number 2, since the number of the closed one is not used again.
  commands.push_back(call("query", {{"id", 2}, {"sql", "SELECT COUNT(*) AS n FROM t"}}, "count"));
  PeerRun r = run(commands);

  std::size_t previous = 0;
  for (int i = 1; i <= kInserts; ++i) {
    const std::string id = insertId(i);
    std::size_t position = 0;
    // `n` is the integer primary key and so is the rowid, which makes the result `i` in any order
    // of running. The order is shown by the positions below.
    EXPECT_EQ(result(r, id), i);
    reply(r, id, &position);
    EXPECT_GT(position, previous) << id;
    previous = position;
  }
  std::size_t close = 0;
  EXPECT_EQ(result(r, "close"), nullptr);
  reply(r, "close", &close);
  // The close may answer only after the last insert, so none of the 30 was dropped or overtaken.
  EXPECT_GT(close, previous);
  EXPECT_EQ(result(r, "count"), json({{"columns", {"n"}}, {"rows", {{kInserts}}}}));
  // Database files are the user's alone.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(SqfliteEndToEndTest, WriteBlockedByAnotherProcessFailsAsBusyAfterAboutTwoSeconds) {
  const std::string path = dbPath("locked.db");
  PeerRun r = run({call("openDatabase", {{"path", path}}, "open"),
                   call("execute", {{"id", 1}, {"sql", "CREATE TABLE t (v)"}})});
  ASSERT_EQ(result(r, "open"), json({{"id", 1}}));

  // What a run of one statement costs without a lock in the way (the peer's start, its
  // connection, the answer): the least of a few, taken from the blocked run below to leave the
  // busy wait alone.
  const auto timed = [&](const json& command) {
    // Measures a whole peer run and leaves its replies in `r`, replacing those of the run before.
    const auto start = std::chrono::steady_clock::now();
    r = run({command});
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double unblocked = 0;
  for (int i = 0; i < 3; ++i) {
    const double took =
        timed(call("query", {{"id", 1}, {"sql", "SELECT count(*) FROM t"}}, "control"));
    // The first pass sets the value and the later ones can only lower it, so one slow start does
    // not inflate the baseline.
    unblocked = i == 0 ? took : std::min(unblocked, took);
    EXPECT_EQ(result(r, "control")["rows"], json({{0}}));
  }

  // A second process holding an exclusive lock on the file.
  SqliteShellTransaction holder(path, "BEGIN EXCLUSIVE;\nINSERT INTO t VALUES ('held');");
  // Without the lock the insert below would simply succeed, and its time would mean nothing.
  ASSERT_TRUE(holder.holds());
  const double waited =
      timed(call("insert", {{"id", 1}, {"sql", "INSERT INTO t VALUES ('blocked')"}}, "write"));
  json e = error(r, "write");
  EXPECT_EQ(e["code"], "sqlite_error");
  EXPECT_NE(e["message"].get<std::string>().find("database is locked"), std::string::npos)
      << e.dump();
  // The full time is used here, peer start included. If a run costs 0.3 s and the wait is 2 s,
  // `waited` is about 2.3, and the check below sees 2.0.
  EXPECT_GE(waited, kBusySeconds - 0.1);
  // The busy interval, once: the machine's noise between two runs is allowed, but never as much
  // as a second interval, which a write retried after its busy failure would wait.
  EXPECT_LT(waited - unblocked, boundBelow(kBusySeconds, 2 * kBusySeconds))
      << waited << " s blocked, " << unblocked << " s unblocked";

  holder.release();
  r = run({call("insert", {{"id", 1}, {"sql", "INSERT INTO t VALUES ('later')"}}, "write"),
           call("query", {{"id", 1}, {"sql", "SELECT v FROM t ORDER BY rowid"}}, "rows")});
  // "held" shows that the other process committed on release, and the absence of "blocked" that
  // the failed insert was not carried out later.
  EXPECT_EQ(result(r, "rows")["rows"], json({{"held"}, {"later"}}));
}

}  // namespace
}  // namespace lumora::e2e
