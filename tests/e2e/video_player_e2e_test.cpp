// The video player through lumora-test-host over the scripted media double
// (LUMORA_TEST_MEDIA=scripted): the plugin interface, the per-player channels, the event channel
// and frame delivery into the engine's texture registry. "lumora_test/media" scripts the double
// and reports what the players asked of it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <unistd.h>

#include "platform/testing/patience.h"
#include "tests/e2e/e2e_harness.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Channel names are built by appending to these prefixes. Here the bare method name follows, as in
// kApi + "initialize", so the trailing dot belongs to the prefix.
const std::string kApi = "dev.flutter.pigeon.video_player_avfoundation.AVFoundationVideoPlayerApi.";
// A player's own channels carry its identifier after the method: "play" for player 1 goes to this
// prefix followed by "play.1".
const std::string kInstance =
    "dev.flutter.pigeon.video_player_avfoundation.VideoPlayerInstanceApi.";
// The identifier follows directly, with no dot between: player 1 raises its events on
// "flutter.dev/videoPlayer/videoEvents1".
const std::string kEvents = "flutter.dev/videoPlayer/videoEvents";

// A typed message value is written as an object of "$ext", its type number, and "value", its
// fields in order. The numbers belong to one interface: 130 wraps the creation options on the kApi
// channels, but a video variant in the replies of getVideoTracks.
json options(const std::string& uri, json headers = json::object()) {
  return {{"$ext", 130}, {"value", json::array({uri, headers})}};
}
// `noWait` lets the commands after this one go out while its reply is still open. A seek the
// double holds back needs it: its reply comes after "completeSeeks", which is itself a later
// command. The key is left out otherwise.
json send(const std::string& channel, json message, bool noWait = false) {
  json command{{"op", "send"}, {"channel", channel}, {"message", std::move(message)}};
  if (noWait) command["noWait"] = true;
  return command;
}
// `kind` is "createForTextureView" or "createForPlatformView". Both draw on one count of
// identifiers, so the order of the create commands in a test decides which number its later calls
// must use.
json create(const std::string& kind, const std::string& uri) {
  return send(kApi + kind, json::array({options(uri)}));
}
// For example, call("setVolume", 1, [1.7]) sends the list [1.7] to the channel ending in
// "setVolume.1". A method without arguments still sends an empty list.
json call(const std::string& method, int player, json args = json::array(), bool noWait = false) {
  return send(kInstance + method + "." + std::to_string(player), std::move(args), noWait);
}
// Scripts and later changes are addressed by the "uri" in `args`, not by a player identifier, so
// players created with the same address share them.
json media(const std::string& method, json args) {
  return {{"op", "invoke"}, {"channel", "lumora_test/media"}, {"method", method}, {"args", args}};
}
json listen(int player) {
  return {{"op", "listen"}, {"channel", kEvents + std::to_string(player)}};
}
json cancel(int player) {
  return {{"op", "cancel"}, {"channel", kEvents + std::to_string(player)}};
}
// A pause in the peer's own sequence of commands: it holds back the commands after it and gives
// the host's main loop time to act, while the test itself goes on writing.
json sleepMs(int ms) {
  return {{"op", "sleep"}, {"ms", ms}};
}
json textureStats(std::int64_t textureId) {
  return {{"op", "invoke"},
          {"channel", "lumora_test/engine"},
          {"method", "textureStats"},
          {"args", {{"textureId", textureId}}}};
}

// The scripted media setting is written after the caller's variables are taken over, so a test can
// add variables such as LUMORA_OS_VERSION but cannot switch the double off by accident.
HostOptions videoHost(std::map<std::string, std::string> environment = {}) {
  HostOptions o;
  o.executable = testHostExecutable();
  o.environment = std::move(environment);
  o.environment["LUMORA_TEST_MEDIA"] = "scripted";
  return o;
}

// Every reply on `channel`, in order.
std::vector<json> replies(const PeerRun& run, const std::string& channel) {
  // This keeps the "reply" value alone. Tests that ask whether a channel still has a handler read
  // the lines through withOp instead, because they need the "empty" flag that stands beside it.
  std::vector<json> out;
  for (const auto& line : run.withOp("reply", channel))
    out.push_back(line["reply"]);
  return out;
}
// The results of one method of "lumora_test/media" or "lumora_test/engine", in order.
std::vector<json> results(const PeerRun& run, const std::string& channel,
                          const std::string& method) {
  std::vector<json> out;
  // The default "" lets a result line that names no method be passed over instead of throwing.
  for (const auto& line : run.withOp("result", channel))
    if (line.value("method", "") == method) out.push_back(line["result"]);
  return out;
}
// One entry for each "asked" command that was answered. Each is a report of what the players had
// asked of the double up to that point, so its place in the sequence of commands matters.
std::vector<json> askedResults(const PeerRun& run) {
  return results(run, "lumora_test/media", "asked");
}
std::vector<json> statsResults(const PeerRun& run) {
  return results(run, "lumora_test/engine", "textureStats");
}
// Whether `line` is the answer of `method` on "lumora_test/media" or "lumora_test/engine".
std::function<bool(const json&)> resultOf(const std::string& channel, const std::string& method) {
  // Both strings are captured by copy because the predicate outlives this call, and callers pass
  // literals whose temporary strings are gone by the time it runs.
  return [channel, method](const json& line) {
    return line.value("op", "") == "result" && line.value("channel", "") == channel &&
           line.value("method", "") == method;
  };
}

// Runs `commands` through one session, then waits for `player`'s event `last` (events come from
// the main loop a moment after the answers, longer on a loaded machine) and gives a late one a
// moment more before the peer ends.
PeerRun runUntilEvent(const Host& host, const std::vector<json>& commands, int player,
                      const json& last) {
  PeerSession peer(host);
  for (const auto& command : commands) {
    // A failed write ends the sending but not the function: finish() still collects the exit code
    // and the errors, which the caller asserts on.
    if (!peer.write(command)) break;
  }
  // The whole event must equal `last`, so {"isPlaying": true} does not end a wait for
  // {"isPlaying": false}. The outcome is not checked here; when the event stays away, the caller's
  // comparison of the events fails.
  peer.readUntil([&](const json& line) {
    return line.value("channel", "") == kEvents + std::to_string(player) &&
           line.value("op", "") == "event" && line["event"] == last;
  });
  // The extra time also brings surplus events into the record, such as a second "completed", which
  // the exact comparisons in the tests then catch.
  peer.write(sleepMs(200));
  return peer.finish();
}

// Events and event errors go into one list, read from all lines of the run rather than through
// withOp, so that their order relative to each other is kept. An error becomes {"error": code,
// "message": text}.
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

// Creation requests of both kinds are mixed with refused ones to show how identifiers are given
// out: a.mp4 gets 1, b.mp4 gets 2, c.mp4 gets 3, three requests are refused, and d.mp4 gets 4.
TEST(VideoPlayerEndToEndTest, CreationGivesSharedIdentifiersAndRefusesBadRequests) {
  // The process number in the name keeps test processes that run at the same time out of each
  // other's bundle.
  fs::path bundle =
      fs::temp_directory_path() / ("lumora-video-bundle-" + std::to_string(::getpid()));
  fs::create_directories(bundle / "Resources" / "flutter_assets" / "videos");
  // The content does not matter, as the asset test compares URLs alone. The temporary stream
  // closes at the end of the statement, so the file is complete before the host is set up.
  std::ofstream(bundle / "Resources" / "flutter_assets" / "videos" / "present.mp4") << "x";
  Host host(videoHost({{"LUMORA_BUNDLE", bundle.string()}}));
  auto run = runPeer(
      host, {
                create("createForTextureView", "file:///clips/a.mp4"),
                create("createForPlatformView", "file:///clips/b.mp4"),
                create("createForTextureView", "file:///clips/c.mp4"),
                create("createForTextureView", "http://a b"),
                send(kApi + "createForTextureView", json::array()),
                send(kApi + "createForPlatformView", json::array({"file:///not-options.mp4"})),
                create("createForPlatformView", "file:///clips/d.mp4"),
                send(kApi + "getAssetUrl", json::array({"videos/present.mp4", nullptr})),
                send(kApi + "getAssetUrl", json::array({"videos/missing.mp4", nullptr})),
                send(kApi + "getAssetUrl", json::array({"clip.mp4", "some_package"})),
                send(kApi + "setMixWithOthers", json::array({true})),
            });
  // Removed before the first ASSERT, which would return from the test and leave the directory
  // behind.
  fs::remove_all(bundle);
  ASSERT_EQ(run.exitCode, 0) << run.errors;

  auto texture = replies(run, kApi + "createForTextureView");
  // The sizes are asserted before the indexing below, since a missing reply would otherwise be
  // read past the end of the vector.
  ASSERT_EQ(texture.size(), 4u);
  // A successful reply is a list of one value, here a typed pair of player identifier and texture
  // identifier. A refused request gives a list that starts with an error code, so element 0 tells
  // the two apart.
  ASSERT_EQ(texture[0][0]["$ext"], 131) << texture[0];
  EXPECT_EQ(texture[0][0]["value"][0], 1);
  EXPECT_TRUE(texture[0][0]["value"][1].is_number_integer());
  EXPECT_EQ(texture[1][0]["value"][0], 3);
  // Texture identifiers are the engine's, so the test asks that they be integers and differ, not
  // that they follow the player count.
  EXPECT_NE(texture[1][0]["value"][1], texture[0][0]["value"][1]);
  EXPECT_EQ(texture[2], json::array({"video_player", "Invalid URI", nullptr}));
  EXPECT_EQ(texture[3][0], "invalid-arguments") << texture[3];

  auto platformView = replies(run, kApi + "createForPlatformView");
  ASSERT_EQ(platformView.size(), 3u);
  // Without a texture to report, the identifier comes bare instead of inside a typed pair.
  EXPECT_EQ(platformView[0], json::array({2}));
  EXPECT_EQ(platformView[1][0], "invalid-arguments") << platformView[1];
  // Neither the bad URI nor the malformed requests consumed an identifier.
  EXPECT_EQ(platformView[2], json::array({4}));

  auto assets = replies(run, kApi + "getAssetUrl");
  ASSERT_EQ(assets.size(), 3u);
  const std::string base = "file://" + bundle.string();
  EXPECT_EQ(assets[0], json::array({base + "/Resources/flutter_assets/videos/present.mp4"}));
  // Not in the bundle: the key still forms a URL under the bundle.
  EXPECT_EQ(assets[1], json::array({base + "/flutter_assets/videos/missing.mp4"}));
  // The package name turns the key into "packages/some_package/clip.mp4" before the lookup. No
  // such file was made, so the URL has the same form as for the missing asset.
  EXPECT_EQ(assets[2], json::array({base + "/flutter_assets/packages/some_package/clip.mp4"}));
  // A list holding one null is how a method without a result reports success.
  EXPECT_EQ(replies(run, kApi + "setMixWithOthers"), std::vector<json>{json::array({nullptr})});
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
}

// The first listen must deliver what was raised since creation, four events in order. What is
// raised between the cancel and the second listen is lost, and "initialized" is not repeated for
// the second listener.
TEST(VideoPlayerEndToEndTest, EventsQueueUntilListenAndCancelDropsThem) {
  Host host(videoHost());
  const std::string uri = "file:///clips/events.mp4";
  // The pause is the last command, so its event marks the point where everything before it has
  // been delivered. The sleeps let the buffering events be raised before the listen or cancel
  // state changes.
  auto run = runUntilEvent(
      host,
      {
          media("script", {{"uri", uri}, {"durationMs", 5000}, {"width", 640}, {"height", 360}}),
          create("createForPlatformView", uri),
          call("play", 1),
          media("setBuffering", {{"uri", uri},
                                 {"likelyToKeepUp", false},
                                 {"loadedRanges", json::array({json::array({0, 1500})})}}),
          sleepMs(100),
          listen(1),
          cancel(1),
          // Raised while nobody listens after a cancel: never delivered.
          media("setBuffering",
                {{"uri", uri}, {"likelyToKeepUp", true}, {"loadedRanges", json::array()}}),
          sleepMs(100),
          listen(1),
          media("setBuffering", {{"uri", uri},
                                 {"likelyToKeepUp", false},
                                 {"loadedRanges", json::array({json::array({0, 2500})})}}),
          call("pause", 1),
      },
      1, {{"event", "isPlayingStateUpdate"}, {"isPlaying", false}});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  // One "setBuffering" gives two events, the ranges first and then "bufferingStart", because
  // playback is not likely to keep up. nlohmann::json compares numbers by value, so 640.0 would
  // also equal an integer 640.
  std::vector<json> expected{
      {{"event", "initialized"}, {"duration", 5000}, {"width", 640.0}, {"height", 360.0}},
      {{"event", "isPlayingStateUpdate"}, {"isPlaying", true}},
      {{"event", "bufferingUpdate"}, {"values", json::array({json::array({0, 1500})})}},
      {{"event", "bufferingStart"}},
      // After the second listen: only what was raised from then on.
      {{"event", "bufferingUpdate"}, {"values", json::array({json::array({0, 2500})})}},
      {{"event", "bufferingStart"}},
      {{"event", "isPlayingStateUpdate"}, {"isPlaying", false}},
  };
  EXPECT_EQ(events(run, 1), expected);
  // What was kept until the listen follows its answer.
  EXPECT_EQ(run.streamLinesBeforeListenAnswer(kEvents + "1"), std::vector<json>{});
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
}

// Three players run side by side, each with its own script: player 1 fails to load, player 2 has
// no known duration and player 3 loops. The scripts are sent before the players that use them are
// created.
TEST(VideoPlayerEndToEndTest, FailuresIndefiniteDurationsAndLoopingEnds) {
  Host host(videoHost());
  const std::string failing = "file:///clips/broken.mp4";
  const std::string live = "http://127.0.0.1:9/live.m3u8";
  const std::string looping = "file:///clips/loop.mp4";
  // The wait is for the second end of player 3. The first one comes while looping is on and must
  // seek instead of completing; "asked" is sent between the two, after a sleep, so it reports the
  // effect of the first end alone.
  auto run = runUntilEvent(
      host,
      {
          media("script", {{"uri", failing},
                           {"status", "failed"},
                           {"errorDescription", "Cannot Open"},
                           {"errorReason", "The file is damaged"},
                           {"underlyingDescription", "Cannot Open"},
                           {"underlyingReason", "No decoder for the codec"}}),
          media("script", {{"uri", live}, {"indefinite", true}}),
          media("script", {{"uri", looping}, {"durationMs", 3000}}),
          create("createForPlatformView", failing),
          create("createForPlatformView", live),
          create("createForPlatformView", looping),
          listen(1),
          listen(2),
          listen(3),
          call("setLooping", 3, json::array({true})),
          call("play", 3),
          media("playToEnd", {{"uri", looping}}),
          sleepMs(100),
          media("asked", {{"uri", looping}}),
          // A null argument reads as false: looping is off again, so the next end completes.
          call("setLooping", 3, json::array({nullptr})),
          media("playToEnd", {{"uri", looping}}),
      },
      3, {{"event", "completed"}});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  // The message joins description, reason and underlying reason with ": ". The underlying
  // description is "Cannot Open" as well, the same text as the description, and appears once.
  EXPECT_EQ(events(run, 1),
            std::vector<json>({{{"error", "VideoError"},
                                {"message", "Failed to load video: Cannot Open: The file is "
                                            "damaged: No decoder for the codec"}}}));
  auto liveEvents = events(run, 2);
  ASSERT_FALSE(liveEvents.empty());
  EXPECT_EQ(liveEvents[0]["event"], "initialized");
  // An indefinite duration is reported as one above the smallest 64-bit integer. Negating
  // 9223372036854775807 stays in range, as that is the largest value a long long holds.
  EXPECT_EQ(liveEvents[0]["duration"], -9223372036854775807LL);
  // The failure and the initializations were kept until each listen, and follow its answer.
  for (int player = 1; player <= 3; ++player)
    EXPECT_EQ(run.streamLinesBeforeListenAnswer(kEvents + std::to_string(player)),
              std::vector<json>{})
        << player;

  // Exactly one "completed" is expected. Had the looping end also completed, the wait would have
  // stopped at that one and the second would have been recorded in the time after it.
  std::vector<std::string> loopKinds;
  for (const auto& e : events(run, 3))
    loopKinds.push_back(e.value("event", ""));
  EXPECT_EQ(loopKinds,
            (std::vector<std::string>{"initialized", "isPlayingStateUpdate", "completed"}));
  auto asked = askedResults(run);
  ASSERT_EQ(asked.size(), 1u);
  // The looping end sought the item back to 0 and left the rate alone.
  EXPECT_EQ(asked[0]["itemSeeks"], json::array({0}));
  // Paused when it became ready, then played; the end asked no rate.
  EXPECT_EQ(asked[0]["rates"], json::array({0.0, 1.0}));
  // With this setting AVPlayer does not pause at the end of an item, so a seek back to 0 is enough
  // to keep a looping video playing.
  EXPECT_EQ(asked[0]["actionAtItemEnd"], "none");
  EXPECT_EQ(replies(run, kInstance + "setLooping.3"),
            (std::vector<json>{json::array({nullptr}), json::array({nullptr})}));
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
}

// The commands go out in two batches because the test has to see the player become ready before it
// goes on. The speed and the play request are sent while the item is still pending, and must be
// held until then.
TEST(VideoPlayerEndToEndTest, PerPlayerChannelsDriveTheMediaLayer) {
  Host host(videoHost());
  const std::string uri = "file:///clips/turned.mov";
  // A session is used directly instead of runPeer, since the answers have to be read between
  // commands.
  PeerSession peer(host);
  // The script describes a video stored as 1920x1080 and turned upright by its transform to
  // 1080x1920. "canPlayFastForward" false limits the speed, and "holdSeeks" keeps seeks open until
  // "completeSeeks".
  for (const json& command : {
           media("script",
                 {{"uri", uri},
                  {"status", "pending"},
                  {"durationMs", 5000},
                  {"width", 1080},
                  {"height", 1920},
                  {"canPlayFastForward", false},
                  {"holdSeeks", true},
                  {"transform", json::array({0, 1, -1, 0, 0, 0})},
                  {"naturalWidth", 1920},
                  {"naturalHeight", 1080},
                  {"audioOptions",
                   json::array(
                       {{{"displayName", "English"}, {"languageCode", "en"}, {"title", "Main"}},
                        {{"displayName", "Français"}, {"languageCode", "fr"}}})},
                  {"variants", json::array({{{"peakBitRate", 2000000},
                                             {"width", 1920},
                                             {"height", 1080},
                                             {"frameRate", 30.0},
                                             {"codecs", json::array({"hvc1"})}},
                                            {{"peakBitRate", 500000}}})}}),
           create("createForTextureView", uri),
           call("setPlaybackSpeed", 1, json::array({3.0})),
           call("play", 1),
           media("asked", {{"uri", uri}}),  // 0: nothing asked before ready
           media("setStatus", {{"uri", uri}, {"status", "ready"}}),
       })
    ASSERT_TRUE(peer.write(command));
  // 1: the capped rate once ready, which the player sets a moment after the status changed.
  const auto ready = peer.askUntil(
      media("asked", {{"uri", uri}}), resultOf("lumora_test/media", "asked"),
      [](const json& line) { return !line["result"].value("rates", json::array()).empty(); });
  // Volumes are tried above, below and without a number. The seeks are sent with `noWait`, since
  // waiting for their replies would keep "completeSeeks" from being sent. The last three commands
  // show what is left once the player is disposed.
  for (const json& command : {
           call("setVolume", 1, json::array({1.7})),
           call("setVolume", 1, json::array({-0.2})),
           call("setVolume", 1, json::array({nullptr})),
           call("setVolume", 1, json::array({"loud"})),
           call("setVolume", 1, json::array()),
           call("seekTo", 1, json::array({5000}), true),
           call("seekTo", 1, json::array({1200}), true),
           media("asked", {{"uri", uri}}),  // 2: both seeks asked, neither answered yet
           media("completeSeeks", {{"uri", uri}}),
           sleepMs(100),
           call("selectAudioTrack", 1, json::array({-1})),
           call("selectAudioTrack", 1, json::array({2})),
           call("getAudioTracks", 1),
           call("selectAudioTrack", 1, json::array({1})),
           call("getAudioTracks", 1),
           call("selectVideoTrack", 1, json::array({1850000})),
           call("getVideoTracks", 1),
           call("selectVideoTrack", 1, json::array({1790000})),
           call("getVideoTracks", 1),
           media("asked", {{"uri", uri}}),  // 3
           call("dispose", 1),
           call("play", 1),
           textureStats(1),
       })
    ASSERT_TRUE(peer.write(command));
  const PeerRun run = peer.finish();
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  // Checked after finish() so that a failure can print all lines of the run.
  ASSERT_TRUE(ready) << json(run.lines).dump();
  // The first answer, the one once ready, and the two after it (the wait for the ready one may
  // have asked more than once).
  auto asked = askedResults(run);
  ASSERT_GE(asked.size(), 4u);
  // Reduced to four fixed places so the checks below can use indexes 0 to 3 however often the wait
  // asked. The braced list copies its elements before the assignment replaces the vector they come
  // from.
  asked = {asked.front(), (*ready)["result"], asked[asked.size() - 2], asked.back()};
  EXPECT_EQ(asked[0]["rates"], json::array());
  EXPECT_EQ(asked[0]["outputsAttached"], 0);
  // A speed of 3.0 was requested, but the item cannot play fast forward, so 2.0 is what reaches
  // the media layer, and once only.
  EXPECT_EQ(asked[1]["rates"], json::array({2.0}));
  EXPECT_EQ(asked[1]["outputsAttached"], 1);
  EXPECT_EQ(asked[1]["outputSettings"]["PixelFormatType"], 1111970369);
  ASSERT_EQ(asked[1]["compositions"].size(), 1u);
  const auto& composition = asked[1]["compositions"][0];
  EXPECT_EQ(composition["renderWidth"], 1080.0);
  EXPECT_EQ(composition["renderHeight"], 1920.0);
  // The script's matrix maps (x, y) to (-y, x), so a 1920x1080 picture lands at x from -1080 to 0.
  // The player adds 1080 to the horizontal offset, which moves it to 0 to 1080, inside the render
  // size.
  EXPECT_EQ(composition["transform"], json::array({0.0, 1.0, -1.0, 0.0, 1080.0, 0.0}));

  // 1.7 is limited to 1.0, -0.2 is limited to 0.0, and null reads as 0.0. The text and the empty
  // list are refused and do not reach the double, hence three volumes for five replies.
  EXPECT_EQ(asked[2]["volumes"], json::array({1.0, 0.0, 0.0}));
  auto volumeReplies = replies(run, kInstance + "setVolume.1");
  ASSERT_EQ(volumeReplies.size(), 5u);
  EXPECT_EQ(volumeReplies[3][0], "invalid-arguments");
  EXPECT_EQ(volumeReplies[4][0], "invalid-arguments");
  // 5000 ms is the full duration, and a seek to the very end is asked with a tolerance of 1 ms on
  // both sides. A seek to 1200 ms, inside the clip, is asked exactly.
  EXPECT_EQ(asked[2]["seeks"],
            json::array({{{"timeMs", 5000}, {"toleranceBeforeMs", 1}, {"toleranceAfterMs", 1}},
                         {{"timeMs", 1200}, {"toleranceBeforeMs", 0}, {"toleranceAfterMs", 0}}}));
  // The seeks were answered only after the double completed them.
  std::size_t completedAt = 0, firstSeekReply = 0;
  // 0 stands for "not found yet", so each index keeps its first match. If no seek was answered,
  // the comparison below fails because nothing is less than 0.
  for (std::size_t i = 0; i < run.lines.size(); ++i) {
    if (run.lines[i].value("method", "") == "completeSeeks" && !completedAt) completedAt = i;
    if (run.lines[i].value("channel", "") == kInstance + "seekTo.1" && !firstSeekReply)
      firstSeekReply = i;
  }
  EXPECT_LT(completedAt, firstSeekReply);
  // The first seek is answered too, although the second was asked before it had finished.
  EXPECT_EQ(replies(run, kInstance + "seekTo.1").size(), 2u);

  auto audio = replies(run, kInstance + "getAudioTracks.1");
  ASSERT_EQ(audio.size(), 2u);
  // The fields are index, name, language, whether selected, and title. Tracks -1 and 2 lie outside
  // the two that exist, so the first list still shows track 0 selected.
  EXPECT_EQ(audio[0][0][0], (json{{"$ext", 129}, {"value", {0, "English", "en", true, "Main"}}}));
  EXPECT_EQ(audio[0][0][1],
            (json{{"$ext", 129}, {"value", {1, "Français", "fr", false, nullptr}}}));
  EXPECT_EQ(audio[1][0][1]["value"][3], true);
  // The two out-of-range selections were dropped before they reached the double.
  EXPECT_EQ(asked[3]["audioSelections"], json::array({1}));

  auto video = replies(run, kInstance + "getVideoTracks.1");
  ASSERT_EQ(video.size(), 2u);
  // The name "1080p" comes from the height and "hevc" from the codec "hvc1". A requested rate
  // selects a variant when it lies near that variant's peak: 1850000 is 150000 below 2000000 and
  // selects it, 1790000 is 210000 below and does not.
  const json selectedVariant = {{"$ext", 130},
                                {"value", {0, "1080p", 2000000, 1920, 1080, 30.0, "hevc", true}}};
  // What the script leaves out of a variant is reported as null, not as zero; the bit rate alone
  // is known here.
  const json bareVariant = {
      {"$ext", 130}, {"value", {1, nullptr, 500000, nullptr, nullptr, nullptr, nullptr, false}}};
  EXPECT_EQ(video[0],
            json::array({{{"$ext", 132},
                          {"value", {nullptr, json::array({selectedVariant, bareVariant})}}}}));
  // The path leads through the reply's typed value to its list of variants, then to field 7 of the
  // first one, the selected flag.
  EXPECT_EQ(video[1][0]["value"][1][0]["value"][7], false);

  EXPECT_EQ(replies(run, kInstance + "dispose.1"), std::vector<json>{json::array({nullptr})});
  // The first play was answered by the player. The second came after dispose, when the channel had
  // no handler left, which the peer reports as an empty reply.
  auto plays = run.withOp("reply", kInstance + "play.1");
  ASSERT_EQ(plays.size(), 2u);
  EXPECT_EQ(plays[1].value("empty", false), true) << plays[1];
  auto stats = statsResults(run);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["registered"], false);
  EXPECT_EQ(asked.back()["liveItems"], 1);  // the last "asked" came before dispose
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
}

// Three players share one address. The first two must be gone after "initialize": their channels
// fall silent, the texture is unregistered and the items are released. The third is created
// afterwards to show that the plugin still works.
TEST(VideoPlayerEndToEndTest, InitializeDisposesEveryPlayerAndVideoTracksNeedVersion12) {
  Host host(videoHost({{"LUMORA_OS_VERSION", "11.0"}}));
  const std::string uri = "file:///clips/old.mp4";
  auto run = runPeer(host, {
                               create("createForTextureView", uri),
                               create("createForPlatformView", uri),
                               call("getVideoTracks", 2),
                               send(kApi + "initialize", json::array()),
                               call("play", 1),
                               call("play", 2),
                               textureStats(1),
                               create("createForPlatformView", uri),
                               media("asked", {{"uri", uri}}),
                           });
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  // On version 11.0 the answer is a successful null, neither an error nor an empty list.
  EXPECT_EQ(replies(run, kInstance + "getVideoTracks.2"),
            std::vector<json>{json::array({nullptr})});
  EXPECT_EQ(replies(run, kApi + "initialize"), std::vector<json>{json::array({nullptr})});
  for (const char* channel : {"play.1", "play.2"}) {
    auto lines = run.withOp("reply", kInstance + channel);
    ASSERT_EQ(lines.size(), 1u) << channel;
    EXPECT_EQ(lines[0].value("empty", false), true) << channel;
  }
  ASSERT_EQ(statsResults(run).size(), 1u);
  EXPECT_EQ(statsResults(run)[0]["registered"], false);
  // Identifiers continue after "initialize".
  EXPECT_EQ(replies(run, kApi + "createForPlatformView"),
            (std::vector<json>{json::array({2}), json::array({3})}));
  auto asked = askedResults(run);
  ASSERT_EQ(asked.size(), 1u);
  // The double's counts confirm that the first two players were really let go: two items released,
  // and the one live player is the third.
  EXPECT_EQ(asked[0]["itemsReleased"], 2);
  EXPECT_EQ(asked[0]["livePlayers"], 1);
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
}

// Frame delivery is checked on two system versions. Each pass starts its own host, so player and
// texture identifiers begin at 1 again and can be written as constants.
TEST(VideoPlayerEndToEndTest, TextureFramesFlowWhilePlayingAndStopAfterPause) {
  for (const char* version : {"13.6", "14.0"}) {
    SCOPED_TRACE(version);
    Host host(videoHost({{"LUMORA_OS_VERSION", version}}));
    const std::string uri = "file:///clips/frames.mp4";
    PeerSession peer(host);
    for (const json& command :
         {media(
              "script",
              {{"uri", uri}, {"width", 32}, {"height", 18}, {"color", json::array({10, 20, 30})}}),
          create("createForTextureView", uri), call("play", 1)})
      ASSERT_TRUE(peer.write(command));
    // Frames flow while it plays: the engine holds one, then pulls more. The first frame is
    // waited for itself: the count of pulls says nothing of whether one gave a frame.
    const auto pulled = [](const json& line) {
      return line["result"].value("framesPulled", std::int64_t{0});
    };
    const auto stats = resultOf("lumora_test/engine", "textureStats");
    // A missing key reads as null through the default, so the wait goes on until width, height and
    // a pixel have all been reported.
    const auto first = peer.askUntil(textureStats(1), stats, [](const json& line) {
      const json& result = line["result"];
      return !result.value("width", json()).is_null() &&
             !result.value("height", json()).is_null() &&
             !result.value("firstPixel", json()).is_null();
    });
    // A wait that ran out counts as 0 pulls here, so the sequence can go on. The missing value is
    // asserted after finish(), where the lines can be printed.
    const std::int64_t firstPulled = first ? pulled(*first) : 0;
    const auto more = peer.askUntil(textureStats(1), stats,
                                    [&](const json& line) { return pulled(line) > firstPulled; });
    // None once paused: the pulls under way end and none follows, so the count comes to stand
    // still. Each try reads it, leaves a moment in which no pull may come, and reads it again; a
    // pull that was still under way when the try began (its thread descheduled on a busy
    // machine) sends it round again. A player that goes on pulling never stands still.
    ASSERT_TRUE(peer.write(call("pause", 1)));
    std::optional<json> paused, later;
    // This bounds the loop. If the count is still rising when the time is up, the loop ends with
    // unequal readings and the comparison after finish() fails.
    const auto deadline = platform::testing::patienceDeadline(kPatienceSeconds);
    do {
      ASSERT_TRUE(peer.write(textureStats(1)));
      paused = peer.readUntil(stats);
      ASSERT_TRUE(peer.write(sleepMs(400)));
      ASSERT_TRUE(peer.write(textureStats(1)));
      later = peer.readUntil(stats);
    } while (paused && later && pulled(*later) != pulled(*paused) &&
             std::chrono::steady_clock::now() < deadline);
    const PeerRun run = peer.finish();
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    auto texture = replies(run, kApi + "createForTextureView");
    ASSERT_EQ(texture.size(), 1u);
    // textureStats(1) above was sent without reading the creation reply, so this confirms that 1
    // was the right texture.
    ASSERT_EQ(texture[0][0]["value"][1], 1) << "the first texture of the host";
    ASSERT_TRUE(first && more && paused && later) << json(run.lines).dump();
    EXPECT_GT(pulled(*first), 0) << *first;
    EXPECT_EQ((*first)["result"]["width"], 32);
    EXPECT_EQ((*first)["result"]["height"], 18);
    // The scripted colour comes back in the order it was given, with a full alpha of 255 added.
    EXPECT_EQ((*first)["result"]["firstPixel"], json::array({10, 20, 30, 255}));
    EXPECT_GT(pulled(*more), pulled(*first));
    EXPECT_EQ(pulled(*later), pulled(*paused)) << "pulls after pause";
    EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
  }
}

}  // namespace
}  // namespace lumora::e2e
