// The road of an event from the facade into the measurement database, on a real database under
// the mock clock: stored rows, their metadata, default parameters, error events, the daily
// limits, the allow list, debug mode and the subscription de-duplication.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "measurement/engine/apm_analytics.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/model/apm_app_metadata.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_event.h"
#include "measurement/model/apm_event_aggregates.h"
#include "measurement/model/apm_identity.h"
#include "measurement/model/apm_remote_config.h"
#include "measurement/model/apm_user_attribute.h"
#include "measurement/model/apm_utilities.h"
#include "measurement/model/apmp_event_editing.h"
#include "platform/sqlite/testing/raw_connection.h"

namespace {

namespace B = apmpb_field::MeasurementBundle;
using platform::Value;
using platform::ValueMap;

using engine_testing::kAppID;

// One row as the tests see it. The first three fields come from the engine's own reading of the
// row, while realtime is filled in afterwards from a direct query of the table.
struct StoredEvent {
  std::string name;
  ValueMap parameters;
  std::int64_t fingerprint;
  bool realtime;
};

class EventRoadTest : public engine_testing::EngineTest {
 protected:
  // The debug switch sits on the shared process monitor, not on the fixture, so a test that turned
  // it on would otherwise mark the events of the tests after it.
  ~EventRoadTest() override { APMProcessMonitor()->setDebugModeEnabled(false); }

  void start(const ValueMap& options = {}) {
    APMAnalytics::startWithAppID(kAppID, "fa", options);
    env_.runUntilIdle();
    ASSERT_TRUE(core());
    ASSERT_TRUE(core()->database());
    // Clears what the start itself has logged, so the tests can expect exact row counts for their
    // own events.
    dropLaunchEvents();
  }

  // Runs `body` on the worker queue and waits for it (and all it queued) to finish.
  void onWorker(std::function<void()> body) {
    core()->scheduler()->scheduleOnWorkerQueueBlockID("test", std::move(body));
    env_.runUntilIdle();
  }

  // Applies the settings on the worker, as version 1 of a configuration for the test's app. The
  // check on updated matters: with a refused configuration the limit tests would run against the
  // built-in limits.
  void settings(const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto config = measurementConfigWithSettings(kAppID, 1, pairs);
    bool updated = false;
    onWorker([&] { updated = core()->remoteConfigInstance()->updateMeasurementConfig(config); });
    ASSERT_TRUE(updated);
  }

  // Reads the rows through the engine, then takes the real-time flags from SQLite directly and
  // pairs the two by position. This relies on both readings giving the rows in the same order,
  // hence the ORDER BY rowid.
  std::vector<StoredEvent> stored() {
    std::vector<StoredEvent> out;
    onWorker([&] {
      platform::ErrorPtr error;
      const auto rows = core()->database()->allRawEventsWithError(&error);
      ASSERT_TRUE(rows);
      for (const auto& raw : *rows) {
        auto event = APMEvent::initWithEventProto(*raw->rawEvent());
        ASSERT_TRUE(event);
        out.push_back({event->name(), event->parameters(), raw->metadataFingerprint(), false});
      }
    });
    platform::sqlite::testing::RawConnection raw(APMFilePathForDatabaseName(APMDatabaseFileName));
    const auto flags = raw.rows("SELECT is_realtime FROM raw_events ORDER BY rowid");
    std::size_t i = 0;
    // Each character other than a line break is one flag: "1\n0" marks the first event real-time
    // and the second not. The bound on i keeps surplus flags from writing past the vector.
    for (std::size_t p = 0; p < flags.size() && i < out.size(); ++p) {
      if (flags[p] == '\n') continue;
      out[i++].realtime = flags[p] == '1';
    }
    return out;
  }

  std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    for (const auto& e : stored())
      names.push_back(e.name);
    return names;
  }

  // Fetches the metadata an event points to by its fingerprint. The result is null when no such
  // row is found, so callers assert on it before reading fields.
  std::shared_ptr<APMPBMeasurementBundle> metadata(std::int64_t fingerprint) {
    std::shared_ptr<APMPBMeasurementBundle> bundle;
    onWorker([&] {
      platform::ErrorPtr error;
      bundle = core()->database()->queryRawEventsMetadataWithFingerprint(fingerprint, &error);
    });
    return bundle;
  }

  std::shared_ptr<APMDailyCounts> counts() {
    std::shared_ptr<APMDailyCounts> out;
    onWorker([&] {
      platform::ErrorPtr error;
      out = core()->database()->dailyCounts(&error);
    });
    return out;
  }

  // Counts the table itself rather than the fingerprints of the events, so a metadata row that no
  // event points to would show up as well.
  std::int64_t metadataRows() {
    platform::sqlite::testing::RawConnection raw(APMFilePathForDatabaseName(APMDatabaseFileName));
    return std::stoll(raw.firstText("SELECT COUNT(*) FROM raw_events_metadata"));
  }

  // A missing parameter gives a null Value, so comparing the result with Value() is how the tests
  // check that a parameter is absent.
  static Value param(const StoredEvent& event, const std::string& name) {
    const auto found = event.parameters.find(Value(name));
    return found == event.parameters.end() ? Value() : found->second;
  }
};

TEST_F(EventRoadTest, AnEventLoggedThroughTheFacadeIsStoredWithItsMetadata) {
  start();
  APMAnalytics::logEventWithName("level_up", ValueMap{{Value("level"), Value(std::int64_t{7})},
                                                      {Value("character"), Value("mage")}});
  env_.runUntilIdle();
  const auto events = stored();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "level_up");
  EXPECT_EQ(param(events[0], "level"), Value(std::int64_t{7}));
  EXPECT_EQ(param(events[0], "character"), Value("mage"));
  // The caller did not pass "_o": it is added on the road, and the test checks that it names the
  // app as the event's origin.
  EXPECT_EQ(param(events[0], "_o"), Value("app"));

  const auto bundle = metadata(events[0].fingerprint);
  ASSERT_TRUE(bundle);
  // The row's key is the low 64 bits of the MD5 of the stored message.
  const auto bytes = bundle->protoBuffer();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(static_cast<std::int64_t>(apm_64LSBMD5(*bytes)), events[0].fingerprint);
  EXPECT_EQ(NANOGetInt32(bundle.get(), B::kProtocolVersion), 1);
  EXPECT_EQ(NANOGetString(bundle.get(), B::kPlatform), "macos");
  // No consent has been set yet, which leaves the last two places as dashes. The consent test
  // below shows them filled: "G111" with both storages granted and "G110" once analytics storage
  // is denied.
  EXPECT_EQ(NANOGetString(bundle.get(), B::kConsentSignals), "G1--");
  EXPECT_EQ(NANOGetInt64(bundle.get(), B::kLibraryVersion), 111500);
  const auto instanceID = core()->identity()->appInstanceID();
  ASSERT_TRUE(instanceID);
  EXPECT_EQ(NANOGetString(bundle.get(), B::kAppInstanceId), *instanceID);
}

// Two events in the starting state share one metadata row, and each of the two consent changes
// brings a new one, so four events end up with three rows.
TEST_F(EventRoadTest, EventsShareAMetadataRowUntilTheConsentStateChanges) {
  start();
  const auto logOne = [&] {
    APMAnalytics::logEventWithName("level_up", {});
    env_.runUntilIdle();
  };
  logOne();
  logOne();
  EXPECT_EQ(metadataRows(), 1);

  APMAnalytics::setConsent(ValueMap{{Value("ad_storage"), Value("granted")},
                                    {Value("analytics_storage"), Value("granted")}});
  env_.runUntilIdle();
  logOne();
  // Only analytics storage is named here, so the earlier grant for ad storage has to persist: the
  // expected signals are "G110". The app instance ID must also disappear from the metadata in this
  // state.
  APMAnalytics::setConsent(ValueMap{{Value("analytics_storage"), Value("denied")}});
  env_.runUntilIdle();
  logOne();

  const auto events = stored();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].fingerprint, events[1].fingerprint);
  EXPECT_EQ(metadataRows(), 3);
  const auto granted = metadata(events[2].fingerprint);
  const auto denied = metadata(events[3].fingerprint);
  ASSERT_TRUE(granted && denied);
  EXPECT_EQ(NANOGetString(granted.get(), B::kConsentSignals), "G111");
  EXPECT_TRUE(NANOHasField(granted.get(), B::kAppInstanceId));
  EXPECT_EQ(NANOGetString(denied.get(), B::kConsentSignals), "G110");
  EXPECT_FALSE(NANOHasField(denied.get(), B::kAppInstanceId));
}

// The metadata of an event is kept and reused for the next event while nothing it is made of
// changed: each stored event must still carry the metadata the state at its write makes.
TEST_F(EventRoadTest, EachEventCarriesTheMetadataOfTheStateItWasWrittenIn) {
  start();
  // The fingerprint of the metadata made afresh from the state now.
  const auto fresh = [&] {
    std::int64_t out = 0;
    onWorker([&] {
      platform::ErrorPtr error;
      const auto attributes = core()->database()->userAttributesIncludingInternal(true, &error);
      ASSERT_TRUE(attributes);
      const auto bundle = core()->createRawEventMetadataWithUserAttributes(*attributes);
      ASSERT_TRUE(bundle);
      const auto bytes = bundle->protoBuffer();
      ASSERT_TRUE(bytes);
      out = static_cast<std::int64_t>(apm_64LSBMD5(*bytes));
    });
    return out;
  };
  // Changes the on-device value directly in the database, past the facade, so the test also covers
  // a change the engine's entry points never see. No value means the stored one is deleted.
  const auto setODM = [&](const std::optional<std::string>& value) {
    onWorker([&] {
      platform::ErrorPtr error;
      auto* db = core()->database().get();
      if (value) {
        EXPECT_TRUE(db->updateODMValue(*value, APMDatabaseODM1Value, 1'700'000'000, &error));
      } else {
        EXPECT_TRUE(db->deleteODMValueWithName(APMDatabaseODM1Value, &error));
      }
    });
  };
  // Each entry changes one input of the metadata, or nothing. The idle steps check that the reuse
  // itself keeps the fingerprint, and the steps that undo a change check that no outdated metadata
  // comes back.
  const struct {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"first event", [] {}},
      {"nothing changed", [] {}},
      {"a user property set", [] { APMAnalytics::setUserPropertyString("gold", "tier"); }},
      {"nothing changed after it", [] {}},
      {"the property set to another value",
       [] { APMAnalytics::setUserPropertyString("silver", "tier"); }},
      {"the user ID set", [] { APMAnalytics::setUserID("player-1"); }},
      {"an on-device value stored", [&] { setODM("abc"); }},
      {"the on-device value changed", [&] { setODM("abd"); }},
      {"the on-device value gone", [&] { setODM(std::nullopt); }},
      {"storage granted",
       [] {
         APMAnalytics::setConsent(ValueMap{{Value("ad_storage"), Value("granted")},
                                           {Value("analytics_storage"), Value("granted")}});
       }},
      {"analytics storage denied",
       [] {
         APMAnalytics::setConsent(ValueMap{{Value("analytics_storage"), Value("denied")}});
       }},
      {"analytics storage granted again",
       [] {
         APMAnalytics::setConsent(ValueMap{{Value("analytics_storage"), Value("granted")}});
       }},
      {"the properties removed",
       [] {
         APMAnalytics::setUserPropertyString(std::nullopt, "tier");
         APMAnalytics::setUserID(std::nullopt);
       }},
  };
  std::vector<std::int64_t> expected;
  for (const auto& step : steps) {
    step.change();
    env_.runUntilIdle();
    APMAnalytics::logEventWithName("level_up", {});
    env_.runUntilIdle();
    // Taken right after the step's event and before the next change, so each expected fingerprint
    // belongs to the same state as the event at the same index.
    expected.push_back(fresh());
  }
  std::vector<std::int64_t> fingerprints;
  // Other events may be stored along the way, so only "level_up" is compared. The size check after
  // it makes sure that the remaining list lines up with the steps one to one.
  for (const auto& event : stored()) {
    if (event.name == "level_up") fingerprints.push_back(event.fingerprint);
  }
  ASSERT_EQ(fingerprints.size(), std::size(steps));
  std::set<std::int64_t> distinct;
  for (std::size_t i = 0; i < fingerprints.size(); ++i) {
    EXPECT_EQ(fingerprints[i], expected[i]) << steps[i].what;
    distinct.insert(fingerprints[i]);
    ASSERT_TRUE(metadata(fingerprints[i])) << steps[i].what;
  }
  // The changes above do change the metadata (else the table proves nothing).
  EXPECT_EQ(fingerprints[0], fingerprints[1]);
  EXPECT_NE(fingerprints[1], fingerprints[2]);
  EXPECT_EQ(fingerprints[2], fingerprints[3]);
  // Indexes follow the step table: 5 is the user ID, 6 the first on-device value and 7 its change.
  // These two lines prove that an on-device value is part of the metadata at all.
  EXPECT_NE(fingerprints[6], fingerprints[5]);
  EXPECT_NE(fingerprints[7], fingerprints[6]);
  // Thirteen steps do not give thirteen states: two change nothing, deleting the on-device value
  // may bring back step 5, and granting again may bring back step 9. A lower bound allows for such
  // returns.
  EXPECT_GE(distinct.size(), 8u);
}

// Four events log the life of the defaults: before any are set, with both set, after one is erased
// by a null, and after all are cleared.
TEST_F(EventRoadTest, DefaultParametersJoinLaterEventsUnderTheEventsOwnKeys) {
  start();
  const auto logLevelUp = [&] {
    APMAnalytics::logEventWithName("level_up", ValueMap{{Value("level"), Value(std::int64_t{7})}});
    env_.runUntilIdle();
  };
  APMAnalytics::logEventWithName("before", {});
  APMAnalytics::setDefaultEventParameters(
      ValueMap{{Value("tier"), Value("gold")}, {Value("level"), Value(std::int64_t{1})}});
  env_.runUntilIdle();
  logLevelUp();
  // Erases only the default for "tier"; the one for "level" stays stored. The next event brings
  // its own level of 7, which hides that default of 1, so this event alone cannot show what became
  // of it.
  APMAnalytics::setDefaultEventParameters(ValueMap{{Value("tier"), Value()}});
  env_.runUntilIdle();
  logLevelUp();
  APMAnalytics::setDefaultEventParameters(std::nullopt);
  env_.runUntilIdle();
  APMAnalytics::logEventWithName("after", {});
  env_.runUntilIdle();

  const auto events = stored();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(param(events[0], "tier"), Value());  // the app had logged: no backfill
  EXPECT_EQ(param(events[1], "tier"), Value("gold"));
  EXPECT_EQ(param(events[1], "level"), Value(std::int64_t{7}));
  EXPECT_EQ(param(events[2], "tier"), Value());
  EXPECT_EQ(param(events[2], "level"), Value(std::int64_t{7}));
  // "after" brings no level of its own, so a null here proves that nullopt has cleared the default
  // level of 1 that survived the previous call.
  EXPECT_EQ(param(events[3], "level"), Value());
  EXPECT_EQ(param(events[3], "tier"), Value());
}

// Each case expects a single row, which shows two things at once: the refused event is absent, and
// its error event is present with the code for that kind of name.
TEST_F(EventRoadTest, RefusedPublicNamesStoreAnErrorEventInstead) {
  const struct {
    std::string name;
    std::int64_t code;
  } cases[] = {{"session_start", 13}, {std::string(41, 'a'), 2}, {"_internal", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh engine, so a row left by the case before cannot stand in for
    // the expected one.
    resetEngineState();
    start();
    APMAnalytics::logEventWithName(c.name, {});
    env_.runUntilIdle();
    const auto events = stored();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "_err");
    EXPECT_EQ(param(events[0], "_err"), Value(c.code));
  }
}

// A value too long for its property is refused with "_err" 7 naming the property ("_id" for the
// user ID) and giving the value's length in code points; no part of the value is sent.
TEST_F(EventRoadTest, ATooLongPropertyValueIsReportedByNameAndLengthAndNeverStored) {
  std::string emoji;  // 36 four-byte code points: 144 bytes, within the 36-code-point limit
  for (int i = 0; i < 36; ++i)
    emoji += "\xF0\x9F\x98\x80";
  const std::string longID(257, '7');
  const struct {
    const char* what;
    std::function<void()> earlier;  // sets what a refused value must leave in place
    std::function<void()> attempt;
    std::string name;
    std::optional<std::string> stored;  // what the property holds afterwards
    std::int64_t errorLength;           // "_el" of the error event; 0 for none
  } cases[] = {
      {"36 four-byte code points are kept", [] {},
       [&] { APMAnalytics::setUserPropertyString(emoji, "tier"); }, "tier", emoji, 0},
      {"37 ASCII characters are refused", [] {},
       [] { APMAnalytics::setUserPropertyString(std::string(37, 'g'), "tier"); }, "tier",
       std::nullopt, 37},
      {"a refused value leaves the earlier one",
       [] { APMAnalytics::setUserPropertyString("gold", "a_name_of_24_characters_"); },
       [] {
         APMAnalytics::setUserPropertyString(std::string(40, 's'), "a_name_of_24_characters_");
       },
       "a_name_of_24_characters_", "gold", 40},
      {"a user ID of 256 characters is kept", [] { APMAnalytics::setUserID("player-1"); },
       [] { APMAnalytics::setUserID(std::string(256, '7')); }, "_id", std::string(256, '7'), 0},
      {"a user ID of 257 characters is refused", [] { APMAnalytics::setUserID("player-1"); },
       [&] { APMAnalytics::setUserID(longID); }, "_id", "player-1", 257},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    resetEngineState();
    start();
    c.earlier();
    env_.runUntilIdle();
    // Drops the rows the earlier value may have caused, so whatever is stored afterwards comes
    // from the attempt alone.
    dropLaunchEvents();
    c.attempt();
    env_.runUntilIdle();

    std::optional<std::string> held;
    onWorker([&] {
      platform::ErrorPtr error;
      if (const auto attribute = core()->database()->userAttributeWithName(c.name, &error)) {
        // held stays empty when the property is missing or holds no string, which is what a case
        // without a stored value expects.
        if (const auto* text = attribute->value().stringValue()) held = *text;
      }
    });
    EXPECT_EQ(held, c.stored);

    const auto events = stored();
    if (c.errorLength == 0) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "_err");
    EXPECT_EQ(param(events[0], "_err"), Value(std::int64_t{7}));
    EXPECT_EQ(param(events[0], "_ev"), Value(c.name));
    // The reported length is that of the refused value: 40 for the forty letters tried over
    // "gold", not the 4 of the value that stays.
    EXPECT_EQ(param(events[0], "_el"), Value(c.errorLength));
  }
}

// Covers the switch twice: in the running engine, where the dropped event is reported, and after a
// simulated restart, where nothing but the persisted setting can keep collection off.
TEST_F(EventRoadTest, NothingIsStoredWhileCollectionIsOffAndAfterARestart) {
  start();
  APMAnalytics::setAnalyticsEnabled(false, true);
  env_.runUntilIdle();
  APMAnalytics::logEventWithName("level_up", {});
  env_.runUntilIdle();
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(reported(23049));

  // A new process: the persisted setting keeps collection off.
  ZEVOveverizuru::resetSharedInstanceForTesting();
  APMAnalytics::resetForTesting();
  env_.runUntilIdle();
  APMAnalytics::startWithAppID(kAppID, "fa", {});
  env_.runUntilIdle();
  ASSERT_TRUE(core());
  APMAnalytics::logEventWithName("level_up", {});
  env_.runUntilIdle();
  EXPECT_FALSE(core()->isEnabled());
  platform::sqlite::testing::RawConnection raw(APMFilePathForDatabaseName(APMDatabaseFileName));
  EXPECT_EQ(raw.firstText("SELECT COUNT(*) FROM raw_events"), "0");
}

// Presets the day's count, writes one event and looks for the warning. With a limit of 10 it comes
// at 10 and then every 1000 events: 1010 and 2010 warn, while 11, 1009 and 2011 are refused in
// silence.
TEST_F(EventRoadTest, OverallDailyLimitWarnsEveryThousandEventsPastIt) {
  start();
  settings({{"measurement.upload.max_events_per_day", "10"}});
  const struct {
    std::int32_t storedCount;
    bool warned;
  } cases[] = {{9, false},   {10, true},   {11, false},  {1009, false},
               {1010, true}, {2010, true}, {2011, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storedCount);
    onWorker([&] {
      auto db = core()->database();
      const auto day = db->currentDayNumber();
      // Overwrites the whole row for today, so each case starts from its own count whatever the
      // case before added.
      const auto preset = APMDailyCounts::initWithDay(day, 0, c.storedCount, 0, 0, 0, 0);
      platform::ErrorPtr error;
      ASSERT_TRUE(db->updateDailyCounts(preset.get(), &error));
    });
    clearReports();
    // An error event is refused as well once the overall limit is reached.
    onWorker([&] {
      // Enters below the allow list, defaults and listeners, straight at the writing step, so the
      // daily limit is the only thing under test here.
      core()->writeFilteredEventOnWorkerQueue(APMEvent::initWithOrigin(
          "auto", false, "_err", env_.now(), 0, ValueMap{{Value("_err"), Value(std::int64_t{3})}}));
    });
    EXPECT_EQ(reported(23055), c.warned);
    const auto after = counts();
    ASSERT_TRUE(after);
    // The count rises by one for refused events too. Without that it would stand still at the
    // limit, and the next warning a thousand events later could not come.
    EXPECT_EQ(after->allEventsCount(), c.storedCount + 1);
  }
  platform::sqlite::testing::RawConnection raw(APMFilePathForDatabaseName(APMDatabaseFileName));
  EXPECT_EQ(raw.firstText("SELECT COUNT(*) FROM raw_events"), "1");  // only the first (9 < 10)
}

// The public limit is 5 and already reached, while the overall count is 20. The refused event
// takes the public count to 6 but leaves the overall one at 20, since it was not stored.
TEST_F(EventRoadTest, APublicEventRefusedBelowTheOverallLimitIsCountedButNotStored) {
  start();
  settings({{"measurement.upload.max_public_events_per_day", "5"}});
  std::shared_ptr<APMDailyCounts> inside;
  onWorker([&] {
    auto db = core()->database();
    const auto preset = APMDailyCounts::initWithDay(db->currentDayNumber(), 0, 20, 5, 0, 0, 0);
    platform::ErrorPtr error;
    ASSERT_TRUE(db->updateDailyCounts(preset.get(), &error));
    core()->writeFilteredEventOnWorkerQueue(
        APMEvent::initWithOrigin("app", true, "level_up", env_.now(), 0, {}));
    // Read before the error event it asked for reaches the worker.
    inside = db->dailyCounts(&error);
  });
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->allEventsCount(), 20);
  EXPECT_EQ(inside->publicEventsCount(), 6);
  EXPECT_TRUE(reported(23057));
  const auto events = stored();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "_err");
  EXPECT_EQ(param(events[0], "_err"), Value(std::int64_t{16}));
}

// The event counts as one and its three items as one each, which makes 4 in both the overall and
// the public count.
TEST_F(EventRoadTest, ArrayParametersCountTheirItemsTowardTheDailyCounts) {
  start();
  platform::ValueList items;
  for (int i = 0; i < 3; ++i)
    items.emplace_back(ValueMap{{Value("item_id"), Value("sku" + std::to_string(i))}});
  // The start may already have counted events for today, so the test compares the difference and
  // not the totals.
  const auto before = counts();
  ASSERT_TRUE(before);
  APMAnalytics::logEventWithName("view_item_list", ValueMap{{Value("items"), Value(items)}});
  env_.runUntilIdle();
  ASSERT_EQ(storedNames(), std::vector<std::string>{"view_item_list"});
  const auto after = counts();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->allEventsCount() - before->allEventsCount(), 4);
  EXPECT_EQ(after->publicEventsCount() - before->publicEventsCount(), 4);
}

// Fills the table with exactly 500 known names, name_0 to name_499, against a limit of 500. A new
// name must then be refused, while "name_7", already among them, must still pass.
TEST_F(EventRoadTest, ANewPublicNameBeyondTheNameLimitIsRefusedWithErrorEightKnownNamesGoOn) {
  start();
  // The lowest limit the configuration allows, so the aggregates table (which holds at most 2000
  // names of any kind) still has room for the error event.
  settings({{"measurement.upload.max_event_name_cardinality", "500"}});
  onWorker([&] {
    auto db = core()->database();
    // One transaction covers all 500 inserts. A failed insert makes the block return false, and
    // the surrounding assertion then ends the setup.
    ASSERT_TRUE(db->performTransaction([&] {
      platform::ErrorPtr error;
      for (int i = 0; i < 500; ++i) {
        const auto aggregate =
            APMEventAggregates::initWithName("name_" + std::to_string(i), 0, 0, 0, 0);
        if (!db->updateEventAggregates(aggregate.get(), &error)) return false;
      }
      return true;
    }));
  });
  APMAnalytics::logEventWithName("one_too_many", {});
  APMAnalytics::logEventWithName("name_7", {});
  env_.runUntilIdle();
  EXPECT_TRUE(reported(23065));
  // The error event enters through the internal-event entry, so it may be stored before or after
  // "name_7": only that both are stored, and nothing else, is fixed.
  auto events = stored();
  ASSERT_EQ(events.size(), 2u);
  if (events[0].name == "_err") std::swap(events[0], events[1]);
  EXPECT_EQ(events[0].name, "name_7");
  EXPECT_EQ(events[1].name, "_err");
  EXPECT_EQ(param(events[1], "_err"), Value(std::int64_t{8}));
}

// Logs one public and one internal event, since the marks must reach both kinds. Each is checked
// in two places: the real-time flag of the row and the "_dbg" and "_r" parameters inside the
// event.
TEST_F(EventRoadTest, DebugModeMarksEveryEventRealTimeAndDebug) {
  start();
  APMProcessMonitor()->setDebugModeEnabled(true);
  APMAnalytics::logEventWithName("level_up", {});
  APMAnalytics::logInternalEventWithOrigin("auto", "_internal_thing", {});
  env_.runUntilIdle();
  const auto events = stored();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    SCOPED_TRACE(e.name);
    EXPECT_TRUE(e.realtime);
    EXPECT_EQ(param(e, "_dbg"), Value(std::int64_t{1}));
    EXPECT_EQ(param(e, "_r"), Value(std::int64_t{1}));
  }
  EXPECT_TRUE(reported(23073));
}

// The list goes straight to the core, so the facade is never started here and the events are
// logged through core() as well.
TEST_F(EventRoadTest, TheAllowListMarksAllowedEventsAndDropsTheRest) {
  ZEVOveverizuru::initializeSharedInstanceWithAppID(kAppID, true, false,
                                                    std::vector<std::string>{"level_up"});
  env_.runUntilIdle();
  ASSERT_TRUE(core());
  // The start's own first open is not on the list either.
  dropLaunchEvents();
  // The start's own dropped event has raised 23174 too. Without this the count at the end would be
  // more than the two that "other" and "_s" cause.
  clearReports();
  for (const char* name : {"level_up", "other", "_s"}) {
    // Names with a leading underscore are passed as internal events, so the list is tried against
    // both kinds: "other" as a public event and "_s" as an internal one.
    core()->logEventWithOrigin("app", name[0] != '_', name, {}, env_.now(), true, false, false,
                               nullptr, {});
  }
  env_.runUntilIdle();
  const auto events = stored();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "level_up");
  EXPECT_EQ(param(events[0], "za_safelisted"), Value(std::int64_t{1}));
  const auto all = codes();
  EXPECT_EQ(std::count(all.begin(), all.end(), 23174), 2);
}

// First checks that a single event gives one schedule update, then that three events waiting
// together also give one, even though the last of them is dropped.
TEST_F(EventRoadTest, EventsWaitingOnTheWorkerUpdateTheUploadScheduleOnceAfterTheLast) {
  ZEVOveverizuru::initializeSharedInstanceWithAppID(kAppID, true, false,
                                                    std::vector<std::string>{"level_up"});
  env_.runUntilIdle();
  ASSERT_TRUE(core());
  // Every pass of the schedule update ends in one of these reports.
  const auto scheduleUpdates = [&] {
    const auto all = codes();
    return std::count_if(all.begin(), all.end(),
                         [](std::int64_t code) { return code >= 23023 && code <= 23028; });
  };
  const auto log = [&](const char* name) {
    core()->logEventWithOrigin("app", true, name, {}, env_.now(), true, false, false, nullptr, {});
  };

  clearReports();
  log("level_up");
  env_.runUntilIdle();
  EXPECT_EQ(scheduleUpdates(), 1);

  // Three events queued behind a busy worker; the last one is dropped by the allow list before
  // the end of its road, and still settles the update the others left to it.
  std::promise<void> gate;
  // The shared future can be copied into the task, as a std::function requires. While the task
  // waits, the three events pile up behind it, so each sees the true number still waiting when its
  // turn comes.
  auto opened = gate.get_future().share();
  core()->scheduler()->scheduleOnWorkerQueueBlockID("gate", [opened] { opened.wait(); });
  for (const char* name : {"level_up", "level_up", "other"})
    log(name);
  // Cleared while the worker is still held, so only reports of the three waiting events are
  // counted. The gate has to open before runUntilIdle, which waits for the worker to finish.
  clearReports();
  gate.set_value();
  env_.runUntilIdle();
  // The first of the three names is from the single event logged before the gate; the other two
  // were queued behind it.
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"level_up", "level_up", "level_up"}));
  EXPECT_EQ(scheduleUpdates(), 1);
  EXPECT_TRUE(reported(23174));
}

// 42 is sent twice and 43 once: two rows and one duplicate report show that the ID decides, as
// product and event name are the same each time.
TEST_F(EventRoadTest, ASubscriptionIDIsStoredOnceAndAResendIsDropped) {
  start();
  const auto logSubscription = [&](std::int64_t id) {
    APMAnalytics::logInternalEventWithOrigin(
        "auto", "_assc", ValueMap{{Value("_did"), Value(id)}, {Value("product_id"), Value("p")}});
    env_.runUntilIdle();
  };
  logSubscription(42);
  logSubscription(42);
  logSubscription(43);
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_assc", "_assc"}));
  const auto all = codes();
  EXPECT_EQ(std::count(all.begin(), all.end(), 23182), 1);
}

TEST_F(EventRoadTest, AFailedSubscriptionCleanUpDropsTheEventButKeepsItsID) {
  start();
  {
    // A full table whose clean-up the database refuses.
    platform::sqlite::testing::RawConnection raw(APMFilePathForDatabaseName(APMDatabaseFileName));
    // Inserts a thousand IDs, 'old1' to 'old1000', in one recursive statement. None of them equals
    // the '7' logged below, so the first attempt is no duplicate.
    ASSERT_EQ(
        raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                 "1000) INSERT INTO subscriptions (subscription_id) SELECT 'old' || i FROM n"),
        0);
    // Raising ABORT before a delete makes the deletion of any row in this table fail, while
    // inserts still work. The new ID can therefore be written although the clean-up cannot finish.
    ASSERT_EQ(raw.exec("CREATE TRIGGER refuse_cleanup BEFORE DELETE ON subscriptions BEGIN "
                       "SELECT RAISE(ABORT, 'refused'); END"),
              0);
  }
  const auto logSubscription = [&] {
    APMAnalytics::logInternalEventWithOrigin("auto", "_assc",
                                             ValueMap{{Value("_did"), Value(std::int64_t{7})}});
    env_.runUntilIdle();
  };
  logSubscription();
  EXPECT_TRUE(reported(23183));
  EXPECT_TRUE(stored().empty());
  platform::sqlite::testing::RawConnection raw(APMFilePathForDatabaseName(APMDatabaseFileName));
  EXPECT_EQ(raw.firstText("SELECT COUNT(*) FROM subscriptions WHERE subscription_id = '7'"), "1");

  // The resend is a duplicate: the purchase is not reported twice.
  clearReports();
  // The second attempt must end at the duplicate check, before any clean-up: 23182 is reported,
  // and 23183 from the failing clean-up is not.
  logSubscription();
  EXPECT_TRUE(reported(23182));
  EXPECT_FALSE(reported(23183));
  EXPECT_TRUE(stored().empty());
}

// Covers which events listeners hear, removal by token, and the change from no listeners back to
// one. The final check on stored names shows that hearing and storing are independent.
TEST_F(EventRoadTest, ListenersHearAppEventsNotAdEventsAndTheirTokensAreUnique) {
  start();
  std::mutex mutex;
  std::vector<std::string> heard;
  const auto first = APMAnalytics::addLogEventListener([&](const std::shared_ptr<APMEvent>& e) {
    // The listener is called from the engine's worker while the test reads the list from its own
    // thread, so both sides take the mutex.
    std::lock_guard lock(mutex);
    heard.push_back(e->name());
  });
  const auto second = APMAnalytics::addLogEventListener([](const std::shared_ptr<APMEvent>&) {});
  EXPECT_NE(first, second);
  EXPECT_GT(first, 0);
  APMAnalytics::removeLogEventListener(second);
  // Removing the same token again must do no harm beyond a report: 25015 is expected exactly once,
  // for this second call.
  APMAnalytics::removeLogEventListener(second);
  APMAnalytics::logEventWithName("level_up", {});
  APMAnalytics::logInternalEventWithOrigin("am", "_ai", {});
  APMAnalytics::logInternalEventWithOrigin("auto", "_xa", {});
  env_.runUntilIdle();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard, std::vector<std::string>{"level_up"});
  }
  const auto all = codes();
  EXPECT_EQ(std::count(all.begin(), all.end(), 25015), 1);
  APMAnalytics::removeLogEventListener(first);
  env_.runUntilIdle();
  // With none left nothing is heard; a listener added after that hears the next event.
  APMAnalytics::logEventWithName("no_one_hears", {});
  env_.runUntilIdle();
  std::vector<std::string> heardLater;
  const auto third = APMAnalytics::addLogEventListener([&](const std::shared_ptr<APMEvent>& e) {
    std::lock_guard lock(mutex);
    heardLater.push_back(e->name());
  });
  APMAnalytics::logEventWithName("heard_again", {});
  env_.runUntilIdle();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard, std::vector<std::string>{"level_up"});
    EXPECT_EQ(heardLater, std::vector<std::string>{"heard_again"});
  }
  APMAnalytics::removeLogEventListener(third);
  env_.runUntilIdle();
  // The ad events are stored all the same.
  EXPECT_EQ(storedNames(),
            (std::vector<std::string>{"level_up", "_ai", "_xa", "no_one_hears", "heard_again"}));
}

// The table runs through the conversion of "_aeid": signs are accepted, a fraction is cut off so
// that "+7.9" gives 7, and the smallest 64-bit value still fits. 9223372036854775808 is one more
// than the largest and stays text.
TEST_F(EventRoadTest, TheInstanceEntryStoresAnAdEventsNumericIDAsANumber) {
  start();
  struct Case {
    bool instance;  // the instance entry, else the class entry
    const char* origin;
    Value id;
    Value stored;
    bool reported;  // 25024
  };
  const Case cases[] = {
      {true, "am", Value("1234567890123"), Value(std::int64_t{1234567890123}), false},
      {true, "am", Value("-42"), Value(std::int64_t{-42}), false},
      {true, "am", Value("+7.9"), Value(std::int64_t{7}), false},
      {true, "am", Value("-9223372036854775808"), Value(std::numeric_limits<std::int64_t>::min()),
       false},
      // Not a number, or beyond 64 bits: the text goes on as it came.
      {true, "am", Value("12ab"), Value("12ab"), true},
      {true, "am", Value("9223372036854775808"), Value("9223372036854775808"), true},
      {true, "am", Value(std::int64_t{5}), Value(std::int64_t{5}), false},
      // Only ad events, and only through the instance entry.
      {true, "auto", Value("123"), Value("123"), false},
      {false, "am", Value("123"), Value("123"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.instance ? "instance " : "class ") + c.origin + " " +
                 c.id.debugString());
    clearReports();
    const ValueMap parameters{{Value("_aeid"), c.id}, {Value("slot"), Value("top")}};
    // Both entries get the same parameters, so the last case differs from a converted one only by
    // the road it takes. "slot" goes along to show that other parameters come through unchanged.
    if (c.instance) {
      APMAnalytics::sharedInstance()->instanceLogInternalEventWithOrigin(c.origin, "_ad_event",
                                                                         parameters);
    } else {
      APMAnalytics::logInternalEventWithOrigin(c.origin, "_ad_event", parameters);
    }
    env_.runUntilIdle();
    const auto events = stored();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(param(events[0], "_aeid"), c.stored);
    EXPECT_EQ(param(events[0], "slot"), Value("top"));
    EXPECT_EQ(reported(25024), c.reported);
    if (c.reported) {
      EXPECT_EQ(levelOf(25024), 2);
    }
    // The engine is started once for the whole table, so the row of each case has to go before the
    // next one counts its rows.
    dropLaunchEvents();
  }
}

TEST_F(EventRoadTest, TheInterceptorTakesPublicEventsInsteadOfTheRoad) {
  start();
  std::vector<std::string> intercepted;
  APMAnalytics::setLogEventInterceptor(
      [&](std::shared_ptr<APMEvent>& event) { intercepted.push_back(event->name()); });
  APMAnalytics::logEventWithName("level_up", {});
  APMAnalytics::logInternalEventWithOrigin("auto", "_internal_thing", {});
  env_.runUntilIdle();
  // The interceptor writes to a vector on this test's stack, so it is taken off before the test
  // ends. Stored rows are compared only after that.
  APMAnalytics::setLogEventInterceptor(nullptr);
  env_.runUntilIdle();
  EXPECT_EQ(intercepted, std::vector<std::string>{"level_up"});
  // The public event is missing here because the interceptor never logs it on. The internal event
  // passes the interceptor by and is stored as usual.
  EXPECT_EQ(storedNames(), std::vector<std::string>{"_internal_thing"});
}

// ---- The editing step, over a scripted editing object

// An editing object that answers from a script of outcomes: an error, an output event, created
// events, and whether it stays usable.
struct EditingScript {
  bool fail = false;
  std::optional<std::string> outputName;  // none: the event unchanged
  std::vector<APMPEvent> created;
  bool usable = true;
};

// Stands in for the real editing object: it copies the input to the output and then applies the
// script. Edits are told by the event's name alone, so a script that sets the same name counts as
// no edit.
class ScriptedEditing : public APMPEventEditing {
 public:
  // Static because the engine creates the object itself through the factory, which leaves the test
  // without a handle to it. The script can thus be changed before or after the object exists.
  static inline EditingScript script;

  void setModuleCreator(ModuleCreator, const std::string&) override {}
  void loadProgram(const APMPBProgram&, platform::ErrorPtr*) override {}
  bool handleEvent(const APMPEvent& event, platform::ErrorPtr* error) override {
    context_.inputEvent = event;
    context_.outputEvent = event;
    context_.eventsToLog.clear();
    // False is returned for a failure and also when nothing was changed; only the error tells the
    // two apart. A failing script returns before its created events are filled in, so none of them
    // can be logged.
    if (script.fail) {
      if (error) *error = platform::Error::make("scripted", 18);
      return false;
    }
    if (script.outputName) context_.outputEvent.name = *script.outputName;
    context_.eventsToLog = script.created;
    return hasEdits() || hasCreatedEvents();
  }
  bool hasEdits() const override { return context_.outputEvent.name != context_.inputEvent.name; }
  bool hasCreatedEvents() const override { return !context_.eventsToLog.empty(); }
  const APMPEventContext& eventContext() const override { return context_; }
  bool isUsable() const override { return script.usable; }

 private:
  APMPEventContext context_;
};

class EditingStepTest : public EventRoadTest {
 protected:
  EditingStepTest() {
    // The script is shared by all tests in the process, so it is set back before each one;
    // otherwise a scripted failure would carry over into the next test.
    ScriptedEditing::script = EditingScript{};
    APMPEventEditing::registerFactory([] { return std::make_shared<ScriptedEditing>(); });
    // The codes with their contexts (the failure reports name the event).
    APMMonitor::setReportTap([this](std::int64_t, std::int64_t code, const std::string&,
                                    const platform::ValueList& contexts) {
      std::lock_guard lock(reportsMutex_);
      reports_.emplace_back(code, contexts);
    });
  }
  ~EditingStepTest() override {
    // The base's teardown still reports: the tap must not outlive this fixture's members.
    APMMonitor::setReportTap(nullptr);
    APMPEventEditing::registerFactory(nullptr);
  }

  void clearEditingReports() {
    // Waits for reports still in the monitor's queue before clearing, or a late one from the setup
    // would be counted as a result of the step under test.
    APMProcessMonitor()->waitForMonitorQueue();
    std::lock_guard lock(reportsMutex_);
    reports_.clear();
  }
  std::vector<std::pair<std::int64_t, platform::ValueList>> editingReports() {
    std::lock_guard lock(reportsMutex_);
    return reports_;
  }
  std::vector<std::int64_t> reportedCodes() {
    std::vector<std::int64_t> out;
    for (const auto& [code, contexts] : editingReports())
      out.push_back(code);
    return out;
  }

  // A configuration with one program, so the remote configuration builds an editing object.
  void loadProgram() {
    auto config = APMPBMeasurementConfig::initWithMessageInfo();
    NANOSetString(config.get(), apmpb_field::MeasurementConfig::kAppId, kAppID);
    NANOSetInt64(config.get(), apmpb_field::MeasurementConfig::kVersion, 1);
    const auto programs = NANOMessageValues(
        std::vector<std::shared_ptr<APMPBProgram>>{APMPBProgram::initWithMessageInfo()});
    NANOSetArray(config.get(), apmpb_field::MeasurementConfig::kDynamicEventEditing, &programs);
    onWorker([&] { ASSERT_TRUE(core()->remoteConfigInstance()->updateMeasurementConfig(config)); });
    ASSERT_TRUE(core()->remoteConfigInstance()->eventEditing());
  }

  void logLevelUp() {
    core()->logEventWithOrigin("app", true, "level_up", {{Value("level"), Value(7)}}, env_.now(),
                               true, false, false, nullptr, {});
    env_.runUntilIdle();
  }

  // Collects the first context of each 23223 report, which names the event that failed. Tests use
  // the number of names as the number of failures.
  std::vector<std::string> failedNames() {
    std::vector<std::string> names;
    for (const auto& [code, contexts] : editingReports()) {
      if (code == 23223 && !contexts.empty()) names.push_back(contexts[0].debugString());
    }
    return names;
  }

  std::int64_t scheduleUpdates() {
    const auto all = reportedCodes();
    return std::count_if(all.begin(), all.end(),
                         [](std::int64_t code) { return code >= 23023 && code <= 23028; });
  }

 private:
  std::mutex reportsMutex_;
  std::vector<std::pair<std::int64_t, platform::ValueList>> reports_;
};

// The script succeeds, but its output name cannot be turned into an event. The unedited event must
// then be written in its place, with a single failure reported.
TEST_F(EditingStepTest, AnEditTheEventModelRefusesWritesTheUneditedEvent) {
  start();
  loadProgram();
  ScriptedEditing::script.outputName = "not a valid name!";
  clearEditingReports();
  logLevelUp();
  // The edit is lost, the event is not.
  EXPECT_EQ(storedNames(), std::vector<std::string>{"level_up"});
  EXPECT_EQ(failedNames().size(), 1u);
}

// One edited event and two created ones, the first of which has an invalid name. The edited event
// is stored first and "bonus" after it, so a refusal in the middle does not end the loop.
TEST_F(EditingStepTest, ARefusedCreatedEventIsSkippedAndTheOthersAreWritten) {
  start();
  loadProgram();
  ScriptedEditing::script.outputName = "level_done";
  ScriptedEditing::script.created = {
      APMPEvent::initWithName("bad name!", 5, {}),
      APMPEvent::initWithName("bonus", 5, {{Value("coins"), Value(5.0)}}),
  };
  clearEditingReports();
  logLevelUp();
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"level_done", "bonus"}));
  ASSERT_EQ(failedNames().size(), 1u);
  // The only failure must name the created event that was refused, not the event that led to it.
  EXPECT_NE(failedNames()[0].find("bad name!"), std::string::npos);
}

TEST_F(EditingStepTest, AFailedEditWritesTheUneditedEventAndStillUpdatesTheSchedule) {
  start();
  loadProgram();
  ScriptedEditing::script.fail = true;
  // A created event is scripted as well, to show that a failed edit logs none: only "level_up" is
  // expected in the table.
  ScriptedEditing::script.created = {APMPEvent::initWithName("bonus", 5, {})};
  clearEditingReports();
  logLevelUp();
  EXPECT_EQ(storedNames(), std::vector<std::string>{"level_up"});
  EXPECT_EQ(failedNames().size(), 1u);
  // The row written on the failure path is scheduled like any other.
  EXPECT_EQ(scheduleUpdates(), 1);
}

// The object fails and also says it can no longer be used, so the remote configuration must let go
// of it. 29026 is expected once, for the drop itself.
TEST_F(EditingStepTest, AnEditingObjectThatEndsIsDroppedAsAfterAFailedLoad) {
  start();
  loadProgram();
  ScriptedEditing::script.fail = true;
  ScriptedEditing::script.usable = false;
  clearEditingReports();
  logLevelUp();
  EXPECT_EQ(core()->remoteConfigInstance()->eventEditing(), nullptr);
  const auto all = reportedCodes();
  EXPECT_EQ(std::count(all.begin(), all.end(), 29026), 1);
  // The next event goes unedited, without another failure.
  clearEditingReports();
  // The script would still fail, so the absence of a new failure shows that the editing object is
  // no longer asked. The event is written as it came.
  logLevelUp();
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"level_up", "level_up"}));
  EXPECT_TRUE(failedNames().empty());
}

}  // namespace
