#include "measurement/storage/apm_pending_resets.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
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
constexpr const char* kClaimPrefix = ".claim-";
constexpr const char* kRemovedKey = "removed_app_instance_ids";
constexpr const char* kAppInstanceIDKey = "app_instance_id";
// The earlier form's record says when it was asked for (and nothing this form needs).
constexpr const char* kEarlierAskedAtKey = "asked_at";
// A record is small; anything larger was not written by this system.
constexpr std::uint64_t kRecordMaxBytes = 16384;
// The identifiers a record may name as removed: those of the state root's list (any that is
// listable; removing one never answers it), at most this many.
constexpr std::size_t kRemovedMaxLength = 128;
constexpr std::size_t kRemovedMaxCount = 16;
// Finished records kept besides the newest: the identifiers they removed are on the state root's
// list by then, and the newest keeps the numbering.
constexpr std::uint64_t kFinishedRecordsKept = 16;
// A folder changed this long ago has a modification time any later change moves (file systems
// keep it at the grain of a clock tick): only then may an unchanged time stand for an unchanged
// folder.
constexpr double kSettledFolderSeconds = 1.0;
// How many numbers a write tries when other processes take them first.
constexpr int kClaimTries = 64;
// A claim lives for the few system calls between its write and its rename: one this old belongs
// to a process that is gone, or that will find it gone and say so (27006).
constexpr double kStaleClaimSeconds = 60;
// What a moved database file starts with: SQLite's header string, its NUL included.
constexpr char kSQLiteHeader[] = "SQLite format 3";
constexpr std::size_t kSQLiteHeaderBytes = sizeof kSQLiteHeader;

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool startsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The file system's own times are the real clock's, whatever clock the process runs on.
double fileSystemNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A numbered entry's name: "reset-<n><extension>", with what it is.
enum class Kind { kRecord, kDone, kVoid, kMovedDatabase, kTurn };
struct NumberedName {
  Kind kind = Kind::kRecord;
  // None: named as an entry of a number this system never gives (0, a leading zero, not a
  // number, past kNumberMax).
  std::optional<std::uint64_t> number;
};

std::optional<NumberedName> parseNumbered(const std::string& name) {
  static constexpr std::pair<const char*, Kind> kExtensions[] = {
      {kRecordExtension, Kind::kRecord},
      {kDoneExtension, Kind::kDone},
      {kVoidExtension, Kind::kVoid},
      {kMovedDatabaseExtension, Kind::kMovedDatabase},
      {kTurnExtension, Kind::kTurn}};
  const std::string prefix = kRecordPrefix;
  if (!startsWith(name, prefix)) return std::nullopt;
  for (const auto& [extension, kind] : kExtensions) {
    const std::size_t extensionSize = std::strlen(extension);
    if (name.size() < prefix.size() + extensionSize || !endsWith(name, extension)) continue;
    NumberedName parsed;
    parsed.kind = kind;
    const std::string_view digits =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - extensionSize);
    // Past 13 digits a number is past kNumberMax whatever they are; the bound keeps the sum
    // below from overflowing.
    static_assert(APMPendingResets::kNumberMax < 10'000'000'000'000);
    if (allDigits(digits) && digits[0] != '0' && digits.size() <= 13) {
      std::uint64_t number = 0;
      for (const char c : digits)
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
      if (number <= APMPendingResets::kNumberMax) parsed.number = number;
    }
    return parsed;
  }
  return std::nullopt;
}

// Whether the entry named holds its number given (a record's, or a marker's).
bool holdsNumber(const std::optional<NumberedName>& numbered) {
  return numbered && numbered->number &&
         (numbered->kind == Kind::kRecord || numbered->kind == Kind::kDone ||
          numbered->kind == Kind::kVoid);
}

// A name of the earlier form's files: "<owner>-<n><extension>" (the owner, its process id and a
// random part, holds no "/"; the number is its process's own count).
bool isEarlierFormName(const std::string& name, const std::string& extension) {
  if (startsWith(name, kRecordPrefix) || !endsWith(name, extension)) return false;
  const std::string base = name.substr(0, name.size() - extension.size());
  const std::size_t dash = base.rfind('-');
  return dash != std::string::npos && dash > 0 &&
         allDigits(std::string_view(base).substr(dash + 1));
}

// What the listing takes for an entry of the earlier form, strict name or not: a ".plist" with a
// "-" in its name, not one of this form's.
bool looksLikeEarlierForm(const std::string& name) {
  return endsWith(name, kRecordExtension) && name.find('-') != std::string::npos &&
         !startsWith(name, kRecordPrefix);
}

// The process id in a claim's name (".claim-<pid>-<hex>.plist"), or in that of what its write
// left (its temporary file, named after it).
std::optional<long> claimWriter(const std::string& name) {
  if (const auto writer = platform::temporaryFileWriter(name); writer) {
    return startsWith(name, std::string(".") + kClaimPrefix) ? writer : std::nullopt;
  }
  if (!startsWith(name, kClaimPrefix) || !endsWith(name, kRecordExtension)) return std::nullopt;
  const std::string_view rest = std::string_view(name).substr(std::strlen(kClaimPrefix));
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 9 || !allDigits(rest.substr(0, dash)))
    return std::nullopt;
  long pid = 0;
  for (const char c : rest.substr(0, dash))
    pid = pid * 10 + (c - '0');
  return pid > 0 ? std::optional<long>(pid) : std::nullopt;
}

bool isListable(const std::string& identifier) {
  return !identifier.empty() && identifier.size() <= kRemovedMaxLength;
}

// The value of `key` in `map` (which may be null), none when absent.
const platform::Value* valueIn(const platform::ValueMap* map, const char* key) {
  if (!map) return nullptr;
  const auto found = map->find(platform::Value(key));
  return found == map->end() ? nullptr : &found->second;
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
  const auto fs = platform::FileSystem::current();
  std::vector<std::string> names;
  if (fs->listDirectory(folder_, &names) != 0) return listing;
  listing.listed = true;
  // Whether an entry's number is taken depends on the numbers held beside it: every entry is
  // seen before any is read or voided.
  struct Entry {
    std::string name;
    std::optional<NumberedName> numbered;
    bool earlierRecord = false;
    bool earlierTurn = false;
    bool regularFile = false;
  };
  std::vector<Entry> entries;
  std::set<std::uint64_t> held;
  std::uint64_t highest = 0;
  for (const auto& name : names) {
    if (name.empty()) continue;
    if (name[0] == '.') {
      if (claimWriter(name)) listing.claims.push_back(name);
      continue;
    }
    Entry entry{name, parseNumbered(name)};
    entry.earlierRecord = !entry.numbered && looksLikeEarlierForm(name);
    entry.earlierTurn = !entry.numbered && isEarlierFormName(name, kTurnExtension);
    // Not ours: left alone.
    if (!entry.numbered && !entry.earlierRecord && !entry.earlierTurn) continue;
    // Gone meanwhile.
    platform::FileStatus status;
    if (fs->status(platform::joinPath(folder_, name), false, &status) != 0) continue;
    entry.regularFile = status.isRegularFile;
    if (entry.numbered && entry.numbered->number) {
      if (holdsNumber(entry.numbered)) held.insert(*entry.numbered->number);
      highest = std::max(highest, *entry.numbered->number);
    }
    entries.push_back(std::move(entry));
  }
  const std::uint64_t takenMax = numberTakenMax(held, highest);
  for (const auto& [name, numbered, earlierRecord, earlierTurn, regularFile] : entries) {
    const std::string path = platform::joinPath(folder_, name);
    const bool taken = numbered && numbered->number && *numbered->number <= takenMax;
    // Each entry this system makes is a regular file, never a link or a folder; a number it does
    // not take (past the bound, or above it and not continuing the run held from below), or a
    // name of the earlier form's without its number, it never gives.
    if (!regularFile || (numbered && !taken) ||
        (earlierRecord && !isEarlierFormName(name, kRecordExtension))) {
      voidEntry(name, taken);
      if (taken && holdsNumber(numbered)) listing.numbers.emplace(*numbered->number, false);
      continue;
    }
    if (earlierRecord) {
      listing.earlierForm.push_back(name);
      continue;
    }
    if (earlierTurn) continue;
    const std::uint64_t number = *numbered->number;
    switch (numbered->kind) {
    case Kind::kRecord:
      listing.numbers[number] = true;
      break;
    case Kind::kDone:
      listing.numbers.emplace(number, false);
      listing.done.insert(number);
      listing.newestMovedOrDone = std::max(listing.newestMovedOrDone, number);
      break;
    case Kind::kVoid:
      listing.numbers.emplace(number, false);
      break;
    case Kind::kTurn:
      listing.turns.insert(number);
      break;
    case Kind::kMovedDatabase: {
      // What a move leaves is the database file itself, which starts with SQLite's header: a
      // file is put at the database's path only once made whole (its tables written), and moved
      // only once set up. Anything else there moved nothing.
      platform::Bytes start;
      const int read = fs->readFileStartNotFollowed(path, kSQLiteHeaderBytes, &start, nullptr);
      if (read == 0 && start.size() == kSQLiteHeaderBytes &&
          std::memcmp(start.data(), kSQLiteHeader, kSQLiteHeaderBytes) == 0) {
        listing.newestMovedOrDone = std::max(listing.newestMovedOrDone, number);
      } else if (read == 0 || read == ELOOP || read == EISDIR || read == EINVAL) {
        voidEntry(name);
      }
      break;
    }
    }
  }
  return listing;
}

std::uint64_t APMPendingResets::numberTakenMax(const std::set<std::uint64_t>& held,
                                               std::uint64_t highest) const {
  // Up to kLoneNumberMax every number; above it, each next one while the one under it is held.
  // So a number above it is reached only by the numbering (which gives the newest held plus one),
  // one reset at a time, and an entry planted there holds no room: it is never taken unless every
  // number from kLoneNumberMax up to it is held already.
  const auto fs = platform::FileSystem::current();
  const auto holds = [&](std::uint64_t number) {
    if (held.count(number)) return true;
    for (const char* extension : {kRecordExtension, kDoneExtension, kVoidExtension}) {
      if (platform::FileStatus status; fs->status(pathOf(number, extension), false, &status) == 0)
        return true;
    }
    return false;
  };
  std::uint64_t max = kLoneNumberMax;
  while (max < highest && max < kNumberMax && holds(max))
    ++max;
  return max;
}

void APMPendingResets::voidEntry(const std::string& name, bool numberTaken) const {
  const auto fs = platform::FileSystem::current();
  const auto numbered = parseNumbered(name);
  const bool record = (numbered && numbered->kind == Kind::kRecord) ||
                      (!numbered && endsWith(name, kRecordExtension));
  if (record) {
    report(APMLogLevelWarningConsoleAndSample, 27007,
           "A reset's record cannot be read; it is removed. Record", {platform::Value(name)});
  } else {
    report(APMLogLevelWarningConsoleAndSample, 27007,
           "A file among the reset records is not one this system makes; it is removed. File",
           {platform::Value(name)});
  }
  // A record's number, and the one a marker holds, stays given: its ".void" marker keeps it,
  // made before the entry goes (made without replacing anything there, so never through a link:
  // one in its place is voided in turn). A number not taken was never given, and stays free.
  const bool held = numberTaken && holdsNumber(numbered);
  const std::string voidPath = held ? pathOf(*numbered->number, kVoidExtension) : std::string();
  if (held && numbered->kind != Kind::kVoid) fs->createFile(voidPath, 0600);
  fs->remove(platform::joinPath(folder_, name));
  if (held && numbered->kind == Kind::kVoid) fs->createFile(voidPath, 0600);
}

std::optional<APMPendingResets::Record> APMPendingResets::readRecord(std::uint64_t number,
                                                                     bool* unusable) const {
  *unusable = false;
  platform::Bytes data;
  const auto fs = platform::FileSystem::current();
  // Read only from a regular file there, never through a link; one past the bound is not read
  // whole.
  int error = fs->readFileStartNotFollowed(pathOf(number, kRecordExtension), kRecordMaxBytes + 1,
                                           &data, nullptr);
  if (error == ENOENT) return std::nullopt;
  if (error == 0 && data.size() > kRecordMaxBytes) error = EFBIG;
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
  record.finished =
      fs->status(pathOf(number, kDoneExtension), false, &status) == 0 && status.isRegularFile;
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
  const double now = fileSystemNow();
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
  for (const auto& [number, hasRecord] : listing.numbers) {
    found.latest = std::max(found.latest, number);
    if (!hasRecord) continue;
    bool unusable = false;
    auto record = readRecord(number, &unusable);
    if (!record) {
      // Of no use, and its number stays given: its marker keeps it.
      if (unusable) voidEntry(kRecordPrefix + std::to_string(number) + kRecordExtension);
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
    // Its process still holds it: that process finishes it itself. A lock there that is not a
    // file of its own (a link, a folder) is no one's: it goes, and the next look takes the record.
    if (const int locked = fs->tryLock(lockPath, platform::LockTarget::kFileNotFollowed, &held);
        locked != 0) {
      if (locked == ELOOP || locked == EISDIR || locked == EINVAL) voidEntry(base + kTurnExtension);
      continue;
    }
    // Taken in only when it is what that form's process wrote: a dictionary with the time it was
    // asked for and, when storage was granted then, the identifier it gives.
    platform::Bytes data;
    const int read = fs->readFileStartNotFollowed(platform::joinPath(folder_, name),
                                                  kRecordMaxBytes + 1, &data, nullptr);
    if (read == ENOENT) {
      // Taken in by another process meanwhile: the lock made for this try goes too.
      fs->remove(lockPath);
      continue;
    }
    std::optional<platform::Value> value;
    if (read == 0 && data.size() <= kRecordMaxBytes) value = platform::propertyListFromData(data);
    const platform::ValueMap* map = value ? value->ifMap() : nullptr;
    const platform::Value* askedAt = valueIn(map, kEarlierAskedAtKey);
    const platform::Value* id = valueIn(map, kAppInstanceIDKey);
    const std::string* text = id ? id->ifString() : nullptr;
    if (!map || !askedAt || !askedAt->ifDouble() || (id && !(text && isListable(*text)))) {
      voidEntry(name);
      fs->remove(lockPath);
      continue;
    }
    std::optional<std::string> given;
    if (text && isDrawnIdentifier(*text)) given = *text;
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
    std::set<std::uint64_t> held;
    for (const auto& entry : listing.numbers)
      held.insert(held.end(), entry.first);
    std::uint64_t number = held.empty() ? 0 : *held.rbegin();
    {
      std::lock_guard guard(mutex_);
      number = std::max(number, latestSeen_);
    }
    for (int tries = 0; tries < kClaimTries && !given; ++tries) {
      ++number;
      // Never a number every look would void: past the bound, which only a run of resets from
      // kLoneNumberMax reaches, or above it where the number under it is not held (its entries
      // removed since this process saw it). The reset then goes unrecorded, said so.
      if (number > numberTakenMax(held, number)) {
        failure = ERANGE;
        break;
      }
      // A marker left by a finished record, or one removed as unusable, holds its number too.
      platform::FileStatus status;
      if (fs->status(pathOf(number, kDoneExtension), false, &status) == 0 ||
          fs->status(pathOf(number, kVoidExtension), false, &status) == 0) {
        held.insert(number);
        continue;
      }
      failure = fs->renameWithoutReplacing(claim, pathOf(number, kRecordExtension));
      if (failure == 0) given = number;
      if (failure == EEXIST) held.insert(number);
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
  if (fs->status(pathOf(number, kRecordExtension), false, &status) != 0 || !status.isRegularFile)
    return nullptr;
  // The turn is a file of the folder's own: one put there as a link (or a folder) is no one's
  // turn, and goes rather than be followed.
  const std::string turnPath = pathOf(number, kTurnExtension);
  for (int tries = 0; tries < 2 && !turn; ++tries) {
    const int locked = fs->tryLock(turnPath, platform::LockTarget::kFileNotFollowed, &turn);
    if (locked == ELOOP || locked == EISDIR || locked == EINVAL) {
      voidEntry(kRecordPrefix + std::to_string(number) + kTurnExtension);
    } else if (locked != 0) {
      return nullptr;
    }
  }
  if (!turn) return nullptr;
  // Finished by another process just before.
  const std::string donePath = pathOf(number, kDoneExtension);
  if (fs->status(donePath, false, &status) == 0) {
    if (status.isRegularFile) return nullptr;
    voidEntry(kRecordPrefix + std::to_string(number) + kDoneExtension);
  }
  return turn;
}

void APMPendingResets::markFinished(std::uint64_t number,
                                    std::unique_ptr<platform::FileLock> turn) {
  const auto fs = platform::FileSystem::current();
  const std::string donePath = pathOf(number, kDoneExtension);
  // Made without replacing anything, so never through a link: one there goes, and the marker is
  // made in its place.
  if (platform::FileStatus status; fs->createFile(donePath, 0600) == EEXIST &&
                                   fs->status(donePath, false, &status) == 0 &&
                                   !status.isRegularFile) {
    voidEntry(kRecordPrefix + std::to_string(number) + kDoneExtension);
    fs->createFile(donePath, 0600);
  }
  fs->remove(movedDatabasePath(number));
  fs->remove(pathOf(number, kTurnExtension));
  turn.reset();
  const Listing listing = list();
  removeLeftovers(listing);
  // Older finished records go (the newest stays: it keeps the numbering); so does what an
  // interrupted finish left of them. Above kLoneNumberMax each number is taken only while the one
  // under it is held: while anything there is held, the run from the highest number held at or
  // below it stays whole.
  if (listing.numbers.empty()) return;
  const std::uint64_t newest = listing.numbers.rbegin()->first;
  std::uint64_t keptFrom = newest;
  if (newest > kLoneNumberMax) {
    const auto above = listing.numbers.upper_bound(kLoneNumberMax);
    keptFrom = above == listing.numbers.begin() ? 0 : std::prev(above)->first;
  }
  for (const auto& [old, hasRecord] : listing.numbers) {
    if (old + kFinishedRecordsKept >= newest || old >= keptFrom) break;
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

void APMPendingResets::removeLeftovers(const Listing& listing) const {
  const auto fs = platform::FileSystem::current();
  // A finished record's turn is taken by no one again (a taker finds its ".done" once it holds
  // the turn, so one removed under a taker's hold changes nothing).
  for (const std::uint64_t number : listing.turns) {
    if (listing.done.count(number)) fs->remove(pathOf(number, kTurnExtension));
  }
  // A claim is renamed to its number within a few system calls: one whose process is gone, or
  // that old, is what a process killed (or stopped) in between left.
  const long self = ::getpid();
  const double now = fileSystemNow();
  for (const auto& name : listing.claims) {
    const auto writer = claimWriter(name);
    const std::string path = platform::joinPath(folder_, name);
    platform::FileStatus status;
    if (!writer || fs->status(path, false, &status) != 0) continue;
    const bool gone =
        *writer != self && ::kill(static_cast<pid_t>(*writer), 0) != 0 && errno == ESRCH;
    if (gone || now - status.modificationDate.secondsSince1970 > kStaleClaimSeconds)
      fs->remove(path);
  }
}
