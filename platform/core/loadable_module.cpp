#include "platform/core/loadable_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

std::mutex& directoryMutex() {
  static std::mutex m;
  return m;
}

std::string& defaultDirectory() {
  static std::string directory;
  return directory;
}

std::string executableDirectory() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return ".";
  path.resize(static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string moduleDirectory() {
  if (const char* set = std::getenv("LUMORA_MODULE_DIR"); set && *set) return set;
  {
    std::lock_guard lock(directoryMutex());
    if (!defaultDirectory().empty()) return defaultDirectory();
  }
  return executableDirectory();
}

void setDefaultModuleDirectory(std::string directory) {
  std::lock_guard lock(directoryMutex());
  defaultDirectory() = std::move(directory);
}

LoadedModuleEntry loadModuleEntry(const std::string& fileName, const std::string& entryName) {
  LoadedModuleEntry loaded;
  loaded.path = moduleDirectory() + "/" + fileName;
  // dlerror's text is per thread and only valid until the next dl call on it: read at once.
  void* handle = ::dlopen(loaded.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = ::dlerror();
    loaded.error = error ? error : "cannot open " + loaded.path;
    return loaded;
  }
  ::dlerror();
  void* entry = ::dlsym(handle, entryName.c_str());
  if (!entry) {
    const char* error = ::dlerror();
    loaded.error = error ? error : loaded.path + " has no " + entryName;
    // Left open: a module's constructors have run, and unloading them is not worth the risk.
    return loaded;
  }
  loaded.entry = entry;
  return loaded;
}

void* openSystemLibrary(const char* soname, std::string& error) {
  // Bound lazily, as a linked library would be (binding the whole chain at once costs more than
  // the few calls made); kept local, so its symbols do not join the host's.
  void* handle = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    const char* text = ::dlerror();
    error = text ? text : std::string("cannot open ") + soname;
  }
  return handle;
}

void* librarySymbol(void* library, const char* name, std::string& error) {
  if (!library) {
    error = std::string("no library to look up ") + name + " in";
    return nullptr;
  }
  ::dlerror();
  void* symbol = ::dlsym(library, name);
  if (!symbol) {
    const char* text = ::dlerror();
    error = text ? text : std::string("no symbol ") + name;
  }
  return symbol;
}

}  // namespace platform
