#include "measurement/storage/apm_persisted_config.h"

#include <algorithm>
#include <atomic>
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

// ---- The identity lock and the list of removed identifiers

// The longest entry the list keeps: the identifiers made here have 32 characters, and a longer
// entry was not written by this system.
constexpr std::size_t kRemovedAppInstanceIDMaxLength = 128;

// The folder whose lock is the identity lock: the one above the measurement's own.
std::string identityLockFolder(const std::string& dictionaryPath) {
  return APMParentDirectory(APMParentDirectory(dictionaryPath));
}

thread_local bool tIdentityLockHeld = false;

// The identity lock, shared with the other processes on the state root. The threads of this
// process take it one at a time (a mutex ahead of the folder's lock), so that they never wait for
// each other on the folder's lock, whose waits are meant for other processes. A thread that holds
// it writes the file itself, having merged what it writes: a write the dictionary makes on that
// thread meanwhile does not take it again.
//
// A neighbour at work is waited for up to the platform's bound; one that kept it past that bound
// a moment ago (it has held it for seconds, and may never let go) only for the short bound until
// the lock is taken again, so that the several writes of one piece of work (a reset's) do not
// each wait the long bound in turn.
class IdentityLock {
 public:
  explicit IdentityLock(const std::string& folder) : inProcess_(mutex()) {
    auto& clock = platform::Clock::current();
    const bool refusedLately = clock.uptime() - refusedAt() < kRefusalRemembered;
    lock_ = platform::FileManager::defaultManager().lockFolder(
        folder, &error_,
        refusedLately ? platform::kFileLockWaitSeconds : platform::kFileLockLiveHolderSeconds);
    refusedAt() = heldElsewhere() ? clock.uptime() : -kRefusalRemembered;
    tIdentityLockHeld = true;
  }
  ~IdentityLock() { tIdentityLockHeld = false; }
  IdentityLock(const IdentityLock&) = delete;
  IdentityLock& operator=(const IdentityLock&) = delete;

  static bool heldByThisThread() { return tIdentityLockHeld; }
  // Not held because another process kept it past the bound: the caller goes on without it.
  bool heldElsewhere() const { return platform::isLockHeldElsewhere(error_); }
  const platform::ErrorPtr& error() const { return error_; }

 private:
  static std::mutex& mutex() {
    static auto* lock = new std::mutex();  // lives for the process
    return *lock;
  }
  // When a take was last given up on (uptime); guarded by mutex().
  static double& refusedAt() {
    static double at = -kRefusalRemembered;
    return at;
  }
  static constexpr double kRefusalRemembered = 2.0;

  std::unique_lock<std::mutex> inProcess_;
  platform::ErrorPtr error_;
  std::unique_ptr<platform::FileLock> lock_;
};

bool isListedIn(const std::vector<std::string>& list, const std::string& identifier) {
  return std::find(list.begin(), list.end(), identifier) != list.end();
}

bool isListable(const std::string& identifier) {
  return !identifier.empty() && identifier.size() <= kRemovedAppInstanceIDMaxLength;
}

// The removed identifiers `stored` names, in its order (newest first): entries that are not
// identifiers (another kind, empty, overlong) and repeats are left out, and the list ends at the
// bound. `leftOut` (may be null) counts the entries left out; a value that is not a list names
// none.
std::vector<std::string> removedIDsFromValue(const platform::Value& stored,
                                             std::size_t* leftOut = nullptr) {
  std::vector<std::string> ids;
  const auto* list = stored.ifList();
  if (!list) return ids;
  for (const auto& entry : *list) {
    const std::string* text = entry.ifString();
    if (ids.size() < APMPersistedConfigRemovedAppInstanceIDsMax && text && isListable(*text) &&
        !isListedIn(ids, *text)) {
      ids.push_back(*text);
    } else if (leftOut) {
      ++*leftOut;
    }
  }
  return ids;
}

platform::Value removedIDsToValue(const std::vector<std::string>& ids) {
  platform::ValueList list;
  list.reserve(ids.size());
  for (const auto& id : ids)
    list.emplace_back(id);
  return platform::Value(std::move(list));
}

// `first`, then the entries of `then` it lacks, to the bound.
std::vector<std::string> removedIDsUnion(std::vector<std::string> first,
                                         const std::vector<std::string>& then) {
  for (const auto& id : then) {
    if (first.size() >= APMPersistedConfigRemovedAppInstanceIDsMax) break;
    if (!isListedIn(first, id)) first.push_back(id);
  }
  if (first.size() > APMPersistedConfigRemovedAppInstanceIDsMax)
    first.resize(APMPersistedConfigRemovedAppInstanceIDsMax);
  return first;
}

std::vector<std::string> removedIDsIn(const APMPersistentDictionary& dictionary) {
  std::vector<std::string> ids;
  dictionary.readObjectForKey(
      platform::Value(APMPersistedConfigRemovedAppInstanceIDsKey),
      [&](const platform::Value& stored) { ids = removedIDsFromValue(stored); });
  return ids;
}

// What the file holds now of the identity (another process on the state root may have written it
// since the dictionary read it). The record of bundles the service took, which may be long, is
// passed over as it is read.
struct StoredIdentity {
  std::optional<std::string> appInstanceID;
  std::vector<std::string> removed;
};

// The file's dictionary, none when it is not one; the record of bundles the service took is
// left out of it. With `record`, that record is read apart, as keys, no further than their bound
// (none, or a value that is not a list, gives no key); without, it is passed over.
std::optional<platform::Value> readStoredFile(const std::string& path,
                                              std::vector<APMQueuedBundleKey>* record = nullptr) {
  std::optional<APMQueuedBundleKeysReader> reader;
  platform::PropertyListPartialArray partial;
  partial.key = APMPersistedConfigDeliveredBundlesKey;
  partial.start = [&] { reader.emplace(APMQueuedBundleKeysMaxRead); };
  partial.more = [&](platform::ValueList& kept) {
    if (!record) {
      kept.clear();
      return false;
    }
    reader->read(kept.back());
    kept.clear();
    return !reader->full();
  };
  auto file = platform::readPropertyListFile(path, nullptr, nullptr, nullptr, &partial);
  if (!file || !file->isMap()) return std::nullopt;
  const auto found = file->asMap().find(platform::Value(APMPersistedConfigDeliveredBundlesKey));
  if (found != file->asMap().end()) {
    if (record && reader && found->second.isList()) *record = reader->takeKeys();
    file->asMap().erase(found);
  }
  return file;
}

StoredIdentity storedIdentityIn(const platform::Value& file) {
  StoredIdentity stored;
  if (const auto* id = file.findString(APMPersistedConfigAppInstanceIDKey))
    stored.appInstanceID = usableAppInstanceID(*id);
  if (const auto* ids = file.findString(APMPersistedConfigRemovedAppInstanceIDsKey))
    stored.removed = removedIDsFromValue(*ids);
  return stored;
}

StoredIdentity readStoredIdentity(const std::string& path) {
  const auto file = readStoredFile(path);
  return file ? storedIdentityIn(*file) : StoredIdentity{};
}

// The list in `content` becomes the file's (`inFile`, which may hold another process's newer
// removals) followed by the entries of its own the file lacks.
void keepRemovedIDsOfTheFile(platform::ValueMap& content, const std::vector<std::string>& inFile) {
  const platform::Value key(APMPersistedConfigRemovedAppInstanceIDsKey);
  const auto found = content.find(key);
  const auto merged =
      removedIDsUnion(inFile, found == content.end() ? std::vector<std::string>()
                                                     : removedIDsFromValue(found->second));
  if (merged.empty()) return;
  content[key] = removedIDsToValue(merged);
}

// Under the identity lock, for a write its caller makes: the dictionary's list becomes `removed`
// (when one is given), then the file's entries, then its own.
void listRemovedIDs(APMPersistentDictionary& dictionary, const std::vector<std::string>& inFile,
                    const std::string& removed = {}) {
  std::vector<std::string> head;
  if (isListable(removed)) head.push_back(removed);
  const auto merged =
      removedIDsUnion(removedIDsUnion(std::move(head), inFile), removedIDsIn(dictionary));
  if (!merged.empty())
    dictionary.setObject(removedIDsToValue(merged),
                         platform::Value(APMPersistedConfigRemovedAppInstanceIDsKey));
}

// Each write of the file is merged under the identity lock with the list the file holds, so a
// whole-dictionary write never drops another process's removals. A thread already holding the
// lock has merged what it writes.
//
// The record of bundles the service took is written only by the process that changes it, which
// holds the claim on the uploads from the database (or a start deleting what it read): any other
// write carries the record the file holds, so that one process's write of its own content never
// drops another's record, and the bundles it names are never sent again. `ownRecord`: this
// process has a change of the record that the file does not hold yet.
APMPersistentDictionary::SharedFileWrite
identitySharedWrite(const std::string& path, std::shared_ptr<std::atomic<bool>> ownRecord) {
  // The file as it is now, its record taken in place of the copy's unless this process changed
  // it; none when the file cannot be read (the copy's record is then written as it is).
  const auto readKeepingRecord = [path, ownRecord](platform::ValueMap& copy) {
    std::vector<APMQueuedBundleKey> record;
    auto file = readStoredFile(path, &record);
    if (file && !ownRecord->load()) {
      const platform::Value recordKey(APMPersistedConfigDeliveredBundlesKey);
      if (record.empty()) {
        copy.erase(recordKey);
      } else {
        copy[recordKey] = APMQueuedBundleKeysToValue(record);
      }
    }
    return file;
  };
  return [path, readKeepingRecord]() -> std::function<void(platform::ValueMap&)> {
    // A thread already holding the lock has merged the identity of what it writes.
    if (IdentityLock::heldByThisThread())
      return [readKeepingRecord](platform::ValueMap& copy) { readKeepingRecord(copy); };
    // Not held (another process kept it past its bound, or the folder is not there): the file's
    // list is merged all the same, as it is now.
    auto lock = std::make_shared<IdentityLock>(identityLockFolder(path));
    return [lock, path, readKeepingRecord](platform::ValueMap& copy) {
      const auto file = readKeepingRecord(copy);
      const StoredIdentity stored = file ? storedIdentityIn(*file) : StoredIdentity{};
      keepRemovedIDsOfTheFile(copy, stored.removed);
      // Removed is what the file lists, what the copy lists and what a reset's record names
      // (decided at its call, before any wipe wrote this file).
      const platform::Value listKey(APMPersistedConfigRemovedAppInstanceIDsKey);
      const auto listed = copy.find(listKey);
      const auto removed = removedIDsUnion(
          removedIDsUnion(
              APMPendingResets::forFolder(APMPendingResets::folderBeside(path))->named().removed,
              stored.removed),
          listed == copy.end() ? std::vector<std::string>() : removedIDsFromValue(listed->second));
      std::optional<std::string> inFile;
      if (stored.appInstanceID && !isListedIn(removed, *stored.appInstanceID))
        inFile = stored.appInstanceID;
      const platform::Value key(APMPersistedConfigAppInstanceIDKey);
      const auto held = copy.find(key);
      if (held != copy.end() && held->second.isString() &&
          isListedIn(removed, held->second.asString())) {
        // Removed since this process took it (a reset elsewhere, which this process takes in
        // when it next uses the identifier): the file keeps the one it holds.
        if (inFile) {
          held->second = platform::Value(*inFile);
        } else {
          copy.erase(held);
        }
      } else if ((held == copy.end() || !usableAppInstanceID(held->second)) && inFile) {
        // A process without one (storage denied, or it has not read it yet) never takes the
        // state root's away: only a reset removes it, and a reset lists it first.
        copy[key] = platform::Value(*inFile);
      }
    };
  };
}

// As the dictionary opens: the list is made harmless (a wrong kind, entries of no use or past the
// bound are left out, 27004; the change reaches the file with the next write), and the app
// instance ID is dropped when the list names it.
void readRemovedAppInstanceIDs(APMPersistentDictionary& dictionary,
                               const std::vector<std::string>& removedByResets) {
  const platform::Value key(APMPersistedConfigRemovedAppInstanceIDsKey);
  std::vector<std::string> ids;
  std::size_t leftOut = 0;
  std::optional<platform::ValueKind> kind;
  dictionary.readObjectForKey(key, [&](const platform::Value& stored) {
    if (stored.isNull()) return;
    kind = stored.kind();
    ids = removedIDsFromValue(stored, &leftOut);
  });
  if (kind && (kind != platform::ValueKind::List || leftOut > 0)) {
    dictionary.setObject(ids.empty() ? platform::Value() : removedIDsToValue(ids), key);
    APMProcessMonitor()->logWithLevel(
        APMLogLevelWarningConsoleAndSample, 27004,
        "Removed app instance IDs are not a list of identifiers; what is not one is left out. "
        "Kind of the value, entries left out",
        {platform::Value(propertyListKindName(*kind)),
         platform::Value(static_cast<std::int64_t>(leftOut))});
  }
  const platform::Value idKey(APMPersistedConfigAppInstanceIDKey);
  if (const auto held = usableAppInstanceID(dictionary.objectForKey(idKey));
      held && (isListedIn(ids, *held) || isListedIn(removedByResets, *held))) {
    dictionary.setObject(platform::Value(), idKey);
    APMProcessMonitor()->logWithLevel(
        APMLogLevelDebug, 27005,
        "The stored app instance ID was removed before (written back by a process that held "
        "it); a new one is made");
  }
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
  const std::string path = APMFilePathForPersistentDictionaryName(name);
  auto resets = APMPendingResets::forFolder(APMPendingResets::folderBeside(path));
  auto ownRecord = std::make_shared<std::atomic<bool>>(false);
  auto dictionary = APMPersistentDictionary::initWithFileName(name, &partial,
                                                              identitySharedWrite(path, ownRecord));
  record.pastBound = partial.leftOut;
  record.leftOut += partial.leftOut;
  // Before anything can write the file again, and before the dictionary is shared: a hostile
  // record is never written back whole, and a removed identifier is never read.
  if (dictionary) {
    readDeliveredBundles(*dictionary, &record);
    readRemovedAppInstanceIDs(*dictionary, resets->named().removed);
  }
  auto config = std::make_shared<APMPersistedConfig>(name, std::move(dictionary));
  // The file read above holds what every reset finished by now wrote.
  const auto look = resets->look();
  config->adoptedResets_ =
      look.unfinished.empty() ? look.latest : look.unfinished.front().number - 1;
  config->resets_ = std::move(resets);
  config->ownRecord_ = std::move(ownRecord);
  return config;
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
    const auto held = usableAppInstanceID(dictionary.objectForKey(key));
    if (!held || platform::Value(*held) == value) {
      dictionary.setObject(value, key);
      return;
    }
    // A removal: listed and in the file before anything else can happen (a crash, another
    // process reading the file), not a second later with the timed write.
    removed->insert(*held);
    IdentityLock lock(identityLockFolder(dictionary.filePath()));
    listRemovedIDs(dictionary, readStoredIdentity(dictionary.filePath()).removed, *held);
    dictionary.setObject(value, key);
    // Not written (the disk refused it): the timed write tries again.
    if (!dictionary.writeNow()) dictionary.setNeedsPersistence();
  });
  scheduleSynchronizeToDisk();
}

void APMPersistedConfig::makeAppInstanceIDOnce(std::function<std::string()> make) {
  later([make = std::move(make), removed = removedAppInstanceIDs_,
         resets = resets_](APMPersistentDictionary& dictionary) {
    if (usableAppInstanceID(
            dictionary.objectForKey(platform::Value(APMPersistedConfigAppInstanceIDKey))))
      return;
    takeOrMakeAppInstanceID(dictionary, make, *removed, resets.get());
  });
}

void APMPersistedConfig::takeOrMakeAppInstanceID(APMPersistentDictionary& dictionary,
                                                 const std::function<std::string()>& make,
                                                 const std::set<std::string>& removed,
                                                 APMPendingResets* resets) {
  const platform::Value key(APMPersistedConfigAppInstanceIDKey);
  platform::ErrorPtr heldElsewhere;
  {
    // Not held when the folder cannot be locked, or another process holds it past the bound:
    // the identifier is then made as before, unshared.
    IdentityLock lock(identityLockFolder(dictionary.filePath()));
    if (lock.heldElsewhere()) heldElsewhere = lock.error();
    const auto stored = readStoredIdentity(dictionary.filePath());
    // The write below is made under the lock: the file's list joins the dictionary's here.
    listRemovedIDs(dictionary, stored.removed);
    // The state root's: the file's, or the one a reset not finished yet gives.
    const auto named = resets ? resets->named() : APMPendingResets::Named{};
    const auto usable = [&](const std::optional<std::string>& id) {
      return id && !removed.count(*id) && !isListedIn(removedIDsIn(dictionary), *id) &&
             !isListedIn(named.removed, *id);
    };
    if (usable(stored.appInstanceID)) {
      dictionary.setObject(platform::Value(*stored.appInstanceID), key);
    } else if (usable(named.given)) {
      dictionary.setObject(platform::Value(*named.given), key);
      dictionary.writeNow();
    } else {
      dictionary.setObject(platform::Value(make()), key);
      dictionary.writeNow();
    }
  }
  if (heldElsewhere) {
    APMProcessMonitor()->logWithLevel(APMLogLevelDebug, 23319,
                                      "Another process holds the state root's identity lock; "
                                      "the app instance ID is made without it. Error",
                                      {platform::Value(heldElsewhere)});
  }
}

std::optional<std::string>
APMPersistedConfig::currentAppInstanceIDOnQueue(const std::vector<std::string>& removed) {
  const auto usable = [&](const std::optional<std::string>& id) {
    return id && !removedAppInstanceIDs_->count(*id) && !isListedIn(removed, *id);
  };
  if (auto inFile = readStoredIdentity(userDefaults_->filePath()).appInstanceID; usable(inFile))
    return inFile;
  if (auto given = resets_ ? resets_->named().given : std::nullopt; usable(given)) return given;
  return std::nullopt;
}

std::vector<std::string> APMPersistedConfig::removedOnQueue() {
  // The records' first: they are the newest removals, which the list's bound must not cut.
  return removedIDsUnion(resets_ ? resets_->named().removed : std::vector<std::string>(),
                         removedIDsIn(*userDefaults_));
}

std::optional<std::string> APMPersistedConfig::appInstanceIDLastAnswered() {
  std::lock_guard lock(followedMutex_);
  return lastAnswered_;
}

std::optional<std::string>
APMPersistedConfig::appInstanceID(const std::function<std::string()>& makeWhenNone) {
  auto answer = onQueue([&]() -> std::optional<std::string> {
    const platform::Value key(APMPersistedConfigAppInstanceIDKey);
    auto current = usableAppInstanceID(userDefaults_->objectForKey(key));
    if (current) {
      const auto removed = removedOnQueue();
      if (!removedAppInstanceIDs_->count(*current) && !isListedIn(removed, *current))
        return current;
      // Removed by a reset (of another process, decided before its wipe reached this file): the
      // state root's takes its place, or none until one is made.
      removedAppInstanceIDs_->insert(*current);
      listRemovedIDs(*userDefaults_, {}, *current);
      current = currentAppInstanceIDOnQueue(removed);
      userDefaults_->setObject(current ? platform::Value(*current) : platform::Value(), key);
    }
    // None, where the caller must answer one: the state root's next, taken or made under the
    // identity lock as a start makes it.
    if (!current && makeWhenNone) {
      takeOrMakeAppInstanceID(*userDefaults_, makeWhenNone, *removedAppInstanceIDs_, resets_.get());
      current = usableAppInstanceID(userDefaults_->objectForKey(key));
    }
    return current;
  });
  if (answer) {
    std::lock_guard lock(followedMutex_);
    lastAnswered_ = answer;
  }
  return answer;
}

bool APMPersistedConfig::isAppInstanceIDRemoved(const std::string& identifier) {
  return onQueue([&] {
    return removedAppInstanceIDs_->count(identifier) > 0 ||
           isListedIn(removedOnQueue(), identifier);
  });
}

std::vector<std::string> APMPersistedConfig::appInstanceIDsOnStateRoot(const std::string& name) {
  const auto shared = name == APMPersistedConfigName ? sharedInstance() : nullptr;
  const std::string path = shared && shared->userDefaults_
                               ? shared->userDefaults_->filePath()
                               : APMFilePathForPersistentDictionaryName(name);
  std::vector<std::string> ids;
  if (auto inFile = readStoredIdentity(path).appInstanceID) ids.push_back(*inFile);
  if (auto given = APMPendingResets::forFolder(APMPendingResets::folderBeside(path))->named().given;
      given && !isListedIn(ids, *given)) {
    ids.push_back(*given);
  }
  return ids;
}

bool APMPersistedConfig::followStateRoot() {
  if (!userDefaults_) return false;
  const std::string& path = userDefaults_->filePath();
  platform::FileStatus status;
  // Written by a rename each time: an unchanged status is an unchanged file, and an unchanged
  // newest reset no new one, looked at without a turn of the queue (a caller may look before
  // each event it stores).
  const bool fileThere = platform::FileSystem::current()->status(path, true, &status) == 0;
  const std::uint64_t latest = resets_ ? resets_->latest() : 0;
  {
    std::lock_guard lock(followedMutex_);
    if ((!fileThere || (followedFile_ && platform::isSameFile(*followedFile_, status))) &&
        latest == followedLatest_) {
      return false;
    }
    if (fileThere) followedFile_ = status;
    followedLatest_ = latest;
  }
  return onQueue([&] {
    const platform::Value key(APMPersistedConfigAppInstanceIDKey);
    const auto held = usableAppInstanceID(userDefaults_->objectForKey(key));
    std::uint64_t finishedUpTo = adoptedResets_;
    if (resets_) {
      const auto look = resets_->look();
      finishedUpTo = look.unfinished.empty() ? look.latest : look.unfinished.front().number - 1;
    }
    auto file = readStoredFile(path);
    if (!file) return false;
    const StoredIdentity stored = storedIdentityIn(*file);
    const auto removed = removedIDsUnion(removedOnQueue(), stored.removed);
    const bool heldRemoved =
        held && (removedAppInstanceIDs_->count(*held) || isListedIn(removed, *held));
    // A reset finished since the dictionary last took the file (by whichever process) wrote its
    // wipe there; so did one whose removal of the held identifier the file lists.
    if (!heldRemoved && finishedUpTo <= adoptedResets_) return false;
    adoptedResets_ = std::max(adoptedResets_, finishedUpTo);
    // The record of bundles the service took stays this process's own: it follows the database,
    // which its owner reopens.
    if (heldRemoved) removedAppInstanceIDs_->insert(*held);
    userDefaults_->replaceContents(std::move(file->asMap()),
                                   {APMPersistedConfigDeliveredBundlesKey});
    listRemovedIDs(*userDefaults_, removed, heldRemoved ? *held : std::string());
    const auto taken = usableAppInstanceID(userDefaults_->objectForKey(key));
    if (taken && (removedAppInstanceIDs_->count(*taken) || isListedIn(removed, *taken))) {
      const auto current = currentAppInstanceIDOnQueue(removed);
      userDefaults_->setObject(current ? platform::Value(*current) : platform::Value(), key);
    }
    const auto now = usableAppInstanceID(userDefaults_->objectForKey(key));
    if (now == held) return false;
    APMProcessMonitor()->logWithLevel(
        APMLogLevelDebug, 27008,
        "The app instance ID was removed by a reset on the state root; the state root's data "
        "and identifier are taken");
    return true;
  });
}

void APMPersistedConfig::forgetResetsForTesting() {
  onQueue([&] { adoptedResets_ = 0; });
  std::lock_guard lock(followedMutex_);
  followedLatest_ = 0;
  followedFile_.reset();
}

bool APMPersistedConfig::applyReset(const APMPendingResets::Record& record) {
  return onQueue([&] {
    const std::string& path = userDefaults_->filePath();
    IdentityLock lock(identityLockFolder(path));
    // What the state root holds now (another process may have written since this one read it).
    StoredIdentity stored;
    if (auto file = readStoredFile(path)) {
      stored = storedIdentityIn(*file);
      userDefaults_->replaceContents(std::move(file->asMap()),
                                     {APMPersistedConfigDeliveredBundlesKey});
    }
    for (const auto& id : record.removedAppInstanceIDs)
      removedAppInstanceIDs_->insert(id);
    const platform::Value key(APMPersistedConfigAppInstanceIDKey);
    const auto held = usableAppInstanceID(userDefaults_->objectForKey(key));
    userDefaults_->clearAllData(
        {APMPersistedConfigDeliveredBundlesKey, APMPersistedConfigRemovedAppInstanceIDsKey});
    listRemovedIDs(*userDefaults_, removedIDsUnion(record.removedAppInstanceIDs, stored.removed));
    const auto removed = removedOnQueue();
    const auto usable = [&](const std::optional<std::string>& id) {
      return id && !removedAppInstanceIDs_->count(*id) && !isListedIn(removed, *id);
    };
    // One drawn after the reset (storage denied at its call, granted since) stays; else the one
    // it gives, unless a later reset removed that too.
    std::optional<std::string> after;
    if (usable(held)) {
      after = held;
    } else if (usable(record.appInstanceID)) {
      after = record.appInstanceID;
    }
    if (after) userDefaults_->setObject(platform::Value(*after), key);
    adoptedResets_ = std::max(adoptedResets_, record.number);
    if (userDefaults_->writeNow()) return true;
    userDefaults_->setNeedsPersistence();
    return false;
  });
}

bool APMPersistedConfig::setObjectAndWrite(const platform::Value& value, const std::string& key) {
  if (key.empty()) return false;
  const bool record = key == APMPersistedConfigDeliveredBundlesKey;
  return onQueue([&] {
    // This process's change of the record stands over the file's until the file holds it.
    if (record) ownRecord_->store(true);
    const bool written =
        userDefaults_->setObject(value, platform::Value(key)) && userDefaults_->writeNow();
    if (record && written) ownRecord_->store(false);
    return written;
  });
}

std::vector<APMQueuedBundleKey> APMPersistedConfig::deliveredBundlesOnStateRoot() {
  if (!userDefaults_) return {};
  std::vector<APMQueuedBundleKey> record;
  readStoredFile(userDefaults_->filePath(), &record);
  return record;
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
    std::vector<std::string> kept = keeping;
    kept.push_back(APMPersistedConfigRemovedAppInstanceIDsKey);
    const auto held = usableAppInstanceID(
        userDefaults_->objectForKey(platform::Value(APMPersistedConfigAppInstanceIDKey)));
    const bool removesID = held && !isListedIn(keeping, APMPersistedConfigAppInstanceIDKey);
    if (removesID) removedAppInstanceIDs_->insert(*held);
    // What a wipe clears is gone from the file at once, not a second later with the timed
    // write, and an identifier it removes is listed, as setAppInstanceID does.
    IdentityLock lock(identityLockFolder(userDefaults_->filePath()));
    if (removesID)
      listRemovedIDs(*userDefaults_, readStoredIdentity(userDefaults_->filePath()).removed, *held);
    userDefaults_->clearAllData(kept);
    if (userDefaults_->hasPendingPersistence() && !userDefaults_->writeNow())
      userDefaults_->setNeedsPersistence();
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
