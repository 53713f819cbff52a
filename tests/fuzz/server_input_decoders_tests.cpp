// Every decoder road of the fuzz targets over a few seed inputs: well-formed ones must be accepted
// (so the seeds reach past the decoder's first check) and broken ones refused, all without a crash.

#include "tests/fuzz/server_input_decoders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace lumora::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Protocol buffer wire pieces: a varint field and a length-delimited field.
Bytes varintField(std::uint8_t field, std::uint8_t value) {
  // The tag is the field number shifted by three, with wire type 0 in the low bits: varintField(1,
  // 3) gives 08 03. Both tag and value are written as one byte, so the field must be at most 15
  // and the value at most 127; above that the top bit would announce a further byte.
  return {static_cast<std::uint8_t>(field << 3), value};
}
Bytes lengthField(std::uint8_t field, const Bytes& body) {
  // Sized first and then filled: GCC's -O3 bounds check misreads an insert after a braced list.
  Bytes out(2 + body.size());
  // Wire type 2 goes in the low three bits: lengthField(2, text("level")) gives 12 05 and then the
  // five letters. As in varintField, the field must be at most 15.
  out[0] = static_cast<std::uint8_t>(field << 3 | 2);
  // The length takes one byte, so a body may have at most 127 bytes, counting everything nested in
  // it.
  out[1] = static_cast<std::uint8_t>(body.size());
  std::copy(body.begin(), body.end(), out.begin() + 2);
  return out;
}
// Fields simply follow one another on the wire, so joined fields form a message body, and
// lengthField around them makes it a nested message.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

using Decoder = bool (*)(const std::uint8_t*, std::size_t);

// One row of the table: an input, the decoder it goes to and the answer expected.
struct Seed {
  const char* name;
  Decoder decoder;
  Bytes input;
  // Also picks the rows whose prefixes are tried; refused seeds are not cut.
  bool accepted;
};

// Bytes every protocol buffer decoder must refuse: a length past the end, a varint longer than
// ten bytes, a field of the undefined wire type 7.
const Bytes kLengthPastEnd{0x12, 0x20, 'a'};
// Field 1 as a varint of eleven bytes: ten with the continuation bit set, then the last.
const Bytes kOverlongVarint{0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
// 0x0f is field 1 shifted by three, plus 7.
const Bytes kBadWireType{0x0f, 0x00};

// Builds the table afresh for each test. The filters are put together first because several
// audience rows share them.
std::vector<Seed> seeds() {
  // "purchase" whose parameter "value" is above 10; property "level" matching the pattern
  // "^[0-9]+$".
  const Bytes eventFilter = join(
      {varintField(1, 1), lengthField(2, text("purchase")),
       lengthField(3, join({lengthField(2, join({varintField(1, 2), lengthField(3, text("10"))})),
                            lengthField(4, text("value"))}))});
  // Nested from the inside out, with lengths following: the matcher is 12 bytes (08 01, then 12 08
  // and the eight characters of the pattern), 14 once wrapped, 16 once wrapped again, and the
  // whole filter 25.
  const Bytes propertyFilter =
      join({varintField(1, 2), lengthField(2, text("level")),
            lengthField(
                3, lengthField(1, join({varintField(1, 1), lengthField(2, text("^[0-9]+$"))})))});
  // Some rows sit close to a border. The experiments answer with only an SDK response is accepted,
  // while the empty one is refused. The installations row of wrong kinds is valid JSON with known
  // keys, so only the type checks can refuse it. The web view map holds "k" with a list of 5 and
  // true. The duplicate audience row repeats one event filter, so both copies carry ID 1.
  return {
      {"config with version and app", decodeMeasurementConfig,
       join({varintField(1, 1), lengthField(2, text("1:1:ios:aa"))}), true},
      {"config with a setting", decodeMeasurementConfig,
       join({varintField(1, 3), lengthField(4, lengthField(1, text("max_event_name_length")))}),
       true},
      {"config length past end", decodeMeasurementConfig, kLengthPastEnd, false},
      {"config overlong varint", decodeMeasurementConfig, kOverlongVarint, false},
      {"config bad wire type", decodeMeasurementConfig, kBadWireType, false},

      {"experiments one snapshot", decodeExperimentsPayload,
       lengthField(1, lengthField(1, text("abt"))), true},
      {"experiments sdk response", decodeExperimentsPayload,
       lengthField(2, join({lengthField(1, text("x")), lengthField(3, {})})), true},
      {"experiments empty", decodeExperimentsPayload, {}, false},
      {"experiments length past end", decodeExperimentsPayload, kLengthPastEnd, false},
      {"experiments bad wire type", decodeExperimentsPayload, kBadWireType, false},

      {"installations create answer", decodeInstallationsAnswer,
       text(R"({"name":"projects/1/installations/f","fid":"cAbCdEfGhIjKlMnOpQrStU",)"
            R"("refreshToken":"r1","authToken":{"token":"t1","expiresIn":"604800s"}})"),
       true},
      {"installations token answer", decodeInstallationsAnswer,
       text(R"({"token":"t2","expiresIn":"3600s"})"), true},
      {"installations not closed", decodeInstallationsAnswer, text(R"({"token":"t)"), false},
      {"installations a list", decodeInstallationsAnswer, text("[1,2]"), false},
      {"installations wrong kinds", decodeInstallationsAnswer,
       text(R"({"refreshToken":7,"authToken":"x","token":[]})"), false},
      {"installations not UTF-8", decodeInstallationsAnswer, {'"', 0xff, 0xfe, '"'}, false},

      {"web view null", roundTripWebViewMessage, {0x00}, true},
      {"web view text", roundTripWebViewMessage, {0x07, 3, 'a', 'b', 'c'}, true},
      {"web view map",
       roundTripWebViewMessage,
       {0x0d, 1, 0x07, 1, 'k', 0x0c, 2, 0x03, 5, 0, 0, 0, 0x01},
       true},
      {"web view enumeration", roundTripWebViewMessage, {134, 3, 7, 0, 0, 0}, true},
      {"web view text past end", roundTripWebViewMessage, {0x07, 10, 'a'}, false},
      {"web view unknown type", roundTripWebViewMessage, {0x7f}, false},
      {"web view list past end", roundTripWebViewMessage, {0x0c, 3, 0x01}, false},

      {"campaign web URL", decodeCampaignURL,
       text("https://example.test/p?utm_source=news&utm_campaign=spring&zclid=abc#top"), true},
      {"campaign custom scheme", decodeCampaignURL, text("app-1://open?utm_medium=cpc"), true},
      {"campaign no query", decodeCampaignURL, text("https://example.test/p"), false},
      {"campaign empty query", decodeCampaignURL, text("https://example.test/p?"), false},
      {"campaign not a URL", decodeCampaignURL, {0xff, 0x00, ' ', '%'}, false},

      {"audience event filter", decodeAudienceFilters,
       join({varintField(1, 1), lengthField(3, eventFilter)}), true},
      {"audience property filter", decodeAudienceFilters,
       join({varintField(1, 2), lengthField(2, propertyFilter)}), true},
      {"audience both filters", decodeAudienceFilters,
       join({varintField(1, 3), lengthField(3, eventFilter), lengthField(2, propertyFilter)}),
       true},
      {"audience duplicate filter ID", decodeAudienceFilters,
       join({varintField(1, 4), lengthField(3, eventFilter), lengthField(3, eventFilter)}), false},
      {"audience without id", decodeAudienceFilters, lengthField(3, eventFilter), false},
      {"audience length past end", decodeAudienceFilters, kLengthPastEnd, false},
      {"audience bad wire type", decodeAudienceFilters, kBadWireType, false},
  };
}

TEST(ServerInputDecodersTest, SeedsAreAcceptedOrRefusedWithoutACrash) {
  // An empty seed passes size 0 and a data() that may be null, which the decoders have to accept
  // as input.
  for (const auto& seed : seeds()) {
    // EXPECT rather than ASSERT, so one wrong answer does not keep the remaining seeds from
    // running.
    EXPECT_EQ(seed.decoder(seed.input.data(), seed.input.size()), seed.accepted) << seed.name;
  }
}

// Every prefix of the well-formed seeds: the cut inputs a fuzzer reaches first.
TEST(ServerInputDecodersTest, EveryPrefixOfTheSeedsFinishes) {
  for (const auto& seed : seeds()) {
    if (!seed.accepted) continue;
    // Sizes run from 0 to one short of the whole, which the test above covers. The answer is
    // ignored because a cut input can still be well formed: the first configuration seed cut to
    // two bytes is 08 01, a complete field.
    for (std::size_t size = 0; size < seed.input.size(); ++size)
      (void)seed.decoder(seed.input.data(), size);
  }
}

}  // namespace
}  // namespace lumora::fuzz
