/*
 * Runs the experiments client's background work: it opens the snapshot database, decides when to
 * ask the service for experiments, sends the request and stores the reply. Work is funnelled onto
 * one worker queue, where the database and the schedule are used. Starting reads the stored
 * snapshots, hands them to the delegate and sets an alarm; the alarm fetches or postpones, and
 * both paths end by scheduling again. The success, failure and backoff times that steer the
 * schedule live in persisted storage, so they outlast the process. Public operations capture the
 * manager weakly and do nothing once it is gone.
 */
#include "measurement/experiments/apme_task_manager.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "measurement/experiments/apme_experiment_request_builder.h"
#include "measurement/experiments/apme_manager.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/storage/apm_alarm.h"
#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_scheduler.h"
#include "measurement/storage/apm_user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/url.h"
#include "zevevidi/utilities/gul_gzip.h"
#include "zevevidi/utilities/gul_network.h"
#include "zevevidi/utilities/gul_service_url.h"

namespace {

namespace field = apmpb_field;
using platform::Value;

// Tolerance for treating a time as zero, which here means "not set" or "no further attempt".
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

void report(std::int64_t level, std::int64_t code, std::string_view message,
            const platform::ValueList& contexts = {}) {
  APMEManager::monitor()->logWithLevel(level, code, message, contexts);
}

double now() {
  return platform::Clock::current().now();
}

Value errorValue(const platform::ErrorPtr& error) {
  return error ? Value(error) : Value();
}

Value snapshotsValue(const APMETaskManager::Snapshots& snapshots) {
  platform::ValueList list;
  for (const auto& snapshot : snapshots)
    list.emplace_back(platform::ObjectPtr(snapshot));
  return Value(std::move(list));
}

// An exception_ptr cannot be inspected directly, so it is rethrown here and caught by type.
// Anything not derived from std::exception gets a fixed text.
std::string exceptionText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// A non-empty environment value overrides the default. Trailing slashes are cut because the
// endpoint path is appended with its own leading slash: a base ending in "/" would otherwise give
// "//sdk-exp".
std::string APMEExperimentServiceBaseURL() {
  auto base = platform::Environment::current()
                  ->nonEmpty("LUMORA_EXPERIMENTS_URL")
                  .value_or(APMEExperimentServiceDefaultURL);
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base;
}

// Despite its name this gives a complete URL, base plus path, and fetchExperiments() posts to it
// as it stands.
std::string APMEExperimentServiceEndPointHostName() {
  return APMEExperimentServiceBaseURL() + "/sdk-exp";
}

// Gives a bare host, unlike the endpoint function above. When the configured base does not parse
// or has no host, the default's host is used; the default constant must therefore stay a parseable
// URL, because its parse result is dereferenced directly.
std::string APMEExperimentServiceReachabilityHostName() {
  const auto url = platform::URL::parse(APMEExperimentServiceBaseURL());
  if (url && url->host() && !url->host()->empty()) return *url->host();
  return platform::URL::parse(APMEExperimentServiceDefaultURL)->host().value_or("");
}

// ---------------------------------------------------------------------------------------------
// Construction

std::shared_ptr<APMETaskManager> APMETaskManager::init() {
  // The alarm is built on the same queue the manager works on, since its block leads to code that
  // checks for the worker sequence. The queue is therefore copied into the alarm first and moved
  // into the manager last.
  auto queue = platform::makeSerialQueue(APMEWorkerQueueLabel);
  auto alarm = APMAlarm::initWithDispatchQueue(queue, APMEManagerAlarmName);
  auto network = GULNetwork::initWithReachabilityHost(APMEExperimentServiceReachabilityHostName());
  auto storage = APMUserDefaults::initWithSuiteName(std::string(APMExperimentSuiteName));
  return initWithQueue(std::move(queue), std::move(alarm), std::move(network), std::move(storage),
                       APMFilePathForDatabaseName(APMEDatabaseFileName), now());
}

std::shared_ptr<APMETaskManager>
APMETaskManager::initWithQueue(platform::QueuePtr queue, std::shared_ptr<APMAlarm> alarm,
                               std::shared_ptr<GULNetwork> network,
                               std::shared_ptr<APMUserDefaults> persistedStorage,
                               std::string databasePath, double initTimestamp) {
  // The manager has to be owned by a shared_ptr. On an object without one, weak_from_this() gives
  // an empty pointer, and every queued block would return without doing anything.
  return std::make_shared<APMETaskManager>(std::move(queue), std::move(alarm), std::move(network),
                                           std::move(persistedStorage), std::move(databasePath),
                                           initTimestamp);
}

APMETaskManager::APMETaskManager(platform::QueuePtr queue, std::shared_ptr<APMAlarm> alarm,
                                 std::shared_ptr<GULNetwork> network,
                                 std::shared_ptr<APMUserDefaults> persistedStorage,
                                 std::string databasePath, double initTimestamp)
    : alarm_(std::move(alarm)), network_(std::move(network)),
      persistedStorage_(std::move(persistedStorage)), workerQueue_(std::move(queue)),
      databasePath_(std::move(databasePath)), initializationTimestamp_(initTimestamp) {}

// Returns a strong reference, so the listener stays alive during the call made on it. The mutex is
// released on return, before that call, so a callback may use setDelegate() without deadlocking.
std::shared_ptr<APMETaskManagerDelegate> APMETaskManager::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

void APMETaskManager::setDelegate(std::weak_ptr<APMETaskManagerDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

// ---------------------------------------------------------------------------------------------
// Queue helpers

void APMETaskManager::dispatchAsyncOnWorkerQueue(std::function<void()> block) {
  workerQueue_->async([block = std::move(block)] {
    try {
      block();
    } catch (...) {
      report(APMLogLevelErrorConsoleAndSample, 820026, "Exception on async worker queue",
             {Value(exceptionText(std::current_exception()))});
    }
  });
}

// The exception is caught inside the block, carried out in `failure` and rethrown on the calling
// thread, so it does not pass through the queue's own code. The caller sees it after it has been
// reported.
void APMETaskManager::dispatchSyncOnWorkerQueue(const std::function<void()>& block) {
  std::exception_ptr failure;
  workerQueue_->sync([&] {
    try {
      block();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) {
    report(APMLogLevelErrorConsoleAndSample, 820027, "Exception on sync worker queue",
           {Value(exceptionText(failure))});
    std::rethrow_exception(failure);
  }
}

// ---------------------------------------------------------------------------------------------
// Start

void APMETaskManager::startTaskManager() {
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak] {
    if (auto self = weak.lock()) self->startTaskManagerOnWorkerQueue();
  });
}

// The order matters: fetchAllSnapshotsOnWorkerQueue() uses database_ without a null check, so the
// field is set first. Scheduling comes last, so the delegate hears of the stored snapshots before
// an alarm is set. The other operations treat a null database_ as "not started".
void APMETaskManager::startTaskManagerOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("startTaskManagerOnWorkerQueue");
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  auto database = APMEDatabase::initWithPath(databasePath_);
  // Without its database the experiments client stays idle for the rest of the process.
  if (!database) return;
  database_ = std::move(database);
  fetchAllSnapshotsOnWorkerQueue();
  scheduleFetchingExperimentsOnWorkerQueue();
}

// Cleans up and activates in one transaction, then reads the three sets for the delegate. When the
// transaction does not commit, nothing is read and the delegate is not called, but
// startTaskManagerOnWorkerQueue() still goes on to schedule a fetch.
void APMETaskManager::fetchAllSnapshotsOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("fetchAllSnapshotsOnWorkerQueue");
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  const auto database = database_;
  const bool committed = database->performTransaction([&database] {
    platform::ErrorPtr error;
    // A step counts as failed only when it returns false and also sets an error. False without an
    // error lets the transaction continue.
    if (!database->deleteStaleActivatedSnapshots(&error) && error) {
      report(APMLogLevelErrorConsoleAndSample, 820006,
             "Cannot delete stale activated snapshots. Error", {errorValue(error)});
      return false;
    }
    error.reset();
    if (!database->activatePendingSnapshotsAutomatically(&error) && error) {
      report(APMLogLevelErrorConsoleAndSample, 820007,
             "Cannot activate pending snapshots automatically. Error", {errorValue(error)});
      return false;
    }
    return true;
  });
  if (!committed) {
    report(APMLogLevelErrorSampleOnly, 820008, "Failed to start the task manager");
    return;
  }
  report(APMLogLevelVerbose, 820009, "Successfully start the task manager");
  const auto listener = delegate();
  if (!listener) return;
  // Reports a failed read and passes the result through, so a failure in one set reaches the
  // delegate as nullopt while the other two are still read and delivered.
  const auto read = [](std::optional<Snapshots> snapshots, const platform::ErrorPtr& error,
                       std::int64_t code, const char* message) {
    if (!snapshots && error) report(APMLogLevelErrorSampleOnly, code, message, {errorValue(error)});
    return snapshots;
  };
  platform::ErrorPtr error;
  auto activated = database->fetchAllActivatedSnapshots(&error);
  activated =
      read(std::move(activated), error, 820010, "Error in fetching all activated snapshots. Error");
  // Cleared before the next read, so that an earlier error is not reported under the next read's
  // code.
  error.reset();
  auto pending = database->fetchAllPendingSnapshots(&error);
  pending =
      read(std::move(pending), error, 820011, "Error in fetching all pending snapshots. Error");
  error.reset();
  auto launched = database->fetchAllLaunchedSnapshots(&error);
  launched =
      read(std::move(launched), error, 820012, "Error in fetching all launched snapshots. Error");
  listener->taskManager_didStartWithActivatedSnapshots(*this, activated, pending, launched);
}

// ---------------------------------------------------------------------------------------------
// Schedule

double APMETaskManager::fetchTimeFromLastSuccessfulTimestamp(double lastSuccess,
                                                             double lastFailure) {
  const double current = now();
  // A success recorded in the future (the clock was moved back) counts as that long ago.
  const double success = current - std::fabs(lastSuccess - current);
  double base = success + APMEFetchIntervalInSeconds;
  if (!hasMadeInitialFetch_) {
    hasMadeInitialFetch_ = true;
    return std::max(base, current + APMEInitialDelayTimeIntervalInSeconds);
  }
  // No failure since the last success: the next fetch is simply one regular interval after that
  // success.
  if (!(lastFailure > 0)) return base;
  // Without any success, base would lie near the start of the epoch and the retry steps would fall
  // before the last failure. Counting from the manager's creation gives them a usable origin.
  if (success == 0) base = initializationTimestamp_;
  double time = base;
  // The waits double and add up: with retry interval R the candidates are base + R, base + 3R,
  // base + 7R and so on. The first one after the last failure wins, so a failure at base + 2R
  // skips the first candidate and gives base + 3R.
  for (int i = 0; i < APMERetryCount; ++i) {
    time += APMEFetchRetryIntervalInSeconds * std::pow(2.0, i);
    if (time > lastFailure) return time;
  }
  return 0;
}

// Turns the stored times into one alarm. It must run on the worker queue, and the paths that
// change those times call it afterwards, once the new values are in storage.
void APMETaskManager::scheduleFetchingExperimentsOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("scheduleFetchingExperimentsOnWorkerQueue");
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  const double success =
      persistedStorage_->doubleForKey(Value(APMExperimentFetchSuccessTimestampKey));
  const double failure =
      persistedStorage_->doubleForKey(Value(APMExperimentFetchFailureTimestampKey));
  double next = fetchTimeFromLastSuccessfulTimestamp(success, failure);
  // 0 is the "retries used up" answer. No alarm is set, and the success time is cleared, so a
  // later calculation that sees a failure counts its retries from initializationTimestamp_ instead
  // of the old success.
  if (std::fabs(next) < kEpsilon) {
    persistedStorage_->setObject(Value(), Value(APMExperimentFetchSuccessTimestampKey));
    persistedStorage_->synchronize();
    report(APMLogLevelErrorSampleOnly, 820024,
           "Network attempted too many times. Will not schedule new network.");
    return;
  }
  const double current = now();
  const double scheduled = alarm_->scheduledTimestamp().value_or(0);
  // An alarm that is due at the same time or sooner is kept. Only an earlier time goes on to set
  // the alarm again.
  if (scheduled != 0 && next >= scheduled) {
    report(APMLogLevelVerbose, 820017,
           "Do not schedule a fetch task. Task already exists. Will be executed in seconds",
           {Value(scheduled - current)});
    return;
  }
  const double backoff =
      persistedStorage_->doubleForKey(Value(APMExperimentFetchBackoffTimestampKey));
  // Inside the backoff window the fetch is pushed to the window's end but never pulled forward. If
  // the window ends in 50 seconds, a fetch due in 10 waits 50, and one due in 80 still waits 80.
  if (std::fabs(backoff) >= kEpsilon && current - backoff < APMEFetchBackoffIntervalInSeconds) {
    next = std::max(next, backoff + APMEFetchBackoffIntervalInSeconds);
  }
  double delay = next - current;
  // The computed time may already have passed, for example when the last success is older than the
  // interval. The alarm then gets the minimum delay, not zero or a negative one.
  if (delay <= 0) delay = APMEMinimumAlarmDelayInSeconds;
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  alarm_->runAfterDelay(delay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // This block goes to the alarm and not through dispatchAsyncOnWorkerQueue(), so it needs its
    // own handler for exceptions.
    try {
      self->alarmFired();
    } catch (...) {
      report(APMLogLevelErrorConsoleAndSample, 820026, "Exception on async worker queue",
             {Value(exceptionText(std::current_exception()))});
    }
  });
}

void APMETaskManager::alarmFired() {
  const auto listener = delegate();
  const std::optional<bool> wanted =
      listener ? listener->taskManagerShouldFetchExperiments(*this) : std::nullopt;
  // Only an explicit "no" postpones. A missing delegate, or one that gives no answer, leads to a
  // fetch.
  if (wanted && !*wanted) {
    postponeFetchExperiments();
  } else {
    fetchExperiments();
  }
}

// Writes to the store without synchronizing it; callers do that once, after their last change.
void APMETaskManager::removeTimestamps(bool success, bool failureAndBackoff) {
  if (success) persistedStorage_->setObject(Value(), Value(APMExperimentFetchSuccessTimestampKey));
  if (failureAndBackoff) {
    persistedStorage_->setObject(Value(), Value(APMExperimentFetchFailureTimestampKey));
    persistedStorage_->setObject(Value(), Value(APMExperimentFetchBackoffTimestampKey));
  }
}

void APMETaskManager::postponeFetchExperiments() {
  // Postponing is recorded as if a fetch had just succeeded, which moves the next attempt one full
  // interval on. The failure and backoff times go as well, or the retry steps would be used
  // instead of that interval.
  persistedStorage_->setDouble(now(), Value(APMExperimentFetchSuccessTimestampKey));
  removeTimestamps(false, true);
  persistedStorage_->synchronize();
  scheduleFetchingExperimentsOnWorkerQueue();
}

// ---------------------------------------------------------------------------------------------
// Fetch

void APMETaskManager::fetchExperiments() {
  const auto request = APMEExperimentRequestBuilder::sharedInstance()->request();
  // If no request can be built, an empty body is still posted, so the outcome goes through the
  // normal response handling and the next attempt gets scheduled.
  const auto bytes = request ? request->protoBuffer() : std::nullopt;
  report(APMLogLevelVerbose, 820001, "Fetching new experiments. Request",
         {request ? Value(platform::ObjectPtr(request)) : Value()});
  // Without a network (its reachability watch could not start) nothing is sent, and no
  // completion schedules the next attempt.
  if (!network_) return;
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  // The worker queue is passed along for the completion, because handling the response touches the
  // database and ends in scheduling, which checks that it runs on that sequence.
  network_->postURL(APMEExperimentServiceEndPointHostName(), bytes.value_or(platform::Bytes{}),
                    workerQueue_, false,
                    [weak](const platform::HTTPURLResponsePtr& response,
                           const platform::Bytes& data, const platform::ErrorPtr& error) {
                      auto self = weak.lock();
                      if (!self) return;
                      try {
                        // Stays nullopt for an empty body and for one that cannot be inflated. The
                        // response is handled in both cases, since the status code decides the
                        // schedule.
                        std::optional<platform::Bytes> inflated;
                        if (!data.empty()) {
                          platform::ErrorPtr inflateError;
                          // A bounded inflation: an untrusted reply must not grow memory without
                          // bound.
                          inflated = GULGzip::gul_dataByInflatingGzippedData(
                              data, &inflateError, APMEMaximumInflatedResponseLength);
                          if (!inflated && inflateError) {
                            report(APMLogLevelErrorSampleOnly, 820023,
                                   "Cannot inflate downloaded experiment data. Error",
                                   {errorValue(inflateError)});
                          }
                        }
                        self->handleFetchingExperimentsResponse(response, inflated, error);
                      } catch (...) {
                        report(APMLogLevelErrorConsoleAndSample, 820026,
                               "Exception on async worker queue",
                               {Value(exceptionText(std::current_exception()))});
                      }
                    });
}

void APMETaskManager::handleFetchingExperimentsResponse(
    const platform::HTTPURLResponsePtr& response, const std::optional<platform::Bytes>& data,
    const platform::ErrorPtr& error) {
  // No response at all counts as status 0 and so takes the failure path.
  const int status = response ? response->statusCode : 0;
  const double current = now();
  if (status == 200 || status == 204) {
    const auto message = data ? APMPBExperimentResponse::initWithBuffer(*data) : nullptr;
    report(APMLogLevelVerbose, 820003, "Successful fetch. Got network response. Code, data",
           {Value(static_cast<std::int64_t>(status)),
            message ? Value(platform::ObjectPtr(message)) : Value()});
    // The status alone decides that the fetch succeeded, and the time is stored before the body is
    // examined. Clearing the failure and backoff times makes the next fetch follow the regular
    // interval again.
    persistedStorage_->setDouble(current, Value(APMExperimentFetchSuccessTimestampKey));
    removeTimestamps(false, true);
    persistedStorage_->synchronize();
    // A 204 has no body, so `message` is null and both readers return nullopt. The delegate is
    // still told that the fetch finished, with an empty list and an empty map.
    const auto snapshots = experimentSnapshotsFromExperimentResponse(message.get());
    const auto errors = errorsFromExperimentResponse(message.get());
    if (snapshots && !snapshots->empty() && database_) {
      platform::ErrorPtr writeError;
      if (!database_->upsertPendingExperimentSnapshots(*snapshots, &writeError)) {
        report(APMLogLevelErrorConsoleAndSample, 820022,
               "Cannot upsert pending snapshots. Error, snapshots",
               {errorValue(writeError), snapshotsValue(*snapshots)});
      }
    }
    if (const auto listener = delegate()) {
      listener->taskManager_didFinishFetchingExperimentSnapshots(
          *this, snapshots.value_or(Snapshots{}),
          errors.value_or(std::map<std::string, platform::ErrorPtr>{}));
    }
    scheduleFetchingExperimentsOnWorkerQueue();
    return;
  }
  persistedStorage_->setDouble(current, Value(APMExperimentFetchFailureTimestampKey));
  // 503 (service unavailable) and 429 (too many requests) ask the client to hold off. They set the
  // backoff time besides the failure time, and the scheduler then applies the later of the retry
  // time and the end of the backoff window.
  if (status == 503 || status == 429) {
    persistedStorage_->setDouble(current, Value(APMExperimentFetchBackoffTimestampKey));
  }
  persistedStorage_->synchronize();
  // Without a configured service every fetch fails: expected, so a debug line (the host says
  // once at start that the services are not configured).
  report(GULIsUnconfiguredServiceURL(APMEExperimentServiceBaseURL()) ? 7 : 1, 820002,
         "Network fetch failed. Will retry later. Code, error",
         {Value(static_cast<std::int64_t>(status)), errorValue(error)});
  scheduleFetchingExperimentsOnWorkerQueue();
}

// ---------------------------------------------------------------------------------------------
// Reading the reply

std::optional<APMETaskManager::Snapshots>
APMETaskManager::experimentSnapshotsFromExperimentResponse(
    const APMPBExperimentResponse* response) {
  // nullopt means there was no reply to read; a reply that merely holds no usable snapshots gives
  // an empty list.
  if (!response) {
    report(APMLogLevelErrorSampleOnly, 820015,
           "Cannot create experiment snapshots from nil response");
    return std::nullopt;
  }
  std::vector<std::shared_ptr<APMPBSnapshot>> messages;
  for (const auto& element :
       NANOGetArray(response, field::ExperimentResponse::kSnapshots, APMPBSnapshot::classObject())
           .value_or(platform::ValueList{})) {
    if (auto message = element.asObjectOf<APMPBSnapshot>()) messages.push_back(std::move(message));
  }
  // The per-SDK responses are consulted only when the reply's own snapshot list yields nothing, so
  // the two sources are never mixed.
  if (messages.empty()) {
    for (const auto& element : NANOGetArray(response, field::ExperimentResponse::kSdkResponses,
                                            APMPBSdkResponse::classObject())
                                   .value_or(platform::ValueList{})) {
      const auto sdk = element.asObjectOf<APMPBSdkResponse>();
      if (!sdk || !NANOHasField(sdk.get(), field::SdkResponse::kSnapshot)) continue;
      auto message = NANOGetMessage<APMPBSnapshot>(sdk.get(), field::SdkResponse::kSnapshot);
      if (!message) continue;
      const auto name = NANOGetString(sdk.get(), field::SdkResponse::kSdkName);
      // The name in the SDK response takes precedence over the snapshot's own. It also rescues a
      // nested snapshot without a name, which initWithProtobuf() would refuse.
      if (name && !name->empty()) NANOSetString(message.get(), field::Snapshot::kSdkName, *name);
      messages.push_back(std::move(message));
    }
  }
  Snapshots snapshots;
  for (const auto& message : messages) {
    // A refused snapshot is reported and left out, and the others are kept.
    if (auto snapshot = APMESnapshot::initWithProtobuf(message.get())) {
      snapshots.push_back(std::move(snapshot));
    } else {
      report(APMLogLevelErrorSampleOnly, 820016, "Cannot create a snapshot from the proto");
    }
  }
  return snapshots;
}

// Maps SDK names to errors. Entries without a status, with status 0 or without a name are left
// out, and a repeated name keeps the later error.
std::optional<std::map<std::string, platform::ErrorPtr>>
APMETaskManager::errorsFromExperimentResponse(const APMPBExperimentResponse* response) {
  if (!response) return std::nullopt;
  std::map<std::string, platform::ErrorPtr> errors;
  for (const auto& element : NANOGetArray(response, field::ExperimentResponse::kSdkResponses,
                                          APMPBSdkResponse::classObject())
                                 .value_or(platform::ValueList{})) {
    const auto sdk = element.asObjectOf<APMPBSdkResponse>();
    if (!sdk || !NANOHasField(sdk.get(), field::SdkResponse::kStatusCode)) continue;
    const std::int32_t status = NANOGetInt32(sdk.get(), field::SdkResponse::kStatusCode);
    const auto name = NANOGetString(sdk.get(), field::SdkResponse::kSdkName);
    if (status == 0 || !name || name->empty()) continue;
    // Statuses 1, 2 and 3 become -2, -3 and -4. Any other non-zero status, say 7, keeps the
    // general -1.
    std::int64_t code = -1;
    if (status == 1) code = -2;
    if (status == 2) code = -3;
    if (status == 3) code = -4;
    errors[*name] = platform::Error::make(APMEErrorDomain, code);
  }
  return errors;
}

// Empty input has its own report code. Bytes that give no message end in the nil-response report
// of the reader called below.
std::optional<APMETaskManager::Snapshots>
APMETaskManager::experimentSnapshotsFromData(const platform::Bytes& data) {
  if (data.empty()) {
    report(APMLogLevelErrorSampleOnly, 820025,
           "Cannot create experiment snapshots from empty data");
    return std::nullopt;
  }
  const auto message = APMPBExperimentResponse::initWithBuffer(data);
  return experimentSnapshotsFromExperimentResponse(message.get());
}

// ---------------------------------------------------------------------------------------------
// Database operations of the manager

void APMETaskManager::activatePendingSnapshot(std::shared_ptr<APMESnapshot> snapshot,
                                              double timestamp) {
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak, snapshot = std::move(snapshot), timestamp] {
    auto self = weak.lock();
    if (!self) return;
    if (!snapshot) {
      report(APMLogLevelErrorConsoleOnly, 820013, "Cannot activate an empty snapshot");
      return;
    }
    const auto database = self->database_;
    if (!database) return;
    // The inner block captures by reference, which works because performTransaction() runs it
    // before returning. Returning false tells the transaction that the activation failed.
    database->performTransaction([&] {
      platform::ErrorPtr error;
      if (!database->activateSnapshot(snapshot, timestamp, &error) && error) {
        report(APMLogLevelErrorConsoleAndSample, 820014,
               "Cannot activate snapshot for SDK Name. Error",
               {Value(snapshot->SDKName()), errorValue(error)});
        return false;
      }
      return true;
    });
  });
}

// An empty name is refused before the database is touched. As in the other operations, a failure
// is reported and not passed back to the caller.
void APMETaskManager::resetToDefaultsForSDKName(std::string SDKName) {
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak, SDKName = std::move(SDKName)] {
    auto self = weak.lock();
    if (!self) return;
    if (SDKName.empty()) {
      report(APMLogLevelErrorConsoleAndSample, 820018,
             "Cannot reset to defaults for empty SDK name");
      return;
    }
    if (!self->database_) return;
    platform::ErrorPtr error;
    if (!self->database_->deleteActivatedExperimentsOfSDKName(SDKName, &error) && error) {
      report(APMLogLevelErrorConsoleAndSample, 820019,
             "Cannot reset to defaults in the database. SDK Name, error",
             {Value(SDKName), errorValue(error)});
    }
  });
}

// The delegate hears of the snapshots only after they were written. This differs from a fetch,
// where it is told the outcome even if storing the snapshots failed.
void APMETaskManager::upsertPendingSnapshots(Snapshots snapshots) {
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak, snapshots = std::move(snapshots)] {
    auto self = weak.lock();
    if (!self) return;
    if (snapshots.empty()) {
      report(APMLogLevelErrorSampleOnly, 820020, "Cannot upsert empty pending snapshot list");
      return;
    }
    if (!self->database_) return;
    platform::ErrorPtr error;
    if (self->database_->upsertPendingExperimentSnapshots(snapshots, &error)) {
      if (const auto listener = self->delegate())
        listener->taskManager_didUpsertPendingSnapshots(*self, snapshots);
    } else {
      report(APMLogLevelErrorConsoleAndSample, 820021,
             "Cannot upsert pending snapshots into the database. Error", {errorValue(error)});
    }
  });
}

void APMETaskManager::reset() {
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak] {
    auto self = weak.lock();
    if (!self || !self->database_) return;
    self->database_->reset();
    // With every time cleared, the next fetch comes out as one interval after time zero, long
    // past, so the scheduler falls back to the minimum delay and a new fetch follows almost at
    // once. The times must be cleared before scheduling for this to work.
    self->removeTimestamps(true, true);
    self->persistedStorage_->synchronize();
    self->scheduleFetchingExperimentsOnWorkerQueue();
  });
}

// Like reset(), but the database is closed and deleted, and no new fetch is scheduled here.
void APMETaskManager::clearAndDelete() {
  std::weak_ptr<APMETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak] {
    auto self = weak.lock();
    if (!self || !self->database_) return;
    self->database_->closeAndDelete();
    self->removeTimestamps(true, true);
    self->persistedStorage_->synchronize();
  });
}
