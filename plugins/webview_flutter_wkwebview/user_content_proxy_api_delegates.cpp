/*
 * Carries messages from a page's scripts to the application's code and lets that code manage the
 * scripts and handlers of a content controller. A handler is constructed with the registrar, then
 * added to a controller under a name; when the engine calls it, it queues a main-thread task that
 * sends the message over the bridge. The receiver then reads the message's name and body through
 * the delegate at the end. User scripts take a separate path: they are built from bridge values,
 * read back, and attached to a controller. Refused arguments are reported by throwing.
 */
#include "plugins/webview_flutter_wkwebview/user_content_proxy_api_delegates.h"

#include "plugins/webview_flutter_wkwebview/configuration_proxy_api_delegates.h"
#include "plugins/webview_flutter_wkwebview/native_cast.h"
#include "plugins/webview_flutter_wkwebview/proxy_api_registrar.h"

namespace webview {

namespace wk = platform::webkit;

namespace {

// At namespace scope so that the completion below can use it without capturing anything.
constexpr const char* kDidReceiveScriptMessage = "WKScriptMessageHandler.didReceiveScriptMessage";

}  // namespace

ScriptMessageHandlerImpl::ScriptMessageHandlerImpl(
    const std::shared_ptr<ProxyApiRegistrar>& registrar)
    : registrar_(registrar) {}

void ScriptMessageHandlerImpl::userContentControllerDidReceiveScriptMessage(
    const std::shared_ptr<wk::UserContentController>& controller,
    const std::shared_ptr<wk::ScriptMessage>& message) {
  // The strong pointer taken here moves into the task, so the registrar cannot go away between
  // this test and the send. If it is already gone, the message is dropped without a log entry.
  auto registrar = registrar_.lock();
  if (!registrar) return;
  // Bound before the pointer is moved into the task's capture, so the call below does not depend
  // on whether the pointer is read or emptied first.
  auto& dispatcher = *registrar;
  // The task owns the handler, controller and message until it has run. Nothing in it checks
  // whether the handler has since been removed, so a message already queued is still sent.
  // shared_from_this needs a handler owned by a shared_ptr, which the constructor delegate below
  // provides.
  dispatcher.dispatchOnMainThread([registrar = std::move(registrar), self = shared_from_this(),
                                   controller, message](const ProxyApiRegistrar::FailureReporter&) {
    const auto& api = registrar->apis().WKScriptMessageHandler;
    // Looked up when the task runs, not when the message was queued; without an interface the
    // message is dropped.
    if (!api) return;
    // The reply comes after this task has run: a failure is logged as the task's reporter
    // would log it (the completion holds nothing, so it costs no allocation per message).
    api->didReceiveScriptMessage(self, controller, message, [](const pigeon::CallResult& result) {
      if (result.error) {
        ProxyApiRegistrar::logFlutterMethodFailure(*result.error, kDidReceiveScriptMessage);
      }
    });
  });
}

void UserContentControllerProxyAPIDelegate::addScriptMessageHandler(Api& /*pigeonApi*/,
                                                                    const ObjectPtr& pigeonInstance,
                                                                    const ObjectPtr& handler,
                                                                    const std::string& name) {
  // The handler interface is a separate base beside NativeObject, so this is a checked cast across
  // the two. The result shares ownership with the instance, and a wrong type is refused before the
  // controller is touched.
  auto messageHandler = std::dynamic_pointer_cast<wk::ScriptMessageHandler>(handler);
  if (!messageHandler) {
    throw pigeon::PigeonError::invalidArguments(
        "addScriptMessageHandler: argument 1 is an instance of " + handler->className() +
        ", not a script message handler");
  }
  // The engine would end the process here; we refuse the second handler and keep the first.
  if (!nativeAs<wk::UserContentController>(pigeonInstance)
           .addScriptMessageHandler(std::move(messageHandler), name)) {
    // Turns the controller's false into an error, so the application does not take the handler for
    // added. Adding "log" twice makes the second call fail with "log" in its message.
    throw pigeon::PigeonError("name-in-use-error",
                              "A script message handler is already added under the name \"" + name +
                                  "\".",
                              platform::Value());
  }
}

void UserContentControllerProxyAPIDelegate::removeScriptMessageHandler(
    Api& /*pigeonApi*/, const ObjectPtr& pigeonInstance, const std::string& name) {
  // Reports nothing back, so the application is not told whether the name was in use.
  nativeAs<wk::UserContentController>(pigeonInstance).removeScriptMessageHandlerForName(name);
}

void UserContentControllerProxyAPIDelegate::removeAllScriptMessageHandlers(
    Api& /*pigeonApi*/, const ObjectPtr& pigeonInstance) {
  // Tested before the cast, so an older system gives the version error whatever the instance is.
  if (!systemIsAtLeast11()) {
    throw ProxyApiRegistrar::createUnsupportedVersionError(
        "WKUserContentController.removeAllScriptMessageHandlers", "iOS 14.0, macOS 11.0");
  }
  nativeAs<wk::UserContentController>(pigeonInstance).removeAllScriptMessageHandlers();
}

void UserContentControllerProxyAPIDelegate::addUserScript(Api& /*pigeonApi*/,
                                                          const ObjectPtr& pigeonInstance,
                                                          const ObjectPtr& userScript) {
  nativeAs<wk::UserContentController>(pigeonInstance)
      .addUserScript(nativeCast<wk::UserScript>(userScript));
}

void UserContentControllerProxyAPIDelegate::removeAllUserScripts(Api& /*pigeonApi*/,
                                                                 const ObjectPtr& pigeonInstance) {
  // This interface has no call for removing a single script: to drop one, remove all and add the
  // others again.
  nativeAs<wk::UserContentController>(pigeonInstance).removeAllUserScripts();
}

UserScriptProxyAPIDelegate::ObjectPtr
UserScriptProxyAPIDelegate::pigeonDefaultConstructor(Api& /*pigeonApi*/, const std::string& source,
                                                     UserScriptInjectionTime injectionTime,
                                                     bool isForMainFrameOnly) {
  // Left unset on purpose of the switch: every path either assigns it or throws, and a new case
  // must do the same.
  wk::UserScriptInjectionTime time;
  switch (injectionTime) {
  case UserScriptInjectionTime::atDocumentStart:
    time = wk::UserScriptInjectionTime::atDocumentStart;
    break;
  case UserScriptInjectionTime::atDocumentEnd:
    time = wk::UserScriptInjectionTime::atDocumentEnd;
    break;
  // Catches `unknown` and any value outside the enumeration, before a script is made.
  default:
    throw ProxyApiRegistrar::createUnknownEnumError("unknown");
  }
  return std::make_shared<wk::UserScript>(source, time, isForMainFrameOnly);
}

std::string UserScriptProxyAPIDelegate::source(Api& /*pigeonApi*/,
                                               const ObjectPtr& pigeonInstance) {
  return nativeAs<wk::UserScript>(pigeonInstance).source;
}

UserScriptInjectionTime UserScriptProxyAPIDelegate::injectionTime(Api& /*pigeonApi*/,
                                                                  const ObjectPtr& pigeonInstance) {
  // Without a default, a compiler can warn when the engine's enumeration gains a case. A value
  // matching neither case leaves the switch and reads as `unknown`, where the constructor above
  // would throw.
  switch (nativeAs<wk::UserScript>(pigeonInstance).injectionTime) {
  case wk::UserScriptInjectionTime::atDocumentStart:
    return UserScriptInjectionTime::atDocumentStart;
  case wk::UserScriptInjectionTime::atDocumentEnd:
    return UserScriptInjectionTime::atDocumentEnd;
  }
  return UserScriptInjectionTime::unknown;
}

bool UserScriptProxyAPIDelegate::isForMainFrameOnly(Api& /*pigeonApi*/,
                                                    const ObjectPtr& pigeonInstance) {
  return nativeAs<wk::UserScript>(pigeonInstance).forMainFrameOnly;
}

platform::webkit::NativeObjectPtr ScriptMessageHandlerProxyAPIDelegate::pigeonDefaultConstructor(
    PigeonApiWKScriptMessageHandler& pigeonApi) {
  // Requires the registrar to be owned by a shared_ptr already, since the handler's weak reference
  // is made from it.
  return std::make_shared<ScriptMessageHandlerImpl>(pigeonApi.pigeonRegistrar.shared_from_this());
}

std::string
ScriptMessageProxyAPIDelegate::name(PigeonApiWKScriptMessage& /*pigeonApi*/,
                                    const platform::webkit::NativeObjectPtr& pigeonInstance) {
  // The name the handler was added under, which lets one handler serving several names tell their
  // messages apart.
  return nativeAs<wk::ScriptMessage>(pigeonInstance).name;
}

std::optional<platform::Value>
ScriptMessageProxyAPIDelegate::body(PigeonApiWKScriptMessage& /*pigeonApi*/,
                                    const platform::webkit::NativeObjectPtr& pigeonInstance) {
  return nativeAs<wk::ScriptMessage>(pigeonInstance).body;
}

}  // namespace webview
