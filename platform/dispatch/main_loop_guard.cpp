#include "platform/dispatch/main_loop_guard.h"

#include <atomic>
#include <string>

#include "platform/core/assertion.h"
#include "platform/dispatch/dispatch_internal.h"
#include "platform/dispatch/main_loop.h"

namespace platform {
namespace {

struct Allowance {
  MainLoopWait wait;
  const char* reason;
};

// The one allow-list of blocking waits on the main loop. Keep it short: each entry is a wait the
// product cannot answer asynchronously.
constexpr Allowance kAllowances[] = {
    {MainLoopWait::ExitDrain,
     "the application is ending: queued work is drained and flushed before the process exits, "
     "and nothing else may run meanwhile"},
    {MainLoopWait::BoundedAnswer,
     "a synchronous interface promised to its caller answers within a short bound; the work "
     "itself runs elsewhere (or, for a file lock another process holds, in that process: a "
     "preferences write or keychain operation waits half a second for it at most)"},
    {MainLoopWait::ShortSerialSection,
     "the queue orders a few instructions and none of its tasks waits, so the sync ends as soon "
     "as the tasks ahead have run; used by event time stamps, the hand-over of queued analytics "
     "calls to the analytics queue, consent store reads and writes, ad exposure tracking and "
     "experiment flag lookups"},
};

// How many allowances the calling thread is inside.
thread_local int t_allowed = 0;

std::atomic<bool> g_enabled{false};

}  // namespace

const char* mainLoopWaitReason(MainLoopWait wait) {
  for (const Allowance& allowance : kAllowances)
    if (allowance.wait == wait) return allowance.reason;
  return "";
}

bool onMainLoop() {
  return MainLoop::isMainThread() && detail::onFrameStack(mainQueue().get());
}

void setMainLoopGuardEnabled(bool enabled) {
  g_enabled = enabled;
}

ScopedMainLoopGuard::ScopedMainLoopGuard() : previous_(g_enabled.exchange(true)) {}

ScopedMainLoopGuard::~ScopedMainLoopGuard() {
  g_enabled = previous_;
}

bool blockingWaitForbidden() {
  return g_enabled.load(std::memory_order_relaxed) && t_allowed == 0 && onMainLoop();
}

void reportBlockingWait(const std::string& what, const char* file, int line) {
  assertionFailure(file, line, "blocking wait on the main loop: " + what);
}

AllowMainLoopWait::AllowMainLoopWait(MainLoopWait wait) : previous_(t_allowed) {
  (void)wait;  // the entry names the reason at the call site; the table holds its text
  ++t_allowed;
}

AllowMainLoopWait::~AllowMainLoopWait() {
  t_allowed = previous_;
}

}  // namespace platform
