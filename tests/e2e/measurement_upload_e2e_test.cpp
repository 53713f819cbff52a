// The end of the measurement road through the real host: events logged through the analytics
// channels reach a fake measurement service on 127.0.0.1 as gzip-compressed batches, which the
// test decodes with protoc and the schema; the configuration fetch, consent re-stamping, a 503
// backoff and the non-debug first cycle are read from the requests, the database and the
// preferences.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

constexpr const char* kBundleID = "com.example.measurement";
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

// The protoc text of one batch with every blank removed, cut into its bundles.
std::vector<std::string> bundlesOf(const std::string& text) {
  std::string flat;
  for (const char c : text) {
    if (c != ' ' && c != '\n' && c != '\t') flat += c;
  }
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

class MeasurementUploadEndToEndTest : public ::testing::Test {
 protected:
  MeasurementUploadEndToEndTest() {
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
  ~MeasurementUploadEndToEndTest() override { stopHost(); }

  void startHost(const fs::path& home, bool debug) {
    fs::create_directories(home);
    home_ = home;
    std::vector<std::string> arguments;
    if (debug) arguments.push_back("-DIDErizevizoDebugEnabled");
    host_ =
        std::make_unique<Host>(HostOptions{hostExecutable(),
                                           arguments,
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
  std::vector<json> replies(const std::vector<json>& commands) {
    PeerRun result = runPeer(*host_, commands);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    std::vector<json> out;
    for (const auto& line : result.withOp("reply"))
      out.push_back(line.value("reply", json()));
    out.resize(commands.size());
    return out;
  }
  // The bundles of every upload from request `from` on, decoded.
  std::vector<std::string> uploadedBundles(std::size_t from = 0) {
    std::vector<std::string> out;
    const auto all = service_.requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].method != "POST") continue;
      const auto text = run(protoc("decode", "MeasurementBatch"), all[i].body, scratch_.path());
      EXPECT_TRUE(text) << "protoc could not decode upload " << i;
      if (!text) continue;
      for (auto& bundle : bundlesOf(*text))
        out.push_back(std::move(bundle));
    }
    return out;
  }
  bool uploadHolds(const std::string& part, std::size_t from = 0) {
    return service_.waitFor(
        [&](const std::vector<FakeMeasurementService::Request>& requests) {
          for (std::size_t i = from; i < requests.size(); ++i) {
            if (requests[i].method == "POST" && has(requests[i].body, part)) return true;
          }
          return false;
        },
        20);
  }
  std::size_t posts() const {
    const auto all = service_.requests();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const auto& r) { return r.method == "POST"; }));
  }
  std::string sql(const std::string& query) {
    const fs::path db =
        home_ / "Application Support" / "Ziriza" / "Measurement" / "ziriza-app-measurement.sql";
    return run("sqlite3 '" + db.string() + "' \"" + query + "\"", "", scratch_.path())
        .value_or("(failed)");
  }
  // `key` of the measurement's persisted configuration (a property list under the state root).
  Value preference(const std::string& key) {
    fs::path file;
    for (const auto& entry : fs::recursive_directory_iterator(home_)) {
      if (entry.path().filename() == "com.ziriza.duz.measurement.plist") file = entry.path();
    }
    const Value plist = platform::readPropertyListFile(file.string()).value_or(Value());
    if (!plist.isMap()) return Value();
    const auto found = plist.asMap().find(Value(key));
    return found == plist.asMap().end() ? Value() : found->second;
  }

  platform::ScratchDirForTesting scratch_;
  fs::path bundle_ = fs::path(scratch_.path()) / "Lumora.bundle";
  fs::path home_;
  FakeMeasurementService service_;
  std::unique_ptr<Host> host_;
};

TEST_F(MeasurementUploadEndToEndTest, DebugModeUploadsConsentRestampsAndBacksOffAfter503) {
  ASSERT_FALSE(service_.baseURL().empty());
  startHost(fs::path(scratch_.path()) / "home", true);

  const auto answers = replies(
      {call("setConsent",
            {{{"adStorageConsentGranted", true}, {"analyticsStorageConsentGranted", true}}}),
       call("logEvent", {{{"eventName", "level_up"}, {"parameters", {{"level", 7}}}}}),
       call("getAppInstanceId", json::array())});
  ASSERT_TRUE(answers[2].is_array() && answers[2].size() == 1 && answers[2][0].is_string())
      << answers[2].dump();
  const std::string instanceID = answers[2][0].get<std::string>();

  // The first cycle finds no configuration: the fetch comes first.
  ASSERT_TRUE(service_.waitFor([](const auto& r) { return !r.empty(); }, 20)) << host_->log();
  const auto first = service_.requests().front();
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.path, std::string("/config/app/") + kAppID);
  EXPECT_EQ(first.query.count("platform") ? first.query.at("platform") : "", "macos");
  EXPECT_EQ(first.query.count("runtime_version") ? first.query.at("runtime_version") : "", "0");
  EXPECT_EQ(first.query.count("duz_version") ? first.query.at("duz_version") : "", "111500");

  ASSERT_TRUE(uploadHolds("level_up")) << host_->log();
  for (const auto& request : service_.requests()) {
    if (request.method != "POST") continue;
    EXPECT_EQ(request.path, "/a");
    EXPECT_EQ(request.header("Content-Encoding"), "gzip");
    EXPECT_TRUE(request.bodyWasGzip && !request.bodyDecodeFailed);
  }
  const auto bundles = uploadedBundles();
  const auto levelUp = std::find_if(bundles.begin(), bundles.end(),
                                    [](const auto& b) { return has(b, "name:\"level_up\""); });
  ASSERT_NE(levelUp, bundles.end());
  EXPECT_TRUE(has(*levelUp, "params{name:\"level\"int_value:7}")) << *levelUp;
  EXPECT_TRUE(has(*levelUp, "params{name:\"_o\"string_value:\"app\"}")) << *levelUp;
  EXPECT_TRUE(has(*levelUp, "app_instance_id:\"" + instanceID + "\"")) << *levelUp;
  EXPECT_TRUE(has(*levelUp, "consent_signals:\"G111\"")) << *levelUp;
  EXPECT_TRUE(has(*levelUp, std::string("app_id:\"") + kBundleID + "\"")) << *levelUp;
  EXPECT_TRUE(has(*levelUp, std::string("duz_app_id:\"") + kAppID + "\"")) << *levelUp;
  EXPECT_TRUE(has(*levelUp, "uploading_library_version:111500")) << *levelUp;
  // The first open, logged by the host itself at start, goes out with its automatic origin.
  const auto firstOpen = std::find_if(bundles.begin(), bundles.end(),
                                      [](const auto& b) { return has(b, "name:\"_f\""); });
  ASSERT_NE(firstOpen, bundles.end()) << host_->log();
  EXPECT_TRUE(has(*firstOpen, "params{name:\"_o\"string_value:\"auto\"}")) << *firstOpen;

  // After the last 204 the queue is empty and the success time is kept.
  for (int i = 0; i < 100 && sql("SELECT COUNT(*) FROM queue") != "0\n"; ++i)
    usleep(100000);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM queue"), "0\n");

  // Analytics storage denied: the next batch is re-stamped, no identifier in any bundle.
  std::size_t before = service_.requests().size();
  replies({call("setConsent", {{{"analyticsStorageConsentGranted", false}}}),
           call("logEvent", {{{"eventName", "level_down"}}})});
  ASSERT_TRUE(uploadHolds("level_down", before)) << host_->log();
  const auto denied = uploadedBundles(before);
  ASSERT_FALSE(denied.empty());
  for (const auto& bundle : denied) {
    EXPECT_TRUE(has(bundle, "consent_signals:\"G110\"")) << bundle;
    EXPECT_FALSE(has(bundle, "app_instance_id:")) << bundle;
  }

  // A 503 keeps the bundle with one retry, sets the backoff and holds later uploads.
  service_.scriptUpload({FakeMeasurementService::Answer{503, {}, {}}});
  before = service_.requests().size();
  replies({call("logEvent", {{{"eventName", "level_again"}}})});
  ASSERT_TRUE(uploadHolds("level_again", before)) << host_->log();
  const std::size_t postsAfter503 = posts();
  sleep(3);
  EXPECT_EQ(posts(), postsAfter503);
  stopHost();
  // The refused bundle waits with one retry. Resigning active at the stop may queue the rest
  // (held by the backoff, so never tried).
  EXPECT_EQ(sql("SELECT COUNT(*) FROM queue WHERE retry_count = 1"), "1\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM queue WHERE retry_count > 1"), "0\n");
  EXPECT_TRUE(preference("/ziriza/measurement/last_successful_upload").isDouble() ||
              preference("/ziriza/measurement/last_successful_upload").isInt());
  EXPECT_FALSE(preference("/ziriza/measurement/last_backoff").isNull());
}

TEST_F(MeasurementUploadEndToEndTest, WithoutDebugModeTheFirstCycleComesAfterTheInitialDelay) {
  ASSERT_FALSE(service_.baseURL().empty());
  // A configuration {1: 7, 2: the app ID}, made by protoc.
  const auto config = run(protoc("encode", "MeasurementConfig"),
                          std::string("version: 7 app_id: \"") + kAppID + "\"", scratch_.path());
  ASSERT_TRUE(config);
  service_.scriptConfig({FakeMeasurementService::Answer{200, *config, {{"ETag", "\"c7\""}}}});
  startHost(fs::path(scratch_.path()) / "fresh", false);
  replies({call("logEvent", {{{"eventName", "level_up"}, {"parameters", {{"level", 7}}}}})});
  const auto logged = std::chrono::steady_clock::now();

  ASSERT_TRUE(service_.waitFor(
      [](const auto& r) {
        return std::any_of(r.begin(), r.end(), [](const auto& q) { return q.method == "POST"; });
      },
      40))
      << host_->log();
  // The first cycle waits the initial delay (15 s) after the newest stored data.
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - logged).count();
  EXPECT_GE(waited, 14.0);
  EXPECT_LT(waited, 30.0);
  const auto requests = service_.requests();
  ASSERT_EQ(requests.front().method, "GET");
  sleep(2);
  EXPECT_EQ(posts(), 1u);
  const auto bundles = uploadedBundles();
  ASSERT_FALSE(bundles.empty());
  for (const auto& bundle : bundles) {
    EXPECT_TRUE(has(bundle, "config_version:7")) << bundle;
    EXPECT_FALSE(has(bundle, "\"_dbg\"")) << bundle;
  }
  stopHost();
  EXPECT_EQ(preference("/ziriza/measurement/config_etag"), Value("\"c7\""));
}

}  // namespace
}  // namespace lumora::e2e
