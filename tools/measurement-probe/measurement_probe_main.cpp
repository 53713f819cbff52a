// measurement-probe: drives the measurement classes from JSON lines (see README.md).
//
//   measurement-probe [--mock-clock T] [--store-build] [-- process arguments...]
//
// The state root comes from LUMORA_HOME. --mock-clock starts a mock clock at T seconds since
// 1970 and adds the "advance" command; --store-build makes the process a store build; the
// arguments after "--" become the process's launch arguments. Log lines go to standard error.
// Exit status: 0 at the end of the input, 64 for a wrong command line, 74 when standard output
// fails (ProbeSession).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "measurement/storage/apm_monitor.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/foundation/process_info.h"
#include "platform/log/console.h"
#include "tools/measurement-probe/audience_commands.h"
#include "tools/measurement-probe/config_commands.h"
#include "tools/measurement-probe/consent_commands.h"
#include "tools/measurement-probe/database_commands.h"
#include "tools/measurement-probe/engine_commands.h"
#include "tools/measurement-probe/engine_properties_commands.h"
#include "tools/measurement-probe/experiment_manager_commands.h"
#include "tools/measurement-probe/experiments_commands.h"
#include "tools/measurement-probe/model_commands.h"
#include "tools/measurement-probe/probe_session.h"
#include "tools/measurement-probe/storage_commands.h"
#include "tools/measurement-probe/tables_commands.h"
#include "tools/measurement-probe/utility_commands.h"
#include "zevevidi/utilities/fir_logger.h"
#include "zevevidi/utilities/gul_app_environment_util.h"
#include "zevevidi/utilities/gul_logger.h"

namespace {

constexpr const char* kUsage =
    "usage: measurement-probe [--mock-clock T] [--store-build] [-- arguments...]\n"
    "\n"
    "Drives the measurement classes from JSON lines: one command per line on standard input\n"
    "({\"op\": NAME, ...}, an optional \"id\" echoed back), one JSON line with its \"result\" or\n"
    "\"error\" on standard output; log lines go to standard error. The state root comes from\n"
    "LUMORA_HOME.\n"
    "\n"
    "  --mock-clock T   run on a mock clock starting at T seconds since 1970 (adds \"advance\"\n"
    "                   {seconds})\n"
    "  --store-build    behave as a store build\n"
    "  -- arguments     the process's launch arguments (e.g. -APMAnalyticsDebugEnabled)\n"
    "  -h, --help       print this help and exit\n";

// The usage and every command name, wrapped at 100 columns, on standard output.
void printHelp(const lumora::probe::ProbeSession& session) {
  std::string text = kUsage;
  text += "\nCommands (\"op\"):\n";
  std::string line = " ";
  for (const auto& name : session.commandNames()) {
    if (line.size() + 1 + name.size() > 100) {
      text += line + "\n";
      line = " ";
    }
    line += " " + name;
  }
  text += line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Says why standard output failed, in order with the log's lines, unless its reader went away
// (no news to whoever ended it, as with a SIGPIPE).
void sayOutputFailed(int error) {
  if (error == EPIPE) return;
  platform::printToConsole(std::string("measurement-probe: cannot write standard output: ") +
                           std::strerror(error) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Its output read by a program that quits early (`| head`) fails the next write instead of
  // ending the process by a signal: the session keeps what was done and exits with its own status.
  platform::ignoreBrokenPipes();
  std::optional<double> mockClockStart;
  bool storeBuild = false;
  bool help = false;
  std::vector<std::string> processArguments{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") {
      processArguments.insert(processArguments.end(), argv + i + 1, argv + argc);
      break;
    }
    if (argument == "--help" || argument == "-h") {
      help = true;
    } else if (argument == "--store-build") {
      storeBuild = true;
    } else if (argument == "--mock-clock" && i + 1 < argc) {
      char* end = nullptr;
      mockClockStart = std::strtod(argv[++i], &end);
      if (!end || *end != '\0') {
        std::fprintf(stderr, "measurement-probe: --mock-clock needs a number of seconds\n");
        return 64;
      }
    } else {
      std::fputs(kUsage, stderr);
      return 64;
    }
  }

  platform::ProcessInfo::processInfo().setArguments(processArguments);
  if (storeBuild) GULAppEnvironmentUtil::setFromAppStoreForTesting(true);
  GULLoggerRegisterVersion(kFIRLoggerSDKVersion);
  std::unique_ptr<platform::TestEnvironment> mockClock;
  if (mockClockStart) mockClock = std::make_unique<platform::TestEnvironment>(*mockClockStart);

  lumora::probe::ProbeSession session(mockClock.get());
  lumora::probe::registerStorageCommands(session);
  lumora::probe::registerUtilityCommands(session);
  lumora::probe::registerConsentCommands(session);
  lumora::probe::registerModelCommands(session);
  lumora::probe::registerDatabaseCommands(session);
  lumora::probe::registerTableCommands(session);
  lumora::probe::registerAudienceCommands(session);
  lumora::probe::registerConfigCommands(session);
  lumora::probe::registerExperimentsCommands(session);
  lumora::probe::registerExperimentManagerCommands(session);
  lumora::probe::registerEngineCommands(session);
  lumora::probe::registerEnginePropertiesCommands(session);
  if (mockClock) {
    session.add("advance", [&mockClock](const lumora::probe::Json& command) {
      mockClock->advance(lumora::probe::numberField(command, "seconds"));
      return lumora::probe::Json{{"now", mockClock->now()}};
    });
  }
  if (help) {
    errno = 0;
    printHelp(session);
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) std::_Exit(0);
    sayOutputFailed(errno ? errno : EIO);
    platform::endConsoleOutput();
    std::_Exit(lumora::probe::kOutputFailedStatus);
  }
  // The monitor reads its switches now, so the reports of the launch arguments are printed too.
  APMProcessMonitor()->waitForMonitorQueue();

  const int status = session.run(std::cin);
  std::fflush(stdout);
  if (const int error = session.outputError()) sayOutputFailed(error);
  // The logging queue hands on its last lines, and the console writes them (or counts them)
  // within its bound, as an exit would.
  platform::endConsoleOutput();
  // Leave without the static teardown: timers of the real clock may still be pending on their
  // service thread, which reads the clock while it is destroyed.
  std::_Exit(status);
}
