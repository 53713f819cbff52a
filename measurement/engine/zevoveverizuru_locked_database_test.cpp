// Another connection holding the measurement database for longer than a statement waits (the
// sqlite3 shell in a read transaction, a backup copying the file): the events logged meanwhile
// wait in memory and are written once, in order, when the lock is gone, without the worker
// queue waiting on the lock for each of them; past the bound on waiting events the rest are
// counted and reported once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "measurement/engine/apm_analytics.h"
#include "measurement/engine/apm_conditional_user_property_controller.h"
#include "measurement/engine/apm_engine_startup.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/messages/apmpb_wrappers.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/model/apm_conditional_user_property.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_event.h"
#include "measurement/model/apm_identity.h"
#include "measurement/model/apm_user_attribute.h"
#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_pending_resets.h"
#include "measurement/storage/apm_persisted_config.h"
#include "measurement/storage/apm_sqlite_store.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/log/log.h"
#include "platform/sqlite/testing/raw_connection.h"
#include "platform/testing/patience.h"
#include "zevevidi/utilities/gul_network.h"
#include "zevevidi/utilities/gul_reachability_checker.h"

namespace {

using platform::Value;
using platform::ValueMap;
using platform::sqlite::testing::RawConnection;

struct LockKind {
  const char* name;
  const char* take;  // what the other connection runs to hold the file
  // Whether the event's road still reads the file meanwhile (a read lock lets reads through;
  // under an exclusive one they wait out the bound too).
  bool readsPass;
};

const LockKind kReadLock{"read", "BEGIN; SELECT count(*) FROM raw_events;", true};
const LockKind kExclusiveLock{"exclusive", "BEGIN EXCLUSIVE;", false};

class LockedDatabaseTest : public engine_testing::EngineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(startWithDatabase());
    clearReports();
  }

  static std::string path() { return APMFilePathForDatabaseName(APMDatabaseFileName); }

  // The value of user property `name` as another connection reads it; none when there is none.
  static std::optional<std::string> valueOf(RawConnection& raw, const char* name) {
    const std::string query =
        std::string("SELECT count(*) || ':' || ifnull(max(value), '') FROM user_attributes "
                    "WHERE name = '") +
        name + "'";
    const std::string row = raw.firstText(query.c_str());
    if (row.rfind("0:", 0) == 0) return std::nullopt;
    return row.substr(row.find(':') + 1);
  }

  static void log(int n) {
    APMAnalytics::logEventWithName("held", ValueMap{{Value("n"), Value(std::int64_t{n})}});
  }

  int reportsWith(std::int64_t code) {
    APMProcessMonitor()->waitForMonitorQueue();
    const auto all = codes();
    return static_cast<int>(std::count(all.begin(), all.end(), code));
  }

  // The "n" parameters of the stored "held" events, in row order (read on the worker queue).
  std::vector<std::int64_t> storedNumbers() {
    std::vector<std::int64_t> numbers;
    core()->scheduler()->scheduleOnWorkerQueueBlockID("test", [&] {
      platform::ErrorPtr error;
      const auto rows = core()->database()->allRawEventsWithError(&error);
      ASSERT_TRUE(rows) << (error ? error->localizedDescription() : "");
      for (const auto& raw : *rows) {
        const auto event =
            raw->event()
                ? raw->event()
                : (raw->rawEvent() ? APMEvent::initWithEventProto(*raw->rawEvent()) : nullptr);
        if (!event || event->name() != "held") continue;
        const auto n = event->parameter("n");
        numbers.push_back(n && n->isInt64() ? n->int64Value() : -1);
      }
    });
    env_.runUntilIdle();
    return numbers;
  }

  void onWorker(std::function<void()> body) {
    core()->scheduler()->scheduleOnWorkerQueueBlockID("test", std::move(body));
    env_.runUntilIdle();
  }

  // The application's user properties ("p_" ones) and the user ID as "name=value" by name,
  // joined with ','.
  static bool ofTheApplication(const std::string& name) {
    return name == "_id" || name.rfind("p_", 0) == 0;
  }
  static std::string joined(const std::map<std::string, std::string>& values) {
    std::string out;
    for (const auto& [name, value] : values)
      out += (out.empty() ? "" : ",") + name + "=" + value;
    return out;
  }
  // What each stored event named `name` carried of them, in row order: the user properties of the
  // metadata stored with it, which the upload sends with it.
  std::vector<std::string> carried(const std::string& name) {
    namespace B = apmpb_field::MeasurementBundle;
    namespace UA = apmpb_field::UserAttribute;
    std::vector<std::string> out;
    onWorker([&] {
      platform::ErrorPtr error;
      const auto rows = core()->database()->allRawEventsWithError(&error);
      ASSERT_TRUE(rows);
      for (const auto& raw : *rows) {
        const auto event =
            raw->event() ? raw->event() : APMEvent::initWithEventProto(*raw->rawEvent());
        if (!event || event->name() != name) continue;
        const auto bundle = core()->database()->queryRawEventsMetadataWithFingerprint(
            raw->metadataFingerprint(), &error);
        ASSERT_TRUE(bundle);
        std::map<std::string, std::string> values;
        const auto attributes =
            NANOGetArray(bundle.get(), B::kUserAttributes, APMPBUserAttribute::classObject());
        for (const auto& item : attributes ? *attributes : platform::ValueList{}) {
          const auto attribute = item.asObjectOf<APMPBUserAttribute>();
          const auto attributeName = NANOGetString(attribute.get(), UA::kName).value_or("");
          if (!ofTheApplication(attributeName)) continue;
          values[attributeName] =
              NANOHasField(attribute.get(), UA::kStringValue)
                  ? NANOGetString(attribute.get(), UA::kStringValue).value_or("")
                  : std::to_string(NANOGetInt64(attribute.get(), UA::kIntValue));
        }
        out.push_back(joined(values));
      }
    });
    return out;
  }
  // The same of what the file holds now.
  static std::string inTheFile() {
    RawConnection raw(path());
    std::map<std::string, std::string> values;
    std::istringstream rows(raw.rows("SELECT name || '=' || value FROM user_attributes"));
    for (std::string row; std::getline(rows, row);) {
      const auto at = row.find('=');
      if (ofTheApplication(row.substr(0, at))) values[row.substr(0, at)] = row.substr(at + 1);
    }
    return joined(values);
  }
  std::vector<std::int64_t> queuedBundleIDs() {
    RawConnection raw(path());
    std::vector<std::int64_t> ids;
    std::istringstream rows(raw.rows("SELECT rowid FROM queue ORDER BY rowid"));
    for (std::string row; std::getline(rows, row);)
      ids.push_back(std::stoll(row));
    return ids;
  }
  // Events bundled into the upload queue; the rows of the bundles made.
  std::vector<std::int64_t> queueBundles(int events) {
    for (int n = 0; n < events; ++n)
      log(n);
    env_.runUntilIdle();
    bool bundled = true;
    for (int i = 0; i < 100 && bundled; ++i)
      onWorker([&] { bundled = core()->bundleRawEvents(); });
    return queuedBundleIDs();
  }
  // The service answers an upload of `rows` with 204 while another connection reads the file:
  // the delete of the rows the service took fails on the lock.
  void deliverWhileLocked(const std::vector<std::int64_t>& rows) {
    RawConnection other(path());
    ASSERT_EQ(other.exec(kReadLock.take), 0);
    auto answer = std::make_shared<platform::HTTPURLResponse>();
    answer->statusCode = 204;
    onWorker([&] {
      core()->setUploadInProgressWithBundleIDs(rows);
      core()->networkUploadCompletionHandlerWithResponse(answer, nullptr);
    });
    ASSERT_EQ(other.exec("ROLLBACK;"), 0);
  }
  static platform::Value keptDeliveredBundles() {
    const auto file = platform::readPropertyListFile(
        APMFilePathForPersistentDictionaryName(APMPersistedConfigName));
    const auto* kept = file ? file->findString(APMPersistedConfigDeliveredBundlesKey) : nullptr;
    return kept ? *kept : platform::Value();
  }
  // The process ends and starts again on the same state root.
  void restart() {
    APMPersistedConfig::sharedInstance()->flushPendingChanges();
    ZEVOveverizuru::resetSharedInstanceForTesting();
    APMAnalytics::resetForTesting();
    env_.runUntilIdle();
    clearReports();
    APMAnalytics::startWithAppID(engine_testing::kAppID, "fa", {});
    env_.runUntilIdle();
  }
};

// Events logged while another connection holds the file, for far longer than the busy wait:
// none is written or reported lost while it holds, only the first waits on the lock, and all are
// written exactly once, in the order logged, once it lets go.
TEST_F(LockedDatabaseTest, EventsWaitForALongLockAndAreWrittenInOrderOnceItEnds) {
  for (const LockKind& kind : {kReadLock, kExclusiveLock}) {
    SCOPED_TRACE(kind.name);
    dropLaunchEvents();
    clearReports();
    constexpr int kEvents = 20;
    {
      RawConnection other(path());
      ASSERT_EQ(other.exec(kind.take), 0);
      log(0);
      env_.runUntilIdle();
      // The first write waited out the bound on the clock, then the event was kept.
      const double afterFirst = env_.uptime();
      for (int n = 1; n < kEvents; ++n)
        log(n);
      env_.runUntilIdle();
      // The others went behind it without waiting on the lock again.
      if (kind.readsPass) {
        EXPECT_EQ(env_.uptime(), afterFirst);
      }
      EXPECT_EQ(core()->waitingEventWrites(), kEvents);
      // Ten seconds more of the lock: the retries find it held, and nothing is lost.
      for (int second = 0; second < 10; ++second)
        env_.advance(1);
      EXPECT_EQ(other.firstText("SELECT count(*) FROM raw_events"), "0");
      EXPECT_EQ(core()->waitingEventWrites(), kEvents);
      EXPECT_EQ(reportsWith(12056), 0);
      EXPECT_EQ(reportsWith(12062), 1);
      EXPECT_EQ(levelOf(12062), APMLogLevelWarningConsoleAndSample);
      ASSERT_EQ(other.exec("ROLLBACK;"), 0);
    }
    // Past the next try of the waiting events.
    env_.advance(1);
    std::vector<std::int64_t> expected;
    for (int n = 0; n < kEvents; ++n)
      expected.push_back(n);
    EXPECT_EQ(storedNumbers(), expected);
    EXPECT_EQ(core()->waitingEventWrites(), 0);
    EXPECT_EQ(reportsWith(12056), 0);
    EXPECT_EQ(reportsWith(12063), 0);
    // Events after the lock are written at once again.
    log(kEvents);
    env_.runUntilIdle();
    expected.push_back(kEvents);
    EXPECT_EQ(storedNumbers(), expected);
  }
}

// The bound on waiting events: up to it every event is kept; past it the rest are counted and
// reported once, at error level, with their number, when the lock ends.
TEST_F(LockedDatabaseTest, PastTheBoundEventsAreCountedAndReportedOnce) {
  const int limit = static_cast<int>(APMWritesAwaitingDatabase::kDefaultLimit);
  struct Case {
    int logged;
    int refused;
  };
  // The lines reporting refused events: level and count.
  std::mutex mutex;
  std::vector<std::pair<std::int64_t, platform::Value>> refusedLines;
  // The tap goes before what it writes to.
  struct TapReset {
    ~TapReset() { APMMonitor::setReportTap(nullptr); }
  } tapReset;
  APMMonitor::setReportTap([&](std::int64_t level, std::int64_t code, const std::string&,
                               const platform::ValueList& contexts) {
    std::lock_guard lock(mutex);
    if (code == 12063)
      refusedLines.emplace_back(level, contexts.empty() ? platform::Value() : contexts.front());
  });
  for (const Case& c : {Case{limit, 0}, Case{limit + 3, 3}}) {
    SCOPED_TRACE(c.logged);
    dropLaunchEvents();
    APMProcessMonitor()->waitForMonitorQueue();
    {
      std::lock_guard lock(mutex);
      refusedLines.clear();
    }
    {
      RawConnection other(path());
      ASSERT_EQ(other.exec(kReadLock.take), 0);
      for (int n = 0; n < c.logged; ++n)
        log(n);
      env_.runUntilIdle();
      env_.advance(1);
      EXPECT_EQ(core()->waitingEventWrites(), limit);
      EXPECT_EQ(core()->eventsRefusedForLock(), c.refused);
      // Counted, not reported one by one while the lock lasts.
      APMProcessMonitor()->waitForMonitorQueue();
      {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(refusedLines.empty());
      }
      ASSERT_EQ(other.exec("ROLLBACK;"), 0);
    }
    env_.advance(1);
    const auto stored = storedNumbers();
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(limit));
    // The first ones logged are those kept.
    EXPECT_EQ(stored.front(), 0);
    EXPECT_EQ(stored.back(), limit - 1);
    APMProcessMonitor()->waitForMonitorQueue();
    {
      std::lock_guard lock(mutex);
      if (c.refused == 0) {
        EXPECT_TRUE(refusedLines.empty());
      } else {
        ASSERT_EQ(refusedLines.size(), 1u);
        EXPECT_EQ(refusedLines[0].first, APMLogLevelErrorConsoleAndSample);
        EXPECT_EQ(refusedLines[0].second, Value(std::int64_t{c.refused}));
      }
    }
    EXPECT_EQ(core()->eventsRefusedForLock(), 0);
  }
}

// User properties and the user ID set or removed while another connection holds the file, the
// application's and the engine's own, wait with the events in the order given and are stored
// once the lock goes; none is given up with an error meanwhile. An event logged after a change
// is stored with it: its metadata (which carries the user properties) differs from that of the
// event logged before, and is the one of the event logged after it.
TEST_F(LockedDatabaseTest, UserPropertyChangesWaitForALockInTheirOrderWithTheEvents) {
  struct Case {
    const char* what;
    std::function<void()> before;  // made while nothing holds the file
    std::function<void()> change;  // made while it is held
    const char* name;
    std::optional<std::string> stored;  // the value once the lock is gone; none: not stored
  };
  const auto engineOwn = [this] {
    core()->setUserAttribute(std::make_shared<APMUserAttribute>(
        "auto", "_eng", APMValue(std::int64_t{7}), platform::Clock::current().now()));
  };
  const Case cases[] = {
      {"a user property", [] {}, [] { APMAnalytics::setUserPropertyString("gold", "tier"); },
       "tier", "gold"},
      {"the user ID", [] {}, [] { APMAnalytics::setUserID("user-1"); }, "_id", "user-1"},
      {"a user property removed", [] { APMAnalytics::setUserPropertyString("gold", "tier"); },
       [] { APMAnalytics::setUserPropertyString(std::nullopt, "tier"); }, "tier", std::nullopt},
      {"the user ID removed", [] { APMAnalytics::setUserID("user-1"); },
       [] { APMAnalytics::setUserID(std::nullopt); }, "_id", std::nullopt},
      {"changes in a row", [] {},
       [] {
         APMAnalytics::setUserPropertyString("gold", "tier");
         APMAnalytics::setUserPropertyString(std::nullopt, "tier");
         APMAnalytics::setUserPropertyString("silver", "tier");
       },
       "tier", "silver"},
      {"the engine's own property", [] {}, engineOwn, "_eng", "7"},
  };
  // The change meets the lock itself, or comes behind an event that met it.
  for (const bool changeFirst : {true, false}) {
    for (const LockKind& kind : {kReadLock, kExclusiveLock}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kind.name) + " lock, " + c.what +
                     (changeFirst ? ", the change first" : ", behind an event"));
        resetEngineState();
        ASSERT_TRUE(startWithDatabase());
        c.before();
        env_.runUntilIdle();
        if (changeFirst) log(0);
        env_.runUntilIdle();
        clearReports();
        std::optional<std::string> beforeLock;
        {
          RawConnection other(path());
          beforeLock = valueOf(other, c.name);
          ASSERT_EQ(other.exec(kind.take), 0);
          if (!changeFirst) log(0);
          env_.runUntilIdle();
          c.change();
          env_.runUntilIdle();
          log(1);
          log(2);
          env_.runUntilIdle();
          // The retries find it held: nothing is written, nothing given up.
          for (int second = 0; second < 3; ++second)
            env_.advance(1);
          EXPECT_GT(core()->userAttributeChangesAwaitingDatabase(), 0);
          EXPECT_EQ(core()->eventsAwaitingDatabase(), changeFirst ? 2 : 3);
          EXPECT_EQ(valueOf(other, c.name), beforeLock);
          for (const std::int64_t code : {23085, 23077, 12056, 23050, 12063, 12066})
            EXPECT_EQ(reportsWith(code), 0) << code;
          ASSERT_EQ(other.exec("ROLLBACK;"), 0);
        }
        env_.advance(1);
        RawConnection raw(path());
        EXPECT_EQ(valueOf(raw, c.name), c.stored);
        EXPECT_EQ(storedNumbers(), (std::vector<std::int64_t>{0, 1, 2}));
        std::istringstream rows(raw.rows(
            "SELECT metadata_fingerprint FROM raw_events WHERE name = 'held' ORDER BY rowid"));
        std::vector<std::string> fingerprints;
        for (std::string row; std::getline(rows, row);)
          fingerprints.push_back(row);
        ASSERT_EQ(fingerprints.size(), 3u);
        EXPECT_NE(fingerprints[0], fingerprints[1]);
        EXPECT_EQ(fingerprints[1], fingerprints[2]);
        EXPECT_EQ(core()->userAttributeChangesAwaitingDatabase(), 0);
        EXPECT_EQ(core()->eventsAwaitingDatabase(), 0);
        EXPECT_EQ(reportsWith(23085), 0);
        EXPECT_EQ(reportsWith(23077), 0);
      }
    }
  }
}

// The events' bound never refuses a user property or user ID change: a removal or a later value
// given once the events waiting for the lock filled their bound still waits, in its place, and
// wins over the value set before it; the changes given beside it are stored, and only the events
// past the bound are refused. Past the changes' own bound the removal cannot take the place of the
// value set before the events (they would lose the value they were logged with): it is refused
// (said, 12066), and so are the changes and events given after it (said, 12063, with the events
// refused for the change said apart, 12068); the events kept carry the value they were logged
// with.
TEST_F(LockedDatabaseTest, ChangesAreNotRefusedForTheEventsBound) {
  struct Case {
    const char* what;
    std::function<void()> after;  // given once the events' bound is full
    int changeBound;              // 0: the default
    std::optional<std::string> kept;
    std::optional<std::string> added;  // "p_new", and the user ID beside it
    int changesRefused;
    int eventsRefusedForAChange;  // of the two events refused
  };
  const Case cases[] = {
      {"a removal", [] { APMAnalytics::setUserPropertyString(std::nullopt, "p_keep"); }, 0,
       std::nullopt, "n1", 0, 0},
      {"a later value", [] { APMAnalytics::setUserPropertyString("k2", "p_keep"); }, 0, "k2", "n1",
       0, 0},
      {"past the changes' own bound",
       [] { APMAnalytics::setUserPropertyString(std::nullopt, "p_keep"); }, 1, "k1", std::nullopt,
       3, 1},
  };
  constexpr int kEventBound = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    resetEngineState();
    ASSERT_TRUE(startWithDatabase());
    const auto engine = core();
    const int changeBound = c.changeBound;
    onWorker([engine, changeBound] {
      engine->setMaxWritesAwaitingDatabaseForTesting(kEventBound);
      if (changeBound > 0) engine->setMaxChangesAwaitingDatabaseForTesting(changeBound);
    });
    clearReports();
    {
      RawConnection other(path());
      ASSERT_EQ(other.exec(kReadLock.take), 0);
      APMAnalytics::setUserPropertyString("k1", "p_keep");
      for (int n = 0; n < kEventBound + 1; ++n)
        log(n);
      c.after();
      APMAnalytics::setUserPropertyString("n1", "p_new");
      APMAnalytics::setUserID("n1");
      log(kEventBound + 1);
      env_.runUntilIdle();
      EXPECT_EQ(core()->eventsRefusedForLock(), 2);
      ASSERT_EQ(other.exec("ROLLBACK;"), 0);
    }
    env_.advance(1);
    RawConnection raw(path());
    EXPECT_EQ(valueOf(raw, "p_keep"), c.kept);
    EXPECT_EQ(valueOf(raw, "p_new"), c.added);
    EXPECT_EQ(valueOf(raw, "_id"), c.added);
    EXPECT_EQ(storedNumbers(), (std::vector<std::int64_t>{0, 1, 2}));
    const auto refusedEvents = reportsWithCode(12063);
    ASSERT_EQ(refusedEvents.size(), 1u);
    EXPECT_EQ(refusedEvents[0].contexts, platform::ValueList{Value(std::int64_t{2})});
    const auto refusedChanges = reportsWithCode(12066);
    ASSERT_EQ(refusedChanges.size(), c.changesRefused > 0 ? 1u : 0u);
    if (c.changesRefused > 0) {
      EXPECT_EQ(refusedChanges[0].contexts,
                platform::ValueList{Value(std::int64_t{c.changesRefused})});
    }
    EXPECT_FALSE(reported(12067));
    const auto forAChange = reportsWithCode(12068);
    ASSERT_EQ(forAChange.size(), c.eventsRefusedForAChange > 0 ? 1u : 0u);
    if (c.eventsRefusedForAChange > 0) {
      EXPECT_EQ(forAChange[0].level, APMLogLevelWarningConsoleAndSample);
      EXPECT_EQ(forAChange[0].contexts,
                platform::ValueList{Value(std::int64_t{c.eventsRefusedForAChange})});
    }
  }
}

// Past the changes' bound, the changes given with no event between them fold into the newest of
// their name (said once, with its count, at warning level, 12067, when the waiting ends), but a
// fold never crosses an event: an event is stored with the user properties and user ID the
// application had given when it logged it, not with a value it had removed or replaced before
// (the one stored before the lock, or the next one), and what waits still ends in the newest
// change of each name. The changes before an event fold among themselves too. Nothing is refused.
TEST_F(LockedDatabaseTest, PastTheChangesBoundAFoldNeverCrossesAnEvent) {
  constexpr int kChangeBound = 5;
  const auto setX = [](int n) {
    APMAnalytics::setUserPropertyString("v" + std::to_string(n), "p_x");
  };
  struct Case {
    const char* what;
    std::function<void()> before;  // stored while nothing holds the file
    std::function<void()> around;  // given after a burst of p_x changes, before e_mid
    std::function<void()> after;   // given after e_mid, before another burst
    const char* midCarried;        // of p_keep, p_x and the user ID
    const char* lastCarried;       // and what the file ends with
    int folded;
  };
  const Case cases[] = {
      {"a property removed, then set again",
       [] { APMAnalytics::setUserPropertyString("k1", "p_keep"); },
       [] { APMAnalytics::setUserPropertyString(std::nullopt, "p_keep"); },
       [] { APMAnalytics::setUserPropertyString("k2", "p_keep"); }, "p_x=v4", "p_keep=k2,p_x=v8",
       6},
      {"the user ID removed, then another given", [] { APMAnalytics::setUserID("u1"); },
       [] { APMAnalytics::setUserID(std::nullopt); }, [] { APMAnalytics::setUserID("u2"); },
       "p_x=v4", "_id=u2,p_x=v8", 7},
      {"the user ID changed in turn with a property removed",
       [] { APMAnalytics::setUserPropertyString("k1", "p_keep"); },
       [] {
         APMAnalytics::setUserID("id1");
         APMAnalytics::setUserID("id2");
         APMAnalytics::setUserPropertyString(std::nullopt, "p_keep");
       },
       [] { APMAnalytics::setUserID("u3"); }, "_id=id2,p_x=v4", "_id=u3,p_x=v8", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    resetEngineState();
    ASSERT_TRUE(startWithDatabase());
    const auto engine = core();
    onWorker([engine] { engine->setMaxChangesAwaitingDatabaseForTesting(kChangeBound); });
    c.before();
    env_.runUntilIdle();
    clearReports();
    {
      RawConnection other(path());
      ASSERT_EQ(other.exec(kReadLock.take), 0);
      for (int n = 0; n < kChangeBound; ++n)
        setX(n);
      c.around();
      APMAnalytics::logEventWithName("e_mid", {});
      c.after();
      for (int n = kChangeBound; n < kChangeBound + 4; ++n)
        setX(n);
      APMAnalytics::logEventWithName("e_last", {});
      env_.runUntilIdle();
      EXPECT_LE(core()->userAttributeChangesAwaitingDatabase(), kChangeBound);
      EXPECT_EQ(core()->eventsAwaitingDatabase(), 2);
      ASSERT_EQ(other.exec("ROLLBACK;"), 0);
    }
    env_.advance(1);
    EXPECT_EQ(carried("e_mid"), std::vector<std::string>{c.midCarried});
    EXPECT_EQ(carried("e_last"), std::vector<std::string>{c.lastCarried});
    EXPECT_EQ(inTheFile(), c.lastCarried);
    for (const std::int64_t code : {12066, 12063, 12068})
      EXPECT_FALSE(reported(code)) << code;
    const auto folded = reportsWithCode(12067);
    ASSERT_EQ(folded.size(), 1u);
    EXPECT_EQ(folded[0].level, APMLogLevelWarningConsoleAndSample);
    EXPECT_EQ(folded[0].contexts, platform::ValueList{Value(std::int64_t{c.folded})});
    EXPECT_EQ(core()->userAttributeChangesAwaitingDatabase(), 0);
  }
}

// A conditional user property's set and clear are never folded and fold nothing, past the
// changes' bound too: once the lock goes the set makes its activation event and the clear finds
// the record and makes its clear event, in their order, and the property is gone. A further one
// with the bound full of changes that cannot fold is refused and said (12066) like any change, and
// the event after it is refused with it (12063, and 12068 for the change).
TEST_F(LockedDatabaseTest, PastTheChangesBoundConditionalChangesAreNeitherFoldedNorFolding) {
  const auto controller = APMConditionalUserPropertyController::sharedInstance();
  const auto set = [controller](const char* name, const char* activation) {
    auto property = std::make_shared<APMConditionalUserProperty>();
    property->setOrigin("app");
    property->setValue(APMValue::valueFromObject(Value(std::int64_t{42}), false));
    property->setTriggerTimeout(3600);
    property->setTimeToLive(3600);
    property->setTriggeredEvent(APMEvent::initWithOrigin("app", false, activation, 0, 0, {}));
    controller->setConditionalUserProperty(property, name);
  };
  const auto engine = core();
  onWorker([engine] { engine->setMaxChangesAwaitingDatabaseForTesting(3); });
  clearReports();
  {
    RawConnection other(path());
    ASSERT_EQ(other.exec(kReadLock.take), 0);
    // The controller and the facade hand their changes on by queues of their own: each is let
    // through before the next, so they wait in the order given.
    set("cup", "cup_on");
    env_.runUntilIdle();
    APMAnalytics::setUserPropertyString("x1", "p_x");
    APMAnalytics::setUserPropertyString("x2", "p_x");
    env_.runUntilIdle();
    controller->clearConditionalUserPropertyWithClearEvent(
        APMEvent::initWithOrigin("app", false, "cup_off", 0, 0, {}), "cup");
    env_.runUntilIdle();
    EXPECT_EQ(core()->userAttributeChangesAwaitingDatabase(), 3);
    // Full, and nothing of it folds.
    set("cup2", "cup2_on");
    env_.runUntilIdle();
    APMAnalytics::logEventWithName("e_after", {});
    env_.runUntilIdle();
    EXPECT_EQ(core()->userAttributeChangesAwaitingDatabase(), 3);
    EXPECT_EQ(core()->eventsRefusedForLock(), 1);
    ASSERT_EQ(other.exec("ROLLBACK;"), 0);
  }
  env_.advance(1);
  RawConnection raw(path());
  EXPECT_EQ(raw.firstText("SELECT ifnull(group_concat(name, ','), '') FROM (SELECT name FROM "
                          "raw_events WHERE name IN ('cup_on', 'cup_off', 'cup2_on', 'e_after') "
                          "ORDER BY rowid)"),
            "cup_on,cup_off");
  EXPECT_EQ(raw.firstText("SELECT count(*) FROM conditional_properties"), "0");
  EXPECT_EQ(valueOf(raw, "cup"), std::nullopt);
  EXPECT_EQ(valueOf(raw, "cup2"), std::nullopt);
  EXPECT_EQ(valueOf(raw, "p_x"), "x2");
  EXPECT_FALSE(reported(11018));  // a clear that found no record
  for (const auto& [code, count] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {12067, 1}, {12066, 1}, {12063, 1}, {12068, 1}}) {
    const auto lines = reportsWithCode(code);
    ASSERT_EQ(lines.size(), 1u) << code;
    EXPECT_EQ(lines[0].contexts, platform::ValueList{Value(count)}) << code;
  }
}

// Once a change is refused (the bound full of changes that cannot fold), every event given after
// it is refused too until the waiting ends (the lock goes and the counts are said) or a reset
// forgets what waits: stored, it would carry the value the refused change replaced. Those events
// are named with the other refused ones (12063, in the count the exit names) and said apart at
// warning level (12068). The changes given meanwhile have no event between them and fold into
// the newest of their name; the file ends with the newest change of each name that was kept. The
// events after that are stored again.
TEST_F(LockedDatabaseTest, AfterARefusedChangeTheEventsUntilTheWaitingEndsAreRefused) {
  struct Case {
    const char* what;
    bool reset;  // a reset forgets what waits before the lock goes
  };
  for (const Case& c : {Case{"the lock goes", false}, Case{"a reset while it holds", true}}) {
    SCOPED_TRACE(c.what);
    resetEngineState();
    ASSERT_TRUE(startWithDatabase());
    const auto engine = core();
    onWorker([engine] { engine->setMaxChangesAwaitingDatabaseForTesting(3); });
    APMAnalytics::setUserPropertyString("k1", "p_keep");
    env_.runUntilIdle();
    clearReports();
    {
      RawConnection other(path());
      ASSERT_EQ(other.exec(kReadLock.take), 0);
      APMAnalytics::setUserPropertyString("a1", "p_a");
      APMAnalytics::logEventWithName("e_first", {});
      APMAnalytics::setUserPropertyString("b1", "p_b");
      APMAnalytics::setUserPropertyString("c1", "p_c");
      // Full: p_a before e_first, p_b and p_c after it, none to fold.
      APMAnalytics::setUserPropertyString(std::nullopt, "p_keep");
      APMAnalytics::logEventWithName("e_refused", {});
      APMAnalytics::setUserPropertyString("c2", "p_c");
      APMAnalytics::setUserPropertyString("b2", "p_b");
      env_.runUntilIdle();
      // Counted once as not stored, also while the write batch it came in is still open: the
      // event and a look behind it are queued whole before the worker takes the first, so they
      // share a batch.
      std::int64_t notStoredInItsBatch = -1;
      {
        std::promise<void> release;
        const auto scheduler = core()->scheduler();
        scheduler->scheduleOnWorkerQueueBlockID(
            "test:hold", [released = release.get_future().share()] { released.wait(); });
        core()->logEventWithOrigin("app", true, "e_refused", {}, env_.now(), true, false, false, {},
                                   {});
        scheduler->scheduleBatchedWriteOnWorkerQueueBlockID(
            "test:look", [&] { notStoredInItsBatch = core()->eventsNotStoredYet(); });
        release.set_value();
        env_.runUntilIdle();
      }
      APMAnalytics::setUserPropertyString("d1", "p_d");
      env_.runUntilIdle();
      EXPECT_EQ(notStoredInItsBatch, 3);  // e_first waiting, the two refused
      EXPECT_EQ(core()->eventsAwaitingDatabase(), 1);
      EXPECT_EQ(core()->eventsRefusedForLock(), 2);
      EXPECT_EQ(core()->userAttributeChangesAwaitingDatabase(), 3);
      EXPECT_EQ(core()->userAttributeChangesNotStoredYet(), 3 + 2);
      if (c.reset) {
        APMAnalytics::resetAnalyticsData();
        env_.runUntilIdle();
        APMAnalytics::setUserPropertyString("a2", "p_a");
        APMAnalytics::logEventWithName("e_after", {});
        env_.runUntilIdle();
        EXPECT_EQ(core()->eventsRefusedForLock(), 0);
      }
      ASSERT_EQ(other.exec("ROLLBACK;"), 0);
    }
    env_.advance(ZEVOveverizuruStartRetryMaxDelay);
    if (!c.reset) {
      // Held again: the refusing ended with the waiting, and the event waits as any does.
      RawConnection other(path());
      ASSERT_EQ(other.exec(kReadLock.take), 0);
      APMAnalytics::logEventWithName("e_after", {});
      env_.runUntilIdle();
      EXPECT_EQ(core()->eventsAwaitingDatabase(), 1);
      ASSERT_EQ(other.exec("ROLLBACK;"), 0);
      env_.advance(1);
    }
    RawConnection raw(path());
    EXPECT_EQ(raw.firstText("SELECT ifnull(group_concat(name, ','), '') FROM (SELECT name FROM "
                            "raw_events WHERE name LIKE 'e\\_%' ESCAPE '\\' ORDER BY rowid)"),
              c.reset ? "e_after" : "e_first,e_after");
    if (c.reset) {
      EXPECT_EQ(carried("e_after"), std::vector<std::string>{"p_a=a2"});
      EXPECT_EQ(inTheFile(), "p_a=a2");
      EXPECT_FALSE(reported(12063));
      EXPECT_FALSE(reported(12068));
      continue;
    }
    // The refused removal is lost and named: p_keep keeps the value e_first was logged with.
    EXPECT_EQ(carried("e_first"), std::vector<std::string>{"p_a=a1,p_keep=k1"});
    EXPECT_EQ(carried("e_after"), std::vector<std::string>{"p_a=a1,p_b=b2,p_c=c2,p_keep=k1"});
    EXPECT_EQ(inTheFile(), "p_a=a1,p_b=b2,p_c=c2,p_keep=k1");
    for (const auto& [code, level, count] :
         std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>>{
             {12066, APMLogLevelErrorConsoleAndSample, 2},
             {12063, APMLogLevelErrorConsoleAndSample, 2},
             {12068, APMLogLevelWarningConsoleAndSample, 2},
             {12067, APMLogLevelWarningConsoleAndSample, 2}}) {
      const auto lines = reportsWithCode(code);
      ASSERT_EQ(lines.size(), 1u) << code;
      EXPECT_EQ(lines[0].level, level) << code;
      EXPECT_EQ(lines[0].contexts, platform::ValueList{Value(count)}) << code;
    }
    EXPECT_EQ(core()->eventsRefusedForLock(), 0);
    EXPECT_EQ(core()->userAttributeChangesNotStoredYet(), 0);
  }
}

// The engine's own property writes wait for another connection's lock as the application's
// changes do, none given up meanwhile: the click identifier property a campaign URL sets, the
// non-personalized-ads property removed when nothing decides it any more, and the user property
// of a conditional user property set or cleared.
TEST_F(LockedDatabaseTest, TheEnginesOwnPropertyWritesWaitForALock) {
  const auto conditional = [] {
    auto property = std::make_shared<APMConditionalUserProperty>();
    property->setOrigin("app");
    property->setValue(APMValue::valueFromObject(Value(std::int64_t{42}), false));
    property->setTriggerTimeout(3600);
    property->setTimeToLive(3600);
    APMConditionalUserPropertyController::sharedInstance()->setConditionalUserProperty(property,
                                                                                       "cup");
  };
  // The non-personalized-ads property follows the persisted switch, with no consent beside it.
  const auto npaFollows = [this](const Value& allowed) {
    APMPersistedConfig::sharedInstance()->setAllowPersonalizedAds(allowed);
    APMConsentSettingsUtil::unsetAdPersonalization();
    onWorker([this] { core()->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
  };
  struct Case {
    const char* what;
    std::function<void()> before;  // made while nothing holds the file
    std::function<void()> change;  // made while it is held
    const char* name;
    std::optional<std::string> stored;  // once the lock is gone; none: not stored
  };
  const Case cases[] = {
      {"a campaign's click identifier", [] {},
       [] { APMAnalytics::handleOpenURL("lumora://open?utm_source=news&zbraid=B1"); }, "_zbraid",
       "B1"},
      {"the non-personalized-ads property removed", [&] { npaFollows(Value(false)); },
       [&] { npaFollows(Value()); }, "_npa", std::nullopt},
      {"a conditional user property set", [] {}, conditional, "cup", "42"},
      {"a conditional user property cleared", conditional,
       [] {
         APMConditionalUserPropertyController::sharedInstance()
             ->clearConditionalUserPropertyWithClearEvent(nullptr, "cup");
       },
       "cup", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    resetEngineState();
    ASSERT_TRUE(startWithDatabase());
    c.before();
    env_.runUntilIdle();
    clearReports();
    {
      RawConnection other(path());
      const auto before = valueOf(other, c.name);
      ASSERT_NE(before, c.stored);
      ASSERT_EQ(other.exec(kReadLock.take), 0);
      c.change();
      env_.runUntilIdle();
      for (int second = 0; second < 3; ++second)
        env_.advance(1);
      EXPECT_GT(core()->userAttributeChangesAwaitingDatabase(), 0);
      EXPECT_EQ(valueOf(other, c.name), before);
      for (const std::int64_t code : {23085, 23077, 23173, 12056, 11011, 11020})
        EXPECT_EQ(reportsWith(code), 0) << code;
      ASSERT_EQ(other.exec("ROLLBACK;"), 0);
    }
    env_.advance(1);
    RawConnection raw(path());
    EXPECT_EQ(valueOf(raw, c.name), c.stored);
    EXPECT_EQ(core()->userAttributeChangesAwaitingDatabase(), 0);
  }
}

// An event whose conditional user properties step meets the lock waits with its step: once the
// lock goes, the property it triggers is set and the event it triggered is stored after it.
TEST_F(LockedDatabaseTest, AnEventsConditionalUserPropertyStepWaitsForALock) {
  auto property = std::make_shared<APMConditionalUserProperty>();
  property->setOrigin("app");
  property->setValue(APMValue::valueFromObject(Value(std::int64_t{42}), false));
  property->setTriggerEventName("held");
  property->setTriggerTimeout(3600);
  property->setTimeToLive(3600);
  property->setTriggeredEvent(APMEvent::initWithOrigin("app", false, "cup_set", 0, 0, {}));
  APMConditionalUserPropertyController::sharedInstance()->setConditionalUserProperty(property,
                                                                                     "cup");
  env_.runUntilIdle();
  clearReports();
  {
    RawConnection other(path());
    ASSERT_EQ(other.exec(kExclusiveLock.take), 0);
    log(0);
    env_.runUntilIdle();
    env_.advance(2);
    EXPECT_EQ(core()->eventsAwaitingDatabase(), 1);
    EXPECT_EQ(reportsWith(12056), 0);
    EXPECT_EQ(reportsWith(23050), 0);
    ASSERT_EQ(other.exec("ROLLBACK;"), 0);
  }
  env_.advance(1);
  RawConnection raw(path());
  EXPECT_EQ(raw.firstText("SELECT value FROM user_attributes WHERE name = 'cup'"), "42");
  EXPECT_EQ(raw.firstText("SELECT group_concat(name, ',') FROM (SELECT name FROM raw_events "
                          "ORDER BY rowid)"),
            "held,cup_set");
}

// Changes given before a reset another process asked for while the lock held them go with that
// reset's data, as its events do; those given after its record are stored in the new file.
TEST_F(LockedDatabaseTest, ChangesHeldByALockGoWithAResetAskedElsewhereMeanwhile) {
  APMAnalytics::setUserPropertyString("kept", "removed_later");
  env_.runUntilIdle();
  const auto removed = APMAnalytics::appInstanceID();
  ASSERT_TRUE(removed);
  clearReports();
  {
    RawConnection other(path());
    ASSERT_EQ(other.exec(kReadLock.take), 0);
    APMAnalytics::setUserPropertyString("before", "tier");
    APMAnalytics::setUserID("user-before");
    APMAnalytics::setUserPropertyString(std::nullopt, "removed_later");
    env_.runUntilIdle();
    // The other process's record (an object of its own stands for it).
    APMPendingResets elsewhere(APMPendingResets::sharedInstance()->folder());
    ASSERT_TRUE(elsewhere.recordAsked({*removed}, APMIdentity::randomAppInstanceID()));
    env_.advance(0.1);
    APMAnalytics::setUserPropertyString("after", "tier");
    env_.runUntilIdle();
    env_.advance(1);
    ASSERT_EQ(other.exec("ROLLBACK;"), 0);
  }
  env_.advance(1);
  RawConnection raw(path());
  EXPECT_EQ(raw.firstText("SELECT group_concat(name || '=' || value, ',') FROM (SELECT name, "
                          "value FROM user_attributes WHERE name IN ('tier', '_id', "
                          "'removed_later') ORDER BY name)"),
            "tier=after");
  // Asked by the one rule, each of the three changes of before.
  EXPECT_EQ(reportsWith(23327), 3);
  EXPECT_EQ(core()->userAttributeChangesAwaitingDatabase(), 0);
}

// Bundles the service took whose delete met the lock are kept outside the database, in the
// measurement's preferences file, so neither this run nor the next start sends them again: the
// next start deletes them before anything else. When that file cannot be written either, the
// exit names them. A reset forgets them.
TEST_F(LockedDatabaseTest, BundlesTheServiceTookAreKeptOutsideTheDatabaseAndDeletedFirstAtStart) {
  const auto delivered = queueBundles(5);
  ASSERT_FALSE(delivered.empty());
  deliverWhileLocked(delivered);
  EXPECT_TRUE(reported(23045));
  EXPECT_EQ(queuedBundleIDs(), delivered);
  const auto kept = APMQueuedBundleKeysFromValue(keptDeliveredBundles());
  ASSERT_EQ(kept.size(), delivered.size());
  for (std::size_t i = 0; i < kept.size(); ++i)
    EXPECT_EQ(kept[i].rowID, delivered[i]);
  onWorker([&] { EXPECT_TRUE(core()->deliveredBundlesNotKept().empty()); });

  // The process ends before the delete got through; the next start deletes them first.
  restart();
  ASSERT_TRUE(core());
  ASSERT_TRUE(core()->database());
  EXPECT_TRUE(queuedBundleIDs().empty());
  EXPECT_TRUE(keptDeliveredBundles().isNull());
  EXPECT_EQ(core()->suspendedUploadTimestamp(), 0);

  // The preferences file cannot be written either: the bundles are named at exit.
  dropLaunchEvents();
  const auto again = queueBundles(3);
  ASSERT_FALSE(again.empty());
  {
    auto files = std::make_shared<platform::FaultInjectingFileSystem>();
    platform::ScopedFileSystemForTesting seam(files);
    files->inject(platform::kFileWrite | platform::kFileRename,
                  APMFilePathForPersistentDictionaryName(APMPersistedConfigName), ENOSPC);
    deliverWhileLocked(again);
  }
  EXPECT_EQ(levelOf(23312), APMLogLevelErrorConsoleAndSample);
  onWorker([&] { EXPECT_EQ(core()->deliveredBundlesNotKept(), again); });
  {
    platform::ScopedLogCapture exitLog;
    auto unloaded = std::async(std::launch::async, [] { return APMEngineUnload(); });
    ASSERT_EQ(unloaded.wait_for(platform::testing::patience(std::chrono::seconds(30))),
              std::future_status::ready);
    EXPECT_TRUE(unloaded.get());
    std::string rows;
    for (const auto row : again)
      rows += (rows.empty() ? "" : ", ") + std::to_string(row);
    EXPECT_EQ(exitLog.count((again.size() == 1 ? "queued bundle " + rows + " was"
                                               : "queued bundles " + rows + " were") +
                            " taken by the service but still stored; sent again at the next start"),
              1u);
  }

  // A reset forgets them: their rows went with the wiped file.
  APMAnalytics::resetAnalyticsData();
  env_.runUntilIdle();
  ASSERT_TRUE(reported(23168));
  onWorker([&] { EXPECT_TRUE(core()->deliveredBundlesNotKept().empty()); });
  EXPECT_TRUE(keptDeliveredBundles().isNull());
  EXPECT_EQ(core()->suspendedUploadTimestamp(), 0);
}

// The configuration's answer comes while another connection holds the file: its fetch time cannot
// be written, yet the uploads do not wait out the hour for that lock (as they do when the write
// fails otherwise). The time is written before the next upload: one that meets the lock still is
// tried again a moment later, and writes it once the lock is gone.
TEST_F(LockedDatabaseTest, AFetchTimeThatMeetsALockHoldsTheUploadsOnlyUntilItGoes) {
  const auto fetchTime = [] {
    RawConnection raw(path());
    return raw.firstText("SELECT ifnull(remote_config_timestamp, 0) FROM app_metadata");
  };
  const std::string before = fetchTime();
  auto answer = std::make_shared<platform::HTTPURLResponse>();
  answer->statusCode = 404;
  {
    RawConnection other(path());
    ASSERT_EQ(other.exec(kReadLock.take), 0);
    platform::Clock::current().sleep(10);  // a fetch time other than the stored one
    onWorker([&] { core()->networkRemoteConfigFetchCompletionHandler(answer, {}, nullptr); });
    EXPECT_EQ(core()->suspendedUploadTimestamp(), 0);
    EXPECT_EQ(levelOf(23132), APMLogLevelDebug);
    EXPECT_EQ(fetchTime(), before);
    onWorker([&] { core()->uploadData(); });
    EXPECT_EQ(fetchTime(), before);
    ASSERT_EQ(other.exec("ROLLBACK;"), 0);
  }
  platform::Clock::current().sleep(1.1);
  env_.runUntilIdle();
  EXPECT_NE(fetchTime(), before);
  EXPECT_EQ(core()->suspendedUploadTimestamp(), 0);
}

// A reset between the answer and the write: the time named the configuration of the wiped file,
// and is not written into the new one (which fetches its own at its next upload).
TEST_F(LockedDatabaseTest, AFetchTimeThatMeetsALockGoesWithAReset) {
  auto answer = std::make_shared<platform::HTTPURLResponse>();
  answer->statusCode = 404;
  {
    RawConnection other(path());
    ASSERT_EQ(other.exec(kReadLock.take), 0);
    platform::Clock::current().sleep(10);
    onWorker([&] { core()->networkRemoteConfigFetchCompletionHandler(answer, {}, nullptr); });
    ASSERT_EQ(levelOf(23132), APMLogLevelDebug);
    ASSERT_EQ(other.exec("ROLLBACK;"), 0);
  }
  APMAnalytics::resetAnalyticsData();
  env_.runUntilIdle();
  ASSERT_TRUE(reported(23168));
  onWorker([&] { core()->uploadData(); });
  RawConnection raw(path());
  EXPECT_EQ(raw.firstText("SELECT ifnull(max(remote_config_timestamp), 0) FROM app_metadata"), "0");
}

// A fetch time kept for a later write goes only with the configuration it belongs to. An answer
// whose configuration could not be stored (the lock still held): the time is dropped, so the file
// does not say "fetched" for a configuration it does not hold, and the next upload fetches again.
// Another host moved the file aside for its reset before this one looked: the old file's time is
// not written into the new one, which holds no configuration.
TEST_F(LockedDatabaseTest, AFetchTimeKeptForLaterGoesOnlyWithItsConfiguration) {
  const auto fetchTime = [] {
    return RawConnection(path()).firstText(
        "SELECT ifnull(max(remote_config_timestamp), 0) FROM app_metadata");
  };
  const auto config = measurementConfigWithSettings(engine_testing::kAppID, 3, {});
  struct Row {
    const char* what;
    int status;
    bool carriesConfiguration;
    std::function<void()> beforeTheUpload;  // once the lock is gone
  };
  const Row rows[] = {
      {"an answer whose configuration could not be stored", 200, true, [] {}},
      {"a file moved aside for another host's reset", 404, false,
       [] {
         const auto removed = APMAnalytics::appInstanceID();
         ASSERT_TRUE(removed);
         APMPendingResets elsewhere(APMPendingResets::sharedInstance()->folder());
         const auto number = elsewhere.recordAsked({*removed}, APMIdentity::randomAppInstanceID());
         ASSERT_TRUE(number);
         std::filesystem::rename(path(), elsewhere.movedDatabasePath(*number));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    resetEngineState();
    ASSERT_TRUE(startWithDatabase());
    const std::string before = fetchTime();
    platform::Clock::current().sleep(10);  // a fetch time other than the stored one
    auto answer = std::make_shared<platform::HTTPURLResponse>();
    answer->statusCode = row.status;
    // Another process's write holds the file as the answer comes (every write lock refused).
    fastDisk_.busyOnWrite = true;
    onWorker([&] {
      core()->networkRemoteConfigFetchCompletionHandler(
          answer, row.carriesConfiguration ? *config->protoBuffer() : platform::Bytes(), nullptr);
    });
    fastDisk_.busyOnWrite = false;
    ASSERT_EQ(fetchTime(), before);
    ASSERT_EQ(levelOf(row.status == 404 ? 23132 : 23134), APMLogLevelDebug);
    row.beforeTheUpload();
    onWorker([&] { core()->uploadData(); });
    EXPECT_EQ(fetchTime(), before);
    // No configuration is current: the next upload fetches one.
    bool stored = true;
    bool expired = false;
    onWorker([&] {
      stored = core()->hasStoredMeasurementConfig();
      expired = core()->remoteConfigInstance()->isExpired();
    });
    EXPECT_FALSE(stored);
    EXPECT_TRUE(expired);
  }
}

// A schedule that finds the file held by another connection as it checks for stored data does not
// take the tables for empty (which waits for the next event, however long the stored ones wait):
// it says so at debug level and looks again a moment later.
TEST_F(LockedDatabaseTest, AScheduleThatMeetsALockLooksAgainInAMoment) {
  log(1);
  env_.runUntilIdle();
  clearReports();
  RawConnection other(path());
  ASSERT_EQ(other.exec(kExclusiveLock.take), 0);
  onWorker([&] { core()->updateSchedule(); });
  EXPECT_EQ(levelOf(23117), APMLogLevelDebug);
  EXPECT_FALSE(reported(23024));  // "No data to upload"
  EXPECT_TRUE(reported(23028));   // the upload tried again in a moment
  ASSERT_EQ(other.exec("ROLLBACK;"), 0);
}

// Right after the service's answer the delete is tried without waiting for another
// connection's lock; the bundles are written down only when it fails, so the usual upload leaves
// no window between the answer and the delete. A delete that keeps failing is said at error
// level when it first fails and again every ten minutes, the retries between at debug level.
TEST_F(LockedDatabaseTest, TheAnsweredBundlesAreDeletedFirstAndWrittenDownOnlyWhenThatFails) {
  const auto answer = std::make_shared<platform::HTTPURLResponse>();
  answer->statusCode = 204;
  const auto deliver = [&](const std::vector<std::int64_t>& rows) {
    onWorker([&] {
      core()->setUploadInProgressWithBundleIDs(rows);
      core()->networkUploadCompletionHandlerWithResponse(answer, nullptr);
    });
  };
  // How often, while the answer is handled, the preferences file was written with bundles the
  // service took in it.
  struct KeyWrites : platform::FaultInjectingFileSystem {
    std::atomic<int> count{0};
    int writeFile(const std::string& to, const platform::Bytes& data, std::uint32_t mode) override {
      static constexpr std::string_view kKey = "delivered_bundles";
      if (to.rfind(APMFilePathForPersistentDictionaryName(APMPersistedConfigName), 0) == 0 &&
          std::search(data.begin(), data.end(), kKey.begin(), kKey.end()) != data.end()) {
        ++count;
      }
      return FaultInjectingFileSystem::writeFile(to, data, mode);
    }
  };
  const auto keyWritesDuring = [&](const std::function<void()>& body) {
    auto files = std::make_shared<KeyWrites>();
    platform::ScopedFileSystemForTesting seam(files);
    body();
    return files->count.load();
  };
  {
    SCOPED_TRACE("nothing in the way: deleted at once, nothing written down");
    const auto rows = queueBundles(3);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(keyWritesDuring([&] { deliver(rows); }), 0);
    EXPECT_TRUE(queuedBundleIDs().empty());
    EXPECT_FALSE(reported(23045));
    EXPECT_FALSE(reported(23312));
    EXPECT_TRUE(keptDeliveredBundles().isNull());
  }
  dropLaunchEvents();
  clearReports();
  const auto rows = queueBundles(3);
  ASSERT_FALSE(rows.empty());
  RawConnection other(path());
  ASSERT_EQ(other.exec(kReadLock.take), 0);
  EXPECT_GE(keyWritesDuring([&] { deliver(rows); }), 1);
  const auto sinceAnswer = [start = platform::Clock::current().uptime()] {
    return platform::Clock::current().uptime() - start;
  };
  // Written down, and the suspension names the real retry interval.
  EXPECT_EQ(APMQueuedBundleKeysFromValue(keptDeliveredBundles()).size(), rows.size());
  const auto suspended = reportsWithCode(23045);
  ASSERT_EQ(suspended.size(), 1u);
  EXPECT_EQ(suspended[0].contexts, platform::ValueList{Value(10.0)});
  EXPECT_EQ(queuedBundleIDs(), rows);
  const auto errorLines = [&] {
    int n = 0;
    for (const auto& line : reportsWithCode(23122))
      n += line.level == APMLogLevelErrorConsoleAndSample ? 1 : 0;
    return n;
  };
  // The failure is said at error level once with the answer (besides 23045); retried every
  // 10 s, it is quiet until ten minutes have passed, then said again, once.
  EXPECT_EQ(errorLines(), 1);
  while (sinceAnswer() < 580)
    env_.advance(10);
  EXPECT_GE(reportsWithCode(23122).size(), 10u);
  EXPECT_EQ(errorLines(), 1);
  while (sinceAnswer() < 700)
    env_.advance(10);
  EXPECT_EQ(errorLines(), 2);
  EXPECT_EQ(queuedBundleIDs(), rows);
  EXPECT_FALSE(keptDeliveredBundles().isNull());

  // The lock goes: the next retry deletes them and forgets them.
  ASSERT_EQ(other.exec("ROLLBACK;"), 0);
  env_.advance(10);
  EXPECT_TRUE(queuedBundleIDs().empty());
  EXPECT_TRUE(keptDeliveredBundles().isNull());
  EXPECT_EQ(core()->suspendedUploadTimestamp(), 0);
}

// The kept list is untrusted and read at every start: any length of it is deleted before
// anything is sent, a key met twice is read once, and past the most one upload carries the rest
// is left out with one line that says how many. A value that is not a list of keys names no
// bundle: it leaves the file with one line, and the queue stays as it was.
TEST_F(LockedDatabaseTest, AKeptListOfAnyLengthIsDeletedAtStartAndAnOverlongOneIsCut) {
  // The kept bundles first, twice, then keys of rows that do not exist, `entries` in all.
  const auto keys = [](std::size_t entries) {
    return [entries](const std::vector<APMQueuedBundleKey>& real) {
      std::vector<APMQueuedBundleKey> kept = real;
      kept.insert(kept.end(), real.begin(), real.end());
      for (std::size_t i = kept.size(); i < entries; ++i)
        kept.push_back({static_cast<std::int64_t>(100000 + i), real[0].endTimestamp, 100});
      return APMQueuedBundleKeysToValue(kept);
    };
  };
  const auto value = [](Value stored) {
    return [stored](const std::vector<APMQueuedBundleKey>&) { return stored; };
  };
  const struct {
    const char* what;
    std::function<Value(const std::vector<APMQueuedBundleKey>&)> stored;
    bool deletes;       // the kept bundles leave the queue
    std::int64_t line;  // the code of the one line said, 0 for none
    platform::ValueList contexts;
  } cases[] = {
      {"1,500 keys", keys(1500), true, 0, {}},
      // Read up to the bound, the entries after it only counted (contexts below).
      {"30,000 keys", keys(30000), true, 23313, {}},
      {"a 4 MB string", value(Value(std::string(4u << 20, 'k'))), false, 27003, {Value("string")}},
      {"data", value(Value(platform::Bytes(1u << 20, 1))), false, 27003, {Value("data")}},
      {"a dictionary of one key",
       [](const auto& real) { return APMQueuedBundleKeysToValue({real[0]}).asList()[0]; },
       false,
       27003,
       {Value("dictionary")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dropLaunchEvents();
    const auto rows = queueBundles(3);
    ASSERT_FALSE(rows.empty());
    std::vector<APMQueuedBundleKey> real;
    onWorker([&] {
      platform::ErrorPtr error;
      const auto queued = core()->database()->queryBundlesWithRowIDs(rows, &error);
      ASSERT_TRUE(queued);
      for (const auto& bundle : *queued)
        real.push_back(bundle.key);
    });
    ASSERT_EQ(real.size(), rows.size());
    ASSERT_TRUE(APMPersistedConfig::sharedInstance()->setObjectAndWrite(
        c.stored(real), APMPersistedConfigDeliveredBundlesKey));

    restart();
    ASSERT_TRUE(core());
    ASSERT_TRUE(core()->database());
    // Gone from the file with its next write, whatever it was.
    APMPersistedConfig::sharedInstance()->userDefaults()->synchronize();
    EXPECT_TRUE(keptDeliveredBundles().isNull());
    EXPECT_EQ(queuedBundleIDs().empty(), c.deletes);
    EXPECT_EQ(core()->suspendedUploadTimestamp(), 0);
    EXPECT_FALSE(reported(23122));
    std::vector<engine_testing::Report> lines = reportsWithCode(23313);
    for (const auto& line : reportsWithCode(27003))
      lines.push_back(line);
    if (c.line == 0) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].code, c.line);
      // 10,000 keys read: the bundles' own, each met twice, then keys of absent rows.
      const platform::ValueList cut{Value(std::int64_t{10000}),
                                    Value(static_cast<std::int64_t>(30000 - real.size() - 10000))};
      EXPECT_EQ(lines[0].contexts, c.line == 23313 ? cut : c.contexts);
    }
    // What is left of the queue goes with the next upload, not as bundles the service took.
    const auto left = queuedBundleIDs();
    if (!left.empty())
      onWorker([&] {
        platform::ErrorPtr error;
        ASSERT_TRUE(core()->database()->deleteBundlesWithRowIDs(left, &error));
      });
  }
}

// A reset forgets the bundles the service took only once the rows they name are gone: when the
// database file cannot be set aside, the record stays, in memory and in the preferences file,
// and the next start sets the file aside before it sends anything.
TEST_F(LockedDatabaseTest, AResetWhoseWipeFailsKeepsTheRecordOfBundlesTheServiceTook) {
  const auto delivered = queueBundles(3);
  ASSERT_FALSE(delivered.empty());
  deliverWhileLocked(delivered);
  ASSERT_EQ(APMQueuedBundleKeysFromValue(keptDeliveredBundles()).size(), delivered.size());
  {
    auto files = std::make_shared<platform::FaultInjectingFileSystem>();
    platform::ScopedFileSystemForTesting seam(files);
    files->inject(platform::kFileRename, path(), EPERM);
    APMAnalytics::resetAnalyticsData();
    env_.runUntilIdle();
  }
  ASSERT_TRUE(reported(23324));
  EXPECT_FALSE(reported(23168));
  EXPECT_EQ(APMQueuedBundleKeysFromValue(keptDeliveredBundles()).size(), delivered.size());
  EXPECT_EQ(queuedBundleIDs(), delivered);

  // The next start deletes them first.
  restart();
  ASSERT_TRUE(core());
  ASSERT_TRUE(core()->database());
  EXPECT_TRUE(queuedBundleIDs().empty());
  EXPECT_TRUE(keptDeliveredBundles().isNull());

  // A reset that succeeds forgets a record the start has not read yet too.
  dropLaunchEvents();
  ASSERT_TRUE(APMPersistedConfig::sharedInstance()->setObjectAndWrite(
      APMQueuedBundleKeysToValue({{1, 2.5, 9}}), APMPersistedConfigDeliveredBundlesKey));
  APMAnalytics::resetAnalyticsData();
  env_.runUntilIdle();
  ASSERT_TRUE(reported(23168));
  EXPECT_TRUE(keptDeliveredBundles().isNull());
}

// What another process does in the middle of one of this host's steps costs neither the step nor
// its order: an upload whose read of the queue meets another connection's lock goes a second
// later, not at the next scheduled upload; an event logged after another host recorded a reset is
// stored first, and the rest of that reset's wipe (its start-over among it) comes behind it; a
// user property whose write meets a file another process put in place of the database is set in
// the new file, its transaction made once more there.
TEST_F(LockedDatabaseTest, AStepAnotherProcessCutsIntoIsMadeAgainOrKeepsItsPlace) {
  // Uploads go to a closed loopback port: nothing leaves the machine.
  platform::ScopedEnvironmentForTesting service("LUMORA_MEASUREMENT_URL", "http://127.0.0.1:9/");
  const std::string replacement = APMFilePathForDatabaseName("replacement.sql");
  struct Row {
    const char* what;
    std::function<void()> step;     // this host's step, the other process acting in it
    std::function<void()> outcome;  // checked once the other process is done
  };
  const Row rows[] = {
      {"an upload whose read of the queue meets another process's lock",
       [&] {
         ASSERT_FALSE(queueBundles(3).empty());
         // Reachable: the schedule's upload comes 15 s after the data.
         GULReachabilityChecker checker({}, "127.0.0.1");
         core()->network()->reachability_statusChanged(checker, kGULReachabilityViaWifi);
         env_.runUntilIdle();
         RawConnection other(path());
         ASSERT_EQ(other.exec(kExclusiveLock.take), 0);
         onWorker([&] { core()->uploadData(); });
         EXPECT_EQ(levelOf(23036), APMLogLevelDebug);
         ASSERT_EQ(other.exec("ROLLBACK;"), 0);
       },
       [&] {
         EXPECT_EQ(reportsWith(23039), 0);
         env_.advance(1);
         EXPECT_EQ(reportsWith(23039), 1) << "not sent a second later";
       }},
      {"an event logged after another host recorded a reset",
       [&] {
         const auto removed = APMAnalytics::appInstanceID();
         ASSERT_TRUE(removed);
         APMPendingResets elsewhere(APMPendingResets::sharedInstance()->folder());
         ASSERT_TRUE(elsewhere.recordAsked({*removed}, APMIdentity::randomAppInstanceID()));
         log(0);
         env_.runUntilIdle();
       },
       [&] {
         // The event first, the reset's start-over (its first open) behind it.
         RawConnection raw(path());
         EXPECT_EQ(raw.firstText("SELECT group_concat(name, ',') FROM (SELECT name FROM "
                                 "raw_events ORDER BY rowid LIMIT 2)"),
                   "held,_f");
         EXPECT_EQ(reportsWith(23168), 1);
         EXPECT_TRUE(APMPendingResets::sharedInstance()->look().unfinished.empty());
       }},
      {"a user property whose write meets a file another process put in place",
       [&] {
         // The file the other process puts in place (the wipe of a reset of its own that no
         // record names), made beforehand.
         {
           platform::ErrorPtr error;
           ASSERT_TRUE(APMDatabase::initWithDatabaseName(
               "replacement.sql", APMPersistedConfig::sharedInstance(), &error));
         }
         bool replaced = false;
         fastDisk_.pathPrefix = path();
         fastDisk_.setBeforeWriteLock([&] {
           std::filesystem::rename(path(), path() + ".before");
           std::filesystem::rename(replacement, path());
           replaced = true;
         });
         APMAnalytics::setUserPropertyString("gold", "tier");
         env_.runUntilIdle();
         fastDisk_.setBeforeWriteLock(nullptr);
         fastDisk_.pathPrefix.clear();
         EXPECT_TRUE(replaced);
       },
       [&] {
         EXPECT_EQ(RawConnection(path()).firstText(
                       "SELECT value FROM user_attributes WHERE name = 'tier'"),
                   "gold");
         EXPECT_TRUE(reported(12064));
         for (const auto& line : reportsWithCode(23085))
           EXPECT_GT(line.level, APMLogLevelErrorSampleOnly) << line.message;
         std::filesystem::remove(path() + ".before");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    resetEngineState();
    ASSERT_TRUE(startWithDatabase());
    clearReports();
    row.step();
    row.outcome();
  }
}

}  // namespace
