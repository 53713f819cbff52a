// The lifetime value recorder against a real measurement database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "measurement/model/apm_database.h"
#include "measurement/model/apm_event.h"
#include "measurement/model/apm_remote_config.h"
#include "measurement/model/apm_user_attribute.h"
#include "measurement/reporters/apm_lifetime_value_recorder.h"
#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_persisted_config.h"
#include "measurement/storage/storage_test_support.h"
#include "measurement/storage/testing/sqlite_fault_vfs.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/sqlite/result_codes.h"
#include "platform/sqlite/testing/raw_connection.h"

namespace {

using platform::Value;

// Gives each test a fresh fixture with its own database, a controllable clock and helpers that
// record one event and read back one total. Tests call the recorder directly, without the engine
// or its surrounding transaction.
class LifetimeValueTest : public apm_testing::StorageTest {
 protected:
  LifetimeValueTest() {
    // Skips disk syncs, which these tests do not depend on, to keep the many small writes quick.
    fastDisk_.skipSync = true;
    config_ = APMPersistedConfig::initWithSuiteName(APMPersistedConfigName);
    database_ = APMDatabase::initWithDatabaseName(APMDatabaseFileName, config_, nullptr);
  }
  // Pending work runs here, while the database and configuration are still alive; members are
  // destroyed only after this body.
  ~LifetimeValueTest() override { env_.runUntilIdle(); }

  // False can also mean that the event itself could not be built, so cases expecting a refusal
  // check the reported code or the stored total as well.
  bool record(const std::string& name, platform::ValueMap parameters) {
    auto event = APMEvent::initWithOrigin("app", false, name, env_.now(), 0, std::move(parameters));
    return event && APMLifetimeValueRecorder::recordLifetimeValueToDatabase(*database_, *event);
  }
  // None stands for a missing row and for one whose value cannot be read; tests that must tell
  // them apart count the rows.
  std::optional<std::int64_t> ltv(const std::string& currency) {
    auto attribute = database_->userAttributeWithName("_ltv_" + currency, nullptr);
    if (!attribute) return std::nullopt;
    return attribute->value().int64Value();
  }
  bool reported(std::int64_t code) {
    const auto codes = reportedCodes();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }

  // Declared before the database so that it is destroyed after it.
  apm_testing::SqliteFaultVfs fastDisk_;
  platform::TestEnvironment env_{1'700'000'000};
  std::shared_ptr<APMPersistedConfig> config_;
  std::shared_ptr<APMDatabase> database_;
};

TEST_F(LifetimeValueTest, PurchasesAddAndRefundsSubtractInMicrosPerCurrency) {
  ASSERT_TRUE(database_);
  struct Step {
    const char* name;
    Value value;
    const char* currency;
    std::int64_t total;
  };
  // The steps build on one another in a single row: 9990000 - 2500000 = 7490000, then + 1000000, +
  // 2970000 and + 1. The first step uses "usd" and is read back as "USD", which covers the
  // capitals.
  const std::vector<Step> steps = {
      {"purchase", Value(9.99), "usd", 9990000},
      {"refund", Value(2.5), "USD", 7490000},
      {"ecommerce_purchase", Value(std::int64_t{1}), "USD", 8490000},
      {"_iap", Value(std::int64_t{2970000}), "USD", 11460000},
      {"_iap", Value(1.9), "USD", 11460001},  // micros already: truncated
  };
  for (const auto& s : steps) {
    EXPECT_TRUE(record(s.name, {{Value("value"), s.value}, {Value("currency"), Value(s.currency)}}))
        << s.name;
    EXPECT_EQ(ltv("USD"), s.total) << s.name;
  }
  // Halves round away from zero.
  EXPECT_TRUE(
      record("purchase", {{Value("value"), Value(0.0000025)}, {Value("currency"), Value("EUR")}}));
  // 0.0000025 units are 2.5 micros, which round to 3.
  EXPECT_EQ(ltv("EUR"), 3);
  EXPECT_TRUE(
      record("refund", {{Value("value"), Value(0.0000025)}, {Value("currency"), Value("GBP")}}));
  // The refund is rounded first and negated afterwards, giving -3. With no earlier purchase in
  // that currency, the total simply starts below zero.
  EXPECT_EQ(ltv("GBP"), -3);
  // Not a purchase: nothing.
  EXPECT_TRUE(
      record("level_up", {{Value("value"), Value(1.0)}, {Value("currency"), Value("JPY")}}));
  EXPECT_FALSE(ltv("JPY"));
}

// Every case runs against a USD total of 1000000 that must survive it. Malformed input answers
// true and reports 22000 or 22001; an amount or sum out of range answers false and reports 22002.
TEST_F(LifetimeValueTest, BadCurrenciesAndValuesAreSkippedAndOutOfRangeAmountsRefused) {
  ASSERT_TRUE(database_);
  ASSERT_TRUE(
      record("purchase", {{Value("value"), Value(1.0)}, {Value("currency"), Value("USD")}}));
  struct Case {
    const char* name;
    platform::ValueMap parameters;
    bool answer;
    std::int64_t code;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The text "1" is refused, not parsed as a number. 1e13 units become 1e19 micros, past the limit
  // of about 9.22e18, while the "_iap" value of 1e19 is out of range without scaling.
  const std::vector<Case> cases = {
      {"purchase", {{Value("value"), Value(1.0)}, {Value("currency"), Value("US")}}, true, 22000},
      {"purchase", {{Value("value"), Value(1.0)}, {Value("currency"), Value("USDX")}}, true, 22000},
      {"purchase", {{Value("value"), Value("1")}, {Value("currency"), Value("USD")}}, true, 22001},
      {"purchase", {{Value("value"), Value(nan)}, {Value("currency"), Value("USD")}}, true, 22001},
      {"_iap", {{Value("value"), Value(nan)}, {Value("currency"), Value("USD")}}, true, 22001},
      {"purchase",
       {{Value("value"), Value(1e13)}, {Value("currency"), Value("USD")}},
       false,
       22002},
      {"_iap", {{Value("value"), Value(1e19)}, {Value("currency"), Value("USD")}}, false, 22002},
      // The sum would leave the 64-bit range.
      {"_iap",
       {{Value("value"), Value(std::numeric_limits<std::int64_t>::max())},
        {Value("currency"), Value("USD")}},
       false,
       22002},
  };
  for (const auto& c : cases) {
    // Several cases share a code, so old reports must go or an earlier case could satisfy this
    // one's check.
    clearReports();
    EXPECT_EQ(record(c.name, c.parameters), c.answer) << c.code;
    EXPECT_TRUE(reported(c.code)) << c.code;
    EXPECT_EQ(ltv("USD"), 1000000) << c.code;
  }
}

// Damages the stored USD row or hides its table through a second connection, then buys for 2 on
// top of a stored 5. The answer shows whether the recorder took it as an unreadable value or as a
// failed query.
TEST_F(LifetimeValueTest, OnlyAFailedQueryRefusesThePurchaseAnUnreadableValueIsWrittenAfresh) {
  ASSERT_TRUE(database_);
  struct Case {
    const char* what;
    const char* before;  // run on the file beside the store
    const char* after;
    bool answer;
    std::optional<std::int64_t> total;  // USD afterwards
  };
  const Case cases[] = {
      // The query works but a stored value is none the property can hold: nothing known to add
      // to, so the purchase is recorded on its own.
      {"bytes", "UPDATE user_attributes SET value = x'0102' WHERE name = '_ltv_USD'", "", true,
       2000000},
      {"broken text",
       "UPDATE user_attributes SET value = CAST(x'ff41' AS TEXT) WHERE name = '_ltv_USD'", "", true,
       2000000},
      // The query fails: the purchase is refused and the stored value stays.
      {"no table", "ALTER TABLE user_attributes RENAME TO moved_aside",
       "ALTER TABLE moved_aside RENAME TO user_attributes", false, 5000000},
  };
  const auto path = APMFilePathForDatabaseName(APMDatabaseFileName);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left, so each starts from exactly 5000000. The first pass
    // finds no row, and the delete has to answer true for that too.
    ASSERT_TRUE(database_->deleteUserAttributeWithName("_ltv_USD", nullptr));
    ASSERT_TRUE(
        record("purchase", {{Value("value"), Value(5.0)}, {Value("currency"), Value("USD")}}));
    {
      platform::sqlite::testing::RawConnection raw(path);
      ASSERT_EQ(raw.exec(c.before), platform::sqlite::kOk);
    }
    clearReports();
    EXPECT_EQ(record("purchase", {{Value("value"), Value(2.0)}, {Value("currency"), Value("USD")}}),
              c.answer);
    // Code 22003 belongs to the failed query alone, so it must appear exactly when the purchase is
    // refused.
    EXPECT_EQ(reported(22003), !c.answer);
    // Empty text means nothing to undo. Otherwise the table has to get its name back before the
    // total can be read below.
    if (*c.after) {
      platform::sqlite::testing::RawConnection raw(path);
      ASSERT_EQ(raw.exec(c.after), platform::sqlite::kOk);
    }
    EXPECT_EQ(ltv("USD"), c.total);
  }
}

TEST_F(LifetimeValueTest, AnUnreadableRowIsLeftOutAndCostsNoOtherCurrencyItsValue) {
  ASSERT_TRUE(database_);
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, double>> before;  // purchases, oldest first
    const char* damaged;
    std::pair<const char*, double> purchase;
    std::vector<std::pair<const char*, std::optional<std::int64_t>>> after;  // none: unreadable
    // Counts all lifetime value rows left, unreadable ones included.
    int rows;
  };
  // The third case separates the two eviction rules: AAA is the oldest, but the damaged CCC goes
  // instead. In the fourth, three readable rows stay under the limit of four because DDD itself is
  // not counted.
  const Case cases[] = {
      {"another currency",
       {{"USD", 5}, {"EUR", 3}},
       "EUR",
       {"USD", 2},
       {{"USD", 7000000}, {"EUR", std::nullopt}},
       2},
      // Nothing known to add to: the currency starts afresh.
      {"the same currency",
       {{"USD", 5}, {"EUR", 3}},
       "USD",
       {"USD", 2},
       {{"USD", 2000000}, {"EUR", 3000000}},
       2},
      // The unreadable row takes a place under the limit of four and goes first, though another
      // was set longer ago.
      {"limit reached",
       {{"AAA", 1}, {"BBB", 1}, {"CCC", 1}, {"DDD", 1}},
       "CCC",
       {"EEE", 1},
       {{"AAA", 1000000},
        {"BBB", 1000000},
        {"CCC", std::nullopt},
        {"DDD", 1000000},
        {"EEE", 1000000}},
       4},
      // The unreadable row is the one written: it is replaced, not counted, and nothing evicted.
      {"limit reached by the same currency",
       {{"AAA", 1}, {"BBB", 1}, {"CCC", 1}, {"DDD", 1}},
       "DDD",
       {"DDD", 2},
       {{"AAA", 1000000}, {"BBB", 1000000}, {"CCC", 1000000}, {"DDD", 2000000}},
       4},
  };
  const auto path = APMFilePathForDatabaseName(APMDatabaseFileName);
  const auto buy = [&](const std::pair<const char*, double>& purchase) {
    const bool recorded = record("purchase", {{Value("value"), Value(purchase.second)},
                                              {Value("currency"), Value(purchase.first)}});
    // Time moves on after each purchase, so no two rows share a set time and "oldest first" has a
    // definite meaning.
    env_.advance(10);
    return recorded;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one database, so every currency any of them uses is removed first; a
    // leftover row would count toward the limit.
    for (const char* currency : {"USD", "EUR", "AAA", "BBB", "CCC", "DDD", "EEE"}) {
      ASSERT_TRUE(database_->deleteUserAttributeWithName(std::string("_ltv_") + currency, nullptr));
    }
    for (const auto& purchase : c.before)
      ASSERT_TRUE(buy(purchase));
    platform::sqlite::testing::RawConnection raw(path);
    ASSERT_EQ(raw.exec(std::string("UPDATE user_attributes SET value = x'0102' WHERE name = "
                                   "'_ltv_") +
                       c.damaged + "'"),
              platform::sqlite::kOk);
    clearReports();
    EXPECT_TRUE(buy(c.purchase));
    const auto codes = reportedCodes();
    // One damaged row must give one report, and the query as a whole must still count as
    // successful.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 22007), 1);
    EXPECT_FALSE(reported(22003));
    for (const auto& [currency, total] : c.after) {
      EXPECT_EQ(ltv(currency), total) << currency;
    }
    // The escape makes the underscores literal, since a bare one matches any character in LIKE.
    // The count tells a kept row from a deleted one where the total reads none either way: EUR
    // stays among 2 rows in the first case, CCC is gone from the 4 in the third.
    EXPECT_EQ(
        raw.rows("SELECT count(1) FROM user_attributes WHERE name LIKE '!_ltv!_%' ESCAPE '!'"),
        std::to_string(c.rows));
  }
}

// After the second AAA purchase the order from oldest to newest is BBB, CCC, DDD, AAA, so EEE
// pushes out BBB. AAA keeps both its purchases, 2000000 in all.
TEST_F(LifetimeValueTest, AFifthCurrencyEvictsTheOneSetLongestAgo) {
  ASSERT_TRUE(database_);
  for (const char* currency : {"AAA", "BBB", "CCC", "DDD"}) {
    ASSERT_TRUE(
        record("purchase", {{Value("value"), Value(1.0)}, {Value("currency"), Value(currency)}}));
    env_.advance(10);
  }
  // Touching the oldest makes it the newest.
  ASSERT_TRUE(
      record("purchase", {{Value("value"), Value(1.0)}, {Value("currency"), Value("AAA")}}));
  env_.advance(10);
  ASSERT_TRUE(
      record("purchase", {{Value("value"), Value(1.0)}, {Value("currency"), Value("EEE")}}));
  EXPECT_FALSE(ltv("BBB"));
  EXPECT_EQ(ltv("AAA"), 2000000);
  EXPECT_EQ(ltv("EEE"), 1000000);
  EXPECT_TRUE(ltv("CCC") && ltv("DDD"));
}

}  // namespace
