// The entry of the media engine module (platform/media/media_module.h): the host loads this
// library when the first medium is made and calls the entry once, on the main thread.
#include <memory>

#include "platform/media/media_module.h"
#include "platform/media_gstreamer/gstreamer_media.h"

extern "C" __attribute__((visibility("default"))) void
lumora_media_module_start(platform::media::MediaModuleStart& start) {
  start.factory = std::make_shared<platform::media::GStreamerMediaFactory>();
  start.notice = "media engine: GStreamer";
}
