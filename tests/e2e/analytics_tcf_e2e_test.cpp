// TCF consent through the real host: the application writes the "IABTCF_..." values into its own
// preferences with the preferences plugin (no suite), and the next start of the analytics engine
// takes them as TCF consent, keeps their snapshot and does not take them again while unchanged.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "platform/core/value.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "tests/e2e/e2e_harness.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::Value;

constexpr const char* kBundleID = "com.example.tcf";

json analytics(const std::string& method, json args) {
  return json{
      {"op", "send"},
      {"channel",
       "dev.flutter.pigeon.zevevidi_analytics_platform_interface.ZevevidiAnalyticsHostApi." +
           method},
      {"message", std::move(args)}};
}

// The preferences plugin's "set" on the application's own domain (null suite in the options
// record, which travels under its plugin type byte).
json setPreference(const std::string& key, json value) {
  return json{{"op", "send"},
              {"channel", "dev.flutter.pigeon.shared_preferences_foundation.UserDefaultsApi.set"},
              {"message", {key, std::move(value), {{"$ext", 129}, {"value", {nullptr}}}}}};
}

class AnalyticsTCFEndToEndTest : public ::testing::Test {
 protected:
  AnalyticsTCFEndToEndTest() {
    fs::create_directories(bundle_ / "Resources");
    fs::create_directories(home_);
    platform::writePropertyListFile((bundle_ / "Info.plist").string(),
                                    Value::map({{"CFBundleIdentifier", kBundleID}}),
                                    platform::PropertyListFormat::Xml);
    platform::writePropertyListFile(
        (bundle_ / "Resources" / "ZirizaService-Info.plist").string(),
        Value::map({{"ZIRIZA_APP_ID", "1:1234567890:ios:0123456789abcdef"},
                    {"API_KEY", "AIzaAnalyticsKey_e2e-000000000000000000"},
                    {"ZCM_SENDER_ID", "1234567890"},
                    {"PROJECT_ID", "project-1"},
                    {"BUNDLE_ID", kBundleID}}),
        platform::PropertyListFormat::Xml);
  }

  // One host run: the peer sends `commands`, then the host stops.
  std::vector<json> runHost(const std::vector<json>& commands) {
    Host host(HostOptions{hostExecutable(),
                          {},
                          {{"LUMORA_BUNDLE", bundle_.string()},
                           {"LUMORA_HOME", home_.string()},
                           {"LUMORA_INSTALLATIONS_URL", "http://127.0.0.1:9"}}});
    PeerRun run = runPeer(host, commands);
    EXPECT_EQ(run.exitCode, 0) << run.errors << "\n" << host.log();
    std::vector<json> out;
    for (const auto& line : run.withOp("reply"))
      out.push_back(line.value("reply", json()));
    // The snapshot is written on the engine's worker queue; give it time before stopping.
    waitUntil([&] { return snapshotWritten(); });
    EXPECT_EQ(host.stop(SIGTERM), 0) << host.log();
    EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
    return out;
  }

  Value preference(const std::string& name, const std::string& key) const {
    const Value file =
        platform::readPropertyListFile((home_ / "Preferences" / (name + ".plist")).string())
            .value_or(Value());
    if (!file.isMap()) return Value();
    const auto found = file.asMap().find(Value(key));
    return found == file.asMap().end() ? Value() : found->second;
  }
  bool snapshotWritten() const {
    return !preference("com.ziriza.duz.measurement.tcf.userdefaults", "tcf_StringRepresentation")
                .isNull();
  }

  platform::ScratchDirForTesting scratch_;
  fs::path bundle_ = fs::path(scratch_.path()) / "Tcf.bundle";
  fs::path home_ = fs::path(scratch_.path()) / "home";
};

TEST_F(AnalyticsTCFEndToEndTest, ValuesSetThroughThePreferencesPluginBecomeTCFConsent) {
  const std::string vendor = std::string(754, '0') + "1";
  runHost({setPreference("IABTCF_gdprApplies", 1),
           setPreference("IABTCF_EnableAdvertiserConsentMode", 1),
           setPreference("IABTCF_VendorConsents", vendor),
           setPreference("IABTCF_VendorLegitimateInterests", vendor),
           setPreference("IABTCF_PurposeConsents", "1111111111"),
           setPreference("IABTCF_PurposeLegitimateInterests", "1111111111"),
           setPreference("IABTCF_CmpSdkID", 300), setPreference("IABTCF_PolicyVersion", 3)});
  ASSERT_EQ(preference(kBundleID, "IABTCF_CmpSdkID"), Value(std::int64_t{300}));

  // The next start reads them.
  runHost({analytics("getAppInstanceId", json::array())});
  ASSERT_TRUE(snapshotWritten());
  const Value snapshot =
      preference("com.ziriza.duz.measurement.tcf.userdefaults", "tcf_StringRepresentation");
  EXPECT_NE(snapshot.asString().find("policyVersion=3"), std::string::npos) << snapshot.asString();
  EXPECT_EQ(preference("APMAnalyticsSuiteName", "consent_source"), Value(std::int64_t{5}));
  EXPECT_EQ(preference("APMAnalyticsSuiteName", "consent_settings_tcf"),
            Value::map({{"ad_storage", "granted"},
                        {"ad_personalization", "granted"},
                        {"ad_user_data", "denied"}}));
}

}  // namespace
}  // namespace lumora::e2e
