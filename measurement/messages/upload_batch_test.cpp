// An upload batch built only through the wrapper classes, the typed accessors and the named
// indexes, read back by protoc (an independent decoder) with the generated .proto and compared
// with a text fixture.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "measurement/messages/apmpb_wrappers.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/messages/testing/apm_message_values.h"

namespace {

namespace field = apmpb_field;
using platform::Value;
using platform::ValueList;

// Returns the whole file, or an empty string if it can't be opened, in which case the comparison
// with protoc's output is what fails.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// protoc's text rendering of `bytes` as a message of `type`.
std::string protocDecode(const platform::Bytes& bytes, const std::string& type) {
  // mkstemp replaces the six trailing X characters in place, so the string must be writable and
  // the X's must stay at its end.
  std::string input = (std::filesystem::temp_directory_path() / "lumora-protoc-in-XXXXXX").string();
  int fd = mkstemp(input.data());
  EXPECT_GE(fd, 0);
  // The stream takes over the descriptor, so the fclose below closes both. It also flushes the
  // buffered bytes, which must reach the file before protoc starts reading it.
  FILE* file = fdopen(fd, "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  // protoc reads the encoded message from standard input and resolves the .proto name against the
  // -I directory. The type is appended to the package name, so a nested message is passed with its
  // outer name, as in ConsentConfig.ConsentDefaultEntry.
  std::string command = std::string("protoc --decode=devazerirerize.") + type + " -I " +
                        LUMORA_MESSAGES_DIR + " measurement_messages.proto < " + input;
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    // Only the n bytes just read are appended, since fread adds no terminator; a count of 0 ends
    // the loop.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
      out.append(buffer, n);
    // pclose waits for the command to finish and returns its exit status, so an unknown type or
    // undecodable input fails here with the command shown. The input file can be removed only
    // after this.
    EXPECT_EQ(pclose(pipe), 0) << command;
  }
  std::remove(input.c_str());
  return out;
}

// Makes a parameter with a name and no value; the caller then sets the one value field it needs.
std::shared_ptr<APMPBEventParam> param(const std::string& name) {
  auto p = APMPBEventParam::initWithMessageInfo();
  NANOSetString(p.get(), field::EventParam::kName, name);
  return p;
}

// One array item: an unnamed parameter whose own list holds the item's entries.
std::shared_ptr<APMPBEventParam> arrayItem(const std::string& id, int64_t quantity) {
  namespace P = field::EventParam;
  // The order, item_id before quantity, is part of the encoding. The byte comparison at the end of
  // the first test holds only while APMEventParamFromValue emits the entries in the same order.
  auto item_id = param("item_id");
  NANOSetString(item_id.get(), P::kStringValue, id);
  auto count = param("quantity");
  NANOSetInt64(count.get(), P::kIntValue, quantity);
  auto item = APMPBEventParam::initWithMessageInfo();
  ValueList entries = NANOMessageValues(std::vector{item_id, count});
  NANOSetArray(item.get(), P::kParamValue, &entries);
  return item;
}

// Builds an event with one parameter of each value kind: string, negative integer, double and
// list. The first test uses it twice, once inside the batch and once as the reference for the
// event-parameter helper.
std::shared_ptr<APMPBEvent> purchaseEvent() {
  namespace P = field::EventParam;
  auto currency = param("currency");
  NANOSetString(currency.get(), P::kStringValue, "EUR");
  auto quantity = param("quantity");
  NANOSetInt64(quantity.get(), P::kIntValue, -3);
  auto value = param("value");
  // 9.75 has an exact binary form, so its text rendering involves no rounding.
  NANOSetDouble(value.get(), P::kDoubleValue, 9.75);
  auto items = param("items");
  ValueList item_list = NANOMessageValues(std::vector{arrayItem("A-1", 2), arrayItem("B-2", 1)});
  NANOSetArray(items.get(), P::kParamValue, &item_list);

  namespace E = field::Event;
  auto event = APMPBEvent::initWithMessageInfo();
  NANOSetString(event.get(), E::kName, "purchase");
  NANOSetInt64(event.get(), E::kTimestampMillis, 1765000000123);
  NANOSetInt64(event.get(), E::kPreviousTimestampMillis, 1764999999000);
  // items must stay fourth: the first test picks it out by index 3 and checks for exactly four
  // parameters.
  ValueList params = NANOMessageValues(std::vector{currency, quantity, value, items});
  NANOSetArray(event.get(), E::kParams, &params);
  return event;
}

// Builds a result with one true and one false filter, each with a timestamp entry that refers to
// it by the same identifier, 0 or 65.
std::shared_ptr<APMPBAudienceLeafFilterResult> audienceResult() {
  auto data = APMPBResultData::initWithMessageInfo();
  APMResultDataRecordFilter(data.get(), 0, true);
  // Identifier 65 falls in the second word, so this call lengthens both lists. Starting from empty
  // ones, status ends as {1, 2} and results as {1, 0}.
  APMResultDataRecordFilter(data.get(), 65, false);

  auto dynamic = APMPBDynamicFilterResultTimestamp::initWithMessageInfo();
  NANOSetInt32(dynamic.get(), field::DynamicFilterResultTimestamp::kFilterId, 0);
  // The evaluation times are a thousandth of the scale of the events' millisecond times:
  // 1765000000 here against 1765000000123 there.
  NANOSetInt64(dynamic.get(), field::DynamicFilterResultTimestamp::kEvalTimestamp, 1765000000);
  ValueList dynamics = NANOMessageValues(std::vector{dynamic});
  NANOSetArray(data.get(), field::ResultData::kDynamicFilterTimestamps, &dynamics);

  auto sequence = APMPBSequenceFilterResultTimestamp::initWithMessageInfo();
  NANOSetInt32(sequence.get(), field::SequenceFilterResultTimestamp::kFilterId, 65);
  // A repeated number takes plain integer values, without the NANOMessageValues step that lists of
  // messages need.
  ValueList times{Value(1764990000), Value(1765000000)};
  NANOSetArray(sequence.get(), field::SequenceFilterResultTimestamp::kEvalTimestamps, &times);
  ValueList sequences = NANOMessageValues(std::vector{sequence});
  NANOSetArray(data.get(), field::ResultData::kSequenceFilterTimestamps, &sequences);

  namespace R = field::AudienceLeafFilterResult;
  auto result = APMPBAudienceLeafFilterResult::initWithMessageInfo();
  NANOSetInt32(result.get(), R::kAudienceId, 12);
  // The data is complete by now and is not touched afterwards, so the outcome does not depend on
  // whether the setter copies it.
  NANOSetMessage(result.get(), R::kCurrentData, data.get());
  NANOSetBool(result.get(), R::kNewAudience, true);
  return result;
}

std::shared_ptr<APMPBAdCampaignInfo> campaign() {
  namespace A = field::AdCampaignInfo;
  auto info = APMPBAdCampaignInfo::initWithMessageInfo();
  NANOSetString(info.get(), A::kZclid, "click-1");
  NANOSetString(info.get(), A::kZadSource, "search");
  NANOSetInt64(info.get(), A::kTimestampMillis, 1765000000000);
  std::vector<std::shared_ptr<APMPBDeepLinkZadParamsEntry>> entries;
  // std::pair deduces const char* for both literals whatever their length, which gives the two
  // pairs one common type; the braced list could not be looped over otherwise.
  for (auto [key, value] : {std::pair{"zad_source", "search"}, std::pair{"zad_term", "shoes"}}) {
    auto entry = APMPBDeepLinkZadParamsEntry::initWithMessageInfo();
    NANOSetString(entry.get(), field::DeepLinkZadParamsEntry::kKey, key);
    NANOSetString(entry.get(), field::DeepLinkZadParamsEntry::kValue, value);
    entries.push_back(entry);
  }
  ValueList list = NANOMessageValues(entries);
  NANOSetArray(info.get(), A::kDeepLinkZadParams, &list);
  return info;
}

std::shared_ptr<APMPBUserAttribute> attribute(const std::string& name, const Value& value) {
  namespace U = field::UserAttribute;
  auto a = APMPBUserAttribute::initWithMessageInfo();
  NANOSetInt64(a.get(), U::kSetTimestampMillis, 1764000000000);
  NANOSetString(a.get(), U::kName, name);
  // The setter returns false for kinds it can't store, such as a list; the check reports that here
  // rather than as a puzzling difference from the fixture.
  EXPECT_TRUE(APMUserAttributeSetValue(a.get(), value));
  return a;
}

// Builds a full bundle and a sparse one, encodes them as a batch and compares protoc's whole text
// output with the fixture. Any value changed here or in the builders above therefore needs the
// same change in upload_batch.txt.
TEST(UploadBatchTest, BatchBuiltThroughTheAccessorsDecodesWithProtoc) {
  namespace B = field::MeasurementBundle;
  auto first = APMPBMeasurementBundle::initWithMessageInfo();
  NANOSetInt32(first.get(), B::kProtocolVersion, 1);
  ValueList events = NANOMessageValues(std::vector{purchaseEvent()});
  NANOSetArray(first.get(), B::kEvents, &events);
  // The two attributes cover the integer and string fields of APMUserAttributeSetValue.
  ValueList attributes = NANOMessageValues(
      std::vector{attribute("_fot", Value(1764000000000)), attribute("favourite", Value("tea"))});
  NANOSetArray(first.get(), B::kUserAttributes, &attributes);
  // Start and end both equal the time of the bundle's only event, and the previous bundle's end
  // equals that event's previous timestamp, 1764999999000.
  NANOSetInt64(first.get(), B::kStartTimestampMillis, 1765000000123);
  NANOSetInt64(first.get(), B::kEndTimestampMillis, 1765000000123);
  NANOSetInt64(first.get(), B::kPreviousBundleStartTimestampMillis, 1764990000000);
  NANOSetInt64(first.get(), B::kPreviousBundleEndTimestampMillis, 1764999999000);
  NANOSetString(first.get(), B::kPlatform, "macos");
  NANOSetString(first.get(), B::kOsVersion, "14");
  NANOSetString(first.get(), B::kAppId, "com.example.lumora");
  NANOSetString(first.get(), B::kVendorDeviceId, "");
  // False is set explicitly here, while the second bundle leaves this field unset, so the fixture
  // covers both cases.
  NANOSetBool(first.get(), B::kLimitedAdTracking, false);
  ValueList results = NANOMessageValues(std::vector{audienceResult()});
  NANOSetArray(first.get(), B::kAudienceEvaluationResults, &results);
  ValueList experiments{Value(101), Value(202)};
  NANOSetArray(first.get(), B::kExperimentIds, &experiments);
  NANOSetInt32(first.get(), B::kTrackingAuthorizationStatus, 3);
  ValueList redacted{Value(std::string(APMDataControlOSVersion))};
  NANOSetArray(first.get(), B::kRedactedFields, &redacted);
  NANOSetMessage(first.get(), B::kAdCampaignInfo, campaign().get());
  NANOSetInt32(first.get(), B::kCapabilityFlags, 15);

  // Sets just a few fields, so a value leaking over from the first bundle would show up in the
  // text.
  auto second = APMPBMeasurementBundle::initWithMessageInfo();
  NANOSetInt32(second.get(), B::kProtocolVersion, 1);
  auto session = APMPBEvent::initWithMessageInfo();
  NANOSetString(session.get(), field::Event::kName, "session_start");
  ValueList second_events = NANOMessageValues(std::vector{session});
  NANOSetArray(second.get(), B::kEvents, &second_events);
  NANOSetString(second.get(), B::kAppId, "com.example.lumora");

  auto batch = APMPBMeasurementBatch::initWithMessageInfo();
  ValueList bundles = NANOMessageValues(std::vector{first, second});
  NANOSetArray(batch.get(), field::MeasurementBatch::kBundles, &bundles);
  NANOSetString(batch.get(), field::MeasurementBatch::kUploadSubdomain, "eu");

  auto bytes = batch->protoBuffer();
  // This has to be an assertion that stops the test, because the next statement dereferences the
  // optional.
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(protocDecode(*bytes, "MeasurementBatch"),
            readFile(std::string(LUMORA_MESSAGES_DIR) + "/testdata/upload_batch.txt"));

  // The event-parameter helper writes an array value exactly as the hand-built parameter above.
  auto items = APMEventParamFromValue(
      "items", Value(ValueList{Value::map({{"item_id", "A-1"}, {"quantity", 2}}),
                               Value::map({{"item_id", "B-2"}, {"quantity", 1}})}));
  auto built =
      NANOGetArray(purchaseEvent().get(), field::Event::kParams, APMPBEventParam::classObject());
  // Guards the index 3 below as well as the two dereferences.
  ASSERT_TRUE(items && built && built->size() == 4);
  // Comparing encoded bytes also catches differences in the order of the entries.
  EXPECT_EQ(items->protoBuffer(), (*built)[3].asObjectOf<APMPBEventParam>()->protoBuffer());
}

TEST(UploadBatchTest, EnumValuesOutsideTheNamedMembersDecodeUnderTheirFieldName) {
  // A newer service may send enum values this table does not name; protoc still shows them.
  auto entry = APMPBConsentDefaultEntry::initWithMessageInfo();
  // 9 lies outside the named consent types 1 to 4; the field is written as a plain int32, so no
  // enum check stands in the way.
  NANOSetInt32(entry.get(), field::ConsentDefaultEntry::kConsentType, 9);
  NANOSetInt32(entry.get(), field::ConsentDefaultEntry::kConsentStatus, 1);
  auto bytes = entry->protoBuffer();
  ASSERT_TRUE(bytes.has_value());
  // Status 1 is expected as a number although APMConsentStatusName calls it "granted": the schema
  // gives protoc no name to print for it.
  EXPECT_EQ(protocDecode(*bytes, "ConsentConfig.ConsentDefaultEntry"),
            "consent_type: 9\nconsent_status: 1\n");
}

}  // namespace
