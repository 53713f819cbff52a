// GULReachabilityChecker watches whether one named host can be reached, through the platform's
// host reachability table (platform/net/reachability.h), and tells one delegate each time the
// three-valued status changes. The network client owns one per instance.
//
// Threads: start and stop may be called from any thread (the measurement engine makes its
// network client, and with it starts the checker, on its own queue). The handle is scheduled on
// the main loop, so the status callbacks run on the main thread, which each one checks. One
// mutex guards the handle, the status, the table and the delegate; it is never held while
// calling out. The delegate is held weakly. Held by shared pointer: a callback under way keeps
// the checker alive, so a stop and release on another thread never free it beneath the callback
// (a checker not held that way is stopped on the main thread by its owner). The destructor
// clears the delegate and stops.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/sequence_checker.h"
#include "platform/net/reachability.h"

enum GULReachabilityStatus : int {
  kGULReachabilityUnknown = 0,
  kGULReachabilityNotReachable = 1,
  kGULReachabilityViaWifi = 2,
  // Never produced here; consumers treat it like kGULReachabilityViaWifi.
  kGULReachabilityViaCellular = 3,
};

class GULReachabilityChecker;

class GULReachabilityDelegate {
 public:
  virtual ~GULReachabilityDelegate() = default;
  virtual void reachability_statusChanged(GULReachabilityChecker& reachability,
                                          GULReachabilityStatus status) = 0;
};

class GULReachabilityChecker : public std::enable_shared_from_this<GULReachabilityChecker> {
 public:
  // Null (after an error log) for an empty host.
  static std::shared_ptr<GULReachabilityChecker>
  initWithReachabilityDelegate(std::weak_ptr<GULReachabilityDelegate> delegate,
                               const std::string& host);
  ~GULReachabilityChecker();

  // True when the checker is active afterwards.
  bool start();
  // Forgets the status (0) without telling the delegate.
  void stop();
  bool isActive() const;

  GULReachabilityStatus reachabilityStatus() const;
  const std::string& host() const { return host_; }
  std::shared_ptr<GULReachabilityDelegate> reachabilityDelegate() const;
  void setReachabilityDelegate(std::weak_ptr<GULReachabilityDelegate> delegate);
  const platform::ReachabilityApi* reachabilityApi() const;
  // Refused (error 902000) while active. The table must outlive the checker.
  void setReachabilityApi(const platform::ReachabilityApi* api);

  // The status the flags stand for.
  static GULReachabilityStatus statusForFlags(platform::ReachabilityFlags flags);

  GULReachabilityChecker(std::weak_ptr<GULReachabilityDelegate> delegate, std::string host);

 private:
  // The table's callback, on the main thread. Reports of a handle other than the current one
  // (one stopped meanwhile) change nothing.
  void reachabilityFlagsChanged(platform::ReachabilityHandle* handle,
                                platform::ReachabilityFlags flags);

  const std::string host_;
  platform::SequenceChecker mainThread_{platform::SequenceChecker::kMainThread};
  mutable std::mutex mutex_;  // guards the fields below
  GULReachabilityStatus reachabilityStatus_ = kGULReachabilityUnknown;
  const platform::ReachabilityApi* reachabilityApi_;
  platform::ReachabilityHandle* reachability_ = nullptr;
  std::weak_ptr<GULReachabilityDelegate> reachabilityDelegate_;
};
