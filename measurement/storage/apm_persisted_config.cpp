#include "measurement/storage/apm_persisted_config.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "measurement/storage/apm_user_defaults.h"
#include "platform/core/random.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/clock_wait.h"
#include "platform/dispatch/main_loop_guard.h"
#include "platform/dispatch/once.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/property_list.h"

namespace {

std::shared_ptr<APMPersistedConfig>& sharedSlot() {
  static auto* slot = new std::shared_ptr<APMPersistedConfig>();
  return *slot;
}

// A change still queued, or waiting for its timed write, reaches the file when the process ends
// normally.
void flushSharedInstanceAtExit() {
  if (auto& shared = sharedSlot()) shared->flushPendingChanges();
}

// A value's kind as its property-list file names it.
const char* propertyListKindName(platform::ValueKind kind) {
  switch (kind) {
  case platform::ValueKind::Bool:
    return "boolean";
  case platform::ValueKind::Int:
    return "integer";
  case platform::ValueKind::Double:
    return "real";
  case platform::ValueKind::String:
    return "string";
  case platform::ValueKind::Bytes:
    return "data";
  case platform::ValueKind::Date:
    return "date";
  case platform::ValueKind::List:
    return "array";
  case platform::ValueKind::Map:
    return "dictionary";
  default:
    return platform::valueKindName(kind);
  }
}

// What the file's read left out of the record, when it read the record in part (see
// initWithSuiteName).
struct RecordReadInPart {
  std::size_t leftOut = 0;    // entries of no use, and those past the bound
  std::size_t pastBound = 0;  // of those, the entries past the bound
};

// The record of bundles the service took, read as keys and made harmless in the dictionary (see
// APMPersistedConfig::deliveredBundles). Looked at in place: only the keys read are copied, and
// no further than the bound.
std::vector<APMQueuedBundleKey> readDeliveredBundles(APMPersistentDictionary& dictionary,
                                                     RecordReadInPart* readInPart = nullptr) {
  const platform::Value key(APMPersistedConfigDeliveredBundlesKey);
  std::vector<APMQueuedBundleKey> keys;
  std::size_t leftOut = 0;
  std::size_t pastBound = 0;
  std::optional<platform::ValueKind> kind;
  dictionary.readObjectForKey(key, [&](const platform::Value& stored) {
    if (stored.isNull()) return;
    kind = stored.kind();
    const auto* list = stored.ifList();
    if (!list) return;
    keys = APMQueuedBundleKeysFromValue(stored, APMQueuedBundleKeysMaxRead, &pastBound);
    leftOut = list->size() - keys.size();
  });
  if (readInPart && kind == platform::ValueKind::List) {
    leftOut += readInPart->leftOut;
    pastBound += readInPart->pastBound;
  }
  if (!kind || (kind == platform::ValueKind::List && leftOut == 0)) return keys;
  if (keys.empty()) {
    // It names no bundle, so nothing is lost; kept, it would be carried by every write of the
    // file for good.
    dictionary.setObject(platform::Value(), key);
    APMProcessMonitor()->logWithLevel(
        APMLogLevelWarningConsoleAndSample, 27003,
        "Bundles kept as taken by the service are not a list of bundle keys; the value is "
        "removed. Kind of the value",
        {platform::Value(kind == platform::ValueKind::List ? "array without a bundle key"
                                                           : propertyListKindName(*kind))});
    return keys;
  }
  // The keys read stand for the whole record: what was left out names no bundle of ours (keys
  // met before, entries of another shape, keys past the most one upload carries). The file
  // still holds it all, so it is written again even where the content is already the keys.
  dictionary.setObject(APMQueuedBundleKeysToValue(keys), key);
  dictionary.setNeedsPersistence();
  if (pastBound > 0) {
    APMProcessMonitor()->logWithLevel(
        APMLogLevelWarningConsoleAndSample, 23313,
        "Too many bundles kept as taken by the service; those past the most one upload carries "
        "are left out. Bundles kept, entries left out",
        {platform::Value(static_cast<std::int64_t>(keys.size())),
         platform::Value(static_cast<std::int64_t>(pastBound))});
  }
  return keys;
}

// The stored app instance identifier when it is one (a non-empty string).
std::optional<std::string> usableAppInstanceID(const platform::Value& value) {
  if (!value.isString() || value.asString().empty()) return std::nullopt;
  return value.asString();
}

}  // namespace

APMPersistedConfig::APMPersistedConfig(std::string name,
                                       std::shared_ptr<APMPersistentDictionary> userDefaults)
    : name_(std::move(name)), userDefaults_(std::move(userDefaults)),
      serialQueue_(platform::makeSerialQueue("APMPersistedConfig")) {}

APMPersistedConfig::~APMPersistedConfig() {
  cancelScheduledSynchronize();
}

std::shared_ptr<APMPersistedConfig> APMPersistedConfig::sharedInstance() {
  static platform::OnceGuard once;
  once.run([] {
    sharedSlot() = initWithSuiteName(APMPersistedConfigName);
    std::atexit(flushSharedInstanceAtExit);
  });
  auto shared = sharedSlot();
  if (!shared) {
    APMProcessMonitor()->logWithLevel(APMLogLevelErrorConsoleAndSample, 27001,
                                      "PersistedConfig's shared instance is nil");
  }
  return shared;
}

std::shared_ptr<APMPersistedConfig> APMPersistedConfig::initWithSuiteName(const std::string& name) {
  if (name.empty()) return nullptr;
  APMMigrateUserDefaultsToPersistentDictionary(name);
  // The record of bundles the service took is read from the file no further than its bound, as
  // the file is parsed: a record of any length costs little beyond the reading of its text. The
  // entries kept are the keys read, each as it is written.
  std::optional<APMQueuedBundleKeysReader> reader;
  RecordReadInPart record;
  platform::PropertyListPartialArray partial;
  partial.key = APMPersistedConfigDeliveredBundlesKey;
  partial.start = [&] {
    reader.emplace(APMQueuedBundleKeysMaxRead);
    record = {};
  };
  partial.more = [&](platform::ValueList& kept) {
    if (!reader->read(kept.back())) {
      kept.pop_back();
      ++record.leftOut;
    } else if (const auto* entry = kept.back().ifMap(); entry && entry->size() != 3) {
      kept.back() = APMQueuedBundleKeyToValue(reader->keys().back());
    }
    return !reader->full();
  };
  auto dictionary = APMPersistentDictionary::initWithFileName(name, &partial);
  record.pastBound = partial.leftOut;
  record.leftOut += partial.leftOut;
  // Before anything can write the file again, and before the dictionary is shared: a hostile
  // record is never written back whole.
  if (dictionary) readDeliveredBundles(*dictionary, &record);
  return std::make_shared<APMPersistedConfig>(name, std::move(dictionary));
}

template <class F> auto APMPersistedConfig::onQueue(F&& body) -> decltype(body()) {
  using Result = decltype(body());
  if (!userDefaults_) return Result();
  if constexpr (std::is_void_v<Result>) {
    serialQueue_->sync([&] {
      LUMORA_CHECK_SEQUENCE(queueSequence_);
      body();
    });
  } else {
    Result result{};
    serialQueue_->sync([&] {
      LUMORA_CHECK_SEQUENCE(queueSequence_);
      result = body();
    });
    return result;
  }
}

template <class F> void APMPersistedConfig::later(F body) {
  if (!userDefaults_) return;
  serialQueue_->async(
      [userDefaults = userDefaults_, body = std::move(body)] { body(*userDefaults); });
}

bool APMPersistedConfig::boolForKey(const std::string& key) {
  if (key.empty()) return false;
  return onQueue([&] { return userDefaults_->boolForKey(platform::Value(key)); });
}

std::int64_t APMPersistedConfig::int64ForKey(const std::string& key) {
  if (key.empty()) return 0;
  return onQueue([&] { return userDefaults_->integerForKey(platform::Value(key)); });
}

std::int64_t APMPersistedConfig::int64ForKey(const std::string& key, APMUserDefaults& userDefault) {
  if (key.empty()) return 0;
  std::int64_t result = 0;
  serialQueue_->sync([&] { result = userDefault.integerForKey(platform::Value(key)); });
  return result;
}

double APMPersistedConfig::doubleForKey(const std::string& key) {
  if (key.empty()) return 0;
  return onQueue([&] { return userDefaults_->doubleForKey(platform::Value(key)); });
}

std::optional<std::string> APMPersistedConfig::stringForKey(const std::string& key) {
  if (key.empty()) return std::nullopt;
  return onQueue([&] { return userDefaults_->stringForKey(platform::Value(key)); });
}

std::optional<platform::ValueMap> APMPersistedConfig::dictionaryForKey(const std::string& key) {
  if (key.empty()) return std::nullopt;
  return onQueue([&] { return userDefaults_->dictionaryForKey(platform::Value(key)); });
}

platform::Value APMPersistedConfig::numberForKey(const std::string& key) {
  return objectForKey(key);
}

platform::Value APMPersistedConfig::objectForKey(const std::string& key) {
  return onQueue([&] { return userDefaults_->objectForKey(platform::Value(key)); });
}

void APMPersistedConfig::setObject(const platform::Value& value, const std::string& key) {
  later([value, key = platform::Value(key)](APMPersistentDictionary& dictionary) {
    dictionary.setObject(value, key);
  });
}

void APMPersistedConfig::setAppInstanceID(std::optional<std::string> v) {
  later([removed = removedAppInstanceIDs_,
         value = v ? platform::Value(std::move(*v))
                   : platform::Value()](APMPersistentDictionary& dictionary) {
    const platform::Value key(APMPersistedConfigAppInstanceIDKey);
    if (const auto held = usableAppInstanceID(dictionary.objectForKey(key)); held && *held != value)
      removed->insert(*held);
    dictionary.setObject(value, key);
  });
  scheduleSynchronizeToDisk();
}

void APMPersistedConfig::makeAppInstanceIDOnce(std::function<std::string()> make) {
  later([make = std::move(make),
         removed = removedAppInstanceIDs_](APMPersistentDictionary& dictionary) {
    const platform::Value key(APMPersistedConfigAppInstanceIDKey);
    if (usableAppInstanceID(dictionary.objectForKey(key))) return;
    const std::string folder = APMParentDirectory(APMParentDirectory(dictionary.filePath()));
    // None when the folder cannot be locked, or another process holds it past the bound: the
    // identifier is then made as before, unshared.
    platform::ErrorPtr error;
    const auto lock = platform::FileManager::defaultManager().lockFolder(folder, &error);
    if (platform::isLockHeldElsewhere(error)) {
      APMProcessMonitor()->logWithLevel(APMLogLevelDebug, 23319,
                                        "Another process holds the state root's identity lock; "
                                        "the app instance ID is made without it. Error",
                                        {platform::Value(error)});
    }
    const auto file = platform::readPropertyListFile(dictionary.filePath());
    const platform::Value* found =
        file && file->isMap() ? file->findString(APMPersistedConfigAppInstanceIDKey) : nullptr;
    if (const auto stored = found ? usableAppInstanceID(*found) : std::nullopt;
        stored && !removed->count(*stored)) {
      dictionary.setObject(platform::Value(*stored), key);
      return;
    }
    dictionary.setObject(platform::Value(make()), key);
    dictionary.writeNow();
  });
}

bool APMPersistedConfig::setObjectAndWrite(const platform::Value& value, const std::string& key) {
  if (key.empty()) return false;
  return onQueue([&] {
    return userDefaults_->setObject(value, platform::Value(key)) && userDefaults_->writeNow();
  });
}

std::vector<APMQueuedBundleKey> APMPersistedConfig::deliveredBundles() {
  return onQueue([&] { return readDeliveredBundles(*userDefaults_); });
}

void APMPersistedConfig::setBool(bool value, const std::string& key) {
  later([value, key = platform::Value(key)](APMPersistentDictionary& dictionary) {
    dictionary.setBool(value, key);
  });
  scheduleSynchronizeToDisk();
}

void APMPersistedConfig::setInt64(std::int64_t value, const std::string& key) {
  later([value, key = platform::Value(key)](APMPersistentDictionary& dictionary) {
    dictionary.setInteger(value, key);
  });
  scheduleSynchronizeToDisk();
}

void APMPersistedConfig::setDouble(double value, const std::string& key) {
  later([value, key = platform::Value(key)](APMPersistentDictionary& dictionary) {
    dictionary.setDouble(value, key);
  });
  scheduleSynchronizeToDisk();
}

void APMPersistedConfig::setString(std::optional<std::string> value, const std::string& key) {
  setObject(value ? platform::Value(std::move(*value)) : platform::Value(), key);
  scheduleSynchronizeToDisk();
}

void APMPersistedConfig::setDictionary(std::optional<platform::ValueMap> value,
                                       const std::string& key) {
  later([value = value ? platform::Value(std::move(*value)) : platform::Value(),
         key = platform::Value(key)](APMPersistentDictionary& dictionary) {
    try {
      dictionary.setObject(value, key);
    } catch (const std::exception&) {
      APMProcessMonitor()->logWithLevel(APMLogLevelErrorConsoleAndSample, 27002,
                                        "Unsupported value passed in dictionary");
    }
  });
  scheduleSynchronizeToDisk();
}

void APMPersistedConfig::setNumber(const platform::Value& value, const std::string& key) {
  setObject(value, key);
  scheduleSynchronizeToDisk();
}

platform::Value APMPersistedConfig::searchAdCampaignValue() {
  if (!userDefaults_) return {};
  return userDefaults_->objectForKey(platform::Value(APMPersistedConfigIsSearchAdCampaignKey));
}

void APMPersistedConfig::setSearchAdCampaignValue(const platform::Value& value) {
  if (!userDefaults_ || !APMNumberValue(value)) return;
  userDefaults_->setObject(value, platform::Value(APMPersistedConfigIsSearchAdCampaignKey));
}

void APMPersistedConfig::setAdCampaignInfoBuffer(const platform::Value& value) {
  setObject(value, APMPersistedConfigAdCampaignInfoBufferKey);
  scheduleSynchronizeToDisk();
}

std::int64_t APMPersistedConfig::measurementEnabledState() {
  return int64ForKey(APMPersistedConfigMeasurementEnabledStateKey,
                     *APMUserDefaults::sharedUserDefaults());
}

void APMPersistedConfig::setMeasurementEnabledState(std::int64_t state) {
  auto shared = APMUserDefaults::sharedUserDefaults();
  serialQueue_->sync([&] {
    shared->setInteger(state, platform::Value(APMPersistedConfigMeasurementEnabledStateKey));
    shared->synchronize();
  });
}

double APMPersistedConfig::midnightOffset() {
  // Read, draw and store in one block, so two first callers cannot store different offsets.
  // The store goes to the dictionary directly: a typed setter would queue it behind this block,
  // and a second first caller could draw again meanwhile.
  return onQueue([&] {
    const platform::Value key(APMPersistedConfigMidnightOffsetKey);
    if (const auto stored = APMNumberValue(userDefaults_->objectForKey(key))) return *stored;
    const double offset = platform::randomUniform(86'400'000u) / 1000.0;
    userDefaults_->setDouble(offset, key);
    scheduleSynchronizeToDisk();
    return offset;
  });
}

void APMPersistedConfig::clearValues(const std::vector<std::string>& keeping) {
  onQueue([&] {
    const auto held = usableAppInstanceID(
        userDefaults_->objectForKey(platform::Value(APMPersistedConfigAppInstanceIDKey)));
    if (held && std::find(keeping.begin(), keeping.end(), APMPersistedConfigAppInstanceIDKey) ==
                    keeping.end()) {
      removedAppInstanceIDs_->insert(*held);
    }
    userDefaults_->clearAllData(keeping);
  });
}

void APMPersistedConfig::flushPendingChanges() {
  if (!serialQueue_->isCurrent()) {
    // Every change queued before this call runs first; the queue's tasks only touch the
    // dictionary in memory or write one small file, so the wait is short.
    platform::AllowMainLoopWait drain(platform::MainLoopWait::ExitDrain);
    serialQueue_->sync([] {});
  }
  if (userDefaults_) userDefaults_->synchronize();
}

bool APMPersistedConfig::flushPendingChanges(double deadline) {
  if (serialQueue_->isCurrent()) {
    flushPendingChanges();
    return true;
  }
  struct Flushed {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;  // guarded by mutex
  };
  auto flushed = std::make_shared<Flushed>();
  // The queue's tasks run first, then the write; the block keeps what it uses, since the exit
  // may go on without it.
  serialQueue_->async([self = shared_from_this(), flushed] {
    if (self->userDefaults_) self->userDefaults_->synchronize();
    {
      std::lock_guard lock(flushed->mutex);
      flushed->done = true;
    }
    flushed->cv.notify_all();
  });
  platform::AllowMainLoopWait drain(platform::MainLoopWait::ExitDrain);
  LUMORA_CHECK_MAY_BLOCK("measurement preferences flush at exit");
  const double wait =
      std::max(deadline - platform::Clock::current().uptime(), kExitFlushFloorSeconds);
  std::unique_lock lock(flushed->mutex);
  return platform::waitOnClock(lock, flushed->cv, wait, [&] { return flushed->done; });
}

void APMPersistedConfig::scheduleSynchronizeToDisk() {
  std::uint64_t generation;
  {
    std::lock_guard lock(lock_);
    generation = ++synchronizeGeneration_;  // cancels the pending request
  }
  std::weak_ptr<APMPersistedConfig> weak = weak_from_this();
  serialQueue_->asyncAfter(1.0, [weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->lock_);
      if (generation != self->synchronizeGeneration_) return;
    }
    self->synchronizeToDisk();
  });
}

void APMPersistedConfig::cancelScheduledSynchronize() {
  std::lock_guard lock(lock_);
  ++synchronizeGeneration_;
}

void APMPersistedConfig::synchronizeToDisk() {
  if (platform::mainQueue()->isCurrent()) {
    scheduleSynchronizeToDisk();
    return;
  }
  if (!userDefaults_) return;
  // Changes are queued: the write waits for those queued before the request.
  if (serialQueue_->isCurrent()) {
    userDefaults_->synchronize();
  } else {
    serialQueue_->sync([this] { userDefaults_->synchronize(); });
  }
}
