/*
 * Drives the store through saves, reads and removals and checks both places it writes: the archive
 * in the keychain and the marker in the preferences. The tests look at the two directly as well as
 * through the store, because its answer depends on their agreeing. Failures are injected at the
 * keychain or at the preferences' folder lock, to see which half stays behind and what is
 * reported. A new store over the same keychain and preferences plays a later start. All but the
 * last test share an in-memory keychain fixture; the last writes real files and has a Python
 * script read them.
 */
#include "zevevidi/installations/fir_installations_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/environment.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/preferences.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "platform/log/log.h"
#include "platform/security/keychain.h"
#include "zevevidi/installations/fir_installations_errors.h"
#include "zevevidi/installations/testing/installations_test_support.h"
#include "zevevidi/utilities/gul_keychain_storage.h"
#include "zevevidi/utilities/gul_keychain_utils.h"
#include "zevevidi/utilities/gul_logger.h"

namespace {

using installations_testing::reasonOf;

using installations_testing::waitFor;
using platform::KeychainOperation;
using platform::Value;

constexpr const char* kAppID = "1:2:ios:3";
constexpr const char* kAppName = "__FIRAPP_DEFAULT";
// The app identifier followed by the app name with nothing between them. It serves as the keychain
// account and as the key of the marker, while the service below ends in the app identifier alone.
constexpr const char* kIdentifier = "1:2:ios:3__FIRAPP_DEFAULT";
constexpr const char* kService = "com.zevevidi.FIRInstallations.installations.1:2:ios:3";

// Every field set here is one the tests look for again, either after decoding or in the raw
// archive, so a changed value has to be changed in those expectations too.
FIRInstallationsItem registeredItem() {
  auto item = FIRInstallationsItem::initWithAppID(kAppID, kAppName);
  item.zevevidiInstallationID = "cFid0000000000000000_-";
  item.refreshToken = "refresh";
  item.authToken = std::make_shared<FIRInstallationsStoredAuthToken>(
      FIRInstallationsAuthTokenStatusTokenReceived, "token", platform::Date{1700003600});
  item.registrationStatus = FIRInstallationStatusRegistered;
  return item;
}

// A stored item as a newer version of the record would write it.
class FutureStoredItem : public platform::ArchivableObject {
 public:
  // The archive carries the class name of the real stored item, so the store decodes it as one of
  // its own records although this type wrote it.
  std::string className() const override { return FIRInstallationsStoredItem::kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override {
    coder.encodeObject(Value("cFutureFid000000000000"), "zevevidiInstallationID");
    coder.encodeInteger(FIRInstallationStatusUnregistered, "registrationStatus");
    // A key today's record does not have; reading has to get past it. The two tokens are left out
    // altogether, so their absence must not fail the read either.
    coder.encodeObject(Value("added later"), "somethingNew");
    // One above the coder version 1 named in the expected warning; this number is what brings the
    // warning about.
    coder.encodeInteger(2, "storageVersion");
  }
};

// Puts an in-memory keychain in place as the shared one before a test body makes its stores, and
// takes it away afterwards so that it does not reach the next test.
class InstallationsStoreTest : public testing::Test {
 protected:
  platform::TestEnvironment env_;
  void SetUp() override { platform::Keychain::setSharedForTesting(keychain_); }
  void TearDown() override { platform::Keychain::setSharedForTesting(nullptr); }

  // Each call makes a new keychain storage too, so two stores from here have no cache in common
  // and meet only in the keychain and the preferences. That is how a test tells what was stored
  // from what was merely remembered.
  std::shared_ptr<FIRInstallationsStore> makeStore(std::optional<std::string> accessGroup = {}) {
    return FIRInstallationsStore::initWithSecureStorage(
        GULKeychainStorage::initWithService(kService), std::move(accessGroup));
  }
  // Reads the preferences without going through the store, which could also find a marker kept in
  // the keychain. An absent marker comes back as a null value.
  static Value marker(const std::string& suite) {
    return platform::Preferences::withSuiteName(suite)->objectForKey(kIdentifier);
  }

  platform::ScopedPreferencesForTesting preferences_;
  std::shared_ptr<platform::InMemoryKeychain> keychain_ =
      std::make_shared<platform::InMemoryKeychain>();
};

TEST_F(InstallationsStoreTest, SavedRecordsReadBackUntilRemoved) {
  auto store = makeStore();
  ASSERT_FALSE(waitFor(env_, store->saveInstallation(registeredItem())).error);
  EXPECT_EQ(marker("com.zevevidi.FIRInstallations"), Value(true));
  auto items = keychain_->items();
  // Exactly one item: a marker the preferences accepted is not kept in the keychain as well.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].service, kService);
  EXPECT_EQ(items[0].account, kIdentifier);

  // A fresh store (no cache) reads the archive back.
  auto read = waitFor(env_, makeStore()->installationForAppID(kAppID, kAppName));
  ASSERT_TRUE(read.value) << reasonOf(read.error);
  EXPECT_EQ(read.value->appID, kAppID);
  EXPECT_EQ(read.value->zevevidiAppName, kAppName);
  EXPECT_EQ(read.value->zevevidiInstallationID, "cFid0000000000000000_-");
  EXPECT_EQ(read.value->refreshToken, "refresh");
  EXPECT_EQ(read.value->registrationStatus, FIRInstallationStatusRegistered);
  ASSERT_TRUE(read.value->authToken);
  EXPECT_EQ(read.value->authToken->token(), "token");
  EXPECT_EQ(read.value->authToken->expirationDate()->secondsSince1970, 1700003600);
  EXPECT_TRUE(read.value->isValid());

  ASSERT_FALSE(waitFor(env_, store->removeInstallationForAppID(kAppID, kAppName)).error);
  EXPECT_TRUE(marker("com.zevevidi.FIRInstallations").isNull());
  EXPECT_TRUE(keychain_->items().empty());
  // Asked of the store that did the saving, so a copy left in its cache would show up here.
  auto gone = waitFor(env_, store->installationForAppID(kAppID, kAppName));
  ASSERT_TRUE(gone.error);
  // The code is 0 for an unusable access group as well, so the reason has to be compared to know
  // which error this is.
  EXPECT_EQ(gone.error->code, 0);
  EXPECT_EQ(reasonOf(gone.error),
            "Installation for appID 1:2:ios:3 appName __FIRAPP_DEFAULT not found");
}

TEST_F(InstallationsStoreTest, AnArchiveWithoutItsMarkerIsNotRead) {
  auto store = makeStore();
  ASSERT_FALSE(waitFor(env_, store->saveInstallation(registeredItem())).error);
  // Only the marker goes; the archive stays in the keychain, as after the preferences were
  // cleared.
  platform::Preferences::withSuiteName("com.zevevidi.FIRInstallations")
      ->removeObjectForKey(kIdentifier);
  // Taken after the save, whose own lookups would otherwise count; only the difference made by the
  // read is compared.
  const int reads = keychain_->callCount(KeychainOperation::CopyMatching);
  auto read = waitFor(env_, makeStore()->installationForAppID(kAppID, kAppName));
  ASSERT_TRUE(read.error);
  EXPECT_EQ(reasonOf(read.error),
            "Installation for appID 1:2:ios:3 appName __FIRAPP_DEFAULT not found");
  // One look, for a marker kept in the keychain; the archive is not read.
  EXPECT_EQ(keychain_->callCount(KeychainOperation::CopyMatching), reads + 1);
}

// A marker the preferences hold for their folder's lock (another process holds it, stopped or at
// work: they write it by themselves once it goes, but only while this process lives) is kept in
// the keychain with the archive, and so left out of the exit's list of unwritten preferences: the
// next start takes the archive, writes its marker, and drops the kept one. Once the marker was
// written, an archive without it is one left behind again.
TEST_F(InstallationsStoreTest, AMarkerThePreferencesHoldIsKeptWithTheArchive) {
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "a stopped neighbour" : "a neighbour at work");
    // One folder for the three blocks below: each opens new preferences on it, as a new start of
    // the process would. The keychain lasts across the blocks and both rounds, so the second
    // round's save finds the archive of the first.
    platform::ScratchDirForTesting root;
    const auto keys = [&] {
      std::set<std::string> accounts;
      for (const auto& item : keychain_->items())
        accounts.insert(item.account);
      return accounts;
    };
    // The account of a kept marker, here "1:2:ios:3__FIRAPP_DEFAULT.marker"; the suffix keeps it
    // apart from the archive's item under the same service.
    const std::string kept = std::string(kIdentifier) + ".marker";
    {
      platform::ScopedPreferencesForTesting files("com.lumora.tests", root.path());
      auto fs = std::make_shared<platform::FaultInjectingFileSystem>();
      platform::ScopedFileSystemForTesting installed(fs);
      fs->setLockHolder(root.path(), platform::LockHolder{4242, stopped});
      // Makes locking the folder fail the way it does when the lock is held elsewhere; the line
      // above only says who holds it and whether that process is stopped.
      fs->inject(platform::kFileLock, root.path(), EWOULDBLOCK);
      // A held marker is no failure of the save, since the archive is stored.
      ASSERT_FALSE(waitFor(env_, makeStore()->saveInstallation(registeredItem())).error);
      EXPECT_TRUE(platform::Preferences::withSuiteName("com.zevevidi.FIRInstallations")
                      ->changeIsHeld(kIdentifier));
      EXPECT_EQ(keys(), (std::set<std::string>{kIdentifier, kept}));
      // The marker is readable in this process, held for the file.
      EXPECT_TRUE(waitFor(env_, makeStore()->installationForAppID(kAppID, kAppName)).value);
      // Kept in the keychain, it is no loss at the exit; the application's own change is.
      ASSERT_TRUE(platform::Preferences::standard()->setObject("greeting", Value("hello")));
      EXPECT_EQ(platform::Preferences::changesLockedOutAtExit(env_.uptime() + 5),
                std::vector<std::string>{"com.lumora.tests (\"greeting\")"});
    }
    // The next start, with the lock free.
    {
      // These preferences know only what reached the folder, and the marker did not. The kept one
      // in the keychain is all that can vouch for the archive.
      platform::ScopedPreferencesForTesting files("com.lumora.tests", root.path());
      auto read = waitFor(env_, makeStore()->installationForAppID(kAppID, kAppName));
      ASSERT_TRUE(read.value) << reasonOf(read.error);
      EXPECT_EQ(read.value->zevevidiInstallationID, "cFid0000000000000000_-");
      // Nothing was saved in this block: the read itself moved the marker into the preferences,
      // and then dropped the kept one, as the next check shows.
      EXPECT_EQ(marker("com.zevevidi.FIRInstallations"), Value(true));
      EXPECT_EQ(keys(), (std::set<std::string>{kIdentifier}));
    }
    {
      platform::ScopedPreferencesForTesting files("com.lumora.tests", root.path());
      // Read from the folder by yet another start, with no kept marker left to help, so the
      // previous block must have written it to the file.
      EXPECT_EQ(marker("com.zevevidi.FIRInstallations"), Value(true));
      // The archive now has no marker in either place. Had the kept one outlived the write, it
      // would bring the record back here.
      platform::Preferences::withSuiteName("com.zevevidi.FIRInstallations")
          ->removeObjectForKey(kIdentifier);
      EXPECT_TRUE(waitFor(env_, makeStore()->installationForAppID(kAppID, kAppName)).error);
    }
  }
}

// A marker the preferences hold for their folder's lock, which the keychain does not take either,
// is said as it stands: held in the preferences (named at the exit if it is still there), and why
// the keychain did not keep it. The save itself succeeds, the archive being stored.
TEST_F(InstallationsStoreTest, AMarkerNeitherFileTakesIsSaidAsItStands) {
  struct Row {
    const char* name;
    platform::OSStatus keychain;  // the status of the kept marker's add
    const char* said;
  };
  // The two statuses must be worded differently: the first is put down to another process, the
  // second is given with the failing call and its number, -36 for kSecIO.
  const Row rows[] = {
      {"the keychain held by another process", platform::kSecInteractionNotAllowed,
       "another process holds the keychain, so it is not kept there as well"},
      {"the keychain failing", platform::kSecIO,
       "it could not be kept in the keychain either (SecItemAdd (-36))"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::ScratchDirForTesting root;
    platform::ScopedPreferencesForTesting files("com.lumora.tests", root.path());
    auto fs = std::make_shared<platform::FaultInjectingFileSystem>();
    platform::ScopedFileSystemForTesting installed(fs);
    // The archive is in the keychain already (the save below updates it); the marker is not.
    ASSERT_FALSE(waitFor(env_, makeStore()->saveInstallation(registeredItem())).error);
    auto markers = platform::Preferences::withSuiteName("com.zevevidi.FIRInstallations");
    ASSERT_TRUE(markers->removeObjectForKey(kIdentifier));
    // Writes the removal out while the lock is still free. The change pending later is then the
    // new marker alone, not a leftover of this setup.
    ASSERT_TRUE(markers->synchronize());

    fs->setLockHolder(root.path(), platform::LockHolder{4242, false});
    fs->inject(platform::kFileLock, root.path(), EWOULDBLOCK);
    // Only adding fails. The archive exists and is updated, so the save gets through it, and the
    // failure strikes the kept marker, which would be a new item. Without the first save the
    // archive itself would need adding and the save would fail.
    keychain_->injectFailure(KeychainOperation::Add, row.keychain);
    // Starts after the setup save, so the line found below comes from the save under the lock.
    platform::ScopedLogCapture capture;
    ASSERT_FALSE(waitFor(env_, makeStore()->saveInstallation(registeredItem())).error);
    EXPECT_TRUE(markers->changeIsHeld(kIdentifier));
    const auto said = capture.messages();
    const auto line = std::find_if(said.begin(), said.end(), [](const std::string& message) {
      return message.find("[I-FIS003001]") != std::string::npos;
    });
    ASSERT_NE(line, said.end());
    EXPECT_NE(line->find(std::string("The marker of installation ") + kIdentifier +
                         " is held in the preferences while another process holds their "
                         "folder's lock"),
              std::string::npos)
        << *line;
    EXPECT_NE(line->find(row.said), std::string::npos) << *line;
    // Saying that neither place has the marker would be untrue here, as the preferences still hold
    // it.
    EXPECT_EQ(line->find("neither"), std::string::npos) << *line;
    // Not kept elsewhere, it is named at the exit.
    const auto named = platform::Preferences::changesLockedOutAtExit(env_.uptime() + 5);
    ASSERT_EQ(named.size(), 1u);
    EXPECT_TRUE(named[0].starts_with("com.zevevidi.FIRInstallations (")) << named[0];
    // The keychain is shared by the rows, so the failure is lifted before the next one begins.
    keychain_->clearFailures();
  }
}

TEST_F(InstallationsStoreTest, KeychainFailuresPassThroughAndLeaveTheMarker) {
  // The keychain is empty at this point, so saving the archive has to add an item and meets this
  // failure.
  keychain_->injectFailure(KeychainOperation::Add, platform::kSecInteractionNotAllowed);
  auto store = makeStore();
  auto saved = waitFor(env_, store->saveInstallation(registeredItem()));
  ASSERT_TRUE(saved.error);
  // The keychain's own error domain: the store hands the error on without wrapping it in one of
  // its own.
  EXPECT_EQ(saved.error->domain, kGULKeychainUtilsErrorDomain);
  // The archive is written first, so its failure ends the save before a marker could promise a
  // record that is not there.
  EXPECT_TRUE(marker("com.zevevidi.FIRInstallations").isNull());

  keychain_->clearFailures();
  ASSERT_FALSE(waitFor(env_, store->saveInstallation(registeredItem())).error);
  // Removal also begins with the archive. When that fails the marker must stay, or the record
  // still in the keychain would count as absent.
  keychain_->injectFailure(KeychainOperation::Delete, platform::kSecInteractionNotAllowed);
  auto removed = waitFor(env_, store->removeInstallationForAppID(kAppID, kAppName));
  ASSERT_TRUE(removed.error);
  EXPECT_EQ(marker("com.zevevidi.FIRInstallations"), Value(true));
}

TEST_F(InstallationsStoreTest, TheAccessGroupNamesTheMarkerSuite) {
  auto store = makeStore("group.x");
  ASSERT_FALSE(waitFor(env_, store->saveInstallation(registeredItem())).error);
  EXPECT_EQ(marker("group.x"), Value(true));
  EXPECT_TRUE(marker("com.zevevidi.FIRInstallations").isNull());
  // The group goes to the keychain item as well as to the marker's suite.
  EXPECT_EQ(keychain_->items().at(0).accessGroup, "group.x");
  EXPECT_TRUE(waitFor(env_, store->installationForAppID(kAppID, kAppName)).value);
}

TEST_F(InstallationsStoreTest, AnAccessGroupThatCannotBeASuiteFailsEveryOperation) {
  // Differs from the group accepted in the previous test by the slash alone.
  auto store = makeStore("group/x");
  auto saved = waitFor(env_, store->saveInstallation(registeredItem()));
  auto read = waitFor(env_, store->installationForAppID(kAppID, kAppName));
  auto exists = waitFor(env_, store->installationExistsForAppID(kAppID, kAppName));
  auto removed = waitFor(env_, store->removeInstallationForAppID(kAppID, kAppName));
  for (const auto& error : {saved.error, read.error, exists.error, removed.error}) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kZevevidiInstallationsErrorDomain);
    EXPECT_EQ(error->code, 0);
    // The reason must name the group, because domain and code do not set this error apart from the
    // not-found one.
    EXPECT_NE(reasonOf(error).find("group/x"), std::string::npos) << reasonOf(error);
  }
  // The operations give up before touching the archive. A save that got as far as adding it would
  // leave a record no marker could ever vouch for.
  EXPECT_EQ(keychain_->callCount(KeychainOperation::Add), 0);
  EXPECT_EQ(keychain_->callCount(KeychainOperation::Delete), 0);
}

TEST_F(InstallationsStoreTest, ANewerStorageVersionReadsWithAWarning) {
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(
      Value(std::make_shared<FutureStoredItem>()));
  ASSERT_TRUE(data);
  platform::KeychainQuery query;
  query.service = kService;
  query.account = kIdentifier;
  // Put straight into the keychain under the service and account the store looks up, since the
  // store itself writes only the current version.
  ASSERT_EQ(keychain_->add(query.itemWithData(*data)), platform::kSecSuccess);
  // Without a marker the archive would not be read at all, and there would be no warning to check.
  platform::Preferences::withSuiteName("com.zevevidi.FIRInstallations")->setBool(kIdentifier, true);

  platform::ScopedLogCapture capture;
  auto read = waitFor(env_, makeStore()->installationForAppID(kAppID, kAppName));
  // Lets log lines still on their way arrive before they are counted.
  GULLoggerFlushForTesting();
  ASSERT_TRUE(read.value) << reasonOf(read.error);
  EXPECT_EQ(read.value->zevevidiInstallationID, "cFutureFid000000000000");
  EXPECT_EQ(read.value->registrationStatus, FIRInstallationStatusUnregistered);
  EXPECT_EQ(capture.count("[I-FIS003000] FIRInstallationsStoredItem was encoded by a newer coder "
                          "version 2. Current coder version is 1. Some installation data may be "
                          "lost."),
            1u);
}

// The product's keychain stand-in and preferences, read back by python's plistlib.
TEST(InstallationsStoreFilesTest, ARegisteredRecordIsReadableOutsideTheCode) {
  // This test has no fixture behind it, so it sets up its own environment and has to put the
  // shared keychain back itself.
  platform::TestEnvironment env_;
  platform::ScratchDirForTesting root;
  ASSERT_FALSE(root.path().empty());
  // Set before the file keychain is made, so that its file lands under the scratch folder, where
  // the script looks for Keychains/keychain.plist.
  platform::ScopedEnvironmentForTesting home("LUMORA_HOME", root.path());
  platform::ScopedPreferencesForTesting preferences("com.lumora.tests", root / "Preferences");
  platform::Keychain::setSharedForTesting(std::make_shared<platform::FileKeychain>());

  auto store = FIRInstallationsStore::initWithSecureStorage(
      GULKeychainStorage::initWithService(kService), std::nullopt);
  ASSERT_FALSE(waitFor(env_, store->saveInstallation(registeredItem())).error);

  const std::string script = root / "read.py";
  // The stream is a temporary, closed at the end of this statement, so the script is complete on
  // disk before Python runs it. A missing file yields an empty list or None instead of an error,
  // which lets the same script serve after the removal.
  std::ofstream(script) << R"(import json, os, plistlib, sys
root = sys.argv[1]
out = {}
path = os.path.join(root, "Keychains", "keychain.plist")
items = plistlib.load(open(path, "rb")) if os.path.exists(path) else []
out["items"] = []
for item in items:
    archive = plistlib.loads(item["data"])
    stored = archive["$top"]["root"]
    fields = stored["$fields"]
    token = fields["authToken"]
    out["items"].append({"class": item["class"], "service": item["service"],
        "account": item["account"], "archivedClass": stored["$class"],
        "keys": sorted(fields), "status": fields["registrationStatus"],
        "fid": fields["zevevidiInstallationID"], "tokenClass": token["$class"],
        "tokenKeys": sorted(token["$fields"])})
prefs = os.path.join(root, "Preferences", "com.zevevidi.FIRInstallations.plist")
out["marker"] = plistlib.load(open(prefs, "rb")) if os.path.exists(prefs) else None
print(json.dumps(out))
)";
  // The quotes keep a path with spaces in one argument. Each call starts from the files again, so
  // the two results show the state before and after the removal.
  auto read = [&] {
    return installations_testing::runPython("'" + script + "' '" + root.path() + "'");
  };

  auto saved = read();
  ASSERT_EQ(saved["items"].size(), 1u) << saved.dump();
  const auto& item = saved["items"][0];
  EXPECT_EQ(item["class"], "password");
  EXPECT_EQ(item["service"], kService);
  EXPECT_EQ(item["account"], kIdentifier);
  EXPECT_EQ(item["archivedClass"], "FIRInstallationsStoredItem");
  // The whole set of keys, sorted by the script, so a field added to or dropped from the archive
  // fails here. App identifier and name are not among them: the item's account carries those.
  EXPECT_EQ(item["keys"], nlohmann::json({"authToken", "refreshToken", "registrationStatus",
                                          "storageVersion", "zevevidiInstallationID"}));
  // The number stored for FIRInstallationStatusRegistered. Renumbering the enum would change the
  // meaning of records already in a keychain.
  EXPECT_EQ(item["status"], 2);
  EXPECT_EQ(item["fid"], "cFid0000000000000000_-");
  EXPECT_EQ(item["tokenClass"], "FIRInstallationsStoredAuthToken");
  EXPECT_EQ(item["tokenKeys"],
            nlohmann::json({"expirationDate", "status", "storageVersion", "token"}));
  EXPECT_EQ(saved["marker"], nlohmann::json({{kIdentifier, true}}));

  ASSERT_FALSE(waitFor(env_, store->removeInstallationForAppID(kAppID, kAppName)).error);
  auto removed = read();
  EXPECT_TRUE(removed["items"].empty()) << removed.dump();
  // Removing the last marker may leave no file or an empty one; both count as gone.
  EXPECT_TRUE(removed["marker"].is_null() || removed["marker"].empty()) << removed.dump();
  // The file keychain must not stay shared beyond this test, whose scratch folder goes away with
  // it.
  platform::Keychain::setSharedForTesting(nullptr);
}

}  // namespace
