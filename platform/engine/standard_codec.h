// The standard message codec: turns platform::Value into the engine's binary message format and
// back, byte for byte. Plugins extend it with their own type bytes (128 and up) by subclassing
// StandardWriter / StandardReader and handing a StandardReaderWriter to codecWithReaderWriter.
//
// Format: one type byte per value (0 null, 1 true, 2 false, 3 int32, 4 int64, 6 float64,
// 7 string, 8 uint8 list, 9 int32 list, 10 int64 list, 11 float64 list, 12 list, 13 map,
// 14 float32 list); sizes below 254 in one byte, else 254 + uint16, else 255 + uint32; all
// little-endian; float64 values and typed-list elements aligned to their element size from the
// start of the message. Integers are written as int32 when they fit, else int64.
//
// Messages are untrusted: a malformed one, one nested deeper than kMaxCodecNestingDepth, or one
// whose values would take more memory than its size allows decodes to nothing, never a crash. A
// checked value may also stay encoded (EncodedValue) and a long list be read one element at a
// time (EncodedListReader), so large messages need not be built whole.
//
// Codecs are immutable and may be shared by any number of threads. A reader or writer belongs
// to the one encode/decode call that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"

namespace flutter {

// Raised inside readers and writers when a message is malformed or a value has no encoding.
// Codec entry points (encode/decode) catch it; plugin reader/writer subclasses may throw it.
class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Standard type bytes.
enum class StandardField : std::uint8_t {
  Nil = 0,
  True = 1,
  False = 2,
  Int32 = 3,
  Int64 = 4,
  Float64 = 6,
  String = 7,
  UInt8Data = 8,
  Int32Data = 9,
  Int64Data = 10,
  Float64Data = 11,
  List = 12,
  Map = 13,
  Float32Data = 14,
};

// Nesting deeper than this is refused when reading (untrusted input must not exhaust the stack).
inline constexpr int kMaxCodecNestingDepth = 128;

// Decoding memory is bounded by the message size: a reader refuses a message once the values it
// has built would take more than this many bytes per message byte (plus the floor below, so
// small messages never meet the bound). A list of nulls, the densest flat message, takes about
// 40 bytes of values per byte; only nested shapes that cost more per byte (lists of tiny maps)
// are refused.
inline constexpr std::size_t kMaxDecodedBytesPerMessageByte = 48;
inline constexpr std::size_t kMinDecodedBytesBound = 1u << 20;

class StandardWriter {
 public:
  explicit StandardWriter(platform::Bytes& data) : data_(data) {}
  virtual ~StandardWriter() = default;

  // Writes one value. Subclasses override it to write their own kinds under type bytes from 128
  // and hand everything else to StandardWriter::writeValue. Lists and maps call writeValue for
  // each element, so plugin values nested inside standard containers reach the override.
  // Throws CodecError for a value with no encoding (dates, errors, unknown objects).
  virtual void writeValue(const platform::Value& value);

  void writeByte(std::uint8_t byte) { data_.push_back(byte); }
  void writeBytes(const void* bytes, std::size_t length);
  void writeSize(std::size_t size) {
    if (size < 254) {
      writeByte(static_cast<std::uint8_t>(size));
      return;
    }
    writeLongSize(size);
  }
  void writeAlignment(std::size_t alignment);
  void writeUTF8(std::string_view text);

 protected:
  platform::Bytes& data() { return data_; }

 private:
  void writeLongSize(std::size_t size);

  platform::Bytes& data_;
};

namespace standard_reading {
// What the allocator adds to each block (its header and rounding), for the memory bound.
inline constexpr std::size_t kAllocationOverhead = 16;
// The longest string kept inside std::string itself, without an allocation.
inline constexpr std::size_t kInlineStringLength = 15;
}  // namespace standard_reading

class StandardReader {
 public:
  // Reads from `data`, which must outlive the reader.
  StandardReader(const std::uint8_t* data, std::size_t length)
      : data_(data), length_(length),
        memoryLeft_(kMinDecodedBytesBound + kMaxDecodedBytesPerMessageByte * length) {}
  virtual ~StandardReader() = default;

  // Reads one type byte and then the value of that type (through readValueOfType).
  platform::Value readValue();
  // Subclasses override to read their own type bytes and hand the rest to the base, which throws
  // CodecError for a type byte it does not know.
  virtual platform::Value readValueOfType(std::uint8_t type);

  bool hasMore() const { return position_ < length_; }
  std::size_t position() const { return position_; }
  std::size_t remaining() const { return length_ - position_; }
  std::uint8_t readByte() {
    if (position_ >= length_) throwEndOfMessage();
    return data_[position_++];
  }
  void readBytes(void* destination, std::size_t length);
  std::size_t readSize() {
    std::uint8_t byte = readByte();
    if (byte < 254) return byte;
    return readLongSize(byte);
  }
  // One fixed-size little-endian scalar (the wire order is the machine's).
  template <class T> T readScalar() {
    T value;
    if (sizeof(T) > length_ - position_) throwEndOfMessage();
    std::memcpy(&value, data_ + position_, sizeof(T));
    position_ += sizeof(T);
    return value;
  }
  void readAlignment(std::size_t alignment);
  std::string readUTF8();
  // The next string's bytes where they lie in the message, with readUTF8's checks and charge.
  std::string_view readUTF8View() { return readStringBytes(); }
  // Counts `bytes` of memory about to be taken by decoded values against the reader's bound
  // (see kMaxDecodedBytesPerMessageByte); throws CodecError past it. Plugin readers call it for
  // large values of their own.
  void chargeMemory(std::size_t bytes) {
    if (bytes > memoryLeft_) throwMemoryBound();
    memoryLeft_ -= bytes;
  }

  // Passes over one value without building it, with every check and memory charge readValue
  // applies: a value readValue refuses is refused here with the same error. Standard type bytes
  // only (a subclass's own types are unknown here).
  void skipValue();
  // readValue into `target`, reusing the storage `target` holds (its string's and lists'
  // capacity, its maps' entries) where the new value has the same shape: read after read into
  // one Value, values of one shape are read without allocating. The value read equals what
  // readValue gives. Standard type bytes only.
  void readValueInto(platform::Value& target);
  // The arguments of a method call: readValue, except that when the value is a map, the lists
  // under the string keys in `deferredKeys` are not built but checked (skipValue) and replaced
  // by what `defer` makes of their bytes [begin, end) in the message; any other value under
  // those keys is read as usual. Standard type bytes only.
  platform::Value readValueDeferring(
      const std::vector<std::string>& deferredKeys,
      const std::function<platform::Value(std::size_t begin, std::size_t end)>& defer);

 private:
  friend class EncodedValue;
  friend class EncodedListReader;
  [[noreturn]] static void throwEndOfMessage();
  [[noreturn]] static void throwStringPastEnd();
  [[noreturn]] static void throwMemoryBound();
  std::size_t readLongSize(std::uint8_t marker);
  [[gnu::noinline]] platform::Value readList();
  [[gnu::noinline]] platform::Value readMap();
  // True when the elements of a container at the current depth may be read by readElement's
  // own switch: this reader is no subclass (whose readValueOfType could read any type byte its
  // own way) and the elements are not nested too deeply.
  bool elementsReadInline() const;
  // One element of a container: readValue, with the scalars of the format read in place when
  // `inlineScalars` (see elementsReadInline).
  platform::Value readElement(bool inlineScalars);
  // The rest of readElement once the type byte is read, for elements read inline.
  platform::Value readInlineElement(std::uint8_t type);
  // readUTF8View's reading and checks, inline.
  std::string_view readStringBytes();
  struct ElementFrom;
  struct InlineElementFrom;
  struct MapElementFrom;
  // The checks and charges of a list's or a map's head; both return the element count.
  std::size_t readListHead();
  std::size_t readMapHead();
  // readValueInto, inline in the loops over a container's elements.
  void readElementInto(platform::Value& target);
  // readAlignment(8), inline.
  void readAlignment8();
  // Refuses, as a DepthGuard would, an element about to be read too deep.
  void checkElementDepth() const;
  [[noreturn]] static void throwTooDeep();
  [[gnu::noinline]] void readValueOfTypeInto(std::uint8_t type, platform::Value& target);
  void readMapInto(platform::ValueMap& map);
  bool readKeyInto(platform::Value& key);

  const std::uint8_t* data_;
  std::size_t length_;
  std::size_t position_ = 0;
  int depth_ = 0;
  std::size_t memoryLeft_;
};

// readUTF8View's reading and checks: inline, for every reader of texts.
inline std::string_view StandardReader::readStringBytes() {
  std::size_t size = readSize();
  if (size > length_ - position_) throwStringPastEnd();
  // Short strings live inside the value itself.
  if (size > standard_reading::kInlineStringLength)
    chargeMemory(size + 1 + standard_reading::kAllocationOverhead);
  std::string_view text(reinterpret_cast<const char*>(data_ + position_), size);
  position_ += size;
  return text;
}

// One value left encoded: its bytes as they lie in a message that a reader has checked
// (skipValue), kept with the whole message so that its floats and typed lists keep their
// alignment. Carried in a platform::Value as an object; prints as the decoded value would.
class EncodedValue : public platform::Object {
 public:
  EncodedValue(std::shared_ptr<const platform::Bytes> message, std::size_t begin, std::size_t end)
      : message_(std::move(message)), begin_(begin), end_(end) {}

  // The value, decoded in full.
  platform::Value decode() const;
  // Whether the value is a list (which EncodedListReader reads element by element).
  bool isList() const {
    return begin_ < end_ && (*message_)[begin_] == static_cast<std::uint8_t>(StandardField::List);
  }

  std::string className() const override { return "EncodedValue"; }
  std::string debugDescription() const override;

 private:
  friend class EncodedListReader;
  std::shared_ptr<const platform::Bytes> message_;
  std::size_t begin_;
  std::size_t end_;
};

// Reads the elements of an encoded list one at a time, each into the same Value (readValueInto),
// so that a long list is never built whole. Each element equals the decoded list's element.
class EncodedListReader {
 public:
  // `list` must be a list (isList()); CodecError otherwise.
  explicit EncodedListReader(const EncodedValue& list);

  std::size_t size() const { return size_; }
  // Reads the next element into `element`; false (and `element` untouched) after the last.
  bool next(platform::Value& element);

  // For a caller that reads some elements where they lie, without building them. Offers the
  // next element to `read`, called with the reader at the element's first byte, which answers
  // true once it has read the whole element through it, or false to leave it: the element is
  // then read into `element` as next() reads it. Answers whether `read` took the element,
  // nullopt (and `element` untouched) after the last. `position`, when given, receives the
  // element's first byte, for readAt.
  template <class Read>
  std::optional<bool> nextVia(Read&& read, platform::Value& element,
                              std::size_t* position = nullptr) {
    if (read_ == size_) return std::nullopt;
    const std::size_t begin = reader_.position_;
    if (position) *position = begin;
    const bool taken = read(reader_);
    if (!taken) {
      reader_.position_ = begin;
      reader_.readValueInto(element);
    }
    ++read_;
    return taken;
  }
  // Reads the element that starts at `position` (given by nextVia) into `element` again, as
  // next() would have read it; the elements still to come are not affected.
  void readAt(std::size_t position, platform::Value& element) const;

 private:
  std::shared_ptr<const platform::Bytes> message_;
  StandardReader reader_;
  std::size_t size_ = 0;
  std::size_t read_ = 0;
};

// Makes the reader and writer of a codec. Plugins subclass it to return their own.
class StandardReaderWriter {
 public:
  virtual ~StandardReaderWriter() = default;
  virtual std::unique_ptr<StandardWriter> writerWithData(platform::Bytes& data) const;
  virtual std::unique_ptr<StandardReader> readerWithData(const platform::Bytes& data) const;
};

// A new message of what `write` writes through a writer `readerWriter` makes. The bytes are
// written into a buffer this thread keeps for it (one encode at a time; an encode inside another
// writes into a buffer of its own), then copied out whole: the message has exactly its size, and
// the writes go to memory this core holds rather than, piece by piece, to memory another thread
// may have read last (a message handed to another thread is read there, freed, and its memory
// given to the next message).
platform::Bytes encodeStaged(const StandardReaderWriter& readerWriter,
                             const std::function<void(StandardWriter&)>& write);

// Encodes values into messages and back.
class MessageCodec {
 public:
  virtual ~MessageCodec() = default;
  // A null value encodes to the empty message. Throws CodecError for an unencodable value.
  virtual platform::Bytes encode(const platform::Value& value) const = 0;
  // The empty message decodes to null. A malformed message yields nullopt and, when `error` is
  // given, a description of what was wrong.
  virtual std::optional<platform::Value> decode(const platform::Bytes& message,
                                                std::string* error = nullptr) const = 0;
};
using MessageCodecPtr = std::shared_ptr<const MessageCodec>;

class StandardMessageCodec : public MessageCodec {
 public:
  explicit StandardMessageCodec(std::shared_ptr<const StandardReaderWriter> readerWriter);

  // The codec with only the standard types, created once.
  static std::shared_ptr<const StandardMessageCodec> sharedInstance();
  static std::shared_ptr<const StandardMessageCodec>
  codecWithReaderWriter(std::shared_ptr<const StandardReaderWriter> readerWriter);

  platform::Bytes encode(const platform::Value& value) const override;
  std::optional<platform::Value> decode(const platform::Bytes& message,
                                        std::string* error = nullptr) const override;

  const StandardReaderWriter& readerWriter() const { return *readerWriter_; }

 private:
  std::shared_ptr<const StandardReaderWriter> readerWriter_;
};

// Typed data (the engine's typed-data object) is carried by the typed-list kinds of
// platform::Value: Bytes for uint8, Int32List, Int64List, Float32List, Float64List.
inline platform::Value typedDataWithBytes(platform::Bytes bytes) {
  return platform::Value(std::move(bytes));
}
inline platform::Value typedDataWithInt32(platform::Int32List values) {
  return platform::Value(std::move(values));
}
inline platform::Value typedDataWithInt64(platform::Int64List values) {
  return platform::Value(std::move(values));
}
inline platform::Value typedDataWithFloat32(platform::Float32List values) {
  return platform::Value(std::move(values));
}
inline platform::Value typedDataWithFloat64(platform::Float64List values) {
  return platform::Value(std::move(values));
}

}  // namespace flutter
