// APMPersistentDictionary: a string-keyed dictionary of property-list values that lives in
// memory and writes itself, as an XML property list, to one file under Application Support /
// "Ziriza/Measurement" about one second after it changes (a burst of changes is written once).
// Keys must be non-empty strings (43001, 43002); values must be property lists at every depth
// (43003): anything else is refused and changes nothing. A failed write logs 43000 and keeps the
// content; the next change tries again. A write refused over a file that may not be written
// stays pending: the first write tried once the file is gone (the next change's, a synchronize,
// the release) writes it.
//
// A file that other writers share (another process on the state root) may be given a
// SharedFileWrite: each write of the file is then made while the hold it answers lasts, with the
// copy as it merges it (see below).
//
// Thread-safe: the content and its two flags sit under `mutex_`; the timed write runs on the
// serial queue "APMPersistentDictionary" (driven by platform::Clock, so a mock clock drives it)
// and writes a copy outside that lock. A shared write's hold is taken first, then `writeMutex_`,
// then `mutex_`; `writeMutex_` keeps file writes in the order their copies were taken.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/storage/apm_typed_accessors.h"
#include "platform/core/value.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sequence_checker.h"

namespace platform {
struct PropertyListPartialArray;
}  // namespace platform

class APMPersistentDictionary : public std::enable_shared_from_this<APMPersistentDictionary>,
                                public APMTypedAccessors<APMPersistentDictionary> {
 public:
  // What a file shared with other writers needs so that a write of the whole content does not
  // undo what they stored: called on the writing thread before each write takes its turn (it may
  // wait, for a lock those writers share), it answers how to change the copy about to be written
  // (an empty answer writes it as it is). The answer, with whatever it holds, is kept until the
  // file is written. It must not call into the dictionary.
  using SharedFileWrite = std::function<std::function<void(platform::ValueMap& copy)>()>;

  // None for an empty name, an empty path, or a parent folder that cannot be made (43004).
  // A file that is there but damaged (not a property list, or not a dictionary) is kept aside
  // first as "<file>.damaged" (see platform/foundation/damaged_file.h) and the dictionary starts
  // empty. One that cannot be read (its mode, an I/O error, not a regular file), or could not be
  // kept aside, starts an empty dictionary that never writes over it: while anything is at the
  // path, writes are refused. Either is said once at error level, with the reason (43005).
  // With `partial`, its array is read only in part (see platform::PropertyListPartialArray).
  static std::shared_ptr<APMPersistentDictionary>
  initWithFileName(std::string_view name, platform::PropertyListPartialArray* partial = nullptr,
                   SharedFileWrite sharedWrite = nullptr);
  // Writes a pending change before it goes.
  ~APMPersistentDictionary();

  platform::Value objectForKey(const platform::Value& key) const;
  // A null object removes the key. Returns whether the value is now stored as asked.
  bool setObject(const platform::Value& object, const platform::Value& key);

  // Removes every entry but those of `keeping` (and schedules a write) when one goes. At once,
  // under the lock: no write ever sees the kept entries gone.
  void clearAllData(const std::vector<std::string>& keeping = {});
  // Takes `content` (what the file holds now, written by another process) in place of its own,
  // but for the keys of `keeping`, whose own entries stay. At once, under the lock; a change
  // pending before stays pending (the next write carries the content taken).
  void replaceContents(platform::ValueMap content, const std::vector<std::string>& keeping = {});
  // Writes a pending change now, on the calling thread.
  void synchronize();
  // Writes the content now, on the calling thread, changed or not (an earlier write may have
  // failed); answers whether the file holds it.
  bool writeNow();

  bool hasPendingPersistence() const;
  // Schedules a write though nothing changed: for a file read only in part, which holds more than
  // the content.
  void setNeedsPersistence();
  const std::string& filePath() const { return filePath_; }
  platform::ValueMap contents() const;
  // Hands `read` the stored object (null when there is none) under the lock, without copying
  // it: a large value costs nothing to look at. `read` must not call into the dictionary.
  void readObjectForKey(const platform::Value& key,
                        const std::function<void(const platform::Value&)>& read) const;

  // `fileRefused`: the file at `filePath` could not be read or kept aside; nothing is written
  // while something is there.
  APMPersistentDictionary(std::string filePath, platform::ValueMap content,
                          bool fileRefused = false, SharedFileWrite sharedWrite = nullptr);

 private:
  void schedulePersistToDisk();  // with mutex_ held
  bool persistToDisk(bool evenWithoutChange = false);
  // The timed write: persistToDisk on the serial queue (checked).
  void persistToDiskOnSerialQueue();

  const std::string filePath_;
  const SharedFileWrite sharedWrite_;
  const platform::QueuePtr serialQueue_;
  const platform::SequenceChecker serialSequence_{serialQueue_};
  std::mutex writeMutex_;
  bool fileRefused_;  // guarded by writeMutex_
  mutable std::mutex mutex_;
  platform::ValueMap content_;
  // The content differs from what the file holds (a change, or a write refused over a file that
  // may not be written).
  bool hasPendingPersistence_ = false;
  // A timed write is queued.
  bool writeScheduled_ = false;
};
