// Stands in for the platform's file manager and its per-user search paths.
//
// Per-user directories (all created on first use, mode 0700 for the state root's own folders;
// the keychain's, the temporary files', the website data's and the caches' folders are also made
// 0700 each time they are asked for, whatever an earlier run or another program left them as):
//
//   directory            with LUMORA_HOME=H            without it (XDG)
//   Library              H                             $XDG_CONFIG_HOME/lumora
//   Preferences          H/Preferences                 $XDG_CONFIG_HOME/lumora/Preferences
//   ApplicationSupport   H/Application Support         $XDG_DATA_HOME/lumora/Application Support
//   Documents            H/Documents                   $XDG_DATA_HOME/lumora/Documents
//   Caches               H/Caches                      $XDG_CACHE_HOME/lumora
//   Keychains            H/Keychains                   $XDG_DATA_HOME/lumora/Keychains
//   WebsiteData          H/WebKit                      $XDG_DATA_HOME/lumora/WebKit
//   Temporary            H/tmp                         $TMPDIR/lumora-<uid> (TMPDIR defaults to
//   /tmp)
//
// XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME default to ~/.config, ~/.local/share and
// ~/.cache. The variables come from the environment snapshot taken at start-up
// (environment.h), so a test points LUMORA_HOME at a fresh folder with
// ScopedEnvironmentForTesting. Every file operation goes through the FileSystem seam
// (file_system.h), where tests inject failures. Every method is thread-safe and reports failures
// through an optional ErrorPtr out parameter; nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/foundation/file_system.h"

namespace platform {

enum class SearchPathDirectory {
  Library,
  Preferences,
  ApplicationSupport,
  Documents,
  Caches,
  Keychains,
  // The web engine's website data (cookies, local storage, databases); its caches go in
  // Caches/WebKit.
  WebsiteData,
  Temporary,
};

struct FileAttributes {
  bool isDirectory = false;
  std::uint64_t size = 0;
  Date creationDate;      // birth time where the file system keeps one, else the change time
  Date modificationDate;  // content modification time
  std::uint32_t permissions = 0;
};

// How long FileManager::lockItem waits for a lock another holder has. Off the main loop, a holder
// at work is waited for up to the caller's bound, by default long enough for a neighbour's
// read-change-write of a small file on a slow, busy disk. On the main loop, and for a holder that
// is stopped, the wait is the short bound, kFileLockWaitSeconds; a stopped holder met again gets
// kFileLockWaitAfterRefusalSeconds.
inline constexpr double kFileLockLiveHolderSeconds = 5.0;
inline constexpr double kFileLockWaitSeconds = 0.5;
inline constexpr double kFileLockWaitAfterRefusalSeconds = 0.05;

class FileManager {
 public:
  static FileManager& defaultManager();

  // The directory's path without creating it; empty when no home directory can be found.
  std::string pathForDirectory(SearchPathDirectory which) const;
  // The directory's path, created with its parents when missing; empty on failure.
  std::string directory(SearchPathDirectory which, ErrorPtr* error = nullptr) const;
  // Makes the state root ready, for a host to check before it serves anything: LUMORA_HOME, or
  // without it the three folders every directory above lies in ($XDG_DATA_HOME/lumora,
  // $XDG_CONFIG_HOME/lumora and $XDG_CACHE_HOME/lumora). Each is made 0700 with its missing
  // parents, and must then be a folder this process may write in. Returns why one cannot be used,
  // naming its variable (or the default it stands for), its path and the reason; none when all
  // can. A status and an access check per folder, and a mkdir where one is missing.
  std::optional<std::string> prepareStateRoot() const;

  bool fileExists(const std::string& path, bool* isDirectory = nullptr) const;
  bool createDirectory(const std::string& path, bool withIntermediates, ErrorPtr* error = nullptr,
                       std::uint32_t mode = 0755) const;
  // A folder only the user may enter: created 0700 with its parents when missing, and made 0700
  // when it is there with looser rights. False (with the error) when it is not a folder or
  // cannot be made private (another user's, say).
  bool createPrivateDirectory(const std::string& path, ErrorPtr* error = nullptr) const;
  std::optional<FileAttributes> attributesOfItem(const std::string& path,
                                                 ErrorPtr* error = nullptr) const;
  std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path,
                                                              ErrorPtr* error = nullptr) const;

  // Whole-file read, refused past `maxBytes`; only a regular file is read (a FIFO, a socket or a
  // device is an error, and never waited on). `read` (may be null) gets the status of the file
  // read, to tell later whether the path still holds that file.
  std::optional<Bytes> contentsAtPath(const std::string& path, ErrorPtr* error = nullptr,
                                      std::uint64_t maxBytes = 256u << 20,
                                      FileStatus* read = nullptr) const;
  // Replaces the file atomically: the bytes go to a temporary file in the same folder, are
  // flushed to disk, and the temporary file is renamed over the target. A crash at any point
  // leaves either the old or the new content, never a mix. The parent folder must exist.
  bool writeAtomically(const std::string& path, const Bytes& data, ErrorPtr* error = nullptr,
                       std::uint32_t mode = 0644) const;
  bool writeAtomically(const std::string& path, std::string_view data, ErrorPtr* error = nullptr,
                       std::uint32_t mode = 0644) const;

  // Removes a file or a whole folder tree. A missing item is an error (kFileNoSuchFileError).
  bool removeItem(const std::string& path, ErrorPtr* error = nullptr) const;
  // Renames; fails when the destination exists.
  bool moveItem(const std::string& from, const std::string& to, ErrorPtr* error = nullptr) const;

  // An exclusive lock on a file (created 0600 when missing) or a folder, shared with other
  // processes; null on failure. Another holder is waited for on the clock, as long as it is at
  // work: up to `liveHolderSeconds`, the caller's own bound (a neighbour's read-change-write on
  // a slow disk, or its registration's request), but on the main loop (platform::onMainLoop())
  // no longer than kFileLockWaitSeconds, whatever the holder does: the main loop answers the
  // application, and only background work waits for a neighbour at work. One that is stopped
  // (Ctrl-Z, SIGSTOP) while it holds the lock is given up on once it has stayed stopped for
  // kFileLockWaitSeconds, so it holds no caller here for longer. Given up on, the lock is refused
  // (isLockHeldElsewhere(error), whose text names the holder and how long it has held the lock),
  // and the caller goes on as when the item cannot be locked. The same holder found again, still
  // holding it and still stopped, is given up on after kFileLockWaitAfterRefusalSeconds until the
  // lock is taken again, so a neighbour that stays stopped costs each later caller little. No wait
  // goes past the end set by setFileLockWaitsEndBy or endFileLockWaits (the exit's), which is
  // looked at again during the wait: a wait under way ends as soon as the end moves before now
  // (but in the exit's own last try, ExitsLastTry).
  std::unique_ptr<FileLock> lockItem(const std::string& path, ErrorPtr* error = nullptr,
                                     double liveHolderSeconds = kFileLockLiveHolderSeconds) const {
    return lockItem(path, error, liveHolderSeconds, false);
  }
  // The same lock on a folder that is there; null, with nothing made, when `path` is not one,
  // nor when the folder goes at any step (before the first try, or during the wait).
  std::unique_ptr<FileLock> lockFolder(const std::string& path, ErrorPtr* error = nullptr,
                                       double liveHolderSeconds = kFileLockLiveHolderSeconds) const;

 private:
  // `folder`: the item is a folder, locked as one at every try (LockTarget::kFolder), so one that
  // goes before the first try or during the wait ends it with an error and nothing made.
  std::unique_ptr<FileLock> lockItem(const std::string& path, ErrorPtr* error,
                                     double liveHolderSeconds, bool folder) const;

 public:
  // Removes the temporary files that interrupted atomic writes left in `folder`: only files
  // named as our writes name them, and only stale ones (their writing process is gone, or they
  // are over an hour old). Returns how many went. The stores call it when they first use their
  // folder; the Once form, which sweeps each folder once per process, runs before every atomic
  // write, so no folder written to keeps the strays of earlier runs.
  int removeStaleTemporaryFiles(const std::string& folder) const;
  void removeStaleTemporaryFilesOnce(const std::string& folder) const;

  // The backup-exclusion mark, kept as an extended attribute of the item.
  bool setExcludedFromBackup(const std::string& path, bool excluded,
                             ErrorPtr* error = nullptr) const;
  bool isExcludedFromBackup(const std::string& path) const;
};

// Whether `error` is a lock refused because another holder kept it past the bound.
bool isLockHeldElsewhere(const ErrorPtr& error);

// From now on no wait of FileManager::lockItem goes past `uptime` (on the clock), those under way
// on any thread included. The earliest end set wins: a later one lifts none. std::nullopt lifts
// the end (tests).
void setFileLockWaitsEndBy(std::optional<double> uptime);
// The exit has begun: every wait for another holder's lock under way, on any thread, ends at its
// next look (within a few milliseconds), and every later lockItem is a single try (but in the
// exit's own last try, ExitsLastTry). Lifted only by setFileLockWaitsEndBy(std::nullopt).
void endFileLockWaits();
// Whether the end set above has come: a lock refused from then on was not held past its bound by
// another process, and work that must not go on unshared with other processes (making or
// registering what they share) does not go on without it.
bool fileLockWaitsHaveEnded();

// The exit's own tries of its held writes, on this thread while this lives: lockItem waits for
// another holder again, past the end endFileLockWaits set, up to `until` (uptime, the exit's
// bound), but gives up on a holder it has seen holding the lock for kFileLockWaitSeconds, in this
// try or an earlier one, whatever that holder does. Neighbours whose own exits write in turn, each
// briefly, then cost no change here; one that never lets go costs the exit the short bound.
class ExitsLastTry {
 public:
  explicit ExitsLastTry(double until);
  ~ExitsLastTry();
  ExitsLastTry(const ExitsLastTry&) = delete;
  ExitsLastTry& operator=(const ExitsLastTry&) = delete;

 private:
  bool previous_;
  double previousUntil_;
};

// Joins path components with exactly one "/" between them.
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace platform
