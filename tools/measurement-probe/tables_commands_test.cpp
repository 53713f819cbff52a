// The table families of the measurement database through the real probe, with the file read by a
// connection of the test's own (as the sqlite3 CLI would read it).

#include "platform/sqlite/testing/raw_connection.h"
#include "tools/measurement-probe/probe_test_support.h"

namespace {

using nlohmann::json;
using platform::sqlite::testing::RawConnection;

// Drives the probe with JSON commands and checks both its replies and the database file it leaves
// behind. A test calls replies() first, since that fills run_, which reported() reads; the file
// checks come after the run.
class TableCommandsTest : public probe_testing::ProbeTest {
 protected:
  std::string databasePath() const {
    return home() + "/Application Support/Ziriza/Measurement/ziriza-app-measurement.sql";
  }
  // Sends each command as one line of JSON and returns the replies, so that out[i] answers
  // commands[i]. The size check here does not stop a test, so the tests assert the count again
  // before they index into the result.
  std::vector<json> replies(const std::string& options, const std::vector<json>& commands) {
    std::vector<std::string> lines;
    for (const auto& command : commands)
      lines.push_back(command.dump());
    run_ = run(options, lines);
    auto out = run_.replies();
    EXPECT_EQ(out.size(), commands.size());
    return out;
  }
  bool reported(std::int64_t code) const {
    const auto codes = run_.reportedCodes();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }

  probe_testing::ProbeRun run_;
};

// The inserts get row IDs 1 to 4 in order. The mock clock starts at 1700000000, so ages depend
// only on the numbers given here and on the "advance" command.
TEST_F(TableCommandsTest, QueuedBundlesTheirRetriesAndTheStalePurgeUnderTheMockClock) {
  std::vector<json> commands{{{"op", "databaseOpen"}}};
  for (const int size : {40000, 30000, 10000}) {
    commands.push_back({{"op", "bundleInsert"}, {"size", size}, {"endTimestamp", 1700000000}});
  }
  // Forty days old: stored with a warning.
  commands.push_back({{"op", "bundleInsert"}, {"size", 100}, {"endTimestamp", 1696544000}});
  // The size limit decides here: 40000 fits in 65536, but adding 30000 makes 70000. The reply
  // holds one bundle, so the 10000-byte one is not picked to fill the remaining space.
  commands.push_back({{"op", "bundles"}, {"countLimit", 10}, {"sizeLimit", 65536}});
  // Here 1 << 20 bytes leave ample room, so the count limit of 2 is what ends the list.
  commands.push_back({{"op", "bundles"}, {"countLimit", 2}, {"sizeLimit", 1 << 20}});
  commands.push_back({{"op", "bundlesRetry"}, {"rowIDs", {1, 2}}});
  commands.push_back({{"op", "staleDataPurge"}});
  // Moves the clock one day and one second on. The purge before this replies false, the first one
  // after it true, and an immediate repeat false again.
  commands.push_back({{"op", "advance"}, {"seconds", 86401}});
  commands.push_back({{"op", "staleDataPurge"}});
  commands.push_back({{"op", "staleDataPurge"}});
  const auto out = replies("--mock-clock 1700000000", commands);
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(out[5]["result"].size(), 1u);
  EXPECT_EQ(out[5]["result"][0]["size"], 40000);
  EXPECT_EQ(out[6]["result"].size(), 2u);
  EXPECT_EQ(out[6]["result"][1]["rowID"], 2);
  EXPECT_EQ(out[8]["result"], false);
  EXPECT_EQ(out[10]["result"], true);
  EXPECT_EQ(out[11]["result"], false);
  EXPECT_TRUE(reported(12016));
  RawConnection file(databasePath());
  // Row 4, with an end timestamp 3456000 seconds (40 days) before the starting clock, is gone
  // after the purge. Rows 1 and 2 each carry the one retry, and row 3 was never retried.
  EXPECT_EQ(file.rows("SELECT rowid, retry_count FROM queue"), "1|1\n2|1\n3|0");
}

// Runs one command after another against a single database, so later replies depend on rows stored
// by earlier commands.
TEST_F(TableCommandsTest, RawEventsUserPropertiesConditionalPropertiesAndFilters) {
  const auto out =
      replies("", {{{"op", "databaseOpen"}},
                   {{"op", "rawEventMetadataInsert"}, {"appID", "com.example"}},
                   {{"op", "rawEventInsert"},
                    {"name", "_e"},
                    {"timestamp", 1700000000.5},
                    {"fingerprint", 11},
                    {"parameters", {{"n", 1}}}},
                   {{"op", "rawEvents"}, {"fingerprint", 11}},
                   {{"op", "userPropertySet"}, {"name", "real"}, {"value", 2.5}},
                   {{"op", "userPropertySet"}, {"name", "empty"}, {"value", ""}},
                   {{"op", "conditionalPropertySet"}, {"name", "user_a"}, {"value", 1}},
                   {{"op", "conditionalPropertySet"}, {"name", "userX1"}, {"value", 1}},
                   {{"op", "conditionalProperties"}, {"prefix", "user_"}},
                   {{"op", "purchaseFingerprints"}, {"fingerprints", {"a", "a", ""}}},
                   {{"op", "eventFiltersSet"},
                    {"filters",
                     {{{"audienceID", 1},
                       {"filterID", 2},
                       {"eventName", "_e"},
                       {"data", "CAE="},
                       {"sessionScoped", true}}}}},
                   {{"op", "eventFilters"}, {"eventName", "_e"}},
                   {{"op", "sessionScopedFilters"}}});
  ASSERT_EQ(out.size(), 13u);
  EXPECT_TRUE(out[1]["result"]["fingerprint"].is_number_integer());
  ASSERT_EQ(out[3]["result"].size(), 1u);
  EXPECT_EQ(out[3]["result"][0]["event"]["parameters"]["n"]["value"], 1);
  EXPECT_EQ(out[5]["error"], "1: Received empty string value for user property");
  // In an SQL LIKE pattern "_" matches any character, so an unescaped prefix "user_" would also
  // return "userX1". One result shows that the prefix is taken literally.
  ASSERT_EQ(out[8]["result"].size(), 1u);
  EXPECT_EQ(out[8]["result"][0]["name"], "user_a");
  // The first "a" is accepted, its duplicate in the same call is not, and neither is the empty
  // string.
  EXPECT_EQ(out[9]["result"], json::array({true, false, false}));
  // The filter was set with sessionScoped true, yet this reply gives false; the session scope
  // shows in the next reply, which maps audience 1 to filter 2.
  EXPECT_EQ(out[11]["result"][0]["sessionScoped"], false);
  EXPECT_EQ(out[12]["result"], (json{{"1", {2}}}));
  RawConnection file(databasePath());
  // A single row proves that the rejected empty property was not stored, and that 2.5 kept its
  // floating-point type.
  EXPECT_EQ(file.rows("SELECT typeof(value) FROM user_attributes"), "real");
  EXPECT_EQ(file.rows("SELECT name, metadata_fingerprint FROM raw_events"), "_e|11");
}

}  // namespace
