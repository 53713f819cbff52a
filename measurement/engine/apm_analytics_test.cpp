#include "measurement/engine/apm_analytics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_identity.h"
#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_pending_resets.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/sqlite/testing/raw_connection.h"
#include "zevevidi/core/fir_configuration.h"

namespace {

class Nothing {};

class APMAnalyticsTest : public engine_testing::EngineTest {
 protected:
  void start(const platform::ValueMap& options = {}, const std::string& appID = "1:1:ios:abc",
             const std::string& origin = "fa") {
    APMAnalytics::startWithAppID(appID, origin, options);
    env_.runUntilIdle();
  }
  static void setAnalyticsStorage(const char* consent) {
    APMAnalytics::setConsent({{platform::Value("analytics_storage"), platform::Value(consent)}});
  }

  // The app instance ID as the application reads it (off the main loop, waiting as it may),
  // while `drive` moves the test's time on; with the clock's uptime when it was answered.
  struct Read {
    std::optional<std::string> identifier;
    double startedAt = 0;
    double answeredAt = 0;
  };
  Read readWhile(const std::function<void()>& drive) {
    Read read;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      read.startedAt = env_.uptime();
      read.identifier = APMAnalytics::appInstanceID();
      read.answeredAt = env_.uptime();
      done = true;
    });
    for (int i = 0; i < 100000 && !done; ++i) {
      drive();
      std::this_thread::yield();
    }
    reader.join();
    return read;
  }
};

TEST_F(APMAnalyticsTest, CallsQueuedBeforeStartRunAfterTheEngineIsMadeInCallOrder) {
  std::mutex mutex;
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    APMAnalytics::queueOperationWithBlock([&, i] {
      std::lock_guard lock(mutex);
      seen.push_back(std::to_string(i) + (ZEVOveverizuru::hasSharedInstance() ? "+" : "-"));
    });
  }
  // Not held: the serial-queue operations run before start, and the session ID is refused.
  std::atomic<std::int64_t> code{0};
  std::atomic<bool> onSerialQueue{false};
  APMAnalytics::sessionIDWithCompletion(
      [&](std::int64_t, const platform::ErrorPtr& error) { code = error ? error->code : 0; });
  APMAnalytics::dispatchAsyncOnSerialQueue(
      [&] { onSerialQueue = APMAnalytics::isCurrentQueueSerialQueue(); });
  env_.runUntilIdle();
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(code.load(), 13);
  EXPECT_TRUE(onSerialQueue.load());
  EXPECT_FALSE(APMAnalytics::isCurrentQueueSerialQueue());

  start();
  EXPECT_EQ(seen, (std::vector<std::string>{"0+", "1+", "2+", "3+", "4+"}));
  // Once started, queued calls run at once.
  APMAnalytics::queueOperationWithBlock([&] {
    std::lock_guard lock(mutex);
    seen.push_back("after");
  });
  env_.runUntilIdle();
  EXPECT_EQ(seen.back(), "after");
}

TEST_F(APMAnalyticsTest, AWaitingCallHoldsTheNextQueuedCallsForHalfASecond) {
  start();
  std::atomic<int> ran{0};
  APMAnalytics::queueOperationWithBlockThenWait([&] { ran += 1; });
  APMAnalytics::queueOperationWithBlock([&] { ran += 10; });
  env_.runUntilIdle();
  EXPECT_EQ(ran.load(), 1);
  env_.advance(0.49);
  EXPECT_EQ(ran.load(), 1);
  env_.advance(0.01);
  EXPECT_EQ(ran.load(), 11);
}

TEST_F(APMAnalyticsTest, AWaitingCallBeforeStartIsHeldLikeAnyOther) {
  std::atomic<int> ran{0};
  APMAnalytics::queueOperationWithBlockThenWait([&] { ran += 1; });  // returns at once
  env_.runUntilIdle();
  EXPECT_EQ(ran.load(), 0);
  start();
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(APMAnalyticsTest, StartRefusalsLeaveNoEngineAndKeepCallsQueued) {
  struct Case {
    std::string name;
    std::vector<std::string> classes;
    std::string origin;
    std::string appID;
    std::int64_t code;  // 0: none expected
  };
  const std::vector<Case> cases = {
      {"older database class", {"FIRADatabase"}, "fa", "1:1:ios:abc", 25029},
      {"older database class beats the analytics class",
       {"FIRADatabase", "DIDErizevizo"},
       "app",
       "1:1:ios:abc",
       25029},
      {"analytics class and another origin", {"DIDErizevizo"}, "app", "1:1:ios:abc", 25026},
      {"empty app ID", {}, "fa", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetEngineState();
    for (const auto& name : c.classes)
      platform::ClassRegistry::shared().registerClass(name, std::make_shared<Nothing>());
    std::atomic<bool> queuedRan{false};
    APMAnalytics::queueOperationWithBlock([&] { queuedRan = true; });
    start({}, c.appID, c.origin);
    EXPECT_FALSE(ZEVOveverizuru::hasSharedInstance());
    EXPECT_FALSE(APMAnalytics::isAnalyticsEnabled());
    if (c.code) {
      EXPECT_TRUE(reported(c.code));
      EXPECT_FALSE(queuedRan.load());  // a refused start leaves the queue suspended
    }
    bool exists = platform::FileManager::defaultManager().fileExists(
        APMFilePathForDatabaseName(APMDatabaseFileName));
    EXPECT_FALSE(exists);
  }
}

TEST_F(APMAnalyticsTest, AnalyticsClassWithOriginFaStartsAndTheBannerAsksItsVersion) {
  struct Analytics : DIDErizevizoClass {
    void startWithConfiguration(std::shared_ptr<DIDErizevizoConfiguration>,
                                FIROptionsPtr) override {}
    std::optional<std::string> topLevelVersion() const override { return "12.0.0"; }
  };
  platform::ClassRegistry::shared().registerClass<DIDErizevizoClass>("DIDErizevizo",
                                                                     std::make_shared<Analytics>());
  std::vector<std::string> banners;
  APMMonitor::setReportTap(
      [&](std::int64_t, std::int64_t code, const std::string& message, const platform::ValueList&) {
        if (code == 23007 || code == 23008) banners.push_back(message);
      });
  start();
  APMMonitor::setReportTap(nullptr);
  ASSERT_TRUE(ZEVOveverizuru::hasSharedInstance());
  ASSERT_EQ(banners.size(), 2u);
  EXPECT_EQ(banners[0], "Analytics v.12.0.0 started");
  EXPECT_NE(banners[1].find("-DIDErizevizoDebugEnabled"), std::string::npos);
}

TEST_F(APMAnalyticsTest, SafelistIsValidatedWhole) {
  struct Case {
    std::string name;
    platform::Value list;
    bool valid;
    std::int64_t code;
  };
  const std::vector<Case> cases = {
      {"not a list", platform::Value("purchase"), false, 25034},
      {"one name too long",
       platform::Value::list({"ok_event", platform::Value(std::string(41, 'a'))}), false, 25035},
      {"a number among names", platform::Value::list({"ok_event", std::int64_t{3}}), false, 25035},
      {"empty list", platform::Value::emptyList(), true, 0},
      {"valid names", platform::Value::list({"_s", "ok_event"}), true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetEngineState();
    start({{platform::Value(APMAnalyticsSafelistedEventsOption), c.list}});
    ASSERT_TRUE(core());
    EXPECT_EQ(core()->safelistedEvents().has_value(), c.valid);
    if (c.code) {
      EXPECT_TRUE(reported(c.code));
    }
    EXPECT_TRUE(core()->isEnabled());  // a dropped list does not stop the start
  }
}

TEST_F(APMAnalyticsTest, EnablingPersistsTheRequestEvenWhenDeactivated) {
  start({{platform::Value(APMAnalyticsCollectionDeactivatedOption), platform::Value(true)}});
  ASSERT_TRUE(core());
  EXPECT_FALSE(core()->isEnabled());
  APMAnalytics::setAnalyticsEnabled(true, true);
  env_.runUntilIdle();
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->measurementEnabledState(), 1);
  EXPECT_FALSE(APMAnalytics::isAnalyticsEnabled());
  EXPECT_FALSE(core()->isEnabled());
  // Disabling while deactivated goes through.
  APMAnalytics::setAnalyticsEnabled(false, true);
  env_.runUntilIdle();
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->measurementEnabledState(), 2);
}

TEST_F(APMAnalyticsTest, DisablingWithPersistSwitchesTheEngineOffAndIsKept) {
  start();
  ASSERT_TRUE(core());
  EXPECT_TRUE(reported(23012));
  APMAnalytics::setAnalyticsEnabled(false, true);
  env_.runUntilIdle();
  EXPECT_FALSE(core()->isEnabled());
  EXPECT_TRUE(reported(23013));
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->measurementEnabledState(), 2);
  // The start's first open consumed the launch's mark; the switch-off records its own.
  EXPECT_EQ(APMAnalytics::deferredAnalyticsCollection(), platform::Value(std::int64_t{1}));
}

TEST_F(APMAnalyticsTest, SessionTimeoutRefusesNegativeValuesAndAcceptsZero) {
  APMAnalytics::setSessionTimeoutInterval(-1);
  APMAnalytics::setSessionTimeoutInterval(0);
  env_.runUntilIdle();
  EXPECT_EQ(codes(), (std::vector<std::int64_t>{25060, 25059}));
  // Before the engine's components exist, the value waits in the persisted configuration.
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->sessionTimeoutValue(), platform::Value(0.0));
}

TEST_F(APMAnalyticsTest, ConsentIsStoredUnderItsSourcesKeyAndInvalidValuesAreDropped) {
  APMAnalytics::setConsent({{platform::Value("analytics_storage"), platform::Value("maybe")},
                            {platform::Value("ad_storage"), platform::Value("yes")}});
  EXPECT_EQ(codes(), (std::vector<std::int64_t>{25042, 25042, 25041}));
  EXPECT_EQ(APMAnalytics::persistedConsentSource(), 100);

  APMAnalytics::setConsent({{platform::Value("analytics_storage"), platform::Value("denied")}},
                           "consent_settings_3p");
  EXPECT_EQ(APMAnalytics::persistedConsentSource(), 10);
  ASSERT_TRUE(APMAnalytics::consentSettings3P());
  EXPECT_FALSE(APMAnalytics::consentSettingsTCF());
  EXPECT_FALSE(APMAnalytics::appInstanceID());  // analytics storage denied

  APMAnalytics::setConsent({{platform::Value("ad_storage"), platform::Value("granted")}},
                           "consent_settings_tcf");
  EXPECT_EQ(APMAnalytics::persistedConsentSource(), 5);
  EXPECT_TRUE(APMAnalytics::consentSettingsTCF());

  APMAnalytics::clearConsent();
  EXPECT_EQ(APMAnalytics::persistedConsentSource(), 100);
  EXPECT_FALSE(APMAnalytics::consentSettings3P());
}

TEST_F(APMAnalyticsTest, ConfigurationNotificationSwitchesCollectionWithoutPersisting) {
  static int configuration;
  start();
  APMAnalytics::observeNotificationsForAnalyticsConfiguration(&configuration);
  platform::NotificationCenter::defaultCenter().postNotificationName(
      APMAnalyticsSetEnabledNotification, &configuration,
      {{platform::Value(APMAnalyticsSetEnabledNotification), platform::Value(false)}});
  env_.runUntilIdle();
  EXPECT_FALSE(APMAnalytics::isAnalyticsEnabled());
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->measurementEnabledState(), 0);
  platform::NotificationCenter::defaultCenter().postNotificationName(
      APMAnalyticsSetEnabledNotification, &configuration,
      {{platform::Value(APMAnalyticsSetEnabledNotification), platform::Value("yes")}});
  env_.runUntilIdle();
  EXPECT_TRUE(reported(25000));
  APMAnalytics::observeNotificationsForAnalyticsConfiguration(nullptr);
}

// A reset's outcome is decided when the application asks for it, with the consent of that
// moment, whatever the consent is by the time its queued work runs (here half a second later,
// behind a call that holds the queue, as an on-device conversion call does). A read of the
// identifier after the reset waits for it: it answers the identifier kept after the reset, never
// the one it removes or one answered only to be dropped.
TEST_F(APMAnalyticsTest, AResetKeepsTheConsentOfItsCallAndReadsAfterItWaitForIt) {
  struct Row {
    const char* name;
    bool deniedAtCall;
    std::vector<const char*> thenStorage;  // consent given before the reset's work runs
  };
  const Row rows[] = {
      {"denied at the call, granted before it runs", true, {"granted"}},
      {"granted at the call, denied and granted again before it runs",
       false,
       {"denied", "granted"}},
      {"granted throughout", false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    resetEngineState();
    start();
    const auto before = APMAnalytics::appInstanceID();
    ASSERT_TRUE(before);
    if (row.deniedAtCall) setAnalyticsStorage("denied");
    APMAnalytics::queueOperationWithBlockThenWait([] {});
    clearReports();
    APMAnalytics::resetAnalyticsData();
    for (const char* consent : row.thenStorage)
      setAnalyticsStorage(consent);
    bool advanced = false;
    const Read read = readWhile([&] {
      if (!std::exchange(advanced, true)) env_.advance(0.5);  // past the hold
      env_.runUntilIdle();
    });
    // A reset recorded on the state root decides the answer at once, so the read may have been
    // answered before the loop above moved the time: the reset's work runs past the hold now.
    if (!advanced) env_.advance(0.5);
    env_.runUntilIdle();
    ASSERT_TRUE(read.identifier);
    EXPECT_NE(read.identifier, before);
    EXPECT_EQ(APMAnalytics::appInstanceID(), read.identifier);
    EXPECT_EQ(core()->identity()->appInstanceID(), read.identifier);
    EXPECT_TRUE(reported(23168));
    EXPECT_FALSE(reported(23167));
    EXPECT_FALSE(reported(25037));
  }
}

// Before a start (the default bundle never starts one) no reset's work runs here, and a read
// after a reset waits for none: its record decides the answer at once, the identifier it gives,
// never the one it removes. Once started, the reset's wipe runs and the identifier stays.
TEST_F(APMAnalyticsTest, AReadBeforeTheStartAnswersTheResetsOwnIdentifierAtOnce) {
  const auto before = APMIdentity::sharedInstance()->appInstanceID();
  ASSERT_TRUE(before);
  APMAnalytics::resetAnalyticsData();
  // Nothing moves the clock: a read that waited on it would never be answered.
  const Read read = readWhile([&] { env_.runUntilIdle(); });
  ASSERT_TRUE(read.identifier);
  EXPECT_NE(read.identifier, before);
  EXPECT_EQ(read.answeredAt, read.startedAt);
  EXPECT_EQ(APMIdentity::sharedInstance()->appInstanceID(), read.identifier);

  start();
  EXPECT_TRUE(reported(23168));
  EXPECT_EQ(APMAnalytics::appInstanceID(), read.identifier);
}

// A reset the last run did not finish (it was killed first) is finished at the start, whatever
// the collection state, and reads wait for it from the facade's start on: with collection on the
// components' start finishes it; off, the engine's start finishes it all the same, so reads
// answer the identifier the reset kept, not nothing after their bound in every run.
TEST_F(APMAnalyticsTest, AResetTheLastRunDidNotFinishIsFinishedAtTheStartWhateverTheCollection) {
  for (const bool collection : {true, false}) {
    SCOPED_TRACE(collection ? "collection on" : "collection off");
    resetEngineState();
    const auto before = APMIdentity::sharedInstance()->appInstanceID();
    ASSERT_TRUE(before);
    // An identifier of each row's own: one an earlier row (or run) removed is never taken again.
    const std::string kept = APMIdentity::randomAppInstanceID();
    // As the reset's call left it: asked for, with the identifier it keeps.
    APMAnalytics::setResetRetryCount(1);
    APMAnalytics::setAppInstanceIDAfterReset(kept);
    start({{platform::Value(APMAnalyticsCollectionEnabledOption), platform::Value(collection)}});
    const Read read = readWhile([&] { env_.runUntilIdle(); });
    EXPECT_EQ(read.identifier, kept);
    EXPECT_LT(read.answeredAt - read.startedAt, 1);
    EXPECT_TRUE(reported(23171));
    EXPECT_EQ(APMAnalytics::resetRetryCount(), 0);
    EXPECT_FALSE(APMAnalytics::appInstanceIDAfterReset());
    EXPECT_EQ(APMIdentity::sharedInstance()->appInstanceID(), kept);

    // Switched on later, collection does not wipe again.
    clearReports();
    APMAnalytics::setAnalyticsEnabled(true);
    env_.runUntilIdle();
    EXPECT_FALSE(reported(23171));
    EXPECT_EQ(APMAnalytics::appInstanceID(), kept);
  }
}

// A reset another process on the state root asked for (which does not run its wipe: paused,
// killed, or never started) is finished here before the next event is stored, without waiting
// for that process. An event logged here before that reset and not stored yet is its data: it
// goes with it, while one logged after it is stored; the identifier it removed is never
// answered again, from its call on.
TEST_F(APMAnalyticsTest, AnEventLoggedBeforeAResetElsewhereGoesWithIt) {
  start();
  const auto removed = APMAnalytics::appInstanceID();
  ASSERT_TRUE(removed);
  APMAnalytics::queueOperationWithBlockThenWait([] {});  // holds what follows half a second
  env_.runUntilIdle();
  APMAnalytics::logEventWithName("before_elsewhere", {});
  env_.advance(0.1);
  // The other process's record (an object of its own stands for it).
  const std::string given = APMIdentity::randomAppInstanceID();
  APMPendingResets elsewhere(APMPendingResets::sharedInstance()->folder());
  ASSERT_TRUE(elsewhere.recordAsked({*removed}, given));
  EXPECT_EQ(APMAnalytics::appInstanceID(), given);  // before its wipe has run anywhere
  env_.advance(0.1);
  APMAnalytics::logEventWithName("after_elsewhere", {});
  env_.advance(0.5);
  env_.runUntilIdle();
  EXPECT_TRUE(reported(23168));
  const auto dropped = reportsWithCode(23322);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].contexts, platform::ValueList{platform::Value("before_elsewhere")});
  EXPECT_EQ(APMAnalytics::appInstanceID(), given);
  EXPECT_TRUE(elsewhere.look().unfinished.empty());
}

// The identifier a reset of this process keeps (the shared "after reset" preference, there until
// its wipe has run) is answered only while no reset on the state root names it as removed: once
// another process's later reset removes it, its record decides at once, before any wipe has run
// here, and the read answers the identifier that reset gives.
TEST_F(APMAnalyticsTest, TheIdentifierKeptAfterAResetIsNotAnsweredOnceARecordRemovesIt) {
  const std::string kept = APMIdentity::randomAppInstanceID();
  APMAnalytics::setAppInstanceIDAfterReset(kept);
  EXPECT_EQ(APMAnalytics::appInstanceID(), kept);
  // The other process's record (an object of its own stands for it).
  const std::string given = APMIdentity::randomAppInstanceID();
  APMPendingResets elsewhere(APMPendingResets::sharedInstance()->folder());
  ASSERT_TRUE(elsewhere.recordAsked({kept}, given));
  EXPECT_EQ(APMAnalytics::appInstanceID(), given);
  EXPECT_EQ(APMAnalytics::appInstanceIDAfterReset(), kept);  // still there: the check decides
}

// The names the measurement database holds, as another connection reads them: the raw events'
// (in the order stored) and the user properties' (by name).
std::string storedNames(const char* query) {
  platform::sqlite::testing::RawConnection raw(APMFilePathForDatabaseName(APMDatabaseFileName));
  return raw.firstText(query);
}
std::string storedEventNames() {
  return storedNames("SELECT group_concat(name, ',') FROM (SELECT name FROM raw_events WHERE "
                     "substr(name, 1, 1) != '_' ORDER BY rowid)");
}
std::string storedUserProperties() {
  return storedNames("SELECT group_concat(name || '=' || value, ',') FROM (SELECT name, value "
                     "FROM user_attributes WHERE name IN ('kept', '_id') ORDER BY name)");
}

// What the application gave before a reset another process asked for, held on its way to the
// database until after that reset's record (behind a call that holds the queue half a second):
// an event, a user property and the user ID all go with the reset's data; what it gives after
// the record is stored, and the reset's identifier is the one answered.
TEST_F(APMAnalyticsTest, WhatTheApplicationGaveBeforeAResetElsewhereGoesWithIt) {
  start();
  const auto removed = APMAnalytics::appInstanceID();
  ASSERT_TRUE(removed);
  APMAnalytics::queueOperationWithBlockThenWait([] {});
  env_.runUntilIdle();
  APMAnalytics::logEventWithName("before_elsewhere", {});
  APMAnalytics::setUserPropertyString("before", "kept");
  APMAnalytics::setUserID("user-before");
  env_.advance(0.1);
  const std::string given = APMIdentity::randomAppInstanceID();
  APMPendingResets elsewhere(APMPendingResets::sharedInstance()->folder());
  ASSERT_TRUE(elsewhere.recordAsked({*removed}, given));
  env_.advance(0.1);
  env_.advance(0.5);
  env_.runUntilIdle();
  EXPECT_EQ(storedEventNames(), "");
  EXPECT_EQ(storedUserProperties(), "");
  EXPECT_EQ(reportsWithCode(23322).size(), 1u);
  EXPECT_EQ(reportsWithCode(23327).size(), 2u);

  APMAnalytics::logEventWithName("after_elsewhere", {});
  APMAnalytics::setUserPropertyString("after", "kept");
  APMAnalytics::setUserID("user-after");
  env_.runUntilIdle();
  EXPECT_EQ(storedEventNames(), "after_elsewhere");
  EXPECT_EQ(storedUserProperties(), "_id=user-after,kept=after");
  EXPECT_EQ(APMAnalytics::appInstanceID(), given);
}

// The rule holds on the file a write begins on, the file put in place of the one it looked at
// included: another process's reset, recorded and its file moved aside between this process's
// last look at the path and its write's lock, does not have that write (of an event logged
// before the reset) stored in the file put in place after it.
TEST_F(APMAnalyticsTest, AWriteThatMeetsAnotherProcesssMoveKeepsTheResetRule) {
  start();
  const auto removed = APMAnalytics::appInstanceID();
  ASSERT_TRUE(removed);
  fastDisk_.pathPrefix = APMFilePathForDatabaseName(APMDatabaseFileName);
  APMPendingResets elsewhere(APMPendingResets::sharedInstance()->folder());
  std::atomic<bool> moved{false};
  fastDisk_.setBeforeWriteLock([&] {
    const auto number = elsewhere.recordAsked({*removed}, APMIdentity::randomAppInstanceID());
    std::error_code error;
    if (number) {
      std::filesystem::rename(APMFilePathForDatabaseName(APMDatabaseFileName),
                              elsewhere.movedDatabasePath(*number), error);
    }
    moved = number && !error;
  });
  APMAnalytics::logEventWithName("met_the_move", {});
  env_.runUntilIdle();
  ASSERT_TRUE(moved);
  EXPECT_EQ(storedEventNames(), "");
  EXPECT_EQ(reportsWithCode(23322).size(), 1u);
  // Nothing was lost: no write failure is said at error level.
  for (const auto& report : allReports()) {
    if (report.code == 23054 || report.code == 23061 || report.code == 12056) {
      EXPECT_GT(report.level, APMLogLevelErrorSampleOnly) << report.code << " " << report.message;
    }
  }
  APMAnalytics::logEventWithName("after_the_move", {});
  env_.runUntilIdle();
  EXPECT_EQ(storedEventNames(), "after_the_move");
}

// Reads in completion form (a channel's) behind a pending reset: each is answered once, all with
// the reset's identifier, and none holds a thread of its own. A reset recorded on the state root
// decides that identifier at its call, so the reads are answered at once, before its work has
// run; one whose record could not be written (the state root refused it) is waited for, without
// a thread per read.
TEST_F(APMAnalyticsTest, ReadsInCompletionFormAfterAResetAnswerItsIdentifierWithoutAThreadEach) {
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded" : "not recorded");
    resetEngineState();
    auto files = std::make_shared<platform::FaultInjectingFileSystem>();
    platform::ScopedFileSystemForTesting seam(files);
    if (!recorded) {
      files->inject(platform::kFileWrite | platform::kFileCreate | platform::kFileMakeDirectory,
                    APMPendingResets::sharedInstance()->folder(), EACCES);
    }
    start();
    const auto before = APMAnalytics::appInstanceID();
    ASSERT_TRUE(before);
    const auto threads = [] {
      std::size_t count = 0;
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
      }
      return count;
    };
    struct Answers {
      std::mutex mutex;
      std::vector<std::optional<std::string>> identifiers;
      int failures = 0;
    } answers;
    const auto read = [&] {
      APMAnalytics::appInstanceIDWithCompletion(
          [&](std::optional<std::string> identifier, std::optional<std::string> failure) {
            std::lock_guard lock(answers.mutex);
            answers.identifiers.push_back(std::move(identifier));
            if (failure) ++answers.failures;
          });
    };
    APMAnalytics::queueOperationWithBlockThenWait([] {});  // holds the reset half a second
    env_.runUntilIdle();
    APMAnalytics::resetAnalyticsData();
    EXPECT_EQ(reported(27006), !recorded);
    // Only a reset that could not be recorded is carried to the next start by the count (raised
    // for a recorded one, it would have a start that reads no record yet wipe another process's
    // file).
    EXPECT_EQ(APMAnalytics::resetRetryCount(), recorded ? 0 : 1);
    const std::size_t threadsBefore = threads();
    for (int i = 0; i < 300; ++i)
      read();
    env_.runUntilIdle();
    EXPECT_LT(threads(), threadsBefore + 8);
    {
      std::lock_guard lock(answers.mutex);
      // Recorded: answered before the reset's work has run; not: only once it has.
      EXPECT_EQ(answers.identifiers.size(), recorded ? 300u : 0u);
    }
    env_.advance(0.5);
    env_.runUntilIdle();
    const auto after = APMAnalytics::appInstanceID();
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);
    {
      std::lock_guard lock(answers.mutex);
      ASSERT_EQ(answers.identifiers.size(), 300u);
      for (const auto& identifier : answers.identifiers)
        EXPECT_EQ(identifier, after);
      EXPECT_EQ(answers.failures, 0);
    }
    EXPECT_EQ(APMAnalytics::resetRetryCount(), 0);
  }
}

TEST_F(APMAnalyticsTest, StoreTransactionsReachTheFacadeOnceStarted) {
  start();
  EXPECT_EQ(platform::storekit::PaymentQueue::defaultQueue().transactionObserverCount(), 1u);
}

}  // namespace
