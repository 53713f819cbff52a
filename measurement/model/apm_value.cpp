/*
 * Makes typed values from loose platform values and reads them back. Values from callers pass
 * through a checked conversion that reports what it refuses, while stored ones are matched by kind
 * alone. Each value keeps its type tag beside the platform value, and the factories set the two to
 * agree, which the typed readers depend on. The helpers at the end give number text and the class
 * names used in the reports.
 */
#include "measurement/model/apm_value.h"

#include <charconv>

#include "measurement/model/apm_utilities.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"

std::optional<APMValue> APMValue::valueFromObject(const platform::Value& object, bool allowArray) {
  if (const auto* text = object.ifString()) {
    // Text that is not UTF-8 leaves the chain here and reaches the unsupported-value report below,
    // where it is named "NSData".
    if (APMIsValidUTF8(*text)) return APMValue(APMValueTypeString, object);
  } else if (object.isInt()) {
    return APMValue(APMValueTypeInt64, object);
  } else if (object.isDouble()) {
    return APMValue(APMValueTypeDouble, object);
  } else if (const auto* flag = object.ifBool()) {
    // A channel boolean is a number to the measurement core.
    return APMValue(static_cast<std::int64_t>(*flag ? 1 : 0));
  } else if (object.isList() && allowArray) {
    // When arrays are not allowed, a list falls through to the report as "NSArray".
    return APMValue(APMValueTypeArray, object);
  }
  // Only failures get this far. Null has its own message, as there is no class worth naming.
  if (object.isNull()) {
    APMProcessMonitor()->logWithLevel(APMLogLevelErrorConsoleOnly, 35000,
                                      "Cannot create Value type with nil value");
  } else {
    APMProcessMonitor()->logWithLevel(APMLogLevelErrorConsoleOnly, 35001,
                                      "Cannot create Value type with unsupported value. The Value "
                                      "has to be NSNumber, NSString or NSArray (if supported). "
                                      "Value",
                                      {platform::Value(APMClassNameOfValue(object))});
  }
  return std::nullopt;
}

// Unlike valueFromObject, this neither checks UTF-8 nor reports, and it takes lists without a
// flag. A stored boolean gives none; valueFromObject turns booleans into integers before they are
// held.
std::optional<APMValue> APMValue::fromStored(const platform::Value& stored) {
  switch (stored.kind()) {
  case platform::ValueKind::Int:
    return APMValue(APMValueTypeInt64, stored);
  case platform::ValueKind::Double:
    return APMValue(APMValueTypeDouble, stored);
  case platform::ValueKind::String:
    return APMValue(APMValueTypeString, stored);
  case platform::ValueKind::List:
    return APMValue(APMValueTypeArray, stored);
  default:
    return std::nullopt;
  }
}

std::optional<APMValue> APMValue::initWithString(std::string text) {
  if (!APMIsValidUTF8(text)) {
    // Only text that failed the UTF-8 check gets here, so the class name reported is "NSData".
    APMProcessMonitor()->logWithLevel(
        APMLogLevelErrorConsoleOnly, 35003,
        "Cannot create String value with non-string value. Value",
        {platform::Value(APMClassNameOfValue(platform::Value(text)))});
    return std::nullopt;
  }
  return APMValue(APMValueTypeString, platform::Value(std::move(text)));
}

APMValue APMValue::initWithArray(platform::ValueList items) {
  return APMValue(APMValueTypeArray, platform::Value(std::move(items)));
}

// Nothing is converted: a value that holds no double reads as 0, which looks the same as a real 0.
// Check valueType() first, as protoUserAttribute does.
double APMValue::doubleValue() const {
  const double* number = value_.ifDouble();
  return number ? *number : 0;
}

std::int64_t APMValue::int64Value() const {
  const std::int64_t* number = value_.ifInt();
  return number ? *number : 0;
}

// Null when no string is held. protoUserAttribute dereferences the result only under
// APMValueTypeString, the tag the factories here give to strings.
const std::string* APMValue::stringValue() const {
  return value_.ifString();
}

const platform::ValueList* APMValue::arrayValue() const {
  return value_.ifList();
}

std::string APMValue::description() const {
  if (const auto* text = value_.ifString()) return *text;
  if (value_.isNumber()) return APMNumberDescription(value_);
  return value_.debugString();
}

std::size_t APMValue::hash() const {
  // The multiplication binds before the XOR, so the tag is scaled and then mixed into the hash of
  // the content.
  return static_cast<std::size_t>(type_) * 31 ^ value_.hash();
}

std::string APMNumberDescription(const platform::Value& number) {
  if (const auto* integer = number.ifInt()) return std::to_string(*integer);
  if (const auto* real = number.ifDouble()) {
    char buffer[64];
    // Writes the shortest text that reads back as the same double, so 0.1 gives "0.1" and 1.0
    // gives "1", just like the integer 1. The buffer is ample for that form.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, *real);
    return std::string(buffer, result.ptr);
  }
  return number.debugString();
}

std::string APMClassNameOfValue(const platform::Value& value) {
  switch (value.kind()) {
  case platform::ValueKind::Null:
    return "nil";
  case platform::ValueKind::Bool:
  // Booleans, integers and doubles share one name, so a report cannot tell them apart.
  case platform::ValueKind::Int:
  case platform::ValueKind::Double:
    return "NSNumber";
  case platform::ValueKind::String:
    // Only text that is not UTF-8 is asked about: it is bytes to us.
    return APMIsValidUTF8(value.asString()) ? "NSString" : "NSData";
  case platform::ValueKind::Bytes:
    return "NSData";
  case platform::ValueKind::List:
  case platform::ValueKind::Int32List:
  case platform::ValueKind::Int64List:
  case platform::ValueKind::Float32List:
  case platform::ValueKind::Float64List:
    return "NSArray";
  case platform::ValueKind::Map:
    return "NSDictionary";
  case platform::ValueKind::Date:
    return "NSDate";
  case platform::ValueKind::Error:
    return "NSError";
  case platform::ValueKind::Object:
    // An object value may hold a null pointer, which is named like a null value.
    return value.asObject() ? value.asObject()->className() : "nil";
  }
  // Reached only by a kind that has no case above.
  return "NSObject";
}
