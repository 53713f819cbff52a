#include "measurement/model/apm_event_model_environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

// A queue thread still logging events while the process exits reads what is installed after the
// static objects are destroyed; what is installed must still be there. (A read of a destroyed
// object is reported by the address sanitizer, which ends the process with an error.)
TEST(APMEventModelEnvironmentTest, AThreadStillLoggingAtExitFindsTheInstalledEntries) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::atomic<long> calls{0};
        APMSetInternalEventSink(
            [](const std::string&, const std::string&, const platform::ValueMap&) { ++calls; });
        APMSetEventModelLimitsProvider([] {
          ++calls;
          return APMEventModelLimits{};
        });
        std::thread([] {
          for (;;) {
            APMLogInternalEvent("auto", "_err", {});
            if (APMCurrentEventModelLimits().maxPublicEventParams != 100) std::_Exit(3);
          }
        }).detach();
        while (calls.load() < 1000) {
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
