/*
 * Connects the bridge's NSObject interface with native key-value observing, in both directions.
 * Registrations go in: the list of options becomes a bit mask and is handed to the observed
 * object, and a removal that finds nothing is turned into an error for the caller. Changes come
 * out: an observer's notification has its keys translated at once, then waits in a main-thread
 * task that calls the application's code. The registrar is held weakly along that way, so a
 * notification that outlives it ends without a call.
 */
#include "plugins/webview_flutter_wkwebview/object_proxy_api_delegates.h"

#include "plugins/pigeon/pigeon_values.h"
#include "plugins/webview_flutter_wkwebview/proxy_api_registrar.h"

namespace webview {

using platform::Value;
namespace kvo = platform::webkit::key_value_observing;

std::uint64_t keyValueObservingOptionsMask(const std::vector<KeyValueObservingOptions>& options) {
  std::uint64_t mask = 0;
  for (auto option : options) {
    // Without a default label, compilers that warn about unhandled enumerators point here when an
    // option is added. Bits are joined with OR: newValue, oldValue, newValue gives kNew | kOld.
    switch (option) {
    case KeyValueObservingOptions::newValue:
      mask |= kvo::kNew;
      break;
    case KeyValueObservingOptions::oldValue:
      mask |= kvo::kOld;
      break;
    case KeyValueObservingOptions::initialValue:
      mask |= kvo::kInitial;
      break;
    case KeyValueObservingOptions::priorNotification:
      mask |= kvo::kPrior;
      break;
    }
  }
  return mask;
}

KeyValueChangeKey keyValueChangeKey(const Value& key) {
  // Dictionary keys can be values of other types; these are settled before the text is read.
  if (!key.isString()) return KeyValueChangeKey::unknown;
  const std::string& text = key.asString();
  if (text == kvo::kIndexesKey) return KeyValueChangeKey::indexes;
  if (text == kvo::kKindKey) return KeyValueChangeKey::kind;
  if (text == kvo::kNewKey) return KeyValueChangeKey::newValue;
  if (text == kvo::kNotificationIsPriorKey) return KeyValueChangeKey::notificationIsPrior;
  if (text == kvo::kOldKey) return KeyValueChangeKey::oldValue;
  return KeyValueChangeKey::unknown;
}

void NSObjectImpl::observeValue(const std::string& keyPath,
                                const std::shared_ptr<platform::webkit::NativeObject>& object,
                                const platform::ValueMap& change) {
  // shared_from_this() requires that the observer is owned by a shared_ptr, as one made by
  // pigeonDefaultConstructor is.
  handleObserveValue(registrar_, shared_from_this(), keyPath, object, change);
}

void NSObjectImpl::handleObserveValue(const std::weak_ptr<ProxyApiRegistrar>& registrar,
                                      const platform::webkit::NativeObjectPtr& instance,
                                      const std::optional<std::string>& keyPath,
                                      const platform::webkit::NativeObjectPtr& object,
                                      const std::optional<platform::ValueMap>& change) {
  // This lock serves only to queue the task. The task captures the weak pointer and locks it
  // again, since the registrar may be gone by then.
  auto strongRegistrar = registrar.lock();
  if (!strongRegistrar) return;
  // Stays empty when there is no change dictionary, so that the application can tell a missing one
  // from one without entries.
  std::optional<platform::ValueMap> translated;
  if (change) {
    translated.emplace();
    // Two keys outside the table would both become `unknown`: the first one's value is kept.
    for (const auto& [key, value] : *change)
      translated->emplace(pigeon::enumValue(keyValueChangeKey(key)), value);
  }
  // The observer is held weakly until the task runs: an observer released meanwhile is simply
  // not in the instance manager any more, which observeValue reports.
  std::weak_ptr<platform::webkit::NativeObject> weakInstance = instance;
  // The key path and the translated map are copies, because the caller's references may end before
  // the task runs. `object` is captured as a shared pointer and so stays alive until then, unlike
  // the observer.
  strongRegistrar->dispatchOnMainThread(
      [registrar, weakInstance, keyPath, object,
       translated = std::move(translated)](const ProxyApiRegistrar::FailureReporter& onFailure) {
        auto live = registrar.lock();
        // A registrar that is gone, or has no NSObject interface, ends the task silently; only a
        // missing observer is reported as a failure.
        if (!live || !live->apis().NSObject) return;
        auto observer = weakInstance.lock();
        if (!observer) {
          onFailure("NSObject.observeValue",
                    pigeon::PigeonError("missing-instance-error",
                                        "Callback to `NSObject.observeValue` failed because "
                                        "native instance was not in the instance manager.",
                                        Value("")));
          return;
        }
        // The locked `observer` keeps the instance alive during this call. A success needs no
        // handling, so the callback looks only at the error.
        live->apis().NSObject->observeValue(observer, keyPath, object, translated,
                                            [onFailure](const pigeon::CallResult& result) {
                                              if (result.error)
                                                onFailure("NSObject.observeValue", *result.error);
                                            });
      });
}

platform::webkit::NativeObjectPtr
NSObjectProxyAPIDelegate::pigeonDefaultConstructor(PigeonApiNSObject& pigeonApi) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  // The shared pointer passed here lasts for the construction only; the new observer stores a weak
  // one and does not keep the registrar alive.
  return std::make_shared<NSObjectImpl>(pigeonApi.pigeonRegistrar.shared_from_this());
}

void NSObjectProxyAPIDelegate::addObserver(PigeonApiNSObject& /*pigeonApi*/,
                                           const platform::webkit::NativeObjectPtr& pigeonInstance,
                                           const platform::webkit::NativeObjectPtr& observer,
                                           const std::string& keyPath,
                                           const std::vector<KeyValueObservingOptions>& options) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  // An empty list of options still registers the observer, with mask 0.
  pigeonInstance->addObserver(observer, keyPath, keyValueObservingOptionsMask(options));
}

void NSObjectProxyAPIDelegate::removeObserver(
    PigeonApiNSObject& /*pigeonApi*/, const platform::webkit::NativeObjectPtr& pigeonInstance,
    const platform::webkit::NativeObjectPtr& observer, const std::string& keyPath) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  // The observer is passed by reference and also describes itself in the message, so it must not
  // be null. The exception is the only sign the caller gets that nothing was removed.
  if (!pigeonInstance->removeObserver(*observer, keyPath)) {
    throw pigeon::PigeonError("observer-not-registered-error",
                              "Cannot remove an observer " + observer->debugDescription() +
                                  " for the key path \"" + keyPath + "\" from " +
                                  pigeonInstance->debugDescription() +
                                  " because it is not registered as an observer.",
                              Value());
  }
}

}  // namespace webview
