// The measurement SQLite store: insert-or-replace through the statement cache against preparing
// the same statement for every record (what the store did before it cached the statements it
// builds), and reading rows back. Records carry a 1 KiB blob, bound without a copy.
//
// Also the cost of the store's looks at its path, which follow a file another process replaced
// (a stat before each statement run outside a transaction, before each transaction and its
// commit, and before a write batch's first write and its commit), on the small calls where they
// weigh most: a one-row read outside a transaction, a one-record transaction and a batch of
// one-record writes, with syncs off so that the disk does not hide them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "measurement/storage/apm_sqlite_store.h"

namespace {

class ScratchStore {
 public:
  ScratchStore() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "lumora-store-bench-XXXXXX").string();
    folder_ = mkdtemp(pattern.data()) ? pattern : std::string();
    store_ = APMSqliteStore::initWithDatabasePath(folder_ + "/bench.sql", nullptr);
    store_->executeSQL("CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT "
                       "NULL, retry_count INTEGER)",
                       nullptr);
  }
  ~ScratchStore() {
    store_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  APMSqliteStore& store() { return *store_; }

 private:
  std::string folder_;
  std::shared_ptr<APMSqliteStore> store_;
};

APMSqliteRecord record(std::int64_t n) {
  return {
      {platform::Value("data"), platform::Value(platform::Bytes(1024, 0x5a))},
      {platform::Value("bundle_end_timestamp"), platform::Value(1.7e9 + static_cast<double>(n))},
      {platform::Value("retry_count"), platform::Value(n)}};
}

// 100 records in one transaction per iteration.
void BM_UpsertCached(benchmark::State& state) {
  ScratchStore scratch;
  std::int64_t n = 0;
  for (auto _ : state) {
    scratch.store().performTransactionWithError(nullptr, [&] {
      for (int i = 0; i < 100; ++i)
        scratch.store().upsertRecord(record(n++), "queue", nullptr);
      return true;
    });
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_UpsertCached);

void BM_UpsertPreparedEachTime(benchmark::State& state) {
  ScratchStore scratch;
  const std::string sql =
      "INSERT OR REPLACE INTO queue (bundle_end_timestamp, data, retry_count) VALUES (?, ?, ?);";
  std::int64_t n = 0;
  for (auto _ : state) {
    scratch.store().performTransactionWithError(nullptr, [&] {
      for (int i = 0; i < 100; ++i) {
        const auto values = record(n++);
        platform::ValueList parameters;
        for (const auto& [column, value] : values)
          parameters.push_back(value);
        platform::sqlite::Statement statement = scratch.store().prepareSQL(sql, nullptr);
        scratch.store().bindValues(parameters, &statement, nullptr);
        scratch.store().executeSQLStatement(std::move(statement), nullptr);
      }
      return true;
    });
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_UpsertPreparedEachTime);

void BM_RecordsForQuery(benchmark::State& state) {
  ScratchStore scratch;
  scratch.store().performTransactionWithError(nullptr, [&] {
    for (int i = 0; i < 1000; ++i)
      scratch.store().upsertRecord(record(i), "queue", nullptr);
    return true;
  });
  for (auto _ : state) {
    auto rows = scratch.store().recordsForQuery("SELECT rowid, * FROM queue ORDER BY rowid LIMIT ?",
                                                {platform::Value(1000)}, nullptr);
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RecordsForQuery);

// Syncs off: what is measured is the store's own work per call, not the disk's.
void syncsOff(ScratchStore& scratch) {
  scratch.store().executeSQL("PRAGMA synchronous=OFF", nullptr);
}

void BM_OneRowReadOutsideATransaction(benchmark::State& state) {
  ScratchStore scratch;
  syncsOff(scratch);
  scratch.store().performTransactionWithError(nullptr, [&] {
    for (int i = 0; i < 100; ++i)
      scratch.store().upsertRecord(record(i), "queue", nullptr);
    return true;
  });
  std::int64_t n = 0;
  for (auto _ : state) {
    auto number = scratch.store().numberForQuery("SELECT retry_count FROM queue WHERE rowid = ?",
                                                 {platform::Value(1 + n++ % 100)}, nullptr);
    benchmark::DoNotOptimize(number);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneRowReadOutsideATransaction);

void BM_OneRecordTransaction(benchmark::State& state) {
  ScratchStore scratch;
  syncsOff(scratch);
  std::int64_t n = 0;
  for (auto _ : state) {
    scratch.store().performTransactionWithError(
        nullptr, [&] { return scratch.store().upsertRecord(record(n++ % 100), "queue", nullptr); });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneRecordTransaction);

// 100 one-record writes sharing one commit, as a burst of events is written.
void BM_WriteBatchOfOneRecordWrites(benchmark::State& state) {
  ScratchStore scratch;
  syncsOff(scratch);
  std::int64_t n = 0;
  for (auto _ : state) {
    scratch.store().beginWriteBatch();
    for (int i = 0; i < 100; ++i) {
      scratch.store().performTransactionWithError(nullptr, [&] {
        return scratch.store().upsertRecord(record(n++ % 1000), "queue", nullptr);
      });
    }
    scratch.store().endWriteBatch();
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_WriteBatchOfOneRecordWrites);

}  // namespace

BENCHMARK_MAIN();
