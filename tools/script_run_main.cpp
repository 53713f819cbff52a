// script-run: reads one JSON request per line (standard input or the file named), runs each in a
// fresh script runtime and writes one JSON answer per line (tools/script_run.h). With --program,
// runs the one Program message in FILE (its encoded bytes) instead.
// With --edit-config or --edit-program, loads the first program of the MeasurementConfig in FILE
// (with its settings) or the Program in FILE into an editing object, prints the load's answer,
// then handles one event per line of standard input (tools/script_run_editing.h).
//   script-run [--mock-clock] [--program FILE | --edit-config FILE | --edit-program FILE | FILE]
// --mock-clock runs on the mock clock, so only the instruction budget ends a long program.
// When standard output fails (its reader went away, as in `| head -1`, or a write error) it ends
// at once with status 3.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/dispatch/testing/test_environment.h"
#include "platform/log/console.h"
#include "tools/script_run.h"
#include "tools/script_run_editing.h"

namespace {

constexpr const char* kUsage =
    "usage: script-run [--mock-clock] [--program FILE | --edit-config FILE | --edit-program FILE "
    "|\n"
    "                  FILE]\n"
    "\n"
    "Runs event-editing programs, each in a fresh script runtime, and writes one JSON answer per\n"
    "line on standard output.\n"
    "\n"
    "  FILE                 JSON requests, one per line (default: standard input)\n"
    "  --program FILE       run the one Program message in FILE (its encoded bytes)\n"
    "  --edit-config FILE   load the first program of the MeasurementConfig in FILE (with its\n"
    "                       settings) for editing, then handle one event per line of standard\n"
    "                       input: {\"name\", \"timestamp\", \"params\"}\n"
    "  --edit-program FILE  the same with the Program message in FILE\n"
    "  --mock-clock         run on the mock clock, so only the instruction budget ends a program\n"
    "  -h, --help           print this help and exit\n"
    "\n"
    "Requests (JSON lines; an \"id\" is echoed back):\n"
    "  {\"program\": [node, ...], \"then\": [node, ...], \"collections\": N}\n"
    "      run a program (and \"then\" a second one in the same runtime); nodes are {\"s\": "
    "text},\n"
    "      {\"n\": number}, {\"b\": bool}, {\"op\": function, \"args\": [node, ...]} and\n"
    "      {\"entity\": {type, name, string, bool, number, args}}\n"
    "  {\"edit\": {\"program\": [node, ...], \"activities\": [{name, data}]}, \"settings\": "
    "{...},\n"
    "   \"events\": [event, ...]}\n"
    "      load a program into an editing object and handle the events\n"
    "A request of another form is answered {\"inputError\": ...}.\n"
    "\n"
    "Exit status: 0 at the end of the input, 1 when an editing FILE holds no program, 2 for a\n"
    "wrong command line or a FILE that cannot be read, 3 when standard output fails (its reader\n"
    "went away, as in `| head -1`, or a write error).\n";

// The exit status once standard output has failed.
constexpr int kOutputFailedStatus = 3;

// Writes `text` at once. False once standard output has failed, said on standard error unless
// its reader went away (no news to whoever ended it, as with a SIGPIPE): there is no one to run
// the rest of the input for.
bool writeText(const std::string& text) {
  errno = 0;
  std::cout << text << std::flush;
  if (std::cout) return true;
  const int error = errno ? errno : EIO;
  if (error != EPIPE)
    std::cerr << "script-run: cannot write standard output: " << std::strerror(error) << "\n";
  return false;
}

// One answer line, as writeText.
bool writeLine(const std::string& text) {
  return writeText(text + "\n");
}

std::string dump(const lumora::scriptrun::Json& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int runEditing(const platform::Bytes& bytes, bool config) {
  using namespace lumora::scriptrun;
  const EditingInput input =
      config ? editingInputFromConfigBytes(bytes) : editingInputFromProgramBytes(bytes);
  if (!input.program) {
    return writeLine(Json{{"inputError", config ? "no program in a MeasurementConfig"
                                                : "the bytes are not a Program message"}}
                         .dump())
               ? 1
               : kOutputFailedStatus;
  }
  EditingSession session(input.settings);
  Json load = session.load(*input.program);
  load["programs"] = input.programCount;
  load["callbacks"] = session.callbacks();
  if (!writeLine(dump(Json{{"load", load}}))) return kOutputFailedStatus;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json answer;
    try {
      answer = session.handle(Json::parse(line));
    } catch (const std::exception& e) {
      answer = Json{{"inputError", e.what()}};
    }
    if (!writeLine(dump(answer))) return kOutputFailedStatus;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Its output read by a program that quits early (`| head`) fails the next write instead of
  // ending the process by a signal: the tool ends with its own status.
  platform::ignoreBrokenPipes();
  bool mockClock = false;
  bool programBytes = false;
  bool editConfig = false;
  bool editProgram = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      return writeText(kUsage) ? 0 : kOutputFailedStatus;
    }
    if (arg == "--mock-clock") {
      mockClock = true;
    } else if (arg == "--program") {
      programBytes = true;
    } else if (arg == "--edit-config") {
      editConfig = true;
    } else if (arg == "--edit-program") {
      editProgram = true;
    } else if (!arg.empty() && arg[0] != '-' && path.empty()) {
      path = arg;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  std::unique_ptr<platform::TestEnvironment> environment;
  if (mockClock) environment = std::make_unique<platform::TestEnvironment>();

  if (programBytes || editConfig || editProgram) {
    std::ifstream bytesIn(path, std::ios::binary);
    if (path.empty() || !bytesIn) {
      std::cerr << "script-run: cannot read " << path << "\n";
      return 2;
    }
    const platform::Bytes bytes((std::istreambuf_iterator<char>(bytesIn)),
                                std::istreambuf_iterator<char>());
    if (editConfig || editProgram) return runEditing(bytes, editConfig);
    return writeLine(dump(lumora::scriptrun::runProgramBytes(bytes))) ? 0 : kOutputFailedStatus;
  }

  std::ifstream file;
  if (!path.empty()) {
    file.open(path);
    if (!file) {
      std::cerr << "script-run: cannot read " << path << "\n";
      return 2;
    }
  }
  std::istream& in = path.empty() ? std::cin : file;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    lumora::scriptrun::Json request;
    try {
      request = lumora::scriptrun::Json::parse(line);
    } catch (const std::exception& e) {
      if (!writeLine(lumora::scriptrun::Json{{"inputError", e.what()}}.dump())) {
        return kOutputFailedStatus;
      }
      continue;
    }
    lumora::scriptrun::Json answer = lumora::scriptrun::runRequest(request);
    if (request.is_object() && request.contains("id")) answer["id"] = request["id"];
    if (!writeLine(dump(answer))) return kOutputFailedStatus;
  }
  return 0;
}
