// The deferred deep link and on-device conversion through the real host. Linux has no
// advertising identifier and this system has no private-set-membership client, so with the
// deferred deep link switched on in Info.plist the host asks nothing of the advertising services
// (23196), and on-device conversion logs that its dependency is missing (23233) and sends
// nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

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

constexpr const char* kBundleID = "com.example.campaigns";
constexpr const char* kAppID = "1:1234567890:ios:0123456789abcdef";
constexpr const char* kChannel =
    "dev.flutter.pigeon.zevevidi_analytics_platform_interface.ZevevidiAnalyticsHostApi.";

class MeasurementCampaignsEndToEndTest : public ::testing::Test {
 protected:
  MeasurementCampaignsEndToEndTest() {
    fs::create_directories(bundle_ / "Resources");
    platform::writePropertyListFile(
        (bundle_ / "Info.plist").string(),
        Value::map({{"CFBundleIdentifier", kBundleID},
                    {"ZIRIZA_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED", true}}),
        platform::PropertyListFormat::Xml);
    platform::ValueMap options{{Value("ZIRIZA_APP_ID"), Value(kAppID)},
                               {Value("API_KEY"), Value("AIzaAnalyticsKey_e2e-000000000000000000")},
                               {Value("ZCM_SENDER_ID"), Value("1234567890")},
                               {Value("PROJECT_ID"), Value("project-1")},
                               {Value("BUNDLE_ID"), Value(kBundleID)}};
    platform::writePropertyListFile((bundle_ / "Resources" / "ZirizaService-Info.plist").string(),
                                    Value(options), platform::PropertyListFormat::Xml);
    fs::create_directories(home_);
    host_ =
        std::make_unique<Host>(HostOptions{hostExecutable(),
                                           {"-DIDErizevizoDebugEnabled"},
                                           {{"LUMORA_BUNDLE", bundle_.string()},
                                            {"LUMORA_HOME", home_.string()},
                                            {"LUMORA_MEASUREMENT_URL", service_.baseURL()},
                                            {"LUMORA_ADS_URL", service_.baseURL()},
                                            {"LUMORA_INSTALLATIONS_URL", "http://127.0.0.1:9"}}});
  }
  ~MeasurementCampaignsEndToEndTest() override {
    EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->log();
    EXPECT_FALSE(host_->logHasSanitizerReport()) << host_->log();
  }
  // Whether the log holds `text` within 15 s (the monitor writes from a queue of its own).
  bool logged(const std::string& text) {
    for (int i = 0; i < 1500; ++i) {
      if (!host_->logLines(text).empty()) return true;
      usleep(10000);
    }
    return false;
  }
  std::size_t requestsTo(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& request : service_.requests())
      if (request.path.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  platform::ScratchDirForTesting scratch_;
  fs::path bundle_ = fs::path(scratch_.path()) / "Lumora.bundle";
  fs::path home_ = fs::path(scratch_.path()) / "home";
  FakeMeasurementService service_;
  std::unique_ptr<Host> host_;
};

TEST_F(MeasurementCampaignsEndToEndTest, NoAdvertisingIdentifierAndNoConversionClient) {
  ASSERT_FALSE(service_.baseURL().empty());
  // The start decides about the deferred deep link.
  EXPECT_TRUE(logged("[I-ACS023196] IDFA unavailable to retrieve Deferred Deep Link. Skipping"))
      << host_->log();

  PeerRun run = runPeer(
      *host_, {json{{"op", "send"},
                    {"channel", std::string(kChannel) + "initiateOnDeviceConversionMeasurement"},
                    {"message", {{{"emailAddress", "a@b.c"}}}}}});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  const auto replies = run.withOp("reply");
  ASSERT_EQ(replies.size(), 1u) << json(run.lines).dump();
  EXPECT_EQ(replies[0].value("reply", json()), json::array({nullptr}));
  EXPECT_TRUE(logged("[I-ACS023233] Failed to initiate on-device conversion measurement. "
                     "On-device conversion measurement dependency not linked in."))
      << host_->log();

  // Give a request that should not exist the time to arrive: the first configuration fetch
  // (after which a waiting deferred-deep-link request would go out) comes with the first upload.
  service_.waitFor([](const auto& requests) { return !requests.empty(); }, 20);
  sleep(2);
  EXPECT_EQ(requestsTo(FakeMeasurementService::kDeepLinkPath), 0u);
  EXPECT_EQ(requestsTo("/psm"), 0u);
  EXPECT_EQ(requestsTo("/adsvc"), 0u);
}

}  // namespace
}  // namespace lumora::e2e
