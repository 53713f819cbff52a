// The measurement engine as the benchmarks drive it: the analytics facade started once for the
// process on a fresh state root under the temporary directory, a way to wait until the worker has
// done everything queued so far, and the five-parameter event they log.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "measurement/engine/apm_analytics.h"
#include "measurement/engine/zevoveverizuru.h"
#include "platform/core/value.h"

namespace bench {

inline constexpr const char* kMeasurementAppID = "1:1234567890:ios:0123456789abcdef";

// The state root of this run: a fresh folder named after `prefix`, made (and set as LUMORA_HOME)
// by the first call.
inline const std::string& measurementScratchHome(const char* prefix = "lumora-engine-bench") {
  static const std::string home = [prefix] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    const char* made = mkdtemp(pattern.data());
    if (!made) std::abort();
    setenv("LUMORA_HOME", made, 1);
    return std::string(made);
  }();
  return home;
}

inline std::shared_ptr<ZEVOveverizuru> measurementCore() {
  return ZEVOveverizuru::hasSharedInstance() ? ZEVOveverizuru::sharedInstance() : nullptr;
}

// Runs `body` on the worker queue after everything the facade has queued so far (the facade's
// serial queue hands each event to the worker queue in order) and waits for it.
inline void afterQueuedEvents(const std::function<void()>& body = [] {}) {
  std::promise<void> done;
  APMAnalytics::queueOperationWithBlock([&] {
    measurementCore()->scheduler()->scheduleOnWorkerQueueBlockID("bench", [&] {
      body();
      done.set_value();
    });
  });
  done.get_future().wait();
}

// The facade started once for the process, with the worker idle.
inline void startMeasurementEngine(const char* homePrefix) {
  static const bool started = [homePrefix] {
    measurementScratchHome(homePrefix);
    APMAnalytics::startWithAppID(kMeasurementAppID, "app", {});
    for (int i = 0; i < 10000 && !(measurementCore() && measurementCore()->database()); ++i)
      usleep(1000);
    if (!measurementCore() || !measurementCore()->database()) std::abort();
    afterQueuedEvents();
    return true;
  }();
  (void)started;
}

// The event both benchmarks log: five parameters of every common kind.
inline platform::ValueMap benchEventParameters(int i) {
  using platform::Value;
  return {{Value("level"), Value(std::int64_t{i % 90})},
          {Value("character"), Value("mage")},
          {Value("score"), Value(1250.5 + i)},
          {Value("zone"), Value("zone-" + std::to_string(i % 12))},
          {Value("bonus"), Value(std::int64_t{i % 3})}};
}

}  // namespace bench
