/*
 * Turns store purchases into internal events by two roads: batches from the payment queue, marked
 * version "1", and single transactions passed as fields, marked "2". Both find the product in the
 * cache or request it, then meet in reportProduct, which builds the parameters and picks the event
 * name. The item list parsed from the receipt is shared by both and belongs to the state queue: it
 * has to be filled there before reportProduct runs, because purchases are classified against it.
 * Callbacks hold the reporter weakly and do nothing once it is gone.
 */
#include "measurement/reporters/apm_in_app_purchase_transaction_reporter.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>

#include "measurement/model/apm_event_model_environment.h"
#include "measurement/model/apm_utilities.h"
#include "measurement/reporters/apm_in_app_purchase_product_cache.h"
#include "measurement/reporters/apm_purchase_event_parameters.h"
#include "measurement/storage/apm_aeu.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"

namespace {

using platform::storekit::PaymentTransaction;
using platform::storekit::PaymentTransactionPtr;
using platform::storekit::TransactionState;

void report(std::int64_t level, std::int64_t code, std::string_view text,
            const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, text, contexts);
}

platform::Value errorContext(const platform::ErrorPtr& error) {
  if (!error) return platform::Value();
  return platform::Value(error->domain + " " + std::to_string(error->code) + " " +
                         error->localizedDescription());
}

// None means the file could not be opened. An existing empty file gives empty bytes, which the
// caller treats the same way.
std::optional<platform::Bytes> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return platform::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Zero and negative counts become 0; a plain cast would turn -1 into the largest 64-bit number.
std::uint64_t unsignedQuantity(std::int64_t quantity) {
  return quantity > 0 ? static_cast<std::uint64_t>(quantity) : 0;
}

// The web order line item identifier's integer value: a number, or decimal text.
std::optional<std::uint64_t> webOrderLineItem(const platform::Value& value) {
  if (value.isInt()) {
    const auto n = value.asInt();
    if (n != 0) return static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  if (value.isString()) {
    const std::string& text = value.asString();
    // The largest 64-bit value has 20 digits, so longer text is refused before any arithmetic.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, since unsigned overflow would wrap unnoticed. With n at
      // 1844674407370955161 a next digit of 5 still fits and gives the maximum, while 6 is
      // refused.
      if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
      n = n * 10 + digit;
    }
    // Zero counts as no identifier, as it does for a number: "0" gives none, "0077" gives 77.
    if (n != 0) return n;
  }
  return std::nullopt;
}

// True only for an integer 1. A missing key, another number or another type, such as a boolean,
// counts as not set.
bool isOne(const platform::ValueMap& map, const char* key) {
  auto found = map.find(platform::Value(key));
  return found != map.end() && found->second.isInt() && found->second.asInt() == 1;
}

}  // namespace

APMInAppPurchaseTransactionReporter::APMInAppPurchaseTransactionReporter()
    : stateQueue_(platform::makeSerialQueue("com.ziriza.duz.measurement.iap-reporter")),
      iapDateFormatter_("yyyy-MM-dd'T'HH:mm:ssZZZZZ") {}

std::shared_ptr<APMInAppPurchaseTransactionReporter>
APMInAppPurchaseTransactionReporter::sharedInstance() {
  static const auto shared = std::make_shared<APMInAppPurchaseTransactionReporter>();
  return shared;
}

std::optional<std::string>
APMInAppPurchaseTransactionReporter::transactionFingerprint(const PaymentTransaction* transaction) {
  if (!transaction) {
    report(APMLogLevelErrorSampleOnly, 21014, "Transaction is nil");
    return std::nullopt;
  }
  // Checked before the identifier, so transactions in other states are turned away without a
  // report even when they have no identifier.
  if (transaction->transactionState != TransactionState::Purchased) return std::nullopt;
  const platform::Value code(transaction->errorCode);
  if (!transaction->transactionIdentifier) {
    report(APMLogLevelErrorSampleOnly, 21015, "Transaction identifier is nil. Code", {code});
    return std::nullopt;
  }
  const std::string& id = *transaction->transactionIdentifier;
  if (id.empty()) {
    report(APMLogLevelErrorSampleOnly, 21016, "Transaction identifier is empty. Code", {code});
    return std::nullopt;
  }
  // An empty string would pass this search too, so the check above must come first to give it its
  // own code. "0-0" stops here; "0-1" goes on.
  if (id.find_first_not_of("0-") == std::string::npos) {
    report(APMLogLevelErrorSampleOnly, 21017, "Transaction identifier is only zeroes. Code",
           {code});
    return std::nullopt;
  }
  return apm_MD5String(id);
}

// Keeps the purchased transactions that name a product and makes sure their products have been
// asked for before the batch is reported as a whole.
void APMInAppPurchaseTransactionReporter::paymentQueueUpdatedFilteredTransactions(
    platform::storekit::PaymentQueue&, const std::vector<PaymentTransactionPtr>& transactions) {
  std::vector<PaymentTransactionPtr> kept;
  std::set<std::string> missing;
  auto cache = APMInAppPurchaseProductCache::sharedInstance();
  for (const auto& transaction : transactions) {
    if (!transaction || transaction->transactionState != TransactionState::Purchased) continue;
    const std::string productID = transaction->payment.productIdentifier;
    if (productID.empty()) continue;
    kept.push_back(transaction);
    // A set, so several purchases of one unknown product ask for it once.
    if (!cache->cachedProductForProductIdentifier(productID)) missing.insert(productID);
  }
  if (kept.empty()) return;
  std::weak_ptr<APMInAppPurchaseTransactionReporter> weak = weak_from_this();
  if (!missing.empty()) {
    cache->requestProductsWithProductIdentifiers(
        std::move(missing), platform::globalQueue(),
        [weak, kept](std::optional<APMProductsByIdentifier> products,
                     std::optional<std::set<std::string>>, platform::ErrorPtr error) {
          // The batch goes on when there was no error, even if some products were not found, or
          // when an error still came with products. Otherwise all of it is dropped, including
          // purchases whose products were already cached.
          if (!error || (products && !products->empty())) {
            if (auto self = weak.lock()) self->reportTransactionsFromArray(kept);
          } else {
            report(APMLogLevelErrorConsoleAndSample, 21027,
                   "Cannot request product information. Error", {errorContext(error)});
          }
        });
    return;
  }
  platform::globalQueue()->async([weak, kept] {
    if (auto self = weak.lock()) self->reportTransactionsFromArray(kept);
  });
}

void APMInAppPurchaseTransactionReporter::reportTransactionsFromArray(
    std::vector<PaymentTransactionPtr> list) {
  std::weak_ptr<APMInAppPurchaseTransactionReporter> weak = weak_from_this();
  stateQueue_->async([weak, list = std::move(list)] {
    auto self = weak.lock();
    if (!self) return;
    // Parsed once for the batch and on the state queue, so every transaction below is compared
    // with the same item list.
    self->parsePurchasedItemsFromReceipt();
    auto cache = APMInAppPurchaseProductCache::sharedInstance();
    for (const auto& transaction : list) {
      if (!transaction) continue;
      // Looked up again here because the request's products were delivered to the cache, not
      // carried along. The result may be null and is passed on as such.
      const auto product =
          cache->cachedProductForProductIdentifier(transaction->payment.productIdentifier);
      std::optional<std::string> original;
      if (transaction->originalTransaction) {
        original = transaction->originalTransaction->transactionIdentifier;
      }
      std::optional<platform::Date> date;
      if (transaction->transactionDate) date = platform::Date{*transaction->transactionDate};
      // This road knows no environment and no store verification, so reportProduct falls back on
      // the receipt to recognise a sandbox.
      self->reportProduct(product.get(), unsignedQuantity(transaction->payment.quantity),
                          transaction->transactionIdentifier, original, date, Mode::Plain,
                          std::nullopt, "1");
    }
    // Parsing leaves the list alone when there is no readable receipt, so without this reset a
    // later batch could be compared with the items of this one.
    self->allPurchaseItems_.reset();
  });
}

void APMInAppPurchaseTransactionReporter::reportTransactionWithProductID(
    const std::string& productID, const std::string& transactionID,
    const std::string& originalTransactionID, const platform::Value& webOrderLineItemID,
    std::int64_t productType, bool isFreeTrial, bool isIntroductoryOffer,
    std::int64_t paymentQuantity, std::optional<platform::Date> purchaseDate,
    std::optional<platform::Date> originalPurchaseDate,
    std::optional<platform::Date> subscriptionExpirationDate,
    std::optional<platform::Date> cancellationDate, const std::optional<std::string>& environment,
    bool isVerified) {
  // The transaction's fields are put in the form of a receipt record, dates as text included, so
  // that a verified purchase can be classified by the same code as one listed in the receipt.
  auto item = std::make_shared<APMInAppPurchaseItem>();
  item->isFreeTrial = isFreeTrial;
  item->isIntroductoryOffer = isIntroductoryOffer;
  item->subscriptionExpirationDateIA5String = ia5StringFromDate(subscriptionExpirationDate);
  item->originalPurchaseDateIA5String = ia5StringFromDate(originalPurchaseDate);
  item->purchaseDateIA5String = ia5StringFromDate(purchaseDate);
  item->cancellationDateIA5String = ia5StringFromDate(cancellationDate);
  item->productID = productID;
  item->originalTransactionID = originalTransactionID;
  item->transactionID = transactionID;
  item->webOrderLineItemID = webOrderLineItem(webOrderLineItemID);
  item->purchaseType = productType;

  // The purchase date in whole seconds, as the receipt would hold it.
  std::optional<platform::Date> normalised;
  if (purchaseDate) {
    // Formatting and parsing back drops the fraction: 12:00:00.75 becomes 12:00:00, the same
    // second that the item's purchase date text holds.
    normalised = iapDateFormatter_.dateFromString(iapDateFormatter_.stringFromDate(*purchaseDate));
  }
  const Mode mode = isVerified ? Mode::StoreVerified : Mode::Plain;
  const std::uint64_t quantity = unsignedQuantity(paymentQuantity);
  std::weak_ptr<APMInAppPurchaseTransactionReporter> weak = weak_from_this();
  // The common last step for a cached and a requested product. It goes back to the state queue
  // because a requested product arrives on the global queue, while reportProduct reads the item
  // list.
  auto reportOn = [weak, quantity, transactionID, originalTransactionID, normalised, mode,
                   environment](platform::storekit::ProductPtr product) {
    auto self = weak.lock();
    if (!self) return;
    self->stateQueue_->async([weak, product, quantity, transactionID, originalTransactionID,
                              normalised, mode, environment] {
      if (auto self = weak.lock()) {
        self->reportProduct(product.get(), quantity, transactionID, originalTransactionID,
                            normalised, mode, environment, "2");
      }
    });
  };

  stateQueue_->async([weak, item, isVerified, productID, reportOn] {
    auto self = weak.lock();
    if (!self) return;
    self->parsePurchasedItemsFromReceipt();
    // Only a purchase the store has verified may vouch for itself. An unverified one is judged by
    // the receipt alone.
    if (isVerified) {
      auto& items = self->allPurchaseItems_;
      const bool listed = items && std::any_of(items->begin(), items->end(), [&](const auto& i) {
                            return i && i->transactionID == item->transactionID;
                          });
      // A receipt record with the same transaction identifier takes precedence, so the purchase is
      // not listed twice. Without a receipt the list may not exist yet and is created here.
      if (!listed) {
        if (!items) items.emplace();
        items->insert(items->begin(), item);
      }
    }
    auto cache = APMInAppPurchaseProductCache::sharedInstance();
    if (auto product = cache->cachedProductForProductIdentifier(productID)) {
      reportOn(product);
      return;
    }
    cache->requestProductsWithProductIdentifiers(
        {productID}, platform::globalQueue(),
        [reportOn](std::optional<APMProductsByIdentifier> products,
                   std::optional<std::set<std::string>>, platform::ErrorPtr error) {
          // Only one product was asked for, so an empty answer ends the report even without an
          // error; the logged context is then a null value. For the same reason the first entry is
          // the product wanted.
          if (!products || products->empty()) {
            report(APMLogLevelErrorConsoleAndSample, 21027,
                   "Cannot request product information. Error", {errorContext(error)});
            return;
          }
          reportOn(products->begin()->second);
        });
  });
}

// Must run on the state queue. With no location, or a file that is unreadable or empty, the
// present list stays as it is; otherwise the new parse replaces it entirely.
void APMInAppPurchaseTransactionReporter::parsePurchasedItemsFromReceipt() {
  const auto location = APMAEU::appStoreRURL();
  if (!location) return;
  const auto data = readFile(*location);
  if (!data || data->empty()) return;
  allPurchaseItems_ = APMParsePurchaseItems(*data);
  report(APMLogLevelDebug, 21028, "Parsed purchase items from receipt");
}

std::optional<std::string>
APMInAppPurchaseTransactionReporter::ia5StringFromDate(std::optional<platform::Date> date) const {
  if (!date) return std::nullopt;
  return iapDateFormatter_.stringFromDate(*date);
}

// Must run on the state queue, after the item list is prepared. Nothing is logged when no
// parameters can be built. The flags "invalid", "sub_renew" and "sub_convert" only steer the
// choice of name and are removed before logging.
void APMInAppPurchaseTransactionReporter::reportProduct(
    const platform::storekit::Product* product, std::uint64_t quantity,
    const std::optional<std::string>& transactionID,
    const std::optional<std::string>& originalTransactionID,
    std::optional<platform::Date> transactionDate, Mode mode,
    const std::optional<std::string>& environment, const std::string& version) {
  const APMInAppPurchaseItems* items = allPurchaseItems_ ? &*allPurchaseItems_ : nullptr;
  auto parameters = APMInAppPurchaseEventParametersFromProductAndTransactionFields(
      product, quantity, transactionID, originalTransactionID, transactionDate, items);
  if (!parameters || parameters->empty()) return;

  bool sandbox = false;
  // An environment given by the store decides alone, in any letter case; the receipt is consulted
  // only when there is none.
  if (environment) {
    std::string lowered = *environment;
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    sandbox = lowered == "sandbox" || lowered == "xcode";
  } else {
    sandbox = APMAEU::isASRS();
  }

  const platform::Value one(std::int64_t{1});
  std::string name = "_iap";
  // The sandbox mark is added to invalid and to store-verified purchases. A valid purchase in
  // plain mode goes out without it, even from a sandbox.
  if (isOne(*parameters, "invalid")) {
    if (sandbox) (*parameters)[platform::Value("sandbox")] = one;
    parameters->erase(platform::Value("invalid"));
    name = "_iapx";
  } else if (mode == Mode::StoreVerified) {
    (*parameters)[platform::Value("validated")] = one;
    if (sandbox) (*parameters)[platform::Value("sandbox")] = one;
  }
  // These two checks replace whatever name was chosen above, "_iapx" included. "sub_convert" comes
  // last, so with both flags set the event is "_assc".
  if (isOne(*parameters, "sub_renew")) {
    parameters->erase(platform::Value("sub_renew"));
    name = "_assr";
  }
  if (isOne(*parameters, "sub_convert")) {
    parameters->erase(platform::Value("sub_convert"));
    name = "_assc";
  }
  (*parameters)[platform::Value("_skv")] = platform::Value(version);
  APMLogInternalEvent("auto", name, *parameters);
}

std::optional<APMInAppPurchaseItems>
APMInAppPurchaseTransactionReporter::allPurchaseItemsForTesting() {
  std::optional<APMInAppPurchaseItems> items;
  // Copies the list on the state queue, after the blocks queued before it have finished; the items
  // themselves remain shared through their pointers.
  stateQueue_->sync([&] { items = allPurchaseItems_; });
  return items;
}

void APMInAppPurchaseTransactionReporter::resetForTesting() {
  stateQueue_->sync([&] { allPurchaseItems_.reset(); });
}
