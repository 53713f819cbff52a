// Keeping a damaged state file aside. A file the host wrote itself (a preferences domain, the
// measurement's stored configuration, the keychain file) that is there but cannot be read as what
// it should hold is renamed to "<file>.damaged" beside it before its reader starts afresh: the
// bytes stay as they were for whoever looks into the fault, and the next write cannot replace
// them unseen. The damaged databases are kept aside by the same code, with their journals.
//
// A copy never replaces anything: the rename takes the first free name of "<file>.damaged",
// then "<file>.damaged.1" to "<file>.damaged.7", and refuses a name that something took
// meanwhile (the look and the rename are one step), so a file damaged at several starts keeps a
// copy of each damage, the earliest first. Whatever is at a name (an older copy, a folder, a
// FIFO, a link) stays as it is. A damaged file is gone from its place once kept, so copies pile
// up only as often as the damage comes back; when every name is taken, the file is not kept
// aside but left in place (below) until someone looks into the copies.
//
// Only the file that was read moves: just before the rename, what is at the path is compared
// with what the reader read (device, inode, size and times). A file replaced meanwhile (another
// process sharing the state root wrote a good one) is left alone, and the reader reads again.
//
// A file that cannot be kept aside, or cannot be read at all (its mode, an I/O error, not a
// regular file), is never written over while its bytes are kept nowhere else: its reader starts
// empty and refuses writes to it, and says so once.
//
// Stateless functions, safe from any thread; the files go through the file seam.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/foundation/file_system.h"

namespace platform {

class Log;
struct PropertyListPartialArray;

inline constexpr const char* kDamagedFileSuffix = ".damaged";

struct DamagedFileAside {
  // Where the copy is ("<file>.damaged", or a free name after it), when it was kept aside.
  std::string asidePath;
  // Whether the file was renamed there; when not, it is still in its place.
  bool keptAside = false;
  // The path no longer holds the file that was read (replaced or removed meanwhile): nothing
  // moved, and the reader reads again.
  bool replacedMeanwhile = false;
  // Why it could not be renamed, when it could not.
  ErrorPtr error;
  // The line that tells of it: the file, the reason, and where the copy is (or that the file
  // stays in place and writes to it are refused). Empty when replaced meanwhile.
  std::string message;
};

// Renames the damaged file at `path`, which its reader found as `read`, to its aside path;
// `reason` says what is wrong with it and goes into the message. None when there is no file at
// `path`: a file that is merely absent is not damaged and nothing is said.
//
// `companions` are the suffixes of files that belong with it (a database's "-journal"): a name
// is free for the copy only while "<name><suffix>" is free too, and each "<file><suffix>" there
// moves with the file, to "<copy><suffix>" (one that cannot is removed: left beside the path it
// would be taken for the next file's).
std::optional<DamagedFileAside>
setAsideDamagedFile(const std::string& path, std::string_view reason, const FileStatus& read,
                    const std::vector<std::string>& companions = {});
// The same, and the message goes to `log` at error level.
std::optional<DamagedFileAside> setAsideDamagedFile(const std::string& path,
                                                    std::string_view reason, const FileStatus& read,
                                                    const Log& log);

// What the reader of a stored property-list file found at its path.
struct StoredFileRead {
  enum class Outcome {
    kAbsent,       // no file: start empty, writes go on
    kRead,         // `value` holds what the file holds
    kKeptAside,    // damaged and kept aside: start empty, writes go on
    kLeftInPlace,  // damaged and could not be kept aside: start empty, never write over it
    kUnreadable,   // cannot be read, or not a regular file: start empty, never write over it
  };
  Outcome outcome = Outcome::kAbsent;
  Value value;
  // The file read, or left in place: a later look that finds the same file need not say again
  // what `message` said.
  FileStatus file;
  // kKeptAside, kLeftInPlace, kUnreadable: the line to say.
  std::string message;

  // Whether writes to the path must be refused while the file is there.
  bool refused() const {
    return outcome == Outcome::kLeftInPlace || outcome == Outcome::kUnreadable;
  }
};

// Reads the property list at `path` for the reader of a stored file. `damage` tells why a value
// read is not what the file should hold (empty when it is); such a file, or one that is not a
// property list at all, is kept aside (setAsideDamagedFile). Reads again, a few times at most,
// when the file changes between the read and the rename. Says nothing: the caller says
// `message`, once per file. With `partial`, its array is read only in part, at each read (see
// PropertyListPartialArray).
StoredFileRead readStoredPropertyList(const std::string& path,
                                      const std::function<std::string(const Value&)>& damage,
                                      PropertyListPartialArray* partial = nullptr);

}  // namespace platform
