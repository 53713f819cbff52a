// Loading the host's modules: shared libraries built and installed beside the host executable
// that hold a heavy real backend (the web engine, the media engine), so the host does not map
// them at start but when one is first used. A module exports one entry function (extern "C")
// and reaches the rest of the platform layer through the symbols the host exports.
//
// Modules are opened once and never unloaded. Thread-safe.
#pragma once

#include <string>

namespace platform {

// The folder modules are loaded from: LUMORA_MODULE_DIR when set and not empty, else the one
// given to setDefaultModuleDirectory, else the folder of the running executable.
std::string moduleDirectory();
// For a host whose modules are not beside it (the test host finds the product host's). Call
// before the first module is loaded.
void setDefaultModuleDirectory(std::string directory);

struct LoadedModuleEntry {
  void* entry = nullptr;  // the entry function; null when the module could not be loaded
  std::string path;       // the file that was (or would have been) opened
  std::string error;      // why not, when entry is null
};

// Opens `fileName` in moduleDirectory() with every symbol bound at once (a module that needs a
// symbol the host lacks fails here, not later) and looks up `entryName`.
LoadedModuleEntry loadModuleEntry(const std::string& fileName, const std::string& entryName);

// A library of the system that the host opens when a facility first needs it instead of linking
// it, so its whole chain of dependencies is not mapped and relocated at every start. `soname` is
// looked up the way the dynamic loader looks up any library. The handle is never closed. Null,
// with `error` set, when the library cannot be opened.
void* openSystemLibrary(const char* soname, std::string& error);

// The address of `name` in an opened library (or in what it depends on); null, with `error` set,
// when it has none.
void* librarySymbol(void* library, const char* name, std::string& error);

// librarySymbol for a function, typed: `out` is left null when the symbol is missing.
template <typename Function>
bool bindLibraryFunction(void* library, const char* name, Function*& out, std::string& error) {
  out = reinterpret_cast<Function*>(librarySymbol(library, name, error));
  return out != nullptr;
}

}  // namespace platform
