// Arithmetic on a short Weierstrass curve y^2 = x^3 + a*x + b over a prime field GF(p).
//
// The curve is computed on in the coordinates given by its parameters; a twist parameter Z other
// than 1 makes the points the caller sees those of the isomorphic curve with coefficients
// a*Z^-4 and b*Z^-6: a caller's point (x, y) is carried in as (x*Z^2, y*Z^3) and brought back by
// the inverse map (this is how a brainpool r1 curve is computed on its t1 twin, whose a is -3).
//
// Field elements are kept in Montgomery form on 64-bit limbs; points in Jacobian coordinates.
// Multiples of the generator use a signed comb of 7 teeth over a table of 64 affine points;
// multiples of other points a signed fixed window of 5 bits. Both take the same steps and read
// every table entry whatever the scalar, so that a secret scalar chooses neither a branch nor a
// memory address (the single exception is the doubling case inside an addition, which needs two
// equal partial sums and does not occur for valid points and scalars below the order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "crypto/BigNumber.h"

namespace kx {

// The computing curve and its twist parameter; every value below p, Z not zero.
struct CurveParameters {
  BigNumber p, a, b, n, gx, gy;
  BigNumber z{1};
  // p and n are known primes (a named curve): inverses of public values may then take Euclid's
  // algorithm, which gives the same result as Fermat's a^(m-2) only for a prime modulus m.
  bool knownPrimes = false;
};

// An affine point in the caller's coordinates, or the point at infinity.
struct CurvePoint {
  BigNumber x, y;
  bool infinity = false;
};

class PrimeCurve {
 public:
  // Largest field the arithmetic handles: 9 limbs of 64 bits (576 bits).
  static constexpr std::size_t kMaxLimbs = 9;

  // Nullptr when the parameters do not make a usable curve: p even, below 5 or wider than
  // kMaxLimbs limbs; n below 2 or more than one bit wider than p; a, b, G, Z not below p; Z zero;
  // G not on the curve.
  static std::unique_ptr<PrimeCurve> Create(const CurveParameters& parameters);
  virtual ~PrimeCurve() = default;

  const BigNumber& Prime() const { return p_; }
  const BigNumber& Order() const { return n_; }
  std::size_t FieldBits() const { return p_.BitLength(); }

  // True when both coordinates are below p and the point satisfies the caller's curve equation.
  virtual bool IsOnCurve(const CurvePoint& point) const = 0;
  // The y whose lowest bit is `odd` with (x, y) on the caller's curve; none when x is not below
  // p or x^3 + a*x + b has no square root.
  virtual std::optional<BigNumber> RecoverY(const BigNumber& x, bool odd) const = 0;
  // k*G for k below n, in constant time.
  virtual CurvePoint MultiplyBase(const BigNumber& k) const = 0;
  // k*P for k below n, in constant time.
  virtual CurvePoint Multiply(const CurvePoint& point, const BigNumber& k) const = 0;
  // u1*G + u2*Q for public u1, u2 below n (variable time).
  virtual CurvePoint MultiplyAdd(const BigNumber& u1, const BigNumber& u2,
                                 const CurvePoint& q) const = 0;
  virtual CurvePoint Add(const CurvePoint& first, const CurvePoint& second) const = 0;
  // The generator in the caller's coordinates.
  virtual CurvePoint Generator() const = 0;

  // Arithmetic modulo the order n, constant time when n is odd and no wider than p's limbs
  // (every named curve). Reduce takes any value; the others values below n. Invert is Fermat's
  // a^(n-2), the inverse when n is prime.
  virtual BigNumber ReduceModOrder(const BigNumber& x) const = 0;
  virtual BigNumber AddModOrder(const BigNumber& a, const BigNumber& b) const = 0;
  virtual BigNumber SubModOrder(const BigNumber& a, const BigNumber& b) const = 0;
  virtual BigNumber MulModOrder(const BigNumber& a, const BigNumber& b) const = 0;
  virtual BigNumber InvertModOrder(const BigNumber& a) const = 0;
  // The same for a public a (a signature's s): variable time when the primes are known.
  virtual BigNumber InvertModOrderPublic(const BigNumber& a) const = 0;

 protected:
  PrimeCurve(const BigNumber& p, const BigNumber& n) : p_(p), n_(n) {}

 private:
  BigNumber p_, n_;
};

}  // namespace kx
