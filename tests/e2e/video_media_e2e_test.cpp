// The video player through lumora-test-host over its default media backend (GStreamer), with
// clips made at test time: real decoding, real timing, frames read back through "textureStats".
#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "platform/gstreamer/testing/media_fixtures.h"
#include "platform/testing/patience.h"
#include "tests/e2e/e2e_harness.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kApi = "dev.flutter.pigeon.video_player_avfoundation.AVFoundationVideoPlayerApi.";
const std::string kInstance =
    "dev.flutter.pigeon.video_player_avfoundation.VideoPlayerInstanceApi.";
const std::string kEvents = "flutter.dev/videoPlayer/videoEvents";

json send(const std::string& channel, json message) {
  return {{"op", "send"}, {"channel", channel}, {"message", std::move(message)}};
}
json create(const std::string& uri, json headers = json::object()) {
  return send(kApi + "createForTextureView",
              json::array({{{"$ext", 130}, {"value", json::array({uri, headers})}}}));
}
json call(const std::string& method, int player, json args = json::array()) {
  return send(kInstance + method + "." + std::to_string(player), std::move(args));
}
json listen(int player) {
  return {{"op", "listen"}, {"channel", kEvents + std::to_string(player)}};
}
// Waits until `count` messages arrived on the player's event channel (since the start).
json awaitEvents(int player, int count, std::int64_t timeoutMs = patienceMilliseconds()) {
  return {{"op", "await"},
          {"channel", kEvents + std::to_string(player)},
          {"count", count},
          {"timeoutMs", timeoutMs}};
}
json sleepMs(int ms) {
  return {{"op", "sleep"}, {"ms", ms}};
}
json textureStats(std::int64_t textureId) {
  return {{"op", "invoke"},
          {"channel", "lumora_test/engine"},
          {"method", "textureStats"},
          {"args", {{"textureId", textureId}}}};
}

std::vector<json> replies(const PeerRun& run, const std::string& channel) {
  std::vector<json> out;
  for (const auto& line : run.withOp("reply", channel))
    out.push_back(line["reply"]);
  return out;
}
std::vector<json> events(const PeerRun& run, int player) {
  std::vector<json> out;
  for (const auto& line : run.lines) {
    if (line.value("channel", "") != kEvents + std::to_string(player)) continue;
    if (line["op"] == "event") out.push_back(line["event"]);
    if (line["op"] == "eventError")
      out.push_back({{"error", line["code"]}, {"message", line["message"]}});
  }
  return out;
}
std::vector<json> named(const std::vector<json>& all, const std::string& name) {
  std::vector<json> out;
  for (const auto& e : all)
    if (e.value("event", "") == name) out.push_back(e);
  return out;
}

// The first pixel (B, G, R, A) within 16 per channel of `bgr`.
void expectPixel(const json& stat, std::array<int, 3> bgr, const std::string& what) {
  ASSERT_TRUE(stat.is_object() && stat.value("firstPixel", json()).is_array())
      << what << ": " << stat;
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(stat["firstPixel"][i].get<int>(), bgr[i], 16) << what << ": " << stat;
}
// Whether the texture shows a frame whose first pixel is `bgr` (none before the first frame).
bool showsPixel(const json& stat, std::array<int, 3> bgr) {
  const json pixel = stat.is_object() ? stat.value("firstPixel", json()) : json();
  if (!pixel.is_array() || pixel.size() < 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!pixel[i].is_number() || std::abs(pixel[i].get<int>() - bgr[i]) > 16) return false;
  }
  return true;
}

// The next event of `player` named `name` a session reads, waiting for it: the engine decodes
// and plays in real time.
std::optional<json> nextEvent(PeerSession& peer, int player, const std::string& name) {
  return peer.readUntil([&](const json& line) {
    return line.value("channel", "") == kEvents + std::to_string(player) &&
           line.value("op", "") == "event" && line["event"].value("event", "") == name;
  });
}

class VideoMediaEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("lumora-video-media-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    ASSERT_EQ(platform::gstreamer::testing::makeRedBlueClip(path("red-blue.webm")), "");
    ASSERT_EQ(platform::gstreamer::testing::makeTwoAudioClip(path("two-audio.webm")), "");
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(*dir_, ignored);
    delete dir_;
  }
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }
  static std::string uri(const std::string& name) { return "file://" + path(name); }

  static HostOptions host() {
    HostOptions o;
    o.executable = testHostExecutable();
    return o;
  }
  static inline fs::path* dir_ = nullptr;
};

// Initialized facts, playing to the end, looping, and paused seeks showing the new frame.
TEST_F(VideoMediaEndToEndTest, RedBlueClipInitializesPlaysLoopsAndSeeks) {
  Host host(VideoMediaEndToEndTest::host());
  const std::string clip = uri("red-blue.webm");
  PeerSession peer(host);
  ASSERT_TRUE(peer.write(create(clip)));  // player 1, texture 1
  ASSERT_TRUE(peer.write(listen(1)));
  ASSERT_TRUE(nextEvent(peer, 1, "initialized")) << json(peer.lines()).dump() << host.log();
  // A paused seek shows its frame: blue in the second half, red in the first.
  const auto frameAfter = [&](std::int64_t ms, std::array<int, 3> bgr) {
    EXPECT_TRUE(peer.write(call("seekTo", 1, json::array({ms}))));
    const auto stat =
        peer.askUntil(textureStats(1), "result", "lumora_test/engine",
                      [&](const json& line) { return showsPixel(line["result"], bgr); });
    return stat ? (*stat)["result"] : json();
  };
  const json late = frameAfter(1500, {255, 0, 0});
  const json early = frameAfter(500, {0, 0, 255});
  ASSERT_TRUE(peer.write(call("seekTo", 1, json::array({0}))));
  ASSERT_TRUE(peer.write(call("play", 1)));
  const bool completed = nextEvent(peer, 1, "completed").has_value();

  ASSERT_TRUE(peer.write(create(clip)));  // player 2
  ASSERT_TRUE(peer.write(listen(2)));
  ASSERT_TRUE(nextEvent(peer, 2, "initialized")) << json(peer.lines()).dump() << host.log();
  ASSERT_TRUE(peer.write(call("setLooping", 2, json::array({true}))));
  ASSERT_TRUE(peer.write(call("seekTo", 2, json::array({1700}))));
  // The position a reply gives; -1 for a reply that gives none.
  const auto milliseconds = [](const json& line) {
    const json reply = line.value("reply", json());
    return reply.is_array() && !reply.empty() && reply[0].is_number_integer()
               ? reply[0].get<std::int64_t>()
               : std::int64_t{-1};
  };
  const auto sought = peer.askUntil(call("getPosition", 2), "reply", kInstance + "getPosition.2",
                                    [&](const json& line) { return milliseconds(line) >= 1600; });
  ASSERT_TRUE(peer.write(call("play", 2)));
  // Looping: the end passes without "completed" and playback starts over, under where it was
  // sought to.
  const auto position = peer.askUntil(call("getPosition", 2), "reply", kInstance + "getPosition.2",
                                      [&](const json& line) { return milliseconds(line) < 1500; });
  const PeerRun run = peer.finish();
  ASSERT_EQ(run.exitCode, 0) << run.errors;

  auto first = events(run, 1);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0]["event"], "initialized") << first[0];
  EXPECT_NEAR(first[0]["duration"].get<double>(), 2000, 34) << first[0];
  EXPECT_EQ(first[0]["width"], 640.0);
  EXPECT_EQ(first[0]["height"], 360.0);
  auto playing = named(first, "isPlayingStateUpdate");
  ASSERT_FALSE(playing.empty());
  EXPECT_EQ(playing[0], (json{{"event", "isPlayingStateUpdate"}, {"isPlaying", true}}));
  EXPECT_TRUE(completed) << json(first);
  EXPECT_EQ(named(first, "completed").size(), 1u) << json(first);

  EXPECT_EQ(replies(run, kInstance + "seekTo.1").size(), 3u);
  EXPECT_EQ(late.is_object() ? late.value("width", json()) : json(), 640) << late;
  expectPixel(late, {255, 0, 0}, "after seekTo 1500");
  expectPixel(early, {0, 0, 255}, "after seekTo 500");

  auto second = events(run, 2);
  EXPECT_TRUE(named(second, "completed").empty()) << json(second);
  ASSERT_TRUE(sought && position);
  EXPECT_GE(milliseconds(*sought), 1600) << *sought;
  EXPECT_LT(milliseconds(*position), 1500) << *position;
  // The engine pulls again at once after each notice: pulls that found no new frame must not
  // read as frames shown too fast.
  EXPECT_EQ(host.log().find("duration between frames is unexpectedly short"), std::string::npos)
      << host.log();
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
}

// Events the real engine raised before anyone listened are kept, and reach the application after
// the answer to its "listen". The player is asked to play before it is ready, so a position past
// 0 says it has become ready (and said so) while nobody listened.
TEST_F(VideoMediaEndToEndTest, EventsKeptUntilListenFollowItsAnswer) {
  Host host(VideoMediaEndToEndTest::host());
  PeerSession peer(host);
  ASSERT_TRUE(peer.write(create(uri("red-blue.webm"))));
  ASSERT_TRUE(peer.readOp("reply", kApi + "createForTextureView"));
  ASSERT_TRUE(peer.write(call("play", 1)));
  ASSERT_TRUE(peer.readOp("reply", kInstance + "play.1"));
  std::int64_t position = 0;
  const auto deadline = platform::testing::patienceDeadline(kPatienceSeconds);
  while (position <= 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(peer.write(sleepMs(20)));
    ASSERT_TRUE(peer.write(call("getPosition", 1)));
    auto reply = peer.readOp("reply", kInstance + "getPosition.1");
    ASSERT_TRUE(reply) << host.log();
    position = (*reply)["reply"][0].get<std::int64_t>();
  }
  ASSERT_GT(position, 0) << "the player never played\n" << host.log();
  ASSERT_TRUE(peer.write(listen(1)));
  ASSERT_TRUE(peer.write(awaitEvents(1, 2)));
  auto run = peer.finish();
  ASSERT_EQ(run.exitCode, 0) << run.errors;

  auto kept = events(run, 1);
  ASSERT_GE(kept.size(), 2u) << json(kept);
  EXPECT_EQ(kept[0]["event"], "initialized") << kept[0];
  auto playing = named(kept, "isPlayingStateUpdate");
  ASSERT_FALSE(playing.empty()) << json(kept);
  EXPECT_EQ(playing[0], (json{{"event", "isPlayingStateUpdate"}, {"isPlaying", true}}));
  EXPECT_EQ(run.streamLinesBeforeListenAnswer(kEvents + "1"), std::vector<json>{});
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
}

// Rounds of create, play and dispose at once, while the playing report is on its way: no event of
// a player follows the reply to its dispose.
TEST_F(VideoMediaEndToEndTest, NoEventFollowsDisposeInRoundsOfCreatePlayDispose) {
  Host host(VideoMediaEndToEndTest::host());
  const std::string clip = uri("red-blue.webm");
  constexpr int kRounds = 25;
  std::vector<json> commands;
  for (int player = 1; player <= kRounds; ++player) {
    commands.push_back(create(clip));
    commands.push_back(listen(player));
    commands.push_back(awaitEvents(player, 1));
    json play = call("play", player);
    play["noWait"] = true;
    commands.push_back(play);
    commands.push_back(call("dispose", player));
  }
  commands.push_back(sleepMs(500));  // room for a late report to show up
  // Each round waits for its player to start: a sanitizer build on a loaded machine takes far
  // longer than the peer's usual bound for all of them.
  auto run = runPeer(host, commands, 2 * kPatienceSeconds);
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  for (int player = 1; player <= kRounds; ++player) {
    SCOPED_TRACE("player " + std::to_string(player));
    const std::string events = kEvents + std::to_string(player);
    const std::string dispose = kInstance + "dispose." + std::to_string(player);
    bool disposed = false, initialized = false;
    std::vector<json> after;
    for (const auto& line : run.lines) {
      const std::string channel = line.value("channel", "");
      const std::string op = line.value("op", "");
      if (channel == dispose && op == "reply") disposed = true;
      if (channel != events || (op != "event" && op != "eventError")) continue;
      if (disposed) after.push_back(line);
      if (!disposed && op == "event" && line["event"].value("event", "") == "initialized")
        initialized = true;
    }
    EXPECT_TRUE(disposed);
    EXPECT_TRUE(initialized);
    EXPECT_TRUE(after.empty()) << json(after);
  }
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
}

// Over loopback HTTP with Range: every request carries the creation options' header. A missing
// file fails once, and the host keeps serving.
TEST_F(VideoMediaEndToEndTest, HttpClipCarriesHeadersAndMissingFileFailsOnce) {
  std::string body;
  {
    std::ifstream in(path("red-blue.webm"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    body = s.str();
  }
  std::mutex mutex;
  std::vector<std::string> seen;  // the header of each request ("" when absent)
  int ranged = 0;                 // requests for part of the file
  httplib::Server server;
  server.Get("/clip.webm", [&](const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(request.get_header_value("X-Lumora-Token"));
      if (request.has_header("Range")) ++ranged;
    }
    response.set_content(body, "video/webm");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  Host host(VideoMediaEndToEndTest::host());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/clip.webm";
  // The server stops before anything here may end the test.
  PeerSession peer(host);
  EXPECT_TRUE(peer.write(create(url, {{"X-Lumora-Token", "t-42"}})));  // player 1
  EXPECT_TRUE(peer.write(listen(1)));
  // Buffering events may come first.
  const bool initializedOverHttp = nextEvent(peer, 1, "initialized").has_value();
  EXPECT_TRUE(peer.write(call("seekTo", 1, json::array({1700}))));
  EXPECT_TRUE(peer.write(call("play", 1)));
  const bool completedOverHttp = nextEvent(peer, 1, "completed").has_value();
  EXPECT_TRUE(peer.write(create(uri("no-such-clip.webm"))));  // player 2
  EXPECT_TRUE(peer.write(listen(2)));
  EXPECT_TRUE(peer.write(awaitEvents(2, 1)));
  EXPECT_TRUE(peer.write(sleepMs(300)));  // room for a second failure, which must not come
  EXPECT_TRUE(peer.write(create(uri("red-blue.webm"))));  // player 3
  EXPECT_TRUE(peer.write(listen(3)));
  EXPECT_TRUE(peer.write(awaitEvents(3, 1)));
  const PeerRun run = peer.finish();
  server.stop();
  serving.join();
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_TRUE(initializedOverHttp && completedOverHttp) << json(run.lines).dump();

  auto served = events(run, 1);
  auto initialized = named(served, "initialized");
  ASSERT_EQ(initialized.size(), 1u) << json(served);
  EXPECT_NEAR(initialized[0]["duration"].get<double>(), 2000, 34);
  EXPECT_EQ(initialized[0]["width"], 640.0);
  EXPECT_EQ(initialized[0]["height"], 360.0);
  EXPECT_FALSE(named(served, "bufferingUpdate").empty()) << json(served);
  EXPECT_FALSE(named(served, "isPlayingStateUpdate").empty());
  EXPECT_EQ(named(served, "completed").size(), 1u) << json(served);
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(seen.empty());
    for (const auto& header : seen)
      EXPECT_EQ(header, "t-42");
  }

  auto failed = events(run, 2);
  ASSERT_EQ(failed.size(), 1u) << json(failed);
  EXPECT_EQ(failed[0]["error"], "VideoError");
  EXPECT_EQ(failed[0]["message"].get<std::string>().rfind("Failed to load video: ", 0), 0u)
      << failed[0];
  auto after = events(run, 3);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0]["event"], "initialized");
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
}

TEST_F(VideoMediaEndToEndTest, AudioTracksSelectAndNoVariantsAreListed) {
  Host host(VideoMediaEndToEndTest::host());
  auto run = runPeer(host, {
                               create(uri("two-audio.webm")),
                               listen(1),
                               awaitEvents(1, 1),
                               call("getAudioTracks", 1),
                               call("selectAudioTrack", 1, json::array({1})),
                               call("getAudioTracks", 1),
                               call("getVideoTracks", 1),
                           });
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  auto audio = replies(run, kInstance + "getAudioTracks.1");
  ASSERT_EQ(audio.size(), 2u);
  ASSERT_EQ(audio[0][0].size(), 2u) << audio[0];
  const json& en = audio[0][0][0]["value"];
  const json& fr = audio[0][0][1]["value"];
  EXPECT_EQ(en[0], 0);
  EXPECT_EQ(en[2], "en");
  EXPECT_EQ(en[3], true);
  EXPECT_EQ(fr[0], 1);
  EXPECT_EQ(fr[2], "fr");
  EXPECT_EQ(fr[3], false);
  EXPECT_EQ(audio[1][0][0]["value"][3], false) << audio[1];
  EXPECT_EQ(audio[1][0][1]["value"][3], true) << audio[1];
  // No variants are listed: the track data's variant list is empty.
  auto video = replies(run, kInstance + "getVideoTracks.1");
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0][0]["$ext"], 132) << video[0];
  EXPECT_EQ(video[0][0]["value"][1], json::array()) << video[0];
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
}

// Views of "plugins.flutter.dev/video_player_ios": two views of one player share it; parameters
// naming no player give an empty view, and the host keeps serving.
TEST_F(VideoMediaEndToEndTest, NativeViewsShowTheNamedPlayer) {
  Host host(VideoMediaEndToEndTest::host());
  const std::string clip = uri("red-blue.webm");
  auto viewOf = [](int id, json params) {
    json arguments{{"id", id}, {"viewType", "plugins.flutter.dev/video_player_ios"}};
    if (!params.is_null()) arguments["params"] = params;
    return json{{"op", "invoke"},
                {"channel", "flutter/platform_views"},
                {"method", "create"},
                {"args", arguments}};
  };
  // The plugin codec's bytes of PlatformVideoViewCreationParams(playerId): type byte 129, then the
  // standard list of one 32-bit integer.
  auto params = [](int playerId) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "810c0103%02x%02x%02x%02x", playerId & 0xff,
                  (playerId >> 8) & 0xff, (playerId >> 16) & 0xff, (playerId >> 24) & 0xff);
    return json{{"$uint8", hex}};
  };
  auto describe = [](int id) {
    return json{{"op", "invoke"},
                {"channel", "lumora_test/engine"},
                {"method", "describePlatformView"},
                {"args", {{"id", id}}}};
  };
  auto run = runPeer(
      host,
      {
          create(clip),  // player 1 (texture)
          send(kApi + "createForPlatformView",
               json::array({{{"$ext", 130}, {"value", json::array({clip, json::object()})}}})),
          viewOf(1, params(2)),
          viewOf(2, params(2)),
          viewOf(3, params(99)),
          viewOf(4, nullptr),
          describe(1),
          describe(2),
          describe(3),
          describe(4),
          call("getPosition", 2),
      });
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(replies(run, kApi + "createForPlatformView"), std::vector<json>{json::array({2})});
  auto created = run.withOp("result", "flutter/platform_views");
  ASSERT_EQ(created.size(), 4u) << run.errors;
  for (const auto& line : created)
    EXPECT_TRUE(line["result"].is_null()) << line;
  std::vector<json> described;
  for (const auto& line : run.withOp("result", "lumora_test/engine"))
    described.push_back(line["result"]);
  ASSERT_EQ(described.size(), 4u) << run.errors;
  for (int i : {0, 1}) {
    EXPECT_EQ(described[i]["viewClass"], "FVPNativeVideoView");
    EXPECT_EQ(described[i]["layerClass"], "PlayerLayer");
    EXPECT_EQ(described[i]["uri"], clip);
  }
  for (int i : {2, 3}) {
    EXPECT_EQ(described[i]["viewClass"], "FVPNativeVideoView") << described[i];
    EXPECT_TRUE(described[i]["uri"].is_null()) << described[i];
  }
  EXPECT_EQ(replies(run, kInstance + "getPosition.2").size(), 1u);
  EXPECT_FALSE(host.awaitLogLines("no player 99", 1).empty()) << host.log();
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
}

}  // namespace
}  // namespace lumora::e2e
