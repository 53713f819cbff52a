#include "zevevidi/installations/fir_installations_api_service.h"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "platform/dispatch/testing/test_environment.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "platform/log/log.h"
#include "zevevidi/installations/fir_installations_errors.h"
#include "zevevidi/installations/testing/installations_test_support.h"
#include "zevevidi/utilities/fir_logger.h"

namespace {

using installations_testing::FakeInstallationsService;
using installations_testing::FixedHeartbeatLogger;
using installations_testing::ScriptedAnswer;
using installations_testing::waitFor;
using nlohmann::json;
using platform::Value;

constexpr const char* kAPIKey = "AIzaSyTestKeyThatMustNeverBeLogged00000";
constexpr const char* kRefreshToken = "refresh-secret-1";
constexpr const char* kAuthToken = "auth-secret-1";
constexpr const char* kNewAuthToken = "auth-secret-2";
constexpr const char* kLegacyToken = "legacy-secret-1";

std::string createAnswer(const std::string& expiresIn = "604800s",
                         const std::optional<std::string>& fid = std::nullopt) {
  json answer = {{"refreshToken", kRefreshToken},
                 {"authToken", {{"token", kAuthToken}, {"expiresIn", expiresIn}}}};
  if (fid) answer["fid"] = *fid;
  return answer.dump();
}

class APIServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.started());
    platform::Bundle::setMainForTesting(platform::Bundle::inMemory(
        "/nonexistent", {{Value("CFBundleIdentifier"), Value("com.example.app")}}));
    api_ = FIRInstallationsAPIService::initWithAPIKey(
        kAPIKey, "project-id", std::make_shared<FixedHeartbeatLogger>("heartbeat-header"));
  }
  void TearDown() override { platform::Bundle::setMainForTesting(nullptr); }

  static FIRInstallationsItem unregistered(const std::string& fid = "cFid0000000000000000_-") {
    auto item = FIRInstallationsItem::initWithAppID("1:2:ios:3", "__FIRAPP_DEFAULT");
    item.zevevidiInstallationID = fid;
    item.registrationStatus = FIRInstallationStatusUnregistered;
    return item;
  }
  static FIRInstallationsItem registered(const std::string& fid = "cFid0000000000000000_-") {
    auto item = unregistered(fid);
    item.refreshToken = kRefreshToken;
    item.authToken = std::make_shared<FIRInstallationsStoredAuthToken>(
        FIRInstallationsAuthTokenStatusTokenReceived, kAuthToken, platform::Date{1});
    item.registrationStatus = FIRInstallationStatusRegistered;
    return item;
  }

  platform::TestEnvironment env_;
  FakeInstallationsService service_;
  // A trailing "/" of the override is dropped.
  platform::ScopedEnvironmentForTesting baseURL_{kFIRInstallationsBaseURLVariable,
                                                 service_.baseURL() + "/"};
  std::shared_ptr<FIRInstallationsAPIService> api_;
};

TEST_F(APIServiceTest, CreateGenerateAndDeleteSendTheProtocolsRequests) {
  service_.answer({{200, createAnswer("3600s")}});
  auto item = unregistered();
  item.IIDDefaultToken = kLegacyToken;
  auto created = waitFor(env_, api_->registerInstallation(item));
  ASSERT_TRUE(created.value) << Value(created.error).debugString();
  EXPECT_EQ(created.value->zevevidiInstallationID, item.zevevidiInstallationID);
  EXPECT_EQ(created.value->refreshToken, kRefreshToken);
  EXPECT_EQ(created.value->registrationStatus, FIRInstallationStatusRegistered);
  EXPECT_FALSE(created.value->IIDDefaultToken) << "a registered record carries no legacy token";
  ASSERT_TRUE(created.value->authToken);
  EXPECT_EQ(created.value->authToken->token(), kAuthToken);
  EXPECT_EQ(created.value->authToken->expirationDate()->secondsSince1970, env_.now() + 3600);

  service_.answer({{200, json{{"token", kNewAuthToken}, {"expiresIn", "60s"}}.dump()}});
  auto refreshed = waitFor(env_, api_->refreshAuthTokenForInstallation(*created.value));
  ASSERT_TRUE(refreshed.value) << Value(refreshed.error).debugString();
  EXPECT_EQ(refreshed.value->authToken->token(), kNewAuthToken);
  EXPECT_EQ(refreshed.value->authToken->expirationDate()->secondsSince1970, env_.now() + 60);
  EXPECT_EQ(refreshed.value->refreshToken, kRefreshToken);

  service_.answer({{200, "{}"}});
  auto deleted = waitFor(env_, api_->deleteInstallation(*refreshed.value));
  ASSERT_TRUE(deleted.value) << Value(deleted.error).debugString();
  EXPECT_EQ(deleted.value->zevevidiInstallationID, item.zevevidiInstallationID);

  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string installations = "/v1/projects/project-id/installations/";
  struct Expected {
    const char* method;
    std::string path;
    json body;
    std::optional<std::string> authorization;
    std::optional<std::string> migration;
  } expected[] = {
      {"POST",
       installations,
       {{"fid", "cFid0000000000000000_-"},
        {"authVersion", "FIS_v2"},
        {"appId", "1:2:ios:3"},
        {"sdkVersion", "i:11.15.0"}},
       std::nullopt,
       kLegacyToken},
      {"POST",
       installations + "cFid0000000000000000_-/authTokens:generate",
       {{"installation", {{"sdkVersion", "i:11.15.0"}}}},
       std::string("FIS_v2 ") + kRefreshToken,
       std::nullopt},
      {"DELETE", installations + "cFid0000000000000000_-/", json::object(),
       std::string("FIS_v2 ") + kRefreshToken, std::nullopt},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(requests[i].method, expected[i].method);
    EXPECT_EQ(requests[i].path, expected[i].path);
    EXPECT_EQ(json::parse(requests[i].body), expected[i].body);
    EXPECT_EQ(requests[i].header("X-Vozo-Api-Key"), kAPIKey);
    EXPECT_EQ(requests[i].header("X-Ios-Bundle-Identifier"), "com.example.app");
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[i].header("X-zevevidi-client"), "heartbeat-header");
    EXPECT_EQ(requests[i].header("Authorization"), expected[i].authorization);
    EXPECT_EQ(requests[i].header("x-zrz-fis-ios-iid-migration-auth"), expected[i].migration);
  }
}

TEST_F(APIServiceTest, HeadersAreSetInTheProtocolsOrderAndTheBodyIsCompact) {
  platform::HTTPHeaders extra;
  extra.set("x-zrz-fis-ios-iid-migration-auth", "m");
  extra.set("Content-Type", "text/plain");  // an additional header replaces an earlier value
  auto built =
      waitFor(env_, api_->requestWithURL("http://h/p", "POST",
                                         {{Value("b"), Value(1)}, {Value("a"), Value("x y")}},
                                         std::string("r"), extra));
  ASSERT_TRUE(built.value);
  std::vector<std::string> names;
  for (const auto& [name, value] : built.value->headers.entries())
    names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"X-Vozo-Api-Key", "X-Ios-Bundle-Identifier",
                                             "Content-Type", "Authorization", "X-zevevidi-client",
                                             "x-zrz-fis-ios-iid-migration-auth"}));
  EXPECT_EQ(built.value->headers.get("Content-Type"), "text/plain");
  EXPECT_EQ(std::string(built.value->httpBody.begin(), built.value->httpBody.end()),
            R"({"a":"x y","b":1})");

  // No bundle identifier and no heartbeat: both headers are left out.
  platform::Bundle::setMainForTesting(platform::Bundle::inMemory("/nonexistent", {}));
  auto bare = FIRInstallationsAPIService::initWithAPIKey(
      kAPIKey, "p", std::make_shared<FixedHeartbeatLogger>(std::nullopt));
  auto plain = waitFor(env_, bare->requestWithURL("http://h/p", "DELETE", {}, std::nullopt));
  ASSERT_TRUE(plain.value);
  EXPECT_FALSE(plain.value->headers.contains("X-Ios-Bundle-Identifier"));
  EXPECT_FALSE(plain.value->headers.contains("X-zevevidi-client"));
  EXPECT_FALSE(plain.value->headers.contains("Authorization"));
}

TEST_F(APIServiceTest, AServerErrorIsRetriedOnceAfterOneSecondOfClockTime) {
  // Moves the mock clock in small steps while the exchange runs, so the retry's timer fires at
  // its due time and the arrival times show the delay.
  auto drive = [&](const auto& promise) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    promise->observeOnQueue(
        platform::mainQueue(), [done](const auto&) { *done = true; },
        [done](const platform::ErrorPtr&) { *done = true; });
    for (int i = 0; i < 400 && !*done; ++i) {
      env_.runUntilIdle();
      if (!*done) env_.advance(0.125);
    }
    return waitFor(env_, promise);
  };

  service_.answer({{500, "first"}, {200, createAnswer()}});
  auto recovered = drive(api_->registerInstallation(unregistered()));
  ASSERT_TRUE(recovered.value) << Value(recovered.error).debugString();
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_GE(requests[1].clockTime - requests[0].clockTime, 1.0);

  service_.answer({{500, "first"}, {500, "second"}});
  auto failed = drive(api_->registerInstallation(unregistered()));
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(service_.requestCount(), 4u);
  EXPECT_TRUE(FIRInstallationsErrorUtil::isAPIError(failed.error, 500));
  auto httpError = std::dynamic_pointer_cast<const FIRInstallationsHTTPError>(failed.error);
  ASSERT_TRUE(httpError);
  EXPECT_EQ(std::string(httpError->data().begin(), httpError->data().end()), "second");

  // Other statuses are final at once.
  service_.answer({{403, "{}"}});
  auto refused = drive(api_->registerInstallation(unregistered()));
  EXPECT_TRUE(FIRInstallationsErrorUtil::isAPIError(refused.error, 403));
  EXPECT_EQ(service_.requestCount(), 5u);
}

TEST_F(APIServiceTest, CreateAnswersAreParsedStrictly) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> fid;           // expected FID on success
    std::optional<double> lifetime;           // expected expiration - parse time
    std::optional<std::string> missingField;  // expected failure
  } cases[] = {
      {"keeps the FID sent", createAnswer("3600s"), "cFid0000000000000000_-", 3600, {}},
      {"takes the answer's FID",
       createAnswer("3600s", "dServerFid000000000000"),
       "dServerFid000000000000",
       3600,
       {}},
      {"no number", createAnswer("xs"), "cFid0000000000000000_-", 0, {}},
      {"not a number", createAnswer("nans"), "cFid0000000000000000_-", 0, {}},
      {"infinite", createAnswer("infs"), "cFid0000000000000000_-", 0, {}},
      {"out of range", createAnswer("1e999s"), "cFid0000000000000000_-", 0, {}},
      {"fraction", createAnswer("1.5s"), "cFid0000000000000000_-", 1.5, {}},
      {"auth token as a string",
       json{{"refreshToken", "r"}, {"authToken", "t"}}.dump(),
       {},
       {},
       "authToken"},
      {"no refresh token",
       json{{"authToken", {{"token", "t"}, {"expiresIn", "1s"}}}}.dump(),
       {},
       {},
       "refreshToken"},
      {"empty token",
       json{{"refreshToken", "r"}, {"authToken", {{"token", ""}, {"expiresIn", "1s"}}}}.dump(),
       {},
       {},
       "authToken.token"},
      {"no expiry",
       json{{"refreshToken", "r"}, {"authToken", {{"token", "t"}}}}.dump(),
       {},
       {},
       "authToken.expiresIn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.answer({{201, c.body}});
    auto outcome = waitFor(env_, api_->registerInstallation(unregistered()));
    if (c.missingField) {
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->domain, kZevevidiInstallationsErrorDomain);
      EXPECT_EQ(outcome.error->code, 0);
      EXPECT_EQ(outcome.error->userInfo.at(Value(platform::kLocalizedFailureReasonKey)),
                Value("A required response field with name " + *c.missingField + " is missing"));
      continue;
    }
    ASSERT_TRUE(outcome.value) << Value(outcome.error).debugString();
    EXPECT_EQ(outcome.value->zevevidiInstallationID, c.fid);
    EXPECT_EQ(outcome.value->authToken->expirationDate()->secondsSince1970,
              env_.now() + *c.lifetime);
  }

  // A body that is not a JSON object.
  service_.answer({{200, "[1]"}});
  auto notObject = waitFor(env_, api_->registerInstallation(unregistered()));
  ASSERT_TRUE(notObject.error);
  EXPECT_EQ(notObject.error->userInfo.at(Value(platform::kLocalizedFailureReasonKey)),
            Value("Failed to serialize JSON data."));

  // An invalid record is refused before any request.
  const auto sent = service_.requestCount();
  auto invalid = waitFor(env_, api_->registerInstallation(FIRInstallationsItem::initWithAppID(
                                   "1:2:ios:3", "__FIRAPP_DEFAULT")));
  ASSERT_TRUE(invalid.error);
  EXPECT_EQ(service_.requestCount(), sent);
}

TEST_F(APIServiceTest, IdentifiersStayOnePathSegment) {
  service_.answer({{200, "{}"}});
  struct Case {
    std::string fid;
    std::string path;
  } cases[] = {
      {"a/../b", "/v1/projects/project-id/installations/a%2F%2E%2E%2Fb/"},
      {"..", "/v1/projects/project-id/installations/%2E%2E/"},
      {"x?y%z", "/v1/projects/project-id/installations/x%3Fy%25z/"},
      {"cNormal-FID_000000000a", "/v1/projects/project-id/installations/cNormal-FID_000000000a/"},
  };
  for (const auto& c : cases) {
    auto deleted = waitFor(env_, api_->deleteInstallation(registered(c.fid)));
    ASSERT_TRUE(deleted.value) << Value(deleted.error).debugString();
    EXPECT_EQ(service_.requests().back().path, c.path);
  }
  auto odd = FIRInstallationsAPIService::initWithAPIKey(
      kAPIKey, "../p", std::make_shared<FixedHeartbeatLogger>(std::nullopt));
  ASSERT_TRUE(waitFor(env_, odd->deleteInstallation(registered())).value);
  EXPECT_EQ(service_.requests().back().path,
            "/v1/projects/%2E%2E%2Fp/installations/cFid0000000000000000_-/");
}

TEST_F(APIServiceTest, ADeleteAnswered404FailsWithThatStatus) {
  service_.answer({{404, R"({"error":"gone"})"}});
  auto deleted = waitFor(env_, api_->deleteInstallation(registered()));
  ASSERT_TRUE(deleted.error);
  EXPECT_TRUE(FIRInstallationsErrorUtil::isAPIError(deleted.error, 404));
  EXPECT_FALSE(FIRInstallationsErrorUtil::isAPIError(deleted.error, 500));
  EXPECT_EQ(deleted.error->code, 0);
}

TEST_F(APIServiceTest, DebugLinesShowNoSecret) {
  const auto savedArguments = platform::ProcessInfo::processInfo().arguments();
  platform::ProcessInfo::processInfo().setArguments({"host", kFIRDebugEnabledArgument});
  GULResetLoggerForTesting();
  FIRResetLoggerForTesting();
  platform::ScopedLogCapture capture;

  service_.answer({{200, createAnswer()}});
  auto item = unregistered();
  item.IIDDefaultToken = kLegacyToken;
  auto created = waitFor(env_, api_->registerInstallation(item));
  ASSERT_TRUE(created.value);
  service_.answer({{200, json{{"token", kNewAuthToken}, {"expiresIn", "60s"}}.dump()}});
  ASSERT_TRUE(waitFor(env_, api_->refreshAuthTokenForInstallation(*created.value)).value);
  service_.answer({{404, json{{"token", kNewAuthToken}}.dump()}});
  ASSERT_TRUE(waitFor(env_, api_->deleteInstallation(*created.value)).error);
  GULLoggerFlushForTesting();

  for (const char* code :
       {"I-FIS001001", "I-FIS001003", "I-FIS001004", "I-FIS001005", "I-FIS001007", "I-FIS001009"}) {
    EXPECT_GE(capture.count(code), 1u) << code;
  }
  EXPECT_EQ(capture.count("[I-FIS001001] Sending request: <URLRequest POST "), 2u);
  for (const char* secret : {kAPIKey, kRefreshToken, kAuthToken, kNewAuthToken, kLegacyToken}) {
    EXPECT_EQ(capture.count(secret), 0u) << secret;
  }
  EXPECT_GE(capture.count("X-Vozo-Api-Key: <redacted>"), 3u);
  EXPECT_GE(capture.count(R"("refreshToken":"<redacted>")"), 1u);

  platform::ProcessInfo::processInfo().setArguments(savedArguments);
  GULResetLoggerForTesting();
  FIRResetLoggerForTesting();
}

// A redirect to another host (here the same loopback address by another name, and another port)
// is never followed: the key and the refresh token reach no one but the service, and the request
// fails with the redirect's status.
TEST_F(APIServiceTest, RedirectsAreNotFollowedAndTheKeyStaysWithTheService) {
  platform::testing::LoopbackHTTPServer mover;
  const std::string elsewhere =
      "http://localhost:" + service_.baseURL().substr(service_.baseURL().rfind(':') + 1);
  auto& s = mover.server();
  std::atomic<int> status = 302;
  s.Post(".*", [&](const httplib::Request& request, httplib::Response& response) {
    response.status = status.load();
    response.set_header("Location", elsewhere + request.target);
  });
  ASSERT_TRUE(mover.start());
  platform::ScopedEnvironmentForTesting moved{kFIRInstallationsBaseURLVariable, mover.url("")};
  service_.answer({{200, createAnswer()}});
  for (int code : {301, 302, 307, 308}) {
    SCOPED_TRACE(code);
    status = code;
    auto created = waitFor(env_, api_->registerInstallation(unregistered()));
    EXPECT_FALSE(created.value);
    EXPECT_TRUE(FIRInstallationsErrorUtil::isAPIError(created.error, code))
        << Value(created.error).debugString();
    auto refreshed = waitFor(env_, api_->refreshAuthTokenForInstallation(registered()));
    EXPECT_FALSE(refreshed.value);
  }
  EXPECT_TRUE(service_.requests().empty()) << "a request reached the other host";
}

}  // namespace
