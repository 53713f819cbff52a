// Events through the real host into the measurement database: the analytics plugin's channels
// driven by lumora-peer on a fresh state root, then, with the host stopped (it runs its queued
// measurement work before it exits), the stored rows read with the sqlite3 shell and their
// messages decoded by protoc from the measurement .proto.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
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

constexpr const char* kBundleID = "com.example.events";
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

class MeasurementEventsEndToEndTest : public ::testing::Test {
 protected:
  MeasurementEventsEndToEndTest() {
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
    // The application uploaded a moment ago, so the next upload is an hour away: these tests
    // read the events where they are stored, before any upload bundles them.
    fs::create_directories(home_ / "Preferences");
    platform::ValueMap persisted;
    persisted[Value("/ziriza/measurement/last_successful_upload")] =
        Value(static_cast<double>(std::time(nullptr)));
    platform::writePropertyListFile(
        (home_ / "Preferences" / "com.ziriza.duz.measurement.plist").string(),
        Value(std::move(persisted)), platform::PropertyListFormat::Xml);
  }
  ~MeasurementEventsEndToEndTest() override { stopHost(); }

  void startHost() {
    stopHost();
    host_ =
        std::make_unique<Host>(HostOptions{hostExecutable(),
                                           {},
                                           {{"LUMORA_BUNDLE", bundle_.string()},
                                            {"LUMORA_HOME", home_.string()},
                                            {"LUMORA_MEASUREMENT_URL", "http://127.0.0.1:9"},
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

TEST_F(MeasurementEventsEndToEndTest, ALoggedEventIsStoredWithItsParametersAndMetadata) {
  const auto got = replies({call("getAppInstanceId", json::array()),
                            logEvent("level_up", {{"level", 7}, {"character", "mage"}})});
  ASSERT_TRUE(got[0][0].is_string()) << got[0].dump();
  const std::string instanceID = got[0][0].get<std::string>();
  waitForEvent("level_up");
  stopHost();

  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = 'level_up'"), "1\n");
  const auto rows = storedNamed("level_up");
  ASSERT_EQ(rows.size(), 1u);
  const Row& row = rows[0];
  EXPECT_TRUE(holds(row.event, intParam("level", 7))) << row.event;
  EXPECT_TRUE(holds(row.event, stringParam("character", "mage"))) << row.event;
  EXPECT_TRUE(holds(row.event, stringParam("_o", "app"))) << row.event;

  for (const std::string& field : std::vector<std::string>{
           "protocol_version: 1\n", "platform: \"macos\"\n",
           "app_id: \"" + std::string(kBundleID) + "\"\n",
           "duz_app_id: \"" + std::string(kAppID) + "\"\n", "consent_signals: \"G1--\"\n",
           "app_instance_id: \"" + instanceID + "\"\n"})
    EXPECT_TRUE(holds(row.metadata, field)) << field << "\n" << row.metadata;
}

TEST_F(MeasurementEventsEndToEndTest, AConsentChangeStartsANewMetadataRow) {
  // Consent applies at once while events are written later by the worker, so each step ends
  // with the host stopped (its queued events stored) before the next consent change.
  replies({logEvent("before")});
  waitForEvent("before");
  stopHost();
  replies({call("setConsent",
                {{{"adStorageConsentGranted", true}, {"analyticsStorageConsentGranted", true}}}),
           logEvent("granted")});
  waitForEvent("granted");
  stopHost();
  // Under unchanged state: the installation identifier joins the metadata when it arrives, some
  // time after the start, so events are logged until a stored one carries it.
  startHost();
  bool settled = false;
  for (int i = 0; i < 100 && !settled; ++i) {
    replies({logEvent("settling")});
    const std::string last = sql(
        "SELECT metadata_fingerprint FROM raw_events WHERE name = 'settling' ORDER BY rowid DESC "
        "LIMIT 1");
    settled =
        !last.empty() &&
        holds(decode("MeasurementBundle",
                     "SELECT metadata FROM raw_events_metadata WHERE metadata_fingerprint = " +
                         last.substr(0, last.size() - 1)),
              "zevevidi_installation_id: ");
    if (!settled) usleep(100000);
  }
  ASSERT_TRUE(settled) << "no stored event carries the installation identifier";
  replies({logEvent("unchanged_1"), logEvent("unchanged_2")});
  waitForEvent("unchanged_2");
  stopHost();
  // The denial is given as the host starts, while the core resolves the consent it had.
  replies({call("setConsent", {{{"analyticsStorageConsentGranted", false}}}), logEvent("denied")});
  waitForEvent("denied");
  stopHost();

  std::map<std::string, Row> byName;
  for (auto& row : stored())
    byName[row.name] = row;
  for (const char* name : {"before", "granted", "unchanged_1", "unchanged_2", "denied"})
    ASSERT_EQ(byName.count(name), 1u) << name;
  const struct {
    const char* event;
    const char* signals;
    bool instanceID;
  } cases[] = {{"before", "G1--", true},
               {"granted", "G111", true},
               {"unchanged_1", "G111", true},
               {"denied", "G110", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    const std::string& metadata = byName[c.event].metadata;
    EXPECT_TRUE(holds(metadata, "consent_signals: \"" + std::string(c.signals) + "\"\n"))
        << metadata;
    EXPECT_EQ(holds(metadata, "app_instance_id: "), c.instanceID) << metadata;
  }

  // Unchanged state shares the row; each change makes a new one.
  EXPECT_EQ(byName["unchanged_1"].fingerprint, byName["unchanged_2"].fingerprint);
  const std::set<std::string> fingerprints{
      byName["before"].fingerprint, byName["granted"].fingerprint, byName["denied"].fingerprint};
  EXPECT_EQ(fingerprints.size(), 3u);
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events_metadata WHERE metadata_fingerprint NOT IN "
                "(SELECT metadata_fingerprint FROM raw_events)"),
            "0\n");
}

TEST_F(MeasurementEventsEndToEndTest, DefaultParametersJoinLaterEventsUnderTheEventsOwnKeys) {
  replies({call("setDefaultEventParameters", {{{"tier", "gold"}, {"level", 1}}}),
           logEvent("with_defaults", {{"level", 7}}),
           call("setDefaultEventParameters", {{{"tier", nullptr}}}), logEvent("without_tier"),
           call("setDefaultEventParameters", {nullptr}), logEvent("cleared")});
  waitForEvent("cleared");
  stopHost();

  std::map<std::string, Row> byName;
  for (auto& row : stored())
    byName[row.name] = row;
  ASSERT_EQ(byName.count("with_defaults"), 1u);
  ASSERT_EQ(byName.count("without_tier"), 1u);
  ASSERT_EQ(byName.count("cleared"), 1u);
  const Row& first = byName["with_defaults"];
  EXPECT_TRUE(holds(first.event, stringParam("tier", "gold"))) << first.event;
  EXPECT_TRUE(holds(first.event, intParam("level", 7))) << first.event;
  EXPECT_FALSE(holds(first.event, intParam("level", 1))) << first.event;
  // Removing "tier" keeps the other default.
  const Row& second = byName["without_tier"];
  EXPECT_FALSE(hasParam(second, "tier")) << second.event;
  EXPECT_TRUE(holds(second.event, intParam("level", 1))) << second.event;
  const Row& third = byName["cleared"];
  EXPECT_FALSE(hasParam(third, "tier")) << third.event;
  EXPECT_FALSE(hasParam(third, "level")) << third.event;
}

TEST_F(MeasurementEventsEndToEndTest, RefusedNamesStoreTheErrorEventInstead) {
  const struct {
    std::string name;
    std::int64_t code;
  } cases[] = {{"session_start", 13}, {std::string(41, 'a'), 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::create_directories(home_);
    replies({logEvent(c.name, {{"level", 3}}), logEvent("after")});
    waitForEvent("after");
    stopHost();
    EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = " + quoted(c.name)), "0\n");
    const auto errors = storedNamed("_err");
    ASSERT_EQ(errors.size(), 1u) << sql("SELECT name FROM raw_events");
    EXPECT_TRUE(holds(errors[0].event, intParam("_err", c.code))) << errors[0].event;
  }
}

TEST_F(MeasurementEventsEndToEndTest, NothingIsStoredAfterCollectionIsSwitchedOffNorAfterARestart) {
  // The switch applies at once, also to events still queued, so the event before it is stored
  // (host stopped) before the switch is sent.
  replies({logEvent("while_on")});
  waitForEvent("while_on");
  stopHost();
  replies({call("setAnalyticsCollectionEnabled", {false}), logEvent("while_off")});
  stopHost();
  EXPECT_EQ(sql("SELECT name FROM raw_events WHERE name LIKE 'while_%'"), "while_on\n");
  const std::string countBefore = sql("SELECT count(*) FROM raw_events");

  replies({logEvent("after_restart", {{"level", 1}}), logEvent("level_up")});
  stopHost();
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events"), countBefore);
  EXPECT_EQ(sql("SELECT name FROM raw_events WHERE name LIKE 'while_%' OR name IN "
                "('after_restart', 'level_up')"),
            "while_on\n");
}

}  // namespace
}  // namespace lumora::e2e
