/*
 * Checks the storage layer on its own: file naming, sharing of instances, permissions, failed
 * writes and the preferences-backed store. Most tests run transforms through a HeartbeatStorage
 * and then look at the file itself, under a scratch home directory. Where a test queues
 * asynchronous work, a readAndWriteSync() on the same storage serves as the barrier: the queue is
 * serial, so the earlier task has finished when that call returns. This also keeps locals captured
 * by reference alive long enough.
 */
#include "zevevidi/core/heartbeat_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/foundation/file_system.h"
#include "platform/foundation/preferences.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so comparing with non-empty text also proves
// the file is there.
std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The permission bits of `p` (0 when it cannot be read).
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Writes straight to disk, past the storage and its queue, so it is used only while no storage
// task is pending.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class HeartbeatStorageTest : public ::testing::Test {
 protected:
  fs::path storageFolder() const {
    return fs::path(scratch_.path()) / "Application Support" / "ziriza-heartbeat-storage";
  }

  // The order matters: home_ is initialized from scratch_.path(), and is destroyed first.
  platform::ScratchDirForTesting scratch_;
  platform::ScopedEnvironmentForTesting home_{"LUMORA_HOME", scratch_.path()};
};

TEST_F(HeartbeatStorageTest, FileNamesStayInsideTheStorageFolder) {
  struct Case {
    std::string id;
    std::string fileName;
  };
  // In the path-like case each ".." becomes "%2E%2E" and each slash "%2F", so the result is a
  // single file name. The NUL case passes an explicit length of 3, since a plain literal would
  // stop at "a".
  const Case cases[] = {
      {"1:2:ios:3", "heartbeats-1_2_ios_3"},
      {"1:1234567890:ios:0123456789abcdef", "heartbeats-1_1234567890_ios_0123456789abcdef"},
      {"../../etc/passwd", "heartbeats-%2E%2E%2F%2E%2E%2Fetc%2Fpasswd"},
      {"a/b\\c", "heartbeats-a%2Fb%5Cc"},
      {std::string("a\0b", 3), "heartbeats-a%00b"},
      {"100%2F", "heartbeats-100%252F"},
      {"v1.2", "heartbeats-v1.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileStorage::fileNameForID(c.id), c.fileName);
    auto storage = FileStorage::makeStorage(c.id);
    // The full path is compared too, which shows that joining the escaped name does not leave the
    // folder.
    EXPECT_EQ(fs::path(storage->path()), storageFolder() / c.fileName);
  }
}

TEST_F(HeartbeatStorageTest, SharedWhileAliveAndNewAfterRelease) {
  auto first = HeartbeatStorage::getInstance("1:2:ios:3");
  EXPECT_EQ(HeartbeatStorage::getInstance("1:2:ios:3"), first);
  EXPECT_NE(HeartbeatStorage::getInstance("1:2:ios:4"), first);
  EXPECT_EQ(first->queue()->label(), "com.heartbeat.storage.1:2:ios:3");
  std::weak_ptr<HeartbeatStorage> weak = first;
  // This is the last strong reference: the temporaries made by the comparisons above ended with
  // their statements, and the instance map holds only a weak one.
  first.reset();
  EXPECT_TRUE(weak.expired());
  auto second = HeartbeatStorage::getInstance("1:2:ios:3");
  EXPECT_NE(second, nullptr);
}

// A storage made directly is not entered in the map, but its destructor still looks up its
// identifier there. It finds the live shared storage and must not erase that entry, or the next
// getInstance() would make a second queue for the same file.
TEST_F(HeartbeatStorageTest, AStorageThatDiesDoesNotEvictAnotherStoragesEntry) {
  auto shared = HeartbeatStorage::getInstance("id:evict");
  {
    // Same identifier, not the shared one (as when an old storage dies after a new one was
    // made): its end must leave the shared entry alone.
    auto stray = std::make_shared<HeartbeatStorage>("id:evict", FileStorage::makeStorage("x"));
  }
  EXPECT_EQ(HeartbeatStorage::getInstance("id:evict"), shared);
}

TEST_F(HeartbeatStorageTest, EmptyOrDamagedFilesReadAsNoBundleAndAreReplaced) {
  auto storage = HeartbeatStorage::getInstance("1:9:ios:f");
  const fs::path file = storageFolder() / "heartbeats-1_9_ios_f";

  // The first write creates the folder; writing nothing leaves an empty file. Both are the
  // user's alone, as every state file is.
  storage->readAndWriteSync([](std::optional<HeartbeatsBundle> b) {
    EXPECT_FALSE(b.has_value());
    return std::optional<HeartbeatsBundle>();
  });
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(modeOf(storageFolder()), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);

  // The three contents fail at different points: the first does not parse, the second lacks the
  // cache and the ring, and the third is a list where a map is needed.
  for (const char* damaged : {"not json", "{\"capacity\":30}", "[]"}) {
    SCOPED_TRACE(damaged);
    // The storage keeps no bundle in memory between steps, so the next step sees this change.
    writeFile(file, damaged);
    // Sets 0644, so that the 0600 found afterwards must come from the write.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    bool sawNone = false;
    storage->readAndWriteAsync([&sawNone](std::optional<HeartbeatsBundle> b) {
      sawNone = !b.has_value();
      return std::optional<HeartbeatsBundle>(HeartbeatsBundle(30));
    });
    // Runs after the asynchronous step, so it finds sawNone set and the new bundle already on
    // disk.
    storage->readAndWriteSync([&](std::optional<HeartbeatsBundle> b) {
      EXPECT_TRUE(sawNone);
      EXPECT_TRUE(b.has_value());
      return b;
    });
    // Ten characters is the length of the expected opening, {"buffer":, which only an encoded
    // bundle has.
    EXPECT_EQ(fileText(file).substr(0, 10), "{\"buffer\":");
    // The replacement is private, whatever the file it replaced was.
    EXPECT_EQ(modeOf(file), 0600u);
  }
}

// A folder an earlier version made open to others (0755, or looser) is made the user's alone at
// the next write, with what it holds kept.
TEST_F(HeartbeatStorageTest, AFolderOpenToOthersIsTightenedAtTheNextWrite) {
  // 0710 gives others nothing and the group only search permission, and even that has to go.
  for (const unsigned loose : {0755u, 0777u, 0710u}) {
    SCOPED_TRACE(loose);
    fs::remove_all(storageFolder());
    writeFile(storageFolder() / "heartbeats-other", "kept");
    // Set with chmod because the mode of a newly created directory depends on the process umask.
    ASSERT_EQ(::chmod(storageFolder().c_str(), loose), 0);
    auto storage = HeartbeatStorage::getInstance("1:8:ios:e");
    storage->readAndWriteSync([](std::optional<HeartbeatsBundle>) {
      return std::optional<HeartbeatsBundle>(HeartbeatsBundle(30));
    });
    EXPECT_EQ(modeOf(storageFolder()), 0700u);
    EXPECT_EQ(modeOf(storageFolder() / "heartbeats-1_8_ios_e"), 0600u);
    // Tightening changes the folder's mode in place, without recreating it, so unrelated files
    // survive.
    EXPECT_EQ(fileText(storageFolder() / "heartbeats-other"), "kept");
  }
}

TEST_F(HeartbeatStorageTest, GetAndSetReportsAFailedWriteAndKeepsTheOldContent) {
  // A file where the storage folder should be: the folder cannot be made.
  fs::create_directories(storageFolder().parent_path());
  // A regular file holds the folder's name, so creating the folder fails and write() gives up
  // before it reaches the bundle's own file.
  writeFile(storageFolder(), "in the way");
  auto storage = HeartbeatStorage::getInstance("1:7:ios:a");
  auto result = storage->getAndSet([](std::optional<HeartbeatsBundle>) {
    return std::optional<HeartbeatsBundle>(HeartbeatsBundle(30));
  });
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(fileText(storageFolder()), "in the way");

  std::atomic<int> calls{0};
  // Starts true, so the false expected below can only come from the completion.
  bool ok = true;
  storage->getAndSetAsync([](std::optional<HeartbeatsBundle> b) { return b; },
                          [&](GetAndSetResult r) {
                            ok = r.ok;
                            ++calls;
                          });
  // Waits for the asynchronous step and its completion, both of which run in one task on the
  // queue.
  storage->readAndWriteSync([](std::optional<HeartbeatsBundle> b) { return b; });
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(ok);
}

TEST_F(HeartbeatStorageTest, DiskFullOrIOErrorOnWriteIsReportedAndKeepsTheOldBundle) {
  auto storage = HeartbeatStorage::getInstance("1:6:ios:c");
  HeartbeatsBundle first(30);
  first.append(Heartbeat{"a", platform::Date{1709251200}, {TimePeriod::daily}, 0});
  ASSERT_TRUE(storage->getAndSet([&](std::optional<HeartbeatsBundle>) { return first; }).ok);
  const fs::path file = storageFolder() / "heartbeats-1_6_ios_c";
  const std::string before = fileText(file);
  // Both error codes have to look the same to the caller: ok false, and no previous bundle.
  for (int err : {ENOSPC, EIO}) {
    SCOPED_TRACE(err);
    auto faults = std::make_shared<platform::FaultInjectingFileSystem>();
    // The fault covers writes under the storage folder only, and lasts until the installed file
    // system goes out of scope at the end of each pass.
    faults->inject(platform::kFileWrite, storageFolder().string(), err);
    platform::ScopedFileSystemForTesting installed(faults);
    // The transform asks for an empty store, so a write that got through would show as a file of
    // zero length.
    auto result = storage->getAndSet(
        [](std::optional<HeartbeatsBundle>) { return std::optional<HeartbeatsBundle>(); });
    EXPECT_FALSE(result.ok);
    // The old bundle was loaded, but it is withheld because it is still in the store.
    EXPECT_FALSE(result.previous.has_value());
    std::atomic<bool> asyncOk{true};
    storage->getAndSetAsync([](std::optional<HeartbeatsBundle> b) { return b; },
                            [&](GetAndSetResult r) { asyncOk = r.ok; });
    storage->readAndWriteSync([](std::optional<HeartbeatsBundle> b) { return b; });
    EXPECT_FALSE(asyncOk.load());
    EXPECT_EQ(fileText(file), before);
  }
  // The disk has room again: the bundle was kept whole.
  auto after = storage->getAndSet([](std::optional<HeartbeatsBundle> b) { return b; });
  EXPECT_TRUE(after.ok);
  // The bundle has been through encode() and decode(), so equality also covers the JSON round
  // trip.
  EXPECT_EQ(after.previous, std::optional<HeartbeatsBundle>(first));
}

TEST_F(HeartbeatStorageTest, GetAndSetReturnsThePreviousBundle) {
  auto storage = HeartbeatStorage::getInstance("1:8:ios:b");
  HeartbeatsBundle first(30);
  first.append(Heartbeat{"a", platform::Date{1709251200}, {TimePeriod::daily}, 0});
  auto r1 = storage->getAndSet([&](std::optional<HeartbeatsBundle>) { return first; });
  EXPECT_TRUE(r1.ok);
  EXPECT_FALSE(r1.previous.has_value());
  // Returning none empties the store while the caller gets what was in it, the exchange a flush is
  // built on.
  auto r2 = storage->getAndSet(
      [](std::optional<HeartbeatsBundle>) { return std::optional<HeartbeatsBundle>(); });
  EXPECT_TRUE(r2.ok);
  EXPECT_EQ(r2.previous, std::optional<HeartbeatsBundle>(first));
}

TEST(UserDefaultsStorageTest, BytesUnderAKeyOfASuite) {
  platform::ScopedPreferencesForTesting preferences;
  UserDefaultsStorage storage("com.example.heartbeats", "bundle");
  EXPECT_EQ(storage.read(), std::nullopt);
  // An empty answer from write() means success, so these lines compare with nullopt.
  EXPECT_EQ(storage.write(platform::Bytes{1, 2, 3}), std::nullopt);
  EXPECT_EQ(storage.read(), (platform::Bytes{1, 2, 3}));
  // Writing none removes the key, where FileStorage would keep an empty file.
  EXPECT_EQ(storage.write(std::nullopt), std::nullopt);
  EXPECT_EQ(storage.read(), std::nullopt);

  // A suite name the preferences refuse cannot hold anything.
  UserDefaultsStorage refused("../outside", "bundle");
  EXPECT_EQ(refused.write(platform::Bytes{1}), StorageError::writeError);
}

}  // namespace
