/*
 * Runs one attribution attempt at a time on the worker queue until an answer is final or the
 * attempts are used up. The alarm fires, the attempt time and count are stored, a token is fetched
 * and posted, and the next alarm is set before the reply arrives. A final answer is stored and
 * cancels that alarm, while a failed, empty or test answer leaves it in place. The persisted
 * count, time and outcome steer each round, so the schedule carries on after a restart. The
 * enabled flag has to be set before start(), or nothing gets scheduled.
 */
#include "measurement/reporters/apm_search_ad_reporter.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "measurement/model/apm_event_model_environment.h"
#include "measurement/storage/apm_alarm.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "measurement/storage/apm_persisted_config.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/process_info.h"
#include "platform/net/url_session.h"

namespace {

using platform::Value;

// The value "_cmp" carries under "source".
constexpr const char* kCampaignSource = "search_ads";
// Answers are a few keys; anything deeper or larger is not an answer.
constexpr int kMaximumJSONDepth = 32;
constexpr std::uint64_t kMaximumReplyBytes = 1u << 20;

void report(std::int64_t level, std::int64_t code, std::string_view text,
            const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, text, contexts);
}

Value errorContext(const platform::ErrorPtr& error) {
  if (!error) return Value();
  return Value(error->domain + " " + std::to_string(error->code) + " " +
               error->localizedDescription());
}

bool atLeastRequiredOSVersion() {
  return platform::ProcessInfo::processInfo().isOperatingSystemAtLeastVersion({11, 1, 0});
}

// One session for every reporter, as the platform's shared session would be.
platform::URLSessionPtr sharedSession() {
  static const platform::URLSessionPtr session = [] {
    auto configuration = platform::URLSessionConfiguration::defaultSessionConfiguration();
    configuration.maximumResponseBytes = kMaximumReplyBytes;
    return platform::URLSession::sessionWithConfiguration(std::move(configuration), nullptr,
                                                          nullptr);
  }();
  return session;
}

// Integral numbers give their digits, whether the JSON wrote them as integers or as floating
// numbers ("1234567890.0" is the number 1234567890); strings stay as they are. Fractional and
// non-finite numbers, like other kinds, give no text.
std::optional<std::string> textOf(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // dump() prints the integer itself instead of passing through a double, which would lose digits
  // above 2^53.
  if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
  if (it->is_number_float()) {
    const double number = it->get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
    // Within the 64-bit range the conversion is exact (and -0 reads "0"); beyond it every double
    // is an integer, which "%.0f" prints digit for digit.
    if (number > -9.2e18 && number < 9.2e18) {
      return std::to_string(static_cast<std::int64_t>(number));
    }
    // The largest double has 309 digits before the point; with a sign and the terminator that
    // makes 311 characters, so 400 hold every finite value.
    char digits[400];
    std::snprintf(digits, sizeof digits, "%.0f", number);
    return std::string(digits);
  }
  if (it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

platform::ErrorPtr parseError(const std::string& reason) {
  return std::make_shared<platform::Error>(
      "com.ziriza.duz.measurement.search-ad", 1,
      platform::ValueMap{{Value("NSLocalizedDescription"), Value(reason)}});
}

}  // namespace

std::shared_ptr<APMSearchAdReporter>
APMSearchAdReporter::initWithWorkerQueue(platform::QueuePtr workerQueue,
                                         std::shared_ptr<APMPersistedConfig> persistedConfig) {
  if (!workerQueue) {
    report(APMLogLevelErrorSampleOnly, 32000,
           "Cannot init Search Ad reporter. Queue must be provided");
    return nullptr;
  }
  if (!persistedConfig) {
    report(APMLogLevelErrorSampleOnly, 32001,
           "Cannot init Search Ad reporter. Persisted config must be provided");
    return nullptr;
  }
  // Reports nothing, unlike the other refusals. A stored count of 9 still passes and allows the
  // tenth attempt; 10 is refused on this and later starts.
  if (persistedConfig->searchAdRetryCount() > APMSearchAdMaxRetries) return nullptr;
  if (!persistedConfig->searchAdCampaignValue().isNull()) {
    report(APMLogLevelDebug, 32002,
           "Search Ad campaign attribution was already reported. Do not start Search Ad "
           "Reporter.");
    return nullptr;
  }
  // The object has to be owned by a shared_ptr: the alarm and reply callbacks hold
  // weak_from_this(), which would otherwise be empty, and their work would be skipped.
  return std::make_shared<APMSearchAdReporter>(std::move(workerQueue), std::move(persistedConfig));
}

// Members are built in declaration order, so workerQueue_ is set before the sequence checker and
// the alarm use it. The alarm must take the member, since the parameter has been moved from by
// then.
APMSearchAdReporter::APMSearchAdReporter(platform::QueuePtr workerQueue,
                                         std::shared_ptr<APMPersistedConfig> persistedConfig)
    : workerQueue_(std::move(workerQueue)),
      alarm_(APMAlarm::initWithDispatchQueue(workerQueue_, "Search Ad campaign report alarm")),
      persistedConfig_(std::move(persistedConfig)) {}

APMSearchAdReporter::~APMSearchAdReporter() {
  // Destroying the alarm cancels a pending firing.
  alarm_.reset();
}

// Looked up afresh at start, when the alarm fires and again before the token is fetched, so a
// provider unregistered in between is noticed at the next step.
std::shared_ptr<APMAttributionTokenClass> APMSearchAdReporter::adClientInstance() {
  if (!atLeastRequiredOSVersion()) return nullptr;
  return platform::ClassRegistry::shared().lookup<APMAttributionTokenClass>(
      APMAttributionClassName);
}

std::string APMSearchAdReporter::attributionURL() {
  std::string base = platform::Environment::current()
                         ->nonEmpty(APMSearchAdURLVariable)
                         .value_or(APMSearchAdDefaultURL);
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base + "/api/v1/";
}

void APMSearchAdReporter::start() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  if (!adClientInstance()) {
    report(APMLogLevelDebug, 32014,
           "AdServices framework is not linked. Search Ad Attribution Reporter is disabled.");
    return;
  }
  // There is no simulator on this platform (32019 never applies).
  scheduleSearchAdReport();
}

bool APMSearchAdReporter::hasPendingAttempt() const {
  return alarm_ && alarm_->hasActiveTimer();
}

// Final for this object: nothing rebuilds alarm_, so a later scheduleSearchAdReport() ends at its
// null check with 32013. A second call has no effect. The disabled branch of that method cancels
// the alarm but keeps it, so scheduling can resume.
void APMSearchAdReporter::cancelScheduling() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  if (alarm_) alarm_->cancel();
  alarm_.reset();
}

// May be called repeatedly: a timer already running is left alone, so a reply that asks for a
// retry cannot push back the one set after its request was sent. The outcome is tested before the
// retry count, so a finished reporter reports 32004 rather than 32007.
void APMSearchAdReporter::scheduleSearchAdReport() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  if (!alarm_) {
    report(APMLogLevelWarningSampleOnly, 32013,
           "Search Ad Campaign attribution alarm is already canceled");
    return;
  }
  if (!enabled_) {
    alarm_->cancel();
    return;
  }
  bool reported = false;
  {
    std::lock_guard lock(campaignLock_);
    reported = !persistedConfig_->searchAdCampaignValue().isNull();
  }
  if (reported) {
    report(APMLogLevelDebug, 32004,
           "Search Ad report not scheduled. Search Ad campaign attribution was already "
           "reported.");
    cancelScheduling();
    return;
  }
  if (alarm_->hasActiveTimer()) {
    report(APMLogLevelWarningSampleOnly, 32005,
           "Search Ad Campaign attribution alarm is already scheduled");
    return;
  }
  if (persistedConfig_->searchAdRetryCount() > APMSearchAdMaxRetries) {
    report(APMLogLevelWarningSampleOnly, 32007,
           "Search Ad Campaign attribution exceeds the max number of retries. Do not schedule "
           "again.");
    cancelScheduling();
    return;
  }
  report(APMLogLevelDebug, 32006, "Scheduling Search Ad Report timer");
  const double now = platform::Clock::current().now();
  // An attempt 86,300 s ago gives 86400 - 86300 = 100 s. A stored time of 0 gives a large negative
  // delay, which makes the attempt due at once. fabs() covers a clock that was set back: a stored
  // time 100 s in the future gives 86,300 s, not more than a day.
  const double delay =
      APMSearchAdRetryInterval - std::fabs(now - persistedConfig_->lastSearchAdLookUpTimestamp());
  std::weak_ptr<APMSearchAdReporter> weak = weak_from_this();
  // The weak capture lets the reporter be destroyed while a timer is pending; a strong one would
  // form a cycle through alarm_.
  alarm_->runAfterDelay(delay, [weak] {
    if (auto self = weak.lock()) self->maybeLogIAdCampaignEvent();
  });
}

void APMSearchAdReporter::maybeLogIAdCampaignEvent() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  // Runs whether or not the reporter is enabled: the scheduling that follows decides.
  if (!adClientInstance()) return;
  // Has to precede the rescheduling below: the delay is measured from this time, so the next alarm
  // gets the full 86,400 s. With the old time it would be due at once, and attempts would follow
  // one another until the count ran out.
  persistedConfig_->setLastSearchAdLookUpTimestamp(platform::Clock::current().now());
  fetchAttributionDetails();
  scheduleSearchAdReport();
}

void APMSearchAdReporter::fetchAttributionDetails() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  // Counted before anything can fail, so at most ten attempts are ever made.
  persistedConfig_->setSearchAdRetryCount(persistedConfig_->searchAdRetryCount() + 1);
  const auto provider = adClientInstance();
  if (!provider) return;
  platform::ErrorPtr error;
  std::string token;
  // An exception from the provider becomes an error and takes the same path as one reported
  // through the pointer. No retry is scheduled here, since the caller does that once this method
  // returns.
  try {
    token = provider->attributionTokenWithError(&error);
  } catch (const std::exception& e) {
    error = parseError(e.what());
  }
  if (error) {
    report(APMLogLevelErrorConsoleAndSample, 32018,
           "Cannot send request for Search Ad campaign attribution. Error", {errorContext(error)});
    return;
  }
  if (token.empty()) return;
  requestAttributionPayloadWithToken(token);
}

void APMSearchAdReporter::requestAttributionPayloadWithToken(const std::string& token) {
  if (token.empty()) return;
  auto request = platform::URLRequest::withURL(attributionURL(), APMSearchAdRequestTimeout);
  request.httpMethod = "POST";
  request.headers = {{"Content-Type", "text/plain"}, {"cache-control", "no-cache"}};
  request.httpBody = platform::Bytes(token.begin(), token.end());
  std::weak_ptr<APMSearchAdReporter> weak = weak_from_this();
  const platform::QueuePtr workerQueue = workerQueue_;
  // The status code is not examined: the body decides. The reply is handed to the worker
  // queue, where the alarm lives.
  auto task = sharedSession()->dataTaskWithRequest(
      request, [weak, workerQueue](const platform::Bytes& data, const platform::HTTPURLResponsePtr&,
                                   platform::ErrorPtr error) {
        // The reply is copied into the task because the references end with the completion. The
        // queue is captured on its own so that the hand-over works without the reporter, which is
        // looked up when the task runs.
        workerQueue->async([weak, data, error] {
          if (auto self = weak.lock()) self->handleReply(data, error);
        });
      });
  if (task) task->resume();
}

void APMSearchAdReporter::handleReply(const platform::Bytes& data,
                                      const platform::ErrorPtr& error) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  if (error) {
    report(APMLogLevelErrorConsoleAndSample, 32015,
           "Cannot send request for Search Ad campaign attribution. Error", {errorContext(error)});
    scheduleSearchAdReport();
    return;
  }
  bool tooDeep = false;
  const auto json = nlohmann::json::parse(
      data.begin(), data.end(),
      [&tooDeep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > kMaximumJSONDepth) tooDeep = true;
        return !tooDeep;
      },
      false);
  platform::ErrorPtr failure;
  // Tested before is_discarded(), because rejecting events can leave a discarded result, and the
  // answer would then be reported as not JSON.
  if (tooDeep) {
    failure = parseError("The answer is nested too deeply");
  } else if (json.is_discarded()) {
    failure = parseError("The answer is not JSON");
  } else if (!json.is_object()) {
    failure = parseError("The answer is not a JSON object");
  } else if (!json.empty()) {
    const auto attribution = json.find("attribution");
    if (attribution == json.end() || !attribution->is_boolean()) {
      failure = parseError("The answer has no boolean \"attribution\"");
    }
  }
  if (failure) {
    report(APMLogLevelErrorConsoleAndSample, 32017,
           "Search Ad Reporter failed to parse JSON data. Error", {errorContext(failure)});
    scheduleSearchAdReport();
    return;
  }
  // An empty object passed the check above without an "attribution" key, so it has to leave here:
  // the lookup below requires that key to exist.
  if (json.empty()) {
    scheduleSearchAdReport();
    return;
  }
  const bool attributed = json["attribution"].get<bool>();
  const auto campaignID = textOf(json, "campaignId");
  const auto adID = textOf(json, "adId");
  const auto keywordID = textOf(json, "keywordId");
  // Both identifiers must match; a missing one is an empty optional and compares unequal.
  // 1234567890, 1234567890.0 and the quoted text all give the same string in textOf().
  if (campaignID == APMSearchAdTestValue && adID == APMSearchAdTestValue) {
    report(APMLogLevelDebug, 32016, "Search Ad Reporter returned test data. Will retry next time.");
    scheduleSearchAdReport();
    return;
  }
  logCampaignEventWithSearchAdCampaign(attributed, campaignID, keywordID);
  cancelScheduling();
}

void APMSearchAdReporter::logCampaignEventWithSearchAdCampaign(
    bool attributed, const std::optional<std::string>& campaign,
    const std::optional<std::string>& term) {
  {
    // Test and set happen under one lock, so a second reply finds the stored outcome and returns.
    // The event is logged after the outcome is stored.
    std::lock_guard lock(campaignLock_);
    if (!persistedConfig_->searchAdCampaignValue().isNull()) {
      report(APMLogLevelWarningSampleOnly, 32008, "Search Ad Campaign is already tracked");
      return;
    }
    // A non-attributed answer is final too.
    persistedConfig_->setSearchAdCampaignValue(Value(attributed));
  }
  if (!attributed) return;
  platform::ValueMap parameters{{Value("source"), Value(kCampaignSource)},
                                {Value("medium"), Value("search")}};
  if (campaign && !campaign->empty()) parameters[Value("campaign")] = Value(*campaign);
  if (term && !term->empty()) parameters[Value("term")] = Value(*term);
  // The click is placed one millisecond before the first open: 1,699,999,000,000 gives
  // 1,699,998,999,999. Below 2 the result would not be positive, so the key is left out.
  const std::int64_t firstOpen = persistedConfig_->firstOpenTimestampMilliseconds();
  if (firstOpen >= 2) {
    parameters[Value("click_timestamp")] = Value(firstOpen - 1);
  } else {
    report(APMLogLevelWarningSampleOnly, 32009,
           "Search Ad Campaign does not have click_timestamp.");
  }
  APMLogInternalEvent("auto", "_cmp", parameters);
}
