/*
 * Checks that installing the engine module loads nothing by itself, and that the first web view or
 * cookie request then tries the load, fails and carries on with the simulated engine or the
 * store's own data. The fixture points the module directory at an empty folder, so the load cannot
 * succeed. Its constructor clears both display variables, so a test that needs one sets it before
 * installing. Its destructor undoes the choices that are process-wide and would otherwise reach
 * the next test.
 */
#include "platform/webkit/web_engine_module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/assertion.h"
#include "platform/core/loadable_module.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/log/log.h"
#include "platform/webkit/http_cookie.h"
#include "platform/webkit/web_view.h"

namespace platform::webkit {
namespace {

namespace fs = std::filesystem;

// Sets DISPLAY and WAYLAND_DISPLAY for the test and points the modules at an empty folder;
// restores the environment and the process's engine choice afterwards.
class WebEngineModuleTest : public ::testing::Test {
 protected:
  WebEngineModuleTest() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
      const char* value = std::getenv(name);
      // A variable that was not set is kept as nullopt, apart from one set to an empty string, so
      // that the destructor can unset it again rather than leave it empty.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    fs::create_directories(empty_);
    setDefaultModuleDirectory(empty_.string());
  }
  ~WebEngineModuleTest() override {
    // Tasks still queued run first, while the test's engine choice and module directory stand;
    // after the resets below they would meet the restored state.
    env_.runUntilIdle();
    setWebEngineFactory(nullptr);
    WebsiteDataStore::defaultDataStore()->setBackend(nullptr);
    setDefaultModuleDirectory("");
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(empty_);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  // The process id keeps test processes running at the same time from sharing, and removing, one
  // another's folder.
  const fs::path empty_ =
      fs::temp_directory_path() / ("lumora-web-module-" + std::to_string(::getpid()));
  TestEnvironment env_;
};

TEST_F(WebEngineModuleTest, WithoutADisplayNothingIsInstalledAndTheReasonIsKept) {
  installWebEngineModuleWhereDisplayed();
  EXPECT_FALSE(webEngineFactory());
  EXPECT_EQ(simulatedEngineReason(), "no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
}

TEST_F(WebEngineModuleTest, AMissingModuleIsSaidOnceAtTheFirstWebViewWhichRunsSimulated) {
  ::setenv("DISPLAY", ":lumora-test-unused", 1);
  ScopedLogCapture capture;
  installWebEngineModuleWhereDisplayed();
  ASSERT_TRUE(webEngineFactory());
  // Installing succeeds and logs nothing although the module is missing, because the file is not
  // looked for until a web view is made.
  EXPECT_TRUE(capture.lines().empty());

  auto first = std::make_shared<WebView>(nullptr);
  auto second = std::make_shared<WebView>(nullptr);
  first->loadHTMLString("<title>First</title>", std::nullopt);
  env_.runUntilIdle();
  EXPECT_EQ(first->title(), "First");

  const std::string missing = (empty_ / kWebEngineModuleFileName).string();
  const auto lines = capture.lines();
  // Two web views were made, yet there is one line: the failure is not repeated for the second.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].type, LogType::Error);
  // The loader's own wording can differ between systems, so the part after the fixed prefix is cut
  // out of simulatedEngineReason() and only the words around it are spelled out.
  EXPECT_EQ(lines[0].message, "web view engine: simulated (cannot load " + missing + ": " +
                                  simulatedEngineReason()->substr(
                                      std::string("cannot load " + missing + ": ").size()) +
                                  "); pages are neither fetched nor shown");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(simulatedEngineReason()->rfind("cannot load " + missing + ": ", 0), 0u);
  // The stand-in is gone: later web views go straight to the simulated engine.
  EXPECT_FALSE(webEngineFactory());
}

TEST_F(WebEngineModuleTest, WebsiteDataAskedFirstLoadsTheModuleAndFallsBackToTheStoresOwn) {
  ::setenv("WAYLAND_DISPLAY", "wayland-lumora-test", 1);
  ScopedLogCapture capture;
  installWebEngineModuleWhereDisplayed();
  auto store = WebsiteDataStore::defaultDataStore();
  ValueMap properties;
  properties[Value(cookie_property::kName)] = Value("flavour");
  properties[Value(cookie_property::kValue)] = Value("oat");
  properties[Value(cookie_property::kDomain)] = Value("a.invalid");
  properties[Value(cookie_property::kPath)] = Value("/");
  auto cookie = HTTPCookie::cookieWithProperties(properties);
  ASSERT_TRUE(cookie);
  bool set = false;
  // The set, the read and the removal are asked for before the loop runs once, so reading
  // "flavour=oat" shows that they are answered in the order they were asked.
  store->httpCookieStore()->setCookie(cookie, [&] { set = true; });
  std::vector<std::string> jar;
  store->httpCookieStore()->getAllCookies([&](HTTPCookieStore::Cookies cookies) {
    for (const auto& c : cookies)
      jar.push_back(c->name() + "=" + c->value());
  });
  bool removed = false;
  store->removeDataOfTypes({website_data_type::kCookies}, 0, [&] { removed = true; });
  env_.runUntilIdle();
  EXPECT_TRUE(set);
  EXPECT_EQ(jar, std::vector<std::string>{"flavour=oat"});
  EXPECT_TRUE(removed);
  // The placeholder tells an empty answer from no answer: only a callback that ran can have
  // cleared it.
  std::vector<std::string> after{"unanswered"};
  store->httpCookieStore()->getAllCookies([&](HTTPCookieStore::Cookies cookies) {
    after.clear();
    for (const auto& c : cookies)
      after.push_back(c->name());
  });
  env_.runUntilIdle();
  EXPECT_TRUE(after.empty());
  EXPECT_EQ(capture.lines().size(), 1u);
}

// Installing the module and every use of it belong to the main thread: each is reported when it
// comes from elsewhere, and carries on as it would on the main thread.
TEST_F(WebEngineModuleTest, InstallingAndUsingTheModuleOffTheMainThreadAreReported) {
  ::setenv("DISPLAY", ":lumora-test-unused", 1);
  ScopedLogCapture log;
  ScopedAssertionCapture capture;
  std::thread([] { installWebEngineModuleWhereDisplayed(); }).join();
  ASSERT_EQ(capture.count(), 1u);
  EXPECT_TRUE(webEngineFactory());
  std::thread([] {
    WebsiteDataStore::defaultDataStore()->httpCookieStore()->getAllCookies(
        [](HTTPCookieStore::Cookies) {});
  }).join();
  env_.runUntilIdle();
  const auto failures = capture.failures();
  // The capture keeps counting from the start: one failure from installing and one from the cookie
  // request.
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& failure : failures) {
    EXPECT_NE(failure.file.find("web_engine_module.cpp"), std::string::npos) << failure.file;
    EXPECT_NE(failure.message.find("the main thread"), std::string::npos) << failure.message;
  }
  // The module was still loaded, once, by the call that came first.
  EXPECT_FALSE(webEngineFactory());
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace platform::webkit
