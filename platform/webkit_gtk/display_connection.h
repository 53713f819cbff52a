// The connection to the X display GTK draws on. When the display goes away (its server ended: a
// logout, a restarted display server, a dropped remote display), the toolkit's handler of a broken
// connection ends the process on the spot with status 1, and Xlib's would after it: no orderly
// ending, nothing flushed. The watch keeps the process alive instead and reports the loss once
// (platform/webkit/web_engine_module.h: reportDisplayLost), from a main-loop task, for the host
// to end the orderly way. X's headers stay in this file's source.
#pragma once

namespace platform::webkit {

// Watches GTK's default display when it is an X11 one (true then; false for any other, which
// keeps the toolkit's own handling). Once the connection has broken, calls on it fail at once
// (they read and write nothing): the toolkit, the engine and their destructors at exit may still
// make them. Main thread, once GTK has opened the display.
bool watchDisplayConnection();

}  // namespace platform::webkit
