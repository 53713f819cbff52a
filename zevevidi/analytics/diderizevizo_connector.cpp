/*
 * Calls go one way through a screen of origin and name rules into the engine, and events come back
 * the other way to registered listeners. Outgoing calls that fail the screen are dropped without
 * an error, and dictionaries are first turned into property or event objects through a table of
 * setters. Incoming events pass through one engine listener per connector, get a target chosen
 * under the mutex, then hop to the connector queue and on to the main queue. The engine listener
 * exists while at least one origin is registered, so registering, unregistering and destruction
 * must keep its token and the listener map in step. Engine callbacks hold the connector weakly,
 * which is why it must be owned by a shared_ptr.
 */
#include "zevevidi/analytics/diderizevizo_connector.h"

#include <condition_variable>
#include <exception>
#include <optional>
#include <vector>

#include "measurement/engine/apm_conditional_user_property_controller.h"
#include "measurement/model/apm_conditional_user_property.h"
#include "measurement/model/apm_value.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/clock_wait.h"
#include "platform/log/log.h"
#include "zevevidi/analytics/diderizevizo.h"
#include "zevevidi/analytics/fir_connector_utils.h"
#include "zevevidi/core/fir_app.h"

namespace {

using platform::Value;
using platform::ValueMap;
using Property = APMConditionalUserProperty;

// Upper bound on how long maxUserProperties blocks its caller, in seconds of the platform clock.
constexpr double kMaxUserPropertiesWaitSeconds = 10;

class DIDErizevizoConnectorLibrary : public FIRLibrary {
 public:
  std::string className() const override { return "DIDErizevizoConnector"; }
  std::vector<FIRComponentPtr> componentsToRegister() const override {
    return DIDErizevizoConnector::componentsToRegister();
  }
};

// Created on first use and kept in a static, so later calls share one log object.
const std::shared_ptr<platform::Log>& connectorLog() {
  static const auto log = platform::Log::create("com.ziriza.analytics", "connector");
  return log;
}

// ---- Conditional user property dictionaries ----
//
// Each known key has its setter and the kind of value it takes. A key of no field, and an
// entry of the wrong kind, is ignored; "value" is checked before anything is applied.

using Setter = bool (*)(Property&, const Value&);

// The setters return false and leave the property untouched when the value is of the wrong kind.
// The dictionary loop ignores that result, so a bad entry costs only its own field.
bool setString(const Value& value, void (Property::*set)(std::string), Property& property) {
  const auto* text = value.ifString();
  if (!text) return false;
  (property.*set)(*text);
  return true;
}

// The property is written only after both the kind check and the conversion succeed. An integer
// such as 3600 is accepted and stored as the double 3600.0.
bool setNumber(const Value& value, void (Property::*set)(double), Property& property) {
  double number = 0;
  if (!value.isNumber() || !value.toDouble(&number)) return false;
  (property.*set)(number);
  return true;
}

// True means that a dictionary was there, not that it made an event: when the event model refuses
// it, the field is set to null and the result is still true.
bool setEvent(const Value& value, void (Property::*set)(std::shared_ptr<APMEvent>),
              Property& property) {
  const auto* dictionary = value.ifMap();
  if (!dictionary) return false;
  (property.*set)(DIDErizevizoConnector::eventFromDictionary(*dictionary));
  return true;
}

// Built once on the first call and only read afterwards, so threads can share it without a lock.
// "value" has no entry here because setConditionalUserProperty treats it separately; the loop
// there passes over it like an unknown key.
const std::map<std::string, Setter>& propertySetters() {
  static const std::map<std::string, Setter> setters{
      {"name", [](Property& p, const Value& v) { return setString(v, &Property::setName, p); }},
      {"origin", [](Property& p, const Value& v) { return setString(v, &Property::setOrigin, p); }},
      {"triggerEventName",
       [](Property& p, const Value& v) { return setString(v, &Property::setTriggerEventName, p); }},
      {"triggerTimeout",
       [](Property& p, const Value& v) { return setNumber(v, &Property::setTriggerTimeout, p); }},
      {"timeToLive",
       [](Property& p, const Value& v) { return setNumber(v, &Property::setTimeToLive, p); }},
      {"creationTimestamp",
       [](Property& p, const Value& v) {
         return setNumber(v, &Property::setCreationTimestamp, p);
       }},
      {"triggeredTimestamp",
       [](Property& p, const Value& v) {
         return setNumber(v, &Property::setTriggeredTimestamp, p);
       }},
      {"active",
       [](Property& p, const Value& v) {
         // Callers may send the flag as a boolean or as an integer, where 0 is inactive and any
         // other integer, say 2, is active. Other kinds leave the flag as it was.
         if (v.isBool()) {
           p.setActive(v.asBool());
         } else if (v.isInt()) {
           p.setActive(v.asInt() != 0);
         } else {
           return false;
         }
         return true;
       }},
      {"triggeredEvent",
       [](Property& p, const Value& v) { return setEvent(v, &Property::setTriggeredEvent, p); }},
      {"timedOutEvent",
       [](Property& p, const Value& v) { return setEvent(v, &Property::setTimedOutEvent, p); }},
      {"expiredEvent",
       [](Property& p, const Value& v) { return setEvent(v, &Property::setExpiredEvent, p); }},
  };
  return setters;
}

// Tells one listener, keeping the main loop safe from what the listener throws.
void tell(const DIDErizevizoInteropListenerPtr& listener, const std::string& name,
          const ValueMap& parameters) {
  // Nothing escapes from here, so in deliver's loop one failing listener does not keep the
  // following ones from being told.
  try {
    listener->messageTriggered(name, parameters);
  } catch (const std::exception& e) {
    connectorLog()->error(std::string("An analytics listener failed: ") + e.what());
  } catch (...) {
    connectorLog()->error("An analytics listener failed");
  }
}

}  // namespace

// ---- Registration --------------------------------------------------------------------------

void DIDErizevizoConnector::load() {
  // Registering the same library again changes nothing.
  FIRApp::registerInternalLibrary(std::make_shared<DIDErizevizoConnectorLibrary>(),
                                  DIDErizevizoConnectorLibraryName,
                                  DIDErizevizoConnectorLibraryVersion);
}

// Registration and lookup must use the same protocol object description, so both should take it
// from here.
FIRProtocol DIDErizevizoConnector::interopProtocol() {
  return FIRProtocol::of<DIDErizevizoInterop>("DIDErizevizoInterop");
}

std::vector<FIRComponentPtr> DIDErizevizoConnector::componentsToRegister() {
  // Lazy, and not cacheable: the container keeps no instance, so each request gets a connector
  // with listeners of its own.
  return {FIRComponent::componentWithProtocol(
      interopProtocol(), [](FIRComponentContainer&, bool*) -> FIRComponentInstance {
        return DIDErizevizoConnector::make();
      })};
}

platform::QueuePtr DIDErizevizoConnector::connectorQueue() {
  // Lives for the process, as the analytics facade's queue: a block still running as the process
  // ends must not find it destroyed with the static objects.
  static const auto* queue =
      new platform::QueuePtr(platform::makeSerialQueue(DIDErizevizoConnectorQueueLabel));
  return *queue;
}

// The constructor is private, which rules out make_shared. Shared ownership is required: without
// it weak_from_this would give an empty pointer and deliver would tell nobody.
std::shared_ptr<DIDErizevizoConnector> DIDErizevizoConnector::make() {
  return std::shared_ptr<DIDErizevizoConnector>(new DIDErizevizoConnector());
}

DIDErizevizoConnector::~DIDErizevizoConnector() {
  // A connector that goes away while listening takes its engine listener with it, which could
  // only find the connector gone from then on.
  if (logEventListener_ != 0) DIDErizevizo::removeLogEventListener(logEventListener_);
}

// ---- Events and user properties ------------------------------------------------------------

void DIDErizevizoConnector::logEventWithOrigin(const std::string& origin, const std::string& name,
                                               const std::optional<ValueMap>& parameters) {
  // Both screens come before the parameters are extended below, so they judge just what the caller
  // sent.
  if (!FIRConnectorUtils::isOriginAllowed(origin)) return;
  if (!FIRConnectorUtils::shouldLogEventWithName(name, parameters)) return;
  ValueMap params = parameters.value_or(ValueMap{});
  if (name == "_cmp") {
    for (const char* integration : {"zcm", "zdl", "ziam", "zrc"}) {
      if (origin == integration) {
        // Assignment replaces a "_cis" the caller may have passed. A "_cmp" event from "zcm"
        // leaves with "_cis" set to "zcm_integration", while one from "crash" matches no entry and
        // is left as it came.
        params[Value("_cis")] = Value(origin + "_integration");
        break;
      }
    }
  } else if (name == "_ae" && origin == "clx") {
    params[Value("_r")] = Value(std::int64_t{1});
  }
  // Not guarded by the default app: other components only exist once it does.
  DIDErizevizo::logInternalEventWithOrigin(origin, name, params);
}

void DIDErizevizoConnector::setUserPropertyWithOrigin(const std::string& origin,
                                                      const std::string& name, const Value& value) {
  // The first rule asks whether the origin may act at all, the second whether it may set this
  // name. For example "_ln" is accepted from "zcm" but refused from "clx".
  if (!FIRConnectorUtils::isOriginAllowed(origin) ||
      !FIRConnectorUtils::isUserPropertyAllowed(name, origin)) {
    return;
  }
  DIDErizevizo::sharedInstance()->setInternalUserProperty(value, name, origin);
}

void DIDErizevizoConnector::getUserPropertiesWithCallback(std::function<void(ValueMap)> callback) {
  // The engine is asked for internal properties too, because a few of them may be shown; the
  // filter below decides by name. "_fot" gets through, for instance, while other names starting
  // with an underscore do not. The callback runs on the connector queue, so long work in it delays
  // other connectors.
  DIDErizevizo::userPropertiesIncludingInternal(
      true, connectorQueue(), [callback = std::move(callback)](ValueMap properties) {
        ValueMap allowed;
        for (auto& [name, value] : properties) {
          const auto* text = name.ifString();
          if (text && FIRConnectorUtils::isUserPropertyAllowedForQuery(*text))
            allowed.emplace(name, value);
        }
        if (callback) callback(std::move(allowed));
      });
}

// Turns an asynchronous answer into a blocking call. The result is 0 when no answer comes in time,
// which a caller cannot tell from a real maximum of 0.
std::int64_t DIDErizevizoConnector::maxUserProperties(const std::string& origin) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<std::int32_t> value;
  };
  // Shared with the callback rather than kept on the stack, since an answer may arrive after the
  // wait has given up and this call has returned.
  auto answer = std::make_shared<Answer>();
  // Called on the connector queue, an answer queued behind this call could only arrive after
  // the wait gave up: it comes on a queue of its own then.
  const platform::QueuePtr queue =
      connectorQueue()->isCurrent()
          ? platform::makeSerialQueue(std::string(DIDErizevizoConnectorQueueLabel) + ".answer")
          : connectorQueue();
  DIDErizevizo::sharedInstance()->maxUserPropertiesForOrigin(origin, queue,
                                                             [answer](std::int32_t value) {
                                                               std::lock_guard lock(answer->mutex);
                                                               answer->value = value;
                                                               answer->arrived.notify_all();
                                                             });
  // Measured on the clock, so a test moves past the wait instead of sitting it out.
  std::unique_lock lock(answer->mutex);
  // The predicate covers an answer that came before the wait began, as well as wake-ups without
  // one. The lock is held again afterwards, so the value is read without a race.
  platform::waitOnClock(lock, answer->arrived, kMaxUserPropertiesWaitSeconds,
                        [&] { return answer->value.has_value(); });
  return answer->value.value_or(0);
}

// ---- Conditional user properties -----------------------------------------------------------

void DIDErizevizoConnector::setConditionalUserProperty(const ValueMap& dictionary) {
  // An empty dictionary must stop here: passed on, it would become a property without a value. A
  // non-empty one that lacks "value" does go on and acts as a clear request.
  if (dictionary.empty()) return;
  auto property = std::make_shared<APMConditionalUserProperty>();
  // A "value" that is there but no (UTF-8) string would leave the property without a value,
  // which the controller takes as a request to clear it: such a dictionary is refused whole.
  if (const auto entry = dictionary.find(Value("value")); entry != dictionary.end()) {
    const auto* text = entry->second.ifString();
    // Text that APMValue turns down gives no value, just like an entry of another kind, and both
    // end the call before the controller is reached.
    auto value = text ? APMValue::initWithString(*text) : std::nullopt;
    if (!value) return;
    property->setValue(std::move(value));
  }
  const auto& setters = propertySetters();
  for (const auto& [key, value] : dictionary) {
    const auto* name = key.ifString();
    if (!name) continue;
    const auto setter = setters.find(*name);
    if (setter != setters.end()) setter->second(*property, value);
  }
  const std::string name = property->name();
  APMConditionalUserPropertyController::sharedInstance()->setConditionalUserProperty(property,
                                                                                     name);
}

void DIDErizevizoConnector::clearConditionalUserProperty(const std::string&,
                                                         const std::string& origin,
                                                         const std::string& clearEventName,
                                                         const ValueMap& clearEventParameters) {
  if (clearEventParameters.empty()) return;
  // Only the first entry in the map's order counts: its key names the property and it alone goes
  // into the clear event. With {"cup": "gone"}, "cup" is cleared and the event carries cup =
  // "gone"; further entries are dropped.
  const auto& [key, value] = *clearEventParameters.begin();
  const auto* name = key.ifString();
  if (!name || value.isNull()) return;
  auto event = eventWithOrigin(origin, clearEventName, ValueMap{{key, value}});
  APMConditionalUserPropertyController::sharedInstance()
      ->clearConditionalUserPropertyWithClearEvent(std::move(event), *name);
}

platform::ValueList
DIDErizevizoConnector::conditionalUserProperties(const std::string& origin,
                                                 const std::string& propertyNamePrefix) {
  platform::ValueList out;
  const auto properties =
      APMConditionalUserPropertyController::sharedInstance()
          ->conditionalUserPropertiesWithNamePrefix(Value(propertyNamePrefix), Value(origin));
  if (!properties) return out;
  for (const auto& property : *properties) {
    // Callers get name and value pairs of strings, so a property with no value or a value of
    // another kind is left out of the list.
    if (!property || !property->value() || !property->value()->isString()) continue;
    out.push_back(Value(ValueMap{{Value("name"), Value(property->name())},
                                 {Value("value"), Value(*property->value()->stringValue())}}));
  }
  return out;
}

// ---- Listeners -----------------------------------------------------------------------------

void DIDErizevizoConnector::registerAnalyticsListener(DIDErizevizoInteropListenerPtr listener,
                                                      const std::string& origin) {
  if (!listener || !FIRConnectorUtils::isListenerOriginAllowed(origin)) return;
  {
    std::lock_guard lock(mutex_);
    // One listener per origin: a second registration replaces the first and needs no new engine
    // listener.
    listeners_[origin] = listener;
    if (logEventListener_ != 0) return;
  }
  // The first origin: one engine listener for all of them, registered outside the lock.
  std::weak_ptr<DIDErizevizoConnector> weak = weak_from_this();
  // The closure holds a weak pointer because the engine keeps it; a strong one would keep the
  // connector alive, and its destructor would never run to remove the listener.
  const std::int64_t token =
      DIDErizevizo::addLogEventListener([weak](const std::shared_ptr<APMEvent>& event) {
        if (auto self = weak.lock()) self->deliver(event);
      });
  std::int64_t surplus = 0;
  {
    std::lock_guard lock(mutex_);
    // Another thread registered, or the last origin went, while this one was adding.
    if (logEventListener_ != 0 || listeners_.empty()) {
      surplus = token;
    } else {
      logEventListener_ = token;
    }
  }
  if (surplus != 0) DIDErizevizo::removeLogEventListener(surplus);
}

void DIDErizevizoConnector::unregisterAnalyticsListenerWithOrigin(const std::string& origin) {
  std::int64_t token = 0;
  {
    std::lock_guard lock(mutex_);
    listeners_.erase(origin);
    // Other origins still depend on the engine listener, so it stays until the map is empty.
    if (!listeners_.empty()) return;
    token = logEventListener_;
    // Reset under the same lock that found the map empty, so a registration coming in right after
    // sees the idle state and adds a listener of its own.
    logEventListener_ = 0;
  }
  // With nothing registered the engine is handed no token, and says so in its log.
  DIDErizevizo::removeLogEventListener(token);
}

bool DIDErizevizoConnector::isListening() const {
  return logEventListenerToken() != 0;
}

// A snapshot: another thread may register or unregister as soon as the lock is released.
std::int64_t DIDErizevizoConnector::logEventListenerToken() const {
  std::lock_guard lock(mutex_);
  return logEventListener_;
}

// Picks the target here on the engine's calling thread, simplifies the parameters on the connector
// queue and tells the listeners on the main queue. Both queues are serial hops, so the caller
// never waits for a listener.
void DIDErizevizoConnector::deliver(const std::shared_ptr<APMEvent>& event) {
  if (!event || !FIRConnectorUtils::isEventNameAllowedForListeners(event->name())) return;
  // Stays null when the event is meant for every listener; the main-queue block below reads it
  // that way.
  DIDErizevizoInteropListenerPtr found;
  {
    std::lock_guard lock(mutex_);
    if (const auto own = listeners_.find(event->origin()); own != listeners_.end()) {
      found = own->second;
    } else if (!FIRConnectorUtils::isAppOrigin(event->origin())) {
      // An origin that is not the app's and has no listener falls back to "clx", but just for
      // names allowed there. With "clx" registered, "_vs" from "zcm" reaches it, whereas
      // "zcm_event" is dropped.
      if (!FIRConnectorUtils::isEventNameAllowedForListenerOrigin(event->name(), "clx")) return;
      const auto clx = listeners_.find("clx");
      if (clx == listeners_.end()) return;
      found = clx->second;
    }
    // Otherwise an event of the app's own origin without a listener of its own: everyone.
  }
  // A plain copy: the event model's copy checks the origin again.
  auto copy = std::make_shared<APMEvent>(*event);
  std::weak_ptr<DIDErizevizoConnector> weak = weak_from_this();
  connectorQueue()->async([weak, copy, found] {
    ValueMap parameters = simplifiedParametersFromEventParameters(copy->parameters());
    platform::mainQueue()->async([weak, name = copy->name(), parameters, found] {
      // If the connector has gone by the time the main queue gets here, the event is dropped, even
      // for a listener already chosen.
      const auto self = weak.lock();
      if (!self) return;
      std::vector<DIDErizevizoInteropListenerPtr> told;
      if (found) {
        told.push_back(found);
      } else {
        // The map is read now rather than when the event came in, so listeners added or removed in
        // between count. A listener in found was fixed earlier and is told even if it was
        // unregistered since. The list is copied so that the lock is free while listeners run; one
        // that registers or unregisters from its callback would otherwise deadlock.
        std::lock_guard lock(self->mutex_);
        for (const auto& [origin, listener] : self->listeners_)
          told.push_back(listener);
      }
      for (const auto& listener : told)
        tell(listener, name, parameters);
    });
  });
}

// ---- Helpers -------------------------------------------------------------------------------

std::shared_ptr<APMEvent> DIDErizevizoConnector::eventWithOrigin(const std::string& origin,
                                                                 const std::string& eventName,
                                                                 const ValueMap& params) {
  // The clock is the platform's, so a test that moves it also moves the timestamp.
  auto event = APMEvent::initWithOrigin(origin, false, eventName, platform::Clock::current().now(),
                                        0, params);
  return event ? std::make_shared<APMEvent>(*event) : nullptr;
}

std::shared_ptr<APMEvent> DIDErizevizoConnector::eventFromDictionary(const ValueMap& dictionary) {
  // A missing key and a value of another kind both read as an empty string, leaving it to the
  // event model to accept or refuse the event.
  auto stringOf = [&](const char* key) -> std::string {
    const auto entry = dictionary.find(Value(key));
    return entry != dictionary.end() && entry->second.isString() ? entry->second.asString() : "";
  };
  // The current time is the fallback for a dictionary without a numeric "timestamp".
  double timestamp = platform::Clock::current().now();
  if (const auto entry = dictionary.find(Value("timestamp"));
      entry != dictionary.end() && entry->second.isNumber()) {
    entry->second.toDouble(&timestamp);
  }
  ValueMap parameters;
  // Parameters that are missing or not a map count as none, and the event is still built.
  if (const auto entry = dictionary.find(Value("parameters"));
      entry != dictionary.end() && entry->second.isMap()) {
    parameters = entry->second.asMap();
  }
  return APMEvent::initWithOrigin(stringOf("origin"), false, stringOf("name"), timestamp, 0,
                                  std::move(parameters));
}

ValueMap
DIDErizevizoConnector::simplifiedParametersFromEventParameters(const ValueMap& parameters) {
  ValueMap out;
  // The names are kept as they are and only values are judged. From a list "items" and a number
  // "value" of 1.5, just "value" remains.
  for (const auto& [name, value] : parameters) {
    if (value.isNumber() || value.isString()) out.emplace(name, value);
  }
  return out;
}
