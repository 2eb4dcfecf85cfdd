/*
 * Converts between byte, 16-bit and 32-bit word forms and 64-bit limbs, and does in-place
 * arithmetic by handing the limb loops to the limbs:: routines. Each operation sizes the limb
 * vector for any carry or result, runs the limb routine, then calls Normalize to drop zero limbs
 * from the top. Comparison, BitLength and the negative-result checks all rely on that normalised
 * form, so every path that changes limbs_ ends in Normalize or can only leave a non-zero top limb.
 */
#include "crypto/BigNumber.h"

#include <algorithm>
#include <cstring>

#include "crypto/BigNumberLimbs.h"

namespace kx {

using limbs::DoubleLimb;
using Limb = BigNumber::Limb;

// Capacity counts 32-bit words, two to a limb, rounded up: capacity 3 reserves 2 limbs. A zero
// value pushes no limb, so zero stays empty.
BigNumber::BigNumber(std::uint32_t value, int capacity) {
  if (capacity > 0) limbs_.reserve((static_cast<std::size_t>(capacity) + 1) / 2);
  if (value) limbs_.push_back(value);
}

BigNumber BigNumber::FromLimbs(const Limb* p, std::size_t n) {
  BigNumber r;
  r.limbs_.assign(p, p + n);
  r.Normalize();
  return r;
}

// The byte i places from the end goes into limb i / 8 at bit 8 * (i % 8); with n = 9, the last
// byte fills the low byte of limb 0 and the first byte the low byte of limb 1.
BigNumber BigNumber::FromBigEndian(const std::uint8_t* p, std::size_t n) {
  BigNumber r;
  r.limbs_.assign((n + 7) / 8, 0);
  for (std::size_t i = 0; i < n; ++i) {
    r.limbs_[i / 8] |= static_cast<Limb>(p[n - 1 - i]) << (8 * (i % 8));
  }
  r.Normalize();
  return r;
}

BigNumber BigNumber::FromLittleEndian(const std::uint8_t* p, std::size_t n) {
  BigNumber r;
  r.limbs_.assign((n + 7) / 8, 0);
  for (std::size_t i = 0; i < n; ++i) r.limbs_[i / 8] |= static_cast<Limb>(p[i]) << (8 * (i % 8));
  r.Normalize();
  return r;
}

BigNumber BigNumber::FromLittleEndian16(const std::uint16_t* p, std::size_t n) {
  BigNumber r;
  r.limbs_.assign((n + 3) / 4, 0);
  for (std::size_t i = 0; i < n; ++i) r.limbs_[i / 4] |= static_cast<Limb>(p[i]) << (16 * (i % 4));
  r.Normalize();
  return r;
}

BigNumber BigNumber::FromWords(const std::uint32_t* p, std::size_t n) {
  BigNumber r;
  r.limbs_.assign((n + 1) / 2, 0);
  for (std::size_t i = 0; i < n; ++i) r.limbs_[i / 2] |= static_cast<Limb>(p[i]) << (32 * (i % 2));
  r.Normalize();
  return r;
}

// Byte i is counted from the least significant end; bytes past the last limb are written as 0, and
// limbs beyond n bytes are never read.
void BigNumber::ToBigEndian(std::uint8_t* out, std::size_t n) const {
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t limb = i / 8;
    out[n - 1 - i] =
        limb < limbs_.size() ? static_cast<std::uint8_t>(limbs_[limb] >> (8 * (i % 8))) : 0;
  }
}

void BigNumber::Normalize() {
  while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
}

std::size_t BigNumber::WordLength() const { return (BitLength() + 31) / 32; }

std::uint32_t BigNumber::Word(std::size_t i) const {
  return i / 2 < limbs_.size() ? static_cast<std::uint32_t>(limbs_[i / 2] >> (32 * (i % 2))) : 0;
}

std::size_t BigNumber::ByteLength() const { return (BitLength() + 7) / 8; }

// The top limb is non-zero here, so its leading zeros are fewer than 64; limbs {x, 1} give 128 -
// 63 = 65 bits.
std::size_t BigNumber::BitLength() const {
  if (limbs_.empty()) return 0;
  return 64 * limbs_.size() - limbs::CountLeadingZeros(limbs_.back());
}

bool BigNumber::GetBit(std::size_t i) const {
  return i / 64 < limbs_.size() && ((limbs_[i / 64] >> (i % 64)) & 1);
}

// Clearing a bit can zero the top limb, hence Normalize; setting a bit cannot.
void BigNumber::SetBit(std::size_t i, bool value) {
  if (value) {
    if (i / 64 >= limbs_.size()) limbs_.resize(i / 64 + 1, 0);
    limbs_[i / 64] |= Limb{1} << (i % 64);
  } else if (i / 64 < limbs_.size()) {
    limbs_[i / 64] &= ~(Limb{1} << (i % 64));
    Normalize();
  }
}

bool BigNumber::EqualsWord(std::uint32_t w) const {
  if (w == 0) return limbs_.empty();
  return limbs_.size() == 1 && limbs_[0] == w;
}

void BigNumber::Assign(std::uint32_t w) {
  limbs_.clear();
  if (w) limbs_.push_back(w);
}

// With both values normalised, more limbs always means a larger value, so limbs are compared only
// when the counts match.
std::strong_ordering BigNumber::operator<=>(const BigNumber& b) const {
  if (limbs_.size() != b.limbs_.size()) return limbs_.size() <=> b.limbs_.size();
  const int c = limbs::Compare(limbs_.data(), b.limbs_.data(), limbs_.size());
  return c <=> 0;
}

// The extra limb n takes the final carry. AddN adds b's limbs, then Add1 carries through the limbs
// b lacks, and Normalize drops the top limb if the carry was 0.
void BigNumber::Add(const BigNumber& b) {
  const std::size_t n = std::max(limbs_.size(), b.limbs_.size());
  const std::size_t bn = b.limbs_.size();  // read before resizing: b may be this number
  limbs_.resize(n + 1, 0);
  Limb carry = limbs::AddN(limbs_.data(), limbs_.data(), b.limbs_.data(), bn);
  carry = limbs::Add1(limbs_.data() + bn, limbs_.data() + bn, n - bn, carry);
  limbs_[n] = carry;
  Normalize();
}

// w enters as the initial carry of Add1; on zero (n = 0) the pushed limb simply becomes w.
void BigNumber::AddWord(std::uint32_t w) {
  const std::size_t n = limbs_.size();
  limbs_.push_back(0);
  limbs_[n] = limbs::Add1(limbs_.data(), limbs_.data(), n, w);
  Normalize();
}

// The check above guarantees the final borrow out of Sub1 is 0, so it is not kept.
void BigNumber::Subtract(const BigNumber& b) {
  if (*this < b) throw BigNumberException(BigNumberException::kNegativeResult);
  const std::size_t bn = b.limbs_.size();
  Limb borrow = limbs::SubN(limbs_.data(), limbs_.data(), b.limbs_.data(), bn);
  limbs::Sub1(limbs_.data() + bn, limbs_.data() + bn, limbs_.size() - bn, borrow);
  Normalize();
}

// A value of two or more limbs is at least 2^64 and exceeds any w, so only a single limb below w,
// or zero with non-zero w, can go negative.
void BigNumber::SubtractWord(std::uint32_t w) {
  if (limbs_.empty() ? w != 0 : (limbs_.size() == 1 && limbs_[0] < w)) {
    throw BigNumberException(BigNumberException::kNegativeResult);
  }
  limbs::Sub1(limbs_.data(), limbs_.data(), limbs_.size(), w);
  Normalize();
}

// One spare limb takes the bits shifted out of the top limb; k = 70 moves the limbs up one place
// and shifts them by 6 bits.
void BigNumber::ShiftLeft(std::size_t k) {
  if (limbs_.empty() || k == 0) return;
  const std::size_t whole = k / 64;
  const unsigned bits = k % 64;
  const std::size_t n = limbs_.size();
  limbs_.resize(n + whole + 1, 0);
  Limb* d = limbs_.data();
  if (bits) {
    d[n + whole] = limbs::ShiftLeft(d + whole, d, n, bits);
  } else {
    std::memmove(d + whole, d, n * sizeof(Limb));
  }
  std::fill(d, d + whole, Limb{0});
  Normalize();
}

// After dropping `whole` low limbs, n = size - whole limbs remain and are shifted by the leftover
// bits.
void BigNumber::ShiftRight(std::size_t k) {
  if (limbs_.empty() || k == 0) return;
  if (k >= BitLength()) {
    limbs_.clear();
    return;
  }
  const std::size_t whole = k / 64;
  const unsigned bits = k % 64;
  const std::size_t n = limbs_.size() - whole;
  Limb* d = limbs_.data();
  if (bits) {
    limbs::ShiftRight(d, d + whole, n, bits);
  } else {
    std::memmove(d, d + whole, n * sizeof(Limb));
  }
  limbs_.resize(n);
  Normalize();
}

// b aliasing this is sent to Square; otherwise Mul gets the longer operand first and writes into a
// fresh vector of the summed length.
void BigNumber::Multiply(const BigNumber& b) {
  if (&b == this) {
    Square();
    return;
  }
  if (limbs_.empty() || b.limbs_.empty()) {
    limbs_.clear();
    return;
  }
  std::vector<Limb> r(limbs_.size() + b.limbs_.size());
  if (limbs_.size() >= b.limbs_.size()) {
    limbs::Mul(r.data(), limbs_.data(), limbs_.size(), b.limbs_.data(), b.limbs_.size());
  } else {
    limbs::Mul(r.data(), b.limbs_.data(), b.limbs_.size(), limbs_.data(), limbs_.size());
  }
  limbs_.swap(r);
  Normalize();
}

void BigNumber::MultiplyWord(std::uint32_t w) {
  if (w == 0) {
    limbs_.clear();
    return;
  }
  if (w == 1 || limbs_.empty()) return;
  const std::size_t n = limbs_.size();
  limbs_.push_back(0);
  limbs_[n] = limbs::Mul1(limbs_.data(), limbs_.data(), n, w);
  Normalize();
}

void BigNumber::Square() {
  if (limbs_.empty()) return;
  std::vector<Limb> r(2 * limbs_.size());
  limbs::Sqr(r.data(), limbs_.data(), limbs_.size());
  limbs_.swap(r);
  Normalize();
}

// When this < d, the value is already the remainder. Otherwise q gets un - vn + 1 limbs, the most
// a quotient of these lengths needs, and a one-limb divisor goes through DivRem1.
void BigNumber::DivideWithRemainder(const BigNumber& d, BigNumber* quotient) {
  if (d.limbs_.empty()) throw BigNumberException(BigNumberException::kDivisionByZero);
  if (*this < d) {
    if (quotient && quotient != this) quotient->limbs_.clear();
    return;
  }
  const std::size_t un = limbs_.size(), vn = d.limbs_.size();
  std::vector<Limb> q(quotient ? un - vn + 1 : 0);
  if (vn == 1) {
    const Limb r = limbs::DivRem1(quotient ? q.data() : nullptr, limbs_.data(), un, d.limbs_[0]);
    limbs_.assign(1, r);
  } else {
    std::vector<Limb> r(vn);
    limbs::DivRem(quotient ? q.data() : nullptr, r.data(), limbs_.data(), un, d.limbs_.data(), vn);
    limbs_.swap(r);
  }
  Normalize();
  if (quotient) {
    quotient->limbs_.swap(q);
    quotient->Normalize();
  }
}

// After the call this holds the remainder and q the quotient; the swap keeps the quotient.
void BigNumber::Divide(const BigNumber& d) {
  BigNumber q;
  DivideWithRemainder(d, &q);
  limbs_.swap(q.limbs_);
}

void BigNumber::Remainder(const BigNumber& d) { DivideWithRemainder(d, nullptr); }

std::uint32_t BigNumber::RemainderWord(std::uint32_t w) const {
  if (w == 0) throw BigNumberException(BigNumberException::kDivisionByZero);
  return static_cast<std::uint32_t>(limbs::DivRem1(nullptr, limbs_.data(), limbs_.size(), w));
}

}  // namespace kx
