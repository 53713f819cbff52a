/*
 * Turns the command line and the environment into decisions about the start, and supplies the help
 * and version texts. Nothing here prints or exits: errors, warnings and refusals go back to the
 * process main as text, and it logs them and picks the exit status. Parsing comes first, because
 * the environment warnings depend on whether a socket flag was seen; the two refusal checks run
 * before those warnings, which therefore pass over a bundle that is no folder. One table of launch
 * switches serves both the parser and the help text, so the two agree.
 */
#include "runner/main_options.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "platform/engine/dart_project.h"
#include "platform/engine/peer_connection.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/process_info.h"

namespace lumora {

namespace {

constexpr const char* kSocketFlag = "--engine-socket";

std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// The whole argument must equal a table name, dash and letter case included; a switch with
// "=value" attached does not match and ends up among the unknown options.
bool isLaunchSwitch(const std::string& argument) {
  for (const auto& entry : launchSwitches()) {
    if (argument == entry.name) return true;
  }
  return false;
}

}  // namespace

// Reads every argument even after an error, so a --help behind a mistake is still seen, and the
// process main looks at help and version before the error. The socket path is only checked here,
// not returned: the engine reads it from the same arguments itself.
MainOptions parseMainOptions(const std::vector<std::string>& arguments) {
  MainOptions options;
  const std::string socketFlag = kSocketFlag;
  // Index 0 is the program name. An empty list is fine too, as the loop then does not run.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--help" || a == "-h") {
      options.help = true;
    } else if (a == "--version") {
      options.version = true;
    } else if (isLaunchSwitch(a)) {
      // Read from the process arguments by the library that owns it.
    } else if (a == socketFlag || a.rfind(socketFlag + "=", 0) == 0) {
      std::optional<std::string> path;
      if (a == socketFlag) {
        // Takes the next argument as the path whatever it looks like, a leading dash included, and
        // steps over it so that it is not parsed again. When the flag is the last argument, path
        // stays unset and the check below reports it.
        if (i + 1 < arguments.size()) path = arguments[++i];
      } else {
        // The flag has 15 characters, so substr starts at 16, just behind the "=":
        // "--engine-socket=/tmp/s" gives "/tmp/s", and "--engine-socket=" gives an empty path.
        path = a.substr(socketFlag.size() + 1);
      }
      // An empty path would silently mean "no socket": a host nobody can reach. It is named
      // first, being the more precise complaint when a second flag is empty too.
      if (!path || path->empty()) {
        // Only the first error is kept, as the caller reports just one.
        if (!options.error) options.error = socketFlag + " needs a socket path";
      }
      // The engine takes the first one: a second, from a script and its user say, would be
      // silently ignored.
      if (options.socketGiven && !options.error)
        options.error = socketFlag + " given more than once: name one socket";
      // Set even when the path was missing or empty, so a later flag still counts as a repeat. It
      // must come after the repeat check, or the first flag would be reported as its own
      // duplicate.
      options.socketGiven = true;
    } else {
      // An unknown argument does not stop the start. rfind with position 0 tests only the
      // beginning, so "-x" is called an option, while "x" and an empty argument are called
      // arguments.
      options.warnings.push_back("ignoring unknown " +
                                 std::string(a.rfind('-', 0) == 0 ? "option " : "argument ") +
                                 quoted(a) + " (see --help)");
    }
  }
  return options;
}

std::vector<std::string> environmentWarnings(const MainOptions& options) {
  std::vector<std::string> warnings;
  auto& info = platform::ProcessInfo::processInfo();
  // A flag on the command line silences this whatever the variable holds; without one, an empty
  // variable counts the same as an unset one.
  if (auto socket = info.environmentValue("LUMORA_ENGINE_SOCKET");
      !options.socketGiven && (!socket || socket->empty())) {
    warnings.push_back(
        "no engine socket (--engine-socket PATH or LUMORA_ENGINE_SOCKET): no application can "
        "reach this host");
  }
  // A LUMORA_BUNDLE that is no folder ends the start (unusableMainBundle). One whose Info.plist
  // is missing, or is no dictionary that reads as a property list, runs with an empty information
  // dictionary: said here, as nothing later names the file.
  if (auto bundle = info.environmentValue("LUMORA_BUNDLE"); bundle && !bundle->empty()) {
    bool isDirectory = false;
    const std::string plist = platform::joinPath(*bundle, "Info.plist");
    if (platform::FileManager::defaultManager().fileExists(*bundle, &isDirectory) && isDirectory) {
      // What the main bundle found when it read the file (at start, before the warnings) goes
      // first: a symbolic link that loops is there though it leads to no file, and cannot be read.
      if (const auto& problem = platform::Bundle::main()->infoPlistProblem()) {
        warnings.push_back(quoted(plist) + " " + *problem +
                           ": using the bundle with an empty information dictionary");
      } else if (!platform::FileManager::defaultManager().fileExists(plist)) {
        warnings.push_back("LUMORA_BUNDLE " + quoted(*bundle) +
                           " has no Info.plist: using it with an empty information dictionary");
      }
    }
  }
  const std::string versionVariable = platform::kOperatingSystemVersionVariable;
  // Unlike the socket and the bundle above, an empty value is not singled out here: whatever is
  // set goes to parseVersion, and only text it rejects is reported.
  if (auto version = info.environmentValue(versionVariable);
      version && !platform::ProcessInfo::parseVersion(*version)) {
    warnings.push_back(versionVariable + " " + quoted(*version) +
                       " is not \"major[.minor[.patch]]\": using " +
                       info.operatingSystemVersionString() + " instead");
  }
  return warnings;
}

// Returns the reason the bundle cannot be used, or nothing when the start may go on. An unset or
// empty variable names no folder and so cannot be refused.
std::optional<std::string> unusableMainBundle() {
  const auto bundle = platform::ProcessInfo::processInfo().environmentValue("LUMORA_BUNDLE");
  if (!bundle || bundle->empty()) return std::nullopt;
  bool isDirectory = false;
  const bool exists = platform::FileManager::defaultManager().fileExists(*bundle, &isDirectory);
  if (exists && isDirectory) return std::nullopt;
  return "the main bundle LUMORA_BUNDLE=" + quoted(*bundle) +
         " cannot be used: " + (exists ? "it is not a folder" : "there is no such folder");
}

std::optional<std::string> unusableEngineSocketFolder(const std::vector<std::string>& arguments) {
  // The path the engine will listen on, by the engine's own rule.
  const std::string socket = flutter::DartProject(arguments).engineSocketPath();
  // No path means no socket was asked for, which is allowed: the host starts, and
  // environmentWarnings says that nobody can reach it.
  if (socket.empty()) return std::nullopt;
  const std::string folder = flutter::peerSocketFolder(socket);
  const std::string refusal = flutter::peerSocketFolderRefusal(folder);
  // The engine's check answers with an empty string when it accepts the folder.
  if (refusal.empty()) return std::nullopt;
  return "the engine socket folder " + quoted(folder) + " cannot be used: " + refusal;
}

// Gathers all the unset names into one notice, so a host with nothing configured logs one line
// rather than five.
std::optional<std::string> unconfiguredServicesNotice() {
  static const char* const kVariables[] = {"LUMORA_INSTALLATIONS_URL", "LUMORA_MEASUREMENT_URL",
                                           "LUMORA_ADS_URL", "LUMORA_EXPERIMENTS_URL",
                                           "LUMORA_SEARCH_ADS_URL"};
  auto& info = platform::ProcessInfo::processInfo();
  std::string unset;
  for (const char* variable : kVariables) {
    const auto value = info.environmentValue(variable);
    if (value && !value->empty()) continue;
    // The separator is chosen before the name is appended, so the first name gets none: two unset
    // variables read "LUMORA_ADS_URL, LUMORA_EXPERIMENTS_URL".
    unset += (unset.empty() ? "" : ", ") + std::string(variable);
  }
  if (unset.empty()) return std::nullopt;
  return "services not configured (" + unset +
         " unset): their requests go to hosts under .invalid, never leave this machine and fail; "
         "those failures are logged at debug level only";
}

std::string usage(const std::string& program) {
  std::string text =
      "usage: " + program +
      " [--engine-socket PATH] [launch switches]\n"
      "\n"
      "Starts the Lumora host. With a socket path (or LUMORA_ENGINE_SOCKET) it listens there\n"
      "for the application-side peer (tools/lumora-peer) and logs \"listening on PATH\" once\n"
      "it is ready. SIGINT, SIGTERM or SIGHUP ends it, and so does the window manager's\n"
      "\"close\"; a SIGHUP ignored when it starts (nohup) stays ignored.\n"
      "\n"
      "  --engine-socket PATH   Unix socket to listen on (also --engine-socket=PATH)\n"
      "  --version              print the version and exit\n"
      "  -h, --help             print this help and exit\n"
      "\n"
      "Launch switches (read by the libraries that own them):\n";
  for (const auto& entry : launchSwitches()) {
    std::string name = entry.name;
    // Pads the name to 38 columns so the meanings line up, and keeps at least one space behind a
    // longer name: 16 characters get 22 spaces, while 40 characters get one.
    name.resize(std::max<std::size_t>(name.size() + 1, 38), ' ');
    text += "  " + name + entry.meaning + "\n";
  }
  // The exit statuses and the default version are written out by hand, so a change to the kExit
  // constants or to that default has to be repeated in this text.
  text += "\n"
          "Environment: LUMORA_ENGINE_SOCKET, LUMORA_HOME (state root), LUMORA_BUNDLE (main\n"
          "bundle folder), LUMORA_OS_VERSION (major.minor[.patch], default 14.0),\n"
          "LUMORA_LOG_SYSLOG=1 (log to syslog).\n"
          "\n"
          "Exit status: 0 after SIGINT, SIGTERM or SIGHUP or the window manager's \"close\", 1\n"
          "when the socket cannot be opened, 2 for a wrong command line, 3 when the state root\n"
          "(LUMORA_HOME, else the lumora folders under the XDG data, config and cache homes)\n"
          "cannot be made or written, LUMORA_BUNDLE names no folder, or the socket's folder\n"
          "belongs to another user (not root) or lets anyone write in it without the sticky bit,\n"
          "4 when the display of the web views went away (ending as on SIGTERM; 0 when a signal\n"
          "came first).\n";
  return text;
}

std::string versionText() {
  return std::string("lumora ") + LUMORA_VERSION + "\n";
}

// A switch added here is accepted by the parser and listed in the help at once, but its effect
// lies with the library that reads it from the process arguments. The table is built on first use
// and lives until the process exits, so the returned reference may be kept.
const std::vector<LaunchSwitch>& launchSwitches() {
  static const std::vector<LaunchSwitch> switches = {
      {"-DIDErizevizoDebugEnabled", "analytics debug logging on (kept for later launches)"},
      {"-noDIDErizevizoDebugEnabled", "analytics debug logging off"},
      {"-DIDErizevizoVerboseLoggingEnabled", "analytics verbose logging on"},
      {"-DIDErizevizoVerboseLoggingDisabled", "analytics verbose logging off"},
      {"-APMAnalyticsDebugEnabled", "the same as -DIDErizevizoDebugEnabled"},
      {"-noAPMAnalyticsDebugEnabled", "the same as -noDIDErizevizoDebugEnabled"},
      {"-APMAnalyticsVerboseLoggingEnabled", "the same as -DIDErizevizoVerboseLoggingEnabled"},
      {"-APMAnalyticsVerboseLoggingDisabled", "the same as -DIDErizevizoVerboseLoggingDisabled"},
      {"-FIRDebugEnabled", "debug logging of every Zevevidi component (kept for later launches)"},
      {"-FIRDebugDisabled", "debug logging of every component off, and forgotten"},
      {"-DebugDeferredDeepLink", "marks deferred deep-link requests as tests"},
      {"-DebugOnDeviceConversionMeasurement",
       "with debug logging on, conversion requests carry the debug key"},
  };
  return switches;
}

}  // namespace lumora
