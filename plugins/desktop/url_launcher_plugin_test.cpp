/*
 * Drives the URL launcher plugin against a workspace double, one table row at a time, and checks
 * both the answers and which URLs got as far as the workspace. Each row first sets what the double
 * will say, then asks the plugin. The double lives for the whole test, so its logs add up over the
 * rows and are compared once at the end.
 */
#include "plugins/desktop/url_launcher_plugin.h"

#include <gtest/gtest.h>

#include "platform/dispatch/testing/test_environment.h"

namespace {

using url_launcher::UrlLauncherError;

class UrlLauncherPluginTest : public ::testing::Test {
 protected:
  // The answer to one call, once the main loop has run.
  std::pair<bool, std::optional<UrlLauncherError>> ask(bool launch, const std::string& url) {
    std::shared_ptr<url_launcher::UrlLauncherBoolResult> got;
    auto done = [&](std::shared_ptr<url_launcher::UrlLauncherBoolResult> r,
                    const std::optional<pigeon::PigeonError>& error) {
      EXPECT_FALSE(error.has_value());
      got = std::move(r);
    };
    launch ? plugin.launch(url, done) : plugin.canLaunch(url, done);
    // The completion writes to a local of this function by reference, so it has to run before the
    // return.
    env.runUntilIdle();
    EXPECT_TRUE(got);
    return got ? std::make_pair(got->value, got->error) : std::make_pair(false, std::nullopt);
  }

  platform::TestEnvironment env;
  std::shared_ptr<platform::WorkspaceTestDouble> workspace =
      std::make_shared<platform::WorkspaceTestDouble>();
  // Must stay below the workspace: members are initialised in declaration order, and this
  // initialiser reads it.
  UrlLauncherPlugin plugin{workspace};
};

TEST_F(UrlLauncherPluginTest, AnswersFromTheWorkspaceAndKeepsBadTextAway) {
  struct Case {
    bool launch;
    const char* url;
    bool opens;
    bool hasApplication;
    bool value;
    std::optional<UrlLauncherError> error;
  };
  // The two settings are played against each other: canLaunch follows the application alone,
  // launch follows opens alone. In the refused rows both are true, so false can only come from the
  // plugin.
  const Case cases[] = {
      {false, "https://example.org", true, true, true, {}},
      {false, "https://example.org", true, false, false, {}},
      {true, "mailto:someone@example.org", true, false, true, {}},
      {true, "https://example.org", false, true, false, {}},
      {true, "--help", true, true, false, {}},
      {false, "relative/path", true, true, false, {}},
      {true, "http://a b", true, true, false, UrlLauncherError::invalidUrl},
      {false, "http://a b", true, true, false, UrlLauncherError::invalidUrl},
  };
  for (const auto& c : cases) {
    workspace->setOpens(c.opens);
    workspace->setApplication(
        c.hasApplication ? platform::URL::fileURLWithPath("/usr/share/applications/x.desktop")
                         : std::nullopt);
    auto [value, error] = ask(c.launch, c.url);
    EXPECT_EQ(value, c.value) << c.url;
    EXPECT_EQ(error, c.error) << c.url;
  }
  // Only the absolute URLs reached the workspace.
  EXPECT_EQ(workspace->queried(),
            (std::vector<std::string>{"https://example.org", "https://example.org"}));
  // An attempt that the workspace turns down is logged too, hence the second entry.
  EXPECT_EQ(workspace->opened(),
            (std::vector<std::string>{"mailto:someone@example.org", "https://example.org"}));
}

}  // namespace
