// SHA-512 blocks on AVX2 and BMI2: the message schedules of two blocks are computed together
// in 256-bit registers (one block per 128-bit lane, two words per lane and step), with the
// round constants added, and the rounds then run on general registers, rotating with RORX.
// Where the processor has AVX-512 (F and VL), the schedule rotates and combines with its
// instructions. Other processors use the portable block function.
#include "crypto/HashCommon.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define KX_HAVE_SHA512_AVX2 1
#else
#define KX_HAVE_SHA512_AVX2 0
#endif

namespace kx::hash {

#if KX_HAVE_SHA512_AVX2

#define KX_SHA512_TARGET __attribute__((target("avx2,bmi,bmi2")))
#define KX_SHA512_TARGET_512 __attribute__((target("avx2,bmi,bmi2,avx512f,avx512vl")))

namespace {

// CPUID leaf 7 EBX, or 0 when the operating system does not save the YMM registers (OSXSAVE,
// AVX, XCR0 bits 1 and 2); `avx512` is set when it saves the AVX-512 state too (bits 5 to 7).
unsigned Leaf7Features(bool& avx512) {
  avx512 = false;
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
  const bool osxsave = (ecx & (1u << 27)) != 0, avx = (ecx & (1u << 28)) != 0;
  if (!osxsave || !avx) return 0;
  unsigned xcr0Low, xcr0High;
  __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  if ((xcr0Low & 6) != 6 || __get_cpuid_max(0, nullptr) < 7) return 0;
  avx512 = (xcr0Low & 0xE0) == 0xE0;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return ebx;
}

constexpr unsigned kBmi1 = 1u << 3, kAvx2 = 1u << 5, kBmi2 = 1u << 8, kAvx512f = 1u << 16,
                   kAvx512vl = 1u << 31;

}  // namespace

bool Sha512VectorAvailable() {
  static const bool available = [] {
    bool avx512 = false;
    const unsigned need = kBmi1 | kAvx2 | kBmi2;
    return (Leaf7Features(avx512) & need) == need;
  }();
  return available;
}

bool Sha512Avx512Available() {
  static const bool available = [] {
    bool avx512 = false;
    const unsigned need = kBmi1 | kAvx2 | kBmi2 | kAvx512f | kAvx512vl;
    return (Leaf7Features(avx512) & need) == need && avx512;
  }();
  return available;
}

namespace {

// sigma0 and sigma1 of the schedule on four words at once: with AVX2 each rotation takes two
// shifts and an OR; AVX-512 (VL) rotates in one instruction and XORs three values in one.
KX_SHA512_TARGET inline __m256i Rotr(__m256i x, int n) {
  return _mm256_or_si256(_mm256_srli_epi64(x, n), _mm256_slli_epi64(x, 64 - n));
}
KX_SHA512_TARGET inline __m256i SmallSigma0(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(Rotr(x, 1), Rotr(x, 8)), _mm256_srli_epi64(x, 7));
}
KX_SHA512_TARGET inline __m256i SmallSigma1(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(Rotr(x, 19), Rotr(x, 61)), _mm256_srli_epi64(x, 6));
}
KX_SHA512_TARGET_512 inline __m256i SmallSigma0Avx512(__m256i x) {
  return _mm256_ternarylogic_epi64(_mm256_ror_epi64(x, 1), _mm256_ror_epi64(x, 8),
                                   _mm256_srli_epi64(x, 7), 0x96);
}
KX_SHA512_TARGET_512 inline __m256i SmallSigma1Avx512(__m256i x) {
  return _mm256_ternarylogic_epi64(_mm256_ror_epi64(x, 19), _mm256_ror_epi64(x, 61),
                                   _mm256_srli_epi64(x, 6), 0x96);
}

// Fills wk with four words for each step s (0..39): W[2s] + K[2s] and W[2s+1] + K[2s+1] of
// the first block, then the same two of the second block.
//
// x[j] holds W[t-16+2j], W[t-15+2j]; the new pair W[t], W[t+1] needs W[t-2], W[t-1] (x[7]),
// W[t-7], W[t-6] and W[t-15], W[t-14] (straddling two registers) and W[t-16], W[t-15].
#define KX_SHA512_SCHEDULE(SIGMA0, SIGMA1)                                                         \
  const __m256i swap =                                                                             \
      _mm256_broadcastsi128_si256(_mm_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL));     \
  __m256i x[8];                                                                                    \
  for (int j = 0; j < 8; ++j) {                                                                    \
    const __m256i words = _mm256_inserti128_si256(                                                 \
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 16 * j))), \
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + 16 * j)), 1);                    \
    x[j] = _mm256_shuffle_epi8(words, swap);                                                       \
    const __m256i k = _mm256_broadcastsi128_si256(                                                 \
        _mm_load_si128(reinterpret_cast<const __m128i*>(kSha512Constants + 2 * j)));               \
    _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 4 * j), _mm256_add_epi64(x[j], k));         \
  }                                                                                                \
  _Pragma("GCC unroll 8") for (int s = 8; s < 40; ++s) {                                           \
    const __m256i w15 = _mm256_alignr_epi8(x[1], x[0], 8);                                         \
    const __m256i w7 = _mm256_alignr_epi8(x[5], x[4], 8);                                          \
    const __m256i next =                                                                           \
        _mm256_add_epi64(_mm256_add_epi64(x[0], SIGMA0(w15)), _mm256_add_epi64(w7, SIGMA1(x[7]))); \
    for (int j = 0; j < 7; ++j) x[j] = x[j + 1];                                                   \
    x[7] = next;                                                                                   \
    const __m256i k = _mm256_broadcastsi128_si256(                                                 \
        _mm_load_si128(reinterpret_cast<const __m128i*>(kSha512Constants + 2 * s)));               \
    _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 4 * s), _mm256_add_epi64(next, k));         \
  }

KX_SHA512_TARGET void Schedule(const std::uint8_t* first, const std::uint8_t* second,
                               std::uint64_t* wk){KX_SHA512_SCHEDULE(SmallSigma0, SmallSigma1)}

KX_SHA512_TARGET_512
    void ScheduleAvx512(const std::uint8_t* first, const std::uint8_t* second,
                        std::uint64_t* wk){KX_SHA512_SCHEDULE(SmallSigma0Avx512, SmallSigma1Avx512)}
#undef KX_SHA512_SCHEDULE

KX_SHA512_TARGET inline std::uint64_t Ror(std::uint64_t x, int n) {
  return (x >> n) | (x << (64 - n));
}

// Round i on the words of one block: w is the schedule of Schedule offset by the block's lane.
// Maj(a, b, c) = ((a ^ b) & (b ^ c)) ^ b, and this round's a ^ b is the next round's b ^ c.
#define KX_SHA512_AVX2_ROUND(a, b, c, d, e, f, g, h, i, bc, ab)                                  \
  do {                                                                                           \
    const std::uint64_t t1 = h + (Ror(e, 14) ^ Ror(e, 18) ^ Ror(e, 41)) + ((f & e) ^ (g & ~e)) + \
                             w[4 * ((i) / 2) + ((i)&1)];                                         \
    ab = a ^ b;                                                                                  \
    d += t1;                                                                                     \
    h = t1 + (Ror(a, 28) ^ Ror(a, 34) ^ Ror(a, 39)) + ((ab & bc) ^ b);                           \
  } while (0)

#define KX_SHA512_AVX2_EIGHT(i)                                  \
  KX_SHA512_AVX2_ROUND(a, b, c, d, e, f, g, h, (i) + 0, y0, y1); \
  KX_SHA512_AVX2_ROUND(h, a, b, c, d, e, f, g, (i) + 1, y1, y0); \
  KX_SHA512_AVX2_ROUND(g, h, a, b, c, d, e, f, (i) + 2, y0, y1); \
  KX_SHA512_AVX2_ROUND(f, g, h, a, b, c, d, e, (i) + 3, y1, y0); \
  KX_SHA512_AVX2_ROUND(e, f, g, h, a, b, c, d, (i) + 4, y0, y1); \
  KX_SHA512_AVX2_ROUND(d, e, f, g, h, a, b, c, (i) + 5, y1, y0); \
  KX_SHA512_AVX2_ROUND(c, d, e, f, g, h, a, b, (i) + 6, y0, y1); \
  KX_SHA512_AVX2_ROUND(b, c, d, e, f, g, h, a, (i) + 7, y1, y0)

// The 80 rounds are unrolled: every word's address is then a constant offset from w (no
// counter or lane register), which leaves the eight state words more registers.
KX_SHA512_TARGET inline void Rounds(std::uint64_t* state, const std::uint64_t* w) {
  std::uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
  std::uint64_t y0 = b ^ c, y1 = 0;
#pragma GCC unroll 10
  for (int i = 0; i < 80; i += 8) {
    KX_SHA512_AVX2_EIGHT(i);
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

#undef KX_SHA512_AVX2_ROUND
#undef KX_SHA512_AVX2_EIGHT

}  // namespace

KX_SHA512_TARGET void Sha512BlocksAvx2(std::uint64_t* state, const std::uint8_t* data,
                                       std::size_t blocks) {
  alignas(32) std::uint64_t wk[160];
  for (; blocks >= 2; blocks -= 2, data += 256) {
    Schedule(data, data + 128, wk);
    Rounds(state, wk);
    Rounds(state, wk + 2);
  }
  if (blocks != 0) {
    Schedule(data, data, wk);  // the second lane repeats the block and is not used
    Rounds(state, wk);
  }
}

KX_SHA512_TARGET_512 void Sha512BlocksAvx512(std::uint64_t* state, const std::uint8_t* data,
                                             std::size_t blocks) {
  alignas(32) std::uint64_t wk[160];
  for (; blocks >= 2; blocks -= 2, data += 256) {
    ScheduleAvx512(data, data + 128, wk);
    Rounds(state, wk);
    Rounds(state, wk + 2);
  }
  if (blocks != 0) {
    ScheduleAvx512(data, data, wk);
    Rounds(state, wk);
  }
}

#else  // no x86-64

bool Sha512VectorAvailable() { return false; }
bool Sha512Avx512Available() { return false; }
void Sha512BlocksAvx2(std::uint64_t* state, const std::uint8_t* data, std::size_t blocks) {
  Sha512BlocksPortable(state, data, blocks);
}
void Sha512BlocksAvx512(std::uint64_t* state, const std::uint8_t* data, std::size_t blocks) {
  Sha512BlocksPortable(state, data, blocks);
}

#endif

bool UseSha512Vector(bool enable) {
  const bool use = enable && Sha512VectorAvailable();
  if (!use) {
    sha512Blocks = Sha512BlocksPortable;
  } else {
    sha512Blocks = Sha512Avx512Available() ? Sha512BlocksAvx512 : Sha512BlocksAvx2;
  }
  return use;
}

namespace {

// The first call chooses, as for SHA-1 and SHA-256; the pointer is constant-initialised.
void Sha512BlocksFirst(std::uint64_t* state, const std::uint8_t* data, std::size_t blocks) {
  UseSha512Vector(true);
  sha512Blocks(state, data, blocks);
}

}  // namespace

BlockFunction64 sha512Blocks = Sha512BlocksFirst;

}  // namespace kx::hash
