#include "platform/security/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/dispatch/testing/test_environment.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/testing/damaged_property_lists_for_testing.h"
#include "platform/foundation/testing/expanding_property_list_for_testing.h"
#include "platform/foundation/testing/lock_holder_for_testing.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "platform/foundation/testing/stored_file_cases_for_testing.h"
#include "platform/log/log.h"

namespace platform {
namespace {

Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

KeychainQuery password(std::string service, std::string account) {
  KeychainQuery q;
  q.service = std::move(service);
  q.account = std::move(account);
  return q;
}

KeychainQuery key(std::string tag) {
  KeychainQuery q;
  q.itemClass = KeychainItemClass::Key;
  q.keyType = kSecAttrKeyTypeRSA;
  q.applicationTag = bytesOf(tag);
  return q;
}

// The same contract holds for the file store and the test double.
class KeychainContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "file") {
      keychain_ = std::make_shared<FileKeychain>(scratch_ / "Keychains");
    } else {
      keychain_ = std::make_shared<InMemoryKeychain>();
    }
  }
  ScratchDirForTesting scratch_;
  std::shared_ptr<Keychain> keychain_;
};

TEST_P(KeychainContract, AddCopyUpdateDeleteWithStatusCodes) {
  Keychain& k = *keychain_;
  KeychainItem found;
  auto q = password("svc", "acct");
  EXPECT_EQ(k.copyMatching(q, &found), kSecItemNotFound);
  EXPECT_EQ(k.update(q, {bytesOf("x"), {}}), kSecItemNotFound);
  EXPECT_EQ(k.remove(q), kSecItemNotFound);

  ASSERT_EQ(
      k.add(q.itemWithData(bytesOf("secret"), kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly)),
      kSecSuccess);
  EXPECT_EQ(k.add(q.itemWithData(bytesOf("again"))), kSecDuplicateItem);
  ASSERT_EQ(k.copyMatching(q, &found), kSecSuccess);
  EXPECT_EQ(found.data, bytesOf("secret"));
  EXPECT_EQ(found.accessible, kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);

  EXPECT_EQ(k.update(q, {bytesOf("rotated"), {}}), kSecSuccess);
  ASSERT_EQ(k.copyMatching(q, &found), kSecSuccess);
  EXPECT_EQ(found.data, bytesOf("rotated"));
  EXPECT_EQ(found.accessible, kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);

  EXPECT_EQ(k.remove(q), kSecSuccess);
  EXPECT_EQ(k.copyMatching(q, &found), kSecItemNotFound);
}

TEST_P(KeychainContract, ItemsAreAddressedByServiceAccountGroupAndByKeyTag) {
  Keychain& k = *keychain_;
  auto inGroup = password("svc", "a");
  inGroup.accessGroup = "group.one";
  ASSERT_EQ(k.add(password("svc", "a").itemWithData(bytesOf("default group"))), kSecSuccess);
  ASSERT_EQ(k.add(inGroup.itemWithData(bytesOf("group one"))), kSecSuccess);
  ASSERT_EQ(k.add(password("svc", "b").itemWithData(bytesOf("other account"))), kSecSuccess);
  ASSERT_EQ(k.add(password("other", "a").itemWithData(bytesOf("other service"))), kSecSuccess);
  ASSERT_EQ(k.add(key("tag-public").itemWithData(bytesOf("public key"))), kSecSuccess);
  ASSERT_EQ(k.add(key("tag-private").itemWithData(bytesOf("private key"))), kSecSuccess);

  KeychainItem found;
  ASSERT_EQ(k.copyMatching(inGroup, &found), kSecSuccess);
  EXPECT_EQ(found.data, bytesOf("group one"));
  auto wrongGroup = inGroup;
  wrongGroup.accessGroup = "group.two";
  EXPECT_EQ(k.copyMatching(wrongGroup, &found), kSecItemNotFound);
  // No access group in the query searches every group.
  std::vector<KeychainItem> all;
  ASSERT_EQ(k.copyAllMatching(password("svc", "a"), &all), kSecSuccess);
  EXPECT_EQ(all.size(), 2u);
  // A password query never sees keys, and a key query only its tag.
  ASSERT_EQ(k.copyAllMatching(KeychainQuery{}, &all), kSecSuccess);
  EXPECT_EQ(all.size(), 4u);
  ASSERT_EQ(k.copyMatching(key("tag-private"), &found), kSecSuccess);
  EXPECT_EQ(found.data, bytesOf("private key"));
  EXPECT_EQ(k.copyMatching(key("tag-missing"), &found), kSecItemNotFound);

  // Deleting one group's item leaves the others.
  EXPECT_EQ(k.remove(inGroup), kSecSuccess);
  ASSERT_EQ(k.copyMatching(password("svc", "a"), &found), kSecSuccess);
  EXPECT_EQ(found.data, bytesOf("default group"));
  EXPECT_EQ(k.remove(key("tag-public")), kSecSuccess);
  EXPECT_EQ(k.copyMatching(key("tag-private"), &found), kSecSuccess);
}

TEST_P(KeychainContract, GenericAttributeNarrowsTheMatch) {
  auto q = password("svc", "acct");
  q.generic = bytesOf("tokens");
  ASSERT_EQ(keychain_->add(q.itemWithData(bytesOf("t"))), kSecSuccess);
  KeychainItem found;
  EXPECT_EQ(keychain_->copyMatching(q, &found), kSecSuccess);
  q.generic = bytesOf("other");
  EXPECT_EQ(keychain_->copyMatching(q, &found), kSecItemNotFound);
}

INSTANTIATE_TEST_SUITE_P(Both, KeychainContract, ::testing::Values("file", "memory"));

TEST(InMemoryKeychain, InjectedFailuresFailThatOperationAndChangeNothing) {
  InMemoryKeychain k;
  auto q = password("svc", "acct");
  k.injectFailure(KeychainOperation::Add, kSecInteractionNotAllowed, 1);
  EXPECT_EQ(k.add(q.itemWithData(bytesOf("v"))), kSecInteractionNotAllowed);
  EXPECT_TRUE(k.items().empty());
  EXPECT_EQ(k.add(q.itemWithData(bytesOf("v"))), kSecSuccess);  // only once

  k.injectFailure(KeychainOperation::CopyMatching, kSecIO);
  KeychainItem found;
  EXPECT_EQ(k.copyMatching(q, &found), kSecIO);
  EXPECT_EQ(k.copyMatching(q, &found), kSecIO);  // until cleared
  k.injectFailure(KeychainOperation::Update, kSecMissingEntitlement);
  EXPECT_EQ(k.update(q, {bytesOf("w"), {}}), kSecMissingEntitlement);
  k.injectFailure(KeychainOperation::Delete, kSecNotAvailable);
  EXPECT_EQ(k.remove(q), kSecNotAvailable);
  ASSERT_EQ(k.items().size(), 1u);
  EXPECT_EQ(k.items()[0].data, bytesOf("v"));

  k.clearFailures();
  EXPECT_EQ(k.copyMatching(q, &found), kSecSuccess);
  EXPECT_EQ(k.callCount(KeychainOperation::CopyMatching), 3);
  EXPECT_EQ(k.callCount(KeychainOperation::Add), 2);
}

TEST(FileKeychain, PrivateFilesSharedByInstancesAndDamageSetAside) {
  ScratchDirForTesting scratch;
  std::string dir = scratch / "Keychains";
  auto q = password("svc", "acct");
  ASSERT_EQ(FileKeychain(dir).add(q.itemWithData(bytesOf("v"))), kSecSuccess);

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/keychain.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  KeychainItem found;
  FileKeychain second(dir);  // another instance, as another process would
  ASSERT_EQ(second.copyMatching(q, &found), kSecSuccess);
  EXPECT_EQ(found.data, bytesOf("v"));

  std::ofstream(dir + "/keychain.plist") << "garbage";
  ScopedLogCapture log;
  EXPECT_EQ(second.copyMatching(q, &found), kSecItemNotFound);
  EXPECT_EQ(log.count("keychain.plist.damaged"), 1u);
  std::ifstream aside(dir + "/keychain.plist.damaged");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(aside)), {}), "garbage");
  EXPECT_EQ(second.add(q.itemWithData(bytesOf("fresh"))), kSecSuccess);

  // A file of shared references that would read as gigabytes of copies is damaged too.
  auto bomb = expandingPropertyListForTesting();
  std::ofstream(dir + "/keychain.plist", std::ios::binary)
      .write(reinterpret_cast<const char*>(bomb.data()), static_cast<std::streamsize>(bomb.size()));
  EXPECT_EQ(second.copyMatching(q, &found), kSecItemNotFound);
  EXPECT_EQ(log.count("keychain.plist.damaged"), 2u);
}

// The keychain file goes through the same table of damage as the preferences: each is kept
// aside byte for byte, with one error line naming the file and the reason, and the keychain goes
// on empty.
TEST(FileKeychain, EveryDamagedFileIsKeptAsideByteForByteAndNamedWithItsReason) {
  ScratchDirForTesting scratch;
  const std::string dir = scratch / "Keychains";
  const std::string file = dir + "/keychain.plist";
  auto q = password("svc", "acct");
  ASSERT_EQ(FileKeychain(dir).add(q.itemWithData(bytesOf("v"))), kSecSuccess);
  for (const auto& row : damagedPropertyListsForTesting("", "array")) {
    SCOPED_TRACE(row.name);
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(row.bytes.data()),
               static_cast<std::streamsize>(row.bytes.size()));
    FileKeychain keychain(dir);
    ScopedLogCapture log;
    KeychainItem found;
    EXPECT_EQ(keychain.copyMatching(q, &found), kSecItemNotFound);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].type, LogType::Error);
    EXPECT_NE(lines[0].message.find(file + " is damaged ("), std::string::npos);
    EXPECT_NE(lines[0].message.find(row.reason), std::string::npos) << lines[0].message;
    std::ifstream aside(file + ".damaged", std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(aside)), {});
    EXPECT_EQ(Bytes(kept.begin(), kept.end()), row.bytes);
    EXPECT_EQ(keychain.add(q.itemWithData(bytesOf("fresh"))), kSecSuccess);
    // The next row's copy would go beside this one (a copy never replaces another).
    std::filesystem::remove(file + ".damaged");
  }
}

TEST(FileKeychain, DiskAndLockFailuresAreIOStatusesAndLoseNothing) {
  ScratchDirForTesting scratch;
  const std::string dir = scratch / "Keychains";
  const std::string file = dir + "/keychain.plist";
  auto kept = password("svc", "kept");
  ASSERT_EQ(FileKeychain(dir).add(kept.itemWithData(bytesOf("v"))), kSecSuccess);
  auto fresh = password("svc", "fresh");
  struct Case {
    std::uint32_t operation;
    std::string path;
    int error;
  };
  const Case cases[] = {
      {kFileWrite, file, ENOSPC},
      {kFileWrite, file, EIO},
      {kFileRead, file, EIO},
      {kFileRead, file, EACCES},
      {kFileLock, dir + "/keychain.lock", EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.error));
    auto fs = std::make_shared<FaultInjectingFileSystem>();
    fs->inject(c.operation, c.path, c.error);
    ScopedFileSystemForTesting installed(fs);
    FileKeychain keychain(dir);
    EXPECT_EQ(keychain.add(fresh.itemWithData(bytesOf("new"))), kSecIO);
    if (c.operation != kFileWrite) {
      KeychainItem found;
      EXPECT_EQ(keychain.copyMatching(kept, &found), kSecIO);
    }
    EXPECT_GT(fs->injectedFailures(), 0);
    fs->clear();
    // Nothing was lost, nothing half-added, and an unreadable file was not set aside.
    std::vector<KeychainItem> all;
    ASSERT_EQ(keychain.copyAllMatching(KeychainQuery{}, &all), kSecSuccess);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].account, "kept");
    EXPECT_FALSE(std::filesystem::exists(file + ".damaged"));
  }
}

// The same table as the preferences: a stray entry at the copy's name neither refuses loads nor
// writes; a file that cannot be read, a FIFO or a folder in its place, or a damaged file that
// could not be moved, fails the calls and is never written over, and is said once; another
// process's file put there between the read and the rename is read, not moved.
TEST(FileKeychain, BytesKeptNowhereElseAreNeverWrittenOverAndStraysRefuseNothing) {
  ScratchDirForTesting scratch;
  const std::string dir = scratch / "Keychains";
  auto fs = std::make_shared<ReplacingFileSystemForTesting>();
  ScopedFileSystemForTesting installed(fs);
  ScopedLogCapture log;
  const auto q = password("svc", "acct");
  std::unique_ptr<FileKeychain> keychain;
  StoredFileReaderForTesting reader;
  reader.path = dir + "/keychain.plist";
  reader.fileHolding = [&](const std::string& value) {
    // The keychain's own file, as another instance of it writes one.
    ScratchDirForTesting elsewhere;
    EXPECT_EQ(FileKeychain(elsewhere.path()).add(q.itemWithData(bytesOf(value))), kSecSuccess);
    std::ifstream in(elsewhere / "keychain.plist", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  };
  reader.start = [&]() -> std::optional<std::string> {
    keychain = std::make_unique<FileKeychain>(dir);
    KeychainItem found;
    if (keychain->copyMatching(q, &found) != kSecSuccess) return std::nullopt;
    return std::string(found.data.begin(), found.data.end());
  };
  reader.write = [&](const std::string& value) {
    OSStatus status = keychain->update(q, {bytesOf(value), {}});
    if (status == kSecItemNotFound) status = keychain->add(q.itemWithData(bytesOf(value)));
    return status == kSecSuccess;
  };
  reader.stop = [&] { keychain.reset(); };
  reader.lines = [&] { return log.messages(); };
  runStoredFileCasesForTesting(reader, *fs);
}

// Writers of one process, each through an instance of its own (as tests, or a shared keychain
// replaced while a queue still used the old one, make them), take turns on the file: every add
// succeeds and is stored, none is refused for another writer of the process, however busy the
// machine keeps them waiting.
TEST(FileKeychain, WritersSharingTheFileLoseNothing) {
  ScratchDirForTesting scratch;
  std::string dir = scratch / "Keychains";
  std::mutex mutex;
  std::set<std::string> added;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, dir, &mutex, &added] {
      FileKeychain k(dir);
      for (int i = 0; i < 25; ++i) {
        const std::string account = std::to_string(t) + "-" + std::to_string(i);
        const OSStatus status = k.add(password("svc", account).itemWithData(bytesOf("v")));
        EXPECT_EQ(status, kSecSuccess) << account;
        std::lock_guard lock(mutex);
        if (status == kSecSuccess) added.insert(account);
      }
    });
  }
  for (auto& th : threads)
    th.join();
  std::vector<KeychainItem> all;
  ASSERT_EQ(FileKeychain(dir).copyAllMatching(KeychainQuery{}, &all), kSecSuccess);
  std::set<std::string> stored;
  for (const auto& item : all)
    stored.insert(item.account);
  EXPECT_EQ(stored, added);
  EXPECT_EQ(all.size(), 100u);
}

// A file system whose first write of one file waits until the test lets it go: a disk slow
// enough to keep the keychain's lock past its bound.
class SlowFirstWriteFileSystem : public FaultInjectingFileSystem {
 public:
  explicit SlowFirstWriteFileSystem(std::string path) : path_(std::move(path)) {}
  int writeFile(const std::string& path, const Bytes& data, std::uint32_t mode) override {
    if (path == path_) {
      std::unique_lock lock(mutex_);
      if (!writing_) {
        writing_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return letGo_; });
      }
    }
    return FaultInjectingFileSystem::writeFile(path, data, mode);
  }
  void waitUntilWriting() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return writing_; });
  }
  void letGo() {
    {
      std::lock_guard lock(mutex_);
      letGo_ = true;
    }
    changed_.notify_all();
  }

 private:
  const std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool writing_ = false;  // guarded by mutex_
  bool letGo_ = false;    // guarded by mutex_
};

// The lock's bound is for another process stopped in its own call (kSecInteractionNotAllowed once
// it is past): a call of this process waits for another of this process however long that one
// takes, and is not refused. Under the mock clock a wait for the lock reaches its bound at once,
// so a call that waited at the lock would be refused within milliseconds.
TEST(FileKeychain, ACallWaitsForAnotherOfThisProcessPastTheLocksBound) {
  ScratchDirForTesting scratch;
  const std::string dir = scratch / "Keychains";
  TestEnvironment env;
  auto fs = std::make_shared<SlowFirstWriteFileSystem>(dir + "/keychain.plist");
  ScopedFileSystemForTesting installed(fs);
  std::thread slow([&] {
    EXPECT_EQ(FileKeychain(dir).add(password("svc", "slow").itemWithData(bytesOf("1"))),
              kSecSuccess);
  });
  fs->waitUntilWriting();
  std::atomic<bool> ended = false;
  std::atomic<OSStatus> status = kSecSuccess;
  std::thread other([&] {
    status = FileKeychain(dir).add(password("svc", "other").itemWithData(bytesOf("2")));
    ended = true;
  });
  // The other call is given a second to end while the slow one still holds the file: a refusal
  // would end it in far less. Ended or not, the slow write then goes on.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!ended && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(ended) << "ended with " << status << " while the other call held the file";
  fs->letGo();
  slow.join();
  other.join();
  EXPECT_EQ(status, kSecSuccess);
  std::vector<KeychainItem> all;
  ASSERT_EQ(FileKeychain(dir).copyAllMatching(KeychainQuery{}, &all), kSecSuccess);
  EXPECT_EQ(all.size(), 2u);
}

// Another process stopped (Ctrl-Z, SIGSTOP) in its own call while it holds the file's lock
// refuses the calls, once the lock's short bound has passed, with kSecInteractionNotAllowed (the
// keychain cannot be used for now, as a locked one), and nothing is changed; once it lets go the
// calls go on.
TEST(FileKeychain, AnotherProcessStoppedHoldingTheFileRefusesTheCallsForNow) {
  ScratchDirForTesting scratch;
  const std::string dir = scratch / "Keychains";
  ASSERT_EQ(FileKeychain(dir).add(password("svc", "kept").itemWithData(bytesOf("v"))), kSecSuccess);
  TestEnvironment env;  // the bound passes on the mock clock
  FileKeychain keychain(dir);
  auto neighbour = std::make_unique<LockHolderForTesting>(dir + "/keychain.lock",
                                                          LockHolderForTesting::State::kStopped);
  ASSERT_TRUE(neighbour->held());
  EXPECT_EQ(keychain.add(password("svc", "new").itemWithData(bytesOf("v"))),
            kSecInteractionNotAllowed);
  KeychainItem found;
  EXPECT_EQ(keychain.copyMatching(password("svc", "kept"), &found), kSecInteractionNotAllowed);
  neighbour.reset();
  EXPECT_EQ(keychain.add(password("svc", "new").itemWithData(bytesOf("v"))), kSecSuccess);
  std::vector<KeychainItem> all;
  ASSERT_EQ(keychain.copyAllMatching(KeychainQuery{}, &all), kSecSuccess);
  EXPECT_EQ(all.size(), 2u);
}

TEST(FileKeychain, SharedKeychainLivesUnderTheStateRoot) {
  ScratchDirForTesting home;
  ScopedEnvironmentForTesting env("LUMORA_HOME", home.path());
  Keychain::setSharedForTesting(nullptr);
  auto q = password("svc", "acct");
  ASSERT_EQ(Keychain::shared()->add(q.itemWithData(bytesOf("v"))), kSecSuccess);
  struct stat st {};
  EXPECT_EQ(::stat((home.path() + "/Keychains/keychain.plist").c_str(), &st), 0);
  Keychain::setSharedForTesting(nullptr);
}

}  // namespace
}  // namespace platform
