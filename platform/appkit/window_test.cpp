/*
 * Exercises windows, panels, screens, controls and the dock tile against a simulated display,
 * checking both the state read back and the ordered list of delegate callbacks. The fixture hands
 * one recording delegate to the windows it makes, and test bodies flip that delegate's two answers
 * to steer closing and zooming. The application and the screen list are shared by the whole
 * process, so tear-down resets both between tests. The last two tests call setters from a serial
 * queue, drain it with an empty synchronous block, and only then read the captured assertion
 * messages.
 */
#include "platform/appkit/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/appkit/application.h"
#include "platform/appkit/controls.h"
#include "platform/appkit/screen.h"
#include "platform/core/assertion.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/notification_center.h"

namespace platform {
namespace {

// Records every delegate call by name, in order; answers the two questions as told.
class RecordingDelegate : public WindowDelegate {
 public:
  bool windowShouldClose(Window&) override {
    calls.push_back("shouldClose");
    // Read at the moment of the call, so a test can refuse one close and allow the next on the
    // same window.
    return allowClose;
  }
  bool windowShouldZoom(Window&, const Rect& toFrame) override {
    calls.push_back("shouldZoom");
    // Stored before answering, so the proposed frame is known even when the zoom is refused.
    zoomTarget = toFrame;
    return allowZoom;
  }
  void windowDidResize(Window&) override { calls.push_back("resize"); }
  void windowDidMove(Window&) override { calls.push_back("move"); }
  void windowWillMove(Window&) override { calls.push_back("willMove"); }
  void windowDidEndLiveResize(Window&) override { calls.push_back("endLiveResize"); }
  void windowDidBecomeKey(Window&) override { calls.push_back("becomeKey"); }
  void windowDidResignKey(Window&) override { calls.push_back("resignKey"); }
  void windowDidBecomeMain(Window&) override { calls.push_back("becomeMain"); }
  void windowDidResignMain(Window&) override { calls.push_back("resignMain"); }
  void windowDidEnterFullScreen(Window&) override { calls.push_back("enterFullScreen"); }
  void windowDidExitFullScreen(Window&) override { calls.push_back("exitFullScreen"); }

  std::vector<std::string> calls;
  bool allowClose = true;
  bool allowZoom = true;
  Rect zoomTarget;
};

class WindowServerTest : public ::testing::Test {
 protected:
  // Runs after the test body, when its locals are already gone; whatever still refers to them by
  // then must have been unregistered.
  void TearDown() override {
    Application::shared().resetForTesting();
    Screen::setScreens(Screen::defaultScreens());
  }
  // The rectangle is the content area, not the frame: with the default titled style the frame
  // comes out 28 higher, so a content height of 572 gives 600.
  std::shared_ptr<Window> makeWindow(Rect content, std::uint32_t style = WindowStyleMaskTitled) {
    auto window = std::make_shared<Window>(content, style, BackingStoreType::Buffered, false);
    window->setDelegate(delegate);
    return window;
  }
  // Shared by the windows from makeWindow, so their calls land in one list. GoogleTest builds a
  // new fixture per test, which is why the list starts empty.
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_F(WindowServerTest, DefaultScreenAndItsVisibleFrame) {
  ASSERT_EQ(Screen::screens().size(), 1u);
  const Screen& s = Screen::screens().front();
  EXPECT_EQ(s.frame, Rect::make(0, 0, 1920, 1080));
  // The visible frame keeps the origin and width but is 25 shorter than the full height: 1080 - 25
  // = 1055.
  EXPECT_EQ(s.visibleFrame, Rect::make(0, 0, 1920, 1055));
  EXPECT_EQ(s.number, 1);
  EXPECT_EQ(s.localizedName, "Simulated Display");
}

TEST_F(WindowServerTest, ALayoutChangePostsTheScreenParametersNotification) {
  int posted = 0;
  auto token = NotificationCenter::defaultCenter().addObserverForName(
      kApplicationDidChangeScreenParametersNotification, nullptr,
      [&](const Notification&) { ++posted; });
  auto screens = Screen::defaultScreens();
  // Placed directly to the right of the default display, whose frame spans x from 0 to 1920, so
  // the two do not overlap.
  screens.push_back(
      Screen{Rect::make(1920, 0, 1280, 1024), Rect::make(1920, 0, 1280, 1024), 2, "Second", 1});
  Screen::setScreens(screens);
  // The callback holds a reference to the local `posted`. Tear-down sets the screens again after
  // the body has returned, so an observer still registered then could write to a dead variable.
  NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_EQ(posted, 1);
  // x from 2000 to 2100 lies wholly inside the second screen, which starts at 1920.
  EXPECT_EQ(Screen::screenForRect(Rect::make(2000, 10, 100, 100))->number, 2);
}

TEST_F(WindowServerTest, FrameChangesReportSizeBeforePosition) {
  auto window = makeWindow(Rect::make(100, 200, 800, 572));
  EXPECT_EQ(window->frame(), Rect::make(100, 200, 800, 600));  // content plus the title bar
  // The three steps separate the callbacks: here both size and origin change (resize, then move),
  // next only the width (resize), last only x (move). An unchanged part sends nothing.
  window->setFrame(Rect::make(10, 20, 400, 300), true);
  window->setFrame(Rect::make(10, 20, 500, 300), true);
  window->setFrame(Rect::make(11, 20, 500, 300), true, /*animate=*/true);
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"resize", "move", "resize", "move"}));
  EXPECT_EQ(window->frame(), Rect::make(11, 20, 500, 300));  // animated changes land at once
}

TEST_F(WindowServerTest, ZoomAsksFirstAndTogglesBetweenVisibleAndPreviousFrame) {
  auto window = makeWindow(Rect::make(100, 200, 800, 572));
  window->zoom();
  EXPECT_EQ(delegate->zoomTarget, Rect::make(0, 0, 1920, 1055));
  EXPECT_TRUE(window->isZoomed());
  // Zooming again returns to the frame held before the first zoom, and the delegate is asked this
  // time too.
  window->zoom();
  EXPECT_EQ(window->frame(), Rect::make(100, 200, 800, 600));
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"shouldZoom", "resize", "move", "shouldZoom",
                                                       "resize", "move"}));
  delegate->allowZoom = false;
  // The window is at its previous frame here, so a zoom that ignored the refusal would leave it
  // zoomed.
  window->zoom();
  EXPECT_FALSE(window->isZoomed());
}

TEST_F(WindowServerTest, TitleBarButtonsAndHeights) {
  auto titled = makeWindow(Rect::make(0, 0, 400, 300));
  auto close = titled->standardWindowButton(WindowButton::Close);
  ASSERT_TRUE(close);
  ASSERT_TRUE(close->superview() && close->superview()->superview());
  EXPECT_EQ(titled->titleBarHeight(), 28);
  // With the content spread over the full window the bar no longer takes up height, so 28 becomes
  // 0 though the window is still titled.
  titled->setStyleMask(titled->styleMask() | WindowStyleMaskFullSizeContentView);
  EXPECT_EQ(titled->titleBarHeight(), 0);

  auto borderless = makeWindow(Rect::make(0, 0, 400, 300), WindowStyleMaskBorderless);
  EXPECT_EQ(borderless->standardWindowButton(WindowButton::Zoom), nullptr);
  EXPECT_EQ(borderless->titleBarHeight(), 0);
}

TEST_F(WindowServerTest, ResizeIncrementsClearAnyAspectRatio) {
  auto window = makeWindow(Rect::make(0, 0, 400, 300));
  window->setContentAspectRatio({1.5, 1});
  window->setResizeIncrements({1, 1});
  EXPECT_EQ(window->contentAspectRatio(), (Size{0, 0}));
  // The frame's ratio is kept apart from the content's: setting 2 to 1 here leaves the content
  // ratio at zero, meaning none.
  window->setAspectRatio({2, 1});
  EXPECT_EQ(window->contentAspectRatio(), (Size{0, 0}));
  EXPECT_EQ(window->aspectRatio(), (Size{2, 1}));
}

TEST_F(WindowServerTest, PanelsBecomeKeyButNeverMain) {
  auto window = makeWindow(Rect::make(0, 0, 400, 300));
  auto panel = std::make_shared<Panel>(Rect::make(0, 0, 200, 100), WindowStyleMaskTitled,
                                       BackingStoreType::Buffered, false);
  // A delegate of its own keeps the panel's calls out of the window's list, so the two sequences
  // can be compared separately.
  auto panelDelegate = std::make_shared<RecordingDelegate>();
  panel->setDelegate(panelDelegate);
  window->makeKeyAndOrderFront();
  panel->makeKeyAndOrderFront();
  EXPECT_TRUE(panel->isKeyWindow());
  EXPECT_FALSE(panel->isMainWindow());
  EXPECT_TRUE(window->isMainWindow());
  // The window loses key status to the panel but gets no resignMain, since it remains the main
  // window.
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"becomeKey", "becomeMain", "resignKey"}));
  EXPECT_EQ(panelDelegate->calls, (std::vector<std::string>{"becomeKey"}));
}

TEST_F(WindowServerTest, PerformCloseHonoursTheDelegate) {
  auto window = makeWindow(Rect::make(0, 0, 400, 300));
  window->makeKeyAndOrderFront();
  delegate->allowClose = false;
  window->performClose();
  EXPECT_FALSE(window->isClosed());
  delegate->allowClose = true;
  window->performClose();
  EXPECT_TRUE(window->isClosed());
  // The closed window leaves the application's list even though the test still holds a reference
  // to it.
  EXPECT_TRUE(Application::shared().windows().empty());
}

TEST_F(WindowServerTest, FullScreenTakesTheScreensFrameAndGivesItBack) {
  auto window = makeWindow(Rect::make(100, 100, 400, 272));
  window->toggleFullScreen();
  // Full screen covers the whole 1080 height, unlike zoom, which stops at the visible 1055.
  EXPECT_EQ(window->frame(), Rect::make(0, 0, 1920, 1080));
  EXPECT_TRUE(window->styleMask() & WindowStyleMaskFullScreen);
  window->toggleFullScreen();
  EXPECT_EQ(window->frame(), Rect::make(100, 100, 400, 300));
  EXPECT_EQ(delegate->calls.back(), "exitFullScreen");
}

TEST_F(WindowServerTest, UserActionsSendTheirOwnCalls) {
  auto window = makeWindow(Rect::make(0, 0, 400, 272));
  window->simulateDrag({50, 60});
  // The origin equals the point the drag ended at, so only the size changes and no second move is
  // recorded.
  window->simulateLiveResize(Rect::make(50, 60, 600, 400));
  window->setMovable(false);
  // An unmovable window ignores the drag, so not even willMove is added to the list.
  window->simulateDrag({0, 0});
  EXPECT_EQ(delegate->calls,
            (std::vector<std::string>{"willMove", "move", "resize", "endLiveResize"}));
}

TEST_F(WindowServerTest, WindowServerCallsOffTheMainThreadAreReported) {
  auto window = makeWindow(Rect::make(0, 0, 300, 200));
  auto controller = std::make_shared<ViewController>();
  auto child = std::make_shared<View>();
  {
    // Control run: the same kind of calls on the main thread must report nothing. The block ends
    // this capture before the next one begins.
    ScopedAssertionCapture capture;
    window->setContentViewController(controller);
    window->makeKeyAndOrderFront();
    controller->view()->addSubview(child);
    EXPECT_EQ(capture.count(), 0u);
  }
  ScopedAssertionCapture capture;
  auto worker = makeSerialQueue("test.window-worker");
  worker->async([&] {
    window->setFrame(Rect::make(0, 0, 640, 480), true);
    child->removeFromSuperview();
    Application::shared().didBecomeActive();
    window->close();
  });
  // The queue is serial, so this empty block runs only after the one above has finished. Without
  // the wait, the checks below would race with the worker, which uses the test's locals by
  // reference.
  worker->sync([] {});
  std::vector<std::string> reported;
  for (const auto& failure : capture.failures()) {
    EXPECT_NE(failure.message.find("but was called from queue 'test.window-worker'"),
              std::string::npos)
        << failure.message;
    // The message opens with the method's name, so the text up to the first space identifies the
    // call.
    reported.push_back(failure.message.substr(0, failure.message.find(' ')));
  }
  // Checks that the four names are present rather than comparing lists, so further reports from
  // nested calls do not fail the test.
  for (const char* method : {"setFrame", "removeFromSuperview", "didBecomeActive", "close"}) {
    EXPECT_NE(std::find(reported.begin(), reported.end(), method), reported.end()) << method;
  }
  // Reported, not refused: the calls took effect as before.
  EXPECT_TRUE(window->isClosed());
  EXPECT_TRUE(Application::shared().windows().empty());
  EXPECT_TRUE(controller->view()->subviews().empty());
}

// The small controls, the dock tile and the screen layout belong to the main thread too: a
// setter called from a queue is reported by name, and still takes effect.
TEST_F(WindowServerTest, ControlsDockTileAndScreensOffTheMainThreadAreReported) {
  auto indicator = std::make_shared<ProgressIndicator>();
  auto image = std::make_shared<ImageView>();
  auto& tile = Application::shared().dockTile();
  std::vector<Screen> twoScreens = Screen::defaultScreens();
  // A copy of the first screen with number 2; only the count matters here, so sharing the same
  // frame does no harm.
  twoScreens.push_back(twoScreens.front());
  twoScreens.back().number = 2;
  {
    ScopedAssertionCapture capture;
    indicator->setDoubleValue(10);
    tile.setBadgeLabel("1");
    EXPECT_EQ(Screen::screens().size(), 1u);
    EXPECT_EQ(capture.count(), 0u);
  }
  ScopedAssertionCapture capture;
  auto worker = makeSerialQueue("test.controls-worker");
  worker->async([&] {
    indicator->setDoubleValue(42);
    indicator->setIndeterminate(false);
    image->setImage(std::make_shared<Image>(Image{"AppIcon", {128, 128}}));
    tile.setContentView(image);
    tile.setBadgeLabel("7");
    tile.display();
    Screen::setScreens(twoScreens);
    setMouseLocation({1, 2});
  });
  worker->sync([] {});
  std::vector<std::string> reported;
  for (const auto& failure : capture.failures()) {
    EXPECT_NE(failure.message.find("belongs to the main thread but was called from queue "
                                   "'test.controls-worker'"),
              std::string::npos)
        << failure.message;
    reported.push_back(failure.message.substr(0, failure.message.find(' ')));
  }
  for (const char* method : {"setDoubleValue", "setIndeterminate", "setImage", "setContentView",
                             "setBadgeLabel", "display", "setScreens", "setMouseLocation"}) {
    EXPECT_NE(std::find(reported.begin(), reported.end(), method), reported.end()) << method;
  }
  // Drops the worker's reports, so the zero count at the end covers just the reads made here on
  // the main thread.
  capture.clear();
  EXPECT_EQ(indicator->doubleValue(), 42);
  EXPECT_FALSE(indicator->isIndeterminate());
  EXPECT_EQ(tile.contentView(), image);
  EXPECT_EQ(tile.badgeLabel(), "7");
  // One display() call gives one; setting the badge and the content view does not add to it.
  EXPECT_EQ(tile.displayCount(), 1);
  EXPECT_EQ(Screen::screens().size(), 2u);
  EXPECT_EQ(mouseLocation().x, 1);
  EXPECT_EQ(capture.count(), 0u);
  // Leaves the pointer at the middle of the default 1920 by 1080 display instead of at the
  // worker's point.
  setMouseLocation({960, 540});
}

}  // namespace
}  // namespace platform
