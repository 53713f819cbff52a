/*
 * Drives the process-wide experiments manager through one command whose "action" field picks the
 * operation. Registering an SDK may attach a scripted delegate, which writes down every notice it
 * hears, together with the queue it was heard on. Most actions let pending work settle before they
 * answer, and several answer with a common state made of the fetch timestamps, the next alarm and
 * the notices since the last such reply. The notices and the registered objects are kept for the
 * whole process, so they carry over from one command to the next.
 */
#include "tools/measurement-probe/experiment_manager_commands.h"

#include <memory>
#include <mutex>
#include <vector>

#include "measurement/experiments/apme_manager.h"
#include "measurement/storage/apm_alarm.h"
#include "measurement/storage/apm_monitor.h"
#include "measurement/storage/apm_user_defaults.h"
#include "platform/dispatch/testing/test_environment.h"

namespace lumora::probe {

namespace {

// The notices the scripted delegates heard, oldest first.
struct Notices {
  // Delegates add from the queue that delivers a notice while a command may be taking the list, so
  // both go through this lock.
  std::mutex mutex;
  Json list = Json::array();
  void add(Json notice) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(notice));
  }
  // Hands over the list and leaves an empty one under a single lock, so a notice appears in one
  // reply and none is lost between reading and clearing.
  Json take() {
    std::lock_guard lock(mutex);
    return std::exchange(list, Json::array());
  }
};

// Allocated once and never destroyed, so a notice that arrives while the process is ending still
// finds a live object.
Notices& notices() {
  static auto* shared = new Notices;
  return *shared;
}

// A delegate scripted from the command: which methods it has, its answer to "should fetch", the
// queue of its notices and a flag it reads inside each notice (as the remote configuration
// reads its flags).
class ScriptedDelegate : public APMEExperimentObserverDelegate {
 public:
  // An empty script gives a delegate that hears both kinds of notice, reads no flag, has no answer
  // on fetching and names no queue.
  explicit ScriptedDelegate(const Json& script)
      : newSnapshots_(script.value("newSnapshots", true)), errors_(script.value("errors", true)),
        readFlag_(script.value("readFlag", std::string())) {
    // A missing or non-boolean value leaves this empty, which is "no answer" and differs from an
    // explicit false.
    if (script.contains("shouldFetch") && script["shouldFetch"].is_boolean())
      shouldFetch_ = script["shouldFetch"].get<bool>();
    // Any value other than "own" leaves the queue null, and describe() then expects the main
    // queue.
    if (script.value("queue", std::string("main")) == "own")
      queue_ = platform::makeSerialQueue("probe.delegate");
  }
  bool respondsToClientDidReceiveNewSnapshot() const override { return newSnapshots_; }
  void clientDidReceiveNewSnapshot(const std::shared_ptr<APMEClient>& client) override {
    notices().add(describe("newSnapshot", client, nullptr));
  }
  bool respondsToClientDidReceiveFetchError() const override { return errors_; }
  void client_didReceiveFetchError(const std::shared_ptr<APMEClient>& client,
                                   const platform::ErrorPtr& error) override {
    notices().add(describe("fetchError", client, error));
  }
  std::optional<bool> shouldFetchExperimentsForClient(const std::shared_ptr<APMEClient>&) override {
    return shouldFetch_;
  }
  platform::QueuePtr queue() const override { return queue_; }

 private:
  // Must run inside the notice, because it records which queue is current at that moment. "other"
  // marks a delivery on the wrong queue: not the delegate's own when it has one, or not the main
  // queue when it has none.
  Json describe(const char* kind, const std::shared_ptr<APMEClient>& client,
                const platform::ErrorPtr& error) const {
    const auto manager = APMEManager::sharedInstance();
    Json notice{{"notice", kind},
                {"sdk", client->SDKName()},
                {"onManagerQueue", manager->queue()->isCurrent()},
                {"queue", queue_ ? (queue_->isCurrent() ? "own" : "other")
                                 : (platform::mainQueue()->isCurrent() ? "main" : "other")}};
    if (error) notice["code"] = error->code;
    // The flag is read through the client while the notice is still being delivered, and the key
    // is left out when the script names no flag.
    if (!readFlag_.empty()) notice["flag"] = jsonFromValue(client->valueForFlag(readFlag_));
    return notice;
  }

  const bool newSnapshots_;
  const bool errors_;
  const std::string readFlag_;
  std::optional<bool> shouldFetch_;
  platform::QueuePtr queue_;
};

// Holds strong references, so clients and delegates outlive the command that made them, whatever
// the manager itself keeps.
struct Registered {
  std::vector<std::shared_ptr<APMEClient>> clients;
  std::vector<std::shared_ptr<ScriptedDelegate>> delegates;
};

Registered& registered() {
  static auto* shared = new Registered;
  return *shared;
}

// Under the mock clock all queued work runs first, and then the monitor's queue is waited for, as
// that work may have written to it. Without a mock clock only the monitor is waited for.
void settle(ProbeSession& session) {
  if (auto* clock = session.mockClock()) clock->runUntilIdle();
  APMProcessMonitor()->waitForMonitorQueue();
}

std::shared_ptr<APMEManager> manager() {
  return APMEManager::sharedInstance();
}

// Reading the state also empties the notices, so a second "state" shows just those heard in
// between.
Json state() {
  const auto manager = APMEManager::sharedInstance();
  const auto storage = manager->taskManager()->persistedStorage();
  Json out{
      {"success", storage->doubleForKey(platform::Value(APMExperimentFetchSuccessTimestampKey))},
      {"failure", storage->doubleForKey(platform::Value(APMExperimentFetchFailureTimestampKey))},
      {"backoff", storage->doubleForKey(platform::Value(APMExperimentFetchBackoffTimestampKey))}};
  std::optional<double> scheduled;
  const auto taskManager = manager->taskManager();
  // The alarm is read on the task manager's worker queue, in order with the work there; sync makes
  // the captured reference valid and the result ready below.
  taskManager->workerQueue()->sync([&] { scheduled = taskManager->alarm()->scheduledTimestamp(); });
  out["alarm"] = scheduled ? Json(*scheduled) : Json();
  out["notices"] = notices().take();
  return out;
}

// Runs one action and returns its reply; input it cannot use ends in a ProbeInputError.
Json managerAction(ProbeSession& session, const Json& command) {
  const std::string action = stringField(command, "action");
  Json out;
  if (action == "start") {
    // Asking for the shared instance is the whole start. If an earlier "register" already did so,
    // this action only settles and reports.
    manager();
    settle(session);
    return state();
  }
  if (action == "state") {
    settle(session);
    return state();
  }
  if (action == "register") {
    auto property = APMESDKProperty::initWithName(platform::Value(stringField(command, "sdk")));
    if (!property) throw ProbeInputError("\"sdk\" must be a string");
    // A key that is not a string is ignored, whereas "defaults" that are not an object are
    // refused.
    if (command.contains("diversionKey") && command["diversionKey"].is_string())
      property->setDiversionKey(command["diversionKey"].get<std::string>());
    platform::ValueMap defaults;
    if (command.contains("defaults")) {
      const platform::Value value = valueFromJson(command["defaults"]);
      if (!value.isMap()) throw ProbeInputError("\"defaults\" must be an object");
      defaults = value.asMap();
    }
    auto client = manager()->registerSDKProperty(property, defaults);
    // A delegate needs a client to be attached to. It is set before settling, so it is in place
    // when the queued registration step runs.
    if (client && command.contains("delegate")) {
      auto delegate = std::make_shared<ScriptedDelegate>(command["delegate"]);
      client->setDelegate(delegate);
      registered().delegates.push_back(delegate);
    }
    if (client) registered().clients.push_back(client);
    // The registration step itself runs later on the manager's queue.
    if (boolField(command, "settle", true)) settle(session);
    return Json{{"registered", static_cast<bool>(client)}};
  }
  if (action == "flag") {
    // The value is read before settling, so it reflects the moment of the call: right after an
    // unsettled registration the SDK may still be unknown.
    const auto value =
        manager()->flagValueForFlagName(platform::Value(stringField(command, "flag")),
                                        platform::Value(stringField(command, "sdk")));
    settle(session);
    return Json{{"value", jsonFromValue(value)}};
  }
  if (action == "ids") {
    // Answers directly without settling, as "status" does.
    return Json{{"experimentIDs", manager()->experimentIDs()}};
  }
  if (action == "status") {
    return Json{
        {"status", manager()->activatedSnapshotStatusOfSDKName(stringField(command, "sdk"))}};
  }
  if (action == "activate") {
    platform::ErrorPtr error;
    // The error comes back through the pointer, and its code joins the reply only when one was
    // set.
    const bool activated =
        manager()->activateSnapshotOfSDK(platform::Value(stringField(command, "sdk")), &error);
    settle(session);
    out = Json{{"activated", activated}};
    if (error) out["error"] = error->code;
    return out;
  }
  if (action == "reset") {
    manager()->reset();
    settle(session);
    return state();
  }
  // Reached only when no action matched, since each branch above returns.
  throw ProbeInputError("unknown \"action\": " + action);
}

}  // namespace

// The handler keeps a reference to the session, which therefore has to outlive it.
void registerExperimentManagerCommands(ProbeSession& session) {
  // {"op":"exp-manager","action":"start"|"state"|"register"|"flag"|"ids"|"status"|"activate"|
  //  "reset", ...}
  session.add("exp-manager",
              [&session](const Json& command) { return managerAction(session, command); });
}

}  // namespace lumora::probe
