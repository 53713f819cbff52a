#include "measurement/storage/apm_pending_resets.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "measurement/storage/apm_persisted_config.h"
#include "platform/core/digest.h"
#include "platform/core/random.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/foundation_errors.h"
#include "platform/foundation/property_list.h"

namespace {

constexpr const char* kRecordExtension = ".plist";
constexpr const char* kLockExtension = ".lock";
constexpr const char* kAppInstanceIDKey = "app_instance_id";
constexpr const char* kAskedAtKey = "asked_at";
// A record is small; anything larger was not written by this system.
constexpr std::uint64_t kRecordMaxBytes = 4096;
// The identifiers made here have 32 characters; a longer one was not written by this system.
constexpr std::size_t kIdentifierMaxLength = 128;
// A folder changed this long ago has a modification time any later change moves (file systems
// keep it at the grain of a clock tick): only then may an unchanged time stand for an unchanged
// folder.
constexpr double kSettledFolderSeconds = 1.0;

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::shared_ptr<APMPendingResets> APMPendingResets::sharedInstance() {
  static const auto shared = std::make_shared<APMPendingResets>(platform::joinPath(
      APMParentDirectory(APMFilePathForPersistentDictionaryName(APMPersistedConfigName)),
      APMPendingResetsFolderName));
  return shared;
}

APMPendingResets::APMPendingResets(std::string folder)
    : folder_(std::move(folder)),
      owner_(std::to_string(::getpid()) + "." + platform::hexString(platform::randomBytes(4))) {}

APMPendingResets::~APMPendingResets() = default;

std::string APMPendingResets::pathOf(const std::string& name, const char* extension) const {
  return platform::joinPath(folder_, name + extension);
}

bool APMPendingResets::recordAsked(std::uint64_t number,
                                   const std::optional<std::string>& appInstanceID,
                                   double askedAt) {
  const std::string name = owner_ + "-" + std::to_string(number);
  const auto fs = platform::FileSystem::current();
  platform::ErrorPtr error;
  std::unique_ptr<platform::FileLock> lock;
  int failure = 0;
  // The lock first: a record is never there unheld while its process lives.
  if (!APMCreateDirectory(folder_, &error)) {
    failure = -1;
  } else if ((failure = fs->tryLock(pathOf(name, kLockExtension), platform::LockTarget::kItem,
                                    &lock)) == 0) {
    platform::ValueMap record;
    if (appInstanceID) record[platform::Value(kAppInstanceIDKey)] = platform::Value(*appInstanceID);
    record[platform::Value(kAskedAtKey)] = platform::Value(askedAt);
    auto data = platform::dataFromPropertyList(platform::Value(std::move(record)),
                                               platform::PropertyListFormat::Binary, &error);
    if (!data || !platform::FileManager::defaultManager().writeAtomically(
                     pathOf(name, kRecordExtension), *data, &error, 0600)) {
      failure = -1;
      lock.reset();
      fs->remove(pathOf(name, kLockExtension));
    }
  }
  if (failure != 0) {
    if (!error && failure > 0) error = platform::Error::make(platform::kPOSIXErrorDomain, failure);
    APMProcessMonitor()->logWithLevel(
        APMLogLevelErrorConsoleAndSample, 27006,
        "Could not record the reset for the other processes on the state root; they learn of it "
        "once its wipe has run. Error",
        {error ? platform::Value(error) : platform::Value()});
    return false;
  }
  std::lock_guard guard(mutex_);
  own_[number] = {name, std::move(lock)};
  return true;
}

void APMPendingResets::recordEnded(std::uint64_t number) {
  std::unique_ptr<platform::FileLock> lock;
  std::string name;
  {
    std::lock_guard guard(mutex_);
    const auto it = own_.find(number);
    if (it == own_.end()) return;
    name = std::move(it->second.name);
    lock = std::move(it->second.lock);
    own_.erase(it);
  }
  removeRecord(name);
}

bool APMPendingResets::holdsOwnRecords() const {
  std::lock_guard guard(mutex_);
  return !own_.empty();
}

void APMPendingResets::removeRecord(const std::string& name) const {
  const auto fs = platform::FileSystem::current();
  fs->remove(pathOf(name, kRecordExtension));
  fs->remove(pathOf(name, kLockExtension));
}

std::optional<APMPendingResets::Record> APMPendingResets::readRecord(const std::string& name,
                                                                     bool* unreadable) const {
  *unreadable = false;
  platform::Bytes data;
  const int error = platform::FileSystem::current()->readFile(pathOf(name, kRecordExtension),
                                                              kRecordMaxBytes, &data, nullptr);
  if (error == ENOENT) return std::nullopt;
  std::optional<platform::Value> value;
  if (error == 0) value = platform::propertyListFromData(data);
  const platform::ValueMap* map = value ? value->ifMap() : nullptr;
  Record record;
  record.name = name;
  if (map) {
    const auto askedAt = map->find(platform::Value(kAskedAtKey));
    const double* seconds = askedAt == map->end() ? nullptr : askedAt->second.ifDouble();
    const auto id = map->find(platform::Value(kAppInstanceIDKey));
    const std::string* text = id == map->end() ? nullptr : id->second.ifString();
    const bool idUsable =
        id == map->end() || (text && !text->empty() && text->size() <= kIdentifierMaxLength);
    if (seconds && idUsable) {
      record.askedAt = *seconds;
      if (text) record.appInstanceID = *text;
      return record;
    }
  }
  *unreadable = true;
  return std::nullopt;
}

APMPendingResets::Look APMPendingResets::look() {
  Look found;
  const auto fs = platform::FileSystem::current();
  platform::FileStatus folder;
  if (fs->status(folder_, true, &folder) != 0 || !folder.isDirectory) return found;
  std::lock_guard guard(mutex_);
  if (quietFolder_ && platform::isSameFile(*quietFolder_, folder)) return found;
  std::vector<std::string> names;
  if (fs->listDirectory(folder_, &names) != 0) return found;
  const std::string own = owner_ + "-";
  for (const auto& file : names) {
    if (file.empty() || file[0] == '.' || !endsWith(file, kRecordExtension)) continue;
    const std::string name = file.substr(0, file.size() - std::string(kRecordExtension).size());
    if (name.compare(0, own.size(), own) == 0 || taken_.count(name)) continue;
    std::unique_ptr<platform::FileLock> lock;
    const int locked =
        fs->tryLock(pathOf(name, kLockExtension), platform::LockTarget::kItem, &lock);
    if (locked != 0 && locked != EWOULDBLOCK) continue;
    bool unreadable = false;
    auto record = readRecord(name, &unreadable);
    if (!record) {
      // Gone meanwhile (its reset finished), or of no use: what this look holds goes.
      if (lock) {
        if (unreadable) {
          APMProcessMonitor()->logWithLevel(
              APMLogLevelWarningConsoleAndSample, 27007,
              "A pending reset's record cannot be read; it is removed. Record",
              {platform::Value(file)});
          removeRecord(name);
        } else {
          fs->remove(pathOf(name, kLockExtension));
        }
      }
      continue;
    }
    (lock ? found.leftBehind : found.pending).push_back(std::move(*record));
  }
  const double now = platform::Clock::current().now();
  if (!found.any() && now - folder.modificationDate.secondsSince1970 >= kSettledFolderSeconds &&
      now - folder.changeDate.secondsSince1970 >= kSettledFolderSeconds) {
    quietFolder_ = folder;
  } else {
    quietFolder_.reset();
  }
  const auto byAskedAt = [](const Record& a, const Record& b) { return a.askedAt < b.askedAt; };
  std::sort(found.pending.begin(), found.pending.end(), byAskedAt);
  std::sort(found.leftBehind.begin(), found.leftBehind.end(), byAskedAt);
  return found;
}

std::optional<APMPendingResets::Taken> APMPendingResets::takeLeftBehind() {
  const auto candidates = look().leftBehind;
  const auto fs = platform::FileSystem::current();
  for (const auto& candidate : candidates) {
    Taken taken;
    if (fs->tryLock(pathOf(candidate.name, kLockExtension), platform::LockTarget::kItem,
                    &taken.lock) != 0)
      continue;
    bool unreadable = false;
    auto record = readRecord(candidate.name, &unreadable);
    if (!record) {
      // Finished meanwhile by another process (or found of no use by it).
      fs->remove(pathOf(candidate.name, kLockExtension));
      continue;
    }
    taken.record = std::move(*record);
    std::lock_guard guard(mutex_);
    taken_.insert(taken.record.name);
    return taken;
  }
  return std::nullopt;
}

void APMPendingResets::finished(Taken taken) {
  removeRecord(taken.record.name);
  taken.lock.reset();
  std::lock_guard guard(mutex_);
  taken_.erase(taken.record.name);
  quietFolder_.reset();
}

void APMPendingResets::release(Taken taken) {
  taken.lock.reset();
  std::lock_guard guard(mutex_);
  taken_.erase(taken.record.name);
  quietFolder_.reset();
}

void APMPendingResets::dropOwnRecordsForTesting() {
  std::map<std::uint64_t, Own> own;
  {
    std::lock_guard guard(mutex_);
    own.swap(own_);
    quietFolder_.reset();
  }
  for (auto& [number, record] : own)
    removeRecord(record.name);
}
