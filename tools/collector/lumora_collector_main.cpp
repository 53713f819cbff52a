// lumora-collector [--port N]: a loopback stand-in for the installations and measurement services
// that prints what the host sends. Point the host at it with
//   LUMORA_MEASUREMENT_URL=http://127.0.0.1:N LUMORA_INSTALLATIONS_URL=http://127.0.0.1:N
// SIGINT or SIGTERM ends it; so does a standard output that fails (its reader went away, as in
// `| head -1`, or a write error), with status 3.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "measurement/messages/message_diagnostics.h"
#include "platform/log/console.h"
#include "tools/collector/collector.h"

namespace {

constexpr int kDefaultPort = 8790;
// The exit status once standard output has failed.
constexpr int kOutputFailedStatus = 3;

std::string usage(const char* program) {
  return std::string("usage: ") + program +
         " [--port N]\n"
         "Listens on 127.0.0.1:N (default " +
         std::to_string(kDefaultPort) +
         ") for the host's installations, measurement configuration and upload requests,\n"
         "answers them, and prints one line per request; each uploaded bundle is printed with\n"
         "its events and user properties. Start the host with\n"
         "  LUMORA_MEASUREMENT_URL=http://127.0.0.1:N LUMORA_INSTALLATIONS_URL=http://127.0.0.1:N\n"
         "SIGINT (Ctrl-C) or SIGTERM ends it. Exit status: 0 when ended, 1 when the port cannot\n"
         "be opened, 2 for a wrong command line, 3 when standard output fails (its reader went\n"
         "away, as in `| head -1`, or a write error).\n";
}

// The end by a failed standard output: said on standard error unless its reader went away (no
// news to whoever ended it, as with a SIGPIPE).
int outputFailed(int error) {
  if (error != EPIPE) {
    std::cerr << "lumora-collector: cannot write standard output: " << std::strerror(error) << "\n";
  }
  return kOutputFailedStatus;
}

}  // namespace

int main(int argc, char** argv) {
  // Its output read by a program that quits early (`| head`) fails the next write instead of
  // ending the process by a signal: the collector ends with its own status.
  platform::ignoreBrokenPipes();
  int port = kDefaultPort;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      errno = 0;
      std::cout << usage(argv[0]) << std::flush;
      return std::cout ? 0 : outputFailed(errno ? errno : EIO);
    }
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (*argv[i] == '\0' || *end != '\0' || value < 1 || value > 65535) {
        std::cerr << "lumora-collector: --port takes a number from 1 to 65535\n";
        return 2;
      }
      port = static_cast<int>(value);
      continue;
    }
    std::cerr << "lumora-collector: unknown argument " << arg << "\n" << usage(argv[0]);
    return 2;
  }

  // The server's threads inherit the blocked signals, so only the descriptor below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const int signals = ::signalfd(-1, &stop, SFD_CLOEXEC);
  // A server thread whose line standard output refused wakes the wait through this pipe.
  int failed[2];
  if (signals < 0 || ::pipe2(failed, O_CLOEXEC) != 0) {
    std::cerr << "lumora-collector: cannot wait for signals: " << std::strerror(errno) << "\n";
    return 1;
  }
  std::atomic<int> outputError{0};

  // The message code's complaints about a body go to standard error, apart from the listing.
  setMessageDiagnosticSink(
      [](MessageLogChannel, const std::string& line) { std::cerr << line << std::endl; });

  lumora::collector::Collector collector(port, std::cout, [&](int error) {
    outputError = error;
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(failed[1], &byte, 1);
  });
  if (collector.baseURL().empty()) {
    std::cerr << "lumora-collector: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  errno = 0;
  std::cout << "lumora-collector: listening on " << collector.baseURL() << std::endl;
  if (!std::cout) return outputFailed(errno ? errno : EIO);
  // Standard output is watched too: a reader that goes away while no request comes shows as an
  // error there, and the collector ends then rather than at its next line, which may never come.
  bool watchOutput = true;
  while (true) {
    pollfd fds[3] = {{signals, POLLIN, 0}, {failed[0], POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    if (::poll(fds, watchOutput ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::cerr << "lumora-collector: cannot wait for signals: " << std::strerror(errno) << "\n";
      return 1;
    }
    if (fds[0].revents) return 0;
    if (fds[1].revents) return outputFailed(outputError);
    if (fds[2].revents & (POLLERR | POLLHUP)) return outputFailed(EPIPE);
    // Not a descriptor to watch (closed): its writes say how it fares.
    if (fds[2].revents & POLLNVAL) watchOutput = false;
  }
}
