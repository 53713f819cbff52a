/*
 * Finds web views by instance identifier, for the engine's view creation and for other plugins.
 * Both ways ask the instance manager and narrow the result with a dynamic cast, so an unknown
 * identifier and an object of another class both end as null. The factory then substitutes an
 * empty view, while the external lookup returns the null.
 */
#include "plugins/webview_flutter_wkwebview/flutter_view_factory.h"

#include "platform/dispatch/sequence_checker.h"
#include "platform/log/log.h"
#include "plugins/webview_flutter_wkwebview/instance_manager.h"
#include "plugins/webview_flutter_wkwebview/webview_flutter_plugin.h"

namespace webview {

platform::ViewPtr FlutterViewFactory::createWithViewIdentifier(std::int64_t viewId,
                                                               const platform::Value& arguments) {
  LUMORA_CHECK_MAIN_THREAD();
  std::shared_ptr<platform::webkit::WebView> webView;
  // Other kinds of argument skip the lookup and leave webView null.
  if (arguments.isInt()) {
    webView = std::dynamic_pointer_cast<platform::webkit::WebView>(
        instanceManager_.instance(arguments.asInt()));
  }
  if (webView) return webView->view();
  platform::Log::cached("com.lumora.webview", "bridge")
      ->error("web view platform view " + std::to_string(viewId) + ": the creation argument " +
              arguments.debugString() + " names no live web view; showing an empty view");
  return std::make_shared<platform::View>();
}

flutter::MessageCodecPtr FlutterViewFactory::createArgsCodec() const {
  // Must decode the creation argument to the integer read above.
  return flutter::StandardMessageCodec::sharedInstance();
}

std::shared_ptr<platform::webkit::WebView>
FWFWebViewFlutterWKWebViewExternalAPI::webViewForIdentifier(
    std::int64_t identifier, const flutter::PluginRegistry& registry) {
  LUMORA_CHECK_MAIN_THREAD();
  auto plugin = std::dynamic_pointer_cast<WebViewFlutterPlugin>(
      registry.valuePublishedByPlugin(WebViewFlutterPlugin::kKey));
  // Checked before the registrar is used, since a plugin object may have none.
  if (!plugin || !plugin->proxyApiRegistrar()) return nullptr;
  return std::dynamic_pointer_cast<platform::webkit::WebView>(
      plugin->proxyApiRegistrar()->instanceManager().instance(identifier));
}

}  // namespace webview
