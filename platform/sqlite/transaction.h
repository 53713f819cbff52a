// platform::sqlite::Transaction: one transaction on a Connection, begun when made and rolled back
// when dropped before commit() succeeded, so a failure or an exception part-way never leaves
// half a change behind or a transaction open.
//
// Threads: as its connection.
#pragma once

#include <utility>

#include "platform/sqlite/connection.h"

namespace platform::sqlite {

class Transaction {
 public:
  // When the transaction takes its locks: at the first read or write, at once for writing, or at
  // once for writing with readers shut out too.
  enum class Mode { Deferred, Immediate, Exclusive };

  Transaction(Connection& connection, Mode mode = Mode::Deferred);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // kOk when the transaction began, else SQLite's failure (and nothing is open).
  int beginCode() const { return beginCode_; }
  bool isOpen() const { return open_; }
  // Commits. When the commit fails while the connection is still inside the transaction, it is
  // rolled back. Answers kOk or the commit's failure.
  int commit();
  // Rolls back (nothing when no longer open).
  int rollback();

  // Runs `body` (answering true to keep its changes) in a transaction: commits when it answers
  // true, rolls back when it answers false or throws (the exception goes on to the caller).
  // Answers kOk when committed, kError when `body` declined, else SQLite's failure.
  template <typename Body> static int run(Connection& connection, Mode mode, Body&& body) {
    Transaction transaction(connection, mode);
    if (transaction.beginCode() != kOk) return transaction.beginCode();
    if (!std::forward<Body>(body)()) {
      transaction.rollback();
      return kError;
    }
    return transaction.commit();
  }

 private:
  Connection& connection_;
  int beginCode_ = kOk;
  bool open_ = false;
};

}  // namespace platform::sqlite
