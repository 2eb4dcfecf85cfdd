// The portable backend of the binary-field arithmetic: carry-less products from integer
// multiplications, for processors without PCLMULQDQ (and as the reference the fast path is
// tested against).
#pragma once

#include <cstdint>

namespace kx::gf2m {

// Carry-less product of two 32-bit words, from four integer products of operands whose set bits
// are four positions apart: each column sums at most 8 terms, so the carries stay inside the
// three-bit holes, which the final masks drop.
inline std::uint64_t ClmulPortable32(std::uint32_t a, std::uint32_t b) {
  constexpr std::uint64_t m0 = 0x1111111111111111, m1 = m0 << 1, m2 = m0 << 2, m3 = m0 << 3;
  const std::uint64_t a0 = a & m0, a1 = a & m1, a2 = a & m2, a3 = a & m3;
  const std::uint64_t b0 = b & m0, b1 = b & m1, b2 = b & m2, b3 = b & m3;
  const std::uint64_t z0 = (a0 * b0) ^ (a1 * b3) ^ (a2 * b2) ^ (a3 * b1);
  const std::uint64_t z1 = (a0 * b1) ^ (a1 * b0) ^ (a2 * b3) ^ (a3 * b2);
  const std::uint64_t z2 = (a0 * b2) ^ (a1 * b1) ^ (a2 * b0) ^ (a3 * b3);
  const std::uint64_t z3 = (a0 * b3) ^ (a1 * b2) ^ (a2 * b1) ^ (a3 * b0);
  return (z0 & m0) | (z1 & m1) | (z2 & m2) | (z3 & m3);
}

// Spreads the 32 bits of v to the even positions of a 64-bit word (the square of v).
inline std::uint64_t SpreadBits(std::uint32_t v) {
  std::uint64_t x = v;
  x = (x | (x << 16)) & 0x0000FFFF0000FFFF;
  x = (x | (x << 8)) & 0x00FF00FF00FF00FF;
  x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0F;
  x = (x | (x << 2)) & 0x3333333333333333;
  x = (x | (x << 1)) & 0x5555555555555555;
  return x;
}

struct PortableClmul {
  // The 2N-word product c = a * b of two N-word polynomials.
  template <int N>
  static void MulWide(std::uint64_t* c, const std::uint64_t* a, const std::uint64_t* b) {
    for (int i = 0; i < 2 * N; ++i) c[i] = 0;
    for (int i = 0; i < N; ++i) {
      for (int j = 0; j < N; ++j) {
        // 64 x 64 by Karatsuba over 32-bit halves.
        const auto a0 = static_cast<std::uint32_t>(a[i]),
                   a1 = static_cast<std::uint32_t>(a[i] >> 32);
        const auto b0 = static_cast<std::uint32_t>(b[j]),
                   b1 = static_cast<std::uint32_t>(b[j] >> 32);
        const std::uint64_t lo = ClmulPortable32(a0, b0);
        const std::uint64_t hi = ClmulPortable32(a1, b1);
        const std::uint64_t mid = ClmulPortable32(a0 ^ a1, b0 ^ b1) ^ lo ^ hi;
        c[i + j] ^= lo ^ (mid << 32);
        c[i + j + 1] ^= hi ^ (mid >> 32);
      }
    }
  }
  template <int N>
  static void SqrWide(std::uint64_t* c, const std::uint64_t* a) {
    for (int i = 0; i < N; ++i) {
      c[2 * i] = SpreadBits(static_cast<std::uint32_t>(a[i]));
      c[2 * i + 1] = SpreadBits(static_cast<std::uint32_t>(a[i] >> 32));
    }
  }
};

}  // namespace kx::gf2m
