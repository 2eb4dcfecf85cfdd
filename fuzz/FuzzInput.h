// The fuzz input read front to back: bytes, two-byte little-endian lengths and runs of bytes;
// reading past the end gives zeros and empty runs, never a read outside the input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kx::fuzz {

class FuzzInput {
 public:
  explicit FuzzInput(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool Empty() const { return pos_ >= bytes_.size(); }
  std::uint8_t Byte() { return Empty() ? 0 : bytes_[pos_++]; }
  std::size_t Length() {
    const std::size_t low = Byte();
    return low | static_cast<std::size_t>(Byte()) << 8;
  }
  std::span<const std::uint8_t> Take(std::size_t n) {
    n = std::min(n, bytes_.size() - std::min(pos_, bytes_.size()));
    auto part = bytes_.subspan(pos_, n);
    pos_ += n;
    return part;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace kx::fuzz
