/*
 * Implements the EC-161 library's operations and the binding that routes the machine's library-3
 * function numbers to them. SetCurve validates a program-supplied curve, order, cofactor and
 * compressed generator, then stores them with the cofactor and a derived cofactor inverse. Every
 * other operation reaches that curve through Group(), which throws kNoCurve until SetCurve has
 * succeeded once. Field elements cross between the 21-byte tower form and the polynomial basis
 * through ElementFrom and ElementTo, and points cross in a 22-byte compressed form. Each failure
 * is thrown as a LibErrorException whose high byte is kErrorByte.
 */
#include "libraries/Ec161Library.h"

#include <algorithm>

#include "libraries/LibraryTable.h"
#include "machine/RandomGenerator.h"

namespace kx {

namespace {

constexpr int kOrderBits = 161;
constexpr int kScalarBits = 170;  // d + r (h - 1) < 2^169 for 21-byte d

BigNumber FromBytes(std::span<const std::uint8_t> b) {
  return BigNumber::FromBigEndian(b.data(), b.size());
}

}  // namespace

Ec161Library::Ec161Library(RandomSource& random) : random_(random) {}

void Ec161Library::Fail(std::uint8_t low) const {
  // The code is the error byte in the high half and the reason in the low half; for example
  // kNoCurve gives 0x4502.
  throw LibErrorException(static_cast<std::uint16_t>(kErrorByte << 8 | low));
}

const BinaryCurveGroup& Ec161Library::Group() const {
  // Fail never returns, so the dereference below runs only once a curve is stored.
  if (!group_) Fail(kNoCurve);
  return *group_;
}

Gf2mElement Ec161Library::ElementFrom(const std::uint8_t* bytes) const {
  return Tower().ToPolynomial(TowerField168::Unpack(bytes));
}

void Ec161Library::ElementTo(const Gf2mElement& e, std::uint8_t* bytes) const {
  TowerField168::Pack(Tower().FromPolynomial(e), bytes);
}

BigNumber Ec161Library::XNumber(const Gf2mElement& x) const {
  std::uint8_t bytes[kElementBytes];
  ElementTo(x, bytes);
  // The integer form of an x-coordinate is its tower byte form read big-endian, so signatures
  // depend on the external encoding and not on the polynomial bits.
  return BigNumber::FromBigEndian(bytes, kElementBytes);
}

std::vector<std::uint8_t> Ec161Library::Compress(const Gf2mPoint& p) const {
  std::vector<std::uint8_t> out(kCompressedBytes, 0);
  // The point at infinity, or any point when no curve is stored, encodes as 22 zero bytes.
  if (p.infinity || !group_) return out;
  ElementTo(p.x, out.data());
  out[kElementBytes] =
      static_cast<std::uint8_t>(group_->curve.CompressionBit(p, Tower().CoefficientBitMask(23, 0)));
  return out;
}

std::optional<Gf2mPoint> Ec161Library::Decompress(std::span<const std::uint8_t> bytes) const {
  if (!group_) return std::nullopt;
  return DecompressOn(group_->curve, bytes);
}

std::optional<Gf2mPoint> Ec161Library::DecompressOn(const BinaryCurve& curve,
                                                    std::span<const std::uint8_t> bytes) const {
  if (bytes.size() != kCompressedBytes) return std::nullopt;
  // A length other than 22 yields nothing; any non-zero final byte counts as bit 1.
  return curve.Decompress(ElementFrom(bytes.data()), bytes[kElementBytes] != 0 ? 1 : 0,
                          Tower().CoefficientBitMask(23, 0));
}

void Ec161Library::SetCurve(std::uint8_t a, std::span<const std::uint8_t> b,
                            std::span<const std::uint8_t> r, std::uint8_t h,
                            std::span<const std::uint8_t> generator) {
  // Every check runs before group_ is touched, so a refused curve leaves the previous curve,
  // cofactor and inverse in place.
  if (a >= 0x80 || b.size() != kElementBytes || r.size() != kElementBytes) Fail(kInvalidCurve);
  const Gf2mElement be = ElementFrom(b.data());
  if (Gf2mField::IsZero(be)) Fail(kInvalidCurve);
  BigNumber order = FromBytes(r);
  // The order must be exactly 161 bits and odd, and h must be 2 modulo 4, for example 2, 6 or 10.
  if (static_cast<int>(order.BitLength()) != kOrderBits || !order.IsOdd() || h % 4 != 2) {
    Fail(kInvalidCurve);
  }
  // |h r - (2^168 + 1)| <= 2^85.
  BigNumber n = order, center(1), bound(1);
  n.MultiplyWord(h);
  center.ShiftLeft(168);
  center.AddWord(1);
  bound.ShiftLeft(85);
  // Subtracting the smaller of n and center from the larger gives the absolute difference that is
  // compared with the bound.
  BigNumber distance = n >= center ? n : center;
  distance.Subtract(n >= center ? center : n);
  if (distance > bound) Fail(kInvalidCurve);
  // The primality test draws its witnesses from random_.
  if (!order.IsProbablePrime(0, random_)) Fail(kInvalidCurve);

  TowerField168::Coefficients ac{};
  ac[11] = a;
  BinaryCurve curve(Field(), Tower().ToPolynomial(ac), be);
  const std::optional<Gf2mPoint> g = DecompressOn(curve, generator);
  // The generator is decoded on the candidate curve, not the stored one, and must be a finite
  // point with r G at infinity.
  if (!g || g->infinity || !curve.Multiply(order, *g, kOrderBits).infinity) Fail(kInvalidCurve);
  // u = (r mod h)^-1 mod h, tried among the odd numbers below h.
  const std::uint32_t rh = order.RemainderWord(h);
  std::uint32_t u = 1;
  while (u < h && (rh * u) % h != 1) u += 2;
  if (u >= h) Fail(kInvalidCurve);
  group_.emplace(BinaryCurveGroup{std::move(curve), *g, std::move(order), kScalarBits});
  cofactor_ = h;
  // h - u is minus the inverse of r modulo h; in the example, 6 - 5 = 1.
  cofactorInverse_ = h - u;
}

std::vector<std::uint8_t> Ec161Library::ReducePrivateKey(std::span<const std::uint8_t> seed) const {
  const BinaryCurveGroup& g = Group();
  BigNumber d = FromBytes(seed);
  d.Remainder(g.order);
  // A seed that is 0 modulo r is refused as a bad argument. The seed may have any length, and the
  // result is always 21 bytes.
  if (d.IsZero()) Fail(kBadArgument);
  std::vector<std::uint8_t> out(kElementBytes);
  d.ToBigEndian(out.data(), out.size());
  return out;
}

// Only a reduced copy is tested, and the unreduced key is returned because DiffieHellman builds
// its shifted scalar from d itself.
BigNumber Ec161Library::PrivateKey(std::span<const std::uint8_t> d) const {
  BigNumber key = FromBytes(d);
  BigNumber reduced = key;
  reduced.Remainder(Group().order);
  if (reduced.IsZero()) Fail(kZeroPrivateKey);
  return key;
}

std::vector<std::uint8_t> Ec161Library::PublicKey(std::span<const std::uint8_t> d,
                                                  bool compressed) const {
  const BinaryCurveGroup& g = Group();
  BigNumber key = PrivateKey(d);  // a key 0 modulo r has no public key
  key.Remainder(g.order);
  // The ladder runs over kScalarBits bits.
  const Gf2mPoint q = g.curve.Multiply(key, g.generator, g.scalarBits);
  if (compressed) return Compress(q);
  // The uncompressed form is 42 bytes: x, then y.
  std::vector<std::uint8_t> out(2 * kElementBytes);
  ElementTo(q.x, out.data());
  ElementTo(q.y, out.data() + kElementBytes);
  return out;
}

std::vector<std::uint8_t> Ec161Library::DiffieHellman(std::span<const std::uint8_t> point,
                                                      std::span<const std::uint8_t> d) const {
  const BinaryCurveGroup& g = Group();
  if (point.size() != kCompressedBytes || d.size() != kElementBytes) Fail(kBadArgument);
  BigNumber key = PrivateKey(d);
  const std::optional<Gf2mPoint> p = Decompress(point);
  if (!p) Fail(kBadArgument);
  // d' = d + r ((d mod h) u' mod h): d' = d mod r and d' = 0 mod h.
  BigNumber shift = g.order;
  // The multiplier is (d mod h) u' mod h. With h = 6, u' = 1, r mod 6 = 5 and d mod 6 = 4, the
  // multiplier is 4, and d' mod 6 = 4 + 4 * 5 = 24 = 0, while d' stays equal to d modulo r.
  shift.MultiplyWord(key.RemainderWord(cofactor_) * cofactorInverse_ % cofactor_);
  key.Add(shift);
  // MultiplyX yields nothing when the product is the point at infinity.
  const std::optional<Gf2mElement> x = g.curve.MultiplyX(key, *p, g.scalarBits);
  if (!x) Fail(kBadArgument);  // the shared point is at infinity: no secret
  std::vector<std::uint8_t> secret(kElementBytes);
  ElementTo(*x, secret.data());
  return secret;
}

std::vector<std::uint8_t> Ec161Library::SignNybergRueppel(
    std::span<const std::uint8_t> hash, std::span<const std::uint8_t> d,
    std::span<const std::uint8_t> nonce) const {
  const BinaryCurveGroup& g = Group();
  if (hash.size() != kHashBytes || d.size() != kElementBytes || nonce.size() != kNonceBytes) {
    Fail(kBadArgument);
  }
  BigNumber key = PrivateKey(d);
  key.Remainder(g.order);
  // The key is reduced modulo r, the hash and nonce are read as big-endian integers, and
  // x-coordinates become integers through XNumber.
  const BinaryCurveSignature s =
      kx::SignNybergRueppel(g, key, FromBytes(hash), FromBytes(nonce),
                            [this](const Gf2mElement& x) { return XNumber(x); });
  std::vector<std::uint8_t> out(2 * kElementBytes);
  // r and s are each written as 21 big-endian bytes.
  s.r.ToBigEndian(out.data(), kElementBytes);
  s.s.ToBigEndian(out.data() + kElementBytes, kElementBytes);
  return out;
}

bool Ec161Library::VerifyNybergRueppel(std::span<const std::uint8_t> signature,
                                       std::span<const std::uint8_t> hash,
                                       std::span<const std::uint8_t> publicKey) const {
  const BinaryCurveGroup& g = Group();
  if (signature.size() != 2 * kElementBytes || hash.size() != kHashBytes ||
      publicKey.size() != kCompressedBytes) {
    Fail(kBadArgument);
  }
  const std::optional<Gf2mPoint> q = Decompress(publicKey);
  if (!q) Fail(kBadArgument);
  // r and s act as their residues; r = 0 modulo the order never verifies.
  BigNumber r = FromBytes(signature.first(kElementBytes));
  BigNumber s = FromBytes(signature.subspan(kElementBytes));
  r.Remainder(g.order);
  s.Remainder(g.order);
  return kx::VerifyNybergRueppel(g, *q, FromBytes(hash), r, s,
                                 [this](const Gf2mElement& x) { return XNumber(x); });
}

}  // namespace kx

namespace kx {
namespace {

// Library 3 on the machine's stack: function 1 takes a (SP-66), b (SP-65), r (SP-44),
// h (SP-23) and G (SP-22) as raw bytes; the others take string references.
class Ec161LibraryBinding : public Library {
 public:
  // The core draws its primality witnesses from the machine's shared random generator.
  Ec161LibraryBinding() : core_(RandomGenerator::Instance()) {}

  void Call(LibraryCall& call) override {
    switch (call.function()) {
      case 1: {
        // Each curve parameter is read from its pushed position with PushedBytes.
        const auto b = PushedBytes(call, 65, 21), r = PushedBytes(call, 44, 21),
                   g = PushedBytes(call, 22, 22);
        // a is the single byte at SP-66 and h is the single byte at SP-23.
        return core_.SetCurve(call.Byte(66), b, r, call.Byte(23), g);
      }
      case 2:
        return call.SetString(12, core_.ReducePrivateKey(call.StringCopy(6)));
      case 3:
      case 7:
        // Function 3 returns the compressed public key and function 7 the uncompressed one.
        return call.SetString(12, core_.PublicKey(call.StringCopy(6), call.function() == 3));
      case 4: {
        const auto secret = core_.DiffieHellman(call.StringCopy(12), call.StringCopy(6));
        return call.SetString(18, secret);
      }
      case 5: {
        const auto sig =
            core_.SignNybergRueppel(call.StringCopy(18), call.StringCopy(12), call.StringCopy(6));
        return call.SetString(24, sig);
      }
      case 6: {
        // The result is set to 0 first, so a call that throws leaves "invalid" in place.
        call.SetInteger(20, 0);
        const bool valid =
            core_.VerifyNybergRueppel(call.StringCopy(18), call.StringCopy(12), call.StringCopy(6));
        // A valid signature is reported as -1 and an invalid one as 0.
        return call.SetInteger(20, valid ? -1 : 0);
      }
      default:
        call.BadFunction();
    }
  }

 private:
  Ec161Library core_;
};

}  // namespace

// Each call makes a new binding with its own core, and that core holds no curve until function 1
// succeeds.
std::unique_ptr<Library> MakeEc161Library() { return std::make_unique<Ec161LibraryBinding>(); }

}  // namespace kx
