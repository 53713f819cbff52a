// How a database operation reads its input and gives its result, with the channel's argument
// keys and error codes and the conversion of statement arguments.
//
// SqfliteMethodCallOperation wraps one channel call and its reply: created on the main thread and
// then used only on its database's serial queue; held by shared pointer because a parked
// operation outlives the call that parked it. SqfliteBatchOperation is one entry of a "batch"
// call: made on the database's serial queue for the time the entry runs, it reads its arguments
// where they lie in the call and keeps the result or error the batch collects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/value.h"
#include "platform/engine/error.h"

namespace flutter {
class MethodCodec;
class StandardMethodCodec;
}  // namespace flutter

namespace sqflite {

// Argument keys and fixed values of the SQLite channel.
inline constexpr const char* SqfliteParamSql = "sql";
inline constexpr const char* SqfliteParamSqlArguments = "arguments";
inline constexpr const char* SqfliteParamInTransactionChange = "inTransaction";
inline constexpr const char* SqfliteParamTransactionId = "transactionId";
inline constexpr const char* SqfliteParamNoResult = "noResult";
inline constexpr const char* SqfliteParamContinueOnError = "continueOnError";
inline constexpr const char* SqfliteParamMethod = "method";
inline constexpr const char* SqfliteParamResult = "result";
inline constexpr const char* SqfliteParamError = "error";
inline constexpr const char* SqfliteParamErrorCode = "code";
inline constexpr const char* SqfliteParamErrorMessage = "message";
inline constexpr const char* SqfliteParamErrorData = "data";
inline constexpr const char* SqfliteMethodInsert = "insert";
inline constexpr const char* SqfliteMethodUpdate = "update";
inline constexpr const char* SqfliteMethodExecute = "execute";
inline constexpr const char* SqfliteMethodQuery = "query";
inline constexpr const char* SqliteErrorCode = "sqlite_error";
inline constexpr const char* SqfliteErrorBadParam = "bad_param";
// Malformed channel input (a key missing or of the wrong kind).
inline constexpr const char* SqfliteErrorInvalidArguments = "invalid-arguments";

// A success already written as the channel's success envelope by `codec` (a batch's results,
// written as its entries run).
struct SqfliteEncodedSuccess {
  std::shared_ptr<const flutter::MethodCodec> codec;
  platform::Bytes envelope;
};

// The codec of the plugin's channel: encoded successes are written with it.
std::shared_ptr<const flutter::StandardMethodCodec> sqfliteChannelCodec();

// What a call replies: a value, an encoded success, or an error reply (code, optional message,
// details; null details when none).
using SqfliteResult = std::variant<platform::Value, flutter::Error, SqfliteEncodedSuccess>;
using SqfliteResultCallback = std::function<void(SqfliteResult)>;

flutter::Error invalidArgumentError(const std::string& key, const std::string& method);

// Converts one channel value into what is bound to SQLite; fails (returns none) for a list
// element that is not a number.
std::optional<platform::Value> toSqlValue(const platform::Value& value);
// The converted "arguments" of a statement. Refers to the caller's own list when no element
// needs converting (the common case), so the list must outlive it.
class SqlArguments {
 public:
  SqlArguments() = default;
  explicit SqlArguments(const platform::ValueList* original) : original_(original) {}
  explicit SqlArguments(platform::ValueList converted) : converted_(std::move(converted)) {}
  const platform::ValueList& list() const {
    if (converted_) return *converted_;
    return original_ ? *original_ : empty();
  }

 private:
  static const platform::ValueList& empty();
  const platform::ValueList* original_ = nullptr;
  std::optional<platform::ValueList> converted_;
};

// Converts the "arguments" value: absent, null or empty gives an empty list. Fails (none) when
// it is not a list or holds an unconvertible element.
std::optional<SqlArguments> toSqlArguments(const platform::Value* arguments);

class SqfliteOperation {
 public:
  virtual ~SqfliteOperation() = default;
  virtual std::string getMethod() const { return {}; }
  virtual const platform::Value* getArgument(std::string_view key) const {
    (void)key;
    return nullptr;
  }
  virtual bool hasArgument(std::string_view key) const { return getArgument(key) != nullptr; }
  virtual bool getNoResult() const { return false; }
  virtual bool getContinueOnError() const { return false; }
  virtual void success(platform::Value value) = 0;
  virtual void error(flutter::Error error) = 0;
  // Answers with a success already encoded. Unless the operation passes it on as it is, it
  // answers success() with the decoded value.
  virtual void successEncoded(SqfliteEncodedSuccess reply);

  // The "sql" argument when it is a string (points into the operation's arguments).
  virtual const std::string* getSql() const;
  // The "arguments" argument converted; none when malformed.
  virtual std::optional<SqlArguments> getSqlArguments() const;
  // The "transactionId" argument when it is an integer (null or absent: none).
  std::optional<std::int64_t> getTransactionId() const;
  // The "inTransaction" argument when it is a boolean.
  virtual std::optional<bool> getInTransactionChange() const;
  // True only when "transactionId" is present with a null value.
  bool hasNullTransactionId() const;
  // The boolean value of a key; absent (or not a boolean) counts as false.
  bool getBoolArgument(std::string_view key) const;
};
using SqfliteOperationPtr = std::shared_ptr<SqfliteOperation>;

class SqfliteMethodCallOperation : public SqfliteOperation {
 public:
  static std::shared_ptr<SqfliteMethodCallOperation>
  newWithCall(std::string method, platform::Value arguments, SqfliteResultCallback result);
  std::string getMethod() const override { return method_; }
  const platform::Value* getArgument(std::string_view key) const override;
  bool getNoResult() const override { return getBoolArgument(SqfliteParamNoResult); }
  bool getContinueOnError() const override { return getBoolArgument(SqfliteParamContinueOnError); }
  void success(platform::Value value) override;
  void error(flutter::Error error) override;
  void successEncoded(SqfliteEncodedSuccess reply) override;

 private:
  // Gives the callback up (the first answer only) and frees the arguments before answering.
  void answer(SqfliteResult result);

  std::string method_;
  platform::Value arguments_;
  SqfliteResultCallback result_;
};

// Looks its arguments up in the entry's own map, which stays in the batch call's arguments: a
// batch of thousands of entries is neither copied nor taken apart.
class SqfliteBatchOperation : public SqfliteOperation {
 public:
  // `entry` must outlive the operation; the batch call owns it.
  SqfliteBatchOperation(const platform::Value& entry, bool noResult);
  std::string getMethod() const override;
  // The entry's "method" when it is a string, without a copy.
  const std::string* method() const;
  const platform::Value* getArgument(std::string_view key) const override;
  // What getArgument gives for these keys, asked for by every entry, read where they were found.
  const std::string* getSql() const override;
  std::optional<SqlArguments> getSqlArguments() const override;
  std::optional<bool> getInTransactionChange() const override;
  bool getNoResult() const override { return noResult_; }
  void success(platform::Value value) override { results_ = std::move(value); }
  void error(flutter::Error error) override { error_ = std::move(error); }

  const platform::Value& results() const { return results_; }
  const std::optional<flutter::Error>& errorRecord() const { return error_; }

 private:
  // The entry's values under the keys every entry is asked for (null when absent), found in
  // one pass over its map instead of a search for each question.
  enum CommonKey { kMethod, kSql, kArguments, kInTransaction, kCommonKeyCount };
  static int commonKeyOf(std::string_view key);

  const platform::Value* entry_;
  const platform::Value* common_[kCommonKeyCount] = {};
  bool noResult_;
  platform::Value results_;
  std::optional<flutter::Error> error_;
};

}  // namespace sqflite
