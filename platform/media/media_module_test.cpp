#include "platform/media/media_module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/core/assertion.h"
#include "platform/core/loadable_module.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/log/log.h"

namespace platform::media {
namespace {

namespace fs = std::filesystem;

TEST(MediaModuleTest, WithoutTheModuleEveryMediumFailsWithTheReasonSaidOnce) {
  TestEnvironment env;
  const fs::path empty =
      fs::temp_directory_path() / ("lumora-media-module-" + std::to_string(::getpid()));
  fs::create_directories(empty);
  setDefaultModuleDirectory(empty.string());
  ScopedLogCapture capture;

  auto factory = makeMediaModuleFactory();
  // Nothing is looked for until the first medium.
  EXPECT_TRUE(capture.lines().empty());
  std::vector<PlayerItemPtr> items;
  for (const char* url : {"file:///a.mp4", "https://example.invalid/b.m3u8"}) {
    items.push_back(factory->playerItemWithAsset(factory->URLAssetWithURL(url, {})));
    ASSERT_TRUE(items.back());
    EXPECT_TRUE(factory->playerWithPlayerItem(items.back()));
  }
  env.runUntilIdle();

  const std::string missing = (empty / kMediaModuleFileName).string();
  for (const auto& item : items) {
    EXPECT_EQ(item->status(), ItemStatus::Failed);
    ASSERT_TRUE(item->error());
    EXPECT_NE(item->error()->localizedDescription().find(
                  "The media engine is not available: cannot load " + missing),
              std::string::npos)
        << item->error()->localizedDescription();
  }
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].type, LogType::Error);
  EXPECT_EQ(lines[0].message.rfind("media engine: simulated (cannot load " + missing + ": ", 0), 0u)
      << lines[0].message;

  setDefaultModuleDirectory("");
  fs::remove_all(empty);
}

TEST(MediaModuleTest, TheFactoryReportsCallsFromOffTheMainThread) {
  TestEnvironment env;
  const fs::path empty =
      fs::temp_directory_path() / ("lumora-media-module-thread-" + std::to_string(::getpid()));
  fs::create_directories(empty);
  setDefaultModuleDirectory(empty.string());
  ScopedLogCapture log;
  auto factory = makeMediaModuleFactory();
  {
    ScopedAssertionCapture capture;
    factory->videoOutputWithOutputSettings({});
    EXPECT_EQ(capture.count(), 0u);
    std::thread([&] { factory->videoOutputWithOutputSettings({}); }).join();
    std::size_t fromModule = 0;
    for (const auto& failure : capture.failures()) {
      if (failure.file.find("media_module.cpp") == std::string::npos) continue;
      ++fromModule;
      EXPECT_NE(failure.message.find("the main thread"), std::string::npos) << failure.message;
    }
    EXPECT_EQ(fromModule, 1u);
  }
  env.runUntilIdle();
  setDefaultModuleDirectory("");
  fs::remove_all(empty);
}

}  // namespace
}  // namespace platform::media
