/*
 * Carries out operations on one controlled window from string-keyed arguments and reports that
 * window's changes as named events. The argument readers refuse bad values by throwing, and the
 * operations call them before touching the window, the dock tile or the application. The window
 * calls back through the delegate methods, which pass events to `onEvent` and answer close and
 * zoom requests from flags stored by earlier operations. Callers measure y downward from the top
 * of the first screen while window frames measure it upward, so the bounds operations convert.
 * setMainWindow must supply a window before any operation that uses one.
 */
#include "plugins/window_manager/window_manager.h"

#include <cmath>
#include <limits>

#include "platform/appkit/application.h"
#include "platform/appkit/screen.h"
#include "platform/core/exception.h"
#include "platform/dispatch/queue.h"

namespace window_manager {

using platform::Application;
using platform::Rect;
using platform::Size;
using platform::Value;

namespace {

// The pointer refers into `args` and is valid only while that map is unchanged. Null means the key
// is absent; a key holding a null value still returns a pointer, and the readers then refuse it by
// type.
const Value* find(const WindowManager::Args& args, const char* key) {
  auto it = args.find(Value(key));
  return it == args.end() ? nullptr : &it->second;
}

// A required argument is missing or of another type: refused before anything changes.
[[noreturn]] void refuseArgument(const char* key, const std::string& expected) {
  throw platform::Exception(platform::kInvalidArgumentException,
                            "argument \"" + std::string(key) + "\" must be " + expected,
                            {{Value("key"), Value(key)}});
}

}  // namespace

// Nothing is converted: a number or a string in place of a boolean is refused.
bool WindowManager::boolArg(const Args& args, const char* key) {
  const Value* v = find(args, key);
  if (!v || !v->isBool()) refuseArgument(key, "a boolean");
  return v->asBool();
}

double WindowManager::numberArg(const Args& args, const char* key) {
  const Value* v = find(args, key);
  // A whole number such as 1 may arrive as an integer, so both kinds are accepted. Integers beyond
  // 2^53 may be rounded by the conversion.
  if (v && v->isInt()) return static_cast<double>(v->asInt());
  // NaN and the infinities would end up in the window or the dock tile as they are.
  if (v && v->isDouble() && std::isfinite(v->asDouble())) return v->asDouble();
  // Reached for a missing key, another type, NaN or an infinity. The call never returns, which is
  // why the function can end without a return value.
  refuseArgument(key, "a finite number");
}

double WindowManager::frameNumberArg(const Args& args, const char* key) {
  // Sizes are kept in single precision, and a frame adds its origin, its size and the screen's
  // height: within single precision's range none of that can overflow to an infinity.
  const double kLimit = std::numeric_limits<float>::max();
  const Value* v = find(args, key);
  if (v && (v->isInt() || v->isDouble())) {
    // A 64-bit integer is at most about 9.2e18 in size, far below the limit, so only a double can
    // fail the range test.
    const double number = v->isInt() ? static_cast<double>(v->asInt()) : v->asDouble();
    if (std::fabs(number) <= kLimit) return number;  // NaN fails the comparison too
  }
  refuseArgument(key, "a finite number of at most 3.4e38 in size");
}

// A double is refused even when its value is whole, such as 255.0.
std::int64_t WindowManager::integerArg(const Args& args, const char* key) {
  const Value* v = find(args, key);
  if (!v || !v->isInt()) refuseArgument(key, "an integer");
  return v->asInt();
}

// The result refers to the string inside `args`, so it must not be kept longer than the map.
const std::string& WindowManager::stringArg(const Args& args, const char* key) {
  const Value* v = find(args, key);
  if (!v || !v->isString()) refuseArgument(key, "a string");
  return v->asString();
}

void WindowManager::setMainWindow(platform::WindowPtr window) {
  mainWindow_ = std::move(window);
  // shared_from_this requires this object to be owned by a shared_ptr already; otherwise it
  // throws. A null window is stored without setting a delegate.
  if (mainWindow_) mainWindow_->setDelegate(shared_from_this());
}

void WindowManager::emit(const char* name) {
  // Without a handler the event is dropped. The handler runs synchronously, inside the window's
  // delegate call.
  if (onEvent) onEvent(name);
}

double WindowManager::firstScreenHeight() {
  const auto& screens = platform::Screen::screens();
  // This height is what y coordinates are flipped against. With no screen it is 0, and getBounds
  // then reports y as the negated top edge of the frame.
  return screens.empty() ? 0 : screens.front().frame.size.height;
}

platform::ViewPtr WindowManager::titleBarContainer() const {
  // Each step of the walk can end in null, so callers must test the result before using it.
  auto button = mainWindow_->standardWindowButton(platform::WindowButton::Close);
  if (!button) return nullptr;
  auto parent = button->superview();
  return parent ? parent->superview() : nullptr;
}

void WindowManager::setStyleBit(std::uint32_t bit, bool on) {
  // Starts from the current mask so that the other style bits survive. Setting a bit that is
  // already set leaves the mask as it was.
  std::uint32_t mask = mainWindow_->styleMask();
  mainWindow_->setStyleMask(on ? (mask | bit) : (mask & ~bit));
}

// --- Simple operations.

std::int64_t WindowManager::getId() const {
  return mainWindow_->windowNumber();
}

void WindowManager::close() {
  // As in AppKit, performClose asks the delegate first, so windowShouldClose can still keep the
  // window open.
  mainWindow_->performClose();
}

void WindowManager::destroy() {
  // Ends the whole application, not just this window, and does not consult isPreventClose_ here.
  Application::shared().terminate();
}

void WindowManager::focus() {
  // Passing false does not force activation over another active application, whereas show passes
  // true.
  Application::shared().activateIgnoringOtherApps(false);
  mainWindow_->makeKeyAndOrderFront();
}

void WindowManager::blur() {
  mainWindow_->orderBack();
}

void WindowManager::maximize() {
  // zoom() toggles, so the state is tested first; otherwise a second maximize would shrink the
  // window again.
  if (!mainWindow_->isZoomed()) mainWindow_->zoom();
}

void WindowManager::unmaximize() {
  if (mainWindow_->isZoomed()) mainWindow_->zoom();
}

void WindowManager::minimize() {
  mainWindow_->miniaturize();
}

void WindowManager::restore() {
  mainWindow_->deminiaturize();
}

void WindowManager::setPreventClose(const Args& args) {
  // Only stored here; it takes effect when the window next asks windowShouldClose.
  isPreventClose_ = boolArg(args, "isPreventClose");
}

void WindowManager::setIsMaximizable(const Args& args) {
  // Changes nothing on the window itself; windowShouldZoom returns this value when a zoom is
  // requested.
  isMaximizable_ = boolArg(args, "isMaximizable");
}

void WindowManager::setResizable(const Args& args) {
  // The argument is read before setStyleBit runs, so a refused value leaves the mask untouched.
  // The next two operations work the same way.
  setStyleBit(platform::WindowStyleMaskResizable, boolArg(args, "isResizable"));
}

void WindowManager::setMinimizable(const Args& args) {
  setStyleBit(platform::WindowStyleMaskMiniaturizable, boolArg(args, "isMinimizable"));
}

void WindowManager::setClosable(const Args& args) {
  setStyleBit(platform::WindowStyleMaskClosable, boolArg(args, "isClosable"));
}

void WindowManager::setMovable(const Args& args) {
  mainWindow_->setMovable(boolArg(args, "isMovable"));
}

std::string WindowManager::getTitle() const {
  return mainWindow_->title();
}

void WindowManager::setTitle(const Args& args) {
  mainWindow_->setTitle(stringArg(args, "title"));
}

double WindowManager::getOpacity() const {
  return mainWindow_->alphaValue();
}

void WindowManager::setOpacity(const Args& args) {
  mainWindow_->setAlphaValue(numberArg(args, "opacity"));
}

void WindowManager::setHasShadow(const Args& args) {
  mainWindow_->setHasShadow(boolArg(args, "hasShadow"));
  // Makes the window recompute its shadow after the change.
  mainWindow_->invalidateShadow();
}

void WindowManager::setBadgeLabel(const Args& args) {
  Application::shared().dockTile().setBadgeLabel(stringArg(args, "label"));
}

void WindowManager::setSkipTaskbar(const Args& args) {
  // An accessory application has no dock icon and no menu bar. The policy applies to the whole
  // application, not to this window alone.
  Application::shared().setActivationPolicy(boolArg(args, "isSkipTaskbar")
                                                ? platform::ActivationPolicy::Accessory
                                                : platform::ActivationPolicy::Regular);
}

// --- Operations with an algorithm of their own.

void WindowManager::show() {
  // The window becomes visible at once, but raising it and activating the application wait for a
  // later turn of the main queue. The task holds its own pointer, so it still acts on this window
  // if another one is set meanwhile.
  mainWindow_->setIsVisible(true);
  platform::mainQueue()->async([window = mainWindow_] {
    window->makeKeyAndOrderFront();
    Application::shared().activateIgnoringOtherApps(true);
  });
}

void WindowManager::hide() {
  // Goes through the same queue as show, so show followed by hide ends with the window hidden.
  // Done directly, the task queued by show would bring it back.
  platform::mainQueue()->async([window = mainWindow_] { window->orderOut(); });
}

void WindowManager::startDragging() {
  // The mouse state is tested when the task runs, not when the operation is called.
  platform::mainQueue()->async([window = mainWindow_] {
    // A drag needs the mouse-down that started it; without one nothing happens.
    if (Application::shared().hasCurrentMouseDown()) window->performWindowDrag();
  });
}

void WindowManager::setAsFrameless() {
  setStyleBit(platform::WindowStyleMaskFullSizeContentView, true);
  mainWindow_->setTitleVisibility(platform::WindowTitleVisibility::Hidden);
  mainWindow_->setOpaque(true);
  mainWindow_->setHasShadow(false);
  mainWindow_->setBackgroundColor(platform::Color::clearColor());
  // Only a titled window has a title bar to hide.
  if (mainWindow_->styleMask() & platform::WindowStyleMaskTitled) {
    // A window whose buttons are not where the platform puts them has no container to hide.
    if (auto container = titleBarContainer()) container->setHidden(true);
  }
}

void WindowManager::setFullScreen(const Args& args) {
  bool wanted = boolArg(args, "isFullScreen");
  bool now = (mainWindow_->styleMask() & platform::WindowStyleMaskFullScreen) != 0;
  // toggleFullScreen only flips the state, so asking for the state the window already has must do
  // nothing.
  if (wanted != now) mainWindow_->toggleFullScreen();
}

void WindowManager::setAspectRatio(const Args& args) {
  double ratio = numberArg(args, "aspectRatio");
  std::uint32_t mask = mainWindow_->styleMask();
  // The ratio is width for a height of 1, so 1.5 becomes a size of 1.5 by 1. When the content
  // fills the whole frame the ratio binds the frame; otherwise it binds the content, leaving the
  // title bar out of the proportion.
  if (ratio > 0) {
    if (mask & platform::WindowStyleMaskFullSizeContentView) {
      mainWindow_->setAspectRatio(Size{ratio, 1.0});
    } else {
      mainWindow_->setContentAspectRatio(Size{ratio, 1.0});
    }
  } else {
    // In AppKit, resize increments and an aspect ratio cancel each other, so increments of 1
    // remove an earlier ratio and allow free resizing again.
    mainWindow_->setResizeIncrements(Size{1.0, 1.0});
  }
}

void WindowManager::setBackgroundColor(const Args& args) {
  const char* keys[] = {"backgroundColorA", "backgroundColorR", "backgroundColorG",
                        "backgroundColorB"};
  std::int64_t c[4];
  // All four channels are read and checked before the window is touched, so a bad last one leaves
  // the old color in place.
  for (int i = 0; i < 4; ++i) {
    c[i] = integerArg(args, keys[i]);
    if (c[i] < 0 || c[i] > 255) refuseArgument(keys[i], "an integer 0 to 255");
  }
  // The names follow the order of `keys`: alpha first, then red, green and blue. Changing one
  // order requires changing the other.
  auto [a, r, g, b] = c;
  // Only when all four channels are 0 is the platform's clear color used. Otherwise each is scaled
  // to 0 to 1, so 51 becomes 0.2.
  platform::Color color =
      (a == 0 && r == 0 && g == 0 && b == 0)
          ? platform::Color::clearColor()
          : platform::Color::colorWithRed(r / 255.0, g / 255.0, b / 255.0, a / 255.0);
  mainWindow_->setBackgroundColor(color);
}

Value WindowManager::getBounds() const {
  Rect frame = mainWindow_->frame();
  // The frame's origin is its bottom left corner, while callers expect the distance from the
  // screen's top to the window's top. On a screen 900 high, a frame at y 100 with height 600 is
  // reported at 900 - 100 - 600 = 200.
  double h = firstScreenHeight();
  return Value::map({{"x", frame.origin.x},
                     {"y", h - frame.origin.y - frame.size.height},
                     {"width", frame.size.width},
                     {"height", frame.size.height}});
}

void WindowManager::setBounds(const Args& args) {
  const Value* animateValue = find(args, "animate");
  bool animate = animateValue && animateValue->isBool() && animateValue->asBool();
  // An absent key means the value is not to change, but a key that is present must hold a valid
  // number. All four are read before the frame is computed.
  auto optionalNumber = [&](const char* key) -> std::optional<double> {
    if (!find(args, key)) return std::nullopt;
    return frameNumberArg(args, key);
  };
  auto x = optionalNumber("x");
  auto y = optionalNumber("y");
  auto width = optionalNumber("width");
  auto height = optionalNumber("height");

  Rect frame = mainWindow_->frame();
  // Width and height count only as a pair. The origin moves so that the top edge stays put: at y
  // 100, going from height 600 to 400 gives 100 + 600 - 400 = 300, and the top remains at 700.
  if (width && height) {
    frame.origin.y += frame.size.height - *height;
    frame.size = Size{*width, *height};
  }
  // Runs after the size step because the flip needs the new height: on a screen 900 high, y 200
  // with height 400 gives an origin of 300. Like the size, x and y count only as a pair.
  if (x && y) {
    frame.origin.x = *x;
    frame.origin.y = firstScreenHeight() - *y - frame.size.height;
  }
  // Position and size are applied in one call, so the window does not pass through a half-changed
  // frame.
  mainWindow_->setFrame(frame, true, animate);
}

void WindowManager::setMinimumSize(const Args& args) {
  // The range check in frameNumberArg keeps this narrowing to float from overflowing. Both values
  // are read before the limit is set.
  float width = static_cast<float>(frameNumberArg(args, "width"));
  float height = static_cast<float>(frameNumberArg(args, "height"));
  mainWindow_->setMinSize(Size{width, height});
}

void WindowManager::setMaximumSize(const Args& args) {
  float width = static_cast<float>(frameNumberArg(args, "width"));
  float height = static_cast<float>(frameNumberArg(args, "height"));
  mainWindow_->setMaxSize(Size{width, height});
}

void WindowManager::setAlwaysOnTop(const Args& args) {
  bool onTop = boolArg(args, "isAlwaysOnTop");
  mainWindow_->setLevel(onTop ? platform::kFloatingWindowLevel : platform::kNormalWindowLevel);
  // The nonactivating style belongs to panels, so ordinary windows change only their level.
  if (mainWindow_->isPanel()) setStyleBit(platform::WindowStyleMaskNonactivatingPanel, onTop);
}

void WindowManager::setTitleBarStyle(const Args& args) {
  const std::string& style = stringArg(args, "titleBarStyle");
  bool buttonsVisible = boolArg(args, "windowButtonVisibility");
  // Any string other than "hidden" selects the visible title bar.
  bool hidden = style == "hidden";
  mainWindow_->setTitleVisibility(hidden ? platform::WindowTitleVisibility::Hidden
                                         : platform::WindowTitleVisibility::Visible);
  mainWindow_->setTitlebarAppearsTransparent(hidden);
  // With a hidden title bar the content extends into its area; otherwise the content goes back
  // below it.
  setStyleBit(platform::WindowStyleMaskFullSizeContentView, hidden);
  mainWindow_->setOpaque(false);
  mainWindow_->setHasShadow(true);
  // setAsFrameless may have hidden this container. It has to be shown again, or the buttons would
  // stay invisible whatever their own setting.
  if (auto container = titleBarContainer()) container->setHidden(false);
  for (auto kind : {platform::WindowButton::Close, platform::WindowButton::Miniaturize,
                    platform::WindowButton::Zoom}) {
    if (auto button = mainWindow_->standardWindowButton(kind)) button->setHidden(!buttonsVisible);
  }
}

std::int64_t WindowManager::getTitleBarHeight() const {
  Rect frame = mainWindow_->frame();
  // The height is whatever the frame has beyond its content: a frame of 628 with content of 600
  // gives 28. Where the content covers the whole frame, the result is 0.
  double height = frame.size.height - mainWindow_->contentRectForFrameRect(frame).size.height;
  return static_cast<std::int64_t>(std::trunc(height));
}

void WindowManager::setVisibleOnAllWorkspaces(const Args& args) {
  bool visible = boolArg(args, "visible");
  bool onFullScreen = boolArg(args, "visibleOnFullScreen");
  auto setBit = [](std::uint64_t behavior, std::uint64_t bit, bool on) {
    return on ? (behavior | bit) : (behavior & ~bit);
  };
  mainWindow_->setCollectionBehavior(setBit(mainWindow_->collectionBehavior(),
                                            platform::WindowCollectionBehaviorCanJoinAllSpaces,
                                            visible));
  // Reads the behavior again so that it includes the bit just written; a value saved before the
  // first call would undo that change.
  mainWindow_->setCollectionBehavior(setBit(mainWindow_->collectionBehavior(),
                                            platform::WindowCollectionBehaviorFullScreenAuxiliary,
                                            onFullScreen));
}

void WindowManager::setBrightness(const Args& args) {
  // Any value other than "dark" selects the light appearance.
  bool dark = stringArg(args, "brightness") == "dark";
  mainWindow_->setAppearanceName(dark ? "VibrantDark" : "VibrantLight");
  mainWindow_->invalidateShadow();
}

void WindowManager::setIgnoreMouseEvents(const Args& args) {
  bool ignore = boolArg(args, "ignore");
  // Read even when `ignore` is false, so the argument is required in both cases.
  bool forward = boolArg(args, "forward");
  mainWindow_->setIgnoresMouseEvents(ignore);
  // Mouse-moved events are accepted only when events are both ignored and forwarded; turning
  // `ignore` off turns them off too.
  mainWindow_->setAcceptsMouseMovedEvents(ignore ? forward : false);
}

void WindowManager::setProgressBar(const Args& args) {
  double progress = numberArg(args, "progress");
  auto& tile = Application::shared().dockTile();
  auto content = tile.contentView();
  // An indicator from an earlier call is recognized as the last subview of the tile's content. If
  // the last subview is of another type, the cast gives null and the content is replaced below.
  auto indicator =
      content && !content->subviews().empty()
          ? std::dynamic_pointer_cast<platform::ProgressIndicator>(content->subviews().back())
          : nullptr;
  if (!indicator) {
    // No content yet, or content someone else installed: build ours.
    auto imageView = std::make_shared<platform::ImageView>();
    // Custom content takes the place of the tile's usual drawing, so the application icon has to
    // be supplied along with the bar.
    imageView->setImage(Application::shared().applicationIconImage());
    tile.setContentView(imageView);
    indicator =
        std::make_shared<platform::ProgressIndicator>(Rect::make(0, 0, tile.size().width, 15));
    indicator->setStyle(platform::ProgressIndicatorStyle::Bar);
    indicator->setIndeterminate(false);
    indicator->setMinValue(0);
    indicator->setMaxValue(1);
    indicator->setHidden(false);
    // Added last, which is how the next call finds it and reuses it.
    imageView->addSubview(indicator);
  }
  // A negative value hides the bar, 0 to 1 shows that share, and anything above 1 shows an
  // indeterminate bar. So 0.5 is half full, 1 is full and 2 is indeterminate.
  if (progress < 0) {
    indicator->setHidden(true);
  } else {
    indicator->setHidden(false);
    if (progress > 1) {
      indicator->setIndeterminate(true);
      indicator->setDoubleValue(1);
    } else {
      // A known progress makes the bar determinate again, so the dock never shows an endless
      // bar while the application reports a value.
      indicator->setIndeterminate(false);
      indicator->setDoubleValue(progress);
    }
  }
  // The dock tile does not redraw by itself when its content view changes, so it is told to here.
  tile.display();
}

// --- Window delegate.

bool WindowManager::windowShouldClose(platform::Window&) {
  // The event goes out before the flag is read, so a handler that calls setPreventClose during it
  // still affects this answer.
  emit("close");
  return !isPreventClose_;
}

bool WindowManager::windowShouldZoom(platform::Window&, const Rect&) {
  // Sent when the zoom is requested, whatever the answer turns out to be.
  emit("maximize");
  return isMaximizable_;
}

void WindowManager::windowDidResize(platform::Window& window) {
  emit("resize");
  bool zoomed = window.isZoomed();
  // isMaximized_ remembers the last reported state, so a run of resizes sends "maximize" or
  // "unmaximize" only when the zoomed state changes, while "resize" is sent each time.
  if (!isMaximized_ && zoomed) {
    isMaximized_ = true;
    emit("maximize");
  } else if (isMaximized_ && !zoomed) {
    isMaximized_ = false;
    emit("unmaximize");
  }
}

void WindowManager::windowDidEndLiveResize(platform::Window&) {
  emit("resized");
}

void WindowManager::windowWillMove(platform::Window&) {
  emit("move");
}

void WindowManager::windowDidMove(platform::Window&) {
  emit("moved");
}

void WindowManager::windowDidBecomeKey(platform::Window& window) {
  // A panel can take the keyboard without becoming the main window, so its focus follows key
  // status. Other windows report focus through the main-window callbacks below, which avoids a
  // second event from this one.
  if (window.isPanel()) emit("focus");
}

void WindowManager::windowDidResignKey(platform::Window& window) {
  if (window.isPanel()) emit("blur");
}

void WindowManager::windowDidBecomeMain(platform::Window&) {
  emit("focus");
}

void WindowManager::windowDidResignMain(platform::Window&) {
  emit("blur");
}

void WindowManager::windowDidMiniaturize(platform::Window&) {
  emit("minimize");
}

void WindowManager::windowDidDeminiaturize(platform::Window&) {
  emit("restore");
}

void WindowManager::windowDidEnterFullScreen(platform::Window&) {
  emit("enter-full-screen");
}

void WindowManager::windowDidExitFullScreen(platform::Window&) {
  emit("leave-full-screen");
}

}  // namespace window_manager
