/*
 * Looks statements up by SQL text and lends out pointers into the map, going to the connection
 * only on a miss.
 */
#include "platform/sqlite/statement_cache.h"

namespace platform::sqlite {

Statement* StatementCache::find(std::string_view sql) {
  const auto found = entries_.find(sql);
  return found == entries_.end() ? nullptr : &found->second;
}

Statement* StatementCache::insert(std::string sql, Statement statement) {
  // Map entries do not move, so pointers lent earlier for this text stay valid and see the
  // replacement.
  Statement& kept = entries_[std::move(sql)];
  kept = std::move(statement);
  return &kept;
}

Statement* StatementCache::prepare(Connection& connection, const std::string& sql, int* code) {
  if (code) *code = kOk;
  if (Statement* kept = find(sql)) return kept;
  Statement statement;
  const int prepared = connection.prepare(sql, statement);
  if (code) *code = prepared;
  // SQL holding only a comment prepares with kOk but no statement, so null can come with kOk.
  if (prepared != kOk || !statement) return nullptr;
  return insert(sql, std::move(statement));
}

bool StatementCache::holds(std::string_view sql, const Statement* statement) const {
  const auto found = entries_.find(sql);
  return found != entries_.end() && &found->second == statement;
}

void StatementCache::release(Statement& statement) {
  statement.reset();
  statement.clearBindings();
}

}  // namespace platform::sqlite
