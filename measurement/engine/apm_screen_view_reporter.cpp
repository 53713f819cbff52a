/*
 * Turns each "screen_view" report into the current screen, then tells the other reporters and logs
 * a "_vs" event for it. trackScreenWithParameters checks the name and class, swaps the new screen
 * in under screenMutex_ and queues a task holding the old and new screens. On queue_ that task
 * relays the change first and logs the event second; the session reporter's engagement clocks are
 * used in both steps, so their order matters. Activation and resignation notices go straight from
 * the notification centre to the session and ad exposure reporters, which are looked up for each
 * use and skipped when missing.
 */
#include "measurement/engine/apm_screen_view_reporter.h"

#include "measurement/engine/apm_analytics.h"
#include "measurement/engine/apm_session_reporter.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/model/apm_data_type_validator.h"
#include "measurement/model/apm_event_normalization.h"
#include "measurement/model/apm_remote_config.h"
#include "measurement/model/apm_utilities.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "platform/foundation/class_registry.h"

namespace {

void report(std::int64_t level, std::int64_t code, std::string_view text,
            const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, text, contexts);
}

bool isValidScreenValue(const std::string& text, APMDataTypeValidator::Code* failure = nullptr) {
  APMDataTypeValidator::Code ignored = 0;
  return APMDataTypeValidator::isValidScreenParameterValue(platform::Value(text),
                                                           failure ? failure : &ignored);
}

// The core's session reporter once the core has started its components; none before.
std::shared_ptr<APMSessionReporter> sessionReporter() {
  if (!ZEVOveverizuru::hasSharedInstance()) return nullptr;
  const auto core = ZEVOveverizuru::sharedInstance();
  if (!core || !core->didInitializeComponents()) return nullptr;
  return core->sessionReporter();
}

std::shared_ptr<APMAdExposureReporterClass> adExposureReporter() {
  return platform::ClassRegistry::shared().lookup<APMAdExposureReporterClass>(
      APMAdExposureReporterClassName);
}

bool efficientEngagementReporting() {
  const auto config = APMRemoteConfig::current();
  return config && config->boolSetting(APMSetting::EfficientEngagementReportingEnabled);
}

// The result points into the optional itself, so it is good only while that optional lives and
// keeps its value.
const APMScreen* pointer(const std::optional<APMScreen>& screen) {
  return screen ? &*screen : nullptr;
}

}  // namespace

platform::ValueMap APMScreenParameters(const APMScreen& screen) {
  platform::ValueMap parameters{{platform::Value("_si"), platform::Value(screen.instanceID)}};
  // A missing or empty class only costs the "_sc" key, and the name is still tried: instance 7
  // with no class and the valid name "Home" gives "_si" 7 and "_sn" "Home".
  if (!screen.className || screen.className->empty()) {
    report(APMLogLevelWarningConsoleOnly, 31014, "Screen class name is empty");
  } else {
    APMDataTypeValidator::Code failure = 0;
    if (!isValidScreenValue(*screen.className, &failure)) {
      report(APMLogLevelWarningConsoleOnly, 31015, "Screen class name is invalid. Error code",
             {platform::Value(static_cast<std::int64_t>(failure))});
      return parameters;
    }
    parameters[platform::Value("_sc")] = platform::Value(*screen.className);
  }
  if (screen.name && isValidScreenValue(*screen.name)) {
    parameters[platform::Value("_sn")] = platform::Value(*screen.name);
  }
  return parameters;
}

// Differs from APMScreenParameters in that an invalid class is dropped without a log line and the
// name is still tried. The keys differ too, so both maps can be merged into one event without
// overwriting each other.
platform::ValueMap APMPreviousScreenParameters(const APMScreen& screen) {
  platform::ValueMap parameters{{platform::Value("_pi"), platform::Value(screen.instanceID)}};
  if (screen.className && !screen.className->empty() && isValidScreenValue(*screen.className)) {
    parameters[platform::Value("_pc")] = platform::Value(*screen.className);
  }
  if (screen.name && isValidScreenValue(*screen.name)) {
    parameters[platform::Value("_pn")] = platform::Value(*screen.name);
  }
  return parameters;
}

bool APMIsScreenReportingEnabled() {
  return false;
}

std::shared_ptr<APMScreenViewReporter> APMScreenViewReporter::sharedInstance() {
  static const std::shared_ptr<APMScreenViewReporter> shared = [] {
    auto reporter = std::make_shared<APMScreenViewReporter>();
    // Subscribing has to wait until make_shared has returned: weak_from_this gives an empty
    // pointer inside the constructor, and the observers would then never reach the reporter.
    reporter->subscribe();
    return reporter;
  }();
  return shared;
}

APMScreenViewReporter::APMScreenViewReporter()
    : queue_(platform::makeSerialQueue(APMScreenViewReporterQueueLabel)),
      currentScreenInstanceID_(static_cast<std::uint64_t>(APMNumericUtil::randomInt64())) {}

APMScreenViewReporter::~APMScreenViewReporter() {
  auto& center = platform::NotificationCenter::defaultCenter();
  center.removeObserver(didBecomeActiveToken_);
  center.removeObserver(willResignActiveToken_);
  center.removeObserver(didResignKeyToken_);
}

void APMScreenViewReporter::subscribe() {
  // The observers hold the reporter weakly: it outlives them in the product, but a test's own
  // instance may not.
  std::weak_ptr<APMScreenViewReporter> weak = weak_from_this();
  auto& center = platform::NotificationCenter::defaultCenter();
  didBecomeActiveToken_ =
      center.addObserverForName(APMApplicationDidBecomeActiveNotification(), nullptr,
                                [weak](const platform::Notification& notification) {
                                  if (auto self = weak.lock())
                                    self->handleApplicationDidBecomeActive(notification);
                                });
  willResignActiveToken_ =
      center.addObserverForName(APMApplicationWillResignActiveNotification(), nullptr,
                                [weak](const platform::Notification& notification) {
                                  if (auto self = weak.lock())
                                    self->handleApplicationWillResignActive(notification);
                                });
  // Observed as the application's own reporter does; a window losing key status changes nothing.
  didResignKeyToken_ = center.addObserverForName(APMApplicationWindowDidResignKeyNotification(),
                                                 nullptr, [](const platform::Notification&) {});
}

// Both values are checked before anything changes, so a rejected call uses up no instance
// identifier and leaves the current screen alone. Leaving out the name or the class is allowed and
// stores an empty optional; a value that is there but is not a string, or fails validation, drops
// the whole call.
void APMScreenViewReporter::trackScreenWithParameters(const platform::ValueMap& parameters,
                                                      double timestamp) {
  if (isInactive()) {
    report(APMLogLevelWarningConsoleOnly, 31026,
           "Cannot log screen view event when the app is not active");
    return;
  }
  std::optional<std::string> name;
  std::optional<std::string> screenClass;
  const auto nameIt = parameters.find(platform::Value("screen_name"));
  if (nameIt != parameters.end()) {
    APMDataTypeValidator::Code failure = 0;
    if (!nameIt->second.isString() ||
        !APMDataTypeValidator::isValidScreenParameterValue(nameIt->second, &failure)) {
      report(APMLogLevelWarningConsoleOnly, 31027, "Received invalid name for screen",
             {nameIt->second});
      return;
    }
    name = nameIt->second.asString();
  }
  const auto classIt = parameters.find(platform::Value("screen_class"));
  if (classIt != parameters.end()) {
    APMDataTypeValidator::Code failure = 0;
    if (!classIt->second.isString() ||
        !APMDataTypeValidator::isValidScreenParameterValue(classIt->second, &failure)) {
      report(APMLogLevelWarningConsoleOnly, 31028, "Received invalid class for screen",
             {classIt->second});
      return;
    }
    screenClass = classIt->second.asString();
  }

  auto next = APMScreen::initWithName(name, screenClass, incrementScreenInstanceID());
  // This mark makes logViewScreenEventWithPreviousScreen use the origin "app" and the timestamp
  // set on the next line; without it the event goes out as "auto" with no time passed.
  next.isManuallyTracked = true;
  next.eventTimestamp = timestamp;
  report(APMLogLevelDebug, 31029, "Logging screen view with screen name and screen class",
         {name ? platform::Value(*name) : platform::Value(),
          screenClass ? platform::Value(*screenClass) : platform::Value()});

  // The relay is queued under the lock that replaces the screen, so concurrent screen views
  // reach the queue in the order they replaced the screen.
  std::lock_guard lock(screenMutex_);
  const std::optional<APMScreen> previous = currentScreen_;
  currentScreen_ = next;

  // The task owns copies of both screens and the parameters, so it still describes this change
  // after a later call has replaced currentScreen_. The weak pointer means a queued task does not
  // keep the reporter alive; if the reporter is gone, the event is dropped.
  std::weak_ptr<APMScreenViewReporter> weak = weak_from_this();
  queue_->async([weak, previous, next, parameters] {
    const auto self = weak.lock();
    if (!self) return;
    // The relay must come before the event. With efficient reporting on, logging "_vs" cuts the
    // freeride clock, and a session reporter called after that would see almost no engagement time
    // and send no "_e" for the previous screen.
    self->postScreenDidChangeNotificationWithPreviousScreen(previous, next);
    const std::string eventName = "screen_view";
    platform::ValueMap eventParameters =
        APMNormalizedParametersForParametersAndEventName(parameters, &eventName, true, false)
            .value_or(platform::ValueMap{});
    // Name and class travel as "_sn" and "_sc" from APMScreenParameters, so the public keys are
    // taken out to avoid sending them twice.
    eventParameters.erase(platform::Value("screen_name"));
    eventParameters.erase(platform::Value("screen_class"));
    self->logViewScreenEventWithPreviousScreen(previous, next, eventParameters);
  });
}

// Unlike APMScreenParameters this does no validation and logs no warnings: a screen gets into
// currentScreen_ only through trackScreenWithParameters, which has already checked both values.
platform::ValueMap APMScreenViewReporter::screenParameters() {
  if (isInactive()) return {};
  platform::ValueMap parameters;
  std::lock_guard lock(screenMutex_);
  if (!currentScreen_ || !allowScreenParameters_) return parameters;
  parameters[platform::Value("_si")] = platform::Value(currentScreen_->instanceID);
  if (currentScreen_->className && !currentScreen_->className->empty()) {
    parameters[platform::Value("_sc")] = platform::Value(*currentScreen_->className);
  }
  if (currentScreen_->name && !currentScreen_->name->empty()) {
    parameters[platform::Value("_sn")] = platform::Value(*currentScreen_->name);
  }
  return parameters;
}

// Either output may be null. On false neither is written; on true a missing name or class
// overwrites the caller's value with an empty optional.
bool APMScreenViewReporter::getScreenName(std::optional<std::string>* name,
                                          std::optional<std::string>* screenClass) {
  std::lock_guard lock(screenMutex_);
  if (!currentScreen_ || (!currentScreen_->name && !currentScreen_->className)) return false;
  if (name) *name = currentScreen_->name;
  if (screenClass) *screenClass = currentScreen_->className;
  return true;
}

void APMScreenViewReporter::setScreenName(const std::optional<std::string>&,
                                          const std::optional<std::string>&) {
  report(APMLogLevelWarningConsoleOnly, 31000,
         "Ignoring call to setScreenName:screenClass:. Screen reporting is disabled.");
}

void APMScreenViewReporter::postScreenDidChangeNotificationWithPreviousScreen(
    const std::optional<APMScreen>& previous, const APMScreen& next) {
  LUMORA_CHECK_SEQUENCE(serialSequence_);
  // Stricter than isInactive: before the first activation both flags are false, so isInactive is
  // false and "_vs" is still logged, while the relay is held back here.
  if (!isAppActive_ || !allowPostScreenDidChangeNotification_) return;
  // The first screen has no predecessor whose time could be closed, so the session reporter is
  // skipped; the ad exposure reporter is told anyway, with a null previous screen.
  if (previous) {
    if (const auto reporter = sessionReporter()) {
      reporter->handleScreenDidChangeFromScreen(&*previous, &next);
    }
  }
  if (const auto adExposure = adExposureReporter()) {
    adExposure->handleScreenDidChangeFromScreen(pointer(previous), &next);
  }
}

void APMScreenViewReporter::logViewScreenEventWithPreviousScreen(
    const std::optional<APMScreen>& previous, const std::optional<APMScreen>& next,
    const platform::ValueMap& parameters) {
  LUMORA_CHECK_SEQUENCE(serialSequence_);
  if (!next || !allowScreenViewEvent_) return;
  if (isInactive()) {
    report(APMLogLevelDebug, 31013, "Screen view event not logged. App is not active.");
    return;
  }
  platform::ValueMap eventParameters = parameters;
  for (auto& [key, value] : APMScreenParameters(*next))
    eventParameters[key] = value;
  if (previous) {
    for (auto& [key, value] : APMPreviousScreenParameters(*previous))
      eventParameters[key] = value;
    if (efficientEngagementReporting()) {
      if (const auto reporter = sessionReporter()) {
        // Cutting restarts the freeride clock, so the next "_vs" does not count this stretch
        // again. If the clock has run for 5 seconds, "_et" is 5000; a result of 0 is left out.
        const std::int64_t ms = reporter->cutFreerideEngagementTimeMillis();
        if (ms > 0) eventParameters[platform::Value("_et")] = platform::Value(ms);
      }
    }
  }
  eventParameters[platform::Value("_mst")] = platform::Value(std::int64_t{1});
  previousScreen_ = next;
  if (next->isManuallyTracked) {
    APMAnalytics::logInternalEventWithOrigin("app", "_vs", next->eventTimestamp, eventParameters);
  } else {
    APMAnalytics::logInternalEventWithOrigin("auto", "_vs", eventParameters);
  }
}

void APMScreenViewReporter::handleApplicationDidBecomeActive(const platform::Notification&) {
  isAppActive_ = true;
  appHasBeenInitialized_ = true;
  if (const auto reporter = sessionReporter()) reporter->handleAppDidBecomeActive();
  if (const auto adExposure = adExposureReporter()) adExposure->handleAppDidBecomeActive();
}

// No screen is passed, so the "_e" event that the session reporter logs on resignation carries no
// screen parameters.
void APMScreenViewReporter::handleApplicationWillResignActive(const platform::Notification&) {
  // The flag stays set: once active, the application counts as active for the rest of the run.
  if (const auto reporter = sessionReporter())
    reporter->handleAppWillResignActiveWithScreen(nullptr);
  if (const auto adExposure = adExposureReporter()) {
    adExposure->handleAppWillResignActiveWithScreen(nullptr);
  }
}

std::int64_t APMScreenViewReporter::incrementScreenInstanceID() {
  // fetch_add returns the old value, so one is added to get the value now stored: from 41 it
  // returns 42. The single atomic step gives two threads calling at once different identifiers.
  return static_cast<std::int64_t>(currentScreenInstanceID_.fetch_add(1) + 1);
}

void APMScreenViewReporter::resetForTesting() {
  {
    std::lock_guard lock(screenMutex_);
    currentScreen_.reset();
  }
  // The mutex is released before this wait, so a queued task that needs it can finish. The reset
  // runs on queue_ because previousScreen_ belongs to it.
  queue_->sync([&] { previousScreen_.reset(); });
  isAppActive_ = false;
  appHasBeenInitialized_ = false;
}
