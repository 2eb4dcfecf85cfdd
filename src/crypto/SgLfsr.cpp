#include "crypto/SgLfsr.h"

namespace kx {
namespace {

inline std::uint32_t Step(std::uint32_t x, std::uint32_t polynomial) {
  return (x >> 1) ^ ((0u - (x & 1)) & polynomial);
}

}  // namespace

void SG_LFSR::SetState(std::uint32_t a, std::uint32_t b) {
  stateA_ = a & 0x7fffffffu;
  if (stateA_ == 0) stateA_ = 1;
  stateB_ = b != 0 ? b : 1;
}

int SG_LFSR::NextBit() {
  for (;;) {
    const std::uint32_t a = stateA_ & 1, b = stateB_ & 1;
    stateA_ = Step(stateA_, polynomialA_);
    stateB_ = Step(stateB_, polynomialB_);
    if (b) return static_cast<int>(a);
    // A register B that has fallen to zero (a polynomial of 0, or x = 2p + 1 for a polynomial
    // p below 2^31) would never give a 1 again: restart it at 1 as SetState does rather than
    // loop for ever.
    if (stateB_ == 0) stateB_ = 1;
  }
}

std::uint8_t SG_LFSR::NextByte() {
  std::uint32_t byte = 0;
  for (int i = 0; i < 8; ++i) byte = (byte << 1) | static_cast<std::uint32_t>(NextBit());
  return static_cast<std::uint8_t>(byte);
}

void SG_LFSR::Crypt(std::uint8_t* data, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) data[i] ^= NextByte();
}

}  // namespace kx
