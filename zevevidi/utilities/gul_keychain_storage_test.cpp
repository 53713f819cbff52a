/*
 * Tests the keychain storage against an in-memory keychain that counts calls, can be told to fail
 * and can hold a read until released. The fixture turns the completion callbacks into futures, so
 * a test can either wait for a result at once or start an operation and look at it later.
 * Resetting the cache or building a new storage forces a read through to the keychain, and the
 * call count shows which side answered. The gate puts a keychain step on hold while the cache
 * queue keeps running, which makes the orderings between the two queues repeatable.
 */
#include "zevevidi/utilities/gul_keychain_storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>

#include "platform/foundation/foundation_errors.h"
#include "platform/security/keychain.h"
#include "platform/testing/patience.h"

namespace {

using platform::ErrorPtr;
using platform::KeychainOperation;
using platform::ObjectPtr;
using platform::Value;

class Token : public platform::ArchivableObject {
 public:
  explicit Token(std::string theText = {}) : text(std::move(theText)) {}
  std::string className() const override { return "Token"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override {
    coder.encodeObject(Value(text), "text");
  }
  static platform::ArchiveClass archiveClass() {
    return {"Token", [](platform::KeyedUnarchiver& coder) -> ObjectPtr {
              auto text = coder.decodeStringForKey("text");
              // An archive without the text yields a null object instead of an empty token.
              return text ? std::make_shared<Token>(*text) : nullptr;
            }};
  }
  std::string text;
};

// Archives without trouble but under another class name, so its stored data is valid and still not
// a Token.
class OtherRecord : public platform::ArchivableObject {
 public:
  std::string className() const override { return "OtherRecord"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override {
    coder.encodeInteger(1, "n");
  }
};

// Not archivable: the keychain cannot hold it.
class Plain : public platform::Object {};

// The in-memory keychain, with a gate that can hold the next copy-matching call until the test
// lets it go, to line up the storage's two queues in a chosen order.
class GatedKeychain : public platform::InMemoryKeychain {
 public:
  // The hold lasts until release(), so further copy-matching calls made before then wait as well.
  void holdNextRead() {
    std::lock_guard lock(m_);
    hold_ = true;
  }
  void waitUntilHeld() {
    std::unique_lock lock(m_);
    // The predicate also covers a read that was held before this wait began. A timeout fails the
    // test, but ASSERT_TRUE returns only from this helper.
    ASSERT_TRUE(cv_.wait_for(lock, platform::testing::patience(std::chrono::seconds(60)),
                             [&] { return held_; }));
  }
  void release() {
    std::lock_guard lock(m_);
    hold_ = false;
    // Cleared together with the hold, so a later waitUntilHeld() waits for a new read instead of
    // seeing the previous one.
    held_ = false;
    cv_.notify_all();
  }

 protected:
  platform::OSStatus before(KeychainOperation op) override {
    // Only copy-matching calls are gated. The wait blocks the storage's keychain queue and gives
    // up the mutex, so the test thread can still call release() and later keychain steps line up
    // behind this one.
    if (op == KeychainOperation::CopyMatching) {
      std::unique_lock lock(m_);
      if (hold_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hold_; });
      }
    }
    return InMemoryKeychain::before(op);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool held_ = false;
};

struct Outcome {
  ObjectPtr object;
  ErrorPtr error;
  std::string text() const {
    auto token = std::dynamic_pointer_cast<Token>(object);
    return token ? token->text : "<none>";
  }
  std::string reason() const {
    if (!error) return "<no error>";
    auto it = error->userInfo.find(Value(platform::kLocalizedFailureReasonKey));
    return it == error->userInfo.end() ? "<no reason>" : it->second.asString();
  }
};

template <class T> T await(std::future<T>& future) {
  // EXPECT_EQ is used because the ASSERT macros return without a value and so do not fit a
  // function that returns one.
  EXPECT_EQ(future.wait_for(platform::testing::patience(std::chrono::seconds(60))),
            std::future_status::ready);
  return future.get();
}

class GULKeychainStorageTest : public testing::Test {
 protected:
  // The code under test asks for the shared keychain at the time of a call, so replacing it here
  // is early enough although storage_ already exists. Tests get a new fixture, and with it an
  // empty keychain and cache.
  void SetUp() override { platform::Keychain::setSharedForTesting(keychain_); }
  void TearDown() override { platform::Keychain::setSharedForTesting(nullptr); }

  std::future<Outcome> getAsync(const std::shared_ptr<GULKeychainStorage>& storage,
                                const std::string& key,
                                std::optional<std::string> group = std::nullopt) {
    // A promise can only be moved, while std::function needs a callable that can be copied, so the
    // lambda holds it through a shared_ptr.
    auto promise = std::make_shared<std::promise<Outcome>>();
    storage->getObjectForKey(key, Token::archiveClass(), group, [promise](ObjectPtr o, ErrorPtr e) {
      promise->set_value({std::move(o), std::move(e)});
    });
    return promise->get_future();
  }
  Outcome get(const std::string& key, std::optional<std::string> group = std::nullopt) {
    auto future = getAsync(storage_, key, group);
    return await(future);
  }
  std::future<Outcome> setAsync(ObjectPtr object, const std::string& key,
                                std::optional<std::string> group = std::nullopt) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    storage_->setObject(object, key, group, [promise](ObjectPtr o, ErrorPtr e) {
      promise->set_value({std::move(o), std::move(e)});
    });
    return promise->get_future();
  }
  Outcome set(ObjectPtr object, const std::string& key,
              std::optional<std::string> group = std::nullopt) {
    auto future = setAsync(std::move(object), key, group);
    return await(future);
  }
  ErrorPtr remove(const std::string& key) {
    auto promise = std::make_shared<std::promise<ErrorPtr>>();
    storage_->removeObjectForKey(key, std::nullopt,
                                 [promise](ErrorPtr e) { promise->set_value(std::move(e)); });
    auto future = promise->get_future();
    return await(future);
  }
  // Writes count here too, because setItem() looks for an existing item first. Tests therefore
  // take a baseline after their writes and compare differences.
  int reads() { return keychain_->callCount(KeychainOperation::CopyMatching); }

  std::shared_ptr<GatedKeychain> keychain_ = std::make_shared<GatedKeychain>();
  std::shared_ptr<GULKeychainStorage> storage_ = GULKeychainStorage::initWithService("svc");
};

TEST_F(GULKeychainStorageTest, StoresOneGenericPasswordPerKeyAndReadsThrough) {
  // A missing item is not a failure: object and error are both null.
  Outcome missing = get("never-written");
  EXPECT_FALSE(missing.object);
  EXPECT_FALSE(missing.error);

  auto token = std::make_shared<Token>("secret");
  Outcome written = set(token, "install");
  EXPECT_EQ(written.object, token);
  EXPECT_FALSE(written.error);

  auto items = keychain_->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].itemClass, platform::KeychainItemClass::GenericPassword);
  EXPECT_EQ(items[0].service, "svc");
  EXPECT_EQ(items[0].account, "install");
  EXPECT_EQ(items[0].accessible, platform::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);

  // Overwriting updates the same item.
  EXPECT_FALSE(set(std::make_shared<Token>("rotated"), "install").error);
  EXPECT_EQ(keychain_->items().size(), 1u);

  // A storage with a cold cache reads the keychain once, then serves from its cache.
  storage_ = GULKeychainStorage::initWithService("svc");
  // Taken after both writes. The first get below adds one read and fills the cache, the second
  // adds none, and the one after the reset brings the total to two.
  const int before = reads();
  EXPECT_EQ(get("install").text(), "rotated");
  EXPECT_EQ(get("install").text(), "rotated");
  EXPECT_EQ(reads(), before + 1);

  storage_->resetInMemoryCache();
  EXPECT_EQ(get("install").text(), "rotated");
  EXPECT_EQ(reads(), before + 2);

  // Another service does not see the item.
  storage_ = GULKeychainStorage::initWithService("other-svc");
  EXPECT_EQ(get("install").text(), "<none>");
}

TEST_F(GULKeychainStorageTest, AReadRightAfterAWriteIsServedFromTheCache) {
  // Set before the write is started, or its keychain step could pass the gate first.
  keychain_->holdNextRead();  // the write's keychain step starts with a read
  auto token = std::make_shared<Token>("fresh");
  auto write = setAsync(token, "k");
  // Once the keychain step is held, the cache step that queued it has finished, so the read below
  // must find the object in the cache.
  keychain_->waitUntilHeld();
  // The keychain write has not finished, yet the read already has the object.
  Outcome read = get("k");
  EXPECT_EQ(read.object, token);
  keychain_->release();
  EXPECT_FALSE(await(write).error);
}

TEST_F(GULKeychainStorageTest, InjectedKeychainFailuresAreReportedAndNeverCached) {
  struct Case {
    const char* name;
    KeychainOperation failing;
    platform::OSStatus status;
    bool existingItem;
    const char* reason;
  };
  // The existing item decides which call a write reaches: without one it adds, with one it
  // updates. The third case fails in the lookup that comes before both.
  const Case cases[] = {
      {"add", KeychainOperation::Add, platform::kSecMissingEntitlement, false,
       "SecItemAdd (-34018)"},
      {"update", KeychainOperation::Update, platform::kSecInteractionNotAllowed, true,
       "SecItemUpdate (-25308)"},
      {"read before write", KeychainOperation::CopyMatching, platform::kSecNotAvailable, true,
       "SecItemCopyMatching (-25291)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keychain_->clearFailures();
    // Clears the key from keychain and cache, so a case does not see the item left by the one
    // before it.
    ASSERT_FALSE(remove("k"));
    if (c.existingItem) {
      ASSERT_FALSE(set(std::make_shared<Token>("old"), "k").error);
    }

    // Armed only after the old item is stored, so the single failure hits the write under test and
    // not the preparation. It is used up by the time of the final get.
    keychain_->injectFailure(c.failing, c.status, 1);
    Outcome failed = set(std::make_shared<Token>("new"), "k");
    EXPECT_FALSE(failed.object);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->domain, "com.gul.keychain.ErrorDomain");
    EXPECT_EQ(failed.error->code, 0);
    EXPECT_EQ(failed.reason(), c.reason);

    // The refused object is not offered from the cache: reads see what the keychain holds.
    EXPECT_EQ(get("k").text(), c.existingItem ? "old" : "<none>");
  }
}

TEST_F(GULKeychainStorageTest, ReadAndDeleteFailuresCompleteWithTheirErrors) {
  ASSERT_FALSE(set(std::make_shared<Token>("v"), "k").error);
  // Without the reset the cache would answer and the injected failure would not be reached.
  storage_->resetInMemoryCache();
  keychain_->injectFailure(KeychainOperation::CopyMatching, platform::kSecInteractionNotAllowed, 1);
  Outcome read = get("k");
  EXPECT_FALSE(read.object);
  EXPECT_EQ(read.reason(), "SecItemCopyMatching (-25308)");
  EXPECT_EQ(get("k").text(), "v");  // a failed read does not poison the cache

  keychain_->injectFailure(KeychainOperation::Delete, platform::kSecIO, 1);
  ErrorPtr error = remove("k");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "com.gul.keychain.ErrorDomain");
  EXPECT_EQ(error->userInfo.at(Value(platform::kLocalizedFailureReasonKey)),
            Value("SecItemDelete (-36)"));

  // The injected failure was used up by the first removal, so the item was still in the keychain
  // and is deleted now.
  EXPECT_FALSE(remove("k"));
  EXPECT_EQ(get("k").text(), "<none>");
  EXPECT_FALSE(remove("k"));  // removing what is not there succeeds
}

TEST_F(GULKeychainStorageTest, ObjectsThatCannotBeArchivedAreRefusedAndNotCached) {
  auto plain = std::make_shared<Plain>();
  // Archiving fails before the keychain is called, so the error carries the archiver's code. The
  // object was cached for a moment, and the read below shows that it was taken out again.
  Outcome outcome = set(plain, "k");
  EXPECT_FALSE(outcome.object);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, platform::kCoderInvalidValueError);
  Outcome read = get("k");
  EXPECT_FALSE(read.object);
  EXPECT_FALSE(read.error);
  EXPECT_TRUE(keychain_->items().empty());
}

TEST_F(GULKeychainStorageTest, StoredDataOfTheWrongShapeIsAnError) {
  platform::KeychainQuery query;
  query.service = "svc";
  query.account = "garbage";
  // Added directly to the keychain, past the storage, because the storage itself writes only
  // archives. These bytes are not one, so the unarchiving fails.
  ASSERT_EQ(keychain_->add(query.itemWithData(platform::Bytes{1, 2, 3})), platform::kSecSuccess);
  Outcome garbage = get("garbage");
  EXPECT_FALSE(garbage.object);
  EXPECT_TRUE(garbage.error);

  ASSERT_FALSE(set(std::make_shared<OtherRecord>(), "other").error);
  // The write left the record in the cache. Clearing it makes sure the class mismatch is found in
  // the stored data, not merely in the cached object.
  storage_->resetInMemoryCache();
  Outcome other = get("other");
  EXPECT_FALSE(other.object);
  EXPECT_TRUE(other.error);

  // A valid archive whose root is a string and not an object, which reaches the root check by
  // another way than a wrong class does.
  auto text = platform::KeyedArchiver::archivedDataWithRootObject(Value("just text"));
  ASSERT_TRUE(text);
  query.account = "text";
  ASSERT_EQ(keychain_->add(query.itemWithData(*text)), platform::kSecSuccess);
  Outcome plainValue = get("text");
  EXPECT_FALSE(plainValue.object);
  EXPECT_TRUE(plainValue.error);
}

TEST_F(GULKeychainStorageTest, AccessGroupsAddressSeparateItems) {
  // Same service and key throughout; only the access group differs, and it alone keeps the two
  // items apart.
  ASSERT_FALSE(set(std::make_shared<Token>("one"), "k", "group.one").error);
  storage_->resetInMemoryCache();
  EXPECT_EQ(get("k", "group.two").text(), "<none>");
  EXPECT_EQ(get("k", "group.one").text(), "one");
  ASSERT_FALSE(set(std::make_shared<Token>("two"), "k", "group.two").error);
  EXPECT_EQ(keychain_->items().size(), 2u);
}

TEST_F(GULKeychainStorageTest, TheCacheKeepsFiveEntries) {
  // The sixth write takes the cache over its limit of 5, and k1, the least recently used, is
  // dropped. Its keychain item stays.
  for (int i = 1; i <= 6; ++i) {
    ASSERT_FALSE(
        set(std::make_shared<Token>("v" + std::to_string(i)), "k" + std::to_string(i)).error);
  }
  const int before = reads();
  // Reading k2 to k6 without touching k1 proves that five entries are held: the read count does
  // not move.
  for (int i = 2; i <= 6; ++i)
    EXPECT_EQ(get("k" + std::to_string(i)).text(), "v" + std::to_string(i));
  EXPECT_EQ(reads(), before);
  // The oldest entry was evicted and is read from the keychain.
  EXPECT_EQ(get("k1").text(), "v1");
  EXPECT_EQ(reads(), before + 1);
}

TEST_F(GULKeychainStorageTest, AKeychainReadDoesNotOverwriteANewerWrite) {
  // This write brings the key's generation to 1, and the reset empties the cache without changing
  // it, so the read below notes 1.
  ASSERT_FALSE(set(std::make_shared<Token>("old"), "k").error);
  storage_->resetInMemoryCache();

  // A read misses the cache and is held inside the keychain, holding "old".
  keychain_->holdNextRead();
  auto staleRead = getAsync(storage_, "k");
  keychain_->waitUntilHeld();
  // Meanwhile a write caches "new"; its keychain step waits behind the held read.
  auto newer = std::make_shared<Token>("new");
  auto write = setAsync(newer, "k");
  // Served from the cache while the older read is still held. It also shows that the write's cache
  // step has run, so the generation is now 2.
  EXPECT_EQ(get("k").object, newer);

  keychain_->release();
  // The held read gets the old value because the write's keychain step is queued behind it. It
  // still completes with "old", but 1 no longer matches 2, so the cache keeps the new object.
  EXPECT_EQ(await(staleRead).text(), "old");
  EXPECT_FALSE(await(write).error);
  EXPECT_EQ(get("k").object, newer);

  // The same holds for a removal made while a read is in the keychain.
  storage_->resetInMemoryCache();
  keychain_->holdNextRead();
  auto readBeforeRemoval = getAsync(storage_, "k");
  keychain_->waitUntilHeld();
  auto promise = std::make_shared<std::promise<ErrorPtr>>();
  // Called directly because remove() waits for the completion, which cannot come while the held
  // read blocks the keychain queue.
  storage_->removeObjectForKey("k", std::nullopt, [promise](ErrorPtr e) { promise->set_value(e); });
  keychain_->release();
  EXPECT_EQ(await(readBeforeRemoval).text(), "new");
  auto removal = promise->get_future();
  EXPECT_FALSE(await(removal));
  // Had the earlier read cached its result, this would return "new". Instead the lookup misses and
  // the keychain has no item left.
  EXPECT_EQ(get("k").text(), "<none>");
}

}  // namespace
