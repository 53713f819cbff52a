#include "plugins/sqflite/sqflite_database.h"

#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/core/assertion.h"
#include "platform/core/error.h"
#include "platform/core/utf8.h"
#include "platform/engine/method_codec.h"
#include "platform/engine/standard_codec.h"
#include "platform/sqlite/statement.h"
#include "plugins/sqflite/sqflite_darwin_database.h"
#include "plugins/sqflite/sqflite_darwin_database_queue.h"
#include "plugins/sqflite/sqflite_log.h"

namespace sqflite {

using platform::Value;
using platform::ValueList;
using platform::ValueMap;

namespace {

// The text that marks the defensive-mode switch; it is then run like any other statement.
constexpr std::string_view kDefensiveOffSql = "PRAGMA sqflite -- db_config_defensive_off";

std::string argumentsText(const ValueList& arguments) {
  return arguments.empty() ? std::string() : Value(arguments).debugString();
}

// What an insert answers: the new row's id, or null when no row went in (a conflict ignored it).
Value insertResult(SqfliteDarwinDatabase* db) {
  return db->changes() == 0 ? Value() : Value(db->lastInsertRowId());
}

// A batch entry run where it lies in the message, without becoming values: a map of "method"
// (insert, update or execute), "sql" and, when present, "arguments" (null, or a list of nulls,
// booleans, numbers and texts), and of no other key. Its statement, when it is the one the
// connection keeps, is bound straight from the message and stepped. Any other entry, or one
// whose statement is not kept, runs through its operation as every entry once did: the two ways
// give the same reply and leave the same database.
struct PlainEntry {
  enum class Method { Insert, Update, Execute };
  // One argument, as it is bound: booleans as the integers 0 and 1, texts where they lie.
  struct Argument {
    enum class Kind { Null, Integer, Real, Text };
    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    double real = 0;
    std::string_view text;
  };
  // Entries with more arguments run through their operation.
  static constexpr std::size_t kMaxArguments = 16;

  Method method = Method::Execute;
  std::string_view sql;
  std::size_t argumentCount = 0;
  std::array<Argument, kMaxArguments> arguments;
};

constexpr auto fieldByte(flutter::StandardField field) {
  return static_cast<std::uint8_t>(field);
}

// Reads one argument of a kind bound as it lies; false for any other kind.
bool readPlainArgument(flutter::StandardReader& reader, PlainEntry::Argument& argument) {
  using flutter::StandardField;
  using Kind = PlainEntry::Argument::Kind;
  switch (static_cast<StandardField>(reader.readByte())) {
  case StandardField::Nil:
    argument.kind = Kind::Null;
    return true;
  case StandardField::True:
    argument.kind = Kind::Integer;
    argument.integer = 1;
    return true;
  case StandardField::False:
    argument.kind = Kind::Integer;
    argument.integer = 0;
    return true;
  case StandardField::Int32:
    argument.kind = Kind::Integer;
    argument.integer = reader.readScalar<std::int32_t>();
    return true;
  case StandardField::Int64:
    argument.kind = Kind::Integer;
    argument.integer = reader.readScalar<std::int64_t>();
    return true;
  case StandardField::Float64:
    reader.readAlignment(8);
    argument.kind = Kind::Real;
    argument.real = reader.readScalar<double>();
    return true;
  case StandardField::String:
    argument.kind = Kind::Text;
    argument.text = reader.readUTF8View();
    return true;
  default:
    return false;
  }
}

// Binds an argument as bindObject binds the value it stands for, texts borrowed.
int bindPlainArgument(platform::sqlite::Statement& statement, int index,
                      const PlainEntry::Argument& argument) {
  using Kind = PlainEntry::Argument::Kind;
  switch (argument.kind) {
  case Kind::Integer:
    return statement.bindInt64(index, argument.integer);
  case Kind::Real:
    return statement.bindDouble(index, argument.real);
  case Kind::Text:
    return statement.bindText(index, argument.text, platform::sqlite::Binding::Borrowed);
  case Kind::Null:
    break;
  }
  return statement.bindNull(index);
}

// Whether `text` is `name`, a short constant: by length, then by bytes.
inline bool isName(std::string_view text, std::string_view name) {
  return text.size() == name.size() && std::memcmp(text.data(), name.data(), name.size()) == 0;
}

// Reads the entry at the reader as a PlainEntry; false when it is no such entry (the reader is
// then anywhere within it).
bool readPlainEntry(flutter::StandardReader& reader, PlainEntry& entry) {
  using flutter::StandardField;
  if (reader.readByte() != fieldByte(StandardField::Map)) return false;
  const std::size_t count = reader.readSize();
  bool method = false;
  bool sql = false;
  bool arguments = false;
  entry.argumentCount = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (reader.readByte() != fieldByte(StandardField::String)) return false;
    const std::string_view key = reader.readUTF8View();
    if (isName(key, SqfliteParamSqlArguments) && !arguments) {
      arguments = true;
      const std::uint8_t type = reader.readByte();
      if (type == fieldByte(StandardField::Nil)) continue;
      if (type != fieldByte(StandardField::List)) return false;
      const std::size_t argumentCount = reader.readSize();
      if (argumentCount > PlainEntry::kMaxArguments) return false;
      for (std::size_t k = 0; k < argumentCount; ++k)
        if (!readPlainArgument(reader, entry.arguments[k])) return false;
      entry.argumentCount = argumentCount;
    } else if (isName(key, SqfliteParamMethod) && !method) {
      method = true;
      if (reader.readByte() != fieldByte(StandardField::String)) return false;
      const std::string_view name = reader.readUTF8View();
      if (isName(name, SqfliteMethodInsert)) {
        entry.method = PlainEntry::Method::Insert;
      } else if (isName(name, SqfliteMethodUpdate)) {
        entry.method = PlainEntry::Method::Update;
      } else if (isName(name, SqfliteMethodExecute)) {
        entry.method = PlainEntry::Method::Execute;
      } else {
        return false;
      }
    } else if (isName(key, SqfliteParamSql) && !sql) {
      sql = true;
      if (reader.readByte() != fieldByte(StandardField::String)) return false;
      entry.sql = reader.readUTF8View();
    } else {
      return false;
    }
  }
  return method && sql;
}

// A batch's "operations", entry by entry: the list of a call that arrived decoded, or the list
// the channel left encoded, whose entries are read one at a time into one value that each entry
// reuses (an entry is never built beside the others), or, when asked for, as PlainEntries.
class BatchEntries {
 public:
  // Absent or null: no entries. Neither that nor a list: not valid().
  explicit BatchEntries(const Value* operations) {
    if (!operations || operations->isNull()) return;
    if (const ValueList* list = operations->ifList()) {
      decoded_ = list;
      size_ = list->size();
    } else if (auto encoded = operations->asObjectOf<flutter::EncodedValue>();
               encoded && encoded->isList()) {
      encoded_.emplace(*encoded);
      size_ = encoded_->size();
    } else {
      valid_ = false;
    }
  }

  bool valid() const { return valid_; }
  std::size_t size() const { return size_; }
  // The next entry, good until the next call; null after the last. With `plain`, an encoded
  // entry that is a PlainEntry is read into it instead (and `*wasPlain` set): the entry's value
  // is then only made when asked for (value()).
  const Value* next(PlainEntry* plain = nullptr, bool* wasPlain = nullptr) {
    if (!encoded_) return index_ < size_ ? &(*decoded_)[index_++] : nullptr;
    if (!plain) return encoded_->next(current_) ? &current_ : nullptr;
    std::optional<bool> taken = encoded_->nextVia(
        [plain](flutter::StandardReader& reader) { return readPlainEntry(reader, *plain); },
        current_, &position_);
    if (!taken) return nullptr;
    *wasPlain = *taken;
    return &current_;
  }
  // The value of the PlainEntry next() read last.
  const Value& value() {
    encoded_->readAt(position_, current_);
    return current_;
  }

 private:
  bool valid_ = true;
  std::size_t size_ = 0;
  const ValueList* decoded_ = nullptr;
  std::size_t index_ = 0;
  std::optional<flutter::EncodedListReader> encoded_;
  std::size_t position_ = 0;
  Value current_;
};

}  // namespace

flutter::Error databaseClosedError() {
  return flutter::Error{SqliteErrorCode, "database_closed", {}};
}

void SqfliteDatabase::logSql(const std::string& sql, const ValueList& arguments) const {
  if (logLevel > 0) {
    sqfliteLog(sqlTextForLog(sql) + " " + sqlTextForLog(argumentsText(arguments)));
  }
}

// ---------------------------------------------------------------------------------------------
// Entering the connection

void SqfliteDatabase::inDatabase(std::function<void(SqfliteDarwinDatabase*)> block) {
  // Straight onto the serial queue: a hop through a concurrent queue first would let two calls
  // in flight overtake each other.
  fmDatabaseQueue->inDatabaseAsync(std::move(block));
}

void SqfliteDatabase::runSqlCall(const SqfliteOperationPtr& operation) {
  auto self = shared_from_this();
  inDatabase([self, operation](SqfliteDarwinDatabase* db) {
    if (self->isClosed()) {
      operation->error(databaseClosedError());
      return;
    }
    if (!db) {
      operation->error(
          flutter::Error{SqliteErrorCode, "open_failed " + self->path.value_or(std::string()), {}});
      return;
    }
    try {
      const std::string method = operation->getMethod();
      if (method == SqfliteMethodInsert) {
        self->dbInsert(db, operation);
      } else if (method == SqfliteMethodQuery) {
        self->dbQuery(db, operation);
      } else if (method == SqfliteMethodUpdate) {
        self->dbUpdate(db, operation);
      } else if (method == SqfliteMethodExecute) {
        self->dbExecute(db, operation);
      } else if (method == "batch") {
        self->dbBatch(db, operation);
      } else if (method == "queryCursorNext") {
        self->dbQueryCursorNext(db, operation);
      } else {
        operation->error(flutter::Error{SqfliteErrorBadParam, "Unknown method " + method, {}});
      }
    } catch (const std::exception& e) {
      operation->error(
          flutter::Error{SqliteErrorCode, std::string("internal error: ") + e.what(), {}});
    }
  });
}

void SqfliteDatabase::close(std::function<void()> completion) {
  auto self = shared_from_this();
  fmDatabaseQueue->inDatabaseAsync([self](SqfliteDarwinDatabase*) {
    // Calls handed in before the close have run by now; every later one finds it closed.
    self->closed_.store(true);
    // Cursors hold statements of this connection: close them before the connection so that
    // nothing is left for SQLite's close to finalise behind their back.
    self->closeAllCursors();
    // Operations parked behind a transaction will never pass the gate now.
    auto parked = std::move(self->noTransactionOperationQueue_);
    self->noTransactionOperationQueue_.clear();
    for (auto& entry : parked)
      entry.operation->error(databaseClosedError());
  });
  fmDatabaseQueue->closeForGoodAsync(std::move(completion));
}

// ---------------------------------------------------------------------------------------------
// Transaction gate

void SqfliteDatabase::wrapSqlOperationHandler(SqfliteDarwinDatabase* db,
                                              const SqfliteOperationPtr& operation,
                                              const SqfliteOperationHandler& handler) {
  if (!currentTransactionId_) {
    handler(db, operation);
    return;
  }
  auto transactionId = operation->getTransactionId();
  bool parks = !transactionId || (static_cast<std::int32_t>(*transactionId) !=
                                      static_cast<std::int32_t>(*currentTransactionId_) &&
                                  static_cast<std::int32_t>(*transactionId) != -1);
  if (parks) {
    noTransactionOperationQueue_.push_back(SqfliteQueuedOperation{operation, handler});
    return;
  }
  handler(db, operation);
  if (!currentTransactionId_ && !noTransactionOperationQueue_.empty()) dbRunQueuedOperations(db);
}

void SqfliteDatabase::dbRunQueuedOperations(SqfliteDarwinDatabase* db) {
  while (!currentTransactionId_ && !noTransactionOperationQueue_.empty()) {
    SqfliteQueuedOperation entry = std::move(noTransactionOperationQueue_.front());
    noTransactionOperationQueue_.pop_front();
    entry.handler(db, entry.operation);
  }
}

// ---------------------------------------------------------------------------------------------
// Statements

void SqfliteDatabase::dbHandleError(SqfliteDarwinDatabase* db,
                                    const SqfliteOperationPtr& operation) {
  std::string message = "SqfliteDarwinDatabase (code " + std::to_string(db->lastErrorCode()) +
                        "): " + db->lastErrorMessage();
  Value details;
  if (auto sql = operation->getSql()) {
    auto arguments = operation->getSqlArguments();
    details = Value::map(
        {{Value(SqfliteParamSql), Value(*sql)},
         {Value(SqfliteParamSqlArguments), Value(arguments ? arguments->list() : ValueList{})}});
  }
  operation->error(flutter::Error{SqliteErrorCode, std::move(message), std::move(details)});
}

bool SqfliteDatabase::dbExecuteOrError(SqfliteDarwinDatabase* db,
                                       const SqfliteOperationPtr& operation) {
  auto sql = operation->getSql();
  if (!sql) {
    operation->error(invalidArgumentError(SqfliteParamSql, operation->getMethod()));
    return false;
  }
  auto arguments = operation->getSqlArguments();
  if (!arguments) {
    operation->error(invalidArgumentError(SqfliteParamSqlArguments, operation->getMethod()));
    return false;
  }
  if (*sql == kDefensiveOffSql) {
    if (db->connection()) db->connection()->setDefensive(false);
  }
  const ValueList& values = arguments->list();
  logSql(*sql, values);
  bool ok = values.empty() ? db->executeUpdate(*sql) : db->executeUpdate(*sql, values);
  auto inTransactionChange = operation->getInTransactionChange();
  if (inTransactionChange) {
    if (!*inTransactionChange) {
      inTransaction_.store(false);
    } else if (ok) {
      inTransaction_.store(true);
    }
  }
  if (!ok) {
    dbHandleError(db, operation);
    return false;
  }
  return true;
}

void SqfliteDatabase::dbExecute(SqfliteDarwinDatabase* db, const SqfliteOperationPtr& operation) {
  auto self = shared_from_this();
  wrapSqlOperationHandler(
      db, operation, [self](SqfliteDarwinDatabase* database, const SqfliteOperationPtr& op) {
        auto inTransactionChange = op->getInTransactionChange();
        if (inTransactionChange.value_or(false) && op->hasNullTransactionId()) {
          std::int32_t id = ++self->lastTransactionId_;
          self->currentTransactionId_ = id;
          if (self->dbExecuteOrError(database, op)) {
            op->success(Value::map({{Value(SqfliteParamTransactionId), Value(id)}}));
          } else {
            self->currentTransactionId_.reset();
          }
          return;
        }
        if (self->dbExecuteOrError(database, op)) {
          if (inTransactionChange && !*inTransactionChange) self->currentTransactionId_.reset();
          op->success(Value());
        } else if (inTransactionChange && !*inTransactionChange &&
                   database->connection()->autocommit()) {
          // A failed end of a transaction SQLite has already rolled back itself (after an I/O
          // error or a full disk): the transaction is over all the same, and the operations
          // parked behind it must run, or the database would stall for good.
          self->currentTransactionId_.reset();
        }
      });
}

bool SqfliteDatabase::dbDoExecute(SqfliteDarwinDatabase* db, const SqfliteOperationPtr& operation) {
  if (!dbExecuteOrError(db, operation)) return false;
  operation->success(Value());
  return true;
}

bool SqfliteDatabase::dbDoInsert(SqfliteDarwinDatabase* db, const SqfliteOperationPtr& operation) {
  if (!dbExecuteOrError(db, operation)) return false;
  if (operation->getNoResult()) {
    operation->success(Value());
    return true;
  }
  Value result = insertResult(db);
  if (logLevel > 0)
    sqfliteLog(result.isNull() ? std::string("no changes")
                               : "inserted " + std::to_string(*result.ifInt()));
  operation->success(std::move(result));
  return true;
}

bool SqfliteDatabase::dbDoUpdate(SqfliteDarwinDatabase* db, const SqfliteOperationPtr& operation) {
  if (!dbExecuteOrError(db, operation)) return false;
  if (operation->getNoResult()) {
    operation->success(Value());
    return true;
  }
  std::int32_t changed = db->changes();
  if (logLevel > 0) sqfliteLog("changed " + std::to_string(changed));
  operation->success(Value(changed));
  return true;
}

void SqfliteDatabase::dbInsert(SqfliteDarwinDatabase* db, const SqfliteOperationPtr& operation) {
  auto self = shared_from_this();
  wrapSqlOperationHandler(db, operation,
                          [self](SqfliteDarwinDatabase* database, const SqfliteOperationPtr& op) {
                            self->dbDoInsert(database, op);
                          });
}

void SqfliteDatabase::dbUpdate(SqfliteDarwinDatabase* db, const SqfliteOperationPtr& operation) {
  auto self = shared_from_this();
  wrapSqlOperationHandler(db, operation,
                          [self](SqfliteDarwinDatabase* database, const SqfliteOperationPtr& op) {
                            self->dbDoUpdate(database, op);
                          });
}

void SqfliteDatabase::dbQuery(SqfliteDarwinDatabase* db, const SqfliteOperationPtr& operation) {
  auto self = shared_from_this();
  wrapSqlOperationHandler(db, operation,
                          [self](SqfliteDarwinDatabase* database, const SqfliteOperationPtr& op) {
                            self->dbDoQuery(database, op);
                          });
}

// ---------------------------------------------------------------------------------------------
// Queries and cursors

namespace {

// One column of the current row of `st`, which has just stepped to a row, and `index` is one of
// its columns: read straight from the statement, with what the result set's column readers
// give for each type (text that is not valid UTF-8 reads as null, a blob without bytes as an
// empty one).
Value rowValue(const platform::sqlite::Statement* st, int index) {
  using platform::sqlite::ColumnType;
  switch (st->columnType(index)) {
  case ColumnType::Integer:
    return Value(st->columnInt64(index));
  case ColumnType::Float:
    return Value(st->columnDouble(index));
  case ColumnType::Blob: {
    const auto blob = st->columnBlob(index);
    if (!blob.data()) return Value(platform::Bytes{});
    return Value(platform::Bytes(blob.begin(), blob.end()));
  }
  case ColumnType::Text: {
    const auto text = st->columnText(index);
    if (!text) return Value(std::string());
    return platform::isValidUtf8(*text) ? Value(*text) : Value();
  }
  default:
    return Value();
  }
}

// One column of the current row, converted where it is stored: a row's values are built in
// place instead of being moved into the row.
struct ColumnValue {
  const platform::sqlite::Statement* st;
  int index;
  operator Value() const { return rowValue(st, index); }
};

}  // namespace

bool SqfliteDatabase::resultSetToResults(SqfliteDarwinResultSet& rs,
                                         std::optional<std::int64_t> pageSize, Value* result) {
  ValueList columns;
  ValueList rows;
  int columnCount = 0;
  bool any = false;
  while (rs.next()) {
    if (!any) {
      any = true;
      columnCount = rs.columnCount();
      for (int i = 0; i < columnCount; ++i)
        columns.emplace_back(rs.columnNameForIndex(i));
    }
    // A row is current, so the statement is live and has columnCount columns.
    const platform::sqlite::Statement* st = rs.currentStatement();
    ValueList row;
    row.reserve(static_cast<std::size_t>(columnCount));
    for (int i = 0; i < columnCount; ++i)
      row.emplace_back(ColumnValue{st, i});
    rows.emplace_back(std::move(row));
    if (pageSize) {
      // The page size is taken as its 32-bit value: 0 still hands out one row per page, a
      // negative size never ends a page.
      auto limit = static_cast<std::uint64_t>(
          static_cast<std::int64_t>(static_cast<std::int32_t>(*pageSize)));
      if (static_cast<std::uint64_t>(rows.size()) >= limit) break;
    }
  }
  if (rs.stepFailed()) return false;
  if (!any) {
    *result = Value::emptyMap();
    return true;
  }
  // Built by moving: a map made from an initializer list would copy every row.
  platform::ValueMap map;
  map.emplace(Value("columns"), Value(std::move(columns)));
  map.emplace(Value("rows"), Value(std::move(rows)));
  *result = Value(std::move(map));
  return true;
}

bool SqfliteDatabase::dbDoQuery(SqfliteDarwinDatabase* db, const SqfliteOperationPtr& operation) {
  auto sql = operation->getSql();
  if (!sql) {
    operation->error(invalidArgumentError(SqfliteParamSql, operation->getMethod()));
    return false;
  }
  auto arguments = operation->getSqlArguments();
  if (!arguments) {
    operation->error(invalidArgumentError(SqfliteParamSqlArguments, operation->getMethod()));
    return false;
  }
  std::optional<std::int64_t> pageSize;
  if (const Value* v = operation->getArgument("cursorPageSize"); v && !v->isNull()) {
    if (!v->isInt()) {
      operation->error(invalidArgumentError("cursorPageSize", operation->getMethod()));
      return false;
    }
    pageSize = v->asInt();
  }
  logSql(*sql, arguments->list());
  auto rs = db->executeQuery(*sql, arguments->list());
  if (!rs) {
    // Whatever refused the statement (SQLite, or the layer's own checks such as the bind
    // count), the query did not run.
    dbHandleError(db, operation);
    return false;
  }
  Value result;
  if (!resultSetToResults(*rs, pageSize, &result)) {
    rs->close();
    dbHandleError(db, operation);
    return false;
  }
  if (pageSize && rs->hasAnotherRow()) {
    auto cursor = std::make_shared<SqfliteCursor>();
    cursor->cursorId = ++lastCursorId_;
    cursor->pageSize = *pageSize;
    cursor->resultSet = rs;
    cursorMap_[cursor->cursorId] = cursor;
    result.set(Value("cursorId"), Value(static_cast<std::int32_t>(cursor->cursorId)));
    // The cursor owns the result set from now on: the connection must not close it at the end
    // of this unit of work.
    db->resultSetDidClose(rs.get());
  } else {
    rs->close();
  }
  operation->success(std::move(result));
  return true;
}

void SqfliteDatabase::dbQueryCursorNext(SqfliteDarwinDatabase* db,
                                        const SqfliteOperationPtr& operation) {
  const Value* idValue = operation->getArgument("cursorId");
  bool cancel = operation->getBoolArgument("cancel");
  if (!idValue || !idValue->isInt()) {
    operation->error(invalidArgumentError("cursorId", operation->getMethod()));
    return;
  }
  std::int64_t cursorId = idValue->asInt();
  if (logLevel > 1) {
    sqfliteLog("queryCursorNext " + std::to_string(cursorId) + (cancel ? " (cancel)" : ""));
  }
  if (cancel) {
    closeCursorById(cursorId);
    operation->success(Value());
    return;
  }
  auto it = cursorMap_.find(cursorId);
  if (it == cursorMap_.end()) {
    sqfliteLog("cursor " + std::to_string(cursorId) + " not found.");
    operation->error(flutter::Error{SqliteErrorCode, "Cursor not found", {}});
    return;
  }
  auto cursor = it->second;
  Value page;
  if (!resultSetToResults(*cursor->resultSet, cursor->pageSize, &page)) {
    closeCursor(cursor);
    dbHandleError(db, operation);
    return;
  }
  if (cursor->resultSet->hasAnotherRow()) {
    page.set(Value("cursorId"), Value(static_cast<std::int32_t>(cursorId)));
    db->resultSetDidClose(cursor->resultSet.get());
  } else {
    closeCursor(cursor);
  }
  operation->success(std::move(page));
}

void SqfliteDatabase::closeCursor(std::shared_ptr<SqfliteCursor> cursor) {
  if (logLevel > 1) sqfliteLog("closing cursor " + std::to_string(cursor->cursorId));
  cursorMap_.erase(cursor->cursorId);
  if (cursor->resultSet) cursor->resultSet->close();
}

void SqfliteDatabase::closeCursorById(std::int64_t cursorId) {
  auto it = cursorMap_.find(cursorId);
  if (it != cursorMap_.end()) closeCursor(it->second);
}

void SqfliteDatabase::closeAllCursors() {
  auto cursors = cursorMap_;
  for (auto& [id, cursor] : cursors)
    closeCursor(cursor);
}

// ---------------------------------------------------------------------------------------------
// Batches

namespace {

// A batch's results, written straight into its reply as each entry runs: the success envelope
// of the list of the entries' {"result": value} and {"error": {...}} maps, byte for byte what
// encoding that list would give, without building thousands of maps for the main thread to
// encode and free. `count` is the number of entries; each adds exactly one result or error.
class BatchResultsWriter {
 public:
  explicit BatchResultsWriter(std::size_t count) : codec_(sqfliteChannelCodec()), count_(count) {
    // An insert's entry takes 15 bytes.
    envelope_.reserve(16 + 16 * count);
    writer_ = codec_->successEnvelopeWriter(envelope_);
    writer_->writeByte(static_cast<std::uint8_t>(flutter::StandardField::List));
    writer_->writeSize(count);
  }
  // The writer writes into this object's own envelope: it stays where it was made.
  BatchResultsWriter(const BatchResultsWriter&) = delete;
  BatchResultsWriter& operator=(const BatchResultsWriter&) = delete;

  void addResult(const Value& result) {
    static_assert(std::string_view(SqfliteParamResult) == "result");
    // The map's type byte and size, then its one key.
    constexpr auto kMap = static_cast<std::uint8_t>(flutter::StandardField::Map);
    constexpr auto kString = static_cast<std::uint8_t>(flutter::StandardField::String);
    static constexpr std::uint8_t kHead[] = {kMap, 1, kString, 6, 'r', 'e', 's', 'u', 'l', 't'};
    if (const std::int64_t* id = result.ifInt()) {
      // An insert's row id, written as the writer writes an integer (int32 when it fits), in one
      // append with the map's head.
      std::uint8_t bytes[sizeof kHead + 1 + sizeof(std::int64_t)];
      std::memcpy(bytes, kHead, sizeof kHead);
      std::size_t size = sizeof kHead;
      if (*id >= std::numeric_limits<std::int32_t>::min() &&
          *id <= std::numeric_limits<std::int32_t>::max()) {
        const auto narrow = static_cast<std::int32_t>(*id);
        bytes[size++] = static_cast<std::uint8_t>(flutter::StandardField::Int32);
        std::memcpy(bytes + size, &narrow, sizeof narrow);
        size += sizeof narrow;
      } else {
        bytes[size++] = static_cast<std::uint8_t>(flutter::StandardField::Int64);
        std::memcpy(bytes + size, id, sizeof *id);
        size += sizeof *id;
      }
      writer_->writeBytes(bytes, size);
    } else {
      writer_->writeBytes(kHead, sizeof kHead);
      writer_->writeValue(result);
    }
    ++written_;
  }

  void addError(const flutter::Error& record) {
    ValueMap error{{Value(SqfliteParamErrorCode), Value(record.code)}};
    if (record.message) error[Value(SqfliteParamErrorMessage)] = Value(*record.message);
    if (!record.details.isNull()) error[Value(SqfliteParamErrorData)] = record.details;
    writer_->writeValue(Value::map({{Value(SqfliteParamError), Value(std::move(error))}}));
    ++written_;
  }

  // Answers `operation` with the reply once every entry has added its own.
  void answer(SqfliteOperation& operation) && {
    if (written_ != count_) {
      platform::assertionFailure(__FILE__, __LINE__,
                                 "a batch wrote " + std::to_string(written_) + " results for " +
                                     std::to_string(count_) + " entries");
      operation.error(flutter::Error{SqliteErrorCode, "internal error: batch results", Value()});
      return;
    }
    writer_.reset();
    operation.successEncoded(SqfliteEncodedSuccess{codec_, std::move(envelope_)});
  }

 private:
  std::shared_ptr<const flutter::StandardMethodCodec> codec_;
  platform::Bytes envelope_;
  std::unique_ptr<flutter::StandardWriter> writer_;
  std::size_t count_;
  std::size_t written_ = 0;
};

// Runs a PlainEntry when the connection keeps its statement: nullopt when it does not, or the
// arguments cannot all be bound (nothing is then done), else whether the statement succeeded.
// A success adds to `results` (when given) what the entry's worker would answer.
std::optional<bool> runPlainEntry(SqfliteDarwinDatabase* db, const PlainEntry& entry,
                                  BatchResultsWriter* results) {
  // The defensive-mode switch is the worker's to make.
  if (entry.sql == kDefensiveOffSql) return std::nullopt;
  platform::sqlite::Statement* statement =
      db->keptStatementFor(entry.sql, static_cast<int>(entry.argumentCount));
  if (!statement) return std::nullopt;
  for (std::size_t i = 0; i < entry.argumentCount; ++i) {
    if (bindPlainArgument(*statement, static_cast<int>(i) + 1, entry.arguments[i]) !=
        platform::sqlite::kOk) {
      // The worker binds them again, fails the same way and says so.
      statement->clearBindings();
      return std::nullopt;
    }
  }
  if (!db->stepKeptUpdate()) return false;
  if (!results) return true;
  switch (entry.method) {
  case PlainEntry::Method::Insert:
    results->addResult(insertResult(db));
    break;
  case PlainEntry::Method::Update:
    results->addResult(Value(std::int32_t{db->changes()}));
    break;
  case PlainEntry::Method::Execute:
    results->addResult(Value());
    break;
  }
  return true;
}

}  // namespace

void SqfliteDatabase::dbBatch(SqfliteDarwinDatabase* db, const SqfliteOperationPtr& operation) {
  bool noResult = operation->getNoResult();
  bool continueOnError = operation->getContinueOnError();
  BatchEntries entries(operation->getArgument("operations"));
  if (!entries.valid()) {
    operation->error(invalidArgumentError("operations", operation->getMethod()));
    return;
  }
  std::optional<BatchResultsWriter> results;
  if (!noResult) results.emplace(entries.size());
  // The entries of a batch usually repeat one statement: keep it prepared for the batch's
  // length instead of preparing it for every entry.
  struct ReuseForBatch {
    SqfliteDarwinDatabase* db;
    explicit ReuseForBatch(SqfliteDarwinDatabase* d) : db(d) { db->setReusesLastStatement(true); }
    ~ReuseForBatch() { db->setReusesLastStatement(false); }
  } reuse(db);
  // Entries run where they lie in the message unless what they run is to be logged.
  PlainEntry plain;
  PlainEntry* const plainOrNull = logLevel > 0 ? nullptr : &plain;
  bool wasPlain = false;
  BatchResultsWriter* const resultsOrNull = results ? &*results : nullptr;
  while (const Value* next = entries.next(plainOrNull, &wasPlain)) {
    // Whether a plain entry ran, and then whether it succeeded.
    std::optional<bool> plainRan;
    if (wasPlain) {
      wasPlain = false;
      plainRan = runPlainEntry(db, plain, resultsOrNull);
      if (plainRan == true) continue;
      next = &entries.value();
    }
    const Value& entry = *next;
    if (!entry.isMap()) {
      operation->error(invalidArgumentError("operations", operation->getMethod()));
      return;
    }
    SqfliteBatchOperation entryOperation(entry, noResult);
    // Not owning, and no allocation per entry: the workers use an entry's operation only while
    // they run (batch entries are never parked).
    const std::shared_ptr<SqfliteBatchOperation> batchOperation(
        std::shared_ptr<SqfliteBatchOperation>(), &entryOperation);
    // Looked at where it is: a method that is absent or not a string is no known method.
    const std::string* methodName = entryOperation.method();
    const std::string_view method = methodName ? std::string_view(*methodName) : std::string_view();
    bool ok;
    if (plainRan) {
      // It ran and failed: its error, as its worker records it.
      dbHandleError(db, batchOperation);
      ok = false;
    } else if (method == SqfliteMethodInsert) {
      ok = dbDoInsert(db, batchOperation);
    } else if (method == SqfliteMethodUpdate) {
      ok = dbDoUpdate(db, batchOperation);
    } else if (method == SqfliteMethodExecute) {
      ok = dbDoExecute(db, batchOperation);
    } else if (method == SqfliteMethodQuery) {
      ok = dbDoQuery(db, batchOperation);
    } else {
      operation->error(flutter::Error{
          SqfliteErrorBadParam, "Batch method '" + std::string(method) + "' not supported", {}});
      return;
    }
    if (ok) {
      if (results) results->addResult(entryOperation.results());
      continue;
    }
    const flutter::Error record = batchOperation->errorRecord().value_or(
        flutter::Error{SqliteErrorCode, "operation failed", Value()});
    if (!continueOnError) {
      operation->error(record);
      return;
    }
    if (results) results->addError(record);
  }
  if (results) {
    std::move(*results).answer(*operation);
  } else {
    operation->success(Value());
  }
}

}  // namespace sqflite
