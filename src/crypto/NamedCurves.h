// The 19 built-in prime-field curves by number: the brainpool curves of RFC 5639 and the NIST
// prime curves of FIPS 186, with their published parameters.
#pragma once

#include <span>

#include "crypto/PrimeCurve.h"

namespace kx {

struct NamedCurve {
  int number;
  const char* name;
  // Published parameters, big-endian hexadecimal.
  const char *p, *a, *b, *n, *gx, *gy;
  // For an r1 curve: the number of its t1 twin (a = -3) and the twist parameter Z that maps
  // the r1 curve onto it; 0 and null otherwise.
  int twin;
  const char* z;
};

std::span<const NamedCurve> NamedCurves();
// The curve with this number (1 to 19), or null.
const NamedCurve* FindNamedCurve(int number);
// What the arithmetic computes on: the curve itself, or for an r1 curve its t1 twin and Z.
CurveParameters ComputingParameters(const NamedCurve& curve);
// A big-endian hexadecimal string as a number.
BigNumber BigNumberFromHex(const char* hex);

}  // namespace kx
