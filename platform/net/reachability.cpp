/*
 * Answers whether a host can be reached, judged from its name and the kernel's default routes, and
 * reports changes through callbacks on the main queue. Callers work through a table of functions
 * over opaque handles: create, set the callback, schedule, unschedule, release. The default table
 * is backed by a handle that compares the flags again on each route change; the test double offers
 * the same table over flags that a test sets. In both, a queued delivery checks again, when it
 * runs, that the handle is still scheduled.
 */
#include "platform/net/reachability.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/net/routes.h"

namespace platform {

namespace {

// Judges the text alone and resolves no names. The suffix test includes the dot, so
// "api.localhost" matches and "mylocalhost" does not. The bracketed form is how an IPv6 address is
// written in a URL.
bool isLoopbackHost(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost" || host.ends_with(".localhost") || host == "::1" || host == "[::1]") {
    return true;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  return false;
}

// A default route through a non-loopback interface, from the kernel's route tables (the rule the
// network path follows too).
bool hasDefaultRoute() {
  return !currentDefaultRouteInterfaces().empty();
}

// Every callback, of the default table and of the double, is delivered through here: callbacks
// belong to the main thread, and a delivery from anywhere else is reported.
void deliverCheckingMainThread(const ReachabilityCallback& callback, ReachabilityHandle* handle,
                               ReachabilityFlags flags) {
  LUMORA_CHECK_MAIN_THREAD();
  callback(handle, flags);
}

// A handle whose reports can outlive it: the watcher and the queued blocks hold the shared state,
// not the handle itself. scheduleMutex_ guards watcher_ and puts schedule and unschedule in
// sequence, while the mutex in Shared guards what the main queue reads. Where both are needed,
// scheduleMutex_ is taken first.
class LinuxReachabilityHandle : public ReachabilityHandle {
 public:
  explicit LinuxReachabilityHandle(std::string host) : host_(std::move(host)) {}
  ~LinuxReachabilityHandle() override { unschedule(); }

  bool setCallback(ReachabilityCallback callback) {
    std::lock_guard lock(shared_->mutex);
    shared_->callback = std::move(callback);
    return true;
  }

  bool schedule() {
    std::lock_guard lock(scheduleMutex_);
    // Scheduling twice keeps the running watcher and sends no second initial report.
    if (watcher_) return true;
    {
      std::lock_guard l(shared_->mutex);
      // Set before the first report is queued, because the block on the main queue drops reports
      // while this is false.
      shared_->scheduled = true;
    }
    auto last = std::make_shared<ReachabilityFlags>(currentReachabilityFlags(host_));
    // Queued before the watcher exists, so the starting state precedes any change in the main
    // queue. The watcher then compares against this same value, and a route message that leaves
    // the flags as they were sends nothing.
    report(shared_, *last);
    // Where the kernel's routing messages cannot be had (a sandbox without netlink), the handle
    // still reported the state it found once, rather than leave its owner without any answer.
    // Changes are judged on the watcher's thread only, so `last` needs no lock.
    watcher_ = std::make_unique<RouteChangeWatcher>([shared = shared_, host = host_, last] {
      ReachabilityFlags now = currentReachabilityFlags(host);
      if (now != *last) {
        *last = now;
        report(shared, now);
      }
    });
    return true;
  }

  bool unschedule() {
    std::lock_guard lock(scheduleMutex_);
    {
      std::lock_guard l(shared_->mutex);
      // Cleared before the watcher is stopped, so reports already in the main queue find it false
      // and are dropped.
      shared_->scheduled = false;
    }
    // The watcher's function does not take scheduleMutex_, so holding that lock while the watcher
    // stops cannot block it.
    watcher_.reset();
    return true;
  }

 private:
  struct Shared {
    std::mutex mutex;
    ReachabilityCallback callback;
    bool scheduled = false;
    // A plain back pointer that does not own the handle. The destructor clears scheduled through
    // unschedule, and report reads this pointer only after testing that flag.
    ReachabilityHandle* handle = nullptr;
  };

  static void report(const std::shared_ptr<Shared>& shared, ReachabilityFlags flags) {
    mainQueue()->async([shared, flags] {
      ReachabilityCallback callback;
      ReachabilityHandle* handle = nullptr;
      {
        std::lock_guard lock(shared->mutex);
        if (!shared->scheduled) return;
        // Copied so that the callback runs with no lock held and may call setCallback or
        // unschedule on its own handle.
        callback = shared->callback;
        handle = shared->handle;
      }
      if (callback) deliverCheckingMainThread(callback, handle, flags);
    });
  }

  const std::string host_;
  std::shared_ptr<Shared> shared_ = [this] {
    auto s = std::make_shared<Shared>();
    s->handle = this;
    return s;
  }();
  std::mutex scheduleMutex_;
  std::unique_ptr<RouteChangeWatcher> watcher_;
};

// Gives null for a null handle or one of another type. The table's functions then return false,
// and release deletes nothing.
LinuxReachabilityHandle* linuxHandle(ReachabilityHandle* handle) {
  return dynamic_cast<LinuxReachabilityHandle*>(handle);
}

}  // namespace

// A loopback host is reachable with no route at all. For other hosts the name plays no part: the
// answer is whether a default route exists, not whether the host responds.
ReachabilityFlags currentReachabilityFlags(const std::string& host) {
  if (isLoopbackHost(host)) {
    return kReachabilityFlagsReachable | kReachabilityFlagsIsLocalAddress |
           kReachabilityFlagsIsDirect;
  }
  return hasDefaultRoute() ? kReachabilityFlagsReachable : 0;
}

const ReachabilityApi& defaultReachabilityApi() {
  static const ReachabilityApi api{
      [](const char* host) -> ReachabilityHandle* {
        // A null or empty name gets no handle. Otherwise the caller owns the result and gives it
        // back through the table's release.
        if (!host || !*host) return nullptr;
        return new LinuxReachabilityHandle(host);
      },
      [](ReachabilityHandle* h, ReachabilityCallback callback) {
        auto* handle = linuxHandle(h);
        return handle && handle->setCallback(std::move(callback));
      },
      [](ReachabilityHandle* h) {
        auto* handle = linuxHandle(h);
        return handle && handle->schedule();
      },
      [](ReachabilityHandle* h) {
        auto* handle = linuxHandle(h);
        return handle && handle->unschedule();
      },
      [](ReachabilityHandle* h) { delete linuxHandle(h); },
  };
  return api;
}

// ---------------------------------------------------------------------------------------------

struct ReachabilityTestDouble::State {
  mutable std::mutex mutex;
  ReachabilityFlags flags = kReachabilityFlagsReachable;
  bool failCreate = false;
  bool failSchedule = false;
  int created = 0;
  std::vector<std::string> hosts;

  struct Handle : ReachabilityHandle {
    ReachabilityCallback callback;
    bool scheduled = false;
    bool released = false;
  };
  std::vector<Handle*> handles;  // live handles

  // The block holds the state strongly, so it can run after the double is gone. The handle may
  // have been released by then, so its address is looked up among the live handles before it is
  // dereferenced.
  void deliver(Handle* handle, ReachabilityFlags value, const std::shared_ptr<State>& self) {
    mainQueue()->async([self, handle, value] {
      ReachabilityCallback callback;
      {
        std::lock_guard lock(self->mutex);
        auto it = std::find(self->handles.begin(), self->handles.end(), handle);
        if (it == self->handles.end() || !handle->scheduled) return;
        callback = handle->callback;
      }
      if (callback) deliverCheckingMainThread(callback, handle, value);
    });
  }
};

ReachabilityTestDouble::ReachabilityTestDouble() : state_(std::make_shared<State>()) {
  // The table's functions hold the state weakly. A copy of the table used after the double and its
  // queued deliveries are gone gets null or false instead of touching freed state.
  std::weak_ptr<State> weak = state_;
  api_.createWithName = [weak](const char* host) -> ReachabilityHandle* {
    auto s = weak.lock();
    if (!s) return nullptr;
    std::lock_guard lock(s->mutex);
    // Recorded before the failure checks, so refused requests are listed too, a null name as an
    // empty string. With failCreate set, one request adds one host and leaves created unchanged.
    s->hosts.push_back(host ? host : "");
    if (s->failCreate || !host || !*host) return nullptr;
    auto* handle = new State::Handle();
    s->handles.push_back(handle);
    ++s->created;
    return handle;
  };
  api_.setCallback = [weak](ReachabilityHandle* h, ReachabilityCallback callback) {
    auto s = weak.lock();
    if (!s) return false;
    std::lock_guard lock(s->mutex);
    // The cast is unchecked, so handles must come from this double's own table.
    static_cast<State::Handle*>(h)->callback = std::move(callback);
    return true;
  };
  api_.scheduleWithMainLoop = [weak](ReachabilityHandle* h) {
    auto s = weak.lock();
    if (!s) return false;
    auto* handle = static_cast<State::Handle*>(h);
    ReachabilityFlags flags;
    {
      std::lock_guard lock(s->mutex);
      // Returns before scheduled is touched, so a handle that was not scheduled stays that way and
      // hears nothing.
      if (s->failSchedule) return false;
      handle->scheduled = true;
      flags = s->flags;
    }
    // Each successful call queues the current flags, also for a handle already scheduled, where
    // the Linux handle would stay quiet.
    s->deliver(handle, flags, s);
    return true;
  };
  api_.unscheduleFromMainLoop = [weak](ReachabilityHandle* h) {
    auto s = weak.lock();
    if (!s) return false;
    std::lock_guard lock(s->mutex);
    static_cast<State::Handle*>(h)->scheduled = false;
    return true;
  };
  api_.release = [weak](ReachabilityHandle* h) {
    auto* handle = static_cast<State::Handle*>(h);
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mutex);
      // Taken off the list before deletion, so a delivery still queued no longer finds the handle.
      // The deletion itself happens even when the state is gone.
      std::erase(s->handles, handle);
    }
    delete handle;
  };
}

ReachabilityTestDouble::~ReachabilityTestDouble() = default;

// Only a change is delivered, and each delivery carries the value set here: setting 0 and then
// reachable queues two callbacks with those two values, not the latest one twice.
void ReachabilityTestDouble::setFlags(ReachabilityFlags flags) {
  std::vector<State::Handle*> targets;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->flags == flags) return;
    state_->flags = flags;
    for (auto* h : state_->handles) {
      if (h->scheduled) targets.push_back(h);
    }
  }
  for (auto* h : targets)
    state_->deliver(h, flags, state_);
}

// Repeats the current flags to the scheduled handles without a change, which setFlags would
// ignore. It lets a test see how an owner takes a duplicate report.
void ReachabilityTestDouble::deliverAgain() {
  std::vector<State::Handle*> targets;
  ReachabilityFlags flags;
  {
    std::lock_guard lock(state_->mutex);
    flags = state_->flags;
    for (auto* h : state_->handles) {
      if (h->scheduled) targets.push_back(h);
    }
  }
  for (auto* h : targets)
    state_->deliver(h, flags, state_);
}

void ReachabilityTestDouble::setFailCreate(bool fail) {
  std::lock_guard lock(state_->mutex);
  state_->failCreate = fail;
}
void ReachabilityTestDouble::setFailSchedule(bool fail) {
  std::lock_guard lock(state_->mutex);
  state_->failSchedule = fail;
}
int ReachabilityTestDouble::createdHandles() const {
  std::lock_guard lock(state_->mutex);
  return state_->created;
}
// Handles created and not yet released, whether scheduled or not; createdHandles does not go down
// on release.
int ReachabilityTestDouble::liveHandles() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->handles.size());
}
std::vector<std::string> ReachabilityTestDouble::hostsRequested() const {
  std::lock_guard lock(state_->mutex);
  return state_->hosts;
}

}  // namespace platform
