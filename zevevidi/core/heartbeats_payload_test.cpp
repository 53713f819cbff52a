/*
 * Checks the header text in two ways: with the independent decoder from the testing helpers, and
 * by reversing it through the production helpers. The first catches a mistake that encoder and
 * decoder share, the second shows that the helpers undo each other. Exact JSON text is compared
 * where key order and slash escaping matter.
 */
#include "zevevidi/core/heartbeats_payload.h"

#include <gtest/gtest.h>

#include "zevevidi/core/testing/header_decoder.h"

namespace {

using heartbeat_testing::headerJSON;
using heartbeat_testing::headerJSONText;
using nlohmann::json;
using platform::Date;

constexpr double kPayloadMarch1 = 1709251200;  // 2024-03-01 00:00:00 GMT

TEST(HeartbeatsPayloadTest, EmptyPayloadHasAShortButNonEmptyHeader) {
  const auto& empty = HeartbeatsPayload::emptyPayload();
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(empty.jsonText(), std::optional<std::string>(R"({"heartbeats":[],"version":2})"));
  std::string header = empty.headerValue();
  EXPECT_FALSE(header.empty());
  EXPECT_EQ(headerJSON(header), json::parse(R"({"heartbeats":[],"version":2})"));
}

TEST(HeartbeatsPayloadTest, HeaderDecodesIndependentlyToTheExactJSON) {
  // The date of "other" is the last second of March 1, so it must still print as that day.
  HeartbeatsPayload payload{
      {{"zev-ios/11.15.0 os/14", {Date{kPayloadMarch1}, Date{kPayloadMarch1 + 86400}}},
       {"other", {Date{kPayloadMarch1 + 86399}}}},
      2};
  std::string header = payload.headerValue();
  EXPECT_EQ(header.find_first_of("+/="), std::string::npos) << header;
  auto text = headerJSONText(header);
  ASSERT_TRUE(text.has_value());
  // Slashes inside strings are escaped; dates are GMT days.
  EXPECT_EQ(*text, R"({"heartbeats":[{"agent":"zev-ios\/11.15.0 os\/14","dates":["2024-03-01",)"
                   R"("2024-03-02"]},{"agent":"other","dates":["2024-03-01"]}],"version":2})");
  EXPECT_EQ(*text, payload.jsonText());
}

TEST(HeartbeatsPayloadTest, DaysAreGMTDaysWhateverTheLocalZone) {
  setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14
  tzset();
  // At UTC+14 both instants already fall on March 1 local time (13:59 and 14:00), so formatting in
  // the local zone would print the same day twice.
  HeartbeatsPayload payload{{{"a", {Date{kPayloadMarch1 - 60}, Date{kPayloadMarch1}}}}, 2};
  EXPECT_EQ(headerJSON(payload.headerValue())["heartbeats"][0]["dates"],
            json::parse(R"(["2024-02-29","2024-03-01"])"));
  unsetenv("TZ");
  tzset();
}

TEST(HeartbeatsPayloadTest, Base64URLRoundTripAndRejection) {
  // The lengths cover every remainder modulo 3, and so every padding case. The first byte, 251,
  // has 62 in its top six bits, which standard base64 writes as "+", so the alphabet swap is
  // exercised too.
  for (std::size_t length = 0; length < 70; ++length) {
    platform::Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
      bytes[i] = static_cast<std::uint8_t>(i * 37 + 251);
    std::string text = heartbeat_bytes::base64URLEncodedString(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(heartbeat_bytes::base64URLDecoded(text), std::optional<platform::Bytes>(bytes));
  }
  EXPECT_EQ(heartbeat_bytes::base64URLDecoded("ab$d"), std::nullopt);
  // A fifth character starts a new group with only six bits, too few for a byte.
  EXPECT_EQ(heartbeat_bytes::base64URLDecoded("abcde"), std::nullopt);

  // The header value reverses through our own helpers too.
  HeartbeatsPayload payload{{{"x", {Date{kPayloadMarch1}}}}, 2};
  auto zipped = heartbeat_bytes::base64URLDecoded(payload.headerValue());
  ASSERT_TRUE(zipped);
  platform::Bytes unzippedText = heartbeat_bytes::unzipped(*zipped);
  EXPECT_EQ(std::string(unzippedText.begin(), unzippedText.end()), payload.jsonText());
}

}  // namespace
