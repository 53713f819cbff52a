// Campaigns from opened URLs, the deferred deep link and on-device conversion, on a real database
// under the mock clock. The network requests go to a fake service on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/apm_analytics.h"
#include "measurement/engine/apm_on_device_conversion.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_event.h"
#include "measurement/model/apm_identity.h"
#include "measurement/model/apm_remote_config.h"
#include "measurement/model/apm_user_attribute.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "tests/fakes/fake_measurement_service.h"

namespace {

using platform::Value;
using platform::ValueMap;
using Fake = lumora::fakes::FakeMeasurementService;

using engine_testing::kAppID;

// The advertising-identifier provider. The identity adopts the provider registered when it is
// first made, once per process, so this one is registered before any test runs and answers like
// an absent provider until a test gives it an identifier.
class IdentitySupportDouble : public APMIdentitySupport {
 public:
  std::optional<std::string> resettableDeviceID() override {
    // The lock is needed because the engine may ask from its own queues while a test changes the
    // identifier. It returns a copy, so the caller never holds a reference into the guarded
    // string.
    std::lock_guard lock(mutex_);
    return id_;
  }
  bool hasLimitedAdTracking() override { return known_; }
  // Tracking counts as limited exactly when there is no identifier, so the two answers cannot
  // contradict each other.
  bool limitedAdTracking() override { return !resettableDeviceID(); }
  bool hasAppDataConsentStatus() override { return false; }
  std::uint64_t appDataConsentStatus() override { return ~std::uint64_t{0}; }
  void setID(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    id_ = std::move(id);
    // Derived from the identifier under the same lock and kept atomic, so hasLimitedAdTracking()
    // can read it without locking. Passing none puts the double back to answering like an absent
    // provider.
    known_ = id_.has_value();
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> id_;
  std::atomic<bool> known_{false};
};

IdentitySupportDouble& identitySupport() {
  // Allocated once and never deleted, so the double stays valid during static destruction, when
  // other objects may still hold a pointer to it.
  static auto* support =
      new std::shared_ptr<IdentitySupportDouble>(std::make_shared<IdentitySupportDouble>());
  return **support;
}

// Registers the double and makes the shared identity support with it before any test runs.
class IdentitySupportEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    // The aliasing constructor with an empty owner gives a pointer that refers to the double but
    // does not own it. Dropping the last copy therefore deletes nothing. The double lives until
    // the process ends, which makes this sound.
    static auto* support = new std::shared_ptr<APMIdentitySupport>(
        std::shared_ptr<APMIdentitySupport>(std::shared_ptr<void>(), &identitySupport()));
    platform::ClassRegistry::shared().registerClass<APMIdentitySupport>(
        "APMPlatformIdentitySupport", *support);
    // Must come after the registration. Made earlier, the shared identity support would have
    // adopted whatever provider was there, and setID() would have no effect on the tests.
    APMDefaultIdentitySupport::sharedInstance();
  }
};
// The initializer runs before main, and so before RUN_ALL_TESTS, which is when GoogleTest requires
// environments to be added. GoogleTest owns and deletes the object. The variable exists only to
// force the call.
[[maybe_unused]] testing::Environment* const kIdentitySupport =
    testing::AddGlobalTestEnvironment(new IdentitySupportEnvironment);

// `body` decoded by protoc as `type`, without blanks; none when protoc failed.
std::optional<std::string> protocDecode(const std::string& type, const std::string& body) {
  platform::ScratchDirForTesting scratch;
  const std::string in = scratch.path() + "/body.bin";
  {
    // The inner scope closes the stream, which flushes it, before protoc opens the file. Binary
    // mode keeps the message bytes unchanged.
    std::ofstream file(in, std::ios::binary);
    file << body;
  }
  // The body goes in through a redirected file and not the command line, since it can hold zero
  // bytes and quotes. Error output is dropped, because failure is told by the exit status.
  const std::string command = std::string("protoc --decode=devazerirerize.") + type + " -I '" +
                              LUMORA_MESSAGES_PROTO_DIR + "' measurement_messages.proto < '" + in +
                              "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (const std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
    out.append(buffer, n);
  // The status has to be checked even when there is output, as protoc can fail part way. A shell
  // that cannot find protoc also ends with a non-zero status, so that case gives none too.
  if (pclose(pipe) != 0) return std::nullopt;
  std::string flat;
  // Blanks and line ends go everywhere, inside quoted values as well. Text to search for must be
  // written without them: the output line zbraid: "B1" becomes zbraid:"B1".
  for (const char c : out)
    if (c != ' ' && c != '\n') flat += c;
  return flat;
}

// An event read back from the database, reduced to what the tests compare.
struct StoredURLEvent {
  std::string name;
  ValueMap parameters;
  // Gives "-" both for a missing parameter and for one that is not a string, so a comparison fails
  // with a readable value and does not crash. Use has() to tell a missing parameter from one of
  // another type.
  std::string text(const std::string& key) const {
    const auto found = parameters.find(Value(key));
    return found != parameters.end() && found->second.ifString() ? *found->second.ifString() : "-";
  }
  bool has(const std::string& key) const { return parameters.count(Value(key)) != 0; }
};

// Both service addresses are pointed at the fake before a test calls start(), so the engine sends
// its requests there. The tests open URLs through the facade and then read the outcome back from
// the database, the persisted configuration or the requests the fake received.
class CampaignTest : public engine_testing::EngineTest {
 protected:
  CampaignTest() {
    identitySupport().setID(std::nullopt);
    environment_.emplace("LUMORA_MEASUREMENT_URL", fake_.baseURL());
    ads_.emplace("LUMORA_ADS_URL", fake_.baseURL());
  }
  // The identifier, the main bundle and the debug mode belong to the process and not to the
  // fixture. Left as a test set them, they would change the outcome of the tests that follow.
  ~CampaignTest() override {
    identitySupport().setID(std::nullopt);
    platform::Bundle::setMainForTesting(nullptr);
    APMProcessMonitor()->setDebugModeEnabled(false);
  }
  // Pass false to keep the events logged by the start itself, for tests that look at what a launch
  // does. A failed ASSERT leaves only this function, so the calling test goes on.
  void start(bool dropLaunch = true) {
    APMAnalytics::startWithAppID(kAppID, "fa", {});
    env_.runUntilIdle();
    ASSERT_TRUE(core());
    ASSERT_TRUE(core()->database());
    if (dropLaunch) dropLaunchEvents();
  }
  // A new process over the same files.
  void restart() {
    // Both shared objects are dropped, and the work still queued is run, before the new start. The
    // database and persisted configuration are kept, which is how a retry count survives from one
    // launch to the next.
    ZEVOveverizuru::resetSharedInstanceForTesting();
    APMAnalytics::resetForTesting();
    env_.runUntilIdle();
    start(false);
  }
  // Runs the body on the worker queue, where these tests do their database work, and returns once
  // the queues are idle. The body may therefore capture the caller's locals by reference. It needs
  // a core, so start() must come first.
  void onWorker(std::function<void()> body) {
    core()->scheduler()->scheduleOnWorkerQueueBlockID("test", std::move(body));
    env_.runUntilIdle();
  }
  void openURL(const std::string& url) {
    APMAnalytics::handleOpenURL(url);
    env_.runUntilIdle();
  }
  std::vector<StoredURLEvent> stored(const std::string& name) {
    std::vector<StoredURLEvent> out;
    // An ASSERT inside the lambda leaves only the lambda. After a failure the caller gets the
    // events gathered so far, with the failure already recorded.
    onWorker([&] {
      platform::ErrorPtr error;
      const auto rows = core()->database()->allRawEventsWithError(&error);
      ASSERT_TRUE(rows);
      for (const auto& raw : *rows) {
        // The rows hold serialized events, so each one is decoded before its name can be compared.
        // One row that does not decode fails the test, whatever event it was.
        auto event = APMEvent::initWithEventProto(*raw->rawEvent());
        ASSERT_TRUE(event);
        if (event->name() == name) out.push_back({event->name(), event->parameters()});
      }
    });
    return out;
  }
  // Gives null when no attribute of that name is stored, which the tests use to check that one was
  // not set or was removed.
  std::shared_ptr<APMUserAttribute> property(const std::string& name) {
    std::shared_ptr<APMUserAttribute> out;
    onWorker([&] {
      platform::ErrorPtr error;
      out = core()->database()->userAttributeWithName(name, &error);
    });
    return out;
  }
  std::optional<platform::ValueMap> odmRow(const std::string& name) {
    std::optional<platform::ValueMap> out;
    onWorker([&] {
      platform::ErrorPtr error;
      out = core()->database()->ODMValueWithName(name, &error);
    });
    return out;
  }
  std::shared_ptr<APMPBMeasurementBundle> metadata() {
    std::shared_ptr<APMPBMeasurementBundle> out;
    // Builds the metadata without user attributes, so what the tests find in it comes from the
    // engine's own state, such as the persisted campaign information.
    onWorker([&] { out = core()->createRawEventMetadataWithUserAttributes({}); });
    return out;
  }
  // Puts a configuration in place as though it had been fetched. Call it after start(), since it
  // works through the core. Without service names the configuration gets no consent part at all.
  void settings(const std::vector<std::pair<std::string, std::string>>& pairs,
                const std::vector<std::string>& corePlatformServices = {}) {
    auto config = measurementConfigWithSettings(kAppID, 3, pairs);
    if (!corePlatformServices.empty()) {
      auto consent = APMPBConsentConfig::initWithMessageInfo();
      std::vector<std::shared_ptr<APMPBCorePlatformServiceEntry>> entries;
      for (const auto& name : corePlatformServices) {
        auto entry = APMPBCorePlatformServiceEntry::initWithMessageInfo();
        NANOSetString(entry.get(), apmpb_field::CorePlatformServiceEntry::kServiceName, name);
        entries.push_back(entry);
      }
      const auto services = NANOMessageValues(entries);
      NANOSetArray(consent.get(), apmpb_field::ConsentConfig::kCorePlatformServices, &services);
      // Set together with the service names, as the request test expects both dma=1 and the joined
      // names in the query.
      NANOSetBool(consent.get(), apmpb_field::ConsentConfig::kDmaRegion, true);
      NANOSetMessage(config.get(), apmpb_field::MeasurementConfig::kConsentConfig, consent.get());
    }
    onWorker([&] {
      ASSERT_TRUE(core()->remoteConfigInstance()->updateMeasurementConfig(config));
      platform::ErrorPtr error;
      // Records the mock time as that of the last successful configuration, in the same worker
      // task as the update, so no other work runs between the two.
      core()->database()->updateRemoteConfigSuccessfulTimestamp(env_.now(), &error);
    });
  }
  // rfind with position 0 is a test for a prefix: it looks at the start of the path only. A short
  // prefix such as "/a" takes in each path that begins with it.
  std::vector<Fake::Request> requestsTo(const std::string& prefix) {
    std::vector<Fake::Request> out;
    for (const auto& request : fake_.requests())
      if (request.path.rfind(prefix, 0) == 0) out.push_back(request);
    return out;
  }
  // Tells how often a code was reported, where reported() only tells whether it was.
  int count(std::int64_t code) {
    const auto all = codes();
    return static_cast<int>(std::count(all.begin(), all.end(), code));
  }
  std::shared_ptr<APMPersistedConfig> persisted() { return APMPersistedConfig::sharedInstance(); }

  // Declared before the two overrides that point at it. Members are destroyed in reverse order, so
  // the overrides go first and the service last.
  Fake fake_;
  std::optional<platform::ScopedEnvironmentForTesting> environment_;
  std::optional<platform::ScopedEnvironmentForTesting> ads_;
};

// ---- Campaigns ----

TEST_F(CampaignTest, ACampaignURLGivesTheEventTheZbraidPropertyAndCampaignInfoForLaterBundles) {
  start();
  // The stored event loses the utm_ prefix, so utm_source=news becomes source with the value news.
  // The zbraid and zad_k parameters keep their names.
  openURL("lumora://open?utm_source=news&utm_medium=mail&zbraid=B1&zad_k=v&zclid=C1");
  const auto campaigns = stored("_cmp");
  ASSERT_EQ(campaigns.size(), 1u);
  const auto& event = campaigns[0];
  EXPECT_EQ(event.text("source"), "news");
  EXPECT_EQ(event.text("medium"), "mail");
  EXPECT_EQ(event.text("zbraid"), "B1");
  EXPECT_EQ(event.text("zad_k"), "v");
  // No advertising identifier and no tracking authorisation: click identifiers are dropped.
  EXPECT_FALSE(event.has("zclid"));
  EXPECT_FALSE(event.has("utm_source"));

  const auto zbraid = property("_zbraid");
  ASSERT_TRUE(zbraid);
  ASSERT_TRUE(zbraid->value().stringValue());
  EXPECT_EQ(*zbraid->value().stringValue(), "B1");
  EXPECT_EQ(zbraid->origin(), "auto");

  // Every later event's metadata carries the campaign information.
  const auto bundle = metadata();
  ASSERT_TRUE(bundle);
  const auto campaign = NANOGetMessage<APMPBAdCampaignInfo>(
      bundle.get(), apmpb_field::MeasurementBundle::kAdCampaignInfo);
  ASSERT_TRUE(campaign);
  namespace F = apmpb_field::AdCampaignInfo;
  EXPECT_EQ(NANOGetString(campaign.get(), F::kZbraid), "B1");
  // The dropped click identifier must be missing here as well, not only from the event.
  EXPECT_FALSE(NANOGetString(campaign.get(), F::kZclid));
  const auto entries = NANOGetArray(campaign.get(), F::kDeepLinkZadParams,
                                    APMPBDeepLinkZadParamsEntry::classObject());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  const auto entry = (*entries)[0].asObjectOf<APMPBDeepLinkZadParamsEntry>();
  EXPECT_EQ(NANOGetString(entry.get(), apmpb_field::DeepLinkZadParamsEntry::kKey), "zad_k");
  EXPECT_EQ(NANOGetString(entry.get(), apmpb_field::DeepLinkZadParamsEntry::kValue), "v");

  // A later event's bundle, as uploaded, carries it too.
  APMAnalytics::logEventWithName("later", {});
  // An hour of mock time is enough for the upload cycle to send the logged events.
  env_.advance(3600);
  std::vector<std::string> uploaded;
  // Each request found here has to decode as a MeasurementBatch, so a service path of another kind
  // starting with "/a" would fail the test.
  for (const auto& request : requestsTo("/a")) {
    const auto text = protocDecode("MeasurementBatch", request.body);
    ASSERT_TRUE(text) << "protoc could not decode an upload";
    uploaded.push_back(*text);
  }
  ASSERT_FALSE(uploaded.empty());
  // The four pieces must occur in the same upload. Finding them spread over several uploads would
  // not show that the later event travelled with the campaign information.
  const bool carried = std::any_of(uploaded.begin(), uploaded.end(), [](const std::string& text) {
    return text.find("ad_campaign_info{") != std::string::npos &&
           text.find("zbraid:\"B1\"") != std::string::npos &&
           text.find("deep_link_zad_params{key:\"zad_k\"value:\"v\"}") != std::string::npos &&
           text.find("name:\"later\"") != std::string::npos;
  });
  EXPECT_TRUE(carried) << uploaded[0];
}

TEST_F(CampaignTest, AListenerHearsEachCampaignOnce) {
  start();
  std::mutex mutex;
  std::vector<std::string> heard;
  // The listener holds references to the mutex and the list above. It has to be removed before
  // this function returns, or a later event would write to dead locals.
  const auto token = APMAnalytics::addLogEventListener([&](const std::shared_ptr<APMEvent>& e) {
    std::lock_guard lock(mutex);
    heard.push_back(e->name() + "/" + e->origin());
  });
  // The listener goes through the facade's operation queue, which hands it on to the serial
  // queue; a campaign is handed to the serial queue directly. Registered before the first one
  // opens, or a loaded machine may log that campaign before the listener is there.
  APMAnalytics::queuedOperationsDone().wait();
  env_.runUntilIdle();
  ASSERT_TRUE(APMAnalytics::hasLogEventListeners());
  struct Case {
    const char* way;
    std::function<void()> open;
  };
  const Case cases[] = {
      {"opened URL",
       [] { APMAnalytics::handleOpenURL("lumora://open?utm_source=a&utm_medium=b"); }},
      {"user activity",
       [] {
         APMAnalytics::handleUserActivity(APMUserActivity{
             APMUserActivityTypeBrowsingWeb, "https://example.org/?utm_campaign=spring"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    {
      // The listener may be called on another thread, so the list is cleared under its lock. The
      // block releases the lock before the URL opens; the listener needs it.
      std::lock_guard lock(mutex);
      heard.clear();
    }
    c.open();
    env_.runUntilIdle();
    std::lock_guard lock(mutex);
    // Comparing the whole list also catches a campaign announced twice or an unexpected second
    // event.
    EXPECT_EQ(heard, std::vector<std::string>{"_cmp/auto"});
  }
  APMAnalytics::removeLogEventListener(token);
  env_.runUntilIdle();
  // One stored event for each of the two ways, so what the listener heard was also written once
  // each.
  EXPECT_EQ(stored("_cmp").size(), 2u);
}

TEST_F(CampaignTest, URLsThatAreNotCampaignsOrCarryNoClickIDsLeaveNoCampaignInfo) {
  // The first two URLs make no event and report a code. The other two do make one, yet leave no
  // campaign information: one has only utm_ parameters, the other a zad_ parameter with an empty
  // value.
  struct Case {
    const char* url;
    bool event;
    std::int64_t code;  // reported, 0 for none
  } cases[] = {
      {"lumora://open?color=red&size=9", false, 23001},
      {"lumora://open", false, 23000},
      {"lumora://open?utm_source=news&utm_medium=mail", true, 0},
      {"lumora://open?zad_empty=", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Each case counts stored events from zero, so the events of the case before must not remain.
    resetEngineState();
    start();
    APMProcessMonitor()->setDebugModeEnabled(true);
    // Cleared after the start, so a code reported during the launch cannot pass for one caused by
    // the URL.
    clearReports();
    openURL(c.url);
    EXPECT_EQ(stored("_cmp").size(), c.event ? 1u : 0u);
    if (c.code != 0) {
      EXPECT_TRUE(reported(c.code));
    }
    EXPECT_FALSE(property("_zbraid"));
    const auto buffer = persisted()->adCampaignInfoBuffer();
    EXPECT_TRUE(buffer.isNull());
    APMProcessMonitor()->setDebugModeEnabled(false);
  }
}

TEST_F(CampaignTest, AnAdvertisingIdentifierLetsClickIDsThrough) {
  // Set before the start and then refreshed on the worker, so the identity already knows the
  // identifier when the URL arrives. Without one the same zclid would be dropped.
  identitySupport().setID("AAAA-1111");
  start();
  onWorker([&] { core()->identity()->updateIdentifiersAndWait(); });
  openURL("lumora://open?zclid=C1&utm_campaign=spring");
  const auto campaigns = stored("_cmp");
  ASSERT_EQ(campaigns.size(), 1u);
  EXPECT_EQ(campaigns[0].text("zclid"), "C1");
  EXPECT_EQ(campaigns[0].text("campaign"), "spring");
  // Parses the persisted buffer itself, which shows that the click identifier was saved and not
  // merely held in memory.
  const auto campaign =
      APMPBAdCampaignInfo::initWithBuffer(persisted()->adCampaignInfoBuffer().asBytes());
  ASSERT_TRUE(campaign);
  EXPECT_EQ(NANOGetString(campaign.get(), apmpb_field::AdCampaignInfo::kZclid), "C1");
}

TEST_F(CampaignTest, AStoredLinkThatExpiredBeforeStartReplaysAsNotSet) {
  // The link is stored at this time and the clock then moves eight days on, one more than the
  // default lifetime. The start therefore finds a link that is present but expired.
  env_.setWallClock(1700000000);
  APMSetAttributionCache(*APMUserDefaults::sharedUserDefaults(), "lumora://open?utm_source=old");
  // Past the default time to live of seven days.
  env_.setWallClock(1700000000 + 8 * 86400);
  APMAnalytics::setLoadTimestamp(env_.now());
  // The launch events are kept, because the replay is logged by the start itself.
  start(false);
  EXPECT_TRUE(stored("_cmp").empty());
  const auto replayed = stored("_cmpx");
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].text("source"), "(not set)");
  EXPECT_EQ(replayed[0].text("medium"), "(not set)");
  // The expired link is removed once replayed, so it is not there for the next launch to replay
  // again.
  EXPECT_TRUE(APMUserDefaults::sharedUserDefaults()
                  ->objectForKey(Value(APMUserDefaultsDeepLinkKey))
                  .isNull());
}

TEST_F(CampaignTest, AttributionTimesRoundToTheStartOfThePreviousHour) {
  // The expected value is the start of the current hour less one hour. 7199999 lies in the hour
  // starting at 3600000 and gives 0; one millisecond more starts the next hour and gives 3600000.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {3600000, 0}, {7199999, 0}, {7200000, 3600000}, {1700000000000, 1699995600000}};
  for (const auto& [in, out] : cases)
    EXPECT_EQ(APMAttributionTimestampMillisRoundedToPreviousHour(in), out) << in;
}

TEST_F(CampaignTest, ThePreviewSwitchSetsAndClearsTheUploadHeaders) {
  struct Step {
    const char* url;
    std::optional<std::string> key;  // the preview header's value afterwards; none: no headers
  };
  // The steps run in order over one shared state, so each expectation depends on the steps before
  // it. A URL without a valid switch leaves K1 alone, while switching on with no key or an empty
  // one removes the headers. The last step switches off and leaves nothing for later tests.
  const Step steps[] = {
      {"lumora://x?sztm_debug_enable=1&sztm_preview_key=K1", "K1"},
      {"lumora://x?sztm_debug_enable=2&sztm_preview_key=K9", "K1"},  // neither on nor off
      {"lumora://x?utm_source=news", "K1"},
      {"lumora://x?sztm_debug_enable=1", std::nullopt},  // on, without headers
      {"lumora://x?sztm_debug_enable=1&sztm_preview_key=K2", "K2"},
      {"lumora://x?sztm_debug_enable=1&sztm_preview_key=", std::nullopt},
      {"lumora://x?sztm_debug_enable=1&sztm_preview_key=K3", "K3"},
      {"lumora://x?sztm_debug_enable=0&sztm_preview_key=K4", std::nullopt},
  };
  for (const auto& step : steps) {
    ZEVOveverizuru::handleSZTMDebugModeWithURL(step.url);
    const auto headers = ZEVOveverizuru::SZTMPreviewHeaders();
    if (!step.key) {
      EXPECT_FALSE(headers) << step.url;
      continue;
    }
    ASSERT_TRUE(headers) << step.url;
    // The whole map is compared, so an additional header would fail too.
    EXPECT_EQ(*headers, (platform::ValueMap{{platform::Value("X-Sztm-Server-Preview"),
                                             platform::Value(*step.key)}}))
        << step.url;
  }
}

// ---- Deferred deep link ----

class DeferredDeepLinkTest : public CampaignTest {
 protected:
  DeferredDeepLinkTest() {
    // Installed in the constructor, so each start in these tests finds the feature enabled. The
    // base fixture's destructor takes the bundle away again.
    platform::Bundle::setMainForTesting(platform::Bundle::inMemory(
        "/app", ValueMap{{Value("CFBundleIdentifier"), Value("com.lumora.ddl")},
                         {Value("ZIRIZA_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED"), Value(true)}}));
  }
  // The first start on a fresh database waits for the first configuration fetch, which the
  // first upload cycle makes.
  void startAndFetch() {
    start(false);
    env_.advance(3600);
  }
};

TEST_F(DeferredDeepLinkTest, WithoutAnAdvertisingIdentifierNothingIsAsked) {
  APMProcessMonitor()->setDebugModeEnabled(true);
  startAndFetch();
  EXPECT_TRUE(reported(23196));
  EXPECT_TRUE(requestsTo(Fake::kDeepLinkPath).empty());
  // Null means the retrieval is not settled. Nothing was asked, so a later launch with an
  // identifier is not shut out.
  EXPECT_TRUE(persisted()->deferredDeepLinkRetrievalComplete().isNull());
}

TEST_F(DeferredDeepLinkTest, AFoundLinkSettlesTheRetrievalAndEndsAtTheApplicationHandOff) {
  identitySupport().setID("AAAA-1111");
  fake_.scriptDeepLink({{200, R"({"deeplink": "lumora://x"})", {}}});
  APMProcessMonitor()->setDebugModeEnabled(true);
  startAndFetch();
  const auto requests = requestsTo(Fake::kDeepLinkPath);
  ASSERT_EQ(requests.size(), 1u);
  const std::string bundleID = core()->identity()->appID().value_or("");
  const std::string prefix =
      std::string(Fake::kDeepLinkPath) +
      "?sdk_version=111500&rdid=AAAA-1111&id_type=idfa&bundleid=" + bundleID + "&retry=0&gcs=";
  EXPECT_EQ(requests[0].target.substr(0, prefix.size()), prefix) << requests[0].target;
  EXPECT_EQ(requests[0].query.count("dma"), 1u);
  // The configuration was asked for first.
  ASSERT_FALSE(requestsTo("/config/app/").empty());
  // The settled value is 0 when the service gave an answer that ends the retrieval, and 1 when the
  // retries ran out, as the next test shows.
  EXPECT_EQ(persisted()->deferredDeepLinkRetrievalComplete(), Value(std::int64_t{0}));
  EXPECT_TRUE(reported(23200));
  EXPECT_TRUE(reported(23204));
  EXPECT_TRUE(stored("_cmp").empty());
}

TEST_F(DeferredDeepLinkTest, FailuresAreRetriedOnLaterLaunchesUntilTheLimitSettlesThem) {
  // An identifier with a space and an ampersand: escaped, the request stays valid and adds no
  // parameter of its own.
  identitySupport().setID("A B&x=1");
  // The list of scripted answers is empty, so the second argument answers each request, here with
  // a failure every time.
  fake_.scriptDeepLink({}, {500, {}, {}});
  startAndFetch();
  ASSERT_EQ(requestsTo(Fake::kDeepLinkPath).size(), 1u);
  EXPECT_EQ(requestsTo(Fake::kDeepLinkPath)[0].query.at("rdid"), "A B&x=1");
  EXPECT_EQ(requestsTo(Fake::kDeepLinkPath)[0].query.count("x"), 0u);
  EXPECT_EQ(persisted()->deferredDeepLinkRetryCount(), 1);
  EXPECT_TRUE(persisted()->deferredDeepLinkRetrievalComplete().isNull());
  // Later launches: the configuration is fresh now, so each start asks at once.
  for (int launch = 2; launch <= 5; ++launch) {
    restart();
    EXPECT_EQ(requestsTo(Fake::kDeepLinkPath).size(), static_cast<std::size_t>(launch));
    EXPECT_EQ(persisted()->deferredDeepLinkRetryCount(), launch);
    EXPECT_EQ(requestsTo(Fake::kDeepLinkPath).back().query.at("retry"), std::to_string(launch - 1));
  }
  // The sixth launch finds five failures on record. It sends nothing, settles the retrieval with 1
  // and reports the limit.
  restart();
  EXPECT_EQ(requestsTo(Fake::kDeepLinkPath).size(), 5u);
  EXPECT_EQ(persisted()->deferredDeepLinkRetrievalComplete(), Value(std::int64_t{1}));
  EXPECT_TRUE(reported(23195));
}

TEST_F(DeferredDeepLinkTest, ServiceNamesWithBlanksAndAmpersandsStillMakeAValidRequest) {
  identitySupport().setID("AAAA-1111");
  fake_.scriptDeepLink({}, {204, {}, {}});
  // No mock time passes after this start, so no request has gone out before the service names are
  // in place. The one counted below is the one made by hand.
  start();
  settings({}, {"Svc One", "A&b"});
  clearReports();
  onWorker([&] { core()->requestDeferredDeepLink(); });
  EXPECT_FALSE(reported(23198));
  const auto requests = requestsTo(Fake::kDeepLinkPath);
  ASSERT_EQ(requests.size(), 1u);
  // Sorted and joined, then escaped as one value.
  EXPECT_EQ(requests[0].query.at("dma_cps"), "A&bSvc One");
  // Had the ampersand not been escaped, the query would have split there and "bSvc One" would show
  // up as a parameter name.
  EXPECT_EQ(requests[0].query.count("bSvc One"), 0u);
  EXPECT_NE(requests[0].target.find("&dma=1&dma_cps=A%26bSvc%20One"), std::string::npos)
      << requests[0].target;
  // A 204 answer has no link but is not a failure, so it settles the retrieval just as a found
  // link does.
  EXPECT_EQ(persisted()->deferredDeepLinkRetrievalComplete(), Value(std::int64_t{0}));
}

// ---- On-device conversion with user data ----

struct ClientDouble : APMPSMClient {
  std::string base;
  std::string match;  // the value the answer parses to
  std::int64_t inputType() override { return 1; }
  platform::Bytes payloadWithPSMRequest() override { return platform::Bytes{'p', 's', 'm'}; }
  // The retry count is ignored. The address is the same each time, and the psm_count and
  // timestamp_first_open in the sent request come from the engine.
  std::optional<std::string> PSMRequestURLWithRetryCount(std::int64_t) override { return base; }
  std::string parsedPSMValueFromResponse(const platform::Bytes& response) override {
    // An empty string stands for no match. An empty answer therefore ends a run without a match,
    // and any other answer gives the value in match.
    return response.empty() ? std::string() : match;
  }
};

class OnDeviceConversionTest : public CampaignTest {
 protected:
  void registerClient(const char* name = APMPrivateSetMembershipClientClassName) {
    auto cls = std::make_shared<APMPSMClientClass>();
    // A client is made once for each run that is let through, so the size of emails_ counts runs
    // and a refused one adds nothing. The lambda holds the fixture and must not be called after
    // the test ends.
    cls->initWithEmailAddress = [this](const std::string& email, const std::string&) {
      emails_.push_back(email);
      auto client = std::make_shared<ClientDouble>();
      // The base already has a query, so the engine must add its own parameters with an ampersand
      // and not a second question mark.
      client->base = fake_.baseURL() + "/psm?q=1";
      client->match = "M1";
      return client;
    };
    platform::ClassRegistry::shared().registerClass(name, cls);
  }
  void setUserData(const std::string& email) {
    // The facade holds its operations for half a second after a call that waits.
    env_.advance(1);
    APMAnalytics::setUserData(ValueMap{{Value("email_address"), Value(email)}});
    env_.runUntilIdle();
  }
  std::vector<std::string> emails_;
};

TEST_F(OnDeviceConversionTest, WithoutAClientNothingIsSent) {
  start();
  setUserData("a@b.c");
  EXPECT_TRUE(reported(23233));
  EXPECT_TRUE(requestsTo("/psm").empty());
}

TEST_F(OnDeviceConversionTest, AMatchIsStoredAnnouncedAndCarriedInTheMetadata) {
  constexpr std::int64_t kMinute = 1699999980;  // a whole minute
  // Twelve seconds into the minute, so rounding shows. The request must carry the next whole
  // minute: 1699999992 becomes 1700000040.
  env_.setWallClock(kMinute + 12);
  APMAnalytics::setLoadTimestamp(env_.now());
  registerClient();
  fake_.scriptDataSet({{200, "match", {}}});
  start();
  env_.advance(30);
  setUserData("a@b.c");
  ASSERT_EQ(emails_, std::vector<std::string>{"a@b.c"});
  const auto requests = requestsTo("/psm");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "psm");
  EXPECT_EQ(requests[0].target,
            "/psm?q=1&psm_count=0&timestamp_first_open=" + std::to_string(kMinute + 60));
  const auto row = odmRow("odm1_value");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->find(Value("value"))->second, Value("M1"));
  ASSERT_TRUE(property("_psmvalue"));
  EXPECT_EQ(*property("_psmvalue")->value().stringValue(), "M1");
  ASSERT_TRUE(property("_psmcount"));
  // Counts runs, not matches: the test of runs without a match below ends with a count of 3.
  EXPECT_EQ(property("_psmcount")->value().int64Value(), 1);
  const auto announced = stored("_fx");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].text("_fxs"), "psm");
  const auto bundle = metadata();
  ASSERT_TRUE(bundle);
  EXPECT_TRUE(NANOGetMessage(bundle.get(), apmpb_field::MeasurementBundle::kOnDeviceMeasurementInfo,
                             APMPBOnDeviceMeasurementInfo::classObject()));
  // Masked to the one bit under test, as other capabilities may set theirs in the same field.
  EXPECT_EQ(NANOGetInt32(bundle.get(), apmpb_field::MeasurementBundle::kCapabilityFlags) & 2, 2);
  // A match blocks further runs.
  setUserData("a@b.c");
  EXPECT_TRUE(reported(23237));
}

TEST_F(OnDeviceConversionTest, FailuresRetryWithGrowingDelaysUntilTheRetryLimit) {
  registerClient();
  fake_.scriptDataSet({}, {500, {}, {}});
  start();
  setUserData("a@b.c");
  ASSERT_EQ(requestsTo("/psm").size(), 1u);
  // Each wait is twice the one before, starting at 300 seconds, and counts from the failure of the
  // previous request.
  const double delays[] = {300, 600, 1200, 2400};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    env_.advance(delays[i] - 1);
    EXPECT_EQ(requestsTo("/psm").size(), i + 1) << "not before its time";
    env_.advance(1);
    // Only the first three waits are checked to end in a new request. After the fourth, the check
    // is the report below that the retries ran out.
    if (i < 3) {
      EXPECT_EQ(requestsTo("/psm").size(), i + 2);
    }
  }
  EXPECT_TRUE(reported(23231));
  const auto sent = requestsTo("/psm").size();
  // Longer than the 4800 seconds another doubling would give, so a retry still scheduled would
  // have shown up.
  env_.advance(10000);
  EXPECT_EQ(requestsTo("/psm").size(), sent);
  // A run that used up its retries leaves the retry count at the limit: no new run in this
  // process.
  setUserData("b@b.c");
  EXPECT_TRUE(reported(23238));
  // The second address was refused before a client was made for it.
  EXPECT_EQ(emails_.size(), 1u);
}

TEST_F(OnDeviceConversionTest, RunsWithoutAMatchAreLimitedToThreePerProcess) {
  registerClient();
  fake_.scriptDataSet({}, {200, {}, {}});  // an empty answer parses to no match
  start();
  for (const char* email : {"a@b.c", "b@b.c", "c@b.c"})
    setUserData(email);
  EXPECT_EQ(requestsTo("/psm").size(), 3u);
  EXPECT_EQ(count(23230), 3);
  // Checked before the fourth call, so the refusal is known to come from that call and not from
  // the third run.
  EXPECT_FALSE(reported(23236));
  setUserData("d@b.c");
  EXPECT_TRUE(reported(23236));
  EXPECT_EQ(requestsTo("/psm").size(), 3u);
  EXPECT_EQ(emails_.size(), 3u);
  ASSERT_TRUE(property("_psmcount"));
  EXPECT_EQ(property("_psmcount")->value().int64Value(), 3);
}

// A reset renews the conversion context: the runs and retries counted before it no longer
// refuse a run after it.
TEST_F(OnDeviceConversionTest, AResetAllowsOneMoreRunAfterTheLimitsWereReached) {
  // Each case uses up a different limit and names the code that refuses the next run, so the reset
  // has to renew both the run count and the retry count.
  const struct {
    const char* what;
    int status;  // the data set's answer
    std::function<void()> useUp;
    std::int64_t refusal;
  } cases[] = {
      {"three runs without a match", 200,
       [this] {
         for (const char* email : {"a@b.c", "b@b.c", "c@b.c"})
           setUserData(email);
       },
       23236},
      {"a run that used its retries", 500,
       [this] {
         setUserData("a@b.c");
         for (const double delay : {300, 600, 1200, 2400})
           env_.advance(delay);
       },
       23238},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    resetEngineState();
    emails_.clear();
    // Registered again for each case, since the engine state has just been reset.
    registerClient();
    fake_.scriptDataSet({}, {c.status, {}, {}});
    start();
    c.useUp();
    // The refusal must come from the next call, not from a run made while using up the limit.
    clearReports();
    setUserData("refused@b.c");
    ASSERT_TRUE(reported(c.refusal));
    // Taken after the refused call, so the checks at the end can ask for exactly one more client
    // and one more request.
    const auto runs = emails_.size();
    const auto sent = requestsTo("/psm").size();

    env_.advance(1);  // past the facade's hold after the last call that waited
    APMAnalytics::resetAnalyticsData();
    env_.runUntilIdle();
    ASSERT_TRUE(reported(23168));
    clearReports();
    setUserData("after-reset@b.c");
    EXPECT_FALSE(reported(c.refusal));
    ASSERT_EQ(emails_.size(), runs + 1);
    EXPECT_EQ(emails_.back(), "after-reset@b.c");
    EXPECT_EQ(requestsTo("/psm").size(), sent + 1);
  }
}

// ---- On-device conversion service values ----

struct ServiceDouble : ODCConversionService {
  std::int64_t version = 10001;
  std::optional<std::string> value;
  std::optional<double> firstLaunch;
  std::int64_t versionNumber() override { return version; }
  void setFirstLaunchTime(std::optional<double> seconds) override { firstLaunch = seconds; }
  void fetchMeasurementInfoForInteraction(Completion completion) override {
    // Completes at once, inside the call, so the outcome is already being handled when the fetch
    // returns. An unset value is passed on as none, without an error.
    completion(value, nullptr);
  }
};

class ConversionServiceTest : public CampaignTest {
 protected:
  std::shared_ptr<ServiceDouble> registerService(std::int64_t version = 10001) {
    auto service = std::make_shared<ServiceDouble>();
    service->version = version;
    auto cls = std::make_shared<ODCConversionServiceClass>();
    // Hands out the same object that the test receives, so a value the test sets later is what the
    // engine's next fetch finds.
    cls->sharedInstance = [service] { return service; };
    platform::ClassRegistry::shared().registerClass(ODCConversionServiceClassName, cls);
    return service;
  }
  void fetched() {
    onWorker([&] { core()->updateAdsOnDeviceConversionMeasurement(); });
  }
};

TEST_F(ConversionServiceTest, ValuesAreStoredOnceAndClearedWhenAdStorageIsDenied) {
  auto service = registerService();
  start();
  APMProcessMonitor()->setDebugModeEnabled(true);
  settings({{"measurement.odm2_enabled", "1"}});
  // Set only after the start and the settings, so an earlier fetch could not have stored it and
  // the single _fx event belongs to the fetch below.
  service->value = "Z1";
  fetched();
  ASSERT_TRUE(odmRow("odm2_value"));
  EXPECT_EQ(odmRow("odm2_value")->find(Value("value"))->second, Value("Z1"));
  ASSERT_TRUE(property("_psmvalue_zads"));
  EXPECT_EQ(*property("_psmvalue_zads")->value().stringValue(), "Z1");
  ASSERT_EQ(stored("_fx").size(), 1u);
  EXPECT_EQ(stored("_fx")[0].text("_fxs"), "psm_zads");

  // The same value again is recognised and reported, and does not announce a second _fx event.
  fetched();
  EXPECT_TRUE(reported(23282));
  EXPECT_EQ(stored("_fx").size(), 1u);

  APMConsentSettingsUtil::updateSettings(ValueMap{{Value("ad_storage"), Value("denied")}});
  // The stored value and its property are checked after a fetch that follows the denial, since it
  // is the fetch that clears them here.
  fetched();
  EXPECT_TRUE(reported(23276));
  EXPECT_TRUE(reported(23281));
  EXPECT_FALSE(odmRow("odm2_value"));
  EXPECT_FALSE(property("_psmvalue_zads"));
}

TEST_F(ConversionServiceTest, TheServiceVersionSetsItsFlavourBit) {
  const std::pair<std::int64_t, std::int32_t> cases[] = {{10000, 4}, {10001, 8}};
  for (const auto& [version, bit] : cases) {
    SCOPED_TRACE(version);
    resetEngineState();
    registerService(version);
    start();
    const auto bundle = metadata();
    ASSERT_TRUE(bundle);
    // The mask 12 takes in both flavour bits, 4 and 8. Comparing with one of them also shows that
    // the other is not set.
    EXPECT_EQ(NANOGetInt32(bundle.get(), apmpb_field::MeasurementBundle::kCapabilityFlags) & 12,
              bit);
  }
}

TEST_F(ConversionServiceTest, TheAdsServiceBesideAClientRaisesWithoutStoppingTheProcess) {
  std::vector<std::string> raised;
  // Collects what tasks raise. The sink refers to a local list, so it has to be taken away before
  // this function returns.
  platform::setTaskExceptionSink(
      [&](const std::string&, const std::string& what) { raised.push_back(what); });
  registerService(10001);
  // The class is registered without a way to make clients. Its presence beside the ads service is
  // enough to raise.
  auto cls = std::make_shared<APMPSMClientClass>();
  platform::ClassRegistry::shared().registerClass(APMPrivateSetMembershipClientClassName, cls);
  start();
  env_.runUntilIdle();
  platform::setTaskExceptionSink(nullptr);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_NE(raised[0].find("are both linked into the app"), std::string::npos);
  EXPECT_TRUE(core());
}

}  // namespace
