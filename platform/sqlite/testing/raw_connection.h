// A test's own connection to a database file, opened as the sqlite3 CLI would open it, so tests
// can prepare and inspect files beside the code under test, and reach into a Connection for what
// the product never does (a progress handler that interrupts a statement, the text of a statement
// left prepared). Test-only; not thread-safe.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>

#include "platform/sqlite/connection.h"

namespace platform::sqlite::testing {

class RawConnection {
 public:
  // Read-write (creating a missing file), or read-only.
  enum class Mode { ReadWriteCreate, ReadOnly };

  explicit RawConnection(const std::string& path, Mode mode = Mode::ReadWriteCreate) {
    sqlite3_open_v2(path.c_str(), &db_,
                    mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY
                                           : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                    nullptr);
  }
  ~RawConnection() { sqlite3_close_v2(db_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  int exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }

  // Rows as the sqlite3 CLI prints them: "|" between columns, "\n" between rows, NULL as "";
  // "(error)" when the statement does not prepare.
  std::string rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "(error)";
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (!out.empty()) out += "\n";
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) out += "|";
        const unsigned char* text = sqlite3_column_text(st, i);
        if (text) out += reinterpret_cast<const char*>(text);
      }
    }
    sqlite3_finalize(st);
    return out;
  }

  // The first row's first column as text: none when the statement does not prepare or yields no
  // row, an empty inner value for NULL.
  std::optional<std::optional<std::string>> firstValue(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::optional<std::optional<std::string>> out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      out.emplace();
      if (text) out->emplace(reinterpret_cast<const char*>(text));
    }
    sqlite3_finalize(st);
    return out;
  }

  // The first row's first column as text ("" when there is none).
  std::string firstText(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Reaches the handle of a Connection, for the aids below.
struct ConnectionAccess {
  static sqlite3* handle(const Connection& connection) { return connection.db_; }
};

// Calls `handler` every `instructions` virtual-machine steps of `connection`'s statements; a
// handler answering non-zero interrupts the statement. A null handler removes it.
inline void setProgressHandler(Connection& connection, int instructions, int (*handler)(void*),
                               void* context) {
  sqlite3_progress_handler(ConnectionAccess::handle(connection), instructions, handler, context);
}

// The SQL, with its current bindings written in, of the statement prepared last among those
// still prepared on `connection`; none when there is none.
inline std::optional<std::string> preparedStatementSql(const Connection& connection) {
  sqlite3_stmt* statement = sqlite3_next_stmt(ConnectionAccess::handle(connection), nullptr);
  if (!statement) return std::nullopt;
  char* expanded = sqlite3_expanded_sql(statement);
  if (!expanded) return std::nullopt;
  std::string text(expanded);
  sqlite3_free(expanded);
  return text;
}

// Whether `connection` runs in defensive mode (no writes that could damage the file).
inline bool defensive(const Connection& connection) {
  int on = -1;
  sqlite3_db_config(ConnectionAccess::handle(connection), SQLITE_DBCONFIG_DEFENSIVE, -1, &on);
  return on == 1;
}

// Switches defensive mode.
inline void setDefensive(Connection& connection, bool on) {
  sqlite3_db_config(ConnectionAccess::handle(connection), SQLITE_DBCONFIG_DEFENSIVE, on ? 1 : 0,
                    nullptr);
}

}  // namespace platform::sqlite::testing
