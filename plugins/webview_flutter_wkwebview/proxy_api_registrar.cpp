/*
 * Keeps native web view objects and the application's code in step about which objects exist.
 * pigeonNewInstance registers an object under an identifier, finds the channel for its class name
 * and sends the identifier with the object's fields. When the object dies, the instance manager's
 * finalizer posts the identifier to the main queue, and removeStrongReference passes it on. A
 * registrar has to come from create, which fills the weak slot that the finalizer goes through;
 * setUp then installs the channels. The remaining functions build the bridge's errors and contain
 * failures of main-thread tasks.
 */
#include "plugins/webview_flutter_wkwebview/proxy_api_registrar.h"

#include <set>
#include <utility>

#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "plugins/webview_flutter_wkwebview/messages.h"

namespace webview {

namespace {

constexpr const char* kInstanceManagerApi = "PigeonInternalInstanceManager";

}  // namespace

std::shared_ptr<ProxyApiRegistrar>
ProxyApiRegistrar::create(const std::shared_ptr<flutter::BinaryMessenger>& messenger) {
  std::shared_ptr<ProxyApiRegistrar> registrar(new ProxyApiRegistrar(messenger));
  *registrar->weakSelfSlot_ = registrar;
  return registrar;
}

ProxyApiRegistrar::ProxyApiRegistrar(const std::shared_ptr<flutter::BinaryMessenger>& messenger)
    : messenger_(messenger) {
  // A finalizer runs wherever the object dies, maybe under foreign locks: it only posts.
  // The registrar is reached weakly, so a death after it is gone says nothing.
  auto self = std::make_shared<std::weak_ptr<ProxyApiRegistrar>>();
  // Both lambdas hold the slot, not the registrar, so the slot lasts as long as a finalizer or a
  // queued task needs it. lock() runs inside the queued task, on the main thread, and keeps the
  // registrar alive for that one call.
  instanceManager_ = std::make_unique<InstanceManager>([self](std::int64_t identifier) {
    platform::mainQueue()->async([self, identifier] {
      if (auto registrar = self->lock()) registrar->removeStrongReference(identifier);
    });
  });
  weakSelfSlot_ = self;
  // Has to follow the creation of the instance manager: *this goes in as the codec's host, and its
  // instanceManager() dereferences that pointer.
  codec_ = makeProxyApiCodec(*this);
}

namespace {

// The instance manager's requests from the application's code.
class InstanceManagerHostApi : public PigeonInternalInstanceManager {
 public:
  explicit InstanceManagerHostApi(std::shared_ptr<ProxyApiRegistrar> registrar)
      : registrar_(std::move(registrar)) {}
  // The application's code gives up its hold on an object; the registrar's method of the same name
  // goes the other way and reports a death. If this was the last reference, the object dies at
  // reset().
  void removeStrongReference(std::int64_t identifier) override {
    auto released = registrar_->instanceManager().removeInstance(identifier);
    // Released here, outside the instance manager's lock.
    released.reset();
  }
  void clear() override { registrar_->instanceManager().removeAllObjects(); }

 private:
  std::shared_ptr<ProxyApiRegistrar> registrar_;  // kept alive by the handlers
};

}  // namespace

void ProxyApiRegistrar::setUp(const ProxyApiDelegates& delegates) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  auto messenger = messenger_.lock();
  // shared_from_this() needs the shared_ptr owner that create() provides. The handler holds the
  // registrar strongly, and the registrar's weak messenger_ keeps that from closing an ownership
  // ring.
  PigeonInternalInstanceManagerSetup::setUp(
      messenger, std::make_shared<InstanceManagerHostApi>(shared_from_this()));
  apis_ = setUpProxyApis(*this, delegates);
}

// Matches the exact name and knows nothing of inheritance: "WKWebView" gives "NSViewWKWebView",
// "NSError" gives "NSError", and a subclass whose name is in neither table gives "NSObject".
std::string ProxyApiRegistrar::announcingApi(const std::string& className) {
  // Classes whose API is named otherwise; every other class announces under its own name.
  static const std::map<std::string, std::string> renamed = {
      {"URLRequestWrapper", "URLRequest"},
      {"NSHTTPURLResponse", "HTTPURLResponse"},
      {"NSURLResponse", "URLResponse"},
      {"NSHTTPCookie", "HTTPCookie"},
      {"WKWebView", "NSViewWKWebView"},
      {"NSURLCredential", "URLCredential"},
      {"NSURLProtectionSpace", "URLProtectionSpace"},
      {"NSURLAuthenticationChallenge", "URLAuthenticationChallenge"},
      {"SecTrustWrapper", "SecTrust"},
      {"SecCertificateWrapper", "SecCertificate"},
  };
  static const std::set<std::string> own = {
      "URL",
      "WKUserScript",
      "WKNavigationAction",
      "WKNavigationResponse",
      "WKFrameInfo",
      "NSError",
      "WKScriptMessage",
      "WKSecurityOrigin",
      "AuthenticationChallengeResponse",
      "WKWebsiteDataStore",
      "WKWebViewConfiguration",
      "WKUserContentController",
      "WKPreferences",
      "WKHTTPCookieStore",
      "WKWebpagePreferences",
      "GetTrustResultResponse",
  };
  if (auto it = renamed.find(className); it != renamed.end()) return it->second;
  if (own.count(className)) return className;
  return "NSObject";
}

// The key is the API's name, not the class's: fields for cookies belong under "HTTPCookie", not
// "NSHTTPCookie".
void ProxyApiRegistrar::setAnnouncedFields(const std::string& api, AnnouncedFields fields) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  std::lock_guard lock(announcersMutex_);
  announcedFields_[api] = std::move(fields);
  // An announcer cached while its API had no fields holds a null pointer and would go on sending
  // the identifier alone, so the entries are dropped and made again on demand.
  announcers_.clear();
}

const ProxyApiRegistrar::Announcer& ProxyApiRegistrar::announcerFor(const std::string& className) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  std::lock_guard lock(announcersMutex_);
  auto it = announcers_.find(className);
  if (it == announcers_.end()) {
    const std::string api = announcingApi(className);
    auto fields = announcedFields_.find(api);
    // The announcer points at the function inside announcedFields_ instead of copying it. std::map
    // keeps its nodes in place as others are added, and a new function for a known key is assigned
    // at the same address.
    it = announcers_
             .emplace(className,
                      Announcer{pigeon::channelName(kPackage, api, "pigeon_newInstance"),
                                fields == announcedFields_.end() ? nullptr : &fields->second})
             .first;
  }
  return it->second;  // entries are never removed, and unordered_map keeps them in place
}

std::optional<std::int64_t> ProxyApiRegistrar::announce(const InstanceManager::ObjectPtr& object) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  return pigeonNewInstance(object, nullptr);
}

// An empty result means this call registered nothing, either because calls are ignored or because
// the object is already known; only the completion tells the two apart.
std::optional<std::int64_t>
ProxyApiRegistrar::pigeonNewInstance(const InstanceManager::ObjectPtr& object,
                                     std::function<void(const pigeon::CallResult&)> completion) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  if (ignoreCallsToDart()) {
    if (completion) {
      completion(pigeon::CallResult{pigeon::PigeonError("ignore-calls-error",
                                                        "Calls to Dart are being ignored.",
                                                        platform::Value("")),
                                    {}});
    }
    return std::nullopt;
  }
  if (instanceManager_->containsInstance(object)) {
    if (completion) completion(pigeon::CallResult{});
    return std::nullopt;
  }
  // Registering comes before sending, so the identifier is already in place here when the
  // application's code first uses it.
  const std::int64_t identifier = instanceManager_->addHostCreatedInstance(object);
  const Announcer& announcer = announcerFor(object->className());
  // The fields come with room for the identifier in front: the message is that one list.
  platform::ValueList message;
  if (announcer.fields) message = (*announcer.fields)(object);
  // With identifier 7 and fields [a, b] the message becomes [7, a, b]; an API without fields sends
  // just [7].
  message.emplace(message.begin(), identifier);
  pigeon::callApplication(messenger(), codec_, announcer.channel, std::move(message), false,
                          std::move(completion));
  return identifier;
}

void ProxyApiRegistrar::removeStrongReference(
    std::int64_t identifier, std::function<void(const pigeon::CallResult&)> completion) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  // The payload is a bare integer with no proxy object to translate, so the library codec is
  // enough and codec_ is not needed.
  pigeon::callApplication(
      messenger(), WebKitLibraryPigeonCodec::shared(),
      pigeon::channelName(kPackage, kInstanceManagerApi, "removeStrongReference"),
      {platform::Value(identifier)}, false, std::move(completion));
}

pigeon::PigeonError ProxyApiRegistrar::createUnknownEnumError(const std::string& caseName) {
  return pigeon::PigeonError("UnknownEnumError", caseName + " doesn't represent a native value.",
                             platform::Value());
}

pigeon::PigeonError
ProxyApiRegistrar::createUnsupportedVersionError(const std::string& method,
                                                 const std::string& versionRequirements) {
  return pigeon::PigeonError("FWFUnsupportedVersionError",
                             "`" + method + "` requires " + versionRequirements + ".",
                             platform::Value());
}

pigeon::PigeonError
ProxyApiRegistrar::createConstructorNullError(const std::string& type,
                                              const platform::ValueMap& parameters) {
  if (type == "URL") {
    if (auto it = parameters.find(platform::Value("string"));
        it != parameters.end() && it->second.isString()) {
      return createNullURLError(it->second.asString());
    }
  }
  return pigeon::PigeonError("ConstructorReturnedNullError",
                             "Failed to instantiate `" + type +
                                 "` with parameters: " + platform::Value(parameters).debugString(),
                             platform::Value());
}

pigeon::PigeonError ProxyApiRegistrar::createNullURLError(const std::string& url) {
  return pigeon::PigeonError("FWFURLParsingError", "Failed parsing file path.",
                             platform::Value("Initializing URL with the supplied '" + url +
                                             "' path resulted in a nil value."));
}

// The part of dispatchOnMainThread that does not depend on the work's type. `context` points at
// the work stored inside the queued lambda, so it is valid only during this call.
void ProxyApiRegistrar::runOnMainThread(void* context,
                                        void (*invoke)(void* context,
                                                       const FailureReporter& onFailure)) {
  static const FailureReporter report = [](const std::string& methodName,
                                           const pigeon::PigeonError& error) {
    logFlutterMethodFailure(error, methodName);
  };
  // The handlers go from specific to general, so a PigeonError keeps its code in the log. The last
  // one takes whatever is left, since nothing may unwind into the main loop.
  try {
    invoke(context, report);
  } catch (const pigeon::PigeonError& e) {
    platform::Log::cached("com.lumora.webview", "bridge")
        ->error("web view bridge: a main-thread task failed: " + e.code + ": " +
                e.message.value_or(""));
  } catch (const std::exception& e) {
    platform::Log::cached("com.lumora.webview", "bridge")
        ->error(std::string("web view bridge: a main-thread task failed: ") + e.what());
  } catch (...) {
    platform::Log::cached("com.lumora.webview", "bridge")
        ->error("web view bridge: a main-thread task failed");
  }
}

void ProxyApiRegistrar::logFlutterMethodFailure(const pigeon::PigeonError& error,
                                                const std::string& methodName) {
  const auto log = platform::Log::cached("com.lumora.webview", "bridge");
  // The message appears twice, inside the error's description and at the end; a missing one reads
  // "nil" in both places.
  std::string text =
      "PigeonError(code: " + error.code + ", message: " + error.message.value_or("nil") +
      ", details: " + error.details.debugString() + "): Error returned from calling " + methodName +
      ": " + error.message.value_or("nil");
  log->error(text);
  // The call stack names the executable's path and its symbols: only a host started with a
  // debug switch writes it, at debug level, and only then is it worth collecting.
  if (log->isEnabled(platform::LogType::Debug)) log->debug(pigeon::callStackDescription());
}

}  // namespace webview
