// The product host without its engine modules: pointed (LUMORA_MODULE_DIR) at a folder that lacks
// them, with a display named, it starts and every plugin answers on its channels. The engines
// are looked for only when first used, and then the host says once each that it runs on the
// simulated engine: a web view shows its page's title, a player reports a load error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kWebView = "dev.flutter.pigeon.webview_flutter_wkwebview.";
const std::string kVideo = "dev.flutter.pigeon.video_player_avfoundation.";
const std::string kVideoEvents = "flutter.dev/videoPlayer/videoEvents";

json send(const std::string& channel, json message) {
  return json{{"op", "send"}, {"channel", channel}, {"message", std::move(message)}};
}
json invoke(const std::string& channel, const std::string& method, json args = nullptr) {
  return json{{"op", "invoke"}, {"channel", channel}, {"method", method}, {"args", args}};
}
json ref(std::int64_t id) {
  return json{{"$ext", 128}, {"value", id}};
}

// A folder of the test's own, removed with the object.
class EmptyFolder {
 public:
  EmptyFolder()
      : path_(fs::temp_directory_path() / ("lumora-no-modules-" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~EmptyFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(EngineModulesE2E, WithoutTheModulesTheHostServesEveryPluginOnTheSimulatedEngines) {
  EmptyFolder modules;
  HostOptions options;
  // A display is named, so the host would use the real web engine if its module were there.
  options.environment = {{"LUMORA_MODULE_DIR", modules.path().string()},
                         {"DISPLAY", ":lumora-e2e-unused"},
                         {"WAYLAND_DISPLAY", ""}};
  Host host(options);

  // One call per plugin channel: a channel nobody serves gets the empty reply (a send) or
  // "not implemented" (a method call), so any other answer shows the plugin is there.
  const std::vector<std::pair<std::string, json>> methodCalls = {
      {"dev.dovecresthalyard.plus/connectivity",
       invoke("dev.dovecresthalyard.plus/connectivity", "check")},
      {"dev.dovecresthalyard.plus/package_info",
       invoke("dev.dovecresthalyard.plus/package_info", "getAll")},
      {"dev.quillmotive.plugins/screen_retriever",
       invoke("dev.quillmotive.plugins/screen_retriever", "getPrimaryDisplay")},
      {"wakelock_plus_macos", invoke("wakelock_plus_macos", "enabled")},
      {"window_manager", invoke("window_manager", "isPreventClose")},
      {"com.vornadel.sqflite", invoke("com.vornadel.sqflite", "getDatabasesPath")},
  };
  const std::vector<std::pair<std::string, json>> sends = {
      {"dev.flutter.pigeon.shared_preferences_foundation.LegacyUserDefaultsApi.getAll",
       json::array({"flutter.", nullptr})},
      {"dev.flutter.pigeon.zevevidi_core_platform_interface.ZevevidiCoreHostApi.initializeCore",
       json::array()},
      {"dev.flutter.pigeon.zevevidi_analytics_platform_interface.ZevevidiAnalyticsHostApi."
       "logEvent",
       json::array({json{{"name", "e2e_without_modules"}}})},
      {"dev.flutter.pigeon.url_launcher_macos.UrlLauncherApi.canLaunchUrl",
       json::array({"https://example.invalid/"})},
      {kVideo + "AVFoundationVideoPlayerApi.initialize", json::array()},
  };
  std::vector<json> commands = {
      // The web view plugin's calls into the application are answered with the empty reply.
      {{"op", "answer"}, {"prefix", kWebView}, {"reply", json::array({nullptr})}}};
  for (const auto& [channel, command] : methodCalls)
    commands.push_back(command);
  for (const auto& [channel, message] : sends)
    commands.push_back(send(channel, message));
  // A web view on the simulated engine: the page's title comes from the page itself.
  commands.push_back(send(kWebView + "WKWebViewConfiguration.pigeon_defaultConstructor", {10}));
  commands.push_back(send(kWebView + "NSViewWKWebView.pigeon_defaultConstructor", {11, ref(10)}));
  commands.push_back(
      send(kWebView + "NSViewWKWebView.loadHtmlString", {ref(11), "<title>T</title>", nullptr}));
  commands.push_back(send(kWebView + "NSViewWKWebView.getTitle", {ref(11)}));
  // A player: made, then its medium fails to load, which its event channel reports; the peer
  // stays until that report has come, and a moment more for a second one that must not.
  commands.push_back(send(
      kVideo + "AVFoundationVideoPlayerApi.createForPlatformView",
      json::array(
          {json{{"$ext", 130}, {"value", json::array({"file:///clips/a.mp4", json::object()})}}})));
  commands.push_back({{"op", "listen"}, {"channel", kVideoEvents + "1"}});
  commands.push_back({{"op", "await"},
                      {"channel", kVideoEvents + "1"},
                      {"count", 1},
                      {"timeoutMs", patienceMilliseconds()}});
  commands.push_back({{"op", "sleep"}, {"ms", 300}});

  auto run = runPeer(host, commands);
  ASSERT_EQ(run.exitCode, 0) << run.errors;

  for (const auto& [channel, command] : methodCalls) {
    EXPECT_EQ(run.withOp("notImplemented", channel).size(), 0u) << channel;
    EXPECT_EQ(run.withOp("result", channel).size() + run.withOp("error", channel).size(), 1u)
        << channel << "\n"
        << host.log();
  }
  for (const auto& [channel, message] : sends) {
    auto replies = run.withOp("reply", channel);
    ASSERT_EQ(replies.size(), 1u) << channel;
    EXPECT_FALSE(replies[0].value("empty", false)) << channel << " " << replies[0].dump();
  }
  auto title = run.withOp("reply", kWebView + "NSViewWKWebView.getTitle");
  ASSERT_EQ(title.size(), 1u);
  EXPECT_EQ(title[0]["reply"], json::array({"T"}));
  auto created = run.withOp("reply", kVideo + "AVFoundationVideoPlayerApi.createForPlatformView");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["reply"], json::array({1}));
  std::vector<json> errors;
  for (const auto& line : run.withOp("eventError", kVideoEvents + "1"))
    errors.push_back(line);
  ASSERT_EQ(errors.size(), 1u) << host.log();
  EXPECT_EQ(errors[0]["code"], "VideoError");
  EXPECT_NE(errors[0]["message"].get<std::string>().find("The media engine is not available"),
            std::string::npos)
      << errors[0].dump();

  // Said once each, when first used; nothing was loaded at start.
  EXPECT_EQ(host.awaitLogLines("web view engine: simulated (cannot load " +
                                   (modules.path() / "lumora-webkit-gtk.so").string(),
                               1)
                .size(),
            1u)
      << host.log();
  EXPECT_EQ(host.awaitLogLines("media engine: simulated (cannot load " +
                                   (modules.path() / "lumora-media-gstreamer.so").string(),
                               1)
                .size(),
            1u)
      << host.log();
  EXPECT_EQ(host.awaitLogLines("registered plugin ", 13).size(), 13u) << host.log();
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
}

// With the modules where the host looks by default (beside it), the engines load on first use:
// the media engine is named once a player is made, and not before.
TEST(EngineModulesE2E, TheMediaEngineLoadsWhenTheFirstPlayerIsMade) {
  Host host;
  auto idle =
      runPeer(host, {send(kVideo + "AVFoundationVideoPlayerApi.initialize", json::array())});
  ASSERT_EQ(idle.exitCode, 0) << idle.errors;
  EXPECT_TRUE(host.logLines("media engine:").empty()) << host.log();
  auto run = runPeer(
      host, {send(kVideo + "AVFoundationVideoPlayerApi.createForPlatformView",
                  json::array({json{
                      {"$ext", 130},
                      {"value", json::array({"file:///no/such/clip.mp4", json::object()})}}}))});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(host.awaitLogLines("media engine: GStreamer", 1).size(), 1u) << host.log();
  EXPECT_TRUE(host.logLines("media engine: simulated").empty()) << host.log();
}

}  // namespace
}  // namespace lumora::e2e
