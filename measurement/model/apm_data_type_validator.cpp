/*
 * Decides whether names, origins, values and array parameters of events and user properties may be
 * used, and parses decimal strings into an exact number type. The public checks are layers over a
 * few general ones: isValidString tests kind and length, isValidInternalName adds the character
 * set, isValidPublicName adds the first letter, and some callers then look for reserved names. The
 * first failed test ends a check, leaving its code in the optional failureCode and, with a few
 * silent exceptions, a log entry. The number functions at the end keep one canonical form, which
 * their ordering depends on.
 */
#include "measurement/model/apm_data_type_validator.h"

#include <array>
#include <cstdlib>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "measurement/model/apm_event_model_environment.h"
#include "measurement/model/apm_name_tables.h"
#include "measurement/model/apm_utilities.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"

namespace {

using Code = APMDataTypeValidator::Code;

// Callers that don't need the reason pass null, so the code is written only when there is
// somewhere to put it.
void setCode(Code* failureCode, Code code) {
  if (failureCode) *failureCode = code;
}

void report(std::int64_t level, std::int64_t code, std::string_view message,
            const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, message, contexts);
}

// Parameter values and user-property values are warnings; every other kind is an error.
std::int64_t levelForKind(std::int64_t kind) {
  // Screen parameter values and conditional user property values are not in this pair, so they get
  // level 0, the error level, which isValidString also tests for when the text is empty.
  return kind == APMDataTypeValidatorTypeEventParameterValue ||
                 kind == APMDataTypeValidatorTypeUserPropertyValue
             ? 3
             : 0;
}

// Code points of valid UTF-8, one at a time.
UChar32 nextCodePoint(std::string_view text, std::size_t& offset) {
  // U8_NEXT reads a byte before it looks at the length, so offset must be below text.size();
  // callers check this or know the text isn't empty. The macro moves i past the whole code point
  // and sets c negative for an ill-formed sequence.
  UChar32 c;
  const auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(offset);
  U8_NEXT(text.data(), i, length, c);
  offset = static_cast<std::size_t>(i);
  return c;
}

// Beyond ASCII any Unicode letter category counts, so "é" is a letter but a combining accent is
// not. A negative value from ill-formed bytes falls into the ASCII branch and is refused.
bool isLetter(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0;
}

// Beyond ASCII only decimal digits are added to the letters: an Arabic-Indic digit is accepted,
// the superscript "²" is not, since its category is another one. The underscore is the only
// punctuation allowed.
bool isNameCharacter(UChar32 c) {
  if (c < 0x80) return isLetter(c) || (c >= '0' && c <= '9') || c == '_';
  return isLetter(c) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Asked anew at each check rather than kept, and shared by public event parameter values and
// screen parameter values so that both follow the same limit.
std::int64_t remotePublicValueLimit() {
  return APMCurrentMaxPublicEventParameterValueLength();
}

}  // namespace

// Counts code points, not bytes or visible characters: "é" as one code point takes two bytes and
// counts 1, while "e" plus a combining accent counts 2. The result is right only for valid UTF-8,
// which isValidString checks first.
std::int64_t APMUTF32Length(std::string_view text) {
  std::int64_t count = 0;
  for (const char byte : text) {
    // Every byte but a continuation byte starts a code point.
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Gives the byte length of the first count code points, so a cut there never splits a character of
// valid UTF-8: for "aéb" and 2 the result is 3. A text with fewer code points gives its full size,
// and a count of zero or less gives 0.
std::size_t APMUTF8PrefixLength(std::string_view text, std::int64_t count) {
  std::size_t offset = 0;
  for (std::int64_t i = 0; i < count && offset < text.size(); ++i)
    nextCodePoint(text, offset);
  return offset;
}

// The kind is the index into the table, so the order of the texts must match the numeric values of
// the kind constants. The suffix brings its own leading space.
std::string APMPrependStringTypeName(std::int64_t kind, std::string_view suffix) {
  static constexpr std::array<const char*, 10> texts{"Event name",
                                                     "Event origin",
                                                     "Event parameter name",
                                                     "Event parameter value",
                                                     "User property name",
                                                     "User property value",
                                                     "Screen parameter value",
                                                     "Conditional user property origin",
                                                     "Conditional user property name",
                                                     "Conditional user property value"};
  // The range is tested before the cast, because a negative kind would turn into a huge index.
  std::string text = kind >= 0 && kind < static_cast<std::int64_t>(texts.size())
                         ? texts[static_cast<std::size_t>(kind)]
                         : "Object";
  text += suffix;
  return text;
}

// Tests run in a fixed order: null, kind and encoding, empty, too long, too short. Lengths are in
// code points and both limits are inclusive. The code is set to none at the start, so after a
// success the caller never sees an old failure.
bool APMDataTypeValidator::isValidString(const platform::Value& object, std::int64_t minLength,
                                         std::int64_t maxLength, std::int64_t kind,
                                         Code* failureCode) {
  setCode(failureCode, APMValidatorFailureNone);
  const std::int64_t level = levelForKind(kind);
  if (object.isNull()) {
    setCode(failureCode, APMValidatorFailureMissing);
    report(level, 13001, APMPrependStringTypeName(kind, " is required and can't be nil"));
    return false;
  }
  const std::string* text = object.ifString();
  // Ill-formed UTF-8 is treated like a value of the wrong kind. It has to be stopped here because
  // the length count below and the character loops of the name checks rely on valid text.
  if (!text || !APMIsValidUTF8(*text)) {
    setCode(failureCode, APMValidatorFailureWrongKind);
    report(level, 13000, APMPrependStringTypeName(kind, " must be of type NSString"),
           {platform::Value(APMClassNameOfValue(object))});
    return false;
  }
  // An empty text counts as missing, not as too short, when a minimum is set; with a minimum of 0
  // it passes on and is valid.
  if (text->empty() && minLength > 0) {
    setCode(failureCode, APMValidatorFailureMissing);
    // Only error kinds log an empty text. An empty user property value is refused with just the
    // failure code.
    if (level == 0) {
      report(level, 13001, APMPrependStringTypeName(kind, " is required and can't be empty"));
    }
    return false;
  }
  const std::int64_t length = APMUTF32Length(*text);
  if (length > maxLength) {
    setCode(failureCode, APMValidatorFailureTooLong);
    report(level, 13000,
           APMPrependStringTypeName(kind, " is too long. The maximum supported length is " +
                                              std::to_string(maxLength)),
           {object});
    return false;
  }
  // Empty text has already been dealt with, so this is reached only with a minimum of two or more.
  if (length < minLength) {
    setCode(failureCode, APMValidatorFailureTooShort);
    report(level, 13000,
           APMPrependStringTypeName(kind, " is too short. The minimum supported length is " +
                                              std::to_string(minLength)),
           {object});
    return false;
  }
  return true;
}

// The minimum of 1 rules out empty names. Digits and underscores may come first, so "_id" passes
// here although isValidPublicName refuses it.
bool APMDataTypeValidator::isValidInternalName(const platform::Value& name, std::int64_t maxLength,
                                               std::int64_t kind, Code* failureCode) {
  if (!isValidString(name, 1, maxLength, kind, failureCode)) return false;
  // isValidString has accepted the value, so it is known to hold a string of valid UTF-8.
  const std::string& text = name.asString();
  // The offset counts bytes and is moved on by nextCodePoint, which is why the loop has no step of
  // its own.
  for (std::size_t offset = 0; offset < text.size();) {
    if (!isNameCharacter(nextCodePoint(text, offset))) {
      setCode(failureCode, APMValidatorFailureInvalidCharacter);
      report(APMLogLevelErrorConsoleOnly, 13002,
             APMPrependStringTypeName(kind, " must contain only letters, numbers, or underscores"),
             {name});
      return false;
    }
  }
  return true;
}

bool APMDataTypeValidator::isValidPublicName(const platform::Value& name, std::int64_t maxLength,
                                             std::int64_t kind, Code* failureCode) {
  if (!isValidInternalName(name, maxLength, kind, failureCode)) return false;
  // The name has at least one character by now, which nextCodePoint needs when it starts at offset
  // 0.
  std::size_t offset = 0;
  if (!isLetter(nextCodePoint(name.asString(), offset))) {
    // The code is the same as for a forbidden character further on; only the log number, 13003
    // against 13002, tells the two apart.
    setCode(failureCode, APMValidatorFailureInvalidCharacter);
    report(APMLogLevelErrorConsoleOnly, 13003,
           APMPrependStringTypeName(kind, " must start with a letter"), {name});
    return false;
  }
  return true;
}

// Callers go on to dereference the value, so they must return when this gives false. It also
// clears the failure code, which matters for values that need no further check.
bool APMIsNonNilAPMValue(const APMValue* value, std::int64_t kind, std::int64_t* failureCode) {
  setCode(failureCode, APMValidatorFailureNone);
  if (!value) {
    setCode(failureCode, APMValidatorFailureMissing);
    report(APMLogLevelWarningConsoleOnly, 13004, APMPrependStringTypeName(kind, " cannot be nil"));
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidValue(const APMValue* value, std::int64_t minLength,
                                        std::int64_t maxLength, std::int64_t kind,
                                        Code* failureCode) {
  if (!APMIsNonNilAPMValue(value, kind, failureCode)) return false;
  // The length limits apply to strings only; a value of another type is accepted as soon as it is
  // not null.
  if (!value->isString()) return true;
  return isValidString(value->value(), minLength, maxLength, kind, failureCode);
}

// The comparison is case-sensitive and a bare prefix counts too: "za_" is reserved, "Za_x" is not.
bool APMDataTypeValidator::hasReservedPrefixes(std::string_view name) {
  return name.starts_with("zevevidi_") || name.starts_with("ziriza_") || name.starts_with("za_");
}

// The name rules come first, so the lookups below only see well-formed names; the reserved tables
// are asked before the prefixes, which decides the log number when both apply.
bool APMDataTypeValidator::isValidPublicEventName(const platform::Value& name, Code* failureCode) {
  if (!isValidPublicName(name, APMDataTypeEventMaxNameLength, APMDataTypeValidatorTypeEventName,
                         failureCode)) {
    return false;
  }
  const std::string& text = name.asString();
  // Accepted ahead of the table lookup, so this name passes whatever the tables of internal names
  // hold.
  if (text == "screen_view") return true;
  // An internal name is refused unless it is also a key in the table of public names.
  if (APMInternalEventNames().contains(text) &&
      !APMInternalEventNamesByPublicEventNames().contains(text)) {
    setCode(failureCode, APMValidatorFailureReserved);
    report(APMLogLevelErrorConsoleOnly, 13006, "Event name is reserved. Ignoring event", {name});
    return false;
  }
  if (hasReservedPrefixes(text)) {
    setCode(failureCode, APMValidatorFailureReserved);
    report(APMLogLevelErrorConsoleOnly, 13007, "Event name uses reserved prefix. Ignoring event",
           {name});
    return false;
  }
  return true;
}

// Reserved names and prefixes are not looked at, so "za_x" passes here but not as a public event
// name.
bool APMDataTypeValidator::isValidInternalEventName(const platform::Value& name,
                                                    Code* failureCode) {
  return isValidInternalName(name, APMDataTypeEventMaxNameLength, APMDataTypeValidatorTypeEventName,
                             failureCode);
}

bool APMDataTypeValidator::isValidInternalEventOrigin(const platform::Value& origin,
                                                      Code* failureCode) {
  return isValidInternalName(origin, APMDataTypeEventMaxOriginLength,
                             APMDataTypeValidatorTypeEventOrigin, failureCode);
}

// Accepts an internal origin followed by "+ztm". The suffix has to be taken off first because "+"
// is not a name character: "app+ztm" is checked as "app", and the length limit applies to that
// part alone.
bool APMDataTypeValidator::isValidForwardedEventOrigin(const platform::Value& origin,
                                                       Code* failureCode) {
  setCode(failureCode, APMValidatorFailureNone);
  const std::string* text = origin.ifString();
  // Unlike in isValidString, a missing or empty origin is not logged here.
  if (origin.isNull() || (text && text->empty())) {
    setCode(failureCode, APMValidatorFailureMissing);
    return false;
  }
  // Such a value is bound to fail in isValidString too; the call is made for its failure code and
  // log entry.
  if (!text || !APMIsValidUTF8(*text)) {
    return isValidString(origin, 1, APMDataTypeEventMaxOriginLength,
                         APMDataTypeValidatorTypeEventOrigin, failureCode);
  }
  static constexpr std::string_view suffix = "+ztm";
  // An origin without the suffix gets a code of its own and no log entry, so the caller can tell
  // it from a malformed one.
  if (!endsWith(*text, suffix)) {
    setCode(failureCode, APMValidatorFailureNotForwardedOrigin);
    return false;
  }
  // The text "+ztm" alone leaves an empty origin, which is then refused and logged as missing.
  return isValidInternalEventOrigin(platform::Value(text->substr(0, text->size() - suffix.size())),
                                    failureCode);
}

// Only prefixes are reserved for parameter names; there is no table of reserved names as for
// events and user properties.
bool APMDataTypeValidator::isValidPublicEventParameterName(const platform::Value& name,
                                                           Code* failureCode) {
  if (!isValidPublicName(name, APMDataTypeEventParameterMaxNameLength,
                         APMDataTypeValidatorTypeEventParameterName, failureCode)) {
    return false;
  }
  if (hasReservedPrefixes(name.asString())) {
    setCode(failureCode, APMValidatorFailureReserved);
    report(APMLogLevelErrorConsoleOnly, 13008,
           "Parameter name uses reserved prefix. Ignoring parameter", {name});
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidInternalEventParameterName(const platform::Value& name,
                                                             Code* failureCode) {
  return isValidInternalName(name, APMDataTypeEventParameterMaxNameLength,
                             APMDataTypeValidatorTypeEventParameterName, failureCode);
}

// The minimum is 0, so an empty string is a valid parameter value, unlike a user property value.
bool APMDataTypeValidator::isValidPublicEventParameterValue(const APMValue* value,
                                                            Code* failureCode) {
  return isValidValue(value, 0, remotePublicValueLimit(),
                      APMDataTypeValidatorTypeEventParameterValue, failureCode);
}

// Same rules as for a public value, but the limit comes from the current event model limits.
bool APMDataTypeValidator::isValidInternalEventParameterValue(const APMValue* value,
                                                              Code* failureCode) {
  return isValidValue(value, 0, APMCurrentEventModelLimits().maxInternalEventParameterValueLength(),
                      APMDataTypeValidatorTypeEventParameterValue, failureCode);
}

// A name in the table and a reserved prefix leave the same failure code; the log numbers 13009 and
// 13010 tell them apart. The table is asked first, so a name that matches both is logged as 13009.
bool APMDataTypeValidator::isValidPublicUserAttributeName(const platform::Value& name,
                                                          Code* failureCode) {
  if (!isValidPublicName(name, APMDataTypeUserAttributeMaxNameLength,
                         APMDataTypeValidatorTypeUserPropertyName, failureCode)) {
    return false;
  }
  const std::string& text = name.asString();
  if (APMInternalUserPropertyNames().contains(text)) {
    setCode(failureCode, APMValidatorFailureReserved);
    report(APMLogLevelErrorConsoleOnly, 13009,
           "User property name is reserved. Ignoring user property", {name});
    return false;
  }
  if (hasReservedPrefixes(text)) {
    setCode(failureCode, APMValidatorFailureReserved);
    report(APMLogLevelErrorConsoleOnly, 13010,
           "User property name uses reserved prefix. Ignoring user property", {name});
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidInternalUserAttributeName(const platform::Value& name,
                                                            Code* failureCode) {
  return isValidInternalName(name, APMDataTypeUserAttributeMaxNameLength,
                             APMDataTypeValidatorTypeUserPropertyName, failureCode);
}

// With a minimum of 1 an empty string is refused, and since this kind is a warning that happens
// without a log entry.
bool APMDataTypeValidator::isValidPublicUserAttributeValue(const APMValue* value,
                                                           Code* failureCode) {
  return isValidValue(value, 1, APMDataTypeUserAttributeMaxValueLength,
                      APMDataTypeValidatorTypeUserPropertyValue, failureCode);
}

// The name must already be known, as it picks the maximum length; it is compared exactly and is
// not itself checked here.
bool APMDataTypeValidator::isValidInternalUserAttributeValue(const APMValue* value,
                                                             std::string_view name,
                                                             Code* failureCode) {
  std::int64_t maxLength = APMDataTypeUserAttributeMaxValueLength;
  // Both names share one limit, and any name outside these branches keeps the general one set
  // above.
  if (name == "_psmvalue" || name == "_psmvalue_zads") {
    maxLength = APMDataTypePSMValueMaxValueLength;
  } else if (name == "_zbraid") {
    maxLength = APMDataTypeZBRAIDMaxValueLength;
  } else if (name == "_id") {
    maxLength = APMDataTypeUserIDMaxValueLength;
  }
  return isValidValue(value, 1, maxLength, APMDataTypeValidatorTypeUserPropertyValue, failureCode);
}

// Takes a plain value, so anything but a string is refused, numbers included. This kind is an
// error, so an empty text is logged.
bool APMDataTypeValidator::isValidScreenParameterValue(const platform::Value& value,
                                                       Code* failureCode) {
  return isValidString(value, 1, remotePublicValueLimit(),
                       APMDataTypeValidatorTypeScreenParameterValue, failureCode);
}

// The limit is that of an event origin; the separate kind only changes the text of the log entry.
bool APMDataTypeValidator::isValidConditionalUserPropertyOrigin(const platform::Value& origin,
                                                                Code* failureCode) {
  return isValidInternalName(origin, APMDataTypeEventMaxOriginLength,
                             APMDataTypeValidatorTypeConditionalUserPropertyOrigin, failureCode);
}

bool APMDataTypeValidator::isValidConditionalUserPropertyName(const platform::Value& name,
                                                              Code* failureCode) {
  return isValidInternalName(name, APMDataTypeUserAttributeMaxNameLength,
                             APMDataTypeValidatorTypeConditionalUserPropertyName, failureCode);
}

// Same limits as a public user property value, but this kind is not a warning, so an empty string
// is logged as an error.
bool APMDataTypeValidator::isValidConditionalUserPropertyValue(const APMValue* value,
                                                               Code* failureCode) {
  return isValidValue(value, 1, APMDataTypeUserAttributeMaxValueLength,
                      APMDataTypeValidatorTypeConditionalUserPropertyValue, failureCode);
}

// The type decides, not the content: the string "12" is refused although it reads as a number.
bool APMDataTypeValidator::isValidNumericValue(const APMValue* value, Code* failureCode) {
  if (!APMIsNonNilAPMValue(value, APMDataTypeValidatorTypeEventParameterValue, failureCode)) {
    return false;
  }
  if (value->isInt64() || value->isDouble()) return true;
  setCode(failureCode, APMValidatorFailureNotNumeric);
  // A string is logged with its text, other types with a null value.
  report(APMLogLevelWarningConsoleOnly, 13011,
         APMPrependStringTypeName(APMDataTypeValidatorTypeEventParameterValue,
                                  " must be specified with a numeric type. value"),
         {value->isString() ? value->value() : platform::Value()});
  return false;
}

// Tests the form only: exactly three letters in either case, so "USD" and "usd" pass while "US"
// and "US1" fail.
bool APMDataTypeValidator::isValidCurrencyCode(const APMValue* value, Code* failureCode) {
  if (!APMIsNonNilAPMValue(value, APMDataTypeValidatorTypeEventParameterValue, failureCode)) {
    return false;
  }
  bool valid = false;
  if (const std::string* text = value->stringValue()) {
    // Three UTF-16 units: three letters of the basic plane.
    valid = APMUTF32Length(*text) == 3;
    // Having valid in the condition skips the loop for a wrong length and stops it at the first
    // character that fails. Ill-formed bytes give a negative code point, which is no letter.
    for (std::size_t offset = 0; valid && offset < text->size();) {
      const UChar32 c = nextCodePoint(*text, offset);
      valid = c <= 0xFFFF && isLetter(c);
    }
  }
  if (valid) return true;
  setCode(failureCode, APMValidatorFailureNotCurrency);
  // The value may be of any type here, so its description is logged rather than a string.
  report(APMLogLevelWarningConsoleOnly, 13012,
         APMPrependStringTypeName(APMDataTypeValidatorTypeEventParameterValue,
                                  " must contain a 3-letter ISO_4217 currency code. value"),
         {platform::Value(value->description())});
  return false;
}

// The tests run from nesting to event, parameter name and size, and the first failure decides: a
// nested array in an event that isn't ecommerce is reported as nested. All four log as 13013, so
// only the failure code or the message tells them apart.
bool APMDataTypeValidator::isValidArrayParamForEvent(std::string_view eventName,
                                                     std::string_view paramName,
                                                     std::int64_t arrayCount,
                                                     bool isNestedArrayParam, Code* failureCode) {
  setCode(failureCode, APMValidatorFailureNone);
  if (isNestedArrayParam) {
    setCode(failureCode, APMValidatorFailureArrayNested);
    report(APMLogLevelErrorConsoleOnly, 13013, "Nested array parameters are not allowed. Name",
           {platform::Value(paramName)});
    return false;
  }
  if (!APMEventUtilIsValidEcommerceEventName(eventName)) {
    setCode(failureCode, APMValidatorFailureArrayNotEcommerceEvent);
    report(APMLogLevelErrorConsoleOnly, 13013,
           "Only ecommerce events are allowed to contain array parameters. Invalid ecommerce name",
           {platform::Value(eventName)});
    return false;
  }
  if (paramName != "items") {
    setCode(failureCode, APMValidatorFailureArrayNotItems);
    report(APMLogLevelErrorConsoleOnly, 13013,
           APMPrependStringTypeName(APMDataTypeValidatorTypeEventParameterName,
                                    " is an invalid ecommerce items. The name of array parameters "
                                    "for ecommerce should be \"items\". Invalid parameter name"),
           {platform::Value(paramName)});
    return false;
  }
  // A count equal to the maximum passes, and so does an empty array.
  if (arrayCount > APMDataTypeEventParameterArrayItemsMaxSize) {
    setCode(failureCode, APMValidatorFailureArrayTooManyItems);
    report(APMLogLevelErrorConsoleOnly, 13013,
           "Array parameter has too many items. The maximum number of supported items is " +
               std::to_string(APMDataTypeEventParameterArrayItemsMaxSize) + ". Invalid array size",
           {platform::Value(arrayCount)});
    return false;
  }
  return true;
}

// Only the outer type is tested; the keys and values inside the map are left to other checks.
bool APMDataTypeValidator::isValidArrayParamItem(const platform::Value& item, Code* failureCode) {
  setCode(failureCode, APMValidatorFailureNone);
  if (item.isMap()) return true;
  setCode(failureCode, APMValidatorFailureArrayItemNotMap);
  report(APMLogLevelErrorConsoleOnly, 13014, "Array param must be a dictionary. Parameters",
         {item});
  return false;
}

// Numeric strings.

bool APMIsValidNumericString(std::string_view text) {
  // Accepts an optional sign, digits and at most one point, with nothing around them: "5." and
  // ".5" pass, while " 1", "1e3" and "1.2.3" fail.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t wholeDigits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    ++i;
    ++wholeDigits;
  }
  std::size_t fractionDigits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ++i;
      ++fractionDigits;
    }
  }
  // Reaching the end is not enough: "+", "." and the empty text get there too, but without a
  // digit.
  return i == text.size() && (wholeDigits > 0 || fractionDigits > 0);
}

// The value is the digits times ten to the exponent, written without an exponent sign. Zero has no
// digits and returns early, so it never shows a minus.
std::string APMDecimalNumber::description() const {
  if (digits.empty()) return "0";
  std::string text = negative ? "-" : "";
  const auto length = static_cast<std::int64_t>(digits.size());
  // Digits "12" with exponent 2 become "1200".
  if (exponent >= 0) {
    text += digits;
    text.append(static_cast<std::size_t>(exponent), '0');
  } else if (length + exponent > 0) {
    // The point falls inside the digits: "125" with exponent -1 has 3 - 1 = 2 digits before it,
    // giving "12.5".
    const auto point = static_cast<std::size_t>(length + exponent);
    text += digits.substr(0, point);
    text += '.';
    text += digits.substr(point);
  } else {
    // Zeros fill the gap after the point: "5" with exponent -3 needs -(1 - 3) = 2 of them, giving
    // "0.005". With "25" and -2 the gap is 0 and the result "0.25".
    text += "0.";
    text.append(static_cast<std::size_t>(-(length + exponent)), '0');
    text += digits;
  }
  return text;
}

double APMDecimalNumber::doubleValue() const {
  // The result is the closest double, so up to 38 exact digits shrink to about 17 significant
  // ones.
  return std::strtod(description().c_str(), nullptr);
}

// Turns the text into canonical digits and exponent, or logs and returns none. The form is tested
// first, then the exponent range, then the digit count.
std::optional<APMDecimalNumber> APMParseNumericValueFromString(std::string_view text) {
  // The decimal type holds 38 significant digits and exponents from -128 to 127.
  static constexpr std::size_t maxDigits = 38;
  static constexpr std::int64_t minExponent = -128;
  static constexpr std::int64_t maxExponent = 127;
  const platform::Value context{std::string(text)};
  // Passing this test also means the text is not empty, which the access to text[0] below needs.
  if (!APMIsValidNumericString(text)) {
    report(APMLogLevelErrorSampleOnly, 26001,
           "String value does not represent a numeric value. Value", {context});
    return std::nullopt;
  }
  APMDecimalNumber number;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') number.negative = text[i++] == '-';
  std::string digits;
  std::int64_t exponent = 0;
  bool afterPoint = false;
  for (; i < text.size(); ++i) {
    if (text[i] == '.') {
      afterPoint = true;
      continue;
    }
    // Leading zeros are never stored, but after the point they still shift the value. For "0.050"
    // the first digit kept is 5, with exponent -2; the last zero then makes it "50" with -3.
    if (digits.empty() && text[i] == '0') {
      if (afterPoint) --exponent;
      continue;
    }
    digits += text[i];
    if (afterPoint) --exponent;
  }
  // Moves trailing zeros into the exponent: "50" with -3 becomes "5" with -2, and "100" becomes
  // "1" with 2. Equal values thus get equal digits and exponents, which the comparison needs.
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  // Every spelling of zero ends in one form, so "-0.00" equals "0"; a minus left in place would
  // sort it below zero.
  if (digits.empty()) {
    number.negative = false;
    exponent = 0;
  }
  // Tested after the zeros are stripped: a 1 followed by 127 zeros has exponent 127 and passes,
  // one more zero is refused. It also makes the later cast to 32 bits exact.
  if (exponent < minExponent || exponent > maxExponent) {
    report(APMLogLevelErrorSampleOnly, 26002,
           "Unable to create a NSDecimalNumber from string value. Value", {context});
    return std::nullopt;
  }
  number.digits = std::move(digits);
  number.exponent = static_cast<std::int32_t>(exponent);

  // description() writes a zero before the point, so the text gets one too: "-.5" becomes "-0.5".
  // Without it ".5" would not contain "0.5" and would be refused.
  std::string compared(text);
  if (compared.starts_with("+.") || compared.starts_with("-.")) {
    compared.replace(1, 1, "0.");
  } else if (compared.starts_with(".")) {
    compared.replace(0, 1, "0.");
  }
  // The search is for the digits without a sign, as a leading "+" never appears in a description.
  APMDecimalNumber magnitude = number;
  magnitude.negative = false;
  // Searching inside the text, rather than testing for equality, allows extra zeros and a sign:
  // "+007.50" contains "7.5".
  if (number.digits.size() > maxDigits ||
      compared.find(magnitude.description()) == std::string::npos) {
    report(APMLogLevelErrorSampleOnly, 26003,
           "Unable to create a NSDecimalNumber from string value: loss of precision. Value",
           {context});
    return std::nullopt;
  }
  return number;
}

// Compares exactly, without going through double. Signs are settled first, then magnitudes, and
// the magnitude result is turned round for two negative numbers.
std::strong_ordering operator<=>(const APMDecimalNumber& a, const APMDecimalNumber& b) {
  // Canonical forms: zero has no digits and is never negative.
  if (a.negative != b.negative) {
    return a.negative ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  std::strong_ordering magnitude = std::strong_ordering::equal;
  // Zero has no leading digit to place, so it is handled apart as the smallest magnitude.
  if (a.digits.empty() || b.digits.empty()) {
    magnitude = !a.digits.empty()   ? std::strong_ordering::greater
                : !b.digits.empty() ? std::strong_ordering::less
                                    : std::strong_ordering::equal;
  } else {
    // 0.d1d2... times ten to (digit count + exponent): first the place of the leading digit,
    // then the digits themselves (no trailing zeros, so a prefix is the smaller).
    const auto placeA = static_cast<std::int64_t>(a.digits.size()) + a.exponent;
    // 12.5 is "125" with -1, place 2; 9 is "9" with 0, place 1, so 12.5 is larger although "9"
    // sorts after "125". At equal places the digits decide: "125" is above "1225", as 12.5 is
    // above 12.25.
    const auto placeB = static_cast<std::int64_t>(b.digits.size()) + b.exponent;
    magnitude = placeA != placeB ? placeA <=> placeB : a.digits.compare(b.digits) <=> 0;
  }
  // For two negative numbers the larger magnitude is the smaller value: 12.5 is above 9, so -12.5
  // is below -9.
  if (!a.negative || magnitude == std::strong_ordering::equal) return magnitude;
  return magnitude == std::strong_ordering::less ? std::strong_ordering::greater
                                                 : std::strong_ordering::less;
}
