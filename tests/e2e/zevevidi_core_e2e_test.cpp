// The Zevevidi core plugin through the real host and lumora-peer: the default app comes from the
// bundle's options resource at start, the application's code configures and deletes apps, and
// the first activation leaves a heartbeat file.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "platform/core/value.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "tests/e2e/e2e_harness.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::Value;

constexpr const char* kAppID = "1:1234567890:ios:0123456789abcdef";
constexpr const char* kBundleID = "com.example.e2e";
// Well-formed API keys (39 characters, first "A"): every configured app gets installations, which
// refuse anything else.
constexpr const char* kResourceKey = "AIzaResourceKey_e2e-0000000000000000000";
constexpr const char* kSecondaryKey = "AIzaSecondaryKey_e2e-000000000000000000";

std::string channel(const std::string& api, const std::string& method) {
  return "dev.flutter.pigeon.zevevidi_core_platform_interface." + api + "." + method;
}

json send(const std::string& api, const std::string& method, json message, const std::string& id) {
  return json{{"op", "send"},
              {"channel", channel(api, method)},
              {"message", std::move(message)},
              {"id", id}};
}

json optionsRecord(json appId, json projectId) {
  return json{{"$ext", 129},
              {"value",
               {kSecondaryKey, std::move(appId), "sender-2", std::move(projectId), nullptr, nullptr,
                "bucket-2", "G-IGNORED", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}}};
}

// The reply to the command with `id`.
json reply(const PeerRun& run, const std::string& id) {
  for (const auto& line : run.lines) {
    if (line.value("id", json()) == id) return line.value("reply", json());
  }
  ADD_FAILURE() << "no reply for " << id << " in " << json(run.lines).dump();
  return json();
}

class ZevevidiCoreEndToEndTest : public ::testing::Test {
 protected:
  ZevevidiCoreEndToEndTest() {
    fs::path bundle = fs::path(scratch_.path()) / "Lumora.bundle";
    fs::create_directories(bundle / "Resources");
    platform::writePropertyListFile((bundle / "Info.plist").string(),
                                    Value::map({{"CFBundleIdentifier", kBundleID}}),
                                    platform::PropertyListFormat::Xml);
    platform::writePropertyListFile((bundle / "Resources" / "ZirizaService-Info.plist").string(),
                                    Value::map({{"ZIRIZA_APP_ID", kAppID},
                                                {"API_KEY", kResourceKey},
                                                {"ZCM_SENDER_ID", "1234567890"},
                                                {"PROJECT_ID", "project-1"},
                                                {"STORAGE_BUCKET", "bucket-1"},
                                                {"BUNDLE_ID", kBundleID}}),
                                    platform::PropertyListFormat::Xml);
    // Analytics stays out: once started it asks for the installation identifier, and that
    // request takes today's heartbeat out of storage before these tests can read it.
    host_ = std::make_unique<Host>(
        HostOptions{testHostExecutable(),
                    {},
                    {{"LUMORA_BUNDLE", bundle.string()}, {"LUMORA_TEST_ANALYTICS", "off"}}});
  }
  ~ZevevidiCoreEndToEndTest() override {
    if (host_) {
      EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->log();
      EXPECT_FALSE(host_->logHasSanitizerReport()) << host_->log();
    }
  }

  PeerRun run(const std::vector<json>& commands) {
    PeerRun r = runPeer(*host_, commands);
    EXPECT_EQ(r.exitCode, 0) << r.errors << "\n" << host_->log();
    return r;
  }

  // The data-collection key of `app` in the application's preferences file, or null.
  Value storedDataCollection(const std::string& app) {
    auto file = host_->home() / "Preferences" / (std::string(kBundleID) + ".plist");
    auto prefs = platform::readPropertyListFile(file.string());
    if (!prefs) return Value();
    const Value* v = prefs->find(Value("/ziriza/zevevidi/global_data_collection_enabled:" + app));
    return v ? *v : Value();
  }

  platform::ScratchDirForTesting scratch_;
  std::unique_ptr<Host> host_;
};

TEST_F(ZevevidiCoreEndToEndTest, DefaultAppFromTheResourceThenNamedAppsComeAndGo) {
  PeerRun r = run({
      send("ZevevidiCoreHostApi", "initializeCore", nullptr, "core1"),
      send("ZevevidiCoreHostApi", "initializeApp",
           {"secondary", optionsRecord("1:42:ios:beef", "project-2")}, "init2"),
      send("ZevevidiAppHostApi", "setAutomaticDataCollectionEnabled", {"secondary", false}, "off"),
  });
  const json defaultResponse = {
      {"$ext", 130},
      {"value",
       {"[DEFAULT]",
        {{"$ext", 129},
         {"value",
          {kResourceKey, kAppID, "1234567890", "project-1", nullptr, nullptr, "bucket-1", nullptr,
           nullptr, nullptr, nullptr, nullptr, kBundleID, nullptr}}},
        true,
        {{"dev.flutter.pigeon.ZevevidiCoreHostApi.initializeApp", json::object()}}}}};
  EXPECT_EQ(reply(r, "core1"), json::array({json::array({defaultResponse})}));

  const json secondary = reply(r, "init2");
  ASSERT_TRUE(secondary.is_array() && secondary.size() == 1) << secondary.dump();
  EXPECT_EQ(secondary[0]["$ext"], 130);
  EXPECT_EQ(secondary[0]["value"][0], "secondary");
  EXPECT_EQ(secondary[0]["value"][1]["value"],
            json({kSecondaryKey, "1:42:ios:beef", "sender-2", "project-2", nullptr, nullptr,
                  "bucket-2", nullptr, nullptr, nullptr, nullptr, nullptr, kBundleID, nullptr}));
  EXPECT_EQ(reply(r, "off"), json::array({nullptr}));
  EXPECT_EQ(storedDataCollection("secondary"), Value(false));

  PeerRun r2 = run({
      send("ZevevidiCoreHostApi", "initializeCore", nullptr, "core2"),
      send("ZevevidiAppHostApi", "delete", {"secondary"}, "delete1"),
      send("ZevevidiAppHostApi", "delete", {"secondary"}, "delete2"),
      send("ZevevidiCoreHostApi", "initializeCore", nullptr, "core3"),
  });
  const json core2 = reply(r2, "core2");
  ASSERT_EQ(core2.size(), 1u);
  ASSERT_EQ(core2[0].size(), 2u) << core2.dump();
  EXPECT_EQ(core2[0][1]["value"][0], "secondary");
  EXPECT_EQ(core2[0][1]["value"][2], false);
  EXPECT_EQ(reply(r2, "delete1"), json::array({nullptr}));
  EXPECT_EQ(reply(r2, "delete2"), json::array({nullptr}));
  EXPECT_EQ(reply(r2, "core3"), json::array({json::array({defaultResponse})}));
  EXPECT_TRUE(storedDataCollection("secondary").isNull());
}

TEST_F(ZevevidiCoreEndToEndTest, RefusedConfigurationsAnswerWithErrorsAndTheHostKeepsServing) {
  PeerRun r = run({
      send("ZevevidiCoreHostApi", "initializeApp",
           {"broken", optionsRecord("1:42:android:beef", "p")}, "invalid"),
      send("ZevevidiCoreHostApi", "initializeApp", {"noid", optionsRecord(nullptr, "p")},
           "missing"),
      send("ZevevidiCoreHostApi", "initializeApp", {"bad.name", optionsRecord(kAppID, "p")},
           "name"),
      send("ZevevidiCoreHostApi", "initializeApp", {"short"}, "short"),
      send("ZevevidiCoreHostApi", "optionsFromResource", nullptr, "resource"),
      send("ZevevidiCoreHostApi", "initializeApp", {"fixed", optionsRecord("1:42:ios:beef", "p")},
           "fixed"),
  });
  const std::string configurationFails =
      "Configuration fails. It may be caused by an invalid ZIRIZA_APP_ID in "
      "ZirizaService-Info.plist or set in the customized options.";
  EXPECT_EQ(reply(r, "invalid"), json({"com.zevevidi.core", configurationFails, nullptr}));
  EXPECT_EQ(reply(r, "missing"), json({"com.zevevidi.core", configurationFails, nullptr}));
  EXPECT_EQ(reply(r, "name"),
            json({"com.zevevidi.core",
                  "App name can only contain alphanumeric, hyphen (-), and underscore (_) "
                  "characters",
                  nullptr}));
  json shortReply = reply(r, "short");
  ASSERT_EQ(shortReply.size(), 3u);
  EXPECT_EQ(shortReply[0], "invalid-arguments");
  EXPECT_EQ(reply(r, "resource"), json::array({nullptr}));
  EXPECT_EQ(reply(r, "fixed")[0]["value"][0], "fixed");
  EXPECT_TRUE(host_->isRunning());
}

TEST_F(ZevevidiCoreEndToEndTest, TheFirstActivationLeavesTodaysHeartbeat) {
  run({send("ZevevidiCoreHostApi", "optionsFromResource", nullptr, "ping")});
  fs::path file = host_->home() / "Application Support" / "ziriza-heartbeat-storage" /
                  "heartbeats-1_1234567890_ios_0123456789abcdef";
  // The heartbeat is written on the storage queue after activation; give it a moment.
  ASSERT_TRUE(waitUntil([&] {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return !error && size > 0;
  })) << file
      << "\n"
      << host_->log();
  std::ifstream in(file);
  json stored = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  ASSERT_TRUE(stored.is_object()) << stored.dump();
  int heartbeats = 0;
  for (const auto& slot : stored["buffer"]["circularQueue"]) {
    if (slot.is_null()) continue;
    ++heartbeats;
    EXPECT_NE(slot["agent"].get<std::string>().find("zev-ios/11.15.0"), std::string::npos);
    EXPECT_EQ(slot["timePeriods"], json::array({1}));
  }
  EXPECT_EQ(heartbeats, 1);
}

}  // namespace
}  // namespace lumora::e2e
