/*
 * Drives one media player and turns its item's state changes into listener events. Construction
 * builds the player and a pixel output, start() loads the track transform in the background, and
 * setting a listener attaches the observers. Once the item is ready, the output is attached, the
 * size and duration are reported, and the wanted play state is applied. Play, pause and speed
 * calls only record what is wanted, and updatePlayingState pushes it to the player. Disposal
 * silences the listener, detaches the observers and drops the item, in that order. The
 * completion-taking methods at the end wrap the plain ones and report no error.
 */
#include "plugins/video_player/fvp_video_player.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "platform/core/assertion.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/process_info.h"
#include "platform/log/log.h"

namespace video_player {

namespace media = platform::media;

namespace {

// The player behind `weak` while it lives and is not disposed: an observation already on its
// way when the player was disposed changes nothing and reports nothing.
std::shared_ptr<FVPVideoPlayer> live(const std::weak_ptr<FVPVideoPlayer>& weak) {
  auto player = weak.lock();
  return player && !player->disposed() ? player : nullptr;
}

// The function-local static is initialised once, on first use, even when several threads arrive
// together.
const std::shared_ptr<platform::Log>& playerLog() {
  static const auto log = platform::Log::cached("com.lumora.video_player", "player");
  return log;
}

// Decides two things: whether start() loads tracks asynchronously or reads them directly, and
// whether loadVideoTracks can list variants at all.
bool atLeastMacOS12() {
  return platform::ProcessInfo::processInfo().isOperatingSystemAtLeastVersion({12, 0, 0});
}

// Asks the output for 32-bit BGRA frames converted to the ITU-R 709 colour space, whatever the
// source video uses.
platform::ValueMap outputSettings() {
  using platform::Value;
  platform::ValueMap color{
      {Value(media::kVideoColorPrimariesKey), Value(media::kITU_R_709_2)},
      {Value(media::kVideoTransferFunctionKey), Value(media::kITU_R_709_2)},
      {Value(media::kVideoYCbCrMatrixKey), Value(media::kITU_R_709_2)},
  };
  // The empty IOSurface map is not a no-op: the key's presence requests IOSurface-backed buffers
  // with default properties.
  return {
      {Value(media::kVideoColorPropertiesKey), Value(std::move(color))},
      {Value(media::kPixelBufferPixelFormatTypeKey), Value(media::kPixelFormat32BGRA)},
      {Value(media::kPixelBufferIOSurfacePropertiesKey), Value::emptyMap()},
  };
}

using VoidCompletion = std::function<void(const std::optional<flutter::Error>&)>;

// An empty optional means "no error". Callers may pass an empty completion, which is skipped.
void succeed(const VoidCompletion& completion) {
  if (completion) completion(std::nullopt);
}

}  // namespace

// Converts to whole milliseconds, dropping the fraction: 3003/2000 s gives 1501. An indefinite
// time gives the minimum plus one, which keeps it distinct from a time saturated at the low end.
std::int64_t FVPCMTimeToMillis(const media::MediaTime& time) {
  if ((time.flags & media::MediaTime::kValid) && (time.flags & media::MediaTime::kIndefinite))
    return std::numeric_limits<std::int64_t>::min() + 1;
  // A zero timescale would divide by zero below, so such a time counts as 0 ms.
  if (time.timescale == 0) return 0;
  // value × 1000 cannot overflow 128 bits; the quotient is saturated into 64 bits.
  __int128 scaled = static_cast<__int128>(time.value) * 1000 / time.timescale;
  if (scaled > std::numeric_limits<std::int64_t>::max())
    return std::numeric_limits<std::int64_t>::max();
  if (scaled < std::numeric_limits<std::int64_t>::min())
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

// Replaces the translation of the eight right-angle rotations and mirrorings so that the turned
// picture starts at the origin. For a 1920×1080 track with (0, 1, -1, 0), x becomes 1080 - y and y
// becomes x, so the result fills 0..1080 by 0..1920. The comparison is exact; a transform matching
// none of the eight keeps its own translation.
media::AffineTransform FVPGetStandardizedTrackTransform(const media::AffineTransform& t,
                                                        const media::Size& size) {
  media::AffineTransform out = t;
  const double w = size.width, h = size.height;
  auto is = [&](double a, double b, double c, double d) {
    return t.a == a && t.b == b && t.c == c && t.d == d;
  };
  auto set = [&](double tx, double ty) {
    out.tx = tx;
    out.ty = ty;
  };
  if (is(1, 0, 0, 1)) {
    set(0, 0);
  } else if (is(-1, 0, 0, -1)) {
    set(w, h);
  } else if (is(0, -1, 1, 0)) {
    set(0, w);
  } else if (is(0, 1, -1, 0)) {
    set(h, 0);
  } else if (is(-1, 0, 0, 1)) {
    set(w, 0);
  } else if (is(1, 0, 0, -1)) {
    set(0, h);
  } else if (is(0, -1, -1, 0)) {
    set(h, w);
  } else if (is(0, 1, 1, 0)) {
    set(0, 0);
  }
  return out;
}

// Reads the angle from the first column only, so (0, 1, -1, 0) gives 90 and (0, -1, 1, 0) gives
// -90, moved up to 270. Mirroring is not told apart: a horizontal flip (-1, 0, 0, 1) gives 180.
int FVPRotationDegrees(const media::AffineTransform& t) {
  float radians = static_cast<float>(std::atan2(t.b, t.a));
  float degrees = static_cast<float>(radians * 57.29577951308232);
  if (degrees < 0) degrees += 360;
  return static_cast<int>(std::lround(degrees));
}

// Packs four characters with the first in the highest byte, the layout of a media four-character
// code, and compares whole integers. Codes other than these three give no name, so the track is
// listed without a codec.
std::optional<std::string> FVPCodecStringFromFourCharCode(std::uint32_t code) {
  auto fourCC = [](const char* s) {
    return (static_cast<std::uint32_t>(s[0]) << 24) | (static_cast<std::uint32_t>(s[1]) << 16) |
           (static_cast<std::uint32_t>(s[2]) << 8) | static_cast<std::uint32_t>(s[3]);
  };
  if (code == fourCC("avc1")) return "avc1";
  if (code == fourCC("hvc1")) return "hevc";
  if (code == fourCC("vp09")) return "vp9";
  return std::nullopt;
}

// Drops the fraction, so 23.9 gives 23. Zero, negative, NaN and too large values give nullopt,
// which callers pass on as an unknown value.
std::optional<std::int64_t> FVPPositiveInteger(double value) {
  // 2^63 is the first double outside the range; NaN fails every comparison.
  if (!(value > 0) || !(value < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// Builds a composition that applies the transform to this one track over the asset's whole
// duration. The track must not be null; a null asset gives a zero-length time range.
media::VideoCompositionPtr FVPVideoCompositionWithTransform(const media::AffineTransform& transform,
                                                            const media::AssetPtr& asset,
                                                            const media::AssetTrackPtr& track) {
  auto composition = std::make_shared<media::VideoComposition>();
  composition->instructionTimeRange = {media::MediaTime::zero(),
                                       asset ? asset->duration() : media::MediaTime::zero()};
  composition->layerTrackID = track->trackID();
  composition->layerTransform = transform;
  composition->layerTransformTime = media::MediaTime::zero();
  int rotation = FVPRotationDegrees(transform);
  media::Size natural = track->naturalSize();
  // A quarter turn swaps the sides: a 1920×1080 track rotated by 90 degrees renders into
  // 1080×1920. Without the swap the turned picture would not fit the render area.
  composition->renderSize = (rotation == 90 || rotation == 270)
                                ? media::Size{natural.height, natural.width}
                                : media::Size{natural.width, natural.height};
  composition->sourceTrackIDForFrameTiming = track->trackID();
  media::MediaTime minFrameDuration = track->minFrameDuration();
  // The track's shortest frame duration keeps its fastest frames from being dropped. A track
  // without a valid one falls back to 30 frames per second.
  if (minFrameDuration.isValid()) {
    composition->frameDuration = minFrameDuration;
  } else {
    playerLog()->notice(
        "Warning: videoTrack.minFrameDuration for input video is invalid, please report this to "
        "the Lumora issue tracker with input video attached.");
    composition->frameDuration = media::MediaTime::make(1, 30);
  }
  return composition;
}

std::shared_ptr<FVPVideoPlayer>
FVPVideoPlayer::initWithPlayerItem(const media::PlayerItemPtr& item,
                                   const std::shared_ptr<media::MediaFactory>& avFactory,
                                   std::shared_ptr<FVPViewProvider> viewProvider) {
  // Construction and start() are separate steps because start() calls weak_from_this(), which
  // yields nothing until a shared_ptr owns the object.
  std::shared_ptr<FVPVideoPlayer> player(
      new FVPVideoPlayer(item, avFactory, std::move(viewProvider)));
  player->start();
  return player;
}

FVPVideoPlayer::FVPVideoPlayer(const media::PlayerItemPtr& item,
                               const std::shared_ptr<media::MediaFactory>& avFactory,
                               std::shared_ptr<FVPViewProvider> viewProvider)
    : viewProvider_(std::move(viewProvider)) {
  player_ = avFactory->playerWithPlayerItem(item);
  LUMORA_ASSERT(player_ != nullptr, "super init cannot be nil");
  // The player takes no action of its own at the end of the item; itemDidPlayToEndTime decides
  // between looping and reporting completion.
  if (player_) player_->setActionAtItemEnd(media::ActionAtItemEnd::None);
  // The output is only created here. It joins the item when reportStatusForPlayerItem first sees
  // it ready.
  pixelBufferSource_ = avFactory->videoOutputWithOutputSettings(outputSettings());
}

// Loads the asset's tracks, takes the first video track and hands it to applyPreferredTransform.
// Each asynchronous step holds the player weakly, so a pending load does not keep a released
// player alive.
void FVPVideoPlayer::start() {
  auto item = player_ ? player_->currentItem() : nullptr;
  auto asset = item ? item->asset() : nullptr;
  if (!asset) return;
  std::weak_ptr<FVPVideoPlayer> weak = weak_from_this();
  asset->loadValuesAsynchronouslyForKeys({"tracks"}, [weak, asset] {
    auto self = weak.lock();
    if (!self) return;
    // A failed load ends here without an event. The listener hears of it through the item's failed
    // status, where sendFailedToLoadVideoEvent looks up the error for this same key.
    if (asset->statusOfValueForKey("tracks", nullptr) != media::KeyValueStatus::Loaded) return;
    auto withTracks = [weak](const std::vector<media::AssetTrackPtr>& tracks) {
      auto player = weak.lock();
      if (!player || tracks.empty()) return;
      player->applyPreferredTransform(tracks.front());
    };
    if (atLeastMacOS12()) {
      asset->loadTracksWithMediaType(
          media::MediaType::Video,
          [withTracks](std::vector<media::AssetTrackPtr> tracks, platform::ErrorPtr error) {
            if (error) {
              playerLog()->error("Error loading tracks: " + error->localizedDescription());
              return;
            }
            withTracks(tracks);
          });
    } else {
      withTracks(asset->tracksWithMediaType(media::MediaType::Video));
    }
  });
}

// Sets a video composition on the item so that rotated or mirrored tracks come out upright in the
// pulled frames.
void FVPVideoPlayer::applyPreferredTransform(const media::AssetTrackPtr& track) {
  std::weak_ptr<FVPVideoPlayer> weak = weak_from_this();
  track->loadValuesAsynchronouslyForKeys({"preferredTransform"}, [weak, track] {
    auto self = weak.lock();
    // The load can finish after disposal, when the player's item has already been taken away.
    if (!self || self->disposed_) return;
    if (track->statusOfValueForKey("preferredTransform", nullptr) != media::KeyValueStatus::Loaded)
      return;
    self->preferredTransform_ =
        FVPGetStandardizedTrackTransform(track->preferredTransform(), track->naturalSize());
    // An upright track needs no composition, so the item is left to play without that extra
    // rendering step.
    if (self->preferredTransform_.isIdentity()) return;
    auto item = self->player_->currentItem();
    if (!item) return;
    item->setVideoComposition(
        FVPVideoCompositionWithTransform(self->preferredTransform_, item->asset(), track));
  });
}

FVPVideoPlayer::~FVPVideoPlayer() {
  // A player released without dispose still leaves its item and player unobserved.
  if (listenersRegistered_ && !disposed_) removeObservers();
}

// The listener is stored before the observers are registered, because registration reports the
// current status at once and asserts that a listener is present. Registration happens once: a
// later listener takes over the existing observers, and a null one only mutes the events.
void FVPVideoPlayer::setEventListener(std::shared_ptr<FVPVideoEventListener> listener) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  eventListener_ = std::move(listener);
  if (eventListener_ && !listenersRegistered_ && !disposed_) registerObservers();
}

void FVPVideoPlayer::registerObservers() {
  auto item = player_->currentItem();
  // The item may have become ready or failed before anyone observed it, so its present status is
  // reported directly instead of waiting for a change.
  reportStatusForPlayerItem(item);
  // The callbacks hold the player weakly. A strong reference would form a cycle, since the player
  // keeps the item and the item keeps the callbacks.
  std::weak_ptr<FVPVideoPlayer> weak = weak_from_this();
  if (item) {
    // The item is remembered so that the tokens are handed back to the object that issued them,
    // whatever the player's current item is by then.
    observedItem_ = item;
    itemTokens_.push_back(item->addObserver(media::ItemObservation::LoadedTimeRanges, [weak] {
      if (auto self = live(weak)) self->onLoadedTimeRanges();
    }));
    std::weak_ptr<media::PlayerItem> weakItem = item;
    itemTokens_.push_back(item->addObserver(media::ItemObservation::Status, [weak, weakItem] {
      auto self = live(weak);
      auto observed = weakItem.lock();
      if (self && observed) self->reportStatusForPlayerItem(observed);
    }));
    itemTokens_.push_back(item->addObserver(media::ItemObservation::PlaybackLikelyToKeepUp, [weak] {
      if (auto self = live(weak)) self->onLikelyToKeepUp();
    }));
    itemTokens_.push_back(item->addDidPlayToEndTimeObserver([weak] {
      if (auto self = live(weak)) self->itemDidPlayToEndTime();
    }));
  }
  playerToken_ = player_->addObserver(media::PlayerObservation::Rate, [weak] {
    if (auto self = live(weak)) self->onRate();
  });
  listenersRegistered_ = true;
}

// Must run while player_ still exists. Tokens and the observed item are cleared afterwards, so a
// second call finds nothing to remove; a player token of 0 means none is registered.
void FVPVideoPlayer::removeObservers() {
  if (observedItem_) {
    for (auto token : itemTokens_)
      observedItem_->removeObserver(token);
  }
  itemTokens_.clear();
  observedItem_.reset();
  if (playerToken_) player_->removeObserver(playerToken_);
  playerToken_ = 0;
}

// Each region is a start and a length, not a start and an end: ten seconds buffered from second
// two are sent as (2000, 10000).
void FVPVideoPlayer::onLoadedTimeRanges() {
  auto item = player_->currentItem();
  if (!item || !eventListener_) return;
  std::vector<std::pair<std::int64_t, std::int64_t>> regions;
  for (const auto& range : item->loadedTimeRanges())
    regions.emplace_back(FVPCMTimeToMillis(range.start), FVPCMTimeToMillis(range.duration));
  eventListener_->videoPlayerDidUpdateBufferRegions(regions);
}

void FVPVideoPlayer::onLikelyToKeepUp() {
  // The play state is pushed again before the listener check, so a player without a listener still
  // resumes when enough data has arrived.
  updatePlayingState();
  auto item = player_->currentItem();
  if (!eventListener_) return;
  // A missing item is reported as buffering.
  if (item && item->isPlaybackLikelyToKeepUp()) {
    eventListener_->videoPlayerDidEndBuffering();
  } else {
    eventListener_->videoPlayerDidStartBuffering();
  }
}

// Reports the player's actual rate, not the wanted state in isPlaying_, so a stop the player made
// by itself is reported too.
void FVPVideoPlayer::onRate() {
  if (eventListener_) eventListener_->videoPlayerDidSetPlaying(player_->rate() > 0);
}

void FVPVideoPlayer::reportStatusForPlayerItem(const media::PlayerItemPtr& item) {
  LUMORA_ASSERT(eventListener_ != nullptr,
                "reportStatusForPlayerItem was called when the event listener was not set.");
  if (!item || !eventListener_) return;
  switch (item->status()) {
  case media::ItemStatus::Failed:
    sendFailedToLoadVideoEvent();
    break;
  case media::ItemStatus::ReadyToPlay:
    // The ready status can be seen more than once; only the first sighting adds the output and
    // reports initialization.
    if (isInitialized_) break;
    // The order matters: the output is attached before the listener learns the player is ready,
    // and updatePlayingState does nothing until reportInitialized has set isInitialized_. A play
    // requested during loading takes effect at this point.
    item->addOutput(pixelBufferSource_);
    reportInitialized();
    updatePlayingState();
    break;
  case media::ItemStatus::Unknown:
    break;
  }
}

void FVPVideoPlayer::reportInitialized() {
  auto item = player_->currentItem();
  LUMORA_ASSERT(item && item->status() == media::ItemStatus::ReadyToPlay,
                "reportInitializedIfReadyToPlay was called when the item wasn't ready to play.");
  LUMORA_ASSERT(!isInitialized_, "reportInitializedIfReadyToPlay should only be called once.");
  // Set before the listener is called, so a play or speed change made from inside that event
  // already reaches the player.
  isInitialized_ = true;
  media::Size size = item ? item->presentationSize() : media::Size{};
  if (eventListener_)
    eventListener_->videoPlayerDidInitializeWithDuration(duration(), size.width, size.height);
}

// Joins the general text, the error's description and reason, and those of its direct underlying
// error with ": ". Without an error the message is just "Failed to load video".
void FVPVideoPlayer::sendFailedToLoadVideoEvent() {
  auto item = player_->currentItem();
  platform::ErrorPtr error;
  if (item && item->asset()) {
    platform::ErrorPtr tracksError;
    // An error from loading the tracks takes precedence; the item's own error is used only when
    // there is none.
    if (item->asset()->statusOfValueForKey("tracks", &tracksError) == media::KeyValueStatus::Failed)
      error = tracksError;
  }
  if (!error && item) error = item->error();

  std::vector<std::string> parts{"Failed to load video"};
  // Repeated texts are added once. With description A, reason B, underlying description A and
  // underlying reason C, the message ends in "A: B: C".
  auto add = [&parts](const std::optional<std::string>& part) {
    if (part && std::find(parts.begin(), parts.end(), *part) == parts.end()) parts.push_back(*part);
  };
  auto reasonOf = [](const platform::Error& e) -> std::optional<std::string> {
    auto it = e.userInfo.find(platform::Value(platform::kLocalizedFailureReasonKey));
    if (it != e.userInfo.end() && it->second.isString()) return it->second.asString();
    return std::nullopt;
  };
  if (error) {
    add(error->localizedDescription());
    add(reasonOf(*error));
    auto it = error->userInfo.find(platform::Value(platform::kUnderlyingErrorKey));
    if (it != error->userInfo.end() && it->second.isError() && *it->second.ifError()) {
      const auto& underlying = **it->second.ifError();
      add(underlying.localizedDescription());
      add(reasonOf(underlying));
    }
  }
  std::string message;
  for (const auto& part : parts)
    message += (message.empty() ? "" : ": ") + part;
  if (eventListener_) eventListener_->videoPlayerDidErrorWithMessage(message);
}

// Play, pause, speed changes, readiness and buffering changes all go through here. Before
// initialization it does nothing, and the recorded wishes wait for the ready status.
void FVPVideoPlayer::updatePlayingState() {
  if (!isInitialized_ || !player_) return;
  // Setting a nonzero rate starts playback, so the target speed is applied only while playing. A
  // speed set during a pause waits for the next play.
  if (!isPlaying_) {
    player_->pause();
  } else if (targetPlaybackSpeed_) {
    updateRate();
  } else {
    player_->play();
  }
}

// Needs targetPlaybackSpeed_ to be set, as it dereferences it unchecked; updatePlayingState tests
// that first.
void FVPVideoPlayer::updateRate() {
  float speed = static_cast<float>(*targetPlaybackSpeed_);
  auto item = player_->currentItem();
  if (!item) return;
  bool ready = item->status() == media::ItemStatus::ReadyToPlay;
  // Speeds above 2 need fast-forward support. A ready item without it gets 2, so 2.5 becomes 2.0.
  // Before the item is ready the answer may still change, so the rate is left alone and a later
  // updatePlayingState tries again.
  if (speed > 2.0f) {
    if (!item->canPlayFastForward()) {
      if (!ready) return;
      speed = 2.0f;
    }
  }
  // The same rule for slow motion: a ready item that cannot play slowly turns 0.5 into 1.0. Speeds
  // from 1 to 2 need no capability check.
  if (speed < 1.0f) {
    if (!item->canPlaySlowForward()) {
      if (!ready) return;
      speed = 1.0f;
    }
  }
  player_->setRate(speed);
}

void FVPVideoPlayer::itemDidPlayToEndTime() {
  // A looping video goes back to zero and plays on, because the end action leaves the rate
  // untouched. The listener gets no completion event for such a pass.
  if (isLooping_) {
    if (auto item = player_->currentItem()) item->seekToTime(media::MediaTime::zero(), nullptr);
    return;
  }
  if (eventListener_) eventListener_->videoPlayerDidComplete();
}

// Runs its work once; a second call returns at the flag. Needs a shared_ptr owner because of
// shared_from_this().
void FVPVideoPlayer::disposeWithError() {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  if (disposed_) return;
  disposed_ = true;
  // The listener is taken out first: a report the item or the player makes while they are
  // taken apart (a last rate or status change) reaches nobody. Only the disposed notice below
  // goes to it.
  auto listener = std::move(eventListener_);
  eventListener_ = nullptr;
  // Observers go before the item is removed, so taking it away triggers none of them.
  if (listenersRegistered_) removeObservers();
  if (player_) player_->replaceCurrentItemWithPlayerItem(nullptr);
  // Run once: the action may release the last owners of this player.
  auto self = shared_from_this();
  // The action is moved into a local and the member cleared, so it cannot run twice and is not
  // destroyed while it runs.
  auto onDisposed = std::move(onDisposed_);
  onDisposed_ = nullptr;
  if (onDisposed) onDisposed();
  // Told last, when the item is gone and the dispose action has finished.
  if (listener) listener->videoPlayerWasDisposed();
}

void FVPVideoPlayer::playWithError() {
  isPlaying_ = true;
  updatePlayingState();
}

void FVPVideoPlayer::pauseWithError() {
  isPlaying_ = false;
  updatePlayingState();
}

std::int64_t FVPVideoPlayer::positionMs() const {
  return player_ ? FVPCMTimeToMillis(player_->currentTime()) : 0;
}

// In milliseconds; 0 without an item or asset. An asset of indefinite length gives the special
// value from FVPCMTimeToMillis.
std::int64_t FVPVideoPlayer::duration() const {
  auto item = player_ ? player_->currentItem() : nullptr;
  auto asset = item ? item->asset() : nullptr;
  return asset ? FVPCMTimeToMillis(asset->duration()) : 0;
}

void FVPVideoPlayer::seekToPosition(std::int64_t positionMs, std::function<void()> completion) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  auto target = media::MediaTime::make(positionMs, 1000);
  // Seeks are exact except at the very end. The duration is cut to whole milliseconds, so an asset
  // of 10.0005 s reports 10000; a seek to 10000 gets 1 ms of tolerance either way, while a seek to
  // 9999 gets none.
  auto tolerance =
      positionMs == duration() ? media::MediaTime::make(1, 1000) : media::MediaTime::make(0, 1000);
  player_->seekToTime(target, tolerance, tolerance,
                      [completion = std::move(completion)](bool /*finished*/) {
                        // The finished flag is ignored, so an interrupted seek completes its
                        // caller as well and no reply is left hanging.
                        if (!completion) return;
                        // Replies leave from the main queue, whatever thread the seek ended on.
                        platform::mainQueue()->async(completion);
                      });
}

void FVPVideoPlayer::setVolumeValue(double volume) {
  // Limits the volume to 0..1: -0.2 becomes 0 and 1.7 becomes 1.
  double clamped = volume < 0 ? 0.0 : std::min(volume, 1.0);
  player_->setVolume(static_cast<float>(clamped));
}

void FVPVideoPlayer::setPlaybackSpeedValue(double speed) {
  targetPlaybackSpeed_ = speed;
  updatePlayingState();
}

// Lists the audible options in group order. The index given to each entry is its position in the
// group, the same number selectAudioTrackIndex expects. No item, asset or options gives an empty
// list.
std::vector<std::shared_ptr<FVPMediaSelectionAudioTrackData>> FVPVideoPlayer::audioTracks() const {
  std::vector<std::shared_ptr<FVPMediaSelectionAudioTrackData>> out;
  auto item = player_->currentItem();
  if (!item || !item->asset()) return out;
  auto group =
      item->asset()->mediaSelectionGroupForMediaCharacteristic(media::MediaCharacteristic::Audible);
  if (!group || group->options.empty()) return out;
  auto selected = item->selectedMediaOptionInMediaSelectionGroup(group);
  for (std::size_t i = 0; i < group->options.size(); ++i) {
    const auto& option = group->options[i];
    out.push_back(FVPMediaSelectionAudioTrackData::makeWithIndex(
        static_cast<std::int64_t>(i), option->displayName(), option->localeLanguageCode(),
        selected == option, option->commonMetadataTitle()));
  }
  return out;
}

void FVPVideoPlayer::selectAudioTrackIndex(std::int64_t index) {
  auto item = player_->currentItem();
  if (!item || !item->asset()) return;
  auto group =
      item->asset()->mediaSelectionGroupForMediaCharacteristic(media::MediaCharacteristic::Audible);
  // An index outside the group is ignored silently: with three options only 0 to 2 select
  // anything.
  if (index < 0 || !group || static_cast<std::size_t>(index) >= group->options.size()) return;
  item->selectMediaOption(group->options[static_cast<std::size_t>(index)], group);
}

// Hands over null when variants cannot be listed (no item, not a URL asset, or an older system),
// and a possibly empty list otherwise. The null reply comes before this method returns, the list
// later; completion must be callable.
void FVPVideoPlayer::loadVideoTracks(
    std::function<void(std::shared_ptr<FVPNativeVideoTrackData>)> completion) {
  auto item = player_->currentItem();
  auto asset = item ? item->asset() : nullptr;
  if (!item || !asset || !asset->isURLAsset() || !atLeastMacOS12()) {
    completion(nullptr);
    return;
  }
  // Item and asset are captured strongly, so the list can still be built if the player is disposed
  // during the load.
  asset->loadValuesAsynchronouslyForKeys(
      {"variants"}, [item, asset, completion = std::move(completion)] {
        // Continue on the main queue, whichever thread the load finished on.
        platform::mainQueue()->async([item, asset, completion] {
          std::vector<std::shared_ptr<FVPMediaSelectionVideoTrackData>> tracks;
          // A failed load is not an error to the caller: the list just stays empty.
          if (asset->statusOfValueForKey("variants", nullptr) == media::KeyValueStatus::Loaded) {
            double preferred = std::max(item->preferredPeakBitRate(), 0.0);
            const auto variants = asset->variants();
            for (std::size_t i = 0; i < variants.size(); ++i) {
              const auto& variant = variants[i];
              double peak = variant.peakBitRate;
              media::Size size;
              double rate = 0;
              std::optional<std::string> codec;
              if (variant.videoAttributes) {
                size = variant.videoAttributes->presentationSize;
                rate = variant.videoAttributes->nominalFrameRate;
                if (!variant.videoAttributes->codecTypes.empty())
                  codec = FVPCodecStringFromFourCharCode(variant.videoAttributes->codecTypes[0]);
              }
              // A variant counts as selected when its peak lies within 10% of the preferred rate.
              // With 5,000,000 preferred, a peak of 5,400,000 matches (400,000 < 540,000) and
              // 4,500,000 does not (500,000 ≥ 450,000). A preference of 0 selects nothing.
              bool selected = preferred > 0 && std::fabs(peak - preferred) < peak * 0.1;
              std::optional<std::string> label;
              auto height = FVPPositiveInteger(size.height);
              // The label is the height without decimals, such as "1080p". Without a usable height
              // it stays empty.
              if (size.height > 0 && std::isfinite(size.height)) {
                char text[64];
                std::snprintf(text, sizeof text, "%.0fp", size.height);
                label = text;
              }
              std::optional<double> frameRate;
              if (rate > 0 && std::isfinite(rate)) frameRate = rate;
              tracks.push_back(FVPMediaSelectionVideoTrackData::makeWithVariantIndex(
                  static_cast<std::int64_t>(i), label, FVPPositiveInteger(peak),
                  FVPPositiveInteger(size.width), height, frameRate, codec, selected));
            }
          }
          completion(FVPNativeVideoTrackData::makeWithAssetTracks(std::nullopt, tracks));
        });
      });
}

// Sets a preference on the item, not a fixed variant. loadVideoTracks later reads the same value
// back to mark the matching entries.
void FVPVideoPlayer::selectVideoTrackBitrate(std::int64_t bitrate) {
  if (auto item = player_->currentItem())
    item->setPreferredPeakBitRate(static_cast<double>(bitrate));
}

// VideoPlayerInstanceApi: no operation reports an error.

void FVPVideoPlayer::setLooping(bool looping, VoidCompletion completion) {
  setIsLooping(looping);
  succeed(completion);
}

void FVPVideoPlayer::setVolume(double volume, VoidCompletion completion) {
  setVolumeValue(volume);
  succeed(completion);
}

void FVPVideoPlayer::setPlaybackSpeed(double speed, VoidCompletion completion) {
  setPlaybackSpeedValue(speed);
  succeed(completion);
}

void FVPVideoPlayer::play(VoidCompletion completion) {
  playWithError();
  succeed(completion);
}

void FVPVideoPlayer::position(
    std::function<void(std::int64_t, const std::optional<flutter::Error>&)> completion) {
  completion(positionMs(), std::nullopt);
}

// Unlike the other commands, the reply waits until the seek has ended and then arrives through the
// main queue.
void FVPVideoPlayer::seekTo(std::int64_t position, VoidCompletion completion) {
  seekToPosition(position, [completion] { succeed(completion); });
}

void FVPVideoPlayer::pause(VoidCompletion completion) {
  pauseWithError();
  succeed(completion);
}

// The call is virtual, so a derived player's own teardown also runs before the reply.
void FVPVideoPlayer::dispose(VoidCompletion completion) {
  disposeWithError();
  succeed(completion);
}

void FVPVideoPlayer::getAudioTracks(
    std::function<void(std::vector<std::shared_ptr<FVPMediaSelectionAudioTrackData>>,
                       const std::optional<flutter::Error>&)>
        completion) {
  completion(audioTracks(), std::nullopt);
}

void FVPVideoPlayer::selectAudioTrackAtIndex(std::int64_t trackIndex, VoidCompletion completion) {
  selectAudioTrackIndex(trackIndex);
  succeed(completion);
}

// The reply may come at once, with null, or later from the main queue, so callers must handle both
// orders.
void FVPVideoPlayer::getVideoTracks(std::function<void(std::shared_ptr<FVPNativeVideoTrackData>,
                                                       const std::optional<flutter::Error>&)>
                                        completion) {
  loadVideoTracks([completion](std::shared_ptr<FVPNativeVideoTrackData> tracks) {
    completion(std::move(tracks), std::nullopt);
  });
}

void FVPVideoPlayer::selectVideoTrackWithBitrate(std::int64_t bitrate, VoidCompletion completion) {
  selectVideoTrackBitrate(bitrate);
  succeed(completion);
}

}  // namespace video_player
