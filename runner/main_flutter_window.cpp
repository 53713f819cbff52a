#include "runner/main_flutter_window.h"

#include "platform/dispatch/sequence_checker.h"
#include "platform/engine/view_controller.h"
#include "runner/generated_plugin_registrant.h"

namespace lumora {

namespace {

// The process-wide state below belongs to the main thread; each entry point checks it.
std::function<void(flutter::PluginRegistry&)>& additionalRegistrant() {
  static std::function<void(flutter::PluginRegistry&)> registrant;
  return registrant;
}

bool& engineFailed() {
  static bool failed = false;
  return failed;
}

std::weak_ptr<flutter::Engine>& lastEngine() {
  static std::weak_ptr<flutter::Engine> engine;
  return engine;
}

}  // namespace

void MainFlutterWindow::setAdditionalRegistrant(
    std::function<void(flutter::PluginRegistry&)> registrant) {
  LUMORA_CHECK_MAIN_THREAD();
  additionalRegistrant() = std::move(registrant);
}

bool MainFlutterWindow::engineFailedToStart() {
  LUMORA_CHECK_MAIN_THREAD();
  return engineFailed();
}

void MainFlutterWindow::shutDownEngine() {
  LUMORA_CHECK_MAIN_THREAD();
  if (auto engine = lastEngine().lock()) engine->shutDown();
  lastEngine().reset();
}

void MainFlutterWindow::awakeFromNib() {
  LUMORA_CHECK_MAIN_THREAD();
  auto controller = std::make_shared<flutter::ViewController>();
  platform::Rect windowFrame = frame();
  // Installing the controller resizes the window to the controller's view; the frame the
  // interface description gave is put back right after.
  setContentViewController(controller);
  lastEngine() = controller->engine();
  setFrame(windowFrame, true);
  if (!controller->engineStarted()) {
    // Nothing registers: the process is about to end without launching.
    engineFailed() = true;
    platform::Window::awakeFromNib();
    return;
  }
  RegisterGeneratedPlugins(*controller);
  if (additionalRegistrant()) additionalRegistrant()(*controller);
  platform::Window::awakeFromNib();
}

}  // namespace lumora
