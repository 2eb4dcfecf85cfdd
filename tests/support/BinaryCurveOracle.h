// The binary curves of the curve tests (tests/data/crypto/BinaryCurves.txt) and OpenSSL as an
// independent oracle on them: the same curve loaded with explicit GF(2^m) parameters over the
// same reduction polynomial. Byte strings are big-endian; elements are polynomial-basis bits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kx::test {

using Bytes = std::vector<std::uint8_t>;

struct TestCurve {
  int m = 0;              // 167, 211 or 168
  Bytes a, b, r, gx, gy;  // (m + 7) / 8 bytes each
  int h = 0;
};

// The curve of the fixture for the field GF(2^m).
const TestCurve& TestCurveFor(int m);

// Bytes of a hexadecimal string, left-padded with zeros to n bytes.
Bytes HexBytes(const std::string& hex, std::size_t n);

struct OracleSignature {
  Bytes r, s;
};

class OpenSslBinaryCurve {
 public:
  // The curve y^2 + xy = x^3 + a x^2 + b over the fixture's field with its generator and order.
  explicit OpenSslBinaryCurve(const TestCurve& curve);
  ~OpenSslBinaryCurve();
  OpenSslBinaryCurve(const OpenSslBinaryCurve&) = delete;
  OpenSslBinaryCurve& operator=(const OpenSslBinaryCurve&) = delete;

  struct Point {
    Bytes x, y;
  };
  // k * P (P = the generator when absent); nothing at infinity.
  std::optional<Point> Multiply(const Bytes& k, const std::optional<Point>& p = std::nullopt) const;
  std::optional<Point> Add(const Point& p, const Point& q) const;
  bool OnCurve(const Point& p) const;
  // ECDSA with the private key d on the digest (truncated by OpenSSL to the order's bits).
  OracleSignature Sign(const Bytes& d, const Bytes& digest) const;
  bool Verify(const Point& q, const Bytes& digest, const OracleSignature& sig) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::size_t bytes_;
};

}  // namespace kx::test
