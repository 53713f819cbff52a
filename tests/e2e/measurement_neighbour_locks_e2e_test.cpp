// Another process on the state root holding one of its locks. One stopped with Ctrl-Z or SIGSTOP
// in the middle of its own write holds the host for no longer than the lock's short bound: it
// starts, answers, stores what it is given and ends within the exit's bound all the same, saying
// at debug level why it went on without the lock, and what it gave up on is done once the lock
// goes, or at the next start: never lost, never twice. One at work holds neither the main loop nor
// the exit past the short bound either; only background work waits for it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "platform/foundation/file_manager.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/testing/lock_holder_for_testing.h"
#include "tests/e2e/measurement_fixture.h"
#include "zevevidi/installations/testing/installations_test_support.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using installations_testing::FakeInstallationsService;
using nlohmann::json;
using platform::LockHolderForTesting;

constexpr const char* kBundleID = "com.example.locks";
constexpr const char* kExitPreferencesLine =
    "preferences changes not written before the exit, as another process held the preferences "
    "folder's lock: ";

json setGreeting(const std::string& value) {
  return {{"op", "send"},
          {"channel", "dev.flutter.pigeon.shared_preferences_foundation.UserDefaultsApi.set"},
          {"message", {"greeting", value, {{"$ext", 129}, {"value", {nullptr}}}}}};
}

// A call of the test host's installations channel: "installationID" answers the installation
// identifier; "installationAuthToken" its token, registering it first when it is not.
json installationsCall(const std::string& method, json message) {
  return {{"op", "send"},
          {"channel", "dev.flutter.pigeon.lumora_test.LumoraTestHostApi." + method},
          {"message", std::move(message)}};
}

class MeasurementNeighbourLocksEndToEndTest : public MeasurementHostTest {
 protected:
  MeasurementNeighbourLocksEndToEndTest() : MeasurementHostTest(kBundleID) {
    EXPECT_TRUE(installations_.started());
    installations_.answer(
        FakeInstallationsService::Kind::Create,
        {{200,
          R"({"refreshToken":"refresh-1","authToken":{"token":"token-1","expiresIn":"604800s"}})"}});
  }

  // The test host (its guard of the main loop on) on `home_`, in debug mode, its uploads going
  // nowhere (the events stay in the database) and its installation registered with the fake
  // service.
  void start() {
    startHost({.executable = testHostExecutable(),
               .debug = true,
               .measurementURL = "http://127.0.0.1:9",
               .environment = {{"LUMORA_INSTALLATIONS_URL", installations_.baseURL()}}});
  }
  std::size_t registrations() const {
    return installations_.requestCount(FakeInstallationsService::Kind::Create);
  }
  // The installation identifier answered, or "" (with the reply in the failure) when none is.
  std::string installationID() {
    const auto answered = replies({installationsCall("installationID", {nullptr})});
    if (answered.size() == 1 && answered[0].is_array() && answered[0].size() == 1 &&
        answered[0][0].is_string()) {
      return answered[0][0];
    }
    ADD_FAILURE() << (answered.empty() ? json() : answered[0]).dump() << "\n" << hostLog();
    return "";
  }
  // Stops the host, which must end within the exit's bound, having said nothing of a bound met.
  void stopWithinTheExitsBound() {
    const auto start = std::chrono::steady_clock::now();
    stopHost();  // expects exit status 0 and no sanitizer report
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took.count(), exitBoundAsSeen()) << hostLog();
    EXPECT_FALSE(logged(kExitBoundLine)) << hostLog();
  }

  FakeInstallationsService installations_;
};

TEST_F(MeasurementNeighbourLocksEndToEndTest, AStoppedNeighbourHoldsNoStartNoEventAndNoExit) {
  struct Row {
    const char* name;
    const char* item;  // under the state root: a folder (locked itself) or a file
    const char* said;  // the debug line that says why the host went on without it
  };
  const Row rows[] = {
      {"the identity folder", "Application Support/Ziriza", "I-ACS023319"},
      {"the preferences folder", "Preferences", "the changes are held and written once it is free"},
      {"the installations folder", "Keychains", "I-FIS002005"},
      {"the keychain", "Keychains/keychain.lock", "I-FIS002006"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home_);
    const fs::path item = home_ / row.item;
    fs::create_directories(std::string(row.item).ends_with(".lock") ? item.parent_path() : item);
    const std::size_t registeredBefore = registrations();
    auto neighbour = std::make_unique<LockHolderForTesting>(item.string(),
                                                            LockHolderForTesting::State::kStopped);
    ASSERT_TRUE(neighbour->held());

    start();
    // A preferences write of the application, through its channel.
    const auto answered =
        replies({analyticsCall("getAppInstanceId", json::array()),
                 logEventCall("beside_a_lock", {{"n", 1}}), setGreeting("hello")});
    ASSERT_EQ(answered.size(), 3u);
    EXPECT_TRUE(answered[0].is_array() && answered[0].size() == 1 && answered[0][0].is_string())
        << answered[0].dump() << "\n"
        << hostLog();
    // Held in memory while the preferences folder's lock is held, written otherwise: answered as
    // written either way.
    const bool preferencesHeld = std::string(row.item) == "Preferences";
    EXPECT_EQ(answered[2], json::array({nullptr})) << answered[2].dump();
    waitForEvent("beside_a_lock");
    EXPECT_TRUE(awaitLogged(row.said)) << hostLog();
    if (preferencesHeld) {
      EXPECT_TRUE(awaitLogged("(pid " + std::to_string(neighbour->pid()) +
                              ", stopped) has held it for over"))
          << hostLog();
    }
    // A keychain the neighbour held at the start is read once it lets go: the installation is
    // made then, and registered.
    if (std::string(row.item).ends_with(".lock")) neighbour->letGo();
    EXPECT_TRUE(waitUntil([&] { return registrations() == registeredBefore + 1; })) << hostLog();
    // The service has the request, but the host may not have stored its answer yet (an ending
    // cancels a registration under way, and the next start sends it again): the token is
    // answered once it is stored.
    const auto stored = replies({installationsCall("installationAuthToken", {nullptr, false})});
    EXPECT_TRUE(contains(stored.at(0).dump(), "token-1")) << stored.at(0).dump() << "\n"
                                                          << hostLog();
    const std::string installation = installationID();
    EXPECT_FALSE(installation.empty());

    stopWithinTheExitsBound();
    // The application's domain among them, with the key it wrote.
    const auto lines = splitLines(hostLog());
    const auto said = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return contains(line, kExitPreferencesLine);
    });
    EXPECT_EQ(said != lines.end(), preferencesHeld) << hostLog();
    if (said != lines.end()) {
      EXPECT_TRUE(contains(*said, std::string(kBundleID) + " (") &&
                  contains(*said, "\"greeting\")"))
          << *said;
      // The installation's marker is kept in the keychain too, and taken at the next start: not
      // a change lost.
      EXPECT_FALSE(contains(*said, "com.zevevidi.FIRInstallations")) << *said;
    }
    EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = 'beside_a_lock'"), "1\n")
        << hostLog();
    neighbour.reset();

    // The next start, with the lock free: the installation is the one made before, not
    // registered again, though its marker in the preferences was never written.
    start();
    EXPECT_EQ(installationID(), installation);
    const auto token = replies({installationsCall("installationAuthToken", {nullptr, false})});
    EXPECT_TRUE(contains(token.at(0).dump(), "token-1")) << token.at(0).dump() << "\n" << hostLog();
    waitForEvent("beside_a_lock");
    EXPECT_EQ(replies({setGreeting("again")})[0], json::array({nullptr}));
    stopWithinTheExitsBound();
    EXPECT_EQ(registrations(), registeredBefore + 1) << hostLog();
  }
}

json getGreeting() {
  return {{"op", "send"},
          {"channel", "dev.flutter.pigeon.shared_preferences_foundation.UserDefaultsApi.getValue"},
          {"message", {"greeting", {{"$ext", 129}, {"value", {nullptr}}}}}};
}

// The channel's reply, read from `peer`, and how long after `sent` it came (none when none came).
std::pair<json, double> replyOn(PeerSession& peer, const std::string& channel,
                                std::chrono::steady_clock::time_point sent) {
  const auto line = peer.readOp("reply", channel, kPatienceSeconds);
  const std::chrono::duration<double> after = std::chrono::steady_clock::now() - sent;
  if (!line) return {json(), -1};
  return {line->value("reply", json()), after.count()};
}

// The neighbours of a row: one at work on the preferences folder that never lets go, and, when
// asked, a second at work on the identity folder.
struct NeighboursAtWork {
  NeighboursAtWork(const fs::path& home, bool onTheIdentityFolder) {
    fs::create_directories(home / "Preferences");
    preferences = std::make_unique<LockHolderForTesting>((home / "Preferences").string(),
                                                         LockHolderForTesting::State::kAtWork);
    if (onTheIdentityFolder) {
      const fs::path folder = home / "Application Support/Ziriza";
      fs::create_directories(folder);
      identity = std::make_unique<LockHolderForTesting>(folder.string(),
                                                        LockHolderForTesting::State::kAtWork);
    }
  }
  bool held() const { return preferences->held() && (!identity || identity->held()); }
  std::unique_ptr<LockHolderForTesting> preferences;
  std::unique_ptr<LockHolderForTesting> identity;
};

// A neighbour at work that never lets go of the preferences folder's lock (and, in the second
// row, another on the identity folder) holds neither the main loop nor the exit past the short
// bound: the application's preferences write is answered within it, as written, and read back at
// once; the calls sent after it are answered at once too. A SIGTERM during the write ends the host
// within the short bound, naming the change still held and saying of no write the exit cut short.
// The bounds leave room for a loaded 2-core machine beside the short bound (the waits themselves
// are 0.5 s and a single try), but never as much as the longer bound a host that waited for the
// neighbour would keep: the wait for a holder at work for a call, the exit's for the ending.
TEST_F(MeasurementNeighbourLocksEndToEndTest, ANeighbourAtWorkHoldsNeitherTheMainLoopNorTheExit) {
  // The short bound, and what the machine adds to a call's round trip (the first call comes while
  // the host's own start still runs on its main loop, which a loaded machine slows down too).
  const double kAnsweredWithin =
      boundBelow(platform::kFileLockWaitSeconds, platform::kFileLockLiveHolderSeconds);
  // The short bound, and what the machine adds to signal and end a process.
  const double kEndedWithin = boundBelow(platform::kFileLockWaitSeconds, kHostExitBoundSeconds);
  constexpr const char* kSetChannel =
      "dev.flutter.pigeon.shared_preferences_foundation.UserDefaultsApi.set";
  for (const bool identityToo : {false, true}) {
    SCOPED_TRACE(identityToo ? "and the identity folder" : "the preferences folder");
    fs::remove_all(home_);
    NeighboursAtWork neighbours(home_, identityToo);
    ASSERT_TRUE(neighbours.held());
    start();
    ASSERT_TRUE(awaitLogged("listening on", kPatienceSeconds)) << hostLog();
    {
      PeerSession peer(*host_);
      // The first call, while the host's own writes at its start meet the lock.
      const auto first = std::chrono::steady_clock::now();
      ASSERT_TRUE(peer.write(logEventCall("first_beside_a_neighbour")));
      const auto [firstEvent, firstAfter] =
          replyOn(peer, logEventCall("x")["channel"].get<std::string>(), first);
      EXPECT_EQ(firstEvent, json::array({nullptr})) << hostLog();
      EXPECT_LT(firstAfter, kAnsweredWithin) << hostLog();
      const auto sent = std::chrono::steady_clock::now();
      ASSERT_TRUE(peer.write(setGreeting("hello")));
      // Right behind it, while its wait for the lock may still be under way: each is answered
      // within the short bound of when it was sent, whether it queued behind that wait or came
      // after it.
      const auto sentAfter = std::chrono::steady_clock::now();
      ASSERT_TRUE(peer.write(logEventCall("beside_a_neighbour")));
      ASSERT_TRUE(peer.write(getGreeting()));
      const auto [set, setAfter] = replyOn(peer, kSetChannel, sent);
      const auto [event, eventAfter] =
          replyOn(peer, logEventCall("x")["channel"].get<std::string>(), sentAfter);
      const auto [read, readAfter] =
          replyOn(peer, getGreeting()["channel"].get<std::string>(), sentAfter);
      EXPECT_EQ(set, json::array({nullptr})) << hostLog();
      EXPECT_EQ(event, json::array({nullptr})) << hostLog();
      EXPECT_EQ(read, json::array({"hello"})) << hostLog();
      EXPECT_GE(setAfter, 0);
      EXPECT_LT(setAfter, kAnsweredWithin) << hostLog();
      EXPECT_LT(eventAfter, kAnsweredWithin) << hostLog();
      EXPECT_LT(readAfter, kAnsweredWithin) << hostLog();
      peer.finish();
    }
    waitForEvent("beside_a_neighbour");
    {
      PeerSession peer(*host_);
      const auto asked = std::chrono::steady_clock::now();
      // A reset beside them: the identifier read after it is a new one, not nothing. The reset's
      // writes wait for the neighbours in the background, for the long bound once only.
      const auto idChannel =
          analyticsCall("getAppInstanceId", json::array())["channel"].get<std::string>();
      ASSERT_TRUE(peer.write(analyticsCall("getAppInstanceId", json::array())));
      const json before = replyOn(peer, idChannel, asked).first;
      ASSERT_TRUE(peer.write(analyticsCall("resetAnalyticsData", json::array())));
      ASSERT_TRUE(peer.write(analyticsCall("getAppInstanceId", json::array())));
      const json after = replyOn(peer, idChannel, asked).first;
      ASSERT_TRUE(before.is_array() && before.size() == 1 && before[0].is_string())
          << before.dump() << "\n"
          << hostLog();
      EXPECT_TRUE(after.is_array() && after.size() == 1 && after[0].is_string())
          << after.dump() << "\n"
          << hostLog();
      EXPECT_NE(after, before) << hostLog();
      peer.finish();
    }
    stopWithinTheExitsBound();
    EXPECT_FALSE(logged("still being written")) << hostLog();

    // A SIGTERM as soon as the application's write has been held, answered as written (the
    // host's own writes at its start may have been held before it, and it then joins them): the
    // change is still in memory, waiting for the lock, when the exit begins.
    start();
    {
      PeerSession peer(*host_);
      ASSERT_TRUE(peer.write(logEventCall("before_the_signal")));
      ASSERT_TRUE(peer.readOp("reply", "", kPatienceSeconds)) << hostLog();
      ASSERT_TRUE(peer.write(setGreeting("bye")));
      const auto held = peer.readOp("reply", kSetChannel, kPatienceSeconds);
      ASSERT_TRUE(held) << hostLog();
      EXPECT_EQ(held->value("reply", json()), json::array({nullptr})) << hostLog();
      const auto signalled = std::chrono::steady_clock::now();
      EXPECT_EQ(host_->stop(SIGTERM, kPatienceSeconds), 0) << host_->log();
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - signalled;
      EXPECT_LT(took.count(), kEndedWithin) << host_->log();
      peer.finish();
    }
    stopHost();
    EXPECT_FALSE(logged("still being written")) << hostLog();
    EXPECT_FALSE(logged(kExitBoundLine)) << hostLog();
    const auto lines = splitLines(hostLog());
    const auto said = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return contains(line, kExitPreferencesLine);
    });
    // The application's domain is named, with the change it answered as written.
    ASSERT_NE(said, lines.end()) << hostLog();
    EXPECT_TRUE(contains(*said, std::string(kBundleID) + " (")) << *said;
    EXPECT_TRUE(contains(*said, "\"greeting\"")) << *said;
    // Neither written over by the exit nor lost from memory before it: the file holds none.
    EXPECT_FALSE(platform::readPropertyListFile(
        (home_ / "Preferences" / (std::string(kBundleID) + ".plist")).string()))
        << hostLog();
  }
}

// The change a neighbour at work kept out is written by itself once it lets go, or is killed
// (the lock goes with it), with no further write, and no line at the exit names it.
TEST_F(MeasurementNeighbourLocksEndToEndTest, AHeldChangeIsWrittenByItselfOnceTheNeighbourGoes) {
  const fs::path file = home_ / "Preferences" / (std::string(kBundleID) + ".plist");
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "let go");
    fs::remove_all(home_);
    NeighboursAtWork neighbours(home_, false);
    ASSERT_TRUE(neighbours.held());
    start();
    EXPECT_EQ(replies({setGreeting("hello")})[0], json::array({nullptr})) << hostLog();
    EXPECT_FALSE(platform::readPropertyListFile(file.string()));
    if (killed) {
      neighbours.preferences->end();
    } else {
      neighbours.preferences->letGo();
    }
    EXPECT_TRUE(waitUntil([&] {
      const auto stored = platform::readPropertyListFile(file.string());
      return stored && stored->isMap() && stored->asMap().count(platform::Value("greeting")) &&
             stored->asMap().at(platform::Value("greeting")) == platform::Value("hello");
    })) << hostLog();
    stopWithinTheExitsBound();
    EXPECT_FALSE(logged(kExitPreferencesLine)) << hostLog();
  }
}

}  // namespace
}  // namespace lumora::e2e
