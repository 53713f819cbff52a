// Entry point of every unit-test binary. Tests run on the process main thread, which is also the
// thread the main loop belongs to, so tests can pump the main queue directly.
//
// Every test binary runs in a home of its own: HOME and the XDG base folders (config, data,
// cache, state, runtime) point into a fresh folder under TMPDIR, made before anything else in the
// process runs and removed when it ends. So nothing a test does, nor a library it calls (the
// preferences' default folder, the engines' data and caches, GStreamer's plugin registry), nor a
// host it starts, writes into the user's own folders; it holds when a binary is run by hand too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/core/assertion.h"
#include "platform/dispatch/main_loop_guard.h"
#include "platform/testing/assertion_guard.h"
#include "platform/testing/patience.h"

namespace {

std::uint64_t g_expected = 0;  // uncaptured failures the running test announced

// Fails a test during which the assertion handler reported a failure nobody captured. Debug
// builds abort on such a failure anyway; release builds only log it, and without this a broken
// precondition would pass unnoticed there. Tests that expect a failure capture it with
// platform::ScopedAssertionCapture.
class UncapturedAssertionGuard : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override {
    g_expected = 0;
    before_ = platform::uncapturedAssertionFailureCount();
  }
  void OnTestEnd(const testing::TestInfo&) override {
    const std::uint64_t reported = platform::uncapturedAssertionFailureCount() - before_;
    EXPECT_EQ(reported, g_expected)
        << "the assertion handler reported " << reported << " uncaptured failure(s) during this "
        << "test where " << g_expected << " were expected (see the log above)";
  }

 private:
  std::uint64_t before_ = 0;
};

// The variable that names the binary's home folder to the processes it starts again itself (a
// death test's child, a self-run): they live in the same home and leave its removal to its owner.
constexpr const char* kTestHomeVariable = "LUMORA_TEST_HOME";

// Plain data, not a std::string: nothing may destroy them before the last exit handler runs.
char g_home[4096] = "";  // the folder holding HOME and the XDG folders
pid_t g_homeOwner = -1;  // the process that made it and removes it

// Last of the exit handlers (registered before any other): the folder goes once the tests'
// own exit work (a timed write flushed at exit) is done, and only in the process that made it,
// not in a child a test forked that exits through them. A thread of the binary still at work as
// it exits (a worker finishing a write of preferences or of a cache; worker threads are not
// joined at exit) may write into the home while it goes, and make its folders again after they
// went. So the home is removed once the process has ended, with every thread of it: by a child
// that waits for the end of a pipe only this process holds. The child keeps the binary's standard
// output and error open until it is done, so whoever reads them (the test runner) sees the binary
// end only then. Without a child, the home goes at once.
void removeTestHome() {
  if (g_home[0] == '\0' || ::getpid() != g_homeOwner) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) == 0) {
    // The child of a process with other threads may only make calls that take no lock (another
    // thread may have held the allocator's at the fork): it waits, then runs rm.
    char rm[] = "/bin/rm";
    char options[] = "-rf";
    char end[] = "--";
    char* const argv[] = {rm, options, end, g_home, nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ends[1]);
      char byte;
      while (::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::execv(rm, argv);
      ::_exit(127);
    }
    ::close(ends[0]);
    if (child > 0) return;  // ends[1] closes with the process
    ::close(ends[1]);
  }
  std::error_code ignored;
  std::filesystem::remove_all(g_home, ignored);
}

[[noreturn]] void failToMakeTestHome(const std::string& what) {
  std::fprintf(stderr,
               "test main: cannot make the test's home folder (%s: %s); not running the "
               "tests with the user's own\n",
               what.c_str(), std::strerror(errno));
  std::_Exit(1);
}

// Runs before every other initialiser of the binary (the test framework's, the platform's
// environment snapshot), so whatever reads HOME or an XDG variable reads the test's.
__attribute__((constructor(101))) void makeTestHome() {
  if (const char* inherited = std::getenv(kTestHomeVariable)) {
    struct stat info {};
    if (inherited[0] == '/' && ::stat(inherited, &info) == 0 && S_ISDIR(info.st_mode)) return;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/lumora-test-home-XXXXXX";
  if (pattern.size() >= sizeof g_home - 16 || !::mkdtemp(pattern.data()))
    failToMakeTestHome(pattern);
  std::memcpy(g_home, pattern.c_str(), pattern.size() + 1);
  g_homeOwner = ::getpid();
  std::atexit(removeTestHome);
  const std::pair<const char*, const char*> folders[] = {{"HOME", "home"},
                                                         {"XDG_CONFIG_HOME", "config"},
                                                         {"XDG_DATA_HOME", "data"},
                                                         {"XDG_CACHE_HOME", "cache"},
                                                         {"XDG_STATE_HOME", "state"},
                                                         {"XDG_RUNTIME_DIR", "runtime"}};
  for (const auto& [variable, name] : folders) {
    const std::string folder = pattern + "/" + name;
    // 0700, as the runtime folder must be and the others are by default.
    if (::mkdir(folder.c_str(), 0700) != 0) failToMakeTestHome(folder);
    ::setenv(variable, folder.c_str(), 1);
  }
  ::setenv(kTestHomeVariable, g_home, 1);
  // GStreamer's plugin registry is a cache of what the installed plugins offer, made in seconds
  // on a busy machine where none is found. The run's tests and the hosts they start share one
  // in the build folder, made once before the tests (the "media_registry" entry), so no test pays
  // for it on its own clock; a registry the caller named is kept.
#ifdef LUMORA_TEST_MEDIA_REGISTRY
  if (!std::getenv("GST_REGISTRY") && !std::getenv("GST_REGISTRY_1_0"))
    ::setenv("GST_REGISTRY", LUMORA_TEST_MEDIA_REGISTRY, 1);
#endif
}

}  // namespace

void platform::testing::expectUncapturedAssertionFailures(std::uint64_t count) {
  g_expected += count;
}

int main(int argc, char** argv) {
  // Worker threads of the dispatch pool outlive the tests that started them; a death test that
  // merely forked could inherit a lock one of them held. Re-running the binary for each death
  // test avoids that.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A slowdown factor given wrong ends the binary before any test, with the variable named.
  platform::testing::slowdown();
  testing::InitGoogleTest(&argc, argv);
  // Nothing may block the main loop: a sync or wait reached from a main-queue task fails the
  // test (Debug aborts) unless it is on the guard's allow-list.
  platform::setMainLoopGuardEnabled(true);
  // Appended last, so its end-of-test check runs before the result is printed.
  testing::UnitTest::GetInstance()->listeners().Append(new UncapturedAssertionGuard);
  return RUN_ALL_TESTS();
}
