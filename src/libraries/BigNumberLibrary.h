// Library 15 (Big-number library): unsigned arbitrary-precision arithmetic on numbers that a
// Terminal program keeps in strings (unsigned big-endian, the empty string being zero).
//
// Every operation gives the number to store and a LibError value (0 when none): the library
// stores its result even when it sets LibError. A zero modulus in the modular power and the
// square root is not tested here: the BigNumberException of the division leaves the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/BigNumber.h"

namespace kx {

class BigNumberLibrary {
 public:
  static constexpr std::uint16_t kDivisionByZero = 0x4F01;
  static constexpr std::uint16_t kResultTooLong = 0x4F02;
  static constexpr std::uint16_t kNegativeShift = 0x4F03;
  static constexpr std::uint16_t kNoInverse = 0x4F04;
  static constexpr std::uint16_t kJacobiModulus = 0x4F06;
  static constexpr std::uint16_t kNoSquareRoot = 0x4F07;
  static constexpr std::size_t kMaxResultBytes = 32767;

  struct Result {
    BigNumber value;
    std::uint16_t error = 0;
  };

  static BigNumber Number(std::span<const std::uint8_t> bytes) {
    return BigNumber::FromBigEndian(bytes.data(), bytes.size());
  }
  // The bytes stored for a number: right-aligned over a fixed string's length (its low-order
  // bytes when longer), or the minimal big-endian bytes for a dynamic string (none for zero).
  static std::vector<std::uint8_t> Bytes(const BigNumber& value,
                                         std::optional<std::size_t> fixedLength);

  // 1: -1, 0 or 1.
  static int Compare(const BigNumber& a, const BigNumber& b);
  // 2/3, 6/7.
  static Result Add(const BigNumber& a, const BigNumber& b);
  static Result Multiply(const BigNumber& a, const BigNumber& b);
  // 4/5: |a - b|; negative is set when a < b.
  static Result Subtract(const BigNumber& a, const BigNumber& b, bool& negative);
  // 8/9, 10/11: b = 0 gives 0 and 0x4F01.
  static Result Divide(const BigNumber& a, const BigNumber& b);
  static Result Remainder(const BigNumber& a, const BigNumber& b);
  // 12: quotient and remainder (both 0 and 0x4F01 for b = 0).
  struct QuotientRemainder {
    BigNumber quotient, remainder;
    std::uint16_t error = 0;
  };
  static QuotientRemainder DivideWithRemainder(const BigNumber& a, const BigNumber& b);
  // 13/14, 15/16: k < 0 gives 0 and 0x4F03.
  static Result ShiftLeft(const BigNumber& a, int k);
  static Result ShiftRight(const BigNumber& a, int k);
  // 17/18, 19/20, 21/22.
  static Result And(const BigNumber& a, const BigNumber& b);
  static Result Or(const BigNumber& a, const BigNumber& b);
  static Result Xor(const BigNumber& a, const BigNumber& b);
  // 23/24: x^e mod m (x^0 mod 1 is 0).
  static Result ModPow(const BigNumber& x, const BigNumber& e, const BigNumber& m);
  // 25/26.
  static Result Gcd(const BigNumber& a, const BigNumber& b);
  // 27/28: b = 0 gives 0 and 0x4F01; no inverse gives gcd(a mod b, b) and 0x4F04.
  static Result ModInverse(const BigNumber& a, const BigNumber& b);
  // 29/30: a square root of a modulo b, or 0 and 0x4F07.
  static Result SquareRoot(const BigNumber& a, const BigNumber& b);
  // 31: the Jacobi symbol; b even or zero gives 0 and 0x4F06.
  struct Symbol {
    int value = 0;
    std::uint16_t error = 0;
  };
  static Symbol Jacobi(const BigNumber& a, const BigNumber& b);
};

}  // namespace kx
