// Audiences inside the measurement core, on a real database under the mock clock: the fetched
// configuration's audiences become the stored filters inside the configuration's transaction, the
// bundling pass evaluates events and user properties and attaches the results (tag 29), and a
// failure of either rolls the whole transaction back.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/apm_analytics.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/messages/testing/measurement_config_for_testing.h"
#include "measurement/model/apm_consent_settings_util.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_remote_config.h"
#include "measurement/model/apm_user_attribute.h"
#include "measurement/storage/apm_persisted_config.h"
#include "platform/net/url_request.h"
#include "platform/sqlite/testing/raw_connection.h"

namespace {

namespace B = apmpb_field::MeasurementBundle;
namespace C = apmpb_field::MeasurementConfig;
namespace L = apmpb_field::AudienceLeafFilterResult;
namespace R = apmpb_field::ResultData;
using platform::Value;
using Words = std::vector<std::int64_t>;

using engine_testing::kAppID;

// NANOSetArray takes a pointer to the list, so callers keep the result in a named local. A braced
// argument such as {parameter} cannot deduce Wrapper, which is why some calls spell the type out
// and those passing a typed vector do not.
template <class Wrapper> platform::ValueList listOf(std::vector<std::shared_ptr<Wrapper>> items) {
  return NANOMessageValues(items);
}

// "level_up" with "level" compared (1 below, 2 above) with 5.
std::shared_ptr<APMPBEventFilter> levelUp(std::int32_t id, std::int32_t comparison) {
  // The message is built from the inside out: the number comparison goes into a parameter filter
  // for "level", and that goes into the event filter's list. The threshold is the string "5",
  // although the events logged below carry an integer level.
  auto number = APMPBNumberFilter::initWithMessageInfo();
  NANOSetInt32(number.get(), apmpb_field::NumberFilter::kComparisonType, comparison);
  NANOSetString(number.get(), apmpb_field::NumberFilter::kComparisonValue, "5");
  auto parameter = APMPBFilter::initWithMessageInfo();
  NANOSetMessage(parameter.get(), apmpb_field::Filter::kNumberFilter, number.get());
  NANOSetString(parameter.get(), apmpb_field::Filter::kParamName, "level");
  auto filter = APMPBEventFilter::initWithMessageInfo();
  NANOSetInt32(filter.get(), apmpb_field::EventFilter::kFilterId, id);
  NANOSetString(filter.get(), apmpb_field::EventFilter::kEventName, "level_up");
  const auto parameters = listOf<APMPBFilter>({parameter});
  NANOSetArray(filter.get(), apmpb_field::EventFilter::kFilters, &parameters);
  return filter;
}

// A filter on the user property "favourite_food". The expression is upper case while the stored
// value is "pizza", and the first test expects a match, so this filter also covers matching that
// ignores case.
std::shared_ptr<APMPBPropertyFilter> favouriteFood(std::int32_t id) {
  auto text = APMPBStringFilter::initWithMessageInfo();
  NANOSetInt32(text.get(), apmpb_field::StringFilter::kMatchType, 2);
  NANOSetString(text.get(), apmpb_field::StringFilter::kExpression, "PIZ");
  auto value = APMPBFilter::initWithMessageInfo();
  NANOSetMessage(value.get(), apmpb_field::Filter::kStringFilter, text.get());
  auto filter = APMPBPropertyFilter::initWithMessageInfo();
  NANOSetInt32(filter.get(), apmpb_field::PropertyFilter::kFilterId, id);
  NANOSetString(filter.get(), apmpb_field::PropertyFilter::kPropertyName, "favourite_food");
  NANOSetMessage(filter.get(), apmpb_field::PropertyFilter::kFilter, value.get());
  return filter;
}

// Event and property filters of one audience share a single numbering, because each identifier is
// a bit position in the same result words. Give every filter of an audience its own identifier, as
// audience 11 does with 0, 1 and 2.
std::shared_ptr<APMPBAudience> audience(std::int32_t id,
                                        std::vector<std::shared_ptr<APMPBEventFilter>> events,
                                        std::vector<std::shared_ptr<APMPBPropertyFilter>> props) {
  auto message = APMPBAudience::initWithMessageInfo();
  NANOSetInt32(message.get(), apmpb_field::Audience::kAudienceId, id);
  const auto e = listOf(events);
  const auto p = listOf(props);
  NANOSetArray(message.get(), apmpb_field::Audience::kEventFilters, &e);
  NANOSetArray(message.get(), apmpb_field::Audience::kPropertyFilters, &p);
  return message;
}

// Serialises a configuration at version 7 to the bytes that storeMeasurementConfig takes, so the
// tests go through decoding as well as storing.
platform::Bytes configWith(std::vector<std::shared_ptr<APMPBAudience>> audiences) {
  auto config = APMPBMeasurementConfig::initWithMessageInfo();
  NANOSetInt64(config.get(), C::kVersion, 7);
  NANOSetString(config.get(), C::kAppId, kAppID);
  const auto values = listOf(audiences);
  NANOSetArray(config.get(), C::kAudiences, &values);
  return *config->protoBuffer();
}

// Audience 11: level_up above 5 (0), level_up below 5 (1), favourite_food begins with "piz" (2).
// Audience 12: level_up below 5 (0). Audience 13: a filter identifier out of range.
platform::Bytes threeAudiences() {
  // With level 7, audience 11 matches filter 0 (7 > 5) and not filter 1 (7 < 5), while audience 12
  // evaluates its only filter without a match. The two event filters of audience 11 therefore
  // always tell "evaluated" from "matched".
  return configWith({audience(11, {levelUp(0, 2), levelUp(1, 1)}, {favouriteFood(2)}),
                     audience(12, {levelUp(0, 1)}, {}), audience(13, {levelUp(10, 2)}, {})});
}

// Fixture that drives the engine through its worker queue and looks at the outcome from three
// sides: the configuration in memory, the queued bundles, and the database file read over a
// separate connection.
class AudiencesTest : public engine_testing::EngineTest {
 protected:
  // Starts analytics, then deletes the raw events that starting up left behind. Without that they
  // could be bundled with the test's own events and upset the exact bundle counts. A failed ASSERT
  // here leaves only this function, not the calling test.
  void start() {
    APMAnalytics::startWithAppID(kAppID, "fa", {});
    env_.runUntilIdle();
    ASSERT_TRUE(core());
    onWorker([&] {
      platform::ErrorPtr error;
      core()->database()->deleteRawEventsWithMaxRowID(std::numeric_limits<std::int64_t>::max(),
                                                      &error);
    });
  }
  // Runs the body on the worker queue, where engine calls such as bundleRawEvents check that they
  // are. The queue is drained before this returns, so bodies can capture the caller's locals by
  // reference and their results can be read on the next line.
  void onWorker(std::function<void()> body) {
    core()->scheduler()->scheduleOnWorkerQueueBlockID("test", std::move(body));
    env_.runUntilIdle();
  }
  // Applies the configuration as a fetch does: in one transaction.
  bool apply(const platform::Bytes& data) {
    bool applied = false;
    onWorker([&] { applied = core()->storeMeasurementConfig(data); });
    return applied;
  }
  // What the configuration in memory decides.
  struct InEffect {
    // Tests compare two of these as a whole, so a field added here joins every before-and-after
    // check. It also has to be added to PrintTo, and to the positional initialiser in the commit
    // test, which depends on the declaration order.
    std::int64_t version = 0, maxEventsPerDay = 0;
    bool oldBlocked = false, newBlocked = false;
    platform::ValueMap defaults;
    std::optional<platform::ValueMap> consentDefaults;
    bool operator==(const InEffect&) const = default;
    friend void PrintTo(const InEffect& e, std::ostream* out) {
      *out << "version " << e.version << ", max events per day " << e.maxEventsPerDay
           << ", blocked old " << e.oldBlocked << " new " << e.newBlocked << ", defaults ";
      PrintTo(Value(e.defaults), out);
      *out << ", in effect ";
      PrintTo(e.consentDefaults ? Value(*e.consentDefaults) : Value(), out);
    }
  };
  // Reads two holders of the consent defaults: the remote configuration itself and
  // APMConsentSettingsUtil. A rejected configuration that had reached just one of them would still
  // show up as a difference.
  InEffect inEffect() {
    const auto remote = core()->remoteConfigInstance();
    InEffect now;
    onWorker([&] {
      now.version = remote->version();
      now.maxEventsPerDay = remote->integerSetting(APMSetting::MaxEventsPerDay);
      now.oldBlocked = remote->isEventBlocklisted("old_blocked");
      now.newBlocked = remote->isEventBlocklisted("new_blocked");
      now.defaults = remote->consentDefaults();
    });
    now.consentDefaults = APMConsentSettingsUtil::defaultSettings();
    return now;
  }
  // Returns -1 when the query yields no stored configuration, which cannot be confused with the
  // versions 3, 7 and 9 used here.
  std::int64_t storedVersion() {
    std::int64_t version = -1;
    onWorker([&] {
      platform::ErrorPtr error;
      const auto stored = core()->database()->queryMeasurementConfigWithError(&error);
      if (stored) version = NANOGetInt64(stored.get(), C::kVersion);
    });
    return version;
  }
  void log(const std::string& name, platform::ValueMap parameters = {}) {
    APMAnalytics::logEventWithName(name, parameters);
    env_.runUntilIdle();
  }
  // Repeats the pass until bundleRawEvents returns false, which it does both when no raw events
  // are left and when its transaction rolls back. A persistent fault therefore ends the loop
  // instead of spinning. The count is of passes that consumed a batch, and a batch dropped after
  // sampling counts too, so tests also look at the queue itself.
  int bundleAll() {
    int made = 0;
    bool more = true;
    while (more) {
      onWorker([&] { more = core()->bundleRawEvents(); });
      made += more ? 1 : 0;
    }
    return made;
  }
  // Empties the queue as it reads it, so a later call returns only bundles made since. A failed
  // query leaves the lambda early and the result is an empty list.
  std::vector<std::shared_ptr<APMPBMeasurementBundle>> takeQueue() {
    std::vector<std::shared_ptr<APMPBMeasurementBundle>> out;
    onWorker([&] {
      platform::ErrorPtr error;
      auto rows = core()->database()->queryBundlesWithCountLimit(1000, 100000000, &error);
      ASSERT_TRUE(rows);
      for (const auto& row : *rows) {
        out.push_back(row.bundle);
        core()->database()->deleteBundlesWithRowIDs({row.rowID}, &error);
      }
    });
    return out;
  }
  // Reads through a connection of its own, so it sees only what the engine has committed. Columns
  // come back joined by "|" and rows by a newline.
  std::string sql(const std::string& query) {
    platform::sqlite::testing::RawConnection raw(APMFilePathForDatabaseName(APMDatabaseFileName));
    return raw.rows(query);
  }
  // Used to install and drop triggers. A trigger belongs to the database file's schema, so one
  // created over this connection also fires for the engine's statements.
  void exec(const std::string& statement) {
    platform::sqlite::testing::RawConnection raw(APMFilePathForDatabaseName(APMDatabaseFileName));
    ASSERT_EQ(raw.exec(statement), 0) << statement;
  }

  // One audience's results as bit words, where bit n stands for filter n: `status` marks the
  // filters that were evaluated and `results` those that matched. `previousResults` stays empty
  // when the bundle carries no previous data, which differs from previous data with no bits set.
  struct Leaf {
    Words status, results;
    std::optional<Words> previousResults;
    bool newAudience = false;
  };
  // A missing field gives an empty vector, so comparing with Words{0} tells an absent word from
  // one that is present and zero.
  static Words words(const NANOMessageBase* data, std::int32_t field) {
    Words out;
    for (const auto& v : NANOGetArray(data, field).value_or(platform::ValueList{}))
      out.push_back(v.asInt());
    return out;
  }
  // Tag 29 of a bundle by audience.
  static std::map<std::int32_t, Leaf> leaves(const APMPBMeasurementBundle& bundle) {
    // A second entry for the same audience would overwrite the first. Looking up an absent
    // audience with [] yields a default Leaf, so check the size or a non-empty field before
    // relying on an expected false or empty value.
    std::map<std::int32_t, Leaf> out;
    for (const auto& v : NANOGetArray(&bundle, B::kAudienceEvaluationResults,
                                      APMPBAudienceLeafFilterResult::classObject())
                             .value_or(platform::ValueList{})) {
      const auto leaf = v.asObjectOf<APMPBAudienceLeafFilterResult>();
      Leaf entry;
      const auto current = NANOGetMessage<APMPBResultData>(leaf.get(), L::kCurrentData);
      entry.status = words(current.get(), R::kStatus);
      entry.results = words(current.get(), R::kResults);
      if (const auto previous = NANOGetMessage<APMPBResultData>(leaf.get(), L::kPreviousData)) {
        entry.previousResults = words(previous.get(), R::kResults);
      }
      entry.newAudience = NANOGetBool(leaf.get(), L::kNewAudience);
      out[NANOGetInt32(leaf.get(), L::kAudienceId)] = entry;
    }
    return out;
  }
};

TEST_F(AudiencesTest, FetchedAudiencesBecomeFiltersAndEveryBundleCarriesTheirResults) {
  start();
  ASSERT_TRUE(apply(threeAudiences()));
  // Audience 13 leaves no row: its only filter has the out-of-range identifier 10. The other two
  // audiences are stored all the same, so one bad filter does not fail the configuration.
  EXPECT_EQ(sql("SELECT audience_id, filter_id, event_name FROM event_filters ORDER BY 1, 2"),
            "11|0|level_up\n11|1|level_up\n12|0|level_up");
  EXPECT_EQ(sql("SELECT audience_id, filter_id, property_name FROM property_filters"),
            "11|2|favourite_food");
  EXPECT_TRUE(reported(6009));
  // The audiences are not part of the stored configuration.
  bool stored = false;
  onWorker([&] { stored = core()->hasStoredMeasurementConfig(); });
  EXPECT_TRUE(stored);
  EXPECT_EQ(core()->remoteConfigInstance()->version(), 7);

  log("level_up", {{Value("level"), Value(std::int64_t{7})}});
  ASSERT_GE(bundleAll(), 1);
  auto bundles = takeQueue();
  ASSERT_EQ(bundles.size(), 1u);
  auto results = leaves(*bundles[0]);
  ASSERT_EQ(results.size(), 2u);
  // Filters 0 and 1 were evaluated, giving status 1 + 2 = 3, and only filter 0 matched, giving
  // results 1. Bit 2 is missing from the status because the user has no favourite_food property
  // yet.
  EXPECT_EQ(results[11].status, Words{3});
  EXPECT_EQ(results[11].results, Words{1});
  EXPECT_TRUE(results[11].newAudience);
  // Status 1 with results 0 means that filter 0 was evaluated and did not match. An audience
  // without a match is still sent.
  EXPECT_EQ(results[12].status, Words{1});
  EXPECT_EQ(results[12].results, Words{0});

  // The property is evaluated at the bundle's time; audience 12 is unchanged.
  // Stored as the properties category stores it; the next event's metadata carries it.
  onWorker([&] {
    const APMUserAttribute property("app", "favourite_food", *APMValue::initWithString("pizza"),
                                    env_.now());
    platform::ErrorPtr error;
    ASSERT_TRUE(core()->database()->updateUserAttribute(&property, &error));
  });
  log("level_up", {{Value("level"), Value(std::int64_t{7})}});
  ASSERT_GE(bundleAll(), 1);
  bundles = takeQueue();
  ASSERT_FALSE(bundles.empty());
  // Only a non-empty queue is required at this step, so the last bundle is the one examined.
  results = leaves(*bundles.back());
  // The property filter now adds bit 2 to both words: status 1 + 2 + 4 = 7 and results 1 + 4 = 5.
  // The previous results are the 1 sent with the first bundle, and the audience no longer counts
  // as new.
  EXPECT_EQ(results[11].status, Words{7});
  EXPECT_EQ(results[11].results, Words{5});
  EXPECT_EQ(results[11].previousResults, Words{1});
  EXPECT_FALSE(results[11].newAudience);
  EXPECT_FALSE(results[12].previousResults);
  EXPECT_FALSE(results[12].newAudience);
}

TEST_F(AudiencesTest, AFailedAudienceUpdateRollsTheWholeConfigurationBack) {
  start();
  // RAISE(ABORT) undoes only the failing statement and leaves the surrounding transaction open, so
  // the rollback checked below has to come from the engine.
  exec("CREATE TRIGGER fail_filters BEFORE INSERT ON event_filters BEGIN SELECT RAISE(ABORT, "
       "'injected'); END");
  clearReports();
  EXPECT_FALSE(apply(threeAudiences()));
  EXPECT_TRUE(reported(6012));
  EXPECT_TRUE(reported(23137));
  // Starts as true, so the expectation holds only if the worker block ran and found nothing
  // stored.
  bool stored = true;
  onWorker([&] { stored = core()->hasStoredMeasurementConfig(); });
  EXPECT_FALSE(stored);
}

// A configuration at `version` with one setting, "analytics_storage" defaulting to `status`
// (1 granted, 2 denied), the event `blocked` on the block list, and `audiences`; with `padding`,
// one more setting of that many bytes.
platform::Bytes configAt(std::int64_t version, const std::string& maxEventsPerDay,
                         std::int32_t status, const std::string& blocked,
                         std::vector<std::shared_ptr<APMPBAudience>> audiences,
                         std::size_t padding = 0) {
  // Setting values travel as strings; "300" here is what integerSetting later returns as 300.
  std::vector<std::pair<std::string, std::string>> settings{
      {"measurement.upload.max_events_per_day", maxEventsPerDay}};
  if (padding > 0) settings.emplace_back("measurement.test.padding", std::string(padding, 'p'));
  auto config = measurementConfigWithSettings(kAppID, version, settings);
  auto entry = APMPBConsentDefaultEntry::initWithMessageInfo();
  // Consent type 2 is the one that appears as "analytics_storage" in the defaults the tests
  // compare.
  NANOSetInt32(entry.get(), apmpb_field::ConsentDefaultEntry::kConsentType, 2);
  NANOSetInt32(entry.get(), apmpb_field::ConsentDefaultEntry::kConsentStatus, status);
  auto consent = APMPBConsentConfig::initWithMessageInfo();
  const auto entries = listOf<APMPBConsentDefaultEntry>({entry});
  NANOSetArray(consent.get(), apmpb_field::ConsentConfig::kDefaults, &entries);
  NANOSetMessage(config.get(), C::kConsentConfig, consent.get());
  auto event = APMPBEventConfig::initWithMessageInfo();
  NANOSetString(event.get(), apmpb_field::EventConfig::kEventName, blocked);
  NANOSetBool(event.get(), apmpb_field::EventConfig::kBlocklisted, true);
  const auto events = listOf<APMPBEventConfig>({event});
  NANOSetArray(config.get(), C::kEventConfig, &events);
  const auto values = listOf(audiences);
  NANOSetArray(config.get(), C::kAudiences, &values);
  return *config->protoBuffer();
}

TEST_F(AudiencesTest, AfterAFailedAudienceUpdateTheOldConfigurationStaysInEffect) {
  start();
  // No audiences in this first configuration. The checks that follow prove it took effect, since
  // otherwise the final comparison could pass on two sets of built-in defaults.
  ASSERT_TRUE(apply(configAt(3, "300", 2, "old_blocked", {})));
  const auto before = inEffect();
  ASSERT_EQ(before.version, 3);
  ASSERT_EQ(before.maxEventsPerDay, 300);
  ASSERT_TRUE(before.oldBlocked);
  const platform::ValueMap denied{{Value("analytics_storage"), Value("denied")}};
  ASSERT_EQ(before.defaults, denied);
  ASSERT_EQ(before.consentDefaults, denied);

  exec("CREATE TRIGGER fail_filters BEFORE INSERT ON event_filters BEGIN SELECT RAISE(ABORT, "
       "'injected'); END");
  clearReports();
  // Every compared value differs from version 3: the version, the daily limit, the blocked event
  // and the consent status. A single one leaking from the failed update breaks the equality. The
  // audience is needed too, because without an insert into event_filters the trigger would not
  // fire.
  EXPECT_FALSE(apply(configAt(9, "900", 1, "new_blocked", {audience(12, {levelUp(0, 1)}, {})})));
  EXPECT_TRUE(reported(23137));

  EXPECT_EQ(inEffect(), before);
  // The stored copy is the old one too, so a restart reads the same.
  EXPECT_EQ(storedVersion(), 3);
}

TEST_F(AudiencesTest, AConfigurationWhoseCommitFailsIsNotInEffectAndTheNextFetchAppliesIt) {
  start();
  ASSERT_TRUE(apply(configAt(3, "300", 2, "old_blocked", {audience(12, {levelUp(0, 1)}, {})})));
  const auto before = inEffect();
  ASSERT_EQ(before.version, 3);
  ASSERT_EQ(before.maxEventsPerDay, 300);
  const platform::ValueMap denied{{Value("analytics_storage"), Value("denied")}};
  ASSERT_EQ(before.consentDefaults, denied);
  const std::string filters = "SELECT audience_id, filter_id FROM event_filters ORDER BY 1, 2";
  ASSERT_EQ(sql(filters), "12|0");

  // Everything of version 9 differs, and its padding needs pages the file does not have: every
  // statement of the transaction works in the page cache, and the commit finds the disk full.
  const auto next = configAt(9, "900", 1, "new_blocked",
                             {audience(11, {levelUp(0, 2), levelUp(1, 1)}, {})}, 256 * 1024);
  auto answer = std::make_shared<platform::HTTPURLResponse>();
  answer->statusCode = 200;
  answer->headers.set("ETag", "\"v9\"");
  // Goes through the fetch completion handler instead of storeMeasurementConfig, because that is
  // where the ETag of the answer comes in. Waiting for the monitor's queue lets pending reports
  // arrive before they are checked.
  const auto fetched = [&] {
    onWorker([&] { core()->networkRemoteConfigFetchCompletionHandler(answer, next, nullptr); });
    APMProcessMonitor()->waitForMonitorQueue();
  };
  clearReports();
  // The disk is full for this one fetch only. The reads that follow and the second attempt run
  // with room again.
  fastDisk_.fullMainFiles = true;
  fetched();
  fastDisk_.fullMainFiles = false;
  EXPECT_TRUE(reported(12056));
  // None of these codes may appear: together with 12056 this pins the failure to the commit and
  // not to an earlier step of the update.
  for (const std::int64_t refusal : {23135, 23136, 23137, 23138, 29005})
    EXPECT_FALSE(reported(refusal)) << refusal;

  EXPECT_EQ(inEffect(), before);
  EXPECT_EQ(sql(filters), "12|0");
  EXPECT_EQ(storedVersion(), 3);
  // The ETag must not outlive the rollback. If it were kept, a conditional request could be
  // answered as not modified and version 9 would not be delivered again.
  EXPECT_FALSE(APMPersistedConfig::sharedInstance()->configServerETag());

  // With room again the same answer is stored and takes effect.
  fetched();
  const platform::ValueMap granted{{Value("analytics_storage"), Value("granted")}};
  EXPECT_EQ(inEffect(), (InEffect{9, 900, false, true, granted, granted}));
  // Audience 12 is gone: the audiences of a new configuration replace the stored set and are not
  // merged into it.
  EXPECT_EQ(sql(filters), "11|0\n11|1");
  EXPECT_EQ(storedVersion(), 9);
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->configServerETag(), "\"v9\"");
}

TEST_F(AudiencesTest, AnAudienceFailureRollsTheWholeBundlingPassBack) {
  start();
  ASSERT_TRUE(apply(threeAudiences()));
  log("level_up", {{Value("level"), Value(std::int64_t{7})}});
  // Snapshots of what a pass changes: it deletes raw events and raises lifetime counts. The
  // ASSERT_NE below makes sure there is something to roll back.
  const std::string rawBefore = sql("SELECT COUNT(*) FROM raw_events");
  const std::string aggregatesBefore = sql("SELECT name, lifetime_count FROM events ORDER BY 1");
  ASSERT_NE(rawBefore, "0");
  // The pass writes an event's aggregates before it evaluates the audience filters, so when this
  // insert fails there are already changes in the open transaction that must be undone.
  exec("CREATE TRIGGER fail_results BEFORE INSERT ON audience_filter_values BEGIN SELECT "
       "RAISE(ABORT, 'injected'); END");
  clearReports();
  // The first pass fails and returns false, which ends the loop with no batch consumed.
  EXPECT_EQ(bundleAll(), 0);
  EXPECT_TRUE(reported(6003));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM raw_events"), rawBefore);
  // A count left raised here would be raised again when the batch is retried, so the event would
  // be counted twice.
  EXPECT_EQ(sql("SELECT name, lifetime_count FROM events ORDER BY 1"), aggregatesBefore);
  // Two separate counts joined as text: "00" means that the queue and the stored audience results
  // are both empty.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM queue") + sql("SELECT COUNT(*) FROM audience_filter_values"),
            "00");
  // Once the fault is gone the same batch goes out, evaluated once.
  exec("DROP TRIGGER fail_results");
  ASSERT_GE(bundleAll(), 1);
  const auto bundles = takeQueue();
  ASSERT_EQ(bundles.size(), 1u);
  // The same value as for a batch that never failed: level 7 matches filter 0 alone, which is bit
  // 0.
  EXPECT_EQ(leaves(*bundles[0])[11].results, Words{1});
}

}  // namespace
