/*
 * Registers the probe commands for the monitor, the persisted configuration and the scheduler's
 * worker queue, and installs a tap that prints each monitor report. The commands run through the
 * session, while reports arrive through the tap, which adds them to the capture buffer when a
 * capture is active and then prints them. Commands that cause queued work wait for the monitor's
 * queue before they answer where the reply or the order of output depends on it. The tap holds a
 * reference to the session, so the session must live until the finisher removes the tap.
 */
#include "tools/measurement-probe/storage_commands.h"

#include <mutex>
#include <utility>

#include "measurement/storage/apm_monitor.h"
#include "measurement/storage/apm_persisted_config.h"
#include "measurement/storage/apm_scheduler.h"
#include "platform/core/exception.h"
#include "platform/dispatch/testing/test_environment.h"
#include "zevevidi/utilities/gul_logger.h"

namespace lumora::probe {

namespace {

// Throws for a missing instance as well as for one without its defaults store, so callers may use
// the result and its userDefaults() without a test.
std::shared_ptr<APMPersistedConfig> config() {
  auto shared = APMPersistedConfig::sharedInstance();
  if (!shared || !shared->userDefaults()) {
    throw ProbeInputError("the persisted configuration could not be opened");
  }
  return shared;
}

std::shared_ptr<APMScheduler> scheduler() {
  // Created on first use and shared by all worker commands. The heap-held pointer is never
  // deleted, so no destructor runs for it at process exit.
  static auto* shared = new std::shared_ptr<APMScheduler>(
      APMScheduler::initWithWorkerQueueLabel(APMSchedulerWorkerQueueLabel));
  return *shared;
}

Json monitorState() {
  auto monitor = APMProcessMonitor();
  return Json{{"debugMode", monitor->isDebugModeEnabled()},
              {"verboseLogging", monitor->isVerboseLoggingEnabled()},
              {"deferToFIRLogger", monitor->deferToFIRLogger()},
              {"encodeContexts", monitor->encodeContexts()},
              {"logLevel", monitor->logLevel()},
              {"logTag", monitor->logTag()},
              {"loggerLevel", static_cast<int>(GULGetLoggerLevel())}};
}

using Switch = void (APMMonitor::*)(bool);
// Builds a command from a member function pointer, so the three switches share one body. "enabled"
// defaults to true: {"op": "setDebugMode"} alone turns the mode on.
ProbeSession::Command monitorSwitch(Switch change) {
  return [change](const Json& command) {
    auto monitor = APMProcessMonitor();
    (monitor.get()->*change)(boolField(command, "enabled", true));
    // Lets work already on the monitor's queue finish before the state is read for the reply.
    monitor->waitForMonitorQueue();
    return monitorState();
  };
}

// Reports collected for a command that answers them with its result.
struct ReportCapture {
  // Guards both other fields, since the tap need not run on the thread that begins and ends a
  // capture.
  std::mutex mutex;
  bool active = false;
  Json reports = Json::array();
};

ReportCapture& capture() {
  // Never deleted, so a report that comes during process exit still finds a valid mutex.
  static auto* shared = new ReportCapture();
  return *shared;
}

}  // namespace

void beginReportCapture() {
  std::lock_guard lock(capture().mutex);
  capture().active = true;
  // Drops whatever an earlier capture left behind if it was never ended.
  capture().reports = Json::array();
}

Json endReportCapture() {
  std::lock_guard lock(capture().mutex);
  capture().active = false;
  // Hands over the collected pairs and leaves an empty array, so a second call without a new begin
  // answers []. It does not wait for the monitor's queue; a caller that needs the reports still
  // queued has to wait first.
  return std::exchange(capture().reports, Json::array());
}

void registerStorageCommands(ProbeSession& session) {
  APMMonitor::setReportTap([&session](std::int64_t level, std::int64_t code,
                                      const std::string& message,
                                      const platform::ValueList& contexts) {
    {
      // The lock ends with this block, before the line is built and printed, so the capture mutex
      // is never held together with the session's output mutex.
      std::lock_guard lock(capture().mutex);
      if (capture().active) capture().reports.push_back(Json::array({level, code}));
    }
    Json line{{"op", "report"}, {"level", level}, {"code", code}, {"message", message}};
    if (!contexts.empty()) line["contexts"] = jsonFromValue(platform::Value(contexts));
    session.print(line);
  });

  // Monitor.
  session.add("log", [](const Json& command) {
    platform::ValueList contexts;
    if (const auto found = command.find("contexts"); found != command.end()) {
      if (!found->is_array()) throw ProbeInputError("\"contexts\" must be a list");
      for (const auto& item : *found)
        contexts.push_back(valueFromJson(item));
    }
    // All fields are read before the monitor is called, so a command with a bad field logs
    // nothing.
    const std::int64_t level = integerField(command, "level");
    const std::int64_t code = integerField(command, "code");
    const std::string message = stringField(command, "message");
    auto monitor = APMProcessMonitor();
    monitor->logWithLevel(level, code, message, contexts);
    // The queue is drained before returning, so what this call queued is done before the reply
    // line is printed.
    monitor->waitForMonitorQueue();
    return Json(nullptr);
  });
  session.add("monitor", [](const Json&) { return monitorState(); });
  session.add("setDebugMode", monitorSwitch(&APMMonitor::setDebugModeEnabled));
  session.add("setVerboseLogging", monitorSwitch(&APMMonitor::setVerboseLoggingEnabled));
  session.add("setSZTMDebugMode", monitorSwitch(&APMMonitor::setSZTMDebugModeEnabled));
  session.add("setEncodeContexts", [](const Json& command) {
    APMProcessMonitor()->setEncodeContexts(boolField(command, "enabled", true));
    return monitorState();
  });
  session.add("setLogTag", [](const Json& command) {
    APMProcessMonitor()->setLogTag(stringField(command, "tag"));
    return monitorState();
  });
  session.add("health", [](const Json& command) -> Json {
    // The reports of the commands before this one are in the sample first: a dispatch takes the
    // sample as it is, without waiting for the monitor's queue.
    APMProcessMonitor()->waitForMonitorQueue();
    const auto text = APMProcessMonitor()->monitoringDataForDispatchWithSamplePeriod(
        numberField(command, "period"),
        command.contains("lastSampled") ? numberField(command, "lastSampled") : 0.0);
    // An absent text is answered as null, not as an error.
    return text ? Json(*text) : Json(nullptr);
  });
  session.add("clearMonitoring", [](const Json&) {
    APMProcessMonitor()->clearMonitoringData();
    return Json(nullptr);
  });

  // Persisted configuration.
  session.add("configGet", [](const Json& command) {
    return jsonFromValue(config()->objectForKey(stringField(command, "key")));
  });
  session.add("configSet", [](const Json& command) {
    auto shared = config();
    const std::string key = stringField(command, "key");
    shared->setObject(valueFromJson(requiredField(command, "value")), key);
    shared->scheduleSynchronizeToDisk();
    // Reads the key back, so the reply shows what the configuration now holds and not merely what
    // was sent.
    return jsonFromValue(shared->objectForKey(key));
  });
  session.add("configContents", [](const Json&) {
    return jsonFromValue(platform::Value(config()->userDefaults()->contents()));
  });
  session.add("midnightOffset", [](const Json&) { return Json(config()->midnightOffset()); });
  session.add("measurementEnabledState", [](const Json& command) {
    auto shared = config();
    // Without "state" the command only reads; with it, the answer is the value read after the
    // change.
    if (command.contains("state"))
      shared->setMeasurementEnabledState(integerField(command, "state"));
    return Json(shared->measurementEnabledState());
  });
  session.add("configClear", [](const Json&) {
    config()->clearValues();
    return Json(nullptr);
  });

  // Worker queue.
  session.add("worker", [](const Json& command) {
    const std::string blockID = command.contains("blockID") ? stringField(command, "blockID")
                                                            : std::string("MeasurementProbe:1");
    const bool raise = boolField(command, "throw", false);
    // Shared with the block by pointer because the block is copied into the scheduler, and a plain
    // local copied with it would not show the change here. When "throw" is set the exception comes
    // before the assignment, so the flag stays false.
    auto ran = std::make_shared<bool>(false);
    const auto block = [raise, ran] {
      if (raise) throw platform::Exception(platform::kInternalInconsistencyException, "probe");
      *ran = true;
    };
    if (boolField(command, "sync", false)) {
      scheduler()->dispatchSyncOnWorkerQueueBlockID(blockID, block);
    } else {
      scheduler()->scheduleOnWorkerQueueBlockID(blockID, block);
      // An empty block run synchronously behind the scheduled one. It relies on the queue running
      // blocks in order, so that *ran is read after the scheduled block has finished.
      scheduler()->workerQueue()->sync([] {});
    }
    APMProcessMonitor()->waitForMonitorQueue();
    return Json{{"ran", *ran}};
  });
  session.add("workerGuard", [](const Json& command) {
    // Called directly and not through the scheduler, so the check sees the thread that handles
    // commands.
    return Json(APMScheduler::checkOnBackgroundThreadWithMethodName(
        command.contains("method") ? stringField(command, "method") : std::string()));
  });

  // Does not use config(), which throws: finishers run outside the catch in handle().
  session.addFinisher([] {
    // A change still queued, or waiting for its timed write, reaches the file before the probe
    // exits.
    if (auto shared = APMPersistedConfig::sharedInstance()) shared->flushPendingChanges();
    // Waits before the tap is removed, so that reports queued up to here, those of the flush
    // included, are still printed.
    APMProcessMonitor()->waitForMonitorQueue();
    APMMonitor::setReportTap(nullptr);
  });
}

}  // namespace lumora::probe
