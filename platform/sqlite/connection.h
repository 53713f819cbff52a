// platform::sqlite::Connection: one SQLite connection, the only way the host's databases reach
// SQLite. Opens with the flags its owner asks for (and no pragma of its own), prepares
// Statements, runs plain SQL, reports SQLite's result codes and messages (and maps them to a
// platform::Error), and waits for a database another connection has locked through a busy wait
// that sleeps on platform::Clock, so under a mock clock the wait passes in mock time.
//
// Ownership: the connection owns its SQLite handle; statements are owned by whoever prepared them
// and must be finalised (dropped) before the connection closes, else close() refuses with kBusy
// (see finalizeRemainingStatements). Files a connection creates are readable by their owner only
// (0600).
//
// Threads: no lock of its own. One thread at a time uses a connection and its statements (SQLite
// adds its own lock when opened with kOpenFullMutex).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/error.h"
#include "platform/sqlite/result_codes.h"
#include "platform/sqlite/statement.h"

struct sqlite3;

namespace platform::sqlite {

namespace testing {
struct ConnectionAccess;
}

// Error domain of the errors errorFor() makes.
inline constexpr const char* kErrorDomain = "SQLite";

// A platform error for a SQLite result code and its message, in `domain`.
platform::ErrorPtr errorFor(int code, std::string message, const char* domain = kErrorDomain);
// SQLite's generic English text for a result code.
const char* errorString(int code);
// Whether the SQLite library was built to be used from several threads.
bool libraryIsThreadSafe();

class Connection {
 public:
  Connection() = default;
  ~Connection() { forceClose(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens `name` (a file path, ":memory:", "" for a private temporary database, or a "file:" URI
  // with kOpenUri) with SQLite's open `flags`, through the VFS named `vfsName` (SQLite's default
  // when null). A file path that does not exist yet is created with mode 0600 first when `flags`
  // allow creating it. Answers kOk, or the failure: the connection then stays closed and
  // errorCode()/errorMessage() tell why.
  int open(const std::string& name, int flags, const char* vfsName = nullptr);
  bool isOpen() const { return db_ != nullptr; }
  // Closes. kBusy (and still open) when statements prepared on it are still alive.
  int close();
  // Finalises every statement still prepared on the connection, telling `beforeFinalize` (when
  // given) each one's id first so that its holder can abandon it. Answers how many there were.
  int finalizeRemainingStatements(const std::function<void(const void* id)>& beforeFinalize = {});
  bool hasUnfinalizedStatements() const;
  // Closes whatever is left: finalises leaked statements first.
  void forceClose();

  // Prepares the first statement of `sql` into `out`. `consumed` (when given) gets how many bytes
  // of `sql` it took. Only white space or a comment answers kOk with no statement in `out`.
  int prepare(std::string_view sql, Statement& out, std::size_t* consumed = nullptr);
  // Runs every statement of `sql`, discarding rows.
  int exec(const std::string& sql);

  // The last result code (extended codes once switched on) and its message; what a failed open
  // left behind while closed.
  int errorCode() const;
  std::string errorMessage() const;
  // The extended code of the last result, whether or not extended codes were switched on.
  int extendedErrorCode() const;
  // The last failure as a platform error of `domain`.
  platform::ErrorPtr lastError(const char* domain = kErrorDomain) const;

  int changes() const;
  std::int64_t totalChanges() const;
  std::int64_t lastInsertRowId() const;
  // Whether no transaction is open.
  bool autocommit() const;
  // Whether a statement prepared on the connection is part-way through its rows (stepped and not
  // reset or run to its end).
  bool hasActiveStatements() const;
  // Whether the main database file is no longer the file at the path it was opened by (removed,
  // or another file put there), as the VFS answers SQLite's "has moved" file control: none when
  // the connection is closed or its VFS does not answer. SQLite asks the same before it writes
  // (a write then fails as kReadOnlyDbMoved) and before it closes (it then leaves what lies
  // beside the path alone: no checkpoint into it, no journal or WAL removed by name).
  std::optional<bool> databaseFileMoved() const;

  // Extended result codes (a primary code with its detail in the higher bits) from now on.
  void setExtendedResultCodes(bool on);
  // Defensive mode: no SQL may write the file in ways that could damage it.
  void setDefensive(bool on);

  // Row changes (operation, database, table, row ID) and rollbacks of this connection.
  using UpdateHook = void (*)(void* context, int operation, const char* database, const char* table,
                              long long rowID);
  using RollbackHook = void (*)(void* context);
  void setUpdateHook(UpdateHook hook, void* context);
  void setRollbackHook(RollbackHook hook, void* context);
  // Asked before every commit: a COMMIT (or END) and a write statement run outside a transaction,
  // which commits on its own. A hook that answers non-zero turns the commit into a rollback: the
  // statement fails with kConstraint (its extended code kConstraintCommitHook).
  using CommitHook = int (*)(void* context);
  void setCommitHook(CommitHook hook, void* context);

  // How long a statement waits for a lock another connection holds before it fails as busy. The
  // wait reads platform::Clock and sleeps on it (50 to 99 ms at a time). 0 installs no wait: a
  // locked database fails at once. May be set before or after opening.
  void setBusyWait(double seconds);
  double busyWait() const { return busyWait_; }

 private:
  friend struct testing::ConnectionAccess;
  void installBusyHandler();
  static int busyHandler(void* context, int count);

  sqlite3* db_ = nullptr;
  double busyWait_ = 0;
  double busyStart_ = 0;
  // Why the last open failed, kept once the handle is gone.
  std::optional<std::pair<int, std::string>> openFailure_;
};

}  // namespace platform::sqlite
