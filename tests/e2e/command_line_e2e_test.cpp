// The programs' command lines as a reader tries them first: --help prints the usage, with every
// command, on standard output and exits 0; the host's --version prints its version.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"

namespace lumora::e2e {
namespace {

struct Output {
  int status = -1;
  std::string out;  // standard output, or standard error when that was asked for
};

enum class Stream { Out, Err };

// Runs `command` (standard input empty) and reads one of its outputs; the other is discarded.
Output run(const std::string& command, Stream read = Stream::Out) {
  Output output;
  const char* redirect =
      read == Stream::Out ? " </dev/null 2>/dev/null" : " </dev/null 2>&1 >/dev/null";
  FILE* pipe = ::popen((command + redirect).c_str(), "r");
  if (!pipe) return output;
  std::array<char, 4096> chunk;
  std::size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
    output.out.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

TEST(CommandLineEndToEndTest, HelpPrintsTheUsageWithEveryCommandToStandardOutput) {
  struct Case {
    std::string program;
    std::vector<std::string> names;   // what the usage must hold
    std::vector<std::string> tokens;  // words it must hold whole
  };
  const Case cases[] = {
      {peerExecutable(),
       {"usage: lumora-peer", "--socket PATH", "--connect-timeout", "  send ", "  invoke ",
        "  listen ", "  cancel ", "  raw ", "  answer ", "  reply ", "  await ", "  sleep ",
        "noWait", "incoming", "Exit status"},
       {}},
      // One command of every area the probe registers, and its options.
      {LUMORA_E2E_PROBE,
       {"usage: measurement-probe", "--mock-clock T", "--store-build", "-APMAnalyticsDebugEnabled",
        "\"advance\"", "Commands (\"op\"):"},
       {"log", "unescape", "consentSet", "event", "storeOpen", "rawEventMetadataInsert",
        "audience-filter", "settings", "exp-snapshot", "exp-manager", "engineStart",
        "engineConditionalPropertySet", "measurementEnabledState"}},
      {LUMORA_E2E_SCRIPT_RUN,
       {"usage: script-run", "--mock-clock", "--program FILE", "--edit-config FILE",
        "--edit-program FILE", "\"program\"", "\"then\"", "\"collections\"", "\"edit\"",
        "\"events\"", "inputError"},
       {}},
      {hostExecutable(),
       {"usage: ", "--engine-socket PATH", "--version", "-DIDErizevizoDebugEnabled",
        "-FIRDebugEnabled", "Exit status"},
       {}},
  };
  for (const auto& c : cases) {
    for (const char* flag : {"--help", "-h"}) {
      SCOPED_TRACE(c.program + " " + flag);
      const Output output = run(c.program + " " + flag);
      EXPECT_EQ(output.status, 0);
      for (const auto& name : c.names)
        EXPECT_NE(output.out.find(name), std::string::npos) << name << "\n" << output.out;
      std::istringstream words(output.out);
      const std::set<std::string> seen{std::istream_iterator<std::string>(words),
                                       std::istream_iterator<std::string>()};
      for (const auto& token : c.tokens)
        EXPECT_TRUE(seen.count(token)) << token << "\n" << output.out;
    }
  }
}

TEST(CommandLineEndToEndTest, TheHostPrintsItsVersion) {
  const Output output = run(hostExecutable() + " --version");
  EXPECT_EQ(output.status, 0);
  EXPECT_TRUE(std::regex_match(output.out, std::regex("lumora [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << output.out;
}

TEST(CommandLineEndToEndTest, TheHostRefusesASecondEngineSocket) {
  for (const char* sockets : {"--engine-socket a.sock --engine-socket b.sock",
                              "--engine-socket=a.sock --engine-socket b.sock"}) {
    SCOPED_TRACE(sockets);
    // Bounded: a host that took one of them would listen until killed.
    const Output output = run("timeout 20 " + hostExecutable() + " " + sockets, Stream::Err);
    EXPECT_EQ(output.status, 2);
    EXPECT_NE(output.out.find("--engine-socket given more than once"), std::string::npos)
        << output.out;
  }
}

// The test script's command line: --help prints the lines of its header, anything else is refused
// before the run starts.
TEST(CommandLineEndToEndTest, TheTestScriptPrintsItsUsageAndRefusesAnUnknownArgument) {
  const std::string script = std::string(LUMORA_E2E_SOURCE_DIR) + "/scripts/test.sh";
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    // Bounded: a script that started the run would build for minutes.
    const Output output = run("timeout 20 " + script + " " + flag);
    EXPECT_EQ(output.status, 0);
    for (const char* text :
         {"usage: scripts/test.sh", "runs every test", "LUMORA_SANITIZE=address scripts/test.sh",
          "LUMORA_SANITIZE=thread  scripts/test.sh"})
      EXPECT_NE(output.out.find(text), std::string::npos) << text << "\n" << output.out;
  }
  const Output refused = run("timeout 20 " + script + " --bogus", Stream::Err);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.out.find("unknown argument --bogus"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("usage: scripts/test.sh"), std::string::npos) << refused.out;
}

}  // namespace
}  // namespace lumora::e2e
