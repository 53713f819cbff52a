#include "platform/engine/standard_codec.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/engine/method_codec.h"

namespace flutter {
namespace {

using platform::Bytes;
using platform::Value;

Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

struct Fixture {
  const char* name;
  Value value;
  Bytes bytes;
};

// Written out by hand from the format, not produced by the encoder.
std::vector<Fixture> byteFixtures() {
  return {
      {"true", Value(true), hex("01")},
      {"false", Value(false), hex("02")},
      {"null inside a list", Value::list({Value()}), hex("0c 01 00")},
      {"small int as int32", Value(1), hex("03 01000000")},
      {"negative int32", Value(-1), hex("03 ffffffff")},
      {"int32 minimum", Value(std::numeric_limits<std::int32_t>::min()), hex("03 00000080")},
      {"int32 maximum", Value(std::numeric_limits<std::int32_t>::max()), hex("03 ffffff7f")},
      {"just above int32 as int64", Value(std::int64_t(1) << 31), hex("04 00000080 00000000")},
      {"just below int32 as int64", Value(-(std::int64_t(1) << 31) - 1),
       hex("04 ffffff7f ffffffff")},
      {"double aligned to 8", Value(1.0), hex("06 00000000000000 000000000000f03f")},
      {"string", Value("hi"), hex("07 02 6869")},
      {"utf8 string counts bytes", Value("\xc3\xa9"), hex("07 02 c3a9")},
      {"empty string", Value(""), hex("07 00")},
      {"uint8 list is not aligned", Value(Bytes{1, 2, 3}), hex("08 03 010203")},
      {"int32 list aligned to 4", Value(platform::Int32List{1, -2}),
       hex("09 02 0000 01000000 feffffff")},
      {"int64 list aligned to 8", Value(platform::Int64List{1}),
       hex("0a 01 000000000000 0100000000000000")},
      {"float32 list aligned to 4", Value(platform::Float32List{1.0f}), hex("0e 01 0000 0000803f")},
      {"float64 list aligned to 8", Value(platform::Float64List{0.5}),
       hex("0b 01 000000000000 000000000000e03f")},
      {"empty float64 list still aligns", Value(platform::Float64List{}),
       hex("0b 00 000000000000")},
      {"list of string and int", Value::list({"a", 1}), hex("0c 02 07 01 61 03 01000000")},
      // Alignment counts from the start of the message, not of the value.
      {"double already aligned inside a list", Value::list({1, 2.0}),
       hex("0c 02 03 01000000 06 0000000000000040")},
      {"double padded inside a list", Value::list({true, 2.0}),
       hex("0c 02 01 06 00000000 0000000000000040")},
      {"nested map and list", Value::map({{"a", Value::list({true, Value::emptyMap()})}}),
       hex("0d 01 07 01 61 0c 02 01 0d 00")},
      {"map with integer key", Value::map({{1, "x"}}), hex("0d 01 03 01000000 07 01 78")},
  };
}

TEST(StandardCodecTest, EncodesAndDecodesHandWrittenFixtures) {
  auto codec = StandardMessageCodec::sharedInstance();
  for (const auto& f : byteFixtures()) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(codec->encode(f.value), f.bytes);
    std::string error;
    auto decoded = codec->decode(f.bytes, &error);
    ASSERT_TRUE(decoded.has_value()) << error;
    EXPECT_EQ(*decoded, f.value);
  }
}

TEST(StandardCodecTest, SizePrefixesAtTheirBoundaries) {
  struct Case {
    std::size_t length;
    Bytes prefix;
  };
  const Case cases[] = {
      {253, hex("07 fd")},
      {254, hex("07 fe fe00")},
      {65535, hex("07 fe ffff")},
      {65536, hex("07 ff 00000100")},
  };
  auto codec = StandardMessageCodec::sharedInstance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string text(c.length, 'x');
    text.back() = 'y';
    Bytes encoded = codec->encode(Value(text));
    ASSERT_EQ(encoded.size(), c.prefix.size() + c.length);
    EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + c.prefix.size()), c.prefix);
    auto decoded = codec->decode(encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, Value(text));
  }
  // The same prefixes hold for element counts.
  platform::ValueList list(254, Value(true));
  Bytes encoded = codec->encode(Value(list));
  EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 4), hex("0c fe fe00"));
}

TEST(StandardCodecTest, NullIsTheEmptyMessage) {
  auto codec = StandardMessageCodec::sharedInstance();
  EXPECT_TRUE(codec->encode(Value()).empty());
  auto decoded = codec->decode({});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->isNull());
}

TEST(StandardCodecTest, RefusesMalformedMessages) {
  Bytes deep;
  for (int i = 0; i < kMaxCodecNestingDepth + 1; ++i) {
    deep.push_back(0x0c);
    deep.push_back(0x01);
  }
  deep.push_back(0x00);
  const std::pair<const char*, Bytes> cases[] = {
      {"unknown type byte 5", hex("05")},
      {"unknown type byte 15", hex("0f")},
      {"plugin type byte without a plugin codec", hex("81 00")},
      {"truncated int32", hex("03 0100")},
      {"truncated int64", hex("04 01000000")},
      {"double without its padding", hex("06 00")},
      {"string longer than the message", hex("07 05 61")},
      {"truncated size prefix", hex("07 fe 01")},
      {"list count beyond the message", hex("0c 05 00")},
      {"map missing its value", hex("0d 01 01")},
      {"forged typed list count", hex("0b ff ffffff7f 0000")},
      {"forged byte list count", hex("08 ff ffffff7f")},
      {"trailing bytes", hex("01 01")},
      {"nesting too deep", deep},
  };
  auto codec = StandardMessageCodec::sharedInstance();
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    std::string error;
    EXPECT_FALSE(codec->decode(bytes, &error).has_value());
    EXPECT_FALSE(error.empty());
  }
}

// Other writers may send map keys in any order and more than once: every key is kept in the
// value's order and a repeated key keeps its last value, whatever that value is.
TEST(StandardCodecTest, MapsTakeKeysInAnyOrderAndKeepTheLastOfARepeatedKey) {
  const Fixture cases[] = {
      {"keys in descending order", Value::map({{"a", 1}, {"b", 2}}),
       hex("0d 02 07 01 62 03 02000000 07 01 61 03 01000000")},
      {"repeated key", Value::map({{"a", 2}}),
       hex("0d 02 07 01 61 03 01000000 07 01 61 03 02000000")},
      {"repeated key with container values", Value::map({{"a", Value::list({false, Value()})}}),
       hex("0d 02 07 01 61 0c 01 01 07 01 61 0c 02 02 00")},
      {"repeated key then a later key", Value::map({{"a", 2}, {"b", 3}}),
       hex("0d 03 07 01 61 03 01000000 07 01 61 03 02000000 07 01 62 03 03000000")},
      {"an earlier key repeated", Value::map({{"a", 2}, {"b", 3}}),
       hex("0d 03 07 01 62 03 01000000 07 01 61 03 02000000 07 01 62 03 03000000")},
      {"repeated key inside a nested map", Value::list({Value::map({{1, "y"}}), true}),
       hex("0c 02 0d 02 03 01000000 07 01 78 03 01000000 07 01 79 01")},
  };
  auto codec = StandardMessageCodec::sharedInstance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto decoded = codec->decode(c.bytes, &error);
    ASSERT_TRUE(decoded.has_value()) << error;
    EXPECT_EQ(*decoded, c.value);
  }
  // A repeated key whose last value is cut short is still refused.
  EXPECT_FALSE(codec->decode(hex("0d 02 07 01 61 01 07 01 61 03 0100")).has_value());
}

bool sameEntry(const std::pair<Value, Value>& a, const std::pair<const Value, Value>& b) {
  return a.first == b.first && a.second == b.second;
}

// String keys in the order they were sent: the map is what assigning each in turn makes,
// whichever byte the keys first differ at (the first, within the first eight, past them), with
// bytes compared unsigned, a key that is a prefix of the next, the empty key and a repeated key;
// both at the end of a message and with more of the message after them.
TEST(StandardCodecTest, StringKeysInAnyOrder) {
  const std::vector<std::vector<std::string>> cases = {
      {"arguments", "method", "sql"},
      {"sql", "method", "arguments"},
      {"key_1", "key_10", "key_2"},
      {"key_2", "key_10"},
      {"prefix-long-a", "prefix-long-b"},
      {"prefix-long-b", "prefix-long-a"},
      {"abcdefgA", "abcdefgB"},
      {"abcdefgB", "abcdefgA"},
      {"abcdefgh", "abcdefghi"},
      {"abcdefghi", "abcdefgh"},
      {"ab", "abc"},
      {"abc", "ab"},
      {"a", "\xc3\xa9"},
      {"\xc3\xa9", "a"},
      {"", "a"},
      {"a", ""},
      {"a", "a"},
      {"a", "b", "a"},
  };
  for (const auto& keys : cases) {
    std::map<Value, Value> model;
    Bytes map;
    StandardWriter writer(map);
    writer.writeByte(13);
    writer.writeSize(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      model[Value(keys[i])] = Value(static_cast<int>(i));
      writer.writeValue(Value(keys[i]));
      writer.writeValue(Value(static_cast<int>(i)));
    }
    Bytes followed(2 + map.size());  // a list of 2 values, the map first
    followed[0] = 12;
    followed[1] = 2;
    std::copy(map.begin(), map.end(), followed.begin() + 2);
    StandardWriter(followed).writeValue(Value(std::string(20, 'z')));
    for (const Bytes* message : {&map, &followed}) {
      SCOPED_TRACE(Value(platform::ValueList(keys.begin(), keys.end())).debugString() +
                   (message == &map ? " alone" : " followed"));
      std::string error;
      auto decoded = StandardMessageCodec::sharedInstance()->decode(*message, &error);
      ASSERT_TRUE(decoded.has_value()) << error;
      const Value& value = message == &map ? *decoded : decoded->asList()[0];
      const platform::ValueMap* got = value.ifMap();
      ASSERT_NE(got, nullptr);
      ASSERT_EQ(got->size(), model.size());
      EXPECT_TRUE(std::equal(got->begin(), got->end(), model.begin(), model.end(), sameEntry));
    }
  }
}

// The same rules hold for a map past the one-byte size, with keys of mixed kinds shuffled and
// repeated and maps nested in its values: the result is what assigning each entry in turn makes.
TEST(StandardCodecTest, LargeShuffledMapsWithRepeatedKeys) {
  std::mt19937 random(16);
  std::vector<std::pair<Value, Value>> entries;
  std::map<Value, Value> model;
  for (int i = 0; i < 3000; ++i) {
    int n = static_cast<int>(random() % 2000);
    Value key = n % 3 == 0   ? Value(n)
                : n % 3 == 1 ? Value("key " + std::to_string(n))
                             : Value(n * 0.5);
    Value value = i % 4 == 0 ? Value::map({{"i", i}, {Value(n), Value::list({n, "x"})}}) : Value(i);
    model[key] = value;
    entries.emplace_back(std::move(key), std::move(value));
  }
  Bytes message;
  StandardWriter writer(message);
  writer.writeByte(13);
  writer.writeSize(entries.size());
  for (const auto& [k, v] : entries) {
    writer.writeValue(k);
    writer.writeValue(v);
  }
  std::string error;
  auto decoded = StandardMessageCodec::sharedInstance()->decode(message, &error);
  ASSERT_TRUE(decoded.has_value()) << error;
  const platform::ValueMap* map = decoded->ifMap();
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->size(), model.size());
  EXPECT_TRUE(std::equal(map->begin(), map->end(), model.begin(), model.end(), sameEntry));
  // Written back, the keys ascend and each appears once.
  EXPECT_EQ(StandardMessageCodec::sharedInstance()->decode(
                StandardMessageCodec::sharedInstance()->encode(*decoded)),
            decoded);
}

// Writers and readers of plugin codecs may align to any size; the format's own sizes are powers
// of two.
TEST(StandardCodecTest, AlignmentPadsToAnyRequestedSize) {
  const struct {
    std::size_t start;
    std::size_t alignment;
    std::size_t padding;
  } cases[] = {
      {1, 8, 7}, {8, 8, 0}, {5, 4, 3}, {1, 3, 2}, {3, 3, 0}, {4, 6, 2}, {5, 1, 0}, {5, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " to " + std::to_string(c.alignment));
    Bytes data(c.start, 0xaa);
    StandardWriter writer(data);
    writer.writeAlignment(c.alignment);
    EXPECT_EQ(data.size(), c.start + c.padding);

    Bytes message(c.start + c.padding + 1, 0);
    StandardReader reader(message.data(), message.size());
    for (std::size_t i = 0; i < c.start; ++i)
      reader.readByte();
    reader.readAlignment(c.alignment);
    EXPECT_EQ(reader.position(), c.start + c.padding);
  }
}

// A message that is one list of `count` copies of `element` (already encoded).
Bytes listOf(std::size_t count, const Bytes& element) {
  Bytes message = {0x0c, 0xff};
  for (int shift = 0; shift < 32; shift += 8)
    message.push_back(static_cast<std::uint8_t>(count >> shift));
  message.reserve(message.size() + count * element.size());
  for (std::size_t i = 0; i < count; ++i)
    message.insert(message.end(), element.begin(), element.end());
  return message;
}

// Bytes the heap holds right now (the allocator's own count; sanitizers replace the allocator).
std::optional<std::size_t> heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return std::nullopt;
#else
  return mallinfo2().uordblks;
#endif
}

TEST(StandardCodecTest, DecodedMemoryStaysWithinABoundOfTheMessageSize) {
  struct Case {
    const char* name;
    Bytes element;
    bool refused;
  };
  const Case cases[] = {
      {"nulls", hex("00"), false},
      {"booleans", hex("01"), false},
      {"empty lists", hex("0c 00"), false},
      {"lists of one null", hex("0c 01 00"), false},
      {"empty maps", hex("0d 00"), true},
      {"maps of one entry", hex("0d 01 00 00"), true},
      {"strings past the inline length", hex("07 10 61616161616161616161616161616161"), false},
  };
  auto codec = StandardMessageCodec::sharedInstance();
  const std::size_t messageBytes = 2u << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes message = listOf(messageBytes / c.element.size(), c.element);
    auto before = heapInUse();
    std::string error;
    auto decoded = codec->decode(message, &error);
    ASSERT_EQ(decoded.has_value(), !c.refused) << error;
    if (c.refused) {
      EXPECT_EQ(error, "message expands past the decoding memory bound");
      continue;
    }
    EXPECT_EQ(decoded->size(), messageBytes / c.element.size());
    if (auto after = heapInUse()) {
      // Threads left by other tests of this binary may free memory meanwhile, so the heap can
      // shrink across the decoding: only growth counts (an unsigned difference would wrap).
      EXPECT_LT(*after > *before ? *after - *before : 0, 50 * message.size());
    }
  }
}

TEST(StandardCodecTest, RefusesValuesWithoutAnEncoding) {
  auto codec = StandardMessageCodec::sharedInstance();
  EXPECT_THROW(codec->encode(Value::date(5)), CodecError);
  EXPECT_THROW(codec->encode(Value::list({1, Value::date(5)})), CodecError);
}

TEST(StandardCodecTest, RoundTripsMixedValues) {
  platform::ValueMap map;
  for (int i = 0; i < 100; ++i) {
    Value v;
    switch (i % 7) {
    case 0:
      v = Value(i * 1000003LL * 1000003LL);
      break;
    case 1:
      v = Value(i + 0.25);
      break;
    case 2:
      v = Value("value " + std::to_string(i));
      break;
    case 3:
      v = Value(i % 2 == 0);
      break;
    case 4:
      v = Value::list({i, "x", Value(), Value(platform::Float64List{1.5, -2})});
      break;
    case 5:
      v = Value(Bytes(static_cast<std::size_t>(i), 7));
      break;
    case 6:
      v = Value::map({{i, Value(platform::Int32List{i, -i})}});
      break;
    }
    map[Value("key" + std::to_string(i))] = v;
  }
  map[Value(-3.5)] = Value(std::numeric_limits<double>::infinity());
  auto codec = StandardMessageCodec::sharedInstance();
  auto decoded = codec->decode(codec->encode(Value(map)));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, Value(map));
}

// A plugin's codec: records under type byte 129, nested anywhere in standard containers.
class Point : public platform::Object {
 public:
  Point(std::int64_t theX, std::int64_t theY) : x(theX), y(theY) {}
  bool isEqual(const Object& other) const override {
    auto p = dynamic_cast<const Point*>(&other);
    return p && p->x == x && p->y == y;
  }
  std::int64_t x, y;
};

class PointWriter : public StandardWriter {
 public:
  using StandardWriter::StandardWriter;
  void writeValue(const Value& value) override {
    if (auto p = value.asObjectOf<Point>()) {
      writeByte(129);
      writeValue(Value::list({p->x, p->y}));
      return;
    }
    StandardWriter::writeValue(value);
  }
};

class PointReader : public StandardReader {
 public:
  using StandardReader::StandardReader;
  Value readValueOfType(std::uint8_t type) override {
    if (type == 129) {
      Value fields = readValue();
      if (!fields.isList() || fields.size() != 2) throw CodecError("bad point");
      return Value(std::make_shared<Point>(fields.asList()[0].asInt(), fields.asList()[1].asInt()));
    }
    return StandardReader::readValueOfType(type);
  }
};

class PointReaderWriter : public StandardReaderWriter {
 public:
  std::unique_ptr<StandardWriter> writerWithData(Bytes& data) const override {
    return std::make_unique<PointWriter>(data);
  }
  std::unique_ptr<StandardReader> readerWithData(const Bytes& data) const override {
    return std::make_unique<PointReader>(data.data(), data.size());
  }
};

// A writer that, for each Point, encodes another message with the standard codec while writing
// (as a plugin's writer may, to embed one) and writes it as bytes.
class EmbeddingWriter : public StandardWriter {
 public:
  using StandardWriter::StandardWriter;
  void writeValue(const Value& value) override {
    if (auto p = value.asObjectOf<Point>()) {
      writeValue(Value(StandardMessageCodec::sharedInstance()->encode(Value::list({p->x, p->y}))));
      return;
    }
    StandardWriter::writeValue(value);
  }
};

class EmbeddingReaderWriter : public StandardReaderWriter {
 public:
  std::unique_ptr<StandardWriter> writerWithData(Bytes& data) const override {
    return std::make_unique<EmbeddingWriter>(data);
  }
};

// Messages are written in a buffer the thread keeps, then copied out: an encode inside another,
// an encode that throws halfway, and a message larger than the buffer kept between encodes each
// leave every message exactly as the plain writer makes it.
TEST(StandardCodecTest, StagedEncodesGiveEachMessageItsOwnBytes) {
  auto standard = StandardMessageCodec::sharedInstance();
  auto plainEncode = [](const Value& value) {
    Bytes data;
    StandardWriter(data).writeValue(value);
    return data;
  };
  // Nested: the inner message is written while the outer one is half written.
  auto embedding =
      StandardMessageCodec::codecWithReaderWriter(std::make_shared<EmbeddingReaderWriter>());
  const Value outer = Value::list({"before", Value(std::make_shared<Point>(7, 8)), "after"});
  const Bytes inner = plainEncode(Value::list({7, 8}));
  EXPECT_EQ(embedding->encode(outer), plainEncode(Value::list({"before", Value(inner), "after"})));
  // Throwing halfway (a date has no encoding) leaves the next encode whole.
  const Value small = Value::map({{Value("k"), Value("v")}});
  EXPECT_THROW(standard->encode(Value::list({"x", Value(platform::Date{1.0})})), CodecError);
  EXPECT_EQ(standard->encode(small), plainEncode(small));
  // Larger than what is kept, then small again; each exactly its own size.
  const Value large = Value(std::string(3u << 20, 'z'));
  const Bytes largeBytes = standard->encode(large);
  EXPECT_EQ(largeBytes, plainEncode(large));
  EXPECT_EQ(largeBytes.capacity(), largeBytes.size());
  EXPECT_EQ(standard->encode(small), plainEncode(small));
  // The method codec's encodes are staged the same way.
  auto methods = StandardMethodCodec::sharedInstance();
  EXPECT_EQ(methods->decodeMethodCall(methods->encodeMethodCall(MethodCall{"m", small})),
            (MethodCall{"m", small}));
  EXPECT_EQ(methods->encodeSuccessEnvelope(small), [&] {
    Bytes data{0};
    StandardWriter(data).writeValue(small);
    return data;
  }());
}

TEST(StandardCodecTest, PluginTypeBytesExtendTheCodecInsideContainers) {
  auto codec = StandardMessageCodec::codecWithReaderWriter(std::make_shared<PointReaderWriter>());
  Value message = Value::list({Value(std::make_shared<Point>(1, 2)), "tail"});
  Bytes bytes = codec->encode(message);
  EXPECT_EQ(bytes, hex("0c 02 81 0c 02 03 01000000 03 02000000 07 04 7461696c"));
  auto decoded = codec->decode(bytes);
  ASSERT_TRUE(decoded.has_value());
  auto point = decoded->asList()[0].asObjectOf<Point>();
  ASSERT_TRUE(point);
  EXPECT_EQ(point->x, 1);
  EXPECT_EQ(point->y, 2);
  // The plugin's unknown type bytes still fall through to the standard reader's refusal.
  EXPECT_FALSE(codec->decode(hex("82 00")).has_value());
  // Its method codec uses the same reader and writer.
  auto methods = StandardMethodCodec::codecWithReaderWriter(std::make_shared<PointReaderWriter>());
  auto response = methods->decodeEnvelope(methods->encodeSuccessEnvelope(message));
  ASSERT_TRUE(response && response->isSuccess());
  EXPECT_TRUE(response->value().asList()[0].asObjectOf<Point>());
}

// A reader subclass that reads nothing its own way: its containers take the general path
// (every element through the virtual readValueOfType), which the plain reader's in-place
// scalars must match input for input.
class DeferringReader : public StandardReader {
 public:
  using StandardReader::StandardReader;
  Value readValueOfType(std::uint8_t type) override {
    return StandardReader::readValueOfType(type);
  }
};

// Reads strings upper-cased: a subclass may take over a standard type byte, at any depth.
class UpperCaseReader : public StandardReader {
 public:
  using StandardReader::StandardReader;
  Value readValueOfType(std::uint8_t type) override {
    if (type != static_cast<std::uint8_t>(StandardField::String)) {
      return StandardReader::readValueOfType(type);
    }
    std::string text = readUTF8();
    for (char& c : text)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Value(std::move(text));
  }
};

template <class Reader> class ReaderWriterOf : public StandardReaderWriter {
 public:
  std::unique_ptr<StandardReader> readerWithData(const Bytes& data) const override {
    return std::make_unique<Reader>(data.data(), data.size());
  }
};

// `depth` lists around `inner`.
Bytes nestedInLists(int depth, const Bytes& inner) {
  Bytes out;
  for (int i = 0; i < depth; ++i) {
    out.push_back(0x0c);
    out.push_back(0x01);
  }
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

// `inner` as the value under "a" of `depth` maps, each in the one before.
Bytes nestedInMaps(int depth, const Bytes& inner) {
  Bytes out;
  for (int i = 0; i < depth; ++i) {
    const Bytes entry = hex("0d 01 07 01 61");
    out.insert(out.end(), entry.begin(), entry.end());
  }
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

TEST(StandardCodecTest, ScalarsInsideContainersDecodeAsThroughTheGeneralPath) {
  std::vector<std::pair<std::string, Bytes>> cases = {
      {"scalars in a list", hex("0c 06 00 01 02 03 ffffffff 04 0100000000000080 07 02 6869")},
      {"double after padding in a list", hex("0c 02 01 06 00000000 0000000000000040")},
      {"long string in a map",
       hex("0d 01 07 01 6b 07 14 3031323334353637383930313233343536373839")},
      {"map with scalar keys out of order and repeated",
       hex("0d 04 07 01 62 01 03 07000000 02 07 01 61 00 07 01 62 03 05000000")},
      {"nested containers", hex("0d 01 07 01 61 0c 03 0c 01 00 0d 01 03 01000000 06 "
                                "000000000000000000000000f03f 08 02 0102")},
      {"truncated int32 in a list", hex("0c 01 03 0100")},
      {"truncated int64 in a map", hex("0d 01 07 01 61 04 01000000")},
      {"double without its padding in a list", hex("0c 01 06 00")},
      {"string past the end in a map", hex("0d 01 07 05 61")},
      {"list ends before its element", hex("0c 02 01")},
      {"unknown type byte in a list", hex("0c 01 05")},
      {"plugin type byte in a map", hex("0d 01 81 00")},
      {"maps in a list", hex("0c 03 0d 01 07 06 726573756c74 03 01000000 0d 00 "
                             "0d 02 07 01 61 03 feffffff 07 01 62 07 01 63")},
      {"map in a map in a map", hex("0d 01 07 01 61 0d 01 07 01 62 0d 01 07 01 63 03 02000000")},
      {"list in a map in a list", hex("0c 01 0d 01 07 01 61 0c 02 03 03000000 00")},
      {"truncated int32 in a map", hex("0d 01 07 01 61 03 0100")},
      {"map value missing", hex("0d 01 07 01 61")},
      {"map in a list ends early", hex("0c 02 0d 01 07 01 61 03 01000000 0d 02 07 01 61 03")},
      {"list in a map runs past the end", hex("0d 01 07 01 61 0c 05 00")},
  };
  // Containers nest at most kMaxCodecNestingDepth deep, counting the scalar inside them.
  for (const auto& [name, scalar] : {std::pair<std::string, Bytes>{"nil", hex("00")},
                                     {"true", hex("01")},
                                     {"int32", hex("03 01000000")},
                                     {"string", hex("07 01 61")}}) {
    cases.push_back(
        {name + " at the deepest level", nestedInLists(kMaxCodecNestingDepth - 1, scalar)});
    cases.push_back({name + " one level too deep", nestedInLists(kMaxCodecNestingDepth, scalar)});
  }
  cases.push_back({"map value one level too deep",
                   nestedInLists(kMaxCodecNestingDepth - 1, hex("0d 01 07 01 61 03 01000000"))});
  cases.push_back({"map in a list at the deepest level",
                   nestedInLists(kMaxCodecNestingDepth - 2, hex("0d 01 07 01 61 03 01000000"))});
  cases.push_back(
      {"value in maps at the deepest level", nestedInMaps(kMaxCodecNestingDepth - 1, hex("00"))});
  cases.push_back(
      {"value in maps one level too deep", nestedInMaps(kMaxCodecNestingDepth, hex("00"))});
  cases.push_back({"list in maps one level too deep",
                   nestedInMaps(kMaxCodecNestingDepth - 1, hex("0c 01 00"))});

  auto plain = StandardMessageCodec::sharedInstance();
  auto general = StandardMessageCodec::codecWithReaderWriter(
      std::make_shared<ReaderWriterOf<DeferringReader>>());
  int accepted = 0;
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    std::string plainError, generalError;
    auto fromPlain = plain->decode(bytes, &plainError);
    auto fromGeneral = general->decode(bytes, &generalError);
    EXPECT_EQ(fromPlain, fromGeneral);
    EXPECT_EQ(plainError, generalError);
    if (fromPlain) {
      ++accepted;
    } else {
      EXPECT_FALSE(plainError.empty());
    }
  }
  // Both outcomes are exercised: the first five, the three nested shapes after the plugin type
  // byte and the deepest-level cases decode.
  EXPECT_EQ(accepted, 14);
  Value deepest(7);
  for (int i = 0; i < kMaxCodecNestingDepth - 1; ++i)
    deepest = Value::list({deepest});
  auto decoded = plain->decode(nestedInLists(kMaxCodecNestingDepth - 1, hex("03 07000000")));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, deepest);
}

TEST(StandardCodecTest, SubclassReadersReadStandardTypeBytesTheirOwnWayAtAnyDepth) {
  auto codec = StandardMessageCodec::codecWithReaderWriter(
      std::make_shared<ReaderWriterOf<UpperCaseReader>>());
  Value message = Value::map({{"key", Value::list({"abc", 1, Value::map({{"x", "yz"}})})}});
  auto decoded = codec->decode(codec->encode(message));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, Value::map({{"KEY", Value::list({"ABC", 1, Value::map({{"X", "YZ"}})})}}));
}

TEST(StandardMethodCodecTest, EnvelopesAndCallsMatchTheFormat) {
  auto codec = StandardMethodCodec::sharedInstance();
  EXPECT_EQ(codec->encodeMethodCall({"m", Value()}), hex("07 01 6d 00"));
  EXPECT_EQ(codec->encodeMethodCall({"m", Value(1)}), hex("07 01 6d 03 01000000"));
  EXPECT_EQ(codec->encodeSuccessEnvelope(Value(1)), hex("00 03 01000000"));
  EXPECT_EQ(codec->encodeSuccessEnvelope(Value()), hex("00 00"));
  EXPECT_EQ(codec->encodeErrorEnvelope(Error{"c", std::nullopt, {}}), hex("01 07 01 63 00 00"));
  EXPECT_EQ(codec->encodeErrorEnvelope(Error{"c", "m", Value(true)}),
            hex("01 07 01 63 07 01 6d 01"));

  auto call = codec->decodeMethodCall(hex("07 06 6c6973746576 0d 00"));
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->method, "listev");
  EXPECT_EQ(call->arguments, Value::emptyMap());

  auto notImplemented = codec->decodeEnvelope({});
  ASSERT_TRUE(notImplemented.has_value());
  EXPECT_TRUE(notImplemented->isNotImplemented());
  auto error = codec->decodeEnvelope(hex("01 07 01 63 07 01 6d 01"));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, MethodResponse(Error{"c", "m", Value(true)}));
}

TEST(StandardMethodCodecTest, RefusesMalformedCallsAndEnvelopes) {
  auto codec = StandardMethodCodec::sharedInstance();
  const std::pair<const char*, Bytes> calls[] = {
      {"method name not a string", hex("03 01000000 00")},
      {"arguments missing", hex("07 01 6d")},
      {"trailing bytes", hex("07 01 6d 00 00")},
  };
  for (const auto& [name, bytes] : calls) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(codec->decodeMethodCall(bytes).has_value());
  }
  const std::pair<const char*, Bytes> envelopes[] = {
      {"unknown flag", hex("02 00")},
      {"error code not a string", hex("01 03 01000000 00 00")},
      {"error message not a string", hex("01 07 01 63 01 00")},
      {"error missing details", hex("01 07 01 63 00")},
      {"success missing value", hex("00")},
  };
  for (const auto& [name, bytes] : envelopes) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(codec->decodeEnvelope(bytes).has_value());
  }
}

// ---- Values left encoded -------------------------------------------------------------------

// A message in the shared buffer a messenger hands it over in.
std::shared_ptr<const Bytes> shared(Bytes message) {
  return std::make_shared<const Bytes>(std::move(message));
}

// A call of "m" whose arguments are a map of "ops" to `deferred`, then "z" to true, as bytes.
Bytes callWithOps(const Bytes& deferred) {
  Bytes message = hex("07 01 6d 0d 02 07 03 6f7073");
  message.insert(message.end(), deferred.begin(), deferred.end());
  Bytes tail = hex("07 01 7a 01");
  message.insert(message.end(), tail.begin(), tail.end());
  return message;
}

// The EncodedValue a deferring decode left under "ops", or null.
std::shared_ptr<EncodedValue> encodedOps(const MethodCall& call) {
  const Value* ops = call.arguments.find(Value("ops"));
  return ops ? ops->asObjectOf<EncodedValue>() : nullptr;
}

// A list left encoded is checked as decoding checks it: what the full decode refuses is refused
// with the same error, wherever in the list the fault lies; what it accepts decodes to the same
// value. Nesting is counted from the message's start, and the memory bound is the message's.
TEST(StandardMethodCodecTest, DeferredListsAreRefusedExactlyAsTheFullDecodeRefusesThem) {
  // `levels` containers of one element each (lists, or maps of the key "k"), around `innermost`.
  auto nestedIn = [](int levels, bool maps, const Bytes& innermost) {
    Bytes bytes;
    for (int i = 0; i < levels; ++i) {
      const Bytes head = maps ? hex("0d 01 07 01 6b") : hex("0c 01");
      bytes.insert(bytes.end(), head.begin(), head.end());
    }
    bytes.insert(bytes.end(), innermost.begin(), innermost.end());
    return bytes;
  };
  auto nested = [&](int lists) { return nestedIn(lists, false, hex("00")); };
  // A list of one string of 300 bytes, its size in the 16-bit form.
  Bytes longString = hex("0c 01 07 fe 2c01");
  longString.insert(longString.end(), 300, 0x61);
  // 0x80000 empty maps: a small message that expands past the bound.
  Bytes manyMaps = hex("0c ff 00000800");
  for (int i = 0; i < 0x80000; ++i) {
    manyMaps.push_back(0x0d);
    manyMaps.push_back(0x00);
  }
  const std::pair<const char*, Bytes> cases[] = {
      {"well formed", hex("0c 03 07 01 61 0d 01 07 01 6b 0c 01 03 05000000 08 02 0102")},
      // The double's padding counts from the message's start (18 bytes in).
      {"aligned double", hex("0c 02 03 01000000 06 000000000000 000000000000f03f")},
      {"double without its padding", hex("0c 01 06 00")},
      {"unknown type byte", hex("0c 02 00 05")},
      {"plugin type byte", hex("0c 01 81 00")},
      {"truncated int64 in a map", hex("0c 01 0d 01 07 01 61 04 0100")},
      {"string past the end", hex("0c 01 07 7f 61")},
      {"list count beyond the message", hex("0c 7f 00")},
      {"inner list count beyond the message", hex("0c 01 0c 7f 00")},
      {"map missing its value", hex("0c 01 0d 01 07 01 61")},
      {"forged typed list count", hex("0c 01 0b ff ffffff7f 0000")},
      {"forged byte list count", hex("0c 01 08 ff ffffff7f")},
      {"nested to the limit", nested(kMaxCodecNestingDepth - 2)},
      {"nested one past the limit", nested(kMaxCodecNestingDepth - 1)},
      // An empty container opens no level below it.
      {"empty list at the limit", nestedIn(kMaxCodecNestingDepth - 2, false, hex("0c 00"))},
      {"empty list one past the limit", nestedIn(kMaxCodecNestingDepth - 1, false, hex("0c 00"))},
      {"maps nested to the limit",
       nestedIn(1, false, nestedIn(kMaxCodecNestingDepth - 3, true, hex("01")))},
      {"maps nested one past the limit",
       nestedIn(1, false, nestedIn(kMaxCodecNestingDepth - 2, true, hex("01")))},
      // Containers ending together and apart, empty ones among them, a key that is a list.
      {"containers closing at every level", hex("0c 04 0c 02 0c 00 0c 01 0d 00 0d 02 0c 01 00 0c "
                                                "00 07 01 61 0d 00 08 00 0c 01 0c 01 02")},
      {"string with a 16-bit size", longString},
      {"16-bit size past the end", hex("0c 01 07 fe")},
      {"32-bit size past the end", hex("0c 01 07 ff 00000001")},
      {"map count beyond the message", hex("0c 01 0d 7f 00")},
      {"map key past the limit of nesting",
       nestedIn(kMaxCodecNestingDepth - 2, false, hex("0d 01 00 00"))},
      {"int32 list past the end", hex("0c 01 09 7f")},
      {"past the memory bound", manyMaps},
  };
  auto codec = StandardMethodCodec::sharedInstance();
  std::size_t accepted = 0;
  for (const auto& [name, deferred] : cases) {
    SCOPED_TRACE(name);
    const Bytes message = callWithOps(deferred);
    std::string fullError;
    std::string deferredError;
    auto full = codec->decodeMethodCall(message, &fullError);
    auto call = codec->decodeMethodCallDeferring(shared(message), {"ops"}, &deferredError);
    ASSERT_EQ(call.has_value(), full.has_value()) << fullError << " / " << deferredError;
    EXPECT_EQ(deferredError, fullError);
    if (!full) continue;
    ++accepted;
    auto encoded = encodedOps(*call);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->decode(), *full->arguments.find(Value("ops")));
    const Value* z = call->arguments.find(Value("z"));
    ASSERT_TRUE(z);
    EXPECT_EQ(*z, Value(true));
  }
  // Both outcomes were met: the table reaches past the limits it probes.
  EXPECT_EQ(accepted, 7u);

  // Every value kind, sizes in all three forms, floats and typed lists with their padding: the
  // call cut short anywhere is refused by both with the same error.
  const Value kinds = Value::list(
      {Value(), true, false, -5, Value(std::int64_t(1) << 40), 0.75, "short", std::string(300, 'b'),
       std::string(70000, 'c'), Value(Bytes{1, 2, 3}), Value(platform::Int32List{1, -2}),
       Value(platform::Int64List{3}), Value(platform::Float32List{0.5f}),
       Value(platform::Float64List{1.5, 2.5}), Value::map({{1, Value::list({})}, {"k", 2.5}}),
       Value::list({Value::list({Value::emptyMap()}), Value::list({})})});
  const Bytes whole = codec->encodeMethodCall({"m", Value::map({{"ops", kinds}, {"z", true}})});
  ASSERT_TRUE(codec->decodeMethodCallDeferring(shared(whole), {"ops"}).has_value());
  // Every cut, except within the long string's body, where every 101st is enough.
  const auto next = [&](std::size_t size) {
    return size + (size > 400 && size + 400 < whole.size() ? 101 : 1);
  };
  for (std::size_t size = 0; size < whole.size(); size = next(size)) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    std::string fullError;
    std::string deferredError;
    ASSERT_FALSE(codec->decodeMethodCall(cut, &fullError).has_value()) << size;
    ASSERT_FALSE(codec->decodeMethodCallDeferring(shared(cut), {"ops"}, &deferredError).has_value())
        << size;
    ASSERT_EQ(deferredError, fullError) << "cut at " << size;
  }
}

// Only lists under the named keys of a map of arguments are left encoded; any other value, and
// every other key, decodes as always. A plugin codec's reader decodes everything.
TEST(StandardMethodCodecTest, OnlyListsUnderTheNamedKeysAreLeftEncoded) {
  auto codec = StandardMethodCodec::sharedInstance();
  const Value list = Value::list({1, "two", Value::map({{"k", 3.5}})});
  const MethodCall calls[] = {
      {"m", Value::map({{"ops", list}, {"other", list}})},
      {"m", Value::map({{"ops", 5}, {"other", list}})},
      {"m", Value::map({{"ops", Value()}})},
      {"m", list},
      {"m", Value()},
  };
  for (const MethodCall& sent : calls) {
    SCOPED_TRACE(sent.arguments.debugString());
    auto call = codec->decodeMethodCallDeferring(shared(codec->encodeMethodCall(sent)), {"ops"});
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->method, "m");
    const Value* ops = sent.arguments.find(Value("ops"));
    if (ops && ops->isList()) {
      auto encoded = encodedOps(*call);
      ASSERT_TRUE(encoded);
      EXPECT_EQ(encoded->decode(), *ops);
      // It prints as the decoded list would.
      EXPECT_EQ(call->arguments.find(Value("ops"))->debugString(), ops->debugString());
      EXPECT_EQ(*call->arguments.find(Value("other")), list);
    } else {
      EXPECT_EQ(call->arguments, sent.arguments);
    }
  }
  // No keys named: the plain decode.
  const MethodCall sent{"m", Value::map({{"ops", list}})};
  EXPECT_EQ(codec->decodeMethodCallDeferring(shared(codec->encodeMethodCall(sent)), {}), sent);
}

// Reads the elements of `bytes`, an encoded list, one by one into one value, checking each
// against the full decode's element.
void expectStreamedAsDecoded(const Bytes& bytes) {
  auto decoded = StandardMessageCodec::sharedInstance()->decode(bytes);
  ASSERT_TRUE(decoded && decoded->isList());
  const auto message = std::make_shared<const Bytes>(bytes);
  EncodedListReader reader(EncodedValue(message, 0, bytes.size()));
  ASSERT_EQ(reader.size(), decoded->size());
  Value element;
  std::size_t index = 0;
  while (reader.next(element)) {
    ASSERT_LT(index, decoded->size());
    EXPECT_EQ(element, decoded->asList()[index]) << "element " << index;
    EXPECT_EQ(element.debugString(), decoded->asList()[index].debugString());
    ++index;
  }
  EXPECT_EQ(index, decoded->size());
  EXPECT_FALSE(reader.next(element));

  // Offered to a reader of its own that takes every other element (passing over it) and leaves
  // the others part read, the list leaves the rest read as next() reads them, and each
  // element's position reads it again.
  EncodedListReader offering(EncodedValue(message, 0, bytes.size()));
  Value declined;
  for (index = 0; index < decoded->size(); ++index) {
    const bool take = index % 2 == 0;
    std::size_t position = 0;
    std::optional<bool> taken = offering.nextVia(
        [take](StandardReader& r) {
          // One it leaves, it leaves part read.
          if (take) {
            r.skipValue();
          } else {
            r.readByte();
          }
          return take;
        },
        declined, &position);
    ASSERT_TRUE(taken.has_value()) << "element " << index;
    EXPECT_EQ(*taken, take);
    if (!take) {
      EXPECT_EQ(declined, decoded->asList()[index]) << "element " << index;
    }
    Value again;
    offering.readAt(position, again);
    EXPECT_EQ(again, decoded->asList()[index]) << "element " << index;
  }
  EXPECT_FALSE(offering.nextVia([](StandardReader&) { return true; }, declined).has_value());
}

// Each element read into the value the previous one left behind equals what the full decode
// gives, whatever the previous one was: strings growing and shrinking past the inline length,
// kinds changing, lists and maps nested, growing and shrinking, keys out of order and repeated.
TEST(StandardCodecTest, ListsStreamedIntoOneValueEqualTheFullDecode) {
  const std::string longer(40, 'x');
  const std::string longest(300, 'y');
  const std::vector<std::vector<Value>> sequences = {
      {"a", Value(longer), "b", "", Value(longest), Value(longer), "c"},
      {1, "x", Value::list({1, 2}), Value::map({{"k", 1}}), Value(), 2.5, Value(Bytes{1, 2}),
       Value(platform::Int32List{3, 4}), true, Value(platform::Float64List{0.5}), false,
       Value(std::int64_t(1) << 40), Value::map({{"k", "v"}}), "y", Value::list({})},
      {Value::list({1, Value::list({2, 3})}), Value::list({Value::list({4})}), Value::list({}),
       Value::list({1, Value::list({2, 3, 4, 5}), "t"}), Value::list({"s"})},
      {Value::map({{"a", 1}, {"b", 2}, {"c", 3}}), Value::map({{"a", Value(longer)}}),
       Value::map({{"a", 1}, {"b", Value::list({1})}, {"c", 3}, {"d", 4}}), Value::map({}),
       Value::map({{1, "int key"}, {"s", Value::map({{"in", Value::map({{"deep", 1}})}})}}),
       Value::map({{"a", 1}, {"b", 2}})},
      {Value::map(
           {{"method", "insert"}, {"sql", Value(longer)}, {"arguments", Value::list({"n", 0.5})}}),
       Value::map({{"method", "update"}, {"sql", "UPDATE"}, {"arguments", Value::list({1})}}),
       Value::map({{"method", "query"}, {"sql", Value(longer)}}),
       Value::map(
           {{"method", "insert"}, {"sql", Value(longer)}, {"arguments", Value::list({"n", 0.5})}})},
  };
  auto codec = StandardMessageCodec::sharedInstance();
  for (const auto& sequence : sequences) {
    SCOPED_TRACE(Value(sequence).debugString());
    expectStreamedAsDecoded(codec->encode(Value(sequence)));
  }
  // Keys as other writers may send them: descending, repeated (the last value stays), a map of
  // one shape read over one whose keys were out of order, and the other way round.
  const std::pair<const char*, Bytes> written[] = {
      {"descending then ascending", hex("0c 03 0d 02 07 01 62 03 02000000 07 01 61 03 01000000"
                                        "     0d 02 07 01 61 03 01000000 07 01 62 03 02000000"
                                        "     0d 02 07 01 62 00 07 01 61 01")},
      {"repeated keys", hex("0c 03 0d 02 07 01 61 03 01000000 07 01 61 03 02000000"
                            "     0d 02 07 01 61 03 01000000 07 01 62 03 02000000"
                            "     0d 03 07 01 61 0c 01 01 07 01 62 00 07 01 61 0c 02 02 00")},
      {"repeated key read over a map of as many keys",
       hex("0c 02 0d 02 07 01 61 01 07 01 62 01 0d 02 07 01 61 03 01000000 07 01 61 03 02000000")},
      {"repeated key in a growing map",
       hex("0c 02 0d 01 07 01 61 01 0d 03 07 01 63 01 07 01 61 02 07 01 63 00")},
  };
  for (const auto& [name, bytes] : written) {
    SCOPED_TRACE(name);
    expectStreamedAsDecoded(bytes);
  }
}

// Read over one another, scalars of one kind are written where the previous one lay and texts
// of one length are compared and copied in place: every length around the short-text sizes,
// differing from the previous text in its first, middle or last byte, or not at all.
TEST(StandardCodecTest, ElementsOfOneKindStreamedIntoOneValueEqualTheFullDecode) {
  std::vector<Value> scalars = {1,
                                2,
                                Value(std::int64_t(1) << 40),
                                -3,
                                Value(std::int64_t(-1) << 33),
                                0.5,
                                -0.25,
                                0.5,
                                true,
                                false,
                                false,
                                true,
                                Value(),
                                Value(),
                                7};
  std::vector<Value> texts;
  for (std::size_t length = 0; length <= 20; ++length) {
    const std::string text(length, 'a');
    texts.emplace_back(text);
    texts.emplace_back(text);
    for (std::size_t at : {std::size_t{0}, length / 2, length == 0 ? 0 : length - 1}) {
      if (length == 0) break;
      std::string changed = text;
      changed[at] = 'b';
      texts.emplace_back(changed);
      texts.emplace_back(text);
    }
  }
  // Shrinking and growing within the capacity the value has, and past it.
  for (std::size_t length : {16, 3, 9, 15, 1, 40, 5, 17, 0, 8})
    texts.emplace_back(std::string(length, 'c'));
  // The same values as a map's values and keys, one map after another.
  std::vector<Value> maps;
  for (std::size_t i = 0; i + 1 < texts.size(); ++i)
    maps.push_back(Value::map({{texts[i], scalars[i % scalars.size()]}, {"z", texts[i + 1]}}));
  auto codec = StandardMessageCodec::sharedInstance();
  for (const auto& sequence : {scalars, texts, maps}) {
    SCOPED_TRACE(Value(sequence).debugString().substr(0, 200));
    expectStreamedAsDecoded(codec->encode(Value(sequence)));
  }
}

// A list read element by element from bytes no reader has checked refuses what the full decode
// refuses, with its error, at the element that holds the fault; the element before it is read
// as decoded. An element's nesting counts from the element, as when it is decoded alone, also
// when it is read over a value of its own shape, whose containers are read over in place.
TEST(StandardCodecTest, ListsStreamedFromUncheckedBytesRefuseWhatTheFullDecodeRefuses) {
  auto codec = StandardMessageCodec::sharedInstance();
  auto inLists = [](int depth, Value inner) {
    for (int i = 0; i < depth; ++i)
      inner = Value::list({inner});
    return inner;
  };
  struct Case {
    const char* name;
    Bytes second;  // follows the first element, the string "a"
    bool alone;    // compared with the second element decoded alone, else with the whole list
    Value shape = Value();  // the second element is read over this value (null: over the first)
  };
  const Case cases[] = {
      // The float's padding counts from the message's start: 6 bytes in, 2 bytes of it.
      {"double after its padding", hex("06 0000 000000000000f83f"), false},
      {"padding past the end", hex("06 00"), false},
      {"double cut short", hex("06 0000 0000f83f"), false},
      {"string past the end", hex("07 05 6263"), false},
      {"map key past the end", hex("0d 01 07 04 61"), false},
      {"map value missing", hex("0d 01 07 01 61"), false},
      {"unknown type byte in a map", hex("0d 01 07 01 61 05"), false},
      {"int32 at the deepest level", nestedInLists(kMaxCodecNestingDepth - 1, hex("03 01000000")),
       true},
      {"int32 one level too deep", nestedInLists(kMaxCodecNestingDepth, hex("03 01000000")), true},
      {"int32 one level too deep, over its shape",
       nestedInLists(kMaxCodecNestingDepth, hex("03 01000000")), true,
       inLists(kMaxCodecNestingDepth, Value(2))},
      {"string one level too deep", nestedInLists(kMaxCodecNestingDepth, hex("07 01 61")), true},
      {"string one level too deep, over its shape",
       nestedInLists(kMaxCodecNestingDepth, hex("07 01 61")), true,
       inLists(kMaxCodecNestingDepth, Value("a"))},
      {"map at the deepest level", nestedInLists(kMaxCodecNestingDepth - 1, hex("0d 00")), true},
      {"map key one level too deep",
       nestedInLists(kMaxCodecNestingDepth - 1, hex("0d 01 07 01 61 03 01000000")), true},
      {"map key one level too deep, over its shape",
       nestedInLists(kMaxCodecNestingDepth - 1, hex("0d 01 07 01 61 03 01000000")), true,
       inLists(kMaxCodecNestingDepth - 1, Value::map({{"a", 1}}))},
      {"empty list at the deepest level", nestedInLists(kMaxCodecNestingDepth - 1, hex("0c 00")),
       true},
  };
  int accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = hex("0c 02 07 01 61");
    bytes.insert(bytes.end(), c.second.begin(), c.second.end());
    std::string fullError;
    std::optional<Value> full = codec->decode(c.alone ? c.second : bytes, &fullError);
    if (full && !c.alone) {
      // Taken out before the list it lies in is replaced.
      Value second = full->asList()[1];
      full = std::move(second);
    }
    const auto message = std::make_shared<const Bytes>(bytes);
    EncodedListReader reader(EncodedValue(message, 0, bytes.size()));
    ASSERT_EQ(reader.size(), 2u);
    Value element;
    ASSERT_TRUE(reader.next(element));
    EXPECT_EQ(element, Value("a"));
    if (!c.shape.isNull()) element = c.shape;
    std::string streamedError;
    try {
      EXPECT_TRUE(reader.next(element));
      EXPECT_FALSE(reader.next(element));
    } catch (const CodecError& e) {
      streamedError = e.what();
    }
    EXPECT_EQ(streamedError, fullError);
    if (full) {
      ++accepted;
      EXPECT_EQ(element, *full);
    }
  }
  // Both outcomes are met: the table reaches past the limits it probes.
  EXPECT_EQ(accepted, 4);
}

// Floats and typed lists in a list left encoded keep the alignment they had in the message.
TEST(StandardCodecTest, ListsLeftEncodedInACallKeepTheirAlignment) {
  auto codec = StandardMethodCodec::sharedInstance();
  for (const char* method : {"m", "mm", "mmm", "mmmm"}) {
    SCOPED_TRACE(method);
    const Value ops = Value::list({1.5, Value(platform::Float64List{2.5, 3.5}),
                                   Value::map({{"d", -0.25}, {"i", Value(platform::Int64List{7})}}),
                                   Value(platform::Float32List{1.25f})});
    const MethodCall sent{method, Value::map({{"ops", ops}})};
    auto call = codec->decodeMethodCallDeferring(shared(codec->encodeMethodCall(sent)), {"ops"});
    ASSERT_TRUE(call.has_value());
    auto encoded = encodedOps(*call);
    ASSERT_TRUE(encoded);
    EncodedListReader reader(*encoded);
    Value element;
    std::size_t index = 0;
    while (reader.next(element))
      EXPECT_EQ(element, ops.asList()[index++]);
    EXPECT_EQ(index, ops.size());
  }
}

}  // namespace
}  // namespace flutter
