#include "plugins/zevevidi_core/flt_zevevidi_core_plugin.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/core/assertion.h"
#include "platform/core/exception.h"
#include "platform/dispatch/main_loop.h"
#include "platform/dispatch/queue.h"
#include "platform/engine/engine.h"
#include "platform/engine/testing/in_process_driver.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/preferences.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "platform/log/log.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using platform::ValueList;

// An app identifier that the registry accepts. The tests use "1:1:android:ab" as one that it
// refuses.
constexpr const char* kValidID = "1:1234567890:ios:0123456789abcdef";
constexpr const char* kPrefix = "dev.flutter.pigeon.zevevidi_core_platform_interface.";

Value L(std::initializer_list<Value> items) {
  return Value::list(items);
}

// Options with only the fields the tests vary as parameters and fixed values for the rest. No
// bundle identifier is given, so a response shows the one that the app falls back to.
Value optionsRecord(std::optional<std::string> appId, std::optional<std::string> apiKey = "key",
                    std::optional<std::string> authDomain = std::nullopt,
                    std::optional<std::string> measurementId = std::nullopt) {
  return Value(platform::ObjectPtr(CoreZevevidiOptions::makeWithApiKey(
      apiKey, appId, "sender", "project", authDomain, "https://db.invalid", "bucket", measurementId,
      std::nullopt, "scheme", std::nullopt, "client", std::nullopt, "group")));
}

// Refuses to be made for apps without the API key "good".
class PickyLibrary : public FIRLibrary {
 public:
  std::string className() const override { return "PickyLibrary"; }
  std::vector<FIRComponentPtr> componentsToRegister() const override {
    // Eager timing has the component made while its app is being configured, so the exception
    // comes out of that very call.
    return {FIRComponent::componentWithProtocol(
        FIRProtocol::of<platform::Object>("Picky"), FIRInstantiationTimingAlwaysEager,
        [](FIRComponentContainer& c, bool*) -> FIRComponentInstance {
          // A missing key differs from "good" too, which is how the refused case below triggers
          // this.
          if (c.app()->options()->APIKey() != "good") {
            throw platform::Exception("com.zevevidi.installations", "Missing API key.");
          }
          return std::make_shared<platform::Object>();
        })};
  }
};

// A second Zevevidi plugin whose re-initialisation finishes when the test says so.
class SlowPlugin : public FLTZevevidiPlugin {
 public:
  void didReinitializeZevevidiCore(std::function<void()> completion) override {
    // Only kept, not called: initializeCore stays unanswered until a test calls `pending`.
    pending = std::move(completion);
  }
  platform::ValueMap pluginConstantsForFIRApp(const FIRAppPtr&) override {
    // One constant, so that this plugin has something to show in a response.
    return {{Value("k"), Value(1)}};
  }
  std::string zevevidiLibraryName() const override { return "slow"; }
  std::string zevevidiLibraryVersion() const override { return "1"; }
  std::string flutterChannelName() const override { return "slow.channel"; }
  std::function<void()> pending;
};

class CorePluginTest : public ::testing::Test {
 protected:
  // Clears every process-wide registry before the plugin is made, so that no app, library or
  // plugin of an earlier test is found.
  void SetUp() override {
    FIRApp::resetStateForTesting();
    FIRComponentContainer::resetRegistrantsForTesting();
    FLTZevevidiPluginRegistry::sharedInstance().resetForTesting();
    FIROptions::resetDefaultOptions();
    // A bundle in memory, with an identifier and nothing else. New apps take this identifier when
    // the request names none.
    platform::Bundle::setMainForTesting(platform::Bundle::inMemory(
        "/nonexistent", {{Value("CFBundleIdentifier"), Value("com.example.app")}}));
    // A fresh instance and not sharedInstance(), which lives as long as the process: its record of
    // the first initializeCore would carry over from test to test. It has to be registered by
    // hand, as only sharedInstance() does that by itself.
    plugin_ = std::make_shared<FLTZevevidiCorePlugin>();
    FLTZevevidiPluginRegistry::sharedInstance().registerZevevidiPlugin(plugin_);
    engine_ = flutter::Engine::create();
    FLTZevevidiCorePlugin::setUp(engine_, plugin_);
    driver_ = flutter::InProcessDriver::attach(engine_);
  }
  // Undoes the process-wide changes of the test, including libraries it registered and the main
  // bundle it may have replaced.
  void TearDown() override {
    driver_->detach();
    FIRApp::resetStateForTesting();
    FIRComponentContainer::resetRegistrantsForTesting();
    FLTZevevidiPluginRegistry::sharedInstance().resetForTesting();
    FIROptions::resetDefaultOptions();
    platform::Bundle::setMainForTesting(nullptr);
  }

  // The decoded reply, whether result or error. A missing reply is recorded as a failure and
  // becomes null.
  Value send(const std::string& channel, const Value& request) {
    auto reply = driver_->sendMessage(kPrefix + channel, request, nullGetMessagesCodec());
    EXPECT_TRUE(reply.has_value()) << channel;
    return reply.value_or(Value());
  }
  // The result of a call that must succeed.
  Value ok(const std::string& channel, const Value& request = {}) {
    Value reply = send(channel, request);
    // A result comes as a list of one and an error as a list of three. For an error this fails and
    // gives null, so its code is not mistaken for the result.
    EXPECT_EQ(reply.size(), 1u) << channel << ": " << reply.debugString();
    return reply.size() == 1 ? reply.asList()[0] : Value();
  }
  // May return null when the call failed, so callers assert on it before use.
  std::shared_ptr<CoreInitializeResponse> initializeApp(const std::string& name, Value options) {
    return ok("ZevevidiCoreHostApi.initializeApp", L({name, std::move(options)}))
        .asObjectOf<CoreInitializeResponse>();
  }

  // Declared first and so destroyed last, after the plugin, the engine and the driver.
  platform::ScopedPreferencesForTesting preferences_;
  std::shared_ptr<FLTZevevidiCorePlugin> plugin_;
  flutter::EnginePtr engine_;
  std::shared_ptr<flutter::InProcessDriver> driver_;
};

// Follows one request all the way: the response, the stored auth domain and the app in the
// registry.
TEST_F(CorePluginTest, InitializeAppConfiguresANamedAppAndDescribesIt) {
  auto response = initializeApp("secondary", optionsRecord(kValidID, "key", "auth.invalid", "G-1"));
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->name, "secondary");
  EXPECT_EQ(response->isAutomaticDataCollectionEnabled, std::optional<bool>(true));
  // Constants are filed under each plugin's channel name. The core plugin has none to give, but
  // still gets an entry with an empty map.
  EXPECT_EQ(Value(response->pluginConstants),
            Value(platform::ValueMap{{Value("dev.flutter.pigeon.ZevevidiCoreHostApi.initializeApp"),
                                      Value::emptyMap()}}));
  // Not kept: authDomain, measurementId; the bundle identifier is the main bundle's.
  EXPECT_EQ(Value(response->options->toList()),
            L({"key", kValidID, "sender", "project", Value(), "https://db.invalid", "bucket",
               Value(), Value(), "scheme", Value(), "client", "com.example.app", "group"}));
  // The auth domain is missing from the response's options but can be read here, where other
  // plugins look for it.
  EXPECT_EQ(FLTZevevidiCorePlugin::getCustomDomain("secondary"), "auth.invalid");
  ASSERT_NE(FIRApp::appNamed("secondary"), nullptr);
  EXPECT_TRUE(FIRApp::appNamed("secondary")->options()->isEditingLocked());
}

// Compares the encoded bytes themselves, since decoding with the same codec would also succeed if
// both directions had changed together. The other side of the channel relies on these values.
TEST_F(CorePluginTest, RepliesCarryTheRecordTypeBytes) {
  FIRApp::configureWithOptions(FIROptions::initWithZirizaAppID(kValidID, "1"));
  auto bytes = driver_->sendAndWait(kPrefix + std::string("ZevevidiCoreHostApi.initializeCore"),
                                    nullGetMessagesCodec()->encode(Value()));
  ASSERT_TRUE(bytes.has_value());
  // [ [ <130>[ "[DEFAULT]", <129>[...], true, {...} ] ] ]
  ASSERT_GE(bytes->size(), 6u);
  // A list is written as its type byte and then its length, so the pair 12, 1 opens a list with
  // one element. It appears twice, for the reply and for the responses inside it.
  EXPECT_EQ((*bytes)[0], 12);  // reply list
  EXPECT_EQ((*bytes)[1], 1);
  EXPECT_EQ((*bytes)[2], 12);  // list of responses
  EXPECT_EQ((*bytes)[3], 1);
  EXPECT_EQ((*bytes)[4], 130);
  EXPECT_EQ((*bytes)[5], 12);
  auto decoded = nullGetMessagesCodec()->decode(*bytes);
  ASSERT_TRUE(decoded);
  auto response = decoded->asList()[0].asList()[0].asObjectOf<CoreInitializeResponse>();
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->name, "[DEFAULT]");
  EXPECT_EQ(response->options->appId, kValidID);
}

// The app is configured without an API key and the request offers "other". A response with no key
// and the first identifier shows that nothing of the request was taken over.
TEST_F(CorePluginTest, InitializeAppForAConfiguredNameChangesNothing) {
  FIRApp::configureWithOptions(FIROptions::initWithZirizaAppID(kValidID, "1"));
  auto response = initializeApp("[DEFAULT]", optionsRecord("1:9:ios:ff", "other"));
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->name, "[DEFAULT]");
  EXPECT_EQ(response->options->appId, kValidID);
  EXPECT_EQ(response->options->apiKey, std::nullopt);
  EXPECT_EQ(FIRApp::allApps()->size(), 1u);
}

TEST_F(CorePluginTest, RegistryFailuresBecomeErrorRepliesAndARetryWorks) {
  // Registered for this test only; TearDown() clears the registrants.
  FIRApp::registerInternalLibrary(std::make_shared<PickyLibrary>(), "picky");
  struct Case {
    const char* name;
    std::string appName;
    Value options;
    ValueList reply;
  };
  // The rows fail at three different points: the name, the app identifier and a component made for
  // the app. Each must give the exception's name and reason with null details.
  const Case cases[] = {
      {"bad app name",
       "my.app",
       optionsRecord(kValidID, "good"),
       {"com.zevevidi.core",
        "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters",
        Value()}},
      {"invalid app identifier",
       "[DEFAULT]",
       optionsRecord("1:1:android:ab", "good"),
       {"com.zevevidi.core",
        "Configuration fails. It may be caused by an invalid ZIRIZA_APP_ID in "
        "ZirizaService-Info.plist or set in the customized options.",
        Value()}},
      {"component refuses the options",
       "[DEFAULT]",
       optionsRecord(kValidID, std::nullopt, "a.b"),
       {"com.zevevidi.installations", "Missing API key.", Value()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send("ZevevidiCoreHostApi.initializeApp", L({c.appName, c.options})), Value(c.reply));
    // A half-made default app would show here, and would also make the next row return it instead
    // of failing.
    EXPECT_FALSE(FIRApp::isDefaultAppConfigured());
  }
  // The refused configuration left no auth domain behind.
  EXPECT_EQ(FLTZevevidiCorePlugin::getCustomDomain(kFIRDefaultAppName), std::nullopt);

  // The same name works with good options, so the failures did not leave it taken.
  auto response = initializeApp("[DEFAULT]", optionsRecord(kValidID, "good"));
  ASSERT_NE(response, nullptr);
  EXPECT_TRUE(FIRApp::isDefaultAppConfigured());
}

TEST_F(CorePluginTest, MalformedRequestsAreRefusedByArgument) {
  // In turn: a missing argument, a wrong type in the first place, a wrong type in the second, and
  // a request that is not a list at all.
  const Value requests[] = {
      L({"app"}),
      L({42, optionsRecord(kValidID)}),
      L({"app", "not options"}),
      Value("not a list"),
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.debugString());
    Value reply = send("ZevevidiCoreHostApi.initializeApp", request);
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply.asList()[0], Value("invalid-arguments"));
  }
  Value reply = send("ZevevidiAppHostApi.setAutomaticDataCollectionEnabled", L({"app", "yes"}));
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply.asList()[0], Value("invalid-arguments"));
  // No value at all, not an empty set: not one of the requests got as far as the registry.
  EXPECT_EQ(FIRApp::allApps(), std::nullopt);
}

// The first call is answered directly with an empty list. The second has to wait for the slow
// plugin, and its answer includes the app configured between the two.
TEST_F(CorePluginTest, InitializeCoreListsAppsAndWaitsForOtherPluginsAfterTheFirstCall) {
  EXPECT_EQ(ok("ZevevidiCoreHostApi.initializeCore"), Value::emptyList());
  EXPECT_TRUE(plugin_->coreInitialized());

  auto slow = std::make_shared<SlowPlugin>();
  // Registered after the first call, so that only the repeated one has to wait for it.
  FLTZevevidiPluginRegistry::sharedInstance().registerZevevidiPlugin(slow);
  initializeApp("one", optionsRecord(kValidID));

  std::optional<Value> reply;
  // Sent with a callback, as ok() waits for a reply and this one comes only after the test itself
  // releases the plugin.
  driver_->send(kPrefix + std::string("ZevevidiCoreHostApi.initializeCore"),
                nullGetMessagesCodec()->encode(Value()), [&](const platform::Bytes& bytes) {
                  reply = nullGetMessagesCodec()->decode(bytes);
                });
  platform::MainLoop::instance().drain();
  // The handler has run, as the assertion on `pending` confirms, but it has not answered.
  EXPECT_FALSE(reply.has_value());
  ASSERT_TRUE(slow->pending);
  // Releases the last plugin to be waited for; the next drain delivers the reply.
  slow->pending();
  platform::MainLoop::instance().drain();
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->size(), 1u);
  const Value& list = reply->asList()[0];
  ASSERT_EQ(list.size(), 1u);
  auto response = list.asList()[0].asObjectOf<CoreInitializeResponse>();
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->name, "one");
  // One entry from the core plugin and one from the slow plugin.
  EXPECT_EQ(response->pluginConstants.size(), 2u);
}

TEST_F(CorePluginTest, AppMethods) {
  // Null here is the result of a successful call, as ok() has checked that the reply is not an
  // error.
  EXPECT_EQ(ok("ZevevidiCoreHostApi.optionsFromResource"), Value());
  // There is no app called "nobody", and the call succeeds all the same.
  EXPECT_EQ(ok("ZevevidiAppHostApi.setAutomaticDataCollectionEnabled", L({"nobody", false})),
            Value());
  initializeApp("app", optionsRecord(kValidID));
  EXPECT_EQ(ok("ZevevidiAppHostApi.setAutomaticDataCollectionEnabled", L({"app", false})), Value());
  EXPECT_FALSE(FIRApp::appNamed("app")->isDataCollectionDefaultEnabled());
  EXPECT_EQ(ok("ZevevidiAppHostApi.setAutomaticResourceManagementEnabled", L({"app", true})),
            Value());

  // The channel is called "delete" while the handler behind it is deleteApp().
  EXPECT_EQ(ok("ZevevidiAppHostApi.delete", L({"app"})), Value());
  EXPECT_EQ(FIRApp::allApps()->count("app"), 0u);
  // The switch set to false above was stored under the app's name. Deleting removes it, so a later
  // app of that name does not inherit it.
  EXPECT_TRUE(platform::Preferences::standard()
                  ->objectForKey("/ziriza/zevevidi/global_data_collection_enabled:app")
                  .isNull());
  // Deleting what is not there is not an error.
  EXPECT_EQ(ok("ZevevidiAppHostApi.delete", L({"app"})), Value());
}

// The thread check reports and lets the handler go on, so both calls still answer. A capture keeps
// the reports from failing the test and lets it count them.
TEST_F(CorePluginTest, HandlersCalledOffTheMainThreadAreReported) {
  platform::ScopedAssertionCapture capture;
  int replies = 0;
  auto stray = platform::makeSerialQueue("test.stray-caller");
  stray->async([&] {
    plugin_->optionsFromResource([&](auto, auto) { ++replies; });
    plugin_->deleteApp("nobody", [&](auto) { ++replies; });
  });
  // An empty task that is waited for: the queue is serial, so both handlers have finished and
  // `replies` can be read without a lock.
  stray->sync([] {});
  EXPECT_EQ(replies, 2);
  ASSERT_EQ(capture.count(), 2u);
  // The report names the queue that the call came from, which helps to find the caller.
  EXPECT_NE(capture.failures()[0].message.find("'test.stray-caller'"), std::string::npos);
  EXPECT_EQ(ok("ZevevidiCoreHostApi.optionsFromResource"), Value());
  // The call before this one came through the channel on the main thread and added no report.
  EXPECT_EQ(capture.count(), 2u);
}

// Calls the static function directly, because sharedInstance() would run it only once in the
// process and this test needs several runs.
TEST_F(CorePluginTest, TheDefaultAppComesFromTheOptionsResourceWhenThereIsOne) {
  platform::ScratchDirForTesting scratch;
  // Writes a bundle with an options resource to disk, in a directory named after the identifier so
  // that the two do not mix, and makes it the main bundle.
  auto writeBundle = [&](const std::string& appID) {
    fs::path root = fs::path(scratch.path()) / appID;
    fs::create_directories(root / "Resources");
    platform::writePropertyListFile((root / "Info.plist").string(),
                                    Value::map({{"CFBundleIdentifier", "com.example.app"}}),
                                    platform::PropertyListFormat::Xml);
    platform::writePropertyListFile(
        (root / "Resources" / "ZirizaService-Info.plist").string(),
        Value::map({{"ZIRIZA_APP_ID", appID}, {"API_KEY", "k"}, {"PROJECT_ID", "p"}}),
        platform::PropertyListFormat::Xml);
    platform::Bundle::setMainForTesting(platform::Bundle::bundleWithPath(root.string()));
    // Drops the default options read before, so that the next run reads the resource just written.
    FIROptions::resetDefaultOptions();
  };

  // A broken identifier in the resource is logged; the host carries on without a default app.
  writeBundle("1:1:android:ab");
  {
    platform::ScopedLogCapture capture;
    FLTZevevidiCorePlugin::configureDefaultAppFromResource();
    // Exactly one line, with the exception's name after the fixed text. That the call returned at
    // all shows that the exception was caught.
    EXPECT_EQ(capture.count("default app not configured: com.zevevidi.core"), 1u);
  }
  EXPECT_FALSE(FIRApp::isDefaultAppConfigured());

  writeBundle(kValidID);
  FLTZevevidiCorePlugin::configureDefaultAppFromResource();
  ASSERT_TRUE(FIRApp::isDefaultAppConfigured());
  // This value appears only in the resource file, so the app was configured from it.
  EXPECT_EQ(FIRApp::defaultApp()->options()->projectID(), "p");
  // Already configured: nothing happens.
  FLTZevevidiCorePlugin::configureDefaultAppFromResource();
  EXPECT_EQ(FIRApp::allApps()->size(), 1u);
}

// Needs no fixture, as these are static helpers. Only the default app's name differs between the
// two sides; other names pass through unchanged both ways.
TEST(FLTZevevidiPluginTest, NamesAndErrors) {
  EXPECT_EQ(FLTZevevidiPlugin::zevevidiAppNameFromDartName("[DEFAULT]"), "__FIRAPP_DEFAULT");
  EXPECT_EQ(FLTZevevidiPlugin::zevevidiAppNameFromIosName("__FIRAPP_DEFAULT"), "[DEFAULT]");
  EXPECT_EQ(FLTZevevidiPlugin::zevevidiAppNameFromDartName("x"), "x");
  EXPECT_EQ(FLTZevevidiPlugin::zevevidiAppNameFromIosName("x"), "x");

  auto error = FLTZevevidiPlugin::createFlutterErrorFromCode(
      "code", "message", platform::ValueMap{{Value("a"), Value(1)}},
      platform::Error::make("domain", 17, {}));
  EXPECT_EQ(error.code, "code");
  const Value& details = error.details;
  // Entries given by the caller are kept, and those for the native error are added beside them.
  EXPECT_EQ(*details.find(Value("a")), Value(1));
  // The numeric code 17 is sent as text.
  EXPECT_EQ(*details.find(Value("nativeErrorCode")), Value("17"));
  EXPECT_NE(details.find(Value("nativeErrorMessage")), nullptr);
  // With neither details nor an error the result is an empty map, not null.
  EXPECT_EQ(FLTZevevidiPlugin::createFlutterErrorFromCode("c", std::nullopt, std::nullopt, nullptr)
                .details,
            Value::emptyMap());
}

}  // namespace
