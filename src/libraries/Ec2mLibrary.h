// The EC-167 and EC-211 libraries: elliptic curves y^2 + xy = x^3 + a x^2 + b over GF(2^167)
// and GF(2^211) with cofactor 2, a curve the program supplies, and a private and a public key
// held in key variables of the program. One design, two profiles; the functions here take
// decoded arguments (byte strings, numbers, the key variables' bytes) and report a failure as
// a LibErrorException carrying the LibError value. Outputs are written only on success.
//
// Points travel compressed in E bytes: the big-endian x-coordinate with the compression bit
// (the low bit of y/x; 1 for x = 0) in the top bit of the first byte; E zero bytes are the
// point at infinity. Signatures are r then s, E bytes each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/BinaryCurveSignature.h"
#include "crypto/RandomSource.h"
#include "libraries/LibraryCall.h"

namespace kx {

// What tells the two libraries apart.
struct Ec2mProfile {
  Gf2mFieldId field;
  std::size_t elementBytes;          // E
  int orderBits;                     // required bit length of r
  int hasseBits;                     // t^2 must have fewer bits
  std::size_t hashWholeBytes;        // longer hashes keep their leftmost bits:
  int nybergRueppelHashBits;         //   this many for Nyberg-Rueppel,
  int ecdsaHashBits[2];              //   this many for ECDSA by the hash option
  bool nybergRueppelRangeCheck;      // verification refuses r and s at or above the order
  std::uint32_t privateKeyVariable;  // system-variable offsets of the key variable addresses
  std::uint32_t publicKeyVariable;
  std::uint8_t errorByte;  // LibError high byte
};

extern const Ec2mProfile kEc167Profile;
extern const Ec2mProfile kEc211Profile;

class Ec2mLibrary {
 public:
  // The low bytes of the LibError codes.
  static constexpr std::uint8_t kInvalidCurve = 0x01;
  static constexpr std::uint8_t kNoCurve = 0x02;
  static constexpr std::uint8_t kZeroPrivateKey = 0x03;
  static constexpr std::uint8_t kBadArgument = 0x04;  // length, point, or a zero key made
  static constexpr std::uint8_t kNoKeyVariable = 0x06;

  // The program's key variables: E bytes each inside machine memory, or empty when the
  // program declares none.
  struct KeyVariables {
    std::span<std::uint8_t> privateKey;
    std::span<std::uint8_t> publicKey;
  };

  Ec2mLibrary(const Ec2mProfile& profile, RandomSource& random);

  const Ec2mProfile& profile() const { return profile_; }

  // Function 1: validates a, b, r and the compressed generator and keeps the curve; clears the
  // private key variable. A refused curve changes nothing.
  void SetCurve(std::uint8_t a, std::span<const std::uint8_t> b, std::span<const std::uint8_t> r,
                std::span<const std::uint8_t> generator, const KeyVariables& keys);
  // Function 2: d = seed mod r into the private key variable, d G into the public one.
  void SetPrivateKey(std::span<const std::uint8_t> seed, const KeyVariables& keys);
  // Function 3: the x-coordinate (E bytes) of d' P, d' = d or d + r, whichever is even.
  std::vector<std::uint8_t> DiffieHellman(std::span<const std::uint8_t> point,
                                          const KeyVariables& keys);
  // Functions 4 and 7: r then s.
  std::vector<std::uint8_t> SignNybergRueppel(std::span<const std::uint8_t> hash,
                                              const KeyVariables& keys);
  std::vector<std::uint8_t> SignEcdsa(std::span<const std::uint8_t> hash, const KeyVariables& keys);
  // Functions 5 and 8: true when the signature is valid for the hash and the public key.
  bool VerifyNybergRueppel(std::span<const std::uint8_t> signature,
                           std::span<const std::uint8_t> hash,
                           std::span<const std::uint8_t> publicKey);
  bool VerifyEcdsa(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> hash,
                   std::span<const std::uint8_t> publicKey);
  // Function 11: returns the previous option, sets the new one (any non-zero value is 1).
  bool SetHashOption(bool option);

  // The compressed form of a point and back (nothing when the bytes name no point).
  std::vector<std::uint8_t> Compress(const Gf2mPoint& p) const;
  std::optional<Gf2mPoint> Decompress(std::span<const std::uint8_t> bytes) const;

  // The stored curve (for tests); nothing before a successful function 1.
  const std::optional<BinaryCurveGroup>& group() const { return group_; }

 private:
  [[noreturn]] void Fail(std::uint8_t low) const;
  const BinaryCurveGroup& Group() const;
  // The private key from its variable; fails when undeclared or 0 modulo r.
  BigNumber PrivateKey(const KeyVariables& keys) const;
  // The private key reduced modulo r, for signing.
  BigNumber SigningKey(const KeyVariables& keys) const;
  // The public key of a verification; fails on a wrong signature length or point.
  Gf2mPoint VerificationKey(std::span<const std::uint8_t> signature,
                            std::span<const std::uint8_t> publicKey) const;
  XCoordinateNumber XNumbers() const;
  int EcdsaHashBits() const;
  BigNumber HashNumber(std::span<const std::uint8_t> hash, int bits) const;
  // A nonce of bits(r) + 64 random bits reduced modulo r.
  BigNumber Nonce() const;
  std::vector<std::uint8_t> Encode(const BinaryCurveSignature& s) const;
  std::optional<Gf2mPoint> DecompressOn(const BinaryCurve& curve,
                                        std::span<const std::uint8_t> bytes) const;
  std::optional<Gf2mElement> ElementFrom(std::span<const std::uint8_t> bytes) const;
  BigNumber XNumber(const Gf2mElement& x) const;

  // The field, made at its first use: a program that never calls the library never pays for
  // it (making one asks the processor for its carry-less multiplication).
  const Gf2mField& Field() const {
    if (!field_) field_.emplace(profile_.field);
    return *field_;
  }

  const Ec2mProfile& profile_;
  RandomSource& random_;
  mutable std::optional<Gf2mField> field_;
  std::optional<BinaryCurveGroup> group_;
  bool hashOption_ = false;
};

// The n bytes pushed as raw bytes (not a string reference) from SP-start up: the curve
// parameters of the curve libraries' function 1.
std::vector<std::uint8_t> PushedBytes(const LibraryCall& call, std::uint32_t start,
                                      std::uint32_t n);

}  // namespace kx
