// The analytics interop connector's library through the real host: started with the default
// app from the bundle, analytics asks a fake installations service for the identifier, and
// today's heartbeat (in that request's header, or still in its file) names "zev-analytics".
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/core/value.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "platform/testing/patience.h"
#include "tests/e2e/e2e_harness.h"
#include "zevevidi/core/testing/header_decoder.h"
#include "zevevidi/installations/testing/installations_test_support.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using installations_testing::FakeInstallationsService;
using nlohmann::json;
using platform::Value;

constexpr const char* kAppID = "1:1234567890:ios:0123456789abcdef";
constexpr const char* kBundleID = "com.example.connector";

TEST(AnalyticsConnectorEndToEndTest, TodaysHeartbeatNamesTheConnectorLibrary) {
  platform::ScratchDirForTesting scratch;
  const fs::path bundle = fs::path(scratch.path()) / "Lumora.bundle";
  const fs::path home = fs::path(scratch.path()) / "home";
  fs::create_directories(bundle / "Resources");
  fs::create_directories(home);
  platform::writePropertyListFile((bundle / "Info.plist").string(),
                                  Value::map({{"CFBundleIdentifier", kBundleID}}),
                                  platform::PropertyListFormat::Xml);
  platform::writePropertyListFile(
      (bundle / "Resources" / "ZirizaService-Info.plist").string(),
      Value::map({{"ZIRIZA_APP_ID", kAppID},
                  {"API_KEY", "AIzaConnectorKey_e2e-000000000000000000"},
                  {"ZCM_SENDER_ID", "1234567890"},
                  {"PROJECT_ID", "project-1"},
                  {"BUNDLE_ID", kBundleID}}),
      platform::PropertyListFormat::Xml);
  FakeInstallationsService service;
  ASSERT_TRUE(service.started());
  service.answer(FakeInstallationsService::Kind::Create,
                 {{200, json{{"refreshToken", "refresh-1"},
                             {"authToken", {{"token", "token-1"}, {"expiresIn", "604800s"}}}}
                            .dump()}});
  Host host(HostOptions{hostExecutable(),
                        {},
                        {{"LUMORA_BUNDLE", bundle.string()},
                         {"LUMORA_HOME", home.string()},
                         {"LUMORA_INSTALLATIONS_URL", service.baseURL()},
                         {"LUMORA_MEASUREMENT_URL", "http://127.0.0.1:9"}}});
  // Any call shows the host is up; analytics started with the default app at launch.
  PeerRun run =
      runPeer(host, {json{{"op", "send"},
                          {"channel", "dev.flutter.pigeon.zevevidi_analytics_platform_interface."
                                      "ZevevidiAnalyticsHostApi.getAppInstanceId"},
                          {"message", json::array()}}});
  EXPECT_EQ(run.exitCode, 0) << run.errors << "\n" << host.log();

  const fs::path file = home / "Application Support" / "ziriza-heartbeat-storage" /
                        "heartbeats-1_1234567890_ios_0123456789abcdef";
  std::string agents;
  // Either the registration request took today's heartbeat out of storage into its header, or
  // it is still in the file; poll both for a while, as both are written by background queues.
  for (const auto until = platform::testing::patienceDeadline(kPatienceSeconds);
       std::chrono::steady_clock::now() < until && agents.empty();) {
    for (const auto& request : service.requests()) {
      if (auto header = request.header("X-zevevidi-client")) {
        const json payload = heartbeat_testing::headerJSON(*header);
        EXPECT_TRUE(payload.is_object()) << *header;
        agents = "header: " + payload.dump();
      }
    }
    if (agents.empty() && fs::exists(file) && fs::file_size(file) > 0) {
      std::ifstream in(file);
      const json stored =
          json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
      if (stored.is_object() && stored.contains("buffer")) {
        for (const auto& slot : stored["buffer"]["circularQueue"]) {
          if (slot.is_object() && slot.contains("agent") && !slot["agent"].is_null())
            agents += "file: " + slot["agent"].get<std::string>();
        }
      }
    }
    if (agents.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(agents.empty()) << "no heartbeat in a request or the file\n" << host.log();
  EXPECT_NE(agents.find("zev-analytics/11.15.0"), std::string::npos) << agents;
  EXPECT_EQ(host.stop(SIGTERM), 0) << host.log();
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
}

}  // namespace
}  // namespace lumora::e2e
