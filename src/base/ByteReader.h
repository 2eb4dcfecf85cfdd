// Reads little-endian fields from outside bytes (bundles, image resources) without ever
// passing their end: a read that would is handed to the owner's failure function, which
// throws the owner's error.
#pragma once

#include <cstdint>
#include <span>

#include "base/ByteOrder.h"

namespace kx {

class ByteReader {
 public:
  using Failure = void (*)();  // must throw
  ByteReader(std::span<const std::uint8_t> bytes, Failure fail) : bytes_(bytes), fail_(fail) {}
  std::size_t Remaining() const { return bytes_.size() - pos_; }
  std::span<const std::uint8_t> Take(std::size_t n) {
    if (n > Remaining()) fail_();
    auto part = bytes_.subspan(pos_, n);
    pos_ += n;
    return part;
  }
  std::uint8_t U8() { return Take(1)[0]; }
  std::uint32_t U32() { return le::Load32(Take(4).data()); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  Failure fail_;
};

}  // namespace kx
