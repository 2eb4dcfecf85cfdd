// The EC-161 library: a curve y^2 + xy = x^3 + a x^2 + b over the tower field GF(2^168) whose
// generator has a prime order r of 161 bits, cofactor h = 2 modulo 4. Keys and nonces are
// arguments; the functions take decoded arguments and report a failure as a LibErrorException
// carrying the LibError value (high byte 0x45). Outputs are produced only on success.
//
// Elements travel in the tower's 21-byte external form (TowerField168); a compressed point is
// x and a byte holding the compression bit (bit 0 of c23 of y/x; any non-zero byte is 1), an
// uncompressed point x then y. Signatures are r then s, 21 bytes each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/BinaryCurveSignature.h"
#include "crypto/RandomSource.h"
#include "crypto/TowerField168.h"
#include "libraries/Ec2mLibrary.h"

namespace kx {

class Ec161Library {
 public:
  static constexpr std::uint8_t kErrorByte = 0x45;
  static constexpr std::uint8_t kInvalidCurve = 0x01;
  static constexpr std::uint8_t kNoCurve = 0x02;
  static constexpr std::uint8_t kZeroPrivateKey = 0x03;
  static constexpr std::uint8_t kBadArgument = 0x04;

  static constexpr std::size_t kElementBytes = 21;
  static constexpr std::size_t kCompressedBytes = 22;
  static constexpr std::size_t kHashBytes = 20;
  static constexpr std::size_t kNonceBytes = 20;

  // `random` draws the witnesses of the order's primality test.
  explicit Ec161Library(RandomSource& random);

  // Function 1: validates and keeps the curve; a coefficient byte a of 0x80 or more is refused
  // (only 7 bits make a coefficient). A refused curve changes nothing.
  void SetCurve(std::uint8_t a, std::span<const std::uint8_t> b, std::span<const std::uint8_t> r,
                std::uint8_t h, std::span<const std::uint8_t> generator);
  // Function 2: seed mod r in 21 bytes.
  std::vector<std::uint8_t> ReducePrivateKey(std::span<const std::uint8_t> seed) const;
  // Functions 3 and 7: (d mod r) G, compressed (22 bytes) or not (42 bytes).
  std::vector<std::uint8_t> PublicKey(std::span<const std::uint8_t> d, bool compressed) const;
  // Function 4: x(d' P) with d' = d mod r and 0 mod h.
  std::vector<std::uint8_t> DiffieHellman(std::span<const std::uint8_t> point,
                                          std::span<const std::uint8_t> d) const;
  // Function 5: the signature with the program's nonce.
  std::vector<std::uint8_t> SignNybergRueppel(std::span<const std::uint8_t> hash,
                                              std::span<const std::uint8_t> d,
                                              std::span<const std::uint8_t> nonce) const;
  // Function 6.
  bool VerifyNybergRueppel(std::span<const std::uint8_t> signature,
                           std::span<const std::uint8_t> hash,
                           std::span<const std::uint8_t> publicKey) const;

  // The external forms of elements and points on the stored curve.
  Gf2mElement ElementFrom(const std::uint8_t* bytes) const;
  void ElementTo(const Gf2mElement& e, std::uint8_t* bytes) const;
  std::vector<std::uint8_t> Compress(const Gf2mPoint& p) const;
  std::optional<Gf2mPoint> Decompress(std::span<const std::uint8_t> bytes) const;

  const std::optional<BinaryCurveGroup>& group() const { return group_; }

 private:
  [[noreturn]] void Fail(std::uint8_t low) const;
  const BinaryCurveGroup& Group() const;
  std::optional<Gf2mPoint> DecompressOn(const BinaryCurve& curve,
                                        std::span<const std::uint8_t> bytes) const;
  // A 21-byte private key, refused when 0 modulo r.
  BigNumber PrivateKey(std::span<const std::uint8_t> d) const;
  BigNumber XNumber(const Gf2mElement& x) const;

  // The tower's tables and the field are made at their first use, not with the library: a
  // program that never calls the library never pays for them.
  static const TowerField168& Tower() { return TowerField168::Instance(); }
  static const Gf2mField& Field() {
    static const Gf2mField field(Gf2mFieldId::k168);
    return field;
  }

  RandomSource& random_;
  std::optional<BinaryCurveGroup> group_;
  std::uint32_t cofactor_ = 0;
  std::uint32_t cofactorInverse_ = 0;  // u' = h - (r mod h)^-1 mod h
};

}  // namespace kx
