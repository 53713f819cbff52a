// The harness removes a host's folder only once nothing the host started can write there any
// more: a helper process that outlives the host (as the web engine's do, writing the page data
// they hold) is waited for, and one that outlives the wait is killed, and said.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/patience.h"
#include "tests/e2e/e2e_harness.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

// Reads `fd` until its end (every holder of the write end has ended) or `timeoutSeconds` pass.
bool readsToTheEnd(int fd, double timeoutSeconds) {
  const auto deadline = platform::testing::patienceDeadline(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, 50) <= 0) continue;
    char chunk[64];
    if (::read(fd, chunk, sizeof chunk) == 0) return true;
  }
  return false;
}

struct HelperCase {
  const char* name;
  // Started in the background by the shell that then becomes the host; $$ is the host's pid.
  const char* helper;
  double boundSeconds;
  bool killed;  // the helper outlives the bound
};
void PrintTo(const HelperCase& c, std::ostream* out) {
  *out << c.name;
}

class HostFolderE2E : public ::testing::TestWithParam<HelperCase> {};

TEST_P(HostFolderE2E, TheFolderGoesOnlyOnceNothingTheHostStartedRuns) {
  const HelperCase& c = GetParam();
  // The helper holds the write end of this pipe (inherited by the host and all it starts), so its
  // end is seen here as the pipe's.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  fs::path folder;
  pid_t group = -1;
  ::testing::internal::CaptureStderr();
  {
    HostOptions options;
    options.launcher = {"/bin/sh", "-c", std::string("(") + c.helper + ") & exec \"$0\" \"$@\""};
    options.processGroupBoundSeconds = c.boundSeconds;
    Host host(options);
    ::close(ends[1]);
    folder = host.directory();
    group = host.pid();
    const PeerRun run = runPeer(host, {});
    EXPECT_EQ(run.exitCode, 0) << run.errors << host.log();
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  const bool ended = readsToTheEnd(ends[0], kPatienceSeconds);
  ::close(ends[0]);
  if (!ended) ::kill(-group, SIGKILL);  // not left behind by a failing run
  EXPECT_TRUE(ended) << "a helper of the host still runs";
  EXPECT_FALSE(fs::exists(folder)) << "written after its removal: " << folder;
  const bool reported = said.find("still ran") != std::string::npos &&
                        said.find("sleep") != std::string::npos &&
                        said.find("killing them") != std::string::npos;
  EXPECT_EQ(reported, c.killed) << said;
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

INSTANTIATE_TEST_SUITE_P(
    Helpers, HostFolderE2E,
    ::testing::Values(
        // Writes into the host's state root a moment after the host has ended and been reaped.
        HelperCase{"WritesAfterTheHostEnded",
                   "while kill -0 $$ 2>/dev/null; do sleep 0.02; done; sleep 0.3; "
                   "mkdir -p \"$LUMORA_HOME/late\"",
                   kPatienceSeconds, false},
        // Never ends by itself (nor by the host's SIGTERM, which only the host gets).
        HelperCase{"OutlivesTheBound", "exec sleep 600", 0.5, true}),
    [](const ::testing::TestParamInfo<HelperCase>& paramInfo) {
      return std::string(paramInfo.param.name);
    });

}  // namespace
}  // namespace lumora::e2e
