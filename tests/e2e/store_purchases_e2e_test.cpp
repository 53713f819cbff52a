// Store purchases and lifetime value through the real test host: the "lumora_test/store" channel
// plays the store (catalog, transactions, the second store interface), the bundle holds a receipt
// written by tests/fakes/receipt_fixture.py, and the analytics channels log ecommerce events.
// Rows are read once the fake measurement service has received the first batch (that cycle
// bundles and removes everything stored before it), with the sqlite3 shell and protoc. The stop
// would make the application resign active and upload what is stored, so the host is killed
// instead; events are looked up in the batches the fake service received as well as in the
// database, since an upload cycle may still run under load.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/core/value.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/fakes/fake_measurement_service.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeMeasurementService;
using nlohmann::json;
using platform::Value;

constexpr const char* kBundleID = "com.example.store";
constexpr const char* kAppID = "1:1234567890:ios:0123456789abcdef";
constexpr const char* kAnalytics =
    "dev.flutter.pigeon.zevevidi_analytics_platform_interface.ZevevidiAnalyticsHostApi.";
constexpr const char* kStore = "lumora_test/store";

json logEvent(const std::string& name, json parameters = json::object()) {
  return json{{"op", "send"},
              {"channel", std::string(kAnalytics) + "logEvent"},
              {"message", {{{"eventName", name}, {"parameters", std::move(parameters)}}}}};
}
json store(const std::string& method, json args = json::object()) {
  return json{{"op", "invoke"}, {"channel", kStore}, {"method", method}, {"args", std::move(args)}};
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Standard output of a shell command; fails the test when it does not exit with 0.
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string intParam(const std::string& name, std::int64_t value) {
  return "params {\n  name: \"" + name + "\"\n  int_value: " + std::to_string(value) + "\n}";
}
std::string stringParam(const std::string& name, const std::string& value) {
  return "params {\n  name: \"" + name + "\"\n  string_value: \"" + value + "\"\n}";
}
bool hasParam(const std::string& event, const std::string& name) {
  return holds(event, "params {\n  name: \"" + name + "\"\n");
}

class StorePurchasesEndToEndTest : public ::testing::Test {
 protected:
  StorePurchasesEndToEndTest() {
    fs::create_directories(bundle_ / "Resources");
    fs::create_directories(bundle_ / "Receipt");
    fs::create_directories(home_);
    platform::writePropertyListFile((bundle_ / "Info.plist").string(),
                                    Value::map({{"CFBundleIdentifier", kBundleID}}),
                                    platform::PropertyListFormat::Xml);
    platform::ValueMap options{{Value("ZIRIZA_APP_ID"), Value(kAppID)},
                               {Value("API_KEY"), Value("AIzaAnalyticsKey_e2e-000000000000000000")},
                               {Value("ZCM_SENDER_ID"), Value("1234567890")},
                               {Value("PROJECT_ID"), Value("project-1")},
                               {Value("BUNDLE_ID"), Value(kBundleID)}};
    platform::writePropertyListFile((bundle_ / "Resources" / "ZirizaService-Info.plist").string(),
                                    Value(options), platform::PropertyListFormat::Xml);
    // The receipt holds one consumable "coins" purchase, transaction "t1".
    const fs::path records = fs::path(scratch_.path()) / "records.json";
    std::ofstream(records) << R"([{"product_id": "coins", "transaction_id": "t1",
        "original_transaction_id": "t1", "product_type": 1,
        "purchase_date": "2026-01-01T00:00:00Z"}])";
    const fs::path fixture =
        fs::path(__FILE__).parent_path().parent_path() / "fakes" / "receipt_fixture.py";
    shell("python3 " + quoted(fixture.string()) + " --input " + quoted(records.string()) +
          " --output " + quoted((bundle_ / "Receipt" / "receipt").string()));
  }
  ~StorePurchasesEndToEndTest() override { stopHost(); }

  // Starts the test host and waits until the first upload cycle has sent what was stored at
  // start, so the rows the test makes afterwards stay in raw_events.
  void startHostPastFirstUpload() {
    ASSERT_FALSE(service_.baseURL().empty());
    host_ =
        std::make_unique<Host>(HostOptions{testHostExecutable(),
                                           {"-DIDErizevizoVerboseLoggingEnabled"},
                                           {{"LUMORA_BUNDLE", bundle_.string()},
                                            {"LUMORA_HOME", home_.string()},
                                            {"LUMORA_MEASUREMENT_URL", service_.baseURL()},
                                            {"LUMORA_INSTALLATIONS_URL", "http://127.0.0.1:9"}}});
    run({logEvent("before_first_upload")});
    ASSERT_TRUE(service_.waitFor(
        [](const auto& requests) {
          return std::any_of(requests.begin(), requests.end(),
                             [](const auto& r) { return r.method == "POST"; });
        },
        60))
        << host_->log();
  }
  void stopHost() {
    if (!host_) return;
    EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->log();
    EXPECT_FALSE(host_->logHasSanitizerReport()) << host_->log();
    log_ = host_->log();
    host_.reset();
  }
  // Ends the host without a stop: a stop makes the application resign active, which uploads
  // what is stored while the process exits, so the rows read afterwards would depend on that race.
  // Everything waited for is already in the database.
  void killHost() {
    if (!host_) return;
    host_->stop(SIGKILL);
    EXPECT_FALSE(host_->logHasSanitizerReport()) << host_->log();
    log_ = host_->log();
    host_.reset();
  }
  // Every command answered: a reply for analytics calls, `true` for the store channel.
  void run(const std::vector<json>& commands) {
    PeerRun result = runPeer(*host_, commands);
    ASSERT_EQ(result.exitCode, 0) << result.errors << "\n" << host_->log();
    const auto replies = result.withOp("reply");
    const auto results = result.withOp("result", kStore);
    ASSERT_EQ(replies.size() + results.size(), commands.size()) << json(result.lines).dump();
    for (const auto& line : results)
      EXPECT_EQ(line.value("result", json()), json(true)) << line.dump();
  }

  fs::path database() const {
    return home_ / "Application Support" / "Ziriza" / "Measurement" / "ziriza-app-measurement.sql";
  }
  std::string sql(const std::string& query) {
    return shell("sqlite3 -batch -readonly -cmd '.timeout 10000' " + quoted(database().string()) +
                 " " + quoted(query));
  }
  // Waits (up to 30 s) until the running host's log holds `text`. The database is read only once
  // the host has stopped: a reader polling it could make the host's write transaction fail, and
  // the next upload cycle (about 10 s after the newest stored event) would take the rows away.
  void waitForLog(const std::string& text) {
    for (int i = 0; i < 300; ++i) {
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
  // The uploaded events named `name`, oldest first, each as protoc prints a lone Event.
  std::vector<std::string> uploadedEvents(const std::string& name) {
    std::vector<std::string> out;
    const fs::path file = fs::path(scratch_.path()) / "batch.bin";
    for (const auto& request : service_.requests()) {
      if (request.method != "POST") continue;
      std::ofstream(file, std::ios::binary | std::ios::trunc) << request.body;
      const std::string batch = shell("protoc --decode=devazerirerize.MeasurementBatch -I " +
                                      quoted(LUMORA_E2E_MESSAGES_DIR) +
                                      " measurement_messages.proto < " + quoted(file.string()));
      // Events sit two levels deep ("bundles { events { ... } }"): each block, its lines
      // unindented by those two levels, reads as a lone Event.
      std::string event;
      bool inside = false;
      std::size_t start = 0;
      while (start < batch.size()) {
        const std::size_t end = std::min(batch.find('\n', start), batch.size());
        const std::string line = batch.substr(start, end - start);
        start = end + 1;
        if (!inside) {
          inside = line == "  events {";
          event.clear();
        } else if (line == "  }") {
          inside = false;
          if (holds(event, "\nname: \"" + name + "\"\n") ||
              event.rfind("name: \"" + name + "\"\n", 0) == 0)
            out.push_back(event);
        } else {
          event += (line.size() >= 4 ? line.substr(4) : line) + "\n";
        }
      }
    }
    return out;
  }
  // The events named `name` the host uploaded or still stores, oldest first, as protoc prints
  // them.
  std::vector<std::string> events(const std::string& name) {
    std::vector<std::string> out = uploadedEvents(name);
    const std::string ids =
        sql("SELECT rowid FROM raw_events WHERE name = " + quoted(name) + " ORDER BY rowid");
    std::size_t start = 0;
    while (start < ids.size()) {
      const std::size_t end = ids.find('\n', start);
      const std::string id = ids.substr(start, end - start);
      start = end == std::string::npos ? ids.size() : end + 1;
      const fs::path file = fs::path(scratch_.path()) / "event.bin";
      fs::remove(file);
      sql("SELECT writefile(" + quoted(file.string()) +
          ", data) FROM raw_events WHERE rowid = " + id);
      out.push_back(shell("protoc --decode=devazerirerize.Event -I " +
                          quoted(LUMORA_E2E_MESSAGES_DIR) + " measurement_messages.proto < " +
                          quoted(file.string())));
    }
    return out;
  }
  std::string lifetimeValues() {
    return sql("SELECT name || '=' || value FROM user_attributes WHERE name LIKE '!_ltv!_%' "
               "ESCAPE '!' ORDER BY name");
  }
  bool logged(const std::string& text) const { return holds(host_ ? host_->log() : log_, text); }

  platform::ScratchDirForTesting scratch_;
  fs::path bundle_ = fs::path(scratch_.path()) / "Lumora.bundle";
  fs::path home_ = fs::path(scratch_.path()) / "home";
  FakeMeasurementService service_;
  std::unique_ptr<Host> host_;
  std::string log_;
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
  killHost();
  EXPECT_EQ(lifetimeValues(), "_ltv_USD=7960000\n");

  EXPECT_TRUE(logged("I-ACS023141")) << log_;
  const auto purchases = events("_iap");
  ASSERT_EQ(purchases.size(), 2u) << "a told-again transaction was stored twice";
  const auto first = std::find_if(purchases.begin(), purchases.end(),
                                  [](const auto& e) { return holds(e, stringParam("_skv", "1")); });
  ASSERT_NE(first, purchases.end());
  // "_did": the last 8 bytes of the MD5 of transaction and product, as a signed number.
  const std::string did =
      shell("python3 -c 'import hashlib; "
            "print(int.from_bytes(hashlib.md5(b\"t1coins\").digest()[8:], \"big\", signed=True))'");
  for (const std::string& expected :
       {stringParam("_o", "auto"), intParam("price", 990000), intParam("value", 2970000),
        intParam("quantity", 3), stringParam("currency", "USD"),
        stringParam("product_name", "Coins"), stringParam("_skv", "1"),
        "params {\n  name: \"_did\"\n  int_value: " + did.substr(0, did.size() - 1) + "\n}"})
    EXPECT_TRUE(holds(*first, expected)) << expected << "\n" << *first;

  const auto second = std::find_if(purchases.begin(), purchases.end(), [](const auto& e) {
    return holds(e, stringParam("_skv", "2"));
  });
  ASSERT_NE(second, purchases.end());
  for (const std::string& expected :
       {intParam("validated", 1), intParam("sandbox", 1), stringParam("product_id", "sub")})
    EXPECT_TRUE(holds(*second, expected)) << expected << "\n" << *second;
  // It matched its own record (bought at 12:00:00): no "missing subscription" line.
  EXPECT_FALSE(logged("I-ACS040023")) << log_;

  const auto missing = events("_iapx");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_TRUE(holds(missing[0], stringParam("product_id", "gems"))) << missing[0];
  EXPECT_FALSE(hasParam(missing[0], "invalid")) << missing[0];
}

TEST_F(StorePurchasesEndToEndTest, EcommerceEventsMoveTheLifetimeValueOrAreRefused) {
  startHostPastFirstUpload();
  ASSERT_TRUE(host_);
  run({logEvent("purchase", {{"value", 9.99}, {"currency", "usd"}})});
  waitForLog(lifetimeValueLine("_ltv_USD=9990000"));

  // Four currencies are kept; a fifth evicts the one set longest ago (USD). Each is recorded
  // before the next is logged, so their set times differ.
  int purchases = 1;
  for (const std::string currency : {"EUR", "GBP", "JPY", "CHF"}) {
    run({logEvent("purchase", {{"value", 1}, {"currency", currency}})});
    waitForLog(lifetimeValueLine("_ltv_" + currency + "=1000000"));
    ++purchases;
  }

  // A two-letter code is refused for the lifetime value, the event is still stored; an amount
  // whose micros leave int64 stores nothing.
  run({logEvent("purchase", {{"value", 1}, {"currency", "US"}}),
       logEvent("purchase", {{"value", 1e13}, {"currency", "EUR"}}), logEvent("after")});
  waitForLog(eventLine("after"));
  killHost();
  EXPECT_TRUE(logged("I-ACS022000")) << log_;
  EXPECT_TRUE(logged("I-ACS022002")) << log_;
  const auto stored = events("purchase");
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(purchases + 1));
  ASSERT_FALSE(stored.empty());
  EXPECT_TRUE(holds(stored.back(), stringParam("currency", "US"))) << stored.back();
  EXPECT_EQ(lifetimeValues(),
            "_ltv_CHF=1000000\n_ltv_EUR=1000000\n_ltv_GBP=1000000\n_ltv_JPY=1000000\n");
}

}  // namespace
}  // namespace lumora::e2e
