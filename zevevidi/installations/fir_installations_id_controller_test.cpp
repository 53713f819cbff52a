/*
 * Exercises the installations controller against an in-memory keychain, a fake installations
 * service and a test clock, checking what it returns, what it stores, which requests it sends and
 * which change notifications it posts. A test builds a ControllerFixture, which replaces the
 * process-wide keychain and main bundle, then scripts service answers or keychain refusals before
 * it asks the controller for anything. Promises are settled through waitFor on the fixture's
 * environment; where the moment matters, the tests drain the main queue or move the clock by hand.
 * The later tests cover the exit's wait, the installation lock, the keychain warning and the
 * legacy migration.
 */
#include "zevevidi/installations/fir_installations_id_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/dispatch/main_loop.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/keyed_archive.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/preferences.h"
#include "platform/foundation/property_list.h"
#include "platform/log/log.h"
#include "platform/security/keychain.h"
#include "platform/testing/patience.h"
#include "zevevidi/installations/fir_installations_errors.h"
#include "zevevidi/installations/testing/installations_test_support.h"
#include "zevevidi/utilities/gul_keychain_storage.h"
#include "zevevidi/utilities/gul_keychain_utils.h"
#include "zevevidi/utilities/gul_logger.h"

namespace {

using installations_testing::reasonOf;

using installations_testing::FakeInstallationsService;
using installations_testing::FixedHeartbeatLogger;
using installations_testing::waitFor;
using Kind = FakeInstallationsService::Kind;
using nlohmann::json;
using platform::Value;

// The controller, the keychain service name and the stored records share this ID, so a record a
// test saves is the one the controller looks up.
constexpr const char* kAppID = "1:2:ios:3";

// `expiresIn` is text, seconds followed by "s", as in "3599s". The refresh token "refresh-1"
// differs from the "refresh-0" of storedRecord, so a test can tell a new registration from the
// stored one. The answer names no identifier: the installation keeps the one it was created with.
std::string registrationAnswer(const std::string& expiresIn, const std::string& token = "token-1") {
  return json{{"refreshToken", "refresh-1"},
              {"authToken", {{"token", token}, {"expiresIn", expiresIn}}}}
      .dump();
}

// Flat, unlike a registration's answer, which nests the token under "authToken". The default
// lifetime of 604800 s (seven days) is far above the hour below which a token is refreshed, so one
// such answer ends the refreshing.
std::string tokenAnswer(const std::string& token, const std::string& expiresIn = "604800s") {
  return json{{"token", token}, {"expiresIn", expiresIn}}.dump();
}

// One controller with its own keychain, service, clock and preferences. Tests reach the parts
// directly: they script `service` and `keychain`, read `changes`, and work on `store`, the very
// object the controller uses. Because the keychain and bundle are set for the whole process, two
// fixtures must not be alive at once.
class ControllerFixture {
 public:
  // The default argument is the name of the default app, the only one for which legacy data is
  // migrated. Pass another name to test an app that must leave that data alone.
  explicit ControllerFixture(const std::string& appName = "__FIRAPP_DEFAULT") {
    // The shared keychain and bundle are replaced before the store and the controller are built,
    // so that nothing they set up can meet the real ones.
    platform::Keychain::setSharedForTesting(keychain);
    // The legacy migration test relies on this identifier: its key tags end in it and its token
    // entry has it as the account.
    platform::Bundle::setMainForTesting(platform::Bundle::inMemory(
        "/nonexistent", {{Value("CFBundleIdentifier"), Value("com.example.app")}}));
    // Keeps the userInfo of each change, so tests can count changes and see which app they name.
    // The callback captures `this`, so the destructor has to remove it before `changes` is gone.
    observer = platform::NotificationCenter::defaultCenter().addObserverForName(
        FIRInstallationIDDidChangeNotification, nullptr,
        [this](const platform::Notification& notification) {
          changes.push_back(notification.userInfo);
        });
    store = FIRInstallationsStore::initWithSecureStorage(
        GULKeychainStorage::initWithService(
            FIRInstallationsIDController::keychainServiceWithAppID(kAppID)),
        std::nullopt);
    // The controller gets the fixture's own `store`: when a test clears that store's in-memory
    // cache, the controller's next lookup has to go to the keychain.
    controller = FIRInstallationsIDController::initWithZirizaAppID(
        kAppID, appName, store,
        FIRInstallationsAPIService::initWithAPIKey(
            "AIzaSyTestKey", "project-id", std::make_shared<FixedHeartbeatLogger>(std::nullopt)),
        std::make_shared<FIRInstallationsIIDStore>(),
        std::make_shared<FIRInstallationsIIDTokenStore>("sender"),
        std::make_shared<FIRInstallationsBackoffController>());
  }
  // Runs before the members are destroyed, so no notification can reach `changes` once it is gone,
  // and the shared keychain and bundle no longer refer to this fixture when the next one is built.
  ~ControllerFixture() {
    platform::NotificationCenter::defaultCenter().removeObserver(observer);
    platform::Keychain::setSharedForTesting(nullptr);
    platform::Bundle::setMainForTesting(nullptr);
  }

  // Reads through the store the controller uses, whose in-memory cache may answer. A failed read
  // gives an empty result just as a missing record does, so a test that must tell them apart has
  // to look at the error itself.
  std::optional<FIRInstallationsItem> stored() {
    return waitFor(env, store->installationForAppID(kAppID, controller->appName())).value;
  }
  // A fatal assertion here leaves only this helper: the calling test goes on after a failed save,
  // with the failure recorded. Saving through the store posts no change notification, so `changes`
  // stays empty until the controller acts.
  void save(FIRInstallationsItem item) {
    ASSERT_FALSE(waitFor(env, store->saveInstallation(item)).error);
  }

  // Members are built from top to bottom and destroyed in reverse: the controller and the store go
  // first, while the service, the keychain and the environment they use still exist. Keep that
  // order when adding a member.
  platform::TestEnvironment env;
  platform::ScopedPreferencesForTesting preferences;
  std::shared_ptr<platform::InMemoryKeychain> keychain =
      std::make_shared<platform::InMemoryKeychain>();
  FakeInstallationsService service;
  // Has to stay below `service`, whose address it reads while being initialized. It sends the API
  // service's requests to the fake for as long as the fixture lives.
  platform::ScopedEnvironmentForTesting baseURL{kFIRInstallationsBaseURLVariable,
                                                service.baseURL()};
  platform::NotificationToken observer;
  std::vector<platform::ValueMap> changes;
  std::shared_ptr<FIRInstallationsStore> store;
  std::shared_ptr<FIRInstallationsIDController> controller;
};

// Builds a record without saving it. A registered one gets a refresh token and an auth token with
// a very distant expiry, so only a forced request refreshes it; any other status leaves both
// tokens unset. The app name is fixed, so the record suits only fixtures built with the default
// name.
FIRInstallationsItem storedRecord(std::int64_t status) {
  auto item = FIRInstallationsItem::initWithAppID(kAppID, "__FIRAPP_DEFAULT");
  item.zevevidiInstallationID = "cStored000000000000000";
  item.registrationStatus = status;
  if (status == FIRInstallationStatusRegistered) {
    item.refreshToken = "refresh-0";
    item.authToken = std::make_shared<FIRInstallationsStoredAuthToken>(
        FIRInstallationsAuthTokenStatusTokenReceived, "token-0", platform::Date{1e10});
  }
  return item;
}

// Each case gets a fixture of its own in the loop at the end, so request counts and changes start
// from nothing. A fatal assertion inside a case leaves only that case's function, and the
// remaining cases still run.
TEST(InstallationsIDControllerTest, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(ControllerFixture&)> run;
  };
  const Case cases[] = {
      {"two gets share one promise and make one installation",
       [](ControllerFixture& f) {
         f.service.answer(Kind::Create, {{200, registrationAnswer("604800s")}});
         auto first = f.controller->getInstallationItem();
         auto second = f.controller->getInstallationItem();
         // Compares the promises themselves, not their results: the second call must join the
         // operation in progress. Two separate operations could each make an identifier.
         EXPECT_EQ(first, second);
         auto item = waitFor(f.env, first);
         ASSERT_TRUE(item.value) << reasonOf(item.error);
         EXPECT_EQ(item.value->zevevidiInstallationID->size(), 22u);
         // The get settles with the saved record and does not wait for the service, so the caller
         // sees an unregistered installation even though a good answer is already scripted.
         EXPECT_EQ(item.value->registrationStatus, FIRInstallationStatusUnregistered);
         // The background token operation registers it.
         auto token = waitFor(f.env, f.controller->getAuthTokenForcingRefresh(false));
         ASSERT_TRUE(token.value) << reasonOf(token.error);
         EXPECT_EQ(token.value->zevevidiInstallationID, item.value->zevevidiInstallationID);
         // The token operation that the get started and the one asked for here both need a
         // registration, yet a single request is sent: the second joins the first or finds its
         // result stored.
         EXPECT_EQ(f.service.requestCount(Kind::Create), 1u);
         ASSERT_EQ(f.changes.size(), 1u);
         EXPECT_EQ(f.changes[0],
                   (platform::ValueMap{{Value("FIRInstallationIDDidChangeNotification"),
                                        Value("__FIRAPP_DEFAULT")}}));
         EXPECT_EQ(f.stored()->registrationStatus, FIRInstallationStatusRegistered);
       }},
      {"a pending forced refresh is joined by a plain token request",
       [](ControllerFixture& f) {
         // The stored token-0 is far from its expiry, so a plain request alone would return it.
         // Getting token-2 from both calls therefore shows that the plain one joined the forced
         // one, which has to be started first.
         f.save(storedRecord(FIRInstallationStatusRegistered));
         f.service.answer(Kind::GenerateToken, {{200, tokenAnswer("token-2")}});
         auto forced = f.controller->getAuthTokenForcingRefresh(true);
         EXPECT_EQ(f.controller->getAuthTokenForcingRefresh(false), forced);
         auto token = waitFor(f.env, forced);
         ASSERT_TRUE(token.value) << reasonOf(token.error);
         EXPECT_EQ(token.value->authToken->token(), "token-2");
         EXPECT_EQ(f.service.requestCount(Kind::GenerateToken), 1u);
       }},
      {"a token expiring in 3599 s is refreshed",
       [](ControllerFixture& f) {
         // One second short of an hour: the token from the registration is already too close to
         // its expiry, so a refresh follows at once. token-1 with 3599 s left is replaced by
         // token-2, and the stored record must hold token-2 as well.
         f.service.answer(Kind::Create, {{200, registrationAnswer("3599s")}});
         f.service.answer(Kind::GenerateToken, {{200, tokenAnswer("token-2")}});
         auto token = waitFor(f.env, f.controller->getAuthTokenForcingRefresh(false));
         ASSERT_TRUE(token.value) << reasonOf(token.error);
         EXPECT_EQ(token.value->authToken->token(), "token-2");
         EXPECT_EQ(f.service.requestCount(Kind::GenerateToken), 1u);
         EXPECT_EQ(f.stored()->authToken->token(), "token-2");
       }},
      {"a token expiring in 3600 s is kept",
       [](ControllerFixture& f) {
         // The other side of the limit: with 3600 s left token-1 is returned as it is. Together
         // with the case above this pins the comparison, so refreshing at 3600 s or keeping at
         // 3599 s would fail one of the two.
         f.service.answer(Kind::Create, {{200, registrationAnswer("3600s")}});
         auto token = waitFor(f.env, f.controller->getAuthTokenForcingRefresh(false));
         ASSERT_TRUE(token.value) << reasonOf(token.error);
         EXPECT_EQ(token.value->authToken->token(), "token-1");
         EXPECT_EQ(f.service.requestCount(Kind::GenerateToken), 0u);
       }},
      {"a registration refused with 403 backs off for a day",
       [](ControllerFixture& f) {
         platform::ScopedLogCapture capture;
         f.service.answer(Kind::Create, {{403, R"({"error":"forbidden"})"}});
         auto first = waitFor(f.env, f.controller->getAuthTokenForcingRefresh(false));
         EXPECT_TRUE(FIRInstallationsErrorUtil::isAPIError(first.error, 403));
         // Flushed before counting, so that lines still on their way to the capture are included.
         GULLoggerFlushForTesting();
         EXPECT_EQ(capture.count("[I-FIS002003] Zevevidi Installation registration failed for app "
                                 "with name: __FIRAPP_DEFAULT, error:\nThe server responded"),
                   1u);
         // Refused by the back-off without asking the service, which is why the error is no longer
         // the 403 and the count of Create requests stays at 1.
         auto second = waitFor(f.env, f.controller->getAuthTokenForcingRefresh(false));
         ASSERT_TRUE(second.error);
         EXPECT_EQ(second.error->code, 2);
         EXPECT_EQ(reasonOf(second.error), "Too many server requests.");
         EXPECT_EQ(f.service.requestCount(Kind::Create), 1u);
         // 86400 s is the full day of the back-off. The scripted answer is changed to a success as
         // well, so the second Create request shows both that asking is allowed again and that the
         // registration then goes through.
         f.env.advance(86400);
         f.service.answer(Kind::Create, {{200, registrationAnswer("604800s")}});
         EXPECT_TRUE(waitFor(f.env, f.controller->getAuthTokenForcingRefresh(false)).value);
         EXPECT_EQ(f.service.requestCount(Kind::Create), 2u);
       }},
      {"a refresh answered 401 replaces the installation once",
       [](ControllerFixture& f) {
         // The first registration's 3000 s is below the one-hour limit, so a refresh is sent and
         // meets the 401. The installation is then deleted and made anew; the second registration
         // brings token-new with 604800 s, which needs no further refresh. That gives two Create
         // requests and one GenerateToken.
         f.service.answer(Kind::Create, {{200, registrationAnswer("3000s")},
                                         {200, registrationAnswer("604800s", "token-new")}});
         f.service.answer(Kind::GenerateToken, {{401, "{}"}});
         auto first = waitFor(f.env, f.controller->getInstallationItem());
         ASSERT_TRUE(first.value);
         auto token = waitFor(f.env, f.controller->getAuthTokenForcingRefresh(false));
         ASSERT_TRUE(token.value) << reasonOf(token.error);
         EXPECT_NE(token.value->zevevidiInstallationID, first.value->zevevidiInstallationID);
         EXPECT_EQ(token.value->authToken->token(), "token-new");
         EXPECT_EQ(f.changes.size(), 3u) << "created, deleted, created again";
         EXPECT_EQ(f.stored()->zevevidiInstallationID, token.value->zevevidiInstallationID);
         EXPECT_EQ(f.service.requestCount(Kind::Create), 2u);
         EXPECT_EQ(f.service.requestCount(Kind::GenerateToken), 1u);
       }},
      {"a refresh always answered 401 ends after one replacement",
       [](ControllerFixture& f) {
         // A single scripted answer serves repeated requests, so the replacement also gets a 3000
         // s token and also has its refresh answered 401. That second 401 must reach the caller,
         // since an operation started by a replacement may not replace again. Without that rule
         // this would go round forever.
         f.service.answer(Kind::Create, {{200, registrationAnswer("3000s")}});
         f.service.answer(Kind::GenerateToken, {{401, "{}"}});
         auto token = waitFor(f.env, f.controller->getAuthTokenForcingRefresh(false));
         EXPECT_TRUE(FIRInstallationsErrorUtil::isAPIError(token.error, 401));
         EXPECT_EQ(f.service.requestCount(Kind::Create), 2u);
         EXPECT_EQ(f.service.requestCount(Kind::GenerateToken), 2u);
       }},
      {"a registration answered 401 fails without replacing anything",
       [](ControllerFixture& f) {
         // A 401 replaces the installation only when it answers a token refresh. Here it answers
         // the registration, so the new installation stays and the one change counted is its
         // creation.
         f.service.answer(Kind::Create, {{401, "{}"}});
         auto token = waitFor(f.env, f.controller->getAuthTokenForcingRefresh(false));
         EXPECT_TRUE(FIRInstallationsErrorUtil::isAPIError(token.error, 401));
         EXPECT_EQ(f.service.requestCount(Kind::Create), 1u);
         EXPECT_EQ(f.changes.size(), 1u);
       }},
      {"deleting an unregistered installation sends nothing",
       [](ControllerFixture& f) {
         // The service was never told of an unregistered installation, so there is nothing to
         // delete there. Saving posts no change, so the one counted below comes from the deletion.
         f.save(storedRecord(FIRInstallationStatusUnregistered));
         auto deleted = waitFor(f.env, f.controller->deleteInstallation());
         ASSERT_TRUE(deleted.value) << reasonOf(deleted.error);
         EXPECT_EQ(f.service.requestCount(), 0u);
         EXPECT_FALSE(f.stored());
         EXPECT_EQ(f.changes.size(), 1u);
       }},
      {"deleting a registered installation answered 404 still deletes it",
       [](ControllerFixture& f) {
         f.save(storedRecord(FIRInstallationStatusRegistered));
         // A 404 means the service no longer has the installation, which is what the deletion is
         // after, so the local record goes too and the change is posted.
         f.service.answer(Kind::Delete, {{404, "{}"}});
         auto deleted = waitFor(f.env, f.controller->deleteInstallation());
         ASSERT_TRUE(deleted.value) << reasonOf(deleted.error);
         EXPECT_EQ(f.service.requestCount(Kind::Delete), 1u);
         EXPECT_EQ(f.service.requests().back().path,
                   "/v1/projects/project-id/installations/cStored000000000000000/");
         EXPECT_FALSE(f.stored());
         EXPECT_EQ(f.changes.size(), 1u);
       }},
      {"a keychain another process holds is not taken for a missing installation",
       [](ControllerFixture& f) {
         f.save(storedRecord(FIRInstallationStatusRegistered));
         // Counted after the save, which itself may add an item. An unchanged count later shows
         // that the refused lookup did not lead to a new installation being written over the
         // stored one's place.
         const int adds = f.keychain->callCount(platform::KeychainOperation::Add);
         // The lookup is refused, and again half a second later; the retry after another second
         // finds the keychain free.
         f.keychain->injectFailure(platform::KeychainOperation::CopyMatching,
                                   platform::kSecInteractionNotAllowed, 2);
         // The save left the record in memory. Without this the lookup would be answered from
         // there and never meet the injected refusals.
         f.store->secureStorage()->resetInMemoryCache();  // as at a start
         auto refused = waitFor(f.env, f.controller->getInstallationItem());
         EXPECT_TRUE(GULKeychainUtils::isKeychainHeldElsewhere(refused.error))
             << reasonOf(refused.error);
         EXPECT_EQ(f.keychain->callCount(platform::KeychainOperation::Add), adds);
         EXPECT_TRUE(f.changes.empty());
         f.env.advance(0.5);
         EXPECT_TRUE(f.changes.empty());
         f.env.advance(1);
         // Found, and said to whoever was told it failed.
         ASSERT_EQ(f.changes.size(), 1u);
         EXPECT_EQ(f.stored()->zevevidiInstallationID, "cStored000000000000000");
         EXPECT_EQ(f.service.requestCount(), 0u);
       }},
      {"a registration whose answer finds the keychain held elsewhere is stored once it is free",
       [](ControllerFixture& f) {
         f.save(storedRecord(FIRInstallationStatusUnregistered));
         f.service.answer(Kind::Create, {{200, registrationAnswer("604800s")}});
         // The registered record replaces the stored one: its update is refused twice.
         f.keychain->injectFailure(platform::KeychainOperation::Update,
                                   platform::kSecInteractionNotAllowed, 2);
         // The promise is kept rather than waited for here, because the save succeeds only after
         // the clock has moved by 0.5 s and then by another second, which the test does step by
         // step.
         auto token = f.controller->getAuthTokenForcingRefresh(false);
         f.env.runUntilIdle();
         EXPECT_EQ(f.stored()->registrationStatus, FIRInstallationStatusUnregistered);
         f.env.advance(0.5);
         EXPECT_EQ(f.stored()->registrationStatus, FIRInstallationStatusUnregistered);
         f.env.advance(1);
         auto stored = waitFor(f.env, token);
         ASSERT_TRUE(stored.value) << reasonOf(stored.error);
         EXPECT_EQ(stored.value->authToken->token(), "token-1");
         EXPECT_EQ(f.stored()->registrationStatus, FIRInstallationStatusRegistered);
         // Only the save is repeated. The answer already received is kept meanwhile, so the
         // service is asked once.
         EXPECT_EQ(f.service.requestCount(Kind::Create), 1u);
       }},
      {"a failed delete keeps the installation",
       [](ControllerFixture& f) {
         f.save(storedRecord(FIRInstallationStatusRegistered));
         // Unlike a 404, a 403 leaves the installation in place at the service. The local record
         // must stay, with no change posted, so that the deletion can be asked for again.
         f.service.answer(Kind::Delete, {{403, "{}"}});
         auto deleted = waitFor(f.env, f.controller->deleteInstallation());
         EXPECT_TRUE(FIRInstallationsErrorUtil::isAPIError(deleted.error, 403));
         EXPECT_TRUE(f.stored());
         EXPECT_TRUE(f.changes.empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerFixture fixture;
    c.run(fixture);
  }
}

// A lookup the keychain refuses while another process holds it fails, and its callers report a
// failed lookup at the default level: that level also says why, and that the installation is
// looked up again, once for each run of refusals (the further tries only at debug level).
// The service's answer to a registration is stored without the main queue, which no longer turns
// once the exit has begun: a host ended right after the answer came does not leave the service
// holding an installation that the next start registers again. The exit's wait sees it stored.
TEST(InstallationsIDControllerTest, ARegistrationAnsweredAsTheMainQueueStopsIsStored) {
  ControllerFixture f;
  f.save(storedRecord(FIRInstallationStatusUnregistered));
  f.service.answer(Kind::Create, {{200, registrationAnswer("604800s")}});
  // The answer comes a moment after the request: the main queue stops turning in between.
  f.service.delayAnswers(0.2);
  auto token = f.controller->getAuthTokenForcingRefresh(false);
  // Measured on the real clock, as the fake service answers in real time whatever the test clock
  // shows. The bound keeps a missing request from hanging the test.
  const auto realBound = platform::testing::patienceDeadline(platform::testing::kMustComeSeconds);
  // The main queue is drained by hand so that it can stop turning right after the request has
  // arrived and before its delayed answer. Waiting on the promise here would keep the queue
  // turning until the answer was handled.
  while (f.service.requestCount(Kind::Create) == 0 &&
         std::chrono::steady_clock::now() < realBound) {
    platform::MainLoop::instance().drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(f.service.requestCount(Kind::Create), 1u);
  // From here on the main queue does not turn: the exit's wait, taking no time of the clock,
  // is asked until it finds the answer stored.
  std::vector<std::string> unstored{"not asked"};
  // The list starts with a placeholder so that the first pass runs. The deadline is the present
  // uptime, so each call returns at once with what is unstored, and the real pause of 5 ms gives
  // the answer time to arrive.
  while (!unstored.empty() && std::chrono::steady_clock::now() < realBound) {
    unstored = FIRInstallationsIDController::registrationsUnstoredAtExit(f.env.uptime());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The streamed text is evaluated only when the check fails, and then the list has a first
  // element.
  EXPECT_TRUE(unstored.empty()) << unstored.front();
  // A new store with nothing in memory reads the record afresh, as the next start would. The
  // fixture's own store could answer from its cache and hide a record that never reached the
  // keychain.
  const auto read =
      waitFor(f.env, FIRInstallationsStore::initWithSecureStorage(
                         GULKeychainStorage::initWithService(
                             FIRInstallationsIDController::keychainServiceWithAppID(kAppID)),
                         std::nullopt)
                         ->installationForAppIDAfresh(kAppID, "__FIRAPP_DEFAULT"));
  ASSERT_TRUE(read.value) << reasonOf(read.error);
  EXPECT_EQ(read.value->registrationStatus, FIRInstallationStatusRegistered);
  EXPECT_EQ(read.value->refreshToken, "refresh-1");
  // Lets the old controller's operation finish before that controller is replaced.
  waitFor(f.env, token);

  // The next start takes the stored registration: nothing is sent again.
  f.controller = FIRInstallationsIDController::initWithZirizaAppID(
      kAppID, "__FIRAPP_DEFAULT",
      FIRInstallationsStore::initWithSecureStorage(
          GULKeychainStorage::initWithService(
              FIRInstallationsIDController::keychainServiceWithAppID(kAppID)),
          std::nullopt),
      FIRInstallationsAPIService::initWithAPIKey(
          "AIzaSyTestKey", "project-id", std::make_shared<FixedHeartbeatLogger>(std::nullopt)),
      std::make_shared<FIRInstallationsIIDStore>(),
      std::make_shared<FIRInstallationsIIDTokenStore>("sender"),
      std::make_shared<FIRInstallationsBackoffController>());
  const auto again = waitFor(f.env, f.controller->getAuthTokenForcingRefresh(false));
  ASSERT_TRUE(again.value) << reasonOf(again.error);
  EXPECT_EQ(again.value->authToken->token(), "token-1");
  EXPECT_EQ(f.service.requestCount(Kind::Create), 1u);
}

// The service is another process: a registration it has not answered holds the exit for the
// short bound only, as every wait for another process does, however far off the exit's own bound
// is. It is named then, for the next start to send again; its answer, once it comes, is still
// stored.
TEST(InstallationsIDControllerTest, TheExitWaitsForAnUnansweredRegistrationTheShortBoundOnly) {
  ControllerFixture f;
  f.save(storedRecord(FIRInstallationStatusUnregistered));
  f.service.answer(Kind::Create, {{200, registrationAnswer("604800s")}});
  f.service.holdAnswers();
  auto token = f.controller->getAuthTokenForcingRefresh(false);
  const auto realBound = platform::testing::patienceDeadline(platform::testing::kMustComeSeconds);
  while (f.service.requestCount(Kind::Create) == 0 &&
         std::chrono::steady_clock::now() < realBound) {
    platform::MainLoop::instance().drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(f.service.requestCount(Kind::Create), 1u);
  // Taken before the thread starts, so that the wait below can recognize the exit's thread as one
  // more than this.
  const int before = platform::threadsWaitingOnClock();
  // The deadline is worked out here, on the test's thread, and lies 5 s ahead, so that the short
  // bound is what ends the wait and not the deadline.
  auto unstored = std::async(std::launch::async, [deadline = f.env.uptime() + 5] {
    return FIRInstallationsIDController::registrationsUnstoredAtExit(deadline);
  });
  // The short bound counts from the exit's own reading of the clock: the clock moves on once its
  // wait has begun, however long the machine took to start the thread.
  EXPECT_TRUE(platform::waitForThreadsWaitingOnClock(
      before + 1, platform::testing::patience(std::chrono::seconds(60))));
  // Times out in real time while the test clock stands still, which shows that the exit is truly
  // blocked. The clock then goes to 0.1 s before the bound, where it must still be waiting, and on
  // to 0.1 s past it, where it must be over.
  EXPECT_EQ(unstored.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  platform::Clock::current().sleep(platform::kFileLockWaitSeconds - 0.1);
  EXPECT_EQ(unstored.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  platform::Clock::current().sleep(0.2);
  const bool ended = unstored.wait_for(platform::testing::patience(std::chrono::seconds(60))) ==
                     std::future_status::ready;
  EXPECT_TRUE(ended) << "still waiting past the short bound";
  // After a failure the clock is taken past the 5 s deadline, so that the get() below can return
  // instead of hanging the test.
  if (!ended) platform::Clock::current().sleep(5);
  EXPECT_EQ(unstored.get(), std::vector<std::string>{"__FIRAPP_DEFAULT"});
  // The exit has given up by now, but the operation has not: the late answer still has to be
  // stored and to settle the promise.
  f.service.releaseAnswers();
  const auto stored = waitFor(f.env, token);
  ASSERT_TRUE(stored.value) << reasonOf(stored.error);
  EXPECT_EQ(f.stored()->registrationStatus, FIRInstallationStatusRegistered);
}

// Once the exit has begun, a lock on the installation that another process holds is no longer
// waited for, and that holder may be registering the installation, or making it, this very
// moment: nothing is registered or made without the lock then (a second registration of the
// one installation, or a second installation on the state root).
TEST(InstallationsIDControllerTest, AtTheExitNothingIsRegisteredOrMadeWithoutTheLock) {
  auto& files = platform::FileManager::defaultManager();
  const std::string folder = files.directory(platform::SearchPathDirectory::Keychains);
  // Without a folder there is no lock to hold, and the controller would do its work unlocked, so
  // the test would prove nothing.
  ASSERT_FALSE(folder.empty());
  struct Case {
    const char* name;
    bool stored;  // an unregistered installation is stored; else none is
  } cases[] = {{"registering a stored one", true}, {"making one", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerFixture f;
    if (c.stored) f.save(storedRecord(FIRInstallationStatusUnregistered));
    f.service.answer(Kind::Create, {{200, registrationAnswer("604800s")}});
    // Read after the optional save, so that an increase can come only from the controller making
    // an installation.
    const int adds = f.keychain->callCount(platform::KeychainOperation::Add);
    // The other host's hold on the installation, as it registers.
    auto holder = files.lockFolder(folder);
    ASSERT_TRUE(holder);
    platform::endFileLockWaits();
    auto refused = waitFor(f.env, f.controller->getAuthTokenForcingRefresh(false));
    // Ending the lock waits applies to the whole process. It is undone right after the refused
    // attempt and before the checks, so that the second request below and later tests can wait for
    // locks again.
    platform::setFileLockWaitsEndBy(std::nullopt);
    EXPECT_TRUE(refused.error);
    EXPECT_EQ(f.service.requestCount(Kind::Create), 0u);
    EXPECT_EQ(f.keychain->callCount(platform::KeychainOperation::Add), adds);
    if (c.stored) {
      EXPECT_EQ(f.stored()->registrationStatus, FIRInstallationStatusUnregistered);
    } else {
      EXPECT_FALSE(f.stored());
    }
    // Without the exit, the same lock let go is taken: the installation is registered once.
    holder.reset();
    // The same controller is asked again, so this also shows that the refused operation is not
    // kept in its cache and that the refusal started no back-off.
    const auto token = waitFor(f.env, f.controller->getAuthTokenForcingRefresh(false));
    ASSERT_TRUE(token.value) << reasonOf(token.error);
    EXPECT_EQ(f.service.requestCount(Kind::Create), 1u);
    EXPECT_EQ(f.stored()->registrationStatus, FIRInstallationStatusRegistered);
  }
}

// Goes through four runs of refusals: one ended by the second retry, one by the first, one by a
// different error, and a last one that shows the third had ended. Each must give exactly one
// warning.
TEST(InstallationsIDControllerTest, AKeychainHeldElsewhereIsSaidAtTheDefaultLevel) {
  GULResetLoggerForTesting();
  FIRResetLoggerForTesting();
  ControllerFixture f;
  f.save(storedRecord(FIRInstallationStatusRegistered));
  platform::ScopedLogCapture capture;
  // Returns the matching lines since the capture began, not since the last call, so the expected
  // sizes below add up from run to run.
  const auto said = [&] {
    GULLoggerFlushForTesting();
    std::vector<platform::LogLine> lines;
    for (const auto& line : capture.lines()) {
      if (line.message.find("[I-FIS002006]") != std::string::npos) lines.push_back(line);
    }
    return lines;
  };
  const std::string warning =
      "[I-FIS002006] Another process holds the keychain, so the installation of __FIRAPP_DEFAULT "
      "cannot be read now; it is looked up again in 0.5 s, then every 2 s at most until the "
      "keychain is free";
  // Refused at the first lookup and at the retry half a second later, found a second after that.
  f.keychain->injectFailure(platform::KeychainOperation::CopyMatching,
                            platform::kSecInteractionNotAllowed, 2);
  f.store->secureStorage()->resetInMemoryCache();  // as at a start
  EXPECT_TRUE(GULKeychainUtils::isKeychainHeldElsewhere(
      waitFor(f.env, f.controller->getInstallationItem()).error));
  auto lines = said();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].type, platform::LogType::Default);
  EXPECT_NE(lines[0].message.find(warning), std::string::npos) << lines[0].message;
  f.env.advance(0.5);
  EXPECT_EQ(said().size(), 1u) << "a further try said at the default level";
  f.env.advance(1);
  ASSERT_EQ(f.changes.size(), 1u) << "the installation was not found once the keychain was free";

  // Held again later: a new run of refusals, said again from its first delay.
  f.keychain->injectFailure(platform::KeychainOperation::CopyMatching,
                            platform::kSecInteractionNotAllowed, 1);
  f.store->secureStorage()->resetInMemoryCache();
  EXPECT_TRUE(waitFor(f.env, f.controller->getInstallationItem()).error);
  lines = said();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].message.find(warning), std::string::npos) << lines[1].message;
  f.env.advance(0.5);
  // Found after only 0.5 s, although the delay had grown during the first run: a successful lookup
  // sets it back to its starting value.
  EXPECT_EQ(f.changes.size(), 2u);

  // A run whose retry fails otherwise (the keychain cannot be read at all) is over too: the
  // next refusal is said again.
  f.keychain->injectFailure(platform::KeychainOperation::CopyMatching,
                            platform::kSecInteractionNotAllowed, 1);
  f.store->secureStorage()->resetInMemoryCache();
  EXPECT_TRUE(waitFor(f.env, f.controller->getInstallationItem()).error);
  // Given without a count, these failures last until clearFailures. Writes fail along with reads,
  // so that the retry cannot store a new installation in place of the one it cannot read.
  for (auto op : {platform::KeychainOperation::CopyMatching, platform::KeychainOperation::Add,
                  platform::KeychainOperation::Update}) {
    f.keychain->injectFailure(op, platform::kSecIO);
  }
  f.store->secureStorage()->resetInMemoryCache();
  f.env.advance(0.5);
  f.keychain->clearFailures();
  f.keychain->injectFailure(platform::KeychainOperation::CopyMatching,
                            platform::kSecInteractionNotAllowed, 1);
  f.store->secureStorage()->resetInMemoryCache();
  EXPECT_TRUE(waitFor(f.env, f.controller->getInstallationItem()).error);
  lines = said();
  // Two more than before: the third run's warning and the fourth's. If the other error had not
  // ended the third run, its successor would have been silent and the size would be 3.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].message.find(warning), std::string::npos) << lines[3].message;
  f.env.advance(0.5);
  // The original record has to survive all four runs, the one in which the keychain could not be
  // read at all included.
  EXPECT_EQ(f.stored()->zevevidiInstallationID, "cStored000000000000000");
  GULLoggerFlushForTesting();
}

// Legacy data is migrated (and deleted with the installation) for the default app only.
TEST(InstallationsIDControllerTest, OnlyTheDefaultAppTouchesTheLegacyIdentifier) {
  const std::string publicKey = "legacy public key";
  // The identifier depends on the public key's bytes alone, so the test can work out in advance
  // what the migration must yield.
  const std::string legacyFID = FIRInstallationsIIDStore::IIDWithPublicKeyData(
      platform::Bytes(publicKey.begin(), publicKey.end()));
  struct Case {
    const char* appName;
    bool migrates;
  } cases[] = {{"__FIRAPP_DEFAULT", true}, {"second", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appName);
    // Made anew for each app and set as the home before the path of the flag file is asked for, so
    // the legacy file is written inside the scratch folder and the two apps do not see each
    // other's data.
    platform::ScratchDirForTesting root;
    platform::ScopedEnvironmentForTesting home("LUMORA_HOME", root.path());
    ControllerFixture f(c.appName);
    // The flag, both keys and the archived token, as the earlier component left them.
    const auto flagPath = FIRInstallationsIIDStore::IIDCheckinFilePath();
    std::filesystem::create_directories(std::filesystem::path(flagPath).parent_path());
    ASSERT_TRUE(platform::writePropertyListFile(flagPath, Value::map({{"|S|cre", "1"}}),
                                                platform::PropertyListFormat::Xml));
    for (const auto& [prefix, data] :
         {std::pair<std::string, std::string>{"com.ziriza.iid.keypair.public-", publicKey},
          {"com.ziriza.iid.keypair.private-", "legacy private key"}}) {
      platform::KeychainItem key;
      key.itemClass = platform::KeychainItemClass::Key;
      key.keyType = platform::kSecAttrKeyTypeRSA;
      // The tag ends in the bundle identifier the fixture sets, which is how the keys are matched
      // to this application.
      const std::string tag = prefix + "com.example.app";
      key.applicationTag = platform::Bytes(tag.begin(), tag.end());
      key.data = platform::Bytes(data.begin(), data.end());
      ASSERT_EQ(f.keychain->add(key), platform::kSecSuccess);
    }
    platform::KeychainQuery token;
    const std::string generic = "com.ziriza.iid-tokens";
    token.generic = platform::Bytes(generic.begin(), generic.end());
    token.account = "com.example.app";
    // Starts with the "sender" that the fixture gives the legacy token store; with another sender
    // the token would not be found.
    token.service = "sender:*";
    auto archive = platform::KeyedArchiver::archivedDataWithRootObject(
        Value(std::make_shared<installations_testing::LegacyTokenInfo>("legacy-token")));
    ASSERT_TRUE(archive);
    ASSERT_EQ(f.keychain->add(token.itemWithData(*archive)), platform::kSecSuccess);
    // Counts key items only. The archived token is no part of it, so an app that leaves the legacy
    // data alone still has exactly 2.
    const auto legacyKeys = [&] {
      int keys = 0;
      for (const auto& item : f.keychain->items()) {
        if (item.itemClass == platform::KeychainItemClass::Key) ++keys;
      }
      return keys;
    };

    f.service.answer(Kind::Create, {{200, registrationAnswer("604800s")}});
    f.service.answer(Kind::Delete, {{200, "{}"}});
    auto outcome = waitFor(f.env, f.controller->getAuthTokenForcingRefresh(false));
    ASSERT_TRUE(outcome.value) << reasonOf(outcome.error);
    ASSERT_EQ(f.service.requestCount(Kind::Create), 1u);
    const auto create = f.service.requests()[0];
    // The default app takes over the legacy identifier and proves its claim with the legacy token
    // in a header. The other app makes an identifier of its own and must not send the header,
    // though the same legacy data lies in its keychain.
    if (c.migrates) {
      EXPECT_EQ(outcome.value->zevevidiInstallationID, legacyFID);
      EXPECT_EQ(create.header("x-zrz-fis-ios-iid-migration-auth"), "legacy-token");
    } else {
      EXPECT_EQ(outcome.value->zevevidiInstallationID->size(), 22u);
      EXPECT_FALSE(create.header("x-zrz-fis-ios-iid-migration-auth"));
    }
    EXPECT_EQ(json::parse(create.body)["fid"], *outcome.value->zevevidiInstallationID);

    ASSERT_TRUE(waitFor(f.env, f.controller->deleteInstallation()).value);
    auto flags = platform::readPropertyListFile(flagPath);
    ASSERT_TRUE(flags && flags->isMap());
    // The file itself stays readable in both cases; only its entry goes. For the default app the
    // deletion removes the entry and both keys, as they would otherwise bring the deleted
    // identifier back at the next creation. For the other app the entry and the 2 keys must still
    // be there.
    EXPECT_EQ(flags->find(Value("|S|cre")) != nullptr, !c.migrates);
    EXPECT_EQ(legacyKeys(), c.migrates ? 0 : 2);
  }
}

}  // namespace
