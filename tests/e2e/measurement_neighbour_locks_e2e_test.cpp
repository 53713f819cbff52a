// Another process on the state root holding one of its locks for good (a host stopped with
// Ctrl-Z or SIGSTOP in the middle of its own write): the host does not wait for it past the
// lock's bound. It starts, answers, stores what it is given and ends within the exit's bound all
// the same, saying at debug level why it went on without the lock.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/foundation/file_system.h"
#include "tests/e2e/measurement_fixture.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kBundleID = "com.example.locks";
// The exit's bound of 5 s, with room for a loaded machine's start of the process and its end.
constexpr double kExitBoundSeconds = 6.5;

class MeasurementNeighbourLocksEndToEndTest : public MeasurementHostTest {
 protected:
  MeasurementNeighbourLocksEndToEndTest() : MeasurementHostTest(kBundleID) {}
};

TEST_F(MeasurementNeighbourLocksEndToEndTest, ALockHeldElsewhereHoldsNoStartNoEventAndNoExit) {
  struct Row {
    const char* name;
    const char* folder;  // under the state root; the lock is the folder's own
    const char* said;    // the debug line that says why the host went on without it
  };
  const Row rows[] = {
      {"the identity folder", "Application Support/Ziriza", "I-ACS023319"},
      {"the preferences folder", "Preferences", "another process holds the preferences folder's"},
      {"the installations folder", "Keychains", "I-FIS002005"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home_);
    fs::create_directories(home_ / row.folder);
    // Held by this process, which the host is not: a lock on another opening of the folder, not
    // inherited by the host (the descriptor closes on exec).
    std::unique_ptr<platform::FileLock> held;
    ASSERT_EQ(platform::FileSystem::posix()->tryLock((home_ / row.folder).string(), &held), 0);

    // Nothing is uploaded (the service cannot be reached), so the event stays in the database.
    // The test host runs with the main-loop guard on.
    startHost({.executable = testHostExecutable(),
               .debug = true,
               .measurementURL = "http://127.0.0.1:9"});
    // A preferences write of the application, through its channel.
    const json setGreeting = {
        {"op", "send"},
        {"channel", "dev.flutter.pigeon.shared_preferences_foundation.UserDefaultsApi.set"},
        {"message", {"greeting", "hello", {{"$ext", 129}, {"value", {nullptr}}}}}};
    const auto answered = replies({analyticsCall("getAppInstanceId", json::array()),
                                   logEventCall("beside_a_lock", {{"n", 1}}), setGreeting});
    ASSERT_EQ(answered.size(), 3u);
    EXPECT_TRUE(answered[0].is_array() && answered[0].size() == 1 && answered[0][0].is_string())
        << answered[0].dump() << "\n"
        << hostLog();
    // Kept in memory and said not to be written while the lock is held; written otherwise.
    const bool preferencesHeld = std::string(row.folder) == "Preferences";
    if (preferencesHeld) {
      EXPECT_EQ(answered[2].size(), 3u) << answered[2].dump();
      EXPECT_EQ(answered[2][0], "write-failed") << answered[2].dump();
    } else {
      EXPECT_EQ(answered[2], json::array({nullptr}));
    }
    waitForEvent("beside_a_lock");
    EXPECT_TRUE(awaitLogged(row.said)) << hostLog();

    const auto start = std::chrono::steady_clock::now();
    stopHost();  // expects exit status 0 and no sanitizer report
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took.count(), kExitBoundSeconds) << hostLog();
    EXPECT_FALSE(logged(kExitBoundLine)) << hostLog();
    // The application's domain among them, with the key it wrote.
    const auto unwritten = splitLines(hostLog());
    const auto said = std::find_if(unwritten.begin(), unwritten.end(), [](const std::string& line) {
      return contains(line, "preferences changes not written before the exit, as another process "
                            "held the preferences folder's lock: ");
    });
    EXPECT_EQ(said != unwritten.end(), preferencesHeld) << hostLog();
    if (said != unwritten.end()) {
      EXPECT_TRUE(contains(*said, std::string(kBundleID) + " (") &&
                  contains(*said, "\"greeting\")"))
          << *said;
    }
    EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = 'beside_a_lock'"), "1\n")
        << hostLog();
  }
}

}  // namespace
}  // namespace lumora::e2e
