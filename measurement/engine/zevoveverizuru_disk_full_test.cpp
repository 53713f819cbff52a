// A full disk: the database file cannot grow (the fault layer answers SQLITE_FULL as a disk
// without a free byte would), while the journals keep the room the released reserve gives them.
// What was stored before must still bundle and drain, events meanwhile are counted in one line
// instead of one failure each, and the space held aside comes back once uploads have made room.
// When another process takes the space as well, the delete of delivered bundles waits for room
// and uploads resume as soon as it gets through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/apm_analytics.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/model/apm_database.h"
#include "platform/foundation/file_system.h"
#include "platform/sqlite/testing/raw_connection.h"

namespace {

namespace B = apmpb_field::MeasurementBundle;
using platform::Value;
using platform::ValueMap;

class DiskFullTest : public engine_testing::EngineTest {
 protected:
  DiskFullTest() { steadyDisk_->limitFreeSpace(kSteadyFreeBytes); }
  void SetUp() override { start(); }
  void TearDown() override {
    fastDisk_.fullMainFiles = false;
    fastDisk_.fullDisk = false;
    fastDisk_.fullWrites = 0;
  }
  // The real disk's free space moves as other processes (other tests run beside this one) write
  // and delete files, and room that grows while the database is full is tried at once. The disk
  // the space held aside sees is therefore a steady one, so that only what a test does changes it.
  static constexpr std::uint64_t kSteadyFreeBytes = std::uint64_t{1} << 30;
  std::shared_ptr<platform::FaultInjectingFileSystem> steadyDisk_ =
      std::make_shared<platform::FaultInjectingFileSystem>();
  platform::ScopedFileSystemForTesting steadyDiskInstalled_{steadyDisk_};
  void start() {
    APMAnalytics::startWithAppID(engine_testing::kAppID, "fa", {});
    env_.runUntilIdle();
    ASSERT_TRUE(core() && core()->database());
    dropLaunchEvents();
  }

  void onWorker(std::function<void()> body) {
    core()->scheduler()->scheduleOnWorkerQueueBlockID("test", std::move(body));
    env_.runUntilIdle();
  }
  // An event of about 400 bytes that compress poorly, so that a few dozen fill the file's free
  // pages and a bundle of them needs about as many pages as they did.
  void log(int n) {
    APMAnalytics::logEventWithName("item", itemParameters(n));
    env_.runUntilIdle();
  }
  static ValueMap itemParameters(int n) {
    ValueMap parameters;
    std::uint64_t x = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(n + 1);
    for (const char* key : {"a", "b", "c", "d"}) {
      std::string noise;
      while (noise.size() < 90) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        noise += "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_"[x & 63];
      }
      parameters[Value(key)] = Value(noise);
    }
    parameters[Value("n")] = Value(std::int64_t{n});
    return parameters;
  }
  std::int64_t count(const std::string& table) {
    platform::sqlite::testing::RawConnection raw(APMFilePathForDatabaseName(APMDatabaseFileName));
    return std::stoll(raw.firstText("SELECT COUNT(*) FROM " + table));
  }
  int reportsWith(std::int64_t code) {
    const auto all = codes();
    return static_cast<int>(std::count(all.begin(), all.end(), code));
  }
  static std::string reservePath() {
    return APMFilePathForDatabaseName(APMDatabaseFileName) + APMDatabaseDiskReserveSuffix;
  }
  static bool reserveHeld() {
    struct stat st {};
    const std::string path = reservePath();
    return ::stat(path.c_str(), &st) == 0 &&
           static_cast<std::uint64_t>(st.st_blocks) * 512 >= APMDatabaseDiskReserveSize;
  }
  // Every event logged; the number of the first one that could not be stored.
  int fillUntilFull() {
    fastDisk_.fullMainFiles = true;
    for (int n = 0; n < 5000; ++n) {
      log(n);
      APMProcessMonitor()->waitForMonitorQueue();
      if (reported(12058)) return n;
    }
    ADD_FAILURE() << "the database never needed to grow";
    return -1;
  }
  std::vector<std::int64_t> queuedBundleIDs() {
    std::vector<std::int64_t> out;
    onWorker([&] {
      platform::ErrorPtr error;
      const auto queued = core()->database()->queryBundlesWithCountLimit(1000, 100000000, &error);
      ASSERT_TRUE(queued);
      for (const auto& item : *queued)
        out.push_back(item.rowID);
    });
    return out;
  }
  // Events stored: raw events and those inside queued bundles.
  std::int64_t eventsStored() {
    std::int64_t events = count("raw_events");
    onWorker([&] {
      platform::ErrorPtr error;
      const auto queued = core()->database()->queryBundlesWithCountLimit(1000, 100000000, &error);
      ASSERT_TRUE(queued);
      for (const auto& item : *queued) {
        events += static_cast<std::int64_t>(
            NANOGetArray(item.bundle.get(), B::kEvents, APMPBEvent::classObject())
                .value_or(platform::ValueList{})
                .size());
      }
    });
    return events;
  }
  void deliver(const std::vector<std::int64_t>& rowIDs, int status) {
    auto answer = std::make_shared<platform::HTTPURLResponse>();
    answer->statusCode = status;
    onWorker([&] {
      core()->setUploadInProgressWithBundleIDs(rowIDs);
      core()->networkUploadCompletionHandlerWithResponse(answer, nullptr);
    });
  }
};

TEST_F(DiskFullTest, StoredEventsBundleAndDrainAndTheCountIsReportedOnce) {
  EXPECT_TRUE(reserveHeld());
  const int firstLost = fillUntilFull();
  ASSERT_GT(firstLost, 0);
  const std::int64_t stored = count("raw_events");
  EXPECT_EQ(stored, firstLost);
  EXPECT_EQ(levelOf(12058), 1);
  // The space held aside is free for the journals now.
  EXPECT_FALSE(reserveHeld());
  // Events while the disk is full: not stored, and not one failure line each.
  const int failuresBefore = reportsWith(12056) + reportsWith(23071);
  for (int n = 0; n < 25; ++n)
    log(10000 + n);
  APMProcessMonitor()->waitForMonitorQueue();
  EXPECT_EQ(count("raw_events"), stored);
  EXPECT_EQ(reportsWith(12056) + reportsWith(23071), failuresBefore);
  EXPECT_EQ(reportsWith(12059), 0);
  onWorker([&] { EXPECT_EQ(core()->database()->eventsNotStoredForTesting(), 26); });

  // Everything stored becomes bundles though the file still cannot grow: each batch's raw events
  // make the room for its bundle.
  bool bundled = true;
  for (int i = 0; i < 100 && bundled; ++i)
    onWorker([&] { bundled = core()->bundleRawEvents(); });
  EXPECT_EQ(count("raw_events"), 0);
  std::vector<APMQueuedBundle> queued;
  onWorker([&] {
    platform::ErrorPtr error;
    queued = core()->database()->queryBundlesWithCountLimit(1000, 100000000, &error).value();
  });
  std::int64_t events = 0;
  std::vector<std::int64_t> rowIDs;
  for (const auto& item : queued) {
    events += static_cast<std::int64_t>(
        NANOGetArray(item.bundle.get(), B::kEvents, APMPBEvent::classObject())
            .value_or(platform::ValueList{})
            .size());
    rowIDs.push_back(item.rowID);
  }
  EXPECT_EQ(events, stored);

  // The collector takes them: the rows go, the space held aside comes back, and the episode
  // ends with one line at error level counting what was lost.
  auto ok = std::make_shared<platform::HTTPURLResponse>();
  ok->statusCode = 204;
  onWorker([&] {
    core()->setUploadInProgressWithBundleIDs(rowIDs);
    core()->networkUploadCompletionHandlerWithResponse(ok, nullptr);
  });
  APMProcessMonitor()->waitForMonitorQueue();
  EXPECT_EQ(count("queue"), 0);
  EXPECT_TRUE(reserveHeld());
  EXPECT_EQ(reportsWith(12059), 1);
  EXPECT_EQ(levelOf(12059), 1);
  onWorker([&] { EXPECT_FALSE(core()->database()->isDiskFull()); });

  // New events are stored again.
  fastDisk_.fullMainFiles = false;
  log(20000);
  EXPECT_EQ(count("raw_events"), 1);
}

TEST_F(DiskFullTest, WhileFullEventsUseThePagesUploadsFreedInsideTheFile) {
  // A file of some size first, so that draining it leaves a good many pages free.
  for (int n = 0; n < 300; ++n)
    log(n);
  ASSERT_GT(fillUntilFull(), 0);
  // The mock clock stands still, so the disk is not looked at again and the episode lasts: only
  // the pages inside the file are there to write to. Bundling and a delivered upload free them.
  onWorker([&] {
    bool bundled = true;
    for (int i = 0; i < 100 && bundled; ++i)
      bundled = core()->bundleRawEvents();
    platform::ErrorPtr error;
    auto queued = core()->database()->queryBundlesWithCountLimit(1000, 100000000, &error).value();
    std::vector<std::int64_t> rowIDs;
    for (const auto& item : queued)
      rowIDs.push_back(item.rowID);
    ASSERT_TRUE(core()->database()->deleteBundlesWithRowIDs(rowIDs, &error));
    EXPECT_TRUE(core()->database()->isDiskFull());
  });
  for (int n = 0; n < 10; ++n)
    log(30000 + n);
  EXPECT_EQ(count("raw_events"), 10);
}

// The disk as the file seam shows it to the space held aside, and as the fault layer shows it to
// the database's files. Each row: the host starts, stores and bundles events (uploads before
// left free pages in the file), the disk fills up, events keep coming, the service takes the
// first bundles (204), the disk stays full a while, then space returns.
class DiskSpaceTableTest : public DiskFullTest {
 protected:
  void SetUp() override {}
  std::shared_ptr<platform::FaultInjectingFileSystem> files_ =
      std::make_shared<platform::FaultInjectingFileSystem>();
  platform::ScopedFileSystemForTesting filesInstalled_{files_};
};

TEST_F(DiskSpaceTableTest, WhatIsStoredReportedAndDeliveredAsTheDiskFillsAndSpaceReturns) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr int kBefore = 40;
  constexpr int kWhileFull = 30;
  // The short retry of a failed delete, on the clock.
  constexpr double kShortWhile = 10;
  struct Row {
    const char* name;
    std::optional<std::uint64_t> freeAtStart;  // none: plenty
    // Another process fills the disk, taking every free byte, the released reserve's too (else
    // the host fills it itself and the released reserve is all that is free).
    bool otherWriter;
    bool reserveAtStart;
    bool deleteFails;
    // Room returns before the service takes anything, seconds after the last look at the disk
    // and the last failed write: the next event is stored at once, and not counted.
    bool roomBetweenLooks;
  };
  const Row rows[] = {
      {"the released reserve taken by another writer", std::nullopt, true, true, true, false},
      {"a start with under 2 MiB free", kMiB * 18 / 10, true, false, true, false},
      {"space returning after the host filled the disk", std::nullopt, false, true, false, false},
      {"room returning between two looks at the disk", std::nullopt, true, true, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    resetEngineState();
    ::unlink(reservePath().c_str());
    fastDisk_.fullMainFiles = false;
    fastDisk_.fullDisk = false;
    files_->limitFreeSpace(row.freeAtStart.value_or(kSteadyFreeBytes));
    start();
    if (HasFatalFailure()) return;
    EXPECT_EQ(reserveHeld(), row.reserveAtStart);

    // Real space, however little, takes events. What earlier uploads took leaves free pages.
    for (int n = 0; n < 200; ++n)
      log(n);
    dropLaunchEvents();
    for (int n = 0; n < kBefore; ++n)
      log(n);
    EXPECT_EQ(count("raw_events"), kBefore);
    EXPECT_FALSE(reported(12058));
    bool bundled = true;
    for (int i = 0; i < 100 && bundled; ++i)
      onWorker([&] { bundled = core()->bundleRawEvents(); });
    const auto delivered = queuedBundleIDs();
    ASSERT_FALSE(delivered.empty());

    int filling = 0;  // events logged until the first that was not stored
    if (row.otherWriter) {
      fastDisk_.fullDisk = true;
      files_->limitFreeSpace(0);
    } else {
      filling = fillUntilFull() + 1;
      ASSERT_GT(filling, 0);
      files_->limitFreeSpace(APMDatabaseDiskReserveSize);
    }
    log(10000);
    EXPECT_TRUE(reported(12058));
    // Not one failure line, nor one count, per event: the first write that failed told it.
    const auto failureLines = [&] {
      return reportsWithCode(12056).size() + reportsWithCode(23071).size();
    };
    const std::size_t failuresBefore = failureLines();
    for (int n = 1; n < kWhileFull; ++n)
      log(10000 + n);
    EXPECT_EQ(failureLines(), failuresBefore);
    EXPECT_TRUE(reportsWithCode(12059).empty());
    int storedAsRoomReturned = 0;
    if (row.roomBetweenLooks) {
      fastDisk_.fullDisk = false;
      files_->limitFreeSpace(kSteadyFreeBytes);
      env_.advance(3);
      const std::int64_t storedBefore = count("raw_events");
      log(10000 + kWhileFull);
      EXPECT_EQ(count("raw_events"), storedBefore + 1);
      storedAsRoomReturned = 1;
      // Its storing ends the stretch: the line counts the events before it, not this one.
      const auto lines = reportsWithCode(12059);
      ASSERT_EQ(lines.size(), 1u);
      ASSERT_EQ(lines[0].contexts.size(), 1u);
      EXPECT_EQ(lines[0].contexts[0].ifInt() ? *lines[0].contexts[0].ifInt() : -1, kWhileFull);
    }

    // The service takes the first bundles.
    deliver(delivered, 204);
    EXPECT_EQ(reported(23045), row.deleteFails);
    EXPECT_EQ(queuedBundleIDs() == delivered, row.deleteFails);
    EXPECT_EQ(core()->suspendedUploadTimestamp() > 0, row.deleteFails);
    // Still full: the delete is tried again and again, quietly.
    env_.advance(3 * kShortWhile);
    EXPECT_EQ(queuedBundleIDs() == delivered, row.deleteFails);
    EXPECT_EQ(reportsWithCode(23045).size(), row.deleteFails ? 1u : 0u);

    // Space returns: within a short while the delete gets through and uploads resume.
    fastDisk_.fullMainFiles = false;
    fastDisk_.fullDisk = false;
    files_->limitFreeSpace(kSteadyFreeBytes);
    env_.advance(kShortWhile);
    const auto left = queuedBundleIDs();
    EXPECT_TRUE(left.empty() || left.front() > delivered.back());
    EXPECT_EQ(core()->suspendedUploadTimestamp(), 0);
    // Events are stored again, and the space is held aside again.
    const std::int64_t storedBefore = count("raw_events");
    log(20000);
    EXPECT_EQ(count("raw_events"), storedBefore + 1);
    EXPECT_TRUE(reserveHeld());
    onWorker([&] { EXPECT_FALSE(core()->database()->isDiskFull()); });

    // Every event logged since the disk filled is stored or counted, in one line for the stretch.
    const auto lines = reportsWithCode(12059);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 1);
    ASSERT_EQ(lines[0].contexts.size(), 1u);
    const auto* counted = lines[0].contexts[0].ifInt();
    ASSERT_TRUE(counted);
    EXPECT_EQ(eventsStored() + *counted, filling + kWhileFull + storedAsRoomReturned + 1);
    if (row.otherWriter) {
      EXPECT_EQ(*counted, kWhileFull);
    }
  }
}

// A burst of events queued behind each other is written in one batch, one transaction. Another
// process takes the last free byte while it is written: the journal cannot grow, SQLite rolls
// the whole transaction back, and the journal it deletes gives that room back, though the file
// itself still cannot grow. The events the batch had stored go with it and are counted at once;
// the rest of the burst goes into a fresh transaction, where packing the events stored before
// makes room inside the file for the ones after. Stored and counted add up to what was logged,
// exactly: none counted is stored all the same.
TEST_F(DiskSpaceTableTest, ABurstInOneBatchThatMeetsAFullDiskPartWayIsStoredOrCountedExactly) {
  constexpr int kStoredBefore = 40;
  constexpr int kBurst = 60;
  struct Row {
    const char* name;
    // The burst's events logged before the disk fills. The journal grows only while the batch
    // first touches the pages it changes, early in the burst.
    int fullAt;
    // The batch had stored events before the failure.
    bool storedBefore;
  };
  const Row rows[] = {
      {"with the burst's first event", 0, false},
      {"a few events into the burst", 3, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    resetEngineState();
    ::unlink(reservePath().c_str());
    fastDisk_.fullMainFiles = false;
    fastDisk_.fullWrites = 0;
    files_->limitFreeSpace(kSteadyFreeBytes);
    start();
    if (HasFatalFailure()) return;
    // A configuration in force: while the disk is full, events that cannot fit make way for
    // packing the ones stored into bundles.
    bool configured = false;
    onWorker([&] {
      configured = core()->remoteConfigInstance()->updateMeasurementConfig(
          measurementConfigWithSettings(engine_testing::kAppID, 1, {}));
    });
    ASSERT_TRUE(configured);
    // Uploads before left free pages in the file; events stored since wait to be bundled.
    for (int n = 0; n < 200; ++n)
      log(n);
    dropLaunchEvents();
    bool bundled = true;
    for (int i = 0; i < 100 && bundled; ++i)
      onWorker([&] { bundled = core()->bundleRawEvents(); });
    deliver(queuedBundleIDs(), 204);
    ASSERT_TRUE(queuedBundleIDs().empty());
    for (int n = 0; n < kStoredBefore; ++n)
      log(1000 + n);
    ASSERT_EQ(count("raw_events"), kStoredBefore);
    clearReports();

    // The burst is queued whole before the worker starts on it, as under load.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const auto scheduler = core()->scheduler();
    scheduler->scheduleOnWorkerQueueBlockID("test:hold", [released] { released.wait(); });
    for (int n = 0; n < kBurst; ++n) {
      if (n == row.fullAt) {
        scheduler->scheduleBatchedWriteOnWorkerQueueBlockID("test:full", [this] {
          fastDisk_.fullMainFiles = true;
          fastDisk_.fullWrites = 1;
        });
      }
      core()->logEventWithOrigin("app", true, "item", itemParameters(2000 + n), env_.now(), true,
                                 false, false, {}, {});
    }
    release.set_value();
    env_.runUntilIdle();
    // The batch's transaction went part-way, and the full-disk stretch began with it; events after
    // it were stored in a fresh transaction.
    EXPECT_EQ(fastDisk_.fullWrites, 0);
    EXPECT_TRUE(reported(12058));
    int rolledBackBySQLite = 0;
    for (const auto& line : reportsWithCode(12056))
      rolledBackBySQLite += line.message.find("rolled back by SQLite") != std::string::npos;
    EXPECT_EQ(rolledBackBySQLite, row.storedBefore ? 1 : 0);
    EXPECT_FALSE(reported(34011));
    EXPECT_GT(eventsStored(), kStoredBefore);

    // Room again: the stretch ends with the next event stored, and its count is told.
    fastDisk_.fullMainFiles = false;
    env_.advance(APMDatabaseDiskCheckInterval);
    log(20000);
    onWorker([&] { EXPECT_FALSE(core()->database()->isDiskFull()); });
    std::int64_t counted = 0;
    for (const auto& line : reportsWithCode(12059)) {
      ASSERT_EQ(line.contexts.size(), 1u);
      ASSERT_TRUE(line.contexts[0].ifInt());
      counted += *line.contexts[0].ifInt();
    }
    EXPECT_GT(counted, row.fullAt);
    EXPECT_EQ(eventsStored() + counted, kStoredBefore + kBurst + 1);
  }
}

TEST_F(DiskFullTest, TheCountOfAStretchStillRunningIsReportedAtExit) {
  ASSERT_GT(fillUntilFull(), 0);
  for (int n = 0; n < 5; ++n)
    log(10000 + n);
  EXPECT_TRUE(reportsWithCode(12059).empty());
  core()->beginExit();
  env_.runUntilIdle();
  core()->beginExit();  // the exit's next round: nothing new to tell
  env_.runUntilIdle();
  const auto lines = reportsWithCode(12059);
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].contexts.size(), 1u);
  ASSERT_TRUE(lines[0].contexts[0].ifInt());
  EXPECT_EQ(*lines[0].contexts[0].ifInt(), 6);
}

}  // namespace

namespace {

// A disk already full when measurement starts: the database cannot be made. Said once, at error
// level, as a disk that fills during the run is said; collection stays on, the events logged
// meanwhile are kept, and the start is tried again until there is room: then it runs and stores
// them, in their order.
class DiskFullAtStartTest : public engine_testing::EngineTest {
 protected:
  std::shared_ptr<platform::FaultInjectingFileSystem> disk_ =
      std::make_shared<platform::FaultInjectingFileSystem>();
  platform::ScopedFileSystemForTesting diskInstalled_{disk_};
  ~DiskFullAtStartTest() override { fastDisk_.fullDisk = false; }
  int reportsWith(std::int64_t code) {
    const auto all = codes();
    return static_cast<int>(std::count(all.begin(), all.end(), code));
  }
};

TEST_F(DiskFullAtStartTest, TheStartWaitsForRoomAndStoresTheEventsLoggedMeanwhile) {
  disk_->limitFreeSpace(std::uint64_t{64} << 10);
  fastDisk_.fullDisk = true;
  APMAnalytics::startWithAppID(engine_testing::kAppID, "fa", {});
  env_.runUntilIdle();
  ASSERT_TRUE(core());
  EXPECT_FALSE(core()->database());
  EXPECT_TRUE(core()->isEnabled());
  EXPECT_FALSE(reported(23011));  // not "Analytics is disabled"
  for (int n = 0; n < 3; ++n)
    APMAnalytics::logEventWithName("item", {{Value("n"), Value(std::int64_t{n})}});
  env_.runUntilIdle();
  env_.advance(3);  // two more tries, still without room
  env_.runUntilIdle();
  EXPECT_FALSE(core()->database());
  APMProcessMonitor()->waitForMonitorQueue();
  EXPECT_EQ(reportsWith(23324), 1);
  EXPECT_EQ(core()->eventsAwaitingDatabase(), 3);

  fastDisk_.fullDisk = false;
  disk_->limitFreeSpace(std::nullopt);
  env_.advance(30);
  env_.runUntilIdle();
  ASSERT_TRUE(core()->database());
  EXPECT_EQ(core()->eventsAwaitingDatabase(), 0);
  platform::sqlite::testing::RawConnection raw(APMFilePathForDatabaseName(APMDatabaseFileName));
  EXPECT_EQ(raw.firstText("SELECT COUNT(*) FROM raw_events WHERE name = 'item'"), "3");
  EXPECT_FALSE(reported(23011));
}

}  // namespace
