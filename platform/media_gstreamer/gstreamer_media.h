// The media layer's GStreamer backend: assets, items, players and video outputs over one
// platform::gstreamer::MediaPipeline per asset. It is the factory of the media module
// (gstreamer_media_module.cpp), which the host loads when the first medium is made
// (platform/media/media_module.h). An adaptive stream plays, but its variants are not listed:
// every asset has none, and a preferred peak bit rate is kept without choosing one. Main thread,
// except the video output's frame calls (any thread).
#pragma once

#include "platform/media/media.h"

namespace platform::media {

class GStreamerMediaFactory : public MediaFactory {
 public:
  AssetPtr URLAssetWithURL(const std::string& url, const ValueMap& options) override;
  PlayerItemPtr playerItemWithAsset(const AssetPtr& asset) override;
  PlayerPtr playerWithPlayerItem(const PlayerItemPtr& item) override;
  PixelBufferSourcePtr videoOutputWithOutputSettings(const ValueMap& settings) override;
};

}  // namespace platform::media
