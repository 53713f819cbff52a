// lumora-collector [--port N]: a loopback stand-in for the installations and measurement services
// that prints what the host sends. Point the host at it with
//   LUMORA_MEASUREMENT_URL=http://127.0.0.1:N LUMORA_INSTALLATIONS_URL=http://127.0.0.1:N
// SIGINT or SIGTERM ends it.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "measurement/messages/message_diagnostics.h"
#include "platform/log/console.h"
#include "tools/collector/collector.h"

namespace {

constexpr int kDefaultPort = 8790;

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
         "be opened, 2 for a wrong command line.\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Its output read by a program that quits early (`| head`) ends no work: writes fail instead.
  platform::ignoreBrokenPipes();
  int port = kDefaultPort;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << usage(argv[0]);
      return 0;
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

  // The server's threads inherit the blocked signals, so only sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // The message code's complaints about a body go to standard error, apart from the listing.
  setMessageDiagnosticSink(
      [](MessageLogChannel, const std::string& line) { std::cerr << line << std::endl; });

  lumora::collector::Collector collector(port, std::cout);
  if (collector.baseURL().empty()) {
    std::cerr << "lumora-collector: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::cout << "lumora-collector: listening on " << collector.baseURL() << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
