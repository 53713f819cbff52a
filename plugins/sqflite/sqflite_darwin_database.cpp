#include "plugins/sqflite/sqflite_darwin_database.h"

#include <algorithm>

#include "platform/core/assertion.h"
#include "platform/core/utf8.h"

namespace sqflite {

using platform::Bytes;
using platform::LogPtr;
using platform::Value;
using platform::ValueKind;
using platform::ValueList;
using platform::sqlite::kBusy;
using platform::sqlite::kDone;
using platform::sqlite::kError;
using platform::sqlite::kLocked;
using platform::sqlite::kMisuse;
using platform::sqlite::kOk;
using platform::sqlite::kRange;
using platform::sqlite::kRow;
using platform::sqlite::Statement;

std::string sqlTextForLog(std::string_view text) {
  if (text.size() <= kSqlLogExcerptBytes) return std::string(text);
  std::size_t cut = kSqlLogExcerptBytes;
  // Back up to the start of a UTF-8 character so the excerpt stays valid text.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  std::string out(text.substr(0, cut));
  out += "... (";
  out += std::to_string(text.size());
  out += " bytes)";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Statement

SqfliteDarwinStatement::SqfliteDarwinStatement(Statement statement, std::string query,
                                               int parameterCount)
    : statement_(std::move(statement)), query_(std::move(query)), parameterCount_(parameterCount) {}

SqfliteDarwinStatement::~SqfliteDarwinStatement() {
  close();
}

void SqfliteDarwinStatement::close() {
  statement_.finalize();
  inUse_ = false;
}

void SqfliteDarwinStatement::reset() {
  if (statement_) statement_.reset();
  inUse_ = false;
}

// ---------------------------------------------------------------------------------------------
// Result set

std::shared_ptr<SqfliteDarwinResultSet> SqfliteDarwinResultSet::resultSetWithStatement(
    std::shared_ptr<SqfliteDarwinStatement> statement,
    std::shared_ptr<SqfliteDarwinDatabase> parentDatabase, bool shouldAutoClose) {
  if (!LUMORA_CHECK(!statement->inUse(), "statement is already in use by another result set")) {
    return nullptr;
  }
  auto rs = std::make_shared<SqfliteDarwinResultSet>(Key());
  rs->statement_ = std::move(statement);
  rs->statement_->setInUse();
  rs->parentDB_ = std::move(parentDatabase);
  rs->shouldAutoClose_ = shouldAutoClose;
  return rs;
}

const std::string& SqfliteDarwinResultSet::query() const {
  static const std::string kNone;
  return statement_ ? statement_->query() : kNone;
}

SqfliteDarwinResultSet::~SqfliteDarwinResultSet() {
  close();
}

void SqfliteDarwinResultSet::close() {
  if (statement_) {
    statement_->reset();
    statement_.reset();
  }
  if (parentDB_) {
    auto parent = std::move(parentDB_);
    parentDB_.reset();
    parent->resultSetDidClose(this);
  }
}

bool SqfliteDarwinResultSet::next() {
  if (!statement_ || !statement_->statement()) {
    // Closed, or its statement was finalised by the connection's close.
    lastStepCode_ = kMisuse;
    if (parentDB_) parentDB_->setLayerError(kMisuse, "result set is closed");
    if (shouldAutoClose_) close();
    return false;
  }
  int rc = statement_->statement()->step();
  lastStepCode_ = rc;
  if (parentDB_) parentDB_->noteStepResult(rc);
  if (rc != kRow && rc != kDone && parentDB_) parentDB_->recordStepError(rc);
  if (rc != kRow && shouldAutoClose_) close();
  return rc == kRow;
}

bool SqfliteDarwinResultSet::hasAnotherRow() const {
  return statement_ != nullptr && lastStepCode_ == kRow;
}

bool SqfliteDarwinResultSet::stepFailed() const {
  return lastStepCode_ != 0 && lastStepCode_ != kRow && lastStepCode_ != kDone;
}

bool SqfliteDarwinResultSet::validColumn(int index) const {
  return statement_ && statement_->statement() && index >= 0 && index < columnCount();
}

const Statement* SqfliteDarwinResultSet::currentStatement() const {
  return statement_ ? statement_->statement() : nullptr;
}

int SqfliteDarwinResultSet::columnCount() const {
  if (!statement_ || !statement_->statement()) return 0;
  return statement_->statement()->columnCount();
}

std::string SqfliteDarwinResultSet::columnNameForIndex(int index) const {
  if (!validColumn(index)) return {};
  const char* name = statement_->statement()->columnName(index);
  return name ? name : "";
}

int SqfliteDarwinResultSet::columnTypeForIndex(int index) const {
  if (!validColumn(index)) return static_cast<int>(platform::sqlite::ColumnType::Null);
  return static_cast<int>(statement_->statement()->columnType(index));
}

std::int64_t SqfliteDarwinResultSet::longLongIntForColumnIndex(int index) const {
  if (!validColumn(index)) return 0;
  return statement_->statement()->columnInt64(index);
}

double SqfliteDarwinResultSet::doubleForColumnIndex(int index) const {
  if (!validColumn(index)) return 0;
  return statement_->statement()->columnDouble(index);
}

// Each column call takes the connection's lock, so the NULL test rides on the pointer the value
// call returns: SQLite gives no pointer for NULL (nor for an empty blob), and the type is only
// asked when there is no pointer.
std::optional<std::string> SqfliteDarwinResultSet::stringForColumnIndex(int index) const {
  if (!validColumn(index)) return std::nullopt;
  const Statement* st = statement_->statement();
  const auto text = st->columnText(index);
  if (!text) {
    if (st->columnType(index) == platform::sqlite::ColumnType::Null) return std::nullopt;
    return std::string();
  }
  if (!platform::isValidUtf8(*text)) return std::nullopt;
  return std::string(*text);
}

std::optional<Bytes> SqfliteDarwinResultSet::dataForColumnIndex(int index) const {
  if (!validColumn(index)) return std::nullopt;
  const auto blob = statement_->statement()->columnBlob(index);
  if (!blob.data()) return std::nullopt;
  return Bytes(blob.begin(), blob.end());
}

// ---------------------------------------------------------------------------------------------
// Connection

std::shared_ptr<SqfliteDarwinDatabase>
SqfliteDarwinDatabase::databaseWithPath(std::optional<std::string> path, LogPtr log) {
  if (!LUMORA_CHECK(platform::sqlite::libraryIsThreadSafe(),
                    "the SQLite library is not thread-safe")) {
    return nullptr;
  }
  if (!log) log = platform::Log::cached("com.lumora.platform", "sqlite");
  return std::shared_ptr<SqfliteDarwinDatabase>(
      new SqfliteDarwinDatabase(std::move(path), std::move(log)));
}

SqfliteDarwinDatabase::SqfliteDarwinDatabase(std::optional<std::string> path, LogPtr log)
    : databasePath_(std::move(path)), log_(std::move(log)) {}

SqfliteDarwinDatabase::~SqfliteDarwinDatabase() {
  close();
}

bool SqfliteDarwinDatabase::openWithFlags(int flags, const char* vfsName) {
  if (isOpen_) return true;
  if (connection_.isOpen()) close();
  // One thread at a time uses a connection (see the header), so SQLite's own per-call lock on
  // it would only cost time on every column read; an owner that wants it asks for FULLMUTEX.
  if (!(flags & platform::sqlite::kOpenFullMutex)) flags |= platform::sqlite::kOpenNoMutex;
  layerError_.reset();
  connection_.setBusyWait(maxBusyRetryTimeInterval_);
  int rc = connection_.open(databasePath_.value_or(":memory:"), flags, vfsName);
  if (rc != kOk) {
    log_->notice("error opening!: " + std::to_string(rc));
    // Kept, so that lastErrorCode() tells why once the handle is gone.
    setLayerError(rc, connection_.errorMessage());
    return false;
  }
  isOpen_ = true;
  return true;
}

bool SqfliteDarwinDatabase::close() {
  lastStatement_.reset();
  closeOpenResultSets();
  if (!connection_.isOpen()) {
    isOpen_ = false;
    return true;
  }
  int rc = connection_.close();
  if (rc == kBusy || rc == kLocked) {
    const int leaked = connection_.finalizeRemainingStatements([this](const void* id) {
      log_->notice("Closing leaked statement");
      // A holder that still points at this statement must never touch it again.
      for (auto& weak : statements_) {
        if (auto holder = weak.lock(); holder && holder->statement_.id() == id) {
          holder->statement_.abandon();
          holder->inUse_ = false;
        }
      }
    });
    if (leaked > 0) rc = connection_.close();
  }
  if (rc != kOk && rc != kBusy && rc != kLocked) {
    log_->notice("error closing!: " + std::to_string(rc));
  }
  connection_.forceClose();
  isOpen_ = false;
  statements_.clear();
  return true;
}

void SqfliteDarwinDatabase::noteUnusualStepResult(int rc) const {
  if (rc == kBusy || rc == kLocked || (rc & 0xFF) == kBusy || (rc & 0xFF) == kLocked) {
    log_->notice(std::string(__FILE__) + ":" + std::to_string(__LINE__) + " Database busy (" +
                 databasePath_.value_or("") + ")");
    log_->notice("Database busy");
  } else if (rc != kRow && rc != kDone) {
    const std::string msg = connection_.isOpen() ? connection_.errorMessage() : std::string();
    const char* prefix = ((rc & 0xFF) == kError || (rc & 0xFF) == kMisuse)
                             ? "Error calling sqlite3_step ("
                             : "Unknown error calling sqlite3_step (";
    log_->notice(std::string(prefix) + std::to_string(rc) + ": " + msg + ") rs");
  }
  static_assert(kStepRow == kRow && kStepDone == kDone);
}

void SqfliteDarwinDatabase::setLayerError(int code, std::string message) {
  layerError_ = std::make_pair(code, std::move(message));
}

void SqfliteDarwinDatabase::recordStepError(int code) {
  const char* generic = platform::sqlite::errorString(code);
  setLayerError(code, connection_.isOpen() ? connection_.errorMessage()
                                           : std::string(generic ? generic : ""));
}

std::shared_ptr<SqfliteDarwinStatement>
SqfliteDarwinDatabase::prepareStatement(const std::string& sql, const ValueList& arguments,
                                        Binding binding) {
  std::shared_ptr<SqfliteDarwinStatement> owner;
  SqfliteDarwinStatement* statement = prepareStatementForStep(sql, arguments, binding, &owner);
  if (!statement) return nullptr;
  // A reused statement is the kept one.
  return owner ? owner : lastStatement_;
}

SqfliteDarwinStatement*
SqfliteDarwinDatabase::prepareStatementForStep(const std::string& sql, const ValueList& arguments,
                                               Binding binding,
                                               std::shared_ptr<SqfliteDarwinStatement>* owner) {
  layerError_.reset();
  if (!isOpen_ || !connection_.isOpen()) {
    log_->notice("The SqfliteDarwinDatabase " + databasePath_.value_or("(memory)") +
                 " is not open.");
    setLayerError(kMisuse, "database is not open");
    return nullptr;
  }
  if (inUse()) {
    setLayerError(kMisuse, "database is currently in use");
    return nullptr;
  }
  isExecutingStatement_ = true;
  SqfliteDarwinStatement* holder = keptFor(sql);
  if (holder) {
    // Already reset: a statement is only handed back (no longer in use) through reset().
    // No need to clear the old bindings: a statement is only stepped once every one of its
    // parameters has been bound again.
    if (!bindStatement(*holder->statement(), holder->parameterCount(), arguments, binding)) {
      // The kept statement stays: it must not point into the caller's values.
      holder->statement()->clearBindings();
      isExecutingStatement_ = false;
      return nullptr;
    }
  } else {
    Statement st;
    // Up to the first NUL, as SQLite reads a C string.
    int rc = connection_.prepare(std::string_view(sql.c_str()), st);
    if (rc != kOk) {
      log_->notice("DB Error: " + std::to_string(lastErrorCode()) + " \"" +
                   sqlTextForLog(lastErrorMessage()) + "\"");
      log_->notice("DB Query: " + sqlTextForLog(sql));
      log_->notice("DB Path: " + databasePath_.value_or(""));
      isExecutingStatement_ = false;
      return nullptr;
    }
    if (!st) {
      // Only white space or comments: SQLite prepares nothing and reports no error. There is
      // no statement to step; treat it as one that completes at once.
      rc = connection_.prepare("SELECT 1 WHERE 0", st);
      if (rc != kOk) {
        isExecutingStatement_ = false;
        return nullptr;
      }
    }
    const int parameterCount = st.parameterCount();
    if (!bindStatement(st, parameterCount, arguments, binding)) {
      isExecutingStatement_ = false;
      return nullptr;
    }
    *owner = std::make_shared<SqfliteDarwinStatement>(std::move(st), sql, parameterCount);
    holder = owner->get();
    statements_.erase(std::remove_if(statements_.begin(), statements_.end(),
                                     [](const auto& w) { return w.expired(); }),
                      statements_.end());
    statements_.push_back(*owner);
    if (reusesLastStatement_) lastStatement_ = *owner;
  }
  holder->useCount_ += 1;
  isExecutingStatement_ = false;
  return holder;
}

std::shared_ptr<SqfliteDarwinResultSet>
SqfliteDarwinDatabase::executeQuery(const std::string& sql, const ValueList& arguments) {
  auto holder = prepareStatement(sql, arguments, Binding::Copied);
  if (!holder) return nullptr;
  auto rs = SqfliteDarwinResultSet::resultSetWithStatement(holder, shared_from_this(), true);
  if (rs) openResultSets_.push_back(rs.get());
  return rs;
}

bool SqfliteDarwinDatabase::bindStatement(Statement& st, int queryCount, const ValueList& arguments,
                                          Binding binding) {
  int idx = 0;
  while (idx < queryCount && static_cast<std::size_t>(idx) < arguments.size()) {
    int rc = bindObject(arguments[static_cast<std::size_t>(idx)], idx + 1, st, binding);
    if (rc != kOk) {
      std::string msg = connection_.errorMessage();
      log_->notice("Error: unable to bind (" + std::to_string(rc) + ", " + msg);
      setLayerError(rc, msg);
      return false;
    }
    ++idx;
  }
  if (idx != queryCount) {
    log_->notice("Error: the bind count is not correct for the # of variables (executeQuery)");
    setLayerError(kRange, "the bind count is not correct for the # of variables (" +
                              std::to_string(arguments.size()) + " given, " +
                              std::to_string(queryCount) + " expected)");
    return false;
  }
  return true;
}

int SqfliteDarwinDatabase::bindObject(const Value& value, int index, Statement& st,
                                      Binding binding) {
  // Borrowed text and blobs are read where they lie: no copy (and no allocation) per argument.
  const auto held = binding == Binding::Borrowed ? platform::sqlite::Binding::Borrowed
                                                 : platform::sqlite::Binding::Copied;
  const int rc = st.bindValue(index, value, held);
  if (rc != platform::sqlite::kMismatch) return rc;
  // A kind SQLite cannot hold is bound as its text form; made here, it dies here: always copied.
  const std::string text = value.debugString();
  return st.bindText(index, text, platform::sqlite::Binding::Copied);
}

bool SqfliteDarwinDatabase::executeUpdate(const std::string& sql) {
  return executeUpdate(sql, ValueList{});
}

bool SqfliteDarwinDatabase::executeUpdate(const std::string& sql, const ValueList& arguments) {
  // Steps the statement itself instead of through a result set: an update is stepped once and
  // has no row to read, and a batch runs thousands of them. What it logs and records is what a
  // result set's first step and close would.
  // The arguments are borrowed for the one step: their bindings are cleared before returning,
  // so a statement kept for reuse never points into values that may be gone.
  // Held only while this runs: a reused statement stays the connection's own.
  std::shared_ptr<SqfliteDarwinStatement> owner;
  SqfliteDarwinStatement* holder =
      prepareStatementForStep(sql, arguments, Binding::Borrowed, &owner);
  if (!holder) return false;
  return stepUpdate(holder);
}

Statement* SqfliteDarwinDatabase::keptStatementFor(std::string_view sql, int parameterCount) const {
  // What prepareStatementForStep asks before it reuses the kept statement. A connection busy
  // preparing is left to executeUpdate, which refuses it and says so.
  if (!isOpen_ || !connection_.isOpen() || isExecutingStatement_) return nullptr;
  SqfliteDarwinStatement* holder = keptFor(sql);
  if (!holder || holder->parameterCount() != parameterCount) return nullptr;
  return holder->statement();
}

SqfliteDarwinStatement* SqfliteDarwinDatabase::keptFor(std::string_view sql) const {
  SqfliteDarwinStatement* holder = lastStatement_.get();
  if (!reusesLastStatement_ || !holder || !holder->statement() || holder->inUse() ||
      holder->query() != sql) {
    return nullptr;
  }
  return holder;
}

bool SqfliteDarwinDatabase::stepKeptUpdate() {
  // As prepareStatementForStep leaves a reused statement it has bound.
  layerError_.reset();
  SqfliteDarwinStatement* holder = lastStatement_.get();
  holder->useCount_ += 1;
  return stepUpdate(holder);
}

bool SqfliteDarwinDatabase::stepUpdate(SqfliteDarwinStatement* holder) {
  Statement* statement = holder->statement();
  if (!LUMORA_CHECK(!holder->inUse(), "statement is already in use by another result set")) {
    statement->clearBindings();
    return false;
  }
  int code = statement->step();
  noteStepResult(code);
  if (code != kRow && code != kDone) recordStepError(code);
  holder->reset();
  statement->clearBindings();
  if (code == kRow) {
    // A statement that yields a row is not an update. Say so, since SQLite reports no error.
    setLayerError(kMisuse, "statement returned a row where an update was expected");
    return false;
  }
  return code == kDone;
}

int SqfliteDarwinDatabase::lastErrorCode() const {
  if (layerError_) return layerError_->first;
  return connection_.isOpen() ? connection_.errorCode() : kMisuse;
}

std::string SqfliteDarwinDatabase::lastErrorMessage() const {
  if (layerError_) return layerError_->second;
  return connection_.isOpen() ? connection_.errorMessage() : "database is not open";
}

bool SqfliteDarwinDatabase::hadError() const {
  int primary = lastErrorCode() & 0xFF;
  return primary > 0 && primary < 100;
}

platform::ErrorPtr SqfliteDarwinDatabase::lastError() const {
  return platform::sqlite::errorFor(lastErrorCode(), lastErrorMessage(),
                                    kSqfliteDarwinDatabaseDomain);
}

bool SqfliteDarwinDatabase::reportInUse() const {
  log_->notice("The SqfliteDarwinDatabase " + databasePath_.value_or("(memory)") +
               " is currently in use.");
  return true;
}

int SqfliteDarwinDatabase::changes() {
  if (inUse() || !connection_.isOpen()) return 0;
  return connection_.changes();
}

std::int64_t SqfliteDarwinDatabase::lastInsertRowId() {
  if (inUse() || !connection_.isOpen()) return 0;
  return connection_.lastInsertRowId();
}

void SqfliteDarwinDatabase::resultSetDidClose(SqfliteDarwinResultSet* resultSet) {
  auto it = std::find(openResultSets_.begin(), openResultSets_.end(), resultSet);
  if (it != openResultSets_.end()) openResultSets_.erase(it);
}

void SqfliteDarwinDatabase::closeOpenResultSets() {
  // Closing a result set removes it from the set, so work on a copy; keep this connection alive
  // while the last result sets let go of it.
  auto self = weak_from_this().lock();
  auto sets = std::move(openResultSets_);
  openResultSets_.clear();
  for (SqfliteDarwinResultSet* rs : sets)
    rs->close();
}

void SqfliteDarwinDatabase::setReusesLastStatement(bool reuse) {
  reusesLastStatement_ = reuse;
  if (!reuse) lastStatement_.reset();
}

void SqfliteDarwinDatabase::setMaxBusyRetryTimeInterval(double seconds) {
  maxBusyRetryTimeInterval_ = seconds;
  connection_.setBusyWait(seconds);
}

}  // namespace sqflite
