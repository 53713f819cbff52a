// Another process on the state root holding one of its locks. One stopped with Ctrl-Z or SIGSTOP
// in the middle of its own write holds the host for no longer than the lock's short bound: it
// starts, answers, stores what it is given and ends within the exit's bound all the same, saying
// at debug level why it went on without the lock, and what it gave up on is done once the lock
// goes, or at the next start: never lost, never twice. One at work is waited for.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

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
// The exit's bound of 5 s, with room for a loaded machine's start of the process and its end.
constexpr double kExitBoundSeconds = 6.5;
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

bool waitUntil(const std::function<bool()>& condition, double seconds = 30) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return condition();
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
    EXPECT_LT(took.count(), kExitBoundSeconds) << hostLog();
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
      {"the preferences folder", "Preferences", "the changes stay pending"},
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
    // Kept in memory and said not to be written while the lock is held; written otherwise.
    const bool preferencesHeld = std::string(row.item) == "Preferences";
    if (preferencesHeld) {
      EXPECT_EQ(answered[2].size(), 3u) << answered[2].dump();
      EXPECT_EQ(answered[2][0], "write-failed") << answered[2].dump();
      EXPECT_TRUE(contains(answered[2].dump(), "(pid " + std::to_string(neighbour->pid()) +
                                                   ", stopped) has held it for over"))
          << answered[2].dump();
    } else {
      EXPECT_EQ(answered[2], json::array({nullptr}));
    }
    waitForEvent("beside_a_lock");
    EXPECT_TRUE(awaitLogged(row.said)) << hostLog();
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

// A neighbour at work (its own write, on a slow disk) holding the preferences folder's lock
// for longer than a stopped one is waited for: the write is made, not refused, and no line says
// anything was kept out.
TEST_F(MeasurementNeighbourLocksEndToEndTest, ANeighbourAtWorkIsWaitedFor) {
  fs::create_directories(home_ / "Preferences");
  LockHolderForTesting neighbour((home_ / "Preferences").string(),
                                 LockHolderForTesting::State::kAtWork);
  ASSERT_TRUE(neighbour.held());
  start();
  // Lets go 1.5 s into the host's life: three times the bound a stopped neighbour gets, well
  // within the one for a neighbour at work.
  std::thread lettingGo([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    neighbour.letGo();
  });
  const auto answered = replies({setGreeting("hello")});
  lettingGo.join();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0], json::array({nullptr})) << answered[0].dump() << "\n" << hostLog();
  stopWithinTheExitsBound();
  EXPECT_FALSE(logged("the changes stay pending")) << hostLog();
  EXPECT_FALSE(logged(kExitPreferencesLine)) << hostLog();
}

}  // namespace
}  // namespace lumora::e2e
