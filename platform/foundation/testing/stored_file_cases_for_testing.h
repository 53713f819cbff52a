// Test helper: what a reader of a stored file meets besides plain damage. A stray entry where the
// damaged file's copy goes, a file its user cannot read, a FIFO or a folder in the file's place, a
// file another process replaces between the read and the rename, a rename that is refused. Every
// reader of a stored property list (the preferences, the keychain, the measurement's
// configuration) runs the same table, so that none of them ever writes over bytes kept nowhere
// else, none is held by a FIFO, and none refuses writes because of a stray entry.
//
// Test-only; not thread-safe.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/value.h"
#include "platform/foundation/file_system.h"

namespace platform {

// The fault-injecting seam, which can also put another file in place of `path` right after the
// first read of it: another process sharing the state root writing a good file in the window
// between a reader's read and its rename, which a test cannot hit with real timing.
class ReplacingFileSystemForTesting : public FaultInjectingFileSystem {
 public:
  void replaceAfterFirstRead(std::string path, Bytes replacement) {
    path_ = std::move(path);
    replacement_ = std::move(replacement);
    replaced_ = false;
  }
  int readFile(const std::string& path, std::uint64_t maxBytes, Bytes* out,
               FileStatus* read) override {
    const int err = FaultInjectingFileSystem::readFile(path, maxBytes, out, read);
    if (err == 0 && !path_.empty() && path == path_ && !replaced_.exchange(true)) {
      EXPECT_EQ(FileSystem::posix()->writeFile(path_, replacement_, 0600), 0);
    }
    return err;
  }

 private:
  std::string path_;
  Bytes replacement_;
  std::atomic<bool> replaced_{false};
};

// How a test drives one reader through the table.
struct StoredFileReaderForTesting {
  // The file the reader keeps.
  std::string path;
  // A good file holding `value` as the value the reader is asked for.
  std::function<Bytes(const std::string& value)> fileHolding;
  // Starts the reader afresh (a new store, a new process would) and answers the value it reads;
  // none when it starts empty.
  std::function<std::optional<std::string>()> start;
  // Writes `value` through the reader started last; whether the reader says it was stored.
  std::function<bool(const std::string& value)> write;
  // Ends the reader started last.
  std::function<void()> stop;
  // Every line the reader said so far, in order.
  std::function<std::vector<std::string>()> lines;
};

namespace stored_file_testing {

inline Bytes contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void put(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

enum class Entry { kNone, kFile, kFolder, kFifo };

inline Entry entryAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Entry::kNone;
  if (S_ISDIR(st.st_mode)) return Entry::kFolder;
  if (S_ISFIFO(st.st_mode)) return Entry::kFifo;
  return Entry::kFile;
}

}  // namespace stored_file_testing

// Runs every case through `reader`. Each case starts from nothing at the file's path and its
// copies' names; the seam installed for the reader is `fs`.
inline void runStoredFileCasesForTesting(const StoredFileReaderForTesting& reader,
                                         ReplacingFileSystemForTesting& fs) {
  using stored_file_testing::Entry;
  using stored_file_testing::entryAt;
  const std::string& path = reader.path;
  const std::string aside = path + ".damaged";
  const Bytes damaged = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'r', 'o', 'p',
                         'e', 'r', 't', 'y', ' ', 'l', 'i', 's', 't'};
  const Bytes good = reader.fileHolding("kept-before");
  const Bytes other = reader.fileHolding("other-host");
  // Root reads a file of mode 000 anyway: there the seam refuses the read as the kernel refuses
  // it to the file's user, so that the case means the same for both.
  const bool root = ::geteuid() == 0;

  struct Case {
    const char* name;
    std::function<void()> arrange;
    // What the start reads.
    std::optional<std::string> reads;
    // Where the bytes that were at the path are afterwards, as bytes or as an entry: at the path
    // (left in place), at a copy's name, or (replaced by another process) the other's file at
    // the path.
    std::string bytesAt;
    std::optional<Bytes> bytes;
    Entry entry;
    // Whether writes go on; else they are refused and the path keeps what it had.
    bool writesGoOn;
    // Part of the one line said about it; empty when nothing is said.
    std::string line;
    // What else must still be there afterwards: a stray entry at the copy's name.
    std::string strayAt;
    Entry stray = Entry::kNone;
  };
  const Case cases[] = {
      {"a folder at the copy's name",
       [&] {
         stored_file_testing::put(path, damaged);
         std::filesystem::create_directories(aside + "/inside");
       },
       std::nullopt, aside + ".1", damaged, Entry::kFile, true,
       "kept aside as " + aside + ".1 (" + aside + " is taken)", aside, Entry::kFolder},
      {"a FIFO at the copy's name",
       [&] {
         stored_file_testing::put(path, damaged);
         ASSERT_EQ(::mkfifo(aside.c_str(), 0600), 0);
       },
       std::nullopt, aside + ".1", damaged, Entry::kFile, true, "kept aside as " + aside + ".1",
       aside, Entry::kFifo},
      {"a file its user cannot read (mode 000)",
       [&] {
         stored_file_testing::put(path, good);
         ASSERT_EQ(::chmod(path.c_str(), 0), 0);
         if (root) fs.inject(kFileRead, path, EACCES);
       },
       std::nullopt, path, good, Entry::kFile, false, "cannot be read", "", Entry::kNone},
      {"a FIFO in the file's place", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       std::nullopt, path, std::nullopt, Entry::kFifo, false, "not a regular file", "",
       Entry::kNone},
      {"a folder in the file's place", [&] { std::filesystem::create_directories(path + "/x"); },
       std::nullopt, path, std::nullopt, Entry::kFolder, false, "cannot be read", "", Entry::kNone},
      {"a damaged file whose rename is refused",
       [&] {
         stored_file_testing::put(path, damaged);
         fs.inject(kFileRename, path, EACCES);
       },
       std::nullopt, path, damaged, Entry::kFile, false, "could not be kept aside", "",
       Entry::kNone},
      {"a file replaced between the read and the rename",
       [&] {
         stored_file_testing::put(path, damaged);
         fs.replaceAfterFirstRead(path, other);
       },
       "other-host", path, other, Entry::kFile, true, "", "", Entry::kNone},
  };

  const auto namingPath = [&] {
    std::vector<std::string> found;
    for (const auto& line : reader.lines()) {
      if (line.find(path) != std::string::npos) found.push_back(line);
    }
    return found;
  };
  const auto clean = [&] {
    fs.clear();
    fs.replaceAfterFirstRead({}, {});
    std::error_code ec;
    for (const std::string& name : {path, aside, aside + ".1", aside + ".2"})
      std::filesystem::remove_all(name, ec);
    // The folder the reader keeps its file in, as its first write would have made it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clean();
    c.arrange();
    if (::testing::Test::HasFatalFailure()) return;
    const std::size_t before = namingPath().size();

    EXPECT_EQ(reader.start(), c.reads);
    auto said = namingPath();
    said.erase(said.begin(), said.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.line.empty()) {
      EXPECT_TRUE(said.empty()) << said.front();
    } else {
      ASSERT_EQ(said.size(), 1u);
      EXPECT_NE(said[0].find(c.line), std::string::npos) << said[0];
    }
    // Right after the start: kept aside, left in place, or (another process's good file) read
    // and not moved.
    EXPECT_EQ(entryAt(c.bytesAt), c.entry);
    if (c.bytesAt != path) {
      EXPECT_EQ(entryAt(path), Entry::kNone);
    }
    if (c.bytesAt == path && c.writesGoOn) {
      EXPECT_EQ(stored_file_testing::contentsOf(path), *c.bytes);
      EXPECT_EQ(entryAt(aside), Entry::kNone);
    }

    // Two writes, so that a refusal is seen to be said once, not at every write.
    EXPECT_EQ(reader.write("mine-1"), c.writesGoOn);
    EXPECT_EQ(reader.write("mine-2"), c.writesGoOn);
    EXPECT_EQ(namingPath().size(), before + said.size());
    reader.stop();

    // Afterwards the bytes that were there still exist, as they were, and so does the stray.
    fs.clear();
    if (c.bytesAt != path || !c.writesGoOn) {
      if (c.entry == Entry::kFile) ::chmod(c.bytesAt.c_str(), 0600);
      EXPECT_EQ(entryAt(c.bytesAt), c.entry);
      if (c.bytes) {
        EXPECT_EQ(stored_file_testing::contentsOf(c.bytesAt), *c.bytes);
      }
    }
    if (c.stray != Entry::kNone) {
      EXPECT_EQ(entryAt(c.strayAt), c.stray);
    }

    // Where writes go on, a restart reads what they stored.
    if (c.writesGoOn) {
      EXPECT_EQ(reader.start(), "mine-2");
      reader.stop();
    }
  }
  clean();
}

}  // namespace platform
