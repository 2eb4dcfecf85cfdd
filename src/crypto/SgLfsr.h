// The shrinking generator: two 32-bit Galois LFSRs A and B stepped together; the bit of A is
// kept when the bit of B is 1 and dropped otherwise. Bytes are collected most significant bit
// first and XORed onto the data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

class SG_LFSR {
 public:
  SG_LFSR() = default;
  SG_LFSR(std::uint32_t polynomialA, std::uint32_t polynomialB)
      : polynomialA_(polynomialA), polynomialB_(polynomialB) {}

  void SetPolynomials(std::uint32_t a, std::uint32_t b) {
    polynomialA_ = a;
    polynomialB_ = b;
  }
  // A := a with its top bit cleared, or 1 if that is 0; B := b, or 1 if b is 0.
  void SetState(std::uint32_t a, std::uint32_t b);
  int NextBit();
  std::uint8_t NextByte();
  void Crypt(std::uint8_t* data, std::size_t length);

  std::uint32_t stateA() const { return stateA_; }
  std::uint32_t stateB() const { return stateB_; }

 private:
  std::uint32_t polynomialA_ = 0;
  std::uint32_t stateA_ = 1;
  std::uint32_t polynomialB_ = 0;
  std::uint32_t stateB_ = 1;
};

}  // namespace kx
