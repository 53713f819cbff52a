/*
 * Passes calls meant for the application delegate to the registered interceptors and then to the
 * delegate's own functions. One process-wide ProxyState records the current delegate, the proxied
 * delegate and copies of its functions, while a separate table holds the interceptors weakly.
 * setApplicationDelegate has to come first; proxyOriginalDelegate then copies the user-activity
 * function and marks the delegate as proxied, and the remote-notification variant adds two more
 * functions. A routed call holds the state's lock only while it decides whether the proxy is
 * active and copies the function to run, and makes its calls after letting go of it.
 */
#include "zevevidi/utilities/gul_app_delegate_swizzler.h"

#include <cstdio>
#include <exception>
#include <mutex>

#include "platform/core/assertion.h"
#include "platform/core/uuid.h"
#include "platform/dispatch/once.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/class_registry.h"
#include "platform/log/log.h"
#include "zevevidi/utilities/gul_app_environment_util.h"
#include "zevevidi/utilities/gul_logger.h"
#include "zevevidi/utilities/gul_mutable_dictionary.h"

using platform::Value;

namespace {

constexpr const char* kSwizzlerCategory = "[ZirizaUtilities/AppDelegateSwizzler]";

// The code is padded to six digits, so 1008 becomes "I-SWZ001008": eleven characters and the
// terminator, which fit the 16 bytes.
void logSwizzler(GULLoggerLevel level, int code, const std::string& text) {
  char messageCode[16];
  std::snprintf(messageCode, sizeof messageCode, "I-SWZ%06d", code);
  GULOSLogBasic(level, kGULLogSubsystem, kSwizzlerCategory, false, messageCode, text.c_str(),
                nullptr);
}

// One weak reference, so the table never keeps an interceptor alive.
class GULZeroingWeakContainer : public platform::Object {
 public:
  explicit GULZeroingWeakContainer(std::weak_ptr<GULApplicationDelegate> o)
      : object(std::move(o)) {}
  std::string className() const override { return "GULZeroingWeakContainer"; }
  // lock() on this gives null once the interceptor's last owner has let go. The table entry itself
  // stays until it is removed, for example by the next routed call that goes to the interceptors.
  std::weak_ptr<GULApplicationDelegate> object;
};

GULMutableDictionary& interceptors() {
  static auto* table = new GULMutableDictionary();  // made once, lives for the process
  return *table;
}

// What the proxy knows about the delegate it stands in front of. Proxying and the routed calls
// belong to the main thread (checked); the lock keeps registration from other threads safe.
struct ProxyState {
  platform::SequenceChecker mainThread{platform::SequenceChecker::kMainThread};
  // Recursive because proxyOriginalDelegateIncludingAPNSMethods calls reassignAppDelegate while it
  // holds this lock; a plain mutex could not be locked a second time on the same thread.
  std::recursive_mutex mutex;
  GULApplicationDelegatePtr applicationDelegate;  // the application's delegate property
  GULApplicationDelegatePtr originalDelegate;     // the proxied delegate
  std::string realClassName;
  // Not empty once a proxy has been made, which is how the remote-notification step uses it.
  std::string subclassName;
  // True from reassignAppDelegate until the proxied delegate is replaced; setApplicationDelegate
  // ends the proxy only while this is set.
  bool observing = false;
  // Whether the two remote-notification calls are routed as well. It counts only together with
  // proxyIsActive, so a value left over after the delegate was replaced has no effect.
  bool remoteNotificationsAdded = false;
  // The delegate's own implementations, as they were when the proxy was made.
  decltype(GULApplicationDelegate::continueUserActivity) realContinueUserActivity;
  // This copy and the next stay empty until proxyOriginalDelegateIncludingAPNSMethods fills them.
  decltype(GULApplicationDelegate::didRegisterForRemoteNotificationsWithDeviceToken)
      realDidRegister;
  decltype(GULApplicationDelegate::didFailToRegisterForRemoteNotificationsWithError) realDidFail;
};

ProxyState& proxy() {
  // Allocated and not deleted, so a call that arrives while the process is shutting down still
  // finds the state and its mutex.
  static auto* state = new ProxyState();
  return *state;
}

platform::OnceGuard& proxyOnce() {
  static platform::OnceGuard guard;
  return guard;
}
// Separate from proxyOnce, so the remote-notification calls can still be added after a plain
// proxyOriginalDelegate has used up its own guard.
platform::OnceGuard& remoteNotificationsOnce() {
  static platform::OnceGuard guard;
  return guard;
}

// Affects only the log texts: which switch they name and whether they add the hint about deep
// links.
bool coreClassExists() {
  return platform::ClassRegistry::shared().contains("FIRCore");
}

std::string alternativeText() {
  return coreClassExists() ? "To log deep link campaigns manually, call the methods in "
                             "DIDErizevizo+AppDelegate.h."
                           : "";
}

// A boolean switch of the information property list: numbers count as their truth value,
// anything else (absent, a string "NO") as true.
bool infoSwitch(const char* key) {
  auto bundle = platform::Bundle::main();
  if (!bundle) return true;
  Value value = bundle->objectForInfoDictionaryKey(key);
  if (const bool* b = value.ifBool()) return *b;
  if (const auto* i = value.ifInt()) return *i != 0;
  if (const double* d = value.ifDouble()) return *d != 0;
  return true;
}

// Calls `callback` with every live interceptor that implements `selector`; drops gone ones.
void notifyInterceptors(GULAppDelegateSelector selector,
                        const std::function<void(GULApplicationDelegate&)>& callback) {
  // Walking a copy allows entries to be removed inside the loop and lets a callback register or
  // unregister interceptors. One added meanwhile is first told at the next call; one removed
  // meanwhile is still told in this round if it is alive.
  const platform::ValueMap snapshot = interceptors().dictionary();
  for (const auto& [key, value] : snapshot) {
    auto container = value.asObjectOf<GULZeroingWeakContainer>();
    // The strong pointer keeps the interceptor alive for the length of its callback, even if its
    // owner lets go of it meanwhile.
    auto interceptor = container ? container->object.lock() : nullptr;
    if (!interceptor) {
      const std::string id = key.ifString() ? *key.ifString() : key.debugString();
      logSwizzler(GULLoggerLevelWarning, 1010,
                  "AppDelegateProxy cannot find interceptor with ID " + id +
                      ". Removing the interceptor.");
      interceptors().removeObjectForKey(key);
      continue;
    }
    // The user-activity callback relies on this test, because it calls the slot directly and an
    // empty std::function throws std::bad_function_call.
    if (!interceptor->respondsToSelector(selector)) continue;
    try {
      callback(*interceptor);
    } catch (const std::exception& e) {
      // One interceptor's failure must not keep the others or the delegate from the call.
      platform::Log::cached(kGULLogSubsystem, kSwizzlerCategory)
          ->error("App delegate interceptor failed: " + std::string(e.what()));
    } catch (...) {
      platform::Log::cached(kGULLogSubsystem, kSwizzlerCategory)
          ->error("App delegate interceptor failed");
    }
  }
}

// Makes the proxy for `delegate` (the subclass, in the platform's terms).
bool createProxyForDelegate(const GULApplicationDelegatePtr& delegate) {
  auto& state = proxy();
  std::lock_guard lock(state.mutex);
  state.realClassName = delegate->delegateClassName();
  // For a delegate class LumoraAppDelegate this gives "GUL_LumoraAppDelegate-" and a random UUID,
  // so a proxy made again gets a new name. No class is created under it.
  state.subclassName = "GUL_" + state.realClassName + "-" + platform::UUID::random().string();
  state.realContinueUserActivity = delegate->continueUserActivity;
  // A new proxy starts without the remote-notification calls and drops copies that an earlier one
  // took, perhaps from another delegate.
  state.realDidRegister = nullptr;
  state.realDidFail = nullptr;
  state.remoteNotificationsAdded = false;
  return true;
}

// The application re-examines its delegate; from now on the proxy answers for it, and the
// observer watches for the application getting another delegate.
void reassignAppDelegate(const GULApplicationDelegatePtr& delegate) {
  auto& state = proxy();
  std::lock_guard lock(state.mutex);
  // This is what makes the proxy active. The reference is strong, so the proxied delegate lives at
  // least until it is replaced or the state is reset.
  state.originalDelegate = delegate;
  state.observing = true;
}

void proxyAppDelegate(const GULApplicationDelegatePtr& delegate) {
  // This return and the next one still use up proxyOnce. Setting a delegate or turning a switch on
  // afterwards changes nothing until the guard is reset.
  if (!delegate) {
    logSwizzler(GULLoggerLevelNotice, 1014,
                "App Delegate does not conform to UIApplicationDelegate protocol. " +
                    alternativeText());
    return;
  }
  if (!GULAppDelegateSwizzler::isAppDelegateProxyEnabled()) {
    logSwizzler(GULLoggerLevelNotice, 1011, "App Delegate Proxy is disabled. " + alternativeText());
    return;
  }
  try {
    // The copies are taken before reassignAppDelegate makes the proxy active. In the other order a
    // routed call on another thread could find an active proxy without the delegate's function.
    if (!createProxyForDelegate(delegate)) return;
    reassignAppDelegate(delegate);
    const char* key = coreClassExists() ? GULAppDelegateSwizzler::kProxyEnabledKey
                                        : GULAppDelegateSwizzler::kUtilitiesProxyEnabledKey;
    logSwizzler(GULLoggerLevelDebug, 1008,
                std::string("Successfully created App Delegate Proxy automatically. To disable the "
                            "proxy, set the flag ") +
                    key + " to NO (Boolean) in the Info.plist");
  } catch (...) {
    logSwizzler(GULLoggerLevelError, 1013,
                "Cannot create App Delegate Proxy. " + alternativeText());
  }
}

// The proxied delegate, when the application's delegate is still the one proxied.
bool proxyIsActive(const ProxyState& state) {
  // The null test is needed because two null pointers compare equal, so having no proxy and no
  // delegate would otherwise count as active. Callers hold state.mutex.
  return state.originalDelegate && state.originalDelegate == state.applicationDelegate;
}

}  // namespace

bool GULApplicationDelegate::respondsToSelector(GULAppDelegateSelector selector) const {
  // There is no default label, so a compiler can warn when a new selector has no case here.
  switch (selector) {
  case GULAppDelegateSelector::ContinueUserActivity:
    return static_cast<bool>(continueUserActivity);
  case GULAppDelegateSelector::DidRegisterForRemoteNotifications:
    return static_cast<bool>(didRegisterForRemoteNotificationsWithDeviceToken);
  case GULAppDelegateSelector::DidFailToRegisterForRemoteNotifications:
    return static_cast<bool>(didFailToRegisterForRemoteNotificationsWithError);
  }
  return false;
}

bool GULAppDelegateSwizzler::isAppDelegateProxyEnabled() {
  // Either switch turns the proxy off by itself; with neither key present both count as true.
  return infoSwitch(kProxyEnabledKey) && infoSwitch(kUtilitiesProxyEnabledKey);
}

std::string GULAppDelegateSwizzler::registerAppDelegateInterceptor(
    const GULApplicationDelegatePtr& interceptor) {
  // A failed check is reported and execution goes on, so the method has to leave by itself.
  if (!LUMORA_CHECK(interceptor != nullptr, "AppDelegateProxy: interceptor must not be nil")) {
    return {};
  }
  char id[48];
  // The address is the identity, so the same interceptor gets the same key each time. A dead entry
  // left by an earlier object at that address is replaced too.
  std::snprintf(id, sizeof id, "GUL_%p", static_cast<const void*>(interceptor.get()));
  interceptors().setObject(Value(std::static_pointer_cast<platform::Object>(
                               std::make_shared<GULZeroingWeakContainer>(interceptor))),
                           Value(std::string(id)));
  return id;
}

void GULAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(
    const std::string& interceptorID) {
  if (!LUMORA_CHECK(!interceptorID.empty(), "AppDelegateProxy: interceptor ID must not be empty")) {
    return;
  }
  Value entry = interceptors().objectForKey(Value(interceptorID));
  auto container = entry.asObjectOf<GULZeroingWeakContainer>();
  // An interceptor that is already gone counts as not registered. Its entry is left in place here
  // and goes when a routed call comes across it.
  if (!container || container->object.expired()) {
    logSwizzler(GULLoggerLevelError, 1004,
                "AppDelegateProxy cannot unregister interceptor that was not registered. "
                "Interceptor ID " +
                    interceptorID);
    return;
  }
  interceptors().removeObjectForKey(Value(interceptorID));
}

void GULAppDelegateSwizzler::proxyOriginalDelegate() {
  LUMORA_CHECK_SEQUENCE(proxy().mainThread);
  // Tested before the guard, so a call from an extension does not use it up.
  if (GULAppEnvironmentUtil::isAppExtension()) return;
  // The delegate is read inside the guarded run, so the one current at that moment is proxied and
  // a later one is not picked up by calling again.
  proxyOnce().run([] { proxyAppDelegate(applicationDelegate()); });
}

void GULAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods() {
  LUMORA_CHECK_SEQUENCE(proxy().mainThread);
  if (GULAppEnvironmentUtil::isAppExtension()) return;
  proxyOriginalDelegate();
  remoteNotificationsOnce().run([] {
    auto& state = proxy();
    std::lock_guard lock(state.mutex);
    // Without a proxied delegate there is nothing to copy from: none was set, the proxy was
    // switched off, or the delegate has been replaced. This guard is used up all the same.
    if (!state.originalDelegate || state.subclassName.empty()) return;
    state.realDidRegister =
        state.originalDelegate->didRegisterForRemoteNotificationsWithDeviceToken;
    state.realDidFail = state.originalDelegate->didFailToRegisterForRemoteNotificationsWithError;
    state.remoteNotificationsAdded = true;
    reassignAppDelegate(state.originalDelegate);
  });
}

GULApplicationDelegatePtr GULAppDelegateSwizzler::originalDelegate() {
  auto& state = proxy();
  std::lock_guard lock(state.mutex);
  return state.originalDelegate;
}

void GULAppDelegateSwizzler::clearInterceptors() {
  interceptors().removeAllObjects();
}

void GULAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken() {
  // The state itself is left alone, so a proxy in place stays active. The next
  // proxyOriginalDelegate that makes a proxy clears remoteNotificationsAdded, and those calls must
  // then be added again.
  proxyOnce().reset();
  remoteNotificationsOnce().reset();
}

void GULAppDelegateSwizzler::setApplicationDelegate(GULApplicationDelegatePtr delegate) {
  auto& state = proxy();
  std::lock_guard lock(state.mutex);
  // Keeps the previous delegate alive for the comparison below. It is declared after the lock and
  // so released before it: if this was the last reference, the delegate's destructor runs with the
  // mutex held.
  GULApplicationDelegatePtr old = std::move(state.applicationDelegate);
  state.applicationDelegate = std::move(delegate);
  // The observer: the application moved on from the proxied delegate.
  if (state.observing && old && old == state.originalDelegate && state.applicationDelegate != old) {
    state.originalDelegate = nullptr;
    state.observing = false;
  }
}

GULApplicationDelegatePtr GULAppDelegateSwizzler::applicationDelegate() {
  auto& state = proxy();
  std::lock_guard lock(state.mutex);
  return state.applicationDelegate;
}

bool GULAppDelegateSwizzler::delegateRespondsToSelector(GULAppDelegateSelector selector) {
  auto& state = proxy();
  std::lock_guard lock(state.mutex);
  if (!state.applicationDelegate) return false;
  if (proxyIsActive(state)) {
    // The proxy answers for this call even when the delegate has no such function and no
    // interceptor is registered.
    if (selector == GULAppDelegateSelector::ContinueUserActivity) return true;
    if (state.remoteNotificationsAdded) return true;
  }
  return state.applicationDelegate->respondsToSelector(selector);
}

bool GULAppDelegateSwizzler::application_continueUserActivity(
    const GULUserActivity& activity, const GULRestorationHandler& restorationHandler) {
  LUMORA_CHECK_SEQUENCE(proxy().mainThread);
  GULApplicationDelegatePtr delegate;
  bool proxied = false;
  decltype(GULApplicationDelegate::continueUserActivity) real;
  {
    auto& state = proxy();
    std::lock_guard lock(state.mutex);
    // This strong reference outlives the lock, so an object that the copied function may have
    // captured stays alive even if a callback replaces the delegate.
    delegate = state.applicationDelegate;
    proxied = proxyIsActive(state);
    real = proxied ? state.realContinueUserActivity
                   : (delegate ? delegate->continueUserActivity : nullptr);
  }
  bool handled = false;
  if (proxied) {
    notifyInterceptors(
        GULAppDelegateSelector::ContinueUserActivity, [&](GULApplicationDelegate& interceptor) {
          // The call is made before the or. Written as one expression with handled first, an
          // earlier yes would keep the remaining interceptors from hearing the activity.
          const bool answer = interceptor.continueUserActivity(activity, restorationHandler);
          handled = handled || answer;
        });
  }
  if (real) {
    const bool answer = real(activity, restorationHandler);
    handled = handled || answer;
  }
  return handled;
}

namespace {

// Routes one remote-notification call: through the interceptors and then the delegate's own
// implementation while the proxy has added these calls, else to the delegate alone.
template <class Slot, class Arg>
void routeRemoteNotificationCall(GULAppDelegateSelector selector,
                                 Slot GULApplicationDelegate::*delegateSlot,
                                 Slot ProxyState::*realSlot, const Arg& argument) {
  bool routed = false;
  Slot real;
  {
    auto& state = proxy();
    std::lock_guard lock(state.mutex);
    // An active proxy is not enough here, unlike for user activities: until the
    // remote-notification step has run, interceptors are passed over and the delegate is called
    // directly.
    routed = proxyIsActive(state) && state.remoteNotificationsAdded;
    if (routed) {
      real = state.*realSlot;
    } else if (state.applicationDelegate) {
      // Read at the time of the call, so a function assigned to the delegate later is used, while
      // a routed call runs the copy taken earlier.
      real = (*state.applicationDelegate).*delegateSlot;
    }
  }
  if (routed) {
    notifyInterceptors(selector, [&](GULApplicationDelegate& interceptor) {
      if (interceptor.*delegateSlot) (interceptor.*delegateSlot)(argument);
    });
  }
  // Empty when there is no delegate or it lacks the method; the call then ends without an error.
  if (real) real(argument);
}

}  // namespace

void GULAppDelegateSwizzler::application_didRegisterForRemoteNotificationsWithDeviceToken(
    const platform::Bytes& deviceToken) {
  LUMORA_CHECK_SEQUENCE(proxy().mainThread);
  // The selector and both slots must name the same call. The selector is not tied to the slots by
  // type, so a wrong one would compile and choose interceptors by another method.
  routeRemoteNotificationCall(
      GULAppDelegateSelector::DidRegisterForRemoteNotifications,
      &GULApplicationDelegate::didRegisterForRemoteNotificationsWithDeviceToken,
      &ProxyState::realDidRegister, deviceToken);
}

void GULAppDelegateSwizzler::application_didFailToRegisterForRemoteNotificationsWithError(
    const platform::ErrorPtr& error) {
  LUMORA_CHECK_SEQUENCE(proxy().mainThread);
  routeRemoteNotificationCall(
      GULAppDelegateSelector::DidFailToRegisterForRemoteNotifications,
      &GULApplicationDelegate::didFailToRegisterForRemoteNotificationsWithError,
      &ProxyState::realDidFail, error);
}

void GULAppDelegateSwizzler::resetForTesting() {
  clearInterceptors();
  resetProxyOriginalDelegateOnceToken();
  auto& state = proxy();
  std::lock_guard lock(state.mutex);
  // Together with the lines below this clears every field of ProxyState except the thread checker
  // and the mutex. A field added there needs a line here, or one test's proxy reaches into the
  // next.
  state.applicationDelegate = nullptr;
  state.originalDelegate = nullptr;
  state.realClassName.clear();
  state.subclassName.clear();
  state.observing = false;
  state.remoteNotificationsAdded = false;
  state.realContinueUserActivity = nullptr;
  state.realDidRegister = nullptr;
  state.realDidFail = nullptr;
}
