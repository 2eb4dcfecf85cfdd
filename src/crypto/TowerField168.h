// GF(2^168) built as a tower over GF(2^7), the field of the EC-161 curves, and its isomorphism
// onto the polynomial basis of x^168 + x^15 + x^3 + x^2 + 1 (Gf2mFieldId::k168), where the
// arithmetic runs. An element of the tower is 24 coefficients c0..c23 in GF(2^7):
//
//   GF(2^7)    x^7 = x + 1          one coefficient, bit i = coefficient of x^i
//   GF(2^21)   t^3 = t + 1          (t^2 part, t part, constant part)
//   GF(2^42)   u^2 = u + 1          u part (3 coefficients), then constant part (3)
//   GF(2^84)   v^2 = u v + 1        v part (6), then constant part (6)
//   GF(2^168)  w^2 = v w + 1        w part (12), then constant part (12)
//
// The isomorphism sends x, t, u, v, w to roots of their relations in the polynomial basis,
// found once; tower bit 7*i + j is bit j of c_i.
#pragma once

#include <array>
#include <cstdint>

#include "crypto/BinaryField.h"

namespace kx {

class TowerField168 {
 public:
  static constexpr int kCoefficients = 24;
  static constexpr int kExternalBytes = 21;
  using Coefficients = std::array<std::uint8_t, kCoefficients>;

  // The isomorphism, computed on first use.
  static const TowerField168& Instance();

  Gf2mElement ToPolynomial(const Coefficients& c) const;
  Coefficients FromPolynomial(const Gf2mElement& e) const;
  // The mask whose parity with an element is bit j of its coefficient c_i.
  const Gf2mElement& CoefficientBitMask(int i, int j) const { return rows_[7 * i + j]; }

  // The 21-byte external form: byte i carries c_i in its low 7 bits; the top bits of bytes 0-6,
  // 7-13 and 14-20 carry c21, c22 and c23, most significant bit first.
  static Coefficients Unpack(const std::uint8_t* bytes);
  static void Pack(const Coefficients& c, std::uint8_t* bytes);

 private:
  TowerField168();

  std::array<Gf2mElement, 168> columns_;  // image of tower bit k in the polynomial basis
  std::array<Gf2mElement, 168> rows_;     // tower bit k = parity(element AND rows_[k])
};

}  // namespace kx
