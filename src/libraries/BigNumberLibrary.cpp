#include "libraries/BigNumberLibrary.h"

#include <algorithm>

namespace kx {

namespace {

using Result = BigNumberLibrary::Result;

// A result longer than the longest string becomes 0 with 0x4F02.
Result Finish(BigNumber value, std::uint16_t error = 0) {
  if (value.ByteLength() > BigNumberLibrary::kMaxResultBytes) {
    return {BigNumber(), BigNumberLibrary::kResultTooLong};
  }
  return {std::move(value), error};
}

// op over the limbs of both numbers, the shorter one zero-extended.
template <typename Op>
BigNumber Bitwise(const BigNumber& a, const BigNumber& b, Op op) {
  const auto& la = a.limbs();
  const auto& lb = b.limbs();
  const std::size_t n = std::max(la.size(), lb.size());
  std::vector<std::uint8_t> bytes(8 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const BigNumber::Limb r = op(i < la.size() ? la[i] : 0, i < lb.size() ? lb[i] : 0);
    for (unsigned j = 0; j < 8; ++j) bytes[8 * i + j] = static_cast<std::uint8_t>(r >> (8 * j));
  }
  return BigNumber::FromLittleEndian(bytes.data(), bytes.size());
}

BigNumber MulMod(BigNumber a, const BigNumber& b, const BigNumber& m) {
  a.Multiply(b);
  a.Remainder(m);
  return a;
}

BigNumber PowMod(BigNumber x, const BigNumber& e, const BigNumber& m) {
  x.ModPow(e, m);
  return x;
}

// (a - b) mod m for a, b below m: never negative.
BigNumber SubMod(BigNumber a, const BigNumber& b, const BigNumber& m) {
  a.Add(m);
  a.Subtract(b);
  a.Remainder(m);
  return a;
}

// Cipolla's method for b = 1 mod 8: the smallest t >= 1 with (t^2 - r / b) = -1, then
// (t + w)^((b + 1) / 2) in GF(b)[w] / (w^2 - (t^2 - r)); its constant part is the candidate.
// The search is bounded: for a prime b a t turns up within a few steps, and for a b whose
// Jacobi symbols are never -1 (an odd square) no t exists at all.
constexpr std::uint32_t kCipollaSearch = 10000;

std::optional<BigNumber> Cipolla(const BigNumber& r, const BigNumber& b) {
  BigNumber t, w;
  bool found = false;
  for (std::uint32_t i = 1; i <= kCipollaSearch && !found; ++i) {
    t.Assign(i);
    if (!(t < b)) break;
    w = SubMod(MulMod(t, t, b), r, b);
    found = w.Jacobi(b) == -1;
  }
  if (!found) return std::nullopt;
  // (x0 + x1 w)(y0 + y1 w) = (x0 y0 + x1 y1 w2) + (x0 y1 + x1 y0) w, with w2 = t^2 - r.
  BigNumber e = b;
  e.AddWord(1);
  e.ShiftRight(1);
  BigNumber r0(1), r1;  // result 1
  BigNumber s0 = t, s1(1);
  auto multiply = [&](BigNumber& x0, BigNumber& x1, const BigNumber& y0, const BigNumber& y1) {
    BigNumber c0 = MulMod(x0, y0, b);
    c0.Add(MulMod(MulMod(x1, y1, b), w, b));
    c0.Remainder(b);
    BigNumber c1 = MulMod(x0, y1, b);
    c1.Add(MulMod(x1, y0, b));
    c1.Remainder(b);
    x0 = c0;
    x1 = c1;
  };
  for (std::size_t bit = e.BitLength(); bit-- > 0;) {
    const BigNumber q0 = r0, q1 = r1;
    multiply(r0, r1, q0, q1);
    if (e.GetBit(bit)) multiply(r0, r1, s0, s1);
  }
  return r0;
}

}  // namespace

std::vector<std::uint8_t> BigNumberLibrary::Bytes(const BigNumber& value,
                                                  std::optional<std::size_t> fixedLength) {
  std::vector<std::uint8_t> out(fixedLength ? *fixedLength : value.ByteLength());
  value.ToBigEndian(out.data(), out.size());
  return out;
}

int BigNumberLibrary::Compare(const BigNumber& a, const BigNumber& b) {
  if (a < b) return -1;
  return a == b ? 0 : 1;
}

Result BigNumberLibrary::Add(const BigNumber& a, const BigNumber& b) {
  BigNumber r = a;
  r.Add(b);
  return Finish(std::move(r));
}

Result BigNumberLibrary::Multiply(const BigNumber& a, const BigNumber& b) {
  BigNumber r = a;
  r.Multiply(b);
  return Finish(std::move(r));
}

Result BigNumberLibrary::Subtract(const BigNumber& a, const BigNumber& b, bool& negative) {
  negative = a < b;
  BigNumber r = negative ? b : a;
  r.Subtract(negative ? a : b);
  return Finish(std::move(r));
}

Result BigNumberLibrary::Divide(const BigNumber& a, const BigNumber& b) {
  if (b.IsZero()) return {BigNumber(), kDivisionByZero};
  BigNumber r = a;
  r.Divide(b);
  return Finish(std::move(r));
}

Result BigNumberLibrary::Remainder(const BigNumber& a, const BigNumber& b) {
  if (b.IsZero()) return {BigNumber(), kDivisionByZero};
  BigNumber r = a;
  r.Remainder(b);
  return Finish(std::move(r));
}

BigNumberLibrary::QuotientRemainder BigNumberLibrary::DivideWithRemainder(const BigNumber& a,
                                                                          const BigNumber& b) {
  QuotientRemainder out;
  if (b.IsZero()) {
    out.error = kDivisionByZero;
    return out;
  }
  out.remainder = a;
  out.remainder.DivideWithRemainder(b, &out.quotient);
  return out;
}

Result BigNumberLibrary::ShiftLeft(const BigNumber& a, int k) {
  if (k < 0) return {BigNumber(), kNegativeShift};
  // Anything shifted beyond the longest string is too long; zero stays zero.
  if (!a.IsZero() && a.BitLength() + static_cast<std::size_t>(k) > 8 * kMaxResultBytes) {
    return {BigNumber(), kResultTooLong};
  }
  BigNumber r = a;
  r.ShiftLeft(static_cast<std::size_t>(k));
  return Finish(std::move(r));
}

Result BigNumberLibrary::ShiftRight(const BigNumber& a, int k) {
  if (k < 0) return {BigNumber(), kNegativeShift};
  BigNumber r = a;
  r.ShiftRight(static_cast<std::size_t>(k));
  return Finish(std::move(r));
}

Result BigNumberLibrary::And(const BigNumber& a, const BigNumber& b) {
  return Finish(Bitwise(a, b, [](BigNumber::Limb x, BigNumber::Limb y) { return x & y; }));
}

Result BigNumberLibrary::Or(const BigNumber& a, const BigNumber& b) {
  return Finish(Bitwise(a, b, [](BigNumber::Limb x, BigNumber::Limb y) { return x | y; }));
}

Result BigNumberLibrary::Xor(const BigNumber& a, const BigNumber& b) {
  return Finish(Bitwise(a, b, [](BigNumber::Limb x, BigNumber::Limb y) { return x ^ y; }));
}

Result BigNumberLibrary::ModPow(const BigNumber& x, const BigNumber& e, const BigNumber& m) {
  return Finish(PowMod(x, e, m));
}

Result BigNumberLibrary::Gcd(const BigNumber& a, const BigNumber& b) {
  BigNumber r = a;
  r.Gcd(b);
  return Finish(std::move(r));
}

Result BigNumberLibrary::ModInverse(const BigNumber& a, const BigNumber& b) {
  if (b.IsZero()) return {BigNumber(), kDivisionByZero};
  BigNumber r = a;
  const bool found = r.ModInverse(b);
  return Finish(std::move(r), found ? 0 : kNoInverse);
}

Result BigNumberLibrary::SquareRoot(const BigNumber& a, const BigNumber& b) {
  BigNumber r = a;
  r.Remainder(b);  // b = 0: the division error leaves the call
  if (r.IsZero()) return {BigNumber(), 0};
  std::optional<BigNumber> y;
  switch (b.RemainderWord(8)) {
    case 3:
    case 7: {
      BigNumber e = b;
      e.AddWord(1);
      e.ShiftRight(2);
      y = PowMod(r, e, b);
      break;
    }
    case 5: {
      BigNumber twoR = r;
      twoR.ShiftLeft(1);
      twoR.Remainder(b);
      BigNumber e = b;
      e.SubtractWord(5);
      e.ShiftRight(3);
      const BigNumber v = PowMod(twoR, e, b);
      const BigNumber i = MulMod(twoR, MulMod(v, v, b), b);
      y = MulMod(MulMod(r, v, b), SubMod(i, BigNumber(1), b), b);
      break;
    }
    case 1:
      y = Cipolla(r, b);
      break;
    default:
      y = BigNumber();  // even b: no method
      break;
  }
  if (!y || MulMod(*y, *y, b) != r) return {BigNumber(), kNoSquareRoot};
  return Finish(std::move(*y));
}

BigNumberLibrary::Symbol BigNumberLibrary::Jacobi(const BigNumber& a, const BigNumber& b) {
  try {
    return {a.Jacobi(b), 0};
  } catch (const BigNumberException&) {
    return {0, kJacobiModulus};
  }
}

}  // namespace kx
