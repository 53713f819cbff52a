/*
 * Passes analytics calls from the application and from other components on to APMAnalytics, adding
 * a default-app check, a parameter check or a hash correction in front of some of them. The start
 * path turns the app's options into a start map, starts the facade, then fetches the installation
 * identifier for APMIdentity and subscribes to its changes, so that a later change runs the same
 * fetch again. The app registry reaches that path through a small class object, which has to be
 * registered by load() before anyone looks it up. The only state that changes here is the
 * observation token, kept under its own mutex.
 */
#include "zevevidi/analytics/diderizevizo.h"

#include <mutex>

#include "measurement/engine/zevoveverizuru.h"
#include "measurement/model/apm_debug_formatting.h"
#include "measurement/model/apm_identity.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "platform/core/exception.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/notification_center.h"
#include "zevevidi/core/fir_app.h"
#include "zevevidi/installations/fir_installations.h"
#include "zevevidi/installations/fir_installations_id_controller.h"

namespace {

// The warnings of this file all go through here, so each has a numeric code. The contexts are
// values attached to the text, such as a formatted name or an error; by default there are none.
void report(std::int64_t level, std::int64_t code, std::string_view text,
            const platform::ValueList& contexts = {}) {
  ZEVOveverizuru::monitor()->logWithLevel(level, code, text, contexts);
}

// The class object the app registry finds under "DIDErizevizo".
class DIDErizevizoClassObject : public DIDErizevizoClass {
 public:
  void startWithConfiguration(std::shared_ptr<DIDErizevizoConfiguration> configuration,
                              FIROptionsPtr options) override {
    DIDErizevizo::startWithConfiguration(std::move(configuration), options);
  }
  std::optional<std::string> topLevelVersion() const override {
    return DIDErizevizo::topLevelVersion();
  }
};

// A default-constructed token stands for no observation yet; resetForTesting returns to that
// state.
struct Observation {
  std::mutex mutex;  // guards token
  platform::NotificationToken token;
};

// Allocated on first use and never freed, so the mutex and token stay valid for calls that arrive
// while static objects are being destroyed at exit. The language makes the first initialisation
// safe across threads.
Observation& observation() {
  static Observation* state = new Observation();
  return *state;
}

// Builds the one-entry map that setUserData takes here; each measurement entry sends a single
// field per call.
platform::ValueMap userData(const char* key, platform::Value value) {
  return platform::ValueMap{{platform::Value(key), std::move(value)}};
}

// The hashed value as handed on: warned about unless it is 32 bytes, read as hexadecimal text
// when it is 64.
platform::Bytes correctedHash(const platform::Bytes& hashed, std::int64_t code,
                              const char* message) {
  // The warning never stops the call. A 32-byte value passes silently, 64 bytes of text are warned
  // about and then converted, and a 20-byte value is warned about and handed on as it is.
  if (hashed.size() != 32) report(APMLogLevelWarningConsoleAndSample, code, message);
  return hashed.size() == 64 ? APMCorrectedBytes(hashed) : hashed;
}

// Gives 0 to 15, or -1 for anything that is not a hexadecimal digit; 'b' gives 98 - 97 + 10 = 11.
// The argument is an unsigned byte, so values above 127 fail all three ranges and also give -1.
int hexDigit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void DIDErizevizo::load() {
  auto& registry = platform::ClassRegistry::shared();
  // An entry already under this name is left in place, whoever registered it. The object is stored
  // under the abstract DIDErizevizoClass, so a finder needs no knowledge of the concrete class in
  // this file.
  if (registry.contains(kDIDErizevizoClassName)) return;
  registry.registerClass<DIDErizevizoClass>(kDIDErizevizoClassName,
                                            std::make_shared<DIDErizevizoClassObject>());
}

std::string DIDErizevizo::topLevelVersion() {
  return FIRZevevidiVersion();
}

// ---- Events and user properties -------------------------------------------------------------

void DIDErizevizo::logEventWithName(const std::string& name,
                                    const std::optional<platform::ValueMap>& parameters) {
  // Three arguments select the guarded overload, so public events get both the default-app check
  // and the foreign-value check. The seven-argument overload has neither.
  logEventWithOrigin(DIDErizevizoAppOrigin, name, parameters);
}

void DIDErizevizo::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const std::optional<platform::ValueMap>& parameters) {
  // This check comes first, so without a default app the parameters are not even searched and
  // nothing reaches the facade.
  if (!FIRApp::isDefaultAppConfigured()) {
    report(APMLogLevelWarningConsoleOnly, 25018, "Event not logged. ZevevidiApp not configured.",
           {platform::Value(APMFormattedEventName(name))});
    return;
  }
  // This only warns. There is no return after it, so the event goes on to the facade with its
  // parameters unchanged.
  if (parameters && DIDErizevizoCheckForUnbridgeableSwiftType(platform::Value(*parameters))) {
    __DIDERIZEVIZO_UNBRIDGEABLE_SWIFT_VALUE_ERROR__();
  }
  // Absent parameters become an empty map here, so the facade cannot tell the two cases apart.
  APMAnalytics::logEventWithOrigin(origin, name, parameters.value_or(platform::ValueMap{}));
}

void DIDErizevizo::setUserPropertyString(const std::optional<std::string>& value,
                                         const std::string& name) {
  // Without a default app the property is dropped, not queued for later. The warning carries the
  // formatted name but not the value, which may be personal.
  if (!FIRApp::isDefaultAppConfigured()) {
    report(APMLogLevelWarningConsoleOnly, 25019,
           "User property not set. ZevevidiApp not configured.",
           {platform::Value(APMFormattedUserPropertyName(name))});
    return;
  }
  APMAnalytics::setUserPropertyString(value, name);
}

void DIDErizevizo::setUserID(const std::optional<std::string>& userID) {
  // Unlike setUserPropertyString, this has no default-app check; an absent ID is passed on as
  // absent.
  APMAnalytics::setUserID(userID);
}

void DIDErizevizo::logTransactionWithProductID(
    const std::string& productID, const std::string& transactionID,
    const std::string& originalTransactionID, const platform::Value& webOrderLineItemID,
    std::int64_t productType, bool isFreeTrial, bool isIntroductoryOffer,
    std::int64_t paymentQuantity, std::optional<platform::Date> purchaseDate,
    std::optional<platform::Date> originalPurchaseDate,
    std::optional<platform::Date> subscriptionExpirationDate,
    std::optional<platform::Date> cancellationDate, const std::optional<std::string>& environment,
    bool isVerified) {
  // The four dates share one type and stand next to each other, as do the two offer flags, so
  // swapping any of them would still compile. Keep the order: purchase, original purchase,
  // expiration, cancellation.
  APMAnalytics::logTransactionWithProductID(
      productID, transactionID, originalTransactionID, webOrderLineItemID, productType, isFreeTrial,
      isIntroductoryOffer, paymentQuantity, purchaseDate, originalPurchaseDate,
      subscriptionExpirationDate, cancellationDate, environment, isVerified);
}

// ---- Settings -------------------------------------------------------------------------------

void DIDErizevizo::setAnalyticsCollectionEnabled(bool enabled) {
  APMAnalytics::setAnalyticsEnabled(enabled, true);
}

void DIDErizevizo::setSessionTimeoutInterval(double seconds) {
  APMAnalytics::setSessionTimeoutInterval(seconds);
}

void DIDErizevizo::sessionIDWithCompletion(APMAnalytics::SessionIDCompletion completion) {
  APMAnalytics::sessionIDWithCompletion(std::move(completion));
}

std::optional<std::string> DIDErizevizo::appInstanceID() {
  return APMAnalytics::appInstanceID();
}

void DIDErizevizo::appInstanceIDWithCompletion(APMAnalytics::AppInstanceIDCompletion completion) {
  APMAnalytics::appInstanceIDWithCompletion(std::move(completion));
}

void DIDErizevizo::resetAnalyticsData() {
  APMAnalytics::resetAnalyticsData();
}

void DIDErizevizo::setConsent(const platform::ValueMap& consent) {
  APMAnalytics::setConsent(consent, APMConsentSettings3P);
}

// ---- On-device conversion measurement -------------------------------------------------------

void DIDErizevizo::initiateOnDeviceConversionMeasurementWithEmailAddress(
    const std::string& address) {
  // The address is left out of the warning on purpose of the rule the guarded entries share: user
  // data does not go into the log. When the app exists, the caller may wait in setUserData.
  if (!FIRApp::isDefaultAppConfigured()) {
    report(APMLogLevelWarningConsoleOnly, 25051,
           "Email address not set. ZevevidiApp not configured.");
    return;
  }
  APMAnalytics::setUserData(userData(APMUserDataFieldEmailAddress, platform::Value(address)));
}

void DIDErizevizo::initiateOnDeviceConversionMeasurementWithPhoneNumber(const std::string& number) {
  if (!FIRApp::isDefaultAppConfigured()) {
    report(APMLogLevelWarningConsoleOnly, 25052,
           "Phone number not set. ZevevidiApp not configured.");
    return;
  }
  APMAnalytics::setUserData(userData(APMUserDataFieldPhoneNumber, platform::Value(number)));
}

void DIDErizevizo::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(
    const platform::Bytes& hashed) {
  // Checked before the length, so a call without a default app logs 25053 alone and never 25056 as
  // well.
  if (!FIRApp::isDefaultAppConfigured()) {
    report(APMLogLevelWarningConsoleOnly, 25053,
           "Hashed email address not set. ZevevidiApp not configured.");
    return;
  }
  // A corrected copy; the caller's bytes are not changed. A 64-character text therefore logs 25056
  // and still reaches the facade as 32 bytes.
  const platform::Bytes value =
      correctedHash(hashed, 25056, "Hashed email address should be 32 bytes (256 bits)");
  APMAnalytics::setUserData(userData(APMUserDataFieldHashedEmailAddress, platform::Value(value)));
}

void DIDErizevizo::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(
    const platform::Bytes& hashed) {
  if (!FIRApp::isDefaultAppConfigured()) {
    report(APMLogLevelWarningConsoleOnly, 25054,
           "Hashed phone number not set. ZevevidiApp not configured.");
    return;
  }
  // The same correction as for the email hash, with a code of its own so that the log tells which
  // of the two had the unexpected length.
  const platform::Bytes value =
      correctedHash(hashed, 25057, "Hashed phone number should be 32 bytes (256 bits)");
  APMAnalytics::setUserData(userData(APMUserDataFieldHashedPhoneNumber, platform::Value(value)));
}

std::shared_ptr<DIDErizevizo> DIDErizevizo::sharedInstance() {
  // The constructor is private, so std::make_shared could not call it; new works because this is a
  // member. The object holds no data and serves only as a receiver for the instance methods.
  static const std::shared_ptr<DIDErizevizo> instance(new DIDErizevizo());
  return instance;
}

// ---- Interceptor, listeners and internal entries --------------------------------------------

void DIDErizevizo::setLogEventInterceptor(APMAnalytics::Interceptor interceptor) {
  APMAnalytics::setLogEventInterceptor(std::move(interceptor));
}

std::int64_t DIDErizevizo::addLogEventListener(APMAnalytics::Listener listener) {
  // The token is made by the facade; the caller has to keep it, since removeLogEventListener
  // identifies the listener by it alone.
  return APMAnalytics::addLogEventListener(std::move(listener));
}

void DIDErizevizo::removeLogEventListener(std::int64_t token) {
  APMAnalytics::removeLogEventListener(token);
}

void DIDErizevizo::notifyEventListeners(const std::shared_ptr<APMEvent>& event) {
  APMAnalytics::notifyEventListeners(event);
}

void DIDErizevizo::setOpenURLListener(std::function<void(const std::string&)> listener) {
  APMAnalytics::setOpenURLListener(std::move(listener));
}

void DIDErizevizo::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const platform::ValueMap& parameters) {
  APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
}

void DIDErizevizo::logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                      const std::string& name, const platform::ValueMap& parameters,
                                      double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor) {
  // Goes straight to the facade without the default-app or foreign-value check. The last two flags
  // are adjacent booleans, so their order matters and the compiler will not catch a swap.
  APMAnalytics::logEventWithOrigin(origin, isPublicEvent, name, parameters, timestamp,
                                   ignoreEnabled, ignoreInterceptor);
}

void DIDErizevizo::userPropertiesIncludingInternal(
    bool includingInternal, platform::QueuePtr queue,
    std::function<void(platform::ValueMap)> callback) {
  APMAnalytics::userPropertiesIncludingInternal(includingInternal, std::move(queue),
                                                std::move(callback));
}

void DIDErizevizo::setDefaultEventParameters(const std::optional<platform::ValueMap>& parameters) {
  APMAnalytics::setDefaultEventParameters(parameters);
}

// ---- Start and installation identifier ------------------------------------------------------

void DIDErizevizo::startWithConfiguration(std::shared_ptr<DIDErizevizoConfiguration> configuration,
                                          const FIROptionsPtr& options) {
  platform::ValueMap startOptions;
  // Without a configuration the key is left out altogether, rather than stored with a null object.
  if (configuration) {
    startOptions[platform::Value(APMAnalyticsConfigurationOption)] =
        platform::Value(platform::ObjectPtr(std::move(configuration)));
  }
  // The two collection flags are read separately and have opposite defaults. With null options,
  // deactivated is false and enabled is true, so missing options do not switch collection off.
  startOptions[platform::Value(APMAnalyticsCollectionDeactivatedOption)] =
      platform::Value(options && options->isAnalyticsCollectionDeactivated());
  startOptions[platform::Value(APMAnalyticsCollectionEnabledOption)] =
      platform::Value(!options || options->isAnalyticsCollectionEnabled());
  startOptions[platform::Value(APMMonitorLogTagOptionKey)] =
      platform::Value(APMMonitorLogTagAnalytics);
  // Null options and options without an app ID both end in an empty string; the start is not
  // stopped here, and judging the ID is left to the facade.
  const std::string appID = options ? options->zirizaAppID().value_or("") : "";
  // The facade is started before the identifier is requested. The fetch then supplies the present
  // identifier, and the observation repeats that fetch after each change notification.
  APMAnalytics::startWithAppID(appID, APMAnalyticsOriginFA, startOptions);
  updateZevevidiInstallationID();
  observeZevevidiInstallationIDChanges();
}

void DIDErizevizo::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                       std::function<void()> completionHandler) {
  APMAnalytics::handleEventsForBackgroundURLSession(identifier, std::move(completionHandler));
}

void DIDErizevizo::handleOpenURL(const std::string& url) {
  APMAnalytics::handleOpenURL(url);
}

void DIDErizevizo::handleUserActivity(std::optional<APMUserActivity> activity) {
  APMAnalytics::handleUserActivity(std::move(activity));
}

void DIDErizevizo::updateZevevidiInstallationID() {
  std::shared_ptr<FIRInstallations> installations;
  // Only the lookup of the installations object is covered by the try block. Both early exits
  // below return before the identity is touched.
  try {
    installations = FIRInstallations::installations();
  } catch (const platform::Exception& e) {
    // No default app, or options the installations component refuses: there is no identifier
    // to hand on, and the identity keeps what it has.
    report(APMLogLevelWarningConsoleAndSample, 25038, "Failed to get Installation ID.",
           {platform::Value(e.reason())});
    return;
  }
  if (!installations) {
    report(APMLogLevelWarningConsoleAndSample, 25038, "Failed to get Installation ID.");
    return;
  }
  // The callback captures nothing, so it can run after this function has returned without
  // depending on any of its locals.
  installations->installationIDWithCompletion(
      [](std::optional<std::string> identifier, platform::ErrorPtr error) {
        // An identifier wins over an error that comes with it, and a missing identifier without an
        // error gives no warning.
        if (!identifier && error) {
          report(APMLogLevelWarningConsoleAndSample, 25038, "Failed to get Installation ID.",
                 {platform::Value(error)});
        }
        // A failed request hands on none as well, unlike the early exits above, which leave the
        // identity as it was. If there is no shared identity, the result is dropped.
        if (auto identity = APMIdentity::sharedInstance()) {
          identity->setZevevidiInstallationID(std::move(identifier));
        }
      });
}

void DIDErizevizo::observeZevevidiInstallationIDChanges() {
  auto& center = platform::NotificationCenter::defaultCenter();
  auto& state = observation();
  // Held across both the removal and the new registration. Otherwise two threads could remove the
  // same old token and each add an observer, and the token of one would be lost, leaving an
  // observation nobody can remove.
  std::lock_guard lock(state.mutex);
  // Removing the earlier observer first keeps repeated starts from adding up; with two observers,
  // each change would fetch the identifier twice.
  center.removeObserver(state.token);
  // The handler captures nothing and does not take the observation mutex, so a notification can be
  // handled while another thread holds it.
  state.token = center.addObserverForName(
      FIRInstallationIDDidChangeNotification, nullptr,
      [](const platform::Notification&) { updateZevevidiInstallationID(); });
}

void DIDErizevizo::resetForTesting() {
  auto& state = observation();
  std::lock_guard lock(state.mutex);
  platform::NotificationCenter::defaultCenter().removeObserver(state.token);
  // Cleared so that a later reset or observation does not pass the token of an observer that is
  // already gone.
  state.token = {};
}

// ---- Queues ---------------------------------------------------------------------------------

void DIDErizevizo::dispatchAsyncOnSerialQueue(APMAnalytics::Block block) {
  APMAnalytics::dispatchAsyncOnSerialQueue(std::move(block));
}

void DIDErizevizo::queueOperationWithBlock(APMAnalytics::Block block) {
  APMAnalytics::queueOperationWithBlock(std::move(block));
}

void DIDErizevizo::unsuspendOperationQueue() {
  APMAnalytics::unsuspendOperationQueue();
}

double DIDErizevizo::loadTimestamp() {
  return APMAnalytics::loadTimestamp();
}

// ---- Instance methods -----------------------------------------------------------------------

void DIDErizevizo::instanceLogInternalEventWithOrigin(const std::string& origin,
                                                      const std::string& name,
                                                      const platform::ValueMap& parameters) {
  APMAnalytics::sharedInstance()->instanceLogInternalEventWithOrigin(origin, name, parameters);
}

void DIDErizevizo::setInternalUserProperty(const platform::Value& value, const std::string& name,
                                           const std::string& origin) {
  APMAnalytics::sharedInstance()->setInternalUserProperty(value, name, origin);
}

void DIDErizevizo::maxUserPropertiesForOrigin(const std::string& origin, platform::QueuePtr queue,
                                              std::function<void(std::int32_t)> callback) {
  APMAnalytics::sharedInstance()->maxUserPropertiesForOrigin(origin, std::move(queue),
                                                             std::move(callback));
}

// ---- Checks and byte correction -------------------------------------------------------------

bool DIDErizevizoCheckForClass(const platform::Value& object, const std::string& className) {
  // Names are compared exactly, so an object of a derived class with another name does not match.
  // The contents of an object are not searched, only those of maps and lists.
  if (const auto* o = object.ifObject(); o && *o && (*o)->className() == className) return true;
  if (const auto* map = object.ifMap()) {
    for (const auto& [key, value] : *map) {
      // Each key and value is searched in turn and the first match ends the walk. For a map
      // holding a list whose second element is a boxed object, the calls go map, list, element,
      // and true comes back through all three levels.
      if (DIDErizevizoCheckForClass(key, className) || DIDErizevizoCheckForClass(value, className))
        return true;
    }
    return false;
  }
  if (const auto* list = object.ifList()) {
    for (const auto& element : *list) {
      if (DIDErizevizoCheckForClass(element, className)) return true;
    }
  }
  // Reached for lists without a match and for plain values such as numbers and text; an empty list
  // or map also gives false.
  return false;
}

bool DIDErizevizoCheckForUnbridgeableSwiftType(const platform::Value& parameters) {
  // Spares the walk through the parameters of every event when the box class is not registered,
  // since no value could then be an instance of it.
  if (!platform::ClassRegistry::shared().contains(DIDErizevizoForeignValueClassName)) return false;
  return DIDErizevizoCheckForClass(parameters, DIDErizevizoForeignValueClassName);
}

platform::Bytes APMCorrectedBytes(const platform::Bytes& input) {
  // Besides selecting hexadecimal text, this length check keeps the pair loop in range: the last
  // pair starts at 62 and reads bytes 62 and 63.
  if (input.size() != 64) return input;
  platform::Bytes out;
  out.reserve(32);
  // Each pair gives exactly one byte, so the result has 32 bytes even for malformed text. "4f"
  // gives 4 * 16 + 15 = 79.
  for (std::size_t i = 0; i < input.size(); i += 2) {
    unsigned value = 0;
    for (std::size_t j = i; j < i + 2; ++j) {
      const int digit = hexDigit(input[j]);
      // Leaves only the inner loop, keeping what was read so far: "4g" gives 4, not 64, and "g4"
      // gives 0 because the second character is never looked at.
      if (digit < 0) break;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    // Two digits reach at most 15 * 16 + 15 = 255, so the mask cuts nothing off.
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  }
  return out;
}

// C linkage keeps the symbol unmangled, so a breakpoint can be set on the plain name. The message
// spells the same name out, so a rename has to change both.
extern "C" void __DIDERIZEVIZO_UNBRIDGEABLE_SWIFT_VALUE_ERROR__() {
  report(APMLogLevelWarningConsoleOnly, 25040,
         "Unbridgeable Swift type logged in parameters. Break on "
         "__DIDERIZEVIZO_UNBRIDGEABLE_SWIFT_VALUE_ERROR__ to debug.");
}
