// The search-ads attribution reporter against a loopback attribution service, under the mock
// clock: requests, answers, persisted outcome and the daily retry schedule.
#include "measurement/reporters/apm_search_ad_reporter.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "measurement/model/apm_event_model_environment.h"
#include "measurement/reporters/reporters_test_support.h"
#include "measurement/storage/apm_persisted_config.h"
#include "measurement/storage/storage_test_support.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/process_info.h"
#include "platform/net/testing/loopback_http_server.h"
#include "platform/net/testing/loopback_listener.h"

namespace {

using platform::Value;

struct SeenRequest {
  std::string method, path, body, contentType, cacheControl;
  std::size_t headerCount = 0;
};

using reporters_testing::Logged;

// Lookups reach this same object, so a test changes fail or token in place and the next attempt
// sees it.
class ScriptedToken : public APMAttributionTokenClass {
 public:
  std::string attributionTokenWithError(platform::ErrorPtr* error) override {
    if (fail) *error = std::make_shared<platform::Error>("test.token", 7);
    return fail ? std::string() : token;
  }
  std::string token = "tok-1";
  bool fail = false;
};

// Accepts connections on 127.0.0.1 and resets each one at once.
class ResettingListener {
 public:
  ResettingListener() {
    fd_ = platform::testing::listenOnLoopback(&port_);
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        // Lingering with a zero timeout makes close() send a reset instead of an orderly end, so
        // the client gets a connection error rather than an empty reply.
        linger hard{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(client);
      }
    });
  }
  // Closing alone may leave the thread blocked in accept(), so the shutdown comes first to wake
  // it; otherwise join() could wait for ever.
  ~ResettingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class SearchAdReporterTest : public apm_testing::StorageTest {
 protected:
  // The server starts before its URL is taken, as the port must be known by then. Handler and sink
  // both write under mutex_, and the accessors return copies, so tests can compare results without
  // holding it.
  SearchAdReporterTest() {
    server_.server().Post("/api/v1/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"),
                       req.get_header_value("cache-control"), req.headers.size()});
      res.set_content(answer_, "application/json");
    });
    EXPECT_TRUE(server_.start());
    pointAt(server_.url(""));
    platform::ClassRegistry::shared().registerClass<APMAttributionTokenClass>(
        APMAttributionClassName, provider_);
    APMSetInternalEventSink([this](const std::string& origin, const std::string& name,
                                   const platform::ValueMap& parameters) {
      std::lock_guard lock(mutex_);
      events_.push_back({origin, name, parameters});
    });
    config_ = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
    // Milliseconds here, seconds in env_: this first open lies 1,000 s before the mock clock's
    // start.
    config_->setFirstOpenTimestampMilliseconds(1'699'999'000'000);
  }
  // The reporter goes first, so work still queued finds its weak pointer expired while the queues
  // drain. The sink is removed after that because it captures this.
  ~SearchAdReporterTest() override {
    reporter_.reset();
    env_.runUntilIdle();
    APMSetInternalEventSink(nullptr);
    platform::ClassRegistry::shared().unregisterClass(APMAttributionClassName);
  }

  // Takes effect at the next request even for a running reporter, since attributionURL() reads the
  // variable each time.
  void pointAt(const std::string& url) {
    url_.reset();
    url_.emplace(APMSearchAdURLVariable, url);
  }
  void answer(std::string body) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(body);
  }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<Logged> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::int64_t count(std::int64_t code) {
    const auto codes = reportedCodes();
    return std::count(codes.begin(), codes.end(), code);
  }

  // Creates, enables and starts the reporter on the worker queue, as the engine does, and lets
  // the first attempt (due at once on a fresh installation) run with its reply.
  bool startReporter() {
    reporter_ = APMSearchAdReporter::initWithWorkerQueue(worker_, config_);
    if (!reporter_) return false;
    // start() checks that it runs on the worker queue, and the flag starts out false, so enabling
    // has to precede it. A return of true says that a reporter was made, not that an attempt ran.
    worker_->sync([this] {
      reporter_->setSearchAdReporterEnabled(true);
      reporter_->start();
    });
    env_.runUntilIdle();
    return true;
  }
  // Read on the worker queue because alarm_ belongs to it. Needs a reporter, so call it after
  // startReporter() has returned true.
  bool pending() {
    bool answer = false;
    worker_->sync([&] { answer = reporter_->hasPendingAttempt(); });
    return answer;
  }

  // Declared first so that the mock clock is in place before the queue and the configuration are
  // made, and goes away after them.
  platform::TestEnvironment env_{1'700'000'000};
  platform::testing::LoopbackHTTPServer server_;
  std::optional<platform::ScopedEnvironmentForTesting> url_;
  std::shared_ptr<ScriptedToken> provider_ = std::make_shared<ScriptedToken>();
  platform::QueuePtr worker_ = platform::makeSerialQueue("test.search-ad.worker");
  std::shared_ptr<APMPersistedConfig> config_;
  std::shared_ptr<APMSearchAdReporter> reporter_;
  std::mutex mutex_;
  std::string answer_;
  std::vector<SeenRequest> seen_;
  std::vector<Logged> events_;
};

// Each case starts from a stored time of 0 and runs one attempt, then moves the clock: an answer
// that is not final must bring a second attempt after exactly 86,400 s, a final one none within
// two days.
TEST_F(SearchAdReporterTest, AnswersDecideBetweenAFinalOutcomeAndADailyRetry) {
  struct Case {
    const char* what;
    std::string body;   // "RESET": the connection is reset instead
    std::int64_t code;  // reported for this answer; 0 for none
    std::optional<bool> stored;
  };
  const Case cases[] = {
      {"test answer", R"({"attribution": true, "campaignId": 1234567890, "adId": 1234567890})",
       32016, std::nullopt},
      {"test answer written as floating numbers",
       R"({"attribution": true, "campaignId": 1234567890.0, "adId": 1.23456789e9})", 32016,
       std::nullopt},
      {"test answer as text", R"({"attribution": true, "campaignId": "1234567890",
                                  "adId": "1234567890"})",
       32016, std::nullopt},
      {"reset connection", "RESET", 32015, std::nullopt},
      {"array body", "[1, 2]", 32017, std::nullopt},
      {"not JSON", "attribution", 32017, std::nullopt},
      {"text attribution", R"({"attribution": "yes", "campaignId": 1})", 32017, std::nullopt},
      {"no attribution", R"({"campaignId": 1})", 32017, std::nullopt},
      {"empty object", "{}", 0, std::nullopt},
      // Last: a persisted outcome stays for the rest of the run.
      {"not attributed", R"({"attribution": false, "campaignId": 1})", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ResettingListener> resetting;
    if (c.body == "RESET") {
      resetting.emplace();
      pointAt(resetting->url());
    } else {
      pointAt(server_.url(""));
    }
    // A retried case leaves a count of 2 and a recent attempt time; without these resets the next
    // reporter would wait a day and send nothing now.
    config_->setSearchAdRetryCount(0);
    config_->setLastSearchAdLookUpTimestamp(0);
    answer(c.body);
    const auto requestsBefore = seen().size();
    clearReports();
    ASSERT_TRUE(startReporter());

    if (!resetting) {
      EXPECT_EQ(seen().size(), requestsBefore + 1);
    }
    if (c.code != 0) {
      EXPECT_EQ(count(c.code), 1);
    }
    EXPECT_TRUE(events().empty());
    // Holds for failures too: time and count are stored before the request is sent.
    EXPECT_EQ(config_->searchAdRetryCount(), 1);
    EXPECT_EQ(config_->lastSearchAdLookUpTimestamp(), env_.now());
    const Value stored = config_->searchAdCampaignValue();
    if (c.stored) {
      EXPECT_EQ(stored, Value(*c.stored));
      EXPECT_FALSE(pending());
      env_.advance(2 * 86400);
      EXPECT_EQ(config_->searchAdRetryCount(), 1) << "no further attempt after an outcome";
    } else {
      EXPECT_TRUE(stored.isNull());
      // The timer was set right after sending. The reply's own call to schedule finds it active
      // and leaves it.
      EXPECT_TRUE(pending());
      // One second short of the interval nothing may fire; the next second brings the delay to its
      // end and the count to 2.
      env_.advance(86399);
      EXPECT_EQ(config_->searchAdRetryCount(), 1) << "a day apart";
      env_.advance(1);
      EXPECT_EQ(config_->searchAdRetryCount(), 2) << "retried a day later";
    }
    // Drops a timer that is still pending, so this case's reporter cannot make an attempt during
    // the next one.
    reporter_.reset();
    env_.runUntilIdle();
  }
}

TEST_F(SearchAdReporterTest, AnAttributedAnswerPostsTheTokenAndLogsOneCampaignEvent) {
  answer(R"({"attribution": true, "campaignId": 1234, "adId": 5, "keywordId": 77})");
  ASSERT_TRUE(startReporter());

  const auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v1/");
  EXPECT_EQ(requests[0].body, "tok-1");
  EXPECT_EQ(requests[0].contentType, "text/plain");
  EXPECT_EQ(requests[0].cacheControl, "no-cache");

  const auto logged = events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].origin, "auto");
  EXPECT_EQ(logged[0].name, "_cmp");
  const platform::ValueMap& p = logged[0].parameters;
  EXPECT_EQ(p.at(Value("medium")), Value("search"));
  EXPECT_EQ(p.at(Value("campaign")), Value("1234"));
  EXPECT_EQ(p.at(Value("term")), Value("77"));
  EXPECT_EQ(p.at(Value("click_timestamp")), Value(std::int64_t{1'699'999'000'000 - 1}));
  EXPECT_TRUE(p.contains(Value("source")));
  EXPECT_EQ(config_->searchAdCampaignValue(), Value(true));
  EXPECT_FALSE(pending());

  // A restart finds the outcome and makes no reporter at all.
  clearReports();
  EXPECT_EQ(APMSearchAdReporter::initWithWorkerQueue(worker_, config_), nullptr);
  EXPECT_EQ(count(32002), 1);
  // Two days cover more than one interval, so a timer left over would show up as a second request.
  env_.advance(2 * 86400);
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(SearchAdReporterTest, OddIdentifiersAndAnEarlyFirstOpenLeaveTheirParametersOut) {
  // A fractional or boolean identifier gives no text; an empty string leaves its key out.
  config_->setFirstOpenTimestampMilliseconds(1);
  answer(R"({"attribution": true, "campaignId": 12.5, "adId": true, "keywordId": ""})");
  // 12.5 differs from its truncation 12 and true is not a number, so neither can equal the test
  // value. The first open of 1 is below the limit of 2, which gives 32009.
  ASSERT_TRUE(startReporter());
  const auto logged = events();
  ASSERT_EQ(logged.size(), 1u);
  // Comparing the whole map proves campaign, term and click_timestamp absent. The source is taken
  // from the event itself, so its presence is checked but not its text.
  EXPECT_EQ(logged[0].parameters,
            (platform::ValueMap{{Value("medium"), Value("search")},
                                {Value("source"), logged[0].parameters.at(Value("source"))}}));
  EXPECT_EQ(count(32009), 1);
}

// Each case goes through the whole reporter. 9007199254740993 is 2^53 + 1, which a double would
// turn into 9007199254740992; -0.0 reads "0" because it is converted to an integer; 1e20 lies
// outside the 64-bit branch and is printed with "%.0f".
TEST_F(SearchAdReporterTest, IdentifiersAreTheDecimalTextOfIntegralNumbersOnly) {
  const struct {
    const char* json;                   // the identifier as the service writes it
    std::optional<std::string> digits;  // its text; none when refused
  } cases[] = {
      {"1234", "1234"},
      {"1234.0", "1234"},
      {"1.5e3", "1500"},
      {"-0.0", "0"},
      {"9007199254740993", "9007199254740993"},  // an integer keeps every digit
      {"1e20", "100000000000000000000"},
      {"12.5", std::nullopt},
      {"-0.25", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    config_->clearValues();  // a fresh installation each time
    config_->setFirstOpenTimestampMilliseconds(1'699'999'000'000);
    const auto before = events().size();
    answer(std::string(R"({"attribution": true, "campaignId": )") + c.json +
           R"(, "adId": 5, "keywordId": )" + c.json + "}");
    // The outcome stored by the previous case has to be gone by now, or initWithWorkerQueue()
    // would return null.
    ASSERT_TRUE(startReporter());
    const auto logged = events();
    ASSERT_EQ(logged.size(), before + 1);
    const platform::ValueMap& p = logged.back().parameters;
    for (const char* key : {"campaign", "term"}) {
      const auto found = p.find(Value(key));
      if (c.digits) {
        ASSERT_NE(found, p.end()) << key;
        EXPECT_EQ(found->second, Value(*c.digits)) << key;
      } else {
        EXPECT_EQ(found, p.end()) << key;
      }
    }
    reporter_.reset();
    env_.runUntilIdle();
  }
}

// A count of 9 is not above APMSearchAdMaxRetries, so one attempt is scheduled and raises it to
// 10. The scheduling that follows the request then reports 32007 and drops the alarm. When the
// test answer asks for a retry, the missing alarm ends that call with 32013, so 32007 appears
// once.
TEST_F(SearchAdReporterTest, TheTenthAttemptIsTheLast) {
  config_->setSearchAdRetryCount(9);
  answer(R"({"attribution": true, "campaignId": 1234567890, "adId": 1234567890})");
  ASSERT_TRUE(startReporter());
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_EQ(config_->searchAdRetryCount(), 10);
  EXPECT_EQ(count(32016), 1);
  EXPECT_EQ(count(32007), 1);
  EXPECT_FALSE(pending());
  env_.advance(3 * 86400);
  EXPECT_EQ(seen().size(), 1u);

  // A later start makes no reporter and says nothing.
  clearReports();
  EXPECT_EQ(APMSearchAdReporter::initWithWorkerQueue(worker_, config_), nullptr);
  EXPECT_TRUE(reportedCodes().empty());
}

TEST_F(SearchAdReporterTest, ADueAttemptRunsAfterDisablingAndThenSchedulingCancels) {
  // The last attempt was 86,300 s ago: the next is due in 100 s.
  config_->setLastSearchAdLookUpTimestamp(env_.now() - 86300);
  config_->setSearchAdRetryCount(1);
  answer("{}");
  ASSERT_TRUE(startReporter());
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(pending());
  // Sets an atomic and touches no timer. After the attempt, scheduleSearchAdReport() sees the flag
  // and cancels, keeping the alarm object.
  reporter_->setSearchAdReporterEnabled(false);
  env_.advance(100);
  EXPECT_EQ(seen().size(), 1u) << "the pending attempt still runs";
  EXPECT_EQ(config_->searchAdRetryCount(), 2);
  EXPECT_FALSE(pending());
  reporter_->setSearchAdReporterEnabled(true);  // the flag only: nothing is planned
  env_.advance(3 * 86400);
  EXPECT_EQ(seen().size(), 1u);
}

// Attempts stop in two places: without a provider start() returns with 32014 before the count is
// touched; with one, fetchAttributionDetails() raises the count and then stops at the error or the
// empty token.
TEST_F(SearchAdReporterTest, WithoutAUsableTokenNothingIsSent) {
  struct Case {
    const char* what;
    const char* osVersion;
    bool registered;
    bool fail;
    std::string token;
    std::int64_t code;
  };
  // The second row has a provider registered and is still refused, as 11.0 is below the required
  // 11.1.
  const Case cases[] = {
      {"no provider", "14.0", false, false, "tok-1", 32014},
      {"OS 11.0", "11.0", true, false, "tok-1", 32014},
      {"token error", "11.1", true, true, "", 32018},
      {"empty token", "14.0", true, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ScopedEnvironmentForTesting os(platform::kOperatingSystemVersionVariable,
                                             std::string(c.osVersion));
    if (!c.registered) platform::ClassRegistry::shared().unregisterClass(APMAttributionClassName);
    provider_->fail = c.fail;
    provider_->token = c.token;
    config_->setSearchAdRetryCount(0);
    config_->setLastSearchAdLookUpTimestamp(0);
    clearReports();
    ASSERT_TRUE(startReporter());
    EXPECT_TRUE(seen().empty());
    if (c.code != 0) {
      EXPECT_EQ(count(c.code), 1);
    }
    // Without a provider nothing is scheduled; a failed token still counts as an attempt.
    EXPECT_EQ(config_->searchAdRetryCount(), c.code == 32014 ? 0 : 1);
    reporter_.reset();
    env_.runUntilIdle();
    // Restores the registration for the next row, whether or not this one removed it.
    platform::ClassRegistry::shared().registerClass<APMAttributionTokenClass>(
        APMAttributionClassName, provider_);
  }
}

}  // namespace
