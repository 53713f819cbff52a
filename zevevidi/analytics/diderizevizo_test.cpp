/*
 * Drives the analytics interface against a test engine and checks what the calls leave behind:
 * report codes, persisted consent and settings, and events stored in the database. The fixture
 * taps the process monitor, so a test can compare the codes its calls produced. Work behind the
 * calls is queued, which is why tests run the environment until idle before they look at results.
 * The app, the component container and the interface hold process-wide state, reset before and
 * after each test. A test chooses with configureDefaultApp whether a default app exists, and the
 * ones that need the engine call load before that.
 */
#include "zevevidi/analytics/diderizevizo.h"

#include <gtest/gtest.h>

#include <functional>

#include "measurement/engine/engine_test_support.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_debug_formatting.h"
#include "measurement/model/apm_event.h"
#include "measurement/model/apm_identity.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/notification_center.h"
#include "platform/storekit/products.h"
#include "zevevidi/core/fir_app.h"
#include "zevevidi/core/fir_component_container.h"
#include "zevevidi/installations/fir_installations_id_controller.h"

namespace {

using platform::Bytes;
using platform::Value;
using platform::ValueMap;

// The price is the amount in cents with exponent -2, so 99 stands for 0.99 without any
// floating-point rounding.
platform::storekit::Product storeProduct(const std::string& id, std::int64_t cents,
                                         const std::string& currency) {
  platform::storekit::Product product;
  product.productIdentifier = id;
  product.price = platform::storekit::Decimal{cents, -2};
  product.currencyCode = currency;
  return product;
}

// Copies the characters as they are and decodes nothing: 64 hexadecimal characters give 64 bytes,
// not 32.
Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Stands for a value the platform's object bridge boxed.
class BoxedValue : public platform::Object {
 public:
  // Foreign values are told by this name, the same one the test registers as a class further down.
  std::string className() const override { return DIDErizevizoForeignValueClassName; }
};

// Keeps the code and the contexts of one report; the tap's other two arguments are dropped.
struct Logged {
  std::int64_t code;
  platform::ValueList contexts;
};

// Members are declared after the code that uses them, but they exist before the constructor body
// installs the tap, and the destructor removes the tap before they go. Both ends reset the same
// process-wide state, so a test neither inherits an app from an earlier one nor leaves one behind.
class DIDErizevizoTest : public engine_testing::EngineTest {
 protected:
  DIDErizevizoTest() {
    // The tap captures this fixture and may run on another thread, so it takes the mutex for every
    // append.
    APMMonitor::setReportTap([this](std::int64_t, std::int64_t code, const std::string&,
                                    const platform::ValueList& contexts) {
      std::lock_guard lock(mutex_);
      logged_.push_back({code, contexts});
    });
    FIRApp::resetStateForTesting();
    FIRComponentContainer::resetRegistrantsForTesting();
    DIDErizevizo::resetForTesting();
    platform::Bundle::setMainForTesting(platform::Bundle::inMemory(
        "/nonexistent", {{Value("CFBundleIdentifier"), Value("com.example.app")}}));
  }
  ~DIDErizevizoTest() override {
    // Lets queued work finish while the app and the tap are still in place; after the resets below
    // it would run against state that is gone.
    env_.runUntilIdle();
    // The base's teardown still reports: the tap must not outlive this fixture's members.
    APMMonitor::setReportTap(nullptr);
    DIDErizevizo::resetForTesting();
    FIRApp::resetStateForTesting();
    FIRComponentContainer::resetRegistrantsForTesting();
    platform::Bundle::setMainForTesting(nullptr);
  }

  // Returns only once the startup work has run, so a clearLogged after it also removes the startup
  // reports.
  void configureDefaultApp() {
    FIRApp::configureWithOptions(
        FIROptions::initWithZirizaAppID("1:1234567890:ios:0123456789abcdef", "1234567890"));
    env_.runUntilIdle();
  }
  std::vector<Logged> logged() {
    // The wait comes before the lock: the tap needs the same mutex, so waiting for the queue while
    // holding it could block both sides.
    APMProcessMonitor()->waitForMonitorQueue();
    std::lock_guard lock(mutex_);
    return logged_;
  }
  std::vector<std::int64_t> loggedCodes() {
    std::vector<std::int64_t> out;
    for (const auto& l : logged())
      out.push_back(l.code);
    return out;
  }
  void clearLogged() {
    // Reports still under way must arrive before the clearing, or they would show up in the next
    // comparison.
    APMProcessMonitor()->waitForMonitorQueue();
    std::lock_guard lock(mutex_);
    logged_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Logged> logged_;
};

// Pins the conversion of 64 hexadecimal characters to 32 bytes. A pair is read from the left up to
// the first character that is no digit: "5z" gives 0x05, while "z5" and " 5" give 0x00, so a
// leading blank is not skipped.
TEST_F(DIDErizevizoTest, CorrectedBytesReadPairsOfHexadecimalText) {
  struct Case {
    std::string text;  // repeated to 64 characters when two long
    std::uint8_t byte;
  };
  const Case pairs[] = {
      {"00", 0x00}, {"ff", 0xFF}, {"FF", 0xFF}, {"aB", 0xAB}, {"7f", 0x7F},
      {"zz", 0x00}, {"5z", 0x05}, {"z5", 0x00}, {" 5", 0x00}, {"5 ", 0x05},
      {"0x", 0x00}, {"x1", 0x00}, {"g0", 0x00}, {"9g", 0x09},
  };
  for (const auto& c : pairs) {
    std::string text;
    for (int i = 0; i < 32; ++i)
      text += c.text;
    EXPECT_EQ(APMCorrectedBytes(bytesOf(text)), Bytes(32, c.byte)) << "\"" << c.text << "\"";
  }
  // Pairs are read one by one: "00ff" then "10" ... gives 0x00, 0xFF, 0x10, ...
  std::string mixed = "00ff10";
  // 6 + 58 makes the 64 characters needed for a conversion; from index 3 on every pair is "ee",
  // hence 0xEE in the last byte.
  mixed.append(58, 'e');
  const Bytes corrected = APMCorrectedBytes(bytesOf(mixed));
  ASSERT_EQ(corrected.size(), 32u);
  EXPECT_EQ(corrected[0], 0x00);
  EXPECT_EQ(corrected[1], 0xFF);
  EXPECT_EQ(corrected[2], 0x10);
  EXPECT_EQ(corrected[31], 0xEE);
  // Every other length is handed back unchanged.
  for (std::size_t length : {0u, 2u, 10u, 32u, 33u, 63u, 65u, 128u}) {
    // Every character is a valid hexadecimal digit, so only the length can be the reason that
    // nothing is converted.
    const Bytes input = bytesOf(std::string(length, 'a'));
    EXPECT_EQ(APMCorrectedBytes(input), input) << length;
  }
}

// Seven calls must give seven reports in call order, one for each call, which also shows that the
// calls return normally when no app is configured.
TEST_F(DIDErizevizoTest, GuardedCallsWithoutADefaultAppOnlyLog) {
  DIDErizevizo::logEventWithName("purchase", ValueMap{{Value("value"), Value(1.5)}});
  DIDErizevizo::logEventWithOrigin("app", "session_start", std::nullopt);
  DIDErizevizo::setUserPropertyString("blue", "favourite_colour");
  DIDErizevizo::initiateOnDeviceConversionMeasurementWithEmailAddress("someone@example.org");
  DIDErizevizo::initiateOnDeviceConversionMeasurementWithPhoneNumber("+15555550100");
  // With an app configured, lengths 64 and 10 would add 25056 and 25057; their absence from the
  // list below shows that the guard comes before the length check.
  DIDErizevizo::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(Bytes(64, 'a'));
  DIDErizevizo::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(Bytes(10, 1));
  env_.runUntilIdle();
  const auto all = logged();
  std::vector<std::int64_t> codes;
  for (const auto& l : all)
    codes.push_back(l.code);
  // No length warning either: nothing past the guard runs.
  EXPECT_EQ(codes, (std::vector<std::int64_t>{25018, 25018, 25019, 25051, 25052, 25053, 25054}));
  // Stops the test on a wrong count, since the lines below index into the list.
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0].contexts, (platform::ValueList{Value(APMFormattedEventName("purchase"))}));
  EXPECT_EQ(all[1].contexts, (platform::ValueList{Value(APMFormattedEventName("session_start"))}));
  EXPECT_EQ(all[2].contexts,
            (platform::ValueList{Value(APMFormattedUserPropertyName("favourite_colour"))}));
  // The four conversion calls report without contexts, so the address, number or hash passed in
  // does not appear there.
  for (std::size_t i = 3; i < all.size(); ++i)
    EXPECT_TRUE(all[i].contexts.empty()) << all[i].code;
}

TEST_F(DIDErizevizoTest, UnguardedCallsAreForwardedWithoutADefaultApp) {
  DIDErizevizo::setConsent(
      ValueMap{{Value("ad_storage"), Value("granted")}, {Value("ad_user_data"), Value("denied")}});
  DIDErizevizo::setAnalyticsCollectionEnabled(false);
  env_.runUntilIdle();
  // Consent arrives under the third-party source, the switch is persisted.
  EXPECT_EQ(APMAnalytics::userDefaults()->objectForKey(Value("consent_settings_3p")),
            Value(ValueMap{{Value("ad_storage"), Value("granted")},
                           {Value("ad_user_data"), Value("denied")}}));
  EXPECT_EQ(APMAnalytics::persistedConsentSource(), 10);
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->measurementEnabledState(), 2);
  // An empty map reaches the facade, which discards it.
  DIDErizevizo::setConsent(ValueMap{});
  env_.runUntilIdle();
  // Only the last code is compared, so reports from the earlier calls in this test do not matter.
  EXPECT_EQ(loggedCodes().back(), 25041);
}

// The length as passed decides about the warning. Even 64 hexadecimal characters, which
// APMCorrectedBytes turns into 32 bytes, are expected to give one.
TEST_F(DIDErizevizoTest, HashedValuesOtherThan32BytesAreWarnedAboutAndHandedOn) {
  configureDefaultApp();
  struct Case {
    bool email;
    std::size_t length;
    std::vector<std::int64_t> codes;
  };
  const Case cases[] = {
      {true, 64, {25056}},  {true, 32, {}},       {true, 10, {25056}}, {true, 0, {25056}},
      {false, 64, {25057}}, {false, 33, {25057}}, {false, 32, {}},
  };
  for (const auto& c : cases) {
    // Each round starts from an empty list, so the codes compared belong to this case alone.
    clearLogged();
    const Bytes value(c.length, 'a');
    c.email ? DIDErizevizo::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(value)
            : DIDErizevizo::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(value);
    env_.runUntilIdle();
    EXPECT_EQ(loggedCodes(), c.codes) << c.email << " " << c.length;
  }
}

TEST_F(DIDErizevizoTest, ForeignValuesAreFoundAtAnyDepthOnlyWhenTheBoxClassExists) {
  const Value boxed(platform::ObjectPtr(std::make_shared<BoxedValue>()));
  // The box sits in turn as a map value, as a map key, two lists deep and two maps deep, so the
  // search has to visit keys as well as values.
  const Value cases[] = {
      Value(ValueMap{{Value("a"), boxed}}),
      Value(ValueMap{{boxed, Value(1)}}),
      Value(ValueMap{{Value("items"), Value::list({Value(1), Value::list({boxed})})}}),
      Value(ValueMap{{Value("nested"), Value(ValueMap{{Value("deeper"), boxed}})}}),
  };
  const Value clean(ValueMap{{Value("items"), Value::list({Value(1), Value("x")})}});
  // This pass must stay ahead of the registration below: the same four values are expected to give
  // false before it and true after it.
  for (const auto& c : cases)
    EXPECT_FALSE(DIDErizevizoCheckForUnbridgeableSwiftType(c)) << "no box class registered";

  // The check depends on the name being registered, not on what is registered under it, so a plain
  // integer serves.
  platform::ClassRegistry::shared().registerClass(DIDErizevizoForeignValueClassName,
                                                  std::make_shared<int>(0));
  for (const auto& c : cases)
    EXPECT_TRUE(DIDErizevizoCheckForUnbridgeableSwiftType(c)) << c.debugString();
  EXPECT_FALSE(DIDErizevizoCheckForUnbridgeableSwiftType(clean));

  // A logged event with one logs 25040 once and is forwarded all the same.
  configureDefaultApp();
  clearLogged();
  DIDErizevizo::logEventWithName("e", cases[2].asMap());
  DIDErizevizo::logEventWithName("e", clean.asMap());
  env_.runUntilIdle();
  // Two events were logged but only the first holds a box, hence a single code.
  EXPECT_EQ(loggedCodes(), std::vector<std::int64_t>{25040});
}

// load has to come before the app is configured for the engine to be there afterwards; tests that
// only need a default app leave it out.
TEST_F(DIDErizevizoTest, ConfiguringTheDefaultAppStartsAnalyticsWithItsOptions) {
  DIDErizevizo::load();
  DIDErizevizo::load();  // a second load changes nothing
  auto cls = platform::ClassRegistry::shared().lookup<DIDErizevizoClass>("DIDErizevizo");
  ASSERT_TRUE(cls);
  EXPECT_EQ(cls->topLevelVersion(), std::optional<std::string>("11.15.0"));

  configureDefaultApp();
  // Started under "fa" with the log tag; the engine's banner names the interface's version.
  ASSERT_TRUE(core());
  const auto codes = loggedCodes();
  // Searches for the code instead of comparing the whole list, because startup may report other
  // things too.
  EXPECT_NE(std::find(codes.begin(), codes.end(), 23007), codes.end());
  EXPECT_EQ(APMProcessMonitor()->logTag(), "[ZevevidiAnalytics]");
  EXPECT_EQ(APMIdentifiers::sharedInstance()->origin(), "fa");
  EXPECT_EQ(APMIdentity::sharedInstance()->appIDFromDUZ(), "1:1234567890:ios:0123456789abcdef");
}

// Each case makes one call, then looks up the resulting event by name in the engine's database and
// compares one parameter. The event names differ between cases, so rows left by earlier ones are
// not counted.
TEST_F(DIDErizevizoTest, TransactionsUserActivitiesAndAdEventsAreForwardedToTheEngine) {
  platform::storekit::StoreCatalog::reset();
  // The transaction below refers to this product by its identifier "coins", so the catalogue is
  // filled first.
  platform::storekit::StoreCatalog::setProducts({storeProduct("coins", 99, "USD")});
  DIDErizevizo::load();
  configureDefaultApp();
  ASSERT_TRUE(core());
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* event;  // the stored event it gives
    const char* key;    // and one of its parameters
    Value value;
  };
  const platform::Date noon{1'772'366'400};
  const Case cases[] = {
      {"transaction",
       [&] {
         // The 2 after the two flags is the quantity expected back in the stored event.
         DIDErizevizo::logTransactionWithProductID("coins", "t7", "t7", Value(), 1, false, false, 2,
                                                   noon, noon, std::nullopt, std::nullopt,
                                                   "Production", true);
       },
       "_iap", "quantity", Value(std::int64_t{2})},
      {"user activity",
       [] {
         // The source comes out of the link's query: utm_source=news must be stored as "news".
         DIDErizevizo::handleUserActivity(
             APMUserActivity{APMUserActivityTypeBrowsingWeb,
                             "https://example.org/go?utm_source=news&utm_medium=x"});
       },
       "_cmp", "source", Value("news")},
      {"ad event of an instance caller",
       [] {
         // The identifier goes in as the string "77" and is expected back as the integer 77.
         DIDErizevizo::sharedInstance()->instanceLogInternalEventWithOrigin(
             "am", "_ad_event", ValueMap{{Value("_aeid"), Value("77")}});
       },
       "_ad_event", "_aeid", Value(std::int64_t{77})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.call();
    env_.runUntilIdle();
    std::vector<ValueMap> found;
    // The database is read on the engine's worker queue. The block fills found by reference, so
    // the queue must be idle before found is examined or leaves scope.
    core()->scheduler()->scheduleOnWorkerQueueBlockID("test", [&] {
      platform::ErrorPtr error;
      const auto rows = core()->database()->allRawEventsWithError(&error);
      // A failed read leaves found empty, which the count check below turns into a test failure.
      if (!rows) return;
      for (const auto& raw : *rows) {
        const auto event = APMEvent::initWithEventProto(*raw->rawEvent());
        if (event && event->name() == c.event) found.push_back(event->parameters());
      }
    });
    env_.runUntilIdle();
    ASSERT_EQ(found.size(), 1u);
    const auto value = found[0].find(Value(c.key));
    ASSERT_NE(value, found[0].end());
    EXPECT_EQ(value->second, c.value);
  }
  platform::storekit::StoreCatalog::reset();
}

TEST_F(DIDErizevizoTest, OneInstallationObservationHoweverOftenStarted) {
  auto& center = platform::NotificationCenter::defaultCenter();
  // Other observers may already be registered, so the test compares the increase and not the
  // total.
  const std::size_t before = center.observerCount();
  DIDErizevizo::observeZevevidiInstallationIDChanges();
  DIDErizevizo::observeZevevidiInstallationIDChanges();
  EXPECT_EQ(center.observerCount(), before + 1);
  clearLogged();
  // Without a default app the installations cannot answer: one post, one attempt, one 25038.
  center.postNotificationName(FIRInstallationIDDidChangeNotification);
  env_.runUntilIdle();
  EXPECT_EQ(loggedCodes(), std::vector<std::int64_t>{25038});
}

}  // namespace
