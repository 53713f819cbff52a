/*
 * Carries analytics calls from the generated host interface to the static functions of
 * DIDErizevizo. Incoming maps are checked first: a map with the wrong kind of entry is refused by
 * an exception, while logEvent tolerates a missing name or bad parameters and writes a warning
 * instead. The two methods that fetch an identifier answer later, from a callback that moves the
 * reply to the main queue. Two free functions at the end translate consent maps and engine errors
 * into the forms that are sent on.
 */
#include "plugins/zevevidi_analytics/zevevidi_analytics_plugin.h"

#include <exception>
#include <utility>

#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "zevevidi/analytics/diderizevizo.h"

namespace {

using platform::Value;
using platform::ValueMap;

// Refuses a map argument (always argument 0 here) whose keys are not all strings or whose
// values fail `valueOK`; nothing has been called yet when this throws.
void requireMapOf(const char* method, const ValueMap& map, const char* expected,
                  bool (*valueOK)(const Value&)) {
  // An empty map passes. One bad entry refuses the whole map: {"a": true, 3: true} fails on its
  // second key whatever the value test says.
  for (const auto& [key, value] : map) {
    if (!key.isString() || !valueOK(value)) {
      throw pigeon::PigeonError::invalidArguments(std::string(method) +
                                                  ": argument 0 must be a map from strings to " +
                                                  expected + "; an entry is of another kind");
    }
  }
}

bool anyValue(const Value&) {
  return true;
}
bool booleanOrNull(const Value& value) {
  return value.isNull() || value.isBool();
}
bool stringOrNull(const Value& value) {
  return value.isNull() || value.isString();
}

// The static is initialised once even if several threads arrive together. This matters because
// getSessionId builds its error reply on the queue the engine answers on, not on the main thread.
const platform::LogPtr& pluginLog() {
  static const platform::LogPtr log =
      platform::Log::cached("com.lumora.zevevidi_analytics", "plugin");
  return log;
}

// The map's string keys, quoted and comma-separated, for a log line; other keys by their kind.
std::string keyList(const ValueMap& map) {
  std::string out;
  for (const auto& entry : map) {
    if (!out.empty()) out += ", ";
    out += entry.first.isString() ? "\"" + entry.first.asString() + "\""
                                  : std::string(platform::valueKindName(entry.first.kind()));
  }
  return out.empty() ? "none" : out;
}

// Gives null both for an absent key and for a value that is not a string; a caller that must tell
// them apart looks the key up again, as logEvent does. The pointer refers into the map, so it is
// valid only while that entry exists.
const std::string* stringAt(const ValueMap& map, const char* key) {
  const auto found = map.find(Value(key));
  return found == map.end() ? nullptr : found->second.ifString();
}

}  // namespace

void ZevevidiAnalyticsPlugin::registerWith(const flutter::PluginRegistrarPtr& registrar) {
  ZevevidiAnalyticsHostApiSetup::setUp(registrar->messenger(),
                                       std::make_shared<ZevevidiAnalyticsPlugin>(), "");
}

// There is no state to rebuild, so completion is reported at once. The test is needed because
// calling an empty std::function throws.
void ZevevidiAnalyticsPlugin::didReinitializeZevevidiCore(std::function<void()> completion) {
  if (completion) completion();
}

platform::ValueMap ZevevidiAnalyticsPlugin::pluginConstantsForFIRApp(const FIRAppPtr&) {
  return {};
}

void ZevevidiAnalyticsPlugin::logEvent(const ValueMap& event) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  requireMapOf("logEvent", event, "values", anyValue);
  const std::string* name = stringAt(event, "eventName");
  if (!name) {
    // The reply stays null, as for a logged event; the log says what went missing, so a
    // misspelt key is found without a debugger. Parameter values are not written out.
    const auto found = event.find(Value("eventName"));
    pluginLog()->notice(
        std::string("warning: logEvent dropped an event, nothing logged: \"eventName\" ") +
        (found == event.end() ? std::string("is missing")
                              : std::string("is ") + platform::valueKindName(found->second.kind()) +
                                    ", not a string") +
        " (keys given: " + keyList(event) + ")");
    return;
  }
  std::optional<ValueMap> parameters;
  if (const auto found = event.find(Value("parameters")); found != event.end()) {
    const auto* map = found->second.ifMap();
    // An empty map keeps this true and is passed on as empty parameters, which differs from
    // passing none. Parameters such as {1: "a"} turn it false, and the event is logged without
    // them after a warning, whereas an explicit null is left out without one.
    bool stringKeys = map != nullptr;
    if (map) {
      for (const auto& entry : *map)
        stringKeys = stringKeys && entry.first.isString();
    }
    if (stringKeys) {
      parameters = *map;
    } else if (!found->second.isNull()) {
      pluginLog()->notice("warning: logEvent dropped the parameters of event \"" + *name +
                          "\", the event is logged without them: \"parameters\" must be a "
                          "map from strings, not " +
                          (map ? std::string("a map with a key of another kind")
                               : std::string(platform::valueKindName(found->second.kind()))));
    }
  }
  DIDErizevizo::logEventWithName(*name, parameters);
}

void ZevevidiAnalyticsPlugin::setUserId(const std::optional<std::string>& userId) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  DIDErizevizo::setUserID(userId);
}

void ZevevidiAnalyticsPlugin::setUserProperty(const std::string& name,
                                              const std::optional<std::string>& value) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  // The value goes first and the name second, the reverse of this method's own parameters.
  DIDErizevizo::setUserPropertyString(value, name);
}

void ZevevidiAnalyticsPlugin::setAnalyticsCollectionEnabled(bool enabled) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  DIDErizevizo::setAnalyticsCollectionEnabled(enabled);
}

void ZevevidiAnalyticsPlugin::resetAnalyticsData() {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  DIDErizevizo::resetAnalyticsData();
}

void ZevevidiAnalyticsPlugin::setSessionTimeoutDuration(std::int64_t timeout) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  // Seconds as given, without scaling.
  DIDErizevizo::setSessionTimeoutInterval(static_cast<double>(timeout));
}

void ZevevidiAnalyticsPlugin::setConsent(const ValueMap& consent) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  requireMapOf("setConsent", consent, "booleans or null", booleanOrNull);
  // Keys outside the four known ones pass the check above if their value is a boolean or null, and
  // are then left out by the conversion.
  DIDErizevizo::setConsent(ZevevidiAnalyticsConsentFromArguments(consent));
}

void ZevevidiAnalyticsPlugin::setDefaultEventParameters(const std::optional<ValueMap>& parameters) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  // Without a map the check is skipped and the absence itself is passed on, so it stays distinct
  // from an empty map.
  if (parameters) requireMapOf("setDefaultEventParameters", *parameters, "values", anyValue);
  DIDErizevizo::setDefaultEventParameters(parameters);
}

void ZevevidiAnalyticsPlugin::getAppInstanceId(
    std::function<void(std::optional<std::string> result,
                       const std::optional<pigeon::PigeonError>& error)>
        completion) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  // The lookup waits for the resets asked for before it and for the identity queue: it is
  // answered off the main loop, holding no thread while it waits, and the reply goes out from
  // the main loop when it is ready.
  DIDErizevizo::appInstanceIDWithCompletion(
      [completion = std::move(completion)](std::optional<std::string> identifier,
                                           std::optional<std::string> failure) {
        // The queued block holds its own copy of completion and the results, since the outer
        // callback may be gone by the time it runs. When neither an identifier nor a failure is
        // given, the reply is null without an error.
        platform::mainQueue()->async(
            [completion, identifier = std::move(identifier), failure = std::move(failure)] {
              // The caller still gets its one reply.
              if (failure) {
                completion(std::nullopt, pigeon::PigeonError("error", *failure));
              } else {
                completion(identifier, std::nullopt);
              }
            });
      });
}

void ZevevidiAnalyticsPlugin::getSessionId(
    std::function<void(std::optional<std::int64_t> result,
                       const std::optional<pigeon::PigeonError>& error)>
        completion) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  DIDErizevizo::sessionIDWithCompletion(
      [completion = std::move(completion)](std::int64_t sessionID,
                                           const platform::ErrorPtr& error) {
        // The engine answers on a global queue; the reply goes out from the main loop.
        std::optional<pigeon::PigeonError> reply;
        // The error is turned into a reply before the move to the main queue, because it arrives
        // by reference and need not outlive this callback; the queued block holds only copies.
        // With an error, the session number is ignored.
        if (error) reply = ZevevidiAnalyticsErrorReply(*error);
        platform::mainQueue()->async([completion, sessionID, reply] {
          if (reply) {
            completion(std::nullopt, reply);
          } else {
            completion(sessionID, std::nullopt);
          }
        });
      });
}

void ZevevidiAnalyticsPlugin::initiateOnDeviceConversionMeasurement(const ValueMap& arguments) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  requireMapOf("initiateOnDeviceConversionMeasurement", arguments, "strings or null", stringOrNull);
  // The four keys are independent: each string present makes its own call, in this order, and a
  // missing or null one is skipped. One request can therefore make from zero to four calls.
  if (const auto* email = stringAt(arguments, "emailAddress")) {
    DIDErizevizo::initiateOnDeviceConversionMeasurementWithEmailAddress(*email);
  }
  if (const auto* phone = stringAt(arguments, "phoneNumber")) {
    DIDErizevizo::initiateOnDeviceConversionMeasurementWithPhoneNumber(*phone);
  }
  if (const auto* hashedEmail = stringAt(arguments, "hashedEmailAddress")) {
    // The text goes on as its raw characters, one byte each, with no decoding: "a1" becomes the
    // two bytes 0x61 and 0x31.
    DIDErizevizo::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(
        platform::Bytes(hashedEmail->begin(), hashedEmail->end()));
  }
  if (const auto* hashedPhone = stringAt(arguments, "hashedPhoneNumber")) {
    DIDErizevizo::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(
        platform::Bytes(hashedPhone->begin(), hashedPhone->end()));
  }
}

platform::ValueMap ZevevidiAnalyticsConsentFromArguments(const ValueMap& consent) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"adStorageConsentGranted", FIRConsentTypeAdStorage},
      {"analyticsStorageConsentGranted", FIRConsentTypeAnalyticsStorage},
      {"adPersonalizationSignalsConsentGranted", FIRConsentTypeAdPersonalization},
      {"adUserDataConsentGranted", FIRConsentTypeAdUserData},
  };
  ValueMap out;
  for (const auto& [key, type] : kTypes) {
    const auto found = consent.find(Value(key));
    if (found == consent.end()) continue;
    // The pointer tells whether a boolean is there, not what it holds. A false value still enters
    // the branch and is stored as denied, while null leaves the type out of the result, so an
    // unanswered question is not turned into a refusal.
    if (const bool* granted = found->second.ifBool()) {
      out[Value(type)] = Value(*granted ? FIRConsentStatusGranted : FIRConsentStatusDenied);
    }
  }
  return out;
}

pigeon::PigeonError ZevevidiAnalyticsErrorReply(const platform::Error& error) {
  // With domain "D", code 7 and text "Lost" the description becomes: Error Domain=D Code=7 "Lost".
  // An empty text leaves the quotes out as well.
  std::string description = "Error Domain=" + error.domain + " Code=" + std::to_string(error.code);
  const std::string text = error.localizedDescription();
  if (!text.empty()) description += " \"" + text + "\"";
  // The level is tested first so that the call stack is gathered only when the line can be
  // written.
  if (pluginLog()->isEnabled(platform::LogType::Debug)) {
    pluginLog()->debug(description + " answered from: " + pigeon::callStackDescription());
  }
  return pigeon::PigeonError(description, "Error", Value());
}
