// Loaded into a console test's program (LD_PRELOAD): poll() says standard error has room for
// output whatever it holds, as a writer that polls finds when another writer sharing the pipe
// takes the room between its poll and its write. Every other descriptor is polled as usual.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <cstddef>

namespace {

bool asksForRoomOnStandardError(const pollfd& entry) {
  return entry.fd == STDERR_FILENO && (entry.events & POLLOUT) != 0;
}

}  // namespace

extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
  using Poll = int (*)(pollfd*, nfds_t, int);
  static const Poll real = reinterpret_cast<Poll>(::dlsym(RTLD_NEXT, "poll"));
  bool room = false;
  for (nfds_t i = 0; i < count; ++i)
    room = room || asksForRoomOnStandardError(fds[i]);
  int ready = real(fds, count, room ? 0 : timeout);
  if (!room || ready < 0) return ready;
  ready = 0;
  for (nfds_t i = 0; i < count; ++i) {
    if (asksForRoomOnStandardError(fds[i])) fds[i].revents |= POLLOUT;
    if (fds[i].revents != 0) ++ready;
  }
  return ready;
}

// The same for a program built with fortified calls.
extern "C" int __poll_chk(pollfd* fds, nfds_t count, int timeout, std::size_t) {
  return poll(fds, count, timeout);
}
