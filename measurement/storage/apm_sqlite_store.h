// APMSqliteStore: one connection to one SQLite database file, with a small record-oriented
// interface for the measurement database and the experiments database. Records are maps from
// column name to value; tables and columns are named by the caller; every operation reports
// failure through an optional error out-parameter (apm_error.h) and never throws.
//
// Opening runs SQLite's integrity check. A file SQLite calls damaged (corrupt, not a database,
// an integrity answer other than "ok") is reported at error level (34023, naming the file), kept
// aside as "<file>.damaged" (or the first free name after it: a later damage keeps a copy of its
// own) and replaced by an empty database. Any other
// failure (busy, locked, an I/O error, a file that cannot be opened) fails the open and keeps
// the file, so a second process holding a lock never costs the stored data.
//
// Values: Int and Bool bind as INTEGER, Double as REAL, String as TEXT, Bytes as BLOB (not
// copied), null as NULL. Read back: INTEGER as Int, FLOAT as Double, TEXT as String, BLOB as
// Bytes (none for a zero-length blob), NULL as null.
//
// Prepared statements are cached by their SQL text (statements with "?" parameters, statements
// without WHERE, and the insert-or-replace and update statements built here). A cached statement
// belongs to the cache: its users reset it and clear its bindings, and only closing finalizes it.
//
// The connection is opened read-write-create in SQLite's full-mutex mode (flags 0x10006), with no
// pragma. Every statement that meets another connection's lock, the integrity check of the open
// included, waits for it through the shared layer's busy wait, which sleeps on platform::Clock,
// for at most APMSqliteStoreMaxBusyWaitSeconds; what is still locked then fails with kBusy (an
// open that fails so keeps the file, and its caller can tell the lock from damage by the result
// code). It goes through the shared connection layer (platform/sqlite); the
// store's own file operations (attributes, folders, deletion, the backup mark) go through the
// file seam (platform/foundation).
//
// Another process sharing the path may replace the file: its reset moves it aside, its setting
// aside of a damaged file moves it away. The connection would go on reading the old file, which
// no one sees any more, and SQLite refuses to write into it (kReadOnlyDbMoved). So before every
// transaction and every statement that runs as a transaction of its own (not inside one of the
// store's transactions, nor while another statement is part-way through its rows), the store
// looks at the path, one stat: when it holds another file than the one open (another device or
// inode), the store closes the old connection (SQLite then leaves what lies beside the path
// alone), opens the file now at the path, runs its owner's set-up on it (setReplacementSetUp)
// and only then runs the call. A transaction whose write SQLite refuses as moved, or whose file
// was replaced before its commit, is rolled back and run once more on the new file. A write batch
// is one transaction: its first write looks at the path and its commit looks again; a batch
// whose file was replaced in between is rolled back, and endWriteBatch says its writes are lost
// (a write refused as moved in it is made again on the new file, as above, the batch's
// transaction on the old file given up).
//
// A file others use appears at its path whole. A store given a file maker (initWithDatabasePath)
// never creates a database at its path: a path with no file (a first start, another process
// part-way through its replacement, or stopped or killed in it) gets one made by the maker under
// a name of its own beside the path, set up there, closed and put in place without replacing; a
// file another process put there meanwhile wins, and is the one opened. So no process holds a
// lock on a file at the path while it makes it, and none waits for another to finish one. A store
// without a maker creates the file at its path, and takes a missing path for a replacement under
// way (kBusy) once open. One that could not open or set up the file at the path (the owner's
// set-up failed, closeToReopen) opens it again at its next call, as after a lock.
//
// Threads: no lock of its own; the statement cache is unsynchronised. Each owner uses its store
// from one serial queue only (the measurement database from the worker queue); a sequence
// checker bound at the first use backs that up.
//
// The schema upkeep (ensureTable..., validation, rebuilds and table statements) is in
// apm_sqlite_store_schema.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/sqlite/connection.h"
#include "platform/sqlite/statement.h"
#include "platform/sqlite/statement_cache.h"

// A record: column name (a string value) to value.
using APMSqliteRecord = platform::ValueMap;
// A column pair: name and the type text that follows it in a column definition.
using APMColumnPair = std::pair<std::string, std::string>;
using APMColumnList = std::vector<APMColumnPair>;
// Column name to new type text.
using APMModifyColumnMap = std::map<std::string, std::string>;
// Add-on columns in the order they were introduced: name and its ALTER statement.
using APMAddOnStatementList = std::vector<std::pair<std::string, std::string>>;

// Marks a table-constraint entry in a column list.
inline constexpr const char* APMPrimaryKeyTag = "PRIMARY KEY";
// Open flags: read-write, create, full mutex.
inline constexpr int APMSqliteStoreOpenFlags = 0x10006;
// How long an open store's statement waits for a lock another connection holds before it fails
// as busy. Long enough for another host's commit or an outside reader's query to finish; short
// enough that the serial queue the store runs on (the engine's worker queue) is never held past
// the short bound by a lock left open (a host stopped inside its write): what fails as busy is
// kept by its caller and made again once the lock goes.
inline constexpr double APMSqliteStoreMaxBusyWaitSeconds = 0.4;

// The column list with every column named in `modify` given its new type text.
APMColumnList APMCorrectedColumnInfo(const APMColumnList& columns,
                                     const APMModifyColumnMap& modify);

// Appended to a damaged database's path for its copy kept aside (the first; later ones add
// ".1" to ".7").
inline constexpr const char* APMSqliteStoreDamagedSuffix = ".damaged";

// Writes of a write batch that SQLite took back on its own (see
// APMSqliteStore::takeWritesRolledBackInBatch), and the result code of the failure that cost
// them (0 when not known).
struct APMSqliteRolledBackWrites {
  std::size_t writes = 0;
  int resultCode = 0;
};

// Makes a new database file at `path` (a name of its own beside the store's path), fit for its
// owner's use and closed again; false, with the error and the SQLite result code of the call that
// failed (0 when not SQLite's), when it cannot (what it made is removed by the store).
using APMSqliteFileMaker =
    std::function<bool(const std::string& path, platform::ErrorPtr* error, int* failureResultCode)>;

// Appended to the database's path for the files a maker makes beside it, before the process ID.
inline constexpr const char* APMSqliteStoreNewFileSuffix = ".new-";

class APMSqliteStore {
 public:
  using RowFilter = std::function<bool(std::uint32_t rowIndex, const APMSqliteRecord& row)>;

  // Opens and validates the file at the absolute `path` (see the file comment), made by `maker`
  // when the path has none (created at the path without one). None on failure;
  // `failureResultCode` (when given) then gets the SQLite result code of the call that failed, 0
  // when the failure was not SQLite's (a folder that cannot be made, an empty path).
  static std::shared_ptr<APMSqliteStore> initWithDatabasePath(const std::string& path,
                                                              platform::ErrorPtr* error,
                                                              int* failureResultCode = nullptr,
                                                              APMSqliteFileMaker maker = {});
  ~APMSqliteStore();
  APMSqliteStore(const APMSqliteStore&) = delete;
  APMSqliteStore& operator=(const APMSqliteStore&) = delete;

  // Closes, then removes the file (and any journal beside it). True also when there was none.
  bool closeAndDeleteDatabase();
  // For a file found damaged: closes and moves the file (and any journal beside it) to the
  // first free name of "<file>.damaged", "<file>.damaged.1" to ".7" (never over an older copy;
  // see platform/foundation/damaged_file.h), then reports it once at error level naming the file
  // and its copy. True when the path is free for a new database (or holds another process's
  // file, put there meanwhile); false, reported, when the file stays in place.
  bool closeAndSetAsideDamagedDatabase();
  // The open connection, or null once closed.
  platform::sqlite::Connection* connection() const;
  const std::string& databasePath() const { return databasePath_; }

  bool upsertRecord(const APMSqliteRecord& record, const std::string& tableName,
                    platform::ErrorPtr* error);
  bool updateRecord(const APMSqliteRecord& record, const std::string& tableName,
                    const std::string& columnName, const platform::Value& columnValue,
                    platform::ErrorPtr* error);
  bool updateAllRecordsInTableWithName(const std::string& tableName, const std::string& columnName,
                                       const platform::Value& columnValue,
                                       platform::ErrorPtr* error);
  bool increaseColumn(const std::string& column, std::int64_t byValue, const std::string& table,
                      const std::string& condition, const platform::ValueList& parameterValues,
                      platform::ErrorPtr* error);
  bool deleteRecordFromTableWithName(const std::string& tableName, const std::string& columnName,
                                     const platform::Value& columnValue, platform::ErrorPtr* error);
  // The number of rows deleted.
  std::optional<std::int64_t>
  deleteRecordsFromTableWithName(const std::string& tableName, const std::string& condition,
                                 const platform::ValueList& parameterValues,
                                 platform::ErrorPtr* error);
  bool deleteAllRecordsFromTableWithName(const std::string& tableName, platform::ErrorPtr* error);

  // Rows of a select query. A step that fails part-way is an error (none), never a shortened
  // result; a filter that answers false ends the reading early and the read still succeeds.
  std::optional<std::vector<APMSqliteRecord>>
  recordsForQuery(const std::string& query, const platform::ValueList& parameterValues,
                  platform::ErrorPtr* error);
  std::optional<std::vector<APMSqliteRecord>>
  recordsForQuery(const std::string& query, const platform::ValueList& parameterValues,
                  platform::ErrorPtr* error, const RowFilter& withFilter);
  // The same reading with no record made per row: `accept` gets the statement standing on each
  // row and reads its columns itself (recordAtCurrentRow gives the record recordsForQuery would
  // have made of it); answering false ends the reading early. Answers how many rows were
  // accepted; a step that fails part-way is an error (none).
  std::optional<std::size_t>
  stepRowsForQuery(const std::string& query, const platform::ValueList& parameterValues,
                   platform::ErrorPtr* error,
                   const std::function<bool(platform::sqlite::Statement&)>& accept);
  // The record of the row `statement` stands on, with the reports of a column without a name
  // or a value, as recordsForQuery makes it.
  APMSqliteRecord recordAtCurrentRow(platform::sqlite::Statement& statement);
  // Column 0 of the first row: an Int or Double value; none without error for NULL.
  std::optional<platform::Value> numberForQuery(const std::string& query,
                                                const platform::ValueList& parameterValues,
                                                platform::ErrorPtr* error);
  std::optional<std::int64_t> rowCountForTableWithName(const std::string& tableName,
                                                       platform::ErrorPtr* error);
  std::optional<std::int64_t> rowCountForTableWithName(const std::string& tableName,
                                                       const std::string& columnName,
                                                       const platform::Value& columnValue,
                                                       platform::ErrorPtr* error);
  std::optional<bool> tableExists(const std::string& tableName, platform::ErrorPtr* error);
  // Column names in table order.
  std::optional<std::vector<std::string>> columnsForTableWithName(const std::string& tableName,
                                                                  platform::ErrorPtr* error);
  // Column name to declared type.
  std::optional<std::map<std::string, std::string>>
  columnInfoForTableWithName(const std::string& tableName, platform::ErrorPtr* error);

  // Runs `block` inside "BEGIN EXCLUSIVE TRANSACTION" ... "END TRANSACTION"; rolls back when it
  // answers false or throws (the exception goes on to the caller), and when the end fails while
  // the connection is still inside the transaction.
  // Inside a write batch the block runs in a savepoint of the batch's transaction instead (begun
  // with the batch's first block): one that fails or throws is rolled back alone.
  //
  // After some failures (a full disk, an I/O error, no memory) SQLite rolls the whole transaction
  // back by itself. The block then fails whatever it answers, and nothing of it stays in the
  // file: while a block runs no commit is let through, so a later statement of the block that
  // would run on its own (outside any transaction) fails instead of committing alone. Nothing is
  // rolled back a second time (no 34011 for a transaction that is already gone), and the store's
  // last failure code is the one that cost the transaction.
  //
  // When another process replaced the file while the block ran (a write refused as moved, or the
  // file at the path another one before the commit), the transaction is rolled back and the
  // block runs once more, on the new file (see the file comment).
  bool performTransactionWithError(platform::ErrorPtr* error, const std::function<bool()>& block);

  // Write batches. From beginWriteBatch() to endWriteBatch(), the transactions of
  // performTransactionWithError share one transaction, so a run of writes costs one commit (and
  // one sync) instead of one each. endWriteBatch() commits it: answering true, every write made
  // in it is in the file, and `writes` (when given) tells how many; answering false, none of them
  // is, and `writes` tells how many were rolled back. Statements run outside
  // performTransactionWithError meanwhile join the batch too.
  //
  // When SQLite takes the batch's transaction back part-way, the writes made in it so far are
  // gone: the write that meets the failure fails, or, when the transaction went between two
  // writes (a statement run outside them failed), the next write finds it gone. The writes lost
  // are handed out by takeWritesRolledBackInBatch() from then on (endWriteBatch() no longer counts
  // them), and the next write begins a fresh transaction for the rest of the batch.
  void beginWriteBatch();
  bool endWriteBatch(std::size_t* writes = nullptr, platform::ErrorPtr* error = nullptr);
  bool inWriteBatch() const { return writeBatch_.has_value(); }
  // Whether a block of performTransactionWithError runs now: a write made from inside it belongs
  // to that transaction.
  bool inTransactionBlock() const { return blocksRunning_ > 0; }
  // The writes of write batches SQLite took back part-way (see above) since the last call; the
  // owner asks after each write of a batch, so it counts them as lost at once.
  APMSqliteRolledBackWrites takeWritesRolledBackInBatch();

  // --- Schema upkeep (apm_sqlite_store_schema.cpp) ---
  bool ensureTableWithName(const std::string& tableName, const APMColumnList& elementaryColumnInfo,
                           const APMColumnList& addOnColumnInfo,
                           const APMModifyColumnMap& modifyColumnInfo, platform::ErrorPtr* error);
  bool ensureTableWithName(const std::string& tableName, const APMColumnList& elementaryColumnInfo,
                           const APMColumnList& addOnColumnInfo, platform::ErrorPtr* error);
  bool ensureSchemaOfTableWithName(const std::string& tableName,
                                   const APMColumnList& elementaryColumnInfo,
                                   const APMColumnList& addOnColumnInfo, platform::ErrorPtr* error);
  bool ensureTableWithName(const std::string& tableName, const std::string& createSQL,
                           const std::vector<std::string>& requiredColumnNames,
                           const APMAddOnStatementList& addOnColumns, platform::ErrorPtr* error);
  std::optional<bool> validateTableWithName(const std::string& tableName,
                                            const std::vector<std::string>& requiredColumnNames,
                                            const APMAddOnStatementList& addOnColumns,
                                            platform::ErrorPtr* error);
  bool renameTable(const std::string& oldName, const std::string& toName,
                   platform::ErrorPtr* error);
  // Copies every row; `columns` (when given) names the columns copied, else all of them.
  bool copyContentsFromTable(const std::string& source, const std::string& toTable,
                             platform::ErrorPtr* error,
                             const std::vector<std::string>* columns = nullptr);
  bool createEmptyTable(const std::string& destination, const std::string& fromTable,
                        platform::ErrorPtr* error);
  bool dropTableWithName(const std::string& tableName, platform::ErrorPtr* error);

  // --- Lower-level operations ---
  // A statement the caller owns, or none.
  platform::sqlite::Statement prepareSQL(const std::string& sql, platform::ErrorPtr* error);
  bool executeSQL(const std::string& sql, platform::ErrorPtr* error);
  // Runs a statement with "?" parameters to its end, kept in the statement cache like a query of
  // the same text; true on kDone. For writes the caller makes often with the same text.
  bool executeSQL(const std::string& sql, const platform::ValueList& parameterValues,
                  platform::ErrorPtr* error);
  // The same, with the values bound by `bind` straight onto the statement (values that outlive
  // the call may be bound without a copy: the bindings are cleared before this returns). `bind`
  // answers kOk or the result code of a bind that failed, which fails the call unrun.
  bool executeSQLBinding(const std::string& sql,
                         const std::function<int(platform::sqlite::Statement&)>& bind,
                         platform::ErrorPtr* error);
  // Steps once and finalizes; true on kDone.
  bool executeSQLStatement(platform::sqlite::Statement statement, platform::ErrorPtr* error);
  // A statement of the store (cached, or kept until cleanUpStatement), bound to the values.
  platform::sqlite::Statement* statementForQuery(const std::string& query,
                                                 platform::ErrorPtr* error);
  platform::sqlite::Statement* statementForQuery(const std::string& query,
                                                 const platform::ValueList& parameterValues,
                                                 platform::ErrorPtr* error);
  // Resets and clears a cached statement; finalizes any other.
  void cleanUpStatement(platform::sqlite::Statement* statement, const std::string& forQuery);
  // Binds by position. Bytes are bound without a copy: `values` must outlive the statement's
  // use (until it is reset or finalized).
  bool bindValues(const platform::ValueList& values, platform::sqlite::Statement* toStatement,
                  platform::ErrorPtr* error);
  std::optional<platform::Value> valueAtColumn(int column,
                                               const platform::sqlite::Statement* forStatement);
  bool beginTransaction();
  bool endTransaction();
  // True also when there is nothing to roll back: SQLite already rolled the transaction back by
  // itself.
  bool rollbackTransaction();
  // Opens the file at the path (made by the maker while there is none; see the file comment)
  // and runs the integrity check. `damaged` as below.
  bool openAtPath(platform::ErrorPtr* error, bool* damaged = nullptr);
  // Opens the file and runs the integrity check. `damaged` tells whether a failure means the
  // file itself is damaged (the only case in which it may be deleted). Without `create`, a
  // missing file (or folder) fails the open and nothing is made.
  bool openAndValidateDatabase(platform::ErrorPtr* error, bool* damaged = nullptr,
                               bool create = true);
  bool validateDatabaseWithError(platform::ErrorPtr* error, bool* damaged = nullptr);
  void closeDatabase();
  void finalizeAndClearStatements();
  std::optional<std::string> lastErrorMessage();
  std::string errorDescriptionForDatabaseOperation(const std::string& operation,
                                                   std::optional<int> resultCode = {}) const;
  std::string monitorContextForDatabaseOperation(const std::string& operation,
                                                 std::optional<int> resultCode = {}) const;
  // A code-3 error for `operation` with the connection's last result code, or `resultCode` when
  // the failing call's own code is known. Also remembered as lastFailureResultCode().
  void setDatabaseError(platform::ErrorPtr* error, const std::string& operation,
                        std::optional<int> resultCode = {});

  // The SQLite result code of the last code-3 error this store reported (0 when none).
  int lastFailureResultCode() const { return lastFailureResultCode_; }
  // Forgets it, so that the next failure's code can be told from an older one's.
  void clearLastFailureResultCode() { lastFailureResultCode_ = 0; }
  // Whether a SQLite result code says the file itself is damaged (corrupt, not a database).
  static bool isDamageResultCode(int resultCode);
  // Whether a SQLite result code says only that another connection holds a lock the call needed
  // (busy, locked): the file is sound, and the same call may succeed once the lock is gone.
  static bool isLockResultCode(int resultCode);
  // Whether a statement that meets another connection's lock waits for it (up to
  // APMSqliteStoreMaxBusyWaitSeconds, the setting once open) or fails at once as busy. An owner
  // that tries again on its own timer turns the wait off for its tries, so the queue it runs on
  // is not held up while the lock lasts.
  void setWaitsForLocks(bool wait);

  // The owner's set-up of a file another process put at the path (see the file comment), run
  // on the new connection before the call that found it: it makes the file fit for the owner's
  // use (its tables) through this store's calls, which do not look at the path meanwhile. False
  // (with the error) fails that call, and the next call opens the file again. None: no set-up.
  void setReplacementSetUp(std::function<bool(platform::ErrorPtr*)> setUp);
  // The owner could not make the file just opened fit for its use (its set-up failed, not for
  // damage): the connection goes, and the next call opens the file at the path again.
  void closeToReopen();
  // Whether the store is between a failed open or set-up and the next call's try.
  bool awaitsReopen() const { return awaitingReplacement_; }

  // How many times the store opened the file another process put at its path in place of the
  // one it had open. State kept beside the store that names rows of the file (row IDs, counts
  // read) is of the old file once the number moved.
  std::uint64_t replacementCount() const { return replacements_; }
  // Looks at the path now (one stat) and opens the file another process put there, as the next
  // call would; for an owner about to act on such state. False, with the error, when the file
  // cannot be used now (being replaced: kBusy).
  bool followReplacedFile(platform::ErrorPtr* error) { return useCurrentFile(error); }
  // Moves the file to `target` (never over a file there) while this connection holds its write
  // lock, so no other connection's write is under way in it, when `stillToMove` says so then
  // (another process may have moved it meanwhile). The lock is only tried: another connection's
  // fails the call at once (kBusy), and the caller tries again later. After a move the
  // connection is closed and the next call opens the file at the path (made by the maker while
  // there is none). False, with the error, when the lock was not had or the move failed; `moved`
  // tells whether this call moved it.
  bool moveAsideUnderWriteLock(const std::string& target, const std::function<bool()>& stillToMove,
                               bool* moved, platform::ErrorPtr* error);

  // A number that moves whenever the rows of `tableName` may have changed on this connection:
  // each row inserted, updated or deleted in it, and anything this store cannot tell apart by
  // table (a rollback, a statement run through executeSQL, a schema change, a reopen, row
  // changes SQLite reports in total only). Equal numbers mean the table's rows are as they were.
  // Changes another connection committed are seen from the next transaction's start on
  // (performTransactionWithError asks SQLite's data version there).
  std::uint64_t tableGeneration(const std::string& tableName);

  // Test support: how many statements the cache holds.
  std::size_t cachedStatementCountForTesting() const { return statementCache_.size(); }

  explicit APMSqliteStore(std::string path);

 private:
  int lastResultCode() const;
  bool checkSequence() const;
  // Moves the row's column values (one per column, read before) into `row` under their names,
  // with the reports of a column without a name or a value; false when a column had no name.
  bool addColumnsKeyByKey(const platform::sqlite::Statement* statement,
                          std::vector<std::optional<platform::Value>>& values,
                          APMSqliteRecord& row);
  // The checks of a records query before it runs, each with its report.
  bool canQueryRecords(const std::string& query, bool hasFilter, platform::ErrorPtr* error);
  bool runTransactionStatement(const char* sql);
  // BEGIN and END with the store's error for a failure (code 3, with the monitor context); a
  // refused END is rolled back.
  bool beginTransactionWithError(platform::ErrorPtr* error);
  bool commitTransactionWithError(platform::ErrorPtr* error);
  // Runs `block` in a savepoint of the open write batch (see performTransactionWithError).
  bool performBatchedWrite(platform::ErrorPtr* error, const std::function<bool()>& block);
  // Takes the batch's writes since the savepoint back; reports when SQLite refuses.
  void rollbackToSavepoint();
  // Runs a caller's block, counted in blocksRunning_.
  bool runBlock(const std::function<bool()>& block);
  // Whether the transaction the store began as number `serial` is still open on the connection.
  bool transactionIntact(std::uint64_t serial) const;
  // SQLite rolled the store's transaction back by itself: nothing is left to roll back or to
  // commit, the failure that cost it becomes the last failure code, and the writes of a batch
  // made in it go to the writes rolled back.
  void noteTransactionLost();
  // The error of a block whose transaction SQLite took back (`answered`: what the block said).
  void setLostTransactionError(platform::ErrorPtr* error, bool answered);
  // The connection's commit hook: no commit while a block runs (see performTransactionWithError).
  static int refuseCommitInsideBlock(void* store);
  // Hooks of the open connection (row changes, rollbacks) feeding tableGeneration().
  void watchConnection();
  static void noteRowChange(void* store, int operation, const char* database, const char* table,
                            long long rowID);
  static void noteRollback(void* store);
  // Inside a transaction: moves every generation when another connection committed since the
  // last look.
  void noteOtherConnectionsChanges();

  // statementForQuery without the look at the path, for the store's own calls (which looked).
  platform::sqlite::Statement* statementFor(const std::string& query, platform::ErrorPtr* error);
  platform::sqlite::Statement* statementFor(const std::string& query,
                                            const platform::ValueList& parameterValues,
                                            platform::ErrorPtr* error);

  // Keeps a statement that is not cached until cleanUpStatement finalizes it.
  platform::sqlite::Statement* adoptStatement(platform::sqlite::Statement statement);
  void finalizeLooseStatement(platform::sqlite::Statement* statement);

  // --- Another process's replacement of the file (see the file comment) ---
  enum class PathState { Same, Replaced, Missing };
  // What is at the path now, compared with the file the connection opened (one stat). A look
  // that fails for another reason than a missing file tells nothing: Same.
  PathState pathState();
  // After an open: remembers which file the connection has (device and inode).
  void noteOpenedFile();
  // Before a call that begins a transaction of its own: opens the file another process put at
  // the path when it is safe to (no transaction of the store's open, no statement part-way, no
  // set-up running). False, with the error, when the file cannot be used now.
  bool useCurrentFile(platform::ErrorPtr* error);
  // Makes the file at the path with the maker (see the file comment): true when a file is there
  // now, this one or another process's.
  bool makeFileAtPath(platform::ErrorPtr* error);
  // The error of a path with no file while another process replaces it (kBusy).
  void setReplacementUnderWayError(platform::ErrorPtr* error);
  // Closes the old connection and opens the file at the path (see the file comment); false
  // with the error when it cannot.
  bool reopenOnReplacedFile(platform::ErrorPtr* error);
  // Rolls back the store's transaction on a file that was replaced (nothing of it can reach the
  // file at the path any more); a write batch's writes in it go to the writes rolled back.
  void abandonTransactionOnReplacedFile();
  // A transaction begun by performTransactionWithError: the block, then the commit unless the
  // file was replaced meanwhile (refused as moved).
  bool performOneTransaction(platform::ErrorPtr* error, const std::function<bool()>& block);
  // The error of a transaction given up because its file was replaced (kReadOnlyDbMoved).
  void setMovedError(platform::ErrorPtr* error, const std::string& operation);

  std::unique_ptr<platform::sqlite::Connection> connection_;
  platform::sqlite::StatementCache statementCache_;
  // Statements handed out by statementForQuery that are not cached (a condition written inline),
  // finalized by cleanUpStatement.
  std::list<platform::sqlite::Statement> looseStatements_;
  // BEGIN, END and ROLLBACK, prepared on first use (every event commits its own transaction),
  // finalized with the cache above.
  std::vector<std::pair<const char*, platform::sqlite::Statement>> transactionStatements_;
  const std::string databasePath_;
  int lastFailureResultCode_ = 0;
  // Row changes per table, the changes the hook saw in all, and the generation that moves for
  // what cannot be told apart by table.
  std::vector<std::pair<std::string, std::uint64_t>> tableRowChanges_;
  std::int64_t hookedRowChanges_ = 0;
  std::uint64_t wholeStoreGeneration_ = 0;
  std::optional<std::int64_t> otherConnectionsDataVersion_;
  // The open write batch: whether its transaction has begun (and its number), and how many
  // writes it holds.
  // (No member initializers: some compilers then judge the type not default-constructible
  // inside std::optional while this class is still incomplete.)
  struct WriteBatch {
    bool begun;
    std::uint64_t serial;
    std::size_t writes;
    // The connection's row changes in all when the batch's transaction began.
    std::int64_t changesAtBegin;
  };
  std::optional<WriteBatch> writeBatch_;
  APMSqliteRolledBackWrites rolledBackInBatch_;
  // The transaction the store began (BEGIN) and has not ended, with a number that moves with
  // each one begun, so a block can tell whether the transaction it runs in is still its own.
  bool transactionOpen_ = false;
  std::uint64_t transactionSerial_ = 0;
  // The failure after which that transaction was found gone (0: none seen).
  int transactionLostCode_ = 0;
  // Blocks of performTransactionWithError running now (a write of a batch may nest).
  int blocksRunning_ = 0;
  // The file the connection opened; none when not known (it had moved already as it opened).
  struct FileIdentity {
    std::uint64_t device;
    std::uint64_t inode;
  };
  std::optional<FileIdentity> openedFile_;
  // The connection was closed because another process replaced the file: the next call opens
  // the file at the path.
  bool awaitingReplacement_ = false;
  // The owner's set-up of a new file is running.
  bool settingUpReplacement_ = false;
  // The last failure of a transaction or batched write was a write refused as moved.
  bool movedRefusal_ = false;
  bool waitsForLocks_ = true;
  std::uint64_t replacements_ = 0;
  std::function<bool(platform::ErrorPtr*)> replacementSetUp_;
  APMSqliteFileMaker fileMaker_;
  platform::SequenceChecker sequence_;
};
