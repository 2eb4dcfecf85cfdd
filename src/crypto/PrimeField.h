// Arithmetic modulo an odd prime p of N 64-bit limbs, elements in Montgomery form x*R mod p with
// R = 2^(64N). Multiplication, addition and subtraction take the same steps for every value
// (the final corrections are masked, not branched). Powers take a public exponent.
//
// For P-256 (p = 2^256 - 2^224 + 2^192 + 2^96 - 1) each Montgomery reduction step is shifts and
// one multiplication: -1/p mod 2^64 is 1, and the words of p are all ones, 2^32 - 1, 0 and
// 2^64 - 2^32 + 1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/BigNumber.h"
#include "crypto/BigNumberLimbs.h"
#include "crypto/DivstepInverse.h"

namespace kx {

namespace ct {

using limbs::Limb;

// All ones when bit (0 or 1) is 1, else 0.
inline Limb Mask(Limb bit) { return Limb{0} - bit; }
// 1 when x is 0, else 0.
inline Limb IsZero(Limb x) { return (~x & (x - 1)) >> 63; }
// All ones when a equals b.
inline Limb EqualMask(Limb a, Limb b) { return Mask(IsZero(a ^ b)); }

}  // namespace ct

template <std::size_t N>
class PrimeField {
 public:
  using Limb = limbs::Limb;
  using DoubleLimb = limbs::DoubleLimb;
  using Fe = std::array<Limb, N>;

  // p odd, at most N limbs, at least 5. `special` false keeps the generic reduction for a
  // special prime (to compare the two).
  explicit PrimeField(const BigNumber& p, bool special = true) : inverse_(Plain(p)) {
    p_ = Plain(p);
    if constexpr (N == 4) {
      p256_ = special && p_ == Fe{~Limb{0}, kP256Word1, 0, kP256Word3};
    }
    minv_ = limbs::NegInverse(p_[0]);
    BigNumber r;
    r.SetBit(64 * N, true);
    r.Remainder(p);
    one_ = Plain(r);
    r.Square();
    r.Remainder(p);
    rr_ = Plain(r);
    BigNumber r3 = r;
    r3.Multiply(ToPlainBig(one_));
    r3.Remainder(p);
    rrr_ = Plain(r3);
    zero_.fill(0);

    BigNumber e = p;
    e.SubtractWord(1);
    e.ShiftRight(1);
    euler_ = e.limbs();  // (p - 1) / 2
    p3mod4_ = (p_[0] & 3) == 3;
    if (p3mod4_) {
      e = p;
      e.AddWord(1);
      e.ShiftRight(2);
      sqrt_ = e.limbs();  // (p + 1) / 4
    } else {
      e = p;
      e.SubtractWord(1);
      s_ = 0;
      while (!e.GetBit(0)) {
        e.ShiftRight(1);
        ++s_;
      }
      q_ = e.limbs();  // p - 1 = q * 2^s, q odd
      e.AddWord(1);
      e.ShiftRight(1);
      sqrt_ = e.limbs();  // (q + 1) / 2
    }
  }

  const Fe& One() const { return one_; }
  const Fe& Zero() const { return zero_; }

  // x below p into Montgomery form.
  Fe FromBig(const BigNumber& x) const {
    Fe r;
    Mul(r, Plain(x), rr_);
    return r;
  }
  // x below R^2 (2N limbs) into Montgomery form: x = hi*R + lo gives hi*R^3/R + lo*R^2/R.
  Fe FromWide(const BigNumber& x) const {
    Fe lo{}, hi{};
    const auto& l = x.limbs();
    for (std::size_t i = 0; i < l.size() && i < 2 * N; ++i) (i < N ? lo[i] : hi[i - N]) = l[i];
    Fe r, t;
    Mul(r, lo, rr_);
    Mul(t, hi, rrr_);
    Add(r, r, t);
    return r;
  }
  Fe FromWord(Limb w) const {
    Fe plain{};
    plain[0] = w;
    Fe r;
    Mul(r, plain, rr_);
    return r;
  }
  BigNumber ToBig(const Fe& x) const {
    Fe unit{};
    unit[0] = 1;
    Fe plain;
    Mul(plain, x, unit);
    return ToPlainBig(plain);
  }
  static BigNumber ToPlainBig(const Fe& plain) {
    std::uint8_t bytes[8 * N];
#pragma GCC unroll 16
    for (std::size_t i = 0; i < N; ++i) {
      for (unsigned j = 0; j < 8; ++j)
        bytes[8 * i + j] = static_cast<std::uint8_t>(plain[i] >> (8 * j));
    }
    return BigNumber::FromLittleEndian(bytes, sizeof bytes);
  }

  // r = a * b / R mod p (coarsely integrated operand scanning). r may alias a or b.
  void Mul(Fe& r, const Fe& a, const Fe& b) const {
    if constexpr (N == 4) {
      if (p256_) {
        Limb t[2 * N];
        Product(t, a, b);
        ReduceP256(r, t);
        return;
      }
    }
    Limb t[N + 2] = {};
#pragma GCC unroll 16
    for (std::size_t i = 0; i < N; ++i) {
      Limb carry = 0;
#pragma GCC unroll 16
      for (std::size_t j = 0; j < N; ++j) {
        const DoubleLimb c = static_cast<DoubleLimb>(a[j]) * b[i] + t[j] + carry;
        t[j] = static_cast<Limb>(c);
        carry = static_cast<Limb>(c >> 64);
      }
      DoubleLimb c = static_cast<DoubleLimb>(t[N]) + carry;
      t[N] = static_cast<Limb>(c);
      t[N + 1] = static_cast<Limb>(c >> 64);
      const Limb m = t[0] * minv_;
      c = static_cast<DoubleLimb>(m) * p_[0] + t[0];
      carry = static_cast<Limb>(c >> 64);
#pragma GCC unroll 16
      for (std::size_t j = 1; j < N; ++j) {
        c = static_cast<DoubleLimb>(m) * p_[j] + t[j] + carry;
        t[j - 1] = static_cast<Limb>(c);
        carry = static_cast<Limb>(c >> 64);
      }
      c = static_cast<DoubleLimb>(t[N]) + carry;
      t[N - 1] = static_cast<Limb>(c);
      t[N] = t[N + 1] + static_cast<Limb>(c >> 64);
    }
    ReduceOnce(r, t, t[N]);
  }
  // r = a * a / R mod p: each cross product once, doubled, plus the squares, then one
  // Montgomery reduction. r may alias a.
  void Sqr(Fe& r, const Fe& a) const {
    if constexpr (N == 1) {
      Mul(r, a, a);
    } else {
      Limb t[2 * N] = {};
#pragma GCC unroll 16
      for (std::size_t i = 0; i + 1 < N; ++i) {
        Limb carry = 0;
#pragma GCC unroll 16
        for (std::size_t j = i + 1; j < N; ++j) {
          const DoubleLimb c = static_cast<DoubleLimb>(a[i]) * a[j] + t[i + j] + carry;
          t[i + j] = static_cast<Limb>(c);
          carry = static_cast<Limb>(c >> 64);
        }
        t[i + N] = carry;
      }
      t[2 * N - 1] = t[2 * N - 2] >> 63;
#pragma GCC unroll 16
      for (std::size_t i = 2 * N - 2; i > 0; --i) t[i] = (t[i] << 1) | (t[i - 1] >> 63);
      t[0] <<= 1;
      Limb carry = 0;
#pragma GCC unroll 16
      for (std::size_t i = 0; i < N; ++i) {
        const DoubleLimb sq = static_cast<DoubleLimb>(a[i]) * a[i];
        DoubleLimb c = static_cast<DoubleLimb>(t[2 * i]) + static_cast<Limb>(sq) + carry;
        t[2 * i] = static_cast<Limb>(c);
        c = static_cast<DoubleLimb>(t[2 * i + 1]) + static_cast<Limb>(sq >> 64) + (c >> 64);
        t[2 * i + 1] = static_cast<Limb>(c);
        carry = static_cast<Limb>(c >> 64);
      }
      if constexpr (N == 4) {
        if (p256_) {
          ReduceP256(r, t);
          return;
        }
      }
      Limb high = 0;
#pragma GCC unroll 16
      for (std::size_t i = 0; i < N; ++i) {
        const Limb m = t[i] * minv_;
        Limb c2 = 0;
#pragma GCC unroll 16
        for (std::size_t j = 0; j < N; ++j) {
          const DoubleLimb c = static_cast<DoubleLimb>(m) * p_[j] + t[i + j] + c2;
          t[i + j] = static_cast<Limb>(c);
          c2 = static_cast<Limb>(c >> 64);
        }
        const DoubleLimb c = static_cast<DoubleLimb>(t[i + N]) + c2 + high;
        t[i + N] = static_cast<Limb>(c);
        high = static_cast<Limb>(c >> 64);
      }
      ReduceOnce(r, t + N, high);
    }
  }

  [[gnu::always_inline]] void Add(Fe& r, const Fe& a, const Fe& b) const {
    Limb s[N];
    unsigned char carry = 0;
#pragma GCC unroll 16
    for (std::size_t j = 0; j < N; ++j) s[j] = AddC(a[j], b[j], carry);
    ReduceOnce(r, s, carry);
  }
  [[gnu::always_inline]] void Sub(Fe& r, const Fe& a, const Fe& b) const {
    Limb d[N];
    unsigned char borrow = 0;
#pragma GCC unroll 16
    for (std::size_t j = 0; j < N; ++j) d[j] = SubB(a[j], b[j], borrow);
    const Limb mask = ct::Mask(borrow);
    unsigned char carry = 0;
#pragma GCC unroll 16
    for (std::size_t j = 0; j < N; ++j) r[j] = AddC(d[j], p_[j] & mask, carry);
  }
  void Neg(Fe& r, const Fe& a) const { Sub(r, zero_, a); }

  // r = a when the mask is all ones, unchanged when it is 0.
  static void Select(Fe& r, const Fe& a, Limb mask) {
#pragma GCC unroll 16
    for (std::size_t j = 0; j < N; ++j) r[j] = (a[j] & mask) | (r[j] & ~mask);
  }
  // 1 when a is zero, else 0.
  static Limb IsZero(const Fe& a) {
    Limb acc = 0;
#pragma GCC unroll 16
    for (std::size_t j = 0; j < N; ++j) acc |= a[j];
    return ct::IsZero(acc);
  }
  static bool Equal(const Fe& a, const Fe& b) { return a == b; }

  // r = a^e for a public exponent e (limbs, least significant first).
  void Pow(Fe& r, const Fe& a, const std::vector<Limb>& e) const { PowWith(*this, r, a, e); }
  // The same with the multiplication and squaring of `f`, a field on the same prime (a class
  // derived from this one with faster kernels): sliding windows of up to 5 bits over the odd
  // powers a, a^3, ..., a^31 (the exponent is public, so it may branch).
  template <class Field>
  static void PowWith(const Field& f, Fe& r, const Fe& a, const std::vector<Limb>& e) {
    constexpr unsigned kWidth = 5;
    Fe table[1u << (kWidth - 1)];
    Fe a2;
    f.Sqr(a2, a);
    table[0] = a;
    for (unsigned i = 1; i < (1u << (kWidth - 1)); ++i) f.Mul(table[i], table[i - 1], a2);
    auto bit = [&](std::size_t i) { return static_cast<unsigned>(e[i / 64] >> (i % 64)) & 1; };
    Fe acc = f.One();
    bool started = false;
    for (std::size_t i = 64 * e.size(); i-- > 0;) {
      if (bit(i) == 0) {
        if (started) f.Sqr(acc, acc);
        continue;
      }
      // The window i..j: as long as allowed, ending on a set bit.
      std::size_t j = i >= kWidth - 1 ? i - (kWidth - 1) : 0;
      while (bit(j) == 0) ++j;
      unsigned value = 0;
      for (std::size_t k = i + 1; k-- > j;) value = (value << 1) | bit(k);
      if (started) {
        for (std::size_t k = j; k <= i; ++k) f.Sqr(acc, acc);
        f.Mul(acc, acc, table[value >> 1]);
      } else {
        acc = table[value >> 1];
        started = true;
      }
      i = j;
    }
    r = acc;
  }
  // r = a^-1 (0 for 0): division steps give (x R)^-1 = x^-1 R^-1 for the element x R, and
  // a Montgomery multiplication by R^3 brings it to x^-1 R.
  void Inv(Fe& r, const Fe& a) const {
    Fe plain;
    inverse_.Invert(plain, a);
    Mul(r, plain, rrr_);
  }
  // p and -1/p mod 2^64 for the kernels of derived fields.
  const Fe& Modulus() const { return p_; }
  Limb NegInverse() const { return minv_; }

  // A square root of a, or false when there is none. p = 3 mod 4 takes one power; otherwise the
  // Euler criterion comes first and Tonelli-Shanks follows, every loop bounded.
  bool Sqrt(Fe& r, const Fe& a) const {
    Fe y, y2;
    if (p3mod4_) {
      Pow(y, a, sqrt_);
    } else {
      if (IsZero(a)) {
        r = a;
        return true;
      }
      Fe e;
      Pow(e, a, euler_);
      if (!Equal(e, one_)) return false;
      Fe minusOne, z;
      Neg(minusOne, one_);
      bool found = false;
      for (Limb c = 2; c < 2 + kNonResidueTries && !found; ++c) {
        z = FromWord(c);
        if (IsZero(z)) break;  // c reached p
        Pow(e, z, euler_);
        found = Equal(e, minusOne);
      }
      if (!found) return false;
      Fe c, t;
      Pow(c, z, q_);
      Pow(t, a, q_);
      Pow(y, a, sqrt_);
      unsigned m = s_;
      while (!Equal(t, one_)) {
        unsigned i = 0;
        Fe t2 = t;
        while (!Equal(t2, one_)) {
          Sqr(t2, t2);
          if (++i >= m) return false;
        }
        Fe b = c;
        for (unsigned j = 0; j + 1 < m - i; ++j) Sqr(b, b);
        m = i;
        Sqr(c, b);
        Mul(t, t, c);
        Mul(y, y, b);
      }
    }
    Sqr(y2, y);
    if (!Equal(y2, a)) return false;
    r = y;
    return true;
  }

 private:
  static constexpr Limb kNonResidueTries = 1000;

  static Fe Plain(const BigNumber& x) {
    Fe r{};
    const auto& l = x.limbs();
    for (std::size_t i = 0; i < l.size() && i < N; ++i) r[i] = l[i];
    return r;
  }

  // Carry-chain steps: the intrinsics up to six limbs; wider fields keep 128-bit sums, where
  // GCC 12 spills the intrinsics' carries and the nine-limb order arithmetic ran 1.5 times slower.
  [[gnu::always_inline]] static Limb AddC(Limb a, Limb b, unsigned char& carry) {
    if constexpr (N <= 6) {
      return limbs::AddCarry(a, b, carry);
    } else {
      const DoubleLimb c = static_cast<DoubleLimb>(a) + b + carry;
      carry = static_cast<unsigned char>(c >> 64);
      return static_cast<Limb>(c);
    }
  }
  [[gnu::always_inline]] static Limb SubB(Limb a, Limb b, unsigned char& borrow) {
    if constexpr (N <= 6) {
      return limbs::SubBorrow(a, b, borrow);
    } else {
      const DoubleLimb c = static_cast<DoubleLimb>(a) - b - borrow;
      borrow = static_cast<unsigned char>((c >> 64) & 1);
      return static_cast<Limb>(c);
    }
  }

  static constexpr Limb kP256Word1 = 0x00000000FFFFFFFF;
  static constexpr Limb kP256Word3 = 0xFFFFFFFF00000001;

  // t = a * b (2N limbs), schoolbook.
  [[gnu::always_inline]] static void Product(Limb* t, const Fe& a, const Fe& b) {
#pragma GCC unroll 16
    for (std::size_t i = 0; i < N; ++i) {
      Limb carry = 0;
#pragma GCC unroll 16
      for (std::size_t j = 0; j < N; ++j) {
        const DoubleLimb c = static_cast<DoubleLimb>(a[j]) * b[i] + (i == 0 ? 0 : t[i + j]) + carry;
        t[i + j] = static_cast<Limb>(c);
        carry = static_cast<Limb>(c >> 64);
      }
      t[i + N] = carry;
    }
  }

  // r = t / 2^256 mod p for t below p * 2^256 (8 limbs), P-256 only. Each step adds m p with
  // m = t[i]: the low word cancels, m (2^64 - 1) + m (2^32 - 1) 2^64 leaves m 2^96, and the top
  // word takes m (2^64 - 2^32 + 1).
  [[gnu::always_inline]] void ReduceP256(Fe& r, Limb* t) const {
    Limb high = 0;
#pragma GCC unroll 4
    for (std::size_t i = 0; i < 4; ++i) {
      const Limb m = t[i];
      DoubleLimb c = static_cast<DoubleLimb>(t[i + 1]) + (m << 32);
      t[i + 1] = static_cast<Limb>(c);
      c = static_cast<DoubleLimb>(t[i + 2]) + (m >> 32) + (c >> 64);
      t[i + 2] = static_cast<Limb>(c);
      const DoubleLimb top = static_cast<DoubleLimb>(m) * kP256Word3;
      c = static_cast<DoubleLimb>(t[i + 3]) + static_cast<Limb>(top) + (c >> 64);
      t[i + 3] = static_cast<Limb>(c);
      c = static_cast<DoubleLimb>(t[i + 4]) + static_cast<Limb>(top >> 64) + (c >> 64) + high;
      t[i + 4] = static_cast<Limb>(c);
      high = static_cast<Limb>(c >> 64);
    }
    ReduceOnce(r, t + 4, high);
  }

  // r = t - p when t (N limbs and the top bit `high`) is at least p, else t; t below 2p.
  [[gnu::always_inline]] void ReduceOnce(Fe& r, const Limb* t, Limb high) const {
    Limb d[N];
    unsigned char borrow = 0;
#pragma GCC unroll 16
    for (std::size_t j = 0; j < N; ++j) d[j] = SubB(t[j], p_[j], borrow);
    // Keep t when the subtraction borrows past the top bit (t below p).
    SubB(high, 0, borrow);
    const Limb mask = ct::Mask(borrow);
#pragma GCC unroll 16
    for (std::size_t j = 0; j < N; ++j) r[j] = (t[j] & mask) | (d[j] & ~mask);
  }

  DivstepInverse<N> inverse_;
  Fe p_{};
  Limb minv_ = 0;
  Fe one_{}, rr_{}, rrr_{}, zero_{};
  std::vector<Limb> euler_, sqrt_, q_;
  unsigned s_ = 0;
  bool p3mod4_ = false;
  bool p256_ = false;
};

}  // namespace kx
