// Binary fields GF(2^167), GF(2^211) and GF(2^168) and curves y^2 + x*y = x^3 + a*x^2 + b over
// them, behind one interface whatever the field and whatever the processor: each operation
// runs the PCLMULQDQ instantiation when the processor has the instruction, else the portable
// one (a field can also be asked for the portable path, which is how the tests compare them).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kx {

class BigNumber;

// A field element: bit i is the coefficient of x^i; words beyond the field are 0.
using Gf2mElement = std::array<std::uint64_t, 4>;

enum class Gf2mFieldId {
  k167,  // x^167 + x^6 + 1
  k211,  // x^211 + x^11 + x^10 + x^8 + 1
  k168,  // x^168 + x^15 + x^3 + x^2 + 1
};

// An affine point, or the point at infinity.
struct Gf2mPoint {
  Gf2mElement x{}, y{};
  bool infinity = true;
};

// The operations of one field with one backend (Gf2mOps.h fills it).
struct Gf2mOps {
  int bits;
  void (*mul)(Gf2mElement&, const Gf2mElement&, const Gf2mElement&);
  void (*sqr)(Gf2mElement&, const Gf2mElement&);
  void (*inv)(Gf2mElement&, const Gf2mElement&);
  void (*sqrt)(Gf2mElement&, const Gf2mElement&);
  int (*trace)(const Gf2mElement&);
  bool (*solveQuadratic)(Gf2mElement&, const Gf2mElement&);
  // The x-only ladder: out = X1, Z1 (k*P) and X2, Z2 ((k+1)*P) for the scalar's low `bits`
  // bits (words least significant first) and x = x(P), on the curve with sqrt(b) = sqrtB.
  void (*ladder)(Gf2mElement out[4], const std::uint64_t* k, int bits, const Gf2mElement& x,
                 const Gf2mElement& sqrtB);
};

class Gf2mField {
 public:
  // The field with PCLMULQDQ when the processor has it, unless `portable` asks for the other.
  explicit Gf2mField(Gf2mFieldId id, bool portable = false);

  Gf2mFieldId id() const { return id_; }
  int Bits() const { return ops_->bits; }
  bool UsesPclmul() const { return pclmul_; }

  static Gf2mElement Zero() { return Gf2mElement{}; }
  static Gf2mElement One() { return Gf2mElement{1, 0, 0, 0}; }
  static Gf2mElement Add(const Gf2mElement& a, const Gf2mElement& b);
  static bool IsZero(const Gf2mElement& a);
  // True when the element has no bit at or above m.
  bool InRange(const Gf2mElement& a) const;

  Gf2mElement Mul(const Gf2mElement& a, const Gf2mElement& b) const;
  Gf2mElement Sqr(const Gf2mElement& a) const;
  Gf2mElement Inv(const Gf2mElement& a) const;  // 0 for 0
  Gf2mElement Sqrt(const Gf2mElement& a) const;
  int Trace(const Gf2mElement& a) const;
  // A solution of z^2 + z = a (the other is z + 1), or nothing when the trace of a is 1.
  std::optional<Gf2mElement> SolveQuadratic(const Gf2mElement& a) const;

  // The n big-endian bytes as an element (n <= 32; bits at or above m are kept, see InRange).
  static Gf2mElement FromBigEndian(const std::uint8_t* p, std::size_t n);
  // The element as n big-endian bytes (n <= 32).
  static void ToBigEndian(const Gf2mElement& a, std::uint8_t* out, std::size_t n);

  const Gf2mOps& ops() const { return *ops_; }

 private:
  Gf2mFieldId id_;
  bool pclmul_;
  const Gf2mOps* ops_;
};

class BinaryCurve {
 public:
  // The curve y^2 + x*y = x^3 + a*x^2 + b; a and b are elements of the field.
  BinaryCurve(const Gf2mField& field, const Gf2mElement& a, const Gf2mElement& b);

  const Gf2mField& field() const { return field_; }
  const Gf2mElement& a() const { return a_; }
  const Gf2mElement& b() const { return b_; }

  bool OnCurve(const Gf2mPoint& p) const;

  // The point with x-coordinate x: for x != 0, y = x*z with z^2 + z = x + a + b/x^2 and the
  // parity of (z AND bitMask) equal to bit; for x = 0, y = sqrt(b). Nothing when there is no
  // such point.
  std::optional<Gf2mPoint> Decompress(const Gf2mElement& x, int bit,
                                      const Gf2mElement& bitMask) const;
  // The parity of (y/x AND bitMask) for x != 0; 1 for x = 0; 0 at infinity.
  int CompressionBit(const Gf2mPoint& p, const Gf2mElement& bitMask) const;

  // k*P for 0 <= k < 2^scalarBits (scalarBits <= 320): a Montgomery ladder on x-coordinates
  // that runs the same steps and touches the same memory whatever the value of k.
  Gf2mPoint Multiply(const BigNumber& k, const Gf2mPoint& p, int scalarBits) const;
  // x(k*P) by the same ladder without recovering y; nothing at infinity.
  std::optional<Gf2mElement> MultiplyX(const BigNumber& k, const Gf2mPoint& p,
                                       int scalarBits) const;
  // u*P + v*Q (for verification: the scalars are public).
  Gf2mPoint MultiplyAdd(const BigNumber& u, const Gf2mPoint& p, const BigNumber& v,
                        const Gf2mPoint& q, int scalarBits) const;

  Gf2mPoint Add(const Gf2mPoint& p, const Gf2mPoint& q) const;
  Gf2mPoint Negate(const Gf2mPoint& p) const;

 private:
  struct LadderResult {
    Gf2mElement x1, z1, x2, z2;
  };
  LadderResult Ladder(const BigNumber& k, const Gf2mElement& x, int scalarBits) const;
  // k*P from the ladder's k*P and (k+1)*P (Lopez-Dahab y recovery).
  Gf2mPoint RecoverY(const LadderResult& r, const Gf2mPoint& p) const;
  // k*P for the point (0, sqrt(b)) of order 2.
  Gf2mPoint MultiplyOrderTwo(const BigNumber& k, const Gf2mPoint& p) const;

  Gf2mField field_;
  Gf2mElement a_, b_, sqrtB_;
};

}  // namespace kx
