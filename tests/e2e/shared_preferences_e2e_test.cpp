// The preferences plugin's two interfaces through the real host and lumora-peer.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "platform/foundation/property_list.h"
#include "platform/foundation/testing/expanding_property_list_for_testing.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "tests/e2e/e2e_harness.h"

namespace lumora::e2e {
namespace {

using nlohmann::json;

// Checks that preferences written through either of the plugin's two interfaces are stored, read
// back, filtered, cleared and kept across a restart, and that bad suite names, values and files
// are refused. Every test starts a host and hands a peer run a list of JSON commands; the reply
// lines are then found by the id given to each command. Replies are lists, with one entry for a
// success and three for an error, so a refused call still leaves the peer's exit code at 0.
// Commands build on the ones before them, so their order matters.
std::string channel(const std::string& api, const std::string& method) {
  return "dev.flutter.pigeon.shared_preferences_foundation." + api + "." + method;
}

// The options record travels under its plugin type byte.
json options(json suite = nullptr) {
  // The inner braces make the record a list with the suite as its one field. A null suite selects
  // the application's own preferences.
  return json{{"$ext", 129}, {"value", {std::move(suite)}}};
}

// Arguments are positional and end with the options record: key, value, options for "set", and
// allow list, options for "getAll", "getKeys" and "clear", where a null allow list means all keys.
json current(const std::string& method, json arguments, const std::string& id) {
  return json{{"op", "send"},
              {"channel", channel("UserDefaultsApi", method)},
              {"message", std::move(arguments)},
              {"id", id}};
}

// These calls carry no options record and so cannot name a suite; "getAll" and "clear" choose
// their keys by a prefix plus an optional allow list.
json legacy(const std::string& method, json arguments, const std::string& id) {
  return json{{"op", "send"},
              {"channel", channel("LegacyUserDefaultsApi", method)},
              {"message", std::move(arguments)},
              {"id", id}};
}

// The reply list of the command with `id`.
json replyOf(const PeerRun& run, const std::string& id) {
  // The first line with a matching id wins. Lines without an id read as "" here and are passed
  // over.
  for (const auto& line : run.lines) {
    if (line.value("id", "") == id) return line.value("reply", json());
  }
  // This failure does not stop the test, and the caller goes on with null, so code that indexes
  // into a reply has to check its size first.
  ADD_FAILURE() << "no reply for " << id << " in " << json(run.lines).dump();
  return json();
}

// A bad exit code is recorded but the run is still returned, so the expectations on single replies
// can show which command went wrong.
PeerRun runOk(const Host& host, const std::vector<json>& commands) {
  PeerRun r = runPeer(host, commands);
  EXPECT_EQ(r.exitCode, 0) << r.errors << "\n" << host.log();
  return r;
}

TEST(SharedPreferencesEndToEndTest, CurrentInterfaceWithAndWithoutSuite) {
  Host host;
  // Null and a named suite must give the same answers. Both passes use one host, and the first
  // clears what it stored before the second begins.
  for (json suite : {json(nullptr), json("group.lumora.shared")}) {
    SCOPED_TRACE(suite.dump());
    PeerRun r =
        runOk(host, {
                        current("set", {"flutter.name", "Ada", options(suite)}, "setName"),
                        current("set", {"flutter.count", 3, options(suite)}, "setCount"),
                        current("set", {"flutter.tags", {"a", "b"}, options(suite)}, "setTags"),
                        current("set", {"other", 2.5, options(suite)}, "setOther"),
                        current("getValue", {"flutter.count", options(suite)}, "getValue"),
                        current("getValue", {"missing", options(suite)}, "getMissing"),
                        current("getAll", {nullptr, options(suite)}, "getAll"),
                        current("getAll", {{"flutter.name", "nope"}, options(suite)}, "getAllowed"),
                        current("getKeys", {{"flutter.name", "other"}, options(suite)}, "getKeys"),
                        current("clear", {{"flutter.name"}, options(suite)}, "clearSome"),
                        current("getKeys", {nullptr, options(suite)}, "keysAfterClear"),
                        current("clear", {nullptr, options(suite)}, "clearAll"),
                        current("getAll", {nullptr, options(suite)}, "empty"),
                    });
    EXPECT_EQ(replyOf(r, "setName"), json::array({nullptr}));
    EXPECT_EQ(replyOf(r, "getValue"), json::array({3}));
    // A key that was never set is not an error: it answers a list holding null.
    EXPECT_EQ(replyOf(r, "getMissing"), json::array({nullptr}));
    // The innermost pairs become one JSON object, and json::array wraps it as the single entry of
    // the reply.
    EXPECT_EQ(replyOf(r, "getAll"), json::array({{{"flutter.count", 3},
                                                  {"flutter.name", "Ada"},
                                                  {"flutter.tags", {"a", "b"}},
                                                  {"other", 2.5}}}));
    // "nope" is on the allow list but was never stored, so it is left out rather than returned as
    // null.
    EXPECT_EQ(replyOf(r, "getAllowed"), json::array({{{"flutter.name", "Ada"}}}));
    // json::array is needed here: in plain braces the JSON library would read the two names as a
    // key and its value and build an object.
    EXPECT_EQ(replyOf(r, "getKeys"), json::array({{"flutter.name", "other"}}));
    // Only the listed "flutter.name" was cleared. Lists compare in order, so the keys must also
    // come back sorted.
    EXPECT_EQ(replyOf(r, "keysAfterClear"),
              json::array({{"flutter.count", "flutter.tags", "other"}}));
    EXPECT_EQ(replyOf(r, "empty"), json::array({json::object()}));
  }
}

TEST(SharedPreferencesEndToEndTest, LegacyInterfaceByPrefixAndAllowList) {
  Host host;
  PeerRun r =
      runOk(host, {
                      legacy("setBool", {"flutter.on", true}, "b"),
                      legacy("setDouble", {"flutter.ratio", 0.25}, "d"),
                      legacy("setValue", {"flutter.list", {"x"}}, "v"),
                      legacy("setValue", {"app.other", "kept"}, "o"),
                      legacy("getAll", {"flutter.", nullptr}, "all"),
                      legacy("getAll", {"flutter.", {"flutter.on", "app.other"}}, "allowed"),
                      legacy("remove", {"flutter.list"}, "remove"),
                      legacy("clear", {"flutter.", nullptr}, "clear"),
                      legacy("getAll", {"", nullptr}, "left"),
                      // The legacy interface works on the application's own preferences, as "set"
                      // without a suite does.
                      current("getValue", {"app.other", options()}, "sameDomain"),
                  });
  EXPECT_EQ(
      replyOf(r, "all"),
      json::array({{{"flutter.list", {"x"}}, {"flutter.on", true}, {"flutter.ratio", 0.25}}}));
  // A key needs both the prefix and a place on the allow list: "app.other" is listed but lacks the
  // prefix, and "flutter.ratio" has the prefix but is not listed.
  EXPECT_EQ(replyOf(r, "allowed"), json::array({{{"flutter.on", true}}}));
  EXPECT_EQ(replyOf(r, "remove"), json::array({nullptr}));
  EXPECT_EQ(replyOf(r, "clear"), json::array({true}));
  // An empty prefix matches every key, so this also shows that the clear took all "flutter." keys
  // and nothing else.
  EXPECT_EQ(replyOf(r, "left"), json::array({{{"app.other", "kept"}}}));
  EXPECT_EQ(replyOf(r, "sameDomain"), json::array({"kept"}));
}

TEST(SharedPreferencesEndToEndTest, ValuesSurviveAHostRestart) {
  Host first;
  runOk(first, {
                   current("set", {"flutter.token", "abc", options()}, "app"),
                   current("set", {"flutter.level", 7, options("group.lumora.shared")}, "suite"),
                   legacy("setBool", {"flutter.flag", true}, "legacy"),
               });
  // The host must have ended cleanly before its files are read again, so a failure here stops the
  // test.
  ASSERT_EQ(first.stop(SIGTERM), 0) << first.log();

  // LUMORA_HOME points the second host at the first one's home directory, which is how it finds
  // the stored values.
  Host second(HostOptions{hostExecutable(), {}, {{"LUMORA_HOME", first.home().string()}}});
  PeerRun r = runOk(
      second, {
                  current("getAll", {nullptr, options()}, "app"),
                  current("getValue", {"flutter.level", options("group.lumora.shared")}, "suite"),
              });
  // "flutter.level" must be absent, because it was written to the suite, while the legacy flag
  // sits beside the value set without a suite.
  EXPECT_EQ(replyOf(r, "app"), json::array({{{"flutter.flag", true}, {"flutter.token", "abc"}}}));
  EXPECT_EQ(replyOf(r, "suite"), json::array({7}));
}

TEST(SharedPreferencesEndToEndTest, RefusedSuiteAndUnstorableValuesAreErrorsThatStoreNothing) {
  Host host;
  // The three unstorable values all go to key "k" of the application's own preferences, so one
  // closing "getAll" shows whether any of them was stored.
  PeerRun r = runOk(host, {
                              current("set", {"k", 1, options("bad/suite")}, "badSuite"),
                              current("getAll", {nullptr, options("bad/suite")}, "badSuiteRead"),
                              current("set", {"k", {{"$uint8", "0102"}}, options()}, "typedData"),
                              legacy("setValue", {"k", {"a", nullptr}}, "nullInList"),
                              current("set", {"k", {{"$map", {{1, "x"}}}}, options()}, "intKeys"),
                              current("getAll", {nullptr, options()}, "nothing"),
                          });
  const json argumentError =
      json::array({"Argument Error", "The provided Suite Name 'bad/suite' does not exist", ""});
  EXPECT_EQ(replyOf(r, "badSuite"), argumentError);
  EXPECT_EQ(replyOf(r, "badSuiteRead"), argumentError);
  for (const char* id : {"typedData", "nullInList", "intKeys"}) {
    SCOPED_TRACE(id);
    json reply = replyOf(r, id);
    // Stops before the entries are read, since taking a string from a null reply would throw.
    ASSERT_EQ(reply.size(), 3u) << reply.dump();
    EXPECT_EQ(reply[0], "invalid-arguments");
    EXPECT_NE(reply[1].get<std::string>().find("'k'"), std::string::npos);
  }
  EXPECT_EQ(replyOf(r, "nothing"), json::array({json::object()}));
}

// The largest resident size the process has had, in bytes.
long peakResidentBytes(pid_t pid) {
  // If the process is gone the file does not open, the loop never runs and the result is -1.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number follows the six characters of the label and is in kilobytes: "VmHWM: 2048 kB"
    // gives 2048 * 1024 = 2097152.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return -1;
}

// The application's domain file holds 13 KB of shared references that read as copies would
// take about 10^21 bytes. The host must refuse it within bounded memory, set it aside, and
// keep serving; a host reading a plain file of the same size is the baseline.
TEST(SharedPreferencesEndToEndTest, AnExpandingPreferencesFileIsRefusedWithinBoundedMemory) {
  const platform::Bytes bomb = platform::expandingPropertyListForTesting("flutter.bomb");
  ASSERT_LT(bomb.size(), 14000u);
  platform::ValueMap plain;
  // 130 values of 80 characters make 10400 bytes before keys, which brings the plain file close to
  // the size of the other one.
  for (int i = 0; i < 130; ++i)
    plain[platform::Value("flutter.k" + std::to_string(i))] = std::string(80, 'x');
  const platform::Bytes plainData =
      *platform::dataFromPropertyList(platform::Value(plain), platform::PropertyListFormat::Binary);

  long peak[2] = {0, 0};
  // Pass 0 measures the plain file and pass 1 the expanding one. Each needs its own host, because
  // a process's peak never goes down again.
  for (int withBomb = 0; withBomb < 2; ++withBomb) {
    platform::ScratchDirForTesting home;
    std::filesystem::create_directories(home / "Preferences");
    const std::string file = home / "Preferences/com.lumora.host.plist";
    const platform::Bytes& data = withBomb ? bomb : plainData;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // host starts.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    Host host(HostOptions{hostExecutable(), {}, {{"LUMORA_HOME", home.path()}}});
    PeerRun r = runOk(host, {
                                current("getAll", {nullptr, options()}, "all"),
                                current("set", {"flutter.after", 1, options()}, "set"),
                                current("getValue", {"flutter.after", options()}, "get"),
                            });
    // Has to be read while the host still runs and after it has answered, so that the peak
    // includes loading the file.
    peak[withBomb] = peakResidentBytes(host.pid());
    ASSERT_GT(peak[withBomb], 0);
    EXPECT_EQ(replyOf(r, "get"), json::array({1}));
    if (withBomb) {
      // The refused file reads as empty preferences, and the "set" and "get" after it still work.
      EXPECT_EQ(replyOf(r, "all"), json::array({json::object()}));
      EXPECT_EQ(host.awaitLogLines("is damaged", 1).size(), 1u) << host.log();
      EXPECT_TRUE(std::filesystem::exists(file + ".damaged"));
    } else {
      // "getAll" ran before "set", so the count is 130 and not 131.
      EXPECT_EQ(replyOf(r, "all")[0].size(), 130u);
    }
    EXPECT_FALSE(host.logHasSanitizerReport()) << host.log();
  }
  // Taking the difference cancels what any host uses. The allowance is 64 * 1048576 = 67108864
  // bytes.
  EXPECT_LT(peak[1] - peak[0], 64l << 20)
      << "baseline " << peak[0] << ", with the file " << peak[1];
}

TEST(SharedPreferencesEndToEndTest, AValuePastTheSizeLimitIsRefusedAndNothingIsStored) {
  Host host;
  // 2 << 20 is 2097152 characters.
  const std::string huge(2 << 20, 'x');
  PeerRun r = runOk(host, {
                              current("set", {"flutter.big", huge, options()}, "current"),
                              legacy("setValue", {"flutter.big", huge}, "legacy"),
                              current("getAll", {nullptr, options()}, "nothing"),
                          });
  for (const char* id : {"current", "legacy"}) {
    json reply = replyOf(r, id);
    // The printed reply is cut to 200 characters, as it could otherwise hold the whole huge value.
    ASSERT_EQ(reply.size(), 3u) << reply.dump().substr(0, 200);
    EXPECT_EQ(reply[0], "invalid-arguments");
    EXPECT_NE(reply[1].get<std::string>().find("limit"), std::string::npos);
  }
  EXPECT_EQ(replyOf(r, "nothing"), json::array({json::object()}));
}

}  // namespace
}  // namespace lumora::e2e
