// The standard reader's own parts, shared by the files that implement it: the memory charges,
// the depth guard and the small reads every value goes through. Not for other users.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/engine/standard_codec.h"

namespace flutter {
namespace standard_reading {

// What a map and each of its entries are charged against the memory bound. An entry takes its
// key and value in the map's one block; the charges are set above that, so that messages of many
// tiny maps, the cheapest way to make a small message expand, stay refused.
constexpr std::size_t kMapBytes = 48 + kAllocationOverhead;
constexpr std::size_t kMapEntryBytes =
    sizeof(platform::ValueMap::value_type) + 32 + kAllocationOverhead;

// Keeps the nesting depth of one reader bounded.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) {
    if (++depth_ > kMaxCodecNestingDepth) {
      --depth_;
      throw CodecError("nesting too deep");
    }
  }
  ~DepthGuard() { --depth_; }

 private:
  int& depth_;
};

}  // namespace standard_reading

// The checks and charges of a list's head.
inline std::size_t StandardReader::readListHead() {
  std::size_t count = readSize();
  // Every element takes at least one byte.
  if (count > remaining()) throw CodecError("list runs past the end");
  // Charged before reserving, so a forged count cannot allocate what the bound refuses.
  chargeMemory(count * sizeof(platform::Value) + standard_reading::kAllocationOverhead);
  return count;
}

// The checks and charges of a map's head.
inline std::size_t StandardReader::readMapHead() {
  using standard_reading::kMapEntryBytes;
  std::size_t count = readSize();
  if (count > remaining() / 2) throw CodecError("map runs past the end");
  // Charged before reserving, so a forged count cannot allocate what the bound refuses.
  chargeMemory(standard_reading::kMapBytes);
  if (count > memoryLeft_ / kMapEntryBytes) throwMemoryBound();
  chargeMemory(count * kMapEntryBytes);
  return count;
}

}  // namespace flutter
