// The ad exposure reporter under the mock clock, with the engine's hooks replaced by a scripted
// screen and activity, and the internal events caught at their entry.
#include "measurement/reporters/apm_ad_exposure_reporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "measurement/model/apm_event_model_environment.h"
#include "measurement/reporters/reporters_test_support.h"
#include "measurement/storage/storage_test_support.h"
#include "platform/dispatch/testing/test_environment.h"

namespace {

using platform::Value;

using reporters_testing::Logged;

// Has no "_sc", which the reporter does not need: it copies whatever parameters the hook gives.
platform::ValueMap screen(const char* name, std::int64_t instance) {
  return {{Value("_sn"), Value(name)}, {Value("_si"), Value(instance)}};
}

// Each test gets its own reporter instead of the shared instance, so tracked units do not carry
// over. The mutex guards screen_ and events_, which the hooks and the sink reach from whatever
// thread calls them.
class AdExposureReporterTest : public apm_testing::StorageTest {
 protected:
  AdExposureReporterTest() {
    // The sink stands in for the logging entry, so a test sees origin, name and parameters just as
    // the reporter passed them.
    APMSetInternalEventSink([this](const std::string& origin, const std::string& name,
                                   const platform::ValueMap& parameters) {
      std::lock_guard lock(mutex_);
      events_.push_back({origin, name, parameters});
    });
    APMAdExposureReporter::setHooks({[this] {
                                       std::lock_guard lock(mutex_);
                                       return screen_;
                                     },
                                     [this] { return active_.load(); }});
  }
  // The order matters: queued work finishes first, then the reporter goes and removes its
  // notification observer, and only then are the hooks and the sink cleared, because they capture
  // this fixture.
  ~AdExposureReporterTest() override {
    env_.runUntilIdle();
    reporter_.reset();
    APMAdExposureReporter::setHooks({});
    APMSetInternalEventSink(nullptr);
  }

  std::vector<Logged> events() {
    // Must run before the lock is taken: work that reaches the sink or the screen hook locks the
    // same mutex and would deadlock.
    env_.runUntilIdle();
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Returns what was logged since the last take and empties the list, so each step of a test
  // checks only its own events. The lock comes after events(), which locks the mutex itself.
  std::vector<Logged> take() {
    auto out = events();
    std::lock_guard lock(mutex_);
    events_.clear();
    return out;
  }
  // Adds up over a whole test unless clearReports is called, which is why later checks of the same
  // code expect a higher number.
  std::int64_t count(std::int64_t code) {
    const auto codes = reportedCodes();
    return std::count(codes.begin(), codes.end(), code);
  }

  // Declared before reporter_ so that it is built first and destroyed last: the reporter's
  // constructor already reads the clock and makes its queue.
  platform::TestEnvironment env_{1'700'000'000};
  std::mutex mutex_;
  platform::ValueMap screen_ = screen("A", 11);
  std::atomic<bool> active_{true};
  std::vector<Logged> events_;
  std::shared_ptr<APMAdExposureReporter> reporter_ = std::make_shared<APMAdExposureReporter>();
};

// Takes the map by value, so the expected parameters can be built from screen_ without changing
// it.
platform::ValueMap with(platform::ValueMap map, const char* key, Value value) {
  map[Value(key)] = std::move(value);
  return map;
}

// Runs one begin and end per case with a single unit, so the unit's slice and the total have the
// same length and pass or fail together.
TEST_F(AdExposureReporterTest, ExposureOfOneUnitIsLoggedFromOneSecond) {
  struct Case {
    const char* what;
    double seconds;
    bool active;
    std::int64_t expectedMs;  // 0: nothing logged
    std::vector<std::int64_t> codes;
  };
  // The third case is truncated to 999 ms and misses the threshold by one. The inactive case
  // reports 1011 and 1010 and not the length codes, because activity is checked first.
  const Case cases[] = {
      {"5 s", 5.0, true, 5000, {}},
      {"1 s", 1.0, true, 1000, {}},
      {"999.9 ms", 0.9999, true, 0, {1009, 1006}},
      {"inactive", 5.0, false, 0, {1011, 1010}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so the reports of the previous case must go before each code is
    // expected exactly once.
    clearReports();
    active_ = c.active;
    reporter_->beginAdUnitExposure("u1");
    env_.advance(c.seconds);
    reporter_->endAdUnitExposure("u1");
    const auto logged = take();
    if (c.expectedMs == 0) {
      EXPECT_TRUE(logged.empty());
    } else {
      ASSERT_EQ(logged.size(), 2u);
      EXPECT_EQ(logged[0].origin, "am");
      EXPECT_EQ(logged[0].name, "_xu");
      EXPECT_EQ(logged[0].parameters,
                with(with(screen_, "_ai", Value("u1")), "_xt", Value(c.expectedMs)));
      EXPECT_EQ(logged[1].origin, "am");
      EXPECT_EQ(logged[1].name, "_xa");
      EXPECT_EQ(logged[1].parameters, with(screen_, "_xt", Value(c.expectedMs)));
    }
    for (const auto code : c.codes) {
      EXPECT_EQ(count(code), 1) << code;
    }
  }
}

TEST_F(AdExposureReporterTest, NestingAndTheUnitLimit) {
  // Two begins and one end log nothing; the second end logs the whole time.
  reporter_->beginAdUnitExposure("u1");
  // The first begin is at 0 s and the nested one at 1 s. The end at 2 s only lowers the count from
  // 2 to 1, and the end at 3 s logs 3000 ms, measured from the first begin.
  env_.advance(1);
  reporter_->beginAdUnitExposure("u1");
  env_.advance(1);
  reporter_->endAdUnitExposure("u1");
  EXPECT_TRUE(take().empty());
  env_.advance(1);
  reporter_->endAdUnitExposure("u1");
  auto logged = take();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].parameters.at(Value("_xt")), Value(std::int64_t{3000}));
  EXPECT_EQ(logged[1].name, "_xa");

  // An end for a unit never begun changes nothing.
  reporter_->endAdUnitExposure("u1");
  EXPECT_EQ(count(1004), 1);

  // The 101st unit is refused, and so is a repeat of a tracked one at the limit.
  for (int i = 0; i < 100; ++i)
    reporter_->beginAdUnitExposure("unit-" + std::to_string(i));
  // Units 0 to 99 fill the limit, so this begin and the next are each refused with 1002. The count
  // of unit-0 therefore stays 1 and a single end finishes it.
  reporter_->beginAdUnitExposure("unit-100");
  reporter_->beginAdUnitExposure("unit-0");
  env_.runUntilIdle();
  EXPECT_EQ(count(1002), 2);
  env_.advance(2);
  reporter_->endAdUnitExposure("unit-0");
  reporter_->endAdUnitExposure("unit-100");
  logged = take();
  // Only the unit event appears: 99 units are still tracked, so the total goes on and no "_xa" is
  // made.
  ASSERT_EQ(logged.size(), 1u) << "unit-0 was not nested; unit-100 is unknown";
  EXPECT_EQ(logged[0].parameters.at(Value("_ai")), Value("unit-0"));
  // One report is from the extra end of u1 above, the other from unit-100.
  EXPECT_EQ(count(1004), 2);
}

TEST_F(AdExposureReporterTest, AScreenChangeReportsEverySliceWithThePreviousScreen) {
  reporter_->beginAdUnitExposure("a");
  reporter_->beginAdUnitExposure("b");
  env_.advance(2);
  const platform::ValueMap previous = screen("A", 11);
  {
    std::lock_guard lock(mutex_);
    // The hook already answers the new screen when the change is relayed, so the test fails if the
    // reporter reads the hook instead of using the map it is given.
    screen_ = screen("B", 12);
  }
  reporter_->handleScreenDidChangeFromScreenParameters(&previous);
  auto logged = take();
  // One event per unit in ID order, since the units are kept in a sorted map, and then the total.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].parameters, with(with(previous, "_ai", Value("a")), "_xt", Value(2000)));
  EXPECT_EQ(logged[1].parameters, with(with(previous, "_ai", Value("b")), "_xt", Value(2000)));
  EXPECT_EQ(logged[2].name, "_xa");
  EXPECT_EQ(logged[2].parameters, with(previous, "_xt", Value(2000)));

  // The slices restarted at the change, and the end takes the current screen.
  env_.advance(1.5);
  reporter_->endAdUnitExposure("a");
  logged = take();
  // The end of a comes 1.5 s after the cut and gives 1500 ms. Unit b is still tracked, so there is
  // no total.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].parameters,
            with(with(screen("B", 12), "_ai", Value("a")), "_xt", Value(1500)));

  // A first screen (no previous one) reports nothing.
  env_.advance(5);
  reporter_->handleScreenDidChangeFromScreenParameters(nullptr);
  EXPECT_TRUE(take().empty());
}

TEST_F(AdExposureReporterTest, OnlyActiveTimeCountsAndTheWallClockDoesNot) {
  reporter_->beginAdUnitExposure("u1");
  env_.advance(2);
  // The hook's screen is still A, so finding R in the event shows that the parameters passed in
  // win over the current screen. active_ stays true, or the slice would be dropped.
  reporter_->handleAppWillResignActiveWithScreenParameters(screen("R", 13));
  auto logged = take();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].parameters,
            with(with(screen("R", 13), "_ai", Value("u1")), "_xt", Value(2000)));

  // An hour away, then active again: only the time since counts.
  env_.advance(3600);
  // Restarts both clocks at 3602 s. Without this call the next slice would start at the resign and
  // include the hour away.
  reporter_->handleAppDidBecomeActive();
  env_.advance(1.5);
  // The wall clock is set an hour forward, then an hour back: the uptime clock ignores both.
  env_.setWallClock(env_.now() + 3600);
  env_.advance(1);
  env_.setWallClock(env_.now() - 7200);
  reporter_->endAdUnitExposure("u1");
  logged = take();
  ASSERT_EQ(logged.size(), 2u);
  // 1.5 s before the first clock change and 1 s after it make 2500 ms, for the unit and for the
  // total alike.
  EXPECT_EQ(logged[0].parameters.at(Value("_xt")), Value(std::int64_t{2500}));
  EXPECT_EQ(logged[1].parameters.at(Value("_xt")), Value(std::int64_t{2500}));
}

TEST_F(AdExposureReporterTest, TheEngagementNotificationCutsASlice) {
  reporter_->beginAdUnitExposure("u1");
  env_.advance(3600);
  // Goes through the observer that the constructor registered, so the test covers the subscription
  // as well as the cut.
  platform::NotificationCenter::defaultCenter().postNotificationName(
      APMAdExposureEngagementNotification);
  auto logged = take();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].parameters,
            with(with(screen_, "_ai", Value("u1")), "_xt", Value(std::int64_t{3'600'000})));
  env_.advance(2);
  reporter_->endAdUnitExposure("u1");
  logged = take();
  ASSERT_EQ(logged.size(), 2u);
  // Counts from the notification and not from the begin, which shows that the cut restarted the
  // slice while the unit stayed tracked.
  EXPECT_EQ(logged[0].parameters.at(Value("_xt")), Value(std::int64_t{2000}));
}

}  // namespace
