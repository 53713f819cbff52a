#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <limits>
#include <thread>

#include "measurement/storage/apm_error.h"
#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_user_defaults.h"
#include "measurement/storage/storage_test_support.h"
#include "measurement/storage/testing/held_console.h"
#include "platform/core/random.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/preferences.h"
#include "platform/foundation/property_list.h"
#include "platform/testing/patience.h"
#include "zevevidi/utilities/fir_logger.h"

namespace {

using platform::Value;
using testing::ElementsAre;

class RecordingLogger : public APMLogging {
 public:
  struct Line {
    std::string message;
    std::string tag;
    std::int64_t code;
    std::int64_t level;
  };
  void logMessage(const std::string& message, const std::string& tag, std::int64_t code,
                  std::int64_t level) override {
    std::lock_guard lock(mutex);
    lines.push_back({message, tag, code, level});
  }
  std::vector<Line> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<Line> lines;
};

// Counts the writes that reach the monitor's preference file (each goes through a temporary
// file beside it, named after it).
class CountingFileSystem : public platform::FaultInjectingFileSystem {
 public:
  int writeFile(const std::string& path, const platform::Bytes& data, std::uint32_t mode) override {
    if (path.find(APMMonitorSuiteName) != std::string::npos) ++monitorFileWrites;
    return FaultInjectingFileSystem::writeFile(path, data, mode);
  }
  std::atomic<int> monitorFileWrites{0};
};

class APMMonitorTest : public apm_testing::StorageTest {
 protected:
  std::shared_ptr<APMMonitor> makeMonitor() {
    auto monitor = APMMonitor::initWithLogLevel(6, logger_, APMMeasurementLibraryVersion);
    monitor->waitForMonitorQueue();
    return monitor;
  }
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

TEST(APMMonitorTables, LevelTables) {
  struct Row {
    std::int64_t level;
    std::optional<std::string> name;
    GULLoggerLevel mapped;
    bool silent;
    bool monitorable;
  };
  const Row rows[] = {
      {-1, std::nullopt, GULLoggerLevelWarning, true, true},
      {0, "ERROR", GULLoggerLevelError, false, false},
      {1, "ERROR", GULLoggerLevelError, false, true},
      {2, "ERROR", GULLoggerLevelError, true, true},
      {3, "WARNING", GULLoggerLevelWarning, false, false},
      {4, "WARNING", GULLoggerLevelWarning, false, true},
      {5, "WARNING", GULLoggerLevelWarning, true, true},
      {6, "NOTICE", GULLoggerLevelNotice, false, false},
      {7, "DEBUG", GULLoggerLevelDebug, false, false},
      {8, std::nullopt, GULLoggerLevelDebug, false, false},
      {9, std::nullopt, GULLoggerLevelWarning, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.level);
    EXPECT_EQ(APMMonitor::logLevelDescriptionFromLogLevel(row.level), row.name);
    EXPECT_EQ(APMASLLogger::GULLoggerLevelFromLogLevel(row.level), row.mapped);
    EXPECT_EQ(APMMonitor::isSilentLevel(row.level), row.silent);
    EXPECT_EQ(APMMonitor::isMonitorableLevel(row.level), row.monitorable);
  }
}

TEST_F(APMMonitorTest, EachLevelReachesTheConsoleAndTheHealthSampleAsItsRowSays) {
  GULSetLoggerLevel(GULLoggerLevelDebug);  // let the platform logger take every level
  struct Row {
    std::int64_t level;
    bool printed;
    bool sampled;
  };
  const Row rows[] = {{0, true, false}, {1, true, true},  {2, false, true},
                      {3, true, false}, {4, true, true},  {5, false, true},
                      {6, true, false}, {7, true, false}, {8, false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.level);
    logger_->lines.clear();
    auto monitor = makeMonitor();
    monitor->clearMonitoringData();
    monitor->logWithLevel(row.level, 99001, "report");
    monitor->waitForMonitorQueue();
    EXPECT_EQ(logger_->snapshot().size(), row.printed ? 1u : 0u);
    EXPECT_EQ(!monitor->sampledDataForTesting().isNull(), row.sampled);
  }
}

TEST_F(APMMonitorTest, VerboseReportsNeedVerboseLoggingEvenInDebugMode) {
  auto monitor = makeMonitor();
  monitor->setDebugModeEnabled(true);
  monitor->logWithLevel(APMLogLevelVerbose, 99002, "verbose detail");
  monitor->waitForMonitorQueue();
  for (const auto& line : logger_->snapshot())
    EXPECT_NE(line.code, 99002);

  monitor->setVerboseLoggingEnabled(true);
  monitor->logWithLevel(APMLogLevelVerbose, 99002, "verbose detail");
  monitor->waitForMonitorQueue();
  ASSERT_FALSE(logger_->snapshot().empty());
  EXPECT_EQ(logger_->snapshot().back().code, 99002);
}

// Callers leave out costly contexts when isReportedLevel() says no: it must say yes for every
// report that reaches the console or the health sample, and for every report while a report tap
// is installed.
TEST_F(APMMonitorTest, IsReportedLevelSaysWhetherAReportReachesAnything) {
  APMMonitor::setReportTap(nullptr);  // the fixture's tap would see everything
  for (const auto loggerLevel : {GULLoggerLevelNotice, GULLoggerLevelDebug}) {
    for (const bool verbose : {false, true}) {
      for (std::int64_t level = 0; level <= 8; ++level) {
        SCOPED_TRACE("logger level " + std::to_string(loggerLevel) + ", verbose " +
                     std::to_string(verbose) + ", level " + std::to_string(level));
        auto monitor = makeMonitor();
        monitor->setVerboseLoggingEnabled(verbose);
        GULSetLoggerLevel(loggerLevel);
        monitor->clearMonitoringData();
        monitor->waitForMonitorQueue();
        logger_->lines.clear();
        const bool reported = monitor->isReportedLevel(level);
        monitor->logWithLevel(level, 99003, "report");
        monitor->waitForMonitorQueue();
        const bool seen =
            !logger_->snapshot().empty() || !monitor->sampledDataForTesting().isNull();
        EXPECT_EQ(reported, seen);
        APMMonitor::setReportTap(
            [](std::int64_t, std::int64_t, const std::string&, const platform::ValueList&) {});
        EXPECT_TRUE(monitor->isReportedLevel(level));
        APMMonitor::setReportTap(nullptr);
      }
    }
  }
}

TEST_F(APMMonitorTest, SwitchRulesAtConstruction) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool storedDebug;
    bool storeBuild;
    bool coreRegistered;
    bool debug;
    bool verbose;
    bool defer;
    GULLoggerLevel loggerLevel;
    bool debugStored;
  };
  const Case cases[] = {
      {"nothing", {}, false, false, false, false, false, false, GULLoggerLevelNotice, false},
      {"argument",
       {"-APMAnalyticsDebugEnabled"},
       false,
       false,
       false,
       true,
       false,
       false,
       GULLoggerLevelDebug,
       true},
      {"other argument",
       {"-DIDErizevizoDebugEnabled"},
       false,
       false,
       false,
       true,
       false,
       false,
       GULLoggerLevelDebug,
       true},
      {"stored", {}, true, false, false, true, false, false, GULLoggerLevelDebug, true},
      {"disabled wins",
       {"-APMAnalyticsDebugEnabled", "-noAPMAnalyticsDebugEnabled"},
       true,
       false,
       false,
       false,
       false,
       false,
       GULLoggerLevelNotice,
       false},
      {"store build",
       {"-APMAnalyticsDebugEnabled"},
       false,
       true,
       false,
       false,
       false,
       false,
       GULLoggerLevelNotice,
       false},
      {"core decides the level",
       {"-FIRDebugEnabled"},
       false,
       false,
       true,
       true,
       false,
       true,
       GULLoggerLevelNotice,
       true},
      {"no core",
       {"-FIRDebugEnabled"},
       false,
       false,
       false,
       true,
       false,
       false,
       GULLoggerLevelDebug,
       true},
      {"verbose",
       {"-APMAnalyticsVerboseLoggingEnabled"},
       false,
       false,
       false,
       false,
       true,
       false,
       GULLoggerLevelDebug,
       false},
  };
  auto shared = APMUserDefaults::sharedUserDefaults();
  const Value debugKey(APMPersistedConfigDebugModeKey);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GULResetLoggerForTesting();
    GULLoggerInitialize();
    shared->removeObjectForKey(debugKey);
    shared->removeObjectForKey(Value(APMPersistedConfigVerboseLoggingKey));
    if (c.storedDebug) shared->setBool(true, debugKey);
    std::vector<std::string> arguments{"tests"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    platform::ProcessInfo::processInfo().setArguments(arguments);
    GULAppEnvironmentUtil::setFromAppStoreForTesting(c.storeBuild);
    if (c.coreRegistered) {
      platform::ClassRegistry::shared().registerClass("FIRConfiguration", std::make_shared<int>(1));
    }

    auto monitor = makeMonitor();
    EXPECT_EQ(monitor->isDebugModeEnabled(), c.debug);
    EXPECT_EQ(monitor->isVerboseLoggingEnabled(), c.verbose);
    EXPECT_EQ(monitor->deferToFIRLogger(), c.defer);
    EXPECT_EQ(GULGetLoggerLevel(), c.loggerLevel);
    EXPECT_EQ(shared->boolForKey(debugKey), c.debugStored);
    platform::ClassRegistry::shared().unregisterClass("FIRConfiguration");
  }
}

// What reaches the log, by the switches the host was started with: debug lines (the platform
// log's own, as the plugins write them, and the Zevevidi and measurement ones) only while a debug
// switch is on, verbose measurement lines only with verbose logging; the rest always.
TEST_F(APMMonitorTest, DebugLinesAppearOnlyWhileADebugSwitchIsOn) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool coreRegistered;         // the Zevevidi core is present: it decides the logger's level
    GULLoggerLevel setByTheApp;  // a level set through the Zevevidi logger; 0 for none
    bool debug;
    bool verbose;
  };
  const Case cases[] = {
      {"no switch", {}, false, GULLoggerLevel(0), false, false},
      {"the analytics debug switch",
       {"-DIDErizevizoDebugEnabled"},
       false,
       GULLoggerLevel(0),
       true,
       false},
      {"verbose logging",
       {"-DIDErizevizoVerboseLoggingEnabled"},
       false,
       GULLoggerLevel(0),
       true,
       true},
      {"the core's debug switch", {"-FIRDebugEnabled"}, true, GULLoggerLevel(0), true, false},
      {"the core's switch turned off",
       {"-FIRDebugDisabled"},
       true,
       GULLoggerLevel(0),
       false,
       false},
      {"a debug level set by the application", {}, true, GULLoggerLevelDebug, true, false},
      {"an info level set by the application", {}, true, GULLoggerLevelInfo, false, false},
  };
  const auto plugin = platform::Log::cached("com.example.plugin", "channel");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GULResetLoggerForTesting();
    FIRResetLoggerForTesting();
    GULLoggerRegisterVersion("11.15.0");
    // Each row starts as a first launch: no switch kept from an earlier one.
    APMUserDefaults::sharedUserDefaults()->removeObjectForKey(
        Value(APMPersistedConfigDebugModeKey));
    APMUserDefaults::sharedUserDefaults()->removeObjectForKey(
        Value(APMPersistedConfigVerboseLoggingKey));
    platform::Preferences::standard()->removeObjectForKey(kFIRDebugModePreferenceKey);
    std::vector<std::string> arguments{"tests"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    platform::ProcessInfo::processInfo().setArguments(arguments);
    if (c.coreRegistered) {
      platform::ClassRegistry::shared().registerClass("FIRConfiguration", std::make_shared<int>(1));
    }
    // As the host starts: the Zevevidi logger reads its switches at its first use, the
    // measurement monitor its own when made; the application may set a level later.
    FIRGetLoggerLevel();
    auto monitor = APMMonitor::initWithLogLevel(6, std::make_shared<APMASLLogger>(),
                                                APMMeasurementLibraryVersion);
    if (c.setByTheApp != 0) FIRSetLoggerLevel(c.setByTheApp);
    monitor->waitForMonitorQueue();
    GULLoggerFlushForTesting();
    capture_.clear();

    plugin->debug("plugin debug line");
    plugin->info("plugin info line");
    plugin->notice("plugin notice line");
    FIRLogDebug(kFIRLoggerCore, "I-COR000098", "core debug line");
    monitor->logWithLevel(6, 99010, "monitor notice line");
    monitor->logWithLevel(7, 99011, "monitor debug line");
    monitor->logWithLevel(APMLogLevelVerbose, 99012, "monitor verbose line");
    monitor->waitForMonitorQueue();
    GULLoggerFlushForTesting();

    const struct {
      const char* text;
      bool written;
    } lines[] = {
        {"plugin debug line", c.debug},      {"plugin info line", true},
        {"plugin notice line", true},        {"core debug line", c.debug},
        {"monitor notice line", true},       {"monitor debug line", c.debug},
        {"monitor verbose line", c.verbose},
    };
    for (const auto& line : lines)
      EXPECT_EQ(capture_.count(line.text), line.written ? 1u : 0u) << line.text;
    // Nothing written at debug level without a debug switch, whatever wrote it.
    if (!c.debug) {
      for (const auto& line : capture_.lines())
        EXPECT_NE(line.type, platform::LogType::Debug) << line.message;
    }
    platform::ClassRegistry::shared().unregisterClass("FIRConfiguration");
  }
  FIRResetLoggerForTesting();
}

TEST_F(APMMonitorTest, SwitchesInAStoreBuild) {
  GULAppEnvironmentUtil::setFromAppStoreForTesting(true);
  auto monitor = makeMonitor();
  monitor->setDebugModeEnabled(true);
  EXPECT_FALSE(monitor->isDebugModeEnabled());
  EXPECT_EQ(monitor->logLevel(), 6);
  monitor->setSZTMDebugModeEnabled(true);
  EXPECT_TRUE(monitor->isDebugModeEnabled());
  EXPECT_EQ(monitor->logLevel(), 7);
  // The switch reports before it flips: "on" only while it already was on.
  const auto codes = reportedCodes();
  EXPECT_THAT(codes, testing::IsSupersetOf({24001, 24006}));
}

TEST(APMMonitorContexts, EncodedContextObjects) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Value context;
    std::string encoded;
  };
  const Case cases[] = {
      {Value(), ""},
      {Value("secret text"), "-"},
      {Value(7), "7"},
      {Value(99), "99"},
      {Value(-99), "-99"},
      {Value(100), "100...999"},
      {Value(250), "100...999"},
      {Value(-250), "-999...-100"},
      {Value(std::numeric_limits<std::int64_t>::min()),
       "-9999999999999999999...-1000000000000000000"},
      {Value(std::numeric_limits<std::int64_t>::max()),
       "1000000000000000000...9999999999999999999"},
      {Value(1234.9), "1000...9999"},
      {Value(nan), "0"},
      {Value(1e300), "1000000000000000000...9999999999999999999"},
      {Value(-1e300), "-9999999999999999999...-1000000000000000000"},
      {Value(apm_errorWithCode(3, "failed")), APMErrorDomain},
      {Value(platform::Error::make("", 1)), "-"},
      {Value(platform::ObjectPtr(std::make_shared<APMExceptionContext>("NSRangeException", "r"))),
       "NSRangeException"},
      {Value(platform::Date{1.0}), "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context.debugString());
    EXPECT_EQ(APMMonitor::encodedStringWithContextObject(c.context), c.encoded);
  }
  EXPECT_EQ(APMMonitor::encodedStringWithContextArray(
                {Value("abc"), Value(7), Value(-1234), Value()}, false),
            "-,7,-9999...-1000,");
  EXPECT_EQ(APMMonitor::encodedStringWithContextArray({Value("abc"), Value(7)}, true), "-, 7");
  EXPECT_EQ(APMMonitor::encodedStringWithContextArray({}, true), "");
}

TEST(APMMonitorContexts, ConsoleText) {
  const Value exception(platform::ObjectPtr(std::make_shared<APMExceptionContext>(
      "NSInvalidArgumentException", "bad argument",
      std::vector<std::string>{"0 a", "1 b", "2 Lumora 0x1 -[Other run] + 12",
                               "3 Lumora 0x2 -[APMDatabase open] + 40"})));
  EXPECT_EQ(APMMonitor::stringWithLogMessage("", 1, {}, false), "(Message was empty)");
  EXPECT_EQ(APMMonitor::stringWithLogMessage("Plain", 1, {}, true), "Plain");
  EXPECT_EQ(APMMonitor::stringWithLogMessage("Failed", 1, {Value("x"), Value(), Value(250)}, false),
            "Failed: x, (nil), 250");
  EXPECT_EQ(
      APMMonitor::stringWithLogMessage("Rates", 1, {Value(0.1), Value(-2.5), Value(1e300)}, false),
      "Rates: 0.1, -2.5, 1e+300");
  EXPECT_EQ(APMMonitor::stringWithLogMessage("Failed", 1, {Value("x"), Value(250)}, true),
            "Failed: -, 100...999");
  EXPECT_EQ(APMMonitor::stringWithLogMessage("Failed", 1, {exception}, false),
            "Failed: -[APMDatabase open]: bad argument");
  EXPECT_EQ(APMMonitor::stringWithLogMessage("Failed", 1, {exception}, true),
            "Failed: -[APMDatabase open]");
}

TEST_F(APMMonitorTest, ConsoleLinesGoThroughThePlatformLoggerWithPercentSignsLiteral) {
  platform::ProcessInfo::processInfo().setArguments({"tests", "-APMAnalyticsDebugEnabled"});
  auto monitor = APMMonitor::initWithLibraryVersion(APMMeasurementLibraryVersion);
  monitor->waitForMonitorQueue();  // the tag is read when the queued line is written
  monitor->setLogTag("<Custom>");
  monitor->logWithLevel(APMLogLevelDebug, 99003, "100% done %d %@");
  monitor->logWithLevel(APMLogLevelErrorSampleOnly, 99004, "silent");
  monitor->waitForMonitorQueue();
  EXPECT_THAT(linesWithCode("I-ACS099003"),
              ElementsAre("11.15.0 - <Custom>[I-ACS099003] 100% done %d %@"));
  EXPECT_THAT(linesWithCode("I-ACS024000"),
              ElementsAre("11.15.0 - <DevAzerirerize>[I-ACS024000] Debug mode is on"));
  EXPECT_TRUE(linesWithCode("I-ACS099004").empty());
}

TEST_F(APMMonitorTest, ThreadsRacingTheFirstUseGetOneMonitorStartedOnce) {
  // Each monitor that starts with this argument says "Debug mode is on" (24000) once.
  platform::ProcessInfo::processInfo().setArguments({"tests", "-APMAnalyticsDebugEnabled"});
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    APMSetProcessMonitorForTesting(nullptr);
    clearReports();
    std::vector<std::shared_ptr<APMMonitor>> got(kThreads);
    std::latch ready(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.arrive_and_wait();
        got[i] = APMProcessMonitor();
      });
    }
    for (auto& thread : threads)
      thread.join();
    ASSERT_TRUE(got[0]);
    for (const auto& monitor : got)
      EXPECT_EQ(monitor, got[0]);
    EXPECT_EQ(got[0], APMProcessMonitor());
    const auto codes = reportedCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 24000), 1);
    got[0]->waitForMonitorQueue();
  }
}

TEST_F(APMMonitorTest, AReportMadeWhileTheMonitorStartsReachesTheMonitorBeingStarted) {
  platform::ProcessInfo::processInfo().setArguments({"tests", "-APMAnalyticsDebugEnabled"});
  APMSetProcessMonitorForTesting(nullptr);
  // The start-up's own report (24000) asks for the process-wide monitor again on the building
  // thread, as a file-location lookup that fails would.
  std::shared_ptr<APMMonitor> duringStart;
  int startReports = 0;
  APMMonitor::setReportTap(
      [&](std::int64_t, std::int64_t code, const std::string&, const platform::ValueList&) {
        if (code != 24000) return;
        ++startReports;
        if (!duringStart) duringStart = APMProcessMonitor();
      });
  const auto monitor = APMProcessMonitor();
  APMMonitor::setReportTap(nullptr);
  ASSERT_TRUE(monitor);
  EXPECT_EQ(duringStart, monitor);
  EXPECT_EQ(startReports, 1);
  monitor->waitForMonitorQueue();
}

TEST_F(APMMonitorTest, HealthSampleKeepsOneOfThePeriodsErrorsAndDispatchesAfterThePeriod) {
  platform::TestEnvironment env(1'700'000'000);
  auto monitor = makeMonitor();
  const std::string messages[] = {"first failure", "second failure", "third failure"};
  for (const auto& message : messages)
    monitor->logWithLevel(APMLogLevelErrorConsoleAndSample, 99005, message);
  monitor->logWithLevel(APMLogLevelErrorConsoleOnly, 99006, "console only");
  monitor->logWithLevel(APMLogLevelWarningConsoleOnly, 99007, "console warning");
  monitor->waitForMonitorQueue();

  // The record is in the monitor's own suite file before the dispatch.
  const std::string suiteFile = APMFilePathForPreferencesName(APMMonitorSuiteName);
  const auto stored = platform::readPropertyListFile(suiteFile);
  ASSERT_TRUE(stored && stored->isMap());
  const Value* record = stored->find(Value(APMUserDefaultsHealthMonitorKey));
  ASSERT_TRUE(record && record->isList());
  EXPECT_EQ(record->asList().size(), 4u);

  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(3600, 0), std::nullopt);
  env.advance(3601);
  const auto text = monitor->monitoringDataForDispatchWithSamplePeriod(3600, 0);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, testing::AnyOf("3:1E_111500:first failure", "3:1E_111500:second failure",
                                    "3:1E_111500:third failure"));
  monitor->waitForMonitorQueue();
  const auto after = platform::readPropertyListFile(suiteFile);
  ASSERT_TRUE(after && after->isMap());
  EXPECT_EQ(after->find(Value(APMUserDefaultsHealthMonitorKey)), nullptr);

  // Nothing reported since: nil until a period has passed since the last dispatch, then "0:".
  const double lastDispatch = env.now();
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(3600, lastDispatch), std::nullopt);
  env.advance(3601);
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(3600, lastDispatch), "0:");
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(3600, 0), std::nullopt);
}

// The population of the health record in the monitor's preference file; 0 when there is none.
std::int64_t storedPopulation() {
  const auto stored =
      platform::readPropertyListFile(APMFilePathForPreferencesName(APMMonitorSuiteName));
  const Value* record =
      stored && stored->isMap() ? stored->find(Value(APMUserDefaultsHealthMonitorKey)) : nullptr;
  return record && record->isList() ? record->asList()[1].asInt() : 0;
}

// The key of the health record in the monitor's preference file; empty when there is none.
std::string storedKey() {
  const auto stored =
      platform::readPropertyListFile(APMFilePathForPreferencesName(APMMonitorSuiteName));
  const Value* record =
      stored && stored->isMap() ? stored->find(Value(APMUserDefaultsHealthMonitorKey)) : nullptr;
  return record && record->isList() ? record->asList()[2].asString() : std::string();
}

// An upload's bundle takes the health sample inside its database transaction, on the
// measurement worker: the dispatch must not wait for the monitor's queue, which a console that is
// behind holds (seconds of lines in debug mode), or the worker and the database's lock would wait
// with it. The sample is taken at once; the stored record drops it once the queue gets to it.
TEST_F(APMMonitorTest, TheDispatchTakesTheSampleWithoutWaitingForAHeldMonitorQueue) {
  using namespace std::chrono_literals;
  platform::TestEnvironment env(1'700'000'000);
  auto console = std::make_shared<apm_testing::HeldConsole>();
  const apm_testing::ReleasedAtScopeEnd releaseAtEnd{console};
  auto monitor = APMMonitor::initWithLogLevel(6, console, APMMeasurementLibraryVersion);
  monitor->waitForMonitorQueue();
  monitor->logWithLevel(APMLogLevelErrorSampleOnly, 24005, "sampled failure");
  monitor->waitForMonitorQueue();
  env.advance(3601);
  ASSERT_EQ(storedKey(), "1E_111500:sampled failure");
  // The console takes no line: the queue is held from here on, with more reports behind it.
  monitor->logWithLevel(APMLogLevelErrorConsoleOnly, 24005, "held line");
  monitor->logWithLevel(APMLogLevelErrorSampleOnly, 24005, "queued failure");

  auto dispatched = std::async(std::launch::async, [&] {
    return monitor->monitoringDataForDispatchWithSamplePeriod(3600, 0);
  });
  ASSERT_EQ(dispatched.wait_for(platform::testing::patience(30s)), std::future_status::ready);
  EXPECT_EQ(dispatched.get(), "1:1E_111500:sampled failure");

  // Once the queue runs, the stored record holds only what came after the dispatch.
  console->release();
  monitor->waitForMonitorQueue();
  EXPECT_EQ(storedKey(), "1E_111500:queued failure");
  EXPECT_EQ(storedPopulation(), 1);
}

// A bundle takes the health sample inside its transaction while the monitor's queue is held (a
// console that is behind, as in debug mode with a flood of lines), and the process then ends
// before that queue runs (an exit whose flush gave up, or a crash). The next start, a new monitor
// reading the same store, must not find what a stored bundle carried, or it sends those reports
// a second time in its own sample; what a bundle gave back (its transaction rolled back) must
// still be there, or those reports are never sent.
TEST_F(APMMonitorTest, TheNextStartSendsWhatABundleCarriedOnceAndWhatItGaveBackStill) {
  using namespace std::chrono_literals;
  struct Row {
    const char* name;
    bool bundleStored;
    std::int64_t populationAtNextStart;  // of the record the next start reads
    const char* nextSample;              // with two reports of the next run
  };
  const Row rows[] = {
      {"the bundle was stored", true, 0, "2:1E_111500:next run's failure"},
      {"the bundle's transaction rolled back", false, 3, "5:1E_111500:"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    platform::TestEnvironment env(1'700'000'000);
    auto console = std::make_shared<apm_testing::HeldConsole>();
    const apm_testing::ReleasedAtScopeEnd releaseAtEnd{console};
    {
      auto monitor = APMMonitor::initWithLogLevel(6, console, APMMeasurementLibraryVersion);
      monitor->clearMonitoringData();
      for (int report = 0; report < 3; ++report)
        monitor->logWithLevel(APMLogLevelErrorSampleOnly, 24005, "sent failure");
      env.advance(3601);  // the timed write of the three, and the sample period
      monitor->waitForMonitorQueue();
      ASSERT_EQ(storedPopulation(), 3);
      // The console takes no line from here on: the queue holds what comes behind it.
      monitor->logWithLevel(APMLogLevelErrorConsoleOnly, 24005, "held line");

      auto taken = std::async(std::launch::async, [&] {
        return monitor->takeMonitoringDataForDispatchWithSamplePeriod(3600, 0);
      });
      ASSERT_EQ(taken.wait_for(platform::testing::patience(30s)), std::future_status::ready);
      const auto dispatch = taken.get();
      ASSERT_TRUE(dispatch);
      EXPECT_EQ(dispatch->text, "3:1E_111500:sent failure");
      if (!row.bundleStored) monitor->returnMonitoringDataOfDispatch(*dispatch);
      // The process ends here with the queue still held: the monitor's queue never runs again.
    }

    // The next start reads the file afresh, as a new process (or another host) would.
    platform::Preferences::forgetDomain(APMMonitorSuiteName);
    EXPECT_EQ(storedPopulation(), row.populationAtNextStart);
    auto next = makeMonitor();
    // The ended process's queue goes too (the clock moves only once every queue is idle).
    console->release();
    for (int report = 0; report < 2; ++report)
      next->logWithLevel(APMLogLevelErrorSampleOnly, 24005, "next run's failure");
    next->waitForMonitorQueue();
    env.advance(3601);
    const auto sample = next->monitoringDataForDispatchWithSamplePeriod(3600, 0);
    ASSERT_TRUE(sample);
    EXPECT_THAT(*sample, testing::StartsWith(row.nextSample));
  }
}

// One run of a program that floods the log reports 99 monitorable lines in a row. They reach
// the preference file in at most two writes (the first report at once, the others when the
// interval ends), and none is lost however the pending write leaves: by its timer, by the flush
// of the exit path, or with the monitor.
TEST_F(APMMonitorTest, AFloodOfMonitoredReportsCostsTwoFileWritesAndLosesNone) {
  platform::TestEnvironment env;
  enum class Leave { Timer, Flush, MonitorGoes };
  for (const Leave leave : {Leave::Timer, Leave::Flush, Leave::MonitorGoes}) {
    SCOPED_TRACE(static_cast<int>(leave));
    auto files = std::make_shared<CountingFileSystem>();
    platform::ScopedFileSystemForTesting seam(files);
    auto monitor = makeMonitor();
    monitor->clearMonitoringData();
    const int before = files->monitorFileWrites;
    for (int line = 0; line < 99; ++line)
      monitor->logWithLevel(APMLogLevelErrorSampleOnly, 24005, "flooded line");
    monitor->waitForMonitorQueue();
    EXPECT_EQ(files->monitorFileWrites - before, 1);
    EXPECT_EQ(storedPopulation(), 1);
    switch (leave) {
    case Leave::Timer:
      env.advance(APMMonitorSampleWriteInterval);
      monitor->waitForMonitorQueue();
      break;
    case Leave::Flush:
      EXPECT_TRUE(monitor->flushMonitoringData(env.uptime() + 5));
      break;
    case Leave::MonitorGoes:
      monitor.reset();
      break;
    }
    EXPECT_EQ(files->monitorFileWrites - before, 2);
    EXPECT_EQ(storedPopulation(), 99);
    // Nothing is left to write.
    if (monitor) {
      EXPECT_TRUE(monitor->flushMonitoringData(env.uptime() + 5));
    }
    env.advance(APMMonitorSampleWriteInterval);
    EXPECT_EQ(files->monitorFileWrites - before, 2);
  }
}

// The exit's flush behind a backlog on the monitor's queue (its console stopped taking lines, a
// flood of reports queued behind it): the flush waits on the clock until its deadline, not for the
// backlog, and says in one line what the stored record and the console were still missing; past
// its deadline it does not wait at all. Once the backlog has run, the record holds every report.
TEST_F(APMMonitorTest, TheExitFlushBehindABacklogEndsAtItsDeadlineAndSaysWhatWasLeft) {
  using namespace std::chrono_literals;
  platform::TestEnvironment env;
  auto console = std::make_shared<apm_testing::HeldConsole>();
  const apm_testing::ReleasedAtScopeEnd releaseAtEnd{console};
  auto monitor = APMMonitor::initWithLogLevel(6, console, APMMeasurementLibraryVersion);
  monitor->waitForMonitorQueue();
  monitor->logWithLevel(APMLogLevelErrorConsoleOnly, 24005, "held line");
  for (int report = 0; report < 40; ++report)
    monitor->logWithLevel(APMLogLevelErrorSampleOnly, 24005, "queued report");
  monitor->logWithLevel(APMLogLevelWarningConsoleOnly, 24005, "queued line");
  monitor->logWithLevel(APMLogLevelWarningConsoleOnly, 24005, "queued line");

  const double deadline = env.uptime() + 2;
  const int before = platform::threadsWaitingOnClock();
  auto flushed =
      std::async(std::launch::async, [&] { return monitor->flushMonitoringData(deadline); });
  // The flush reads what is left of its deadline as it begins to wait: the clock moves on once it
  // waits, however long the machine took to start the thread.
  EXPECT_TRUE(platform::waitForThreadsWaitingOnClock(before + 1, platform::testing::patience(60s)));
  EXPECT_EQ(flushed.wait_for(200ms), std::future_status::timeout);
  // The queue is held, so the environment is never idle: the clock is moved the way a sleeping
  // thread moves it.
  platform::Clock::current().sleep(1.9);
  EXPECT_EQ(flushed.wait_for(100ms), std::future_status::timeout);
  platform::Clock::current().sleep(0.2);
  ASSERT_EQ(flushed.wait_for(platform::testing::patience(10s)), std::future_status::ready);
  EXPECT_FALSE(flushed.get());
  const std::string left = "the measurement monitor's queue was still busy when the exit bound was "
                           "reached: 40 monitored reports are not in its stored health record and "
                           "3 console lines were not printed";
  EXPECT_EQ(capture_.count(left), 1u);
  EXPECT_EQ(storedPopulation(), 0);

  // The bound has passed: the flush says the same at once, without waiting.
  EXPECT_FALSE(monitor->flushMonitoringData(env.uptime()));
  EXPECT_EQ(capture_.count(left), 2u);

  console->release();
  monitor->waitForMonitorQueue();
  EXPECT_EQ(storedPopulation(), 40);
  EXPECT_TRUE(monitor->flushMonitoringData(env.uptime() + 1));
}

// Reports spread over time: one write per interval at most, the last state always written.
TEST_F(APMMonitorTest, SteadyReportsWriteTheSampleAtMostOncePerInterval) {
  platform::TestEnvironment env;
  auto files = std::make_shared<CountingFileSystem>();
  platform::ScopedFileSystemForTesting seam(files);
  auto monitor = makeMonitor();
  monitor->clearMonitoringData();
  const int before = files->monitorFileWrites;
  for (int report = 1; report <= 40; ++report) {
    monitor->logWithLevel(APMLogLevelWarningSampleOnly, 24005, "steady line");
    env.advance(0.1);
  }
  monitor->waitForMonitorQueue();
  // 4 s of reports: the first at once, then one at the end of each interval.
  EXPECT_LE(files->monitorFileWrites - before, 5);
  env.advance(APMMonitorSampleWriteInterval);
  monitor->waitForMonitorQueue();
  EXPECT_EQ(storedPopulation(), 40);
}

TEST_F(APMMonitorTest, HealthContextCarriesTheStoreErrorsMonitorContexts) {
  platform::TestEnvironment env;
  auto monitor = makeMonitor();
  monitor->logWithLevel(APMLogLevelErrorConsoleAndSample, 34018,
                        "Failed to close database. Got error code",
                        {Value(apm_errorWithCode(3, "d", "prepare statement,1,A")), Value(5),
                         Value(apm_errorWithCode(3, "d", "bind values,25,A"))});
  env.advance(61);
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(60, 0),
            "1:1E_111500:Failed to close database. Got error code:" + std::string(APMErrorDomain) +
                ",5," + APMErrorDomain + ",prepare statement,1,A,bind values,25,A");
}

TEST_F(APMMonitorTest, StoredRecordsAreMigratedAndValidatedOnLoad) {
  platform::TestEnvironment env;
  const Value valid =
      APMMonitoringSampledData::sampledDataEntryWithKey("1W_111500:old", env.now(), "ctx", 4);
  APMUserDefaults::sharedUserDefaults()->setObject(valid, Value(APMUserDefaultsHealthMonitorKey));
  auto monitor = makeMonitor();
  EXPECT_EQ(monitor->sampledDataForTesting(), valid);
  EXPECT_TRUE(APMUserDefaults::sharedUserDefaults()
                  ->objectForKey(Value(APMUserDefaultsHealthMonitorKey))
                  .isNull());

  // Wrong shapes are no record.
  const Value wrong[] = {Value::list({"ctx", 1, "key"}), Value::list({"ctx", 1, 5, Value::date(1)}),
                         Value::list({"ctx", "1", "key", Value::date(1)})};
  for (const auto& array : wrong)
    EXPECT_FALSE(APMMonitoringSampledData::isValidUserDefaultsArrayEntry(array));
  auto suite = APMUserDefaults::initWithSuiteName(std::string(APMMonitorSuiteName));
  suite->setObject(wrong[0], Value(APMUserDefaultsHealthMonitorKey));
  EXPECT_TRUE(makeMonitor()->sampledDataForTesting().isNull());
}

TEST(APMMonitorHealthRecord, PopulationCountsEveryOfferAndTheKeptOneIsUniform) {
  platform::ScopedSeededRandom seeded(7);
  std::map<std::string, int> kept;
  for (int round = 0; round < 3000; ++round) {
    APMMonitoringSampledData record;
    for (const char* key : {"a", "b", "c"})
      record.insertOrUpdateSampledDataWithKey(key, "");
    const Value data = record.sampledData();
    EXPECT_EQ(data.asList()[1], Value(3));
    ++kept[data.asList()[2].asString()];
  }
  for (const auto& [key, count] : kept)
    EXPECT_NEAR(count, 1000, 150) << key;
  EXPECT_EQ(kept.size(), 3u);
}

// A record given back by a bundle that was not stored joins the one begun since: the reports of
// both count, each kept one survives in proportion to its count, and the record is due as soon
// as the older was.
TEST(APMMonitorHealthRecord, ARecordGivenBackCountsWithTheOneBegunSince) {
  platform::ScopedSeededRandom seeded(11);
  const Value givenBack = APMMonitoringSampledData::sampledDataEntryWithKey("a", 100, "ca", 1);
  int keptGivenBack = 0;
  for (int round = 0; round < 4000; ++round) {
    APMMonitoringSampledData record;
    for (int offer = 0; offer < 3; ++offer)
      record.insertOrUpdateSampledDataWithKey("b", "cb");
    record.mergeSampledData(givenBack);
    const Value data = record.sampledData();
    const auto& merged = data.asList();
    EXPECT_EQ(merged[1], Value(4));
    EXPECT_EQ(merged[3], Value::date(100));
    if (merged[2].asString() == "a") {
      ++keptGivenBack;
      EXPECT_EQ(merged[0], Value("ca"));
    }
  }
  EXPECT_NEAR(keptGivenBack, 1000, 150);

  // Alone it is the record again; an invalid one changes nothing.
  APMMonitoringSampledData empty;
  empty.mergeSampledData(givenBack);
  EXPECT_EQ(empty.sampledData(), givenBack);
  empty.mergeSampledData(Value::list({"ctx", 1, "key"}));
  EXPECT_EQ(empty.sampledData(), givenBack);
}

TEST(APMMonitorHealthRecord, KeysAndDispatchText) {
  EXPECT_EQ(APMMonitor::monitoringDataKeyWithMessage("Failed to delete database. Error", 1, 111500),
            "1E_111500:Failed to delete database. Error");
  EXPECT_EQ(APMMonitor::monitoringDataKeyWithMessage("m", 5, 111500), "1W_111500:m");
  EXPECT_EQ(APMMonitor::monitoringDataKeyWithMessage("m", 9, 111500), "1?_111500:m");
  EXPECT_EQ(APMMonitoringSampledData::monitoringURLParamWithKey("k", 2, ""), "2:k");
  EXPECT_EQ(APMMonitoringSampledData::monitoringURLParamWithKey("k", 2, "c"), "2:k:c");
}

}  // namespace
