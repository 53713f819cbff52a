/*
 * Runs a prepared SQLite statement through the C API on the one handle the object owns, handing
 * result codes back unchanged. A caller binds parameters, steps until a row is current, reads its
 * columns, and resets before running again. The value conversions choose a typed call by the kind
 * of the value or of the column. Views of text and blobs point into SQLite's memory, so they must
 * be copied before the next step, reset or finalise.
 */
#include "platform/sqlite/statement.h"

#include <sqlite3.h>

namespace platform::sqlite {

// Codes pass between SQLite and callers without translation, so both sets of constants must be
// numerically equal; a difference stops the build.
static_assert(kOk == SQLITE_OK && kError == SQLITE_ERROR && kBusy == SQLITE_BUSY &&
              kLocked == SQLITE_LOCKED && kNoMemory == SQLITE_NOMEM &&
              kReadOnly == SQLITE_READONLY && kIoError == SQLITE_IOERR &&
              kCorrupt == SQLITE_CORRUPT && kFull == SQLITE_FULL && kCantOpen == SQLITE_CANTOPEN &&
              kConstraint == SQLITE_CONSTRAINT && kMismatch == SQLITE_MISMATCH &&
              kMisuse == SQLITE_MISUSE && kRange == SQLITE_RANGE &&
              kNotADatabase == SQLITE_NOTADB && kRow == SQLITE_ROW && kDone == SQLITE_DONE &&
              kConstraintCommitHook == SQLITE_CONSTRAINT_COMMITHOOK &&
              kReadOnlyDbMoved == SQLITE_READONLY_DBMOVED);
static_assert(kOpenReadOnly == SQLITE_OPEN_READONLY && kOpenReadWrite == SQLITE_OPEN_READWRITE &&
              kOpenCreate == SQLITE_OPEN_CREATE && kOpenUri == SQLITE_OPEN_URI &&
              kOpenMemory == SQLITE_OPEN_MEMORY && kOpenNoMutex == SQLITE_OPEN_NOMUTEX &&
              kOpenFullMutex == SQLITE_OPEN_FULLMUTEX &&
              kOpenSharedCache == SQLITE_OPEN_SHAREDCACHE &&
              kOpenPrivateCache == SQLITE_OPEN_PRIVATECACHE);
// columnType casts SQLite's number straight to the enum, which is right only while these values
// match.
static_assert(static_cast<int>(ColumnType::Integer) == SQLITE_INTEGER &&
              static_cast<int>(ColumnType::Float) == SQLITE_FLOAT &&
              static_cast<int>(ColumnType::Text) == SQLITE_TEXT &&
              static_cast<int>(ColumnType::Blob) == SQLITE_BLOB &&
              static_cast<int>(ColumnType::Null) == SQLITE_NULL);

namespace {

// SQLITE_STATIC makes SQLite read the caller's memory in place; SQLITE_TRANSIENT makes it copy
// before the bind call returns.
sqlite3_destructor_type destructorFor(Binding binding) {
  return binding == Binding::Borrowed ? SQLITE_STATIC : SQLITE_TRANSIENT;
}

}  // namespace

// The statement held so far is finalised first, or its handle would leak. Without the self-check,
// assigning a statement to itself would finalise the handle it should keep.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    finalize();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

// Clearing the handle makes a repeated call harmless: the destructor after an explicit finalize
// finds null and does nothing.
int Statement::finalize() {
  if (!handle_) return kOk;
  const int code = sqlite3_finalize(handle_);
  handle_ = nullptr;
  return code;
}

int Statement::step() {
  return sqlite3_step(handle_);
}

// Repeats the failure of the last step, if it had one, so a code other than kOk does not mean the
// reset itself failed. Bindings survive a reset.
int Statement::reset() {
  return sqlite3_reset(handle_);
}

int Statement::clearBindings() {
  return sqlite3_clear_bindings(handle_);
}

// SQLite answers the highest parameter position, not how many are used: a statement whose only
// parameter is ?5 gives 5.
int Statement::parameterCount() const {
  return sqlite3_bind_parameter_count(handle_);
}

// The view points at SQLite's own copy of the text and ends with the statement.
std::string_view Statement::sql() const {
  const char* text = handle_ ? sqlite3_sql(handle_) : nullptr;
  return text ? std::string_view(text) : std::string_view();
}

int Statement::bindNull(int position) {
  return sqlite3_bind_null(handle_, position);
}

int Statement::bindInt64(int position, std::int64_t value) {
  return sqlite3_bind_int64(handle_, position, value);
}

int Statement::bindDouble(int position, double value) {
  return sqlite3_bind_double(handle_, position, value);
}

// The length is passed explicitly, so the view needs no terminating zero.
int Statement::bindText(int position, std::string_view text, Binding binding) {
  return sqlite3_bind_text(handle_, position, text.data(), static_cast<int>(text.size()),
                           destructorFor(binding));
}

int Statement::bindBlob(int position, std::span<const std::uint8_t> bytes, Binding binding) {
  // Empty bytes may have no storage, and a null pointer would bind NULL, not a blob.
  if (bytes.empty()) return sqlite3_bind_zeroblob(handle_, position, 0);
  return sqlite3_bind_blob(handle_, position, bytes.data(), static_cast<int>(bytes.size()),
                           destructorFor(binding));
}

int Statement::bindValue(int position, const platform::Value& value, Binding textBinding,
                         Binding bytesBinding) {
  // The payloads are read through the inline checked accessors: the kind is known here.
  switch (value.kind()) {
  case ValueKind::Null:
    return sqlite3_bind_null(handle_, position);
  case ValueKind::Bool:
    return sqlite3_bind_int64(handle_, position, *value.ifBool() ? 1 : 0);
  case ValueKind::Int:
    return sqlite3_bind_int64(handle_, position, *value.ifInt());
  case ValueKind::Double:
    return sqlite3_bind_double(handle_, position, *value.ifDouble());
  case ValueKind::Date:
    return sqlite3_bind_double(handle_, position, value.ifDate()->secondsSince1970);
  case ValueKind::String:
    return bindText(position, *value.ifString(), textBinding);
  case ValueKind::Bytes:
    return bindBlob(position, *value.ifBytes(), bytesBinding);
  // No bind call is made, so the position keeps whatever was bound to it before.
  default:
    return kMismatch;  // a kind SQLite cannot hold
  }
}

int Statement::columnCount() const {
  return sqlite3_column_count(handle_);
}

const char* Statement::columnName(int column) const {
  return sqlite3_column_name(handle_, column);
}

// Ask before reading the column as another type: after a conversion SQLite leaves the answer
// undefined.
ColumnType Statement::columnType(int column) const {
  return static_cast<ColumnType>(sqlite3_column_type(handle_, column));
}

// SQLite converts other types: NULL reads as 0 and the text '12ab' as 12.
std::int64_t Statement::columnInt64(int column) const {
  return sqlite3_column_int64(handle_, column);
}

double Statement::columnDouble(int column) const {
  return sqlite3_column_double(handle_, column);
}

// The text is fetched before its length, because the fetch may convert the value: an integer 42
// becomes "42", and the byte count is then 2.
std::optional<std::string_view> Statement::columnText(int column) const {
  const unsigned char* text = sqlite3_column_text(handle_, column);
  if (!text) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<std::size_t>(sqlite3_column_bytes(handle_, column)));
}

std::span<const std::uint8_t> Statement::columnBlob(int column) const {
  const void* blob = sqlite3_column_blob(handle_, column);
  if (!blob) return {};
  return {static_cast<const std::uint8_t*>(blob),
          static_cast<std::size_t>(sqlite3_column_bytes(handle_, column))};
}

// The stored type is read first and picks the matching accessor, so no conversion hides what the
// column held.
std::optional<platform::Value> Statement::columnValue(int column) const {
  switch (sqlite3_column_type(handle_, column)) {
  case SQLITE_INTEGER:
    return platform::Value(static_cast<std::int64_t>(sqlite3_column_int64(handle_, column)));
  case SQLITE_FLOAT:
    return platform::Value(sqlite3_column_double(handle_, column));
  case SQLITE_TEXT: {
    const auto text = columnText(column);
    if (!text) return std::nullopt;
    return platform::Value(std::string(*text));
  }
  case SQLITE_BLOB: {
    const auto bytes = columnBlob(column);
    // SQLite gives a null pointer both for a zero-length blob and when memory runs out, so the two
    // cannot be told apart here.
    if (!bytes.data()) return std::nullopt;
    return platform::Value(platform::Bytes(bytes.begin(), bytes.end()));
  }
  // SQL NULL is a present result holding a null value, unlike the empty optional that means
  // nothing could be read.
  case SQLITE_NULL:
    return platform::Value();
  default:
    return std::nullopt;
  }
}

}  // namespace platform::sqlite
