// A data reset on a state root that two hosts share (the application started twice). The reset
// asked for in one reaches the other at once, through its record: it stores nothing the reset
// wipes and uploads nothing stored before it, keeps and stores what it is given meanwhile,
// answers the reset's identifier and never the removed one again, and the next start agrees.
// No host waits for the one that asked: paused, killed, denied storage or never started, its
// reset is finished by whichever host gets to it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/file_manager.h"
#include "platform/testing/patience.h"
#include "tests/e2e/measurement_fixture.h"

namespace lumora::e2e {
namespace {

using nlohmann::json;

constexpr const char* kBundleID = "com.example.sharedreset";

// Where a host that asked for a reset (behind an on-device conversion call, which holds the
// calls after it half a second) is when a row ends it.
enum class ResetPoint {
  // The reset was answered: its work has not begun, and the call before may not have run.
  kAnswered,
  // The call before it has run; the reset's work waits behind the hold.
  kBehindTheHold,
  // The reset's work has begun (its file set aside, or its wipe under way).
  kInItsWork,
};
// How long a row waits for an upload after moving a host's clock before it moves the clock again:
// a turn of a loop bounded by patience, not a bound on the upload.
constexpr double kUploadAfterAMoveSeconds = 1;

class MeasurementSharedResetEndToEndTest : public MeasurementHostTest {
 protected:
  MeasurementSharedResetEndToEndTest() : MeasurementHostTest(kBundleID) {}

  // A host on `home_` in debug mode (it uploads what it stores at once), uploading to the fake
  // service; the test host (its clock moved by the test) or the product's, with `environment`
  // besides (the test host's slow disk, LUMORA_TEST_SYNC_DELAY_MS).
  std::unique_ptr<Host> launch(const std::string& executable = hostExecutable(),
                               const std::map<std::string, std::string>& environment = {}) {
    std::map<std::string, std::string> variables{
        {"LUMORA_BUNDLE", bundle_.string()},
        {"LUMORA_HOME", home_.string()},
        {"LUMORA_MEASUREMENT_URL", service_.baseURL()},
        {"LUMORA_INSTALLATIONS_URL", "http://127.0.0.1:9"}};
    for (const auto& [name, value] : environment)
      variables[name] = value;
    return std::make_unique<Host>(
        HostOptions{executable, {"-DIDErizevizoDebugEnabled"}, std::move(variables)});
  }
  // Two hosts on the state root, each launched as above: `resetting`, then `sharer` once the first
  // has answered its identifier, which both answer (`removed`: a reset of the first removes it).
  void launchSharingHosts(std::unique_ptr<Host>* resetting, std::unique_ptr<Host>* sharer,
                          std::string* removed) {
    ASSERT_FALSE(service_.baseURL().empty());
    *resetting = launch();
    *removed = appInstanceID(**resetting);
    ASSERT_FALSE(removed->empty());
    *sharer = launch();
    ASSERT_EQ(appInstanceID(**sharer), *removed);
  }
  // Waits until `resetting`, which asked for a reset behind an on-device conversion call, is at
  // `at`: the call's line (the conversion dependency is not linked in, which it says, or the run
  // it began), or the first line of the reset's work, its own or `sharer`'s (which may get to the
  // work first). False when it did not come within the patience bound.
  static bool awaitResetPoint(const Host& resetting, const Host* sharer, ResetPoint at) {
    switch (at) {
    case ResetPoint::kAnswered:
      return true;
    case ResetPoint::kBehindTheHold:
      return waitUntil([&] {
        return !resetting.logLines("[I-ACS023233]").empty() ||
               !resetting.logLines("[I-ACS023225]").empty();
      });
    case ResetPoint::kInItsWork:
      return waitUntil([&] {
        return !resetting.logLines("[I-ACS012065]").empty() ||
               !resetting.logLines("[I-ACS023324]").empty() ||
               !resetting.logLines("[I-ACS023171]").empty() ||
               (sharer && !sharer->logLines("[I-ACS023171]").empty());
      });
    }
    return false;
  }
  // Moves `host`'s clock past any back-off its failed uploads set, again and again until an upload
  // holding each of `parts` has come: a failed upload's back-off is set when its answer is handled,
  // which may be after a move. False when they did not come within the patience bound.
  bool uploadedMovingTheClock(const Host& host, const std::vector<std::string>& parts) {
    const auto until = platform::testing::patienceDeadline(kPatienceSeconds);
    const auto allCame = [&](const std::vector<fakes::FakeMeasurementService::Request>& requests) {
      for (const std::string& part : parts) {
        const bool came = std::any_of(requests.begin(), requests.end(), [&](const auto& request) {
          return request.method == "POST" && contains(request.body, part);
        });
        if (!came) return false;
      }
      return true;
    };
    while (std::chrono::steady_clock::now() < until) {
      if (!advanceHostClock(host, 6 * 3600).is_object()) return false;
      if (service_.waitFor(allCame, kUploadAfterAMoveSeconds)) return true;
    }
    return false;
  }
  // The files a host makes beside the database path before it puts one in place, of process
  // `pid`.
  std::vector<std::string> filesMadeBesideThePath(pid_t pid) const {
    std::vector<std::string> names;
    const std::string prefix = database().filename().string() + ".new-" + std::to_string(pid) + "-";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(database().parent_path(), error)) {
      const std::string name = entry.path().filename().string();
      if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    return names;
  }
  // Whether every thread of process `pid` has come to a stop (SIGSTOP takes effect a moment
  // after it is sent).
  static bool stoppedWhole(pid_t pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream stat(task.path() / "stat");
      const std::string line((std::istreambuf_iterator<char>(stat)), {});
      const auto state = line.rfind(") ");
      if (state == std::string::npos || state + 2 >= line.size() || line[state + 2] != 'T')
        return false;
      any = true;
    }
    return !error && any;
  }
  // The seconds `host` takes to end on SIGTERM, which must end it with 0.
  static double secondsToStop(Host& host) {
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(host.stop(SIGTERM), 0) << host.log();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
  }
  // The app instance identifiers of the uploaded bundles holding `part` (all, when empty), in the
  // requests from the `from`th on.
  std::set<std::string> identifiersOfBundlesWith(const std::string& part, std::size_t from = 0) {
    std::set<std::string> found;
    const std::regex identifier(R"re(app_instance_id:"([^"]*)")re");
    for (const auto& bundle : uploadedBundles(from)) {
      if (!part.empty() && !contains(bundle, part)) continue;
      std::smatch match;
      found.insert(std::regex_search(bundle, match, identifier) ? match[1].str() : "");
    }
    return found;
  }
  // The user property "favourite_food" and the user ID as the database holds them.
  std::string storedProperties() {
    return sql("SELECT name || '=' || value FROM user_attributes WHERE name IN "
               "('favourite_food', '_id') ORDER BY name");
  }
  // `host`'s user property "favourite_food" set to `food` and its user ID to `user` (given
  // earlier, perhaps while the database was held) are stored, and go out, under the identifier
  // `identifier`, with the bundle of the event of run `run` given after them (the requests from
  // the `from`th on).
  void expectPropertiesStoredAndSent(const Host& host, const std::string& food,
                                     const std::string& user, int run,
                                     const std::string& identifier, std::size_t from) {
    // Stored before the event, which went out from the same file.
    ASSERT_TRUE(uploadHolds(marker(run, 0), from)) << host.log();
    EXPECT_EQ(storedProperties(), "_id=" + user + "\nfavourite_food=" + food + "\n") << host.log();
    bool carried = false;
    for (const auto& bundle : uploadedBundles(from)) {
      if (!contains(bundle, marker(run, 0))) continue;
      carried = true;
      EXPECT_TRUE(contains(bundle, "\"" + food + "\"")) << bundle;
      EXPECT_TRUE(contains(bundle, "\"" + user + "\"")) << bundle;
    }
    EXPECT_TRUE(carried);
    EXPECT_EQ(identifiersOfBundlesWith(marker(run, 0), from), std::set<std::string>{identifier});
    EXPECT_FALSE(contains(host.log(), "[I-ACS023085]")) << host.log();
  }
  // Whether any bundle uploaded in the requests from the `from`th on holds `part`.
  bool uploaded(const std::string& part, std::size_t from = 0) {
    for (const auto& bundle : uploadedBundles(from)) {
      if (contains(bundle, part)) return true;
    }
    return false;
  }
};

// A resets; B, which shares the identifier, is given twelve events right after. All twelve are
// stored (none lost to the database the reset replaced) and delivered, under the reset's new
// identifier, which both answer from then on.
TEST_F(MeasurementSharedResetEndToEndTest, EventsOfTheSharerAfterAResetGoOutUnderTheNewIdentifier) {
  std::unique_ptr<Host> resetting;
  std::unique_ptr<Host> sharer;
  std::string removed;
  ASSERT_NO_FATAL_FAILURE(launchSharingHosts(&resetting, &sharer, &removed));

  answers(*resetting, {analyticsCall("resetAnalyticsData", json::array())});
  answers(*sharer, events("shared", 1, 12));
  for (int n = 0; n < 12; ++n)
    EXPECT_TRUE(uploadHolds(marker(1, n))) << marker(1, n) << "\n" << sharer->log();
  const std::string after = appInstanceID(*sharer);
  EXPECT_NE(after, removed);
  EXPECT_EQ(appInstanceID(*resetting), after);
  const auto identifiers = identifiersOfBundlesWith("evt-01");
  EXPECT_EQ(identifiers, std::set<std::string>{after})
      << ::testing::PrintToString(identifiers) << " removed " << removed << "\n"
      << resetting->log() << "\n"
      << sharer->log();

  EXPECT_EQ(sharer->stop(SIGTERM), 0) << sharer->log();
  EXPECT_EQ(resetting->stop(SIGTERM), 0) << resetting->log();
  for (const auto* host : {resetting.get(), sharer.get()}) {
    EXPECT_FALSE(contains(host->log(), "readonly database")) << host->log();
    EXPECT_FALSE(contains(host->log(), "Data loss")) << host->log();
    EXPECT_FALSE(host->logHasSanitizerReport()) << host->log();
  }
  expectEveryEventOnce("shared", 12);
  // The next start answers the same.
  auto next = launch();
  EXPECT_EQ(appInstanceID(*next), after);
  EXPECT_EQ(next->stop(SIGTERM), 0) << next->log();
}

// A resets, with its work held half a second behind an on-device conversion call, and ends:
// killed before the work ran (at once, or behind the hold once the call before it was done) or
// while it runs, or stopped at once. Events both stored before the reset are its data: none is
// uploaded after it, whoever finishes it (B, when A died first). B's events logged after it go
// out, under an identifier that is not the removed one, which B answers, and so does the next
// start.
struct EndRow {
  const char* name;
  int signal;
  ResetPoint at;  // where the resetting host is when the signal is sent
};

void PrintTo(const EndRow& row, std::ostream* out) {
  *out << row.name;
}

class AResetWhoseHostEndsTest : public MeasurementSharedResetEndToEndTest,
                                public ::testing::WithParamInterface<EndRow> {};

INSTANTIATE_TEST_SUITE_P(
    Ends, AResetWhoseHostEndsTest,
    ::testing::Values(EndRow{"KilledAtOnce", SIGKILL, ResetPoint::kAnswered},
                      EndRow{"KilledBehindTheHold", SIGKILL, ResetPoint::kBehindTheHold},
                      EndRow{"KilledInItsWork", SIGKILL, ResetPoint::kInItsWork},
                      EndRow{"StoppedAtOnce", SIGTERM, ResetPoint::kAnswered}),
    [](const ::testing::TestParamInfo<EndRow>& row) { return row.param.name; });

TEST_P(AResetWhoseHostEndsTest, IsFinishedAndNothingStoredBeforeItGoesOut) {
  ASSERT_FALSE(service_.baseURL().empty());
  // Uploads fail until the end: what is stored stays stored.
  service_.scriptUpload({}, fakes::FakeMeasurementService::Answer{500, {}, {}});
  auto resetting = launch();
  const std::string removed = appInstanceID(*resetting);
  ASSERT_FALSE(removed.empty());
  auto sharer = launch(testHostExecutable());
  ASSERT_EQ(appInstanceID(*sharer), removed);
  answers(*resetting, events("before", 0, 2));
  answers(*sharer, events("before", 1, 2));
  // Stored: a raw event, or bundled already (debug mode marks events real-time).
  std::size_t delivered = 0;
  ASSERT_TRUE(
      waitUntil([&] { return markerCounts("before", &delivered).size() == 4; }, kPatienceSeconds))
      << databaseMissing() << "\n"
      << resetting->log() << "\n"
      << sharer->log();

  answers(*resetting, {analyticsCall("initiateOnDeviceConversionMeasurement",
                                     {{{"emailAddress", "someone@example.org"}}}),
                       analyticsCall("resetAnalyticsData", json::array())});
  ASSERT_TRUE(awaitResetPoint(*resetting, sharer.get(), GetParam().at)) << resetting->log();
  if (GetParam().signal == SIGKILL) {
    ::kill(resetting->pid(), SIGKILL);
    resetting->waitForExit();
  } else {
    EXPECT_EQ(resetting->stop(SIGTERM), 0) << resetting->log();
  }
  answers(*sharer, events("after", 2, 3));
  const std::string answered = appInstanceID(*sharer);
  EXPECT_FALSE(answered.empty());
  EXPECT_NE(answered, removed);

  // Uploads are taken from now on; those refused before (a real-time upload may have been tried
  // before the reset) delivered nothing.
  const std::size_t taken = service_.requests().size();
  service_.scriptUpload({});
  // Past the back-off the failed uploads set: the next cycle sends what is stored. An upload
  // refused before the service took them sets its back-off when its answer is handled, which may
  // come after a move: the clock is moved on until they come.
  std::vector<std::string> afterMarkers;
  for (int n = 0; n < 3; ++n)
    afterMarkers.push_back(marker(2, n));
  EXPECT_TRUE(uploadedMovingTheClock(*sharer, afterMarkers)) << sharer->log();
  EXPECT_EQ(sharer->stop(SIGTERM), 0) << sharer->log();
  for (int run = 0; run < 2; ++run) {
    for (int n = 0; n < 2; ++n)
      EXPECT_FALSE(uploaded(marker(run, n), taken)) << marker(run, n) << "\n" << sharer->log();
  }
  const auto identifiers = identifiersOfBundlesWith("", taken);
  EXPECT_EQ(identifiers.count(removed), 0u) << ::testing::PrintToString(identifiers);
  EXPECT_FALSE(contains(sharer->log(), "readonly database")) << sharer->log();
  EXPECT_FALSE(sharer->logHasSanitizerReport()) << sharer->log();

  auto next = launch();
  const std::string atNextStart = appInstanceID(*next);
  EXPECT_EQ(atNextStart, answered) << next->log();
  EXPECT_EQ(next->stop(SIGTERM), 0) << next->log();
}

// Storage denied at the reset's call: the reset still names the identifier it removes, so a host
// killed before its work ran leaves it removed for good, beside a sharer and without one: no host
// answers it afterwards and nothing goes out under it; the sharer's events after the reset are
// all delivered, once.
struct DeniedRow {
  const char* name;
  ResetPoint at;  // where the resetting host is when it is killed
  bool sharer;
};

void PrintTo(const DeniedRow& row, std::ostream* out) {
  *out << row.name;
}

class AStorageDeniedResetWhoseHostIsKilledTest : public MeasurementSharedResetEndToEndTest,
                                                 public ::testing::WithParamInterface<DeniedRow> {};

INSTANTIATE_TEST_SUITE_P(
    Kills, AStorageDeniedResetWhoseHostIsKilledTest,
    ::testing::Values(DeniedRow{"AtOnceAlone", ResetPoint::kAnswered, false},
                      DeniedRow{"BehindTheHoldAlone", ResetPoint::kBehindTheHold, false},
                      DeniedRow{"AtOnceBesideASharer", ResetPoint::kAnswered, true},
                      DeniedRow{"BehindTheHoldBesideASharer", ResetPoint::kBehindTheHold, true}),
    [](const ::testing::TestParamInfo<DeniedRow>& row) { return row.param.name; });

TEST_P(AStorageDeniedResetWhoseHostIsKilledTest, RemovesItsIdentifierForGood) {
  ASSERT_FALSE(service_.baseURL().empty());
  auto resetting = launch();
  const std::string removed = appInstanceID(*resetting);
  ASSERT_FALSE(removed.empty());
  std::unique_ptr<Host> sharer;
  if (GetParam().sharer) {
    sharer = launch();
    ASSERT_EQ(appInstanceID(*sharer), removed);
    // A start takes the consent the state root holds when its components start, and a host
    // follows no other's consent after that: the sharer must have started before the denial
    // below, or it keeps analytics storage denied (and answers no identifier) for good.
    ASSERT_FALSE(sharer->awaitLogLines("[I-ACS023016]", 1, kPatienceSeconds).empty())
        << sharer->log();
  }
  answers(*resetting, {analyticsCall("setConsent", {{{"analyticsStorageConsentGranted", false}}}),
                       analyticsCall("initiateOnDeviceConversionMeasurement",
                                     {{{"emailAddress", "someone@example.org"}}}),
                       analyticsCall("resetAnalyticsData", json::array()),
                       analyticsCall("setConsent", {{{"analyticsStorageConsentGranted", true}}})});
  const std::size_t from = service_.requests().size();
  ASSERT_TRUE(awaitResetPoint(*resetting, sharer.get(), GetParam().at)) << resetting->log();
  ::kill(resetting->pid(), SIGKILL);
  resetting->waitForExit();

  if (sharer) {
    EXPECT_NE(appInstanceID(*sharer), removed) << sharer->log();
    answers(*sharer, events("denied", 1, 12));
    for (int n = 0; n < 12; ++n)
      EXPECT_TRUE(uploadHolds(marker(1, n))) << marker(1, n) << "\n" << sharer->log();
    EXPECT_NE(appInstanceID(*sharer), removed) << sharer->log();
    EXPECT_EQ(sharer->stop(SIGTERM), 0) << sharer->log();
    expectEveryEventOnce("denied", 12);
  }
  auto next = launch();
  const std::string atNextStart = appInstanceID(*next);
  EXPECT_NE(atNextStart, removed) << next->log();
  answers(*next, events("next", 2, 2));
  for (int n = 0; n < 2; ++n)
    EXPECT_TRUE(uploadHolds(marker(2, n), from)) << marker(2, n) << "\n" << next->log();
  EXPECT_EQ(appInstanceID(*next), atNextStart);
  EXPECT_EQ(next->stop(SIGTERM), 0) << next->log();
  const auto identifiers = identifiersOfBundlesWith("", from);
  EXPECT_EQ(identifiers.count(removed), 0u) << ::testing::PrintToString(identifiers);
}

// The resetting host paused (SIGSTOP) right after its reset's answer, wherever its work then is.
// The sharer holds nothing for it: it answers, reads the reset's identifier and never the removed
// one, and its SIGTERM ends it within the short bound. What it answered is delivered, once and
// never under the removed identifier, unless the pause caught the resetting host inside a write
// of its own (a commit of its start or of its reset's new data, or the move of the file of before
// under its write lock): then its lock holds every other host's writes until it goes on, and the
// sharer's exit names what it could not store: the last of its events, no more than it counts.
// Caught while making the new file (beside the path, where no other host waits for it), the pause
// costs the sharer nothing.
TEST_F(MeasurementSharedResetEndToEndTest, AResetWhoseHostIsPausedHoldsUpNoSharer) {
  std::unique_ptr<Host> resetting;
  std::unique_ptr<Host> sharer;
  std::string removed;
  ASSERT_NO_FATAL_FAILURE(launchSharingHosts(&resetting, &sharer, &removed));
  answers(*resetting, {analyticsCall("initiateOnDeviceConversionMeasurement",
                                     {{{"emailAddress", "someone@example.org"}}}),
                       analyticsCall("resetAnalyticsData", json::array())});
  ASSERT_EQ(::kill(resetting->pid(), SIGSTOP), 0);
  const bool pausedWhileMaking = !filesMadeBesideThePath(resetting->pid()).empty();
  const std::size_t from = service_.requests().size();
  answers(*sharer, events("paused", 1, 7));
  const std::string answered = appInstanceID(*sharer);
  EXPECT_NE(answered, removed);
  // Delivered, or waiting for the paused host's lock: said once as the events' wait begins, or at
  // each try of a start (the sharer's own, after it followed the reset) that met the lock; or
  // stored, their upload waiting for the paused host's own (stopped while it was sending what it
  // stored, which a loaded machine makes likelier).
  const auto deliveredNow = [&] {
    for (int n = 0; n < 7; ++n) {
      if (!uploaded(marker(1, n), from)) return false;
    }
    return true;
  };
  EXPECT_TRUE(waitUntil([&] {
    return deliveredNow() || contains(sharer->log(), "[I-ACS012062]") ||
           contains(sharer->log(), "[I-ACS023310]") || contains(sharer->log(), "[I-ACS023324]") ||
           contains(sharer->log(), "[I-ACS023314]");
  })) << sharer->log();
  EXPECT_LT(secondsToStop(*sharer),
            boundBelow(platform::kFileLockWaitSeconds, kHostExitBoundSeconds))
      << sharer->log();
  // Read while the resetting host is still paused: the bundles the sharer's exit names as sent
  // again are still queued.
  const ExitLeft& named = noteWhatTheExitLeft(1, sharer->log());
  if (pausedWhileMaking) {
    EXPECT_EQ(named.mayBeMissing(), 0) << sharer->log();
  }

  ASSERT_EQ(::kill(resetting->pid(), SIGCONT), 0);
  EXPECT_EQ(appInstanceID(*resetting), answered) << resetting->log();
  EXPECT_EQ(resetting->stop(SIGTERM), 0) << resetting->log();
  // The resetting host logged none of them, but may have sent the sharer's stored events again.
  noteWhatTheExitLeft(0, resetting->log());
  // Each event the sharer answered is delivered or stored once, or is of the tail its exit's line
  // counts (its own events besides: two hosts ran side by side, whose own events cannot be told
  // apart, so the line is held to no fewer than the sharer's events missing, not to exactly).
  expectEveryEventOnceOrNamed("paused", std::vector<std::size_t>{0, 7});
  for (const auto& identifier : identifiersOfBundlesWith("paused", from))
    EXPECT_EQ(identifier, answered) << " removed " << removed;
  EXPECT_FALSE(contains(sharer->log(), "still being written")) << sharer->log();
  EXPECT_TRUE(filesMadeBesideThePath(resetting->pid()).empty());
}

// The resetting host stopped (SIGSTOP) or killed while it makes the new database file, on a slow
// disk (every sync a quarter of a second): the file is made beside the path, so it holds no lock on
// a file the sharer uses, and a path it left empty is filled by the sharer. The sharer's events are
// all delivered, once, under the reset's identifier, and its SIGTERM ends it within the short
// bound; a stopped host that goes on opens the file the sharer made.
struct WipeRow {
  const char* name;
  int signal;
};

void PrintTo(const WipeRow& row, std::ostream* out) {
  *out << row.name;
}

class AResetWhoseHostStopsWhileMakingTheNewFileTest
    : public MeasurementSharedResetEndToEndTest,
      public ::testing::WithParamInterface<WipeRow> {};

INSTANTIATE_TEST_SUITE_P(Stops, AResetWhoseHostStopsWhileMakingTheNewFileTest,
                         ::testing::Values(WipeRow{"Paused", SIGSTOP}, WipeRow{"Killed", SIGKILL}),
                         [](const ::testing::TestParamInfo<WipeRow>& row) {
                           return row.param.name;
                         });

TEST_P(AResetWhoseHostStopsWhileMakingTheNewFileTest, HoldsNothingOfTheSharers) {
  ASSERT_FALSE(service_.baseURL().empty());
  const auto launchResetting = [&] {
    return launch(testHostExecutable(), {{"LUMORA_TEST_SYNC_DELAY_MS", "250"}});
  };
  auto resetting = launchResetting();
  std::string removed = appInstanceID(*resetting);
  ASSERT_FALSE(removed.empty());
  auto sharer = launch();
  ASSERT_EQ(appInstanceID(*sharer), removed);
  // The moment the file of before is set aside by the resetting host: the new one is being made.
  // A try that misses it asks for the reset again: the sharer got to the move first (its own
  // upload following the record), or the signal came once the new file was at the path (on a
  // loaded machine the log's line, or the test's look at it, may come that late). A host killed
  // by such a try is started again.
  bool caught = false;
  std::string lastLog;
  for (int attempt = 0; attempt < 8 && !caught; ++attempt) {
    if (!resetting) resetting = launchResetting();
    removed = appInstanceID(*resetting);
    const std::size_t seen = resetting->logLines("[I-ACS012065]").size();
    const std::size_t seenBySharer = sharer->logLines("[I-ACS012065]").size();
    answers(*resetting, {analyticsCall("resetAnalyticsData", json::array())});
    bool signalled = false;
    const auto until = platform::testing::patienceDeadline(kPatienceSeconds);
    while (!signalled && std::chrono::steady_clock::now() < until &&
           sharer->logLines("[I-ACS012065]").size() == seenBySharer) {
      if (resetting->logLines("[I-ACS012065]").size() > seen) {
        signalled = ::kill(resetting->pid(), GetParam().signal) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!signalled) {
      // Neither host set the file aside within the patience bound: no try would.
      if (sharer->logLines("[I-ACS012065]").size() == seenBySharer) break;
      continue;
    }
    if (GetParam().signal == SIGKILL) {
      resetting->waitForExit();
    } else {
      EXPECT_TRUE(waitUntil([&] { return stoppedWhole(resetting->pid()); })) << resetting->log();
    }
    // Caught between the move and the new file's arrival at the path: none there yet, or the one
    // it makes still beside the path.
    caught =
        !std::filesystem::exists(database()) || !filesMadeBesideThePath(resetting->pid()).empty();
    lastLog = resetting->log();
    if (caught) break;
    if (GetParam().signal == SIGSTOP) {
      ASSERT_EQ(::kill(resetting->pid(), SIGCONT), 0);
    } else {
      resetting.reset();
    }
  }
  ASSERT_TRUE(caught) << "no try's signal came between the move and the new file's arrival at "
                         "the path\n"
                      << (resetting ? resetting->log() : lastLog);

  const std::size_t from = service_.requests().size();
  answers(*sharer, events("making", 1, 6));
  const std::string answered = appInstanceID(*sharer);
  EXPECT_NE(answered, removed);
  for (int n = 0; n < 6; ++n)
    EXPECT_TRUE(uploadHolds(marker(1, n), from)) << marker(1, n) << "\n" << sharer->log();
  EXPECT_LT(secondsToStop(*sharer),
            boundBelow(platform::kFileLockWaitSeconds, kHostExitBoundSeconds))
      << sharer->log();
  EXPECT_EQ(exitLeftIn(sharer->log()).mayBeMissing(), 0) << sharer->log();
  EXPECT_EQ(identifiersOfBundlesWith("making", from), std::set<std::string>{answered})
      << " removed " << removed;

  if (GetParam().signal == SIGSTOP) {
    ASSERT_EQ(::kill(resetting->pid(), SIGCONT), 0);
    EXPECT_EQ(appInstanceID(*resetting), answered) << resetting->log();
    EXPECT_EQ(resetting->stop(SIGTERM), 0) << resetting->log();
    EXPECT_TRUE(filesMadeBesideThePath(resetting->pid()).empty());
  }
  expectEveryEventOnce("making", 6);
  for (const auto* host : {sharer.get(), resetting.get()})
    EXPECT_FALSE(contains(host->log(), "is damaged")) << host->log();
}

// A user property and the user ID the sharer's application set just before the other host's
// reset, still on their way to its database (behind a call that holds its queue half a second)
// when the reset's file is set aside, go with the reset's data: no bundle sent after the reset
// carries them, while the event logged after the reset goes out under the reset's identifier.
TEST_F(MeasurementSharedResetEndToEndTest, APropertySetBeforeAnotherHostsResetGoesWithIt) {
  std::unique_ptr<Host> resetting;
  std::unique_ptr<Host> sharer;
  std::string removed;
  ASSERT_NO_FATAL_FAILURE(launchSharingHosts(&resetting, &sharer, &removed));
  answers(*sharer, {analyticsCall("initiateOnDeviceConversionMeasurement",
                                  {{{"emailAddress", "someone@example.org"}}}),
                    analyticsCall("setUserProperty", {"favourite_food", "before-reset"}),
                    analyticsCall("setUserId", {"user-before-reset"})});
  const std::size_t from = service_.requests().size();
  answers(*resetting, {analyticsCall("resetAnalyticsData", json::array())});
  answers(*sharer, events("after", 1, 1));
  EXPECT_TRUE(uploadHolds(marker(1, 0), from)) << sharer->log();
  const std::string answered = appInstanceID(*sharer);
  EXPECT_NE(answered, removed);
  EXPECT_EQ(sharer->stop(SIGTERM), 0) << sharer->log();
  EXPECT_EQ(resetting->stop(SIGTERM), 0) << resetting->log();
  // Each change went with the reset's data: set aside as data of before when it was made, or,
  // where a loaded machine ended the sharer's hold before the reset came, stored in the file of
  // before, which the reset set aside.
  const std::size_t storedBefore =
      sharer->logLines("[I-ACS023087] User property set. Name, value: favourite_food, before-reset")
          .size() +
      sharer
          ->logLines("[I-ACS023087] User property set. Name, value: user_id (_id), "
                     "user-before-reset")
          .size();
  EXPECT_EQ(sharer->logLines("[I-ACS023327]").size() + storedBefore, 2u) << sharer->log();
  for (const auto& bundle : uploadedBundles(from)) {
    EXPECT_FALSE(contains(bundle, "before-reset")) << bundle;
    EXPECT_FALSE(contains(bundle, "user-before-reset")) << bundle;
  }
  EXPECT_EQ(identifiersOfBundlesWith(marker(1, 0), from), std::set<std::string>{answered});
}

// A reader holds the file while one host resets: the reset's file of before cannot be set aside
// until the reader goes, three seconds on. The other host's application sets a user property and
// the user ID after the reset's answer, beside an event: they wait for the move as the event does
// (they used to be given up with an error), and are stored in the new file and sent under the
// reset's identifier once the reader is gone.
TEST_F(MeasurementSharedResetEndToEndTest, PropertiesSetWhileAResetWaitsToMoveTheFileAreKept) {
  std::unique_ptr<Host> resetting;
  std::unique_ptr<Host> sharer;
  std::string removed;
  ASSERT_NO_FATAL_FAILURE(launchSharingHosts(&resetting, &sharer, &removed));
  answers(*sharer, events("before", 0, 1));
  ASSERT_TRUE(uploadHolds(marker(0, 0))) << sharer->log();
  {
    SqliteShellTransaction reader(
        database().string(), ".timeout 5000\nBEGIN;\nSELECT 'rows ' || count(*) FROM raw_events;",
        "rows ");
    ASSERT_TRUE(reader.holds());
    const auto heldSince = std::chrono::steady_clock::now();
    answers(*resetting, {analyticsCall("resetAnalyticsData", json::array())});
    answers(*sharer, {analyticsCall("setUserProperty", {"favourite_food", "after-reset"}),
                      analyticsCall("setUserId", {"user-after-reset"})});
    answers(*sharer, events("after", 1, 1));
    // The sharer's worker has handled the property and the user ID while the reader holds on.
    EXPECT_TRUE(awaitEventTakenUp(*sharer, "after")) << sharer->log();
    std::this_thread::sleep_until(heldSince + std::chrono::seconds(3));
    reader.release();
  }
  const std::string given = appInstanceID(*sharer);
  EXPECT_NE(given, removed);
  expectPropertiesStoredAndSent(*sharer, "after-reset", "user-after-reset", 1, given, 0);
  EXPECT_EQ(sharer->stop(SIGTERM), 0) << sharer->log();
  EXPECT_EQ(resetting->stop(SIGTERM), 0) << resetting->log();
}

// A sharer stopped (SIGSTOP) in the middle of a write of its own, on a slow disk, holds SQLite's
// lock on the file: the other host's six resets in a row cannot set the file aside meanwhile, yet
// each read of the identifier after a reset answers the reset's own within a second, never a
// removed one and never none. The events it logs after each reset wait for the lock; each one
// but the last is data of the next reset, and goes with it; the last is stored once the sharer
// goes on, and delivered once, under the last identifier. A user property and the user ID set
// after the last reset wait the same way, and are stored and sent then.
TEST_F(MeasurementSharedResetEndToEndTest, ASharerPausedInItsWriteDelaysNoReadAfterAReset) {
  ASSERT_FALSE(service_.baseURL().empty());
  auto resetting = launch();
  std::set<std::string> removed{appInstanceID(*resetting)};
  auto sharer = launch(testHostExecutable(), {{"LUMORA_TEST_SYNC_DELAY_MS", "400"}});
  ASSERT_EQ(appInstanceID(*sharer), *removed.begin());
  // Stopped inside its write: its journal beside the file says the write is under way.
  const std::filesystem::path journal = database().string() + "-journal";
  bool inside = false;
  // The attempts before the one stopped inside its write: their events went on as usual.
  int attemptsGoneOn = 0;
  for (int attempt = 0; attempt < 5 && !inside; ++attempt) {
    const std::size_t seen = sharer->logLines("[I-ACS023051]").size();
    answers(*sharer, events("sharer", 10 + attempt, 1));
    // The event's line comes before its write: the stop waits for the write's journal itself
    // (each of the write's syncs takes 400 ms, far longer than the wait's look every 20 ms).
    ASSERT_TRUE(waitUntil([&] { return sharer->logLines("[I-ACS023051]").size() > seen; }))
        << sharer->log();
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(journal); })) << sharer->log();
    ASSERT_EQ(::kill(sharer->pid(), SIGSTOP), 0);
    // Looked at once the stop has taken effect: until then the write may still begin.
    ASSERT_TRUE(waitUntil([&] { return stoppedWhole(sharer->pid()); })) << sharer->log();
    inside = std::filesystem::exists(journal);
    if (!inside) {
      ASSERT_EQ(::kill(sharer->pid(), SIGCONT), 0);
      ++attemptsGoneOn;
    }
  }
  ASSERT_TRUE(inside) << "the sharer was never stopped inside its write\n" << sharer->log();

  // The requests the service had when the first reset was asked: an event of an attempt the
  // sharer went on from may have gone out in one of them, never in a later one.
  const std::size_t beforeTheResets = service_.requests().size();
  // A read waits for no other process past the short bound; a host that waited for the live
  // holder (its longer bound) must still fail, so the machine's slack (a lumora-peer started and
  // answered on a loaded machine) stays below the gap between the two.
  const double readBound =
      boundBelow(platform::kFileLockWaitSeconds, platform::kFileLockLiveHolderSeconds);
  for (int round = 0; round < 6; ++round) {
    answers(*resetting, {analyticsCall("resetAnalyticsData", json::array())});
    const auto reading = std::chrono::steady_clock::now();
    const std::string read = appInstanceID(*resetting);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - reading).count(),
              readBound)
        << "round " << round;
    EXPECT_FALSE(read.empty()) << "round " << round;
    EXPECT_EQ(removed.count(read), 0u) << "round " << round << ": " << read;
    removed.insert(read);
    answers(*resetting, events("round", round, 1));
  }
  const std::string last = appInstanceID(*resetting);
  // A user property and the user ID set meanwhile wait for the lock as the events do.
  answers(*resetting, {analyticsCall("setUserProperty", {"favourite_food", "while-paused"}),
                       analyticsCall("setUserId", {"user-while-paused"})});
  const std::size_t from = service_.requests().size();
  answers(*resetting, events("carrier", 6, 1));
  EXPECT_TRUE(awaitEventTakenUp(*resetting, "carrier")) << resetting->log();
  ASSERT_EQ(::kill(sharer->pid(), SIGCONT), 0);
  // The sharer's slow disk makes each of its syncs last 0.4 s, and both hosts have six resets to
  // go through before the upload: on a loaded machine that takes more than the usual patience.
  EXPECT_TRUE(uploadHolds(marker(5, 0), 0, 2 * kPatienceSeconds)) << resetting->log();
  expectPropertiesStoredAndSent(*resetting, "while-paused", "user-while-paused", 6, last, from);
  EXPECT_EQ(sharer->stop(SIGTERM), 0) << sharer->log();
  EXPECT_EQ(resetting->stop(SIGTERM), 0) << resetting->log();
  std::size_t delivered = 0;
  auto counts = markerCounts({"round", "sharer", "carrier"}, &delivered);
  // The sharer's events of the attempts it went on from were uploaded at once (it runs in debug
  // mode) before any reset was asked, or went with the resets' data: each once at most, and only
  // in a request the service had before the first reset was asked. Found anywhere else (stored, or
  // sent later), it is data of before the resets that stayed or went out after them.
  std::map<std::string, int> sentBeforeTheResets;
  const auto requests = service_.requests();
  for (std::size_t i = 0; i < beforeTheResets && i < requests.size(); ++i) {
    for (int attempt = 0; attempt < attemptsGoneOn; ++attempt) {
      const std::string attemptMarker = marker(10 + attempt, 0);
      for (std::size_t at = requests[i].body.find(attemptMarker); at != std::string::npos;
           at = requests[i].body.find(attemptMarker, at + 1))
        ++sentBeforeTheResets[attemptMarker];
    }
  }
  for (const auto& [attemptMarker, sent] : sentBeforeTheResets) {
    EXPECT_EQ(sent, 1) << attemptMarker << " sent more than once before the resets";
    if (const auto it = counts.find(attemptMarker); it != counts.end() && (it->second -= sent) <= 0)
      counts.erase(it);
  }
  // The last round's event, and the one that carried the properties; not the sharer's event it
  // was stopped in the write of, which goes with the resets' data.
  EXPECT_EQ(counts, (std::map<std::string, int>{{marker(5, 0), 1}, {marker(6, 0), 1}}))
      << delivered << " delivered\nthe sharer:\n"
      << sharer->log() << "\nthe resetting host:\n"
      << resetting->log();
  EXPECT_EQ(identifiersOfBundlesWith("round"), std::set<std::string>{last});
}

// The first reset on a state root, asked as its host starts, that host killed at its first line of
// the reset's work: the sharer, which was running, stores and delivers every event it is given
// after, once, under the reset's identifier; no file is taken for damage.
TEST_F(MeasurementSharedResetEndToEndTest, TheFirstResetAskedAsItsHostStartsCostsTheSharerNothing) {
  ASSERT_FALSE(service_.baseURL().empty());
  auto sharer = launch();
  const std::string removed = appInstanceID(*sharer);
  ASSERT_FALSE(removed.empty());
  auto resetting = launch();
  answers(*resetting, {analyticsCall("resetAnalyticsData", json::array())});
  // Killed at the first line of the reset's work, its own or the sharer's (which may get to it
  // first).
  ASSERT_TRUE(waitUntil(
      [&] {
        return !resetting->logLines("[I-ACS012065]").empty() ||
               !resetting->logLines("[I-ACS023171]").empty() ||
               !sharer->logLines("[I-ACS023171]").empty();
      },
      kPatienceSeconds))
      << resetting->log();
  ASSERT_EQ(::kill(resetting->pid(), SIGKILL), 0);
  resetting->waitForExit();
  const std::size_t from = service_.requests().size();
  answers(*sharer, events("first", 1, 8));
  const std::string answered = appInstanceID(*sharer);
  EXPECT_NE(answered, removed);
  for (int n = 0; n < 8; ++n)
    EXPECT_TRUE(uploadHolds(marker(1, n), from)) << marker(1, n) << "\n" << sharer->log();
  EXPECT_LT(secondsToStop(*sharer),
            boundBelow(platform::kFileLockWaitSeconds, kHostExitBoundSeconds))
      << sharer->log();
  expectEveryEventOnce("first", 8);
  EXPECT_EQ(identifiersOfBundlesWith("first", from), std::set<std::string>{answered});
  EXPECT_FALSE(contains(sharer->log(), "is damaged")) << sharer->log();
  EXPECT_FALSE(contains(sharer->log(), "Failed to start Analytics")) << sharer->log();
}

// A host started with the default bundle (no application configuration: measurement never starts
// there) resets beside a configured host: it answers the reset's identifier at once, and the
// configured host finishes the reset by itself; nothing it answered is held, and it ends at once.
TEST_F(MeasurementSharedResetEndToEndTest, AResetOfAHostWithoutMeasurementHoldsUpNoSharer) {
  ASSERT_FALSE(service_.baseURL().empty());
  auto configured = launch();
  const std::string removed = appInstanceID(*configured);
  ASSERT_FALSE(removed.empty());
  auto plain = std::make_unique<Host>(
      HostOptions{hostExecutable(),
                  {},
                  {{"LUMORA_BUNDLE", std::string(LUMORA_E2E_SOURCE_DIR) + "/samples/Sample.bundle"},
                   {"LUMORA_HOME", home_.string()},
                   {"LUMORA_MEASUREMENT_URL", service_.baseURL()},
                   {"LUMORA_INSTALLATIONS_URL", "http://127.0.0.1:9"}}});
  EXPECT_EQ(appInstanceID(*plain), removed);  // listening, on the same state root
  const auto started = std::chrono::steady_clock::now();
  const auto read = answers(*plain, {analyticsCall("resetAnalyticsData", json::array()),
                                     analyticsCall("getAppInstanceId", json::array())});
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
            boundBelow(platform::kFileLockWaitSeconds, platform::kFileLockLiveHolderSeconds));
  ASSERT_EQ(read.size(), 2u);
  ASSERT_TRUE(read[1].is_array() && read[1].size() == 1 && read[1][0].is_string())
      << read[1].dump() << "\n"
      << plain->log();
  const std::string given = read[1][0].get<std::string>();
  EXPECT_NE(given, removed);

  const std::size_t from = service_.requests().size();
  answers(*configured, events("beside", 1, 7));
  for (int n = 0; n < 7; ++n)
    EXPECT_TRUE(uploadHolds(marker(1, n), from)) << marker(1, n) << "\n" << configured->log();
  EXPECT_EQ(appInstanceID(*configured), given) << configured->log();
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(configured->stop(SIGTERM), 0) << configured->log();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count(),
            boundBelow(platform::kFileLockWaitSeconds, kHostExitBoundSeconds));
  EXPECT_EQ(plain->stop(SIGTERM), 0) << plain->log();
  expectEveryEventOnce("beside", 7);
  EXPECT_EQ(identifiersOfBundlesWith("beside", from), std::set<std::string>{given});
}

// A resets six times in a row while B logs events and reads the identifier between and after:
// B never answers an identifier a reset removed (each reset's record names them from its call
// on), both end on the same one, and every event B answered after the last reset is delivered,
// once, under it.
TEST_F(MeasurementSharedResetEndToEndTest, ResetsBackToBackNeverLetASharerAnswerARemovedID) {
  ASSERT_FALSE(service_.baseURL().empty());
  auto resetting = launch();
  std::set<std::string> removed{appInstanceID(*resetting)};
  auto sharer = launch();
  ASSERT_EQ(appInstanceID(*sharer), *removed.begin());
  for (int round = 0; round < 6; ++round) {
    const std::string before = appInstanceID(*resetting);
    removed.insert(before);
    answers(*resetting, {analyticsCall("resetAnalyticsData", json::array())});
    answers(*sharer, events("between", round, 2));
    const std::string read = appInstanceID(*sharer);
    EXPECT_EQ(removed.count(read), 0u) << "round " << round << ": " << read;
  }
  const std::string last = appInstanceID(*resetting);
  EXPECT_EQ(removed.count(last), 0u);
  const std::size_t from = service_.requests().size();
  answers(*sharer, events("last", 9, 5));
  for (int n = 0; n < 5; ++n)
    EXPECT_TRUE(uploadHolds(marker(9, n), from)) << marker(9, n) << "\n" << sharer->log();
  EXPECT_EQ(appInstanceID(*sharer), last);
  EXPECT_EQ(sharer->stop(SIGTERM), 0) << sharer->log();
  EXPECT_EQ(resetting->stop(SIGTERM), 0) << resetting->log();
  // The events between the resets are counted too: each of the last five is there once.
  std::size_t delivered = 0;
  const auto counts = markerCounts("last", &delivered);
  for (int n = 0; n < 5; ++n) {
    const auto found = counts.find(marker(9, n));
    EXPECT_TRUE(found != counts.end() && found->second == 1) << marker(9, n);
  }
  EXPECT_EQ(identifiersOfBundlesWith("last", from), std::set<std::string>{last});
  for (const auto& identifier : identifiersOfBundlesWith("", from))
    EXPECT_EQ(removed.count(identifier), 0u) << identifier;
}

// Records found on the state root as it starts, left by an earlier version or planted: one with an
// identifier this system would not draw is removed and its identifier never answered or sent; one
// of the earlier form dated an hour ahead (a clock stepped back since) is taken in as a reset,
// and no event logged after it is dropped.
TEST_F(MeasurementSharedResetEndToEndTest, RecordsFoundAtTheStartNeitherDropEventsNorGiveABadID) {
  ASSERT_FALSE(service_.baseURL().empty());
  const std::filesystem::path records =
      home_ / "Application Support" / "Ziriza" / "Measurement" / "pending_resets";
  std::filesystem::create_directories(records);
  const auto now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  {
    std::ofstream(records / "4242abcdef-1.plist")
        << "<plist><dict><key>app_instance_id</key><string>0123456789ABCDEF0123456789ABCDEF"
           "</string><key>asked_at</key><real>"
        << std::to_string(now + 3600) << "</real></dict></plist>";
    std::ofstream(records / "reset-5.plist")
        << "<plist><dict><key>removed_app_instance_ids</key><array/><key>app_instance_id</key>"
           "<string>not an id!</string></dict></plist>";
  }
  auto host = launch();
  const std::string answered = appInstanceID(*host);
  EXPECT_EQ(answered.size(), 32u) << answered;
  EXPECT_NE(answered, "not an id!");
  answers(*host, events("planted", 1, 5));
  for (int n = 0; n < 5; ++n)
    EXPECT_TRUE(uploadHolds(marker(1, n))) << marker(1, n) << "\n" << host->log();
  EXPECT_EQ(appInstanceID(*host), answered);
  EXPECT_EQ(host->stop(SIGTERM), 0) << host->log();
  expectEveryEventOnce("planted", 5);
  EXPECT_FALSE(contains(host->log(), "goes with the reset's data")) << host->log();
  EXPECT_EQ(identifiersOfBundlesWith("").count("not an id!"), 0u);
}

}  // namespace
}  // namespace lumora::e2e
