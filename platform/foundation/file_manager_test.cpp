/*
 * Checks the file manager against a real file system: where each search path lies, how its folders
 * are made and made private, how the state root is refused, and how atomic writes, moves, removals
 * and the backup mark behave. Tests work on disk inside a fresh scratch folder, apart from the XDG
 * one, which only computes paths. Scoped overrides of LUMORA_HOME, the XDG variables, HOME and
 * TMPDIR steer the shared manager, so an override must be in place before the manager is asked for
 * a path. Refusals that depend on user rights are injected through the FileSystem seam.
 */
#include "platform/foundation/file_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/environment.h"
#include "platform/foundation/foundation_errors.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"

namespace platform {
namespace {

// The manager has no data members, and its directories follow the environment, so one shared
// instance serves tests that each set a different root.
FileManager& fm() {
  return FileManager::defaultManager();
}

TEST(FileManager, DirectoriesUnderTheStateRootAreCreatedPrivateOnFirstUse) {
  ScratchDirForTesting home;
  // Declared after the scratch folder, so it is undone first: LUMORA_HOME no longer names the
  // folder by the time the folder is deleted.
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
    // Asked before directory(), while the subfolders are still missing, so the path is shown not
    // to depend on the folder being there.
    EXPECT_EQ(fm().pathForDirectory(which), expected);
    EXPECT_EQ(fm().directory(which), expected);
    bool isDir = false;
    EXPECT_TRUE(fm().fileExists(expected, &isDir) && isDir) << expected;
  }
  struct stat st {};
  ASSERT_EQ(::stat((home / "Keychains").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode: a private folder reads 040700, and 040700 & 0777
  // is 0700.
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
  // Each folder starts at 0755. The first four must come back as 0700, while Documents is the
  // counterexample: it must stay 0755, which shows that directory() does not tighten whatever it
  // is asked for.
  const Case cases[] = {
      {SearchPathDirectory::Keychains, home / "Keychains", 0700},
      {SearchPathDirectory::WebsiteData, home / "WebKit", 0700},
      {SearchPathDirectory::Caches, home / "Caches", 0700},
      {SearchPathDirectory::Temporary, home / "tmp", 0700},
      {SearchPathDirectory::Documents, home / "Documents", 0755},
  };
  // Gives 0 when the folder cannot be read. No case expects 0, so a missing folder fails the
  // comparison instead of passing unnoticed.
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0u;
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(c.folder);
    // The umask may have narrowed the mode create_directories gave, so chmod sets the starting
    // mode exactly; without it a strict umask could hide a missing tightening.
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
  // Neither "new" nor "inner" exists yet, so this goes through the path that makes missing
  // parents, unlike the existing folder above.
  const std::string fresh = home / "Caches/new/inner";
  EXPECT_TRUE(fm().createPrivateDirectory(fresh));
  EXPECT_EQ(modeOf(fresh), 0700u);
  // The unnamed stream closes at the end of the statement, so a regular file is on disk before the
  // next call meets it.
  std::ofstream(home / "Caches/file") << "x";
  ErrorPtr error;
  EXPECT_FALSE(fm().createPrivateDirectory(home / "Caches/file", &error));
  EXPECT_TRUE(error);
}

TEST(FileManager, ARelativeStateRootIsResolvedOnceAgainstTheStartingFolder) {
  ScratchDirForTesting scratch;
  const std::filesystem::path root = std::filesystem::path(scratch.path()) / "h";
  const auto started = std::filesystem::current_path();
  // Puts the working directory back even when the test ends early. It is declared after the
  // scratch folder and so runs before that folder is deleted, which keeps the process from being
  // left in a removed directory.
  struct Restore {
    std::filesystem::path folder;
    ~Restore() { std::filesystem::current_path(folder); }
  } restore{started};
  std::filesystem::create_directories(std::filesystem::path(scratch.path()) / "elsewhere");
  // Three spellings of one folder. From the scratch folder, "elsewhere/../h" steps into
  // "elsewhere", back out, and ends at "h" like the others, so the expected path has no "." or
  // ".." left in it.
  for (const char* given : {"h", "./h/", "elsewhere/../h"}) {
    SCOPED_TRACE(given);
    // The previous pass ended in "elsewhere", so each pass must return here before the override is
    // made. Resolved any later, "h" would come out as elsewhere/h.
    std::filesystem::current_path(scratch.path());
    ScopedEnvironmentForTesting env("LUMORA_HOME", given);
    // What the application is told stays right after the working directory changes.
    std::filesystem::current_path(std::filesystem::path(scratch.path()) / "elsewhere");
    EXPECT_EQ(fm().pathForDirectory(SearchPathDirectory::Documents), (root / "Documents").string());
    EXPECT_EQ(fm().pathForDirectory(SearchPathDirectory::Library), root.string());
  }
  // The snapshot taken at start-up holds it absolute too.
  std::filesystem::current_path(scratch.path());
  // getenv returns a pointer into the environment that setenv may invalidate, so the value is
  // copied into a string before the variable is changed.
  const char* inherited = std::getenv("LUMORA_HOME");
  const std::optional<std::string> saved =
      inherited ? std::optional<std::string>(inherited) : std::nullopt;
  ::setenv("LUMORA_HOME", "h", 1);
  // capture() has to run while the real process variable is still "h". The variable is put back
  // before the expectation, so a failed check cannot leak it into later tests.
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
  // A relative value is treated as unset, so the data folders below fall back to HOME:
  // /home/u/.local/share/lumora, with nothing of "relative/ignored" in them.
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
  // Caches is the directory to ask for here because XDG_CACHE_HOME is unset, so its path depends
  // on the home folder. Library would still come from /x/config and show nothing.
  std::string fromDatabase = fm().pathForDirectory(SearchPathDirectory::Caches);
  EXPECT_NE(fromDatabase, "");
  // The home folder differs from one machine to another, so only the part below it can be
  // compared.
  EXPECT_NE(fromDatabase.find("/.cache/lumora"), std::string::npos);
}

// The state root is made before the host serves anything, and a root it cannot use is named
// with where it came from, its path and why, rather than found out one failed write at a time.
TEST(FileManager, TheStateRootIsMadeOrSaidWhyNot) {
  ScratchDirForTesting scratch;
  const std::string file = scratch / "file";
  std::ofstream(file) << "x";
  const std::string unwritable = scratch / "unwritable";
  const std::string readOnly = scratch / "read-only";
  // As root every folder may be written: the refusals the disk would give come from the seam.
  auto faults = std::make_shared<FaultInjectingFileSystem>();
  // Two different steps are made to fail: the write check on a folder that exists, and the making
  // of one that does not. That is why "unwritable" is created below and "read-only" never is.
  faults->inject(kFileAccess, unwritable, EACCES);
  faults->inject(kFileMakeDirectory, readOnly, EROFS);
  ScopedFileSystemForTesting installed(faults);
  std::filesystem::create_directory(unwritable);
  // A home where the three defaults differ: .local/share is there, .config is missing and has to
  // be made, and .cache is a regular file that blocks the cache folder. The last case relies on
  // all three.
  const std::string home = scratch / "home";
  std::filesystem::create_directories(home + "/.local/share");
  std::ofstream(home + "/.cache") << "x";

  struct Case {
    const char* name;
    std::optional<std::string> root;                 // LUMORA_HOME
    std::optional<std::string> data, config, cache;  // XDG_DATA_HOME, ..._CONFIG_, ..._CACHE_
    std::optional<std::string> said;                 // none: usable
    // Also checked when the root is refused: in the last case the data and config folders are made
    // although the cache folder cannot be.
    std::vector<std::string> made;  // folders that exist afterwards, made 0700 here
  };
  const std::string data = scratch / "data", config = scratch / "config", cache = scratch / "cache";
  // The cases share one scratch folder and run in order, so what one makes is there for the next.
  // The rows that set LUMORA_HOME also give usable XDG folders, so a refusal there can only come
  // from the root itself.
  const Case cases[] = {
      {"a new state root is made with its parents",
       scratch / "a/b/root",
       data,
       config,
       cache,
       std::nullopt,
       {scratch / "a", scratch / "a/b", scratch / "a/b/root"}},
      {"a file at LUMORA_HOME",
       file,
       data,
       config,
       cache,
       "the state root LUMORA_HOME=\"" + file + "\" cannot be used: it is not a folder",
       {}},
      {"a file above LUMORA_HOME",
       file + "/sub",
       data,
       config,
       cache,
       "the state root LUMORA_HOME=\"" + file + "/sub\" cannot be used: \"" + file +
           "\" is not a folder",
       {}},
      {"a folder this user may not write in",
       unwritable,
       data,
       config,
       cache,
       "the state root LUMORA_HOME=\"" + unwritable +
           "\" cannot be used: this user may not write in it (Permission denied)",
       {}},
      {"a folder that cannot be made",
       readOnly + "/root",
       data,
       config,
       cache,
       "the state root LUMORA_HOME=\"" + readOnly + "/root\" cannot be used: cannot make \"" +
           readOnly + "\" (Read-only file system)",
       {}},
      {"without LUMORA_HOME, the XDG folders are made",
       std::nullopt,
       data,
       config,
       cache,
       std::nullopt,
       {data + "/lumora", config + "/lumora", cache + "/lumora"}},
      {"a file at XDG_DATA_HOME",
       std::nullopt,
       file,
       config,
       cache,
       "the state folder \"" + file + "/lumora\" (from XDG_DATA_HOME=\"" + file +
           "\") cannot be used: \"" + file + "\" is not a folder",
       {}},
      {"an XDG_CONFIG_HOME this user may not write in",
       std::nullopt,
       data,
       unwritable,
       cache,
       "the state folder \"" + unwritable + "/lumora\" (from XDG_CONFIG_HOME=\"" + unwritable +
           "\") cannot be used: this user may not write in it (Permission denied)",
       {}},
      {"a file where the default cache folder goes",
       std::nullopt,
       std::nullopt,
       "relative/ignored",
       std::nullopt,
       "the state folder \"" + home +
           "/.cache/lumora\" (XDG_CACHE_HOME's default, ~/.cache) "
           "cannot be used: \"" +
           home + "/.cache\" is not a folder",
       {home + "/.local/share/lumora", home + "/.config/lumora"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets all five variables together for one pass, with an empty optional removing a variable. A
    // value inherited from the shell that runs the tests therefore cannot decide a case.
    ScopedEnvironmentForTesting environment({{"LUMORA_HOME", c.root},
                                             {"HOME", home},
                                             {"XDG_DATA_HOME", c.data},
                                             {"XDG_CONFIG_HOME", c.config},
                                             {"XDG_CACHE_HOME", c.cache}});
    // Compares optionals, so a usable root must give no message at all; an empty string would
    // fail.
    EXPECT_EQ(fm().prepareStateRoot(), c.said);
    for (const auto& folder : c.made) {
      struct stat st {};
      ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
  }
  // Nothing was made where the root could not be.
  EXPECT_FALSE(std::filesystem::exists(readOnly));
}

TEST(FileManager, PlantedLinkForThePrivateTemporaryFolderIsRefused) {
  ScratchDirForTesting scratch;
  ScopedEnvironmentForTesting noHome("LUMORA_HOME", std::nullopt);
  ScopedEnvironmentForTesting tmp("TMPDIR", scratch.path());
  std::string expected = scratch / ("lumora-" + std::to_string(getuid()));
  std::filesystem::create_directory(scratch / "elsewhere");
  // The link leads to a real folder, so code that followed it would find a usable directory. The
  // call has to fail because of the link itself, not because something is missing.
  std::filesystem::create_directory_symlink(scratch / "elsewhere", expected);
  ErrorPtr error;
  EXPECT_EQ(fm().directory(SearchPathDirectory::Temporary, &error), "");
  ASSERT_TRUE(error);
  // Removes the link and not the folder it points to. The same path then works, which ties the
  // refusal above to the link and not to TMPDIR or the name.
  std::filesystem::remove(expected);
  EXPECT_EQ(fm().directory(SearchPathDirectory::Temporary), expected);
}

TEST(FileManager, AtomicWritesAttributesListingMoveAndRemove) {
  ScratchDirForTesting dir;
  std::string file = dir / "a.txt";
  ErrorPtr error;
  ASSERT_TRUE(fm().writeAtomically(file, std::string_view("one"), &error));
  // The second write meets an existing target, and its text is longer than the first. Reading back
  // exactly "two!", 4 bytes, shows that the content was replaced and not appended to.
  ASSERT_TRUE(fm().writeAtomically(file, std::string_view("two!"), &error));
  EXPECT_EQ(fm().contentsAtPath(file), (Bytes{'t', 'w', 'o', '!'}));
  // No temporary file is left behind.
  EXPECT_EQ(fm().contentsOfDirectory(dir.path()), std::vector<std::string>{"a.txt"});

  auto attrs = fm().attributesOfItem(file);
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->size, 4u);
  EXPECT_FALSE(attrs->isDirectory);
  // 1.6e9 seconds after 1970 falls in September 2020. A date counted from a later epoch, or left
  // at zero, would come out below it.
  EXPECT_GT(attrs->modificationDate.secondsSince1970, 1.6e9);
  EXPECT_GT(attrs->creationDate.secondsSince1970, 1.6e9);
  // The creation date may be the change time where no birth time is kept, and the rename that ends
  // an atomic write can move that past the modification time, hence the second of slack.
  EXPECT_LE(attrs->creationDate.secondsSince1970, attrs->modificationDate.secondsSince1970 + 1);

  ASSERT_TRUE(fm().createDirectory(dir / "x/y/z", true));
  // "p" does not exist and intermediates are not allowed, so nothing may be made. The code is not
  // checked here; the next failing call sets the error that is.
  EXPECT_FALSE(fm().createDirectory(dir / "p/q", false, &error));
  EXPECT_FALSE(fm().moveItem(file, dir / "x", &error));  // destination exists
  EXPECT_EQ(error->code, kFileWriteFileExistsError);
  // The refused move must have left the source in place for this one to succeed. From here on the
  // 4 bytes live in b.txt.
  ASSERT_TRUE(fm().moveItem(file, dir / "b.txt"));
  EXPECT_TRUE(fm().removeItem(dir / "x"));
  EXPECT_FALSE(fm().fileExists(dir / "x/y/z"));
  EXPECT_FALSE(fm().removeItem(dir / "x", &error));
  // A missing item has a different code for each kind of operation: removing gives
  // kFileNoSuchFileError, while reading, just below, gives kFileReadNoSuchFileError.
  EXPECT_EQ(error->code, kFileNoSuchFileError);
  EXPECT_FALSE(fm().contentsAtPath(dir / "missing", &error));
  EXPECT_EQ(error->code, kFileReadNoSuchFileError);
  // b.txt holds 4 bytes and the limit is 2, so the read is refused outright; a shortened result
  // would count as a failure here.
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
  // Not every file system supports user extended attributes, so a first failure skips the rest of
  // the test. The message reads the error, so a failed call has to have filled it in.
  if (!fm().setExcludedFromBackup(file, true, &error)) {
    GTEST_SKIP() << "no user extended attributes here: " << error->localizedDescription();
  }
  EXPECT_TRUE(fm().isExcludedFromBackup(file));
  EXPECT_TRUE(fm().setExcludedFromBackup(file, false));
  // Clearing must bring the file back to its first state, so the mark is seen going from unset to
  // set to unset.
  EXPECT_FALSE(fm().isExcludedFromBackup(file));
  EXPECT_FALSE(fm().setExcludedFromBackup(dir / "missing", true, &error));
  EXPECT_EQ(error->code, kFileNoSuchFileError);
}

}  // namespace
}  // namespace platform
