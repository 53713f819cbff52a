// The console: standard error, where the log's lines go unless the system log takes them.
//
// No thread but the console's own ever waits on it, whatever it is (a pipe, a terminal, a file, a
// socket, shared with other writers or processes). While no line waits for the console, a thread
// that logs writes its line itself when the kernel takes it without waiting: a pipe with room for
// the whole line (at most PIPE_BUF bytes, which a pipe takes whole or not at all) or a device that
// is not a terminal, written with RWF_NOWAIT, or a socket that takes it at once. Otherwise (a file
// among them, since a file system that stops taking writes holds any write to it) it hands its
// line, in order, to the console's thread (started then), which alone waits on standard error. That
// thread writes what waits, whole lines in order, many a write: up to PIPE_BUF where a reader paces
// standard error (a pipe, which takes that much whole, a socket, a terminal), so a line that goes
// ahead waits behind little; up to 256 KiB to a regular file, which takes them as fast as its page
// cache, so a file keeps up with a burst. When the console takes output too slowly, up to 1 MiB of
// lines waits for it; lines past that are dropped and counted, and as soon as it takes output again
// one line says how many, where they would have been: "<Error> com.lumora.platform console: N log
// lines were not written: standard error took output too slowly and its backlog was full". A
// console that refuses output (its reader went away: EPIPE; a terminal hung up) ends nothing: the
// console's thread keeps SIGPIPE blocked, the lines it refused are counted, and the count is said
// the same way ("... standard error refused them (Broken pipe)"), on the console should it take
// output again, else at the end in the system log.
//
// However the process ends (the exit's own finishConsoleOutput, a return from main or exit(), a
// failed check's abort in debug builds), the lines logged by then are written within a bound or
// counted and said: the log waits for them at exit by itself, up to kConsoleEndBound (or the
// deadline the ending set with setConsoleEndDeadline, when that comes first), and a failed
// check's own line goes ahead of every line still waiting, so it is out before the abort. So does
// a line written with Log::errorAhead (an exit's count of what it lost); when standard error has
// not taken such a line by a finish's deadline, the system log gets it.
//
// A process that crashes or aborts prints its lines too. From its first line for standard error,
// the log handles the signals of a fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP,
// SIGSYS: abort() among them) and std::terminate (an exception that escaped among its causes).
// The signal's handler waits, up to kConsoleEndBound, until the console's thread has written the
// lines queued when it came, then lets the signal act as before: the handler that was
// there before the log's (a sanitizer's, say) gets it, else the process ends by the same signal.
// The terminate handler, as a failed check does, gives the lines queued, those still on their way
// through a feeder included, the same kConsoleEndBound, then up to a second more for the count of
// those standard error did not take, and calls the handler that was there before. It does not
// hold for SIGKILL; for a signal or terminate handler the program puts in place of the log's later;
// for a crash in the console's own thread or in a thread holding the log's lock, which wait for
// nothing since no line can go out then; for the lines a feeder still holds at a crash signal; nor
// for a console that takes nothing within the bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// The bound of the console's last wait when the process ends without one of its own: a return
// from main or exit() (from the exit handler the log installs); and, for the lines themselves, of
// the wait at a crash (a fault, abort(), std::terminate, a failed check's abort).
inline constexpr std::chrono::milliseconds kConsoleEndBound{2000};

// The exit's last wait: until standard error has taken every line logged so far, or until
// `deadline` (a console that takes output at once is given a tenth of a second even when the
// deadline has passed). True when it took them all. When it did not, what is still queued is given
// up and one line, "<Error> com.lumora.platform console: N log lines were not written: standard
// error did not take them within the exit bound", goes out in its place within the deadline (one
// such line for each reason lines were not written); when standard error takes not even that, the
// count goes to the system log (the socket setLogDestination names, the usual one by default)
// without waiting. Lines logged later are still written while the process lives; at its end they
// are counted with whatever else is queued, without a wait of their own. Runs the log feeders
// first, by the same deadline. Any thread; a wait on the main loop needs its allowance.
bool finishConsoleOutput(std::chrono::steady_clock::time_point deadline);

// What the end of a process does: finishConsoleOutput by kConsoleEndBound from now, or by the
// deadline setConsoleEndDeadline set when that comes first, or at once (counting what is left)
// when an earlier finish already gave up on the console. The log runs it from an exit handler of
// its own; a process that leaves through _Exit calls it first.
void endConsoleOutput();

// The process's ending has a bound of its own: the console's wait at the end of the process ends
// by `deadline` too (the lines logged after the ending's finish, by work still running or by
// static destructors, are written by then or counted), rather than kConsoleEndBound past it.
void setConsoleEndDeadline(std::chrono::steady_clock::time_point deadline);

// A queue of lines on their way to the log (a logger's own queue): at every finish `flush` hands
// on what it holds by the deadline and returns how many lines it gave up instead (0 when none);
// those are counted with the lines standard error did not take. Feeders are never removed.
using LogFeeder = std::function<std::uint64_t(std::chrono::steady_clock::time_point deadline)>;
void addLogFeeder(LogFeeder flush);

// `text` on standard error as it stands (no head: a usage message, say), in order with the log's
// lines and through the console's thread like them.
void printToConsole(std::string text);

// Makes a reader that goes away (of a pipe, a socket or a terminal the process writes to) an
// error of the write that finds it gone (EPIPE) instead of the end of the process. The signal is
// caught by a handler that does nothing rather than ignored, so the programs the process starts
// get the default back when they are executed. The host and the project's tools call it first
// thing in main.
void ignoreBrokenPipes();

}  // namespace platform
