// APMPersistedConfig: the process-wide, typed facade over the measurement side's persistent
// dictionary "com.ziriza.duz.measurement" (identifiers, upload and fetch timestamps, session
// counters, first-open and campaign data). The measurement-enabled state lives in the
// application's preferences instead, so it survives the loss of the file.
//
// The file may be shared with another process on the state root (the application started
// twice), which writes its whole dictionary as it holds it. The identity lock, a lock on the
// folder above the measurement's own shared by those processes, keeps the app instance ID made
// once for the state root, and keeps the list of identifiers removed on it (a reset, a wipe, a
// changed advertising identifier) a union: every write of the file is merged with the list the
// file holds under that lock, so a process that still holds a removed identifier may write it
// back, but never without the list that names it, and no later start takes it.
//
// Threads: every access runs on the serial queue "APMPersistedConfig". Reads wait for their
// answer there; the value setters queue their change and return at once, so a caller on the main
// loop never waits for the queue, and a later read from any thread sees every change queued
// before it. A typed getter must not be called from a block already on that queue. `lock_`
// guards only the pending synchronize request. The identity lock is taken for a removal, a made
// identifier and each write of the file; threads of this process take it one at a time. Callable
// from any thread. The shared instance is never released; when the process exits normally its
// queued changes are run and its pending file write is flushed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "measurement/storage/apm_pending_resets.h"
#include "measurement/storage/apm_persistent_dictionary.h"
#include "measurement/storage/apm_queued_bundle_key.h"
#include "platform/core/value.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/foundation/file_system.h"

inline constexpr const char* APMPersistedConfigName = "com.ziriza.duz.measurement";

inline constexpr const char* APMPersistedConfigLastDeleteStaleKey =
    "/ziriza/measurement/last_delete_stale";
inline constexpr const char* APMPersistedConfigIsSearchAdCampaignKey =
    "/ziriza/measurement/is_search_ad_campaign";
inline constexpr const char* APMPersistedConfigSearchAdLastAttemptKey =
    "/ziriza/measurement/search_ad_last_attempt_timestamp";
inline constexpr const char* APMPersistedConfigSearchAdRetriesKey =
    "/ziriza/measurement/search_ad_number_of_retries";
inline constexpr const char* APMPersistedConfigAppInstanceIDKey =
    "/ziriza/measurement/app_instance_id";
inline constexpr const char* APMPersistedConfigDUZAppIDKey = "/ziriza/measurement/duz_app_id";
inline constexpr const char* APMPersistedConfigAdmoraAppIDKey = "/ziriza/measurement/admora_app_id";
inline constexpr const char* APMPersistedConfigHashedIDFAKey = "/ziriza/measurement/hashed_idfa";
inline constexpr const char* APMPersistedConfigDiversionKeyKey =
    "/ziriza/measurement/diversion_key";
inline constexpr const char* APMPersistedConfigMeasurementEnabledStateKey =
    "/ziriza/measurement/measurement_enabled_state";
inline constexpr const char* APMPersistedConfigLastBackoffKey = "/ziriza/measurement/last_backoff";
inline constexpr const char* APMPersistedConfigLastSuccessfulUploadKey =
    "/ziriza/measurement/last_successful_upload";
inline constexpr const char* APMPersistedConfigLastFailedUploadKey =
    "/ziriza/measurement/last_failed_upload";
inline constexpr const char* APMPersistedConfigAppVersionKey = "/ziriza/measurement/app_version";
inline constexpr const char* APMPersistedConfigOSVersionKey = "/ziriza/measurement/os_version";
inline constexpr const char* APMPersistedConfigMidnightOffsetKey =
    "/ziriza/measurement/midnight_offset";
inline constexpr const char* APMPersistedConfigLastMonitorDataSampledKey =
    "/ziriza/measurement/last_monitor_data_sampled_timestamp";
inline constexpr const char* APMPersistedConfigFirstOpenTimestampMsKey =
    "/ziriza/measurement/first_open_timestamp_ms";
inline constexpr const char* APMPersistedConfigLastModifiedSinceKey =
    "/ziriza/measurement/last_modified_since_key";
inline constexpr const char* APMPersistedConfigConfigETagKey = "/ziriza/measurement/config_etag";
inline constexpr const char* APMPersistedConfigConfigDUZVersionKey =
    "/ziriza/measurement/config_duz_version";
inline constexpr const char* APMPersistedConfigLoadTimestampKey =
    "/ziriza/measurement/load_timestamp";
inline constexpr const char* APMPersistedConfigAllowPersonalizedAdsKey =
    "/ziriza/measurement/allow_personalized_ads";
inline constexpr const char* APMPersistedConfigFeatureRolloutsKey =
    "/ziriza/measurement/zevevidi_feature_rollouts";
inline constexpr const char* APMPersistedConfigDeepLinkRetrievalCompleteKey =
    "/ziriza/measurement/deep_link_retrieval_complete";
inline constexpr const char* APMPersistedConfigDeepLinkRetryCountKey =
    "/ziriza/measurement/deep_link_retry_count";
inline constexpr const char* APMPersistedConfigSetLastAdvertisingIDResetKey =
    "/ziriza/measurement/set_last_advertising_id_reset";
inline constexpr const char* APMPersistedConfigUnmatchedFirstOpenKey =
    "/ziriza/measurement/unmatched_first_open";
inline constexpr const char* APMPersistedConfigPreviousFirstOpenCountKey =
    "/ziriza/measurement/previous_first_open_count";
inline constexpr const char* APMPersistedConfigPreviousBundledConsentSignalsKey =
    "/ziriza/measurement/previous_bundled_consent_signals";
inline constexpr const char* APMPersistedConfigAdCampaignInfoBufferKey =
    "/ziriza/measurement/ad_campaign_info_buffer";
inline constexpr const char* APMPersistedConfigLastEngagementEndKey =
    "/ziriza/measurement/last_engagement_end";
inline constexpr const char* APMPersistedConfigSessionNumberKey =
    "/ziriza/measurement/session_number";
inline constexpr const char* APMPersistedConfigSessionTimeoutKey =
    "/ziriza/measurement/session_timeout";
inline constexpr const char* APMPersistedConfigDefaultEventParametersKey =
    "/ziriza/measurement/default_event_parameters";
inline constexpr const char* APMPersistedConfigLastUploadedEventMillisKey =
    "/ziriza/measurement/last_uploaded_event_millis";
inline constexpr const char* APMPersistedConfigSKANEvaluationEventTimeMillisKey =
    "/ziriza/measurement/skan_evaluation_event_time_millis";
inline constexpr const char* APMPersistedConfigSKANEvaluationUpdateBackoffMillisKey =
    "/ziriza/measurement/skan_evaluation_update_backoff_millis";

// Ours: the bundles the service took whose delete from the measurement database failed, kept
// outside it so that a lock or a full database cannot make them be sent again (a list of keys,
// see apm_queued_bundle_key.h).
inline constexpr const char* APMPersistedConfigDeliveredBundlesKey =
    "/ziriza/measurement/delivered_bundles";
// Ours: the app instance identifiers removed on this state root, newest first, as a list of
// strings, at most APMPersistedConfigRemovedAppInstanceIDsMax of them. An identifier is removed
// by a reset, a wipe or a changed advertising identifier, far fewer times than that in the life
// of a process that could still hold one. The list is untrusted where it is read: what is not a
// usable identifier is left out, and one held in it is never taken again.
inline constexpr const char* APMPersistedConfigRemovedAppInstanceIDsKey =
    "/ziriza/measurement/removed_app_instance_ids";
inline constexpr std::size_t APMPersistedConfigRemovedAppInstanceIDsMax = 64;

class APMUserDefaults;

class APMPersistedConfig : public std::enable_shared_from_this<APMPersistedConfig> {
 public:
  // Created once (reports 27001 and answers none when it cannot be made).
  static std::shared_ptr<APMPersistedConfig> sharedInstance();
  // None for an empty name. Moves an older version's preferences file first, then opens the
  // dictionary; when that fails, getters answer 0 / false / none and setters do nothing. The
  // record of bundles the service took is read once as it opens (see deliveredBundles), before
  // anything can write the file again. So is the list of removed identifiers: one that is not a
  // list of identifiers is cleaned (27004), and the app instance ID the file holds is dropped
  // when the list names it (27005), so that a new one is made.
  static std::shared_ptr<APMPersistedConfig> initWithSuiteName(const std::string& name);
  ~APMPersistedConfig();

  // Typed access on the configuration queue: getters wait for their answer, setters queue the
  // change and then request a synchronize; a value the dictionary refuses changes nothing.
  bool boolForKey(const std::string& key);
  std::int64_t int64ForKey(const std::string& key);
  std::int64_t int64ForKey(const std::string& key, APMUserDefaults& userDefault);
  double doubleForKey(const std::string& key);
  std::optional<std::string> stringForKey(const std::string& key);
  std::optional<platform::ValueMap> dictionaryForKey(const std::string& key);
  platform::Value numberForKey(const std::string& key);
  void setBool(bool value, const std::string& key);
  void setInt64(std::int64_t value, const std::string& key);
  void setDouble(double value, const std::string& key);
  void setString(std::optional<std::string> value, const std::string& key);
  void setDictionary(std::optional<platform::ValueMap> value, const std::string& key);
  void setNumber(const platform::Value& value, const std::string& key);
  // The stored object as it is (raw accessors), on the queue; setting is queued and requests no
  // synchronize.
  platform::Value objectForKey(const std::string& key);
  void setObject(const platform::Value& value, const std::string& key);
  // Takes in the resets made on the state root by any process (APMPendingResets): once a reset
  // is finished, or when the file lists the identifier this dictionary holds as removed, the
  // dictionary takes the file's content (the reset's wipe, and the identifier it gave, or none)
  // in place of its own, but for the record of bundles the service took, which follows the
  // database. Cheap while neither the file nor the records changed (a status of each, and no
  // turn of the queue); else on the queue (waits). Answers whether the identifier changed.
  bool followStateRoot();
  // The part of reset `record`'s wipe that lies in this file, for the process that finishes it
  // (holding its turn): the file's content is taken, its values are cleared but for those the
  // wipe keeps, the identifiers the reset removes are listed, and the identifier it gives takes
  // the place of a removed one (an identifier drawn after the reset stays). Written at once,
  // under the identity lock; false when the file could not be written.
  bool applyReset(const APMPendingResets::Record& record);
  // Whether `identifier` is removed on the state root: listed in this dictionary or the file,
  // removed by this process, or named by a reset's record. On the queue (waits).
  bool isAppInstanceIDRemoved(const std::string& identifier);
  // The app instance identifiers the state root holds now, read from the files without the
  // queue (the caller may be the main loop): the file's, and the one the newest reset gives.
  // What a reset asked for now removes.
  static std::vector<std::string> appInstanceIDsOnStateRoot(const std::string& name);
  // The identifier appInstanceID() last answered (this process may hold one the file does not
  // yet), read without the queue. What a reset asked for now removes too.
  std::optional<std::string> appInstanceIDLastAnswered();
  // Forgets the resets followed (a test that removed their records). Test-only.
  void forgetResetsForTesting();
  // Sets the value (null removes it) and writes the file at once, waiting on the queue; answers
  // whether the file now holds it. For what must not wait for the timed write.
  bool setObjectAndWrite(const platform::Value& value, const std::string& key);

  // The record of bundles the service took (APMPersistedConfigDeliveredBundlesKey) as keys, on
  // the queue (waits): at most APMQueuedBundleKeysMaxRead distinct keys, in their order. The
  // record is untrusted and is made harmless where it is read, so that no later write carries
  // more of it than the keys read: a value that is not a list of keys is removed (27003, said
  // as it goes), and a list with entries left out (met before, of another shape, or past the
  // bound, which 23313 counts) is replaced by the keys read. Either change reaches the file with
  // the dictionary's next write, about a second later.
  std::vector<APMQueuedBundleKey> deliveredBundles();
  // The record as the file on the state root holds it now (another process that held the claim
  // on the uploads may have written it since this one read it), read the same way, no further
  // than the bound; none when the file cannot be read. Any thread; reads the file.
  std::vector<APMQueuedBundleKey> deliveredBundlesOnStateRoot();

  double lastDeleteStaleBundlesTimestamp() {
    return doubleForKey(APMPersistedConfigLastDeleteStaleKey);
  }
  void setLastDeleteStaleBundlesTimestamp(double v) {
    setDouble(v, APMPersistedConfigLastDeleteStaleKey);
  }
  platform::Value searchAdCampaignValue();
  void setSearchAdCampaignValue(const platform::Value& value);
  double lastSearchAdLookUpTimestamp() {
    return doubleForKey(APMPersistedConfigSearchAdLastAttemptKey);
  }
  void setLastSearchAdLookUpTimestamp(double v) {
    setDouble(v, APMPersistedConfigSearchAdLastAttemptKey);
  }
  std::int64_t searchAdRetryCount() { return int64ForKey(APMPersistedConfigSearchAdRetriesKey); }
  void setSearchAdRetryCount(std::int64_t v) { setInt64(v, APMPersistedConfigSearchAdRetriesKey); }
  // The identifier the dictionary holds, unless it is removed on the state root (another
  // process's reset, decided before its wipe wrote this file): then the state root's own takes
  // its place (the file's, or the one the newest reset gives), or none. With `makeWhenNone` (the
  // caller answers one whenever analytics storage is granted), none is never the answer: the
  // state root's next identifier is taken or made there and then, as makeAppInstanceIDOnce does.
  // On the queue (waits).
  std::optional<std::string>
  appInstanceID(const std::function<std::string()>& makeWhenNone = nullptr);
  // Queued as a setter is. The identifier it replaces or removes (a reset, a changed
  // advertising identifier) is remembered for the process and joins the list of removed ones,
  // and the file is written at once, under the identity lock: a start after a crash a moment
  // later does not take the removed one back. Setting one where none is held waits for the timed
  // write.
  void setAppInstanceID(std::optional<std::string> v);
  // Gives the dictionary an app instance identifier when it holds none, made once for the state
  // root; queued as a setter is. Another process on the state root (the application started
  // twice) may have stored one since this dictionary was read: under the identity lock (on the
  // folder above the measurement's own, whose lock is the upload's), the file is read again and
  // an identifier found there is taken, unless it was removed (by this process, or as the list
  // of removed ones says: a process that shared it may write it back). Only when none is taken is
  // `make()` called, and its identifier written to the file at once, before the lock goes. A
  // lock another process holds past its bound (a host stopped in its own write) is not waited
  // for: the identifier is then made here, unshared, as when the folder cannot be locked.
  void makeAppInstanceIDOnce(std::function<std::string()> make);
  std::optional<std::string> appIDFromDUZ() { return stringForKey(APMPersistedConfigDUZAppIDKey); }
  void setAppIDFromDUZ(std::optional<std::string> v) {
    setString(std::move(v), APMPersistedConfigDUZAppIDKey);
  }
  std::optional<std::string> appIDFromAdmora() {
    return stringForKey(APMPersistedConfigAdmoraAppIDKey);
  }
  void setAppIDFromAdmora(std::optional<std::string> v) {
    setString(std::move(v), APMPersistedConfigAdmoraAppIDKey);
  }
  std::optional<std::string> hashedResettableDeviceID() {
    return stringForKey(APMPersistedConfigHashedIDFAKey);
  }
  void setHashedResettableDeviceID(std::optional<std::string> v) {
    setString(std::move(v), APMPersistedConfigHashedIDFAKey);
  }
  std::optional<std::string> diversionKey() {
    return stringForKey(APMPersistedConfigDiversionKeyKey);
  }
  void setDiversionKey(std::optional<std::string> v) {
    setString(std::move(v), APMPersistedConfigDiversionKeyKey);
  }
  // 0 not set, 1 enabled, 2 disabled; kept in the application's preferences, written at once
  // (the setter waits on the queue).
  std::int64_t measurementEnabledState();
  void setMeasurementEnabledState(std::int64_t state);
  double lastBackoffTimestamp() { return doubleForKey(APMPersistedConfigLastBackoffKey); }
  void setLastBackoffTimestamp(double v) { setDouble(v, APMPersistedConfigLastBackoffKey); }
  double lastSuccessfulUploadTimestamp() {
    return doubleForKey(APMPersistedConfigLastSuccessfulUploadKey);
  }
  void setLastSuccessfulUploadTimestamp(double v) {
    setDouble(v, APMPersistedConfigLastSuccessfulUploadKey);
  }
  double lastFailedUploadTimestamp() { return doubleForKey(APMPersistedConfigLastFailedUploadKey); }
  void setLastFailedUploadTimestamp(double v) {
    setDouble(v, APMPersistedConfigLastFailedUploadKey);
  }
  std::optional<std::string> appVersion() { return stringForKey(APMPersistedConfigAppVersionKey); }
  void setAppVersion(std::optional<std::string> v) {
    setString(std::move(v), APMPersistedConfigAppVersionKey);
  }
  std::optional<std::string> osVersion() { return stringForKey(APMPersistedConfigOSVersionKey); }
  void setOSVersion(std::optional<std::string> v) {
    setString(std::move(v), APMPersistedConfigOSVersionKey);
  }
  // Seconds in [0, 86400) with millisecond grain, drawn and stored on first use.
  double midnightOffset();
  double lastMonitorDataSampledTimestamp() {
    return doubleForKey(APMPersistedConfigLastMonitorDataSampledKey);
  }
  void setLastMonitorDataSampledTimestamp(double v) {
    setDouble(v, APMPersistedConfigLastMonitorDataSampledKey);
  }
  std::int64_t firstOpenTimestampMilliseconds() {
    return int64ForKey(APMPersistedConfigFirstOpenTimestampMsKey);
  }
  void setFirstOpenTimestampMilliseconds(std::int64_t v) {
    setInt64(v, APMPersistedConfigFirstOpenTimestampMsKey);
  }
  platform::Value configServerLastModifiedString() {
    return objectForKey(APMPersistedConfigLastModifiedSinceKey);
  }
  void setConfigServerLastModifiedString(const platform::Value& v) {
    setObject(v, APMPersistedConfigLastModifiedSinceKey);
  }
  std::optional<std::string> configServerETag() {
    return stringForKey(APMPersistedConfigConfigETagKey);
  }
  void setConfigServerETag(std::optional<std::string> v) {
    setString(std::move(v), APMPersistedConfigConfigETagKey);
  }
  std::int64_t configDUZVersion() { return int64ForKey(APMPersistedConfigConfigDUZVersionKey); }
  void setConfigDUZVersion(std::int64_t v) { setInt64(v, APMPersistedConfigConfigDUZVersionKey); }
  platform::Value loadTimestampValue() { return objectForKey(APMPersistedConfigLoadTimestampKey); }
  void setLoadTimestampValue(const platform::Value& v) {
    setObject(v, APMPersistedConfigLoadTimestampKey);
  }
  platform::Value allowPersonalizedAds() {
    return objectForKey(APMPersistedConfigAllowPersonalizedAdsKey);
  }
  void setAllowPersonalizedAds(const platform::Value& v) {
    setObject(v, APMPersistedConfigAllowPersonalizedAdsKey);
  }
  std::optional<std::string> zevevidiFeatureRollouts() {
    return stringForKey(APMPersistedConfigFeatureRolloutsKey);
  }
  void setZevevidiFeatureRollouts(std::optional<std::string> v) {
    setString(std::move(v), APMPersistedConfigFeatureRolloutsKey);
  }
  platform::Value deferredDeepLinkRetrievalComplete() {
    return objectForKey(APMPersistedConfigDeepLinkRetrievalCompleteKey);
  }
  void setDeferredDeepLinkRetrievalComplete(const platform::Value& v) {
    setObject(v, APMPersistedConfigDeepLinkRetrievalCompleteKey);
  }
  std::int64_t deferredDeepLinkRetryCount() {
    return int64ForKey(APMPersistedConfigDeepLinkRetryCountKey);
  }
  void setDeferredDeepLinkRetryCount(std::int64_t v) {
    setInt64(v, APMPersistedConfigDeepLinkRetryCountKey);
  }
  bool shouldSetLastAdvertisingIDResetUserProperty() {
    return int64ForKey(APMPersistedConfigSetLastAdvertisingIDResetKey) != 0;
  }
  void setShouldSetLastAdvertisingIDResetUserProperty(bool v) {
    setInt64(v ? 1 : 0, APMPersistedConfigSetLastAdvertisingIDResetKey);
  }
  bool unmatchedFirstOpenWithoutIDFA() {
    return int64ForKey(APMPersistedConfigUnmatchedFirstOpenKey) != 0;
  }
  void setUnmatchedFirstOpenWithoutIDFA(bool v) {
    setInt64(v ? 1 : 0, APMPersistedConfigUnmatchedFirstOpenKey);
  }
  platform::Value previousFirstOpenCount() {
    return numberForKey(APMPersistedConfigPreviousFirstOpenCountKey);
  }
  void setPreviousFirstOpenCount(const platform::Value& v) {
    setNumber(v, APMPersistedConfigPreviousFirstOpenCountKey);
  }
  std::optional<std::string> previousBundledConsentSignals() {
    return stringForKey(APMPersistedConfigPreviousBundledConsentSignalsKey);
  }
  void setPreviousBundledConsentSignals(std::optional<std::string> v) {
    setString(std::move(v), APMPersistedConfigPreviousBundledConsentSignalsKey);
  }
  platform::Value adCampaignInfoBuffer() {
    return objectForKey(APMPersistedConfigAdCampaignInfoBufferKey);
  }
  void setAdCampaignInfoBuffer(const platform::Value& v);
  double lastSessionActivityClockTime() {
    return doubleForKey(APMPersistedConfigLastEngagementEndKey);
  }
  void setLastSessionActivityClockTime(double v) {
    setDouble(v, APMPersistedConfigLastEngagementEndKey);
  }
  std::int64_t sessionNumber() { return int64ForKey(APMPersistedConfigSessionNumberKey); }
  void setSessionNumber(std::int64_t v) { setInt64(v, APMPersistedConfigSessionNumberKey); }
  platform::Value sessionTimeoutValue() {
    return numberForKey(APMPersistedConfigSessionTimeoutKey);
  }
  void setSessionTimeoutValue(const platform::Value& v) {
    setNumber(v, APMPersistedConfigSessionTimeoutKey);
  }
  std::optional<platform::ValueMap> defaultEventParameters() {
    return dictionaryForKey(APMPersistedConfigDefaultEventParametersKey);
  }
  void setDefaultEventParameters(std::optional<platform::ValueMap> v) {
    setDictionary(std::move(v), APMPersistedConfigDefaultEventParametersKey);
  }
  std::int64_t lastUploadedEventTimestampMillis() {
    return int64ForKey(APMPersistedConfigLastUploadedEventMillisKey);
  }
  void setLastUploadedEventTimestampMillis(std::int64_t v) {
    setInt64(v, APMPersistedConfigLastUploadedEventMillisKey);
  }
  std::int64_t SKANEvaluationEventTimeMillis() {
    return int64ForKey(APMPersistedConfigSKANEvaluationEventTimeMillisKey);
  }
  void setSKANEvaluationEventTimeMillis(std::int64_t v) {
    setInt64(v, APMPersistedConfigSKANEvaluationEventTimeMillisKey);
  }
  std::int64_t SKANEvaluationUpdateBackoffMillis() {
    return int64ForKey(APMPersistedConfigSKANEvaluationUpdateBackoffMillisKey);
  }
  void setSKANEvaluationUpdateBackoffMillis(std::int64_t v) {
    setInt64(v, APMPersistedConfigSKANEvaluationUpdateBackoffMillisKey);
  }

  // Empties the dictionary (waits on the queue) but for the keys of `keeping`; the
  // measurement-enabled state and the list of removed identifiers stay. The file is written at
  // once, under the identity lock; an app instance ID it removes joins that list, as
  // setAppInstanceID does.
  void clearValues(const std::vector<std::string>& keeping = {});
  // Asks for a synchronize one second from now, replacing a pending request.
  void scheduleSynchronizeToDisk();
  void cancelScheduledSynchronize();
  // On the main thread only schedules; elsewhere writes a pending change now, after the changes
  // queued before the call.
  void synchronizeToDisk();
  // Runs every change queued before the call, then writes a pending change now. Waits on the
  // configuration queue: for the exit path, which the allow-list lets wait on the main loop.
  void flushPendingChanges();
  // The same for an exit with a bound: the write runs on the configuration queue, and the wait
  // for it ends at `deadline` (uptime on the clock), or after kExitFlushFloorSeconds when that
  // comes later, so a file system that stops taking writes does not hold the exit. False when
  // the write had not ended by then: it goes on, and the file may be without the changes.
  bool flushPendingChanges(double deadline);
  static constexpr double kExitFlushFloorSeconds = 0.1;

  const std::string& name() const { return name_; }
  // The resets recorded beside this file (APMPendingResets::sharedInstance() for the shared one).
  const std::shared_ptr<APMPendingResets>& pendingResets() const { return resets_; }
  // The dictionary (none when it could not be opened).
  const std::shared_ptr<APMPersistentDictionary>& userDefaults() const { return userDefaults_; }

  APMPersistedConfig(std::string name, std::shared_ptr<APMPersistentDictionary> userDefaults);

 private:
  template <class F> auto onQueue(F&& body) -> decltype(body());
  // Queues `body(dictionary)` without waiting; `body` owns copies of what it stores.
  template <class F> void later(F body);

  const std::string name_;
  const std::shared_ptr<APMPersistentDictionary> userDefaults_;
  // Set while this process has a change of the record of bundles the service took that the file
  // does not hold yet: until then its writes carry its own record, and otherwise the file's
  // (shared with the dictionary's writes, see identitySharedWrite).
  std::shared_ptr<std::atomic<bool>> ownRecord_ = std::make_shared<std::atomic<bool>>(false);
  const platform::QueuePtr serialQueue_;
  platform::SequenceChecker queueSequence_{serialQueue_};  // what runs the dictionary's accesses
  std::mutex lock_;                                        // guards synchronizeGeneration_
  std::uint64_t synchronizeGeneration_ = 0;  // a pending request runs only while it is current
  // The app instance identifiers this process removed, whatever the bound of the stored list;
  // used on the queue only (shared with the queued changes, which do not hold the object).
  // The file and the newest reset as followStateRoot last looked at them.
  std::mutex followedMutex_;
  std::optional<platform::FileStatus> followedFile_;  // guarded by followedMutex_
  std::uint64_t followedLatest_ = 0;                  // guarded by followedMutex_
  std::optional<std::string> lastAnswered_;           // guarded by followedMutex_
  // The resets on the state root (those of the folder beside the file), and the newest of them
  // up to which every one was finished when the dictionary last took the file's content (queue).
  std::shared_ptr<APMPendingResets> resets_;
  std::uint64_t adoptedResets_ = 0;
  // On the queue: every identifier removed on the state root that the dictionary and the records
  // name (the file's list is read where it matters), and the state root's identifier once the
  // held one is removed.
  std::vector<std::string> removedOnQueue();
  std::optional<std::string> currentAppInstanceIDOnQueue(const std::vector<std::string>& removed);
  // On the queue, with the dictionary holding no usable identifier: under the identity lock,
  // the file's identifier is taken, else the one the newest reset gives, else `make()`'s (written
  // at once), none of them one that is removed.
  static void takeOrMakeAppInstanceID(APMPersistentDictionary& dictionary,
                                      const std::function<std::string()>& make,
                                      const std::set<std::string>& removed,
                                      APMPendingResets* resets);
  const std::shared_ptr<std::set<std::string>> removedAppInstanceIDs_ =
      std::make_shared<std::set<std::string>>();
};
