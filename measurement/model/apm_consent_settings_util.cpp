/*
 * Keeps the process's consent settings in one state object that is touched on a single serial
 * queue. Setters post their change and return at once, while getters run on the queue and wait, so
 * a getter called after a setter on the same thread sees its effect. An answer starts from the
 * current settings and may fall back on the regional policy, a delegated type or the defaults,
 * depending on the consent type. A table beside them holds one number per type for where its value
 * came from. Changes must go through later() or onQueueVoid(), because the cached diagnostics text
 * relies on their change count.
 */
#include "measurement/model/apm_consent_settings_util.h"

#include <functional>
#include <map>

#include "platform/dispatch/main_loop_guard.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/preferences.h"

using platform::Value;
using platform::ValueList;
using platform::ValueMap;

const char* const APMConsentTypeAdStorage = "ad_storage";
const char* const APMConsentTypeAdUserData = "ad_user_data";
const char* const APMConsentTypeAdPersonalization = "ad_personalization";
// The statuses must stay in lower case: comparisons lower the stored text but take the status as
// it is.
const char* const APMConsentStatusGranted = "granted";
const char* const APMConsentStatusDenied = "denied";
const char* const APMAdStoragePlistKey = "ZIRIZA_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE";
const char* const APMAnalyticsStoragePlistKey = "ZIRIZA_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE";
const char* const APMAdUserDataPlistKey = "ZIRIZA_ANALYTICS_DEFAULT_ALLOW_AD_USER_DATA";
const char* const APMAllowAdPersonalizationSignalsPlistKey =
    "ZIRIZA_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS";

namespace {

const char* const kAnalyticsStorage = "analytics_storage";
const char* const kRegionalPolicy = "eu_consent_policy";
// The order matters. It maps the enum numbers 1 to 4 to names and sets the order of the digits in
// consentDiagnostics().
const char* const kTypes[] = {APMConsentTypeAdStorage, kAnalyticsStorage, APMConsentTypeAdUserData,
                              APMConsentTypeAdPersonalization};

// Changes A to Z only, so the result doesn't depend on the locale.
std::string asciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool isRegionalType(const std::string& type) {
  return type == APMConsentTypeAdUserData || type == APMConsentTypeAdPersonalization;
}

// What the store holds; touched only on its queue.
struct ConsentState {
  // None means nothing was set, which callers of consentSettings() can tell from an empty map.
  // lookup() treats the two alike.
  std::optional<ValueMap> current;
  std::int64_t source = APMConsentSourceNone;
  // Read for the two types that aren't storage types, and only when the current settings have no
  // value for them.
  std::optional<ValueMap> defaults;
  // The value is the name of another consent type to follow, not a status. Only the entry for
  // ad_user_data is read.
  std::optional<ValueMap> delegated;
  std::optional<ValueMap> regional;
  // None until something first needs the table, at which point diagnosticTable() fills it.
  std::optional<std::map<std::string, int>> diagnostics;
  std::int64_t version = 1;
};

// The reference is valid for work on the queue only, so a block must not hand it out. The sequence
// check catches a caller that is elsewhere.
ConsentState& state() {
  // Never destroyed: queue blocks may still run while the process exits.
  static auto* s = new ConsentState;
  static const auto* onStoreQueue =
      new platform::SequenceChecker(APMConsentSettingsUtil::serialQueue());
  LUMORA_CHECK_SEQUENCE(*onStoreQueue);
  return *s;
}

// Runs `block` on the store's queue and waits for it (in place when already there).
template <class F> auto onQueue(F block) -> decltype(block()) {
  const platform::QueuePtr queue = APMConsentSettingsUtil::serialQueue();
  // Waiting for the queue from the queue itself would deadlock. Run in place, the block goes ahead
  // of changes already posted but not yet run.
  if (queue->isCurrent()) return block();
  // The optional lets the result be made inside the block without a default constructor. It can't
  // hold void, hence the separate onQueueVoid().
  std::optional<decltype(block())> result;
  platform::AllowMainLoopWait shortSection(platform::MainLoopWait::ShortSerialSection);
  queue->sync([&] { result.emplace(block()); });
  return std::move(*result);
}

// Moved by every block that may change the state (each one run through onQueueVoid() or
// later()), on the queue only: answers worked out from the state are kept while it holds.
std::uint64_t gStateChanges = 0;

void onQueueVoid(const std::function<void()>& block) {
  const platform::QueuePtr queue = APMConsentSettingsUtil::serialQueue();
  const auto changing = [&block] {
    // Counted even if the block turns out to change nothing. That costs one needless rebuild of
    // the cached text, whereas a missed change would leave it out of date.
    ++gStateChanges;
    block();
  };
  if (queue->isCurrent()) {
    changing();
  } else {
    platform::AllowMainLoopWait shortSection(platform::MainLoopWait::ShortSerialSection);
    queue->sync(changing);
  }
}

void later(platform::Task block) {
  // Posts even when already on the queue, so a change made from inside a block takes effect after
  // that block ends. The block must own what it uses, since the caller has moved on by then.
  APMConsentSettingsUtil::serialQueue()->async([block = std::move(block)] {
    ++gStateChanges;
    block();
  });
}

// A missing map, a missing key and a stored null all come back as null, so callers need a single
// test for "no value".
Value lookup(const std::optional<ValueMap>& map, const std::string& key) {
  if (!map) return Value();
  auto it = map->find(Value(key));
  return it == map->end() ? Value() : it->second;
}

// The regional default of `type`: the configured one, else denied for the two regional types and
// granted for the others.
Value regionalStatus(const std::string& type) {
  Value configured = lookup(state().regional, type);
  if (!configured.isNull()) return configured;
  return Value(isRegionalType(type) ? APMConsentStatusDenied : APMConsentStatusGranted);
}

// The current value of `type` with the regional rule applied.
Value effectiveCurrent(const std::string& type) {
  // A null stays null here, so that callers can go on to the delegated type or the defaults. Only
  // the policy text is replaced.
  Value value = lookup(state().current, type);
  if (APMShouldApplyRegionalConsent(type, value)) return regionalStatus(type);
  return value;
}

// The reference points into the state and is dead once the table is reset. Other keys may be added
// through it, but consentDiagnostics() prints just the four of kTypes.
std::map<std::string, int>& diagnosticTable() {
  auto& table = state().diagnostics;
  if (!table)
    table.emplace(
        std::map<std::string, int>{{kTypes[0], 0}, {kTypes[1], 0}, {kTypes[2], 0}, {kTypes[3], 0}});
  return *table;
}

// Works out each type's number again: a current value comes before a delegation, and a delegation
// before a default. With `fromSource` the types that have a value take the number of the one
// shared source. Without it they keep their own, which preserves settings that came from different
// sources.
void refreshDiagnostics(bool fromSource) {
  ConsentState& s = state();
  std::map<std::string, int>& table = diagnosticTable();
  for (const char* type : kTypes) {
    const int old = table[type];
    const Value current = lookup(s.current, type);
    int digit;
    if (!current.isNull()) {
      digit = fromSource ? APMConsentDiagnosticSourceForConsentSource(s.source) : old;
      // Comes after the source is read, so the policy number wins whatever source set the value.
      if (APMShouldApplyRegionalConsent(type, current)) digit = APMConsentDiagnosticRegional;
    } else if (std::string(type) == APMConsentTypeAdUserData &&
               !lookup(s.delegated, type).isNull()) {
      digit = APMConsentDiagnosticDelegated;
    } else if (!lookup(s.defaults, type).isNull() && !std::string(type).ends_with("_storage")) {
      // Both storage types end in "_storage" and so never get this number. This matches
      // isAdStorageDenied() and isAnalyticsStorageDenied(), which don't read the defaults.
      digit = APMConsentDiagnosticDefault;
    } else {
      digit = APMConsentDiagnosticUnset;
    }
    table[type] = digit;
  }
}

// Null and the kinds not listed, doubles among them, are shown as empty text.
std::string shownText(const Value& value) {
  if (const auto* s = value.ifString()) return *s;
  if (const auto* i = value.ifInt()) return std::to_string(*i);
  if (const auto* b = value.ifBool()) return *b ? "1" : "0";
  return "";
}

// The status as the description shows it.
std::string shownStatus(const std::string& type) {
  const Value value = lookup(state().current, type);
  if (APMShouldApplyRegionalConsent(type, value))
    return shownText(regionalStatus(type)) + " (" + kRegionalPolicy + ")";
  return shownText(value);
}

// Reads the raw value without the regional rule, which is enough for the two storage types it is
// used for. An unset or unknown value gives '-'.
char signalBit(const std::string& type) {
  const Value value = lookup(state().current, type);
  if (APMIsConsentSettingEqualToValue(value, APMConsentStatusDenied)) return '0';
  if (APMIsConsentSettingEqualToValue(value, APMConsentStatusGranted)) return '1';
  return '-';
}

}  // namespace

std::string APMConsentTypeStringFromEnum(int type) {
  // 1 gives ad_storage and 4 gives ad_personalization. 0 and other numbers outside the range give
  // an empty string.
  return type >= 1 && type <= 4 ? kTypes[type - 1] : "";
}

std::string APMConsentStatusStringFromEnum(int status) {
  if (status == static_cast<int>(APMConsentStatus::Granted)) return APMConsentStatusGranted;
  if (status == static_cast<int>(APMConsentStatus::Denied)) return APMConsentStatusDenied;
  return "";
}

const ValueList& APMAllConsentTypes() {
  static const auto* types =
      new ValueList{Value(kTypes[0]), Value(kTypes[1]), Value(kTypes[2]), Value(kTypes[3])};
  return *types;
}

// Stored "GRANTED" equals "granted", but a stored Bool or number equals no status. `status` itself
// must already be in lower case.
bool APMIsConsentSettingEqualToValue(const Value& stored, const std::string& status) {
  const auto* text = stored.ifString();
  return text && asciiLower(*text) == status;
}

// For a storage type the policy text is just an unknown value: no regional default takes its
// place.
bool APMShouldApplyRegionalConsent(const std::string& type, const Value& value) {
  return isRegionalType(type) && APMIsConsentSettingEqualToValue(value, kRegionalPolicy);
}

int APMConsentDiagnosticSourceForConsentSource(std::int64_t source) {
  switch (source) {
  case APMConsentSourceTCF:
    return APMConsentDiagnosticTCF;
  case APMConsentSourceThirdParty:
  case APMConsentSourceApplication:
    return APMConsentDiagnosticApplicationOrThirdParty;
  case APMConsentSourcePlist:
    return APMConsentDiagnosticPlist;
  case APMConsentSourceOnStart:
    return APMConsentDiagnosticOnStart;
  // Takes in APMConsentSourceNone and unknown numbers alike.
  default:
    return APMConsentDiagnosticReset;
  }
}

std::optional<std::string> APMConsentStatusFromPlistValue(const std::string& type,
                                                          const Value& value) {
  // Handled before the Boolean reading. A regional type keeps the policy, in the lower-case
  // spelling whatever the input's, and a storage type gets no status.
  if (APMIsConsentSettingEqualToValue(value, kRegionalPolicy)) {
    if (isRegionalType(type)) return std::string(kRegionalPolicy);
    return std::nullopt;
  }
  std::optional<bool> reading;
  // Numbers count as Booleans: 0 is denied, and 1 or 2 is granted. A null or a list leaves
  // `reading` empty, so the caller gets no status instead of a denial.
  if (const auto* b = value.ifBool())
    reading = *b;
  else if (const auto* i = value.ifInt())
    reading = *i != 0;
  else if (const auto* d = value.ifDouble())
    reading = *d != 0;
  else if (const auto* s = value.ifString())
    reading = platform::stringBoolValue(*s);
  if (!reading) return std::nullopt;
  return std::string(*reading ? APMConsentStatusGranted : APMConsentStatusDenied);
}

// Created on first use and never destroyed, so blocks that run during process exit still find it.
platform::QueuePtr APMConsentSettingsUtil::serialQueue() {
  static const auto* queue =
      new platform::QueuePtr(platform::makeSerialQueue("APMConsentSettingsUtilQueue"));
  return *queue;
}

std::optional<ValueMap> APMConsentSettingsUtil::consentSettings() {
  // The map is copied on the queue. The caller owns a snapshot that later changes don't touch.
  return onQueue([] { return state().current; });
}
std::optional<ValueMap> APMConsentSettingsUtil::defaultSettings() {
  return onQueue([] { return state().defaults; });
}
std::optional<ValueMap> APMConsentSettingsUtil::delegatedSettings() {
  return onQueue([] { return state().delegated; });
}
std::optional<ValueMap> APMConsentSettingsUtil::regionalDefaults() {
  return onQueue([] { return state().regional; });
}

std::int64_t APMConsentSettingsUtil::consentSource() {
  return onQueue([] { return state().source; });
}

void APMConsentSettingsUtil::setConsentSource(std::int64_t source) {
  later([source] {
    state().source = source;
    // Gives the new source's number to each type that has a current value, including those set
    // earlier by another source. A value under the regional policy keeps the policy number.
    refreshDiagnostics(true);
  });
}

std::int64_t APMConsentSettingsUtil::version() {
  return onQueue([] { return state().version; });
}

void APMConsentSettingsUtil::setVersion(std::int64_t version) {
  // Other versions are dropped silently and the old one stays.
  if (version != 1 && version != 2) return;
  later([version] { state().version = version; });
}

// Replaces the whole map, where updateSettings() merges. None also clears the source, but a new
// map leaves the source and the diagnostics alone, so its source has to be set separately.
void APMConsentSettingsUtil::setConsentSettings(std::optional<ValueMap> settings) {
  later([settings = std::move(settings)] {
    state().current = settings;
    if (!settings) {
      state().source = APMConsentSourceNone;
      refreshDiagnostics(true);
    }
  });
}

void APMConsentSettingsUtil::setDefaultSettings(std::optional<ValueMap> settings) {
  // The diagnostics aren't refreshed here. The change count moves, so the next
  // consentDiagnostics() does it.
  later([settings = std::move(settings)] { state().defaults = settings; });
}
void APMConsentSettingsUtil::setDelegatedSettings(std::optional<ValueMap> settings) {
  later([settings = std::move(settings)] { state().delegated = settings; });
}
void APMConsentSettingsUtil::setRegionalDefaults(std::optional<ValueMap> settings) {
  later([settings = std::move(settings)] { state().regional = settings; });
}

void APMConsentSettingsUtil::updateSettings(const ValueMap& settings) {
  later([settings] {
    // Types not named in `settings` keep their value. With ad_storage granted, an update of
    // {ad_user_data: denied} leaves both entries in the map.
    ValueMap merged = state().current.value_or(ValueMap{});
    for (const auto& [key, value] : settings)
      merged[key] = value;
    state().current = std::move(merged);
  });
}

void APMConsentSettingsUtil::updateSettings(const ValueMap& settings, std::int64_t source) {
  later([settings, source] {
    ConsentState& s = state();
    ValueMap merged = s.current.value_or(ValueMap{});
    for (const auto& [key, value] : settings)
      merged[key] = value;
    s.current = std::move(merged);
    s.source = source;
    // Without a table there are no numbers to correct, and this call doesn't create one.
    if (!s.diagnostics) return;
    const int digit = APMConsentDiagnosticSourceForConsentSource(source);
    // Only the types in this update get the new source's number. The others keep theirs, although
    // the single stored source now names this one.
    for (const auto& [key, value] : settings)
      if (const auto* type = key.ifString()) (*s.diagnostics)[*type] = digit;
  });
}

// True only for an explicit denial: an unset value counts as not denied, and the defaults aren't
// asked.
bool APMConsentSettingsUtil::isAdStorageDenied() {
  return onQueue([] {
    return APMIsConsentSettingEqualToValue(lookup(state().current, APMConsentTypeAdStorage),
                                           APMConsentStatusDenied);
  });
}

bool APMConsentSettingsUtil::isAnalyticsStorageDenied() {
  return onQueue([] {
    return APMIsConsentSettingEqualToValue(lookup(state().current, kAnalyticsStorage),
                                           APMConsentStatusDenied);
  });
}

bool APMConsentSettingsUtil::isAdUserDataDenied() {
  return onQueue([] {
    ConsentState& s = state();
    // The first value found decides: the current one with the regional rule, then the current
    // value of the type it is delegated to, then the default. With none of them the answer is not
    // denied.
    Value value = effectiveCurrent(APMConsentTypeAdUserData);
    if (value.isNull()) {
      const Value delegate = lookup(s.delegated, APMConsentTypeAdUserData);
      // If ad_user_data is delegated to ad_storage and ad_storage is denied, the answer is denied.
      // If ad_storage is unset, the default decides.
      if (const auto* other = delegate.ifString()) {
        const Value followed = lookup(s.current, *other);
        if (!followed.isNull())
          return APMIsConsentSettingEqualToValue(followed, APMConsentStatusDenied);
      }
      value = lookup(s.defaults, APMConsentTypeAdUserData);
    }
    return APMIsConsentSettingEqualToValue(value, APMConsentStatusDenied);
  });
}

// None means that neither the current settings nor the defaults hold a readable status, so a
// caller can tell "not stated" from a denial.
std::optional<bool> APMConsentSettingsUtil::adPersonalization() {
  return onQueue([]() -> std::optional<bool> {
    Value value = effectiveCurrent(APMConsentTypeAdPersonalization);
    if (value.isNull()) value = lookup(state().defaults, APMConsentTypeAdPersonalization);
    if (APMIsConsentSettingEqualToValue(value, APMConsentStatusDenied)) return false;
    if (APMIsConsentSettingEqualToValue(value, APMConsentStatusGranted)) return true;
    return std::nullopt;
  });
}

// `previouslyDenied` is an earlier answer of isAdUserDataDenied() kept by the caller. A change in
// either direction counts.
bool APMConsentSettingsUtil::didAdUserDataConsentChange(bool previouslyDenied) {
  return isAdUserDataDenied() != previouslyDenied;
}

// TCF and third-party sources rank the same although their numbers differ, so either may replace
// the other.
bool APMConsentSettingsUtil::isConsentSourceEqualPriority(std::int64_t source) {
  const std::int64_t current = consentSource();
  return source == current ||
         (source == APMConsentSourceTCF && current == APMConsentSourceThirdParty) ||
         (source == APMConsentSourceThirdParty && current == APMConsentSourceTCF);
}

bool APMConsentSettingsUtil::isConsentSourceHigherPriority(std::int64_t source) {
  // A lower number ranks higher. Despite the name, an equal rank also passes, so a source can
  // update its own settings.
  return isConsentSourceEqualPriority(source) || consentSource() >= source;
}

// Keeps the four known types and drops other keys. Names must match exactly and the values are
// passed on unchecked.
ValueMap APMConsentSettingsUtil::consentSettingsFromDictionary(const ValueMap& dictionary) {
  ValueMap settings;
  for (const char* type : kTypes) {
    auto it = dictionary.find(Value(type));
    if (it != dictionary.end()) settings.emplace(it->first, it->second);
  }
  return settings;
}

ValueMap APMConsentSettingsUtil::consentSettingsFromPlist() {
  const auto bundle = platform::Bundle::main();
  ValueMap settings;
  if (!bundle) return settings;
  const std::pair<const char*, const char*> keys[] = {
      {APMAdStoragePlistKey, APMConsentTypeAdStorage},
      {APMAnalyticsStoragePlistKey, kAnalyticsStorage},
      {APMAdUserDataPlistKey, APMConsentTypeAdUserData},
      {APMAllowAdPersonalizationSignalsPlistKey, APMConsentTypeAdPersonalization},
  };
  for (const auto& [key, type] : keys) {
    const Value value = bundle->objectForInfoDictionaryKey(key);
    if (value.isNull()) continue;
    // This key counts only as text. A Boolean false is ignored here, while for the other three
    // keys it reads as denied.
    if (std::string(type) == APMConsentTypeAdPersonalization && !value.ifString()) continue;
    // An unreadable value leaves its type out of the result, which keeps it unset and not denied.
    if (auto status = APMConsentStatusFromPlistValue(type, value))
      settings[Value(type)] = Value(*status);
  }
  return settings;
}

std::string APMConsentSettingsUtil::consentSignals() {
  return onQueue([] {
    // Ad storage comes first, then analytics storage. Granted and denied give "G110", and two
    // unset values give "G1--".
    return std::string("G1") + signalBit(APMConsentTypeAdStorage) + signalBit(kAnalyticsStorage);
  });
}

std::string APMConsentSettingsUtil::consentDiagnostics() {
  return onQueue([] {
    // Every stored event asks. The refresh below changes nothing a second time while the state
    // is unchanged, so the text stays what it was. Leaked: blocks may run while the process
    // exits.
    struct Answer {
      std::uint64_t changes = 0;
      std::optional<std::string> text;
    };
    static auto* answer = new Answer();
    // Text from before the last counted change must not be returned, so both the text and its
    // count are checked.
    if (answer->text && answer->changes == gStateChanges) return *answer->text;
    // Called directly and not through refreshDiagnosticSources(), which would move the change
    // count and make the cached text useless.
    refreshDiagnostics(false);
    std::string text = "1";
    // The digits follow the order of kTypes: numbers 1, 2, 3 and 4 would give "11234".
    for (const char* type : kTypes)
      text += std::to_string(diagnosticTable()[type]);
    answer->changes = gStateChanges;
    answer->text = text;
    return text;
  });
}

void APMConsentSettingsUtil::setDiagnosticSource(int digit, const std::string& type) {
  // Neither the number nor the type is checked. For a type with no current value, the next refresh
  // replaces the number.
  later([digit, type] { diagnosticTable()[type] = digit; });
}

// Waits until the change is made, unlike the setters that post. The table is rebuilt at once with
// the four known types at 0, which also drops other keys.
void APMConsentSettingsUtil::resetDiagnosticSources() {
  onQueueVoid([] {
    state().diagnostics.reset();
    diagnosticTable();
  });
}

void APMConsentSettingsUtil::refreshDiagnosticSources(bool fromSource) {
  onQueueVoid([fromSource] { refreshDiagnostics(fromSource); });
}

void APMConsentSettingsUtil::unsetAdPersonalization() {
  later([] {
    ConsentState& s = state();
    // Erasing reports how many entries went. If the type wasn't set, its number stays as it was.
    if (!s.current || !s.current->erase(Value(APMConsentTypeAdPersonalization))) return;
    diagnosticTable()[APMConsentTypeAdPersonalization] = APMConsentDiagnosticReset;
  });
}

std::string APMConsentSettingsUtil::description() {
  return onQueue([] {
    ConsentState& s = state();
    // An unset storage type is shown as granted, in line with the queries that don't count it as
    // denied. The two regional types are left out when unset, so an empty state reads "ad_storage
    // is granted. analytics_storage is granted."
    auto storage = [&](const char* type) {
      return lookup(s.current, type).isNull() ? std::string(APMConsentStatusGranted)
                                              : shownStatus(type);
    };
    std::string text = std::string(APMConsentTypeAdStorage) + " is " +
                       storage(APMConsentTypeAdStorage) + ". " + kAnalyticsStorage + " is " +
                       storage(kAnalyticsStorage) + ".";
    for (const char* type : {APMConsentTypeAdUserData, APMConsentTypeAdPersonalization}) {
      if (lookup(s.current, type).isNull()) continue;
      text += std::string(" ") + type + " is " + shownStatus(type) + ".";
    }
    return text;
  });
}

// The version is kept, unlike in resetForTesting(). Being posted, this runs after the changes made
// before it, so none of them can bring old settings back.
void APMConsentSettingsUtil::clearAllSettings() {
  later([] {
    ConsentState& s = state();
    s.source = APMConsentSourceNone;
    s.current.reset();
    s.defaults.reset();
    s.delegated.reset();
    s.regional.reset();
    s.diagnostics.reset();
    diagnosticTable();
  });
}

void APMConsentSettingsUtil::resetForTesting() {
  // Replaces the whole state, so the version returns to 1 and the diagnostics table is gone until
  // it is next needed. It waits, and it counts as a change, so the cached diagnostics text isn't
  // reused.
  onQueueVoid([] { state() = ConsentState{}; });
}
