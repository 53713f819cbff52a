#include "platform/sqlite/transaction.h"

namespace platform::sqlite {

namespace {

const char* beginStatement(Transaction::Mode mode) {
  switch (mode) {
  case Transaction::Mode::Immediate:
    return "BEGIN IMMEDIATE TRANSACTION";
  case Transaction::Mode::Exclusive:
    return "BEGIN EXCLUSIVE TRANSACTION";
  case Transaction::Mode::Deferred:
    break;
  }
  return "BEGIN TRANSACTION";
}

}  // namespace

Transaction::Transaction(Connection& connection, Mode mode) : connection_(connection) {
  beginCode_ = connection_.exec(beginStatement(mode));
  open_ = beginCode_ == kOk;
}

Transaction::~Transaction() {
  rollback();
}

int Transaction::commit() {
  if (!open_) return kMisuse;
  const int code = connection_.exec("COMMIT TRANSACTION");
  if (code == kOk || connection_.autocommit()) {
    // Committed, or SQLite already ended the transaction itself.
    open_ = false;
    return code;
  }
  rollback();
  return code;
}

int Transaction::rollback() {
  if (!open_) return kOk;
  open_ = false;
  // SQLite may already have rolled back on its own (after a full disk, an I/O error).
  if (connection_.autocommit()) return kOk;
  return connection_.exec("ROLLBACK TRANSACTION");
}

}  // namespace platform::sqlite
