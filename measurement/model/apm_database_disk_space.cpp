// APMDatabase: what happens when the disk is full (see "Disk space" in apm_database.h).
//
// Why a reserve file and not just fewer writes: with SQLite's rollback journal every write
// transaction, a DELETE included, first writes the pages it changes into a journal file, so on a
// disk without a free byte not even the rows already uploaded could be deleted, and nothing
// stored could ever be bundled or drained. The reserve keeps that room in hand. Bundling deletes
// its raw events before it inserts their bundle, so it reuses their pages and the file does not
// grow; event writes wait for free pages inside the file (or for room on the disk beyond the
// released space), so the released space stays for the journals. Nothing stored is given up to
// make room. The reserve never keeps events out: a disk with too little room for it and as much
// beside takes events without one until it has.
#include <cmath>

#include "measurement/model/apm_database.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "platform/dispatch/clock.h"
#include "platform/sqlite/result_codes.h"

namespace {

void report(std::int64_t level, std::int64_t code, std::string_view message,
            const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, message, contexts);
}

double now() {
  return platform::Clock::current().now();
}

}  // namespace

void APMDatabase::takeDiskReserve() {
  if (!store_) return;
  const std::string path = store_->databasePath() + APMDatabaseDiskReserveSuffix;
  if (!diskReserve_ || diskReserve_->path() != path) {
    diskReserve_ = std::make_unique<APMDiskReserve>(path, APMDatabaseDiskReserveSize);
  }
  lastDiskCheck_ = now();
  // A disk without room for the reserve and as much beside it goes without one for now: what
  // room there is takes events, and the reserve is taken once there is more (retakeDiskReserve).
  if (!diskFull_) diskReserve_->hold(APMDatabaseDiskReserveSize);
}

void APMDatabase::retakeDiskReserve() {
  if (!diskReserve_) return;
  const double time = now();
  if (std::abs(time - lastDiskCheck_) < APMDatabaseDiskCheckInterval) return;
  lastDiskCheck_ = time;
  diskReserve_->hold(APMDatabaseDiskReserveSize);
}

void APMDatabase::beginDiskFullEpisode() {
  if (diskFull_) return;
  diskFull_ = true;
  eventsNotStored_ = 0;
  lastPackingTurn_ = 0;
  lastDiskCheck_ = now();
  lastDiskFullReport_ = lastDiskCheck_;
  freePagesAtFailedWrite_.reset();
  freeBytesAtFailedWrite_.reset();
  reserveReleased_ = diskReserve_ && diskReserve_->held();
  if (diskReserve_) diskReserve_->release();
  report(APMLogLevelErrorConsoleAndSample, 12058,
         "Data loss. Disk is full. Space held aside is released for uploads. Database path",
         {platform::Value(store_ ? store_->databasePath() : std::string())});
}

void APMDatabase::noteWriteFailure(std::size_t eventsLost, int resultCode) {
  if (!store_) return;
  storedInWriteBatch_ = false;
  if ((resultCode & 0xff) == platform::sqlite::kFull) beginDiskFullEpisode();
  if (!diskFull_) return;
  if (eventsLost > 0) countEventsNotStored(static_cast<std::int64_t>(eventsLost));
  noteFailedWriteWhileFull();
}

void APMDatabase::noteFailedWriteWhileFull() {
  // Until pages are freed inside the file, the disk has more room than now, or the disk is
  // looked at again, the next event would only fail the same way (a journal without room fails
  // a write into free pages too).
  freePagesAtFailedWrite_ = freePagesInFile().value_or(0);
  freeBytesAtFailedWrite_ = diskReserve_ ? diskReserve_->freeBytes() : std::nullopt;
}

void APMDatabase::countEventsNotStored(std::int64_t count) {
  eventsNotStored_ += count;
  lastEventNotStoredTime_ = now();
}

std::optional<std::int64_t> APMDatabase::freePagesInFile() {
  platform::ErrorPtr error;
  return countFromQuery("SELECT freelist_count FROM pragma_freelist_count", {}, &error);
}

void APMDatabase::noteEventWriteFailed() {
  checkSequence();
  // The failed transaction has told whether the disk was full (performTransaction).
  if (!diskFull_) return;
  countEventsNotStored(1);
  noteFailedWriteWhileFull();
}

void APMDatabase::noteEventStored() {
  checkSequence();
  // Inside a write batch the event is on the disk only once the batch commits.
  const bool inWriteBatch = store_ && store_->inWriteBatch();
  if (inWriteBatch) ++eventsInWriteBatch_;
  if (!diskFull_ && eventsNotStored_ == 0) return;
  freePagesAtFailedWrite_.reset();
  freeBytesAtFailedWrite_.reset();
  if (inWriteBatch) {
    storedInWriteBatch_ = true;
    return;
  }
  reportEventsNotStored("Data loss. Disk is full. Events not stored");
}

void APMDatabase::noteWriteBatchCommitted() {
  if (!storedInWriteBatch_) return;
  storedInWriteBatch_ = false;
  reportEventsNotStored("Data loss. Disk is full. Events not stored");
}

bool APMDatabase::shouldTryEventWrite() {
  checkSequence();
  if (!diskFull_) {
    retakeDiskReserve();
    return true;
  }
  checkDiskSpace();
  if (!diskFull_ || eventWriteMayFit()) return true;
  countEventsNotStored(1);
  return false;
}

bool APMDatabase::eventWriteMayFit() {
  // Room on the disk beyond what was released for the journals is room for events too, as soon
  // as it is there: the next look at the disk may be seconds away. Room the disk told of when a
  // write failed all the same (another writer took it first, say) counts only once as much again
  // has come back.
  const auto freeBytes = diskReserve_ ? diskReserve_->freeBytes() : std::nullopt;
  const std::uint64_t keptForJournals = reserveReleased_ ? APMDatabaseDiskReserveSize : 0;
  const bool roomOnDisk =
      freeBytes && *freeBytes >= keptForJournals + APMDatabaseDiskFullMinFreeBytes;
  if (roomOnDisk && (!freeBytesAtFailedWrite_ ||
                     *freeBytes >= *freeBytesAtFailedWrite_ + APMDatabaseDiskFullMinFreeBytes)) {
    return true;
  }
  const auto freePages = freePagesInFile();
  if (freePagesAtFailedWrite_ && (!freePages || *freePages <= *freePagesAtFailedWrite_))
    return false;
  return roomOnDisk || (freePages && *freePages >= APMDatabaseDiskFullMinFreePages);
}

bool APMDatabase::takePackingTurn() {
  checkSequence();
  if (!diskFull_) return false;
  const double time = now();
  if (lastPackingTurn_ != 0 && std::abs(time - lastPackingTurn_) < APMDatabaseDiskCheckInterval)
    return false;
  lastPackingTurn_ = time;
  return true;
}

void APMDatabase::checkDiskSpace(bool checkNow) {
  checkSequence();
  if (!diskFull_ || !diskReserve_) return;
  const double time = now();
  if (!checkNow && std::abs(time - lastDiskCheck_) < APMDatabaseDiskCheckInterval) return;
  lastDiskCheck_ = time;
  // A new look at the disk: an event write may be tried again.
  freePagesAtFailedWrite_.reset();
  freeBytesAtFailedWrite_.reset();
  // The reserve comes back only with as much free beside it: right after its release its own
  // space is free, and taking that again would only fill the disk once more.
  if (diskReserve_->hold(APMDatabaseDiskReserveSize)) {
    diskFull_ = false;
    reportEventsNotStored("Data loss. Disk was full. Events not stored");
    return;
  }
  if (std::abs(time - lastDiskFullReport_) >= APMDatabaseDiskFullReportInterval) {
    reportEventsNotStored("Data loss. Disk is full. Events not stored");
  }
}

void APMDatabase::reportEventsNotStoredAtExit() {
  checkSequence();
  reportEventsNotStored("Data loss. Disk is full. Events not stored");
}

void APMDatabase::reportEventsNotStored(std::string_view text) {
  if (eventsNotStored_ == 0) return;
  lastDiskFullReport_ = now();
  report(APMLogLevelErrorConsoleAndSample, 12059, text, {platform::Value(eventsNotStored_)});
  eventsNotStored_ = 0;
}
