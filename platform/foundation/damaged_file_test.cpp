#include "platform/foundation/damaged_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/file_manager.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "platform/log/log.h"

namespace platform {
namespace {

class DamagedFileTest : public ::testing::Test {
 protected:
  FileManager& files() { return FileManager::defaultManager(); }
  Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
  // What a reader finds when it reads the file.
  FileStatus readNow() {
    FileStatus read;
    EXPECT_EQ(FileSystem::current()->status(path_, true, &read), 0);
    return read;
  }
  ScratchDirForTesting root_;
  std::string path_ = root_ / "state.plist";
  std::string aside_ = path_ + ".damaged";
};

TEST_F(DamagedFileTest, AnAbsentFileIsNotKeptAsideAndNothingIsSaid) {
  ScopedLogCapture log;
  EXPECT_FALSE(
      setAsideDamagedFile(path_, "whatever", FileStatus{}, *Log::cached("tests", "damaged")));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(files().fileExists(aside_));
}

// Each damage keeps a copy of its own: repeated damage on repeated starts never replaces the copy
// an earlier one kept, and each line names where its copy went.
TEST_F(DamagedFileTest, EachDamageKeepsItsOwnCopyAndNoneReplacesAnOlderOne) {
  const std::string_view contents[] = {"first damage", "second, longer damage", "third"};
  const std::string names[] = {aside_, aside_ + ".1", aside_ + ".2"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(contents[i]);
    ASSERT_TRUE(files().writeAtomically(path_, contents[i]));
    ScopedLogCapture log;
    const auto aside =
        setAsideDamagedFile(path_, "bad <integer>", readNow(), *Log::cached("tests", "dmg"));
    ASSERT_TRUE(aside);
    EXPECT_TRUE(aside->keptAside);
    EXPECT_EQ(aside->asidePath, names[i]);
    EXPECT_FALSE(files().fileExists(path_));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].type, LogType::Error);
    EXPECT_EQ(log.lines()[0].message,
              "File " + path_ + " is damaged (bad <integer>); kept aside as " + names[i] +
                  (i == 0 ? "" : " (" + aside_ + " is taken)") + ", starting afresh");
    // Every copy kept so far is as it was.
    for (int k = 0; k <= i; ++k) {
      EXPECT_EQ(files().contentsAtPath(names[k]), bytes(contents[k])) << names[k];
    }
  }
  EXPECT_EQ(files().contentsOfDirectory(root_.path()),
            (std::vector<std::string>{"state.plist.damaged", "state.plist.damaged.1",
                                      "state.plist.damaged.2"}));
}

// Another process keeping its own copy at the name between the look and the rename: its copy is
// not replaced, and this one takes the next name.
TEST_F(DamagedFileTest, ACopyMadeAtTheNameMeanwhileIsNotReplaced) {
  // The seam, which puts another process's copy at the destination of the first rename that does
  // not replace, just before the rename.
  class RacingFileSystem : public FaultInjectingFileSystem {
   public:
    int renameWithoutReplacing(const std::string& from, const std::string& to) override {
      if (!raced_) {
        raced_ = true;
        EXPECT_EQ(FileSystem::posix()->writeFile(to, Bytes{'o', 't', 'h', 'e', 'r'}, 0600), 0);
      }
      return FaultInjectingFileSystem::renameWithoutReplacing(from, to);
    }

   private:
    bool raced_ = false;
  };
  ASSERT_TRUE(files().writeAtomically(path_, std::string_view("damaged")));
  const FileStatus read = readNow();
  ScopedFileSystemForTesting installed(std::make_shared<RacingFileSystem>());
  const auto aside = setAsideDamagedFile(path_, "bad <integer>", read);
  ASSERT_TRUE(aside);
  EXPECT_TRUE(aside->keptAside) << aside->message;
  EXPECT_EQ(aside->asidePath, aside_ + ".1");
  EXPECT_EQ(files().contentsAtPath(aside_), bytes("other"));
  EXPECT_EQ(files().contentsAtPath(aside_ + ".1"), bytes("damaged"));
  EXPECT_FALSE(files().fileExists(path_));
}

// A rename that fails keeps the file in its place and the older copy as it was, and says so.
TEST_F(DamagedFileTest, AFileThatCannotBeRenamedStaysAndTheOlderCopyWithIt) {
  ASSERT_TRUE(files().writeAtomically(aside_, std::string_view("older")));
  ASSERT_TRUE(files().writeAtomically(path_, std::string_view("newer")));
  auto faults = std::make_shared<FaultInjectingFileSystem>();
  faults->inject(kFileRename, path_, EACCES);
  ScopedFileSystemForTesting installed(faults);
  const auto aside = setAsideDamagedFile(path_, "nesting is too deep", readNow());
  ASSERT_TRUE(aside);
  EXPECT_FALSE(aside->keptAside);
  ASSERT_TRUE(aside->error);
  EXPECT_NE(aside->message.find(path_ + " is damaged (nesting is too deep); it could not be kept "
                                        "aside ("),
            std::string::npos)
      << aside->message;
  EXPECT_NE(aside->message.find("left in place, writes to it refused"), std::string::npos)
      << aside->message;
  EXPECT_EQ(files().contentsAtPath(path_), bytes("newer"));
  EXPECT_EQ(files().contentsAtPath(aside_), bytes("older"));
}

// Files that belong with the damaged one (a database's journal) move with it, to the copy's name
// with their suffix; a name is free only while theirs are too, and nothing of an older copy is
// replaced.
TEST_F(DamagedFileTest, CompanionsMoveWithTheFileAndTakeNoOlderCopysPlace) {
  const std::vector<std::string> companions = {"-journal", "-wal"};
  // An older copy with its journal, and a stray journal at the second name without its file.
  ASSERT_TRUE(files().writeAtomically(aside_, std::string_view("older copy")));
  ASSERT_TRUE(files().writeAtomically(aside_ + "-journal", std::string_view("older journal")));
  ASSERT_TRUE(files().writeAtomically(aside_ + ".1-wal", std::string_view("stray wal")));
  ASSERT_TRUE(files().writeAtomically(path_, std::string_view("damaged")));
  ASSERT_TRUE(files().writeAtomically(path_ + "-journal", std::string_view("its journal")));
  const auto aside = setAsideDamagedFile(path_, "not a valid database", readNow(), companions);
  ASSERT_TRUE(aside);
  EXPECT_TRUE(aside->keptAside) << aside->message;
  EXPECT_EQ(aside->asidePath, aside_ + ".2");
  EXPECT_EQ(files().contentsAtPath(aside_ + ".2"), bytes("damaged"));
  EXPECT_EQ(files().contentsAtPath(aside_ + ".2-journal"), bytes("its journal"));
  EXPECT_FALSE(files().fileExists(path_));
  EXPECT_FALSE(files().fileExists(path_ + "-journal"));
  EXPECT_FALSE(files().fileExists(aside_ + ".2-wal"));
  EXPECT_EQ(files().contentsAtPath(aside_), bytes("older copy"));
  EXPECT_EQ(files().contentsAtPath(aside_ + "-journal"), bytes("older journal"));
  EXPECT_EQ(files().contentsAtPath(aside_ + ".1-wal"), bytes("stray wal"));
}

// Nothing at the copy's name is replaced, an older copy of ours no more than anything else: it
// stays as it is, and the copy goes to the first free name after it.
TEST_F(DamagedFileTest, WhatIsAtTheCopysNameIsLeftAndTheCopyTakesAFreeName) {
  const auto folder = [](const std::string& p) { std::filesystem::create_directories(p + "/x"); };
  const auto fifo = [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  const auto link = [](const std::string& p) { std::filesystem::create_symlink("/nowhere", p); };
  const auto copy = [this](const std::string& p) {
    ASSERT_TRUE(files().writeAtomically(p, std::string_view("an older copy")));
  };
  struct Case {
    const char* name;
    std::vector<std::function<void(const std::string&)>> taken;  // at .damaged, .damaged.1, ...
    std::string keptAs;                                          // suffix after aside_
  };
  const Case cases[] = {
      {"nothing", {}, ""},
      {"an older copy", {copy}, ".1"},
      {"a folder", {folder}, ".1"},
      {"a FIFO", {fifo}, ".1"},
      {"a link", {link}, ".1"},
      {"a folder, then an older copy", {folder, copy}, ".2"},
      {"two older copies", {copy, copy}, ".2"},
      {"a folder, then a FIFO", {folder, fifo}, ".2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_.path());
    std::filesystem::create_directories(root_.path());
    std::vector<FileStatus> before;
    for (std::size_t i = 0; i < c.taken.size(); ++i) {
      const std::string name = aside_ + (i == 0 ? "" : "." + std::to_string(i));
      c.taken[i](name);
      ASSERT_EQ(FileSystem::current()->status(name, false, &before.emplace_back()), 0) << name;
    }
    ASSERT_TRUE(files().writeAtomically(path_, std::string_view("damaged")));
    const auto aside = setAsideDamagedFile(path_, "bad <integer>", readNow());
    ASSERT_TRUE(aside);
    EXPECT_TRUE(aside->keptAside) << aside->message;
    EXPECT_EQ(aside->asidePath, aside_ + c.keptAs);
    EXPECT_EQ(files().contentsAtPath(aside_ + c.keptAs), bytes("damaged"));
    EXPECT_FALSE(files().fileExists(path_));
    EXPECT_NE(aside->message.find("kept aside as " + aside_ + c.keptAs), std::string::npos)
        << aside->message;
    // What was there is as it was.
    for (std::size_t i = 0; i < c.taken.size(); ++i) {
      const std::string name = aside_ + (i == 0 ? "" : "." + std::to_string(i));
      FileStatus there;
      ASSERT_EQ(FileSystem::current()->status(name, false, &there), 0) << name;
      EXPECT_TRUE(isSameFile(there, before[i])) << name;
      if (there.isRegularFile) {
        EXPECT_EQ(files().contentsAtPath(name), bytes("an older copy")) << name;
      }
    }
  }
}

// With every name taken (eight older copies, or other entries) the file stays in its place, and
// its reader refuses writes to it: no copy is replaced to make room.
TEST_F(DamagedFileTest, EveryCopyNameTakenLeavesTheFileInPlaceAndSaysWhy) {
  const std::pair<const char*, std::function<void(const std::string&)>> takers[] = {
      {"older copies",
       [this](const std::string& p) {
         ASSERT_TRUE(files().writeAtomically(p, std::string_view("an older copy")));
       }},
      {"folders", [](const std::string& p) { std::filesystem::create_directories(p); }},
  };
  for (const auto& [what, take] : takers) {
    SCOPED_TRACE(what);
    std::filesystem::remove_all(root_.path());
    std::filesystem::create_directories(root_.path());
    for (int i = 0; i < 8; ++i)
      take(aside_ + (i == 0 ? "" : "." + std::to_string(i)));
    ASSERT_TRUE(files().writeAtomically(path_, std::string_view("damaged")));
    const auto aside = setAsideDamagedFile(path_, "bad <integer>", readNow());
    ASSERT_TRUE(aside);
    EXPECT_FALSE(aside->keptAside);
    EXPECT_NE(aside->message.find("every name for its copy is taken"), std::string::npos)
        << aside->message;
    EXPECT_EQ(files().contentsAtPath(path_), bytes("damaged"));

    // Its reader starts empty and refuses writes to it.
    const auto read = readStoredPropertyList(path_, [](const Value&) { return std::string(); });
    EXPECT_EQ(read.outcome, StoredFileRead::Outcome::kLeftInPlace);
    EXPECT_TRUE(read.refused());
    EXPECT_NE(read.message.find("writes to it refused"), std::string::npos) << read.message;
    EXPECT_EQ(files().contentsAtPath(path_), bytes("damaged"));
    for (int i = 0; i < 8; ++i) {
      const std::string name = aside_ + (i == 0 ? "" : "." + std::to_string(i));
      if (std::filesystem::is_directory(name)) continue;
      EXPECT_EQ(files().contentsAtPath(name), bytes("an older copy")) << name;
    }
  }
}

// The rename moves only the file that was read: one written in its place since (another process
// sharing the state root) stays where it is, and nothing is said.
TEST_F(DamagedFileTest, AFileReplacedSinceTheReadIsLeftAlone) {
  ASSERT_TRUE(files().writeAtomically(path_, std::string_view("damaged")));
  const FileStatus read = readNow();
  ASSERT_TRUE(files().writeAtomically(path_, std::string_view("a good file, written since")));
  ScopedLogCapture log;
  const auto aside = setAsideDamagedFile(path_, "bad <integer>", read, *Log::cached("tests", "d"));
  ASSERT_TRUE(aside);
  EXPECT_TRUE(aside->replacedMeanwhile);
  EXPECT_FALSE(aside->keptAside);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(files().contentsAtPath(path_), bytes("a good file, written since"));
  EXPECT_FALSE(files().fileExists(aside_));
}

}  // namespace
}  // namespace platform
