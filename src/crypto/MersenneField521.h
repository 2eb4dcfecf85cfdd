// Arithmetic modulo the Mersenne prime p = 2^521 - 1 on nine 58-bit limbs (the last of 57 bits),
// with the interface of PrimeField. Since 2^521 = 1 mod p, reduction is a shift and an add: the
// product's columns at 2^(58*9) and above fold back onto the low columns doubled (2^522 = 2).
// Elements are kept partly reduced (every limb below 2^59, the top one below 2^58); IsZero,
// Equal and ToBig work on the canonical value. Mul and Sqr also take the limbs below 2^61 that
// AddLoose and SubLoose leave (their carries skipped), and only they may take them. Every operation
// takes the same steps for every value; powers take a public exponent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/BigNumber.h"
#include "crypto/BigNumberLimbs.h"
#include "crypto/DivstepInverse.h"
#include "crypto/PrimeField.h"

namespace kx {

class MersenneField521 {
 public:
  using Limb = limbs::Limb;
  using DoubleLimb = limbs::DoubleLimb;
  static constexpr std::size_t kLimbs = 9;
  static constexpr unsigned kRadix = 58;
  using Fe = std::array<Limb, kLimbs>;

  // True when p is 2^521 - 1.
  static bool Matches(const BigNumber& p) {
    if (p.BitLength() != 521) return false;
    for (std::size_t i = 0; i < 521; ++i) {
      if (!p.GetBit(i)) return false;
    }
    return true;
  }

  explicit MersenneField521(const BigNumber& /*p*/) : inverse_(ModulusWords()) {
    one_.fill(0);
    one_[0] = 1;
    zero_.fill(0);
  }

  const Fe& One() const { return one_; }
  const Fe& Zero() const { return zero_; }

  // x below 2^521 (at most nine 64-bit limbs).
  Fe FromBig(const BigNumber& x) const {
    std::array<Limb, kLimbs> wide{};
    const auto& l = x.limbs();
    for (std::size_t i = 0; i < l.size() && i < kLimbs; ++i) wide[i] = l[i];
    return FromWords(wide);
  }
  Fe FromWord(Limb w) const {
    std::array<Limb, kLimbs> wide{};
    wide[0] = w;
    return FromWords(wide);
  }
  BigNumber ToBig(const Fe& x) const {
    const std::array<Limb, kLimbs> w = ToWords(x);
    std::uint8_t bytes[8 * kLimbs];
    for (std::size_t i = 0; i < kLimbs; ++i) {
      for (unsigned b = 0; b < 8; ++b)
        bytes[8 * i + b] = static_cast<std::uint8_t>(w[i] >> (8 * b));
    }
    return BigNumber::FromLittleEndian(bytes, sizeof bytes);
  }

  // r = a * b mod p. r may alias a or b.
  void Mul(Fe& r, const Fe& a, const Fe& b) const {
    Limb b2[kLimbs];
#pragma GCC unroll 16
    for (std::size_t j = 0; j < kLimbs; ++j) b2[j] = b[j] << 1;
    DoubleLimb t[kLimbs];
#pragma GCC unroll 16
    for (std::size_t k = 0; k < kLimbs; ++k) {
      DoubleLimb acc = 0;
#pragma GCC unroll 16
      for (std::size_t i = 0; i < kLimbs; ++i) {
        if (i <= k) {
          acc += static_cast<DoubleLimb>(a[i]) * b[k - i];
        } else {
          acc += static_cast<DoubleLimb>(a[i]) * b2[k + kLimbs - i];
        }
      }
      t[k] = acc;
    }
    Carry(r, t);
  }
  // r = a * a mod p, each cross product once. r may alias a.
  void Sqr(Fe& r, const Fe& a) const {
    Limb a2[kLimbs], a4[kLimbs];
#pragma GCC unroll 16
    for (std::size_t j = 0; j < kLimbs; ++j) {
      a2[j] = a[j] << 1;
      a4[j] = a[j] << 2;
    }
    DoubleLimb t[kLimbs];
#pragma GCC unroll 16
    for (std::size_t k = 0; k < kLimbs; ++k) {
      // Column k: pairs i < j with i + j = k (weight 2) or i + j = k + 9 (weight 4, folded),
      // and the square of limb k/2 (weight 1) or (k+9)/2 (weight 2, folded).
      DoubleLimb acc = k % 2 == 0
                           ? static_cast<DoubleLimb>(a[k / 2]) * a[k / 2]
                           : static_cast<DoubleLimb>(a2[(k + kLimbs) / 2]) * a[(k + kLimbs) / 2];
#pragma GCC unroll 16
      for (std::size_t i = 0; i < kLimbs; ++i) {
        if (2 * i < k) {
          acc += static_cast<DoubleLimb>(a2[i]) * a[k - i];
        } else if (i > k && 2 * i < k + kLimbs) {
          acc += static_cast<DoubleLimb>(a4[i]) * a[k + kLimbs - i];
        }
      }
      t[k] = acc;
    }
    Carry(r, t);
  }

  [[gnu::always_inline]] void Add(Fe& r, const Fe& a, const Fe& b) const {
    Fe t;
#pragma GCC unroll 16
    for (std::size_t j = 0; j < kLimbs; ++j) t[j] = a[j] + b[j];
    CarryOnce(r, t);
  }
  // a - b + 4p, limb by limb (every limb of 4p exceeds the matching limb of b).
  [[gnu::always_inline]] void Sub(Fe& r, const Fe& a, const Fe& b) const {
    Fe t;
#pragma GCC unroll 16
    for (std::size_t j = 0; j < kLimbs; ++j) {
      t[j] = a[j] + (FourP(j) - b[j]);
    }
    CarryOnce(r, t);
  }
  void Neg(Fe& r, const Fe& a) const { Sub(r, zero_, a); }
  // a + b and a - b + 4p without the carries, for a multiplication or squaring only (which take
  // limbs below 2^61).
  [[gnu::always_inline]] void AddLoose(Fe& r, const Fe& a, const Fe& b) const {
#pragma GCC unroll 16
    for (std::size_t j = 0; j < kLimbs; ++j) r[j] = a[j] + b[j];
  }
  [[gnu::always_inline]] void SubLoose(Fe& r, const Fe& a, const Fe& b) const {
#pragma GCC unroll 16
    for (std::size_t j = 0; j < kLimbs; ++j) r[j] = a[j] + (FourP(j) - b[j]);
  }
  // r = a - b - c + 8p with one carry pass.
  [[gnu::always_inline]] void SubTwice(Fe& r, const Fe& a, const Fe& b, const Fe& c) const {
    Fe t;
#pragma GCC unroll 16
    for (std::size_t j = 0; j < kLimbs; ++j) t[j] = a[j] + (2 * FourP(j) - b[j] - c[j]);
    CarryOnce(r, t);
  }
  // r = K a for a small K (at most 8: the limbs stay below 2^63).
  template <unsigned K>
  [[gnu::always_inline]] void MulSmall(Fe& r, const Fe& a) const {
    static_assert(K >= 1 && K <= 8);
    Fe t;
#pragma GCC unroll 16
    for (std::size_t j = 0; j < kLimbs; ++j) t[j] = a[j] * K;
    CarryOnce(r, t);
  }

  static void Select(Fe& r, const Fe& a, Limb mask) { PrimeField<kLimbs>::Select(r, a, mask); }
  // 1 when a is zero modulo p, else 0.
  static Limb IsZero(const Fe& a) { return PrimeField<kLimbs>::IsZero(Canonical(a)); }
  static bool Equal(const Fe& a, const Fe& b) { return Canonical(a) == Canonical(b); }

  // r = a^-1 (0 for 0) by division steps on the canonical value.
  void Inv(Fe& r, const Fe& a) const {
    std::array<Limb, kLimbs> w = ToWords(a);
    inverse_.Invert(w, w);
    r = FromWords(w);
  }

  // A square root of a, or false when there is none: p = 3 mod 4, so a^((p+1)/4) = a^(2^519).
  bool Sqrt(Fe& r, const Fe& a) const {
    Fe y, y2;
    SqrTimes(y, a, 519);
    Sqr(y2, y);
    if (!Equal(y2, a)) return false;
    r = y;
    return true;
  }

 private:
  static constexpr Limb kMask = (Limb{1} << kRadix) - 1;
  static constexpr Limb kTopMask = (Limb{1} << 57) - 1;

  // Limb j of 4p; each exceeds the matching limb of any element.
  static constexpr Limb FourP(std::size_t j) {
    return j + 1 < kLimbs ? (Limb{1} << 60) - 4 : (Limb{1} << 59) - 4;
  }

  void SqrTimes(Fe& r, const Fe& a, unsigned times) const {
    r = a;
    for (unsigned i = 0; i < times; ++i) Sqr(r, r);
  }

  // The canonical value as nine 64-bit words.
  static std::array<Limb, kLimbs> ToWords(const Fe& x) {
    const Fe c = Canonical(x);
    std::array<Limb, kLimbs> w{};
#pragma GCC unroll 16
    for (std::size_t i = 0; i < kLimbs; ++i) {
      const unsigned bit = kRadix * static_cast<unsigned>(i), word = bit / 64, shift = bit % 64;
      w[word] |= c[i] << shift;
      if (shift + kRadix > 64 && word + 1 < kLimbs) w[word + 1] |= c[i] >> (64 - shift);
    }
    return w;
  }
  // Nine 64-bit words (a value below 2^576) to limbs, the bits from 521 up folded back.
  Fe FromWords(const std::array<Limb, kLimbs>& w) const {
    DoubleLimb t[kLimbs] = {};
    for (unsigned i = 0; i < kLimbs; ++i) {
      const unsigned bit = kRadix * i, word = bit / 64, shift = bit % 64;
      Limb v = w[word] >> shift;
      if (shift > 0 && word + 1 < kLimbs) v |= w[word + 1] << (64 - shift);
      t[i] = v & kMask;
    }
    // The top limb takes every bit from 464 up (112 bits); Carry folds what lies above 521.
    t[kLimbs - 1] = (static_cast<DoubleLimb>(w[kLimbs - 1]) << 48) | (w[kLimbs - 2] >> 16);
    Fe r;
    Carry(r, t);
    return r;
  }

  // Column sums (each below 2^127) to limbs: carries move up, the part from 2^521 up folds back
  // onto the lowest limb.
  [[gnu::always_inline]] static void Carry(Fe& r, const DoubleLimb* t) {
    DoubleLimb c = t[0];
    r[0] = static_cast<Limb>(c) & kMask;
#pragma GCC unroll 16
    for (std::size_t i = 1; i + 1 < kLimbs; ++i) {
      c = t[i] + (c >> kRadix);
      r[i] = static_cast<Limb>(c) & kMask;
    }
    c = t[kLimbs - 1] + (c >> kRadix);
    r[kLimbs - 1] = static_cast<Limb>(c) & kTopMask;
    const DoubleLimb folded = static_cast<DoubleLimb>(r[0]) + (c >> 57);
    r[0] = static_cast<Limb>(folded) & kMask;
    r[1] += static_cast<Limb>(folded >> kRadix);
  }

  // Limbs below 2^61 to limbs below 2^58 + 8 (the top one below 2^57 + 8): one carry out of
  // every limb at once, the top limb's folding onto the lowest.
  [[gnu::always_inline]] static void CarryOnce(Fe& r, const Fe& t) {
    Fe c;
#pragma GCC unroll 16
    for (std::size_t j = 0; j + 1 < kLimbs; ++j) c[j] = t[j] >> kRadix;
    c[kLimbs - 1] = t[kLimbs - 1] >> 57;
    r[0] = (t[0] & kMask) + c[kLimbs - 1];
#pragma GCC unroll 16
    for (std::size_t j = 1; j + 1 < kLimbs; ++j) r[j] = (t[j] & kMask) + c[j - 1];
    r[kLimbs - 1] = (t[kLimbs - 1] & kTopMask) + c[kLimbs - 2];
  }

  // The value below p, limbs exact. Limbs below 2^61 keep every carry within a word: the first
  // pass leaves a value below 2^521 + 2^5 (its lowest limb perhaps just over 2^58), the second
  // exact limbs and a value below 2^521.
  static Fe Canonical(const Fe& a) {
    Fe r = a;
    for (int pass = 0; pass < 2; ++pass) {
      Limb c = 0;
#pragma GCC unroll 16
      for (std::size_t j = 0; j + 1 < kLimbs; ++j) {
        r[j] += c;
        c = r[j] >> kRadix;
        r[j] &= kMask;
      }
      r[kLimbs - 1] += c;
      r[0] += r[kLimbs - 1] >> 57;
      r[kLimbs - 1] &= kTopMask;
    }
    Limb all = ct::EqualMask(r[kLimbs - 1], kTopMask);
    for (std::size_t j = 0; j + 1 < kLimbs; ++j) all &= ct::EqualMask(r[j], kMask);
    for (std::size_t j = 0; j < kLimbs; ++j) r[j] &= ~all;  // p itself is 0
    return r;
  }

  static std::array<Limb, kLimbs> ModulusWords() {
    std::array<Limb, kLimbs> w;
    w.fill(~Limb{0});
    w[kLimbs - 1] = (Limb{1} << (521 - 64 * (kLimbs - 1))) - 1;
    return w;
  }

  DivstepInverse<kLimbs> inverse_;
  Fe one_{}, zero_{};
};

}  // namespace kx
