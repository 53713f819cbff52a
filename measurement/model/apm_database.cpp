#include "measurement/model/apm_database.h"

#include <utility>

#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"

namespace {

void report(std::int64_t level, std::int64_t code, std::string_view message,
            const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, message, contexts);
}

// Whether a failed table ensure gives the file up. Tables that do not fit their column lists
// (codes 1 and 2) and a file SQLite calls damaged do; a SQLite call that failed for any other
// reason (busy, locked, an I/O error) does not: the data stay for the next start. Nor does a
// file another process replaced while it was set up: the store let go of the old one and could
// not take the new one yet (no connection; "Database not open" is no judgement of a file).
bool ensureFailureMeansDamage(const platform::ErrorPtr& error, const APMSqliteStore& store) {
  if (!error || !store.connection() || store.awaitsReopen()) return false;
  if (error->code != 3) return true;
  return APMSqliteStore::isDamageResultCode(store.lastFailureResultCode());
}

// Every table of the schema, made in `store` as one transaction with its current declared types
// (a rebuild, a transaction of its own, would not run inside it, and is not needed). The table
// that failed, and its error or the transaction's, when it fails.
bool createSchemaTables(APMSqliteStore& store, const std::function<bool()>& alsoInTransaction,
                        std::optional<std::string>* failedTable, platform::ErrorPtr* error) {
  platform::ErrorPtr tableError;
  platform::ErrorPtr transactionError;
  const bool created = store.performTransactionWithError(&transactionError, [&] {
    for (const auto& table : APMDatabaseSchema()) {
      if (!store.ensureTableWithName(table.name,
                                     APMCorrectedColumnInfo(table.elementary, table.modify),
                                     table.addOn, table.modify, &tableError)) {
        *failedTable = table.name;
        return false;
      }
    }
    return !alsoInTransaction || alsoInTransaction();
  });
  if (!created && error) *error = tableError ? tableError : transactionError;
  return created;
}

}  // namespace

const std::vector<APMTableSchema>& APMDatabaseSchema() {
  // Never destroyed: the worker queue may still be opening the database while the process
  // exits, after static destructors have begun.
  static const auto* const schema = new std::vector<APMTableSchema>{
      {"app_metadata",
       {{"last_bundle_index", "INTEGER NOT NULL"}, {"last_bundle_end_timestamp", "REAL NOT NULL"}},
       {{"last_bundle_start_timestamp", "REAL"},
        {"day", "INTEGER"},
        {"daily_conversions_count", "INTEGER"},
        {"daily_events_count", "INTEGER"},
        {"daily_public_events_count", "INTEGER"},
        {"daily_error_events_count", "INTEGER"},
        {"remote_config_data", "BLOB"},
        {"remote_config_timestamp", "REAL"},
        {"daily_real_time_conversion_events_count", "INTEGER"},
        {"last_delivery_index", "INTEGER"},
        {"daily_real_time_dcu_events_count", "INTEGER"}},
       {}},
      {"raw_events_metadata",
       {{"metadata_fingerprint", "INTEGER NOT NULL PRIMARY KEY"}, {"metadata", "BLOB NOT NULL"}},
       {},
       {}},
      {"raw_events",
       {{"name", "TEXT NOT NULL"},
        {"timestamp", "INTEGER NOT NULL"},
        {"metadata_fingerprint", "INTEGER NOT NULL"},
        {"data", "BLOB NOT NULL"}},
       {{"is_realtime", "INTEGER"}},
       {{"timestamp", "REAL NOT NULL"}}},
      {"events",
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"lifetime_count", "INTEGER NOT NULL"},
        {"current_bundle_count", "INTEGER NOT NULL"},
        {"last_fire_timestamp", "REAL NOT NULL"}},
       {{"last_bundled_timestamp", "REAL"},
        {"last_sampled_complex_event_id", "INTEGER"},
        {"last_sampling_rate", "INTEGER"},
        {"last_exempt_from_sampling", "INTEGER"},
        {"last_bundled_day", "INTEGER"},
        {"current_session_count", "INTEGER"}},
       {}},
      {"user_attributes",
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"set_timestamp", "REAL NOT NULL"},
        {"value", "BLOB NOT NULL"}},
       {{"origin", "TEXT"}},
       {}},
      {"queue",
       {{"data", "BLOB NOT NULL"}, {"bundle_end_timestamp", "REAL NOT NULL"}},
       {{"is_realtime", "INTEGER"}, {"retry_count", "INTEGER"}},
       {}},
      {"event_filters",
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"event_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {APMPrimaryKeyTag, "(audience_id, filter_id)"}},
       {{"session_scoped", "INTEGER"}},
       {}},
      {"property_filters",
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"property_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {APMPrimaryKeyTag, "(audience_id, filter_id)"}},
       {{"session_scoped", "INTEGER"}},
       {}},
      {"audience_filter_values",
       {{"audience_id", "INTEGER NOT NULL PRIMARY KEY"},
        {"current_results", "BLOB"},
        {"previous_results", "BLOB"}},
       {},
       {}},
      {"purchase_transactions", {{"fingerprint", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
      {"subscriptions", {{"subscription_id", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
      {"conditional_properties",
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"origin", "TEXT NOT NULL"},
        {"value", "BLOB NOT NULL"},
        {"creation_timestamp", "REAL NOT NULL"},
        {"active", "INTEGER NOT NULL"},
        {"trigger_timeout", "REAL NOT NULL"},
        {"triggered_timestamp", "REAL NOT NULL"},
        {"time_to_live", "REAL NOT NULL"},
        {"trigger_event_name", "TEXT"},
        {"timed_out_event", "BLOB"},
        {"triggered_event", "BLOB"},
        {"expired_event", "BLOB"}},
       {},
       {}},
      {"main_event_params",
       {{"event_id", "INTEGER NOT NULL PRIMARY KEY"},
        {"children_to_process", "INTEGER NOT NULL"},
        {"main_event", "BLOB NOT NULL"}},
       {},
       {}},
      {"odm_values",
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"set_timestamp", "REAL NOT NULL"},
        {"value", "TEXT NOT NULL"}},
       {},
       {}},
  };
  return *schema;
}

APMDatabase::APMDatabase(std::shared_ptr<APMPersistedConfig> persistedConfig)
    : persistedConfig_(std::move(persistedConfig)) {}

bool APMDatabase::checkSequence() const {
  return sequence_.check(__FILE__, __LINE__, "APMDatabase");
}

std::shared_ptr<APMDatabase>
APMDatabase::initWithDatabaseName(const std::string& name,
                                  std::shared_ptr<APMPersistedConfig> persistedConfig,
                                  platform::ErrorPtr* error, bool* locked) {
  if (locked) *locked = false;
  if (!APMAssertNotZero(name.size(), error, 1, "Received empty database name in init")) {
    return nullptr;
  }
  auto database = std::make_shared<APMDatabase>(std::move(persistedConfig));
  if (!database->initializeDatabaseResourcesWithContext("Init", APMFilePathForDatabaseName(name),
                                                        error, locked)) {
    return nullptr;
  }
  return database;
}

bool APMDatabase::reset(platform::ErrorPtr* error) {
  checkSequence();
  if (!APMAssertNotNull(store_.get(), error, 2, "Failed to delete database data")) return false;
  const std::string path = store_->databasePath();
  if (!store_->closeAndDeleteDatabase()) {
    APMSetError(error, 2, "Failed to delete database data");
    return false;
  }
  return initializeDatabaseResourcesWithContext("Reset", path, error);
}

bool APMDatabase::moveAsideForReset(const std::string& target,
                                    const std::function<bool()>& stillToMove,
                                    platform::ErrorPtr* error) {
  checkSequence();
  if (!APMAssertNotNull(store_.get(), error, 2, "Failed to delete database data")) return false;
  bool moved = false;
  if (!store_->moveAsideUnderWriteLock(target, stillToMove, &moved, error)) return false;
  // The file of before is out of the way, moved here or by another process. The store goes over
  // to the file at the path now, made beside it and put in place when there is none yet; one it
  // cannot open yet is opened at the next use. The file this process made is no other process's
  // replacement.
  if (moved) {
    reopenAfterOwnMove_ = true;
    report(APMLogLevelDebug, 12065,
           "Database file set aside for a data reset; the file at the path is opened (made when "
           "missing). Set aside at",
           {platform::Value(target)});
  }
  platform::ErrorPtr openError;
  store_->followReplacedFile(&openError);
  return true;
}

bool APMDatabase::makeFreshFile(const std::string& path, platform::ErrorPtr* error,
                                int* failureResultCode) {
  const auto store = APMSqliteStore::initWithDatabasePath(path, error, failureResultCode);
  if (!store) return false;
  const auto fresh = APMAppMetadata::initWithLastBundleIndex(0, 0, 0.0, 0.0);
  const auto row = APMDictionaryFromAppMetadata(fresh.get(), error);
  if (!row) return false;
  std::optional<std::string> failedTable;
  platform::ErrorPtr rowError;
  store->clearLastFailureResultCode();
  const bool made = createSchemaTables(
      *store, [&] { return store->upsertRecord(*row, APMAppMetadataTableName, &rowError); },
      &failedTable, error);
  if (!made) {
    if (rowError && error) *error = rowError;
    *failureResultCode = store->lastFailureResultCode();
  }
  store->closeDatabase();
  return made;
}

bool APMDatabase::initializeDatabaseResourcesWithContext(const std::string& context,
                                                         const std::string& databasePath,
                                                         platform::ErrorPtr* error, bool* locked) {
  checkSequence();
  if (locked) *locked = false;
  int openFailureCode = 0;
  // A store given up here may live on with a caller that holds it; the set-up is this object's
  // current store's.
  if (store_) store_->setReplacementSetUp(nullptr);
  reopenAfterOwnMove_ = false;
  store_ = APMSqliteStore::initWithDatabasePath(databasePath, error, &openFailureCode,
                                                &APMDatabase::makeFreshFile);
  if (!store_) {
    if (locked) *locked = APMSqliteStore::isLockResultCode(openFailureCode);
    return false;
  }
  // Held weakly: the store may outlive this object with a caller that holds it.
  store_->setReplacementSetUp([weak = weak_from_this()](platform::ErrorPtr* setUpError) {
    const auto self = weak.lock();
    return !self || self->setUpReplacedFile(setUpError);
  });

  platform::ErrorPtr ensureError;
  if (!ensureAllTables(&ensureError)) {
    const bool damaged = ensureFailureMeansDamage(ensureError, *store_);
    if (locked && !damaged) {
      *locked = APMSqliteStore::isLockResultCode(store_->lastFailureResultCode());
    }
    // A file that is sound (held by another process, or being replaced by one) costs nothing:
    // it is said at warning level and opened again.
    report(damaged ? APMLogLevelErrorConsoleAndSample : APMLogLevelWarningConsoleAndSample, 12002,
           "Failed to create or validate required database tables (" + context + ")" +
               (damaged ? "" : "; the file is kept and opened again at the next use"));
    // A damaged file is reported and kept aside (beside any older copy); the next open starts a
    // new one.
    if (damaged && !store_->closeAndSetAsideDamagedDatabase()) {
      report(APMLogLevelWarningConsoleAndSample, 12003,
             "Failed to delete old database file after failed validation. Error (" + context + ")",
             {platform::Value(databasePath)});
    }
    // The next use of this object opens the file at the path again (made anew when missing).
    store_->closeToReopen();
    if (error) *error = ensureError;
    return false;
  }
  if (!initializeAppMetadata()) {
    report(APMLogLevelErrorConsoleAndSample, 12004,
           "Failed to initialize App Metadata table (" + context + ")");
    APMSetError(error, 2, "Failed to initialize App Metadata table");
    // A reader holding the file past the busy wait refuses the set-up's write lock.
    if (locked) *locked = APMSqliteStore::isLockResultCode(store_->lastFailureResultCode());
    // The next use of this object opens the file and makes the row again.
    store_->closeToReopen();
    return false;
  }
  takeDiskReserve();
  return true;
}

bool APMDatabase::ensureAllTables(platform::ErrorPtr* error) {
  if (!APMAssertNotNull(store_.get(), error, 2, "Database not open")) return false;
  if (holdsNoTable()) return createAllTables(error);
  for (const auto& table : APMDatabaseSchema()) {
    platform::ErrorPtr tableError;
    if (!store_->ensureTableWithName(table.name, table.elementary, table.addOn, table.modify,
                                     &tableError)) {
      report(APMLogLevelErrorConsoleAndSample, 12047, "Failed to ensure table. Table, error",
             {platform::Value(table.name),
              tableError ? platform::Value(tableError) : platform::Value()});
      if (error) *error = tableError;
      return false;
    }
  }
  return true;
}

bool APMDatabase::holdsNoTable() {
  for (const auto& table : APMDatabaseSchema()) {
    platform::ErrorPtr error;
    const auto exists = store_->tableExists(table.name, &error);
    // A file that cannot be asked goes the table-by-table way, which reports what fails.
    if (!exists || *exists) return false;
  }
  return true;
}

bool APMDatabase::createAllTables(platform::ErrorPtr* error) {
  // One transaction for the whole set-up: one commit (and its syncs) instead of one per
  // statement, and a set-up cut short leaves no table behind, so the next open starts it again
  // from the beginning.
  std::optional<std::string> failedTable;
  platform::ErrorPtr failure;
  if (createSchemaTables(*store_, {}, &failedTable, &failure)) return true;
  report(APMLogLevelErrorConsoleAndSample, 12047, "Failed to ensure table. Table, error",
         {failedTable ? platform::Value(*failedTable) : platform::Value(),
          failure ? platform::Value(failure) : platform::Value()});
  if (error) *error = failure;
  return false;
}

bool APMDatabase::performTransaction(const std::function<bool()>& block) {
  return performTransactionUnlessLocked(block, nullptr);
}

bool APMDatabase::performTransactionUnlessLocked(const std::function<bool()>& block, bool* locked) {
  checkSequence();
  if (locked) *locked = false;
  platform::ErrorPtr error;
  if (!store_) {
    report(APMLogLevelErrorConsoleAndSample, 12056, "Transaction failed. Database not open");
    return false;
  }
  store_->clearLastFailureResultCode();
  const bool committed = store_->performTransactionWithError(&error, block);
  const int failure = store_->lastFailureResultCode();
  // Inside a write batch this write may have found the batch's transaction gone, and with it the
  // writes made in it before: they count as lost now, whatever became of this one.
  noteWritesRolledBackInBatch(store_->takeWritesRolledBackInBatch());
  if (committed) return true;
  if (locked && APMSqliteStore::isLockResultCode(failure)) {
    *locked = true;
    return false;
  }
  report(APMLogLevelErrorConsoleAndSample, 12056,
         "Transaction failed. " + (error ? error->localizedDescription() : std::string()));
  noteWriteFailure(0, failure);
  return false;
}

bool APMDatabase::lastFailureWasLock() const {
  return store_ && APMSqliteStore::isLockResultCode(store_->lastFailureResultCode());
}

bool APMDatabase::lastWriteMetReplacedFile() const {
  return store_ && store_->lastFailureResultCode() == platform::sqlite::kReadOnlyDbMoved;
}

bool APMDatabase::inTransactionBlock() const {
  return store_ && store_->inTransactionBlock();
}

void APMDatabase::setWaitsForLocks(bool wait) {
  checkSequence();
  if (store_) store_->setWaitsForLocks(wait);
}

void APMDatabase::beginWriteBatch() {
  checkSequence();
  if (!store_) return;
  if (!store_->inWriteBatch()) eventsInWriteBatch_ = 0;
  store_->beginWriteBatch();
}

void APMDatabase::endWriteBatch() {
  checkSequence();
  if (!store_) return;
  std::size_t writes = 0;
  platform::ErrorPtr error;
  store_->clearLastFailureResultCode();
  const bool committed = store_->endWriteBatch(&writes, &error);
  const int failure = store_->lastFailureResultCode();
  // Every write tells of a transaction it found gone; this is for a write the store made
  // without this class.
  noteWritesRolledBackInBatch(store_->takeWritesRolledBackInBatch());
  const std::size_t events = std::exchange(eventsInWriteBatch_, 0);
  if (committed) {
    noteWriteBatchCommitted();
    return;
  }
  report(APMLogLevelErrorConsoleAndSample, 12056,
         "Transaction failed. " + (error ? error->localizedDescription() : std::string()) +
             ". Writes rolled back: " + std::to_string(writes));
  noteWriteFailure(events, failure);
}

void APMDatabase::noteWritesRolledBackInBatch(const APMSqliteRolledBackWrites& rolledBack) {
  if (rolledBack.writes == 0) return;
  report(APMLogLevelErrorConsoleAndSample, 12056,
         "Transaction failed. The write batch was rolled back by SQLite after a failure with "
         "sqlite code " +
             std::to_string(rolledBack.resultCode) +
             ". Writes rolled back: " + std::to_string(rolledBack.writes));
  noteWriteFailure(std::exchange(eventsInWriteBatch_, 0), rolledBack.resultCode);
}

bool APMDatabase::initializeAppMetadata() {
  return performTransaction([this] { return ensureAppMetadataRow(); });
}

bool APMDatabase::ensureAppMetadataRow() {
  platform::ErrorPtr error;
  const auto metadata = queryAppMetadata(&error);
  if (!metadata && error) {
    report(APMLogLevelErrorConsoleAndSample, 12005, "Failed to query app metadata");
    return false;
  }
  if (metadata) return true;
  const auto fresh = APMAppMetadata::initWithLastBundleIndex(0, 0, 0.0, 0.0);
  if (!upsertDataType(APMDictionaryFromAppMetadata(fresh.get(), &error), APMAppMetadataTableName,
                      "rowid", platform::Value(std::int64_t{1}), 1, &error)) {
    report(APMLogLevelErrorConsoleAndSample, 12006, "Unable to update the app metadata. Error",
           {error ? platform::Value(error) : platform::Value()});
    return false;
  }
  return true;
}

std::uint64_t APMDatabase::followReplacedFile() {
  checkSequence();
  // A file being replaced (none at the path yet) is looked at again by the next call.
  if (store_) store_->followReplacedFile(nullptr);
  return replacementGeneration_;
}

bool APMDatabase::setUpReplacedFile(platform::ErrorPtr* error) {
  // A file is put at the path with its tables and row made, but one of an earlier version may
  // lack some: the same set-up as an open, which leaves a file that has them as it is.
  if (!ensureAllTables(error)) return false;
  if (!store_->performTransactionWithError(error, [this] { return ensureAppMetadataRow(); })) {
    return false;
  }
  // This process's own reset moved the old file: its owner has dropped what it kept of it.
  if (std::exchange(reopenAfterOwnMove_, false)) return true;
  ++replacementGeneration_;
  report(APMLogLevelNotice, 12064,
         "Database file was replaced by another process. Opened the new file. Path",
         {platform::Value(store_->databasePath())});
  return true;
}

std::optional<std::vector<APMSqliteRecord>>
APMDatabase::rowsFromQuery(const std::string& query, const platform::ValueList& parameters,
                           platform::ErrorPtr* error) {
  checkSequence();
  if (!APMAssertNotNull(store_.get(), error, 2, "Database not open")) return std::nullopt;
  return store_->recordsForQuery(query, parameters, error);
}

bool APMDatabase::insertDataType(const std::optional<APMSqliteRecord>& record,
                                 const std::string& tableName, platform::ErrorPtr* error) {
  if (!APMAssertNotZero(tableName.size(), error, 1, "Received empty table name for inserting") ||
      !APMAssertTrue(record.has_value(), error, 2, "Failed to insert empty record")) {
    return false;
  }
  return insertDataType(*record, tableName, error);
}

bool APMDatabase::insertDataType(const APMSqliteRecord& record, const std::string& tableName,
                                 platform::ErrorPtr* error) {
  checkSequence();
  if (!APMAssertNotZero(tableName.size(), error, 1, "Received empty table name for inserting") ||
      !APMAssertNotNull(store_.get(), error, 2, "Database not open")) {
    return false;
  }
  return store_->upsertRecord(record, tableName, error);
}

bool APMDatabase::upsertDataType(const std::optional<APMSqliteRecord>& record,
                                 const std::string& tableName, const std::string& columnName,
                                 const platform::Value& columnValue, std::int64_t tableLimit,
                                 platform::ErrorPtr* error) {
  if (!APMAssertTrue(record.has_value(), error, 1, "Received empty data type to upsert")) {
    return false;
  }
  return upsertDataType(*record, tableName, columnName, columnValue, tableLimit, error);
}

bool APMDatabase::upsertDataType(const APMSqliteRecord& record, const std::string& tableName,
                                 const std::string& columnName, const platform::Value& columnValue,
                                 std::int64_t tableLimit, platform::ErrorPtr* error) {
  checkSequence();
  if (!APMAssertNotZero(tableName.size(), error, 1,
                        "Received empty table name for checking upsert") ||
      !APMAssertNotNull(store_.get(), error, 2, "Database not open")) {
    return false;
  }
  const auto existing = store_->rowCountForTableWithName(tableName, columnName, columnValue, error);
  if (!existing) return false;
  const auto all = store_->rowCountForTableWithName(tableName, error);
  if (!all) return false;
  if (*existing == 0 && *all >= tableLimit) {
    APMSetError(error, 2, "Failed to insert data type. Table is full");
    return false;
  }
  return store_->upsertRecord(record, tableName, error);
}

bool APMDatabase::updateDataType(const std::optional<APMSqliteRecord>& record,
                                 const std::string& tableName, const std::string& columnName,
                                 const platform::Value& columnValue, platform::ErrorPtr* error) {
  if (!APMAssertTrue(record.has_value(), error, 1, "Received empty data type to update")) {
    return false;
  }
  return updateDataType(*record, tableName, columnName, columnValue, error);
}

bool APMDatabase::updateDataType(const APMSqliteRecord& record, const std::string& tableName,
                                 const std::string& columnName, const platform::Value& columnValue,
                                 platform::ErrorPtr* error) {
  checkSequence();
  if (!APMAssertNotZero(tableName.size(), error, 1, "Received empty table name for updating") ||
      !APMAssertNotNull(store_.get(), error, 2, "Database not open")) {
    return false;
  }
  const auto existing = store_->rowCountForTableWithName(tableName, columnName, columnValue, error);
  if (!existing) return false;
  if (!APMAssertTrue(*existing > 0, error, 2, "Failed to update record. Item doesn't exist")) {
    return false;
  }
  return store_->updateRecord(record, tableName, columnName, columnValue, error);
}

APMSqliteStore* APMDatabase::openStore(platform::ErrorPtr* error) {
  checkSequence();
  if (!APMAssertNotNull(store_.get(), error, 2, "Database not open")) return nullptr;
  return store_.get();
}

std::optional<platform::Value> APMDatabase::numberFromQuery(const std::string& query,
                                                            const platform::ValueList& parameters,
                                                            platform::ErrorPtr* error) {
  APMSqliteStore* store = openStore(error);
  if (!store) return std::nullopt;
  return store->numberForQuery(query, parameters, error);
}

std::optional<bool> APMDatabase::boolFromQuery(const std::string& query,
                                               const platform::ValueList& parameters,
                                               platform::ErrorPtr* error) {
  platform::ErrorPtr queryError;
  const auto number = numberFromQuery(query, parameters, &queryError);
  if (!number) {
    if (error) *error = queryError;
    if (queryError) return std::nullopt;
    return false;
  }
  return number->isInt() ? number->asInt() != 0 : number->asDouble() != 0;
}

std::optional<std::int64_t> APMDatabase::countFromQuery(const std::string& query,
                                                        const platform::ValueList& parameters,
                                                        platform::ErrorPtr* error) {
  platform::ErrorPtr queryError;
  const auto number = numberFromQuery(query, parameters, &queryError);
  if (!number) {
    if (error) *error = queryError;
    if (queryError) return std::nullopt;
    return 0;
  }
  return number->isInt() ? number->asInt() : static_cast<std::int64_t>(number->asDouble());
}

std::optional<std::int64_t> APMDatabase::deleteRows(const std::string& table,
                                                    const std::string& condition,
                                                    const platform::ValueList& parameters,
                                                    platform::ErrorPtr* error) {
  APMSqliteStore* store = openStore(error);
  if (!store) return std::nullopt;
  return store->deleteRecordsFromTableWithName(table, condition, parameters, error);
}
