// The PCLMULQDQ backend of the binary-field arithmetic. Include only from a source file that
// is compiled for the instruction (`#pragma GCC target("pclmul,sse4.1")` before the includes)
// and call only when HasPclmul() says the processor has it.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace kx::gf2m {

struct PclmulClmul {
  template <int N>
  static void MulWide(std::uint64_t* c, const std::uint64_t* a, const std::uint64_t* b) {
    __m128i av[N], bv[N], acc[2 * N - 1];
    for (int i = 0; i < N; ++i) {
      av[i] = _mm_cvtsi64_si128(static_cast<long long>(a[i]));
      bv[i] = _mm_cvtsi64_si128(static_cast<long long>(b[i]));
    }
    for (int k = 0; k < 2 * N - 1; ++k) acc[k] = _mm_setzero_si128();
    for (int i = 0; i < N; ++i) {
      for (int j = 0; j < N; ++j) {
        acc[i + j] = _mm_xor_si128(acc[i + j], _mm_clmulepi64_si128(av[i], bv[j], 0x00));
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
