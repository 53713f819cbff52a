// The process's seam to the operating system's file calls. FileManager, and through it the
// stores built on files (preferences, keychain, heartbeats), reach the disk only through the
// FileSystem in force, so a test can put one in front that fails chosen operations on chosen
// paths: a full disk, an I/O error or a refused permission, which cannot be provoked honestly
// on a real disk, least of all when the tests run as root.
//
// FileSystem::current() is the POSIX implementation unless a test installed another with
// ScopedFileSystemForTesting. Every operation returns 0 or an errno value and is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/value.h"

namespace platform {

struct FileStatus {
  bool isDirectory = false;
  bool isSymbolicLink = false;
  bool isRegularFile = false;  // not a folder, a link, a FIFO, a socket or a device
  std::uint64_t device = 0;    // the file system holding it
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t allocatedSize = 0;  // bytes of the blocks the file holds (a sparse file: fewer)
  Date creationDate;      // birth time where the file system keeps one, else the change time
  Date modificationDate;  // content modification time
  Date changeDate;        // status change time: content, mode, owner or links
  std::uint32_t permissions = 0;
  std::uint32_t owner = 0;
};

// Whether two looks found the same file, unchanged between them: the same device and inode (an
// atomic replace makes a new inode), the same size and the same modification and change times.
bool isSameFile(const FileStatus& a, const FileStatus& b);

// An exclusive lock, held until the object is destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// Who holds the lock on an item (tryLock's kind), as this process sees it.
struct LockHolder {
  long pid = 0;          // its process
  bool stopped = false;  // stopped by a signal (Ctrl-Z, SIGSTOP) or by a debugger
};

// What a lock is taken on, as its caller means it. A folder's lock never makes anything, so one
// removed just before (a state root taken away) is not replaced by a file of its name.
enum class LockTarget {
  kItem,    // a file, created 0600 when missing, or a folder that is there
  kFolder,  // a folder that is there: ENOENT when nothing is, ENOTDIR for anything else
  // A regular file, created 0600 when missing, never through a link: ELOOP when a link is at the
  // path, EISDIR for a folder, EINVAL for anything else. For a folder others may plant entries in.
  kFileNotFollowed,
};

// The operations, as a set of bits, for choosing which ones a fault applies to.
enum FileOperation : std::uint32_t {
  kFileRead = 1u << 0,
  kFileWrite = 1u << 1,
  kFileRename = 1u << 2,
  kFileRemove = 1u << 3,
  kFileMakeDirectory = 1u << 4,
  kFileList = 1u << 5,
  kFileStatus = 1u << 6,
  kFileChangeMode = 1u << 7,
  kFileLock = 1u << 8,
  kFileAttribute = 1u << 9,
  kFileCreate = 1u << 10,
  kFileAllocate = 1u << 11,
  kFileFreeSpace = 1u << 12,
  kFileAccess = 1u << 13,
  kFileEveryOperation = (1u << 14) - 1,
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  static std::shared_ptr<FileSystem> current();
  static std::shared_ptr<FileSystem> posix();

  // The whole file; EFBIG past `maxBytes`, EISDIR for a folder, EINVAL for anything else that is
  // not a regular file (a FIFO, a socket, a device), which is not read: a FIFO with no writer
  // never holds the call. `read` (may be null) gets the status of the file the bytes came from.
  virtual int readFile(const std::string& path, std::uint64_t maxBytes, Bytes* out,
                       FileStatus* read) = 0;
  // At most the first `maxBytes` bytes of the regular file at `path` (a longer file is not an
  // error: `read`, which may be null, tells its whole size), opened without following a link
  // there: ELOOP for a link, EISDIR for a folder, EINVAL for anything else that is not a regular
  // file. For a folder others may plant entries in, where a link must not reach out of it.
  virtual int readFileStartNotFollowed(const std::string& path, std::uint64_t maxBytes, Bytes* out,
                                       FileStatus* read) = 0;
  // Replaces the file atomically: the bytes go to a temporary file beside it (named by
  // temporaryNameFor), are flushed, and the temporary file is renamed over the target. A crash
  // at any point leaves the old content or the new, and at worst a stray temporary file.
  virtual int writeFile(const std::string& path, const Bytes& data, std::uint32_t mode) = 0;
  // Creates an empty file with `mode` (less the umask); EEXIST when something is there, which
  // is left as it is.
  virtual int createFile(const std::string& path, std::uint32_t mode) = 0;
  // Renames, replacing what `to` names.
  virtual int rename(const std::string& from, const std::string& to) = 0;
  // Renames only while nothing is at `to`: EEXIST when something is, which stays as it is. The
  // look and the rename are one step, so an entry made there meanwhile is never replaced.
  virtual int renameWithoutReplacing(const std::string& from, const std::string& to) = 0;
  // A file, a link or a whole folder tree.
  virtual int remove(const std::string& path) = 0;
  // One folder (its parent must exist); EEXIST when something is there.
  virtual int makeDirectory(const std::string& path, std::uint32_t mode) = 0;
  // The names in a folder, sorted.
  virtual int listDirectory(const std::string& path, std::vector<std::string>* names) = 0;
  virtual int status(const std::string& path, bool followLinks, FileStatus* out) = 0;
  virtual int changeMode(const std::string& path, std::uint32_t mode) = 0;
  // 0 when this process may make files in the folder (write and search rights, on a file system
  // mounted writable), else the errno (EACCES, EROFS, ...). It only asks: nothing is written.
  virtual int checkWritable(const std::string& folder) = 0;
  // An exclusive lock on `target` at `path` (a file or a folder itself), without a wait:
  // EWOULDBLOCK while another holder (in this process or another) has it. There is no waiting
  // form: a holder that is stopped would hold the waiter as long (FileManager::lockItem waits
  // within a bound).
  virtual int tryLock(const std::string& path, LockTarget target,
                      std::unique_ptr<FileLock>* out) = 0;
  // The holder of the lock on `path`, so a waiter can tell a neighbour at work from one that is
  // stopped: ENOENT when none is seen (let go meanwhile, or held by a process this one cannot
  // see, in another PID namespace say). Whole-file locks (tryLock's) are seen, and POSIX record
  // locks (SQLite's on a database file) of other processes; of several holders, one at work is
  // answered before a stopped one.
  virtual int lockHolder(const std::string& path, LockHolder* out) = 0;
  // An extended attribute: set (a value) or removed (none); reading gives ENODATA when unset.
  virtual int setAttribute(const std::string& path, const std::string& name,
                           const std::optional<std::string>& value) = 0;
  virtual int getAttribute(const std::string& path, const std::string& name,
                           std::string* value) = 0;
  // Makes the file (created with `mode` when missing; a link is not followed) hold `size` bytes
  // of allocated space, taken now and not at some later write. On failure the file is removed.
  virtual int allocate(const std::string& path, std::uint64_t size, std::uint32_t mode) = 0;
  // The bytes an ordinary writer may still use on the file system holding `path`.
  virtual int freeSpace(const std::string& path, std::uint64_t* bytes) = 0;
};

// The temporary file an atomic write of `path` uses: ".<name>.lumora-tmp.<pid>.<n>" beside it.
// Hidden, so folder listings skip it, and recognisable with its writer's process id, so the
// strays of interrupted writes can be told apart and removed (FileManager).
std::string temporaryNameFor(const std::string& path, long pid, std::uint64_t serial);
// The writer's process id when `name` is such a temporary file's name.
std::optional<long> temporaryFileWriter(const std::string& name);

// renameWithoutReplacing where the file system refuses to rename that way (some network and
// user-space file systems): a second name is made for the file at `to` (which fails where
// something is there), then the first is removed. Files only, not folders.
int renameWithoutReplacingByLink(const std::string& from, const std::string& to);

// The test double: passes every call to `base` except those a fault matches, which fail with
// the fault's errno and change nothing. A fault matches an operation in `operations` on a path
// that starts with `pathPrefix` (either path of a rename); empty matches every path. kFileRename
// covers both kinds of rename.
class FaultInjectingFileSystem : public FileSystem {
 public:
  explicit FaultInjectingFileSystem(std::shared_ptr<FileSystem> base = FileSystem::posix());

  // The next `times` matching calls fail (every one for times < 0).
  void inject(std::uint32_t operations, std::string pathPrefix, int error, int times = -1);
  void clear();
  // How many calls failed by injection so far.
  int injectedFailures() const;
  // lockHolder answers `holder` for paths starting with `pathPrefix` (none: the base's answer
  // again): a neighbour at work or stopped, for a lock whose refusal is injected.
  void setLockHolder(std::string pathPrefix, std::optional<LockHolder> holder);
  // From now on the file system has at most `bytes` free (none: what the base says): freeSpace
  // answers no more, and an allocation larger than that fails with ENOSPC. Another process
  // filling the disk, or the disk getting room again.
  void limitFreeSpace(std::optional<std::uint64_t> bytes);

  int readFile(const std::string& path, std::uint64_t maxBytes, Bytes* out,
               FileStatus* read) override;
  int readFileStartNotFollowed(const std::string& path, std::uint64_t maxBytes, Bytes* out,
                               FileStatus* read) override;
  int writeFile(const std::string& path, const Bytes& data, std::uint32_t mode) override;
  int createFile(const std::string& path, std::uint32_t mode) override;
  int rename(const std::string& from, const std::string& to) override;
  int renameWithoutReplacing(const std::string& from, const std::string& to) override;
  int remove(const std::string& path) override;
  int makeDirectory(const std::string& path, std::uint32_t mode) override;
  int listDirectory(const std::string& path, std::vector<std::string>* names) override;
  int status(const std::string& path, bool followLinks, FileStatus* out) override;
  int changeMode(const std::string& path, std::uint32_t mode) override;
  int checkWritable(const std::string& folder) override;
  int tryLock(const std::string& path, LockTarget target, std::unique_ptr<FileLock>* out) override;
  int lockHolder(const std::string& path, LockHolder* out) override;
  int setAttribute(const std::string& path, const std::string& name,
                   const std::optional<std::string>& value) override;
  int getAttribute(const std::string& path, const std::string& name, std::string* value) override;
  int allocate(const std::string& path, std::uint64_t size, std::uint32_t mode) override;
  int freeSpace(const std::string& path, std::uint64_t* bytes) override;

 private:
  struct Fault {
    std::uint32_t operations;
    std::string pathPrefix;
    int error;
    int remaining;
  };
  // The errno of the first fault matching, 0 when none does.
  int fault(std::uint32_t operation, const std::string& path,
            const std::string& otherPath = std::string());

  std::shared_ptr<FileSystem> base_;
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  int injected_ = 0;
  std::optional<std::uint64_t> freeSpaceLimit_;
  std::vector<std::pair<std::string, LockHolder>> lockHolders_;
};

// Installs `fileSystem` as the process's seam for the life of the scope.
class ScopedFileSystemForTesting {
 public:
  explicit ScopedFileSystemForTesting(std::shared_ptr<FileSystem> fileSystem);
  ~ScopedFileSystemForTesting();
  ScopedFileSystemForTesting(const ScopedFileSystemForTesting&) = delete;
  ScopedFileSystemForTesting& operator=(const ScopedFileSystemForTesting&) = delete;

 private:
  std::shared_ptr<FileSystem> previous_;
};

}  // namespace platform
