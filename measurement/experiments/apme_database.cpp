/*
 * Stores experiment snapshots as encoded messages in SQLite rows keyed by SDK name and builds
 * snapshot objects from them again. Opening creates the store, ensures the tables and drops the
 * store again if that fails. Full-table reads run through allDataTypesFromTableWithName and
 * snapshotFromRecord, and snapshot writes end in upsertSnapshot. Activation splits a pending
 * snapshot over two other tables in several separate statements. None of these steps opens a
 * transaction itself, so a caller that needs them to hold together wraps them in
 * performTransaction. Row operations check for an open store before they use it, so after a failed
 * open they answer with an error.
 */
#include "measurement/experiments/apme_database.h"

#include <exception>

#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/storage/apm_error.h"
#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "platform/dispatch/clock.h"

namespace {

constexpr const char* kSDKNameColumn = "sdk_name";
constexpr const char* kSnapshotColumn = "snapshotProto";
constexpr const char* kTimestampColumn = "timestamp";
constexpr const char* kManuallyActivatedColumn = "manually_activated";

void report(std::int64_t level, std::int64_t code, std::string_view message,
            const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, message, contexts);
}

// A missing error becomes a null value, so the log call still gets a context in that position.
platform::Value errorContext(const platform::ErrorPtr& error) {
  return error ? platform::Value(error) : platform::Value();
}

// Whether a failed table ensure gives the file up: tables that do not fit their columns (codes 1
// and 2) and a file SQLite calls damaged do; a call that failed for any other reason (busy,
// locked, an I/O error) does not, and the rows stay for the next start.
bool ensureFailureMeansDamage(const platform::ErrorPtr& error, const APMSqliteStore& store) {
  // With no error object there is no evidence against the file, so it is kept.
  if (!error) return false;
  if (error->code != 3) return true;
  return APMSqliteStore::isDamageResultCode(store.lastFailureResultCode());
}

bool storeIsOpen(const std::shared_ptr<APMSqliteStore>& store, platform::ErrorPtr* error) {
  return APMAssertNotNull(store.get(), error, 2, "Database not open");
}

// The snapshot of one stored row, or none when its bytes, its name or its time are unusable.
std::shared_ptr<APMESnapshot> snapshotFromRecord(const APMSqliteRecord& row) {
  // Answers a pointer so that a missing column (null pointer) stays apart from a stored NULL (a
  // value that fails the type checks below). The pointers lead into the row and last no longer
  // than it does.
  const auto find = [&row](const char* column) -> const platform::Value* {
    const auto it = row.find(platform::Value(column));
    return it == row.end() ? nullptr : &it->second;
  };
  const platform::Value* bytes = find(kSnapshotColumn);
  const platform::Value* time = find(kTimestampColumn);
  double timestamp = 0;
  // A time that is no number would leave the snapshot with an invented one (and an activated
  // row that never grows stale).
  if (!bytes || !bytes->isBytes() || !time || !time->isNumber() || !time->toDouble(&timestamp)) {
    return nullptr;
  }
  const auto message = APMPBSnapshot::initWithBuffer(bytes->asBytes());
  if (!message) return nullptr;
  auto snapshot = APMESnapshot::initWithProtobuf(message.get());
  if (!snapshot) return nullptr;
  // The row's column decides the time, whatever decoding set: activateSnapshot may have stored the
  // message under a time other than the snapshot's own.
  snapshot->setTimestamp(timestamp);
  // Rows written by activateSnapshot carry no mark. A NULL is not a number, so the snapshot then
  // keeps the mark it was built with; a stored 0 gives false and any other number true.
  if (const platform::Value* mark = find(kManuallyActivatedColumn); mark && mark->isNumber()) {
    double value = 0;
    mark->toDouble(&value);
    snapshot->setManuallyActivated(value != 0);
  }
  return snapshot;
}

void reportUnreadableRow(const APMSqliteRecord& row, const std::string& tableName) {
  const auto name = row.find(platform::Value(kSDKNameColumn));
  report(APMLogLevelErrorSampleOnly, 810008, "Cannot read a stored snapshot. Table, SDK name",
         {platform::Value(tableName), name == row.end() ? platform::Value() : name->second});
}

}  // namespace

const APMColumnList& APMESnapshotTableColumns() {
  // The primary key on the SDK name is what limits a table to one row per SDK. The mark column may
  // be NULL because activated and launched rows are written without it.
  static const APMColumnList columns = {
      {kSDKNameColumn, "TEXT NOT NULL PRIMARY KEY"},
      {kSnapshotColumn, "BLOB NOT NULL"},
      {kTimestampColumn, "REAL NOT NULL"},
      {kManuallyActivatedColumn, "INTEGER"},
  };
  return columns;
}

std::optional<std::vector<std::shared_ptr<APMESnapshot>>>
APMESnapshotsFromRecords(const std::optional<std::vector<APMSqliteRecord>>& records,
                         const std::string& tableName) {
  // Keeps a failed read apart from an empty result: a failed read stays none, while a table
  // without rows, or with no row that decodes, gives an empty list.
  if (!records) return std::nullopt;
  std::vector<std::shared_ptr<APMESnapshot>> snapshots;
  snapshots.reserve(records->size());
  for (const auto& row : *records) {
    // One unreadable row must not hide every other SDK's snapshot.
    if (auto snapshot = snapshotFromRecord(row)) {
      snapshots.push_back(std::move(snapshot));
    } else {
      reportUnreadableRow(row, tableName);
    }
  }
  return snapshots;
}

std::shared_ptr<APMEDatabase> APMEDatabase::initWithPath(const std::string& path) {
  if (path.empty()) {
    report(APMLogLevelErrorConsoleAndSample, 810000,
           "Cannot initialize the database with invalid path");
    return nullptr;
  }
  auto database = std::make_shared<APMEDatabase>();
  if (!database->initializeDatabaseResourcesWithContext("Init", path)) return nullptr;
  return database;
}

bool APMEDatabase::initializeDatabaseResourcesWithContext(const std::string& context,
                                                          const std::string& databasePath) {
  platform::ErrorPtr openError;
  sqliteStore_ = APMSqliteStore::initWithDatabasePath(databasePath, &openError);
  if (!sqliteStore_) {
    report(APMLogLevelErrorConsoleAndSample, 810001, "Failed to open database (" + context + ")",
           {errorContext(openError)});
    return false;
  }
  if (ensureAllTables()) return true;

  report(APMLogLevelErrorConsoleAndSample, 810002,
         "Failed to create or validate required database tables (" + context + ")");
  // ensureAllTables() reported the table and its error; the store remembers the SQLite code.
  const bool damaged = ensureFailureMeansDamage(lastEnsureError_, *sqliteStore_);
  // Closed after the damage question is settled, because the answer needs the store's last result
  // code, and before the delete, so that the store no longer has the file open when it is removed.
  sqliteStore_->closeDatabase();
  sqliteStore_.reset();
  if (damaged) {
    platform::ErrorPtr deleteError;
    if (!APMDeleteFile(databasePath, &deleteError) && deleteError) {
      report(APMLogLevelWarningConsoleAndSample, 810003,
             "Failed to delete old database file after failed validation. Error (" + context + ")",
             {platform::Value(deleteError)});
    }
  }
  return false;
}

bool APMEDatabase::ensureAllTables() {
  // Cleared first, so that an error from an earlier run cannot decide whether the file is deleted
  // this time.
  lastEnsureError_.reset();
  // This error is raised with code 2, which ensureFailureMeansDamage would take for damage. The
  // open path does not run into it, since it has just set the store.
  if (!storeIsOpen(sqliteStore_, &lastEnsureError_)) return false;
  for (const char* table : {APMEPendingSnapshotTableName, APMEActivatedSnapshotTableName,
                            APMELaunchedSnapshotTableName}) {
    platform::ErrorPtr error;
    if (!sqliteStore_->ensureTableWithName(table, APMESnapshotTableColumns(), {}, &error)) {
      report(APMLogLevelErrorConsoleAndSample, 810004, "Failed to ensure table. Table, error",
             {platform::Value(table), errorContext(error)});
      // Kept for initializeDatabaseResourcesWithContext, which judges from it whether to delete
      // the file. The first table that fails ends the loop.
      lastEnsureError_ = error;
      return false;
    }
  }
  return true;
}

void APMEDatabase::closeAndDelete() {
  // The warning covers both a store that was never open and a delete that failed. In either case
  // the pointer is dropped below, so later row operations answer "Database not open".
  if (!sqliteStore_ || !sqliteStore_->closeAndDeleteDatabase()) {
    report(APMLogLevelWarningConsoleAndSample, 810005, "Failed to delete database data");
  }
  sqliteStore_.reset();
}

void APMEDatabase::reset() {
  // The path has to be read before closeAndDelete() drops the store, which is the one place that
  // knows it. Without an open store the path is empty, nothing is opened and the call ends in
  // 810006.
  const std::string path = sqliteStore_ ? sqliteStore_->databasePath() : std::string();
  closeAndDelete();
  if (path.empty() || !initializeDatabaseResourcesWithContext("Reset", path)) {
    report(APMLogLevelErrorConsoleAndSample, 810006, "Cannot re-initialize the database");
  }
}

bool APMEDatabase::performTransaction(const std::function<bool()>& block) {
  platform::ErrorPtr error;
  if (!storeIsOpen(sqliteStore_, &error)) {
    report(APMLogLevelErrorConsoleAndSample, 810007,
           "Transaction failed. " + error->localizedDescription());
    return false;
  }
  try {
    if (sqliteStore_->performTransactionWithError(&error, block)) return true;
  } catch (const std::exception& exception) {
    // The store has rolled back; the caller's work is lost, not the process.
    report(APMLogLevelErrorConsoleAndSample, 810007,
           std::string("Transaction failed. ") + exception.what());
    return false;
  } catch (...) {
    report(APMLogLevelErrorConsoleAndSample, 810007, "Transaction failed. Unknown exception");
    return false;
  }
  // Also reached when the block itself answered false. The block's own error object is not visible
  // here, so `error` may be null and the message then ends after its prefix; a block that needs
  // its error reported must keep it.
  report(APMLogLevelErrorConsoleAndSample, 810007,
         "Transaction failed. " + (error ? error->localizedDescription() : ""));
  return false;
}

std::optional<APMEDatabase::Snapshots> APMEDatabase::fetchAllSnapshots(const std::string& tableName,
                                                                       platform::ErrorPtr* error) {
  return APMESnapshotsFromRecords(
      allDataTypesFromTableWithName(tableName, APMEDatabaseTableLimit, error), tableName);
}

std::optional<APMEDatabase::Snapshots>
APMEDatabase::fetchAllActivatedSnapshots(platform::ErrorPtr* error) {
  return fetchAllSnapshots(APMEActivatedSnapshotTableName, error);
}

std::optional<APMEDatabase::Snapshots>
APMEDatabase::fetchAllPendingSnapshots(platform::ErrorPtr* error) {
  return fetchAllSnapshots(APMEPendingSnapshotTableName, error);
}

std::optional<APMEDatabase::Snapshots>
APMEDatabase::fetchAllLaunchedSnapshots(platform::ErrorPtr* error) {
  return fetchAllSnapshots(APMELaunchedSnapshotTableName, error);
}

bool APMEDatabase::upsertPendingExperimentSnapshots(const Snapshots& snapshots,
                                                    platform::ErrorPtr* error) {
  for (const auto& snapshot : snapshots) {
    if (!APMAssertNotNull(snapshot.get(), error, 1, "Received nil pending snapshot")) return false;
    // Held in a local so that the raw pointer passed on stays valid through the call.
    const auto message = snapshot->proto();
    if (!upsertSnapshot(message.get(), APMEPendingSnapshotTableName, snapshot->timestamp(),
                        snapshot->manuallyActivated(), error)) {
      return false;
    }
  }
  return true;
}

bool APMEDatabase::activateSnapshot(const std::shared_ptr<APMESnapshot>& snapshot, double timestamp,
                                    platform::ErrorPtr* error) {
  if (!APMAssertNotNull(snapshot.get(), error, 1, "Received nil pending snapshot")) return false;
  // Example: a snapshot of "a" with experiments 0, 5 and 7, activated at time 100, writes {0} to
  // the launched row of "a" and {5, 7} to its activated row. A pending row of "a" timed 100 or
  // earlier is deleted, one timed 120 stays. With experiment 0 alone the activated row is deleted;
  // without experiment 0 the launched row is left as it was.
  std::shared_ptr<APMEExperiment> launched;
  std::vector<std::shared_ptr<APMEExperiment>> others;
  for (auto& experiment : snapshot->experiments()) {
    // Should several experiments carry this ID, the last one is kept.
    if (experiment->experimentID() == APMELaunchedExperimentID) {
      launched = std::move(experiment);
    } else {
      others.push_back(std::move(experiment));
    }
  }
  const std::string& name = snapshot->SDKName();
  if (launched) {
    // A part that cannot be built yields a null message, which upsertSnapshot turns into an error,
    // so it needs no check of its own here.
    const auto part = APMESnapshot::initWithSDKName(name, {launched});
    const auto message = part ? part->proto() : nullptr;
    if (!upsertSnapshot(message.get(), APMELaunchedSnapshotTableName, timestamp, std::nullopt,
                        error)) {
      return false;
    }
  }
  if (!others.empty()) {
    const auto part = APMESnapshot::initWithSDKName(name, others);
    const auto message = part ? part->proto() : nullptr;
    if (!upsertSnapshot(message.get(), APMEActivatedSnapshotTableName, timestamp, std::nullopt,
                        error)) {
      return false;
    }
  } else if (!deleteExperimentsOfSDKName(name, APMEActivatedSnapshotTableName, error)) {
    // The manager now holds an empty activated snapshot for this SDK; a row left behind would
    // bring the ended experiments back at the next start.
    return false;
  }
  if (!storeIsOpen(sqliteStore_, error)) return false;
  // The time bound spares a pending snapshot that is newer than the one being activated. Success
  // means the statement ran: has_value() does not look at the value, so finding no row to delete
  // is no failure.
  return sqliteStore_
      ->deleteRecordsFromTableWithName(APMEPendingSnapshotTableName,
                                       std::string(kSDKNameColumn) + " = ? AND " +
                                           kTimestampColumn + " <= ?",
                                       {platform::Value(name), platform::Value(timestamp)}, error)
      .has_value();
}

bool APMEDatabase::activatePendingSnapshotsAutomatically(platform::ErrorPtr* error) {
  if (!storeIsOpen(sqliteStore_, error)) return false;
  // In SQL, NOT binds looser than =, so the condition reads NOT (manually_activated = true). A
  // mark of 0 is picked and a mark of 1 is not. A NULL mark makes the whole condition NULL, so
  // such a row is not picked either.
  const auto rows = sqliteStore_->recordsForQuery(
      "SELECT rowid,* FROM pending_snapshot_table WHERE NOT manually_activated = ? ORDER BY rowid",
      {platform::Value(true)}, error);
  if (!rows) return false;
  // The rows were read into a vector beforehand, so deleting from the table inside the loop does
  // not disturb the iteration.
  for (const auto& row : *rows) {
    const auto name = row.find(platform::Value(kSDKNameColumn));
    const platform::Value key = name == row.end() ? platform::Value() : name->second;
    const auto snapshot = snapshotFromRecord(row);
    if (!snapshot) {
      // Left in place it would fail every start until the server resent this SDK.
      reportUnreadableRow(row, APMEPendingSnapshotTableName);
      if (!sqliteStore_->deleteRecordFromTableWithName(APMEPendingSnapshotTableName, kSDKNameColumn,
                                                       key, error)) {
        return false;
      }
      continue;
    }
    // The first failure ends the loop, and rows handled before it stay activated unless the
    // caller's transaction rolls back.
    if (!activateSnapshot(snapshot, snapshot->timestamp(), error)) return false;
    // activateSnapshot deletes by the name inside the message, this call by the row's own key.
    // Where the two agree the row is already gone; where they differ this is what removes it, and
    // without it the row would be activated again on the next run.
    if (!sqliteStore_->deleteRecordFromTableWithName(APMEPendingSnapshotTableName, kSDKNameColumn,
                                                     key, error)) {
      return false;
    }
  }
  return true;
}

bool APMEDatabase::deleteStaleActivatedSnapshots(platform::ErrorPtr* error) {
  if (!storeIsOpen(sqliteStore_, error)) return false;
  // With the clock at 1,700,000,000 the cutoff is 1,699,740,800. A row timed exactly at the cutoff
  // is deleted, and a row timed ahead of the clock is kept. Launched rows are not touched,
  // whatever their age.
  const double cutoff = platform::Clock::current().now() - APMEFlagTimeToLiveInSeconds;
  return sqliteStore_
      ->deleteRecordsFromTableWithName(APMEActivatedSnapshotTableName,
                                       std::string(kTimestampColumn) + " <= ?",
                                       {platform::Value(cutoff)}, error)
      .has_value();
}

bool APMEDatabase::deleteActivatedExperimentsOfSDKName(const std::string& SDKName,
                                                       platform::ErrorPtr* error) {
  // An empty name fails here before the store is asked. The pending and launched deletes pass it
  // on, where it matches no row written by upsertSnapshot, which refuses empty names.
  if (!APMAssertNotZero(SDKName.size(), error, 1, "Received empty SDK Name")) return false;
  return deleteExperimentsOfSDKName(SDKName, APMEActivatedSnapshotTableName, error);
}

bool APMEDatabase::deletePendingExperimentsOfSDKName(const std::string& SDKName,
                                                     platform::ErrorPtr* error) {
  return deleteExperimentsOfSDKName(SDKName, APMEPendingSnapshotTableName, error);
}

bool APMEDatabase::deleteLaunchedExperimentSDKName(const std::string& SDKName,
                                                   platform::ErrorPtr* error) {
  return deleteExperimentsOfSDKName(SDKName, APMELaunchedSnapshotTableName, error);
}

bool APMEDatabase::upsertSnapshot(const APMPBSnapshot* snapshot, const std::string& tableName,
                                  double timestamp, std::optional<bool> manuallyActivated,
                                  platform::ErrorPtr* error) {
  if (!storeIsOpen(sqliteStore_, error) ||
      !APMAssertNotNull(snapshot, error, 1, "Received nil snapshot to store")) {
    return false;
  }
  // The key comes from the message itself rather than from a parameter, so the row's name column
  // and the name inside its blob agree. Both values are checked before they are moved into the
  // record below.
  auto name = NANOGetString(snapshot, apmpb_field::Snapshot::kSdkName);
  auto bytes = snapshot->protoBuffer();
  if (!APMAssertTrue(name && !name->empty(), error, 1, "Received snapshot without SDK name") ||
      !APMAssertTrue(bytes.has_value(), error, 1, "Failed to encode the snapshot")) {
    return false;
  }
  APMSqliteRecord record{
      {platform::Value(kSDKNameColumn), platform::Value(std::move(*name))},
      {platform::Value(kTimestampColumn), platform::Value(timestamp)},
      {platform::Value(kSnapshotColumn), platform::Value(std::move(*bytes))},
  };
  if (manuallyActivated) {
    record[platform::Value(kManuallyActivatedColumn)] =
        platform::Value(std::int64_t{*manuallyActivated ? 1 : 0});
  }
  return sqliteStore_->upsertRecord(record, tableName, error);
}

std::optional<std::vector<APMSqliteRecord>>
APMEDatabase::allDataTypesFromTableWithName(const std::string& tableName, std::int64_t tableLimit,
                                            platform::ErrorPtr* error) {
  if (!storeIsOpen(sqliteStore_, error)) return std::nullopt;
  // SQL cannot bind a table name as a parameter, so it is joined into the text; pass one of the
  // table name constants, not outside input. The order by rowid gives callers a fixed row order
  // and decides which rows the limit keeps.
  return sqliteStore_->recordsForQuery("SELECT rowid, * FROM " + tableName +
                                           " ORDER BY rowid LIMIT " + std::to_string(tableLimit),
                                       {}, error);
}

bool APMEDatabase::deleteExperimentsOfSDKName(const std::string& SDKName,
                                              const std::string& tableName,
                                              platform::ErrorPtr* error) {
  if (!storeIsOpen(sqliteStore_, error)) return false;
  return sqliteStore_->deleteRecordFromTableWithName(tableName, kSDKNameColumn,
                                                     platform::Value(SDKName), error);
}
