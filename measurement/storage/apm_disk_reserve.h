// APMDiskReserve: a file of fixed size kept beside a database, holding disk space aside. When
// the disk fills up, releasing it leaves room for what must still be written to give space back
// (the journal of an upload's deletes); it is taken again once the file system has room for it
// and more. Plain file calls, no SQLite. Not thread-safe: its owner uses it from one queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class APMDiskReserve {
 public:
  APMDiskReserve(std::string path, std::uint64_t size);

  // Makes sure the file holds its size in allocated space, creating it only when at least
  // `leaveFree` bytes stay free on the file system beside it. True when the space is held.
  bool hold(std::uint64_t leaveFree);
  // Deletes the file: its space is free again.
  void release();
  // Whether the file is there with all of its space.
  bool held() const;
  // Bytes an ordinary writer may still use on the file system of the file's folder; none when
  // the file system cannot tell.
  std::optional<std::uint64_t> freeBytes() const;

  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }

 private:
  std::string path_;
  std::uint64_t size_;
};
