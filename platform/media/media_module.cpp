#include "platform/media/media_module.h"

#include <exception>
#include <mutex>
#include <utility>

#include "platform/core/loadable_module.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/log/log.h"
#include "platform/media/scripted_media.h"

namespace platform::media {

namespace {

const LogPtr& mediaLog() {
  static const auto log = Log::cached("com.lumora.media", "engine");
  return log;
}

// The simulated engine the host plays on without its module: every medium fails to load, with
// the reason in its error, so the application is told instead of being shown invented frames.
class UnavailableMediaFactory final : public MediaFactory {
 public:
  explicit UnavailableMediaFactory(std::string reason) : reason_(std::move(reason)) {}

  AssetPtr URLAssetWithURL(const std::string& url, const ValueMap& options) override {
    ScriptedMedium medium;
    medium.initialStatus = ItemStatus::Failed;
    medium.errorDescription = "The media engine is not available: " + reason_;
    medium.errorReason = "no media engine";
    medium.tracksError = medium.errorDescription;
    simulated_->script(url, std::move(medium));
    return simulated_->URLAssetWithURL(url, options);
  }
  PlayerItemPtr playerItemWithAsset(const AssetPtr& asset) override {
    return simulated_->playerItemWithAsset(asset);
  }
  PlayerPtr playerWithPlayerItem(const PlayerItemPtr& item) override {
    return simulated_->playerWithPlayerItem(item);
  }
  PixelBufferSourcePtr videoOutputWithOutputSettings(const ValueMap& settings) override {
    return simulated_->videoOutputWithOutputSettings(settings);
  }

 private:
  const std::string reason_;
  const std::shared_ptr<ScriptedMediaFactory> simulated_ = std::make_shared<ScriptedMediaFactory>();
};

class MediaModuleFactory final : public MediaFactory {
 public:
  explicit MediaModuleFactory(std::string fileName) : fileName_(std::move(fileName)) {}

  AssetPtr URLAssetWithURL(const std::string& url, const ValueMap& options) override {
    return engine()->URLAssetWithURL(url, options);
  }
  PlayerItemPtr playerItemWithAsset(const AssetPtr& asset) override {
    return engine()->playerItemWithAsset(asset);
  }
  PlayerPtr playerWithPlayerItem(const PlayerItemPtr& item) override {
    return engine()->playerWithPlayerItem(item);
  }
  PixelBufferSourcePtr videoOutputWithOutputSettings(const ValueMap& settings) override {
    return engine()->videoOutputWithOutputSettings(settings);
  }

 private:
  // The module's factory, or the simulated engine; decided on the first call, once. Every call
  // of the factory comes through here, and the factory belongs to the main thread.
  MediaFactoryPtr engine() {
    LUMORA_CHECK_SEQUENCE(mainThread_);
    std::lock_guard lock(mutex_);
    if (!engine_) engine_ = load();
    return engine_;
  }

  MediaFactoryPtr load() {
    MediaModuleStart start;
    const LoadedModuleEntry loaded = loadModuleEntry(fileName_, kMediaModuleEntryName);
    if (!loaded.entry) {
      start.reason = "cannot load " + loaded.path + ": " + loaded.error;
    } else {
      try {
        reinterpret_cast<MediaModuleEntry>(loaded.entry)(start);
      } catch (const std::exception& e) {
        start.factory = nullptr;
        start.reason = std::string("the engine failed to start: ") + e.what();
      } catch (...) {
        start.factory = nullptr;
        start.reason = "the engine failed to start";
      }
      if (!start.factory && start.reason.empty()) start.reason = "the engine did not start";
    }
    if (start.factory) {
      mediaLog()->notice(start.notice.empty() ? "media engine: " + loaded.path : start.notice);
      return start.factory;
    }
    mediaLog()->error("media engine: simulated (" + start.reason + "); every medium fails to load");
    return std::make_shared<UnavailableMediaFactory>(start.reason);
  }

  const std::string fileName_;
  const SequenceChecker mainThread_{SequenceChecker::kMainThread};
  std::mutex mutex_;  // guards engine_; the module is loaded under it, once
  MediaFactoryPtr engine_;
};

}  // namespace

MediaFactoryPtr makeMediaModuleFactory(std::string fileName) {
  return std::make_shared<MediaModuleFactory>(std::move(fileName));
}

}  // namespace platform::media
