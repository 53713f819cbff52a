// The roads server input takes through the product, one function per decoder, each fed raw bytes:
// the libFuzzer targets of this folder call them, and a test runs them over seed inputs in every
// build. None checks anything beyond finishing without a crash, except the web view codec's
// round trip, which aborts when re-encoding what it decoded does not read back the same. Each
// answers whether the input was accepted, so the seeds' test can tell they reach the decoder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumora::fuzz {

// A fetched measurement configuration: decoded as the engine decodes it, then encoded again.
// True when it decoded.
bool decodeMeasurementConfig(const std::uint8_t* data, std::size_t size);

// An experiments fetch answer: decoded into snapshots and per-SDK errors by the task manager.
// True when it gave snapshots (none at all included).
bool decodeExperimentsPayload(const std::uint8_t* data, std::size_t size);

// An installations service answer: read as a create answer and as a token answer. True when
// either reading accepted it.
bool decodeInstallationsAnswer(const std::uint8_t* data, std::size_t size);

// A web view channel message: decoded with the proxy codec; what decodes is encoded again and
// must decode to a message that encodes to the same bytes. True when it decoded.
bool roundTripWebViewMessage(const std::uint8_t* data, std::size_t size);

// A campaign URL: the URL parsed and its query read as the campaign parameters. True when it
// gave parameters.
bool decodeCampaignURL(const std::uint8_t* data, std::size_t size);

// An audience definition of the configuration: decoded, validated, and each of its filters
// evaluated against a fixed event and user property. True when the definition was valid.
bool decodeAudienceFilters(const std::uint8_t* data, std::size_t size);

}  // namespace lumora::fuzz
