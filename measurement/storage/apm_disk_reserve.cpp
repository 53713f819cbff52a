#include "measurement/storage/apm_disk_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

APMDiskReserve::APMDiskReserve(std::string path, std::uint64_t size)
    : path_(std::move(path)), size_(size) {}

bool APMDiskReserve::held() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Allocated blocks, not the length: a sparse file holds no space.
  return static_cast<std::uint64_t>(st.st_blocks) * 512 >= size_;
}

std::optional<std::uint64_t> APMDiskReserve::freeBytes() const {
  const auto slash = path_.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

bool APMDiskReserve::hold(std::uint64_t leaveFree) {
  if (held()) return true;
  const auto free = freeBytes();
  if (!free || *free < size_ + leaveFree) return false;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // posix_fallocate allocates every block (writing zeros where the file system has no native
  // allocation), so the space is taken now and not at some later write.
  int result = 0;
  do {
    result = ::posix_fallocate(fd, 0, static_cast<off_t>(size_));
  } while (result == EINTR);
  ::close(fd);
  if (result != 0) {
    ::unlink(path_.c_str());
    return false;
  }
  return true;
}

void APMDiskReserve::release() {
  ::unlink(path_.c_str());
}
