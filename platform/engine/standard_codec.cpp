#include "platform/engine/standard_codec.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>
#include <typeinfo>
#include <utility>

namespace flutter {

namespace {

// What the allocator adds to each block (its header and rounding), for the memory bound.
constexpr std::size_t kAllocationOverhead = 16;
// What a map and each of its entries are charged against the memory bound. An entry takes its
// key and value in the map's one block; the charges are set above that, so that messages of many
// tiny maps, the cheapest way to make a small message expand, stay refused.
constexpr std::size_t kMapBytes = 48 + kAllocationOverhead;
constexpr std::size_t kMapEntryBytes =
    sizeof(platform::ValueMap::value_type) + 32 + kAllocationOverhead;

// The longest string kept inside std::string itself, without an allocation.
constexpr std::size_t kInlineStringLength = 15;

template <class T> void writeScalar(StandardWriter& writer, T value) {
  // The wire is little-endian, as is every machine we build for.
  writer.writeBytes(&value, sizeof(T));
}

template <class List>
void writeTypedList(StandardWriter& writer, StandardField field, const List& list) {
  using Element = typename List::value_type;
  writer.writeByte(static_cast<std::uint8_t>(field));
  writer.writeSize(list.size());
  writer.writeAlignment(sizeof(Element));
  if (!list.empty()) writer.writeBytes(list.data(), list.size() * sizeof(Element));
}

template <class List> platform::Value readTypedList(StandardReader& reader) {
  using Element = typename List::value_type;
  std::size_t count = reader.readSize();
  reader.readAlignment(sizeof(Element));
  // Check against what is left before allocating, so a forged count cannot exhaust memory.
  if (count > reader.remaining() / sizeof(Element))
    throw CodecError("typed list runs past the end");
  reader.chargeMemory(count * sizeof(Element) + kAllocationOverhead);
  List list(count);
  if (count > 0) reader.readBytes(list.data(), count * sizeof(Element));
  return platform::Value(std::move(list));
}

// position % alignment. The format only aligns to element sizes (powers of two), which take a
// mask instead of a division; any other alignment a plugin asks for still works, and an
// alignment of 0 asks for none.
inline std::size_t alignmentRemainder(std::size_t position, std::size_t alignment) {
  if (alignment <= 1) return 0;
  if ((alignment & (alignment - 1)) == 0) return position & (alignment - 1);
  return position % alignment;
}

// a < b in the order of std::string (and so of string values): by unsigned bytes, then by
// length. Both lie in a message that ends at `end`. Keys mostly differ within their first eight
// bytes: the first byte is compared alone, the first eight as one big-endian number where the
// message has eight bytes at both.
inline bool textLess(std::string_view a, std::string_view b, const std::uint8_t* end) {
  const std::size_t common = std::min(a.size(), b.size());
  const auto* x = reinterpret_cast<const std::uint8_t*>(a.data());
  const auto* y = reinterpret_cast<const std::uint8_t*>(b.data());
  if (common == 0) return a.size() < b.size();
  if (x[0] != y[0]) return x[0] < y[0];
  if (end - x < 8 || end - y < 8) return a < b;
  const std::size_t head = std::min<std::size_t>(common, 8);
  std::uint64_t u, v;
  std::memcpy(&u, x, 8);
  std::memcpy(&v, y, 8);
  // Only the first `head` bytes count.
  const unsigned drop = static_cast<unsigned>(8 - head) * 8;
  u = __builtin_bswap64(u) >> drop;
  v = __builtin_bswap64(v) >> drop;
  if (u != v) return u < v;
  if (head == common) return a.size() < b.size();
  return a.substr(head) < b.substr(head);
}

// Keeps the nesting depth of one reader bounded.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) {
    if (++depth_ > kMaxCodecNestingDepth) {
      --depth_;
      throw CodecError("nesting too deep");
    }
  }
  ~DepthGuard() { --depth_; }

 private:
  int& depth_;
};

}  // namespace

// ---- Writer --------------------------------------------------------------------------------

void StandardWriter::writeBytes(const void* bytes, std::size_t length) {
  auto p = static_cast<const std::uint8_t*>(bytes);
  data_.insert(data_.end(), p, p + length);
}

void StandardWriter::writeLongSize(std::size_t size) {
  if (size <= 0xffff) {
    writeByte(254);
    writeScalar<std::uint16_t>(*this, static_cast<std::uint16_t>(size));
  } else if (size <= 0xffffffffu) {
    writeByte(255);
    writeScalar<std::uint32_t>(*this, static_cast<std::uint32_t>(size));
  } else {
    throw CodecError("value too large for the message format");
  }
}

void StandardWriter::writeAlignment(std::size_t alignment) {
  std::size_t mod = alignmentRemainder(data_.size(), alignment);
  if (mod != 0) data_.insert(data_.end(), alignment - mod, 0);
}

void StandardWriter::writeUTF8(std::string_view text) {
  writeSize(text.size());
  writeBytes(text.data(), text.size());
}

void StandardWriter::writeValue(const platform::Value& value) {
  using platform::ValueKind;
  switch (value.kind()) {
  case ValueKind::Null:
    writeByte(static_cast<std::uint8_t>(StandardField::Nil));
    return;
  case ValueKind::Bool:
    writeByte(
        static_cast<std::uint8_t>(*value.ifBool() ? StandardField::True : StandardField::False));
    return;
  case ValueKind::Int: {
    std::int64_t i = *value.ifInt();
    if (i >= std::numeric_limits<std::int32_t>::min() &&
        i <= std::numeric_limits<std::int32_t>::max()) {
      writeByte(static_cast<std::uint8_t>(StandardField::Int32));
      writeScalar<std::int32_t>(*this, static_cast<std::int32_t>(i));
    } else {
      writeByte(static_cast<std::uint8_t>(StandardField::Int64));
      writeScalar<std::int64_t>(*this, i);
    }
    return;
  }
  case ValueKind::Double:
    writeByte(static_cast<std::uint8_t>(StandardField::Float64));
    writeAlignment(8);
    writeScalar<double>(*this, *value.ifDouble());
    return;
  case ValueKind::String:
    writeByte(static_cast<std::uint8_t>(StandardField::String));
    writeUTF8(*value.ifString());
    return;
  case ValueKind::Bytes: {
    const auto& bytes = *value.ifBytes();
    writeByte(static_cast<std::uint8_t>(StandardField::UInt8Data));
    writeSize(bytes.size());
    writeBytes(bytes.data(), bytes.size());
    return;
  }
  case ValueKind::Int32List:
    writeTypedList(*this, StandardField::Int32Data, *value.ifInt32List());
    return;
  case ValueKind::Int64List:
    writeTypedList(*this, StandardField::Int64Data, *value.ifInt64List());
    return;
  case ValueKind::Float32List:
    writeTypedList(*this, StandardField::Float32Data, *value.ifFloat32List());
    return;
  case ValueKind::Float64List:
    writeTypedList(*this, StandardField::Float64Data, *value.ifFloat64List());
    return;
  case ValueKind::List: {
    const auto& list = *value.ifList();
    writeByte(static_cast<std::uint8_t>(StandardField::List));
    writeSize(list.size());
    for (const auto& item : list)
      writeValue(item);
    return;
  }
  case ValueKind::Map: {
    const auto& map = *value.ifMap();
    writeByte(static_cast<std::uint8_t>(StandardField::Map));
    writeSize(map.size());
    for (const auto& [k, v] : map) {
      writeValue(k);
      writeValue(v);
    }
    return;
  }
  case ValueKind::Date:
  case ValueKind::Error:
  case ValueKind::Object:
    break;
  }
  throw CodecError(std::string("unsupported value for the standard codec: ") +
                   platform::valueKindName(value.kind()));
}

// ---- Reader --------------------------------------------------------------------------------

void StandardReader::throwEndOfMessage() {
  throw CodecError("message ends early");
}

void StandardReader::throwMemoryBound() {
  throw CodecError("message expands past the decoding memory bound");
}

void StandardReader::readBytes(void* destination, std::size_t length) {
  if (length > length_ - position_) throw CodecError("message ends early");
  if (length > 0) std::memcpy(destination, data_ + position_, length);
  position_ += length;
}

std::size_t StandardReader::readLongSize(std::uint8_t marker) {
  if (marker == 254) return readScalar<std::uint16_t>();
  return readScalar<std::uint32_t>();
}

void StandardReader::readAlignment(std::size_t alignment) {
  std::size_t mod = alignmentRemainder(position_, alignment);
  if (mod == 0) return;
  std::size_t skip = alignment - mod;
  if (skip > length_ - position_) throw CodecError("message ends early");
  position_ += skip;
}

[[noreturn]] static void throwStringPastEnd() {
  throw CodecError("string runs past the end");
}

inline std::string_view StandardReader::readStringBytes() {
  std::size_t size = readSize();
  if (size > length_ - position_) throwStringPastEnd();
  // Short strings live inside the value itself.
  if (size > kInlineStringLength) chargeMemory(size + 1 + kAllocationOverhead);
  std::string_view text(reinterpret_cast<const char*>(data_ + position_), size);
  position_ += size;
  return text;
}

std::string_view StandardReader::readUTF8View() {
  return readStringBytes();
}

std::string StandardReader::readUTF8() {
  return std::string(readUTF8View());
}

platform::Value StandardReader::readValue() {
  DepthGuard guard(depth_);
  return readValueOfType(readByte());
}

platform::Value StandardReader::readValueOfType(std::uint8_t type) {
  switch (static_cast<StandardField>(type)) {
  case StandardField::Nil:
    return platform::Value();
  case StandardField::True:
    return platform::Value(true);
  case StandardField::False:
    return platform::Value(false);
  case StandardField::Int32:
    return platform::Value(readScalar<std::int32_t>());
  case StandardField::Int64:
    return platform::Value(readScalar<std::int64_t>());
  case StandardField::Float64:
    readAlignment(8);
    return platform::Value(readScalar<double>());
  case StandardField::String:
    return platform::Value(readUTF8View());
  case StandardField::UInt8Data: {
    std::size_t size = readSize();
    if (size > remaining()) throw CodecError("byte list runs past the end");
    chargeMemory(size + kAllocationOverhead);
    const std::uint8_t* start = data_ + position_;
    position_ += size;
    return platform::Value(platform::Bytes(start, start + size));
  }
  case StandardField::Int32Data:
    return readTypedList<platform::Int32List>(*this);
  case StandardField::Int64Data:
    return readTypedList<platform::Int64List>(*this);
  case StandardField::Float32Data:
    return readTypedList<platform::Float32List>(*this);
  case StandardField::Float64Data:
    return readTypedList<platform::Float64List>(*this);
  case StandardField::List:
    return readList();
  case StandardField::Map:
    return readMap();
  }
  throw CodecError("unknown type byte " + std::to_string(type));
}

bool StandardReader::elementsReadInline() const {
  return depth_ < kMaxCodecNestingDepth && typeid(*this) == typeid(StandardReader);
}

// The same as readValue() for every input (the same values, errors and memory charges); only the
// scalars skip the depth guard, which they pass anyway, and the virtual call.
inline platform::Value StandardReader::readElement(bool inlineScalars) {
  if (!inlineScalars) return readValue();
  return readInlineElement(readByte());
}

inline platform::Value StandardReader::readInlineElement(std::uint8_t type) {
  switch (static_cast<StandardField>(type)) {
  case StandardField::Nil:
    return platform::Value();
  case StandardField::True:
    return platform::Value(true);
  case StandardField::False:
    return platform::Value(false);
  case StandardField::Int32:
    return platform::Value(readScalar<std::int32_t>());
  case StandardField::Int64:
    return platform::Value(readScalar<std::int64_t>());
  case StandardField::Float64:
    readAlignment(8);
    return platform::Value(readScalar<double>());
  case StandardField::String:
    return platform::Value(readStringBytes());
  default:
    break;
  }
  DepthGuard guard(depth_);
  return StandardReader::readValueOfType(type);
}

// Reads the next element where it is converted to a Value, so a list element or map entry is
// built around it.
struct StandardReader::ElementFrom {
  StandardReader& reader;
  bool inlineScalars;
  operator platform::Value() const { return reader.readElement(inlineScalars); }
};

// Containers are read out of line: their frames are large, and the scalars and strings that make
// up most values should not pay for them.
std::size_t StandardReader::readListHead() {
  std::size_t count = readSize();
  // Every element takes at least one byte.
  if (count > remaining()) throw CodecError("list runs past the end");
  // Charged before reserving, so a forged count cannot allocate what the bound refuses.
  chargeMemory(count * sizeof(platform::Value) + kAllocationOverhead);
  return count;
}

std::size_t StandardReader::readMapHead() {
  std::size_t count = readSize();
  if (count > remaining() / 2) throw CodecError("map runs past the end");
  // Charged before reserving, so a forged count cannot allocate what the bound refuses.
  chargeMemory(kMapBytes);
  if (count > memoryLeft_ / kMapEntryBytes) throwMemoryBound();
  chargeMemory(count * kMapEntryBytes);
  return count;
}

platform::Value StandardReader::readList() {
  const std::size_t count = readListHead();
  platform::ValueList list;
  list.reserve(count);
  const ElementFrom element{*this, elementsReadInline()};
  for (std::size_t i = 0; i < count; ++i)
    list.emplace_back(element);
  return platform::Value(std::move(list));
}

platform::Value StandardReader::readMap() {
  const std::size_t count = readMapHead();
  // The key and the value are read straight into a new entry, and the entries become the map
  // in one go. Our own writer sends keys in ascending order, which costs one comparison per
  // entry; other writers may send them in any order and repeat a key, which keeps its last
  // value, as the engine's dictionary would.
  platform::ValueMap::container_type entries;
  entries.reserve(count);
  const bool inlineElements = elementsReadInline();
  const ElementFrom element{*this, inlineElements};
  if (!inlineElements) {
    for (std::size_t i = 0; i < count; ++i)
      entries.emplace_back(element, element);
    return platform::Value(platform::ValueMap::fromEntries(std::move(entries)));
  }
  // String keys, nearly all there are, are compared where they lie in the message, before they
  // become values; the map then takes the entries without comparing them again.
  bool ascending = true;
  std::string_view previous;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t type = readByte();
    if (type == static_cast<std::uint8_t>(StandardField::String)) {
      const std::string_view key = readStringBytes();
      if (i > 0 && ascending && !textLess(previous, key, data_ + length_)) ascending = false;
      previous = key;
      entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                           std::forward_as_tuple(element));
    } else {
      ascending = false;
      platform::Value key = readInlineElement(type);
      entries.emplace_back(std::move(key), element);
    }
  }
  return platform::Value(ascending ? platform::ValueMap::fromAscendingEntries(std::move(entries))
                                   : platform::ValueMap::fromEntries(std::move(entries)));
}

// ---- Skipping, reading in place, deferring --------------------------------------------------

// The reading of a typed list (readTypedList), without building it: the same checks and charge.
void StandardReader::skipTypedList(std::size_t elementSize) {
  std::size_t count = readSize();
  readAlignment(elementSize);
  if (count > remaining() / elementSize) throw CodecError("typed list runs past the end");
  chargeMemory(count * elementSize + kAllocationOverhead);
  position_ += count * elementSize;
}

void StandardReader::skipValue() {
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

// The rest of skipValue, out of line: the containers and lists (the scalars again, for
// completeness; skipValue reads those itself).
void StandardReader::skipValueOfType(std::uint8_t type) {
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
      skipValue();
    return;
  }
  case StandardField::Map: {
    const std::size_t count = readMapHead();
    for (std::size_t i = 0; i < 2 * count; ++i)
      skipValue();
    return;
  }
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

namespace {

// How far ahead of its reading an EncodedListReader asks for the message's bytes.
constexpr std::size_t kPrefetchDistance = 1024;

}  // namespace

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
  // The message was mostly written on another thread: its lines are asked for ahead of the
  // reading, a few elements' worth, so that they arrive while earlier elements are read.
  const std::size_t ahead = reader_.position_ + kPrefetchDistance;
  if (ahead < reader_.length_) {
    __builtin_prefetch(reader_.data_ + ahead);
    __builtin_prefetch(reader_.data_ + std::min(ahead + 64, reader_.length_ - 1));
  }
  reader_.readValueInto(element);
  ++read_;
  return true;
}

// ---- Reader-writer and codec ---------------------------------------------------------------

std::unique_ptr<StandardWriter> StandardReaderWriter::writerWithData(platform::Bytes& data) const {
  return std::make_unique<StandardWriter>(data);
}

std::unique_ptr<StandardReader>
StandardReaderWriter::readerWithData(const platform::Bytes& data) const {
  return std::make_unique<StandardReader>(data.data(), data.size());
}

StandardMessageCodec::StandardMessageCodec(std::shared_ptr<const StandardReaderWriter> rw)
    : readerWriter_(rw ? std::move(rw) : std::make_shared<StandardReaderWriter>()) {}

std::shared_ptr<const StandardMessageCodec> StandardMessageCodec::sharedInstance() {
  static const auto codec =
      std::make_shared<const StandardMessageCodec>(std::make_shared<StandardReaderWriter>());
  return codec;
}

std::shared_ptr<const StandardMessageCodec> StandardMessageCodec::codecWithReaderWriter(
    std::shared_ptr<const StandardReaderWriter> readerWriter) {
  return std::make_shared<const StandardMessageCodec>(std::move(readerWriter));
}

platform::Bytes StandardMessageCodec::encode(const platform::Value& value) const {
  platform::Bytes data;
  if (value.isNull()) return data;
  auto writer = readerWriter_->writerWithData(data);
  writer->writeValue(value);
  return data;
}

std::optional<platform::Value> StandardMessageCodec::decode(const platform::Bytes& message,
                                                            std::string* error) const {
  if (message.empty()) return platform::Value();
  try {
    auto reader = readerWriter_->readerWithData(message);
    platform::Value value = reader->readValue();
    if (reader->hasMore()) throw CodecError("trailing bytes after the value");
    return value;
  } catch (const std::exception& e) {
    // Plugin readers may throw their own errors too; a bad message is never fatal.
    if (error) *error = e.what();
    return std::nullopt;
  }
}

}  // namespace flutter
