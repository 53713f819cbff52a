// libFuzzer target: every input goes through decodeAudienceFilters (see server_input_decoders.h;
// built with -DLUMORA_FUZZ=ON and clang; see the README).

#include <cstddef>
#include <cstdint>

#include "tests/fuzz/server_input_decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lumora::fuzz::decodeAudienceFilters(data, size);
  return 0;
}
