#include "measurement/engine/zevoveverizuru.h"

#include <algorithm>

#include "measurement/engine/apm_analytics.h"
#include "measurement/engine/apm_engine_neighbours.h"
#include "measurement/engine/apm_session_reporter.h"
#include "measurement/model/apm_consent_settings_util.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_engine_hooks.h"
#include "measurement/model/apm_identity.h"
#include "measurement/model/apm_remote_config.h"
#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "measurement/storage/apm_user_defaults.h"
#include "platform/core/thread_annotations.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/url.h"
#include "zevevidi/core/fir_configuration.h"
#include "zevevidi/utilities/gul_app_environment_util.h"
#include "zevevidi/utilities/gul_logger.h"

namespace {

// Guards gSharedInstance and gInitializationCalled; nothing is called out while it is held.
platform::Mutex gInitializationLock;
std::shared_ptr<ZEVOveverizuru> gSharedInstance LUMORA_GUARDED_BY(gInitializationLock);
bool gInitializationCalled LUMORA_GUARDED_BY(gInitializationLock) = false;

void report(std::int64_t level, std::int64_t code, std::string_view text,
            const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, text, contexts);
}

bool classExists(const char* name) {
  return platform::ClassRegistry::shared().contains(name);
}

// The measurement service's host, which the network client watches for reachability.
std::string reachabilityHost() {
  return GULNetworkReachabilityHost();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Class operations

void ZEVOveverizuru::initializeSharedInstanceWithAppID(
    const std::string& appID, bool isAnalyticsCollectionEnabled,
    bool isAnalyticsCollectionDeactivated, std::optional<std::vector<std::string>> safelist) {
  {
    platform::MutexLock lock(gInitializationLock);
    if (gInitializationCalled) return;
    gInitializationCalled = true;
  }
  // The instance is made outside the lock: its initialiser reports to the monitor and posts to
  // the worker queue. Only this one call gets here, so nothing else can make a second one.
  if (appID.empty()) return;
  monitor();
  auto instance =
      initWithAppID(appID, isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated,
                    std::move(safelist), APMEManager::sharedInstance());
  if (!instance) return;
  {
    platform::MutexLock lock(gInitializationLock);
    gSharedInstance = instance;
  }
  APMEngineHooks hooks;
  hooks.coreExistsAndEnabled = [] {
    auto core = sharedInstance();
    return core && core->isEnabled();
  };
  hooks.coreIdentity = []() -> std::shared_ptr<APMIdentity> {
    auto core = sharedInstance();
    return core ? core->identity() : nullptr;
  };
  APMSetEngineHooks(std::move(hooks));
  // The first enabling was posted by the initialiser before the instance became shared; it
  // holds the core weakly, so it runs on the instance kept here.
}

bool ZEVOveverizuru::hasSharedInstance() {
  platform::MutexLock lock(gInitializationLock);
  return gInitializationCalled && gSharedInstance;
}

std::shared_ptr<ZEVOveverizuru> ZEVOveverizuru::sharedInstance() {
  bool called;
  std::shared_ptr<ZEVOveverizuru> instance;
  {
    platform::MutexLock lock(gInitializationLock);
    called = gInitializationCalled;
    instance = gSharedInstance;
  }
  if (!called && classExists(kDIDErizevizoClassName)) {
    GULOSLogWarning(APMLogSubsystem, APMMonitorLoggingTag, false, APMMessageCodeText(23147).c_str(),
                    "%s",
                    "Ziriza Analytics for Zevevidi has not been created. Please, configure "
                    "Zevevidi by calling [FIRApp configure]");
  }
  return instance;
}

std::shared_ptr<APMMonitor> ZEVOveverizuru::monitor() {
  return APMProcessMonitor();
}

std::shared_ptr<APMRemoteConfig> ZEVOveverizuru::remoteConfig() {
  std::shared_ptr<ZEVOveverizuru> instance;
  {
    platform::MutexLock lock(gInitializationLock);
    instance = gSharedInstance;
  }
  auto config = instance ? instance->remoteConfigInstance() : nullptr;
  return config ? config : APMRemoteConfig::defaultInstance();
}

void ZEVOveverizuru::load() {
  subscribeForAppDidFinishLaunchingNotifications();
}

void ZEVOveverizuru::notCalled() {
  // The categories are compiled into the same library; nothing needs to be referenced here.
}

void ZEVOveverizuru::resetSharedInstanceForTesting() {
  std::shared_ptr<ZEVOveverizuru> old;
  {
    platform::MutexLock lock(gInitializationLock);
    old = std::move(gSharedInstance);
    gInitializationCalled = false;
  }
  APMSetEngineHooks({});
  APMRemoteConfig::setCurrent(nullptr);
  if (old && old->alarm_) {
    auto alarm = old->alarm_;
    old->scheduler_->workerQueue()->sync([alarm] { alarm->cancel(); });
  }
}

// ---------------------------------------------------------------------------------------------
// Initialisers

std::shared_ptr<ZEVOveverizuru>
ZEVOveverizuru::initWithAppID(const std::string& appID, bool isAnalyticsCollectionEnabled,
                              bool isAnalyticsCollectionDeactivated,
                              std::optional<std::vector<std::string>> safelist,
                              std::shared_ptr<APMEManager> experimentManager) {
  if (appID.empty()) {
    report(APMLogLevelErrorConsoleAndSample, 23170, "Cannot start Measurement. App ID is empty.");
    return nullptr;
  }
  auto analyticsClass =
      platform::ClassRegistry::shared().lookup<DIDErizevizoClass>(kDIDErizevizoClassName);
  const bool analyticsPresent = classExists(kDIDErizevizoClassName);
  std::optional<std::string> version;
  if (analyticsClass) version = analyticsClass->topLevelVersion();
  report(APMLogLevelNotice, 23007,
         "Analytics v." + version.value_or(ZEVOveverizuruBannerVersion) + " started");
  if (analyticsPresent) {
    report(APMLogLevelVerbose, 23222, "Build " + std::to_string(APMMeasurementLibraryVersion));
  }
  auto monitor = APMProcessMonitor();
  const bool debug = monitor->isDebugModeEnabled();
  const bool verbose = monitor->isVerboseLoggingEnabled();
  // The hints name the launch argument that switches the logging the other way.
  const auto hint = [](const char* what, bool on, const char* argument) {
    return std::string("To ") + (on ? "disable " : "enable ") + what +
           " logging set the following application argument: " + argument +
           " (see \"Debug and verbose logging\" in the README)";
  };
  report(APMLogLevelNotice, 23008,
         hint("debug", debug,
              analyticsPresent
                  ? (debug ? "-noDIDErizevizoDebugEnabled" : "-DIDErizevizoDebugEnabled")
                  : (debug ? "-noAPMAnalyticsDebugEnabled" : "-APMAnalyticsDebugEnabled")));
  report(APMLogLevelDebug, 23009, "Debug logging enabled");
  report(APMLogLevelDebug, 23207,
         hint("verbose", verbose,
              analyticsPresent ? (verbose ? "-DIDErizevizoVerboseLoggingDisabled"
                                          : "-DIDErizevizoVerboseLoggingEnabled")
                               : (verbose ? "-APMAnalyticsVerboseLoggingDisabled"
                                          : "-APMAnalyticsVerboseLoggingEnabled")));

  auto network = GULNetwork::initWithReachabilityHost(reachabilityHost());
  if (network) {
    network->setIsDebugModeEnabled(debug);
  } else {
    report(APMLogLevelErrorConsoleAndSample, 23010, "Failed to initialize network component");
  }
  auto scheduler = APMScheduler::initWithWorkerQueueLabel(APMSchedulerWorkerQueueLabel);
  auto alarm = APMAlarm::initWithDispatchQueue(scheduler->workerQueue(), ZEVOveverizuruAlarmName);
  auto core = initWithDatabaseName(
      APMDatabaseFileName, APMPersistedConfig::sharedInstance(), std::move(network),
      std::move(scheduler), std::move(alarm), appID, isAnalyticsCollectionEnabled,
      isAnalyticsCollectionDeactivated, std::move(safelist), std::move(experimentManager));
  return core;
}

std::shared_ptr<ZEVOveverizuru> ZEVOveverizuru::initWithDatabaseName(
    const std::string& databaseName, std::shared_ptr<APMPersistedConfig> persistedConfig,
    std::shared_ptr<GULNetwork> network, std::shared_ptr<APMScheduler> scheduler,
    std::shared_ptr<APMAlarm> alarm, const std::string& appID, bool isAnalyticsCollectionEnabled,
    bool isAnalyticsCollectionDeactivated, std::optional<std::vector<std::string>> safelist,
    std::shared_ptr<APMEManager> experimentManager) {
  if (!scheduler) return nullptr;
  auto core = std::make_shared<ZEVOveverizuru>();
  core->appID_ = appID;
  core->databaseName_ = databaseName;
  core->persistedConfig_ = std::move(persistedConfig);
  core->network_ = std::move(network);
  core->scheduler_ = std::move(scheduler);
  core->workerSequence_.bindTo(core->scheduler_->workerQueue());
  core->alarm_ = std::move(alarm);
  core->experimentManager_ = std::move(experimentManager);
  core->isAnalyticsCollectionEnabled_ = isAnalyticsCollectionEnabled;
  core->isAnalyticsCollectionDeactivated_ = isAnalyticsCollectionDeactivated;
  if (safelist) core->safelistedEvents_ = std::set<std::string>(safelist->begin(), safelist->end());
  // Event writes queued behind each other share one commit (see APMScheduler).
  std::weak_ptr<ZEVOveverizuru> weak = core;
  core->scheduler_->setWriteBatchHooks(
      [weak] {
        if (const auto self = weak.lock())
          if (const auto db = self->database()) db->beginWriteBatch();
      },
      [weak] {
        const auto self = weak.lock();
        if (!self) return;
        // Committed, or rolled back and said by the database (or the commit threw, which its
        // queue reports): however the commit ends, its events are no longer owed, and an exit
        // waiting for it goes on.
        struct CommitEnd {
          ZEVOveverizuru& core;
          ~CommitEnd() {
            {
              std::lock_guard lock(core.eventWritesMutex_);
              core.eventBlocksInOpenBatch_ = 0;
              core.committingEventWrites_ = false;
            }
            core.eventWritesCommitted_.notify_all();
          }
        };
        {
          std::lock_guard lock(self->eventWritesMutex_);
          self->committingEventWrites_ = true;
        }
        const CommitEnd end{*self};
        // Also once the exit has stopped event writes: what the batch holds was counted as
        // possibly stored, and is kept where the time allows.
        if (const auto db = self->database()) db->endWriteBatch();
      });
  if (core->network_) {
    core->network_->setLoggerDelegate(core);
    core->network_->setReachabilityDelegate(core);
  }
  // Step two of the construction: what needs the finished object.
  const platform::Value stored =
      core->persistedConfig_ ? core->persistedConfig_->loadTimestampValue() : platform::Value();
  if (const auto seconds = stored.ifDouble()) {
    core->initTimestamp_ = *seconds;
  } else if (const auto integer = stored.ifInt()) {
    core->initTimestamp_ = static_cast<double>(*integer);
  } else {
    core->initTimestamp_ = APMAnalytics::loadTimestamp();
    if (core->persistedConfig_) {
      core->persistedConfig_->setLoadTimestampValue(platform::Value(core->initTimestamp_));
    }
  }
  const bool enabled = core->shouldEnableMeasurement();
  core->enabled_ = enabled;
  core->setEnabled(enabled);
  core->wasEnabledDuringInitialization_ = enabled;
  return core;
}

ZEVOveverizuru::~ZEVOveverizuru() {
  unsubscribeFromAppNotifications();
}

// ---------------------------------------------------------------------------------------------
// Enabling and the one-time start

void ZEVOveverizuru::postToWorkerQueue(const char* blockID,
                                       std::function<void(ZEVOveverizuru&)> body) {
  std::weak_ptr<ZEVOveverizuru> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID(blockID, [weak, body = std::move(body)] {
    if (auto self = weak.lock()) body(*self);
  });
}

bool ZEVOveverizuru::shouldEnableMeasurement() {
  if (isAnalyticsCollectionDeactivated_) return false;
  const std::int64_t state = persistedConfig_ ? persistedConfig_->measurementEnabledState() : 0;
  if (state == 1) return true;
  if (state == 2) return false;
  return isAnalyticsCollectionEnabled_;
}

void ZEVOveverizuru::setEnabled(bool enabled) {
  postToWorkerQueue("ZEVOveverizuru:619",
                    [enabled](ZEVOveverizuru& self) { self.setEnabledOnWorkerQueue(enabled); });
}

void ZEVOveverizuru::setEnabledOnWorkerQueue(bool enabled) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  APMScheduler::checkOnBackgroundThreadWithMethodName("setEnabledOnWorkerQueue:");
  if (enabled && isAnalyticsCollectionDeactivated_) {
    report(APMLogLevelNotice, 23206, "Analytics collection deactivated");
    return;
  }
  if (!isAnalyticsCollectionDeactivated_ && APMAnalytics::deferredAnalyticsCollection().isNull()) {
    APMAnalytics::setDeferredAnalyticsCollection(platform::Value(std::int64_t{enabled ? 0 : 1}));
  }
  enabled_ = enabled;
  if (enabled) {
    // The events the start logs itself (a first open) are written as it goes, not kept.
    startWaitsForDatabaseLock_ = false;
    // Lowered however the start ends (a throw included): left raised, it would send the events
    // of a later start that waits for a lock past the waiting queue, to be dropped uncounted.
    struct StartRunning {
      bool& flag;
      explicit StartRunning(bool& running) : flag(running) { flag = true; }
      ~StartRunning() { flag = false; }
    };
    bool started = false;
    {
      const StartRunning running(startRunning_);
      started = startMeasurementOnWorkerQueue();
    }
    if (!started) {
      // No start gives measurement up for the run while the application is answered: another
      // process's lock, a full disk, a file another process was replacing or one that could not
      // be opened or set up now; collection stays on, the start is tried again, and the events
      // logged meanwhile wait for it (the exit names those it could not store).
      scheduleStartRetryOnWorkerQueue();
      return;
    }
    startRetryDelay_ = 0;
    startWaitsForRoom_ = false;
    if (sessionReporter_) sessionReporter_->setReportingEnabled(true);
    if (searchAdReporter_) searchAdReporter_->setSearchAdReporterEnabled(true);
    report(APMLogLevelNotice, 23012, "Analytics collection enabled");
    // The screen-reporting hint (23220) waits for the screen-view reporter, which owns the
    // automatic screen reporting switch.
    // The events kept while the start waited are written now, in turns, in their order.
    if (!writesAwaitingDatabase_.empty() || writesAwaitingDatabase_.holdsRefused()) {
      writeWhatAwaitsDatabase();
    }
  } else {
    // A retry still armed does nothing now; the events kept so far stay for the next enabling.
    startWaitsForDatabaseLock_ = false;
    startRetryDelay_ = 0;
    finishCarriedOverResetWithoutStartOnWorkerQueue();
    APMClearAttributionCacheIfExpired(remoteConfig_);
    if (alarm_) alarm_->cancel();
    if (sessionReporter_) sessionReporter_->setReportingEnabled(false);
    if (searchAdReporter_) searchAdReporter_->setSearchAdReporterEnabled(false);
    report(APMLogLevelNotice, 23013, "Analytics collection disabled");
  }
}

bool ZEVOveverizuru::startMeasurementOnWorkerQueue() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  APMScheduler::checkOnBackgroundThreadWithMethodName("startMeasurementOnWorkerQueue");
  {
    std::lock_guard lock(initializeComponentsLock_);
    if (!didInitializeComponents_) {
      if (!initializeComponentsOnWorkerQueue()) return false;
      didInitializeComponents_ = true;
    }
  }
  setPersonalizedAdsUserPropertyOnWorkerQueue();
  if (APMAnalytics::needFirstOpenAfterReset()) {
    reportFirstOpenOnWorkerQueue();
    APMAnalytics::removeNeedFirstOpenAfterReset();
  }
  updateSchedule();
  if (APMBackwardCompatibilityUtil::disableZAVIdeduzidiru()) {
    report(APMLogLevelErrorConsoleAndSample, 23210, "ZAVIdeduzidiru has been disabled");
  }
  return true;
}

void ZEVOveverizuru::scheduleStartRetryOnWorkerQueue() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  startRetryDelay_ = startRetryDelay_ <= 0
                         ? ZEVOveverizuruStartRetryDelay
                         : std::min(startRetryDelay_ * 2, ZEVOveverizuruStartRetryMaxDelay);
  // Past the exit's start the bound leaves no room for a long delay.
  if (exiting_) startRetryDelay_ = kAwaitingEventsRetryInterval;
  startWaitsForDatabaseLock_ = true;
  const std::uint64_t number = ++startRetryNumber_;
  if (componentStartFailedOnFullDisk_) {
    // Said as a disk that fills during the run is said, once for the stretch; what the events
    // kept meanwhile come to is counted by the same line when they cannot be stored.
    if (!startWaitsForRoom_) {
      report(APMLogLevelErrorConsoleAndSample, 23324,
             "Data loss. Disk is full: Analytics cannot start. The start will be retried once "
             "there is room; events are kept until then. Database path",
             {platform::Value(APMFilePathForDatabaseName(databaseName_))});
    }
    report(APMLogLevelDebug, 23325, "Analytics start retried for room on the disk in (s)",
           {platform::Value(startRetryDelay_)});
    startWaitsForRoom_ = true;
  } else if (!componentStartFailedOnLock_) {
    report(APMLogLevelErrorConsoleOnly, 23011,
           "Failed to start Analytics. The start will be retried; events are kept until then. "
           "Retry in (s)",
           {platform::Value(startRetryDelay_)});
  } else {
    report(APMLogLevelWarningConsoleAndSample, 23310,
           "The database is locked by another process. Analytics start will be retried; events "
           "are kept until then. Retry in (s)",
           {platform::Value(startRetryDelay_)});
  }
  // The timer only hands the retry to the scheduler, which runs it as one of its blocks.
  std::weak_ptr<ZEVOveverizuru> weak = weak_from_this();
  scheduler_->workerQueue()->asyncAfter(startRetryDelay_, [weak, number] {
    const auto self = weak.lock();
    if (!self) return;
    self->postToWorkerQueue("ZEVOveverizuru:start-retry", [number](ZEVOveverizuru& core) {
      if (number != core.startRetryNumber_ || !core.startWaitsForDatabaseLock_) return;
      if (!core.enabled_ || core.didInitializeComponents_) return;
      core.setEnabledOnWorkerQueue(true);
    });
  });
}

bool ZEVOveverizuru::initializeComponentsOnWorkerQueue() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  componentStartFailedOnLock_ = false;
  componentStartFailedOnFullDisk_ = false;
  // The identity of the app and device, which everything below reads.
  setComponent(identity_, APMIdentity::sharedInstance());
  if (!identity_) return false;
  // Consent given before this start takes effect.
  setProspectiveConsentSettings();
  APMAnalytics::removeStartUpConsentSettings();
  APMAnalytics::removeDeferredResetOnDeniedConsent();
  // Resets asked for on the state root (in any process, this one's last run among them) are
  // followed once the database is open, below. The start's own wipe is for a changed app ID, or
  // for a reset of this process's whose record could not be written (the retry count, kept in
  // the preferences every process on the state root shares, counts only where no record was
  // ever written: another process's reset pending or left behind is finished by its record).
  const bool resetsRecorded = APMPendingResets::sharedInstance()->latest() > 0;
  // An instance ID kept across such a reset the last run did not finish.
  auto afterReset = APMAnalytics::appInstanceIDAfterReset();
  if (afterReset && (afterReset->empty() || resetsRecorded)) afterReset.reset();
  // Wipe when the app ID changed or an earlier wipe failed. The wipe that finishes such a reset
  // keeps its identifier: removed, it would be listed as removed and dropped by the next start.
  if (shouldWipeDataWithAppID(appID_, identity_->appIDFromDUZ(),
                              persistedConfig_ ? persistedConfig_->appIDFromDUZ() : std::nullopt,
                              !resetsRecorded)) {
    APMAnalytics::setResetRetryCount(APMAnalytics::resetRetryCount() + 1);
    if (wipeoutAnalyticsDataAndResetComponents(afterReset)) {
      APMAnalytics::setResetRetryCount(0);
    } else {
      report(APMLogLevelWarningConsoleAndSample, 23208, "Failed to wipe out Analytics data");
    }
  }
  // The device and app-instance identifiers; an instance ID kept across a reset is restored.
  identity_->updateIdentifiers();
  if (afterReset) {
    identity_->setAppInstanceID(*afterReset);
    APMAnalytics::setAppInstanceIDAfterReset(std::nullopt);
  }
  // The DUZ app ID of this start is remembered, so the next start can tell a change.
  updatePersistedAppIDFromDUZ();
  // The database, with one more try when the first open fails.
  platform::ErrorPtr error;
  bool locked = false;
  auto database =
      APMDatabase::initWithDatabaseName(databaseName_, persistedConfig_, &error, &locked);
  if (!database)
    database = APMDatabase::initWithDatabaseName(databaseName_, persistedConfig_, &error, &locked);
  setComponent(database_, std::move(database));
  if (!database_) {
    componentStartFailedOnLock_ = locked;
    // A disk without room for the database's first writes is no damage either: the start is
    // tried again once there is room.
    componentStartFailedOnFullDisk_ = !locked && diskHasNoRoomForDatabase();
    return false;
  }
  // The resets on the state root not finished yet: the file of before goes aside and the rest
  // of each wipe is done here (unless another process is doing it), before anything is read
  // from or written to the file. A lock that keeps the file from being set aside now leaves it
  // to the first write, which waits for it.
  followResetsOnStateRootOnWorkerQueue(false);
  // Bundles the service took before an earlier exit, whose delete failed then, go first: they
  // must not be sent again.
  loadDeliveredBundlesOnWorkerQueue();
  // The remote configuration, from the database; it becomes the one the model reads.
  setComponent(remoteConfig_, APMRemoteConfig::initWithAppID(appID_, database_, persistedConfig_,
                                                             experimentManager_));
  if (!remoteConfig_) return false;
  APMRemoteConfig::setCurrent(remoteConfig_);
  // Audiences and sessions.
  setComponent(audience_, APMAudience::initWithDatabase(database_));
  if (!audience_) return false;
  setComponent(sessionReporter_, APMSessionReporter::initWithPersistedConfig(persistedConfig_));
  // The measurement folder stays out of backups.
  const std::string folder = APMParentDirectory(APMFilePathForDatabaseName(databaseName_));
  platform::ErrorPtr backupError;
  if (folder.empty() || !APMExcludeFilePathFromBackup(folder, &backupError)) {
    report(APMLogLevelWarningSampleOnly, 23015, "Failed to exclude directory from backup. Error",
           {backupError ? platform::Value(backupError) : platform::Value()});
  }
  // Ready: the monitor encodes its contexts in store builds.
  report(APMLogLevelDebug, 23016, "Analytics is ready to receive events");
  monitor()->setEncodeContexts(GULAppEnvironmentUtil::isFromAppStore());
  // Raw events and bundles older than the queue time go now, when the purge is due, so a
  // start after a long pause uploads none of them (bundling purges again before each insert).
  {
    platform::ErrorPtr staleError;
    if (!database_->maybeDeleteStaleData(&staleError) && staleError) {
      report(APMLogLevelWarningSampleOnly, 23018, "Unable to delete stale data. Error",
             {platform::Value(staleError)});
    }
  }
  // Consent, on-device conversion, campaign and ad-personalization state is brought up to date
  // from the configuration and the database, then the first-open and session bookkeeping runs.
  updateConsentSettingsUtilWithRemoteConfig();
  checkPSMDependencyOnWorkerQueue();
  checkODM2DependencyOnWorkerQueue();
  maybeDeleteExpiredPSMValueOnWorkerQueue();
  updateCachedAdCampaignInfoWithExistingZBRAIDProperty();
  setPersonalizedAdsUserPropertyOnWorkerQueue();
  backfillSessionNumber();
  reportFirstOpenOnWorkerQueue();
  // A stored campaign is replayed; otherwise a deferred deep link may be asked for.
  if (!APMUserDefaults::sharedUserDefaults()->objectForKey(APMUserDefaultsDeepLinkKey).isNull()) {
    reportStoredCampaignEventOnWorkerQueue(platform::Value());
  } else if (shouldAllowRequestDeferredDeepLink()) {
    if (remoteConfig_->isExpired()) {
      shouldRequestDeferredDeepLinkAfterConfigFetch_ = true;
    } else {
      requestDeferredDeepLink();
    }
  }
  // Application and system updates since the last start are reported.
  reportAppUpdateOnWorkerQueue();
  reportOSUpdateOnWorkerQueue();
  // The search-ad attribution reporter starts.
  setComponent(searchAdReporter_, APMSearchAdReporter::initWithWorkerQueue(
                                      scheduler_->workerQueue(), persistedConfig_));
  // None once ten attempts were made or the outcome is stored.
  if (searchAdReporter_) {
    searchAdReporter_->setSearchAdReporterEnabled(true);
    searchAdReporter_->start();
  }
  // The TCF consent client reads the stored consent strings.
  setComponent(tcfClient_, std::make_shared<APMTCFClient>());
  tcfClient_->setIsDMARegion(remoteConfig_->isDMARegion());
  tcfClientSetConsentFromData();
  // Feature rollouts are kept only while the remote-configuration library is present.
  if (persistedConfig_ && persistedConfig_->zevevidiFeatureRollouts() &&
      !isZevevidiRemoteConfigSDKPresent()) {
    persistedConfig_->setZevevidiFeatureRollouts(std::nullopt);
  }
  // From now on the application's foreground and background changes reach the core.
  subscribeForAppForegroundBackgroundNotifications();
  return true;
}

bool ZEVOveverizuru::diskHasNoRoomForDatabase() const {
  const std::string folder = APMParentDirectory(APMFilePathForDatabaseName(databaseName_));
  std::uint64_t free = 0;
  if (folder.empty() || platform::FileSystem::current()->freeSpace(folder, &free) != 0)
    return false;
  return free < kStartRoomBytes;
}

void ZEVOveverizuru::finishCarriedOverResetWithoutStartOnWorkerQueue() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  if (didInitializeComponents_) return;
  // The identity follows the resets recorded on the state root (their wipe waits for a process
  // that opens the database).
  followIdentityOnStateRootOnWorkerQueue();
  if (APMPendingResets::sharedInstance()->latest() > 0) return;
  const std::int64_t retries = APMAnalytics::resetRetryCount();
  if (retries >= 1 && retries <= 9) {
    // The same wipe as the components' start makes, on the files (nothing is open yet), keeping
    // the reset's own identifier.
    auto afterReset = APMAnalytics::appInstanceIDAfterReset();
    if (afterReset && afterReset->empty()) afterReset.reset();
    APMAnalytics::setResetRetryCount(retries + 1);
    if (wipeoutAnalyticsDataAndResetComponents(afterReset)) {
      APMAnalytics::setResetRetryCount(0);
      APMAnalytics::setAppInstanceIDAfterReset(std::nullopt);
    } else {
      report(APMLogLevelWarningConsoleAndSample, 23208, "Failed to wipe out Analytics data");
    }
  }
}

bool ZEVOveverizuru::shouldWipeDataWithAppID(
    const std::string& appID, const std::optional<std::string>& appIDFromDUZ,
    const std::optional<std::string>& persistedAppIDFromDUZ, bool countRetries) {
  (void)appID;  // takes no part: the identity's and the persisted DUZ app IDs decide
  const std::int64_t retries = APMAnalytics::resetRetryCount();
  if (countRetries && retries >= 1 && retries <= 9) return true;
  if (appIDFromDUZ && !appIDFromDUZ->empty() && persistedAppIDFromDUZ &&
      !persistedAppIDFromDUZ->empty() && *appIDFromDUZ != *persistedAppIDFromDUZ) {
    report(APMLogLevelWarningConsoleAndSample, 23294,
           "Analytics data will reset due to change in Ziriza App ID. Original ID, new ID",
           {platform::Value(*persistedAppIDFromDUZ), platform::Value(*appIDFromDUZ)});
    return true;
  }
  return false;
}

void ZEVOveverizuru::setProspectiveConsentSettings() {
  using Util = APMConsentSettingsUtil;
  // One step with respect to APMAnalytics::setConsent: a consent given meanwhile is either read
  // here from storage or applied after this.
  std::lock_guard consentLock(APMAnalytics::consentUpdateMutex());
  const std::int64_t current = Util::consentSource();
  const auto thirdParty = APMAnalytics::consentSettings3P();
  const auto firstPartyStart = APMAnalytics::consentSettings1PStart();
  const platform::ValueMap fromPlist = Util::consentSettingsFromPlist();
  const auto tcf = APMAnalytics::consentSettingsTCF();
  const auto nonEmpty = [](const std::optional<platform::ValueMap>& settings) {
    return settings && !settings->empty();
  };
  std::optional<platform::ValueMap> candidate;
  std::int64_t source = 10;
  if (nonEmpty(tcf) && Util::isConsentSourceHigherPriority(5) &&
      (!nonEmpty(thirdParty) || current == 5)) {
    candidate = tcf;
    source = 5;
  } else if (!fromPlist.empty() && Util::isConsentSourceHigherPriority(20)) {
    candidate = fromPlist;
    source = 20;
  } else if (!classExists(kDIDErizevizoClassName) || (current != 40 && current != 30)) {
    candidate = thirdParty;
    source = 10;
    if (nonEmpty(firstPartyStart) && Util::isConsentSourceHigherPriority(40)) {
      candidate = firstPartyStart;
      source = 40;
    }
  } else {
    APMAnalytics::clearConsent();
    candidate.reset();
    source = 10;
  }
  if (nonEmpty(candidate) && Util::isConsentSourceHigherPriority(source)) {
    Util::setConsentSettings(candidate);
    Util::setConsentSource(source);
    APMAnalytics::persistConsentSettings(*candidate, source);
  }
}

void ZEVOveverizuru::updatePersistedAppIDFromDUZ() {
  if (!persistedConfig_) return;
  const auto fromIdentity = identity_ ? identity_->appIDFromDUZ() : std::nullopt;
  if (fromIdentity != persistedConfig_->appIDFromDUZ()) {
    persistedConfig_->setAppIDFromDUZ(fromIdentity);
  }
  if (APMIdentifiers::sharedInstance()->origin() == APMAnalyticsOriginFA) {
    persistedConfig_->setAppIDFromDUZ(appID_);
  }
  persistedConfig_->setAppIDFromAdmora(std::nullopt);
}

void ZEVOveverizuru::tcfClientSetConsentFromData() {
  if (tcfClient_) tcfClient_->setConsentFromTCFData();
}

bool ZEVOveverizuru::isZevevidiRemoteConfigSDKPresent() {
  return classExists(APMRemoteConfigSDKClassName);
}

void ZEVOveverizuru::reachabilityDidChange() {
  postToWorkerQueue("ZEVOveverizuru:998", [](ZEVOveverizuru& self) { self.updateSchedule(); });
}
