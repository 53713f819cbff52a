// The console: standard error, where the log's lines go unless the system log takes them.
//
// It never holds a writer. No lock is held while it is written, and no thread waits on it but
// the log's own writer thread: a line goes out at once from the thread that logs it while the
// console is idle and has room for it (so it is out before, say, an abort that follows), and
// whatever the console does not take at once goes, in order, to the writer thread, which alone
// may sit in write(2). When the console takes output too slowly, up to 1 MiB of lines waits for
// it; lines past that are dropped and counted, and as soon as it takes output again one line says
// how many, where they would have been: "<Error> com.lumora.platform console: N log lines were
// not written: standard error took output too slowly and its backlog was full".
#pragma once

#include <chrono>

namespace platform {

// The exit's last wait: until standard error has taken every line written so far, or until
// `deadline`. True when it took them all. When it did not, what is still queued is given up and
// one line, "<Error> com.lumora.platform console: N log lines were not written: standard error
// did not take them within the exit bound", goes out in its place within the deadline; when
// standard error takes not even that, the count goes to the system log (the socket
// setLogDestination names, the usual one by default) without waiting.
bool finishConsoleOutput(std::chrono::steady_clock::time_point deadline);

}  // namespace platform
