// The measurement core's own events and user properties through the real host: first open,
// app update, user properties and the user ID, the non-personalized-ads property and a data
// reset, driven by lumora-peer on a fresh state root and read with the sqlite3 shell and protoc.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "platform/core/value.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "tests/e2e/e2e_harness.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::Value;

constexpr const char* kBundleID = "com.example.lifecycle";
constexpr const char* kAppID = "1:1234567890:ios:0123456789abcdef";
constexpr const char* kChannel =
    "dev.flutter.pigeon.zevevidi_analytics_platform_interface.ZevevidiAnalyticsHostApi.";

json call(const std::string& method, json args) {
  return json{{"op", "send"}, {"channel", kChannel + method}, {"message", std::move(args)}};
}
json logEvent(const std::string& name, json parameters = json::object()) {
  return call("logEvent", {{{"eventName", name}, {"parameters", std::move(parameters)}}});
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Standard output of a shell command; fails the test when it does not exit with 0.
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One stored event: its row and its message and metadata as protoc prints them.
struct Row {
  std::string name;
  std::string fingerprint;
  std::string event;     // devazerirerize.Event
  std::string metadata;  // devazerirerize.MeasurementBundle
};

class MeasurementLifecycleEndToEndTest : public ::testing::Test {
 protected:
  MeasurementLifecycleEndToEndTest() {
    fs::create_directories(bundle_ / "Resources");
    fs::create_directories(home_);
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
  ~MeasurementLifecycleEndToEndTest() override { stopHost(); }

  void startHost() {
    stopHost();
    host_ =
        std::make_unique<Host>(HostOptions{hostExecutable(),
                                           {},
                                           {{"LUMORA_BUNDLE", bundle_.string()},
                                            {"LUMORA_HOME", home_.string()},
                                            {"LUMORA_INSTALLATIONS_URL", "http://127.0.0.1:9"}}});
  }
  // Stops the host; the queued measurement work is done before it exits.
  void stopHost() {
    if (!host_) return;
    EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->log();
    EXPECT_FALSE(host_->logHasSanitizerReport()) << host_->log();
    host_.reset();
  }
  std::vector<json> replies(const std::vector<json>& commands) {
    if (!host_) startHost();
    PeerRun run = runPeer(*host_, commands);
    EXPECT_EQ(run.exitCode, 0) << run.errors << "\n" << host_->log();
    std::vector<json> out;
    for (const auto& line : run.withOp("reply"))
      out.push_back(line.value("reply", json()));
    EXPECT_EQ(out.size(), commands.size()) << json(run.lines).dump();
    out.resize(commands.size());
    // Every command of these tests is answered with the empty reply or the identifier.
    for (std::size_t i = 0; i < out.size(); ++i)
      EXPECT_TRUE(out[i].is_array() && out[i].size() == 1)
          << commands[i].dump() << " -> " << out[i].dump();
    return out;
  }

  fs::path database() const {
    return home_ / "Application Support" / "Ziriza" / "Measurement" / "ziriza-app-measurement.sql";
  }
  // The answer of the sqlite3 shell to `query` on the measurement database; a running host's
  // write is waited for.
  // `key` of the measurement's persisted configuration as python's plistlib reads it ("None"
  // when absent), without the line end.
  std::string persisted(const std::string& key) {
    const fs::path file = home_ / "Application Support" / "Ziriza" / "Measurement" /
                          "com.ziriza.duz.measurement.plist";
    std::string out = shell("python3 -c " +
                            quoted("import plistlib, sys\n"
                                   "with open(sys.argv[1], 'rb') as f:\n"
                                   "    print(plistlib.load(f).get(sys.argv[2]))") +
                            " " + quoted(file.string()) + " " + quoted(key));
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string sql(const std::string& query) {
    return shell("sqlite3 -batch -readonly -cmd '.timeout 10000' " + quoted(database().string()) +
                 " " + quoted(query));
  }
  // Waits (up to 30 s) until an event named `name` is stored by the running host, so a stop
  // under load does not depend on the exit's bounded wait for queued measurement work.
  void waitForEvent(const std::string& name) {
    if (!waitForStoredMeasurementEvent(database().string(), name))
      ADD_FAILURE() << "no stored event " << name;
  }
  // `blobQuery` (one BLOB) written to a file and decoded by protoc as `type`.
  std::string decode(const std::string& type, const std::string& blobQuery) {
    const fs::path file = fs::path(scratch_.path()) / "blob.bin";
    fs::remove(file);
    sql("SELECT writefile(" + quoted(file.string()) + ", (" + blobQuery + "))");
    return shell("protoc --decode=devazerirerize." + type + " -I " +
                 quoted(LUMORA_E2E_MESSAGES_DIR) + " measurement_messages.proto < " +
                 quoted(file.string()));
  }
  // Every stored event in the order stored.
  std::vector<Row> stored() {
    std::vector<Row> out;
    for (const auto& line :
         lines(sql("SELECT rowid || '|' || name || '|' || metadata_fingerprint FROM raw_events "
                   "ORDER BY rowid"))) {
      const auto first = line.find('|'), second = line.rfind('|');
      Row row{line.substr(first + 1, second - first - 1), line.substr(second + 1), "", ""};
      row.event =
          decode("Event", "SELECT data FROM raw_events WHERE rowid = " + line.substr(0, first));
      row.metadata =
          decode("MeasurementBundle",
                 "SELECT metadata FROM raw_events_metadata WHERE metadata_fingerprint = " +
                     row.fingerprint);
      out.push_back(std::move(row));
    }
    return out;
  }
  std::vector<Row> storedNamed(const std::string& name) {
    auto all = stored();
    all.erase(std::remove_if(all.begin(), all.end(), [&](const Row& r) { return r.name != name; }),
              all.end());
    return all;
  }

  static std::string intParam(const std::string& name, std::int64_t value) {
    return "params {\n  name: \"" + name + "\"\n  int_value: " + std::to_string(value) + "\n}";
  }
  static std::string stringParam(const std::string& name, const std::string& value) {
    return "params {\n  name: \"" + name + "\"\n  string_value: \"" + value + "\"\n}";
  }
  static bool hasParam(const Row& row, const std::string& name) {
    return holds(row.event, "params {\n  name: \"" + name + "\"\n");
  }

  platform::ScratchDirForTesting scratch_;
  fs::path bundle_ = fs::path(scratch_.path()) / "Lumora.bundle";
  fs::path home_ = fs::path(scratch_.path()) / "home";
  std::unique_ptr<Host> host_;
};

TEST_F(MeasurementLifecycleEndToEndTest, TheFirstStartLogsFirstOpenOnceAndAVersionChangeAnUpdate) {
  const auto writeVersion = [&](const char* version) {
    platform::writePropertyListFile(
        (bundle_ / "Info.plist").string(),
        Value::map({{"CFBundleIdentifier", kBundleID}, {"CFBundleShortVersionString", version}}),
        platform::PropertyListFormat::Xml);
  };
  writeVersion("1.0");
  replies({logEvent("started")});
  waitForEvent("started");
  stopHost();
  const auto firstOpen = storedNamed("_f");
  ASSERT_EQ(firstOpen.size(), 1u);
  EXPECT_TRUE(holds(firstOpen[0].event, stringParam("_o", "auto"))) << firstOpen[0].event;
  EXPECT_TRUE(holds(firstOpen[0].event, intParam("_pfo", 0))) << firstOpen[0].event;
  EXPECT_TRUE(holds(firstOpen[0].event, intParam("_uwa", 0))) << firstOpen[0].event;
  const auto engagement = storedNamed("_e");
  ASSERT_FALSE(engagement.empty());
  EXPECT_TRUE(holds(engagement[0].event, intParam("_et", 1))) << engagement[0].event;
  EXPECT_EQ(sql("SELECT value FROM user_attributes WHERE name = '_fi'"), "1\n");
  const std::string fot = sql("SELECT value FROM user_attributes WHERE name = '_fot'");
  ASSERT_FALSE(fot.empty());
  // The first open's time, rounded up to the next whole hour.
  const std::string firstOpenMs = persisted("/ziriza/measurement/first_open_timestamp_ms");
  ASSERT_NE(firstOpenMs, "None");
  const long long hour = 3600000;
  EXPECT_EQ(std::stoll(fot), (std::stoll(firstOpenMs) / hour + 1) * hour)
      << fot << " first open " << firstOpenMs;

  // A restart: no second first open. A new version: an update with the old one.
  replies({logEvent("restarted")});
  waitForEvent("restarted");
  stopHost();
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = '_f'"), "1\n");
  writeVersion("2.0");
  replies({logEvent("updated")});
  waitForEvent("updated");
  stopHost();
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = '_f'"), "1\n");
  const auto updates = storedNamed("_au");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(holds(updates[0].event, stringParam("_pv", "1.0"))) << updates[0].event;
}

TEST_F(MeasurementLifecycleEndToEndTest, UserPropertiesAndTheUserIDAreStoredAndJoinLaterMetadata) {
  replies({call("setUserProperty", {"favourite_food", "pizza"})});
  stopHost();
  EXPECT_EQ(sql("SELECT origin || '|' || value FROM user_attributes WHERE name = "
                "'favourite_food'"),
            "app|pizza\n");
  replies({call("setUserProperty", {"favourite_food", nullptr}),
           call("setUserProperty", {std::string(25, 'p'), "x"}), logEvent("after_errors")});
  waitForEvent("after_errors");
  stopHost();
  EXPECT_EQ(sql("SELECT count(*) FROM user_attributes WHERE name = 'favourite_food'"), "0\n");
  const auto errors = storedNamed("_err");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(holds(errors[0].event, intParam("_err", 6))) << errors[0].event;

  // Properties and events take different queues: the properties are stored (host stopped) first.
  replies({call("setUserId", {"u-1"}), call("setUserProperty", {"favourite_food", "pizza"})});
  stopHost();
  replies({logEvent("with_properties")});
  waitForEvent("with_properties");
  stopHost();
  EXPECT_EQ(sql("SELECT value FROM user_attributes WHERE name = '_id'"), "u-1\n");
  const auto rows = storedNamed("with_properties");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(holds(rows[0].metadata, "string_value: \"u-1\"")) << rows[0].metadata;
  EXPECT_TRUE(holds(rows[0].metadata, "string_value: \"pizza\"")) << rows[0].metadata;
}

TEST_F(MeasurementLifecycleEndToEndTest,
       AdPersonalizationConsentKeepsTheNonPersonalizedAdsProperty) {
  const struct {
    bool granted;
    const char* npa;
  } cases[] = {{false, "1\n"}, {true, "0\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.granted);
    replies({call("setConsent", {{{"adPersonalizationSignalsConsentGranted", c.granted}}}),
             logEvent("after_consent")});
    waitForEvent("after_consent");
    stopHost();
    EXPECT_EQ(sql("SELECT value FROM user_attributes WHERE name = '_npa'"), c.npa);
    EXPECT_EQ(persisted("/ziriza/measurement/allow_personalized_ads"),
              c.granted ? "True" : "False");
  }
}

TEST_F(MeasurementLifecycleEndToEndTest, AResetWipesTheDataAndLogsAFreshFirstOpen) {
  const auto before =
      replies({call("getAppInstanceId", json::array()),
               call("setUserProperty", {"favourite_food", "pizza"}), logEvent("before_reset")});
  waitForEvent("before_reset");
  const auto after =
      replies({call("resetAnalyticsData", json::array()), call("getAppInstanceId", json::array())});
  for (int i = 0; i < 300 && !holds(host_->log(), "I-ACS023168"); ++i)
    usleep(100000);
  const std::string log = host_->log();
  stopHost();
  EXPECT_TRUE(holds(log, "I-ACS023171")) << log;
  EXPECT_TRUE(holds(log, "I-ACS023168")) << log;
  ASSERT_TRUE(before[0][0].is_string() && after[1][0].is_string());
  EXPECT_NE(before[0][0], after[1][0]);
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = 'before_reset'"), "0\n");
  EXPECT_EQ(sql("SELECT count(*) FROM user_attributes WHERE name = 'favourite_food'"), "0\n");
  const auto firstOpen = storedNamed("_f");
  ASSERT_EQ(firstOpen.size(), 1u);
  EXPECT_TRUE(holds(firstOpen[0].event, stringParam("_pduz", kAppID))) << firstOpen[0].event;
  EXPECT_TRUE(holds(firstOpen[0].event, intParam("_pfo", 0))) << firstOpen[0].event;
}

}  // namespace
}  // namespace lumora::e2e
