// The machine's copy of the last array descriptor read. In memory a descriptor is, big-endian:
// data address (4), element size (4), a byte with the dimension count in bits 6..0 and the
// dynamic flag in bit 7, then a signed lower and upper bound (4 + 4) per dimension, the first
// dimension first.
#pragma once

#include <cstdint>

namespace kx {

struct ArrayDescriptor {
  static constexpr int kMaxDimensions = 32;
  static constexpr std::uint32_t kBoundsOffset = 9;
  static constexpr std::uint32_t kBoundSize = 8;

  std::uint32_t address = 0;      // where the descriptor was read
  std::uint32_t dataAddress = 0;  // 0: erased or never allocated
  std::uint32_t elementSize = 0;
  int dimensions = 0;  // 1..32
  bool dynamic = false;
  std::int32_t lower[kMaxDimensions] = {};
  std::int32_t upper[kMaxDimensions] = {};

  // Memory address of dimension j's lower bound (its upper bound follows at + 4).
  std::uint64_t BoundAddress(int j) const {
    return std::uint64_t{address} + kBoundsOffset + kBoundSize * static_cast<std::uint64_t>(j);
  }
};

}  // namespace kx
