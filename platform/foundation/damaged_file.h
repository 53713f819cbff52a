// Keeping a damaged state file aside. A file the host wrote itself (a preferences domain, the
// measurement's stored configuration, the keychain file) that is there but cannot be read as what
// it should hold is renamed to "<file>.damaged" beside it before its reader starts afresh: the
// bytes stay as they were for whoever looks into the fault, and the next write cannot replace
// them unseen. The damaged databases follow the same convention.
//
// One copy per file is kept: a later damage replaces the earlier copy (by an atomic rename, so a
// failed one leaves the older copy as it was). A damaged file is gone from its place once kept,
// so repeated starts do not pile copies up; the newest copy is the one that tells what went wrong
// last.
//
// Stateless functions, safe from any thread; the files go through the file seam.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace platform {

class Log;

inline constexpr const char* kDamagedFileSuffix = ".damaged";

struct DamagedFileAside {
  // Where the copy is ("<file>.damaged").
  std::string asidePath;
  // Whether the file was renamed there; when not, it is still in its place.
  bool keptAside = false;
  // Why it could not be renamed, when it could not.
  ErrorPtr error;
  // The line that tells of it: the file, the reason, and where the copy is (or why there is
  // none).
  std::string message;
};

// Renames the damaged file at `path` to its aside path; `reason` says what is wrong with it and
// goes into the message. None when there is no file at `path`: a file that is merely absent is
// not damaged and nothing is said.
std::optional<DamagedFileAside> setAsideDamagedFile(const std::string& path,
                                                    std::string_view reason);
// The same, and the message goes to `log` at error level.
std::optional<DamagedFileAside> setAsideDamagedFile(const std::string& path,
                                                    std::string_view reason, const Log& log);

}  // namespace platform
