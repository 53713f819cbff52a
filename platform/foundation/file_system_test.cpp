#include "platform/foundation/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/foundation_errors.h"
#include "platform/foundation/testing/lock_holder_for_testing.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "platform/testing/patience.h"

namespace platform {
namespace {

// A process id no process can have: above the kernel's largest.
long deadProcessID() {
  long max = 4194304;
  std::ifstream("/proc/sys/kernel/pid_max") >> max;
  return max + 1;
}

void touch(const std::string& path, const std::string& content = "x") {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(FileSystem, TemporaryNamesAreHiddenBesideTheFileAndNameTheirWriter) {
  EXPECT_EQ(temporaryNameFor("/a/b/c.plist", 42, 7), "/a/b/.c.plist.lumora-tmp.42.7");
  EXPECT_EQ(temporaryNameFor("c", 1, 2), ".c.lumora-tmp.1.2");
  const std::pair<const char*, std::optional<long>> names[] = {
      {".c.plist.lumora-tmp.42.7", 42},
      {".a.lumora-tmp.b.lumora-tmp.9.1", 9},
      {"c.plist.lumora-tmp.42.7", std::nullopt},  // not hidden: not ours
      {".c.plist.lumora-tmp.42", std::nullopt},
      {".c.plist.lumora-tmp..7", std::nullopt},
      {".c.plist.lumora-tmp.x.7", std::nullopt},
      {".c.plist.lumora-tmp.42.7x", std::nullopt},
      {".c.plist.lumora-tmp.-4.7", std::nullopt},
      {"c.plist.tmp-4242-1", std::nullopt},  // what other programs' atomic writes leave
      {".lumora-tmp.1.1", std::nullopt},
  };
  for (const auto& [name, writer] : names) {
    EXPECT_EQ(temporaryFileWriter(name), writer) << name;
  }
}

TEST(FileSystem, CreateFileMakesAnEmptyFileOnceAndNeverTouchesOneThatIsThere) {
  ScratchDirForTesting dir;
  auto fs = std::make_shared<FaultInjectingFileSystem>();
  const std::string path = dir / "new.db";
  ASSERT_EQ(fs->createFile(path, 0600), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  touch(path, "kept");
  EXPECT_EQ(fs->createFile(path, 0644), EEXIST);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
  EXPECT_EQ(fs->createFile(dir / "missing/a.db", 0600), ENOENT);

  fs->inject(kFileCreate, dir / "refused", EACCES, 1);
  EXPECT_EQ(fs->createFile(dir / "refused.db", 0600), EACCES);
  EXPECT_FALSE(std::filesystem::exists(dir / "refused.db"));
  EXPECT_EQ(fs->createFile(dir / "refused.db", 0600), 0);  // the fault was for one call
}

// Whether this process may make files in a folder is asked for its own rights: a folder without
// write rights is refused to an ordinary user, while root may write in it.
TEST(FileSystem, CheckWritableAnswersForThisProcessesRights) {
  ScratchDirForTesting dir;
  auto fs = FileSystem::posix();
  EXPECT_EQ(fs->checkWritable(dir.path()), 0);
  EXPECT_EQ(fs->checkWritable(dir / "missing"), ENOENT);
  const std::string readOnly = dir / "read-only";
  std::filesystem::create_directory(readOnly);
  std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_exec);
  EXPECT_EQ(fs->checkWritable(readOnly), ::geteuid() == 0 ? 0 : EACCES);
  // Asking wrote nothing.
  EXPECT_TRUE(std::filesystem::is_empty(readOnly));
}

TEST(FileSystem, InjectedFaultsMatchTheirOperationsPathsAndCount) {
  ScratchDirForTesting dir;
  auto fs = std::make_shared<FaultInjectingFileSystem>();
  ScopedFileSystemForTesting installed(fs);
  ASSERT_EQ(FileSystem::current(), fs);
  auto& fm = FileManager::defaultManager();

  fs->inject(kFileWrite, dir / "full", ENOSPC, 2);
  fs->inject(kFileRead | kFileList, dir / "broken", EIO);
  fs->inject(kFileRename, dir / "locked", EACCES);
  ErrorPtr error;
  // Twice disk full, then the disk has room again.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(fm.writeAtomically(dir / "full", std::string_view("x"), &error));
    EXPECT_EQ(error->code, kFileWriteOutOfSpaceError);
  }
  EXPECT_FALSE(fm.fileExists(dir / "full"));
  EXPECT_TRUE(fm.writeAtomically(dir / "full", std::string_view("x")));
  EXPECT_TRUE(fm.writeAtomically(dir / "broken", std::string_view("x")));  // writes pass

  EXPECT_FALSE(fm.contentsAtPath(dir / "broken", &error));
  EXPECT_EQ(error->code, kFileReadUnknownError);
  EXPECT_EQ(error->userInfo.at(Value(kFilePathErrorKey)), Value(dir / "broken"));
  ASSERT_TRUE(fm.createDirectory(dir / "broken.d", false));
  EXPECT_FALSE(fm.contentsOfDirectory(dir / "broken.d", &error));
  EXPECT_TRUE(fm.contentsAtPath(dir / "full"));

  // A rename is matched by either of its paths.
  EXPECT_FALSE(fm.moveItem(dir / "full", dir / "locked", &error));
  EXPECT_EQ(error->code, kFileWriteNoPermissionError);
  EXPECT_TRUE(fm.fileExists(dir / "full"));
  EXPECT_EQ(fs->injectedFailures(), 5);

  fs->clear();
  EXPECT_TRUE(fm.contentsAtPath(dir / "broken"));
  EXPECT_TRUE(fm.moveItem(dir / "full", dir / "locked"));
}

// A rename that never replaces: whatever is at the new name (a file, a folder, even a link to
// nowhere) stays as it is, and so does the file. The same from the fallback for file systems
// that refuse the flag, which links and unlinks.
TEST(FileSystem, ARenameWithoutReplacingLeavesWhatIsThereAndMovesOnlyToAFreeName) {
  using Rename = std::function<int(const std::string&, const std::string&)>;
  const std::pair<const char*, Rename> renames[] = {
      {"the file system's own",
       [](const std::string& from, const std::string& to) {
         return FileSystem::posix()->renameWithoutReplacing(from, to);
       }},
      {"by a link", renameWithoutReplacingByLink},
  };
  const auto contents = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const struct {
    const char* what;
    std::function<void(const std::string&)> atNewName;  // none: free
    int error;
  } cases[] = {
      {"a free name", nullptr, 0},
      {"a file there", [](const std::string& p) { touch(p, "older"); }, EEXIST},
      {"a folder there",
       [](const std::string& p) { std::filesystem::create_directories(p + "/x"); }, EEXIST},
      {"a link to nowhere there",
       [](const std::string& p) { std::filesystem::create_symlink("/nowhere", p); }, EEXIST},
  };
  for (const auto& [how, rename] : renames) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(how) + ", " + c.what);
      ScratchDirForTesting dir;
      const std::string from = dir / "file";
      const std::string to = dir / "file.moved";
      touch(from, "moved");
      if (c.atNewName) c.atNewName(to);
      struct stat before {};
      const bool taken = ::lstat(to.c_str(), &before) == 0;
      EXPECT_EQ(rename(from, to), c.error);
      if (c.error == 0) {
        EXPECT_FALSE(std::filesystem::exists(from));
        EXPECT_EQ(contents(to), "moved");
        continue;
      }
      EXPECT_EQ(contents(from), "moved");
      ASSERT_TRUE(taken);
      struct stat after {};
      ASSERT_EQ(::lstat(to.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      if (S_ISREG(after.st_mode)) {
        EXPECT_EQ(contents(to), "older");
      }
    }
    SCOPED_TRACE(how);
    ScratchDirForTesting dir;
    // A link moves as the link, not as what it points to.
    touch(dir / "target", "target");
    std::filesystem::create_symlink(dir / "target", dir / "link");
    EXPECT_EQ(rename(dir / "link", dir / "link.moved"), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.moved"));
    EXPECT_EQ(contents(dir / "target"), "target");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "link")));
    EXPECT_EQ(rename(dir / "missing", dir / "missing.moved"), ENOENT);
  }
}

TEST(FileSystem, AllocationTakesTheSpaceNowAndALimitedDiskRefusesWhatItHasNoRoomFor) {
  ScratchDirForTesting dir;
  auto fs = std::make_shared<FaultInjectingFileSystem>();
  const std::string path = dir / "held";
  constexpr std::uint64_t kSize = 256 * 1024;
  std::uint64_t free = 0;
  ASSERT_EQ(fs->freeSpace(dir.path(), &free), 0);
  EXPECT_GT(free, kSize);
  ASSERT_EQ(fs->allocate(path, kSize, 0600), 0);
  FileStatus status;
  ASSERT_EQ(fs->status(path, false, &status), 0);
  EXPECT_EQ(status.size, kSize);
  EXPECT_GE(status.allocatedSize, kSize);  // blocks, not a sparse length
  EXPECT_EQ(status.permissions, 0600u);
  EXPECT_EQ(fs->allocate(dir / "missing/held", kSize, 0600), ENOENT);

  // Another writer leaves less than the file needs: refused, and nothing is left behind.
  fs->limitFreeSpace(kSize - 1);
  ASSERT_EQ(fs->freeSpace(dir.path(), &free), 0);
  EXPECT_EQ(free, kSize - 1);
  EXPECT_EQ(fs->allocate(dir / "other", kSize, 0600), ENOSPC);
  EXPECT_FALSE(std::filesystem::exists(dir / "other"));
  fs->limitFreeSpace(std::nullopt);
  EXPECT_EQ(fs->allocate(dir / "other", kSize, 0600), 0);

  fs->inject(kFileAllocate | kFileFreeSpace, dir / "broken", EIO, 2);
  EXPECT_EQ(fs->allocate(dir / "broken", kSize, 0600), EIO);
  EXPECT_EQ(fs->freeSpace(dir / "broken", &free), EIO);
  EXPECT_FALSE(std::filesystem::exists(dir / "broken"));
}

TEST(FileSystem, LocksExcludeEachOtherAndAFailedLockIsAnError) {
  ScratchDirForTesting dir;
  auto& fm = FileManager::defaultManager();
  auto first = fm.lockItem(dir / "store.lock");
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "store.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fm.lockItem(dir.path()));  // a folder is locked itself
  // Tried without the wait, a lock held elsewhere (here, through another opening) is refused at
  // once, and taken once it is let go.
  {
    const auto posix = FileSystem::posix();
    std::unique_ptr<FileLock> held;
    ASSERT_EQ(posix->tryLock(dir.path(), LockTarget::kFolder, &held), 0);
    std::unique_ptr<FileLock> second;
    EXPECT_EQ(posix->tryLock(dir.path(), LockTarget::kFolder, &second), EWOULDBLOCK);
    EXPECT_EQ(posix->tryLock(dir.path(), LockTarget::kItem, &second), EWOULDBLOCK);
    EXPECT_FALSE(second);
    EXPECT_EQ(posix->tryLock(dir / "store.lock", LockTarget::kItem, &second), EWOULDBLOCK);
    held.reset();
    EXPECT_EQ(posix->tryLock(dir.path(), LockTarget::kFolder, &second), 0);
    EXPECT_TRUE(second);
  }

  auto fs = std::make_shared<FaultInjectingFileSystem>();
  fs->inject(kFileLock, dir.path(), EACCES);
  ScopedFileSystemForTesting installed(fs);
  ErrorPtr error;
  EXPECT_FALSE(fm.lockItem(dir / "other.lock", &error));
  EXPECT_EQ(error->code, kFileWriteNoPermissionError);
}

// The holder of a lock, as a waiter sees it: its process, and whether it is stopped; none once
// it let go.
TEST(FileSystem, ALockHoldersProcessAndWhetherItIsStoppedAreSeen) {
  ScratchDirForTesting dir;
  const auto fs = FileSystem::posix();
  for (const std::string& path : {dir.path(), dir / "store.lock"}) {
    SCOPED_TRACE(path);
    LockHolderForTesting neighbour(path, LockHolderForTesting::State::kStopped);
    ASSERT_TRUE(neighbour.held());
    LockHolder holder;
    ASSERT_EQ(fs->lockHolder(path, &holder), 0);
    EXPECT_EQ(holder.pid, neighbour.pid());
    EXPECT_TRUE(holder.stopped);
    neighbour.resume();
    // SIGCONT is sent, not waited for: the state is looked at until it changes.
    for (const auto until =
             platform::testing::patienceDeadline(platform::testing::kMustComeSeconds);
         holder.stopped && std::chrono::steady_clock::now() < until;) {
      ASSERT_EQ(fs->lockHolder(path, &holder), 0);
      if (holder.stopped) ::usleep(1000);
    }
    EXPECT_FALSE(holder.stopped);
    EXPECT_EQ(holder.pid, neighbour.pid());
    neighbour.letGo();
    EXPECT_EQ(fs->lockHolder(path, &holder), ENOENT);
  }
  // This process's own opening is seen as such.
  std::unique_ptr<FileLock> held;
  ASSERT_EQ(fs->tryLock(dir.path(), LockTarget::kFolder, &held), 0);
  LockHolder holder;
  ASSERT_EQ(fs->lockHolder(dir.path(), &holder), 0);
  EXPECT_EQ(holder.pid, ::getpid());
  EXPECT_FALSE(holder.stopped);
  EXPECT_EQ(fs->lockHolder(dir / "missing", &holder), ENOENT);
}

// A record lock (as SQLite holds its database files) is seen too: another process's, stopped or at
// work, and when several hold the file, one at work before a stopped one; this process's own is
// no neighbour's.
TEST(FileSystem, ARecordLocksHolderIsSeenAndThisProcesssOwnIsNot) {
  ScratchDirForTesting dir;
  const auto fs = FileSystem::posix();
  const std::string path = dir / "store.sql";
  {
    LockHolderForTesting stopped(path, LockHolderForTesting::State::kStopped,
                                 LockHolderForTesting::Kind::kRecord);
    ASSERT_TRUE(stopped.held());
    LockHolder holder;
    ASSERT_EQ(fs->lockHolder(path, &holder), 0);
    EXPECT_EQ(holder.pid, stopped.pid());
    EXPECT_TRUE(holder.stopped);
  }
  {
    LockHolderForTesting stopped(path, LockHolderForTesting::State::kStopped,
                                 LockHolderForTesting::Kind::kRecord);
    LockHolderForTesting atWork(path, LockHolderForTesting::State::kAtWork,
                                LockHolderForTesting::Kind::kRecord);
    ASSERT_TRUE(stopped.held() && atWork.held());
    LockHolder holder;
    ASSERT_EQ(fs->lockHolder(path, &holder), 0);
    EXPECT_EQ(holder.pid, atWork.pid());
    EXPECT_FALSE(holder.stopped);
  }
  {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    struct flock record {};
    record.l_type = F_RDLCK;
    record.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &record), 0);
    LockHolder holder;
    EXPECT_EQ(fs->lockHolder(path, &holder), ENOENT);
    ::close(fd);
  }
}

// A lock another process holds is waited for on the clock, as long as the holder is at work, up
// to the caller's bound; a holder stopped (Ctrl-Z, SIGSTOP) while it holds the lock only for a
// short while, so it holds nobody for longer. The refusal names the holder and how long it has
// held the lock; the same holder met again is given up on sooner, until the lock is taken again.
TEST(FileSystem, AWaitForALockHeldElsewhereEndsWithinItsBound) {
  ScratchDirForTesting dir;
  TestEnvironment env;
  auto& fm = FileManager::defaultManager();
  const std::string path = dir / "store.lock";
  auto fs = std::make_shared<FaultInjectingFileSystem>();
  ScopedFileSystemForTesting installed(fs);
  const auto waited = [&](bool* taken, ErrorPtr* error, double bound) {
    const double start = env.uptime();
    *taken = fm.lockItem(path, error, bound) != nullptr;
    return env.uptime() - start;
  };
  const LockHolder atWork{4242, false};
  const LockHolder stopped{4242, true};
  struct Row {
    const char* name;
    std::optional<LockHolder> holder;  // none: not seen
    int looksHeld;                     // -1: held throughout
    double bound;                      // the caller's for a holder at work
    bool taken;
    double wait;  // how long the wait lasts (exactly, when not taken)
    const char* said;
  };
  const Row rows[] = {
      {"let go by a holder at work", atWork, 3, kFileLockLiveHolderSeconds, true, 0, nullptr},
      {"a holder at work, waited for to the bound", atWork, -1, kFileLockLiveHolderSeconds, false,
       kFileLockLiveHolderSeconds, "another process (pid 4242) has held it for over 5.0 s"},
      {"a holder at work, with the caller's own bound", atWork, -1, 60, false, 60,
       "another process (pid 4242) has held it for over 60.0 s"},
      {"a holder not seen counts as at work", std::nullopt, -1, 2, false, 2,
       "another process has held it for over 2.0 s"},
      {"a stopped holder", stopped, -1, kFileLockLiveHolderSeconds, false, kFileLockWaitSeconds,
       "another process (pid 4242, stopped) has held it for over 500 ms"},
      {"a stopped holder, with a shorter bound of the caller's", stopped, -1, 0.2, false, 0.2,
       "another process (pid 4242, stopped) has held it for over 200 ms"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs->clear();
    fs->setLockHolder(path, row.holder);
    fs->inject(kFileLock, path, EWOULDBLOCK, row.looksHeld);
    bool taken = false;
    ErrorPtr error;
    const double wait = waited(&taken, &error, row.bound);
    EXPECT_EQ(taken, row.taken);
    if (row.taken) {
      EXPECT_GT(wait, 0);
      EXPECT_LT(wait, 0.05);
      continue;
    }
    EXPECT_NEAR(wait, row.wait, 1e-6);
    ASSERT_TRUE(error);
    EXPECT_TRUE(isLockHeldElsewhere(error));
    EXPECT_EQ(error->localizedDescription(), "Cannot lock \"" + path + "\": " + row.said);
    // Taken again: the next wait is a whole one.
    fs->clear();
    EXPECT_TRUE(fm.lockItem(path));
  }

  // A holder at work that stops meanwhile is given up on once it has stayed stopped for the
  // short bound (the holder is looked at about every 20 ms).
  class StoppingHolder : public FaultInjectingFileSystem {
   public:
    int lockHolder(const std::string&, LockHolder* out) override {
      *out = LockHolder{4242, ++looks > 40};
      return 0;
    }
    int looks = 0;
  };
  auto stopping = std::make_shared<StoppingHolder>();
  stopping->inject(kFileLock, path, EWOULDBLOCK);
  bool taken = false;
  ErrorPtr error;
  double wait;
  {
    ScopedFileSystemForTesting stoppingInstalled(stopping);
    wait = waited(&taken, &error, kFileLockLiveHolderSeconds);
  }
  EXPECT_FALSE(taken);
  EXPECT_GT(wait, 0.6 + kFileLockWaitSeconds);
  EXPECT_LT(wait, 1.0 + kFileLockWaitSeconds);
  fs->clear();
  fs->inject(kFileLock, path, EWOULDBLOCK);
  fs->setLockHolder(path, stopped);

  // Met again, the same stopped holder is given up on sooner, and said to have held the lock
  // since it was first met; another holder gets a whole wait.
  wait = waited(&taken, &error, kFileLockLiveHolderSeconds);
  EXPECT_NEAR(wait, kFileLockWaitAfterRefusalSeconds, 1e-6);
  ASSERT_TRUE(error);
  EXPECT_NE(error->localizedDescription().find("(pid 4242, stopped) has held it for over 1."),
            std::string::npos)
      << error->localizedDescription();
  fs->setLockHolder(path, LockHolder{4343, true});
  wait = waited(&taken, &error, kFileLockLiveHolderSeconds);
  EXPECT_NEAR(wait, kFileLockWaitSeconds, 1e-6);

  // No wait goes past the end set for the exit.
  fs->setLockHolder(path, atWork);
  setFileLockWaitsEndBy(env.uptime() + 0.3);
  wait = waited(&taken, &error, kFileLockLiveHolderSeconds);
  setFileLockWaitsEndBy(std::nullopt);
  EXPECT_NEAR(wait, 0.3, 1e-6);

  // Made from a main-queue task (a preferences write of a timer or a notification), the bounded
  // wait is an allowed one: the main-loop guard, on in every test, does not report it.
  fs->setLockHolder(path, LockHolder{4444, true});
  bool ranOnMainQueue = false;
  mainQueue()->async([&] {
    taken = fm.lockItem(path) != nullptr;
    ranOnMainQueue = true;
  });
  env.runUntilIdle();
  EXPECT_TRUE(ranOnMainQueue);
  EXPECT_FALSE(taken);
  // Another failure is not a lock held elsewhere.
  EXPECT_FALSE(fm.lockFolder(dir / "missing", &error));
  EXPECT_FALSE(isLockHeldElsewhere(error));
}

// On the main loop, which answers the application, a holder is waited for no longer than the
// short bound, at work or stopped, whatever bound the caller gives; a shorter one of the caller's
// still holds.
TEST(FileSystem, OnTheMainLoopAHolderIsWaitedForNoLongerThanTheShortBound) {
  ScratchDirForTesting dir;
  TestEnvironment env;
  auto& fm = FileManager::defaultManager();
  const std::string path = dir / "store.lock";
  auto fs = std::make_shared<FaultInjectingFileSystem>();
  ScopedFileSystemForTesting installed(fs);
  struct Row {
    const char* name;
    std::optional<LockHolder> holder;  // none: not seen
    double bound;                      // the caller's
    double wait;
  };
  const Row rows[] = {
      {"a holder at work", LockHolder{4242, false}, kFileLockLiveHolderSeconds,
       kFileLockWaitSeconds},
      {"a holder at work, with a long bound of the caller's", LockHolder{4242, false}, 60,
       kFileLockWaitSeconds},
      {"a holder not seen", std::nullopt, kFileLockLiveHolderSeconds, kFileLockWaitSeconds},
      {"a stopped holder", LockHolder{4242, true}, kFileLockLiveHolderSeconds,
       kFileLockWaitSeconds},
      {"a holder at work, with a shorter bound of the caller's", LockHolder{4242, false}, 0.2, 0.2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs->clear();
    fs->setLockHolder(path, row.holder);
    fs->inject(kFileLock, path, EWOULDBLOCK);
    bool taken = true;
    double wait = -1;
    ErrorPtr error;
    mainQueue()->async([&] {
      const double start = env.uptime();
      taken = fm.lockItem(path, &error, row.bound) != nullptr;
      wait = env.uptime() - start;
    });
    env.runUntilIdle();
    EXPECT_FALSE(taken);
    EXPECT_NEAR(wait, row.wait, 1e-6);
    EXPECT_TRUE(isLockHeldElsewhere(error));
    // Taken again: the next wait is a whole one.
    fs->clear();
    EXPECT_TRUE(fm.lockItem(path));
  }
}

// A folder whose lock is waited for and that goes meanwhile (its state root removed) ends the
// wait with an error: the next look does not make a file in the folder's place.
TEST(FileSystem, AFolderThatGoesDuringTheWaitForItsLockIsNotMadeAFile) {
  TestEnvironment env;  // the wait is on the clock
  ScratchDirForTesting dir;
  const std::string folder = dir / "Preferences";
  ASSERT_TRUE(FileManager::defaultManager().createDirectory(folder, false));
  class GoesAtTheFirstLook : public FaultInjectingFileSystem {
   public:
    int tryLock(const std::string& path, LockTarget target,
                std::unique_ptr<FileLock>* out) override {
      if (path == folder && !gone) {
        gone = true;
        std::filesystem::remove(path);
        return EWOULDBLOCK;
      }
      return FaultInjectingFileSystem::tryLock(path, target, out);
    }
    std::string folder;
    bool gone = false;
  };
  auto fs = std::make_shared<GoesAtTheFirstLook>();
  fs->folder = folder;
  fs->setLockHolder(folder, LockHolder{4242, false});
  ScopedFileSystemForTesting installed(fs);
  ErrorPtr error;
  const double start = env.uptime();
  EXPECT_FALSE(FileManager::defaultManager().lockFolder(folder, &error));
  ASSERT_TRUE(error);
  EXPECT_FALSE(isLockHeldElsewhere(error));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_LT(env.uptime() - start, kFileLockWaitSeconds);
}

// A folder's lock opens a folder or nothing: what is at the path when the lock is tried decides,
// with no look before it that a folder removed meanwhile would escape. An item's lock makes its
// file.
TEST(FileSystem, AFoldersLockMakesNothingWhereNoFolderIs) {
  ScratchDirForTesting dir;
  const auto fs = FileSystem::posix();
  enum class There { kNothing, kFile, kFolder };
  struct Row {
    const char* name;
    There there;
    LockTarget target;
    int result;
    There after;
  };
  const Row rows[] = {
      {"a folder's lock, nothing there", There::kNothing, LockTarget::kFolder, ENOENT,
       There::kNothing},
      {"a folder's lock, a file there", There::kFile, LockTarget::kFolder, ENOTDIR, There::kFile},
      {"a folder's lock, a folder there", There::kFolder, LockTarget::kFolder, 0, There::kFolder},
      {"an item's lock, nothing there", There::kNothing, LockTarget::kItem, 0, There::kFile},
      {"an item's lock, a folder there", There::kFolder, LockTarget::kItem, 0, There::kFolder},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir / ("item" + std::to_string(n++));
    if (row.there == There::kFile) touch(path, "kept");
    if (row.there == There::kFolder) {
      ASSERT_TRUE(std::filesystem::create_directory(path));
    }
    std::unique_ptr<FileLock> lock;
    EXPECT_EQ(fs->tryLock(path, row.target, &lock), row.result);
    EXPECT_EQ(lock != nullptr, row.result == 0);
    switch (row.after) {
    case There::kNothing:
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
      break;
    case There::kFile:
      EXPECT_TRUE(std::filesystem::is_regular_file(path));
      if (row.there == There::kFile) {
        EXPECT_EQ(std::filesystem::file_size(path), 4u);
      }
      break;
    case There::kFolder:
      EXPECT_TRUE(std::filesystem::is_directory(path));
      break;
    }
  }
}

// A folder that goes between lockFolder's look and its first try (a test's scratch folder
// removed at its end while a background retry still runs, a state root taken away) is not made
// a file, nor is one put in its place locked: the lock is refused with an error that is not a
// holder's.
TEST(FileSystem, AFolderThatGoesBeforeTheFirstTryForItsLockIsNotMadeAFile) {
  ScratchDirForTesting dir;
  const std::string folder = dir / "Preferences";
  // At the lock's call, before it reaches the disk, the folder goes, and `replacement` (when
  // set) is written in its place.
  class GoesAtTheCall : public FaultInjectingFileSystem {
   public:
    int tryLock(const std::string& path, LockTarget target,
                std::unique_ptr<FileLock>* out) override {
      if (path == folder) {
        ++calls;
        std::filesystem::remove_all(path);
        if (replacement) touch(path, *replacement);
      }
      return FaultInjectingFileSystem::tryLock(path, target, out);
    }
    std::string folder;
    std::optional<std::string> replacement;
    int calls = 0;
  };
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"removed", std::nullopt},
      {"a file put in its place", "someone else's"},
  };
  for (const auto& [name, replacement] : rows) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(FileManager::defaultManager().createDirectory(folder, false));
    auto fs = std::make_shared<GoesAtTheCall>();
    fs->folder = folder;
    fs->replacement = replacement;
    ScopedFileSystemForTesting installed(fs);
    ErrorPtr error;
    EXPECT_FALSE(FileManager::defaultManager().lockFolder(folder, &error));
    EXPECT_EQ(fs->calls, 1);
    ASSERT_TRUE(error);
    EXPECT_FALSE(isLockHeldElsewhere(error));
    if (replacement) {
      std::ifstream in(folder, std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(content, *replacement);
    } else {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder)));
    }
    std::filesystem::remove_all(folder);
  }
}

// The end set for the exit is looked at again during a wait: a wait under way on another thread
// ends as soon as the end moves before now, and every later wait is a single try. A later end
// lifts none; only none at all does (tests).
TEST(FileSystem, TheExitsStartCutsAWaitUnderWayAndEveryLaterOne) {
  ScratchDirForTesting dir;
  auto& fm = FileManager::defaultManager();
  const std::string path = dir / "store.lock";
  class CountedLooks : public FaultInjectingFileSystem {
   public:
    int tryLock(const std::string& path, LockTarget target,
                std::unique_ptr<FileLock>* out) override {
      {
        std::lock_guard lock(mutex);
        ++tries;
      }
      cv.notify_all();
      return FaultInjectingFileSystem::tryLock(path, target, out);
    }
    std::mutex mutex;
    std::condition_variable cv;
    int tries = 0;  // guarded by mutex
  };
  auto fs = std::make_shared<CountedLooks>();
  ScopedFileSystemForTesting installed(fs);
  struct Lift {
    ~Lift() { setFileLockWaitsEndBy(std::nullopt); }
  } lift;
  const std::pair<const char*, std::function<void()>> cuts[] = {
      {"the end set to now", [] { setFileLockWaitsEndBy(Clock::current().uptime()); }},
      {"the exit's start", [] { endFileLockWaits(); }},
  };
  for (const auto& [name, cut] : cuts) {
    SCOPED_TRACE(name);
    fs->clear();
    fs->setLockHolder(path, LockHolder{4242, false});
    fs->inject(kFileLock, path, EWOULDBLOCK);
    int before;
    {
      std::lock_guard lock(fs->mutex);
      before = fs->tries;
    }
    bool taken = true;
    ErrorPtr error;
    std::chrono::duration<double> took{};
    std::thread waiter([&] {
      const auto start = std::chrono::steady_clock::now();
      taken = fm.lockItem(path, &error) != nullptr;
      took = std::chrono::steady_clock::now() - start;
    });
    {
      // Under way: it has looked again after its first try.
      std::unique_lock lock(fs->mutex);
      fs->cv.wait(lock, [&] { return fs->tries >= before + 2; });
    }
    cut();
    waiter.join();
    EXPECT_FALSE(taken);
    EXPECT_TRUE(isLockHeldElsewhere(error));
    // Uncut, the wait would take the whole bound for a holder at work.
    EXPECT_LT(took.count(), kFileLockLiveHolderSeconds - 1);
    setFileLockWaitsEndBy(std::nullopt);
    fs->clear();
    EXPECT_TRUE(fm.lockItem(path));
  }

  TestEnvironment env;
  fs->setLockHolder(path, LockHolder{4242, false});
  fs->inject(kFileLock, path, EWOULDBLOCK);
  endFileLockWaits();
  setFileLockWaitsEndBy(env.uptime() + 60);
  double start = env.uptime();
  EXPECT_FALSE(fm.lockItem(path));
  EXPECT_EQ(env.uptime(), start);
  setFileLockWaitsEndBy(std::nullopt);
  fs->clear();
  EXPECT_TRUE(fm.lockItem(path));
  fs->inject(kFileLock, path, EWOULDBLOCK);
  start = env.uptime();
  EXPECT_FALSE(fm.lockItem(path));
  EXPECT_NEAR(env.uptime() - start, kFileLockLiveHolderSeconds, 1e-6);
}

// Only a regular file is read: a FIFO with no writer would hold the read for ever, and a device
// may act on being opened. What is read comes with the status of the file it came from.
TEST(FileSystem, OnlyARegularFileIsReadAndItsReadTellsWhichFile) {
  ScratchDirForTesting dir;
  const std::string path = dir / "state.plist";
  int socketFd = -1;
  struct Case {
    const char* name;
    std::function<void()> make;
    int error;
  };
  const Case cases[] = {
      {"a regular file", [&] { touch(path, "bytes"); }, 0},
      {"a link to a regular file",
       [&] {
         touch(dir / "target", "bytes");
         std::filesystem::create_symlink(dir / "target", path);
       },
       0},
      {"a folder", [&] { std::filesystem::create_directory(path); }, EISDIR},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, EINVAL},
      {"a link to a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
         std::filesystem::create_symlink(dir / "fifo", path);
       },
       EINVAL},
      {"a socket",
       [&] {
         socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(socketFd, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
       },
       EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"state.plist", "target", "fifo"})
      std::filesystem::remove_all(dir / name);
    c.make();
    Bytes out;
    FileStatus read;
    EXPECT_EQ(FileSystem::current()->readFile(path, 1024, &out, &read), c.error);
    if (c.error == 0) {
      EXPECT_EQ(out, (Bytes{'b', 'y', 't', 'e', 's'}));
      FileStatus now;
      ASSERT_EQ(FileSystem::current()->status(path, true, &now), 0);
      EXPECT_TRUE(read.isRegularFile);
      EXPECT_TRUE(isSameFile(read, now));
      // Written anew (an atomic write makes a new file): no longer the file that was read.
      ASSERT_TRUE(FileManager::defaultManager().writeAtomically(path, std::string_view("bytes")));
      ASSERT_EQ(FileSystem::current()->status(path, true, &now), 0);
      EXPECT_FALSE(isSameFile(read, now));
    } else if (c.error == EINVAL) {
      ErrorPtr error;
      EXPECT_FALSE(FileManager::defaultManager().contentsAtPath(path, &error));
      ASSERT_TRUE(error);
      EXPECT_NE(error->localizedDescription().find("not a regular file"), std::string::npos)
          << error->localizedDescription();
    }
    if (socketFd >= 0) ::close(socketFd);
    socketFd = -1;
  }
}

// Where others may plant entries, nothing is read or locked through a link, nor made where one
// points: a link is refused as one (ELOOP), and so is what is not a regular file. The read takes
// the start of a file, however long it is, and tells its whole size.
TEST(FileSystem, TheNotFollowingReadAndLockRefuseLinksAndWhatIsNoFile) {
  ScratchDirForTesting dir;
  const std::string path = dir / "entry";
  const std::string made = dir / "made";
  struct Case {
    const char* name;
    std::function<void()> make;
    int error;
  };
  const Case cases[] = {
      {"a regular file", [&] { touch(path, "0123456789"); }, 0},
      {"a link to a regular file",
       [&] {
         touch(dir / "target", "0123456789");
         std::filesystem::create_symlink(dir / "target", path);
       },
       ELOOP},
      {"a link to nothing", [&] { std::filesystem::create_symlink(made, path); }, ELOOP},
      {"a folder", [&] { std::filesystem::create_directory(path); }, EISDIR},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, EINVAL},
  };
  const auto fs = FileSystem::current();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"entry", "target"})
      std::filesystem::remove_all(dir / name);
    c.make();
    Bytes out;
    FileStatus read;
    EXPECT_EQ(fs->readFileStartNotFollowed(path, 4, &out, &read), c.error);
    if (c.error == 0) {
      EXPECT_EQ(out, (Bytes{'0', '1', '2', '3'}));
      EXPECT_EQ(read.size, 10u);
      EXPECT_TRUE(read.isRegularFile);
    }
    std::unique_ptr<FileLock> lock;
    EXPECT_EQ(fs->tryLock(path, LockTarget::kFileNotFollowed, &lock), c.error);
    EXPECT_EQ(lock != nullptr, c.error == 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(made)));
    if (std::filesystem::exists(dir / "target")) {
      std::ifstream in(dir / "target");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0123456789");
    }
  }
  // Nothing there: the lock makes its own file, which excludes the next holder.
  std::filesystem::remove_all(path);
  std::unique_ptr<FileLock> first;
  ASSERT_EQ(fs->tryLock(path, LockTarget::kFileNotFollowed, &first), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::unique_ptr<FileLock> second;
  EXPECT_EQ(fs->tryLock(path, LockTarget::kFileNotFollowed, &second), EWOULDBLOCK);
  // The test double fails it as a read.
  auto faulty = std::make_shared<FaultInjectingFileSystem>();
  faulty->inject(kFileRead, path, EIO);
  Bytes out;
  EXPECT_EQ(faulty->readFileStartNotFollowed(path, 4, &out, nullptr), EIO);
}

TEST(FileSystem, OnlyStaleTemporaryFilesOfOurWritesAreRemoved) {
  ScratchDirForTesting dir;
  const std::string file = dir / "domain.plist";
  const std::string deadWriter = temporaryNameFor(file, deadProcessID(), 1);
  const std::string liveWriter = temporaryNameFor(file, ::getppid(), 2);
  const std::string ownWrite = temporaryNameFor(file, ::getpid(), 3);
  const std::string oldLiveWriter = temporaryNameFor(file, ::getppid(), 4);
  const std::string folderNamedLikeOne = temporaryNameFor(file, deadProcessID(), 5);
  for (const auto& path : {file, deadWriter, liveWriter, ownWrite, oldLiveWriter,
                           dir / "domain.plist.tmp-1-2", dir / ".domain.plist.lumora-tmp.x.1"}) {
    touch(path);
  }
  std::filesystem::create_directory(folderNamedLikeOne);
  // A reused process id does not keep a file from an hour ago.
  std::filesystem::last_write_time(oldLiveWriter, std::filesystem::file_time_type::clock::now() -
                                                      std::chrono::hours(2));

  EXPECT_EQ(FileManager::defaultManager().removeStaleTemporaryFiles(dir.path()), 2);
  EXPECT_FALSE(std::filesystem::exists(deadWriter));
  EXPECT_FALSE(std::filesystem::exists(oldLiveWriter));
  for (const auto& kept : {file, liveWriter, ownWrite, folderNamedLikeOne,
                           dir / "domain.plist.tmp-1-2", dir / ".domain.plist.lumora-tmp.x.1"}) {
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  }
}

}  // namespace
}  // namespace platform
