// A small program of the console tests: it logs as its first argument says, to a console (its
// standard error) the test made, and ends as the scenario says. The second argument names the
// socket that stands in for the system log. Each log line's text is "line N" plus padding, so the
// test can tell which were printed.
//   backlog-then-failed-check         300 lines of 1000 bytes, then a failed check (an abort in
//                                     debug builds; a line and a return from main otherwise)
//   logging-thread-then-failed-check  another thread logs long lines without end; then a failed
//                                     check
//   backlog-then-return               300 lines of 1000 bytes, then a return from main
//   backlog-then-exit                 300 lines of 1000 bytes, then exit(3) from another thread
//   lines-then-return                 100 short lines, then a return from main
//   backlog-then-return-by-a-deadline the ending's deadline set 0.5 s ahead, 300 lines of 1000
//                                     bytes, then a return from main; prints on standard output
//                                     when it returned (steady clock, nanoseconds)
//   one-line-then-read-input          one line, then "returned" on standard output once the call
//                                     that logged it returned; reads standard input until it
//                                     ends, then returns from main
//   backlog-then-fork                 300 lines of 1000 bytes, then a fork while they wait: the
//                                     child logs "the child's line" and ends with status 0 (71
//                                     when the fork's own handlers allocated or freed memory,
//                                     which a child of a process with other threads must not);
//                                     prints "child ended N" on standard output, then returns
// And 300 lines of 1000 bytes, then "the line before the end" ("logged" on standard output once
// it is), then an end by a fault, an abort or a terminate:
//   line-then-abort                   abort()
//   line-then-raise-segv              raise(SIGSEGV)
//   line-then-invalid-access          a write to a page that allows no access
//   line-then-terminate               std::terminate()
//   line-then-escaping-exception      an exception no one catches
//   own-handler-then-invalid-access   the write to the page, the program's own SIGSEGV handler in
//                                     place before the first line: it says what it was given and
//                                     exits with status 70
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/core/assertion.h"
#include "platform/log/console.h"
#include "platform/log/log.h"

namespace {

std::atomic<bool> otherStarted{false};

// Set in a child of fork from its first handler until fork returns there: the handlers run in
// between must not allocate (another thread may have held an allocator's lock at the fork).
std::atomic<bool> inForkChildHandlers{false};

[[noreturn]] void allocatedInForkChildHandlers() {
  static const char text[] = "memory allocated or freed by a fork handler in the child\n";
  (void)!::write(STDERR_FILENO, text, sizeof text - 1);
  ::_exit(71);
}

// A page that allows no access: a write to it is a real fault.
void* volatile forbiddenPage = nullptr;

void writeToForbiddenPage() {
  forbiddenPage = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (forbiddenPage == MAP_FAILED) std::_Exit(65);
  *static_cast<volatile int*>(forbiddenPage) = 1;
}

// The program's own handler: "own handler: signal 11, code 2, at the page\n", from what it was
// given (async-signal-safe: write(2) only).
void ownHandler(int signal, siginfo_t* info, void*) {
  char text[96];
  std::size_t size = 0;
  const auto put = [&](const char* part) {
    while (*part && size < sizeof text)
      text[size++] = *part++;
  };
  const auto putNumber = [&](int n) {
    char digits[12];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n > 0 && count < 12);
    while (count > 0 && size < sizeof text)
      text[size++] = digits[--count];
  };
  put("own handler: signal ");
  putNumber(signal);
  put(", code ");
  putNumber(info ? info->si_code : -1);
  put(info && info->si_addr == forbiddenPage ? ", at the page\n" : ", elsewhere\n");
  (void)!::write(STDERR_FILENO, text, size);
  ::_exit(70);
}

void logLines(const platform::Log& log, int count, std::size_t padding) {
  for (int n = 0; n < count; ++n)
    log.notice("line " + std::to_string(n) + " " + std::string(padding, 'p'));
}

}  // namespace

void* operator new(std::size_t size) {
  if (inForkChildHandlers) allocatedInForkChildHandlers();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
  if (memory && inForkChildHandlers) allocatedInForkChildHandlers();
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  operator delete(memory);
}

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const std::string scenario = argv[1];
  // First of the child's handlers: the log's own comes later, with its first line.
  ::pthread_atfork(nullptr, nullptr, [] { inForkChildHandlers = true; });
  platform::setLogDestination(platform::LogDestination::Stderr, argv[2]);
  const auto log = platform::Log::create("com.example.probe", "console");
  if (scenario == "backlog-then-failed-check") {
    logLines(*log, 300, 1000);
    platform::assertionFailure("probe.cpp", 7, "the probe's check failed");
    return 0;
  }
  if (scenario == "logging-thread-then-failed-check") {
    std::thread([] {
      const auto other = platform::Log::create("com.example.probe", "other");
      const std::string longLine(65536, 'o');
      for (;;) {
        other->notice(longLine);
        otherStarted = true;
      }
    }).detach();
    while (!otherStarted) {
    }
    platform::assertionFailure("probe.cpp", 7, "the probe's check failed");
    return 0;
  }
  if (scenario == "backlog-then-fork") {
    logLines(*log, 300, 1000);
    const pid_t child = ::fork();
    if (child == 0) {
      inForkChildHandlers = false;
      log->notice("the child's line");
      platform::finishConsoleOutput(std::chrono::steady_clock::now() + std::chrono::seconds(2));
      ::_exit(0);
    }
    int status = -1;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return 65;
    std::printf("child ended %d\n",
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    std::fflush(stdout);
    return 0;
  }
  if (scenario == "backlog-then-return") {
    logLines(*log, 300, 1000);
    return 0;
  }
  if (scenario == "backlog-then-exit") {
    logLines(*log, 300, 1000);
    std::thread([] { std::exit(3); }).join();
  }
  if (scenario == "backlog-then-return-by-a-deadline") {
    platform::setConsoleEndDeadline(std::chrono::steady_clock::now() +
                                    std::chrono::milliseconds(500));
    logLines(*log, 300, 1000);
    // When main returned, for the test to time the end from.
    std::printf("%lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch())
                                           .count()));
    std::fflush(stdout);
    return 0;
  }
  if (scenario == "one-line-then-read-input") {
    log->notice("the line logged while standard error is full");
    std::puts("returned");
    std::fflush(stdout);
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
  }
  if (scenario == "lines-then-return") {
    logLines(*log, 100, 0);
    return 0;
  }
  if (scenario == "own-handler-then-invalid-access") {
    struct sigaction action {};
    action.sa_sigaction = ownHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    ::sigaction(SIGSEGV, &action, nullptr);
    logLines(*log, 300, 1000);
    log->error("the line before the end");
    writeToForbiddenPage();
    return 0;
  }
  if (scenario.starts_with("line-then-")) {
    logLines(*log, 300, 1000);
    log->error("the line before the end");
    std::puts("logged");
    std::fflush(stdout);
  }
  if (scenario == "line-then-abort") std::abort();
  if (scenario == "line-then-raise-segv") ::raise(SIGSEGV);
  if (scenario == "line-then-invalid-access") writeToForbiddenPage();
  if (scenario == "line-then-terminate") std::terminate();
  if (scenario == "line-then-escaping-exception") throw std::runtime_error("nobody catches this");
  return 64;
}
