// The analytics plugin through the real host: the eleven channels driven by lumora-peer, the
// start banner and refusals read from the host's log, and what was persisted read back from the
// property lists under the host's state root.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/core/value.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "platform/testing/patience.h"
#include "tests/e2e/e2e_harness.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::Value;

// The standard preferences are named after the bundle identifier.
constexpr const char* kBundleID = "com.example.analytics";
constexpr const char* kChannel =
    "dev.flutter.pigeon.zevevidi_analytics_platform_interface.ZevevidiAnalyticsHostApi.";

json call(const std::string& method, json args) {
  return json{{"op", "send"}, {"channel", kChannel + method}, {"message", std::move(args)}};
}

class AnalyticsEndToEndTest : public ::testing::Test {
 protected:
  AnalyticsEndToEndTest() {
    fs::create_directories(bundle_ / "Resources");
    fs::create_directories(home_);
    platform::writePropertyListFile((bundle_ / "Info.plist").string(),
                                    Value::map({{"CFBundleIdentifier", kBundleID}}),
                                    platform::PropertyListFormat::Xml);
  }
  ~AnalyticsEndToEndTest() override { stopHost(); }

  void writeOptions(platform::ValueMap extra = {}) {
    platform::ValueMap options{{Value("ZIRIZA_APP_ID"), Value("1:1234567890:ios:0123456789abcdef")},
                               {Value("API_KEY"), Value("AIzaAnalyticsKey_e2e-000000000000000000")},
                               {Value("ZCM_SENDER_ID"), Value("1234567890")},
                               {Value("PROJECT_ID"), Value("project-1")},
                               {Value("BUNDLE_ID"), Value(kBundleID)}};
    for (auto& [key, value] : extra)
      options[key] = value;
    platform::writePropertyListFile((bundle_ / "Resources" / "ZirizaService-Info.plist").string(),
                                    Value(options), platform::PropertyListFormat::Xml);
  }
  void startHost() {
    stopHost();
    // Installations requests go to a closed loopback port: the identifier is made locally.
    host_ =
        std::make_unique<Host>(HostOptions{hostExecutable(),
                                           {},
                                           {{"LUMORA_BUNDLE", bundle_.string()},
                                            {"LUMORA_HOME", home_.string()},
                                            {"LUMORA_INSTALLATIONS_URL", "http://127.0.0.1:9"}}});
  }
  void stopHost() {
    if (!host_) return;
    EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->log();
    EXPECT_FALSE(host_->logHasSanitizerReport()) << host_->log();
    lastLog_ = host_->log();
    host_.reset();
  }
  // The replies, in order, to one peer run of `commands`.
  std::vector<json> replies(const std::vector<json>& commands) {
    if (!host_) startHost();
    PeerRun run = runPeer(*host_, commands);
    EXPECT_EQ(run.exitCode, 0) << run.errors << "\n" << host_->log();
    std::vector<json> out;
    for (const auto& line : run.withOp("reply"))
      out.push_back(line.value("reply", json()));
    EXPECT_EQ(out.size(), commands.size()) << json(run.lines).dump();
    out.resize(commands.size());
    return out;
  }
  json one(const std::string& method, json args = json::array()) {
    return replies({call(method, std::move(args))})[0];
  }
  // Whether the log holds `text`; a running host is given up to kPatienceSeconds, as the monitor
  // writes from a queue of its own.
  bool logged(const std::string& text) {
    if (!host_) return lastLog_.find(text) != std::string::npos;
    for (const auto until = platform::testing::patienceDeadline(kPatienceSeconds);
         std::chrono::steady_clock::now() < until;) {
      if (!host_->logLines(text).empty()) return true;
      usleep(10000);
    }
    return false;
  }
  // Whether the log holds `text` once the host has stopped (nothing more can come).
  bool loggedAtAll(const std::string& text) {
    stopHost();
    return lastLog_.find(text) != std::string::npos;
  }
  // `key` of the preference file `name` (null when the file or the key is missing).
  Value preference(const std::string& name, const std::string& key) {
    const Value file =
        platform::readPropertyListFile((home_ / "Preferences" / (name + ".plist")).string())
            .value_or(Value());
    if (!file.isMap()) return Value();
    const auto found = file.asMap().find(Value(key));
    return found == file.asMap().end() ? Value() : found->second;
  }
  fs::path database() const {
    return home_ / "Application Support" / "Ziriza" / "Measurement" / "ziriza-app-measurement.sql";
  }

  platform::ScratchDirForTesting scratch_;
  fs::path bundle_ = fs::path(scratch_.path()) / "Lumora.bundle";
  fs::path home_ = fs::path(scratch_.path()) / "home";
  std::unique_ptr<Host> host_;
  std::string lastLog_;
};

TEST_F(AnalyticsEndToEndTest, StartsWithTheDefaultAppAndKeepsTheSwitchAndIdentifierAcrossRuns) {
  writeOptions();
  const json id = one("getAppInstanceId");
  ASSERT_TRUE(id.is_array() && id.size() == 1 && id[0].is_string()) << id.dump();
  EXPECT_FALSE(id[0].get<std::string>().empty());
  EXPECT_TRUE(logged("[ZevevidiAnalytics][I-ACS023007] Analytics v.11.15.0 started"))
      << host_->log();
  EXPECT_TRUE(logged("[I-ACS023012] Analytics collection enabled"));
  // Made by the engine's start on its worker, beside its path and put there whole: it may come
  // after the first answers.
  EXPECT_TRUE(waitUntil([&] { return fs::exists(database()); }))
      << "no measurement database at " << database();

  EXPECT_EQ(one("setAnalyticsCollectionEnabled", {false}), json::array({nullptr}));
  stopHost();
  EXPECT_EQ(preference(kBundleID, "/ziriza/measurement/measurement_enabled_state"),
            Value(std::int64_t{2}));

  startHost();
  EXPECT_EQ(one("getAppInstanceId"), id);
  EXPECT_TRUE(logged("[I-ACS023013] Analytics collection disabled")) << host_->log();

  // Denied analytics storage withholds the identifier.
  const auto denied = replies({call("setConsent", {{{"analyticsStorageConsentGranted", false}}}),
                               call("getAppInstanceId", json::array())});
  EXPECT_EQ(denied[1], json::array({nullptr}));
  EXPECT_FALSE(loggedAtAll("[I-ACS023012]"));
}

TEST_F(AnalyticsEndToEndTest, CollectionSwitchedOffInTheOptionsResource) {
  writeOptions({{Value("ZEVEVIDI_ANALYTICS_COLLECTION_ENABLED"), Value(false)}});
  EXPECT_EQ(one("setUserId", {"user-1"}), json::array({nullptr}));
  EXPECT_TRUE(logged("[I-ACS023013] Analytics collection disabled")) << host_->log();
  EXPECT_FALSE(loggedAtAll("[I-ACS023012]"));
}

TEST_F(AnalyticsEndToEndTest, ConsentIsStoredUnderTheThirdPartySource) {
  writeOptions();
  const auto got = replies({call("setConsent", {{{"adStorageConsentGranted", true},
                                                 {"adUserDataConsentGranted", false},
                                                 {"analyticsStorageConsentGranted", nullptr}}}),
                            call("setConsent", {json::object()})});
  EXPECT_EQ(got[0], json::array({nullptr}));
  EXPECT_EQ(got[1], json::array({nullptr}));
  EXPECT_TRUE(logged("[I-ACS025041] Discarding empty consent settings")) << host_->log();
  stopHost();
  EXPECT_EQ(preference("APMAnalyticsSuiteName", "consent_settings_3p"),
            Value::map({{"ad_storage", "granted"}, {"ad_user_data", "denied"}}));
  EXPECT_EQ(preference("APMAnalyticsSuiteName", "consent_source"), Value(std::int64_t{10}));
}

TEST_F(AnalyticsEndToEndTest, HashedAddressAsHexTextIsWarnedAbout) {
  writeOptions();
  const std::string hex = std::string("00ff").append(60, 'a');
  EXPECT_EQ(one("initiateOnDeviceConversionMeasurement", {{{"hashedEmailAddress", hex}}}),
            json::array({nullptr}));
  EXPECT_TRUE(logged("[I-ACS025056] Hashed email address should be 32 bytes (256 bits)"))
      << host_->log();
}

TEST_F(AnalyticsEndToEndTest, WithoutADefaultAppEventsAreDroppedAndTheSessionIsUnknown) {
  // No options resource: no default app, analytics never starts.
  const auto got = replies(
      {call("logEvent", {{{"eventName", "purchase"}}}), call("getSessionId", json::array())});
  EXPECT_EQ(got[0], json::array({nullptr}));
  ASSERT_TRUE(logged("[I-ACS025018]")) << host_->log();
  const auto lines = host_->logLines("[I-ACS025018] Event not logged. ZevevidiApp not configured.");
  ASSERT_EQ(lines.size(), 1u) << host_->log();
  EXPECT_NE(lines[0].find("purchase"), std::string::npos) << lines[0];
  ASSERT_TRUE(got[1].is_array() && got[1].size() == 3) << got[1].dump();
  const std::string description = got[1][0].get<std::string>();
  EXPECT_NE(description.find("Code=13"), std::string::npos) << description;
  EXPECT_NE(description.find("Analytics uninitialized"), std::string::npos) << description;
  // A plain reply: no call stack, mangled symbol or executable path reaches the application.
  EXPECT_TRUE(got[1][2].is_null()) << got[1].dump();
  EXPECT_EQ(got[1].dump().find(hostExecutable()), std::string::npos) << got[1].dump();
  EXPECT_EQ(got[1].dump().find("_Z"), std::string::npos) << got[1].dump();
}

TEST_F(AnalyticsEndToEndTest, MalformedRequestsAreRefusedAndTheHostKeepsServing) {
  writeOptions();
  const auto got = replies(
      {call("logEvent", {nullptr}), call("setAnalyticsCollectionEnabled", {"yes"}),
       call("logEvent", {{{"$ext", 129}, {"value", {7}}}}), call("setUserId", {"still-serving"})});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(got[i].is_array() && got[i].size() == 3) << got[i].dump();
    EXPECT_EQ(got[i][0], "invalid-arguments");
    EXPECT_TRUE(got[i][2].is_null());
  }
  EXPECT_EQ(got[3], json::array({nullptr}));
  EXPECT_TRUE(host_->isRunning());
  // The refused switch changed nothing.
  stopHost();
  EXPECT_TRUE(preference(kBundleID, "/ziriza/measurement/measurement_enabled_state").isNull());
}

}  // namespace
}  // namespace lumora::e2e
