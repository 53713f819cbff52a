#include "measurement/engine/apm_engine_startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "measurement/engine/apm_analytics.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "measurement/storage/testing/held_console.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/main_loop.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/log/log.h"
#include "platform/net/testing/loopback_http_server.h"
#include "platform/net/testing/loopback_listener.h"
#include "platform/sqlite/testing/raw_connection.h"
#include "platform/testing/patience.h"
#include "zevevidi/utilities/gul_reachability_checker.h"

namespace {

using namespace std::chrono_literals;

// The bound of a wait for what must come (an exit's end, a queue's thread reaching where the test
// holds it), sized for the slowest machine the tests run on: it only delays a failure. The short
// waits that check nothing has happened yet keep their own bounds.
std::chrono::steady_clock::duration mustCome() {
  return platform::testing::patience(30s);
}

// Starts the exit on a thread of its own and returns once that thread waits for its bound, so the
// bound counts from the clock as it stands when this returns: a test that then moves the clock
// moves it past the exit's own reading, however long the machine took to start the thread. With
// `waits` of 2, once the exit also waits on a deadline of its own inside (a pause between its
// rounds, once the worker has answered the first).
std::future<bool> startExit(int waits = 1) {
  const int before = platform::threadsWaitingOnClock();
  auto unloaded = std::async(std::launch::async, [] { return APMEngineUnload(); });
  EXPECT_TRUE(platform::waitForThreadsWaitingOnClock(before + waits, mustCome()))
      << "the exit never came to wait on the clock";
  return unloaded;
}

// Returns once the exit has told `core` it began (its wait for events held elsewhere, and the
// write-down of an upload answered near the bound, count from there).
void expectExitBegun(const std::shared_ptr<ZEVOveverizuru>& core) {
  for (const auto until = std::chrono::steady_clock::now() + mustCome();
       !core->exitHasBegun() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(core->exitHasBegun()) << "the exit never told the core it began";
}

// Returns once `count` threads wait on the clock (the exit, and a wait of its own inside it),
// so that a move of the clock comes after that wait has read its deadline.
void expectWaitingOnClock(int count) {
  EXPECT_TRUE(platform::waitForThreadsWaitingOnClock(count, mustCome()))
      << platform::threadsWaitingOnClock() << " of " << count << " waits on the clock began";
}

class EngineUnloadTest : public engine_testing::EngineTest {
 protected:
  // Runs the exit while something holds it: it is still running just before the clock reaches
  // the bound of 5 s, and ends cut short just after. Work that never finishes keeps the
  // environment from being idle, so the mock clock is moved the way a sleeping thread moves it,
  // once `waits` waits on the clock have begun: the exit's own, and the one inside it that the
  // held work keeps (reached later, past the bound, it would be given a moment of its own).
  void expectTheExitToEndAtTheBound(int waits) {
    const int before = platform::threadsWaitingOnClock();
    auto unloaded = startExit();
    expectWaitingOnClock(before + waits);
    EXPECT_EQ(unloaded.wait_for(200ms), std::future_status::timeout);
    platform::Clock::current().sleep(4.9);
    EXPECT_EQ(unloaded.wait_for(100ms), std::future_status::timeout);
    platform::Clock::current().sleep(0.2);
    const bool ended = unloaded.wait_for(mustCome()) == std::future_status::ready;
    EXPECT_TRUE(ended) << "still running past the bound";
    // Whatever it waits for, the exit is brought to its end before the test goes on.
    if (!ended) platform::Clock::current().sleep(5);
    EXPECT_FALSE(unloaded.get());
  }
  // How the exit names queued bundles: "queued bundle 4 was", "queued bundles 4, 5 were".
  static std::string bundlesNamed(const std::vector<std::int64_t>& rows) {
    std::string listed;
    for (const auto row : rows)
      listed += (listed.empty() ? "" : ", ") + std::to_string(row);
    return rows.size() == 1 ? "queued bundle " + listed + " was"
                            : "queued bundles " + listed + " were";
  }
  // The exit's lines on its bound and on the bundles the service took, for a failure's message.
  static std::string exitLines(const platform::ScopedLogCapture& log) {
    std::string said;
    for (const auto& message : log.messages())
      if (message.find("exit bound") != std::string::npos ||
          message.find("taken by the service") != std::string::npos)
        said += message + "\n";
    return said;
  }
  // The rows of the upload queue, as another connection reads them.
  static std::vector<std::int64_t> queuedRows(platform::sqlite::testing::RawConnection& other) {
    std::vector<std::int64_t> rows;
    std::istringstream text(other.rows("SELECT rowid FROM queue ORDER BY rowid"));
    for (std::string row; std::getline(text, row);)
      rows.push_back(std::stoll(row));
    return rows;
  }
};

TEST_F(EngineUnloadTest, NothingOwedFinishesAtOnce) {
  auto unloaded = std::async(std::launch::async, [] { return APMEngineUnload(); });
  ASSERT_EQ(unloaded.wait_for(mustCome()), std::future_status::ready);
  EXPECT_TRUE(unloaded.get());
  EXPECT_EQ(env_.uptime(), 1000);
}

// The exit's bound is clock time: under the mock clock, work that never finishes holds the exit
// until the clock has moved five seconds, however long that takes in real time, and the exit
// then gives up with its error line.
TEST_F(EngineUnloadTest, StuckWorkEndsTheExitWhenTheClockReachesTheBound) {
  platform::ScopedLogCapture log;
  std::promise<void> release;
  auto released = release.get_future().share();
  APMAnalytics::queue()->async([released] { released.wait(); });
  // The exit waits for the facade's queue: its own wait on the clock.
  expectTheExitToEndAtTheBound(1);
  EXPECT_EQ(log.count("when the exit bound of 5 s was reached"), 1u);
  // The bound ended the wait before the core was asked what it still owes: the line must not
  // claim a count (it once said "0 accepted events" with events still queued).
  EXPECT_EQ(log.count("accepted events still queued were not stored"), 1u);
  EXPECT_EQ(log.count("0 accepted events"), 0u);
  release.set_value();
  env_.runUntilIdle();
}

// The static objects go once the exit returns: the upload timer set for later, with nothing owed
// now, is cancelled by the exit and does not fire afterwards, nor is it set again.
TEST_F(EngineUnloadTest, NoUploadTimerFiresAfterTheExitReturned) {
  ASSERT_TRUE(startWithDatabase());
  APMAnalytics::logEventWithName("stored", {});
  env_.runUntilIdle();
  ASSERT_TRUE(core()->alarm()->hasActiveTimer());
  auto unloaded = std::async(std::launch::async, [] { return APMEngineUnload(); });
  ASSERT_EQ(unloaded.wait_for(mustCome()), std::future_status::ready);
  EXPECT_TRUE(unloaded.get());
  EXPECT_FALSE(core()->alarm()->hasActiveTimer());
  // A write that would schedule the next upload (work still queued as the process ends) does
  // not set it again.
  core()->scheduler()->scheduleOnWorkerQueueBlockID("test", [this] { core()->updateSchedule(); });
  env_.runUntilIdle();
  EXPECT_FALSE(core()->alarm()->hasActiveTimer());
  platform::ScopedLogCapture log;
  env_.advance(24 * 3600);
  env_.runUntilIdle();
  EXPECT_FALSE(core()->alarm()->hasActiveTimer());
  EXPECT_FALSE(core()->isNetworkRequestPendingNow());
  EXPECT_EQ(log.messages(), std::vector<std::string>{});
}

// Calls held behind a waiting call (an on-device conversion call's half second) when the exit
// begins run within it: none is left to run after the exit returned, when the engine is gone.
TEST_F(EngineUnloadTest, CallsHeldBehindAWaitingCallRunWithinTheExit) {
  ASSERT_TRUE(startWithDatabase());
  std::atomic<int> ran{0};
  APMAnalytics::queueOperationWithBlockThenWait([&] { ran += 1; });
  APMAnalytics::queueOperationWithBlock([&] { ran += 10; });
  env_.runUntilIdle();
  ASSERT_EQ(ran.load(), 1);
  const double start = env_.uptime();
  auto unloaded = std::async(std::launch::async, [] { return APMEngineUnload(); });
  ASSERT_EQ(unloaded.wait_for(mustCome()), std::future_status::ready);
  EXPECT_TRUE(unloaded.get());
  EXPECT_EQ(ran.load(), 11);
  EXPECT_LT(env_.uptime() - start, 0.5);  // not held for the rest of the half second
}

// The exit's upload is answered while another connection holds the database: the delete of what
// the service took fails on the lock, and the bound ends the exit while the worker is still
// handling that answer. The bundles were written down for their delete, so the exit names them
// as taken by the service and not deleted yet, never as sent with no answer, and no error line
// counts events it did not lose; the next start deletes them before it sends anything.
TEST_F(EngineUnloadTest, AnUploadAnsweredUnderAnotherConnectionsLockIsWrittenDownAndNamedSo) {
  ASSERT_TRUE(startWithDatabase());
  const std::string path = APMFilePathForDatabaseName(APMDatabaseFileName);
  for (int n = 0; n < 3; ++n)
    APMAnalytics::logEventWithName("answered", {});
  env_.runUntilIdle();
  const auto onWorker = [this](std::function<void()> body) {
    core()->scheduler()->scheduleOnWorkerQueueBlockID("test", std::move(body));
    env_.runUntilIdle();
  };
  onWorker([this] {
    while (core()->bundleRawEvents()) {
    }
  });
  platform::sqlite::testing::RawConnection other(path);
  const auto queued = [&other] { return queuedRows(other); };
  const auto sent = queued();
  ASSERT_FALSE(sent.empty());
  onWorker([this, &sent] {
    core()->setUploadInProgressWithBundleIDs(sent);
    core()->setIsNetworkRequestPending(true);
  });
  ASSERT_EQ(other.exec("BEGIN; SELECT count(*) FROM queue;"), 0);

  // The answer comes as the exit begins, and its handling holds the worker past the bound.
  std::promise<void> release;
  auto released = release.get_future().share();
  core()->scheduler()->scheduleOnWorkerQueueBlockID("test:answer", [this, released] {
    auto answer = std::make_shared<platform::HTTPURLResponse>();
    answer->statusCode = 204;
    core()->setIsNetworkRequestPending(false);
    core()->networkUploadCompletionHandlerWithResponse(answer, nullptr);
    released.wait();
  });
  platform::ScopedLogCapture log;
  // The handler's wait for the lock moves the mock clock too, so the bound is reached after the
  // test's own move whatever that wait took of it.
  auto unloaded = startExit();
  expectExitBegun(core());
  EXPECT_EQ(unloaded.wait_for(200ms), std::future_status::timeout);
  platform::Clock::current().sleep(5.1);
  ASSERT_EQ(unloaded.wait_for(mustCome()), std::future_status::ready);
  EXPECT_FALSE(unloaded.get());
  const std::string named = bundlesNamed(sent);
  const std::string said = exitLines(log);
  EXPECT_EQ(log.count(named + " taken by the service and not deleted yet; written down for their "
                              "delete, they are deleted before the next upload and not sent "
                              "again"),
            1u)
      << said;
  EXPECT_EQ(log.count("sent with no answer"), 0u) << said;
  EXPECT_EQ(log.count("sent again at the next start"), 0u) << said;
  EXPECT_EQ(log.count("not stored"), 0u) << said;
  // Nothing was lost: the bound is said, but not as an error.
  static constexpr const char* kDrainLine =
      "measurement work was still running when the exit bound of 5 s was reached";
  EXPECT_EQ(log.count(kDrainLine), 1u) << said;
  for (const platform::LogLine& line : log.lines()) {
    if (line.message.find(kDrainLine) == std::string::npos) continue;
    EXPECT_NE(line.type, platform::LogType::Error) << line.message;
  }
  release.set_value();
  ASSERT_EQ(other.exec("ROLLBACK;"), 0);
  env_.runUntilIdle();
  EXPECT_EQ(queued(), sent);  // the delete never got through

  // The next start deletes them before anything else.
  APMPersistedConfig::sharedInstance()->flushPendingChanges();
  ZEVOveverizuru::resetSharedInstanceForTesting();
  APMAnalytics::resetForTesting();
  env_.runUntilIdle();
  APMAnalytics::startWithAppID(engine_testing::kAppID, "fa", {});
  env_.runUntilIdle();
  EXPECT_TRUE(queued().empty());
}

// A file system whose writes of one file wait until released, as on a file system that stops
// taking writes (frozen, a hung network mount).
class StalledWrites final : public platform::FaultInjectingFileSystem {
 public:
  explicit StalledWrites(std::string path) : path_(std::move(path)) {}
  int writeFile(const std::string& path, const platform::Bytes& data, std::uint32_t mode) override {
    if (path == path_) {
      entered_ = true;
      released_.wait();
    }
    return FaultInjectingFileSystem::writeFile(path, data, mode);
  }
  bool entered() const { return entered_; }
  void release() { release_.set_value(); }

 private:
  const std::string path_;
  std::atomic<bool> entered_{false};
  std::promise<void> release_;
  std::shared_future<void> released_{release_.get_future().share()};
};

// A measurement service on 127.0.0.1 that takes an upload at once and answers it with 204 once
// the test lets it.
class HeldAnswerService {
 public:
  HeldAnswerService() {
    server_.server().Post(".*", [this](const httplib::Request&, httplib::Response& response) {
      ++posts_;
      answered_.wait();
      response.status = 204;
    });
    EXPECT_TRUE(server_.start());
  }
  ~HeldAnswerService() {
    answer();
    server_.stop();
  }
  HeldAnswerService(const HeldAnswerService&) = delete;
  HeldAnswerService& operator=(const HeldAnswerService&) = delete;
  std::string url() const { return server_.url(""); }
  int posts() const { return posts_; }
  void answer() {
    std::call_once(once_, [this] { answer_.set_value(); });
  }

 private:
  std::promise<void> answer_;
  std::shared_future<void> answered_{answer_.get_future().share()};
  std::once_flag once_;
  std::atomic<int> posts_{0};
  platform::testing::LoopbackHTTPServer server_;
};

class EngineUnloadAnsweredUploadTest : public EngineUnloadTest {
 protected:
  HeldAnswerService service_;
  platform::ScopedEnvironmentForTesting serviceURL_{"LUMORA_MEASUREMENT_URL", service_.url()};
};

// The service answers an upload while the worker is held ahead of the answer's handling (a
// commit on a disk whose syncs stall), and the exit reaches its bound before the worker gets to
// it. The answer is taken as it comes, on the main queue, and the exit writes the bundles down
// for their delete whatever the worker reached: the record on the state root, which every host
// deletes before it sends, names exactly the rows sent, so none is sent again; and the exit names
// them so, never as sent with no answer. An answer that comes less than a second before the bound
// is written down at once, not half a second later: the write has its time on a slow disk. A
// write-down the file system holds past the bound is named as under way, not as failed: it lands
// once the file system goes on.
struct AnsweredRow {
  const char* name;
  double answeredAt;  // seconds into the exit
  bool recordStalls;
};

class EngineUnloadAnsweredUploadWhenTest : public EngineUnloadAnsweredUploadTest,
                                           public ::testing::WithParamInterface<AnsweredRow> {};

INSTANTIATE_TEST_SUITE_P(Answers, EngineUnloadAnsweredUploadWhenTest,
                         ::testing::Values(AnsweredRow{"AsTheExitBegins", 0, false},
                                           AnsweredRow{"LessThanASecondBeforeTheBound", 4.5, false},
                                           AnsweredRow{"WhileTheRecordsWriteStalls", 0, true}),
                         [](const ::testing::TestParamInfo<AnsweredRow>& row) {
                           return row.param.name;
                         });

TEST_P(EngineUnloadAnsweredUploadWhenTest, AnUploadAnsweredAtTheBoundIsWrittenDownByTheExit) {
  const double answeredAt = GetParam().answeredAt;
  ASSERT_TRUE(startWithDatabase());
  GULReachabilityChecker checker({}, "127.0.0.1");
  core()->network()->reachability_statusChanged(checker, kGULReachabilityViaWifi);
  for (int n = 0; n < 3; ++n)
    APMAnalytics::logEventWithName("answered", {});
  env_.runUntilIdle();
  core()->scheduler()->scheduleOnWorkerQueueBlockID("test", [core = core()] {
    while (core->bundleRawEvents()) {
    }
  });
  env_.runUntilIdle();
  const std::string path = APMFilePathForDatabaseName(APMDatabaseFileName);
  platform::sqlite::testing::RawConnection other(path);
  const auto queued = [&other] { return queuedRows(other); };
  const auto sent = queued();
  ASSERT_FALSE(sent.empty());
  // Real time, only for the network's threads and the main queue, which the test serves here.
  const auto reaches = [](const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + mustCome();
    while (!condition() && std::chrono::steady_clock::now() < until) {
      platform::MainLoop::instance().drain();
      std::this_thread::sleep_for(1ms);
    }
    return condition();
  };
  // The upload goes out and the service holds its answer; then the worker is held.
  core()->scheduler()->scheduleOnWorkerQueueBlockID("test:upload",
                                                    [core = core()] { core->uploadData(); });
  ASSERT_TRUE(reaches([this] { return service_.posts() == 1; }));
  std::promise<void> release;
  auto released = release.get_future().share();
  core()->scheduler()->scheduleOnWorkerQueueBlockID("test:held", [released] { released.wait(); });

  std::shared_ptr<StalledWrites> fs;
  std::optional<platform::ScopedFileSystemForTesting> seam;
  if (GetParam().recordStalls) {
    fs = std::make_shared<StalledWrites>(
        APMFilePathForPersistentDictionaryName(APMPersistedConfigName));
    seam.emplace(fs);
  }
  platform::ScopedLogCapture log;
  auto unloaded = startExit();
  expectExitBegun(core());
  const auto writtenDown = [&sent] {
    return APMPersistedConfig::sharedInstance()->deliveredBundlesOnStateRoot().size() ==
           sent.size();
  };
  if (answeredAt > 0) {
    EXPECT_EQ(unloaded.wait_for(100ms), std::future_status::timeout);
    platform::Clock::current().sleep(answeredAt);
  }
  service_.answer();
  // Not asserted: the exit must still be brought to its end below.
  EXPECT_TRUE(reaches([this, &sent] { return core()->takenUploadNotSettled() == sent; }));
  EXPECT_EQ(unloaded.wait_for(100ms), std::future_status::timeout);
  // The write-down has landed: its bundles are in the record (so it has begun, and asking for it
  // again only gives its result), and its write is done. How long that write takes is the
  // machine's: it is waited for while the clock stands still.
  const auto landed = [&] {
    return reaches(writtenDown) &&
           core()->writeDownTakenUploadForExit().wait_for(mustCome()) == std::future_status::ready;
  };
  // Close to the bound, the write-down begins with the answer (the clock stands still here).
  if (answeredAt > 0) {
    EXPECT_TRUE(landed());
  }
  platform::Clock::current().sleep(5.1 - answeredAt);
  // Begun at the bound at the latest.
  if (!GetParam().recordStalls) {
    EXPECT_TRUE(landed());
  }
  // The write-down gets a moment past the bound: the clock moves on while the exit waits for it.
  for (int step = 0; step < 20 && unloaded.wait_for(50ms) != std::future_status::ready; ++step)
    platform::Clock::current().sleep(0.1);
  const bool ended = unloaded.wait_for(mustCome()) == std::future_status::ready;
  EXPECT_TRUE(ended);
  if (!ended) platform::Clock::current().sleep(5);
  EXPECT_FALSE(unloaded.get());

  const std::string said = exitLines(log);
  const std::string named = bundlesNamed(sent);
  EXPECT_EQ(log.count("sent with no answer"), 0u) << said;
  if (GetParam().recordStalls) {
    EXPECT_TRUE(fs->entered());
    EXPECT_EQ(log.count(named + " taken by the service and still being written down for their "
                                "delete when the exit ended: sent again at the next start unless "
                                "that write completed"),
              1u)
        << said;
    EXPECT_EQ(log.count("but still stored"), 0u) << said;
    EXPECT_EQ(log.count("written down for their delete, they are"), 0u) << said;
    // It lands once the file system goes on.
    fs->release();
    EXPECT_TRUE(reaches(writtenDown));
  } else {
    EXPECT_EQ(log.count(named + " taken by the service and not deleted yet; written down for "
                                "their delete, they are deleted before the next upload and not "
                                "sent again"),
              1u)
        << said;
    EXPECT_EQ(log.count("sent again at the next start"), 0u) << said;
  }
  // Still queued (the worker never got to them), and the record on the state root names each,
  // as a host that takes the claim on the uploads matches it before it deletes them.
  EXPECT_EQ(queued(), sent);
  const auto record = APMPersistedConfig::sharedInstance()->deliveredBundlesOnStateRoot();
  std::string matching;
  for (const auto& key : record) {
    char condition[200];
    std::snprintf(condition, sizeof condition,
                  "(rowid = %lld AND bundle_end_timestamp = %.17g AND length(data) = %lld)",
                  static_cast<long long>(key.rowID), key.endTimestamp,
                  static_cast<long long>(key.storedSize));
    matching += (matching.empty() ? "" : " OR ") + std::string(condition);
  }
  EXPECT_EQ(record.size(), sent.size());
  EXPECT_EQ(matching.empty() ? "0"
                             : other.firstText("SELECT count(*) FROM queue WHERE " + matching),
            std::to_string(sent.size()));

  release.set_value();
  env_.runUntilIdle();
  // The worker handles the answer once it goes on: the rows go, and the next start, deleting what
  // the record names, finds nothing of them and forgets it.
  EXPECT_TRUE(queued().empty());
  APMPersistedConfig::sharedInstance()->flushPendingChanges();
  ZEVOveverizuru::resetSharedInstanceForTesting();
  APMAnalytics::resetForTesting();
  env_.runUntilIdle();
  APMAnalytics::startWithAppID(engine_testing::kAppID, "fa", {});
  env_.runUntilIdle();
  EXPECT_TRUE(APMPersistedConfig::sharedInstance()->deliveredBundlesOnStateRoot().empty());
}

// An exit cut short by its bound ends the process without its exit handlers: the measurement's
// own state changed just before (its timed write not yet due) is in its file all the same.
TEST_F(EngineUnloadTest, AnExitCutShortStillWritesTheMeasurementsOwnState) {
  ASSERT_TRUE(startWithDatabase());
  core()->persistedConfig()->setLastSuccessfulUploadTimestamp(1234.5);
  const auto stored = [] {
    const auto file = platform::readPropertyListFile(
        APMFilePathForPersistentDictionaryName(APMPersistedConfigName));
    const auto* value =
        file ? file->findString(APMPersistedConfigLastSuccessfulUploadKey) : nullptr;
    return value ? *value : platform::Value();
  };
  ASSERT_EQ(stored(), platform::Value());
  std::promise<void> release;
  auto released = release.get_future().share();
  APMAnalytics::queue()->async([released] { released.wait(); });
  auto unloaded = startExit();
  EXPECT_EQ(unloaded.wait_for(200ms), std::future_status::timeout);
  platform::Clock::current().sleep(5.1);
  ASSERT_EQ(unloaded.wait_for(mustCome()), std::future_status::ready);
  EXPECT_FALSE(unloaded.get());
  EXPECT_EQ(stored(), platform::Value(1234.5));
  release.set_value();
  env_.runUntilIdle();
}

// The measurement's preferences file is written within the same bound: a write that does not end
// (the state root's file system stopped taking writes) holds the exit until the bound and no
// longer, and the exit says what it gave up on. The write still lands once it can.
TEST_F(EngineUnloadTest, AStalledPreferencesWriteEndsTheExitAtTheBound) {
  ASSERT_TRUE(startWithDatabase());
  const std::string path = APMFilePathForPersistentDictionaryName(APMPersistedConfigName);
  auto fs = std::make_shared<StalledWrites>(path);
  platform::ScopedFileSystemForTesting seam(fs);
  core()->persistedConfig()->setLastSuccessfulUploadTimestamp(1234.5);
  platform::ScopedLogCapture log;
  // The exit, and its flush of the preferences file.
  expectTheExitToEndAtTheBound(2);
  EXPECT_TRUE(fs->entered());
  EXPECT_EQ(log.count("the measurement's preferences file was still being written when the exit "
                      "bound was reached"),
            1u);
  fs->release();
  env_.runUntilIdle();
  const auto file = platform::readPropertyListFile(path);
  const auto* value = file ? file->findString(APMPersistedConfigLastSuccessfulUploadKey) : nullptr;
  EXPECT_EQ(value ? *value : platform::Value(), platform::Value(1234.5));
}

// One bound covers the drain and the monitor's flush after it: with the drain held for 3 s and
// the monitor's queue held behind a console line, the exit ends when the clock reaches 5 s, not
// 5 s after the drain, and says what the monitor had not written.
TEST_F(EngineUnloadTest, TheMonitorFlushGetsWhatIsLeftOfTheBound) {
  platform::ScopedLogCapture log;
  auto console = std::make_shared<apm_testing::HeldConsole>();
  const apm_testing::ReleasedAtScopeEnd releaseAtEnd{console};
  APMSetProcessMonitorForTesting(
      APMMonitor::initWithLogLevel(6, console, APMMeasurementLibraryVersion));
  APMProcessMonitor()->logWithLevel(APMLogLevelErrorConsoleAndSample, 24005, "held line");
  std::promise<void> release;
  auto released = release.get_future().share();
  APMAnalytics::queue()->async([released] { released.wait(); });
  const int before = platform::threadsWaitingOnClock();
  auto unloaded = startExit();
  EXPECT_EQ(unloaded.wait_for(200ms), std::future_status::timeout);
  platform::Clock::current().sleep(3);
  release.set_value();
  // The flush reads what is left of the bound when the drain has ended: the clock moves on once
  // its wait has begun.
  expectWaitingOnClock(before + 2);
  EXPECT_EQ(unloaded.wait_for(200ms), std::future_status::timeout);
  platform::Clock::current().sleep(1.9);
  EXPECT_EQ(unloaded.wait_for(100ms), std::future_status::timeout);
  platform::Clock::current().sleep(0.2);
  ASSERT_EQ(unloaded.wait_for(mustCome()), std::future_status::ready);
  EXPECT_FALSE(unloaded.get());
  EXPECT_EQ(log.count("the measurement monitor's queue was still busy when the exit bound was "
                      "reached: 1 monitored report is not in its stored health record and 1 "
                      "console line was not printed"),
            1u);
  console->release();
  APMProcessMonitor()->waitForMonitorQueue();
  APMSetProcessMonitorForTesting(nullptr);
  env_.runUntilIdle();
}

// Events the worker has handled in a write batch it has not committed are not stored yet: when
// the bound runs out with the batch still open (its commit held, as a disk whose syncs stall holds
// it), the exit waits a moment past the bound for the commit and no longer, and its line counts
// them apart, as a write the exit cut short, from those still waiting for the worker (and names
// only the write when none wait). The worker, which goes on until the process has ended, still
// commits the batch, and stores none of the events the line counted as not stored.
struct OpenBatchCase {
  int waitingBehind;  // events logged behind the open batch
  const char* said;
};

class EngineUnloadOpenBatchTest : public EngineUnloadTest,
                                  public ::testing::WithParamInterface<OpenBatchCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineUnloadOpenBatchTest,
    ::testing::Values(
        OpenBatchCase{2,
                      "was reached: 2 accepted events were not stored, and 5 more in a write the "
                      "exit cut short, which the next start undoes unless it completed"},
        OpenBatchCase{1, "was reached: 1 accepted event was not stored, and 5 more in a write the "
                         "exit cut short, which the next start undoes unless it completed"},
        OpenBatchCase{0, "was reached: 5 accepted events in a write the exit cut short, which the "
                         "next start undoes unless it completed"}));

TEST_P(EngineUnloadOpenBatchTest, AWriteBatchStillOpenAtTheBoundIsCountedApartAndStillCommitted) {
  const OpenBatchCase& c = GetParam();
  ASSERT_TRUE(startWithDatabase());
  platform::sqlite::testing::RawConnection other(APMFilePathForDatabaseName(APMDatabaseFileName));
  const auto stored = [&other] {
    return other.firstText("SELECT count(*) FROM raw_events WHERE name = 'batched'");
  };
  const auto scheduler = core()->scheduler();
  // Real time, only for the queues' threads to reach where the test waits for them.
  const auto reaches = [](const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + mustCome();
    while (!condition() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    return condition();
  };
  // The worker is held while the events reach it, so that they are written in one batch.
  std::promise<void> releaseFirst;
  auto firstReleased = releaseFirst.get_future().share();
  scheduler->scheduleOnWorkerQueueBlockID("test:first", [firstReleased] { firstReleased.wait(); });
  for (int n = 0; n < 5; ++n)
    APMAnalytics::logEventWithName("batched", {});
  ASSERT_TRUE(reaches([this] { return core()->waitingEventWrites() == 5; }));
  // A write queued behind them keeps their batch open, and holds the worker there.
  std::promise<void> entered;
  auto holding = entered.get_future();
  std::promise<void> releaseSecond;
  auto secondReleased = releaseSecond.get_future().share();
  scheduler->scheduleBatchedWriteOnWorkerQueueBlockID("test:second", [&entered, secondReleased] {
    entered.set_value();
    secondReleased.wait();
  });
  // More may wait behind it (the five are still waiting too).
  for (int n = 0; n < c.waitingBehind; ++n)
    APMAnalytics::logEventWithName("batched", {});
  ASSERT_TRUE(reaches([&] { return core()->waitingEventWrites() == 5 + c.waitingBehind; }));
  releaseFirst.set_value();
  ASSERT_EQ(holding.wait_for(mustCome()), std::future_status::ready);

  platform::ScopedLogCapture log;
  const int before = platform::threadsWaitingOnClock();
  auto unloaded = startExit();
  expectExitBegun(core());
  EXPECT_EQ(unloaded.wait_for(200ms), std::future_status::timeout);
  platform::Clock::current().sleep(5.1);
  // Past the bound the batch gets its moment, on the clock too, counted from when the exit
  // comes to wait for its commit: the clock moves on once that wait has begun.
  expectWaitingOnClock(before + 2);
  EXPECT_EQ(unloaded.wait_for(200ms), std::future_status::timeout);
  platform::Clock::current().sleep(ZEVOveverizuru::kExitCommitFloorSeconds);
  ASSERT_EQ(unloaded.wait_for(mustCome()), std::future_status::ready);
  EXPECT_FALSE(unloaded.get());
  std::string said;
  for (const auto& message : log.messages())
    if (message.find("exit bound") != std::string::npos) said += message + "\n";
  EXPECT_EQ(log.count(c.said), 1u) << said;
  // The worker goes on, as it does while the process ends: the batch is committed, those behind
  // it are not written.
  releaseSecond.set_value();
  env_.runUntilIdle();
  EXPECT_EQ(stored(), "5");
  // Committed, not left open: the core holds no lock on the file.
  EXPECT_EQ(other.exec("BEGIN IMMEDIATE; ROLLBACK;"), 0);
}

// User property and user ID changes the application gave are counted from their hand-off to the
// worker, as events are: the exit stops them with the events and names them on its line, whether
// they still wait for the worker (held by a long task), whether the bound came before the facade's
// queue let the exit count the events (the form without their number), or their own write was
// under way (a disk whose syncs stall); those it named as not stored stay so.
struct HandedChangesCase {
  const char* name;
  int events;         // logged before the changes
  bool userID;        // the user ID set beside the property
  bool facadeHeld;    // the facade's queue held as well, once the changes were handed over
  bool inTheirWrite;  // held inside the property's write instead of before the worker runs it
  const char* said;
  // The user ID set only once the facade's queue is held: never handed to the worker.
  bool userIDBehindTheFacade = false;
};

class EngineUnloadHandedChangesTest : public EngineUnloadTest,
                                      public ::testing::WithParamInterface<HandedChangesCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineUnloadHandedChangesTest,
    ::testing::Values(
        HandedChangesCase{"behind events", 2, true, false, false,
                          "was reached: 2 accepted events and 2 user property changes were not "
                          "stored"},
        HandedChangesCase{"alone", 0, false, false, false,
                          "was reached: 1 user property change was not stored"},
        HandedChangesCase{"the facade held", 0, true, true, false,
                          "was reached: accepted events still queued and 2 user property changes "
                          "were not stored"},
        HandedChangesCase{"one behind the held facade", 0, true, true, false,
                          "was reached: accepted events still queued and 2 user property changes "
                          "were not stored",
                          true},
        HandedChangesCase{"in their write", 0, false, false, true,
                          "was reached: 1 user property change in a write the exit cut short, "
                          "which the next start undoes unless it completed"}),
    [](const ::testing::TestParamInfo<HandedChangesCase>& tested) {
      std::string name;
      for (const char c : std::string(tested.param.name))
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
      return name;
    });

TEST_P(EngineUnloadHandedChangesTest, ChangesHandedToTheWorkerAreNamedAtTheBound) {
  const HandedChangesCase& c = GetParam();
  ASSERT_TRUE(startWithDatabase());
  platform::sqlite::testing::RawConnection other(APMFilePathForDatabaseName(APMDatabaseFileName));
  // Real time, only for the queues' threads to reach where the test waits for them.
  const auto reaches = [](const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + mustCome();
    while (!condition() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    return condition();
  };
  std::promise<void> release;
  auto released = release.get_future().share();
  // Whatever fails, what the test holds goes before the fixture waits for the queues.
  bool releasedYet = false;
  const auto releaseAll = [&] {
    fastDisk_.setBeforeWriteLock(nullptr);
    if (!std::exchange(releasedYet, true)) release.set_value();
  };
  struct Releases {
    const std::function<void()> release;
    ~Releases() { release(); }
  } releases{releaseAll};
  std::promise<void> entered;
  if (c.inTheirWrite) {
    // The property's write takes the file's write lock and is held there.
    fastDisk_.setBeforeWriteLock([&entered, released] {
      entered.set_value();
      released.wait();
    });
  } else {
    core()->scheduler()->scheduleOnWorkerQueueBlockID("test:held", [released] { released.wait(); });
  }
  for (int n = 0; n < c.events; ++n)
    APMAnalytics::logEventWithName("handed", {});
  APMAnalytics::setUserPropertyString("gold", "tier");
  if (c.userID && !c.userIDBehindTheFacade) APMAnalytics::setUserID("user-1");
  const int handed = c.userID && !c.userIDBehindTheFacade ? 2 : 1;
  if (c.inTheirWrite) {
    ASSERT_EQ(entered.get_future().wait_for(mustCome()), std::future_status::ready);
  }
  EXPECT_TRUE(reaches([&] {
    return core()->waitingEventWrites() == c.events &&
           core()->userAttributeChangesNotStoredYet() == handed;
  }));
  if (c.facadeHeld) APMAnalytics::queue()->async([released] { released.wait(); });
  // Given to the facade, whose queue is held: the exit must count it all the same.
  if (c.userIDBehindTheFacade) APMAnalytics::setUserID("user-1");

  platform::ScopedLogCapture log;
  auto unloaded = std::async(std::launch::async, [] { return APMEngineUnload(); });
  // The clock moves on until the exit has ended: past its bound, then past the moment it gives a
  // write under way, whenever the exit's thread comes to it.
  const double began = env_.uptime();
  const auto until = std::chrono::steady_clock::now() + mustCome();
  while (unloaded.wait_for(5ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until)
    platform::Clock::current().sleep(0.05);
  ASSERT_EQ(unloaded.wait_for(0s), std::future_status::ready);
  EXPECT_GE(env_.uptime() - began, 5.0);
  EXPECT_FALSE(unloaded.get());
  EXPECT_EQ(log.count(c.said), 1u) << exitLines(log);
  // The worker goes on, as it may before the process has ended: a write under way completes,
  // what the line named as not stored is not stored.
  releaseAll();
  env_.runUntilIdle();
  EXPECT_EQ(other.firstText("SELECT count(*) FROM raw_events WHERE name = 'handed'"), "0");
  EXPECT_EQ(other.firstText("SELECT count(*) FROM user_attributes WHERE name = 'tier'"),
            c.inTheirWrite ? "1" : "0");
  EXPECT_EQ(other.firstText("SELECT count(*) FROM user_attributes WHERE name = '_id'"), "0");
}

// The bound comes before the facade's start block has made the core (the exit's signal just
// after launch, on a machine too busy to have run it): every change the application gave is still
// in the facade's queues, a user property, the user ID and the personalized-ads switch, and the
// exit's line names them all the same.
TEST_F(EngineUnloadTest, ChangesGivenBeforeTheFacadeMadeTheCoreAreNamedAtTheBound) {
  std::promise<void> release;
  auto released = release.get_future().share();
  struct Releases {
    std::promise<void>& release;
    ~Releases() { release.set_value(); }
  } releases{release};
  APMAnalytics::queue()->async([released] { released.wait(); });
  APMAnalytics::startWithAppID(kAppID, "fa", {});  // its start block waits behind the held queue
  APMAnalytics::setUserPropertyString("gold", "tier");
  APMAnalytics::setUserID("user-1");
  APMAnalytics::setUserPropertyString("NO", "allow_personalized_ads");
  ASSERT_FALSE(ZEVOveverizuru::hasSharedInstance());

  platform::ScopedLogCapture log;
  expectTheExitToEndAtTheBound(1);
  EXPECT_FALSE(ZEVOveverizuru::hasSharedInstance());
  EXPECT_EQ(log.count("was reached: accepted events still queued and 3 user property changes "
                      "were not stored"),
            1u)
      << exitLines(log);
}

// Events kept while another connection holds the database: the exit writes them once the lock
// has gone; when it outlasts the exit's bound, the exit line counts them and names the upload
// whose answer never came, which the next start sends again (the upload alone when no accepted
// event is left).
class EngineUnloadWithLockTest : public engine_testing::EngineTest {
 protected:
  void SetUp() override { holdEvents(3); }
  // Starts with the database held by another connection, and `count` events waiting for it.
  void holdEvents(int count) {
    ASSERT_TRUE(startWithDatabase());
    other_ = std::make_unique<platform::sqlite::testing::RawConnection>(
        APMFilePathForDatabaseName(APMDatabaseFileName));
    ASSERT_EQ(other_->exec("BEGIN; SELECT count(*) FROM raw_events;"), 0);
    for (int n = 0; n < count; ++n)
      APMAnalytics::logEventWithName("held", {});
    env_.runUntilIdle();
    ASSERT_EQ(core()->waitingEventWrites(), count);
  }
  std::string storedHeld() {
    return other_->firstText("SELECT count(*) FROM raw_events WHERE name = 'held'");
  }
  std::unique_ptr<platform::sqlite::testing::RawConnection> other_;
};

TEST_F(EngineUnloadWithLockTest, TheExitWritesWhatWaitedOnceTheLockIsGone) {
  platform::ScopedLogCapture log;
  ASSERT_EQ(other_->exec("ROLLBACK;"), 0);
  auto unloaded = std::async(std::launch::async, [] { return APMEngineUnload(); });
  ASSERT_EQ(unloaded.wait_for(mustCome()), std::future_status::ready);
  EXPECT_TRUE(unloaded.get());
  EXPECT_EQ(storedHeld(), "3");
  EXPECT_EQ(log.count("when the exit bound of 5 s was reached"), 0u);
}

// Events another connection's lock holds, its holder stopped (a host stopped in the middle of its
// own write), are waited for no longer than the short bound of every wait for another process,
// whether the worker is free (it tries them again meanwhile) or held itself (a statement of its own
// waiting for that lock): the exit ends then, and its line counts them as not stored; they stay so
// when the lock goes after that. A request in flight is still waited for, up to the exit's bound,
// and so is a holder at work.
struct HeldElsewhereCase {
  const char* name;
  bool holderStopped;
  bool workerHeld;
  bool uploadInFlight;
  double endsAfter;  // seconds of the clock
  const char* said;
  // User property changes given after the events, which wait with them.
  int userPropertyChanges = 0;
};

class EngineUnloadHeldElsewhereTest : public EngineUnloadWithLockTest,
                                      public ::testing::WithParamInterface<HeldElsewhereCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineUnloadHeldElsewhereTest,
    ::testing::Values(
        HeldElsewhereCase{"the worker free", true, false, false, 0.5,
                          "measurement work was still waiting for another process, which stopped "
                          "while it held the measurement database, past the exit's wait of 0.5 s "
                          "for it: 3 accepted events were not stored"},
        HeldElsewhereCase{"the worker held", true, true, false, 0.5,
                          "measurement work was still waiting for another process, which stopped "
                          "while it held the measurement database, past the exit's wait of 0.5 s "
                          "for it: 5 accepted events were not stored"},
        HeldElsewhereCase{"an upload in flight", true, false, true, 5,
                          "measurement work was still running when the exit bound of 5 s was "
                          "reached: 3 accepted events were not stored; the upload in flight will "
                          "be sent again at the next start"},
        HeldElsewhereCase{"a holder at work", false, false, false, 5,
                          "measurement work was still running when the exit bound of 5 s was "
                          "reached: 3 accepted events were not stored"},
        HeldElsewhereCase{"user property changes beside the events", true, false, false, 0.5,
                          "measurement work was still waiting for another process, which stopped "
                          "while it held the measurement database, past the exit's wait of 0.5 s "
                          "for it: 3 accepted events and 2 user property changes were not stored",
                          2}),
    [](const ::testing::TestParamInfo<HeldElsewhereCase>& tested) {
      std::string name;
      for (const char c : std::string(tested.param.name))
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
      return name;
    });

TEST_P(EngineUnloadHeldElsewhereTest, EventsAnotherConnectionHoldsAreWaitedForTheShortBoundOnly) {
  const HeldElsewhereCase& c = GetParam();
  platform::ScopedLogCapture log;
  // The holder as the kernel's table of locks shows it (the connection holding the lock is this
  // process's own here).
  auto files = std::make_shared<platform::FaultInjectingFileSystem>();
  platform::ScopedFileSystemForTesting seam(files);
  files->setLockHolder(APMFilePathForDatabaseName(APMDatabaseFileName),
                       platform::LockHolder{4242, c.holderStopped});
  std::promise<void> release;
  auto released = release.get_future().share();
  if (c.workerHeld) {
    // Held inside a write batch whose events were kept for the lock (as a statement of its own
    // waiting for that lock holds it): those count once, as not stored.
    const auto scheduler = core()->scheduler();
    const auto reaches = [](const std::function<bool()>& condition) {
      const auto until = std::chrono::steady_clock::now() + mustCome();
      while (!condition() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      return condition();
    };
    std::promise<void> releaseFirst;
    auto firstReleased = releaseFirst.get_future().share();
    scheduler->scheduleOnWorkerQueueBlockID("test:first",
                                            [firstReleased] { firstReleased.wait(); });
    for (int n = 0; n < 2; ++n)
      APMAnalytics::logEventWithName("held", {});
    ASSERT_TRUE(reaches([this] { return core()->waitingEventWrites() == 5; }));
    scheduler->scheduleBatchedWriteOnWorkerQueueBlockID("test:held",
                                                        [released] { released.wait(); });
    releaseFirst.set_value();
    ASSERT_TRUE(reaches([this] { return core()->eventsAwaitingAnotherProcess() == 5; }));
  }
  if (c.uploadInFlight) core()->setIsNetworkRequestPending(true);
  if (c.userPropertyChanges > 0) {
    for (int n = 0; n < c.userPropertyChanges; ++n)
      APMAnalytics::setUserPropertyString("gold", "tier_" + std::to_string(n));
    env_.runUntilIdle();
    ASSERT_EQ(core()->userAttributeChangesAwaitingDatabase(), c.userPropertyChanges);
  }
  // The exit's wait for the events counts from when it tells the core it began: the clock moves
  // on once it has, however long the machine took to start the exit's thread (moved earlier, it
  // would only push the start of that wait, and the exit would still wait at the row's last move).
  const int before = platform::threadsWaitingOnClock();
  auto unloaded = startExit();
  expectExitBegun(core());
  EXPECT_EQ(unloaded.wait_for(200ms), std::future_status::timeout);
  platform::Clock::current().sleep(c.endsAfter - 0.1);
  EXPECT_EQ(unloaded.wait_for(100ms), std::future_status::timeout);
  // The last move comes while the exit pauses between its rounds, after the worker has counted
  // what it owes; a held worker never answers, and the exit waits for it instead. Moved while the
  // exit passes the queues at the start of a round, the bound would end that round before the
  // count, and the line could only say that events were still queued.
  if (!c.workerHeld) expectWaitingOnClock(before + 2);
  platform::Clock::current().sleep(0.2);
  const bool ended = unloaded.wait_for(mustCome()) == std::future_status::ready;
  EXPECT_TRUE(ended) << "still waiting " << c.endsAfter + 0.1 << " s after the exit began";
  if (!ended) platform::Clock::current().sleep(5);
  EXPECT_FALSE(unloaded.get());
  std::string said;
  for (const auto& message : log.messages())
    if (message.find("measurement work was still") != std::string::npos) said += message + "\n";
  EXPECT_EQ(log.count(c.said), 1u) << said;
  EXPECT_EQ(log.count("cut short"), 0u) << said;
  for (const platform::LogLine& line : log.lines()) {
    if (line.message.find(c.said) == std::string::npos) continue;
    EXPECT_TRUE(line.ahead) << line.message;
    EXPECT_EQ(line.type, platform::LogType::Error);
  }
  // The lock goes, and the worker goes on, as it may before the process has ended: what the line
  // counted as not stored is not stored.
  release.set_value();
  core()->setIsNetworkRequestPending(false);
  ASSERT_EQ(other_->exec("ROLLBACK;"), 0);
  env_.advance(ZEVOveverizuru::kAwaitingEventsRetryInterval * 2);
  EXPECT_EQ(storedHeld(), "0");
  EXPECT_EQ(other_->firstText("SELECT count(*) FROM user_attributes WHERE name LIKE 'tier_%'"),
            "0");
}

// A measurement service on 127.0.0.1 that takes connections and never answers: the kernel
// completes them without an accept, and a request waits for its answer until the listener
// closes.
class SilentListener {
 public:
  SilentListener() {
    fd_ = platform::testing::listenOnLoopback(&port_);
    EXPECT_GE(fd_, 0);
  }
  ~SilentListener() { close(); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Resets the connections it holds.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct UnansweredUploadCase {
  int held;                           // events waiting for the database
  std::vector<std::int64_t> bundles;  // the bundles of the upload in flight
  const char* said;
  bool fetch = false;  // the request in flight is the configuration fetch, not an upload
};

class EngineUnloadUnansweredUploadTest
    : public EngineUnloadWithLockTest,
      public ::testing::WithParamInterface<UnansweredUploadCase> {
 protected:
  void SetUp() override { holdEvents(GetParam().held); }
  SilentListener service_;
  platform::ScopedEnvironmentForTesting serviceURL_{"LUMORA_MEASUREMENT_URL", service_.url()};
};

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineUnloadUnansweredUploadTest,
    ::testing::Values(
        UnansweredUploadCase{3,
                             {7, 9},
                             "was reached: 3 accepted events were not stored; queued bundles 7, 9 "
                             "were sent with no answer before exit and may be sent again at the "
                             "next start"},
        UnansweredUploadCase{
            0, {}, "was reached: the upload in flight will be sent again at the next start"},
        // An ending on a state root never configured fetches the configuration in place of its
        // upload: nothing was sent, and the events stay stored.
        UnansweredUploadCase{0,
                             {},
                             "was reached: the configuration fetch in flight had no answer before "
                             "exit, and the stored events will be sent at the next start",
                             true}));

TEST_P(EngineUnloadUnansweredUploadTest, ALockOrAnUploadPastTheBoundIsSaid) {
  const UnansweredUploadCase& c = GetParam();
  static constexpr const char* kDrainLine =
      "measurement work was still running when the exit bound";
  platform::ScopedLogCapture log;
  // A request in flight keeps the environment from being idle: the test waits for its own block.
  std::promise<void> made;
  core()->scheduler()->scheduleOnWorkerQueueBlockID("test", [core = core(), &c, &made] {
    if (c.fetch) {
      core->fetchRemoteConfig();
    } else {
      core->setUploadInProgressWithBundleIDs(c.bundles);
      core->setIsNetworkRequestPending(true);
    }
    made.set_value();
  });
  made.get_future().wait();
  // The exit knows of the request once the worker has answered its first round: it then pauses
  // for the answer, a wait of its own on the clock.
  auto unloaded = startExit(2);
  EXPECT_EQ(unloaded.wait_for(200ms), std::future_status::timeout);
  platform::Clock::current().sleep(5.1);
  ASSERT_EQ(unloaded.wait_for(mustCome()), std::future_status::ready);
  EXPECT_FALSE(unloaded.get());
  // The fetch gets its answer, a reset connection, so the environment can be idle again.
  service_.close();
  std::string said;
  for (const auto& message : log.messages())
    if (message.find(kDrainLine) != std::string::npos) said += message + "\n";
  EXPECT_EQ(log.count(c.said), 1u) << said;
  // Said ahead of the lines still waiting for the console (a line per event in debug mode), which
  // the exit may give up on.
  for (const platform::LogLine& line : log.lines()) {
    if (line.message.find(kDrainLine) == std::string::npos) continue;
    EXPECT_TRUE(line.ahead) << line.message;
    EXPECT_EQ(line.type, platform::LogType::Error);
  }
  EXPECT_EQ(storedHeld(), "0");
  ASSERT_EQ(other_->exec("ROLLBACK;"), 0);
  env_.runUntilIdle();
}

}  // namespace
