// The experiments client through the real host: about ten seconds after start it posts a
// gzipped ExperimentRequest to a fake experiments service on 127.0.0.1, which answers with a
// gzipped ExperimentResponse made by protoc; the snapshot is stored pending, activated once no
// data waits for upload, and its experiment ID then rides in every bundle (tag 45), across a
// restart that fetches nothing early. The experiment's flag switches the purchase customer type
// off.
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
#include "tests/fakes/fake_experiments_service.h"
#include "tests/fakes/fake_measurement_service.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeExperimentsService;
using fakes::FakeMeasurementService;
using nlohmann::json;
using platform::Value;

constexpr const char* kBundleID = "com.example.experiments";
constexpr const char* kAppID = "1:1234567890:ios:0123456789abcdef";
constexpr const char* kChannel =
    "dev.flutter.pigeon.zevevidi_analytics_platform_interface.ZevevidiAnalyticsHostApi.";

json call(const std::string& method, json args) {
  return json{{"op", "send"}, {"channel", kChannel + method}, {"message", std::move(args)}};
}

// Runs `command`, feeding it `input`; its standard output, or none when it failed.
std::optional<std::string> run(const std::string& command, const std::string& input,
                               const fs::path& scratch) {
  const fs::path in = scratch / "stdin.bin";
  {
    std::ofstream file(in, std::ios::binary);
    file << input;
  }
  FILE* pipe = popen((command + " < '" + in.string() + "' 2>/dev/null").c_str(), "r");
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

std::string flat(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ' && c != '\n' && c != '\t') out += c;
  }
  return out;
}

// The protoc text of one batch without blanks, cut into its bundles.
std::vector<std::string> bundlesOf(const std::string& text) {
  const std::string all = flat(text);
  std::vector<std::string> out;
  const std::string marker = "bundles{";
  for (std::size_t at = all.find(marker); at != std::string::npos;) {
    const std::size_t next = all.find(marker, at + marker.size());
    out.push_back(all.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return out;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string bytesFromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(hex[i]))) break;
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

class MeasurementExperimentsEndToEndTest : public ::testing::Test {
 protected:
  MeasurementExperimentsEndToEndTest() {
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
  ~MeasurementExperimentsEndToEndTest() override { stopHost(); }

  void startHost() {
    fs::create_directories(home_);
    host_ =
        std::make_unique<Host>(HostOptions{hostExecutable(),
                                           {"-DIDErizevizoDebugEnabled"},
                                           {{"LUMORA_BUNDLE", bundle_.string()},
                                            {"LUMORA_HOME", home_.string()},
                                            {"LANGUAGE", "en_US"},
                                            {"LUMORA_MEASUREMENT_URL", measurement_.baseURL()},
                                            {"LUMORA_EXPERIMENTS_URL", experiments_.baseURL()},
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
  // Every uploaded bundle that holds `part`, decoded; waits up to 20 s for one.
  std::vector<std::string> bundlesWith(const std::string& part) {
    std::vector<std::string> found;
    measurement_.waitFor(
        [&](const std::vector<FakeMeasurementService::Request>& requests) {
          found.clear();
          for (const auto& request : requests) {
            if (request.method != "POST") continue;
            const auto text =
                run(protoc("decode", "MeasurementBatch"), request.body, scratch_.path());
            if (!text) continue;
            for (auto& bundle : bundlesOf(*text)) {
              if (has(bundle, part)) found.push_back(std::move(bundle));
            }
          }
          return !found.empty();
        },
        20);
    return found;
  }
  // One snapshot column of a table of the experiments database, decoded by protoc; "" when the
  // table has no row.
  std::string storedSnapshot(const std::string& table) {
    const fs::path db = home_ / "Application Support" / "Ziriza" / "Measurement" /
                        "ziriza_experimentation_database.sql";
    const auto hex = run("sqlite3 '" + db.string() + "' \"SELECT hex(snapshotProto) FROM " + table +
                             " WHERE sdk_name = 'app_measurement'\"",
                         "", scratch_.path());
    if (!hex || hex->empty()) return "";
    return flat(
        run(protoc("decode", "Snapshot"), bytesFromHex(*hex), scratch_.path()).value_or("?"));
  }
  Value suitePreference(const std::string& key) {
    for (const auto& entry : fs::recursive_directory_iterator(home_)) {
      if (entry.path().filename() != "APMExperimentSuiteName.plist") continue;
      const Value plist = platform::readPropertyListFile(entry.path().string()).value_or(Value());
      if (!plist.isMap()) return Value();
      const auto found = plist.asMap().find(Value(key));
      return found == plist.asMap().end() ? Value() : found->second;
    }
    return Value();
  }
  std::size_t experimentRequests() const { return experiments_.requests().size(); }

  platform::ScratchDirForTesting scratch_;
  fs::path bundle_ = fs::path(scratch_.path()) / "Lumora.bundle";
  fs::path home_ = fs::path(scratch_.path()) / "home";
  FakeMeasurementService measurement_;
  FakeExperimentsService experiments_;
  std::unique_ptr<Host> host_;
};

TEST_F(MeasurementExperimentsEndToEndTest, FetchStoreActivateAndCarryTheExperimentID) {
  ASSERT_FALSE(measurement_.baseURL().empty());
  ASSERT_FALSE(experiments_.baseURL().empty());
  // The service's answer: the gzip bytes of an ExperimentResponse as the raw body, with no
  // Content-Encoding (the client inflates the body itself).
  const auto response =
      run(protoc("encode", "ExperimentResponse"),
          "snapshots { sdk_name: \"app_measurement\" "
          "experiments { experiment_id: 4711 flags { name: \"customer_type_enabled\" "
          "bool_value: false } } experiments { experiment_id: 0 } }",
          scratch_.path());
  ASSERT_TRUE(response);
  const auto gzipped = run("gzip -c -n", *response, scratch_.path());
  ASSERT_TRUE(gzipped);
  experiments_.script({FakeExperimentsService::Answer{200, *gzipped, {}}});

  startHost();
  const auto started = std::chrono::steady_clock::now();
  send({call("logEvent", {{{"eventName", "purchase"},
                           {"parameters", {{"value", 9.5}, {"currency", "USD"}}}}})});

  // About ten seconds after start, one POST "/sdk-exp".
  ASSERT_TRUE(experiments_.waitFor([](const auto& r) { return !r.empty(); }, 30)) << host_->log();
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(waited, 8.0);
  EXPECT_LT(waited, 20.0);
  const auto request = experiments_.requests().front();
  EXPECT_EQ(request.path, "/sdk-exp");
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.header("Content-Encoding"), "gzip");
  EXPECT_FALSE(request.bodyDecodeFailed);
  const std::string decoded =
      flat(run(protoc("decode", "ExperimentRequest"), request.body, scratch_.path()).value_or(""));
  EXPECT_TRUE(has(decoded, "platform:\"macos\"")) << decoded;
  EXPECT_TRUE(has(decoded, "language:\"en-us\"")) << decoded;
  EXPECT_TRUE(has(decoded, std::string("bundle_id:\"") + kBundleID + "\"")) << decoded;
  EXPECT_TRUE(has(decoded, "from_app_store:false")) << decoded;
  EXPECT_TRUE(has(decoded, "client_version:10000")) << decoded;
  const std::size_t property = decoded.find("client_properties{name:\"app_measurement\"");
  ASSERT_NE(property, std::string::npos) << decoded;
  EXPECT_EQ(decoded.find("client_properties{", property + 1), std::string::npos) << decoded;
  const std::size_t key = decoded.find("diversion_key:\"", property);
  ASSERT_NE(key, std::string::npos) << decoded;
  EXPECT_EQ(decoded.substr(key + 15 + 5, 17), "-app_measurement\"") << decoded;
  EXPECT_TRUE(has(decoded, "version:111500")) << decoded;

  // The success time is kept in the suite's preference file.
  for (int i = 0; i < 100 && suitePreference("APMExperimentFetchSuccessTimestamp").isNull(); ++i)
    usleep(100000);
  EXPECT_TRUE(suitePreference("APMExperimentFetchSuccessTimestamp").isDouble());

  // The purchase logged at start was a new customer's.
  const auto first = bundlesWith("name:\"purchase\"");
  ASSERT_FALSE(first.empty()) << host_->log();
  EXPECT_TRUE(has(first.front(), "params{name:\"_ct\"string_value:\"new\"}")) << first.front();

  // One more event uploaded; the next cycle finds no data and activates the snapshot.
  send({call("logEvent", {{{"eventName", "level_up"}}})});
  ASSERT_FALSE(bundlesWith("name:\"level_up\"").empty()) << host_->log();
  for (int i = 0; i < 200 && storedSnapshot("activated_snapshot_table").empty(); ++i)
    usleep(100000);
  EXPECT_TRUE(has(storedSnapshot("activated_snapshot_table"), "experiment_id:4711"));
  EXPECT_TRUE(has(storedSnapshot("launched_snapshot_table"), "experiment_id:0"));
  EXPECT_EQ(storedSnapshot("pending_snapshot_table"), "");

  // The next bundle carries the ID; the experiment's flag turns the customer type off.
  send({call("logEvent", {{{"eventName", "level_down"}}}),
        call("logEvent", {{{"eventName", "purchase"},
                           {"parameters", {{"value", 3.5}, {"currency", "USD"}}}}})});
  const auto later = bundlesWith("name:\"level_down\"");
  ASSERT_FALSE(later.empty()) << host_->log();
  EXPECT_TRUE(has(later.front(), "experiment_ids:4711")) << later.front();
  for (int i = 0; i < 100 && bundlesWith("name:\"purchase\"").size() < 2; ++i)
    usleep(100000);
  const auto purchases = bundlesWith("name:\"purchase\"");
  ASSERT_EQ(purchases.size(), 2u);
  EXPECT_FALSE(has(purchases.back(), "\"_ct\"")) << purchases.back();
  EXPECT_EQ(experimentRequests(), 1u);
  stopHost();

  // After a restart nothing is requested for 15 s, and a new event still carries the ID.
  startHost();
  send({call("logEvent", {{{"eventName", "after_restart"}}})});
  sleep(15);
  EXPECT_EQ(experimentRequests(), 1u);
  const auto restarted = bundlesWith("name:\"after_restart\"");
  ASSERT_FALSE(restarted.empty()) << host_->log();
  EXPECT_TRUE(has(restarted.front(), "experiment_ids:4711")) << restarted.front();
}

}  // namespace
}  // namespace lumora::e2e
