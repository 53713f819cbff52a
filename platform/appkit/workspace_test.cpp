#include "platform/appkit/workspace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/foundation/environment.h"
#include "platform/testing/patience.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

void writeScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// Fake desktop tools first on PATH, each appending its arguments to calls.log, and a
// data folder holding two .desktop files. The slow cases would answer otherwise once they end,
// which is long after the workspace's deadline. The deadline is clock time: the mock clock
// passes it while a slow tool still runs.
class XdgWorkspaceTest : public ::testing::Test {
 protected:
  XdgWorkspaceTest() {
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "share" / "applications");
    std::ofstream(root_ / "share" / "applications" / "browser.desktop") << "[Desktop Entry]\n";
    std::ofstream(root_ / "share" / "applications" / "editor.desktop") << "[Desktop Entry]\n";
    std::string record = "echo \"${0##*/} $*\" >> '" + (root_ / "calls.log").string() + "'\n";
    writeScript(root_ / "bin" / "xdg-mime", record + R"(case "$1 $2 $3" in
  "query filetype "*) echo text/plain ;;
  "query default x-scheme-handler/https") echo browser.desktop ;;
  "query default x-scheme-handler/ghost") echo missing.desktop ;;
  "query default x-scheme-handler/slow") sleep 3; echo browser.desktop ;;
  "query default text/plain") echo editor.desktop ;;
esac
)");
    writeScript(root_ / "bin" / "xdg-open", record + R"(case "$1" in
  *slow*) sleep 3; exit 4 ;;
  *fail*) exit 4 ;;
esac
)");
  }
  ~XdgWorkspaceTest() override { fs::remove_all(root_); }

  std::optional<std::string> applicationFor(const std::string& text) {
    std::optional<std::string> got = "(no answer)";
    workspace.urlForApplicationToOpenURL(*URL::parse(text), [&](std::optional<URL> application) {
      got = application ? std::optional(application->path()) : std::nullopt;
    });
    env.runUntilIdle();
    return got;
  }
  std::optional<bool> opens(const std::string& text) {
    std::optional<bool> got;
    workspace.openURL(*URL::parse(text), [&](bool opened) { got = opened; });
    env.runUntilIdle();
    return got;
  }
  // What `ask` answers when the mock clock passes the workspace's deadline while the tool it
  // started is still running. The tool is running once it has logged its call; the workspace's
  // queue is busy with it, so the clock is moved the way a sleeping thread moves it.
  template <class Answer> Answer pastTheDeadline(const std::function<void(Answer*)>& ask) {
    Answer got{};
    ask(&got);
    for (const auto until =
             platform::testing::patienceDeadline(platform::testing::kMustComeSeconds);
         calls().empty() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(calls().empty());
    Clock::current().sleep(0.6);
    env.runUntilIdle();
    return got;
  }
  std::vector<std::string> calls() const {
    std::ifstream in(root_ / "calls.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  static fs::path makeRoot() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "lumora-workspace-XXXXXX").string();
    return ::mkdtemp(pattern.data());
  }

  fs::path root_ = makeRoot();  // first: the members below use it
  TestEnvironment env;
  ScopedEnvironmentForTesting environment{{"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"},
                                          {"XDG_DATA_DIRS", (root_ / "share").string()},
                                          {"XDG_DATA_HOME", (root_ / "nowhere").string()}};
  XdgWorkspace workspace{0.5};
};

TEST_F(XdgWorkspaceTest, NamesTheDesktopFileOfTheDefaultApplication) {
  std::string applications = (root_ / "share" / "applications").string();
  struct Case {
    std::string url;
    std::optional<std::string> application;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"https://example.org/a?b=c",
       applications + "/browser.desktop",
       {"xdg-mime query default x-scheme-handler/https"}},
      {"nohandler:x", std::nullopt, {"xdg-mime query default x-scheme-handler/nohandler"}},
      // A handler whose .desktop file is nowhere under the data folders names no application.
      {"ghost://x", std::nullopt, {"xdg-mime query default x-scheme-handler/ghost"}},
      {"file://" + (root_ / "notes.txt").string(),
       applications + "/editor.desktop",
       {"xdg-mime query filetype " + (root_ / "notes.txt").string(),
        "xdg-mime query default text/plain"}},
  };
  for (const auto& c : cases) {
    fs::remove(root_ / "calls.log");
    EXPECT_EQ(applicationFor(c.url), c.application) << c.url;
    EXPECT_EQ(calls(), c.calls) << c.url;
  }
}

TEST_F(XdgWorkspaceTest, TheOpenersStatusDecidesAndASlowOneCountsAsOpened) {
  EXPECT_EQ(opens("https://example.org/?q=-x"), true);
  EXPECT_EQ(calls(), (std::vector<std::string>{"xdg-open https://example.org/?q=-x"}));
  EXPECT_EQ(opens("https://fail.example"), false);
  // Still running at the deadline (it would fail later): the desktop took the URL and is busy.
  fs::remove(root_ / "calls.log");
  const auto slow = pastTheDeadline<std::optional<bool>>([&](std::optional<bool>* got) {
    workspace.openURL(*URL::parse("https://slow.example"), [got](bool opened) { *got = opened; });
  });
  EXPECT_EQ(slow, true);
}

TEST_F(XdgWorkspaceTest, AQueryPastTheDeadlineIsNoApplication) {
  // It would name the browser, but only after the deadline.
  using Answer = std::optional<std::optional<std::string>>;
  const auto slow = pastTheDeadline<Answer>([&](Answer* got) {
    workspace.urlForApplicationToOpenURL(*URL::parse("slow://x"),
                                         [got](std::optional<URL> application) {
                                           // Named, not a conditional of two optionals: that
                                           // temporary is what GCC -O3 wrongly reads as maybe
                                           // uninitialised.
                                           std::optional<std::string> path;
                                           if (application) path = application->path();
                                           *got = std::move(path);
                                         });
  });
  EXPECT_EQ(slow, Answer(std::optional<std::string>()));
}

TEST_F(XdgWorkspaceTest, WithoutTheToolsNothingOpensAndNothingIsNamed) {
  ScopedEnvironmentForTesting noTools("PATH", (root_ / "nowhere").string());
  EXPECT_EQ(opens("https://example.org"), false);
  EXPECT_EQ(applicationFor("https://example.org"), std::nullopt);
  EXPECT_TRUE(calls().empty());
}

// A program the host starts gets the default for a reader that goes away, even when something in
// the host made the process ignore it (an ignored signal stays ignored across exec).
TEST(ChildProcessTest, AChildGetsTheDefaultForAReaderThatGoesAway) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  // What the child itself ignores, as the kernel says it.
  const ChildProcessResult result = runChildProcess({"grep", "SigIgn", "/proc/self/status"}, 10,
                                                    /*captureOutput=*/true,
                                                    /*stopAtDeadline=*/true);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(result.finished) << result.output;
  const std::size_t at = result.output.find("SigIgn:");
  ASSERT_NE(at, std::string::npos) << result.output;
  const unsigned long long ignored = std::stoull(result.output.substr(at + 7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << result.output;
}

// A program the host starts can be interrupted and terminated as any: it starts with SIGINT and
// SIGTERM neither blocked nor ignored, also when started from a thread that began while the host
// held them back (a blocked mask is inherited across exec) and when the host was started with
// them ignored (as a shell starts a background job). SIGHUP is not blocked either, and is what
// the host was started with: the default when the host handles it, ignored under nohup.
TEST(ChildProcessTest, AChildCanBeInterruptedWhateverTheCallingThreadHolds) {
  constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct Start {
    const char* name;
    void (*hangUp)(int);  // SIGHUP's handling in the host; the others are ignored
    bool hangUpIgnored;   // in the child
  };
  const Start starts[] = {
      {"nohup, in the background", SIG_IGN, true},
      {"the host handles hang-ups", [](int) {}, false},
  };
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction hangUp {};
    hangUp.sa_handler = start.hangUp;
    struct sigaction previous[std::size(kSignals)]{};
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ASSERT_EQ(::sigaction(kSignals[i], kSignals[i] == SIGHUP ? &hangUp : &ignore, &previous[i]),
                0);
    ChildProcessResult result;
    std::thread caller([&result, &kSignals] {
      sigset_t held;
      sigemptyset(&held);
      for (int signal : kSignals)
        sigaddset(&held, signal);
      ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
      // What the child itself blocks and ignores, as the kernel says it.
      result = runChildProcess({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}, 10,
                               /*captureOutput=*/true, /*stopAtDeadline=*/true);
    });
    caller.join();
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &previous[i], nullptr);
    ASSERT_TRUE(result.finished) << result.output;
    unsigned long long all = 0;
    for (int signal : kSignals)
      all |= 1ull << (signal - 1);
    const unsigned long long hangUpBit = 1ull << (SIGHUP - 1);
    for (const char* field : {"SigBlk:", "SigIgn:"}) {
      const std::size_t at = result.output.find(field);
      ASSERT_NE(at, std::string::npos) << result.output;
      const unsigned long long set = std::stoull(result.output.substr(at + 7), nullptr, 16);
      const bool ignoredField = std::string(field) == "SigIgn:";
      EXPECT_EQ(set & all, ignoredField && start.hangUpIgnored ? hangUpBit : 0u) << field << "\n"
                                                                                 << result.output;
    }
  }
}

}  // namespace
}  // namespace platform
