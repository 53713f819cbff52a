#include "measurement/storage/apm_pending_resets.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "measurement/storage/apm_persisted_config.h"
#include "platform/core/digest.h"
#include "platform/core/random.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/foundation_errors.h"
#include "platform/foundation/property_list.h"

namespace {

constexpr const char* kRecordPrefix = "reset-";
constexpr const char* kRecordExtension = ".plist";
constexpr const char* kDoneExtension = ".done";
constexpr const char* kTurnExtension = ".lock";
constexpr const char* kMovedDatabaseExtension = ".sql";
constexpr const char* kVoidExtension = ".void";
constexpr const char* kRemovedKey = "removed_app_instance_ids";
constexpr const char* kAppInstanceIDKey = "app_instance_id";
// A record is small; anything larger was not written by this system.
constexpr std::uint64_t kRecordMaxBytes = 16384;
// The identifiers a record may name as removed: those of the state root's list (any that is
// listable; removing one never answers it), at most this many.
constexpr std::size_t kRemovedMaxLength = 128;
constexpr std::size_t kRemovedMaxCount = 16;
// Numbers past this were not given by this system (and would not survive a double).
constexpr std::uint64_t kNumberMax = std::uint64_t{1} << 52;
// Finished records kept besides the newest: the identifiers they removed are on the state root's
// list by then, and the newest keeps the numbering.
constexpr std::uint64_t kFinishedRecordsKept = 16;
// A folder changed this long ago has a modification time any later change moves (file systems
// keep it at the grain of a clock tick): only then may an unchanged time stand for an unchanged
// folder.
constexpr double kSettledFolderSeconds = 1.0;
// How many numbers a write tries when other processes take them first.
constexpr int kClaimTries = 64;

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The number of "reset-<n><extension>", none for any other name.
std::optional<std::uint64_t> numberOf(const std::string& name, const std::string& extension) {
  const std::string prefix = kRecordPrefix;
  if (name.size() <= prefix.size() + extension.size() ||
      name.compare(0, prefix.size(), prefix) != 0 || !endsWith(name, extension)) {
    return std::nullopt;
  }
  const std::string digits =
      name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
  if (digits.empty() || digits.size() > 16 || digits[0] == '0') return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (number == 0 || number > kNumberMax) return std::nullopt;
  return number;
}

bool isListable(const std::string& identifier) {
  return !identifier.empty() && identifier.size() <= kRemovedMaxLength;
}

void report(std::int64_t level, std::int64_t code, std::string_view text,
            const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, text, contexts);
}

}  // namespace

std::string APMPendingResets::folderBeside(const std::string& path) {
  return platform::joinPath(APMParentDirectory(path), APMPendingResetsFolderName);
}

std::shared_ptr<APMPendingResets> APMPendingResets::sharedInstance() {
  // Those beside the measurement's preferences file the process uses.
  if (const auto config = APMPersistedConfig::sharedInstance(); config && config->pendingResets())
    return config->pendingResets();
  return forFolder(folderBeside(APMFilePathForPersistentDictionaryName(APMPersistedConfigName)));
}

std::shared_ptr<APMPendingResets> APMPendingResets::forFolder(const std::string& folder) {
  // One per state root: a process has one, but each test has its own, and a test's records must
  // not reach the next test's state root.
  static std::mutex mutex;
  static auto* instances = new std::map<std::string, std::shared_ptr<APMPendingResets>>();
  std::lock_guard lock(mutex);
  auto& slot = (*instances)[folder];
  if (!slot) slot = std::make_shared<APMPendingResets>(folder);
  return slot;
}

APMPendingResets::APMPendingResets(std::string folder) : folder_(std::move(folder)) {}

void APMPendingResets::forgetForTesting() {
  std::lock_guard guard(mutex_);
  latestSeen_ = 0;
  seenFolder_.reset();
  named_.reset();
}

bool APMPendingResets::isDrawnIdentifier(const std::string& identifier) {
  return identifier.size() == 32 && std::all_of(identifier.begin(), identifier.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

std::string APMPendingResets::pathOf(std::uint64_t number, const char* extension) const {
  return platform::joinPath(folder_, kRecordPrefix + std::to_string(number) + extension);
}

std::string APMPendingResets::movedDatabasePath(std::uint64_t number) const {
  return pathOf(number, kMovedDatabaseExtension);
}

void APMPendingResets::noteSeen(std::uint64_t number) {
  std::lock_guard guard(mutex_);
  latestSeen_ = std::max(latestSeen_, number);
}

APMPendingResets::Listing APMPendingResets::list() const {
  Listing listing;
  std::vector<std::string> names;
  if (platform::FileSystem::current()->listDirectory(folder_, &names) != 0) return listing;
  listing.listed = true;
  for (const auto& name : names) {
    if (name.empty() || name[0] == '.') continue;
    if (const auto number = numberOf(name, kRecordExtension)) {
      listing.numbers[*number] = true;
    } else if (const auto done = numberOf(name, kDoneExtension)) {
      listing.numbers.emplace(*done, false);
      listing.newestMovedOrDone = std::max(listing.newestMovedOrDone, *done);
    } else if (const auto voided = numberOf(name, kVoidExtension)) {
      listing.numbers.emplace(*voided, false);
    } else if (const auto moved = numberOf(name, kMovedDatabaseExtension)) {
      listing.newestMovedOrDone = std::max(listing.newestMovedOrDone, *moved);
    } else if (endsWith(name, kRecordExtension) && name.find('-') != std::string::npos &&
               name.compare(0, std::string(kRecordPrefix).size(), kRecordPrefix) != 0) {
      listing.earlierForm.push_back(name);
    }
  }
  return listing;
}

std::optional<APMPendingResets::Record> APMPendingResets::readRecord(std::uint64_t number,
                                                                     bool* unusable) const {
  *unusable = false;
  platform::Bytes data;
  const auto fs = platform::FileSystem::current();
  const int error = fs->readFile(pathOf(number, kRecordExtension), kRecordMaxBytes, &data, nullptr);
  if (error == ENOENT) return std::nullopt;
  std::optional<platform::Value> value;
  if (error == 0) value = platform::propertyListFromData(data);
  const platform::ValueMap* map = value ? value->ifMap() : nullptr;
  Record record;
  record.number = number;
  bool usable = map != nullptr;
  if (map) {
    if (const auto removed = map->find(platform::Value(kRemovedKey)); removed != map->end()) {
      const auto* list = removed->second.ifList();
      usable = list && list->size() <= kRemovedMaxCount;
      for (std::size_t i = 0; usable && i < list->size(); ++i) {
        const std::string* text = (*list)[i].ifString();
        usable = text && isListable(*text);
        if (usable) record.removedAppInstanceIDs.push_back(*text);
      }
    }
    if (const auto id = map->find(platform::Value(kAppInstanceIDKey)); usable && id != map->end()) {
      const std::string* text = id->second.ifString();
      usable = text && isDrawnIdentifier(*text);
      if (usable) record.appInstanceID = *text;
    }
  }
  if (!usable) {
    *unusable = true;
    return std::nullopt;
  }
  platform::FileStatus status;
  record.finished = fs->status(pathOf(number, kDoneExtension), false, &status) == 0;
  return record;
}

bool APMPendingResets::databaseMovedSince(std::uint64_t number) const {
  return list().newestMovedOrDone >= number;
}

std::uint64_t APMPendingResets::latest() {
  const auto fs = platform::FileSystem::current();
  platform::FileStatus folder;
  if (fs->status(folder_, true, &folder) != 0 || !folder.isDirectory) {
    std::lock_guard guard(mutex_);
    return latestSeen_;
  }
  {
    std::lock_guard guard(mutex_);
    if (seenFolder_ && platform::isSameFile(*seenFolder_, folder)) return latestSeen_;
  }
  const Listing listing = list();
  if (!listing.earlierForm.empty()) return look().latest;
  const std::uint64_t newest = listing.numbers.empty() ? 0 : listing.numbers.rbegin()->first;
  // The file system's own times are the real clock's, whatever clock the process runs on.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard guard(mutex_);
  latestSeen_ = std::max(latestSeen_, newest);
  const bool settled = now - folder.modificationDate.secondsSince1970 >= kSettledFolderSeconds &&
                       now - folder.changeDate.secondsSince1970 >= kSettledFolderSeconds;
  if (settled && listing.listed) {
    seenFolder_ = folder;
  } else {
    seenFolder_.reset();
  }
  return latestSeen_;
}

APMPendingResets::Look APMPendingResets::look() {
  Look found;
  Listing listing = list();
  if (!listing.earlierForm.empty()) {
    takeInEarlierForm(listing.earlierForm);
    listing = list();
  }
  const auto fs = platform::FileSystem::current();
  for (const auto& [number, hasRecord] : listing.numbers) {
    found.latest = std::max(found.latest, number);
    if (!hasRecord) continue;
    bool unusable = false;
    auto record = readRecord(number, &unusable);
    if (!record) {
      if (unusable) {
        // Of no use, and its number stays given: its marker keeps it.
        report(APMLogLevelWarningConsoleAndSample, 27007,
               "A reset's record cannot be read; it is removed. Record",
               {platform::Value(kRecordPrefix + std::to_string(number) + kRecordExtension)});
        fs->createFile(pathOf(number, kVoidExtension), 0600);
        fs->remove(pathOf(number, kRecordExtension));
      }
      continue;
    }
    for (const auto& id : record->removedAppInstanceIDs) {
      if (std::find(found.removed.begin(), found.removed.end(), id) == found.removed.end())
        found.removed.push_back(id);
    }
    record->databaseMoved = record->finished || listing.newestMovedOrDone >= number;
    if (!record->finished) found.unfinished.push_back(*record);
    found.newest = std::move(*record);
  }
  noteSeen(found.latest);
  std::lock_guard guard(mutex_);
  found.latest = std::max(found.latest, latestSeen_);
  return found;
}

APMPendingResets::Named APMPendingResets::named() {
  const std::uint64_t newest = latest();
  {
    std::lock_guard guard(mutex_);
    if (named_ && named_->first == newest) return named_->second;
  }
  Look found = look();
  Named read;
  read.removed = std::move(found.removed);
  if (found.newest) read.given = found.newest->appInstanceID;
  std::lock_guard guard(mutex_);
  named_.emplace(found.latest, read);
  return read;
}

void APMPendingResets::takeInEarlierForm(const std::vector<std::string>& names) {
  const auto fs = platform::FileSystem::current();
  for (const auto& name : names) {
    const std::string base = name.substr(0, name.size() - std::string(kRecordExtension).size());
    const std::string lockPath = platform::joinPath(folder_, base + kTurnExtension);
    std::unique_ptr<platform::FileLock> held;
    // Its process still holds it: that process finishes it itself.
    if (fs->tryLock(lockPath, platform::LockTarget::kItem, &held) != 0) continue;
    platform::Bytes data;
    std::optional<std::string> given;
    if (fs->readFile(platform::joinPath(folder_, name), kRecordMaxBytes, &data, nullptr) == 0) {
      const auto value = platform::propertyListFromData(data);
      const platform::Value* found = value ? value->findString(kAppInstanceIDKey) : nullptr;
      if (const auto* text = found ? found->ifString() : nullptr;
          text && isDrawnIdentifier(*text)) {
        given = *text;
      }
    }
    // It named only the identifier it gives: what it removes is what the state root holds now,
    // unless that is the one it gives.
    std::vector<std::string> removed;
    if (const auto file = platform::readPropertyListFile(
            APMFilePathForPersistentDictionaryName(APMPersistedConfigName));
        file) {
      const platform::Value* found = file->findString(APMPersistedConfigAppInstanceIDKey);
      if (const auto* current = found ? found->ifString() : nullptr;
          current && isListable(*current) && (!given || *current != *given)) {
        removed.push_back(*current);
      }
    }
    platform::ErrorPtr error;
    if (writeRecord(removed, given, &error)) {
      fs->remove(platform::joinPath(folder_, name));
      fs->remove(lockPath);
    }
  }
}

std::optional<std::uint64_t>
APMPendingResets::writeRecord(const std::vector<std::string>& removed,
                              const std::optional<std::string>& appInstanceID,
                              platform::ErrorPtr* error) {
  if (!APMCreateDirectory(folder_, error)) return std::nullopt;
  platform::ValueList ids;
  for (const auto& id : removed) {
    if (isListable(id) && ids.size() < kRemovedMaxCount &&
        std::find(ids.begin(), ids.end(), platform::Value(id)) == ids.end()) {
      ids.emplace_back(id);
    }
  }
  platform::ValueMap content;
  content[platform::Value(kRemovedKey)] = platform::Value(std::move(ids));
  if (appInstanceID) content[platform::Value(kAppInstanceIDKey)] = platform::Value(*appInstanceID);
  const auto data = platform::dataFromPropertyList(platform::Value(std::move(content)),
                                                   platform::PropertyListFormat::Binary, error);
  if (!data) return std::nullopt;
  const auto fs = platform::FileSystem::current();
  // Written whole under a name of its own, then given the next number in one step that never
  // replaces a record: another process that took the number first makes this one try the next.
  const std::string claim = platform::joinPath(
      folder_, ".claim-" + std::to_string(::getpid()) + "-" +
                   platform::hexString(platform::randomBytes(6)) + kRecordExtension);
  int failure = fs->writeFile(claim, *data, 0600);
  std::optional<std::uint64_t> given;
  if (failure == 0) {
    const Listing listing = list();
    std::uint64_t number = listing.numbers.empty() ? 0 : listing.numbers.rbegin()->first;
    {
      std::lock_guard guard(mutex_);
      number = std::max(number, latestSeen_);
    }
    for (int tries = 0; tries < kClaimTries && !given; ++tries) {
      ++number;
      // A marker left by a finished record, or one removed as unusable, holds its number too.
      platform::FileStatus status;
      if (fs->status(pathOf(number, kDoneExtension), false, &status) == 0 ||
          fs->status(pathOf(number, kVoidExtension), false, &status) == 0) {
        continue;
      }
      failure = fs->renameWithoutReplacing(claim, pathOf(number, kRecordExtension));
      if (failure == 0) given = number;
      if (failure != 0 && failure != EEXIST) break;
    }
    if (!given) fs->remove(claim);
  }
  if (!given) {
    if (error && !*error)
      *error = platform::Error::make(platform::kPOSIXErrorDomain, failure != 0 ? failure : EEXIST);
    return std::nullopt;
  }
  noteSeen(*given);
  return given;
}

std::optional<std::uint64_t>
APMPendingResets::recordAsked(const std::vector<std::string>& removedAppInstanceIDs,
                              const std::optional<std::string>& appInstanceID) {
  platform::ErrorPtr error;
  const auto number = writeRecord(removedAppInstanceIDs, appInstanceID, &error);
  if (!number) {
    report(APMLogLevelErrorConsoleAndSample, 27006,
           "Could not record the reset for the other processes on the state root; they learn of "
           "it once its wipe has run. Error",
           {error ? platform::Value(error) : platform::Value()});
  }
  return number;
}

std::unique_ptr<platform::FileLock> APMPendingResets::takeFinishingTurn(std::uint64_t number) {
  const auto fs = platform::FileSystem::current();
  std::unique_ptr<platform::FileLock> turn;
  platform::FileStatus status;
  if (fs->status(pathOf(number, kRecordExtension), false, &status) != 0) return nullptr;
  if (fs->tryLock(pathOf(number, kTurnExtension), platform::LockTarget::kItem, &turn) != 0)
    return nullptr;
  // Finished by another process just before.
  if (fs->status(pathOf(number, kDoneExtension), false, &status) == 0) return nullptr;
  return turn;
}

void APMPendingResets::markFinished(std::uint64_t number,
                                    std::unique_ptr<platform::FileLock> turn) {
  const auto fs = platform::FileSystem::current();
  fs->createFile(pathOf(number, kDoneExtension), 0600);
  fs->remove(movedDatabasePath(number));
  fs->remove(pathOf(number, kTurnExtension));
  turn.reset();
  // Older finished records go (the newest stays: it keeps the numbering); so does what an
  // interrupted finish left of them.
  const Listing listing = list();
  if (listing.numbers.empty()) return;
  const std::uint64_t newest = listing.numbers.rbegin()->first;
  for (const auto& [old, hasRecord] : listing.numbers) {
    if (old + kFinishedRecordsKept >= newest) break;
    platform::FileStatus status;
    if (fs->status(pathOf(old, kVoidExtension), false, &status) == 0) {
      fs->remove(pathOf(old, kVoidExtension));
      continue;
    }
    if (fs->status(pathOf(old, kDoneExtension), false, &status) != 0) continue;
    if (hasRecord) fs->remove(pathOf(old, kRecordExtension));
    fs->remove(movedDatabasePath(old));
    fs->remove(pathOf(old, kTurnExtension));
    fs->remove(pathOf(old, kDoneExtension));
  }
}
