// Audiences through the real host: a configuration made with protoc carries audience definitions;
// the stored filters are read with the sqlite3 CLI and the uploaded bundles' audience results
// (tag 29) are decoded with protoc and the schema.
#include <gtest/gtest.h>

#include <optional>

#include "tests/e2e/measurement_fixture.h"

namespace lumora::e2e {
namespace {

using fakes::FakeMeasurementService;
using nlohmann::json;

// Hands the host a configuration with audience definitions, lets it fetch that while uploading
// events, then compares the filter rows it stores and the audience results in the bundles it
// sends. The configuration has to be scripted before the host starts, and an event has to be
// logged to set off the fetch. Results are compared as text without blanks: one helper cuts an
// audience's block out of a bundle, another builds the block expected. Request counts taken before
// a step keep earlier uploads out of its checks.
constexpr const char* kBundleID = "com.example.audiences";

// The audience's result block of a bundle ("audience_evaluation_results{...}"), or "".
std::string leafOf(const std::string& bundle, int audienceID) {
  const std::string head = "audience_evaluation_results{audience_id:" + std::to_string(audienceID);
  // The "c" ends the number: without it, a search for audience 1 would also stop at audience 11. A
  // block that has no current_data right after its identifier gives "".
  std::size_t at = bundle.find(head + "c");  // followed by current_data
  if (at == std::string::npos) return "";
  int depth = 0;
  // The scan starts at the block's name, so its own brace makes the depth 1, the nested data
  // blocks go to 2 and back, and the brace that returns to 0 closes the block.
  for (std::size_t i = at; i < bundle.size(); ++i) {
    if (bundle[i] == '{') ++depth;
    if (bundle[i] == '}' && --depth == 0) return bundle.substr(at, i - at + 1);
  }
  return "";
}

// Both numbers are bit masks with bit 1 << filter_id: status marks the filters evaluated, results
// those that matched. Previous data uses one number for both masks, so leaf(11, 3, 3, 2, false)
// ends in "previous_data{status:2results:2}new_audience:false}".
std::string leaf(int audienceID, int status, int results, std::optional<int> previous,
                 bool newAudience) {
  std::string out = "audience_evaluation_results{audience_id:" + std::to_string(audienceID) +
                    "current_data{status:" + std::to_string(status) +
                    "results:" + std::to_string(results) + "}";
  if (previous) {
    out += "previous_data{status:" + std::to_string(*previous) +
           "results:" + std::to_string(*previous) + "}";
  }
  return out + "new_audience:" + (newAudience ? "true" : "false") + "}";
}

const char* kLevelAbove5 = "filters { number_filter { comparison_type: 2 comparison_value: \"5\" } "
                           "param_name: \"level\" }";
const char* kLevelBelow5 = "filters { number_filter { comparison_type: 1 comparison_value: \"5\" } "
                           "param_name: \"level\" }";

class MeasurementAudiencesEndToEndTest : public MeasurementHostTest {
 protected:
  MeasurementAudiencesEndToEndTest() : MeasurementHostTest(kBundleID) {}

  // Returns void because gtest's fatal assertions need that. The version 7 written here is what
  // bundles later show as config_version:7.
  void serveConfiguration(const std::string& audiences) {
    const auto config =
        runWithInput(protocCommand("encode", "MeasurementConfig"),
                     std::string("version: 7 app_id: \"") + kMeasurementAppID + "\" " + audiences,
                     scratch_.path());
    ASSERT_TRUE(config);
    service_.scriptConfig({FakeMeasurementService::Answer{200, *config, {}}});
  }
  bool configFetched() {
    return service_.waitFor(
        [](const auto& r) {
          return std::any_of(r.begin(), r.end(), [](const auto& q) { return q.method == "GET"; });
        },
        kPatienceSeconds);
  }
  // Returns the last answer even when it never became the expected one, so the caller's EXPECT_EQ
  // shows what was really stored.
  std::string sqlSettles(const std::string& query, const std::string& expected) {
    std::string answer;
    waitUntil([&] { return (answer = sqlOnceMade(query).value_or("")) == expected; });
    return answer;
  }
  std::size_t requestCount() const { return service_.requests().size(); }
};

TEST_F(MeasurementAudiencesEndToEndTest, ConfiguredAudiencesAreStoredEvaluatedAndUploaded) {
  ASSERT_FALSE(service_.baseURL().empty());
  serveConfiguration(std::string("audiences { audience_id: 11 event_filters { filter_id: 0 "
                                 "event_name: \"level_up\" ") +
                     kLevelAbove5 +
                     " } event_filters { filter_id: 1 event_name: \"first_open\" } "
                     "property_filters { filter_id: 2 property_name: \"favourite_food\" filter { "
                     "string_filter { match_type: 2 expression: \"PIZ\" } } } } "
                     "audiences { audience_id: 12 event_filters { filter_id: 0 event_name: "
                     "\"level_up\" " +
                     kLevelBelow5 +
                     " } } audiences { audience_id: 13 event_filters { filter_id: 10 "
                     "event_name: \"level_up\" } }");
  startHost({.debug = true});
  // The first upload cycle fetches the configuration; an event no filter looks at starts it.
  replies({analyticsCall("logEvent", {{{"eventName", "warm_up"}}})});
  ASSERT_TRUE(configFetched()) << host_->log();
  ASSERT_TRUE(uploadHolds("warm_up", 0)) << host_->log();

  // The filters as stored; audience 13 (filter identifier 10) is left out.
  EXPECT_EQ(sqlSettles("SELECT audience_id, filter_id, event_name FROM event_filters ORDER BY 1, 2",
                       "11|0|level_up\n11|1|_f\n12|0|level_up\n"),
            "11|0|level_up\n11|1|_f\n12|0|level_up\n");
  EXPECT_EQ(sql("SELECT audience_id, filter_id, property_name FROM property_filters"),
            "11|2|favourite_food\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM event_filters WHERE audience_id = 13") +
                sql("SELECT COUNT(*) FROM property_filters WHERE audience_id = 13"),
            "0\n0\n");
  // hex() carries the binary message through the CLI's text output and xxd turns it back into
  // bytes for protoc. The configured "first_open" must have become "_f" inside the message too,
  // not just in the column.
  const auto filterBlob = runWithInput(
      "(xxd -r -p | " + protocCommand("decode", "EventFilter") + ")",
      sql("SELECT hex(data) FROM event_filters WHERE event_name = '_f'"), scratch_.path());
  ASSERT_TRUE(filterBlob);
  EXPECT_EQ(withoutBlanks(*filterBlob), "filter_id:1event_name:\"_f\"");

  // The launch's first open ("_f", logged before "warm_up", so gone out by now) sets filter 1 of
  // audience 11.
  const auto early = uploadedBundles();
  const auto withFirstOpen = std::find_if(early.begin(), early.end(),
                                          [](const auto& b) { return contains(b, "name:\"_f\""); });
  ASSERT_NE(withFirstOpen, early.end()) << "no bundle holds the launch's first open";
  // Only filter 1 has been evaluated, and it matched: 1 << 1 = 2 in both masks.
  EXPECT_EQ(leafOf(*withFirstOpen, 11), leaf(11, 2, 2, std::nullopt, true)) << *withFirstOpen;
  EXPECT_EQ(leafOf(*withFirstOpen, 12), "") << *withFirstOpen;

  std::size_t before = requestCount();
  replies(
      {analyticsCall("logEvent", {{{"eventName", "level_up"}, {"parameters", {{"level", 7}}}}})});
  ASSERT_TRUE(uploadHolds("level_up", before)) << host_->log();
  auto bundles = uploadedBundles(before);
  auto levelUp = std::find_if(bundles.begin(), bundles.end(),
                              [](const auto& b) { return contains(b, "name:\"level_up\""); });
  ASSERT_NE(levelUp, bundles.end());
  // Level 7 is above 5, so filter 0 adds bit 1 to the earlier 2, giving 3, and the 2 moves to the
  // previous data.
  EXPECT_EQ(leafOf(*levelUp, 11), leaf(11, 3, 3, 2, false)) << *levelUp;
  // 7 is not below 5: filter 0 counts as evaluated (status 1) but not as matched (results 0).
  EXPECT_EQ(leafOf(*levelUp, 12), leaf(12, 1, 0, std::nullopt, true)) << *levelUp;
  EXPECT_EQ(leafOf(*levelUp, 13), "");

  // The property is stored with the next event's metadata and evaluated when it is bundled.
  before = requestCount();
  replies(
      {analyticsCall("setUserProperty", {"favourite_food", "pizza"}),
       analyticsCall("logEvent", {{{"eventName", "level_up"}, {"parameters", {{"level", 7}}}}})});
  ASSERT_TRUE(uploadHolds("level_up", before)) << host_->log();
  bundles = uploadedBundles(before);
  // Refilling bundles invalidated the old iterator, so the search has to run again.
  levelUp = std::find_if(bundles.begin(), bundles.end(), [](const auto& b) {
    return contains(b, "name:\"level_up\"") && contains(b, "audience_id:11c");
  });
  ASSERT_NE(levelUp, bundles.end());
  EXPECT_TRUE(contains(*levelUp, "name:\"favourite_food\"string_value:\"pizza\"")) << *levelUp;
  // "PIZ" is expected to match "pizza" despite the case, so property filter 2 adds 1 << 2 = 4 to
  // the earlier 3.
  EXPECT_EQ(leafOf(*levelUp, 11), leaf(11, 7, 7, 3, false)) << *levelUp;
  EXPECT_EQ(leafOf(*levelUp, 12), leaf(12, 1, 0, std::nullopt, false)) << *levelUp;
  stopHost();
}

TEST_F(MeasurementAudiencesEndToEndTest, TooManyAudiencesStoreNoFiltersAndSendNoResults) {
  ASSERT_FALSE(service_.baseURL().empty());
  std::string audiences;
  // Identifiers 0 to 100, each with a filter on the very event logged below, so missing results
  // cannot come from an event that no filter looks at.
  for (int i = 0; i < 101; ++i) {
    audiences += "audiences { audience_id: " + std::to_string(i) +
                 " event_filters { filter_id: 0 event_name: \"level_up\" } } ";
  }
  serveConfiguration(audiences);
  startHost({.debug = true});
  replies(
      {analyticsCall("logEvent", {{{"eventName", "level_up"}, {"parameters", {{"level", 7}}}}})});
  ASSERT_TRUE(configFetched()) << host_->log();
  ASSERT_TRUE(uploadHolds("level_up", 0)) << host_->log();
  // The wait above guarantees at least one bundle here. Its config_version:7 shows that the
  // configuration itself was taken although its audiences were not.
  for (const auto& bundle : uploadedBundles()) {
    EXPECT_FALSE(contains(bundle, "audience_evaluation_results")) << bundle;
    EXPECT_TRUE(contains(bundle, "config_version:7")) << bundle;
  }
  // The host finishes its queued measurement work before it exits, so the zero counts are not
  // merely read too early.
  stopHost();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM event_filters") +
                sql("SELECT COUNT(*) FROM property_filters") +
                sql("SELECT COUNT(*) FROM audience_filter_values"),
            "0\n0\n0\n");
}

}  // namespace
}  // namespace lumora::e2e
