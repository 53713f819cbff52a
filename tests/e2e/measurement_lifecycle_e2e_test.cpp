// The measurement core's own events and user properties through the real host: first open,
// app update, user properties and the user ID, the non-personalized-ads property and a data
// reset, driven by lumora-peer on a fresh state root and read with the sqlite3 shell and protoc.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "platform/core/value.h"
#include "platform/foundation/property_list.h"
#include "platform/testing/patience.h"
#include "tests/e2e/measurement_fixture.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::Value;
using Row = StoredEvent;

constexpr const char* kBundleID = "com.example.lifecycle";

class MeasurementLifecycleEndToEndTest : public MeasurementHostTest {
 protected:
  MeasurementLifecycleEndToEndTest() : MeasurementHostTest(kBundleID) {}

  void startHost() { MeasurementHostTest::startHost({.measurementURL = "http://127.0.0.1:9"}); }
  // Every command of these tests is answered with the empty reply or the identifier.
  std::vector<json> replies(const std::vector<json>& commands) {
    if (!host_) startHost();
    auto out = MeasurementHostTest::replies(commands);
    for (std::size_t i = 0; i < out.size(); ++i)
      EXPECT_TRUE(out[i].is_array() && out[i].size() == 1)
          << commands[i].dump() << " -> " << out[i].dump();
    return out;
  }
  // getAppInstanceId's reply.
  json appInstanceID() {
    return replies({analyticsCall("getAppInstanceId", json::array())}).front();
  }
  // The identifier a first start on an empty state root answers, once its own work is done.
  json firstStartsAppInstanceID() {
    fs::remove_all(home_);
    fs::create_directories(home_);
    const json answered = appInstanceID();
    waitForEvent("_f");
    return answered;
  }
  // `key` of the persisted configuration, as Python's plistlib reads the file.
  std::string persisted(const std::string& key) {
    const fs::path file = home_ / "Application Support" / "Ziriza" / "Measurement" /
                          "com.ziriza.duz.measurement.plist";
    std::string out = shellOutput("python3 -c " +
                                  shellQuoted("import plistlib, sys\n"
                                              "with open(sys.argv[1], 'rb') as f:\n"
                                              "    print(plistlib.load(f).get(sys.argv[2]))") +
                                  " " + shellQuoted(file.string()) + " " + shellQuoted(key));
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

TEST_F(MeasurementLifecycleEndToEndTest, TheFirstStartLogsFirstOpenOnceAndAVersionChangeAnUpdate) {
  const auto writeVersion = [&](const char* version) {
    platform::writePropertyListFile(
        (bundle_ / "Info.plist").string(),
        Value::map({{"CFBundleIdentifier", kBundleID}, {"CFBundleShortVersionString", version}}),
        platform::PropertyListFormat::Xml);
  };
  writeVersion("1.0");
  replies({logEventCall("started")});
  waitForEvent("started");
  stopHost();
  const auto firstOpen = storedNamed("_f");
  ASSERT_EQ(firstOpen.size(), 1u);
  EXPECT_TRUE(contains(firstOpen[0].event, stringParam("_o", "auto"))) << firstOpen[0].event;
  EXPECT_TRUE(contains(firstOpen[0].event, intParam("_pfo", 0))) << firstOpen[0].event;
  EXPECT_TRUE(contains(firstOpen[0].event, intParam("_uwa", 0))) << firstOpen[0].event;
  const auto engagement = storedNamed("_e");
  ASSERT_FALSE(engagement.empty());
  EXPECT_TRUE(contains(engagement[0].event, intParam("_et", 1))) << engagement[0].event;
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
  replies({logEventCall("restarted")});
  waitForEvent("restarted");
  stopHost();
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = '_f'"), "1\n");
  writeVersion("2.0");
  replies({logEventCall("updated")});
  waitForEvent("updated");
  stopHost();
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = '_f'"), "1\n");
  const auto updates = storedNamed("_au");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(contains(updates[0].event, stringParam("_pv", "1.0"))) << updates[0].event;
}

TEST_F(MeasurementLifecycleEndToEndTest, UserPropertiesAndTheUserIDAreStoredAndJoinLaterMetadata) {
  replies({analyticsCall("setUserProperty", {"favourite_food", "pizza"})});
  stopHost();
  EXPECT_EQ(sql("SELECT origin || '|' || value FROM user_attributes WHERE name = "
                "'favourite_food'"),
            "app|pizza\n");
  replies({analyticsCall("setUserProperty", {"favourite_food", nullptr}),
           analyticsCall("setUserProperty", {std::string(25, 'p'), "x"}),
           logEventCall("after_errors")});
  waitForEvent("after_errors");
  stopHost();
  EXPECT_EQ(sql("SELECT count(*) FROM user_attributes WHERE name = 'favourite_food'"), "0\n");
  const auto errors = storedNamed("_err");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(contains(errors[0].event, intParam("_err", 6))) << errors[0].event;

  // Properties and events take different queues: the properties are stored (host stopped) first.
  replies({analyticsCall("setUserId", {"u-1"}),
           analyticsCall("setUserProperty", {"favourite_food", "pizza"})});
  stopHost();
  replies({logEventCall("with_properties")});
  waitForEvent("with_properties");
  stopHost();
  EXPECT_EQ(sql("SELECT value FROM user_attributes WHERE name = '_id'"), "u-1\n");
  const auto rows = storedNamed("with_properties");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(contains(rows[0].metadata, "string_value: \"u-1\"")) << rows[0].metadata;
  EXPECT_TRUE(contains(rows[0].metadata, "string_value: \"pizza\"")) << rows[0].metadata;
}

TEST_F(MeasurementLifecycleEndToEndTest,
       AdPersonalizationConsentKeepsTheNonPersonalizedAdsProperty) {
  const struct {
    bool granted;
    const char* npa;
  } cases[] = {{false, "1\n"}, {true, "0\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.granted);
    replies({analyticsCall("setConsent", {{{"adPersonalizationSignalsConsentGranted", c.granted}}}),
             logEventCall("after_consent")});
    waitForEvent("after_consent");
    stopHost();
    EXPECT_EQ(sql("SELECT value FROM user_attributes WHERE name = '_npa'"), c.npa);
    EXPECT_EQ(persisted("/ziriza/measurement/allow_personalized_ads"),
              c.granted ? "True" : "False");
  }
}

TEST_F(MeasurementLifecycleEndToEndTest, AResetWipesTheDataAndLogsAFreshFirstOpen) {
  const auto before = replies({analyticsCall("getAppInstanceId", json::array()),
                               analyticsCall("setUserProperty", {"favourite_food", "pizza"}),
                               logEventCall("before_reset")});
  waitForEvent("before_reset");
  const auto after = replies({analyticsCall("resetAnalyticsData", json::array()),
                              analyticsCall("getAppInstanceId", json::array())});
  for (const auto until = platform::testing::patienceDeadline(kPatienceSeconds);
       std::chrono::steady_clock::now() < until && !contains(host_->log(), "I-ACS023168");)
    usleep(100000);
  const std::string log = host_->log();
  stopHost();
  EXPECT_TRUE(contains(log, "I-ACS023171")) << log;
  EXPECT_TRUE(contains(log, "I-ACS023168")) << log;
  ASSERT_TRUE(before[0][0].is_string() && after[1][0].is_string());
  EXPECT_NE(before[0][0], after[1][0]);
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = 'before_reset'"), "0\n");
  EXPECT_EQ(sql("SELECT count(*) FROM user_attributes WHERE name = 'favourite_food'"), "0\n");
  const auto firstOpen = storedNamed("_f");
  ASSERT_EQ(firstOpen.size(), 1u);
  EXPECT_TRUE(contains(firstOpen[0].event, stringParam("_pduz", kMeasurementAppID)))
      << firstOpen[0].event;
  EXPECT_TRUE(contains(firstOpen[0].event, intParam("_pfo", 0))) << firstOpen[0].event;
}

// A reset draws a new app instance identifier, and so does a start that wipes the data for a
// changed app ID, however soon the identifier is asked for again: the file still holds the one
// removed until the timed write about a second later, and it is never taken back from there. A
// reset asked for while storage is denied stays that reset when consent is granted before its
// queued work runs (an on-device conversion call holds the queue half a second): the identifier
// answered after the grant is a new one, and the same a second later.
TEST_F(MeasurementLifecycleEndToEndTest, AResetOrAChangedAppIDDrawsANewAppInstanceID) {
  struct Case {
    const char* name;
    std::function<json()> removeAndAsk;  // the identifier answered after the removal
  };
  const auto resetWhileDeniedThenGrant = [&](std::vector<json> before) {
    before.push_back(analyticsCall("setConsent", {{{"analyticsStorageConsentGranted", false}}}));
    before.push_back(analyticsCall("resetAnalyticsData", json::array()));
    replies(before);
    usleep(300000);
    return replies({analyticsCall("setConsent", {{{"analyticsStorageConsentGranted", true}}}),
                    analyticsCall("getAppInstanceId", json::array())})
        .back();
  };
  const Case cases[] = {
      {"a reset while storage is denied, granted 0.3 s later",
       [&] { return resetWhileDeniedThenGrant({}); }},
      {"an on-device conversion call, then a reset while storage is denied, granted 0.3 s later",
       [&] {
         return resetWhileDeniedThenGrant(
             {analyticsCall("initiateOnDeviceConversionMeasurement",
                            {{{"emailAddress", "someone@example.org"}}})});
       }},
      {"a start with another app ID",
       [&] {
         stopHost();
         const std::string file = (bundle_ / "Resources" / "ZirizaService-Info.plist").string();
         auto options = platform::readPropertyListFile(file);
         EXPECT_TRUE(options && options->isMap());
         platform::ValueMap changed = options ? options->asMap() : platform::ValueMap{};
         changed[Value("ZIRIZA_APP_ID")] = Value("1:1234567890:ios:fedcba9876543210");
         platform::writePropertyListFile(file, Value(std::move(changed)),
                                         platform::PropertyListFormat::Xml);
         startHost();
         // The wipe has begun: it removes the identifier before anything else.
         EXPECT_TRUE(awaitLogged("Analytics data will reset due to change in Ziriza App ID"))
             << hostLog();
         EXPECT_TRUE(awaitLogged("Resetting App Measurement data")) << hostLog();
         return appInstanceID();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json before = firstStartsAppInstanceID();
    const json after = c.removeAndAsk();
    // The one answered is the one kept, not one answered for a moment.
    usleep(1000000);
    const json again = appInstanceID();
    const std::string log = hostLog();
    stopHost();
    ASSERT_TRUE(before[0].is_string() && after[0].is_string()) << before << after << "\n" << log;
    EXPECT_NE(before[0], after[0]) << log;
    EXPECT_EQ(again, after) << log;
    EXPECT_FALSE(contains(log, "Failed to reset Analytics data")) << log;
    EXPECT_FALSE(contains(log, "Cannot reset with an empty app instance ID")) << log;
    // The file holds the new one.
    EXPECT_EQ(persisted("/ziriza/measurement/app_instance_id"), after[0].get<std::string>());
  }
}

// A reset answered is kept whatever ends the host right after it: a crash (SIGKILL) before its
// queued work ran, while it runs or before the timed write, or the orderly exit. The next start
// never answers the identifier the reset removed, whether storage was granted at the reset or
// denied (and granted at the next start), and finishes it whatever the collection state: with
// collection off (the application's choice, kept) the answer comes at once, not after the
// reads' bound.
TEST_F(MeasurementLifecycleEndToEndTest, AResetIsKeptThroughACrashOrAnExitRightAfterIt) {
  struct Case {
    const char* name;
    bool denied;                 // analytics storage denied at the reset
    int signal;                  // what ends the host
    useconds_t after;            // between the reset's answer and the signal
    bool collectionOff = false;  // turned off before the reset, for this start and the next
  };
  const Case cases[] = {
      {"granted, killed 0.2 s after", false, SIGKILL, 200000},
      {"granted, killed 0.6 s after", false, SIGKILL, 600000},
      {"denied, killed 0.2 s after", true, SIGKILL, 200000},
      {"denied, killed 0.6 s after", true, SIGKILL, 600000},
      {"granted, stopped at once", false, SIGTERM, 0},
      {"denied, stopped at once", true, SIGTERM, 0},
      {"granted, killed before its work ran, collection off", false, SIGKILL, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json before = firstStartsAppInstanceID();
    std::vector<json> reset;
    if (c.collectionOff) {
      reset.push_back(analyticsCall("setAnalyticsCollectionEnabled", {false}));
      // Holds the reset's work half a second: the kill comes before it ran.
      reset.push_back(analyticsCall("initiateOnDeviceConversionMeasurement",
                                    {{{"emailAddress", "someone@example.org"}}}));
    }
    if (c.denied)
      reset.push_back(analyticsCall("setConsent", {{{"analyticsStorageConsentGranted", false}}}));
    reset.push_back(analyticsCall("resetAnalyticsData", json::array()));
    replies(reset);
    usleep(c.after);
    if (c.signal == SIGKILL) {
      killHost();
    } else {
      stopHost();
    }
    const std::string resetLog = hostLog();
    startHost();
    if (c.collectionOff) {
      // Serving first, on a channel of no plugin: the read timed below holds no start of the
      // host, which a loaded machine may make longer than the reads' bound.
      const PeerRun serving = runPeer(
          *host_, {json{{"op", "send"}, {"channel", "no.such.channel"}, {"message", nullptr}}});
      EXPECT_EQ(serving.exitCode, 0) << serving.errors << hostLog();
    }
    const auto asked = std::chrono::steady_clock::now();
    const json after =
        c.denied
            ? replies({analyticsCall("setConsent", {{{"analyticsStorageConsentGranted", true}}}),
                       analyticsCall("getAppInstanceId", json::array())})
                  .back()
            : appInstanceID();
    // Answered without waiting out the reads' bound (10 s from the read): the machine's time
    // (the peer's start, its connection) is allowed, never as much as reaches the bound.
    if (c.collectionOff) {
      constexpr double kReadsBoundSeconds = 10;
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - asked;
      EXPECT_LT(took.count(), boundBelow(0, kReadsBoundSeconds)) << hostLog();
    }
    const std::string log = hostLog();
    stopHost();
    ASSERT_TRUE(before[0].is_string() && after[0].is_string()) << before << after << "\n"
                                                               << resetLog << "\n"
                                                               << log;
    EXPECT_NE(before[0], after[0]) << resetLog << "\n" << log;
    EXPECT_EQ(persisted("/ziriza/measurement/app_instance_id"), after[0].get<std::string>());
  }
}

}  // namespace
}  // namespace lumora::e2e
