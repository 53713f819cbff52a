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

// Passes over one value with readValue's checks, charges and refusals, in one loop over the
// message with the reader's state in locals: what remains of each open container is kept on a
// stack (the nesting is bounded), so an element costs no call and no depth bookkeeping of its
// own. readValue's depth guard refuses the first element of a container one level too deep;
// here the container is refused when it is opened, after its head was read, which is the same
// point in the message.
void StandardReader::skipValue() {
  using standard_reading::kAllocationOverhead;
  using standard_reading::kInlineStringLength;
  using standard_reading::kMapBytes;
  using standard_reading::kMapEntryBytes;

  // The value itself takes one level.
  if (depth_ >= kMaxCodecNestingDepth) throw CodecError("nesting too deep");
  // The most containers that may be open at once: their elements lie one level deeper.
  const int maxOpen = kMaxCodecNestingDepth - depth_ - 1;

  const std::uint8_t* const data = data_;
  const std::size_t length = length_;
  // The reader's position and memory left, written back however the skip ends.
  struct State {
    StandardReader& reader;
    std::size_t position;
    std::size_t memoryLeft;
    ~State() {
      reader.position_ = position;
      reader.memoryLeft_ = memoryLeft;
    }
  } state{*this, position_, memoryLeft_};
  std::size_t& position = state.position;
  std::size_t& memoryLeft = state.memoryLeft;

  const auto need = [&](std::size_t bytes) {
    if (position + bytes > length) throwEndOfMessage();
  };
  const auto readByte = [&]() -> std::uint8_t {
    if (position >= length) throwEndOfMessage();
    return data[position++];
  };
  const auto readSize = [&]() -> std::size_t {
    const std::uint8_t marker = readByte();
    if (marker < 254) return marker;
    if (marker == 254) {
      std::uint16_t size;
      need(sizeof size);
      std::memcpy(&size, data + position, sizeof size);
      position += sizeof size;
      return size;
    }
    std::uint32_t size;
    need(sizeof size);
    std::memcpy(&size, data + position, sizeof size);
    position += sizeof size;
    return size;
  };
  // Alignments here are element sizes, powers of two.
  const auto readAlignment = [&](std::size_t alignment) {
    const std::size_t mod = position & (alignment - 1);
    if (mod == 0) return;
    need(alignment - mod);
    position += alignment - mod;
  };
  const auto charge = [&](std::size_t bytes) {
    if (bytes > memoryLeft) throwMemoryBound();
    memoryLeft -= bytes;
  };
  const auto skipTypedList = [&](std::size_t elementSize) {
    const std::size_t count = readSize();
    readAlignment(elementSize);
    if (count > (length - position) / elementSize) throw CodecError("typed list runs past the end");
    charge(count * elementSize + kAllocationOverhead);
    position += count * elementSize;
  };

  // The values still to pass over in the innermost open container (at first, the value itself),
  // and what was left of each container around it, the innermost last (a map's keys and values
  // are counted apart).
  std::size_t left = 1;
  std::size_t outer[kMaxCodecNestingDepth];
  int open = 0;
  const auto openContainer = [&](std::size_t elements) {
    if (open >= maxOpen) throw CodecError("nesting too deep");
    outer[open++] = left;
    left = elements;
  };

  while (true) {
    const std::uint8_t type = readByte();
    // Strings first: most values are.
    if (type == static_cast<std::uint8_t>(StandardField::String)) {
      const std::size_t size = readSize();
      // A size is below 2^32: the sum cannot wrap.
      const std::size_t end = position + size;
      if (end > length) throwStringPastEnd();
      if (size > kInlineStringLength) charge(size + 1 + kAllocationOverhead);
      position = end;
    } else {
      switch (static_cast<StandardField>(type)) {
      case StandardField::Nil:
      case StandardField::True:
      case StandardField::False:
        break;
      case StandardField::Int32:
        need(sizeof(std::int32_t));
        position += sizeof(std::int32_t);
        break;
      case StandardField::Int64:
        need(sizeof(std::int64_t));
        position += sizeof(std::int64_t);
        break;
      case StandardField::Float64:
        readAlignment(sizeof(double));
        need(sizeof(double));
        position += sizeof(double);
        break;
      case StandardField::UInt8Data: {
        const std::size_t size = readSize();
        if (size > length - position) throw CodecError("byte list runs past the end");
        charge(size + kAllocationOverhead);
        position += size;
        break;
      }
      case StandardField::Int32Data:
        skipTypedList(sizeof(std::int32_t));
        break;
      case StandardField::Int64Data:
        skipTypedList(sizeof(std::int64_t));
        break;
      case StandardField::Float32Data:
        skipTypedList(sizeof(float));
        break;
      case StandardField::Float64Data:
        skipTypedList(sizeof(double));
        break;
      case StandardField::List: {
        const std::size_t count = readSize();
        // Every element takes at least one byte.
        if (count > length - position) throw CodecError("list runs past the end");
        charge(count * sizeof(platform::Value) + kAllocationOverhead);
        if (count > 0) {
          openContainer(count);
          continue;
        }
        break;
      }
      case StandardField::Map: {
        const std::size_t count = readSize();
        if (count > (length - position) / 2) throw CodecError("map runs past the end");
        charge(kMapBytes);
        if (count > memoryLeft / kMapEntryBytes) throwMemoryBound();
        charge(count * kMapEntryBytes);
        if (count > 0) {
          openContainer(2 * count);
          continue;
        }
        break;
      }
      default:
        throw CodecError("unknown type byte " + std::to_string(type));
      }
    }
    // A value was passed over: close the containers it completes.
    if (--left != 0) continue;
    do {
      if (open == 0) return;
      left = outer[--open];
    } while (--left == 0);
  }
}

namespace {

template <class T> T loadUnaligned(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Whether `held` is `text`. Keys and most strings are short: up to 16 bytes they are compared
// with two loads of 1, 4 or 8 bytes from each end, which may overlap but stay within the text.
inline bool sameText(const std::string& held, std::string_view text) {
  const std::size_t n = text.size();
  if (held.size() != n) return false;
  const char* a = held.data();
  const char* b = text.data();
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    return loadUnaligned<std::uint64_t>(a) == loadUnaligned<std::uint64_t>(b) &&
           loadUnaligned<std::uint64_t>(a + n - 8) == loadUnaligned<std::uint64_t>(b + n - 8);
  }
  if (n >= 4) {
    return loadUnaligned<std::uint32_t>(a) == loadUnaligned<std::uint32_t>(b) &&
           loadUnaligned<std::uint32_t>(a + n - 4) == loadUnaligned<std::uint32_t>(b + n - 4);
  }
  // 0 to 3 bytes: the first, the middle and the last.
  return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

// Copies `text` over `kept`, which has the capacity for it: in place, the short texts with the
// same fixed-size moves as sameText.
inline void overwriteText(std::string& kept, std::string_view text) {
  const std::size_t n = text.size();
  if (n != kept.size()) kept.resize(n);
  char* a = kept.data();
  const char* b = text.data();
  if (n > 16) {
    std::memcpy(a, b, n);
  } else if (n >= 8) {
    const auto head = loadUnaligned<std::uint64_t>(b);
    const auto tail = loadUnaligned<std::uint64_t>(b + n - 8);
    std::memcpy(a, &head, 8);
    std::memcpy(a + n - 8, &tail, 8);
  } else if (n >= 4) {
    const auto head = loadUnaligned<std::uint32_t>(b);
    const auto tail = loadUnaligned<std::uint32_t>(b + n - 4);
    std::memcpy(a, &head, 4);
    std::memcpy(a + n - 4, &tail, 4);
  } else if (n > 0) {
    const char first = b[0];
    const char middle = b[n / 2];
    const char last = b[n - 1];
    a[0] = first;
    a[n / 2] = middle;
    a[n - 1] = last;
  }
}

// Writes a scalar over `target`: in place when it holds one of the same kind already (the
// payload of the caller's own, writable value), else as a new value.
template <class T> inline void assignScalar(platform::Value& target, const T* held, T value) {
  if (held) {
    *const_cast<T*>(held) = value;
  } else {
    target = platform::Value(value);
  }
}

}  // namespace

void StandardReader::throwTooDeep() {
  throw CodecError("nesting too deep");
}

// readAlignment(8), inline: a float's padding, counted from the message's start. Padding past
// the end is refused by readAlignment itself.
inline void StandardReader::readAlignment8() {
  const std::size_t skip = (8 - (position_ & 7)) & 7;
  if (skip > length_ - position_) readAlignment(8);
  position_ += skip;
}

// The depth check of an element about to be read (what its DepthGuard would refuse), made once
// for all the elements of a container: elements that are scalars or strings are then read
// without a guard of their own.
inline void StandardReader::checkElementDepth() const {
  if (depth_ >= kMaxCodecNestingDepth) throwTooDeep();
}

void StandardReader::readValueInto(platform::Value& target) {
  checkElementDepth();
  readElementInto(target);
}

// readValueInto's work once its depth is checked (checkElementDepth), inline in the loops over
// a container's elements: the scalars and strings here, the containers (one level deeper) and
// the rest out of line.
[[gnu::always_inline]] inline void StandardReader::readElementInto(platform::Value& target) {
  const std::uint8_t type = readByte();
  switch (static_cast<StandardField>(type)) {
  case StandardField::Nil:
    if (!target.isNull()) target = platform::Value();
    return;
  case StandardField::True:
    assignScalar(target, target.ifBool(), true);
    return;
  case StandardField::False:
    assignScalar(target, target.ifBool(), false);
    return;
  case StandardField::Int32:
    assignScalar(target, target.ifInt(), std::int64_t{readScalar<std::int32_t>()});
    return;
  case StandardField::Int64:
    assignScalar(target, target.ifInt(), readScalar<std::int64_t>());
    return;
  case StandardField::Float64:
    readAlignment8();
    assignScalar(target, target.ifDouble(), readScalar<double>());
    return;
  case StandardField::String: {
    const std::string_view text = readStringBytes();
    if (const std::string* held = target.ifString()) {
      // `target` is the caller's own, writable value: the same text is left as it is, another
      // is written in place, within the capacity it has when the text fits.
      if (sameText(*held, text)) return;
      std::string& kept = *const_cast<std::string*>(held);
      if (text.size() <= kept.capacity()) {
        overwriteText(kept, text);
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
  // One level deeper for a container's elements (the depth of this value itself is checked).
  DepthGuard guard(depth_);
  switch (static_cast<StandardField>(type)) {
  case StandardField::List: {
    const std::size_t count = readListHead();
    if (!target.isList()) target = platform::Value(platform::ValueList());
    platform::ValueList& list = *target.ifList();
    // Elements past the count go; those kept are read over.
    list.resize(count);
    if (count != 0) checkElementDepth();
    for (platform::Value& element : list)
      readElementInto(element);
    return;
  }
  case StandardField::Map:
    if (!target.isMap()) target = platform::Value(platform::ValueMap());
    readMapInto(*target.ifMap());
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
  // A leaf: its depth was checked with its map's (checkElementDepth).
  ++position_;
  const std::string_view text = readStringBytes();
  if (sameText(*held, text)) return true;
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
  if (count != 0) checkElementDepth();
  for (auto& [key, value] : map) {
    keysKept = readKeyInto(key) && keysKept;
    readElementInto(value);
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

void EncodedListReader::readAt(std::size_t position, platform::Value& element) const {
  StandardReader reader(message_->data(), message_->size());
  reader.position_ = position;
  reader.readValueInto(element);
}

}  // namespace flutter
