#include "platform/dispatch/free_memory.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"

namespace platform {
namespace {

std::mutex gMutex;
bool gPending = false;
double gLastTrim = -1e18;
std::atomic<int> gTrims{0};

}  // namespace

void releaseFreeMemorySoon() {
  double delay = kFreeMemoryTrimDelay;
  {
    std::lock_guard lock(gMutex);
    if (gPending) return;
    gPending = true;
    // A clock that reads earlier than the last trim is another clock (one a test moves, put in
    // place after the trim): it cannot tell how long ago that was, so the trim is not held for it.
    const double sinceLast = Clock::current().uptime() - gLastTrim;
    if (sinceLast >= 0) delay = std::max(delay, kFreeMemoryMinimumInterval - sinceLast);
  }
  globalQueue(QueuePriority::Background)->asyncAfter(delay, [] {
    ::malloc_trim(0);
    ++gTrims;
    std::lock_guard lock(gMutex);
    gPending = false;
    gLastTrim = Clock::current().uptime();
  });
}

int freeMemoryTrims() {
  return gTrims.load();
}

}  // namespace platform
