// The test main's guard and the home it gives every test binary, checked from outside: this
// binary runs itself on one hidden test and reads what it printed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/assertion.h"

namespace {

namespace fs = std::filesystem;

struct ChildRun {
  bool passed = false;
  std::string output;
};

// Runs this binary on one hidden test; `environment` (shell words such as "-u NAME" or
// "NAME=value", for env(1)) changes what it inherits.
ChildRun runHiddenTest(const std::string& name, const std::string& environment = "") {
  std::array<char, 4096> self{};
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  EXPECT_GT(length, 0);
  const std::string command = "env " + environment + " " + std::string(self.data()) +
                              " --gtest_also_run_disabled_tests --gtest_filter=TestMainSelfTest." +
                              name + " 2>&1";
  ChildRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return run;
  }
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    run.output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  run.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

TEST(TestMainTest, AnUncapturedAssertionFailureFailsItsTest) {
  ChildRun run = runHiddenTest("DISABLED_ReportsAFailure");
  EXPECT_FALSE(run.passed) << run.output;
  EXPECT_NE(run.output.find("self-test precondition"), std::string::npos) << run.output;
#ifdef NDEBUG
  // Release builds carry on after the failure: the guard fails the test at its end.
  EXPECT_NE(run.output.find("uncaptured failure(s) during this test where 0 were expected"),
            std::string::npos)
      << run.output;
#endif
}

TEST(TestMainTest, ACapturedAssertionFailureDoesNot) {
  ChildRun run = runHiddenTest("DISABLED_CapturesAFailure");
  EXPECT_TRUE(run.passed) << run.output;
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The folders a test binary runs in instead of the user's own.
constexpr const char* kUserFolders[] = {"HOME",           "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                        "XDG_CACHE_HOME", "XDG_STATE_HOME",  "XDG_RUNTIME_DIR"};

// Everything under `folder`, relative to it, sorted.
std::vector<std::string> contents(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error))
    out.push_back(fs::relative(entry.path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A folder of this test's own, under the binary's temporary folder.
struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "main-test-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

TEST(TestMainTest, TheTestsRunInAHomeOfTheirOwnUnderTmpdir) {
  const fs::path home = variable("LUMORA_TEST_HOME");
  ASSERT_FALSE(home.empty());
  EXPECT_TRUE(fs::equivalent(home.parent_path(), fs::temp_directory_path())) << home;
  EXPECT_EQ(home.filename().string().rfind("lumora-test-home-", 0), 0u) << home;
  std::set<std::string> seen;
  for (const char* name : kUserFolders) {
    SCOPED_TRACE(name);
    const fs::path folder = variable(name);
    EXPECT_EQ(folder.parent_path(), home);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(seen.insert(folder).second) << "shared with another variable: " << folder;
  }
  // The runtime folder must be the user's alone, or the libraries that use it refuse it.
  EXPECT_EQ(fs::status(variable("XDG_RUNTIME_DIR")).permissions() & fs::perms::all,
            fs::perms::owner_all);
  // A child that runs this binary again (a death test's, a self-run's) lives in the same home
  // and leaves it to this process.
  const ChildRun child = runHiddenTest("DISABLED_PrintsItsFolders");
  EXPECT_TRUE(child.passed) << child.output;
  EXPECT_NE(child.output.find("HOME=" + variable("HOME") + "\n"), std::string::npos)
      << child.output;
  EXPECT_TRUE(fs::is_directory(home));
}

// Run on its own, as a user would run it, the binary writes what its tests write (into every
// folder it was given) and leaves nothing behind: not in the user's home, nor in TMPDIR.
// So does one whose thread still writes into its folders while it exits.
TEST(TestMainTest, ABinaryRunByHandLeavesTheUsersFoldersAndTmpdirAsItFoundThem) {
  for (const char* test : {"DISABLED_WritesIntoEveryUserFolder", "DISABLED_WritesWhileItExits"}) {
    SCOPED_TRACE(test);
    Folder userHome, tmp;
    ASSERT_FALSE(userHome.path.empty());
    ASSERT_FALSE(tmp.path.empty());
    std::string environment =
        "-u LUMORA_TEST_HOME HOME=" + userHome.path.string() + " TMPDIR=" + tmp.path.string();
    for (const char* name : kUserFolders) {
      if (std::string_view(name) != "HOME")
        environment += " " + std::string(name) + "=" + (userHome.path / name).string();
    }
    const ChildRun child = runHiddenTest(test, environment);
    EXPECT_TRUE(child.passed) << child.output;
    // It ran in a home of its own under the TMPDIR it was given.
    EXPECT_NE(child.output.find("HOME=" + tmp.path.string() + "/lumora-test-home-"),
              std::string::npos)
        << child.output;
    EXPECT_EQ(contents(userHome.path), std::vector<std::string>{});
    EXPECT_EQ(contents(tmp.path), std::vector<std::string>{});
  }
}

TEST(TestMainSelfTest, DISABLED_PrintsItsFolders) {
  for (const char* name : kUserFolders)
    std::printf("%s=%s\n", name, variable(name).c_str());
}

TEST(TestMainSelfTest, DISABLED_WritesIntoEveryUserFolder) {
  for (const char* name : kUserFolders) {
    std::printf("%s=%s\n", name, variable(name).c_str());
    const fs::path folder = fs::path(variable(name)) / "lumora";
    std::error_code error;
    fs::create_directories(folder, error);
    ASSERT_FALSE(error) << folder;
    std::ofstream(folder / "written") << name;
    ASSERT_TRUE(fs::exists(folder / "written")) << folder;
  }
}

// A worker that goes on writing into the config and cache folders, making them again as it
// goes, for a moment after the test (and the binary) ended.
TEST(TestMainSelfTest, DISABLED_WritesWhileItExits) {
  std::printf("HOME=%s\n", variable("HOME").c_str());
  const fs::path folders[] = {fs::path(variable("XDG_CONFIG_HOME")) / "lumora",
                              fs::path(variable("XDG_CACHE_HOME")) / "lumora"};
  std::thread([folders] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
      for (const fs::path& folder : folders) {
        std::error_code ignored;
        fs::create_directories(folder, ignored);
        std::ofstream(folder / ("written-" + std::to_string(n))) << n;
      }
    }
  }).detach();
}

TEST(TestMainSelfTest, DISABLED_ReportsAFailure) {
  platform::assertionFailure(__FILE__, __LINE__, "self-test precondition");
}

TEST(TestMainSelfTest, DISABLED_CapturesAFailure) {
  platform::ScopedAssertionCapture capture;
  platform::assertionFailure(__FILE__, __LINE__, "self-test precondition");
  EXPECT_EQ(capture.count(), 1u);
}

}  // namespace
