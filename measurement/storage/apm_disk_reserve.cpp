/*
 * Sets disk space aside in a file of allocated blocks and gives it back by removing that file.
 * Taking it first checks whether it is already held, then whether the free space covers the file
 * plus the caller's margin.
 */
#include "measurement/storage/apm_disk_reserve.h"

#include <utility>

#include "platform/foundation/file_system.h"

APMDiskReserve::APMDiskReserve(std::string path, std::uint64_t size)
    : path_(std::move(path)), size_(size) {}

bool APMDiskReserve::held() const {
  platform::FileStatus status;
  if (platform::FileSystem::current()->status(path_, false, &status) != 0 || status.isDirectory ||
      status.isSymbolicLink) {
    return false;
  }
  // Allocated blocks, not the length: a sparse file holds no space.
  return status.allocatedSize >= size_;
}

std::optional<std::uint64_t> APMDiskReserve::freeBytes() const {
  const auto slash = path_.find_last_of('/');
  // Keeps the trailing slash, so a file directly under the root yields "/" and not an empty
  // folder.
  const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
  std::uint64_t bytes = 0;
  if (platform::FileSystem::current()->freeSpace(folder, &bytes) != 0) return std::nullopt;
  return bytes;
}

bool APMDiskReserve::hold(std::uint64_t leaveFree) {
  if (held()) return true;
  const auto free = freeBytes();
  if (!free || *free < size_ + leaveFree) return false;
  return platform::FileSystem::current()->allocate(path_, size_, 0600) == 0;
}

void APMDiskReserve::release() {
  platform::FileSystem::current()->remove(path_);
}
