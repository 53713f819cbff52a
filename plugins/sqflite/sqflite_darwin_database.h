// The SQLite plugin's connection: one connection (SqfliteDarwinDatabase), its prepared statements
// (SqfliteDarwinStatement) and the result sets that step them (SqfliteDarwinResultSet), built on
// the SQLite layer (platform::sqlite).
//
// Ownership: a result set owns its statement holder and keeps its connection alive until it is
// closed; the connection only lists its open result sets (non-owning) and its live statement
// holders (weak), so that closing it can close the former and tell the latter when SQLite's
// close finalised their statement behind their back.
//
// Threads: none of these classes locks. Every use of one connection, its statements and result
// sets must happen on one thread at a time: the serial queue of its SqfliteDarwinDatabaseQueue,
// or the one queue of whoever owns the connection directly.
//
// The plugin opens with its own flags, writes its diagnostic lines to its own log, and chooses
// its busy wait (none when the interval is 0). Files a connection creates are readable by their
// owner only (0600).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/log/log.h"
#include "platform/sqlite/connection.h"
#include "platform/sqlite/statement.h"

namespace sqflite {

class SqfliteDarwinDatabase;
class SqfliteDarwinResultSet;

// Error domain of the connection's error records.
inline constexpr const char* kSqfliteDarwinDatabaseDomain = "SqfliteDarwinDatabase";

// SQL text (or an argument list) as it goes into a log line: whole when short, else its first
// kSqlLogExcerptBytes bytes (cut on a character boundary) followed by its full length, so that a
// huge statement cannot flood the log.
inline constexpr std::size_t kSqlLogExcerptBytes = 1000;
std::string sqlTextForLog(std::string_view text);

// One prepared statement. Finalised when closed or dropped, unless the connection's close
// already finalised it (then the handle is gone and nothing touches it again).
class SqfliteDarwinStatement {
 public:
  SqfliteDarwinStatement(platform::sqlite::Statement statement, std::string query,
                         int parameterCount);
  ~SqfliteDarwinStatement();
  SqfliteDarwinStatement(const SqfliteDarwinStatement&) = delete;
  SqfliteDarwinStatement& operator=(const SqfliteDarwinStatement&) = delete;

  void close();
  void reset();
  // The prepared statement; null once finalised.
  platform::sqlite::Statement* statement() { return statement_ ? &statement_ : nullptr; }
  const std::string& query() const { return query_; }
  // How many parameters the statement has (fixed once it is prepared).
  int parameterCount() const { return parameterCount_; }
  std::int64_t useCount() const { return useCount_; }
  // In use by a result set. A statement stops being in use only through reset() (or when it
  // is finalised), so a statement not in use is ready for new bindings.
  bool inUse() const { return inUse_; }
  void setInUse() { inUse_ = true; }

 private:
  friend class SqfliteDarwinDatabase;
  platform::sqlite::Statement statement_;
  std::string query_;
  int parameterCount_;
  std::int64_t useCount_ = 0;
  bool inUse_ = false;
};

// Steps a prepared statement and reads the current row.
class SqfliteDarwinResultSet {
 public:
  static std::shared_ptr<SqfliteDarwinResultSet>
  resultSetWithStatement(std::shared_ptr<SqfliteDarwinStatement> statement,
                         std::shared_ptr<SqfliteDarwinDatabase> parentDatabase,
                         bool shouldAutoClose);
  // Made only by resultSetWithStatement(); the key keeps the constructor private in effect
  // while letting one allocation hold the object and its reference count.
  class Key {
    friend class SqfliteDarwinResultSet;
    Key() = default;
  };
  explicit SqfliteDarwinResultSet(Key) {}
  ~SqfliteDarwinResultSet();
  SqfliteDarwinResultSet(const SqfliteDarwinResultSet&) = delete;
  SqfliteDarwinResultSet& operator=(const SqfliteDarwinResultSet&) = delete;

  // Steps once; true exactly when a row is current. Any other outcome closes an auto-closing
  // result set; lastStepCode() then tells completion (101) from a failure.
  bool next();
  // Whether the last step produced a row (false once closed).
  bool hasAnotherRow() const;
  // Result code of the last step (0 before the first).
  int lastStepCode() const { return lastStepCode_; }
  // True when the last step failed (busy, locked, I/O, corruption, a run-time error).
  bool stepFailed() const;

  int columnCount() const;
  std::string columnNameForIndex(int index) const;
  // SQLite's fundamental type of the value in the current row (SQLITE_INTEGER ... SQLITE_NULL).
  int columnTypeForIndex(int index) const;
  std::int64_t longLongIntForColumnIndex(int index) const;
  double doubleForColumnIndex(int index) const;
  std::optional<std::string> stringForColumnIndex(int index) const;
  std::optional<platform::Bytes> dataForColumnIndex(int index) const;
  // The statement standing on the current row, for reading it straight; null once closed.
  const platform::sqlite::Statement* currentStatement() const;

  void close();
  bool isClosed() const { return statement_ == nullptr; }
  const std::shared_ptr<SqfliteDarwinStatement>& statement() const { return statement_; }
  // The SQL text of its statement (empty once closed); kept by the statement, not copied per
  // result set, since a batch creates one result set for each of its entries.
  const std::string& query() const;

 private:
  bool validColumn(int index) const;

  std::shared_ptr<SqfliteDarwinStatement> statement_;
  std::shared_ptr<SqfliteDarwinDatabase> parentDB_;
  bool shouldAutoClose_ = false;
  int lastStepCode_ = 0;
};

// One SQLite connection. Starts closed; see openWithFlags().
class SqfliteDarwinDatabase : public std::enable_shared_from_this<SqfliteDarwinDatabase> {
 public:
  // A closed connection for `path`; no path means a private in-memory database, an empty path a
  // private temporary one. Diagnostic lines go to `log` (the layer's own log when null).
  static std::shared_ptr<SqfliteDarwinDatabase> databaseWithPath(std::optional<std::string> path,
                                                                 platform::LogPtr log = nullptr);
  ~SqfliteDarwinDatabase();
  SqfliteDarwinDatabase(const SqfliteDarwinDatabase&) = delete;
  SqfliteDarwinDatabase& operator=(const SqfliteDarwinDatabase&) = delete;

  // A database file that does not exist yet is created with mode 0600 when `flags` allow
  // creating it; SQLite gives its journal and WAL files the same mode. The connection is opened
  // without SQLite's per-connection lock (one thread at a time uses it) unless `flags` ask for
  // SQLITE_OPEN_FULLMUTEX.
  bool openWithFlags(int flags, const char* vfsName = nullptr);
  // Closes open result sets, then the handle (finalising leaked statements if SQLite refuses
  // to close because of them). Always reports success.
  bool close();
  bool isOpen() const { return isOpen_; }
  // The open connection, or null.
  platform::sqlite::Connection* connection() {
    return connection_.isOpen() ? &connection_ : nullptr;
  }
  const std::optional<std::string>& databasePath() const { return databasePath_; }

  // Prepares `sql` and binds `arguments` by position. None on failure; the error state then
  // says why (SQLite's error, or the layer's own when SQLite has none to give).
  std::shared_ptr<SqfliteDarwinResultSet> executeQuery(const std::string& sql,
                                                       const platform::ValueList& arguments);
  // Runs a statement that must complete on its first step.
  bool executeUpdate(const std::string& sql);
  bool executeUpdate(const std::string& sql, const platform::ValueList& arguments);

  // Error state. Codes are SQLite's (extended once switched on) or, for refusals the layer makes
  // itself (closed connection, bind count, connection in use), the layer's own record.
  int lastErrorCode() const;
  std::string lastErrorMessage() const;
  // The primary code (code & 0xFF) lies between 1 and 99: an extended code counts by its
  // primary code, row and done do not count.
  bool hadError() const;
  platform::ErrorPtr lastError() const;

  int changes();
  std::int64_t lastInsertRowId();

  void resultSetDidClose(SqfliteDarwinResultSet* resultSet);
  bool hasOpenResultSets() const { return !openResultSets_.empty(); }
  void closeOpenResultSets();

  // While on, the last statement prepared stays prepared and the next statement with the same
  // text reuses it (rebinding every parameter) instead of preparing it again: the entries of one
  // batch call usually repeat one statement. Turning it off finalises the kept statement.
  void setReusesLastStatement(bool reuse);
  // For a caller that binds the kept statement itself (from values that are no Values): the
  // kept statement when it is `sql` with `parameterCount` parameters and ready for new bindings,
  // and the connection is open and free; else null, and the caller goes through executeUpdate.
  // Nothing changes here. The caller binds every parameter (borrowed bindings must live until
  // stepKeptUpdate returns) and steps it with stepKeptUpdate, or clears what it bound.
  platform::sqlite::Statement* keptStatementFor(std::string_view sql, int parameterCount) const;
  // executeUpdate for the kept statement the caller found and bound: the same use count, step,
  // error state, logging, reset and clearing of the bindings.
  bool stepKeptUpdate();

  // How long a statement waits for a database locked by another connection. The wait reads
  // platform::Clock and sleeps through it, so under a mock clock it ends in mock time. 0 (set
  // before opening) installs no busy handler at all: a locked database fails at once.
  void setMaxBusyRetryTimeInterval(double seconds);
  double maxBusyRetryTimeInterval() const { return maxBusyRetryTimeInterval_; }
  const platform::LogPtr& log() const { return log_; }

 private:
  friend class SqfliteDarwinResultSet;
  SqfliteDarwinDatabase(std::optional<std::string> path, platform::LogPtr log);

  // How text and blob arguments are bound: copied into the statement, or pointed at where they
  // lie in the caller's values. Borrowing is only for a statement stepped to its end while those
  // values live, whose bindings are cleared before the call returns (executeUpdate); a result
  // set may be stepped after its arguments are gone, so it takes copies.
  enum class Binding { Copied, Borrowed };
  // Prepares (or reuses the kept statement) and binds; counts the use. None on failure, with the
  // error state set and no borrowed binding left behind.
  std::shared_ptr<SqfliteDarwinStatement>
  prepareStatement(const std::string& sql, const platform::ValueList& arguments, Binding binding);
  // The same, for a caller that uses the statement only until it returns: a reused statement
  // stays owned by the connection (`owner` is left empty), so that the entries of a batch take
  // no reference to it; a new one is handed over in `owner`.
  SqfliteDarwinStatement* prepareStatementForStep(const std::string& sql,
                                                  const platform::ValueList& arguments,
                                                  Binding binding,
                                                  std::shared_ptr<SqfliteDarwinStatement>* owner);
  // The kept statement when it may run `sql` again: reuse is on, it is prepared, no result set
  // holds it and it was prepared from the same text. None otherwise.
  SqfliteDarwinStatement* keptFor(std::string_view sql) const;
  // SQLITE_ROW and SQLITE_DONE, without SQLite's header here.
  static constexpr int kStepRow = 100;
  static constexpr int kStepDone = 101;
  // Logs a step that was busy or failed. Inline for the common row and done.
  void noteStepResult(int code) const {
    if (code != kStepRow && code != kStepDone) noteUnusualStepResult(code);
  }
  void noteUnusualStepResult(int code) const;
  // Binds every one of the `parameterCount` parameters of `statement`.
  // executeUpdate's step of a prepared and bound statement.
  bool stepUpdate(SqfliteDarwinStatement* holder);
  bool bindStatement(platform::sqlite::Statement& statement, int parameterCount,
                     const platform::ValueList& arguments, Binding binding);
  int bindObject(const platform::Value& value, int index, platform::sqlite::Statement& statement,
                 Binding binding);
  void setLayerError(int code, std::string message);
  // True (and logged) while a statement is being prepared: the connection refuses other use.
  // Inline for the common answer, which is no.
  bool inUse() const { return isExecutingStatement_ && reportInUse(); }
  bool reportInUse() const;
  void recordStepError(int code);

  platform::sqlite::Connection connection_;
  bool isExecutingStatement_ = false;
  // Few at a time: a vector beats a node-based set on every statement.
  std::vector<SqfliteDarwinResultSet*> openResultSets_;
  std::vector<std::weak_ptr<SqfliteDarwinStatement>> statements_;
  bool isOpen_ = false;
  double maxBusyRetryTimeInterval_ = 2.0;
  std::optional<std::string> databasePath_;
  // Set when the last failure came from the layer or from a step (whose code a later reset
  // could blur); cleared when the next statement is prepared.
  std::optional<std::pair<int, std::string>> layerError_;
  platform::LogPtr log_;
  bool reusesLastStatement_ = false;
  std::shared_ptr<SqfliteDarwinStatement> lastStatement_;
};

}  // namespace sqflite
