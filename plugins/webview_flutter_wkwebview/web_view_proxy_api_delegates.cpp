/*
 * Carries out the channel calls on a web view by turning each into a call on the engine object
 * behind the given instance. Objects made here are WebViewImpl, which hands the changes it
 * observes to the handler shared with the other native objects; the delegate itself keeps only the
 * asset manager. Arguments are converted and checked before the engine is touched, so a refused
 * call throws a PigeonError and leaves the view as it was. Script evaluation is the one call that
 * answers through a completion, its result passing through javaScriptResultForChannel. Each member
 * function here starts by checking that it runs on the main thread.
 */
#include "plugins/webview_flutter_wkwebview/web_view_proxy_api_delegates.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/foundation/process_info.h"
#include "plugins/webview_flutter_wkwebview/native_cast.h"
#include "plugins/webview_flutter_wkwebview/object_proxy_api_delegates.h"
#include "plugins/webview_flutter_wkwebview/proxy_api_registrar.h"
#include "plugins/webview_flutter_wkwebview/url_request_proxy_api_delegates.h"

namespace webview {

namespace wk = platform::webkit;
using platform::Value;

namespace {

// Gives a reference into the object that the caller's pointer keeps alive, so use it within the
// call and do not store it.
wk::WebView& webView(const platform::webkit::NativeObjectPtr& object) {
  return nativeAs<wk::WebView>(object);
}

// `path` made absolute against the current directory (relative paths are never refused).
std::string absolutePath(const std::string& path) {
  // An absolute path is returned untouched: `..` and doubled slashes are not normalised. An empty
  // path gives the current directory itself.
  if (!path.empty() && path.front() == '/') return path;
  // The error_code overload keeps a deleted or unreadable current directory from throwing. The
  // root stands in for it then, so "a.html" becomes "/a.html".
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  std::string base = error ? std::string("/") : cwd.string();
  if (path.empty()) return base;
  // When the current directory is the root, base already ends in a slash and a second one would
  // give "//a.html". From "/srv" the slash is needed, giving "/srv/a.html". base is not empty
  // here, so back() is valid.
  if (base.back() != '/') base += '/';
  return base + path;
}

// The text as the runtime's debug form prints it: quoted, with quotes and control characters
// escaped, as values print their strings.
std::string quoted(const std::string& text) {
  return Value(text).debugString();
}

}  // namespace

// Passes the change on with this web view as the observer. shared_from_this() needs the view to be
// owned by a shared_ptr, which pigeonDefaultConstructor ensures with make_shared. The registrar
// goes along as the weak pointer, so this step does not extend its life.
void WebViewImpl::observeValue(const std::string& keyPath,
                               const std::shared_ptr<platform::webkit::NativeObject>& object,
                               const platform::ValueMap& change) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  NSObjectImpl::handleObserveValue(registrar_, shared_from_this(), keyPath, object, change);
}

std::optional<Value> javaScriptResultForChannel(const std::optional<Value>& result) {
  // Only a script that gave no result at all (undefined) answers nil; a JavaScript null is a value
  // like an array or a date and is answered by its description.
  if (!result) return std::nullopt;
  // Booleans are tested separately from numbers and go back unchanged, so a script giving true
  // answers true, not 1 or "true".
  if (result->isString() || result->isNumber() || result->isBool()) return result;
  // The description serves both the printed line and the answer: a list of 1 and 2 is answered as
  // the string "[1, 2]", which the receiver cannot tell from a script that returned that text.
  const std::string description = result->debugString();
  // The whole sentence is quoted, not just the description, so line breaks inside a description
  // are escaped and the message stays on one output line. The tests compare this text exactly.
  const std::string line =
      quoted("Return type of evaluateJavaScript is not directly supported: " + description +
             ". Returned description of value.");
  std::fprintf(stdout, "%s\n", line.c_str());
  // Standard output is usually block-buffered when it is not a terminal, so without the flush the
  // line could show up much later than the call it reports.
  std::fflush(stdout);
  return Value(description);
}

WebViewProxyAPIDelegate::ObjectPtr
WebViewProxyAPIDelegate::pigeonDefaultConstructor(Api& pigeonApi,
                                                  const ObjectPtr& initialConfiguration) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  // The registrar must itself be owned by a shared_ptr for shared_from_this() to work. WebViewImpl
  // keeps only a weak pointer from it, so the view does not hold the registrar in a cycle.
  return std::make_shared<WebViewImpl>(pigeonApi.pigeonRegistrar.shared_from_this(),
                                       nativeCast<wk::WebViewConfiguration>(initialConfiguration));
}

WebViewProxyAPIDelegate::ObjectPtr
WebViewProxyAPIDelegate::configuration(Api& /*pigeonApi*/, const ObjectPtr& pigeonInstance) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  return webView(pigeonInstance).configuration();
}

void WebViewProxyAPIDelegate::setUIDelegate(Api& /*pigeonApi*/, const ObjectPtr& pigeonInstance,
                                            const ObjectPtr& delegate) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  auto uiDelegate = std::dynamic_pointer_cast<wk::UIDelegate>(delegate);
  // A null delegate also fails the cast and is refused, reported as "nothing". This call therefore
  // cannot be used to clear the delegate.
  if (!uiDelegate) {
    throw pigeon::PigeonError::invalidArguments(
        "setUIDelegate: argument 1 is an instance of " +
        (delegate ? delegate->className() : std::string("nothing")) + ", not a UI delegate");
  }
  // The web view does not own its delegate: the instance manager keeps it alive.
  webView(pigeonInstance).setUIDelegate(uiDelegate);
}

void WebViewProxyAPIDelegate::setNavigationDelegate(Api& /*pigeonApi*/,
                                                    const ObjectPtr& pigeonInstance,
                                                    const ObjectPtr& delegate) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  auto navigationDelegate = std::dynamic_pointer_cast<wk::NavigationDelegate>(delegate);
  // As in setUIDelegate, null and an object of another class both end here, and the delegate set
  // earlier stays in place.
  if (!navigationDelegate) {
    throw pigeon::PigeonError::invalidArguments(
        "setNavigationDelegate: argument 1 is an instance of " +
        (delegate ? delegate->className() : std::string("nothing")) +
        ", not a navigation delegate");
  }
  // The web view does not own its delegate: the instance manager keeps it alive.
  webView(pigeonInstance).setNavigationDelegate(navigationDelegate);
}

std::optional<std::string> WebViewProxyAPIDelegate::getUrl(Api& /*pigeonApi*/,
                                                           const ObjectPtr& pigeonInstance) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  auto url = webView(pigeonInstance).url();
  if (!url) return std::nullopt;
  return url->absoluteString();
}

double WebViewProxyAPIDelegate::getEstimatedProgress(Api& /*pigeonApi*/,
                                                     const ObjectPtr& pigeonInstance) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  return webView(pigeonInstance).estimatedProgress();
}

void WebViewProxyAPIDelegate::load(Api& /*pigeonApi*/, const ObjectPtr& pigeonInstance,
                                   const ObjectPtr& request) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  // Requests travel over the channel as a URLRequestWrapper object; the engine is given the
  // request inside it.
  webView(pigeonInstance).loadRequest(nativeAs<URLRequestWrapper>(request).value);
}

void WebViewProxyAPIDelegate::loadHtmlString(Api& /*pigeonApi*/, const ObjectPtr& pigeonInstance,
                                             const std::string& string,
                                             const std::optional<std::string>& baseUrl) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  auto& view = webView(pigeonInstance);
  std::optional<platform::URL> base;
  if (baseUrl) {
    // A missing base URL is passed on as none, while one that is given but does not parse is an
    // error. The throw comes before loadHTMLString, so the page shown is not replaced.
    base = platform::URL::parse(*baseUrl);
    if (!base) throw ProxyApiRegistrar::createNullURLError(*baseUrl);
  }
  view.loadHTMLString(string, base);
}

void WebViewProxyAPIDelegate::loadFileUrl(Api& /*pigeonApi*/, const ObjectPtr& pigeonInstance,
                                          const std::string& url,
                                          const std::string& readAccessUrl) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  auto& view = webView(pigeonInstance);
  // The flag tells whether the path names a directory: false for the page, true for the folder
  // that it may read from.
  auto file = platform::URL::fileURLWithPath(absolutePath(url), false);
  auto access = platform::URL::fileURLWithPath(absolutePath(readAccessUrl), true);
  // Both URLs are checked before loading starts. The error carries the path as the caller wrote
  // it, not the absolute form made from it.
  if (!file) throw ProxyApiRegistrar::createNullURLError(url);
  if (!access) throw ProxyApiRegistrar::createNullURLError(readAccessUrl);
  view.loadFileURL(*file, *access);
}

void WebViewProxyAPIDelegate::loadFlutterAsset(Api& /*pigeonApi*/, const ObjectPtr& pigeonInstance,
                                               const std::string& key) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  auto& view = webView(pigeonInstance);
  // Without an asset manager there is no URL, and the call ends in the same error as a missing
  // asset.
  auto url = assetManager_ ? assetManager_->urlForAsset(key) : std::nullopt;
  // A URL that names no file would only fail later, as a navigation: refused here instead.
  std::optional<std::string> path = url ? url->filePath() : std::nullopt;
  std::error_code error;
  // A URL alone does not prove that the asset exists, since the manager also returns one for keys
  // it cannot find among the resources. With the error_code overload, an unreadable path counts as
  // no file instead of throwing, and a directory is refused too.
  if (!path || !std::filesystem::is_regular_file(*path, error)) {
    throw pigeon::PigeonError("FWFURLParsingError",
                              "Failed to find asset with filepath: `" +
                                  FlutterAssetManager::lookupKeyForAsset(key) + "`.",
                              Value());
  }
  // Read access covers the asset's own folder: for "flutter_assets/www/index.html" that is "www",
  // so the page can load files beside it or below, but not those directly in "flutter_assets".
  const auto folder = std::filesystem::path(*path).parent_path().string();
  auto access = platform::URL::fileURLWithPath(folder, true);
  if (!access) throw ProxyApiRegistrar::createNullURLError(folder);
  view.loadFileURL(*url, *access);
}

bool WebViewProxyAPIDelegate::canGoBack(Api& /*pigeonApi*/, const ObjectPtr& pigeonInstance) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  return webView(pigeonInstance).canGoBack();
}

bool WebViewProxyAPIDelegate::canGoForward(Api& /*pigeonApi*/, const ObjectPtr& pigeonInstance) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  return webView(pigeonInstance).canGoForward();
}

void WebViewProxyAPIDelegate::goBack(Api& /*pigeonApi*/, const ObjectPtr& pigeonInstance) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  webView(pigeonInstance).goBack();
}

void WebViewProxyAPIDelegate::goForward(Api& /*pigeonApi*/, const ObjectPtr& pigeonInstance) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  webView(pigeonInstance).goForward();
}

void WebViewProxyAPIDelegate::reload(Api& /*pigeonApi*/, const ObjectPtr& pigeonInstance) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  webView(pigeonInstance).reload();
}

std::optional<std::string> WebViewProxyAPIDelegate::getTitle(Api& /*pigeonApi*/,
                                                             const ObjectPtr& pigeonInstance) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  return webView(pigeonInstance).title();
}

void WebViewProxyAPIDelegate::setAllowsBackForwardNavigationGestures(
    Api& /*pigeonApi*/, const ObjectPtr& pigeonInstance, bool allow) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  webView(pigeonInstance).setAllowsBackForwardNavigationGestures(allow);
}

void WebViewProxyAPIDelegate::setCustomUserAgent(Api& /*pigeonApi*/,
                                                 const ObjectPtr& pigeonInstance,
                                                 const std::optional<std::string>& userAgent) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  webView(pigeonInstance).setCustomUserAgent(userAgent);
}

// Returns before the answer is known if the engine answers later, so the completion is moved into
// the engine's callback, which owns it from then on.
void WebViewProxyAPIDelegate::evaluateJavaScript(
    Api& /*pigeonApi*/, const ObjectPtr& pigeonInstance, const std::string& javaScriptString,
    std::function<void(std::optional<Value> result,
                       const std::optional<pigeon::PigeonError>& error)>
        completion) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  webView(pigeonInstance)
      .evaluateJavaScript(
          javaScriptString, [completion = std::move(completion)](std::optional<Value> result,
                                                                 platform::ErrorPtr error) {
            // The error is looked at first, and any result that came with it is dropped. The
            // engine's error travels as the details of the channel error, so its cause is not lost
            // behind the fixed message.
            if (error) {
              completion(std::nullopt,
                         pigeon::PigeonError("FWFEvaluateJavaScriptError",
                                             "Failed evaluating JavaScript.", Value(error)));
              return;
            }
            // A script that gives undefined completes with neither result nor error, so callers
            // must tell failure by the error and not by a missing result.
            completion(javaScriptResultForChannel(result), std::nullopt);
          });
}

void WebViewProxyAPIDelegate::setInspectable(Api& /*pigeonApi*/, const ObjectPtr& pigeonInstance,
                                             bool inspectable) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  auto& view = webView(pigeonInstance);
  // The comparison is inclusive: 13.3.0 passes and 13.2 is refused. The check stands before the
  // setter, so an older system gets an error instead of the call.
  if (!platform::ProcessInfo::processInfo().isOperatingSystemAtLeastVersion({13, 3, 0})) {
    throw ProxyApiRegistrar::createUnsupportedVersionError("WKWebView.inspectable",
                                                           "iOS 16.4, macOS 13.3");
  }
  view.setInspectable(inspectable);
}

std::optional<std::string>
WebViewProxyAPIDelegate::getCustomUserAgent(Api& /*pigeonApi*/, const ObjectPtr& pigeonInstance) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  return webView(pigeonInstance).customUserAgent();
}

void WebViewProxyAPIDelegate::setAllowsLinkPreview(Api& /*pigeonApi*/,
                                                   const ObjectPtr& pigeonInstance, bool allow) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  webView(pigeonInstance).setAllowsLinkPreview(allow);
}

}  // namespace webview
