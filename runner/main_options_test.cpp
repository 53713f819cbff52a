#include "runner/main_options.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/testing/scratch_dir_for_testing.h"

namespace lumora {
namespace {

TEST(MainOptionsTest, CommandLines) {
  struct Case {
    std::vector<std::string> arguments;
    bool help;
    std::optional<std::string> error;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {{"lumora"}, false, std::nullopt, {}},
      {{"lumora", "--engine-socket", "/run/a.sock"}, false, std::nullopt, {}},
      {{"lumora", "--engine-socket=/run/a.sock"}, false, std::nullopt, {}},
      {{"lumora", "--help"}, true, std::nullopt, {}},
      {{"lumora", "-h", "--bogus"},
       true,
       std::nullopt,
       {"ignoring unknown option \"--bogus\" (see --help)"}},
      // An empty or missing path is an error, never "no socket".
      {{"lumora", "--engine-socket"}, false, "--engine-socket needs a socket path", {}},
      {{"lumora", "--engine-socket="}, false, "--engine-socket needs a socket path", {}},
      {{"lumora", "--engine-socket", ""}, false, "--engine-socket needs a socket path", {}},
      // The value after the flag is the path even when it looks like an option.
      {{"lumora", "--engine-socket", "--help"}, false, std::nullopt, {}},
      // A second socket, in either form, is refused: one of them would be silently ignored.
      {{"lumora", "--engine-socket", "/a.sock", "--engine-socket", "/b.sock"},
       false,
       "--engine-socket given more than once: name one socket",
       {}},
      {{"lumora", "--engine-socket=/a.sock", "-x", "--engine-socket=/a.sock"},
       false,
       "--engine-socket given more than once: name one socket",
       {"ignoring unknown option \"-x\" (see --help)"}},
      // A second flag with no path: the missing path is the complaint.
      {{"lumora", "--engine-socket", "/a.sock", "--engine-socket="},
       false,
       "--engine-socket needs a socket path",
       {}},
      {{"lumora", "extra", "--engine-socket", "/a.sock", "-x"},
       false,
       std::nullopt,
       {"ignoring unknown argument \"extra\" (see --help)",
        "ignoring unknown option \"-x\" (see --help)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    MainOptions options = parseMainOptions(c.arguments);
    EXPECT_EQ(options.help, c.help);
    EXPECT_EQ(options.error, c.error);
    EXPECT_EQ(options.warnings, c.warnings);
    EXPECT_FALSE(options.version);
  }
}

TEST(MainOptionsTest, VersionAndLaunchSwitchesAreKnownAndTheUsageNamesThem) {
  MainOptions version = parseMainOptions({"lumora", "--version"});
  EXPECT_TRUE(version.version);
  EXPECT_TRUE(version.warnings.empty());
  EXPECT_TRUE(std::regex_match(versionText(), std::regex("lumora [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << versionText();

  const std::string text = usage("lumora");
  EXPECT_NE(text.find("--version"), std::string::npos) << text;
  // The switches the libraries read (the analytics start banner names one of them as a hint)
  // work without a warning, and the usage lists each.
  ASSERT_FALSE(launchSwitches().empty());
  std::vector<std::string> all = {"lumora", "--engine-socket", "/run/a.sock"};
  for (const auto& entry : launchSwitches()) {
    all.emplace_back(entry.name);
    EXPECT_NE(text.find(std::string("  ") + entry.name + " "), std::string::npos) << entry.name;
  }
  MainOptions options = parseMainOptions(all);
  EXPECT_TRUE(options.warnings.empty()) << testing::PrintToString(options.warnings);
  EXPECT_FALSE(options.error);
  // A near miss is still named.
  EXPECT_EQ(parseMainOptions({"lumora", "-DIDErizevizoDebugEnable"}).warnings,
            std::vector<std::string>{
                "ignoring unknown option \"-DIDErizevizoDebugEnable\" (see --help)"});
}

// A main bundle the host runs with an empty information dictionary is named, with its file: one
// without Info.plist, or whose Info.plist cannot be read, does not read as a property list or
// holds no dictionary.
TEST(MainOptionsTest, ABundleWhoseInformationCannotBeReadIsNamed) {
  const platform::ScratchDirForTesting scratch;
  const std::string bundle = scratch / "App.bundle";
  const std::string plist = bundle + "/Info.plist";
  const std::string other = bundle + "/Other.plist";
  std::filesystem::create_directory(bundle);
  struct Row {
    const char* name;
    const char* contents;  // null: no Info.plist
    std::string warning;   // empty: none about the bundle
    bool folder = false;   // a folder named Info.plist in its place
    // Symbolic links made in the bundle: (name, target).
    std::vector<std::pair<std::string, std::string>> links = {};
    // A file of this size in its place that holds no data; any read of it fails.
    std::uint64_t sparseSize = 0;
  };
  const auto cannotBeRead = [&](const std::string& reason) {
    return "\"" + plist + "\" cannot be read (" + reason +
           "): using the bundle with an empty information dictionary";
  };
  const Row rows[] = {
      {"missing", nullptr,
       "LUMORA_BUNDLE \"" + bundle +
           "\" has no Info.plist: using it with an empty information dictionary"},
      {"not a property list", "CFBundleIdentifier = com.example.app\n",
       "\"" + plist + "\" is not a property list ("},
      {"a folder that cannot be read as a file", nullptr,
       "\"" + plist +
           "\" cannot be read (Is a directory): using the bundle with an empty information "
           "dictionary",
       true},
      {"a property list without a dictionary",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array/></plist>\n",
       "\"" + plist +
           "\" holds no dictionary: using the bundle with an empty information dictionary"},
      {"a dictionary",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
       "<key>CFBundleIdentifier</key><string>com.example.app</string></dict></plist>\n",
       ""},
      // A link that loops is there, though it leads to no file.
      {.name = "a symbolic link to itself",
       .contents = nullptr,
       .warning = cannotBeRead(std::strerror(ELOOP)),
       .links = {{plist, "Info.plist"}}},
      {.name = "symbolic links that lead to each other",
       .contents = nullptr,
       .warning = cannotBeRead(std::strerror(ELOOP)),
       .links = {{plist, "Other.plist"}, {other, "Info.plist"}}},
      // Refused from its size: were it read, the read would fail otherwise.
      {.name = "past the size limit",
       .contents = nullptr,
       .warning = cannotBeRead("it is larger than 256 MiB"),
       .sparseSize = (std::uint64_t{256} << 20) + 1},
  };
  const platform::ScopedEnvironmentForTesting environment({{"LUMORA_BUNDLE", bundle},
                                                           {"LUMORA_ENGINE_SOCKET", "/run/e.sock"},
                                                           {"LUMORA_OS_VERSION", std::nullopt}});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(plist);
    std::filesystem::remove(other);
    if (row.contents) std::ofstream(plist) << row.contents;
    if (row.folder) std::filesystem::create_directory(plist);
    for (const auto& [name, target] : row.links)
      std::filesystem::create_symlink(target, name);
    auto files = std::make_shared<platform::FaultInjectingFileSystem>();
    if (row.sparseSize > 0) {
      std::ofstream{plist};
      std::filesystem::resize_file(plist, row.sparseSize);
      files->inject(platform::kFileRead, plist, EIO);
    }
    {
      // The main bundle as the host loads it at start, before the warnings.
      const platform::ScopedFileSystemForTesting seam(files);
      platform::Bundle::setMainForTesting(platform::Bundle::bundleWithPath(bundle));
    }
    EXPECT_EQ(files->injectedFailures(), 0);
    const auto warnings = environmentWarnings(parseMainOptions({"lumora"}));
    if (row.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind(row.warning, 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find(": using "), std::string::npos) << warnings[0];
  }
  platform::Bundle::setMainForTesting(nullptr);
}

}  // namespace
}  // namespace lumora
