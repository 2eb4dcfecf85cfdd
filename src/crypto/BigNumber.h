// Arbitrary-precision arithmetic on non-negative integers. There is no sign: an operation whose
// exact result would be negative raises BigNumberException instead.
//
// The value is kept in 64-bit limbs, least significant first, always normalised (no zero limb at
// the top, so zero has no limbs). Where a 32-bit word is part of the interface (word operands,
// the word length, random numbers, the witness rule of the prime test) it is the 32-bit view of
// the same value. Modular powers use Montgomery multiplication with a sliding window for odd
// moduli and division-based reduction for even ones; the results are the plain mathematical
// values either way.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "crypto/RandomSource.h"

namespace kx {

class BigNumberException : public std::exception {
 public:
  static constexpr std::uint32_t kDivisionByZero = 0;  // division or remainder by zero
  static constexpr std::uint32_t kNegativeResult = 1;  // subtraction below zero
  static constexpr std::uint32_t kJacobiModulus = 2;   // Jacobi symbol, even or zero modulus

  explicit BigNumberException(std::uint32_t code) : code_(code) {}
  std::uint32_t code() const noexcept { return code_; }
  const char* what() const noexcept override { return "big number error"; }

 private:
  std::uint32_t code_;
};

class BigNumber {
 public:
  using Limb = std::uint64_t;

  BigNumber() = default;
  // The value; capacity is a hint in 32-bit words for the storage to reserve.
  explicit BigNumber(std::uint32_t value, int capacity = 0);

  // Value of n bytes, the first most significant; n = 0 gives zero.
  static BigNumber FromBigEndian(const std::uint8_t* p, std::size_t n);
  // Value of n bytes, the first least significant.
  static BigNumber FromLittleEndian(const std::uint8_t* p, std::size_t n);
  // Value of n 16-bit units, the first least significant.
  static BigNumber FromLittleEndian16(const std::uint16_t* p, std::size_t n);
  // Value of n 32-bit words, the first least significant.
  static BigNumber FromWords(const std::uint32_t* p, std::size_t n);

  // Writes exactly n bytes: zeros first, the least significant byte last; a value wider than n
  // bytes gives its n low-order bytes.
  void ToBigEndian(std::uint8_t* out, std::size_t n) const;

  // Number of 32-bit words in use (0 for zero) and the 32-bit word i (0 beyond the length).
  std::size_t WordLength() const;
  std::uint32_t Word(std::size_t i) const;
  std::size_t ByteLength() const;
  std::size_t BitLength() const;
  bool GetBit(std::size_t i) const;
  // Sets or clears bit i; setting grows the number, clearing beyond the length does nothing.
  void SetBit(std::size_t i, bool value);

  bool IsZero() const { return limbs_.empty(); }
  bool IsOdd() const { return !limbs_.empty() && (limbs_[0] & 1); }
  bool EqualsWord(std::uint32_t w) const;

  void Assign(const BigNumber& other) { limbs_ = other.limbs_; }
  void Assign(std::uint32_t w);

  // Arithmetic in place on this number.
  void Add(const BigNumber& b);
  void AddWord(std::uint32_t w);
  // Code 1 when the result would be negative.
  void Subtract(const BigNumber& b);
  void SubtractWord(std::uint32_t w);
  void ShiftLeft(std::size_t k);
  void ShiftRight(std::size_t k);
  void Multiply(const BigNumber& b);
  void MultiplyWord(std::uint32_t w);
  void Square();
  // this := this mod d; *quotient := floor(this / d) when quotient is not null. Code 0 when d is
  // zero.
  void DivideWithRemainder(const BigNumber& d, BigNumber* quotient);
  void Divide(const BigNumber& d);
  void Remainder(const BigNumber& d);
  // this mod w; code 0 when w is 0.
  std::uint32_t RemainderWord(std::uint32_t w) const;

  // this := this^e mod m. Code 0 when m is zero; modulus 1 gives 0.
  void ModPow(const BigNumber& e, const BigNumber& m);
  // this := gcd(this, b); the gcd with zero is the other number.
  void Gcd(const BigNumber& b);
  // this := this^-1 mod m and true. When no inverse exists (also for m = 1) returns false with
  // this := gcd(this mod m, m). Code 0 when m is zero.
  bool ModInverse(const BigNumber& m);
  // The Jacobi symbol (this / n): -1, 0 or 1. Code 2 when n is even or zero.
  int Jacobi(const BigNumber& n) const;

  // Replaces the value by a random number of exactly `bits` bits (zero for 0 bits): one draw of
  // 4 * ceil(bits / 32) bytes, 32-bit words least significant first, each word's bytes least
  // significant first.
  void Random(std::size_t bits, RandomSource& random);
  // Trial division by the odd primes below 256, then Miller-Rabin with `rounds` rounds (0: the
  // count for this size), each round drawing one random 32-bit witness.
  bool IsProbablePrime(int rounds, RandomSource& random) const;
  // Miller-Rabin rounds for this number's bit length.
  int RoundsForSize() const;

  std::strong_ordering operator<=>(const BigNumber& b) const;
  bool operator==(const BigNumber& b) const { return limbs_ == b.limbs_; }

  // The limbs, least significant first (normalised).
  const std::vector<Limb>& limbs() const { return limbs_; }

 private:
  static BigNumber FromLimbs(const Limb* p, std::size_t n);
  void Normalize();

  std::vector<Limb> limbs_;
};

}  // namespace kx
