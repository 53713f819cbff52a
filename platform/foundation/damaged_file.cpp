#include "platform/foundation/damaged_file.h"

#include <cerrno>

#include "platform/foundation/file_manager.h"
#include "platform/foundation/foundation_errors.h"
#include "platform/foundation/property_list.h"
#include "platform/log/log.h"

namespace platform {
namespace {

// "<file>.damaged", then "<file>.damaged.1" to ".7" when the names before are taken.
constexpr int kAsideNames = 8;
// Reads of a stored file that changed each time between the read and the rename, before its
// reader gives up on it for now.
constexpr int kReadAttempts = 3;

std::string asideName(const std::string& path, int n) {
  return path + kDamagedFileSuffix + (n == 0 ? std::string() : "." + std::to_string(n));
}

// A rename refused because of what is at the destination (something there, a folder, a mount
// point, an entry another user owns in a sticky folder): the next name may do.
bool refusedByDestination(int err) {
  return err == EISDIR || err == ENOTEMPTY || err == EEXIST || err == EBUSY || err == EPERM ||
         err == ENOTDIR;
}

// Whether something is at `path`, a dangling link among them. A look that fails for another
// reason says nothing, and the rename itself decides.
bool isTaken(FileSystem& fs, const std::string& path) {
  FileStatus there;
  return fs.status(path, false, &there) == 0;
}

}  // namespace

std::optional<DamagedFileAside> setAsideDamagedFile(const std::string& path,
                                                    std::string_view reason, const FileStatus& read,
                                                    const std::vector<std::string>& companions) {
  auto fs = FileSystem::current();
  FileStatus status;
  if (fs->status(path, false, &status) != 0) return std::nullopt;
  DamagedFileAside aside;
  std::string usualTaken;  // the usual copy name, when something is there
  int err = 0;
  for (int n = 0; n < kAsideNames && !aside.keptAside; ++n) {
    const std::string candidate = asideName(path, n);
    bool taken = isTaken(*fs, candidate);
    for (const std::string& suffix : companions)
      taken = taken || isTaken(*fs, candidate + suffix);
    if (taken) {
      if (n == 0) usualTaken = candidate;
      continue;
    }
    // Looked at last thing before the rename: a file another process put there since the read
    // is not the damaged one.
    FileStatus now;
    if (fs->status(path, true, &now) != 0 || !isSameFile(now, read)) {
      aside.replacedMeanwhile = true;
      return aside;
    }
    // Never over anything: an entry made at the name since the look (another process keeping
    // its own copy) is left as it is, and the next name is tried.
    err = fs->renameWithoutReplacing(path, candidate);
    if (err == 0) {
      aside.keptAside = true;
      aside.asidePath = candidate;
    } else if (err == ENOENT) {
      aside.replacedMeanwhile = true;
      return aside;
    } else if (!refusedByDestination(err)) {
      break;
    } else if (n == 0) {
      usualTaken = candidate;
    }
  }
  const std::string head = "File " + path + " is damaged (" + std::string(reason) + "); ";
  if (aside.keptAside) {
    for (const std::string& suffix : companions) {
      const std::string companion = path + suffix;
      FileStatus there;
      if (fs->status(companion, false, &there) != 0) continue;
      if (fs->renameWithoutReplacing(companion, aside.asidePath + suffix) != 0)
        fs->remove(companion);
    }
    aside.message = head + "kept aside as " + aside.asidePath +
                    (usualTaken.empty() ? std::string() : " (" + usualTaken + " is taken)") +
                    ", starting afresh";
    return aside;
  }
  aside.error = err != 0
                    ? fileErrorFromErrno(err, true, path, "Cannot keep aside")
                    : foundationError(kFileWriteFileExistsError,
                                      "every name for its copy is taken, " + asideName(path, 0) +
                                          " to " + asideName(path, kAsideNames - 1),
                                      path);
  aside.message = head + "it could not be kept aside (" + aside.error->localizedDescription() +
                  "): left in place, writes to it refused";
  return aside;
}

std::optional<DamagedFileAside> setAsideDamagedFile(const std::string& path,
                                                    std::string_view reason, const FileStatus& read,
                                                    const Log& log) {
  auto aside = setAsideDamagedFile(path, reason, read);
  if (aside && !aside->message.empty()) log.error(aside->message);
  return aside;
}

StoredFileRead readStoredPropertyList(const std::string& path,
                                      const std::function<std::string(const Value&)>& damage,
                                      PropertyListPartialArray* partial) {
  auto fs = FileSystem::current();
  StoredFileRead result;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    ErrorPtr error;
    FileStatus read;
    auto value = readPropertyListFile(path, &error, nullptr, &read, partial);
    std::string reason;
    if (value) {
      reason = damage(*value);
      if (reason.empty()) {
        result.outcome = StoredFileRead::Outcome::kRead;
        result.value = std::move(*value);
        result.file = read;
        return result;
      }
    } else if (error && error->code == kPropertyListReadCorruptError) {
      reason = error->localizedDescription();
    } else {
      // Not read at all: no file, one its mode or the disk keeps from being read, or something
      // that is not a regular file. Only the first is not there.
      FileStatus there;
      if (fs->status(path, true, &there) != 0) {
        result.outcome = StoredFileRead::Outcome::kAbsent;
        return result;
      }
      result.outcome = StoredFileRead::Outcome::kUnreadable;
      result.file = there;
      result.message = "File " + path + " cannot be read (" +
                       (error ? error->localizedDescription() : std::string("unknown error")) +
                       "): left in place, writes to it refused";
      return result;
    }
    const auto aside = setAsideDamagedFile(path, reason, read);
    if (!aside) {
      result.outcome = StoredFileRead::Outcome::kAbsent;
      return result;
    }
    if (aside->replacedMeanwhile) continue;
    result.outcome = aside->keptAside ? StoredFileRead::Outcome::kKeptAside
                                      : StoredFileRead::Outcome::kLeftInPlace;
    result.file = read;
    result.message = aside->message;
    return result;
  }
  // Another writer keeps replacing it: nothing is known of what it holds, so nothing is written
  // over it for now.
  result.outcome = StoredFileRead::Outcome::kUnreadable;
  fs->status(path, true, &result.file);
  result.message =
      "File " + path + " changed each time it was read: left in place, writes to it refused";
  return result;
}

}  // namespace platform
