#include "measurement/storage/apm_persisted_config.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_user_defaults.h"
#include "measurement/storage/storage_test_support.h"
#include "platform/core/assertion.h"
#include "platform/dispatch/main_loop.h"
#include "platform/dispatch/main_loop_guard.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/testing/damaged_property_lists_for_testing.h"
#include "platform/foundation/testing/lock_holder_for_testing.h"
#include "platform/foundation/testing/stored_file_cases_for_testing.h"

namespace {

using platform::Value;

class APMPersistedConfigTest : public apm_testing::StorageTest {
 protected:
  std::string configPath() const {
    return scratch_ / "Application Support/Ziriza/Measurement/com.ziriza.duz.measurement.plist";
  }
  bool fileExists(const std::string& path) const {
    return platform::FileManager::defaultManager().fileExists(path);
  }
  platform::ValueMap fileContents() const {
    auto stored = platform::readPropertyListFile(configPath());
    return stored && stored->isMap() ? stored->asMap() : platform::ValueMap{};
  }
  void removeFile(const std::string& path) {
    platform::FileManager::defaultManager().removeItem(path);
  }
  // Runs `body` as a task of the main queue, the way timers and notifications reach the setters,
  // and pumps only the main loop meanwhile: the configuration queue is left to itself.
  static void runOnMainLoop(const std::function<void()>& body) {
    bool ran = false;
    platform::mainQueue()->async([&] {
      body();
      ran = true;
    });
    while (!ran)
      platform::MainLoop::instance().drain();
  }
  static void setFromTheMainLoop(APMPersistedConfig& config) {
    config.setLastSessionActivityClockTime(1700000123.5);
    config.setSessionNumber(7);
    config.setAppInstanceID("main-loop-instance");
    config.setDefaultEventParameters(platform::ValueMap{{Value("a"), Value(1)}});
    config.setAllowPersonalizedAds(Value(true));
  }

  platform::TestEnvironment env_;
};

TEST_F(APMPersistedConfigTest, FilePaths) {
  EXPECT_EQ(APMFilePathForPersistentDictionaryName(APMPersistedConfigName), configPath());
  EXPECT_EQ(APMFilePathForPersistentDictionaryName("com.ziriza.duz.measurement.plist"),
            configPath());
  EXPECT_EQ(APMFilePathForDatabaseName("ziriza-app-measurement.sql"),
            scratch_ / "Application Support/Ziriza/Measurement/ziriza-app-measurement.sql");
  EXPECT_EQ(APMFilePathForDatabaseName(""), "");
  platform::ErrorPtr error;
  EXPECT_FALSE(APMDeleteFile("", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "Received empty path for deleting file");
}

TEST_F(APMPersistedConfigTest, ABurstOfChangesIsWrittenOnceOneSecondAfterItsFirstChange) {
  auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  for (int i = 0; i < 10; ++i) {
    config->setInt64(i, "/ziriza/measurement/session_number");
    config->setString("v" + std::to_string(i), APMPersistedConfigAppVersionKey);
    env_.advance(0.03125);  // binary fractions keep the sums exact
  }
  env_.advance(0.625);  // 0.9375 s after the first change
  EXPECT_FALSE(fileExists(configPath()));
  env_.advance(0.0625);
  const auto contents = fileContents();
  EXPECT_EQ(contents, (platform::ValueMap{{Value(APMPersistedConfigSessionNumberKey), Value(9)},
                                          {Value(APMPersistedConfigAppVersionKey), Value("v9")}}));
  // No second write follows: the file removed now stays away.
  removeFile(configPath());
  env_.advance(5);
  EXPECT_FALSE(fileExists(configPath()));
}

// The app instance identifier is made once for the state root: another process on it (the
// application started twice) may have stored one after this dictionary read the file, and that
// one is taken. Only when the file holds none either is one made, and it reaches the file at
// once, ahead of the timed write, so that the other process finds it. One held already is kept.
TEST_F(APMPersistedConfigTest, TheAppInstanceIDIsMadeOnceForTheStateRoot) {
  struct Row {
    const char* name;
    std::optional<std::string> held;         // set in this process first
    std::optional<std::string> storedLater;  // written to the file by another process
    std::string kept;
    int made;              // how often the identifier was made
    bool lockedElsewhere;  // another process holds the lock (stopped in its own write)
  };
  const Row rows[] = {
      {"stored by another process", std::nullopt, "other-process", "other-process", 0, false},
      {"stored nowhere", std::nullopt, std::nullopt, "made-here", 1, false},
      {"held here", "held-here", "other-process", "held-here", 0, false},
      {"stored nowhere, the lock held elsewhere", std::nullopt, std::nullopt, "made-here", 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    removeFile(configPath());
    auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
    if (row.held) config->setAppInstanceID(row.held);
    if (row.storedLater) {
      ASSERT_TRUE(platform::writePropertyListFile(
          configPath(), Value::map({{APMPersistedConfigAppInstanceIDKey, *row.storedLater}}),
          platform::PropertyListFormat::Binary));
    }
    // A neighbour stopped while it holds the lock: one at work would be waited for.
    std::optional<platform::LockHolderForTesting> neighbour;
    if (row.lockedElsewhere) {
      neighbour.emplace(scratch_ / "Application Support/Ziriza",
                        platform::LockHolderForTesting::State::kStopped);
      ASSERT_TRUE(neighbour->held());
    }
    const double start = env_.uptime();
    int made = 0;
    config->makeAppInstanceIDOnce([&made] {
      ++made;
      return std::string("made-here");
    });
    EXPECT_EQ(config->appInstanceID(), row.kept);
    EXPECT_EQ(made, row.made);
    // Not waited for past its bound.
    EXPECT_LT(env_.uptime() - start, platform::kFileLockWaitSeconds + 0.05);
    // The clock has not moved: a made identifier is in the file without the timed write.
    if (row.made) {
      EXPECT_EQ(fileContents()[Value(APMPersistedConfigAppInstanceIDKey)], Value("made-here"));
    }
    config.reset();
    env_.runUntilIdle();
  }
}

// An identifier this process removed (a reset, a wipe) is never taken back from the file, which
// keeps it until the timed write, or gets it back from another process that held it: a new one is
// made, however soon after the removal it is asked for.
TEST_F(APMPersistedConfigTest, ARemovedAppInstanceIDIsNeverTakenBackFromTheFile) {
  struct Row {
    const char* name;
    bool wipe;         // removed by clearing the values, else by a reset's setter
    double after;      // seconds between the removal and the next identifier
    bool writtenBack;  // then written to the file again by another process
  };
  const Row rows[] = {
      {"reset, made at once", false, 0, false},
      {"reset, made 0.5 s later", false, 0.5, false},
      {"reset, made after the timed write", false, 1.5, false},
      {"reset, written back by another process", false, 1.5, true},
      {"wipe, made at once", true, 0, false},
      {"wipe, made 0.5 s later", true, 0.5, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    removeFile(configPath());
    auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
    config->setAppInstanceID("before");
    env_.advance(1.5);
    ASSERT_EQ(fileContents()[Value(APMPersistedConfigAppInstanceIDKey)], Value("before"));
    if (row.wipe) {
      config->clearValues({APMPersistedConfigDeliveredBundlesKey});
    } else {
      config->setAppInstanceID(std::nullopt);
    }
    env_.advance(row.after);
    if (row.writtenBack) {
      ASSERT_TRUE(platform::writePropertyListFile(
          configPath(), Value::map({{APMPersistedConfigAppInstanceIDKey, "before"}}),
          platform::PropertyListFormat::Binary));
    }
    int made = 0;
    config->makeAppInstanceIDOnce([&made] {
      ++made;
      return std::string("made-here");
    });
    EXPECT_EQ(config->appInstanceID(), "made-here");
    EXPECT_EQ(made, 1);
    EXPECT_EQ(fileContents()[Value(APMPersistedConfigAppInstanceIDKey)], Value("made-here"));
    config.reset();
    env_.runUntilIdle();
  }
}

// Two configurations on one file stand for two processes on one state root that share an
// identifier. One removes it (a reset to a new one, a reset while storage is denied, a wipe); the
// other, which still holds it, then writes its whole dictionary back, but not the removed
// identifier (the file keeps the one it holds), or nothing does (the first crashed before any
// timed write). A third, opened after, stands for the next start: it never takes the removed
// identifier, takes the reset's new one, and draws a new one where none other is stored.
TEST_F(APMPersistedConfigTest, AnIdentifierRemovedOnTheStateRootIsNotTakenByTheNextStart) {
  enum class OtherWrites { Never, AtItsTimedWrite, AtItsExit };
  struct Row {
    const char* name;
    std::function<void(APMPersistedConfig&)> remove;
    OtherWrites other;
    std::string kept;  // by the next start
  };
  const auto resetTo = [](std::optional<std::string> id) {
    return [id](APMPersistedConfig& config) { config.setAppInstanceID(id); };
  };
  const auto wipe = [](APMPersistedConfig& config) {
    config.clearValues({APMPersistedConfigDeliveredBundlesKey});
  };
  const Row rows[] = {
      {"a reset to a new one, written back at the other's timed write", resetTo("after-reset"),
       OtherWrites::AtItsTimedWrite, "after-reset"},
      {"a reset while storage is denied, written back at the other's exit", resetTo(std::nullopt),
       OtherWrites::AtItsExit, "made-here"},
      {"a wipe, written back at the other's exit", wipe, OtherWrites::AtItsExit, "made-here"},
      {"a reset to a new one, then a crash", resetTo("after-reset"), OtherWrites::Never,
       "after-reset"},
      {"a reset while storage is denied, then a crash", resetTo(std::nullopt), OtherWrites::Never,
       "made-here"},
      {"a wipe, then a crash", wipe, OtherWrites::Never, "made-here"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    removeFile(configPath());
    auto first = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
    first->setAppInstanceID("shared");
    first->flushPendingChanges();
    auto other = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
    ASSERT_EQ(other->appInstanceID(), "shared");

    row.remove(*first);
    EXPECT_NE(first->appInstanceID(), "shared");
    if (row.other != OtherWrites::Never) {
      other->setSessionNumber(5);
      if (row.other == OtherWrites::AtItsTimedWrite) {
        env_.advance(1.5);
      } else {
        other->flushPendingChanges();
      }
      // The other's whole dictionary is in the file, but for the removed identifier.
      ASSERT_EQ(fileContents()[Value(APMPersistedConfigSessionNumberKey)], Value(5));
      EXPECT_NE(fileContents()[Value(APMPersistedConfigAppInstanceIDKey)], Value("shared"));
    }
    // The clock has not moved for a crash: what the removal wrote is in the file already.
    const auto removed = fileContents()[Value(APMPersistedConfigRemovedAppInstanceIDsKey)];
    EXPECT_EQ(removed, Value(platform::ValueList{Value("shared")}));

    auto next = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
    int made = 0;
    next->makeAppInstanceIDOnce([&made] {
      ++made;
      return std::string("made-here");
    });
    EXPECT_EQ(next->appInstanceID(), row.kept);
    EXPECT_EQ(made, row.kept == "made-here" ? 1 : 0);
    // The list goes on with the file: the start after that does not take it either.
    EXPECT_EQ(fileContents()[Value(APMPersistedConfigRemovedAppInstanceIDsKey)], removed);
    first.reset();
    other.reset();
    next.reset();
    env_.runUntilIdle();
  }
}

// Two configurations on one file stand for two processes on one state root that share an
// identifier. One resets (the wipe and a new identifier, or none); the other, which still holds
// the removed one with changes of its own not yet written, takes in the state root's data and
// identifier when it looks, and its later writes carry them: it never answers, nor writes back,
// the removed identifier. A look at an unchanged file changes nothing.
TEST_F(APMPersistedConfigTest, ASharerTakesInAResetMadeByAnotherProcess) {
  for (const std::optional<std::string>& after :
       {std::optional<std::string>("after-reset"), std::optional<std::string>()}) {
    SCOPED_TRACE(after.value_or("reset while storage is denied"));
    removeFile(configPath());
    auto first = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
    first->setAppInstanceID("shared");
    first->setSessionNumber(3);
    first->flushPendingChanges();
    auto other = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
    ASSERT_EQ(other->appInstanceID(), "shared");
    EXPECT_FALSE(other->followStateRoot());  // nothing happened on the state root
    other->setSessionNumber(5);              // not written yet

    first->setAppInstanceID(after);
    first->clearValues({APMPersistedConfigDeliveredBundlesKey, APMPersistedConfigAppInstanceIDKey});
    first->setLastSessionActivityClockTime(42);
    first->flushPendingChanges();

    EXPECT_TRUE(other->followStateRoot());
    EXPECT_EQ(other->appInstanceID(), after);
    EXPECT_EQ(other->sessionNumber(), 0);  // wiped
    EXPECT_EQ(other->lastSessionActivityClockTime(), 42);
    EXPECT_FALSE(other->followStateRoot());
    other->setSessionNumber(6);
    other->flushPendingChanges();
    const auto file = fileContents();
    EXPECT_EQ(file.count(Value(APMPersistedConfigAppInstanceIDKey)), after ? 1u : 0u);
    if (after) {
      EXPECT_EQ(file.at(Value(APMPersistedConfigAppInstanceIDKey)), Value(*after));
    }
    EXPECT_EQ(file.at(Value(APMPersistedConfigRemovedAppInstanceIDsKey)),
              Value(platform::ValueList{Value("shared")}));
    EXPECT_EQ(file.at(Value(APMPersistedConfigSessionNumberKey)), Value(6));
    first.reset();
    other.reset();
    env_.runUntilIdle();
  }
}

// Only a reset takes the state root's identifier away. A process that holds none (it read the
// file before one was made, or storage is denied there) writes its own changes without removing
// the file's; once a reset's record names the identifier (another process's reset, decided at its
// call), no process answers it, and the next write carries the identifier the reset gives.
TEST_F(APMPersistedConfigTest, OnlyAResetTakesTheStateRootsIdentifierAway) {
  const std::string kept = "0123456789ABCDEF0123456789ABCDEF";
  const std::string given = "FEDCBA9876543210FEDCBA9876543210";
  removeFile(configPath());
  auto without = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  auto holder = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  holder->setAppInstanceID(kept);
  holder->flushPendingChanges();
  without->setSessionNumber(4);
  without->flushPendingChanges();
  EXPECT_EQ(fileContents()[Value(APMPersistedConfigAppInstanceIDKey)], Value(kept));
  EXPECT_EQ(fileContents()[Value(APMPersistedConfigSessionNumberKey)], Value(4));

  APMPendingResets elsewhere(APMPendingResets::folderBeside(configPath()));
  ASSERT_TRUE(elsewhere.recordAsked({kept}, given));
  EXPECT_TRUE(holder->isAppInstanceIDRemoved(kept));
  EXPECT_EQ(holder->appInstanceID(), given);
  holder->setSessionNumber(6);
  holder->flushPendingChanges();
  EXPECT_EQ(fileContents()[Value(APMPersistedConfigAppInstanceIDKey)], Value(given));
  without->setSessionNumber(7);
  without->flushPendingChanges();
  EXPECT_EQ(fileContents()[Value(APMPersistedConfigAppInstanceIDKey)], Value(given));
  without.reset();
  holder.reset();
  env_.runUntilIdle();
}

// A process whose caller answers an identifier whenever storage is granted never answers none:
// when a reset elsewhere removed the held one and gave none (asked while storage was denied there),
// the state root's next identifier is made at the read, under the identity lock, and another
// process that reads after takes that one, never a second. Without a maker, none is answered, as
// before.
TEST_F(APMPersistedConfigTest, AReadThatMustAnswerMakesTheStateRootsNextIdentifier) {
  const std::string kept = "0123456789ABCDEF0123456789ABCDEF";
  const std::string made = "00112233445566778899AABBCCDDEEFF";
  const std::string second = "FFEEDDCCBBAA99887766554433221100";
  removeFile(configPath());
  auto holder = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  holder->setAppInstanceID(kept);
  holder->flushPendingChanges();
  auto sharer = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  ASSERT_EQ(sharer->appInstanceID(), kept);

  APMPendingResets elsewhere(APMPendingResets::folderBeside(configPath()));
  ASSERT_TRUE(elsewhere.recordAsked({kept}, std::nullopt));
  EXPECT_EQ(holder->appInstanceID(), std::nullopt);
  int makes = 0;
  EXPECT_EQ(holder->appInstanceID([&] {
    ++makes;
    return made;
  }),
            made);
  EXPECT_EQ(fileContents()[Value(APMPersistedConfigAppInstanceIDKey)], Value(made));
  // The sharer's read takes the one made, though it would make another.
  EXPECT_EQ(sharer->appInstanceID([&] {
    ++makes;
    return second;
  }),
            made);
  EXPECT_EQ(makes, 1);
  EXPECT_TRUE(holder->isAppInstanceIDRemoved(kept));
  sharer.reset();
  holder.reset();
  env_.runUntilIdle();
}

// The record of bundles the service took is written by the process that holds them; another
// process on the state root writing its own content (opened before the record was written, or
// after the record's delete) carries the record the file holds, never its own stale copy: the
// bundles are not sent again because a neighbour's write dropped their record, nor named again
// once their holder deleted them. What the file holds now is what a process taking over the
// uploads reads.
TEST_F(APMPersistedConfigTest, ANeighboursWriteKeepsTheRecordOfBundlesTheServiceTook) {
  removeFile(configPath());
  const std::vector<APMQueuedBundleKey> taken{{7, 1700000000.5, 120}, {9, 1700000001.0, 80}};
  auto holder = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  holder->setSessionNumber(1);
  holder->flushPendingChanges();
  auto neighbour = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  const auto recordInFile = [&] {
    const auto file = fileContents();
    const auto found = file.find(Value(APMPersistedConfigDeliveredBundlesKey));
    return found == file.end() ? std::vector<APMQueuedBundleKey>()
                               : APMQueuedBundleKeysFromValue(found->second);
  };
  struct RecordStep {
    const char* what;
    std::vector<APMQueuedBundleKey> holderWrites;  // empty: the record is removed
  };
  for (const RecordStep& step :
       {RecordStep{"written down", taken}, RecordStep{"deleted and forgotten", {}}}) {
    SCOPED_TRACE(step.what);
    const auto& expected = step.holderWrites;
    ASSERT_TRUE(
        holder->setObjectAndWrite(expected.empty() ? Value() : APMQueuedBundleKeysToValue(expected),
                                  APMPersistedConfigDeliveredBundlesKey));
    EXPECT_EQ(recordInFile(), expected);
    // The neighbour's own content is written whole, its copy of the record with it.
    neighbour->setSessionNumber(neighbour->sessionNumber() + 1);
    neighbour->flushPendingChanges();
    EXPECT_EQ(recordInFile(), expected);
    EXPECT_EQ(neighbour->deliveredBundlesOnStateRoot(), expected);
    EXPECT_EQ(fileContents().at(Value(APMPersistedConfigSessionNumberKey)),
              Value(neighbour->sessionNumber()));
  }
  holder.reset();
  neighbour.reset();
  env_.runUntilIdle();
}

// A neighbour at work that kept the identity lock past the long bound is waited for only briefly
// by the writes that follow at once (a reset makes several), and for the long bound again once
// the lock was taken.
TEST_F(APMPersistedConfigTest, ANeighbourThatKeptTheIdentityLockIsWaitedForBrieflyByTheNextWrites) {
  removeFile(configPath());
  auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  config->setAppInstanceID("first");
  config->flushPendingChanges();
  const auto waitOf = [&](const std::function<void()>& write) {
    const double start = env_.uptime();
    write();
    config->flushPendingChanges();
    return env_.uptime() - start;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the first hold" : "a hold after the lock was taken");
    platform::LockHolderForTesting neighbour(scratch_ / "Application Support/Ziriza",
                                             platform::LockHolderForTesting::State::kAtWork);
    ASSERT_TRUE(neighbour.held());
    // Removals: each writes under the identity lock.
    EXPECT_NEAR(waitOf([&] { config->setAppInstanceID("second"); }),
                platform::kFileLockLiveHolderSeconds, 0.05);
    EXPECT_NEAR(waitOf([&] { config->setAppInstanceID("third"); }), platform::kFileLockWaitSeconds,
                0.05);
    EXPECT_NEAR(waitOf([&] { config->clearValues({}); }), platform::kFileLockWaitSeconds, 0.05);
    neighbour.letGo();
    config->setAppInstanceID("fourth");  // none held: no removal
    EXPECT_LT(waitOf([&] { config->setAppInstanceID("fifth"); }), 0.05);
    EXPECT_EQ(fileContents()[Value(APMPersistedConfigAppInstanceIDKey)], Value("fifth"));
  }
  config.reset();
  env_.runUntilIdle();
}

// The list of removed identifiers is read as untrusted: a value of another kind is removed,
// entries that are not identifiers (another kind, empty, overlong), repeats and those past the
// bound are left out, and what is left reaches the file with the next write. Only an identifier
// the list names once read is kept from the next start.
TEST_F(APMPersistedConfigTest, TheListOfRemovedIdentifiersIsReadAsUntrusted) {
  platform::ValueList pastTheBound;
  for (std::size_t i = 0; i < APMPersistedConfigRemovedAppInstanceIDsMax; ++i)
    pastTheBound.emplace_back("id-" + std::to_string(i));
  const platform::ValueList withinTheBound = pastTheBound;
  pastTheBound.emplace_back("shared");
  struct Row {
    const char* name;
    Value stored;
    Value cleaned;    // null: the key is removed
    bool said;        // 27004
    bool sharedKept;  // the stored identifier "shared" is still taken
  };
  platform::FileManager::defaultManager().createDirectory(
      scratch_ / "Application Support/Ziriza/Measurement", true);
  const Row rows[] = {
      {"a string", Value("shared"), Value(), true, true},
      {"a dictionary", Value::map({{Value("shared"), Value(1)}}), Value(), true, true},
      {"no usable entry", Value(platform::ValueList{Value(1), Value(""), Value(true)}), Value(),
       true, true},
      {"entries of other kinds, empty, overlong and repeated",
       Value(platform::ValueList{Value(1), Value(""), Value(std::string(200, 'x')), Value("shared"),
                                 Value("shared"), Value::map({{Value("a"), Value(1)}}),
                                 Value("other")}),
       Value(platform::ValueList{Value("shared"), Value("other")}), true, false},
      {"past the bound", Value(pastTheBound), Value(withinTheBound), true, true},
      {"a list of identifiers", Value(platform::ValueList{Value("other"), Value("shared")}),
       Value(platform::ValueList{Value("other"), Value("shared")}), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    removeFile(configPath());
    clearReports();
    ASSERT_TRUE(platform::writePropertyListFile(
        configPath(),
        Value::map({{APMPersistedConfigAppInstanceIDKey, "shared"},
                    {APMPersistedConfigRemovedAppInstanceIDsKey, row.stored}}),
        platform::PropertyListFormat::Xml));
    auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
    ASSERT_TRUE(config && config->userDefaults());
    EXPECT_EQ(config->appInstanceID(),
              row.sharedKept ? std::optional<std::string>("shared") : std::nullopt);
    const auto codes = reportedCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 27004), row.said ? 1 : 0);
    env_.advance(1.5);
    EXPECT_EQ(fileContents()[Value(APMPersistedConfigRemovedAppInstanceIDsKey)], row.cleaned);
    config.reset();
    env_.runUntilIdle();
  }
}

// Each removal heads the list, which keeps the newest up to its bound.
TEST_F(APMPersistedConfigTest, RemovedIdentifiersAreListedNewestFirstUpToTheBound) {
  const std::size_t max = APMPersistedConfigRemovedAppInstanceIDsMax;
  auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  for (std::size_t i = 0; i <= max + 2; ++i)
    config->setAppInstanceID("id-" + std::to_string(i));
  ASSERT_EQ(config->appInstanceID(), "id-" + std::to_string(max + 2));
  const auto stored = fileContents()[Value(APMPersistedConfigRemovedAppInstanceIDsKey)];
  ASSERT_TRUE(stored.isList());
  ASSERT_EQ(stored.asList().size(), max);
  EXPECT_EQ(stored.asList().front(), Value("id-" + std::to_string(max + 1)));
  EXPECT_EQ(stored.asList().back(), Value("id-2"));
}

// The file holds the app instance ID: it is written for its owner only, also over a file that
// an earlier version left readable by all.
TEST_F(APMPersistedConfigTest, TheFileIsReadableByItsOwnerOnly) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over a file readable by all" : "a new file");
    if (existing) {
      ASSERT_TRUE(platform::writePropertyListFile(configPath(), Value(platform::ValueMap{}),
                                                  platform::PropertyListFormat::Xml));
      ASSERT_EQ(::chmod(configPath().c_str(), 0644), 0);
    } else {
      removeFile(configPath());
    }
    auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
    config->setString(existing ? "app-instance-2" : "app-instance-1",
                      APMPersistedConfigAppInstanceIDKey);
    env_.advance(1.5);
    struct stat st {};
    ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// The folders made for it on a fresh state root are the user's alone, as the state root's own.
TEST_F(APMPersistedConfigTest, TheFoldersMadeForTheFileAreItsOwnersOnly) {
  ASSERT_FALSE(fileExists(scratch_ / "Application Support"));
  auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  config->setString("app-instance", APMPersistedConfigAppInstanceIDKey);
  env_.advance(1.5);
  ASSERT_TRUE(fileExists(configPath()));
  for (const char* folder : {"Application Support", "Application Support/Ziriza",
                             "Application Support/Ziriza/Measurement"}) {
    struct stat st {};
    ASSERT_EQ(::stat((scratch_ / folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

TEST_F(APMPersistedConfigTest, OnlyRealChangesScheduleAWrite) {
  auto dictionary = APMPersistentDictionary::initWithFileName(APMPersistedConfigName);
  ASSERT_TRUE(dictionary);
  dictionary->setObject(Value(1.5), Value("k"));
  env_.advance(1);
  ASSERT_TRUE(fileExists(configPath()));
  removeFile(configPath());
  dictionary->setObject(Value(1.5), Value("k"));  // same value
  dictionary->removeObjectForKey(Value("absent"));
  EXPECT_FALSE(dictionary->hasPendingPersistence());
  dictionary->removeObjectForKey(Value("k"));
  EXPECT_TRUE(dictionary->hasPendingPersistence());
  env_.advance(1);
  EXPECT_TRUE(fileExists(configPath()));
  EXPECT_TRUE(fileContents().empty());
}

TEST_F(APMPersistedConfigTest, InvalidKeysAndDeepInvalidValuesAreRefusedAndLaterChangesLand) {
  auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  auto dictionary = config->userDefaults();
  EXPECT_FALSE(dictionary->setObject(Value(1), Value("")));
  EXPECT_FALSE(dictionary->setObject(Value(1), Value(7)));
  EXPECT_TRUE(dictionary->objectForKey(Value()).isNull());
  EXPECT_EQ(linesWithCode("I-ACS043002").size(), 2u);
  EXPECT_EQ(linesWithCode("I-ACS043001").size(), 1u);

  config->setDictionary(platform::ValueMap{{Value("a"), Value::list({Value(1), Value()})}},
                        APMPersistedConfigDefaultEventParametersKey);
  config->setObject(Value::map({{Value(5), Value("x")}}), APMPersistedConfigLoadTimestampKey);
  // The changes are queued; a read on the queue comes after them.
  EXPECT_EQ(config->defaultEventParameters(), std::nullopt);
  EXPECT_EQ(linesWithCode("I-ACS043003").size(), 2u);
  config->setDefaultEventParameters(platform::ValueMap{{Value("a"), Value(1)}});
  env_.advance(2);
  EXPECT_TRUE(linesWithCode("I-ACS043000").empty());
  EXPECT_EQ(fileContents(), (platform::ValueMap{{Value(APMPersistedConfigDefaultEventParametersKey),
                                                 Value::map({{Value("a"), Value(1)}})}}));
}

TEST_F(APMPersistedConfigTest, PendingChangesAreWrittenWhenAskedOffTheMainThreadAndOnRelease) {
  auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  config->setDouble(12.5, APMPersistedConfigLastBackoffKey);
  config->synchronizeToDisk();  // main thread: only scheduled
  EXPECT_FALSE(fileExists(configPath()));
  std::thread([&] { config->synchronizeToDisk(); }).join();
  EXPECT_EQ(fileContents().at(Value(APMPersistedConfigLastBackoffKey)), Value(12.5));

  config->setDouble(13.5, APMPersistedConfigLastBackoffKey);
  config.reset();
  env_.runUntilIdle();
  EXPECT_EQ(fileContents().at(Value(APMPersistedConfigLastBackoffKey)), Value(13.5));
}

// The setters are reached from the main loop (the engagement timer, the application resigning
// active): they queue their change and return, so nothing there waits on the configuration
// queue. Reads on that queue see every change queued before them, and the flush writes them all.
TEST_F(APMPersistedConfigTest, ChangesFromTheMainLoopDoNotWaitAreReadBackAndFlushed) {
  auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  platform::ScopedMainLoopGuard guard;
  platform::ScopedAssertionCapture capture;
  runOnMainLoop([&] { setFromTheMainLoop(*config); });
  EXPECT_EQ(capture.count(), 0u) << capture.failures()[0].message;

  double activity = 0;
  std::int64_t session = 0;
  std::thread([&] {
    activity = config->lastSessionActivityClockTime();
    session = config->sessionNumber();
  }).join();
  EXPECT_EQ(activity, 1700000123.5);
  EXPECT_EQ(session, 7);
  EXPECT_EQ(config->appInstanceID(), "main-loop-instance");
  EXPECT_EQ(config->allowPersonalizedAds(), Value(true));

  // The clock has not moved: only the flush, allowed to wait on the main loop, writes the file.
  EXPECT_FALSE(fileExists(configPath()));
  config->setSessionNumber(8);
  runOnMainLoop([&] { config->flushPendingChanges(); });
  EXPECT_EQ(capture.count(), 0u) << capture.failures()[0].message;
  EXPECT_EQ(
      fileContents(),
      (platform::ValueMap{{Value(APMPersistedConfigLastEngagementEndKey), Value(1700000123.5)},
                          {Value(APMPersistedConfigSessionNumberKey), Value(8)},
                          {Value(APMPersistedConfigAppInstanceIDKey), Value("main-loop-instance")},
                          {Value(APMPersistedConfigDefaultEventParametersKey),
                           Value::map({{Value("a"), Value(1)}})},
                          {Value(APMPersistedConfigAllowPersonalizedAdsKey), Value(true)}}));
}

// What the shared instance was told on the main loop just before the process exits normally is
// in the file afterwards: the exit runs the queued changes before it writes.
TEST_F(APMPersistedConfigTest, ChangesQueuedFromTheMainLoopReachTheFileAtExit) {
  static std::string path;
  static std::string root;
  path = configPath();
  root = scratch_.path();
  EXPECT_EXIT(
      {
        // Registered before the shared instance's own exit flush, so it runs after it; it ends
        // the process at once, before the static teardown. The child runs the test afresh, in a
        // state root of its own that no fixture teardown removes: it goes here.
        std::atexit([] {
          const auto stored = platform::readPropertyListFile(path);
          const platform::ValueMap contents =
              stored && stored->isMap() ? stored->asMap() : platform::ValueMap{};
          const auto value = [&](const char* key) {
            const auto found = contents.find(Value(key));
            return found == contents.end() ? std::string("none") : found->second.debugString();
          };
          std::fprintf(stderr, "file: session %s, instance %s\n",
                       value(APMPersistedConfigSessionNumberKey).c_str(),
                       value(APMPersistedConfigAppInstanceIDKey).c_str());
          std::fflush(stderr);
          std::error_code ignored;
          std::filesystem::remove_all(root, ignored);
          std::_Exit(0);
        });
        auto config = APMPersistedConfig::sharedInstance();
        platform::ScopedMainLoopGuard guard;
        runOnMainLoop([&] { setFromTheMainLoop(*config); });
        std::exit(3);
      },
      testing::ExitedWithCode(0), "file: session 7, instance \"main-loop-instance\"");
}

TEST_F(APMPersistedConfigTest, TypedAccessors) {
  auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  EXPECT_EQ(config->sessionNumber(), 0);
  EXPECT_EQ(config->appInstanceID(), std::nullopt);
  config->setAppInstanceID("instance");
  config->setShouldSetLastAdvertisingIDResetUserProperty(true);
  config->setSearchAdCampaignValue(Value("not a number"));
  config->setSearchAdCampaignValue(Value(true));
  config->setLastFailedUploadTimestamp(1700000000.25);
  config->userDefaults()->setObject(Value("text"), Value(APMPersistedConfigSessionNumberKey));
  EXPECT_EQ(config->appInstanceID(), "instance");
  EXPECT_TRUE(config->shouldSetLastAdvertisingIDResetUserProperty());
  EXPECT_EQ(config->int64ForKey(APMPersistedConfigSetLastAdvertisingIDResetKey), 1);
  EXPECT_EQ(config->searchAdCampaignValue(), Value(true));
  EXPECT_EQ(config->lastFailedUploadTimestamp(), 1700000000.25);
  EXPECT_EQ(config->sessionNumber(), 0);  // a string is not a number
  config->setAppInstanceID(std::nullopt);
  EXPECT_EQ(config->appInstanceID(), std::nullopt);
  config->clearValues();
  EXPECT_EQ(config->lastFailedUploadTimestamp(), 0);
}

TEST_F(APMPersistedConfigTest, MidnightOffsetIsDrawnOnceAndKeptAcrossRestarts) {
  double offset;
  {
    auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
    offset = config->midnightOffset();
    EXPECT_GE(offset, 0);
    EXPECT_LT(offset, 86400);
    EXPECT_EQ(std::round(offset * 1000) / 1000, offset);
    EXPECT_EQ(config->midnightOffset(), offset);
  }
  env_.runUntilIdle();
  auto reopened = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  EXPECT_EQ(reopened->midnightOffset(), offset);
}

TEST_F(APMPersistedConfigTest, MeasurementEnabledStateLivesInTheApplicationPreferences) {
  auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  EXPECT_EQ(config->measurementEnabledState(), 0);
  config->setMeasurementEnabledState(2);
  config->setAppVersion("1.0");
  config->clearValues();
  env_.advance(2);
  removeFile(configPath());
  auto reopened = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  EXPECT_EQ(reopened->measurementEnabledState(), 2);
  EXPECT_EQ(APMUserDefaults::sharedUserDefaults()->integerForKey(
                Value(APMPersistedConfigMeasurementEnabledStateKey)),
            2);
}

TEST_F(APMPersistedConfigTest, LegacyPreferencesFileIsMovedOrDeleted) {
  const std::string legacy = scratch_ / "Preferences/com.ziriza.duz.measurement.plist";
  auto& files = platform::FileManager::defaultManager();
  files.createDirectory(scratch_ / "Preferences", true);
  platform::writePropertyListFile(legacy, Value::map({{Value("old"), Value(1)}}),
                                  platform::PropertyListFormat::Binary);

  // Moved when there is no new file; its content is then the configuration's.
  auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  EXPECT_FALSE(files.fileExists(legacy));
  EXPECT_EQ(config->int64ForKey("old"), 1);

  // Deleted when the new file exists already, which is kept.
  platform::writePropertyListFile(legacy, Value::map({{Value("old"), Value(2)}}),
                                  platform::PropertyListFormat::Binary);
  EXPECT_TRUE(APMMigrateUserDefaultsToPersistentDictionary(APMPersistedConfigName));
  EXPECT_FALSE(files.fileExists(legacy));
  EXPECT_EQ(fileContents().at(Value("old")), Value(1));

  // Nothing to move: still done. A folder in the old place is left alone.
  EXPECT_TRUE(APMMigrateUserDefaultsToPersistentDictionary(APMPersistedConfigName));
  files.createDirectory(legacy, true);
  EXPECT_FALSE(APMMigrateUserDefaultsToPersistentDictionary(APMPersistedConfigName));
  EXPECT_FALSE(APMMigrateUserDefaultsToPersistentDictionary(""));
}

TEST_F(APMPersistedConfigTest, UnreadableFileStartsEmpty) {
  auto& files = platform::FileManager::defaultManager();
  files.createDirectory(scratch_ / "Application Support/Ziriza/Measurement", true);
  files.writeAtomically(configPath(), std::string_view("not a property list"));
  auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  EXPECT_TRUE(config->userDefaults()->contents().empty());
}

// One malformed number, nesting past the reader's limit or a file cut short: the start goes on
// with an empty configuration (a new app instance ID is drawn later, as on a first start), but
// the file is kept aside byte for byte first and one error line names it and the reason.
TEST_F(APMPersistedConfigTest, ADamagedFileIsKeptAsideByteForByteAndNamedWithItsReason) {
  auto& files = platform::FileManager::defaultManager();
  files.createDirectory(scratch_ / "Application Support/Ziriza/Measurement", true);
  const std::string aside = configPath() + ".damaged";
  for (const auto& row :
       platform::damagedPropertyListsForTesting(APMPersistedConfigAppInstanceIDKey)) {
    SCOPED_TRACE(row.name);
    capture_.clear();
    ASSERT_TRUE(files.writeAtomically(configPath(), row.bytes));
    auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
    ASSERT_TRUE(config && config->userDefaults());
    EXPECT_TRUE(config->userDefaults()->contents().empty());
    const auto lines = linesWithCode("I-ACS043005");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(configPath() + " is damaged ("), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(row.reason), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("kept aside as " + aside), std::string::npos) << lines[0];
    EXPECT_EQ(files.contentsAtPath(aside), row.bytes);
    EXPECT_FALSE(fileExists(configPath()));
    // The start goes on: what is set now reaches a good file, and the copy stays as it was.
    config->setAppInstanceID("fresh");
    env_.advance(2);
    EXPECT_EQ(fileContents(),
              (platform::ValueMap{{Value(APMPersistedConfigAppInstanceIDKey), Value("fresh")}}));
    EXPECT_EQ(files.contentsAtPath(aside), row.bytes);
    config.reset();
    env_.runUntilIdle();
    auto reopened = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
    EXPECT_EQ(reopened->appInstanceID(), "fresh");
    EXPECT_EQ(linesWithCode("I-ACS043005").size(), 1u);
    // The next row's copy would go beside this one (a copy never replaces another).
    EXPECT_FALSE(fileExists(aside + ".1"));
    removeFile(aside);
  }
}

// What the reader meets besides plain damage (the table shared with the preferences and the
// keychain): a stray entry at the copy's name does not stop the start's copy nor the writes; a
// file that cannot be read, a FIFO or a folder in its place, or a damaged file that could not be
// moved, starts an empty configuration without waiting, is never written over (the app instance
// ID in it is not lost), and is said once; another host's file put there between the read and the
// rename is read, not moved.
TEST_F(APMPersistedConfigTest, BytesKeptNowhereElseAreNeverWrittenOverAndStraysRefuseNothing) {
  auto fs = std::make_shared<platform::ReplacingFileSystemForTesting>();
  platform::ScopedFileSystemForTesting seam(fs);
  std::shared_ptr<APMPersistedConfig> config;
  platform::StoredFileReaderForTesting reader;
  reader.path = configPath();
  reader.fileHolding = [](const std::string& value) {
    return *platform::dataFromPropertyList(
        Value::map({{APMPersistedConfigAppInstanceIDKey, value}}),
        platform::PropertyListFormat::Xml);
  };
  reader.start = [&] {
    config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
    return config->appInstanceID();
  };
  reader.write = [&](const std::string& value) {
    return config->setObjectAndWrite(Value(value), APMPersistedConfigAppInstanceIDKey);
  };
  reader.stop = [&] {
    config.reset();
    env_.runUntilIdle();
  };
  reader.lines = [&] { return linesWithCode("I-ACS043005"); };
  runStoredFileCasesForTesting(reader, *fs);
}

// A file that cannot be read keeps the configuration from writing over it while it is there; once
// it is gone (whoever looked into it removed it), the writes go on.
TEST_F(APMPersistedConfigTest, WritesRefusedOverAnUnreadableFileGoOnOnceItIsGone) {
  auto fs = std::make_shared<platform::FaultInjectingFileSystem>();
  platform::ScopedFileSystemForTesting seam(fs);
  auto& files = platform::FileManager::defaultManager();
  files.createDirectory(scratch_ / "Application Support/Ziriza/Measurement", true);
  ASSERT_TRUE(platform::writePropertyListFile(
      configPath(), Value::map({{APMPersistedConfigAppInstanceIDKey, "old"}}),
      platform::PropertyListFormat::Xml));
  fs->inject(platform::kFileRead, configPath(), EIO);
  auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  config->setAppInstanceID("new");
  env_.advance(2);
  EXPECT_TRUE(linesWithCode("I-ACS043000").empty());  // refused, not failed
  fs->clear();
  EXPECT_EQ(fileContents(),
            (platform::ValueMap{{Value(APMPersistedConfigAppInstanceIDKey), Value("old")}}));
  removeFile(configPath());
  config->setString("1.0", APMPersistedConfigAppVersionKey);
  env_.advance(2);
  EXPECT_EQ(fileContents(),
            (platform::ValueMap{{Value(APMPersistedConfigAppInstanceIDKey), Value("new")},
                                {Value(APMPersistedConfigAppVersionKey), Value("1.0")}}));
  EXPECT_EQ(linesWithCode("I-ACS043005").size(), 1u);
}

// A change refused over a file that cannot be read is not dropped: it waits, and the first write
// tried once the file is gone (a synchronize, the release at exit) writes it, though nothing
// changed since.
TEST_F(APMPersistedConfigTest, AChangeRefusedOverAnUnreadableFileWaitsAndGoesOutOnceItIsGone) {
  auto fs = std::make_shared<platform::FaultInjectingFileSystem>();
  platform::ScopedFileSystemForTesting seam(fs);
  auto& files = platform::FileManager::defaultManager();
  const std::string folder = scratch_ / "Application Support/Ziriza/Measurement";
  const bool root = ::geteuid() == 0;
  const struct {
    const char* what;
    std::function<void()> arrange;
  } unreadable[] = {
      {"a file of mode 000",
       [&] {
         ASSERT_TRUE(platform::writePropertyListFile(
             configPath(), Value::map({{APMPersistedConfigAppInstanceIDKey, "old"}}),
             platform::PropertyListFormat::Xml));
         ASSERT_EQ(::chmod(configPath().c_str(), 0), 0);
         // Root reads it anyway: the seam refuses the read as the kernel refuses it to others.
         if (root) fs->inject(platform::kFileRead, configPath(), EACCES);
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(configPath().c_str(), 0600), 0); }},
  };
  const struct {
    const char* what;
    std::function<void(std::shared_ptr<APMPersistedConfig>&)> look;
  } looks[] = {
      {"a synchronize", [](auto& config) { config->flushPendingChanges(); }},
      {"the release",
       [&](auto& config) {
         config.reset();
         env_.runUntilIdle();
       }},
  };
  for (const auto& file : unreadable) {
    for (const auto& look : looks) {
      SCOPED_TRACE(std::string(file.what) + ", then " + look.what);
      fs->clear();
      std::filesystem::remove_all(folder);
      files.createDirectory(folder, true);
      file.arrange();
      if (HasFatalFailure()) return;
      auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
      config->setAppInstanceID("new");
      config->setSessionNumber(4);
      env_.advance(2);
      config->flushPendingChanges();
      // Refused, not written and not failed: the file is as it was.
      EXPECT_TRUE(linesWithCode("I-ACS043000").empty());
      EXPECT_TRUE(config->userDefaults()->hasPendingPersistence());
      removeFile(configPath());
      fs->clear();
      EXPECT_FALSE(fileExists(configPath()));

      look.look(config);
      EXPECT_EQ(fileContents(),
                (platform::ValueMap{{Value(APMPersistedConfigAppInstanceIDKey), Value("new")},
                                    {Value(APMPersistedConfigSessionNumberKey), Value(4)}}));
      config.reset();
      env_.runUntilIdle();
    }
  }
}

TEST_F(APMPersistedConfigTest, AnAbsentFileIsNotKeptAsideAndNothingIsSaid) {
  auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  ASSERT_TRUE(config && config->userDefaults());
  EXPECT_TRUE(linesWithCode("I-ACS043005").empty());
  EXPECT_FALSE(fileExists(configPath() + ".damaged"));
}

TEST_F(APMPersistedConfigTest, AFailedWriteKeepsTheContentAndTheNextChangeWritesItAll) {
  auto faults = std::make_shared<platform::FaultInjectingFileSystem>();
  platform::ScopedFileSystemForTesting seam(faults);
  auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  faults->inject(platform::kFileWrite, scratch_ / "Application Support", ENOSPC);
  config->setString("1.0", APMPersistedConfigAppVersionKey);
  env_.advance(2);
  EXPECT_EQ(linesWithCode("I-ACS043000").size(), 1u);
  EXPECT_FALSE(fileExists(configPath()));
  EXPECT_EQ(config->appVersion(), "1.0");

  faults->clear();
  config->setString("14.0", APMPersistedConfigOSVersionKey);
  env_.advance(2);
  EXPECT_EQ(fileContents(),
            (platform::ValueMap{{Value(APMPersistedConfigAppVersionKey), Value("1.0")},
                                {Value(APMPersistedConfigOSVersionKey), Value("14.0")}}));
}

TEST_F(APMPersistedConfigTest, AFolderThatCannotBeMadeGivesNoDictionary) {
  auto faults = std::make_shared<platform::FaultInjectingFileSystem>();
  platform::ScopedFileSystemForTesting seam(faults);
  faults->inject(platform::kFileMakeDirectory, scratch_ / "Application Support", EACCES);
  auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->userDefaults(), nullptr);
  EXPECT_EQ(linesWithCode("I-ACS043004").size(), 1u);
  config->setAppVersion("1.0");  // does nothing, and does not crash
  EXPECT_EQ(config->appVersion(), std::nullopt);
  EXPECT_EQ(config->midnightOffset(), 0);
}

}  // namespace
