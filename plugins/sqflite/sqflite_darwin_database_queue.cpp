/*
 * Opens a SQLite connection up front, then passes it to caller-supplied units on one serial queue.
 * Blocking and asynchronous calls both end in runUnit() or closeOnQueue(), and runUnit() gets its
 * connection from database(), which reopens lazily after a close. The connection pointer and the
 * closed-for-good flag need no lock, because after construction only code on that queue uses them.
 */
#include "plugins/sqflite/sqflite_darwin_database_queue.h"

#include <cstdio>

#include "platform/core/assertion.h"
#include "plugins/sqflite/sqflite_darwin_database.h"

namespace sqflite {

using platform::Log;
using platform::LogPtr;
using platform::makeSerialQueue;

std::shared_ptr<SqfliteDarwinDatabaseQueue>
SqfliteDarwinDatabaseQueue::databaseQueueWithPath(std::optional<std::string> path, int flags,
                                                  const char* vfsName, LogPtr log) {
  if (!log) log = Log::cached("com.lumora.platform", "sqlite");
  auto db = SqfliteDarwinDatabase::databaseWithPath(path, log);
  if (!db || !db->openWithFlags(flags, vfsName)) {
    log->notice("Could not create database queue for path " + path.value_or("(null)"));
    return nullptr;
  }
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<SqfliteDarwinDatabaseQueue> q(new SqfliteDarwinDatabaseQueue());
  q->path_ = std::move(path);
  q->db_ = std::move(db);
  q->openFlags_ = flags;
  q->log_ = std::move(log);
  // Copied, since a reopen needs the name long after the caller's pointer may have gone.
  if (vfsName) q->vfsName_ = vfsName;
  char label[64];
  std::snprintf(label, sizeof label, "sqlconn.SqfliteDarwinDatabaseQueue<%p>",
                static_cast<void*>(q.get()));
  q->queue_ = makeSerialQueue(label);
  q->onQueue_.bindTo(q->queue_);
  return q;
}

SqfliteDarwinDatabaseQueue::~SqfliteDarwinDatabaseQueue() = default;

SqfliteDarwinDatabase* SqfliteDarwinDatabaseQueue::database() {
  LUMORA_CHECK_SEQUENCE(onQueue_);
  // Tested before the reopen below, which would otherwise undo closeForGood().
  if (closedForGood_) return nullptr;
  if (!db_ || !db_->isOpen()) {
    // After closeOnQueue() there is no object, so a new one is made; one that is merely closed is
    // opened again in place.
    if (!db_) db_ = SqfliteDarwinDatabase::databaseWithPath(path_, log_);
    if (!db_ || !db_->openWithFlags(openFlags_, vfsName_ ? vfsName_->c_str() : nullptr)) {
      log_->notice("SqfliteDarwinDatabaseQueue could not reopen database for path " +
                   path_.value_or("(null)"));
      // Dropping the failed object lets the next unit try again from scratch.
      db_.reset();
      return nullptr;
    }
  }
  return db_.get();
}

void SqfliteDarwinDatabaseQueue::runUnit(const Unit& unit) {
  LUMORA_CHECK_SEQUENCE(onQueue_);
  SqfliteDarwinDatabase* db = database();
  // Runs even when db is null, so each unit must check its argument.
  unit(db);
  if (db && db->hasOpenResultSets()) {
    log_->notice("Warning: there is at least one open result set around after performing "
                 "[SqfliteDarwinDatabaseQueue inDatabase:]");
  }
}

void SqfliteDarwinDatabaseQueue::closeOnQueue(bool forGood) {
  LUMORA_CHECK_SEQUENCE(onQueue_);
  if (forGood) closedForGood_ = true;
  // A repeated close finds db_ null and only updates the flag.
  if (db_) db_->close();
  db_.reset();
}

void SqfliteDarwinDatabaseQueue::inDatabase(const Unit& unit) {
  if (!LUMORA_CHECK(!queue_->isCurrent(),
                    "inDatabase: was called reentrantly on the same queue, which would lead to "
                    "a deadlock")) {
    return;
  }
  // Keep this object alive while the unit runs, whoever drops it meanwhile.
  auto self = shared_from_this();
  // Capturing unit by reference works because sync() returns only after it has run.
  queue_->sync([self, &unit] { self->runUnit(unit); });
}

void SqfliteDarwinDatabaseQueue::inDatabaseAsync(Unit unit) {
  // The caller does not wait here, so the closure owns the unit.
  queue_->async([self = shared_from_this(), unit = std::move(unit)] { self->runUnit(unit); });
}

void SqfliteDarwinDatabaseQueue::close() {
  auto self = shared_from_this();
  queue_->sync([self] { self->closeOnQueue(false); });
}

void SqfliteDarwinDatabaseQueue::closeForGood() {
  auto self = shared_from_this();
  queue_->sync([self] { self->closeOnQueue(true); });
}

void SqfliteDarwinDatabaseQueue::closeForGoodAsync(std::function<void()> completion) {
  queue_->async([self = shared_from_this(), completion = std::move(completion)] {
    self->closeOnQueue(true);
    if (completion) completion();
  });
}

}  // namespace sqflite
