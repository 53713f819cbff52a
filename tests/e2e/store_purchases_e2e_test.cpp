// Store purchases and lifetime value through the real test host: the "lumora_test/store" channel
// plays the store (catalog, transactions, the second store interface), the bundle holds a receipt
// written by tests/fakes/receipt_fixture.py, and the analytics channels log ecommerce events.
// Rows are read once the fake measurement service has taken the first batch (that cycle bundles
// and removes everything stored before it), with the sqlite3 shell and protoc. The stop would
// make the application resign active and upload what is stored, so the host is killed instead.
// Purchases are real-time events: once one is stored, the next upload comes 10 s (real time)
// after the last one, and bundles and sends whatever is stored then, a time a loaded machine
// reaches before the test has read the rows. So the service refuses every upload after the
// first: what the test logs stays in the database, raw or bundled in the upload queue, and is
// read from both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/value.h"
#include "platform/testing/gunzip.h"
#include "platform/testing/patience.h"
#include "tests/e2e/measurement_fixture.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeMeasurementService;
using nlohmann::json;
using platform::Value;

constexpr const char* kBundleID = "com.example.store";
constexpr const char* kStore = "lumora_test/store";

json store(const std::string& method, json args = json::object()) {
  return json{{"op", "invoke"}, {"channel", kStore}, {"method", method}, {"args", std::move(args)}};
}

std::string bytesOfHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The events named `name` in protoc's text of a bundle (events at the top level, "events {"),
// each unindented to read as a lone Event.
std::vector<std::string> bundleEventsNamed(const std::string& bundle, const std::string& name) {
  std::vector<std::string> out;
  std::string event;
  bool inside = false;
  for (const std::string& line : splitLines(bundle)) {
    if (!inside) {
      inside = line == "events {";
      event.clear();
    } else if (line == "}") {
      inside = false;
      if (contains(event, "\nname: \"" + name + "\"\n") ||
          event.rfind("name: \"" + name + "\"\n", 0) == 0)
        out.push_back(event);
    } else {
      event += (line.size() >= 2 ? line.substr(2) : line) + "\n";
    }
  }
  return out;
}

class StorePurchasesEndToEndTest : public MeasurementHostTest {
 protected:
  StorePurchasesEndToEndTest() : MeasurementHostTest(kBundleID) {
    fs::create_directories(bundle_ / "Receipt");
    const fs::path records = fs::path(scratch_.path()) / "records.json";
    std::ofstream(records) << R"([{"product_id": "coins", "transaction_id": "t1",
        "original_transaction_id": "t1", "product_type": 1,
        "purchase_date": "2026-01-01T00:00:00Z"}])";
    const fs::path fixture = LUMORA_RECEIPT_FIXTURE;
    shellOutput("python3 " + shellQuoted(fixture.string()) + " --input " +
                shellQuoted(records.string()) + " --output " +
                shellQuoted((bundle_ / "Receipt" / "receipt").string()));
  }

  void startHostPastFirstUpload() {
    // Refused with a request to back off, an upload leaves its bundles queued, and the host
    // sends nothing more while the test runs.
    service_.scriptUpload({FakeMeasurementService::Answer{204, {}, {}}},
                          FakeMeasurementService::Answer{503, {}, {}});
    startHost(
        {.executable = testHostExecutable(), .arguments = {"-DIDErizevizoVerboseLoggingEnabled"}});
    ASSERT_TRUE(host_);
    run({logEventCall("before_first_upload")});
    // The first upload comes the initial delay (15 s) after the newest event: the host's clock
    // is moved past it.
    advanceClock(16);
    ASSERT_TRUE(service_.waitFor(
        [](const auto& requests) {
          return std::any_of(requests.begin(), requests.end(),
                             [](const auto& r) { return r.method == "POST"; });
        },
        kPatienceSeconds))
        << host_->log();
  }
  void run(const std::vector<json>& commands) {
    const PeerRun result = drive(commands);
    const auto replies = result.withOp("reply");
    const auto results = result.withOp("result", kStore);
    ASSERT_EQ(replies.size() + results.size(), commands.size()) << json(result.lines).dump();
    for (const auto& line : results)
      EXPECT_EQ(line.value("result", json()), json(true)) << line.dump();
  }

  void waitForLog(const std::string& text) {
    for (const auto until = platform::testing::patienceDeadline(kPatienceSeconds);
         std::chrono::steady_clock::now() < until;) {
      if (!host_->logLines(text).empty()) return;
      usleep(100000);
    }
    ADD_FAILURE() << "the log never held " << text << "\n" << host_->log();
  }
  static std::string lifetimeValueLine(const std::string& value) {
    return "[I-ACS022006] Lifetime value has been updated in database: " + value;
  }
  static std::string eventLine(const std::string& name) {
    return "[I-ACS023072] Event logged. Event name, event params: " + name + ", ";
  }
  // The events named `name` the host stores, oldest first, each as protoc prints a lone Event:
  // those in bundles queued for upload, then the raw ones. One statement reads both, so a bundling
  // between two reads cannot hide an event. None when the database could not be read.
  std::optional<std::vector<std::string>> storedEvents(const std::string& name) {
    const auto rows = runWithInput(
        sqliteShell() + " " + sqliteShellDatabase(database().string()) + " " +
            shellQuoted("SELECT kind || hex(data) FROM (SELECT 'q' AS kind, 0 AS part, rowid AS "
                        "id, data FROM queue UNION ALL SELECT 'r', 1, rowid, data FROM "
                        "raw_events WHERE name = " +
                        shellQuoted(name) + ") ORDER BY part, id"),
        "", scratch_.path());
    if (!rows) return std::nullopt;
    // Bundles laid end to end read as one whose events are every bundle's, in order.
    std::string bundles;
    std::vector<std::string> raw;
    for (const std::string& row : splitLines(*rows)) {
      if (row.empty()) continue;
      if (row[0] == 'r') {
        raw.push_back(bytesOfHex(row.substr(1)));
        continue;
      }
      const auto bundle = platform::testing::gunzip(bytesOfHex(row.substr(1)));
      EXPECT_TRUE(bundle) << "a queued bundle is not gzip data";
      if (bundle) bundles += *bundle;
    }
    std::vector<std::string> out;
    if (!bundles.empty()) {
      const auto text =
          runWithInput(protocCommand("decode", "MeasurementBundle"), bundles, scratch_.path());
      EXPECT_TRUE(text) << "protoc could not decode the queued bundles";
      if (text) out = bundleEventsNamed(*text, name);
    }
    for (const std::string& event : raw) {
      const auto text = runWithInput(protocCommand("decode", "Event"), event, scratch_.path());
      EXPECT_TRUE(text) << "protoc could not decode a raw event";
      if (text) out.push_back(*text);
    }
    return out;
  }
  std::vector<std::string> events(const std::string& name) {
    const auto stored = storedEvents(name);
    EXPECT_TRUE(stored) << "the sqlite3 shell could not read " << database();
    return stored.value_or(std::vector<std::string>{});
  }
  // An event's line is logged before its transaction commits, and the host is killed without a
  // chance to finish: waits until the event is in the database, raw or bundled.
  void waitForStored(const std::string& name) {
    for (const auto until = platform::testing::patienceDeadline(kPatienceSeconds);
         std::chrono::steady_clock::now() < until;) {
      const auto stored = storedEvents(name);
      if (stored && !stored->empty()) return;
      usleep(100000);
    }
    ADD_FAILURE() << "no stored event " << name << "\n" << hostLog();
  }
  std::string lifetimeValues() {
    return sql("SELECT name || '=' || value FROM user_attributes WHERE name LIKE '!_ltv!_%' "
               "ESCAPE '!' ORDER BY name");
  }
};

TEST_F(StorePurchasesEndToEndTest, StoreTransactionsAreReportedOnceWithTheirLifetimeValue) {
  startHostPastFirstUpload();
  ASSERT_TRUE(host_);
  run({store("setProducts",
             {{"products",
               {{{"id", "coins"}, {"price", "0.99"}, {"currency", "USD"}, {"title", "Coins"}},
                {{"id", "sub"}, {"price", "4.99"}, {"currency", "USD"}},
                {{"id", "gems"}, {"price", "1.99"}, {"currency", "USD"}}}}}),
       store("purchase", {{"transaction", "t1"}, {"product", "coins"}, {"quantity", 3}})});
  // The lifetime value right after the purchase: 3 x 0.99.
  waitForLog(lifetimeValueLine("_ltv_USD=2970000"));

  // The same transaction told again, the second store interface's sandbox subscription
  // (2026-03-01 12:00:00.750 GMT), and a product the receipt does not hold.
  run({store("purchase", {{"transaction", "t1"}, {"product", "coins"}, {"quantity", 3}}),
       store("logTransaction", {{"product", "sub"},
                                {"transaction", "s1"},
                                {"originalTransaction", "s1"},
                                {"productType", 3},
                                {"quantity", 1},
                                {"purchaseDate", 1772366400.75},
                                {"originalPurchaseDate", 1772366400.75},
                                {"environment", "Sandbox"},
                                {"verified", true}}),
       store("purchase", {{"transaction", "g1"}, {"product", "gems"}})});
  waitForLog("[I-ACS023141]");
  waitForLog(eventLine("_iapx"));
  waitForLog(lifetimeValueLine("_ltv_USD=7960000"));
  waitForStored("_iapx");
  killHost();
  EXPECT_EQ(lifetimeValues(), "_ltv_USD=7960000\n");

  EXPECT_TRUE(logged("I-ACS023141")) << hostLog();
  const auto purchases = events("_iap");
  ASSERT_EQ(purchases.size(), 2u) << "a told-again transaction was stored twice";
  const auto first = std::find_if(purchases.begin(), purchases.end(), [](const auto& e) {
    return contains(e, stringParam("_skv", "1"));
  });
  ASSERT_NE(first, purchases.end());
  // "_did": the last 8 bytes of the MD5 of transaction and product, as a signed number.
  const std::string did = shellOutput(
      "python3 -c 'import hashlib; "
      "print(int.from_bytes(hashlib.md5(b\"t1coins\").digest()[8:], \"big\", signed=True))'");
  for (const std::string& expected :
       {stringParam("_o", "auto"), intParam("price", 990000), intParam("value", 2970000),
        intParam("quantity", 3), stringParam("currency", "USD"),
        stringParam("product_name", "Coins"), stringParam("_skv", "1"),
        "params {\n  name: \"_did\"\n  int_value: " + did.substr(0, did.size() - 1) + "\n}"})
    EXPECT_TRUE(contains(*first, expected)) << expected << "\n" << *first;

  const auto second = std::find_if(purchases.begin(), purchases.end(), [](const auto& e) {
    return contains(e, stringParam("_skv", "2"));
  });
  ASSERT_NE(second, purchases.end());
  for (const std::string& expected :
       {intParam("validated", 1), intParam("sandbox", 1), stringParam("product_id", "sub")})
    EXPECT_TRUE(contains(*second, expected)) << expected << "\n" << *second;
  // It matched its own record (bought at 12:00:00): no "missing subscription" line.
  EXPECT_FALSE(logged("I-ACS040023")) << hostLog();

  const auto missing = events("_iapx");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_TRUE(contains(missing[0], stringParam("product_id", "gems"))) << missing[0];
  EXPECT_FALSE(hasParam(missing[0], "invalid")) << missing[0];
}

TEST_F(StorePurchasesEndToEndTest, EcommerceEventsMoveTheLifetimeValueOrAreRefused) {
  startHostPastFirstUpload();
  ASSERT_TRUE(host_);
  run({logEventCall("purchase", {{"value", 9.99}, {"currency", "usd"}})});
  waitForLog(lifetimeValueLine("_ltv_USD=9990000"));

  // Four currencies are kept; a fifth evicts the one set longest ago (USD). Each is recorded
  // before the next is logged, so their set times differ.
  int purchases = 1;
  for (const std::string currency : {"EUR", "GBP", "JPY", "CHF"}) {
    run({logEventCall("purchase", {{"value", 1}, {"currency", currency}})});
    waitForLog(lifetimeValueLine("_ltv_" + currency + "=1000000"));
    ++purchases;
  }

  // A two-letter code is refused for the lifetime value, the event is still stored; an amount
  // whose micros leave int64 stores nothing.
  run({logEventCall("purchase", {{"value", 1}, {"currency", "US"}}),
       logEventCall("purchase", {{"value", 1e13}, {"currency", "EUR"}}), logEventCall("after")});
  waitForLog(eventLine("after"));
  waitForStored("after");
  killHost();
  EXPECT_TRUE(logged("I-ACS022000")) << hostLog();
  EXPECT_TRUE(logged("I-ACS022002")) << hostLog();
  const auto stored = events("purchase");
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(purchases + 1));
  ASSERT_FALSE(stored.empty());
  EXPECT_TRUE(contains(stored.back(), stringParam("currency", "US"))) << stored.back();
  EXPECT_EQ(lifetimeValues(),
            "_ltv_CHF=1000000\n_ltv_EUR=1000000\n_ltv_GBP=1000000\n_ltv_JPY=1000000\n");
}

}  // namespace
}  // namespace lumora::e2e
