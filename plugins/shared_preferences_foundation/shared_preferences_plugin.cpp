/*
 * Carries out the preferences calls that arrive over the channels. Writes from both classes go
 * through store, which checks the value before handing it to Preferences and turns a failed write
 * into a PigeonError. Bulk reads from both go through getAllPrefs, which reads the persisted
 * domain, applies the allow-list and drops values of unusable kinds; the legacy class then filters
 * by prefix. In the current class, getUserDefaults resolves the options to a Preferences object
 * and throws when the suite is refused.
 */
#include "plugins/shared_preferences_foundation/shared_preferences_plugin.h"

#include <algorithm>

#include "platform/core/error.h"
#include "platform/foundation/foundation_errors.h"
#include "platform/foundation/preferences.h"
#include "plugins/pigeon/pigeon_error.h"

namespace shared_preferences {

using platform::Preferences;
using platform::Value;
using platform::ValueKind;
using platform::ValueMap;

bool isTypeCompatible(const Value& value) {
  switch (value.kind()) {
  case ValueKind::Bool:
  case ValueKind::Int:
  case ValueKind::Double:
  case ValueKind::String:
    return true;
  case ValueKind::List:
    // Recurses into nested lists: [1, ["a"]] passes, a list holding one date fails, and an empty
    // list passes because all_of is true for no items.
    return std::all_of(value.asList().begin(), value.asList().end(), isTypeCompatible);
  default:
    return false;
  }
}

namespace {

// Why the preferences cannot hold `value`, or none when they can: property-list values only
// (booleans, numbers, strings, dates, lists, and maps keyed by strings), with no null inside.
std::optional<std::string> unstorableReason(const Value& value) {
  // Accepts more than isTypeCompatible does: dates and maps can be stored, yet the plugin's reads
  // leave them out. The search stops at the first problem found.
  switch (value.kind()) {
  case ValueKind::Bool:
  case ValueKind::Int:
  case ValueKind::Double:
  case ValueKind::String:
  case ValueKind::Date:
    return std::nullopt;
  case ValueKind::List:
    for (const Value& item : value.asList()) {
      // Tested before the recursion so that the reason names the list; the recursive call would
      // only say that the value is null.
      if (item.isNull()) return std::string("a list holds null");
      if (auto reason = unstorableReason(item)) return reason;
    }
    return std::nullopt;
  case ValueKind::Map:
    for (const auto& [k, v] : value.asMap()) {
      if (!k.isString()) return std::string("a map has a key that is not a string");
      if (v.isNull()) return std::string("a map holds null");
      if (auto reason = unstorableReason(v)) return reason;
    }
    return std::nullopt;
  case ValueKind::Null:
    return std::string("the value is null");
  default:
    return std::string("values of kind ") + platform::valueKindName(value.kind()) +
           " cannot be stored";
  }
}

void store(Preferences& preferences, const std::string& key, const Value& value) {
  // Checked before setObject is called, so a refused value leaves the key's earlier value in
  // place.
  if (auto reason = unstorableReason(value)) {
    throw pigeon::PigeonError("invalid-arguments",
                              "The value for key '" + key + "' cannot be stored: " + *reason,
                              Value());
  }
  platform::ErrorPtr error;
  if (!preferences.setObject(key, value, &error)) {
    // `error` may be null here; such a failure is reported as write-failed without a description.
    if (error && error->code == platform::kPropertyListWriteInvalidError) {
      // Refused outright (too large): nothing was kept, and sending it again will not help.
      throw pigeon::PigeonError("invalid-arguments",
                                "The value for key '" + key +
                                    "' cannot be stored: " + error->localizedDescription(),
                                Value());
    }
    // The store keeps the value and retries, but the caller must not be told it is saved.
    throw pigeon::PigeonError("write-failed",
                              "The value for key '" + key + "' could not be written" +
                                  (error ? ": " + error->localizedDescription() : std::string()),
                              Value());
  }
}

}  // namespace

void SharedPreferencesPlugin::registerWith(const flutter::PluginRegistrarPtr& registrar) {
  // The interface name is part of each channel name, so "clear" and "getAll" can exist in both
  // sets without clashing.
  UserDefaultsApiSetup::setUp(registrar->messenger(), std::make_shared<SharedPreferencesPlugin>());
  LegacyUserDefaultsApiSetup::setUp(registrar->messenger(),
                                    std::make_shared<LegacySharedPreferencesPlugin>());
}

std::shared_ptr<Preferences>
SharedPreferencesPlugin::getUserDefaults(const SharedPreferencesPigeonOptions& options) {
  auto preferences = Preferences::withSuiteName(options.suiteName.value_or(std::string()));
  // Turning null into an exception here lets callers dereference the result without a check.
  if (!preferences) {
    throw pigeon::PigeonError("Argument Error",
                              "The provided Suite Name '" + options.suiteName.value_or("") +
                                  "' does not exist",
                              Value(""));
  }
  return preferences;
}

ValueMap SharedPreferencesPlugin::getAllPrefs(const AllowList& allowList,
                                              const SharedPreferencesPigeonOptions& options) {
  // The domain is read by name to get persisted entries only; registered defaults, which getValue
  // can find, are not among them.
  std::string domain = options.suiteName ? *options.suiteName : Preferences::applicationDomain();
  if (domain.empty()) return {};
  // Resolved before the read so that a refused suite throws instead of looking like an empty one.
  auto preferences = getUserDefaults(options);
  auto persisted = preferences->persistentDomainForName(domain);
  if (!persisted) return {};
  ValueMap result;
  for (const auto& [key, value] : *persisted) {
    if (allowList) {
      // With allow-list ["a", "b"] and stored keys a and c, only a passes. The list is searched
      // from the start for each stored key, so long lists cost time on large domains.
      if (!key.isString() ||
          std::find(allowList->begin(), allowList->end(), key.asString()) == allowList->end()) {
        continue;
      }
    }
    if (isTypeCompatible(value)) result.emplace(key, value);
  }
  return result;
}

void SharedPreferencesPlugin::set(const std::string& key, const Value& value,
                                  const SharedPreferencesPigeonOptions& options) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  // The suite is resolved before the value is checked, so when both are bad the caller gets the
  // suite error.
  auto preferences = getUserDefaults(options);
  store(*preferences, key, value);
}

void SharedPreferencesPlugin::clear(const AllowList& allowList,
                                    const SharedPreferencesPigeonOptions& options) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  auto preferences = getUserDefaults(options);
  if (allowList) {
    // Named keys are removed whatever the kind of their value, including those that reads skip.
    for (const auto& key : *allowList)
      preferences->removeObjectForKey(key);
    return;
  }
  // No kind filter here either, so stored dates and maps go too. Entries are removed during the
  // walk, so the map being walked must be separate from the store's own.
  for (const auto& [key, value] : preferences->dictionaryRepresentation()) {
    if (key.isString()) preferences->removeObjectForKey(key.asString());
  }
}

ValueMap SharedPreferencesPlugin::getAll(const AllowList& allowList,
                                         const SharedPreferencesPigeonOptions& options) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  return getAllPrefs(allowList, options);
}

std::optional<Value>
SharedPreferencesPlugin::getValue(const std::string& key,
                                  const SharedPreferencesPigeonOptions& options) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  auto preferences = getUserDefaults(options);
  Value value = preferences->objectForKey(key);
  // Null stands for a missing key, and an unusable kind is treated the same way.
  if (value.isNull() || !isTypeCompatible(value)) return std::nullopt;
  return value;
}

std::vector<std::string>
SharedPreferencesPlugin::getKeys(const AllowList& allowList,
                                 const SharedPreferencesPigeonOptions& options) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  std::vector<std::string> keys;
  // Built on getAllPrefs, so a key whose value is of an unusable kind is not listed.
  for (const auto& [key, value] : getAllPrefs(allowList, options)) {
    if (key.isString()) keys.push_back(key.asString());
  }
  return keys;
}

// ---------------------------------------------------------------------------------------------
// Legacy interface: always the application's own preferences.

void LegacySharedPreferencesPlugin::remove(const std::string& key) {
  Preferences::standard()->removeObjectForKey(key);
}

void LegacySharedPreferencesPlugin::setBool(const std::string& key, bool value) {
  // A boolean always passes the value check; going through store still matters because it reports
  // a failed write.
  store(*Preferences::standard(), key, Value(value));
}

void LegacySharedPreferencesPlugin::setDouble(const std::string& key, double value) {
  store(*Preferences::standard(), key, Value(value));
}

void LegacySharedPreferencesPlugin::setValue(const std::string& key, const Value& value) {
  store(*Preferences::standard(), key, value);
}

ValueMap LegacySharedPreferencesPlugin::getAll(const std::string& prefix,
                                               const AllowList& allowList) {
  ValueMap result;
  for (auto& [key, value] :
       SharedPreferencesPlugin::getAllPrefs(allowList, SharedPreferencesPigeonOptions())) {
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test: "flutter." accepts "flutter.b" but not "my.flutter.b". The allow-list has already been
    // applied, so a key must satisfy both.
    if (key.isString() && key.asString().rfind(prefix, 0) == 0) result.emplace(key, value);
  }
  return result;
}

bool LegacySharedPreferencesPlugin::clear(const std::string& prefix, const AllowList& allowList) {
  auto preferences = Preferences::standard();
  // Removes just what getAll returns, so values of unusable kinds stay, unlike in the current
  // interface's clear. Those keys are known to be strings, hence no check before asString.
  for (const auto& [key, value] : getAll(prefix, allowList)) {
    preferences->removeObjectForKey(key.asString());
  }
  // The result is true even when no key matched.
  return true;
}

}  // namespace shared_preferences
