// Media files made at test time with GStreamer's own sources and encoders (nothing is
// downloaded). Each function writes the file at `path` and returns an empty string, or the
// reason it could not.
#pragma once

#include <optional>
#include <string>

namespace platform::gstreamer::testing {

// The desktop sound client that the automatic audio sink tries keeps a runtime folder: without a
// per-user runtime directory it makes one in TMPDIR (linked from the user's configuration) and
// never removes it. While this lives, the client's folder is `path` instead, inside a folder the
// test removes (PULSE_RUNTIME_PATH in the process environment); the earlier setting comes back
// after. Not for concurrent use.
class ScopedSoundClientRuntime {
 public:
  explicit ScopedSoundClientRuntime(const std::string& path);
  ~ScopedSoundClientRuntime();
  ScopedSoundClientRuntime(const ScopedSoundClientRuntime&) = delete;
  ScopedSoundClientRuntime& operator=(const ScopedSoundClientRuntime&) = delete;

 private:
  std::optional<std::string> previous_;
};

// 640x360 at 30 fps, 2 seconds of VP8 in WebM with a Vorbis track: red for the first second,
// blue for the second.
std::string makeRedBlueClip(const std::string& path);
// 320x180 VP8 for one second with two Vorbis streams tagged "en" ("English") and "fr"
// ("French"), in that order.
std::string makeTwoAudioClip(const std::string& path);
// 640x360 at 30 fps of VP8 in WebM, video only, `seconds` long (a moving test pattern).
std::string makeVideoOnlyClip(const std::string& path, int seconds);

}  // namespace platform::gstreamer::testing
