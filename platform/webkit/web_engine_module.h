// The web engine as a module of the host (platform/core/loadable_module.h): the real engine
// (WebKitGTK, platform/webkit_gtk) is a shared library beside the host, loaded when the first
// web view is made or the default data store is first asked for website data or cookies, rather
// than at start. Until then the host holds a factory and a website-data backend that stand in
// for the module's; on first use they load it and hand over to the engine's own. When the module
// cannot be loaded or the engine cannot start, the host says so once and web views run on the
// simulated engine (web_view.h), as they do without a display. Main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/webkit/web_engine.h"
#include "platform/webkit/website_data_store.h"

namespace platform::webkit {

inline constexpr const char* kWebEngineModuleFileName = "lumora-webkit-gtk.so";
inline constexpr const char* kWebEngineModuleEntryName = "lumora_web_engine_module_start";

// What the module's entry answers.
struct WebEngineModuleStart {
  std::shared_ptr<WebEngineFactory> factory;        // none when the engine cannot run here
  std::shared_ptr<WebsiteDataBackend> websiteData;  // the default data store's, with the factory
  std::string notice;                               // logged once the engine is in use
  std::string reason;                               // why not, when there is no factory
};
// The module's entry: extern "C" void lumora_web_engine_module_start(WebEngineModuleStart&).
using WebEngineModuleEntry = void (*)(WebEngineModuleStart&);

// The product host's choice at start-up, made without loading anything: where neither DISPLAY
// nor WAYLAND_DISPLAY names a display, keeps the simulated engine and records why
// (simulatedEngineReason, which the web view plugin's warning names when it registers);
// otherwise installs the stand-in factory and the default data store's stand-in backend, which
// load `fileName` (in platform::moduleDirectory()) on first use. Main thread, before plugin
// registration.
void installWebEngineModuleWhereDisplayed(std::string fileName = kWebEngineModuleFileName);

// The display the engine shows its windows on went away (its server ended or the connection to
// it broke: a logout, a restarted display server, a dropped remote display); `display` names it.
// Nothing can be shown any more, and the toolkit would end the process on the spot: the engine
// keeps it alive and reports the loss once through here, from a main-loop task of its own, so
// that the host ends the orderly way. The handler is the host's (none: the loss is only logged
// by the engine). Main thread.
using DisplayLostHandler = std::function<void(const std::string& display)>;
void setDisplayLostHandler(DisplayLostHandler handler);
void reportDisplayLost(const std::string& display);

}  // namespace platform::webkit
