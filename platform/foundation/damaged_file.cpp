#include "platform/foundation/damaged_file.h"

#include "platform/foundation/file_system.h"
#include "platform/foundation/foundation_errors.h"
#include "platform/log/log.h"

namespace platform {

std::optional<DamagedFileAside> setAsideDamagedFile(const std::string& path,
                                                    std::string_view reason) {
  auto fs = FileSystem::current();
  FileStatus status;
  if (fs->status(path, false, &status) != 0) return std::nullopt;
  DamagedFileAside aside;
  aside.asidePath = path + kDamagedFileSuffix;
  // rename() replaces the older copy in one step: a failure keeps both the file and that copy.
  if (const int err = fs->rename(path, aside.asidePath)) {
    aside.error = fileErrorFromErrno(err, true, path, "Cannot keep aside");
  } else {
    aside.keptAside = true;
  }
  aside.message = "File " + path + " is damaged (" + std::string(reason) + "); " +
                  (aside.keptAside ? "kept aside as " + aside.asidePath + ", starting afresh"
                                   : "it could not be kept aside (" +
                                         aside.error->localizedDescription() + ")");
  return aside;
}

std::optional<DamagedFileAside> setAsideDamagedFile(const std::string& path,
                                                    std::string_view reason, const Log& log) {
  auto aside = setAsideDamagedFile(path, reason);
  if (aside) log.error(aside->message);
  return aside;
}

}  // namespace platform
