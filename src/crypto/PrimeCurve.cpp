#include "crypto/PrimeCurve.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "crypto/MersenneField521.h"
#include "crypto/P256MulxField.h"
#include "crypto/PrimeField.h"

namespace kx {

namespace {

using limbs::Limb;

constexpr unsigned kTeeth = 7;
constexpr unsigned kCombEntries = 1u << (kTeeth - 1);
constexpr unsigned kWindowBits = 5;
constexpr unsigned kWindowEntries = 1u << (kWindowBits - 1);  // multiples 1..16

// out = table[index] of `count` entries, reading every entry with the same instructions: the
// entries' limbs two to a vector, each entry masked by whether it is the one asked for.
template <class Entry>
void SelectEntry(Entry& out, const Entry* table, std::size_t count, Limb index) {
  static_assert(std::is_trivially_copyable_v<Entry> && sizeof(Entry) % sizeof(Limb) == 0);
  using LimbPair = Limb __attribute__((vector_size(2 * sizeof(Limb))));
  constexpr std::size_t kWords = sizeof(Entry) / sizeof(Limb);
  constexpr std::size_t kPairs = kWords / 2;
  LimbPair acc[kPairs] = {};
  Limb tail = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(table);
  for (std::size_t i = 0; i < count; ++i, bytes += sizeof(Entry)) {
    const Limb mask = ct::EqualMask(i, index);
    const LimbPair pairMask = {mask, mask};
    for (std::size_t w = 0; w < kPairs; ++w) {
      LimbPair v;
      std::memcpy(&v, bytes + sizeof v * w, sizeof v);
      acc[w] |= v & pairMask;
    }
    if constexpr (kWords % 2 != 0) {
      Limb v;
      std::memcpy(&v, bytes + sizeof(LimbPair) * kPairs, sizeof v);
      tail |= v & mask;
    }
  }
  auto* target = reinterpret_cast<unsigned char*>(&out);
  std::memcpy(target, acc, sizeof acc);
  if constexpr (kWords % 2 != 0) std::memcpy(target + sizeof acc, &tail, sizeof tail);
}

// Signed digit of one 6-bit window (bits 5i-1 .. 5i+4): |digit| << 1 | sign, digit in -16..16.
inline unsigned BoothDigit(unsigned in) {
  const unsigned s = ~((in >> 5) - 1);
  unsigned d = (1u << 6) - in - 1;
  d = (d & s) | (in & ~s);
  d = (d >> 1) + (d & 1);
  return (d << 1) + (s & 1);
}

// N is the number of 64-bit limbs of p (and of the order arithmetic); Field the arithmetic
// modulo p, PrimeField<N> unless p has a special form or the processor faster instructions;
// OrderField the arithmetic modulo n.
template <std::size_t N, class Field = PrimeField<N>, class OrderField = PrimeField<N>>
class Curve final : public PrimeCurve {
  using Fe = typename Field::Fe;
  using OrderFe = typename OrderField::Fe;
  static constexpr std::size_t kScalarLimbs = N + 1;
  using Scalar = std::array<Limb, kScalarLimbs>;
  static constexpr std::size_t kNafLength = 64 * kScalarLimbs + 1;
  static constexpr unsigned kBaseNafWidth = 8;
  static constexpr std::size_t kBaseNafEntries = std::size_t{1} << (kBaseNafWidth - 2);
  static constexpr unsigned kPointNafWidth = 5;
  static constexpr std::size_t kPointNafEntries = std::size_t{1} << (kPointNafWidth - 2);

  struct Jacobian {
    Fe x, y, z;
  };
  struct Affine {
    Fe x, y;
  };

 public:
  explicit Curve(const CurveParameters& c)
      : PrimeCurve(c.p, c.n), f_(c.p), nBits_(c.n.BitLength()), knownPrimes_(c.knownPrimes) {
    a_ = f_.FromBig(c.a);
    b_ = f_.FromBig(c.b);
    Fe minus3;
    f_.Neg(minus3, f_.FromWord(3));
    aIsMinus3_ = Field::Equal(a_, minus3);
    const Fe z = f_.FromBig(c.z);
    f_.Sqr(z2_, z);
    f_.Mul(z3_, z2_, z);
    Fe zInv;
    f_.Inv(zInv, z);
    f_.Sqr(zInv2_, zInv);
    f_.Mul(zInv3_, zInv2_, zInv);
    g_ = {f_.FromBig(c.gx), f_.FromBig(c.gy)};
    n_ = ToScalar(c.n);
    if (c.n.IsOdd() && c.n.BitLength() <= 64 * N) order_.emplace(c.n);
    combSpacing_ = (nBits_ + 1 + kTeeth - 1) / kTeeth;
    BuildComb();
    BuildBaseMultiples();
  }

  bool GeneratorOnCurve() const { return OnCurve(g_); }

  bool IsOnCurve(const CurvePoint& point) const override {
    if (point.infinity || point.x >= Prime() || point.y >= Prime()) return false;
    return OnCurve(ToInner(point));
  }

  std::optional<BigNumber> RecoverY(const BigNumber& x, bool odd) const override {
    if (x >= Prime()) return std::nullopt;
    Fe xi, rhs, yi;
    f_.Mul(xi, f_.FromBig(x), z2_);
    Rhs(rhs, xi);
    if (!f_.Sqrt(yi, rhs)) return std::nullopt;
    f_.Mul(yi, yi, zInv3_);
    BigNumber y = f_.ToBig(yi);
    if (y.IsOdd() != odd) {
      if (y.IsZero()) return std::nullopt;
      BigNumber flipped = Prime();
      flipped.Subtract(y);
      y = flipped;
    }
    return y;
  }

  CurvePoint MultiplyBase(const BigNumber& k) const override {
    Jacobian r;
    CombMultiply(r, Reduced(k));
    return ToOuter(r);
  }

  CurvePoint Multiply(const CurvePoint& point, const BigNumber& k) const override {
    if (point.infinity) return point;
    Jacobian r;
    WindowMultiply(r, ToInner(point), Reduced(k));
    return ToOuter(r);
  }

  // Public scalars: one pass of doublings, the digits of u1 (width-8 NAF over the stored odd
  // multiples of G) and of u2 (width-5 NAF over odd multiples of Q) added as they come. On a
  // file's curve where a small multiple of G is the point at infinity, G takes Q's method.
  CurvePoint MultiplyAdd(const BigNumber& u1, const BigNumber& u2,
                         const CurvePoint& q) const override {
    const bool baseStored = !baseMultiples_.empty();
    std::array<std::int8_t, kNafLength> d1{}, d2{};
    const std::size_t length1 = Naf(d1, Reduced(u1), baseStored ? kBaseNafWidth : kPointNafWidth);
    PointTable gTable, qTable;
    if (!baseStored) OddMultiples(gTable, g_);
    std::size_t length2 = 0;
    if (!q.infinity) {
      length2 = Naf(d2, Reduced(u2), kPointNafWidth);
      OddMultiples(qTable, ToInner(q));
    }
    Jacobian r = Infinity();
    for (std::size_t i = std::max(length1, length2); i-- > 0;) {
      Double(r, r);
      if (d1[i] != 0) {
        const std::size_t index = static_cast<std::size_t>(std::abs(d1[i])) / 2;
        if (baseStored) {
          Affine t = baseMultiples_[index];
          if (d1[i] < 0) f_.Neg(t.y, t.y);
          AddAffine(r, r, t);
        } else {
          AddSigned(r, gTable[index], d1[i] < 0);
        }
      }
      if (d2[i] != 0)
        AddSigned(r, qTable[static_cast<std::size_t>(std::abs(d2[i])) / 2], d2[i] < 0);
    }
    return ToOuter(r, true);
  }

  CurvePoint Add(const CurvePoint& first, const CurvePoint& second) const override {
    if (first.infinity) return second;
    if (second.infinity) return first;
    Jacobian r;
    AddJacobian(r, Lift(ToInner(first)), Lift(ToInner(second)));
    return ToOuter(r);
  }

  CurvePoint Generator() const override { return ToOuter(Lift(g_)); }

  BigNumber ReduceModOrder(const BigNumber& x) const override {
    if (!order_ || x.BitLength() > 128 * N) {
      BigNumber r = x;
      r.Remainder(Order());
      return r;
    }
    return order_->ToBig(order_->FromWide(x));
  }
  BigNumber AddModOrder(const BigNumber& a, const BigNumber& b) const override {
    return OrderOp(a, b, OrderOpKind::kAdd);
  }
  BigNumber SubModOrder(const BigNumber& a, const BigNumber& b) const override {
    return OrderOp(a, b, OrderOpKind::kSub);
  }
  BigNumber MulModOrder(const BigNumber& a, const BigNumber& b) const override {
    return OrderOp(a, b, OrderOpKind::kMul);
  }
  BigNumber InvertModOrderPublic(const BigNumber& a) const override {
    if (!knownPrimes_ || (order_ && FastInverse<OrderField>())) return InvertModOrder(a);
    BigNumber r = a;
    if (!r.ModInverse(Order())) r.Assign(0);
    return r;
  }
  BigNumber InvertModOrder(const BigNumber& a) const override {
    if (!order_) {
      BigNumber r = a;
      if (!r.ModInverse(Order())) r.Assign(0);
      return r;
    }
    OrderFe x = order_->FromBig(a);
    order_->Inv(x, x);
    return order_->ToBig(x);
  }

 private:
  // True when the field's constant-time inverse beats Euclid's on BigNumber.
  template <class F>
  static constexpr bool FastInverse() {
    if constexpr (requires { F::kFastInverse; }) {
      return F::kFastInverse;
    } else {
      return false;
    }
  }

  enum class OrderOpKind { kAdd, kSub, kMul };
  // a op b modulo n in the order's Montgomery domain; the plain BigNumber arithmetic when n is
  // even (a file's curve only).
  BigNumber OrderOp(const BigNumber& a, const BigNumber& b, OrderOpKind kind) const {
    if (!order_) {
      BigNumber r = a;
      if (kind == OrderOpKind::kAdd) r.Add(b);
      if (kind == OrderOpKind::kSub) {
        r.Add(Order());
        r.Subtract(b);
      }
      if (kind == OrderOpKind::kMul) r.Multiply(b);
      r.Remainder(Order());
      return r;
    }
    const OrderFe x = order_->FromBig(a), y = order_->FromBig(b);
    OrderFe r;
    if (kind == OrderOpKind::kAdd) order_->Add(r, x, y);
    if (kind == OrderOpKind::kSub) order_->Sub(r, x, y);
    if (kind == OrderOpKind::kMul) order_->Mul(r, x, y);
    return order_->ToBig(r);
  }

  // Width-w NAF of a public k: digits odd or 0, |digit| below 2^(w-1), least significant
  // first. Returns the number of digits.
  static std::size_t Naf(std::array<std::int8_t, kNafLength>& digits, Scalar k, unsigned w) {
    std::size_t length = 0;
    auto isZero = [&] {
      Limb any = 0;
      for (Limb l : k) any |= l;
      return any == 0;
    };
    while (!isZero()) {
      int digit = 0;
      if (k[0] & 1) {
        digit = static_cast<int>(k[0] & ((Limb{1} << w) - 1));
        if (digit >= (1 << (w - 1))) digit -= 1 << w;
        // k -= digit, leaving k a multiple of 2^w.
        if (digit > 0) {
          Limb borrow = static_cast<Limb>(digit);
          for (std::size_t i = 0; i < kScalarLimbs && borrow != 0; ++i) {
            const Limb before = k[i];
            k[i] -= borrow;
            borrow = k[i] > before ? 1 : 0;
          }
        } else {
          Limb carry = static_cast<Limb>(-digit);
          for (std::size_t i = 0; i < kScalarLimbs && carry != 0; ++i) {
            k[i] += carry;
            carry = k[i] < carry ? 1 : 0;
          }
        }
      }
      digits[length++] = static_cast<std::int8_t>(digit);
      for (std::size_t i = 0; i + 1 < kScalarLimbs; ++i) k[i] = (k[i] >> 1) | (k[i + 1] << 63);
      k[kScalarLimbs - 1] >>= 1;
    }
    return length;
  }

  // --- conversions -------------------------------------------------------------------------

  Scalar ToScalar(const BigNumber& k) const {
    Scalar s{};
    const auto& l = k.limbs();
    for (std::size_t i = 0; i < l.size() && i < kScalarLimbs; ++i) s[i] = l[i];
    return s;
  }
  // The scalar below n (callers pass values below n; others are reduced).
  Scalar Reduced(const BigNumber& k) const {
    if (k < Order()) return ToScalar(k);
    BigNumber r = k;
    r.Remainder(Order());
    return ToScalar(r);
  }
  // Bit i of s, 0 past its end. The word is read through data(): GCC 12 folds the identical
  // std::array<Limb, K>::operator[] of every K into one and then reports the guarded read as one
  // of a nine-limb array (-Warray-bounds, gone with -fno-ipa-icf); i / 64 is below the limb count.
  static unsigned Bit(const Scalar& s, std::size_t i) {
    return i < 64 * kScalarLimbs ? static_cast<unsigned>(s.data()[i / 64] >> (i % 64)) & 1 : 0;
  }

  Affine ToInner(const CurvePoint& p) const {
    Affine a;
    f_.Mul(a.x, f_.FromBig(p.x), z2_);
    f_.Mul(a.y, f_.FromBig(p.y), z3_);
    return a;
  }
  Jacobian Lift(const Affine& a) const { return {a.x, a.y, f_.One()}; }
  Jacobian Infinity() const { return {f_.One(), f_.One(), f_.Zero()}; }

  // `isPublic`: the point is public data, and its z may be inverted in variable time.
  CurvePoint ToOuter(const Jacobian& p, bool isPublic = false) const {
    CurvePoint out;
    if (Field::IsZero(p.z)) {
      out.infinity = true;
      return out;
    }
    Fe zi, zi2, zi3, x, y;
    if (isPublic && knownPrimes_ && !FastInverse<Field>()) {
      BigNumber z = f_.ToBig(p.z);
      z.ModInverse(Prime());
      zi = f_.FromBig(z);
    } else {
      f_.Inv(zi, p.z);
    }
    f_.Sqr(zi2, zi);
    f_.Mul(zi3, zi2, zi);
    f_.Mul(zi2, zi2, zInv2_);
    f_.Mul(zi3, zi3, zInv3_);
    f_.Mul(x, p.x, zi2);
    f_.Mul(y, p.y, zi3);
    out.x = f_.ToBig(x);
    out.y = f_.ToBig(y);
    return out;
  }

  // x^3 + a*x + b on the computing curve.
  void Rhs(Fe& r, const Fe& x) const {
    Fe t;
    f_.Sqr(t, x);
    f_.Add(t, t, a_);
    f_.Mul(t, t, x);
    f_.Add(r, t, b_);
  }
  bool OnCurve(const Affine& a) const {
    Fe lhs, rhs;
    f_.Sqr(lhs, a.y);
    Rhs(rhs, a.x);
    return Field::Equal(lhs, rhs);
  }

  // --- point arithmetic --------------------------------------------------------------------

  // r = a + b and r = a - b whose result only enters a multiplication or squaring: the field
  // may then skip its carries. r may alias a or b.
  [[gnu::always_inline]] void AddLoose(Fe& r, const Fe& a, const Fe& b) const {
    if constexpr (requires { f_.AddLoose(r, a, b); }) {
      f_.AddLoose(r, a, b);
    } else {
      f_.Add(r, a, b);
    }
  }
  [[gnu::always_inline]] void SubLoose(Fe& r, const Fe& a, const Fe& b) const {
    if constexpr (requires { f_.SubLoose(r, a, b); }) {
      f_.SubLoose(r, a, b);
    } else {
      f_.Sub(r, a, b);
    }
  }
  // r = a - b - c. r may alias any of them.
  [[gnu::always_inline]] void SubTwice(Fe& r, const Fe& a, const Fe& b, const Fe& c) const {
    if constexpr (requires { f_.SubTwice(r, a, b, c); }) {
      f_.SubTwice(r, a, b, c);
    } else {
      f_.Sub(r, a, b);
      f_.Sub(r, r, c);
    }
  }

  // r = K a for K = 3, 4 or 8: one pass where the field has one, else by additions. r may alias a.
  template <unsigned K>
  [[gnu::always_inline]] void Scale(Fe& r, const Fe& a) const {
    static_assert(K == 3 || K == 4 || K == 8);
    if constexpr (requires { f_.template MulSmall<K>(r, a); }) {
      f_.template MulSmall<K>(r, a);
    } else if constexpr (K == 3) {
      Fe t;
      f_.Add(t, a, a);
      f_.Add(r, t, a);
    } else {
      f_.Add(r, a, a);
      for (unsigned k = 4; k <= K; k *= 2) f_.Add(r, r, r);
    }
  }

  // r = 2p; r may alias p. A point with z = 0 (infinity) or y = 0 doubles to z = 0.
  void Double(Jacobian& r, const Jacobian& p) const {
    Fe t1, t2, m, s, yy, zz;
    f_.Sqr(zz, p.z);
    f_.Sqr(yy, p.y);
    if (aIsMinus3_) {
      // m = 3 (x - z^2)(x + z^2)
      SubLoose(t1, p.x, zz);
      AddLoose(t2, p.x, zz);
      f_.Mul(m, t1, t2);
    } else {
      // m = 3 x^2 + a z^4
      f_.Sqr(m, p.x);
    }
    Scale<3>(m, m);
    if (!aIsMinus3_) {
      f_.Sqr(t1, zz);
      f_.Mul(t1, t1, a_);
      f_.Add(m, m, t1);
    }
    f_.Mul(s, p.x, yy);  // s = x y^2; 4s used below
    Scale<4>(s, s);
    // z' = (y + z)^2 - y^2 - z^2 = 2 y z
    AddLoose(t1, p.y, p.z);
    f_.Sqr(t1, t1);
    SubTwice(r.z, t1, yy, zz);
    // x' = m^2 - 2 (4s)
    f_.Sqr(t1, m);
    SubTwice(r.x, t1, s, s);
    // y' = m (4s - x') - 8 y^4
    SubLoose(t1, s, r.x);
    f_.Mul(t1, m, t1);
    f_.Sqr(t2, yy);
    Scale<8>(t2, t2);
    f_.Sub(r.y, t1, t2);
  }

  // r = p + q in Jacobian coordinates; r may alias either. Infinity on either side is taken by
  // masked selection; equal inputs go to the doubling.
  void AddJacobian(Jacobian& r, const Jacobian& p, const Jacobian& q) const {
    Fe z1z1, z2z2, u1, u2, s1, s2, h, rr, i, j, v, t;
    f_.Sqr(z1z1, p.z);
    f_.Sqr(z2z2, q.z);
    f_.Mul(u1, p.x, z2z2);
    f_.Mul(u2, q.x, z1z1);
    f_.Mul(s1, p.y, q.z);
    f_.Mul(s1, s1, z2z2);
    f_.Mul(s2, q.y, p.z);
    f_.Mul(s2, s2, z1z1);
    f_.Sub(h, u2, u1);
    f_.Sub(rr, s2, s1);
    const Limb pInf = Field::IsZero(p.z), qInf = Field::IsZero(q.z);
    if ((Field::IsZero(h) & Field::IsZero(rr) & (pInf ^ 1) & (qInf ^ 1)) != 0) {
      Double(r, p);
      return;
    }
    AddLoose(rr, rr, rr);
    AddLoose(i, h, h);
    f_.Sqr(i, i);
    f_.Mul(j, h, i);
    f_.Mul(v, u1, i);
    Jacobian out;
    f_.Sqr(out.x, rr);
    SubTwice(out.x, out.x, j, v);
    f_.Sub(out.x, out.x, v);
    SubLoose(t, v, out.x);
    f_.Mul(out.y, rr, t);
    f_.Mul(t, s1, j);
    SubTwice(out.y, out.y, t, t);
    AddLoose(t, p.z, q.z);
    f_.Sqr(t, t);
    SubTwice(t, t, z1z1, z2z2);
    f_.Mul(out.z, t, h);
    Select(out, q, ct::Mask(pInf));
    Select(out, p, ct::Mask(qInf));
    r = out;
  }

  // r = p + q with q affine (never infinity); r may alias p.
  void AddAffine(Jacobian& r, const Jacobian& p, const Affine& q) const {
    Fe z1z1, u2, s2, h, rr, hh, i, j, v, t;
    f_.Sqr(z1z1, p.z);
    f_.Mul(u2, q.x, z1z1);
    f_.Mul(s2, q.y, p.z);
    f_.Mul(s2, s2, z1z1);
    f_.Sub(h, u2, p.x);
    f_.Sub(rr, s2, p.y);
    const Limb pInf = Field::IsZero(p.z);
    if ((Field::IsZero(h) & Field::IsZero(rr) & (pInf ^ 1)) != 0) {
      Double(r, p);
      return;
    }
    f_.Sqr(hh, h);
    Scale<4>(i, hh);
    f_.Mul(j, h, i);
    AddLoose(rr, rr, rr);
    f_.Mul(v, p.x, i);
    Jacobian out;
    f_.Sqr(out.x, rr);
    SubTwice(out.x, out.x, j, v);
    f_.Sub(out.x, out.x, v);
    SubLoose(t, v, out.x);
    f_.Mul(out.y, rr, t);
    f_.Mul(t, p.y, j);
    SubTwice(out.y, out.y, t, t);
    AddLoose(t, p.z, h);
    f_.Sqr(t, t);
    SubTwice(out.z, t, z1z1, hh);
    Select(out, Lift(q), ct::Mask(pInf));
    r = out;
  }

  static void Select(Jacobian& r, const Jacobian& a, Limb mask) {
    Field::Select(r.x, a.x, mask);
    Field::Select(r.y, a.y, mask);
    Field::Select(r.z, a.z, mask);
  }
  // y := -y when the sign bit is 1.
  void ConditionalNegate(Fe& y, unsigned sign) const {
    Fe neg;
    f_.Neg(neg, y);
    Field::Select(y, neg, ct::Mask(sign));
  }

  // --- fixed-base comb ---------------------------------------------------------------------

  // Entry i is (1 + sum of bit j-1 of i times 2^(d*j), j = 1..6) * G, in affine coordinates.
  void BuildComb() {
    std::vector<Jacobian> table(kCombEntries);
    table[0] = Lift(g_);
    Jacobian tooth = table[0];
    for (unsigned j = 1; j < kTeeth; ++j) {
      for (std::size_t s = 0; s < combSpacing_; ++s) Double(tooth, tooth);
      const unsigned half = 1u << (j - 1);
      for (unsigned i = half; i < 2 * half; ++i) AddJacobian(table[i], table[i - half], tooth);
    }
    comb_.resize(table.size());
    ToAffine(table, comb_);
  }

  // Odd multiples G, 3G, ..., (2^(w-1) - 1)G for the NAF digits of u1 in MultiplyAdd; none
  // when one of them is the point at infinity.
  void BuildBaseMultiples() {
    std::vector<Jacobian> table(kBaseNafEntries);
    OddMultiples(table, g_);
    std::vector<Affine> affine(table.size());
    if (ToAffine(table, affine)) baseMultiples_ = std::move(affine);
  }

  // P, 3P, ..., 15P for the width-5 NAF digits of a public scalar.
  using PointTable = std::array<Jacobian, kPointNafEntries>;
  // P, 3P, 5P, ... filling `table`.
  void OddMultiples(std::span<Jacobian> table, const Affine& point) const {
    table[0] = Lift(point);
    Jacobian twice;
    Double(twice, table[0]);
    for (std::size_t i = 1; i < table.size(); ++i) AddJacobian(table[i], table[i - 1], twice);
  }
  // r += -p when negative, else r += p (public data: may branch).
  void AddSigned(Jacobian& r, const Jacobian& p, bool negative) const {
    if (!negative) {
      AddJacobian(r, r, p);
      return;
    }
    Jacobian t = p;
    f_.Neg(t.y, t.y);
    AddJacobian(r, r, t);
  }

  // Points to affine coordinates with one inversion for all: prefix products of z, inverted,
  // walked back. False (and `out` unset) when one of them is the point at infinity.
  bool ToAffine(std::span<const Jacobian> table, std::span<Affine> out) const {
    const std::size_t count = table.size();
    std::vector<Fe> prefix(count);
    prefix[0] = table[0].z;
    for (std::size_t i = 1; i < count; ++i) f_.Mul(prefix[i], prefix[i - 1], table[i].z);
    if (Field::IsZero(prefix[count - 1]) != 0) return false;
    Fe inv;
    f_.Inv(inv, prefix[count - 1]);
    for (std::size_t i = count; i-- > 0;) {
      Fe zi, zi2;
      if (i > 0) {
        f_.Mul(zi, inv, prefix[i - 1]);
        f_.Mul(inv, inv, table[i].z);
      } else {
        zi = inv;
      }
      f_.Sqr(zi2, zi);
      f_.Mul(out[i].x, table[i].x, zi2);
      f_.Mul(zi2, zi2, zi);
      f_.Mul(out[i].y, table[i].y, zi2);
    }
    return true;
  }

  // Reads every entry; keeps the one at `index` (bit 7 of the digit is the sign).
  void CombLookup(Affine& out, unsigned digit) const {
    SelectEntry(out, comb_.data(), kCombEntries, (digit & 0x7F) >> 1);
    ConditionalNegate(out.y, (digit >> 7) & 1);
  }

  // r = k*G for k below n. The scalar is made odd by adding n when it is even, cut into d
  // columns of 7 bits spaced d apart and recoded so that every column is odd with a sign; each
  // of the d steps doubles once and adds or subtracts one table entry.
  void CombMultiply(Jacobian& r, const Scalar& k) const {
    Scalar m;
    const Limb addN = ct::Mask((k[0] & 1) ^ 1);
    Limb carry = 0;
    for (std::size_t i = 0; i < kScalarLimbs; ++i) {
      const limbs::DoubleLimb c = static_cast<limbs::DoubleLimb>(k[i]) + (n_[i] & addN) + carry;
      m[i] = static_cast<Limb>(c);
      carry = static_cast<Limb>(c >> 64);
    }
    const std::size_t d = combSpacing_;
    std::array<std::uint8_t, kMaxSpacing + 1> x{};
    for (std::size_t i = 0; i < d; ++i) {
      for (unsigned j = 0; j < kTeeth; ++j)
        x[i] |= static_cast<std::uint8_t>(Bit(m, i + d * j) << j);
    }
    std::uint8_t c = 0;
    for (std::size_t i = 1; i <= d; ++i) {
      const std::uint8_t cc = x[i] & c;
      x[i] ^= c;
      c = cc;
      const std::uint8_t adjust = 1 - (x[i] & 1);
      c |= x[i] & (x[i - 1] * adjust);
      x[i] ^= x[i - 1] * adjust;
      x[i - 1] |= adjust << 7;
    }
    Affine t;
    CombLookup(t, x[d]);
    r = Lift(t);
    for (std::size_t i = d; i-- > 0;) {
      Double(r, r);
      CombLookup(t, x[i]);
      AddAffine(r, r, t);
    }
  }

  // --- variable base: signed fixed window --------------------------------------------------

  // r = k*P for k below n: windows of 5 bits recoded to digits -16..16 from the top. The
  // multiples P..16P are made affine with one inversion, so that every window takes a mixed
  // addition; when one of them is the point at infinity (a small-order point on a file's curve)
  // they stay in Jacobian coordinates.
  void WindowMultiply(Jacobian& r, const Affine& point, const Scalar& k) const {
    std::array<Jacobian, kWindowEntries> multiples;
    multiples[0] = Lift(point);
    Double(multiples[1], multiples[0]);
    for (unsigned i = 2; i < kWindowEntries; ++i) AddAffine(multiples[i], multiples[i - 1], point);
    std::array<Affine, kWindowEntries> affine;
    if (ToAffine(multiples, affine)) {
      WindowLoop(r, k, [&](Jacobian& sum, unsigned digit, bool first) {
        // Entry |digit| - 1; digit 0 matches no entry, and its sum is dropped.
        const Limb magnitude = digit >> 1, zero = ct::Mask(ct::IsZero(magnitude));
        Affine t;
        SelectEntry(t, affine.data(), affine.size(), magnitude - 1);
        ConditionalNegate(t.y, digit & 1);
        if (first) {
          sum = Lift(t);
          Select(sum, Infinity(), zero);
        } else {
          Jacobian next;
          AddAffine(next, sum, t);
          Select(next, sum, zero);
          sum = next;
        }
      });
      return;
    }
    std::array<Jacobian, kWindowEntries + 1> table;
    table[0] = Infinity();
    std::copy(multiples.begin(), multiples.end(), table.begin() + 1);
    WindowLoop(r, k, [&](Jacobian& sum, unsigned digit, bool first) {
      Jacobian t;
      SelectEntry(t, table.data(), table.size(), digit >> 1);
      ConditionalNegate(t.y, digit & 1);
      if (first) {
        sum = t;
      } else {
        AddJacobian(sum, sum, t);
      }
    });
  }

  // The windows of k from the top: `add(r, digit, first)` sets r to the top window's entry
  // (first), then adds each next window's after five doublings.
  template <class AddDigit>
  void WindowLoop(Jacobian& r, const Scalar& k, AddDigit add) const {
    const std::size_t windows = nBits_ / kWindowBits + 1;
    auto window = [&](std::size_t w) {
      unsigned value = 0;
      for (unsigned b = 0; b <= kWindowBits; ++b) {
        if (w == 0 && b == 0) continue;
        value |= Bit(k, kWindowBits * w + b - 1) << b;
      }
      return BoothDigit(value);
    };
    add(r, window(windows - 1), true);
    for (std::size_t w = windows - 1; w-- > 0;) {
      for (unsigned s = 0; s < kWindowBits; ++s) Double(r, r);
      add(r, window(w), false);
    }
  }

  // Comb spacing for the widest order the arithmetic accepts (p + 1 bit, plus the added n).
  static constexpr std::size_t kMaxSpacing = (64 * N + 2 + kTeeth - 1) / kTeeth;

  Field f_;
  std::size_t nBits_;
  bool knownPrimes_;
  Fe a_{}, b_{};
  bool aIsMinus3_ = false;
  Fe z2_{}, z3_{}, zInv2_{}, zInv3_{};
  Affine g_{};
  Scalar n_{};
  std::size_t combSpacing_ = 0;
  std::vector<Affine> comb_;
  std::vector<Affine> baseMultiples_;
  std::optional<OrderField> order_;
};

template <std::size_t N, class Field = PrimeField<N>, class OrderField = PrimeField<N>>
std::unique_ptr<PrimeCurve> MakeCurve(const CurveParameters& c) {
  auto curve = std::make_unique<Curve<N, Field, OrderField>>(c);
  if (!curve->GeneratorOnCurve()) return nullptr;
  return curve;
}

}  // namespace

std::unique_ptr<PrimeCurve> PrimeCurve::Create(const CurveParameters& c) {
  const std::size_t bits = c.p.BitLength();
  if (!c.p.IsOdd() || bits < 3 || c.p.EqualsWord(3) || bits > 64 * kMaxLimbs) return nullptr;
  if (c.n.BitLength() < 2 || c.n.BitLength() > bits + 1) return nullptr;
  for (const BigNumber* v : {&c.a, &c.b, &c.gx, &c.gy, &c.z}) {
    if (*v >= c.p) return nullptr;
  }
  if (c.z.IsZero()) return nullptr;
  switch ((bits + 63) / 64) {
    case 1:
      return MakeCurve<1>(c);
    case 2:
      return MakeCurve<2>(c);
    case 3:
      return MakeCurve<3>(c);
    case 4:
      if (MulxPrimeField4::Available()) {
        if (P256MulxField::Matches(c.p)) return MakeCurve<4, P256MulxField, MulxPrimeField4>(c);
        return MakeCurve<4, MulxPrimeField4, MulxPrimeField4>(c);
      }
      return MakeCurve<4>(c);
    case 5:
      return MakeCurve<5>(c);
    case 6:
      return MakeCurve<6>(c);
    case 7:
      return MakeCurve<7>(c);
    case 8:
      return MakeCurve<8>(c);
    default:
      if (MersenneField521::Matches(c.p)) return MakeCurve<9, MersenneField521>(c);
      return MakeCurve<9>(c);
  }
}

}  // namespace kx
