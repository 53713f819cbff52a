#include "runner/library_files.h"

#include <cstdlib>
#include <string>

#include "platform/foundation/environment.h"
#include "platform/foundation/file_manager.h"

namespace lumora {

void pointLibraryFilesUnderStateRoot() {
  const auto environment = platform::Environment::current();
  if (!environment->nonEmpty("LUMORA_HOME")) return;
  const platform::FileManager& files = platform::FileManager::defaultManager();
  // The registry is a cache of what the installed plugins offer, rebuilt when missing: the
  // framework makes its folder when it first writes it.
  if (!environment->nonEmpty("GST_REGISTRY") && !environment->nonEmpty("GST_REGISTRY_1_0")) {
    const std::string caches = files.pathForDirectory(platform::SearchPathDirectory::Caches);
    if (!caches.empty()) {
      ::setenv("GST_REGISTRY", platform::joinPath(caches, "gstreamer-1.0/registry.bin").c_str(), 1);
    }
  }
  // The runtime folder must exist, and be the user's alone, before anyone uses it. Where it
  // cannot be made, the libraries keep their defaults rather than fail.
  if (!environment->nonEmpty("XDG_RUNTIME_DIR")) {
    const std::string temporary = files.directory(platform::SearchPathDirectory::Temporary);
    if (!temporary.empty()) {
      const std::string runtime = platform::joinPath(temporary, "runtime");
      if (files.createPrivateDirectory(runtime)) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
  }
}

}  // namespace lumora
