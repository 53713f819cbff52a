/*
 * Fetches product records from the store and keeps the answers in memory for later lookups. A
 * cache request goes through a one-shot store request whose answer arrives on the cache's lock
 * queue, is merged there, and only then passes to the caller's queue. Lookups wait on the same
 * queue, so a caller whose completion has run finds its answer already merged. Asking the cache
 * for products goes to the store even when they are already held; looking there first is up to the
 * caller.
 */
#include "measurement/reporters/apm_in_app_purchase_product_cache.h"

#include "measurement/storage/apm_error.h"

void APMProductsRequest::requestProductsWithProductIdentifiers(std::set<std::string> identifiers,
                                                               platform::QueuePtr queue,
                                                               APMProductsCompletion completion) {
  if (!queue || !completion) return;
  auto request = initWithProductIdentifiers(std::move(identifiers));
  if (!request) {
    // The refusal is posted to the queue like a real answer, so the completion does not run inside
    // the caller's own call.
    queue->async([completion = std::move(completion)] {
      completion(std::nullopt, std::nullopt, apm_errorWithCode(1, "Invalid product identifiers."));
    });
    return;
  }
  // The store holds its delegate weakly and answers after a round trip, when the caller has long
  // let go of the request: the completion keeps the request alive until it has run. The request
  // drops its completion when the answer comes (takeCompletion), which ends that hold.
  request->requestWithQueue(std::move(queue), [request, completion = std::move(completion)](
                                                  std::optional<APMProductsByIdentifier> products,
                                                  std::optional<std::set<std::string>> invalid,
                                                  platform::ErrorPtr error) {
    completion(std::move(products), std::move(invalid), error);
  });
}

std::shared_ptr<APMProductsRequest>
APMProductsRequest::initWithProductIdentifiers(std::set<std::string> identifiers) {
  auto storeRequest =
      platform::storekit::ProductsRequest::initWithProductIdentifiers(std::move(identifiers));
  if (!storeRequest) return nullptr;
  // Shared ownership is required here: requestWithQueue hands out weak_from_this, which would be
  // empty for an object not held by a shared_ptr.
  return std::make_shared<APMProductsRequest>(std::move(storeRequest));
}

void APMProductsRequest::requestWithQueue(platform::QueuePtr queue,
                                          APMProductsCompletion completion) {
  if (!queue || !completion) return;
  std::shared_ptr<platform::storekit::ProductsRequest> storeRequest;
  {
    std::lock_guard lock(mutex_);
    queue_ = std::move(queue);
    completionHandler_ = std::move(completion);
    // The store request is copied out so that start runs without the mutex. A store that answered
    // from inside start would reach takeCompletion, which locks the same mutex and would otherwise
    // deadlock.
    storeRequest = productsRequest_;
  }
  if (!storeRequest) return;
  // The delegate must be set before start, or an early answer would have no receiver.
  storeRequest->setDelegate(weak_from_this());
  storeRequest->start();
}

// Both answer callbacks go through here first, so whichever comes first wins and the other returns
// early. The outputs are written only when the result is true.
bool APMProductsRequest::takeCompletion(APMProductsCompletion* completion,
                                        platform::QueuePtr* queue) {
  std::lock_guard lock(mutex_);
  if (!completionHandler_ || !queue_) return false;
  *completion = std::move(completionHandler_);
  *queue = std::move(queue_);
  // A moved-from std::function has an unspecified state, so it is cleared explicitly; the test at
  // the top relies on it being empty.
  completionHandler_ = nullptr;
  queue_ = nullptr;
  productsRequest_ = nullptr;
  return true;
}

void APMProductsRequest::productsRequestDidReceiveResponse(
    platform::storekit::ProductsRequest&, const platform::storekit::ProductsResponse& response) {
  APMProductsCompletion completion;
  platform::QueuePtr queue;
  if (!takeCompletion(&completion, &queue)) return;
  APMProductsByIdentifier products;
  for (const auto& product : response.products) {
    // Records without an identifier cannot be looked up and are skipped. If an identifier occurs
    // twice, the later record replaces the earlier one.
    if (!product || product->productIdentifier.empty()) continue;
    products[product->productIdentifier] = product;
  }
  std::set<std::string> invalid(response.invalidProductIdentifiers.begin(),
                                response.invalidProductIdentifiers.end());
  // A response passes both collections with a value, even when they are empty. That is how
  // mergeAnswer and the caller tell it from a failure, which passes neither.
  queue->async([completion = std::move(completion), products = std::move(products),
                invalid = std::move(invalid)] { completion(products, invalid, nullptr); });
}

void APMProductsRequest::requestDidFailWithError(platform::storekit::ProductsRequest&,
                                                 platform::ErrorPtr error) {
  APMProductsCompletion completion;
  platform::QueuePtr queue;
  if (!takeCompletion(&completion, &queue)) return;
  queue->async([completion = std::move(completion), error = std::move(error)] {
    completion(std::nullopt, std::nullopt, error);
  });
}

APMInAppPurchaseProductCache::APMInAppPurchaseProductCache()
    : lockQueue_(platform::makeSerialQueue("com.ziriza.duz.measurement.iap-cache")) {}

std::shared_ptr<APMInAppPurchaseProductCache> APMInAppPurchaseProductCache::sharedInstance() {
  static const auto shared = std::make_shared<APMInAppPurchaseProductCache>();
  return shared;
}

// Waits for the lock queue, so it must not be called from a block already running there. Null
// means the product is not held, whether it was found invalid or never asked for.
platform::storekit::ProductPtr
APMInAppPurchaseProductCache::cachedProductForProductIdentifier(const std::string& identifier) {
  platform::storekit::ProductPtr product;
  lockQueue_->sync([&] {
    auto found = validProducts_.find(identifier);
    if (found != validProducts_.end()) product = found->second;
  });
  return product;
}

void APMInAppPurchaseProductCache::requestProductsWithProductIdentifiers(
    std::set<std::string> identifiers, platform::QueuePtr queue, APMProductsCompletion completion) {
  if (!queue || !completion) return;
  std::weak_ptr<APMInAppPurchaseProductCache> weak = weak_from_this();
  // Passing the lock queue as the answer queue is what lets mergeAnswer touch both collections
  // without a lock of its own.
  APMProductsRequest::requestProductsWithProductIdentifiers(
      std::move(identifiers), lockQueue_,
      [weak, queue, completion](std::optional<APMProductsByIdentifier> products,
                                std::optional<std::set<std::string>> invalid,
                                platform::ErrorPtr error) {
        auto cache = weak.lock();
        if (!cache) return;
        // The merge must come before the hand-over: the next statement moves both collections
        // away, and the caller may read the cache as soon as its completion runs.
        cache->mergeAnswer(products, invalid);
        queue->async([completion, products = std::move(products), invalid = std::move(invalid),
                      error = std::move(error)] { completion(products, invalid, error); });
      });
}

void APMInAppPurchaseProductCache::mergeAnswer(
    const std::optional<APMProductsByIdentifier>& products,
    const std::optional<std::set<std::string>>& invalid) {
  // A failed request brings nothing; the cache keeps its content.
  if (!products && !invalid) return;
  if (products) {
    for (const auto& [id, product] : *products)
      validProducts_[id] = product;
  }
  // An identifier now reported invalid loses its product record, so a product withdrawn from the
  // store is no longer served from memory.
  if (invalid) {
    for (const auto& id : *invalid)
      validProducts_.erase(id);
    invalidProductIdentifiers_.insert(invalid->begin(), invalid->end());
  }
  if (products) {
    for (const auto& entry : *products)
      invalidProductIdentifiers_.erase(entry.first);
  }
  // Exactly 100 entries are kept. With 2 products held, an answer of 95 products and 10 invalid
  // identifiers makes 107, so only the answer's 105 stay. The answer itself is not trimmed to the
  // limit.
  if (validProducts_.size() + invalidProductIdentifiers_.size() >
      APMInAppPurchaseProductCacheLimit) {
    validProducts_ = products.value_or(APMProductsByIdentifier{});
    invalidProductIdentifiers_ = invalid.value_or(std::set<std::string>{});
  }
}

std::pair<std::set<std::string>, std::set<std::string>>
APMInAppPurchaseProductCache::contentsForTesting() {
  std::pair<std::set<std::string>, std::set<std::string>> contents;
  lockQueue_->sync([&] {
    for (const auto& entry : validProducts_)
      contents.first.insert(entry.first);
    contents.second = invalidProductIdentifiers_;
  });
  return contents;
}

void APMInAppPurchaseProductCache::resetForTesting() {
  lockQueue_->sync([&] {
    validProducts_.clear();
    invalidProductIdentifiers_.clear();
  });
}
