// The audience evaluator on a real database file under the mock clock: definitions and their
// validation, pruning, evaluation of events and user properties, results handed out for bundles,
// session-start clearing, the timestamp caches, stored rows that cannot be trusted, and database
// failures injected with triggers.
#include "measurement/audiences/apm_audience.h"
#include "measurement/messages/testing/measurement_config_for_testing.h"

#include <algorithm>
#include <thread>

#include "measurement/audiences/apm_audience_validation.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_event_aggregates.h"
#include "measurement/model/apm_remote_config.h"
#include "measurement/model/apm_user_attribute.h"
#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_persisted_config.h"
#include "measurement/storage/storage_test_support.h"
#include "measurement/storage/testing/sqlite_fault_vfs.h"
#include "platform/core/assertion.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/sqlite/testing/raw_connection.h"

namespace {

using platform::Value;
using Words = std::vector<std::uint64_t>;
namespace AudienceField = apmpb_field::Audience;
namespace EventFilterField = apmpb_field::EventFilter;
namespace PropertyFilterField = apmpb_field::PropertyFilter;
namespace FilterField = apmpb_field::Filter;
namespace StringField = apmpb_field::StringFilter;
namespace NumberField = apmpb_field::NumberFilter;
namespace ResultField = apmpb_field::ResultData;
namespace LeafField = apmpb_field::AudienceLeafFilterResult;
namespace DynamicField = apmpb_field::DynamicFilterResultTimestamp;
namespace SequenceField = apmpb_field::SequenceFilterResultTimestamp;
namespace UserAttributeField = apmpb_field::UserAttribute;

constexpr const char* kAppID = "1:123:ios:abc";
// The clock starts here, and logEvent and setProperty use the same value as their default time.
// Events logged without a time therefore fall in the same second, so tests that care about
// timestamps pass their own.
constexpr double kNow = 1'700'000'000;

// --- Message builders ---

std::shared_ptr<APMPBNumberFilter> numberOf(std::int32_t type, std::optional<std::string> operand,
                                            bool asFloat = false) {
  // The type is stored unchecked, so the validation cases can build filters with 0 or 7, which are
  // refused. In the evaluation tests type 2 means greater than and type 1 the opposite: against
  // operand 5, the value 1 fails type 2 and passes type 1.
  auto filter = APMPBNumberFilter::initWithMessageInfo();
  NANOSetInt32(filter.get(), NumberField::kComparisonType, type);
  // The operand travels as text even for numeric comparisons. Without one the field stays unset.
  if (operand) NANOSetString(filter.get(), NumberField::kComparisonValue, *operand);
  if (asFloat) NANOSetBool(filter.get(), NumberField::kMatchAsFloat, true);
  return filter;
}

// Match type 2 is the prefix match that pizPrefix relies on, and "PIZ" matches "Pizza" because no
// case option is set here. Type 0 is what the validation cases use to get a refusal.
std::shared_ptr<APMPBStringFilter> textFilter(std::int32_t match, std::string expression) {
  auto filter = APMPBStringFilter::initWithMessageInfo();
  NANOSetInt32(filter.get(), StringField::kMatchType, match);
  NANOSetString(filter.get(), StringField::kExpression, expression);
  return filter;
}

// Accepts both kinds of filter, or neither, because validation demands exactly one and the tests
// must be able to break that rule. Property filters leave the parameter out, while event parameter
// filters are refused without it.
std::shared_ptr<APMPBFilter> valueFilter(std::shared_ptr<APMPBNumberFilter> numeric,
                                         std::shared_ptr<APMPBStringFilter> string,
                                         std::optional<std::string> parameter = std::nullopt) {
  auto filter = APMPBFilter::initWithMessageInfo();
  if (numeric) NANOSetMessage(filter.get(), FilterField::kNumberFilter, numeric.get());
  if (string) NANOSetMessage(filter.get(), FilterField::kStringFilter, string.get());
  if (parameter) NANOSetString(filter.get(), FilterField::kParamName, *parameter);
  return filter;
}

// The tests fill this by position, so the order of the fields matters: {false, false, true} means
// session-scoped alone. Reordering them would still compile and would quietly change which kind of
// filter a test builds.
struct Flags {
  bool dynamic = false;
  bool sequence = false;
  bool sessionScoped = false;
};

// Absent optionals leave their fields unset, which differs from setting an empty value. The
// validation cases need both forms, for instance a missing event name and an empty one.
std::shared_ptr<APMPBEventFilter>
eventFilter(std::optional<std::int32_t> id, std::optional<std::string> name,
            std::vector<std::shared_ptr<APMPBFilter>> parameters = {},
            std::shared_ptr<APMPBNumberFilter> count = nullptr, Flags flags = {}) {
  auto filter = APMPBEventFilter::initWithMessageInfo();
  if (id) NANOSetInt32(filter.get(), EventFilterField::kFilterId, *id);
  if (name) NANOSetString(filter.get(), EventFilterField::kEventName, *name);
  // An empty list leaves the array field unset instead of storing an array without elements.
  if (!parameters.empty()) {
    const auto values = NANOMessageValues(parameters);
    NANOSetArray(filter.get(), EventFilterField::kFilters, &values);
  }
  if (count) NANOSetMessage(filter.get(), EventFilterField::kEventCountFilter, count.get());
  // Flags are written only when true, so an ordinary filter carries no flag fields at all and is
  // read back through their defaults.
  if (flags.dynamic) NANOSetBool(filter.get(), EventFilterField::kDynamic, true);
  if (flags.sequence) NANOSetBool(filter.get(), EventFilterField::kSequence, true);
  if (flags.sessionScoped) NANOSetBool(filter.get(), EventFilterField::kSessionScoped, true);
  return filter;
}

// Works like eventFilter but takes a single value filter. A null value leaves the field unset,
// which is how the "has no filter" case is made.
std::shared_ptr<APMPBPropertyFilter> propertyFilter(std::optional<std::int32_t> id,
                                                    std::optional<std::string> name,
                                                    std::shared_ptr<APMPBFilter> value,
                                                    Flags flags = {}) {
  auto filter = APMPBPropertyFilter::initWithMessageInfo();
  if (id) NANOSetInt32(filter.get(), PropertyFilterField::kFilterId, *id);
  if (name) NANOSetString(filter.get(), PropertyFilterField::kPropertyName, *name);
  if (value) NANOSetMessage(filter.get(), PropertyFilterField::kFilter, value.get());
  if (flags.dynamic) NANOSetBool(filter.get(), PropertyFilterField::kDynamic, true);
  if (flags.sequence) NANOSetBool(filter.get(), PropertyFilterField::kSequence, true);
  if (flags.sessionScoped) NANOSetBool(filter.get(), PropertyFilterField::kSessionScoped, true);
  return filter;
}

std::shared_ptr<APMPBAudience>
audience(std::optional<std::int32_t> id, std::vector<std::shared_ptr<APMPBEventFilter>> events,
         std::vector<std::shared_ptr<APMPBPropertyFilter>> properties = {}) {
  auto message = APMPBAudience::initWithMessageInfo();
  if (id) NANOSetInt32(message.get(), AudienceField::kAudienceId, *id);
  // With both lists empty neither array is set, and validation then answers that the filter arrays
  // are missing.
  if (!events.empty()) {
    const auto values = NANOMessageValues(events);
    NANOSetArray(message.get(), AudienceField::kEventFilters, &values);
  }
  if (!properties.empty()) {
    const auto values = NANOMessageValues(properties);
    NANOSetArray(message.get(), AudienceField::kPropertyFilters, &values);
  }
  return message;
}

// A parameter filter "v" > 5.
std::shared_ptr<APMPBFilter> vAbove5() {
  return valueFilter(numberOf(2, "5"), nullptr, "v");
}
// A property value filter: begins with "piz", any case.
std::shared_ptr<APMPBFilter> pizPrefix() {
  return valueFilter(nullptr, textFilter(2, "PIZ"));
}

// Encodes a result the way the database stores it. Filter n owns bit n % 64 of word n / 64: the
// status bit says it was evaluated, the results bit that it was true. The two lists may differ in
// length, which the test of untrustworthy rows makes use of.
platform::Bytes resultData(const Words& status, const Words& results) {
  auto data = APMPBResultData::initWithMessageInfo();
  platform::ValueList s, r;
  // Values hold signed integers, so the words are cast on the way in and cast back in words(). A
  // word with its top bit set survives the round trip.
  for (auto w : status)
    s.emplace_back(static_cast<std::int64_t>(w));
  for (auto w : results)
    r.emplace_back(static_cast<std::int64_t>(w));
  NANOSetArray(data.get(), ResultField::kStatus, &s);
  NANOSetArray(data.get(), ResultField::kResults, &r);
  return *data->protoBuffer();
}

// A missing field reads as an empty list, so a comparison with Words{} cannot tell an unset array
// from an empty one.
Words words(const NANOMessageBase* data, std::int32_t field) {
  Words out;
  for (const auto& v : NANOGetArray(data, field).value_or(platform::ValueList{}))
    out.push_back(static_cast<std::uint64_t>(v.asInt()));
  return out;
}

// Builds the evaluator over a database file and gives the tests two ways in: calls through the
// evaluator, and raw SQL on the same file. Checking through SQL keeps the expectations independent
// of the code under test.
class APMAudienceTest : public apm_testing::StorageTest {
 protected:
  APMAudienceTest() {
    // Set before the database object is created, so it is already in force when that object starts
    // its work.
    fastDisk_.skipSync = true;
    config_ = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
    database_ = APMDatabase::initWithDatabaseName(APMDatabaseFileName, config_, nullptr);
    audience_ = APMAudience::initWithDatabase(database_);
  }
  // The current remote configuration is global, so it has to be dropped here or the next test
  // would run under this test's limits. Pending work is then run while the members still exist,
  // since they are destroyed only after this body ends.
  ~APMAudienceTest() override {
    APMRemoteConfig::setCurrent(nullptr);
    env_.runUntilIdle();
  }

  // Settings go in through the global current configuration because validation and updates take no
  // settings argument. A failed assertion returns from this helper only; the test itself carries
  // on.
  void useSettings(const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto config = measurementConfigWithSettings(kAppID, std::nullopt, pairs);
    auto remote = APMRemoteConfig::initWithAppID(kAppID, database_, config_, nullptr);
    ASSERT_TRUE(remote && remote->updateMeasurementConfig(config));
    APMRemoteConfig::setCurrent(remote);
  }

  // (level, code) of every report since the last call.
  std::vector<std::pair<std::int64_t, std::int64_t>> codes() {
    // Reports arrive through the monitor's own queue. Without the wait a report caused by the
    // previous call could still be on its way and be missed.
    monitor()->waitForMonitorQueue();
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& r : reports())
      out.emplace_back(r.level, r.code);
    // Reading consumes the reports, so the next call starts from an empty list. To check several
    // codes from one step, call this once and search the copy.
    clearReports();
    return out;
  }
  // Goes through codes() and so discards everything collected so far, whether or not the pair is
  // found. Two saw() calls in a row cannot both match reports from the same step.
  bool saw(std::int64_t level, std::int64_t code) {
    const auto all = codes();
    return std::find(all.begin(), all.end(), std::make_pair(level, code)) != all.end();
  }
  // Unlike codes(), this leaves the reports in place and ignores their level. Callers clear the
  // reports first, so that the count covers one step.
  std::int64_t countOf(std::int64_t code) {
    monitor()->waitForMonitorQueue();
    std::int64_t n = 0;
    for (const auto& r : reports())
      n += r.code == code ? 1 : 0;
    return n;
  }

  bool update(std::vector<std::shared_ptr<APMPBAudience>> audiences) {
    return audience_->updateAudiences(audiences);
  }
  bool logEvent(const std::string& name, platform::ValueMap parameters = {}, double at = kNow,
                std::shared_ptr<APMAudienceTimestampsCache> cache = nullptr) {
    // Fresh aggregates are built on every call, so logging an event twice does not raise these
    // numbers. The evaluation tests use no event count filter and do not depend on them.
    auto aggregates = APMEventAggregates::initWithName(name, 1, 1, 1, at);
    return audience_->evaluateFiltersForEventName(name, parameters, aggregates.get(), at, cache);
  }
  // Passes no timestamp cache, so the property tests look at status and result bits and not at
  // evaluation times.
  bool setProperty(const std::string& name, const std::string& value, double at = kNow) {
    auto property =
        APMUserAttribute::initWithOrigin("app", name, *APMValue::initWithString(value), at);
    return audience_->evaluateFiltersForUserProperty(*property, nullptr, at);
  }
  // Reads through the database object, not the evaluator. The error is dropped; callers look only
  // at whether a result came back.
  std::shared_ptr<APMFilterResult> stored(std::int32_t audienceID) {
    platform::ErrorPtr error;
    return database_->filterResultForAudienceID(audienceID, &error);
  }
  // Status and results words of the audience's current result; empty lists when none.
  std::pair<Words, Words> bits(std::int32_t audienceID) {
    const auto result = stored(audienceID);
    if (!result) return {};
    const auto data = APMPBResultData::initWithBuffer(result->currentResults());
    return {words(data.get(), ResultField::kStatus), words(data.get(), ResultField::kResults)};
  }
  // Asking for a bundle changes state: results handed out once count as unchanged next time. Two
  // calls in a row therefore give different leaves, and several tests depend on that. The check is
  // an EXPECT because an ASSERT cannot be used in a function that returns a value.
  APMAudience::LeafResults bundle() {
    std::optional<APMAudience::LeafResults> out;
    EXPECT_TRUE(audience_->resultsForBundling(&out));
    return out.value_or(APMAudience::LeafResults{});
  }
  // Opens a second connection, so it sees what has been committed to the file and not what the
  // evaluator may hold in memory. Columns are joined with a bar and rows with a line break.
  std::string sql(const std::string& query) {
    platform::sqlite::testing::RawConnection raw(APMFilePathForDatabaseName(APMDatabaseFileName));
    return raw.rows(query);
  }
  void exec(const std::string& statement) {
    platform::sqlite::testing::RawConnection raw(APMFilePathForDatabaseName(APMDatabaseFileName));
    ASSERT_EQ(raw.exec(statement), 0) << statement;
  }
  // Every write of an audience result fails from now on.
  void failResultWrites() {
    // The trigger is stored in the database file, so it also acts on the connection the evaluator
    // uses. Reads go on working, which lets a test separate a failed write from a failed read.
    exec("CREATE TRIGGER fail_results BEFORE INSERT ON audience_filter_values BEGIN SELECT "
         "RAISE(ABORT, 'injected'); END");
    // A result may be written as a new row or as a change to an existing one, so both statements
    // need a trigger.
    exec("CREATE TRIGGER fail_results_update BEFORE UPDATE ON audience_filter_values BEGIN "
         "SELECT RAISE(ABORT, 'injected'); END");
  }

  // Members are destroyed in reverse order, so the disk layer and the environment outlive the
  // configuration, the database and the evaluator that are built on them.
  apm_testing::SqliteFaultVfs fastDisk_;
  platform::TestEnvironment env_{kNow};
  std::shared_ptr<APMPersistedConfig> config_;
  std::shared_ptr<APMDatabase> database_;
  std::shared_ptr<APMAudience> audience_;
};

// --- Definitions ---

TEST_F(APMAudienceTest, EveryValidationRuleRefusesWithItsCodeAndText) {
  std::vector<std::shared_ptr<APMPBEventFilter>> eleven;
  // The identifiers run 0 to 9 and then 0 again, so the eleventh filter is also a duplicate. The
  // expected text is the one about the count, which shows that the count is checked before the
  // single filters.
  for (int i = 0; i <= 10; ++i)
    eleven.push_back(eventFilter(i % 10, "e" + std::to_string(i)));
  // Each of these filters is valid by itself, so the refusal can come only from their number.
  std::vector<std::shared_ptr<APMPBFilter>> params26(26, vAbove5());
  // Makes a new filter with identifier 3 on each call. Two of them in one audience collide, and so
  // does one beside a property filter numbered 3, because event and property filters share one
  // range of identifiers within an audience.
  const auto ok = [] { return eventFilter(3, "e"); };
  struct Case {
    const char* name;
    std::shared_ptr<APMPBAudience> audience;
    // The error code follows the part that was refused: 9 for the audience itself, 10 for an event
    // filter and 11 for a property filter.
    std::int64_t code;  // 0: valid
    const char* text;
  };
  // The number in a name is that of the rule, and a word after it separates different ways of
  // breaking the same rule. The valid row mixes both kinds of filter, a parameter filter and a
  // count filter, so a rule that became too strict would show up there.
  const std::vector<Case> cases = {
      {"valid",
       audience(1, {ok(), eventFilter(9, "f", {vAbove5()}, numberOf(1, "3"))},
                {propertyFilter(0, "p", pizPrefix())}),
       0, ""},
      {"1", audience(std::nullopt, {ok()}), 9, "Missing audience ID"},
      {"2", audience(-1, {ok()}), 9, "Audience ID is negative"},
      {"3", audience(5, {ok()}), 9, "Duplicate audience ID"},
      {"4", audience(1, {}), 9, "Audience missing filters arrays"},
      {"5", audience(1, eleven), 9, "Audience filter count out of range"},
      {"6 missing", audience(1, {eventFilter(0, std::nullopt)}), 10,
       "Event filter missing event name"},
      {"6 empty", audience(1, {eventFilter(0, "")}), 10, "Event filter missing event name"},
      {"7", audience(1, {eventFilter(std::nullopt, "e")}), 10, "Missing event filter ID"},
      {"8 high", audience(1, {eventFilter(10, "e")}), 10, "Event filter ID is out of range"},
      {"8 negative", audience(1, {eventFilter(-1, "e")}), 10, "Event filter ID is out of range"},
      {"9", audience(1, {ok(), ok()}), 10, "Duplicate event filter ID"},
      {"10", audience(1, {eventFilter(0, "e", {}, numberOf(2, "1", true))}), 10,
       "Event filter has float event count filter"},
      {"11", audience(1, {eventFilter(0, "e", {}, numberOf(0, "1"))}), 10,
       "Event filter has invalid event count filter"},
      {"12", audience(1, {eventFilter(0, "e", params26)}), 10,
       "Event filter parameters filters count out of range"},
      {"13", audience(1, {eventFilter(0, "e", {valueFilter(numberOf(2, "5"), nullptr)})}), 10,
       "Event filter missing parameter name"},
      {"14 both",
       audience(1, {eventFilter(0, "e", {valueFilter(numberOf(2, "5"), textFilter(2, "a"), "v")})}),
       10, "Event filter must have exactly one of number or string filter"},
      {"14 neither", audience(1, {eventFilter(0, "e", {valueFilter(nullptr, nullptr, "v")})}), 10,
       "Event filter must have exactly one of number or string filter"},
      {"15", audience(1, {eventFilter(0, "e", {valueFilter(numberOf(7, "5"), nullptr, "v")})}), 10,
       "Event filter has invalid number filter"},
      {"16", audience(1, {eventFilter(0, "e", {valueFilter(nullptr, textFilter(0, "a"), "v")})}),
       10, "Event filter has invalid string filter"},
      {"17", audience(1, {ok()}, {propertyFilter(0, "", pizPrefix())}), 11,
       "Property filter missing property name"},
      {"18", audience(1, {ok()}, {propertyFilter(std::nullopt, "p", pizPrefix())}), 11,
       "Missing property filter ID"},
      {"19", audience(1, {ok()}, {propertyFilter(10, "p", pizPrefix())}), 11,
       "Property filter ID is out of range"},
      {"20", audience(1, {ok()}, {propertyFilter(3, "p", pizPrefix())}), 11,
       "Duplicate property filter ID"},
      {"21", audience(1, {ok()}, {propertyFilter(0, "p", nullptr)}), 11,
       "Property filter has no filter"},
      {"22", audience(1, {ok()}, {propertyFilter(0, "p", valueFilter(nullptr, nullptr))}), 11,
       "Property filter must have exactly one of number or string filter"},
      {"23", audience(1, {ok()}, {propertyFilter(0, "p", valueFilter(numberOf(7, "1"), nullptr))}),
       11, "Property filter must have exactly one of number or string filter"},
      {"24",
       audience(1, {ok()}, {propertyFilter(0, "p", valueFilter(nullptr, textFilter(0, "a")))}), 11,
       "Property filter has invalid string filter"},
  };
  // Stands for the audiences already accepted from the same configuration. Only the duplicate row
  // uses identifier 5; the others use 1, -1 or none and cannot collide with it.
  const std::set<std::int32_t> accepted{5};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ErrorPtr error;
    const bool valid = APMIsValidAudienceProto(*c.audience, accepted, &error);
    EXPECT_EQ(valid, c.code == 0);
    if (c.code != 0) {
      // The error is dereferenced below, so a missing one has to stop the test here.
      ASSERT_TRUE(error);
      EXPECT_EQ(error->domain, "com.ziriza.duz.measurement.ErrorDomain");
      EXPECT_EQ(error->code, c.code);
      EXPECT_EQ(error->localizedDescription(), c.text);
    }
  }
}

TEST_F(APMAudienceTest, LimitsOutsideTheirRangeGiveTheDefaultAndTooManyAudiencesChangeNothing) {
  // Ten filters pass and eleven fail under the default limit, which an out-of-range setting keeps.
  for (const char* setting : {"", "101", "-1", "abc"}) {
    SCOPED_TRACE(setting);
    if (*setting) {
      useSettings({{"measurement.audience.filter_max_count_per_audience", setting},
                   {"measurement.audience.max_count", setting}});
    }
    std::vector<std::shared_ptr<APMPBEventFilter>> ten, eleven;
    for (int i = 0; i < 10; ++i)
      ten.push_back(eventFilter(i, "e"));
    eleven = ten;
    // Adding identifier 10 keeps the identifiers distinct, so a duplicate cannot be the reason for
    // the refusal.
    eleven.push_back(eventFilter(10, "e"));
    platform::ErrorPtr error;
    EXPECT_TRUE(APMIsValidAudienceProto(*audience(1, ten), {}, &error));
    EXPECT_FALSE(APMIsValidAudienceProto(*audience(1, eleven), {}, &error));
  }
  // An in-range setting is used as given.
  useSettings({{"measurement.audience.filter_max_count_per_audience", "11"}});
  std::vector<std::shared_ptr<APMPBEventFilter>> eleven;
  for (int i = 0; i <= 10; ++i)
    eleven.push_back(eventFilter(i, "e"));
  platform::ErrorPtr error;
  // Identifier 10 is refused under the default limit and accepted here. The one setting bounds
  // both the number of filters and their identifiers, so a limit of 11 allows 0 to 10.
  EXPECT_TRUE(APMIsValidAudienceProto(*audience(1, eleven), {}, &error));

  // 101 audiences under the default count limit (a setting of 501 is out of range): nothing
  // replaced, 6008 with the count, YES.
  useSettings({{"measurement.audience.max_count", "501"}});
  // This audience is the witness: if the oversized list below were even partly applied, its row
  // would be gone or have company.
  ASSERT_TRUE(update({audience(7, {eventFilter(0, "kept")})}));
  std::vector<std::shared_ptr<APMPBAudience>> many;
  // The identifiers 100 to 200 are distinct and each audience is valid, so their number is the
  // only reason to turn the list down.
  for (int i = 0; i < 101; ++i)
    many.push_back(audience(100 + i, {eventFilter(0, "new")}));
  clearReports();
  // Too many audiences is reported but does not count as a failure, so the caller still gets true.
  EXPECT_TRUE(update(many));
  monitor()->waitForMonitorQueue();
  const auto all = reports();
  const auto found = std::find_if(all.begin(), all.end(), [](auto& r) { return r.code == 6008; });
  ASSERT_NE(found, all.end());
  EXPECT_EQ(found->level, 2);
  ASSERT_EQ(found->contexts.size(), 1u);
  // The context must be the integer value 101, not a text form of it.
  EXPECT_EQ(found->contexts[0], Value(std::int64_t{101}));
  // One unchanged row shows that the old filters were not deleted and none of the new ones were
  // inserted.
  EXPECT_EQ(sql("SELECT audience_id, event_name FROM event_filters"), "7|kept");
}

TEST_F(APMAudienceTest, AnUpdateStoresValidAudiencesUnderInternalNamesAndReplacesTheOldFilters) {
  // Gives the next update something to replace, with one filter of each kind, so that leftovers in
  // either table would show in the queries below.
  ASSERT_TRUE(
      update({audience(99, {eventFilter(0, "old")}, {propertyFilter(1, "p", pizPrefix())})}));
  // Both public names have an internal form: the event becomes _f and the parameter _pv. Stored
  // rows are looked up under the internal names, so a filter kept under the public one would not
  // be found.
  const auto withParameter = eventFilter(
      0, "first_open", {valueFilter(nullptr, textFilter(5, "x"), "previous_app_version")});
  // Two of the five audiences are refused, yet the update succeeds. A refused audience does not
  // use up its identifier: the first 12 fails on filter 10, and the next 12 is still accepted.
  ASSERT_TRUE(update({
      audience(11, {withParameter, eventFilter(1, "level_up")},
               {propertyFilter(2, "favourite_food", pizPrefix(), {true, false, true})}),
      audience(12, {eventFilter(10, "bad")}),  // invalid: skipped with 6009
      audience(12, {eventFilter(0, "level_up", {}, nullptr, {false, true, false})}),
      audience(11, {eventFilter(0, "dup")}),  // the second 11 is refused
  }));
  EXPECT_EQ(sql("SELECT audience_id, filter_id, event_name, session_scoped FROM event_filters "
                "ORDER BY audience_id, filter_id"),
            "11|0|_f|0\n11|1|level_up|0\n12|0|level_up|0");
  // Session scope has a column of its own, so it can be checked here without decoding the stored
  // filter.
  EXPECT_EQ(sql("SELECT audience_id, filter_id, property_name, session_scoped FROM "
                "property_filters"),
            "11|2|favourite_food|1");
  // The stored blob carries the internal names too, and the flags read back from it.
  platform::ErrorPtr error;
  const auto rows = database_->eventFiltersForEventName("_f", &error);
  ASSERT_TRUE(rows && rows->size() == 1);
  const auto blob = APMPBEventFilter::initWithBuffer(rows->front()->data());
  // The name is stored twice, in the column used for the lookup and inside the encoded filter.
  // Both have to be translated, or the two would disagree about the event.
  EXPECT_EQ(NANOGetString(blob.get(), EventFilterField::kEventName), "_f");
  const auto parameter =
      NANOGetArray(blob.get(), EventFilterField::kFilters, APMPBFilter::classObject())
          ->front()
          .asObjectOf<APMPBFilter>();
  EXPECT_EQ(NANOGetString(parameter.get(), FilterField::kParamName), "_pv");
  const auto sequence = database_->eventFiltersForEventName("level_up", &error);
  ASSERT_TRUE(sequence);
  // Two audiences listen for level_up, 11 with a plain filter and 12 with a sequence filter, so
  // exactly one of the rows may carry the flag.
  EXPECT_EQ(
      std::count_if(sequence->begin(), sequence->end(), [](auto& f) { return f->isSequence(); }),
      1);
  const auto all = codes();
  EXPECT_EQ(std::count(all.begin(), all.end(), std::make_pair(std::int64_t{2}, std::int64_t{6009})),
            2);

  // An empty list leaves no filters.
  ASSERT_TRUE(update({}));
  // Each query returns "0", and the two answers are joined into "00".
  EXPECT_EQ(sql("SELECT COUNT(*) FROM event_filters") +
                sql("SELECT COUNT(*) FROM property_filters"),
            "00");
}

TEST_F(APMAudienceTest, StoredResultsArePrunedOnlyOverTheLimitAndOnlyWhenStale) {
  // Writes results straight to the database for audiences 1000 upwards, whether or not a
  // configuration knows them. That is how stale rows come about here.
  const auto storeResults = [&](int count) {
    APMDatabase::FilterResults results;
    for (int i = 0; i < count; ++i)
      results.push_back(APMFilterResult::initWithAudienceID(1000 + i, resultData({1}, {1}), {}));
    platform::ErrorPtr error;
    ASSERT_TRUE(database_->updateFilterResults(results, &error));
  };
  // The previous configuration knows 1000; the new one knows 1001.
  ASSERT_TRUE(update({audience(1000, {eventFilter(0, "e")})}));
  storeResults(150);
  // 149 of the 150 rows belong to no configuration, old or new, and still stay. Being stale is not
  // enough while the table is below the limit.
  ASSERT_TRUE(update({audience(1001, {eventFilter(0, "e")})}));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM audience_filter_values"), "150");

  exec("DELETE FROM audience_filter_values");
  // Resets the known configuration to audience 1000, since the previous step left 1001 in place.
  ASSERT_TRUE(update({audience(1000, {eventFilter(0, "e")})}));
  storeResults(201);
  clearReports();
  ASSERT_TRUE(update({audience(1001, {eventFilter(0, "e")})}));
  EXPECT_TRUE(saw(3, 6016));
  // A result survives if its audience is in the previous or the new configuration. Of the 201 rows
  // that leaves 1000 and 1001, and the other 199 are deleted.
  EXPECT_EQ(sql("SELECT group_concat(audience_id) FROM audience_filter_values"), "1000,1001");

  // Mend: 201 live results and nothing stale. The database refuses an empty delete; the update
  // still goes through instead of being refused at every fetch.
  exec("DELETE FROM audience_filter_values");
  std::vector<std::shared_ptr<APMPBAudience>> live;
  // The old configuration covers 1000 to 1099 and the new one 1100 to 1200. Together they account
  // for all 201 results, so the table is over the limit with nothing to remove.
  for (int i = 0; i < 100; ++i)
    live.push_back(audience(1000 + i, {eventFilter(0, "e")}));
  ASSERT_TRUE(update(live));
  storeResults(201);
  live.clear();
  for (int i = 100; i < 201; ++i)
    live.push_back(audience(1000 + i, {eventFilter(0, "e")}));
  // The new list holds 101 audiences, one more than the default limit lets through. Without this
  // setting the update would be turned down for its size and never reach the pruning.
  useSettings({{"measurement.audience.max_count", "200"}});
  clearReports();
  EXPECT_TRUE(update(live));
  EXPECT_FALSE(saw(1, 6018));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM audience_filter_values"), "201");
  // Counting the audiences proves that the new filters were really stored, and that the true
  // answer did not come from a skipped update.
  EXPECT_EQ(sql("SELECT COUNT(DISTINCT audience_id) FROM event_filters"), "101");
}

// --- Evaluation ---

TEST_F(APMAudienceTest, FilterSeventyUsesBitSixOfWordOneAndGrowsBothLists) {
  // Identifier 70 is out of range under the default limit, so the limit is raised before the
  // audience is stored.
  useSettings({{"measurement.audience.filter_max_count_per_audience", "80"}});
  ASSERT_TRUE(update({audience(1, {eventFilter(0, "a"), eventFilter(70, "b")})}));
  ASSERT_TRUE(logEvent("a"));
  // Filter 0 needs only the first word; the lists are not stretched ahead of time for filter 70.
  EXPECT_EQ(bits(1), std::make_pair(Words{1}, Words{1}));
  ASSERT_TRUE(logEvent("b"));
  // 70 / 64 gives word 1 and 70 % 64 gives bit 6, whose value is 64. Word 0 keeps the bit from the
  // earlier event.
  EXPECT_EQ(bits(1), std::make_pair(Words{1, 64}, Words{1, 64}));
}

TEST_F(APMAudienceTest, PlainSessionScopedAndDynamicFiltersKeepOrDropTheirTruth) {
  // Audience 1 puts a plain filter beside a session-scoped one on the same event. Audience 2 has
  // nothing but a session-scoped filter. Audience 3 compares dynamic, dynamic session-scoped and
  // plain property filters, and audience 4 is kept untouched for the missing-parameter case.
  ASSERT_TRUE(update({
      audience(1, {eventFilter(0, "e", {vAbove5()}),
                   eventFilter(1, "e", {vAbove5()}, nullptr, {false, false, true})}),
      audience(2, {eventFilter(0, "s", {}, nullptr, {false, false, true})}),
      audience(3, {eventFilter(5, "other")},
               {propertyFilter(0, "food", pizPrefix(), {true, false, false}),
                propertyFilter(1, "food", pizPrefix(), {true, false, true}),
                propertyFilter(2, "food", pizPrefix())}),
      audience(4, {eventFilter(0, "n", {vAbove5()})}),
  }));
  // A first false outcome: evaluated, not true.
  ASSERT_TRUE(logEvent("e", {{Value("v"), Value(std::int64_t{1})}}));
  // Status 3 is bits 0 and 1, so both filters were evaluated; results 0 means neither was true.
  EXPECT_EQ(bits(1), std::make_pair(Words{3}, Words{0}));
  ASSERT_TRUE(logEvent("e", {{Value("v"), Value(std::int64_t{7})}}));
  EXPECT_EQ(bits(1), std::make_pair(Words{3}, Words{3}));
  // The plain filter is not looked at again (no missing-parameter report from it); the
  // session-scoped one is, and a false outcome keeps it true.
  clearReports();
  ASSERT_TRUE(logEvent("e"));
  // Both filters need the parameter, which this event lacks. A single report means that just one
  // of them was evaluated.
  EXPECT_EQ(countOf(7009), 1);
  ASSERT_TRUE(logEvent("e", {{Value("v"), Value(std::int64_t{1})}}));
  EXPECT_EQ(bits(1), std::make_pair(Words{3}, Words{3}));
  // An outcome of none (the parameter is missing) on a fresh audience stores nothing.
  ASSERT_TRUE(logEvent("n"));
  EXPECT_FALSE(stored(4));
  // Sets bit 5 of audience 3 before any property is logged, so the property results below are
  // merged into an existing row: 1 + 2 + 4 + 32 = 39.
  ASSERT_TRUE(logEvent("other"));
  ASSERT_TRUE(logEvent("s"));

  ASSERT_TRUE(setProperty("food", "Pizza"));
  EXPECT_EQ(bits(3), std::make_pair(Words{39}, Words{39}));  // filters 0, 1, 2 and 5
  ASSERT_TRUE(setProperty("food", "salad"));
  // Dynamic and not session-scoped: false now; dynamic session-scoped and plain: still true.
  EXPECT_EQ(bits(3), std::make_pair(Words{39}, Words{38}));

  // Session start: session-scoped bits go; audience 2 had nothing else and is deleted.
  const auto before = stored(1)->currentResults();
  ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
  // Bit 1 leaves both words, so 3 becomes 1. The filter counts as never evaluated, not as
  // evaluated and false.
  EXPECT_EQ(bits(1), std::make_pair(Words{1}, Words{1}));
  EXPECT_EQ(stored(1)->previousResults(), before);
  EXPECT_FALSE(stored(2));
  // Filter 1 is the session-scoped one, worth 2: status goes from 39 to 37 and results from 38 to
  // 36.
  EXPECT_EQ(bits(3), std::make_pair(Words{37}, Words{36}));
}

TEST_F(APMAudienceTest, ANewDefinitionUnderTheSameIdentifiersIsEvaluatedAsStored) {
  ASSERT_TRUE(update({audience(1, {eventFilter(0, "e", {vAbove5()})})}));
  ASSERT_TRUE(logEvent("e", {{Value("v"), Value(std::int64_t{1})}}));
  // A plain filter that came out false is evaluated again on the next event, which is what lets
  // the changed definition below take effect on the same bit.
  EXPECT_EQ(bits(1), std::make_pair(Words{1}, Words{0}));
  // Same audience and filter identifiers, the opposite comparison: the stored bytes decide.
  ASSERT_TRUE(
      update({audience(1, {eventFilter(0, "e", {valueFilter(numberOf(1, "5"), nullptr, "v")})})}));
  ASSERT_TRUE(logEvent("e", {{Value("v"), Value(std::int64_t{1})}}));
  // The value 1 now passes because it is below 5. Had the evaluator kept the earlier decoded
  // filter, the result bit would still be 0.
  EXPECT_EQ(bits(1), std::make_pair(Words{1}, Words{1}));
}

TEST_F(APMAudienceTest, AResultRewrittenBetweenEventsIsReadAsStored) {
  ASSERT_TRUE(update({audience(1, {eventFilter(0, "e", {vAbove5()})})}));
  ASSERT_TRUE(logEvent("e", {{Value("v"), Value(std::int64_t{1})}}));
  ASSERT_EQ(bits(1), std::make_pair(Words{1}, Words{0}));
  // Written by another path (here: straight to the table): the filter is already true and,
  // being neither dynamic nor session-scoped, is not evaluated again.
  auto data = APMPBResultData::initWithMessageInfo();
  // The same list serves as status and results: filter 0 evaluated and true.
  const platform::ValueList one{Value(std::int64_t{1})};
  NANOSetArray(data.get(), ResultField::kStatus, &one);
  NANOSetArray(data.get(), ResultField::kResults, &one);
  platform::ErrorPtr error;
  ASSERT_TRUE(database_->updateFilterResults(
      {APMFilterResult::initWithAudienceID(1, *data->protoBuffer(), {})}, &error));
  ASSERT_TRUE(logEvent("e", {{Value("v"), Value(std::int64_t{1})}}));
  // The event's value of 1 does not pass the filter, so a result remembered from the first event
  // would have led to another evaluation and left the bit at 0. Reading the stored row keeps it at
  // 1.
  EXPECT_EQ(bits(1), std::make_pair(Words{1}, Words{1}));
}

TEST_F(APMAudienceTest, BundlesCarryFirstUnchangedAndChangedResultsInAudienceOrder) {
  // Audience 12 is listed before 11 on purpose, so that the order in the bundles cannot simply be
  // the order of the configuration.
  ASSERT_TRUE(update(
      {audience(12, {eventFilter(0, "e", {vAbove5()})}), audience(11, {eventFilter(1, "e")})}));
  // The value 1 makes audience 12 false, while audience 11 has no parameter filter and becomes
  // true. Both have been evaluated, so both are bundled.
  ASSERT_TRUE(logEvent("e", {{Value("v"), Value(std::int64_t{1})}}));
  auto first = bundle();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(NANOGetInt32(first[0].get(), LeafField::kAudienceId), 11);
  EXPECT_EQ(NANOGetInt32(first[1].get(), LeafField::kAudienceId), 12);
  for (const auto& leaf : first) {
    EXPECT_TRUE(NANOGetBool(leaf.get(), LeafField::kNewAudience));
    EXPECT_FALSE(NANOHasField(leaf.get(), LeafField::kPreviousData));
  }
  auto current = NANOGetMessage<APMPBResultData>(first[1].get(), LeafField::kCurrentData);
  EXPECT_EQ(words(current.get(), ResultField::kStatus), Words{1});
  // A false outcome is sent as well: the status word says that filter 0 was evaluated, the results
  // word that it was not true.
  EXPECT_EQ(words(current.get(), ResultField::kResults), Words{0});

  auto second = bundle();
  ASSERT_EQ(second.size(), 2u);
  for (const auto& leaf : second) {
    // The field must be present and false. Leaving it out would read as false too, so its presence
    // is checked separately.
    EXPECT_TRUE(NANOHasField(leaf.get(), LeafField::kNewAudience));
    EXPECT_FALSE(NANOGetBool(leaf.get(), LeafField::kNewAudience));
    EXPECT_FALSE(NANOHasField(leaf.get(), LeafField::kPreviousData));
  }
  // Only audience 12 changes here. The plain filter of audience 11 is already true and is not
  // evaluated again, so its leaf stays without previous data.
  ASSERT_TRUE(logEvent("e", {{Value("v"), Value(std::int64_t{7})}}));
  auto third = bundle();
  ASSERT_EQ(third.size(), 2u);
  EXPECT_FALSE(NANOHasField(third[0].get(), LeafField::kPreviousData));
  auto previous = NANOGetMessage<APMPBResultData>(third[1].get(), LeafField::kPreviousData);
  ASSERT_TRUE(previous);
  // The previous data is what the last bundle carried, 0, and the current data below is 1, so the
  // receiver can see the change from false to true.
  EXPECT_EQ(words(previous.get(), ResultField::kResults), Words{0});
  current = NANOGetMessage<APMPBResultData>(third[1].get(), LeafField::kCurrentData);
  EXPECT_EQ(words(current.get(), ResultField::kResults), Words{1});
}

TEST_F(APMAudienceTest, StoredResultsThatCannotBeTrustedAreSkippedNeverIndexedPast) {
  ASSERT_TRUE(update({audience(1, {eventFilter(0, "e")}),
                      audience(2, {eventFilter(1, "e", {}, nullptr, {false, false, true})})}));
  platform::ErrorPtr error;
  // Audience 1: results but no status. Not bundled (6021), not true (6023).
  // Audience 2: status two words long, results one word long.
  // Audience 3: a blob that does not decode.
  ASSERT_TRUE(database_->updateFilterResults(
      {APMFilterResult::initWithAudienceID(1, resultData({}, {1}), {}),
       APMFilterResult::initWithAudienceID(2, resultData({2, 1}, {2}), {}),
       APMFilterResult::initWithAudienceID(3, platform::Bytes{0xff, 0xff, 0xff}, {})},
      &error));
  clearReports();
  // The result bit is set, but without a status word the filter was never recorded as evaluated,
  // so the answer is false.
  EXPECT_FALSE(APMAudience::isFilterResultTrueForFilterID(stored(1), 0));
  EXPECT_TRUE(saw(2, 6023));
  // Filter 64 lives in word 1. The status list has that word but the results list ends after word
  // 0, so the answer has to be false without reading beyond the end.
  EXPECT_FALSE(APMAudience::isFilterResultTrueForFilterID(stored(2), 64));
  EXPECT_TRUE(APMAudience::isFilterResultTrueForFilterID(stored(2), 1));
  const auto leaves = bundle();
  // Audiences 1 and 3 are left out of the bundle and audience 2 still goes through: one bad row
  // does not hold back the others.
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(NANOGetInt32(leaves[0].get(), LeafField::kAudienceId), 2);
  // Fetched once because both codes come from the same bundle call, and reading the reports clears
  // them.
  const auto all = codes();
  EXPECT_NE(std::find(all.begin(), all.end(), std::make_pair(std::int64_t{2}, std::int64_t{6021})),
            all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), std::make_pair(std::int64_t{2}, std::int64_t{6020})),
            all.end());
  // Each list grows on its own.
  auto grown = APMAudience::updatedFilterResultWithFilterID(64, 2, stored(2), true,
                                                            APMAudienceTimestampsCache());
  const auto data = APMPBResultData::initWithBuffer(grown->currentResults());
  // Filter 64 is bit 0 of word 1. The status list already has that word and keeps its length,
  // while the results list grows from {2} to {2, 1}.
  EXPECT_EQ(words(data.get(), ResultField::kStatus), (Words{2, 1}));
  EXPECT_EQ(words(data.get(), ResultField::kResults), (Words{2, 1}));

  // Stored filter rows with identifiers no configuration may use are corrupt: 6035 and 6036, and
  // the session-start clearing passes them by.
  const auto blob = *eventFilter(0, "e")->protoBuffer();
  const auto propertyBlob = *propertyFilter(0, "p", pizPrefix())->protoBuffer();
  // Written straight to the database because the update path would refuse these identifiers. The
  // first flag after the blob marks both rows as session-scoped, so the clearing at the end of the
  // test comes across them too.
  ASSERT_TRUE(database_->updateEventFilters(
      {APMEventFilter::initWithAudienceID(4, 150, "e", blob, true, false, false),
       APMEventFilter::initWithAudienceID(2, -3, "e", blob, true, false, false)},
      &error));
  ASSERT_TRUE(database_->updatePropertyFilters(
      {APMPropertyFilter::initWithAudienceID(4, 100, "p", propertyBlob, false, false, false)},
      &error));
  clearReports();
  ASSERT_TRUE(logEvent("e"));
  // One report for identifier 150 and one for -3. Neither is turned into a bit position, so
  // audience 4 gets no result.
  EXPECT_EQ(countOf(6035), 2);
  EXPECT_FALSE(stored(4));
  ASSERT_TRUE(setProperty("p", "pizza"));
  EXPECT_TRUE(saw(1, 6036));
  EXPECT_FALSE(stored(4));
  ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
  // Clearing removes bit 1, the session-scoped filter of audience 2, so its word goes from 2 to 0.
  // Word 1 stays because no session-scoped definition covers filter 64.
  EXPECT_EQ(bits(2).first, (Words{0, 1}));
}

TEST_F(APMAudienceTest, NothingToBundleOrAnUnconvertiblePropertyAnswersYes) {
  // Mend: with no stored results the answer is YES with an empty list and no store call (a store
  // call would hit the trigger).
  failResultWrites();
  // Starts without a value so that the test can tell an empty list that was delivered from an
  // output that was never touched.
  std::optional<APMAudience::LeafResults> results;
  EXPECT_TRUE(audience_->resultsForBundling(&results));
  ASSERT_TRUE(results);
  EXPECT_TRUE(results->empty());
  // Mend: a property that cannot be converted is reported and skipped.
  auto property = APMPBUserAttribute::initWithMessageInfo();
  // Only the name is set. With no value there is nothing to convert into a property.
  NANOSetString(property.get(), UserAttributeField::kName, "food");
  clearReports();
  EXPECT_TRUE(audience_->evaluateFiltersForNanoUserProperty(*property, nullptr, std::nullopt));
  EXPECT_TRUE(saw(2, 6039));
}

TEST_F(APMAudienceTest, DatabaseFailuresEndTheCallWithNoAndItsReport) {
  ASSERT_TRUE(update({audience(1, {eventFilter(0, "e")}, {propertyFilter(1, "p", pizPrefix())})}));
  // Stores a result before writes begin to fail, so that the bundling below has a row to hand out
  // and mark.
  ASSERT_TRUE(logEvent("e"));
  failResultWrites();
  clearReports();
  EXPECT_FALSE(setProperty("p", "pizza"));
  EXPECT_TRUE(saw(1, 6007));
  std::optional<APMAudience::LeafResults> results;
  // Bundling also writes, because it records the results as handed out. When that write fails the
  // output stays empty, so the caller cannot send results that would later be sent as new again.
  EXPECT_FALSE(audience_->resultsForBundling(&results));
  EXPECT_FALSE(results);
  EXPECT_TRUE(saw(1, 6022));
  // Goes further than the triggers: with the table gone, reading the results fails as well. The
  // event below therefore fails although its filter was already true and needed no write.
  exec("DROP TABLE audience_filter_values");
  EXPECT_FALSE(logEvent("e"));
  EXPECT_TRUE(saw(1, 6001));
  EXPECT_FALSE(audience_->clearEvaluationResultsForSessionScopedFilters());
  EXPECT_TRUE(saw(1, 6041));
  // The filters live in other tables, but an update also looks at the stored results for pruning,
  // so it cannot finish without this one.
  EXPECT_FALSE(update({audience(1, {eventFilter(0, "e")})}));
  EXPECT_TRUE(saw(1, 6015));
}

// --- Timestamp caches ---

TEST_F(APMAudienceTest, TimestampCachesKeepOneTimePerSecondAndTheNewestStoredTime) {
  // The three flags here are session-scoped, dynamic and sequence, an order that differs from
  // Flags above. This filter is both dynamic and sequence, to show that the sequence side takes
  // precedence.
  const auto sequenceEvent = APMEventFilter::initWithAudienceID(1, 3, "e", {}, false, true, true);
  const auto sequenceProperty =
      APMPropertyFilter::initWithAudienceID(1, 4, "p", {}, false, false, true);
  const auto dynamicEvent = APMEventFilter::initWithAudienceID(1, 2, "e", {}, false, true, false);
  const auto plain = APMEventFilter::initWithAudienceID(1, 5, "e", {}, false, false, false);

  // Stored: dynamic filter 2 at 100, sequence filter 3 at 10, 20, 30.
  auto data = APMPBResultData::initWithMessageInfo();
  auto dynamic = APMPBDynamicFilterResultTimestamp::initWithMessageInfo();
  NANOSetInt32(dynamic.get(), DynamicField::kFilterId, 2);
  NANOSetInt64(dynamic.get(), DynamicField::kEvalTimestamp, 100);
  auto sequence = APMPBSequenceFilterResultTimestamp::initWithMessageInfo();
  NANOSetInt32(sequence.get(), SequenceField::kFilterId, 3);
  platform::ValueList times{Value(std::int64_t{10}), Value(std::int64_t{20}),
                            Value(std::int64_t{30})};
  NANOSetArray(sequence.get(), SequenceField::kEvalTimestamps, &times);
  const platform::ValueList d{Value(platform::ObjectPtr(dynamic))};
  const platform::ValueList s{Value(platform::ObjectPtr(sequence))};
  NANOSetArray(data.get(), ResultField::kDynamicFilterTimestamps, &d);
  NANOSetArray(data.get(), ResultField::kSequenceFilterTimestamps, &s);
  const auto result = APMFilterResult::initWithAudienceID(1, *data->protoBuffer(), {});

  APMAudienceTimestampsCache cache;
  // Before anything is loaded the two lookups answer differently: an empty map for dynamic times
  // and no list at all for sequence times.
  EXPECT_TRUE(cache.dynamicTimestampsForAudienceID(1).empty());
  EXPECT_FALSE(cache.sequenceTimestampsForAudienceID(1));
  // Before loading, a dynamic time is not recorded.
  cache.addEvaluationTimestamp(500, *dynamicEvent);
  cache.populateCachedTimestamps(result, 1);
  // The stored 100 is used, so the 500 added before loading left no trace.
  EXPECT_EQ(
      NANOGetInt64(cache.dynamicTimestampsForAudienceID(1)[0].get(), DynamicField::kEvalTimestamp),
      100);
  clearReports();
  // A time that is not later than the stored one, here exactly equal, is reported.
  cache.addEvaluationTimestamp(100.0, *dynamicEvent);
  EXPECT_TRUE(saw(5, 6037));
  // 100.5 is later than 100, but times are handed out in whole seconds, so the entry still reads
  // 100.
  cache.addEvaluationTimestamp(100.5, *dynamicEvent);
  EXPECT_EQ(
      NANOGetInt64(cache.dynamicTimestampsForAudienceID(1)[0].get(), DynamicField::kEvalTimestamp),
      100);
  // A second load of the pass changes nothing.
  cache.populateCachedTimestamps(nullptr, 1);
  // 100.2 and 100.9 fall into the same second and yield a single 100, while 101.0 starts a new
  // one.
  cache.addEvaluationTimestamp(100.2, *sequenceEvent);
  cache.addEvaluationTimestamp(100.9, *sequenceEvent);
  cache.addEvaluationTimestamp(101.0, *sequenceEvent);
  // The property first gets 50 and then 40. Going back in time is reported, and the list handed
  // out for filter 4 holds just the 40.
  cache.addEvaluationTimestamp(50, *sequenceProperty);
  clearReports();
  cache.addEvaluationTimestamp(40, *sequenceProperty);
  EXPECT_TRUE(saw(5, 42001));
  cache.addEvaluationTimestamp(700, *plain);

  const auto lists = cache.sequenceTimestampsForAudienceID(1);
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->size(), 2u);
  const auto timesOf = [](const std::shared_ptr<APMPBSequenceFilterResultTimestamp>& m) {
    std::vector<std::int64_t> out;
    for (const auto& v :
         NANOGetArray(m.get(), SequenceField::kEvalTimestamps).value_or(platform::ValueList{}))
      out.push_back(v.asInt());
    return out;
  };
  EXPECT_EQ(NANOGetInt32((*lists)[0].get(), SequenceField::kFilterId), 3);
  // Of the stored times 10, 20 and 30 only the newest is carried over, followed by the seconds
  // added in this pass.
  EXPECT_EQ(timesOf((*lists)[0]), (std::vector<std::int64_t>{30, 100, 101}));
  EXPECT_EQ(timesOf((*lists)[1]), (std::vector<std::int64_t>{40}));
  // The sequence-and-dynamic filter 3 and the plain filter 5 left no dynamic entry.
  EXPECT_EQ(cache.dynamicTimestampsForAudienceID(1).size(), 1u);

  // An earlier event time is reported and still taken.
  APMSequenceTimestampsCache own(9);
  own.addEventFilterTimestamp(20, 1);
  clearReports();
  own.addEventFilterTimestamp(10, 1);
  EXPECT_TRUE(saw(5, 42000));
  // This inner cache keeps the exact times in the order they were added. It does not sort them or
  // cut them to whole seconds.
  EXPECT_EQ(own.sequenceTimestampsForFilterID(1), (std::vector<double>{20, 10}));
  EXPECT_FALSE(own.sequenceTimestampsForFilterID(2));
  // Without a filter identifier there is nowhere to put the time; the call has to return without
  // harm.
  own.addEventFilterTimestamp(30, std::nullopt);
  EXPECT_FALSE(APMSequenceTimestampsCache::initWithAudienceID(std::nullopt));
}

TEST_F(APMAudienceTest, UnchangedResultsCutTheFirstSequenceEntryToItsNewestTime) {
  ASSERT_TRUE(update({audience(1, {eventFilter(0, "e", {}, nullptr, {false, true, false}),
                                   eventFilter(1, "f", {}, nullptr, {false, true, false})})}));
  // One cache serves all four events, so the times of a filter add up across calls instead of
  // starting afresh with each event.
  const auto cache = APMAudienceTimestampsCache::init();
  ASSERT_TRUE(logEvent("e", {}, 10, cache));
  ASSERT_TRUE(logEvent("e", {}, 20, cache));
  ASSERT_TRUE(logEvent("f", {}, 20, cache));
  ASSERT_TRUE(logEvent("f", {}, 30, cache));
  // The first bundle marks the result as handed out. Its leaves are ignored, because the
  // shortening under test applies to the unchanged result in the second one.
  bundle();
  const auto leaves = bundle();  // unchanged since the last bundle
  ASSERT_EQ(leaves.size(), 1u);
  const auto current = NANOGetMessage<APMPBResultData>(leaves[0].get(), LeafField::kCurrentData);
  const auto entries = NANOGetArray(current.get(), ResultField::kSequenceFilterTimestamps,
                                    APMPBSequenceFilterResultTimestamp::classObject());
  ASSERT_TRUE(entries && entries->size() == 2);
  const auto first =
      NANOGetArray((*entries)[0].asObjectOf<APMPBSequenceFilterResultTimestamp>().get(),
                   SequenceField::kEvalTimestamps);
  const auto second =
      NANOGetArray((*entries)[1].asObjectOf<APMPBSequenceFilterResultTimestamp>().get(),
                   SequenceField::kEvalTimestamps);
  // Filter 0 ran at 10 and 20 and is cut to 20. Filter 1 ran at 20 and 30 and keeps both, since
  // only the first entry is shortened.
  EXPECT_EQ(*first, (platform::ValueList{Value(std::int64_t{20})}));
  EXPECT_EQ(*second, (platform::ValueList{Value(std::int64_t{20}), Value(std::int64_t{30})}));
}

// The cache belongs to the sequence of its first call (the worker queue in the engine): a call
// from anywhere else is reported, and a call on that sequence is not.
TEST(APMAudienceTimestampsCacheTest, CallsOffTheSequenceOfTheFirstCallAreReported) {
  platform::TestEnvironment env;
  auto cache = APMAudienceTimestampsCache::init();
  // Collects assertion failures so that they can be counted here instead of ending the test.
  platform::ScopedAssertionCapture capture;
  // This first call ties the cache to the main thread, so the calls that follow are judged against
  // it.
  EXPECT_TRUE(cache->dynamicTimestampsForAudienceID(1).empty());
  EXPECT_EQ(capture.count(), 0u);
  // The thread is joined before the failures are read, so the three calls have finished and
  // nothing touches the cache at the same time as the main thread.
  std::thread([&] {
    (void)cache->dynamicTimestampsForAudienceID(1);
    (void)cache->sequenceTimestampsForAudienceID(1);
    cache->populateCachedTimestamps(nullptr, 1);
  }).join();
  const auto failures = capture.failures();
  // One failure for each of the three calls: both lookups and the loading check the sequence on
  // their own.
  ASSERT_EQ(failures.size(), 3u);
  for (const auto& failure : failures) {
    EXPECT_NE(failure.file.find("apm_audience_timestamps_cache.cpp"), std::string::npos);
    // The message names the sequence the cache belongs to, which tells a reader of the report
    // where the call should have been made.
    EXPECT_NE(failure.message.find("the main thread"), std::string::npos) << failure.message;
  }
  capture.clear();
  // The calls from the other thread did not take the cache over: it still belongs to the main
  // thread, and a call from there is accepted without a report.
  EXPECT_TRUE(cache->dynamicTimestampsForAudienceID(1).empty());
  EXPECT_EQ(capture.count(), 0u);
}

}  // namespace
