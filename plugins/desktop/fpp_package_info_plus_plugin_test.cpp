#include "plugins/desktop/fpp_package_info_plus_plugin.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/core/assertion.h"
#include "platform/dispatch/testing/test_environment.h"

namespace {

// The plugin answers on the main thread; a call from elsewhere is reported and still answered,
// and a method it does not know is answered as not implemented either way.
TEST(FPPPackageInfoPlusPluginTest, CallsOffTheMainThreadAreReportedAndStillAnswered) {
  platform::TestEnvironment env;
  FPPPackageInfoPlusPlugin plugin;
  std::vector<flutter::MethodResponse> answers;
  auto call = [&](const std::string& method) {
    plugin.handleMethodCall(flutter::MethodCall{method, {}},
                            [&](flutter::MethodResponse r) { answers.push_back(r); });
  };
  platform::ScopedAssertionCapture capture;
  call("getAll");
  call("unknown");
  EXPECT_EQ(capture.count(), 0u);
  std::thread([&] {
    call("getAll");
    call("unknown");
  }).join();
  const auto failures = capture.failures();
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& failure : failures) {
    EXPECT_NE(failure.file.find("fpp_package_info_plus_plugin.cpp"), std::string::npos);
    EXPECT_NE(failure.message.find("the main thread"), std::string::npos) << failure.message;
  }
  ASSERT_EQ(answers.size(), 4u);
  for (int i : {0, 2}) {
    ASSERT_TRUE(answers[i].isSuccess()) << answers[i].debugString();
    EXPECT_EQ(answers[i].value().asMap().size(), 7u) << answers[i].debugString();
  }
  EXPECT_TRUE(answers[1].isNotImplemented());
  EXPECT_TRUE(answers[3].isNotImplemented());
}

}  // namespace
