/*
 * Answers the calls that arrive on the "window_manager" channel by driving one WindowManager, and
 * sends that manager's events back over the same channel. A call is first compared with
 * "ensureInitialized", which binds the host window; the rest are looked up in a static table of
 * small functions that act on the manager or query its state and return the reply. Before a row
 * runs, needsWindow decides whether a bound window is required, so the guarded rows may
 * dereference mainWindow() unchecked. Argument errors thrown by the manager become error replies,
 * and other exceptions pass through.
 */
#include "plugins/window_manager/window_manager_plugin.h"

#include <string_view>
#include <unordered_map>

#include "platform/appkit/application.h"
#include "platform/core/exception.h"

namespace window_manager {

using platform::Value;

namespace {

using Args = WindowManager::Args;
// One row of the method table: the effect and the reply.
using Row = Value (*)(WindowManager&, const Args&);

// Rows that need no bound window.
bool needsWindow(std::string_view method) {
  // The list names the exceptions, and a name absent from it counts as needing a window. A new row
  // is therefore guarded by default, and forgetting to list it costs only a "no-window" reply
  // before binding. Listing a row that dereferences mainWindow() would let it run on a null
  // window.
  static const std::string_view kWindowless[] = {"ensureInitialized",
                                                 "waitUntilReadyToShow",
                                                 "destroy",
                                                 "isPreventClose",
                                                 "setPreventClose",
                                                 "isMaximizable",
                                                 "setMaximizable",
                                                 "isDockable",
                                                 "isDocked",
                                                 "dock",
                                                 "undock",
                                                 "isSkipTaskbar",
                                                 "setSkipTaskbar",
                                                 "setBadgeLabel",
                                                 "setProgressBar"};
  for (auto name : kWindowless) {
    if (name == method) return false;
  }
  return true;
}

}  // namespace

// The manager is created here without a window, so windowless calls work before
// "ensureInitialized" and act on the same object that is bound later.
WindowManagerPlugin::WindowManagerPlugin(flutter::PluginRegistrarPtr registrar,
                                         std::shared_ptr<flutter::MethodChannel> channel)
    : registrar_(std::move(registrar)), channel_(std::move(channel)),
      windowManager_(std::make_shared<WindowManager>()) {}

void WindowManagerPlugin::registerWith(const flutter::PluginRegistrarPtr& registrar) {
  auto messenger = registrar->messenger();
  auto channel = flutter::MethodChannel::methodChannelWithName("window_manager", messenger);
  auto plugin = std::make_shared<WindowManagerPlugin>(registrar, channel);
  // The plugin and the registrar get the same channel: calls come in on it and events go out on
  // it. No reference to the plugin is kept here after the return.
  registrar->addMethodCallDelegate(plugin, channel);
}

// Repeated calls return true early and keep the first window and callback, even if the view has
// since moved to another window. A failed attempt leaves inited_ false and the manager untouched,
// so the application may try again once the view sits in a window.
bool WindowManagerPlugin::ensureInitialized() {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  if (inited_) return true;
  auto view = registrar_->view();
  auto window = view ? view->window() : nullptr;
  if (!window) return false;
  windowManager_->setMainWindow(window);
  // The callback must not keep the plugin alive: the engine's channel owns it.
  std::weak_ptr<flutter::MethodChannel> channel = channel_;
  // The weak reference is locked for each event, so an event raised after the channel is gone is
  // dropped quietly. The lambda captures no plugin pointer, which matters because windowManager()
  // hands out shared ownership and the manager can outlive the plugin.
  windowManager_->onEvent = [channel](const std::string& name) {
    if (auto c = channel.lock()) c->invokeMethod("onEvent", Value::map({{"eventName", name}}));
  };
  inited_ = true;
  return true;
}

// Every path that returns normally calls result exactly once, which is why each early answer
// returns at once. When an operation throws something other than an invalid-argument exception,
// that exception leaves this method with no reply given here.
void WindowManagerPlugin::handleMethodCall(const flutter::MethodCall& call,
                                           flutter::MethodResult result) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  const std::string& method = call.method;
  // A call without a map, such as one with null arguments, is treated as having an empty one. A
  // setter that needs a key then reports it as missing, which gives "invalid-arguments" instead of
  // a failed conversion.
  static const WindowManager::Args kEmpty;
  const WindowManager::Args& callArguments =
      call.arguments.isMap() ? call.arguments.asMap() : kEmpty;
  WindowManager& manager = *windowManager_;

  // Handled outside the table because it changes the plugin's own state, while a row receives only
  // the manager and the arguments.
  if (method == "ensureInitialized") {
    if (!ensureInitialized()) {
      return result(flutter::Error::errorWithCode(
          "no-window", "ensureInitialized: the engine has no view in a window"));
    }
    return result(true);
  }

  // Built once, on the first call to get this far. The keys are views of string literals, which
  // live for the whole program; a key made from a temporary string would dangle. The lambdas
  // capture nothing, which is what lets them convert to the plain function pointer Row. A setter's
  // reply of true means only that the operation returned without throwing.
  static const std::unordered_map<std::string_view, Row> rows = {
      {"waitUntilReadyToShow", [](WindowManager&, const Args&) -> Value { return Value(true); }},
      {"getId", [](WindowManager& wm, const Args&) -> Value { return Value(wm.getId()); }},
      {"setAsFrameless",
       [](WindowManager& wm, const Args&) {
         wm.setAsFrameless();
         return Value(true);
       }},
      {"destroy",
       [](WindowManager& wm, const Args&) {
         wm.destroy();
         return Value(true);
       }},
      {"close",
       [](WindowManager& wm, const Args&) {
         wm.close();
         return Value(true);
       }},
      {"isPreventClose",
       [](WindowManager& wm, const Args&) -> Value { return Value(wm.isPreventClose()); }},
      {"setPreventClose",
       [](WindowManager& wm, const Args& args) {
         wm.setPreventClose(args);
         return Value(true);
       }},
      {"focus",
       [](WindowManager& wm, const Args&) {
         wm.focus();
         return Value(true);
       }},
      {"blur",
       [](WindowManager& wm, const Args&) {
         wm.blur();
         return Value(true);
       }},
      {"isFocused",
       [](WindowManager& wm, const Args&) -> Value {
         return Value(wm.mainWindow()->isKeyWindow());
       }},
      {"show",
       [](WindowManager& wm, const Args&) {
         wm.show();
         return Value(true);
       }},
      {"hide",
       [](WindowManager& wm, const Args&) {
         wm.hide();
         return Value(true);
       }},
      {"isVisible",
       [](WindowManager& wm, const Args&) -> Value { return Value(wm.mainWindow()->isVisible()); }},
      {"isMaximized",
       [](WindowManager& wm, const Args&) -> Value { return Value(wm.mainWindow()->isZoomed()); }},
      {"maximize",
       [](WindowManager& wm, const Args&) {
         wm.maximize();
         return Value(true);
       }},
      {"unmaximize",
       [](WindowManager& wm, const Args&) {
         wm.unmaximize();
         return Value(true);
       }},
      {"isMinimized",
       [](WindowManager& wm, const Args&) -> Value {
         return Value(wm.mainWindow()->isMiniaturized());
       }},
      {"isMaximizable",
       [](WindowManager& wm, const Args&) -> Value { return Value(wm.isMaximizable()); }},
      {"setMaximizable",
       [](WindowManager& wm, const Args& args) {
         wm.setIsMaximizable(args);
         return Value(true);
       }},
      {"minimize",
       [](WindowManager& wm, const Args&) {
         wm.minimize();
         return Value(true);
       }},
      {"restore",
       [](WindowManager& wm, const Args&) {
         wm.restore();
         return Value(true);
       }},
      {"isDockable", [](WindowManager&, const Args&) -> Value { return Value(false); }},
      {"isDocked", [](WindowManager&, const Args&) -> Value { return Value(std::int64_t{0}); }},
      {"dock", [](WindowManager&, const Args&) -> Value { return Value(true); }},
      {"undock", [](WindowManager&, const Args&) -> Value { return Value(true); }},
      {"isFullScreen",
       [](WindowManager& wm, const Args&) -> Value {
         // The comparison turns the masked bits into a boolean; without it the reply would carry
         // the bit's numeric value. The other style mask questions below follow the same pattern.
         return Value((wm.mainWindow()->styleMask() & platform::WindowStyleMaskFullScreen) != 0);
       }},
      {"setFullScreen",
       [](WindowManager& wm, const Args& args) {
         wm.setFullScreen(args);
         return Value(true);
       }},
      {"setAspectRatio",
       [](WindowManager& wm, const Args& args) {
         wm.setAspectRatio(args);
         return Value(true);
       }},
      {"setBackgroundColor",
       [](WindowManager& wm, const Args& args) {
         wm.setBackgroundColor(args);
         return Value(true);
       }},
      {"getBounds", [](WindowManager& wm, const Args&) -> Value { return wm.getBounds(); }},
      {"setBounds",
       [](WindowManager& wm, const Args& args) {
         wm.setBounds(args);
         return Value(true);
       }},
      {"setMinimumSize",
       [](WindowManager& wm, const Args& args) {
         wm.setMinimumSize(args);
         return Value(true);
       }},
      {"setMaximumSize",
       [](WindowManager& wm, const Args& args) {
         wm.setMaximumSize(args);
         return Value(true);
       }},
      {"isResizable",
       [](WindowManager& wm, const Args&) -> Value {
         return Value((wm.mainWindow()->styleMask() & platform::WindowStyleMaskResizable) != 0);
       }},
      {"setResizable",
       [](WindowManager& wm, const Args& args) {
         wm.setResizable(args);
         return Value(true);
       }},
      {"isMovable",
       [](WindowManager& wm, const Args&) -> Value { return Value(wm.mainWindow()->isMovable()); }},
      {"setMovable",
       [](WindowManager& wm, const Args& args) {
         wm.setMovable(args);
         return Value(true);
       }},
      {"isMinimizable",
       [](WindowManager& wm, const Args&) -> Value {
         return Value((wm.mainWindow()->styleMask() & platform::WindowStyleMaskMiniaturizable) !=
                      0);
       }},
      {"setMinimizable",
       [](WindowManager& wm, const Args& args) {
         wm.setMinimizable(args);
         return Value(true);
       }},
      {"isClosable",
       [](WindowManager& wm, const Args&) -> Value {
         return Value((wm.mainWindow()->styleMask() & platform::WindowStyleMaskClosable) != 0);
       }},
      {"setClosable",
       [](WindowManager& wm, const Args& args) {
         wm.setClosable(args);
         return Value(true);
       }},
      {"isAlwaysOnTop",
       [](WindowManager& wm, const Args&) -> Value {
         // This is equality with the floating level, so a window at another level, even a higher
         // one, answers false.
         return Value(wm.mainWindow()->level() == platform::kFloatingWindowLevel);
       }},
      {"setAlwaysOnTop",
       [](WindowManager& wm, const Args& args) {
         wm.setAlwaysOnTop(args);
         return Value(true);
       }},
      {"getTitle", [](WindowManager& wm, const Args&) -> Value { return Value(wm.getTitle()); }},
      {"setTitle",
       [](WindowManager& wm, const Args& args) {
         wm.setTitle(args);
         return Value(true);
       }},
      {"setTitleBarStyle",
       [](WindowManager& wm, const Args& args) {
         wm.setTitleBarStyle(args);
         return Value(true);
       }},
      {"getTitleBarHeight",
       [](WindowManager& wm, const Args&) -> Value { return Value(wm.getTitleBarHeight()); }},
      {"isSkipTaskbar",
       [](WindowManager&, const Args&) -> Value {
         // Asks the application, not the manager: an app with the accessory policy has no Dock
         // icon. The policy belongs to the whole process, which is why this row needs no window.
         return Value(platform::Application::shared().activationPolicy() ==
                      platform::ActivationPolicy::Accessory);
       }},
      {"setSkipTaskbar",
       [](WindowManager& wm, const Args& args) {
         wm.setSkipTaskbar(args);
         return Value(true);
       }},
      {"setBadgeLabel",
       [](WindowManager& wm, const Args& args) {
         wm.setBadgeLabel(args);
         return Value(true);
       }},
      {"setProgressBar",
       [](WindowManager& wm, const Args& args) {
         wm.setProgressBar(args);
         return Value(true);
       }},
      {"isVisibleOnAllWorkspaces",
       [](WindowManager& wm, const Args&) -> Value {
         return Value((wm.mainWindow()->collectionBehavior() &
                       platform::WindowCollectionBehaviorCanJoinAllSpaces) != 0);
       }},
      {"setVisibleOnAllWorkspaces",
       [](WindowManager& wm, const Args& args) {
         wm.setVisibleOnAllWorkspaces(args);
         return Value(true);
       }},
      {"hasShadow",
       [](WindowManager& wm, const Args&) -> Value { return Value(wm.mainWindow()->hasShadow()); }},
      {"setHasShadow",
       [](WindowManager& wm, const Args& args) {
         wm.setHasShadow(args);
         return Value(true);
       }},
      {"getOpacity",
       [](WindowManager& wm, const Args&) -> Value { return Value(wm.getOpacity()); }},
      {"setOpacity",
       [](WindowManager& wm, const Args& args) {
         wm.setOpacity(args);
         return Value(true);
       }},
      {"setBrightness",
       [](WindowManager& wm, const Args& args) {
         wm.setBrightness(args);
         return Value(true);
       }},
      {"setIgnoreMouseEvents",
       [](WindowManager& wm, const Args& args) {
         wm.setIgnoreMouseEvents(args);
         return Value(true);
       }},
      {"startDragging",
       [](WindowManager& wm, const Args&) {
         wm.startDragging();
         return Value(true);
       }},
  };

  // The lookup comes before the window check. needsWindow returns true for names it does not know,
  // so in the other order an unknown method called before binding would be answered "no-window"
  // instead of "not implemented".
  auto row = rows.find(method);
  if (row == rows.end()) return result(flutter::MethodNotImplemented);
  // For example, "getTitle" before binding stops here, while "setBadgeLabel" goes on to the
  // manager.
  if (needsWindow(method) && !manager.mainWindow()) {
    return result(flutter::Error::errorWithCode(
        "no-window", method + ": no window is bound; call \"ensureInitialized\" first"));
  }
  // Declared outside the try so that the successful reply is sent after it. An exception raised by
  // result itself is then not mistaken for a bad argument and answered a second time.
  Value answer;
  try {
    answer = row->second(manager, callArguments);
  } catch (const platform::Exception& e) {
    // The operations refuse a missing or wrongly typed argument before changing anything.
    if (e.name() != platform::kInvalidArgumentException) throw;
    return result(flutter::Error::errorWithCode("invalid-arguments", method + ": " + e.reason()));
  }
  result(std::move(answer));
}

}  // namespace window_manager
