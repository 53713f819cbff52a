// APMPendingResets: the data resets asked for on the state root, numbered in the order they were
// asked for, one record each, seen by every process on the state root (the application started
// twice).
//
// A reset is decided when the application asks for it: before it is answered, its record names
// what it removes (the app instance identifiers held then, and with them every row the database
// file holds then) and the identifier it gives (none when analytics storage was denied), under
// the next number. From then on each process on the state root converges on it by itself; none
// waits for the one that asked:
// - its number orders it against everything else without a clock: an event logged in any
//   process is tagged with the newest number seen as it is logged (latest()), and one tagged
//   below a reset's number is data from before it;
// - its wipe is finished by whichever process gets to it first (the one that asked, a sharer
//   about to store or upload, the next start): the database file of before is moved aside to
//   "reset-<n>.sql" under the database's write lock (so no write of another process is under way
//   in it), once; the measurement's configuration is cleared and the identity written under
//   the record's finishing turn, once; then the record is marked finished and the moved file goes;
// - an identifier it names as removed is never answered or sent again, whether or not the wipe
//   has run (APMPersistedConfig reads the records with the state root's list).
//
// Files, in the folder given (the measurement's own, "pending_resets" in it):
//   reset-<n>.plist  a binary property list: "removed_app_instance_ids" (a list of identifiers)
//                    and "app_instance_id" (the identifier the reset gives, absent when storage
//                    was denied at the call); written once, never replaced
//   reset-<n>.done   its wipe was finished
//   reset-<n>.lock   the finishing turn, held while one process finishes it
//   reset-<n>.sql    the database file the reset moved aside, until the wipe is finished
//   .claim-<pid>-<hex>.plist  a record being written, until it is given its number; what a
//                    process that is gone left of one goes when the next record is finished, and
//                    so do the turns of finished records
// The numbers only grow: the newest record stays when older finished ones are pruned, and a
// record found unusable (not a dictionary, a wrong kind, an identifier that is not one this
// system draws) is removed but leaves a "reset-<n>.void" marker, so its number is never given again
// (said at warning level, 27007). A record of the earlier form ("<owner>-<n>.plist" beside a lock
// its process held) whose process is gone is taken in under a number of its own.
// Names are read strictly, as anyone may plant entries there: an entry of a number past
// kNumberMax, one of the earlier form's name that is not a readable record of that form, a link,
// a folder, a moved database that is not an SQLite file (nor an empty one, which a move of a
// database SQLite has not written yet leaves), is removed and said (27007), never taken for what
// its name says; nothing there is read, locked or made through a link.
// No entry planted there can use up the numbers: one numbered up to kLoneNumberMax is taken on its
// own, one above it only where it continues the run of numbers held from below (the number under
// it is held by a record, a ".done" or a ".void" that is itself taken). Any other above it is
// removed and said (27007) and leaves no ".void" marker, its number never having been held. Past
// kLoneNumberMax the numbering (the newest number held, plus one) can only go one reset at a time,
// each taken in turn, up to kNumberMax; the run is not pruned while anything above
// kLoneNumberMax is held, from the highest number held at or below it on.
//
// Thread-safe: `mutex_` guards the cache of the folder's look. File work only, each a few system
// calls; what a reset wipes is the engine's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/file_system.h"

inline constexpr const char* APMPendingResetsFolderName = "pending_resets";

class APMPendingResets {
 public:
  // The numbers given: one a reset, so none past this is ever reached (a reset a second would
  // take thirty thousand years), and every one survives a double.
  static constexpr std::uint64_t kNumberMax = std::uint64_t{1} << 40;
  // The highest number an entry is taken at on its own; above it, only as the next of the run held
  // from below (see above), so the room left up to kNumberMax is only ever taken by resets.
  static constexpr std::uint64_t kLoneNumberMax = kNumberMax >> 1;

  struct Record {
    std::uint64_t number = 0;
    // What it removes and what it gives (none: storage was denied at its call).
    std::vector<std::string> removedAppInstanceIDs;
    std::optional<std::string> appInstanceID;
    bool finished = false;       // its ".done" marker is there
    bool databaseMoved = false;  // the database file of before it is moved aside already
  };
  struct Look {
    std::uint64_t latest = 0;          // the newest reset's number; 0 when none was ever asked for
    std::vector<Record> unfinished;    // by number
    std::vector<std::string> removed;  // every identifier a record there names as removed
    std::optional<Record> newest;      // the newest record still there (finished or not)
  };

  // What the records there name, for the identity: every identifier they remove, and the one the
  // newest gives (none: storage was denied at its call).
  struct Named {
    std::vector<std::string> removed;
    std::optional<std::string> given;
  };

  // The records of the state root in use now (a test's own state root has its own).
  static std::shared_ptr<APMPendingResets> sharedInstance();
  // Those of `folder`, one object per folder in the process.
  static std::shared_ptr<APMPendingResets> forFolder(const std::string& folder);
  // The folder of the records beside the measurement's preferences file at `path`.
  static std::string folderBeside(const std::string& path);
  explicit APMPendingResets(std::string folder);
  APMPendingResets(const APMPendingResets&) = delete;
  APMPendingResets& operator=(const APMPendingResets&) = delete;

  const std::string& folder() const { return folder_; }

  // The application asked for a reset: its record is written under the next number, which is
  // answered (and counted as seen by this process). None, said at error level (27006), when it
  // could not be written.
  std::optional<std::uint64_t> recordAsked(const std::vector<std::string>& removedAppInstanceIDs,
                                           const std::optional<std::string>& appInstanceID);
  // The newest reset's number on the state root, at least the newest this process asked for.
  // Cheap: a status of the folder, which is listed only when it changed.
  std::uint64_t latest();
  // The records as they are now.
  Look look();
  // What they name: read again only when a newer record came (a record is never replaced, and
  // what a pruned one removed is on the state root's list by then).
  Named named();

  // Where the wipe of reset `number` moves the database file of before.
  std::string movedDatabasePath(std::uint64_t number) const;
  // Whether the database file of before reset `number` was moved aside: by its own wipe or a
  // later reset's (which moves what it held too), or a wipe finished since.
  bool databaseMovedSince(std::uint64_t number) const;
  // The finishing turn of reset `number`, taken without a wait: none when another process holds
  // it (finishing it now) or it is finished.
  std::unique_ptr<platform::FileLock> takeFinishingTurn(std::uint64_t number);
  // Reset `number` is finished (its caller holds its turn): marked so, then the moved database
  // file goes, finished records older than the newest few are pruned, and so are the turns of
  // finished records and the claims of processes that are gone.
  void markFinished(std::uint64_t number, std::unique_ptr<platform::FileLock> turn);

  // Forgets what this object saw of the folder (a test that removed it). Test-only.
  void forgetForTesting();

  // Whether `identifier` is one this system draws (32 upper-case hexadecimal digits).
  static bool isDrawnIdentifier(const std::string& identifier);

 private:
  std::string pathOf(std::uint64_t number, const char* extension) const;
  // The record named, read as untrusted; none (and `unusable` set) when it cannot be used.
  std::optional<Record> readRecord(std::uint64_t number, bool* unusable) const;
  // The numbers of the folder's records and markers, and the earlier form's records; what is
  // there but not one of this system's entries is voided on the way.
  struct Listing {
    std::map<std::uint64_t, bool> numbers;  // number -> its record is there
    std::set<std::uint64_t> done;           // the numbers with a ".done"
    std::set<std::uint64_t> turns;          // the numbers with a ".lock"
    std::uint64_t newestMovedOrDone = 0;    // the newest with a moved file or a ".done"
    std::vector<std::string> earlierForm;
    std::vector<std::string> claims;  // hidden claims and what their writes left
    bool listed = false;
  };
  Listing list() const;
  // The rule for the numbers of entries, decided here alone: the highest number an entry may have
  // and be taken for what its name says, looked for no higher than `highest`. `held` holds the
  // numbers a listing found held (a record's, a ".done"'s or a ".void"'s, whatever they are); a
  // number it missed (an entry replaced by its marker as the folder was read) is looked up there.
  std::uint64_t numberTakenMax(const std::set<std::uint64_t>& held, std::uint64_t highest) const;
  // Removes the entry `name` of the folder, which is not what its name says, with the line; a
  // number its kind holds stays given (a ".void" marker keeps it), unless the number is not one
  // taken (`numberTaken` false), which was never held.
  void voidEntry(const std::string& name, bool numberTaken = true) const;
  // What finished records and gone processes left: the turns beside ".done" markers, and claims.
  void removeLeftovers(const Listing& listing) const;
  // Takes in the earlier form's records whose process is gone (none held).
  void takeInEarlierForm(const std::vector<std::string>& names);
  // Writes a record under the first free number above the newest; none on failure.
  std::optional<std::uint64_t> writeRecord(const std::vector<std::string>& removed,
                                           const std::optional<std::string>& appInstanceID,
                                           platform::ErrorPtr* error);
  void noteSeen(std::uint64_t number);

  const std::string folder_;
  mutable std::mutex mutex_;
  // The newest number seen, and the folder as the look that saw it found it (a later look with
  // the folder unchanged, and settled, answers the same without listing it). Guarded by mutex_.
  std::uint64_t latestSeen_ = 0;
  std::optional<platform::FileStatus> seenFolder_;
  // named() as of the newest number it read. Guarded by mutex_.
  std::optional<std::pair<std::uint64_t, Named>> named_;
};
