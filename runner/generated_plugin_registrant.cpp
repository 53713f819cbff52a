/*
 * Holds the fixed list of the host's plugins and runs it against the engine. Registration asks for
 * a new copy of the list, filtered by what the process can serve at that moment, and calls each
 * remaining row's entry with a registrar made under that row's key. The full list is built once,
 * but the filter runs on every call, so a media backend installed between two calls changes the
 * second result.
 */
#include "runner/generated_plugin_registrant.h"

#include "platform/log/log.h"
#include "platform/media/media.h"
#include "plugins/desktop/connectivity_plus_plugin.h"
#include "plugins/desktop/fpp_package_info_plus_plugin.h"
#include "plugins/desktop/screen_retriever_macos_plugin.h"
#include "plugins/desktop/url_launcher_plugin.h"
#include "plugins/desktop/wakelock_plus_macos_plugin.h"
#include "plugins/shared_preferences_foundation/shared_preferences_plugin.h"
#include "plugins/sqflite/sqflite_plugin.h"
#include "plugins/video_player/video_player_plugin.h"
#include "plugins/webview_flutter_wkwebview/webview_flutter_plugin.h"
#include "plugins/window_manager/window_manager_plugin.h"
#include "plugins/zevevidi_analytics/zevevidi_analytics_plugin.h"
#include "plugins/zevevidi_core/flt_zevevidi_core_plugin.h"
#include "runner/fvp_plugin.h"

namespace lumora {

std::vector<PluginRegistration> generatedPluginTable() {
  // Every plugin of the host, in position order.
  static const std::vector<PluginRegistration> table = {
      {1, "ConnectivityPlusPlugin", &ConnectivityPlusPlugin::registerWith},
      {2, "ZevevidiAnalyticsPlugin", &ZevevidiAnalyticsPlugin::registerWith},
      {3, "FLTZevevidiCorePlugin", &FLTZevevidiCorePlugin::registerWithRegistrar},
      {4, "FvpPlugin", &FvpPlugin::registerWithRegistrar},
      {5, "FPPPackageInfoPlusPlugin", &FPPPackageInfoPlusPlugin::registerWithRegistrar},
      {6, "ScreenRetrieverMacosPlugin", &ScreenRetrieverMacosPlugin::registerWith},
      {7, "SharedPreferencesPlugin", &shared_preferences::SharedPreferencesPlugin::registerWith},
      {8, "SqflitePlugin", &sqflite::SqflitePlugin::registerWithRegistrar},
      {9, "UrlLauncherPlugin", &UrlLauncherPlugin::registerWith},
      {10, "VideoPlayerPlugin", &video_player::VideoPlayerPlugin::registerWith},
      {11, "WakelockPlusMacosPlugin", &WakelockPlusMacosPlugin::registerWith},
      {12, "WebViewFlutterPlugin", &webview::WebViewFlutterPlugin::registerWith},
      {13, "WindowManagerPlugin", &window_manager::WindowManagerPlugin::registerWith},
  };
  // The video player plays through the process's media backend; without one its row is left
  // out (the host installs its backend before registration).
  const bool hasMedia = platform::media::defaultMediaFactory() != nullptr;
  std::vector<PluginRegistration> rows;
  for (const auto& row : table) {
    // The row is picked by its position number, not its index, so renumbering the video player
    // means changing this 10 too. Without a backend 12 rows are left, and the positions go from 9
    // straight to 11.
    if (row.position == 10 && !hasMedia) continue;
    rows.push_back(row);
  }
  return rows;
}

void RegisterGeneratedPlugins(flutter::PluginRegistry& registry) {
  static const auto log = platform::Log::cached("com.lumora.runner", "registration");
  // The loop keeps the returned vector alive until it ends, so row stays valid throughout.
  for (const auto& row : generatedPluginTable()) {
    // The registrar is released as soon as the entry returns; the engine keeps what it needs.
    row.registerWith(registry.registrarForPlugin(row.key));
    // Written only once the entry has returned, so the last such line names the last plugin that
    // got through.
    log->notice("registered plugin " + std::to_string(row.position) + " " + row.key);
  }
}

}  // namespace lumora
