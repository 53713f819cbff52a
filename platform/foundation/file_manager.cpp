#include "platform/foundation/file_manager.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/main_loop_guard.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/foundation_errors.h"
#include "platform/log/log.h"

namespace platform {

namespace {

constexpr const char* kBackupExclusionAttribute = "user.lumora.excluded-from-backup";
// A temporary file this old is a stray even when a process with its writer's id is alive (the
// id was reused): no atomic write takes an hour.
constexpr double kStaleTemporaryFileAge = 3600;

void setError(ErrorPtr* out, ErrorPtr e) {
  if (out) *out = std::move(e);
}

// $XDG_<x>_HOME, or ~/<fallback>; empty when neither can be found.
std::string xdgDir(const Environment& env, const char* variable, const char* fallback) {
  std::string v = env.nonEmpty(variable).value_or(std::string());
  // Relative values are invalid by the XDG rules and are ignored.
  if (!v.empty() && v[0] == '/') return v;
  std::string home = env.homeDirectory();
  return home.empty() ? std::string() : joinPath(home, fallback);
}

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes `folder` and its missing parents, 0700 each. 0, or the errno with `at` the path it
// concerns and `made` telling whether making it failed (else looking at it did); ENOTDIR when
// something other than a folder is there.
int makeFolders(FileSystem& fs, const std::string& folder, std::string* at, bool* made) {
  FileStatus st;
  int err = fs.status(folder, true, &st);
  if (err == 0 && st.isDirectory) return 0;
  *at = folder;
  *made = false;
  if (err == 0) return ENOTDIR;
  // ENOTDIR: one of its parents is not a folder, which the walk up names.
  if (err != ENOENT && err != ENOTDIR) return err;
  const std::string parent = parentOf(folder);
  if (parent != folder) {
    if (int e = makeFolders(fs, parent, at, made)) return e;
  }
  *at = folder;
  err = fs.makeDirectory(folder, 0700);
  // Made meanwhile by another process, or a link to nothing is there.
  if (err == EEXIST) return fs.status(folder, true, &st) == 0 && st.isDirectory ? 0 : ENOTDIR;
  *made = true;
  return err;
}

// Why `folder` cannot hold the host's state, made now when missing; none when it can.
std::optional<std::string> unusableFolder(const std::string& folder) {
  auto fs = FileSystem::current();
  std::string at;
  bool made = false;
  if (int err = makeFolders(*fs, folder, &at, &made)) {
    const std::string which = at == folder ? std::string("it") : "\"" + at + "\"";
    if (err == ENOTDIR) return which + " is not a folder";
    return (made ? "cannot make " : "cannot look at ") + which + " (" + std::strerror(err) + ")";
  }
  if (int err = fs->checkWritable(folder))
    return std::string("this user may not write in it (") + std::strerror(err) + ")";
  return std::nullopt;
}

// Folders whose stray temporary files this process has already removed, so each is swept once.
struct SweptFolders {
  std::mutex mutex;
  std::set<std::string> folders;
};
SweptFolders& sweptFolders() {
  static auto* s = new SweptFolders;
  return *s;
}

}  // namespace

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/')
    out.pop_back();
  while (!b.empty() && b.front() == '/')
    b.remove_prefix(1);
  if (out != "/") out += '/';
  out += b;
  return out;
}

FileManager& FileManager::defaultManager() {
  static FileManager manager;
  return manager;
}

std::string FileManager::pathForDirectory(SearchPathDirectory which) const {
  const auto env = Environment::current();
  std::string home = env->nonEmpty("LUMORA_HOME").value_or(std::string());
  if (!home.empty()) {
    switch (which) {
    case SearchPathDirectory::Library:
      return home;
    case SearchPathDirectory::Preferences:
      return joinPath(home, "Preferences");
    case SearchPathDirectory::ApplicationSupport:
      return joinPath(home, "Application Support");
    case SearchPathDirectory::Documents:
      return joinPath(home, "Documents");
    case SearchPathDirectory::Caches:
      return joinPath(home, "Caches");
    case SearchPathDirectory::Keychains:
      return joinPath(home, "Keychains");
    case SearchPathDirectory::WebsiteData:
      return joinPath(home, "WebKit");
    case SearchPathDirectory::Temporary:
      return joinPath(home, "tmp");
    }
    return {};
  }
  auto under = [](std::string base, const char* sub) {
    return base.empty() ? base : joinPath(joinPath(base, "lumora"), sub);
  };
  switch (which) {
  case SearchPathDirectory::Library:
    return under(xdgDir(*env, "XDG_CONFIG_HOME", ".config"), "");
  case SearchPathDirectory::Preferences:
    return under(xdgDir(*env, "XDG_CONFIG_HOME", ".config"), "Preferences");
  case SearchPathDirectory::ApplicationSupport:
    return under(xdgDir(*env, "XDG_DATA_HOME", ".local/share"), "Application Support");
  case SearchPathDirectory::Documents:
    return under(xdgDir(*env, "XDG_DATA_HOME", ".local/share"), "Documents");
  case SearchPathDirectory::Caches:
    return under(xdgDir(*env, "XDG_CACHE_HOME", ".cache"), "");
  case SearchPathDirectory::Keychains:
    return under(xdgDir(*env, "XDG_DATA_HOME", ".local/share"), "Keychains");
  case SearchPathDirectory::WebsiteData:
    return under(xdgDir(*env, "XDG_DATA_HOME", ".local/share"), "WebKit");
  case SearchPathDirectory::Temporary: {
    std::string tmp = env->nonEmpty("TMPDIR").value_or(std::string());
    if (tmp.empty() || tmp[0] != '/') tmp = "/tmp";
    return joinPath(tmp, "lumora-" + std::to_string(getuid()));
  }
  }
  return {};
}

std::string FileManager::directory(SearchPathDirectory which, ErrorPtr* error) const {
  std::string path = pathForDirectory(which);
  if (path.empty()) {
    setError(error, foundationError(kFileNoSuchFileError, "no home directory for the user"));
    return {};
  }
  // The state root holds secrets (keychain) and private preferences: only the user may enter.
  if (which == SearchPathDirectory::WebsiteData || which == SearchPathDirectory::Caches) {
    // A page's cookies and stored data are as private as the keychain: a folder an earlier run
    // made with looser rights is tightened too.
    return createPrivateDirectory(path, error) ? path : std::string();
  }
  if (!createDirectory(path, true, error, 0700)) return {};
  if (which == SearchPathDirectory::Keychains || which == SearchPathDirectory::Temporary) {
    // A folder that existed before with looser rights is tightened, and one owned by someone
    // else (a shared /tmp) is refused.
    // Not following links: a symbolic link planted in a shared /tmp must not lead us into
    // another folder.
    auto fs = FileSystem::current();
    FileStatus st;
    if (int err = fs->status(path, false, &st)) {
      setError(error, fileErrorFromErrno(err, false, path, "Cannot inspect"));
      return {};
    }
    if (!st.isDirectory || st.owner != getuid()) {
      setError(error, foundationError(kFileWriteNoPermissionError,
                                      "directory is a link or belongs to another user", path));
      return {};
    }
    if ((st.permissions & 077) != 0) {
      if (int err = fs->changeMode(path, 0700)) {
        setError(error, fileErrorFromErrno(err, true, path, "Cannot protect"));
        return {};
      }
    }
  }
  return path;
}

std::optional<std::string> FileManager::prepareStateRoot() const {
  const auto env = Environment::current();
  if (auto root = env->nonEmpty("LUMORA_HOME")) {
    if (auto reason = unusableFolder(*root))
      return "the state root LUMORA_HOME=\"" + *root + "\" cannot be used: " + *reason;
    return std::nullopt;
  }
  // Where each kind of state goes without it (pathForDirectory): data, preferences, caches.
  static constexpr std::pair<const char*, const char*> kFolders[] = {
      {"XDG_DATA_HOME", ".local/share"},
      {"XDG_CONFIG_HOME", ".config"},
      {"XDG_CACHE_HOME", ".cache"}};
  for (const auto& [variable, fallback] : kFolders) {
    const std::string base = xdgDir(*env, variable, fallback);
    if (base.empty()) {
      return std::string("there is no state root: LUMORA_HOME and ") + variable +
             " are unset and the user has no home directory";
    }
    const std::string folder = joinPath(base, "lumora");
    if (auto reason = unusableFolder(folder)) {
      const auto given = env->nonEmpty(variable);
      const std::string source = given && given->front() == '/'
                                     ? std::string("from ") + variable + "=\"" + *given + "\""
                                     : std::string(variable) + "'s default, ~/" + fallback;
      return "the state folder \"" + folder + "\" (" + source + ") cannot be used: " + *reason;
    }
  }
  return std::nullopt;
}

bool FileManager::fileExists(const std::string& path, bool* isDirectory) const {
  FileStatus st;
  if (path.empty() || FileSystem::current()->status(path, true, &st) != 0) return false;
  if (isDirectory) *isDirectory = st.isDirectory;
  return true;
}

bool FileManager::createDirectory(const std::string& path, bool withIntermediates, ErrorPtr* error,
                                  std::uint32_t mode) const {
  if (path.empty()) {
    setError(error, foundationError(kFileNoSuchFileError, "empty path"));
    return false;
  }
  bool isDir = false;
  if (fileExists(path, &isDir)) {
    if (isDir) return true;
    setError(error, foundationError(kFileWriteFileExistsError, "a file is in the way", path));
    return false;
  }
  if (withIntermediates) {
    auto parent = std::filesystem::path(path).parent_path().string();
    if (!parent.empty() && parent != path && !createDirectory(parent, true, error, mode)) {
      return false;
    }
  }
  if (int err = FileSystem::current()->makeDirectory(path, mode); err != 0 && err != EEXIST) {
    setError(error, fileErrorFromErrno(err, true, path, "Cannot create directory"));
    return false;
  }
  return true;
}

bool FileManager::createPrivateDirectory(const std::string& path, ErrorPtr* error) const {
  if (!createDirectory(path, true, error, 0700)) return false;
  auto fs = FileSystem::current();
  FileStatus st;
  if (int err = fs->status(path, true, &st)) {
    setError(error, fileErrorFromErrno(err, false, path, "Cannot inspect"));
    return false;
  }
  if (!st.isDirectory) {
    setError(error, foundationError(kFileWriteFileExistsError, "a file is in the way", path));
    return false;
  }
  if ((st.permissions & 077) != 0) {
    if (int err = fs->changeMode(path, 0700)) {
      setError(error, fileErrorFromErrno(err, true, path, "Cannot protect"));
      return false;
    }
  }
  return true;
}

std::optional<FileAttributes> FileManager::attributesOfItem(const std::string& path,
                                                            ErrorPtr* error) const {
  FileStatus st;
  if (int err = FileSystem::current()->status(path, true, &st)) {
    setError(error, fileErrorFromErrno(err, false, path, "Cannot read attributes of"));
    return std::nullopt;
  }
  FileAttributes attrs;
  attrs.isDirectory = st.isDirectory;
  attrs.size = st.size;
  attrs.modificationDate = st.modificationDate;
  attrs.creationDate = st.creationDate;
  attrs.permissions = st.permissions;
  return attrs;
}

std::optional<std::vector<std::string>> FileManager::contentsOfDirectory(const std::string& path,
                                                                         ErrorPtr* error) const {
  std::vector<std::string> names;
  if (int err = FileSystem::current()->listDirectory(path, &names)) {
    setError(error, fileErrorFromErrno(err, false, path, "Cannot list"));
    return std::nullopt;
  }
  return names;
}

std::optional<Bytes> FileManager::contentsAtPath(const std::string& path, ErrorPtr* error,
                                                 std::uint64_t maxBytes, FileStatus* read) const {
  Bytes out;
  int err = FileSystem::current()->readFile(path, maxBytes, &out, read);
  if (err == EFBIG) {
    setError(error, foundationError(kFileReadTooLargeError, "file is too large", path));
    return std::nullopt;
  }
  if (err == EINVAL) {
    setError(error, foundationError(kFileReadUnknownError,
                                    "Cannot read \"" + path +
                                        "\": not a regular file (a FIFO, a socket or a device)",
                                    path));
    return std::nullopt;
  }
  if (err) {
    setError(error,
             fileErrorFromErrno(err, false, path, err == EISDIR ? "Cannot read" : "Cannot open"));
    return std::nullopt;
  }
  return out;
}

bool FileManager::writeAtomically(const std::string& path, std::string_view data, ErrorPtr* error,
                                  std::uint32_t mode) const {
  Bytes bytes(data.begin(), data.end());
  return writeAtomically(path, bytes, error, mode);
}

bool FileManager::writeAtomically(const std::string& path, const Bytes& data, ErrorPtr* error,
                                  std::uint32_t mode) const {
  if (path.empty() || path.back() == '/') {
    setError(error, foundationError(kFileNoSuchFileError, "no file name", path));
    return false;
  }
  removeStaleTemporaryFilesOnce(parentOf(path));
  if (int err = FileSystem::current()->writeFile(path, data, mode)) {
    setError(error, fileErrorFromErrno(err, true, path, "Cannot write"));
    return false;
  }
  return true;
}

bool FileManager::removeItem(const std::string& path, ErrorPtr* error) const {
  auto fs = FileSystem::current();
  FileStatus st;
  if (path.empty() || fs->status(path, false, &st) != 0) {
    setError(error, fileErrorFromErrno(ENOENT, true, path, "Cannot remove"));
    return false;
  }
  if (int err = fs->remove(path)) {
    setError(error, fileErrorFromErrno(err, true, path, "Cannot remove"));
    return false;
  }
  return true;
}

bool FileManager::moveItem(const std::string& from, const std::string& to, ErrorPtr* error) const {
  // One step: an entry made at `to` between a look and the rename is not replaced either.
  if (int err = FileSystem::current()->renameWithoutReplacing(from, to)) {
    setError(error, err == EEXIST ? fileErrorFromErrno(err, true, to, "Cannot move onto")
                                  : fileErrorFromErrno(err, true, from, "Cannot move"));
    return false;
  }
  return true;
}

namespace {

// A holder a wait gave up on, until the lock is taken again: its process (0 when it was not
// seen) and since when (uptime) it has been known to hold the lock.
struct LockRefusal {
  long pid = 0;
  double since = 0;
};

std::mutex& lockRefusalsMutex() {
  static auto* const mutex = new std::mutex();
  return *mutex;
}

// Guarded by lockRefusalsMutex().
std::map<std::string, LockRefusal>& lockRefusals() {
  static auto* const refusals = new std::map<std::string, LockRefusal>();
  return *refusals;
}

std::atomic<double>& lockWaitsEndBy() {
  static std::atomic<double> end{std::numeric_limits<double>::infinity()};
  return end;
}

thread_local bool tExitsLastTry = false;
thread_local double tExitsTryUntil = 0;

// The holder the exit's tries last saw holding a lock, and since when (uptime), across tries:
// one seen holding it for the short bound is given up on, by this try and the next. Guarded by
// lockRefusalsMutex().
LockRefusal& exitsHolder() {
  static LockRefusal holder{-1, 0};
  return holder;
}

// The end of the waits for this thread: the exit's own last try is bounded by the short bound
// instead.
double lockWaitsEndForThisThread() {
  return tExitsLastTry ? std::numeric_limits<double>::infinity() : lockWaitsEndBy().load();
}

// "480 ms", "2.5 s".
std::string durationText(double seconds) {
  if (seconds < 1) return std::to_string(static_cast<int>(seconds * 1000)) + " ms";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

}  // namespace

void setFileLockWaitsEndBy(std::optional<double> uptime) {
  auto& end = lockWaitsEndBy();
  if (!uptime) {
    end.store(std::numeric_limits<double>::infinity());
    std::lock_guard guard(lockRefusalsMutex());
    exitsHolder() = LockRefusal{-1, 0};
    return;
  }
  // The earliest end wins: the exit's bound, set after its start cut every wait, lifts nothing.
  double current = end.load();
  while (*uptime < current && !end.compare_exchange_weak(current, *uptime)) {
  }
}

ExitsLastTry::ExitsLastTry(double until)
    : previous_(tExitsLastTry), previousUntil_(tExitsTryUntil) {
  tExitsLastTry = true;
  tExitsTryUntil = until;
}

ExitsLastTry::~ExitsLastTry() {
  tExitsLastTry = previous_;
  tExitsTryUntil = previousUntil_;
}

void endFileLockWaits() {
  // Before any uptime of any clock: every wait ends at its next look, and later ones at once.
  setFileLockWaitsEndBy(-std::numeric_limits<double>::infinity());
}

bool fileLockWaitsHaveEnded() {
  return lockWaitsEndBy().load() <= Clock::current().uptime();
}

std::unique_ptr<FileLock> FileManager::lockItem(const std::string& path, ErrorPtr* error,
                                                double liveHolderSeconds, bool folder) const {
  const auto fs = FileSystem::current();
  const LockTarget target = folder ? LockTarget::kFolder : LockTarget::kItem;
  std::unique_ptr<FileLock> lock;
  int err = fs->tryLock(path, target, &lock);
  if (err == EWOULDBLOCK) {
    std::optional<LockRefusal> refusedBefore;
    {
      std::lock_guard guard(lockRefusalsMutex());
      if (auto it = lockRefusals().find(path); it != lockRefusals().end())
        refusedBefore = it->second;
    }
    Clock& clock = Clock::current();
    const double start = clock.uptime();
    // The main loop answers the application: a holder at work holds it no longer than a stopped
    // one. Background work (a retry, a queue's write) waits for the neighbour to finish.
    if (onMainLoop()) liveHolderSeconds = std::min(liveHolderSeconds, kFileLockWaitSeconds);
    // The exit's own tries wait up to their end, each holder for the short bound (below).
    if (tExitsLastTry) liveHolderSeconds = std::max(tExitsTryUntil - start, 0.0);
    const double bound = start + std::max(liveHolderSeconds, 0.0);
    // Read again at every look: the exit's start cuts a wait already under way.
    double end = std::min(bound, lockWaitsEndForThisThread());
    // Who holds it, looked at again now and then: a holder at work is waited for up to the
    // caller's bound, one that is stopped only for a short while.
    LockHolder holder;
    bool seen = false;
    double stoppedSince = 0;
    double lookedAt = -1;
    const auto look = [&](double now) {
      LockHolder found;
      const bool nowSeen = fs->lockHolder(path, &found) == 0;
      if (!nowSeen || !found.stopped) {
        stoppedSince = 0;
      } else if (!seen || !holder.stopped || found.pid != holder.pid) {
        stoppedSince = now;
      }
      seen = nowSeen;
      holder = found;
      lookedAt = now;
    };
    // When the wait gives up, as things stand at `now`.
    const auto givenUpAt = [&] {
      // The exit's tries: a holder seen holding the lock for the short bound (in this try or the
      // one before) is given up on; neighbours that take it in turn, each briefly (their own
      // exits' writes), are waited for up to the try's end.
      if (tExitsLastTry) {
        std::lock_guard guard(lockRefusalsMutex());
        LockRefusal& last = exitsHolder();
        const long pid = seen ? holder.pid : 0;
        if (last.pid != pid) last = LockRefusal{pid, lookedAt};
        return std::min(end, last.since + kFileLockWaitSeconds);
      }
      // The same holder a wait gave up on before, still holding it and still stopped: given up
      // on again soon. One at work is waited for again, as its work may end any moment.
      if (refusedBefore && seen && holder.stopped && refusedBefore->pid == holder.pid) {
        return std::min(end, start + kFileLockWaitAfterRefusalSeconds);
      }
      if (seen && holder.stopped) return std::min(end, stoppedSince + kFileLockWaitSeconds);
      return end;
    };
    // A write the main loop makes (the preferences of a channel call) answers within the bound.
    AllowMainLoopWait bounded(MainLoopWait::BoundedAnswer);
    // A holder's read-change-write usually ends within milliseconds. The looks are frequent (a
    // look costs an open and a close), so a holder that takes the lock again soon after letting
    // it go, as a busy writer does, still leaves this one a chance.
    double pause = 0.001;
    double now = start;
    look(now);
    while (err == EWOULDBLOCK && now < givenUpAt()) {
      clock.sleep(std::min(pause, givenUpAt() - now));
      pause = std::min(pause * 2, 0.004);
      // A folder gone meanwhile ends the wait (ENOENT), with nothing made in its place.
      err = fs->tryLock(path, target, &lock);
      now = clock.uptime();
      end = std::min(bound, lockWaitsEndForThisThread());
      if (err == EWOULDBLOCK && now - lookedAt >= 0.02) look(now);
    }
    if (err == EWOULDBLOCK) {
      LockRefusal refusal{seen ? holder.pid : 0, start};
      if (refusedBefore && refusedBefore->pid == refusal.pid) refusal.since = refusedBefore->since;
      {
        std::lock_guard guard(lockRefusalsMutex());
        lockRefusals()[path] = refusal;
      }
      std::string who = "another process";
      if (seen && holder.pid == static_cast<long>(::getpid())) {
        who = "another user in this process";
      } else if (seen) {
        who += " (pid " + std::to_string(holder.pid) + (holder.stopped ? ", stopped)" : ")");
      }
      ValueMap info;
      info[kLocalizedDescriptionKey] = "Cannot lock \"" + path + "\": " + who +
                                       " has held it for over " + durationText(now - refusal.since);
      info[kFilePathErrorKey] = path;
      info[kUnderlyingErrorKey] = Value(Error::make(kPOSIXErrorDomain, EWOULDBLOCK));
      setError(error, Error::make(kFoundationErrorDomain, kFileWriteUnknownError, std::move(info)));
      return nullptr;
    }
  }
  if (err) {
    setError(error, fileErrorFromErrno(err, true, path, "Cannot lock"));
    return nullptr;
  }
  std::lock_guard guard(lockRefusalsMutex());
  lockRefusals().erase(path);
  return lock;
}

bool isLockHeldElsewhere(const ErrorPtr& error) {
  if (!error || error->domain != kFoundationErrorDomain) return false;
  const auto underlying = error->userInfo.find(Value(kUnderlyingErrorKey));
  if (underlying == error->userInfo.end()) return false;
  const auto* posix = underlying->second.ifError();
  return posix && *posix && (*posix)->domain == kPOSIXErrorDomain && (*posix)->code == EWOULDBLOCK;
}

std::unique_ptr<FileLock> FileManager::lockFolder(const std::string& path, ErrorPtr* error,
                                                  double liveHolderSeconds) const {
  bool isDirectory = false;
  if (!fileExists(path, &isDirectory) || !isDirectory) {
    setError(error, fileErrorFromErrno(ENOTDIR, true, path, "Cannot lock"));
    return nullptr;
  }
  return lockItem(path, error, liveHolderSeconds, true);
}

int FileManager::removeStaleTemporaryFiles(const std::string& folder) const {
  auto fs = FileSystem::current();
  std::vector<std::string> names;
  if (fs->listDirectory(folder, &names) != 0) return 0;
  const long self = ::getpid();
  const double now = Clock::current().now();
  int removed = 0;
  for (const std::string& name : names) {
    auto writer = temporaryFileWriter(name);
    if (!writer) continue;
    std::string path = joinPath(folder, name);
    FileStatus st;
    if (fs->status(path, false, &st) != 0 || st.isDirectory || st.isSymbolicLink) continue;
    // A writer that is still running may be between its write and its rename.
    bool writerGone =
        *writer != self && ::kill(static_cast<pid_t>(*writer), 0) != 0 && errno == ESRCH;
    bool old = now - st.modificationDate.secondsSince1970 > kStaleTemporaryFileAge;
    if ((writerGone || old) && fs->remove(path) == 0) ++removed;
  }
  if (removed > 0) {
    Log::cached("com.lumora.platform", "files")
        ->info("removed " + std::to_string(removed) +
               " temporary file(s) of interrupted writes in " + folder);
  }
  return removed;
}

void FileManager::removeStaleTemporaryFilesOnce(const std::string& folder) const {
  {
    auto& swept = sweptFolders();
    std::lock_guard lock(swept.mutex);
    if (!swept.folders.insert(folder).second) return;
  }
  removeStaleTemporaryFiles(folder);
}

bool FileManager::setExcludedFromBackup(const std::string& path, bool excluded,
                                        ErrorPtr* error) const {
  int err = FileSystem::current()->setAttribute(path, kBackupExclusionAttribute,
                                                excluded ? std::optional<std::string>("1")
                                                         : std::optional<std::string>());
  if (err != 0 && !(!excluded && err == ENODATA)) {
    setError(error, fileErrorFromErrno(err, true, path, "Cannot mark"));
    return false;
  }
  return true;
}

bool FileManager::isExcludedFromBackup(const std::string& path) const {
  std::string value;
  return FileSystem::current()->getAttribute(path, kBackupExclusionAttribute, &value) == 0 &&
         value == "1";
}

}  // namespace platform
