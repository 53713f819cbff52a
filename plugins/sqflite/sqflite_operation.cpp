#include "plugins/sqflite/sqflite_operation.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/engine/method_codec.h"

namespace sqflite {

using platform::Value;
using platform::ValueKind;
using platform::ValueList;

std::shared_ptr<const flutter::StandardMethodCodec> sqfliteChannelCodec() {
  return flutter::StandardMethodCodec::sharedInstance();
}

void SqfliteOperation::successEncoded(SqfliteEncodedSuccess reply) {
  // Decoded as a channel of another codec would decode it.
  success(flutter::MethodResponse::encodedSuccess(std::move(reply.codec), std::move(reply.envelope))
              .value());
}

flutter::Error invalidArgumentError(const std::string& key, const std::string& method) {
  return flutter::Error{SqfliteErrorInvalidArguments,
                        "Missing or invalid argument '" + key + "' for method '" + method + "'",
                        Value()};
}

namespace {

template <class T> platform::Bytes rawBytes(const std::vector<T>& items) {
  auto p = reinterpret_cast<const std::uint8_t*>(items.data());
  return platform::Bytes(p, p + items.size() * sizeof(T));
}

// The low 8 bits of a list element's integer value, if it has one.
std::optional<std::uint8_t> lowByte(const Value& v) {
  if (auto i = v.ifInt()) return static_cast<std::uint8_t>(static_cast<std::uint64_t>(*i) & 0xFF);
  if (auto b = v.ifBool()) return static_cast<std::uint8_t>(*b ? 1 : 0);
  if (auto d = v.ifDouble()) {
    // Truncate toward zero; out-of-range and NaN values have no integer value.
    if (!std::isfinite(*d) || *d >= 9.2e18 || *d <= -9.2e18) return std::nullopt;
    return static_cast<std::uint8_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(*d)) &
                                     0xFF);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Value> toSqlValue(const Value& value) {
  switch (value.kind()) {
  case ValueKind::Int32List:
    return Value(rawBytes(*value.ifInt32List()));
  case ValueKind::Int64List:
    return Value(rawBytes(*value.ifInt64List()));
  case ValueKind::Float32List:
    return Value(rawBytes(*value.ifFloat32List()));
  case ValueKind::Float64List:
    return Value(rawBytes(*value.ifFloat64List()));
  case ValueKind::List: {
    platform::Bytes bytes;
    for (const Value& item : value.asList()) {
      auto b = lowByte(item);
      if (!b) return std::nullopt;
      bytes.push_back(*b);
    }
    return Value(std::move(bytes));
  }
  default:
    // Null, booleans, numbers, strings and bytes bind as themselves; a map binds as its text
    // form (the connection binds any other value as text).
    return value;
  }
}

const ValueList& SqlArguments::empty() {
  static const ValueList kEmpty;
  return kEmpty;
}

namespace {

bool needsConversion(const Value& v) {
  return v.isList() || v.isTypedList();
}

}  // namespace

std::optional<SqlArguments> toSqlArguments(const Value* arguments) {
  if (!arguments || arguments->isNull()) return SqlArguments();
  const ValueList* list = arguments->ifList();
  if (!list) return std::nullopt;
  if (std::none_of(list->begin(), list->end(), needsConversion)) return SqlArguments(list);
  ValueList out;
  out.reserve(list->size());
  for (const Value& item : *list) {
    auto v = toSqlValue(item);
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return SqlArguments(std::move(out));
}

const std::string* SqfliteOperation::getSql() const {
  const Value* v = getArgument(SqfliteParamSql);
  return v ? v->ifString() : nullptr;
}

std::optional<SqlArguments> SqfliteOperation::getSqlArguments() const {
  return toSqlArguments(getArgument(SqfliteParamSqlArguments));
}

std::optional<std::int64_t> SqfliteOperation::getTransactionId() const {
  const Value* v = getArgument(SqfliteParamTransactionId);
  if (v && v->isInt()) return v->asInt();
  return std::nullopt;
}

std::optional<bool> SqfliteOperation::getInTransactionChange() const {
  const Value* v = getArgument(SqfliteParamInTransactionChange);
  if (v && v->isBool()) return v->asBool();
  return std::nullopt;
}

bool SqfliteOperation::hasNullTransactionId() const {
  const Value* v = getArgument(SqfliteParamTransactionId);
  return v && v->isNull();
}

bool SqfliteOperation::getBoolArgument(std::string_view key) const {
  const Value* v = getArgument(key);
  return v && v->isBool() && v->asBool();
}

std::shared_ptr<SqfliteMethodCallOperation>
SqfliteMethodCallOperation::newWithCall(std::string method, Value arguments,
                                        SqfliteResultCallback result) {
  auto op = std::make_shared<SqfliteMethodCallOperation>();
  op->arguments_ = std::move(arguments);
  op->method_ = std::move(method);
  op->result_ = std::move(result);
  return op;
}

const Value* SqfliteMethodCallOperation::getArgument(std::string_view key) const {
  return arguments_.findString(key);
}

// A call is answered exactly once: the callback is given up by the first answer, and the
// call's arguments with it, before the reply is handed on. Nothing reads them after the answer,
// and a batch's thousands of entries are then freed here, on the database's queue, while the
// main thread still waits for the reply: freed later, they would be freed while the main thread
// encodes and decodes the reply, the two threads contending for the allocator's lock.
void SqfliteMethodCallOperation::answer(SqfliteResult answer) {
  if (auto result = std::exchange(result_, nullptr)) {
    arguments_ = Value();
    result(std::move(answer));
  }
}

void SqfliteMethodCallOperation::success(Value value) {
  answer(std::move(value));
}

void SqfliteMethodCallOperation::error(flutter::Error error) {
  answer(std::move(error));
}

void SqfliteMethodCallOperation::successEncoded(SqfliteEncodedSuccess reply) {
  answer(std::move(reply));
}

int SqfliteBatchOperation::commonKeyOf(std::string_view key) {
  // By length first: one comparison of text at most.
  switch (key.size()) {
  case 3:
    return key == SqfliteParamSql ? kSql : -1;
  case 6:
    return key == SqfliteParamMethod ? kMethod : -1;
  case 9:
    return key == SqfliteParamSqlArguments ? kArguments : -1;
  case 13:
    return key == SqfliteParamInTransactionChange ? kInTransaction : -1;
  default:
    return -1;
  }
}

SqfliteBatchOperation::SqfliteBatchOperation(const Value& entry, bool noResult)
    : entry_(&entry), noResult_(noResult) {
  if (const platform::ValueMap* map = entry.ifMap()) {
    // Keys are unique, so each common key is found at most once.
    for (const auto& [key, value] : *map) {
      const std::string* name = key.ifString();
      if (!name) continue;
      if (int common = commonKeyOf(*name); common >= 0) common_[common] = &value;
    }
  }
}

std::string SqfliteBatchOperation::getMethod() const {
  const std::string* name = method();
  return name ? *name : std::string();
}

const std::string* SqfliteBatchOperation::method() const {
  const Value* v = common_[kMethod];
  return v ? v->ifString() : nullptr;
}

const std::string* SqfliteBatchOperation::getSql() const {
  const Value* v = common_[kSql];
  return v ? v->ifString() : nullptr;
}

std::optional<SqlArguments> SqfliteBatchOperation::getSqlArguments() const {
  return toSqlArguments(common_[kArguments]);
}

std::optional<bool> SqfliteBatchOperation::getInTransactionChange() const {
  const Value* v = common_[kInTransaction];
  if (v && v->isBool()) return v->asBool();
  return std::nullopt;
}

const Value* SqfliteBatchOperation::getArgument(std::string_view key) const {
  if (int common = commonKeyOf(key); common >= 0) return common_[common];
  return entry_->findString(key);
}

}  // namespace sqflite
