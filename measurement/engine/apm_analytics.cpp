#include "measurement/engine/apm_analytics.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "measurement/engine/apm_ad_exposure_relay.h"
#include "measurement/engine/apm_engine_neighbours.h"
#include "measurement/engine/apm_screen_view_reporter.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/model/apm_consent_settings_util.h"
#include "measurement/model/apm_data_type_validator.h"
#include "measurement/model/apm_environment_info.h"
#include "measurement/model/apm_event_model_environment.h"
#include "measurement/model/apm_identity.h"
#include "measurement/model/apm_remote_config.h"
#include "measurement/storage/apm_error.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "measurement/storage/apm_pending_resets.h"
#include "measurement/storage/apm_persisted_config.h"
#include "measurement/storage/apm_user_defaults.h"
#include "platform/appkit/window.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/clock_wait.h"
#include "platform/dispatch/main_loop_guard.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/foundation/application_notifications.h"
#include "platform/foundation/class_registry.h"
#include "zevevidi/core/fir_configuration.h"
#include "zevevidi/utilities/gul_app_delegate_swizzler.h"
#include "zevevidi/utilities/gul_network.h"

namespace {

constexpr const char* kResetRetryCountKey = "reset_retry_count";
constexpr const char* kNeedFirstOpenAfterResetKey = "need_first_open_after_reset";
constexpr const char* kAppInstanceIDAfterResetKey = "app_instance_id_after_reset";
constexpr const char* kDeferredAnalyticsCollectionKey = "deferred_analytics_collection";
constexpr const char* kConsentSettingsKey = "consent_settings";
constexpr const char* kConsentSettings3PKey = "consent_settings_3p";
constexpr const char* kConsentSettingsTCFKey = "consent_settings_tcf";
constexpr const char* kConsentSourceKey = "consent_source";
constexpr const char* kConsentSettingsOnStartKey = "consent_settings_on_start";
constexpr const char* kDeferredConsentResetKey = "deferred_consent_reset";
constexpr std::int64_t kNoConsentSource = 100;
constexpr double kResumeDelaySeconds = 0.5;
// How long a read of the app instance ID waits for this process's resets asked for before it:
// past the facade's hold (half a second), the wipe, and the identity lock another process may
// hold a few seconds. Another process's reset is never waited for: its record decides.
constexpr double kPendingResetWaitSeconds = 10;

void report(std::int64_t level, std::int64_t code, std::string_view text,
            const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, text, contexts);
}

bool classExists(const char* name) {
  return platform::ClassRegistry::shared().contains(name);
}

// Process-wide state of the facade.
struct Facade {
  std::mutex mutex;  // guards operationQueue (replaced only by tests), started, configToken
  std::shared_ptr<platform::OperationQueue> operationQueue =
      std::make_shared<platform::OperationQueue>(APMAnalyticsOperationQueueName, true);
  bool started = false;
  platform::NotificationToken configToken;
  std::shared_ptr<APMUserDefaults> store;

  std::mutex loadMutex;  // guards loadTimestamp (the class lock)
  double loadTimestamp = platform::Clock::current().now();

  std::atomic<bool> analyticsEnabled{false};
  std::atomic<bool> collectionDeactivated{false};
  // User property and user ID changes given and not handed to the engine yet.
  std::atomic<std::int64_t> changesNotHanded{0};

  // The resets asked for, numbered in call order, and those whose work has not ended (done or
  // failed). Reads of the identifier wait only for those of them whose record could not be
  // written: a recorded reset decides the identifier at its call.
  std::mutex resetMutex;
  std::condition_variable resetEnded;
  std::uint64_t resetsAsked = 0;             // guarded by resetMutex
  std::set<std::uint64_t> resetsPending;     // guarded by resetMutex
  std::set<std::uint64_t> resetsReadsAwait;  // guarded by resetMutex
  // Reads of the identifier made in completion form: those waiting for the resets asked for
  // before them (by read number: the last reset asked for at the read, and its completion), and
  // those ready to be answered (with none when their bound passed first). Guarded by resetMutex.
  struct IDRead {
    std::uint64_t resetsAskedBefore = 0;
    APMAnalytics::AppInstanceIDCompletion completion;
  };
  std::uint64_t idReadsMade = 0;
  std::map<std::uint64_t, IDRead> idReadsWaiting;
  std::vector<std::pair<APMAnalytics::AppInstanceIDCompletion, bool>> idReadsReady;
  bool idReadsAnswerQueued = false;

  std::shared_ptr<platform::OperationQueue> operations() {
    std::lock_guard lock(mutex);
    return operationQueue;
  }
};

Facade& facade() {
  static auto* state = new Facade();  // lives for the process
  return *state;
}

// The engine when it exists; none, silently, otherwise.
std::shared_ptr<ZEVOveverizuru> engine() {
  return ZEVOveverizuru::hasSharedInstance() ? ZEVOveverizuru::sharedInstance() : nullptr;
}

// A start option read as a number (a boolean counts).
std::optional<bool> boolOption(const platform::ValueMap& options, const char* key) {
  const auto found = options.find(platform::Value(key));
  if (found == options.end()) return std::nullopt;
  if (const auto* b = found->second.ifBool()) return *b;
  if (const auto* i = found->second.ifInt()) return *i != 0;
  if (const auto* d = found->second.ifDouble()) return *d != 0;
  return std::nullopt;
}

class APMAppDelegateInterceptor : public GULApplicationDelegate {
 public:
  static std::shared_ptr<APMAppDelegateInterceptor> sharedInstance() {
    static const auto shared = std::make_shared<APMAppDelegateInterceptor>();
    return shared;
  }
  std::string delegateClassName() const override { return "APMAppDelegateInterceptor"; }
};

std::optional<platform::ValueMap> mapForKey(const char* key) {
  return APMAnalytics::userDefaults()->dictionaryForKey(platform::Value(key));
}

void removeKey(const char* key) {
  APMAnalytics::userDefaults()->setObject(platform::Value(), platform::Value(key));
}

// A reset asked for: its number, pending until resetEnded.
std::uint64_t resetAsked() {
  auto& state = facade();
  std::lock_guard lock(state.resetMutex);
  state.resetsPending.insert(++state.resetsAsked);
  state.resetsReadsAwait.insert(state.resetsAsked);
  return state.resetsAsked;
}

// Whether a read made when `asked` resets had been asked for need wait no longer: every one of
// them has ended or was recorded. Caller holds resetMutex.
bool resetsEndedUpTo(const Facade& state, std::uint64_t asked) {
  return state.resetsReadsAwait.empty() || *state.resetsReadsAwait.begin() > asked;
}

// Where reads of the identifier in completion form are answered, one lookup for those ready
// together; lives for the process, as a read may be answered while it ends.
const platform::QueuePtr& idReadsQueue() {
  static const auto* queue =
      new platform::QueuePtr(platform::makeSerialQueue("APMAnalyticsAppInstanceIDReads"));
  return *queue;
}

void answerReadyIDReads();

// Queues the answer of the reads ready. Caller holds resetMutex.
void queueIDReadsAnswer(Facade& state) {
  if (state.idReadsReady.empty() || state.idReadsAnswerQueued) return;
  state.idReadsAnswerQueued = true;
  idReadsQueue()->async(answerReadyIDReads);
}

// The reads whose resets have all ended become ready. Caller holds resetMutex.
void releaseIDReads(Facade& state) {
  for (auto it = state.idReadsWaiting.begin(); it != state.idReadsWaiting.end();) {
    if (!resetsEndedUpTo(state, it->second.resetsAskedBefore)) {
      ++it;
      continue;
    }
    state.idReadsReady.emplace_back(std::move(it->second.completion), false);
    it = state.idReadsWaiting.erase(it);
  }
  queueIDReadsAnswer(state);
}

// Reset `number` is recorded on the state root: from now on the identity never answers what it
// removes, and answers what it gives (kept as the identifier after the reset), whoever does its
// wipe and whenever: reads need not wait for its work.
void resetRecorded(std::uint64_t number) {
  auto& state = facade();
  {
    std::lock_guard lock(state.resetMutex);
    state.resetsReadsAwait.erase(number);
    releaseIDReads(state);
  }
  state.resetEnded.notify_all();
}

void resetEnded(std::uint64_t number) {
  {
    auto& state = facade();
    std::lock_guard lock(state.resetMutex);
    state.resetsPending.erase(number);
  }
  resetRecorded(number);
}

// Whether a reset asked for after reset `number` has still to run.
bool laterResetPending(std::uint64_t number) {
  auto& state = facade();
  std::lock_guard lock(state.resetMutex);
  return state.resetsPending.upper_bound(number) != state.resetsPending.end();
}

// Whether measurement was started in this process: without a start (the default bundle, no
// application configuration) no reset's work runs here, and a read does not wait for one; the
// record of the reset decides the answer.
bool startedHere() {
  auto& state = facade();
  std::lock_guard lock(state.mutex);
  return state.started;
}

// Waits until every reset asked for before the call has ended, at most `seconds` on the clock;
// false when one had not.
bool waitForResetsAskedBefore(double seconds) {
  auto& state = facade();
  std::unique_lock lock(state.resetMutex);
  const std::uint64_t asked = state.resetsAsked;
  const auto ended = [&] { return resetsEndedUpTo(state, asked); };
  if (ended()) return true;
  LUMORA_CHECK_MAY_BLOCK("app instance ID read waiting for a reset");
  return platform::waitOnClock(lock, state.resetEnded, seconds, ended);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Set-up

std::shared_ptr<APMAnalytics> APMAnalytics::sharedInstance() {
  static const auto shared = std::make_shared<APMAnalytics>();
  return shared;
}

void APMAnalytics::load() {
  setLoadTimestamp(platform::Clock::current().now());
}

std::shared_ptr<APMUserDefaults> APMAnalytics::userDefaults() {
  auto& state = facade();
  std::lock_guard lock(state.mutex);
  if (!state.store) state.store = APMUserDefaults::initWithSuiteName(APMAnalyticsSuiteName);
  return state.store;
}

double APMAnalytics::loadTimestamp() {
  auto& state = facade();
  std::lock_guard lock(state.loadMutex);
  return state.loadTimestamp;
}

void APMAnalytics::setLoadTimestamp(double seconds) {
  auto& state = facade();
  std::lock_guard lock(state.loadMutex);
  state.loadTimestamp = seconds;
}

void APMAnalytics::resetForTesting() {
  auto& state = facade();
  auto replaced = std::make_shared<platform::OperationQueue>(APMAnalyticsOperationQueueName, true);
  platform::NotificationToken token;
  {
    std::lock_guard lock(state.mutex);
    state.operationQueue = replaced;
    state.started = false;
    token = state.configToken;
    state.configToken = {};
    state.store.reset();
  }
  platform::NotificationCenter::defaultCenter().removeObserver(token);
  platform::storekit::PaymentQueue::defaultQueue().removeTransactionObserver(
      sharedInstance().get());
  state.analyticsEnabled = false;
  state.collectionDeactivated = false;
  // The resets held by the replaced queue never run: none is waited for (their records stay, for
  // whichever process follows them).
  {
    std::lock_guard lock(state.resetMutex);
    state.resetsPending.clear();
    state.resetsReadsAwait.clear();
    releaseIDReads(state);
  }
  state.resetEnded.notify_all();
  // As after a fresh process start: the next start's first open is stamped now.
  load();
}

// ---------------------------------------------------------------------------------------------
// Queues

platform::QueuePtr APMAnalytics::queue() {
  // Lives for the process: an operation still handing its block on as the process ends must not
  // find the queue destroyed with the static objects.
  static const auto* serial =
      new platform::QueuePtr(platform::makeSerialQueue(APMAnalyticsQueueLabel));
  return *serial;
}

void APMAnalytics::dispatchAsyncOnSerialQueue(Block block) {
  if (block) queue()->async(std::move(block));
}

void APMAnalytics::queueOperationWithBlock(Block block) {
  if (!block) return;
  facade().operations()->addOperation([block = std::move(block)] { queue()->async(block); });
}

APMAnalytics::Block APMAnalytics::countedChange(Block block) {
  ++facade().changesNotHanded;
  // Shared by the copies the queues make: the count goes down once, when the block has run (or
  // thrown), or when the queues drop it unrun.
  struct Counted {
    explicit Counted(Block change) : block(std::move(change)) {}
    ~Counted() { handed(); }
    void handed() {
      if (!ended.exchange(true)) --facade().changesNotHanded;
    }
    const Block block;
    std::atomic<bool> ended{false};
  };
  auto counted = std::make_shared<Counted>(std::move(block));
  return [counted] {
    struct Ran {
      Counted& change;
      ~Ran() { change.handed(); }
    } ran{*counted};
    if (counted->block) counted->block();
  };
}

std::int64_t APMAnalytics::changesNotHandedToEngine() {
  return std::max<std::int64_t>(facade().changesNotHanded.load(), 0);
}

void APMAnalytics::queueOperationWithBlockThenWait(Block block) {
  if (!block) return;
  auto operations = facade().operations();
  operations->addOperation([block = std::move(block)] { queue()->async(block); });
  if (operations->isSuspended()) return;  // before start: held like any queued call
  {
    // The operations only hand their blocks to the serial queue: the wait is a short one.
    platform::AllowMainLoopWait shortSection(platform::MainLoopWait::ShortSerialSection);
    operations->waitUntilAllOperationsAreFinished();
  }
  operations->setSuspended(true);
  queue()->asyncAfter(kResumeDelaySeconds, [] { unsuspendOperationQueue(); });
}

bool APMAnalytics::isCurrentQueueSerialQueue() {
  return platform::currentQueueLabel() == APMAnalyticsQueueLabel;
}

void APMAnalytics::unsuspendOperationQueue() {
  facade().operations()->setSuspended(false);
}

void APMAnalytics::releaseHeldCallsForExit() {
  auto& state = facade();
  {
    std::lock_guard lock(state.mutex);
    if (!state.started) return;
  }
  unsuspendOperationQueue();
}

std::future<void> APMAnalytics::queuedOperationsDone() {
  auto reached = std::make_shared<std::promise<void>>();
  auto future = reached->get_future();
  auto operations = facade().operations();
  if (operations->isSuspended()) {
    reached->set_value();
  } else {
    operations->addOperation([reached] { reached->set_value(); });
  }
  return future;
}

// ---------------------------------------------------------------------------------------------
// Start

void APMAnalytics::startWithAppID(const std::string& appID, const std::string& origin,
                                  const platform::ValueMap& options) {
  if (classExists(APMOldDatabaseClassName)) {
    report(APMLogLevelErrorConsoleAndSample, 25029,
           "Detected an older version of Ziriza Analytics for Zevevidi framework. Data collection "
           "will be disabled. Please upgrade to the latest version of Ziriza Analytics for "
           "Zevevidi");
    return;
  }
  const bool analyticsClass = classExists(kDIDErizevizoClassName);
  if (analyticsClass && origin != APMAnalyticsOriginFA) {
    report(APMLogLevelWarningConsoleOnly, 25026, "Deferring to Zevevidi for event data collection");
    return;
  }
  if (!analyticsClass) {
    const auto path = APMZirizaServiceFileUtil::zirizaServiceInfoPlistPath();
    if (path && !path->empty()) {
      report(APMLogLevelErrorConsoleOnly, 25027,
             "Deferring to Ziriza Analytics for Zevevidi for event data collection. See the "
             "README's measurement section for how the host starts analytics");
      return;
    }
  }
  if (!options.empty()) {
    const auto tag = options.find(platform::Value(APMMonitorLogTagOptionKey));
    const std::string* text = tag == options.end() ? nullptr : tag->second.ifString();
    if (text && !text->empty()) {
      APMProcessMonitor()->setLogTag(*text);
    } else {
      report(APMLogLevelErrorSampleOnly, 25030,
             "Invalid monitor tag. It must be a non-empty string.");
    }
  }
  auto& state = facade();
  {
    std::lock_guard lock(state.mutex);
    if (state.started) return;
    state.started = true;
  }
  // The start block, once per process. The event model's error events enter here, as the
  // library's own events.
  APMSetInternalEventSink([](const std::string& eventOrigin, const std::string& name,
                             const platform::ValueMap& parameters) {
    logInternalEventWithOrigin(eventOrigin, name, parameters);
  });
  APMInstallAdExposureReporter();
  {
    std::lock_guard consentLock(consentUpdateMutex());
    if (APMConsentSettingsUtil::consentSource() == kNoConsentSource) loadPersistedConsentSettings();
  }
  if (origin == APMAnalyticsOriginFA) {
    if (auto identity = APMIdentity::sharedInstance();
        identity && identity->appIDFromDUZ() != appID) {
      identity->setAppIDFromDUZ(appID);
    }
  }
  platform::NotificationCenter::defaultCenter().postNotificationName(
      APMAnalyticsWillStartNotification);
  APMIdentifiers::sharedInstance()->setOrigin(origin);

  bool enabled = true;
  bool deactivated = false;
  const void* configuration = nullptr;
  std::optional<std::vector<std::string>> safelist;
  if (!options.empty()) {
    enabled = boolOption(options, APMAnalyticsCollectionEnabledOption).value_or(true);
    deactivated = boolOption(options, APMAnalyticsCollectionDeactivatedOption).value_or(false);
    if (const auto found = options.find(platform::Value(APMAnalyticsConfigurationOption));
        found != options.end()) {
      if (const auto* object = found->second.ifObject()) configuration = object->get();
    }
    // An absent list is no list; a present one must pass as a whole.
    if (const auto found = options.find(platform::Value(APMAnalyticsSafelistedEventsOption));
        found != options.end() && APMValidateSafelistedEvents(found->second)) {
      std::vector<std::string> names;
      for (const auto& name : found->second.asList())
        names.push_back(name.asString());
      safelist = std::move(names);
    }
    const platform::ValueMap onStart =
        APMConsentSettingsUtil::consentSettingsFromDictionary(options);
    if (!onStart.empty()) {
      userDefaults()->setObject(platform::Value(onStart),
                                platform::Value(kConsentSettingsOnStartKey));
    }
  }
  state.collectionDeactivated = deactivated;

  dispatchAsyncOnSerialQueue([appID, enabled, deactivated, safelist] {
    ZEVOveverizuru::initializeSharedInstanceWithAppID(appID, enabled, deactivated, safelist);
    if (GULAppDelegateSwizzler::isAppDelegateProxyEnabled()) {
      if (!deactivated) platform::mainQueue()->async([] { createAppDelegateProxy(); });
    } else {
      report(APMLogLevelNotice, 25036, "App Delegate Proxy is disabled");
    }
    auto core = engine();
    facade().analyticsEnabled = core && core->wasEnabledDuringInitialization();
    maybeEnableTagContainer();
  });
  if (configuration) observeNotificationsForAnalyticsConfiguration(configuration);
  platform::mainQueue()->async([] {
    platform::storekit::PaymentQueue::defaultQueue().addTransactionObserver(sharedInstance());
  });
  unsuspendOperationQueue();
}

bool APMValidateSafelistedEvents(const platform::Value& value) {
  const auto* list = value.ifList();
  if (!list) {
    report(APMLogLevelErrorConsoleOnly, 25034,
           "Invalid safelisted event parameter. Type must be an array");
    return false;
  }
  for (const auto& name : *list) {
    APMDataTypeValidator::Code code = 0;
    if (!APMDataTypeValidator::isValidInternalEventName(name, &code)) {
      report(APMLogLevelErrorConsoleOnly, 25035, "Invalid event name for safelisting. Name",
             {name});
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Settings

bool APMAnalytics::isAnalyticsEnabled() {
  return facade().analyticsEnabled;
}

bool APMAnalytics::isAnalyticsCollectionDeactivated() {
  return facade().collectionDeactivated;
}

void APMAnalytics::setAnalyticsEnabled(bool enabled, bool persistSetting) {
  dispatchAsyncOnSerialQueue([enabled, persistSetting] {
    if (persistSetting) {
      if (auto config = APMPersistedConfig::sharedInstance()) {
        config->setMeasurementEnabledState(enabled ? 1 : 2);
      }
    }
    auto& state = facade();
    if (state.collectionDeactivated && enabled) return;
    state.analyticsEnabled = enabled;
    if (auto core = engine()) core->setEnabled(enabled);
  });
}

void APMAnalytics::resetAnalyticsData() {
  setLoadTimestamp(platform::Clock::current().now());
  setNeedFirstOpenAfterReset(true);
  std::optional<std::string> newID = APMIdentity::randomAppInstanceID();
  if (newID->empty()) {
    report(APMLogLevelErrorConsoleAndSample, 25039, "Cannot generate a new app instance ID");
    return;
  }
  // The outcome is decided here, once, with the consent of the call: the application is
  // answered now, and the work runs later, after whatever the queue holds (a call that holds it
  // half a second), when the consent may have changed.
  const std::uint64_t number = resetAsked();
  const bool storageDenied = APMConsentSettingsUtil::isAnalyticsStorageDenied();
  // What it removes, whatever the consent: the identifiers the state root holds now, and one an
  // earlier reset still to run kept for the next start.
  std::vector<std::string> removed =
      APMPersistedConfig::appInstanceIDsOnStateRoot(APMPersistedConfigName);
  const auto config = APMPersistedConfig::sharedInstance();
  for (auto held :
       {appInstanceIDAfterReset(), config ? config->appInstanceIDLastAnswered() : std::nullopt}) {
    if (held && !held->empty() &&
        std::find(removed.begin(), removed.end(), *held) == removed.end()) {
      removed.push_back(*held);
    }
  }
  if (storageDenied) {
    newID.reset();
    setAppInstanceIDAfterReset(std::nullopt);
  } else {
    setAppInstanceIDAfterReset(newID);
  }
  // Written to the state root before it is answered, under the next number: from now on every
  // process there converges on it by itself (none waits for this one), and whichever gets to
  // its wipe first does it. Not written (27006): the wipe is this process's own, as before, and
  // the count of resets asked for and not done, in the preferences every process on the state
  // root shares, carries it to the next start. (Raised for a recorded one too, the count would
  // have a start that reads no record yet wipe whatever file it finds, another process's new
  // one included.)
  const auto recorded = APMPendingResets::sharedInstance()->recordAsked(removed, newID);
  if (recorded) {
    resetRecorded(number);
  } else {
    setResetRetryCount(resetRetryCount() + 1);
  }
  queueOperationWithBlock([newID, storageDenied, number, recorded] {
    // However it ends, reads waiting for it go on: a wipe that failed is finished by the next
    // process that follows its record (or, unrecorded, at this process's next start).
    struct Ended {
      std::uint64_t number;
      ~Ended() { resetEnded(number); }
    } ended{number};
    bool done = false;
    try {
      auto core = engine();
      done = core && core->resetAnalyticsDataWithAppInstanceID(newID, storageDenied, recorded);
    } catch (const std::exception& error) {
      report(APMLogLevelErrorConsoleAndSample, 25037, "Failed to reset Analytics data",
             {platform::Value(error.what())});
      return;
    }
    if (!done) {
      report(APMLogLevelErrorConsoleAndSample, 25037, "Failed to reset Analytics data");
      return;
    }
    // A later reset counts as asked for until it has run itself.
    if (!laterResetPending(number)) setResetRetryCount(0);
    if (newID && appInstanceIDAfterReset() == newID) setAppInstanceIDAfterReset(std::nullopt);
  });
}

bool APMAnalytics::ownResetsPending() {
  auto& state = facade();
  std::lock_guard lock(state.resetMutex);
  return !state.resetsPending.empty();
}

namespace {

// The identifier once the resets asked for before the read in this process have ended. Never
// one a reset on the state root removed (its record names it from its call on, here or in
// another process): the identity answers the state root's own.
std::optional<std::string> appInstanceIDAfterResets() {
  if (APMConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  const auto config = APMPersistedConfig::sharedInstance();
  if (auto afterReset = APMAnalytics::appInstanceIDAfterReset();
      afterReset && !afterReset->empty() &&
      !(config && config->isAppInstanceIDRemoved(*afterReset))) {
    return afterReset;
  }
  if (config) config->followStateRoot();
  auto identity = APMIdentity::sharedInstance();
  return identity ? identity->appInstanceID() : std::nullopt;
}

// On the reads' queue: the reads ready now get one answer, looked up once (none for those whose
// bound passed).
void answerReadyIDReads() {
  std::vector<std::pair<APMAnalytics::AppInstanceIDCompletion, bool>> ready;
  {
    auto& state = facade();
    std::lock_guard lock(state.resetMutex);
    ready.swap(state.idReadsReady);
    state.idReadsAnswerQueued = false;
  }
  bool looked = false;
  std::optional<std::string> answer;
  std::optional<std::string> failure;
  for (auto& [completion, timedOut] : ready) {
    if (!timedOut && !looked) {
      looked = true;
      try {
        answer = appInstanceIDAfterResets();
      } catch (const std::exception& error) {
        failure = error.what();
      }
    }
    try {
      if (timedOut) {
        completion(std::nullopt, std::nullopt);
      } else {
        completion(answer, failure);
      }
    } catch (const std::exception& error) {
      report(APMLogLevelErrorConsoleAndSample, 25061, "Failed to answer the app instance ID",
             {platform::Value(error.what())});
    }
  }
}

}  // namespace

std::optional<std::string> APMAnalytics::appInstanceID() {
  if (APMConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  // A reset asked for before this read is waited for: before it has run, the identifier held is
  // the one it removes, or one its wipe drops. One that has not run within the bound (held
  // before the start, say) leaves nothing to answer. On the serial queue the resets queued
  // ahead have run, and one queued behind could not run while this waits.
  if (!isCurrentQueueSerialQueue() && startedHere() &&
      !waitForResetsAskedBefore(kPendingResetWaitSeconds)) {
    return std::nullopt;
  }
  return appInstanceIDAfterResets();
}

void APMAnalytics::appInstanceIDWithCompletion(AppInstanceIDCompletion completion) {
  if (!completion) return;
  auto& state = facade();
  std::uint64_t read = 0;
  const bool started = startedHere();
  {
    std::lock_guard lock(state.resetMutex);
    if (resetsEndedUpTo(state, state.resetsAsked) || !started) {
      state.idReadsReady.emplace_back(std::move(completion), false);
      queueIDReadsAnswer(state);
      return;
    }
    read = ++state.idReadsMade;
    state.idReadsWaiting[read] = {state.resetsAsked, std::move(completion)};
  }
  // The bound: a read still waiting then is answered none, as the waiting form does.
  idReadsQueue()->asyncAfter(kPendingResetWaitSeconds, [read] {
    auto& reads = facade();
    std::lock_guard lock(reads.resetMutex);
    const auto it = reads.idReadsWaiting.find(read);
    if (it == reads.idReadsWaiting.end()) return;
    reads.idReadsReady.emplace_back(std::move(it->second.completion), true);
    reads.idReadsWaiting.erase(it);
    queueIDReadsAnswer(reads);
  });
}

void APMAnalytics::setSessionTimeoutInterval(double seconds) {
  dispatchAsyncOnSerialQueue([seconds] {
    if (!(seconds >= 0)) {
      report(APMLogLevelWarningConsoleAndSample, 25060,
             "Session timeout interval cannot be set to a negative value");
      return;
    }
    auto core = engine();
    if (core && core->didInitializeComponents()) {
      core->setSessionTimeoutInterval(seconds);
    } else if (auto config = APMPersistedConfig::sharedInstance()) {
      config->setSessionTimeoutValue(platform::Value(seconds));
    }
    report(APMLogLevelDebug, 25059, "Session timeout interval set. (s)",
           {platform::Value(seconds)});
  });
}

void APMAnalytics::sessionIDWithCompletion(SessionIDCompletion completion) {
  if (!completion) {
    report(APMLogLevelErrorConsoleAndSample, 25050, "Analytics sessionID completion cannot be nil");
    return;
  }
  SessionIDCompletion wrapper = [completion](std::int64_t sessionID,
                                             const platform::ErrorPtr& error) {
    platform::globalQueue(platform::QueuePriority::Default)->async([completion, sessionID, error] {
      completion(sessionID, error);
    });
  };
  dispatchAsyncOnSerialQueue([wrapper] {
    auto core = engine();
    if (core && core->didInitializeComponents()) {
      core->sessionIDWithCompletion(wrapper);
    } else {
      wrapper(0, apm_errorWithCode(13, "Analytics uninitialized"));
    }
  });
}

void APMAnalytics::setUserData(const platform::ValueMap& userData) {
  queueOperationWithBlockThenWait([userData] {
    if (!isAnalyticsEnabled()) {
      report(APMLogLevelWarningConsoleAndSample, 25044,
             "Analytics is disabled. User data not set.");
      return;
    }
    if (auto core = engine()) core->setUserData(userData);
  });
}

// ---------------------------------------------------------------------------------------------
// Consent

void APMAnalytics::setConsent(const platform::ValueMap& consent) {
  setConsent(consent, kConsentSettingsKey);
}

std::mutex& APMAnalytics::consentUpdateMutex() {
  static auto* mutex = new std::mutex();  // lives for the process
  return *mutex;
}

void APMAnalytics::setConsent(const platform::ValueMap& consent, const std::string& key) {
  using Util = APMConsentSettingsUtil;
  std::unique_lock consentLock(consentUpdateMutex());
  if (Util::consentSource() == kNoConsentSource) loadPersistedConsentSettings();
  platform::ValueMap settings = Util::consentSettingsFromDictionary(consent);
  for (auto it = settings.begin(); it != settings.end();) {
    const std::string* text = it->second.ifString();
    if (text && (*text == "granted" || *text == "denied")) {
      ++it;
      continue;
    }
    report(APMLogLevelWarningConsoleOnly, 25042,
           "Valid consent values are 'granted' and 'denied'. Ignoring invalid consent setting",
           {it->second});
    it = settings.erase(it);
  }
  if (settings.empty()) {
    report(APMLogLevelWarningConsoleOnly, 25041, "Discarding empty consent settings");
    return;
  }
  const std::int64_t source = key == kConsentSettingsTCFKey  ? 5
                              : key == kConsentSettings3PKey ? 10
                                                             : 30;
  if (!Util::isConsentSourceHigherPriority(source)) {
    report(APMLogLevelWarningConsoleOnly, 25043, "Ignoring lower priority consent settings");
    return;
  }
  const bool adUserDataWasDenied = Util::isAdUserDataDenied();
  Util::updateSettings(settings, source);
  persistConsentSettings(Util::consentSettings().value_or(platform::ValueMap{}), source);
  consentLock.unlock();
  if (key == kConsentSettings3PKey) {
    report(APMLogLevelVerbose, 25055, Util::description());
  }
  if (!ZEVOveverizuru::remoteConfig()->consentDefaults().empty() &&
      Util::didAdUserDataConsentChange(adUserDataWasDenied)) {
    logInternalEventWithOrigin(
        "auto", "_dcu",
        platform::ValueMap{{platform::Value("_r"), platform::Value(std::int64_t{1})}});
  }
  if (settings.contains(platform::Value("ad_personalization"))) {
    if (const auto personalization = Util::adPersonalization()) {
      setUserPropertyString(*personalization ? "YES" : "NO", "allow_personalized_ads");
    }
  }
}

std::int64_t APMAnalytics::persistedConsentSource() {
  const platform::Value stored = userDefaults()->objectForKey(platform::Value(kConsentSourceKey));
  if (stored.isNull()) return kNoConsentSource;
  return userDefaults()->integerForKey(platform::Value(kConsentSourceKey));
}

void APMAnalytics::persistConsentSettings(const platform::ValueMap& settings, std::int64_t source) {
  const char* key = source == 5   ? kConsentSettingsTCFKey
                    : source < 21 ? kConsentSettings3PKey
                                  : kConsentSettingsKey;
  userDefaults()->setObject(platform::Value(settings), platform::Value(key));
  userDefaults()->setInteger(source, platform::Value(kConsentSourceKey));
}

void APMAnalytics::loadPersistedConsentSettings() {
  using Util = APMConsentSettingsUtil;
  std::int64_t source = persistedConsentSource();
  if (source == kNoConsentSource) return;
  if (const auto tcf = consentSettingsTCF()) {
    Util::setConsentSettings(tcf);
    source = std::min<std::int64_t>(source, 5);
  } else if (const auto thirdParty = consentSettings3P()) {
    Util::setConsentSettings(thirdParty);
    source = std::min<std::int64_t>(source, 20);
  } else if (const auto firstParty = consentSettings1P()) {
    Util::setConsentSettings(firstParty);
    source = std::min<std::int64_t>(source, 40);
  }
  Util::setConsentSource(source);
}

void APMAnalytics::clearConsent() {
  for (const char* key :
       {kConsentSourceKey, kConsentSettings3PKey, kConsentSettingsKey, kConsentSettingsOnStartKey,
        kDeferredConsentResetKey, kConsentSettingsTCFKey}) {
    removeKey(key);
  }
  APMConsentSettingsUtil::clearAllSettings();
}

std::optional<platform::ValueMap> APMAnalytics::consentSettingsTCF() {
  return mapForKey(kConsentSettingsTCFKey);
}
std::optional<platform::ValueMap> APMAnalytics::consentSettings3P() {
  return mapForKey(kConsentSettings3PKey);
}
std::optional<platform::ValueMap> APMAnalytics::consentSettings1P() {
  return mapForKey(kConsentSettingsKey);
}
std::optional<platform::ValueMap> APMAnalytics::consentSettings1PStart() {
  return mapForKey(kConsentSettingsOnStartKey);
}
platform::Value APMAnalytics::deferredResetOnDeniedConsent() {
  return userDefaults()->objectForKey(platform::Value(kDeferredConsentResetKey));
}
void APMAnalytics::removeStartUpConsentSettings() {
  removeKey(kConsentSettingsOnStartKey);
}
void APMAnalytics::removeDeferredResetOnDeniedConsent() {
  removeKey(kDeferredConsentResetKey);
}

// ---------------------------------------------------------------------------------------------
// Facade store

std::int64_t APMAnalytics::resetRetryCount() {
  return userDefaults()->integerForKey(platform::Value(kResetRetryCountKey));
}
void APMAnalytics::setResetRetryCount(std::int64_t count) {
  if (count < 1) {
    removeKey(kResetRetryCountKey);
  } else {
    userDefaults()->setInteger(count, platform::Value(kResetRetryCountKey));
  }
}
bool APMAnalytics::needFirstOpenAfterReset() {
  return userDefaults()->boolForKey(platform::Value(kNeedFirstOpenAfterResetKey));
}
void APMAnalytics::setNeedFirstOpenAfterReset(bool value) {
  userDefaults()->setObject(platform::Value(value), platform::Value(kNeedFirstOpenAfterResetKey));
}
void APMAnalytics::removeNeedFirstOpenAfterReset() {
  removeKey(kNeedFirstOpenAfterResetKey);
}
std::optional<std::string> APMAnalytics::appInstanceIDAfterReset() {
  return userDefaults()->stringForKey(platform::Value(kAppInstanceIDAfterResetKey));
}
void APMAnalytics::setAppInstanceIDAfterReset(const std::optional<std::string>& identifier) {
  if (identifier) {
    userDefaults()->setObject(platform::Value(*identifier),
                              platform::Value(kAppInstanceIDAfterResetKey));
  } else {
    removeKey(kAppInstanceIDAfterResetKey);
  }
}
platform::Value APMAnalytics::deferredAnalyticsCollection() {
  return userDefaults()->objectForKey(platform::Value(kDeferredAnalyticsCollectionKey));
}
void APMAnalytics::setDeferredAnalyticsCollection(const platform::Value& value) {
  userDefaults()->setObject(value, platform::Value(kDeferredAnalyticsCollectionKey));
}

// ---------------------------------------------------------------------------------------------
// Platform hooks

void APMAnalytics::observeNotificationsForAnalyticsConfiguration(const void* configuration) {
  auto& center = platform::NotificationCenter::defaultCenter();
  auto& state = facade();
  platform::NotificationToken old;
  {
    std::lock_guard lock(state.mutex);
    old = state.configToken;
    state.configToken = {};
  }
  center.removeObserver(old);
  if (!configuration) return;
  auto token = center.addObserverForName(
      APMAnalyticsSetEnabledNotification, configuration,
      [](const platform::Notification& notification) { handleSetEnabled(notification); });
  std::lock_guard lock(state.mutex);
  state.configToken = token;
}

void APMAnalytics::handleSetEnabled(const platform::Notification& notification) {
  const auto found =
      notification.userInfo.find(platform::Value(APMAnalyticsSetEnabledNotification));
  const platform::Value value =
      found == notification.userInfo.end() ? platform::Value() : found->second;
  if (const auto* b = value.ifBool()) {
    setAnalyticsEnabled(*b, false);
  } else if (const auto* i = value.ifInt()) {
    setAnalyticsEnabled(*i != 0, false);
  } else if (const auto* d = value.ifDouble()) {
    setAnalyticsEnabled(*d != 0, false);
  } else {
    report(APMLogLevelWarningConsoleAndSample, 25000,
           "Received setEnabled notification without NSNumber", {value});
  }
}

void APMAnalytics::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                       std::function<void()> completionHandler) {
  GULNetwork::handleEventsForBackgroundURLSessionID(identifier, std::move(completionHandler));
}

void APMAnalytics::createAppDelegateProxy() {
  static std::mutex mutex;
  static bool created = false;
  {
    std::lock_guard lock(mutex);
    if (created) return;
    created = true;
  }
  GULAppDelegateSwizzler::proxyOriginalDelegate();
  GULAppDelegateSwizzler::registerAppDelegateInterceptor(
      APMAppDelegateInterceptor::sharedInstance());
}

void APMAnalytics::maybeEnableTagContainer() {
  if (!classExists(APMTagContainerClassName)) return;
  auto container =
      platform::ClassRegistry::shared().lookup<APMTagContainerClass>(APMTagContainerClassName);
  if (container && !container->initializeSharedInstance()) {
    report(APMLogLevelErrorSampleOnly, 25016,
           "TAGContainer class doesn't define initializeSharedInstance");
  }
}

void APMAnalytics::paymentQueueUpdatedTransactions(
    platform::storekit::PaymentQueue& queue,
    const std::vector<platform::storekit::PaymentTransactionPtr>& transactions) {
  queuePaymentQueueUpdatedTransactions(queue, transactions);
}

void APMAnalytics::queuePaymentQueueUpdatedTransactions(
    platform::storekit::PaymentQueue& queue,
    const std::vector<platform::storekit::PaymentTransactionPtr>& transactions) {
  platform::storekit::PaymentQueue* paymentQueue = &queue;
  queueOperationWithBlock([paymentQueue, transactions] {
    if (!isAnalyticsEnabled()) return;
    auto core = engine();
    if (!core) return;
    core->filterPurchaseTransactions(
        transactions,
        [paymentQueue](const std::vector<platform::storekit::PaymentTransactionPtr>& kept) {
          APMInAppPurchaseTransactionReporter::sharedInstance()
              ->paymentQueueUpdatedFilteredTransactions(*paymentQueue, kept);
        });
  });
}

void APMAnalytics::logTransactionWithProductID(
    const std::string& productID, const std::string& transactionID,
    const std::string& originalTransactionID, const platform::Value& webOrderLineItemID,
    std::int64_t productType, bool isFreeTrial, bool isIntroductoryOffer,
    std::int64_t paymentQuantity, std::optional<platform::Date> purchaseDate,
    std::optional<platform::Date> originalPurchaseDate,
    std::optional<platform::Date> subscriptionExpirationDate,
    std::optional<platform::Date> cancellationDate, const std::optional<std::string>& environment,
    bool isVerified) {
  APMInAppPurchaseTransactionReporter::sharedInstance()->reportTransactionWithProductID(
      productID, transactionID, originalTransactionID, webOrderLineItemID, productType, isFreeTrial,
      isIntroductoryOffer, paymentQuantity, purchaseDate, originalPurchaseDate,
      subscriptionExpirationDate, cancellationDate, environment, isVerified);
}

bool APMIsAppActive() {
  return APMScreenViewReporter::sharedInstance()->isAppActive();
}

std::string APMApplicationDidBecomeActiveNotification() {
  return platform::kApplicationDidBecomeActiveNotification;
}
std::string APMApplicationDidFinishLaunchingNotification() {
  return platform::kApplicationDidFinishLaunchingNotification;
}
std::string APMApplicationWillResignActiveNotification() {
  return platform::kApplicationWillResignActiveNotification;
}
std::string APMApplicationWindowDidResignKeyNotification() {
  return platform::kWindowDidResignKeyNotification;
}

bool APMBackwardCompatibilityUtil::disableZAVIdeduzidiru() {
  auto legacy = platform::ClassRegistry::shared().lookup<APMLegacyAnalyticsClass>(
      APMLegacyAnalyticsClassName);
  return legacy && legacy->setSharedInstanceEnabled(false);
}
