/*
 * Drives both display links with the test environment's clock and checks tick counts, threads and
 * reported periods, then which main-loop link calls are reported off the main thread. A last test
 * moves a player layer between two parents to check that both ends of the layer tree agree.
 */
#include "platform/appkit/display_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/appkit/layer.h"
#include "platform/core/assertion.h"
#include "platform/dispatch/main_loop.h"
#include "platform/dispatch/testing/test_environment.h"

namespace platform {
namespace {

TEST(DisplayLinkTest, LinksTickAtTheDisplayPeriodOnlyWhileRunning) {
  TestEnvironment env;
  SimulatedDisplay::setRefreshPeriod(1.0 / 60);
  // Atomic because the display link's callback runs off the main thread while the test reads the
  // values here; mainTicks can be a plain int since its callback runs on the main loop.
  std::atomic<int> displayTicks{0};
  std::atomic<bool> offMain{true};
  auto coreVideo = CoreVideoDisplayLink::createWithActiveDisplays();
  coreVideo->setOutputCallback([&] {
    ++displayTicks;
    if (MainLoop::isMainThread()) offMain = false;
  });
  int mainTicks = 0;
  MainLoopDisplayLink mainLink([&] { ++mainTicks; });
  EXPECT_FALSE(coreVideo->isRunning());
  EXPECT_TRUE(mainLink.isPaused());
  env.advance(0.1);
  EXPECT_EQ(displayTicks.load() + mainTicks, 0);

  coreVideo->start();
  mainLink.setPaused(false);
  // At 1/60 s per tick, 0.1 s holds six ticks, the sixth falling at the very end of the step.
  env.advance(0.1);
  EXPECT_EQ(displayTicks.load(), 6);
  EXPECT_EQ(mainTicks, 6);
  EXPECT_TRUE(offMain.load()) << "display-thread ticks run off the main thread";

  coreVideo->stop();
  mainLink.invalidate();
  mainLink.setPaused(false);  // no effect once invalidated
  env.advance(0.1);
  EXPECT_EQ(displayTicks.load(), 6);
  EXPECT_EQ(mainTicks, 6);

  SimulatedDisplay::setRefreshPeriod(1.0 / 120);
  std::int64_t period = 0;
  std::int32_t scale = 0;
  ASSERT_TRUE(coreVideo->getCurrentTime(&period, &scale));
  // 1/120 s is 8333.33 microseconds, reported as 8333; the rounding error of about 3.3e-7 s stays
  // within the tolerance.
  EXPECT_NEAR(static_cast<double>(period) / scale, 1.0 / 120, 1e-6);
  EXPECT_EQ(mainLink.duration(), 1.0 / 120);
  SimulatedDisplay::setRefreshPeriod(0);  // ignored
  EXPECT_EQ(SimulatedDisplay::refreshPeriod(), 1.0 / 120);
  // The period is shared by the whole process, so the default is put back for the tests that
  // follow.
  SimulatedDisplay::setRefreshPeriod(1.0 / 60);
}

TEST(DisplayLinkTest, MainLoopLinkReportsInvalidationFromElsewhereButNotItsPauseSwitch) {
  TestEnvironment env;
  MainLoopDisplayLink link([] {});
  ScopedAssertionCapture capture;
  // The pause switch and the period are thread-safe; invalidating belongs to the main thread.
  std::thread([&] {
    link.setPaused(false);
    EXPECT_FALSE(link.isPaused());
    link.setPaused(true);
    EXPECT_GT(link.duration(), 0.0);
  }).join();
  EXPECT_EQ(capture.count(), 0u);
  // Expects one report, from the thread check at the top of invalidate(); the check does not stop
  // the link from being invalidated.
  std::thread([&] { link.invalidate(); }).join();
  const auto failures = capture.failures();
  ASSERT_EQ(failures.size(), 1u);
  for (const auto& failure : failures) {
    EXPECT_NE(failure.file.find("display_link.cpp"), std::string::npos) << failure.file;
    EXPECT_NE(failure.message.find("the main thread"), std::string::npos) << failure.message;
  }
  // On the main thread the same calls are not reported.
  capture.clear();
  link.invalidate();
  EXPECT_EQ(capture.count(), 0u);
}

TEST(LayerTest, SublayersMoveBetweenParentsAndLeave) {
  auto a = std::make_shared<Layer>();
  auto b = std::make_shared<Layer>();
  auto player = PlayerLayer::playerLayerWithPlayer(nullptr);
  a->addSublayer(player);
  b->addSublayer(player);
  EXPECT_TRUE(a->sublayers().empty());
  ASSERT_EQ(b->sublayers().size(), 1u);
  EXPECT_EQ(player->superlayer(), b);
  EXPECT_EQ(player->className(), "PlayerLayer");
  player->removeFromSuperlayer();
  // The second call finds no parent and must change nothing.
  player->removeFromSuperlayer();
  EXPECT_TRUE(b->sublayers().empty());
  EXPECT_EQ(player->superlayer(), nullptr);
}

}  // namespace
}  // namespace platform
