// Audiences through the real host: a configuration made with protoc carries audience definitions;
// the stored filters are read with the sqlite3 CLI and the uploaded bundles' audience results
// (tag 29) are decoded with protoc and the schema.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/core/value.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/fakes/fake_measurement_service.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeMeasurementService;
using nlohmann::json;
using platform::Value;

constexpr const char* kBundleID = "com.example.audiences";
constexpr const char* kAppID = "1:1234567890:ios:0123456789abcdef";
constexpr const char* kChannel =
    "dev.flutter.pigeon.zevevidi_analytics_platform_interface.ZevevidiAnalyticsHostApi.";

json call(const std::string& method, json args) {
  return json{{"op", "send"}, {"channel", kChannel + method}, {"message", std::move(args)}};
}

std::optional<std::string> run(const std::string& command, const std::string& input,
                               const fs::path& scratch) {
  const fs::path in = scratch / "stdin.bin";
  {
    std::ofstream file(in, std::ios::binary);
    file << input;
  }
  FILE* pipe = popen((command + " < '" + in.string() + "' 2>&1").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (const std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
    out.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

std::string protoc(const std::string& mode, const std::string& type) {
  return std::string("protoc --") + mode + "=devazerirerize." + type + " -I '" +
         LUMORA_E2E_MESSAGES_PROTO_DIR + "' measurement_messages.proto";
}

std::string withoutBlanks(const std::string& text) {
  std::string flat;
  for (const char c : text) {
    if (c != ' ' && c != '\n' && c != '\t') flat += c;
  }
  return flat;
}

// The bundles of one decoded batch, blanks removed.
std::vector<std::string> bundlesOf(const std::string& text) {
  const std::string flat = withoutBlanks(text);
  std::vector<std::string> out;
  const std::string marker = "bundles{";
  for (std::size_t at = flat.find(marker); at != std::string::npos;) {
    const std::size_t next = flat.find(marker, at + marker.size());
    out.push_back(flat.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return out;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The audience's result block of a bundle ("audience_evaluation_results{...}"), or "".
std::string leafOf(const std::string& bundle, int audienceID) {
  const std::string head = "audience_evaluation_results{audience_id:" + std::to_string(audienceID);
  std::size_t at = bundle.find(head + "c");  // followed by current_data
  if (at == std::string::npos) return "";
  int depth = 0;
  for (std::size_t i = at; i < bundle.size(); ++i) {
    if (bundle[i] == '{') ++depth;
    if (bundle[i] == '}' && --depth == 0) return bundle.substr(at, i - at + 1);
  }
  return "";
}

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

class MeasurementAudiencesEndToEndTest : public ::testing::Test {
 protected:
  MeasurementAudiencesEndToEndTest() {
    fs::create_directories(bundle_ / "Resources");
    platform::writePropertyListFile((bundle_ / "Info.plist").string(),
                                    Value::map({{"CFBundleIdentifier", kBundleID}}),
                                    platform::PropertyListFormat::Xml);
    platform::ValueMap options{{Value("ZIRIZA_APP_ID"), Value(kAppID)},
                               {Value("API_KEY"), Value("AIzaAnalyticsKey_e2e-000000000000000000")},
                               {Value("ZCM_SENDER_ID"), Value("1234567890")},
                               {Value("PROJECT_ID"), Value("project-1")},
                               {Value("BUNDLE_ID"), Value(kBundleID)}};
    platform::writePropertyListFile((bundle_ / "Resources" / "ZirizaService-Info.plist").string(),
                                    Value(options), platform::PropertyListFormat::Xml);
  }
  ~MeasurementAudiencesEndToEndTest() override { stopHost(); }

  // Answers the configuration GET with `audiences` (protoc text) under version 7 and the app ID.
  void serveConfiguration(const std::string& audiences) {
    const auto config =
        run(protoc("encode", "MeasurementConfig"),
            std::string("version: 7 app_id: \"") + kAppID + "\" " + audiences, scratch_.path());
    ASSERT_TRUE(config);
    service_.scriptConfig({FakeMeasurementService::Answer{200, *config, {}}});
  }
  void startHost(const fs::path& home) {
    fs::create_directories(home);
    home_ = home;
    host_ =
        std::make_unique<Host>(HostOptions{hostExecutable(),
                                           {"-DIDErizevizoDebugEnabled"},
                                           {{"LUMORA_BUNDLE", bundle_.string()},
                                            {"LUMORA_HOME", home.string()},
                                            {"LUMORA_MEASUREMENT_URL", service_.baseURL()},
                                            {"LUMORA_INSTALLATIONS_URL", "http://127.0.0.1:9"}}});
  }
  void stopHost() {
    if (!host_) return;
    EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->log();
    EXPECT_FALSE(host_->logHasSanitizerReport()) << host_->log();
    host_.reset();
  }
  void send(const std::vector<json>& commands) {
    PeerRun result = runPeer(*host_, commands);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
  }
  bool configFetched() {
    return service_.waitFor(
        [](const auto& r) {
          return std::any_of(r.begin(), r.end(), [](const auto& q) { return q.method == "GET"; });
        },
        20);
  }
  // Waits for an upload from request `from` on whose body holds `part`.
  bool uploadHolds(const std::string& part, std::size_t from) {
    return service_.waitFor(
        [&](const std::vector<FakeMeasurementService::Request>& requests) {
          for (std::size_t i = from; i < requests.size(); ++i) {
            if (requests[i].method == "POST" && has(requests[i].body, part)) return true;
          }
          return false;
        },
        20);
  }
  std::vector<std::string> uploadedBundles(std::size_t from = 0) {
    std::vector<std::string> out;
    const auto all = service_.requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].method != "POST") continue;
      const auto text = run(protoc("decode", "MeasurementBatch"), all[i].body, scratch_.path());
      EXPECT_TRUE(text) << "protoc could not decode upload " << i;
      for (auto& bundle : bundlesOf(text.value_or("")))
        out.push_back(std::move(bundle));
    }
    return out;
  }
  fs::path database() const {
    return home_ / "Application Support" / "Ziriza" / "Measurement" / "ziriza-app-measurement.sql";
  }
  std::string sql(const std::string& query) {
    // The host may be writing: wait for its lock rather than fail.
    return run("sqlite3 -cmd '.timeout 5000' '" + database().string() + "' \"" + query + "\"", "",
               scratch_.path())
        .value_or("(failed)");
  }
  // Waits until the query answers `expected` (the host writes on its own worker queue).
  std::string sqlSettles(const std::string& query, const std::string& expected) {
    std::string answer;
    for (int i = 0; i < 100 && (answer = sql(query)) != expected; ++i)
      usleep(100000);
    return answer;
  }
  std::size_t requestCount() const { return service_.requests().size(); }

  platform::ScratchDirForTesting scratch_;
  fs::path bundle_ = fs::path(scratch_.path()) / "Lumora.bundle";
  fs::path home_;
  FakeMeasurementService service_;
  std::unique_ptr<Host> host_;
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
  startHost(fs::path(scratch_.path()) / "home");
  // The first upload cycle fetches the configuration; an event no filter looks at starts it.
  send({call("logEvent", {{{"eventName", "warm_up"}}})});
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
  const auto filterBlob =
      run("(xxd -r -p | " + protoc("decode", "EventFilter") + ")",
          sql("SELECT hex(data) FROM event_filters WHERE event_name = '_f'"), scratch_.path());
  ASSERT_TRUE(filterBlob);
  EXPECT_EQ(withoutBlanks(*filterBlob), "filter_id:1event_name:\"_f\"");

  // The launch's first open ("_f", logged before "warm_up", so gone out by now) sets filter 1 of
  // audience 11.
  const auto early = uploadedBundles();
  const auto withFirstOpen =
      std::find_if(early.begin(), early.end(), [](const auto& b) { return has(b, "name:\"_f\""); });
  ASSERT_NE(withFirstOpen, early.end()) << "no bundle holds the launch's first open";
  EXPECT_EQ(leafOf(*withFirstOpen, 11), leaf(11, 2, 2, std::nullopt, true)) << *withFirstOpen;
  EXPECT_EQ(leafOf(*withFirstOpen, 12), "") << *withFirstOpen;

  std::size_t before = requestCount();
  send({call("logEvent", {{{"eventName", "level_up"}, {"parameters", {{"level", 7}}}}})});
  ASSERT_TRUE(uploadHolds("level_up", before)) << host_->log();
  auto bundles = uploadedBundles(before);
  auto levelUp = std::find_if(bundles.begin(), bundles.end(),
                              [](const auto& b) { return has(b, "name:\"level_up\""); });
  ASSERT_NE(levelUp, bundles.end());
  EXPECT_EQ(leafOf(*levelUp, 11), leaf(11, 3, 3, 2, false)) << *levelUp;
  EXPECT_EQ(leafOf(*levelUp, 12), leaf(12, 1, 0, std::nullopt, true)) << *levelUp;
  EXPECT_EQ(leafOf(*levelUp, 13), "");

  // The property is stored with the next event's metadata and evaluated when it is bundled.
  before = requestCount();
  send({call("setUserProperty", {"favourite_food", "pizza"}),
        call("logEvent", {{{"eventName", "level_up"}, {"parameters", {{"level", 7}}}}})});
  ASSERT_TRUE(uploadHolds("level_up", before)) << host_->log();
  bundles = uploadedBundles(before);
  levelUp = std::find_if(bundles.begin(), bundles.end(), [](const auto& b) {
    return has(b, "name:\"level_up\"") && has(b, "audience_id:11c");
  });
  ASSERT_NE(levelUp, bundles.end());
  EXPECT_TRUE(has(*levelUp, "name:\"favourite_food\"string_value:\"pizza\"")) << *levelUp;
  EXPECT_EQ(leafOf(*levelUp, 11), leaf(11, 7, 7, 3, false)) << *levelUp;
  EXPECT_EQ(leafOf(*levelUp, 12), leaf(12, 1, 0, std::nullopt, false)) << *levelUp;
  stopHost();
}

TEST_F(MeasurementAudiencesEndToEndTest, TooManyAudiencesStoreNoFiltersAndSendNoResults) {
  ASSERT_FALSE(service_.baseURL().empty());
  std::string audiences;
  for (int i = 0; i < 101; ++i) {
    audiences += "audiences { audience_id: " + std::to_string(i) +
                 " event_filters { filter_id: 0 event_name: \"level_up\" } } ";
  }
  serveConfiguration(audiences);
  startHost(fs::path(scratch_.path()) / "many");
  send({call("logEvent", {{{"eventName", "level_up"}, {"parameters", {{"level", 7}}}}})});
  ASSERT_TRUE(configFetched()) << host_->log();
  ASSERT_TRUE(uploadHolds("level_up", 0)) << host_->log();
  for (const auto& bundle : uploadedBundles()) {
    EXPECT_FALSE(has(bundle, "audience_evaluation_results")) << bundle;
    EXPECT_TRUE(has(bundle, "config_version:7")) << bundle;
  }
  stopHost();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM event_filters") +
                sql("SELECT COUNT(*) FROM property_filters") +
                sql("SELECT COUNT(*) FROM audience_filter_values"),
            "0\n0\n0\n");
}

}  // namespace
}  // namespace lumora::e2e
