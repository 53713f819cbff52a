// Someone reading the measurement database while the host runs (the sqlite3 shell holding a
// read transaction, as a user inspecting the file or a backup would): events logged meanwhile
// through the analytics channel wait for the reader instead of being lost, however long it reads,
// and every one of them is stored and uploaded once to the fake measurement service. The same
// holds for a lock taken before the host starts and kept across its start: measurement waits for
// it, or tries its start again, instead of turning itself off for the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/file_manager.h"
#include "platform/testing/patience.h"
#include "tests/e2e/measurement_fixture.h"

namespace lumora::e2e {
namespace {

using nlohmann::json;

constexpr const char* kBundleID = "com.example.lockeddatabase";
constexpr int kEvents = 20;

class MeasurementLockedDatabaseEndToEndTest : public MeasurementHostTest {
 protected:
  MeasurementLockedDatabaseEndToEndTest() : MeasurementHostTest(kBundleID) {}

  // How often each of the events was uploaded, by its index (the integer parameter `index`).
  std::vector<int> uploadsPerEvent(const std::string& index = "held_index") {
    std::vector<int> counts(kEvents, 0);
    for (const auto& bundle : uploadedBundles()) {
      for (int i = 0; i < kEvents; ++i) {
        const std::string param =
            "params{name:\"" + index + "\"int_value:" + std::to_string(i) + "}";
        for (auto at = bundle.find(param); at != std::string::npos;
             at = bundle.find(param, at + param.size()))
          ++counts[i];
      }
    }
    return counts;
  }

  // Waits (up to the patience bound) until every event has been uploaded.
  void waitUntilEveryEventUploaded(const std::string& index = "held_index") {
    const auto deadline = platform::testing::patienceDeadline(kPatienceSeconds);
    const auto allUploaded = [](const std::vector<int>& counts) {
      return std::all_of(counts.begin(), counts.end(), [](int n) { return n > 0; });
    };
    std::vector<int> counts = uploadsPerEvent(index);
    for (std::size_t seen = 0;
         !allUploaded(counts) && std::chrono::steady_clock::now() < deadline;) {
      service_.waitFor([&](const auto& requests) { return requests.size() > seen; }, 1);
      seen = service_.requests().size();
      counts = uploadsPerEvent(index);
    }
    EXPECT_TRUE(allUploaded(counts)) << testing::PrintToString(counts) << "\n" << hostLog();
  }

  // Every event reaches the service (the uploads are decoded as they come); then the host ends,
  // uploading what is left, and each event was uploaded exactly once, none failed or was left
  // stored. (A start that meets a lock logs its failed set-up before it is tried again, so the
  // absence of failed transactions is checked by the tests of a lock met while running.)
  void expectEveryEventUploadedOnceThroughTheExit() {
    waitUntilEveryEventUploaded();
    stopHost();
    EXPECT_EQ(uploadsPerEvent(), std::vector<int>(kEvents, 1));
    EXPECT_FALSE(logged(kExitBoundLine)) << hostLog();
    EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = 'held'"), "0\n");
  }

  // The service's answer to the first upload waits until another process holds the database
  // with `statements`, then one second more, and the host is told to end meanwhile: the exit
  // waits for that answer, not for the lock. The next start uploads every event exactly once.
  void uploadTakenThroughAnExitUnderLock(const std::string& statements) {
    std::atomic<bool> locked{false};
    std::atomic<int> answered{0};
    service_.respondWith(1, [&](const fakes::ScriptedHTTPService::Request&) {
      if (answered++ == 0) {
        const auto deadline = platform::testing::patienceDeadline(kPatienceSeconds);
        while (!locked && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      return fakes::ScriptedHTTPService::Answer{204, {}, {}};
    });
    startHost({.debug = true});
    std::vector<nlohmann::json> events;
    for (int i = 0; i < kEvents; ++i)
      events.push_back(logEventCall("held", {{"held_index", i}}));
    drive(events);
    ASSERT_TRUE(service_.waitFor(
        [](const auto& requests) {
          return std::any_of(requests.begin(), requests.end(),
                             [](const auto& request) { return request.path == "/a"; });
        },
        kPatienceSeconds))
        << hostLog();
    {
      SqliteShellTransaction lock(database().string(), statements);
      ASSERT_TRUE(lock.holds());
      locked = true;
      stopHost();
    }
    // The service took the bundles while the lock was held: they are written down for their
    // delete (by the worker, or by the exit itself while the worker waits for the lock), and named
    // so.
    EXPECT_TRUE(logged("were taken by the service and not deleted yet; written down for their "
                       "delete"))
        << hostLog();
    EXPECT_FALSE(logged("taken by the service but still stored")) << hostLog();
    // Named as what happened: taken by the service, not sent with no answer.
    EXPECT_FALSE(logged("sent with no answer before exit")) << hostLog();

    // The next start uploads what it has (an event of its own shows it did) and nothing twice.
    startHost({.debug = true});
    drive({logEventCall("second_run")});
    ASSERT_TRUE(uploadHolds("second_run")) << hostLog();
    waitUntilEveryEventUploaded();
    stopHost();
    EXPECT_EQ(uploadsPerEvent(), std::vector<int>(kEvents, 1)) << hostLog();
    EXPECT_EQ(sql("SELECT count(*) FROM queue"), "0\n");
    // The responder refers to this frame: the service answers at once again.
    service_.respondWith(1, nullptr);
  }

  // A first run makes the database; then another process takes a lock on it with `statements`
  // (the sqlite3 shell), the host starts and the events are logged, and the lock is let go
  // `heldAfterLogging` after they were answered. Every event is uploaded exactly once and
  // measurement was never turned off.
  void logAcrossAStartUnderLock(const std::string& statements, const std::string& mustPrint,
                                std::chrono::milliseconds heldAfterLogging) {
    startHost({.debug = true});
    drive({logEventCall("first_run")});
    ASSERT_TRUE(uploadHolds("first_run")) << hostLog();
    stopHost();

    std::vector<nlohmann::json> events;
    for (int i = 0; i < kEvents; ++i)
      events.push_back(logEventCall("held", {{"held_index", i}}));
    {
      SqliteShellTransaction lock(database().string(), statements, mustPrint);
      ASSERT_TRUE(lock.holds());
      startHost({.debug = true});
      drive(events);
      std::this_thread::sleep_for(heldAfterLogging);
      lock.release();
    }
    expectEveryEventUploadedOnceThroughTheExit();
    EXPECT_FALSE(logged("Failed to start Analytics")) << hostLog();
    EXPECT_FALSE(logged("Analytics collection disabled")) << hostLog();
  }
};

TEST_F(MeasurementLockedDatabaseEndToEndTest, EventsLoggedWhileAReaderHoldsTheFileAreKept) {
  // Debug mode uploads soon after each event.
  startHost({.debug = true});
  // The database is made and the service answers before the reader comes.
  drive({logEventCall("before_reader")});
  ASSERT_TRUE(uploadHolds("before_reader")) << hostLog();

  std::vector<nlohmann::json> events;
  for (int i = 0; i < kEvents; ++i)
    events.push_back(logEventCall("held", {{"held_index", i}}));
  {
    // The read transaction keeps its shared lock from the first read until it ends. The shell
    // waits for a write of the host's in progress rather than fail.
    SqliteShellTransaction reader(
        database().string(), ".timeout 5000\nBEGIN;\nSELECT 'rows ' || count(*) FROM raw_events;",
        "rows ");
    ASSERT_TRUE(reader.holds());
    // logEvent answers at once; the host stores each event later, on its worker queue, and
    // meets the reader's lock there. The lock is held past the host's short wait for it from the
    // moment the worker has taken up the last event, however long the calls took.
    drive(events);
    EXPECT_TRUE(awaitEventTakenUp(*host_, "held", kEvents)) << hostLog();
    std::this_thread::sleep_for(std::chrono::duration<double>(platform::kFileLockWaitSeconds));
    // Nothing of what was logged could be stored while the reader held its lock.
    EXPECT_EQ(uploadsPerEvent(), std::vector<int>(kEvents, 0));
    reader.release();
  }

  expectEveryEventUploadedOnceThroughTheExit();
  EXPECT_FALSE(logged("I-ACS012056")) << hostLog();
}

// A reader holding the file for 10 s, five times the host's own wait for a lock, while the
// application logs an event every half second: none is lost (each used to be dropped once its
// write had waited out the bound), and the host keeps answering its other channels meanwhile.
TEST_F(MeasurementLockedDatabaseEndToEndTest, EventsLoggedThroughATenSecondReadLockAreKept) {
  startHost({.debug = true});
  drive({logEventCall("before_reader")});
  ASSERT_TRUE(uploadHolds("before_reader")) << hostLog();
  const auto instanceID = replies({analyticsCall("getAppInstanceId", json::array())}).front();
  ASSERT_TRUE(instanceID.is_array() && instanceID.size() == 1 && instanceID[0].is_string())
      << instanceID.dump();
  {
    SqliteShellTransaction reader(
        database().string(), ".timeout 5000\nBEGIN;\nSELECT 'rows ' || count(*) FROM raw_events;",
        "rows ");
    ASSERT_TRUE(reader.holds());
    const auto heldSince = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) {
      std::this_thread::sleep_until(heldSince + i * std::chrono::milliseconds(500));
      drive({logEventCall("held", {{"held_index", i}})});
      if (i == kEvents / 2) {
        // Another channel answers while events wait for the reader.
        EXPECT_EQ(replies({analyticsCall("getAppInstanceId", json::array())}).front(), instanceID);
      }
    }
    std::this_thread::sleep_until(heldSince + std::chrono::seconds(10));
    EXPECT_EQ(uploadsPerEvent(), std::vector<int>(kEvents, 0));
    reader.release();
  }
  expectEveryEventUploadedOnceThroughTheExit();
  EXPECT_FALSE(logged("I-ACS012056")) << hostLog();
}

// A user property and the user ID set while a reader holds the file for a second, twice the
// host's own wait for a lock, with an event logged beside them: the property and the user ID wait
// for the reader with the event (they used to be given up with an error once their write had
// waited out the bound), are stored once it is gone, and go out with the next event's bundle.
TEST_F(MeasurementLockedDatabaseEndToEndTest, PropertiesSetWhileAReaderHoldsTheFileAreKept) {
  startHost({.debug = true});
  drive({logEventCall("before_reader")});
  ASSERT_TRUE(uploadHolds("before_reader")) << hostLog();
  {
    SqliteShellTransaction reader(
        database().string(), ".timeout 5000\nBEGIN;\nSELECT 'rows ' || count(*) FROM raw_events;",
        "rows ");
    ASSERT_TRUE(reader.holds());
    const auto heldSince = std::chrono::steady_clock::now();
    drive({analyticsCall("setUserProperty", {"favourite_food", "held-pizza"}),
           analyticsCall("setUserId", {"held-user"}), logEventCall("beside_properties")});
    // The worker has handled the property and the user ID while the reader holds on.
    EXPECT_TRUE(awaitEventTakenUp(*host_, "beside_properties")) << hostLog();
    std::this_thread::sleep_until(heldSince + std::chrono::seconds(1));
    reader.release();
  }
  ASSERT_TRUE(uploadHolds("beside_properties")) << hostLog();
  const auto stored = [&] {
    return sql("SELECT name || '=' || value FROM user_attributes WHERE name IN "
               "('favourite_food', '_id') ORDER BY name");
  };
  EXPECT_TRUE(waitUntil([&] { return stored() == "_id=held-user\nfavourite_food=held-pizza\n"; }))
      << stored() << hostLog();
  const std::size_t from = service_.requests().size();
  drive({logEventCall("after_properties")});
  ASSERT_TRUE(uploadHolds("after_properties", from)) << hostLog();
  bool carried = false;
  for (const auto& bundle : uploadedBundles(from)) {
    if (!contains(bundle, "after_properties")) continue;
    carried = true;
    EXPECT_TRUE(contains(bundle, "held-pizza")) << bundle;
    EXPECT_TRUE(contains(bundle, "held-user")) << bundle;
  }
  EXPECT_TRUE(carried);
  stopHost();
  EXPECT_FALSE(logged("I-ACS023085")) << hostLog();
  EXPECT_FALSE(logged("I-ACS012056")) << hostLog();
  EXPECT_FALSE(logged(kExitBoundLine)) << hostLog();
}

TEST_F(MeasurementLockedDatabaseEndToEndTest, AnExclusiveLockAcrossTheStartLosesNoEvent) {
  // A writer's lock: not even a read goes through while it is held.
  logAcrossAStartUnderLock("BEGIN EXCLUSIVE;", "", std::chrono::milliseconds(500));
}

TEST_F(MeasurementLockedDatabaseEndToEndTest, AReaderHoldingTheFileAcrossTheStartLosesNoEvent) {
  // Longer than the start's wait for a lock: the start is tried again once the reader is gone.
  logAcrossAStartUnderLock(".timeout 5000\nBEGIN;\nSELECT 'rows ' || count(*) FROM raw_events;",
                           "rows ", std::chrono::seconds(5));
  EXPECT_TRUE(logged("I-ACS023310")) << hostLog();  // the start met the reader and tried again
}

// A data reset while the start waits for another process's lock: the events logged before the
// reset went with the wiped data and never reach the service; those logged after it do, once.
TEST_F(MeasurementLockedDatabaseEndToEndTest,
       AResetWhileTheStartWaitsForALockForgetsEarlierEvents) {
  startHost({.debug = true});
  drive({logEventCall("first_run")});
  ASSERT_TRUE(uploadHolds("first_run")) << hostLog();
  stopHost();

  const auto events = [](const std::string& name) {
    std::vector<nlohmann::json> calls;
    for (int i = 0; i < kEvents; ++i)
      calls.push_back(logEventCall(name, {{name + "_index", i}}));
    return calls;
  };
  {
    SqliteShellTransaction lock(database().string(), ".bail on\nBEGIN EXCLUSIVE;");
    ASSERT_TRUE(lock.holds());
    startHost({.debug = true});
    drive(events("before"));
    // The start met the lock and waits to try again: the events wait with it.
    ASSERT_TRUE(awaitLogged("I-ACS023310")) << hostLog();
    const auto reset = replies({analyticsCall("resetAnalyticsData", json::array())});
    ASSERT_EQ(reset.front(), json::array({nullptr})) << hostLog();
    drive(events("after"));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    lock.release();
  }
  waitUntilEveryEventUploaded("after_index");
  stopHost();
  EXPECT_EQ(uploadsPerEvent("after_index"), std::vector<int>(kEvents, 1)) << hostLog();
  EXPECT_EQ(uploadsPerEvent("before_index"), std::vector<int>(kEvents, 0)) << hostLog();
  EXPECT_TRUE(logged("I-ACS023168")) << hostLog();  // the reset was made
  EXPECT_FALSE(logged(kExitBoundLine)) << hostLog();
}

// Another process holds the measurement database in a write transaction at the SIGTERM, with
// events logged meanwhile waiting for it. Stopped in it (as a host stopped in the middle of its own
// write holds its lock), it is waited for no longer than any other process: the host ends within
// the short bound, and its last line names the events as not stored; none is stored or sent later
// by this host. At work, it is waited for within the exit's bound: once it lets go the events are
// stored, or uploaded by the ending, each once, and nothing is named; so they are when the lock
// goes before the SIGTERM.
TEST_F(MeasurementLockedDatabaseEndToEndTest, AWriteLockAtTheSIGTERMHoldsTheExitForTheShortBound) {
  // The short bound, and what the machine adds to signal and end a process: kept below the exit's
  // bound, which a host waiting for the stopped process would keep instead.
  const double kEndedWithin = boundBelow(platform::kFileLockWaitSeconds, kHostExitBoundSeconds);
  enum class Holder { kStopped, kAtWorkLettingGoAfterTheSIGTERM, kGoneBeforeTheSIGTERM };
  // The configuration is fetched first, by an ending of its own, so the endings below upload.
  startHost();
  ASSERT_TRUE(awaitLogged("I-ACS023012")) << hostLog();
  stopHost();
  int run = 0;
  for (const Holder holder :
       {Holder::kStopped, Holder::kAtWorkLettingGoAfterTheSIGTERM, Holder::kGoneBeforeTheSIGTERM}) {
    SCOPED_TRACE(holder == Holder::kStopped ? "stopped in its write through the SIGTERM"
                 : holder == Holder::kGoneBeforeTheSIGTERM
                     ? "the lock goes before the SIGTERM"
                     : "at work, letting go a second and a half after the SIGTERM");
    const std::string name = "at_exit_" + std::to_string(run);
    startHost();
    // Named for the round: an earlier round's may still be stored, and this host's start must be
    // over before the lock is taken.
    const std::string before = "before_the_lock_" + std::to_string(run);
    drive({logEventCall(before)});
    waitForEvent(before);
    SqliteShellTransaction lock(database().string(), ".bail on\nBEGIN EXCLUSIVE;");
    ASSERT_TRUE(lock.holds());
    std::vector<json> events;
    for (int n = 0; n < kEvents; ++n)
      events.push_back(logEventCall(name, {{"id", marker(run, n)}}));
    drive(events);
    // They wait for the lock.
    ASSERT_TRUE(awaitLogged("ACS012062")) << hostLog();
    if (holder == Holder::kStopped) lock.stop();
    if (holder == Holder::kGoneBeforeTheSIGTERM) lock.release();
    std::thread lettingGo;
    if (holder == Holder::kAtWorkLettingGoAfterTheSIGTERM) {
      lettingGo = std::thread([&lock] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        lock.release();
      });
    }
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(host_->stop(SIGTERM, kPatienceSeconds), 0) << host_->log();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - signalled;
    if (lettingGo.joinable()) lettingGo.join();
    lock.release();
    stopHost();
    EXPECT_FALSE(logged(kExitBoundLine)) << hostLog();
    if (holder != Holder::kStopped) {
      EXPECT_FALSE(logged(kExitHeldElsewhereLine)) << hostLog();
      EXPECT_FALSE(logged("accepted events were not stored")) << hostLog();
      // Each of this round's events ("evt-RR...") stored or delivered once.
      std::size_t delivered = 0;
      const std::string round = marker(run, 0).substr(0, 6);
      int found = 0;
      for (const auto& [event, count] : markerCounts(name, &delivered)) {
        if (event.compare(0, round.size(), round) != 0) continue;
        ++found;
        EXPECT_EQ(count, 1) << event;
      }
      EXPECT_EQ(found, kEvents);
      ++run;
      continue;
    }
    EXPECT_LT(took.count(), kEndedWithin) << hostLog();
    // "N accepted events were not stored", and perhaps ", and M more in a write the exit cut
    // short" (one the host's worker was making when the exit stopped waiting): each counted once,
    // the host's own events among them.
    const ExitLeft left = exitLeftIn(hostLog());
    EXPECT_TRUE(left.heldElsewhere) << hostLog();
    ASSERT_TRUE(left.notStored) << "the line named the events without a count\n" << hostLog();
    EXPECT_GE(*left.mayBeMissing(), kEvents) << hostLog();
    EXPECT_LT(*left.mayBeMissing(), 2 * kEvents) << hostLog();
    std::size_t delivered = 0;
    EXPECT_TRUE(markerCounts(name, &delivered).empty()) << delivered << " delivered";
    ++run;
  }
}

// The service takes an upload whose answer comes while another process holds the database, and
// the host is told to end meanwhile: the delete of the bundles it took cannot be made (a reader:
// it fails on the lock; a writer: not even the reads before it end before the exit stops waiting
// for that lock), yet the next start does not send them again: they were written down outside the
// database first and are deleted before anything else.
TEST_F(MeasurementLockedDatabaseEndToEndTest,
       AnUploadTheServiceTookDuringAReadLockAtExitIsNotSentAgain) {
  uploadTakenThroughAnExitUnderLock(
      ".timeout 5000\n.bail on\nBEGIN;\nSELECT count(*) FROM raw_events;");
}

TEST_F(MeasurementLockedDatabaseEndToEndTest,
       AnUploadTheServiceTookDuringAWriteLockAtExitIsNotSentAgain) {
  uploadTakenThroughAnExitUnderLock(".timeout 5000\n.bail on\nBEGIN EXCLUSIVE;");
}

}  // namespace
}  // namespace lumora::e2e
