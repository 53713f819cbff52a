#include "platform/engine/standard_codec.h"

#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <typeinfo>
#include <utility>

#include "platform/engine/standard_reading.h"

namespace flutter {

using namespace standard_reading;

namespace {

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
// bytes: where the message has eight bytes at both, those are compared as one number, the first
// byte that differs found from their difference.
inline bool textLess(std::string_view a, std::string_view b, const std::uint8_t* end) {
  const std::size_t common = std::min(a.size(), b.size());
  const auto* x = reinterpret_cast<const std::uint8_t*>(a.data());
  const auto* y = reinterpret_cast<const std::uint8_t*>(b.data());
  if (common == 0 || end - x < 8 || end - y < 8) return a < b;
  std::uint64_t u, v;
  std::memcpy(&u, x, 8);
  std::memcpy(&v, y, 8);
  // The wire is little-endian, as is every machine we build for: the lowest set bit of the
  // difference lies in the first byte that differs.
  if (const std::uint64_t difference = u ^ v; difference != 0) {
    const std::size_t first = static_cast<std::size_t>(__builtin_ctzll(difference)) / 8;
    if (first < common) return x[first] < y[first];
  }
  // The first min(common, 8) bytes agree.
  if (common <= 8) return a.size() < b.size();
  return a.substr(8) < b.substr(8);
}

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

void StandardReader::throwStringPastEnd() {
  throw CodecError("string runs past the end");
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
  case StandardField::List: {
    DepthGuard guard(depth_);
    return readList();
  }
  case StandardField::Map: {
    DepthGuard guard(depth_);
    return readMap();
  }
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

// The element of the type byte already read, for elements read inline, built where it is
// converted as ElementFrom's is.
struct StandardReader::InlineElementFrom {
  StandardReader& reader;
  std::uint8_t type;
  // Small integers, the commonest scalar, are read here; the rest through readInlineElement.
  [[gnu::always_inline]] operator platform::Value() const {
    if (type == static_cast<std::uint8_t>(StandardField::Int32))
      return platform::Value(reader.readScalar<std::int32_t>());
    return reader.readInlineElement(type);
  }
};

// A map element of a list read inline, with the depth guard readValue would apply.
struct StandardReader::MapElementFrom {
  StandardReader& reader;
  operator platform::Value() const {
    DepthGuard guard(reader.depth_);
    return reader.readMap();
  }
};

// Containers are read out of line: their frames are large, and the scalars and strings that make
// up most values should not pay for them.
platform::Value StandardReader::readList() {
  const std::size_t count = readListHead();
  platform::ValueList list;
  list.reserve(count);
  if (!elementsReadInline()) {
    const ElementFrom element{*this, false};
    for (std::size_t i = 0; i < count; ++i)
      list.emplace_back(element);
    return platform::Value(std::move(list));
  }
  // Lists of maps (rows, results) read their maps without passing through the type switch.
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t type = readByte();
    if (type == static_cast<std::uint8_t>(StandardField::Map))
      list.emplace_back(MapElementFrom{*this});
    else
      list.emplace_back(InlineElementFrom{*this, type});
  }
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
  if (!elementsReadInline()) {
    const ElementFrom element{*this, false};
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
                           std::forward_as_tuple(InlineElementFrom{*this, readByte()}));
    } else {
      ascending = false;
      platform::Value key = readInlineElement(type);
      entries.emplace_back(std::move(key), InlineElementFrom{*this, readByte()});
    }
  }
  return platform::Value(ascending ? platform::ValueMap::fromAscendingEntries(std::move(entries))
                                   : platform::ValueMap::fromEntries(std::move(entries)));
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

namespace {

// The buffer encodeStaged writes into, one per thread, and whether an encode is using it.
struct StagingBuffer {
  platform::Bytes bytes;
  bool inUse = false;
};
thread_local StagingBuffer staging;
// A thread keeps a buffer up to this size between encodes; a larger one is let go.
constexpr std::size_t kKeptStagingCapacity = std::size_t{2} << 20;

}  // namespace

platform::Bytes encodeStaged(const StandardReaderWriter& readerWriter,
                             const std::function<void(StandardWriter&)>& write) {
  if (staging.inUse) {
    platform::Bytes data;
    write(*readerWriter.writerWithData(data));
    return data;
  }
  struct Use {
    Use() { staging.inUse = true; }
    ~Use() {
      staging.bytes.clear();
      if (staging.bytes.capacity() > kKeptStagingCapacity) platform::Bytes().swap(staging.bytes);
      staging.inUse = false;
    }
  } use;
  write(*readerWriter.writerWithData(staging.bytes));
  return platform::Bytes(staging.bytes.begin(), staging.bytes.end());
}

platform::Bytes StandardMessageCodec::encode(const platform::Value& value) const {
  if (value.isNull()) return {};
  return encodeStaged(*readerWriter_, [&](StandardWriter& writer) { writer.writeValue(value); });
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
