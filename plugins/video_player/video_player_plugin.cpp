/*
 * Creates players from creation options, keeps them in a map by identifier and takes their wiring
 * down when they are disposed. Both create calls build a media item, then a player around it, and
 * finish in configurePlayer, which sets up the channels and the dispose handler. Disposal runs the
 * other way: the player calls the handler, which removes the channels and the map entry. The
 * callbacks made here hold the plugin weakly, so they don't keep it alive.
 */
#include "plugins/video_player/video_player_plugin.h"

#include <string>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/url.h"
#include "platform/log/log.h"
#include "plugins/video_player/fvp_event_bridge.h"
#include "plugins/video_player/fvp_frame_updater.h"
#include "plugins/video_player/fvp_texture_based_video_player.h"
#include "plugins/video_player/native_video_view.h"

namespace video_player {

namespace media = platform::media;

namespace {
// The identifier is appended with no separator, so player 3 sends its events on
// "flutter.dev/videoPlayer/videoEvents3".
constexpr const char* kEventChannelPrefix = "flutter.dev/videoPlayer/videoEvents";
}  // namespace

void VideoPlayerPlugin::registerWith(const flutter::PluginRegistrarPtr& registrar) {
  auto factory = media::defaultMediaFactory();
  if (!factory) {
    platform::Log::cached("com.lumora.video_player", "plugin")
        ->error("VideoPlayerPlugin not registered: the process has no media backend");
    return;
  }
  auto plugin = std::make_shared<VideoPlayerPlugin>(
      factory, std::make_shared<DefaultDisplayLinkFactory>(), registrar->messenger(),
      registrar->textures(), std::make_shared<FVPDefaultViewProvider>(registrar),
      std::make_shared<DefaultAssetProvider>(registrar));
  registrar->publish(plugin);
  // The native view factory comes before the plugin interface's channels.
  std::weak_ptr<VideoPlayerPlugin> weak = plugin;
  registrar->registerViewFactory(
      std::make_shared<NativeVideoViewFactory>(
          registrar->messenger(),
          [weak](std::int64_t playerId) -> std::shared_ptr<FVPVideoPlayer> {
            // Once the plugin is gone the lookup gives null, and the factory answers with an empty
            // view.
            auto self = weak.lock();
            if (!self) return nullptr;
            auto it = self->playersByIdentifier().find(playerId);
            return it == self->playersByIdentifier().end() ? nullptr : it->second;
          }),
      "plugins.flutter.dev/video_player_ios");
  AVFoundationVideoPlayerApiSetup::setUp(registrar->messenger(), plugin);
}

VideoPlayerPlugin::VideoPlayerPlugin(std::shared_ptr<media::MediaFactory> avFactory,
                                     std::shared_ptr<DisplayLinkFactory> displayLinkFactory,
                                     std::shared_ptr<flutter::BinaryMessenger> binaryMessenger,
                                     flutter::TextureRegistryPtr textureRegistry,
                                     std::shared_ptr<FVPViewProvider> viewProvider,
                                     std::shared_ptr<FVPAssetProvider> assetProvider)
    : avFactory_(std::move(avFactory)), displayLinkFactory_(std::move(displayLinkFactory)),
      binaryMessenger_(std::move(binaryMessenger)), textureRegistry_(std::move(textureRegistry)),
      viewProvider_(std::move(viewProvider)), assetProvider_(std::move(assetProvider)) {}

// Disposes every player but leaves the identifier counter alone: after players 1 and 2, the next
// one created is still 3.
void VideoPlayerPlugin::initialize() {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  // Dispose a copy: each dispose removes its player from the registry.
  auto players = playersByIdentifier_;
  // The copy also holds a reference to each player, so a player can't be destroyed in the middle
  // of its own dispose when its map entry is erased.
  for (const auto& [id, player] : players)
    player->disposeWithError();
  playersByIdentifier_.clear();
}

// Throws a PigeonError both for a URI that doesn't parse and for a factory that yields no asset or
// item. Both create calls run this first, so a failure leaves no texture registered, no channel
// set up and no identifier used.
media::PlayerItemPtr VideoPlayerPlugin::playerItemWithOptions(const CreationOptions& options) {
  platform::ValueMap assetOptions;
  if (!options.httpHeaders.empty())
    assetOptions[platform::Value(media::kURLAssetHTTPHeaderFieldsKey)] =
        platform::Value(options.httpHeaders);
  auto url = platform::URL::parse(options.uri);
  if (!url) throw pigeon::PigeonError("video_player", "Invalid URI");
  auto asset = avFactory_->URLAssetWithURL(url->absoluteString(), assetOptions);
  auto item = asset ? avFactory_->playerItemWithAsset(asset) : nullptr;
  if (!item) throw pigeon::PigeonError("video_player", "Invalid URI");
  return item;
}

std::int64_t VideoPlayerPlugin::createForPlatformView(const CreationOptions& options) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  auto item = playerItemWithOptions(options);
  auto player = FVPVideoPlayer::initWithPlayerItem(item, avFactory_, viewProvider_);
  return configurePlayer(player, nullptr);
}

std::shared_ptr<TexturePlayerIds>
VideoPlayerPlugin::createForTextureView(const CreationOptions& options) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  auto item = playerItemWithOptions(options);
  auto frameUpdater = std::make_shared<FVPFrameUpdater>(textureRegistry_);
  std::weak_ptr<FVPFrameUpdater> weakUpdater = frameUpdater;
  // The link's callback holds the updater weakly, so the link alone doesn't keep it alive; a tick
  // that arrives after the updater is gone does nothing.
  auto displayLink = displayLinkFactory_->displayLink(viewProvider_, [weakUpdater] {
    if (auto updater = weakUpdater.lock()) updater->displayLinkFired();
  });
  auto player = FVPTextureBasedVideoPlayer::initWithPlayerItem(item, frameUpdater, displayLink,
                                                               avFactory_, viewProvider_);
  // The texture identifier exists only after registration, so the player is told it afterwards,
  // and the dispose handler below captures it to unregister the same texture.
  std::int64_t textureId = textureRegistry_->registerTexture(player);
  player->setTextureIdentifier(textureId);
  std::weak_ptr<VideoPlayerPlugin> weak = weak_from_this();
  std::int64_t playerId = configurePlayer(player, [weak, textureId] {
    if (auto self = weak.lock()) self->textureRegistry_->unregisterTexture(textureId);
  });
  // The two identifiers come from separate counters and need not match: channels and player
  // lookups go by playerId, while the texture registry knows the texture by textureId.
  return TexturePlayerIds::makeWithPlayerId(playerId, textureId);
}

std::int64_t VideoPlayerPlugin::configurePlayer(const std::shared_ptr<FVPVideoPlayer>& player,
                                                std::function<void()> extraDisposeHandler) {
  std::int64_t id = nextPlayerIdentifier_++;
  playersByIdentifier_[id] = player;
  const std::string suffix = std::to_string(id);
  SetUpVideoPlayerInstanceApiWithSuffix(binaryMessenger_, player, suffix);
  std::weak_ptr<VideoPlayerPlugin> weak = weak_from_this();
  // The player owns this handler, so it captures the identifier and not the player; a strong
  // reference back would be a cycle that keeps the player alive.
  player->setOnDisposed([weak, suffix, id, extra = std::move(extraDisposeHandler)] {
    auto self = weak.lock();
    if (!self) return;
    // A null api clears the handlers set up under this suffix, so the suffix must be the one used
    // at setup.
    SetUpVideoPlayerInstanceApiWithSuffix(self->binaryMessenger_, nullptr, suffix);
    if (extra) extra();
    // Erasing comes last because it may drop the last reference to the player, and with it this
    // handler and its captures.
    self->playersByIdentifier_.erase(id);
  });
  // Setting the first listener also registers the player's observers, so it waits until the map
  // entry, channels and dispose handler are in place.
  player->setEventListener(
      FVPEventBridge::initWithMessenger(binaryMessenger_, kEventChannelPrefix + suffix));
  return id;
}

void VideoPlayerPlugin::setMixWithOthers(bool) {}

// Tries the bundle's resource lookup first and, if that finds nothing, resolves the key against
// the bundle directory. The second way doesn't check that the file exists, so a returned URL may
// name a missing file. Without a key there is no result.
std::optional<std::string>
VideoPlayerPlugin::fileURLForAsset(const std::string& asset,
                                   const std::optional<std::string>& package) {
  std::optional<std::string> key = package ? assetProvider_->lookupKeyForAsset(asset, *package)
                                           : assetProvider_->lookupKeyForAsset(asset);
  auto bundle = platform::Bundle::main();
  std::optional<std::string> path;
  if (key) path = bundle->pathForResource(*key, "");
  if (!path) {
    if (!key) return std::nullopt;
    // The base is marked as a directory because a relative URL replaces whatever follows the
    // base's last slash. Against "/Apps/Demo.app/" the key "a/b.mp4" gives
    // "/Apps/Demo.app/a/b.mp4"; without the trailing slash it would give "/Apps/a/b.mp4".
    auto bundleURL = platform::URL::fileURLWithPath(bundle->bundlePath(), true);
    if (!bundleURL) return std::nullopt;
    auto url = platform::URL::parse(*key, *bundleURL);
    if (!url) return std::nullopt;
    path = url->path();
  }
  auto fileURL = platform::URL::fileURLWithPath(*path);
  if (!fileURL) return std::nullopt;
  return fileURL->absoluteString();
}

// A disposed player is no longer found here, but a pointer returned earlier still keeps it alive,
// so code that holds one must expect disposed() to turn true.
std::shared_ptr<FVPVideoPlayer>
VideoPlayerPlugin::playerWithIdentifier(std::int64_t playerId) const {
  auto it = playersByIdentifier_.find(playerId);
  return it == playersByIdentifier_.end() ? nullptr : it->second;
}

}  // namespace video_player
