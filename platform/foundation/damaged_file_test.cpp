#include "platform/foundation/damaged_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>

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

// One copy is kept, the newest: repeated damage on repeated starts replaces it.
TEST_F(DamagedFileTest, TheNewestDamageReplacesTheCopyKeptBefore) {
  for (std::string_view content : {"first damage", "second, longer damage"}) {
    ASSERT_TRUE(files().writeAtomically(path_, content));
    ScopedLogCapture log;
    const auto aside =
        setAsideDamagedFile(path_, "bad <integer>", readNow(), *Log::cached("tests", "dmg"));
    ASSERT_TRUE(aside);
    EXPECT_TRUE(aside->keptAside);
    EXPECT_EQ(aside->asidePath, aside_);
    EXPECT_FALSE(files().fileExists(path_));
    EXPECT_EQ(files().contentsAtPath(aside_), bytes(content));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].type, LogType::Error);
    EXPECT_EQ(log.lines()[0].message, "File " + path_ +
                                          " is damaged (bad <integer>); kept aside as " + aside_ +
                                          ", starting afresh");
  }
  EXPECT_EQ(files().contentsOfDirectory(root_.path()),
            (std::vector<std::string>{"state.plist.damaged"}));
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

// Only a copy of ours (a regular file) at the copy's name is replaced; anything else there stays
// as it is, and the copy goes to the first free name after it.
TEST_F(DamagedFileTest, AStrayEntryAtTheCopysNameIsLeftAndTheCopyTakesAFreeName) {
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
      {"an older copy", {copy}, ""},
      {"a folder", {folder}, ".1"},
      {"a FIFO", {fifo}, ".1"},
      {"a link", {link}, ".1"},
      {"a folder, then an older copy", {folder, copy}, ".1"},
      {"a folder, then a FIFO", {folder, fifo}, ".2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_.path());
    std::filesystem::create_directories(root_.path());
    for (std::size_t i = 0; i < c.taken.size(); ++i)
      c.taken[i](aside_ + (i == 0 ? "" : "." + std::to_string(i)));
    ASSERT_TRUE(files().writeAtomically(path_, std::string_view("damaged")));
    const auto aside = setAsideDamagedFile(path_, "bad <integer>", readNow());
    ASSERT_TRUE(aside);
    EXPECT_TRUE(aside->keptAside) << aside->message;
    EXPECT_EQ(aside->asidePath, aside_ + c.keptAs);
    EXPECT_EQ(files().contentsAtPath(aside_ + c.keptAs), bytes("damaged"));
    EXPECT_FALSE(files().fileExists(path_));
    EXPECT_NE(aside->message.find("kept aside as " + aside_ + c.keptAs), std::string::npos)
        << aside->message;
    // What was taken by something else is as it was.
    for (std::size_t i = 0; i < c.taken.size(); ++i) {
      const std::string name = aside_ + (i == 0 ? "" : "." + std::to_string(i));
      if (name == aside->asidePath) continue;
      FileStatus there;
      ASSERT_EQ(FileSystem::current()->status(name, false, &there), 0) << name;
      EXPECT_FALSE(there.isRegularFile) << name;
    }
  }
}

TEST_F(DamagedFileTest, EveryCopyNameTakenLeavesTheFileInPlaceAndSaysWhy) {
  std::filesystem::create_directories(aside_);
  for (int i = 1; i < 8; ++i)
    std::filesystem::create_directories(aside_ + "." + std::to_string(i));
  ASSERT_TRUE(files().writeAtomically(path_, std::string_view("damaged")));
  const auto aside = setAsideDamagedFile(path_, "bad <integer>", readNow());
  ASSERT_TRUE(aside);
  EXPECT_FALSE(aside->keptAside);
  EXPECT_NE(aside->message.find("every name for its copy is taken"), std::string::npos)
      << aside->message;
  EXPECT_EQ(files().contentsAtPath(path_), bytes("damaged"));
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
