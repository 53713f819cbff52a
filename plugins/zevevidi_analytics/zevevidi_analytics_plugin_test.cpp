/*
 * Calls the analytics plugin through its message channels, using an in-process driver on a real
 * engine, and checks both the reply and what reached the facade behind it. A reply list of one
 * element holds a result, one of three holds error code, message and details. Effects are read
 * from log codes, the persisted config and the user defaults, so the helpers let pending work
 * finish before a test compares anything. The app and plugin registries are process-wide and are
 * cleared for each test. No default app is configured here, which is why guarded calls end in a
 * log code.
 */
#include "plugins/zevevidi_analytics/zevevidi_analytics_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "measurement/engine/engine_test_support.h"
#include "measurement/model/apm_consent_settings_util.h"
#include "platform/core/assertion.h"
#include "platform/dispatch/main_loop.h"
#include "platform/dispatch/main_loop_guard.h"
#include "platform/engine/engine.h"
#include "platform/engine/testing/in_process_driver.h"
#include "platform/log/log.h"
#include "platform/testing/patience.h"
#include "zevevidi/analytics/diderizevizo.h"
#include "zevevidi/core/fir_app.h"
#include "zevevidi/utilities/gul_logger.h"

namespace {

using platform::Value;
using platform::ValueMap;

// A channel name is this prefix, the method and, when given, a dot and a suffix: "setUserId" with
// suffix "second" is served at "...HostApi.setUserId.second".
constexpr const char* kPrefix =
    "dev.flutter.pigeon.zevevidi_analytics_platform_interface.ZevevidiAnalyticsHostApi.";

// Braced literals nest through these two helpers: L({M({{"eventName", 5}})}) is an argument list
// whose only argument is a map with one entry.
Value M(std::initializer_list<std::pair<const Value, Value>> items) {
  return Value::map(items);
}
Value L(std::initializer_list<Value> items) {
  return Value::list(items);
}

class ZevevidiAnalyticsPluginTest : public engine_testing::EngineTest {
 protected:
  // The registries are cleared before the plugin is registered, as they outlive a test and would
  // carry its apps and plugins into this one.
  ZevevidiAnalyticsPluginTest() {
    FIRApp::resetStateForTesting();
    FLTZevevidiPluginRegistry::sharedInstance().resetForTesting();
    engine_ = flutter::Engine::create();
    ZevevidiAnalyticsPlugin::registerWith(engine_->registrarForPlugin("ZevevidiAnalyticsPlugin"));
    driver_ = flutter::InProcessDriver::attach(engine_);
  }
  // engine_ is still held while the driver detaches, since members are destroyed only after this
  // body.
  ~ZevevidiAnalyticsPluginTest() override {
    driver_->detach();
    FIRApp::resetStateForTesting();
  }

  // Sends one request and returns the decoded reply. A missing reply is recorded as a failure and
  // becomes a null Value, so the test can go on to its own checks. The environment is run until
  // idle before returning, so that callers may look at the effects of the call straight away.
  Value send(const std::string& method, const Value& request, const std::string& suffix = "") {
    auto reply = driver_->sendMessage(kPrefix + method + (suffix.empty() ? "" : "." + suffix),
                                      request, ZevevidiAnalyticsMessagesPigeonCodec::shared());
    EXPECT_TRUE(reply.has_value()) << method << " got no reply";
    env_.runUntilIdle();
    return reply.value_or(Value());
  }
  // The log codes so far, in order. The environment goes idle first, because the work it runs may
  // still hand logs to the monitor queue; waiting for that queue before then could miss them.
  std::vector<std::int64_t> settledCodes() {
    env_.runUntilIdle();
    APMProcessMonitor()->waitForMonitorQueue();
    return codes();
  }

  flutter::EnginePtr engine_;
  std::shared_ptr<flutter::InProcessDriver> driver_;
};

// Each row breaks one argument and must get the three-element error, with a message that names
// both the method and the position of the argument. The checks after the loop show that the
// refusal came before any effect.
TEST_F(ZevevidiAnalyticsPluginTest, MalformedRequestsAreRefusedAndChangeNothing) {
  struct Case {
    const char* method;
    Value request;
    const char* named;  // what the message must name
  };
  // Types are not converted: 1.5 is refused for a whole number of a duration and "yes" for a bool.
  // Maps with a key that is not a string are refused whole.
  const Case cases[] = {
      {"logEvent", L({Value()}), "argument 0"},
      {"logEvent", L({}), "argument 0"},
      {"logEvent", L({M({{Value(1), Value("x")}})}), "argument 0"},
      {"setAnalyticsCollectionEnabled", L({"yes"}), "argument 0"},
      {"setUserProperty", L({}), "argument 0"},
      // A short list is malformed even where the missing argument may be null: the value
      // missing is not a request to remove the property.
      {"setUserProperty", L({"fav_color"}), "argument 1 is missing"},
      {"setUserId", L({}), "argument 0 is missing"},
      {"setDefaultEventParameters", L({}), "argument 0 is missing"},
      {"setUserProperty", L({Value(), "v"}), "argument 0"},
      {"setSessionTimeoutDuration", L({1.5}), "argument 0"},
      {"setConsent", L({M({{"adStorageConsentGranted", "yes"}})}), "argument 0"},
      {"setConsent", L({Value()}), "argument 0"},
      {"setDefaultEventParameters", L({M({{Value(1), Value(2)}})}), "argument 0"},
      {"initiateOnDeviceConversionMeasurement", L({M({{"emailAddress", Value(5)}})}), "argument 0"},
  };
  for (const auto& c : cases) {
    const Value reply = send(c.method, c.request);
    // Asserted, not expected, because the lines below index elements 0 to 2.
    ASSERT_EQ(reply.size(), 3u) << c.method << " " << reply.debugString();
    EXPECT_EQ(reply.asList()[0], Value("invalid-arguments")) << c.method;
    const std::string message = reply.asList()[1].asString();
    EXPECT_NE(message.find(c.method), std::string::npos) << message;
    EXPECT_NE(message.find(c.named), std::string::npos) << message;
    EXPECT_TRUE(reply.asList()[2].isNull());
  }
  // A record under type byte 129 that is not [name, parameters] makes the request undecodable:
  // [AnalyticsEvent([7])] as raw bytes.
  const platform::Bytes raw = {12, 1, 129, 12, 1, 3, 7, 0, 0, 0};
  // sendAndWait() takes the bytes as they stand, whereas send() would run them through the
  // encoder. The reply comes back as bytes too and is decoded here.
  auto bytes = driver_->sendAndWait(std::string(kPrefix) + "logEvent", raw);
  ASSERT_TRUE(bytes);
  const Value reply =
      ZevevidiAnalyticsMessagesPigeonCodec::shared()->decode(*bytes).value_or(Value());
  ASSERT_EQ(reply.size(), 3u) << reply.debugString();
  EXPECT_EQ(reply.asList()[0], Value("invalid-arguments"));

  // Nothing reached the interface: no log, no switch, no consent.
  EXPECT_EQ(settledCodes(), std::vector<std::int64_t>{});
  // 0 is the state before any switch. Switching off stores 2, as seen below, and switching on
  // stores 1, so a refused "yes" that had been applied would show here.
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->measurementEnabledState(), 0);
  EXPECT_TRUE(APMAnalytics::userDefaults()->objectForKey(Value("consent_settings_3p")).isNull());
  // And the channels still serve.
  EXPECT_EQ(send("setAnalyticsCollectionEnabled", L({false})), L({Value()}));
  // A well-formed call to a method refused above now takes effect, so the refusals were about the
  // arguments and not the channel.
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->measurementEnabledState(), 2);
}

// Checks the mapping function directly, then the same map through the channel. A null value leaves
// its consent type out instead of denying it: the first row gives three keys and gets two types
// back. Keys that are not known, such as "somethingElse", are dropped without an error.
TEST_F(ZevevidiAnalyticsPluginTest, ConsentKeysMapToConsentTypes) {
  struct Case {
    Value consent;
    Value expected;
  };
  const Case cases[] = {
      {M({{"adStorageConsentGranted", true},
          {"adUserDataConsentGranted", false},
          {"analyticsStorageConsentGranted", Value()}}),
       M({{"ad_storage", "granted"}, {"ad_user_data", "denied"}})},
      {M({{"analyticsStorageConsentGranted", false},
          {"adPersonalizationSignalsConsentGranted", true},
          {"somethingElse", true}}),
       M({{"analytics_storage", "denied"}, {"ad_personalization", "granted"}})},
      {M({}), M({})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value(ZevevidiAnalyticsConsentFromArguments(c.consent.asMap())), c.expected)
        << c.consent.debugString();
  }
  // Through the channel: stored under the third-party source; an empty map is discarded (25041).
  EXPECT_EQ(send("setConsent", L({cases[0].consent})), L({Value()}));
  EXPECT_EQ(APMAnalytics::userDefaults()->objectForKey(Value("consent_settings_3p")),
            cases[0].expected);
  // The caller gets the same null reply as for a stored map; only the log code tells that the
  // empty one was discarded.
  EXPECT_EQ(send("setConsent", L({M({})})), L({Value()}));
  EXPECT_TRUE(reported(25041));
}

// The caller cannot tell a guarded call from one that worked, as both reply null, so the log codes
// are what is compared. An event whose name is missing or not a string gives no code at all: it is
// dropped before it gets to the guard.
TEST_F(ZevevidiAnalyticsPluginTest, GuardedCallsWithoutADefaultAppReplyNullAndLog) {
  struct Case {
    const char* method;
    Value request;
    std::vector<std::int64_t> codes;
  };
  // The measurement call logs one code for each identifier that is not null: the row with "b", "a"
  // and a null phone number gives two codes, the row with all four gives four. Vectors are
  // compared, so the order of the codes counts too.
  const Case cases[] = {
      {"logEvent", L({M({{"eventName", "purchase"}, {"parameters", M({{"value", 3}})}})}), {25018}},
      {"logEvent", L({M({{"eventName", 5}})}), {}},
      {"logEvent", L({M({{"parameters", M({})}})}), {}},
      {"setUserProperty", L({"colour", Value()}), {25019}},
      {"initiateOnDeviceConversionMeasurement",
       L({M({{"hashedPhoneNumber", "b"}, {"emailAddress", "a"}, {"phoneNumber", Value()}})}),
       {25051, 25054}},
      {"initiateOnDeviceConversionMeasurement",
       L({M({{"hashedEmailAddress", "c"},
             {"hashedPhoneNumber", "d"},
             {"phoneNumber", "e"},
             {"emailAddress", "f"}})}),
       {25051, 25052, 25053, 25054}},
  };
  for (const auto& c : cases) {
    // Clears what the previous row logged; without it the codes would add up from row to row.
    resetEngineState();
    EXPECT_EQ(send(c.method, c.request), L({Value()})) << c.method;
    EXPECT_EQ(settledCodes(), c.codes) << c.request.debugString();
  }
}

// A dropped event still replies null, so the warning is the only hint to a developer. These rows
// fix its text for each way an event or its parameters can be unreadable, and the codes tell
// whether the event itself went on.
TEST_F(ZevevidiAnalyticsPluginTest, WhatLogEventDropsIsNamedInAWarning) {
  struct Case {
    Value event;
    const char* warning;  // empty: none
    std::vector<std::int64_t> codes;
  };
  // Given {"name": "purchase"}, the warning says that "eventName" is missing and lists "name",
  // which makes a misspelt key easy to spot. Null parameters count as none given and cause no
  // warning.
  const Case cases[] = {
      {M({{"eventName", 5}, {"parameters", M({{"value", 3}})}}),
       "warning: logEvent dropped an event, nothing logged: \"eventName\" is int, not a string "
       "(keys given: \"eventName\", \"parameters\")",
       {}},
      {M({{"name", "purchase"}}),
       "warning: logEvent dropped an event, nothing logged: \"eventName\" is missing (keys "
       "given: \"name\")",
       {}},
      {M({{"eventName", Value()}}),
       "warning: logEvent dropped an event, nothing logged: \"eventName\" is null, not a string "
       "(keys given: \"eventName\")",
       {}},
      {M({}), "\"eventName\" is missing (keys given: none)", {}},
      // Parameters that cannot be read are dropped, the event still goes on (here to the
      // guard: no default app).
      {M({{"eventName", "purchase"}, {"parameters", "x"}}),
       "warning: logEvent dropped the parameters of event \"purchase\", the event is logged "
       "without them: \"parameters\" must be a map from strings, not string",
       {25018}},
      {M({{"eventName", "purchase"}, {"parameters", M({{Value(1), Value(2)}})}}),
       "not a map with a key of another kind",
       {25018}},
      {M({{"eventName", "purchase"}, {"parameters", Value()}}), "", {25018}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.debugString());
    resetEngineState();
    // Made anew for each row, so it holds no lines of an earlier one.
    platform::ScopedLogCapture capture;
    EXPECT_EQ(send("logEvent", L({c.event})), L({Value()}));
    EXPECT_EQ(settledCodes(), c.codes);
    std::vector<std::string> warnings;
    for (const auto& line : capture.lines()) {
      // Lines of other subsystems are left out, so that the count below is of the plugin's own
      // warnings.
      if (line.subsystem == "com.lumora.zevevidi_analytics") warnings.push_back(line.message);
    }
    // Has to be told apart here: searching for an empty text would match any warning, and with no
    // warning there is no element 0 to search.
    if (*c.warning == '\0') {
      EXPECT_TRUE(warnings.empty()) << testing::PrintToString(warnings);
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(warnings);
    // A search and not a comparison, as some rows give only the part of the text that matters to
    // them.
    EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
  }
}

// Turns the main loop until `done` holds or the patience of what must come has passed.
void pumpUntil(const std::function<bool()>& done) {
  // The condition is tested before the clock, so one that already holds returns without draining
  // anything. The thread sleeps only when the loop had nothing to run, which leaves time for work
  // on other queues. A timeout is not reported: callers check the condition again themselves.
  for (const auto until = platform::testing::patienceDeadline(platform::testing::kMustComeSeconds);
       !done() && std::chrono::steady_clock::now() < until;)
    if (platform::MainLoop::instance().drain() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Holds the lookup up on purpose and shows that the main loop still runs other work meanwhile,
// then lets it finish and checks the answer.
TEST_F(ZevevidiAnalyticsPluginTest, TheInstanceIdentifierIsLookedUpOffTheMainLoop) {
  // A blocking wait on the main loop would be reported here.
  platform::ScopedMainLoopGuard guard;
  // Collects assertion reports during the test; the last line requires that there were none.
  platform::ScopedAssertionCapture capture;
  // Hold the lookup up: the consent store it asks first is busy until the gate opens (or, should
  // the lookup wait on the main loop, until the gate gives up).
  std::promise<void> gate;
  // The task below captures its own copy of this shared future, so it does not refer to a local of
  // the test.
  std::shared_future<void> opened = gate.get_future().share();
  APMConsentSettingsUtil::serialQueue()->async(
      [opened] { opened.wait_for(platform::testing::patience(std::chrono::seconds(60))); });
  // Empty means no reply yet, which a plain byte buffer could not tell from an empty reply.
  std::optional<platform::Bytes> answer;
  // Sent with a callback, as the send() helper waits for the reply and would never get to opening
  // the gate.
  driver_->send(kPrefix + std::string("getAppInstanceId"),
                ZevevidiAnalyticsMessagesPigeonCodec::shared()->encode(L({})),
                [&](const platform::Bytes& bytes) { answer = bytes; });
  // The handler has run and returned: the main loop goes on with other work meanwhile.
  bool served = false;
  // Queued after the request, so once it has run the handler has had its turn. A handler that
  // blocked the main loop would keep it from running.
  platform::mainQueue()->async([&] { served = true; });
  pumpUntil([&] { return served; });
  EXPECT_TRUE(served);
  EXPECT_FALSE(answer.has_value());
  // Opened only after both checks above; any earlier and the answer could have arrived before they
  // were made.
  gate.set_value();
  env_.runUntilIdle();
  // The lookup finishes on another queue, so going idle once may not be enough to see its answer.
  pumpUntil([&] { return answer.has_value(); });
  ASSERT_TRUE(answer.has_value());
  const Value reply =
      ZevevidiAnalyticsMessagesPigeonCodec::shared()->decode(*answer).value_or(Value());
  ASSERT_EQ(reply.size(), 1u) << reply.debugString();
  ASSERT_TRUE(reply.asList()[0].isString()) << reply.debugString();
  EXPECT_FALSE(reply.asList()[0].asString().empty());
  EXPECT_EQ(send("getAppInstanceId", L({})), reply);
  EXPECT_EQ(capture.count(), 0u);
}

// Covers the session identifier's error reply with and without debug logging, then the instance
// identifier: it stays the same between calls and is withheld once analytics storage is denied.
TEST_F(ZevevidiAnalyticsPluginTest, SessionAndInstanceIdentifiers) {
  // Before start the facade answers on its queue at once: the error reply naming code 13, in
  // plain words. The call stack (mangled symbols, the executable's path) stays in the log, at
  // debug level, which only a host with a debug switch on writes.
  for (const bool debugSwitch : {false, true}) {
    SCOPED_TRACE(debugSwitch ? "a debug switch is on" : "no debug switch");
    // Each pass starts from a freshly set up logger, so the debug switch is on only in the pass
    // that forces it.
    GULResetLoggerForTesting();
    GULLoggerInitialize();
    if (debugSwitch) GULLoggerForceDebug();
    platform::ScopedLogCapture capture;
    const Value reply = send("getSessionId", L({}));
    ASSERT_EQ(reply.size(), 3u) << reply.debugString();
    const std::string description = reply.asList()[0].asString();
    EXPECT_NE(description.find("Code=13"), std::string::npos) << description;
    EXPECT_NE(description.find("Analytics uninitialized"), std::string::npos) << description;
    EXPECT_EQ(reply.asList()[1], Value("Error"));
    EXPECT_TRUE(reply.asList()[2].isNull()) << reply.debugString();
    // Traces of a call stack: the start of a mangled symbol, a path, a heading and an address. The
    // whole reply is searched, not just the description.
    for (const char* leak : {"_Z", "/", "Stacktrace", "0x"})
      EXPECT_EQ(reply.debugString().find(leak), std::string::npos) << leak;
    bool stackLogged = false;
    for (const auto& line : capture.lines()) {
      // The debug line must begin with the very text of the reply, so that a developer can match
      // the two, and carry the stack after it.
      if (line.type == platform::LogType::Debug && line.message.find(description) == 0 &&
          line.message.find("answered from: (") != std::string::npos) {
        stackLogged = true;
      }
      EXPECT_FALSE(line.type != platform::LogType::Debug &&
                   line.message.find("answered from") != std::string::npos)
          << line.message;
    }
    EXPECT_EQ(stackLogged, debugSwitch);
  }
  // Keeps the debug switch forced in the last pass from reaching later tests.
  GULResetLoggerForTesting();

  const Value first = send("getAppInstanceId", L({}));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first.asList()[0].isString()) << first.debugString();
  EXPECT_FALSE(first.asList()[0].asString().empty());
  EXPECT_EQ(send("getAppInstanceId", L({})), first);
  send("setConsent", L({M({{"analyticsStorageConsentGranted", false}})}));
  // Denied consent gives a null result in a one-element list, not an error.
  EXPECT_EQ(send("getAppInstanceId", L({})), L({Value()}));
}

// These calls need no default app. A null argument is accepted here for the user identifier and
// the default parameters, whereas leaving the argument out is refused as malformed.
TEST_F(ZevevidiAnalyticsPluginTest, ForwardedCallsReplyNullAndReachTheFacade) {
  EXPECT_EQ(send("setSessionTimeoutDuration", L({1800})), L({Value()}));
  EXPECT_TRUE(reported(25059));  // the facade took the interval (in seconds)
  // A negative interval gets the same reply as a good one; the different log code shows how the
  // facade took it.
  EXPECT_EQ(send("setSessionTimeoutDuration", L({-1})), L({Value()}));
  EXPECT_TRUE(reported(25060));
  for (const auto& [method, request] : std::vector<std::pair<const char*, Value>>{
           {"setUserId", L({"user-1"})},
           {"setUserId", L({Value()})},
           {"resetAnalyticsData", L({})},
           {"setDefaultEventParameters", L({Value()})},
           {"setDefaultEventParameters", L({M({{"a", Value()}})})},
           {"setAnalyticsCollectionEnabled", L({true})},
       }) {
    EXPECT_EQ(send(method, request), L({Value()})) << method;
  }
  // The last row switched collection on, which is stored as 1.
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->measurementEnabledState(), 1);
}

// Asks the plugin's own constants on an instance that is not registered anywhere, then serves a
// second set of channels beside the fixture's.
TEST_F(ZevevidiAnalyticsPluginTest, ZevevidiPluginRoleAndSuffixedChannels) {
  ZevevidiAnalyticsPlugin plugin;
  EXPECT_EQ(plugin.zevevidiLibraryName(), "flutter-zev-analytics");
  EXPECT_EQ(plugin.zevevidiLibraryVersion(), "11.4.6");
  EXPECT_EQ(plugin.flutterChannelName(), "plugins.flutter.io/zevevidi_analytics");
  EXPECT_TRUE(plugin.pluginConstantsForFIRApp(nullptr).empty());
  // Set by the completion, which must run before the call returns.
  bool completed = false;
  plugin.didReinitializeZevevidiCore([&] { completed = true; });
  EXPECT_TRUE(completed);
  // Registration does not join the core plugin's registry.
  EXPECT_TRUE(FLTZevevidiPluginRegistry::sharedInstance().registeredPlugins().empty());

  ZevevidiAnalyticsHostApiSetup::setUp(engine_, std::make_shared<ZevevidiAnalyticsPlugin>(),
                                       "second");
  EXPECT_EQ(send("setUserId", L({"u"}), "second"), L({Value()}));
  // An unknown suffix reaches no handler: the empty reply.
  auto none =
      driver_->sendAndWait(std::string(kPrefix) + "setUserId.third",
                           ZevevidiAnalyticsMessagesPigeonCodec::shared()->encode(L({"u"})));
  // A reply does arrive but has no bytes, unlike an encoded null or an encoded error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
