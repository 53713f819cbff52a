// The message runtime and codec: the two decoding passes, list and string callbacks, size and
// nesting limits, copies, field release, and the diagnostic lines they print.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <thread>

#include "measurement/messages/message_codec.h"
#include "measurement/messages/message_diagnostics.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/message_types.h"
#include "platform/log/log.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace field = apmpb_field;

// --- wire helpers ---

void varint(Bytes* out, uint64_t value) {
  // The loop body runs before the test, so zero still yields one byte. Groups of seven bits go out
  // lowest first: 300 becomes ac 02.
  do {
    uint8_t b = value & 0x7f;
    value >>= 7;
    // The shift has already happened, so a nonzero value means more bytes follow and the
    // continuation bit must be set.
    out->push_back(value ? (b | 0x80) : b);
  } while (value);
}
// Wire type 0 leaves the low three bits of the key clear. The key is itself a varint, so numbers
// from 16 up take two bytes: 45 << 3 is 360, written e8 02.
Bytes tagVarint(uint32_t number, uint64_t value) {
  Bytes out;
  varint(&out, number << 3);
  varint(&out, value);
  return out;
}
// Wire type 2 puts the payload length between key and payload. An empty payload still yields a
// field: tagBytes(1, {}) is 0a 00.
Bytes tagBytes(uint32_t number, const Bytes& payload) {
  Bytes out;
  varint(&out, (number << 3) | 2);
  varint(&out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Bytes tagString(uint32_t number, const std::string& text) {
  return tagBytes(number, Bytes(text.begin(), text.end()));
}
// Joins fields in the order given. Expected encodings must therefore list them in ascending field
// number, the order the encoder writes.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Yields null when decoding fails and drops the partly filled record. Tests that inspect such a
// record, or the false result itself, call apmpb_decode directly.
std::unique_ptr<MessageInfo> decoded(const MessageType& type, const Bytes& bytes) {
  auto record = apmpb_new(type);
  if (!apmpb_decode(type, bytes.data(), bytes.size(), record.get())) return nullptr;
  return record;
}
// A failed encoding marks the test as failed but does not stop it, and the empty buffer is
// returned. An empty result without a recorded failure means a record with nothing present.
Bytes encoded(const MessageInfo* record) {
  Bytes out;
  EXPECT_GE(apmpb_encode(record, &out), 0);
  return out;
}
// Null means the slot holds something other than a string, such as the absent state; an empty
// string gives a non-null pointer. The pointer refers into the record and is valid only while that
// slot keeps its string.
const std::string* stringAt(const MessageInfo& record, int32_t index) {
  return std::get_if<std::string>(&record.slot(index));
}
// Null covers a slot that holds no message as well as one that holds a null pointer. The record
// keeps ownership of what is returned.
const MessageInfo* messageAt(const MessageInfo& record, int32_t index) {
  const auto* nested = std::get_if<std::unique_ptr<MessageInfo>>(&record.slot(index));
  return nested ? nested->get() : nullptr;
}
// The length is passed explicitly, so an empty text is stored as a present value of length 0.
void setString(MessageInfo* record, int32_t index, const std::string& text) {
  nano_set_string(&record->slot(index), text.data(), text.size());
}

// A chain of RuntimeEntity statements, each holding the next one as its only argument.
Bytes nestedEntities(int levels) {
  // Starts with the innermost level and wraps it outwards, so `levels` counts the top record too.
  // One level is 08 01; two levels are 08 04 12 02 08 01.
  Bytes bytes = tagVarint(1, 1);
  for (int level = 1; level < levels; ++level)
    bytes = cat({tagVarint(1, 4), tagBytes(2, bytes)});
  return bytes;
}
// Builds the chain directly as records, because a chain deeper than the limit cannot be obtained
// by decoding. Only the list links are set, no scalar fields.
std::unique_ptr<MessageInfo> nestedEntityRecord(int levels) {
  auto record = apmpb_new(apmpb_type::RuntimeEntity);
  for (int level = 1; level < levels; ++level) {
    auto parent = apmpb_new(apmpb_type::RuntimeEntity);
    // The parent takes ownership of the whole chain built so far; `record` is empty after the move
    // until the next line makes the parent the new outermost level.
    parent->array(field::RuntimeEntity::kValue)->messages.push_back(std::move(record));
    record = std::move(parent);
  }
  return record;
}

// Captures the codec's diagnostic lines for the length of one test. GoogleTest builds a new
// fixture for each test, so every test starts with no lines and can compare the complete list.
class MessageCodecTest : public testing::Test {
 protected:
  ScopedMessageDiagnosticCapture capture_;
};

// The limit is inclusive: 1048576 bytes decode, one more byte fails the whole message.
TEST_F(MessageCodecTest, StringsUpToTheLimitDecodeAndLongerOnesFailTheMessage) {
  auto ok = decoded(apmpb_type::Setting, tagString(1, std::string(1048576, 'a')));
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(stringAt(*ok, field::Setting::kName)->size(), 1048576u);
  EXPECT_TRUE(capture_.lines().empty());

  EXPECT_EQ(decoded(apmpb_type::Setting, tagString(1, std::string(1048577, 'a'))), nullptr);
  // Two lines in this order: the string callback reports the size first, then the decoder of the
  // enclosing message reports that its callback failed.
  EXPECT_EQ(capture_.lines(),
            (std::vector<std::string>{
                "Unable to process proto stream. Buffer is too big. 1048577 > 1048576",
                "<ERROR> Setting decoder failed: callback failed"}));
}

// Turns spaced hex text into bytes, ignoring every character that is not a hex digit. An unpaired
// last digit is dropped.
Bytes fromHex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    // The cast matters where char is signed: passing a negative value other than EOF to isxdigit
    // is undefined.
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  // Comparing i + 1 with the size, rather than i with size - 1, keeps an empty text from wrapping
  // the unsigned subtraction.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Each row is decoded alone. A row either encodes back to its canonical bytes without printing
// anything, or fails with exactly one line.
TEST_F(MessageCodecTest, WireRulesAndTheirFailureTexts) {
  struct Case {
    const MessageType* type;
    const char* input;
    const char* reencoded;  // null when decoding fails
    const char* line;       // the failure line
  };
  // In 80 80 80 80 10 the last group is 0x10 << 28, or 4294967296, one past 32 bits; ff ff ff ff
  // 0f is 4294967295 and still fits. An all-ones 64-bit bool is accepted and comes back as 1. Tag
  // 0b is field 1 with wire type 3, and 9f 06 is 799, field 99 with wire type 7. In 0a 05 01 the
  // length promises five bytes but one is left; in 0a 02 80 80 the packed varint does not end
  // within its two bytes.
  const Case cases[] = {
      {&apmpb_type::Filter, "18 80 80 80 80 10", nullptr,
       "<ERROR> Filter decoder failed: varint overflow"},  // a bool wider than 32 bits
      {&apmpb_type::Filter, "18 ff ff ff ff ff ff ff ff ff 01", "18 01", nullptr},
      {&apmpb_type::ConsentDefaultEntry, "08 80 80 80 80 10", nullptr,
       "<ERROR> ConsentDefaultEntry decoder failed: integer too large"},
      {&apmpb_type::ConsentDefaultEntry, "08 ff ff ff ff 0f", "08 ff ff ff ff 0f", nullptr},
      {&apmpb_type::PsmSetting, "08 ff ff ff ff ff ff ff ff ff 7f", nullptr,
       "<ERROR> PsmSetting decoder failed: varint overflow"},
      {&apmpb_type::PsmSetting, "08 ff ff ff ff ff ff ff ff ff 01",
       "08 ff ff ff ff ff ff ff ff ff 01", nullptr},  // int32 keeps its sign-extended form
      {&apmpb_type::Event, "1a 00", nullptr, "<ERROR> Event decoder failed: wrong wire type"},
      {&apmpb_type::Setting, "00", nullptr, "<ERROR> Setting decoder failed: zero tag"},
      {&apmpb_type::Setting, "0b", nullptr, "<ERROR> Setting decoder failed: invalid wire_type"},
      {&apmpb_type::Setting, "9f 06", nullptr, "<ERROR> Setting decoder failed: invalid wire_type"},
      {&apmpb_type::Event, "0a 05 01", nullptr,
       "<ERROR> Event decoder failed: parent stream too short"},
      {&apmpb_type::ResultData, "0a 02 80 80", nullptr,
       "<ERROR> ResultData decoder failed: end-of-stream"},
      {&apmpb_type::Event, "0a 00 0a 00", "0a 00 0a 00", nullptr},  // empty list elements
      // A repeated singular sub-message merges: its scalar keeps the last value.
      {&apmpb_type::Filter, "0a 02 08 01 0a 02 08 02 22 01 61", "0a 02 08 02 22 01 61", nullptr},
      // A string field given as a varint holds the varint's bytes.
      {&apmpb_type::Setting, "08 01", "0a 01 01", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Without this, lines from an earlier failing row would be compared with this row's
    // expectation.
    capture_.clear();
    auto record = decoded(*c.type, fromHex(c.input));
    if (c.reencoded) {
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(encoded(record.get()), fromHex(c.reencoded));
      EXPECT_TRUE(capture_.lines().empty());
    } else {
      EXPECT_EQ(record, nullptr);
      // Comparing the whole list also rejects additional lines, not just a wrong text.
      EXPECT_EQ(capture_.lines(), std::vector<std::string>{c.line});
    }
  }
}

// Checks both sides of the memory bound with input whose records are far larger than its bytes.
TEST_F(MessageCodecTest, DecodedSizeIsBoundedByTheInputSize) {
  // Each empty bundle is two bytes of input but a record of a few kilobytes.
  auto emptyBundles = [](std::size_t count) {
    Bytes batch;
    for (std::size_t i = 0; i < count; ++i)
      batch.insert(batch.end(), {0x0a, 0x00});
    return batch;
  };
  // 4000 bundles are 8000 bytes of input, so the bound is 16777216 + 64 * 8000 = 17289216 bytes,
  // and this batch has to fit.
  auto within = decoded(apmpb_type::MeasurementBatch, emptyBundles(4000));
  ASSERT_NE(within, nullptr);
  EXPECT_EQ(within->array(field::MeasurementBatch::kBundles)->messages.size(), 4000u);
  EXPECT_TRUE(capture_.lines().empty());

  const Bytes bomb = emptyBundles(20000);
  // 20000 bundles are 40000 bytes of input, which gives 16777216 + 64 * 40000 = 19337216 bytes.
  const std::size_t bound = kMinDecodedBytesBound + kMaxDecodedBytesPerInputByte * bomb.size();
  // Guards the premise of the test: a bundle record must take at least 967 bytes for 20000 of them
  // to pass the bound. If the record layout shrinks below that, this fails first and the count has
  // to be raised.
  ASSERT_GT(20000 * MessageInfo::allocationSize(apmpb_type::MeasurementBundle), bound);
  EXPECT_EQ(decoded(apmpb_type::MeasurementBatch, bomb), nullptr);
  // A single line, in the name of the batch; no line of a bundle or of a failed callback
  // accompanies it.
  EXPECT_EQ(capture_.lines(), std::vector<std::string>{"<ERROR> MeasurementBatch decoder failed: "
                                                       "decoded size limit exceeded"});
}

TEST_F(MessageCodecTest, EmptyStringIsAPresentValueThatEncodesAsTagAndZeroLength) {
  auto setting = decoded(apmpb_type::Setting, cat({tagString(1, ""), tagString(2, "v")}));
  ASSERT_NE(setting, nullptr);
  ASSERT_NE(stringAt(*setting, field::Setting::kName), nullptr);
  EXPECT_TRUE(stringAt(*setting, field::Setting::kName)->empty());
  // The round trip is 0a 00 12 01 76. Were the empty name treated as absent, the leading 0a 00
  // would be missing.
  EXPECT_EQ(encoded(setting.get()), cat({tagString(1, ""), tagString(2, "v")}));

  // One empty string deep inside a batch leaves the whole batch encodable.
  auto batch = apmpb_new(apmpb_type::MeasurementBatch);
  auto bundle = apmpb_new(apmpb_type::MeasurementBundle);
  setString(bundle.get(), field::MeasurementBundle::kAppId, "");
  batch->array(field::MeasurementBatch::kBundles)->messages.push_back(std::move(bundle));
  // The expected bytes are 0a 02 72 00: the bundle's length counts the tag and the zero length of
  // its empty string.
  EXPECT_EQ(encoded(batch.get()), tagBytes(1, tagString(14, "")));
}

// Strings are copied by length class (short ones without a library call): every length around
// the class edges encodes to its exact bytes, as a singular field and as list elements.
TEST_F(MessageCodecTest, StringsOfEveryShortLengthEncodeExactly) {
  // The last entry, 130, also passes 127, so the length prefix itself takes two bytes there.
  // Appending one character tests each length's successor in the same round.
  for (std::size_t length : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 130}) {
    SCOPED_TRACE(length);
    std::string text;
    // Neighbouring characters differ, so a copy shifted by a byte or overlapping itself changes
    // the result; a run of one letter would hide that.
    for (std::size_t i = 0; i < length; ++i)
      text.push_back(static_cast<char>('a' + i % 26));
    auto setting = apmpb_new(apmpb_type::Setting);
    setString(setting.get(), field::Setting::kName, text);
    setString(setting.get(), field::Setting::kValue, text + "!");
    EXPECT_EQ(encoded(setting.get()), cat({tagString(1, text), tagString(2, text + "!")}));

    auto filter = apmpb_new(apmpb_type::StringFilter);
    // Fills the list directly, without decoding, so only the encoder's handling of list strings is
    // under test.
    filter->array(field::StringFilter::kExpressionList)->strings = {text, text + "!"};
    EXPECT_EQ(encoded(filter.get()), cat({tagString(4, text), tagString(4, text + "!")}));
  }
}

// Singular strings differ here from singular scalars, where the last value wins, as the merged
// Filter row above shows.
TEST_F(MessageCodecTest, RepeatedSingularStringKeepsTheFirstOccurrence) {
  auto setting = decoded(apmpb_type::Setting, cat({tagString(1, "first"), tagString(1, "second")}));
  ASSERT_NE(setting, nullptr);
  EXPECT_EQ(*stringAt(*setting, field::Setting::kName), "first");
}

TEST_F(MessageCodecTest, IntegerListsAcceptPackedUnpackedAndEmptyPackedInput) {
  // The packed payload holds two values in 11 bytes: one byte for 2 and ten for the all-ones
  // value.
  Bytes packed;
  varint(&packed, 2);
  varint(&packed, ~0ull);
  // Field 1 arrives as a single value, a packed run and another single value. The counting pass
  // and the storing pass must agree across both forms, or the reserved room would not match the
  // elements.
  auto result =
      decoded(apmpb_type::ResultData, cat({tagVarint(1, 1), tagBytes(1, packed), tagVarint(1, 4),
                                           tagBytes(2, {}), tagVarint(2, 9)}));
  ASSERT_NE(result, nullptr);
  // Elements keep their input order across packed and unpacked pieces. The empty packed run for
  // field 2 adds no element, so only 9 remains below.
  EXPECT_EQ(result->array(field::ResultData::kStatus)->scalars,
            (std::vector<uint64_t>{1, 2, ~0ull, 4}));
  EXPECT_EQ(result->array(field::ResultData::kResults)->scalars, (std::vector<uint64_t>{9}));
  // Output is always unpacked.
  EXPECT_EQ(encoded(result.get()), cat({tagVarint(1, 1), tagVarint(1, 2), tagVarint(1, ~0ull),
                                        tagVarint(1, 4), tagVarint(2, 9)}));
  EXPECT_TRUE(capture_.lines().empty());
}

// Unknown fields are skipped and not kept: neither the string under 99 nor the varint under 120
// reappears in the encoding.
TEST_F(MessageCodecTest, EmptyAndUnknownInputDecodeToAnEmptyRecordThatEncodesToNothing) {
  for (const Bytes& input : {Bytes{}, tagString(99, "skip me"), tagVarint(120, 5)}) {
    auto bundle = decoded(apmpb_type::MeasurementBundle, input);
    ASSERT_NE(bundle, nullptr);
    for (uint32_t i = 0; i < bundle->slotCount(); ++i) {
      // array() gives null for a slot that is not a list, which selects the check: lists must
      // exist and be empty, other slots must be in the absent state.
      if (ArrayInfo* list = bundle->array(i)) {
        EXPECT_EQ(list->size(), 0u);
      } else {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(bundle->slot(i))) << i;
      }
    }
    // The buffer starts with one stray byte, so a success that merely left it alone would be
    // noticed.
    Bytes out{0xee};
    EXPECT_EQ(apmpb_encode(bundle.get(), &out), 0);
    EXPECT_TRUE(out.empty());
  }
}

// Errors are reported from the inside out: the element's own failure, then the list's failure in
// the element's name, then the parent's failed callback.
TEST_F(MessageCodecTest, FailingListElementFailsItsParentWithThreeLines) {
  // EventParam's double (field 5) given as a varint is refused by the element's own decode.
  Bytes event = cat({tagBytes(1, tagString(1, "ok")), tagBytes(1, tagVarint(5, 1))});
  EXPECT_EQ(decoded(apmpb_type::Event, event), nullptr);
  auto lines = capture_.lines();
  ASSERT_EQ(lines.size(), 3u);
  // Only the prefix is compared, since rfind with position 0 matches at the start or not at all.
  // The precise cause of the element's failure is left open.
  EXPECT_EQ(lines[0].rfind("<ERROR> EventParam decoder failed: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "<ERROR> EventParam decoder failed: Unable to decode repeated EventParam");
  EXPECT_EQ(lines[2], "<ERROR> Event decoder failed: callback failed");
}

// Calls apmpb_decode itself because the record has to be examined after the failure.
TEST_F(MessageCodecTest, FailedDecodeLeavesNoHolesInLists) {
  Bytes event = cat({tagBytes(1, tagString(1, "a")), tagBytes(1, tagString(1, "b")),
                     tagBytes(1, tagVarint(5, 1))});
  auto record = apmpb_new(apmpb_type::Event);
  EXPECT_FALSE(apmpb_decode(apmpb_type::Event, event.data(), event.size(), record.get()));
  const auto& params = record->array(field::Event::kParams)->messages;
  // Two complete elements stay. The third is counted in the first pass but fails in the second,
  // and must be removed rather than left as a null or partial entry.
  ASSERT_EQ(params.size(), 2u);
  for (const auto& param : params)
    EXPECT_NE(param, nullptr);
}

TEST_F(MessageCodecTest, BatchSurvivesDecodeCopyAndEncodeInOrder) {
  // Fields appear in ascending number, and elements of one list stand together. Only input in this
  // form can be compared byte for byte with the encoder's output.
  Bytes bundle1 = cat({tagVarint(1, 1), tagBytes(2, tagString(2, "first_open")),
                       tagString(8, "macos"), tagVarint(45, 7), tagVarint(45, 8)});
  Bytes bundle2 = cat(
      {tagVarint(1, 1), tagBytes(2, tagString(2, "session_start")), tagString(64, "device_model")});
  Bytes batch = cat({tagBytes(1, bundle1), tagBytes(1, bundle2), tagString(7, "carried"),
                     tagString(8, "sub"), tagVarint(9, 2)});
  auto record = decoded(apmpb_type::MeasurementBatch, batch);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(encoded(record.get()), batch);
  std::unique_ptr<MessageInfo> copy;
  ASSERT_TRUE(apmpb_copy(&copy, record.get()));
  // Comparing encodings covers nested records, string lists and integer lists at once; the checks
  // below then look into the copy itself.
  EXPECT_EQ(encoded(copy.get()), batch);
  const auto& bundles = copy->array(field::MeasurementBatch::kBundles)->messages;
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(*stringAt(*bundles[0], field::MeasurementBundle::kPlatform), "macos");
  EXPECT_EQ(bundles[1]->array(field::MeasurementBundle::kRedactedFields)->strings,
            std::vector<std::string>{"device_model"});

  // The copy is deep: changing it leaves the source alone.
  setString(bundles[0].get(), field::MeasurementBundle::kPlatform, "other");
  EXPECT_EQ(encoded(record.get()), batch);
}

// A message field may hold a record of another type (the typed accessors refuse one, the
// runtime does not): it is encoded as the record it is, lists of its own included, under the
// field's tag, wherever it sits.
TEST_F(MessageCodecTest, ARecordOfAnotherTypeInAMessageFieldIsEncodedAsWhatItIs) {
  // A factory, because records are move-only and each case needs an event of its own.
  auto event = [] {
    auto record = apmpb_new(apmpb_type::Event);
    setString(record.get(), field::Event::kName, "screen_view");
    nano_set_uint64(&record->slot(field::Event::kTimestampMillis), 1765000000000);
    for (const char* name : {"_o", "value"}) {
      auto param = apmpb_new(apmpb_type::EventParam);
      setString(param.get(), field::EventParam::kName, name);
      record->array(field::Event::kParams)->messages.push_back(std::move(param));
    }
    return record;
  };
  const Bytes eventBytes = cat({tagBytes(1, tagString(1, "_o")), tagBytes(1, tagString(1, "value")),
                                tagString(2, "screen_view"), tagVarint(3, 1765000000000)});
  // Establishes the event's bytes as a top-level record first, so that a mismatch in a case below
  // comes from embedding it and not from the event itself.
  ASSERT_EQ(encoded(event().get()), eventBytes);
  auto bundle = [] {
    auto record = apmpb_new(apmpb_type::MeasurementBundle);
    nano_set_uint32(&record->slot(field::MeasurementBundle::kProtocolVersion), 1);
    return record;
  };
  const Bytes bundleBytes = tagVarint(1, 1);

  struct Case {
    const char* where;
    // Cases stand in a braced list, whose elements are copied; a function can be copied where a
    // unique_ptr cannot. The record is made only when its case runs.
    std::function<std::unique_ptr<MessageInfo>()> make;
    Bytes expected;
  };
  // The odd record comes first, in the middle, as a single sub-message and at the second level.
  // The last case gives 0a 06 08 01 12 02 08 01: the outer length 6 counts the bundle's own two
  // bytes and the four of the nested field.
  const Case cases[] = {
      {"first of a list",
       [&] {
         auto batch = apmpb_new(apmpb_type::MeasurementBatch);
         auto& bundles = batch->array(field::MeasurementBatch::kBundles)->messages;
         bundles.push_back(event());
         bundles.push_back(bundle());
         return batch;
       },
       cat({tagBytes(1, eventBytes), tagBytes(1, bundleBytes)})},
      {"between records of the list's type",
       [&] {
         auto batch = apmpb_new(apmpb_type::MeasurementBatch);
         auto& bundles = batch->array(field::MeasurementBatch::kBundles)->messages;
         bundles.push_back(bundle());
         bundles.push_back(event());
         bundles.push_back(bundle());
         return batch;
       },
       cat({tagBytes(1, bundleBytes), tagBytes(1, eventBytes), tagBytes(1, bundleBytes)})},
      {"a singular sub-message",
       [&] {
         auto request = apmpb_new(apmpb_type::ExperimentRequest);
         // Writing the slot directly places the event in a field meant for another type.
         request->slot(field::ExperimentRequest::kAppProperty) = event();
         return request;
       },
       tagBytes(1, eventBytes)},
      {"one level further down",
       [&] {
         auto batch = apmpb_new(apmpb_type::MeasurementBatch);
         auto holder = bundle();
         holder->array(field::MeasurementBundle::kEvents)->messages.push_back(bundle());
         batch->array(field::MeasurementBatch::kBundles)->messages.push_back(std::move(holder));
         return batch;
       },
       tagBytes(1, cat({bundleBytes, tagBytes(2, bundleBytes)}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    auto record = c.make();
    EXPECT_EQ(encoded(record.get()), c.expected);
  }
  // A differing type is not an error for the encoder, so no diagnostic may appear either.
  EXPECT_TRUE(capture_.lines().empty());
}

// Whatever room the buffer handed in has to start with, the bytes come out the same.
TEST_F(MessageCodecTest, EncodingIntoBuffersOfEveryStartingSizeGivesTheSameBytes) {
  Bytes bundle = cat(
      {tagVarint(1, 1), tagBytes(2, cat({tagString(2, "first_open"), tagVarint(3, 1765000000000)})),
       tagString(8, "macos"), tagVarint(17, 300), tagVarint(45, 7), tagString(64, "device_model")});
  Bytes batch = cat({tagBytes(1, bundle), tagBytes(1, bundle), tagString(7, "x"), tagVarint(9, 2)});
  auto record = decoded(apmpb_type::MeasurementBatch, batch);
  ASSERT_NE(record, nullptr);
  for (std::size_t room = 1; room <= batch.size() + 16; ++room) {
    SCOPED_TRACE(room);
    // A new vector each round. Reusing one would keep the capacity of the previous encoding and
    // the small sizes would no longer be tested.
    Bytes out;
    out.reserve(room);
    EXPECT_EQ(apmpb_encode(record.get(), &out), static_cast<int32_t>(batch.size()));
    EXPECT_EQ(out, batch);
  }
}

// Encoding writes backwards into a scratch area of its thread and grows it when the front is
// reached; a new thread starts with a small one. Padding the field written first by one more
// byte each time moves the point where the front is met across every tag (of one or two
// bytes), length and nested record of the rest, through the first growths.
TEST_F(MessageCodecTest, GrowingTheScratchAtEveryPointGivesTheSameBytes) {
  Bytes bundle = cat(
      {tagVarint(1, 1), tagBytes(2, cat({tagString(2, "first_open"), tagVarint(3, 1765000000000)})),
       tagString(8, "macos"), tagVarint(17, 300), tagVarint(45, 7), tagString(64, "device_model")});
  // Pad 0 still writes the field, as an empty present string. From 128 on its length prefix takes
  // two bytes, which shifts everything in front of it by one more.
  for (std::size_t pad = 0; pad <= 1100; ++pad) {
    SCOPED_TRACE(pad);
    Bytes batch = cat({tagBytes(1, bundle), tagBytes(1, bundle), tagString(7, "x"),
                       tagString(8, std::string(pad, 'p')), tagVarint(9, 2)});
    auto record = decoded(apmpb_type::MeasurementBatch, batch);
    ASSERT_NE(record, nullptr);
    Bytes out;
    int32_t length = -1;
    // Only the encoding runs on the new thread, whose scratch area is still small; on the test's
    // own thread it would already have grown. Joining before the checks makes `length` and `out`
    // visible here and ends their use by the other thread.
    std::thread([&] { length = apmpb_encode(record.get(), &out); }).join();
    EXPECT_EQ(length, static_cast<int32_t>(batch.size()));
    EXPECT_EQ(out, batch);
  }
}

// The length of a nested record is known only once the record is written; where it takes one,
// two or three bytes (up to 127, 16383, 2097151), the bytes in front of it must come out
// exactly. Each case puts a string of `text` bytes in a bundle of a batch, as the bundle's
// platform or as the name of an event in it, so that the nested lengths cross the boundaries in
// turn, and checks the bytes built here and the decoding of the encoding (where decoding takes
// a string that long).
TEST_F(MessageCodecTest, NestedLengthsOnEveryVarintBoundaryEncodeExactly) {
  struct Case {
    std::size_t text;  // the string's length
    bool in_event;     // the string is an event's name; else the bundle's platform
  };
  // A bundle holding 125 characters is 1 tag + 1 length + 125 = 127 bytes, the last one-byte
  // length; 126 makes it 128. With 16380 the string's length takes two bytes, giving 16383, and
  // 16381 gives 16384. Inside an event two more bytes are added per level: 123 and 124 put the
  // bundle at 127 and 128, while 125 and 126 do the same for the event.
  const Case cases[] = {
      {125, false},     {126, false},    {16380, false},  {16381, false}, {2097147, false},
      {2097148, false}, {123, true},     {124, true},     {125, true},    {126, true},
      {16377, true},    {16378, true},   {16380, true},   {16381, true},  {2097144, true},
      {2097145, true},  {2097147, true}, {2097148, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.text) + (c.in_event ? " in an event" : " in a bundle"));
    const std::string text(c.text, 'n');
    auto batch = apmpb_new(apmpb_type::MeasurementBatch);
    auto bundle = apmpb_new(apmpb_type::MeasurementBundle);
    Bytes bundle_bytes;
    if (c.in_event) {
      auto event = apmpb_new(apmpb_type::Event);
      setString(event.get(), field::Event::kName, text);
      bundle->array(field::MeasurementBundle::kEvents)->messages.push_back(std::move(event));
      bundle_bytes = tagBytes(2, tagString(2, text));
    } else {
      setString(bundle.get(), field::MeasurementBundle::kPlatform, text);
      bundle_bytes = tagString(8, text);
    }
    batch->array(field::MeasurementBatch::kBundles)->messages.push_back(std::move(bundle));
    // Being field 8, this lies behind the bundle and is written before it. The bundle's length is
    // therefore inserted with finished bytes already behind it, which must stay intact.
    setString(batch.get(), field::MeasurementBatch::kUploadSubdomain, "up");
    const Bytes expected = cat({tagBytes(1, bundle_bytes), tagString(8, "up")});
    const Bytes out = encoded(batch.get());
    ASSERT_EQ(out.size(), expected.size());
    // Compared as a plain condition, so a mismatch in a text of megabytes does not print the
    // contents; the size check above has already narrowed the cause.
    EXPECT_TRUE(out == expected);
    // The decoder's string limit does not apply to the encoder, so the longest texts encode but
    // could not be read back.
    if (c.text > kMaxDecodedStringLength) continue;
    auto back = decoded(apmpb_type::MeasurementBatch, out);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(encoded(back.get()) == expected);
  }
}

// An empty list stays a list in the copy, with its ArrayInfo present, but `allocated` must remain
// false because nothing was reserved for elements.
TEST_F(MessageCodecTest, CopyOfAnEmptyListHasNoElementStorage) {
  auto event = apmpb_new(apmpb_type::Event);
  std::unique_ptr<MessageInfo> copy;
  ASSERT_TRUE(apmpb_copy(&copy, event.get()));
  ArrayInfo* params = copy->array(field::Event::kParams);
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->size(), 0u);
  EXPECT_FALSE(params->allocated);
  // A null source and a null destination are both refused with false, not treated as an empty
  // copy.
  EXPECT_FALSE(apmpb_copy(&copy, nullptr));
  EXPECT_FALSE(apmpb_copy(nullptr, event.get()));
}

// Indexes here are positions in the params table, not field numbers. The start timestamp is field
// 26 and the end timestamp field 7, and freeing one must not disturb the other.
TEST_F(MessageCodecTest, FreeFieldReleasesByIndexAndRefusesUnknownIndexes) {
  auto bundle = apmpb_new(apmpb_type::MeasurementBundle);
  nano_set_uint64(&bundle->slot(field::MeasurementBundle::kPreviousBundleStartTimestampMillis), 5);
  nano_set_uint64(&bundle->slot(field::MeasurementBundle::kPreviousBundleEndTimestampMillis), 6);
  // Fields are written in field order whatever their params order: 7 before 26.
  EXPECT_EQ(encoded(bundle.get()), cat({tagVarint(7, 6), tagVarint(26, 5)}));
  EXPECT_TRUE(apmpb_free_field(bundle.get(),
                               field::MeasurementBundle::kPreviousBundleStartTimestampMillis));
  EXPECT_EQ(encoded(bundle.get()), tagVarint(7, 6));

  auto batch = decoded(apmpb_type::MeasurementBatch, cat({tagBytes(1, {}), tagString(8, "sub")}));
  ASSERT_NE(batch, nullptr);
  // Taken before the refused calls, to show that an index outside the type leaves the record as it
  // was.
  Bytes before = encoded(batch.get());
  EXPECT_FALSE(apmpb_free_field(batch.get(), 4));
  EXPECT_FALSE(apmpb_free_field(batch.get(), -1));
  EXPECT_EQ(capture_.lines(),
            (std::vector<std::string>{
                "<ERROR> MeasurementBatch: Cannot deallocate field 4: Unknown field",
                "<ERROR> MeasurementBatch: Cannot deallocate field -1: Unknown field"}));
  EXPECT_EQ(encoded(batch.get()), before);
  EXPECT_TRUE(apmpb_free_field(batch.get(), field::MeasurementBatch::kBundles));
  EXPECT_TRUE(apmpb_free_field(batch.get(), field::MeasurementBatch::kUploadSubdomain));
  // The string must have become absent, not empty: an empty one would still encode as 42 00. The
  // list likewise contributes nothing once its single bundle is released.
  EXPECT_EQ(encoded(batch.get()), Bytes{});
}

// Presence is a matter of the pointer: null when the field was not in the input, a record when it
// was, even one with zero bytes of content.
TEST_F(MessageCodecTest, SingularSubMessagesArePresentExactlyWhenInTheInput) {
  Bytes string_filter = cat({tagVarint(1, 6), tagString(4, "a"), tagString(4, "b")});
  auto filter = decoded(apmpb_type::Filter, cat({tagBytes(1, string_filter), tagString(4, "p")}));
  ASSERT_NE(filter, nullptr);
  const MessageInfo* nested = messageAt(*filter, field::Filter::kStringFilter);
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->array(field::StringFilter::kExpressionList)->strings,
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(messageAt(*filter, field::Filter::kNumberFilter), nullptr);

  // An empty sub-message in the input is present and empty.
  auto response = decoded(apmpb_type::SdkResponse, tagBytes(3, {}));
  ASSERT_NE(response, nullptr);
  const MessageInfo* snapshot = messageAt(*response, field::SdkResponse::kSnapshot);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(stringAt(*snapshot, field::Snapshot::kSdkName), nullptr);
  EXPECT_EQ(encoded(response.get()), tagBytes(3, {}));
  // The counterpart to the empty snapshot above: without field 3 in the input no record is
  // created.
  EXPECT_EQ(messageAt(*decoded(apmpb_type::SdkResponse, {}), field::SdkResponse::kSnapshot),
            nullptr);
}

TEST_F(MessageCodecTest, NestingIsBoundedAtOneHundredLevels) {
  // Exactly the limit, counting the top record as level 1. Decoding, encoding and copying must all
  // accept it, since each applies the bound.
  Bytes deepest_allowed = nestedEntities(kMaxMessageNestingDepth);
  auto ok = decoded(apmpb_type::RuntimeEntity, deepest_allowed);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(encoded(ok.get()), deepest_allowed);
  std::unique_ptr<MessageInfo> copy;
  EXPECT_TRUE(apmpb_copy(&copy, ok.get()));
  EXPECT_TRUE(capture_.lines().empty());

  // One level more fails at the innermost record, and each enclosing level then fails in turn.
  EXPECT_EQ(decoded(apmpb_type::RuntimeEntity, nestedEntities(kMaxMessageNestingDepth + 1)),
            nullptr);
  auto lines = capture_.lines();
  ASSERT_FALSE(lines.empty());
  // The cause comes first, from the deepest level, and the outermost record reports last. The
  // lines between are not compared.
  EXPECT_EQ(lines[0], "<ERROR> RuntimeEntity decoder failed: nested deeper than 100 levels");
  EXPECT_EQ(lines.back(), "<ERROR> RuntimeEntity decoder failed: callback failed");

  capture_.clear();
  // Made by hand, as the decoder has just refused this depth.
  auto too_deep = nestedEntityRecord(kMaxMessageNestingDepth + 1);
  Bytes out;
  EXPECT_EQ(apmpb_encode(too_deep.get(), &out), -1);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(apmpb_copy(&copy, too_deep.get()));
  // Encoding and copying print one line each for the whole chain, unlike decoding, which adds
  // lines on the way out.
  EXPECT_EQ(capture_.lines(),
            (std::vector<std::string>{
                "<ERROR> RuntimeEntity encoder failed: nested deeper than 100 levels",
                "<ERROR> RuntimeEntity copy failed: nested deeper than 100 levels"}));
}

// Each string takes 1 tag + 1 length + 100 bytes, so the record needs 204. A limit of 203 fails
// and 204 succeeds: the limit itself is allowed.
TEST_F(MessageCodecTest, EncodingPastTheSizeBoundFailsBeforeAllocating) {
  auto setting = apmpb_new(apmpb_type::Setting);
  setString(setting.get(), field::Setting::kName, std::string(100, 'n'));
  setString(setting.get(), field::Setting::kValue, std::string(100, 'v'));
  // Starts with contents and capacity, so the checks below show that a failure both empties the
  // buffer and releases its storage.
  Bytes out{1, 2, 3};
  EXPECT_EQ(apmpb_encode_with_limit(setting.get(), &out, 203), -1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(out.capacity(), 0u);
  EXPECT_EQ(apmpb_encode_with_limit(setting.get(), &out, 204), 204);
  // A missing buffer or a missing record gives -1, which stays distinct from the 0 of an empty
  // record.
  EXPECT_EQ(apmpb_encode(setting.get(), nullptr), -1);
  EXPECT_EQ(apmpb_encode(nullptr, &out), -1);
}

TEST_F(MessageCodecTest, CorruptedInputNeverCrashesAndFailsCleanly) {
  // Every prefix and every single-byte change of a nested batch either decodes into a record
  // that encodes again, or fails; run under the sanitizers this also proves no leak or overrun.
  Bytes bundle = cat({tagVarint(1, 1),
                      tagBytes(2, cat({tagBytes(1, cat({tagString(1, "p"), tagVarint(3, 5)})),
                                       tagString(2, "ev")})),
                      tagBytes(29, tagBytes(2, tagVarint(1, 3))), tagVarint(45, 1),
                      tagBytes(79, tagBytes(9, tagString(1, "zad_x")))});
  Bytes batch = cat({tagBytes(1, bundle), tagString(8, "s")});
  std::vector<Bytes> inputs;
  // Runs from the empty input to one byte short of the whole batch, so the intact batch itself is
  // not among the inputs.
  for (std::size_t n = 0; n < batch.size(); ++n)
    inputs.emplace_back(batch.begin(), batch.begin() + n);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // 0x01 changes the lowest bit of a value, length or wire type; 0x80 toggles a varint's
    // continuation bit, joining or splitting numbers; 0xff inverts the byte. Together with the
    // prefixes this makes four inputs per byte of the batch.
    for (uint8_t flip : {0x01, 0x80, 0xff}) {
      Bytes changed = batch;
      changed[i] ^= flip;
      inputs.push_back(changed);
    }
  }
  int failures = 0;
  for (const Bytes& input : inputs) {
    // A new record per input, since decoding adds to what a record holds. On failure it goes out
    // of scope partly filled, so its release is exercised too.
    auto record = apmpb_new(apmpb_type::MeasurementBatch);
    if (apmpb_decode(apmpb_type::MeasurementBatch, input.data(), input.size(), record.get())) {
      Bytes out;
      EXPECT_GE(apmpb_encode(record.get(), &out), 0);
    } else {
      ++failures;
    }
  }
  // Shows that the inputs do reach the failure paths; otherwise the loop could pass without
  // testing them.
  EXPECT_GT(failures, 0);
}

// A null destination is reported and the call returns, so the calls can follow one another. The
// expected list fixes the texts, which say "array" for strings, and their order.
TEST_F(MessageCodecTest, CellSettersReportANullDestination) {
  nano_set_bool(nullptr, true);
  nano_set_uint32(nullptr, 1);
  nano_set_uint64(nullptr, 1);
  nano_set_float(nullptr, 1);
  nano_set_double(nullptr, 1);
  nano_set_string(nullptr, "x", 1);
  nano_init_array_info(nullptr);
  EXPECT_EQ(
      capture_.lines(),
      (std::vector<std::string>{"<ERROR> Unable to set bool. Destination pointer is NULL",
                                "<ERROR> Unable to set uint32. Destination pointer is NULL",
                                "<ERROR> Unable to set uint64. Destination pointer is NULL",
                                "<ERROR> Unable to set float. Destination pointer is NULL",
                                "<ERROR> Unable to set double. Destination pointer is NULL",
                                "<ERROR> Unable to set string. Destination array is NULL",
                                "<ERROR> Unable to initialize the array. Array pointer is NULL"}));
  // These reports belong to the default channel of the capture. Any line on the console channel is
  // a failure, and its text is added to the test's output.
  for (const auto& line : capture_.lines(MessageLogChannel::kConsole))
    ADD_FAILURE() << line;
}

// The record's own type is compared with the type asked for before anything is decoded, so a
// record with another slot layout is refused.
TEST_F(MessageCodecTest, DecodeRefusesAMissingOrForeignRecord) {
  Bytes input = tagString(1, "x");
  EXPECT_FALSE(apmpb_decode(apmpb_type::Setting, input.data(), input.size(), nullptr));
  auto event = apmpb_new(apmpb_type::Event);
  EXPECT_FALSE(apmpb_decode(apmpb_type::Setting, input.data(), input.size(), event.get()));
  EXPECT_EQ(capture_.lines(), (std::vector<std::string>{
                                  "<ERROR> Setting decoder failed: message_info is NULL",
                                  "<ERROR> Setting decoder failed: message_info holds a Event"}));
}

}  // namespace

namespace {

// Uses no MessageCodecTest fixture, because a diagnostic capture would stand in for the default
// sink that is under test here.
TEST(MessageDiagnosticsTest, DefaultSinkSendsConsoleLinesToThePlatformLog) {
  platform::ScopedLogCapture log;
  messageDiagnostic(MessageLogChannel::kConsole, "misuse %d", 7);
  // Stops the test when the count is wrong, since the checks below index the first line.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message, "misuse 7");
  EXPECT_EQ(log.lines()[0].subsystem, "com.lumora.measurement");
}

}  // namespace

namespace {

// Runs without the diagnostic capture for the same reason, and captures the process's standard
// output instead.
TEST(MessageDiagnosticsTest, CodecLinesReachStandardOutputAsWholeLines) {
  Bytes input = tagString(1, std::string(1048577, 'a'));
  auto record = apmpb_new(apmpb_type::Setting);
  // Starts after the input and the record are made, so only what decoding prints is compared.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(apmpb_decode(apmpb_type::Setting, input.data(), input.size(), record.get()));
  // The exact text includes both line ends, so a missing newline or any additional output fails
  // the test.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Unable to process proto stream. Buffer is too big. 1048577 > 1048576\n"
            "<ERROR> Setting decoder failed: callback failed\n");
}

}  // namespace
