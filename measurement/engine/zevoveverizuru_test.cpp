#include "measurement/engine/zevoveverizuru.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/engine_test_support.h"
#include "measurement/model/apm_identity.h"
#include "measurement/storage/apm_log_levels.h"
#include "platform/foundation/file_system.h"
#include "platform/sqlite/testing/raw_connection.h"

namespace {

class ZEVOveverizuruTest : public engine_testing::EngineTest {
 protected:
  void initialize(bool hostEnabled, bool deactivated, const std::string& appID = "1:1:ios:abc") {
    ZEVOveverizuru::initializeSharedInstanceWithAppID(appID, hostEnabled, deactivated,
                                                      std::nullopt);
    env_.runUntilIdle();
  }
  // The next `count` opens of the measurement database fail. Only its files count: the first
  // start in a process opens the experiments' database too, which later starts find open.
  void failMeasurementDatabaseOpens(int count) {
    fastDisk_.pathPrefix = APMFilePathForDatabaseName(APMDatabaseFileName);
    fastDisk_.failMainOpens = count;
  }
};

TEST_F(ZEVOveverizuruTest, EnableDecisionFollowsDeactivationThenThePersistedStateThenTheHost) {
  const struct {
    std::int64_t persisted;
    bool hostEnabled;
    bool deactivated;
    bool enabled;
  } cases[] = {
      {0, true, false, true},   {0, false, false, false}, {1, false, false, true},
      {2, true, false, false},  {1, true, true, false},   {0, true, true, false},
      {7, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "persisted " << c.persisted << " host " << c.hostEnabled
                                    << " deactivated " << c.deactivated);
    resetEngineState();
    APMPersistedConfig::sharedInstance()->setMeasurementEnabledState(c.persisted);
    initialize(c.hostEnabled, c.deactivated);
    ASSERT_TRUE(core());
    EXPECT_EQ(core()->isEnabled(), c.enabled);
    EXPECT_EQ(core()->wasEnabledDuringInitialization(), c.enabled);
    EXPECT_EQ(core()->didInitializeComponents(), c.enabled);
    EXPECT_EQ(reported(23012), c.enabled);
  }
}

TEST_F(ZEVOveverizuruTest, EnablingWhileDeactivatedIsRefusedAndChangesNothing) {
  initialize(true, true);
  ASSERT_TRUE(core());
  core()->setEnabled(true);
  env_.runUntilIdle();
  EXPECT_TRUE(reported(23206));
  EXPECT_FALSE(core()->isEnabled());
  EXPECT_FALSE(core()->didInitializeComponents());
}

TEST_F(ZEVOveverizuruTest, AFailedFirstDatabaseOpenIsTriedOnceMore) {
  failMeasurementDatabaseOpens(1);
  initialize(true, false);
  ASSERT_TRUE(core());
  EXPECT_TRUE(core()->didInitializeComponents());
  EXPECT_TRUE(core()->database());
  EXPECT_TRUE(core()->remoteConfigInstance());
  EXPECT_TRUE(core()->isEnabled());
  EXPECT_TRUE(reported(23012));
  EXPECT_FALSE(reported(23011));
  EXPECT_EQ(fastDisk_.failMainOpens.load(), 0);
}

TEST_F(ZEVOveverizuruTest, FailedOpensAreTriedAgainLaterAndNeverTurnCollectionOff) {
  failMeasurementDatabaseOpens(2);
  initialize(true, false);
  ASSERT_TRUE(core());
  EXPECT_TRUE(reported(23011));
  EXPECT_FALSE(reported(23013));
  EXPECT_TRUE(core()->isEnabled());
  EXPECT_FALSE(core()->didInitializeComponents());

  env_.advance(ZEVOveverizuruStartRetryDelay);
  EXPECT_TRUE(core()->didInitializeComponents());
  EXPECT_TRUE(core()->isEnabled());
}

// The names of the raw events stored so far whose name starts with `prefix`, in the order stored.
std::string storedEventNames(const std::string& prefix) {
  platform::sqlite::testing::RawConnection raw(APMFilePathForDatabaseName(APMDatabaseFileName));
  return raw.firstText("SELECT group_concat(name, ',') FROM (SELECT name FROM raw_events WHERE "
                       "substr(name, 1, " +
                       std::to_string(prefix.size()) + ") = '" + prefix + "' ORDER BY rowid)");
}

TEST_F(ZEVOveverizuruTest, ALockAtStartKeepsCollectionOnAndStoresTheEventsLoggedMeanwhileOnce) {
  // Another process holds the database: no write lock can be had, however long the start waits.
  fastDisk_.pathPrefix = APMFilePathForDatabaseName(APMDatabaseFileName);
  fastDisk_.busyOnWrite = true;
  APMAnalytics::startWithAppID(engine_testing::kAppID, "fa", {});
  for (const char* name : {"kept_0", "kept_1", "kept_2"})
    APMAnalytics::logEventWithName(name, {});
  env_.runUntilIdle();
  ASSERT_TRUE(core());
  EXPECT_TRUE(core()->isEnabled());
  EXPECT_FALSE(core()->didInitializeComponents());
  EXPECT_TRUE(core()->startWaitsForDatabaseLock());
  EXPECT_EQ(core()->eventsAwaitingDatabase(), 3);
  EXPECT_EQ(levelOf(23310), APMLogLevelWarningConsoleAndSample);
  EXPECT_FALSE(reported(23011));
  EXPECT_FALSE(reported(23013));

  // Still locked at the first retry: it is tried again later, and the events keep coming.
  clearReports();
  env_.advance(ZEVOveverizuruStartRetryDelay);
  EXPECT_TRUE(reported(23310));
  EXPECT_FALSE(core()->didInitializeComponents());
  for (const char* name : {"kept_3", "kept_4"})
    APMAnalytics::logEventWithName(name, {});
  // A user property and the user ID set meanwhile wait with them.
  APMAnalytics::setUserPropertyString("gold", "tier");
  APMAnalytics::setUserID("user-1");
  env_.runUntilIdle();
  EXPECT_EQ(core()->eventsAwaitingDatabase(), 5);
  EXPECT_EQ(core()->waitingEventWrites(), 5);
  EXPECT_EQ(core()->userAttributeChangesAwaitingDatabase(), 2);

  // The lock goes: the next retry starts and writes every kept event once, in order, before the
  // events that follow.
  fastDisk_.busyOnWrite = false;
  env_.advance(2 * ZEVOveverizuruStartRetryDelay);
  EXPECT_TRUE(core()->didInitializeComponents());
  EXPECT_TRUE(reported(23012));
  EXPECT_FALSE(core()->startWaitsForDatabaseLock());
  EXPECT_EQ(core()->eventsAwaitingDatabase(), 0);
  APMAnalytics::logEventWithName("kept_after", {});
  env_.runUntilIdle();
  EXPECT_EQ(storedEventNames("kept"), "kept_0,kept_1,kept_2,kept_3,kept_4,kept_after");
  EXPECT_EQ(core()->userAttributeChangesAwaitingDatabase(), 0);
  platform::sqlite::testing::RawConnection raw(APMFilePathForDatabaseName(APMDatabaseFileName));
  EXPECT_EQ(raw.firstText("SELECT group_concat(name || '=' || value, ',') FROM (SELECT name, "
                          "value FROM user_attributes WHERE name IN ('tier', '_id') ORDER BY "
                          "name)"),
            "_id=user-1,tier=gold");
  EXPECT_FALSE(reported(23011));
  EXPECT_FALSE(reported(23311));
}

// No failed start turns measurement off for the run while the application is answered: another
// process's lock (said as such), a damaged file that cannot be set aside yet, a file that cannot be
// opened now: each is tried again later, and the events logged meanwhile wait for it.
TEST_F(ZEVOveverizuruTest, EveryFailedStartIsTriedAgainWithTheEventsKept) {
  const std::string path = APMFilePathForDatabaseName(APMDatabaseFileName);
  const struct {
    const char* what;
    std::function<void(platform::FaultInjectingFileSystem&)> arrange;
    bool lock;
  } cases[] = {
      {"another process holds the file", [&](auto&) { fastDisk_.busyOnWrite = true; }, true},
      {"the file is not a database and cannot be set aside",
       [&](platform::FaultInjectingFileSystem& files) {
         std::filesystem::create_directories(std::filesystem::path(path).parent_path());
         std::ofstream(path, std::ios::binary) << std::string(4096, 'x');
         files.inject(platform::kFileRename, path, EPERM);
       },
       false},
      {"the file cannot be opened", [&](auto&) { fastDisk_.failMainOpens = 2; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    resetEngineState();
    auto files = std::make_shared<platform::FaultInjectingFileSystem>();
    platform::ScopedFileSystemForTesting seam(files);
    fastDisk_.pathPrefix = path;
    c.arrange(*files);
    APMAnalytics::startWithAppID(engine_testing::kAppID, "fa", {});
    APMAnalytics::logEventWithName("during_start", {});
    env_.runUntilIdle();
    ASSERT_TRUE(core());
    EXPECT_FALSE(core()->didInitializeComponents());
    EXPECT_TRUE(core()->isEnabled());
    EXPECT_EQ(reported(23310), c.lock);
    EXPECT_EQ(reported(23011), !c.lock);
    EXPECT_FALSE(reported(23013));
    EXPECT_EQ(core()->eventsAwaitingDatabase(), 1);
    fastDisk_.busyOnWrite = false;
    fastDisk_.failMainOpens = 0;
    files->clear();
    env_.advance(ZEVOveverizuruStartRetryMaxDelay);
    EXPECT_TRUE(core()->didInitializeComponents());
    EXPECT_EQ(storedEventNames("during_start"), "during_start");
  }
}

TEST_F(ZEVOveverizuruTest, EventsKeptForALockedStartAreBoundedAndNoneIsLostSilently) {
  const struct {
    const char* what;
    // What the file does at the first retry once the lock is gone.
    int failedOpensAtRetry;
  } cases[] = {
      {"the start succeeds: the kept events are stored, those past the limit counted", 0},
      {"the file cannot be opened at the first retry: they stay kept for the next", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    resetEngineState();
    fastDisk_.pathPrefix = APMFilePathForDatabaseName(APMDatabaseFileName);
    fastDisk_.busyOnWrite = true;
    APMAnalytics::startWithAppID(engine_testing::kAppID, "fa", {});
    env_.runUntilIdle();
    ASSERT_TRUE(core());
    ASSERT_TRUE(core()->startWaitsForDatabaseLock());
    const auto engine = core();
    engine->scheduler()->scheduleOnWorkerQueueBlockID(
        "test", [engine] { engine->setMaxWritesAwaitingDatabaseForTesting(3); });
    for (int i = 0; i < 5; ++i)
      APMAnalytics::logEventWithName("capped_" + std::to_string(i), {});
    env_.runUntilIdle();
    EXPECT_EQ(core()->eventsAwaitingDatabase(), 3);
    EXPECT_EQ(core()->eventsRefusedForLock(), 2);
    EXPECT_TRUE(reportsWithCode(12063).empty());  // once, when the outcome is known

    fastDisk_.busyOnWrite = false;
    fastDisk_.failMainOpens = c.failedOpensAtRetry;
    env_.advance(ZEVOveverizuruStartRetryDelay);
    if (c.failedOpensAtRetry > 0) {
      EXPECT_FALSE(core()->didInitializeComponents());
      EXPECT_EQ(core()->eventsAwaitingDatabase(), 3);
      EXPECT_EQ(core()->eventsRefusedForLock(), 2);
      EXPECT_TRUE(reportsWithCode(12063).empty());
      env_.advance(ZEVOveverizuruStartRetryMaxDelay);
    }
    EXPECT_TRUE(core()->didInitializeComponents());
    EXPECT_EQ(core()->eventsAwaitingDatabase(), 0);
    EXPECT_EQ(core()->eventsRefusedForLock(), 0);
    EXPECT_FALSE(reported(23311));
    const auto notStored = reportsWithCode(12063);
    ASSERT_EQ(notStored.size(), 1u);
    EXPECT_EQ(notStored[0].level, APMLogLevelErrorConsoleAndSample);
    EXPECT_EQ(notStored[0].contexts, platform::ValueList{platform::Value(std::int64_t{2})});
    fastDisk_.failMainOpens = 0;
    EXPECT_EQ(storedEventNames("capped"), "capped_0,capped_1,capped_2");
  }
}

// A data reset forgets every event still waiting for the database, whatever made it wait: a
// start that waits for another process's lock (the database not opened yet) or a lock met while
// running (opened). Events refused past the bound on waiting events before the reset go with
// them, count and all: no line reports them after it. Events logged after the reset are stored
// once the lock is gone, once.
TEST_F(ZEVOveverizuruTest, AResetForgetsTheEventsWaitingForTheDatabaseAndKeepsThoseAfterIt) {
  const std::string path = APMFilePathForDatabaseName(APMDatabaseFileName);
  const struct {
    const char* what;
    bool atStart;
    // The bound on waiting events (0: the default), and how many are logged before the reset.
    int bound;
    int before;
  } cases[] = {
      {"the start waits for the lock", true, 0, 3},
      {"a lock met while running", false, 0, 3},
      {"the start waits, events refused past the bound", true, 3, 5},
      {"a lock met while running, events refused past the bound", false, 3, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    resetEngineState();
    std::optional<platform::sqlite::testing::RawConnection> other;
    if (c.atStart) {
      fastDisk_.pathPrefix = path;
      fastDisk_.busyOnWrite = true;
    }
    APMAnalytics::startWithAppID(engine_testing::kAppID, "fa", {});
    env_.runUntilIdle();
    ASSERT_TRUE(core());
    if (!c.atStart) {
      ASSERT_TRUE(core()->didInitializeComponents());
      other.emplace(path);
      ASSERT_EQ(other->exec("BEGIN EXCLUSIVE;"), 0);
    }
    if (c.bound > 0) {
      const auto engine = core();
      const int bound = c.bound;
      engine->scheduler()->scheduleOnWorkerQueueBlockID(
          "test", [engine, bound] { engine->setMaxWritesAwaitingDatabaseForTesting(bound); });
    }
    for (int i = 0; i < c.before; ++i)
      APMAnalytics::logEventWithName("before_" + std::to_string(i), {});
    env_.runUntilIdle();
    ASSERT_EQ(core()->startWaitsForDatabaseLock(), c.atStart);
    ASSERT_GE(core()->eventsAwaitingDatabase(), 3);
    if (c.bound > 0) {
      ASSERT_EQ(core()->eventsRefusedForLock(), c.before - c.bound);
    }

    APMAnalytics::resetAnalyticsData();
    env_.runUntilIdle();
    EXPECT_EQ(core()->eventsAwaitingDatabase(), 0);
    EXPECT_EQ(core()->eventsRefusedForLock(), 0);
    for (int i = 0; i < 3; ++i)
      APMAnalytics::logEventWithName("after_" + std::to_string(i), {});
    env_.runUntilIdle();

    // The lock goes (the reset made a new file: a lock held on the old one no longer counts).
    fastDisk_.busyOnWrite = false;
    if (other) {
      ASSERT_EQ(other->exec("ROLLBACK;"), 0);
    }
    other.reset();
    env_.advance(ZEVOveverizuruStartRetryMaxDelay);
    EXPECT_TRUE(core()->didInitializeComponents());
    // The reset's wipe was done once the lock went (the file of before set aside).
    EXPECT_TRUE(reported(23168));
    EXPECT_EQ(storedEventNames("before"), "");
    EXPECT_EQ(storedEventNames("after"), "after_0,after_1,after_2");
    EXPECT_EQ(core()->waitingEventWrites(), 0);
    EXPECT_EQ(core()->eventsRefusedForLock(), 0);
    EXPECT_FALSE(reported(12063));
    EXPECT_FALSE(reported(23311));
  }
}

// The reset count lives in the preferences every host on the state root shares: where resets are
// recorded on the state root, a count left by another host (one that died before clearing it, or
// whose reset is under way) wipes nothing at this start; the records decide, and the count goes.
TEST_F(ZEVOveverizuruTest, AStartWipesNothingForAResetCountOnARecordedStateRoot) {
  const std::string path = APMFilePathForDatabaseName(APMDatabaseFileName);
  {
    platform::sqlite::testing::RawConnection raw(path);
    raw.exec("CREATE TABLE kept (x INTEGER)");
  }
  {
    const auto resets = APMPendingResets::sharedInstance();
    const auto number = resets->recordAsked({}, std::string(32, 'A'));
    ASSERT_TRUE(number);
    ASSERT_TRUE(platform::FileManager::defaultManager().writeAtomically(
        resets->movedDatabasePath(*number), std::string_view("moved")));
    auto turn = resets->takeFinishingTurn(*number);
    ASSERT_TRUE(turn);
    resets->markFinished(*number, std::move(turn));
  }
  APMAnalytics::setResetRetryCount(1);
  initialize(true, false);
  ASSERT_TRUE(core());
  EXPECT_TRUE(core()->didInitializeComponents());
  EXPECT_FALSE(reported(23171));
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 0);
  platform::sqlite::testing::RawConnection raw(path);
  EXPECT_EQ(raw.firstText("SELECT COUNT(*) FROM sqlite_master WHERE name = 'kept'"), "1");
}

TEST_F(ZEVOveverizuruTest, OnlyTheFirstInitialisationCounts) {
  initialize(true, false, "1:1:ios:abc");
  initialize(true, false, "1:2:ios:other");
  ASSERT_TRUE(core());
  EXPECT_EQ(core()->appID(), "1:1:ios:abc");

  resetEngineState();
  initialize(true, false, "");
  initialize(true, false, "1:1:ios:abc");
  EXPECT_FALSE(ZEVOveverizuru::hasSharedInstance());
}

TEST_F(ZEVOveverizuruTest, StartPersistsTheAppIDAndTheLoadTimestamp) {
  APMIdentifiers::sharedInstance()->setOrigin("fa");
  APMAnalytics::setLoadTimestamp(1234.5);
  initialize(true, false);
  ASSERT_TRUE(core());
  auto config = APMPersistedConfig::sharedInstance();
  EXPECT_EQ(config->appIDFromDUZ(), "1:1:ios:abc");
  EXPECT_EQ(core()->initTimestamp(), 1234.5);
  // The first open of the start consumed the persisted load time.
  EXPECT_EQ(config->loadTimestampValue(), platform::Value());
}

TEST_F(ZEVOveverizuruTest, WipeDecision) {
  initialize(false, false);
  ASSERT_TRUE(core());
  const struct {
    std::int64_t retries;
    std::optional<std::string> current;
    std::optional<std::string> persisted;
    bool wipe;
  } cases[] = {
      {0, "a", "a", false},           {0, "a", "b", true}, {0, std::nullopt, "b", false},
      {0, "a", std::string(), false}, {3, "a", "a", true}, {9, std::nullopt, std::nullopt, true},
      {10, "a", "a", false},          {1, "a", "a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retries);
    APMAnalytics::setResetRetryCount(c.retries);
    EXPECT_EQ(core()->shouldWipeDataWithAppID("ignored", c.current, c.persisted), c.wipe);
  }
  APMAnalytics::setResetRetryCount(0);
  EXPECT_TRUE(reported(23294));
}

// A wipe at start runs before the database is opened: the file goes, and so do the log,
// shared-memory and journal files beside it, which would otherwise bring the wiped rows back.
TEST_F(ZEVOveverizuruTest, AWipeAtStartDeletesTheDatabaseWithItsLogAndJournalFiles) {
  const std::string path = APMFilePathForDatabaseName(APMDatabaseFileName);
  {
    platform::sqlite::testing::RawConnection raw(path);
    raw.exec("CREATE TABLE left_over (x INTEGER)");
  }
  const std::vector<std::string> siblings = {path + "-wal", path + "-shm", path + "-journal"};
  for (const auto& sibling : siblings) {
    std::FILE* file = std::fopen(sibling.c_str(), "wb");
    ASSERT_TRUE(file) << sibling;
    std::fputs("stale", file);
    std::fclose(file);
  }
  APMAnalytics::setResetRetryCount(3);
  initialize(true, false);
  ASSERT_TRUE(core());
  EXPECT_TRUE(reported(23171));
  EXPECT_FALSE(reported(23208));
  EXPECT_TRUE(core()->didInitializeComponents());
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 0);
  for (const auto& sibling : siblings) {
    std::FILE* file = std::fopen(sibling.c_str(), "rb");
    std::string content;
    if (file) {
      char buffer[16] = {};
      content.assign(buffer, std::fread(buffer, 1, sizeof buffer, file));
      std::fclose(file);
    }
    // The new database may keep its own log; none of the stale bytes survive.
    EXPECT_NE(content, "stale") << sibling;
  }
  platform::sqlite::testing::RawConnection raw(path);
  EXPECT_EQ(raw.firstText("SELECT COUNT(*) FROM sqlite_master WHERE name = 'left_over'"), "0");
}

}  // namespace
