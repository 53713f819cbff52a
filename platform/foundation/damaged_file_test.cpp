#include "platform/foundation/damaged_file.h"

#include <gtest/gtest.h>

#include <cerrno>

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
  ScratchDirForTesting root_;
  std::string path_ = root_ / "state.plist";
  std::string aside_ = path_ + ".damaged";
};

TEST_F(DamagedFileTest, AnAbsentFileIsNotKeptAsideAndNothingIsSaid) {
  ScopedLogCapture log;
  EXPECT_FALSE(setAsideDamagedFile(path_, "whatever", *Log::cached("tests", "damaged")));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(files().fileExists(aside_));
}

// One copy is kept, the newest: repeated damage on repeated starts replaces it.
TEST_F(DamagedFileTest, TheNewestDamageReplacesTheCopyKeptBefore) {
  for (std::string_view content : {"first damage", "second, longer damage"}) {
    ASSERT_TRUE(files().writeAtomically(path_, content));
    ScopedLogCapture log;
    const auto aside = setAsideDamagedFile(path_, "bad <integer>", *Log::cached("tests", "dmg"));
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
  const auto aside = setAsideDamagedFile(path_, "nesting is too deep");
  ASSERT_TRUE(aside);
  EXPECT_FALSE(aside->keptAside);
  ASSERT_TRUE(aside->error);
  EXPECT_NE(aside->message.find(path_ + " is damaged (nesting is too deep); it could not be kept "
                                        "aside ("),
            std::string::npos)
      << aside->message;
  EXPECT_EQ(files().contentsAtPath(path_), bytes("newer"));
  EXPECT_EQ(files().contentsAtPath(aside_), bytes("older"));
}

}  // namespace
}  // namespace platform
