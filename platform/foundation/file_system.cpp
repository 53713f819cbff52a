#include "platform/foundation/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>

namespace platform {
namespace {

constexpr std::string_view kTemporaryMark = ".lumora-tmp.";

Date toDate(const struct statx_timestamp& ts) {
  return Date{static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9};
}

FileStatus statusOf(const struct statx& sx) {
  FileStatus out;
  out.isDirectory = S_ISDIR(sx.stx_mode);
  out.isSymbolicLink = S_ISLNK(sx.stx_mode);
  out.isRegularFile = S_ISREG(sx.stx_mode);
  out.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.inode = sx.stx_ino;
  out.size = sx.stx_size;
  out.allocatedSize = static_cast<std::uint64_t>(sx.stx_blocks) * 512;
  out.modificationDate = toDate(sx.stx_mtime);
  out.changeDate = toDate(sx.stx_ctime);
  out.creationDate = (sx.stx_mask & STATX_BTIME) ? toDate(sx.stx_btime) : toDate(sx.stx_ctime);
  out.permissions = sx.stx_mode & 07777;
  out.owner = sx.stx_uid;
  return out;
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

class DescriptorLock : public FileLock {
 public:
  explicit DescriptorLock(int fd) : fd_(fd) {}
  ~DescriptorLock() override { ::close(fd_); }

 private:
  int fd_;
};

// Opens the regular file at `path` for reading, or fails with ELOOP for a link (when
// `followLinks` is false), EISDIR for a folder and EINVAL for anything else: a FIFO with no
// writer would hold the open and the read for ever, and a device may act on being opened. The
// look before the open keeps those out; the open does not wait (O_NONBLOCK), takes no terminal
// and follows no link where none may be followed, for what replaces the file between the two,
// and the look at the open descriptor settles it. The descriptor, or -errno.
int openRegularFile(const std::string& path, bool followLinks, struct statx* sx) {
  if (::statx(AT_FDCWD, path.c_str(), followLinks ? 0 : AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS,
              sx) != 0) {
    return -errno;
  }
  if (S_ISLNK(sx->stx_mode)) return -ELOOP;
  if (!S_ISREG(sx->stx_mode)) return S_ISDIR(sx->stx_mode) ? -EISDIR : -EINVAL;
  int fd;
  do {
    fd = ::open(path.c_str(),
                O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -errno;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, sx) != 0 ||
      !S_ISREG(sx->stx_mode)) {
    int err = S_ISDIR(sx->stx_mode) ? EISDIR : S_ISREG(sx->stx_mode) ? errno : EINVAL;
    ::close(fd);
    return -err;
  }
  return fd;
}

// The regular file at `path` (see openRegularFile): whole, EFBIG past `maxBytes`, or (`whole`
// false) its first `maxBytes` bytes.
int readRegularFile(const std::string& path, bool followLinks, std::uint64_t maxBytes, bool whole,
                    Bytes* out, FileStatus* read) {
  struct statx sx {};
  const int fd = openRegularFile(path, followLinks, &sx);
  if (fd < 0) return -fd;
  if (read) *read = statusOf(sx);
  out->clear();
  // Sized once: a large file read into a growing buffer would be copied and touched again at
  // every growth.
  out->reserve(static_cast<std::size_t>(std::min<std::uint64_t>(sx.stx_size, maxBytes)));
  std::uint8_t buffer[65536];
  for (;;) {
    const std::uint64_t room =
        whole ? sizeof buffer : std::min<std::uint64_t>(sizeof buffer, maxBytes - out->size());
    if (room == 0) break;
    ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(room));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    if (out->size() + static_cast<std::uint64_t>(n) > maxBytes) {
      ::close(fd);
      out->clear();
      return EFBIG;
    }
    out->insert(out->end(), buffer, buffer + n);
  }
  ::close(fd);
  return 0;
}

class PosixFileSystem : public FileSystem {
 public:
  int readFile(const std::string& path, std::uint64_t maxBytes, Bytes* out,
               FileStatus* read) override {
    return readRegularFile(path, true, maxBytes, true, out, read);
  }

  int readFileStartNotFollowed(const std::string& path, std::uint64_t maxBytes, Bytes* out,
                               FileStatus* read) override {
    return readRegularFile(path, false, maxBytes, false, out, read);
  }

  int writeFile(const std::string& path, const Bytes& data, std::uint32_t mode) override {
    // The serial makes the name unique per process and call, so concurrent writers never share
    // a temporary file.
    static std::atomic<std::uint64_t> serial{0};
    std::string tmp = temporaryNameFor(path, ::getpid(), ++serial);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    bool ok = writeAll(fd, data.data(), data.size()) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
      ok = false;
      err = errno;
    }
    if (!ok) {
      ::unlink(tmp.c_str());
      return err;
    }
    // Make the rename itself durable.
    std::string dir = std::filesystem::path(path).parent_path().string();
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return 0;
  }

  int createFile(const std::string& path, std::uint32_t mode) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }

  int rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  int renameWithoutReplacing(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    // EINVAL: the file system does not take the flag; ENOSYS: nor does the kernel.
    if (err != EINVAL && err != ENOSYS) return err;
    return renameWithoutReplacingByLink(from, to);
  }

  int remove(const std::string& path) override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return ec ? ec.value() : 0;
  }

  int makeDirectory(const std::string& path, std::uint32_t mode) override {
    return ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
  }

  int listDirectory(const std::string& path, std::vector<std::string>* names) override {
    std::error_code ec;
    std::filesystem::directory_iterator it(path, ec);
    if (ec) return ec.value();
    names->clear();
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) return ec.value();
      names->push_back(it->path().filename().string());
    }
    if (ec) return ec.value();
    std::sort(names->begin(), names->end());
    return 0;
  }

  int status(const std::string& path, bool followLinks, FileStatus* out) override {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), followLinks ? 0 : AT_SYMLINK_NOFOLLOW,
                STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
      return errno;
    }
    *out = statusOf(sx);
    return 0;
  }

  int changeMode(const std::string& path, std::uint32_t mode) override {
    return ::chmod(path.c_str(), mode) == 0 ? 0 : errno;
  }

  int checkWritable(const std::string& folder) override {
    // The effective ids, which are the ones a later write is checked against.
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
  }

  int tryLock(const std::string& path, LockTarget target, std::unique_ptr<FileLock>* out) override {
    int fd = -1;
    if (target == LockTarget::kFileNotFollowed) {
      // Neither the look nor the open follows a link; the open makes nothing through one put
      // there between the two (O_NOFOLLOW), nor waits on a FIFO, and the look at the open
      // descriptor refuses what is not a regular file.
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return ELOOP;
        if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      }
      do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                    0600);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) return errno;
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return EINVAL;
      }
    } else {
      // A folder's lock opens only a folder, in the one call: a look before it would leave a gap
      // for the folder to go in, and the creating open would then make a file in its place.
      bool folder = target == LockTarget::kFolder;
      if (!folder) {
        struct stat st {};
        folder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      fd = folder ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                  : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return errno;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    *out = std::make_unique<DescriptorLock>(fd);
    return 0;
  }

  int lockHolder(const std::string& path, LockHolder* out) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    // The kernel's table of the locks held: "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:
    // <inode> 0 EOF" (or "POSIX" for a record lock, with its range), a waiter's line with "->"
    // after the number. The device is the one of the file system's own record, which a stacked
    // file system may show apart from stat's: the inode alone decides where no line has both.
    // This process's own record locks are no neighbour's (SQLite's of its own connections).
    // Files of /proc, whose size stat does not tell, are read to their end.
    Bytes table;
    if (int err = readFile("/proc/locks", 16u << 20, &table, nullptr)) return err;
    const std::string_view text(reinterpret_cast<const char*>(table.data()), table.size());
    std::vector<long> onDevice;
    std::vector<long> onInode;
    const long self = ::getpid();
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      const std::string line(text.substr(at, end - at));
      at = end + 1;
      char kind[16] = {};
      long pid = 0;
      unsigned major = 0;
      unsigned minor = 0;
      unsigned long long inode = 0;
      if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &major, &minor,
                      &inode) != 5 ||
          pid <= 0 || inode != st.st_ino) {
        continue;
      }
      const std::string_view type(kind);
      if (type != "FLOCK" && !(type == "POSIX" && pid != self)) continue;
      auto& seen = makedev(major, minor) == st.st_dev ? onDevice : onInode;
      if (std::find(seen.begin(), seen.end(), pid) == seen.end()) seen.push_back(pid);
    }
    const std::vector<long>& holders = onDevice.empty() ? onInode : onDevice;
    if (holders.empty()) return ENOENT;
    // "<pid> (<name>) <state> ...": the name may hold spaces and parentheses, the state follows
    // the last ")".
    const auto stopped = [this](long pid) {
      Bytes stat;
      if (readFile("/proc/" + std::to_string(pid) + "/stat", 1u << 16, &stat, nullptr) != 0) {
        return false;
      }
      const std::string_view fields(reinterpret_cast<const char*>(stat.data()), stat.size());
      const std::size_t close = fields.rfind(')');
      if (close == std::string_view::npos || close + 2 >= fields.size()) return false;
      const char state = fields[close + 2];
      return state == 'T' || state == 't';
    };
    out->pid = holders.front();
    out->stopped = stopped(holders.front());
    for (std::size_t i = 1; i < holders.size() && out->stopped; ++i) {
      if (!stopped(holders[i])) {
        out->pid = holders[i];
        out->stopped = false;
      }
    }
    return 0;
  }

  int setAttribute(const std::string& path, const std::string& name,
                   const std::optional<std::string>& value) override {
    int rc = value ? ::setxattr(path.c_str(), name.c_str(), value->data(), value->size(), 0)
                   : ::removexattr(path.c_str(), name.c_str());
    return rc == 0 ? 0 : errno;
  }

  int getAttribute(const std::string& path, const std::string& name, std::string* value) override {
    char buffer[256];
    ssize_t n = ::getxattr(path.c_str(), name.c_str(), buffer, sizeof buffer);
    if (n < 0) return errno;
    value->assign(buffer, static_cast<std::size_t>(n));
    return 0;
  }

  int allocate(const std::string& path, std::uint64_t size, std::uint32_t mode) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    // posix_fallocate allocates every block (writing zeros where the file system has no native
    // allocation), so the space is taken now.
    int result = 0;
    do {
      result = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    } while (result == EINTR);
    ::close(fd);
    if (result != 0) ::unlink(path.c_str());
    return result;
  }

  int freeSpace(const std::string& path, std::uint64_t* bytes) override {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return errno;
    *bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return 0;
  }
};

struct Slot {
  std::mutex mutex;
  std::shared_ptr<FileSystem> fileSystem;
};

Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}

}  // namespace

bool isSameFile(const FileStatus& a, const FileStatus& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modificationDate.secondsSince1970 == b.modificationDate.secondsSince1970 &&
         a.changeDate.secondsSince1970 == b.changeDate.secondsSince1970;
}

int renameWithoutReplacingByLink(const std::string& from, const std::string& to) {
  // A link of the entry itself (a symbolic link is not followed), refused where `to` is taken.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    // Not moved after all: the file keeps its one name, as a failed rename leaves it.
    const int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

std::string temporaryNameFor(const std::string& path, long pid, std::uint64_t serial) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + name + std::string(kTemporaryMark) + std::to_string(pid) + "." +
         std::to_string(serial);
}

std::optional<long> temporaryFileWriter(const std::string& name) {
  if (name.empty() || name[0] != '.') return std::nullopt;
  auto mark = name.rfind(kTemporaryMark);
  if (mark == std::string::npos || mark == 0) return std::nullopt;
  std::string_view rest = std::string_view(name).substr(mark + kTemporaryMark.size());
  auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
  long pid = 0;
  auto pidText = rest.substr(0, dot);
  auto res = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
  if (res.ec != std::errc() || res.ptr != pidText.data() + pidText.size() || pid <= 0) {
    return std::nullopt;
  }
  auto serial = rest.substr(dot + 1);
  if (!std::all_of(serial.begin(), serial.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return pid;
}

std::shared_ptr<FileSystem> FileSystem::posix() {
  static auto* fs = new std::shared_ptr<FileSystem>(std::make_shared<PosixFileSystem>());
  return *fs;
}

std::shared_ptr<FileSystem> FileSystem::current() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.fileSystem) s.fileSystem = posix();
  return s.fileSystem;
}

ScopedFileSystemForTesting::ScopedFileSystemForTesting(std::shared_ptr<FileSystem> fileSystem) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  previous_ = std::move(s.fileSystem);
  s.fileSystem = std::move(fileSystem);
}

ScopedFileSystemForTesting::~ScopedFileSystemForTesting() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  s.fileSystem = std::move(previous_);
}

// ---------------------------------------------------------------------------------------------

FaultInjectingFileSystem::FaultInjectingFileSystem(std::shared_ptr<FileSystem> base)
    : base_(std::move(base)) {}

void FaultInjectingFileSystem::inject(std::uint32_t operations, std::string pathPrefix, int error,
                                      int times) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Fault{operations, std::move(pathPrefix), error, times});
}

void FaultInjectingFileSystem::clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

int FaultInjectingFileSystem::injectedFailures() const {
  std::lock_guard lock(mutex_);
  return injected_;
}

void FaultInjectingFileSystem::limitFreeSpace(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(mutex_);
  freeSpaceLimit_ = bytes;
}

int FaultInjectingFileSystem::fault(std::uint32_t operation, const std::string& path,
                                    const std::string& otherPath) {
  std::lock_guard lock(mutex_);
  auto under = [](const std::string& p, const std::string& prefix) {
    return !p.empty() && p.compare(0, prefix.size(), prefix) == 0;
  };
  for (Fault& f : faults_) {
    if (!(f.operations & operation) || f.remaining == 0) continue;
    if (!f.pathPrefix.empty() && !under(path, f.pathPrefix) && !under(otherPath, f.pathPrefix)) {
      continue;
    }
    if (f.remaining > 0) --f.remaining;
    ++injected_;
    return f.error;
  }
  return 0;
}

int FaultInjectingFileSystem::readFile(const std::string& path, std::uint64_t maxBytes, Bytes* out,
                                       FileStatus* read) {
  if (int e = fault(kFileRead, path)) return e;
  return base_->readFile(path, maxBytes, out, read);
}

int FaultInjectingFileSystem::readFileStartNotFollowed(const std::string& path,
                                                       std::uint64_t maxBytes, Bytes* out,
                                                       FileStatus* read) {
  if (int e = fault(kFileRead, path)) return e;
  return base_->readFileStartNotFollowed(path, maxBytes, out, read);
}

int FaultInjectingFileSystem::writeFile(const std::string& path, const Bytes& data,
                                        std::uint32_t mode) {
  if (int e = fault(kFileWrite, path)) return e;
  return base_->writeFile(path, data, mode);
}

int FaultInjectingFileSystem::createFile(const std::string& path, std::uint32_t mode) {
  if (int e = fault(kFileCreate, path)) return e;
  return base_->createFile(path, mode);
}

int FaultInjectingFileSystem::rename(const std::string& from, const std::string& to) {
  if (int e = fault(kFileRename, from, to)) return e;
  return base_->rename(from, to);
}

int FaultInjectingFileSystem::renameWithoutReplacing(const std::string& from,
                                                     const std::string& to) {
  if (int e = fault(kFileRename, from, to)) return e;
  return base_->renameWithoutReplacing(from, to);
}

int FaultInjectingFileSystem::remove(const std::string& path) {
  if (int e = fault(kFileRemove, path)) return e;
  return base_->remove(path);
}

int FaultInjectingFileSystem::makeDirectory(const std::string& path, std::uint32_t mode) {
  if (int e = fault(kFileMakeDirectory, path)) return e;
  return base_->makeDirectory(path, mode);
}

int FaultInjectingFileSystem::listDirectory(const std::string& path,
                                            std::vector<std::string>* names) {
  if (int e = fault(kFileList, path)) return e;
  return base_->listDirectory(path, names);
}

int FaultInjectingFileSystem::status(const std::string& path, bool followLinks, FileStatus* out) {
  if (int e = fault(kFileStatus, path)) return e;
  return base_->status(path, followLinks, out);
}

int FaultInjectingFileSystem::changeMode(const std::string& path, std::uint32_t mode) {
  if (int e = fault(kFileChangeMode, path)) return e;
  return base_->changeMode(path, mode);
}

int FaultInjectingFileSystem::checkWritable(const std::string& folder) {
  if (int e = fault(kFileAccess, folder)) return e;
  return base_->checkWritable(folder);
}

int FaultInjectingFileSystem::tryLock(const std::string& path, LockTarget target,
                                      std::unique_ptr<FileLock>* out) {
  if (int e = fault(kFileLock, path)) return e;
  return base_->tryLock(path, target, out);
}

int FaultInjectingFileSystem::lockHolder(const std::string& path, LockHolder* out) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& [prefix, holder] : lockHolders_) {
      if (path.compare(0, prefix.size(), prefix) == 0) {
        *out = holder;
        return 0;
      }
    }
  }
  return base_->lockHolder(path, out);
}

void FaultInjectingFileSystem::setLockHolder(std::string pathPrefix,
                                             std::optional<LockHolder> holder) {
  std::lock_guard lock(mutex_);
  std::erase_if(lockHolders_, [&](const auto& entry) { return entry.first == pathPrefix; });
  if (holder) lockHolders_.emplace_back(std::move(pathPrefix), *holder);
}

int FaultInjectingFileSystem::setAttribute(const std::string& path, const std::string& name,
                                           const std::optional<std::string>& value) {
  if (int e = fault(kFileAttribute, path)) return e;
  return base_->setAttribute(path, name, value);
}

int FaultInjectingFileSystem::getAttribute(const std::string& path, const std::string& name,
                                           std::string* value) {
  if (int e = fault(kFileAttribute, path)) return e;
  return base_->getAttribute(path, name, value);
}

int FaultInjectingFileSystem::allocate(const std::string& path, std::uint64_t size,
                                       std::uint32_t mode) {
  if (int e = fault(kFileAllocate, path)) return e;
  {
    std::lock_guard lock(mutex_);
    if (freeSpaceLimit_ && size > *freeSpaceLimit_) return ENOSPC;
  }
  return base_->allocate(path, size, mode);
}

int FaultInjectingFileSystem::freeSpace(const std::string& path, std::uint64_t* bytes) {
  if (int e = fault(kFileFreeSpace, path)) return e;
  if (int e = base_->freeSpace(path, bytes)) return e;
  std::lock_guard lock(mutex_);
  if (freeSpaceLimit_) *bytes = std::min(*bytes, *freeSpaceLimit_);
  return 0;
}

}  // namespace platform
