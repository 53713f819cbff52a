#include "platform/media/media_module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace platform::media
