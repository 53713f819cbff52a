// Test helper of the foundation tests: a scratch folder removed at the end of the test, and what a
// folder holds. Tests that change the environment the code sees use ScopedEnvironmentForTesting
// (included here). Test-only; not thread-safe.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/foundation/environment.h"

namespace platform {

class ScratchDirForTesting {
 public:
  ScratchDirForTesting() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumora-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~ScratchDirForTesting() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDirForTesting(const ScratchDirForTesting&) = delete;
  ScratchDirForTesting& operator=(const ScratchDirForTesting&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// What `folder` holds, name by name: a regular file's bytes, a link's target ("-> target"), or
// "<folder>". Links are not followed.
inline std::map<std::string, std::string>
folderContentsForTesting(const std::filesystem::path& folder) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (entry.is_symlink()) {
      found[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      found[name] = "<folder>";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      found[name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return found;
}

}  // namespace platform
