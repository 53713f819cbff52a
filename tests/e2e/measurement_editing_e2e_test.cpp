// Event editing through the real host: the fake measurement service hands out a configuration
// (protoc --encode of tests/e2e/testdata/editing_config.txtpb) whose program renames "level_up" to
// "level_done", sets its "level" to 8.9 and creates a "bonus" event; after a restart, which parses
// the stored configuration, the next uploaded batch carries the edited and the created event and
// no "level_up". A callback that loops for ever leaves the event unedited (23223) and the host
// serving.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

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

constexpr const char* kBundleID = "com.example.editing";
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

class MeasurementEditingEndToEndTest : public ::testing::Test {
 protected:
  MeasurementEditingEndToEndTest() {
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
  ~MeasurementEditingEndToEndTest() override { stopHost(); }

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
  std::string sql(const std::string& query) {
    const fs::path db =
        home_ / "Application Support" / "Ziriza" / "Measurement" / "ziriza-app-measurement.sql";
    return run("sqlite3 '" + db.string() + "' \"" + query + "\"", "", scratch_.path())
        .value_or("(failed)");
  }

  platform::ScratchDirForTesting scratch_;
  fs::path bundle_ = fs::path(scratch_.path()) / "Lumora.bundle";
  fs::path home_;
  FakeMeasurementService service_;
  std::unique_ptr<Host> host_;

  // The configuration's bytes: the text fixture with this app's ID, encoded by protoc.
  std::optional<std::string> configBytes() {
    std::ifstream in(std::string(LUMORA_E2E_TESTDATA) + "/editing_config.txtpb");
    std::stringstream text;
    text << in.rdbuf() << "app_id: \"" << kAppID << "\"\n";
    return run(protoc("encode", "MeasurementConfig"), text.str(), scratch_.path());
  }

  // The bundle of every uploaded event named `name` from request `from` on.
  std::vector<std::string> bundlesWith(const std::string& name, std::size_t from = 0) {
    std::vector<std::string> out;
    for (const auto& bundle : uploadedBundles(from)) {
      if (has(bundle, "name:\"" + name + "\"")) out.push_back(bundle);
    }
    return out;
  }
};

TEST_F(MeasurementEditingEndToEndTest, AProgramFromTheConfigurationEditsAndCreatesEvents) {
  ASSERT_FALSE(service_.baseURL().empty());
  const auto config = configBytes();
  ASSERT_TRUE(config) << "protoc could not encode the configuration";
  service_.scriptConfig({FakeMeasurementService::Answer{200, *config, {{"ETag", "\"e41\""}}}});
  const fs::path home = fs::path(scratch_.path()) / "home";

  // The first run fetches and stores the configuration and loads its program.
  startHost(home, true);
  replies({call("logEvent", {{{"eventName", "warm_up"}}})});
  ASSERT_TRUE(service_.waitFor([](const auto& r) { return !r.empty(); }, 20)) << host_->log();
  bool loaded = false;
  for (int i = 0; i < 100 && !loaded; ++i) {
    loaded = !host_->logLines("I-ACS029027").empty();
    if (!loaded) usleep(100000);
  }
  ASSERT_TRUE(loaded) << host_->log();
  const auto loading = host_->logLines("I-ACS029027");
  // One program in the list: the context is 1.
  const std::string& line = loading.front();
  EXPECT_NE(line.find("[I-ACS029027] Loading Event Modification and Creation programs: 1"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.back(), '1') << line;
  EXPECT_TRUE(host_->logLines("I-ACS029026").empty()) << host_->log();
  stopHost();

  // The restart parses the stored configuration; debug mode persists.
  const std::size_t before = service_.requests().size();
  startHost(home, false);
  replies({call("logEvent", {{{"eventName", "level_up"}, {"parameters", {{"level", 7}}}}})});
  ASSERT_TRUE(uploadHolds("level_done", before)) << host_->log();
  ASSERT_TRUE(uploadHolds("bonus", before)) << host_->log();
  const auto done = bundlesWith("level_done", before);
  ASSERT_FALSE(done.empty());
  EXPECT_TRUE(has(done.front(), "params{name:\"level\"int_value:8}")) << done.front();
  EXPECT_TRUE(has(done.front(), "params{name:\"_o\"string_value:\"app\"}")) << done.front();
  const auto bonus = bundlesWith("bonus", before);
  ASSERT_FALSE(bonus.empty());
  const std::string& b = bonus.front();
  EXPECT_TRUE(has(b, "params{name:\"coins\"double_value:5}")) << b;
  // The created event's time is a whole second.
  const std::size_t bonusAt = b.find("name:\"bonus\"");
  const std::size_t stamp = b.find("timestamp_millis:", bonusAt);
  ASSERT_NE(stamp, std::string::npos) << b;
  const std::string millis =
      b.substr(stamp + 17, b.find_first_not_of("0123456789", stamp + 17) - (stamp + 17));
  ASSERT_GE(millis.size(), 4u) << b;
  EXPECT_EQ(millis.substr(millis.size() - 3), "000") << b;
  for (const auto& bundle : uploadedBundles(before))
    EXPECT_FALSE(has(bundle, "name:\"level_up\"")) << bundle;

  // A callback that never ends: the event is written unedited, nothing is created, the host
  // goes on serving.
  const std::size_t beforeSpin = service_.requests().size();
  const auto bonusesBefore = bundlesWith("bonus").size();
  const auto answers =
      replies({call("logEvent", {{{"eventName", "level_up"}, {"parameters", {{"spin", 1}}}}}),
               call("getAppInstanceId", json::array())});
  ASSERT_TRUE(uploadHolds("spin", beforeSpin)) << host_->log();
  const auto spun = bundlesWith("level_up", beforeSpin);
  ASSERT_FALSE(spun.empty());
  EXPECT_TRUE(has(spun.front(), "params{name:\"spin\"int_value:1}")) << spun.front();
  EXPECT_FALSE(host_->logLines("I-ACS023223").empty()) << host_->log();
  EXPECT_EQ(bundlesWith("bonus").size(), bonusesBefore);
  EXPECT_TRUE(answers[1].is_array() && answers[1].size() == 1 && answers[1][0].is_string())
      << answers[1].dump();
  EXPECT_TRUE(host_->isRunning());
}

}  // namespace
}  // namespace lumora::e2e
