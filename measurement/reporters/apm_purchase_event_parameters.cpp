/*
 * Turns one store transaction into the value map of a purchase event. Base parameters from the
 * product go in first; the transaction is then judged against the receipt's records, which leaves
 * marks such as "free_trial" or "price_is_discounted" in the same map. The price step reads those
 * marks back to swap in trial or introductory amounts, so it has to run after the classification.
 * The check for required keys comes last because the steps before it can both add and erase them.
 */
#include "measurement/reporters/apm_purchase_event_parameters.h"

#include <cmath>
#include <limits>

#include "measurement/model/apm_utilities.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"

namespace {

using platform::storekit::Decimal;

void report(std::int64_t code, std::string_view text, const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(APMLogLevelVerbose, code, text, contexts);
}

platform::Value one() {
  return platform::Value(std::int64_t{1});
}

// Reads back a mark the classification left in the map. A missing key and a value of another type
// both count as not set.
bool isOne(const platform::ValueMap& map, const char* key) {
  auto found = map.find(platform::Value(key));
  return found != map.end() && found->second.isInt() && found->second.asInt() == 1;
}

bool nonEmpty(const std::optional<std::string>& text) {
  return text && !text->empty();
}

// Micros of a price, or none (with the line that says why) when they leave the 64-bit range.
std::optional<std::int64_t> micros(Decimal price, std::int64_t quantity, const char* what) {
  auto result = APMValueInMicrosFromPriceAndQuantity(price, quantity);
  if (!result) {
    report(APMPurchaseMicrosOutOfRangeCode,
           "Purchase amount in micros is out of range and will be left out",
           {platform::Value(what)});
  }
  return result;
}

// Erasing matters when a discounted amount is out of range: the list price already stored under
// the key would otherwise pass for the discounted one. With the key gone, the final check refuses
// the event.
void setMicros(platform::ValueMap& result, const char* key, std::optional<std::int64_t> value) {
  if (value) {
    result[platform::Value(key)] = platform::Value(*value);
  } else {
    result.erase(platform::Value(key));
  }
}

// Moves the list price to "original_price" and makes the purchase free: 4990000 becomes
// original_price 4990000, price 0, value 0. Without a list price "original_price" stays absent,
// yet price and value are still set to 0.
void setFreeTrialPrice(platform::ValueMap& result) {
  // Copied first: inserting into the map may move its entries.
  const auto price = result.find(platform::Value("price"));
  if (price != result.end()) {
    platform::Value listPrice = price->second;
    result[platform::Value("original_price")] = std::move(listPrice);
  }
  result[platform::Value("price_is_discounted")] = one();
  result[platform::Value("price")] = platform::Value(std::int64_t{0});
  result[platform::Value("value")] = platform::Value(std::int64_t{0});
}

}  // namespace

std::optional<std::int64_t> APMValueInMicrosFromPriceAndQuantity(Decimal price,
                                                                 std::int64_t quantity) {
  // Two 64-bit factors give at most 2^126 in magnitude, so the product can't overflow 128 bits.
  __int128 n = static_cast<__int128>(price.mantissa) * quantity;
  // Micros add six decimal places. Mantissa 99 with exponent -2 and quantity 3 gives n = 297 and
  // scale 4, so 297 x 10^4 = 2970000.
  int scale = price.exponent + 6;
  // Below 2^100 one more factor of ten still fits in 128 bits. A value above it is far past 2^63
  // and would only grow, so giving up early loses no valid result.
  constexpr __int128 kLimit = static_cast<__int128>(1) << 100;
  double result = 0;
  if (scale >= 0) {
    for (; scale > 0; --scale) {
      if (n > kLimit || n < -kLimit) return std::nullopt;
      n *= 10;
    }
    result = static_cast<double>(n);
  } else {
    // Beyond 10^38 nothing of a 64-bit mantissa times quantity is left above zero.
    if (scale < -38) return std::int64_t{0};
    // 10^38 is the largest power of ten that fits here, so the bound on scale also keeps this loop
    // from overflowing.
    __int128 divisor = 1;
    for (; scale < 0; ++scale)
      divisor *= 10;
    // Split so that the fraction survives until the truncation. Mantissa 19 with exponent -7 has
    // scale -1: whole 1, rest 9, result 1.9, which ends as 1. The remainder takes the sign of n,
    // so -19 ends as -1.
    const __int128 whole = n / divisor;
    const __int128 rest = n % divisor;
    result = static_cast<double>(whole) + static_cast<double>(rest) / static_cast<double>(divisor);
  }
  result = std::trunc(result);
  // 2^63 is the first double past the range; everything below it down to -2^63 fits.
  if (!(result < 9223372036854775808.0) || result < -9223372036854775808.0) return std::nullopt;
  // Converting a double outside the range would be undefined behavior, so the check has to come
  // before this cast.
  return static_cast<std::int64_t>(result);
}

std::int64_t APMTransactionDedupeID(const std::optional<std::string>& originalTransactionID,
                                    std::optional<std::uint64_t> webOrderLineItemID,
                                    const std::optional<std::string>& productID) {
  if (!nonEmpty(originalTransactionID) || !nonEmpty(productID)) return -1;
  // The parts are joined without a separator: "t1" and "coins" hash as "t1coins", with line item 7
  // as "t17coins". Changing the order or the format changes the identifier of every purchase.
  std::string text = *originalTransactionID;
  if (webOrderLineItemID) text += std::to_string(*webOrderLineItemID);
  text += *productID;
  return static_cast<std::int64_t>(apm_64LSBMD5(platform::Bytes(text.begin(), text.end())));
}

void APMMaybeAddSubscriptionParameters(platform::ValueMap& result,
                                       const APMInAppPurchaseItems& items,
                                       const APMInAppPurchaseItem& item) {
  // Equal identifiers mean the start of a chain, which is not a renewal. Two absent identifiers
  // compare equal as well.
  if (items.empty() || item.originalTransactionID == item.transactionID) return;
  const APMInAppPurchaseItem* previous = nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Compared by address, not by content: `item` must be one of the objects the list points to.
    // The caller meets this because both of its selections share the same records.
    if (items[i].get() == &item) {
      if (i > 0) previous = items[i - 1].get();
      break;
    }
  }
  // The neighbor before the item in date order decides. The first record of the list has none and
  // counts as a plain renewal.
  if (previous && previous->isFreeTrial) {
    result[platform::Value("sub_convert")] = one();
  } else {
    result[platform::Value("sub_renew")] = one();
  }
}

// "invalid" is a mark inside a returned map, not a refusal: such an event still carries its
// product and price parameters. Null `items` are allowed and lead to the same mark as a receipt
// without the product.
std::optional<platform::ValueMap> APMInAppPurchaseEventParametersFromProductAndTransactionFields(
    const platform::storekit::Product* product, std::uint64_t quantity,
    const std::optional<std::string>& transactionID,
    const std::optional<std::string>& originalTransactionID,
    std::optional<platform::Date> transactionDate, const APMInAppPurchaseItems* items) {
  using platform::Value;
  if (!product) {
    report(40026, "IAP Transaction cannot be created from nil product");
    return std::nullopt;
  }
  const std::string& productID = product->productIdentifier;
  if (productID.empty()) {
    report(40027, "IAP Transaction cannot be created from empty or nil product ID");
    return std::nullopt;
  }
  // A quantity past the signed range is no real purchase; it leaves the value out.
  const bool quantityFits = quantity <= static_cast<std::uint64_t>(INT64_MAX);
  // The 0 is a filler; each use below is guarded by quantityFits.
  const auto signedQuantity = static_cast<std::int64_t>(quantityFits ? quantity : 0);

  platform::ValueMap result;
  result[Value("product_id")] = Value(productID);
  if (product->price) {
    setMicros(result, "price", micros(*product->price, 1, "price"));
    // A quantity of 0 leaves "value" out, so the final check refuses the event unless trial
    // pricing sets it to 0 later.
    if (quantity != 0 && quantityFits) {
      setMicros(result, "value", micros(*product->price, signedQuantity, "value"));
      result[Value("quantity")] = Value(signedQuantity);
    }
  }
  if (product->currencyCode) result[Value("currency")] = Value(*product->currencyCode);
  if (product->localizedTitle) result[Value("product_name")] = Value(*product->localizedTitle);

  // A lambda, so that an early return ends the classification alone; the price step and the
  // required keys are still handled afterwards.
  [&] {
    // Logged without stopping. The comparisons of the two identifiers below test for empty ones
    // themselves.
    if (!nonEmpty(transactionID)) report(40003, "Transaction ID cannot be nil or empty.");
    const std::optional<std::string> byProduct = productID;
    // No date here: the product's whole history is needed, both for its newest record and to find
    // the one before a renewal.
    const auto matches = APMMatchingInAppPurchaseItems(items, byProduct, std::nullopt);
    if (!matches || matches->empty()) {
      report(40020, "Transaction missing in receipt will be reported as invalid",
             {Value(productID)});
      result[Value("invalid")] = one();
      return;
    }
    // The list runs from oldest to newest, so the last record gives the type. Records without a
    // readable date sort behind the dated ones.
    const auto& latest = *matches->back();
    // An absent type equals none of the numbers below; such a record is then judged by its web
    // order identifier and its transaction identifiers.
    const auto type = latest.purchaseType;
    // Compares the identifiers passed in, not those of the record: "t2" with original "t" is a
    // restore even if the receipt holds "t" alone.
    if (type == 0 && nonEmpty(transactionID) && nonEmpty(originalTransactionID) &&
        *transactionID != *originalTransactionID) {
      report(40005, "Restore/repurchase of non-consumable item will be reported as invalid");
      result[Value("invalid")] = one();
      return;
    }
    const bool subscriptionLike = type == 3 || type == 2 || latest.webOrderLineItemID.has_value();
    // Here the record's own identifiers count.
    const bool same = latest.transactionID == latest.originalTransactionID;
    if (same && !subscriptionLike) {
      if (type == 1) report(40021, "Transaction of consumable item will be reported");
      if (type == 0) report(40022, "Transaction of non-consumable item will be reported");
      result[Value("_did")] = Value(
          APMTransactionDedupeID(latest.originalTransactionID, std::nullopt, latest.productID));
      return;
    }
    // Differing identifiers without any sign of a subscription: the event keeps its base
    // parameters and gets neither "_did" nor "invalid".
    if (!subscriptionLike) {
      report(40007, "Transaction with mismatched transaction ID and original transaction ID will "
                    "be reported as consumable");
      return;
    }
    // Narrows the product's records to the exact purchase instant. Without a transaction date
    // there is no criterion left, the call gives none, and the count is 0.
    const auto dated = APMMatchingInAppPurchaseItems(&*matches, std::nullopt, transactionDate);
    const std::size_t count = dated ? dated->size() : 0;
    if (count == 0) {
      report(40023, "Subscription transaction missing in receipt will be reported as invalid",
             {Value(productID)});
      result[Value("invalid")] = one();
      result[Value("subscription")] = one();
      return;
    }
    // With two records at one instant nothing tells which of them belongs to this transaction.
    if (count > 1) {
      report(40024,
             "Subscription transaction with duplicate transaction date will be reported as invalid",
             {Value(productID), Value(static_cast<std::int64_t>(count))});
      result[Value("invalid")] = one();
      result[Value("subscription")] = one();
      return;
    }
    const auto& item = *dated->front();
    if (type == 2) {
      result[Value("subscription")] = one();
      result[Value("_did")] =
          Value(APMTransactionDedupeID(item.originalTransactionID, std::nullopt, item.productID));
      report(40025, "Transaction of non-renewing subscription will be reported");
      return;
    }
    // Marks the start of a chain. A later transaction gets "sub_renew" or "sub_convert" from the
    // helper instead, where it is called.
    if (item.originalTransactionID == item.transactionID) result[Value("subscription")] = one();
    result[Value("_did")] = Value(APMTransactionDedupeID(item.originalTransactionID,
                                                         item.webOrderLineItemID, item.productID));
    if (item.isFreeTrial || item.isIntroductoryOffer) {
      if (item.isFreeTrial) {
        result[Value("free_trial")] = one();
        // "free_trial" is already set at this point, so a repurchase marked invalid still gets the
        // zero trial price below.
        if (nonEmpty(transactionID) && nonEmpty(originalTransactionID) &&
            *transactionID != *originalTransactionID) {
          report(40011, "Repurchase of free-trial auto-renewable subscription will be reported "
                        "as invalid");
          result[Value("invalid")] = one();
          return;
        }
        report(40009, "Transaction of free-trial auto-renewable subscription will be reported");
      }
      // Not an alternative to the trial branch: a record with both flags logs 40009 and then
      // 40018.
      if (item.isIntroductoryOffer) {
        result[Value("price_is_discounted")] = one();
        APMMaybeAddSubscriptionParameters(result, *matches, *dated->front());
        report(40018, "Transaction of introductory offer will be reported");
      }
      report(40010, "Transaction of auto-renewable subscription renewal will be reported");
      return;
    }
    report(40008, "Transaction of auto-renewable subscription will be reported");
    APMMaybeAddSubscriptionParameters(result, *matches, *dated->front());
  }();

  // The trial mark wins over the discount mark, so an introductory price can't replace the zero.
  if (isOne(result, "free_trial")) {
    setFreeTrialPrice(result);
  } else if (isOne(result, "price_is_discounted") &&
             platform::storekit::StoreCatalog::discountClassAvailable() &&
             platform::storekit::StoreCatalog::introductoryPriceAvailable() &&
             product->introductoryPrice) {
    const auto& discount = *product->introductoryPrice;
    if (discount.paymentMode == platform::storekit::ProductDiscountPaymentMode::FreeTrial) {
      setFreeTrialPrice(result);
    } else {
      // With list price 4.99, introductory price 0.99 and quantity 2: original_price 4990000,
      // price 990000, value 1980000. "quantity" stays as it was.
      const auto price = result.find(Value("price"));
      if (price != result.end()) {
        Value listPrice = price->second;
        result[Value("original_price")] = std::move(listPrice);
      }
      setMicros(result, "price", micros(discount.price, 1, "price"));
      if (quantity != 0 && quantityFits) {
        setMicros(result, "value", micros(discount.price, signedQuantity, "value"));
      }
    }
  }

  for (const char* required : {"price", "value", "currency", "product_id"}) {
    if (!result.contains(Value(required))) return std::nullopt;
  }
  return result;
}
