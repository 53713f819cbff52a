/*
 * Holds the registered client, default flags and snapshots of each SDK name, and answers flag
 * lookups from them. Snapshots arrive from the task manager at start or after a fetch; a fetched
 * one waits as pending until activation splits it into the activated and launched entries that
 * lookups read. Changes to the maps run as tasks on one serial queue, so work posted earlier is
 * done before a later synchronous lookup. The mutex covers the map accesses too, because some task
 * manager callbacks read the clients off that queue.
 */
#include "measurement/experiments/apme_manager.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "measurement/experiments/apme_database.h"
#include "measurement/experiments/apme_experiment_request_builder.h"
#include "measurement/experiments/apme_flag.h"
#include "measurement/storage/apm_error.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/main_loop_guard.h"

namespace {

using platform::Value;

void report(std::int64_t level, std::int64_t code, std::string_view message,
            const platform::ValueList& contexts = {}) {
  APMEManager::monitor()->logWithLevel(level, code, message, contexts);
}

// A missing snapshot becomes a null value, so the lookup logs can pass it as a context without a
// check of their own.
Value objectValue(const std::shared_ptr<APMESnapshot>& snapshot) {
  return snapshot ? Value(platform::ObjectPtr(snapshot)) : Value();
}

// Rethrowing is the way to look inside an exception_ptr. Something thrown that does not derive
// from std::exception has no text to read, so it gets a fixed one.
std::string exceptionText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs an SDK delegate's notice on the delegate's queue (the main queue when it names none),
// never on the manager's queue: a delegate that reads a flag there would wait on its own queue.
void notifyDelegate(const std::shared_ptr<APMEExperimentObserverDelegate>& delegate,
                    std::function<void()> notice) {
  platform::QueuePtr queue = delegate->queue();
  if (!queue) queue = platform::mainQueue();
  // The notice is moved into the task, so whatever it captured (the delegate and the client) stays
  // alive until it has run. Exceptions stop here and are logged, so they do not reach the
  // delegate's queue.
  queue->async([notice = std::move(notice)] {
    try {
      notice();
    } catch (...) {
      report(APMLogLevelErrorConsoleAndSample, 800017,
             "Exception on async Experimentation serial queue",
             {Value(exceptionText(std::current_exception()))});
    }
  });
}

// The remote configuration's side of its client: the engine-facing delegate behind the
// experiments client's own delegate interface.
class ClientDelegateAdapter final : public APMEExperimentObserverDelegate {
 public:
  // The target is held weakly: the client keeps this adapter, but neither keeps the remote
  // configuration alive. Once the target is gone, notices are dropped silently.
  explicit ClientDelegateAdapter(std::weak_ptr<APMExperimentClientDelegate> target)
      : target_(std::move(target)) {}

  bool respondsToClientDidReceiveNewSnapshot() const override { return true; }
  void clientDidReceiveNewSnapshot(const std::shared_ptr<APMEClient>&) override {
    if (const auto target = target_.lock()) target->clientDidReceiveNewSnapshot();
  }
  bool respondsToClientDidReceiveFetchError() const override { return true; }
  void client_didReceiveFetchError(const std::shared_ptr<APMEClient>&,
                                   const platform::ErrorPtr& error) override {
    if (const auto target = target_.lock()) target->clientDidReceiveFetchError(error);
  }
  std::optional<bool> shouldFetchExperimentsForClient(const std::shared_ptr<APMEClient>&) override {
    const auto target = target_.lock();
    // With the target gone there is no answer to give, and taskManagerShouldFetchExperiments
    // counts no answer as a yes.
    if (!target) return std::nullopt;
    return target->shouldFetchExperimentsForClient();
  }

 private:
  const std::weak_ptr<APMExperimentClientDelegate> target_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Class level

std::shared_ptr<APMEManager> APMEManager::sharedInstance() {
  // Initialisation of a function-local static runs once even when several threads arrive together.
  // The shared pointer itself lives on the heap and is not deleted, so tasks still running while
  // the process exits find a live manager. The task manager is started after init() has set this
  // manager as its delegate, so its start report has a receiver.
  static const auto* shared = [] {
    auto* instance = new std::shared_ptr<APMEManager>(init());
    (*instance)->taskManager()->startTaskManager();
    return instance;
  }();
  return *shared;
}

std::shared_ptr<APMEMonitor> APMEManager::monitor() {
  // Kept for the life of the process in the same way as the shared manager, since report() may be
  // called from any queue at any time.
  static const auto* shared =
      new std::shared_ptr<APMEMonitor>(APMEMonitor::initWithMonitor(nullptr));
  return *shared;
}

// Reads the leading digits and drops the last three characters unread: "10000000" has 8
// characters, so "10000" is parsed and gives 10000. A non-digit in the parsed part gives 0, not a
// partial number.
std::int64_t APMEManager::versionFromString(std::string_view text) {
  if (text.size() < 4) return 0;
  std::int64_t value = 0;
  for (const char c : text.substr(0, text.size() - 3)) {
    if (c < '0' || c > '9') return 0;
    // Tests before multiplying, because signed overflow is undefined. The condition is value * 10
    // + digit <= max, rearranged so that nothing in it can overflow; a number that is too large
    // gives 0.
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::int64_t APMEManager::version() {
  return versionFromString(APMEManagerVersionString);
}

std::shared_ptr<APMEManager> APMEManager::init() {
  return initWithTaskManager(APMETaskManager::init());
}

std::shared_ptr<APMEManager>
APMEManager::initWithTaskManager(std::shared_ptr<APMETaskManager> taskManager) {
  auto manager = std::make_shared<APMEManager>(std::move(taskManager));
  // The delegate is set here and not in the constructor, because no shared_ptr to the manager
  // exists until make_shared returns. The methods that use weak_from_this() need that ownership as
  // well, so a manager must be created through a shared_ptr.
  if (manager->taskManager_) manager->taskManager_->setDelegate(manager);
  return manager;
}

APMEManager::APMEManager(std::shared_ptr<APMETaskManager> taskManager)
    : taskManager_(std::move(taskManager)),
      queue_(platform::makeSerialQueue(APMEManagerQueueLabel)) {}

// ---------------------------------------------------------------------------------------------
// Queue helpers

void APMEManager::dispatchAsyncOnSerialQueue(std::function<void()> block) {
  queue_->async([block = std::move(block)] {
    try {
      block();
    } catch (...) {
      report(APMLogLevelErrorConsoleAndSample, 800017,
             "Exception on async Experimentation serial queue",
             {Value(exceptionText(std::current_exception()))});
    }
  });
}

void APMEManager::dispatchSyncOnSerialQueue(const std::function<void()>& block) const {
  // The lookups answer synchronously by design, and may be asked from the main loop (a client's
  // delegate reading a flag in its notice). The queue's tasks only read or swap a few maps and
  // hand slow work to the task manager's worker queue, so none of them waits.
  platform::AllowMainLoopWait shortSection(platform::MainLoopWait::ShortSerialSection);
  // The block can be captured by reference because sync returns after it has run. Calling this
  // from a task already on the queue would deadlock. If the block throws, the caller carries on
  // with whatever its result variable held by then, such as a null flag value or a status of -1.
  queue_->sync([&block] {
    try {
      block();
    } catch (...) {
      report(APMLogLevelErrorConsoleAndSample, 800018,
             "Exception on sync Experimentation serial queue",
             {Value(exceptionText(std::current_exception()))});
    }
  });
}

std::shared_ptr<APMEClient> APMEManager::registeredClient(const std::string& SDKName) const {
  // The mutex is not recursive, so callers must not already hold it. The shared pointer is copied
  // out under the lock, and the client stays alive for the caller even if a new registration
  // replaces it in the map.
  std::lock_guard lock(mutex_);
  const auto found = registeredClientsBySDKName_.find(SDKName);
  return found == registeredClientsBySDKName_.end() ? nullptr : found->second;
}

std::shared_ptr<APMESnapshot> APMEManager::snapshotIn(const SnapshotMap& map,
                                                      const std::string& SDKName) const {
  // The map is passed by reference and read only once the lock is held, so pass one of the
  // manager's own maps and do not hold the mutex. No entry and an entry holding null both come
  // back as null.
  std::lock_guard lock(mutex_);
  const auto found = map.find(SDKName);
  return found == map.end() ? nullptr : found->second;
}

// ---------------------------------------------------------------------------------------------
// Registration and lookups

std::shared_ptr<APMEClient>
APMEManager::registerSDKProperty(const std::shared_ptr<APMESDKProperty>& property,
                                 const platform::ValueMap& defaultFlags) {
  if (!property) {
    report(APMLogLevelErrorConsoleOnly, 800000, "Cannot register client with a nil SDK property");
    return nullptr;
  }
  const std::string name = property->name();
  if (name.empty()) {
    report(APMLogLevelErrorConsoleOnly, 800001,
           "Cannot register experiment client with no SDK name");
    return nullptr;
  }
  // All default flags are converted before any state changes, so a single invalid flag rejects the
  // whole registration and leaves an earlier one under the same name as it was. The map serves the
  // manager's lookups and the list goes to the client; both point at the same flag objects.
  std::map<std::string, std::shared_ptr<APMPBFlag>> flags;
  std::vector<std::shared_ptr<APMPBFlag>> flagList;
  for (const auto& [key, value] : defaultFlags) {
    auto flag = APMEFlagWithName(key, value);
    if (!flag) {
      report(APMLogLevelErrorConsoleOnly, 800002,
             "Cannot register experiment client invalid flags. Flag name, value", {key, value});
      return nullptr;
    }
    // The key is known to be a string here, since APMEFlagWithName refuses other kinds. This copy
    // must come before the move on the next line, which empties the pointer.
    flags[key.asString()] = flag;
    flagList.push_back(std::move(flag));
  }
  auto client = APMEClient::initWithSDKProperty(property, std::move(flagList), weak_from_this());
  if (!client) {
    report(APMLogLevelErrorConsoleAndSample, 800004, "Cannot register client. SDK name",
           {Value(name)});
    return nullptr;
  }
  std::weak_ptr<APMEManager> weak = weak_from_this();
  // The client is returned before this task has run. A lookup the same thread makes afterwards
  // waits behind it on the serial queue and so finds the client. The weak pointer lets the manager
  // go away while the task is queued; the registration is then dropped.
  dispatchAsyncOnSerialQueue([weak, client, property, name, flags = std::move(flags)] {
    auto self = weak.lock();
    if (!self) return;
    LUMORA_CHECK_SEQUENCE(self->serialSequence_);
    bool replaced = false;
    {
      std::lock_guard lock(self->mutex_);
      // Must be read before the assignment below, which creates the entry and would make each
      // registration look like a repeat. A repeat replaces the client and the whole set of
      // defaults, without merging old flags in; snapshots already held for the name stay.
      replaced = self->registeredClientsBySDKName_.count(name) > 0;
      self->registeredClientsBySDKName_[name] = client;
      self->defaultFlagsBySDKName_[name] = flags;
    }
    if (replaced) {
      report(APMLogLevelWarningConsoleOnly, 800003,
             "Registered an SDK that has already registered. Default flags will be overwritten. "
             "SDK name",
             {Value(name)});
    }
    APMEExperimentRequestBuilder::sharedInstance()->addSDKProperty(property);
    report(APMLogLevelVerbose, 800005, "Registered client", {Value(name)});
  });
  return client;
}

std::shared_ptr<APMEClient> APMEManager::clientForSDKName(const Value& SDKName) {
  const std::string* name = SDKName.ifString();
  if (!name) {
    report(APMLogLevelErrorConsoleOnly, 800006, "Cannot find the client for invalid SDK name",
           {SDKName});
    return nullptr;
  }
  if (name->empty()) {
    report(APMLogLevelErrorConsoleOnly, 800007, "Cannot find the client for empty SDK Name");
    return nullptr;
  }
  std::shared_ptr<APMEClient> client;
  // Goes through the queue and does not just take the lock, so that registrations posted earlier
  // are complete before the map is read.
  dispatchSyncOnSerialQueue([&] { client = registeredClient(*name); });
  return client;
}

Value APMEManager::flagValueForFlagName(const Value& flagName, const Value& SDKName) {
  const std::string* sdk = SDKName.ifString();
  if (!sdk) {
    report(APMLogLevelErrorConsoleOnly, 800008, "Cannot get flag value for an invalid SDK name",
           {SDKName});
    return {};
  }
  const std::string* flag = flagName.ifString();
  if (!flag) {
    report(APMLogLevelErrorConsoleOnly, 800009,
           "Cannot get flag value for invalid flag name. SDK name, flag name", {SDKName, flagName});
    return {};
  }
  if (sdk->empty()) {
    report(APMLogLevelErrorConsoleOnly, 800010, "Cannot retrieve flag value for empty SDK name");
    return {};
  }
  if (flag->empty()) {
    report(APMLogLevelErrorConsoleOnly, 800011, "Cannot retrieve flag value for empty flag name");
    return {};
  }
  Value result;
  dispatchSyncOnSerialQueue([&] {
    LUMORA_CHECK_SEQUENCE(serialSequence_);
    if (!registeredClient(*sdk)) {
      report(APMLogLevelWarningConsoleOnly, 800012, "SDK is not registered yet", {SDKName});
      return;
    }
    // The defaults are copied out so that the lock can be released: snapshotIn takes the same
    // mutex further down. The copy shares the flag objects and duplicates just the map.
    std::map<std::string, std::shared_ptr<APMPBFlag>> defaults;
    {
      std::lock_guard lock(mutex_);
      const auto found = defaultFlagsBySDKName_.find(*sdk);
      if (found == defaultFlagsBySDKName_.end()) {
        report(APMLogLevelWarningConsoleOnly, 800013,
               "Cannot get flag for unregistered SDK. SDK name, flag name", {SDKName, flagName});
        return;
      }
      defaults = found->second;
    }
    const auto activated = snapshotIn(activatedSnapshotsBySDKName_, *sdk);
    report(APMLogLevelVerbose, 800015,
           "Looking for activated flag. SDK name, flag name, activated snapshot",
           {SDKName, flagName, objectValue(activated)});
    if (activated) {
      // A snapshot without the flag and a flag without a value both give null, and the search
      // moves on to the next source. For example, with no value in the activated snapshot, 5 in
      // the launched one and 3 as the default, the result is 5.
      Value value = APMEValueFromFlagProto(activated->flagByName(*flag).get());
      if (!value.isNull()) {
        result = std::move(value);
        return;
      }
    }
    const auto launched = snapshotIn(launchedSnapshotsBySDKName_, *sdk);
    report(APMLogLevelVerbose, 800016,
           "Cannot find activated flag. Looking for launched flag. SDK name, flag name, launched "
           "flag",
           {SDKName, flagName, objectValue(launched)});
    if (launched) {
      Value value = APMEValueFromFlagProto(launched->flagByName(*flag).get());
      if (!value.isNull()) {
        result = std::move(value);
        return;
      }
    }
    const auto found = defaults.find(*flag);
    if (found == defaults.end()) {
      report(APMLogLevelVerbose, 800014, "No default flag value. SDK name, flag name",
             {SDKName, flagName});
      return;
    }
    result = APMEValueFromFlagProto(found->second.get());
    report(APMLogLevelVerbose, 800019,
           "Cannot find launched flag. Returned the default flag value. SDK name, flag name, "
           "default flag",
           {SDKName, flagName, result});
  });
  return result;
}

std::vector<std::int64_t> APMEManager::experimentIDs() const {
  std::vector<std::int64_t> ids;
  dispatchSyncOnSerialQueue([&] {
    LUMORA_CHECK_SEQUENCE(serialSequence_);
    // One lock spans the whole walk because two maps are read together. That is why the snapshot
    // map is searched directly here: snapshotIn would lock the mutex a second time.
    std::lock_guard lock(mutex_);
    for (const auto& [name, client] : registeredClientsBySDKName_) {
      // An SDK with a diversion key of its own, even an empty one, keeps its IDs out.
      if (client->SDKProperty()->diversionKey()) continue;
      const auto found = activatedSnapshotsBySDKName_.find(name);
      if (found == activatedSnapshotsBySDKName_.end() || !found->second) continue;
      for (const auto& experiment : found->second->experiments())
        ids.push_back(experiment->experimentID());
    }
  });
  // The walk goes by SDK name, so the IDs arrive in no numeric order: 9 from SDK "a" and 4 from
  // SDK "b" become 4, 9. Duplicates are kept.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// ---------------------------------------------------------------------------------------------
// Activation, status, reset

bool APMEManager::activateSnapshotOfSDK(const Value& SDKName, platform::ErrorPtr* error) {
  const std::string* name = SDKName.ifString();
  if (!name) {
    if (error) *error = apm_errorWithCode(1, "SDK name cannot be nil");
    report(APMLogLevelWarningConsoleOnly, 800021,
           "Cannot activate a pending snapshot for a nil SDK name");
    return false;
  }
  if (name->empty()) {
    if (error) *error = apm_errorWithCode(1, "SDK name cannot be empty");
    report(APMLogLevelWarningConsoleOnly, 800022,
           "Cannot activate a pending snapshot for an empty SDK name");
    return false;
  }
  bool activated = false;
  dispatchSyncOnSerialQueue([&] {
    LUMORA_CHECK_SEQUENCE(serialSequence_);
    const auto pending = snapshotIn(pendingSnapshotsBySDKName_, *name);
    if (!pending) {
      report(APMLogLevelWarningConsoleOnly, 800023, "No pending snapshot to activate. SDK name",
             {SDKName});
      return;
    }
    // One reading of the clock serves both the snapshot in memory and the task manager's
    // activation below, so the two carry the same time.
    const double now = platform::Clock::current().now();
    auto snapshot = std::make_shared<APMESnapshot>(*name);
    snapshot->setTimestamp(now);
    std::shared_ptr<APMESnapshot> launched;
    // Splits the pending snapshot in two. With experiments 0 and 12, experiment 0 becomes the
    // launched snapshot, while the flags of 12 are added to the activated one under the ID 12.
    // Should the launched ID occur twice, the last one wins.
    for (const auto& experiment : pending->experiments()) {
      if (experiment->experimentID() == APMELaunchedExperimentID) {
        launched = APMESnapshot::initWithSDKName(*name, {experiment});
      } else {
        snapshot->addFlags(experiment->flags(),
                           Value(static_cast<std::int64_t>(experiment->experimentID())));
      }
    }
    {
      // The maps change under one lock, so another thread sees the state before or after the
      // activation, not a mix. Without a launched experiment in the pending snapshot, the launched
      // entry from an earlier activation stays in force.
      std::lock_guard lock(mutex_);
      if (launched) launchedSnapshotsBySDKName_[*name] = launched;
      activatedSnapshotsBySDKName_[*name] = snapshot;
      pendingSnapshotsBySDKName_.erase(*name);
    }
    // Called after the lock is released, and given the unsplit pending snapshot, not the one built
    // above.
    taskManager_->activatePendingSnapshot(pending, now);
    activated = true;
    report(APMLogLevelVerbose, 800028, "Successfully activated a snapshot of SDK", {SDKName});
  });
  return activated;
}

int APMEManager::activatedSnapshotStatusOfSDKName(const std::string& SDKName) {
  if (SDKName.empty()) {
    report(APMLogLevelErrorConsoleOnly, 800024,
           "Cannot check activated snapshot for empty SDK Name");
    return -1;
  }
  int status = -1;
  dispatchSyncOnSerialQueue([&] {
    LUMORA_CHECK_SEQUENCE(serialSequence_);
    if (!registeredClient(SDKName)) return;
    const auto activated = snapshotIn(activatedSnapshotsBySDKName_, SDKName);
    // A timestamp of zero counts as not activated. Writing the test as a negated "greater than"
    // also sends a NaN timestamp to -2.
    if (!activated || !(activated->timestamp() > std::numeric_limits<double>::epsilon())) {
      status = -2;
      return;
    }
    // The absolute difference makes a timestamp in the future go stale too, for instance after the
    // clock was set back. The limit itself is still fresh: an age of exactly 259200 s gives 0,
    // anything above gives 1.
    const double age = std::fabs(activated->timestamp() - platform::Clock::current().now());
    status = age > APMEFlagTimeToLiveInSeconds ? 1 : 0;
  });
  return status;
}

void APMEManager::resetToDefaultsOfSDKName(const std::string& SDKName) {
  if (SDKName.empty()) {
    report(APMLogLevelErrorConsoleOnly, 800025, "Cannot reset to defaults for empty SDK Name");
    return;
  }
  dispatchSyncOnSerialQueue([&] {
    LUMORA_CHECK_SEQUENCE(serialSequence_);
    bool removed = false;
    {
      std::lock_guard lock(mutex_);
      // Only the activated snapshot goes. The launched and pending ones stay, so a lookup
      // afterwards tries the launched flags before the defaults, and the pending snapshot can
      // still be activated.
      removed = activatedSnapshotsBySDKName_.erase(SDKName) > 0;
    }
    if (removed) {
      taskManager_->resetToDefaultsForSDKName(SDKName);
      report(APMLogLevelVerbose, 800027, "Reset all experiments to default. SDK name",
             {Value(SDKName)});
    } else {
      report(APMLogLevelErrorConsoleOnly, 800026,
             "Cannot reset to defaults for unregistered SDK name", {Value(SDKName)});
    }
  });
}

void APMEManager::reset() {
  std::weak_ptr<APMEManager> weak = weak_from_this();
  dispatchAsyncOnSerialQueue([weak] {
    auto self = weak.lock();
    if (!self) return;
    LUMORA_CHECK_SEQUENCE(self->serialSequence_);
    // The task manager is called before the lock is taken, as the mutex must not be held while
    // calling out. Clients and default flags survive, so lookups keep working and answer from the
    // defaults until new snapshots arrive.
    self->taskManager_->reset();
    std::lock_guard lock(self->mutex_);
    self->activatedSnapshotsBySDKName_.clear();
    self->pendingSnapshotsBySDKName_.clear();
    self->launchedSnapshotsBySDKName_.clear();
  });
}

void APMEManager::clearAndDelete() {
  std::weak_ptr<APMEManager> weak = weak_from_this();
  dispatchAsyncOnSerialQueue([weak] {
    auto self = weak.lock();
    if (!self) return;
    LUMORA_CHECK_SEQUENCE(self->serialSequence_);
    // The maps end up as after reset(); the difference lies in what the task manager is asked to
    // do.
    self->taskManager_->clearAndDelete();
    std::lock_guard lock(self->mutex_);
    self->activatedSnapshotsBySDKName_.clear();
    self->pendingSnapshotsBySDKName_.clear();
    self->launchedSnapshotsBySDKName_.clear();
  });
}

// ---------------------------------------------------------------------------------------------
// Task manager reports

std::optional<bool> APMEManager::taskManagerShouldFetchExperiments(APMETaskManager&) {
  // Runs on the caller's thread, not the serial queue. The clients are copied so that the
  // delegates are asked without the lock: one that called back into the manager would otherwise
  // block on the mutex.
  std::vector<std::shared_ptr<APMEClient>> clients;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, client] : registeredClientsBySDKName_)
      clients.push_back(client);
  }
  // One client in favour is enough. A client with no delegate, or a delegate with no opinion,
  // counts as in favour, so answers of "no" and "none" together give true. With no clients
  // registered the result is false.
  for (const auto& client : clients) {
    const auto delegate = client->delegate();
    if (!delegate) return true;
    const auto answer = delegate->shouldFetchExperimentsForClient(client);
    if (!answer || *answer) return true;
  }
  return false;
}

void APMEManager::taskManager_didStartWithActivatedSnapshots(
    APMETaskManager&, const std::optional<Snapshots>& activated,
    const std::optional<Snapshots>& pending, const std::optional<Snapshots>& launched) {
  std::weak_ptr<APMEManager> weak = weak_from_this();
  // The lists are captured by value because the arguments are references that may be gone when the
  // task runs.
  dispatchAsyncOnSerialQueue([weak, activated, pending, launched] {
    auto self = weak.lock();
    if (!self) return;
    LUMORA_CHECK_SEQUENCE(self->serialSequence_);
    // Merges a list into a map: an absent list changes nothing, null entries are skipped, and a
    // later snapshot for the same SDK replaces an earlier one. Copies are stored, so the manager
    // does not share these objects with the task manager.
    const auto store = [](SnapshotMap& map, const std::optional<Snapshots>& list) {
      for (const auto& snapshot : list.value_or(Snapshots{})) {
        if (!snapshot) continue;
        // std::move is just a cast, so the name is read from the copy before the assignment
        // empties it.
        if (auto copy = snapshot->copy()) map[copy->SDKName()] = std::move(copy);
      }
    };
    std::lock_guard lock(self->mutex_);
    store(self->activatedSnapshotsBySDKName_, activated);
    store(self->pendingSnapshotsBySDKName_, pending);
    store(self->launchedSnapshotsBySDKName_, launched);
  });
}

void APMEManager::taskManager_didFinishFetchingExperimentSnapshots(
    APMETaskManager&, const Snapshots& snapshots,
    const std::map<std::string, platform::ErrorPtr>& errors) {
  if (snapshots.empty() && errors.empty()) {
    report(APMLogLevelWarningConsoleOnly, 800020, "No pending snapshots to notify the clients");
    return;
  }
  std::weak_ptr<APMEManager> weak = weak_from_this();
  dispatchAsyncOnSerialQueue([weak, snapshots, errors] {
    auto self = weak.lock();
    if (!self) return;
    LUMORA_CHECK_SEQUENCE(self->serialSequence_);
    Snapshots notified;
    for (const auto& snapshot : snapshots) {
      if (!snapshot) continue;
      auto copy = snapshot->copy();
      if (!copy) continue;
      const auto client = self->registeredClient(copy->SDKName());
      const auto delegate = client ? client->delegate() : nullptr;
      // An SDK that listens for new snapshots decides itself when to activate, so its copy is
      // marked for that and collected for the upsert. The copy becomes pending whether or not the
      // SDK listens.
      if (delegate && delegate->respondsToClientDidReceiveNewSnapshot()) {
        copy->setManuallyActivated(true);
        notified.push_back(copy);
      }
      std::lock_guard lock(self->mutex_);
      self->pendingSnapshotsBySDKName_[copy->SDKName()] = copy;
    }
    for (const auto& [name, error] : errors) {
      const auto client = self->registeredClient(name);
      const auto delegate = client ? client->delegate() : nullptr;
      if (!delegate || !delegate->respondsToClientDidReceiveFetchError()) continue;
      // A structured binding is copied through an init-capture (not every compiler captures
      // one by name).
      notifyDelegate(delegate, [delegate, client, fetchError = error] {
        delegate->client_didReceiveFetchError(client, fetchError);
      });
    }
    // The delegates are not told here. The task manager reports the upsert through
    // taskManager_didUpsertPendingSnapshots, which sends the notices. The pending map is already
    // filled by then, so a delegate that activates from its notice finds the snapshot.
    if (!notified.empty()) self->taskManager_->upsertPendingSnapshots(std::move(notified));
  });
}

void APMEManager::taskManager_didUpsertPendingSnapshots(APMETaskManager&,
                                                        const Snapshots& snapshots) {
  for (const auto& snapshot : snapshots) {
    if (!snapshot) continue;
    // This method does not switch to the serial queue, so it relies on registeredClient taking the
    // lock. The delegate is looked up afresh, as it may have changed since the fetch report.
    const auto client = registeredClient(snapshot->SDKName());
    const auto delegate = client ? client->delegate() : nullptr;
    if (delegate && delegate->respondsToClientDidReceiveNewSnapshot()) {
      notifyDelegate(delegate,
                     [delegate, client] { delegate->clientDidReceiveNewSnapshot(client); });
    } else {
      report(APMLogLevelErrorConsoleOnly, 800021,
             "Cannot notify new snapshot for SDK because the delegate does not implement "
             "-clientDidReceiveNewSnapshot:",
             {Value(snapshot->SDKName())});
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The engine's registration

std::shared_ptr<APMExperimentClient>
APMEManager::registerSDK(const std::string& name, std::int64_t version,
                         const platform::ValueMap& defaultFlags,
                         std::weak_ptr<APMExperimentClientDelegate> delegate) {
  auto property = APMESDKProperty::initWithName(Value(name));
  if (!property) return nullptr;
  property->setVersion(version);
  auto client = registerSDKProperty(property, defaultFlags);
  if (!client) return nullptr;
  // The client has to own the adapter, since nothing else holds it. The delegate is set after
  // registration, so for a short while the client can be asked about fetching without one, which
  // counts as a yes.
  client->retainDelegate(std::make_shared<ClientDelegateAdapter>(std::move(delegate)));
  return client;
}
