/*
 * Measures how long the user is engaged and decides when a new session begins. Activation restarts
 * both engagement clocks, arms the timer and, if the last recorded activity is too old, starts a
 * session with "_s". After that the timer, a screen change or resignation can log the time so far
 * as "_e", which restarts a clock and arms the timer again. The clock start points are shared
 * between threads under uptimeMutex_, the session number and last activity live in the persisted
 * config, and the alarm is started and cancelled only through onMainQueue.
 */
#include "measurement/engine/apm_session_reporter.h"

#include <cmath>
#include <limits>

#include "measurement/engine/apm_analytics.h"
#include "measurement/engine/apm_screen.h"
#include "measurement/engine/apm_screen_view_reporter.h"
#include "measurement/model/apm_event.h"
#include "measurement/model/apm_remote_config.h"
#include "measurement/model/apm_user_attribute.h"
#include "measurement/model/apm_value.h"
#include "measurement/storage/apm_alarm.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "measurement/storage/apm_persisted_config.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/notification_center.h"

namespace {

constexpr double kMaxEngagementSeconds = 3600;

void report(std::int64_t level, std::int64_t code, std::string_view text,
            const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, text, contexts);
}

// The internal user-property sink and its lock. Never destroyed, like the module's other
// process-wide objects: the worker queue may still start a session while the process exits.
struct SinkSlot {
  std::mutex mutex;
  APMSessionReporter::InternalUserPropertySink sink;
};
SinkSlot& sinkSlot() {
  static auto* const slot = new SinkSlot();
  return *slot;
}

// Seconds to whole units, truncated toward zero; out-of-range values saturate instead of being
// undefined.
std::int64_t truncatedInt64(double value) {
  if (std::isnan(value)) return 0;
  // As a double this literal rounds up to 2 to the 63rd, the first value that no longer fits, so
  // >= is needed to keep it away from the cast. NaN is handled earlier because it would pass both
  // range tests. Inside the range 1.9 gives 1 and -1.9 gives -1.
  constexpr double kLimit = 9223372036854775807.0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

double settingSeconds(APMSetting setting) {
  const auto config = APMRemoteConfig::current();
  return config ? config->doubleSetting(setting) : APMRemoteConfigSetting(setting).defaultValue;
}
bool settingSwitch(APMSetting setting) {
  const auto config = APMRemoteConfig::current();
  return config ? config->boolSetting(setting) : APMRemoteConfigSetting(setting).defaultValue != 0;
}
bool efficientEngagementReporting() {
  return settingSwitch(APMSetting::EfficientEngagementReportingEnabled);
}

void addScreenParameters(platform::ValueMap& parameters, const platform::ValueMap& screen) {
  for (const auto& [key, value] : screen)
    parameters[key] = value;
}

}  // namespace

void APMSessionReporter::setInternalUserPropertySinkForTesting(InternalUserPropertySink sink) {
  auto& slot = sinkSlot();
  std::lock_guard lock(slot.mutex);
  slot.sink = std::move(sink);
}

std::shared_ptr<APMSessionReporter>
APMSessionReporter::initWithPersistedConfig(std::shared_ptr<APMPersistedConfig> persistedConfig) {
  if (!persistedConfig) return nullptr;
  return std::make_shared<APMSessionReporter>(std::move(persistedConfig));
}

APMSessionReporter::APMSessionReporter(std::shared_ptr<APMPersistedConfig> persistedConfig)
    : persistedConfig_(std::move(persistedConfig)) {
  // A timeout handed over before start wins once, then it is used up.
  const auto handedOver = persistedConfig_->sessionTimeoutValue();
  double handedOverSeconds = 0;
  if (handedOver.isNumber() && handedOver.toDouble(&handedOverSeconds)) {
    // Negative and NaN both end as 0: std::max returns its first argument unless the second is
    // greater, so the argument order matters.
    timeoutSessionInterval_ = std::max(0.0, handedOverSeconds);
    persistedConfig_->setSessionTimeoutValue(platform::Value());
  } else {
    timeoutSessionInterval_ = settingSeconds(APMSetting::SessionDefaultTimeoutInterval);
  }
  const double now = currentUptime();
  engagementStartUptime_ = now;
  freerideEngagementStartUptime_ = now;
  userEngagementTimer_ =
      APMAlarm::initWithDispatchQueue(platform::mainQueue(), APMSessionReporterEngagementTimerName);
}

// The alarm cancels a pending firing when it goes; its block holds this reporter weakly.
APMSessionReporter::~APMSessionReporter() = default;

// The alarm is bound to the main queue, so work on it goes through here. On that queue the body
// runs before this returns; from elsewhere it is only queued, and it is dropped if the reporter is
// gone by then.
void APMSessionReporter::onMainQueue(std::function<void(APMSessionReporter&)> body) {
  if (platform::mainQueue()->isCurrent()) {
    LUMORA_CHECK_SEQUENCE(mainThread_);
    body(*this);
    return;
  }
  std::weak_ptr<APMSessionReporter> weak = weak_from_this();
  platform::mainQueue()->async([weak, body = std::move(body)] {
    if (auto self = weak.lock()) {
      LUMORA_CHECK_SEQUENCE(self->mainThread_);
      body(*self);
    }
  });
}

void APMSessionReporter::setReportingEnabled(bool enabled) {
  reportingEnabled_ = enabled;
  if (!enabled) {
    cancelEngagementTimer();
  } else if (APMIsAppActive()) {
    onMainQueue([](APMSessionReporter& self) {
      if (!self.userEngagementTimer_->hasActiveTimer()) self.rescheduleUserEngagementTimer();
    });
  }
}

void APMSessionReporter::setTimeoutSessionInterval(double seconds) {
  // NaN needs its own test since it is not less than 0. Once stored, it would make the comparison
  // in isSessionExpired false every time, and no session would expire.
  if (seconds < 0 || std::isnan(seconds)) {
    report(APMLogLevelWarningConsoleOnly, 33001,
           "Received negative timeout session duration. Setting to 0.0 instead.");
    seconds = 0;
  }
  timeoutSessionInterval_ = seconds;
}

bool APMSessionReporter::isSessionExpired() {
  const double last = persistedConfig_->lastSessionActivityClockTime();
  // The absolute value also ends a session when the clock was set back. With a timeout of 1800 and
  // last activity at 10000, 11800 is still inside, 11801 is expired, and so is 8000.
  return std::fabs(currentClockTime() - last) > timeoutSessionInterval_;
}

bool APMSessionReporter::shouldStartNewSession() {
  return APMIsAppActive() && isSessionExpired();
}

bool APMSessionReporter::extendSession() {
  // An expired session is not revived: its old activity time is kept, so shouldStartNewSession can
  // still see the expiry.
  if (isSessionExpired()) return false;
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  return true;
}

void APMSessionReporter::updatePropertiesForNewSessionStart() {
  const std::int64_t number = persistedConfig_->sessionNumber();
  persistedConfig_->setSessionNumber(
      number == std::numeric_limits<std::int64_t>::max() ? number : number + 1);
  // Makes the new session current; without this the next activation would find the old activity
  // time and start yet another session.
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
}

std::shared_ptr<APMUserAttribute>
APMSessionReporter::sessionIDPropertyWithTimestamp(double timestamp) {
  return APMUserAttribute::initWithOrigin("auto", "_sid", APMValue(truncatedInt64(timestamp)),
                                          timestamp);
}

std::shared_ptr<APMUserAttribute> APMSessionReporter::sessionNumberProperty() {
  return APMUserAttribute::initWithOrigin(
      "auto", "_sno", APMValue(persistedConfig_->sessionNumber()), currentClockTime());
}

void APMSessionReporter::setSessionID(const platform::Value& sessionID,
                                      const platform::Value& sessionNumber) {
  InternalUserPropertySink sink;
  {
    auto& slot = sinkSlot();
    std::lock_guard lock(slot.mutex);
    // The sink is copied under the lock and called after it is released, so a sink may itself call
    // setInternalUserPropertySinkForTesting without deadlock.
    sink = slot.sink;
  }
  if (!sink) {
    sink = [](const platform::Value& value, const std::string& name, const std::string& origin) {
      APMAnalytics::sharedInstance()->setInternalUserProperty(value, name, origin);
    };
  }
  sink(sessionID, "_sid", "auto");
  sink(sessionNumber, "_sno", "auto");
}

void APMSessionReporter::logSessionStartEvent() {
  if (!APMIsAppActive()) {
    report(APMLogLevelDebug, 33005, "Session start event not logged. Application is not active");
    return;
  }
  // Both early returns come before the session number is raised, so a start that is not logged
  // uses up no number. The number is read again below because the event must carry the raised one.
  if (!reportingEnabled_) return;
  updatePropertiesForNewSessionStart();
  const platform::Value sid(truncatedInt64(currentClockTime()));
  const platform::Value sno(persistedConfig_->sessionNumber());
  setSessionID(sid, sno);
  APMAnalytics::logInternalEventWithOrigin(
      "auto", "_s", {{platform::Value("_sid"), sid}, {platform::Value("_sno"), sno}});
}

void APMSessionReporter::logUserEngagementEvent() {
  logEngagementEventAndReturnTimeWithScreen(nullptr, false);
}

// The caller must hold uptimeMutex_. Efficient reporting counts from the freeride clock, which
// redundant events do not restart.
double APMSessionReporter::engagementTimeLocked(double now) const {
  return now -
         (efficientEngagementReporting() ? freerideEngagementStartUptime_ : engagementStartUptime_);
}

double APMSessionReporter::incurredEngagementTime() {
  double time;
  {
    std::lock_guard lock(uptimeMutex_);
    time = engagementTimeLocked(currentUptime());
  }
  if (time < 0) {
    report(APMLogLevelWarningConsoleAndSample, 33004,
           "Incurred engagement time is negative. Setting to 0.0 instead");
    time = 0;
  }
  return time;
}

// Returns the milliseconds put in "_e", or 0 when no event was logged. With reporting off the
// engagement clock and the activity time are still updated; with the application inactive nothing
// is.
std::int64_t APMSessionReporter::logEngagementEventAndReturnTimeWithScreen(const APMScreen* screen,
                                                                           bool isRedundant) {
  if (!APMIsAppActive()) {
    report(APMLogLevelDebug, 33006, "User engagement event not logged. Application is not active");
    return 0;
  }
  const bool efficient = efficientEngagementReporting();
  std::int64_t ms = 0;
  if (reportingEnabled_) {
    // The cap comes before the conversion: 2.5 seconds gives 2500, and 5000 seconds is cut to 3600
    // and gives 3600000.
    const double seconds = std::min(incurredEngagementTime(), kMaxEngagementSeconds);
    ms = truncatedInt64(seconds * 1000);
    platform::ValueMap parameters{{platform::Value("_et"), platform::Value(ms)}};
    if (screen) addScreenParameters(parameters, APMScreenParameters(*screen));
    if (isRedundant && efficient)
      parameters[platform::Value("_fr")] = platform::Value(std::int64_t{1});
    APMAnalytics::logInternalEventWithOrigin("auto", "_e", parameters);
  }
  {
    std::lock_guard lock(uptimeMutex_);
    engagementStartUptime_ = currentUptime();
    // A redundant event leaves the freeride clock running, because the same stretch is still to be
    // reported as "_et" on the next "_vs".
    if (!isRedundant && efficient) freerideEngagementStartUptime_ = engagementStartUptime_;
  }
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  rescheduleUserEngagementTimer();
  return ms;
}

void APMSessionReporter::handleAppDidBecomeActive() {
  {
    std::lock_guard lock(uptimeMutex_);
    engagementStartUptime_ = freerideEngagementStartUptime_ = currentUptime();
  }
  rescheduleUserEngagementTimer();
  if (shouldStartNewSession() && reportingEnabled_) {
    // The old session's properties are cleared first, so they are not left in place if
    // logSessionStartEvent returns early.
    setSessionID(platform::Value(), platform::Value());
    logSessionStartEvent();
  }
}

void APMSessionReporter::handleAppWillResignActiveWithScreen(const APMScreen* screen) {
  logEngagementEventAndReturnTimeWithScreen(screen, false);
  // Has to follow the logging call, which arms the timer again as its last step.
  cancelEngagementTimer();
}

void APMSessionReporter::handleScreenDidChangeFromScreen(const APMScreen* previous,
                                                         const APMScreen*) {
  // Less than a second is not logged and the clock keeps running. With efficient reporting off,
  // 0.6 seconds on one screen and 0.7 on the next are logged together as about 1300, under the
  // second screen. With it on, "_vs" can carry the time, so an "_e" here is extra and is skipped
  // when redundant removal is enabled.
  if (!previous || incurredEngagementTime() < 1) return;
  if (!efficientEngagementReporting()) {
    logEngagementEventAndReturnTimeWithScreen(previous, false);
  } else if (!settingSwitch(APMSetting::RedundantEngagementRemovalEnabled)) {
    logEngagementEventAndReturnTimeWithScreen(previous, true);
  }
}

void APMSessionReporter::rescheduleUserEngagementTimer() {
  // Set at once on the calling thread, while the alarm itself may start later on the main queue;
  // hasScheduledEngagementTimer therefore tells what was last asked for.
  timerArmed_ = true;
  onMainQueue([](APMSessionReporter& self) {
    std::weak_ptr<APMSessionReporter> weak = self.weak_from_this();
    self.userEngagementTimer_->runAfterDelay(
        settingSeconds(APMSetting::SessionEventUserEngagementInterval), [weak] {
          // Posted before the event is logged, while the clocks still hold the whole stretch.
          // While the application is active, logging then arms the timer again, which keeps it
          // repeating.
          platform::NotificationCenter::defaultCenter().postNotificationName(
              kAPMSessionReporterEngagementTimerDidFire);
          if (auto reporter = weak.lock()) reporter->logUserEngagementEvent();
        });
  });
}

void APMSessionReporter::cancelEngagementTimer() {
  timerArmed_ = false;
  onMainQueue([](APMSessionReporter& self) { self.userEngagementTimer_->cancel(); });
}

bool APMSessionReporter::hasScheduledEngagementTimer() const {
  return timerArmed_;
}

std::int64_t APMSessionReporter::cutFreerideEngagementTimeMillis() {
  if (!efficientEngagementReporting()) return 0;
  double time;
  {
    std::lock_guard lock(uptimeMutex_);
    const double now = currentUptime();
    time = now - freerideEngagementStartUptime_;
    // Reading and restarting under one lock leaves no gap and no overlap: a start of 100 cut at
    // 102.5 gives 2500, and a further cut at 103 gives 500. engagementStartUptime_ is not touched.
    freerideEngagementStartUptime_ = now;
  }
  if (time < 0) {
    report(APMLogLevelWarningConsoleAndSample, 33004,
           "Incurred engagement time is negative. Setting to 0.0 instead");
    time = 0;
  }
  return truncatedInt64(time * 1000);
}

double APMSessionReporter::currentUptime() {
  return platform::Clock::current().uptime();
}

double APMSessionReporter::currentClockTime() {
  return platform::Clock::current().now();
}

// Builds the event without logging it and without raising the session number, which the caller
// supplies; "_sno" is left out if that value yields no APMValue. In the background "_aib" takes
// the place of the screen parameters.
std::shared_ptr<APMEvent> APMCreateSessionStartEvent(const platform::Value& sessionNumber,
                                                     bool appInBackground, double timestamp) {
  platform::ValueMap parameters{
      {platform::Value("_sid"), platform::Value(truncatedInt64(timestamp))}};
  if (const auto number = APMValue::valueFromObject(sessionNumber)) {
    parameters[platform::Value("_sno")] = number->value();
  }
  if (appInBackground) {
    parameters[platform::Value("_aib")] = platform::Value(std::int64_t{1});
  } else {
    addScreenParameters(parameters, APMScreenViewReporter::sharedInstance()->screenParameters());
  }
  return APMEvent::initWithOrigin("auto", false, "_s", timestamp, 0, std::move(parameters));
}
