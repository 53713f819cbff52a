// A small program of the console tests: it logs as its first argument says, to a console (its
// standard error) the test made, and ends as the scenario says. The second argument names the
// socket that stands in for the system log. Each log line's text is "line N" plus padding, so the
// test can tell which were printed.
//   backlog-then-failed-check         300 lines of 1000 bytes, then a failed check (an abort in
//                                     debug builds; a line and a return from main otherwise)
//   logging-thread-then-failed-check  another thread logs long lines without end; then a failed
//                                     check
//   backlog-then-return               300 lines of 1000 bytes, then a return from main
//   backlog-then-exit                 300 lines of 1000 bytes, then exit(3) from another thread
//   lines-then-return                 100 short lines, then a return from main
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/core/assertion.h"
#include "platform/log/log.h"

namespace {

std::atomic<bool> otherStarted{false};

void logLines(const platform::Log& log, int count, std::size_t padding) {
  for (int n = 0; n < count; ++n)
    log.notice("line " + std::to_string(n) + " " + std::string(padding, 'p'));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const std::string scenario = argv[1];
  platform::setLogDestination(platform::LogDestination::Stderr, argv[2]);
  const auto log = platform::Log::create("com.example.probe", "console");
  if (scenario == "backlog-then-failed-check") {
    logLines(*log, 300, 1000);
    platform::assertionFailure("probe.cpp", 7, "the probe's check failed");
    return 0;
  }
  if (scenario == "logging-thread-then-failed-check") {
    std::thread([] {
      const auto other = platform::Log::create("com.example.probe", "other");
      const std::string longLine(65536, 'o');
      for (;;) {
        other->notice(longLine);
        otherStarted = true;
      }
    }).detach();
    while (!otherStarted) {
    }
    platform::assertionFailure("probe.cpp", 7, "the probe's check failed");
    return 0;
  }
  if (scenario == "backlog-then-return") {
    logLines(*log, 300, 1000);
    return 0;
  }
  if (scenario == "backlog-then-exit") {
    logLines(*log, 300, 1000);
    std::thread([] { std::exit(3); }).join();
  }
  if (scenario == "lines-then-return") {
    logLines(*log, 100, 0);
    return 0;
  }
  return 64;
}
