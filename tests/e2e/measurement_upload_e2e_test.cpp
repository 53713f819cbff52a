// The end of the measurement road through the real host: events logged through the analytics
// channels reach a fake measurement service on 127.0.0.1 as gzip-compressed batches, which the
// test decodes with protoc and the schema; the configuration fetch, consent re-stamping, a 503
// backoff and the non-debug first cycle are read from the requests, the database and the
// preferences.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "platform/core/value.h"
#include "platform/foundation/property_list.h"
#include "platform/testing/patience.h"
#include "tests/e2e/measurement_fixture.h"
#include "zevevidi/installations/testing/installations_test_support.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeMeasurementService;
using nlohmann::json;
using platform::Value;

constexpr const char* kBundleID = "com.example.measurement";

// A record of taken bundles far longer than one upload carries, smaller under the sanitizers,
// which slow everything down. How soon the first upload comes after a record of 300,000 keys is
// measured from outside, on a Release build: on a busy machine a timed test here fails at random.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::int64_t kFarPastTheBound = 12000;
#else
constexpr std::int64_t kFarPastTheBound = 30000;
#endif

class MeasurementUploadEndToEndTest : public MeasurementHostTest {
 protected:
  MeasurementUploadEndToEndTest() : MeasurementHostTest(kBundleID) {}
};

TEST_F(MeasurementUploadEndToEndTest, DebugModeUploadsConsentRestampsAndBacksOffAfter503) {
  ASSERT_FALSE(service_.baseURL().empty());
  startHost({.debug = true});

  const auto answers = replies(
      {analyticsCall("setConsent", {{{"adStorageConsentGranted", true},
                                     {"analyticsStorageConsentGranted", true}}}),
       analyticsCall("logEvent", {{{"eventName", "level_up"}, {"parameters", {{"level", 7}}}}}),
       analyticsCall("getAppInstanceId", json::array())});
  ASSERT_TRUE(answers[2].is_array() && answers[2].size() == 1 && answers[2][0].is_string())
      << answers[2].dump();
  const std::string instanceID = answers[2][0].get<std::string>();

  // The first cycle finds no configuration: the fetch comes first.
  ASSERT_TRUE(service_.waitFor([](const auto& r) { return !r.empty(); }, kPatienceSeconds))
      << host_->log();
  const auto first = service_.requests().front();
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.path, std::string("/config/app/") + kMeasurementAppID);
  EXPECT_EQ(first.query.count("platform") ? first.query.at("platform") : "", "macos");
  EXPECT_EQ(first.query.count("runtime_version") ? first.query.at("runtime_version") : "", "0");
  EXPECT_EQ(first.query.count("duz_version") ? first.query.at("duz_version") : "", "111500");

  ASSERT_TRUE(uploadHolds("level_up")) << host_->log();
  for (const auto& request : service_.requests()) {
    if (request.method != "POST") continue;
    EXPECT_EQ(request.path, "/a");
    EXPECT_EQ(request.header("Content-Encoding"), "gzip");
    EXPECT_TRUE(request.bodyWasGzip && !request.bodyDecodeFailed);
  }
  const auto bundles = uploadedBundles();
  const auto levelUp = std::find_if(bundles.begin(), bundles.end(),
                                    [](const auto& b) { return contains(b, "name:\"level_up\""); });
  ASSERT_NE(levelUp, bundles.end());
  EXPECT_TRUE(contains(*levelUp, "params{name:\"level\"int_value:7}")) << *levelUp;
  EXPECT_TRUE(contains(*levelUp, "params{name:\"_o\"string_value:\"app\"}")) << *levelUp;
  EXPECT_TRUE(contains(*levelUp, "app_instance_id:\"" + instanceID + "\"")) << *levelUp;
  EXPECT_TRUE(contains(*levelUp, "consent_signals:\"G111\"")) << *levelUp;
  EXPECT_TRUE(contains(*levelUp, std::string("app_id:\"") + kBundleID + "\"")) << *levelUp;
  EXPECT_TRUE(contains(*levelUp, std::string("duz_app_id:\"") + kMeasurementAppID + "\""))
      << *levelUp;
  EXPECT_TRUE(contains(*levelUp, "uploading_library_version:111500")) << *levelUp;
  // The first open, logged by the host itself at start, goes out with its automatic origin.
  const auto firstOpen = std::find_if(bundles.begin(), bundles.end(),
                                      [](const auto& b) { return contains(b, "name:\"_f\""); });
  ASSERT_NE(firstOpen, bundles.end()) << host_->log();
  EXPECT_TRUE(contains(*firstOpen, "params{name:\"_o\"string_value:\"auto\"}")) << *firstOpen;

  // After the last 204 the queue is empty and the success time is kept.
  waitUntil([&] { return sql("SELECT COUNT(*) FROM queue") == "0\n"; });
  EXPECT_EQ(sql("SELECT COUNT(*) FROM queue"), "0\n");

  // Analytics storage denied: the next batch is re-stamped, no identifier in any bundle.
  std::size_t before = service_.requests().size();
  replies({analyticsCall("setConsent", {{{"analyticsStorageConsentGranted", false}}}),
           analyticsCall("logEvent", {{{"eventName", "level_down"}}})});
  ASSERT_TRUE(uploadHolds("level_down", before)) << host_->log();
  const auto denied = uploadedBundles(before);
  ASSERT_FALSE(denied.empty());
  for (const auto& bundle : denied) {
    EXPECT_TRUE(contains(bundle, "consent_signals:\"G110\"")) << bundle;
    EXPECT_FALSE(contains(bundle, "app_instance_id:")) << bundle;
  }

  // A 503 keeps the bundle with one retry, sets the backoff and holds later uploads.
  service_.scriptUpload({FakeMeasurementService::Answer{503, {}, {}}});
  before = service_.requests().size();
  replies({analyticsCall("logEvent", {{{"eventName", "level_again"}}})});
  ASSERT_TRUE(uploadHolds("level_again", before)) << host_->log();
  const std::size_t postsAfter503 = posts();
  sleep(3);
  EXPECT_EQ(posts(), postsAfter503);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM queue WHERE retry_count = 1"), "1\n");
  stopHost();
  // Resigning active at the stop uploads once more (leaving the front does not wait for the
  // backoff). The service takes it this time, and its answer is handled before the host ends: the
  // bundle is out of the queue, so no later start sends it again.
  EXPECT_EQ(posts(), postsAfter503 + 1);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM queue"), "0\n");
  EXPECT_TRUE(measurementPreference("/ziriza/measurement/last_successful_upload").isDouble() ||
              measurementPreference("/ziriza/measurement/last_successful_upload").isInt());
  EXPECT_FALSE(measurementPreference("/ziriza/measurement/last_backoff").isNull());
}

TEST_F(MeasurementUploadEndToEndTest, WithoutDebugModeTheFirstCycleComesAfterTheInitialDelay) {
  ASSERT_FALSE(service_.baseURL().empty());
  // A configuration {1: 7, 2: the app ID}, made by protoc.
  const auto config = runWithInput(protocCommand("encode", "MeasurementConfig"),
                                   std::string("version: 7 app_id: \"") + kMeasurementAppID + "\"",
                                   scratch_.path());
  ASSERT_TRUE(config);
  service_.scriptConfig({FakeMeasurementService::Answer{200, *config, {{"ETag", "\"c7\""}}}});
  // The test host: the initial delay passes on its clock, moved by the test.
  const auto started = std::chrono::steady_clock::now();
  startHost({.executable = testHostExecutable()});
  replies(
      {analyticsCall("logEvent", {{{"eventName", "level_up"}, {"parameters", {{"level", 7}}}}})});

  // The first cycle waits the initial delay (15 s) after the stored data, the host's own events
  // at its start among them: nothing is posted while the host's clock is short of it (ten
  // seconds moved, plus the real time since before the host started, however long the start
  // took), the upload follows once it is past.
  const auto anyPost = [](const auto& r) {
    return std::any_of(r.begin(), r.end(), [](const auto& q) { return q.method == "POST"; });
  };
  advanceClock(10);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t postedEarly = posts();
  const double real =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (real < 4) {
    EXPECT_EQ(postedEarly, 0u) << real << " s of real time went by";
  }
  advanceClock(6);
  ASSERT_TRUE(service_.waitFor(anyPost, kPatienceSeconds)) << host_->log();
  const auto requests = service_.requests();
  ASSERT_EQ(requests.front().method, "GET");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(posts(), 1u);
  const auto bundles = uploadedBundles();
  ASSERT_FALSE(bundles.empty());
  for (const auto& bundle : bundles) {
    EXPECT_TRUE(contains(bundle, "config_version:7")) << bundle;
    EXPECT_FALSE(contains(bundle, "\"_dbg\"")) << bundle;
  }
  stopHost();
  EXPECT_EQ(measurementPreference("/ziriza/measurement/config_etag"), Value("\"c7\""));
}

// A record of bundles the service took, left in the measurement's preferences file by an earlier
// run (here of rows the database does not hold), or a value in its place that is no such record:
// the start reads no further than one upload carries, deletes what the record names first and
// takes it out of the file, and the events logged afterwards are uploaded, each once.
TEST_F(MeasurementUploadEndToEndTest,
       ALongRecordOfTakenBundlesAtStartNeitherStopsNorRepeatsUploads) {
  ASSERT_FALSE(service_.baseURL().empty());
  constexpr const char* kKey = "/ziriza/measurement/delivered_bundles";
  const auto keys = [](std::int64_t count) {
    platform::ValueList kept;
    for (std::int64_t i = 0; i < count; ++i) {
      kept.push_back(Value::map({{Value("row"), Value(1000 + i)},
                                 {Value("end"), Value(1700000000.5 + static_cast<double>(i))},
                                 {Value("size"), Value(std::int64_t{300})}}));
    }
    return Value(std::move(kept));
  };
  const fs::path preferences = database().parent_path() / "com.ziriza.duz.measurement.plist";
  // How often each event of a start reached the service (their IDs are "<prefix>NNNN").
  const auto counts = [](const std::vector<fakes::ScriptedHTTPService::Request>& requests,
                         const std::string& prefix) {
    std::map<std::string, int> seen;
    for (const auto& request : requests) {
      if (request.method != "POST") continue;
      for (std::size_t at = request.body.find(prefix); at != std::string::npos;
           at = request.body.find(prefix, at + 1)) {
        if (at + prefix.size() + 4 <= request.body.size()) {
          ++seen[request.body.substr(at, prefix.size() + 4)];
        }
      }
    }
    return seen;
  };
  // A first start makes the file, fetches the configuration and uploads its own events, so that
  // every start measured below does the same work but for the record.
  startHost({.debug = true});
  replies({logEventCall("warm_up")});
  ASSERT_TRUE(uploadHolds("warm_up")) << hostLog();
  stopHost();
  ASSERT_TRUE(fs::exists(preferences));

  const struct {
    const char* what;
    Value record;      // null: none (how soon the first upload comes without one)
    const char* line;  // the one line the start says about it
  } cases[] = {
      {"no record", Value(), nullptr},
      {"1,500 keys", keys(1500), nullptr},
      {"keys far past the most one upload carries", keys(kFarPastTheBound), "[I-ACS023313]"},
      {"a 4 MB string", Value(std::string(4u << 20, 'k')), "[I-ACS027003]"},
  };
  constexpr int kEvents = 20;
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(c.what);
    auto file = platform::readPropertyListFile(preferences.string());
    ASSERT_TRUE(file && file->isMap());
    if (!c.record.isNull()) file->asMap()[Value(kKey)] = c.record;
    ASSERT_TRUE(platform::writePropertyListFile(preferences.string(), *file,
                                                platform::PropertyListFormat::Xml));
    startHost({.debug = true});

    const std::string prefix = "rec" + std::to_string(row) + "-";
    std::vector<json> commands;
    for (int n = 0; n < kEvents; ++n)
      commands.push_back(logEventCall("after_record", {{"id", prefix + std::to_string(1000 + n)}}));
    ASSERT_EQ(replies(commands).size(), static_cast<std::size_t>(kEvents));
    ASSERT_TRUE(service_.waitFor(
        [&](const auto& requests) { return !counts(requests, prefix).empty(); }, kPatienceSeconds))
        << hostLog();
    ASSERT_TRUE(service_.waitFor(
        [&](const auto& requests) { return counts(requests, prefix).size() == kEvents; },
        kPatienceSeconds))
        << counts(service_.requests(), prefix).size() << " of " << kEvents << " uploaded\n"
        << hostLog();
    // Out of the file while the host runs (not only as it ends): the write that drops it follows
    // the upload, a moment later on a loaded machine.
    EXPECT_TRUE(waitUntil([&] { return measurementPreference(kKey).isNull(); }));
    stopHost();
    const auto seen = counts(service_.requests(), prefix);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kEvents));
    for (const auto& [id, times] : seen)
      EXPECT_EQ(times, 1) << id;
    // None of the planted record is left. The exit may leave a record of its own: an upload the
    // service took as the host ended (the last of these events, say) whose delete the exit did
    // not get to is written down, so the next start does not send it again.
    const Value after = measurementPreference(kKey);
    const auto planted = [&](const Value& entry) {
      return c.record.isList() && std::find(c.record.asList().begin(), c.record.asList().end(),
                                            entry) != c.record.asList().end();
    };
    EXPECT_TRUE(after.isNull() || (after.isList() && std::none_of(after.asList().begin(),
                                                                  after.asList().end(), planted)))
        << after.debugString().substr(0, 2000) << "\n"
        << hostLog();
    EXPECT_FALSE(logged("Failed to delete bundles")) << hostLog();
    const auto log = hostLog();
    const auto lines = c.line ? splitLines(log) : std::vector<std::string>{};
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return contains(line, c.line); }),
              c.line ? 1 : 0)
        << log;
  }
}

// Two hosts on one state root (the application started twice) upload from one database. While
// the first one's upload waits for the service's answer, the second sends nothing: it leaves the
// cycle to the first and tries again later. No bundle is in two uploads, so the service gets no
// event twice, and the second's own events still go out.
TEST_F(MeasurementUploadEndToEndTest, TwoHostsOnOneStateRootNeverSendOneBundleTwice) {
  ASSERT_FALSE(service_.baseURL().empty());
  const std::string firstMarker = marker(0, 0);
  // An upload that holds the first host's event waits until released; every one is counted.
  const auto uploads = HeldUploads::install(service_, firstMarker);
  uploads->hold();

  startHost({.executable = testHostExecutable(), .debug = true});
  replies({logEventCall("twice", {{"id", firstMarker}})});
  ASSERT_TRUE(waitUntil([&] { return uploads->held() == 1; })) << hostLog();

  HostOptions options{testHostExecutable(),
                      {"-DIDErizevizoDebugEnabled"},
                      {{"LUMORA_BUNDLE", bundle_.string()},
                       {"LUMORA_HOME", home_.string()},
                       {"LUMORA_MEASUREMENT_URL", service_.baseURL()},
                       {"LUMORA_INSTALLATIONS_URL", "http://127.0.0.1:9"}}};
  Host second(std::move(options));
  const PeerRun peer = runPeer(second, {logEventCall("twice", {{"id", marker(0, 1)}})});
  ASSERT_EQ(peer.exitCode, 0) << peer.errors << "\n" << second.log();
  // The second host's cycles find the first one's upload under way, and send nothing.
  ASSERT_TRUE(waitUntil([&] {
    return contains(second.log(), "Another process is uploading from this database");
  })) << second.log();
  EXPECT_EQ(uploads->held(), 1) << second.log();

  // Answered: the first host deletes what it sent; the second's next try (or the first's next
  // cycle) sends the rest.
  uploads->release();
  EXPECT_TRUE(advanceHostClock(second, 10).is_object()) << second.log();
  EXPECT_TRUE(uploadHolds(marker(0, 1))) << hostLog() << "\n" << second.log();
  EXPECT_EQ(second.stop(SIGTERM), 0) << second.log();
  EXPECT_FALSE(second.logHasSanitizerReport()) << second.log();
  stopHost();
  EXPECT_EQ(uploads->held(), 1);
  expectEveryEventOnce("twice", 2);
}

// Two hosts started together on an empty state root (the application started twice) share one
// identity: whichever comes first makes the app instance identifier and the installation, under
// a lock on the state root, and the other takes what it finds. Every bundle carries the one
// identifier, the installations service registers one installation, and every event of both
// goes out once. The second host starts at once, or once the first listens; the installations
// service answers at once, or a second late, while the other host waits for the registration
// under way rather than make its own.
struct TwoHostsRow {
  const char* name;
  bool secondOnceTheFirstListens;
  double registrationSeconds;  // how late the installations service answers
};

void PrintTo(const TwoHostsRow& row, std::ostream* out) {
  *out << row.name;
}

class TwoHostsOnAnEmptyStateRootTest : public MeasurementUploadEndToEndTest,
                                       public ::testing::WithParamInterface<TwoHostsRow> {};

INSTANTIATE_TEST_SUITE_P(
    SecondStarts, TwoHostsOnAnEmptyStateRootTest,
    ::testing::Values(TwoHostsRow{"AtOnce", false, 0}, TwoHostsRow{"OnceTheFirstListens", true, 0},
                      TwoHostsRow{"AtOnceWithARegistrationASecondLate", false, 1}),
    [](const ::testing::TestParamInfo<TwoHostsRow>& row) { return row.param.name; });

TEST_P(TwoHostsOnAnEmptyStateRootTest, ShareOneIdentity) {
  ASSERT_FALSE(service_.baseURL().empty());
  installations_testing::FakeInstallationsService installations;
  ASSERT_TRUE(installations.started());
  installations.answer(
      installations_testing::FakeInstallationsService::Kind::Create,
      {{200,
        R"({"refreshToken":"refresh-1","authToken":{"token":"token-1","expiresIn":"604800s"}})"}});
  installations.delayAnswers(GetParam().registrationSeconds);
  const auto launch = [&] {
    return std::make_unique<Host>(
        HostOptions{hostExecutable(),
                    {"-DIDErizevizoDebugEnabled"},
                    {{"LUMORA_BUNDLE", bundle_.string()},
                     {"LUMORA_HOME", home_.string()},
                     {"LUMORA_MEASUREMENT_URL", service_.baseURL()},
                     {"LUMORA_INSTALLATIONS_URL", installations.baseURL()}}});
  };
  std::vector<std::unique_ptr<Host>> hosts;
  hosts.push_back(launch());
  if (GetParam().secondOnceTheFirstListens) {
    ASSERT_EQ(hosts[0]->awaitLogLines("listening on", 1).size(), 1u) << hosts[0]->log();
  }
  hosts.push_back(launch());
  for (int h = 0; h < 2; ++h) {
    std::vector<json> commands;
    for (int n = 0; n < 3; ++n)
      commands.push_back(logEventCall("together", {{"id", marker(h, n)}}));
    const PeerRun peer = runPeer(*hosts[h], commands);
    ASSERT_EQ(peer.exitCode, 0) << peer.errors << "\n" << hosts[h]->log();
  }
  // Debug mode uploads what is stored at once.
  for (int h = 0; h < 2; ++h) {
    for (int n = 0; n < 3; ++n)
      EXPECT_TRUE(uploadHolds(marker(h, n))) << marker(h, n) << "\n" << hosts[h]->log();
  }
  // The registration answered before the ending (one the ending cut off leaves the other host to
  // register the installation).
  const auto answered = [&] {
    for (const auto& host : hosts) {
      if (contains(host->log(), "I-FIS001003")) return true;
    }
    return false;
  };
  const auto until = platform::testing::patienceDeadline(kPatienceSeconds);
  while (!answered() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(answered()) << hosts[0]->log() << "\n" << hosts[1]->log();
  for (const auto& host : hosts) {
    EXPECT_EQ(host->stop(SIGTERM), 0) << host->log();
    EXPECT_FALSE(host->logHasSanitizerReport()) << host->log();
  }
  std::set<std::string> identifiers;
  const std::regex identifier(R"re(app_instance_id:"([^"]*)")re");
  const auto bundles = uploadedBundles();
  for (const auto& bundle : bundles) {
    std::smatch found;
    EXPECT_TRUE(std::regex_search(bundle, found, identifier)) << bundle;
    if (!found.empty()) identifiers.insert(found[1]);
  }
  EXPECT_FALSE(bundles.empty());
  EXPECT_EQ(identifiers.size(), 1u) << ::testing::PrintToString(identifiers);
  // One registration, not none (a lock that held it back) nor two (a registration under way not
  // waited for).
  EXPECT_EQ(
      installations.requestCount(installations_testing::FakeInstallationsService::Kind::Create), 1u)
      << hosts[0]->log() << "\n"
      << hosts[1]->log();
  expectEveryEventOnce("together", 6);
}

}  // namespace
}  // namespace lumora::e2e
