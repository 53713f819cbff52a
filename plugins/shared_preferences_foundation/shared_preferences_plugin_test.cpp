/*
 * Tests the plugin through its channels: a fixture creates an engine, registers the plugin and
 * sends requests through an in-process driver, so codec, channel names, argument checks and
 * storage run together. Replies are checked as raw lists, one element for success and three for an
 * error, and many tests also look into Preferences directly to see what was really stored. A
 * scoped store keeps the tests apart from real preferences. The write-failure test builds its own
 * store and engine, because it needs a folder that cannot be created.
 */
#include "plugins/shared_preferences_foundation/shared_preferences_plugin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <tuple>

#include "platform/engine/engine.h"
#include "platform/engine/testing/in_process_driver.h"
#include "platform/foundation/preferences.h"

namespace shared_preferences {
namespace {

using platform::Preferences;
using platform::Value;

// Keys are Values, not strings, so tests can also build maps with integer keys, which the plugin
// must refuse.
Value M(std::initializer_list<std::pair<const Value, Value>> items) {
  return Value::map(items);
}
Value L(std::initializer_list<Value> items) {
  return Value::list(items);
}

// Wrapped as an object Value so that the codec writes it as the options record and the receiving
// side rebuilds it through fromList.
Value options(std::optional<std::string> suite = std::nullopt) {
  return Value(platform::ObjectPtr(std::make_shared<SharedPreferencesPigeonOptions>(suite)));
}

class SharedPreferencesPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = flutter::Engine::create();
    // Registers both interfaces, so one engine serves the legacy and the current calls of a test.
    SharedPreferencesPlugin::registerWith(engine_->registrarForPlugin("SharedPreferencesPlugin"));
    driver_ = flutter::InProcessDriver::attach(engine_);
  }
  // Detaches while the engine and the store still exist; the members are destroyed only after this
  // returns.
  void TearDown() override { driver_->detach(); }

  // The raw reply list of one call.
  Value send(const std::string& api, const std::string& method, const Value& request) {
    // No suffix is appended, which matches the default that registerWith leaves in place.
    auto reply = driver_->sendMessage("dev.flutter.pigeon.shared_preferences_foundation." + api +
                                          "." + method,
                                      request, MessagesPigeonCodec::shared());
    EXPECT_TRUE(reply.has_value()) << api << "." << method << " got no reply";
    return reply.value_or(Value());
  }
  // The result of a call that must succeed.
  Value ok(const std::string& api, const std::string& method, const Value& request) {
    Value reply = send(api, method, request);
    // ASSERT macros need a function returning void, so this helper uses EXPECT and falls back to a
    // null Value rather than indexing a reply of the wrong size.
    EXPECT_EQ(reply.size(), 1u) << api << "." << method << ": " << reply.debugString();
    return reply.size() == 1 ? reply.asList()[0] : Value();
  }
  Value legacy(const std::string& method, const Value& request) {
    return ok("LegacyUserDefaultsApi", method, request);
  }
  Value current(const std::string& method, const Value& request) {
    return ok("UserDefaultsApi", method, request);
  }

  // Declared first on purpose: members are built in order and destroyed in reverse, so the scoped
  // store is in place before the engine is created and outlives both engine and driver.
  platform::ScopedPreferencesForTesting preferences_{"com.lumora.prefs-tests"};
  flutter::EnginePtr engine_;
  std::shared_ptr<flutter::InProcessDriver> driver_;
};

TEST_F(SharedPreferencesPluginTest, LegacyInterfaceWritesAndReadsByPrefix) {
  EXPECT_EQ(legacy("setBool", L({"flutter.b", true})), Value());
  EXPECT_EQ(legacy("setDouble", L({"flutter.d", 1.5})), Value());
  EXPECT_EQ(legacy("setValue", L({"flutter.s", "text"})), Value());
  EXPECT_EQ(legacy("setValue", L({"flutter.l", L({"x", "y"})})), Value());
  // Lies outside the "flutter." prefix, so it shows whether the prefix is respected by getAll and
  // clear.
  EXPECT_EQ(legacy("setValue", L({"other.i", 3})), Value());
  // Stored by someone else: not a type the application's code can use.
  Preferences::standard()->setObject("flutter.date", Value::date(100));

  EXPECT_EQ(legacy("getAll", L({"flutter.", Value()})), M({{"flutter.b", true},
                                                           {"flutter.d", 1.5},
                                                           {"flutter.s", "text"},
                                                           {"flutter.l", L({"x", "y"})}}));
  // Each key tests one condition: flutter.b passes both filters, other.i is allowed but has the
  // wrong prefix, and flutter.zz was never stored.
  EXPECT_EQ(legacy("getAll", L({"flutter.", L({"flutter.b", "other.i", "flutter.zz"})})),
            M({{"flutter.b", true}}));
  // An empty prefix matches all string keys: four under "flutter." plus other.i make 5, and the
  // date is left out.
  EXPECT_EQ(legacy("getAll", L({"", Value()})).size(), 5u);

  EXPECT_EQ(legacy("remove", L({"flutter.s"})), Value());
  // flutter.s is already gone, so this removes b, d and l.
  EXPECT_EQ(legacy("clear", L({"flutter.", Value()})), Value(true));
  // The date is left in place; keys outside the prefix too.
  EXPECT_EQ(Preferences::standard()->objectForKey("flutter.date"), Value::date(100));
  EXPECT_EQ(legacy("getAll", L({"", Value()})), M({{"other.i", 3}}));
}

TEST_F(SharedPreferencesPluginTest, CurrentInterfaceWithAndWithoutSuite) {
  // The same steps run first on the application's preferences and then on a suite, and must give
  // the same results.
  for (std::optional<std::string> suite :
       {std::optional<std::string>(), std::optional<std::string>("group.test")}) {
    SCOPED_TRACE(suite.value_or("(application)"));
    EXPECT_EQ(current("set", L({"a", 1, options(suite)})), Value());
    EXPECT_EQ(current("set", L({"c", L({"s"}), options(suite)})), Value());
    EXPECT_EQ(current("getValue", L({"a", options(suite)})), Value(1));
    EXPECT_EQ(current("getValue", L({"missing", options(suite)})), Value());
    EXPECT_EQ(current("getAll", L({Value(), options(suite)})), M({{"a", 1}, {"c", L({"s"})}}));
    // "b" is allowed but not stored, so it is simply absent from the result.
    EXPECT_EQ(current("getAll", L({L({"a", "b"}), options(suite)})), M({{"a", 1}}));
    // The reply is a list, so its order counts in the comparison: a before c.
    EXPECT_EQ(current("getKeys", L({Value(), options(suite)})), L({"a", "c"}));
    // A key that was never set is not an error, and "c", which is not named, must survive.
    EXPECT_EQ(current("clear", L({L({"a", "never-set"}), options(suite)})), Value());
    EXPECT_EQ(current("getKeys", L({Value(), options(suite)})), L({"c"}));
  }
  // The suite and the application's domain are separate.
  EXPECT_EQ(Preferences::withSuiteName("group.test")->objectForKey("c"), Value(L({"s"})));
  // Emptying the suite must leave the application's own "c" alone, as the last check confirms.
  EXPECT_EQ(current("clear", L({Value(), options("group.test")})), Value());
  EXPECT_EQ(current("getAll", L({Value(), options("group.test")})), Value::emptyMap());
  EXPECT_EQ(current("getAll", L({Value(), options()})), M({{"c", L({"s"})}}));
}

TEST_F(SharedPreferencesPluginTest, IncompatibleStoredValuesAreSkippedOnReadButCleared) {
  auto prefs = Preferences::standard();
  // Written straight to Preferences, since the plugin's set would refuse the bytes. The date, the
  // bytes, the list holding a date and the map all fail isTypeCompatible, the map even though its
  // key is a string; the empty list passes.
  prefs->setObject("date", Value::date(5));
  prefs->setObject("data", Value(platform::Bytes{1, 2}));
  prefs->setObject("dates", L({Value::date(5)}));
  prefs->setObject("map", M({{"k", 1}}));
  prefs->setObject("fine", L({}));
  EXPECT_EQ(current("getAll", L({Value(), options()})), M({{"fine", Value::emptyList()}}));
  EXPECT_EQ(current("getKeys", L({Value(), options()})), L({"fine"}));
  for (const char* key : {"date", "data", "dates", "map"}) {
    // A single read hides these values just as the bulk reads do, replying null instead of an
    // error.
    EXPECT_EQ(current("getValue", L({key, options()})), Value()) << key;
  }
  // Registered defaults are found by getValue but are not part of the persisted domain.
  prefs->registerDefaults({{Value("registered"), Value("d")}});
  EXPECT_EQ(current("getValue", L({"registered", options()})), Value("d"));
  EXPECT_EQ(current("getAll", L({Value(), options()})).find(Value("registered")), nullptr);

  // Without an allow-list, clear does not look at kinds, so the entries that reads skipped are
  // removed as well.
  EXPECT_EQ(current("clear", L({Value(), options()})), Value());
  for (const char* key : {"date", "data", "dates", "map", "fine"}) {
    EXPECT_TRUE(prefs->objectForKey(key).isNull()) << key;
  }
}

TEST_F(SharedPreferencesPluginTest, RefusedSuiteNameIsAnArgumentErrorAndStoresNothing) {
  for (const char* method : {"set", "getValue", "getAll", "clear"}) {
    SCOPED_TRACE(method);
    // The last form, a null allow-list followed by the options, serves both getAll and clear.
    Value request = std::string(method) == "set"        ? L({"k", 1, options("bad/suite")})
                    : std::string(method) == "getValue" ? L({"k", options("bad/suite")})
                                                        : L({Value(), options("bad/suite")});
    EXPECT_EQ(send("UserDefaultsApi", method, request),
              L({"Argument Error", "The provided Suite Name 'bad/suite' does not exist", ""}));
  }
  // Shows that a refused suite does not fall back to the application's preferences for the set
  // request.
  EXPECT_TRUE(Preferences::standard()->objectForKey("k").isNull());
}

// These used to reach the store unchecked.
TEST_F(SharedPreferencesPluginTest, UnstorableValuesAreRefusedNamingTheKeyAndNothingChanges) {
  // The earlier value is the witness: each refusal below must leave "old" in place.
  legacy("setValue", L({"k", "old"}));
  // Bytes and typed number lists are refused by kind, while the null in a list and the integer map
  // key are refused by content. The nested map and the doubly nested list check that the search
  // goes below the top level.
  const Value unstorable[] = {
      Value(platform::Bytes{1, 2, 3}),
      Value(platform::Int32List{1, 2}),
      Value(platform::Float64List{1.5}),
      L({"a", Value()}),
      M({{1, "int key"}}),
      M({{"k", M({{2, "nested int key"}})}}),
      L({L({Value(platform::Int64List{7})})}),
  };
  for (const Value& value : unstorable) {
    SCOPED_TRACE(value.debugString());
    // Both interfaces write through the same store function, so they must refuse alike.
    for (bool legacyApi : {true, false}) {
      Value reply = legacyApi ? send("LegacyUserDefaultsApi", "setValue", L({"k", value}))
                              : send("UserDefaultsApi", "set", L({"k", value, options()}));
      ASSERT_EQ(reply.size(), 3u) << reply.debugString();
      EXPECT_EQ(reply.asList()[0], Value("invalid-arguments"));
      EXPECT_NE(reply.asList()[1].asString().find("'k'"), std::string::npos);
      EXPECT_EQ(Preferences::standard()->objectForKey("k"), Value("old"));
    }
  }
  // Maps keyed by strings and nested lists are property lists; they are stored as given.
  EXPECT_EQ(current("set", L({"k", M({{"x", L({1, 2.5, "s", true})}}), options()})), Value());
  // Read from Preferences directly, because getValue would reply null for a map.
  EXPECT_EQ(Preferences::standard()->objectForKey("k"), M({{"x", L({1, 2.5, "s", true})}}));
}

TEST_F(SharedPreferencesPluginTest, ValuesPastTheSizeLimitAreRefusedAndNothingIsStored) {
  legacy("setValue", L({"k", "old"}));
  // A plain string passes the check by kind, so this refusal has to come from setObject, the
  // second way to reach invalid-arguments.
  const Value huge(std::string(platform::kPreferencesMaxValueBytes, 'x'));
  for (bool legacyApi : {true, false}) {
    Value reply = legacyApi ? send("LegacyUserDefaultsApi", "setValue", L({"k", huge}))
                            : send("UserDefaultsApi", "set", L({"k", huge, options()}));
    ASSERT_EQ(reply.size(), 3u) << reply.asList()[0].debugString();
    EXPECT_EQ(reply.asList()[0], Value("invalid-arguments"));
    // The word comes from the store's own error description, which shows that its text is passed
    // on to the caller.
    EXPECT_NE(reply.asList()[1].asString().find("limit"), std::string::npos);
    EXPECT_EQ(Preferences::standard()->objectForKey("k"), Value("old"));
  }
}

// A write that cannot reach the disk used to be answered as a success.
TEST(SharedPreferencesPluginWriteFailureTest, UnwritableStoreIsReportedNotAnsweredAsSuccess) {
  // The store's folder lies under a regular file, so no preferences file can be written.
  std::string blocker = ::testing::TempDir() + "/prefs-blocker-" + std::to_string(::getpid());
  { std::ofstream(blocker) << "not a folder"; }
  {
    // The inner block ends the life of the store and the engine before the blocking file is
    // deleted below.
    platform::ScopedPreferencesForTesting store("com.lumora.prefs-tests", blocker + "/root");
    auto engine = flutter::Engine::create();
    SharedPreferencesPlugin::registerWith(engine->registrarForPlugin("SharedPreferencesPlugin"));
    auto driver = flutter::InProcessDriver::attach(engine);
    // One write per interface, each with a value that is valid in itself, so only the failed write
    // can explain the error.
    for (const auto& [api, method, request] :
         {std::tuple{"UserDefaultsApi", "set", L({"k", 1, options()})},
          std::tuple{"LegacyUserDefaultsApi", "setBool", L({"k", true})}}) {
      SCOPED_TRACE(method);
      auto reply = driver->sendMessage(
          std::string("dev.flutter.pigeon.shared_preferences_foundation.") + api + "." + method,
          request, MessagesPigeonCodec::shared());
      ASSERT_TRUE(reply.has_value());
      ASSERT_EQ(reply->size(), 3u) << reply->debugString();
      // Must differ from invalid-arguments, since nothing is wrong with the request.
      EXPECT_EQ(reply->asList()[0], Value("write-failed"));
      EXPECT_NE(reply->asList()[1].asString().find("'k'"), std::string::npos);
    }
    driver->detach();
  }
  std::remove(blocker.c_str());
}

TEST_F(SharedPreferencesPluginTest, MalformedRequestsAreRefusedWithoutTouchingTheStore) {
  struct Case {
    const char* api;
    const char* method;
    Value request;
  };
  // In order: a missing argument, an integer for a boolean, a key that is not a string, a null
  // value, an allow-list holding a number, missing options, a string in place of the options, and
  // a request that is not a list.
  const Case cases[] = {
      {"LegacyUserDefaultsApi", "setBool", L({"k"})},
      {"LegacyUserDefaultsApi", "setBool", L({"k", 1})},
      {"LegacyUserDefaultsApi", "remove", L({5})},
      {"LegacyUserDefaultsApi", "setValue", L({"k", Value()})},
      {"LegacyUserDefaultsApi", "getAll", L({"p", L({1})})},
      {"UserDefaultsApi", "set", L({"k", 1})},
      {"UserDefaultsApi", "set", L({"k", 1, "not options"})},
      {"UserDefaultsApi", "getKeys", Value("not a list")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.api) + "." + c.method + " " + c.request.debugString());
    Value reply = send(c.api, c.method, c.request);
    ASSERT_EQ(reply.size(), 3u) << reply.debugString();
    EXPECT_EQ(reply.asList()[0], Value("invalid-arguments"));
    // The text must contain the method name, which the messages from store do not, so even the
    // null value has to be refused while the arguments are read.
    EXPECT_NE(reply.asList()[1].asString().find(c.method), std::string::npos);
  }
  // The store started empty, so any key found here would mean that a malformed request got through
  // to a write.
  EXPECT_TRUE(Preferences::standard()->keys().empty());
}

}  // namespace
}  // namespace shared_preferences
