// APMMonitor: the one logging channel of the measurement side. Every report has a level (0-8),
// a message code (block x 1000 + serial, printed "I-ACS%06ld"), a text and optional contexts.
// Per level the monitor prints the report through the platform logger (APMASLLogger over
// GULOSLogBasic), feeds it to the health sample (APMMonitoringSampledData), or both. It owns the
// debug-mode and verbose-logging switches that process arguments and a stored preference turn
// on, and renders contexts plainly or in a privacy-preserving encoded form.
//
// Threads: reports and switches may come from any thread; the decisions are made on the
// caller's thread (the switch flags are atomics), console writes and health-sample updates run
// in order on the serial queue "APMMonitorQueue". The health sample is changed there too, under
// a lock of its own that an upload's dispatch takes from the measurement worker. The stored
// health record is written by that queue, and by a dispatch on the worker (see
// takeMonitoringDataForDispatchWithSamplePeriod), one writer at a time. Nothing on that queue
// reports back into the monitor. Blocks on the queue hold the monitor weakly.
// Locks: recordWriteMutex_ is taken before sampleMutex_; mutex_ (the log tag) is taken alone.
//
// The health sample reaches the monitor's preference file at most once per
// APMMonitorSampleWriteInterval: a report after a quiet interval writes at once, the reports
// that follow within it are written together when it ends. A flood of monitorable reports thus
// costs one file write a second, not one a report. What is still unwritten is written when the
// monitor goes, and, for the process-wide monitor, by the host's orderly exit within its bound.
// A sample taken for a bundle leaves the stored record at once, whatever the queue holds.
//
// The process-wide monitor is reached through APMProcessMonitor().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/storage/apm_monitoring_sampled_data.h"
#include "platform/core/value.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sequence_checker.h"
#include "zevevidi/utilities/gul_logger.h"

class APMUserDefaults;

inline constexpr const char* APMLogSubsystem = "com.ziriza.zevevidi.analytics";
inline constexpr const char* APMMonitorLoggingTag = "<DevAzerirerize>";
inline constexpr const char* APMMonitorLogTagOptionKey = "app_measurement_log_tag";
inline constexpr const char* APMPersistedConfigDebugModeKey = "/ziriza/measurement/debug_mode";
inline constexpr const char* APMPersistedConfigVerboseLoggingKey =
    "/ziriza/measurement/verbose_logging";
inline constexpr const char* APMUserDefaultsHealthMonitorKey = "/ziriza/measurement/health_monitor";
inline constexpr const char* APMUserDefaultsMonitorMigrationStateKey =
    "/ziriza/measurement/monitor_migration_state";
inline constexpr std::int64_t APMMonitorMigrationStateCopied = 1;
inline constexpr std::int64_t APMMonitorMigrationStateComplete = 2;
// Seconds of clock time between two writes of the health sample to the preference file.
inline constexpr double APMMonitorSampleWriteInterval = 1.0;
// The measurement library version the monitor's keys and the health texts carry.
inline constexpr std::int64_t APMMeasurementLibraryVersion = 111500;

// "I-ACS" and the code in six digits: 30001 is "I-ACS030001".
std::string APMMessageCodeText(std::int64_t code);
// A double as a 64-bit integer: truncated toward zero, saturated at the range, NaN gives 0.
std::int64_t APMSaturatingInt64(double value);

// An exception caught at a block boundary, carried as a monitor context.
class APMExceptionContext : public platform::Object {
 public:
  APMExceptionContext(std::string theName, std::string theReason,
                      std::vector<std::string> theCallStackSymbols = {})
      : name(std::move(theName)), reason(std::move(theReason)),
        callStackSymbols(std::move(theCallStackSymbols)) {}
  // From the exception in flight inside a catch block.
  static std::shared_ptr<APMExceptionContext> fromCurrentException();

  std::string className() const override { return "NSException"; }
  std::string debugDescription() const override { return reason; }

  const std::string name;
  const std::string reason;
  const std::vector<std::string> callStackSymbols;
};

// The console sink of the monitor.
class APMLogging {
 public:
  virtual ~APMLogging() = default;
  virtual void logMessage(const std::string& message, const std::string& logTag,
                          std::int64_t messageCode, std::int64_t logLevel) = 0;
};

// Writes through the platform logger: "%" doubled (the logger formats the text), the level
// mapped, the code as "I-ACS%06ld", forced for level 7.
class APMASLLogger : public APMLogging {
 public:
  void logMessage(const std::string& message, const std::string& logTag, std::int64_t messageCode,
                  std::int64_t logLevel) override;
  static GULLoggerLevel GULLoggerLevelFromLogLevel(std::int64_t logLevel);
};

class APMMonitor : public std::enable_shared_from_this<APMMonitor> {
 public:
  // Nominal level 6 and a new APMASLLogger.
  static std::shared_ptr<APMMonitor> initWithLibraryVersion(std::int64_t libraryVersion);
  // Reads the switches from the process arguments and the stored preferences (not in a store
  // build) and starts loading the health sample on the monitor queue.
  static std::shared_ptr<APMMonitor> initWithLogLevel(std::int64_t logLevel,
                                                      std::shared_ptr<APMLogging> logger,
                                                      std::int64_t libraryVersion);
  ~APMMonitor();

  // The central entry; any thread. A null context stands for a missing one.
  void logWithLevel(std::int64_t level, std::int64_t messageCode, std::string_view message,
                    const platform::ValueList& contexts = {});

  void setDebugModeEnabled(bool enabled);
  bool isDebugModeEnabled() const { return debugModeEnabled_; }
  void setSZTMDebugModeEnabled(bool enabled);
  void setVerboseLoggingEnabled(bool enabled);
  bool isVerboseLoggingEnabled() const { return verboseLoggingEnabled_; }
  void setEncodeContexts(bool encode) { encodeContexts_ = encode; }
  bool encodeContexts() const { return encodeContexts_; }
  void setLogTag(std::string tag);
  std::string logTag() const;
  void setLogLevel(std::int64_t level) { logLevel_ = level; }
  std::int64_t logLevel() const { return logLevel_; }
  bool deferToFIRLogger() const { return deferToFIRLogger_; }
  std::int64_t libraryVersion() const { return libraryVersion_; }

  bool isLoggableLevel(std::int64_t level) const;
  // Whether a report at `level` reaches anything (the report tap, the console, the health
  // sample): a caller may leave out contexts that are costly to build when it does not.
  bool isReportedLevel(std::int64_t level) const;
  void logToConsole(std::int64_t messageCode, std::string text, std::int64_t level);

  // Health sample. A bundle takes it inside its database transaction, on the measurement
  // worker, under the sample's own lock and never through the monitor queue: a monitor whose
  // console is behind would otherwise hold the worker and the shared database's lock. Until the
  // monitor queue has read the stored sample there is none to send (a later bundle takes it).
  //
  // What a bundle takes leaves the stored record before the call returns, written by the caller's
  // thread (waiting at most for a record write already under way on the queue, never for a
  // console line), so that once the bundle commits no later start finds it there and sends it
  // again. A bundle that does not commit gives what it took back; a process that ends between
  // the two loses that one sample rather than sending it twice.
  struct MonitoringDataDispatch {
    std::string text;        // what the bundle carries
    platform::Value record;  // the record taken, in its stored form; null for "0:"
    std::uint64_t sampleGeneration = 0;
  };
  std::optional<MonitoringDataDispatch>
  takeMonitoringDataForDispatchWithSamplePeriod(double samplePeriod, double lastSampledTimestamp);
  // The bundle that took `dispatch` was not stored: its record joins the sample again (as if its
  // reports had been offered to it), and the stored record holds them again. Nothing when the
  // sample was cleared since it was taken.
  void returnMonitoringDataOfDispatch(const MonitoringDataDispatch& dispatch);
  // A take for a caller with no transaction of its own, for which the dispatch is final.
  std::optional<std::string> monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                       double lastSampledTimestamp);
  // Waits for the monitor queue.
  void clearMonitoringData();
  // The health record as stored, read on the monitor queue (null when there is none).
  platform::Value sampledDataForTesting();
  // Waits until every block queued on the monitor queue so far has run.
  void waitForMonitorQueue();
  // For the exit path, which may wait on the main loop: writes the health sample now if it
  // changed since its last write, after every block queued so far, waiting for that until the
  // clock's uptime reaches `deadline` at most (not at all once it has passed). True when it ran;
  // false when the deadline came first, after one error line saying how many reports the stored
  // record and the console were still missing. The write stays queued behind the backlog.
  bool flushMonitoringData(double deadline);

  // Observes every report made through the central entry of any monitor, before any
  // filtering, on the reporting thread; process-wide, so reports made while a monitor is built
  // are seen too. Used by the measurement probe to show silent reports as well.
  using ReportTap =
      std::function<void(std::int64_t level, std::int64_t code, const std::string& message,
                         const platform::ValueList& contexts)>;
  static void setReportTap(ReportTap tap);

  static std::optional<std::string> logLevelDescriptionFromLogLevel(std::int64_t level);
  static bool isSilentLevel(std::int64_t level);
  static bool isMonitorableLevel(std::int64_t level);
  static std::string stringWithLogMessage(std::string_view message, std::int64_t level,
                                          const platform::ValueList& contexts, bool encodeContexts);
  static std::string encodedStringWithContextArray(const platform::ValueList& contexts,
                                                   bool insertSpaces);
  static std::string encodedStringWithContextObject(const platform::Value& context);
  // The first call-stack frame naming a measurement symbol, else the exception's name.
  static std::optional<std::string>
  lastAPMSymbolFromException(const APMExceptionContext* exception);
  static std::string monitoringDataKeyWithMessage(std::string_view message, std::int64_t level,
                                                  std::int64_t libraryVersion);

  APMMonitor(std::int64_t logLevel, std::shared_ptr<APMLogging> logger,
             std::int64_t libraryVersion);

 private:
  // Builds the process-wide monitor in two steps (the object, then start()), so that a report
  // made on the building thread while it starts reaches the monitor being started.
  friend std::shared_ptr<APMMonitor> APMProcessMonitor();

  void start();
  void insertOrUpdateMonitoringDataWithMessage(std::string_view message, std::string encodedContext,
                                               std::int64_t level);
  // Monitor-queue steps.
  void migrateMonitorDataOnMonitorQueue();
  void loadMonitoringDataFromUserDefaultsOnMonitorQueue();
  void saveMonitoringDataToUserDefaultsOnMonitorQueue();
  // After a change of the sample: writes it now when the last write is an interval old, else
  // makes sure one write is due when the interval ends.
  void scheduleMonitoringDataSaveOnMonitorQueue();
  // Monitor queue (or the monitor's last owner): writes the record and notes the write's time.
  void writeMonitoringData();
  // Any thread: writes the sample as it is now to the stored record.
  void writeStoredRecord();

  const std::shared_ptr<APMLogging> logger_;
  const platform::QueuePtr monitorQueue_;
  const std::int64_t libraryVersion_;
  const std::shared_ptr<APMUserDefaults> monitorUserDefaults_;
  std::atomic<std::int64_t> logLevel_;
  std::atomic<bool> deferToFIRLogger_{false};
  std::atomic<bool> debugModeEnabled_{false};
  std::atomic<bool> verboseLoggingEnabled_{false};
  std::atomic<bool> encodeContexts_{false};

  mutable std::mutex mutex_;  // guards logTag_
  std::string logTag_ = APMMonitorLoggingTag;

  platform::SequenceChecker monitorSequence_;  // bound to the monitor queue
  // Held across one write of the stored record, from the sample's copy to the file: the queue
  // and a dispatch both write it, and a copy taken before a dispatch must never reach the file
  // after the dispatch's own write.
  std::mutex recordWriteMutex_;
  // The health sample, and whether the stored one has been read into it: changed on the monitor
  // queue, and taken by a dispatch on the measurement worker, each under this lock, held only
  // for the sample's own steps in memory (never for a console line or a file write).
  mutable std::mutex sampleMutex_;
  APMMonitoringSampledData monitoringSampledData_;  // sampleMutex_
  bool sampleLoaded_ = false;                       // sampleMutex_
  // Counts the loads of the stored sample (a clearing is one): a record taken before one does
  // not come back after it.
  std::uint64_t sampleGeneration_ = 0;  // sampleMutex_
  // Monitor queue only: whether the sample changed since it was last written, whether a timed
  // write is queued, and the clock uptime of the last write.
  bool monitoringDataUnsaved_ = false;
  bool monitoringDataSaveScheduled_ = false;
  std::optional<double> lastMonitoringDataSave_;
  // What an exit cut short would lose, read by the exit path while the queue runs: monitorable
  // reports the stored record does not hold yet (queued, or taken into the sample since its last
  // write), and console lines queued but not yet printed. `reportsTakenSinceWrite_` is the
  // part of `unwrittenReports_` already in the sample.
  std::atomic<std::int64_t> unwrittenReports_{0};
  std::atomic<std::int64_t> unprintedConsoleLines_{0};
  std::int64_t reportsTakenSinceWrite_ = 0;  // sampleMutex_
};

// The process-wide monitor (library version 111500), created once, on first use. The engine's
// monitor accessor answers this one. Callers racing the first use wait until the one monitor is
// started and all get it; the building thread itself (whose start-up reads preferences and file
// locations, which may report) gets the monitor being started. No lock is held while it starts.
std::shared_ptr<APMMonitor> APMProcessMonitor();
// Writes the process-wide monitor's health sample now if it waits for its timed write, waiting
// for the monitor's queue until the clock's uptime reaches `deadline` at most (see
// flushMonitoringData). The host's orderly exit calls it while the queues and preferences it
// needs still run, with what is left of its bound; a process that ends without it loses at most
// the last interval's counts. False when the deadline came first: the monitor's queue may still
// be running.
bool APMFlushProcessMonitor(double deadline);
// Test support: replaces the process-wide monitor (null makes the next use create a new one).
void APMSetProcessMonitorForTesting(std::shared_ptr<APMMonitor> monitor);
