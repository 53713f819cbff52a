// The tools that write their results to standard output, run as programs: when standard output
// fails they end at once with the status their usage gives, whether its reader went away
// (`(endless input) | tool | head -1`) or a write failed (a full device), which they say.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/testing/scratch_dir_for_testing.h"
#include "platform/testing/patience.h"
#include "tools/testing/reader_goes_away.h"

namespace {

// A port nothing listens on just now, for a collector of the test's own.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::string repeated(const std::string& line, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += line + "\n";
  return out;
}

std::string contentsOf(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(ToolOutputTest, AToolWhoseReaderGoesAwayEndsAtOnceWithItsStatus) {
  const std::string port = std::to_string(freeLoopbackPort());
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::string endlessInput;  // none: the input stays open and silent
    std::string firstLineHas;
  };
  const Row rows[] = {
      {"script-run answering requests that never stop",
       {LUMORA_SCRIPT_RUN_BINARY, "--mock-clock"},
       repeated(R"({"program":[{"n":1}]})", 64),
       R"("instructions")"},
      {"the collector waiting for requests",
       {LUMORA_COLLECTOR_BINARY, "--port", port},
       "",
       "listening on http://127.0.0.1:" + port},
  };
  platform::ScratchDirForTesting scratch;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The first line and the end must come: a loaded machine may take many seconds.
    const auto run = tool_testing::runWhileTheReaderGoesAway(
        {row.arguments,
         {},
         "",
         row.endlessInput,
         scratch / "errors",
         std::chrono::milliseconds(std::llround(platform::testing::kMustComeSeconds * 1000))});
    EXPECT_NE(run.firstLine.find(row.firstLineHas), std::string::npos) << run.firstLine;
    EXPECT_TRUE(run.waitStatus && WIFEXITED(*run.waitStatus) && WEXITSTATUS(*run.waitStatus) == 3)
        << tool_testing::describeEnd(run.waitStatus);
    // A reader that went away is no news to whoever ended it.
    EXPECT_EQ(contentsOf(scratch / "errors").find("cannot write"), std::string::npos)
        << contentsOf(scratch / "errors");
  }
}

TEST(ToolOutputTest, AToolWhoseOutputRefusesAWriteSaysWhyAndEndsWithItsStatus) {
  platform::ScratchDirForTesting scratch;
  {
    std::ofstream input(scratch / "input");
    input << repeated(R"({"program":[{"n":1}]})", 3);
  }
  struct Row {
    const char* name;
    std::string command;
    const char* program;
    int status;
  };
  const auto quoted = [](const char* path) { return std::string("'") + path + "'"; };
  const Row rows[] = {
      {"script-run", quoted(LUMORA_SCRIPT_RUN_BINARY) + " --mock-clock", "script-run", 3},
      {"script-run's usage", quoted(LUMORA_SCRIPT_RUN_BINARY) + " --help", "script-run", 3},
      {"the collector",
       quoted(LUMORA_COLLECTOR_BINARY) + " --port " + std::to_string(freeLoopbackPort()),
       "lumora-collector", 3},
      {"the collector's usage", quoted(LUMORA_COLLECTOR_BINARY) + " --help", "lumora-collector", 3},
      {"video-frame-harness", quoted(LUMORA_VIDEO_FRAME_HARNESS_BINARY) + " short-intervals",
       "video-frame-harness", 3},
      {"lumora-peer's usage", quoted(LUMORA_PEER_BINARY) + " --help", "lumora-peer", 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A tool that does not end is stopped after a bound: its status is then timeout's 124.
    const std::string line = "timeout " +
                             std::to_string(static_cast<int>(platform::testing::patience(60.0))) +
                             " " + row.command + " < '" + (scratch / "input") +
                             "' > /dev/full 2> '" + (scratch / "errors") + "'";
    const int status = std::system(line.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), row.status);
    EXPECT_NE(contentsOf(scratch / "errors")
                  .find(std::string(row.program) +
                        ": cannot write standard output: No space left on device"),
              std::string::npos)
        << contentsOf(scratch / "errors");
  }
}

}  // namespace
