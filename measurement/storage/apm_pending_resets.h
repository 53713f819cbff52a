// APMPendingResets: the data resets asked for on the state root whose wipe has not run yet, one
// record each, seen by every process on the state root (the application started twice).
//
// A reset's record is written when the application asks for the reset, before it is answered, and
// its process holds it until the reset's wipe has run; then it goes. While a record is there and
// held, the other processes on the state root store nothing the reset would wipe, upload nothing,
// and answer the identifier it gives (APMAnalytics, ZEVOveverizuru). A record left behind unheld
// (its process ended first: killed, or its wipe failed) is finished by the next process that
// finds it, a sharer at work or the next start; it takes the record (holds it) first, so only one
// does.
//
// Files, in the folder given (the measurement's own, "pending_resets" in it):
//   <owner>-<n>.plist   a binary property list: "app_instance_id" (the identifier the reset
//                       gives; absent when analytics storage was denied at the call) and
//                       "asked_at" (wall time, seconds since 1970)
//   <owner>-<n>.lock    the lock its process holds while the reset is pending
// where <owner> is the process id and a random part (a reused process id names no other owner)
// and <n> the reset's number in that process. A record that cannot be read (not a dictionary, a
// wrong kind, an identifier that is not one) names no reset: it is removed, with its lock, once
// unheld, and said at warning level (27007).
//
// Thread-safe: `mutex_` guards the records of this process and the cache of the folder's look.
// File work only, each a few system calls; what a reset wipes is the engine's.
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
  struct Record {
    std::string name;  // "<owner>-<n>"
    std::optional<std::string> appInstanceID;
    double askedAt = 0;
  };
  // A record left behind, held by this process until finished() or dropped.
  struct Taken {
    Record record;
    std::unique_ptr<platform::FileLock> lock;
  };

  // The records of the measurement folder of this state root (made on first use).
  static std::shared_ptr<APMPendingResets> sharedInstance();
  explicit APMPendingResets(std::string folder);
  ~APMPendingResets();
  APMPendingResets(const APMPendingResets&) = delete;
  APMPendingResets& operator=(const APMPendingResets&) = delete;

  const std::string& folder() const { return folder_; }

  // This process's reset `number` was asked for: its record is written (atomically) and held.
  // False, said at error level (27006), when it could not be: the other processes then do not
  // know of it before its wipe has run.
  bool recordAsked(std::uint64_t number, const std::optional<std::string>& appInstanceID,
                   double askedAt);
  // This process's reset `number` has run its wipe: its record goes, then its lock.
  void recordEnded(std::uint64_t number);
  // Whether this process holds the record of a reset asked for here (one whose wipe has not run).
  bool holdsOwnRecords() const;

  // The records of other processes: those still held by their process (`pending`), and whether
  // one is there unheld (`leftBehind`, for takeLeftBehind). Cheap when there are none: a status
  // of the folder, compared with the last look.
  struct Look {
    std::vector<Record> pending;
    std::vector<Record> leftBehind;
    bool any() const { return !pending.empty() || !leftBehind.empty(); }
  };
  Look look();
  // Takes the oldest record left behind: held by this process from now on, so that no other
  // process finishes it too. None when there is none (or another process took it first).
  std::optional<Taken> takeLeftBehind();
  // The reset of `taken` has been finished here: its record goes, then its lock.
  void finished(Taken taken);
  // The reset of `taken` could not be finished here: it is left behind again, for a later look
  // (of this process or another) to take.
  void release(Taken taken);

  // Tests: forgets this process's records (their resets will never run), removing their files.
  void dropOwnRecordsForTesting();

 private:
  struct Own {
    std::string name;
    std::unique_ptr<platform::FileLock> lock;
  };
  std::string pathOf(const std::string& name, const char* extension) const;
  // The record named, read as untrusted; none (and `unreadable` set) when it cannot be used.
  std::optional<Record> readRecord(const std::string& name, bool* unreadable) const;
  // Removes a record and then its lock file.
  void removeRecord(const std::string& name) const;

  const std::string folder_;
  const std::string owner_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Own> own_;  // guarded by mutex_
  // Records left behind that this process took and is finishing: not another's pending reset
  // for its own looks meanwhile (the events its finishing logs are stored after it). Guarded by
  // mutex_.
  std::set<std::string> taken_;
  // The folder as the last look found it, when it held no record of another process: the next
  // look with the folder unchanged answers the same without listing it. Guarded by mutex_.
  std::optional<platform::FileStatus> quietFolder_;
};
