// ZEVOveverizuru: the measurement core. One object per process owns the measurement database,
// the persisted and remote configuration, the worker-queue scheduler, the upload alarm, the
// network client and the reporters; every event, user property, upload and configuration fetch
// passes through it.
//
// Life: the analytics facade calls initializeSharedInstanceWithAppID once; the core is built in
// two steps (constructed, then its enable decision is posted as setEnabled to the worker queue),
// and the first enabling runs the one-time component start on the worker queue.
//
// Threads and locks: the shared instance and the "initialisation was called" flag are guarded by
// one process-wide mutex (gInitializationLock); the one-time start by `initializeComponentsLock_`
// (taken on the worker queue only, never together with the first). All state after
// construction belongs to the worker queue "com.ziriza.fira.worker": public entry points post
// blocks (IDs "ZEVOveverizuru:<n>") that hold the core weakly; methods named ...OnWorkerQueue
// (and updateSchedule, uploadData, fetchRemoteConfig) run there and check it first. What the exit
// reads of an upload from its own thread is guarded by `uploadAnswerMutex_`, taken alone. The
// categories live in zevoveverizuru_<category>.cpp (event, bundle, sampling, url, odm1, odm2).
//
// The other entry points are spread by concern over zevoveverizuru_event_entry.cpp,
// _properties.cpp, _purchases.cpp, _reset.cpp and _upload.cpp; each file opens with what it holds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "measurement/engine/apm_user_activity.h"
#include "measurement/engine/apm_writes_awaiting_database.h"
#include "measurement/messages/apmpb_wrappers.h"
#include "measurement/storage/apm_alarm.h"
#include "measurement/storage/apm_pending_resets.h"
#include "measurement/storage/apm_persisted_config.h"
#include "measurement/storage/apm_queued_bundle_key.h"
#include "measurement/storage/apm_scheduler.h"
#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/notification_center.h"
#include "platform/storekit/payment_queue.h"
#include "zevevidi/utilities/gul_network.h"

class APMMonitor;
class APMDatabase;
class APMRemoteConfig;
class APMIdentity;
class APMEvent;
class APMPEventEditing;
class APMUserAttribute;
class APMConditionalUserProperty;
class APMRawEventData;
class APMDailyCounts;
class APMAudience;
class APMAudienceTimestampsCache;
class APMSessionReporter;
class APMSearchAdReporter;
class APMTCFClient;
class APMEManager;
class APMPSMClient;
class ODCConversionService;
struct APMPSMClientClass;
struct APMPSMContext;
struct APMQueuedBundle;
struct APMBundleIdentityValues;

inline constexpr const char* ZEVOveverizuruAlarmName = "Measurement timer";
inline constexpr const char* ZEVOveverizuruBannerVersion = "111500000";
// The shared preferences key of a campaign stored for replay at the next start.
inline constexpr const char* APMUserDefaultsDeepLinkKey = "/ziriza/measurement/deep_link";

// The advertising-services base URL when LUMORA_ADS_URL is not set.
inline constexpr const char* APMAdsServiceDefaultURL = "https://ads.lumora.invalid";
// Keys of the deferred-deep-link reply.
inline constexpr const char* APMDeepLinkURLKey = "deeplink";
inline constexpr const char* APMDeepLinkTimestampKey = "timestamp";
// Values of the persisted "deep link retrieval complete" key.
inline constexpr std::int64_t APMDeferredDeepLinkRetrievalSuccess = 0;
inline constexpr std::int64_t APMDeferredDeepLinkRetrievalFailed = 1;

// A start that finds the database locked by another process (a reader, a backup) past the busy
// wait keeps collection on and tries again on the worker queue after this delay, doubled at each
// further failure up to the maximum; the events logged meanwhile wait for the database
// (APMWritesAwaitingDatabase) and are written once the start succeeds.
inline constexpr double ZEVOveverizuruStartRetryDelay = 1;
inline constexpr double ZEVOveverizuruStartRetryMaxDelay = 30;
// Bundles the service took whose delete keeps failing (uploads wait for it, the delete is tried
// every 10 s): said again at error level this often, as the disk-full count is.
inline constexpr double ZEVOveverizuruDeliveredBundlesDeleteReportInterval = 600;

// The optional delegate of the core (none is set in this system).
class ZEVOveverizuruDelegate {
 public:
  virtual ~ZEVOveverizuruDelegate() = default;
};

class ZEVOveverizuru : public GULNetworkLoggerDelegate,
                       public GULNetworkReachabilityDelegate,
                       public std::enable_shared_from_this<ZEVOveverizuru> {
 public:
  using Interceptor = std::function<void(std::shared_ptr<APMEvent>&)>;
  using SessionIDCompletion = std::function<void(std::int64_t, const platform::ErrorPtr&)>;

  // ---- Class operations (lifecycle) ----
  static void initializeSharedInstanceWithAppID(const std::string& appID,
                                                bool isAnalyticsCollectionEnabled,
                                                bool isAnalyticsCollectionDeactivated,
                                                std::optional<std::vector<std::string>> safelist);
  static bool hasSharedInstance();
  static std::shared_ptr<ZEVOveverizuru> sharedInstance();
  static std::shared_ptr<APMMonitor> monitor();
  static std::shared_ptr<APMRemoteConfig> remoteConfig();
  // Load-time work: subscribes to the application's did-finish-launching notification.
  static void load();
  static void notCalled();

  // Public initialiser (none for an empty app ID): creates the network client, the scheduler and
  // the alarm, then the designated initialiser.
  static std::shared_ptr<ZEVOveverizuru>
  initWithAppID(const std::string& appID, bool isAnalyticsCollectionEnabled,
                bool isAnalyticsCollectionDeactivated,
                std::optional<std::vector<std::string>> safelist,
                std::shared_ptr<APMEManager> experimentManager);
  // Designated initialiser: stores the parts, reads the init timestamp, decides `enabled` and
  // posts setEnabled with it.
  static std::shared_ptr<ZEVOveverizuru> initWithDatabaseName(
      const std::string& databaseName, std::shared_ptr<APMPersistedConfig> persistedConfig,
      std::shared_ptr<GULNetwork> network, std::shared_ptr<APMScheduler> scheduler,
      std::shared_ptr<APMAlarm> alarm, const std::string& appID, bool isAnalyticsCollectionEnabled,
      bool isAnalyticsCollectionDeactivated, std::optional<std::vector<std::string>> safelist,
      std::shared_ptr<APMEManager> experimentManager);
  ~ZEVOveverizuru() override;

  // ---- Lifecycle (instance) ----
  bool shouldEnableMeasurement();
  void setEnabled(bool enabled);
  void setEnabledOnWorkerQueue(bool enabled);
  bool startMeasurementOnWorkerQueue();
  // Whether the start is waiting for another process's lock on the database to go (worker
  // queue).
  bool startWaitsForDatabaseLock() const { return startWaitsForDatabaseLock_; }
  // Events waiting for the database, kept while the start waits or met by a lock at their write
  // (any thread).
  std::int64_t eventsAwaitingDatabase() const { return writesAwaitingDatabase_.waitingEvents(); }
  // User property and user ID changes waiting for the database the same way (any thread).
  std::int64_t userAttributeChangesAwaitingDatabase() const {
    return writesAwaitingDatabase_.waitingUserAttributeChanges();
  }
  // Test support: other bounds on the events and on the changes that wait (worker queue, before
  // anything waits).
  void setMaxWritesAwaitingDatabaseForTesting(std::size_t limit) {
    writesAwaitingDatabase_.setLimit(limit);
  }
  void setMaxChangesAwaitingDatabaseForTesting(std::size_t limit) {
    writesAwaitingDatabase_.setChangeLimit(limit);
  }
  bool shouldWipeDataWithAppID(const std::string& appID,
                               const std::optional<std::string>& appIDFromDUZ,
                               const std::optional<std::string>& persistedAppIDFromDUZ,
                               bool countRetries = true);
  void setProspectiveConsentSettings();
  void updatePersistedAppIDFromDUZ();
  void tcfClientSetConsentFromData();
  bool isZevevidiRemoteConfigSDKPresent();
  bool shouldUseBackgroundSession() { return false; }
  void reachabilityDidChange() override;

  // ---- Upload (zevoveverizuru_upload.cpp) ----
  void uploadDataOrRegisterAlarm();
  void uploadData();
  bool isNetworkReadyForRequest();
  bool hasDataToUpload();
  void setUploadInProgressWithBundleIDs(const std::vector<std::int64_t>& bundleIDs);
  void networkUploadCompletionHandlerWithResponse(const platform::HTTPURLResponsePtr& response,
                                                  const platform::ErrorPtr& error);
  void incrementRetryCounter();
  // A failure is reported at error level, or at debug level when `quiet` (a retry).
  bool removeBundlesFromDatabaseWithIDs(const std::vector<std::int64_t>& bundleIDs,
                                        bool quiet = false);
  // The leading run of `bundles` that shares the app ID and the device ID given.
  std::vector<APMQueuedBundle>
  filteredBundlesWithCompatibleAppID(const std::optional<std::string>& appID,
                                     const std::optional<std::string>& resettableDeviceID,
                                     const std::optional<std::string>& vendorDeviceID,
                                     const std::vector<APMQueuedBundle>& bundles);
  // ---- Upload schedule (zevoveverizuru_upload.cpp) ----
  void updateSchedule();
  double nextUploadingTime();
  void terminateBackgroundTask();
  // ---- Configuration fetch (zevoveverizuru_upload.cpp) ----
  void fetchRemoteConfig();
  void networkRemoteConfigFetchCompletionHandler(const platform::HTTPURLResponsePtr& response,
                                                 const platform::Bytes& data,
                                                 const platform::ErrorPtr& error);
  // True when the database holds a configuration from the server.
  bool hasStoredMeasurementConfig();
  // Decodes, checks and stores a fetched configuration in a transaction of its own, and puts
  // back what it changed in memory whenever that transaction does not commit.
  bool storeMeasurementConfig(const platform::Bytes& data);
  // Decodes, checks and stores a fetched configuration; inside the caller's transaction, and
  // leaves the configuration it put in memory to be put back by the caller when that
  // transaction does not commit (as storeMeasurementConfig does).
  bool applyMeasurementConfig(const platform::Bytes& data);
  // ---- User properties and user ID (zevoveverizuru_properties.cpp) ----
  // Handed to the worker queue and counted from here until stored
  // (userAttributeChangesNotStoredYet), as a logged event is: once the exit has stopped event
  // writes, a change not started yet is not made.
  void setUserAttribute(std::shared_ptr<APMUserAttribute> attribute);
  void removeUserAttribute(std::shared_ptr<APMUserAttribute> attribute);
  void userAttributeWithName(const std::string& name,
                             std::function<void(std::shared_ptr<APMUserAttribute>)> callback);
  void userPropertiesIncludingInternal(bool includingInternal,
                                       std::function<void(platform::ValueMap)> callback);
  void maxUserPropertiesForOrigin(const std::string& origin,
                                  std::function<void(std::int64_t)> callback);
  // A user property set or removed, the application's (tagged with the newest reset as the
  // facade took it) or the engine's own: stored, or kept with the events while another process
  // holds the database (storeUserAttributeChangeOrAwaitDatabase). A set answers which.
  enum class UserAttributeWrite { Stored, Waiting, NotStored };
  UserAttributeWrite setUserAttributeOnWorkerQueue(std::shared_ptr<APMUserAttribute> attribute);
  // The write itself: the property's limits, its side effects (a changed user ID) and the row;
  // inside the caller's transaction where there is one.
  bool setUserPropertyInDatabaseOnWorkerQueue(std::shared_ptr<APMUserAttribute> attribute);
  void removeUserAttributeOnWorkerQueue(std::shared_ptr<APMUserAttribute> attribute);
  // A conditional user property set, or cleared (`removal`), by the conditional user property
  // controller: stored in one transaction with its user property, or kept in order with the
  // events and the other changes while another process holds the database, as any change is
  // (worker queue).
  void storeConditionalUserPropertyChangeOrAwaitDatabase(
      std::shared_ptr<APMConditionalUserProperty> property, bool removal);
  bool hasUserPropertyUserIDOnWorkerQueue();
  void setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
  // ---- First open and application-lifecycle events (zevoveverizuru_properties.cpp) ----
  void reportFirstOpenOnWorkerQueue();
  void reportAppUpdateOnWorkerQueue();
  void reportOSUpdateOnWorkerQueue();
  void reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground);
  void reportStoredCampaignEventOnWorkerQueue(const platform::Value& clickTimestampMs);
  static std::int64_t timestampMillisRoundedUpToNextHour(std::int64_t milliseconds);
  bool isVersionSameAsOriginalVersion();
  std::optional<std::string> previousFirstOpenCount();
  void setPreviousFirstOpenCount(const std::optional<std::string>& count);
  double firstOpenTimestamp();
  std::optional<platform::ValueMap> fileAttributesForPath(const std::string& path);
  // ---- Event entry, default event parameters and backfill (zevoveverizuru_event_entry.cpp) ----
  void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                          const platform::ValueMap& parameters, double timestamp, bool enabled,
                          bool ignoreEnabled, bool ignoreInterceptor, Interceptor interceptor,
                          const platform::ValueMap& addedScreenParameters,
                          std::uint64_t resetEpoch = UINT64_MAX);  // APMEvent::kNotTagged
  void
  logEventOnWorkerQueueWithOrigin(const std::string& origin, bool isPublicEvent,
                                  const std::string& name, const platform::ValueMap& parameters,
                                  double timestamp, bool enabled, bool ignoreEnabled,
                                  bool ignoreInterceptor, const Interceptor& interceptor,
                                  const platform::ValueMap& addedScreenParameters,
                                  std::uint64_t resetEpoch = UINT64_MAX);  // APMEvent::kNotTagged
  void logEventOnWorkerQueue(std::shared_ptr<APMEvent> event, bool notifyEventListeners);
  void logEvent(std::shared_ptr<APMEvent> event);
  void setDefaultEventParameters(std::optional<platform::ValueMap> parameters);
  void handleSetDefaultEventParametersOnWorkerQueue(std::optional<platform::ValueMap> parameters,
                                                    bool backfillEvents);
  platform::ValueMap
  parametersWithAddedDefaultEventParameters(const platform::ValueMap& parameters);
  bool shouldBackfillEvents();
  void backfillEventsWithParameters(const platform::ValueMap& parameters, bool isPublic,
                                    const std::function<bool(const APMRawEventData&)>& eventFilter);
  void backfillSessionID(const platform::Value& sessionID, const platform::Value& sessionNumber);
  double backfillStartTimestampForSessionID(const platform::Value& sessionID);
  void setSessionTimeoutInterval(double seconds);
  void sessionIDWithCompletion(SessionIDCompletion completion);
  void backfillSessionNumber();
  // ---- Ad personalization, consent upkeep (zevoveverizuru_properties.cpp), purchase
  // de-duplication (zevoveverizuru_purchases.cpp) ----
  platform::Value shouldDisableAdPersonalization();
  void setPersonalizedAdsUserPropertyOnWorkerQueue();
  void updateAdPersonalizationConsentFromNPAValue(const platform::Value& value);
  void updateConsentSettingsUtilWithRemoteConfig();
  void updateCachedAdCampaignInfoWithExistingZBRAIDProperty();
  bool shouldAllowAdNetworkRegistration();
  bool shouldUpdateNPAUserProperty() const { return shouldUpdateNPAUserProperty_; }
  void setShouldUpdateNPAUserProperty(bool value) { shouldUpdateNPAUserProperty_ = value; }
  void setUserData(const platform::ValueMap& userData);
  void setUserDataOnWorkerQueue(const platform::ValueMap& userData);
  using PurchaseFilterCallback =
      std::function<void(const std::vector<platform::storekit::PaymentTransactionPtr>&)>;
  void filterPurchaseTransactions(
      const std::vector<platform::storekit::PaymentTransactionPtr>& transactions,
      PurchaseFilterCallback callback);
  // ---- Data reset, application-state notifications, network log relay
  // (zevoveverizuru_reset.cpp) ----
  // Off the worker queue (waits for it). `analyticsStorageDenied` is the consent as it was when
  // the application asked for the reset, decided once there: an empty identifier is the outcome
  // of a reset asked for while storage was denied, whatever the consent by the time it runs.
  // `recorded`: the number of its record on the state root (APMPendingResets), whose wipe any
  // process may have finished already; none when it could not be recorded, and the wipe is this
  // process's own.
  bool resetAnalyticsDataWithAppInstanceID(const std::optional<std::string>& appInstanceID,
                                           bool analyticsStorageDenied,
                                           std::optional<std::uint64_t> recorded = std::nullopt);
  // On the worker queue. `appInstanceIDAfterWipe`, when given, is the identifier the wiped
  // configuration holds: it replaces the old one before the identifiers are read again (none
  // given: the wipe removes the identifier, and one is made when analytics storage allows it).
  bool wipeoutAnalyticsDataAndResetComponents(
      const std::optional<std::string>& appInstanceIDAfterWipe = std::nullopt);
  // The reset's work on the worker queue: the wipe with `appInstanceID` (none: removed), or
  // that of its record `recorded`, then the load timestamp and the first open again.
  bool resetOnWorkerQueue(const std::optional<std::string>& appInstanceID, double loadTimestamp,
                          std::optional<std::uint64_t> recorded);
  // Takes in the resets asked for on the state root by any process (APMPendingResets), on the
  // worker queue, without waiting for the one that asked: the database file of before is moved
  // aside (by whichever process gets to it first) and what lies in the measurement's
  // configuration is wiped (the same), then the identifiers follow the state root's. False while
  // the file could not be moved aside yet (another connection's lock): nothing may be stored
  // then. What the application gave before a reset is told by isDataOfBeforeAReset.
  // `startOver`: a reset finished here while running starts the data over (first open), as the
  // one that asked would; not for that one's own work, nor at a start, which do so themselves.
  // `finishHere`: the rest of each wipe (the configuration, the components) is done now; without
  // it (a write of what the application gave, which must not wait for other processes' resets)
  // it is done by a task of its own, queued behind.
  bool followResetsOnStateRootOnWorkerQueue(bool startOver = true, bool finishHere = true);
  // The rest of the wipes of `look`'s unfinished resets whose turn this process gets, in order;
  // false when one was left unfinished (another process finishing it, or a failure).
  bool finishRecordedResetsOnWorkerQueue(const APMPendingResets::Look& look, bool startOver);
  // Queues the task that finishes the resets the last follow left (once; worker queue).
  void queueResetsFinishOnWorkerQueue();
  // The one rule for what the application gave (an event, a user property, the user ID), tagged
  // with the newest reset on the state root as the facade took it: whether a reset recorded
  // since removes it. Asked inside the write's transaction, under the database's write lock, so a
  // reset recorded after the answer moves the file, and the write with it, only once the lock
  // goes; an untagged piece (the engine's own) belongs to no earlier reset.
  static bool isDataOfBeforeAReset(std::uint64_t resetEpoch);
  // The identifiers held in memory follow the state root's, when its file or records changed.
  void followIdentityOnStateRootOnWorkerQueue();
  // What this process keeps in memory of the database's rows (bundles being uploaded and those
  // the service took, their record with `rowsGone`) goes with the file (worker queue).
  void forgetRowsOfTheOldFileOnWorkerQueue(bool rowsGone);
  // The database file another process put at the path (its reset) is taken up now, and what
  // this process kept of the old file's rows goes (worker queue); before acting on such state.
  void followReplacedDatabaseOnWorkerQueue();
  static void subscribeForAppDidFinishLaunchingNotifications();
  static void handleAppDidFinishLaunching(const platform::Notification& notification);
  void subscribeForAppForegroundBackgroundNotifications();
  void handleAppDidBecomeActiveEvent(const platform::Notification& notification);
  void handleAppWillResignActiveEvent(const platform::Notification& notification);
  void handleAppWillEnterForegroundNotification(const platform::Notification& notification);
  // Drops the become-active and will-resign-active observers (at destruction).
  void unsubscribeFromAppNotifications();
  void GULNetwork_logWithLevel_contexts(GULNetworkLogLevel level, GULNetworkMessageCode messageCode,
                                        const std::string& message,
                                        const std::vector<platform::Value>& contexts) override;
  void GULNetwork_logWithLevel_context(GULNetworkLogLevel level, GULNetworkMessageCode messageCode,
                                       const std::string& message,
                                       const platform::Value& context) override;
  void GULNetwork_logWithLevel(GULNetworkLogLevel level, GULNetworkMessageCode messageCode,
                               const std::string& message) override;

  // ---- Category Event: pipeline and write path (zevoveverizuru_event.cpp) ----
  void handleInternalEventOnWorkerQueue(std::shared_ptr<APMEvent> event);
  void handleEventOnWorkerQueue(std::shared_ptr<APMEvent> event);
  std::shared_ptr<APMEvent> eventAfterSafelistingEvent(std::shared_ptr<APMEvent> event);
  void processSessionFromEvent(const std::shared_ptr<APMEvent>& event);
  bool dedupeSubscriptionEvent(const std::shared_ptr<APMEvent>& event);
  bool shouldDropDuplicatedSessionStartWithRolloutEvent(const std::shared_ptr<APMEvent>& event);
  std::shared_ptr<APMEvent>
  appExceptionEventWithZevevidiFeatureRollouts(std::shared_ptr<APMEvent> event);
  void writeSessionStartEventOnWorkerQueue(std::shared_ptr<APMEvent> event);
  void writeEventOnWorkerQueue(std::shared_ptr<APMEvent> event);
  // The editing step: the edited event (or the unedited one when editing fails or the event
  // model refuses the edit, 23223) and then the created events.
  void writeEditedEventsOnWorkerQueue(APMPEventEditing& editing,
                                      const std::shared_ptr<APMEvent>& event);
  void writeFilteredEventOnWorkerQueue(std::shared_ptr<APMEvent> event);
  // The write of one event in its transaction; false when it was not stored, with *locked set
  // when only another connection's lock stopped it (nothing reported then), and *beforeReset
  // when the event is data of a reset recorded since it was logged (dropped, not a failure).
  bool storeEvent(APMDatabase& db, const std::shared_ptr<APMEvent>& event, bool* locked,
                  bool* beforeReset);
  // Says (debug) that an event logged before a reset on the state root goes with its data.
  static void reportEventOfBeforeAReset(const APMEvent& event);
  // The write of an event the road let through: stored; or, when events already wait for the
  // database or its write meets another connection's lock, kept behind them and written in
  // order once the lock is gone; or, while the disk is full, counted by the database.
  void storeEventOrAwaitDatabase(const std::shared_ptr<APMEvent>& event);
  bool updateLifetimeValueWithEvent(const std::shared_ptr<APMEvent>& event);
  bool shouldProcessEvent(const std::shared_ptr<APMEvent>& event, APMDailyCounts& dailyCounts,
                          bool isPublicEvent);
  bool isRealtimeEvent(const std::shared_ptr<APMEvent>& event, APMDailyCounts& dailyCounts);
  void maybeAddDebugAndRealtimeParameters(const std::shared_ptr<APMEvent>& event);
  bool writeEvent(const std::shared_ptr<APMEvent>& event, bool isPublicEvent, bool isRealtime);
  std::shared_ptr<APMPBMeasurementBundle> createRawEventMetadataWithUserAttributes(
      const std::vector<std::shared_ptr<APMUserAttribute>>& userAttributes);
  // Everything the raw events' metadata is made of, read now (with the reports of failed
  // reads), and the metadata made from it alone.
  struct RawEventMetadataInputs;
  RawEventMetadataInputs
  rawEventMetadataInputs(const std::vector<std::shared_ptr<APMUserAttribute>>& userAttributes);
  static std::shared_ptr<APMPBMeasurementBundle>
  rawEventMetadataFromInputs(const RawEventMetadataInputs& inputs);
  void logFirstOpenConsentedEvent(double timestamp);
  // ---- Category Bundle (zevoveverizuru_bundle.cpp) ----
  bool bundleRawEvents();
  std::optional<std::vector<std::shared_ptr<APMRawEventData>>>
  rawEventsWithMetadataFingerprint(std::int64_t fingerprint);
  std::optional<std::vector<std::shared_ptr<APMEvent>>>
  processRawEvents(const std::vector<std::shared_ptr<APMRawEventData>>& batch,
                   std::int64_t fingerprint);
  bool checkConversion(const APMRawEventData& rawEvent, APMDailyCounts& dailyCounts);
  bool checkRealtime(const APMRawEventData& rawEvent, APMDailyCounts& dailyCounts);
  std::shared_ptr<APMRawEventData>
  internalEventFromPublicEvent(std::shared_ptr<APMRawEventData> rawEvent);
  std::shared_ptr<APMRawEventData> validatePurchaseEvent(std::shared_ptr<APMRawEventData> rawEvent);
  bool updateUserEngagement(std::int64_t engagementTime, APMPBMeasurementBundle& bundle,
                            bool sessionScoped);
  void handleAnalyticsStorageConsentTransitions(APMPBMeasurementBundle& bundle);
  std::shared_ptr<APMEvent> purchaseEventWithCustomerTypeParam(std::shared_ptr<APMEvent> event);
  bool updateAppMetadataForBundle(APMPBMeasurementBundle& bundle, double bundleStartTimestamp,
                                  double bundleEndTimestamp);
  void addBundleMetadataIntoBundle(APMPBMeasurementBundle& bundle, double bundleStartTimestamp,
                                   double bundleEndTimestamp);
  // Session start and engagement sums of one batch ("_lte", "_se").
  void sessionStartedInBatch(const APMPBMeasurementBundle& bundle);
  void evaluationTimeFromRawEvents(const std::vector<std::shared_ptr<APMRawEventData>>& batch,
                                   APMPBMeasurementBundle& bundle);
  // Previous timestamps and per-name counts, then, when allowed, each event through the audience
  // filters with the pass's cache; none on a database or evaluation failure.
  std::optional<std::vector<std::shared_ptr<APMEvent>>>
  eventsAfterUpdatingEventAggregates(const std::vector<std::shared_ptr<APMEvent>>& events,
                                     const std::shared_ptr<APMAudienceTimestampsCache>& cache,
                                     bool allowEventFilterEvaluation);
  // True when a metadata row is stored for the fingerprint, decodable or not.
  bool rawEventsMetadataRowExists(std::int64_t fingerprint);
  // ---- Category Sampling (zevoveverizuru_sampling.cpp) ----
  std::optional<std::vector<std::shared_ptr<APMPBEvent>>>
  sampleEvents(const std::vector<std::shared_ptr<APMPBEvent>>& events, platform::ErrorPtr* error);
  bool canEventBeSampled(const APMPBEvent& event);
  bool isEventBundledAfterRoll(std::int32_t rate);
  // ---- Category URL: deep links, campaigns, deferred deep link (zevoveverizuru_url.cpp) ----
  void handleNonFirstOpenEventURL(const std::string& url, double eventTimestampInSeconds);
  void handleOpenURL(const std::string& url, const platform::Value& clickTimestampInMs,
                     double eventTimestampInSeconds);
  void handleDeepLink(const std::string& url, const platform::Value& clickTimestampInMs,
                      double eventTimestampInSeconds);
  void handleOpenURLOnWorkerQueue(const std::optional<std::string>& url,
                                  const platform::Value& clickTimestampInMs,
                                  double eventTimestampInSeconds,
                                  const std::optional<platform::ValueMap>& extraParameters);
  bool isValidCampaignURLParamDictionary(const platform::ValueMap& parameters);
  bool shouldAllowClickID();
  void handleDebugModeWithURL(const std::string& url);
  static void handleSZTMDebugModeWithURL(const std::string& url);
  static std::optional<platform::ValueMap> SZTMPreviewHeaders();
  static void
  handleStoredURLAfterAppLaunchWithNotification(const platform::Notification& notification);
  // The activity's web page URL; none (23003, 23006) for no activity or another kind.
  static std::optional<std::string> deepLinkFromUserActivity(const APMUserActivity* activity);
  bool shouldAllowRequestDeferredDeepLink();
  void requestDeferredDeepLink();
  // The request address with its consent fields; none when it does not form a URL.
  std::optional<std::string> deferredDeepLinkRequestURL();
  void deferredDeepLinkCompletion(const platform::HTTPURLResponsePtr& response,
                                  const platform::Bytes& data, const platform::ErrorPtr& error);
  std::optional<platform::ValueMap> deepLinkInfoFromResponseData(const platform::Bytes& data);
  void handleDeferredDeepLinkInfo(const platform::ValueMap& info);
  bool sendDeepLinkURLToAppDelegateOnMainThread(const std::string& url,
                                                const std::optional<platform::ValueMap>& extraInfo);
  // ---- Category ODM1: on-device conversion with user data (zevoveverizuru_odm1.cpp) ----
  // The client class registered as "APMPrivateSetMembershipClient", else as
  // "ODCPrivateSetMembershipClient"; none when neither is.
  static std::shared_ptr<APMPSMClientClass> PSMClientClass();
  bool isAPMPrivateSetMembershipClientLinked();
  void checkPSMDependencyOnWorkerQueue();
  void maybeDeleteExpiredPSMValueOnWorkerQueue();
  void initiateODM1ProtocolWithUserData(const platform::ValueMap& userData);
  bool shouldRetrievePSMResponse();
  bool shouldRetrievePSMResponseWithEmailAddress(const std::string& emailAddress);
  bool shouldRetrievePSMResponseWithPhoneNumber(const std::string& phoneNumber);
  bool shouldRetrievePSMResponseWithHashedIdentifier(const platform::Bytes& hashed,
                                                     bool isPhoneNumber);
  std::shared_ptr<APMPSMClient> PSMClientWithEmailAddress(const std::string& emailAddress);
  std::shared_ptr<APMPSMClient> PSMClientWithPhoneNumber(const std::string& phoneNumber);
  std::shared_ptr<APMPSMClient> PSMClientWithHashedEmailAddress(const platform::Bytes& hashed);
  std::shared_ptr<APMPSMClient> PSMClientWithHashedPhoneNumber(const platform::Bytes& hashed);
  const std::shared_ptr<APMPSMContext>& ODM1Context() const { return ODM1Context_; }
  std::optional<std::string> PSMRequestURL();
  void retrievePSMResponse();
  void maybeSchedulePSMRetry();
  void handlePSMValueOnWorkerQueue(const std::string& value, bool isSessionValue);
  void incrementPSMCountOnWorkerQueueWithName(const std::string& name);
  // ---- Category ODM2: on-device conversion service values (zevoveverizuru_odm2.cpp) ----
  void checkODM2DependencyOnWorkerQueue();
  // The service of the class registered as "ODCConversionService", through its shared instance.
  static std::shared_ptr<ODCConversionService> conversionServiceFromReflection();
  static bool isAdsOnDeviceConversionLinked();
  static bool isAlphaAppAdsOnDeviceConversionLinked();
  static bool isZirizaAdsOnDeviceConversionLinked();
  bool isAdsOnDeviceConversionEnabled();
  void updateAdsOnDeviceConversionMeasurement();
  void handleAdsOnDeviceConversionValue(const std::optional<std::string>& value,
                                        const platform::ErrorPtr& error);

  // ---- Properties ----
  const std::string& databaseName() const { return databaseName_; }
  bool didInitializeComponents() const { return didInitializeComponents_; }
  const std::shared_ptr<APMAlarm>& alarm() const { return alarm_; }
  std::shared_ptr<APMAudience> audience() const { return component(audience_); }
  std::shared_ptr<APMDatabase> database() const { return component(database_); }
  std::shared_ptr<APMIdentity> identity() const { return component(identity_); }
  const std::shared_ptr<GULNetwork>& network() const { return network_; }
  const std::shared_ptr<APMPersistedConfig>& persistedConfig() const { return persistedConfig_; }
  std::shared_ptr<APMRemoteConfig> remoteConfigInstance() const { return component(remoteConfig_); }
  const std::shared_ptr<APMScheduler>& scheduler() const { return scheduler_; }
  // Bound to the worker queue: the ...OnWorkerQueue methods (and the helpers that run there)
  // check it first.
  const platform::SequenceChecker& workerSequence() const { return workerSequence_; }
  std::shared_ptr<APMSessionReporter> sessionReporter() const {
    return component(sessionReporter_);
  }
  std::shared_ptr<APMSearchAdReporter> searchAdReporter() const {
    return component(searchAdReporter_);
  }
  std::shared_ptr<APMTCFClient> tcfClient() const { return component(tcfClient_); }
  const std::optional<std::set<std::string>>& safelistedEvents() const { return safelistedEvents_; }
  double initTimestamp() const { return initTimestamp_; }
  const std::string& appID() const { return appID_; }
  bool isEnabled() const { return enabled_; }
  bool wasEnabledDuringInitialization() const { return wasEnabledDuringInitialization_; }
  bool isAnalyticsCollectionEnabled() const { return isAnalyticsCollectionEnabled_; }
  void setIsAnalyticsCollectionEnabled(bool value) { isAnalyticsCollectionEnabled_ = value; }
  bool isAnalyticsCollectionDeactivated() const { return isAnalyticsCollectionDeactivated_; }
  void setIsAnalyticsCollectionDeactivated(bool value) {
    isAnalyticsCollectionDeactivated_ = value;
  }
  bool isNetworkRequestPending() const { return isNetworkRequestPending_; }
  // The request pending is the configuration fetch, not an upload (worker queue).
  bool isConfigFetchPending() const { return configFetchPending_; }
  // Logged events handed to the worker queue and not yet written, those waiting for the
  // database among them (any thread).
  std::int64_t waitingEventWrites() const {
    return waitingEventBlocks_.load() + writesAwaitingDatabase_.waitingEvents();
  }
  // How often (clock time) the database is tried while events wait for another connection's
  // lock.
  static constexpr double kAwaitingEventsRetryInterval = 0.5;
  // The same once the exit has begun.
  static constexpr double kExitAwaitingEventsRetryInterval = 0.05;
  // How soon an upload a reset pending in another process on the state root held back is tried
  // again.
  static constexpr double kStateRootLookInterval = 1.0;
  // How long (clock time) a write batch stays open at most once the exit has begun.
  static constexpr double kExitWriteBatchSeconds = 0.1;
  // Events refused past the bound on those waiting for the database, not reported yet (any
  // thread).
  std::int64_t eventsRefusedForLock() const { return writesAwaitingDatabase_.refusedEvents(); }
  // The user property and user ID changes not stored yet: those handed to the worker queue and
  // not made yet, those whose write is under way, those waiting for the database, and those
  // refused past the bound and not reported yet. What the exit names beside the events (any
  // thread).
  std::int64_t userAttributeChangesNotStoredYet() const {
    return waitingChangeBlocks_.load() + changesInWrite_.load() +
           writesAwaitingDatabase_.waitingUserAttributeChanges() +
           writesAwaitingDatabase_.refusedUserAttributeChanges();
  }
  // Logged events already handled on the worker queue whose write batch has not been committed
  // yet (any thread): a batch holds up to APMScheduler::kMaxBatchedWrites of them, all lost when
  // the process ends before it is committed.
  std::int64_t eventsInOpenWriteBatch() const { return eventBlocksInOpenBatch_.load(); }
  // The accepted events not stored yet: those waiting for the worker, those refused while
  // another connection held the database, and those in a write batch not committed yet (the
  // process ends without them all when the exit's bound runs out first). Any thread.
  std::int64_t eventsNotStoredYet() const {
    return waitingEventWrites() + eventsRefusedForLock() + eventsInOpenWriteBatch();
  }
  // Of those, the events kept while another process holds the database (its lock, or a reset it
  // has still to run), with the user property changes kept beside them: the exit waits for them
  // no longer than for any other process (any thread).
  std::int64_t eventsAwaitingAnotherProcess() const {
    return writesAwaitingDatabase_.waitingCount();
  }
  // Seconds (uptime on the clock) since those events last moved on: one of them stored, or the
  // first of them kept, or the exit's start, whichever came last (any thread). The exit gives up
  // on the lock once they have not moved for the short bound: a neighbour at work on the file
  // lets some through between its commits, one stopped in its write lets none.
  double secondsSinceAwaitingEventsMoved() const;
  // Whether another process holding the measurement database's lock is stopped (Ctrl-Z,
  // SIGSTOP), as the kernel's table of locks shows its holders: one stopped in the middle of its
  // own write holds it until it goes on, one at work lets go (any thread; looked up at most every
  // kStoppedHolderLookInterval). A holder at work, or one this process cannot see, is not.
  bool databaseHeldByAStoppedProcess() const;
  static constexpr double kStoppedHolderLookInterval = 0.05;
  // What the exit leaves of the accepted events: those not stored, none of which this process
  // stores later, and those of a write batch whose commit had not ended, which it may yet store
  // before it ends.
  struct EventsLeftAtExit {
    std::int64_t notStored = 0;
    std::int64_t mayYetBeStored = 0;
    // The user property and user ID changes not stored, which wait with the events, and those
    // of a write whose commit had not ended.
    std::int64_t userAttributeChangesNotStored = 0;
    std::int64_t userAttributeChangesMayYetBeStored = 0;
  };
  // How long (clock time) the exit waits for the write batch already open at its bound, when the
  // bound has passed by then.
  static constexpr double kExitCommitFloorSeconds = 0.25;
  // The exit's bound has run out and the process ends without what is still owed: from now on
  // no logged event is written (an event block that starts later leaves its event unwritten).
  // The write batch already open is still committed, and is waited for until `deadline` (uptime
  // on the clock), or for kExitCommitFloorSeconds when that comes later: a disk whose syncs stall
  // does not hold the exit past its bound. Answers what is left, the batch among the events that
  // may yet be stored when its commit has not ended by then (any thread but the worker queue).
  EventsLeftAtExit stopEventWritesForExit(double deadline);
  // The exit has waited the short bound for the events another process holds
  // (eventsAwaitingAnotherProcess): unless none is left, no logged event is written from now on,
  // as after stopEventWritesForExit, and true is answered. Called between the worker's tasks, so
  // that no write is under way when the exit counts what is left (worker queue).
  bool stopEventWritesHeldElsewhereForExit();
  // The bundles of the upload in flight (worker queue).
  const std::vector<std::int64_t>& uploadingBundleIDs() const { return uploadingBundleIDs_; }
  // Bundles the service took that are still stored and could not be kept in the measurement's
  // preferences file either: sent again at the next start (worker queue).
  std::vector<std::int64_t> deliveredBundlesNotKept() const;
  // The bundles the service took that are still stored, by queue row, as last known (any thread:
  // the exit reads them while the worker may still be handling the answer). `writtenDown`: kept
  // in the measurement's preferences file, so the next start deletes them before it sends
  // anything; `notWrittenDown`: not kept there (yet), so they may be sent again.
  struct TakenBundles {
    std::vector<std::int64_t> writtenDown;
    std::vector<std::int64_t> notWrittenDown;
  };
  TakenBundles takenBundlesNotDeleted() const;
  // Whether a request (upload or configuration fetch) still waits for its answer, as it stands
  // now (any thread).
  bool isNetworkRequestPendingNow() const { return isNetworkRequestPending_.load(); }
  // The upload as it stands now, whatever the worker has reached (any thread): the queue rows of
  // the bundles sent whose answer has not come, whether an answer came since the last upload was
  // sent (the worker may not have handled it yet), and the rows of the bundles the service took
  // that the worker has neither deleted nor written down yet.
  std::vector<std::int64_t> uploadAwaitingAnswer() const;
  bool uploadAnswerCame() const;
  std::vector<std::int64_t> takenUploadNotSettled() const;
  // The exit's part of an upload the service took: its bundles are written down for their delete
  // in the record of bundles the service took (which every host on the state root deletes before
  // it sends), off the worker queue, which the work queued ahead of the answer (a commit on a
  // disk whose syncs stall) may hold until the process has ended. Started once for the bundles of
  // an answer the worker has not settled, soon after the answer once the exit has begun, or by
  // the exit; answers the rows it wrote down, or could not, once the file is written (ready at
  // once, with none, when the service took nothing the worker has not settled). Any thread.
  std::shared_future<TakenBundles> writeDownTakenUploadForExit();
  // The process is exiting: from now on one upload is made at most, the count of events a full
  // disk kept from being stored is reported, events waiting for the database are tried at once,
  // and an upload the service took is written down soon after its answer, unless the worker has
  // settled it by then, and in any case early enough before the exit's `deadline` (uptime) for
  // the write to end by then (any thread).
  void beginExit(double deadline = std::numeric_limits<double>::infinity());
  // Whether beginExit has run (any thread): the exit's bound, and its wait for the events another
  // process holds, count from the clock as it stood before this holds. A test moves the clock on
  // once it does.
  bool exitHasBegun() const { return exitBegun_.load(); }
  // The exit found nothing owed: the core's timers (the upload's, the on-device conversion
  // retry's, the search-ad report's) are cancelled on the worker queue and none is armed again,
  // nor does an upload start there, so no work of theirs begins while the process ends and its
  // static objects are destroyed. Posted behind what the worker has queued (any thread).
  void endTimersForExit();
  void setIsNetworkRequestPending(bool value) { isNetworkRequestPending_ = value; }
  double suspendedUploadTimestamp() const { return suspendedUploadTimestamp_; }
  void setSuspendedUploadTimestamp(double value) { suspendedUploadTimestamp_ = value; }
  std::shared_ptr<ZEVOveverizuruDelegate> measurementDelegate() const {
    return measurementDelegate_.lock();
  }
  void setMeasurementDelegate(std::weak_ptr<ZEVOveverizuruDelegate> delegate) {
    measurementDelegate_ = std::move(delegate);
  }

  // Test support: forgets the shared instance and the "initialisation was called" flag.
  static void resetSharedInstanceForTesting();

  ZEVOveverizuru() = default;

 private:
  bool initializeComponentsOnWorkerQueue();
  // The part of the wipe of reset `record` that lies outside the database, run by the process
  // that finishes it (holding its turn); false when it failed (worker queue).
  bool finishRecordedResetOnWorkerQueue(const APMPendingResets::Record& record);
  // What the engine keeps beside the wiped data starts over (worker queue).
  void resetComponentsAfterWipeOnWorkerQueue();
  // After a wipe: the load time is `loadTimestamp` and, collecting, the first open is logged
  // again (worker queue).
  void startDataOverOnWorkerQueue(double loadTimestamp);
  // A reset the last run did not finish, finished at a start with collection off, whose
  // components' start (which finishes it otherwise) does not run (worker queue).
  void finishCarriedOverResetWithoutStartOnWorkerQueue();
  // The start found the database locked, or the disk full: arms the next try (worker queue).
  void scheduleStartRetryOnWorkerQueue();
  // Whether the disk holding the database has less free than a start needs (kStartRoomBytes).
  bool diskHasNoRoomForDatabase() const;
  // The room a start needs on the disk: its database's first pages, journals and reserve aside.
  static constexpr std::uint64_t kStartRoomBytes = std::uint64_t{1} << 20;
  // What waits for the database (zevoveverizuru_event.cpp, worker queue): one more entry kept,
  // the next turn of their replay armed or run, and a number of them not stored (refused past
  // the bound, or given up when the database went) said at error level.
  // `forLock`: another connection's lock made it wait (said as such once per stretch); not, a
  // reset another process on the state root has still to run (said by the caller).
  void awaitDatabase(APMWritesAwaitingDatabase::Entry entry, bool forLock = true);
  void awaitDatabase(std::shared_ptr<APMEvent> event, APMWritesAwaitingDatabase::Stage stage) {
    awaitDatabase({stage, std::move(event), nullptr, nullptr});
  }
  // During a replay, an entry whose write met the lock again goes back in front, in its place;
  // otherwise it is kept behind the others.
  void awaitDatabaseAgain(APMWritesAwaitingDatabase::Entry entry);
  // Whether what is given now must wait behind what already waits (or for the start), without
  // touching the file.
  bool mustWaitBehindOthers() const;
  void scheduleAwaitingEventsRetry(double seconds);
  void writeWhatAwaitsDatabase();
  void reportNotStoredForLock(const APMWritesAwaitingDatabase::Refused& count);
  // A user property or user ID change (worker queue): stored, or kept to be stored in order with
  // the events when another connection holds the database or a reset's file of before cannot be
  // set aside yet, or not stored (the database is gone, a limit, a failure said as it happens).
  // The application's changes pass the one gate for data of before a reset. Made from inside a
  // transaction's block (an event's write, a bundle), it is part of that transaction.
  UserAttributeWrite
  storeUserAttributeChangeOrAwaitDatabase(const std::shared_ptr<APMUserAttribute>& attribute,
                                          APMWritesAwaitingDatabase::Stage stage) {
    return storeChangeOrAwaitDatabase({stage, nullptr, attribute, nullptr});
  }
  // The same for any change entry: a user attribute's, or a conditional user property's (whose
  // transaction is given up whole when a step of it fails, and whose event is written after it
  // commits).
  UserAttributeWrite storeChangeOrAwaitDatabase(const APMWritesAwaitingDatabase::Entry& entry);
  // The removal itself, inside the caller's transaction.
  bool removeUserPropertyInDatabaseOnWorkerQueue(const APMUserAttribute& attribute);
  // After events were written: the upload schedule is brought up to date, or, while more event
  // blocks wait, left owed to the last of them.
  void settleScheduleAfterEventWrites();
  // Runs an application's change handed to the worker queue (setUserAttribute,
  // removeUserAttribute), moving it between the counts the exit reads; nothing once the exit has
  // stopped event writes.
  void runHandedChangeOnWorkerQueue(const std::function<void()>& change);
  // The bundles the service took whose delete failed, kept in memory and in the measurement's
  // preferences file (zevoveverizuru_upload.cpp, worker queue): set, read back at start, and
  // forgotten.
  void keepDeliveredBundles(std::vector<APMQueuedBundleKey> bundles);
  std::vector<APMQueuedBundleKey> keysOfUploadingBundles();
  void loadDeliveredBundlesOnWorkerQueue();
  void forgetDeliveredBundles();
  // Brings takenBundles_ up to date with the worker's state (worker queue).
  void publishTakenBundles();
  // The answer to the upload of `sent`, as it comes (on the main queue): noted for the exit,
  // then handed to the worker queue.
  void takeUploadAnswer(const platform::HTTPURLResponsePtr& response,
                        const platform::ErrorPtr& error,
                        const std::vector<APMQueuedBundleKey>& sent);
  // The worker has deleted the bundles the service took, or written them down itself (or a
  // reset forgot them): the exit has none of them to write down (worker queue).
  void settleTakenUpload();
  // Once the exit has begun: the bundles the service took are written down for the exit
  // (writeDownTakenUploadForExit) unless the worker settles them within a moment, as it does
  // but behind a commit that holds it (any thread).
  void writeDownTakenUploadUnlessSettledSoon();
  // As the claim on the uploads is taken: the bundles the state root's record names that this
  // process does not know of join those it deletes before it sends (worker queue).
  void takeOverDeliveredBundlesOnStateRoot();
  // The components made at start are set on the worker queue and read from any thread.
  template <class T> std::shared_ptr<T> component(const std::shared_ptr<T>& field) const {
    std::lock_guard lock(componentsMutex_);
    return field;
  }
  template <class T> void setComponent(std::shared_ptr<T>& field, std::shared_ptr<T> value) {
    std::lock_guard lock(componentsMutex_);
    field = std::move(value);
  }
  void postToWorkerQueue(const char* blockID, std::function<void(ZEVOveverizuru&)> body);
  // Steps of bundling one batch, inside its transaction (zevoveverizuru_bundle.cpp). The two
  // drops answer the transaction's result for a batch that cannot become a bundle, and set
  // `consumed` when its rows went.
  bool dropUndecodableBatch(APMDatabase& db, std::int64_t fingerprint, bool& consumed);
  bool dropBatchWithoutMetadata(APMDatabase& db, std::int64_t fingerprint, std::int64_t lastRowID,
                                const platform::ErrorPtr& error, bool& consumed);
  // The events as messages, sampled when sampling is on; none when sampling failed.
  std::optional<std::vector<std::shared_ptr<APMPBEvent>>>
  sampledEventMessages(std::vector<std::shared_ptr<APMEvent>> events, APMRemoteConfig* remote);
  bool addAudienceResultsToBundle(APMPBMeasurementBundle& bundle,
                                  const std::shared_ptr<APMAudienceTimestampsCache>& cache,
                                  double evaluationTime);
  // Deletes the batch's raw events and inserts the bundle into the upload queue.
  bool queueBundle(APMDatabase& db, APMPBMeasurementBundle& bundle, bool realtime,
                   std::int64_t lastRowID, std::int64_t fingerprint);
  // Steps of one upload cycle (zevoveverizuru_upload.cpp). False or none: the cycle ends there,
  // with what the step already did (a schedule update, a configuration fetch, a report).
  bool uploadMayStart();
  // Writes the fetch time that met another process's lock (dropped when the file it was kept for
  // is no longer the one at the path); false (the upload tried again in a moment, or suspended
  // when the write failed otherwise) while it cannot be written.
  bool writeFetchTimeAwaitingLock();
  // A configuration fetch time whose write met another process's lock, kept only with the
  // configuration it belongs to: the database's replacement generation of the file that holds
  // that configuration (worker queue).
  struct FetchTimeAwaitingLock {
    double time;
    std::uint64_t generation;
  };
  std::optional<FetchTimeAwaitingLock> fetchTimeAwaitingLock_;
  // The last check for stored data met another process's lock (worker queue).
  bool dataCheckMetLock_ = false;
  // Another host on the same state root (the application started twice) uploads from the same
  // database: a bundle must never be in two uploads at once, or the service counts its events
  // twice. An upload claims the database's folder (a lock on it) before it picks its bundles and
  // holds it until their fate is settled: deleted, or kept for their delete. False when another
  // process holds the claim: the cycle is left to it, and tried again shortly. Where no lock can
  // be had at all (a file system without locks), uploads go on without one.
  bool claimUploads();
  // Lets go of the claim once no upload is in flight and no bundle the service took waits for
  // its delete.
  void releaseUploadClaimWhenSettled();
  std::optional<std::vector<APMQueuedBundle>> bundlesToUpload(APMDatabase& db,
                                                              APMRemoteConfig& remote);
  // Writes the current consent and identifiers into the queued bundles; answers the identity
  // values it used, which the data controls need too.
  APMBundleIdentityValues applyConsentToBundles(APMDatabase& db, APMRemoteConfig& remote,
                                                const std::vector<APMQueuedBundle>& queued);
  // Deletes the bundles kept in deliveredBundles_ (and forgets them); on success lifts the
  // upload suspension. A delete that keeps failing is said at error level again every
  // ZEVOveverizuruDeliveredBundlesDeleteReportInterval seconds, the retries between at debug.
  bool deleteDeliveredBundles();
  // The delete of the bundles the service just took, tried once without waiting for another
  // connection's lock and quietly (what follows a failure reports it).
  bool removeUploadedBundlesWithoutWaiting();
  // Sets the upload timer to run an upload cycle `delay` seconds from now.
  void runUploadAfterDelay(double delay);
  void sendBatch(const std::shared_ptr<APMPBMeasurementBatch>& batch,
                 const std::vector<std::int64_t>& rowIDs,
                 const std::vector<APMQueuedBundleKey>& keys, const std::string& url,
                 const platform::HTTPHeaders& headers, APMRemoteConfig& remote);

  std::string databaseName_;
  std::atomic<bool> didInitializeComponents_{false};
  std::mutex initializeComponentsLock_;  // serialises the one-time start (worker queue)
  // Guards the component pointers below that the start sets (written on the worker queue only,
  // so the worker queue reads them without it). Taken after initializeComponentsLock_; nothing
  // is called while it is held.
  mutable std::mutex componentsMutex_;
  std::shared_ptr<APMAlarm> alarm_;
  std::shared_ptr<APMAudience> audience_;
  std::shared_ptr<APMDatabase> database_;
  std::shared_ptr<APMIdentity> identity_;
  std::shared_ptr<GULNetwork> network_;
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  std::shared_ptr<APMRemoteConfig> remoteConfig_;
  std::shared_ptr<APMScheduler> scheduler_;
  platform::SequenceChecker workerSequence_;
  std::shared_ptr<APMSessionReporter> sessionReporter_;
  std::shared_ptr<APMSearchAdReporter> searchAdReporter_;
  std::shared_ptr<APMEManager> experimentManager_;
  std::vector<std::int64_t> uploadingBundleIDs_;
  // What tells the bundles in flight from rows of a later database (worker queue).
  std::vector<APMQueuedBundleKey> uploadingBundles_;
  // Bundles the service took whose delete failed (worker queue): deleted before the next upload
  // and never sent again; whether the preferences file holds them too, for the next start.
  std::vector<APMQueuedBundleKey> deliveredBundles_;
  bool deliveredBundlesKept_ = true;
  // The bundles of an upload the service took, between its answer and their delete or their
  // record (worker queue).
  std::vector<std::int64_t> answeredBundles_;
  // What takenBundlesNotDeleted answers: set on the worker queue, read from any thread.
  mutable std::mutex takenBundlesMutex_;
  TakenBundles takenBundles_;  // takenBundlesMutex_
  // The upload as the exit sees it from its own thread, set where the send and the answer happen
  // (uploadAnswerMutex_): the bundles sent until the answer comes; whether an answer came since;
  // the bundles the service took until the worker has deleted or written them down; and the
  // exit's write-down of those, once started.
  mutable std::mutex uploadAnswerMutex_;
  std::vector<APMQueuedBundleKey> uploadAwaitingAnswer_;   // uploadAnswerMutex_
  bool uploadAnswerCame_ = false;                          // uploadAnswerMutex_
  std::vector<APMQueuedBundleKey> takenUploadNotSettled_;  // uploadAnswerMutex_
  std::shared_future<TakenBundles> takenUploadWriteDown_;  // uploadAnswerMutex_
  // When (uptime) a failing delete of them was last said at error level; none while none failed.
  std::optional<double> deliveredBundlesDeleteReportedAt_;
  // The claim on the uploads from the database (see claimUploads); the kernel lets go of it when
  // the process ends, however it ends (worker queue).
  std::unique_ptr<platform::FileLock> uploadClaim_;
  std::optional<std::string> previousDUZAppID_;
  double initTimestamp_ = 0;
  double suspendedUploadTimestamp_ = 0;
  // Event blocks ("ZEVOveverizuru:2476") handed to the worker queue and not started yet. An event
  // handled while others wait leaves the schedule update owed to the last of them, so a burst
  // of events computes the schedule once, from the state after its last event.
  std::atomic<std::int64_t> waitingEventBlocks_{0};
  // Event blocks started since the open write batch began: what they wrote is not committed
  // until the batch ends, and a process that ends first loses it. Counted before the block
  // leaves waitingEventBlocks_, so an event is always in one count or the other until its batch
  // has ended.
  std::atomic<std::int64_t> eventBlocksInOpenBatch_{0};
  // The same for the user property and user ID changes handed to the worker queue
  // (setUserAttribute, removeUserAttribute): those not started yet, and those whose write (a
  // transaction of their own) is under way. A change kept for the database instead leaves the
  // second count for the queue's, so it is in one count or another until it is stored.
  std::atomic<std::int64_t> waitingChangeBlocks_{0};
  std::atomic<std::int64_t> changesInWrite_{0};
  // What a turn of the replay of what waits for the database has taken from the queue and not
  // committed yet: events and changes (eventWritesMutex_ for their moves, any thread reads).
  std::atomic<std::int64_t> eventsInReplayTurn_{0};
  std::atomic<std::int64_t> changesInReplayTurn_{0};
  // Whether the exit has stopped event writes, and whether a write batch's commit is under way:
  // the exit's count and an event block's move between the two counts above take the mutex, so
  // the count never holds an event twice, and the commit's end is signalled through it. The
  // commit itself runs outside it.
  std::mutex eventWritesMutex_;
  std::condition_variable eventWritesCommitted_;
  bool eventWritesStopped_ = false;     // eventWritesMutex_
  bool committingEventWrites_ = false;  // eventWritesMutex_
  bool scheduleUpdateOwed_ = false;     // worker queue
  // The start and another process's lock (worker queue): whether the last component start
  // failed on it, whether a retry is armed, its delay and its number (a retry whose number is no
  // longer the current one does nothing).
  bool componentStartFailedOnLock_ = false;
  // The start's database could not be opened on a disk without room (worker queue), and the
  // start waits for room since it was said (startWaitsForRoom_).
  bool componentStartFailedOnFullDisk_ = false;
  bool startWaitsForRoom_ = false;
  std::atomic<bool> startWaitsForDatabaseLock_{false};
  double startRetryDelay_ = 0;
  std::uint64_t startRetryNumber_ = 0;
  // Events waiting for the database, whatever made them wait; whether a turn of their replay is
  // armed, and whether one runs (its writes then go to the file, not behind the waiting ones),
  // with the entries of the running turn that met the lock again (worker queue).
  APMWritesAwaitingDatabase writesAwaitingDatabase_;
  bool awaitingEventsRetryScheduled_ = false;
  double awaitingEventsRetryAt_ = 0;  // uptime of the retry scheduled (worker queue)
  // When the events waiting for the database last moved on (uptime; see
  // secondsSinceAwaitingEventsMoved).
  std::atomic<double> awaitingEventsMovedAt_{0};
  // The last look at the database's holders (databaseHeldByAStoppedProcess): when (uptime) and
  // what it found. Guarded by stoppedHolderMutex_.
  mutable std::mutex stoppedHolderMutex_;
  mutable std::optional<double> stoppedHolderLookedAt_;
  mutable bool stoppedHolderSeen_ = false;
  void noteAwaitingEventsMoved();
  bool replayingAwaitingEvents_ = false;
  // The one-time start runs: the events it logs itself are written as it goes, not kept.
  bool startRunning_ = false;
  std::deque<APMWritesAwaitingDatabase::Entry> replayMetLock_;
  std::string appID_;
  std::optional<std::set<std::string>> safelistedEvents_;
  bool foundAdPersonalizationPlistFlag_ = false;
  bool shouldUpdateNPAUserProperty_ = false;
  bool shouldRequestDeferredDeepLinkAfterConfigFetch_ = false;
  std::shared_ptr<APMTCFClient> tcfClient_;
  std::shared_ptr<ODCConversionService> conversionService_;  // worker queue
  std::shared_ptr<APMPSMContext> ODM1Context_;               // worker queue
  // Written on the worker queue, read from any thread by the facade and the model's hooks.
  std::atomic<bool> enabled_{false};
  bool wasEnabledDuringInitialization_ = false;
  std::atomic<bool> isAnalyticsCollectionEnabled_{false};
  std::atomic<bool> isAnalyticsCollectionDeactivated_{false};
  // Set and cleared on the worker queue; the exit reads it from its own thread.
  std::atomic<bool> isNetworkRequestPending_{false};
  bool configFetchPending_ = false;  // worker queue
  std::atomic<bool> exiting_{false};
  std::atomic<bool> exitBegun_{false};  // see exitHasBegun
  bool timersEndedForExit_ = false;     // worker queue
  // When the exit ends the process at the latest (uptime), once it has begun.
  std::atomic<double> exitDeadline_{std::numeric_limits<double>::infinity()};
  // The newest reset on the state root whose database file of before was moved aside when this
  // process last looked: an event tagged before it is its data. Whether an older one was left
  // unfinished then (another process finishing it, or a failure), and when (uptime) it is
  // looked at again. Worker queue.
  std::uint64_t resetsFollowed_ = 0;
  bool resetsLeftUnfinished_ = false;
  double resetsLookAgainAt_ = 0;
  // The task that finishes what a follow left is queued and has not run. Worker queue.
  bool resetsFinishQueued_ = false;
  // The file of before a reset could not be set aside, and that was said. Worker queue.
  bool resetMoveWaitSaid_ = false;
  // The database's replacement number (APMDatabase::replacementGeneration) the state above was
  // brought up to. Worker queue.
  std::uint64_t databaseGenerationFollowed_ = 0;
  bool exitUploadMade_ = false;  // worker queue
  std::weak_ptr<ZEVOveverizuruDelegate> measurementDelegate_;
  // The last metadata written for an event, its encoding and fingerprint, kept with the inputs
  // it was made of: the next event under equal inputs reuses it (worker queue).
  struct RawEventMetadataMemo;
  std::shared_ptr<RawEventMetadataMemo> rawEventMetadataMemo_;
  // Bundling: the last row ID of the run the batch read took (worker queue), and its error.
  std::int64_t lastBatchRowID_ = 0;
  platform::ErrorPtr lastBatchError_;
  // The application-state observers of the one-time start.
  std::mutex notificationMutex_;
  std::vector<platform::NotificationToken> notificationTokens_;
};

// Campaign attribution cache in the application's preferences (zevoveverizuru_url.cpp).
class APMUserDefaults;
void APMSetAttributionCache(APMUserDefaults& userDefaults, const std::string& url);
void APMClearAttributionCache(APMUserDefaults& userDefaults);
bool APMIsAttributionCacheExpired(APMUserDefaults& userDefaults, double timeToLiveSeconds);
bool APMClearAttributionCacheIfExpired(const std::shared_ptr<APMRemoteConfig>& remoteConfig);
std::int64_t APMAttributionTimestampMillisRoundedToPreviousHour(std::int64_t milliseconds);
void APMIncludeMeasurementURLCategory();
// Bundle helpers of the upload (apm_bundle_signals.cpp, zevoveverizuru_bundle.cpp).
bool APMIsFirstOpenBundle(const APMPBMeasurementBundle* bundle);
bool APMIsAnalyticsStorageDenied(const std::string& consentSignals);
bool APMHasRealTimeEvents(const std::vector<std::shared_ptr<APMEvent>>& events);
// Sampling (zevoveverizuru_sampling.cpp).
void APMAddSamplingParam(APMPBEvent& event, std::int32_t rate);
// On-device conversion (zevoveverizuru_odm1.cpp).
std::string APMURLStringAfterAppendingParam(const std::string& url, const std::string& name,
                                            const std::string& value);
