/*
 * Converts between plain values and Flag messages. APMEFlagWithName checks a name and a value and
 * writes the value into one typed field; APMEValueFromFlagProto looks through the typed fields and
 * returns the first one present. The round trip keeps integers, doubles and strings, but a boolean
 * comes back as an integer.
 */
#include "measurement/experiments/apme_flag.h"

#include "measurement/experiments/apme_manager.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/storage/apm_log_levels.h"

namespace {

namespace field = apmpb_field::Flag;

// The kind of a value as a class name, for the diagnostics' contexts.
std::string kindName(const platform::Value& value) {
  if (value.isNull()) return "nil";
  if (value.isBool() || value.isInt() || value.isDouble()) return "NSNumber";
  if (value.isString()) return "NSString";
  if (value.isBytes()) return "NSData";
  if (value.isList()) return "NSArray";
  if (value.isMap()) return "NSDictionary";
  if (value.isDate()) return "NSDate";
  // The pointer is tested as well as the kind, so an object value holding null falls through to
  // the general name instead of being dereferenced.
  if (const auto object = value.ifObject(); object && *object) return (*object)->className();
  return "NSObject";
}

}  // namespace

// Refuses bad input with a report and null, the name before the value, so one call reports at most
// one problem. The reports carry the kind of the refused argument, not its content.
std::shared_ptr<APMPBFlag> APMEFlagWithName(const platform::Value& name,
                                            const platform::Value& value) {
  const auto monitor = APMEManager::monitor();
  if (name.isNull()) {
    monitor->logWithLevel(APMLogLevelErrorConsoleAndSample, 850000, "Flag name must not be nil");
    return nullptr;
  }
  const std::string* text = name.ifString();
  if (!text) {
    monitor->logWithLevel(APMLogLevelErrorConsoleAndSample, 850001, "Flag name must be a string",
                          {platform::Value(kindName(name))});
    return nullptr;
  }
  // Lets through just the four kinds handled below. The final else calls asInt() without a test
  // and relies on this.
  if (!(value.isBool() || value.isInt() || value.isDouble() || value.isString())) {
    monitor->logWithLevel(APMLogLevelErrorConsoleAndSample, 850002, "Flag value is invalid",
                          {platform::Value(kindName(value))});
    return nullptr;
  }
  auto flag = APMPBFlag::initWithMessageInfo();
  if (!flag) return nullptr;
  NANOSetString(flag.get(), field::kName, *text);
  if (const std::string* string = value.ifString()) {
    NANOSetString(flag.get(), field::kStringValue, *string);
  } else if (value.isDouble()) {
    NANOSetDouble(flag.get(), field::kDoubleValue, value.asDouble());
  } else if (value.isBool()) {
    // Booleans go into the integer field: true is stored as 1, and APMEValueFromFlagProto returns
    // the integer 1 for it.
    NANOSetInt64(flag.get(), field::kIntValue, value.asBool() ? 1 : 0);
  } else {
    NANOSetInt64(flag.get(), field::kIntValue, value.asInt());
  }
  return flag;
}

// The order of the tests decides when a message has several value fields set: integer, double,
// string, then boolean. A null flag or one without a value gives a null value.
platform::Value APMEValueFromFlagProto(const APMPBFlag* flag) {
  if (!flag) return {};
  if (NANOHasField(flag, field::kIntValue)) {
    return platform::Value(static_cast<std::int64_t>(NANOGetInt64(flag, field::kIntValue)));
  }
  if (NANOHasField(flag, field::kDoubleValue))
    return platform::Value(NANOGetDouble(flag, field::kDoubleValue));
  if (NANOHasField(flag, field::kStringValue)) {
    // A string field that yields no text does not end the search; the boolean field is still
    // tried.
    if (auto text = NANOGetString(flag, field::kStringValue)) return platform::Value(*text);
  }
  // APMEFlagWithName never writes this field, so it matters for messages built elsewhere.
  if (NANOHasField(flag, field::kBoolValue))
    return platform::Value(NANOGetBool(flag, field::kBoolValue));
  return {};
}
