#include "crypto/Montgomery.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstring>
#include <utility>

#include "crypto/MontgomeryMulx.h"

namespace kx {

using limbs::Limb;

namespace {

// The sizes with a straight-line product (MontgomeryProduct below), and those on the BMI2/ADX
// rows. Measured on AMD Zen 4: the straight-line forms beat the rows, the rows beat the loops
// from 12 limbs up (by 5 to 10 %), and the rows' reduction beats the portable one from 8 limbs
// up. Measured on an Intel Xeon (AVX-512 generation): the rows beat the straight-line form at
// 32 limbs too (an RSA-2048 public operation takes 15 % less time), so Intel processors take
// the rows there.
bool HasStraightLine(std::size_t n) { return n == 8 || n == 16 || n == 32; }

// True on a processor whose CPUID vendor is "GenuineIntel" (read once).
bool IntelProcessor() {
#if defined(__x86_64__)
  static const bool intel = [] {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return false;
    return ebx == 0x756e6547 && edx == 0x49656e69 && ecx == 0x6c65746e;  // Genu ineI ntel
  }();
  return intel;
#else
  return false;
#endif
}

bool UsesMulxProducts(std::size_t n) {
  if (n < 12 || !mulx::Available()) return false;
  return !HasStraightLine(n) || (n == 32 && IntelProcessor());
}

}  // namespace

MontgomeryContext::MontgomeryContext(const Limb* m, std::size_t n)
    : n_(n),
      minv_(limbs::NegInverse(m[0])),
      m_(m, m + n),
      rr_(n),
      one_(n),
      t_(2 * n),
      mulx_products_(UsesMulxProducts(n)),
      mulx_reduction_(n >= 8 && mulx::Available()) {
  // R^2 mod m and R mod m by one division each (the second has a quotient of two limbs).
  std::vector<Limb> big(2 * n + 1, 0);
  big[2 * n] = 1;
  if (n == 1) {
    rr_[0] = limbs::DivRem1(nullptr, big.data(), big.size(), m[0]);
    one_[0] = limbs::DivRem1(nullptr, big.data() + n, n + 1, m[0]);
  } else {
    limbs::DivRem(nullptr, rr_.data(), big.data(), big.size(), m, n);
    limbs::DivRem(nullptr, one_.data(), big.data() + n, n + 1, m, n);
  }
}

namespace {

using limbs::DoubleLimb;

// A three-limb column accumulator (acc + c2 * 2^128) for product scanning.
struct Column {
  DoubleLimb acc = 0;
  Limb c2 = 0;

  [[gnu::always_inline]] inline void Add(Limb x, Limb y) {
    const DoubleLimb p = static_cast<DoubleLimb>(x) * y;
    acc += p;
    c2 += acc < p;
  }
  inline void Add(const Column& other) {
    acc += other.acc;
    c2 += other.c2 + (acc < other.acc);
  }
  inline void Double() {
    c2 = (c2 << 1) | static_cast<Limb>(acc >> 127);
    acc <<= 1;
  }
  // Emits the low limb and moves the column one limb down.
  inline Limb Shift() {
    const Limb low = static_cast<Limb>(acc);
    acc = (acc >> 64) | (static_cast<DoubleLimb>(c2) << 64);
    c2 = 0;
    return low;
  }
};

// Montgomery product by finely integrated product scanning: column k of a*b and of q*m are
// summed together; the low n columns fix the quotient limbs q and vanish, the high n columns
// are the result, brought below m by one conditional subtraction. q receives the n quotient
// limbs.
// `square` selects the squaring of a, each cross product computed once and doubled.
template <bool square>
inline void MontgomeryColumns(Limb* r, const Limb* a, const Limb* b, const Limb* m, std::size_t n,
                              Limb minv, Limb* q) {
  Column col;
  for (std::size_t k = 0; k < 2 * n - 1; ++k) {
    const std::size_t lo = k < n ? 0 : k - n + 1;
    const std::size_t hi = k < n ? k : n - 1;  // j runs over lo..hi with k - j in range
    if constexpr (square) {
      Column cross;
      std::size_t j = lo;
#pragma GCC unroll 4
      for (; j < k - j; ++j) cross.Add(a[j], a[k - j]);
      cross.Double();
      if (j == k - j) cross.Add(a[j], a[j]);
      col.Add(cross);
    } else {
#pragma GCC unroll 4
      for (std::size_t j = lo; j <= hi; ++j) col.Add(a[j], b[k - j]);
    }
    if (k < n) {
#pragma GCC unroll 4
      for (std::size_t j = 0; j < k; ++j) col.Add(q[j], m[k - j]);
      q[k] = static_cast<Limb>(col.acc) * minv;
      col.Add(q[k], m[0]);
      col.Shift();
    } else {
#pragma GCC unroll 4
      for (std::size_t j = k - n + 1; j < n; ++j) col.Add(q[j], m[k - j]);
      r[k - n] = col.Shift();
    }
  }
  r[n - 1] = col.Shift();
  const Limb top = col.Shift();
  // The result is below 2m: one conditional subtraction.
  if (top || limbs::Compare(r, m, n) >= 0) limbs::SubN(r, r, m, n);
}

// The same columns for a size fixed at compile time, generated straight-line: every loop bound
// is a constant, so the product is one unrolled run of multiply-accumulates.
template <std::size_t kFirst, typename F, std::size_t... J>
[[gnu::always_inline]] inline void Repeat(F&& f, std::index_sequence<J...>) {
  (f(kFirst + J), ...);
}
template <std::size_t kFirst, std::size_t kCount, typename F>
[[gnu::always_inline]] inline void Repeat(F&& f) {
  Repeat<kFirst>(f, std::make_index_sequence<kCount>{});
}

template <bool square, std::size_t n, std::size_t k>
[[gnu::always_inline]] inline void FixedColumn(Column& col, Limb* r, const Limb* a, const Limb* b,
                                               const Limb* m, Limb minv, Limb* q) {
  constexpr std::size_t lo = k < n ? 0 : k - n + 1;
  constexpr std::size_t hi = k < n ? k : n - 1;
  if constexpr (square) {
    Column cross;
    Repeat<lo, (k + 1) / 2 - lo>([&](std::size_t j)
                                     __attribute__((always_inline)) { cross.Add(a[j], a[k - j]); });
    cross.Double();
    if constexpr (k % 2 == 0) cross.Add(a[k / 2], a[k / 2]);
    col.Add(cross);
  } else {
    Repeat<lo, hi - lo + 1>([&](std::size_t j)
                                __attribute__((always_inline)) { col.Add(a[j], b[k - j]); });
  }
  if constexpr (k < n) {
    Repeat<0, k>([&](std::size_t j) __attribute__((always_inline)) { col.Add(q[j], m[k - j]); });
    q[k] = static_cast<Limb>(col.acc) * minv;
    col.Add(q[k], m[0]);
    col.Shift();
  } else {
    Repeat<k - n + 1, 2 * n - 1 - k>([&](std::size_t j) __attribute__((always_inline)) {
      col.Add(q[j], m[k - j]);
    });
    r[k - n] = col.Shift();
  }
}

template <bool square, std::size_t n, std::size_t... k>
inline void FixedColumns(Limb* r, const Limb* a, const Limb* b, const Limb* m, Limb minv, Limb* q,
                         std::index_sequence<k...>) {
  Column col;
  (FixedColumn<square, n, k>(col, r, a, b, m, minv, q), ...);
  r[n - 1] = col.Shift();
  const Limb top = col.Shift();
  if (top || limbs::Compare(r, m, n) >= 0) limbs::SubN(r, r, m, n);
}

template <bool square>
void MontgomeryProduct(Limb* r, const Limb* a, const Limb* b, const Limb* m, std::size_t n,
                       Limb minv, Limb* t) {
  Limb* out = t + n;
#if defined(__OPTIMIZE__)
  // Unoptimised builds (debug, sanitizers) take the loops: the straight-line forms would only
  // make them slow to compile.
  switch (n) {  // the sizes of HasStraightLine
    case 8:
      FixedColumns<square, 8>(out, a, b, m, minv, t, std::make_index_sequence<15>{});
      break;
    case 16:
      FixedColumns<square, 16>(out, a, b, m, minv, t, std::make_index_sequence<31>{});
      break;
    case 32:
      FixedColumns<square, 32>(out, a, b, m, minv, t, std::make_index_sequence<63>{});
      break;
    default:
      MontgomeryColumns<square>(out, a, b, m, n, minv, t);
      break;
  }
#else
  MontgomeryColumns<square>(out, a, b, m, n, minv, t);
#endif
  std::memcpy(r, out, n * sizeof(Limb));
}

}  // namespace

void MontgomeryContext::Mul(Limb* r, const Limb* a, const Limb* b) {
  if (mulx_products_) return mulx::Mul(r, a, b, m_.data(), n_, minv_, t_.data());
  MontgomeryProduct<false>(r, a, b, m_.data(), n_, minv_, t_.data());
}

void MontgomeryContext::Sqr(Limb* r, const Limb* a) {
  if (mulx_products_) return mulx::Sqr(r, a, m_.data(), n_, minv_, t_.data());
  MontgomeryProduct<true>(r, a, a, m_.data(), n_, minv_, t_.data());
}

void MontgomeryContext::ToMont(Limb* r, const Limb* a) { Mul(r, a, rr_.data()); }

void MontgomeryContext::FromMont(Limb* r, const Limb* a) {
  std::memcpy(t_.data(), a, n_ * sizeof(Limb));
  std::memset(t_.data() + n_, 0, n_ * sizeof(Limb));
  if (mulx_reduction_) return mulx::Redc(r, t_.data(), m_.data(), n_, minv_);
  limbs::Redc(r, t_.data(), m_.data(), n_, minv_);
}

void MontgomeryContext::One(Limb* r) const { std::memcpy(r, one_.data(), n_ * sizeof(Limb)); }

unsigned PowerWindowBits(std::size_t bits) {
  if (bits > 671) return 6;
  if (bits > 239) return 5;
  if (bits > 79) return 4;
  if (bits > 23) return 3;
  return bits > 6 ? 2 : 1;
}

void MontgomeryPower(Limb* r, const Limb* base, const Limb* e, std::size_t en,
                     MontgomeryContext& ctx) {
  const std::size_t n = ctx.size();
  while (en > 0 && e[en - 1] == 0) --en;
  if (en == 0) {
    ctx.One(r);
    ctx.FromMont(r, r);
    return;
  }
  const std::size_t bits = 64 * en - limbs::CountLeadingZeros(e[en - 1]);
  auto bit = [&](std::size_t i) { return (e[i / 64] >> (i % 64)) & 1; };

  // The sliding windows, scanned first for the largest odd power they use.
  const unsigned w = PowerWindowBits(bits);
  auto window = [&](std::size_t i, std::size_t& low) {
    low = i > w ? i - w : 0;
    while (!bit(low)) ++low;
    Limb value = 0;
    for (std::size_t j = i; j-- > low;) value = (value << 1) | bit(j);
    return value;
  };
  std::size_t entries = 1;
  for (std::size_t i = bits; i > 0;) {
    if (!bit(i - 1)) {
      --i;
      continue;
    }
    std::size_t low;
    entries = std::max<std::size_t>(entries, (window(i, low) >> 1) + 1);
    i = low;
  }

  // Odd powers base^1, base^3, ... up to that one, in the Montgomery domain.
  std::vector<Limb> table(entries * n);
  std::vector<Limb> acc(n);
  ctx.ToMont(table.data(), base);
  if (entries > 1) {
    ctx.Sqr(acc.data(), table.data());
    for (std::size_t k = 1; k < entries; ++k) {
      ctx.Mul(table.data() + k * n, table.data() + (k - 1) * n, acc.data());
    }
  }

  bool started = false;
  std::size_t i = bits;  // bits above i have been consumed
  while (i > 0) {
    if (!bit(i - 1)) {
      ctx.Sqr(acc.data(), acc.data());  // a zero bit never comes first: the top bit is set
      --i;
      continue;
    }
    // The window: from bit i-1 down to the lowest set bit within w bits.
    std::size_t low;
    const Limb value = window(i, low);
    const Limb* entry = table.data() + (value >> 1) * n;
    if (started) {
      for (std::size_t j = low; j < i; ++j) ctx.Sqr(acc.data(), acc.data());
      ctx.Mul(acc.data(), acc.data(), entry);
    } else {
      std::memcpy(acc.data(), entry, n * sizeof(Limb));
      started = true;
    }
    i = low;
  }
  ctx.FromMont(r, acc.data());
}

}  // namespace kx
