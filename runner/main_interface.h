// The host's main interface description (the application delegate and one main window), where
// that window opens on screen, and the process main: it checks the command line, lets the
// libraries that announce themselves when loaded do so, loads the interface and runs the
// application, then closes the engine socket and lets queued measurement work finish.
#pragma once

#include "platform/appkit/application.h"
#include "platform/appkit/screen.h"

namespace lumora {

// The main window's content rectangle on `screen`: 1280x720 points, placed so that the whole
// window (title bar included) starts on the screen's visible frame, centred; smaller where that
// frame is. With no screen, 1280x720 at the origin.
platform::Rect mainWindowContentRect(const platform::Screen* screen);

platform::InterfaceDescription mainInterface();

// The process main, shared by the host and its test build: runs the application main with the
// main interface and returns its exit status.
int lumoraMain(int argc, char** argv);

}  // namespace lumora
