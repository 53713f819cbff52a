// The floor the host's start-up is measured against (host_startup_bench): a process that does
// only what the host must do before an application can reach it. It takes the host's
// "--engine-socket PATH", opens and listens on that Unix socket, prints the host's log line
// "listening on PATH" to standard error and then waits until it is stopped (SIGTERM).
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string path;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--engine-socket") == 0) path = argv[i + 1];
  }
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "usage: %s --engine-socket PATH\n", argv[0]);
    return 2;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0) {
    std::perror("socket");
    return 1;
  }
  std::fprintf(stderr, "lumora[%d] <notice> com.lumora.engine engine: listening on %s\n",
               static_cast<int>(::getpid()), path.c_str());
  std::fflush(stderr);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int signal = 0;
  sigwait(&stop, &signal);
  ::unlink(path.c_str());
  return 0;
}
