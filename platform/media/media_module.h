// The media engine as a module of the host (platform/core/loadable_module.h): the real backend
// (GStreamer, platform/media_gstreamer) is a shared library beside the host, loaded when the
// first medium is made rather than at start. Until then the host holds a factory that stands in
// for it; from the first call on, that factory hands every call to the module's factory. When
// the module cannot be loaded, the host says so once and plays on the simulated engine: every
// medium fails to load with an error naming why, which the player reports as it reports any
// failed item. Main thread.
#pragma once

#include <string>

#include "platform/media/media.h"

namespace platform::media {

inline constexpr const char* kMediaModuleFileName = "lumora-media-gstreamer.so";
inline constexpr const char* kMediaModuleEntryName = "lumora_media_module_start";

// What the module's entry answers.
struct MediaModuleStart {
  MediaFactoryPtr factory;  // none when the engine cannot run here
  std::string notice;       // logged once the engine is in use ("media engine: ...")
  std::string reason;       // why not, when there is no factory
};
// The module's entry: extern "C" void lumora_media_module_start(MediaModuleStart&).
using MediaModuleEntry = void (*)(MediaModuleStart&);

// A factory that loads `fileName` (in platform::moduleDirectory()) on its first call.
MediaFactoryPtr makeMediaModuleFactory(std::string fileName = kMediaModuleFileName);

}  // namespace platform::media
