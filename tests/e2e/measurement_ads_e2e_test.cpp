// The ad reporters through the real host: the search-ads attribution request reaches a fake
// attribution service on 127.0.0.1 and its answer comes back as a "_cmp" event in an uploaded
// batch; ad exposure driven through "lumora_test/ads" comes back as "_xu". Batches are decoded
// with protoc and the schema, the persisted configuration is read as a property list.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/core/value.h"
#include "platform/foundation/property_list.h"
#include "platform/net/testing/loopback_http_server.h"
#include "platform/testing/patience.h"
#include "tests/e2e/measurement_fixture.h"
#include "tests/fakes/fake_measurement_service.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeMeasurementService;
using nlohmann::json;
using platform::Value;

constexpr const char* kBundleID = "com.example.ads";

// Builds one command for the host's ad channel; the id travels as the whole "args" value, not
// inside an object.
json ads(const std::string& method, const std::string& id) {
  return json{{"op", "invoke"}, {"channel", "lumora_test/ads"}, {"method", method}, {"args", id}};
}

// One uploaded batch decoded by protoc, blanks removed.
std::optional<std::string> decodeBatch(const std::string& body, const fs::path& scratch) {
  // A body that protoc cannot decode gives nullopt, which uploadedEvent skips as it would a batch
  // without the event.
  const auto text = runWithInput(protocCommand("decode", "MeasurementBatch"), body, scratch);
  if (!text) return std::nullopt;
  // With the blanks gone, the tests can look for a whole parameter as one substring, such as
  // params{name:"_o"string_value:"auto"}.
  return withoutBlanks(*text);
}

// The decoded event named `name` (from its "events{" to the next one), or "".
std::string eventNamed(const std::string& batch, const std::string& name) {
  const std::string marker = "events{";
  // Walks the batch one slice at a time, each running from one marker to just before the next. The
  // last slice runs to the end of the text, so it can also hold batch fields that follow the final
  // event.
  for (std::size_t at = batch.find(marker); at != std::string::npos;) {
    const std::size_t next = batch.find(marker, at + marker.size());
    const std::string event =
        batch.substr(at, next == std::string::npos ? std::string::npos : next - at);
    // The leading "}" tells the event's own name from a parameter's: the event's name follows the
    // closing brace of a nested block, while a parameter's name follows "params{". So a parameter
    // called "_cmp" does not match, and neither does an event with no nested block before its
    // name.
    if (contains(event, "}name:\"" + name + "\"")) return event;
    at = next;
  }
  return "";
}

struct AttributionRequest {
  std::string method, path, body, contentType, cacheControl;
};

// Adds a fake attribution service to the measurement host. Its handler runs on the server's side
// and records each request under mutex_, while the test body polls copies through attribution().
// The record belongs to the fixture, not to the host, so it spans host restarts within one test.
class MeasurementAdsEndToEndTest : public MeasurementHostTest {
 protected:
  MeasurementAdsEndToEndTest() : MeasurementHostTest(kBundleID) {
    searchAds_.server().Post("/api/v1/", [this](const httplib::Request& req,
                                                httplib::Response& res) {
      std::lock_guard lock(mutex_);
      attribution_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"),
                              req.get_header_value("cache-control")});
      // campaignId and keywordId must come back in the "_cmp" event as the strings "1234"
      // (campaign) and "77" (term).
      res.set_content(R"({"attribution": true, "campaignId": 1234, "adId": 5, "keywordId": 77})",
                      "application/json");
    });
    // A fatal ASSERT cannot be used in a constructor, so a failed start is recorded here and the
    // test still runs on.
    EXPECT_TRUE(searchAds_.start());
  }
  // The host goes first, while the server, the mutex and the record that its requests reach still
  // exist. After a test that stopped its own host, this is a second stopHost call.
  ~MeasurementAdsEndToEndTest() override { stopHost(); }

  // Hides the base method of the same name and points the host at the fake service. The URL is set
  // last, so it replaces any value the caller passed for that variable.
  void startHost(std::string executable, std::map<std::string, std::string> environment) {
    environment["LUMORA_SEARCH_ADS_URL"] = searchAds_.url("");
    MeasurementHostTest::startHost({.executable = std::move(executable),
                                    .debug = true,
                                    .environment = std::move(environment)});
  }
  // Waits until a POST at index `from` or later carries the event, and returns its text, or ""
  // when time runs out. Passing the number of requests seen so far keeps an event of the same name
  // from an earlier run from matching. Each check decodes the batches again from `from` on.
  std::string uploadedEvent(const std::string& name, std::size_t from = 0) {
    std::string found;
    service_.waitFor(
        [&](const std::vector<FakeMeasurementService::Request>& requests) {
          for (std::size_t i = from; i < requests.size(); ++i) {
            if (requests[i].method != "POST") continue;
            const auto batch = decodeBatch(requests[i].body, scratch_.path());
            if (batch && !(found = eventNamed(*batch, name)).empty()) return true;
          }
          return false;
        },
        kPatienceSeconds);
    return found;
  }
  // Returns a copy, so callers can inspect it without holding the lock while the handler adds
  // more.
  std::vector<AttributionRequest> attribution() {
    std::lock_guard lock(mutex_);
    return attribution_;
  }
  // The condition is tested before the clock, so it runs at least once even with no time left. It
  // is polled every 50 ms on the calling thread.
  bool waitFor(const std::function<bool()>& condition, double seconds = kPatienceSeconds) {
    const auto deadline = platform::testing::patienceDeadline(seconds);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  platform::testing::LoopbackHTTPServer searchAds_;
  std::mutex mutex_;
  std::vector<AttributionRequest> attribution_;
};

TEST_F(MeasurementAdsEndToEndTest, AnAttributedInstallIsReportedOnceAsACampaign) {
  startHost(testHostExecutable(), {{"LUMORA_TEST_ATTRIBUTION_TOKEN", "tok-1"}});
  drive({analyticsCall("logEvent", {{{"eventName", "level_up"}, {"parameters", json::object()}}})});
  ASSERT_TRUE(waitFor([&] { return !attribution().empty(); })) << host_->log();
  const auto requests = attribution();
  // Exactly one request is expected; the index below relies on this stopping the test otherwise.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v1/");
  EXPECT_EQ(requests[0].body, "tok-1");
  EXPECT_EQ(requests[0].contentType, "text/plain");
  EXPECT_EQ(requests[0].cacheControl, "no-cache");

  const std::string campaign = uploadedEvent("_cmp");
  ASSERT_FALSE(campaign.empty()) << host_->log();
  EXPECT_TRUE(contains(campaign, "params{name:\"_o\"string_value:\"auto\"}")) << campaign;
  EXPECT_TRUE(contains(campaign, "params{name:\"medium\"string_value:\"search\"}")) << campaign;
  EXPECT_TRUE(contains(campaign, "params{name:\"campaign\"string_value:\"1234\"}")) << campaign;
  EXPECT_TRUE(contains(campaign, "params{name:\"term\"string_value:\"77\"}")) << campaign;
  // The first start's first open and the attribution outcome are recorded (the preferences
  // reach the disk a moment later, each write on its own); the click is one millisecond before
  // the first open.
  waitFor([&] {
    // The result of this wait is ignored on purpose: if a value never arrives, the checks below
    // fail and show what was read.
    return measurementPreference("/ziriza/measurement/first_open_timestamp_ms").ifInt() &&
           !measurementPreference("/ziriza/measurement/is_search_ad_campaign").isNull() &&
           !measurementPreference("/ziriza/measurement/search_ad_number_of_retries").isNull();
  });
  const Value firstOpen = measurementPreference("/ziriza/measurement/first_open_timestamp_ms");
  const auto* ms = firstOpen.ifInt();
  ASSERT_TRUE(ms && *ms >= 2) << firstOpen.debugString();
  // A first open at 1700000000500 must give a click at 1700000000499. The closing brace in the
  // pattern stops a longer number from matching.
  EXPECT_TRUE(contains(campaign,
                       "params{name:\"click_timestamp\"int_value:" + std::to_string(*ms - 1) + "}"))
      << campaign;
  EXPECT_EQ(measurementPreference("/ziriza/measurement/is_search_ad_campaign"), Value(true));
  EXPECT_EQ(measurementPreference("/ziriza/measurement/search_ad_number_of_retries"),
            Value(std::int64_t{1}));

  // A restart finds the outcome: no request, and it says why.
  stopHost();
  // Counted after the host has stopped, so the search below starts past the first run's batches.
  const std::size_t uploads = service_.requests().size();
  startHost(testHostExecutable(), {{"LUMORA_TEST_ATTRIBUTION_TOKEN", "tok-1"}});
  drive({analyticsCall("logEvent",
                       {{{"eventName", "after_restart"}, {"parameters", json::object()}}})});
  EXPECT_FALSE(uploadedEvent("after_restart", uploads).empty()) << host_->log();
  EXPECT_TRUE(awaitLogged("I-ACS032002")) << host_->log();
  // Still the one request from before the restart. Checking only after the upload and the log line
  // gives the second run time to send one.
  EXPECT_EQ(attribution().size(), 1u);
}

TEST_F(MeasurementAdsEndToEndTest, TheClickTimeFollowsTheFirstOpenThatReplacesALostDatabase) {
  // An earlier run's first open time survives in the preferences, but its database is gone: the
  // start logs a new first open, and the click time is one millisecond before that one.
  const fs::path measurement = home_ / "Application Support" / "Ziriza" / "Measurement";
  // The old time must be on disk before the host starts and reads its preferences.
  fs::create_directories(measurement);
  platform::writePropertyListFile(
      (measurement / "com.ziriza.duz.measurement.plist").string(),
      Value(platform::ValueMap{{Value("/ziriza/measurement/first_open_timestamp_ms"),
                                Value(std::int64_t{1'700'000'000'123})}}),
      platform::PropertyListFormat::Xml);
  startHost(testHostExecutable(), {{"LUMORA_TEST_ATTRIBUTION_TOKEN", "tok-1"}});
  drive({analyticsCall("logEvent", {{{"eventName", "level_up"}, {"parameters", json::object()}}})});
  const std::string campaign = uploadedEvent("_cmp");
  ASSERT_FALSE(campaign.empty()) << host_->log();
  // Waits for the seeded value to be replaced; reading earlier could compare the campaign with the
  // old time.
  waitFor([&] {
    return measurementPreference("/ziriza/measurement/first_open_timestamp_ms") !=
           Value(std::int64_t{1'700'000'000'123});
  });
  const Value firstOpen = measurementPreference("/ziriza/measurement/first_open_timestamp_ms");
  const auto* ms = firstOpen.ifInt();
  ASSERT_TRUE(ms && *ms > 1'700'000'000'123) << firstOpen.debugString();
  EXPECT_TRUE(contains(campaign,
                       "params{name:\"click_timestamp\"int_value:" + std::to_string(*ms - 1) + "}"))
      << campaign;
  // This is the seeded time minus one, the click time that a stale first open would have produced.
  EXPECT_FALSE(contains(campaign, "int_value:1700000000122")) << campaign;
}

TEST_F(MeasurementAdsEndToEndTest, WithoutAProviderNothingIsSent) {
  struct Case {
    const char* what;
    std::string executable;
    std::map<std::string, std::string> environment;
  };
  // Two ways to have no provider: the product host, run without a token, and the test host, which
  // has a token but reports OS 11.0.
  const Case cases[] = {
      {"product host", hostExecutable(), {}},
      {"OS 11.0",
       testHostExecutable(),
       {{"LUMORA_TEST_ATTRIBUTION_TOKEN", "tok-1"}, {"LUMORA_OS_VERSION", "11.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The service keeps requests from the previous case, which logged the same event name, so each
    // case searches from its own start.
    const std::size_t uploads = service_.requests().size();
    startHost(c.executable, c.environment);
    drive(
        {analyticsCall("logEvent", {{{"eventName", "level_up"}, {"parameters", json::object()}}})});
    EXPECT_FALSE(uploadedEvent("level_up", uploads).empty()) << host_->log();
    EXPECT_TRUE(waitFor([&] { return !host_->logLines("I-ACS032014").empty(); })) << host_->log();
    // An empty record means something only now, after the event was uploaded and the log line
    // appeared.
    EXPECT_TRUE(attribution().empty());
    stopHost();
    // The next case must start without this one's preferences and database; the host is stopped
    // first so that it no longer writes there.
    fs::remove_all(home_);
  }
}

TEST_F(MeasurementAdsEndToEndTest, AdExposureIsUploadedWithTheScreen) {
  startHost(testHostExecutable(), {});
  // The screen is logged before the exposure begins, so that "_xu" can carry its name as "_sn".
  drive({analyticsCall("logEvent",
                       {{{"eventName", "screen_view"}, {"parameters", {{"screen_name", "A"}}}}}),
         ads("begin", "u1")});
  // Sets the least exposure time: begin was driven before this sleep and end is driven after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  drive({ads("end", "u1")});
  const std::string exposure = uploadedEvent("_xu");
  ASSERT_FALSE(exposure.empty()) << host_->log();
  EXPECT_TRUE(contains(exposure, "params{name:\"_ai\"string_value:\"u1\"}")) << exposure;
  EXPECT_TRUE(contains(exposure, "params{name:\"_sn\"string_value:\"A\"}")) << exposure;
  std::smatch time;
  const std::regex xt("params\\{name:\"_xt\"int_value:([0-9]+)\\}");
  ASSERT_TRUE(std::regex_search(exposure, time, xt)) << exposure;
  // Only a lower bound is checked, since driving the host adds a varying delay to the 1500 ms.
  EXPECT_GE(std::stoll(time[1].str()), 1500);
}

}  // namespace
}  // namespace lumora::e2e
