/*
 * Tests the shared ProcessInfo against scripted environment values and replaced launch arguments.
 * One table drives version parsing and formatting together, and the other tests cover component
 * order, the argument list and the environment snapshot. Scripted variables last only as long as
 * their scoped object, whereas the argument list is shared by the whole process and has to be put
 * back by hand.
 */
#include "platform/foundation/process_info.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "platform/foundation/environment.h"

namespace platform {
namespace {

class ProcessInfoTest : public ::testing::Test {
 protected:
  static ProcessInfo& info() { return ProcessInfo::processInfo(); }
};

TEST_F(ProcessInfoTest, OperatingSystemVersionComesFromTheVariableWithADefault) {
  struct Case {
    const char* variable;  // null: unset
    OperatingSystemVersion version;
    const char* text;
  };
  const Case cases[] = {
      {nullptr, {14, 0, 0}, "14.0"},
      {"13", {13, 0, 0}, "13.0"},
      {"12.6", {12, 6, 0}, "12.6"},
      {"10.15.7", {10, 15, 7}, "10.15.7"},
      {"15.0.0", {15, 0, 0}, "15.0"},
      {"11.0.1", {11, 0, 1}, "11.0.1"},
      // Malformed values fall back to the default.
      {"", {14, 0, 0}, "14.0"},
      {"x", {14, 0, 0}, "14.0"},
      {"13.", {14, 0, 0}, "14.0"},
      {"1.2.3.4", {14, 0, 0}, "14.0"},
      {"-1.0", {14, 0, 0}, "14.0"},
      {"13.1 ", {14, 0, 0}, "14.0"},
      {"99999999999999999999.0", {14, 0, 0}, "14.0"},
  };
  for (const Case& c : cases) {
    // Names the table row in a failure message; a null pointer needs the substitute text.
    SCOPED_TRACE(c.variable ? c.variable : "(unset)");
    // Built afresh for each row, so one row's value is gone before the next is set.
    ScopedEnvironmentForTesting env(kOperatingSystemVersionVariable,
                                    c.variable ? std::optional<std::string>(c.variable)
                                               : std::nullopt);
    EXPECT_EQ(info().operatingSystemVersion(), c.version);
    EXPECT_EQ(info().operatingSystemVersionString(), c.text);
  }
}

TEST_F(ProcessInfoTest, AtLeastComparesComponentByComponent) {
  ScopedEnvironmentForTesting env(kOperatingSystemVersionVariable, "10.15.7");
  EXPECT_TRUE(info().isOperatingSystemAtLeastVersion({10, 15, 7}));
  // 15 is above 9 as a number, though the text "15" sorts before "9".
  EXPECT_TRUE(info().isOperatingSystemAtLeastVersion({10, 9, 0}));
  EXPECT_FALSE(info().isOperatingSystemAtLeastVersion({10, 15, 8}));
  EXPECT_FALSE(info().isOperatingSystemAtLeastVersion({11, 0, 0}));
}

TEST_F(ProcessInfoTest, ArgumentsDefaultToTheCommandLineAndCanBeReplaced) {
  const auto launched = info().arguments();
  ASSERT_FALSE(launched.empty());
  // Holds only while the test program's name or path contains this text.
  EXPECT_NE(launched[0].find("platform_foundation_tests"), std::string::npos);
  info().setArguments({"lumora", "-FIRDebugEnabled"});
  EXPECT_EQ(info().arguments(), (std::vector<std::string>{"lumora", "-FIRDebugEnabled"}));
  // The argument state outlives this test, so the launched list goes back for tests that run later
  // in the same process.
  info().setArguments(launched);
}

TEST_F(ProcessInfoTest, EnvironmentIsTheSnapshotNotTheLiveEnvironment) {
  {
    ScopedEnvironmentForTesting env("LUMORA_TEST_VALUE", "a=b");
    EXPECT_EQ(info().environmentValue("LUMORA_TEST_VALUE"), "a=b");
    EXPECT_EQ(info().environment().at("LUMORA_TEST_VALUE"), "a=b");
    EXPECT_EQ(std::getenv("LUMORA_TEST_VALUE"), nullptr);  // the process's own is untouched
  }
  EXPECT_EQ(info().environmentValue("LUMORA_TEST_VALUE"), std::nullopt);
  // A change of the live environment after start-up is not seen: threads never read it.
  ::setenv("LUMORA_TEST_LIVE", "1", 1);
  EXPECT_EQ(info().environmentValue("LUMORA_TEST_LIVE"), std::nullopt);
  ::unsetenv("LUMORA_TEST_LIVE");
  // Needs PATH to be set where the tests run, since a null from getenv cannot make a std::string.
  EXPECT_EQ(info().environmentValue("PATH"), std::string(std::getenv("PATH")));
}

}  // namespace
}  // namespace platform
