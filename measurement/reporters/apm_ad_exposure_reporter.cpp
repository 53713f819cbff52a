/*
 * Turns begin and end calls for ad units into timed exposure events. Each tracked unit has a
 * nesting count and a start time under the same ID, and one further start time covers the span in
 * which at least one unit is shown. A call reads the clock first, then hops to the serial queue,
 * where finished slices are appended to pending_; the same queue task swaps them into the caller's
 * local vector, which is logged after the hop. An end closes one unit, while a screen change, the
 * engagement timer and resigning cut a slice of every tracked unit and restart the clocks without
 * touching the counts.
 */
#include "measurement/reporters/apm_ad_exposure_reporter.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "measurement/model/apm_event_model_environment.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/main_loop_guard.h"

namespace {

using platform::Value;

// The code differs at each call site in this file, so a report tells exactly which check refused a
// call or dropped a slice.
void report(std::int64_t level, std::int64_t code, std::string_view text,
            const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, text, contexts);
}

// Guards hooks(). Both are function-local statics, built on first use, so a call made during
// static initialisation still finds them.
std::mutex& hooksMutex() {
  static std::mutex mutex;
  return mutex;
}
APMAdExposureHooks& hooks() {
  static APMAdExposureHooks installed;
  return installed;
}

// The hook is copied under the lock and run after it is released, so a hook that takes other locks
// or calls setHooks cannot deadlock here.
platform::ValueMap currentScreenParameters() {
  std::function<platform::ValueMap()> read;
  {
    std::lock_guard lock(hooksMutex());
    read = hooks().screenParameters;
  }
  return read ? read() : platform::ValueMap{};
}

// Without a hook the answer is false and no slice is logged. Unlike the screen parameters this is
// asked from inside the serial queue, so the hook must not call a synchronous method of this
// reporter.
bool isAppActive() {
  std::function<bool()> read;
  {
    std::lock_guard lock(hooksMutex());
    read = hooks().isAppActive;
  }
  return read && read();
}

// Runs `block` on the reporter's queue and waits for it. The calls answer synchronously by design
// and arrive from the main loop too (screen changes, activation, the engagement timer); the
// queue's tasks only update the tracked units and never wait, so the wait is short.
template <class F> void syncShort(const platform::QueuePtr& queue, F&& block) {
  // Must stay a named local: its scope has to cover the sync below.
  platform::AllowMainLoopWait shortSection(platform::MainLoopWait::ShortSerialSection);
  queue->sync(std::forward<F>(block));
}

// (end - start) in whole milliseconds, truncated toward zero; none when it does not fit.
std::optional<std::int64_t> milliseconds(double start, double end) {
  // Truncation never rounds a slice up to the one-second threshold: 0.9999 s is 999.9 ms and
  // becomes 999.
  const double ms = std::trunc((end - start) * 1000.0);
  // Converting a double outside the int64 range is undefined behaviour. The bounds sit just inside
  // the limit of about 9.22e18, and isfinite catches NaN and the infinities.
  if (!std::isfinite(ms) || ms < -9.2e18 || ms > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

}  // namespace

std::shared_ptr<APMAdExposureReporter> APMAdExposureReporter::sharedInstance() {
  static const std::shared_ptr<APMAdExposureReporter> instance =
      std::make_shared<APMAdExposureReporter>();
  return instance;
}

// A thread that copied the old hook just before the swap may still call it after this returns, so
// whatever the old hook captured must outlive such calls.
void APMAdExposureReporter::setHooks(APMAdExposureHooks installed) {
  std::lock_guard lock(hooksMutex());
  hooks() = std::move(installed);
}

// The object must be owned by a shared_ptr: otherwise weak_from_this is empty and
// beginAdUnitExposure drops its task without a report.
APMAdExposureReporter::APMAdExposureReporter()
    : adExposureStartTime_(currentTime()),
      queue_(platform::makeSerialQueue(APMAdExposureReporterQueueName)) {
  // The registration is removed by the destructor; the shared instance lives for the process.
  engagementToken_ = platform::NotificationCenter::defaultCenter().addObserverForName(
      APMAdExposureEngagementNotification, nullptr,
      [this](const platform::Notification&) { handleEngagementTimer(); });
}

APMAdExposureReporter::~APMAdExposureReporter() {
  platform::NotificationCenter::defaultCenter().removeObserver(engagementToken_);
}

// Runs on the caller's thread, never on the serial queue, and keeps the order in which the slices
// were made: units first, the total last.
void APMAdExposureReporter::logEvents(const std::vector<PendingEvent>& events) {
  for (const auto& event : events)
    APMLogInternalEvent("am", event.name, event.parameters);
}

double APMAdExposureReporter::currentTime() {
  return platform::Clock::current().uptime();
}

void APMAdExposureReporter::beginAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    report(APMLogLevelWarningSampleOnly, 1000,
           "Ignoring call to begin ad unit exposure. Received empty ad unit ID");
    return;
  }
  // Taken before the hop, so a delay in the queue does not shorten the exposure.
  const double time = currentTime();
  // A queued begin does not keep the reporter alive; if the reporter is gone by then, the task
  // does nothing.
  std::weak_ptr<APMAdExposureReporter> weak = weak_from_this();
  queue_->async([weak, adUnitID, time] {
    const auto self = weak.lock();
    if (!self) return;
    // Tested before the lookup, so with 100 units tracked a repeated begin of a tracked unit is
    // refused as well. Its count stays as it was, and the matching extra end is then one too many.
    if (self->adUnitCounts_.size() >= APMAdExposureMaxAdUnits) {
      report(APMLogLevelWarningSampleOnly, 1002,
             "Reached limit on ad units. Ignoring ad unit with ID", {Value(adUnitID)});
      return;
    }
    // Only the first unit starts the total. With a begun at 10 s, b at 12 s and both ended at 15
    // s, the total is 5000 ms, not the sum of the two exposures.
    if (self->adUnitCounts_.empty()) self->adExposureStartTime_ = time;
    const auto it = self->adUnitCounts_.find(adUnitID);
    if (it == self->adUnitCounts_.end()) {
      self->adUnitStartTimes_[adUnitID] = time;
      self->adUnitCounts_[adUnitID] = 1;
    } else {
      // A nested begin keeps the first start time and only asks for one more end.
      ++it->second;
    }
  });
}

void APMAdExposureReporter::endAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    report(APMLogLevelWarningSampleOnly, 1003,
           "Ignoring call to end ad unit exposure. Received empty ad unit ID");
    return;
  }
  const double time = currentTime();
  const platform::ValueMap parameters = currentScreenParameters();
  std::vector<PendingEvent> events;
  // The queue is serial, so a begin queued earlier by the same thread has already run here.
  // Capturing by reference is fine because sync returns only after the block has finished.
  syncShort(queue_, [&] {
    const auto it = adUnitCounts_.find(adUnitID);
    if (it == adUnitCounts_.end()) {
      report(APMLogLevelWarningSampleOnly, 1004, "Unknown ad unit. Ignoring ad unit with ID",
             {Value(adUnitID)});
      return;
    }
    if (it->second >= 2) {
      --it->second;
      return;
    }
    // Must come before the erase: the event is timed from the unit's entry in adUnitStartTimes_,
    // and without it the length would be 0 ms and the slice dropped.
    logAdUnitExposureEventOnSerialQueue(adUnitID, time, parameters);
    adUnitCounts_.erase(adUnitID);
    adUnitStartTimes_.erase(adUnitID);
    if (adUnitCounts_.empty()) {
      logAdExposureEventOnSerialQueue(time, parameters);
      adExposureStartTime_ = time;
    }
    // Leaves pending_ empty for the next caller. The early returns above skip this because they
    // add nothing to it.
    events.swap(pending_);
  });
  logEvents(events);
}

void APMAdExposureReporter::handleScreenDidChangeFromScreenParameters(
    const platform::ValueMap* previous) {
  // The time up to now was spent on the previous screen, so the slice carries that screen's
  // parameters and not the current ones.
  if (!previous) return;
  logExposureEventsWithScreenParameters(*previous);
}

void APMAdExposureReporter::handleEngagementTimer() {
  logExposureEventsWithScreenParameters(currentScreenParameters());
}

void APMAdExposureReporter::handleAppDidBecomeActive() {
  const double time = currentTime();
  // Moves the start times to now, so the time spent inactive is in no slice.
  syncShort(queue_, [&] { updateStartTimesOnSerialQueue(time); });
}

// The last slice is logged only while the isAppActive hook still answers true; once it answers
// false the slice is dropped, and the clocks restart all the same.
void APMAdExposureReporter::handleAppWillResignActiveWithScreenParameters(
    const platform::ValueMap& parameters) {
  const platform::ValueMap used = parameters.empty() ? currentScreenParameters() : parameters;
  const double time = currentTime();
  std::vector<PendingEvent> events;
  syncShort(queue_, [&] {
    logExposureEventsOnSerialQueueWithEndTime(time, used);
    events.swap(pending_);
  });
  logEvents(events);
}

void APMAdExposureReporter::logExposureEventsWithScreenParameters(
    const platform::ValueMap& parameters) {
  const double time = currentTime();
  std::vector<PendingEvent> events;
  syncShort(queue_, [&] {
    logExposureEventsOnSerialQueueWithEndTime(time, parameters);
    events.swap(pending_);
  });
  logEvents(events);
}

void APMAdExposureReporter::resetForTesting() {
  const double time = currentTime();
  // Begins queued before this call run first and are then cleared with the rest.
  syncShort(queue_, [&] {
    adUnitCounts_.clear();
    adUnitStartTimes_.clear();
    adExposureStartTime_ = time;
  });
  reportingEnabled_ = true;
}

void APMAdExposureReporter::updateStartTimesOnSerialQueue(double time) {
  LUMORA_CHECK_SEQUENCE(serialSequence_);
  // With nothing tracked there is no slice to restart; the next begin sets the total's start
  // itself.
  if (adUnitCounts_.empty()) return;
  for (auto& [id, start] : adUnitStartTimes_)
    start = time;
  adExposureStartTime_ = time;
}

void APMAdExposureReporter::logExposureEventsOnSerialQueueWithEndTime(
    double endTime, const platform::ValueMap& parameters) {
  LUMORA_CHECK_SEQUENCE(serialSequence_);
  // The called method only appends to pending_, so the map is not changed during the loop. Start
  // times must be reset after both kinds of event are made, since each length is measured from
  // them.
  for (const auto& [id, count] : adUnitCounts_)
    logAdUnitExposureEventOnSerialQueue(id, endTime, parameters);
  if (!adUnitCounts_.empty()) logAdExposureEventOnSerialQueue(endTime, parameters);
  // A slice that was not logged is dropped too: its time is never carried into the next one.
  updateStartTimesOnSerialQueue(endTime);
}

// The checks run in order and the first that fails reports and drops the slice. The callers erase
// or restart the unit either way, so a dropped slice is not retried.
void APMAdExposureReporter::logAdUnitExposureEventOnSerialQueue(
    const std::string& adUnitID, double endTime, const platform::ValueMap& parameters) {
  LUMORA_CHECK_SEQUENCE(serialSequence_);
  if (!reportingEnabled_) {
    report(APMLogLevelWarningSampleOnly, 1007,
           "Ad unit exposure not logged. Reporting is disabled.");
    return;
  }
  if (adUnitID.empty()) {
    report(APMLogLevelWarningSampleOnly, 1008,
           "Ad unit exposure not logged. Received empty ad unit ID");
    return;
  }
  if (!isAppActive()) {
    report(APMLogLevelVerbose, 1011, "Ad unit exposure not logged. App is not active.");
    return;
  }
  const auto start = adUnitStartTimes_.find(adUnitID);
  const auto ms = milliseconds(start == adUnitStartTimes_.end() ? endTime : start->second, endTime);
  // An empty result is tested before it is dereferenced. Exactly 1000 ms is logged, 999 is not.
  if (!ms || *ms < 1000) {
    report(APMLogLevelVerbose, 1009,
           "Ad unit exposure not logged. Exposure time was less than 1 sec");
    return;
  }
  // Works on a copy because the same parameters serve every event of the slice.
  platform::ValueMap event = parameters;
  event[Value("_ai")] = Value(adUnitID);
  event[Value("_xt")] = Value(*ms);
  pending_.push_back({"_xu", std::move(event)});
}

// Judged on its own span, apart from the units. If a runs from 10 s to 15 s and b from 14.6 s to
// 15 s, b's 400 ms are dropped but the total of 5000 ms is logged.
void APMAdExposureReporter::logAdExposureEventOnSerialQueue(double endTime,
                                                            const platform::ValueMap& parameters) {
  LUMORA_CHECK_SEQUENCE(serialSequence_);
  if (!reportingEnabled_) {
    report(APMLogLevelWarningSampleOnly, 1005, "Ad exposure not logged. Reporting is disabled.");
    return;
  }
  if (!isAppActive()) {
    report(APMLogLevelVerbose, 1010, "Ad exposure not logged. App is not active.");
    return;
  }
  const auto ms = milliseconds(adExposureStartTime_, endTime);
  if (!ms || *ms < 1000) {
    report(APMLogLevelVerbose, 1006, "Ad exposure not logged. Exposure time was less than 1 sec");
    return;
  }
  platform::ValueMap event = parameters;
  event[Value("_xt")] = Value(*ms);
  pending_.push_back({"_xa", std::move(event)});
}
