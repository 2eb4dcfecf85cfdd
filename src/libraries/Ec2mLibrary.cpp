/*
 * Implements the EC-167 and EC-211 libraries with one Ec2mLibrary driven by an Ec2mProfile,
 * together with the binding that routes the machine's function numbers to it. SetCurve validates
 * and stores the curve and clears the private key variable. SetPrivateKey then writes the reduced
 * key, and when a public key variable is declared, the compressed public key as well, into program
 * memory. Diffie-Hellman and signing read the private key from the key variables and the curve
 * from group_. For each call, the binding resolves the key variable addresses from system
 * variables into spans of machine memory. The hash option persists between calls and selects how
 * ECDSA truncates hashes.
 */
#include "libraries/Ec2mLibrary.h"

#include <algorithm>

#include "libraries/LibraryTable.h"
#include "machine/RandomGenerator.h"

namespace kx {

// clang-format off
const Ec2mProfile kEc167Profile{Gf2mFieldId::k167, 21, 167, 170, 20, 166, {167, 166}, false,
                                0x5A, 0x5E, 0x47};
// The fields follow Ec2mProfile in order; for EC-211, for example, E = 27, r has 211 bits, t^2
// must have fewer than 214 bits, hashes over 26 bytes keep 210 bits for Nyberg-Rueppel, and
// verification range-checks r and s.
const Ec2mProfile kEc211Profile{Gf2mFieldId::k211, 27, 211, 214, 26, 210, {211, 210}, true,
                                0x62, 0x66, 0x4C};
// clang-format on

namespace {

// kLowBit is the mask that selects the low bit of y/x as the compression bit.
constexpr Gf2mElement kLowBit{1, 0, 0, 0};

BigNumber FromBytes(std::span<const std::uint8_t> b) {
  return BigNumber::FromBigEndian(b.data(), b.size());
}

}  // namespace

Ec2mLibrary::Ec2mLibrary(const Ec2mProfile& profile, RandomSource& random)
    : profile_(profile), random_(random) {}

void Ec2mLibrary::Fail(std::uint8_t low) const {
  throw LibErrorException(static_cast<std::uint16_t>(profile_.errorByte << 8 | low));
}

const BinaryCurveGroup& Ec2mLibrary::Group() const {
  if (!group_) Fail(kNoCurve);
  return *group_;
}

std::optional<Gf2mElement> Ec2mLibrary::ElementFrom(std::span<const std::uint8_t> bytes) const {
  if (bytes.size() != profile_.elementBytes) return std::nullopt;
  const Gf2mElement e = Gf2mField::FromBigEndian(bytes.data(), bytes.size());
  // Elements that the field reports as out of range are refused, so a top-bit value that does not
  // fit the field is rejected instead of being reduced.
  if (!Field().InRange(e)) return std::nullopt;
  return e;
}

BigNumber Ec2mLibrary::XNumber(const Gf2mElement& x) const {
  // 32 bytes cover the largest element length, which is 27.
  std::uint8_t bytes[32];
  Gf2mField::ToBigEndian(x, bytes, profile_.elementBytes);
  return BigNumber::FromBigEndian(bytes, profile_.elementBytes);
}

std::vector<std::uint8_t> Ec2mLibrary::Compress(const Gf2mPoint& p) const {
  std::vector<std::uint8_t> out(profile_.elementBytes, 0);
  if (p.infinity) return out;
  Gf2mField::ToBigEndian(p.x, out.data(), out.size());
  // The compression bit goes into the top bit of the first byte; with no stored curve it stays 0.
  if (group_ ? group_->curve.CompressionBit(p, kLowBit) : 0) out[0] |= 0x80;
  return out;
}

std::optional<Gf2mPoint> Ec2mLibrary::Decompress(std::span<const std::uint8_t> bytes) const {
  if (!group_) return std::nullopt;
  return DecompressOn(group_->curve, bytes);
}

std::optional<Gf2mPoint> Ec2mLibrary::DecompressOn(const BinaryCurve& curve,
                                                   std::span<const std::uint8_t> bytes) const {
  if (bytes.size() != profile_.elementBytes) return std::nullopt;
  // E zero bytes decode as the point at infinity before any range check.
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) {
    return Gf2mPoint{};
  }
  std::vector<std::uint8_t> x(bytes.begin(), bytes.end());
  // The compression bit is taken and then cleared before x is parsed; for example, a first byte of
  // 0x81 gives bit 1 and x starting with 0x01.
  const int bit = x[0] >> 7;
  x[0] &= 0x7F;
  const std::optional<Gf2mElement> e = ElementFrom(x);
  if (!e) return std::nullopt;
  return curve.Decompress(*e, bit, kLowBit);
}

void Ec2mLibrary::SetCurve(std::uint8_t a, std::span<const std::uint8_t> b,
                           std::span<const std::uint8_t> r, std::span<const std::uint8_t> generator,
                           const KeyVariables& keys) {
  // m is the field degree, 167 or 211.
  const int m = Field().Bits();
  const std::optional<Gf2mElement> be = ElementFrom(b);
  if (!be || Gf2mField::IsZero(*be)) Fail(kInvalidCurve);
  BigNumber order = FromBytes(r);
  if (static_cast<int>(order.BitLength()) != profile_.orderBits || !order.IsOdd()) {
    Fail(kInvalidCurve);
  }
  // Hasse: t = |2^m + 1 - 2r| with t^2 below the bound.
  BigNumber q(1), twoR = order;
  q.ShiftLeft(static_cast<std::size_t>(m));
  q.AddWord(1);
  twoR.ShiftLeft(1);
  BigNumber t = q >= twoR ? q : twoR;
  t.Subtract(q >= twoR ? twoR : q);
  t.Square();
  // Requiring fewer than hasseBits bits means t^2 is below 2^(hasseBits - 1); for EC-167 that is
  // 2^169.
  if (static_cast<int>(t.BitLength()) >= profile_.hasseBits) Fail(kInvalidCurve);
  if (!order.IsProbablePrime(0, random_)) Fail(kInvalidCurve);

  // a fills only the lowest word of the coefficient, so it is a single byte.
  BinaryCurve curve(Field(), Gf2mElement{a, 0, 0, 0}, *be);
  const std::optional<Gf2mPoint> g = DecompressOn(curve, generator);
  if (!g || g->infinity || !curve.Multiply(order, *g, profile_.orderBits).infinity) {
    Fail(kInvalidCurve);
  }
  group_.emplace(BinaryCurveGroup{std::move(curve), *g, std::move(order),
                                  static_cast<int>(8 * profile_.elementBytes) + 2});
  // An undeclared private key variable is an empty span, so nothing is cleared.
  std::fill(keys.privateKey.begin(), keys.privateKey.end(), 0);
}

BigNumber Ec2mLibrary::PrivateKey(const KeyVariables& keys) const {
  // An undeclared variable fails before the curve is even consulted.
  if (keys.privateKey.empty()) Fail(kNoKeyVariable);
  BigNumber d = FromBytes(keys.privateKey);
  BigNumber reduced = d;
  reduced.Remainder(Group().order);
  if (reduced.IsZero()) Fail(kZeroPrivateKey);
  return d;
}

void Ec2mLibrary::SetPrivateKey(std::span<const std::uint8_t> seed, const KeyVariables& keys) {
  const BinaryCurveGroup& g = Group();
  if (keys.privateKey.empty()) Fail(kNoKeyVariable);
  BigNumber d = FromBytes(seed);
  d.Remainder(g.order);
  // All failures happen before either variable is written, so a refused seed leaves both
  // untouched.
  if (d.IsZero()) Fail(kBadArgument);
  std::vector<std::uint8_t> publicKey;
  if (!keys.publicKey.empty()) {
    // The public key is computed only when its variable is declared; otherwise the copy below
    // writes nothing.
    publicKey = Compress(g.curve.Multiply(d, g.generator, g.scalarBits));
  }
  d.ToBigEndian(keys.privateKey.data(), keys.privateKey.size());
  std::copy_n(publicKey.begin(), std::min(publicKey.size(), keys.publicKey.size()),
              keys.publicKey.begin());
}

std::vector<std::uint8_t> Ec2mLibrary::DiffieHellman(std::span<const std::uint8_t> point,
                                                     const KeyVariables& keys) {
  const BinaryCurveGroup& g = Group();
  BigNumber d = PrivateKey(keys);
  // A wrong length or x off the curve fails here; all-zero bytes decode as infinity and then fail
  // at MultiplyX.
  const std::optional<Gf2mPoint> p = Decompress(point);
  if (!p) Fail(kBadArgument);
  if (d.IsOdd()) d.Add(g.order);  // an even multiple clears the factor 2 of the cofactor
  const std::optional<Gf2mElement> x = g.curve.MultiplyX(d, *p, g.scalarBits);
  if (!x) Fail(kBadArgument);  // the shared point is at infinity: no secret
  std::vector<std::uint8_t> secret(profile_.elementBytes);
  Gf2mField::ToBigEndian(*x, secret.data(), secret.size());
  return secret;
}

BigNumber Ec2mLibrary::HashNumber(std::span<const std::uint8_t> hash, int bits) const {
  BigNumber e = FromBytes(hash);
  // Hashes up to hashWholeBytes keep every bit. Longer ones keep their leftmost bits: a 21-byte
  // hash with 166 bits is shifted right by 168 - 166 = 2, and a 27-byte hash with 210 bits by 216
  // - 210 = 6.
  if (hash.size() > profile_.hashWholeBytes) {
    e.ShiftRight(8 * hash.size() - static_cast<std::size_t>(bits));
  }
  return e;
}

BigNumber Ec2mLibrary::Nonce() const {
  const BigNumber& n = Group().order;
  // 64 extra random bits flatten the bias of the reduction; for a 167-bit order, (167 + 64 + 7) /
  // 8 = 29 bytes are drawn.
  std::vector<std::uint8_t> bytes((n.BitLength() + 64 + 7) / 8);
  random_.Fill(bytes.data(), bytes.size());
  BigNumber k = FromBytes(bytes);
  k.Remainder(n);
  return k;
}

std::vector<std::uint8_t> Ec2mLibrary::Encode(const BinaryCurveSignature& s) const {
  // Each of r and s takes E big-endian bytes.
  const std::size_t e = profile_.elementBytes;
  std::vector<std::uint8_t> out(2 * e);
  s.r.ToBigEndian(out.data(), e);
  s.s.ToBigEndian(out.data() + e, e);
  return out;
}

BigNumber Ec2mLibrary::SigningKey(const KeyVariables& keys) const {
  BigNumber d = PrivateKey(keys);
  d.Remainder(Group().order);
  return d;
}

Gf2mPoint Ec2mLibrary::VerificationKey(std::span<const std::uint8_t> signature,
                                       std::span<const std::uint8_t> publicKey) const {
  // Group() is called only for its kNoCurve failure, which takes precedence over argument errors.
  Group();
  if (signature.size() != 2 * profile_.elementBytes) Fail(kBadArgument);
  const std::optional<Gf2mPoint> q = Decompress(publicKey);
  if (!q) Fail(kBadArgument);
  return *q;
}

XCoordinateNumber Ec2mLibrary::XNumbers() const {
  // The lambda captures this, so it stays usable only while the library lives.
  return [this](const Gf2mElement& x) { return XNumber(x); };
}

// The option picks the second ECDSA hash length when set and the first otherwise.
int Ec2mLibrary::EcdsaHashBits() const { return profile_.ecdsaHashBits[hashOption_ ? 1 : 0]; }

std::vector<std::uint8_t> Ec2mLibrary::SignNybergRueppel(std::span<const std::uint8_t> hash,
                                                         const KeyVariables& keys) {
  const BigNumber d = SigningKey(keys);
  // Each signature draws a fresh nonce from random_.
  return Encode(kx::SignNybergRueppel(*group_, d, HashNumber(hash, profile_.nybergRueppelHashBits),
                                      Nonce(), XNumbers()));
}

std::vector<std::uint8_t> Ec2mLibrary::SignEcdsa(std::span<const std::uint8_t> hash,
                                                 const KeyVariables& keys) {
  const BigNumber d = SigningKey(keys);
  return Encode(kx::SignEcdsa(*group_, d, HashNumber(hash, EcdsaHashBits()), Nonce(), XNumbers()));
}

bool Ec2mLibrary::VerifyNybergRueppel(std::span<const std::uint8_t> signature,
                                      std::span<const std::uint8_t> hash,
                                      std::span<const std::uint8_t> publicKey) {
  const Gf2mPoint q = VerificationKey(signature, publicKey);
  const std::size_t e = profile_.elementBytes;
  const BigNumber& n = group_->order;
  BigNumber r = FromBytes(signature.first(e)), s = FromBytes(signature.subspan(e));
  // With the range check, out-of-range r or s returns false rather than throwing; without it, they
  // act as their residues modulo the order.
  if (profile_.nybergRueppelRangeCheck) {
    if (r >= n || s >= n) return false;
  } else {
    r.Remainder(n);
    s.Remainder(n);
  }
  return kx::VerifyNybergRueppel(*group_, q, HashNumber(hash, profile_.nybergRueppelHashBits), r, s,
                                 XNumbers());
}

bool Ec2mLibrary::VerifyEcdsa(std::span<const std::uint8_t> signature,
                              std::span<const std::uint8_t> hash,
                              std::span<const std::uint8_t> publicKey) {
  const Gf2mPoint q = VerificationKey(signature, publicKey);
  const std::size_t e = profile_.elementBytes;
  // r and s are passed unreduced to the ECDSA check.
  return kx::VerifyEcdsa(*group_, q, HashNumber(hash, EcdsaHashBits()),
                         FromBytes(signature.first(e)), FromBytes(signature.subspan(e)),
                         XNumbers());
}

bool Ec2mLibrary::SetHashOption(bool option) {
  const bool previous = hashOption_;
  hashOption_ = option;
  return previous;
}

}  // namespace kx

namespace kx {

std::vector<std::uint8_t> PushedBytes(const LibraryCall& call, std::uint32_t start,
                                      std::uint32_t n) {
  std::vector<std::uint8_t> out(n);
  // Byte i comes from SP-(start - i); for start 65 and n 21 that runs from SP-65 to SP-45.
  for (std::uint32_t i = 0; i < n; ++i) out[i] = call.Byte(start - i);
  return out;
}

namespace {

// Libraries 8 and 12 on the machine's stack. Stack positions for element length E: function 1
// a (SP-(3E+1)), b (SP-3E), r (SP-2E), G (SP-E) as raw bytes; the others string references
// and Integers at fixed positions.
class Ec2mLibraryBinding : public Library {
 public:
  explicit Ec2mLibraryBinding(const Ec2mProfile& profile)
      : core_(profile, RandomGenerator::Instance()) {}

  void Call(LibraryCall& call) override {
    const auto e = static_cast<std::uint32_t>(core_.profile().elementBytes);
    switch (call.function()) {
      case 1: {
        const auto b = PushedBytes(call, 3 * e, e), r = PushedBytes(call, 2 * e, e),
                   g = PushedBytes(call, e, e);
        // a is the byte at SP-(3E + 1), which is SP-64 for E = 21. Only the private variable is
        // passed, so SetCurve clears that one alone.
        return core_.SetCurve(call.Byte(3 * e + 1), b, r, g, Keys(call, true, false));
      }
      case 2:
        // Both variables are resolved, so the public key is also written when it is declared.
        return core_.SetPrivateKey(call.StringCopy(6), Keys(call, true, true));
      case 3: {
        const auto secret = core_.DiffieHellman(call.StringCopy(6), Keys(call, true, false));
        return call.SetString(12, secret);
      }
      case 4:
        return call.SetString(12,
                              core_.SignNybergRueppel(call.StringCopy(6), Keys(call, true, false)));
      case 7:
        return call.SetString(12, core_.SignEcdsa(call.StringCopy(6), Keys(call, true, false)));
      case 5:
      case 8: {
        // The result is set to 0 first, so a call that throws leaves "invalid" in place.
        call.SetInteger(20, 0);
        const auto sig = call.StringCopy(18), hash = call.StringCopy(12), q = call.StringCopy(6);
        const bool valid = call.function() == 5 ? core_.VerifyNybergRueppel(sig, hash, q)
                                                : core_.VerifyEcdsa(sig, hash, q);
        return call.SetInteger(20, valid ? -1 : 0);
      }
      case 11: {
        // The new option is the Integer at offset 2, and the previous option goes to offset 4 as
        // -1 or 0.
        const bool previous = core_.SetHashOption(call.Integer(2) != 0);
        return call.SetInteger(4, previous ? -1 : 0);
      }
      default:
        call.BadFunction();
    }
  }

 private:
  // The key variables the function uses, checked against machine memory (P-code error 23).
  Ec2mLibrary::KeyVariables Keys(const LibraryCall& call, bool usesPrivate, bool usesPublic) {
    TerminalMachine& m = call.machine();
    const std::size_t e = core_.profile().elementBytes;
    auto variable = [&](bool used, std::uint32_t offset) -> std::span<std::uint8_t> {
      // A variable that the function does not use, or whose address is 0, becomes an empty span,
      // which the core treats as undeclared.
      const std::uint32_t address = m.SysLong(offset);
      if (!used || address == 0) return {};
      // A declared variable is a view of exactly E bytes of machine memory, so the core writes
      // into program storage directly.
      return {m.StoreSpan(address, e), e};
    };
    return {variable(usesPrivate, core_.profile().privateKeyVariable),
            variable(usesPublic, core_.profile().publicKeyVariable)};
  }

  Ec2mLibrary core_;
};

}  // namespace

// Both factories build the same binding; only the profile differs.
std::unique_ptr<Library> MakeEc167Library() {
  return std::make_unique<Ec2mLibraryBinding>(kEc167Profile);
}
std::unique_ptr<Library> MakeEc211Library() {
  return std::make_unique<Ec2mLibraryBinding>(kEc211Profile);
}

}  // namespace kx
