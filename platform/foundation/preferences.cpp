#include "platform/foundation/preferences.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <vector>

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

namespace {

// A mutex handed over in the order it was asked for. The retry of changes held takes the store's
// again after each domain it writes: with a plain mutex it would mostly take it back before a
// waiting read had woken, and keep the reads out for its whole run.
class FairMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;     // guarded by mutex_
  std::uint64_t serving_ = 0;  // guarded by mutex_
};

}  // namespace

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
    // Held: the folder's lock (another process's, or this process's other writer, which waits
    // for it) kept the changes out, and they were answered as written. The retry
    // (retryQueue()) writes them, or the exit's last try. Set only while the domain is dirty.
    bool held = false;
    // Whose lock kept them out was said (once while held, even when held first for this
    // process's other writer).
    bool holderSaid = false;
    // Keys whose held change the caller keeps somewhere else as well (setChangeKeptElsewhere):
    // the exit's list leaves them out. Emptied once the changes are written.
    std::set<Value> keptElsewhere;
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

  // Guards the domains, `registered` and the write's bookkeeping; taken in the order asked for.
  // Held while one domain's file is read or written, never while another process's lock on the
  // folder, or the writer turn, is waited for. Taken while the writer turn is held (turnMutex_
  // itself is never held with it), and before lockedOutMutex_.
  FairMutex mutex;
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

  // Caller holds the mutex.
  void forget(std::string_view name) {
    auto it = domains_.find(name);
    if (it == domains_.end()) return;
    domains_.erase(it);
    std::lock_guard lock(lockedOutMutex_);
    if (auto said = lockedOut_.find(std::string(name)); said != lockedOut_.end())
      lockedOut_.erase(said);
  }

  // Which domains a caller's write takes.
  enum class Which {
    kOne,    // the one named
    kDirty,  // every domain with changes pending
  };

  // A caller's write, from any thread: the pending changes of the domains chosen, written over
  // their files' current content, one domain per hold of the mutex. The writer turn and the
  // folder's lock are waited for (without the mutex, so reads go on) within one short bound,
  // kFileLockWaitSeconds, whoever holds them: what they keep out is held, answered as written
  // (true), and written by the retry. So is every change made while changes are held: it joins
  // them without a wait. False (with the error) only for what the file system refuses; those
  // changes stay pending for the domain's next write. Caller does not hold the mutex.
  bool write(Which which, std::string_view one, ErrorPtr* error) {
    const auto chosen = [&](std::string_view name, const Domain& d) {
      return d.dirty() && (which == Which::kDirty || name == one);
    };
    std::vector<std::string> names;
    {
      std::lock_guard lock(mutex);
      for (auto& [name, d] : domains_) {
        if (!chosen(name, d)) continue;
        names.push_back(name);
        if (inMemory_ || root_.empty()) {
          d.pending.clear();
          d.replaceAll = false;
        }
      }
      if (names.empty() || inMemory_ || root_.empty()) return true;
      if (ended_) return endedError(error);
      if (anyHeldLocked()) {
        holdLocked(names, {});
        return true;
      }
      if (!prepareFolderLocked(error)) return false;
    }
    Clock& clock = Clock::current();
    const double until = clock.uptime() + kFileLockWaitSeconds;
    WriterTurn turn(*this, kFileLockWaitSeconds);
    if (!turn) {
      std::lock_guard lock(mutex);
      holdLocked(names, "another write of this process is waiting for the folder's lock");
      return true;
    }
    ErrorPtr lockError;
    const auto folderLock = FileManager::defaultManager().lockFolder(
        root_, &lockError, std::max(until - clock.uptime(), 0.0));
    if (!folderLock) {
      if (isLockHeldElsewhere(lockError)) {
        std::lock_guard lock(mutex);
        holdLocked(names, lockError->localizedDescription(), /*holderKnown=*/true);
        return true;
      }
      // The folder gone, or something else in its place: the changes wait for the domain's next
      // write.
      if (error) *error = std::move(lockError);
      return false;
    }
    bool ok = true;
    for (const auto& name : names) {
      std::lock_guard lock(mutex);
      if (ended_) return endedError(error);
      const auto it = domains_.find(name);
      if (it == domains_.end() || !chosen(it->first, it->second)) continue;
      ok = storeDomainLocked(it->first, it->second, error) && ok;
    }
    return ok;
  }

  // The retry of the changes held, on retryQueue(): it waits for the writer turn, then for the
  // folder's lock, a neighbour at work up to `liveHolderSeconds` (the exit's own try: none), and
  // writes the held domains one per hold of the mutex, those held meanwhile included, so reads and
  // callers' changes go on between them. Kept out again, it schedules the next retry.
  void writeHeld(double liveHolderSeconds) {
    {
      std::lock_guard lock(mutex);
      if (ended_ || !anyHeldLocked()) return;
      ErrorPtr error;
      if (!prepareFolderLocked(&error)) {
        unholdLocked(error);
        return;
      }
    }
    // A caller holds the turn no longer than its short bound and one domain's write.
    WriterTurn turn(*this, std::max(liveHolderSeconds, kFileLockWaitSeconds));
    if (!turn) {
      std::lock_guard lock(mutex);
      scheduleRetryLocked();
      return;
    }
    ErrorPtr lockError;
    const auto folderLock =
        FileManager::defaultManager().lockFolder(root_, &lockError, liveHolderSeconds);
    if (!folderLock) {
      std::lock_guard lock(mutex);
      if (isLockHeldElsewhere(lockError)) {
        scheduleRetryLocked();
      } else {
        unholdLocked(lockError);
      }
      return;
    }
    for (;;) {
      std::lock_guard lock(mutex);
      if (ended_) return;
      const auto it = std::find_if(domains_.begin(), domains_.end(),
                                   [](const auto& entry) { return entry.second.held; });
      if (it == domains_.end()) {
        retryDelay_ = kFirstRetryDelay;
        return;
      }
      ErrorPtr error;
      if (!storeDomainLocked(it->first, it->second, &error)) {
        Log::cached("com.lumora.platform", "preferences")
            ->error("Preferences domain " + it->first +
                    ": the changes held for the folder's lock cannot be written: " +
                    (error ? error->localizedDescription() : std::string("unknown error")) +
                    "; they stay pending for the domain's next write");
      }
    }
  }

  // For the exit: the changes still held, a domain each, but for what their callers keep
  // elsewhere too; read without the store's mutex (a write stuck in the kernel may hold it).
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
      noteHeldLocked(name, d);
    }
    return ok;
  }

  // Whether `key`'s change in the domain is held. Caller holds the mutex.
  bool heldLocked(std::string_view name, const Value& key) {
    const Domain& d = domain(name);
    return d.held && (d.replaceAll || d.pending.count(key) > 0);
  }

  // The caller keeps the held change of `key` elsewhere too. Caller holds the mutex.
  void keptElsewhereLocked(std::string_view name, const Value& key) {
    Domain& d = domain(name);
    if (!d.held || d.replaceAll || d.pending.count(key) == 0) return;
    d.keptElsewhere.insert(key);
    noteHeldLocked(std::string(name), d);
  }

  // No retry is made from now on: the exit's last try was the last (tries already under way
  // go on).
  void endRetries() { retriesEnded_ = true; }
  // Nothing is written from now on, by a try under way or any later one: the store was replaced
  // (tests), or the exit's last try outlived its bound. With `waitForWrite`, a domain's write
  // under way ends first.
  void end(bool waitForWrite) {
    retriesEnded_ = true;
    ended_ = true;
    if (waitForWrite) {
      std::lock_guard lock(mutex);
    }
  }

  // Where the retries of changes held run, off the callers' threads; the exit's last try too, so
  // that the exit waits for it no longer than its bound.
  static const QueuePtr& retryQueue() {
    static const auto* const queue = new QueuePtr(makeSerialQueue("com.lumora.preferences.retry"));
    return *queue;
  }

 private:
  // The first retry of changes held comes this soon; each one that is kept out again waits twice
  // as long, up to kLastRetryDelay. A retry waits for a neighbour at work itself, so what it holds
  // is written as soon as that neighbour lets go.
  static constexpr double kFirstRetryDelay = 0.1;
  static constexpr double kLastRetryDelay = 0.5;

  // This process's writers take turns here rather than at the folder's lock, which is for other
  // processes; the retry holds its turn while it waits for a neighbour at work, so a caller waits
  // for it only within its bound, on the clock.
  class WriterTurn {
   public:
    WriterTurn(PreferencesStore& store, double seconds) : store_(store) {
      std::unique_lock lock(store_.turnMutex_);
      if (store_.turnTaken_) {
        // A caller on the main loop waits within its short bound, as for the folder's lock.
        AllowMainLoopWait bounded(MainLoopWait::BoundedAnswer);
        LUMORA_CHECK_MAY_BLOCK("preferences writer turn");
        if (!waitOnClock(lock, store_.turnFreed_, seconds, [&] { return !store_.turnTaken_; }))
          return;
      }
      store_.turnTaken_ = taken_ = true;
    }
    ~WriterTurn() {
      if (!taken_) return;
      {
        std::lock_guard lock(store_.turnMutex_);
        store_.turnTaken_ = false;
      }
      store_.turnFreed_.notify_all();
    }
    WriterTurn(const WriterTurn&) = delete;
    WriterTurn& operator=(const WriterTurn&) = delete;
    explicit operator bool() const { return taken_; }

   private:
    PreferencesStore& store_;
    bool taken_ = false;
  };

  static bool endedError(ErrorPtr* error) {
    if (error) {
      *error = foundationError(kFileWriteUnknownError,
                               "the preferences store has ended: nothing more is written");
    }
    return false;
  }

  // Whether changes are held. Caller holds the mutex.
  bool anyHeldLocked() const {
    return std::any_of(domains_.begin(), domains_.end(),
                       [](const auto& entry) { return entry.second.held; });
  }

  // Makes the preferences folder when it is missing, for a write. The state root above it is made
  // at most once, by the first write that does not find it. One that was there and has been
  // removed since (the state deleted under the running process, a test's folder gone) is not
  // brought back by a late write: that write fails, and its changes stay pending. Caller holds
  // the mutex.
  bool prepareFolderLocked(ErrorPtr* error) {
    if (ended_) return endedError(error);
    if (!FileManager::defaultManager().createDirectory(root_, !stateRootSeen_, error, 0700))
      return false;
    stateRootSeen_ = true;
    return true;
  }

  // Holds the changes of the domains named (those still pending), said at debug level with `why`
  // (none for changes joining those held) once a domain, and once more when `holderKnown` names
  // the lock's holder for the first time, and schedules their retry. Caller holds the mutex.
  void holdLocked(const std::vector<std::string>& names, const std::string& why,
                  bool holderKnown = false) {
    for (const auto& name : names) {
      const auto it = domains_.find(name);
      if (it == domains_.end() || !it->second.dirty()) continue;
      Domain& d = it->second;
      if (!why.empty() && (holderKnown ? !d.holderSaid : !d.held)) {
        Log::cached("com.lumora.platform", "preferences")
            ->debug("Preferences domain " + name + ": " + why +
                    "; the changes are held and written once it is free");
        d.holderSaid = d.holderSaid || holderKnown;
      }
      d.held = true;
      noteHeldLocked(name, d);
    }
    scheduleRetryLocked();
  }

  // The held changes cannot be written for a reason of the file system's (the folder gone, or
  // something else in its place): they stay pending for each domain's next write, as a refused
  // write's do. Caller holds the mutex.
  void unholdLocked(const ErrorPtr& error) {
    for (auto& [name, d] : domains_) {
      if (!d.held) continue;
      Log::cached("com.lumora.platform", "preferences")
          ->error("Preferences domain " + name +
                  ": the changes held for the folder's lock cannot be written: " +
                  (error ? error->localizedDescription() : std::string("unknown error")) +
                  "; they stay pending for the domain's next write");
      d.held = false;
      d.holderSaid = false;
      d.keptElsewhere.clear();
      noteHeldLocked(name, d);
    }
  }

  // One domain's write, under the folder's lock: held no more, whatever comes of it. Caller holds
  // the mutex.
  bool storeDomainLocked(const std::string& name, Domain& d, ErrorPtr* error) {
    d.held = false;
    d.holderSaid = false;
    d.keptElsewhere.clear();
    const bool ok = storeLocked(name, d, error);
    noteHeldLocked(name, d);
    return ok;
  }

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

  // Keeps the exit's list of changes held up to date for the domain. Caller holds the mutex.
  void noteHeldLocked(const std::string& name, const Domain& d) {
    auto described = d.held && d.dirty() ? describeChanges(name, d) : std::nullopt;
    std::lock_guard lock(lockedOutMutex_);
    if (described) {
      lockedOut_[name] = std::move(*described);
    } else {
      lockedOut_.erase(name);
    }
  }

  // Asks the retry queue to write the changes held, once, after the current delay. Caller holds
  // the mutex.
  void scheduleRetryLocked() {
    if (retryScheduled_ || retriesEnded_) return;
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
      if (self->retriesEnded_) return;
      // Kept out again, it schedules the next retry.
      self->writeHeld(kFileLockLiveHolderSeconds);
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
  // is said. Keys kept elsewhere are left out; none when that leaves nothing.
  static std::optional<std::string> describeChanges(std::string_view name, const Domain& d) {
    std::string text = std::string(name) + " (";
    if (d.replaceAll) return text + "the whole domain)";
    constexpr std::size_t kKeysNamed = 10;
    constexpr std::size_t kKeyBytes = 64;
    std::size_t named = 0;
    std::size_t left = 0;
    for (const auto& [key, value] : d.pending) {
      if (d.keptElsewhere.count(key)) continue;
      ++left;
      if (named == kKeysNamed) continue;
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
    if (left == 0) return std::nullopt;
    if (left > named) text += " and " + std::to_string(left - named) + " more";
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
  // The writer turn (WriterTurn): taken by one write of this process at a time, from before it
  // waits for the folder's lock until it is done. Never held with the mutex.
  std::mutex turnMutex_;
  std::condition_variable turnFreed_;
  bool turnTaken_ = false;  // guarded by turnMutex_
  // The retry of changes held: whether one is scheduled, and its delay. Guarded by mutex.
  bool retryScheduled_ = false;
  double retryDelay_ = kFirstRetryDelay;
  // Set without the mutex (the exit may not wait for it), read under it before every write.
  std::atomic<bool> retriesEnded_{false};
  std::atomic<bool> ended_{false};
  // The changes held, described a domain each (describeChanges). Written under mutex, then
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
    // A change its caller kept elsewhere is replaced by one it did not (yet).
    d.keptElsewhere.erase(k);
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
    d.keptElsewhere.clear();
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

bool Preferences::changeIsHeld(std::string_view key) const {
  std::lock_guard lock(store_->mutex);
  return store_->heldLocked(domain_, Value(key));
}

void Preferences::setChangeKeptElsewhere(std::string_view key) {
  std::lock_guard lock(store_->mutex);
  store_->keptElsewhereLocked(domain_, Value(key));
}

void Preferences::tryHeldChangesAtExitStart(double deadline) {
  PreferencesStore::retryQueue()->async([store = sharedStore(), deadline] {
    ExitsLastTry exitsTry(deadline);
    store->writeHeld(kFileLockWaitSeconds);
  });
}

std::vector<std::string> Preferences::changesLockedOutAtExit(double deadline) {
  auto store = sharedStore();
  struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;  // guarded by mutex
  };
  auto outcome = std::make_shared<Outcome>();
  // The last try: no retry follows it.
  store->endRetries();
  // Every domain held is tried under one take of the folder's lock, which waits for neighbours
  // that hold it in turn (their own exits' writes, say) up to the deadline, but for none of them
  // past the short bound. It runs on the retry queue, after the try at the exit's start: the
  // store's mutex may be held by a write stuck in the kernel (a state root that stopped taking
  // writes), and the exit does not wait for it past the deadline either.
  PreferencesStore::retryQueue()->async([store, outcome, deadline] {
    {
      ExitsLastTry lastTry(deadline);
      store->writeHeld(kFileLockWaitSeconds);
    }
    {
      std::lock_guard lock(outcome->mutex);
      outcome->done = true;
    }
    outcome->cv.notify_all();
  });
  bool done;
  {
    AllowMainLoopWait drain(MainLoopWait::ExitDrain);
    LUMORA_CHECK_MAY_BLOCK("preferences written at exit");
    std::unique_lock lock(outcome->mutex);
    // A floor, so a write that needs no wait is still made when the drain before took the bound.
    done = waitOnClock(lock, outcome->cv, std::max(deadline - Clock::current().uptime(), 0.1),
                       [&] { return outcome->done; });
  }
  // Outlived by the try, the bound ends the store: a try still under way writes no further
  // domain once it goes on, and makes no folder.
  if (!done) store->end(false);
  return store->lockedOutChanges();
}

ScopedPreferencesForTesting::ScopedPreferencesForTesting(std::string applicationDomain,
                                                         std::string root)
    : store_(std::make_shared<PreferencesStore>(std::move(applicationDomain), root, root.empty())) {
  std::lock_guard lock(sharedMutex());
  previous_ = std::move(sharedSlot());
  sharedSlot() = store_;
}

ScopedPreferencesForTesting::~ScopedPreferencesForTesting() {
  {
    std::lock_guard lock(sharedMutex());
    sharedSlot() = std::move(previous_);
  }
  // Its folder may go once the test ends: a retry, or a write through an object still holding
  // the store, must not make it again nor write into it.
  store_->end(true);
}

}  // namespace platform
