#include "platform/foundation/file_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/foundation/environment.h"
#include "platform/foundation/foundation_errors.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"

namespace platform {
namespace {

FileManager& fm() {
  return FileManager::defaultManager();
}

TEST(FileManager, DirectoriesUnderTheStateRootAreCreatedPrivateOnFirstUse) {
  ScratchDirForTesting home;
  ScopedEnvironmentForTesting env("LUMORA_HOME", home.path());
  const std::pair<SearchPathDirectory, std::string> cases[] = {
      {SearchPathDirectory::Library, home.path()},
      {SearchPathDirectory::Preferences, home / "Preferences"},
      {SearchPathDirectory::ApplicationSupport, home / "Application Support"},
      {SearchPathDirectory::Documents, home / "Documents"},
      {SearchPathDirectory::Caches, home / "Caches"},
      {SearchPathDirectory::Keychains, home / "Keychains"},
      {SearchPathDirectory::WebsiteData, home / "WebKit"},
      {SearchPathDirectory::Temporary, home / "tmp"},
  };
  for (const auto& [which, expected] : cases) {
    EXPECT_EQ(fm().pathForDirectory(which), expected);
    EXPECT_EQ(fm().directory(which), expected);
    bool isDir = false;
    EXPECT_TRUE(fm().fileExists(expected, &isDir) && isDir) << expected;
  }
  struct stat st {};
  ASSERT_EQ(::stat((home / "Keychains").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The folders that hold secrets or a page's cookies are made 0700 each time they are asked for,
// also when an earlier run (or the user) left them open to others; the rest keep what they have.
TEST(FileManager, PrivateFoldersAreTightenedWhateverTheyWere) {
  ScratchDirForTesting home;
  ScopedEnvironmentForTesting env("LUMORA_HOME", home.path());
  struct Case {
    SearchPathDirectory which;
    std::string folder;
    unsigned mode;  // after directory()
  };
  const Case cases[] = {
      {SearchPathDirectory::Keychains, home / "Keychains", 0700},
      {SearchPathDirectory::WebsiteData, home / "WebKit", 0700},
      {SearchPathDirectory::Caches, home / "Caches", 0700},
      {SearchPathDirectory::Temporary, home / "tmp", 0700},
      {SearchPathDirectory::Documents, home / "Documents", 0755},
  };
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0u;
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(c.folder);
    ASSERT_EQ(::chmod(c.folder.c_str(), 0755), 0);
    EXPECT_EQ(fm().directory(c.which), c.folder);
    EXPECT_EQ(modeOf(c.folder), c.mode) << c.folder;
  }

  // A folder of the caller's own, such as the web engine's under the caches.
  const std::string cache = home / "Caches/WebKit";
  std::filesystem::create_directories(cache);
  ASSERT_EQ(::chmod(cache.c_str(), 0775), 0);
  EXPECT_TRUE(fm().createPrivateDirectory(cache));
  EXPECT_EQ(modeOf(cache), 0700u);
  const std::string fresh = home / "Caches/new/inner";
  EXPECT_TRUE(fm().createPrivateDirectory(fresh));
  EXPECT_EQ(modeOf(fresh), 0700u);
  std::ofstream(home / "Caches/file") << "x";
  ErrorPtr error;
  EXPECT_FALSE(fm().createPrivateDirectory(home / "Caches/file", &error));
  EXPECT_TRUE(error);
}

TEST(FileManager, ARelativeStateRootIsResolvedOnceAgainstTheStartingFolder) {
  ScratchDirForTesting scratch;
  const std::filesystem::path root = std::filesystem::path(scratch.path()) / "h";
  const auto started = std::filesystem::current_path();
  struct Restore {
    std::filesystem::path folder;
    ~Restore() { std::filesystem::current_path(folder); }
  } restore{started};
  std::filesystem::create_directories(std::filesystem::path(scratch.path()) / "elsewhere");
  for (const char* given : {"h", "./h/", "elsewhere/../h"}) {
    SCOPED_TRACE(given);
    std::filesystem::current_path(scratch.path());
    ScopedEnvironmentForTesting env("LUMORA_HOME", given);
    // What the application is told stays right after the working directory changes.
    std::filesystem::current_path(std::filesystem::path(scratch.path()) / "elsewhere");
    EXPECT_EQ(fm().pathForDirectory(SearchPathDirectory::Documents), (root / "Documents").string());
    EXPECT_EQ(fm().pathForDirectory(SearchPathDirectory::Library), root.string());
  }
  // The snapshot taken at start-up holds it absolute too.
  std::filesystem::current_path(scratch.path());
  const char* inherited = std::getenv("LUMORA_HOME");
  const std::optional<std::string> saved =
      inherited ? std::optional<std::string>(inherited) : std::nullopt;
  ::setenv("LUMORA_HOME", "h", 1);
  const auto snapshot = Environment::capture();
  if (saved) {
    ::setenv("LUMORA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("LUMORA_HOME");
  }
  EXPECT_EQ(snapshot->value("LUMORA_HOME"), root.string());
}

TEST(FileManager, XdgDirectoriesWithoutAStateRoot) {
  ScopedEnvironmentForTesting noHome("LUMORA_HOME", std::nullopt);
  ScopedEnvironmentForTesting config("XDG_CONFIG_HOME", "/x/config");
  ScopedEnvironmentForTesting data("XDG_DATA_HOME", "relative/ignored");
  ScopedEnvironmentForTesting cache("XDG_CACHE_HOME", std::nullopt);
  ScopedEnvironmentForTesting home("HOME", "/home/u");
  ScopedEnvironmentForTesting tmp("TMPDIR", "/scratch");
  EXPECT_EQ(fm().pathForDirectory(SearchPathDirectory::Preferences),
            "/x/config/lumora/Preferences");
  EXPECT_EQ(fm().pathForDirectory(SearchPathDirectory::ApplicationSupport),
            "/home/u/.local/share/lumora/Application Support");
  EXPECT_EQ(fm().pathForDirectory(SearchPathDirectory::Caches), "/home/u/.cache/lumora");
  EXPECT_EQ(fm().pathForDirectory(SearchPathDirectory::WebsiteData),
            "/home/u/.local/share/lumora/WebKit");
  EXPECT_EQ(fm().pathForDirectory(SearchPathDirectory::Temporary),
            "/scratch/lumora-" + std::to_string(getuid()));
  // Without HOME, the user's home from the password database, looked up at start-up.
  ScopedEnvironmentForTesting noHomeVariable("HOME", std::nullopt);
  std::string fromDatabase = fm().pathForDirectory(SearchPathDirectory::Caches);
  EXPECT_NE(fromDatabase, "");
  EXPECT_NE(fromDatabase.find("/.cache/lumora"), std::string::npos);
}

TEST(FileManager, PlantedLinkForThePrivateTemporaryFolderIsRefused) {
  ScratchDirForTesting scratch;
  ScopedEnvironmentForTesting noHome("LUMORA_HOME", std::nullopt);
  ScopedEnvironmentForTesting tmp("TMPDIR", scratch.path());
  std::string expected = scratch / ("lumora-" + std::to_string(getuid()));
  std::filesystem::create_directory(scratch / "elsewhere");
  std::filesystem::create_directory_symlink(scratch / "elsewhere", expected);
  ErrorPtr error;
  EXPECT_EQ(fm().directory(SearchPathDirectory::Temporary, &error), "");
  ASSERT_TRUE(error);
  std::filesystem::remove(expected);
  EXPECT_EQ(fm().directory(SearchPathDirectory::Temporary), expected);
}

TEST(FileManager, AtomicWritesAttributesListingMoveAndRemove) {
  ScratchDirForTesting dir;
  std::string file = dir / "a.txt";
  ErrorPtr error;
  ASSERT_TRUE(fm().writeAtomically(file, std::string_view("one"), &error));
  ASSERT_TRUE(fm().writeAtomically(file, std::string_view("two!"), &error));
  EXPECT_EQ(fm().contentsAtPath(file), (Bytes{'t', 'w', 'o', '!'}));
  // No temporary file is left behind.
  EXPECT_EQ(fm().contentsOfDirectory(dir.path()), std::vector<std::string>{"a.txt"});

  auto attrs = fm().attributesOfItem(file);
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->size, 4u);
  EXPECT_FALSE(attrs->isDirectory);
  EXPECT_GT(attrs->modificationDate.secondsSince1970, 1.6e9);
  EXPECT_GT(attrs->creationDate.secondsSince1970, 1.6e9);
  EXPECT_LE(attrs->creationDate.secondsSince1970, attrs->modificationDate.secondsSince1970 + 1);

  ASSERT_TRUE(fm().createDirectory(dir / "x/y/z", true));
  EXPECT_FALSE(fm().createDirectory(dir / "p/q", false, &error));
  EXPECT_FALSE(fm().moveItem(file, dir / "x", &error));  // destination exists
  EXPECT_EQ(error->code, kFileWriteFileExistsError);
  ASSERT_TRUE(fm().moveItem(file, dir / "b.txt"));
  EXPECT_TRUE(fm().removeItem(dir / "x"));
  EXPECT_FALSE(fm().fileExists(dir / "x/y/z"));
  EXPECT_FALSE(fm().removeItem(dir / "x", &error));
  EXPECT_EQ(error->code, kFileNoSuchFileError);
  EXPECT_FALSE(fm().contentsAtPath(dir / "missing", &error));
  EXPECT_EQ(error->code, kFileReadNoSuchFileError);
  EXPECT_FALSE(fm().contentsAtPath(dir / "b.txt", &error, 2));
  EXPECT_EQ(error->code, kFileReadTooLargeError);
  EXPECT_FALSE(fm().writeAtomically(dir / "no/such/dir/f", std::string_view("x"), &error));
  EXPECT_EQ(error->code, kFileNoSuchFileError);
}

TEST(FileManager, BackupExclusionMark) {
  ScratchDirForTesting dir;
  std::string file = dir / "f";
  ASSERT_TRUE(fm().writeAtomically(file, std::string_view("x")));
  EXPECT_FALSE(fm().isExcludedFromBackup(file));
  ErrorPtr error;
  if (!fm().setExcludedFromBackup(file, true, &error)) {
    GTEST_SKIP() << "no user extended attributes here: " << error->localizedDescription();
  }
  EXPECT_TRUE(fm().isExcludedFromBackup(file));
  EXPECT_TRUE(fm().setExcludedFromBackup(file, false));
  EXPECT_FALSE(fm().isExcludedFromBackup(file));
  EXPECT_FALSE(fm().setExcludedFromBackup(dir / "missing", true, &error));
  EXPECT_EQ(error->code, kFileNoSuchFileError);
}

}  // namespace
}  // namespace platform
