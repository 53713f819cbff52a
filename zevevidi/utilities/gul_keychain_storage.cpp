/*
 * Keeps archived objects in the keychain behind a small least-recently-used cache. A read goes
 * from the cache queue to the keychain queue on a miss, then back to the cache queue to store what
 * it found. Writes and removals change the cache first and then queue their keychain step, and a
 * write that fails takes its own object out again. A generation number per key links these paths:
 * writes and removals raise it, and a read caches its result only if the number is still the one
 * it noted at the start.
 */
#include "zevevidi/utilities/gul_keychain_storage.h"

#include "platform/foundation/foundation_errors.h"
#include "platform/security/keychain.h"
#include "zevevidi/utilities/gul_keychain_utils.h"

// ---- GULKeychainCache ----

platform::ObjectPtr GULKeychainCache::objectForKey(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // Splicing relinks the list node in place, so the iterator kept in the entry stays valid and
  // needs no update.
  recency_.splice(recency_.begin(), recency_, it->second.position);
  return it->second.object;
}

void GULKeychainCache::setObject(platform::ObjectPtr object, const std::string& key) {
  // Lookup returns null for a miss, so a null object could not be told from an absent one. It is
  // ignored, and an existing entry for the key stays.
  if (!object) return;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second.object = std::move(object);
    // A replacement does not change the number of entries, so it counts as a use and returns
    // before the eviction below.
    recency_.splice(recency_.begin(), recency_, it->second.position);
    return;
  }
  // The key must be in the list before the entry is built, because the entry stores the iterator
  // to that node.
  recency_.push_front(key);
  entries_.emplace(key, Entry{std::move(object), recency_.begin()});
  // One insertion adds one entry, so removing one is enough. With a limit of 5, a sixth key brings
  // the size to 6 and the key at the back goes.
  if (countLimit_ > 0 && entries_.size() > countLimit_) {
    // The map entry goes first, since the key to erase is read from the list node that pop_back()
    // destroys.
    entries_.erase(recency_.back());
    recency_.pop_back();
  }
}

void GULKeychainCache::removeObjectForKey(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  recency_.erase(it->second.position);
  entries_.erase(it);
}

// Compares pointers, not contents, so an equal object cached by a later write is left alone. Check
// and removal share one lock, so no other change can slip in between.
void GULKeychainCache::removeObjectIfSame(const std::string& key,
                                          const platform::ObjectPtr& object) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.object != object) return;
  recency_.erase(it->second.position);
  entries_.erase(it);
}

void GULKeychainCache::removeAllObjects() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  recency_.clear();
}

// ---- GULKeychainStorage ----

std::shared_ptr<GULKeychainStorage> GULKeychainStorage::initWithService(std::string service) {
  return initWithService(std::move(service), std::make_shared<GULKeychainCache>(5));
}

std::shared_ptr<GULKeychainStorage>
GULKeychainStorage::initWithService(std::string service, std::shared_ptr<GULKeychainCache> cache) {
  return std::make_shared<GULKeychainStorage>(std::move(service), std::move(cache));
}

GULKeychainStorage::GULKeychainStorage(std::string service, std::shared_ptr<GULKeychainCache> cache)
    : service_(std::move(service)),
      inMemoryCache_(cache ? std::move(cache) : std::make_shared<GULKeychainCache>(5)),
      keychainQueue_(platform::makeSerialQueue("com.gul.KeychainStorage.Keychain")),
      inMemoryCacheQueue_(platform::makeSerialQueue("com.gul.KeychainStorage.InMemoryCache")),
      cacheSequence_(inMemoryCacheQueue_) {}

std::uint64_t& GULKeychainStorage::generationOf(const std::string& key) {
  LUMORA_CHECK_SEQUENCE(cacheSequence_);
  // A key seen for the first time starts at 0. The reference points into the map, so the caller
  // can raise the number through it.
  return generations_[key];
}

platform::KeychainQuery
GULKeychainStorage::queryForKey(const std::string& key,
                                const std::optional<std::string>& accessGroup) const {
  platform::KeychainQuery query;
  query.itemClass = platform::KeychainItemClass::GenericPassword;
  query.service = service_;
  query.account = key;
  if (accessGroup) query.accessGroup = *accessGroup;
  return query;
}

void GULKeychainStorage::getObjectForKey(const std::string& key,
                                         const platform::ArchiveClass& objectClass,
                                         const std::optional<std::string>& accessGroup,
                                         ObjectCompletion completion) {
  getObjectForKey(key, std::vector<platform::ArchiveClass>{objectClass}, accessGroup,
                  std::move(completion));
}

void GULKeychainStorage::getObjectForKey(const std::string& key,
                                         std::vector<platform::ArchiveClass> classes,
                                         const std::optional<std::string>& accessGroup,
                                         ObjectCompletion completion) {
  // The root class is taken from the front of the list, so an empty list is answered here,
  // directly on the caller's thread, before anything is queued.
  if (classes.empty()) {
    if (completion) {
      completion(nullptr, platform::Error::withDescription(platform::kFoundationErrorDomain,
                                                           platform::kCoderReadCorruptError,
                                                           "No class to read the item as."));
    }
    return;
  }
  const std::string rootClass = classes.front().name;
  // The captured pointer keeps the storage alive through the queued steps. shared_from_this()
  // needs the storage to be owned by a shared_ptr, which initWithService() provides.
  auto self = shared_from_this();
  inMemoryCacheQueue_->async([self, key, classes = std::move(classes), rootClass, accessGroup,
                              completion = std::move(completion)]() mutable {
    // An entry of another class than the one asked for is no answer; the keychain decides.
    auto cached = self->inMemoryCache_->objectForKey(key);
    if (cached && cached->className() == rootClass) {
      if (completion) completion(std::move(cached), nullptr);
      return;
    }
    // Noted on the cache queue before the keychain step is queued. If it is 1 here and a write
    // raises it to 2 meanwhile, the last step sees 2 and leaves the cache alone.
    const std::uint64_t generation = self->generationOf(key);
    self->keychainQueue_->async([self, key, classes = std::move(classes), rootClass, accessGroup,
                                 generation, completion = std::move(completion)]() mutable {
      platform::ErrorPtr error;
      auto data = GULKeychainUtils::getItemWithQuery(self->queryForKey(key, accessGroup), &error);
      // A missing item gives neither data nor error, so the completion receives two nulls; a
      // failed read passes its error on.
      if (error || !data) {
        if (completion) completion(nullptr, error);
        return;
      }
      auto value = platform::KeyedUnarchiver::unarchivedValue(*data, classes, &error);
      platform::ObjectPtr object;
      if (value) {
        // The class list also covers nested objects, so the root's own class is compared
        // separately. A root that is a plain value, such as a string, yields no object either.
        const platform::ObjectPtr* root = value->ifObject();
        if (root && *root && (*root)->className() == rootClass) object = *root;
      }
      if (!object) {
        // An error from the unarchiver is more precise and is kept; this one covers data that
        // decoded but has the wrong root.
        if (!error) {
          error = platform::Error::withDescription(
              platform::kFoundationErrorDomain, platform::kCoderReadCorruptError,
              "The stored item does not hold an object of class " + rootClass + ".");
        }
        if (completion) completion(nullptr, error);
        return;
      }
      // Goes back to the cache queue because generations may be touched only there, which also
      // keeps the comparison and the caching together as one step.
      self->inMemoryCacheQueue_->async(
          [self, key, generation, object, completion = std::move(completion)]() mutable {
            // A write or removal queued after this read began is newer than what was read; it
            // decides what the cache holds.
            if (self->generationOf(key) == generation) self->inMemoryCache_->setObject(object, key);
            if (completion) completion(std::move(object), nullptr);
          });
    });
  });
}

void GULKeychainStorage::setObject(platform::ObjectPtr object, const std::string& key,
                                   const std::optional<std::string>& accessGroup,
                                   ObjectCompletion completion) {
  auto self = shared_from_this();
  // The keychain step is queued from the cache step, so it always follows it: a completion
  // never runs before the cache holds the object, and a failure always finds it there to take
  // out. Every operation passes the cache queue first, so keychain steps keep call order.
  inMemoryCacheQueue_->async([self, object = std::move(object), key, accessGroup,
                              completion = std::move(completion)]() mutable {
    // Raised in the same queue step as the cache update, so a read finishing later finds both
    // changes or neither.
    ++self->generationOf(key);
    self->inMemoryCache_->setObject(object, key);
    self->keychainQueue_->async([self, object = std::move(object), key, accessGroup,
                                 completion = std::move(completion)]() mutable {
      platform::ErrorPtr error;
      // Archiving happens here, after the call has returned, and from the caller's own instance,
      // so a change made to the object before this point is stored too.
      auto data =
          platform::KeyedArchiver::archivedDataWithRootObject(platform::Value(object), &error);
      const bool stored =
          data && GULKeychainUtils::setItem(*data, self->queryForKey(key, accessGroup), &error);
      if (!stored) {
        // The keychain did not take the object, so the cache must not offer it as stored. A
        // newer object cached for the key since then stays.
        self->inMemoryCache_->removeObjectIfSame(key, object);
        // Gives the completion an error even when the failing step left none, so a failed write is
        // not reported with two nulls.
        if (!error) {
          error = GULKeychainUtils::keychainErrorWithFunction("SecItemAdd", platform::kSecParam);
        }
        if (completion) completion(nullptr, error);
        return;
      }
      if (completion) completion(std::move(object), nullptr);
    });
  });
}

void GULKeychainStorage::removeObjectForKey(const std::string& key,
                                            const std::optional<std::string>& accessGroup,
                                            RemoveCompletion completion) {
  auto self = shared_from_this();
  inMemoryCacheQueue_->async(
      [self, key, accessGroup, completion = std::move(completion)]() mutable {
        // Without this, a read already in the keychain could put the removed object back into the
        // cache.
        ++self->generationOf(key);
        self->inMemoryCache_->removeObjectForKey(key);
        self->keychainQueue_->async([self, key, accessGroup, completion = std::move(completion)] {
          platform::ErrorPtr error;
          GULKeychainUtils::removeItemWithQuery(self->queryForKey(key, accessGroup), &error);
          if (completion) completion(error);
        });
      });
}

void GULKeychainStorage::resetInMemoryCache() {
  // Needs no queue, since the cache locks itself. Keychain items are untouched, so the next read
  // of a key goes to the keychain.
  inMemoryCache_->removeAllObjects();
}
