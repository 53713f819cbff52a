// platform::sqlite::Statement: one prepared statement of a Connection, owned by whoever holds it
// and finalised when dropped. Binds parameters by position (typed, from a platform::Value, or from
// borrowed text and bytes) and reads the columns of the row it stands on.
//
// Threads: as its connection; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/core/value.h"
#include "platform/sqlite/result_codes.h"

struct sqlite3_stmt;

namespace platform::sqlite {

class Connection;

// How bound text and bytes are held: copied into the statement, or read where they lie. Borrowed
// data must stay alive and unchanged until the statement is reset with its bindings cleared, or
// bound again, or finalised.
enum class Binding { Copied, Borrowed };

class Statement {
 public:
  Statement() = default;
  ~Statement() { finalize(); }
  Statement(Statement&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Whether a statement is held (a prepare of only white space or a comment yields none).
  explicit operator bool() const { return handle_ != nullptr; }
  // Identifies the statement while it lives (see Connection::finalizeRemainingStatements).
  const void* id() const { return handle_; }

  // Finalises the statement; answers the result code of its last step as SQLite does.
  int finalize();
  // Forgets the statement without finalising it: for a statement the connection already
  // finalised on close.
  void abandon() { handle_ = nullptr; }

  // kRow when a row is current, kDone at the end, else the failure.
  int step();
  int reset();
  int clearBindings();
  int parameterCount() const;
  // The statement's SQL text.
  std::string_view sql() const;

  // Binding (positions start at 1). Each answers kOk or SQLite's failure.
  int bindNull(int position);
  int bindInt64(int position, std::int64_t value);
  int bindDouble(int position, double value);
  // A view without data (a default one) binds NULL, as SQLite does for a null pointer.
  int bindText(int position, std::string_view text, Binding binding);
  // Empty bytes bind a zero-length blob, never NULL.
  int bindBlob(int position, std::span<const std::uint8_t> bytes, Binding binding);
  // Null as NULL, Bool and Int as INTEGER (a bool as 1 or 0), Double as REAL, a date as REAL
  // seconds since 1970, String as TEXT, Bytes as BLOB (see bindBlob). Any other kind is left
  // unbound and answers kMismatch. Text and bytes are held as `textBinding` and `bytesBinding`.
  int bindValue(int position, const platform::Value& value, Binding textBinding,
                Binding bytesBinding);
  int bindValue(int position, const platform::Value& value, Binding binding) {
    return bindValue(position, value, binding, binding);
  }

  // Reading the current row (columns start at 0).
  int columnCount() const;
  // None when SQLite has no name for it.
  const char* columnName(int column) const;
  ColumnType columnType(int column) const;
  std::int64_t columnInt64(int column) const;
  double columnDouble(int column) const;
  // The column's text, converted when it holds another type. Null data for NULL (and for a
  // failed conversion), so the NULL test rides on the read itself.
  std::optional<std::string_view> columnText(int column) const;
  // The column's bytes; a null data pointer for NULL and for a zero-length value.
  std::span<const std::uint8_t> columnBlob(int column) const;
  // The column as a value: INTEGER as Int, FLOAT as Double, TEXT as String, BLOB as Bytes, NULL as
  // null. None for a zero-length blob and for a value SQLite could not hand out.
  std::optional<platform::Value> columnValue(int column) const;

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* handle) : handle_(handle) {}

  sqlite3_stmt* handle_ = nullptr;
};

}  // namespace platform::sqlite
