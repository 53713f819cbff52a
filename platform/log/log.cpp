#include "platform/log/log.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/core/assertion.h"
#include "platform/dispatch/main_loop_guard.h"
#include "platform/dispatch/queue.h"
#include "platform/log/console.h"

namespace platform {

struct ScopedLogCapture::State {
  std::vector<LogLine> lines;
};

namespace {

// One line for the console, or a note of how many lines it did not take (`reports` of them).
struct ConsoleLine {
  std::string text;
  std::uint64_t reports = 0;
};

// The console (standard error) never holds a writer: no lock is held while it is written, and
// no thread waits on it but the console's own. A line goes out at once from the writer's thread
// when the console is idle and has room for it (so it is out before, say, an abort that follows
// it); whatever the console does not take at once goes, in order, to the console's thread, which
// alone may sit in write(2). Lines beyond a bounded backlog are dropped and counted, and the
// count is said in their place once the console takes output again.
struct Console {
  std::condition_variable wake;      // the writer thread: a line is queued
  std::condition_variable progress;  // a line was written, or given up on
  std::deque<ConsoleLine> pending;   // not yet handed to write(2)
  std::size_t pendingBytes = 0;
  std::uint64_t queued = 0;   // lines queued since start; a line's number is the count after it
  std::uint64_t settled = 0;  // of those, how many were written or given up on, in order
  bool writing = false;       // a thread is writing the line after `settled`
  bool writerRunning = false;
  // Lines the console did not take (dropped when the backlog was full, or refused by write(2))
  // whose count has not been said yet.
  std::uint64_t dropped = 0;
  // Set once the exit has given up on the console: later lines go nowhere.
  bool finished = false;
};

// What a writer hands write(2) at once after poll(2) found room: a pipe with room takes this
// much without blocking.
constexpr std::size_t kConsoleChunk = PIPE_BUF;
// The most the backlog holds: a megabyte is many seconds of a busy log on a slow terminal.
constexpr std::size_t kConsoleBacklogBytes = std::size_t{1} << 20;

struct LogState {
  std::mutex mutex;  // guards everything below; never held while writing to the console
  ScopedLogCapture* capture = nullptr;
  LogDestination destination = LogDestination::Stderr;
  std::string syslogPath = kSystemLogSocket;
  int syslogSocket = -1;  // connected to syslogPath once a line goes there
  bool syslogStream = false;
  // The longest datagram the system log socket took after a line proved too long; 0 while none
  // has (a new connection forgets it).
  std::size_t datagramLimit = 0;
  std::map<std::pair<std::string, std::string>, LogPtr> cache;
  std::atomic<std::size_t> created{0};
  std::atomic<int> minimum{static_cast<int>(kDefaultMinimumLogType)};
  Console console;

  LogState() {
    const char* syslogWanted = std::getenv("LUMORA_LOG_SYSLOG");
    if (syslogWanted && std::strcmp(syslogWanted, "1") == 0) destination = LogDestination::Syslog;
  }
};

// Leaked: lines may be written from other threads while the process exits.
LogState& state() {
  static LogState* s = new LogState;
  return *s;
}

int syslogPriority(LogType type) {
  switch (type) {
  case LogType::Debug:
    return LOG_DEBUG;
  case LogType::Info:
    return LOG_INFO;
  case LogType::Default:
    return LOG_NOTICE;
  case LogType::Error:
    return LOG_ERR;
  case LogType::Fault:
    return LOG_CRIT;
  }
  return LOG_NOTICE;
}

// A socket connected to the system log at `path` (datagrams, else a stream: `stream` says which);
// -1, with errno set, when nothing listens there.
int connectSystemLog(const std::string& path, bool* stream) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      *stream = type == SOCK_STREAM;
      return fd;
    }
    const int error = errno;
    ::close(fd);
    errno = error;
    if (error != EPROTOTYPE) return -1;
  }
  return -1;
}

// Whether a failure to connect or to send means the system log is gone (nothing listens at the
// path, it is not a socket, the connection was closed), rather than that one line could not go
// (too long, no buffer space for now).
bool systemLogGone(int error) {
  switch (error) {
  case ENOENT:
  case ENOTDIR:
  case ELOOP:
  case ENAMETOOLONG:
  case EACCES:
  case EPERM:
  case ECONNREFUSED:
  case ENOTSOCK:
  case EPROTOTYPE:
  case ECONNRESET:
  case EPIPE:
  case ENOTCONN:
  case EDESTADDRREQ:
    return true;
  default:
    return false;
  }
}

// Why the system log at `path` is gone, in the words a reader looks for: connecting to a file that
// is not a socket is refused like a socket nobody listens on, so the path tells the two apart.
std::string goneReason(int error, const std::string& path) {
  if (error == ENOENT) return "no such file";
  if (error == ECONNREFUSED) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode)) return "not a socket";
    return "connection refused (nothing listens there)";
  }
  return std::error_code(error, std::generic_category()).message();
}

// `line` cut to at most `limit` bytes, the cut marked and made on a character boundary.
std::string cutLine(const std::string& line, std::size_t limit) {
  const std::string mark = " [cut: the line had " + std::to_string(line.size()) + " bytes]";
  std::size_t keep = limit > mark.size() ? limit - mark.size() : 0;
  while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80)
    --keep;
  return line.substr(0, keep) + mark;
}

// Sends all of `data` on a stream; 0, else the error.
int sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return 0;
}

// Sends one datagram; a line longer than the socket takes (EMSGSIZE) is cut to what it takes,
// learnt from its send buffer and then by halving. 0, else the error.
int sendDatagram(LogState& s, const std::string& line) {
  std::string cut;
  const std::string* payload = &line;
  if (s.datagramLimit != 0 && line.size() > s.datagramLimit) {
    cut = cutLine(line, s.datagramLimit);
    payload = &cut;
  }
  for (;;) {
    ssize_t sent;
    do {
      sent = ::send(s.syslogSocket, payload->data(), payload->size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) return 0;  // a datagram goes whole or not at all
    if (errno != EMSGSIZE) return errno;
    // The kernel refuses a datagram that would not fit the send buffer, less a little overhead.
    int buffer = 0;
    socklen_t length = sizeof buffer;
    std::size_t limit = payload->size() / 2;
    if (::getsockopt(s.syslogSocket, SOL_SOCKET, SO_SNDBUF, &buffer, &length) == 0 &&
        buffer > 1024 && static_cast<std::size_t>(buffer) - 1024 < payload->size()) {
      limit = static_cast<std::size_t>(buffer) - 1024;
    }
    if (limit < 256) return EMSGSIZE;
    s.datagramLimit = limit;
    cut = cutLine(line, limit);
    payload = &cut;
  }
}

enum class Delivery { Sent, NotTaken, Gone };

// Sends one line to the system log, connecting first when needed and once more when the log went
// away (a restart). NotTaken when this line could not go but the log is still there (errno says
// why), Gone when the log cannot be reached (errno says why). Called with the lock held.
Delivery sendToSystemLog(LogState& s, const std::string& line) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (s.syslogSocket < 0) {
      s.syslogSocket = connectSystemLog(s.syslogPath, &s.syslogStream);
      s.datagramLimit = 0;
      if (s.syslogSocket < 0) return systemLogGone(errno) ? Delivery::Gone : Delivery::NotTaken;
    }
    // A stream reader takes the terminating NUL as the end of the line.
    const int error = s.syslogStream ? sendAll(s.syslogSocket, line.c_str(), line.size() + 1)
                                     : sendDatagram(s, line);
    if (error == 0) return Delivery::Sent;
    // A stream that failed part-way may hold half a line: the next line starts on a new
    // connection. A datagram socket that refused one line is still good for the next.
    if (s.syslogStream || systemLogGone(error)) {
      ::close(s.syslogSocket);
      s.syslogSocket = -1;
    }
    errno = error;
    if (!systemLogGone(error)) return Delivery::NotTaken;
  }
  return Delivery::Gone;
}

// "<priority>Mmm dd hh:mm:ss lumora[pid]: text", as the system log reads a line.
std::string systemLogLine(LogType type, const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  if (std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local) == 0) stamp[0] = '\0';
  return "<" + std::to_string(LOG_USER | syslogPriority(type)) + ">" + stamp + " lumora[" +
         std::to_string(getpid()) + "]: " + text;
}

const std::string kPlatformSubsystem = "com.lumora.platform";

// MARK: - The console

// A line as standard error shows it.
std::string consoleText(LogType type, const std::string& subsystem, const std::string& category,
                        std::string_view message) {
  std::string text = "lumora[" + std::to_string(getpid()) + "] <" + logTypeName(type) + "> " +
                     subsystem + " " + category + ": ";
  text.append(message);
  text.push_back('\n');
  return text;
}

// "N log lines were not written: `why`".
std::string unwrittenText(std::uint64_t count, const char* why) {
  return std::to_string(count) + (count == 1 ? " log line was" : " log lines were") +
         " not written: " + why;
}
constexpr const char* kBacklogFull =
    "standard error took output too slowly and its backlog was full";
constexpr const char* kExitBoundReached = "standard error did not take them within the exit bound";

// Writes all of `text` to standard error; false when it refused it (closed, or another error).
// Blocks while standard error takes nothing: only the console's own thread calls it.
bool writeToConsole(const std::string& text) {
  const char* data = text.data();
  std::size_t size = text.size();
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Someone sharing the descriptor made it non-blocking: wait for room as a blocking
        // write would.
        pollfd ready{STDERR_FILENO, POLLOUT, 0};
        ::poll(&ready, 1, -1);
        continue;
      }
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void runConsoleWriter(LogState& s) {
  Console& c = s.console;
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    c.wake.wait(lock, [&] { return !c.pending.empty() && !c.writing; });
    ConsoleLine line = std::move(c.pending.front());
    c.pending.pop_front();
    c.pendingBytes -= line.text.size();
    c.writing = true;
    lock.unlock();
    const bool taken = writeToConsole(line.text);
    lock.lock();
    c.writing = false;
    ++c.settled;
    // A note that did not go out leaves its count to be said again.
    if (!taken) c.dropped += line.reports != 0 ? line.reports : 1;
    c.progress.notify_all();
  }
}

// Only the forking thread goes on in a child: the console's thread is gone there, and the lines
// it had not written are the parent's to write. The lock is held across fork, so the child finds
// the console in a settled state.
void lockBeforeFork() {
  state().mutex.lock();
}
void unlockInParent() {
  state().mutex.unlock();
}
void resetInChild() {
  Console& c = state().console;
  new (&c.wake) std::condition_variable;
  new (&c.progress) std::condition_variable;
  c.pending.clear();
  c.pendingBytes = 0;
  c.settled = c.queued;
  c.writing = false;
  c.writerRunning = false;
  c.dropped = 0;
  state().mutex.unlock();
}

// Starts the console's thread on first use and wakes it. Called with the lock held.
void wakeConsoleWriter(LogState& s) {
  Console& c = s.console;
  if (!c.writerRunning) {
    static const bool forkHandled =
        ::pthread_atfork(lockBeforeFork, unlockInParent, resetInChild) == 0;
    (void)forkHandled;
    try {
      std::thread(runConsoleWriter, std::ref(s)).detach();
      c.writerRunning = true;
    } catch (const std::system_error&) {
      // No thread to be had now: the lines wait, and the next line tries again.
    }
  }
  c.wake.notify_one();
}

// Hands `text` to the console's thread, starting it on first use. The line's number (see
// Console::settled), or 0 when it was dropped because the backlog was full; the count of dropped
// lines goes out ahead of the next line that fits. Called with the lock held.
std::uint64_t queueConsoleLine(LogState& s, std::string text, std::uint64_t reports = 0) {
  Console& c = s.console;
  std::string note;
  if (c.dropped > 0)
    note = consoleText(LogType::Error, kPlatformSubsystem, "console",
                       unwrittenText(c.dropped, kBacklogFull));
  if (!c.pending.empty() && c.pendingBytes + note.size() + text.size() > kConsoleBacklogBytes) {
    c.dropped += reports != 0 ? reports : 1;
    return 0;
  }
  if (!note.empty()) {
    c.pendingBytes += note.size();
    c.pending.push_back({std::move(note), c.dropped});
    ++c.queued;
    c.dropped = 0;
  }
  c.pendingBytes += text.size();
  c.pending.push_back({std::move(text), reports});
  const std::uint64_t number = ++c.queued;
  wakeConsoleWriter(s);
  return number;
}

// Writes `text` to the console from this thread while it is idle and has room, without ever
// waiting on it; what it does not take at once goes to the console's thread, ahead of what was
// queued meanwhile. Called with the lock held; released while writing.
void writeConsoleLine(LogState& s, std::unique_lock<std::mutex>& lock, std::string text) {
  Console& c = s.console;
  // Behind a backlog, or with a count of dropped lines to say first, the line queues.
  if (!c.pending.empty() || c.writing || c.dropped != 0) {
    queueConsoleLine(s, std::move(text));
    return;
  }
  c.writing = true;
  ++c.queued;
  lock.unlock();
  std::size_t written = 0;
  bool refused = false;
  while (written < text.size()) {
    pollfd ready{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) break;
    const ssize_t n = ::write(STDERR_FILENO, text.data() + written,
                              std::min(text.size() - written, kConsoleChunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      refused = errno != EAGAIN && errno != EWOULDBLOCK;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  lock.lock();
  c.writing = false;
  if (written == text.size() || refused) {
    ++c.settled;
    if (refused) ++c.dropped;
    c.progress.notify_all();
    if (!c.pending.empty()) wakeConsoleWriter(s);
    return;
  }
  text.erase(0, written);
  c.pendingBytes += text.size();
  c.pending.push_front({std::move(text), 0});
  wakeConsoleWriter(s);
}

// Sends one line to the system log at `path` without waiting for it: the last word of a process
// whose console is stuck. False when it could not go.
bool tellSystemLog(const std::string& path, const std::string& text) {
  bool stream = false;
  const int fd = connectSystemLog(path, &stream);
  if (fd < 0) return false;
  const std::string line = systemLogLine(LogType::Error, text);
  const ssize_t sent =
      ::send(fd, line.c_str(), line.size() + (stream ? 1 : 0), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
  return sent == static_cast<ssize_t>(line.size() + (stream ? 1 : 0));
}

// Failures of the platform layer itself land in the log like any other line.
const bool kSinksInstalled = [] {
  setAssertionSink([](const AssertionFailure& failure) {
    Log::cached(kPlatformSubsystem, "assertion")
        ->fault(failure.file + ":" + std::to_string(failure.line) + ": " + failure.message);
  });
  setTaskExceptionSink([](const std::string& label, const std::string& what) {
    Log::cached(kPlatformSubsystem, "dispatch")
        ->error("uncaught exception in a task on queue '" + label + "': " + what);
  });
  return true;
}();

}  // namespace

const char* logTypeName(LogType type) {
  switch (type) {
  case LogType::Debug:
    return "Debug";
  case LogType::Info:
    return "Info";
  case LogType::Default:
    return "Default";
  case LogType::Error:
    return "Error";
  case LogType::Fault:
    return "Fault";
  }
  return "Default";
}

Log::Log(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

std::shared_ptr<Log> Log::create(std::string subsystem, std::string category) {
  (void)kSinksInstalled;
  state().created.fetch_add(1);
  return std::make_shared<Log>(std::move(subsystem), std::move(category));
}

std::shared_ptr<Log> Log::cached(const std::string& subsystem, const std::string& category) {
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  LogPtr& handle = s.cache[{subsystem, category}];
  if (!handle) handle = create(subsystem, category);
  return handle;
}

std::size_t Log::handlesCreated() {
  return state().created.load();
}

bool Log::isEnabled(LogType type) const {
  return static_cast<int>(type) >= state().minimum.load(std::memory_order_relaxed);
}

void Log::write(LogType type, std::string_view message) const {
  if (!isEnabled(type)) return;
  LogState& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.capture) {
    s.capture->state_->lines.push_back(LogLine{subsystem_, category_, type, std::string(message)});
    return;
  }
  if (s.destination == LogDestination::Syslog) {
    const std::string text = subsystem_ + " " + category_ + ": " + std::string(message);
    const Delivery delivery = sendToSystemLog(s, systemLogLine(type, text));
    if (delivery == Delivery::Sent) return;
    // No line may be lost, errors least of all. A line the system log did not take goes to
    // standard error alone, said with it; once the system log is gone, every line goes there
    // from now on, and the switch is said once, with the reason.
    const int error = errno;
    const std::string pid = std::to_string(getpid());
    if (delivery == Delivery::NotTaken) {
      const std::string reason = std::error_code(error, std::generic_category()).message();
      writeConsoleLine(s, lock,
                       "lumora[" + pid + "]: the system log (" + s.syslogPath +
                           ") did not take a line: " + reason +
                           "; that line goes to standard error\n");
    } else {
      writeConsoleLine(s, lock,
                       "lumora[" + pid + "]: the system log (" + s.syslogPath +
                           ") cannot be reached: " + goneReason(error, s.syslogPath) +
                           "; the log goes to standard error\n");
      s.destination = LogDestination::Stderr;
    }
  }
  writeConsoleLine(s, lock, consoleText(type, subsystem_, category_, message));
}

bool finishConsoleOutput(std::chrono::steady_clock::time_point deadline) {
  LogState& s = state();
  Console& c = s.console;
  std::unique_lock<std::mutex> lock(s.mutex);
  const auto allOut = [&] { return c.pending.empty() && !c.writing; };
  if (allOut() && c.dropped == 0) return true;
  LUMORA_CHECK_MAY_BLOCK("console output at exit");
  // The note of what was not written needs a moment of its own at the end: the last second, or
  // the last half of what is left when that is less.
  const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                             std::chrono::steady_clock::duration::zero());
  const auto noteTime =
      std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1), left / 2);
  c.progress.wait_until(lock, deadline - noteTime, allOut);
  if (allOut() && c.dropped == 0) return true;
  // Given up: what is still queued is not written, and one note says how many in its place. The
  // line being written, if any, may still go out before the note.
  std::uint64_t unwritten = c.dropped;
  for (const ConsoleLine& line : c.pending)
    unwritten += line.reports != 0 ? line.reports : 1;
  c.settled += c.pending.size();
  c.pending.clear();
  c.pendingBytes = 0;
  c.dropped = 0;
  c.progress.notify_all();
  const std::uint64_t note =
      queueConsoleLine(s,
                       consoleText(LogType::Error, kPlatformSubsystem, "console",
                                   unwrittenText(unwritten, kExitBoundReached)),
                       unwritten);
  c.progress.wait_until(lock, deadline, [&] { return c.settled >= note; });
  // What standard error did not take after all: lines it refused since (the note among them,
  // with its count), or, while the note waits, its count and the line still being written.
  std::uint64_t lost = c.dropped;
  c.dropped = 0;
  if (c.settled < note) lost += unwritten + (c.settled + 1 < note ? 1 : 0);
  if (lost == 0) return false;
  const std::string path = s.syslogPath;
  lock.unlock();
  // The console cannot say it: the system log is the one place left.
  tellSystemLog(path, kPlatformSubsystem + " console: " + unwrittenText(lost, kExitBoundReached));
  return false;
}

void setLogDestination(LogDestination destination, const std::string& systemLogSocket) {
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  if (s.syslogSocket >= 0) ::close(s.syslogSocket);
  s.syslogSocket = -1;
  s.datagramLimit = 0;
  s.destination = destination;
  s.syslogPath = systemLogSocket;
}

void setMinimumLogType(LogType type) {
  state().minimum.store(static_cast<int>(type));
}

ScopedLogCapture::ScopedLogCapture() : state_(std::make_unique<State>()) {
  std::lock_guard<std::mutex> guard(state().mutex);
  previous_ = state().capture;
  state().capture = this;
}

ScopedLogCapture::~ScopedLogCapture() {
  std::lock_guard<std::mutex> guard(state().mutex);
  // Captures normally end in reverse order; unlink wherever this one sits.
  if (state().capture == this) {
    state().capture = previous_;
  } else {
    for (ScopedLogCapture* c = state().capture; c; c = c->previous_) {
      if (c->previous_ == this) {
        c->previous_ = previous_;
        break;
      }
    }
  }
}

std::vector<LogLine> ScopedLogCapture::lines() const {
  std::lock_guard<std::mutex> guard(state().mutex);
  return state_->lines;
}

std::vector<std::string> ScopedLogCapture::messages() const {
  std::lock_guard<std::mutex> guard(state().mutex);
  std::vector<std::string> out;
  for (const LogLine& line : state_->lines)
    out.push_back(line.message);
  return out;
}

std::size_t ScopedLogCapture::count(std::string_view text) const {
  std::lock_guard<std::mutex> guard(state().mutex);
  std::size_t n = 0;
  for (const LogLine& line : state_->lines) {
    if (line.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

void ScopedLogCapture::clear() {
  std::lock_guard<std::mutex> guard(state().mutex);
  state_->lines.clear();
}

}  // namespace platform
