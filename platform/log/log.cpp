#include "platform/log/log.h"

#include <sys/socket.h>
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

// Sends one line to the system log, connecting first when needed and once more when the log went
// away (a restart); false, with errno set, when it cannot be reached. Called with the lock held.
bool sendToSystemLog(LogState& s, const std::string& line) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (s.syslogSocket < 0) {
      s.syslogSocket = connectSystemLog(s.syslogPath, &s.syslogStream);
      if (s.syslogSocket < 0) return false;
    }
    // A stream reader takes the terminating NUL as the end of the line.
    const std::size_t size = line.size() + (s.syslogStream ? 1 : 0);
    ssize_t sent;
    do {
      sent = ::send(s.syslogSocket, line.c_str(), size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(size)) return true;
    const int error = sent < 0 ? errno : EMSGSIZE;
    ::close(s.syslogSocket);
    s.syslogSocket = -1;
    errno = error;
  }
  return false;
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
    if (sendToSystemLog(s, systemLogLine(type, text))) return;
    // No line may be lost, errors least of all: with no system log to take them, the lines go to
    // standard error from now on, and the switch is said once.
    const std::string reason = std::error_code(errno, std::generic_category()).message();
    std::fprintf(stderr,
                 "lumora[%d]: the system log (%s) cannot be reached: %s; the log goes to "
                 "standard error\n",
                 static_cast<int>(getpid()), s.syslogPath.c_str(), reason.c_str());
    s.destination = LogDestination::Stderr;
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
