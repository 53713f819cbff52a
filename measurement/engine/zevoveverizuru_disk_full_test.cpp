// A full disk: the database file cannot grow (the fault layer answers SQLITE_FULL as a disk
// without a free byte would), while the journals keep the room the released reserve gives them.
// What was stored before must still bundle and drain, events meanwhile are counted in one line
// instead of one failure each, and the space held aside comes back once uploads have made room.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "measurement/engine/apm_analytics.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/model/apm_database.h"
#include "platform/sqlite/testing/raw_connection.h"

namespace {

namespace B = apmpb_field::MeasurementBundle;
using platform::Value;
using platform::ValueMap;

class DiskFullTest : public engine_testing::EngineTest {
 protected:
  void SetUp() override {
    APMAnalytics::startWithAppID(engine_testing::kAppID, "fa", {});
    env_.runUntilIdle();
    ASSERT_TRUE(core() && core()->database());
    dropLaunchEvents();
  }
  void TearDown() override { fastDisk_.fullMainFiles = false; }

  void onWorker(std::function<void()> body) {
    core()->scheduler()->scheduleOnWorkerQueueBlockID("test", std::move(body));
    env_.runUntilIdle();
  }
  // An event of about 400 bytes that compress poorly, so that a few dozen fill the file's free
  // pages and a bundle of them needs about as many pages as they did.
  void log(int n) {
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
    APMAnalytics::logEventWithName("item", parameters);
    env_.runUntilIdle();
  }
  std::int64_t count(const std::string& table) {
    platform::sqlite::testing::RawConnection raw(APMFilePathForDatabaseName(APMDatabaseFileName));
    return std::stoll(raw.firstText("SELECT COUNT(*) FROM " + table));
  }
  int reportsWith(std::int64_t code) {
    const auto all = codes();
    return static_cast<int>(std::count(all.begin(), all.end(), code));
  }
  static bool reserveHeld() {
    struct stat st {};
    const std::string path =
        APMFilePathForDatabaseName(APMDatabaseFileName) + APMDatabaseDiskReserveSuffix;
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

}  // namespace
