#include "measurement/storage/apm_sqlite_store.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "measurement/storage/apm_error.h"
#include "measurement/storage/apm_file_locations.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"
#include "platform/core/digest.h"
#include "platform/core/random.h"
#include "platform/foundation/damaged_file.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/foundation_errors.h"
#include "platform/sqlite/connection.h"
#include "platform/sqlite/statement.h"

namespace {

using platform::sqlite::Binding;
using platform::sqlite::kBusy;
using platform::sqlite::kCorrupt;
using platform::sqlite::kDone;
using platform::sqlite::kLocked;
using platform::sqlite::kNotADatabase;
using platform::sqlite::kOk;
using platform::sqlite::kReadOnly;
using platform::sqlite::kReadOnlyDbMoved;
using platform::sqlite::kRow;
using platform::sqlite::Statement;

void report(std::int64_t level, std::int64_t code, std::string_view message,
            const platform::ValueList& contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, message, contexts);
}

// Linux's immutable inode flag. A file system without inode flags has no such mark: the query
// then answers "not immutable".
bool isImmutable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  const bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL);
  ::close(fd);
  return immutable;
}

// 0 or an errno value.
int clearImmutable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  int flags = 0;
  int result = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
    flags &= ~FS_IMMUTABLE_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) result = errno;
  }
  ::close(fd);
  return result;
}

bool startsWithSelect(const std::string& query) {
  static constexpr std::string_view kSelect = "select";
  if (query.size() < kSelect.size()) return false;
  for (std::size_t i = 0; i < kSelect.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(query[i])) != kSelect[i]) return false;
  }
  return true;
}

bool containsWhere(const std::string& query) {
  std::string lower(query.size(), '\0');
  std::transform(query.begin(), query.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("where") != std::string::npos;
}

bool isBindableKind(const platform::Value& value) {
  switch (value.kind()) {
  case platform::ValueKind::Null:
  case platform::ValueKind::Bool:
  case platform::ValueKind::Int:
  case platform::ValueKind::Double:
  case platform::ValueKind::String:
  case platform::ValueKind::Bytes:
    return true;
  default:
    return false;
  }
}

// Binds one value at `position`; text held as `textBinding` (borrowed when the caller keeps the
// value until the statement is reset), bytes always borrowed.
int bindValue(const platform::Value& value, Statement* statement, int position,
              Binding textBinding) {
  // Records hold the kinds listed above only: any other (a date too) is refused as SQLite's
  // generic error.
  if (!isBindableKind(value)) return platform::sqlite::kError;
  return statement->bindValue(position, value, textBinding, Binding::Borrowed);
}

// Hands a statement back to the store when the scope ends: a cached one is reset and its
// bindings cleared, any other is finalized. Declared after the values bound to the statement,
// so the statement lets go of their bytes (bound without a copy) before they go.
class ScopedStatement {
 public:
  ScopedStatement(APMSqliteStore& store, Statement* statement, std::string query)
      : store_(store), statement_(statement), query_(std::move(query)) {}
  ~ScopedStatement() {
    if (statement_) store_.cleanUpStatement(statement_, query_);
  }
  ScopedStatement(const ScopedStatement&) = delete;
  ScopedStatement& operator=(const ScopedStatement&) = delete;
  Statement* get() const { return statement_; }

 private:
  APMSqliteStore& store_;
  Statement* statement_;
  std::string query_;
};

}  // namespace

APMColumnList APMCorrectedColumnInfo(const APMColumnList& columns,
                                     const APMModifyColumnMap& modify) {
  APMColumnList corrected;
  corrected.reserve(columns.size());
  for (const auto& [name, type] : columns) {
    const auto found = modify.find(name);
    corrected.emplace_back(name, found == modify.end() ? type : found->second);
  }
  return corrected;
}

APMSqliteStore::APMSqliteStore(std::string path) : databasePath_(std::move(path)) {}

APMSqliteStore::~APMSqliteStore() {
  closeDatabase();
}

bool APMSqliteStore::isDamageResultCode(int resultCode) {
  const int primary = resultCode & 0xFF;
  return primary == kCorrupt || primary == kNotADatabase;
}

bool APMSqliteStore::isLockResultCode(int resultCode) {
  const int primary = resultCode & 0xFF;
  return primary == kBusy || primary == kLocked;
}

void APMSqliteStore::setWaitsForLocks(bool wait) {
  checkSequence();
  // Kept for a connection opened later on a replaced file too.
  waitsForLocks_ = wait;
  if (connection_) connection_->setBusyWait(wait ? APMSqliteStoreMaxBusyWaitSeconds : 0);
}

void APMSqliteStore::setReplacementSetUp(std::function<bool(platform::ErrorPtr*)> setUp) {
  checkSequence();
  replacementSetUp_ = std::move(setUp);
}

std::shared_ptr<APMSqliteStore> APMSqliteStore::initWithDatabasePath(const std::string& path,
                                                                     platform::ErrorPtr* error,
                                                                     int* failureResultCode,
                                                                     APMSqliteFileMaker maker) {
  if (failureResultCode) *failureResultCode = 0;
  if (!APMAssertNotZero(path.size(), error, 1, "Received empty database path on init")) {
    return nullptr;
  }
  auto store = std::make_shared<APMSqliteStore>(path);
  store->checkSequence();
  store->fileMaker_ = std::move(maker);
  const auto fail = [&] {
    if (failureResultCode) *failureResultCode = store->lastFailureResultCode();
    store->closeDatabase();
    return nullptr;
  };
  bool damaged = false;
  if (store->openAtPath(error, &damaged)) return store;
  // Only a damaged file is given up. A busy, locked or unreadable one keeps its data; the open
  // fails and the next start tries again.
  if (!damaged) return fail();
  if (!store->closeAndSetAsideDamagedDatabase()) return fail();
  store->clearLastFailureResultCode();
  if (store->openAtPath(error)) return store;
  return fail();
}

namespace {

// How many times an open makes the file again when another process moves away the one it made
// (or found) before the open could take it.
constexpr int kOpenAtPathTries = 4;

// Whether nothing is at `path` (nor, perhaps, its folder).
bool nothingAt(const std::string& path) {
  platform::FileStatus status;
  const int err = platform::FileSystem::current()->status(path, true, &status);
  return err == ENOENT || err == ENOTDIR;
}

// Removes what makers of files beside `path` left when their process died part-way: a new file
// and its journal, named after that process.
void removeAbandonedNewFiles(const std::string& path) {
  const auto fs = platform::FileSystem::current();
  const std::string folder = APMParentDirectory(path);
  const std::string prefix =
      path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1) +
      APMSqliteStoreNewFileSuffix;
  std::vector<std::string> names;
  if (fs->listDirectory(folder, &names) != 0) return;
  for (const auto& name : names) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::size_t end = name.find('-', prefix.size());
    const std::string digits = name.substr(prefix.size(), end - prefix.size());
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const long pid = std::stol(digits);
    if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 ||
        errno != ESRCH) {
      continue;
    }
    fs->remove(platform::joinPath(folder, name));
  }
}

}  // namespace

bool APMSqliteStore::openAtPath(platform::ErrorPtr* error, bool* damaged) {
  if (damaged) *damaged = false;
  if (!fileMaker_) return openAndValidateDatabase(error, damaged);
  for (int tries = 0; tries < kOpenAtPathTries; ++tries) {
    if (nothingAt(databasePath_) && !makeFileAtPath(error)) return false;
    clearLastFailureResultCode();
    if (openAndValidateDatabase(error, damaged, false)) return true;
    // Moved away again before the open took it: another process's reset, just now.
    if ((damaged && *damaged) || !nothingAt(databasePath_)) return false;
  }
  setReplacementUnderWayError(error);
  return false;
}

bool APMSqliteStore::makeFileAtPath(platform::ErrorPtr* error) {
  if (!APMCreateDirectory(APMParentDirectory(databasePath_), error)) return false;
  removeAbandonedNewFiles(databasePath_);
  const auto fs = platform::FileSystem::current();
  const std::string made = databasePath_ + APMSqliteStoreNewFileSuffix +
                           std::to_string(::getpid()) + "-" +
                           platform::hexString(platform::randomBytes(6));
  const auto removeMade = [&] {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
      fs->remove(made + suffix);
  };
  bool ready = false;
  int failureCode = 0;
  try {
    ready = fileMaker_(made, error, &failureCode);
  } catch (...) {
    removeMade();
    throw;
  }
  if (!ready) {
    // Its failure is this store's: a lock, a full disk or damage are told apart the same way.
    lastFailureResultCode_ = failureCode;
    removeMade();
    return false;
  }
  const int failure = fs->renameWithoutReplacing(made, databasePath_);
  if (failure == 0) return true;
  removeMade();
  // Another process put its file there meanwhile: that one is opened.
  if (failure == EEXIST) return true;
  APMSetErrorWithMonitorContext(error, 3,
                                "Failed to put the new database file in place: " +
                                    std::string(std::strerror(failure)),
                                monitorContextForDatabaseOperation("put new database in place", 0));
  return false;
}

void APMSqliteStore::closeToReopen() {
  checkSequence();
  closeDatabase();
  awaitingReplacement_ = true;
}

bool APMSqliteStore::checkSequence() const {
  return sequence_.check(__FILE__, __LINE__, "APMSqliteStore");
}

platform::sqlite::Connection* APMSqliteStore::connection() const {
  return connection_ && connection_->isOpen() ? connection_.get() : nullptr;
}

int APMSqliteStore::lastResultCode() const {
  const platform::sqlite::Connection* db = connection();
  return db ? db->errorCode() : 0;
}

bool APMSqliteStore::openAndValidateDatabase(platform::ErrorPtr* error, bool* damaged,
                                             bool create) {
  if (damaged) *damaged = false;
  auto& files = platform::FileManager::defaultManager();
  if (files.fileExists(databasePath_)) {
    if (!files.attributesOfItem(databasePath_, error)) return false;
    if (isImmutable(databasePath_)) {
      if (const int err = clearImmutable(databasePath_); err != 0) {
        if (error) {
          *error =
              platform::fileErrorFromErrno(err, true, databasePath_, "Cannot clear the mark of");
        }
        return false;
      }
    }
  } else if (create && !APMCreateDirectory(APMParentDirectory(databasePath_), error)) {
    return false;
  }

  connection_ = std::make_unique<platform::sqlite::Connection>();
  // The look at the file's data version while the connection is set up need not wait for a
  // lock (not knowing it only counts as a change); the integrity check below does.
  connection_->setBusyWait(0);
  const int flags =
      create ? APMSqliteStoreOpenFlags : APMSqliteStoreOpenFlags & ~platform::sqlite::kOpenCreate;
  if (connection_->open(databasePath_, flags) != kOk) {
    const int code = connection_->errorCode();
    lastFailureResultCode_ = code;
    APMSetErrorWithMonitorContext(
        error, 3,
        "Database operation \"initialize sqlite handle\" failed with sqlite code " +
            std::to_string(code) + " and error message \"" + connection_->errorMessage() + "\"",
        monitorContextForDatabaseOperation("initialize sqlite handle", code));
    closeDatabase();
    return false;
  }

  noteOpenedFile();
  watchConnection();

  platform::ErrorPtr backupError;
  if (!APMExcludeFilePathFromBackup(databasePath_, &backupError)) {
    report(APMLogLevelWarningConsoleAndSample, 34017, "Failed to exclude database file from backup",
           {backupError ? platform::Value(backupError) : platform::Value()});
  }
  // The integrity check meets another connection's lock (someone reading the file with the
  // sqlite3 shell, a backup) like any other statement: it waits for it on the clock, up to the
  // bound, so a short lock held while the engine starts costs a delay and not the start. (A
  // file opened in place of a replaced one while the owner tries without waiting is not waited
  // for either.)
  connection_->setBusyWait(waitsForLocks_ ? APMSqliteStoreMaxBusyWaitSeconds : 0);
  return validateDatabaseWithError(error, damaged);
}

void APMSqliteStore::watchConnection() {
  // A new connection counts its changes from zero and may see another file. (The per-table
  // counts are kept: every generation only grows.)
  ++wholeStoreGeneration_;
  hookedRowChanges_ = 0;
  otherConnectionsDataVersion_.reset();
  if (platform::sqlite::Connection* db = connection()) {
    db->setUpdateHook(&APMSqliteStore::noteRowChange, this);
    db->setRollbackHook(&APMSqliteStore::noteRollback, this);
    db->setCommitHook(&APMSqliteStore::refuseCommitInsideBlock, this);
    noteOtherConnectionsChanges();
  }
}

void APMSqliteStore::noteRowChange(void* store, int, const char* database, const char* table,
                                   long long) {
  auto* self = static_cast<APMSqliteStore*>(store);
  ++self->hookedRowChanges_;
  if (!table || !database || std::strcmp(database, "main") != 0) {
    ++self->wholeStoreGeneration_;
    return;
  }
  for (auto& [name, count] : self->tableRowChanges_) {
    if (name == table) {
      ++count;
      return;
    }
  }
  self->tableRowChanges_.emplace_back(table, 1);
}

void APMSqliteStore::noteRollback(void* store) {
  // Rows deleted or changed in the transaction are back as they were.
  ++static_cast<APMSqliteStore*>(store)->wholeStoreGeneration_;
}

void APMSqliteStore::noteOtherConnectionsChanges() {
  static const std::string kQuery = "PRAGMA data_version";
  Statement* statement = statementFor(kQuery, nullptr);
  std::optional<std::int64_t> version;
  if (statement && statement->step() == kRow) {
    version = statement->columnInt64(0);
  }
  cleanUpStatement(statement, kQuery);
  // Unknown counts as changed.
  if (!version || version != otherConnectionsDataVersion_) ++wholeStoreGeneration_;
  otherConnectionsDataVersion_ = version;
}

std::uint64_t APMSqliteStore::tableGeneration(const std::string& tableName) {
  checkSequence();
  if (const platform::sqlite::Connection* db = connection()) {
    // Rows SQLite changed without telling the hook (a whole table emptied at once, a table
    // without row IDs) show only in its total.
    const std::int64_t total = db->totalChanges();
    if (total != hookedRowChanges_) {
      ++wholeStoreGeneration_;
      hookedRowChanges_ = total;
    }
  }
  std::uint64_t rows = 0;
  for (const auto& [name, count] : tableRowChanges_) {
    if (name == tableName) rows = count;
  }
  return wholeStoreGeneration_ + rows;
}

bool APMSqliteStore::validateDatabaseWithError(platform::ErrorPtr* error, bool* damaged) {
  if (damaged) *damaged = false;
  platform::sqlite::Connection* db = connection();
  if (!APMAssertNotNull(db, error, 2, "Validate database failed. Database not open.")) {
    return false;
  }
  Statement statement;
  int code = db->prepare("PRAGMA integrity_check", statement);
  bool valid = false;
  bool badAnswer = false;
  if (code == kOk) {
    code = statement.step();
    if (code == kRow) {
      const std::optional<std::string_view> text =
          statement.columnCount() == 1 ? statement.columnText(0) : std::nullopt;
      valid = text && text->substr(0, text->find('\0')) == "ok";
      code = db->errorCode();
      if (!valid) {
        // The check lists what it found row by row and stops at a read that fails: a file
        // that cannot be read now (an I/O error, a lock) is not a damaged one.
        int next;
        while ((next = statement.step()) == kRow) {
        }
        if (next != kDone && !isDamageResultCode(next)) {
          code = next;
        } else {
          badAnswer = true;
        }
      }
    } else if (code == kDone) {
      badAnswer = true;  // the check always answers; no answer is no valid database
    }
  }
  statement.finalize();
  if (valid) return true;
  if (damaged) *damaged = badAnswer || isDamageResultCode(code);
  setDatabaseError(error, "validate database", code);
  closeDatabase();
  return false;
}

void APMSqliteStore::finalizeAndClearStatements() {
  statementCache_.clear();
  looseStatements_.clear();
  transactionStatements_.clear();
}

void APMSqliteStore::closeDatabase() {
  transactionOpen_ = false;
  transactionLostCode_ = 0;
  openedFile_.reset();
  awaitingReplacement_ = false;
  if (!connection_) return;
  if (connection_->isOpen()) {
    finalizeAndClearStatements();
    // A statement still alive here was leaked by a caller; SQLite refuses to close over it. The
    // layer's close finalizes it and closes anyway, so the connection is never leaked.
    if (connection_->hasUnfinalizedStatements()) {
      report(APMLogLevelErrorConsoleAndSample, 34018, "Failed to close database. Got error code",
             {platform::Value(static_cast<std::int64_t>(kBusy))});
    }
  }
  connection_->forceClose();
  connection_.reset();
}

// --- Another process's replacement of the file ---

void APMSqliteStore::noteOpenedFile() {
  openedFile_.reset();
  // Looked at after the open: the file at the path now is the one open unless SQLite, which
  // compares it with the open file itself, says it moved meanwhile. Then it stays unknown, and
  // the next look finds the file replaced.
  pathState();
}

APMSqliteStore::PathState APMSqliteStore::pathState() {
  platform::FileStatus status;
  const int err = platform::FileSystem::current()->status(databasePath_, true, &status);
  if (err == ENOENT || err == ENOTDIR) return PathState::Missing;
  // A look that fails otherwise (no permission on the folder for a moment) tells nothing: the
  // connection goes on with the file it has.
  if (err != 0) return PathState::Same;
  if (openedFile_) {
    return openedFile_->device == status.device && openedFile_->inode == status.inode
               ? PathState::Same
               : PathState::Replaced;
  }
  const platform::sqlite::Connection* db = connection();
  const std::optional<bool> moved = db ? db->databaseFileMoved() : std::nullopt;
  if (!moved) return PathState::Same;
  if (*moved) return PathState::Replaced;
  openedFile_ = FileIdentity{status.device, status.inode};
  return PathState::Same;
}

bool APMSqliteStore::useCurrentFile(platform::ErrorPtr* error) {
  // Inside a transaction the file is the one the transaction began on; the owner's set-up of a
  // new file runs on the file just opened.
  if (settingUpReplacement_ || transactionOpen_ || blocksRunning_ > 0 ||
      (writeBatch_ && writeBatch_->begun)) {
    return true;
  }
  if (!awaitingReplacement_) {
    const platform::sqlite::Connection* db = connection();
    // Closed by its owner: the call reports that itself.
    if (!db || !db->autocommit()) return true;
    if (pathState() == PathState::Same) return true;
    // A statement still part-way through its rows (a caller reading inside another read) keeps
    // the connection: the next call opens the new file.
    if (db->hasActiveStatements()) return true;
  }
  return reopenOnReplacedFile(error);
}

bool APMSqliteStore::moveAsideUnderWriteLock(const std::string& target,
                                             const std::function<bool()>& stillToMove, bool* moved,
                                             platform::ErrorPtr* error) {
  checkSequence();
  *moved = false;
  // Not inside a transaction of this connection's own (a write batch's once begun): it would be
  // moved with it.
  if (transactionOpen_ || blocksRunning_ > 0 || (writeBatch_ && writeBatch_->begun)) {
    APMSetError(error, 3, "The database cannot be moved aside inside a transaction");
    return false;
  }
  // The file at the path, the one another process put there included.
  if (!useCurrentFile(error) || !connection()) return false;
  // Only tried: another connection's lock (a process stopped inside its write, say) must not
  // hold the queue this runs on; the caller tries again later.
  const double busyWait = connection()->busyWait();
  connection()->setBusyWait(0);
  const bool begun = beginTransactionWithError(error);
  if (platform::sqlite::Connection* db = connection()) db->setBusyWait(busyWait);
  if (!begun) return false;
  bool done = true;
  // Held now: the path still names the file this lock is on, or another process moved it
  // meanwhile (then it was moved already, and this connection is on the old file).
  if (pathState() == PathState::Same && stillToMove()) {
    const int failure =
        platform::FileSystem::current()->renameWithoutReplacing(databasePath_, target);
    if (failure == 0) {
      *moved = true;
    } else {
      done = false;
      APMSetError(error, 3,
                  "Failed to move the database aside: " + std::string(std::strerror(failure)));
    }
  }
  if (!rollbackTransaction())
    report(APMLogLevelErrorConsoleAndSample, 34011, "Failed to rollback transaction");
  // The next call opens the file at the path, made anew while there is none.
  if (*moved) closeToReopen();
  return done;
}

void APMSqliteStore::setReplacementUnderWayError(platform::ErrorPtr* error) {
  lastFailureResultCode_ = kBusy;
  APMSetErrorWithMonitorContext(
      error, 3,
      "Database operation \"open replaced database\" failed with sqlite code " +
          std::to_string(kBusy) +
          " and error message \"the database file is being replaced by another process\"",
      monitorContextForDatabaseOperation("open replaced database", kBusy));
}

bool APMSqliteStore::reopenOnReplacedFile(platform::ErrorPtr* error) {
  // The old connection goes first: SQLite's close sees its file moved and leaves the path and
  // what lies beside it (the new file's journal) alone. Nothing of it is worth keeping: what it
  // would read or write is in a file no one sees any more.
  closeDatabase();
  const auto fail = [this] {
    closeToReopen();
    return false;
  };
  // Without a maker: removed and not made anew yet, the other process is part-way through its
  // replacement. Nothing is created here; the call fails as if the file were locked, and the
  // next one, moments later, finds the new file. (With one, the file is made beside the path.)
  const auto replacementUnderWay = [&] {
    setReplacementUnderWayError(error);
    return fail();
  };
  if (!fileMaker_ && pathState() == PathState::Missing) return replacementUnderWay();
  bool damaged = false;
  if (!(fileMaker_ ? openAtPath(error, &damaged)
                   : openAndValidateDatabase(error, &damaged, false))) {
    if (!fileMaker_ && pathState() == PathState::Missing) return replacementUnderWay();
    if (!damaged) return fail();
    // A damaged file in place of the old one is given up as at a start; the path is free then
    // because this store moved the file away, and a new database is made there.
    if (!closeAndSetAsideDamagedDatabase()) return fail();
    clearLastFailureResultCode();
    if (!openAtPath(error)) return fail();
  }
  if (replacementSetUp_) {
    // The set-up commits on its own, outside a write batch whose transaction has not begun.
    std::optional<WriteBatch> batch = std::exchange(writeBatch_, std::nullopt);
    settingUpReplacement_ = true;
    bool setUp = false;
    try {
      setUp = replacementSetUp_(error);
    } catch (...) {
      settingUpReplacement_ = false;
      writeBatch_ = batch;
      fail();
      throw;
    }
    settingUpReplacement_ = false;
    writeBatch_ = batch;
    if (!setUp) return fail();
  }
  ++replacements_;
  return true;
}

void APMSqliteStore::abandonTransactionOnReplacedFile() {
  if (!transactionOpen_) return;
  const platform::sqlite::Connection* db = connection();
  if (db && !db->autocommit()) runTransactionStatement("ROLLBACK");
  transactionLostCode_ = kReadOnlyDbMoved;
  noteTransactionLost();
}

void APMSqliteStore::setMovedError(platform::ErrorPtr* error, const std::string& operation) {
  lastFailureResultCode_ = kReadOnlyDbMoved;
  movedRefusal_ = true;
  APMSetErrorWithMonitorContext(
      error, 3,
      "Database operation \"" + operation + "\" failed with sqlite code " +
          std::to_string(kReadOnlyDbMoved) +
          " and error message \"the database file was replaced by another process\"",
      monitorContextForDatabaseOperation(operation, kReadOnlyDbMoved));
}

bool APMSqliteStore::closeAndDeleteDatabase() {
  closeDatabase();
  auto& files = platform::FileManager::defaultManager();
  if (files.fileExists(databasePath_)) {
    clearImmutable(databasePath_);
    platform::ErrorPtr removeError;
    if (!files.removeItem(databasePath_, &removeError)) {
      report(APMLogLevelErrorConsoleAndSample, 34019, "Failed to delete database. Error",
             {removeError ? platform::Value(removeError) : platform::Value()});
      return false;
    }
  }
  // A journal left beside a deleted file would be played back into the new one.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string companion = databasePath_ + suffix;
    if (files.fileExists(companion)) files.removeItem(companion);
  }
  return true;
}

bool APMSqliteStore::closeAndSetAsideDamagedDatabase() {
  closeDatabase();
  auto& files = platform::FileManager::defaultManager();
  // A journal left beside the path would be played back into the new file: it goes with the
  // damaged one.
  static const std::vector<std::string> kCompanions = {"-journal", "-wal", "-shm"};
  if (files.fileExists(databasePath_)) clearImmutable(databasePath_);
  // Looked at after the close and the mark's removal, which are ours: only another process's
  // file put in its place since then is left where it is.
  platform::FileStatus read;
  platform::FileSystem::current()->status(databasePath_, true, &read);
  // The same keeping aside as the state files': the first free copy name, never over an older
  // copy, so each damage keeps its own.
  const auto aside =
      platform::setAsideDamagedFile(databasePath_, "not a valid database", read, kCompanions);
  if (!aside) {
    // Gone meanwhile: nothing to keep, but a journal of it must not meet the new file.
    for (const std::string& suffix : kCompanions) {
      const std::string companion = databasePath_ + suffix;
      if (files.fileExists(companion)) files.removeItem(companion);
    }
    return true;
  }
  // Another process's file in its place is opened and checked as any other.
  if (aside->replacedMeanwhile) return true;
  if (!aside->keptAside) {
    report(APMLogLevelErrorConsoleAndSample, 34019, "Failed to delete database. Error",
           {aside->error ? platform::Value(aside->error) : platform::Value()});
    return false;
  }
  report(APMLogLevelErrorConsoleAndSample, 34023,
         "Database file is damaged and is replaced by an empty one; what it stored is lost. "
         "File, damaged copy kept at",
         {platform::Value(databasePath_), platform::Value(aside->asidePath)});
  return true;
}

std::optional<std::string> APMSqliteStore::lastErrorMessage() {
  const platform::sqlite::Connection* db = connection();
  if (!db) {
    report(APMLogLevelErrorConsoleAndSample, 34022,
           "Failed to get last error message. Database not open");
    return std::nullopt;
  }
  return db->errorMessage();
}

std::string
APMSqliteStore::errorDescriptionForDatabaseOperation(const std::string& operation,
                                                     std::optional<int> resultCode) const {
  const platform::sqlite::Connection* db = connection();
  if (!db) return {};
  const int code = resultCode.value_or(db->errorCode());
  // The connection's message belongs to its last result; a failure SQLite did not record (a
  // value of a kind that cannot be bound) gets the generic text of its code.
  const char* generic = platform::sqlite::errorString(code);
  // SQLite's words for a write into a file another process moved away are those of a read-only
  // database; what happened is the replacement.
  const std::string message = code == kReadOnlyDbMoved  ? "the database file was replaced by "
                                                          "another process"
                              : db->errorCode() == code ? db->errorMessage()
                                                        : std::string(generic ? generic : "");
  return "Database operation \"" + operation + "\" failed with sqlite code " +
         std::to_string(code) + " and error message \"" + message + "\"";
}

std::string
APMSqliteStore::monitorContextForDatabaseOperation(const std::string& operation,
                                                   std::optional<int> resultCode) const {
  const int code = resultCode.value_or(lastResultCode());
  const bool writable = ::access(databasePath_.c_str(), W_OK) == 0;
  return (operation.empty() ? std::string("Unknown operation") : operation) + "," +
         std::to_string(code) + "," + (writable ? "A" : "NA");
}

void APMSqliteStore::setDatabaseError(platform::ErrorPtr* error, const std::string& operation,
                                      std::optional<int> resultCode) {
  int code = resultCode.value_or(lastResultCode());
  // A write into a file another process removed or replaced: SQLite tells it only in the
  // extended code, which the transaction needs to run again on the new file.
  if (const platform::sqlite::Connection* db = connection();
      db && platform::sqlite::primaryCode(code) == kReadOnly &&
      db->extendedErrorCode() == kReadOnlyDbMoved) {
    code = kReadOnlyDbMoved;
  }
  if (code == kReadOnlyDbMoved) movedRefusal_ = true;
  lastFailureResultCode_ = code;
  // After some failures (a full disk, an I/O error, no memory) SQLite rolls the whole
  // transaction back by itself. The first failure after which the store's transaction is gone
  // is what cost it; later ones of the same block follow from it.
  if (transactionOpen_ && transactionLostCode_ == 0) {
    const platform::sqlite::Connection* db = connection();
    if (db && db->autocommit()) transactionLostCode_ = code;
  }
  APMSetErrorWithMonitorContext(error, 3, errorDescriptionForDatabaseOperation(operation, code),
                                monitorContextForDatabaseOperation(operation, code));
}

Statement APMSqliteStore::prepareSQL(const std::string& sql, platform::ErrorPtr* error) {
  if (!APMAssertNotZero(sql.size(), error, 1, "Received empty SQL string to prepare")) {
    return {};
  }
  platform::sqlite::Connection* db = connection();
  if (!APMAssertNotNull(db, error, 2, "Prepare SQL failed. Database not open.")) return {};
  Statement statement;
  std::size_t consumed = 0;
  const int code = db->prepare(sql, statement, &consumed);
  if (code != kOk) {
    setDatabaseError(error, "prepare statement", code);
    return {};
  }
  if (consumed != sql.size()) {
    APMSetError(error, 1, "Query contained more than one SQL statement.");
    return {};
  }
  // Only white space or a comment: SQLite prepares nothing.
  if (!APMAssertNotNull(statement ? &statement : nullptr, error, 1,
                        "Received empty SQL string to prepare")) {
    return {};
  }
  return statement;
}

bool APMSqliteStore::executeSQLStatement(Statement statement, platform::ErrorPtr* error) {
  if (!APMAssertNotNull(statement ? &statement : nullptr, error, 1,
                        "Execute SQL statement failed. Statement is NULL.")) {
    return false;
  }
  if (!APMAssertNotNull(connection(), error, 2,
                        "Execute SQL statement failed. Database not open.")) {
    return false;
  }
  const int code = statement.step();
  statement.finalize();
  if (code != kDone) {
    setDatabaseError(error, "execute statement", code);
    return false;
  }
  return true;
}

bool APMSqliteStore::executeSQL(const std::string& sql, platform::ErrorPtr* error) {
  checkSequence();
  if (!useCurrentFile(error)) return false;
  if (!APMAssertNotZero(sql.size(), error, 1, "Received empty SQL string to execute")) return false;
  if (!APMAssertNotNull(connection(), error, 2, "Execute SQL failed. Database not open.")) {
    return false;
  }
  Statement statement = prepareSQL(sql, error);
  if (!statement) return false;
  // Any statement may come here (a schema change, a savepoint rolled back): every table counts
  // as changed.
  const bool done = executeSQLStatement(std::move(statement), error);
  ++wholeStoreGeneration_;
  return done;
}

bool APMSqliteStore::executeSQL(const std::string& sql, const platform::ValueList& parameterValues,
                                platform::ErrorPtr* error) {
  checkSequence();
  if (!useCurrentFile(error)) return false;
  if (!APMAssertNotZero(sql.size(), error, 1, "Received empty SQL string to execute") ||
      !APMAssertNotNull(connection(), error, 2, "Execute SQL failed. Database not open.")) {
    return false;
  }
  ScopedStatement statement(*this, statementFor(sql, parameterValues, error), sql);
  if (!statement.get()) return false;
  const int code = statement.get()->step();
  if (code != kDone) {
    setDatabaseError(error, "execute statement", code);
    return false;
  }
  return true;
}

bool APMSqliteStore::executeSQLBinding(const std::string& sql,
                                       const std::function<int(Statement&)>& bind,
                                       platform::ErrorPtr* error) {
  checkSequence();
  if (!useCurrentFile(error)) return false;
  if (!APMAssertNotZero(sql.size(), error, 1, "Received empty SQL string to execute") ||
      !APMAssertNotNull(connection(), error, 2, "Execute SQL failed. Database not open.") ||
      !APMAssertTrue(static_cast<bool>(bind), error, 1, "Received no values to bind")) {
    return false;
  }
  Statement* statement = statementCache_.find(sql);
  if (statement) {
    statement->clearBindings();
  } else {
    Statement prepared = prepareSQL(sql, error);
    if (!prepared) return false;
    // Kept by the same rule as the statements of statementForQuery.
    statement = sql.find('?') != std::string::npos || !containsWhere(sql)
                    ? statementCache_.insert(sql, std::move(prepared))
                    : adoptStatement(std::move(prepared));
  }
  const int bound = bind(*statement);
  int code = kDone;
  if (bound != kOk) {
    setDatabaseError(error, "bind values", bound);
  } else {
    code = statement->step();
    if (code != kDone) setDatabaseError(error, "execute statement", code);
  }
  cleanUpStatement(statement, sql);
  return bound == kOk && code == kDone;
}

Statement* APMSqliteStore::statementForQuery(const std::string& query, platform::ErrorPtr* error) {
  return statementForQuery(query, {}, error);
}

Statement* APMSqliteStore::statementForQuery(const std::string& query,
                                             const platform::ValueList& parameterValues,
                                             platform::ErrorPtr* error) {
  if (!useCurrentFile(error)) return nullptr;
  return statementFor(query, parameterValues, error);
}

Statement* APMSqliteStore::statementFor(const std::string& query, platform::ErrorPtr* error) {
  return statementFor(query, {}, error);
}

Statement* APMSqliteStore::statementFor(const std::string& query,
                                        const platform::ValueList& parameterValues,
                                        platform::ErrorPtr* error) {
  const bool hasParameters = query.find('?') != std::string::npos;
  Statement* statement = statementCache_.find(query);
  if (!statement) {
    if (!APMAssertNotNull(connection(), error, 2,
                          "Statement for query failed. Database not open.")) {
      return nullptr;
    }
    if (hasParameters &&
        !APMAssertNotZero(parameterValues.size(), error, 1, "Received empty parameters")) {
      return nullptr;
    }
    Statement prepared = prepareSQL(query, error);
    if (!prepared) return nullptr;
    // Conditions written inline differ from use to use; those statements are not kept.
    statement = hasParameters || !containsWhere(query)
                    ? statementCache_.insert(query, std::move(prepared))
                    : adoptStatement(std::move(prepared));
  }
  if (!parameterValues.empty() && !bindValues(parameterValues, statement, error)) {
    cleanUpStatement(statement, query);
    return nullptr;
  }
  return statement;
}

void APMSqliteStore::cleanUpStatement(Statement* statement, const std::string& forQuery) {
  if (!statement) return;
  const Statement* cached = statementCache_.find(forQuery);
  if (!cached) {
    finalizeLooseStatement(statement);
    return;
  }
  if (cached != statement) {
    report(APMLogLevelWarningSampleOnly, 34016, "Statement is not the same one in the cache");
    // Not the cache's: nobody else will finalize it, and left open it would keep the
    // connection from closing.
    finalizeLooseStatement(statement);
    return;
  }
  platform::sqlite::StatementCache::release(*statement);
}

Statement* APMSqliteStore::adoptStatement(Statement statement) {
  if (!statement) return nullptr;
  looseStatements_.push_front(std::move(statement));
  return &looseStatements_.front();
}

void APMSqliteStore::finalizeLooseStatement(Statement* statement) {
  // Few at a time: the statements of the calls running now. One the store does not hold belongs
  // to a caller; it is finalized all the same, and its holder is left with none.
  if (looseStatements_.remove_if(
          [statement](const Statement& loose) { return &loose == statement; }) == 0) {
    statement->finalize();
  }
}

bool APMSqliteStore::bindValues(const platform::ValueList& values, Statement* toStatement,
                                platform::ErrorPtr* error) {
  if (!APMAssertNotNull(toStatement, error, 1, "Failed to bind to NULL statement")) return false;
  toStatement->clearBindings();
  bool bound = true;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int code = bindValue(values[i], toStatement, static_cast<int>(i) + 1, Binding::Copied);
    if (code != kOk) {
      setDatabaseError(error, "bind values", code);
      bound = false;
    }
  }
  return bound;
}

std::optional<platform::Value> APMSqliteStore::valueAtColumn(int column,
                                                             const Statement* forStatement) {
  return forStatement->columnValue(column);
}

// --- Records ---

namespace {

// The cached statement for a text built here, prepared and cached on first use.
Statement* cachedStatement(APMSqliteStore& store, platform::sqlite::StatementCache& cache,
                           const std::string& sql, platform::ErrorPtr* error) {
  if (Statement* found = cache.find(sql)) return found;
  Statement statement = store.prepareSQL(sql, error);
  if (!statement) return nullptr;
  return cache.insert(sql, std::move(statement));
}

}  // namespace

bool APMSqliteStore::upsertRecord(const APMSqliteRecord& record, const std::string& tableName,
                                  platform::ErrorPtr* error) {
  checkSequence();
  if (!useCurrentFile(error)) return false;
  if (!APMAssertNotZero(record.size(), error, 1, "Received empty record for upsert") ||
      !APMAssertNotZero(tableName.size(), error, 1, "Received empty table name for upsert") ||
      !APMAssertNotNull(connection(), error, 2, "Upsert record failed. Database not open.")) {
    return false;
  }
  std::string sql = "INSERT OR REPLACE INTO " + tableName + " (";
  for (const auto& [column, value] : record) {
    if (!column.isString() || !isBindableKind(value)) {
      report(APMLogLevelWarningConsoleAndSample, 34020, "Record has value of unexpected type");
      return false;
    }
    sql += column.asString();
    sql += ", ";
  }
  sql.resize(sql.size() - 2);
  sql += ") VALUES (";
  for (std::size_t i = 0; i < record.size(); ++i)
    sql += i ? ", ?" : "?";
  sql += ");";
  ScopedStatement statement(*this, cachedStatement(*this, statementCache_, sql, error), sql);
  if (!statement.get()) return false;
  // The record outlives the statement's use (the scope resets it), so nothing is copied.
  statement.get()->clearBindings();
  int position = 0;
  for (const auto& entry : record) {
    const int code = bindValue(entry.second, statement.get(), ++position, Binding::Borrowed);
    if (code != kOk) {
      setDatabaseError(error, "bind values", code);
      return false;
    }
  }
  const int code = statement.get()->step();
  if (code != kDone) {
    setDatabaseError(error, "execute statement", code);
    return false;
  }
  return true;
}

bool APMSqliteStore::updateRecord(const APMSqliteRecord& record, const std::string& tableName,
                                  const std::string& columnName, const platform::Value& columnValue,
                                  platform::ErrorPtr* error) {
  checkSequence();
  if (!useCurrentFile(error)) return false;
  if (!APMAssertNotZero(record.size(), error, 1, "Empty record for update") ||
      !APMAssertNotZero(tableName.size(), error, 1, "Empty table name for update") ||
      !APMAssertNotZero(columnName.size(), error, 1, "Empty column name for update") ||
      !APMAssertNotNil(columnValue, error, 1, "Nil column value for update") ||
      !APMAssertNotNull(connection(), error, 2, "Update record failed. Database not open.")) {
    return false;
  }
  std::string assignments;
  platform::ValueList values;
  for (const auto& [column, value] : record) {
    if (!column.isString() || !isBindableKind(value)) {
      report(APMLogLevelWarningConsoleAndSample, 34021,
             "Record has value of unexpected type (update)");
      APMSetError(error, 1, "Failed to bind parameter of unexpected type to update statement");
      return false;
    }
    assignments += column.asString() + "=?,";
    values.push_back(value);
  }
  assignments.pop_back();
  values.push_back(columnValue);
  const std::string sql =
      "UPDATE " + tableName + " SET " + assignments + " WHERE " + columnName + "=?";
  ScopedStatement statement(*this, cachedStatement(*this, statementCache_, sql, error), sql);
  if (!statement.get() || !bindValues(values, statement.get(), error)) return false;
  const int code = statement.get()->step();
  if (code != kDone) {
    setDatabaseError(error, "execute statement", code);
    return false;
  }
  return true;
}

bool APMSqliteStore::updateAllRecordsInTableWithName(const std::string& tableName,
                                                     const std::string& columnName,
                                                     const platform::Value& columnValue,
                                                     platform::ErrorPtr* error) {
  checkSequence();
  if (!useCurrentFile(error)) return false;
  if (!APMAssertNotZero(tableName.size(), error, 1, "Empty table name for update") ||
      !APMAssertNotZero(columnName.size(), error, 1, "Empty column name for update") ||
      !APMAssertNotNil(columnValue, error, 1, "Nil column value for update") ||
      !APMAssertNotNull(connection(), error, 2, "Update record failed. Database not open.")) {
    return false;
  }
  const std::string sql = "UPDATE " + tableName + " SET " + columnName + "=?";
  const platform::ValueList parameters{columnValue};
  ScopedStatement statement(*this, statementFor(sql, parameters, error), sql);
  if (!statement.get()) return false;
  const int code = statement.get()->step();
  if (code != kDone) {
    setDatabaseError(error, "update all records value", code);
    return false;
  }
  return true;
}

bool APMSqliteStore::increaseColumn(const std::string& column, std::int64_t byValue,
                                    const std::string& table, const std::string& condition,
                                    const platform::ValueList& parameterValues,
                                    platform::ErrorPtr* error) {
  checkSequence();
  if (!useCurrentFile(error)) return false;
  if (!APMAssertNotZero(table.size(), error, 1, "Empty table name for increase column") ||
      !APMAssertNotZero(column.size(), error, 1, "Empty column name for increase column") ||
      !APMAssertNotZero(condition.size(), error, 1, "Empty condition for increase column") ||
      !APMAssertNotNull(connection(), error, 2, "Increase column failed. Database not open.")) {
    return false;
  }
  const auto info = columnInfoForTableWithName(table, error);
  if (!info) return false;
  const auto found = info->find(column);
  if (!APMAssertTrue(found != info->end(), error, 1, "Invalid column or table name")) return false;
  std::string type = found->second;
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (!APMAssertTrue(type == "INTEGER", error, 1, "Column type is not integer.")) return false;
  const std::string sql = "UPDATE " + table + " SET " + column + " = " + column + " + " +
                          std::to_string(byValue) + " WHERE " + condition;
  ScopedStatement statement(*this, statementFor(sql, parameterValues, error), sql);
  if (!statement.get()) return false;
  const int code = statement.get()->step();
  if (code != kDone) {
    setDatabaseError(error, "increase records value", code);
    return false;
  }
  return true;
}

bool APMSqliteStore::deleteRecordFromTableWithName(const std::string& tableName,
                                                   const std::string& columnName,
                                                   const platform::Value& columnValue,
                                                   platform::ErrorPtr* error) {
  checkSequence();
  if (!useCurrentFile(error)) return false;
  if (!APMAssertNotZero(tableName.size(), error, 1,
                        "Received empty table name for delete record") ||
      !APMAssertNotZero(columnName.size(), error, 1, "Received empty column for delete record") ||
      !APMAssertNotNil(columnValue, error, 1, "Received nil value for delete record") ||
      !APMAssertNotNull(connection(), error, 2, "Delete record failed. Database not open.")) {
    return false;
  }
  const std::string sql = "DELETE FROM " + tableName + " WHERE " + columnName + "=?";
  const platform::ValueList parameters{columnValue};
  ScopedStatement statement(*this, adoptStatement(prepareSQL(sql, error)), sql);
  if (!statement.get() || !bindValues(parameters, statement.get(), error)) return false;
  const int code = statement.get()->step();
  if (code != kDone) {
    setDatabaseError(error, "delete record", code);
    return false;
  }
  return true;
}

std::optional<std::int64_t> APMSqliteStore::deleteRecordsFromTableWithName(
    const std::string& tableName, const std::string& condition,
    const platform::ValueList& parameterValues, platform::ErrorPtr* error) {
  checkSequence();
  if (!useCurrentFile(error)) return std::nullopt;
  if (!APMAssertNotZero(tableName.size(), error, 1,
                        "Received empty table name for delete record") ||
      !APMAssertNotZero(condition.size(), error, 1, "Received empty condition for delete record") ||
      !APMAssertNotNull(connection(), error, 2,
                        "Delete records with condition failed. Database not open.")) {
    return std::nullopt;
  }
  const std::string sql = "DELETE FROM " + tableName + " WHERE " + condition;
  ScopedStatement statement(*this, statementFor(sql, parameterValues, error), sql);
  if (!statement.get()) return std::nullopt;
  const int code = statement.get()->step();
  if (code != kDone) {
    setDatabaseError(error, "delete records with condition", code);
    return std::nullopt;
  }
  return static_cast<std::int64_t>(connection()->changes());
}

bool APMSqliteStore::deleteAllRecordsFromTableWithName(const std::string& tableName,
                                                       platform::ErrorPtr* error) {
  checkSequence();
  if (!useCurrentFile(error)) return false;
  if (!APMAssertNotZero(tableName.size(), error, 1,
                        "Received empty table name for delete all records") ||
      !APMAssertNotNull(connection(), error, 2, "Delete all records failed. Database not open.")) {
    return false;
  }
  const std::string sql = "DELETE FROM " + tableName;
  ScopedStatement statement(*this, statementFor(sql, error), sql);
  if (!statement.get()) return false;
  const int code = statement.get()->step();
  if (code != kDone) {
    setDatabaseError(error, "delete all records", code);
    return false;
  }
  return true;
}

bool APMSqliteStore::canQueryRecords(const std::string& query, bool hasFilter,
                                     platform::ErrorPtr* error) {
  checkSequence();
  return useCurrentFile(error) &&
         APMAssertNotZero(query.size(), error, 1, "Received empty query for records for query") &&
         APMAssertTrue(hasFilter, error, 1, "Received empty filter for selecting records") &&
         APMAssertNotNull(connection(), error, 2, "Query records failed. Database not open.") &&
         APMAssertTrue(startsWithSelect(query), error, 1, "Received invalid select query");
}

std::optional<std::vector<APMSqliteRecord>>
APMSqliteStore::recordsForQuery(const std::string& query,
                                const platform::ValueList& parameterValues,
                                platform::ErrorPtr* error) {
  return recordsForQuery(query, parameterValues, error,
                         [](std::uint32_t, const APMSqliteRecord&) { return true; });
}

std::optional<std::vector<APMSqliteRecord>>
APMSqliteStore::recordsForQuery(const std::string& query,
                                const platform::ValueList& parameterValues,
                                platform::ErrorPtr* error, const RowFilter& withFilter) {
  if (!canQueryRecords(query, static_cast<bool>(withFilter), error)) return std::nullopt;
  ScopedStatement statement(*this, statementFor(query, parameterValues, error), query);
  if (!statement.get()) return std::nullopt;
  std::vector<APMSqliteRecord> rows;
  std::uint32_t index = 0;
  bool stoppedByFilter = false;
  int code = statement.get()->step();
  const int columns = statement.get()->columnCount();
  // Rows are built key by key, with the reports of a column without a name or a value. Once the
  // first row came complete (every column named, once, and with a value), its keys give the
  // layout of the rest: a later complete row is laid out in that order directly.
  std::vector<std::pair<platform::Value, int>> layout;
  bool firstComplete = false;
  std::vector<std::optional<platform::Value>> values(static_cast<std::size_t>(columns));
  while (code == kRow) {
    bool complete = true;
    for (int column = 0; column < columns; ++column) {
      auto& value = values[static_cast<std::size_t>(column)];
      value = valueAtColumn(column, statement.get());
      complete = complete && value.has_value();
    }
    if (index == 1 && firstComplete) {
      // The first row's keys ascend; each names the column it came from.
      const APMSqliteRecord& first = rows.front();
      layout.reserve(first.size());
      for (const auto& entry : first)
        layout.emplace_back(entry.first, -1);
      for (int column = 0; column < columns; ++column) {
        const char* name = statement.get()->columnName(column);
        const auto at = name ? std::lower_bound(layout.begin(), layout.end(), platform::Value(name),
                                                [](const auto& entry, const platform::Value& key) {
                                                  return entry.first < key;
                                                })
                             : layout.end();
        if (at == layout.end() || at->second >= 0 || !(at->first == platform::Value(name))) {
          layout.clear();
          break;
        }
        at->second = column;
      }
    }
    APMSqliteRecord row;
    if (complete && !layout.empty()) {
      APMSqliteRecord::container_type entries;
      entries.reserve(layout.size());
      for (const auto& [key, column] : layout) {
        entries.emplace_back(key, std::move(*values[static_cast<std::size_t>(column)]));
      }
      row = APMSqliteRecord::fromEntries(std::move(entries));
    } else {
      const bool named = addColumnsKeyByKey(statement.get(), values, row);
      if (index == 0) {
        firstComplete = complete && named && row.size() == static_cast<std::size_t>(columns);
      }
    }
    if (!withFilter(index++, row)) {
      stoppedByFilter = true;
      break;
    }
    rows.push_back(std::move(row));
    code = statement.get()->step();
  }
  // A step that fails part-way would hand back a shortened result as if it were whole.
  if (!stoppedByFilter && code != kDone) {
    setDatabaseError(error, "query records", code);
    return std::nullopt;
  }
  if (index > 0 && rows.empty()) {
    report(APMLogLevelWarningConsoleAndSample, 34005,
           "Database contains records that were all filtered out");
  }
  return rows;
}

std::optional<std::size_t> APMSqliteStore::stepRowsForQuery(
    const std::string& query, const platform::ValueList& parameterValues, platform::ErrorPtr* error,
    const std::function<bool(Statement&)>& accept) {
  if (!canQueryRecords(query, static_cast<bool>(accept), error)) return std::nullopt;
  ScopedStatement statement(*this, statementFor(query, parameterValues, error), query);
  if (!statement.get()) return std::nullopt;
  std::size_t seen = 0;
  std::size_t accepted = 0;
  bool stoppedByFilter = false;
  int code = statement.get()->step();
  while (code == kRow) {
    ++seen;
    if (!accept(*statement.get())) {
      stoppedByFilter = true;
      break;
    }
    ++accepted;
    code = statement.get()->step();
  }
  if (!stoppedByFilter && code != kDone) {
    setDatabaseError(error, "query records", code);
    return std::nullopt;
  }
  if (seen > 0 && accepted == 0) {
    report(APMLogLevelWarningConsoleAndSample, 34005,
           "Database contains records that were all filtered out");
  }
  return accepted;
}

APMSqliteRecord APMSqliteStore::recordAtCurrentRow(Statement& statement) {
  APMSqliteRecord row;
  const int columns = statement.columnCount();
  std::vector<std::optional<platform::Value>> values(static_cast<std::size_t>(columns));
  for (int column = 0; column < columns; ++column)
    values[static_cast<std::size_t>(column)] = valueAtColumn(column, &statement);
  addColumnsKeyByKey(&statement, values, row);
  return row;
}

bool APMSqliteStore::addColumnsKeyByKey(const Statement* statement,
                                        std::vector<std::optional<platform::Value>>& values,
                                        APMSqliteRecord& row) {
  bool named = true;
  for (int column = 0; column < static_cast<int>(values.size()); ++column) {
    const char* name = statement->columnName(column);
    if (!name) {
      named = false;
      report(APMLogLevelWarningConsoleAndSample, 34003, "Failed to get column name");
      continue;
    }
    auto& value = values[static_cast<std::size_t>(column)];
    if (!value) {
      report(APMLogLevelWarningConsoleAndSample, 34004, "Value is nil for column",
             {platform::Value(name)});
      continue;
    }
    row[platform::Value(name)] = std::move(*value);
  }
  return named;
}

std::optional<platform::Value>
APMSqliteStore::numberForQuery(const std::string& query, const platform::ValueList& parameterValues,
                               platform::ErrorPtr* error) {
  checkSequence();
  if (!useCurrentFile(error)) return std::nullopt;
  if (!APMAssertNotZero(query.size(), error, 1, "Received empty query to get numeric result") ||
      !APMAssertNotNull(connection(), error, 2,
                        "Query numeric result failed. Database not open.")) {
    return std::nullopt;
  }
  ScopedStatement statement(*this, statementFor(query, parameterValues, error), query);
  if (!statement.get()) return std::nullopt;
  const int code = statement.get()->step();
  if (code != kRow) {
    setDatabaseError(error, "query numeric result", code);
    return std::nullopt;
  }
  auto value = valueAtColumn(0, statement.get());
  if (!value || value->isNull()) return std::nullopt;
  if (!APMAssertTrue(value->isNumber(), error, 1, "Found result that was not numeric")) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::int64_t> APMSqliteStore::rowCountForTableWithName(const std::string& tableName,
                                                                     platform::ErrorPtr* error) {
  return rowCountForTableWithName(tableName, std::string(), platform::Value(), error);
}

std::optional<std::int64_t> APMSqliteStore::rowCountForTableWithName(
    const std::string& tableName, const std::string& columnName, const platform::Value& columnValue,
    platform::ErrorPtr* error) {
  checkSequence();
  if (!useCurrentFile(error)) return std::nullopt;
  if (!APMAssertNotZero(tableName.size(), error, 1, "Received empty table name for row count") ||
      !APMAssertNotNull(connection(), error, 2, "Row count failed. Database not open.")) {
    return std::nullopt;
  }
  std::string sql = "SELECT count(1) FROM " + tableName;
  platform::ValueList parameters;
  if (!columnName.empty() && !columnValue.isNull()) {
    sql += " WHERE " + columnName + "=?";
    parameters.push_back(columnValue);
  }
  const auto number = numberForQuery(sql, parameters, error);
  if (!number) return std::nullopt;
  return number->isInt() ? number->asInt() : static_cast<std::int64_t>(number->asDouble());
}

std::optional<bool> APMSqliteStore::tableExists(const std::string& tableName,
                                                platform::ErrorPtr* error) {
  checkSequence();
  if (!useCurrentFile(error)) return std::nullopt;
  if (!APMAssertNotZero(tableName.size(), error, 1, "Received empty table name for table exists") ||
      !APMAssertNotNull(connection(), error, 2, "Table exists failed. Database not open.")) {
    return std::nullopt;
  }
  const std::string sql = "SELECT name FROM sqlite_master WHERE type='table' AND name=?";
  const platform::ValueList parameters{platform::Value(tableName)};
  ScopedStatement statement(*this, adoptStatement(prepareSQL(sql, error)), sql);
  if (!statement.get() || !bindValues(parameters, statement.get(), error)) return std::nullopt;
  const int code = statement.get()->step();
  if (code == kRow) return true;
  if (code == kDone) return false;
  // A failed read is no answer: taking it for "missing" would try to create the table.
  setDatabaseError(error, "table exists", code);
  return std::nullopt;
}

namespace {

// Steps "PRAGMA table_info" and hands each row to `row`; false (and the code) when a step fails.
template <class RowFunction>
bool readTableInfo(Statement* statement, int* failure, RowFunction row) {
  int code;
  while ((code = statement->step()) == kRow)
    row(statement);
  *failure = code;
  return code == kDone;
}

std::string columnText(Statement* statement, int column) {
  const auto text = statement->columnText(column);
  // Up to the first NUL, as a C string would be read.
  return text ? std::string(text->substr(0, text->find('\0'))) : std::string();
}

}  // namespace

std::optional<std::vector<std::string>>
APMSqliteStore::columnsForTableWithName(const std::string& tableName, platform::ErrorPtr* error) {
  checkSequence();
  if (!useCurrentFile(error)) return std::nullopt;
  if (!APMAssertNotZero(tableName.size(), error, 1, "Received empty table name for get columns") ||
      !APMAssertNotNull(connection(), error, 2, "Get table columns failed. Database not open.")) {
    return std::nullopt;
  }
  const std::string sql = "PRAGMA table_info(" + tableName + ")";
  ScopedStatement statement(*this, statementFor(sql, error), sql);
  if (!statement.get()) return std::nullopt;
  std::vector<std::string> names;
  int failure = 0;
  if (!readTableInfo(statement.get(), &failure, [&](Statement* st) {
        std::string name = columnText(st, 1);
        if (!name.empty()) names.push_back(std::move(name));
      })) {
    setDatabaseError(error, "table info", failure);
    return std::nullopt;
  }
  return names;
}

std::optional<std::map<std::string, std::string>>
APMSqliteStore::columnInfoForTableWithName(const std::string& tableName,
                                           platform::ErrorPtr* error) {
  checkSequence();
  if (!useCurrentFile(error)) return std::nullopt;
  if (!APMAssertNotZero(tableName.size(), error, 1, "Received empty table name for column info") ||
      !APMAssertNotNull(connection(), error, 2,
                        "Get table column info failed. Database not open.")) {
    return std::nullopt;
  }
  const std::string sql = "PRAGMA table_info(" + tableName + ")";
  ScopedStatement statement(*this, statementFor(sql, error), sql);
  if (!statement.get()) return std::nullopt;
  std::map<std::string, std::string> info;
  int failure = 0;
  if (!readTableInfo(statement.get(), &failure, [&](Statement* st) {
        std::string name = columnText(st, 1);
        std::string type = columnText(st, 2);
        if (!name.empty() && !type.empty()) info[std::move(name)] = std::move(type);
      })) {
    setDatabaseError(error, "table info", failure);
    return std::nullopt;
  }
  return info;
}

// --- Transactions ---

bool APMSqliteStore::runTransactionStatement(const char* sql) {
  platform::sqlite::Connection* db = connection();
  if (!db) return false;
  Statement* statement = nullptr;
  for (auto& [text, prepared] : transactionStatements_) {
    if (std::strcmp(text, sql) == 0) statement = &prepared;
  }
  if (!statement) {
    Statement prepared;
    if (db->prepare(sql, prepared) != kOk || !prepared) return false;
    statement = &transactionStatements_.emplace_back(sql, std::move(prepared)).second;
  }
  const int code = statement->step();
  // The reset hands the step's failure to the connection, where lastResultCode() reads it.
  statement->reset();
  return code == kDone;
}

bool APMSqliteStore::beginTransaction() {
  if (!runTransactionStatement("BEGIN EXCLUSIVE TRANSACTION")) return false;
  transactionOpen_ = true;
  ++transactionSerial_;
  transactionLostCode_ = 0;
  return true;
}

bool APMSqliteStore::endTransaction() {
  const bool ended = runTransactionStatement("END TRANSACTION");
  const platform::sqlite::Connection* db = connection();
  // A refused END may have ended the transaction all the same (SQLite rolled it back).
  if (ended || !db || db->autocommit()) {
    transactionOpen_ = false;
    transactionLostCode_ = 0;
  }
  return ended;
}

bool APMSqliteStore::rollbackTransaction() {
  const platform::sqlite::Connection* db = connection();
  // SQLite may have rolled back by itself already (a full disk, an I/O error): there is nothing
  // left to take back, which is no failure.
  if (db && db->autocommit()) {
    transactionOpen_ = false;
    transactionLostCode_ = 0;
    return true;
  }
  if (!runTransactionStatement("ROLLBACK")) return false;
  transactionOpen_ = false;
  transactionLostCode_ = 0;
  return true;
}

bool APMSqliteStore::transactionIntact(std::uint64_t serial) const {
  const platform::sqlite::Connection* db = connection();
  return transactionOpen_ && transactionSerial_ == serial && db && !db->autocommit();
}

void APMSqliteStore::noteTransactionLost() {
  if (transactionLostCode_ != 0) lastFailureResultCode_ = transactionLostCode_;
  transactionOpen_ = false;
  transactionLostCode_ = 0;
  // Every row the transaction changed is back as it was.
  ++wholeStoreGeneration_;
  if (writeBatch_ && writeBatch_->begun) {
    if (writeBatch_->writes > 0) {
      rolledBackInBatch_.writes += writeBatch_->writes;
      rolledBackInBatch_.resultCode = lastFailureResultCode_;
    }
    writeBatch_->writes = 0;
    writeBatch_->begun = false;
  }
}

void APMSqliteStore::setLostTransactionError(platform::ErrorPtr* error, bool answered) {
  // A block that gave up has told its own failure; one that answered success did not know.
  if (!answered) {
    APMSetError(error, 3, "Transaction failed");
    return;
  }
  const int code = lastFailureResultCode_ != 0 ? lastFailureResultCode_ : platform::sqlite::kError;
  setDatabaseError(error, "transaction rolled back by SQLite", code);
}

int APMSqliteStore::refuseCommitInsideBlock(void* store) {
  // A block's statements belong to its transaction. Once SQLite has rolled that back by itself,
  // a later statement of the block would run on its own and commit alone: a piece of a block that
  // fails left in the file. No commit is let through while a block runs (the store's own END
  // comes after it), so that statement fails instead.
  return static_cast<const APMSqliteStore*>(store)->blocksRunning_ > 0 ? 1 : 0;
}

bool APMSqliteStore::runBlock(const std::function<bool()>& block) {
  struct Running {
    int& count;
    explicit Running(int& c) : count(c) { ++count; }
    ~Running() { --count; }
  } running(blocksRunning_);
  return block();
}

bool APMSqliteStore::performTransactionWithError(platform::ErrorPtr* error,
                                                 const std::function<bool()>& block) {
  checkSequence();
  if (!APMAssertTrue(static_cast<bool>(block), error, 1, "Received nil transaction block")) {
    return false;
  }
  const bool batched = writeBatch_.has_value();
  // A write SQLite refuses as moved (the file was replaced after the look at the path) is made
  // again, once, on the new file; nothing of the first try is in any file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    movedRefusal_ = false;
    if (!useCurrentFile(error) || !APMAssertNotNull(connection(), error, 2, "Database not open")) {
      return false;
    }
    const bool done =
        batched ? performBatchedWrite(error, block) : performOneTransaction(error, block);
    if (done || !movedRefusal_ || blocksRunning_ > 0) return done;
    abandonTransactionOnReplacedFile();
  }
  return false;
}

bool APMSqliteStore::performOneTransaction(platform::ErrorPtr* error,
                                           const std::function<bool()>& block) {
  if (!beginTransactionWithError(error)) return false;
  const std::uint64_t serial = transactionSerial_;
  // The lock is held from here: what other connections committed before is known now.
  noteOtherConnectionsChanges();
  bool committed = false;
  try {
    committed = runBlock(block);
  } catch (...) {
    if (!transactionIntact(serial)) {
      noteTransactionLost();
    } else if (!rollbackTransaction()) {
      report(APMLogLevelErrorConsoleAndSample, 34009,
             "Failed to rollback transaction after exception");
    }
    throw;
  }
  if (!transactionIntact(serial)) {
    noteTransactionLost();
    setLostTransactionError(error, committed);
    return false;
  }
  if (!committed) {
    APMSetError(error, 3, "Transaction failed");
    if (!rollbackTransaction())
      report(APMLogLevelErrorConsoleAndSample, 34011, "Failed to rollback transaction");
    return false;
  }
  // Replaced while the block ran: committed, its writes would reach only the old file.
  if (pathState() != PathState::Same) {
    if (!rollbackTransaction())
      report(APMLogLevelErrorConsoleAndSample, 34011, "Failed to rollback transaction");
    setMovedError(error, "end transaction");
    return false;
  }
  return commitTransactionWithError(error);
}

bool APMSqliteStore::beginTransactionWithError(platform::ErrorPtr* error) {
  if (beginTransaction()) return true;
  lastFailureResultCode_ = lastResultCode();
  APMSetErrorWithMonitorContext(error, 3, "Failed to begin transaction",
                                monitorContextForDatabaseOperation("begin transaction"));
  return false;
}

bool APMSqliteStore::commitTransactionWithError(platform::ErrorPtr* error) {
  if (endTransaction()) return true;
  lastFailureResultCode_ = lastResultCode();
  APMSetErrorWithMonitorContext(error, 3, "Failed to end transaction",
                                monitorContextForDatabaseOperation("end transaction"));
  // A commit refused (a deferred constraint, a busy reader) leaves the transaction open, and
  // every later BEGIN would fail. Roll it back (nothing to do when SQLite already has).
  if (!rollbackTransaction()) {
    report(APMLogLevelErrorConsoleAndSample, 34011, "Failed to rollback transaction");
  }
  return false;
}

// --- Write batches ---

void APMSqliteStore::beginWriteBatch() {
  checkSequence();
  if (!writeBatch_) writeBatch_.emplace(WriteBatch{false, 0, 0, 0});
}

bool APMSqliteStore::endWriteBatch(std::size_t* writes, platform::ErrorPtr* error) {
  checkSequence();
  if (writes) *writes = 0;
  if (!writeBatch_) return true;
  const WriteBatch batch = *writeBatch_;
  writeBatch_.reset();
  if (!batch.begun) return true;
  if (writes) *writes = batch.writes;
  if (!transactionIntact(batch.serial)) {
    // Gone after the batch's last write (a statement run outside its writes failed): there is
    // nothing left to commit, and every write made in it is lost.
    noteTransactionLost();
    setLostTransactionError(error, true);
    return false;
  }
  // Replaced since the batch's last write: committed, its writes would reach only the old file.
  // They are lost either way, and said so; a batch that changed no row (its writes all found
  // nothing to store) loses nothing.
  if (pathState() != PathState::Same) {
    const bool changedNothing = connection()->totalChanges() == batch.changesAtBegin;
    if (!rollbackTransaction())
      report(APMLogLevelErrorConsoleAndSample, 34011, "Failed to rollback transaction");
    if (changedNothing) {
      if (writes) *writes = 0;
      return true;
    }
    setMovedError(error, "end transaction");
    return false;
  }
  return commitTransactionWithError(error);
}

APMSqliteRolledBackWrites APMSqliteStore::takeWritesRolledBackInBatch() {
  checkSequence();
  return std::exchange(rolledBackInBatch_, APMSqliteRolledBackWrites{});
}

bool APMSqliteStore::performBatchedWrite(platform::ErrorPtr* error,
                                         const std::function<bool()>& block) {
  // SQLite may have taken the batch's transaction back since its last write (a statement run
  // between two writes failed): its writes are lost, and this one begins a fresh transaction.
  if (writeBatch_->begun && !transactionIntact(writeBatch_->serial)) noteTransactionLost();
  if (!writeBatch_->begun) {
    // A write inside another write's block whose transaction is gone goes down with that block:
    // a transaction begun here would keep it while the block fails.
    if (blocksRunning_ > 0) {
      setLostTransactionError(error, true);
      return false;
    }
    if (!beginTransactionWithError(error)) return false;
    writeBatch_->begun = true;
    writeBatch_->serial = transactionSerial_;
    writeBatch_->changesAtBegin = connection()->totalChanges();
    noteOtherConnectionsChanges();
  }
  const std::uint64_t serial = writeBatch_->serial;
  if (!runTransactionStatement("SAVEPOINT apm_write")) {
    lastFailureResultCode_ = lastResultCode();
    APMSetErrorWithMonitorContext(error, 3, "Failed to begin transaction",
                                  monitorContextForDatabaseOperation("begin transaction"));
    if (!transactionIntact(serial)) noteTransactionLost();
    return false;
  }
  bool committed = false;
  try {
    committed = runBlock(block);
  } catch (...) {
    if (transactionIntact(serial)) {
      rollbackToSavepoint();
    } else {
      noteTransactionLost();
    }
    throw;
  }
  if (!transactionIntact(serial)) {
    noteTransactionLost();
    setLostTransactionError(error, committed);
    return false;
  }
  if (!committed) {
    APMSetError(error, 3, "Transaction failed");
    rollbackToSavepoint();
    return false;
  }
  if (!runTransactionStatement("RELEASE apm_write")) {
    lastFailureResultCode_ = lastResultCode();
    APMSetErrorWithMonitorContext(error, 3, "Failed to end transaction",
                                  monitorContextForDatabaseOperation("end transaction"));
    if (transactionIntact(serial)) {
      rollbackToSavepoint();
    } else {
      noteTransactionLost();
    }
    return false;
  }
  ++writeBatch_->writes;
  return true;
}

void APMSqliteStore::rollbackToSavepoint() {
  // SQLite tells no hook of a rollback to a savepoint: rows may have gone back, so every
  // generation moves.
  ++wholeStoreGeneration_;
  if (runTransactionStatement("ROLLBACK TO apm_write") &&
      runTransactionStatement("RELEASE apm_write")) {
    return;
  }
  // A rollback SQLite could not make part-way may have cost the whole transaction instead.
  if (writeBatch_ && writeBatch_->begun && !transactionIntact(writeBatch_->serial)) {
    if (transactionLostCode_ == 0) transactionLostCode_ = lastResultCode();
    noteTransactionLost();
    return;
  }
  report(APMLogLevelErrorConsoleAndSample, 34011, "Failed to rollback transaction");
}
