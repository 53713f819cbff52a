// The measurement probe's session: reads one JSON command per line ({"op": name, ...}, an
// optional "id" echoed back), runs the command registered under that name on the main thread,
// and writes one JSON line with its "result" or its "error". Other lines (monitor reports) may be
// printed between them through print(), from any thread. When standard output fails (its reader
// went away, or a write error) nothing more is printed and no further command is read: the
// session finishes as at the end of its input and run() returns kOutputFailedStatus.
//
// Values travel in lumora-peer's JSON forms ({"$uint8": "hex"} for data, {"$map": [[key, value],
// ...]} for maps with other keys, {"$int32": [...]} for typed data), plus {"$date": seconds}
// for dates; objects print as {"$object": class name, "description": text}.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/value.h"

namespace platform {
class TestEnvironment;
}

namespace lumora::probe {

using Json = nlohmann::json;

// Thrown by a command for input it cannot use; becomes the "error" of the reply line.
class ProbeInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The probe's exit status once standard output has failed.
inline constexpr int kOutputFailedStatus = 74;

class ProbeSession {
 public:
  using Command = std::function<Json(const Json& command)>;
  // Called once input has ended, before the process exits (flushes, waits).
  using Finisher = std::function<void()>;

  explicit ProbeSession(platform::TestEnvironment* mockClock) : mockClock_(mockClock) {}

  void add(const std::string& op, Command command);
  // The registered commands' names, sorted.
  std::vector<std::string> commandNames() const;
  void addFinisher(Finisher finisher);
  // Runs until the input ends, or standard output fails; returns the exit code.
  int run(std::istream& in);
  // Writes one line to standard output; thread-safe. Does nothing once standard output failed.
  void print(const Json& line);
  // The error that ended standard output (EPIPE when its reader went away); 0 while it works.
  int outputError() const;

  // The mock clock, when the probe runs with --mock-clock.
  platform::TestEnvironment* mockClock() const { return mockClock_; }

 private:
  Json handle(const std::string& line);

  platform::TestEnvironment* mockClock_;
  std::map<std::string, Command> commands_;
  std::vector<Finisher> finishers_;
  mutable std::mutex outputMutex_;
  int outputError_ = 0;  // guarded by outputMutex_
};

Json jsonFromValue(const platform::Value& value);
platform::Value valueFromJson(const Json& json);

// Field readers that throw ProbeInputError naming the field.
const Json& requiredField(const Json& command, const char* name);
std::string stringField(const Json& command, const char* name);
std::int64_t integerField(const Json& command, const char* name);
double numberField(const Json& command, const char* name);
bool boolField(const Json& command, const char* name, bool fallback);

}  // namespace lumora::probe
