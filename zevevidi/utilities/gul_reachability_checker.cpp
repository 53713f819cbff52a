/*
 * Watches one host through a replaceable table of platform functions and turns its flag reports
 * into a status for a delegate. Starting creates a handle, stores it as the current one and then
 * schedules it; reports come back with the handle they belong to and are dropped unless it is
 * still current. Stopping takes the handle out under the mutex and releases it afterwards, so
 * whoever clears the field is the one who releases. Calls to the table, the log and the delegate
 * are made with the mutex free.
 */
#include "zevevidi/utilities/gul_reachability_checker.h"

#include <cstdio>
#include <string>

#include "zevevidi/utilities/gul_logger.h"

namespace {

constexpr const char* kGULReachabilityCategory = "[GULReachability]";

// Pads the code to six digits, so 902001 gives "I-REA902001": eleven characters and the
// terminator, which fit the 16 bytes.
void logReachability(GULLoggerLevel level, int code, const std::string& text) {
  char messageCode[16];
  std::snprintf(messageCode, sizeof messageCode, "I-REA%06d", code);
  GULOSLogBasic(level, kGULLogSubsystem, kGULReachabilityCategory, false, messageCode, text.c_str(),
                nullptr);
}

const char* statusName(GULReachabilityStatus status) {
  switch (status) {
  case kGULReachabilityUnknown:
    return "Unknown";
  case kGULReachabilityNotReachable:
    return "Disconnected";
  // Takes in both the Wi-Fi and the cellular status.
  default:
    return "Connected";
  }
}

}  // namespace

GULReachabilityChecker::GULReachabilityChecker(std::weak_ptr<GULReachabilityDelegate> delegate,
                                               std::string host)
    : host_(std::move(host)), reachabilityApi_(&platform::defaultReachabilityApi()),
      reachabilityDelegate_(std::move(delegate)) {}

std::shared_ptr<GULReachabilityChecker> GULReachabilityChecker::initWithReachabilityDelegate(
    std::weak_ptr<GULReachabilityDelegate> delegate, const std::string& host) {
  if (host.empty()) {
    logReachability(GULLoggerLevelError, 902001, "Invalid host specified");
    return nullptr;
  }
  // Shared ownership from the start is what lets `start` obtain a weak pointer to the checker for
  // its callback.
  return std::make_shared<GULReachabilityChecker>(std::move(delegate), host);
}

GULReachabilityChecker::~GULReachabilityChecker() {
  // Cleared first, so that nothing during the stop can reach the delegate.
  setReachabilityDelegate({});
  stop();
}

bool GULReachabilityChecker::start() {
  const platform::ReachabilityApi* api = nullptr;
  {
    std::lock_guard lock(mutex_);
    // A null table here means a handle already exists; the call then skips the setup and still
    // returns true.
    api = reachability_ ? nullptr : reachabilityApi_;
  }
  if (api) {
    platform::ReachabilityHandle* handle = api->createWithName(host_.c_str());
    // This failure is not logged, unlike one in setting the callback or scheduling.
    if (!handle) return false;
    bool lostRace = false;
    {
      std::lock_guard lock(mutex_);
      // Held before it is scheduled, so that the first report, which may reach the main thread
      // before this call returns, is taken as the current handle's.
      lostRace = reachability_ != nullptr;
      if (!lostRace) reachability_ = handle;
    }
    if (lostRace) {
      // Another start won meanwhile: its handle is the one watched.
      api->release(handle);
    } else {
      // A checker held by a shared pointer is kept alive while its callback runs; one that is
      // not is left to its owner, who stops it on the main thread.
      std::weak_ptr<GULReachabilityChecker> weak = weak_from_this();
      GULReachabilityChecker* unowned = weak.expired() ? this : nullptr;
      // The callback passes on the handle it was called for, so a late report of a stopped handle
      // can be told from one of its successor.
      auto callback = [weak, unowned](platform::ReachabilityHandle* from,
                                      platform::ReachabilityFlags flags) {
        if (unowned) {
          unowned->reachabilityFlagsChanged(from, flags);
        } else if (auto self = weak.lock()) {
          self->reachabilityFlagsChanged(from, flags);
        }
      };
      // Scheduling is not tried if the callback could not be set; both failures are undone the
      // same way.
      if (!api->setCallback(handle, callback) || !api->scheduleWithMainLoop(handle)) {
        bool mine = false;
        {
          std::lock_guard lock(mutex_);
          mine = reachability_ == handle;
          if (mine) reachability_ = nullptr;
        }
        // A stop meanwhile took the handle and released it already.
        if (mine) api->release(handle);
        logReachability(GULLoggerLevelError, 902002, "Failed to start reachability handle");
        return false;
      }
    }
  }
  logReachability(GULLoggerLevelDebug, 902003, "Monitoring the network status");
  return true;
}

// Two stops at once cannot release twice: the second finds the field null and returns. The table
// read here is the one that made the handle, because it cannot be swapped while a handle is held.
void GULReachabilityChecker::stop() {
  platform::ReachabilityHandle* handle = nullptr;
  const platform::ReachabilityApi* api = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!reachability_) return;
    handle = reachability_;
    reachability_ = nullptr;
    reachabilityStatus_ = kGULReachabilityUnknown;
    api = reachabilityApi_;
  }
  // Taken off the loop before release, so the loop does not keep a handle that has been given up.
  api->unscheduleFromMainLoop(handle);
  api->release(handle);
}

bool GULReachabilityChecker::isActive() const {
  std::lock_guard lock(mutex_);
  return reachability_ != nullptr;
}

GULReachabilityStatus GULReachabilityChecker::reachabilityStatus() const {
  std::lock_guard lock(mutex_);
  return reachabilityStatus_;
}

std::shared_ptr<GULReachabilityDelegate> GULReachabilityChecker::reachabilityDelegate() const {
  std::lock_guard lock(mutex_);
  return reachabilityDelegate_.lock();
}

void GULReachabilityChecker::setReachabilityDelegate(
    std::weak_ptr<GULReachabilityDelegate> delegate) {
  std::lock_guard lock(mutex_);
  reachabilityDelegate_ = std::move(delegate);
}

const platform::ReachabilityApi* GULReachabilityChecker::reachabilityApi() const {
  std::lock_guard lock(mutex_);
  return reachabilityApi_;
}

void GULReachabilityChecker::setReachabilityApi(const platform::ReachabilityApi* api) {
  {
    std::lock_guard lock(mutex_);
    if (!reachability_) {
      // A null table is ignored without a log, and the current one stays.
      if (api) reachabilityApi_ = api;
      return;
    }
  }
  logReachability(GULLoggerLevelError, 902000,
                  "Cannot change reachability API while reachability is running. Call stop "
                  "first.");
}

// A host that needs a connection first counts as reachable only if that connection comes up by
// itself. Reachable, required and on-demand give Wi-Fi; add intervention-required and `needsUser`
// turns the result into not reachable. Without the reachable flag the others do not matter.
GULReachabilityStatus GULReachabilityChecker::statusForFlags(platform::ReachabilityFlags flags) {
  if (!(flags & platform::kReachabilityFlagsReachable)) return kGULReachabilityNotReachable;
  if (!(flags & platform::kReachabilityFlagsConnectionRequired)) return kGULReachabilityViaWifi;
  const bool automatic = flags & (platform::kReachabilityFlagsConnectionOnTraffic |
                                  platform::kReachabilityFlagsConnectionOnDemand);
  const bool needsUser = flags & platform::kReachabilityFlagsInterventionRequired;
  return automatic && !needsUser ? kGULReachabilityViaWifi : kGULReachabilityNotReachable;
}

void GULReachabilityChecker::reachabilityFlagsChanged(platform::ReachabilityHandle* handle,
                                                      platform::ReachabilityFlags flags) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  const GULReachabilityStatus status = statusForFlags(flags);
  std::shared_ptr<GULReachabilityDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    // The first report of a handle gets past the status test, since `statusForFlags` does not
    // return Unknown, the value held until then.
    if (handle != reachability_ || status == reachabilityStatus_) return;
    reachabilityStatus_ = status;
    // Turned into an owning pointer under the lock and called after it, so the delegate stays
    // alive for the call and may use the checker's locking methods without a deadlock.
    delegate = reachabilityDelegate_.lock();
  }
  logReachability(GULLoggerLevelDebug, 902004,
                  "Network status has changed. Code:" + std::to_string(status) +
                      ", status:" + statusName(status));
  if (delegate) delegate->reachability_statusChanged(*this, status);
}
