/*
 * Adds the amount of a purchase event to the running total of its currency, or subtracts it for a
 * refund. An event moves through in one direction: currency and value are checked, the value
 * becomes whole micros, the stored totals are read, and the sum is written back under the
 * currency's name. When the currency has no readable total and the limit on currencies is reached,
 * another row is deleted before the write. Problems go to the monitor, and the boolean answer
 * tells skipped events from those that could not be recorded.
 */
#include "measurement/reporters/apm_lifetime_value_recorder.h"

#include <cmath>
#include <string>
#include <vector>

#include "measurement/model/apm_data_type_validator.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_debug_formatting.h"
#include "measurement/model/apm_event.h"
#include "measurement/model/apm_remote_config.h"
#include "measurement/model/apm_user_attribute.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "platform/dispatch/clock.h"

namespace {

void report(std::int64_t level, std::int64_t code, std::string_view text,
            const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, text, contexts);
}

platform::Value errorContext(const platform::ErrorPtr& error) {
  if (!error) return platform::Value();
  return platform::Value(error->domain + " " + std::to_string(error->code) + " " +
                         error->localizedDescription());
}

// The text's length in UTF-16 units, as the currency check counts it.
std::size_t utf16Length(const std::string& text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    // A lead byte of 0xF0 or more starts a four-byte character, which UTF-16 writes as a surrogate
    // pair; shorter sequences take one unit. The three bytes of the euro sign count 1, an emoji of
    // four bytes counts 2.
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::string uppercased(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Doubles at or past 2^63 (or below -2^63), and NaN, have no 64-bit value.
bool fitsInt64(double value) {
  // The upper bound is exclusive because 2^63 - 1 has no exact double and would round up to 2^63,
  // which cannot be cast. -2^63 is exact, so it is allowed.
  return value >= -9223372036854775808.0 && value < 9223372036854775808.0;
}

}  // namespace

bool APMLifetimeValueRecorder::isPurchaseEvent(const APMEvent& event) {
  return event.name() == "_iap" || isEcommercePurchaseEvent(event);
}

bool APMLifetimeValueRecorder::isEcommercePurchaseEvent(const APMEvent& event) {
  const std::string& name = event.name();
  return name == "ecommerce_purchase" || name == "purchase" || name == "refund";
}

bool APMLifetimeValueRecorder::recordLifetimeValueToDatabase(APMDatabase& database,
                                                             const APMEvent& event) {
  if (!isPurchaseEvent(event)) return true;
  const auto currency = event.parameter("currency");
  const std::string* code = currency ? currency->stringValue() : nullptr;
  if (!code || utf16Length(*code) != 3) {
    report(APMLogLevelErrorConsoleAndSample, 22000,
           "Cannot record transaction with invalid currency code",
           {currency ? currency->value() : platform::Value()});
    return true;
  }
  const auto value = event.parameter("value");
  // NaN passes no comparison, so it is caught here rather than cast below.
  if (!value || !(value->isDouble() || value->isInt64()) ||
      (value->isDouble() && std::isnan(value->doubleValue()))) {
    report(APMLogLevelErrorConsoleAndSample, 22001,
           "Cannot record transaction with invalid transaction value",
           {value ? value->value() : platform::Value()});
    return true;
  }

  std::int64_t amount = 0;
  // Ecommerce values are in currency units and must be scaled; "_iap" values are micros already
  // and skip the multiplication.
  if (isEcommercePurchaseEvent(event)) {
    const double units =
        value->isDouble() ? value->doubleValue() : static_cast<double>(value->int64Value());
    // Rounding absorbs the binary error of the product, where truncation could lose a micro: 9.99
    // becomes 9990000. The range is checked on the double, before the cast.
    const double micros = std::round(units * static_cast<double>(APMDataTypeMicrosMultiplier));
    if (!fitsInt64(micros)) {
      report(APMLogLevelErrorConsoleAndSample, 22002,
             "Cannot record transaction with value that is out of bounds");
      return false;
    }
    amount = static_cast<std::int64_t>(micros);
    if (event.name() == "refund") {
      // -2^63 passes the range check but has no positive counterpart, so negating it would
      // overflow.
      if (amount == INT64_MIN) {
        report(APMLogLevelErrorConsoleAndSample, 22002,
               "Cannot record transaction with value that is out of bounds");
        return false;
      }
      amount = -amount;
    }
  } else if (value->isInt64()) {
    amount = value->int64Value();
  } else {
    // Fractions of a micro are dropped toward zero: 1.9 counts as 1, -1.9 as -1.
    const double truncated = std::trunc(value->doubleValue());
    if (!fitsInt64(truncated)) {
      report(APMLogLevelErrorConsoleAndSample, 22002,
             "Cannot record transaction with value that is out of bounds");
      return false;
    }
    amount = static_cast<std::int64_t>(truncated);
  }

  // Capitals make "usd" and "USD" share one total.
  const std::string name = "_ltv_" + uppercased(*code);
  platform::ErrorPtr error;
  std::vector<std::string> unreadable;
  const auto existing = database.allLifetimeValueUserAttributes(&error, &unreadable);
  if (!existing) {
    report(APMLogLevelErrorConsoleAndSample, 22003,
           "Failed to query all Lifetime Value User properties. Error", {errorContext(error)});
    return false;
  }
  // A stored value that cannot be read holds nothing to add to: that currency is written afresh,
  // and every other keeps its total.
  for (const auto& damaged : unreadable) {
    report(APMLogLevelErrorConsoleAndSample, 22007,
           "Lifetime Value User property cannot be read and is left out. Name",
           {platform::Value(APMFormattedUserPropertyName(damaged))});
  }

  std::int64_t total = amount;
  bool found = false;
  for (const auto& attribute : *existing) {
    if (!attribute || attribute->name() != name) continue;
    found = true;
    // On overflow total holds a wrapped sum, so the function leaves before anything is written.
    // Without a matching row total stays the event's own amount.
    if (__builtin_add_overflow(attribute->value().int64Value(), amount, &total)) {
      report(APMLogLevelErrorConsoleAndSample, 22002,
             "Cannot record transaction with value that is out of bounds");
      return false;
    }
    break;
  }
  // Built before any eviction, so that a code the property name refuses cannot cost another
  // currency its row. The current time goes in with each write, which moves a currency still in
  // use away from eviction.
  const auto attribute = APMUserAttribute::initWithOrigin("auto", name, APMValue(total),
                                                          platform::Clock::current().now());
  if (!attribute) {
    // A three-character code the property name refuses (not letters): nothing is recorded.
    report(APMLogLevelErrorConsoleAndSample, 22000,
           "Cannot record transaction with invalid currency code", {platform::Value(*code)});
    return true;
  }
  if (!found) {
    // Unreadable rows of other currencies still take a place under the limit. One of them is
    // evicted before any readable currency, the one set longest ago first: its value is lost
    // already. A row of this currency is replaced by the write below and takes none.
    std::vector<std::string> evictable;
    for (const auto& damaged : unreadable) {
      if (damaged != name && !damaged.empty()) evictable.push_back(damaged);
    }
    // With a limit of four, three readable rows and one unreadable row of another currency make 4,
    // so one row goes before the new one is added.
    const auto tracked = static_cast<std::int64_t>(existing->size() + evictable.size());
    const auto maxCurrencies =
        APMRemoteConfig::current()->integerSetting(APMSetting::MaxTrackedCurrencies);
    // The test against 0 keeps back() off an empty list when the configured limit is zero or less.
    if (tracked > 0 && tracked >= maxCurrencies) {
      // Both lists are taken to end with the row set longest ago, so this depends on the order the
      // query returns.
      const std::string& oldest = evictable.empty() ? existing->back()->name() : evictable.back();
      platform::ErrorPtr deleteError;
      if (!database.deleteUserAttributeWithName(oldest, &deleteError) && deleteError) {
        report(APMLogLevelErrorConsoleAndSample, 22004,
               "Unable to delete Lifetime Value User property. Name, error",
               {platform::Value(APMFormattedUserPropertyName(oldest)), errorContext(deleteError)});
        return false;
      }
    }
  }

  platform::ErrorPtr writeError;
  if (!database.updateUserAttribute(attribute.get(), &writeError) && writeError) {
    report(APMLogLevelErrorConsoleAndSample, 22005,
           "Unable to upsert Lifetime Value User Attribute in database. Name, error",
           {platform::Value(APMFormattedUserPropertyName(name)), errorContext(writeError)});
    // A row may already have been evicted at this point; the false answer makes the engine give up
    // the transaction, and the deletion with it.
    return false;
  }
  report(APMLogLevelDebug, 22006, "Lifetime value has been updated in database",
         {platform::Value(attribute->name() + "=" + attribute->value().description())});
  return true;
}
