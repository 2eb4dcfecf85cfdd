// Constant-time inverse modulo an odd m of up to N 64-bit limbs by Bernstein-Yang division
// steps. f = m and g = a shrink under batches of 62 steps: each batch runs the steps on the low
// words only, collecting a 2x2 matrix T with 2^62 (f', g') = T (f, g), then applies T to the
// full f and g and to d and e, kept so that f = d a and g = e a modulo m (the exact division by
// 2^62 made possible by adding a multiple of m). The number of batches is fixed by the bit
// length of m alone, (49 d + 57) / 17 steps for d bits being enough for g to reach 0 and f +-1,
// so every input takes the same steps; no branch or address depends on a or on the values met.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/BigNumberLimbs.h"

namespace kx {

template <std::size_t N>
class DivstepInverse {
 public:
  using Limb = limbs::Limb;
  using Words = std::array<Limb, N>;

  // m odd, at least 3, N limbs least significant first.
  explicit DivstepInverse(const Words& m) : m_(ToSigned(m)), mInv_(limbs::NegInverse(m[0])) {
    std::size_t bits = 64 * N;
    while (bits > 1 && ((m[(bits - 1) / 64] >> ((bits - 1) % 64)) & 1) == 0) --bits;
    // One bit of margin over the length of m, at least the 46 bits the bound's formula wants.
    const std::size_t d = std::max<std::size_t>(bits + 1, 46);
    batches_ = ((49 * d + 57) / 17 + kBatch - 1) / kBatch;
  }

  // r = a^-1 mod m for a below m; 0 for 0. r may alias a.
  void Invert(Words& r, const Words& a) const {
    Signed f = m_, g = ToSigned(a), d{}, e{};
    e[0] = 1;
    std::int64_t delta = 1;
    for (std::size_t b = 0; b < batches_; ++b) {
      Matrix t;
      delta = Steps(delta, static_cast<Limb>(f[0]) | static_cast<Limb>(f[1]) << kBits,
                    static_cast<Limb>(g[0]) | static_cast<Limb>(g[1]) << kBits, t);
      UpdateFg(f, g, t);
      UpdateDe(d, e, t);
    }
    // f is +-1 now (or m when a is 0, with d still 0): the inverse is d f.
    const Limb negative = static_cast<Limb>(f[kL - 1] >> 63);
    Signed neg{};
    AddMasked(neg, d, ~Limb{0}, true);
    Select(d, neg, negative);
    AddMasked(d, m_, static_cast<Limb>(d[kL - 1] >> 63), false);
    r = FromSigned(d);
  }

 private:
  static constexpr unsigned kBits = 62;
  static constexpr unsigned kBatch = 62;
  static constexpr Limb kMask = (Limb{1} << kBits) - 1;
  // Limbs of 62 bits, the top one signed, holding any value of magnitude below 2^(64N + 1).
  static constexpr std::size_t kL = (64 * N + 1 + kBits - 1) / kBits;
  using Signed = std::array<std::int64_t, kL>;
  using Wide = __int128;

  struct Matrix {
    std::int64_t u, v, q, r;
  };

  static Signed ToSigned(const Words& w) {
    Signed s{};
    for (std::size_t i = 0; i < kL; ++i) {
      const std::size_t bit = kBits * i, word = bit / 64, shift = bit % 64;
      if (word >= N) break;
      Limb v = w[word] >> shift;
      if (shift > 64 - kBits && word + 1 < N) v |= w[word + 1] << (64 - shift);
      s[i] = static_cast<std::int64_t>(v & kMask);
    }
    return s;
  }
  // s in [0, 2^(64N)) to words.
  static Words FromSigned(const Signed& s) {
    Words w{};
    for (std::size_t i = 0; i < kL; ++i) {
      const std::size_t bit = kBits * i, word = bit / 64, shift = bit % 64;
      const Limb v = static_cast<Limb>(s[i]);
      if (word < N) w[word] |= v << shift;
      if (shift > 64 - kBits && word + 1 < N) w[word + 1] |= v >> (64 - shift);
    }
    return w;
  }

  // 62 division steps on the low words of f (odd) and g. Each step: when delta > 0 and g is
  // odd, (f, g) becomes (g, (g - f) / 2) and delta 1 - delta; else g odd adds f, g halves and
  // delta grows by 1. Here zeta = -delta, and the subtraction comes first (f negated when
  // delta > 0, added when g is odd), then f takes g + (g - f) back on a swap. The matrix doubles
  // the row of f instead of halving g, so that 2^62 (f', g') = t (f, g).
  static std::int64_t Steps(std::int64_t delta, Limb f, Limb g, Matrix& t) {
    Limb u = 1, v = 0, q = 0, r = 1;
    Limb zeta = Limb{0} - static_cast<Limb>(delta);
    for (unsigned i = 0; i < kBatch; ++i) {
      Limb c1 = static_cast<Limb>(static_cast<std::int64_t>(zeta) >> 63);  // delta > 0
      const Limb c2 = Limb{0} - (g & 1);                                   // g odd
      g += ((f ^ c1) - c1) & c2;
      q += ((u ^ c1) - c1) & c2;
      r += ((v ^ c1) - c1) & c2;
      c1 &= c2;  // the swap
      zeta = (zeta ^ c1) - 1 - c1;
      f += g & c1;
      u += q & c1;
      v += r & c1;
      g >>= 1;
      u <<= 1;
      v <<= 1;
    }
    t = {static_cast<std::int64_t>(u), static_cast<std::int64_t>(v), static_cast<std::int64_t>(q),
         static_cast<std::int64_t>(r)};
    return -static_cast<std::int64_t>(zeta);
  }

  // (f, g) = t (f, g) / 2^62, exact.
  static void UpdateFg(Signed& f, Signed& g, const Matrix& t) {
    Wide cf = static_cast<Wide>(t.u) * f[0] + static_cast<Wide>(t.v) * g[0];
    Wide cg = static_cast<Wide>(t.q) * f[0] + static_cast<Wide>(t.r) * g[0];
    cf >>= kBits;
    cg >>= kBits;
#pragma GCC unroll 16
    for (std::size_t i = 1; i < kL; ++i) {
      cf += static_cast<Wide>(t.u) * f[i] + static_cast<Wide>(t.v) * g[i];
      cg += static_cast<Wide>(t.q) * f[i] + static_cast<Wide>(t.r) * g[i];
      f[i - 1] = static_cast<std::int64_t>(static_cast<Limb>(cf) & kMask);
      g[i - 1] = static_cast<std::int64_t>(static_cast<Limb>(cg) & kMask);
      cf >>= kBits;
      cg >>= kBits;
    }
    f[kL - 1] = static_cast<std::int64_t>(cf);
    g[kL - 1] = static_cast<std::int64_t>(cg);
  }

  // (d, e) = t (d, e) / 2^62 mod m, with d and e in [0, m) before and after: the multiple of m
  // added clears the low 62 bits and leaves a value in (-m, 2m), brought back with masks.
  void UpdateDe(Signed& d, Signed& e, const Matrix& t) const {
    Wide cd = static_cast<Wide>(t.u) * d[0] + static_cast<Wide>(t.v) * e[0];
    Wide ce = static_cast<Wide>(t.q) * d[0] + static_cast<Wide>(t.r) * e[0];
    const auto kd = static_cast<std::int64_t>((static_cast<Limb>(cd) * mInv_) & kMask);
    const auto ke = static_cast<std::int64_t>((static_cast<Limb>(ce) * mInv_) & kMask);
    cd += static_cast<Wide>(kd) * m_[0];
    ce += static_cast<Wide>(ke) * m_[0];
    cd >>= kBits;
    ce >>= kBits;
#pragma GCC unroll 16
    for (std::size_t i = 1; i < kL; ++i) {
      cd += static_cast<Wide>(t.u) * d[i] + static_cast<Wide>(t.v) * e[i] +
            static_cast<Wide>(kd) * m_[i];
      ce += static_cast<Wide>(t.q) * d[i] + static_cast<Wide>(t.r) * e[i] +
            static_cast<Wide>(ke) * m_[i];
      d[i - 1] = static_cast<std::int64_t>(static_cast<Limb>(cd) & kMask);
      e[i - 1] = static_cast<std::int64_t>(static_cast<Limb>(ce) & kMask);
      cd >>= kBits;
      ce >>= kBits;
    }
    d[kL - 1] = static_cast<std::int64_t>(cd);
    e[kL - 1] = static_cast<std::int64_t>(ce);
    Normalize(d);
    Normalize(e);
  }

  // x in (-m, 2m) to [0, m).
  void Normalize(Signed& x) const {
    AddMasked(x, m_, static_cast<Limb>(x[kL - 1] >> 63), false);
    AddMasked(x, m_, ~Limb{0}, true);
    AddMasked(x, m_, static_cast<Limb>(x[kL - 1] >> 63), false);
  }

  // x = x + (y & mask), or x - (y & mask) when `subtract`; the limbs carried back to 62 bits.
  static void AddMasked(Signed& x, const Signed& y, Limb mask, bool subtract) {
    std::int64_t c = 0;
#pragma GCC unroll 16
    for (std::size_t i = 0; i < kL; ++i) {
      const auto yi = static_cast<std::int64_t>(static_cast<Limb>(y[i]) & mask);
      c += subtract ? x[i] - yi : x[i] + yi;
      if (i + 1 < kL) {
        x[i] = static_cast<std::int64_t>(static_cast<Limb>(c) & kMask);
        c >>= kBits;
      } else {
        x[i] = c;
      }
    }
  }
  static void Select(Signed& x, const Signed& y, Limb mask) {
    for (std::size_t i = 0; i < kL; ++i)
      x[i] = static_cast<std::int64_t>((static_cast<Limb>(y[i]) & mask) |
                                       (static_cast<Limb>(x[i]) & ~mask));
  }

  Signed m_;
  Limb mInv_;  // -1/m mod 2^64
  std::size_t batches_ = 0;
};

}  // namespace kx
