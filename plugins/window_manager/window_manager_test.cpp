/*
 * Tests WindowManager directly, without the plugin or its channel, against platform windows,
 * panels, the Dock tile and screens. Each test binds a window through the fixture, calls
 * operations with argument maps like those of a method call, and then checks the window, the Dock
 * tile, the returned value or the recorded events. The application and the screen list are shared
 * by the whole process, so changes made there have to be put back.
 */
#include "plugins/window_manager/window_manager.h"

#include <gtest/gtest.h>

#include "platform/appkit/application.h"
#include "platform/appkit/screen.h"
#include "platform/core/exception.h"

namespace window_manager {
namespace {

using platform::Value;

class WindowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager->onEvent = [this](const std::string& name) { events.push_back(name); };
  }
  void TearDown() override { platform::Application::shared().resetForTesting(); }

  // The height 572 is that of the content; the titled window adds 28 for its title bar, so the
  // frame the tests see is 800 by 600. Binding again replaces the manager's window, and W chooses
  // between a plain window and a panel.
  template <class W = platform::Window> std::shared_ptr<W> bind() {
    auto window = std::make_shared<W>(platform::Rect::make(100, 200, 800, 572),
                                      platform::WindowStyleMaskTitled,
                                      platform::BackingStoreType::Buffered, false);
    manager->setMainWindow(window);
    return window;
  }
  static WindowManager::Args args(std::initializer_list<std::pair<const Value, Value>> items) {
    return WindowManager::Args(items);
  }

  std::shared_ptr<WindowManager> manager = std::make_shared<WindowManager>();
  std::vector<std::string> events;
};

TEST_F(WindowManagerTest, AlwaysOnTopSetsThePanelBitOnPanelsOnly) {
  auto panel = bind<platform::Panel>();
  manager->setAlwaysOnTop(args({{"isAlwaysOnTop", true}}));
  EXPECT_EQ(panel->level(), 3);
  EXPECT_TRUE(panel->styleMask() & platform::WindowStyleMaskNonactivatingPanel);
  manager->setAlwaysOnTop(args({{"isAlwaysOnTop", false}}));
  EXPECT_FALSE(panel->styleMask() & platform::WindowStyleMaskNonactivatingPanel);

  auto window = bind();
  auto mask = window->styleMask();
  manager->setAlwaysOnTop(args({{"isAlwaysOnTop", true}}));
  EXPECT_EQ(window->styleMask(), mask);
}

TEST_F(WindowManagerTest, PanelsReportFocusFromKeyChanges) {
  auto panel = bind<platform::Panel>();
  panel->makeKeyWindow();
  panel->resignKeyWindow();
  EXPECT_EQ(events, (std::vector<std::string>{"focus", "blur"}));
}

TEST_F(WindowManagerTest, ProgressBecomesDeterminateAgainAfterAnOverflow) {
  bind();
  auto& tile = platform::Application::shared().dockTile();
  // The content view is fetched anew on each call because setProgressBar may have replaced it. The
  // cast gives null when the last subview is not an indicator.
  auto indicator = [&] {
    return std::dynamic_pointer_cast<platform::ProgressIndicator>(
        tile.contentView()->subviews().back());
  };
  manager->setProgressBar(args({{"progress", 3}}));
  EXPECT_TRUE(indicator()->isIndeterminate());
  manager->setProgressBar(args({{"progress", 0.5}}));
  EXPECT_FALSE(indicator()->isIndeterminate());
  EXPECT_EQ(indicator()->doubleValue(), 0.5);
  // Content someone else installed is replaced by ours.
  auto foreign = std::make_shared<platform::View>();
  // The plain subview gives back() something to return on the foreign content. If that content
  // were still installed, the cast would give null and the ASSERT below would stop the test before
  // the dereference.
  foreign->addSubview(std::make_shared<platform::View>());
  tile.setContentView(foreign);
  manager->setProgressBar(args({{"progress", 0.25}}));
  ASSERT_TRUE(indicator());
  EXPECT_EQ(indicator()->doubleValue(), 0.25);
}

TEST_F(WindowManagerTest, BadArgumentsNameTheKeyAndChangeNothing) {
  auto window = bind();
  auto before = window->backgroundColor();
  struct Case {
    void (WindowManager::*op)(const WindowManager::Args&);
    WindowManager::Args args;
    const char* key;
  };
  // Some rows mix good and bad entries: setBounds has a valid height beside a bad width, and
  // setTitleBarStyle has a style but lacks its second key. An operation that applied its arguments
  // one by one would leave a trace for the checks after the loop.
  const Case cases[] = {
      {&WindowManager::setTitle, args({}), "title"},
      {&WindowManager::setPreventClose, args({{"isPreventClose", "yes"}}), "isPreventClose"},
      {&WindowManager::setBackgroundColor,
       args({{"backgroundColorA", 255},
             {"backgroundColorR", 255},
             {"backgroundColorG", 1.5},
             {"backgroundColorB", 0}}),
       "backgroundColorG"},
      {&WindowManager::setBackgroundColor,
       args({{"backgroundColorA", 256},
             {"backgroundColorR", 0},
             {"backgroundColorG", 0},
             {"backgroundColorB", 0}}),
       "backgroundColorA"},
      {&WindowManager::setBounds, args({{"width", "wide"}, {"height", 10}}), "width"},
      {&WindowManager::setTitleBarStyle, args({{"titleBarStyle", "hidden"}}),
       "windowButtonVisibility"},
  };
  for (const auto& c : cases) {
    try {
      ((*manager).*c.op)(c.args);
      ADD_FAILURE() << "accepted arguments without " << c.key;
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), platform::kInvalidArgumentException);
      EXPECT_EQ(e.userInfo(), (platform::ValueMap{{Value("key"), Value(c.key)}}));
      EXPECT_NE(e.reason().find(std::string("\"") + c.key + "\""), std::string::npos) << e.reason();
    }
  }
  EXPECT_EQ(window->backgroundColor(), before);
  EXPECT_EQ(window->frame(), platform::Rect::make(100, 200, 800, 600));
  EXPECT_EQ(window->titleVisibility(), platform::WindowTitleVisibility::Visible);
  EXPECT_FALSE(manager->isPreventClose());
}

TEST_F(WindowManagerTest, WithoutAScreenTheFirstScreenHeightIsZero) {
  auto window = bind();
  platform::Screen::setScreens({});
  // With no screen the flipped y is 0 - (200 + 600) = -800: the top edge of the frame, measured
  // down from a screen height of zero.
  EXPECT_EQ(manager->getBounds(),
            Value::map({{"x", 100.0}, {"y", -800.0}, {"width", 800.0}, {"height", 600.0}}));
  // The check above is an EXPECT, so this restore runs even after a mismatch. An ASSERT would
  // return early and leave later tests without screens.
  platform::Screen::setScreens(platform::Screen::defaultScreens());
}

}  // namespace
}  // namespace window_manager
