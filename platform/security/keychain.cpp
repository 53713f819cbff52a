/*
 * Stores keychain items as one list, and answers queries, additions, updates and removals by
 * loading that whole list, working on it in memory and, for changes, writing it whole again.
 * ItemListKeychain holds this common path: take the instance mutex, take the store's lock, ask
 * before() whether the operation may go on, then load and perhaps save. FileKeychain keeps the
 * list in a property list file shared between processes, while InMemoryKeychain keeps it in a
 * member and can be told to fail. The order of the steps matters, since load, save and before()
 * rely on the locks their caller holds.
 */
#include "platform/security/keychain.h"

#include <algorithm>
#include <tuple>

#include "platform/foundation/damaged_file.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/foundation_errors.h"
#include "platform/foundation/property_list.h"
#include "platform/log/log.h"

namespace platform {

namespace {

// Decides what add() calls a duplicate. Only the fields belonging to the class count: two
// passwords with the same access group, service and account are the same item even if their
// generic, data or accessible values differ.
bool sameIdentity(const KeychainItem& a, const KeychainItem& b) {
  if (a.itemClass != b.itemClass || a.accessGroup != b.accessGroup) return false;
  if (a.itemClass == KeychainItemClass::GenericPassword) {
    return a.service == b.service && a.account == b.account;
  }
  return a.keyType == b.keyType && a.applicationTag == b.applicationTag;
}

// The tuple holds references into the item, so it must not outlive it; use it within one
// comparison, as the sort in add() does.
auto identityKey(const KeychainItem& i) {
  return std::tie(i.itemClass, i.accessGroup, i.service, i.account, i.keyType, i.applicationTag);
}

// Both never destroyed: queue workers may still reach the shared keychain while the process
// exits.
std::mutex& sharedMutex() {
  static auto* m = new std::mutex;
  return *m;
}

// Read or replace the slot only with sharedMutex() held.
std::shared_ptr<Keychain>& sharedSlot() {
  static auto* slot = new std::shared_ptr<Keychain>;
  return *slot;
}

// The turns this process's FileKeychain operations take on one lock file (named as its keychain
// names it), whichever instance makes them; kept while an operation holds or waits for one.
std::shared_ptr<std::mutex> turnsOnLockFile(const std::string& path) {
  static auto* const mutex = new std::mutex;
  static auto* const turns = new std::map<std::string, std::weak_ptr<std::mutex>>;
  std::lock_guard lock(*mutex);
  // The table holds weak pointers, so a mutex lives only as long as some operation holds or waits
  // for it. Dropping expired entries here keeps the table from growing with each path ever used.
  std::erase_if(*turns, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = (*turns)[path];
  // A path seen for the first time has an empty weak pointer, so this gives null just as an
  // expired one would, and a new mutex is made.
  auto found = slot.lock();
  if (!found) {
    found = std::make_shared<std::mutex>();
    slot = found;
  }
  return found;
}

// File form: an array of dictionaries.
Value itemToValue(const KeychainItem& item) {
  ValueMap m;
  m["class"] = item.itemClass == KeychainItemClass::Key ? "key" : "password";
  m["service"] = item.service;
  m["account"] = item.account;
  if (item.generic) m["generic"] = *item.generic;
  m["keyType"] = item.keyType;
  m["applicationTag"] = item.applicationTag;
  m["accessGroup"] = item.accessGroup;
  m["accessible"] = item.accessible;
  m["data"] = item.data;
  return Value(std::move(m));
}

// Strict on purpose: a missing field or one of the wrong type gives nullopt, and load() then
// refuses the whole file instead of dropping the item, which the next save would lose for good.
std::optional<KeychainItem> itemFromValue(const Value& v) {
  if (!v.isMap()) return std::nullopt;
  auto str = [&](const char* key, std::string* out) {
    const Value* f = v.find(key);
    if (!f || !f->isString()) return false;
    *out = f->asString();
    return true;
  };
  auto bytes = [&](const char* key, Bytes* out) {
    const Value* f = v.find(key);
    if (!f || !f->isBytes()) return false;
    *out = f->asBytes();
    return true;
  };
  KeychainItem item;
  std::string cls;
  if (!str("class", &cls) || (cls != "key" && cls != "password")) return std::nullopt;
  item.itemClass = cls == "key" ? KeychainItemClass::Key : KeychainItemClass::GenericPassword;
  if (!str("service", &item.service) || !str("account", &item.account) ||
      !str("keyType", &item.keyType) || !bytes("applicationTag", &item.applicationTag) ||
      !str("accessGroup", &item.accessGroup) || !str("accessible", &item.accessible) ||
      !bytes("data", &item.data)) {
    return std::nullopt;
  }
  // Absent is fine and stays unset, but a generic of another type makes the item invalid.
  if (const Value* g = v.find("generic")) {
    if (!g->isBytes()) return std::nullopt;
    item.generic = g->asBytes();
  }
  return item;
}

}  // namespace

// A field left unset in the query matches any value, except the class, which must always agree.
// Fields of the other class are ignored, so a keyType set on a password query has no effect.
bool KeychainQuery::matches(const KeychainItem& item) const {
  if (item.itemClass != itemClass) return false;
  if (accessGroup && *accessGroup != item.accessGroup) return false;
  if (itemClass == KeychainItemClass::GenericPassword) {
    // When the query sets generic, an item without one does not match.
    return (!service || *service == item.service) && (!account || *account == item.account) &&
           (!generic || item.generic == generic);
  }
  return (!keyType || *keyType == item.keyType) &&
         (!applicationTag || *applicationTag == item.applicationTag);
}

// Unset fields become empty values here, whereas matches() takes them as wildcards. A query with
// service "mail" and no account matches every "mail" account, but the item built from it has the
// empty account.
KeychainItem KeychainQuery::itemWithData(Bytes data, std::string accessible) const {
  KeychainItem item;
  item.itemClass = itemClass;
  item.service = service.value_or("");
  item.account = account.value_or("");
  item.generic = generic;
  item.keyType = keyType.value_or("");
  item.applicationTag = applicationTag.value_or(Bytes{});
  item.accessGroup = accessGroup.value_or("");
  item.accessible = std::move(accessible);
  item.data = std::move(data);
  return item;
}

std::shared_ptr<Keychain> Keychain::shared() {
  std::lock_guard lock(sharedMutex());
  // Made on first use, and again after setSharedForTesting() was given null. Callers get their own
  // shared_ptr, so replacing the slot does not destroy a keychain still in use.
  if (!sharedSlot()) sharedSlot() = std::make_shared<FileKeychain>();
  return sharedSlot();
}

void Keychain::setSharedForTesting(std::shared_ptr<Keychain> keychain) {
  std::lock_guard lock(sharedMutex());
  sharedSlot() = std::move(keychain);
}

OSStatus ItemListKeychain::add(const KeychainItem& item) {
  std::lock_guard lock(mutex_);
  // Declared after the mutex guard, so it is released first. It must also come before before(),
  // which in FileKeychain reports whether this lock was obtained.
  auto storeLock = lockStore();
  if (OSStatus s = before(KeychainOperation::Add); s != kSecSuccess) return s;
  std::vector<KeychainItem> items;
  if (OSStatus s = load(&items); s != kSecSuccess) return s;
  for (const auto& existing : items) {
    if (sameIdentity(existing, item)) return kSecDuplicateItem;
  }
  items.push_back(item);
  // Keeps the stored order independent of the order of additions; copyMatching() returns the first
  // match in stored order.
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return identityKey(a) < identityKey(b); });
  return save(items);
}

OSStatus ItemListKeychain::copyMatching(const KeychainQuery& query, KeychainItem* result) {
  std::lock_guard lock(mutex_);
  auto storeLock = lockStore();
  if (OSStatus s = before(KeychainOperation::CopyMatching); s != kSecSuccess) return s;
  std::vector<KeychainItem> items;
  if (OSStatus s = load(&items); s != kSecSuccess) return s;
  for (const auto& item : items) {
    if (query.matches(item)) {
      // A null result just asks whether a match exists. On failure the caller's item is left as it
      // was.
      if (result) *result = item;
      return kSecSuccess;
    }
  }
  return kSecItemNotFound;
}

OSStatus ItemListKeychain::copyAllMatching(const KeychainQuery& query,
                                           std::vector<KeychainItem>* results) {
  std::lock_guard lock(mutex_);
  auto storeLock = lockStore();
  // Counts as the same operation as copyMatching(), so a failure injected for CopyMatching hits
  // both.
  if (OSStatus s = before(KeychainOperation::CopyMatching); s != kSecSuccess) return s;
  std::vector<KeychainItem> items;
  if (OSStatus s = load(&items); s != kSecSuccess) return s;
  std::vector<KeychainItem> found;
  for (const auto& item : items) {
    if (query.matches(item)) found.push_back(item);
  }
  if (found.empty()) return kSecItemNotFound;
  if (results) *results = std::move(found);
  return kSecSuccess;
}

// Changes every matching item and writes once. Neither data nor accessible is part of an item's
// identity or sort key, so no duplicate can arise and the list needs no new sort.
OSStatus ItemListKeychain::update(const KeychainQuery& query, const KeychainUpdate& changes) {
  std::lock_guard lock(mutex_);
  auto storeLock = lockStore();
  if (OSStatus s = before(KeychainOperation::Update); s != kSecSuccess) return s;
  std::vector<KeychainItem> items;
  if (OSStatus s = load(&items); s != kSecSuccess) return s;
  bool any = false;
  for (auto& item : items) {
    if (!query.matches(item)) continue;
    any = true;
    if (changes.data) item.data = *changes.data;
    if (changes.accessible) item.accessible = *changes.accessible;
  }
  return any ? save(items) : kSecItemNotFound;
}

OSStatus ItemListKeychain::remove(const KeychainQuery& query) {
  std::lock_guard lock(mutex_);
  auto storeLock = lockStore();
  if (OSStatus s = before(KeychainOperation::Delete); s != kSecSuccess) return s;
  std::vector<KeychainItem> items;
  if (OSStatus s = load(&items); s != kSecSuccess) return s;
  auto kept = std::remove_if(items.begin(), items.end(),
                             [&](const KeychainItem& i) { return query.matches(i); });
  // Nothing matched, so the store is not rewritten.
  if (kept == items.end()) return kSecItemNotFound;
  items.erase(kept, items.end());
  return save(items);
}

// ---------------------------------------------------------------------------------------------

FileKeychain::FileKeychain(std::string directory) : directory_(std::move(directory)) {}

std::string FileKeychain::directory() {
  if (!directory_.empty()) {
    FileManager::defaultManager().createDirectory(directory_, true, nullptr, 0700);
    return directory_;
  }
  return FileManager::defaultManager().directory(SearchPathDirectory::Keychains);
}

// Only names the file and creates nothing; load() and lockStore() go through directory() first.
std::string FileKeychain::filePath() const {
  std::string dir =
      directory_.empty()
          ? FileManager::defaultManager().pathForDirectory(SearchPathDirectory::Keychains)
          : directory_;
  return joinPath(dir, "keychain.plist");
}

std::shared_ptr<void> FileKeychain::lockStore() {
  // Held for one operation, so processes sharing the file see each other's changes whole. An
  // operation that cannot take it fails (before()) rather than risk losing another's change.
  // Another process that holds it past the bound (stopped in its own operation) fails the
  // operation as well.
  std::string dir = directory();
  // Given back in reverse: the file's lock, then the turn.
  struct Held {
    // Declared first, hence destroyed last: the mutex must still exist when turn unlocks it.
    std::shared_ptr<std::mutex> turns;
    std::unique_lock<std::mutex> turn;
    std::unique_ptr<FileLock> lock;
  };
  auto held = std::make_shared<Held>();
  ErrorPtr error;
  if (!dir.empty()) {
    const std::string path = joinPath(dir, "keychain.lock");
    // This process's operations on the file take turns here first: the file's lock is for other
    // processes, and its bound, meant for one of them stopped in its own operation, must not
    // refuse an operation because of another of this process.
    held->turns = turnsOnLockFile(path);
    held->turn = std::unique_lock(*held->turns);
    held->lock = FileManager::defaultManager().lockItem(path, &error);
  }
  // An empty directory skips the locking above and leaves no lock, which also ends up here as
  // kSecIO.
  lockFailed_ = held->lock ? kSecSuccess : kSecIO;
  if (isLockHeldElsewhere(error)) {
    // The keychain cannot be used now, as when the platform's is locked: the caller may try again
    // once the other process lets go.
    lockFailed_ = kSecInteractionNotAllowed;
    Log::cached("com.lumora.platform", "keychain")
        ->debug(error->localizedDescription() + "; the keychain operation fails");
  }
  // The shared_ptr<void> still destroys a Held, so both locks go when the caller's storeLock does.
  // The turn is kept until then even if the file's lock was refused.
  return held;
}

OSStatus FileKeychain::before(KeychainOperation) {
  return lockFailed_;
}

OSStatus FileKeychain::load(std::vector<KeychainItem>* items) {
  std::string dir = directory();
  if (dir.empty()) return kSecNotAvailable;
  if (!swept_) {
    // The first use of the file: what interrupted writes of earlier runs left goes.
    FileManager::defaultManager().removeStaleTemporaryFiles(dir);
    // Once per instance, and with the store's lock held, since load() runs only after before() has
    // passed.
    swept_ = true;
  }
  std::string path = filePath();
  // The callback fills items while it checks the file; a non-empty text it returns is the reason
  // for refusing the content.
  auto read = readStoredPropertyList(path, [items](const Value& v) {
    items->clear();
    if (!v.isList()) return std::string("its root is not an array");
    for (const Value& entry : v.asList()) {
      auto item = itemFromValue(entry);
      if (!item) {
        // Drops the entries already read, so a refused file never yields part of its items.
        items->clear();
        return std::string("an item is not a keychain item");
      }
      items->push_back(std::move(*item));
    }
    return std::string();
  });
  if (read.outcome == StoredFileRead::Outcome::kRead ||
      read.outcome == StoredFileRead::Outcome::kAbsent) {
    // An absent file is an empty keychain. Forgetting the refused file here means a later refusal
    // is logged again.
    refusedSaid_.reset();
    return kSecSuccess;
  }
  items->clear();
  // Every call reads the file again: a file left in place is said once, not at every call.
  if (!read.refused() || !refusedSaid_ || !isSameFile(*refusedSaid_, read.file)) {
    Log::cached("com.lumora.platform", "keychain")->error(read.message);
  }
  refusedSaid_.reset();
  if (read.refused()) refusedSaid_ = std::make_shared<const FileStatus>(read.file);
  switch (read.outcome) {
  case StoredFileRead::Outcome::kKeptAside:
    // The damaged file was moved out of the way, so the keychain goes on empty and the next save
    // writes a new file.
    return kSecSuccess;
  case StoredFileRead::Outcome::kLeftInPlace:
    // An error here stops the operation before save(), so the file left in place is not
    // overwritten.
    return kSecDecode;
  default:
    return kSecIO;  // unreadable, not damaged
  }
}

OSStatus FileKeychain::save(const std::vector<KeychainItem>& items) {
  ValueList list;
  for (const auto& item : items)
    list.push_back(itemToValue(item));
  auto data = dataFromPropertyList(Value(std::move(list)), PropertyListFormat::Binary);
  if (!data) return kSecParam;  // an attribute that is not valid text
  return FileManager::defaultManager().writeAtomically(filePath(), *data, nullptr, 0600)
             ? kSecSuccess
             : kSecIO;
}

// ---------------------------------------------------------------------------------------------

void InMemoryKeychain::injectFailure(KeychainOperation op, OSStatus status, int times) {
  std::lock_guard lock(mutex_);
  // Replaces any failure already set for this operation, including its remaining count.
  failures_[op] = Failure{status, times};
}

void InMemoryKeychain::clearFailures() {
  std::lock_guard lock(mutex_);
  // Call counts are kept; only the injected failures go.
  failures_.clear();
}

int InMemoryKeychain::callCount(KeychainOperation op) {
  std::lock_guard lock(mutex_);
  return calls_[op];
}

std::vector<KeychainItem> InMemoryKeychain::items() {
  std::lock_guard lock(mutex_);
  return items_;
}

// Like save() and before(), takes no lock: the calling operation already holds mutex_, and locking
// it again would deadlock.
OSStatus InMemoryKeychain::load(std::vector<KeychainItem>* items) {
  *items = items_;
  return kSecSuccess;
}

OSStatus InMemoryKeychain::save(const std::vector<KeychainItem>& items) {
  items_ = items;
  return kSecSuccess;
}

OSStatus InMemoryKeychain::before(KeychainOperation op) {
  // Counted before the failure is looked up, so callCount() includes the calls that were made to
  // fail.
  ++calls_[op];
  auto it = failures_.find(op);
  if (it == failures_.end()) return kSecSuccess;
  OSStatus status = it->second.status;
  // With times 2, the first call leaves 1 and the second reaches 0 and erases the entry, so the
  // third succeeds. A count of 0 or less is never reduced and fails every call until
  // clearFailures() or a new injection. The status was copied above because erasing invalidates
  // the iterator.
  if (it->second.remaining > 0 && --it->second.remaining == 0) failures_.erase(it);
  return status;
}

}  // namespace platform
