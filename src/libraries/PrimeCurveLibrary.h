// Library 13 (EC-p): elliptic-curve cryptography over prime fields on one current curve,
// chosen from the 19 named curves or loaded from a curve file. The functions take and give the
// byte strings of the Terminal program (elements of L bytes, big-endian) and report a failure
// by throwing LibErrorException with its LibError value (0x4Dxx), before writing any output.
//
// Points: 2L bytes x then y, or L + 1 bytes x then a byte 0 or 1 with y's lowest bit. Private
// keys: big-endian numbers, accepted when 0 < d < n. Signatures: r then s, L bytes each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "crypto/PrimeCurve.h"
#include "crypto/RandomSource.h"

namespace kx {

class PrimeCurveLibrary {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using ByteSpan = std::span<const std::uint8_t>;

  static constexpr std::uint16_t kNoCurve = 0x4D01;      // no current curve
  static constexpr std::uint16_t kBadArgument = 0x4D02;  // curve number, point of 13/14, sig length
  static constexpr std::uint16_t kBadKey = 0x4D03;       // private key, point length, public key
  static constexpr std::uint16_t kCannotOpen = 0x4D04;   // curve file cannot be opened
  static constexpr std::uint16_t kBadFile = 0x4D06;      // curve file size, layout or content
  static constexpr std::uint16_t kBadVersion = 0x4D07;   // tagged curve file, version not 1
  static constexpr std::size_t kMinFileSize = 4;
  static constexpr std::size_t kMaxFileSize = 65536;

  explicit PrimeCurveLibrary(RandomSource& random) : random_(random) {}

  // 1: built-in curve 1..19 becomes current; another number keeps the current curve.
  void SelectCurve(int number);
  // 2: reads the file and makes its curve current (number -1). A file that cannot be opened
  // keeps the current curve; once it is open any failure leaves no current curve.
  void LoadCurveFile(const std::filesystem::path& path);
  // The part of 2 after opening: the file's bytes.
  void LoadCurve(ByteSpan file);
  // 0 none, 1..19 built in, -1 from a file.
  int CurveNumber() const { return number_; }
  std::size_t ElementLength() const { return length_; }

  // 3: the bit length of p.
  int FieldBits() const;
  struct KeyPair {
    Bytes privateKey;  // L bytes
    Bytes publicKey;   // 2L bytes
  };
  // 4: d random in 1..n-1, Q = d*G.
  KeyPair GenerateKeyPair();
  // 5: Q = d*G.
  Bytes PublicKey(ByteSpan d) const;
  // 6: a 2L-byte point in its (L + 1)-byte form; an (L + 1)-byte point as it is.
  Bytes Compress(ByteSpan point) const;
  // 7: the point in its 2L-byte form.
  Bytes Decompress(ByteSpan point) const;
  // 8: the x-coordinate of d*P.
  Bytes DiffieHellman(ByteSpan d, ByteSpan point) const;
  // 9, 10: Nyberg-Rueppel signature with appendix.
  Bytes SignNybergRueppel(ByteSpan hash, ByteSpan d);
  bool VerifyNybergRueppel(ByteSpan hash, ByteSpan q, ByteSpan signature) const;
  // 11, 12: ECDSA.
  Bytes SignEcdsa(ByteSpan hash, ByteSpan d);
  bool VerifyEcdsa(ByteSpan hash, ByteSpan q, ByteSpan signature) const;
  // 13: P + R.
  Bytes AddPoints(ByteSpan p, ByteSpan r) const;
  // 14: (k mod n)*P.
  Bytes MultiplyPoint(ByteSpan p, ByteSpan k) const;

 private:
  const PrimeCurve& Curve() const;
  void Install(std::unique_ptr<PrimeCurve> curve, int number, std::size_t length);
  // The point of 2L or L + 1 bytes; `failure` when the length is wrong or x has no point.
  CurvePoint ReadPoint(ByteSpan bytes, std::uint16_t failure) const;
  // ReadPoint, and on the curve: a public key or the peer point of a key agreement.
  CurvePoint ReadValidPoint(ByteSpan bytes, std::uint16_t failure) const;
  BigNumber ReadPrivateKey(ByteSpan d) const;
  Bytes WritePoint(const CurvePoint& point) const;
  Bytes WriteElement(const BigNumber& value) const;
  // The hash as a number: its first L bytes, shifted right by 8L - bits(p) + extraShift when
  // it has at least L bytes.
  BigNumber HashValue(ByteSpan hash, unsigned extraShift) const;
  BigNumber Nonce();
  // The signing loop: from a fresh nonce k, R = k*G and step(k, R.x mod n) gives (r, s), or
  // nothing when r or s came out 0: then k + 1 is tried.
  using SignatureStep = std::function<std::optional<std::pair<BigNumber, BigNumber>>(
      const BigNumber& k, const BigNumber& rx)>;
  Bytes SignWithNonces(const SignatureStep& step);
  // r and s of a 2L-byte signature (kBadArgument for another length).
  std::pair<BigNumber, BigNumber> ReadSignature(ByteSpan signature) const;

  RandomSource& random_;
  std::unique_ptr<PrimeCurve> curve_;
  int number_ = 0;
  std::size_t length_ = 0;
};

}  // namespace kx
