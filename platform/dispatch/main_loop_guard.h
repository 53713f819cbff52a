// Keeps the main loop from blocking. Every blocking wait in the product (a sync onto another
// queue, a group or operation-queue wait, a condition or future wait, a sleep) calls
// LUMORA_CHECK_MAY_BLOCK first; when the caller runs on the main loop (a main-queue task or a
// main-loop turn on the main thread), the wait goes to the assertion handler: a failed check in
// tests and debug builds, a log line in release builds. The wait itself still happens.
//
// The few waits the product really needs on the main loop are named in MainLoopWait, each with
// its reason in the one table in main_loop_guard.cpp, and are made inside an
// AllowMainLoopWait scope. Code off the main loop (worker queues, pool threads, test bodies) is
// never reported. Thread-safe; the allowance is per thread.
#pragma once

#include <string>

namespace platform {

// The allow-list of waits made on the main loop on purpose (reasons in main_loop_guard.cpp).
enum class MainLoopWait {
  // Exit drains queued work and flushes before the process ends.
  ExitDrain,
  // A bounded hand-over for a caller that needs an answer now and has no completion form.
  BoundedAnswer,
  // A sync onto a queue that serves as a short serial section: its tasks only read or update a
  // little state and never wait themselves.
  ShortSerialSection,
};

// The reason written next to `wait` in the allow-list.
const char* mainLoopWaitReason(MainLoopWait wait);

// True when the calling code runs on the main loop: on the main thread inside a main-queue
// task or a turn of the loop.
bool onMainLoop();

// Whether blocking waits on the main loop are reported at all. Off until switched on:
// tests switch it on where they check a path, and the product follows once the syncs it still
// finds on the main loop are gone.
void setMainLoopGuardEnabled(bool enabled);

// Switches the guard on for its lifetime (tests), restoring what was before.
class ScopedMainLoopGuard {
 public:
  ScopedMainLoopGuard();
  ~ScopedMainLoopGuard();
  ScopedMainLoopGuard(const ScopedMainLoopGuard&) = delete;
  ScopedMainLoopGuard& operator=(const ScopedMainLoopGuard&) = delete;

 private:
  bool previous_;
};

// True when a blocking wait made now would block the main loop outside an allowance.
bool blockingWaitForbidden();
// Reports the blocking wait `what` to the assertion handler.
void reportBlockingWait(const std::string& what, const char* file, int line);

// Allows blocking waits on this thread while it lives (nests).
class AllowMainLoopWait {
 public:
  explicit AllowMainLoopWait(MainLoopWait wait);
  ~AllowMainLoopWait();
  AllowMainLoopWait(const AllowMainLoopWait&) = delete;
  AllowMainLoopWait& operator=(const AllowMainLoopWait&) = delete;

 private:
  int previous_;
};

}  // namespace platform

// `what` is only evaluated when the wait is reported.
#define LUMORA_CHECK_MAY_BLOCK(what)                                                               \
  (::platform::blockingWaitForbidden()                                                             \
       ? ::platform::reportBlockingWait((what), __FILE__, __LINE__)                                \
       : (void)0)
