// The standard reader's passes that build no value or reuse one: the validating skip, reading
// into a value's own storage, calls whose named lists stay encoded, and the encoded values
// themselves. Kept apart from the reader and writer of standard_codec.cpp, whose code the
// compiler then lays out as before.
#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/engine/standard_codec.h"
#include "platform/engine/standard_reading.h"

namespace flutter {

using namespace standard_reading;

// The reading of a typed list (readTypedList), without building it: the same checks and charge.
void StandardReader::skipTypedList(std::size_t elementSize) {
  std::size_t count = readSize();
  readAlignment(elementSize);
  if (count > remaining() / elementSize) throw CodecError("typed list runs past the end");
  chargeMemory(count * elementSize + kAllocationOverhead);
  position_ += count * elementSize;
}

void StandardReader::skipValue() {
  skipElement();
}

// skipValue's work, inline in the loops over a container's elements.
[[gnu::always_inline]] inline void StandardReader::skipElement() {
  DepthGuard guard(depth_);
  const std::uint8_t type = readByte();
  switch (static_cast<StandardField>(type)) {
  case StandardField::Nil:
  case StandardField::True:
  case StandardField::False:
    return;
  case StandardField::Int32:
    readScalar<std::int32_t>();
    return;
  case StandardField::Int64:
    readScalar<std::int64_t>();
    return;
  case StandardField::Float64:
    readAlignment(8);
    readScalar<double>();
    return;
  case StandardField::String:
    readStringBytes();
    return;
  default:
    skipValueOfType(type);
    return;
  }
}

// The rest of skipElement, out of line: byte and typed lists, containers, and the refusal of
// an unknown type byte (skipElement reads the scalars itself).
void StandardReader::skipValueOfType(std::uint8_t type) {
  switch (static_cast<StandardField>(type)) {
  case StandardField::UInt8Data: {
    std::size_t size = readSize();
    if (size > remaining()) throw CodecError("byte list runs past the end");
    chargeMemory(size + kAllocationOverhead);
    position_ += size;
    return;
  }
  case StandardField::Int32Data:
    return skipTypedList(sizeof(std::int32_t));
  case StandardField::Int64Data:
    return skipTypedList(sizeof(std::int64_t));
  case StandardField::Float32Data:
    return skipTypedList(sizeof(float));
  case StandardField::Float64Data:
    return skipTypedList(sizeof(double));
  case StandardField::List: {
    const std::size_t count = readListHead();
    for (std::size_t i = 0; i < count; ++i)
      skipElement();
    return;
  }
  case StandardField::Map: {
    const std::size_t count = readMapHead();
    for (std::size_t i = 0; i < 2 * count; ++i)
      skipElement();
    return;
  }
  default:
    break;
  }
  throw CodecError("unknown type byte " + std::to_string(type));
}

void StandardReader::readValueInto(platform::Value& target) {
  DepthGuard guard(depth_);
  const std::uint8_t type = readByte();
  switch (static_cast<StandardField>(type)) {
  case StandardField::Nil:
    target = platform::Value();
    return;
  case StandardField::True:
    target = platform::Value(true);
    return;
  case StandardField::False:
    target = platform::Value(false);
    return;
  case StandardField::Int32:
    target = platform::Value(readScalar<std::int32_t>());
    return;
  case StandardField::Int64:
    target = platform::Value(readScalar<std::int64_t>());
    return;
  case StandardField::Float64:
    readAlignment(8);
    target = platform::Value(readScalar<double>());
    return;
  case StandardField::String: {
    const std::string_view text = readStringBytes();
    if (const std::string* held = target.ifString()) {
      // `target` is the caller's own, writable value: its text is rewritten in place, within the
      // capacity it has when the text fits.
      std::string& kept = *const_cast<std::string*>(held);
      if (text.size() <= kept.capacity()) {
        kept.resize(text.size());
        std::memcpy(kept.data(), text.data(), text.size());
      } else {
        kept.assign(text);
      }
    } else {
      target = platform::Value(text);
    }
    return;
  }
  default:
    readValueOfTypeInto(type, target);
    return;
  }
}

// The containers of readValueInto, out of line (see readList), and the kinds built anew.
void StandardReader::readValueOfTypeInto(std::uint8_t type, platform::Value& target) {
  switch (static_cast<StandardField>(type)) {
  case StandardField::List: {
    const std::size_t count = readListHead();
    if (!target.isList()) target = platform::Value(platform::ValueList());
    platform::ValueList& list = target.asList();
    // Elements past the count go; those kept are read over.
    list.resize(count);
    for (platform::Value& element : list)
      readValueInto(element);
    return;
  }
  case StandardField::Map:
    if (!target.isMap()) target = platform::Value(platform::ValueMap());
    readMapInto(target.asMap());
    return;
  default:
    // Byte and typed lists are rare enough to be built anew.
    target = StandardReader::readValueOfType(type);
    return;
  }
}

// readValueInto for a map's key; true when the key read is the text `key` held already.
inline bool StandardReader::readKeyInto(platform::Value& key) {
  const std::string* held = key.ifString();
  if (!held || position_ >= length_ ||
      data_[position_] != static_cast<std::uint8_t>(StandardField::String)) {
    readValueInto(key);
    return false;
  }
  DepthGuard guard(depth_);
  ++position_;
  const std::string_view text = readStringBytes();
  if (*held == text) return true;
  // `key` is the caller's own, writable value (see readValueInto).
  const_cast<std::string*>(held)->assign(text);
  return false;
}

void StandardReader::readMapInto(platform::ValueMap& map) {
  const std::size_t count = readMapHead();
  if (map.size() > count) map.erase(map.begin() + static_cast<std::ptrdiff_t>(count), map.end());
  if (map.size() < count) {
    // More entries than the map holds: its entries are taken into a longer vector, read over,
    // and the map is made of them as readMap makes it.
    platform::ValueMap::container_type entries;
    entries.reserve(count);
    for (auto& entry : map)
      entries.push_back(std::move(entry));
    entries.resize(count);
    for (auto& [key, value] : entries) {
      readValueInto(key);
      readValueInto(value);
    }
    map = platform::ValueMap::fromEntries(std::move(entries));
    return;
  }
  // The entries are read over where they lie, keys too. A map read over one of the same keys
  // (a list of records) is whole again as it is: its keys are the ones it held, in its order.
  // Otherwise it is whole once its keys are known to ascend strictly, as they do from our own
  // writer, or else made anew of its entries as readMap makes it (a repeated key keeps its last
  // value).
  bool keysKept = true;
  for (auto& [key, value] : map) {
    keysKept = readKeyInto(key) && keysKept;
    readValueInto(value);
  }
  if (keysKept) return;
  bool ascending = true;
  for (auto it = map.begin() + 1; it < map.end() && ascending; ++it)
    ascending = (it - 1)->first < it->first;
  if (ascending) return;
  platform::ValueMap::container_type entries(std::make_move_iterator(map.begin()),
                                             std::make_move_iterator(map.end()));
  map = platform::ValueMap::fromEntries(std::move(entries));
}

platform::Value StandardReader::readValueDeferring(
    const std::vector<std::string>& deferredKeys,
    const std::function<platform::Value(std::size_t begin, std::size_t end)>& defer) {
  DepthGuard guard(depth_);
  const std::uint8_t type = readByte();
  if (type != static_cast<std::uint8_t>(StandardField::Map) || deferredKeys.empty())
    return readValueOfType(type);
  // readMap's reading, entry by entry through readValue, with the same checks and charges.
  const std::size_t count = readMapHead();
  platform::ValueMap::container_type entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    platform::Value key = readValue();
    const std::string* name = key.ifString();
    if (name && position_ < length_ &&
        data_[position_] == static_cast<std::uint8_t>(StandardField::List) &&
        std::find(deferredKeys.begin(), deferredKeys.end(), *name) != deferredKeys.end()) {
      const std::size_t begin = position_;
      skipValue();
      entries.emplace_back(std::move(key), defer(begin, position_));
    } else {
      entries.emplace_back(std::move(key), readValue());
    }
  }
  return platform::Value(platform::ValueMap::fromEntries(std::move(entries)));
}

// ---- Encoded values ------------------------------------------------------------------------

// Readers over the whole message, from the value's first byte: its floats and typed lists are
// aligned from the message's start, and the memory bound is the one the message was checked
// against.
platform::Value EncodedValue::decode() const {
  StandardReader reader(message_->data(), message_->size());
  reader.position_ = begin_;
  return reader.readValue();
}

std::string EncodedValue::debugDescription() const {
  try {
    return decode().debugString();
  } catch (const CodecError&) {
    return Object::debugDescription();
  }
}

EncodedListReader::EncodedListReader(const EncodedValue& list)
    : message_(list.message_), reader_(message_->data(), message_->size()) {
  reader_.position_ = list.begin_;
  if (reader_.readByte() != static_cast<std::uint8_t>(StandardField::List))
    throw CodecError("encoded value is not a list");
  size_ = reader_.readListHead();
}

bool EncodedListReader::next(platform::Value& element) {
  if (read_ == size_) return false;
  reader_.readValueInto(element);
  ++read_;
  return true;
}

}  // namespace flutter
