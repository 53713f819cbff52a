// A console sink for the monitor that holds every line until released, as a log destination that
// stopped taking lines would: the monitor's queue stays busy on the first line, and what is
// reported meanwhile queues up behind it. Test-only; any thread.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "measurement/storage/apm_monitor.h"

namespace apm_testing {

class HeldConsole : public APMLogging {
 public:
  void logMessage(const std::string&, const std::string&, std::int64_t, std::int64_t) override {
    released_.wait();
  }
  // Lets every line through, the held one and all later ones. Once only.
  void release() {
    std::lock_guard lock(mutex_);
    if (!releasedOnce_) release_.set_value();
    releasedOnce_ = true;
  }

 private:
  std::promise<void> release_;
  const std::shared_future<void> released_ = release_.get_future().share();
  std::mutex mutex_;
  bool releasedOnce_ = false;  // guarded by mutex_
};

// Releases the console when the scope ends, also when a failed assertion ends the test early: a
// console still holding would keep the monitor's queue from ever finishing.
struct ReleasedAtScopeEnd {
  std::shared_ptr<HeldConsole> console;
  ~ReleasedAtScopeEnd() { console->release(); }
};

}  // namespace apm_testing
