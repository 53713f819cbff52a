#include "platform/log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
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

// Whether the calling thread holds the log's lock (how many times: a lock it takes again is a
// bug), and whether it is the console's own thread. A thread that crashes in either case waits
// for no line, since none can go out while it sits in its handler. Initial-exec thread-locals of
// the program, read without a call, as a signal handler may.
thread_local int tLogLockHeld __attribute__((tls_model("initial-exec"))) = 0;
thread_local bool tConsoleThread __attribute__((tls_model("initial-exec"))) = false;

// The log's lock, which knows its holder. The condition variables that wait with it release it
// through unlock(), so a thread waiting for the console does not count as its holder.
class LogMutex {
 public:
  void lock() {
    mutex_.lock();
    ++tLogLockHeld;
  }
  void unlock() {
    --tLogLockHeld;
    mutex_.unlock();
  }

 private:
  std::mutex mutex_;
};

// What a crash handler reads of the console, without the lock: the id of the newest line queued,
// the id up to which every line has been written or dealt with (refused, given up), whether the
// console's thread runs, and whether a finish gave up on the console. Written with the lock held.
struct CrashView {
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> settled{0};
  std::atomic<bool> writerRunning{false};
  std::atomic<bool> givenUp{false};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);
constinit CrashView gCrashView;

// Why lines were not written, as the line that counts them says it.
enum class Unwritten : std::uint8_t { BacklogFull, Refused, ExitBound };
constexpr std::size_t kUnwrittenReasons = 3;

// One line for the console, or a note of how many lines it did not take.
struct ConsoleLine {
  std::string text;
  std::uint64_t id = 0;  // in the order lines were queued
  // A note counts `reports` lines not written for `why`: their count is unsaid while it waits.
  bool note = false;
  Unwritten why = Unwritten::ExitBound;
  std::uint64_t reports = 0;
  // A line that goes ahead of the others (a failed check's, an exit's count of what it lost).
  bool urgent = false;
  // The exit already told the system log that this line (or, for a note, its count) did not go
  // out in time: should it fail later, it is not counted again.
  bool told = false;
};

// The console (standard error) never holds a thread but its own: whoever logs queues the line,
// and the console's thread alone writes, in batches of whole lines, while no lock is held. Lines
// beyond a bounded backlog are dropped and counted, and so are lines write(2) refused; the count
// is said in their place once the console takes output again, or at the end.
struct Console {
  // The console's thread: a line is queued.
  std::unique_ptr<std::condition_variable_any> wake =
      std::make_unique<std::condition_variable_any>();
  // A batch was written, or given up on.
  std::unique_ptr<std::condition_variable_any> progress =
      std::make_unique<std::condition_variable_any>();
  // Made before each fork for the child, which takes them in place of the parent's: a child of a
  // process with other threads must neither allocate nor free before it execs (another thread may
  // have held an allocator's lock at the fork), and a new condition variable allocates.
  std::unique_ptr<std::condition_variable_any> childWake;
  std::unique_ptr<std::condition_variable_any> childProgress;
  // What the child swaps its queue with, empty in the parent: the parent's lines are left behind
  // in it, unfreed, until the child forks in turn.
  std::deque<ConsoleLine> childPending;
  std::deque<ConsoleLine> pending;  // not yet handed to write(2); urgent lines at the front
  std::size_t pendingBytes = 0;
  std::vector<ConsoleLine> inFlight;  // the batch the console's thread is writing
  std::uint64_t lastId = 0;
  // The urgent lines standard error has not taken yet, as the system log is told them when a
  // finish's deadline comes first: by id, each told once.
  struct Urgent {
    std::uint64_t id = 0;
    LogType type = LogType::Error;
    std::string text;  // "subsystem category: message"
  };
  std::vector<Urgent> urgentUnwritten;
  bool writerRunning = false;
  // Lines not written (dropped, refused, given up on) whose count no line has said yet.
  std::uint64_t unsaid[kUnwrittenReasons] = {};
  int refusal = 0;  // what write(2) said when standard error last refused a line
  // Set once a finish gave up on the console: the end of the process then only counts what is
  // left, without a wait of its own (the exit's bound is spent).
  bool finished = false;
  // The deadline the process's ending set for the console, which the exit handler's wait keeps.
  std::optional<std::chrono::steady_clock::time_point> endBy;
  std::vector<LogFeeder> feeders;
};

// The most a batch holds when it holds more than one line, where a reader paces standard error (a
// pipe, a socket, a terminal): a pipe takes this much in one write, whole, and a failed check's
// line waits for no more than one batch, however slowly it is read.
constexpr std::size_t kConsoleChunk = PIPE_BUF;
// The same for a regular file, which takes a batch as fast as its page cache: large pieces, since
// a write costs about as much for a few lines as for many, and pieces of a pipe's size fall behind
// a burst and fill the backlog. At most IOV_MAX lines a write.
constexpr std::size_t kConsoleFileChunk = std::size_t{256} << 10;
// The most the backlog holds: a megabyte is many seconds of a busy log on a slow terminal.
constexpr std::size_t kConsoleBacklogBytes = std::size_t{1} << 20;
// What a console that takes output at once is given at a finish whose deadline has passed.
constexpr auto kConsoleFinishFloor = std::chrono::milliseconds(100);
// What a finish keeps at its end for the note of the lines it gave up on.
constexpr auto kConsoleNoteTime = std::chrono::seconds(1);

struct LogState {
  LogMutex mutex;  // guards everything below; never held while writing to the console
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
// -1, with errno set, when nothing listens there or it takes no connection now. Non-blocking: a
// system log that stops reading (its queue full, or for a stream its backlog of connections)
// refuses the connection or the line at once (EAGAIN) instead of holding the thread that logs,
// and with it the log's lock and every other thread that logs.
int connectSystemLog(const std::string& path, bool* stream) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
// (too long, its queue full or no buffer space for now: EAGAIN, ENOBUFS).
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

// Sends all of `data` on a stream, as far as it takes it without waiting; 0, else the error, and
// `*begun` says whether part of it went.
int sendAll(int fd, const char* data, std::size_t size, bool* begun) {
  *begun = false;
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    *begun = true;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return 0;
}

// Sends one datagram, without waiting for room; a line longer than the socket takes (EMSGSIZE) is
// cut to what it takes, learnt from its send buffer and then by halving. 0, else the error.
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
      sent = ::send(s.syslogSocket, payload->data(), payload->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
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
// why: a system log that does not read fast enough refuses it, EAGAIN, rather than hold the
// thread), Gone when the log cannot be reached (errno says why). Called with the lock held; waits
// for nothing.
Delivery sendToSystemLog(LogState& s, const std::string& line) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (s.syslogSocket < 0) {
      s.syslogSocket = connectSystemLog(s.syslogPath, &s.syslogStream);
      s.datagramLimit = 0;
      if (s.syslogSocket < 0) return systemLogGone(errno) ? Delivery::Gone : Delivery::NotTaken;
    }
    // A stream reader takes the terminating NUL as the end of the line.
    bool begun = false;
    const int error = s.syslogStream
                          ? sendAll(s.syslogSocket, line.c_str(), line.size() + 1, &begun)
                          : sendDatagram(s, line);
    if (error == 0) return Delivery::Sent;
    // A stream that failed part-way may hold half a line: the next line starts on a new
    // connection. One that took none of it, and a datagram socket that refused one line, are
    // still good for the next.
    if (begun || systemLogGone(error)) {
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
std::string unwrittenText(std::uint64_t count, const std::string& why) {
  return std::to_string(count) + (count == 1 ? " log line was" : " log lines were") +
         " not written: " + why;
}

// Why lines were not written, in the words of the line that counts them. Called with the lock
// held.
std::string unwrittenWhy(const Console& c, Unwritten reason) {
  switch (reason) {
  case Unwritten::BacklogFull:
    return "standard error took output too slowly and its backlog was full";
  case Unwritten::Refused:
    return "standard error refused them (" +
           std::error_code(c.refusal, std::generic_category()).message() + ")";
  case Unwritten::ExitBound:
    break;
  }
  return "standard error did not take them within the exit bound";
}

std::size_t index(Unwritten reason) {
  return static_cast<std::size_t>(reason);
}

std::uint64_t unsaidTotal(const Console& c) {
  std::uint64_t total = 0;
  for (const std::uint64_t count : c.unsaid)
    total += count;
  return total;
}

// What kind of file standard error is now (S_IFREG, S_IFIFO, ...), from what the kernel holds
// already: a plain fstat may ask the file system (a network or user-space one) and wait for its
// answer. None when it cannot tell.
std::optional<mode_t> standardErrorType() {
  struct statx info {};
  if (::statx(STDERR_FILENO, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &info) != 0 ||
      (info.stx_mask & STATX_TYPE) == 0)
    return std::nullopt;
  return static_cast<mode_t>(info.stx_mode & S_IFMT);
}

// Writes as much of `parts` (whole lines, in order) to standard error as it takes, a write for
// as many of them as it holds, waiting while it takes nothing: only the console's thread calls it.
// A write that took some of them goes on from the byte where it stopped. The bytes it took; fewer
// than all when it refused the rest, the error then in `*error`.
std::size_t writeToConsole(std::vector<iovec>& parts, int* error) {
  std::size_t written = 0;
  std::size_t next = 0;  // the first part not written whole
  for (;;) {
    while (next < parts.size() && parts[next].iov_len == 0)
      ++next;
    if (next == parts.size()) return written;
    const ssize_t n =
        ::writev(STDERR_FILENO, parts.data() + next,
                 static_cast<int>(std::min<std::size_t>(parts.size() - next, IOV_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Someone sharing the descriptor made it non-blocking: wait for room as a blocking
        // write would.
        pollfd ready{STDERR_FILENO, POLLOUT, 0};
        ::poll(&ready, 1, -1);
        continue;
      }
      *error = errno;
      return written;
    }
    written += static_cast<std::size_t>(n);
    for (std::size_t took = static_cast<std::size_t>(n); took > 0;) {
      iovec& part = parts[next];
      const std::size_t step = std::min(took, part.iov_len);
      part.iov_base = static_cast<char*>(part.iov_base) + step;
      part.iov_len -= step;
      took -= step;
      if (part.iov_len == 0) ++next;
    }
  }
}

// Every line up to this id has been written or dealt with: the oldest line still queued or being
// written is the next. Urgent lines stand first in the queue, and behind them ids only grow.
std::uint64_t settledUpTo(const Console& c) {
  std::uint64_t oldest = c.lastId + 1;
  for (const ConsoleLine& line : c.inFlight)
    oldest = std::min(oldest, line.id);
  for (const ConsoleLine& line : c.pending) {
    oldest = std::min(oldest, line.id);
    if (!line.urgent) break;
  }
  return oldest - 1;
}

// Tells a crash handler how far the console has come. Called with the lock held.
void publishSettled(const Console& c) {
  gCrashView.settled.store(settledUpTo(c), std::memory_order_release);
}

void runConsoleWriter(LogState& s) {
  // A console whose reader went away fails the write (EPIPE) instead of ending the process,
  // whatever the process does with the signal: here it stays blocked, pending on this thread.
  sigset_t brokenPipe;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
  tConsoleThread = true;
  Console& c = s.console;
  std::vector<iovec> parts;
  std::unique_lock<LogMutex> lock(s.mutex);
  for (;;) {
    c.wake->wait(lock, [&] { return !c.pending.empty(); });
    // Whole lines, as many as fit a chunk of what standard error is now (a longer line goes
    // alone). The parts point into the lines' own text, which stays put while it is written: only
    // this thread adds lines to the batch or takes them out.
    const std::size_t chunk =
        standardErrorType() == std::optional<mode_t>(S_IFREG) ? kConsoleFileChunk : kConsoleChunk;
    std::size_t batch = 0;
    while (!c.pending.empty() && c.inFlight.size() < IOV_MAX &&
           (c.inFlight.empty() || batch + c.pending.front().text.size() <= chunk)) {
      batch += c.pending.front().text.size();
      c.pendingBytes -= c.pending.front().text.size();
      c.inFlight.push_back(std::move(c.pending.front()));
      c.pending.pop_front();
    }
    parts.clear();
    for (ConsoleLine& line : c.inFlight)
      parts.push_back({line.text.data(), line.text.size()});
    lock.unlock();
    int error = 0;
    const std::size_t taken = writeToConsole(parts, &error);
    lock.lock();
    std::size_t end = 0;
    for (const ConsoleLine& line : c.inFlight) {
      end += line.text.size();
      if (end <= taken) {
        if (line.urgent)
          std::erase_if(c.urgentUnwritten,
                        [&](const Console::Urgent& urgent) { return urgent.id == line.id; });
        continue;
      }
      // Refused (a line cut short among them): counted, a note's count back with the others of
      // its kind.
      if (line.told) continue;
      if (line.note) {
        c.unsaid[index(line.why)] += line.reports;
      } else {
        ++c.unsaid[index(Unwritten::Refused)];
      }
    }
    if (taken < batch) c.refusal = error;
    c.inFlight.clear();
    publishSettled(c);
    c.progress->notify_all();
  }
}

// Only the forking thread goes on in a child: the console's thread is gone there, and the lines
// it had not written are the parent's to write, as are the feeders' queues. The lock is held
// across fork, so the child finds the console in a settled state. The child neither allocates nor
// frees (what it needs is made here, before the fork): it is left with the parent's containers'
// memory, which it never uses, rather than risk an allocator another thread held.
void lockBeforeFork() {
  // Without memory for them (no exception may leave a fork handler) the child makes its own, as
  // it can.
  std::unique_ptr<std::condition_variable_any> wake(new (std::nothrow) std::condition_variable_any);
  std::unique_ptr<std::condition_variable_any> progress(new (std::nothrow)
                                                            std::condition_variable_any);
  state().mutex.lock();
  Console& c = state().console;
  if (!c.childWake) c.childWake = std::move(wake);
  if (!c.childProgress) c.childProgress = std::move(progress);
  c.childPending.clear();
}
void unlockInParent() {
  state().mutex.unlock();
}
void resetInChild() {
  Console& c = state().console;
  // The parent's condition variables (a thread of the parent may have been waiting) are left as
  // they are, unfreed.
  (void)c.wake.release();
  (void)c.progress.release();
  c.wake = c.childWake ? std::move(c.childWake) : std::make_unique<std::condition_variable_any>();
  c.progress = c.childProgress ? std::move(c.childProgress)
                               : std::make_unique<std::condition_variable_any>();
  c.pending.swap(c.childPending);
  c.pendingBytes = 0;
  new (&c.inFlight) std::vector<ConsoleLine>;
  c.writerRunning = false;
  for (std::uint64_t& count : c.unsaid)
    count = 0;
  new (&c.urgentUnwritten) std::vector<Console::Urgent>;
  c.finished = false;
  c.endBy.reset();
  new (&c.feeders) std::vector<LogFeeder>;
  gCrashView.writerRunning = false;
  gCrashView.givenUp = false;
  publishSettled(c);
  state().mutex.unlock();
}

// The end of a process that returns from main or calls exit().
void endAtExit() {
  endConsoleOutput();
}

// MARK: - A process that crashes or aborts

// The signals that end a process for a fault of its own. The default action of each ends it at
// once, the console's thread with it, and the lines it had not written yet would go unsaid: the
// very lines that tell why.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// What each signal did before the log's handler took it, kept once, before that handler is in
// place (gCrashHandlersReady publishes them to the threads that crash).
struct sigaction gPreviousActions[NSIG];
std::atomic<bool> gCrashHandlersReady{false};
std::atomic<std::terminate_handler> gPreviousTerminate{nullptr};

// Waits, within kConsoleEndBound, until the console's thread has written the lines queued so far.
// Async-signal-safe: atomics, clock_gettime and nanosleep only. It waits for nothing where nothing
// can go out: on the console's own thread, on a thread that holds the log's lock (the console's
// thread needs it for its next batch), with no console thread, or once a finish gave up on it.
void letQueuedLinesOut() {
  if (tConsoleThread || tLogLockHeld > 0) return;
  if (!gCrashView.writerRunning.load(std::memory_order_acquire) ||
      gCrashView.givenUp.load(std::memory_order_acquire))
    return;
  const std::uint64_t queued = gCrashView.queued.load(std::memory_order_acquire);
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const auto bound = std::chrono::nanoseconds(kConsoleEndBound).count();
  while (gCrashView.settled.load(std::memory_order_acquire) < queued) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long waited =
        (now.tv_sec - start.tv_sec) * 1'000'000'000LL + (now.tv_nsec - start.tv_nsec);
    if (waited >= bound) return;
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

// The log's handler of a crash signal: the lines queued go out first, then the signal acts as it
// did before. A handler that was there before (a sanitizer's, the program's own) is given the
// signal as it came; the default ends the process by the same signal: a fault comes again when the
// instruction that caused it runs again on return, and a signal that was sent or raised, blocked
// while its handler runs, is raised again and acts once the handler returns.
void onCrashSignal(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  if (!gCrashHandlersReady.load(std::memory_order_acquire)) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    errno = savedErrno;
    return;
  }
  letQueuedLinesOut();
  const struct sigaction& previous = gPreviousActions[signal];
  ::sigaction(signal, &previous, nullptr);
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction) previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
  } else {
    const bool faultComesAgain =
        info && info->si_code > 0 &&
        (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL);
    if (!faultComesAgain) ::raise(signal);
  }
  errno = savedErrno;
}

void finishAtCrash();

// std::terminate (an exception that escaped, among others) ends the process through abort(): the
// lines queued, those on their way through a feeder too, go out first within kConsoleEndBound,
// as at a crash signal and before a failed check's abort, and the count of any it could not
// write after them. Then the handler that was there before (the default says which exception
// escaped, and aborts).
[[noreturn]] void onTerminate() {
  if (!tConsoleThread && tLogLockHeld == 0) {
    try {
      finishAtCrash();
    } catch (...) {
      // Ending all the same.
    }
  }
  if (const std::terminate_handler previous = gPreviousTerminate.load()) previous();
  std::abort();
}

// Puts the log's handlers of a crash in place of what each signal did (a signal the process
// ignores is left alone), and its terminate handler before the one there was. On the alternate
// signal stack where a thread has one: an overflowed stack has no room for a handler.
void handleCrashes() {
  bool taken[std::size(kCrashSignals)] = {};
  for (std::size_t i = 0; i < std::size(kCrashSignals); ++i) {
    struct sigaction& previous = gPreviousActions[kCrashSignals[i]];
    taken[i] = ::sigaction(kCrashSignals[i], nullptr, &previous) == 0 &&
               ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_IGN);
  }
  gCrashHandlersReady.store(true, std::memory_order_release);
  for (std::size_t i = 0; i < std::size(kCrashSignals); ++i) {
    if (!taken[i]) continue;
    struct sigaction action {};
    action.sa_sigaction = onCrashSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    ::sigaction(kCrashSignals[i], &action, nullptr);
  }
  gPreviousTerminate.store(std::set_terminate(onTerminate));
}

// Makes the console's part of fork and of the process's end known, once the process has lines
// on their way to it (a child made by fork has them too).
void handleForkAndExit() {
  static const bool forkHandled =
      ::pthread_atfork(lockBeforeFork, unlockInParent, resetInChild) == 0;
  static const bool exitHandled = std::atexit(endAtExit) == 0;
  static const bool crashHandled = (handleCrashes(), true);
  (void)forkHandled;
  (void)exitHandled;
  (void)crashHandled;
}

// Starts the console's thread on first use and wakes it. Called with the lock held.
void wakeConsoleWriter(LogState& s) {
  Console& c = s.console;
  if (!c.writerRunning) {
    handleForkAndExit();
    try {
      std::thread(runConsoleWriter, std::ref(s)).detach();
      c.writerRunning = true;
      gCrashView.writerRunning.store(true, std::memory_order_release);
    } catch (const std::system_error&) {
      // No thread to be had now: the lines wait, and the next line tries again.
    }
  }
  c.wake->notify_one();
}

// Puts `line` in the queue with the next id: at the back, or, for an urgent line, ahead of every
// line but the urgent ones before it. Called with the lock held.
std::uint64_t pushConsoleLine(Console& c, ConsoleLine line) {
  line.id = ++c.lastId;
  gCrashView.queued.store(c.lastId, std::memory_order_release);
  c.pendingBytes += line.text.size();
  if (line.urgent) {
    auto at = c.pending.begin();
    while (at != c.pending.end() && at->urgent)
      ++at;
    c.pending.insert(at, std::move(line));
  } else {
    c.pending.push_back(std::move(line));
  }
  return c.lastId;
}

// The lines that say the counts not said yet (for `reasons`), which they take over. Called with
// the lock held.
std::vector<ConsoleLine> takeNotes(Console& c, std::initializer_list<Unwritten> reasons) {
  std::vector<ConsoleLine> notes;
  for (const Unwritten reason : reasons) {
    std::uint64_t& count = c.unsaid[index(reason)];
    if (count == 0) continue;
    ConsoleLine note;
    note.text = consoleText(LogType::Error, kPlatformSubsystem, "console",
                            unwrittenText(count, unwrittenWhy(c, reason)));
    note.note = true;
    note.why = reason;
    note.reports = std::exchange(count, 0);
    notes.push_back(std::move(note));
  }
  return notes;
}

// Writes `text` to standard error from the thread that logs it, when standard error takes it
// without waiting, as the kernel itself vouches: a pipe or a device that is not a terminal,
// written with RWF_NOWAIT (a pipe takes a line of at most PIPE_BUF bytes whole or not at all, and
// says EAGAIN rather than wait for room, whoever else writes to it), or a socket, sent to with
// MSG_DONTWAIT. A check for room and a write after it would not do: another writer on a shared
// pipe can take the room in between. A regular file always goes to the console's thread: a file
// system that stops taking writes (frozen, a hung network or user-space mount) holds a write there
// before the kernel looks at RWF_NOWAIT. So does a terminal, whose output the console's thread
// alone writes. The bytes it took, all or part, -1 when it refused them (`*error` says why), or
// nullopt when it would have had to wait or cannot tell. A refused pipe raises no SIGPIPE. Called
// with the lock held, and only while nothing waits for the console, so the line keeps its place.
std::optional<ssize_t> writeAtOnce(const std::string& text, int* error) {
  if (text.size() > kConsoleChunk) return std::nullopt;
  const std::optional<mode_t> type = standardErrorType();
  if (!type) return std::nullopt;
  ssize_t n = -1;
  if (S_ISSOCK(*type)) {
    n = ::send(STDERR_FILENO, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } else if (S_ISFIFO(*type) || (S_ISCHR(*type) && !::isatty(STDERR_FILENO))) {
    // A reader that went away fails the write (EPIPE); the signal it raises is held and taken
    // back, unless one was already pending.
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &brokenPipe, &before);
    sigset_t pending;
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    iovec part{const_cast<char*>(text.data()), text.size()};
    n = ::pwritev2(STDERR_FILENO, &part, 1, -1, RWF_NOWAIT);
    const int saved = errno;
    if (n < 0 && saved == EPIPE && !wasPending) {
      const timespec none{0, 0};
      ::sigtimedwait(&brokenPipe, nullptr, &none);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = saved;
    // A device that does not promise to take output without waiting (or a kernel that knows no
    // such promise) refuses the flag: its line goes as any other.
    if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
  *error = errno;
  return -1;
}

// Hands `line` to the console's thread, starting it on first use, behind the notes of the lines
// dropped or refused before it; when nothing waits for the console and standard error takes the
// line at once, the thread that logs writes it itself (writeAtOnce). Its id, or 0 when it was
// dropped because the backlog was full (an urgent line never is). Called with the lock held.
std::uint64_t queueConsoleLine(LogState& s, ConsoleLine line) {
  Console& c = s.console;
  if (!line.urgent && c.pending.empty() && c.inFlight.empty() && unsaidTotal(c) == 0) {
    handleForkAndExit();
    int error = 0;
    if (const std::optional<ssize_t> taken = writeAtOnce(line.text, &error)) {
      if (*taken < 0) {
        ++c.unsaid[index(Unwritten::Refused)];
        c.refusal = error;
      }
      if (*taken < 0 || static_cast<std::size_t>(*taken) == line.text.size()) {
        line.id = ++c.lastId;
        gCrashView.queued.store(c.lastId, std::memory_order_release);
        publishSettled(c);
        c.progress->notify_all();
        return c.lastId;
      }
      // The rest of a line the socket took in part goes as any other.
      line.text.erase(0, static_cast<std::size_t>(*taken));
    }
  }
  if (!line.urgent) {
    std::size_t bytes = line.text.size();
    std::vector<ConsoleLine> notes = takeNotes(c, {Unwritten::BacklogFull, Unwritten::Refused});
    for (const ConsoleLine& note : notes)
      bytes += note.text.size();
    if (!c.pending.empty() && c.pendingBytes + bytes > kConsoleBacklogBytes) {
      for (const ConsoleLine& note : notes)
        c.unsaid[index(note.why)] += note.reports;
      ++c.unsaid[index(Unwritten::BacklogFull)];
      return 0;
    }
    for (ConsoleLine& note : notes)
      pushConsoleLine(c, std::move(note));
  }
  const std::uint64_t id = pushConsoleLine(c, std::move(line));
  wakeConsoleWriter(s);
  return id;
}

// Whether `lines` hold one with an id up to `last`.
template <typename Lines> bool holdsUpTo(const Lines& lines, std::uint64_t last) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const ConsoleLine& line) { return line.id <= last; });
}

// Sends one line to the system log at `path` without waiting for it (neither the connection nor
// the send waits for a system log that does not read): the last word of a process whose console
// is stuck or gone. False when it could not go.
bool tellSystemLog(const std::string& path, const std::string& text,
                   LogType type = LogType::Error) {
  bool stream = false;
  const int fd = connectSystemLog(path, &stream);
  if (fd < 0) return false;
  const std::string line = systemLogLine(type, text);
  const ssize_t sent =
      ::send(fd, line.c_str(), line.size() + (stream ? 1 : 0), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
  return sent == static_cast<ssize_t>(line.size() + (stream ? 1 : 0));
}

// Queues `message` ahead of every line still waiting for the console but the urgent ones before
// it; should standard error not take it by a finish's deadline, that finish tells the system log.
// Called with the lock held.
void queueUrgentLine(LogState& s, LogType type, const std::string& subsystem,
                     const std::string& category, std::string_view message) {
  ConsoleLine line;
  line.text = consoleText(type, subsystem, category, message);
  line.urgent = true;
  const std::uint64_t id = queueConsoleLine(s, std::move(line));
  s.console.urgentUnwritten.push_back(
      {id, type, subsystem + " " + category + ": " + std::string(message)});
}

// A failed check's line, written before the abort that follows it: ahead of every line still
// waiting for the console, and waited for, with the rest, within kConsoleEndBound. When standard
// error takes not even that line, the system log gets it.
void writeBeforeAbort(const Log& log, const std::string& message) {
  LogState& s = state();
  bool queued = false;
  {
    std::unique_lock<LogMutex> lock(s.mutex);
    if (!s.capture && s.destination == LogDestination::Stderr) {
      queueUrgentLine(s, LogType::Fault, log.subsystem(), log.category(), message);
      queued = true;
    }
  }
  // Recorded by a capture, or sent to the system log as usual.
  if (!queued) log.fault(message);
  finishAtCrash();
}

// Failures of the platform layer itself land in the log like any other line.
const bool kSinksInstalled = [] {
  setAssertionSink([](const AssertionFailure& failure) {
    const LogPtr log = Log::cached(kPlatformSubsystem, "assertion");
    const std::string message =
        failure.file + ":" + std::to_string(failure.line) + ": " + failure.message;
    if (failure.fatal) {
      writeBeforeAbort(*log, message);
    } else {
      log->fault(message);
    }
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
  std::lock_guard<LogMutex> guard(s.mutex);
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
  send(type, message, false);
}

void Log::errorAhead(std::string_view message) const {
  send(LogType::Error, message, true);
}

void Log::send(LogType type, std::string_view message, bool ahead) const {
  if (!isEnabled(type)) return;
  LogState& s = state();
  std::lock_guard<LogMutex> guard(s.mutex);
  if (s.capture) {
    s.capture->state_->lines.push_back(
        LogLine{subsystem_, category_, type, std::string(message), ahead});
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
    ConsoleLine notice;
    if (delivery == Delivery::NotTaken) {
      const std::string reason = std::error_code(error, std::generic_category()).message();
      notice.text = "lumora[" + pid + "]: the system log (" + s.syslogPath +
                    ") did not take a line: " + reason + "; that line goes to standard error\n";
    } else {
      notice.text = "lumora[" + pid + "]: the system log (" + s.syslogPath +
                    ") cannot be reached: " + goneReason(error, s.syslogPath) +
                    "; the log goes to standard error\n";
      s.destination = LogDestination::Stderr;
    }
    // A line that goes ahead takes its notice along.
    notice.urgent = ahead;
    queueConsoleLine(s, std::move(notice));
  }
  if (ahead) {
    queueUrgentLine(s, type, subsystem_, category_, message);
    return;
  }
  ConsoleLine line;
  line.text = consoleText(type, subsystem_, category_, message);
  queueConsoleLine(s, std::move(line));
}

namespace {

bool finishConsole(std::optional<std::chrono::steady_clock::time_point> linesBy,
                   std::chrono::steady_clock::time_point deadline) {
  LogState& s = state();
  Console& c = s.console;
  // The lines still on their way through a queue of their own come first, by the same deadline
  // (the lines' own, when they have one). A console that takes output at once gets what is queued
  // even when the bound is spent; one the exit gave up on already does not.
  std::vector<LogFeeder> feeders;
  {
    std::lock_guard<LogMutex> guard(s.mutex);
    feeders = c.feeders;
    if (!c.finished)
      deadline = std::max(deadline, std::chrono::steady_clock::now() + kConsoleFinishFloor);
  }
  std::uint64_t givenUp = 0;
  for (const LogFeeder& feeder : feeders) {
    try {
      givenUp += feeder(linesBy ? std::min(*linesBy, deadline) : deadline);
    } catch (...) {
      // A feeder that fails hands on nothing more; the others and the console still finish.
    }
  }
  std::unique_lock<LogMutex> lock(s.mutex);
  c.unsaid[index(Unwritten::ExitBound)] += givenUp;
  std::uint64_t last = c.lastId;
  const auto outstanding = [&] {
    return holdsUpTo(c.pending, last) || holdsUpTo(c.inFlight, last);
  };
  // The urgent lines up to `last` that standard error has not taken (refused, or still waiting
  // at the deadline) go to the system log, each once.
  const auto tellUrgentLines = [&] {
    std::vector<Console::Urgent> urgent;
    std::erase_if(c.urgentUnwritten, [&](Console::Urgent& line) {
      if (line.id > last) return false;
      urgent.push_back(std::move(line));
      return true;
    });
    if (urgent.empty()) return;
    const std::string path = s.syslogPath;
    lock.unlock();
    for (const Console::Urgent& line : urgent)
      tellSystemLog(path, line.text, line.type);
    lock.lock();
  };
  if (!outstanding() && unsaidTotal(c) == 0) {
    tellUrgentLines();
    return true;
  }
  const bool nothingLost = unsaidTotal(c) == 0;
  lock.unlock();
  LUMORA_CHECK_MAY_BLOCK("console output at exit");
  lock.lock();
  // The counts not said yet go out too, behind what is queued.
  for (ConsoleLine& note :
       takeNotes(c, {Unwritten::BacklogFull, Unwritten::Refused, Unwritten::ExitBound}))
    pushConsoleLine(c, std::move(note));
  wakeConsoleWriter(s);
  last = c.lastId;
  // The note of what was not written needs a moment of its own at the end: the last second, or
  // the last half of what is left when that is less (unless the lines have a deadline of their
  // own, a crash's).
  if (!linesBy) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    linesBy = deadline - std::min<std::chrono::steady_clock::duration>(kConsoleNoteTime, left / 2);
  }
  c.progress->wait_until(lock, std::min(*linesBy, deadline), [&] { return !outstanding(); });
  if (!outstanding() && unsaidTotal(c) == 0) {
    tellUrgentLines();
    return nothingLost;
  }
  if (outstanding()) {
    // Given up: what is still queued is not written, and one note for each reason says how many
    // in its place. The batch being written, if any, may still go out before the notes, and so
    // may the urgent lines, which keep their place at the front.
    std::deque<ConsoleLine> kept;
    for (ConsoleLine& line : c.pending) {
      if (line.urgent && !line.note) {
        kept.push_back(std::move(line));
        continue;
      }
      if (line.told) continue;
      if (line.note) {
        c.unsaid[index(line.why)] += line.reports;
      } else {
        ++c.unsaid[index(Unwritten::ExitBound)];
      }
    }
    c.pending = std::move(kept);
    c.pendingBytes = 0;
    for (const ConsoleLine& line : c.pending)
      c.pendingBytes += line.text.size();
    c.finished = true;
    gCrashView.givenUp.store(true, std::memory_order_release);
    publishSettled(c);
  }
  for (ConsoleLine& note :
       takeNotes(c, {Unwritten::BacklogFull, Unwritten::Refused, Unwritten::ExitBound}))
    pushConsoleLine(c, std::move(note));
  wakeConsoleWriter(s);
  last = c.lastId;
  c.progress->wait_until(lock, deadline, [&] { return !outstanding(); });
  // What standard error did not take after all: counts it refused since (the notes' among them),
  // the notes still waiting, and, while they wait, the lines still being written. The system log
  // is told; a note that goes out later still prints, but no count is said twice.
  // An urgent line still waiting is told as it stands, in place of a count.
  std::uint64_t tell[kUnwrittenReasons] = {};
  for (std::size_t reason = 0; reason < kUnwrittenReasons; ++reason)
    tell[reason] = std::exchange(c.unsaid[reason], 0);
  const auto toldAsItStands = [&](const ConsoleLine& line) {
    return line.urgent && line.id <= last &&
           std::any_of(c.urgentUnwritten.begin(), c.urgentUnwritten.end(),
                       [&](const Console::Urgent& urgent) { return urgent.id == line.id; });
  };
  for (ConsoleLine& line : c.pending) {
    if (line.note && !line.told) {
      tell[index(line.why)] += line.reports;
      line.told = true;
    }
    if (toldAsItStands(line)) line.told = true;
  }
  for (ConsoleLine& line : c.inFlight) {
    if (line.told || line.id > last) continue;
    if (!toldAsItStands(line))
      tell[index(line.note ? line.why : Unwritten::ExitBound)] += line.note ? line.reports : 1;
    line.told = true;
  }
  std::vector<std::string> said;
  for (const Unwritten reason :
       {Unwritten::BacklogFull, Unwritten::Refused, Unwritten::ExitBound}) {
    if (tell[index(reason)] != 0)
      said.push_back(kPlatformSubsystem +
                     " console: " + unwrittenText(tell[index(reason)], unwrittenWhy(c, reason)));
  }
  tellUrgentLines();
  const std::string path = s.syslogPath;
  lock.unlock();
  // The console cannot say it: the system log is the one place left.
  for (const std::string& text : said)
    tellSystemLog(path, text);
  return false;
}

// A crash's finish (a failed check's abort, std::terminate): the lines get kConsoleEndBound, as
// at a crash signal, and the count of those standard error did not take goes out after it. A
// console the exit gave up on already is not waited for again: what is left is counted at once.
void finishAtCrash() {
  bool finished = false;
  {
    std::lock_guard<LogMutex> guard(state().mutex);
    finished = state().console.finished;
  }
  AllowMainLoopWait allowed(MainLoopWait::ExitDrain);
  const auto now = std::chrono::steady_clock::now();
  if (finished) {
    finishConsole(std::nullopt, now);
  } else {
    finishConsole(now + kConsoleEndBound, now + kConsoleEndBound + kConsoleNoteTime);
  }
}

}  // namespace

bool finishConsoleOutput(std::chrono::steady_clock::time_point deadline) {
  return finishConsole(std::nullopt, deadline);
}

void endConsoleOutput() {
  bool finished = false;
  std::optional<std::chrono::steady_clock::time_point> endBy;
  {
    std::lock_guard<LogMutex> guard(state().mutex);
    finished = state().console.finished;
    endBy = state().console.endBy;
  }
  AllowMainLoopWait allowed(MainLoopWait::ExitDrain);
  const auto now = std::chrono::steady_clock::now();
  auto deadline = finished ? now : now + kConsoleEndBound;
  if (endBy) deadline = std::min(deadline, *endBy);
  finishConsoleOutput(deadline);
}

void setConsoleEndDeadline(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard<LogMutex> guard(state().mutex);
  state().console.endBy = deadline;
}

void addLogFeeder(LogFeeder flush) {
  std::lock_guard<LogMutex> guard(state().mutex);
  handleForkAndExit();
  state().console.feeders.push_back(std::move(flush));
}

void printToConsole(std::string text) {
  LogState& s = state();
  std::lock_guard<LogMutex> guard(s.mutex);
  ConsoleLine line;
  line.text = std::move(text);
  queueConsoleLine(s, std::move(line));
}

void ignoreBrokenPipes() {
  struct sigaction action {};
  action.sa_handler = +[](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &action, nullptr);
}

void setLogDestination(LogDestination destination, const std::string& systemLogSocket) {
  LogState& s = state();
  std::lock_guard<LogMutex> guard(s.mutex);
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
  std::lock_guard<LogMutex> guard(state().mutex);
  previous_ = state().capture;
  state().capture = this;
}

ScopedLogCapture::~ScopedLogCapture() {
  std::lock_guard<LogMutex> guard(state().mutex);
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
  std::lock_guard<LogMutex> guard(state().mutex);
  return state_->lines;
}

std::vector<std::string> ScopedLogCapture::messages() const {
  std::lock_guard<LogMutex> guard(state().mutex);
  std::vector<std::string> out;
  for (const LogLine& line : state_->lines)
    out.push_back(line.message);
  return out;
}

std::size_t ScopedLogCapture::count(std::string_view text) const {
  std::lock_guard<LogMutex> guard(state().mutex);
  std::size_t n = 0;
  for (const LogLine& line : state_->lines) {
    if (line.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

void ScopedLogCapture::clear() {
  std::lock_guard<LogMutex> guard(state().mutex);
  state_->lines.clear();
}

}  // namespace platform
