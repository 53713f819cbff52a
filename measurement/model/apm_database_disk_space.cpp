// APMDatabase: what happens when the disk is full (see "Disk space" in apm_database.h).
//
// Why a reserve file and not just fewer writes: with SQLite's rollback journal every write
// transaction, a DELETE included, first writes the pages it changes into a journal file, so on a
// disk without a free byte not even the rows already uploaded could be deleted, and nothing
// stored could ever be bundled or drained. The reserve keeps that room in hand. Bundling deletes
// its raw events before it inserts their bundle, so it reuses their pages and the file does not
// grow; event writes wait for free pages inside the file, so the released space stays for the
// journals. Nothing stored is given up to make room.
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
  // A disk without room for the reserve and as much beside it is as good as full at the start:
  // the space the last run released may be all there is for draining.
  if (!diskFull_ && !diskReserve_->hold(APMDatabaseDiskReserveSize)) beginDiskFullEpisode();
}

void APMDatabase::beginDiskFullEpisode() {
  if (diskFull_) return;
  diskFull_ = true;
  eventsNotStored_ = 0;
  lastPackingTurn_ = 0;
  lastDiskCheck_ = now();
  lastDiskFullReport_ = lastDiskCheck_;
  if (diskReserve_) diskReserve_->release();
  report(APMLogLevelErrorConsoleAndSample, 12058,
         "Data loss. Disk is full. Space held aside is released for uploads. Database path",
         {platform::Value(store_ ? store_->databasePath() : std::string())});
}

// After a failed transaction or batch commit, the store's failure code cleared before it.
void APMDatabase::noteWriteFailure(std::size_t eventsLost) {
  if (!store_) return;
  if ((store_->lastFailureResultCode() & 0xff) == platform::sqlite::kFull) beginDiskFullEpisode();
  if (diskFull_ && eventsLost > 0) countEventsNotStored(static_cast<std::int64_t>(eventsLost));
}

void APMDatabase::countEventsNotStored(std::int64_t count) {
  eventsNotStored_ += count;
  lastEventNotStoredTime_ = now();
}

void APMDatabase::noteEventWriteFailed() {
  checkSequence();
  // The failed transaction has told whether the disk was full (performTransaction).
  if (diskFull_) countEventsNotStored(1);
}

bool APMDatabase::shouldTryEventWrite() {
  checkSequence();
  if (!diskFull_) return true;
  checkDiskSpace();
  if (!diskFull_) return true;
  platform::ErrorPtr error;
  const auto freePages =
      countFromQuery("SELECT freelist_count FROM pragma_freelist_count", {}, &error);
  if (freePages && *freePages >= APMDatabaseDiskFullMinFreePages) {
    // Events fit again: what was lost until now is told in one line.
    reportEventsNotStored("Data loss. Disk is full. Events not stored");
    return true;
  }
  countEventsNotStored(1);
  return false;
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

void APMDatabase::reportEventsNotStored(std::string_view text) {
  if (eventsNotStored_ == 0) return;
  lastDiskFullReport_ = now();
  report(APMLogLevelErrorConsoleAndSample, 12059, text, {platform::Value(eventsNotStored_)});
  eventsNotStored_ = 0;
}
