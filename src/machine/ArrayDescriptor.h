// The machine's copy of the last array descriptor read. In memory a descriptor is, big-endian:
// data address (4), element size (4), a byte with the dimension count in bits 6..0 and the
// dynamic flag in bit 7, then a signed lower and upper bound (4 + 4) per dimension, the first
// dimension first.
#pragma once

#include <cstdint>

namespace kx {

struct ArrayDescriptor {
  static constexpr int kMaxDimensions = 32;
  // The layout in memory: the one place that knows it.
  static constexpr std::uint32_t kDataAddressOffset = 0;
  static constexpr std::uint32_t kElementSizeOffset = 4;
  static constexpr std::uint32_t kDimensionsOffset = 8;  // count in bits 6..0, dynamic in bit 7
  static constexpr std::uint32_t kBoundsOffset = 9;
  static constexpr std::uint32_t kBoundSize = 8;   // per dimension: lower, then upper
  static constexpr std::uint32_t kUpperOffset = 4;  // of the upper bound within a dimension's pair

  // Memory addresses of dimension j's lower and upper bound in the descriptor at `descriptor`.
  static constexpr std::uint64_t LowerBoundAt(std::uint64_t descriptor, int j) {
    return descriptor + kBoundsOffset + kBoundSize * static_cast<std::uint64_t>(j);
  }
  static constexpr std::uint64_t UpperBoundAt(std::uint64_t descriptor, int j) {
    return LowerBoundAt(descriptor, j) + kUpperOffset;
  }

  std::uint32_t address = 0;      // where the descriptor was read
  std::uint32_t dataAddress = 0;  // 0: erased or never allocated
  std::uint32_t elementSize = 0;
  int dimensions = 0;  // 1..32
  bool dynamic = false;
  std::int32_t lower[kMaxDimensions] = {};
  std::int32_t upper[kMaxDimensions] = {};

  // Memory address of dimension j's lower and upper bound in this descriptor.
  std::uint64_t LowerBoundAddress(int j) const { return LowerBoundAt(address, j); }
  std::uint64_t UpperBoundAddress(int j) const { return UpperBoundAt(address, j); }
};

}  // namespace kx
