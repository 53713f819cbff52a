/*
 * Turns names into file paths and carries out the few file operations the storage needs. A search
 * directory that cannot be found is reported to the process monitor and becomes an empty path,
 * which the callers pass on. The migration builds on the rest: it works out both paths, moves or
 * deletes the old file, and has the preferences store forget the suite only once nothing is left
 * at the old path.
 */
#include "measurement/storage/apm_file_locations.h"

#include "measurement/storage/apm_error.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/preferences.h"

namespace {

constexpr std::string_view kPlistExtension = ".plist";

bool endsWith(std::string_view text, std::string_view suffix) {
  // The size test must come first: for a text shorter than the suffix the subtraction would wrap
  // round and substr would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string applicationSupportPath() {
  std::string path = platform::FileManager::defaultManager().pathForDirectory(
      platform::SearchPathDirectory::ApplicationSupport);
  if (path.empty()) {
    APMProcessMonitor()->logWithLevel(APMLogLevelErrorSampleOnly, 19001,
                                      "NSSearchPath for ApplicationSupport directory is empty");
  }
  return path;
}

std::string measurementPath(std::string_view fileName) {
  const std::string root = applicationSupportPath();
  // Joined to an empty root, the name would no longer lie under Application Support.
  if (root.empty()) return {};
  return platform::joinPath(platform::joinPath(root, ZEVOveverizuruApplicationSupportSubdirectory),
                            fileName);
}

}  // namespace

std::string APMFilePathForDatabaseName(std::string_view name) {
  if (name.empty()) return {};
  return measurementPath(name);
}

std::string APMFilePathForPersistentDictionaryName(std::string_view name) {
  if (name.empty()) return {};
  std::string fileName(name);
  // "config" becomes "config.plist" and "config.plist" stays. The comparison is case-sensitive.
  if (!endsWith(fileName, kPlistExtension)) fileName.append(kPlistExtension);
  return measurementPath(fileName);
}

std::string APMFilePathForPreferencesName(std::string_view name) {
  if (name.empty()) return {};
  const std::string library = platform::FileManager::defaultManager().pathForDirectory(
      platform::SearchPathDirectory::Library);
  if (library.empty()) {
    APMProcessMonitor()->logWithLevel(APMLogLevelErrorSampleOnly, 19000,
                                      "NSSearchPath for Library directory is empty");
    return {};
  }
  // The extension is added without a check, unlike for the dictionary path: "a.plist" gives
  // "a.plist.plist".
  return platform::joinPath(platform::joinPath(library, "Preferences"),
                            std::string(name) + std::string(kPlistExtension));
}

bool APMExcludeFilePathFromBackup(const std::string& path, platform::ErrorPtr* error) {
  return platform::FileManager::defaultManager().setExcludedFromBackup(path, true, error);
}

bool APMDeleteFile(const std::string& path, platform::ErrorPtr* error) {
  if (!APMAssertNotZero(path.size(), error, 1, "Received empty path for deleting file")) {
    return false;
  }
  return platform::FileManager::defaultManager().removeItem(path, error);
}

bool APMCreateDirectory(const std::string& path, platform::ErrorPtr* error) {
  auto& files = platform::FileManager::defaultManager();
  bool isDirectory = false;
  // An existing folder is accepted with the permissions it has. A plain file at the path does not
  // count, and the answer is then that of createDirectory.
  if (files.fileExists(path, &isDirectory) && isDirectory) return true;
  // The measurement's files hold identifiers of this installation: the folders made for them,
  // as the state root's own, are the user's alone.
  return files.createDirectory(path, true, error, 0700);
}

std::string APMParentDirectory(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  // "/a" gives "/", where cutting at the slash would give an empty string; "/a/b" gives "/a".
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool APMMigrateUserDefaultsToPersistentDictionary(std::string_view suiteName) {
  if (suiteName.empty()) return false;
  const std::string oldPath = APMFilePathForPreferencesName(suiteName);
  const std::string newPath = APMFilePathForPersistentDictionaryName(suiteName);
  if (oldPath.empty() || newPath.empty()) return false;

  auto& files = platform::FileManager::defaultManager();
  // The preferences store must not write back what it still holds for the suite.
  const auto forgetSuite = [&] { platform::Preferences::forgetDomain(suiteName); };
  bool oldIsDirectory = false;
  // No old file counts as success: there is nothing to move, or an earlier start has moved it.
  if (!files.fileExists(oldPath, &oldIsDirectory)) {
    forgetSuite();
    return true;
  }
  if (oldIsDirectory) return false;

  bool newIsDirectory = false;
  // An existing new file wins: the old one is deleted and its content is not merged.
  if (files.fileExists(newPath, &newIsDirectory)) {
    if (newIsDirectory || !APMDeleteFile(oldPath, nullptr)) return false;
    forgetSuite();
    return true;
  }
  // The move needs its target folder to exist. Error details are dropped in these steps; the
  // caller learns only that the migration did not finish.
  if (!APMCreateDirectory(APMParentDirectory(newPath), nullptr)) return false;
  if (!files.moveItem(oldPath, newPath)) return false;
  forgetSuite();
  return true;
}
