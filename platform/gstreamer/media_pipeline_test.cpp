#include "platform/gstreamer/media_pipeline.h"

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/assertion.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/main_loop.h"
#include "platform/gstreamer/testing/media_fixtures.h"
#include "platform/log/log.h"
#include "platform/testing/main_loop_pump.h"
#include "platform/testing/patience.h"

namespace platform::gstreamer {
namespace {

namespace fs = std::filesystem;
constexpr StreamTime kMs = 1000000;

// Sanitizer builds decode several times slower, and on a loaded machine they cannot keep up with
// real time: there the checks that playback keeps pace are left to the other builds, and only the
// order of frames and the lower bounds of time (never faster than real time) are checked.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kPaceChecks = false;
#else
constexpr bool kPaceChecks = true;
#endif

using platform::testing::pumpFor;
using platform::testing::pumpUntil;
using platform::testing::pumpUntilDeadline;

double hostNow() {
  return Clock::current().uptime();
}

struct Color {
  int b, g, r;
};

// The first pixel, which the fixtures paint in one color per second.
Color firstPixel(const VideoFrame& frame) {
  return {frame.bytes()[0], frame.bytes()[1], frame.bytes()[2]};
}

void expectColor(const VideoFrame& frame, Color want, const std::string& what) {
  const Color got = firstPixel(frame);
  EXPECT_NEAR(got.b, want.b, 16) << what;
  EXPECT_NEAR(got.g, want.g, 16) << what;
  EXPECT_NEAR(got.r, want.r, 16) << what;
}

constexpr Color kRed{0, 0, 255};
constexpr Color kBlue{255, 0, 0};

class MediaPipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("lumora-media-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    soundClient_ = new testing::ScopedSoundClientRuntime((*dir_ / "sound-client").string());
    ASSERT_EQ(testing::makeRedBlueClip(redBlue()), "");
    ASSERT_EQ(testing::makeTwoAudioClip(twoAudio()), "");
  }
  static void TearDownTestSuite() {
    delete soundClient_;
    std::error_code ignored;
    fs::remove_all(*dir_, ignored);
    delete dir_;
  }
  static std::string redBlue() { return (*dir_ / "red-blue.webm").string(); }
  static std::string twoAudio() { return (*dir_ / "two-audio.webm").string(); }
  static std::string fileUri(const std::string& path) { return "file://" + path; }

  struct Seen {
    int statusChanges = 0;
    int ends = 0;
  };

  MediaPipelinePtr open(const std::string& uri, Seen& seen,
                        std::map<std::string, std::string> headers = {}) {
    MediaPipeline::Listener listener;
    listener.statusChanged = [&seen] { ++seen.statusChanges; };
    listener.endOfStream = [&seen] { ++seen.ends; };
    auto pipeline = MediaPipeline::create({uri, std::move(headers), true}, std::move(listener));
    pipelines_.push_back(pipeline);
    return pipeline;
  }

  MediaPipelinePtr openReady(const std::string& uri, Seen& seen) {
    auto pipeline = open(uri, seen);
    EXPECT_TRUE(pumpUntil([&] { return pipeline->status() != MediaPipeline::Status::Unknown; }));
    EXPECT_EQ(pipeline->status(), MediaPipeline::Status::Ready) << pipeline->errorDescription();
    return pipeline;
  }

  VideoFramePtr frameAt(MediaPipeline& pipeline, StreamTime time) {
    VideoFramePtr frame;
    pumpUntil([&] { return (frame = pipeline.takeNewFrame(time)) != nullptr; });
    return frame;
  }

  void TearDown() override {
    for (auto& pipeline : pipelines_)
      pipeline->shutdown();
  }

  static fs::path* dir_;
  static testing::ScopedSoundClientRuntime* soundClient_;
  std::vector<MediaPipelinePtr> pipelines_;
};
fs::path* MediaPipelineTest::dir_ = nullptr;
testing::ScopedSoundClientRuntime* MediaPipelineTest::soundClient_ = nullptr;

TEST_F(MediaPipelineTest, ReadyAtPrerollWithTheStreamsFactsAndItsFirstFrame) {
  Seen seen;
  auto pipeline = openReady(fileUri(redBlue()), seen);
  EXPECT_EQ(seen.statusChanges, 1);
  ASSERT_TRUE(pipeline->duration().has_value());
  EXPECT_NEAR(static_cast<double>(*pipeline->duration()), 2000.0 * kMs, 34.0 * kMs);
  EXPECT_EQ(pipeline->width(), 640);
  EXPECT_EQ(pipeline->height(), 360);
  const VideoStreamFacts facts = pipeline->videoFacts();
  EXPECT_EQ(facts.frameRateNumerator, 30);
  EXPECT_EQ(facts.frameRateDenominator, 1);
  EXPECT_EQ(facts.transform[0], 1);
  EXPECT_EQ(facts.transform[3], 1);
  EXPECT_EQ(pipeline->loadedRanges(), (std::vector<TimeRange>{{0, *pipeline->duration()}}));
  EXPECT_TRUE(pipeline->likelyToKeepUp());

  // The paused pipeline's prerolled frame is due at its position, once.
  auto frame = frameAt(*pipeline, pipeline->position());
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width(), 640);
  EXPECT_EQ(frame->height(), 360);
  EXPECT_GE(frame->bytesPerRow(), 640u * 4);
  expectColor(*frame, kRed, "first frame");
  EXPECT_FALSE(pipeline->hasNewFrame(pipeline->position()));
}

TEST_F(MediaPipelineTest, APausedSeekShowsTheFrameAtTheNewPosition) {
  Seen seen;
  auto pipeline = openReady(fileUri(redBlue()), seen);
  struct Case {
    StreamTime position;
    Color color;
  };
  for (const Case& c : {Case{1500 * kMs, kBlue}, Case{500 * kMs, kRed}, Case{1900 * kMs, kBlue}}) {
    std::optional<bool> finished;
    pipeline->seek(c.position, [&](bool done) { finished = done; });
    EXPECT_EQ(pipeline->position(), c.position);
    EXPECT_EQ(pipeline->itemTimeForHostTime(hostNow() + 1), c.position);
    ASSERT_TRUE(pumpUntil([&] { return finished.has_value(); }));
    EXPECT_TRUE(*finished);
    EXPECT_EQ(pipeline->position(), c.position);
    // Paused, the stream time stands still whatever the host time.
    EXPECT_EQ(pipeline->itemTimeForHostTime(hostNow() + 1), c.position);
    auto frame = frameAt(*pipeline, pipeline->itemTimeForHostTime(hostNow()));
    ASSERT_NE(frame, nullptr) << c.position;
    EXPECT_LE(frame->streamTime(), c.position);
    expectColor(*frame, c.color, "after seeking to " + std::to_string(c.position / kMs) + " ms");
  }
  EXPECT_DOUBLE_EQ(pipeline->rate(), 0);

  // Exactly at the end there is no frame left to show, yet the seek completes there.
  std::optional<bool> finished;
  pipeline->seek(*pipeline->duration(), [&](bool done) { finished = done; });
  ASSERT_TRUE(pumpUntil([&] { return finished.has_value(); }));
  EXPECT_TRUE(*finished);
  EXPECT_NEAR(static_cast<double>(pipeline->position()), static_cast<double>(*pipeline->duration()),
              1.0 * kMs);
}

TEST_F(MediaPipelineTest, FramesComeOutTurnedAsTheTransformAsks) {
  Seen seen;
  auto pipeline = openReady(fileUri(redBlue()), seen);
  struct Case {
    double a, b, c, d;
    bool accepted;
    int width, height;
  };
  for (const Case& t : {Case{0, 1, -1, 0, true, 360, 640}, Case{-1, 0, 0, -1, true, 640, 360},
                        Case{0.5, 0, 0, 1, false, 640, 360}, Case{0, -1, -1, 0, true, 360, 640},
                        Case{1, 0, 0, 1, true, 640, 360}}) {
    const std::string what = std::to_string(t.a) + "," + std::to_string(t.b) + "," +
                             std::to_string(t.c) + "," + std::to_string(t.d);
    EXPECT_EQ(pipeline->setVideoTransform(t.a, t.b, t.c, t.d), t.accepted) << what;
    std::optional<bool> finished;
    pipeline->seek(500 * kMs, [&](bool done) { finished = done; });
    ASSERT_TRUE(pumpUntil([&] { return finished.has_value(); }));
    auto frame = frameAt(*pipeline, pipeline->position());
    ASSERT_NE(frame, nullptr) << what;
    EXPECT_EQ(frame->width(), t.width) << what;
    EXPECT_EQ(frame->height(), t.height) << what;
    expectColor(*frame, kRed, what);
  }
}

TEST_F(MediaPipelineTest, SeeksBeforeReadyApplyOnceReadyAndOnlyTheLastFinishes) {
  Seen seen;
  auto pipeline = open(fileUri(redBlue()), seen);
  std::vector<bool> results;
  pipeline->seek(300 * kMs, [&](bool done) { results.push_back(done); });
  pipeline->seek(1600 * kMs, [&](bool done) { results.push_back(done); });
  ASSERT_TRUE(pumpUntil([&] { return results.size() == 2; }));
  EXPECT_EQ(results, (std::vector<bool>{false, true}));
  auto frame = frameAt(*pipeline, pipeline->position());
  ASSERT_NE(frame, nullptr);
  expectColor(*frame, kBlue, "after the seek made before ready");
}

TEST_F(MediaPipelineTest, PlaysInRealTimeAtItsRateToTheEndWithFramesInOrder) {
  struct Case {
    double rate;
    bool askedBeforeReady;
    // GStreamer answers no question of the position once playing: the mapping keeps pace
    // from what it knew.
    bool unanswered;
  };
  for (const auto& [rate, early, unanswered] : {Case{1.0, false, false}, Case{2.0, false, false},
                                                Case{2.0, true, false}, Case{2.0, false, true}}) {
    SCOPED_TRACE(std::string("rate ") + std::to_string(rate) +
                 (early ? ", asked before ready" : "") +
                 (unanswered ? ", position unanswered" : ""));
    Seen seen;
    MediaPipelinePtr pipeline;
    std::optional<ScopedPositionQueryFailureForTesting> failing;
    if (early) {
      pipeline = open(fileUri(redBlue()), seen);
      ASSERT_TRUE(pipeline->setRate(rate));
      ASSERT_TRUE(pumpUntil([&] { return pipeline->status() == MediaPipeline::Status::Ready; }));
    } else {
      pipeline = openReady(fileUri(redBlue()), seen);
      if (unanswered) failing.emplace();
      ASSERT_TRUE(pipeline->setRate(rate));
    }
    const auto start = std::chrono::steady_clock::now();
    StreamTime last = -1;
    int frames = 0;
    bool sawBlue = false;
    // Playing, a host time ahead maps to a stream time ahead by as much at the rate. One sample
    // alone says little on a loaded machine (a thread descheduled between the stream's answer and
    // the clock's reading moves it either way), so the samples are judged together: most keep
    // their bounds, and across the whole run the stream time moves at the rate of host time. A
    // mapping at the wrong rate misses every sample's bounds; a stale position stops the run's.
    struct Sample {
      double spread;  // (ahead - at) less what the rate makes of 100 ms
      double low;     // the least the spread may be
      double high;    // the most
    };
    std::vector<Sample> samples;
    std::optional<std::pair<double, StreamTime>> firstMapped, lastMapped;  // host time, stream time
    ASSERT_TRUE(pumpUntil(
        [&] {
          const double now = hostNow();
          const StreamTime at = pipeline->itemTimeForHostTime(now);
          const double firstTook = hostNow() - now;
          if (seen.ends == 0 && at > 100 * kMs && at < 1800 * kMs) {
            // Between the two questions the stream itself moved on by the time they took. Each
            // answer pairs the stream's position with a reading of the host clock taken just
            // after it: a thread descheduled in between answers low by at most the time that
            // question took.
            const double secondAsked = hostNow();
            const StreamTime ahead = pipeline->itemTimeForHostTime(now + 0.1);
            const double secondTook = hostNow() - secondAsked;
            const double between = (hostNow() - now) * rate * 1e9;
            const double descheduled = (firstTook + secondTook) * rate * 1e9;
            // What else the machine adds to a reading (its clocks' own steps, a busy kernel):
            // a few milliseconds on a quiet machine, scaled as the tests' patience is.
            const double jitter = platform::testing::patience(5.0 * kMs / 1e9) * 1e9;
            samples.push_back({static_cast<double>(ahead - at) - 100.0 * kMs * rate,
                               -jitter - descheduled, between + jitter + descheduled});
            if (!firstMapped) firstMapped.emplace(now, at);
            lastMapped.emplace(now, at);
          }
          if (auto frame = pipeline->takeNewFrame(pipeline->itemTimeForHostTime(now + 0.017))) {
            EXPECT_GT(frame->streamTime(), last);
            last = frame->streamTime();
            ++frames;
            sawBlue = sawBlue || firstPixel(*frame).b > 200;
          }
          return seen.ends > 0;
        },
        10));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (kPaceChecks) {
      ASSERT_GE(samples.size(), 3u) << rate;
      std::size_t kept = 0, listed = 0;
      std::string missed;  // the first few
      for (const Sample& sample : samples) {
        if (sample.spread >= sample.low && sample.spread <= sample.high)
          ++kept;
        else if (++listed <= 5)
          missed += " " + std::to_string(sample.spread / kMs) + " ms in [" +
                    std::to_string(sample.low / kMs) + ", " + std::to_string(sample.high / kMs) +
                    "]";
      }
      EXPECT_GE(2 * kept, samples.size())
          << "rate " << rate << ": " << kept << " of " << samples.size()
          << " samples kept their bounds; missed:" << missed;
      // Over more than a second of stream time the readings' own errors are a few per cent.
      const double hostSpan = lastMapped->first - firstMapped->first;
      ASSERT_GT(hostSpan, 0) << rate;
      const double pace =
          static_cast<double>(lastMapped->second - firstMapped->second) / 1e9 / hostSpan;
      EXPECT_GT(pace, 0.75 * rate) << "over " << hostSpan << " s";
      EXPECT_LT(pace, 1.3 * rate) << "over " << hostSpan << " s";
    }
    // The clock keeps real time (with or without a sound output): two seconds of media.
    EXPECT_GT(seconds, 0.75 * 2 / rate) << rate;
    if (kPaceChecks) {
      EXPECT_LT(seconds, 1.3 * 2 / rate + 0.3) << rate;
    }
    EXPECT_GT(frames, 10) << rate;
    EXPECT_TRUE(sawBlue) << rate;
    EXPECT_EQ(seen.ends, 1) << rate;
    EXPECT_EQ(pipeline->position(), *pipeline->duration()) << rate;
    // At the end another rate still takes; the stream stays at its end and does not report it
    // again.
    EXPECT_TRUE(pipeline->setRate(rate == 1.0 ? 1.5 : 1.0)) << rate;
    ASSERT_TRUE(pipeline->setRate(rate));
    pumpFor(0.1);
    EXPECT_EQ(seen.ends, 1) << rate;

    // Seeking back plays again (how looping restarts), at the same rate.
    std::optional<bool> finished;
    pipeline->seek(0, [&](bool done) { finished = done; });
    ASSERT_TRUE(pumpUntil([&] { return finished.has_value(); }));
    EXPECT_TRUE(*finished);
    ASSERT_TRUE(pumpUntil([&] { return pipeline->position() > 100 * kMs; }));
    EXPECT_EQ(pipeline->rate(), rate);
    pipeline->shutdown();
  }
}

// GStreamer may leave a question of the position unanswered (a sink between states, a busy
// pipeline). The stream goes on meanwhile: the answer is the position known last, moved on at
// the rate for the host time since, and still while paused.
TEST_F(MediaPipelineTest, UnansweredPositionQuestionsMoveOnFromTheLastKnownAtTheRate) {
  struct Case {
    const char* name;
    double rate;            // 0: paused after a seek
    double rateMidway = 0;  // set while unanswered, when not 0
  };
  for (const Case& c : {Case{"at 1", 1.0}, Case{"at 2", 2.0}, Case{"paused", 0},
                        Case{"from 1 to 2 midway", 1.0, 2.0}}) {
    SCOPED_TRACE(c.name);
    Seen seen;
    auto pipeline = openReady(fileUri(redBlue()), seen);
    if (c.rate == 0) {
      std::optional<bool> finished;
      pipeline->seek(500 * kMs, [&](bool done) { finished = done; });
      ASSERT_TRUE(pumpUntil([&] { return finished.has_value(); }));
    } else {
      ASSERT_TRUE(pipeline->setRate(c.rate));
      ASSERT_TRUE(pumpUntil([&] { return pipeline->position() > 200 * kMs; }));
    }
    ScopedPositionQueryFailureForTesting unanswered;
    const double asked = hostNow();
    const StreamTime before = pipeline->itemTimeForHostTime(asked);
    // Stream time that passes at the rate of each stretch of host time; the change of rate
    // falls somewhere in its own stretch, at one rate or the other.
    double least = 0, most = 0;
    double stretchStart = asked;
    pumpFor(0.2);
    if (c.rateMidway != 0) {
      const double changing = hostNow();
      least = most = (changing - stretchStart) * c.rate;
      ASSERT_TRUE(pipeline->setRate(c.rateMidway));
      stretchStart = hostNow();
      least += (stretchStart - changing) * std::min(c.rate, c.rateMidway);
      most += (stretchStart - changing) * std::max(c.rate, c.rateMidway);
      pumpFor(0.2);
    }
    const double rateNow = c.rateMidway != 0 ? c.rateMidway : c.rate;
    const double later = hostNow();
    least += (later - stretchStart) * rateNow;
    most += (later - stretchStart) * rateNow;
    const StreamTime after = pipeline->itemTimeForHostTime(later);
    // Both answers come from one known position; only rounding parts them from the host time.
    const double moved = static_cast<double>(after - before);
    EXPECT_GE(moved, least * 1e9 - 1000) << "stream time moved " << moved / kMs << " ms";
    EXPECT_LE(moved, most * 1e9 + 1000) << "stream time moved " << moved / kMs << " ms";
    // The main thread's position is the same answer at the moment it is asked.
    const double positionAsked = hostNow();
    const StreamTime position = pipeline->position();
    const double positionAnswered = hostNow();
    EXPECT_GE(position, after + static_cast<StreamTime>((positionAsked - later) * rateNow * 1e9));
    EXPECT_LE(position,
              after + static_cast<StreamTime>((positionAnswered - later) * rateNow * 1e9) + 1);
    if (c.rate == 0) {
      EXPECT_EQ(position, 500 * kMs);
    }
    pipeline->shutdown();
  }
}

TEST_F(MediaPipelineTest, TheFrameThreadPullsWhileTheMainThreadControlsAndShutsDown) {
  Seen seen;
  auto pipeline = openReady(fileUri(redBlue()), seen);
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  // As the engine does: its own thread asks for the frame due one display frame ahead.
  std::thread frameThread([&] {
    while (!stop.load()) {
      const StreamTime at = pipeline->itemTimeForHostTime(hostNow() + 0.016);
      if (pipeline->hasNewFrame(at) && pipeline->takeNewFrame(at)) frames.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  pipeline->setRate(1.0);
  // The frame thread has taken frames of the playing stream (not merely asked for them) before
  // the main thread seeks under it.
  EXPECT_TRUE(pumpUntil([&] { return frames.load() > 3; })) << frames.load();
  for (StreamTime to : {1200 * kMs, 100 * kMs, 1700 * kMs}) {
    std::optional<bool> finished;
    pipeline->seek(to, [&](bool done) { finished = done; });
    EXPECT_TRUE(pumpUntil([&] { return finished.has_value(); }));
  }
  pipeline->setRate(0);
  pumpFor(0.1);
  pipeline->shutdown();
  pumpFor(0.05);
  stop = true;
  frameThread.join();
}

TEST_F(MediaPipelineTest, RatesItCannotPlayLeavePlaybackAsItWas) {
  Seen seen;
  auto pipeline = openReady(fileUri(redBlue()), seen);
  struct Case {
    double rate;
    bool accepted;
    double rateAfter;
  };
  for (const Case& c : {Case{-1.0, false, 0}, Case{NAN, false, 0}, Case{2.0, true, 2.0},
                        Case{0.5, true, 0.5}, Case{0, true, 0}}) {
    EXPECT_EQ(pipeline->setRate(c.rate), c.accepted) << c.rate;
    EXPECT_EQ(pipeline->rate(), c.rateAfter) << c.rate;
  }
}

TEST_F(MediaPipelineTest, ShutdownAtAnyStageStopsEverythingAtOnce) {
  enum class Stage { Prerolling, Paused, Playing, Dropped, DroppedOffMain };
  for (Stage stage :
       {Stage::Prerolling, Stage::Paused, Stage::Playing, Stage::Dropped, Stage::DroppedOffMain}) {
    const bool dropped = stage == Stage::Dropped || stage == Stage::DroppedOffMain;
    Seen seen;
    auto pipeline = open(fileUri(redBlue()), seen);
    if (stage != Stage::Prerolling) {
      ASSERT_TRUE(pumpUntil([&] { return pipeline->status() == MediaPipeline::Status::Ready; }));
    }
    if (stage == Stage::Playing) {
      pipeline->setRate(1.0);
      ASSERT_TRUE(pumpUntil([&] { return pipeline->position() > 200 * kMs; }));
    }
    std::optional<bool> seekFinished;
    if (stage != Stage::Dropped)
      pipeline->seek(1500 * kMs, [&](bool done) { seekFinished = done; });
    const Seen before = seen;
    // Dropped: the last reference goes without a shutdown (on the engine's thread, say).
    std::weak_ptr<MediaPipeline> weak = pipeline;
    pipelines_.clear();
    if (stage == Stage::Dropped)
      pipeline.reset();
    else if (stage == Stage::DroppedOffMain)
      std::thread([moved = std::move(pipeline)]() mutable { moved.reset(); }).join();
    else
      pipeline->shutdown();
    for (int i = 0; i < 20; ++i) {
      MainLoop::instance().drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(seen.statusChanges, before.statusChanges);
    EXPECT_EQ(seen.ends, before.ends);
    if (dropped) {
      EXPECT_TRUE(weak.expired());
      continue;
    }
    // A seek under way is answered, as not finished; nothing runs any more.
    ASSERT_TRUE(seekFinished.has_value());
    EXPECT_FALSE(*seekFinished);
    EXPECT_EQ(pipeline->takeNewFrame(1 << 30), nullptr);
    EXPECT_FALSE(pipeline->setRate(1.0));
    EXPECT_TRUE(pipeline->loadedRanges().empty());
  }
}

TEST_F(MediaPipelineTest, MediaThatCannotLoadFailsWithTheErrorsText) {
  const std::string notMedia = (*dir_ / "notes.txt").string();
  {
    std::ofstream out(notMedia);
    out << "plain text, not a medium\n";
  }
  ScopedLogCapture log;
  for (const std::string& uri :
       {fileUri((*dir_ / "missing.webm").string()), std::string("nosuchscheme://host/clip.webm"),
        fileUri(notMedia), std::string("http://user:pw-1@127.0.0.1:1/clip.webm?token=tk-1")}) {
    Seen seen;
    auto pipeline = open(uri, seen);
    ASSERT_TRUE(pumpUntil([&] { return pipeline->status() != MediaPipeline::Status::Unknown; }))
        << uri;
    EXPECT_EQ(pipeline->status(), MediaPipeline::Status::Failed) << uri;
    EXPECT_FALSE(pipeline->errorDescription().empty()) << uri;
    EXPECT_EQ(seen.statusChanges, 1) << uri;
    std::optional<bool> finished;
    pipeline->seek(0, [&](bool done) { finished = done; });
    ASSERT_TRUE(pumpUntil([&] { return finished.has_value(); }));
    EXPECT_FALSE(*finished) << uri;
    EXPECT_FALSE(pipeline->setRate(1.0)) << uri;
    EXPECT_EQ(pipeline->takeNewFrame(0), nullptr) << uri;
  }
  // Credentials and queries of a URI may be secrets: the log names the medium without them.
  for (const auto& line : log.messages()) {
    EXPECT_EQ(line.find("pw-1"), std::string::npos) << line;
    EXPECT_EQ(line.find("tk-1"), std::string::npos) << line;
  }
  EXPECT_FALSE(log.messages().empty());
}

TEST_F(MediaPipelineTest, AudioStreamsCarryTheirLanguageAndTitleAndCanBeChosen) {
  Seen seen;
  auto pipeline = openReady(fileUri(twoAudio()), seen);
  const auto streams = pipeline->audioStreams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].languageCode, "en");
  EXPECT_EQ(streams[0].title, "English");
  EXPECT_EQ(streams[1].languageCode, "fr");
  EXPECT_EQ(streams[1].title, "French");
  EXPECT_EQ(pipeline->currentAudioStream(), 0);
  for (int index : {-1, 2})
    EXPECT_FALSE(pipeline->selectAudioStream(index)) << index;
  EXPECT_EQ(pipeline->currentAudioStream(), 0);
  EXPECT_TRUE(pipeline->selectAudioStream(1));
  EXPECT_EQ(pipeline->currentAudioStream(), 1);
}

TEST_F(MediaPipelineTest, HttpRequestsCarryTheItemsHeaders) {
  httplib::Server server;
  std::mutex lock;
  std::vector<std::string> tokens;
  server.set_mount_point("/media", dir_->string());
  server.set_keep_alive_max_count(1);  // so stopping does not wait out an idle connection
  server.set_logger([&](const httplib::Request& request, const httplib::Response&) {
    std::lock_guard<std::mutex> guard(lock);
    tokens.push_back(request.get_header_value("X-Token"));
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  struct StopServer {
    httplib::Server& server;
    std::thread& thread;
    ~StopServer() {
      server.stop();
      thread.join();
    }
  } stopServer{server, serving};

  Seen seen;
  auto pipeline = open("http://127.0.0.1:" + std::to_string(port) + "/media/red-blue.webm", seen,
                       {{"X-Token", "secret-1"}});
  EXPECT_TRUE(pumpUntil([&] { return pipeline->status() != MediaPipeline::Status::Unknown; }));
  EXPECT_EQ(pipeline->status(), MediaPipeline::Status::Ready) << pipeline->errorDescription();
  // Buffering ends once enough has arrived (the whole small file does, soon).
  EXPECT_TRUE(pumpUntil([&] { return pipeline->likelyToKeepUp(); }));
  std::optional<bool> finished;
  pipeline->seek(1500 * kMs, [&](bool done) { finished = done; });
  EXPECT_TRUE(pumpUntil([&] { return finished.has_value(); }));
  auto frame = frameAt(*pipeline, pipeline->position());
  ASSERT_NE(frame, nullptr);
  expectColor(*frame, kBlue, "over HTTP after a seek");
  pipeline->shutdown();
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_FALSE(tokens.empty());
  for (const auto& token : tokens)
    EXPECT_EQ(token, "secret-1");
}

// Control and facts belong to the main thread; the frame calls are the engine's, from its own
// thread. A control call from elsewhere is reported by name (and still made).
TEST_F(MediaPipelineTest, ControlOffTheMainThreadIsReportedAndFrameCallsAreNot) {
  Seen seen;
  auto pipeline = openReady(fileUri(redBlue()), seen);
  ScopedAssertionCapture capture;
  std::thread([&] {
    pipeline->hasNewFrame(0);
    pipeline->itemTimeForHostTime(hostNow());
    pipeline->framesEnded();
    EXPECT_FALSE(pipeline->uri().empty());
  }).join();
  EXPECT_EQ(capture.count(), 0u);
  std::thread([&] {
    pipeline->setVolume(0.5);
    EXPECT_EQ(pipeline->status(), MediaPipeline::Status::Ready);
  }).join();
  std::vector<std::string> reported;
  for (const auto& failure : capture.failures())
    reported.push_back(
        failure.message.substr(0, failure.message.find(" belongs to the main thread")));
  EXPECT_EQ(reported, (std::vector<std::string>{"setVolume", "status"}));
}

}  // namespace
}  // namespace platform::gstreamer
