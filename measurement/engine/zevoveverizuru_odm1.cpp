// Category ODM1: on-device conversion measurement with user data. A private-set-membership
// client class, looked up by name, builds the request; the core posts it to the client's
// data-set address, and a match is stored ("odm1_value", "_psmvalue") and announced ("_fx").
// Worker queue only; the retry alarm and the network reply run there too.
#include <algorithm>
#include <cmath>
#include <string>

#include "measurement/engine/apm_on_device_conversion.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_event.h"
#include "measurement/model/apm_identity.h"
#include "measurement/model/apm_remote_config.h"
#include "measurement/model/apm_user_attribute.h"
#include "measurement/storage/apm_alarm.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/process_info.h"
#include "zevevidi/utilities/gul_app_environment_util.h"

namespace {

using platform::Value;

// A number's value whatever its kind; none for anything else.
std::optional<double> numberOf(const Value& value) {
  // Integers are widened to double so that timestamps stored in either form can be compared with
  // the clock. Strings, null and other kinds give no value, which callers must treat as "unknown"
  // and not as zero.
  if (const auto* i = value.ifInt()) return static_cast<double>(*i);
  if (const auto* d = value.ifDouble()) return *d;
  return std::nullopt;
}

constexpr double kPSMValueExpirationTimeInterval = 7776000;  // 90 days
constexpr const char* kPSMRetryAlarmName = "On-device conversion measurement timer";
constexpr const char* kDebugPSMArgument = "-DebugOnDeviceConversionMeasurement";
constexpr const char* kPSMValueProperty = "_psmvalue";
// These must stay the same four names that counterForInputType returns. The expiry sweep walks
// this list, so a counter missing here would outlive the match it belongs to.
constexpr const char* kCounterProperties[] = {"_psmcount", "_psmcountph", "_psmcounth",
                                              "_psmcounthph"};

void report(std::int64_t level, std::int64_t code, std::string_view text,
            const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, text, contexts);
}

double now() {
  return platform::Clock::current().now();
}

// The counter property and URL parameter of a client's input type.
std::pair<const char*, const char*> counterForInputType(std::int64_t inputType) {
  // Four input types have four separate stored counters but share two URL parameters: types 2 and
  // 4 both send psm_phone_count, while type 3 and the default send psm_count. Type 4, for example,
  // reads _psmcounthph and sends it as psm_phone_count. The returned pointers refer to string
  // literals, so they stay valid after the call.
  switch (inputType) {
  case 2:
    return {"_psmcountph", "psm_phone_count"};
  case 3:
    return {"_psmcounth", "psm_count"};
  case 4:
    return {"_psmcounthph", "psm_phone_count"};
  default:
    return {"_psmcount", "psm_count"};
  }
}

// The pointer leads into the map itself, so it may be used only while the map lives and the entry
// is unchanged. A missing key and a value that is not a string both give null; an empty string
// gives a valid pointer, and the later checks reject it.
const std::string* textOf(const platform::ValueMap& map, const char* key) {
  const auto found = map.find(Value(key));
  return found == map.end() ? nullptr : found->second.ifString();
}

// Accepts either raw bytes or a string, whose characters are copied byte for byte with no hex or
// base64 decoding. An empty entry still gives a value, which
// shouldRetrievePSMResponseWithHashedIdentifier then turns down.
std::optional<platform::Bytes> bytesOf(const platform::ValueMap& map, const char* key) {
  const auto found = map.find(Value(key));
  if (found == map.end()) return std::nullopt;
  if (const auto* bytes = found->second.ifBytes()) return *bytes;
  if (const auto* text = found->second.ifString())
    return platform::Bytes(text->begin(), text->end());
  return std::nullopt;
}

}  // namespace

// The APM name wins when both classes are registered, and the ODC name is the fallback. The result
// is null when neither is found, so callers test it before use. The lookup runs afresh on each
// call and nothing is cached here.
std::shared_ptr<APMPSMClientClass> ZEVOveverizuru::PSMClientClass() {
  auto& registry = platform::ClassRegistry::shared();
  if (auto cls = registry.lookup<APMPSMClientClass>(APMPrivateSetMembershipClientClassName))
    return cls;
  return registry.lookup<APMPSMClientClass>(ODCPrivateSetMembershipClientClassName);
}

// Looks for the APM name alone, so this can be false while PSMClientClass still returns a class
// found under the ODC name.
bool ZEVOveverizuru::isAPMPrivateSetMembershipClientLinked() {
  return platform::ClassRegistry::shared().lookup<APMPSMClientClass>(
             APMPrivateSetMembershipClientClassName) != nullptr;
}

void ZEVOveverizuru::checkPSMDependencyOnWorkerQueue() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  if (PSMClientClass()) {
    // The context is created once and then kept, because a new one would reset the start and retry
    // counts and drop a request in progress. Without a linked class no context is made here, and
    // the methods below treat a null context as "not set up".
    if (!ODM1Context_) ODM1Context_ = std::make_shared<APMPSMContext>();
    report(APMLogLevelDebug, 23253, "On-device conversion measurement is ready to initiate");
    return;
  }
  const auto db = database();
  if (!db) return;
  platform::ErrorPtr error;
  // A stored counter shows that matching has run before on this installation, so a missing class
  // is worth a warning. With neither of these counters stored, the method stays silent.
  if (db->userAttributeWithName("_psmcount", &error) ||
      db->userAttributeWithName("_psmcountph", &error)) {
    report(APMLogLevelWarningConsoleAndSample, 23254,
           "On-device conversion measurement dependency is not currently linked. On-device "
           "conversion measurement will fail to initiate.");
  }
}

void ZEVOveverizuru::maybeDeleteExpiredPSMValueOnWorkerQueue() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  const auto db = database();
  if (!db) return;
  // One reading of the clock serves both age checks, so the table row and the user property are
  // judged against the same moment.
  const double time = now();
  // A stored match value past its lifetime is deleted.
  platform::ErrorPtr error;
  auto row = db->ODMValueWithName(APMDatabaseODM1Value, &error);
  if (row) {
    const auto set = row->find(Value("set_timestamp"));
    const auto setTime = set != row->end() ? numberOf(set->second) : std::nullopt;
    // The absolute difference also expires a value stamped far in the future, as happens when the
    // device clock is set back. An age of exactly 7776000 seconds counts as expired. A row whose
    // timestamp is missing or not a number is kept, since its age can't be told.
    if (setTime && std::fabs(time - *setTime) >= kPSMValueExpirationTimeInterval) {
      platform::ErrorPtr deleteError;
      if (!db->deleteODMValueWithName(APMDatabaseODM1Value, &deleteError)) {
        report(APMLogLevelWarningConsoleAndSample, 23289, "Failed to delete ODM value. Error",
               {deleteError ? Value(deleteError) : Value()});
      }
    }
  }
  // The match property past its lifetime goes with its counters; a live one whose value is not
  // in the value table is copied into it.
  const auto property = db->userAttributeWithName(kPSMValueProperty, &error);
  // The counters are removed only along with an expired match property, so without that property
  // they stay as they are.
  if (!property) return;
  if (std::fabs(time - property->lastSetTimestamp()) >= kPSMValueExpirationTimeInterval) {
    removeUserAttributeOnWorkerQueue(property);
    for (const char* name : kCounterProperties) {
      if (auto counter = db->userAttributeWithName(name, &error))
        removeUserAttributeOnWorkerQueue(counter);
    }
  } else if (!row) {
    // The copy keeps the property's own set time instead of the current time, so moving the value
    // doesn't extend its lifetime: a property set 80 days ago still has 10 days left in the table.
    // Note that `row` stays set even when it was deleted above, so no copy is made in that same
    // pass.
    if (const auto* text = property->value().stringValue()) {
      platform::ErrorPtr updateError;
      if (!db->updateODMValue(*text, APMDatabaseODM1Value, property->lastSetTimestamp(),
                              &updateError)) {
        report(APMLogLevelErrorConsoleAndSample, 23286, "Failed to update ODM value. Error",
               {updateError ? Value(updateError) : Value()});
      }
    }
  }
}

// ---- Starting a run ----

bool ZEVOveverizuru::shouldRetrievePSMResponse() {
  // The gate shared by all four kinds of input. It changes no state: the counts it tests are
  // updated by initiateODM1ProtocolWithUserData and maybeSchedulePSMRetry. The first failed test
  // logs its reason and ends the check, except that a missing configuration or database ends it
  // without a log.
  LUMORA_CHECK_SEQUENCE(workerSequence_);  // ODM1Context_ is worker-queue state
  // The matching client must be linked in and set up.
  if (!PSMClientClass() || !ODM1Context_) {
    report(APMLogLevelErrorConsoleAndSample, 23233,
           "Failed to initiate on-device conversion measurement. On-device conversion measurement "
           "dependency not linked in.");
    return false;
  }
  const auto config = remoteConfigInstance();
  const auto db = database();
  if (!config || !db) return false;
  // Matching applies only within the sign-in delay after the first open (or this start).
  const std::int64_t firstOpenMillis =
      persistedConfig_ ? persistedConfig_->firstOpenTimestampMilliseconds() : 0;
  // The stored first open time is in milliseconds and the clock in seconds, hence the division. A
  // stored value of 0 means no first open is known, and the start time of this object stands in.
  const double t0 =
      firstOpenMillis != 0 ? static_cast<double>(firstOpenMillis) / 1000 : initTimestamp_;
  // With a setting of 3 days the limit is 259200 seconds. The comparison is strict, so a run
  // exactly at the limit is still allowed. The absolute difference means that a clock set back
  // behind the first open is measured by its distance too.
  if (static_cast<double>(config->integerSetting(APMSetting::MaxSignInDelayInDays)) * 86400 <
      std::fabs(now() - t0)) {
    report(APMLogLevelErrorConsoleAndSample, 23261,
           "Failed to initiate on-device conversion measurement. Attempted to initiate outside the "
           "first open window.");
    return false;
  }
  // One request at a time.
  if (ODM1Context_->isPSMRequestInProgress) {
    report(APMLogLevelErrorConsoleAndSample, 23235,
           "Failed to initiate on-device conversion measurement. Request to query data set for "
           "on-device conversion measurement already in progress.");
    return false;
  }
  // A bounded number of runs per application run.
  if (ODM1Context_->PSMStartCount >= config->maxPSMStartCount()) {
    report(APMLogLevelErrorConsoleAndSample, 23236,
           "Failed to initiate on-device conversion measurement. Exceeded limit per app run.");
    return false;
  }
  // A match already found is final.
  platform::ErrorPtr error;
  // The property is written by handlePSMValueOnWorkerQueue and removed by
  // maybeDeleteExpiredPSMValueOnWorkerQueue, so a new run becomes possible again once the match
  // has expired.
  if (db->userAttributeWithName(kPSMValueProperty, &error)) {
    report(APMLogLevelErrorConsoleAndSample, 23237,
           "Failed to initiate on-device conversion measurement. Found existing match.");
    return false;
  }
  // A bounded number of retries.
  if (ODM1Context_->PSMRetryCount >= config->integerSetting(APMSetting::MaxPSMRetryCount)) {
    // This sees the count left by the previous run, because initiateODM1ProtocolWithUserData
    // resets it only after the check has passed. A run that used up its retries therefore blocks
    // the next one here.
    report(APMLogLevelErrorConsoleAndSample, 23238,
           "Failed to initiate on-device conversion measurement. Exceeded retry limit.");
    return false;
  }
  return true;
}

bool ZEVOveverizuru::shouldRetrievePSMResponseWithEmailAddress(const std::string& emailAddress) {
  // Input is tested before the shared gate so that the log names the bad input and not some later
  // condition.
  if (emailAddress.empty()) {
    report(APMLogLevelErrorConsoleAndSample, 23234,
           "Failed to initiate on-device conversion measurement. Email address was empty.");
    return false;
  }
  return shouldRetrievePSMResponse();
}

bool ZEVOveverizuru::shouldRetrievePSMResponseWithPhoneNumber(const std::string& phoneNumber) {
  if (phoneNumber.empty()) {
    report(APMLogLevelErrorConsoleAndSample, 23239,
           "Failed to initiate on-device conversion measurement. Phone number was empty.");
    return false;
  }
  // A missing class is let through at this point, because shouldRetrievePSMResponse reports that
  // case with its own message.
  if (const auto cls = PSMClientClass(); cls && !cls->initWithPhoneNumber) {
    report(APMLogLevelErrorConsoleAndSample, 23262,
           "Failed to initiate on-device conversion measurement. Linked on-device conversion "
           "measurement dependency does not support phone numbers.");
    return false;
  }
  return shouldRetrievePSMResponse();
}

bool ZEVOveverizuru::shouldRetrievePSMResponseWithHashedIdentifier(const platform::Bytes& hashed,
                                                                   bool) {
  if (hashed.empty()) {
    report(APMLogLevelErrorConsoleAndSample, 23264,
           "Failed to initiate on-device conversion measurement. Hashed identifier was empty.");
    return false;
  }
  // Passes when the class supports at least one kind of hashed identifier. The exact kind is
  // settled in the PSMClientWithHashed… methods, which return null if their own initializer is
  // absent.
  if (const auto cls = PSMClientClass();
      cls && !cls->initWithHashedEmailAddress && !cls->initWithHashedPhoneNumber) {
    report(APMLogLevelErrorConsoleAndSample, 23265,
           "Failed to initiate on-device conversion measurement. Linked on-device conversion "
           "measurement dependency does not support hashed identifiers.");
    return false;
  }
  return shouldRetrievePSMResponse();
}

std::shared_ptr<APMPSMClient>
ZEVOveverizuru::PSMClientWithEmailAddress(const std::string& emailAddress) {
  const auto cls = PSMClientClass();
  const auto id = identity();
  const auto config = remoteConfigInstance();
  // Null here means that no client could be built, and the caller then moves on to the next kind
  // of user data. A missing app ID doesn't stop creation; it is passed on as an empty string.
  if (!cls || !id || !config) return nullptr;
  const std::string appID = id->appID().value_or("");
  // The initializers are optional members of the class, so each is tested before the call. The one
  // that takes a prefix length is preferred, since it lets remote configuration set the length;
  // the plain one is the fallback.
  if (cls->initWithEmailAddressPrefixBitLength) {
    return cls->initWithEmailAddressPrefixBitLength(
        emailAddress, appID, config->integerSetting(APMSetting::HashPrefixBitLengthEmail));
  }
  if (cls->initWithEmailAddress) return cls->initWithEmailAddress(emailAddress, appID);
  return nullptr;
}

std::shared_ptr<APMPSMClient>
ZEVOveverizuru::PSMClientWithPhoneNumber(const std::string& phoneNumber) {
  const auto cls = PSMClientClass();
  const auto id = identity();
  const auto config = remoteConfigInstance();
  if (!cls || !id || !config) return nullptr;
  const std::string appID = id->appID().value_or("");
  // Same order of preference as for email addresses, but with the prefix length configured for
  // phone numbers.
  if (cls->initWithPhoneNumberPrefixBitLength) {
    return cls->initWithPhoneNumberPrefixBitLength(
        phoneNumber, appID, config->integerSetting(APMSetting::HashPrefixBitLengthPhone));
  }
  if (cls->initWithPhoneNumber) return cls->initWithPhoneNumber(phoneNumber, appID);
  return nullptr;
}

std::shared_ptr<APMPSMClient>
ZEVOveverizuru::PSMClientWithHashedEmailAddress(const platform::Bytes& hashed) {
  const auto cls = PSMClientClass();
  const auto id = identity();
  const auto config = remoteConfigInstance();
  // Hashed input has a single initializer and no plain fallback, so its absence ends the attempt.
  if (!cls || !id || !config || !cls->initWithHashedEmailAddress) return nullptr;
  return cls->initWithHashedEmailAddress(
      hashed, id->appID().value_or(""),
      config->integerSetting(APMSetting::HashPrefixBitLengthEmail));
}

std::shared_ptr<APMPSMClient>
ZEVOveverizuru::PSMClientWithHashedPhoneNumber(const platform::Bytes& hashed) {
  const auto cls = PSMClientClass();
  const auto id = identity();
  const auto config = remoteConfigInstance();
  if (!cls || !id || !config || !cls->initWithHashedPhoneNumber) return nullptr;
  // The phone prefix length applies to hashed numbers as well, matching the one used for plain
  // numbers.
  return cls->initWithHashedPhoneNumber(
      hashed, id->appID().value_or(""),
      config->integerSetting(APMSetting::HashPrefixBitLengthPhone));
}

// Its one caller, setUserDataOnWorkerQueue, checks the worker queue.
void ZEVOveverizuru::initiateODM1ProtocolWithUserData(const platform::ValueMap& userData) {
  // The kinds of user data are tried in a fixed order: email, phone, hashed email, hashed phone.
  // The first to yield a client wins and the rest are ignored. One that is present but refused, or
  // for which no client can be built, doesn't end the search, so a single call may log several
  // refusals.
  if (!APMScheduler::checkOnBackgroundThreadWithMethodName("setUserDataOnWorkerQueue")) return;
  std::shared_ptr<APMPSMClient> client;
  if (const auto* email = textOf(userData, "email_address")) {
    if (shouldRetrievePSMResponseWithEmailAddress(*email))
      client = PSMClientWithEmailAddress(*email);
  }
  if (!client) {
    if (const auto* phone = textOf(userData, "phone_number")) {
      if (shouldRetrievePSMResponseWithPhoneNumber(*phone))
        client = PSMClientWithPhoneNumber(*phone);
    }
  }
  if (!client) {
    if (const auto hashed = bytesOf(userData, "hashed_email_address")) {
      if (shouldRetrievePSMResponseWithHashedIdentifier(*hashed, false))
        client = PSMClientWithHashedEmailAddress(*hashed);
    }
  }
  if (!client) {
    if (const auto hashed = bytesOf(userData, "hashed_phone_number")) {
      if (shouldRetrievePSMResponseWithHashedIdentifier(*hashed, true))
        client = PSMClientWithHashedPhoneNumber(*hashed);
    }
  }
  if (!client || !ODM1Context_) return;
  // The new client replaces one still waiting for a retry, since a waiting retry doesn't count as
  // a request in progress. The old alarm is cancelled in retrievePSMResponse once the new request
  // goes out.
  ODM1Context_->PSMClient = client;
  report(APMLogLevelDebug, 23225, "Initiated on-device conversion measurement");
  ODM1Context_->PSMRetryCount = 0;
  // The start is counted before the request is attempted, so a run that is postponed or fails to
  // build its payload or URL still uses up one of the allowed starts.
  ODM1Context_->PSMStartCount += 1;
  // Zero marks this as a run outside a session. It makes PSMRequestURL add the first open time and
  // makes the answer be stored as the app-run value.
  ODM1Context_->sessionStartTimestamp = 0;
  retrievePSMResponse();
}

// ---- The request ----

std::optional<std::string> ZEVOveverizuru::PSMRequestURL() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);  // ODM1Context_ is worker-queue state
  if (!ODM1Context_ || !ODM1Context_->PSMClient) return std::nullopt;
  const auto& client = ODM1Context_->PSMClient;
  // The client receives the retry count, so the base address may differ between attempts and has
  // to be requested anew for each one.
  const auto base = client->PSMRequestURLWithRetryCount(ODM1Context_->PSMRetryCount);
  if (!base) return std::nullopt;
  std::string url = *base;
  // How many times this kind of input was tried, so the service can tell retries apart.
  const auto [property, parameter] = counterForInputType(client->inputType());
  std::int64_t count = 0;
  if (const auto db = database()) {
    platform::ErrorPtr error;
    // A counter that is absent or holds something other than an integer is sent as 0. The count is
    // raised only when an answer arrives, so the very first request carries 0 and the one after it
    // carries 1.
    if (const auto counter = db->userAttributeWithName(property, &error);
        counter && counter->value().isInt64()) {
      count = counter->value().int64Value();
    }
  }
  url = APMURLStringAfterAppendingParam(url, parameter, std::to_string(count));
  // The first open time, rounded up to the next minute, outside a session.
  const std::int64_t firstOpenSeconds =
      persistedConfig_ ? persistedConfig_->firstOpenTimestampMilliseconds() / 1000 : 0;
  if (firstOpenSeconds > 0 && !(ODM1Context_->sessionStartTimestamp > 0)) {
    // Integer division drops the seconds and one minute is added: 125 becomes 125 / 60 * 60 + 60 =
    // 180. A time already on a full minute moves on as well, so 120 also becomes 180.
    url = APMURLStringAfterAppendingParam(url, "timestamp_first_open",
                                          std::to_string(firstOpenSeconds / 60 * 60 + 60));
  }
  // A debug key, only outside the store, in debug or verbose mode, and when the launch arguments
  // ask for it.
  if (!GULAppEnvironmentUtil::isFromAppStore() &&
      (monitor()->isDebugModeEnabled() || monitor()->isVerboseLoggingEnabled())) {
    const auto arguments = platform::ProcessInfo::processInfo().arguments();
    if (std::find(arguments.begin(), arguments.end(), kDebugPSMArgument) != arguments.end()) {
      if (const auto key = client->debugKey())
        url = APMURLStringAfterAppendingParam(url, "debug_psm_key", *key);
    }
  }
  return url;
}

// Entry point for first attempts and for retries from the alarm. It works purely from the context,
// so whoever calls it must have set PSMClient beforehand; with no client it does nothing.
void ZEVOveverizuru::retrievePSMResponse() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);  // ODM1Context_ is worker-queue state
  if (!ODM1Context_ || !ODM1Context_->PSMClient) return;
  // A copy of the shared pointer, which the reply handler also captures. The client that built the
  // request thus stays alive to parse the answer even if the context's pointer is replaced or
  // cleared meanwhile.
  const auto client = ODM1Context_->PSMClient;
  // The request body from the matching client.
  const platform::Bytes payload = client->payloadWithPSMRequest();
  if (payload.empty()) {
    report(APMLogLevelErrorConsoleAndSample, 23293,
           "Payload to query data set for on-device conversion measurement is invalid");
    return;
  }
  const auto url = PSMRequestURL();
  if (!url) {
    report(APMLogLevelErrorConsoleAndSample, 23227,
           "URL to query data set for on-device conversion measurement is invalid");
    return;
  }
  // While another request is pending, this one waits for it to finish.
  if (!isNetworkReadyForRequest()) {
    report(APMLogLevelDebug, 23232,
           "Network operation is pending. Request to query data set for on-device conversion "
           "measurement postponed.");
    ODM1Context_->isPSMRequestPostponed = true;
    return;
  }
  // The request is under way: no retry timer, no postponement, the network is taken.
  if (ODM1Context_->PSMRetryAlarm) ODM1Context_->PSMRetryAlarm->cancel();
  ODM1Context_->isPSMRequestPostponed = false;
  ODM1Context_->isPSMRequestInProgress = true;
  setIsNetworkRequestPending(true);
  if (const auto config = remoteConfigInstance())
    network_->setTimeoutInterval(config->doubleSetting(APMSetting::NetworkTimeout));
  // The counter name and the session flag are fixed now and captured by value. The context may
  // change before the reply arrives, and the answer must be booked under the conditions in which
  // it was requested.
  const std::string counter = counterForInputType(client->inputType()).first;
  const bool isSessionValue = ODM1Context_->sessionStartTimestamp > 0;
  // A weak pointer keeps a pending request from prolonging the life of this object.
  std::weak_ptr<ZEVOveverizuru> weak = weak_from_this();
  // The answer comes back on the worker queue and is handled only while the core and its context
  // live.
  network_->postURL(
      *url, payload, scheduler_->workerQueue(), shouldUseBackgroundSession(),
      [weak, client, counter, isSessionValue](const platform::HTTPURLResponsePtr& response,
                                              const platform::Bytes& data,
                                              const platform::ErrorPtr& error) {
        const auto self = weak.lock();
        if (!self || !self->ODM1Context_) return;
        auto& context = *self->ODM1Context_;
        // The network is released and the attempt counted before the outcome is examined, so
        // failures, misses and matches all raise the counter that the next URL reports.
        self->setIsNetworkRequestPending(false);
        self->incrementPSMCountOnWorkerQueueWithName(counter);
        // No response at all gives status 0, which falls into the failure branch even if no error
        // object was supplied. 204 and 304 count as answers; if the client parses no value from
        // them, they end as "no match".
        const int status = response ? response->statusCode : 0;
        if (error || !(status == 200 || status == 204 || status == 304)) {
          report(APMLogLevelErrorConsoleAndSample, 23228,
                 "Failed to query data set for on-device conversion measurement. Will retry "
                 "later. Code, error",
                 {Value(std::int64_t{status}), error ? Value(error) : Value()});
          // The client is deliberately left in the context here, because the retry alarm calls
          // retrievePSMResponse, which needs it. updateSchedule comes last so that it sees the
          // cleared flags.
          context.isPSMRequestInProgress = false;
          self->maybeSchedulePSMRetry();
          self->updateSchedule();
          return;
        }
        const std::string value = client->parsedPSMValueFromResponse(data);
        if (!value.empty()) {
          report(APMLogLevelDebug, 23229, "On-device conversion measurement found a match");
          self->handlePSMValueOnWorkerQueue(value, isSessionValue);
        } else {
          report(APMLogLevelDebug, 23230,
                 "On-device conversion measurement did not find a match. Will try again given new "
                 "user data.");
        }
        context.isPSMRequestInProgress = false;
        // An answer, match or not, ends the run, so the client is dropped. Any further attempt has
        // to start from new user data through initiateODM1ProtocolWithUserData.
        context.PSMClient = nullptr;
        self->updateSchedule();
      });
}

void ZEVOveverizuru::maybeSchedulePSMRetry() {
  LUMORA_CHECK_SEQUENCE(workerSequence_);  // ODM1Context_ is worker-queue state
  if (!ODM1Context_) return;
  const auto config = remoteConfigInstance();
  if (!config) return;
  auto& context = *ODM1Context_;
  // The wait doubles with each failure: with an interval of 60 seconds the delays are 60, 120, 240
  // and so on. The remainder keeps the shift between 0 and 31, well inside the 64-bit type, and
  // the pattern would start over at a count of 32.
  const double delay = config->doubleSetting(APMSetting::PSMRetryInterval) *
                       static_cast<double>(std::uint64_t{1} << (context.PSMRetryCount % 32));
  // Raised after the delay is computed, so the first retry waits the plain interval, and before
  // the limit test, so the limit covers the first attempt too. With a limit of 3, the first two
  // failures schedule a retry and the third stops, making three requests in all.
  context.PSMRetryCount += 1;
  if (context.PSMRetryCount >= config->integerSetting(APMSetting::MaxPSMRetryCount)) {
    report(APMLogLevelWarningConsoleAndSample, 23231,
           "On-device conversion measurement failed to find a match. Reached retry limit.");
    return;
  }
  if (timersEndedForExit_) return;
  // One alarm is created on first need and reused for later retries. It runs on the worker queue,
  // as retrievePSMResponse requires.
  if (!context.PSMRetryAlarm) {
    context.PSMRetryAlarm =
        APMAlarm::initWithDispatchQueue(scheduler_->workerQueue(), kPSMRetryAlarmName);
  }
  if (!context.PSMRetryAlarm) return;
  std::weak_ptr<ZEVOveverizuru> weak = weak_from_this();
  // The alarm belongs to the context, which this object holds. A strong pointer in the block would
  // close a cycle and keep them all alive.
  context.PSMRetryAlarm->runAfterDelay(delay, [weak] {
    if (const auto self = weak.lock()) self->retrievePSMResponse();
  });
}

void ZEVOveverizuru::handlePSMValueOnWorkerQueue(const std::string& value, bool isSessionValue) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  if (!APMScheduler::checkOnBackgroundThreadWithMethodName("handlePSMValueOnWorkerQueue")) return;
  if (value.empty()) return;
  // The stored value, the user property and the event share this one timestamp, so they can be
  // matched up and the two stored copies expire together.
  const double time = now();
  // The match value is stored (session or app-run value),
  if (const auto db = database()) {
    platform::ErrorPtr error;
    // A failed write is logged but doesn't stop the steps below. The property can then still carry
    // the match, and maybeDeleteExpiredPSMValueOnWorkerQueue later copies it into the table if
    // there is no app-run value.
    if (!db->updateODMValue(value,
                            isSessionValue ? APMDatabaseODM1SessionValue : APMDatabaseODM1Value,
                            time, &error)) {
      report(APMLogLevelErrorConsoleAndSample, 23286, "Failed to update ODM value. Error",
             {error ? Value(error) : Value()});
    }
  }
  // becomes the match user property,
  if (auto text = APMValue::initWithString(value)) {
    setUserAttributeOnWorkerQueue(
        std::make_shared<APMUserAttribute>("auto", kPSMValueProperty, std::move(*text), time));
  }
  // and is announced by a real-time "_fx" event.
  if (auto event = APMEvent::initWithOrigin("auto", false, "_fx", time, 0,
                                            platform::ValueMap{{Value("_fxs"), Value("psm")}})) {
    // Must come before the event is handed over for writing, so that it is already marked when it
    // is processed.
    event->setRealtime(true);
    writeEventOnWorkerQueue(event);
  }
}

// The read and the write are two separate steps, and it is the worker queue that keeps another
// increment from slipping in between. A missing or non-integer value counts as 0, so the first
// call stores 1.
void ZEVOveverizuru::incrementPSMCountOnWorkerQueueWithName(const std::string& name) {
  LUMORA_CHECK_SEQUENCE(workerSequence_);
  const auto db = database();
  if (!db) return;
  std::int64_t count = 0;
  platform::ErrorPtr error;
  if (const auto stored = db->userAttributeWithName(name, &error);
      stored && stored->value().isInt64())
    count = stored->value().int64Value();
  setUserAttributeOnWorkerQueue(
      std::make_shared<APMUserAttribute>("auto", name, APMValue(count + 1), now()));
}

std::string APMURLStringAfterAppendingParam(const std::string& url, const std::string& name,
                                            const std::string& value) {
  // An empty name or value leaves the URL unchanged. Otherwise the pair is joined with "&" and no
  // escaping, so the URL must already have a query part and the value must be fit for a URL:
  // "…?a=1" with psm_count and 2 becomes "…?a=1&psm_count=2".
  if (name.empty() || value.empty()) return url;
  return url + "&" + name + "=" + value;
}
