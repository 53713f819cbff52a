// The web view bridge's instance manager through the test host: native objects announced by the
// test plugin's simulated engine, released by the application, dying and being reported.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_harness.h"

namespace lumora::e2e {
namespace {

using nlohmann::json;

const std::string kPrefix = "dev.flutter.pigeon.webview_flutter_wkwebview.";
// This channel is used in both directions: the application sends it to release an object, and the
// host sends it to report that an object has died. Lines with "reply" answer the first kind, lines
// with "incoming" are the second.
const std::string kRemove = kPrefix + "PigeonInternalInstanceManager.removeStrongReference";
const std::string kNewObject = kPrefix + "NSObject.pigeon_newInstance";

HostOptions testHost() {
  HostOptions options;
  options.executable = testHostExecutable();
  return options;
}

json engine(const std::string& method, json args = nullptr) {
  return json{
      {"op", "invoke"}, {"channel", "lumora_test/webkit"}, {"method", method}, {"args", args}};
}
// Takes the full channel name, so callers add kPrefix themselves.
json send(const std::string& channel, json message) {
  return json{{"op", "send"}, {"channel", channel}, {"message", message}};
}

std::vector<json> messages(const PeerRun& run, const std::string& channel) {
  std::vector<json> out;
  for (const auto& line : run.withOp("incoming", channel))
    out.push_back(line["message"]);
  return out;
}

// Two objects are announced as 65536 and 65537. The first is released and dropped, and its death
// is reported. After "clear" the second is dropped without a report, and the next object gets
// 65536 again.
TEST(WebViewE2E, AnnouncedObjectsAreReleasedAndReportedOnceAndClearRestartsNumbering) {
  Host host(testHost());
  auto run =
      runPeer(host, {
                        {{"op", "answer"}, {"prefix", kPrefix}, {"reply", json::array({nullptr})}},
                        engine("announce"),
                        engine("announce"),
                        send(kRemove, {65536}),
                        engine("dropNative", {{"identifier", 65536}}),
                        {{"op", "await"},
                         {"channel", kRemove},
                         {"count", 1},
                         {"timeoutMs", patienceMilliseconds()}},
                        send(kPrefix + "PigeonInternalInstanceManager.clear", nullptr),
                        engine("dropNative", {{"identifier", 65537}}),
                        engine("announce"),
                        send(kRemove, {424242}),
                        send(kRemove, {"x"}),
                        engine("describe", {{"identifier", 65536}}),
                    });
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  auto results = run.withOp("result", "lumora_test/webkit");
  // One result for each engine call: 0 and 1 are the first announcements, 2 and 3 the two drops, 4
  // the announcement after "clear" and 5 the description.
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[0]["result"], 65536);
  EXPECT_EQ(results[1]["result"], 65537);
  EXPECT_EQ(results[4]["result"], 65536);  // numbering restarted after "clear"
  // The earlier release of 65536 was for the object that had the number before "clear"; the new
  // holder is still registered and kept.
  EXPECT_EQ(results[5]["result"]["registered"], true);
  EXPECT_EQ(results[5]["result"]["keptNatively"], true);
  EXPECT_EQ(messages(run, kNewObject), (std::vector<json>{{65536}, {65537}, {65536}}));
  // One report, for the object that died before "clear"; none for the one after it.
  EXPECT_EQ(messages(run, kRemove), std::vector<json>{{65536}});
  EXPECT_EQ(run.withOp("awaited").size(), 1u);
  auto replies = run.withOp("reply", kRemove);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]["reply"], json::array({nullptr}));
  // Releasing 424242, which was never announced, succeeds like a real release; only the argument
  // of the wrong type is an error.
  EXPECT_EQ(replies[1]["reply"], json::array({nullptr}));
  EXPECT_EQ(replies[2]["reply"][0], "invalid-arguments");
}

// The two death reports get replies of a wrong shape, ["a", "b"] and an empty list. The calls that
// follow then show that the host still works.
TEST(WebViewE2E, MalformedRepliesIgnoredCallsAndMissingDelegatesLeaveTheHostServing) {
  Host host(testHost());
  auto run =
      runPeer(host, {
                        {{"op", "answer"}, {"prefix", kPrefix}, {"reply", json::array({nullptr})}},
                        {{"op", "answer"},
                         {"channel", kRemove},
                         {"replies", json::array({json::array({"a", "b"}), json::array()})}},
                        engine("announce"),
                        engine("announce"),
                        send(kRemove, {65536}),
                        send(kRemove, {65537}),
                        engine("dropNative", {{"identifier", 65536}}),
                        engine("dropNative", {{"identifier", 65537}}),
                        {{"op", "await"},
                         {"channel", kRemove},
                         {"count", 2},
                         {"timeoutMs", patienceMilliseconds()}},
                        engine("ignoreCallsToDart", {{"flag", true}}),
                        engine("announce"),
                        // Every interface has a native side now: a method no interface has.
                        send(kPrefix + "SecTrust.noSuchMethod", {1}),
                        send(kRemove, {1}),
                    });
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(messages(run, kRemove), (std::vector<json>{{65536}, {65537}}));
  EXPECT_EQ(messages(run, kNewObject), (std::vector<json>{{65536}, {65537}}));
  auto results = run.withOp("result", "lumora_test/webkit");
  // Two announcements, two drops, the flag and a last announcement make six, so index 5 is the one
  // made while calls are ignored.
  ASSERT_EQ(results.size(), 6u);
  EXPECT_TRUE(results[5]["result"].is_null());  // nothing announced while ignoring
  auto missing = run.withOp("reply", kPrefix + "SecTrust.noSuchMethod");
  ASSERT_EQ(missing.size(), 1u);
  // An unknown method gets an empty reply, which differs from an error list.
  EXPECT_EQ(missing[0].value("empty", false), true);
  auto last = run.withOp("reply", kRemove);
  ASSERT_FALSE(last.empty());
  // The last command releases an identifier that was never announced, and its normal reply shows
  // that the host is still answering.
  EXPECT_EQ(last.back()["reply"], json::array({nullptr}));
  EXPECT_FALSE(host.logHasSanitizerReport());
}

// Identifiers learned at run time: the test drives one lumora-peer line by line, using the
// identifier of an announcement and the id of a held message it has just read.
TEST(WebViewE2E, AnInteractiveSessionUsesIdentifiersLearnedAtRunTime) {
  Host host(testHost());
  PeerSession peer(host);
  peer.write({{"op", "answer"}, {"prefix", kPrefix}, {"reply", json::array({nullptr})}});
  // Holding this one channel, despite the catch-all before it, lets the test read the
  // announcement's incomingId and answer it itself.
  peer.write({{"op", "answer"}, {"channel", kNewObject}, {"hold", true}});
  peer.write(engine("announce"));
  auto held = peer.readOp("incoming", kNewObject);
  ASSERT_TRUE(held) << peer.finish().errors;
  const json identifier = (*held)["message"][0];
  EXPECT_GE(identifier.get<std::int64_t>(), 65536);
  peer.write(
      {{"op", "reply"}, {"incomingId", (*held)["incomingId"]}, {"reply", json::array({nullptr})}});
  auto announced = peer.readOp("result", "lumora_test/webkit");
  ASSERT_TRUE(announced);
  EXPECT_EQ((*announced)["result"], identifier);

  // The application lets go first, then the engine drops its object; the report is expected once
  // both have happened.
  peer.write(send(kRemove, json::array({identifier})));
  peer.write(engine("dropNative", {{"identifier", identifier}}));
  auto report = peer.readOp("incoming", kRemove);
  ASSERT_TRUE(report) << "no removeStrongReference for " << identifier;
  EXPECT_EQ((*report)["message"], json::array({identifier}));
  // Nothing else is reported within the deadline.
  EXPECT_FALSE(peer.readOp("incoming", kRemove, 0.3));

  // Ends the session and returns all it recorded, so the exit code and the number of announcements
  // can be checked over the whole run.
  auto run = peer.finish();
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.withOp("incoming", kNewObject).size(), 1u);
  EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
}

}  // namespace
}  // namespace lumora::e2e
