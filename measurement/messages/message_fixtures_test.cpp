// Fixture messages written as text, encoded by protoc (an independent encoder), must decode into
// wrappers and encode again to the very same bytes: fields the system only carries included.
#include <gtest/gtest.h>

#include <cstdio>

#include "measurement/messages/apmpb_wrappers.h"
#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/messages/testing/apm_message_values.h"

namespace {

namespace field = apmpb_field;

// Runs protoc through the shell, so it must be on the PATH. If the pipe cannot be opened the
// result is empty, which roundTrip then reports as a failure.
platform::Bytes protocEncode(const std::string& fixture, const std::string& type) {
  std::string command = std::string("protoc --encode=devazerirerize.") + type + " -I " +
                        LUMORA_MESSAGES_DIR + " measurement_messages.proto < " +
                        LUMORA_MESSAGES_DIR + "/testdata/" + fixture + ".textproto";
  platform::Bytes out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    uint8_t buffer[4096];
    std::size_t n;
    // The output is binary and may exceed one buffer, so it is appended by byte count until a read
    // returns nothing.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
      out.insert(out.end(), buffer, buffer + n);
    // pclose waits for the command and returns its exit status, so a fixture that protoc rejects
    // fails here with the command shown.
    EXPECT_EQ(pclose(pipe), 0) << command;
  }
  return out;
}

template <class Wrapper>
std::shared_ptr<Wrapper> roundTrip(const std::string& fixture, const std::string& type) {
  // The type name passed to protoc and the Wrapper argument must describe the same message, as
  // nothing here ties them together.
  platform::Bytes bytes = protocEncode(fixture, type);
  EXPECT_FALSE(bytes.empty()) << fixture;
  auto message = Wrapper::initWithBuffer(bytes);
  EXPECT_NE(message, nullptr) << fixture;
  // ASSERT macros return void and cannot be used in this function, so the null case is returned by
  // hand and callers assert on it.
  if (!message) return nullptr;
  // Comparing whole buffers also catches lost fields, changed order and different number
  // encodings, which checks on single fields would miss.
  EXPECT_EQ(message->protoBuffer(), bytes) << fixture;
  return message;
}

TEST(MessageFixturesTest, MeasurementConfigWithEverySubMessage) {
  namespace C = field::MeasurementConfig;
  auto config = roundTrip<APMPBMeasurementConfig>("measurement_config", "MeasurementConfig");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(NANOGetInt64(config.get(), C::kVersion), 1765000000);

  auto consent = NANOGetMessage<APMPBConsentConfig>(config.get(), C::kConsentConfig);
  ASSERT_NE(consent, nullptr);
  EXPECT_TRUE(NANOGetBool(consent.get(), field::ConsentConfig::kDmaRegion));
  auto defaults = NANOGetArray(consent.get(), field::ConsentConfig::kDefaults,
                               APMPBConsentDefaultEntry::classObject());
  // The size is asserted, not just expected, because the code below indexes into the array.
  ASSERT_TRUE(defaults && defaults->size() == 2);
  auto first = (*defaults)[0].asObjectOf<APMPBConsentDefaultEntry>();
  // Enum fields are read as plain integers and turned into names, so this checks the stored number
  // and the name table together.
  EXPECT_EQ(APMConsentTypeName(NANOGetInt32(first.get(), field::ConsentDefaultEntry::kConsentType)),
            "ad_storage");
  EXPECT_EQ(
      APMConsentStatusName(NANOGetInt32(first.get(), field::ConsentDefaultEntry::kConsentStatus)),
      "denied");

  auto psm = NANOGetMessage<APMPBPsmSetting>(config.get(), C::kPsmSetting);
  // A negative value shows that the sign survives decoding and the int32 accessor.
  EXPECT_EQ(NANOGetInt32(psm.get(), field::PsmSetting::kLPhoneFirstOpen), -1);
  EXPECT_TRUE(NANOHasField(config.get(), C::kRegion));

  // Without its carried fields the configuration would not have re-encoded identically above;
  // clearing one shows the bytes really depend on them.
  NANOClearField(config.get(), C::kRegion);
  EXPECT_FALSE(NANOHasField(config.get(), C::kRegion));
  // The fixture is encoded afresh because the message has been changed since its round trip.
  EXPECT_NE(config->protoBuffer(), protocEncode("measurement_config", "MeasurementConfig"));
}

TEST(MessageFixturesTest, ExperimentResponse) {
  auto response = roundTrip<APMPBExperimentResponse>("experiment_response", "ExperimentResponse");
  ASSERT_NE(response, nullptr);
  auto sdk = NANOGetArray(response.get(), field::ExperimentResponse::kSdkResponses,
                          APMPBSdkResponse::classObject());
  ASSERT_TRUE(sdk && sdk->size() == 2);
  // The two entries differ on purpose: the first has no snapshot and the second does, so presence
  // must be tracked for each element.
  EXPECT_FALSE(
      NANOHasField((*sdk)[0].asObjectOf<APMPBSdkResponse>().get(), field::SdkResponse::kSnapshot));
  auto snapshot = NANOGetMessage<APMPBSnapshot>((*sdk)[1].asObjectOf<APMPBSdkResponse>().get(),
                                                field::SdkResponse::kSnapshot);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(NANOGetString(snapshot.get(), field::Snapshot::kSdkName), std::string());
}

TEST(MessageFixturesTest, DeeplyNestedProgram) {
  namespace R = field::RuntimeEntity;
  auto program = roundTrip<APMPBProgram>("deep_program", "Program");
  ASSERT_NE(program, nullptr);
  auto instructions =
      NANOGetArray(program.get(), field::Program::kInstructions, APMPBRuntimeEntity::classObject());
  ASSERT_TRUE(instructions && instructions->size() == 2);
  // Only the first of the two instructions is walked; the byte comparison in roundTrip covers the
  // other.
  auto entity = (*instructions)[0].asObjectOf<APMPBRuntimeEntity>();
  int levels = 1;
  // Each entity of type 4 holds a string and then the next entity. The outermost string is "arg1",
  // the next "arg2", and so on; after 59 steps down, levels is 60 and the entity is no longer of
  // type 4.
  while (NANOGetInt32(entity.get(), R::kType) == 4) {
    auto arguments = NANOGetArray(entity.get(), R::kValue, APMPBRuntimeEntity::classObject());
    // A failed assertion leaves the test at once, so a malformed level is never indexed.
    ASSERT_TRUE(arguments && arguments->size() == 2);
    EXPECT_EQ(
        NANOGetString((*arguments)[0].asObjectOf<APMPBRuntimeEntity>().get(), R::kStringValue),
        "arg" + std::to_string(levels));
    entity = (*arguments)[1].asObjectOf<APMPBRuntimeEntity>();
    ++levels;
  }
  EXPECT_EQ(levels, 60);
  // The innermost number equals the depth, which confirms that the walk ended at the intended
  // leaf.
  EXPECT_EQ(NANOGetDouble(entity.get(), R::kNumberValue), 60.0);
}

}  // namespace
