/*
 * Parses exact decimals and answers product requests from one scripted catalog shared by the whole
 * process. A started request either answers at once or is parked until answerHeldRequests; both
 * ways lead to answer(), which looks up the identifiers and posts the result to a global queue.
 * The script's mutex and a request's own mutex are taken one after the other, never nested, so
 * they can't deadlock against each other.
 */
#include "platform/storekit/products.h"

#include <cmath>
#include <limits>
#include <map>

#include "platform/dispatch/queue.h"

namespace platform::storekit {

namespace {

struct Script {
  std::mutex mutex;  // guards everything below
  std::map<std::string, ProductPtr> catalog;
  ErrorPtr failNext;
  bool creationFails = false;
  bool answersHeld = false;
  std::vector<std::shared_ptr<ProductsRequest>> held;  // started, waiting for their answer
  // These two switches are only stored and reported back; answer() doesn't consult them, so a
  // product's introductory price is delivered whatever they say.
  bool discountClass = true;
  bool introductoryPrice = true;
};

Script& script() {
  static auto* s = new Script();  // lives for the process
  return *s;
}

}  // namespace

std::optional<Decimal> Decimal::fromString(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  std::int64_t mantissa = 0;
  int exponent = 0;
  bool digits = false;
  bool fraction = false;
  // "4.99" goes through mantissas 4, 49 and 499 while the exponent drops to -2. Trailing zeros are
  // kept: "1.50" becomes 150 x 10^-2, which doesn't compare equal to "1.5", 15 x 10^-1.
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '.' && !fraction) {
      fraction = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, because signed overflow is undefined. 922337203685477580 may
    // still take a final 7 but not an 8.
    if (mantissa > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    mantissa = mantissa * 10 + (c - '0');
    digits = true;
    if (fraction) --exponent;
  }
  // Turns away empty text, a lone sign and a lone point; "5." and ".5" both pass.
  if (!digits) return std::nullopt;
  return Decimal{negative ? -mantissa : mantissa, exponent};
}

double Decimal::doubleValue() const {
  return static_cast<double>(mantissa) * std::pow(10.0, exponent);
}

std::shared_ptr<ProductsRequest>
ProductsRequest::initWithProductIdentifiers(std::set<std::string> ids) {
  {
    std::lock_guard lock(script().mutex);
    if (script().creationFails) return nullptr;
  }
  return std::make_shared<ProductsRequest>(std::move(ids));
}

void ProductsRequest::setDelegate(std::weak_ptr<ProductsRequestDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void ProductsRequest::start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    // Set before answering and never cleared, so of several concurrent starts just one gets past
    // this block.
    started_ = true;
  }
  {
    auto& s = script();
    std::lock_guard lock(s.mutex);
    if (s.answersHeld) {
      // shared_from_this needs the request to be owned by a shared_ptr already, as
      // initWithProductIdentifiers arranges.
      s.held.push_back(shared_from_this());
      return;
    }
  }
  answer();
}

void ProductsRequest::answer() {
  ErrorPtr error;
  ProductsResponse response;
  {
    auto& s = script();
    std::lock_guard lock(s.mutex);
    // The scripted failure goes to whichever request answers next, not the next to start, and is
    // used up even when that request's delegate is gone.
    error = std::move(s.failNext);
    s.failNext = nullptr;
    if (!error) {
      // The identifiers are a set, so both lists come out sorted and without duplicates.
      for (const auto& id : ids_) {
        auto found = s.catalog.find(id);
        if (found != s.catalog.end()) {
          response.products.push_back(found->second);
        } else {
          response.invalidProductIdentifiers.push_back(id);
        }
      }
    }
  }
  std::shared_ptr<ProductsRequestDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    delegate = delegate_.lock();
  }
  if (!delegate) return;
  // The store answers from its own thread; the request and its delegate stay alive until it has.
  globalQueue()->async([self = shared_from_this(), delegate = std::move(delegate), error,
                        response = std::move(response)] {
    if (error) {
      delegate->requestDidFailWithError(*self, error);
    } else {
      delegate->productsRequestDidReceiveResponse(*self, response);
    }
  });
}

void StoreCatalog::setProducts(std::vector<Product> products) {
  std::map<std::string, ProductPtr> catalog;
  for (auto& product : products) {
    // Copied first because the product is moved from on the next line. When two products share an
    // identifier, the later one wins.
    auto id = product.productIdentifier;
    catalog[id] = std::make_shared<const Product>(std::move(product));
  }
  std::lock_guard lock(script().mutex);
  script().catalog = std::move(catalog);
}

void StoreCatalog::failNextRequest(ErrorPtr error) {
  std::lock_guard lock(script().mutex);
  script().failNext = std::move(error);
}

void StoreCatalog::setRequestCreationFails(bool fails) {
  std::lock_guard lock(script().mutex);
  script().creationFails = fails;
}

void StoreCatalog::setAnswersHeld(bool held) {
  std::lock_guard lock(script().mutex);
  // Switching this off doesn't release requests already waiting; they stay until
  // answerHeldRequests or reset.
  script().answersHeld = held;
}

std::size_t StoreCatalog::answerHeldRequests() {
  std::vector<std::shared_ptr<ProductsRequest>> waiting;
  {
    std::lock_guard lock(script().mutex);
    // Emptied by swapping because answer() locks the same mutex, which isn't recursive. A request
    // held after this point waits for the next call.
    waiting.swap(script().held);
  }
  for (const auto& request : waiting)
    request->answer();
  return waiting.size();
}

void StoreCatalog::setDiscountClassAvailable(bool available) {
  std::lock_guard lock(script().mutex);
  script().discountClass = available;
}

void StoreCatalog::setIntroductoryPriceAvailable(bool available) {
  std::lock_guard lock(script().mutex);
  script().introductoryPrice = available;
}

bool StoreCatalog::discountClassAvailable() {
  std::lock_guard lock(script().mutex);
  return script().discountClass;
}

bool StoreCatalog::introductoryPriceAvailable() {
  std::lock_guard lock(script().mutex);
  return script().introductoryPrice;
}

void StoreCatalog::reset() {
  std::vector<std::shared_ptr<ProductsRequest>> dropped;  // let go outside the lock
  std::lock_guard lock(script().mutex);
  auto& s = script();
  // Held requests are dropped unanswered, while answers already posted to the global queue still
  // arrive.
  dropped.swap(s.held);
  s.catalog.clear();
  s.failNext = nullptr;
  s.creationFails = false;
  s.answersHeld = false;
  s.discountClass = true;
  s.introductoryPrice = true;
}

}  // namespace platform::storekit
