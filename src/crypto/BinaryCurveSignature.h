// Nyberg-Rueppel (IEEE 1363 ECSP-NR / ECVP-NR) and ECDSA (ANSI X9.62) over a binary curve
// group. The libraries decide how a hash becomes the number e, where the nonce comes from and
// which signature values they refuse; these functions do the group arithmetic. The
// x-coordinate of a point becomes a number through the caller's conversion (its external form
// read as a big-endian number).
#pragma once

#include <functional>

#include "crypto/BigNumber.h"
#include "crypto/BinaryField.h"

namespace kx {

struct BinaryCurveGroup {
  BinaryCurve curve;
  Gf2mPoint generator;
  BigNumber order;  // prime
  int scalarBits;   // ladder length: every scalar the group multiplies is below 2^scalarBits
};

using XCoordinateNumber = std::function<BigNumber(const Gf2mElement&)>;

struct BinaryCurveSignature {
  BigNumber r, s;
};

// r = (x(kG) + e) mod n, s = (k - d r) mod n; k is increased by 1 while r would be 0 (or kG
// would be at infinity). d < n.
BinaryCurveSignature SignNybergRueppel(const BinaryCurveGroup& group, const BigNumber& d,
                                       const BigNumber& e, BigNumber k,
                                       const XCoordinateNumber& xNumber);
// True when (r - x(sG + rQ)) mod n = e for r, s below n, r != 0.
bool VerifyNybergRueppel(const BinaryCurveGroup& group, const Gf2mPoint& q, const BigNumber& e,
                         const BigNumber& r, const BigNumber& s, const XCoordinateNumber& xNumber);

// r = x(kG) mod n, s = k^-1 (e + d r) mod n; k is increased by 1 while r or s would be 0.
BinaryCurveSignature SignEcdsa(const BinaryCurveGroup& group, const BigNumber& d,
                               const BigNumber& e, BigNumber k, const XCoordinateNumber& xNumber);
// The standard verification: r and s in 1..n-1, x(e/s G + r/s Q) mod n = r.
bool VerifyEcdsa(const BinaryCurveGroup& group, const Gf2mPoint& q, const BigNumber& e,
                 const BigNumber& r, const BigNumber& s, const XCoordinateNumber& xNumber);

}  // namespace kx
