// The PCLMULQDQ backend of the binary-field arithmetic. Include only from a source file that
// is compiled for the instruction (the target pragma of Gf2mPclmul.cpp before the includes)
// and call only when HasPclmul() says the processor has it.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace kx::gf2m {

struct PclmulClmul {
  // Karatsuba: 6 products for 3 words, 9 for 4 (two levels of halves); schoolbook otherwise.
  template <int N>
  static void MulWide(std::uint64_t* c, const std::uint64_t* a, const std::uint64_t* b) {
    __m128i acc[2 * N - 1];
    if constexpr (N == 3) {
      const __m128i a0 = Load(a[0]), a1 = Load(a[1]), a2 = Load(a[2]);
      const __m128i b0 = Load(b[0]), b1 = Load(b[1]), b2 = Load(b[2]);
      const __m128i p00 = Mul(a0, b0), p11 = Mul(a1, b1), p22 = Mul(a2, b2);
      const __m128i p01 = Mul(Xor(a0, a1), Xor(b0, b1));
      const __m128i p02 = Mul(Xor(a0, a2), Xor(b0, b2));
      const __m128i p12 = Mul(Xor(a1, a2), Xor(b1, b2));
      acc[0] = p00;
      acc[1] = Xor(Xor(p01, p00), p11);
      acc[2] = Xor(Xor(p02, p00), Xor(p22, p11));
      acc[3] = Xor(Xor(p12, p11), p22);
      acc[4] = p22;
    } else if constexpr (N == 4) {
      __m128i l[3], h[3], m[3];
      Karatsuba2(l, a[0], a[1], b[0], b[1]);
      Karatsuba2(h, a[2], a[3], b[2], b[3]);
      Karatsuba2(m, a[0] ^ a[2], a[1] ^ a[3], b[0] ^ b[2], b[1] ^ b[3]);
      for (int k = 0; k < 3; ++k) m[k] = Xor(m[k], Xor(l[k], h[k]));
      acc[0] = l[0];
      acc[1] = l[1];
      acc[2] = Xor(l[2], m[0]);
      acc[3] = m[1];
      acc[4] = Xor(m[2], h[0]);
      acc[5] = h[1];
      acc[6] = h[2];
    } else {
      for (int k = 0; k < 2 * N - 1; ++k) acc[k] = _mm_setzero_si128();
      for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) acc[i + j] = Xor(acc[i + j], Mul(Load(a[i]), Load(b[j])));
      }
    }
    Combine<N>(c, acc);
  }

  template <int N>
  static void SqrWide(std::uint64_t* c, const std::uint64_t* a) {
    for (int i = 0; i < N; ++i) {
      const __m128i v = _mm_cvtsi64_si128(static_cast<long long>(a[i]));
      const __m128i s = _mm_clmulepi64_si128(v, v, 0x00);
      c[2 * i] = static_cast<std::uint64_t>(_mm_cvtsi128_si64(s));
      c[2 * i + 1] = static_cast<std::uint64_t>(_mm_extract_epi64(s, 1));
    }
  }

 private:
  static __m128i Load(std::uint64_t v) { return _mm_cvtsi64_si128(static_cast<long long>(v)); }
  static __m128i Mul(__m128i a, __m128i b) { return _mm_clmulepi64_si128(a, b, 0x00); }
  static __m128i Xor(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
  // The 2 x 2-word product as three 128-bit sums at word offsets 0, 1, 2.
  static void Karatsuba2(__m128i* r, std::uint64_t a0, std::uint64_t a1, std::uint64_t b0,
                         std::uint64_t b1) {
    r[0] = Mul(Load(a0), Load(b0));
    r[2] = Mul(Load(a1), Load(b1));
    r[1] = Xor(Mul(Load(a0 ^ a1), Load(b0 ^ b1)), Xor(r[0], r[2]));
  }

  // acc[k] is the 128-bit sum of the products at word offset k; c receives the 2N words.
  template <int N>
  static void Combine(std::uint64_t* c, const __m128i* acc) {
    std::uint64_t carry = 0;
    for (int k = 0; k < 2 * N - 1; ++k) {
      c[k] = carry ^ static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc[k]));
      carry = static_cast<std::uint64_t>(_mm_extract_epi64(acc[k], 1));
    }
    c[2 * N - 1] = carry;
  }
};

}  // namespace kx::gf2m
