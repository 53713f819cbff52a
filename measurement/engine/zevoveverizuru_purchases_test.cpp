// Purchases through the whole engine: the scripted store's transaction passes the facade's
// observer, the purchase filter and the reporter, and lands in raw_events with the lifetime
// value; ecommerce events from the application move the lifetime value too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "measurement/engine/apm_analytics.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_event.h"
#include "measurement/model/apm_user_attribute.h"
#include "measurement/reporters/apm_in_app_purchase_product_cache.h"
#include "measurement/reporters/reporters_test_support.h"
#include "platform/foundation/bundle.h"
#include "platform/storekit/payment_queue.h"

namespace {

using platform::Value;
using platform::ValueMap;
using namespace reporters_testing;

// Brings up the whole engine over a scripted store with three products and a receipt that holds a
// single record, "coins" as "t1". Which purchases count as verified follows from that record.
class PurchaseRoadTest : public engine_testing::EngineTest {
 protected:
  // The order matters: the store catalog and the product cache are shared by the process and are
  // emptied first; the receipt and the bundle that leads to it are in place before the engine
  // starts.
  PurchaseRoadTest() {
    platform::storekit::StoreCatalog::reset();
    APMInAppPurchaseProductCache::sharedInstance()->resetForTesting();
    const auto folder = std::filesystem::path(scratch_.path());
    std::filesystem::create_directories(folder / "Receipt");
    const auto bytes = receipt({simpleRecord("coins", "t1", "t1", "2026-01-01T00:00:00Z", 1)});
    std::ofstream(folder / "Receipt" / "receipt", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    platform::Bundle::setMainForTesting(platform::Bundle::inMemory(folder.string(), {}));
    platform::storekit::StoreCatalog::setProducts({product("coins", "0.99", "USD", "Coins"),
                                                   product("sub", "4.99"),
                                                   product("gems", "1.99")});
    APMAnalytics::startWithAppID("1:1:ios:abc", "fa", {});
    env_.runUntilIdle();
    // From here on stored() lists only what a test caused, so the tests can check exact counts.
    dropLaunchEvents();
  }
  // Work still queued may need the bundle and the catalog, so it is drained before both are taken
  // away.
  ~PurchaseRoadTest() override {
    env_.runUntilIdle();
    platform::Bundle::setMainForTesting(nullptr);
    platform::storekit::StoreCatalog::reset();
  }

  std::vector<std::shared_ptr<APMEvent>> stored() {
    std::vector<std::shared_ptr<APMEvent>> out;
    run([&] {
      platform::ErrorPtr error;
      const auto rows = core()->database()->allRawEventsWithError(&error);
      // A failed read yields an empty list; the tests notice it by their event counts.
      if (!rows) return;
      for (const auto& raw : *rows)
        out.push_back(APMEvent::initWithEventProto(*raw->rawEvent()));
    });
    return out;
  }
  // The value is in millionths of the currency: 9.99 is 9990000. No property for the currency
  // gives nullopt, which differs from a stored zero.
  std::optional<std::int64_t> ltv(const std::string& currency) {
    std::optional<std::int64_t> value;
    run([&] {
      auto attribute = core()->database()->userAttributeWithName("_ltv_" + currency, nullptr);
      if (attribute) value = attribute->value().int64Value();
    });
    return value;
  }
  // Returns after the queues are drained, so bodies may write the caller's locals by reference.
  void run(std::function<void()> body) {
    core()->scheduler()->scheduleOnWorkerQueueBlockID("test", std::move(body));
    env_.runUntilIdle();
  }
  // Hands the store one purchased transaction and waits until it has passed the observer, the
  // filter and the reporter. Using the same ID twice plays the store repeating itself.
  void deliver(const std::string& id, const std::string& productID, std::int64_t quantity) {
    auto t = platform::storekit::ScriptedStore::transaction(
        platform::storekit::TransactionState::Purchased, id, productID);
    t.payment.quantity = quantity;
    platform::storekit::ScriptedStore::deliver({t});
    env_.runUntilIdle();
  }

  // Holds the receipt on disk; it has to last as long as the engine may read it.
  platform::ScratchDirForTesting scratch_;
};

TEST_F(PurchaseRoadTest, AStorePurchaseIsStoredOnceWithItsLifetimeValue) {
  ASSERT_TRUE(core());
  deliver("t1", "coins", 3);
  auto events = stored();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->name(), "_iap");
  EXPECT_EQ(events[0]->parameter("_o")->description(), "auto");
  EXPECT_EQ(events[0]->parameter("price")->int64Value(), 990000);
  // The price times the quantity: 990000 * 3 = 2970000. The lifetime value takes this total, not
  // the price of one.
  EXPECT_EQ(events[0]->parameter("value")->int64Value(), 2970000);
  EXPECT_EQ(events[0]->parameter("quantity")->int64Value(), 3);
  EXPECT_EQ(events[0]->parameter("product_name")->description(), "Coins");
  EXPECT_EQ(events[0]->parameter("_skv")->description(), "1");
  EXPECT_EQ(events[0]->parameter("_did")->int64Value(), -6363409080393057909);
  EXPECT_EQ(ltv("USD"), 2970000);

  // The store telling about "t1" again stores nothing.
  deliver("t1", "coins", 3);
  EXPECT_EQ(stored().size(), 1u);
  // The filter knew the fingerprint from the first delivery and dropped the transaction before the
  // reporter could add its value again.
  EXPECT_TRUE(reported(23141));
  EXPECT_EQ(ltv("USD"), 2970000);

  // Missing from the receipt: "_iapx" without "invalid".
  deliver("g1", "gems", 1);
  // "gems" is in the store's catalog but not in the receipt, which holds "coins" alone.
  events = stored();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]->name(), "_iapx");
  EXPECT_FALSE(events[1]->parameter("invalid"));
}

TEST_F(PurchaseRoadTest, ATransactionOfTheSecondStoreInterfaceIsReportedVerified) {
  ASSERT_TRUE(core());
  // 2026-03-01 12:00:00.750 GMT.
  const platform::Date at{1772366400.75};
  // Both dates are the same moment, with a fraction of a second. The match goes by the whole
  // second; compared to the fraction, the purchase would not find its own record.
  APMAnalytics::logTransactionWithProductID("sub", "s1", "s1", Value(), 3, false, false, 1, at, at,
                                            std::nullopt, std::nullopt, "Sandbox", true);
  env_.runUntilIdle();
  const auto events = stored();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->name(), "_iap");
  EXPECT_EQ(events[0]->parameter("validated")->int64Value(), 1);
  EXPECT_EQ(events[0]->parameter("sandbox")->int64Value(), 1);
  // Tells the two store interfaces apart: a purchase that came through the payment queue carries
  // "1" here.
  EXPECT_EQ(events[0]->parameter("_skv")->description(), "2");
  // It matched its own record at 12:00:00: a subscription start, not a missing one.
  EXPECT_EQ(events[0]->parameter("subscription")->int64Value(), 1);
  EXPECT_FALSE(reported(40023));
}

TEST_F(PurchaseRoadTest, EcommerceEventsMoveTheLifetimeValueOrAreRefused) {
  ASSERT_TRUE(core());
  APMAnalytics::logEventWithName(
      "purchase", ValueMap{{Value("value"), Value(9.99)}, {Value("currency"), Value("usd")}});
  env_.runUntilIdle();
  // The currency is brought to upper case for the property's name: "usd" moves "_ltv_USD".
  EXPECT_EQ(ltv("USD"), 9990000);
  APMAnalytics::logEventWithName(
      "purchase", ValueMap{{Value("value"), Value(1.0)}, {Value("currency"), Value("US")}});
  env_.runUntilIdle();
  EXPECT_TRUE(reported(22000));
  // The two-letter currency is refused for the lifetime value only; the event itself is stored, as
  // the second one.
  EXPECT_EQ(stored().size(), 2u);
  APMAnalytics::logEventWithName(
      "purchase", ValueMap{{Value("value"), Value(1e13)}, {Value("currency"), Value("USD")}});
  env_.runUntilIdle();
  // 1e13 in millionths is 1e19, beyond the largest 64-bit integer, about 9.22e18. This time the
  // event is not stored either, and the lifetime value stays where the first purchase left it.
  EXPECT_TRUE(reported(22002));
  EXPECT_TRUE(reported(23053));
  EXPECT_EQ(stored().size(), 2u);
  EXPECT_EQ(ltv("USD"), 9990000);
}

}  // namespace
