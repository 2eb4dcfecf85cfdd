#include "crypto/TowerField168.h"

#include <utility>

namespace kx {

namespace {

constexpr int kBits = 168;

bool Bit(const Gf2mElement& a, int i) { return (a[i / 64] >> (i % 64)) & 1; }
void SetBit(Gf2mElement& a, int i) { a[i / 64] |= std::uint64_t{1} << (i % 64); }

int Parity(const Gf2mElement& a, const Gf2mElement& mask) {
  return __builtin_parityll((a[0] & mask[0]) ^ (a[1] & mask[1]) ^ (a[2] & mask[2]));
}

Gf2mElement Power(const Gf2mField& f, Gf2mElement a, unsigned e) {
  Gf2mElement r = Gf2mField::One();
  for (; e != 0; e >>= 1, a = f.Sqr(a)) {
    if (e & 1) r = f.Mul(r, a);
  }
  return r;
}

// The product of g^(2^(step*i)) for i = 0..count-1: g^((2^168 - 1) / (2^step - 1)) when
// step * count = 168, an element of the subfield GF(2^step).
Gf2mElement SubfieldNorm(const Gf2mField& f, const Gf2mElement& g, int step, int count) {
  Gf2mElement r = Gf2mField::One(), frob = g;
  for (int i = 0; i < count; ++i) {
    r = f.Mul(r, frob);
    for (int s = 0; s < step; ++s) frob = f.Sqr(frob);
  }
  return r;
}

// A root of z^step-degree relation `isRoot` in GF(2^step) (2^step - 1 prime, so every element
// but 1 generates the subfield's group): searched among the powers of a subfield generator.
template <class IsRoot>
Gf2mElement SubfieldRoot(const Gf2mField& f, int step, IsRoot isRoot) {
  const unsigned order = (1u << step) - 1;
  for (std::uint64_t candidate = 2;; ++candidate) {
    const Gf2mElement gen = SubfieldNorm(f, Gf2mElement{candidate, 0, 0, 0}, step, kBits / step);
    if (gen == Gf2mField::One()) continue;
    for (unsigned k = 1; k < order; ++k) {
      const Gf2mElement z = Power(f, gen, k);
      if (isRoot(z)) return z;
    }
  }
}

// A root g of g^2 = lambda g + 1: g = lambda y with y^2 + y = 1 / lambda^2.
Gf2mElement QuadraticRoot(const Gf2mField& f, const Gf2mElement& lambda) {
  const Gf2mElement y = *f.SolveQuadratic(f.Inv(f.Sqr(lambda)));
  return f.Mul(lambda, y);
}

}  // namespace

const TowerField168& TowerField168::Instance() {
  static const TowerField168 instance;
  return instance;
}

TowerField168::TowerField168() {
  const Gf2mField f(Gf2mFieldId::k168);
  const Gf2mElement one = Gf2mField::One();
  const Gf2mElement x7 = SubfieldRoot(f, 7, [&](const Gf2mElement& z) {
    return Gf2mField::Add(Gf2mField::Add(Power(f, z, 7), z), one) == Gf2mField::Zero();
  });
  const Gf2mElement t = SubfieldRoot(f, 3, [&](const Gf2mElement& z) {
    return Gf2mField::Add(Gf2mField::Add(Power(f, z, 3), z), one) == Gf2mField::Zero();
  });
  const Gf2mElement u = QuadraticRoot(f, one);
  const Gf2mElement v = QuadraticRoot(f, u);
  const Gf2mElement w = QuadraticRoot(f, v);

  // Coefficient c_i multiplies (w or 1)(v or 1)(u or 1)(t^2, t or 1).
  const Gf2mElement tPowers[3] = {f.Sqr(t), t, one};
  for (int i = 0; i < kCoefficients; ++i) {
    Gf2mElement m = tPowers[i % 3];
    if (i % 6 < 3) m = f.Mul(m, u);
    if (i % 12 < 6) m = f.Mul(m, v);
    if (i < 12) m = f.Mul(m, w);
    for (int j = 0; j < 7; ++j, m = f.Mul(m, x7)) columns_[7 * i + j] = m;
  }

  // Gauss-Jordan on the rows of the matrix (row p: bit p of every column) beside the identity.
  std::array<std::pair<Gf2mElement, Gf2mElement>, kBits> rows;
  for (int p = 0; p < kBits; ++p) {
    Gf2mElement r{}, e{};
    for (int k = 0; k < kBits; ++k) {
      if (Bit(columns_[k], p)) SetBit(r, k);
    }
    SetBit(e, p);
    rows[p] = {r, e};
  }
  for (int k = 0; k < kBits; ++k) {
    int pivot = k;
    while (!Bit(rows[pivot].first, k)) ++pivot;  // the matrix is invertible: the tower is a field
    std::swap(rows[k], rows[pivot]);
    for (int p = 0; p < kBits; ++p) {
      if (p != k && Bit(rows[p].first, k)) {
        rows[p].first = Gf2mField::Add(rows[p].first, rows[k].first);
        rows[p].second = Gf2mField::Add(rows[p].second, rows[k].second);
      }
    }
  }
  for (int k = 0; k < kBits; ++k) rows_[k] = rows[k].second;
}

Gf2mElement TowerField168::ToPolynomial(const Coefficients& c) const {
  Gf2mElement r{};
  for (int k = 0; k < kBits; ++k) {
    const std::uint64_t mask = 0 - static_cast<std::uint64_t>((c[k / 7] >> (k % 7)) & 1);
    for (int w = 0; w < 3; ++w) r[w] ^= columns_[k][w] & mask;
  }
  return r;
}

TowerField168::Coefficients TowerField168::FromPolynomial(const Gf2mElement& e) const {
  Coefficients c{};
  for (int k = 0; k < kBits; ++k) {
    c[k / 7] |= static_cast<std::uint8_t>(Parity(e, rows_[k]) << (k % 7));
  }
  return c;
}

TowerField168::Coefficients TowerField168::Unpack(const std::uint8_t* bytes) {
  Coefficients c{};
  for (int i = 0; i < kExternalBytes; ++i) {
    c[i] = bytes[i] & 0x7F;
    // Byte 7g + j carries bit 6 - j of c_(21 + g).
    c[21 + i / 7] |= static_cast<std::uint8_t>((bytes[i] >> 7) << (6 - i % 7));
  }
  return c;
}

void TowerField168::Pack(const Coefficients& c, std::uint8_t* bytes) {
  for (int i = 0; i < kExternalBytes; ++i) {
    const int top = (c[21 + i / 7] >> (6 - i % 7)) & 1;
    bytes[i] = static_cast<std::uint8_t>((c[i] & 0x7F) | (top << 7));
  }
}

}  // namespace kx
