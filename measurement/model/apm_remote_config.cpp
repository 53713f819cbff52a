/*
 * Holds the app's server-sent measurement configuration and answers settings, per-event rules,
 * consent defaults, upload addresses and experiment flags from it. A configuration comes from the
 * database at creation or through updateMeasurementConfig, and parseRemoteConfig spreads it into
 * caches guarded by mutex_. Settings are cached as text and turned into bounded numbers on first
 * read; settingsVersion_ must grow with each change to that cache, because remembered answers are
 * valid for one version only. Where the configuration is silent, the table of defaults answers,
 * and the shared default instance works from those defaults alone. Experiment flags come from a
 * separate client and take precedence over the settings they cover.
 */
#include "measurement/model/apm_remote_config.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/model/apm_consent_settings_util.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_engine_hooks.h"
#include "measurement/model/apm_identity.h"
#include "measurement/model/apm_name_tables.h"
#include "measurement/model/apm_utilities.h"
#include "measurement/model/apmp_event_editing.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "measurement/storage/apm_persisted_config.h"
#include "measurement/storage/apm_queued_bundle_key.h"
#include "measurement/storage/apm_scheduler.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/url.h"
#include "platform/log/log.h"

using platform::Value;

namespace {

using K = APMSettingKind;
using S = APMSetting;

// Time settings are written here in seconds; the configuration gives milliseconds.
const std::vector<APMSettingSpec>& settingsTable() {
  // APMRemoteConfigSetting indexes this table by the enumerator's value, so the rows must stand in
  // the enumerator order. The last three columns are the default, the minimum and the maximum. For
  // time settings they are compared after the conversion to seconds.
  static const std::vector<APMSettingSpec> table{
      {S::UploadingInterval, "uploadingInterval", "measurement.upload.interval", K::MillisToSeconds,
       3600, 15, 86400},
      {S::UploadingInitialDelayInterval, "uploadingInitialDelayInterval",
       "measurement.upload.initial_upload_delay_time", K::MillisToSeconds, 15, 1, 86400},
      {S::UploadingDebugModeInterval, "uploadingDebugModeInterval",
       "measurement.upload.debug_upload_interval", K::MillisToSeconds, 1, 1, 15},
      {S::UploadingRealTimeInterval, "uploadingRealTimeInterval",
       "measurement.upload.realtime_upload_interval", K::MillisToSeconds, 10, 10, 15},
      {S::UploadingRetryCount, "uploadingRetryCount", "measurement.upload.retry_count", K::Int, 6,
       1, 24},
      {S::UploadingRetryInterval, "uploadingRetryInterval", "measurement.upload.retry_time",
       K::MillisToSeconds, 1800, 60, 86400},
      {S::UploadingBackoffInterval, "uploadingBackoffInterval", "measurement.upload.backoff_period",
       K::MillisToSeconds, 43200, 3600, 604800},
      // Its upper bound is how far a record of bundles the service took is read.
      {S::UploadMaxBundlesLimit, "uploadMaxBundlesLimit", "measurement.upload.max_bundles",
       K::Int64, 100, 1, static_cast<double>(APMQueuedBundleKeysMaxRead)},
      {S::UploadMaxEventsPerBundle, "uploadMaxEventsPerBundle",
       "measurement.upload.max_events_per_bundle", K::Int64, 1000, 1, 1000000},
      {S::UploadMaxSizeLimitBytes, "uploadMaxSizeLimitBytes", "measurement.upload.max_batch_size",
       K::Int64, 65536, 0, 10485760},
      {S::MaxBundlesCreatedPerIteration, "maxBundlesCreatedPerIteration",
       "measurement.upload.max_bundles_created_per_iteration", K::Count, 100, 1, 10000},
      {S::NetworkTimeout, "networkTimeout", "measurement.network.network_timeout",
       K::MillisToSeconds, 60, 30, 3600},
      {S::ChecksumEnabled, "checksumEnabled", "measurement.quality.checksum", K::Bool, 0, 0, 1},
      {S::SZTMUploadSettingEnabled, "SZTMUploadEnabled", "measurement.sztm_upload_enabled", K::Bool,
       1, 0, 1},
      {S::RemoteConfigCacheTimeInterval, "remoteConfigCacheTimeInterval",
       "measurement.config.cache_time", K::MillisToSeconds, 3600, 60, 86400},
      {S::MonitoringSamplePeriod, "monitoringSamplePeriod",
       "measurement.monitoring.sample_period_millis", K::MillisToSeconds, 86400, 0, 604800},
      {S::DatabaseDeleteStaleBundlesInterval, "databaseDeleteStaleBundlesInterval",
       "measurement.upload.stale_data_deletion_interval", K::MillisToSeconds, 86400, 3600, 604800},
      {S::MaxQueueTime, "maxQueueTime", "measurement.upload.max_queue_time", K::MillisToSeconds,
       2419200, 604800, 7862400},
      {S::MaxEventsStored, "maxEventsStored", "measurement.store.max_stored_events_per_app", K::Int,
       100000, 0, 1000000},
      {S::MaxEventsPerDay, "maxEventsPerDay", "measurement.upload.max_events_per_day", K::Int,
       100000, 0, 1000000},
      {S::MaxPublicEventsPerDay, "maxPublicEventsPerDay",
       "measurement.upload.max_public_events_per_day", K::Int, 50000, 0, 1000000},
      {S::MaxErrorEventsPerDay, "maxErrorEventsPerDay",
       "measurement.upload.max_error_events_per_day", K::Int, 1000, 0, 1000000},
      {S::MaxConversionsPerDay, "maxConversionsPerDay",
       "measurement.upload.max_conversions_per_day", K::Int, 10000, 0, 1000000},
      {S::MaxRealtimeEventCountPerDay, "maxRealtimeEventCountPerDay",
       "measurement.upload.max_realtime_events_per_day", K::Int, 10, 0, 10},
      {S::MaxRealtimeDCUEventCountPerDay, "maxRealtimeDCUEventCountPerDay",
       "measurement.dma.dcu_event_max_realtime_daily_count", K::Int, 1, 0, 10},
      {S::MaxEventNameCardinality, "maxEventNameCardinality",
       "measurement.upload.max_event_name_cardinality", K::Int, 2000, 500, 2000},
      {S::MaxTrackedCurrencies, "maxTrackedCurrencies",
       "measurement.lifetimevalue.max_currency_tracked", K::Int, 4, 1, 100},
      {S::MaxPublicEventParams, "maxPublicEventParams",
       "measurement.upload.max_public_event_params", K::Int, 100, 25, 100},
      {S::MaxPublicUserProperties, "maxPublicUserProperties",
       "measurement.upload.max_public_user_properties", K::Int, 100, 25, 100},
      {S::MaxPublicEventParameterValueLength, "maxPublicEventParameterValueLength",
       "measurement.upload.max_event_parameter_value_length", K::Int, 500, 100, 500},
      {S::MaxItemScopedCustomParameters, "maxItemScopedCustomParameters",
       "measurement.upload.max_item_scoped_custom_parameters", K::Int, 27, 10, 35},
      {S::MaxAudienceCount, "maxAudienceCount", "measurement.audience.max_count", K::Int, 100, 0,
       500},
      {S::MaxFiltersPerAudience, "maxFiltersPerAudience",
       "measurement.audience.filter_max_count_per_audience", K::Int, 10, 0, 100},
      {S::MaxFilterResultCount, "maxFilterResultCount",
       "measurement.audience.filter_result_max_count", K::Int, 200, 0, 2000},
      {S::MaxParametersPerFilter, "maxParametersPerFilter",
       "measurement.audience.parameter_max_count_filter", K::Int, 25, 0, 250},
      {S::BlocklistInternal, "blocklistInternal", "measurement.upload.blacklist_internal", K::Bool,
       0, 0, 1},
      {S::BlocklistPublic, "blocklistPublic", "measurement.upload.blacklist_public", K::Bool, 0, 0,
       1},
      {S::IsEventSamplingEnabled, "isEventSamplingEnabled", "measurement.event_sampling_enabled",
       K::Bool, 0, 0, 1},
      {S::AnalyticsAccountTimeZoneOffsetMinutes, "analyticsAccountTimeZoneOffsetMinutes",
       "measurement.account.time_zone_offset_minutes", K::Int, 0, -900, 900},
      {S::AppInBackgroundParameterEnabled, "appInBackgroundParameterEnabled",
       "measurement.lifecycle.app_in_background_parameter", K::Bool, 1, 0, 1},
      {S::EfficientEngagementReportingEnabled, "efficientEngagementReportingEnabled",
       "measurement.collection.efficient_engagement_reporting_enabled", K::Bool, 0, 0, 1},
      {S::RedundantEngagementRemovalEnabled, "redundantEngagementRemovalEnabled",
       "measurement.collection.redundant_engagement_removal_enabled", K::Bool, 0, 0, 1},
      {S::CustomerTypeSettingEnabled, "customerTypeEnabled", "measurement.customer_type_enabled",
       K::Bool, 1, 0, 1},
      {S::SessionStitchingTokenSettingEnabled, "sessionStitchingTokenFeatureEnabled",
       "measurement.session_stitching_token_enabled", K::Bool, 0, 0, 1},
      {S::SessionDefaultTimeoutInterval, "sessionDefaultTimeoutInterval",
       "measurement.session.default_timeout_interval", K::MillisToSeconds, 1800, 0, 86400},
      {S::SessionEventUserEngagementInterval, "sessionEventUserEngagementInterval",
       "measurement.session.event_user_engagement_interval", K::MillisToSeconds, 3600, 0, 86400},
      {S::AdIDCacheTime, "adIDCacheTime", "measurement.ad_id_cache_time", K::MillisToSeconds, 1, 0,
       86400},
      {S::GateIDFAOnATTMASEnabled, "gateIDFAOnATTMASEnabled", "measurement.attmas_gate", K::Bool, 0,
       0, 1},
      {S::AttributionCacheTTLInterval, "attributionCacheTTLInterval",
       "measurement.attribution.cache.ttl", K::MillisToSeconds, 604800, 86400, 2592000},
      {S::IsDeferredDeepLinkEnabled, "isDeferredDeepLinkEnabled", "measurement.ddl.enabled",
       K::Bool, 1, 0, 1},
      {S::MaxDeferredDeepLinkRetryCount, "maxDeferredDeepLinkRetryCount",
       "measurement.ddl.retry_count", K::Int, 5, 0, 10},
      {S::MaxPSMStartCount, "maxPSMStartCount", "measurement.psm_start_count", K::Int, 3, 0, 10},
      {S::MaxPSMRetryCount, "maxPSMRetryCount", "measurement.psm_retry_count", K::Int, 5, 0, 10},
      {S::PSMRetryInterval, "PSMRetryInterval", "measurement.psm_retry_interval",
       K::MillisToSeconds, 300, 30, 1800},
      {S::HashPrefixBitLengthEmail, "hashPrefixBitLengthEmail", "measurement.psm_prefix_email",
       K::Int, 14, 6, 20},
      {S::HashPrefixBitLengthPhone, "hashPrefixBitLengthPhone", "measurement.psm_prefix_phone",
       K::Int, 11, 6, 18},
      {S::MaxSignInDelayInDays, "maxSignInDelayInDays", "measurement.psm_signin_delay", K::Int, 60,
       7, 90},
      {S::AdsOnDeviceConversionFeatureEnabled, "adsOnDeviceConversionFeatureEnabled",
       "measurement.odm2_enabled", K::Bool, 0, 0, 1},
      {S::IsNetworkBackgroundSessionEnabled, "isNetworkBackgroundSessionEnabled",
       "measurement.network.background_session_enabled", K::Bool, 0, 0, 1},
      {S::SKANUpdateConversionValueEnabled, "SKANUpdateConversionValueEnabled",
       "measurement.skan.update_conversion_value_enabled", K::Bool, 0, 0, 1},
      {S::SKANInitialCVFetchDelay, "SKANInitialCVFetchDelay",
       "measurement.skan.initial_cv_fetch_delay_sec", K::MillisToSeconds, 120, 30, 3600},
      {S::SKANCVFetchRetryInterval, "SKANCVFetchRetryInterval",
       "measurement.skan.cv_fetch_retry_interval_sec", K::MillisToSeconds, 120, 30, 3600},
      {S::SKANCVFetchRetryLimit, "SKANCVFetchRetryLimit", "measurement.skan.cv_fetch_retry_limit",
       K::Int, 4, 1, 10},
      {S::SKANFirstWindowCVFetchDelay, "SKANFirstWindowCVFetchDelay",
       "measurement.skan.first_window.initial_cv_fetch_delay_sec", K::MillisToSeconds, 20, 1, 3600},
      {S::SKANFirstWindowCVFetchRetryInterval, "SKANFirstWindowCVFetchRetryInterval",
       "measurement.skan.first_window.cv_fetch_retry_interval_sec", K::MillisToSeconds, 120, 30,
       3600},
      {S::SKANFirstWindowCVFetchRetryLimit, "SKANFirstWindowCVFetchRetryLimit",
       "measurement.skan.first_window.cv_fetch_retry_limit", K::Int, 4, 1, 10},
      {S::SKANFirstWindowUploadInterval, "SKANFirstWindowUploadInterval",
       "measurement.skan.first_window.upload_interval_sec", K::MillisToSeconds, 1800, 15, 86400},
  };
  return table;
}

void report(std::int64_t level, std::int64_t code, std::string_view message,
            const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, message, contexts);
}

Value errorValue(const platform::ErrorPtr& error) {
  return error ? Value(error) : Value();
}

// Integer part of a parsed number, saturated to the type's range.
template <class T> T integerPart(double value) {
  // Converting a NaN to an integer is undefined behaviour, so it is answered before the cast.
  if (std::isnan(value)) return 0;
  const double t = std::trunc(value);
  if (t <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  // The largest 64-bit integer has no exact double and rounds up to 2^63, which no longer fits the
  // type. Comparing with >= catches that value before the cast. With a 32-bit type, 3000000000
  // gives 2147483647, while 2.9 gives 2 and -2.9 gives -2.
  if (t >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(t);
}

std::mutex gCurrentMutex;  // guards gCurrent
// Null until setCurrent is called; current() then falls back to the default instance.
std::shared_ptr<APMRemoteConfig> gCurrent;

// The main bundle facts the settings module exposes.
platform::ValueMap appMetadataModuleContent() {
  platform::ValueMap content{
      {Value("platform"), Value("macos")},
      {Value("duz_version"), Value(APMIdentity::devAzerirerizeLibraryVersion())},
  };
  // The package name and the app version are added only when the bundle and the identity can
  // supply them, so a script must allow for either key being absent.
  const auto bundle = platform::Bundle::main();
  if (bundle) {
    if (auto identifier = bundle->bundleIdentifier())
      content[Value("package_name")] = Value(*identifier);
  }
  if (auto identity = APMIdentity::sharedInstance()) {
    if (auto version = identity->appVersion()) content[Value("app_version")] = Value(*version);
  }
  return content;
}

}  // namespace

const std::vector<APMSettingSpec>& APMRemoteConfigSettings() {
  return settingsTable();
}

// Relies on the row order of the table. A value past its end throws std::out_of_range instead of
// reading beyond it.
const APMSettingSpec& APMRemoteConfigSetting(APMSetting setting) {
  return settingsTable().at(static_cast<std::size_t>(setting));
}

// Turns server text into a number, or nothing when any part of it is not a plain decimal. Spaces
// and tabs around the number are dropped, so " +1.5e3 " gives 1500, while "12px", "0x10" and ""
// give nothing. The caller then uses the setting's default.
std::optional<double> APMRemoteConfigNumberFromString(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  // One sign at most is removed for the check. In "+-5" the body still starts with a minus, which
  // is neither a digit nor a point, so the text is refused.
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  // Only decimal notation: digits, one point, an exponent; no "inf", "nan" or hex.
  if (body.empty() ||
      !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
    return std::nullopt;
  }
  for (char c : body) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
          c == '+' || c == '-')) {
      return std::nullopt;
    }
  }
  // std::from_chars accepts a leading minus but not a leading plus, so the plus is stepped over
  // here.
  const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
  const char* end = text.data() + text.size();
  double value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
  // The character check lets through text such as "1-2". The parse stops at the second sign,
  // leaving ptr short of end, and the text is refused. "1e400" is refused through the range error.
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  // Server text is untrusted: a number beyond the 64-bit range is as good as no number.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (value >= kLimit || value < -kLimit) return std::nullopt;
  return value;
}

// 64-bit FNV-1a: each byte is mixed in by exclusive or, then multiplied, with unsigned wraparound
// as part of the method. SZTMUploadEnabled derives an installation's rollout bucket from it, so
// changing the result would move installations between buckets. std::hash would not do, as its
// values may differ between library implementations.
std::uint64_t APMRemoteConfigStableHash(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return hash;
}

// The environment variable replaces the default address when it is set and not empty. Trailing
// slashes are dropped because callers append paths that begin with one.
std::string APMMeasurementServiceBaseURL() {
  auto base = platform::Environment::current()
                  ->nonEmpty("LUMORA_MEASUREMENT_URL")
                  .value_or(APMMeasurementServiceDefaultURL);
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base;
}

std::string ZEVOveverizuruUploadURL() {
  return APMMeasurementServiceBaseURL() + "/a";
}

std::string ZEVOveverizuruUploadURLWithSubdomain(const std::string& subdomain) {
  const std::string base = APMMeasurementServiceBaseURL();
  const auto schemeEnd = base.find("://");
  if (schemeEnd == std::string::npos) return base + "/a";
  return base.substr(0, schemeEnd + 3) + subdomain + "." + base.substr(schemeEnd + 3) + "/a";
}

// 63 characters is the DNS limit for one label. Refusing dots, slashes, colons and "@" keeps the
// text from adding labels, a port, a path or user information to the address.
bool APMIsValidUploadSubdomain(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  }
  return true;
}

// The shared pointer is allocated and never deleted, so the instance remains usable while other
// static objects are destroyed at exit. It has no app ID, database or experiment manager.
std::shared_ptr<APMRemoteConfig> APMRemoteConfig::defaultInstance() {
  static const auto* instance = new std::shared_ptr<APMRemoteConfig>(
      new APMRemoteConfig("", std::weak_ptr<APMDatabase>(), nullptr, nullptr, true));
  return *instance;
}

// Returns null without an app ID or a database. Otherwise the instance comes back with its
// experiments attached and any stored configuration already parsed, so its first answers reflect
// the last configuration saved.
std::shared_ptr<APMRemoteConfig>
APMRemoteConfig::initWithAppID(const std::string& appID,
                               const std::shared_ptr<APMDatabase>& database,
                               std::shared_ptr<APMPersistedConfig> persistedConfig,
                               std::shared_ptr<APMExperimentManager> experimentManager) {
  if (appID.empty()) {
    report(APMLogLevelErrorConsoleAndSample, 29000,
           "Cannot init remote configuration without valid Ziriza App ID");
    return nullptr;
  }
  if (!database) {
    report(APMLogLevelErrorConsoleAndSample, 29001,
           "Cannot init remote configuration without valid database");
    return nullptr;
  }
  std::shared_ptr<APMRemoteConfig> instance(new APMRemoteConfig(
      appID, database, std::move(persistedConfig), std::move(experimentManager), false));
  // Must follow the creation of the shared pointer: attachExperiments calls shared_from_this,
  // which fails inside the constructor.
  instance->attachExperiments();
  auto stored = instance->measurementConfigFromDatabase();
  if (stored) {
    {
      // The lock covers only the assignment. parseRemoteConfig takes mutex_ itself, so it has to
      // be called after this block ends.
      std::lock_guard lock(instance->mutex_);
      instance->remoteConfigProto_ = stored;
    }
    instance->parseRemoteConfig(stored);
  }
  return instance;
}

// Does not return null: before setCurrent, or after setCurrent with null, callers get the default
// instance and its built-in values. The returned pointer keeps the instance alive even if another
// thread replaces it.
std::shared_ptr<APMRemoteConfig> APMRemoteConfig::current() {
  {
    std::lock_guard lock(gCurrentMutex);
    if (gCurrent) return gCurrent;
  }
  return defaultInstance();
}

void APMRemoteConfig::setCurrent(std::shared_ptr<APMRemoteConfig> instance) {
  std::lock_guard lock(gCurrentMutex);
  gCurrent = std::move(instance);
}

APMRemoteConfig::APMRemoteConfig(std::string appID, std::weak_ptr<APMDatabase> database,
                                 std::shared_ptr<APMPersistedConfig> persistedConfig,
                                 std::shared_ptr<APMExperimentManager> experimentManager,
                                 bool isDefault)
    : appID_(std::move(appID)), database_(std::move(database)),
      persistedConfig_(std::move(persistedConfig)),
      experimentManager_(std::move(experimentManager)), isDefaultInstance_(isDefault) {}

APMRemoteConfig::~APMRemoteConfig() = default;

// The manager is given a weak pointer as the delegate, so registration does not keep this
// configuration alive. A snapshot that cannot be activated is reported but does not stop the
// set-up; flags are still read from whatever the client holds.
void APMRemoteConfig::attachExperiments() {
  if (!experimentManager_) return;
  experimentClient_ = experimentManager_->registerSDK(
      "app_measurement", APMIdentity::devAzerirerizeLibraryVersion(), {},
      std::weak_ptr<APMExperimentClientDelegate>(shared_from_this()));
  if (!experimentClient_) return;
  platform::ErrorPtr error;
  if (!experimentClient_->activateLatestSnapshot(&error) && error) {
    report(APMLogLevelErrorSampleOnly, 29023, "Cannot activate stale snapshot. Error",
           {errorValue(error)});
  }
  updateCachedExperimentFlags();
}

// Null has several causes: the default instance, a database that is gone, a failed query, or
// nothing stored yet. The last is normal before the first fetch and is logged at debug level only.
std::shared_ptr<APMPBMeasurementConfig> APMRemoteConfig::measurementConfigFromDatabase() {
  if (isDefaultInstance_) {
    report(APMLogLevelErrorSampleOnly, 29015,
           "Cannot retrieve a measurement configuration from the database for the default "
           "instance");
    return nullptr;
  }
  auto database = database_.lock();
  if (!database) return nullptr;
  platform::ErrorPtr error;
  auto config = database->queryMeasurementConfigWithError(&error);
  if (!config && error) {
    report(APMLogLevelErrorSampleOnly, 29016,
           "Cannot retrieve configuration data from database. Error", {errorValue(error)});
  } else if (!config) {
    report(APMLogLevelDebug, 29017,
           "Configuration was not found in database. The configuration will be fetched from "
           "the network when necessary");
  }
  return config;
}

// Stores a fetched configuration and puts it into use, on the worker sequence only. The steps run
// in a fixed order: check the app ID, write to the database, publish the message, then parse it.
// False means that the configuration was not taken and the caches are as they were.
bool APMRemoteConfig::updateMeasurementConfig(
    const std::shared_ptr<APMPBMeasurementConfig>& config) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateMeasurementConfig:");
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  if (isDefaultInstance_) {
    report(APMLogLevelErrorSampleOnly, 29002,
           "Cannot update the default measurement configuration");
    return false;
  }
  if (!config) {
    report(APMLogLevelWarningSampleOnly, 29003, "Cannot set empty measurement config to database");
    return false;
  }
  // A missing app ID reads as empty text and therefore does not match, so one app's configuration
  // cannot be stored under another.
  if (NANOGetString(config.get(), apmpb_field::MeasurementConfig::kAppId).value_or("") != appID_) {
    report(APMLogLevelErrorSampleOnly, 29004,
           "Cannot set measurement config when Ziriza App ID does not match");
    return false;
  }
  auto database = database_.lock();
  platform::ErrorPtr error;
  // The write comes before the publication, so a write that fails with an error leaves the earlier
  // configuration in use both in memory and in the database. If the database object is already
  // gone, the configuration is still applied in memory.
  if (database && !database->updateRemoteConfig(config.get(), &error) && error) {
    report(APMLogLevelErrorConsoleAndSample, 29005, "Cannot store config into the database",
           {errorValue(error)});
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    remoteConfigProto_ = config;
  }
  parseRemoteConfig(config);
  return true;
}

namespace {

namespace MC = apmpb_field::MeasurementConfig;

// The settings (name and text value); a pair without a name or a value is skipped.
std::map<std::string, Value> settingsOfConfig(const APMPBMeasurementConfig& config) {
  std::map<std::string, Value> settings;
  const auto settingList = NANOGetArray(&config, MC::kSettings, APMPBSetting::classObject())
                               .value_or(platform::ValueList{});
  for (const auto& element : settingList) {
    const auto setting = element.asObjectOf<APMPBSetting>();
    const auto key =
        setting ? NANOGetString(setting.get(), apmpb_field::Setting::kName) : std::nullopt;
    const auto value =
        setting ? NANOGetString(setting.get(), apmpb_field::Setting::kValue) : std::nullopt;
    if (!key || key->empty() || !value) {
      report(APMLogLevelWarningSampleOnly, 29019, "Cannot cache empty configuration value");
      continue;
    }
    // The value stays text here; numberFromCache converts it when the setting is first read. When
    // a name is repeated, the last value wins.
    settings[*key] = Value(*value);
  }
  return settings;
}

// The event configurations by event name, a public name filed under its internal twin.
std::map<std::string, std::shared_ptr<APMPBEventConfig>>
eventConfigsOfConfig(const APMPBMeasurementConfig& config) {
  std::map<std::string, std::shared_ptr<APMPBEventConfig>> eventConfigs;
  const auto eventList = NANOGetArray(&config, MC::kEventConfig, APMPBEventConfig::classObject())
                             .value_or(platform::ValueList{});
  for (const auto& element : eventList) {
    const auto eventConfig = element.asObjectOf<APMPBEventConfig>();
    if (!eventConfig) continue;
    const auto name =
        NANOGetString(eventConfig.get(), apmpb_field::EventConfig::kEventName).value_or("");
    if (name.empty()) {
      report(APMLogLevelWarningSampleOnly, 29013,
             "Cannot cache event configuration with an empty configuration name");
      continue;
    }
    // Filing under the internal name lets later lookups use one form. "screen_view" is stored
    // under "_vs", and if the list holds both spellings, the later entry replaces the earlier.
    // Names without an internal twin are kept as they are.
    const std::string* internal = APMInternalEventNames().find(name);
    eventConfigs[internal ? *internal : name] = eventConfig;
  }
  return eventConfigs;
}

// The names of the data controls.
std::vector<std::string> dataControlsOfConfig(const APMPBMeasurementConfig& config) {
  std::vector<std::string> dataControls;
  const auto controls = NANOGetArray(&config, MC::kDataControls, APMPBDataControl::classObject())
                            .value_or(platform::ValueList{});
  // Unlike the settings, repeated names are kept, and so is the order in which the server sent
  // them.
  for (const auto& element : controls) {
    const auto control = element.asObjectOf<APMPBDataControl>();
    if (!control) continue;
    if (auto name = NANOGetString(control.get(), apmpb_field::DataControl::kName))
      dataControls.push_back(*name);
  }
  return dataControls;
}

// The consent section: defaults, regional (enforced) defaults, delegations, the core platform
// services and the DMA-region flag. Entries whose type or status is unknown are skipped.
struct ConsentSection {
  platform::ValueMap defaults;
  platform::ValueMap delegations;
  platform::ValueMap regional;
  std::set<std::string> services;
  // Empty when the configuration has no consent section, which lets parseRemoteConfig tell "not
  // stated" from false.
  std::optional<bool> dmaRegion;
};

// Collects the whole section into a local value, so parseRemoteConfig can publish it under one
// short lock. Without a consent section the maps and the set come back empty, and publishing them
// clears the earlier consent defaults.
ConsentSection consentSectionOfConfig(const APMPBMeasurementConfig& config) {
  ConsentSection section;
  const auto consent = NANOGetMessage<APMPBConsentConfig>(&config, MC::kConsentConfig);
  if (!consent) return section;
  namespace C = apmpb_field::ConsentConfig;
  section.dmaRegion = NANOGetBool(consent.get(), C::kDmaRegion);
  // Defaults and enforced defaults use the same entry type, so one reader serves both, with the
  // field index and the target map as its inputs.
  auto readDefaults = [&](std::int32_t index, platform::ValueMap& into) {
    for (const auto& element :
         NANOGetArray(consent.get(), index, APMPBConsentDefaultEntry::classObject())
             .value_or(platform::ValueList{})) {
      const auto entry = element.asObjectOf<APMPBConsentDefaultEntry>();
      if (!entry) continue;
      const auto type = APMConsentTypeStringFromEnum(
          NANOGetInt32(entry.get(), apmpb_field::ConsentDefaultEntry::kConsentType));
      const auto status = APMConsentStatusStringFromEnum(
          NANOGetInt32(entry.get(), apmpb_field::ConsentDefaultEntry::kConsentStatus));
      // An empty string marks an enum value that has no text form. Repeated entries for one
      // consent type leave the last status.
      if (!type.empty() && !status.empty()) into[Value(type)] = Value(status);
    }
  };
  readDefaults(C::kDefaults, section.defaults);
  readDefaults(C::kEnforcedDefaults, section.regional);
  for (const auto& element :
       NANOGetArray(consent.get(), C::kDelegations, APMPBConsentDelegationEntry::classObject())
           .value_or(platform::ValueList{})) {
    const auto entry = element.asObjectOf<APMPBConsentDelegationEntry>();
    if (!entry) continue;
    const auto type = APMConsentTypeStringFromEnum(
        NANOGetInt32(entry.get(), apmpb_field::ConsentDelegationEntry::kConsentType));
    const auto delegate = APMConsentTypeStringFromEnum(
        NANOGetInt32(entry.get(), apmpb_field::ConsentDelegationEntry::kDelegateConsentType));
    if (!type.empty() && !delegate.empty()) section.delegations[Value(type)] = Value(delegate);
  }
  for (const auto& element : NANOGetArray(consent.get(), C::kCorePlatformServices,
                                          APMPBCorePlatformServiceEntry::classObject())
                                 .value_or(platform::ValueList{})) {
    const auto entry = element.asObjectOf<APMPBCorePlatformServiceEntry>();
    if (!entry) continue;
    if (auto service =
            NANOGetString(entry.get(), apmpb_field::CorePlatformServiceEntry::kServiceName))
      section.services.insert(*service);
  }
  return section;
}

// The private-set-membership numbers, as settings under their keys.
std::map<std::string, Value> psmSettingsOfConfig(const APMPBMeasurementConfig& config) {
  std::map<std::string, Value> psm;
  const auto setting = NANOGetMessage<APMPBPsmSetting>(&config, MC::kPsmSetting);
  if (!setting) return psm;
  namespace P = apmpb_field::PsmSetting;
  // Each message field is paired with the setting it overrides, so the key, bounds and default all
  // come from the settings table.
  const std::pair<std::int32_t, APMSetting> fields[] = {
      {P::kLEmailFirstOpen, S::HashPrefixBitLengthEmail},
      {P::kLPhoneFirstOpen, S::HashPrefixBitLengthPhone},
      {P::kMaxSignInDelayDays, S::MaxSignInDelayInDays},
  };
  for (const auto& [index, which] : fields) {
    // An absent field adds no entry, so a text setting under the same key stays in force. Without
    // this test the absent field would be read as a number and override that text.
    if (!NANOHasField(setting.get(), index)) continue;
    // These numbers skip the text parse, not the bounds: one outside them gives the
    // setting's default, as a configured text outside them would.
    const auto& spec = APMRemoteConfigSetting(which);
    const double number = NANOGetInt32(setting.get(), index);
    // A bit length of 25 for email lies above its maximum of 20 and becomes the default 14, while
    // 16 is kept. The result is stored as a number, which numberFromCache returns without
    // converting or checking it again.
    psm[spec.key] =
        Value(number < spec.minimum || number > spec.maximum ? spec.defaultValue : number);
  }
  return psm;
}

}  // namespace

// Takes this app's configuration into the caches in order: the settings and event
// configurations first (published together), then the event editing programs, then the data
// controls, the consent section and the private-set-membership numbers (published together).
void APMRemoteConfig::parseRemoteConfig(const std::shared_ptr<APMPBMeasurementConfig>& config) {
  if (!config) {
    report(APMLogLevelErrorSampleOnly, 29012,
           "Cannot parse empty measurement config. Using default values");
    return;
  }
  // A configuration for another app is ignored without a report, and the caches stay untouched.
  if (NANOGetString(config.get(), MC::kAppId).value_or("") != appID_) return;

  // Read into locals before the lock is taken, so readers on other threads wait for the moves
  // alone and not for the decoding or the log calls.
  auto settings = settingsOfConfig(*config);
  auto eventConfigs = eventConfigsOfConfig(*config);
  {
    std::lock_guard lock(mutex_);
    cachedValueByRemoteConfigKeys_ = std::move(settings);
    ++settingsVersion_;
    cachedEventConfigByEventName_ = std::move(eventConfigs);
  }
  if (NANOHasField(config.get(), MC::kVersion)) {
    report(APMLogLevelDebug, 29014, "Successfully parsed a configuration. Version",
           {Value(NANOGetInt64(config.get(), MC::kVersion))});
  }

  // Comes after the settings are published, because a program may read them through the
  // "internal.remoteConfig" module while it loads. It must also run without mutex_ held, since
  // settingValueForScript takes that lock.
  loadEventEditingPrograms(*config);

  auto dataControls = dataControlsOfConfig(*config);
  auto consent = consentSectionOfConfig(*config);
  auto psm = psmSettingsOfConfig(*config);

  std::lock_guard lock(mutex_);
  cachedDataControls_ = std::move(dataControls);
  cachedConsentDefaults_ = std::move(consent.defaults);
  cachedConsentDelegations_ = std::move(consent.delegations);
  cachedCorePlatformServices_ = std::move(consent.services);
  cachedRegionalDefaults_ = std::move(consent.regional);
  // Without a consent section the previous value stays, unlike the maps above, which are replaced
  // even by empty ones.
  if (consent.dmaRegion) isDMARegion_ = *consent.dmaRegion;
  // Laid over the settings published earlier, so a membership number replaces a text setting with
  // the same key. That changes the settings cache once more, hence the second version step.
  for (auto& [key, value] : psm)
    cachedValueByRemoteConfigKeys_[key] = std::move(value);
  ++settingsVersion_;
}

void APMRemoteConfig::loadEventEditingPrograms(const APMPBMeasurementConfig& config) {
  // A program that fails to load costs only the editing instance: the rest of the configuration
  // (data controls, consent, private-set-membership settings) still applies. Without programs
  // the editing instance stays as it was.
  const auto programs = NANOGetArray(&config, MC::kDynamicEventEditing, APMPBProgram::classObject())
                            .value_or(platform::ValueList{});
  if (programs.empty()) return;
  auto editing = APMPEventEditing::init();
  std::shared_ptr<APMPEventEditing> loaded;
  // Only the first program of the list is loaded; the count in the log message is the length of
  // the whole list.
  const auto program = programs.front().asObjectOf<APMPBProgram>();
  if (editing && program) {
    // This configuration owns the editing instance, so a strong reference captured in the module
    // creator could make the two keep each other alive. Once the configuration is gone, the module
    // answers that it has no value.
    std::weak_ptr<APMRemoteConfig> weakSelf = weak_from_this();
    editing->setModuleCreator(
        [weakSelf] {
          return std::make_shared<APMPKeyValueStoreModule>(
              "internal.remoteConfig",
              [weakSelf](const std::string& key) -> std::optional<platform::Value> {
                auto self = weakSelf.lock();
                return self ? self->settingValueForScript(key) : std::nullopt;
              });
        },
        "internal.remoteConfig");
    editing->setModuleCreator(
        [] {
          return std::make_shared<APMPObjectProviderModule>("internal.appMetadata",
                                                            appMetadataModuleContent);
        },
        "internal.appMetadata");
    editing->setModuleCreator(
        [] {
          return std::make_shared<APMPMessageLoggerModule>(std::make_shared<APMPixieLogger>());
        },
        "internal.logger");
    platform::ErrorPtr error;
    // A program can fail in two ways, through the error argument or by throwing. The exception is
    // turned into an error so that both lead to the same result and neither escapes into
    // parseRemoteConfig.
    try {
      editing->loadProgram(*program, &error);
    } catch (const std::exception& e) {
      error = platform::Error::make("APMRemoteConfig", 1, {{Value("reason"), Value(e.what())}});
    }
    if (!error) loaded = editing;
  }
  if (loaded) {
    report(APMLogLevelDebug, 29027, "Loading Event Modification and Creation programs",
           platform::ValueList{Value(static_cast<std::int64_t>(programs.size()))});
  } else {
    // No runtime registered, or the program did not load.
    report(APMLogLevelErrorConsoleAndSample, 29026, "Failed to initiate event editing instance");
  }
  // A failed load publishes null, so an earlier program does not go on editing events under a
  // configuration that replaced it.
  std::lock_guard lock(mutex_);
  eventEditing_ = loaded;
}

// Copies the parsed caches under one lock, giving a consistent picture that restoreParsedState can
// put back later. Experiment flags and remembered numbers are not part of it: the former belong to
// the experiment client, the latter are rebuilt from the settings.
APMRemoteConfig::ParsedState APMRemoteConfig::parsedState() const {
  APMScheduler::checkOnBackgroundThreadWithMethodName("parsedState");
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  std::lock_guard lock(mutex_);
  // The values are matched to the fields by position. Several neighbours share a type, such as the
  // consent defaults and delegations, so a swapped pair would compile and silently exchange their
  // contents.
  return ParsedState{cachedValueByRemoteConfigKeys_,
                     cachedEventConfigByEventName_,
                     remoteConfigProto_,
                     cachedDataControls_,
                     cachedConsentDefaults_,
                     cachedConsentDelegations_,
                     cachedCorePlatformServices_,
                     isDMARegion_,
                     cachedRegionalDefaults_,
                     eventEditing_};
}

// Puts back a state taken by parsedState, on the same worker sequence. It changes memory only; the
// database keeps whatever configuration was last written. The state is taken by value and moved
// from, so restoring twice needs two copies.
void APMRemoteConfig::restoreParsedState(ParsedState state) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("restoreParsedState");
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  std::lock_guard lock(mutex_);
  cachedValueByRemoteConfigKeys_ = std::move(state.settings);
  ++settingsVersion_;  // every setting answered from the replaced cache is asked again
  cachedEventConfigByEventName_ = std::move(state.eventConfigs);
  remoteConfigProto_ = std::move(state.config);
  cachedDataControls_ = std::move(state.dataControls);
  cachedConsentDefaults_ = std::move(state.consentDefaults);
  cachedConsentDelegations_ = std::move(state.consentDelegations);
  cachedCorePlatformServices_ = std::move(state.corePlatformServices);
  isDMARegion_ = state.isDMARegion;
  cachedRegionalDefaults_ = std::move(state.regionalDefaults);
  eventEditing_ = std::move(state.eventEditing);
}

// Empties the settings, event, consent and experiment caches, after which settings answer with
// their defaults. Stored data in the database is not touched.
void APMRemoteConfig::reset() {
  {
    std::lock_guard lock(mutex_);
    cachedValueByRemoteConfigKeys_.clear();
    ++settingsVersion_;
    cachedEventConfigByEventName_.clear();
    cachedDataControls_.clear();
    cachedExperimentFlags_.clear();
    cachedConsentDefaults_.clear();
    cachedConsentDelegations_.clear();
    cachedCorePlatformServices_.clear();
    cachedRegionalDefaults_.clear();
    // After a reset the app counts as being in the DMA region until a parsed consent section says
    // otherwise.
    isDMARegion_ = true;
    if (!isDefaultInstance_) remoteConfigProto_.reset();
  }
  // Called after mutex_ is released, so the manager's work cannot block readers of the
  // configuration or call back into it while the lock is held.
  if (experimentManager_) experimentManager_->reset();
}

// Finds the number for a setting in up to three steps: the remembered answer, the number already
// in the cache, or a conversion of the cached text. The text is parsed outside the lock, and the
// result then replaces it, so each text is normally converted once. Invalid or out-of-range text
// gives the default, never the nearest bound.
double APMRemoteConfig::numberFromCache(const APMSettingSpec& spec) {
  const auto index = static_cast<std::size_t>(spec.setting);
  // Under mutex_: keeps the answer for the cache as it is now.
  const auto remember = [this, index](double value) {
    if (answeredNumbers_.size() <= index) answeredNumbers_.resize(index + 1);
    answeredNumbers_[index] = {settingsVersion_, value};
    return value;
  };
  std::optional<Value> cached;
  {
    std::lock_guard lock(mutex_);
    // An answer counts only if it was given for the current version of the settings cache. This
    // spares the map lookup on repeated reads and needs no clearing when a configuration is
    // replaced.
    if (index < answeredNumbers_.size() && answeredNumbers_[index].version == settingsVersion_) {
      return answeredNumbers_[index].value;
    }
    auto found = cachedValueByRemoteConfigKeys_.find(spec.key);
    if (found == cachedValueByRemoteConfigKeys_.end()) {
      // A setting that the server did not send is entered with its default, so later reads find a
      // number at once.
      cachedValueByRemoteConfigKeys_[spec.key] = Value(spec.defaultValue);
      // Any change to the map makes all remembered answers stale, including those of other
      // settings. They are then looked up again, which is cheap because converted values are
      // already numbers.
      ++settingsVersion_;
      return remember(spec.defaultValue);
    }
    // Validated before, or a PSM number.
    if (found->second.isNumber()) return remember(found->second.asDouble());
    cached = found->second;
  }
  std::optional<double> number;
  if (cached->isString()) {
    // Runs on a copy taken under the lock, so neither the parse nor a report in the other branch
    // holds up other threads.
    number = APMRemoteConfigNumberFromString(cached->asString());
  } else {
    report(APMLogLevelErrorSampleOnly, 29018, "Cannot parse number from non-string", {*cached});
  }
  if (number && (spec.kind == K::MillisToSeconds || spec.kind == K::Count)) {
    // For a time setting, the fraction of a millisecond is cut before the division, but fractions
    // of a second survive: "90500.7" becomes 90500 and then 90.5 seconds.
    number = static_cast<double>(integerPart<std::int64_t>(*number)) / 1000.0;
  }
  // The bounds apply to the converted number. An upload interval of "7200000" is 7200 seconds and
  // is used; "5000" is 5 seconds, below the minimum of 15, so the default of 3600 is used and not
  // 15.
  const double chosen =
      (!number || *number < spec.minimum || *number > spec.maximum) ? spec.defaultValue : *number;
  std::lock_guard lock(mutex_);
  auto& slot = cachedValueByRemoteConfigKeys_[spec.key];
  // A concurrent parse may have replaced the text meanwhile; only the text this call read turns
  // into its number.
  if (slot == *cached) {
    slot = Value(chosen);
    ++settingsVersion_;
    remember(chosen);
  }
  // The caller gets the number for the text it read, even if a newer configuration has replaced
  // that text in the meantime.
  return chosen;
}

double APMRemoteConfig::doubleSetting(APMSetting setting) {
  return numberFromCache(APMRemoteConfigSetting(setting));
}

// The width follows the setting's kind: plain integers are limited to the 32-bit range and the
// other kinds to the 64-bit range. Fractions are cut, so "6.9" for the retry count gives 6.
std::int64_t APMRemoteConfig::integerSetting(APMSetting setting) {
  const auto& spec = APMRemoteConfigSetting(setting);
  const double value = numberFromCache(spec);
  return spec.kind == K::Int ? integerPart<std::int32_t>(value) : integerPart<std::int64_t>(value);
}

// True only for a value whose integer part is 1. The text "true" is not a number and gives the
// setting's default, as does "2", which is out of bounds; "0.5" is within bounds but is cut to 0
// and gives false.
bool APMRemoteConfig::boolSetting(APMSetting setting) {
  return integerPart<std::int32_t>(numberFromCache(APMRemoteConfigSetting(setting))) == 1;
}

// Hands a script the cached value as it stands: the server's text before the setting is first read
// as a number, and the converted number afterwards. A key that is not in the cache gives nothing,
// and the table of defaults is not consulted.
std::optional<platform::Value> APMRemoteConfig::settingValueForScript(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = cachedValueByRemoteConfigKeys_.find(key);
  if (found == cachedValueByRemoteConfigKeys_.end()) return std::nullopt;
  if (found->second.isString() || found->second.isNumber()) return found->second;
  return std::nullopt;
}

// Internal values get at least 256 characters, whatever the limit for public ones: a public limit
// of 100 gives 256 here, while 500 gives 500.
std::int64_t APMRemoteConfig::maxInternalEventParameterValueLength() {
  const std::int64_t value = maxPublicEventParameterValueLength();
  return value > 256 ? value : 256;
}

// Debug mode uses 10, the largest value that the setting allows, in place of the configured count.
std::int64_t APMRemoteConfig::maxPSMStartCount() {
  if (APMProcessMonitor()->isDebugModeEnabled()) return 10;
  return integerSetting(APMSetting::MaxPSMStartCount);
}

// The experiment flag decides when it is present and is a boolean or a number, with any number but
// 0 counting as true. Otherwise the setting decides. The flag is the copy made by
// updateCachedExperimentFlags, so it changes with an activated snapshot or a reset.
bool APMRemoteConfig::customerTypeEnabled() {
  std::optional<Value> flag;
  {
    std::lock_guard lock(mutex_);
    auto found = cachedExperimentFlags_.find(Value(APMExperimentFlagCustomerTypeEnabled));
    if (found != cachedExperimentFlags_.end()) flag = found->second;
  }
  if (flag && (flag->isBool() || flag->isNumber()))
    return flag->isBool() ? flag->asBool() : flag->asDouble() != 0;
  return boolSetting(APMSetting::CustomerTypeSettingEnabled);
}

// Follows the same precedence as customerTypeEnabled, but asks the client on each call and keeps
// no copy in cachedExperimentFlags_.
bool APMRemoteConfig::sessionStitchingTokenFeatureEnabled() {
  if (experimentClient_) {
    auto flag = experimentClient_->flagValue(APMExperimentFlagSessionStitchingTokenFeatureEnabled);
    if (flag && (flag->isBool() || flag->isNumber()))
      return flag->isBool() ? flag->asBool() : flag->asDouble() != 0;
  }
  return boolSetting(APMSetting::SessionStitchingTokenSettingEnabled);
}

// Expects the internal name where one exists, because that is how the configurations are filed:
// "_vs" finds the entry for screen views and "screen_view" does not. Null means that the server
// sent no rule for the event.
std::shared_ptr<APMPBEventConfig> APMRemoteConfig::eventConfigWithName(const std::string& name) {
  if (name.empty()) {
    report(APMLogLevelWarningSampleOnly, 29006, "Cannot find event config with empty event name");
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  auto found = cachedEventConfigByEventName_.find(name);
  return found == cachedEventConfigByEventName_.end() ? nullptr : found->second;
}

// An event is blocked by its own configuration or by the switch for its whole class, public or
// internal. An entry that says "not blocked" does not exempt the event: the class switch is still
// asked.
bool APMRemoteConfig::isEventBlocklisted(const std::string& name) {
  auto config = eventConfigWithName(name);
  if (config && NANOHasField(config.get(), apmpb_field::EventConfig::kBlocklisted) &&
      NANOGetBool(config.get(), apmpb_field::EventConfig::kBlocklisted)) {
    return true;
  }
  return APMEventUtilIsPublicName(name) ? boolSetting(APMSetting::BlocklistPublic)
                                        : boolSetting(APMSetting::BlocklistInternal);
}

bool APMRemoteConfig::isEventCustomConversion(const std::string& name) {
  auto config = eventConfigWithName(name);
  return config && NANOGetBool(config.get(), apmpb_field::EventConfig::kCustomConversion);
}

bool APMRemoteConfig::eventHasSamplingRate(const std::string& name) {
  auto config = eventConfigWithName(name);
  return config && NANOHasField(config.get(), apmpb_field::EventConfig::kSamplingRate);
}

// The rate is used only from 2 to 65535. A missing configuration or field, zero, a negative number
// or 70000 all give 1, so callers need not guard against zero.
std::int32_t APMRemoteConfig::samplingRateForEvent(const std::string& name) {
  auto config = eventConfigWithName(name);
  if (!config || !NANOHasField(config.get(), apmpb_field::EventConfig::kSamplingRate)) return 1;
  const std::int32_t rate = NANOGetInt32(config.get(), apmpb_field::EventConfig::kSamplingRate);
  return rate >= 2 && rate <= 65535 ? rate : 1;
}

// -1 stands for "no configuration" and for a configuration without a version; a version of 0 that
// is present is returned as 0.
std::int64_t APMRemoteConfig::version() const {
  std::lock_guard lock(mutex_);
  if (!remoteConfigProto_ ||
      !NANOHasField(remoteConfigProto_.get(), apmpb_field::MeasurementConfig::kVersion)) {
    return -1;
  }
  return NANOGetInt64(remoteConfigProto_.get(), apmpb_field::MeasurementConfig::kVersion);
}

// Gives 0 when the time is unknown, whether nothing was stored, the query failed or the database
// is gone. isExpired builds on that: 0 lies far from the present, so an unknown time leads to a
// new fetch.
double APMRemoteConfig::lastRemoteConfigUpdateTimestamp() {
  if (isDefaultInstance_) {
    report(APMLogLevelErrorSampleOnly, 29008,
           "Cannot fetch the last configuration update timestamp from the default "
           "instance");
    return 0;
  }
  auto database = database_.lock();
  if (!database) return 0;
  platform::ErrorPtr error;
  const auto timestamp = database->lastRemoteConfigUpdateTimestamp(&error);
  if (!timestamp && error) {
    report(APMLogLevelWarningConsoleAndSample, 29009,
           "Failed to query last configuration update timestamp. Error", {errorValue(error)});
  }
  return timestamp.value_or(0);
}

bool APMRemoteConfig::isExpired() {
  if (isDefaultInstance_) {
    report(APMLogLevelErrorSampleOnly, 29007,
           "Cannot fetch the last update timestamp from the default configuration");
    return false;
  }
  const double last = lastRemoteConfigUpdateTimestamp();
  const double now = platform::Clock::current().now();
  // The absolute difference also covers a clock that was set back: a stored time far in the future
  // counts as expired instead of blocking fetches until that time arrives. With an interval of
  // 3600 and a last update at 10000, the configuration expires at 13600 exactly.
  return remoteConfigCacheTimeInterval() <= std::fabs(now - last);
}

std::optional<std::string>
APMRemoteConfig::remoteConfigURLWithPlatform(const std::optional<std::string>& platform,
                                             std::int64_t SDKVersion, std::int64_t runtimeVersion) {
  if (appID_.empty()) {
    report(APMLogLevelErrorSampleOnly, 29021,
           "Cannot create a URL to fetch a configuration with empty app ID");
    return std::nullopt;
  }
  // Path characters stay (":" "@" and sub-delimiters), "/" "?" "#" and the rest are escaped.
  const std::string url = APMMeasurementServiceBaseURL() + "/config/app/" +
                          platform::URL::percentEncode(appID_, "!$&'()*+,;=:@") + "?";
  if (!platform) {
    report(APMLogLevelErrorSampleOnly, 29010,
           "Cannot create a URL to fetch a configuration with empty platform");
    return std::nullopt;
  }
  return url + apm_queryString({{Value("platform"), Value(*platform)},
                                {Value("runtime_version"), Value(runtimeVersion)},
                                {Value("duz_version"), Value(SDKVersion)}});
}

// Returned exactly as the server sent it; uploadURL checks it before use. Empty means that no
// subdomain applies.
std::string APMRemoteConfig::uploadSubdomain() const {
  std::lock_guard lock(mutex_);
  if (!remoteConfigProto_) return "";
  return NANOGetString(remoteConfigProto_.get(), apmpb_field::MeasurementConfig::kUploadSubdomain)
      .value_or("");
}

std::string APMRemoteConfig::uploadURL() {
  // Both endpoint pairs live on the measurement service here, so the tracking status picks
  // between equal addresses; the subdomain still applies.
  const std::string subdomain = uploadSubdomain();
  // The subdomain comes from the server: anything but one DNS label would rewrite the host.
  if (!subdomain.empty() && APMIsValidUploadSubdomain(subdomain)) {
    return ZEVOveverizuruUploadURLWithSubdomain(subdomain);
  }
  return ZEVOveverizuruUploadURL();
}

// Passes through a series of gates, each of which can refuse: the remote setting, the app's own
// Info.plist flag, a configured upload address, and last the rollout share. An app that does not
// set the flag stays out, whatever the server says.
bool APMRemoteConfig::SZTMUploadEnabled() {
  if (!boolSetting(APMSetting::SZTMUploadSettingEnabled)) return false;
  const auto bundle = platform::Bundle::main();
  const Value flag =
      bundle ? bundle->objectForInfoDictionaryKey("ZIRIZA_ANALYTICS_SZTM_UPLOAD_ENABLED") : Value();
  const bool plistEnabled = flag.isBool() ? flag.asBool() : flag.isNumber() && flag.asDouble() != 0;
  if (!plistEnabled) return false;
  std::shared_ptr<APMPBSztmSetting> sztm;
  {
    std::lock_guard lock(mutex_);
    if (remoteConfigProto_)
      sztm = NANOGetMessage<APMPBSztmSetting>(remoteConfigProto_.get(),
                                              apmpb_field::MeasurementConfig::kSztmSetting);
  }
  if (!sztm || NANOGetString(sztm.get(), apmpb_field::SztmSetting::kUploadUrl).value_or("").empty())
    return false;
  // Preview headers skip the rollout percentage only; the gates above still had to pass.
  if (APMEngineSZTMPreviewHeaders()) return true;
  const std::int32_t percentage =
      NANOGetInt32(sztm.get(), apmpb_field::SztmSetting::kRolloutPercentage);
  const std::string id =
      persistedConfig_ ? persistedConfig_->appInstanceID().value_or("") : std::string();
  // Without an ID, all such installations would hash to the same bucket and be admitted or refused
  // together. They are therefore left out until the rollout reaches 100.
  if (id.empty() && percentage < 100) return false;
  // The hash puts an installation into one of the buckets 0 to 99. A percentage of 25 admits
  // buckets 0 to 24, and raising it to 50 keeps those and adds 25 to 49, so an installation
  // already admitted stays in while the share grows.
  return static_cast<std::int64_t>(APMRemoteConfigStableHash(id) % 100) < percentage;
}

std::optional<std::string> APMRemoteConfig::SZTMUploadURL() {
  std::shared_ptr<APMPBSztmSetting> sztm;
  {
    std::lock_guard lock(mutex_);
    if (remoteConfigProto_)
      sztm = NANOGetMessage<APMPBSztmSetting>(remoteConfigProto_.get(),
                                              apmpb_field::MeasurementConfig::kSztmSetting);
  }
  if (!sztm) return std::nullopt;
  const auto primary = NANOGetString(sztm.get(), apmpb_field::SztmSetting::kUploadUrl);
  // An address that is missing or does not parse counts as absent, so the caller gets nothing
  // instead of text it cannot send to.
  auto usable = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text || !platform::URL::parse(*text)) return std::nullopt;
    return text;
  };
  auto identity = APMIdentity::sharedInstance();
  // With consent status 3 the alternate address is tried first. If it is missing or does not
  // parse, the primary address is used after all.
  if (identity && identity->appDataConsentStatus() == 3) {
    if (auto alternate =
            usable(NANOGetString(sztm.get(), apmpb_field::SztmSetting::kAlternateUploadUrl)))
      return alternate;
  }
  return usable(primary);
}

// Gives one header carrying the server info from the configuration. Nothing is returned when that
// text is missing or empty, so an empty header is not sent.
std::optional<platform::ValueMap> APMRemoteConfig::SZTMUploadHTTPHeaders() const {
  std::lock_guard lock(mutex_);
  if (!remoteConfigProto_) return std::nullopt;
  auto sztm = NANOGetMessage<APMPBSztmSetting>(remoteConfigProto_.get(),
                                               apmpb_field::MeasurementConfig::kSztmSetting);
  const auto info =
      sztm ? NANOGetString(sztm.get(), apmpb_field::SztmSetting::kServerInfo) : std::nullopt;
  if (!info || info->empty()) return std::nullopt;
  return platform::ValueMap{{Value(ZEVOveverizuruSZTMHTTPHeaderName), Value(*info)}};
}

// This and the accessors below return copies made under the lock. A caller can go through the
// result while another thread parses a new configuration, but will not see later changes in it.
std::vector<std::string> APMRemoteConfig::dataControls() const {
  std::lock_guard lock(mutex_);
  return cachedDataControls_;
}
platform::ValueMap APMRemoteConfig::consentDefaults() const {
  std::lock_guard lock(mutex_);
  return cachedConsentDefaults_;
}
platform::ValueMap APMRemoteConfig::consentDelegations() const {
  std::lock_guard lock(mutex_);
  return cachedConsentDelegations_;
}
platform::ValueMap APMRemoteConfig::regionalDefaults() const {
  std::lock_guard lock(mutex_);
  return cachedRegionalDefaults_;
}
std::set<std::string> APMRemoteConfig::corePlatformServices() const {
  std::lock_guard lock(mutex_);
  return cachedCorePlatformServices_;
}
bool APMRemoteConfig::isDMARegion() const {
  std::lock_guard lock(mutex_);
  return isDMARegion_;
}
std::vector<std::int64_t> APMRemoteConfig::experimentIDs() const {
  return experimentManager_ ? experimentManager_->experimentIDs() : std::vector<std::int64_t>{};
}
// The shared pointer keeps the editing instance alive for a caller in the middle of an event, even
// if a new configuration replaces it here.
std::shared_ptr<APMPEventEditing> APMRemoteConfig::eventEditing() const {
  std::lock_guard lock(mutex_);
  return eventEditing_;
}

// Removes the editing instance only if it is still the one the caller used. If a newer
// configuration has already installed another, that one stays and nothing is reported.
void APMRemoteConfig::dropEventEditing(const std::shared_ptr<APMPEventEditing>& editing) {
  {
    std::lock_guard lock(mutex_);
    if (!editing || eventEditing_ != editing) return;
    eventEditing_ = nullptr;
  }
  report(APMLogLevelErrorConsoleAndSample, 29026, "Failed to initiate event editing instance");
}

void APMRemoteConfig::updateCachedExperimentFlags() {
  if (!experimentClient_) return;
  // The client is asked before the lock is taken. Its delegate callback
  // clientDidReceiveNewSnapshot locks mutex_ too, so calling into the client with the lock held
  // could deadlock.
  auto flag = experimentClient_->flagValue(APMExperimentFlagCustomerTypeEnabled);
  std::lock_guard lock(mutex_);
  if (flag) {
    cachedExperimentFlags_[Value(APMExperimentFlagCustomerTypeEnabled)] = *flag;
  } else {
    // A flag that is no longer delivered is removed, so customerTypeEnabled goes back to the
    // configured setting instead of keeping the old experiment value.
    cachedExperimentFlags_.erase(Value(APMExperimentFlagCustomerTypeEnabled));
  }
}

// Does nothing until the client has announced a snapshot. True means that a snapshot was activated
// and the cached flag refreshed. On failure the mark stays set, so a later call tries again.
bool APMRemoteConfig::activateNewSnapshot() {
  {
    std::lock_guard lock(mutex_);
    if (!hasNewSnapshot_) return false;
  }
  if (!experimentClient_) return false;
  platform::ErrorPtr error;
  if (!experimentClient_->activateLatestSnapshot(&error)) {
    report(APMLogLevelErrorSampleOnly, 29024, "Cannot activate snapshot. Error",
           {errorValue(error)});
    return false;
  }
  updateCachedExperimentFlags();
  std::lock_guard lock(mutex_);
  hasNewSnapshot_ = false;
  return true;
}

// Only notes that a snapshot is waiting. The flags change when activateNewSnapshot is called, so
// the owner decides when new experiment values take effect.
void APMRemoteConfig::clientDidReceiveNewSnapshot() {
  std::lock_guard lock(mutex_);
  hasNewSnapshot_ = true;
}

// A failed fetch is only logged: the flags and any waiting snapshot stay as they are.
void APMRemoteConfig::clientDidReceiveFetchError(const platform::ErrorPtr& error) {
  if (error)
    report(APMLogLevelErrorSampleOnly, 29025, "Cannot fetch experiment. Error",
           {errorValue(error)});
}

bool APMRemoteConfig::shouldFetchExperimentsForClient() {
  return APMEngineCoreExistsAndEnabled();
}
