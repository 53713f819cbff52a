/*
 * Plays media through a gst::MediaPipeline behind the platform's asset, item, player and video
 * output interfaces. Each asset has one Medium that owns the pipeline, and the items made from
 * that asset share it, so they also share its position, rate and volume. Pipeline events enter
 * through the medium, which runs waiting loads and then calls the observers that items registered;
 * a player hears of the end through its item. Commands travel the other way, from player or item
 * to the pipeline, and setters check that they run on the main thread. A video output gives no
 * frames until it is added to an item, after which it may be asked from another thread.
 */
#include "platform/media_gstreamer/gstreamer_media.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/gstreamer/media_pipeline.h"

namespace platform::media {
namespace {

namespace gst = platform::gstreamer;

constexpr std::int32_t kNanosecondTimescale = 1000000000;
constexpr const char* kErrorDomain = "LumoraMediaErrorDomain";

// Stream times are whole nanoseconds, so they become the value unchanged: 250000000 over the
// timescale of 1000000000 is 0.25 s.
MediaTime fromStreamTime(gst::StreamTime ns) {
  return MediaTime::make(ns, kNanosecondTimescale);
}

// Nanoseconds of a numeric media time (0 for any other), saturated.
gst::StreamTime toStreamTime(MediaTime time) {
  if (!time.isNumeric()) return 0;
  // The product needs 128 bits: a value of 10^10 times 10^9 already exceeds a 64-bit integer. For
  // example, 3 at timescale 2 gives 1500000000 ns. Multiplying before dividing keeps the fraction.
  __int128 ns = static_cast<__int128>(time.value) * kNanosecondTimescale / time.timescale;
  if (ns > INT64_MAX) return INT64_MAX;
  // Stream time starts at 0, so a negative time becomes the start.
  if (ns < 0) return 0;
  return static_cast<gst::StreamTime>(ns);
}

// A decoded frame as the media layer's pixel buffer: the decoder's memory, no copy.
class FramePixelBuffer : public PixelBuffer {
 public:
  explicit FramePixelBuffer(gst::VideoFramePtr frame) : frame_(std::move(frame)) {}
  int width() const override { return frame_->width(); }
  int height() const override { return frame_->height(); }
  std::size_t bytesPerRow() const override { return frame_->bytesPerRow(); }
  const std::uint8_t* baseAddress() const override { return frame_->bytes(); }

 private:
  // Holding the frame keeps the memory behind baseAddress valid for as long as this buffer lives.
  gst::VideoFramePtr frame_;
};

// The kinds of event a Medium reports. All observers sit in one map, and each entry carries the
// kind it waits for.
enum class Notice { Status, LoadedRanges, KeepUp, End };

class AudioOption : public MediaSelectionOption {
 public:
  AudioOption(int theIndex, gst::AudioStream stream)
      : index(theIndex), stream_(std::move(stream)) {}
  // Falls back from the title to the language code and then to a number counted from 1, so an
  // untagged stream at index 0 is shown as "Track 1".
  std::optional<std::string> displayName() const override {
    if (stream_.title) return stream_.title;
    if (stream_.languageCode) return stream_.languageCode;
    return "Track " + std::to_string(index + 1);
  }
  std::optional<std::string> localeLanguageCode() const override { return stream_.languageCode; }
  std::optional<std::string> commonMetadataTitle() const override { return stream_.title; }
  // Position in the pipeline's audioStreams list. Items compare it with the current stream and
  // pass it back to select one, so it must keep that numbering.
  const int index;

 private:
  gst::AudioStream stream_;
};

// A track reads its facts from the pipeline, not the medium: the medium keeps its video track,
// and a track that kept the medium would keep it (and its pipeline, threads and files) for ever.
class Track : public AssetTrack {
 public:
  Track(gst::MediaPipelinePtr pipeline, std::int32_t id, MediaType type)
      : pipeline_(std::move(pipeline)), id_(id), type_(type) {}
  std::int32_t trackID() const override { return id_; }
  MediaType mediaType() const override { return type_; }
  KeyValueStatus statusOfValueForKey(const std::string&, ErrorPtr*) const override {
    return KeyValueStatus::Loaded;  // a track exists only once its medium is ready
  }
  void loadValuesAsynchronouslyForKeys(const std::vector<std::string>&,
                                       std::function<void()> completion) override {
    // Posted even though the values are already there, so the completion does not run inside the
    // caller's own call.
    if (completion) mainQueue()->async(std::move(completion));
  }
  AffineTransform preferredTransform() const override;
  Size naturalSize() const override;
  MediaTime minFrameDuration() const override;

 private:
  gst::MediaPipelinePtr pipeline_;
  std::int32_t id_;
  MediaType type_;
};

// What the asset and its items share: the pipeline, its observers and pending loads. Main thread.
class Medium : public std::enable_shared_from_this<Medium> {
 public:
  static std::shared_ptr<Medium> make(const std::string& url, const ValueMap& options) {
    // The constructor is private, which rules out make_shared. The object must be owned by a
    // shared_ptr before the weak pointer below is taken.
    auto medium = std::shared_ptr<Medium>(new Medium(url));
    gst::MediaPipelineOptions pipelineOptions;
    pipelineOptions.uri = url;
    if (auto headers = options.find(Value(kURLAssetHTTPHeaderFieldsKey));
        headers != options.end() && headers->second.isMap()) {
      // Header entries whose name or value is not a string are skipped; the rest are still sent.
      for (const auto& [name, value] : headers->second.asMap())
        if (name.isString() && value.isString())
          pipelineOptions.httpHeaders[name.asString()] = value.asString();
    }
    // The medium owns the pipeline and the pipeline gets these callbacks. A strong pointer in them
    // would form a cycle, and the destructor that shuts the pipeline down would not run.
    std::weak_ptr<Medium> weak = medium;
    gst::MediaPipeline::Listener listener;
    listener.statusChanged = [weak] {
      if (auto m = weak.lock()) m->statusChanged();
    };
    listener.bufferingChanged = [weak] {
      if (auto m = weak.lock()) {
        m->notify(Notice::LoadedRanges);
        m->notify(Notice::KeepUp);
      }
    };
    listener.endOfStream = [weak] {
      if (auto m = weak.lock()) m->notify(Notice::End);
    };
    listener.tracksChanged = [weak] {
      // Drops the cached options because their indexes described the old streams. The next
      // audibleGroup call builds a new group; a caller that still holds the old one keeps it
      // unchanged.
      if (auto m = weak.lock()) m->audible_.reset();
    };
    medium->pipeline_ = gst::MediaPipeline::create(std::move(pipelineOptions), std::move(listener));
    // A pipeline that could not even be made fails at once; its notice comes as the others do.
    if (medium->pipeline_->status() == gst::MediaPipeline::Status::Failed) {
      // Status is already Failed here, but nobody can observe the medium before make returns.
      // Posting the notice gives the caller time to register.
      mainQueue()->async([weak] {
        if (auto m = weak.lock()) m->statusChanged();
      });
    }
    return medium;
  }

  ~Medium() {
    // Tracks may still hold the pipeline, so dropping the pointer alone might not end it; shutdown
    // is called explicitly.
    if (pipeline_) pipeline_->shutdown();
  }

  const std::string& url() const { return url_; }
  const gst::MediaPipelinePtr& pipeline() const { return pipeline_; }
  gst::MediaPipeline::Status status() const { return pipeline_->status(); }
  // Null in every state but Failed, so callers can pass it on as the outcome of a load without
  // testing the status first.
  ErrorPtr error() const {
    if (status() != gst::MediaPipeline::Status::Failed) return nullptr;
    return Error::withDescription(kErrorDomain, -11800, pipeline_->errorDescription());
  }

  // Runs `completion` on the main loop once the medium is ready or failed.
  void whenLoaded(std::function<void()> completion) {
    if (!completion) return;
    // Once the status is known no further change is needed to release the load, so it is posted
    // directly. Otherwise it waits for statusChanged. In neither case does it run inside this
    // call.
    if (status() != gst::MediaPipeline::Status::Unknown)
      mainQueue()->async(std::move(completion));
    else
      pendingLoads_.push_back(std::move(completion));
  }

  // Tokens are numbered per medium from 1 and not reused. Items of one asset therefore never get
  // equal tokens, and 0 is free to mean no observer.
  ObserverToken addObserver(Notice notice, std::function<void()> callback) {
    ObserverToken token = nextToken_++;
    observers_.emplace(token, std::make_pair(notice, std::move(callback)));
    return token;
  }
  void removeObserver(ObserverToken token) { observers_.erase(token); }

  // Empty until the medium is ready, and empty again if it failed. The video track has ID 1 and
  // audio tracks follow from 2, so two audio streams get 2 and 3.
  std::vector<AssetTrackPtr> tracks(MediaType type) {
    if (status() != gst::MediaPipeline::Status::Ready) return {};
    if (type == MediaType::Video) {
      if (!pipeline_->hasVideo()) return {};
      // The video track is made once and kept, so repeated calls return the same object. Audio
      // tracks are made anew on each call.
      if (!videoTrack_) videoTrack_ = std::make_shared<Track>(pipeline_, 1, type);
      return {videoTrack_};
    }
    std::vector<AssetTrackPtr> out;
    const auto count = static_cast<std::int32_t>(pipeline_->audioStreams().size());
    for (std::int32_t i = 0; i < count; ++i)
      out.push_back(std::make_shared<Track>(pipeline_, 2 + i, type));
    return out;
  }

  // Built on first use and cached until the tracks change. Having no streams gives null and is not
  // cached, so a later call looks again.
  MediaSelectionGroupPtr audibleGroup() {
    if (status() != gst::MediaPipeline::Status::Ready) return nullptr;
    if (!audible_) {
      auto streams = pipeline_->audioStreams();
      if (streams.empty()) return nullptr;
      auto group = std::make_shared<MediaSelectionGroup>();
      for (std::size_t i = 0; i < streams.size(); ++i)
        group->options.push_back(std::make_shared<AudioOption>(static_cast<int>(i), streams[i]));
      audible_ = std::move(group);
    }
    return audible_;
  }

 private:
  explicit Medium(std::string url) : url_(std::move(url)) {}

  void statusChanged() {
    // The list is taken out before any load runs. Each load thus runs once even if the status
    // changes again, and a load that touches the medium cannot disturb the loop.
    auto loads = std::move(pendingLoads_);
    pendingLoads_.clear();
    for (auto& load : loads)
      load();
    // Loads run before status observers, so an observer finds the waiting completions already
    // called.
    notify(Notice::Status);
  }

  // Calls the observers of `notice` in the order they came; one removed meanwhile is skipped.
  void notify(Notice notice) {
    // Tokens are copied first because a callback may add or remove observers, which would upset
    // iteration over the map. Observers added during the round wait for the next notice.
    std::vector<ObserverToken> tokens;
    for (const auto& [token, entry] : observers_)
      if (entry.first == notice) tokens.push_back(token);
    // A callback may release the last outside reference to the medium; this one keeps it alive
    // until the loop ends.
    auto self = shared_from_this();
    for (ObserverToken token : tokens) {
      auto it = observers_.find(token);
      if (it == observers_.end()) continue;
      // The function is copied because a callback that removes itself would otherwise be destroyed
      // while it runs.
      auto callback = it->second.second;
      if (callback) callback();
    }
  }

  std::string url_;
  gst::MediaPipelinePtr pipeline_;
  std::vector<std::function<void()>> pendingLoads_;
  std::map<ObserverToken, std::pair<Notice, std::function<void()>>> observers_;
  ObserverToken nextToken_ = 1;
  AssetTrackPtr videoTrack_;
  MediaSelectionGroupPtr audible_;
};

AffineTransform Track::preferredTransform() const {
  if (type_ != MediaType::Video) return {};
  auto facts = pipeline_->videoFacts();
  return {facts.transform[0], facts.transform[1], facts.transform[2],
          facts.transform[3], facts.transform[4], facts.transform[5]};
}

Size Track::naturalSize() const {
  if (type_ != MediaType::Video) return {};
  auto facts = pipeline_->videoFacts();
  return {static_cast<double>(facts.width), static_cast<double>(facts.height)};
}

// One frame lasts the inverse of the frame rate, so the fraction is turned over: 30000/1001 frames
// a second gives 1001/30000 s, about 33.4 ms. An unknown rate, with either part not positive,
// gives an invalid time rather than a zero timescale.
MediaTime Track::minFrameDuration() const {
  if (type_ != MediaType::Video) return MediaTime::invalid();
  auto facts = pipeline_->videoFacts();
  if (facts.frameRateNumerator <= 0 || facts.frameRateDenominator <= 0) return MediaTime::invalid();
  return MediaTime::make(facts.frameRateDenominator, facts.frameRateNumerator);
}

class GstAsset : public Asset {
 public:
  explicit GstAsset(std::shared_ptr<Medium> medium) : medium_(std::move(medium)) {}
  const std::shared_ptr<Medium>& medium() const { return medium_; }

  bool isURLAsset() const override { return true; }
  std::string url() const override { return medium_->url(); }
  // The key is ignored: every value becomes available together when the pipeline is ready. The
  // error pointer is written on failure alone and may be null.
  KeyValueStatus statusOfValueForKey(const std::string&, ErrorPtr* error) const override {
    switch (medium_->status()) {
    case gst::MediaPipeline::Status::Ready:
      return KeyValueStatus::Loaded;
    case gst::MediaPipeline::Status::Failed:
      if (error) *error = medium_->error();
      return KeyValueStatus::Failed;
    case gst::MediaPipeline::Status::Unknown:
      break;
    }
    return KeyValueStatus::Loading;
  }
  void loadValuesAsynchronouslyForKeys(const std::vector<std::string>&,
                                       std::function<void()> completion) override {
    medium_->whenLoaded(std::move(completion));
  }
  void loadTracksWithMediaType(
      MediaType type,
      std::function<void(std::vector<AssetTrackPtr>, ErrorPtr)> completion) override {
    if (!completion) return;
    // Tracks and error are read when the load finishes, not when it was asked for. A ready medium
    // gives its tracks and a null error, a failed one an empty list and the error.
    medium_->whenLoaded([medium = medium_, type, completion = std::move(completion)] {
      completion(medium->tracks(type), medium->error());
    });
  }
  std::vector<AssetTrackPtr> tracksWithMediaType(MediaType type) const override {
    return medium_->tracks(type);
  }
  MediaTime duration() const override {
    if (medium_->status() != gst::MediaPipeline::Status::Ready) return MediaTime::invalid();
    auto duration = medium_->pipeline()->duration();
    // A ready medium whose pipeline knows no duration is reported as indefinite. Invalid is kept
    // for a medium that is not ready.
    return duration ? fromStreamTime(*duration) : MediaTime::indefinite();
  }
  MediaSelectionGroupPtr
  mediaSelectionGroupForMediaCharacteristic(MediaCharacteristic characteristic) const override {
    if (characteristic != MediaCharacteristic::Audible) return nullptr;
    return medium_->audibleGroup();
  }
  // Listing an adaptive stream's variants is not built: every asset has none.
  std::vector<AssetVariant> variants() const override { return {}; }

 private:
  std::shared_ptr<Medium> medium_;
};

// Hands out frames of the pipeline it was last attached to. With no pipeline, or once that
// pipeline is gone, the item time is zero, no frame is new and a copy is null.
class GstVideoOutput : public PixelBufferSource {
 public:
  void attach(const gst::MediaPipelinePtr& pipeline) {
    std::lock_guard lock(mutex_);
    pipeline_ = pipeline;
  }
  MediaTime itemTimeForHostTime(double hostTime) const override {
    auto pipeline = current();
    if (!pipeline) return MediaTime::zero();
    return fromStreamTime(pipeline->itemTimeForHostTime(hostTime));
  }
  bool hasNewPixelBufferForItemTime(MediaTime itemTime) override {
    auto pipeline = current();
    return pipeline && itemTime.isNumeric() && pipeline->hasNewFrame(toStreamTime(itemTime));
  }
  PixelBufferPtr copyPixelBufferForItemTime(MediaTime itemTime,
                                            MediaTime* itemTimeForDisplay) override {
    auto pipeline = current();
    if (!pipeline || !itemTime.isNumeric()) return nullptr;
    auto frame = pipeline->takeNewFrame(toStreamTime(itemTime));
    if (!frame) return nullptr;
    // The display time must be read here, because the next statement moves the frame away.
    if (itemTimeForDisplay) *itemTimeForDisplay = fromStreamTime(frame->streamTime());
    return std::make_shared<FramePixelBuffer>(std::move(frame));
  }

 private:
  // The mutex guards just the pointer, since attach can run on the main thread while frames are
  // pulled on another. The strong pointer returned keeps the pipeline object alive through the
  // caller's use of it, and the pipeline is called with the lock released.
  gst::MediaPipelinePtr current() const {
    std::lock_guard lock(mutex_);
    return pipeline_.lock();
  }
  mutable std::mutex mutex_;
  // Weak: the output does not keep a released item's pipeline running.
  std::weak_ptr<gst::MediaPipeline> pipeline_;
};

class GstPlayerItem : public PlayerItem {
 public:
  // The medium is read from the member, as the parameter has been moved from by then. That relies
  // on asset_ being declared before medium_. The asset must not be null.
  explicit GstPlayerItem(std::shared_ptr<GstAsset> asset)
      : asset_(std::move(asset)), medium_(asset_->medium()) {}
  ~GstPlayerItem() override {
    // The medium can outlive this item through the asset or other items, so observers left behind
    // would go on being called.
    for (auto token : tokens_)
      medium_->removeObserver(token);
  }
  const std::shared_ptr<Medium>& medium() const { return medium_; }

  AssetPtr asset() const override { return asset_; }
  ItemStatus status() const override {
    switch (medium_->status()) {
    case gst::MediaPipeline::Status::Ready:
      return ItemStatus::ReadyToPlay;
    case gst::MediaPipeline::Status::Failed:
      return ItemStatus::Failed;
    case gst::MediaPipeline::Status::Unknown:
      break;
    }
    return ItemStatus::Unknown;
  }
  ErrorPtr error() const override { return medium_->error(); }
  Size presentationSize() const override {
    const auto& p = medium_->pipeline();
    return {static_cast<double>(p->width()), static_cast<double>(p->height())};
  }
  // Converts the pipeline's ranges one by one, each a start and a duration, not a start and an
  // end.
  std::vector<TimeRange> loadedTimeRanges() const override {
    std::vector<TimeRange> out;
    for (const auto& range : medium_->pipeline()->loadedRanges())
      out.push_back({fromStreamTime(range.start), fromStreamTime(range.duration)});
    return out;
  }
  bool isPlaybackLikelyToKeepUp() const override { return medium_->pipeline()->likelyToKeepUp(); }
  bool canPlayFastForward() const override { return medium_->pipeline()->canPlayAtRate(2.0); }
  bool canPlaySlowForward() const override { return medium_->pipeline()->canPlayAtRate(0.5); }
  MediaTime currentTime() const override { return fromStreamTime(medium_->pipeline()->position()); }

  VideoCompositionPtr videoComposition() const override { return composition_; }
  void setVideoComposition(VideoCompositionPtr composition) override {
    LUMORA_CHECK_SEQUENCE(mainThread_);
    composition_ = std::move(composition);
    // Without a composition the default transform is sent, which replaces the one set by an
    // earlier composition. The translation is not passed on.
    const AffineTransform t = composition_ ? composition_->layerTransform : AffineTransform{};
    // Quarter turns and mirrorings turn the frames; any other transform leaves them as decoded.
    medium_->pipeline()->setVideoTransform(t.a, t.b, t.c, t.d);
  }
  void addOutput(PixelBufferSourcePtr output) override {
    LUMORA_CHECK_SEQUENCE(mainThread_);
    // An output of another kind is kept in the list but gets no pipeline. Attaching an output that
    // already has one moves it to this item's pipeline.
    if (auto gstOutput = std::dynamic_pointer_cast<GstVideoOutput>(output))
      gstOutput->attach(medium_->pipeline());
    outputs_.push_back(std::move(output));
  }

  void seekToTime(MediaTime time, std::function<void(bool)> completion) override {
    LUMORA_CHECK_SEQUENCE(mainThread_);
    // A time that is not numeric, or is negative, becomes a seek to 0 through toStreamTime.
    medium_->pipeline()->seek(toStreamTime(time), std::move(completion));
  }

  double preferredPeakBitRate() const override { return peakBitRate_; }
  void setPreferredPeakBitRate(double bitRate) override {
    LUMORA_CHECK_SEQUENCE(mainThread_);
    peakBitRate_ = bitRate;
  }
  MediaSelectionOptionPtr
  selectedMediaOptionInMediaSelectionGroup(const MediaSelectionGroupPtr& group) const override {
    if (!group) return nullptr;
    int current = medium_->pipeline()->currentAudioStream();
    // Finds the option by stream index, not identity, so a group without the playing stream gives
    // null. Options of other kinds are passed over.
    for (const auto& option : group->options)
      if (auto audio = std::dynamic_pointer_cast<AudioOption>(option);
          audio && audio->index == current)
        return option;
    return nullptr;
  }
  void selectMediaOption(const MediaSelectionOptionPtr& option,
                         const MediaSelectionGroupPtr&) override {
    LUMORA_CHECK_SEQUENCE(mainThread_);
    if (auto audio = std::dynamic_pointer_cast<AudioOption>(option))
      medium_->pipeline()->selectAudioStream(audio->index);
  }

  ObserverToken addObserver(ItemObservation key, std::function<void()> callback) override {
    LUMORA_CHECK_SEQUENCE(mainThread_);
    Notice notice = key == ItemObservation::Status             ? Notice::Status
                    : key == ItemObservation::LoadedTimeRanges ? Notice::LoadedRanges
                                                               : Notice::KeepUp;
    // Each token is also noted here so that the destructor can remove observers the caller left
    // registered.
    return remember(medium_->addObserver(notice, std::move(callback)));
  }
  ObserverToken addDidPlayToEndTimeObserver(std::function<void()> callback) override {
    LUMORA_CHECK_SEQUENCE(mainThread_);
    return remember(medium_->addObserver(Notice::End, std::move(callback)));
  }
  void removeObserver(ObserverToken token) override {
    LUMORA_CHECK_SEQUENCE(mainThread_);
    medium_->removeObserver(token);
    tokens_.erase(std::remove(tokens_.begin(), tokens_.end(), token), tokens_.end());
  }

 private:
  ObserverToken remember(ObserverToken token) {
    tokens_.push_back(token);
    return token;
  }
  std::shared_ptr<GstAsset> asset_;
  std::shared_ptr<Medium> medium_;
  VideoCompositionPtr composition_;
  std::vector<PixelBufferSourcePtr> outputs_;
  std::vector<ObserverToken> tokens_;
  double peakBitRate_ = 0;
  SequenceChecker mainThread_{SequenceChecker::kMainThread};
};

class GstPlayer : public Player, public std::enable_shared_from_this<GstPlayer> {
 public:
  // The item may outlive the player, so its end observer is taken back here.
  ~GstPlayer() override { detach(); }

  PlayerItemPtr currentItem() const override { return item_; }
  void replaceCurrentItemWithPlayerItem(PlayerItemPtr item) override {
    LUMORA_CHECK_SEQUENCE(mainThread_);
    // Must come before item_ changes, since the token belongs to the old item's medium.
    detach();
    // Null or an item of another kind leaves the player without an item; rate and volume are kept
    // for the next one.
    item_ = std::dynamic_pointer_cast<GstPlayerItem>(item);
    if (!item_) return;
    // The medium stores this callback and the player holds the item, so a strong pointer would
    // keep both alive in a cycle.
    std::weak_ptr<GstPlayer> weak = weak_from_this();
    endToken_ = item_->addDidPlayToEndTimeObserver([weak] {
      if (auto self = weak.lock()) self->reachedEnd();
    });
    // The new pipeline has not seen the player's settings, so they are passed on. Calling play
    // before there is an item therefore starts the item once it is set.
    item_->medium()->pipeline()->setVolume(volume_);
    if (rate_ != 0) item_->medium()->pipeline()->setRate(rate_);
  }
  void setActionAtItemEnd(ActionAtItemEnd action) override {
    LUMORA_CHECK_SEQUENCE(mainThread_);
    actionAtItemEnd_ = action;
  }
  void play() override { setRate(1.0f); }
  void pause() override { setRate(0.0f); }
  float rate() const override { return rate_; }
  // A negative or unchanged rate is ignored without a notice. Otherwise the pipeline is asked
  // first, and rate_ changes only if it accepts. With no item the rate is just recorded.
  void setRate(float rate) override {
    LUMORA_CHECK_SEQUENCE(mainThread_);
    if (rate < 0 || rate == rate_) return;
    if (item_ && !item_->medium()->pipeline()->setRate(rate)) return;  // refused: as it was
    rate_ = rate;
    rateChanged();
  }
  float volume() const override { return volume_; }
  void setVolume(float volume) override {
    LUMORA_CHECK_SEQUENCE(mainThread_);
    volume_ = std::clamp(volume, 0.0f, 1.0f);
    if (item_) item_->medium()->pipeline()->setVolume(volume_);
  }
  MediaTime currentTime() const override {
    return item_ ? item_->currentTime() : MediaTime::zero();
  }
  void seekToTime(MediaTime time, MediaTime, MediaTime,
                  std::function<void(bool)> completion) override {
    LUMORA_CHECK_SEQUENCE(mainThread_);
    if (!item_) {
      // Without an item the completion still runs, with false, and from the main loop so that it
      // does not run inside this call.
      if (completion) mainQueue()->async([completion] { completion(false); });
      return;
    }
    item_->seekToTime(time, std::move(completion));
  }
  ObserverToken addObserver(PlayerObservation, std::function<void()> callback) override {
    LUMORA_CHECK_SEQUENCE(mainThread_);
    ObserverToken token = nextToken_++;
    rateObservers_.emplace(token, std::move(callback));
    return token;
  }
  void removeObserver(ObserverToken token) override {
    LUMORA_CHECK_SEQUENCE(mainThread_);
    rateObservers_.erase(token);
  }

 private:
  void detach() {
    // Tokens start at 1, so 0 means there is nothing to remove. Resetting it makes a second detach
    // harmless.
    if (item_ && endToken_) item_->removeObserver(endToken_);
    endToken_ = 0;
  }
  // With the action None the rate stays as it is and observers hear nothing. Any other action
  // stops the pipeline, sets the rate to 0 and tells the observers.
  void reachedEnd() {
    if (actionAtItemEnd_ == ActionAtItemEnd::None) return;
    if (item_) item_->medium()->pipeline()->setRate(0);
    rate_ = 0;
    rateChanged();
  }
  // Rate observers hear of the change on the main loop, after the call that made it.
  void rateChanged() {
    std::weak_ptr<GstPlayer> weak = weak_from_this();
    // Each change posts its own round, and a callback reads the rate as it is by then. For
    // example, play followed at once by pause gives two calls that both see 0. A player released
    // meanwhile is skipped.
    mainQueue()->async([weak] {
      auto self = weak.lock();
      if (!self) return;
      std::vector<ObserverToken> tokens;
      for (const auto& [token, callback] : self->rateObservers_)
        tokens.push_back(token);
      for (ObserverToken token : tokens) {
        auto it = self->rateObservers_.find(token);
        if (it == self->rateObservers_.end()) continue;
        // Copied so that a callback may remove its own observer while it runs.
        auto callback = it->second;
        if (callback) callback();
      }
    });
  }

  std::shared_ptr<GstPlayerItem> item_;
  ObserverToken endToken_ = 0;
  ActionAtItemEnd actionAtItemEnd_ = ActionAtItemEnd::Pause;
  float rate_ = 0;
  float volume_ = 1;
  std::map<ObserverToken, std::function<void()>> rateObservers_;
  ObserverToken nextToken_ = 1;
  SequenceChecker mainThread_{SequenceChecker::kMainThread};
};

}  // namespace

// Each call makes a new medium and pipeline, even for a URL already in use. To share one, make
// several items from the same asset.
AssetPtr GStreamerMediaFactory::URLAssetWithURL(const std::string& url, const ValueMap& options) {
  return std::make_shared<GstAsset>(Medium::make(url, options));
}

// A null asset or one from another factory kind gives null, which upholds the item constructor's
// need for an asset.
PlayerItemPtr GStreamerMediaFactory::playerItemWithAsset(const AssetPtr& asset) {
  auto gstAsset = std::dynamic_pointer_cast<GstAsset>(asset);
  if (!gstAsset) return nullptr;
  return std::make_shared<GstPlayerItem>(std::move(gstAsset));
}

PlayerPtr GStreamerMediaFactory::playerWithPlayerItem(const PlayerItemPtr& item) {
  auto player = std::make_shared<GstPlayer>();
  // The item is set after make_shared, not in a constructor, because weak_from_this is empty until
  // a shared_ptr owns the player and the end observer would then reach nobody.
  player->replaceCurrentItemWithPlayerItem(item);
  return player;
}

PixelBufferSourcePtr GStreamerMediaFactory::videoOutputWithOutputSettings(const ValueMap&) {
  return std::make_shared<GstVideoOutput>();
}

}  // namespace platform::media
