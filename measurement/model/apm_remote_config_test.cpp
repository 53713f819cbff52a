/*
 * Checks that a configuration message turns into the right answers: tests assemble one with
 * ConfigBuilder, pass it to updateMeasurementConfig() and read settings, event answers, URLs,
 * consent data and experiment flags back through the getters. The fixture supplies a database, a
 * persisted config and a mock clock, so a second instance on the same database shows what was
 * stored. ScriptedRuntime and ScriptedExperiments stand in for the editing runtime and the
 * experiment manager, with counters that make their next calls fail. Failure paths are recognised
 * by the codes they report. The current instance, runtime factory, main bundle and limits provider
 * are process-wide, so tests that change them must put them back.
 */
#include "measurement/model/apm_remote_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/messages/testing/measurement_config_for_testing.h"
#include "measurement/model/apm_consent_settings_util.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_event_model_environment.h"
#include "measurement/model/apmp_event_editing.h"
#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_persisted_config.h"
#include "measurement/storage/storage_test_support.h"
#include "measurement/storage/testing/sqlite_fault_vfs.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/url.h"

namespace {

using platform::Value;
namespace F = apmpb_field::MeasurementConfig;

// The message's app ID has to equal the instance's, or updateMeasurementConfig() refuses it;
// builder and fixture therefore share this one.
constexpr const char* kAppID = "1:123:ios:abc";

// Callers keep the result in a named local, because NANOSetArray takes a pointer to the list.
template <class Wrapper> platform::ValueList listOf(std::vector<std::shared_ptr<Wrapper>> items) {
  return NANOMessageValues(items);
}

// A configuration message built field by field, as the server would send it.
struct ConfigBuilder {
  // Copies of a builder share this one message, and a `.config` taken from a temporary builder
  // outlives it.
  std::shared_ptr<APMPBMeasurementConfig> config = APMPBMeasurementConfig::initWithMessageInfo();

  // The defaults give a message the fixture's instance accepts, with a version that differs from
  // the -1 answered when there is no configuration.
  explicit ConfigBuilder(const std::string& appID = kAppID, std::int64_t version = 7) {
    NANOSetString(config.get(), F::kAppId, appID);
    NANOSetInt64(config.get(), F::kVersion, version);
  }
  // Values stay text even for numbers and switches, since the reading of that text by kind is what
  // the setting tests check.
  ConfigBuilder& settings(const std::vector<std::pair<std::string, std::string>>& pairs) {
    setMeasurementConfigSettings(config.get(), pairs);
    return *this;
  }
  // A rate of nullopt leaves the field out of the message, which is not the same as sending 0: an
  // event sent with 0 still counts as having a sampling rate. `blocked` applies to the whole list.
  ConfigBuilder& events(const std::vector<std::pair<std::string, std::optional<int>>>& rates,
                        bool blocked = false) {
    std::vector<std::shared_ptr<APMPBEventConfig>> items;
    for (const auto& [name, rate] : rates) {
      auto item = APMPBEventConfig::initWithMessageInfo();
      NANOSetString(item.get(), apmpb_field::EventConfig::kEventName, name);
      if (rate) NANOSetInt32(item.get(), apmpb_field::EventConfig::kSamplingRate, *rate);
      if (blocked) NANOSetBool(item.get(), apmpb_field::EventConfig::kBlocklisted, true);
      items.push_back(item);
    }
    const auto values = listOf(items);
    NANOSetArray(config.get(), F::kEventConfig, &values);
    return *this;
  }
  // The programs are empty messages. ScriptedRuntime ignores their content, so only their number
  // matters.
  ConfigBuilder& programs(int count) {
    std::vector<std::shared_ptr<APMPBProgram>> items;
    for (int i = 0; i < count; ++i)
      items.push_back(APMPBProgram::initWithMessageInfo());
    const auto values = listOf(items);
    NANOSetArray(config.get(), F::kDynamicEventEditing, &values);
    return *this;
  }
  ConfigBuilder& dataControls(const std::vector<std::string>& names) {
    std::vector<std::shared_ptr<APMPBDataControl>> items;
    for (const auto& name : names) {
      auto item = APMPBDataControl::initWithMessageInfo();
      NANOSetString(item.get(), apmpb_field::DataControl::kName, name);
      items.push_back(item);
    }
    const auto values = listOf(items);
    NANOSetArray(config.get(), F::kDataControls, &values);
    return *this;
  }
  // Ad storage denied by default, ad user data delegated to ad storage, not a DMA region.
  ConfigBuilder& consent() {
    auto consent = APMPBConsentConfig::initWithMessageInfo();
    auto entry = APMPBConsentDefaultEntry::initWithMessageInfo();
    // Type 1 with status 2 reads back from consentDefaults() as ad_storage, denied. Type 3
    // delegating to type 1 reads back from consentDelegations() as ad_user_data to ad_storage.
    NANOSetInt32(entry.get(), apmpb_field::ConsentDefaultEntry::kConsentType, 1);
    NANOSetInt32(entry.get(), apmpb_field::ConsentDefaultEntry::kConsentStatus, 2);
    const auto defaults = listOf(std::vector{entry});
    NANOSetArray(consent.get(), apmpb_field::ConsentConfig::kDefaults, &defaults);
    auto delegation = APMPBConsentDelegationEntry::initWithMessageInfo();
    NANOSetInt32(delegation.get(), apmpb_field::ConsentDelegationEntry::kConsentType, 3);
    NANOSetInt32(delegation.get(), apmpb_field::ConsentDelegationEntry::kDelegateConsentType, 1);
    const auto delegations = listOf(std::vector{delegation});
    NANOSetArray(consent.get(), apmpb_field::ConsentConfig::kDelegations, &delegations);
    // Sent explicitly as false because an instance starts out with true; only a message that was
    // really read can change the answer.
    NANOSetBool(consent.get(), apmpb_field::ConsentConfig::kDmaRegion, false);
    // Attached once its lists are filled, so the result does not depend on whether the setter
    // copies the message.
    NANOSetMessage(config.get(), F::kConsentConfig, consent.get());
    return *this;
  }
  // Sends the email length alone; the phone length and delay stay out of the message and keep
  // their configured text or default.
  ConfigBuilder& psm(int email) { return psm(email, std::nullopt, std::nullopt); }
  // An empty optional leaves its field unset, which lets a setting's text stand where no number
  // was sent.
  ConfigBuilder& psm(std::optional<std::int32_t> email, std::optional<std::int32_t> phone,
                     std::optional<std::int32_t> delay) {
    namespace P = apmpb_field::PsmSetting;
    auto psm = APMPBPsmSetting::initWithMessageInfo();
    if (email) NANOSetInt32(psm.get(), P::kLEmailFirstOpen, *email);
    if (phone) NANOSetInt32(psm.get(), P::kLPhoneFirstOpen, *phone);
    if (delay) NANOSetInt32(psm.get(), P::kMaxSignInDelayDays, *delay);
    NANOSetMessage(config.get(), F::kPsmSetting, psm.get());
    return *this;
  }
  // The rollout is a percentage compared with the app's bucket of 0 to 99: a bucket below it is
  // in, a bucket equal to it is out. An empty `info` means no HTTP headers.
  ConfigBuilder& sztm(const std::string& url, const std::string& info, int rollout) {
    auto sztm = APMPBSztmSetting::initWithMessageInfo();
    NANOSetString(sztm.get(), apmpb_field::SztmSetting::kUploadUrl, url);
    NANOSetString(sztm.get(), apmpb_field::SztmSetting::kServerInfo, info);
    NANOSetInt32(sztm.get(), apmpb_field::SztmSetting::kRolloutPercentage, rollout);
    NANOSetMessage(config.get(), F::kSztmSetting, sztm.get());
    return *this;
  }
  // Takes the text unchecked, so that tests can send labels which the upload URL must ignore.
  ConfigBuilder& subdomain(const std::string& text) {
    NANOSetString(config.get(), F::kUploadSubdomain, text);
    return *this;
  }
};

// The script runtime's stand-in: records the modules it was given and fails the programs it is
// told to fail.
class ScriptedRuntime : public APMPEventEditing {
 public:
  // Static because the factory makes a new runtime for each load, and the counts have to carry
  // over between them. The fixture's constructor sets both back to zero.
  static inline int loads = 0;
  static inline int failuresLeft = 0;
  // Holds the creators rather than the modules; a test calls a creator to get the module the
  // configuration would hand to a script.
  std::map<std::string, ModuleCreator> modules;

  void setModuleCreator(ModuleCreator creator, const std::string& name) override {
    modules[name] = std::move(creator);
  }
  // Counts failed attempts too. The method returns nothing, so setting `error` is the only way it
  // signals a failure, and a planned failure is used up even when the caller passes no `error`.
  void loadProgram(const APMPBProgram&, platform::ErrorPtr* error) override {
    ++loads;
    if (failuresLeft > 0) {
      --failuresLeft;
      if (error) *error = platform::Error::make("ScriptedRuntime", 3);
    }
  }
  bool handleEvent(const APMPEvent&, platform::ErrorPtr*) override { return false; }
  bool hasEdits() const override { return false; }
  bool hasCreatedEvents() const override { return false; }
  const APMPEventContext& eventContext() const override { return context_; }

 private:
  // A member because eventContext() returns a reference, which has to stay valid after the call.
  APMPEventContext context_;
};

// Every test gets its own database and persisted config, while the process-wide hooks are put back
// in the destructor.
class APMRemoteConfigTest : public apm_testing::StorageTest {
 protected:
  // Sync is switched off before the database opens, and the persisted config comes before the
  // database that receives it. The runtime's static counters are cleared here because they survive
  // from one test to the next.
  APMRemoteConfigTest() {
    fastDisk_.skipSync = true;
    persisted_ = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
    database_ = APMDatabase::initWithDatabaseName(APMDatabaseFileName, persisted_, nullptr);
    ScriptedRuntime::loads = 0;
    ScriptedRuntime::failuresLeft = 0;
  }
  // Takes out the runtime factory and makes current() answer the default instance again, then lets
  // queued work finish. This runs before the members are destroyed, so that work can still use the
  // database.
  ~APMRemoteConfigTest() override {
    APMPEventEditing::registerFactory(nullptr);
    APMRemoteConfig::setCurrent(nullptr);
    env_.runUntilIdle();
  }

  // Loads whatever an earlier instance stored in the same database, so calling it twice in a test
  // acts as an app restart. There is no experiment manager, hence no flags to override settings.
  std::shared_ptr<APMRemoteConfig> make() {
    return APMRemoteConfig::initWithAppID(kAppID, database_, persisted_, nullptr);
  }
  // Codes pile up during a test; call clearReports() first when a code must come from a particular
  // step.
  bool hasCode(std::int64_t code) {
    const auto codes = reportedCodes();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }

  // Declared first so that it is constructed before the database and destroyed after it.
  apm_testing::SqliteFaultVfs fastDisk_;
  platform::TestEnvironment env_{1'700'000'000};
  std::shared_ptr<APMPersistedConfig> persisted_;
  std::shared_ptr<APMDatabase> database_;
};

// Throws on an unknown key, so a misspelled key in a case table fails the test instead of checking
// some other setting. The result refers to a row of the shared table.
const APMSettingSpec& specForKey(const std::string& key) {
  // `spec.key` is a C string, but comparing it with a std::string compares the text, not the
  // pointers.
  for (const auto& spec : APMRemoteConfigSettings())
    if (spec.key == key) return spec;
  throw std::runtime_error("no setting " + key);
}

// Guards the rule that a row's position equals its enumerator's value; a setting added to the enum
// needs its row at the same place.
TEST_F(APMRemoteConfigTest, TheTableHasOneRowPerSettingInOrderWithDefaultsInsideTheBounds) {
  const auto& table = APMRemoteConfigSettings();
  // Enumerators count from 0, so the last one plus 1 is the number of rows. A setting appended
  // after this enumerator means naming the new last one here.
  ASSERT_EQ(table.size(), static_cast<std::size_t>(APMSetting::SKANFirstWindowUploadInterval) + 1);
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].key);
    // Catches two swapped rows, which the size check above would let through.
    EXPECT_EQ(static_cast<std::size_t>(table[i].setting), i);
    // Switch rows are checked as well, so the bounds they do not otherwise use must still enclose
    // their default.
    EXPECT_GE(table[i].defaultValue, table[i].minimum);
    EXPECT_LE(table[i].defaultValue, table[i].maximum);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(std::string(table[i].key).rfind("measurement.", 0), 0u);
  }
}

TEST_F(APMRemoteConfigTest, WithoutAConfigurationEveryGetterAnswersItsDefault) {
  auto config = make();
  ASSERT_TRUE(config);
  // -1 stands for no configuration, so it cannot be mistaken for a version the server sent.
  EXPECT_EQ(config->version(), -1);
  // The default instance has no database and the per-app one has an empty database; both must end
  // at the table's defaults.
  for (auto instance : {APMRemoteConfig::defaultInstance(), config}) {
    for (const auto& spec : APMRemoteConfigSettings()) {
      SCOPED_TRACE(spec.key);
      EXPECT_EQ(instance->doubleSetting(spec.setting), spec.defaultValue);
    }
  }
  EXPECT_TRUE(hasCode(29017));
}

// One configuration per row: the key's text, and what its getter answers.
TEST_F(APMRemoteConfigTest, SettingTextsAreReadByTheirKind) {
  struct Case {
    const char* key;
    const char* text;
    double answer;
  };
  // An unusable value gives the default, not the nearest bound. For the switches, "0.5" has
  // integer part 0 and answers 0, while "2" and "-1" are neither 0 nor 1 and answer that switch's
  // default of 1; "true" is no number and answers the checksum's default of 0. For the counts,
  // "5000" / 1000 is 5, while "999" falls short of 1 and gives 100. 9223372036854775808 is one
  // more than a signed 64-bit integer holds.
  const Case cases[] = {
      {"measurement.upload.interval", "60000", 60},
      {"measurement.upload.interval", "10000", 3600},       // 10 s is below the minimum
      {"measurement.upload.interval", "3600000.75", 3600},  // the fraction of a ms is dropped
      {"measurement.config.cache_time", "59999", 3600},     // just under 60 s
      {"measurement.config.cache_time", "60000", 60},
      {"measurement.upload.interval", "6e4", 60},
      {"measurement.upload.interval", "60,000", 3600},  // no grouping, in any locale
      {"measurement.upload.interval", "60000ms", 3600},
      {"measurement.upload.interval", "0x100", 3600},
      {"measurement.upload.interval", "inf", 3600},
      {"measurement.account.time_zone_offset_minutes", "-900", -900},
      {"measurement.account.time_zone_offset_minutes", "-901", 0},
      {"measurement.account.time_zone_offset_minutes", " +30 ", 30},
      {"measurement.upload.max_public_event_params", "24", 100},  // not clamped to 25
      {"measurement.upload.max_public_event_params", "25.9", 25},
      {"measurement.upload.max_batch_size", "0", 0},
      {"measurement.upload.max_bundles", "9223372036854775808", 100},  // beyond 64 bits
      {"measurement.upload.max_bundles", "-9223372036854775809", 100},
      {"measurement.upload.max_bundles", "", 100},
      {"measurement.quality.checksum", "1", 1},
      {"measurement.quality.checksum", "0", 0},
      {"measurement.quality.checksum", "true", 0},
      {"measurement.sztm_upload_enabled", "0.5", 0},
      {"measurement.sztm_upload_enabled", "2", 1},
      {"measurement.sztm_upload_enabled", "-1", 1},
      {"measurement.upload.max_bundles_created_per_iteration", "5000", 5},
      {"measurement.upload.max_bundles_created_per_iteration", "999", 100},
      {"measurement.upload.max_events_per_bundle", "1000000", 1000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = \"" + c.text + "\"");
    // The database is shared by all rows, so this instance starts with the previous row's
    // configuration. The update below has to replace it entirely, or an earlier text would show
    // through.
    auto config = make();
    ASSERT_TRUE(
        config->updateMeasurementConfig(ConfigBuilder().settings({{c.key, c.text}}).config));
    const auto& spec = specForKey(c.key);
    // The table's kind picks the getter: times are read as doubles, switches become 1 or 0, and
    // the integer and count kinds go through integerSetting(), so one `answer` column serves all
    // of them.
    const double answer = spec.kind == APMSettingKind::MillisToSeconds
                              ? config->doubleSetting(spec.setting)
                          : spec.kind == APMSettingKind::Bool
                              ? (config->boolSetting(spec.setting) ? 1 : 0)
                              : static_cast<double>(config->integerSetting(spec.setting));
    EXPECT_EQ(answer, c.answer);
    // The first read decides until the next configuration.
    EXPECT_EQ(config->doubleSetting(spec.setting), config->doubleSetting(spec.setting));
  }
}

// One instance through a run of changes, each setting asked before and after every change: an
// answer kept from before a change must never be given after it.
TEST_F(APMRemoteConfigTest, AnAnsweredSettingFollowsEveryLaterChangeOfTheConfiguration) {
  auto config = make();
  struct Step {
    const char* what;
    std::function<void()> change;
    // The two values reach the cache by different routes, the interval as configured text and the
    // email prefix as a number in the PSM message, so both routes are checked for stale answers.
    double interval;           // UploadingInterval, seconds
    std::int64_t emailPrefix;  // HashPrefixBitLengthEmail
  };
  // `config` is captured by reference and must outlive the steps; the copied builder still points
  // at the same message. A failed ASSERT_TRUE leaves only this lambda, so the checks after the
  // step still run.
  const auto install = [&](ConfigBuilder builder) {
    return [&config, builder] { ASSERT_TRUE(config->updateMeasurementConfig(builder.config)); };
  };
  // Taken from the table so that a changed default does not break this test.
  const auto defaults = [] {
    return std::pair{
        APMRemoteConfigSetting(APMSetting::UploadingInterval).defaultValue,
        static_cast<std::int64_t>(
            APMRemoteConfigSetting(APMSetting::HashPrefixBitLengthEmail).defaultValue)};
  }();
  // The steps run in order on one instance and depend on what came before: 60 must fall back to
  // the default once the setting is gone, and reset() must clear both the 120 and the 19.
  const Step steps[] = {
      {"no configuration", [] {}, defaults.first, defaults.second},
      {"interval set",
       install(ConfigBuilder().settings({{"measurement.upload.interval", "60000"}})), 60,
       defaults.second},
      {"interval gone", install(ConfigBuilder()), defaults.first, defaults.second},
      {"interval and PSM number",
       install(ConfigBuilder().settings({{"measurement.upload.interval", "120000"}}).psm(19)), 120,
       19},
      {"reset", [&config] { config->reset(); }, defaults.first, defaults.second},
      {"interval again",
       install(ConfigBuilder().settings({{"measurement.upload.interval", "90000"}})), 90,
       defaults.second},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // The first ask works out the number and keeps it, the second can be answered from the kept
    // one. That kept number is then the stale answer the next step has to get rid of.
    for (int ask = 0; ask < 2; ++ask) {
      EXPECT_EQ(config->doubleSetting(APMSetting::UploadingInterval), step.interval);
      EXPECT_EQ(config->integerSetting(APMSetting::HashPrefixBitLengthEmail), step.emailPrefix);
    }
  }
}

TEST_F(APMRemoteConfigTest, TheInternalValueLimitAndTheEventModelLimitsFollowTheInstalledConfig) {
  auto config = make();
  ASSERT_TRUE(config->updateMeasurementConfig(
      ConfigBuilder()
          .settings({{"measurement.upload.max_event_parameter_value_length", "100"},
                     {"measurement.upload.max_public_event_params", "30"}})
          .config));
  // The public limit of 100 does not exceed 256, so the internal limit stays at 256.
  EXPECT_EQ(config->maxInternalEventParameterValueLength(), 256);
  // The configuration is in `config`, but that instance is not installed yet, so the shared limits
  // still come from the default instance.
  EXPECT_EQ(APMCurrentEventModelLimits().maxPublicEventParams, 100);  // default instance
  EXPECT_EQ(APMCurrentMaxPublicEventParameterValueLength(), 500);
  APMRemoteConfig::setCurrent(config);
  const auto limits = APMCurrentEventModelLimits();
  EXPECT_EQ(limits.maxPublicEventParams, 30);
  EXPECT_EQ(limits.maxInternalEventParameterValueLength(), 256);
  EXPECT_EQ(APMCurrentMaxPublicEventParameterValueLength(), 100);

  // Updates the installed instance in place; its new limits must show without another
  // setCurrent(). As 400 exceeds 256, the internal limit now follows the public one.
  ASSERT_TRUE(config->updateMeasurementConfig(
      ConfigBuilder()
          .settings({{"measurement.upload.max_event_parameter_value_length", "400"}})
          .config));
  EXPECT_EQ(config->maxInternalEventParameterValueLength(), 400);
  EXPECT_EQ(APMCurrentMaxPublicEventParameterValueLength(), 400);
  // An installed provider answers before the configuration.
  APMSetEventModelLimitsProvider([] {
    APMEventModelLimits installed;
    installed.maxPublicEventParameterValueLength = 42;
    return installed;
  });
  EXPECT_EQ(APMCurrentMaxPublicEventParameterValueLength(), 42);
  // An empty function removes the provider. This fixture's destructor does not do it, so leaving
  // it out would carry the 42 into later tests.
  APMSetEventModelLimitsProvider({});
  EXPECT_EQ(APMCurrentMaxPublicEventParameterValueLength(), 400);
}

TEST_F(APMRemoteConfigTest, EventConfigsAnswerSamplingBlockingAndInternalNames) {
  auto config = make();
  ASSERT_TRUE(config->updateMeasurementConfig(ConfigBuilder()
                                                  .events({{"r1", 1},
                                                           {"r0", 0},
                                                           {"rneg", -5},
                                                           {"rbig", 65536},
                                                           {"r2", 2},
                                                           {"rmax", 65535},
                                                           {"screen_view", 7},
                                                           {"", 3}})
                                                  .config));
  // Rates from 1 to 65535 are used as sent. 0, -5 and 65536 fall outside and answer 1, the same as
  // an event with no entry. "screen_view" was sent under its public name and is found as "_vs".
  const std::pair<const char*, int> rates[] = {{"r1", 1},   {"r0", 1},  {"rneg", 1},
                                               {"rbig", 1}, {"r2", 2},  {"rmax", 65535},
                                               {"_vs", 7},  {"none", 1}};
  for (const auto& [name, rate] : rates) {
    SCOPED_TRACE(name);
    EXPECT_EQ(config->samplingRateForEvent(name), rate);
  }
  // Having a rate is a question of its own: r0 was sent with 0, so it has one even though
  // samplingRateForEvent() answers 1.
  EXPECT_TRUE(config->eventHasSamplingRate("r0"));
  EXPECT_FALSE(config->eventHasSamplingRate("screen_view"));  // stored under its internal name
  EXPECT_TRUE(hasCode(29013));
  EXPECT_FALSE(config->isEventBlocklisted("r2"));

  // An event is blocked by its own entry or by the switch for its group. "level_up" and
  // "_internal" have no entry here, so only the switches can decide about them.
  ASSERT_TRUE(
      config->updateMeasurementConfig(ConfigBuilder()
                                          .events({{"blocked", std::nullopt}}, true)
                                          .settings({{"measurement.upload.blacklist_public", "1"}})
                                          .config));
  EXPECT_TRUE(config->isEventBlocklisted("blocked"));
  EXPECT_TRUE(config->isEventBlocklisted("level_up"));    // public name, public switch on
  EXPECT_FALSE(config->isEventBlocklisted("_internal"));  // internal switch off
  EXPECT_EQ(config->samplingRateForEvent("r2"), 1);       // the new configuration replaced it
}

// The on-device conversion numbers come as numbers, but the bounds of their settings still hold:
// one outside them gives the setting's default, the way a configured text outside them does.
TEST_F(APMRemoteConfigTest, PSMNumbersOutsideTheirBoundsGiveTheDefaults) {
  // Rows run from far outside to just outside and exactly on the bounds. Email takes 6 to 20,
  // phone 6 to 18 and the delay 7 to 90; 5 or 21 for email gives 14, 5 or 19 for phone gives 11,
  // and 6 or 91 for the delay gives 60.
  struct Case {
    std::optional<std::int32_t> email, phone, delay;
    std::int64_t wantEmail, wantPhone, wantDelay;
  } cases[] = {
      {99, -5, 2147483647, 14, 11, 60},
      {-2147483647 - 1, 19, 91, 14, 11, 60},
      {5, 5, 6, 14, 11, 60},
      {6, 6, 7, 6, 6, 7},
      {20, 18, 90, 20, 18, 90},
      {21, std::nullopt, 90, 14, 11, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.email.value_or(0) << " " << c.phone.value_or(0) << " "
                                    << c.delay.value_or(0));
    auto config = make();
    // The phone text of 12 separates two outcomes: a number out of bounds, such as -5, still
    // displaces the text and gives the default 11, while no number at all leaves the 12.
    ASSERT_TRUE(
        config->updateMeasurementConfig(ConfigBuilder()
                                            .settings({{"measurement.psm_prefix_phone", "12"}})
                                            .psm(c.email, c.phone, c.delay)
                                            .config));
    EXPECT_EQ(config->integerSetting(APMSetting::HashPrefixBitLengthEmail), c.wantEmail);
    // Without a PSM number the configured text (12, in bounds) stands.
    EXPECT_EQ(config->integerSetting(APMSetting::HashPrefixBitLengthPhone),
              c.phone ? c.wantPhone : 12);
    EXPECT_EQ(config->integerSetting(APMSetting::MaxSignInDelayInDays), c.wantDelay);
  }
}

TEST_F(APMRemoteConfigTest, AFailedProgramKeepsTheRestOfTheConfigurationInForce) {
  // Registered before the update, because the program is loaded while the configuration is being
  // parsed.
  APMPEventEditing::registerFactory([] { return std::make_shared<ScriptedRuntime>(); });
  // Exactly one failure: the first configuration's program fails and the second one's loads.
  ScriptedRuntime::failuresLeft = 1;
  auto config = make();
  // The update succeeds although its program does not load. The lists and consent data sent with
  // it must be in force afterwards.
  ASSERT_TRUE(config->updateMeasurementConfig(
      ConfigBuilder().programs(2).dataControls({"redact_device_info"}).consent().psm(19).config));
  EXPECT_TRUE(hasCode(29026));
  EXPECT_EQ(config->eventEditing(), nullptr);
  EXPECT_EQ(config->dataControls(), std::vector<std::string>{"redact_device_info"});
  EXPECT_EQ(config->consentDefaults(),
            (platform::ValueMap{{Value("ad_storage"), Value("denied")}}));
  EXPECT_EQ(config->consentDelegations(),
            (platform::ValueMap{{Value("ad_user_data"), Value("ad_storage")}}));
  EXPECT_FALSE(config->isDMARegion());
  // PSM numbers skip the text parse (19 is inside the bounds).
  EXPECT_EQ(config->integerSetting(APMSetting::HashPrefixBitLengthEmail), 19);

  // The next configuration loads its first program only and hands it the settings module.
  clearReports();
  ASSERT_TRUE(config->updateMeasurementConfig(
      ConfigBuilder().programs(2).settings({{"measurement.upload.interval", "60000"}}).config));
  // Reports were cleared after the first update, so this code can only come from the second.
  EXPECT_TRUE(hasCode(29027));
  // Two configurations of two programs each give 2 loads, the failed one included, because only
  // the first program of each is loaded.
  EXPECT_EQ(ScriptedRuntime::loads, 2);
  auto editing = std::dynamic_pointer_cast<ScriptedRuntime>(config->eventEditing());
  ASSERT_TRUE(editing);
  // Fatal on purpose, since the lookups by name below would throw if a module were missing.
  ASSERT_EQ(editing->modules.size(), 3u);
  auto store = std::dynamic_pointer_cast<APMPKeyValueStoreModule>(
      editing->modules.at("internal.remoteConfig")());
  ASSERT_TRUE(store);
  // Must come before any getter reads the interval: until then the cache holds the configured
  // text, "60000".
  EXPECT_EQ(store->getValueBlock("measurement.upload.interval"), Value("60000"));
  // Called for its effect on the cache: the text "60000" becomes the number 60, in seconds, under
  // the same key.
  config->uploadingInterval();
  // The getter caches its converted number there; the runtime shows it in its number form.
  const auto cached = store->getValueBlock("measurement.upload.interval");
  ASSERT_TRUE(cached && cached->isNumber());
  EXPECT_EQ(cached->asDouble(), 60);
  EXPECT_EQ(store->getValueBlock("missing"), std::nullopt);
  auto metadata = std::dynamic_pointer_cast<APMPObjectProviderModule>(
      editing->modules.at("internal.appMetadata")());
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->block().at(Value("platform")), Value("macos"));
  EXPECT_EQ(metadata->block().at(Value("duz_version")), Value(std::int64_t{111500}));
}

// With no factory registered there is nothing to run a program, which is reported with the same
// code as a failed load and likewise leaves the data controls in force.
TEST_F(APMRemoteConfigTest, WithoutARuntimeProgramsStayUnloaded) {
  auto config = make();
  ASSERT_TRUE(
      config->updateMeasurementConfig(ConfigBuilder().programs(1).dataControls({"a"}).config));
  EXPECT_EQ(config->eventEditing(), nullptr);
  EXPECT_TRUE(hasCode(29026));
  EXPECT_EQ(config->dataControls().size(), 1u);
}

TEST_F(APMRemoteConfigTest, AnotherAppIsRefusedAndTheStoredConfigurationComesBack) {
  auto config = make();
  ASSERT_TRUE(config->updateMeasurementConfig(
      ConfigBuilder(kAppID, 3).settings({{"measurement.upload.interval", "60000"}}).config));
  EXPECT_FALSE(config->updateMeasurementConfig(ConfigBuilder("1:other:ios:x", 4).config));
  EXPECT_TRUE(hasCode(29004));
  EXPECT_EQ(config->version(), 3);
  // The default instance has no app ID and no database, so it refuses even a well-formed message,
  // under a code of its own.
  EXPECT_FALSE(APMRemoteConfig::defaultInstance()->updateMeasurementConfig(ConfigBuilder().config));
  EXPECT_TRUE(hasCode(29002));

  // Acts as a restart. Version 3 and 60 seconds show that the accepted configuration was stored
  // and that the refused version 4 was not.
  auto restarted = make();
  EXPECT_EQ(restarted->version(), 3);
  EXPECT_EQ(restarted->uploadingInterval(), 60);
  EXPECT_EQ(APMRemoteConfig::initWithAppID("", database_, persisted_, nullptr), nullptr);
  EXPECT_EQ(APMRemoteConfig::initWithAppID(kAppID, nullptr, persisted_, nullptr), nullptr);
  EXPECT_TRUE(hasCode(29000));
  EXPECT_TRUE(hasCode(29001));
}

TEST_F(APMRemoteConfigTest, ExpiryFollowsTheCacheTimeOnTheMockClock) {
  auto config = make();
  EXPECT_TRUE(config->isExpired());  // never stored
  // The default instance never takes a configuration, so it does not count as expired either.
  EXPECT_FALSE(APMRemoteConfig::defaultInstance()->isExpired());
  ASSERT_TRUE(config->updateMeasurementConfig(ConfigBuilder().config));
  // The default cache time is 3600 seconds. 59 minutes are 3540, still fresh; the further 60
  // seconds make exactly 3600, and reaching the limit already counts as expired.
  env_.advance(59 * 60);
  EXPECT_FALSE(config->isExpired());
  env_.advance(60);
  EXPECT_TRUE(config->isExpired());
}

TEST_F(APMRemoteConfigTest, EndpointsAreBuiltOnTheMeasurementService) {
  // Holds only for this scope. The trailing slash is deliberate: the URLs expected below have a
  // single slash before their path.
  platform::ScopedEnvironmentForTesting service("LUMORA_MEASUREMENT_URL", "http://127.0.0.1:8123/");
  auto config = make();
  const auto url = config->remoteConfigURLWithPlatform("macos", 111500, 0);
  ASSERT_TRUE(url);
  const auto parsed = platform::URL::parse(*url);
  ASSERT_TRUE(parsed);
  // The colons of the app ID stay as they are in the path.
  EXPECT_EQ(parsed->percentEncodedPath(), "/config/app/1:123:ios:abc");
  // Compared as text, so the order of the parameters is part of the check.
  EXPECT_EQ(url->substr(url->find('?') + 1), "duz_version=111500&platform=macos&runtime_version=0");
  EXPECT_EQ(config->remoteConfigURLWithPlatform(std::nullopt, 1, 0), std::nullopt);
  EXPECT_EQ(APMRemoteConfig::defaultInstance()->remoteConfigURLWithPlatform("macos", 1, 0),
            std::nullopt);

  EXPECT_EQ(config->uploadURL(), "http://127.0.0.1:8123/a");
  const std::pair<const char*, const char*> subdomains[] = {
      {"eu", "http://eu.127.0.0.1:8123/a"},
      {"x.example/#", "http://127.0.0.1:8123/a"},
      {"a-b9", "http://a-b9.127.0.0.1:8123/a"},
      {"under_score", "http://127.0.0.1:8123/a"},
  };
  // Each update replaces the last subdomain. A valid label goes in front of the host and the port
  // is kept; an invalid one is ignored as a whole, which keeps text like "x.example/#" from
  // changing the host.
  for (const auto& [subdomain, expected] : subdomains) {
    SCOPED_TRACE(subdomain);
    ASSERT_TRUE(config->updateMeasurementConfig(ConfigBuilder().subdomain(subdomain).config));
    EXPECT_EQ(config->uploadURL(), expected);
  }
  EXPECT_FALSE(APMIsValidUploadSubdomain(std::string(64, 'a')));
  EXPECT_TRUE(APMIsValidUploadSubdomain(std::string(63, 'a')));
}

TEST_F(APMRemoteConfigTest, ServerSideTaggingNeedsEveryConditionAndRollsOutByBucket) {
  persisted_->setAppInstanceID("0123456789ABCDEF0123456789ABCDEF");
  // Worked out as hash modulo 100, so the test holds wherever this ID lands. With a bucket of 37,
  // a rollout of 38 would include the app and 37 would not.
  const int bucket =
      static_cast<int>(APMRemoteConfigStableHash("0123456789ABCDEF0123456789ABCDEF") % 100);
  auto config = make();
  // bucket + 1 is the smallest rollout that includes this app. With that met, the missing app
  // switch alone keeps the upload off.
  ASSERT_TRUE(config->updateMeasurementConfig(
      ConfigBuilder().sztm("https://tags.example/a", "srv", bucket + 1).config));
  EXPECT_FALSE(config->SZTMUploadEnabled());  // the app has not switched it on
  platform::Bundle::setMainForTesting(platform::Bundle::inMemory(
      "/nowhere", {{Value("ZIRIZA_ANALYTICS_SZTM_UPLOAD_ENABLED"), Value(true)}}));
  EXPECT_TRUE(config->SZTMUploadEnabled());
  EXPECT_EQ(config->SZTMUploadURL(), "https://tags.example/a");
  EXPECT_EQ(config->SZTMUploadHTTPHeaders(),
            (platform::ValueMap{{Value("x-sztm-server-info"), Value("srv")}}));

  ASSERT_TRUE(config->updateMeasurementConfig(
      ConfigBuilder().sztm("https://tags.example/a", "", bucket).config));
  EXPECT_FALSE(config->SZTMUploadEnabled());  // outside the rollout
  EXPECT_EQ(config->SZTMUploadHTTPHeaders(), std::nullopt);
  // A rollout of 100 covers buckets 0 to 99, so only the server's setting can be what turns the
  // upload off here.
  ASSERT_TRUE(
      config->updateMeasurementConfig(ConfigBuilder()
                                          .sztm("https://tags.example/a", "", 100)
                                          .settings({{"measurement.sztm_upload_enabled", "0"}})
                                          .config));
  EXPECT_FALSE(config->SZTMUploadEnabled());  // the server switched it off
  // The main bundle is process-wide and this fixture's destructor does not restore it, so the
  // app's switch would otherwise stay on.
  platform::Bundle::setMainForTesting(nullptr);
}

// The experiments subsystem's stand-in.
class ScriptedExperiments : public APMExperimentManager, public APMExperimentClient {
 public:
  std::weak_ptr<APMExperimentClientDelegate> delegate;
  std::optional<Value> customerType;
  int failures = 0;
  int resets = 0;
  // Lets registerSDK() hand out this same object as the client. It makes the object own itself, so
  // the test has to reset it at the end or the object is never freed.
  std::shared_ptr<ScriptedExperiments> self;

  std::shared_ptr<APMExperimentClient>
  registerSDK(const std::string& name, std::int64_t version, const platform::ValueMap&,
              std::weak_ptr<APMExperimentClientDelegate> d) override {
    EXPECT_EQ(name, "app_measurement");
    EXPECT_EQ(version, 111500);
    delegate = d;
    return self;
  }
  std::vector<std::int64_t> experimentIDs() const override { return {4, 9}; }
  void reset() override { ++resets; }
  // Fails as many calls as `failures` says and then succeeds, which lets a test retry the same
  // snapshot.
  bool activateLatestSnapshot(platform::ErrorPtr* error) override {
    if (failures > 0) {
      --failures;
      if (error) *error = platform::Error::make("ScriptedExperiments", 2);
      return false;
    }
    return true;
  }
  std::optional<Value> flagValue(const std::string& name) const override {
    // An empty `customerType` means the flag is absent, which is different from a flag that is
    // false.
    if (name == APMExperimentFlagCustomerTypeEnabled) return customerType;
    return std::nullopt;
  }
};

TEST_F(APMRemoteConfigTest, ExperimentFlagsComeFromActivatedSnapshots) {
  auto experiments = std::make_shared<ScriptedExperiments>();
  experiments->self = experiments;
  // Used up by the activation attempted while the instance is created, which reports 29023.
  // Creation still succeeds and the flags are read all the same.
  experiments->failures = 1;
  experiments->customerType = Value(false);
  auto config = APMRemoteConfig::initWithAppID(kAppID, database_, persisted_, experiments);
  ASSERT_TRUE(config);
  EXPECT_TRUE(hasCode(29023));
  EXPECT_EQ(experiments->delegate.lock(), config);
  EXPECT_FALSE(config->customerTypeEnabled());  // the flag wins over the setting's default
  EXPECT_EQ(config->experimentIDs(), (std::vector<std::int64_t>{4, 9}));

  EXPECT_FALSE(config->activateNewSnapshot());  // nothing new
  // The flag is removed before the snapshot is announced, so the false still answered below can
  // only come from the flags kept in the configuration.
  experiments->customerType.reset();
  // Only marks that a snapshot is waiting; the flags change when activateNewSnapshot() succeeds. A
  // failed attempt keeps the mark, so the next call tries again, and success clears it.
  config->clientDidReceiveNewSnapshot();
  experiments->failures = 1;
  EXPECT_FALSE(config->activateNewSnapshot());
  EXPECT_TRUE(hasCode(29024));
  EXPECT_FALSE(config->customerTypeEnabled());  // the old flags stay until an activation
  EXPECT_TRUE(config->activateNewSnapshot());   // the snapshot is still flagged
  EXPECT_TRUE(config->customerTypeEnabled());   // no flag: the setting's default
  EXPECT_FALSE(config->activateNewSnapshot());
  EXPECT_FALSE(config->shouldFetchExperimentsForClient());  // no core yet
  config->reset();
  // Resetting the configuration resets the experiment manager too, once per call.
  EXPECT_EQ(experiments->resets, 1);
  // Breaks the object's ownership of itself so that it can be freed.
  experiments->self.reset();
}

// Fixed results matter because the rollout bucket is taken from this hash: a different algorithm
// would move apps in and out of a running rollout. The empty text gives the algorithm's starting
// value unchanged.
TEST(APMRemoteConfigHash, IsSixtyFourBitFnv1a) {
  EXPECT_EQ(APMRemoteConfigStableHash(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(APMRemoteConfigStableHash("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(APMRemoteConfigStableHash("foobar"), 0x85944171f73967e8ull);
}

}  // namespace
