// Two modular powers of 1024-bit moduli at once on AVX-512 IFMA (the two halves of an RSA-2048
// private operation by the CRT). Numbers are in 52-bit limbs inside; the interface takes and
// gives 16 64-bit limbs, least significant first.
//
// Each multiplication is an almost-Montgomery product (result below 2m, R = 2^1040) of the two
// moduli advanced in lockstep, so the latency of one chain fills the gaps of the other. The
// power takes a fixed window of 5 bits over all 1024 exponent bits; the table entry of each
// window is picked by reading every entry and keeping the one whose index matches, so neither a
// branch nor an address depends on the exponent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx::ifma {

inline constexpr std::size_t kLimbs64 = 16;      // 1024 bits
inline constexpr std::size_t kRadixBits = 1040;  // R = 2^1040: twenty 52-bit limbs

// One of the two powers: result = base^exponent mod modulus (result may equal the modulus when
// base is 0 mod modulus: the caller finishes with one conditional subtraction).
struct PowerOperand {
  const std::uint64_t* base;      // below modulus
  const std::uint64_t* exponent;  // any 1024-bit value
  const std::uint64_t* modulus;   // odd
  const std::uint64_t* rr;        // R^2 = 2^(2 kRadixBits) mod modulus
  std::uint64_t* result;
};

// True when the processor and the operating system run AVX-512F, VL and IFMA.
bool Available();

// Both powers; only when Available().
void DualPower1024(const PowerOperand& a, const PowerOperand& b);

// The almost-Montgomery product r = x * y / R mod m for both pairs (tests compare it with
// the generic Montgomery product); inputs below 2m, results below 2m; only when Available().
void DualProduct1024(const std::uint64_t* x1, const std::uint64_t* y1, const std::uint64_t* m1,
                     std::uint64_t* r1, const std::uint64_t* x2, const std::uint64_t* y2,
                     const std::uint64_t* m2, std::uint64_t* r2);

}  // namespace kx::ifma
