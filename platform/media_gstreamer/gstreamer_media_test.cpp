#include "platform/media_gstreamer/gstreamer_media.h"

#include <malloc.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/main_loop.h"
#include "platform/gstreamer/testing/media_fixtures.h"
#include "platform/testing/main_loop_pump.h"

namespace platform::media {
namespace {

namespace fs = std::filesystem;

using platform::testing::pumpFor;
using platform::testing::pumpUntil;
using platform::testing::pumpUntilDeadline;

class GStreamerMediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("lumora-media-layer-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    soundClient_ =
        new gstreamer::testing::ScopedSoundClientRuntime((*dir_ / "sound-client").string());
    ASSERT_EQ(gstreamer::testing::makeRedBlueClip(path("red-blue.webm")), "");
    ASSERT_EQ(gstreamer::testing::makeTwoAudioClip(path("two-audio.webm")), "");
  }
  static void TearDownTestSuite() {
    delete soundClient_;
    std::error_code ignored;
    fs::remove_all(*dir_, ignored);
    delete dir_;
  }
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }
  static std::string uri(const std::string& name) { return "file://" + path(name); }

  struct Opened {
    AssetPtr asset;
    PlayerItemPtr item;
    PlayerPtr player;
    PixelBufferSourcePtr output;
    int statusNotices = 0;
  };

  // Asset, item, player and output as the video player makes them; waits for the status notice.
  std::unique_ptr<Opened> open(const std::string& url) {
    auto o = std::make_unique<Opened>();
    o->asset = factory_.URLAssetWithURL(url, {});
    o->item = factory_.playerItemWithAsset(o->asset);
    o->player = factory_.playerWithPlayerItem(o->item);
    o->output = factory_.videoOutputWithOutputSettings({});
    auto* raw = o.get();
    o->item->addObserver(ItemObservation::Status, [raw] { ++raw->statusNotices; });
    EXPECT_TRUE(pumpUntil([&] { return raw->statusNotices > 0; }));
    return o;
  }

  // The first pixel (b, g, r) of the newest frame due at `seconds`.
  std::array<int, 3> pixelAt(Opened& o, double seconds) {
    PixelBufferPtr buffer;
    pumpUntil([&] {
      buffer = o.output->copyPixelBufferForItemTime(MediaTime::fromSeconds(seconds), nullptr);
      return buffer != nullptr;
    });
    if (!buffer) return {-1, -1, -1};
    EXPECT_EQ(buffer->width(), 640);
    EXPECT_EQ(buffer->height(), 360);
    const std::uint8_t* p = buffer->baseAddress();
    return {p[0], p[1], p[2]};
  }

  GStreamerMediaFactory factory_;
  static inline fs::path* dir_ = nullptr;
  static inline gstreamer::testing::ScopedSoundClientRuntime* soundClient_ = nullptr;
};

void expectNear(std::array<int, 3> got, std::array<int, 3> want, const char* what) {
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(got[i], want[i], 16) << what << " channel " << i;
}

TEST_F(GStreamerMediaTest, ReadyClipReportsItsFactsAndSeeksShowTheNewFrame) {
  auto o = open(uri("red-blue.webm"));
  ASSERT_EQ(o->item->status(), ItemStatus::ReadyToPlay);
  EXPECT_EQ(o->item->presentationSize(), (Size{640, 360}));
  EXPECT_NEAR(o->asset->duration().seconds(), 2.0, 1.0 / 30);
  EXPECT_EQ(o->asset->statusOfValueForKey("tracks", nullptr), KeyValueStatus::Loaded);
  EXPECT_TRUE(o->asset->variants().empty());

  // Tracks as the player reads them once "tracks" has loaded.
  std::vector<AssetTrackPtr> video;
  bool loaded = false;
  o->asset->loadTracksWithMediaType(MediaType::Video,
                                    [&](std::vector<AssetTrackPtr> tracks, ErrorPtr error) {
                                      EXPECT_FALSE(error);
                                      video = std::move(tracks);
                                      loaded = true;
                                    });
  ASSERT_TRUE(pumpUntil([&] { return loaded; }));
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0]->naturalSize(), (Size{640, 360}));
  EXPECT_TRUE(video[0]->preferredTransform().isIdentity());
  EXPECT_EQ(video[0]->minFrameDuration().value, 1);
  EXPECT_EQ(video[0]->minFrameDuration().timescale, 30);

  // Nothing reaches a frame before the output is attached; after, the prerolled frame is red.
  EXPECT_EQ(o->output->copyPixelBufferForItemTime(MediaTime::zero(), nullptr), nullptr);
  o->item->addOutput(o->output);
  expectNear(pixelAt(*o, 0), {0, 0, 255}, "first frame");

  // A paused seek finishes once the new position shows.
  struct Case {
    double seconds;
    std::array<int, 3> color;
  } cases[] = {{1.5, {255, 0, 0}}, {0.5, {0, 0, 255}}};
  for (const auto& c : cases) {
    int finished = -1;
    o->player->seekToTime(MediaTime::fromSeconds(c.seconds), MediaTime::zero(), MediaTime::zero(),
                          [&](bool done) { finished = done; });
    ASSERT_TRUE(pumpUntil([&] { return finished != -1; }));
    EXPECT_EQ(finished, 1);
    EXPECT_NEAR(o->player->currentTime().seconds(), c.seconds, 0.05);
    expectNear(pixelAt(*o, c.seconds), c.color, "after seek");
  }
}

TEST_F(GStreamerMediaTest, PlayingReachesTheEndAndTheActionAtTheEndDecidesTheRate) {
  for (auto action : {ActionAtItemEnd::Pause, ActionAtItemEnd::None}) {
    auto o = open(uri("red-blue.webm"));
    ASSERT_EQ(o->item->status(), ItemStatus::ReadyToPlay);
    o->player->setActionAtItemEnd(action);
    int rateNotices = 0, ends = 0;
    o->player->addObserver(PlayerObservation::Rate, [&] { ++rateNotices; });
    auto endToken = o->item->addDidPlayToEndTimeObserver([&] { ++ends; });
    o->player->seekToTime(MediaTime::fromSeconds(1.8), MediaTime::zero(), MediaTime::zero(),
                          nullptr);
    o->player->play();
    EXPECT_EQ(o->player->rate(), 1.0f);
    ASSERT_TRUE(pumpUntil([&] { return ends > 0; }));
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(o->player->rate(), action == ActionAtItemEnd::None ? 1.0f : 0.0f);
    // The notice of a pause at the end comes from the main loop, later on a loaded machine; a
    // moment more shows no other follows.
    const int rateNoticesExpected = action == ActionAtItemEnd::None ? 1 : 2;
    pumpUntil([&] { return rateNotices >= rateNoticesExpected; });
    pumpFor(0.05);
    EXPECT_EQ(rateNotices, rateNoticesExpected);
    // A removed end observer hears nothing more: seeking back and playing to the end again.
    o->item->removeObserver(endToken);
    bool sought = false;
    o->item->seekToTime(MediaTime::fromSeconds(1.9), [&](bool) { sought = true; });
    o->player->play();
    ASSERT_TRUE(pumpUntil([&] { return sought; }));
    pumpFor(0.3);
    EXPECT_EQ(ends, 1);
  }
}

TEST_F(GStreamerMediaTest, MissingFileFailsWithItsDescription) {
  auto o = open(uri("no-such-clip.webm"));
  EXPECT_EQ(o->item->status(), ItemStatus::Failed);
  ASSERT_TRUE(o->item->error());
  EXPECT_FALSE(o->item->error()->localizedDescription().empty());
  ErrorPtr keyError;
  EXPECT_EQ(o->asset->statusOfValueForKey("tracks", &keyError), KeyValueStatus::Failed);
  EXPECT_TRUE(keyError);
  bool completed = false;
  o->asset->loadTracksWithMediaType(MediaType::Video,
                                    [&](std::vector<AssetTrackPtr> tracks, ErrorPtr error) {
                                      EXPECT_TRUE(tracks.empty());
                                      EXPECT_TRUE(error);
                                      completed = true;
                                    });
  EXPECT_TRUE(pumpUntil([&] { return completed; }));
}

TEST_F(GStreamerMediaTest, AudioStreamsFormTheAudibleGroupAndSelectionMoves) {
  auto o = open(uri("two-audio.webm"));
  ASSERT_EQ(o->item->status(), ItemStatus::ReadyToPlay);
  auto group = o->asset->mediaSelectionGroupForMediaCharacteristic(MediaCharacteristic::Audible);
  ASSERT_TRUE(group);
  ASSERT_EQ(group->options.size(), 2u);
  EXPECT_EQ(group->options[0]->localeLanguageCode(), "en");
  EXPECT_EQ(group->options[1]->localeLanguageCode(), "fr");
  EXPECT_EQ(o->asset->mediaSelectionGroupForMediaCharacteristic(MediaCharacteristic::Visual),
            nullptr);
  EXPECT_EQ(o->item->selectedMediaOptionInMediaSelectionGroup(group), group->options[0]);
  o->item->selectMediaOption(group->options[1], group);
  EXPECT_EQ(o->item->selectedMediaOptionInMediaSelectionGroup(group), group->options[1]);
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// The sanitizers allocate through allocators of their own, which keep freed blocks and
// histories: the heap's count says nothing about what the players keep there.
constexpr bool kHeapIsMeasurable = false;
#else
constexpr bool kHeapIsMeasurable = true;
#endif

// What the process holds: threads, open descriptors (and those open on `file`), the heap's
// bytes in use (in every arena, large mapped blocks included) and, for the record, resident
// memory.
//
// The heap in use, not resident memory, is what must stay flat: resident memory also counts the
// freed blocks the allocator keeps for reuse, in one arena per thread that allocated (up to
// eight per core), and how much of it stays depends on what ran before. Alone, resident memory
// rose 37 -> 46 MB over the first 250 cycles and levelled there (46.3 MB after 1,000); after
// other tests it rose 42.5 -> 59.4 MB over 100 cycles. The heap in use stayed between 4.4 and
// 4.8 MB over the same 1,000 cycles; playbin's own software volume, which leaked its element
// with every pipeline, made it grow by 4 KB a cycle (5.0 -> 8.7 MB).
struct Holdings {
  int threads = 0;
  int descriptors = 0;
  int onFile = 0;
  long heapKB = 0;
  long residentKB = 0;
};

Holdings holdings(const std::string& file) {
  Holdings h;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ignored)) {
    (void)entry;
    ++h.threads;
  }
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ignored)) {
    ++h.descriptors;
    if (fs::read_symlink(entry.path(), ignored) == file) ++h.onFile;
  }
  const struct mallinfo2 heap = ::mallinfo2();
  h.heapKB = static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    long size = 0, resident = 0;
    if (std::fscanf(statm, "%ld %ld", &size, &resident) == 2)
      h.residentKB = resident * (::sysconf(_SC_PAGESIZE) / 1024);
    std::fclose(statm);
  }
  return h;
}

// A player as the video player uses one, from creation to dispose: the tracks and their
// transform are read, the output is attached, playing shows a frame, and dispose lets go of
// the item. Once everything is released the pipeline must be gone with its threads and files.
TEST_F(GStreamerMediaTest, CreatePlayDisposeCyclesLeaveThreadsDescriptorsAndMemoryFlat) {
  const std::string clip = path("red-blue.webm");
  auto cycle = [&] {
    auto o = open(uri("red-blue.webm"));
    ASSERT_EQ(o->item->status(), ItemStatus::ReadyToPlay);
    std::vector<AssetTrackPtr> video;
    bool loaded = false;
    o->asset->loadTracksWithMediaType(MediaType::Video,
                                      [&](std::vector<AssetTrackPtr> tracks, ErrorPtr) {
                                        video = std::move(tracks);
                                        loaded = true;
                                      });
    ASSERT_TRUE(pumpUntil([&] { return loaded; }));
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0]->naturalSize(), (Size{640, 360}));
    o->item->addOutput(o->output);
    o->player->play();
    PixelBufferPtr frame;
    ASSERT_TRUE(pumpUntil([&] {
      frame = o->output->copyPixelBufferForItemTime(o->player->currentTime(), nullptr);
      return frame != nullptr;
    }));
    o->player->pause();
    o->player->replaceCurrentItemWithPlayerItem(nullptr);
    // The engine may still hold the last frame and the track a moment longer.
    o.reset();
    video.clear();
    frame.reset();
    pumpFor(0.02);
  };
  // The first players load the plugins, the audio output and their thread pools.
  for (int i = 0; i < 10; ++i)
    cycle();
  // The baseline once the last of those has let go of its file (its pipeline is gone), however
  // long that takes on this machine.
  EXPECT_TRUE(pumpUntil([&] { return holdings(clip).onFile == 0; }));
  pumpFor(0.2);
  const Holdings before = holdings(clip);
  for (int i = 0; i < 100 && !HasFatalFailure(); ++i)
    cycle();
  // The engine lets go of the last player's pipeline, threads and file a moment later, the later
  // the slower the machine: the holdings are read again until they are back where they were.
  Holdings after;
  pumpUntil([&] {
    after = holdings(clip);
    return after.onFile == 0 && after.threads <= before.threads + 2 &&
           after.descriptors <= before.descriptors + 2 &&
           (!kHeapIsMeasurable || after.heapKB <= before.heapKB + 1024);
  });
  std::printf("threads %d -> %d, descriptors %d -> %d, heap in use %ld -> %ld KB, resident %ld -> "
              "%ld KB\n",
              before.threads, after.threads, before.descriptors, after.descriptors, before.heapKB,
              after.heapKB, before.residentKB, after.residentKB);
  EXPECT_EQ(after.onFile, 0);
  EXPECT_LE(after.threads, before.threads + 2);
  EXPECT_LE(after.descriptors, before.descriptors + 2);
  // 1 MB over 100 cycles: 10 KB a cycle, well above what one reading differs from the next
  // (0.3 MB), and far below a pipeline, a frame (900 KB) or a sample kept per player.
  if (kHeapIsMeasurable) {
    EXPECT_LE(after.heapKB, before.heapKB + 1024);
  }
}

}  // namespace
}  // namespace platform::media
