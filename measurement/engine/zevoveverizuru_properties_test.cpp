// User properties, first open, ad personalization, reset and the application-state handling of
// the measurement core, on a real database under the mock clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "measurement/engine/apm_analytics.h"
#include "measurement/engine/apm_session_reporter.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/model/apm_consent_settings_util.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_event.h"
#include "measurement/model/apm_event_aggregates.h"
#include "measurement/model/apm_identity.h"
#include "measurement/model/apm_user_attribute.h"
#include "measurement/storage/apm_persisted_config.h"
#include "platform/core/assertion.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle.h"

namespace {

using platform::Value;
using platform::ValueMap;

using engine_testing::kAppID;

// A copy of one raw event, taken on the worker queue, so that a test can check it on its own
// thread after the block has ended.
struct StoredPropertyEvent {
  std::string name;
  ValueMap parameters;
  // Answers -1 both for an absent key and for a value that is not an integer; where absence itself
  // matters, ask has() instead.
  std::int64_t integer(const std::string& key) const {
    const auto found = parameters.find(Value(key));
    return found != parameters.end() && found->second.ifInt() ? *found->second.ifInt() : -1;
  }
  bool has(const std::string& key) const { return parameters.count(Value(key)) != 0; }
};

// Each test calls start() itself, not the constructor, because some must set the clock, the load
// timestamp or the main bundle before the engine starts. After that, direct work on the database
// goes through onWorker(), where the worker queue's state may be touched.
class PropertiesTest : public engine_testing::EngineTest {
 protected:
  // The main bundle and the verbose switch belong to the process, not to the fixture: left as a
  // test set them, they would reach the tests that run after it.
  ~PropertiesTest() override {
    platform::Bundle::setMainForTesting(nullptr);
    APMProcessMonitor()->setVerboseLoggingEnabled(false);
  }

  // The launch work is drained before the checks, so the core and its database exist on return. A
  // failed ASSERT ends only this helper; the calling test carries on with its next line.
  void start() {
    APMAnalytics::startWithAppID(kAppID, "fa", {});
    env_.runUntilIdle();
    ASSERT_TRUE(core());
    ASSERT_TRUE(core()->database());
  }
  // Schedules the body and drains the queues before returning. The helpers below rely on this:
  // their bodies capture locals by reference and the results are read right after the call. Needs
  // start() first, since core() is dereferenced.
  void onWorker(std::function<void()> body) {
    core()->scheduler()->scheduleOnWorkerQueueBlockID("test", std::move(body));
    env_.runUntilIdle();
  }
  // Without a name every stored event is returned, in the order the database lists them;
  // sessions() compares that order too.
  std::vector<StoredPropertyEvent> stored(const std::string& name = {}) {
    std::vector<StoredPropertyEvent> out;
    onWorker([&] {
      platform::ErrorPtr error;
      const auto rows = core()->database()->allRawEventsWithError(&error);
      // An ASSERT in this block returns from the block only: the test is marked failed, and
      // stored() hands back what was gathered up to then.
      ASSERT_TRUE(rows);
      for (const auto& raw : *rows) {
        auto event = APMEvent::initWithEventProto(*raw->rawEvent());
        ASSERT_TRUE(event);
        if (name.empty() || event->name() == name)
          out.push_back({event->name(), event->parameters()});
      }
    });
    return out;
  }
  std::shared_ptr<APMUserAttribute> property(const std::string& name) {
    std::shared_ptr<APMUserAttribute> out;
    onWorker([&] {
      platform::ErrorPtr error;
      out = core()->database()->userAttributeWithName(name, &error);
    });
    return out;
  }
  // Goes straight to the core's database step, past the public API, with the mock clock's time as
  // the property's timestamp. The result tells whether the core took it: false for a 26th property
  // of one origin, for example.
  bool set(const std::string& origin, const std::string& name, APMValue value) {
    bool ok = false;
    onWorker([&] {
      ok = core()->setUserPropertyInDatabaseOnWorkerQueue(
          std::make_shared<APMUserAttribute>(origin, name, std::move(value), env_.now()));
    });
    return ok;
  }
  // An "_err" event carries its code in a parameter that is also named "_err", so one refused
  // property yields a list with one code.
  std::vector<std::int64_t> errorCodes() {
    std::vector<std::int64_t> out;
    for (const auto& event : stored("_err"))
      out.push_back(event.integer("_err"));
    return out;
  }
};

// The check has to know the worker queue itself: being off the main thread is not enough, which
// the second place shows. The failure message must name both the method and the expected queue.
TEST_F(PropertiesTest, WorkerQueueMethodsCalledOffTheWorkerQueueAreCaught) {
  start();
  // On the worker queue: nothing to report.
  {
    platform::ScopedAssertionCapture capture;
    onWorker([&] { core()->hasUserPropertyUserIDOnWorkerQueue(); });
    EXPECT_EQ(capture.count(), 0u);
  }
  // From the main thread (30001 is logged as well) and from another queue, where the cheap
  // "not on the main thread" test alone would pass.
  for (const char* place : {"main thread", "other queue"}) {
    SCOPED_TRACE(place);
    platform::ScopedAssertionCapture capture;
    if (std::string(place) == "main thread") {
      core()->setUserDataOnWorkerQueue({});
    } else {
      // sync returns only after the block has run, so the failure is recorded while this turn's
      // capture still exists.
      platform::makeSerialQueue("test.elsewhere")->sync([&] {
        core()->setUserDataOnWorkerQueue({});
      });
    }
    // Fatal, because the first failure is read on the next line and an empty list has none.
    ASSERT_EQ(capture.count(), 1u);
    const std::string message = capture.failures()[0].message;
    EXPECT_NE(message.find("setUserDataOnWorkerQueue"), std::string::npos) << message;
    EXPECT_NE(message.find(APMSchedulerWorkerQueueLabel), std::string::npos) << message;
  }
  // The monitor works on a queue of its own; without this wait the question could come before the
  // line was recorded.
  APMProcessMonitor()->waitForMonitorQueue();
  EXPECT_TRUE(reported(30001));
}

TEST_F(PropertiesTest, FirstStartLogsFirstOpenWithItsPropertiesAndARestartDoesNot) {
  // Set before start(), which stamps the first open. The half second shows which values are
  // rounded: the persisted timestamp keeps it, "_fot" does not.
  env_.setWallClock(1700000000.5);
  APMAnalytics::setLoadTimestamp(1700000000.5);
  start();
  const auto firstOpen = stored("_f");
  ASSERT_EQ(firstOpen.size(), 1u);
  EXPECT_EQ(firstOpen[0].integer("_pfo"), 0);
  EXPECT_EQ(firstOpen[0].integer("_uwa"), 0);
  // This parameter names the app ID that a wipe found persisted. Nothing was wiped here, so it is
  // absent; the reset test further down expects it.
  EXPECT_FALSE(firstOpen[0].has("_pduz"));
  const auto engagement = stored("_e");
  ASSERT_EQ(engagement.size(), 1u);
  EXPECT_EQ(engagement[0].integer("_et"), 1);
  // 1700000000.5 s falls in hour 472222 since the epoch; the next one starts at 472223 * 3600 =
  // 1700002800 s, stored in milliseconds.
  const auto fot = property("_fot");
  ASSERT_TRUE(fot);
  // Rounded up to the next whole hour.
  EXPECT_EQ(fot->value().int64Value(), 1700002800000);
  ASSERT_TRUE(property("_fi"));
  EXPECT_EQ(property("_fi")->value().int64Value(), 1);
  // The exact time in milliseconds, not the rounded hour that "_fot" holds.
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->firstOpenTimestampMilliseconds(), 1700000000500);

  // A new process on the same data: no second first open; the count of earlier ones is kept.
  ZEVOveverizuru::resetSharedInstanceForTesting();
  // Dropping the core and the facade's state and then draining the queues stands for the end of
  // the process. The database and the persisted configuration stay, and the next start() finds
  // them.
  APMAnalytics::resetForTesting();
  env_.runUntilIdle();
  start();
  EXPECT_EQ(stored("_f").size(), 1u);
  EXPECT_EQ(core()->previousFirstOpenCount(), "1");
}

// The count of earlier first opens lives in the persisted configuration, not in the database. With
// only the database gone, the next start logs "_f" again, and its "_pfo" says 1 where a true first
// start says 0.
TEST_F(PropertiesTest, FirstOpenAfterTheDatabaseAloneWasLostCountsTheEarlierOne) {
  start();
  ZEVOveverizuru::resetSharedInstanceForTesting();
  APMAnalytics::resetForTesting();
  env_.runUntilIdle();
  start();  // raises the persisted count to 1
  ZEVOveverizuru::resetSharedInstanceForTesting();
  APMAnalytics::resetForTesting();
  env_.runUntilIdle();
  platform::ErrorPtr ignored;
  // The file goes only after the old core was dropped and its work drained, so that no running
  // core still works on it. The error is ignored: the checks below show whether a new first open
  // was logged.
  APMDeleteFile(APMFilePathForDatabaseName(APMDatabaseFileName), &ignored);
  start();
  const auto firstOpen = stored("_f");
  ASSERT_EQ(firstOpen.size(), 1u);
  EXPECT_EQ(firstOpen[0].integer("_pfo"), 1);
  EXPECT_EQ(firstOpen[0].integer("_uwa"), 0);
  EXPECT_EQ(property("_fi")->value().int64Value(), 1);
}

TEST_F(PropertiesTest, AChangedAppVersionLogsAnAppUpdateWithTheOldVersion) {
  start();
  dropLaunchEvents();
  const auto running = core()->identity()->appVersion();
  // Only a persisted version that differs from the running one logs "_au". Each row writes the
  // persisted version itself, because the call before it has already replaced that with the
  // running one.
  const struct {
    std::optional<std::string> persisted;
    bool logged;
  } cases[] = {{std::string(), false}, {std::string("0.0.1-old"), true}, {running, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.persisted.value_or("none"));
    // Clears the events of the turn before as well: the "_au" of the second row would otherwise be
    // counted in the third, which expects none.
    dropLaunchEvents();
    APMPersistedConfig::sharedInstance()->setAppVersion(c.persisted);
    onWorker([&] { core()->reportAppUpdateOnWorkerQueue(); });
    const auto updates = stored("_au");
    ASSERT_EQ(updates.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(updates[0].parameters.at(Value("_pv")), Value(*c.persisted));
    }
    // The running version is persisted whether or not an update was logged, so one version change
    // is reported once.
    EXPECT_EQ(APMPersistedConfig::sharedInstance()->appVersion(), running);
  }
}

TEST_F(PropertiesTest, EachOriginHoldsAtMostTwentyFivePropertiesButReplacingIsNotLimited) {
  start();
  dropLaunchEvents();
  // Fills the origin exactly: "_c0" to "_c24" are 25 names. The next new name, "_c25", is the
  // first over the limit.
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(set("cup", "_c" + std::to_string(i), APMValue(std::int64_t{i})));
  }
  // Cleared here so that the refusal's line can only come from the next call.
  clearReports();
  EXPECT_FALSE(set("cup", "_c25", APMValue(std::int64_t{25})));
  EXPECT_EQ(levelOf(23084), 3);
  // A refusal also leaves a trace in the data: an "_err" event with code 9. The launch events were
  // dropped above, so this is the only one.
  EXPECT_EQ(errorCodes(), std::vector<std::int64_t>{9});
  EXPECT_FALSE(property("_c25"));
  // Replacing one of the 25 goes through; another origin has its own 25.
  EXPECT_TRUE(set("cup", "_c3", APMValue(std::int64_t{300})));
  EXPECT_EQ(property("_c3")->value().int64Value(), 300);
  EXPECT_TRUE(set("other", "_o0", APMValue(std::int64_t{1})));
}

TEST_F(PropertiesTest, ANewUserIDDropsTheAdvertisingIDResetMarkTheSameIDKeepsIt) {
  start();
  // The rows build on each other. The ID is "u-1" before the loop, so the first two rows set the
  // same ID again, and only the third changes it.
  const struct {
    const char* id;
    bool markKept;
  } cases[] = {{"u-1", true}, {"u-1", true}, {"u-2", false}};
  ASSERT_TRUE(set("app", "_id", *APMValue::initWithString("u-1")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Set anew in each turn, before the ID: what is left of it afterwards depends on this turn's
    // ID alone.
    ASSERT_TRUE(set("auto", "_lair", APMValue(std::int64_t{1})));
    ASSERT_TRUE(set("app", "_id", *APMValue::initWithString(c.id)));
    EXPECT_EQ(static_cast<bool>(property("_lair")), c.markKept);
  }
}

TEST_F(PropertiesTest, ReadsAnswerOnAGlobalQueueNeverOnTheWorker) {
  start();
  ASSERT_TRUE(set("app", "favourite_food", *APMValue::initWithString("pizza")));
  const auto caller = std::this_thread::get_id();
  // Both flags start as true, the failing value, so a callback that never ran would fail the
  // checks too.
  bool onWorkerQueue = true;
  bool onCaller = true;
  ValueMap answer;
  const auto worker = core()->scheduler()->workerQueue();
  // The callback runs on another thread and writes the test's locals by reference; they are read
  // only after the queues have been drained.
  core()->userPropertiesIncludingInternal(false, [&](ValueMap properties) {
    onWorkerQueue = worker->isCurrent();
    onCaller = std::this_thread::get_id() == caller;
    answer = std::move(properties);
  });
  env_.runUntilIdle();
  EXPECT_FALSE(onWorkerQueue);
  EXPECT_FALSE(onCaller);
  // The whole map is compared: with false as the first argument, internal properties such as "_fi"
  // and "_fot" from the first open must not be in it.
  EXPECT_EQ(answer, (ValueMap{{Value("favourite_food"), Value("pizza")}}));
  std::int64_t maximum = 0;
  core()->maxUserPropertiesForOrigin("app", [&](std::int64_t value) { maximum = value; });
  env_.runUntilIdle();
  EXPECT_EQ(maximum, 25);
}

// The non-personalized-ads decision: persisted setting, then consent, then the property list
// (numbers only), then the consent defaults.
TEST_F(PropertiesTest, NonPersonalizedAdsDecisionTable) {
  // The expected value answers "disable personalization?": true gives "_npa" 1, false gives 0, and
  // null means no source decided, so no property is written. The property list counts only as a
  // number: 0 disables, while the string "false" does not and leaves personalization allowed.
  const struct {
    const char* label;
    Value persisted;
    std::optional<bool> consentGranted;
    Value plist;
    const char* defaultStatus;
    Value expected;
    int diagnostic;  // expected source digit after the upkeep, -1: not checked
  } cases[] = {
      {"persisted off", Value(false), std::nullopt, Value(), nullptr, Value(true), 5},
      {"persisted on beats consent", Value(true), false, Value(), nullptr, Value(false), -1},
      {"consent denied", Value(), false, Value(), nullptr, Value(true), -1},
      {"plist number", Value(), std::nullopt, Value(std::int64_t{0}), nullptr, Value(true), 3},
      {"plist string", Value(), std::nullopt, Value("false"), nullptr, Value(false), -1},
      {"default denied", Value(), std::nullopt, Value(), "DENIED", Value(true), 1},
      {"default granted", Value(), std::nullopt, Value(), "granted", Value(false), 1},
      {"nothing", Value(), std::nullopt, Value(), nullptr, Value(), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row needs an engine with no data of the row before, since a persisted setting or a
    // stored "_npa" would otherwise carry over.
    resetEngineState();
    ValueMap info{{Value("CFBundleIdentifier"), Value("com.lumora.test")}};
    if (!c.plist.isNull()) {
      info[Value("ZIRIZA_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS")] = c.plist;
    }
    // Replaced before start(), so the engine runs with this row's property list from its first
    // step.
    platform::Bundle::setMainForTesting(platform::Bundle::inMemory("/app", info));
    start();
    APMPersistedConfig::sharedInstance()->setAllowPersonalizedAds(c.persisted);
    // The consent is held outside the core, and the "_npa" upkeep writes it too. Cleared here, it
    // holds only what the row gives; otherwise a leftover consent would win over the property list
    // and the defaults.
    APMConsentSettingsUtil::unsetAdPersonalization();
    if (c.consentGranted) {
      APMConsentSettingsUtil::updateSettings(
          ValueMap{{Value("ad_personalization"), Value(*c.consentGranted ? "granted" : "denied")}});
    }
    // Called for rows without a default as well: nullopt takes away the default that an earlier
    // row set.
    APMConsentSettingsUtil::setDefaultSettings(
        c.defaultStatus ? std::optional<ValueMap>(
                              ValueMap{{Value("ad_personalization"), Value(c.defaultStatus)}})
                        : std::nullopt);
    Value decision;
    onWorker([&] {
      // Read before the upkeep below, which writes the consent, one of the sources of this very
      // decision.
      decision = core()->shouldDisableAdPersonalization();
      core()->setPersonalizedAdsUserPropertyOnWorkerQueue();
    });
    EXPECT_EQ(decision, c.expected);
    const auto npa = property("_npa");
    if (c.expected.isNull()) {
      EXPECT_FALSE(npa);
    } else {
      ASSERT_TRUE(npa);
      EXPECT_EQ(npa->value().int64Value(), c.expected.asBool() ? 1 : 0);
      EXPECT_EQ(npa->origin(), "auto");
      // The consent follows the property.
      EXPECT_EQ(APMConsentSettingsUtil::adPersonalization(), !c.expected.asBool());
    }
    if (c.diagnostic >= 0) {
      // The last character of the diagnostics string is the digit of the source; subtracting '0'
      // turns the character '5' into the number 5.
      EXPECT_EQ(APMConsentSettingsUtil::consentDiagnostics().back() - '0', c.diagnostic)
          << APMConsentSettingsUtil::consentDiagnostics();
    }
  }
}

TEST_F(PropertiesTest, AdPersonalizationConsentSetsThePersistedSwitchAndTheProperty) {
  start();
  // Consent given through the public API ends in two places that must agree: "denied" persists the
  // switch as false and stores "_npa" 1, "granted" persists true and stores 0.
  const struct {
    const char* consent;
    bool allowed;
    std::int64_t npa;
  } cases[] = {{"denied", false, 1}, {"granted", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.consent);
    APMAnalytics::setConsent(ValueMap{{Value("ad_personalization"), Value(c.consent)}});
    env_.runUntilIdle();
    EXPECT_EQ(APMPersistedConfig::sharedInstance()->allowPersonalizedAds(), Value(c.allowed));
    const auto npa = property("_npa");
    ASSERT_TRUE(npa);
    EXPECT_EQ(npa->value().int64Value(), c.npa);
    // The switch is kept in the persisted configuration only and must not also appear as a user
    // property.
    EXPECT_FALSE(property("allow_personalized_ads"));
  }
}

TEST_F(PropertiesTest, ResetWithAnEmptyIDWhileStorageIsGrantedChangesNothing) {
  start();
  ASSERT_TRUE(set("app", "favourite_food", *APMValue::initWithString("pizza")));
  clearReports();
  // The second argument says that analytics storage was denied. With false, an empty ID is refused
  // before any work reaches the worker queue; with true, the same call would reset.
  EXPECT_FALSE(core()->resetAnalyticsDataWithAppInstanceID(std::string(), false));
  env_.runUntilIdle();
  EXPECT_EQ(levelOf(23167), 1);
  // 23171 is the line that opens a wipe, so its absence shows that none was begun.
  EXPECT_FALSE(reported(23171));
  EXPECT_TRUE(property("favourite_food"));
  EXPECT_EQ(stored("_f").size(), 1u);
}

TEST_F(PropertiesTest, AResetWipesTheDataAndLogsAFreshFirstOpen) {
  // One of its own: an identifier a reset removed (in an earlier test) is never answered again.
  const std::string newID = APMIdentity::randomAppInstanceID();
  APMIdentifiers::sharedInstance()->setOrigin("fa");
  start();
  ASSERT_TRUE(set("app", "favourite_food", *APMValue::initWithString("pizza")));
  const auto before = core()->identity()->appInstanceID();
  clearReports();
  bool result = false;
  // The call blocks its caller until the worker queue has done the reset, so it gets a thread of
  // its own while this one keeps the queues running.
  std::thread caller([&] { result = core()->resetAnalyticsDataWithAppInstanceID(newID, false); });
  // 23168 tells of a finished wipe, 23209 of a database that could not be reset; either ends the
  // loop. The bound keeps a reset that logs neither from looping forever.
  for (int i = 0; i < 100000 && !reported(23168) && !reported(23209); ++i) {
    env_.runUntilIdle();
    std::this_thread::yield();
  }
  // The result is a plain bool written by the other thread; it may be read only after the join.
  // 23168 is logged before the data starts over, so the drain after the join picks up what the
  // fresh first open queued.
  caller.join();
  env_.runUntilIdle();
  EXPECT_TRUE(result);
  EXPECT_TRUE(reported(23171));
  EXPECT_FALSE(property("favourite_food"));
  EXPECT_EQ(core()->identity()->appInstanceID(), newID);
  EXPECT_NE(before, newID);
  const auto firstOpen = stored("_f");
  // Exactly one: the "_f" of start() went with the wiped rows, and this is the one logged after
  // them.
  ASSERT_EQ(firstOpen.size(), 1u);
  EXPECT_EQ(firstOpen[0].parameters.at(Value("_pduz")), Value(kAppID));
  // The count of earlier first opens is wiped too, unlike in the test that loses the database
  // alone.
  EXPECT_EQ(firstOpen[0].integer("_pfo"), 0);
}

TEST_F(PropertiesTest, ResigningActiveFlushesAndSchedulesAnUploadAndNetworkLinesAreRelayed) {
  start();
  // 23144 is a verbose line; the switch has to be on before the notification is posted.
  APMProcessMonitor()->setVerboseLoggingEnabled(true);
  clearReports();
  platform::NotificationCenter::defaultCenter().postNotificationName(
      APMApplicationWillResignActiveNotification());
  env_.runUntilIdle();
  EXPECT_EQ(levelOf(23144), 8);

  // The monitor's levels are not the network client's: 3 becomes 1, 5 becomes 3, while 4, 6 and 7
  // stay. A level outside 3 to 7, here 9, falls back to 3.
  const struct {
    GULNetworkLogLevel network;
    std::int64_t monitor;
  } levels[] = {{GULNetworkLogLevel(3), 1}, {GULNetworkLogLevel(4), 4}, {GULNetworkLogLevel(5), 3},
                {GULNetworkLogLevel(6), 6}, {GULNetworkLogLevel(7), 7}, {GULNetworkLogLevel(9), 3}};
  // Counted up in each turn, so the level read back belongs to this row's line and to no other.
  std::int64_t code = 901900;
  for (const auto& c : levels) {
    SCOPED_TRACE(static_cast<int>(c.network));
    clearReports();
    core()->network()->GULNetwork_logWithLevel(c.network, GULNetworkMessageCode(code), "line");
    EXPECT_EQ(levelOf(code), c.monitor);
    ++code;
  }
}

// ---- Session backfill, the session number and the session ID ----

class SessionBackfillTest : public PropertiesTest {
 protected:
  // The session ID comes first, then the number. The ID is also the session's start in seconds,
  // from which the window of events to fill is reckoned.
  void backfill(std::int64_t sessionID, std::int64_t number) {
    onWorker([&] { core()->backfillSessionID(Value(sessionID), Value(number)); });
  }
  // Name, "_sid" and "_sno" of every stored event ("-1" where absent).
  std::vector<std::string> sessions() {
    std::vector<std::string> out;
    for (const auto& event : stored())
      out.push_back(event.name + ":" + std::to_string(event.integer("_sid")) + ":" +
                    std::to_string(event.integer("_sno")));
    return out;
  }
};

TEST_F(SessionBackfillTest, EventsSinceTheFirstOpenWithoutASessionGetTheSession) {
  env_.setWallClock(1700000000);
  APMAnalytics::setLoadTimestamp(1700000000);
  start();  // "_f" and "_e" at 1700000000
  // Puts the next event at 1700000100, a hundred seconds before the session. A window of 15
  // seconds would miss it; it is filled because the window reaches back to the first open.
  env_.advance(100);
  APMAnalytics::logEventWithName("before_session", {});
  env_.runUntilIdle();
  backfill(1700000200, 7);
  EXPECT_EQ(sessions(), (std::vector<std::string>{"_f:1700000200:7", "_e:1700000200:7",
                                                  "before_session:1700000200:7"}));
}

TEST_F(SessionBackfillTest, WithoutAFirstOpenTheWindowStarts15SecondsBeforeTheSession) {
  env_.setWallClock(1700000000);
  start();
  // Takes the first open away, and with it the window that would reach back to it.
  dropLaunchEvents();
  APMAnalytics::logEventWithName("too_early", {});
  env_.runUntilIdle();
  // The second event lands at 1700000016, just inside the window that opens at 1700000030 - 15 =
  // 1700000015; the first, at 1700000000, lies before it and keeps no session.
  env_.advance(16);
  APMAnalytics::logEventWithName("in_window", {});
  env_.runUntilIdle();
  backfill(1700000030, 2);  // window from 1700000015
  EXPECT_EQ(sessions(), (std::vector<std::string>{"too_early:-1:-1", "in_window:1700000030:2"}));
}

TEST_F(SessionBackfillTest, TheSessionNumberComesFromTheSessionStartCountOnlyWhenUnset) {
  start();
  const auto persisted = APMPersistedConfig::sharedInstance();
  // Zero is what counts as unset here; any number already there is left alone, as the second half
  // shows.
  persisted->setSessionNumber(0);
  onWorker([&] {
    platform::ErrorPtr error;
    // Stands for five logged session starts: the count of "_s" is where an unset session number is
    // taken from.
    ASSERT_TRUE(core()->database()->updateEventAggregates(
        APMEventAggregates::initWithName("_s", 5, 0, 0, env_.now()).get(), &error));
    core()->backfillSessionNumber();
  });
  EXPECT_EQ(persisted->sessionNumber(), 5);
  // The count still says 5, so a 9 that survives proves that the persisted number wins.
  persisted->setSessionNumber(9);
  onWorker([&] { core()->backfillSessionNumber(); });
  EXPECT_EQ(persisted->sessionNumber(), 9);
}

TEST_F(SessionBackfillTest, TheSessionIDIsTheStoredSessionPropertyOrAnError) {
  start();
  // A session with recent activity: not expired.
  onWorker([&] { core()->sessionReporter()->updatePropertiesForNewSessionStart(); });
  struct Answer {
    std::int64_t id = -1;
    std::string error;
  };
  // Asks through the public API and waits for the answer. The flag is atomic and set last, so once
  // it reads true the answer is complete.
  const auto ask = [&] {
    Answer answer;
    std::atomic<bool> done{false};
    APMAnalytics::sessionIDWithCompletion([&](std::int64_t id, const platform::ErrorPtr& error) {
      answer = {id, error ? error->localizedDescription() : std::string()};
      done = true;
    });
    // Gives up after 200 turns, about a second of real sleep at 5 ms each; the check after the
    // loop then fails instead of the test hanging.
    for (int i = 0; i < 200 && !done; ++i) {
      env_.runUntilIdle();
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(done);
    return answer;
  };
  // The session start above stored a "_sid" of its own. Without it the session is still running,
  // but there is no ID to answer with.
  onWorker([&] {
    platform::ErrorPtr error;
    core()->database()->deleteUserAttributeWithName("_sid", &error);
  });
  EXPECT_EQ(ask().error, "Session ID not found");
  ASSERT_TRUE(set("auto", "_sid", APMValue(std::int64_t{1700000123})));
  const Answer found = ask();
  EXPECT_EQ(found.id, 1700000123);
  EXPECT_EQ(found.error, "");
  APMAnalytics::setAnalyticsEnabled(false);
  // The switch has to take effect before the question is asked; then the call answers with an
  // error, although an ID was found a moment ago.
  env_.runUntilIdle();
  EXPECT_EQ(ask().error, "Analytics disabled");
}

TEST_F(SessionBackfillTest, FileAttributesOfAPathOrNoneWithAReport) {
  start();
  EXPECT_FALSE(core()->fileAttributesForPath(""));
  // Cleared so that 23022 can only come from the missing file asked for next.
  clearReports();
  EXPECT_FALSE(core()->fileAttributesForPath("/nonexistent/lumora/file"));
  EXPECT_EQ(levelOf(23022), 5);
  // The database file serves as the existing one: start() has opened it, so it is a regular file
  // with content.
  const std::string file = APMFilePathForDatabaseName(APMDatabaseFileName);
  const auto attributes = core()->fileAttributesForPath(file);
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->at(Value("NSFileType")), Value("NSFileTypeRegular"));
  EXPECT_GT(*attributes->at(Value("NSFileSize")).ifInt(), 0);
}

}  // namespace
