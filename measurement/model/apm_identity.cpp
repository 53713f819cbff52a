/*
 * Keeps the identifiers attached to measurement events and refreshes them from a device-ID
 * provider, persisted configuration and consent settings. Most identity state belongs to one
 * serial queue: setters enqueue a write, while most getters wait for a turn, often refreshing
 * first. A refresh asks the support object for the device ID, compares its hash with the stored
 * one and replaces the app instance ID when the device ID has changed. The support object bounds
 * each wait for the provider and falls back to its last answer. A thin facade on top turns missing
 * IDs into empty strings and logs them.
 */
#include "measurement/model/apm_identity.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <limits>

#include "measurement/model/apm_consent_settings_util.h"
#include "measurement/model/apm_engine_hooks.h"
#include "measurement/model/apm_environment_info.h"
#include "measurement/model/apm_remote_config.h"
#include "measurement/model/apm_utilities.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "measurement/storage/apm_persisted_config.h"
#include "platform/core/uuid.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/main_loop_guard.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/class_registry.h"

using platform::Value;

namespace {

void report(std::int64_t level, std::int64_t code, std::string_view message,
            const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, message, contexts);
}

// Cache ages and token expiry are measured with the replaceable current clock, so a test clock
// governs them too.
double now() {
  return platform::Clock::current().now();
}

// How long a refresh waits for the device-ID provider before it uses the last answer.
constexpr double kProviderWaitSeconds = 0.010;

// The first DUZ app ID given to setAppIDFromDUZ in this process wins.
std::mutex gDUZMutex;
// Guarded by gDUZMutex and shared by all identities in the process. It is set when a value is
// accepted, before the queued write that stores it has run.
bool gDUZTaken = false;

}  // namespace

// ---- APMDefaultIdentitySupport

std::shared_ptr<APMDefaultIdentitySupport> APMDefaultIdentitySupport::sharedInstance() {
  // The shared_ptr is allocated on the heap and not deleted, so the instance stays usable for
  // blocks still running while static objects are destroyed at exit.
  static const auto* shared = new std::shared_ptr<APMDefaultIdentitySupport>(init());
  return *shared;
}

std::shared_ptr<APMDefaultIdentitySupport> APMDefaultIdentitySupport::init() {
  return std::shared_ptr<APMDefaultIdentitySupport>(new APMDefaultIdentitySupport());
}

// The provider is looked up once, here. Without one the object still works: the boolean queries
// answer false, the device ID is none and limitedAdTracking() answers true.
APMDefaultIdentitySupport::APMDefaultIdentitySupport()
    : provider_(platform::ClassRegistry::shared().lookup<APMIdentitySupport>(
          "APMPlatformIdentitySupport")),
      queue_(platform::makeSerialQueue("APMDefaultIdentitySupport")) {
  if (!provider_) {
    report(APMLogLevelWarningConsoleAndSample, 44003,
           "ZirizaDevAzerirerizeIdentitySupport dependency is not currently linked. IDFA will not "
           "be accessible.");
    return;
  }
  report(APMLogLevelDebug, 44000, "ZirizaDevAzerirerizeIdentitySupport dependency is linked.");
  if (provider_->hasLimitedAdTracking()) {
    report(APMLogLevelDebug, 44001, "The AdSupport Framework is linked.");
  } else {
    report(APMLogLevelWarningConsoleAndSample, 44002,
           "The AdSupport Framework is not currently linked. Some features will not function "
           "properly. Learn more at https://docs.lumora.invalid/measurement/identity");
  }
}

bool APMDefaultIdentitySupport::hasLimitedAdTracking() {
  return provider_ && provider_->hasLimitedAdTracking();
}

bool APMDefaultIdentitySupport::hasAppDataConsentStatus() {
  return provider_ && provider_->hasAppDataConsentStatus();
}

// Without a provider the answer is the largest 64-bit value, which lies outside the 0 to 3 range
// that the refresh maps to its own status codes.
std::uint64_t APMDefaultIdentitySupport::appDataConsentStatus() {
  return provider_ ? provider_->appDataConsentStatus() : std::numeric_limits<std::uint64_t>::max();
}

// Both a missing ID and the all-zero ID count as limited. This is not a cheap flag read: it makes
// a full provider request and can block for as long as resettableDeviceID() does.
bool APMDefaultIdentitySupport::limitedAdTracking() {
  const auto identifier = resettableDeviceID();
  return !identifier || *identifier == APMAllZeroResettableDeviceID;
}

// Turns a provider call of unknown length into a bounded wait. The call runs on queue_, and the
// caller wakes on the answer or the timer, whichever is first. A late answer is still stored, so a
// later call can return it. If the provider is slow before it has answered at all, the result is
// none.
std::optional<std::string> APMDefaultIdentitySupport::resettableDeviceID() {
  if (!provider_) return std::nullopt;
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool answered = false;
    bool timedOut = false;
  };
  // Shared ownership is needed because the provider block and the timer block can both run after
  // this function has returned. Whichever comes second just sets its flag on a state nobody waits
  // for.
  auto done = std::make_shared<Done>();
  auto finish = [done](bool answered) {
    std::lock_guard lock(done->mutex);
    (answered ? done->answered : done->timedOut) = true;
    done->cv.notify_all();
  };
  // The block may outlive this call when the provider is slow; it holds what it needs.
  auto self = shared_from_this();
  queue_->async([self, finish] {
    LUMORA_CHECK_SEQUENCE(self->providerSequence_);
    std::optional<std::string> answer = self->provider_->resettableDeviceID();
    {
      // The answer is stored before finish(true) wakes the caller; in the other order the caller
      // could read the previous value. An answer of none is stored as well and replaces an earlier
      // ID.
      std::lock_guard lock(self->mutex_);
      self->resettableDeviceID_ = answer;
    }
    finish(true);
  });
  // The provider gets 10 ms of clock time; after that the last answer it gave is used. The
  // bound is a clock timer, so mock time decides it in tests.
  platform::globalQueue()->asyncAfter(kProviderWaitSeconds, [finish] { finish(false); });
  {
    LUMORA_CHECK_MAY_BLOCK("device-ID provider wait");
    std::unique_lock lock(done->mutex);
    // The predicate covers spurious wakeups and an answer that arrives before the wait starts,
    // whose notification would otherwise be missed.
    done->cv.wait(lock, [&] { return done->answered || done->timedOut; });
  }
  std::lock_guard lock(mutex_);
  return resettableDeviceID_;
}

// ---- APMIdentity

namespace {
// Set once the shared identity has been made (it may be none).
std::atomic<bool> g_sharedIdentityMade{false};
}  // namespace

// Built on first use, once per process. If no persisted config exists at that moment the result is
// null for good, and each later call logs the error again, so callers must check for null.
std::shared_ptr<APMIdentity> APMIdentity::sharedInstance() {
  static const auto* shared = new std::shared_ptr<APMIdentity>(
      initWithPersistedConfig(APMPersistedConfig::sharedInstance()));
  g_sharedIdentityMade.store(true);
  if (!*shared) report(APMLogLevelErrorSampleOnly, 20003, "Identity's shared instance is nil");
  return *shared;
}

void APMIdentity::resetSharedInstanceForTesting() {
  // Avoids building the shared identity, with its reads of bundle and config, just to reset it.
  if (!g_sharedIdentityMade.load()) return;
  if (const auto shared = sharedInstance()) shared->resetForTesting();
}

// Drops the last three digits: "111500000" becomes 111500.
std::int64_t APMIdentity::devAzerirerizeLibraryVersion() {
  const std::string version = "111500000";
  if (version.size() < 4) return 0;
  return std::stoll(version.substr(0, version.size() - 3));
}

// Splits on dots and makes one number per non-empty piece. "1.2b3..4" gives 1, 23, 4: the letter
// is skipped with a warning and the empty piece adds no field, so later fields move up one index.
// A piece without digits, such as "beta", gives 0. An empty string gives an empty list.
std::vector<std::int64_t>
APMIdentity::numericFieldsFromAppVersionNumeric(const std::string& version) {
  std::vector<std::int64_t> fields;
  std::size_t start = 0;
  while (start <= version.size()) {
    const auto end = std::min(version.find('.', start), version.size());
    const std::string piece = version.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    std::int64_t number = 0;
    bool nonNumeric = false;
    for (char c : piece) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        nonNumeric = true;
        continue;
      }
      // Digits beyond the 32-bit range saturate instead of wrapping around.
      number =
          std::min<std::int64_t>(number * 10 + (c - '0'), std::numeric_limits<std::int32_t>::max());
    }
    if (nonNumeric)
      report(APMLogLevelWarningSampleOnly, 20002, "app version numeric has non-numeric characters");
    fields.push_back(number);
  }
  return fields;
}

// The usual 36-character UUID text becomes 32 characters without its dashes. Session stitching
// tokens, ephemeral IDs and diversion keys are made from it too.
std::string APMIdentity::randomAppInstanceID() {
  std::string text = platform::UUID::random().string();
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text;
}

// The factory is where a missing config is turned away, so the constructor and the methods can use
// persistedConfig_ without checking it. A null support falls back to the shared one.
std::shared_ptr<APMIdentity>
APMIdentity::initWithPersistedConfig(std::shared_ptr<APMPersistedConfig> config,
                                     std::shared_ptr<APMDefaultIdentitySupport> support) {
  if (!config) {
    report(APMLogLevelErrorSampleOnly, 20004,
           "Unable to create measurement identity, missing a valid persisted config instance");
    return nullptr;
  }
  if (!support) support = APMDefaultIdentitySupport::sharedInstance();
  return std::shared_ptr<APMIdentity>(new APMIdentity(std::move(config), std::move(support)));
}

// Fields are written directly because no block can be on queue_ yet. The app ID read from the
// service dictionary is a starting value that setAppIDFromDUZ() can replace.
APMIdentity::APMIdentity(std::shared_ptr<APMPersistedConfig> config,
                         std::shared_ptr<APMDefaultIdentitySupport> support)
    : queue_(platform::makeSerialQueue("APMIdentityWorkerQueue")),
      persistedConfig_(std::move(config)), support_(std::move(support)) {
  if (auto service = APMZirizaServiceFileUtil::dictionaryFromZirizaServiceInfoPlist();
      service && !service->empty()) {
    auto found = service->find(Value("ZIRIZA_APP_ID"));
    if (found != service->end() && found->second.isString())
      appIDFromDUZ_ = found->second.asString();
  }
  if (auto bundle = platform::Bundle::main()) {
    const Value idfv =
        bundle->objectForInfoDictionaryKey("ZIRIZA_ANALYTICS_IDFV_COLLECTION_ENABLED");
    if (idfv.isNumber() || idfv.isBool()) {
      const bool on = idfv.isBool() ? idfv.asBool() : idfv.asDouble() != 0;
      report(APMLogLevelDebug, 20009, "%@ = %@",
             {Value("ZIRIZA_ANALYTICS_IDFV_COLLECTION_ENABLED"), Value(on ? "YES" : "NO")});
    }
    appID_ = bundle->bundleIdentifier();
    const Value shortVersion = bundle->objectForInfoDictionaryKey("CFBundleShortVersionString");
    if (shortVersion.isString()) appVersion_ = shortVersion.asString();
    const Value version = bundle->objectForInfoDictionaryKey("CFBundleVersion");
    if (version.isString())
      appVersionFields_ = numericFieldsFromAppVersionNumeric(version.asString());
  }
  // With analytics storage denied no app instance ID is made at construction. A refresh after
  // consent is granted makes it, since it treats a missing ID as a change.
  if (!APMConsentSettingsUtil::isAnalyticsStorageDenied()) {
    persistedConfig_->makeAppInstanceIDOnce(&APMIdentity::randomAppInstanceID);
  }
}

// An index past the parsed fields gives none: for "10.4" indexes 0 and 1 give 10 and 4, and index
// 2 gives none.
std::optional<std::int64_t> APMIdentity::versionField(std::size_t index) const {
  if (index >= appVersionFields_.size()) return std::nullopt;
  return appVersionFields_[index];
}

std::optional<std::string> APMIdentity::appInstanceID() {
  // Denied consent is answered before the queue is entered, so this path neither refreshes nor
  // waits.
  if (APMConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  std::optional<std::string> result;
  // Storage is granted: never none. Where the state root holds none (a reset removed it and gave
  // none, storage denied at its call; or a later one removed the one it gave, found between the
  // refresh and this read), its next one is made now, under the identity lock, so every process
  // takes the same.
  refreshThen([&] { result = persistedConfig_->appInstanceID(&APMIdentity::randomAppInstanceID); });
  return result;
}

void APMIdentity::setAppInstanceID(const std::string& identifier) {
  // The block holds the config rather than the identity, so the write still happens if the
  // identity is destroyed first. Reads queued afterwards see the new value.
  auto config = persistedConfig_;
  queue_->async([config, identifier] { config->setAppInstanceID(identifier); });
}

std::optional<std::string> APMIdentity::hashedResettableDeviceID() {
  if (APMConsentSettingsUtil::isAdStorageDenied()) return std::nullopt;
  std::optional<std::string> result;
  refreshThen([&] { result = persistedConfig_->hashedResettableDeviceID(); });
  return result;
}

std::optional<std::string> APMIdentity::resettableDeviceID() {
  std::optional<std::string> result;
  refreshThen([&] { result = resettableDeviceID_; });
  return result;
}

bool APMIdentity::limitedAdTracking() {
  bool result = false;
  refreshThen([&] { result = limitedAdTracking_; });
  return result;
}

std::int64_t APMIdentity::appleConsentStatus() {
  std::int64_t result = 0;
  refreshThen([&] { result = appleConsentStatus_; });
  return result;
}

bool APMIdentity::hasLimitedAdTracking() {
  bool result = false;
  refreshThen([&] { result = support_->hasLimitedAdTracking(); });
  return result;
}

// Passes on the provider's raw value without the queue or the refresh cache; appleConsentStatus()
// returns the mapped code from the last refresh instead.
std::uint64_t APMIdentity::appDataConsentStatus() {
  return support_->appDataConsentStatus();
}

std::optional<std::string> APMIdentity::appIDFromDUZ() {
  std::optional<std::string> result;
  queue_->sync([&] { result = appIDFromDUZ_; });
  return result;
}

// The first non-empty ID wins for the whole process, whichever identity receives it; later calls
// return silently. An empty string is rejected before the flag is touched, so it does not use up
// the single chance.
void APMIdentity::setAppIDFromDUZ(const std::string& appID) {
  if (appID.empty()) {
    report(APMLogLevelErrorSampleOnly, 20005, "Cannot set empty Ziriza App ID");
    return;
  }
  {
    std::lock_guard lock(gDUZMutex);
    if (gDUZTaken) return;
    gDUZTaken = true;
  }
  // The weak reference keeps a pending write from prolonging the identity's life.
  std::weak_ptr<APMIdentity> weak = weak_from_this();
  queue_->async([weak, appID] {
    if (auto self = weak.lock()) self->appIDFromDUZ_ = appID;
  });
}

void APMIdentity::updateIdentifiers() {
  std::weak_ptr<APMIdentity> weak = weak_from_this();
  queue_->async([weak] {
    if (auto self = weak.lock()) self->refreshOnQueue();
  });
}

// The refresh and the read share one turn of the queue: the same order as a queued refresh
// followed by a waited-for read, without handing the refresh to another thread first (the read
// runs in place when the queue is idle).
void APMIdentity::refreshThen(const std::function<void()>& read) {
  // Capturing by reference is fine because sync returns after the block has run. The read must
  // keep to fields, the config and the support object: a method that syncs on queue_ would wait
  // for the turn already in progress.
  queue_->sync([&] {
    refreshOnQueue();
    read();
  });
}

void APMIdentity::resetForTesting() {
  // Queued, not waited for: the caller waits for the queues to go idle (TestEnvironment).
  queue_->async([this, self = shared_from_this()] {
    // Clearing the timestamp forces the next refresh to run in full. Persisted values, the session
    // token and the ephemeral ID are left alone.
    lastAppInstanceIDUpdateTimestamp_.reset();
    appleConsentStatus_ = 0;
    resettableDeviceID_.reset();
    limitedAdTracking_ = false;
  });
}

void APMIdentity::updateIdentifiersInPlace() {
  queue_->sync([this] { refreshOnQueue(); });
}

// The empty sync is a barrier: on a serial queue it runs after the refresh queued just before it.
void APMIdentity::updateIdentifiersAndWait() {
  updateIdentifiers();
  queue_->sync([] {});
}

// Gathers new values in locals, writes changes to the config and updates the fields last. It must
// run on queue_, which guards those fields. A full pass can ask the provider twice, once for the
// limited flag and once for the ID, so it may hold the queue for two provider waits.
void APMIdentity::refreshOnQueue() {
  LUMORA_CHECK_SEQUENCE(queueSequence_);
  const double current = now();
  const bool hadAppInstanceID = persistedConfig_->appInstanceID().has_value();
  // The cached result stands while an app instance ID exists and the last refresh is recent. With
  // a cache time of 10 and a refresh at 100, time 109 skips and 110 refreshes. Time 90 also
  // refreshes, since a clock set back would otherwise keep the cache alive too long.
  if (hadAppInstanceID && lastAppInstanceIDUpdateTimestamp_ &&
      *lastAppInstanceIDUpdateTimestamp_ <= current &&
      current - *lastAppInstanceIDUpdateTimestamp_ < APMRemoteConfig::current()->adIDCacheTime()) {
    return;
  }
  std::optional<std::string> storedHash = persistedConfig_->hashedResettableDeviceID();
  std::optional<std::string> cached = resettableDeviceID_;
  const bool limited = support_->limitedAdTracking();

  std::int64_t status;
  bool allowed;
  if (!support_->hasLimitedAdTracking()) {
    status = 6;
    allowed = false;
  } else if (!support_->hasAppDataConsentStatus()) {
    status = 5;
    allowed = false;
  } else {
    const std::uint64_t s = support_->appDataConsentStatus();
    // Raw values 0, 1, 2, 3 map to 4, 1, 2, 3; a larger one gives 5. Of these, just raw value 3
    // allows reading the device ID.
    static constexpr std::int64_t kStatus[] = {4, 1, 2, 3};
    status = s <= 3 ? kStatus[s] : 5;
    allowed = s == 3;
  }
  // With the gate off the ID may be read whatever the consent status, but the status worked out
  // above is still recorded.
  if (!APMRemoteConfig::current()->gateIDFAOnATTMASEnabled()) allowed = true;

  std::optional<std::string> read;
  if (APMConsentSettingsUtil::isAdStorageDenied()) {
    // Denied ad storage drops the in-memory ID and skips the read. The stored hash is not touched.
    cached.reset();
  } else if (allowed) {
    read = support_->resettableDeviceID();
  }

  bool changed = !hadAppInstanceID;
  std::optional<std::string> newAppInstanceID;
  if (read && !read->empty() && *read != APMAllZeroResettableDeviceID) {
    cached = read;
    const std::string hash = apm_MD5String(*read).value_or("");
    // With no stored hash, the first ID just records its hash and the app instance ID stays. If
    // hash A is stored and B arrives, the device ID was reset: a new app instance ID is made and
    // the user property flag is raised. The same hash changes nothing.
    if (hash != storedHash) {
      if (storedHash) {
        newAppInstanceID = randomAppInstanceID();
        persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(true);
      }
      storedHash = hash;
      changed = true;
    }
  } else if (read && *read == APMAllZeroResettableDeviceID) {
    // The all-zero ID clears the cached value but keeps the stored hash. If the same real ID comes
    // back later it is not taken for a reset, while a different one is.
    cached.reset();
  }

  if (changed) {
    // Each write has its own consent check, so analytics storage governs the app instance ID and
    // ad storage governs the hash independently.
    if (!APMConsentSettingsUtil::isAnalyticsStorageDenied()) {
      if (newAppInstanceID) {
        persistedConfig_->setAppInstanceID(newAppInstanceID);
      } else {
        // Reached when the ID was missing or a first hash was recorded, neither of which calls for
        // replacing an existing ID.
        persistedConfig_->makeAppInstanceIDOnce(&APMIdentity::randomAppInstanceID);
      }
    }
    if (!APMConsentSettingsUtil::isAdStorageDenied() && storedHash)
      persistedConfig_->setHashedResettableDeviceID(storedHash);
  }
  // Uses the time taken at the start, so time spent waiting for the provider counts towards the
  // cache age.
  lastAppInstanceIDUpdateTimestamp_ = current;
  limitedAdTracking_ = limited;
  resettableDeviceID_ = cached;
  appleConsentStatus_ = status;
}

bool APMIdentity::shouldSetLastAdvertisingIDResetUserProperty() {
  bool result = false;
  queue_->sync([&] { result = persistedConfig_->shouldSetLastAdvertisingIDResetUserProperty(); });
  return result;
}

void APMIdentity::setShouldSetLastAdvertisingIDResetUserProperty(bool value) {
  auto config = persistedConfig_;
  queue_->async([config, value] { config->setShouldSetLastAdvertisingIDResetUserProperty(value); });
}

// Returns a token that links related sessions, making one when needed. A token made without a user
// ID gets an expiry time; one made with a user ID has none and lasts until the session sequence
// breaks or it is reset. While a user ID is available, an expiry already set is ignored.
std::optional<std::string>
APMIdentity::sessionStitchingTokenWithSessionNumber(std::int64_t sessionNumber, bool sessionExpired,
                                                    bool userIDAvailable) {
  if (APMConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  std::optional<std::string> result;
  queue_->sync([&] {
    // The token survives a repeat of the same number and state, or a step from an expired session
    // to the next live one. After (7, expired), (8, live) keeps it. After (7, live), both (7,
    // expired) and (8, live) start a new one.
    const bool continues =
        (sessionNumber == lastSessionNumber_ && sessionExpired == lastIsSessionExpired_) ||
        (sessionNumber == lastSessionNumber_ + 1 && lastIsSessionExpired_ && !sessionExpired);
    if (!continues) {
      sessionStitchingToken_.reset();
      sessionStitchingTokenExpirationTime_.reset();
    }
    lastSessionNumber_ = sessionNumber;
    lastIsSessionExpired_ = sessionExpired;
    const double current = now();
    // Runs after the continuity check, so a token can lapse even within an unbroken sequence. The
    // limit is inclusive: a token expiring at 500 is replaced at 500.
    if (!userIDAvailable && sessionStitchingTokenExpirationTime_ &&
        *sessionStitchingTokenExpirationTime_ <= current) {
      sessionStitchingToken_.reset();
      sessionStitchingTokenExpirationTime_.reset();
    }
    if (!sessionStitchingToken_) {
      sessionStitchingToken_ = randomAppInstanceID();
      if (!userIDAvailable)
        sessionStitchingTokenExpirationTime_ =
            current + APMSessionStitchingTokenExpirationTimeInterval;
    }
    result = sessionStitchingToken_;
  });
  return result;
}

void APMIdentity::resetSessionStitchingToken() {
  std::weak_ptr<APMIdentity> weak = weak_from_this();
  queue_->async([weak] {
    if (auto self = weak.lock()) {
      // The last session number and state stay, so the next request can still count as continuing
      // but finds no token and makes a new one.
      self->sessionStitchingToken_.reset();
      self->sessionStitchingTokenExpirationTime_.reset();
    }
  });
}

// A stored key is accepted only at exactly five characters; otherwise the first five of a fresh
// random ID are stored in its place. Check and write share one turn, so concurrent callers of this
// identity get the same key.
std::string APMIdentity::diversionKey() {
  std::string result;
  queue_->sync([&] {
    auto stored = persistedConfig_->diversionKey();
    if (stored && stored->size() == 5) {
      result = *stored;
      return;
    }
    result = randomAppInstanceID().substr(0, 5);
    persistedConfig_->setDiversionKey(result);
  });
  return result;
}

// Reads everything in one turn after a single refresh, so the values in one result belong
// together; separate getter calls could straddle a refresh. With analytics storage denied
// appInstanceID is left unset, while the ephemeral ID is still filled in.
APMIdentity::EventIdentifiers APMIdentity::eventIdentifiers() {
  const bool analyticsStorageDenied = APMConsentSettingsUtil::isAnalyticsStorageDenied();
  EventIdentifiers read;
  queue_->sync([&] {
    refreshOnQueue();
    read.appleConsentStatus = appleConsentStatus_;
    read.hasLimitedAdTracking = support_->hasLimitedAdTracking();
    read.limitedAdTracking = limitedAdTracking_;
    read.resettableDeviceID = resettableDeviceID_;
    if (!analyticsStorageDenied)
      read.appInstanceID = persistedConfig_->appInstanceID(&APMIdentity::randomAppInstanceID);
    if (!ephemeralAppInstanceID_) ephemeralAppInstanceID_ = randomAppInstanceID();
    read.ephemeralAppInstanceID = *ephemeralAppInstanceID_;
  });
  return read;
}

// Made on first use and held in memory, not written to the config. It is shared with
// eventIdentifiers() and stays the same until resetEphemeralAppInstanceID() runs.
std::string APMIdentity::ephemeralAppInstanceID() {
  std::string result;
  queue_->sync([&] {
    if (!ephemeralAppInstanceID_) ephemeralAppInstanceID_ = randomAppInstanceID();
    result = *ephemeralAppInstanceID_;
  });
  return result;
}

void APMIdentity::resetEphemeralAppInstanceID() {
  std::weak_ptr<APMIdentity> weak = weak_from_this();
  queue_->async([weak] {
    if (auto self = weak.lock()) self->ephemeralAppInstanceID_.reset();
  });
}

std::optional<std::string> APMIdentity::zevevidiInstallationID() const {
  // This ID has its own mutex, so reading it does not wait behind a refresh on the queue.
  std::lock_guard lock(installationMutex_);
  return zevevidiInstallationID_;
}

void APMIdentity::setZevevidiInstallationID(std::optional<std::string> identifier) {
  std::lock_guard lock(installationMutex_);
  zevevidiInstallationID_ = std::move(identifier);
}

// ---- APMIdentifiers

std::shared_ptr<APMIdentifiers> APMIdentifiers::sharedInstance() {
  static const auto* shared = new std::shared_ptr<APMIdentifiers>(new APMIdentifiers());
  return *shared;
}

std::string APMIdentifiers::origin() const {
  std::lock_guard lock(mutex_);
  return origin_;
}

void APMIdentifiers::setOrigin(const std::string& origin) {
  // An empty origin is logged and ignored, leaving the previous one in place.
  if (origin.empty()) {
    report(APMLogLevelErrorSampleOnly, 37004,
           "Cannot set the data collection origin. Origin cannot be empty");
    return;
  }
  std::lock_guard lock(mutex_);
  origin_ = origin;
}

// The engine's identity takes precedence. If it exists but has no app ID the result is empty,
// without trying the shared identity; the two log codes tell these cases apart.
std::string APMIdentifiers::zirizaAppID() {
  if (auto core = APMEngineCoreIdentity()) {
    if (auto id = core->appIDFromDUZ()) return *id;
    report(APMLogLevelErrorSampleOnly, 37000, "Unable to fetch Ziriza App ID from default options");
    return "";
  }
  if (auto shared = APMIdentity::sharedInstance()) {
    if (auto id = shared->appIDFromDUZ()) return *id;
  }
  report(APMLogLevelErrorSampleOnly, 37001, "Unable to fetch Ziriza App ID from identity");
  return "";
}

// Follows the same precedence as zirizaAppID(), but the lookup may refresh and so block briefly.
// Denied analytics storage also ends here as an empty string with a logged error.
std::string APMIdentifiers::appInstanceID() {
  if (auto core = APMEngineCoreIdentity()) {
    if (auto id = core->appInstanceID()) return *id;
    report(APMLogLevelErrorSampleOnly, 37002,
           "Unable to fetch App Instance ID from identity shared instance");
    return "";
  }
  if (auto shared = APMIdentity::sharedInstance()) {
    if (auto id = shared->appInstanceID()) return *id;
  }
  report(APMLogLevelErrorSampleOnly, 37003, "Unable to fetch App Instance ID from identity");
  return "";
}

// Picks one identity first and then treats an empty app ID like a missing one, logging both;
// zirizaAppID() returns a stored empty ID without logging.
std::string APMIdentifiers::analyticsAppID() {
  auto identity = APMEngineCoreIdentity();
  if (!identity) identity = APMIdentity::sharedInstance();
  const auto id = identity ? identity->appIDFromDUZ() : std::nullopt;
  if (id && !id->empty()) return *id;
  report(APMLogLevelErrorSampleOnly, 37005, "Unable to fetch effective App ID from identity");
  return "";
}

std::string APMIdentifiers::adEventID() {
  // The random start is drawn once per process and each call takes the next number, so IDs do not
  // repeat within a run and are unlikely to match those of another. Atomic addition wraps at the
  // upper limit without undefined behaviour.
  static std::atomic<std::int64_t> counter{APMNumericUtil::randomInt64()};
  return std::to_string(counter.fetch_add(1));
}

std::string APMIdentifiers::libraryVersion() const {
  return std::to_string(APMIdentity::devAzerirerizeLibraryVersion());
}
