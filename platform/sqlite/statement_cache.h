// platform::sqlite::StatementCache: prepared statements kept by their SQL text, so a statement
// run again and again is prepared once. A cached statement belongs to the cache: its users hand
// it back with release() (reset, bindings cleared) and only clear() (or dropping the cache)
// finalises it. Which statements are worth keeping is the owner's choice.
//
// Threads: as the connection the statements were prepared on.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "platform/sqlite/connection.h"
#include "platform/sqlite/statement.h"

namespace platform::sqlite {

class StatementCache {
 public:
  // The statement kept for `sql`, or null.
  Statement* find(std::string_view sql);
  // Keeps `statement` for `sql` (replacing, and so finalising, one kept before) and answers it.
  Statement* insert(std::string sql, Statement statement);
  // The statement kept for `sql`, prepared on `connection` and kept when it is not there yet.
  // Null when the prepare fails (its code in `code`) or yields no statement.
  Statement* prepare(Connection& connection, const std::string& sql, int* code = nullptr);
  // Whether `statement` is the one kept for `sql`.
  bool holds(std::string_view sql, const Statement* statement) const;
  // Hands a cached statement back: reset and its bindings cleared, ready for the next use.
  static void release(Statement& statement);

  std::size_t size() const { return entries_.size(); }
  // Finalises every kept statement.
  void clear() { entries_.clear(); }

 private:
  std::map<std::string, Statement, std::less<>> entries_;
};

}  // namespace platform::sqlite
