// The dual 1024-bit modular power on AVX-512 IFMA. Available() comes first and is compiled for
// the baseline processor; everything after the target pragma uses the instructions and runs
// only when Available() said so. This file includes no header that defines inline code, so no
// function compiled for the extensions can stand in for one the rest of the program uses.
#include "crypto/RsaIfma.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace kx::ifma {

bool Available() {
#if defined(__x86_64__)
  static const bool available = [] {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    if ((ecx & (1u << 27)) == 0) return false;  // OSXSAVE: xgetbv may be used
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    const bool f = (ebx & (1u << 16)) != 0;
    const bool ifma = (ebx & (1u << 21)) != 0;
    const bool vl = (ebx & (1u << 31)) != 0;
    if (!f || !ifma || !vl) return false;
    // The operating system saves the SSE, AVX, opmask and both upper ZMM states.
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 0xE6u) == 0xE6u;
  }();
  return available;
#else
  return false;
#endif
}

}  // namespace kx::ifma

#if defined(__x86_64__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512vl,avx512ifma"))), \
                             apply_to = function)
#else
#pragma GCC target("avx512f,avx512vl,avx512ifma")
#endif

#include <immintrin.h>

namespace kx::ifma {

namespace {

using V = __m256i;
using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr int kLimbs = 20;   // 52-bit limbs: 1040 bits
constexpr int kVectors = 5;  // of 4 limbs
constexpr int kWindow = 5;
constexpr int kEntries = 1 << kWindow;
constexpr int kBits = 64 * static_cast<int>(kLimbs64);
constexpr u64 kMask = (u64{1} << 52) - 1;
static_assert(52 * kLimbs == kRadixBits && kVectors * 4 == kLimbs);

// A number in 52-bit limbs, least significant first.
struct alignas(32) Num {
  u64 l[kLimbs];
};

struct Modulus {
  Num m;
  u64 k0;  // -m^-1 mod 2^52
};

void To52(Num& out, const u64* in) {
  u128 acc = 0;
  int bits = 0, o = 0;
  for (std::size_t i = 0; i < kLimbs64; ++i) {
    acc |= static_cast<u128>(in[i]) << bits;
    bits += 64;
    while (bits >= 52) {
      out.l[o++] = static_cast<u64>(acc) & kMask;
      acc >>= 52;
      bits -= 52;
    }
  }
  while (o < kLimbs) {
    out.l[o++] = static_cast<u64>(acc) & kMask;
    acc >>= 52;
  }
}

// The low `words` 64-bit words of a normalised number.
void To64(u64* out, std::size_t words, const Num& in) {
  u128 acc = 0;
  int bits = 0;
  std::size_t o = 0;
  for (int i = 0; i < kLimbs && o < words; ++i) {
    acc |= static_cast<u128>(in.l[i]) << bits;
    bits += 52;
    if (bits >= 64) {
      out[o++] = static_cast<u64>(acc);
      acc >>= 64;
      bits -= 64;
    }
  }
  if (o < words) out[o++] = static_cast<u64>(acc);
  while (o < words) out[o++] = 0;
}

void Load(Modulus& mod, const u64* m) {
  To52(mod.m, m);
  // Newton's iteration for m^-1 mod 2^64: each step doubles the correct low bits.
  u64 inv = m[0];  // correct to 3 bits for odd m
  for (int i = 0; i < 5; ++i) inv *= 2 - m[0] * inv;
  mod.k0 = (0 - inv) & kMask;
}

[[gnu::always_inline]] inline V LoadV(const u64* p) {
  return _mm256_load_si256(reinterpret_cast<const V*>(p));
}

// One lane of the product loop for one modulus: the accumulator r (5 vectors) receives
// a * b[i] and y * m, where y makes the lowest limb vanish, and moves one limb down.
struct Lane {
  V r[kVectors];
  V a[kVectors];
  V m[kVectors];
  V k0;

  [[gnu::always_inline]] inline void Start(const Num& x, const Modulus& mod) {
#pragma GCC unroll 5
    for (int j = 0; j < kVectors; ++j) {
      r[j] = _mm256_setzero_si256();
      a[j] = LoadV(x.l + 4 * j);
      m[j] = LoadV(mod.m.l + 4 * j);
    }
    k0 = _mm256_set1_epi64x(static_cast<long long>(mod.k0));
  }

  [[gnu::always_inline]] inline void Step(u64 bi_word) {
    const V bi = _mm256_set1_epi64x(static_cast<long long>(bi_word));
#pragma GCC unroll 5
    for (int j = 0; j < kVectors; ++j) r[j] = _mm256_madd52lo_epu64(r[j], a[j], bi);
    const V t = _mm256_madd52lo_epu64(_mm256_setzero_si256(), r[0], k0);
    const V y = _mm256_broadcastq_epi64(_mm256_castsi256_si128(t));
#pragma GCC unroll 5
    for (int j = 0; j < kVectors; ++j) r[j] = _mm256_madd52lo_epu64(r[j], m[j], y);
    const V carry = _mm256_maskz_srli_epi64(1, r[0], 52);
#pragma GCC unroll 4
    for (int j = 0; j < kVectors - 1; ++j) r[j] = _mm256_alignr_epi64(r[j + 1], r[j], 1);
    r[kVectors - 1] = _mm256_alignr_epi64(_mm256_setzero_si256(), r[kVectors - 1], 1);
    r[0] = _mm256_add_epi64(r[0], carry);
#pragma GCC unroll 5
    for (int j = 0; j < kVectors; ++j) {
      r[j] = _mm256_madd52hi_epu64(r[j], a[j], bi);
      r[j] = _mm256_madd52hi_epu64(r[j], m[j], y);
    }
  }

  // Every limb below 2^52, the carries carried through.
  [[gnu::always_inline]] inline void Finish(Num& out) {
    const V mask = _mm256_set1_epi64x(static_cast<long long>(kMask));
    // Each limb is below 2^60: one pass leaves carries of at most 1.
    V c[kVectors];
#pragma GCC unroll 5
    for (int j = 0; j < kVectors; ++j) {
      c[j] = _mm256_srli_epi64(r[j], 52);
      r[j] = _mm256_and_si256(r[j], mask);
    }
    r[0] = _mm256_add_epi64(r[0], _mm256_alignr_epi64(c[0], _mm256_setzero_si256(), 3));
#pragma GCC unroll 4
    for (int j = 1; j < kVectors; ++j) {
      r[j] = _mm256_add_epi64(r[j], _mm256_alignr_epi64(c[j], c[j - 1], 3));
    }
    // The carries of 1 ripple through the limbs that are all ones: limb i takes a carry when
    // limb i - 1 overflows, or is all ones and takes one itself (carry lookahead on bit masks).
    unsigned generate = 0, propagate = 0;
#pragma GCC unroll 5
    for (int j = 0; j < kVectors; ++j) {
      generate |= static_cast<unsigned>(_mm256_cmpgt_epu64_mask(r[j], mask)) << (4 * j);
      propagate |= static_cast<unsigned>(_mm256_cmpeq_epu64_mask(r[j], mask)) << (4 * j);
    }
    const unsigned carries = ((generate << 1) + propagate) ^ propagate;
    const V one = _mm256_set1_epi64x(1);
#pragma GCC unroll 5
    for (int j = 0; j < kVectors; ++j) {
      const __mmask8 k = static_cast<__mmask8>((carries >> (4 * j)) & 0xF);
      r[j] = _mm256_and_si256(_mm256_mask_add_epi64(r[j], k, r[j], one), mask);
      _mm256_store_si256(reinterpret_cast<V*>(out.l + 4 * j), r[j]);
    }
  }
};

// r1 = a1 b1 / R mod m1 and r2 = a2 b2 / R mod m2, almost reduced (below 2m for inputs below
// 2m, since 4m < R = 2^1040). The two lanes advance together. r may alias a or b.
[[gnu::noinline]] void Product2(Num& r1, const Num& a1, const Num& b1, const Modulus& m1, Num& r2,
                                const Num& a2, const Num& b2, const Modulus& m2) {
  Lane x, y;
  x.Start(a1, m1);
  y.Start(a2, m2);
  for (int i = 0; i < kLimbs; ++i) {
    x.Step(b1.l[i]);
    y.Step(b2.l[i]);
  }
  x.Finish(r1);
  y.Finish(r2);
}

// out = table[index], reading every entry: the index chooses a mask, never an address.
[[gnu::always_inline]] inline void Select(Num& out, const Num* table, u64 index) {
  const V want = _mm256_set1_epi64x(static_cast<long long>(index));
  V r[kVectors];
#pragma GCC unroll 5
  for (int j = 0; j < kVectors; ++j) r[j] = _mm256_setzero_si256();
  for (int k = 0; k < kEntries; ++k) {
    const __mmask8 hit = _mm256_cmpeq_epi64_mask(_mm256_set1_epi64x(k), want);
#pragma GCC unroll 5
    for (int j = 0; j < kVectors; ++j) {
      r[j] = _mm256_mask_mov_epi64(r[j], hit, LoadV(table[k].l + 4 * j));
    }
  }
#pragma GCC unroll 5
  for (int j = 0; j < kVectors; ++j) _mm256_store_si256(reinterpret_cast<V*>(out.l + 4 * j), r[j]);
}

// The `width` exponent bits from bit `low` up.
u64 Window(const u64* e, int low, int width) {
  const int word = low / 64, offset = low % 64;
  u64 v = e[word] >> offset;
  if (offset + width > 64 && word + 1 < static_cast<int>(kLimbs64))
    v |= e[word + 1] << (64 - offset);
  return v & ((u64{1} << width) - 1);
}

}  // namespace

void DualProduct1024(const u64* x1, const u64* y1, const u64* m1, u64* r1, const u64* x2,
                     const u64* y2, const u64* m2, u64* r2) {
  Modulus mod[2];
  Load(mod[0], m1);
  Load(mod[1], m2);
  Num a[2], b[2], r[2];
  To52(a[0], x1);
  To52(b[0], y1);
  To52(a[1], x2);
  To52(b[1], y2);
  Product2(r[0], a[0], b[0], mod[0], r[1], a[1], b[1], mod[1]);
  To64(r1, kLimbs64 + 1, r[0]);
  To64(r2, kLimbs64 + 1, r[1]);
}

void DualPower1024(const PowerOperand& first, const PowerOperand& second) {
  const PowerOperand* op[2] = {&first, &second};
  Modulus mod[2];
  Num table[2][kEntries];
  Num x[2], acc[2], entry[2], one{};
  one.l[0] = 1;
  for (int s = 0; s < 2; ++s) {
    Load(mod[s], op[s]->modulus);
    To52(x[s], op[s]->base);
    To52(acc[s], op[s]->rr);
  }
  // table[k] = base^k R mod m: R from R^2, base R from base and R^2, then one product each.
  Product2(table[0][0], acc[0], one, mod[0], table[1][0], acc[1], one, mod[1]);
  Product2(table[0][1], x[0], acc[0], mod[0], table[1][1], x[1], acc[1], mod[1]);
  for (int k = 2; k < kEntries; ++k) {
    Product2(table[0][k], table[0][k - 1], table[0][1], mod[0], table[1][k], table[1][k - 1],
             table[1][1], mod[1]);
  }

  // The top window takes the bits left over above the whole windows.
  constexpr int kTop = kBits % kWindow == 0 ? kWindow : kBits % kWindow;
  int low = kBits - kTop;
  for (int s = 0; s < 2; ++s) Select(acc[s], table[s], Window(op[s]->exponent, low, kTop));
  while (low > 0) {
    low -= kWindow;
    for (int i = 0; i < kWindow; ++i)
      Product2(acc[0], acc[0], acc[0], mod[0], acc[1], acc[1], acc[1], mod[1]);
    for (int s = 0; s < 2; ++s) Select(entry[s], table[s], Window(op[s]->exponent, low, kWindow));
    Product2(acc[0], acc[0], entry[0], mod[0], acc[1], acc[1], entry[1], mod[1]);
  }
  // Out of the Montgomery form: below m + 1, so at most m itself.
  Product2(acc[0], acc[0], one, mod[0], acc[1], acc[1], one, mod[1]);
  for (int s = 0; s < 2; ++s) To64(op[s]->result, kLimbs64, acc[s]);
}

}  // namespace kx::ifma

#if defined(__clang__)
#pragma clang attribute pop
#endif

#else  // not x86-64: Available() is false and nothing else is called.

namespace kx::ifma {
void DualProduct1024(const std::uint64_t*, const std::uint64_t*, const std::uint64_t*,
                     std::uint64_t*, const std::uint64_t*, const std::uint64_t*,
                     const std::uint64_t*, std::uint64_t*) {}
void DualPower1024(const PowerOperand&, const PowerOperand&) {}
}  // namespace kx::ifma

#endif
