#include "platform/foundation/preferences.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/clock_wait.h"
#include "platform/dispatch/main_loop_guard.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/damaged_file.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/foundation_errors.h"
#include "platform/foundation/property_list.h"
#include "platform/log/log.h"

namespace platform {

class PreferencesStore : public std::enable_shared_from_this<PreferencesStore> {
 public:
  struct Domain {
    ValueMap values;
    // This process's changes not yet on disk: a value, or none for a removal. Only these keys
    // are written over the file's current content, so processes sharing a domain keep each
    // other's keys.
    std::map<Value, std::optional<Value>> pending;
    bool replaceAll = false;  // the whole domain was replaced; write `values` as they are
    bool blocked = false;     // unreadable or damaged file left in place: never overwrite it
    // The last write found the folder's lock held by another process past the bound: the changes
    // are written by the retry (retryQueue()), the next write, a synchronize or the exit.
    bool lockedOut = false;
    bool dirty() const { return replaceAll || !pending.empty(); }
  };

  PreferencesStore(std::string applicationDomain, std::string root, bool inMemory)
      : applicationDomain_(std::move(applicationDomain)), root_(std::move(root)),
        inMemory_(inMemory) {
    if (!inMemory_ && !root_.empty()) {
      // A new store is a new start: what interrupted writes of earlier runs left goes.
      FileManager::defaultManager().removeStaleTemporaryFiles(root_);
      const std::string stateRoot = std::filesystem::path(root_).parent_path().string();
      bool isDirectory = false;
      stateRootSeen_ =
          stateRoot.empty() ||
          (FileManager::defaultManager().fileExists(stateRoot, &isDirectory) && isDirectory);
    }
  }

  // Guards the domains, `registered` and the write's bookkeeping. Held while a domain's file is
  // read or written, never while another process's lock on the folder is waited for. Taken after
  // writeMutex_, and before lockedOutMutex_.
  std::mutex mutex;
  const std::string& applicationDomain() const { return applicationDomain_; }
  ValueMap registered;

  std::string pathFor(std::string_view name) const {
    if (inMemory_ || root_.empty()) return {};
    return joinPath(root_, std::string(name) + ".plist");
  }

  // Caller holds the mutex.
  Domain& domain(std::string_view name) {
    auto it = domains_.find(name);
    if (it != domains_.end()) return it->second;
    Domain& d = domains_[std::string(name)];
    d.values = readFile(name, &d.blocked);
    return d;
  }

  void forget(std::string_view name) {
    auto it = domains_.find(name);
    if (it != domains_.end()) domains_.erase(it);
  }

  // Which domains a write takes.
  enum class Which {
    kOne,        // the one named
    kDirty,      // every domain with changes pending
    kLockedOut,  // those whose last write met another process's lock
  };

  // Writes the pending changes of the domains chosen over their files' current content; on
  // failure they stay pending. The folder's lock is waited for without the mutex (up to
  // `liveHolderSeconds` for a neighbour at work), so reads, and changes to memory, go on
  // meanwhile. A lock another process kept past its bound leaves the changes pending, and their
  // retry scheduled. Caller does not hold the mutex.
  bool write(Which which, std::string_view one, ErrorPtr* error,
             double liveHolderSeconds = kFileLockLiveHolderSeconds) {
    const auto chosen = [&](std::string_view name, const Domain& d) {
      switch (which) {
      case Which::kOne:
        return name == one && d.dirty();
      case Which::kDirty:
        return d.dirty();
      case Which::kLockedOut:
        return d.lockedOut && d.dirty();
      }
      return false;
    };
    auto& fm = FileManager::defaultManager();
    {
      std::lock_guard lock(mutex);
      bool any = false;
      for (auto& [name, d] : domains_) {
        if (!chosen(name, d)) continue;
        any = true;
        if (inMemory_ || root_.empty()) {
          d.pending.clear();
          d.replaceAll = false;
        }
      }
      if (!any || inMemory_ || root_.empty()) return true;
      // The state root above the preferences folder is made at most once, by the first write
      // that does not find it. One that was there and has been removed since (the state deleted
      // under the running process, a test's folder gone) is not brought back by a late write:
      // that write fails, and its changes stay pending.
      if (!fm.createDirectory(root_, !stateRootSeen_, error, 0700)) return false;
      stateRootSeen_ = true;
    }
    // This process's writers take turns here rather than at the folder's lock, which is for
    // other processes: one that holds it past its bound (stopped in its own write) leaves the
    // changes pending.
    std::lock_guard turn(writeMutex_);
    ErrorPtr lockError;
    const auto folderLock = fm.lockFolder(root_, &lockError, liveHolderSeconds);
    std::lock_guard lock(mutex);
    if (!folderLock) {
      const bool lockedOut = isLockHeldElsewhere(lockError);
      for (auto& [name, d] : domains_) {
        if (!chosen(name, d)) continue;
        if (lockedOut && !d.lockedOut) {
          Log::cached("com.lumora.platform", "preferences")
              ->debug("Preferences domain " + name + ": " + lockError->localizedDescription() +
                      "; the changes stay pending and are written once it is free");
        }
        // Another failure (the folder gone, or something else in its place) waits for the
        // domain's next write.
        if (lockedOut) d.lockedOut = true;
        noteLockedOut(name, d);
      }
      if (lockedOut) scheduleRetry();
      if (error) *error = std::move(lockError);
      return false;
    }
    bool ok = true;
    bool anyLockedOut = false;
    for (auto& [name, d] : domains_) {
      if (chosen(name, d)) {
        d.lockedOut = false;
        ok = storeLocked(name, d, error) && ok;
        noteLockedOut(name, d);
      }
      anyLockedOut = anyLockedOut || (d.lockedOut && d.dirty());
    }
    if (!anyLockedOut) retryDelay_ = kFirstRetryDelay;
    return ok;
  }

  // For the exit: the changes still kept out by another process's lock, a domain each, read
  // without the store's mutex (a write stuck in the kernel may hold it).
  std::vector<std::string> lockedOutChanges() const {
    std::lock_guard lock(lockedOutMutex_);
    std::vector<std::string> left;
    for (const auto& [name, described] : lockedOut_)
      left.push_back(described);
    return left;
  }

  // Writes pending domains and re-reads the others. Caller does not hold the mutex.
  bool synchronize(ErrorPtr* error) {
    const bool ok = write(Which::kDirty, {}, error);
    // In memory, there is nothing else to read.
    if (inMemory_ || root_.empty()) return ok;
    std::lock_guard lock(mutex);
    for (auto& [name, d] : domains_) {
      if (d.dirty()) continue;
      d = Domain{};
      d.values = readFile(name, &d.blocked);
      noteLockedOut(name, d);
    }
    return ok;
  }

  // Where the retries of changes kept out run, off the callers' threads; the exit's last try
  // too, so that the exit waits for it no longer than its bound.
  static const QueuePtr& retryQueue() {
    static const auto* const queue = new QueuePtr(makeSerialQueue("com.lumora.preferences.retry"));
    return *queue;
  }

 private:
  // The first retry of changes kept out comes this soon; each one that meets the lock again
  // waits twice as long, up to kLastRetryDelay, so they are written within about half a second
  // of the lock going.
  static constexpr double kFirstRetryDelay = 0.1;
  static constexpr double kLastRetryDelay = 0.5;

  // Writes one domain's pending changes over the file's current content, under the folder's
  // lock. Caller holds the mutex.
  bool storeLocked(std::string_view name, Domain& d, ErrorPtr* error) {
    const std::string path = pathFor(name);
    auto& fm = FileManager::defaultManager();
    // Read even when the whole domain is replaced: a file that is damaged is kept aside first,
    // and one that cannot be read is not written over.
    ValueMap onDisk = readFile(name, &d.blocked);
    ValueMap merged = d.replaceAll ? d.values : std::move(onDisk);
    if (d.blocked) {
      if (error) {
        *error = foundationError(
            kFileWriteUnknownError,
            "the domain's file cannot be read, or kept aside, and is left untouched", path);
      }
      return false;
    }
    for (const auto& [key, value] : d.pending) {
      if (value) {
        merged[key] = *value;
      } else {
        merged.erase(key);
      }
    }
    bool ok = false;
    if (merged.empty()) {
      ok = !fm.fileExists(path) || fm.removeItem(path, error);
    } else {
      auto data = dataFromPropertyList(Value(merged), PropertyListFormat::Binary, error);
      ok = data && fm.writeAtomically(path, *data, error, 0600);
    }
    if (ok) {
      d.values = std::move(merged);
      d.pending.clear();
      d.replaceAll = false;
    }
    return ok;
  }

  // Keeps the exit's list of changes kept out up to date for the domain. Caller holds the mutex.
  void noteLockedOut(const std::string& name, const Domain& d) {
    std::lock_guard lock(lockedOutMutex_);
    if (d.lockedOut && d.dirty()) {
      lockedOut_[name] = describeChanges(name, d);
    } else {
      lockedOut_.erase(name);
    }
  }

  // Asks the retry queue to write the changes kept out, once, after the current delay. Caller
  // holds the mutex.
  void scheduleRetry() {
    if (retryScheduled_) return;
    retryScheduled_ = true;
    const double delay = retryDelay_;
    retryDelay_ = std::min(retryDelay_ * 2, kLastRetryDelay);
    std::weak_ptr<PreferencesStore> weak = weak_from_this();
    retryQueue()->asyncAfter(delay, [weak] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mutex);
        self->retryScheduled_ = false;
      }
      // Met again, the lock schedules the next retry.
      self->write(Which::kLockedOut, {}, nullptr);
    });
  }

  // The file's dictionary; empty when there is no file. A damaged file is moved aside; one that
  // cannot be read at all, or that could not be moved, sets `blocked` and is never written over
  // while it is there. The line for such a file is said once, however often it is read again.
  ValueMap readFile(std::string_view name, bool* blocked) {
    *blocked = false;
    std::string path = pathFor(name);
    if (path.empty()) return {};
    auto read = readStoredPropertyList(path, [](const Value& v) {
      return v.isMap() ? std::string() : std::string("its root is not a dictionary");
    });
    auto said = refusedSaid_.find(name);
    if (read.outcome == StoredFileRead::Outcome::kRead ||
        read.outcome == StoredFileRead::Outcome::kAbsent) {
      if (said != refusedSaid_.end()) refusedSaid_.erase(said);
      return read.outcome == StoredFileRead::Outcome::kRead ? std::move(read.value.asMap())
                                                            : ValueMap();
    }
    *blocked = read.refused();
    if (!read.refused() || said == refusedSaid_.end() || !isSameFile(said->second, read.file)) {
      Log::cached("com.lumora.platform", "preferences")
          ->error("Preferences domain " + std::string(name) + ": " + read.message);
    }
    if (read.refused()) {
      refusedSaid_[std::string(name)] = read.file;
    } else if (said != refusedSaid_.end()) {
      refusedSaid_.erase(said);
    }
    return {};
  }

  // "<domain> (\"key\", ...)", or "<domain> (the whole domain)"; keys are cut short (at a
  // character's start) and their control characters shown as "?", and past ten only their number
  // is said.
  static std::string describeChanges(std::string_view name, const Domain& d) {
    std::string text = std::string(name) + " (";
    if (d.replaceAll) return text + "the whole domain)";
    constexpr std::size_t kKeysNamed = 10;
    constexpr std::size_t kKeyBytes = 64;
    std::size_t named = 0;
    for (const auto& [key, value] : d.pending) {
      if (named == kKeysNamed) break;
      std::string shown = key.isString() ? key.asString() : "?";
      if (shown.size() > kKeyBytes) {
        std::size_t cut = kKeyBytes;
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80)
          --cut;
        shown.resize(cut);
      }
      for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
      }
      text += (named++ ? ", \"" : "\"") + shown + "\"";
    }
    if (d.pending.size() > named)
      text += " and " + std::to_string(d.pending.size() - named) + " more";
    return text + ")";
  }

  std::string applicationDomain_;
  std::string root_;
  bool inMemory_;
  // Whether the folder holding root_ was there when the store started, or the store made it
  // since. Guarded by mutex.
  bool stateRootSeen_ = false;
  std::map<std::string, Domain, std::less<>> domains_;
  // The file each domain refused last, as it was when its line was said. Guarded by mutex.
  std::map<std::string, FileStatus, std::less<>> refusedSaid_;
  // Held by a write from before it waits for the folder's lock until it is done: one writer of
  // this process at a time.
  std::mutex writeMutex_;
  // The retry of changes kept out: whether one is scheduled, and its delay. Guarded by mutex.
  bool retryScheduled_ = false;
  double retryDelay_ = kFirstRetryDelay;
  // The changes kept out, described a domain each (describeChanges). Written under mutex, then
  // lockedOutMutex_ (taken last, never held while anything else is); read under it alone.
  mutable std::mutex lockedOutMutex_;
  std::map<std::string, std::string> lockedOut_;
};

namespace {

// Never destroyed (nor the standard object below): a queue thread finishing its work while the
// process exits may still read preferences.
std::mutex& sharedMutex() {
  static auto* const m = new std::mutex();
  return *m;
}

std::shared_ptr<PreferencesStore>& sharedSlot() {
  static auto* const slot = new std::shared_ptr<PreferencesStore>();
  return *slot;
}

std::shared_ptr<PreferencesStore> sharedStore() {
  std::lock_guard lock(sharedMutex());
  auto& slot = sharedSlot();
  if (!slot) {
    std::string app = Bundle::main()->bundleIdentifier().value_or(kDefaultBundleIdentifier);
    slot = std::make_shared<PreferencesStore>(
        std::move(app),
        FileManager::defaultManager().pathForDirectory(SearchPathDirectory::Preferences), false);
  }
  return slot;
}

bool validDomainName(std::string_view name) {
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  for (char c : name) {
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

const char* skipSpace(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
    ++p;
  return p;
}

std::int64_t clampToInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

// The leading decimal number of a string ("  -3.5e2xyz" is -350); 0 when there is none.
double scanDouble(const std::string& s) {
  const char* p = skipSpace(s.data(), s.data() + s.size());
  const char* end = s.data() + s.size();
  if (p < end && *p == '+') ++p;
  double d = 0;
  auto res = std::from_chars(p, end, d, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    return (p < end && *p == '-') ? -HUGE_VAL : HUGE_VAL;
  }
  return res.ec == std::errc() ? d : 0;
}

std::int64_t scanInteger(const std::string& s) {
  const char* end = s.data() + s.size();
  const char* p = skipSpace(s.data(), end);
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  std::int64_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    int digit = *p - '0';
    if (v > (INT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
    v = v * 10 + digit;
  }
  return negative ? -v : v;
}

// Whether `v` (a property-list value) fits in `limit` bytes of binary property list; else the
// error says what is too large.
bool withinLimit(const Value& v, std::uint64_t limit, const std::string& what, ErrorPtr* error) {
  auto data = dataFromPropertyList(v, PropertyListFormat::Binary, error);
  if (!data) return false;
  if (data->size() <= limit) return true;
  if (error) {
    *error = foundationError(kPropertyListWriteInvalidError,
                             "Cannot store " + what + ": it takes " + std::to_string(data->size()) +
                                 " bytes, more than the limit of " + std::to_string(limit));
  }
  return false;
}

std::string numberText(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

}  // namespace

bool stringBoolValue(const std::string& s) {
  const char* end = s.data() + s.size();
  const char* p = skipSpace(s.data(), end);
  if (p < end && (*p == '+' || *p == '-')) ++p;
  while (p < end && *p == '0')
    ++p;
  if (p >= end) return false;
  char c = *p;
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

Preferences::Preferences(std::shared_ptr<PreferencesStore> store, std::string domain)
    : store_(std::move(store)), domain_(std::move(domain)) {}

std::shared_ptr<Preferences> Preferences::standard() {
  // One shared object per store, so that a test store swap is seen by later callers.
  static auto* const m = new std::mutex();
  static auto* const instance = new std::shared_ptr<Preferences>();
  auto store = sharedStore();
  std::lock_guard lock(*m);
  if (!*instance || (*instance)->store_ != store) {
    *instance = std::make_shared<Preferences>(store, store->applicationDomain());
  }
  return *instance;
}

std::shared_ptr<Preferences> Preferences::withSuiteName(std::string_view suiteName) {
  auto store = sharedStore();
  if (suiteName.empty()) return std::make_shared<Preferences>(store, store->applicationDomain());
  if (suiteName == store->applicationDomain() || suiteName == kGlobalPreferencesDomain ||
      !validDomainName(suiteName)) {
    return nullptr;
  }
  return std::make_shared<Preferences>(store, std::string(suiteName));
}

std::string Preferences::applicationDomain() {
  return sharedStore()->applicationDomain();
}

std::string Preferences::pathForDomain(std::string_view domain) {
  return validDomainName(domain) ? sharedStore()->pathFor(domain) : std::string();
}

void Preferences::forgetDomain(std::string_view domain) {
  auto store = sharedStore();
  std::lock_guard lock(store->mutex);
  store->forget(domain);
}

Value Preferences::objectForKey(std::string_view key) const {
  Value k(key);
  std::lock_guard lock(store_->mutex);
  for (std::string_view name :
       {std::string_view(domain_), std::string_view(kGlobalPreferencesDomain)}) {
    const auto& values = store_->domain(name).values;
    if (auto it = values.find(k); it != values.end()) return it->second;
  }
  if (auto it = store_->registered.find(k); it != store_->registered.end()) return it->second;
  return Value();
}

std::int64_t Preferences::integerForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto i = v.ifInt()) return *i;
  if (auto d = v.ifDouble()) return clampToInt64(*d);
  if (auto b = v.ifBool()) return *b ? 1 : 0;
  if (auto s = v.ifString()) return scanInteger(*s);
  return 0;
}

double Preferences::doubleForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto i = v.ifInt()) return static_cast<double>(*i);
  if (auto d = v.ifDouble()) return *d;
  if (auto b = v.ifBool()) return *b ? 1 : 0;
  if (auto s = v.ifString()) return scanDouble(*s);
  return 0;
}

float Preferences::floatForKey(std::string_view key) const {
  return static_cast<float>(doubleForKey(key));
}

bool Preferences::boolForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto b = v.ifBool()) return *b;
  if (auto i = v.ifInt()) return *i != 0;
  if (auto d = v.ifDouble()) return *d != 0;
  if (auto s = v.ifString()) return stringBoolValue(*s);
  return false;
}

std::optional<std::string> Preferences::stringForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto s = v.ifString()) return *s;
  if (auto i = v.ifInt()) return std::to_string(*i);
  if (auto d = v.ifDouble()) return numberText(*d);
  if (auto b = v.ifBool()) return std::string(*b ? "1" : "0");
  return std::nullopt;
}

std::optional<ValueList> Preferences::arrayForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto l = v.ifList()) return *l;
  return std::nullopt;
}

std::optional<std::vector<std::string>> Preferences::stringArrayForKey(std::string_view key) const {
  auto list = arrayForKey(key);
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& item : *list) {
    if (!item.isString()) return std::nullopt;
    out.push_back(item.asString());
  }
  return out;
}

std::optional<ValueMap> Preferences::dictionaryForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto m = v.ifMap()) return *m;
  return std::nullopt;
}

std::optional<Bytes> Preferences::dataForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto b = v.ifBytes()) return *b;
  return std::nullopt;
}

bool Preferences::setObject(std::string_view key, const Value& value, ErrorPtr* error) {
  const std::string what = "the value for \"" + std::string(key) + "\"";
  if (!value.isNull()) {
    if (auto problem = propertyListProblem(value); !problem.empty()) {
      if (error) {
        *error = foundationError(kPropertyListWriteInvalidError,
                                 "Cannot store " + what + ": " + problem);
      }
      return false;
    }
    if (!withinLimit(Value::map({{key, value}}), kPreferencesMaxValueBytes, what, error)) {
      return false;
    }
  }
  {
    std::lock_guard lock(store_->mutex);
    auto& d = store_->domain(domain_);
    Value k(key);
    if (!value.isNull()) {
      ValueMap after = d.values;
      after[k] = value;
      if (!withinLimit(Value(std::move(after)), kPreferencesMaxDomainBytes,
                       "domain " + domain_ + " with " + what, error)) {
        return false;
      }
    }
    if (value.isNull()) {
      if (d.values.erase(k) == 0 && !d.dirty()) return true;
      d.pending[k] = std::nullopt;
    } else {
      auto it = d.values.find(k);
      if (it != d.values.end() && it->second == value && !d.dirty()) return true;
      d.values[k] = value;
      d.pending[k] = value;
    }
  }
  return store_->write(PreferencesStore::Which::kOne, domain_, error);
}

void Preferences::registerDefaults(const ValueMap& defaults) {
  std::lock_guard lock(store_->mutex);
  for (const auto& [k, v] : defaults)
    store_->registered[k] = v;
}

ValueMap Preferences::dictionaryRepresentation() const {
  std::lock_guard lock(store_->mutex);
  ValueMap out = store_->registered;
  for (std::string_view name :
       {std::string_view(kGlobalPreferencesDomain), std::string_view(domain_)}) {
    for (const auto& [k, v] : store_->domain(name).values)
      out[k] = v;
  }
  return out;
}

std::vector<std::string> Preferences::keys() const {
  std::lock_guard lock(store_->mutex);
  std::vector<std::string> out;
  for (const auto& [k, v] : store_->domain(domain_).values) {
    if (k.isString()) out.push_back(k.asString());
  }
  return out;
}

std::optional<ValueMap> Preferences::persistentDomainForName(std::string_view domain) const {
  if (!validDomainName(domain)) return std::nullopt;
  std::lock_guard lock(store_->mutex);
  const auto& values = store_->domain(domain).values;
  if (values.empty()) return std::nullopt;
  return values;
}

bool Preferences::setPersistentDomain(const ValueMap& values, std::string_view domain,
                                      ErrorPtr* error) {
  if (!validDomainName(domain)) {
    if (error) *error = foundationError(kFileWriteUnknownError, "invalid domain name");
    return false;
  }
  if (auto problem = propertyListProblem(Value(values)); !problem.empty()) {
    if (error) *error = foundationError(kPropertyListWriteInvalidError, problem);
    return false;
  }
  if (!withinLimit(Value(values), kPreferencesMaxDomainBytes, "domain " + std::string(domain),
                   error)) {
    return false;
  }
  {
    std::lock_guard lock(store_->mutex);
    auto& d = store_->domain(domain);
    d.values = values;
    d.pending.clear();
    d.replaceAll = true;
  }
  return store_->write(PreferencesStore::Which::kOne, domain, error);
}

bool Preferences::removePersistentDomainForName(std::string_view domain, ErrorPtr* error) {
  return setPersistentDomain({}, domain, error);
}

bool Preferences::synchronize(ErrorPtr* error) {
  return store_->synchronize(error);
}

std::vector<std::string> Preferences::changesLockedOutAtExit(double deadline) {
  auto store = sharedStore();
  struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;  // guarded by mutex
  };
  auto outcome = std::make_shared<Outcome>();
  // Every domain kept out is tried in one write, under one wait for the folder's lock, which the
  // exit's bound ends (setFileLockWaitsEndBy). It runs on the retry queue: the store's mutex may
  // be held by a write stuck in the kernel (a state root that stopped taking writes), and the
  // exit does not wait for it past the deadline either.
  PreferencesStore::retryQueue()->async([store, outcome] {
    store->write(PreferencesStore::Which::kLockedOut, {}, nullptr);
    {
      std::lock_guard lock(outcome->mutex);
      outcome->done = true;
    }
    outcome->cv.notify_all();
  });
  {
    AllowMainLoopWait drain(MainLoopWait::ExitDrain);
    LUMORA_CHECK_MAY_BLOCK("preferences written at exit");
    std::unique_lock lock(outcome->mutex);
    // A floor, so a write that needs no wait is still made when the drain before took the bound.
    waitOnClock(lock, outcome->cv, std::max(deadline - Clock::current().uptime(), 0.1),
                [&] { return outcome->done; });
  }
  return store->lockedOutChanges();
}

ScopedPreferencesForTesting::ScopedPreferencesForTesting(std::string applicationDomain,
                                                         std::string root) {
  auto store = std::make_shared<PreferencesStore>(std::move(applicationDomain), root, root.empty());
  std::lock_guard lock(sharedMutex());
  previous_ = std::move(sharedSlot());
  sharedSlot() = std::move(store);
}

ScopedPreferencesForTesting::~ScopedPreferencesForTesting() {
  std::lock_guard lock(sharedMutex());
  sharedSlot() = std::move(previous_);
}

}  // namespace platform
