/*
 * Turns a raw parameter map into one with accepted keys and storable values, and notes what was
 * refused or cut in "_err", "_ev" and "_el". The central function walks the map and hands arrays
 * to the array function, which calls it back for each item with isNested true. Findings and
 * changed values gather in a separate map, which is laid over the surviving parameters after the
 * walk; only then is the number of public parameters limited. The error helpers keep what is
 * already recorded, so the first finding in a map stands.
 */
#include "measurement/model/apm_event_normalization.h"

#include <vector>

#include "measurement/model/apm_data_type_validator.h"
#include "measurement/model/apm_event_model_environment.h"
#include "measurement/model/apm_name_tables.h"
#include "measurement/model/apm_utilities.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"

namespace {

const platform::Value kErr("_err");
const platform::Value kEv("_ev");
const platform::Value kEl("_el");
const platform::Value kValue("value");
const platform::Value kCurrency("currency");

// Names that reach the error parameters are at most this long.
constexpr std::int64_t kErrorNameMaxLength = 40;

bool contains(const platform::ValueMap& map, const platform::Value& key) {
  return map.find(key) != map.end();
}

// The empty check must come before front(), which is undefined on an empty string. Keys that are
// not strings count as not public.
bool isPublicKey(const platform::Value& name) {
  const std::string* text = name.ifString();
  return text && !text->empty() && text->front() != '_';
}

bool isInternalEvent(const std::string* eventName) {
  return eventName && (eventName->starts_with("_") || APMInternalEventNames().contains(*eventName));
}

}  // namespace

// A code already present is kept, so a later problem does not hide the first.
void APMAddErrorParameter(platform::ValueMap& parameters, std::int64_t code) {
  if (!contains(parameters, kErr)) parameters[kErr] = platform::Value(code);
}

// All or nothing: when one of the three keys exists nothing is written, so a code is not paired
// with the text or length of another error.
void APMAddErrorParameters(platform::ValueMap& parameters, std::int64_t code,
                           const platform::Value& value, std::int64_t maxLength,
                           const platform::Value* lengthSubject) {
  if (contains(parameters, kEv) || contains(parameters, kEl) || contains(parameters, kErr)) return;
  parameters[kErr] = platform::Value(code);
  APMAddErrorValueAndLengthParameters(parameters, value, maxLength, lengthSubject);
}

// Ignores "_err", which callers set themselves. The dots come on top of maxLength: a 45-character
// name under a limit of 40 becomes 43 characters. The length may describe something other than
// `value`, for example a parameter's name in "_ev" with the length of its value in "_el".
void APMAddErrorValueAndLengthParameters(platform::ValueMap& parameters,
                                         const platform::Value& value, std::int64_t maxLength,
                                         const platform::Value* lengthSubject) {
  if (contains(parameters, kEv) || contains(parameters, kEl)) return;
  std::string text;
  const std::string* string = value.ifString();
  // Null is tested first because it also has no string and would otherwise be shown by class name.
  // Invalid UTF-8 is shown by class name too, so broken bytes do not reach "_ev" and the length
  // functions below get valid text.
  if (value.isNull()) {
    text = "(nil)";
  } else if (!string || !APMIsValidUTF8(*string)) {
    text = APMClassNameOfValue(value);
  } else if (APMUTF32Length(*string) > maxLength) {
    // Cut on code points, so a character is never split.
    text = string->substr(0, APMUTF8PrefixLength(*string, maxLength)) + "...";
  } else {
    text = *string;
  }
  parameters[kEv] = platform::Value(std::move(text));
  // Text is measured in code points and a list in elements; invalid UTF-8 and other kinds, such as
  // numbers, give 0.
  if (lengthSubject) {
    std::int64_t length = 0;
    if (const std::string* subject = lengthSubject->ifString()) {
      length = APMIsValidUTF8(*subject) ? APMUTF32Length(*subject) : 0;
    } else if (const auto* list = lengthSubject->ifList()) {
      length = static_cast<std::int64_t>(list->size());
    }
    parameters[kEl] = platform::Value(length);
  }
}

void APMAddErrorParametersForEcommerceValidationFailureCode(platform::ValueMap& parameters,
                                                            std::int64_t failureCode,
                                                            const platform::Value& parameterName,
                                                            const std::string* eventName) {
  // Code 21 names the event, since the event is what does not take arrays, and a missing event
  // name is written as "(nil)". The other cases name the parameter. A failure code not listed
  // here, 0 included, leaves the map unchanged.
  switch (failureCode) {
  case APMValidatorFailureArrayNotEcommerceEvent:
    APMAddErrorParameters(parameters, 21,
                          eventName ? platform::Value(*eventName) : platform::Value(),
                          kErrorNameMaxLength, nullptr);
    break;
  case APMValidatorFailureArrayNotItems:
    APMAddErrorParameters(parameters, 20, parameterName, kErrorNameMaxLength, nullptr);
    break;
  case APMValidatorFailureArrayTooManyItems:
    APMAddErrorParameters(parameters, 17, parameterName, kErrorNameMaxLength, nullptr);
    break;
  case APMValidatorFailureArrayNested:
    APMAddErrorParameters(parameters, 22, parameterName, kErrorNameMaxLength, nullptr);
    break;
  default:
    break;
  }
}

bool APMEventUtilIsValidParameterKey(const platform::Value& name, bool isPublic,
                                     platform::ValueMap& errors) {
  std::int64_t code = 0;
  // Short-circuiting keeps the code of the first rule that fails: after a public failure the
  // internal rule is not run and cannot overwrite it.
  const bool valid =
      (!isPublic || APMDataTypeValidator::isValidPublicEventParameterName(name, &code)) &&
      APMDataTypeValidator::isValidInternalEventParameterName(name, &code);
  if (valid) return true;
  // A refusal without a code is not recorded. Reserved names give 14, other codes 3.
  if (code != 0 && !contains(errors, kErr)) {
    errors[kErr] = platform::Value(code == APMValidatorFailureReserved ? 14 : 3);
    const std::string* text = name.ifString();
    const bool measured = text && APMIsValidUTF8(*text);
    // "_el" is added only for a name that is too long: 45 characters give "_el" 45, while a short
    // name with a bad character gets "_ev" alone.
    const bool long_ = measured && APMUTF32Length(*text) > kErrorNameMaxLength;
    APMAddErrorValueAndLengthParameters(errors, name, kErrorNameMaxLength, long_ ? &name : nullptr);
  }
  return false;
}

std::optional<APMValue> APMNormalizeArrayParametersValue(const platform::ValueList& array,
                                                         const platform::Value& parameterName,
                                                         const std::string* eventName,
                                                         platform::ValueMap& errors, bool isNested,
                                                         bool isPublic, std::int64_t* failureCode) {
  std::int64_t code = 0;
  const std::string* name = parameterName.ifString();
  const bool valid = APMDataTypeValidator::isValidArrayParamForEvent(
      eventName ? std::string_view(*eventName) : std::string_view(),
      name ? std::string_view(*name) : std::string_view(), static_cast<std::int64_t>(array.size()),
      isNested, &code);
  // Set on success too: an oversized array is returned shortened together with its failure code,
  // and the caller needs both.
  if (failureCode) *failureCode = code;
  // Too many items is the one failure that still yields a value; the loop below takes just the
  // first items up to the maximum.
  if (!valid && code != APMValidatorFailureArrayTooManyItems) return std::nullopt;

  const std::size_t count =
      std::min(array.size(), static_cast<std::size_t>(APMDataTypeEventParameterArrayItemsMaxSize));
  platform::ValueList items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const platform::Value& item = array[i];
    if (APMDataTypeValidator::isValidArrayParamItem(item, nullptr)) {
      auto normalized =
          APMNormalizedParametersForParametersAndEventName(item.asMap(), eventName, isPublic, true);
      // An item for which the call answers none, as it does for an empty map, is left out without
      // an error. An item that lost all its entries is kept, holding whatever errors were recorded
      // for it.
      if (normalized) items.emplace_back(std::move(*normalized));
    } else {
      // The label uses the index in the given array, so a bad third item of "items" is "items[2]"
      // even if earlier ones were left out. Only the first bad item is recorded, because later
      // ones find "_err" set.
      const std::string label =
          (name ? *name : APMClassNameOfValue(parameterName)) + "[" + std::to_string(i) + "]";
      APMAddErrorParameters(errors, 4, platform::Value(label), kErrorNameMaxLength, nullptr);
    }
  }
  return APMValue::initWithArray(std::move(items));
}

std::optional<platform::ValueMap> APMNormalizedParametersForParametersAndEventName(
    platform::ValueMap parameters, const std::string* eventName, bool isPublic, bool isNested) {
  // None is answered for an empty input only; a map whose entries are all refused still gives a
  // map, possibly empty.
  if (parameters.empty()) return std::nullopt;
  // Read once, so the "_ev" cut and the parameter count limit of this call follow the same
  // settings.
  const APMEventModelLimits limits = APMCurrentEventModelLimits();
  const std::int64_t internalLimit = limits.maxInternalEventParameterValueLength();
  const bool internalEvent = isInternalEvent(eventName);

  // Removals and changes wait until the walk is over, so the loop neither loses its place nor
  // visits entries it added itself. Erasing through these iterators later relies on a map whose
  // other iterators survive an erase.
  std::vector<platform::ValueMap::iterator> removed;
  platform::ValueMap updates;
  for (auto entry = parameters.begin(); entry != parameters.end(); ++entry) {
    const platform::Value& name = entry->first;
    const platform::Value& given = entry->second;
    if (!APMEventUtilIsValidParameterKey(name, isPublic, updates)) {
      removed.push_back(entry);
      continue;
    }
    // A value of an unsupported type is dropped with a console message only; no error parameter is
    // recorded for it.
    std::optional<APMValue> value = APMValue::valueFromObject(given, true);
    if (!value) {
      removed.push_back(entry);
      APMProcessMonitor()->logWithLevel(
          APMLogLevelWarningConsoleOnly, 18015,
          "Event parameter value must be of type NSString, NSNumber or NSArray. Type",
          {platform::Value(APMClassNameOfValue(given))});
      continue;
    }
    // A boolean arrives as a boolean and is stored as an int64.
    bool converted = value->value().kind() != given.kind();
    std::int64_t failure = 0;
    bool valueFailed = false;
    bool drop = false;
    // The order of this chain matters. "_ev" is taken before the internal value check, so a long
    // error text is cut instead of dropped. Arrays come last, so only one that passed the checks
    // applying to it has its items normalised.
    if (isPublic && !APMDataTypeValidator::isValidPublicEventParameterValue(&*value, &failure)) {
      valueFailed = true;
    } else if (name == kEv) {
      const std::string* text = value->stringValue();
      if (text) {
        const std::int64_t length = APMUTF32Length(*text);
        // Recognises a text cut by an earlier pass: with a limit of 500 it has 503 characters and
        // ends in dots. Cutting it again would give the same kind of text but replace the true
        // length in "_el" with 503.
        const bool alreadyCut = length == internalLimit + 3 && text->ends_with("...");
        if (length > internalLimit && !alreadyCut) {
          // The cut text replaces the value; the updates are written over the parameters.
          if (!contains(updates, kEv) && !contains(updates, kEl)) {
            APMAddErrorValueAndLengthParameters(updates, value->value(), internalLimit,
                                                &value->value());
          }
        }
      }
    } else if (internalEvent &&
               !APMDataTypeValidator::isValidInternalEventParameterValue(&*value, &failure)) {
      valueFailed = true;
    } else if (const auto* array = value->arrayValue()) {
      auto normalized = APMNormalizeArrayParametersValue(*array, name, eventName, updates, isNested,
                                                         isPublic, &failure);
      if (normalized) {
        // Marks the array for writing back when items were changed, left out or cut off; otherwise
        // the given value stays.
        if (!(*normalized == *value)) converted = true;
        value = std::move(normalized);
      } else {
        drop = true;
      }
    }
    if (valueFailed) {
      drop = true;
      // A value of 600 characters refused under a limit of 500 for parameter "p" gives "_err" 4,
      // "_ev" "p" and "_el" 600. Failures other than length add nothing here.
      if (failure == APMValidatorFailureTooLong && !contains(updates, kErr)) {
        updates[kErr] = platform::Value(4);
        APMAddErrorValueAndLengthParameters(updates, name, kErrorNameMaxLength, &value->value());
      }
    }
    // Runs for kept arrays as well as dropped ones, so a shortened array still gets its 17.
    if (value->isArray() && failure != 0) {
      APMAddErrorParametersForEcommerceValidationFailureCode(updates, failure, name, eventName);
    }
    if (drop) {
      removed.push_back(entry);
    } else if (converted && !contains(updates, name)) {
      updates[name] = value->value();
    }
  }

  platform::ValueMap result;
  // Nothing given survived, so the recorded errors are the whole result. They need no count limit,
  // as their names start with an underscore.
  if (removed.size() == parameters.size()) return updates;
  if (removed.empty() && updates.empty()) {
    result = std::move(parameters);
  } else {
    for (const auto& entry : removed)
      parameters.erase(entry);
    result = std::move(parameters);
    // Assignment replaces on purpose of the order: errors found in this pass override "_err",
    // "_ev" and "_el" that came with the parameters.
    for (auto& [name, value] : updates)
      result[name] = std::move(value);
  }

  // Inside an item the predefined item parameters are not counted; at the top level every public
  // name is. These codes are added after the merge and give way to an "_err" already there: with a
  // limit of 100 and 103 public names, three are removed and 5 is recorded only if no other code
  // is.
  if (isNested) {
    const std::int64_t maximum = limits.maxItemScopedCustomParameters;
    if (APMEventPublicParameterCountIgnoringAllowlistedParams(result, true) > maximum) {
      APMEventTrimEventParametersIgnoringAllowlistedParams(result, maximum, true);
      APMAddErrorParameter(result, maximum == 0 ? 23 : 28);
      APMProcessMonitor()->logWithLevel(APMLogLevelErrorConsoleOnly, 18016,
                                        "Item cannot contain custom parameters");
    }
  } else {
    const std::int64_t maximum = limits.maxPublicEventParams;
    if (APMEventPublicParameterCountIgnoringAllowlistedParams(result, false) > maximum) {
      APMEventTrimEventParametersIgnoringAllowlistedParams(result, maximum, false);
      APMAddErrorParameter(result, 5);
      APMProcessMonitor()->logWithLevel(APMLogLevelErrorConsoleAndSample, 18017,
                                        "Event cannot contain more than " +
                                            std::to_string(maximum) + " parameters");
    }
  }
  return result;
}

std::optional<platform::ValueMap>
APMNormalizedParametersForParameters(platform::ValueMap parameters, bool isPublic) {
  // Without an event name the event is not treated as internal, so the internal value check is
  // skipped, and arrays are checked against an empty event name.
  return APMNormalizedParametersForParametersAndEventName(std::move(parameters), nullptr, isPublic,
                                                          false);
}

std::int64_t
APMEventPublicParameterCountIgnoringAllowlistedParams(const platform::ValueMap& parameters,
                                                      bool ignoreAllowlisted) {
  std::int64_t count = 0;
  for (const auto& [name, value] : parameters) {
    if (!isPublicKey(name)) continue;
    if (ignoreAllowlisted && APMEventUtilIsPredefinedEcommerceItemsParam(name.asString())) continue;
    ++count;
  }
  return count;
}

void APMEventTrimEventParametersIgnoringAllowlistedParams(platform::ValueMap& parameters,
                                                          std::int64_t maximum,
                                                          bool ignoreAllowlisted) {
  // The skip test in the loop must match the one used for this count; otherwise the loop would
  // stop with too many or too few left.
  std::int64_t count =
      APMEventPublicParameterCountIgnoringAllowlistedParams(parameters, ignoreAllowlisted);
  // The map is in ascending name order: walk it from the last name back.
  for (auto it = parameters.end(); count > maximum && it != parameters.begin();) {
    --it;
    const platform::Value& name = it->first;
    if (!isPublicKey(name) ||
        (ignoreAllowlisted && APMEventUtilIsPredefinedEcommerceItemsParam(name.asString()))) {
      continue;
    }
    it = parameters.erase(it);
    --count;
  }
}

void APMEventTrimEventParameters(platform::ValueMap& parameters, std::int64_t maximum) {
  APMEventTrimEventParametersIgnoringAllowlistedParams(parameters, maximum, false);
}

// A missing "value" passes, as there is nothing to check. The number is checked before the
// currency, so a value failing both is reported as 18. Either failure removes "value" and answers
// false, even when an earlier error keeps the new code from being recorded.
bool APMValidateConversionEventParameters(platform::ValueMap& parameters) {
  const auto found = parameters.find(kValue);
  if (found == parameters.end()) return true;
  const std::int64_t internalLimit =
      APMCurrentEventModelLimits().maxInternalEventParameterValueLength();
  const std::optional<APMValue> value = APMValue::fromStored(found->second);
  if (!APMDataTypeValidator::isValidNumericValue(value ? &*value : nullptr, nullptr)) {
    parameters.erase(found);
    APMAddErrorParameters(parameters, 18, kValue, internalLimit, nullptr);
    return false;
  }
  const auto currencyEntry = parameters.find(kCurrency);
  const std::optional<APMValue> currency = currencyEntry == parameters.end()
                                               ? std::nullopt
                                               : APMValue::fromStored(currencyEntry->second);
  if (!APMDataTypeValidator::isValidCurrencyCode(currency ? &*currency : nullptr, nullptr)) {
    APMProcessMonitor()->logWithLevel(APMLogLevelWarningConsoleOnly, 18014,
                                      "Value parameter discarded. You must also supply a 3-letter "
                                      "ISO_4217 currency code in the currency parameter.");
    parameters.erase(found);
    // "_ev" names the currency as the cause, although "value" is the parameter removed; a given
    // currency stays in the map.
    APMAddErrorParameters(parameters, 19, kCurrency, internalLimit, nullptr);
    return false;
  }
  return true;
}

void APMLogErrorEventWithCode(std::int64_t code) {
  if (code == 0) return;
  APMLogInternalEvent("auto", "_err", platform::ValueMap{{kErr, platform::Value(code)}});
}

void APMLogErrorEventWithParameters(std::int64_t code, const platform::Value& value,
                                    std::int64_t maxLength, const platform::Value* lengthSubject) {
  if (code == 0) return;
  platform::ValueMap parameters{{kErr, platform::Value(code)}};
  bool withSubject = false;
  if (lengthSubject && !lengthSubject->isNull()) {
    const std::string* text = lengthSubject->ifString();
    // Codes 4 and 7 carry the length whatever it is. Others do so only for text over the limit:
    // with code 3 and a limit of 40, 45 characters give "_el" 45 and 12 give none.
    withSubject = code == 4 || code == 7 ||
                  (text && APMIsValidUTF8(*text) && APMUTF32Length(*text) > maxLength);
  }
  APMAddErrorValueAndLengthParameters(parameters, value, maxLength,
                                      withSubject ? lengthSubject : nullptr);
  APMLogInternalEvent("auto", "_err", parameters);
}

platform::ValueMap APMParametersWithoutZADParams(const platform::ValueMap& parameters) {
  platform::ValueMap result;
  for (const auto& [name, value] : parameters) {
    const std::string* text = name.ifString();
    // Keys that are not strings cannot have the prefix and are kept.
    if (!text || !text->starts_with(APMZADPrefix)) result.emplace(name, value);
  }
  return result;
}

// One of the three is enough, so a true answer does not promise that APMExtractScreenParameters
// finds them all.
bool APMHasScreenParameters(const platform::ValueMap& parameters) {
  return contains(parameters, platform::Value("_si")) ||
         contains(parameters, platform::Value("_sc")) ||
         contains(parameters, platform::Value("_sn"));
}

platform::ValueMap APMExtractScreenParameters(const platform::ValueMap& parameters) {
  platform::ValueMap result;
  for (const char* name : {"_sn", "_sc", "_si"}) {
    const auto found = parameters.find(platform::Value(name));
    if (found != parameters.end()) result.emplace(found->first, found->second);
  }
  return result;
}
