/*
 * Runs the experiments manager through registration, delivery, activation and flag lookup without
 * a network. The fixture puts the task manager and its alarm on one serial queue and builds the
 * manager on top. Tests play the task manager's part by calling its delegate methods on the
 * manager, then run the environment until idle, because registration, storing and notices finish
 * on queues. Checks look at return values, at what a recording delegate saw, and at the numeric
 * codes reported, which gather until `clearReports()`.
 */
#include "measurement/experiments/apme_manager.h"

#include <future>
#include <mutex>

#include "measurement/experiments/apme_flag.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/storage/apm_alarm.h"
#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_user_defaults.h"
#include "measurement/storage/storage_test_support.h"
#include "platform/dispatch/main_loop_guard.h"
#include "platform/dispatch/testing/test_environment.h"

namespace {

using platform::Value;
namespace field = apmpb_field;

// Both the environment's clock and the task manager start at this time. The staleness test counts
// its offsets from it, so a snapshot made before the clock is moved has age zero at offset 0.
constexpr double kManagerStart = 1'700'000'000;

// Sets the message fields directly instead of going through APMEFlagWithName, so the snapshot
// tests do not depend on the conversion that the flag tests check.
std::shared_ptr<APMPBFlag> intFlag(const std::string& name, std::int64_t value) {
  auto flag = APMPBFlag::initWithMessageInfo();
  NANOSetString(flag.get(), field::Flag::kName, name);
  NANOSetInt64(flag.get(), field::Flag::kIntValue, value);
  return flag;
}

// A flag with a name but none of the value fields set. It reads as null, which is how a lookup
// comes to pass over it.
std::shared_ptr<APMPBFlag> valuelessFlag(const std::string& name) {
  auto flag = APMPBFlag::initWithMessageInfo();
  NANOSetString(flag.get(), field::Flag::kName, name);
  return flag;
}

using Experiments = std::vector<std::pair<std::int32_t, std::vector<std::shared_ptr<APMPBFlag>>>>;
// Each pair is an experiment ID and its flags, and ID 0 marks the launched experiment. The
// experiments are a vector and not a map, so a test can hand them over unsorted, as with 9, 4, 0
// below.
std::shared_ptr<APMESnapshot> snapshotOf(const std::string& sdk, const Experiments& experiments) {
  std::vector<std::shared_ptr<APMEExperiment>> list;
  for (const auto& [id, flags] : experiments)
    list.push_back(APMEExperiment::initWithExperimentID(id, flags));
  return APMESnapshot::initWithSDKName(sdk, list);
}

// An SDK's delegate that records its notices and, inside a notice, runs `inNotice` (which may
// read flags through the client, as the remote configuration does).
class RecordingDelegate : public APMEExperimentObserverDelegate {
 public:
  // These two switches answer the `respondsTo...` questions, so one class can play a delegate with
  // or without each notice method.
  bool takesNewSnapshots = true;
  bool takesErrors = true;
  // Three states: true, false, and empty for a delegate that does not implement the method. The
  // manager treats empty as a wish to fetch.
  std::optional<bool> wantsFetches;
  // Null means the delegate names no queue, and its notices are then expected on the main queue.
  platform::QueuePtr noticeQueue;
  std::function<std::string(const std::shared_ptr<APMEClient>&)> inNotice;
  // Used only to detect a notice that arrives on the manager's queue; when null, that check is
  // skipped.
  platform::QueuePtr managerQueue;

  bool respondsToClientDidReceiveNewSnapshot() const override { return takesNewSnapshots; }
  void clientDidReceiveNewSnapshot(const std::shared_ptr<APMEClient>& client) override {
    record("snapshot " + client->SDKName() + where(client));
  }
  bool respondsToClientDidReceiveFetchError() const override { return takesErrors; }
  void client_didReceiveFetchError(const std::shared_ptr<APMEClient>& client,
                                   const platform::ErrorPtr& error) override {
    record("error " + client->SDKName() + " " + std::to_string(error->code) + where(client));
  }
  std::optional<bool> shouldFetchExperimentsForClient(const std::shared_ptr<APMEClient>&) override {
    return wantsFetches;
  }
  platform::QueuePtr queue() const override { return noticeQueue; }

  // Returns a copy made under the lock, so the test can compare it while a notice on another queue
  // may still be appending.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // Builds the tail of an event from the queue it runs on, then from `inNotice`. For a delegate
  // with its own queue that reads "default" the tail is " on-own-queue read default". A notice on
  // the manager's queue would add a further word and fail the exact comparison.
  std::string where(const std::shared_ptr<APMEClient>& client) {
    std::string text;
    if (managerQueue && managerQueue->isCurrent()) text += " on-manager-queue";
    if (noticeQueue && noticeQueue->isCurrent()) text += " on-own-queue";
    if (!noticeQueue && platform::mainQueue()->isCurrent()) text += " on-main";
    if (inNotice) text += " " + inNotice(client);
    return text;
  }
  // The caller builds the whole text first, including the flag read in `inNotice`, so the mutex is
  // held only for the append and not while that read waits on another queue.
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class APMEManagerTest : public apm_testing::StorageTest {
 protected:
  APMEManagerTest() {
    // The alarm and the task manager must be given this same queue: being serial, it keeps an
    // alarm's work from overlapping the task manager's.
    auto queue = platform::makeSerialQueue(APMEWorkerQueueLabel);
    // No network: these tests never fetch.
    taskManager_ = APMETaskManager::initWithQueue(
        queue, APMAlarm::initWithDispatchQueue(queue, APMEManagerAlarmName), nullptr,
        APMUserDefaults::initWithSuiteName(std::string(APMExperimentSuiteName)),
        APMFilePathForDatabaseName(APMEDatabaseFileName), kManagerStart);
    manager_ = APMEManager::initWithTaskManager(taskManager_);
  }
  // Drains what is still queued while the manager and task manager exist, since a destructor's
  // body runs before the members are destroyed.
  ~APMEManagerTest() override { env_.runUntilIdle(); }

  // Registers an SDK and waits until its registration step has run, so the returned client can be
  // used at once. No diversion key and an empty one are different cases, hence the optional.
  std::shared_ptr<APMEClient> add(const std::string& name, const platform::ValueMap& defaults,
                                  std::optional<std::string> diversionKey = std::nullopt) {
    auto property = APMESDKProperty::initWithName(Value(name));
    property->setDiversionKey(std::move(diversionKey));
    auto client = manager_->registerSDKProperty(property, defaults);
    env_.runUntilIdle();
    return client;
  }
  // As a fetch that brought these snapshots reports them.
  void deliver(const std::vector<std::shared_ptr<APMESnapshot>>& snapshots,
               const std::map<std::string, platform::ErrorPtr>& errors = {}) {
    manager_->taskManager_didFinishFetchingExperimentSnapshots(*taskManager_, snapshots, errors);
    env_.runUntilIdle();
  }
  // Looks through the codes gathered since the last `clearReports()`. A test that expects a code
  // to be absent must clear first, or an earlier step could supply it.
  bool reported(std::int64_t code) {
    const auto codes = reportedCodes();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }

  // Declared first so that it is destroyed last: the manager and task manager are released while
  // the environment still exists.
  platform::TestEnvironment env_{kManagerStart};
  std::shared_ptr<APMETaskManager> taskManager_;
  std::shared_ptr<APMEManager> manager_;
};

TEST(APMEFlagTest, FlagsKeepTheKindOfTheirValue) {
  struct Row {
    Value value;
    const char* field;  // the one field that must hold the value
    Value readBack;
  };
  // Booleans land in the integer field as 1 or 0 and leave the bool field unset. 3.0 stays a
  // double although it is a whole number, so the kind follows the value's type and not its size.
  const Row rows[] = {
      {Value(true), "int", Value(std::int64_t{1})},
      {Value(false), "int", Value(std::int64_t{0})},
      {Value(std::int64_t{-7}), "int", Value(std::int64_t{-7})},
      {Value(2.5), "double", Value(2.5)},
      {Value(3.0), "double", Value(3.0)},
      {Value("blue"), "string", Value("blue")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.field);
    const auto flag = APMEFlagWithName(Value("f"), row.value);
    ASSERT_TRUE(flag);
    EXPECT_EQ(NANOGetString(flag.get(), field::Flag::kName), "f");
    // All the value fields are checked in every row, so a value written to two fields at once
    // would fail too.
    EXPECT_EQ(NANOHasField(flag.get(), field::Flag::kIntValue), std::string(row.field) == "int");
    EXPECT_EQ(NANOHasField(flag.get(), field::Flag::kDoubleValue),
              std::string(row.field) == "double");
    EXPECT_EQ(NANOHasField(flag.get(), field::Flag::kStringValue),
              std::string(row.field) == "string");
    EXPECT_FALSE(NANOHasField(flag.get(), field::Flag::kBoolValue));
    EXPECT_EQ(APMEValueFromFlagProto(flag.get()), row.readBack);
  }
}

// A null name, a name that is not a string, a null value and a list are refused, each by returning
// no flag.
TEST(APMEFlagTest, RefusedNamesAndValuesAndTheReadingOrder) {
  EXPECT_FALSE(APMEFlagWithName(Value(), Value(1)));
  EXPECT_FALSE(APMEFlagWithName(Value(std::int64_t{4}), Value(1)));
  EXPECT_FALSE(APMEFlagWithName(Value("f"), Value()));
  EXPECT_FALSE(APMEFlagWithName(Value("f"), Value::list({Value(1)})));

  // Field 2 wins over 4, 4 over 3, 3 over 5; a flag without a value reads as null.
  auto flag = valuelessFlag("f");
  EXPECT_TRUE(APMEValueFromFlagProto(flag.get()).isNull());
  EXPECT_TRUE(APMEValueFromFlagProto(nullptr).isNull());
  // Each weaker field stays set while a stronger one is added, so the reading moves from true to
  // "s" to 0.5 to 9. Clearing in between would prove nothing about the order.
  NANOSetBool(flag.get(), field::Flag::kBoolValue, true);
  EXPECT_EQ(APMEValueFromFlagProto(flag.get()), Value(true));
  NANOSetString(flag.get(), field::Flag::kStringValue, "s");
  EXPECT_EQ(APMEValueFromFlagProto(flag.get()), Value("s"));
  NANOSetDouble(flag.get(), field::Flag::kDoubleValue, 0.5);
  EXPECT_EQ(APMEValueFromFlagProto(flag.get()), Value(0.5));
  NANOSetInt64(flag.get(), field::Flag::kIntValue, 9);
  EXPECT_EQ(APMEValueFromFlagProto(flag.get()), Value(std::int64_t{9}));
}

TEST(APMEManagerVersionTest, VersionDropsTheLastThreeCharacters) {
  EXPECT_EQ(APMEManager::version(), 10000);
  // "1234" loses "234" and leaves "1". "123" leaves nothing, which counts as 0, as does a string
  // too short to cut.
  EXPECT_EQ(APMEManager::versionFromString("1234"), 1);
  EXPECT_EQ(APMEManager::versionFromString("123"), 0);
  EXPECT_EQ(APMEManager::versionFromString(""), 0);
}

TEST_F(APMEManagerTest, RegistrationCompletesOnTheQueueAndDefaultsKeepTheirKinds) {
  // Before the registration step the SDK is unknown (800012); afterwards a missing flag is
  // only a missing default (800014).
  EXPECT_TRUE(manager_->flagValueForFlagName(Value("on"), Value("sdk")).isNull());
  EXPECT_TRUE(reported(800012));
  auto client = add("sdk", {{Value("on"), Value(true)}, {Value("ratio"), Value(0.25)}});
  ASSERT_TRUE(client);
  // Drops the 800012 from the lookup above; otherwise the check below that it is absent would
  // fail.
  clearReports();
  EXPECT_TRUE(client->valueForFlag("absent").isNull());
  EXPECT_TRUE(reported(800014));
  EXPECT_FALSE(reported(800012));
  // YES is stored as the integer 1 and comes back as the number 1.
  EXPECT_EQ(client->valueForFlag("on"), Value(std::int64_t{1}));
  EXPECT_EQ(client->valueForFlag("ratio"), Value(0.25));
  EXPECT_EQ(manager_->clientForSDKName(Value("sdk")), client);

  // A second registration replaces the defaults.
  clearReports();
  // The new defaults are not merged with the old: "on" changes from a number to a string, and
  // "ratio", given only the first time, is gone.
  auto second = add("sdk", {{Value("on"), Value("text")}});
  EXPECT_TRUE(reported(800003));
  EXPECT_EQ(second->valueForFlag("on"), Value("text"));
  EXPECT_TRUE(second->valueForFlag("ratio").isNull());

  // Refusals.
  EXPECT_FALSE(manager_->registerSDKProperty(nullptr, {}));
  // The property accepts an empty name, since it checks only the type, so here it is the manager
  // that refuses.
  EXPECT_FALSE(manager_->registerSDKProperty(APMESDKProperty::initWithName(Value("")), {}));
  EXPECT_FALSE(manager_->registerSDKProperty(APMESDKProperty::initWithName(Value("x")),
                                             {{Value("bad"), Value::list({})}}));
  EXPECT_FALSE(APMESDKProperty::initWithName(Value(std::int64_t{3})));
  const auto codes = reportedCodes();
  // Looks for each code separately, so the order of the refusals and any further codes do not
  // matter here.
  for (const std::int64_t code : {800000, 800001, 800002, 850002, 860000}) {
    EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << code;
  }
}

// Each row asks for flag "f", whose default is 3. The launched experiment offers 2 and experiment
// 7 offers 1, so the number read tells which source answered.
TEST_F(APMEManagerTest, LookupOrderIsActivatedThenLaunchedThenDefault) {
  struct Row {
    const char* name;
    Experiments pending;  // activated before the lookup
    Value expected;
  };
  // In the second row experiment 7 holds only "g", so the search for "f" goes on to the launched
  // 2. In the third, "f" is present but has no value, and the default 3 is returned instead of
  // null.
  const Row rows[] = {
      {"activated wins", {{7, {intFlag("f", 1)}}, {0, {intFlag("f", 2)}}}, Value(std::int64_t{1})},
      {"launched next", {{7, {intFlag("g", 1)}}, {0, {intFlag("f", 2)}}}, Value(std::int64_t{2})},
      {"valueless flag passed over", {{7, {valuelessFlag("f")}}}, Value(std::int64_t{3})},
      {"nothing fetched", {}, Value(std::int64_t{3})},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new SDK for each row, so no snapshot activated by an earlier row can answer.
    const std::string sdk = "sdk" + std::to_string(n++);
    auto client = add(sdk, {{Value("f"), Value(std::int64_t{3})}});
    // With nothing pending, activation answers false, so the last row skips it.
    if (!row.pending.empty()) {
      deliver({snapshotOf(sdk, row.pending)});
      platform::ErrorPtr error;
      EXPECT_TRUE(client->activateLatestSnapshot(&error));
    }
    EXPECT_EQ(client->valueForFlag("f"), row.expected);
    EXPECT_EQ(client->objectForKeyedSubscript(Value("f")), row.expected);
  }
  EXPECT_TRUE(rows[0].expected == manager_->flagValueForFlagName(Value("f"), Value("sdk0")));
  // Bad names are refused before the queue is asked.
  clearReports();
  EXPECT_TRUE(manager_->flagValueForFlagName(Value("f"), Value()).isNull());
  EXPECT_TRUE(manager_->flagValueForFlagName(Value(), Value("sdk0")).isNull());
  EXPECT_TRUE(manager_->flagValueForFlagName(Value("f"), Value("")).isNull());
  EXPECT_TRUE(manager_->flagValueForFlagName(Value(""), Value("sdk0")).isNull());
  // The whole list is compared, so each call reports exactly one code, in call order: null SDK
  // name, null flag name, empty SDK name, empty flag name.
  EXPECT_EQ(reportedCodes(), (std::vector<std::int64_t>{800008, 800009, 800010, 800011}));
}

TEST_F(APMEManagerTest, ActivationMovesTheLaunchedExperimentAndIDsSkipDiversionKeys) {
  // Four SDKs that differ in one respect each: no key, a key, an empty key, and only a launched
  // experiment. Only the first should add to `experimentIDs()`.
  auto plain = add("plain", {});
  auto keyed = add("keyed", {}, std::string("abcde"));
  auto emptyKey = add("empty-key", {}, std::string(""));
  auto launchedOnly = add("launched-only", {});
  deliver({snapshotOf("plain",
                      {{9, {intFlag("a", 1)}}, {4, {intFlag("b", 1)}}, {0, {intFlag("c", 5)}}}),
           snapshotOf("keyed", {{11, {intFlag("a", 1)}}}),
           snapshotOf("empty-key", {{12, {intFlag("a", 1)}}}),
           snapshotOf("launched-only", {{0, {intFlag("l", 6)}}})});
  // Nothing is in force before activation.
  EXPECT_TRUE(manager_->experimentIDs().empty());
  for (const auto& client : {plain, keyed, emptyKey, launchedOnly}) {
    platform::ErrorPtr error;
    EXPECT_TRUE(client->activateLatestSnapshot(&error)) << client->SDKName();
    EXPECT_FALSE(error);
  }
  // Only the plain SDK counts: a key, even an empty one, keeps an SDK's IDs out; the launched
  // experiment (ID 0) is never one of them.
  EXPECT_EQ(manager_->experimentIDs(), (std::vector<std::int64_t>{4, 9}));
  EXPECT_EQ(plain->valueForFlag("c"), Value(std::int64_t{5}));
  EXPECT_EQ(launchedOnly->valueForFlag("l"), Value(std::int64_t{6}));
  // A snapshot with nothing but the launched experiment still counts as activated and fresh (0),
  // not as missing (-2).
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("launched-only"), 0);

  // A second activation without a new pending snapshot answers NO and leaves the error alone.
  clearReports();
  platform::ErrorPtr error;
  // Having nothing to activate is not an error: a false result with no error set means there was
  // no new snapshot, while a missing or empty SDK name sets one.
  EXPECT_FALSE(plain->activateLatestSnapshot(&error));
  EXPECT_FALSE(error);
  EXPECT_TRUE(reported(800023));
  EXPECT_FALSE(manager_->activateSnapshotOfSDK(Value(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 1);
  // Cleared so that the empty name has to set the error itself; the one left by the null name
  // would otherwise satisfy the check.
  error.reset();
  EXPECT_FALSE(manager_->activateSnapshotOfSDK(Value(""), &error));
  ASSERT_TRUE(error);

  // Reset to defaults drops the activated snapshot only; reset drops every snapshot but keeps
  // the clients and their defaults.
  plain->resetToDefaults();
  EXPECT_EQ(manager_->experimentIDs(), std::vector<std::int64_t>{});
  EXPECT_EQ(plain->valueForFlag("c"), Value(std::int64_t{5}));
  // The reset finishes on the queue, so it is drained before reading. "c" then has no source left,
  // as "plain" was registered without defaults, and reads as null.
  manager_->reset();
  env_.runUntilIdle();
  EXPECT_TRUE(plain->valueForFlag("c").isNull());
  EXPECT_EQ(manager_->clientForSDKName(Value("plain")), plain);
}

TEST_F(APMEManagerTest, StatusTurnsStaleBeyondThreeDaysInEitherDirection) {
  // Answers are -1 for an empty or unknown SDK name, -2 for a registered SDK with no activated
  // snapshot, 0 for a fresh snapshot and 1 for a stale one.
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName(""), -1);
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("unknown"), -1);
  auto client = add("sdk", {});
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("sdk"), -2);
  deliver({snapshotOf("sdk", {{5, {intFlag("a", 1)}}})});
  platform::ErrorPtr error;
  ASSERT_TRUE(client->activateLatestSnapshot(&error));
  struct Row {
    double offset;
    int status;
  };
  // Three days are 3 * 86400 = 259200 seconds. Exactly that distance is still fresh and half a
  // second more is stale. Negative offsets stand for a clock that was set back, where the distance
  // counts in the same way.
  for (const Row row :
       {Row{0, 0}, Row{259200, 0}, Row{259200.5, 1}, Row{-259200, 0}, Row{-259200.5, 1}}) {
    env_.setWallClock(kManagerStart + row.offset);
    EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("sdk"), row.status) << row.offset;
    EXPECT_EQ(client->hasStaleSnapshot(), row.status == 1) << row.offset;
  }
  env_.setWallClock(kManagerStart);
}

// A delegate that reads a flag inside its notice must get the notice on its own queue or the
// main queue: on the manager's queue the read would wait on the queue it runs on.
TEST_F(APMEManagerTest, NoticesReachTheDelegateOffTheManagersQueue) {
  // A delegate on the main queue reads a flag in its notice: that lookup may wait on the main loop.
  platform::ScopedMainLoopGuard guard;
  for (const bool ownQueue : {false, true}) {
    SCOPED_TRACE(ownQueue ? "own queue" : "main queue");
    const std::string sdk = ownQueue ? "own" : "main";
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->managerQueue = manager_->queue();
    if (ownQueue) delegate->noticeQueue = platform::makeSerialQueue("delegate");
    // This read is the point of the test: it waits for the manager's queue, so it can finish only
    // when the notice runs elsewhere.
    delegate->inNotice = [](const std::shared_ptr<APMEClient>& client) {
      return "read " + client->valueForFlag("f").asString();
    };
    auto client = add(sdk, {{Value("f"), Value("default")}});
    client->setDelegate(delegate);

    // A fetch that brought no snapshots but failed for this one SDK; the error is passed on to
    // that SDK's delegate with its code, -3.
    deliver({}, {{sdk, platform::Error::make(APMEErrorDomain, -3)}});
    const std::string on = ownQueue ? " on-own-queue" : " on-main";
    EXPECT_EQ(delegate->events(),
              std::vector<std::string>{"error " + sdk + " -3" + on + " read default"});

    // A new snapshot for a delegate that takes notices is kept pending, marked as activated by
    // its client, and announced once stored.
    manager_->taskManager_didUpsertPendingSnapshots(*taskManager_,
                                                    {snapshotOf(sdk, {{3, {intFlag("f", 1)}}})});
    env_.runUntilIdle();
    // The snapshot sets "f" to 1, yet the notice still reads "default": a pending snapshot does
    // not answer lookups until the client activates it.
    EXPECT_EQ(delegate->events().back(), "snapshot " + sdk + on + " read default");
  }
  // Without such a method nothing is announced (800021).
  auto silent = std::make_shared<RecordingDelegate>();
  silent->takesNewSnapshots = false;
  auto client = add("silent", {});
  client->setDelegate(silent);
  clearReports();
  manager_->taskManager_didUpsertPendingSnapshots(*taskManager_, {snapshotOf("silent", {})});
  env_.runUntilIdle();
  EXPECT_TRUE(silent->events().empty());
  EXPECT_TRUE(reported(800021));
}

TEST_F(APMEManagerTest, FetchesAreWantedUnlessEveryDelegateSaysNo) {
  // With no clients there is nobody to fetch for, so the answer is no, although a client whose
  // delegate gives no answer counts as yes.
  EXPECT_EQ(manager_->taskManagerShouldFetchExperiments(*taskManager_), false);  // no client
  auto no = std::make_shared<RecordingDelegate>();
  no->wantsFetches = false;
  add("a", {})->setDelegate(no);
  EXPECT_EQ(manager_->taskManagerShouldFetchExperiments(*taskManager_), false);
  // A delegate without the method counts as YES, which is not the same as NO.
  auto silent = std::make_shared<RecordingDelegate>();
  auto b = add("b", {});
  b->setDelegate(silent);
  EXPECT_EQ(manager_->taskManagerShouldFetchExperiments(*taskManager_), true);
  // The answer turns without a new registration, so delegates are asked again on each call and
  // their answers are not kept.
  silent->wantsFetches = false;
  EXPECT_EQ(manager_->taskManagerShouldFetchExperiments(*taskManager_), false);
}

// The remote configuration's registration through the engine-facing interface.
class EngineDelegate : public APMExperimentClientDelegate {
 public:
  // Atomic because notices may arrive on a thread other than the one that reads the counts.
  std::atomic<int> snapshots{0};
  std::atomic<int> errors{0};
  bool fetch = false;
  void clientDidReceiveNewSnapshot() override { ++snapshots; }
  void clientDidReceiveFetchError(const platform::ErrorPtr&) override { ++errors; }
  bool shouldFetchExperimentsForClient() override { return fetch; }
};

TEST_F(APMEManagerTest, EngineRegistrationForwardsNoticesAndFlags) {
  auto delegate = std::make_shared<EngineDelegate>();
  // Registration and the ID query go through the interface, while the test still inspects the same
  // object as an APMEManager.
  APMExperimentManager& engineSide = *manager_;
  auto client = engineSide.registerSDK("app_measurement", 111500, {}, delegate);
  ASSERT_TRUE(client);
  env_.runUntilIdle();
  auto registered = manager_->clientForSDKName(Value("app_measurement"));
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->SDKProperty()->version(), 111500);
  EXPECT_EQ(manager_->taskManagerShouldFetchExperiments(*taskManager_), false);
  delegate->fetch = true;
  EXPECT_EQ(manager_->taskManagerShouldFetchExperiments(*taskManager_), true);

  // The same snapshot is handed in twice, first in the fetch result together with an error and
  // then as stored. The delegate must still count one error and one snapshot.
  deliver({snapshotOf("app_measurement", {{4711, {intFlag("customer_type_enabled", 0)}}})},
          {{"app_measurement", platform::Error::make(APMEErrorDomain, -3)}});
  manager_->taskManager_didUpsertPendingSnapshots(
      *taskManager_,
      {snapshotOf("app_measurement", {{4711, {intFlag("customer_type_enabled", 0)}}})});
  env_.runUntilIdle();
  EXPECT_EQ(delegate->errors, 1);
  EXPECT_EQ(delegate->snapshots, 1);
  EXPECT_FALSE(client->flagValue("customer_type_enabled"));
  platform::ErrorPtr error;
  EXPECT_TRUE(client->activateLatestSnapshot(&error));
  // A flag whose value is 0 counts as found. Before activation the result is empty, which callers
  // must not confuse with 0.
  EXPECT_EQ(client->flagValue("customer_type_enabled"), Value(std::int64_t{0}));
  EXPECT_EQ(engineSide.experimentIDs(), std::vector<std::int64_t>{4711});
}

}  // namespace
