/*
 * Checks how modules and system libraries are located, opened and searched for symbols. The C
 * library the process already runs on plays the module, since it is sure to exist and exports
 * getpid, whose result can be compared with a direct call. The fixture resets the environment
 * variable and the default folder around each test, because both are process-wide and decide what
 * moduleDirectory answers.
 */
#include "platform/core/loadable_module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {
namespace {

namespace fs = std::filesystem;

// Restores LUMORA_MODULE_DIR and the default folder as the test found them.
class LoadableModuleTest : public ::testing::Test {
 protected:
  LoadableModuleTest() {
    // saved_ stays empty when the variable was not set, so the destructor can tell that from a
    // variable set to an empty text.
    if (const char* set = std::getenv("LUMORA_MODULE_DIR")) saved_ = set;
    ::unsetenv("LUMORA_MODULE_DIR");
    setDefaultModuleDirectory("");
  }
  ~LoadableModuleTest() override {
    if (saved_) {
      ::setenv("LUMORA_MODULE_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("LUMORA_MODULE_DIR");
    }
    setDefaultModuleDirectory("");
  }
  // The folder of the C library this process runs on, and its file name.
  static std::pair<std::string, std::string> libc() {
    Dl_info info{};
    // EXPECT, not ASSERT: the latter returns without a value, which a function with a result
    // cannot do.
    EXPECT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &info), 0);
    const fs::path file = info.dli_fname ? info.dli_fname : "";
    return {file.parent_path().string(), file.filename().string()};
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LoadableModuleTest, TheFolderIsTheEnvironmentsThenTheHostsThenTheExecutables) {
  EXPECT_EQ(moduleDirectory(), fs::read_symlink("/proc/self/exe").parent_path().string());
  setDefaultModuleDirectory("/opt/host/modules");
  EXPECT_EQ(moduleDirectory(), "/opt/host/modules");
  ::setenv("LUMORA_MODULE_DIR", "/tmp/elsewhere", 1);
  EXPECT_EQ(moduleDirectory(), "/tmp/elsewhere");
  // Set but empty counts as not set.
  ::setenv("LUMORA_MODULE_DIR", "", 1);
  EXPECT_EQ(moduleDirectory(), "/opt/host/modules");
}

TEST_F(LoadableModuleTest, AnEntryIsFoundOrTheFailureSaysWhy) {
  const auto [folder, file] = libc();
  ::setenv("LUMORA_MODULE_DIR", folder.c_str(), 1);

  const LoadedModuleEntry found = loadModuleEntry(file, "getpid");
  EXPECT_EQ(found.path, folder + "/" + file);
  ASSERT_NE(found.entry, nullptr) << found.error;
  // Calling the address shows it is the real function, which a non-null pointer alone would not.
  EXPECT_EQ(reinterpret_cast<pid_t (*)()>(found.entry)(), ::getpid());
  EXPECT_TRUE(found.error.empty());

  const LoadedModuleEntry noEntry = loadModuleEntry(file, "lumora_no_such_entry");
  EXPECT_EQ(noEntry.entry, nullptr);
  EXPECT_NE(noEntry.error.find("lumora_no_such_entry"), std::string::npos) << noEntry.error;

  const LoadedModuleEntry noFile = loadModuleEntry("lumora-no-such-module.so", "getpid");
  EXPECT_EQ(noFile.entry, nullptr);
  // The path is filled in before the open, so a failure still reports which file was tried.
  EXPECT_EQ(noFile.path, folder + "/lumora-no-such-module.so");
  EXPECT_NE(noFile.error.find("lumora-no-such-module.so"), std::string::npos) << noFile.error;
}

// A system library is found by its file name alone (the loader's own search, not the module
// folder), and a missing library or function says which.
TEST_F(LoadableModuleTest, ASystemLibraryIsOpenedByNameOrTheFailureSaysWhy) {
  ::setenv("LUMORA_MODULE_DIR", "/nonexistent", 1);
  std::string error;
  // The module folder points nowhere here, so success shows that it plays no part in this search.
  void* library = openSystemLibrary(libc().second.c_str(), error);
  ASSERT_NE(library, nullptr) << error;
  pid_t (*getProcessID)() = nullptr;
  ASSERT_TRUE(bindLibraryFunction(library, "getpid", getProcessID, error)) << error;
  EXPECT_EQ(getProcessID(), ::getpid());

  // Starts non-null so the check below shows that a failed bind overwrites the pointer with null.
  int (*missing)() = reinterpret_cast<int (*)()>(&::getpid);
  EXPECT_FALSE(bindLibraryFunction(library, "lumora_no_such_function", missing, error));
  EXPECT_EQ(missing, nullptr);
  EXPECT_NE(error.find("lumora_no_such_function"), std::string::npos) << error;

  // Cleared so that the text of the earlier failure cannot satisfy the next check.
  error.clear();
  EXPECT_EQ(openSystemLibrary("liblumora-no-such-library.so.0", error), nullptr);
  EXPECT_NE(error.find("liblumora-no-such-library.so.0"), std::string::npos) << error;
  error.clear();
  // A null library must be refused before dlsym: glibc takes a null handle as the default search
  // scope and would find getpid there.
  EXPECT_EQ(librarySymbol(nullptr, "getpid", error), nullptr);
  EXPECT_NE(error.find("getpid"), std::string::npos) << error;
}

}  // namespace
}  // namespace platform
