// Conditional user properties through the controller and the event road, on a real database
// under the mock clock: activation at once or by a trigger event, time-outs, expiry, clearing,
// the query, and the rollback when the record cannot be stored.
#include "measurement/engine/apm_conditional_user_property_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "measurement/engine/apm_analytics.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/model/apm_database.h"
#include "measurement/model/apm_event.h"
#include "measurement/model/apm_user_attribute.h"
#include "platform/dispatch/clock.h"

namespace {

using platform::Value;
using platform::ValueMap;

using engine_testing::kAppID;

// The fields of a logged event that the tests compare, copied out on the worker queue so that they
// can be checked on the test thread.
struct Stored {
  std::string name;
  double timestamp;
  std::string origin;
};

// Starts measurement for each test and wraps the asynchronous calls: the helpers queue their work
// and run the environment until it is idle, so a test can check the result on its next line.
class ConditionalUserPropertyTest : public engine_testing::EngineTest {
 protected:
  void SetUp() override {
    APMAnalytics::startWithAppID(kAppID, "fa", {});
    // Startup work is queued; it has to finish before the core and its database can be asserted.
    env_.runUntilIdle();
    ASSERT_TRUE(core());
    ASSERT_TRUE(core()->database());
    // The tests compare complete event lists, so events written during the launch must be out of
    // the way first.
    dropLaunchEvents();
  }

  static APMConditionalUserPropertyController& controller() {
    return *APMConditionalUserPropertyController::sharedInstance();
  }

  // Drains the queue before returning, which is what lets the bodies capture the caller's local
  // variables by reference.
  void onWorker(std::function<void()> body) {
    core()->scheduler()->scheduleOnWorkerQueueBlockID("test", std::move(body));
    env_.runUntilIdle();
  }

  // Built with time 0. For an event attached to a property the controller puts in the real time,
  // so a stored time other than 0 shows that the event was made again.
  static std::shared_ptr<APMEvent> event(const std::string& name, ValueMap parameters = {}) {
    return APMEvent::initWithOrigin("app", false, name, 0, 0, std::move(parameters));
  }

  // A valid property: origin "app", value 42, trigger timeout and time to live of one hour.
  static std::shared_ptr<APMConditionalUserProperty> property(const std::string& trigger = "") {
    // Has no name; set() supplies it. With the default empty trigger the property becomes active
    // as soon as it is stored.
    auto made = std::make_shared<APMConditionalUserProperty>();
    made->setOrigin("app");
    made->setValue(APMValue::valueFromObject(Value(std::int64_t{42}), false));
    made->setTriggerEventName(trigger);
    made->setTriggerTimeout(3600);
    made->setTimeToLive(3600);
    return made;
  }

  void set(const std::shared_ptr<APMConditionalUserProperty>& made, const std::string& name) {
    controller().setConditionalUserProperty(made, name);
    env_.runUntilIdle();
  }

  // Sends the event along the core's own writing path, so time-outs, expiry and triggers are
  // processed as for a logged event.
  void write(const std::string& name) {
    onWorker([&] { core()->writeEventOnWorkerQueue(event(name)); });
  }

  // Reads the raw events back from the database. The assertions inside the lambda leave only the
  // lambda, so after a failure the returned list may be short or empty.
  std::vector<Stored> stored() {
    std::vector<Stored> out;
    onWorker([&] {
      platform::ErrorPtr error;
      const auto rows = core()->database()->allRawEventsWithError(&error);
      ASSERT_TRUE(rows);
      for (const auto& raw : *rows) {
        auto made = APMEvent::initWithEventProto(*raw->rawEvent());
        ASSERT_TRUE(made);
        out.push_back({made->name(), made->timestamp(), made->origin()});
      }
    });
    return out;
  }
  std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    for (const auto& e : stored())
      names.push_back(e.name);
    return names;
  }

  // Null when there is no such user property. The look-up error is not examined, so a failed read
  // looks the same.
  std::shared_ptr<APMUserAttribute> userProperty(const std::string& name) {
    std::shared_ptr<APMUserAttribute> found;
    onWorker([&] {
      platform::ErrorPtr error;
      found = core()->database()->userAttributeWithName(name, &error);
    });
    return found;
  }

  // Reads the stored record itself, which exists while a property waits, before userProperty() has
  // anything to return.
  std::shared_ptr<APMConditionalUserProperty> record(const std::string& name) {
    std::shared_ptr<APMConditionalUserProperty> found;
    onWorker([&] {
      platform::ErrorPtr error;
      found = core()->database()->conditionalUserPropertyWithName(name, &error);
    });
    return found;
  }
};

TEST_F(ConditionalUserPropertyTest, BoundsOfTheTriggerTimeoutAndTimeToLive) {
  struct Case {
    double triggerTimeout;
    double timeToLive;
    bool valid;
    std::int64_t code;
  };
  // Each row puts one limit to the test and keeps the other at 1, so the expected code shows which
  // check refused it. 0 and 15552001 lie outside, 0.001 and 15552000 inside, and NaN has to be
  // refused although it is neither below nor above a bound.
  const Case cases[] = {
      {0, 1, false, 11000},        {0.001, 1, true, 0},         {15552000, 1, true, 0},
      {15552001, 1, false, 11000}, {1, 0, false, 11001},        {1, 0.001, true, 0},
      {1, 15552000, true, 0},      {1, 15552001, false, 11001}, {std::nan(""), 1, false, 11000}};
  for (const auto& c : cases) {
    // Without this, an 11000 reported by an earlier row would satisfy a later one.
    clearReports();
    auto made = property();
    // Validation is called directly here, without set(), so the name has to be given by hand.
    made->setName("prop");
    made->setTriggerTimeout(c.triggerTimeout);
    made->setTimeToLive(c.timeToLive);
    EXPECT_EQ(APMIsValidConditionalUserProperty(*made), c.valid)
        << c.triggerTimeout << " " << c.timeToLive;
    if (!c.valid) {
      EXPECT_TRUE(reported(c.code)) << c.triggerTimeout << " " << c.timeToLive;
    }
  }
}

TEST_F(ConditionalUserPropertyTest, WithoutATriggerItIsActiveAtOnceAndLogsItsEventOnce) {
  // Moves the clock away from its starting point before the expected time is taken.
  env_.advance(100);
  const double created = platform::Clock::current().now();
  auto made = property();
  made->setTriggeredEvent(event("cup_set", {{Value("why"), Value("test")}}));
  set(made, "prop");

  const auto attribute = userProperty("prop");
  ASSERT_TRUE(attribute);
  // With no trigger event, creation, activation and last-set time are all the same moment.
  EXPECT_EQ(attribute->lastSetTimestamp(), created);
  EXPECT_EQ(attribute->value().int64Value(), 42);
  const auto kept = record("prop");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->active());
  EXPECT_EQ(kept->triggeredTimestamp(), created);

  // Later events do not log the triggered event again.
  write("level_up");
  const auto events = stored();
  // Two and not three: the activation event from the set, then "level_up". A third would mean that
  // the active property had been triggered again.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "cup_set");
  EXPECT_EQ(events[0].timestamp, created);
  EXPECT_EQ(events[0].origin, "app");
  EXPECT_EQ(events[1].name, "level_up");
}

TEST_F(ConditionalUserPropertyTest, ATriggerEventWithinTheTimeoutActivatesEveryWaitingProperty) {
  auto first = property("level_up");
  first->setTriggeredEvent(event("first_set"));
  set(first, "first");
  auto second = property("level_up");
  second->setTriggeredEvent(event("second_set"));
  set(second, "second");
  // Both records are stored by now, but waiting for a trigger sets no user property.
  EXPECT_FALSE(userProperty("first"));

  env_.advance(10);
  const double triggeredAt = platform::Clock::current().now();
  // An event with another name has to leave both properties waiting.
  write("other");
  EXPECT_FALSE(userProperty("first"));
  write("level_up");

  for (const char* name : {"first", "second"}) {
    const auto attribute = userProperty(name);
    ASSERT_TRUE(attribute) << name;
    EXPECT_EQ(attribute->lastSetTimestamp(), triggeredAt);
    const auto kept = record(name);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->active());
  }
  // The trigger event is written first, then the events it triggered.
  const auto names = storedNames();
  // One event that triggers nothing, the trigger itself, and one event for each of the two
  // properties.
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "other");
  EXPECT_EQ(names[1], "level_up");
  EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
            (std::vector<std::string>{"first_set", "second_set"}));

  // Already active: a second trigger changes nothing.
  write("level_up");
  // Four from before plus the second "level_up"; triggering again would have given seven.
  EXPECT_EQ(storedNames().size(), 5u);
}

TEST_F(ConditionalUserPropertyTest, ATriggerAfterTheTimeoutTimesThePropertyOutInstead) {
  auto made = property("level_up");
  // The event arrives at 10.5, just past the limit of 10. It would have triggered the property in
  // time, so this shows that time-outs are handled before triggers.
  made->setTriggerTimeout(10);
  made->setTriggeredEvent(event("cup_set"));
  made->setTimedOutEvent(event("cup_timed_out"));
  set(made, "prop");
  env_.advance(10.5);
  write("level_up");

  EXPECT_FALSE(userProperty("prop"));
  EXPECT_FALSE(record("prop"));
  EXPECT_TRUE(reported(10002));
  // The timed-out event comes first because it is written while "level_up" is still being
  // processed; "cup_set" is missing because the property was not activated.
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"cup_timed_out", "level_up"}));
}

TEST_F(ConditionalUserPropertyTest, AnAdImpressionTriggersAPropertyWaitingForItsInternalName) {
  // Waits for the internal name while the event arrives under its public one, so the first look-up
  // finds nothing and the fallback has to find it.
  auto made = property("_ai");
  made->setTriggeredEvent(event("cup_set"));
  set(made, "prop");
  write("ad_impression");
  EXPECT_TRUE(userProperty("prop"));
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"ad_impression", "cup_set"}));
}

TEST_F(ConditionalUserPropertyTest, AnExpiredPropertyLosesItsUserPropertyAndLogsItsEvent) {
  auto made = property();
  // Checked on both sides of the limit: at 4 the property has to survive, and at 4 + 2 = 6 it is
  // past its time to live of 5.
  made->setTimeToLive(5);
  made->setExpiredEvent(event("cup_expired"));
  set(made, "prop");
  ASSERT_TRUE(userProperty("prop"));
  env_.advance(4);
  write("early");
  EXPECT_TRUE(userProperty("prop"));
  env_.advance(2);
  write("late");
  EXPECT_FALSE(userProperty("prop"));
  EXPECT_FALSE(record("prop"));
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"early", "cup_expired", "late"}));
}

TEST_F(ConditionalUserPropertyTest, ClearingRemovesThePropertyAndLogsTheClearEvent) {
  set(property(), "prop");
  ASSERT_TRUE(userProperty("prop"));
  controller().clearConditionalUserPropertyWithClearEvent(event("cup_cleared"), "prop");
  env_.runUntilIdle();
  EXPECT_FALSE(userProperty("prop"));
  EXPECT_FALSE(record("prop"));
  // Just the clear event: the property was active, but it had no triggered event to log when it
  // was set.
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"cup_cleared"}));

  // Nothing stored under the name: 11018 and no event.
  controller().clearConditionalUserPropertyWithClearEvent(event("cup_cleared"), "prop");
  env_.runUntilIdle();
  EXPECT_TRUE(reported(11018));
  EXPECT_EQ(storedNames().size(), 1u);

  // Setting without a value removes the stored one and logs its clear event.
  auto waiting = property("level_up");
  set(waiting, "other");
  // Checks the record and not the user property, since a property waiting for its trigger has
  // none.
  ASSERT_TRUE(record("other"));
  // Starts from a complete property because a removal made through set() is still validated for
  // origin, trigger timeout and time to live.
  auto removal = property();
  removal->setValue(std::nullopt);
  removal->setExpiredEvent(event("other_cleared"));
  set(removal, "other");
  EXPECT_FALSE(record("other"));
  EXPECT_EQ(storedNames().back(), "other_cleared");
}

TEST_F(ConditionalUserPropertyTest, ResettingAnActivePropertyKeepsItsActivation) {
  auto made = property("level_up");
  made->setTriggeredEvent(event("cup_set"));
  set(made, "prop");
  env_.advance(5);
  write("level_up");
  const auto before = record("prop");
  ASSERT_TRUE(before && before->active());

  env_.advance(5);
  // Differs from the stored property in trigger, origin, value and time to live, to show which of
  // them an active record gives up.
  auto again = property("other_trigger");
  again->setOrigin("other");
  again->setValue(APMValue::valueFromObject(Value(std::int64_t{7}), false));
  again->setTimeToLive(99);
  set(again, "prop");
  const auto after = record("prop");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->active());
  // Time has moved on by 5 since the activation, so equal times mean they were carried over and
  // not taken again.
  EXPECT_EQ(after->triggeredTimestamp(), before->triggeredTimestamp());
  EXPECT_EQ(after->creationTimestamp(), before->creationTimestamp());
  EXPECT_EQ(after->triggerEventName(), "level_up");
  EXPECT_EQ(after->origin(), "app");
  // The time to live is taken from the new property, unlike the origin and trigger checked above.
  EXPECT_EQ(after->timeToLive(), 99);
  EXPECT_TRUE(reported(11010));
  // Only the one activation event.
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"level_up", "cup_set"}));
}

TEST_F(ConditionalUserPropertyTest, ARecordThatCannotBeStoredLeavesNoUserPropertyAndNoEvent) {
  onWorker([&] {
    core()->database()->performTransaction([&] {
      // Stores as many records as the database accepts, so that the next new one, "prop", is
      // refused.
      for (int i = 0; i < 1000; ++i) {
        // These wait for an event that the test does not send, so they stay in place and set no
        // user property.
        auto filler = property("never");
        filler->setName("filler_" + std::to_string(i));
        platform::ErrorPtr error;
        if (!core()->database()->updateConditionalUserProperty(filler.get(), &error)) {
          ADD_FAILURE() << "filler " << i;
          return false;
        }
      }
      return true;
    });
  });
  auto made = property();
  // Given an event so that the empty event list at the end means something.
  made->setTriggeredEvent(event("cup_set"));
  set(made, "prop");
  EXPECT_TRUE(reported(11014));
  // The controller writes the user property before it tries to store the record, so its absence
  // shows that the earlier write was rolled back.
  EXPECT_FALSE(userProperty("prop"));
  EXPECT_FALSE(record("prop"));
  EXPECT_TRUE(storedNames().empty());
}

TEST_F(ConditionalUserPropertyTest, TheQueryAnswersFromAnyThreadAndOnTheWorkerQueueItself) {
  set(property("a"), "user_a");
  set(property("b"), "user_b");
  set(property("c"), "other");

  // The test thread is not the worker queue, so this call takes the path that queues a block and
  // waits.
  const auto fromCaller =
      controller().conditionalUserPropertiesWithNamePrefix(Value("user_"), Value());
  ASSERT_TRUE(fromCaller);
  EXPECT_EQ(fromCaller->size(), 2u);

  // On the worker queue the query cannot wait for a block queued behind itself: it answers in
  // place, at once.
  std::optional<APMConditionalUserPropertyController::Properties> fromWorker;
  // Measured in real time, because a query waiting on its own queue would be held until its 30
  // second limit. Staying under 5 shows that it answered in place.
  double waited = 0;
  onWorker([&] {
    const auto start = std::chrono::steady_clock::now();
    // A null prefix matches all three names, and all three were stored with origin "app".
    fromWorker = controller().conditionalUserPropertiesWithNamePrefix(Value(), Value("app"));
    waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  ASSERT_TRUE(fromWorker);
  EXPECT_EQ(fromWorker->size(), 3u);
  EXPECT_LT(waited, 5.0);

  EXPECT_FALSE(
      controller().conditionalUserPropertiesWithNamePrefix(Value(std::int64_t{1}), Value()));
  EXPECT_TRUE(reported(11003));
  EXPECT_FALSE(controller().conditionalUserPropertiesWithNamePrefix(Value(), Value(true)));
  EXPECT_TRUE(reported(11004));
}

TEST_F(ConditionalUserPropertyTest, NothingChangesWhileMeasurementIsDisabled) {
  APMAnalytics::setAnalyticsEnabled(false);
  env_.runUntilIdle();
  // The next checks depend on this: set and query read the enabled flag when they run on the
  // worker queue.
  ASSERT_FALSE(core()->isEnabled());
  set(property(), "prop");
  EXPECT_TRUE(reported(11007));
  EXPECT_FALSE(controller().conditionalUserPropertiesWithNamePrefix(Value(), Value()));
  EXPECT_TRUE(reported(11005));
  APMAnalytics::setAnalyticsEnabled(true);
  env_.runUntilIdle();
  // Enabling measurement again does not bring the set back: it was dropped while disabled, not
  // held.
  EXPECT_FALSE(record("prop"));
}

}  // namespace
