// The unified-log stand-in. A Log is a handle for one (subsystem, category) pair; writing a line
// through it sends the line, with its type, to the process log destination: stderr by default,
// the system log (syslog) when LUMORA_LOG_SYSLOG=1, or stderr when the system log cannot be
// reached. Tests install a ScopedLogCapture, which
// records the lines in order instead.
//
// Handles are immutable and thread-safe; writes from any thread are serialised, so one
// thread's lines keep their order (but for the line of a failed check that aborts and an
// errorAhead line, which go ahead of the lines still waiting for the console: see console.h). A
// write never waits on standard error. Log::cached keeps one handle per pair for the process's
// life. This library also routes assertion failures and exceptions escaping queued tasks into the
// log (subsystem "com.lumora.platform"), and sees that a line logged right before the process
// crashes, aborts or terminates is written first (see console.h for what that covers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Ordered by severity: Debug < Info < Default < Error < Fault.
enum class LogType : std::uint8_t { Debug, Info, Default, Error, Fault };

const char* logTypeName(LogType type);

class Log {
 public:
  // A new handle for the pair (stands in for creating a system log handle).
  static std::shared_ptr<Log> create(std::string subsystem, std::string category);
  // The process-wide handle for the pair, created on first use and kept.
  static std::shared_ptr<Log> cached(const std::string& subsystem, const std::string& category);
  // How many handles create() (directly or through cached()) has made in this process.
  static std::size_t handlesCreated();

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // Whether lines of this type are written at all (see setMinimumLogType).
  bool isEnabled(LogType type) const;
  void write(LogType type, std::string_view message) const;

  void debug(std::string_view message) const { write(LogType::Debug, message); }
  void info(std::string_view message) const { write(LogType::Info, message); }
  void notice(std::string_view message) const { write(LogType::Default, message); }
  void error(std::string_view message) const { write(LogType::Error, message); }
  void fault(std::string_view message) const { write(LogType::Fault, message); }

  // An error line that must not be lost behind the lines still waiting for standard error: the
  // count of what an exit could not keep. It goes ahead of them, behind only the lines that went
  // ahead before it, and when standard error has not taken it by the exit's finish, the system log
  // gets it (as a failed check's line). Only for such a line: it overtakes the lines logged
  // before it.
  void errorAhead(std::string_view message) const;

  Log(std::string subsystem, std::string category);

 private:
  void send(LogType type, std::string_view message, bool ahead) const;

  const std::string subsystem_;
  const std::string category_;
};
using LogPtr = std::shared_ptr<Log>;

enum class LogDestination { Stderr, Syslog };
// Where the system log listens.
inline constexpr const char* kSystemLogSocket = "/dev/log";
// Sends lines to `destination` from now on; for Syslog, to the system log listening on
// `systemLogSocket`. Start-up picks the system log at its usual place when LUMORA_LOG_SYSLOG=1.
// A line too long for one datagram is cut to what the socket takes, the cut marked at its end; a
// line the system log does not take for another passing reason (no buffer space, or its queue
// full: it reads too slowly) goes to standard error alone, with a note. No thread waits for the
// system log, nor for a connection to it. Once the system log is gone (nothing at the path, not a
// socket, nothing listening, a closed connection that cannot be made again), that is said once on
// standard error, with the reason, and every later line goes there.
void setLogDestination(LogDestination destination,
                       const std::string& systemLogSocket = kSystemLogSocket);
// Lines below this type are dropped. By default debug lines are: a host started with no debug
// switch writes none, since they carry internals (call stacks, paths) nobody asked for. The
// Zevevidi logger lowers the minimum to Debug while one of its debug switches is on (its debug
// mode, or a maximum level of debug) and raises it back when they go off.
inline constexpr LogType kDefaultMinimumLogType = LogType::Info;
void setMinimumLogType(LogType type);

struct LogLine {
  std::string subsystem;
  std::string category;
  LogType type = LogType::Default;
  std::string message;
  bool ahead = false;  // written with errorAhead
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

// Records every line written (from any thread) while it lives, in order, instead of sending it
// to the destination. Captures nest; the innermost records.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // Only the message texts, in order.
  std::vector<std::string> messages() const;
  // Lines whose message contains `text`.
  std::size_t count(std::string_view text) const;
  void clear();

 private:
  friend class Log;
  struct State;
  std::unique_ptr<State> state_;
  ScopedLogCapture* previous_;
};

}  // namespace platform
