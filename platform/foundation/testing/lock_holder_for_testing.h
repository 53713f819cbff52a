// Test helper: a neighbour process that holds the lock on a file or a folder, as another host on
// the state root would in the middle of its own write. It is a child of the test, holding the
// lock the way FileSystem::tryLock takes it (flock on its own opening), or, for a file, the way
// SQLite takes its locks (a POSIX record lock, kRecord: a read lock, which several holders may
// share, as SQLite's readers do), either at work (it
// sleeps, holding the lock, until told to let go or killed) or stopped (SIGSTOP), until it is
// resumed or the helper goes, which kills it. The child is a fork that never executes anything
// else: it shares what the test had open, so a lock the test holds itself stays held while it
// lives. Test-only; not thread-safe.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <string>

namespace platform {

class LockHolderForTesting {
 public:
  enum class State { kAtWork, kStopped };
  enum class Kind { kFlock, kRecord };

  // Takes the lock in the child before returning; `held()` is false when it could not.
  LockHolderForTesting(const std::string& path, State state, Kind kind = Kind::kFlock) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    // A socket pair rather than a pipe: the byte that lets the holder go is sent without a
    // SIGPIPE when the holder is gone already.
    int release[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, release) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    struct stat st {};
    const bool folder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here: the test process may have other threads.
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = folder ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY)
                            : ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      struct flock record {};
      record.l_type = F_RDLCK;
      record.l_whence = SEEK_SET;
      const bool locked = fd >= 0 && (kind == Kind::kRecord ? ::fcntl(fd, F_SETLKW, &record) == 0
                                                            : ::flock(fd, LOCK_EX) == 0);
      const char taken = locked ? 'y' : 'n';
      (void)!::write(ready[1], &taken, 1);
      if (taken != 'y') ::_exit(1);
      if (state == State::kStopped) ::raise(SIGSTOP);
      // Holds the lock until the test lets it go (writes, or closes its end) or kills it.
      char any;
      (void)!::read(release[0], &any, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    if (pid < 0) {
      ::close(ready[0]);
      return;
    }
    pid_ = pid;
    char taken = 'n';
    while (::read(ready[0], &taken, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    held_ = taken == 'y';
    if (held_ && state == State::kStopped) {
      // Stopped before the constructor returns: a waiter sees it stopped from its first look.
      int status = 0;
      held_ = ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
    }
  }

  ~LockHolderForTesting() { end(); }
  LockHolderForTesting(const LockHolderForTesting&) = delete;
  LockHolderForTesting& operator=(const LockHolderForTesting&) = delete;

  bool held() const { return held_; }
  pid_t pid() const { return pid_; }

  // A stopped holder goes on (still holding the lock, at work).
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  // The holder lets the lock go and ends (resumed first if it was stopped); waits for its end.
  void letGo() {
    if (release_ >= 0) {
      // A byte, not only the end of the pipe: a child forked later holds a copy of this end.
      const char go = 'g';
      (void)!::send(release_, &go, 1, MSG_NOSIGNAL);
      ::close(release_);
      release_ = -1;
    }
    resume();
    reap();
  }
  // The holder is killed, as a crash would end it; waits for its end.
  void end() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (release_ >= 0) {
      ::close(release_);
      release_ = -1;
    }
    reap();
  }

 private:
  void reap() {
    if (pid_ <= 0) return;
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    held_ = false;
  }

  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

}  // namespace platform
