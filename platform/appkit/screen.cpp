/*
 * Holds the simulated display layout and the pointer position in one process-wide state, and works
 * out which screen a rectangle or the key window is on. Lookups return pointers into the stored
 * layout, so a result must not be kept across setScreens. Replacing the layout stores it before
 * posting the notification, so observers already read the new screens.
 */
#include "platform/appkit/screen.h"

#include "platform/appkit/application.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/foundation/notification_center.h"

namespace platform {

namespace {

struct ServerState {
  std::vector<Screen> screens = Screen::defaultScreens();
  Point mouse{960, 540};
  // The layout and the pointer belong to the main thread, as the window server's do.
  SequenceChecker mainThread{SequenceChecker::kMainThread};
};

// Created on first use and never deleted, so it stays usable while other statics are destroyed at
// exit.
ServerState& state() {
  static ServerState* s = new ServerState();
  return *s;
}

}  // namespace

std::vector<Screen> Screen::defaultScreens() {
  Screen screen;
  screen.frame = Rect::make(0, 0, 1920, 1080);
  // The menu bar takes the top 25 points.
  screen.visibleFrame = Rect::make(0, 0, 1920, 1055);
  screen.number = 1;
  screen.localizedName = "Simulated Display";
  return {screen};
}

const std::vector<Screen>& Screen::screens() {
  LUMORA_CHECK_SEQUENCE(state().mainThread);
  return state().screens;
}

const Screen* Screen::screenForRect(const Rect& rect) {
  LUMORA_CHECK_SEQUENCE(state().mainThread);
  const Screen* best = nullptr;
  double bestArea = 0;
  for (const auto& screen : state().screens) {
    double area = screen.frame.intersectionArea(rect);
    // The strict comparison from zero leaves null for a rectangle that overlaps nothing, and lets
    // the earlier screen win a tie.
    if (area > bestArea) {
      bestArea = area;
      best = &screen;
    }
  }
  return best;
}

const Screen* Screen::mainScreen() {
  LUMORA_CHECK_SEQUENCE(state().mainThread);
  const auto& all = state().screens;
  if (all.empty()) return nullptr;
  if (auto key = Application::shared().keyWindow()) {
    // A key window lying off every screen falls through to the first screen.
    if (const Screen* screen = screenForRect(key->frame())) return screen;
  }
  return &all.front();
}

void Screen::setScreens(std::vector<Screen> screens) {
  LUMORA_CHECK_SEQUENCE(state().mainThread);
  state().screens = std::move(screens);
  NotificationCenter::defaultCenter().postNotificationName(
      kApplicationDidChangeScreenParametersNotification, &Application::shared());
}

Point mouseLocation() {
  LUMORA_CHECK_SEQUENCE(state().mainThread);
  return state().mouse;
}

void setMouseLocation(Point location) {
  LUMORA_CHECK_SEQUENCE(state().mainThread);
  state().mouse = location;
}

}  // namespace platform
