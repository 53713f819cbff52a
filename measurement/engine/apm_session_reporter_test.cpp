// Sessions and engagement, and screen views, through the real facade, core and database under
// the mock clock: application notifications are posted as the application object posts them,
// and what reaches the raw_events table is read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/apm_analytics.h"
#include "measurement/engine/apm_screen_view_reporter.h"
#include "measurement/engine/apm_session_reporter.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_event.h"
#include "measurement/model/apm_remote_config.h"
#include "measurement/model/apm_user_attribute.h"
#include "measurement/model/apm_value.h"
#include "platform/core/assertion.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/notification_center.h"

namespace {

using platform::Value;
using platform::ValueMap;

using engine_testing::kAppID;

// One raw_events row copied out of the database, so assertions can run on the test's thread after
// the worker block has ended.
struct StoredSessionEvent {
  std::string name;
  ValueMap parameters;
  double timestamp;

  bool has(const char* key) const { return parameters.count(Value(key)) != 0; }
  // A missing key reads as a null Value, the same as a stored null; has() tells the two apart.
  Value at(const char* key) const {
    const auto it = parameters.find(Value(key));
    return it == parameters.end() ? Value() : it->second;
  }
  // A missing key or a value that is not an integer gives the smallest int64 instead of 0, so a
  // comparison with an expected 0 or 1 fails visibly rather than passing by accident.
  std::int64_t integer(const char* key) const {
    const auto value = at(key);
    return value.isInt() ? value.asInt() : std::numeric_limits<std::int64_t>::min();
  }
};

// One call of the property sink. A null value stands for a removal, so removals and settings can
// be checked in one sequence.
struct PropertyHandOver {
  Value value;
  std::string name;
  std::string origin;
};

class SessionAndScreenTest : public engine_testing::EngineTest {
 protected:
  // The sink is process-wide and captures this fixture, so it is installed before the engine
  // starts and has to be taken out again in the destructor.
  SessionAndScreenTest() {
    APMSessionReporter::setInternalUserPropertySinkForTesting(
        [this](const Value& value, const std::string& name, const std::string& origin) {
          // The sink runs on whichever thread sets the session properties, while handedOver()
          // copies the list from the test's thread.
          std::lock_guard lock(mutex_);
          handedOver_.push_back({value, name, origin});
        });
  }
  // The sink, the listener and the observers all hold a pointer to this fixture, so they are
  // removed here while the mutex and the lists they write to still exist. The null sink puts the
  // facade back.
  ~SessionAndScreenTest() override {
    APMSessionReporter::setInternalUserPropertySinkForTesting(nullptr);
    // A token of 0 means that recordTimeline() was not called and there is no listener to remove.
    if (listenerToken_ != 0) APMAnalytics::removeLogEventListener(listenerToken_);
    auto& center = platform::NotificationCenter::defaultCenter();
    for (const auto& token : observers_)
      center.removeObserver(token);
  }

  // Brings up the engine through the facade, drops what the launch itself logged and applies the
  // settings last, because they go through the running core. An ASSERT that fails in here leaves
  // this helper, not the calling test.
  void start(const std::vector<std::pair<APMSetting, std::string>>& settingValues = {}) {
    APMAnalytics::startWithAppID(kAppID, "fa", {});
    env_.runUntilIdle();
    ASSERT_TRUE(core());
    ASSERT_TRUE(core()->database());
    ASSERT_TRUE(core()->sessionReporter());
    dropLaunchEvents();
    // An upload a moment ago puts the next one an hour away, so the stored events these tests
    // read stay raw events while the clock moves by minutes.
    onWorker([&] { core()->persistedConfig()->setLastSuccessfulUploadTimestamp(env_.now()); });
    if (!settingValues.empty()) settings(settingValues);
  }

  // Remote settings travel as text under the key of their definition, so callers pass strings such
  // as "1" or "10000000" and not typed values.
  void settings(const std::vector<std::pair<APMSetting, std::string>>& pairs) {
    std::vector<std::pair<std::string, std::string>> named;
    for (const auto& [setting, value] : pairs)
      named.emplace_back(APMRemoteConfigSetting(setting).key, value);
    auto config = measurementConfigWithSettings(kAppID, 1, named);
    bool updated = false;
    // The result is written from the worker block; onWorker() drains the queues before it returns,
    // so the flag is final when it is asserted.
    onWorker([&] { updated = core()->remoteConfigInstance()->updateMeasurementConfig(config); });
    ASSERT_TRUE(updated);
  }

  // Queues the body on the core's worker queue and then runs the environment until idle. Callers
  // capture locals by reference and read them right afterwards, which depends on this drain. Other
  // work that is due at the current mock time runs as well.
  void onWorker(std::function<void()> body) {
    core()->scheduler()->scheduleOnWorkerQueueBlockID("test", std::move(body));
    env_.runUntilIdle();
  }

  // A notification is relayed over several queues, so the drain is needed before a test looks at
  // the database.
  void post(const std::string& name) {
    platform::NotificationCenter::defaultCenter().postNotificationName(name);
    env_.runUntilIdle();
  }
  void becomeActive() { post(APMApplicationDidBecomeActiveNotification()); }
  void resignActive() { post(APMApplicationWillResignActiveNotification()); }

  // Goes in by the public event name; the tests then look for the result under "_vs".
  void screenView(const ValueMap& parameters) {
    APMAnalytics::logEventWithName("screen_view", parameters);
    env_.runUntilIdle();
  }

  // Reads the rows back on the worker queue, in the order the database returns them. An empty name
  // selects all events, which lets a test assert that nothing at all was stored.
  std::vector<StoredSessionEvent> stored(const std::string& name = {}) {
    std::vector<StoredSessionEvent> out;
    onWorker([&] {
      platform::ErrorPtr error;
      const auto rows = core()->database()->allRawEventsWithError(&error);
      // An ASSERT here leaves the lambda, not stored(): the failure is recorded and the caller
      // gets the rows collected so far.
      ASSERT_TRUE(rows);
      for (const auto& raw : *rows) {
        // Rows hold the encoded event, so names, parameters and times are compared after a full
        // round trip through the stored form.
        auto event = APMEvent::initWithEventProto(*raw->rawEvent());
        ASSERT_TRUE(event);
        if (name.empty() || event->name() == name) {
          out.push_back({event->name(), event->parameters(), event->timestamp()});
        }
      }
    });
    return out;
  }

  std::vector<PropertyHandOver> handedOver() {
    std::lock_guard lock(mutex_);
    return handedOver_;
  }

  // "fire" for each engagement timer notification, the name of each event that reaches the
  // listeners, in the order they happen.
  void recordTimeline() {
    // Both recorders append to one list under one lock, which is what makes the relative order of
    // a timer run and its event visible.
    observers_.push_back(platform::NotificationCenter::defaultCenter().addObserverForName(
        kAPMSessionReporterEngagementTimerDidFire, nullptr, [this](const platform::Notification&) {
          std::lock_guard lock(mutex_);
          timeline_.push_back("fire");
        }));
    // The token is kept because the listener outlives this call and must be removed before the
    // fixture goes.
    listenerToken_ = APMAnalytics::addLogEventListener([this](const std::shared_ptr<APMEvent>& e) {
      std::lock_guard lock(mutex_);
      timeline_.push_back(e->name());
    });
  }
  std::vector<std::string> timeline() {
    std::lock_guard lock(mutex_);
    return timeline_;
  }

  std::shared_ptr<APMPersistedConfig> persisted() { return core()->persistedConfig(); }

 private:
  // Guards handedOver_ and timeline_, which callbacks fill. The tokens below are set and read
  // without it, by the fixture's own methods.
  std::mutex mutex_;
  std::vector<PropertyHandOver> handedOver_;
  std::vector<std::string> timeline_;
  std::vector<platform::NotificationToken> observers_;
  std::int64_t listenerToken_ = 0;
};

// ---- Sessions ----

TEST_F(SessionAndScreenTest, TheFirstActivationStartsSessionOneAndHandsOverItsProperties) {
  start();
  // The session ID is the activation time cut to whole seconds, so the clock is read before the
  // notification is posted.
  const double activatedAt = env_.now();
  becomeActive();

  const auto starts = stored("_s");
  // ASSERT rather than EXPECT, since the lines below index the first element.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].integer("_sid"), static_cast<std::int64_t>(activatedAt));
  EXPECT_EQ(starts[0].integer("_sno"), 1);
  EXPECT_EQ(starts[0].at("_o"), Value("auto"));
  EXPECT_EQ(persisted()->sessionNumber(), 1);

  // The old session's properties are removed first, then "_sid" and "_sno" are set, in that
  // order, as the library's own ("auto").
  const auto properties = handedOver();
  // Two removals and two settings make four calls, even though no earlier session exists whose
  // properties could be removed.
  ASSERT_EQ(properties.size(), 4u);
  EXPECT_EQ(properties[0].name, "_sid");
  EXPECT_TRUE(properties[0].value.isNull());
  EXPECT_EQ(properties[1].name, "_sno");
  EXPECT_TRUE(properties[1].value.isNull());
  EXPECT_EQ(properties[2].name, "_sid");
  EXPECT_EQ(properties[2].value, Value(static_cast<std::int64_t>(activatedAt)));
  EXPECT_EQ(properties[3].name, "_sno");
  EXPECT_EQ(properties[3].value, Value(std::int64_t{1}));
  for (const auto& property : properties)
    EXPECT_EQ(property.origin, "auto");
}

TEST_F(SessionAndScreenTest, OnlyAGapLongerThanTheTimeoutStartsANewSession) {
  struct Case {
    double gap;
    std::int64_t expectedSessions;
  };
  // The timeout is 1800 s by default. A gap of exactly 1800.0 is not longer than that and keeps
  // session 1; 1800.5 is and gives session 2.
  for (const Case& c : {Case{1800.0, 1}, Case{1800.5, 2}}) {
    SCOPED_TRACE(c.gap);
    // Both rounds run in one fixture, so the engine is reset for the session number to count from
    // 1 again.
    resetEngineState();
    start();
    becomeActive();
    env_.advance(10);
    resignActive();
    // The gap is counted from resigning. Measured from the first activation, the first case would
    // be 10 + 1800 = 1810 s and would already expect a second session.
    env_.advance(c.gap);
    becomeActive();
    const auto starts = stored("_s");
    ASSERT_EQ(static_cast<std::int64_t>(starts.size()), c.expectedSessions);
    EXPECT_EQ(starts.back().integer("_sno"), c.expectedSessions);
    EXPECT_EQ(persisted()->sessionNumber(), c.expectedSessions);
    // Resigning reported the ten seconds in front of the user.
    const auto engagement = stored("_e");
    ASSERT_FALSE(engagement.empty());
    // The first "_e" is the one from resigning: 10 s in front of the user is 10000 ms.
    EXPECT_EQ(engagement.front().integer("_et"), 10000);
  }
}

TEST_F(SessionAndScreenTest, TwoActiveHoursGiveTwoEngagementEventsEachAfterTheTimer) {
  start();
  // Recording begins after start(), so events of the launch are not in the timeline.
  recordTimeline();
  becomeActive();
  // 7200 s is two timer periods of 3600 s. The application stays active throughout, so the timer
  // has to arm itself again after its first run to reach the second.
  env_.advance(7200);

  const auto engagement = stored("_e");
  ASSERT_EQ(engagement.size(), 2u);
  for (const auto& e : engagement) {
    EXPECT_EQ(e.integer("_et"), 3600000);
    EXPECT_EQ(e.at("_o"), Value("auto"));
  }
  std::vector<std::string> order;
  // The timeline also holds other events, such as the session start, and these are left out of the
  // comparison.
  for (const auto& entry : timeline())
    if (entry == "fire" || entry == "_e") order.push_back(entry);
  // The notification comes before the event it belongs to, in both periods. A listener of the
  // notification can count on this order.
  EXPECT_EQ(order, (std::vector<std::string>{"fire", "_e", "fire", "_e"}));
  // The second run has armed the timer for a third period.
  EXPECT_TRUE(core()->sessionReporter()->hasScheduledEngagementTimer());
}

TEST_F(SessionAndScreenTest, OneEngagementEventCarriesAtMostAnHour) {
  // Timer period 10000 s (configured in milliseconds), so 5000 s pass without a timer run and
  // resigning reports them, cut to one hour.
  start({{APMSetting::SessionEventUserEngagementInterval, "10000000"}});
  becomeActive();
  env_.advance(5000);
  resignActive();
  const auto engagement = stored("_e");
  ASSERT_EQ(engagement.size(), 1u);
  EXPECT_EQ(engagement[0].integer("_et"), 3600000);
  // Resigning also disarms the timer; otherwise it would go on reporting engagement in the
  // background.
  EXPECT_FALSE(core()->sessionReporter()->hasScheduledEngagementTimer());
}

TEST_F(SessionAndScreenTest, AWallClockStepChangesNoEngagementTime) {
  // Engagement is measured on the monotonic clock: the wall clock moving an hour back or forward
  // while the application is in front neither makes it negative nor adds the hour.
  for (const double step : {-3600.0, 3600.0}) {
    SCOPED_TRACE(step);
    resetEngineState();
    start();
    becomeActive();
    env_.advance(10);
    // The step is relative to the mock time after the first ten seconds; five more follow, so the
    // expected total is 10 + 5 = 15 s. A wall-clock difference would give -3585 s for the step
    // back and 3615 s for the step forward.
    env_.setWallClock(env_.now() + step);
    env_.advance(5);
    resignActive();
    const auto engagement = stored("_e");
    ASSERT_EQ(engagement.size(), 1u);
    EXPECT_EQ(engagement[0].integer("_et"), 15000);
    // 33004 is the report for a negative engagement time, which must not occur even when the wall
    // clock goes backwards.
    EXPECT_FALSE(reported(33004));
  }
}

TEST_F(SessionAndScreenTest, SessionExpiryComparesTheAbsoluteGapStrictly) {
  start();
  const auto reporter = core()->sessionReporter();
  EXPECT_EQ(reporter->timeoutSessionInterval(), 1800);
  struct Case {
    // The offset is added to the present time, so a negative value lies in the past and a positive
    // one in the future, as after the clock was set back.
    std::optional<double> lastActivityOffset;  // none: never stored
    bool expired;
  };
  // Both directions are tried at the limit and just past it: 1800.0 s away is still alive, while
  // 1800.5 s ago or 1801.0 s ahead has expired. With no stored activity the session counts as
  // expired.
  for (const Case& c : {Case{std::nullopt, true}, Case{-1800.0, false}, Case{-1800.5, true},
                        Case{1800.0, false}, Case{1801.0, true}}) {
    if (c.lastActivityOffset) {
      persisted()->setLastSessionActivityClockTime(env_.now() + *c.lastActivityOffset);
    } else {
      // Clearing the whole store is how the "never stored" case is made, so it is the first row
      // and the later rows write their own activity time.
      persisted()->clearValues();
    }
    EXPECT_EQ(reporter->isSessionExpired(), c.expired)
        << (c.lastActivityOffset ? *c.lastActivityOffset : -1);
  }
  // extendSession moves the last activity only while the session lives.
  persisted()->setLastSessionActivityClockTime(env_.now() - 100);
  EXPECT_TRUE(reporter->extendSession());
  // The mock clock stands still between the calls, so the times can be compared exactly.
  EXPECT_EQ(persisted()->lastSessionActivityClockTime(), env_.now());
  // 5000 s is past the timeout, so the call must fail and leave the old time in place; moving it
  // would revive a session that has ended.
  persisted()->setLastSessionActivityClockTime(env_.now() - 5000);
  EXPECT_FALSE(reporter->extendSession());
  EXPECT_EQ(persisted()->lastSessionActivityClockTime(), env_.now() - 5000);

  // The interval is raised to 0 and the call is reported. With a timeout of 0 even the half second
  // below counts as a gap that is too long.
  reporter->setTimeoutSessionInterval(-5);
  EXPECT_TRUE(reported(33001));
  EXPECT_EQ(reporter->timeoutSessionInterval(), 0);
  persisted()->setLastSessionActivityClockTime(env_.now() - 0.5);
  EXPECT_TRUE(reporter->isSessionExpired());
}

TEST_F(SessionAndScreenTest, ATimeoutHandedOverBeforeStartIsUsedOnce) {
  // There is no core yet, so the value waits in the shared persisted configuration until start()
  // picks it up.
  APMPersistedConfig::sharedInstance()->setSessionTimeoutValue(Value(60.0));
  start();
  EXPECT_EQ(core()->sessionReporter()->timeoutSessionInterval(), 60);
  // The waiting value is cleared once taken, so a later start does not apply it again.
  EXPECT_TRUE(persisted()->sessionTimeoutValue().isNull());
  // Set after start, through the facade, it reaches the running reporter.
  APMAnalytics::setSessionTimeoutInterval(120);
  // The call hands the value on to a queue, so the drain comes before the reporter is asked.
  env_.runUntilIdle();
  EXPECT_EQ(core()->sessionReporter()->timeoutSessionInterval(), 120);
}

TEST_F(SessionAndScreenTest, NothingIsLoggedBeforeTheApplicationIsActiveOrWhileReportingIsOff) {
  start();
  const auto reporter = core()->sessionReporter();
  // These two calls go to the reporter directly, without an activation first. They must report
  // their codes, log nothing and leave the session number at 0.
  reporter->logSessionStartEvent();
  EXPECT_EQ(reporter->logEngagementEventAndReturnTimeWithScreen(nullptr, false), 0);
  env_.runUntilIdle();
  EXPECT_TRUE(reported(33005));
  EXPECT_TRUE(reported(33006));
  EXPECT_EQ(persisted()->sessionNumber(), 0);

  // Collection off: the reporter stays quiet even when the application becomes active.
  APMAnalytics::setAnalyticsEnabled(false);
  env_.runUntilIdle();
  EXPECT_FALSE(reporter->isReportingEnabled());
  becomeActive();
  // Two hours would be enough for two timer runs, so an engagement timer armed by mistake would
  // show up here.
  env_.advance(7200);
  // Without a name this covers all stored events and not just "_s" and "_e".
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(persisted()->sessionNumber(), 0);
}

TEST_F(SessionAndScreenTest, ScreenChangesReportEngagementOnlyAfterASecond) {
  struct Case {
    const char* name;
    bool efficient;
    bool redundantRemoval;
    double engaged;
    std::int64_t expectedEvents;
    bool freeRide;
  };
  // Half a second is below the limit of one second and gives no event. Three seconds give a "_e",
  // marked "_fr" when efficient reporting is on. With redundant removal as well the "_e" is
  // dropped.
  for (const Case& c :
       {Case{"short", false, false, 0.5, 0, false}, Case{"plain", false, false, 3, 1, false},
        Case{"efficient", true, false, 3, 1, true},
        Case{"efficient, redundant removed", true, true, 3, 0, false}}) {
    SCOPED_TRACE(c.name);
    resetEngineState();
    start({{APMSetting::EfficientEngagementReportingEnabled, c.efficient ? "1" : "0"},
           {APMSetting::RedundantEngagementRemovalEnabled, c.redundantRemoval ? "1" : "0"}});
    becomeActive();
    // No time has passed since activation when A is shown, so this change adds no "_e" of its own
    // and the expected counts refer to the change from A to B.
    screenView({{Value("screen_name"), Value("A")}, {Value("screen_class"), Value("CA")}});
    env_.advance(c.engaged);
    screenView({{Value("screen_name"), Value("B")}, {Value("screen_class"), Value("CB")}});
    const auto engagement = stored("_e");
    ASSERT_EQ(static_cast<std::int64_t>(engagement.size()), c.expectedEvents);
    // The remaining checks read the first event, which these cases do not have.
    if (c.expectedEvents == 0) continue;
    // The event describes the screen left behind.
    EXPECT_EQ(engagement[0].at("_sn"), Value("A"));
    EXPECT_EQ(engagement[0].at("_sc"), Value("CA"));
    // Seconds become milliseconds: 3 gives 3000.
    EXPECT_EQ(engagement[0].integer("_et"), static_cast<std::int64_t>(c.engaged * 1000));
    EXPECT_EQ(engagement[0].has("_fr"), c.freeRide);
    if (c.freeRide) {
      // The free ride was left alone, so B's "_vs" still covers those seconds.
      const auto views = stored("_vs");
      ASSERT_EQ(views.size(), 2u);
      EXPECT_EQ(views[1].integer("_et"), static_cast<std::int64_t>(c.engaged * 1000));
    }
  }
}

TEST_F(SessionAndScreenTest, ABackgroundEventWithExtendSessionStartsOrExtendsTheSession) {
  start({{APMSetting::AppInBackgroundParameterEnabled, "1"}});
  // Never active, no session yet: the event starts one, marked as in the background.
  APMAnalytics::logEventWithName("sync", {{Value("extend_session"), Value(std::int64_t{1})}});
  env_.runUntilIdle();
  auto starts = stored("_s");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].integer("_sno"), 1);
  EXPECT_EQ(starts[0].integer("_aib"), 1);
  EXPECT_EQ(persisted()->lastSessionActivityClockTime(), env_.now());

  // Within the timeout the same parameter extends it instead.
  // The upload the event scheduled would bundle away the rows read below.
  core()->alarm()->cancel();
  // 600 s is within the default timeout of 1800 s, so the next event finds the session alive.
  env_.advance(600);
  APMAnalytics::logEventWithName("sync", {{Value("extend_session"), Value(std::int64_t{1})}});
  env_.runUntilIdle();
  // Still a single session start, while the activity time has moved to the second event.
  EXPECT_EQ(stored("_s").size(), 1u);
  EXPECT_EQ(persisted()->lastSessionActivityClockTime(), env_.now());
  EXPECT_EQ(stored("sync").size(), 2u);
}

TEST_F(SessionAndScreenTest, AnExpiredSessionTakesItsPropertiesOutOfTheDatabase) {
  start();
  // Each round stores some properties and logs a background event; every session property must
  // be gone after it, also when stored alone and when stored again after an earlier removal.
  const std::vector<std::vector<const char*>> rounds = {
      {"_sid", "_sno", "_se", "_fot"}, {"_se"}, {"_sno"}, {"_sid", "_fot"}, {}};
  std::size_t logged = 0;
  for (const auto& round : rounds) {
    onWorker([&] {
      platform::ErrorPtr error;
      for (const char* name : round) {
        auto attribute =
            APMUserAttribute::initWithOrigin("auto", name, APMValue(std::int64_t{7}), env_.now());
        ASSERT_TRUE(attribute);
        ASSERT_TRUE(core()->database()->updateUserAttribute(attribute.get(), &error)) << name;
      }
    });
    // The application was never activated here, so this is a background event without a live
    // session, and logging it is what takes the session properties out.
    APMAnalytics::logEventWithName("level_up", {});
    env_.runUntilIdle();
    ++logged;
    std::vector<std::string> left;
    onWorker([&] {
      platform::ErrorPtr error;
      for (const char* name : {"_sid", "_sno", "_se", "_fot"}) {
        if (core()->database()->userAttributeWithName(name, &error)) left.push_back(name);
      }
    });
    // "_fot" is no session property. It was stored in the first round and must survive the later
    // ones too, including those that do not store it again.
    EXPECT_EQ(left, std::vector<std::string>{"_fot"}) << "round " << logged;
    // The removal must not cost the event itself: after round three there are three stored
    // "level_up" events.
    EXPECT_EQ(stored("level_up").size(), logged) << "round " << logged;
  }
}

// ---- Screen views ----

TEST_F(SessionAndScreenTest, ASecondScreenViewCarriesTheFirstAsPreviousScreen) {
  start();
  becomeActive();
  // The mock clock does not move between here and the call, so the stored event time can be
  // compared exactly.
  const double loggedAt = env_.now();
  screenView({{Value("screen_name"), Value("A")},
              {Value("screen_class"), Value("CA")},
              {Value("level"), Value(std::int64_t{3})}});
  // This call names no previous screen; the expected "_pn", "_pc" and "_pi" of B come from what
  // the reporter remembers of A.
  screenView({{Value("screen_name"), Value("B")}, {Value("screen_class"), Value("CB")}});

  const auto views = stored("_vs");
  ASSERT_EQ(views.size(), 2u);
  const auto& a = views[0];
  const auto& b = views[1];
  EXPECT_EQ(a.at("_sn"), Value("A"));
  EXPECT_EQ(a.at("_sc"), Value("CA"));
  EXPECT_EQ(a.integer("level"), 3);  // the application's own parameters stay
  EXPECT_FALSE(a.has("screen_name"));
  // A is the first screen, so it has no previous one and no previous instance ID.
  EXPECT_FALSE(a.has("_pi"));
  EXPECT_FALSE(a.has("_et"));
  EXPECT_EQ(a.timestamp, loggedAt);
  EXPECT_EQ(b.at("_pi"), a.at("_si"));
  EXPECT_EQ(b.at("_pn"), Value("A"));
  EXPECT_EQ(b.at("_pc"), Value("CA"));
  // Instance IDs count up by one for each view, which is how B can refer to A even if both had the
  // same name.
  EXPECT_EQ(b.integer("_si"), a.integer("_si") + 1);
  for (const auto& view : views) {
    EXPECT_EQ(view.integer("_mst"), 1);
    EXPECT_EQ(view.at("_o"), Value("app"));
  }
  // The public name is replaced, not stored next to "_vs".
  EXPECT_TRUE(stored("screen_view").empty());

  // Other events carry the current screen.
  APMAnalytics::logEventWithName("level_up", {});
  env_.runUntilIdle();
  const auto others = stored("level_up");
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].at("_si"), b.at("_si"));
  EXPECT_EQ(others[0].at("_sn"), Value("B"));
  EXPECT_EQ(others[0].at("_sc"), Value("CB"));
}

TEST_F(SessionAndScreenTest, AnInvalidScreenIsRefusedAndTheCurrentScreenStays) {
  start();
  becomeActive();
  screenView({{Value("screen_name"), Value("A")}});
  const std::string tooLong(1000, 'x');
  struct Case {
    const char* key;
    Value value;
    std::int64_t code;
  };
  // Too long, not a string, and empty are the three ways to be refused; name errors report 31027
  // and class errors 31028.
  for (const Case& c : {Case{"screen_name", Value(tooLong), 31027},
                        Case{"screen_name", Value(std::int64_t{5}), 31027},
                        Case{"screen_class", Value(""), 31028}}) {
    SCOPED_TRACE(c.key);
    // 31027 is expected twice, so old reports are cleared to tie the code to its own call.
    clearReports();
    screenView({{Value(c.key), c.value}});
    EXPECT_TRUE(reported(c.code));
  }
  // A's view is the single one stored. The refused calls neither log a view nor change the current
  // screen.
  EXPECT_EQ(stored("_vs").size(), 1u);
  std::optional<std::string> name, screenClass;
  ASSERT_TRUE(APMScreenViewReporter::sharedInstance()->getScreenName(&name, &screenClass));
  EXPECT_EQ(name, "A");
  // A was logged without a class, which stays absent and does not become an empty string.
  EXPECT_EQ(screenClass, std::nullopt);
}

TEST_F(SessionAndScreenTest, ScreenViewsAreReportedBeforeActivationAndAfterResigning) {
  start();
  // Screen views do not wait for an activation, unlike sessions and engagement; this one carries
  // just a class, so "_sn" is expected to be missing.
  screenView({{Value("screen_class"), Value("Only")}});
  becomeActive();
  resignActive();
  screenView({{Value("screen_name"), Value("Later")}});
  const auto views = stored("_vs");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].at("_sc"), Value("Only"));
  EXPECT_FALSE(views[0].has("_sn"));
  EXPECT_EQ(views[1].at("_sn"), Value("Later"));
}

TEST_F(SessionAndScreenTest, EfficientEngagementGivesTheSecondScreenViewItsTime) {
  start({{APMSetting::EfficientEngagementReportingEnabled, "1"},
         {APMSetting::RedundantEngagementRemovalEnabled, "1"}});
  becomeActive();
  screenView({{Value("screen_name"), Value("A")}});
  env_.advance(2.5);
  screenView({{Value("screen_name"), Value("B")}});
  const auto views = stored("_vs");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_FALSE(views[0].has("_et"));
  // With redundant "_e" events removed, B's view is what carries the 2.5 s spent on A, as 2500 ms.
  EXPECT_EQ(views[1].integer("_et"), 2500);
}

TEST(ScreenParametersTest, InvalidOrEmptyClassesAreLeftOutWithTheirCode) {
  const std::string tooLong(1000, 'x');
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> screenClass;
    std::vector<std::string> keys;
    std::vector<std::string> previousKeys;
  };
  // An empty class is treated like a missing one. A class that is too long also drops the name
  // from the current screen's parameters, but not from the previous screen's, so the two key lists
  // differ there.
  for (const Case& c :
       {Case{"N", "C", {"_sc", "_si", "_sn"}, {"_pc", "_pi", "_pn"}},
        Case{"N", std::nullopt, {"_si", "_sn"}, {"_pi", "_pn"}},
        Case{"N", "", {"_si", "_sn"}, {"_pi", "_pn"}}, Case{"N", tooLong, {"_si"}, {"_pi", "_pn"}},
        Case{tooLong, "C", {"_sc", "_si"}, {"_pc", "_pi"}}}) {
    // The instance ID is present in all rows, whatever is wrong with the name or the class.
    const auto screen = APMScreen::initWithName(c.name, c.screenClass, 42);
    std::vector<std::string> keys, previousKeys;
    // Keys are collected in the map's order, so the expected lists are written sorted.
    for (const auto& [key, value] : APMScreenParameters(screen))
      keys.push_back(key.asString());
    for (const auto& [key, value] : APMPreviousScreenParameters(screen))
      previousKeys.push_back(key.asString());
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(previousKeys, c.previousKeys);
  }
  EXPECT_FALSE(APMIsScreenReportingEnabled());
}

// A registered ad exposure reporter hears activation, resignation and screen changes.
class RecordingAdExposure : public APMAdExposureReporterClass {
 public:
  void handleAppDidBecomeActive() override { calls.push_back("active"); }
  void handleAppWillResignActiveWithScreen(const APMScreen*) override { calls.push_back("resign"); }
  void handleScreenDidChangeFromScreen(const APMScreen* previous, const APMScreen* next) override {
    // A missing side is written as "-", so the first view of a run reads "change ->A".
    calls.push_back(std::string("change ") + (previous ? *previous->name : "-") + ">" +
                    (next && next->name ? *next->name : "-"));
  }
  std::vector<std::string> calls;
};

TEST_F(SessionAndScreenTest, TheAdExposureReporterIsReachedThroughTheClassRegistry) {
  start();
  // The start registered the commerce reporters' ad exposure reporter; a recorder takes its place.
  EXPECT_TRUE(platform::ClassRegistry::shared().contains(APMAdExposureReporterClassName));
  // The registry is process-wide; the name has to be free before the recorder can stand under it.
  platform::ClassRegistry::shared().unregisterClass(APMAdExposureReporterClassName);
  becomeActive();  // nothing registered: the relay is skipped
  auto recorder = std::make_shared<RecordingAdExposure>();
  platform::ClassRegistry::shared().registerClass<APMAdExposureReporterClass>(
      APMAdExposureReporterClassName, recorder);
  // The recorder was not there for the first activation, so the expected list holds a single
  // "active".
  becomeActive();
  screenView({{Value("screen_name"), Value("A")}});
  screenView({{Value("screen_name"), Value("B")}});
  resignActive();
  // The whole list is compared, so an extra or reordered relay fails the test as well as a missing
  // one.
  EXPECT_EQ(recorder->calls,
            (std::vector<std::string>{"active", "change ->A", "change A>B", "resign"}));
}

TEST(ScreenInstanceTest, TheInstanceCounterWrapsAtTheLargestValue) {
  APMScreenViewReporter reporter;
  // Starting at the largest value makes the very next increment the wrap. The method returns the
  // new value, so the first call gives the smallest int64.
  reporter.setScreenInstanceIDForTesting(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(reporter.incrementScreenInstanceID(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(reporter.incrementScreenInstanceID(), std::numeric_limits<std::int64_t>::min() + 1);
}

// The relay and the "_vs" event belong to the reporter's serial queue: called from anywhere else
// (here the test's thread) each is reported, naming the queue.
TEST(APMScreenViewReporterQueueTest, RelayAndScreenViewEventOffTheSerialQueueAreReported) {
  platform::TestEnvironment env;
  const auto reporter = APMScreenViewReporter::sharedInstance();
  // Collects failed assertions while it is in scope, so that the two wrong-thread calls below can
  // be inspected.
  platform::ScopedAssertionCapture capture;
  reporter->postScreenDidChangeNotificationWithPreviousScreen(
      std::nullopt, APMScreen::initWithName("a", std::nullopt, 1));
  reporter->logViewScreenEventWithPreviousScreen(std::nullopt, std::nullopt, {});
  const auto failures = capture.failures();
  // One failure for each call: neither goes unreported, and neither reports twice.
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& failure : failures) {
    EXPECT_NE(failure.file.find("apm_screen_view_reporter.cpp"), std::string::npos);
    EXPECT_NE(failure.message.find(std::string("queue '") + APMScreenViewReporterQueueLabel),
              std::string::npos)
        << failure.message;
  }
}

}  // namespace
