#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/appkit/display_link.h"
#include "platform/core/assertion.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/engine/engine.h"
#include "platform/engine/testing/in_process_driver.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/process_info.h"
#include "platform/log/log.h"
#include "platform/media/scripted_media.h"
#include "plugins/video_player/fvp_event_bridge.h"
#include "plugins/video_player/fvp_texture_based_video_player.h"
#include "plugins/video_player/fvp_view_provider.h"
#include "plugins/video_player/native_video_view.h"
#include "plugins/video_player/video_player_plugin.h"

namespace video_player {
namespace {

namespace media = platform::media;
using media::MediaTime;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(FVPCMTimeToMillisTest, RulesAndSaturation) {
  struct Case {
    MediaTime time;
    std::int64_t expected;
  } cases[] = {
      {MediaTime::make(1500, 1000), 1500},
      {MediaTime::make(1, 3), 333},
      {MediaTime::make(-1999, 1000000), -1},  // toward zero
      {MediaTime::indefinite(), kMin + 1},
      {{5, 0, MediaTime::kValid}, 0},
      {MediaTime::invalid(), 0},
      // value × 1000 does not fit 64 bits: the quotient still does, or saturates.
      {MediaTime::make(kMax, 1000000), kMax / 1000},
      {MediaTime::make(kMax, 1), kMax},
      {MediaTime::make(kMin, 1), kMin},
      {MediaTime::make(kMax / 10, 1), kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.time.value) + "/" + std::to_string(c.time.timescale));
    EXPECT_EQ(FVPCMTimeToMillis(c.time), c.expected);
  }
}

TEST(FVPPositiveIntegerTest, NaNAndOutOfRangeReadAsAbsent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {nan, std::nullopt},   {inf, std::nullopt},
      {-inf, std::nullopt},  {9.3e18, std::nullopt},
      {1e300, std::nullopt}, {0, std::nullopt},
      {-5, std::nullopt},    {2.9, 2},
      {1850000.0, 1850000},  {9.2e18, static_cast<std::int64_t>(9.2e18)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(FVPPositiveInteger(c.value), c.expected);
  }
}

TEST(FVPTransformTest, StandardizedTranslationRotationAndCodecNames) {
  const media::Size size{1920, 1080};
  struct Case {
    media::AffineTransform in;
    double tx, ty;
    int rotation;
  } cases[] = {
      {{1, 0, 0, 1, 5, 5}, 0, 0, 0},           {{-1, 0, 0, -1, 0, 0}, 1920, 1080, 180},
      {{0, -1, 1, 0, 0, 0}, 0, 1920, 270},     {{0, 1, -1, 0, 0, 0}, 1080, 0, 90},
      {{-1, 0, 0, 1, 0, 0}, 1920, 0, 180},     {{1, 0, 0, -1, 0, 0}, 0, 1080, 0},
      {{0, -1, -1, 0, 0, 0}, 1080, 1920, 270}, {{0, 1, 1, 0, 0, 0}, 0, 0, 90},
      {{0.5, 0, 0, 1, 7, 8}, 7, 8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.in.a) + "," + std::to_string(c.in.b));
    auto out = FVPGetStandardizedTrackTransform(c.in, size);
    EXPECT_EQ(out.a, c.in.a);
    EXPECT_EQ(out.d, c.in.d);
    EXPECT_EQ(out.tx, c.tx);
    EXPECT_EQ(out.ty, c.ty);
    EXPECT_EQ(FVPRotationDegrees(out), c.rotation);
  }
  EXPECT_EQ(FVPCodecStringFromFourCharCode(0x61766331), "avc1");
  EXPECT_EQ(FVPCodecStringFromFourCharCode(0x68766331), "hevc");
  EXPECT_EQ(FVPCodecStringFromFourCharCode(0x76703039), "vp9");
  EXPECT_EQ(FVPCodecStringFromFourCharCode(0x6d703476), std::nullopt);
}

// Records notices instead of pulling: the tests pull themselves.
class NoticeRegistry : public flutter::TextureRegistry {
 public:
  std::int64_t registerTexture(std::shared_ptr<flutter::Texture> texture) override {
    textures[++lastId] = std::move(texture);
    return lastId;
  }
  void textureFrameAvailable(std::int64_t id) override { notices.push_back(id); }
  void unregisterTexture(std::int64_t id) override {
    unregistered.push_back(id);
    textures.erase(id);
  }
  std::map<std::int64_t, std::shared_ptr<flutter::Texture>> textures;
  std::vector<std::int64_t> notices, unregistered;
  std::int64_t lastId = 0;
};

class NoView : public FVPViewProvider {
 public:
  platform::ViewPtr view() const override { return view_; }
  platform::ViewPtr view_ = std::make_shared<platform::View>();
};

class NoAssets : public FVPAssetProvider {
 public:
  std::optional<std::string> lookupKeyForAsset(const std::string&) const override { return {}; }
  std::optional<std::string> lookupKeyForAsset(const std::string&,
                                               const std::string&) const override {
    return {};
  }
};

class CountingListener : public FVPVideoEventListener {
 public:
  void videoPlayerDidInitializeWithDuration(std::int64_t d, double, double) override {
    events.push_back("initialized " + std::to_string(d));
  }
  void videoPlayerDidErrorWithMessage(const std::string& m) override { events.push_back(m); }
  void videoPlayerDidComplete() override { events.push_back("completed"); }
  void videoPlayerDidStartBuffering() override { events.push_back("bufferingStart"); }
  void videoPlayerDidEndBuffering() override { events.push_back("bufferingEnd"); }
  void videoPlayerDidUpdateBufferRegions(
      const std::vector<std::pair<std::int64_t, std::int64_t>>&) override {
    events.push_back("bufferingUpdate");
  }
  void videoPlayerDidSetPlaying(bool p) override { events.push_back(p ? "playing" : "paused"); }
  void videoPlayerWasDisposed() override { events.push_back("disposed"); }
  std::vector<std::string> events;
};

class TexturePlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SimulatedDisplay::setRefreshPeriod(1.0 / 60);
    engine_ = flutter::Engine::create();
    plugin_ = std::make_shared<VideoPlayerPlugin>(
        factory_, std::make_shared<DefaultDisplayLinkFactory>(), engine_, registry_, view_,
        std::make_shared<NoAssets>());
  }
  void TearDown() override {
    plugin_->initialize();
    env_.runUntilIdle();
    engine_->shutDown();
  }
  std::shared_ptr<FVPTextureBasedVideoPlayer> create(media::ScriptedMedium medium = {}) {
    factory_->script("file:///t.mp4", std::move(medium));
    auto ids = plugin_->createForTextureView(CreationOptions("file:///t.mp4", {}));
    env_.runUntilIdle();
    auto player = std::static_pointer_cast<FVPTextureBasedVideoPlayer>(
        plugin_->playerWithIdentifier(ids->playerId));
    listener_ = std::make_shared<CountingListener>();
    player->setEventListener(listener_);
    return player;
  }
  // Pulls every `spacing` seconds; returns how many warnings were logged meanwhile.
  std::size_t pullEvery(const std::shared_ptr<FVPTextureBasedVideoPlayer>& player, double spacing,
                        int pulls) {
    platform::ScopedLogCapture capture;
    for (int i = 0; i < pulls; ++i) {
      player->copyPixelBuffer();
      env_.advance(spacing);
    }
    return capture.count("measured average duration between frames");
  }

  platform::TestEnvironment env_;
  platform::ScopedEnvironmentForTesting os_{platform::kOperatingSystemVersionVariable, "14.0"};
  std::shared_ptr<media::ScriptedMediaFactory> factory_ =
      std::make_shared<media::ScriptedMediaFactory>();
  std::shared_ptr<NoticeRegistry> registry_ = std::make_shared<NoticeRegistry>();
  std::shared_ptr<NoView> view_ = std::make_shared<NoView>();
  flutter::EnginePtr engine_;
  std::shared_ptr<VideoPlayerPlugin> plugin_;
  std::shared_ptr<CountingListener> listener_;
};

// Frames due every millisecond: each pull of these tests takes a new one, so the spacing of the
// pulls is the spacing of the frames shown.
media::ScriptedMedium aFrameEveryPull() {
  media::ScriptedMedium medium;
  medium.frameRate = 1000;
  return medium;
}

TEST_F(TexturePlayerTest, TenShortIntervalsTurnSelfRefreshOffOnceAndSteadyOnesKeepIt) {
  auto fast = create(aFrameEveryPull());
  fast->playWithError();   // self-refresh runs while the display link does
  env_.advance(1.0 / 60);  // a tick: the frame duration is known
  ASSERT_NEAR(fast->frameUpdater()->frameDuration(), 1.0 / 60, 1e-9);
  EXPECT_EQ(pullEvery(fast, 0.005, 10), 0u) << "the check runs on the eleventh pull";
  EXPECT_TRUE(fast->selfRefresh());
  EXPECT_EQ(pullEvery(fast, 0.005, 12), 1u);
  EXPECT_FALSE(fast->selfRefresh());
  fast->disposeWithError();

  auto steady = create(aFrameEveryPull());
  steady->playWithError();
  env_.advance(1.0 / 60);
  EXPECT_EQ(pullEvery(steady, 1.0 / 60, 25), 0u);
  EXPECT_TRUE(steady->selfRefresh());
}

TEST_F(TexturePlayerTest, AFrameDurationChangeRestartsTheMeasurement) {
  auto player = create(aFrameEveryPull());
  player->playWithError();
  env_.advance(1.0 / 60);
  // Six short pulls at 1/60, then the display changes: counting starts again there.
  EXPECT_EQ(pullEvery(player, 0.004, 6), 0u);
  platform::SimulatedDisplay::setRefreshPeriod(1.0 / 120);
  env_.advance(1.0 / 60);
  ASSERT_NEAR(player->frameUpdater()->frameDuration(), 1.0 / 120, 1e-9);
  EXPECT_EQ(pullEvery(player, 0.004, 10), 0u);
  EXPECT_TRUE(player->selfRefresh());
  // 0.004 s against half of 1/120 s (0.00417): still short.
  EXPECT_EQ(pullEvery(player, 0.004, 1), 1u);
  EXPECT_FALSE(player->selfRefresh());
}

// The engine pulls at once after each notice, so most pulls find no new frame: only the frames
// shown are measured, and only they ask for another pull. A player waiting for its first frame
// or playing 30 frames a second keeps self-refresh; frames really shown faster than half a
// refresh period apart still turn it off.
TEST_F(TexturePlayerTest, PullsThatFindNoNewFrameAreNeitherMeasuredNorAnswered) {
  media::ScriptedMedium pending;
  pending.holdStatus = true;
  media::ScriptedMedium fast;
  fast.frameRate = 200;  // a frame every 5 ms against a refresh period of 16.7 ms
  struct Case {
    const char* name;
    media::ScriptedMedium medium;
    bool play;
    std::size_t warnings;
  } cases[] = {
      {"before the first frame", pending, false, 0},
      {"playing 30 frames a second", {}, true, 0},
      {"playing 200 frames a second", fast, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto player = create(c.medium);
    if (c.play) player->playWithError();
    env_.advance(1.0 / 60);  // a tick: the frame duration is known
    ASSERT_NEAR(player->frameUpdater()->frameDuration(), 1.0 / 60, 1e-9);
    ASSERT_TRUE(player->displayLinkRunning());
    registry_->notices.clear();
    // 250 pulls 0.4 ms apart, as the engine pulls when every pull asks for the next: 0.1 s.
    platform::ScopedLogCapture capture;
    flutter::PixelBufferPtr last;
    std::size_t shown = 0;
    for (int i = 0; i < 250; ++i) {
      auto buffer = player->copyPixelBuffer();
      if (buffer && buffer != last) ++shown;
      last = buffer;
      env_.advance(0.0004);
    }
    EXPECT_EQ(capture.count("measured average duration between frames"), c.warnings);
    EXPECT_EQ(player->selfRefresh(), c.warnings == 0);
    EXPECT_EQ(shown == 0, !c.play);
    // The display link's six ticks in 0.1 s (seven at most), and a notice per frame shown.
    EXPECT_LE(registry_->notices.size(), shown + 7);
    player->disposeWithError();
  }
}

TEST_F(TexturePlayerTest, PullsBeforeAFrameGiveNoneAndPausedSeeksShowTheNewFrame) {
  media::ScriptedMedium held;
  held.holdStatus = true;
  auto player = create(held);
  EXPECT_EQ(player->copyPixelBuffer(), nullptr) << "nothing decoded yet";
  EXPECT_TRUE(player->displayLinkRunning()) << "waiting for the first frame";
  factory_->setStatus("file:///t.mp4", media::ItemStatus::ReadyToPlay);
  env_.runUntilIdle();
  auto first = player->copyPixelBuffer();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(player->waitingForFrame());
  EXPECT_FALSE(player->displayLinkRunning()) << "paused and the frame is in";
  EXPECT_EQ(player->copyPixelBuffer(), first) << "the last good frame again";

  bool answered = false;
  player->seekToPosition(2500, [&] { answered = true; });
  env_.runUntilIdle();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(player->displayLinkRunning()) << "a seek that moved the time waits for a frame";
  auto after = player->copyPixelBuffer();
  EXPECT_NE(after, first);
  EXPECT_FALSE(player->displayLinkRunning());
}

// The engine takes a notice for a frame: it pulls at once and counts the pull as one. A tick
// while no new frame is due (the item not ready yet, nothing new at the item's time) tells it
// nothing; a tick that does tell it is followed by a pull that gives a frame, and so are the
// notices of self-refresh.
TEST_F(TexturePlayerTest, ATickIsANoticeOnlyWithANewFrameAndEveryNoticesPullGivesOne) {
  for (const bool play : {false, true}) {
    SCOPED_TRACE(play ? "playing" : "paused");
    media::ScriptedMedium held;
    held.holdStatus = true;
    auto player = create(held);
    if (play) player->playWithError();
    registry_->notices.clear();
    env_.advance(0.1);
    ASSERT_TRUE(player->displayLinkRunning()) << "waiting for the first frame";
    EXPECT_EQ(registry_->notices.size(), 0u) << "ticks before the item is ready";

    factory_->setStatus("file:///t.mp4", media::ItemStatus::ReadyToPlay);
    env_.runUntilIdle();
    // As the engine does: a notice pulls; notices while a pull is queued fold into it.
    std::size_t pulls = 0;
    for (int tick = 0; tick < 12; ++tick) {
      env_.advance(1.0 / 60);
      while (!registry_->notices.empty()) {
        registry_->notices.clear();
        EXPECT_NE(player->copyPixelBuffer(), nullptr) << "the pull of a notice at tick " << tick;
        ++pulls;
        env_.runUntilIdle();
      }
    }
    EXPECT_GT(pulls, 0u);
    EXPECT_EQ(player->displayLinkRunning(), play);
    player->disposeWithError();
  }
}

TEST_F(TexturePlayerTest, EngineSideUnregistrationDisposesOnce) {
  auto player = create();
  auto texture = registry_->textures.begin()->second;
  texture->onTextureUnregistered(*texture);
  env_.runUntilIdle();
  EXPECT_TRUE(player->disposed());
  EXPECT_EQ(registry_->unregistered.size(), 1u);
  // The notice of the unregistration that dispose itself asked for finds the player disposed.
  texture->onTextureUnregistered(*texture);
  env_.runUntilIdle();
  EXPECT_EQ(std::count(listener_->events.begin(), listener_->events.end(), "disposed"), 1);
  EXPECT_EQ(registry_->unregistered.size(), 1u);
  EXPECT_FALSE(player->displayLinkRunning());
  EXPECT_EQ(plugin_->playersByIdentifier().count(1), 0u);
  EXPECT_EQ(view_->view()->layer()->sublayers().size(), 0u) << "the player layer left the view";
}

TEST_F(TexturePlayerTest, DisplayLinksTickBelowAndFrom14) {
  for (const char* version : {"13.6", "14.0"}) {
    SCOPED_TRACE(version);
    platform::ScopedEnvironmentForTesting os(platform::kOperatingSystemVersionVariable, version);
    auto player = create();
    player->playWithError();
    registry_->notices.clear();
    env_.advance(0.1);
    // Six ticks of 1/60 s in 0.1 s, each one notice.
    EXPECT_GE(registry_->notices.size(), 3u);
    EXPECT_LE(registry_->notices.size(), 7u);
    player->pauseWithError();
    player->copyPixelBuffer();  // takes the waiting frame, if any
    env_.runUntilIdle();
    registry_->notices.clear();
    env_.advance(0.1);
    EXPECT_TRUE(registry_->notices.empty()) << "an idle player costs no ticks";
    player->disposeWithError();
  }
}

// Both display links are made and asked their duration on the main thread (checked); starting
// and stopping them is the frame thread's business and is not reported. A link whose last
// reference goes on another thread (the frame thread, after a dispose) is released on the main
// thread.
TEST(DisplayLinkTest, CreationDurationAndReleaseBelongToTheMainThread) {
  platform::TestEnvironment env;
  for (const char* version : {"13.6", "14.0"}) {
    SCOPED_TRACE(version);
    platform::ScopedEnvironmentForTesting os(platform::kOperatingSystemVersionVariable, version);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> callbackAlive = token;
    auto link = DefaultDisplayLinkFactory().displayLink(nullptr, [token] {});
    token.reset();
    platform::ScopedAssertionCapture capture;
    std::thread([&] {
      link->setRunning(true);
      EXPECT_TRUE(link->running());
      link->setRunning(false);
    }).join();
    EXPECT_EQ(capture.count(), 0u);
    std::thread([&] {
      link->duration();
      link.reset();
    }).join();
    EXPECT_FALSE(callbackAlive.expired()) << "released on the frame thread";
    env.runUntilIdle();
    EXPECT_TRUE(callbackAlive.expired()) << "never released";
    std::vector<std::string> reported;
    for (const auto& failure : capture.failures())
      reported.push_back(failure.message.substr(0, failure.message.find(" belongs to")));
    EXPECT_EQ(reported, std::vector<std::string>{"duration"});
  }
}

TEST_F(TexturePlayerTest, ReleasedPlayersLeaveNothingBehind) {
  std::weak_ptr<FVPTextureBasedVideoPlayer> weak;
  {
    auto player = create();
    player->playWithError();
    env_.advance(0.05);
    weak = player;
    plugin_->initialize();
  }
  listener_.reset();
  env_.runUntilIdle();
  registry_->textures.clear();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(factory_->livePlayers(), 0);
  EXPECT_EQ(factory_->liveItems(), 0);
}

// A player over the scripted one that reports rate changes the way a platform that notifies
// from elsewhere does: the notice is on its way once the rate changed, so an observer removed
// after that still hears it; and without an item the rate drops at once and is reported there.
class InFlightPlayer : public media::Player {
 public:
  explicit InFlightPlayer(media::PlayerPtr inner) : inner_(std::move(inner)) {}
  media::PlayerItemPtr currentItem() const override { return inner_->currentItem(); }
  void replaceCurrentItemWithPlayerItem(media::PlayerItemPtr item) override {
    const bool removed = !item;
    inner_->replaceCurrentItemWithPlayerItem(std::move(item));
    if (removed && rate_ != 0) {
      rate_ = 0;
      for (const auto& callback : callbacks())
        callback();
    }
  }
  void setActionAtItemEnd(media::ActionAtItemEnd action) override {
    inner_->setActionAtItemEnd(action);
  }
  void play() override { setRate(1); }
  void pause() override { setRate(0); }
  float rate() const override { return rate_; }
  void setRate(float rate) override {
    inner_->setRate(rate);
    if (rate == rate_) return;
    rate_ = rate;
    platform::mainQueue()->async([callbacks = callbacks()] {
      for (const auto& callback : callbacks)
        callback();
    });
  }
  float volume() const override { return inner_->volume(); }
  void setVolume(float volume) override { inner_->setVolume(volume); }
  media::MediaTime currentTime() const override { return inner_->currentTime(); }
  void seekToTime(media::MediaTime time, media::MediaTime before, media::MediaTime after,
                  std::function<void(bool)> completion) override {
    inner_->seekToTime(time, before, after, std::move(completion));
  }
  media::ObserverToken addObserver(media::PlayerObservation,
                                   std::function<void()> callback) override {
    observers_[++lastToken_] = std::move(callback);
    return lastToken_;
  }
  void removeObserver(media::ObserverToken token) override { observers_.erase(token); }

 private:
  std::vector<std::function<void()>> callbacks() const {
    std::vector<std::function<void()>> out;
    for (const auto& [token, callback] : observers_)
      out.push_back(callback);
    return out;
  }
  media::PlayerPtr inner_;
  float rate_ = 0;
  std::map<media::ObserverToken, std::function<void()>> observers_;
  media::ObserverToken lastToken_ = 0;
};

class InFlightMediaFactory : public media::MediaFactory {
 public:
  media::AssetPtr URLAssetWithURL(const std::string& url,
                                  const platform::ValueMap& options) override {
    return scripted->URLAssetWithURL(url, options);
  }
  media::PlayerItemPtr playerItemWithAsset(const media::AssetPtr& asset) override {
    return scripted->playerItemWithAsset(asset);
  }
  media::PlayerPtr playerWithPlayerItem(const media::PlayerItemPtr& item) override {
    return std::make_shared<InFlightPlayer>(scripted->playerWithPlayerItem(item));
  }
  media::PixelBufferSourcePtr
  videoOutputWithOutputSettings(const platform::ValueMap& settings) override {
    return scripted->videoOutputWithOutputSettings(settings);
  }
  std::shared_ptr<media::ScriptedMediaFactory> scripted =
      std::make_shared<media::ScriptedMediaFactory>();
};

TEST(VideoPlayerDisposeTest, NoEventReachesTheApplicationAfterDisposeInAnyPhase) {
  platform::TestEnvironment env;
  platform::ScopedEnvironmentForTesting os(platform::kOperatingSystemVersionVariable, "14.0");
  auto engine = flutter::Engine::create();
  auto driver = flutter::InProcessDriver::attach(engine);
  auto factory = std::make_shared<InFlightMediaFactory>();
  auto plugin = std::make_shared<VideoPlayerPlugin>(
      factory, std::make_shared<DefaultDisplayLinkFactory>(), engine,
      std::make_shared<NoticeRegistry>(), std::make_shared<NoView>(), std::make_shared<NoAssets>());
  const std::string uri = "file:///rounds.mp4";
  media::ScriptedMedium pending;
  pending.holdStatus = true;
  factory->scripted->script(uri, pending);

  // Where the dispose lands: with a rate change on its way (after play, after pause), with the
  // player playing and nothing on its way, and before the item is ready at all.
  enum Phase { kRightAfterPlay, kRightAfterPause, kWhilePlaying, kBeforeReady, kPhases };
  constexpr int kRounds = 200;
  int roundsWithEventsBefore = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto phase = static_cast<Phase>(round % kPhases);
    SCOPED_TRACE("round " + std::to_string(round) + ", phase " + std::to_string(phase));
    auto ids = plugin->createForTextureView(CreationOptions(uri, {}));
    ASSERT_TRUE(ids);
    // Held here as an in-flight task or the engine's texture would hold it.
    auto player = plugin->playerWithIdentifier(ids->playerId);
    ASSERT_TRUE(player);
    const std::string channel =
        "flutter.dev/videoPlayer/videoEvents" + std::to_string(ids->playerId);
    ASSERT_TRUE(driver->listen(channel));
    if (phase != kBeforeReady) {
      factory->scripted->setStatus(uri, media::ItemStatus::ReadyToPlay);
      env.runUntilIdle();
    }
    player->playWithError();
    if (phase == kRightAfterPause || phase == kWhilePlaying) env.runUntilIdle();
    if (phase == kRightAfterPause) player->pauseWithError();

    const std::size_t before = driver->events(channel).size();
    if (before > 0) ++roundsWithEventsBefore;
    player->disposeWithError();
    env.runUntilIdle();
    EXPECT_EQ(driver->events(channel).size(), before) << "an event came after dispose";
    // A listen after dispose finds nobody to answer it, and nothing follows either.
    driver->listen(channel);
    env.runUntilIdle();
    EXPECT_EQ(driver->events(channel).size(), before);
    EXPECT_FALSE(plugin->playerWithIdentifier(ids->playerId));
  }
  // The rounds that got as far as ready did get their events before the dispose.
  EXPECT_EQ(roundsWithEventsBefore, kRounds - kRounds / kPhases);
  driver->detach();
  engine->shutDown();
}

// Records what a plugin does with its registrar, in order, over a real engine's registrar.
class RecordingRegistrar : public flutter::PluginRegistrar, public flutter::BinaryMessenger {
 public:
  explicit RecordingRegistrar(flutter::PluginRegistrarPtr inner) : inner_(std::move(inner)) {}
  std::shared_ptr<flutter::BinaryMessenger> messenger() const override { return self_.lock(); }
  flutter::TextureRegistryPtr textures() const override { return inner_->textures(); }
  platform::ViewPtr view() const override { return inner_->view(); }
  void addMethodCallDelegate(flutter::PluginPtr delegate,
                             const std::shared_ptr<flutter::MethodChannel>& channel) override {
    steps.push_back("method call delegate");
    inner_->addMethodCallDelegate(std::move(delegate), channel);
  }
  void registerViewFactory(flutter::PlatformViewFactoryPtr factory,
                           const std::string& factoryId) override {
    steps.push_back("view factory " + factoryId);
    inner_->registerViewFactory(std::move(factory), factoryId);
  }
  void publish(platform::ObjectPtr value) override {
    steps.push_back("publish");
    inner_->publish(std::move(value));
  }
  std::string lookupKeyForAsset(const std::string& asset) const override {
    return inner_->lookupKeyForAsset(asset);
  }
  std::string lookupKeyForAsset(const std::string& asset,
                                const std::string& package) const override {
    return inner_->lookupKeyForAsset(asset, package);
  }
  void sendOnChannel(const std::string& channel, const platform::Bytes& message,
                     flutter::BinaryReply callback) override {
    inner_->messenger()->sendOnChannel(channel, message, std::move(callback));
  }
  void setMessageHandlerOnChannel(const std::string& channel,
                                  flutter::BinaryMessageHandler handler) override {
    steps.push_back("handler " + channel);
    inner_->messenger()->setMessageHandlerOnChannel(channel, std::move(handler));
  }
  void setSharedMessageHandlerOnChannel(const std::string& channel,
                                        flutter::SharedMessageHandler handler) override {
    steps.push_back("handler " + channel);
    inner_->messenger()->setSharedMessageHandlerOnChannel(channel, std::move(handler));
  }
  static std::shared_ptr<RecordingRegistrar> over(flutter::PluginRegistrarPtr inner) {
    auto registrar = std::make_shared<RecordingRegistrar>(std::move(inner));
    registrar->self_ = registrar;
    return registrar;
  }
  std::vector<std::string> steps;

 private:
  flutter::PluginRegistrarPtr inner_;
  std::weak_ptr<RecordingRegistrar> self_;
};

TEST(VideoPlayerRegistrationTest, PublishesThenRegistersTheViewFactoryThenTheInterface) {
  platform::TestEnvironment env;
  auto engine = flutter::Engine::create();
  auto previous = platform::media::defaultMediaFactory();
  platform::media::setDefaultMediaFactory(std::make_shared<media::ScriptedMediaFactory>());
  auto registrar = RecordingRegistrar::over(engine->registrarForPlugin("VideoPlayerPlugin"));
  VideoPlayerPlugin::registerWith(registrar);
  platform::media::setDefaultMediaFactory(previous);

  const std::string api =
      "dev.flutter.pigeon.video_player_avfoundation.AVFoundationVideoPlayerApi.";
  std::vector<std::string> expected = {"publish",
                                       "view factory plugins.flutter.dev/video_player_ios"};
  for (const char* method : {"initialize", "createForPlatformView", "createForTextureView",
                             "setMixWithOthers", "getAssetUrl"})
    expected.push_back("handler " + api + method);
  EXPECT_EQ(registrar->steps, expected);
  engine->shutDown();
}

// The registrar lookups and the native view factory belong to the main thread: each call from
// another thread is reported by the component it reached (views made on the way may report
// their own checks too; those are not counted here).
TEST(VideoPlayerMainThreadTest, LookupsAndNativeViewsOffTheMainThreadAreReported) {
  platform::TestEnvironment env;
  FVPDefaultViewProvider views(nullptr);
  DefaultAssetProvider assets(nullptr);
  NativeVideoViewFactory factory(nullptr, [](std::int64_t) { return nullptr; });
  struct Case {
    const char* name;
    const char* file;
    std::function<void()> call;
    std::size_t reports = 1;  // from `file`, when called from another thread
  };
  const std::vector<Case> cases = {
      {"view", "fvp_view_provider.h", [&] { EXPECT_EQ(views.view(), nullptr); }},
      {"asset", "fvp_view_provider.h", [&] { EXPECT_FALSE(assets.lookupKeyForAsset("a")); }},
      {"package asset", "fvp_view_provider.h",
       [&] { EXPECT_FALSE(assets.lookupKeyForAsset("a", "p")); }},
      // The factory's call and the view's backing layer it makes.
      {"native view", "native_video_view.cpp",
       [&] { EXPECT_TRUE(factory.createWithViewIdentifier(1, platform::Value())); }, 2},
  };
  for (const auto& c : cases) {
    platform::ScopedAssertionCapture capture;
    c.call();
    auto fromFile = [&] {
      std::size_t n = 0;
      for (const auto& failure : capture.failures()) {
        if (failure.file.find(c.file) == std::string::npos) continue;
        ++n;
        EXPECT_NE(failure.message.find("the main thread"), std::string::npos) << failure.message;
      }
      return n;
    };
    EXPECT_EQ(fromFile(), 0u) << c.name << " on the main thread";
    std::thread(c.call).join();
    EXPECT_EQ(fromFile(), c.reports) << c.name << " on another thread";
    env.runUntilIdle();
  }
}

}  // namespace
}  // namespace video_player
