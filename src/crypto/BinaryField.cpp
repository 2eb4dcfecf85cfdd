/*
 * Implements arithmetic in GF(2^m) and on the binary curve y^2 + xy = x^3 + ax^2 + b. Gf2mField
 * picks an operations table, the carry-less-multiply one when it is not forced portable and the
 * CPU offers PCLMULQDQ and SSE4.1. It then wraps that table's routines as value-returning methods
 * on four-word elements. BinaryCurve builds affine addition, negation, point compression and
 * decompression on top of those. Scalar multiplication runs the table's x-only ladder, then
 * recovers y. sqrtB_, computed once in the constructor, serves both the ladder and the point with
 * x = 0.
 */
#include "crypto/BinaryField.h"

#include <cpuid.h>

#include <algorithm>

#include "crypto/BigNumber.h"
#include "crypto/Gf2mOps.h"

namespace kx {

namespace gf2m {

bool HasPclmul() {
  // The CPU is queried once; later calls reuse the stored flag.
  static const bool available = [] {
    // CPUID leaf 1, ECX: PCLMULQDQ (bit 1), SSE4.1 (bit 19).
    unsigned eax, ebx, ecx, edx;
    // __get_cpuid returns 0 when leaf 1 is unsupported, which leaves the carry-less path off.
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const unsigned need = (1u << 1) | (1u << 19);
    return (ecx & need) == need;
  }();
  return available;
}

}  // namespace gf2m

namespace {

constexpr int kMaxScalarWords = 5;

// XORs together the bits of a that mask selects, i.e. the GF(2) dot product of a and mask.
int Parity(const Gf2mElement& a, const Gf2mElement& mask) {
  std::uint64_t acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc ^= a[i] & mask[i];
  return __builtin_parityll(acc);
}

}  // namespace

// ops_ reads pclmul_, so pclmul_ must be declared before ops_ in the class, since members
// initialise in declaration order.
Gf2mField::Gf2mField(Gf2mFieldId id, bool portable)
    : id_(id),
      pclmul_(!portable && gf2m::HasPclmul()),
      ops_(pclmul_ ? &gf2m::PclmulOps(id) : &gf2m::PortableOps(id)) {}

Gf2mElement Gf2mField::Add(const Gf2mElement& a, const Gf2mElement& b) {
  Gf2mElement r;
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = a[i] ^ b[i];
  return r;
}

bool Gf2mField::IsZero(const Gf2mElement& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

bool Gf2mField::InRange(const Gf2mElement& a) const {
  const int bits = Bits();
  // Word i holds bits 64i..64i+63. Words wholly at or above Bits() must be zero, and the word
  // holding the top bit must be clear from bit Bits() up; e.g. Bits() = 163 needs a[2] >> 35 == 0
  // and a[3] == 0.
  for (int i = 0; i < 4; ++i) {
    const int low = 64 * i;
    if (low >= bits) {
      if (a[i] != 0) return false;
    } else if (bits - low < 64 && (a[i] >> (bits - low)) != 0) {
      return false;
    }
  }
  return true;
}

Gf2mElement Gf2mField::Mul(const Gf2mElement& a, const Gf2mElement& b) const {
  Gf2mElement r;
  ops_->mul(r, a, b);
  return r;
}

Gf2mElement Gf2mField::Sqr(const Gf2mElement& a) const {
  Gf2mElement r;
  ops_->sqr(r, a);
  return r;
}

Gf2mElement Gf2mField::Inv(const Gf2mElement& a) const {
  Gf2mElement r;
  ops_->inv(r, a);
  return r;
}

Gf2mElement Gf2mField::Sqrt(const Gf2mElement& a) const {
  Gf2mElement r;
  ops_->sqrt(r, a);
  return r;
}

int Gf2mField::Trace(const Gf2mElement& a) const { return ops_->trace(a); }

std::optional<Gf2mElement> Gf2mField::SolveQuadratic(const Gf2mElement& a) const {
  Gf2mElement z;
  if (!ops_->solveQuadratic(z, a)) return std::nullopt;
  return z;
}

Gf2mElement Gf2mField::FromBigEndian(const std::uint8_t* p, std::size_t n) {
  Gf2mElement r{};
  for (std::size_t i = 0; i < n; ++i) {
    // Byte i of n lands at bit 8(n-1-i), so the last byte is least significant; bit/64 must stay
    // inside the element, which bounds n.
    const std::size_t bit = 8 * (n - 1 - i);
    r[bit / 64] |= std::uint64_t{p[i]} << (bit % 64);
  }
  return r;
}

void Gf2mField::ToBigEndian(const Gf2mElement& a, std::uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t bit = 8 * (n - 1 - i);
    out[i] = static_cast<std::uint8_t>(a[bit / 64] >> (bit % 64));
  }
}

BinaryCurve::BinaryCurve(const Gf2mField& field, const Gf2mElement& a, const Gf2mElement& b)
    : field_(field), a_(a), b_(b), sqrtB_(field.Sqrt(b)) {}

bool BinaryCurve::OnCurve(const Gf2mPoint& p) const {
  if (p.infinity) return true;
  const Gf2mField& f = field_;
  const Gf2mElement x2 = f.Sqr(p.x);
  // Checks y^2 + xy = x^3 + ax^2 + b, with the right side written as x^2(x + a) + b.
  const Gf2mElement left = f.Add(f.Sqr(p.y), f.Mul(p.x, p.y));
  const Gf2mElement right = f.Add(f.Mul(x2, f.Add(p.x, a_)), b_);
  return left == right;
}

std::optional<Gf2mPoint> BinaryCurve::Decompress(const Gf2mElement& x, int bit,
                                                 const Gf2mElement& bitMask) const {
  const Gf2mField& f = field_;
  // With x = 0 the equation reduces to y^2 = b, so y = sqrt(b) and the bit plays no part.
  if (Gf2mField::IsZero(x)) return Gf2mPoint{x, sqrtB_, false};
  // Substituting y = xz turns the curve equation into z^2 + z = x + a + b/x^2.
  const Gf2mElement beta = f.Add(f.Add(x, a_), f.Mul(b_, f.Sqr(f.Inv(x))));
  std::optional<Gf2mElement> z = f.SolveQuadratic(beta);
  if (!z) return std::nullopt;
  // If z solves z^2 + z = beta, so does z + 1; adding One switches to that root when the parity
  // under bitMask disagrees with bit.
  if (Parity(*z, bitMask) != (bit & 1)) *z = f.Add(*z, Gf2mField::One());
  return Gf2mPoint{x, f.Mul(x, *z), false};
}

int BinaryCurve::CompressionBit(const Gf2mPoint& p, const Gf2mElement& bitMask) const {
  if (p.infinity) return 0;
  if (Gf2mField::IsZero(p.x)) return 1;
  // y/x is the z that Decompress solves for, so its parity under the same mask is the bit
  // Decompress expects.
  return Parity(field_.Mul(p.y, field_.Inv(p.x)), bitMask);
}

BinaryCurve::LadderResult BinaryCurve::Ladder(const BigNumber& k, const Gf2mElement& x,
                                              int scalarBits) const {
  std::uint64_t words[kMaxScalarWords] = {};
  const auto& limbs = k.limbs();
  // Only the low kMaxScalarWords limbs of k (320 bits) reach the ladder, and scalarBits is clamped
  // to match; unused words stay zero.
  std::copy_n(limbs.begin(), std::min<std::size_t>(limbs.size(), kMaxScalarWords), words);
  Gf2mElement out[4];
  field_.ops().ladder(out, words, std::min(scalarBits, 64 * kMaxScalarWords), x, sqrtB_);
  return LadderResult{out[0], out[1], out[2], out[3]};
}

Gf2mPoint BinaryCurve::RecoverY(const LadderResult& r, const Gf2mPoint& p) const {
  const Gf2mField& f = field_;
  // Gf2mPoint{} is what this file returns wherever the result is the point at infinity.
  if (Gf2mField::IsZero(r.z1)) return Gf2mPoint{};
  if (Gf2mField::IsZero(r.z2)) return Negate(p);  // (k+1)P = O, so kP = -P
  //  x_k = X1/Z1,  y_k = (x + x_k) [(X1 + x Z1)(X2 + x Z2) + (x^2 + y) Z1 Z2] / (x Z1 Z2) + y
  const Gf2mElement z1z2 = f.Mul(r.z1, r.z2);
  // One inversion of x*Z1*Z2 serves both coordinates: x_k = X1*x*Z2 / (x*Z1*Z2) = X1/Z1.
  const Gf2mElement inv = f.Inv(f.Mul(p.x, z1z2));
  const Gf2mElement xk = f.Mul(f.Mul(r.x1, f.Mul(p.x, r.z2)), inv);
  const Gf2mElement s = f.Mul(f.Add(r.x1, f.Mul(p.x, r.z1)), f.Add(r.x2, f.Mul(p.x, r.z2)));
  const Gf2mElement t = f.Add(s, f.Mul(f.Add(f.Sqr(p.x), p.y), z1z2));
  const Gf2mElement yk = f.Add(f.Mul(f.Mul(f.Add(p.x, xk), t), inv), p.y);
  return Gf2mPoint{xk, yk, false};
}

Gf2mPoint BinaryCurve::MultiplyOrderTwo(const BigNumber& k, const Gf2mPoint& p) const {
  // A point with x = 0 equals its own negative (x + y = y), so it has order two: odd k gives P,
  // even k infinity.
  return k.IsOdd() ? p : Gf2mPoint{};
}

Gf2mPoint BinaryCurve::Multiply(const BigNumber& k, const Gf2mPoint& p, int scalarBits) const {
  if (p.infinity) return p;
  if (Gf2mField::IsZero(p.x)) return MultiplyOrderTwo(k, p);
  return RecoverY(Ladder(k, p.x, scalarBits), p);
}

std::optional<Gf2mElement> BinaryCurve::MultiplyX(const BigNumber& k, const Gf2mPoint& p,
                                                  int scalarBits) const {
  if (p.infinity) return std::nullopt;
  if (Gf2mField::IsZero(p.x)) {
    if (!k.IsOdd()) return std::nullopt;
    return p.x;
  }
  const LadderResult r = Ladder(k, p.x, scalarBits);
  // Z1 = 0 means kP is at infinity, which has no x-coordinate.
  if (Gf2mField::IsZero(r.z1)) return std::nullopt;
  return field_.Mul(r.x1, field_.Inv(r.z1));
}

Gf2mPoint BinaryCurve::MultiplyAdd(const BigNumber& u, const Gf2mPoint& p, const BigNumber& v,
                                   const Gf2mPoint& q, int scalarBits) const {
  // Each product runs its own ladder, and the two are then added in affine form.
  return Add(Multiply(u, p, scalarBits), Multiply(v, q, scalarBits));
}

Gf2mPoint BinaryCurve::Negate(const Gf2mPoint& p) const {
  if (p.infinity) return p;
  // On this curve -(x, y) = (x, x + y).
  return Gf2mPoint{p.x, Gf2mField::Add(p.x, p.y), false};
}

Gf2mPoint BinaryCurve::Add(const Gf2mPoint& p, const Gf2mPoint& q) const {
  const Gf2mField& f = field_;
  if (p.infinity) return q;
  if (q.infinity) return p;
  Gf2mElement lambda;
  if (p.x == q.x) {
    // Equal x with different y means q = -p; doubling a point with x = 0 gives infinity because it
    // has order two.
    if (p.y != q.y || Gf2mField::IsZero(p.x)) return Gf2mPoint{};  // q = -p
    // Doubling: lambda = x + y/x.
    lambda = f.Add(p.x, f.Mul(p.y, f.Inv(p.x)));
  } else {
    lambda = f.Mul(f.Add(p.y, q.y), f.Inv(f.Add(p.x, q.x)));
  }
  // x3 = lambda^2 + lambda + x1 + x2 + a; for a doubling, x1 + x2 cancels to 0.
  const Gf2mElement x3 = f.Add(f.Add(f.Add(f.Sqr(lambda), lambda), f.Add(p.x, q.x)), a_);
  const Gf2mElement y3 = f.Add(f.Add(f.Mul(lambda, f.Add(p.x, x3)), x3), p.y);
  return Gf2mPoint{x3, y3, false};
}

}  // namespace kx
