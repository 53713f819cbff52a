// The measurement store and database seen through the real probe, with the files read by a
// connection of the test's own (as the sqlite3 CLI would read them).
#include <gmock/gmock.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>

#include "platform/sqlite/result_codes.h"
#include "platform/sqlite/testing/raw_connection.h"
#include "tools/measurement-probe/probe_test_support.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;

using platform::sqlite::testing::RawConnection;

// Fixture for tests that drive the probe with JSON commands and then open the database file
// directly. A probe reply shows what the code believes it stored, while a RawConnection shows what
// the file really holds, so most tests check both.
class DatabaseCommandsTest : public probe_testing::ProbeTest {
 protected:
  std::string databasePath() const {
    return home() + "/Application Support/Ziriza/Measurement/ziriza-app-measurement.sql";
  }
  // Sends the commands as one run, one JSON text per line, so that out[i] answers commands[i]; the
  // tests index by that position. The size check is an EXPECT because gtest's ASSERT macros need a
  // function returning void.
  std::vector<json> replies(const std::string& options, const std::vector<json>& commands) {
    std::vector<std::string> lines;
    for (const auto& command : commands)
      lines.push_back(command.dump());
    run_ = run(options, lines);
    auto out = run_.replies();
    EXPECT_EQ(out.size(), commands.size());
    return out;
  }
  // Prepares a file for the probe to find at its next open. SQLite creates a missing file but not
  // missing directories, hence the create_directories first. The connection is a temporary that
  // ends with its statement, before the probe starts. A failed ASSERT here leaves this helper, not
  // the calling test.
  void makeDatabaseFile(const std::string& sql) {
    std::filesystem::create_directories(std::filesystem::path(databasePath()).parent_path());
    ASSERT_EQ(RawConnection(databasePath()).exec(sql), platform::sqlite::kOk);
  }

  // Holds the latest run and is overwritten by each call of replies(), so reportedCodes() must be
  // read before the next call.
  probe_testing::ProbeRun run_;
};

TEST_F(DatabaseCommandsTest, AFreshOpenMakesTheSchemaTheRowAndTheBackupMark) {
  const auto out = replies("", {{{"op", "databaseOpen"}}, {{"op", "appMetadata"}}});
  EXPECT_EQ(out[0]["result"]["path"], databasePath());
  EXPECT_EQ(out[1]["result"], (json{{"lastBundleIndex", 0},
                                    {"lastDeliveryIndex", 0},
                                    {"lastBundleStartTimestamp", 0.0},
                                    {"lastBundleEndTimestamp", 0.0}}));
  RawConnection file(databasePath());
  EXPECT_EQ(file.rows("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "14");
  // The rows are compared as one string, so this also proves that there is exactly one row, with
  // rowid 1. The 0.0 shows that the end timestamp is stored as REAL, since an integer zero would
  // print as 0.
  EXPECT_EQ(file.rows("SELECT rowid, last_bundle_index, last_bundle_end_timestamp FROM "
                      "app_metadata"),
            "1|0|0.0");
  // sqlite_master keeps the text of the CREATE statement, so column order, constraints and even
  // spacing are part of this check.
  EXPECT_THAT(file.rows("SELECT sql FROM sqlite_master WHERE name = 'raw_events'"),
              HasSubstr("timestamp REAL NOT NULL, metadata_fingerprint INTEGER NOT NULL, data "
                        "BLOB NOT NULL, is_realtime INTEGER)"));
  // getxattr returns the length of the value, so 1 means a mark of one byte; a missing attribute
  // would give -1.
  char mark[8] = {};
  EXPECT_EQ(getxattr(databasePath().c_str(), "user.lumora.excluded-from-backup", mark, sizeof mark),
            1);
}

// Three outcomes for a file already on disk: it is converted with its rows kept, the open fails
// and the file is removed, or the open succeeds on a fresh database in place of unreadable
// content.
TEST_F(DatabaseCommandsTest, FilesOfOtherVersions) {
  struct Case {
    const char* name;
    // Null selects the generated bytes instead of SQL.
    const char* fixture;
    bool opens;
    const char* query;
    const char* rows;
  };
  const Case cases[] = {
      {"an INTEGER timestamp becomes REAL",
       "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, "
       "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL); INSERT INTO raw_events "
       "VALUES ('a', 1, 7, x'01'), ('b', 2, 7, x'02'), ('c', 3, 7, x'03');",
       true, "SELECT name, typeof(timestamp), quote(is_realtime) FROM raw_events",
       "a|real|NULL\nb|real|NULL\nc|real|NULL"},
      {"an extra NOT NULL column",
       "CREATE TABLE user_attributes (name TEXT NOT NULL PRIMARY KEY, set_timestamp REAL NOT "
       "NULL, value BLOB NOT NULL, newer TEXT NOT NULL);",
       false, "SELECT count(*) FROM user_attributes", "0"},
      {"random bytes", nullptr, true, "SELECT count(*) FROM app_metadata", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home path, so whatever the previous case left must go before the next
    // file is made.
    std::filesystem::remove_all(home());
    if (c.fixture) {
      makeDatabaseFile(c.fixture);
    } else {
      std::filesystem::create_directories(std::filesystem::path(databasePath()).parent_path());
      std::ofstream file(databasePath(), std::ios::binary);
      // The bytes follow a fixed pattern, so the run is repeatable. They begin 7, 138 and so
      // cannot match the "SQLite format 3" header.
      for (int i = 0; i < 4096; ++i)
        file.put(static_cast<char>((i * 131 + 7) % 256));
    }
    const auto out = replies("", {{{"op", "databaseOpen"}}});
    EXPECT_EQ(out[0].contains("result"), c.opens) << out[0].dump();
    if (!c.opens) {
      EXPECT_THAT(run_.reportedCodes(), testing::Contains(12002));
      EXPECT_FALSE(std::filesystem::exists(databasePath()));
      replies("", {{{"op", "databaseOpen"}}});  // the next open starts empty
    }
    // For the converted file, quote() prints NULL for is_realtime, a column the old table lacked.
    // For the refused file, the count of 0 comes from the table made by the second open.
    EXPECT_EQ(RawConnection(databasePath()).rows(c.query), c.rows);
  }
}

// A busy database must not be treated like an incompatible one: the open fails, but the file
// stays.
TEST_F(DatabaseCommandsTest, ALockHeldElsewhereFailsTheOpenAndKeepsEveryRow) {
  makeDatabaseFile(
      "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp REAL NOT NULL, "
      "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL, is_realtime INTEGER); INSERT "
      "INTO raw_events VALUES ('a', 1, 7, x'01', NULL), ('b', 2, 7, x'02', 1);");
  {
    // The inner block ends the holder's lifetime before the rows are read back below. Code 5 in
    // the expected message is SQLITE_BUSY.
    RawConnection holder(databasePath());
    ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE"), platform::sqlite::kOk);
    const auto out = replies("", {{{"op", "databaseOpen"}}});
    EXPECT_EQ(out[0]["error"],
              "3: Database operation \"validate database\" failed with sqlite code 5 and error "
              "message \"database is locked\" [validate database,5,A]");
  }
  // NULL prints as an empty field here, so row a ends right after the bar.
  EXPECT_EQ(RawConnection(databasePath()).rows("SELECT name, is_realtime FROM raw_events"),
            "a|\nb|1");
}

TEST_F(DatabaseCommandsTest, StoreCommands) {
  const std::string path = scratch_ / "elsewhere/any.sql";
  const auto out = replies(
      "", {{{"op", "storeOpen"}, {"path", path}},
           {{"op", "storeExecute"}, {"sql", "CREATE TABLE t (x TEXT)"}},
           {{"op", "storeTransaction"},
            {"statements",
             {"INSERT INTO t VALUES ('[1]')", "INSERT INTO t VALUES ('[2]')",
              "INSERT INTO t VALUES ('{bad')"}}},
           {{"op", "storeQuery"}, {"sql", "SELECT json(x) FROM t"}},
           {{"op", "storeExecute"}, {"sql", "PRAGMA foreign_keys=ON"}},
           {{"op", "storeExecute"}, {"sql", "CREATE TABLE parent (id INTEGER PRIMARY KEY)"}},
           {{"op", "storeExecute"},
            {"sql", "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY "
                    "DEFERRED)"}},
           {{"op", "storeTransaction"}, {"statements", {"INSERT INTO child VALUES (7)"}}},
           {{"op", "storeTransaction"},
            {"statements", {"INSERT INTO parent VALUES (7)", "INSERT INTO child VALUES (7)"}}},
           {{"op", "storeUpsert"}, {"table", "t"}, {"record", {{"x", {{"$date", 1.5}}}}}},
           {{"op", "storeNumber"}, {"sql", "SELECT count(*) FROM t"}}});
  EXPECT_EQ(out[2]["result"], (json{{"committed", true}}));
  // All three texts were inserted, as the column accepts any string. json() fails when it reaches
  // '{bad', and the whole query then answers with an error instead of the two good rows.
  EXPECT_THAT(out[3].value("error", ""),
              HasSubstr("\"query records\" failed with sqlite code 1 and error message "
                        "\"malformed JSON\""));
  // The foreign key is deferred, so the insert itself passes and the missing parent is found at
  // commit. The failure arrives inside the result, not as the reply's error.
  EXPECT_EQ(out[7]["result"]["committed"], false);
  EXPECT_THAT(out[7]["result"].value("error", ""), HasSubstr("Failed to end transaction"));
  EXPECT_EQ(out[8]["result"], (json{{"committed", true}}));
  // The record with a date value is not written: the reply is false, and the count below stays at
  // 3.
  EXPECT_EQ(out[9]["result"], false);
  EXPECT_THAT(run_.reportedCodes(), testing::Contains(34020));
  EXPECT_EQ(out[10]["result"], 3);
  // A single 7 shows that the failed transaction left no child row behind.
  EXPECT_EQ(RawConnection(path).rows("SELECT p FROM child"), "7");
}

TEST_F(DatabaseCommandsTest, TheRowUnderTheMockClock) {
  // 1700000000 lies 80000 s past the day boundary 3600.5 s after midnight UTC.
  const auto out = replies(
      "--mock-clock 1700000000",
      {{{"op", "configSet"}, {"key", "/ziriza/measurement/midnight_offset"}, {"value", 3600.5}},
       {{"op", "databaseOpen"}},
       {{"op", "advance"}, {"seconds", 10000}},
       {{"op", "countDaily"}, {"public", true}, {"count", 2}},
       {{"op", "advance"}, {"seconds", 0.5}},
       {{"op", "countDaily"}},
       {{"op", "appMetadataSet"},
        {"lastBundleIndex", 2147483646},
        {"lastDeliveryIndex", 2147483647}},
       {{"op", "increaseLastBundleIndex"}, {"by", 3}},
       {{"op", "incrementLastDeliveryIndex"}},
       {{"op", "remoteConfigFromFile"}, {"file", scratch_ / "config.bin"}}});
  // The day is the whole number of 86400 s periods after subtracting the offset. At 1700010000 the
  // time is 90000 s into day 19675; less 3600.5 that leaves 86399.5, half a second short of the
  // next day.
  EXPECT_EQ(out[3]["result"]["day"], 19675);
  EXPECT_EQ(out[3]["result"]["allEventsCount"], 2);
  // The further 0.5 s reaches exactly 86400, so the day advances and the counters start again from
  // zero before this event is counted.
  EXPECT_EQ(out[5]["result"]["day"], 19676);
  EXPECT_EQ(out[5]["result"]["allEventsCount"], 1);
  EXPECT_EQ(out[5]["result"]["publicEventsCount"], 0);
  // 2147483646 + 3 passes the 32-bit maximum 2147483647 by 2, and that excess becomes the new
  // index. The delivery index, already at the maximum, goes to 0 when incremented.
  EXPECT_EQ(out[7]["result"]["lastBundleIndex"], 2);
  EXPECT_EQ(out[8]["result"]["lastDeliveryIndex"], 0);
  EXPECT_THAT(run_.reportedCodes(), testing::IsSupersetOf({4001, 4002}));
  // This test never creates config.bin, so the command fails and the configuration column stays
  // NULL in the row read below.
  EXPECT_THAT(out[9].value("error", ""), HasSubstr("cannot read"));
  RawConnection file(databasePath());
  EXPECT_EQ(file.rows("SELECT day, daily_events_count, quote(remote_config_data) FROM "
                      "app_metadata"),
            "19676|1|NULL");
}

// In good.bin, byte 0x12 opens field 2 and 0x09 gives its length, the nine characters of the app
// ID, making 13 bytes in all. The literal is split after \x09 because the hex escape would
// otherwise take in the digit 1 that follows.
TEST_F(DatabaseCommandsTest, AConfigurationWithoutAppIDIsRefused) {
  // version 3 only (field 1, varint): no app ID.
  std::ofstream(scratch_ / "config.bin", std::ios::binary) << std::string("\x08\x03", 2);
  // version 4 and app ID "1:2:ios:a"; read back, the same bytes in base64.
  std::ofstream(scratch_ / "good.bin", std::ios::binary) << std::string("\x08\x04\x12\x09"
                                                                        "1:2:ios:a",
                                                                        13);
  const auto out = replies("--mock-clock 1700000000",
                           {{{"op", "databaseOpen"}},
                            {{"op", "remoteConfigFromFile"}, {"file", scratch_ / "config.bin"}},
                            {{"op", "remoteConfig"}},
                            {{"op", "remoteConfigFromFile"}, {"file", scratch_ / "good.bin"}},
                            {{"op", "remoteConfig"}}});
  EXPECT_EQ(out[1]["error"], "1: Missing Ziriza app ID in measurement configuration");
  // The refused message leaves neither bytes nor a timestamp behind.
  EXPECT_EQ(out[2]["result"], (json{{"bytes", nullptr}, {"timestamp", nullptr}}));
  // The timestamp is the mock clock's time, which no command here advances.
  EXPECT_EQ(out[4]["result"],
            (json{{"bytes", "CAQSCTE6Mjppb3M6YQ=="}, {"timestamp", 1700000000.0}}));
}

}  // namespace
