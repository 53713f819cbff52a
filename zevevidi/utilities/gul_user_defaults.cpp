/*
 * Checks keys and values before handing them to the shared preferences object, which does the
 * storing and the number conversion. Reads go through checkedKeyForReading, and an invalid key
 * gives a null, zero, false or empty result. Writes, including removal and the typed setters, end
 * in setObject, so its key check, null handling and value check apply to them alike. The wrapper
 * keeps no values itself, so wrappers over one preferences object see the same data.
 */
#include "zevevidi/utilities/gul_user_defaults.h"

#include <mutex>

#include "platform/foundation/preferences.h"
#include "platform/foundation/property_list.h"
#include "zevevidi/utilities/gul_logger.h"

namespace {

constexpr const char* kGetCategory = "<ZirizaUtilities>";
constexpr const char* kSetCategory = "[ZirizaUtilities/UserDefaults]";

// The key's text when it is a valid key: a string of at least one character.
const std::string* validKey(const platform::Value& key) {
  const std::string* text = key.ifString();
  return (text && !text->empty()) ? text : nullptr;
}

const std::string* checkedKeyForReading(const platform::Value& key) {
  const std::string* text = validKey(key);
  if (!text) {
    GULOSLogWarning(kGULLogSubsystem, kGetCategory, false, "I-GUL000001",
                    "Cannot get object for invalid user default key.");
  }
  return text;
}

}  // namespace

GULUserDefaults::GULUserDefaults(std::shared_ptr<platform::Preferences> userDefaults)
    : userDefaults_(std::move(userDefaults)) {}

std::shared_ptr<GULUserDefaults> GULUserDefaults::standardUserDefaults() {
  // One shared wrapper per shared preferences object, so a test that swaps the preferences
  // store is seen here as well. Never destroyed: a queue's thread may ask for it while the
  // process ends.
  static auto* const mutex = new std::mutex();
  // Starts as an empty pointer; the first call fills it under the lock.
  static auto* const shared = new std::shared_ptr<GULUserDefaults>();
  auto preferences = platform::Preferences::standard();
  std::lock_guard lock(*mutex);
  // Comparing and replacing happen under one lock, so two threads cannot each create a wrapper for
  // the same preferences object. A caller still holding a replaced wrapper goes on using the old
  // preferences.
  if (!*shared || (*shared)->userDefaults_ != preferences) {
    *shared = std::make_shared<GULUserDefaults>(std::move(preferences));
  }
  // The returned copy is made before the lock is released, so it cannot race with a replacement.
  return *shared;
}

std::shared_ptr<GULUserDefaults> GULUserDefaults::init() {
  return std::make_shared<GULUserDefaults>(platform::Preferences::standard());
}

std::shared_ptr<GULUserDefaults>
GULUserDefaults::initWithSuiteName(std::optional<std::string> suiteName) {
  if (!suiteName || suiteName->empty()) return init();
  auto preferences = platform::Preferences::withSuiteName(*suiteName);
  // The methods use userDefaults_ without checking it, so a refused suite must not become a
  // wrapper around null.
  if (!preferences) return nullptr;
  return std::make_shared<GULUserDefaults>(std::move(preferences));
}

platform::Value GULUserDefaults::objectForKey(const platform::Value& key) const {
  const std::string* text = checkedKeyForReading(key);
  return text ? userDefaults_->objectForKey(*text) : platform::Value();
}

void GULUserDefaults::setObject(const platform::Value& object, const platform::Value& key) {
  const std::string* text = validKey(key);
  if (!text) {
    GULOSLogWarning(kGULLogSubsystem, kSetCategory, false, "I-GUL000002",
                    "Cannot set object for invalid user default key.");
    return;
  }
  // Comes after the key check and before the value check: null with an invalid key logs
  // I-GUL000002 and removes nothing, while null with a valid key is never reported as an
  // unsupported value.
  if (object.isNull()) {
    userDefaults_->removeObjectForKey(*text);
    return;
  }
  // The whole value is checked, nested elements included: a list holding an unsupported
  // element cannot be stored any more than the element itself.
  if (!platform::isPropertyListValue(object)) {
    GULOSLogWarning(kGULLogSubsystem, kSetCategory, false, "I-GUL000003",
                    "Cannot set invalid object to user defaults. Must be a string, number, array, "
                    "dictionary, date, or data. Value: %s",
                    object.debugString().c_str());
    return;
  }
  userDefaults_->setObject(*text, object);
}

void GULUserDefaults::removeObjectForKey(const platform::Value& key) {
  // An empty Value is null, which takes setObject's removal branch; an invalid key is therefore
  // logged as a failed set.
  setObject({}, key);
}

std::int64_t GULUserDefaults::integerForKey(const platform::Value& key) const {
  const std::string* text = checkedKeyForReading(key);
  return text ? userDefaults_->integerForKey(*text) : 0;
}

float GULUserDefaults::floatForKey(const platform::Value& key) const {
  const std::string* text = checkedKeyForReading(key);
  return text ? userDefaults_->floatForKey(*text) : 0;
}

double GULUserDefaults::doubleForKey(const platform::Value& key) const {
  const std::string* text = checkedKeyForReading(key);
  return text ? userDefaults_->doubleForKey(*text) : 0;
}

bool GULUserDefaults::boolForKey(const platform::Value& key) const {
  const std::string* text = checkedKeyForReading(key);
  // A result of false does not tell a stored false from a missing or invalid key; objectForKey
  // does tell a stored false from null.
  return text ? userDefaults_->boolForKey(*text) : false;
}

std::optional<std::string> GULUserDefaults::stringForKey(const platform::Value& key) const {
  // objectForKey checks the key, so an invalid one is logged once here. Nothing is converted: a
  // stored 7 gives no string rather than "7".
  platform::Value value = objectForKey(key);
  if (const std::string* text = value.ifString()) return *text;
  return std::nullopt;
}

std::optional<platform::ValueList> GULUserDefaults::arrayForKey(const platform::Value& key) const {
  platform::Value value = objectForKey(key);
  // The list is copied into the result, since `value` ends with this call.
  if (const platform::ValueList* list = value.ifList()) return *list;
  return std::nullopt;
}

std::optional<platform::ValueMap>
GULUserDefaults::dictionaryForKey(const platform::Value& key) const {
  platform::Value value = objectForKey(key);
  if (const platform::ValueMap* map = value.ifMap()) return *map;
  return std::nullopt;
}

void GULUserDefaults::setInteger(std::int64_t value, const platform::Value& key) {
  setObject(platform::Value(value), key);
}

void GULUserDefaults::setFloat(float value, const platform::Value& key) {
  setObject(platform::Value(value), key);
}

void GULUserDefaults::setDouble(double value, const platform::Value& key) {
  setObject(platform::Value(value), key);
}

void GULUserDefaults::setBool(bool value, const platform::Value& key) {
  setObject(platform::Value(value), key);
}

bool GULUserDefaults::synchronize() {
  return userDefaults_->synchronize();
}
