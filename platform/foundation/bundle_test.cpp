/*
 * Checks how the main bundle is chosen and how identifiers, URL schemes and resource paths are
 * read from a bundle folder. The fixture builds a small bundle in a scratch folder. The main
 * bundle is cached for the whole process, so a test that reads it first sets LUMORA_BUNDLE, then
 * clears the cache, then calls main().
 */
#include "platform/foundation/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/property_list.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"

namespace platform {
namespace {

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(scratch_ / "App.bundle/Resources/web");
    // The second URL type has no schemes and the third lists the number 4 beside "three";
    // urlSchemes has to skip both without losing the strings around them.
    writePropertyListFile(
        scratch_ / "App.bundle/Info.plist",
        Value::map(
            {{"CFBundleIdentifier", "com.example.app"},
             {"CFBundleShortVersionString", "2.1"},
             {"CFBundleURLTypes",
              Value::list({Value::map({{"CFBundleURLSchemes", Value::list({"one", "two"})}}),
                           Value::map({{"CFBundleURLName", "no schemes"}}),
                           Value::map({{"CFBundleURLSchemes", Value::list({"three", 4})}})})}}),
        PropertyListFormat::Xml);
    std::ofstream(scratch_ / "App.bundle/Resources/Options-Info.plist") << "x";
    std::ofstream(scratch_ / "App.bundle/Resources/web/index.html") << "x";
    // Two levels above Resources, so "../../secret" with type "txt" would reach a real file if the
    // path were not refused.
    std::ofstream(scratch_ / "secret.txt") << "outside";
  }
  // Drops the cached bundle, which would otherwise carry over into the next test that calls
  // main().
  void TearDown() override { Bundle::setMainForTesting(nullptr); }
  ScratchDirForTesting scratch_;
};

TEST_F(BundleTest, MainBundleFromTheEnvironment) {
  ScopedEnvironmentForTesting env("LUMORA_BUNDLE", scratch_ / "App.bundle");
  // The variable must be set by now: the next main() reads it once and keeps the result.
  Bundle::setMainForTesting(nullptr);
  auto main = Bundle::main();
  EXPECT_EQ(main->bundlePath(), scratch_ / "App.bundle");
  EXPECT_EQ(main->bundleIdentifier(), "com.example.app");
  EXPECT_EQ(main->objectForInfoDictionaryKey("CFBundleShortVersionString"), Value("2.1"));
  EXPECT_TRUE(main->objectForInfoDictionaryKey("Missing").isNull());
  EXPECT_EQ(main->urlSchemes(), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(BundleTest, ARelativeMainBundleIsResolvedOnceAgainstTheStartingFolder) {
  const auto started = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back however the test ends.
  struct Restore {
    std::filesystem::path folder;
    ~Restore() { std::filesystem::current_path(folder); }
  } restore{started};
  std::filesystem::create_directories(scratch_ / "elsewhere");
  // All three spellings must come out as the same absolute path: the "./", the trailing slash and
  // the "elsewhere/.." step are removed when the bundle is loaded.
  for (const char* given : {"App.bundle", "./App.bundle/", "elsewhere/../App.bundle"}) {
    SCOPED_TRACE(given);
    // Each round ends inside "elsewhere", so the starting folder has to be set again before the
    // relative name is resolved.
    std::filesystem::current_path(scratch_.path());
    ScopedEnvironmentForTesting env("LUMORA_BUNDLE", given);
    Bundle::setMainForTesting(nullptr);
    auto main = Bundle::main();
    // The built-in fallback has a different identifier, so this match shows that the folder itself
    // was found.
    EXPECT_EQ(main->bundleIdentifier(), "com.example.app");
    // Paths built from it stay right after the working directory changes.
    std::filesystem::current_path(scratch_ / "elsewhere");
    EXPECT_EQ(Bundle::main()->bundlePath(), scratch_ / "App.bundle");
    EXPECT_EQ(Bundle::main()->pathForResource("index", "html", "web"),
              scratch_ / "App.bundle/Resources/web/index.html");
  }
}

TEST_F(BundleTest, FallsBackToTheBuiltInIdentifierWithoutABundle) {
  // A missing folder is not an error: the lookup moves on to the folder beside the executable and
  // then to the in-memory bundle.
  ScopedEnvironmentForTesting env("LUMORA_BUNDLE", scratch_ / "missing");
  Bundle::setMainForTesting(nullptr);
  auto main = Bundle::main();
  // The test binary has no default bundle copied beside it.
  EXPECT_EQ(main->bundleIdentifier(), kDefaultBundleIdentifier);
  EXPECT_TRUE(main->urlSchemes().empty());
}

TEST_F(BundleTest, ResourcesByNameAndTypeStayInsideTheBundle) {
  auto b = Bundle::bundleWithPath(scratch_ / "App.bundle");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->pathForResource("Options-Info", "plist"),
            scratch_ / "App.bundle/Resources/Options-Info.plist");
  // With an empty type no dot is added, and the name is used as it stands.
  EXPECT_EQ(b->pathForResource("Options-Info.plist", ""),
            scratch_ / "App.bundle/Resources/Options-Info.plist");
  EXPECT_EQ(b->pathForResource("index", "html", "web"),
            scratch_ / "App.bundle/Resources/web/index.html");
  EXPECT_EQ(b->pathForResource("Missing", "plist"), std::nullopt);
  EXPECT_EQ(b->pathForResource("web", ""), std::nullopt);  // folders are not resources
  EXPECT_EQ(b->pathForResource("../../secret", "txt"), std::nullopt);
  // The subfolder is checked for ".." just as the name is, so the same climb fails by this way
  // too.
  EXPECT_EQ(b->pathForResource("secret", "txt", "../.."), std::nullopt);
  // A leading slash is refused before the disk is looked at, whether or not the file exists.
  EXPECT_EQ(b->pathForResource("/etc/passwd", ""), std::nullopt);
  EXPECT_EQ(Bundle::bundleWithPath(scratch_ / "missing"), nullptr);
}

TEST_F(BundleTest, ShippedDefaultBundleNamesTheHost) {
  auto b = Bundle::bundleWithPath(LUMORA_DEFAULT_BUNDLE_SOURCE);
  ASSERT_TRUE(b);
  // The shipped Info.plist and the constant must agree, so that the host has the same identifier
  // when it falls back to the in-memory bundle.
  EXPECT_EQ(b->bundleIdentifier(), kDefaultBundleIdentifier);
  EXPECT_TRUE(b->objectForInfoDictionaryKey("CFBundleShortVersionString").isString());
  EXPECT_TRUE(b->objectForInfoDictionaryKey("CFBundleVersion").isString());
  EXPECT_TRUE(b->objectForInfoDictionaryKey("CFBundleName").isString());
}

}  // namespace
}  // namespace platform
