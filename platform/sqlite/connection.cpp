#include "platform/sqlite/connection.h"

#include <sqlite3.h>

#include <random>

#include "platform/dispatch/clock.h"
#include "platform/foundation/file_system.h"
#include "platform/sqlite/sqlite_file_system_vfs.h"

namespace platform::sqlite {

platform::ErrorPtr errorFor(int code, std::string message, const char* domain) {
  return platform::Error::withDescription(domain, code, std::move(message));
}

const char* errorString(int code) {
  return sqlite3_errstr(code);
}

bool libraryIsThreadSafe() {
  return sqlite3_threadsafe() != 0;
}

namespace {

// For a connection on a VFS its owner named (the layer's own VFS does this itself): creates a
// missing database file with mode 0600 before SQLite opens it, as SQLite would create it with
// its default mode (0644 less the umask), readable by every user. Only plain paths qualify; the
// in-memory name, the private temporary database and URI names are left alone.
void createPrivateFile(const std::string& path, int flags) {
  if (!(flags & SQLITE_OPEN_CREATE) || path.empty() || path == ":memory:") return;
  if ((flags & SQLITE_OPEN_URI) && path.rfind("file:", 0) == 0) return;
  FileSystem::current()->createFile(path, 0600);
  // EEXIST keeps the file as it is; any other failure is left for SQLite's open to report.
}

}  // namespace

int Connection::open(const std::string& name, int flags, const char* vfsName) {
  if (db_) return SQLITE_MISUSE;
  openFailure_.reset();
  std::string layerVfs;
  if (!vfsName) {
    // The layer's own VFS creates and removes the files through the file seam, privately.
    layerVfs = sqliteConnectionVfsName();
    vfsName = layerVfs.c_str();
  } else {
    createPrivateFile(name, flags);
  }
  const int code = sqlite3_open_v2(name.c_str(), &db_, flags, vfsName);
  if (code != SQLITE_OK) {
    openFailure_.emplace(code, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code));
    // SQLite hands out a handle even when the open fails; it must still be released.
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    return code;
  }
  installBusyHandler();
  return SQLITE_OK;
}

int Connection::close() {
  if (!db_) return SQLITE_OK;
  const int code = sqlite3_close(db_);
  if (code == SQLITE_OK) db_ = nullptr;
  return code;
}

int Connection::finalizeRemainingStatements(const std::function<void(const void*)>& before) {
  if (!db_) return 0;
  int count = 0;
  sqlite3_stmt* statement;
  while ((statement = sqlite3_next_stmt(db_, nullptr)) != nullptr) {
    if (before) before(statement);
    sqlite3_finalize(statement);
    ++count;
  }
  return count;
}

bool Connection::hasUnfinalizedStatements() const {
  return db_ && sqlite3_next_stmt(db_, nullptr) != nullptr;
}

void Connection::forceClose() {
  if (!db_) return;
  if (close() != SQLITE_OK) {
    finalizeRemainingStatements();
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

int Connection::prepare(std::string_view sql, Statement& out, std::size_t* consumed) {
  out.finalize();
  if (!db_) return SQLITE_MISUSE;
  sqlite3_stmt* handle = nullptr;
  const char* tail = nullptr;
  const int code =
      sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &handle, &tail);
  if (code != SQLITE_OK) {
    sqlite3_finalize(handle);
    return code;
  }
  if (consumed) *consumed = tail ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
  out = Statement(handle);
  return SQLITE_OK;
}

int Connection::exec(const std::string& sql) {
  if (!db_) return SQLITE_MISUSE;
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

int Connection::errorCode() const {
  if (!db_) return openFailure_ ? openFailure_->first : SQLITE_MISUSE;
  return sqlite3_errcode(db_);
}

std::string Connection::errorMessage() const {
  if (!db_) return openFailure_ ? openFailure_->second : "database is not open";
  return sqlite3_errmsg(db_);
}

int Connection::extendedErrorCode() const {
  if (!db_) return errorCode();
  return sqlite3_extended_errcode(db_);
}

platform::ErrorPtr Connection::lastError(const char* domain) const {
  return errorFor(errorCode(), errorMessage(), domain);
}

int Connection::changes() const {
  return db_ ? sqlite3_changes(db_) : 0;
}

std::int64_t Connection::totalChanges() const {
  return db_ ? sqlite3_total_changes64(db_) : 0;
}

std::int64_t Connection::lastInsertRowId() const {
  return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

bool Connection::autocommit() const {
  return !db_ || sqlite3_get_autocommit(db_) != 0;
}

bool Connection::hasActiveStatements() const {
  if (!db_) return false;
  for (sqlite3_stmt* statement = sqlite3_next_stmt(db_, nullptr); statement;
       statement = sqlite3_next_stmt(db_, statement)) {
    if (sqlite3_stmt_busy(statement)) return true;
  }
  return false;
}

std::optional<bool> Connection::databaseFileMoved() const {
  if (!db_) return std::nullopt;
  int moved = 0;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
    return std::nullopt;
  }
  return moved != 0;
}

void Connection::setExtendedResultCodes(bool on) {
  if (db_) sqlite3_extended_result_codes(db_, on ? 1 : 0);
}

void Connection::setDefensive(bool on) {
  if (db_) sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, on ? 1 : 0, nullptr);
}

void Connection::setUpdateHook(UpdateHook hook, void* context) {
  if (db_) sqlite3_update_hook(db_, hook, context);
}

void Connection::setRollbackHook(RollbackHook hook, void* context) {
  if (db_) sqlite3_rollback_hook(db_, hook, context);
}

void Connection::setCommitHook(CommitHook hook, void* context) {
  if (db_) sqlite3_commit_hook(db_, hook, context);
}

void Connection::setBusyWait(double seconds) {
  busyWait_ = seconds;
  installBusyHandler();
}

void Connection::installBusyHandler() {
  if (!db_) return;
  const bool on = busyWait_ > 0;
  sqlite3_busy_handler(db_, on ? &Connection::busyHandler : nullptr, on ? this : nullptr);
}

int Connection::busyHandler(void* context, int count) {
  auto* self = static_cast<Connection*>(context);
  Clock& clock = Clock::current();
  const double now = clock.uptime();
  if (count == 0) {
    self->busyStart_ = now;
    return 1;
  }
  if (now - self->busyStart_ >= self->busyWait_) return 0;
  thread_local std::mt19937 rng{std::random_device{}()};
  const int requested = std::uniform_int_distribution<int>(50, 99)(rng);
  // Through the clock, not SQLite's own sleep: under a mock clock the wait is mock time too.
  clock.sleep(requested / 1000.0);
  return 1;
}

}  // namespace platform::sqlite
