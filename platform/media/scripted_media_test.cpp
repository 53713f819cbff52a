/*
 * Tests the scripted media factory, the map form of its scripts and the media time type. The two
 * playback tests create a TestEnvironment first and then build an asset, an item, a player and an
 * output. Status and observer calls arrive through the main loop, so each test runs the
 * environment before it checks them. Frames are asked for by turning a host time into an item time
 * and handing that to the output.
 */
#include "platform/media/scripted_media.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/assertion.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/testing/test_environment.h"

namespace platform::media {
namespace {

TEST(MediaTimeTest, SecondsRoundTripAndNonFiniteIsInvalid) {
  EXPECT_EQ(MediaTime::fromSeconds(1.5).seconds(), 1.5);
  EXPECT_FALSE(MediaTime::fromSeconds(std::nan("")).isValid());
  // 1e300 is finite, so this covers range as well as NaN: a value too large to count in ticks must
  // give an invalid time.
  EXPECT_FALSE(MediaTime::fromSeconds(1e300).isValid());
  EXPECT_TRUE(MediaTime::indefinite().isIndefinite());
  // An indefinite time reads as 0 seconds, so callers must ask isIndefinite before they trust the
  // number.
  EXPECT_EQ(MediaTime::indefinite().seconds(), 0);
}

TEST(ScriptedMediumTest, ReadsTheChannelFormAndRefusesOtherKinds) {
  auto m = ScriptedMedium::fromValue(
      {{Value("status"), Value("pending")},
       {Value("durationMs"), Value(2000)},
       {Value("transform"), Value::list({0, 1, -1, 0, 0, 0})},
       {Value("variants"),
        Value::list({Value::map({{"peakBitRate", 5}, {"codecs", Value::list({"hvc1"})}}),
                     Value::map({{"peakBitRate", 7}})})}});
  EXPECT_TRUE(m.holdStatus);
  EXPECT_EQ(m.durationMs, 2000);
  EXPECT_EQ(m.preferredTransform.b, 1);
  ASSERT_EQ(m.variants.size(), 2u);
  ASSERT_TRUE(m.variants[0].videoAttributes);
  // The codec string is packed with its first character highest: h 0x68, v 0x76, c 0x63, 1 0x31.
  EXPECT_EQ(m.variants[0].videoAttributes->codecTypes, std::vector<std::uint32_t>{0x68766331});
  EXPECT_FALSE(m.variants[1].videoAttributes);
  // Each wrong value goes in a map of its own, so a throw can only come from that key. The last
  // two are lists of the wrong shape: two numbers where six are needed, and a bare number where a
  // pair is.
  for (auto [key, value] :
       std::vector<std::pair<const char*, Value>>{{"status", Value("soon")},
                                                  {"durationMs", Value(1.5)},
                                                  {"width", Value("wide")},
                                                  {"transform", Value::list({1, 0})},
                                                  {"loadedRanges", Value::list({1})}}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(ScriptedMedium::fromValue({{Value(key), value}}), std::invalid_argument);
  }
}

TEST(ScriptedMediaTest, FramesFollowThePlayerTimeAndObserversStopWhenRemoved) {
  TestEnvironment env;
  ScriptedMediaFactory factory;
  ScriptedMedium m;
  m.frameRate = 10;
  m.durationMs = 1000;
  factory.script("file:///a", m);
  auto item = factory.playerItemWithAsset(factory.URLAssetWithURL("file:///a", {}));
  auto player = factory.playerWithPlayerItem(item);
  auto output = factory.videoOutputWithOutputSettings({});
  int statusCalls = 0, rateCalls = 0;
  // Registered before the loop runs, so the item's change to ready is still to come and is
  // counted.
  auto statusToken = item->addObserver(ItemObservation::Status, [&] { ++statusCalls; });
  player->addObserver(PlayerObservation::Rate, [&] { ++rateCalls; });
  env.runUntilIdle();
  EXPECT_EQ(statusCalls, 1);
  EXPECT_EQ(item->status(), ItemStatus::ReadyToPlay);
  item->addOutput(output);

  double host = Clock::current().uptime();
  auto t0 = output->itemTimeForHostTime(host);
  ASSERT_TRUE(output->hasNewPixelBufferForItemTime(t0));
  auto first = output->copyPixelBufferForItemTime(t0, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->width(), 64);
  EXPECT_FALSE(output->hasNewPixelBufferForItemTime(t0)) << "the same frame is not new";

  player->play();
  // At rate 1 the item moves to 0.25 s. With 10 frames a second that lies in frame 2 (0.2 to 0.3
  // s), so a frame newer than frame 0 is due.
  env.advance(0.25);
  EXPECT_EQ(rateCalls, 1);
  auto t1 = output->itemTimeForHostTime(Clock::current().uptime());
  EXPECT_NEAR(t1.seconds(), 0.25, 1e-6);
  EXPECT_TRUE(output->hasNewPixelBufferForItemTime(t1));
  // 5.25 s have now been played against a duration of 1 s.
  env.advance(5);
  EXPECT_NEAR(player->currentTime().seconds(), 1.0, 1e-6) << "stops at the duration";

  item->removeObserver(statusToken);
  factory.setStatus("file:///a", ItemStatus::Failed);
  env.runUntilIdle();
  EXPECT_EQ(statusCalls, 1);
}

// The factory, items and players are main-thread objects: a change made from another thread is
// reported by name (and still made). The output's frame calls come from the engine's frame
// thread and are not reported.
TEST(ScriptedMediaTest, ChangesOffTheMainThreadAreReportedAndFrameCallsAreNot) {
  TestEnvironment env;
  ScriptedMediaFactory factory;
  factory.script("file:///a", ScriptedMedium{});
  auto item = factory.playerItemWithAsset(factory.URLAssetWithURL("file:///a", {}));
  auto player = factory.playerWithPlayerItem(item);
  auto output = factory.videoOutputWithOutputSettings({});
  item->addOutput(output);
  env.runUntilIdle();
  // Capture starts once the setup has settled, so the counts below cover the two threads alone.
  ScopedAssertionCapture capture;
  std::thread([&] {
    auto t = output->itemTimeForHostTime(Clock::current().uptime());
    output->hasNewPixelBufferForItemTime(t);
    output->copyPixelBufferForItemTime(t, nullptr);
  }).join();
  EXPECT_EQ(capture.count(), 0u);
  std::thread([&] {
    player->setVolume(0.5f);
    item->setPreferredPeakBitRate(1000);
    factory.URLAssetWithURL("file:///b", {});
  }).join();
  std::vector<std::string> reported;
  // Keeps the method name in front of the fixed phrase. A message without the phrase stays whole,
  // since find gives npos, and then fails the comparison visibly.
  for (const auto& failure : capture.failures())
    reported.push_back(
        failure.message.substr(0, failure.message.find(" belongs to the main thread")));
  EXPECT_EQ(reported,
            (std::vector<std::string>{"setVolume", "setPreferredPeakBitRate", "URLAssetWithURL"}));
  EXPECT_EQ(player->volume(), 0.5f);
  EXPECT_EQ(item->preferredPeakBitRate(), 1000);
}

}  // namespace
}  // namespace platform::media
