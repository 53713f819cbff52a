// What the host writes at debug level, through the real host: nothing, and no call stack, unless a
// debug switch asks; a getSessionId answered with an error is the case that once printed both on
// a host started without one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/measurement_fixture.h"

namespace lumora::e2e {
namespace {

using nlohmann::json;

class HostLogLevelsEndToEndTest : public MeasurementHostTest {
 protected:
  HostLogLevelsEndToEndTest() : MeasurementHostTest("com.example.loglevels") {}
};

TEST_F(HostLogLevelsEndToEndTest, DebugLinesAndCallStacksOnlyWhileADebugSwitchIsOn) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool debug;
  };
  // One state root for all: the analytics debug switch is kept for later launches until one is
  // made with its opposite.
  const Case cases[] = {
      {"no switch", {}, false},
      {"the analytics debug switch", {"-DIDErizevizoDebugEnabled"}, true},
      {"kept from the launch before", {}, true},
      {"turned off", {"-noDIDErizevizoDebugEnabled"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startHost({.arguments = c.arguments, .measurementURL = "http://127.0.0.1:9"});
    const auto got = replies({analyticsCall("setAnalyticsCollectionEnabled", {false}),
                              analyticsCall("getSessionId", json::array())});
    EXPECT_EQ(got[0], json::array({nullptr}));
    // The error reply, in plain words.
    ASSERT_TRUE(got[1].is_array() && got[1].size() == 3) << got[1].dump();
    const std::string description = got[1][0].get<std::string>();
    EXPECT_NE(description.find("Code=13"), std::string::npos) << description;
    stopHost();

    const std::string log = hostLog();
    // The call stack of the reply names the executable's frames, one quoted line each.
    const bool stack = contains(log, "answered from: (") || contains(log, hostExecutable() + "(");
    const bool debugLines = contains(log, "<Debug>");
    EXPECT_EQ(stack, c.debug) << log;
    EXPECT_EQ(debugLines, c.debug) << log;
    if (c.debug) {
      // With the switch, the stack comes at debug level, after the reply's description.
      bool stackAtDebug = false;
      for (const auto& line : splitLines(log)) {
        if (contains(line, "<Debug>") && contains(line, description + " answered from: ("))
          stackAtDebug = true;
      }
      EXPECT_TRUE(stackAtDebug) << log;
    }
  }
}

}  // namespace
}  // namespace lumora::e2e
