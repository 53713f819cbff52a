// Data reset, application-state notifications and the network log relay.
#include <algorithm>
#include <mutex>
#include <utility>

#include "measurement/engine/apm_analytics.h"
#include "measurement/engine/apm_on_device_conversion.h"
#include "measurement/engine/apm_screen_view_reporter.h"
#include "measurement/engine/apm_session_reporter.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/model/apm_consent_settings_util.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_identity.h"
#include "measurement/model/apm_remote_config.h"
#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "measurement/storage/apm_pending_resets.h"
#include "measurement/storage/apm_user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/foundation_errors.h"

namespace {

using platform::Value;

void report(std::int64_t level, std::int64_t code, std::string_view text,
            const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, text, contexts);
}

Value errorContext(const platform::ErrorPtr& error) {
  return error ? Value(error) : Value();
}

constexpr double kRemoteConfigRefetchInterval = 604800;  // seven days

}  // namespace

bool ZEVOveverizuru::resetAnalyticsDataWithAppInstanceID(
    const std::optional<std::string>& appInstanceID, bool analyticsStorageDenied,
    std::optional<std::uint64_t> recorded) {
  const bool emptyID = !appInstanceID || appInstanceID->empty();
  if (emptyID) {
    // The consent of the call: one granted since then must not turn a reset asked for while
    // storage was denied into a refused one (the application was answered already).
    if (!analyticsStorageDenied) {
      report(APMLogLevelErrorConsoleAndSample, 23167, "Cannot reset with an empty app instance ID");
      return false;
    }
    report(APMLogLevelDebug, 23218, "Resetting with an empty app instance ID");
  }
  const double loadTimestamp = APMAnalytics::loadTimestamp();
  bool result = false;
  // Every step below reads or writes state that belongs to the worker queue.
  scheduler_->dispatchSyncOnWorkerQueueBlockID("ZEVOveverizuru:3406", [&] {
    result = resetOnWorkerQueue(emptyID ? std::nullopt : appInstanceID, loadTimestamp, recorded);
  });
  return result;
}

bool ZEVOveverizuru::resetOnWorkerQueue(const std::optional<std::string>& appInstanceID,
                                        double loadTimestamp,
                                        std::optional<std::uint64_t> recorded) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  if (recorded) {
    // Its record decided what it removes; any process may have done the wipe, or part of it,
    // already (a sharer about to store, say). What is left of it is done here. Events still
    // waiting for the database were all logged before it (an event logged after the call comes
    // behind this work): they go with its data, and so do their counts.
    writesAwaitingDatabase_.forget();
    if (!followResetsOnStateRootOnWorkerQueue(false) || resetsFollowed_ < *recorded) {
      // The file could not be set aside yet (another connection's lock, or not open): the
      // first write after the lock goes does it, and the rest of the wipe with it, here or in
      // another process. Nothing stored before it is sent meanwhile.
      return true;
    }
  } else {
    // Not recorded (the state root refused the record): this process's own wipe, as before.
    // The new identifier takes the old one's place inside the wipe, in the one write that
    // removes the old: set after it, it would replace one the wipe's refresh had made meanwhile
    // (storage granted since the call), an identifier made only to be dropped.
    if (!wipeoutAnalyticsDataAndResetComponents(appInstanceID)) return false;
    // Events logged before the reset and still waiting for the database go with the wiped
    // data, and so do their counts.
    writesAwaitingDatabase_.forget();
    updatePersistedAppIDFromDUZ();
    report(APMLogLevelNotice, 23168, "Analytics data has been reset");
  }
  if (!isAnalyticsCollectionDeactivated_ && APMAnalytics::deferredAnalyticsCollection().isNull()) {
    APMAnalytics::setDeferredAnalyticsCollection(Value(std::int64_t{enabled_ ? 0 : 1}));
  }
  startDataOverOnWorkerQueue(loadTimestamp);
  return true;
}

void ZEVOveverizuru::startDataOverOnWorkerQueue(double loadTimestamp) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  initTimestamp_ = loadTimestamp;
  if (persistedConfig_) persistedConfig_->setLoadTimestampValue(Value(loadTimestamp));
  if (enabled_) {
    setPersonalizedAdsUserPropertyOnWorkerQueue();
    reportFirstOpenOnWorkerQueue();
  }
}

void ZEVOveverizuru::forgetRowsOfTheOldFileOnWorkerQueue(bool rowsGone) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  // The bundles in flight or taken by the service go with the file: their row numbers name rows
  // of the wiped file, and a new file numbers its rows afresh.
  uploadingBundleIDs_.clear();
  uploadingBundles_.clear();
  answeredBundles_.clear();
  // Uploads waited for their delete only: nothing is left to wait for.
  if (!deliveredBundles_.empty()) suspendedUploadTimestamp_ = 0;
  // Their record goes with the rows, also one a start has not read yet (the file was wiped
  // before the database was opened).
  if (rowsGone) {
    // A fetch time still to be written names the configuration of the file of before: the new
    // file has none, and fetches it at its next upload.
    fetchTimeAwaitingLock_.reset();
    deliveredBundles_.clear();
    deliveredBundlesKept_ = true;
    deliveredBundlesDeleteReportedAt_.reset();
    if (persistedConfig_ &&
        !persistedConfig_->objectForKey(APMPersistedConfigDeliveredBundlesKey).isNull()) {
      persistedConfig_->setObjectAndWrite(platform::Value(), APMPersistedConfigDeliveredBundlesKey);
    }
  }
  publishTakenBundles();
  releaseUploadClaimWhenSettled();
}

void ZEVOveverizuru::followReplacedDatabaseOnWorkerQueue() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  const auto db = database();
  if (!db) return;
  const std::uint64_t generation = db->followReplacedFile();
  if (generation == databaseGenerationFollowed_) return;
  databaseGenerationFollowed_ = generation;
  // Another process's reset replaced the file: what this process kept of the old one's rows
  // (bundles being uploaded, those the service took) names rows it no longer has, or other rows
  // of the new file. It goes as with a wipe of this process's own.
  forgetRowsOfTheOldFileOnWorkerQueue(true);
}

void ZEVOveverizuru::followIdentityOnStateRootOnWorkerQueue() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  if (!persistedConfig_ || !persistedConfig_->followStateRoot()) return;
  // The identifiers held in memory follow the state root's.
  if (const auto id = identity()) {
    id->updateIdentifiersAndWait();
    id->resetEphemeralAppInstanceID();
    id->resetSessionStitchingToken();
  }
}

bool ZEVOveverizuru::followResetsOnStateRootOnWorkerQueue(bool startOver, bool finishHere) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  const auto resets = APMPendingResets::sharedInstance();
  const std::uint64_t latest = resets->latest();
  const bool dueAgain =
      resetsLeftUnfinished_ && platform::Clock::current().uptime() >= resetsLookAgainAt_;
  const auto db = database();
  if (db && latest <= resetsFollowed_ && !(finishHere && dueAgain)) {
    // A wipe left unfinished is looked at again behind this write.
    if (dueAgain) queueResetsFinishOnWorkerQueue();
    followIdentityOnStateRootOnWorkerQueue();
    return true;
  }
  const auto look = resets->look();
  // The file of before the newest reset not finished is moved aside once, by whichever process
  // gets to it first; that moves what each older one removes too. Not open (a start that has
  // not opened it, or measurement off): it waits for a process that has it open.
  bool moved = db != nullptr;
  if (db && !look.unfinished.empty() && !look.unfinished.back().databaseMoved) {
    const std::uint64_t number = look.unfinished.back().number;
    platform::ErrorPtr error;
    moved = db->moveAsideForReset(
        resets->movedDatabasePath(number), [&] { return !resets->databaseMovedSince(number); },
        &error);
    if (moved) {
      forgetRowsOfTheOldFileOnWorkerQueue(true);
      resetMoveWaitSaid_ = false;
    } else {
      // Said once while it lasts (it is tried again at every write and upload meanwhile).
      report(std::exchange(resetMoveWaitSaid_, true) ? APMLogLevelDebug
                                                     : APMLogLevelWarningConsoleAndSample,
             23324,
             "The database of before a reset on the state root could not be set aside yet; "
             "what would be stored waits. Error",
             {errorContext(error)});
    }
  }
  bool unfinished = !moved && !look.unfinished.empty();
  if (moved) {
    if (const auto current = database())
      databaseGenerationFollowed_ = current->followReplacedFile();
    resetsFollowed_ = std::max(resetsFollowed_, look.latest);
    if (finishHere) {
      unfinished = !finishRecordedResetsOnWorkerQueue(look, startOver);
    } else if (!look.unfinished.empty()) {
      // What the application gave is stored first; the rest of the wipes comes behind it.
      unfinished = true;
      queueResetsFinishOnWorkerQueue();
    }
  }
  resetsLeftUnfinished_ = unfinished;
  if (unfinished) resetsLookAgainAt_ = platform::Clock::current().uptime() + kStateRootLookInterval;
  followIdentityOnStateRootOnWorkerQueue();
  return moved;
}

bool ZEVOveverizuru::finishRecordedResetsOnWorkerQueue(const APMPendingResets::Look& look,
                                                       bool startOver) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  const auto resets = APMPendingResets::sharedInstance();
  // The rest of each wipe, in order, once: whoever holds its turn does it. One another process
  // is doing (or a paused one holds) is looked at again later; no one waits for it.
  for (const auto& record : look.unfinished) {
    auto turn = resets->takeFinishingTurn(record.number);
    if (!turn || !finishRecordedResetOnWorkerQueue(record)) return false;
    resets->markFinished(record.number, std::move(turn));
    // Running, the data starts over as after a reset of this process's own.
    if (startOver && didInitializeComponents_)
      startDataOverOnWorkerQueue(platform::Clock::current().now());
  }
  // A reset this process asked for in an earlier run, and carried in the preferences every
  // process on the state root shares, is among them: none is left to finish at a start.
  if (APMAnalytics::resetRetryCount() != 0 && !APMAnalytics::ownResetsPending())
    APMAnalytics::setResetRetryCount(0);
  return true;
}

void ZEVOveverizuru::queueResetsFinishOnWorkerQueue() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  if (resetsFinishQueued_) return;
  resetsFinishQueued_ = true;
  postToWorkerQueue("ZEVOveverizuru:finish-resets", [](ZEVOveverizuru& core) {
    core.resetsFinishQueued_ = false;
    // Looked at now, whatever the last look said of the next one.
    core.resetsLookAgainAt_ = 0;
    core.followResetsOnStateRootOnWorkerQueue(true, true);
  });
}

bool ZEVOveverizuru::isDataOfBeforeAReset(std::uint64_t resetEpoch) {
  return resetEpoch < APMPendingResets::sharedInstance()->latest();
}

bool ZEVOveverizuru::finishRecordedResetOnWorkerQueue(const APMPendingResets::Record& record) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  report(APMLogLevelNotice, 23171, "Resetting App Measurement data");
  if (persistedConfig_) {
    previousDUZAppID_ = persistedConfig_->appIDFromDUZ();
    if (!persistedConfig_->applyReset(record)) {
      report(APMLogLevelWarningConsoleAndSample, 23208, "Failed to wipe out Analytics data");
      return false;
    }
  }
  resetComponentsAfterWipeOnWorkerQueue();
  updatePersistedAppIDFromDUZ();
  report(APMLogLevelNotice, 23168, "Analytics data has been reset");
  return true;
}

void ZEVOveverizuru::resetComponentsAfterWipeOnWorkerQueue() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  // On-device conversion starts over with the data: the runs and retries counted so far belong
  // to the wiped data (a pending retry goes with its context).
  ODM1Context_ = std::make_shared<APMPSMContext>();
  monitor()->clearMonitoringData();
  if (APMConsentSettingsUtil::adPersonalization()) {
    APMConsentSettingsUtil::unsetAdPersonalization();
    APMConsentSettingsUtil::setDefaultSettings(std::nullopt);
    APMConsentSettingsUtil::setDelegatedSettings(std::nullopt);
  }
  if (database()) {
    if (const auto config = remoteConfigInstance()) config->reset();
    auto reporter = APMSessionReporter::initWithPersistedConfig(persistedConfig_);
    if (reporter) reporter->setReportingEnabled(enabled_);
    setComponent(sessionReporter_, std::move(reporter));
  }
  if (const auto id = identity()) {
    id->updateIdentifiersAndWait();
    id->resetEphemeralAppInstanceID();
    id->resetSessionStitchingToken();
  }
}

bool ZEVOveverizuru::wipeoutAnalyticsDataAndResetComponents(
    const std::optional<std::string>& appInstanceIDAfterWipe) {
  report(APMLogLevelNotice, 23171, "Resetting App Measurement data");
  if (persistedConfig_) previousDUZAppID_ = persistedConfig_->appIDFromDUZ();
  // The record of bundles the service took stays until the rows it names are known to be gone:
  // a wipe that fails part-way keeps them, and the next start must not send them again. What is
  // cleared is out of the file at once, the old identifier with it (replaced by the new one
  // given, or removed).
  if (persistedConfig_) {
    if (appInstanceIDAfterWipe) {
      persistedConfig_->setAppInstanceID(appInstanceIDAfterWipe);
      persistedConfig_->clearValues(
          {APMPersistedConfigDeliveredBundlesKey, APMPersistedConfigAppInstanceIDKey});
    } else {
      persistedConfig_->clearValues({APMPersistedConfigDeliveredBundlesKey});
    }
  }
  bool rowsGone = true;
  if (const auto db = database()) {
    platform::ErrorPtr error;
    if (!db->reset(&error)) {
      report(APMLogLevelErrorConsoleAndSample, 23209, "Failed to reset database",
             {errorContext(error)});
      return false;
    }
  } else {
    // Not opened yet: the file goes, and with it any write-ahead log, shared-memory index or
    // rollback journal, which would otherwise bring wiped rows back into (or corrupt) the next
    // database of that name.
    const std::string path = APMFilePathForDatabaseName(databaseName_);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      platform::ErrorPtr error;
      // One that is not there is gone already (most starts have no journal beside the file).
      if (!APMDeleteFile(path + suffix, &error) && error &&
          !(error->domain == platform::kFoundationErrorDomain &&
            error->code == platform::kFileNoSuchFileError)) {
        report(APMLogLevelErrorConsoleAndSample, 23014, "Failed to delete old database file. Error",
               {errorContext(error)});
        // The rows of the bundles the service took may still be there: the next start deletes
        // them first.
        if (*suffix == '\0') rowsGone = false;
      }
    }
  }
  forgetRowsOfTheOldFileOnWorkerQueue(rowsGone);
  resetComponentsAfterWipeOnWorkerQueue();
  return true;
}

void ZEVOveverizuru::subscribeForAppDidFinishLaunchingNotifications() {
  static std::mutex mutex;
  static bool subscribed = false;
  {
    std::lock_guard lock(mutex);
    if (subscribed) return;
    subscribed = true;
  }
  platform::NotificationCenter::defaultCenter().addObserverForName(
      APMApplicationDidFinishLaunchingNotification(), nullptr,
      [](const platform::Notification& notification) {
        handleAppDidFinishLaunching(notification);
      });
}
void ZEVOveverizuru::handleAppDidFinishLaunching(const platform::Notification& notification) {
  // The screen-view reporter exists before the launch's activation, so it sees it.
  APMScreenViewReporter::sharedInstance();
  handleStoredURLAfterAppLaunchWithNotification(notification);
}

void ZEVOveverizuru::subscribeForAppForegroundBackgroundNotifications() {
  std::lock_guard lock(notificationMutex_);
  if (!notificationTokens_.empty()) return;
  auto& center = platform::NotificationCenter::defaultCenter();
  std::weak_ptr<ZEVOveverizuru> weak = weak_from_this();
  notificationTokens_.push_back(
      center.addObserverForName(APMApplicationDidBecomeActiveNotification(), nullptr,
                                [weak](const platform::Notification& notification) {
                                  if (auto self = weak.lock())
                                    self->handleAppDidBecomeActiveEvent(notification);
                                }));
  notificationTokens_.push_back(
      center.addObserverForName(APMApplicationWillResignActiveNotification(), nullptr,
                                [weak](const platform::Notification& notification) {
                                  if (auto self = weak.lock())
                                    self->handleAppWillResignActiveEvent(notification);
                                }));
}

void ZEVOveverizuru::unsubscribeFromAppNotifications() {
  std::lock_guard lock(notificationMutex_);
  for (const auto& token : notificationTokens_)
    platform::NotificationCenter::defaultCenter().removeObserver(token);
  notificationTokens_.clear();
}

void ZEVOveverizuru::handleAppDidBecomeActiveEvent(const platform::Notification&) {
  const auto config = remoteConfigInstance();
  if (!config || !config->boolSetting(APMSetting::BlocklistInternal)) return;
  postToWorkerQueue("ZEVOveverizuru:3972", [](ZEVOveverizuru& core) {
    const auto remote = core.remoteConfigInstance();
    if (!remote) return;
    const double elapsed =
        platform::Clock::current().now() - remote->lastRemoteConfigUpdateTimestamp();
    if (elapsed < kRemoteConfigRefetchInterval && elapsed > -kRemoteConfigRefetchInterval) return;
    if (core.isNetworkReadyForRequest()) {
      core.fetchRemoteConfig();
    } else {
      report(APMLogLevelVerbose, 23143,
             "Network operation is pending. Ignoring request to fetch configuration");
    }
  });
}

void ZEVOveverizuru::handleAppWillResignActiveEvent(const platform::Notification&) {
  if (persistedConfig_) persistedConfig_->synchronizeToDisk();
  report(APMLogLevelVerbose, 23144, "App will resign active state. Scheduling data upload");
  std::weak_ptr<ZEVOveverizuru> weak = weak_from_this();
  APMAnalytics::queueOperationWithBlock([weak] {
    if (auto self = weak.lock()) {
      self->postToWorkerQueue("ZEVOveverizuru:4025",
                              [](ZEVOveverizuru& core) { core.uploadData(); });
    }
  });
}

void ZEVOveverizuru::handleAppWillEnterForegroundNotification(const platform::Notification&) {
  terminateBackgroundTask();
}

// The network client's levels: 3 error, 4 warning, 5 notice, 6 info, 7 debug; the monitor's
// notice-level lines are warnings.
void ZEVOveverizuru::GULNetwork_logWithLevel_contexts(
    GULNetworkLogLevel level, GULNetworkMessageCode messageCode, const std::string& message,
    const std::vector<platform::Value>& contexts) {
  std::int64_t monitorLevel = 3;
  switch (static_cast<int>(level)) {
  case 3:
    monitorLevel = 1;
    break;
  case 4:
    monitorLevel = 4;
    break;
  case 5:
    monitorLevel = 3;
    break;
  case 6:
    monitorLevel = 6;
    break;
  case 7:
    monitorLevel = 7;
    break;
  default:
    monitorLevel = 3;
    break;
  }
  monitor()->logWithLevel(monitorLevel, static_cast<std::int64_t>(messageCode), message,
                          platform::ValueList(contexts.begin(), contexts.end()));
}
void ZEVOveverizuru::GULNetwork_logWithLevel_context(GULNetworkLogLevel level,
                                                     GULNetworkMessageCode messageCode,
                                                     const std::string& message,
                                                     const platform::Value& context) {
  GULNetwork_logWithLevel_contexts(level, messageCode, message, {context});
}
void ZEVOveverizuru::GULNetwork_logWithLevel(GULNetworkLogLevel level,
                                             GULNetworkMessageCode messageCode,
                                             const std::string& message) {
  GULNetwork_logWithLevel_contexts(level, messageCode, message, {});
}
