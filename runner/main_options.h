// The host's command line and start-up settings, checked before anything starts: what the
// process was asked to do, and a line for every setting that is ignored and what is used
// instead. Plain functions; main thread, before the application loads.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lumora {

struct MainOptions {
  // --help / -h: print usage() and exit 0.
  bool help = false;
  // --version: print versionText() and exit 0.
  bool version = false;
  // --engine-socket was given (with a path, or else `error` says so).
  bool socketGiven = false;
  // A command line the host cannot run with; it exits with kExitUsage.
  std::optional<std::string> error;
  // Settings that are ignored, each saying what is used instead.
  std::vector<std::string> warnings;
};

// Exit statuses of the host.
inline constexpr int kExitStartFailed = 1;  // the engine socket cannot be opened
inline constexpr int kExitUsage = 2;        // the command line is wrong
// The state root cannot be made or written, LUMORA_BUNDLE names no folder, or the engine
// socket's folder is one where another user could take the socket's place.
inline constexpr int kExitStateRoot = 3;
inline constexpr int kExitDisplayLost = 4;  // the display went away (after an orderly ending)

// `arguments` starts with the program name.
MainOptions parseMainOptions(const std::vector<std::string>& arguments);

// Warnings about the process environment: a LUMORA_BUNDLE folder without a readable Info.plist, a
// LUMORA_OS_VERSION that is not a version, and no engine socket at all when the command line
// named none.
std::vector<std::string> environmentWarnings(const MainOptions& options);

// Why the main bundle LUMORA_BUNDLE names cannot be used (it is not there, or not a folder: a
// typo, most likely, which would otherwise run with the default bundle and store nothing of the
// application's); none when it is unset or names a folder. The host refuses to start then.
std::optional<std::string> unusableMainBundle();

// Why the folder of the engine socket (`arguments`' --engine-socket, else LUMORA_ENGINE_SOCKET)
// cannot be used: another user could take the socket's place there and read what the
// application sends (flutter::peerSocketFolderRefusal). None when it can, or when no socket is
// named. The host refuses to start then, before it makes anything.
std::optional<std::string> unusableEngineSocketFolder(const std::vector<std::string>& arguments);

// The notice the host logs once at start when service base URLs are left at their defaults
// (hosts under ".invalid", which no request reaches): which variables would set them. None when
// every service is configured.
std::optional<std::string> unconfiguredServicesNotice();

std::string usage(const std::string& program);

// "lumora <version>\n".
std::string versionText();

// The application launch arguments the host's libraries read from the process arguments (debug
// and verbose logging switches and the like): accepted on the command line without a warning.
struct LaunchSwitch {
  const char* name;
  const char* meaning;
};
const std::vector<LaunchSwitch>& launchSwitches();

}  // namespace lumora
