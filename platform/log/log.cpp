#include "platform/log/log.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/core/assertion.h"
#include "platform/dispatch/queue.h"

namespace platform {

struct ScopedLogCapture::State {
  std::vector<LogLine> lines;
};

namespace {

struct LogState {
  std::mutex mutex;  // guards everything below and serialises writes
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
  std::lock_guard<std::mutex> guard(s.mutex);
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
    if (delivery == Delivery::NotTaken) {
      const std::string reason = std::error_code(error, std::generic_category()).message();
      std::fprintf(stderr,
                   "lumora[%d]: the system log (%s) did not take a line: %s; that line goes to "
                   "standard error\n",
                   static_cast<int>(getpid()), s.syslogPath.c_str(), reason.c_str());
    } else {
      std::fprintf(stderr,
                   "lumora[%d]: the system log (%s) cannot be reached: %s; the log goes to "
                   "standard error\n",
                   static_cast<int>(getpid()), s.syslogPath.c_str(),
                   goneReason(error, s.syslogPath).c_str());
      s.destination = LogDestination::Stderr;
    }
  }
  std::fprintf(stderr, "lumora[%d] <%s> %s %s: %.*s\n", static_cast<int>(getpid()),
               logTypeName(type), subsystem_.c_str(), category_.c_str(),
               static_cast<int>(message.size()), message.data());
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
