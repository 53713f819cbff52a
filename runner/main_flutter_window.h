// The main window: embeds the engine's view controller and registers every plugin with it once
// the interface description has been loaded. The window owns the controller through its content
// view controller; the class keeps only whether the engine failed to start and (weakly) the
// engine of the last main window made, which the host shuts down at the end. Main thread.
#pragma once

#include <functional>

#include "platform/appkit/window.h"
#include "platform/engine/plugin_registrar.h"

namespace lumora {

class MainFlutterWindow : public platform::Window {
 public:
  MainFlutterWindow(platform::Rect contentRect, std::uint32_t styleMask,
                    platform::BackingStoreType backing, bool defer)
      : platform::Window(contentRect, styleMask, backing, defer) {}

  // Creates the view controller, installs it keeping the window's frame, registers the plugins
  // and then runs the base class's set-up. When the engine could not open its socket no plugin
  // is registered and engineFailedToStart() turns true.
  void awakeFromNib() override;
  static bool engineFailedToStart();
  // Shuts the engine of the last main window made down, if it still runs: the peer socket is
  // closed (its file removed) and every plugin's handlers are dropped. The host calls it once
  // the application has ended, so this holds whoever still keeps the window alive (a plugin
  // that bound it).
  static void shutDownEngine();

  // A test build's hook: registrations made right after the generated ones (empty in the host).
  static void setAdditionalRegistrant(std::function<void(flutter::PluginRegistry&)> registrant);
};

}  // namespace lumora
