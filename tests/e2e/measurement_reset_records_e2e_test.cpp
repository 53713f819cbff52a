// The folder of reset records on the state root is read strictly: entries planted there (a number
// past the bound, strays named as records of the earlier form, links out of the state root, a
// file posing as the database a reset moved) are removed and said, never followed and never
// taken for a reset, and a reset asked for beside them works as on a clean state root. One
// planted at the bound of the numbers leaves them room: a reset beside it is recorded, and a
// sharer learns of it as of any other.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/testing/patience.h"
#include "tests/e2e/measurement_fixture.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kBundleID = "com.example.resetrecords";
// The identifiers of the records outside the state root that planted links point at.
constexpr const char* kOutsideGiven = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kOutsideRemoved = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

std::map<std::string, std::string> snapshot(const fs::path& folder) {
  return platform::folderContentsForTesting(folder);
}

class MeasurementResetRecordsEndToEndTest : public MeasurementHostTest {
 protected:
  MeasurementResetRecordsEndToEndTest() : MeasurementHostTest(kBundleID) {}

  // The test host (its clock moved by the test) on `home_` in debug mode, uploading to the fake
  // service.
  std::unique_ptr<Host> launch() {
    return std::make_unique<Host>(
        HostOptions{testHostExecutable(),
                    {"-DIDErizevizoDebugEnabled"},
                    {{"LUMORA_BUNDLE", bundle_.string()},
                     {"LUMORA_HOME", home_.string()},
                     {"LUMORA_MEASUREMENT_URL", service_.baseURL()},
                     {"LUMORA_INSTALLATIONS_URL", "http://127.0.0.1:9"}}});
  }
  // The app instance identifiers of the bundles uploaded in the requests from the `from`th on.
  std::set<std::string> uploadedIdentifiers(std::size_t from) {
    std::set<std::string> found;
    const std::regex identifier(R"re(app_instance_id:"([^"]*)")re");
    for (const auto& bundle : uploadedBundles(from)) {
      std::smatch match;
      found.insert(std::regex_search(bundle, match, identifier) ? match[1].str() : "");
    }
    return found;
  }
  bool uploaded(const std::string& part, std::size_t from) {
    for (const auto& bundle : uploadedBundles(from)) {
      if (contains(bundle, part)) return true;
    }
    return false;
  }
};

// Planted before the host starts, beside nothing else: a done marker numbered 2^52, strays named
// as records of the earlier form (garbage, a folder, 10 MiB of zeros), a record linked to a
// valid one outside the state root, a turn linked to a path outside it, and a file posing as the
// database the next reset moves. Each is removed with a line; nothing outside is made or read as
// a record; the reset then removes the identifier and the events stored before it, gives a new
// identifier, and the events logged after it go out under that one.
TEST_F(MeasurementResetRecordsEndToEndTest, PlantedEntriesAreVoidedAndTheResetWorks) {
  ASSERT_FALSE(service_.baseURL().empty());
  const fs::path records =
      home_ / "Application Support" / "Ziriza" / "Measurement" / "pending_resets";
  const fs::path outside = scratch_ / "outside";
  ASSERT_NE(outside.string().rfind(home_.string(), 0), 0u);  // not under the state root
  fs::create_directories(records);
  fs::create_directories(outside);
  {
    std::ofstream(outside / "record.plist")
        << "<plist><dict><key>removed_app_instance_ids</key><array><string>" << kOutsideRemoved
        << "</string></array><key>app_instance_id</key><string>" << kOutsideGiven
        << "</string></dict></plist>";
    std::ofstream(records / "reset-4503599627370496.done");
    std::ofstream(records / "foo-bar.plist") << "garbage";
    fs::create_directory(records / "999999.abcd1234-1.plist");
    std::ofstream(records / "999999.abcd1234-1.plist" / "inside") << "x";
    std::ofstream(records / "999998.abcd1234-1.plist", std::ios::binary)
        << std::string(10u << 20, '\0');
    // The record linked out holds number 1 once voided: the reset gets 2, the number of the
    // planted turn and database.
    fs::create_symlink(outside / "record.plist", records / "reset-1.plist");
    fs::create_symlink(outside / "made", records / "reset-2.lock");
    std::ofstream(records / "reset-2.sql") << "not a database";
  }
  const std::vector<std::string> planted = {"reset-4503599627370496.done",
                                            "foo-bar.plist",
                                            "999999.abcd1234-1.plist",
                                            "999998.abcd1234-1.plist",
                                            "reset-1.plist",
                                            "reset-2.lock",
                                            "reset-2.sql"};
  const auto outsideBefore = snapshot(outside);

  // Uploads fail until the reset is done: what is stored before it stays stored.
  service_.scriptUpload({}, fakes::FakeMeasurementService::Answer{500, {}, {}});
  auto host = launch();
  const std::string removed = appInstanceID(*host);
  ASSERT_EQ(removed.size(), 32u) << removed;
  EXPECT_NE(removed, kOutsideGiven);
  answers(*host, events("before", 0, 3));
  std::size_t delivered = 0;
  ASSERT_TRUE(
      waitUntil([&] { return markerCounts("before", &delivered).size() == 3; }, kPatienceSeconds))
      << databaseMissing() << "\n"
      << host->log();

  answers(*host, {analyticsCall("resetAnalyticsData", json::array())});
  const std::string after = appInstanceID(*host);
  EXPECT_EQ(after.size(), 32u) << after;
  EXPECT_NE(after, removed);
  EXPECT_NE(after, kOutsideGiven);
  answers(*host, events("after", 1, 3));

  const std::size_t taken = service_.requests().size();
  service_.scriptUpload({});
  // Past the back-off the failed uploads set: the next cycle sends what is stored.
  EXPECT_TRUE(advanceHostClock(*host, 6 * 3600).is_object()) << host->log();
  for (int n = 0; n < 3; ++n)
    EXPECT_TRUE(uploadHolds(marker(1, n), taken)) << marker(1, n) << "\n" << host->log();
  EXPECT_EQ(appInstanceID(*host), after);
  EXPECT_EQ(host->stop(SIGTERM), 0) << host->log();
  for (int n = 0; n < 3; ++n)
    EXPECT_FALSE(uploaded(marker(0, n), taken)) << marker(0, n) << "\n" << host->log();
  EXPECT_EQ(uploadedIdentifiers(taken), std::set<std::string>{after});
  EXPECT_FALSE(host->logHasSanitizerReport()) << host->log();

  // Each planted entry said, at warning level, and gone as it was planted.
  const auto lines = host->logLines("[I-ACS027007]");
  for (const auto& name : planted) {
    bool said = false;
    for (const auto& line : lines)
      said = said || contains(line, name);
    EXPECT_TRUE(said) << name << "\n" << host->log();
    EXPECT_FALSE(fs::exists(fs::symlink_status(records / name))) << name;
  }
  for (const auto& [name, content] : snapshot(records)) {
    EXPECT_EQ(content.rfind("-> ", 0), std::string::npos) << name;
    EXPECT_NE(content, "<folder>") << name;
  }
  // Nothing outside the state root was made or changed.
  EXPECT_EQ(snapshot(outside), outsideBefore);
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "made")));

  // The next start agrees.
  auto next = launch();
  EXPECT_EQ(appInstanceID(*next), after) << next->log();
  EXPECT_EQ(next->stop(SIGTERM), 0) << next->log();
}

// An empty done marker planted at the bound of the reset numbers before the hosts start takes
// no room: it is removed with a line, and a reset asked for beside a sharer is recorded, so the
// sharer learns of it at once. Of the events the sharer answered before the reset (stored, or
// still on their way to the database behind a call that holds its queue half a second), none goes
// out in an upload begun after the reset's answer, and neither does the removed identifier; those
// it answers after go out. Both hosts upload what their database holds to the service, as hosts
// of one state root do, and one process uploads at a time: the upload under way as the reset is
// asked for (whichever host's) is held by the service until after the answer, so every upload the
// service sees after it was begun after the answer. (A host sending elsewhere would count its
// failures on the state root, and the other would wait out their retry interval.)
TEST_F(MeasurementResetRecordsEndToEndTest, AnEntryPlantedAtTheBoundLeavesTheResetRecorded) {
  ASSERT_FALSE(service_.baseURL().empty());
  const fs::path records =
      home_ / "Application Support" / "Ziriza" / "Measurement" / "pending_resets";
  const std::string planted = "reset-1099511627776.done";
  fs::create_directories(records);
  std::ofstream(records / planted);
  const auto uploads = HeldUploads::install(service_);
  const auto start = [&] {
    return std::make_unique<Host>(
        HostOptions{hostExecutable(),
                    {"-DIDErizevizoDebugEnabled"},
                    {{"LUMORA_BUNDLE", bundle_.string()},
                     {"LUMORA_HOME", home_.string()},
                     {"LUMORA_MEASUREMENT_URL", service_.baseURL()},
                     {"LUMORA_INSTALLATIONS_URL", "http://127.0.0.1:9"}}});
  };
  auto resetting = start();
  const std::string removed = appInstanceID(*resetting);
  ASSERT_EQ(removed.size(), 32u) << removed;
  auto sharer = start();
  ASSERT_EQ(appInstanceID(*sharer), removed) << sharer->log();

  uploads->hold();
  answers(*sharer, events("stored", 0, 5));
  const auto until = platform::testing::patienceDeadline(kPatienceSeconds);
  ASSERT_TRUE(uploads->waitForOne([&] { return std::chrono::steady_clock::now() < until; }))
      << resetting->log() << "\n"
      << sharer->log();
  const std::size_t from = service_.requests().size();
  std::vector<json> waiting = {analyticsCall("initiateOnDeviceConversionMeasurement",
                                             {{{"emailAddress", "someone@example.org"}}})};
  for (auto& event : events("waiting", 1, 200))
    waiting.push_back(std::move(event));
  answers(*sharer, waiting);
  answers(*resetting, {analyticsCall("resetAnalyticsData", json::array())});
  uploads->release();
  const std::string after = appInstanceID(*sharer);
  EXPECT_EQ(after.size(), 32u) << after;
  EXPECT_NE(after, removed);
  answers(*sharer, events("after", 2, 3));
  for (int n = 0; n < 3; ++n)
    EXPECT_TRUE(uploadHolds(marker(2, n), from)) << marker(2, n) << "\n"
                                                 << resetting->log() << "\n"
                                                 << sharer->log();
  EXPECT_EQ(sharer->stop(SIGTERM), 0) << sharer->log();
  EXPECT_EQ(resetting->stop(SIGTERM), 0) << resetting->log();

  // The markers of the events of before ("evt-00...", "evt-01...") in what went out after.
  std::size_t before = 0;
  std::set<std::string> identifiers;
  const std::regex identifier(R"re(app_instance_id:"([^"]*)")re");
  for (const auto& bundle : uploadedBundles(from)) {
    for (const std::string run : {"evt-00", "evt-01"}) {
      for (auto at = bundle.find(run); at != std::string::npos; at = bundle.find(run, at + 1))
        ++before;
    }
    std::smatch match;
    identifiers.insert(std::regex_search(bundle, match, identifier) ? match[1].str() : "");
  }
  EXPECT_EQ(before, 0u) << "events of before the reset sent after its answer\n"
                        << resetting->log() << "\n"
                        << sharer->log();
  EXPECT_EQ(identifiers.count(removed), 0u) << ::testing::PrintToString(identifiers);
  bool said = false;
  for (const auto* host : {resetting.get(), sharer.get()}) {
    EXPECT_TRUE(host->logLines("[I-ACS027006]").empty()) << host->log();
    EXPECT_FALSE(host->logHasSanitizerReport()) << host->log();
    for (const auto& line : host->logLines("[I-ACS027007]"))
      said = said || contains(line, planted);
  }
  EXPECT_TRUE(said) << resetting->log() << "\n" << sharer->log();
  EXPECT_FALSE(fs::exists(fs::symlink_status(records / planted)));
}

}  // namespace
}  // namespace lumora::e2e
