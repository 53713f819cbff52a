// Memory per logged event: 1,000,000 events of five parameters logged through the analytics
// facade, in runs of 10,000 that the worker stores before the next run starts (the pace of a
// busy application, with no backlog of its own in the queues). Every event is stored: every
// 50,000 events today's counts are set back and the stored raw events are dropped (as an upload
// would take them), so neither the daily limits nor the table's row limit come into play.
//
// Printed: the resident size after 100,000 and after 1,000,000 events ("rss_100k_mb",
// "rss_1m_mb"), their difference ("growth_mb", goal: within 20 MB), the heap in use at both
// points ("heap_100k_mb", "heap_1m_mb": what the program holds, as opposed to what the
// allocator keeps) and the resident size once the allocator has given back what it can
// ("rss_1m_trimmed_mb").
//
//   build-release/bench/measurement_memory_bench
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "bench/measurement_engine_bench.h"
#include "measurement/engine/apm_analytics.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/model/apm_app_metadata.h"
#include "measurement/model/apm_database.h"
#include "measurement/storage/apm_sqlite_store.h"

namespace {

constexpr int kRun = 10000;
constexpr int kFirstMark = 100000;
constexpr int kEvents = 1000000;
using bench::afterQueuedEvents;

std::shared_ptr<ZEVOveverizuru> core() {
  return bench::measurementCore();
}

double residentMB() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double heapInUseMB() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / 1048576.0;
}

void resetStoredEvents() {
  afterQueuedEvents([] {
    auto database = core()->database();
    database->store()->executeSQL("DELETE FROM raw_events", nullptr);
    const auto counts = APMDailyCounts::initWithDay(database->currentDayNumber(), 0, 0, 0, 0, 0, 0);
    database->updateDailyCounts(counts.get(), nullptr);
  });
}

void BM_ResidentSizePerLoggedEvent(benchmark::State& state) {
  bench::startMeasurementEngine("lumora-memory-bench");
  double rss100k = 0;
  double heap100k = 0;
  for (auto _ : state) {
    for (int logged = 0; logged < kEvents; logged += kRun) {
      for (int i = 0; i < kRun; ++i)
        APMAnalytics::logEventWithName("level_up", bench::benchEventParameters(logged + i));
      if ((logged + kRun) % 50000 == 0) {
        resetStoredEvents();
      } else {
        afterQueuedEvents();
      }
      if (logged + kRun == kFirstMark) {
        rss100k = residentMB();
        heap100k = heapInUseMB();
      }
    }
  }
  const double rss1m = residentMB();
  const double heap1m = heapInUseMB();
  malloc_trim(0);
  state.counters["rss_100k_mb"] = rss100k;
  state.counters["rss_1m_mb"] = rss1m;
  state.counters["growth_mb"] = rss1m - rss100k;
  state.counters["heap_100k_mb"] = heap100k;
  state.counters["heap_1m_mb"] = heap1m;
  state.counters["rss_1m_trimmed_mb"] = residentMB();
  state.SetItemsProcessed(static_cast<std::int64_t>(kEvents));
}
BENCHMARK(BM_ResidentSizePerLoggedEvent)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
