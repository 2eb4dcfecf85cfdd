/*
 * Runs elliptic-curve operations over one current curve, held in curve_ together with its number_
 * and element length length_ (L). SelectCurve, LoadCurveFile and LoadCurve replace the curve
 * through Install. Every other operation reaches it through Curve(), which throws kNoCurve while
 * none is installed. Inputs are decoded by the Read helpers and outputs are written L bytes per
 * element by WriteElement and WritePoint. Both signature schemes share SignWithNonces, which hands
 * each nonce k and R.x mod n to a scheme-specific step. Every failure throws LibErrorException
 * before any result exists.
 */
#include "libraries/PrimeCurveLibrary.h"

#include <cstdio>

#include "crypto/NamedCurves.h"
#include "libraries/LibErrorException.h"

namespace kx {

namespace {

// Every rejection in this file ends here, so a failed check never falls through to code that reads
// the value it rejected.
[[noreturn]] void Fail(std::uint16_t code) { throw LibErrorException(code); }

// Reads the big-endian 16-bit value at f[at] and f[at + 1]; each caller first makes sure at + 1
// lies inside f. For example, bytes 0x01 0x20 give 288.
std::uint32_t Be16(PrimeCurveLibrary::ByteSpan f, std::size_t at) {
  return static_cast<std::uint32_t>(f[at]) << 8 | f[at + 1];
}

// Montgomery constant length of a curve file: k = 4 * floor((L + 4) / 4) bytes.
std::uint64_t MontgomeryLength(std::uint64_t l) { return 4 * ((l + 4) / 4); }

// The parsed parameters and L, the element length in bytes that every later read and write of this
// curve uses.
struct CurveFile {
  CurveParameters parameters;
  std::size_t length = 0;
};

// The curve of a file in either layout. Every offset and length is checked against the file
// (in 64-bit arithmetic) before anything at it is read. The Montgomery constants and comb
// points the file carries are derived data: the arithmetic computes its own from p and G.
CurveFile ParseCurveFile(PrimeCurveLibrary::ByteSpan f) {
  // The size and all offsets are kept in 64 bits, so sums such as c + 7 + count * 2 * l cannot
  // wrap even with 16-bit counts and lengths near their maximum.
  const std::uint64_t size = f.size();
  if (size < PrimeCurveLibrary::kMinFileSize || size > PrimeCurveLibrary::kMaxFileSize) {
    Fail(PrimeCurveLibrary::kBadFile);
  }
  std::uint64_t a, b, c, l;
  bool hasZ;
  // The tagged layout starts with the four bytes 'K' 'X' 'E' 'C' and gives its offsets in a
  // header; any other file is read with the untagged layout.
  const bool tagged = f[0] == 'K' && f[1] == 'X' && f[2] == 'E' && f[3] == 'C';
  if (tagged) {
    // The header is read up to f[12], so the file must be longer than 12 bytes.
    if (size <= 12) Fail(PrimeCurveLibrary::kBadFile);
    // Only the version byte f[5] is checked; f[4] is not read.
    if (f[5] != 1) Fail(PrimeCurveLibrary::kBadVersion);
    a = Be16(f, 6);
    b = Be16(f, 8);
    c = Be16(f, 10);
    // Bit 0 of the flag byte means a seventh element z follows the six others; bit 1 makes the
    // region from b to c one more L long.
    hasZ = (f[12] & 1) != 0;
    const bool hasDoubling = (f[12] & 2) != 0;
    // a must lie after the header and leave room for the two-byte L it holds.
    if (a <= 12 || a + 1 >= size) Fail(PrimeCurveLibrary::kBadFile);
    l = Be16(f, a);
    // The 6 or 7 elements of L bytes start at a + 2 and must end at or before b. Example: a = 13,
    // L = 32, z present: the block ends at 13 + 2 + 224 = 239, so b must be at least 239.
    if (a + 1 + (6 + (hasZ ? 1 : 0)) * l >= b) Fail(PrimeCurveLibrary::kBadFile);
    // Example with L = 32: MontgomeryLength is 4 * 9 = 36, so c must be at least b + 64 + 36 = b +
    // 100, or b + 132 with the doubling flag.
    if ((2 + (hasDoubling ? 1 : 0)) * l + MontgomeryLength(l) + b > c) {
      Fail(PrimeCurveLibrary::kBadFile);
    }
  } else {
    // The untagged layout has L at offset 0, always seven elements, and derived offsets. Example
    // with L = 32: b = 226 and c = 226 + 64 + 36 = 326.
    a = 0;
    hasZ = true;
    l = Be16(f, 0);
    b = 7 * l + 2;
    c = b + 2 * l + MontgomeryLength(l);
  }
  // The count word at c and the bytes up to c + 7 must lie inside the file.
  if (c + 7 >= size) Fail(PrimeCurveLibrary::kBadFile);
  const std::uint64_t count = Be16(f, c);
  // The count comb points of 2L bytes each, starting at c + 7, must also end inside the file.
  if (c + 7 + count * 2 * l >= size) Fail(PrimeCurveLibrary::kBadFile);
  // The parameter block [a + 2, a + 2 + 7L) lies before b, and b before c (checked above).
  auto element = [&](std::uint64_t i) {
    // Element i starts at a + 2 + i * L; the checks above keep all seven inside the file.
    return BigNumber::FromBigEndian(f.data() + a + 2 + i * l, l);
  };
  CurveFile out;
  CurveParameters& p = out.parameters;
  p.p = element(0);
  p.a = element(1);
  p.b = element(2);
  p.n = element(3);
  p.gx = element(4);
  p.gy = element(5);
  if (hasZ) p.z = element(6);
  // p odd and filling its L bytes; n not zero; the rest as the arithmetic demands.
  if (l == 0 || !p.p.IsOdd() || p.p.BitLength() <= 8 * (l - 1) || p.n.IsZero()) {
    Fail(PrimeCurveLibrary::kBadFile);
  }
  out.length = static_cast<std::size_t>(l);
  return out;
}

}  // namespace

// The curve, its number and L always change together; Install(nullptr, 0, 0) leaves no current
// curve.
void PrimeCurveLibrary::Install(std::unique_ptr<PrimeCurve> curve, int number, std::size_t length) {
  curve_ = std::move(curve);
  number_ = number;
  length_ = length;
}

void PrimeCurveLibrary::SelectCurve(int number) {
  const NamedCurve* named = FindNamedCurve(number);
  // An unknown number throws before Install, so the current curve stays.
  if (named == nullptr) Fail(kBadArgument);
  auto curve = PrimeCurve::Create(ComputingParameters(*named));
  // L is the field size rounded up to whole bytes; for example, 521 bits give 66.
  const std::size_t length = (curve->FieldBits() + 7) / 8;
  Install(std::move(curve), number, length);
}

void PrimeCurveLibrary::LoadCurveFile(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened throws before Install, so the current curve stays.
  if (file == nullptr) Fail(kCannotOpen);
  // From here on every failure leaves no current curve.
  Install(nullptr, 0, 0);
  // One byte more than kMaxFileSize is read, so an oversized file arrives with kMaxFileSize + 1
  // bytes and ParseCurveFile rejects it.
  Bytes bytes(kMaxFileSize + 1);
  const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  // The file is closed before a read error throws.
  if (failed) Fail(kBadFile);
  bytes.resize(got);
  LoadCurve(bytes);
}

void PrimeCurveLibrary::LoadCurve(ByteSpan file) {
  // Cleared here too, so a direct call leaves no curve when parsing or creation fails.
  Install(nullptr, 0, 0);
  const CurveFile parsed = ParseCurveFile(file);
  auto curve = PrimeCurve::Create(parsed.parameters);
  // Create can return null for parameters that pass the file checks but not the arithmetic's own.
  if (curve == nullptr) Fail(kBadFile);
  Install(std::move(curve), -1, parsed.length);
}

const PrimeCurve& PrimeCurveLibrary::Curve() const {
  if (curve_ == nullptr) Fail(kNoCurve);
  return *curve_;
}

int PrimeCurveLibrary::FieldBits() const { return static_cast<int>(Curve().FieldBits()); }

PrimeCurveLibrary::Bytes PrimeCurveLibrary::WriteElement(const BigNumber& value) const {
  Bytes out(length_);
  value.ToBigEndian(out.data(), out.size());
  return out;
}

PrimeCurveLibrary::Bytes PrimeCurveLibrary::WritePoint(const CurvePoint& point) const {
  Bytes out(2 * length_);
  point.x.ToBigEndian(out.data(), length_);
  point.y.ToBigEndian(out.data() + length_, length_);
  return out;
}

// The 2L form is taken as given, without a curve check. In the L + 1 form the last byte picks y's
// lowest bit, and RecoverY fails when x has no point. For L = 32: 64 or 33 bytes.
CurvePoint PrimeCurveLibrary::ReadPoint(ByteSpan bytes, std::uint16_t failure) const {
  const PrimeCurve& curve = Curve();
  const std::size_t l = length_;
  CurvePoint p;
  if (bytes.size() == 2 * l) {
    p.x = BigNumber::FromBigEndian(bytes.data(), l);
    p.y = BigNumber::FromBigEndian(bytes.data() + l, l);
    return p;
  }
  if (bytes.size() != l + 1 || bytes[l] > 1) Fail(failure);
  p.x = BigNumber::FromBigEndian(bytes.data(), l);
  auto y = curve.RecoverY(p.x, bytes[l] == 1);
  if (!y) Fail(failure);
  p.y = *y;
  return p;
}

// The curve check also covers the 2L form, which ReadPoint never checks.
CurvePoint PrimeCurveLibrary::ReadValidPoint(ByteSpan bytes, std::uint16_t failure) const {
  CurvePoint p = ReadPoint(bytes, failure);
  if (!Curve().IsOnCurve(p)) Fail(failure);
  return p;
}

// Any length is accepted; only the value must lie in 1..n-1.
BigNumber PrimeCurveLibrary::ReadPrivateKey(ByteSpan d) const {
  const PrimeCurve& curve = Curve();
  BigNumber key = BigNumber::FromBigEndian(d.data(), d.size());
  if (key.IsZero() || key >= curve.Order()) Fail(kBadKey);
  return key;
}

// d is drawn 32 bits longer than the field and reduced mod n; a zero result is drawn again.
PrimeCurveLibrary::KeyPair PrimeCurveLibrary::GenerateKeyPair() {
  const PrimeCurve& curve = Curve();
  BigNumber d;
  do {
    d.Random(curve.FieldBits() + 32, random_);
    d = curve.ReduceModOrder(d);
  } while (d.IsZero());
  return {WriteElement(d), WritePoint(curve.MultiplyBase(d))};
}

PrimeCurveLibrary::Bytes PrimeCurveLibrary::PublicKey(ByteSpan d) const {
  const BigNumber key = ReadPrivateKey(d);
  return WritePoint(Curve().MultiplyBase(key));
}

PrimeCurveLibrary::Bytes PrimeCurveLibrary::Compress(ByteSpan point) const {
  // The result is discarded; the call only throws kNoCurve when there is no current curve.
  Curve();
  const std::size_t l = length_;
  if (point.size() == l + 1) return Bytes(point.begin(), point.end());
  if (point.size() != 2 * l) Fail(kBadKey);
  Bytes out(point.begin(), point.begin() + static_cast<std::ptrdiff_t>(l));
  // The compressed form is x followed by the lowest bit of y's last byte. For L = 32: bytes 0..31,
  // then byte 63 & 1. The point is not checked against the curve.
  out.push_back(point[2 * l - 1] & 1);
  return out;
}

PrimeCurveLibrary::Bytes PrimeCurveLibrary::Decompress(ByteSpan point) const {
  return WritePoint(ReadPoint(point, kBadKey));
}

PrimeCurveLibrary::Bytes PrimeCurveLibrary::DiffieHellman(ByteSpan d, ByteSpan point) const {
  const BigNumber key = ReadPrivateKey(d);
  const CurvePoint p = ReadValidPoint(point, kBadKey);
  const CurvePoint shared = Curve().Multiply(p, key);
  if (shared.infinity) Fail(kBadKey);
  return WriteElement(shared.x);
}

// Example with L = 32 and a 256-bit p: a 32-byte hash is shifted by 0, or 1 for Nyberg-Rueppel. A
// hash shorter than L is used whole and unshifted.
BigNumber PrimeCurveLibrary::HashValue(ByteSpan hash, unsigned extraShift) const {
  const std::size_t l = length_;
  const std::size_t take = hash.size() < l ? hash.size() : l;
  BigNumber e = BigNumber::FromBigEndian(hash.data(), take);
  if (hash.size() >= l) e.ShiftRight(8 * l - Curve().FieldBits() + extraShift);
  return e;
}

BigNumber PrimeCurveLibrary::Nonce() {
  BigNumber k;
  // 8(L + 4) bits: 32 bits more than L bytes before reduction. A nonce that reduces to 0 gives R
  // at infinity, which SignWithNonces skips.
  k.Random(8 * (length_ + 4), random_);
  return Curve().ReduceModOrder(k);
}

std::pair<BigNumber, BigNumber> PrimeCurveLibrary::ReadSignature(ByteSpan signature) const {
  const std::size_t l = length_;
  // A wrong length throws kBadArgument, even in the verify functions that otherwise return false.
  if (signature.size() != 2 * l) Fail(kBadArgument);
  return {BigNumber::FromBigEndian(signature.data(), l),
          BigNumber::FromBigEndian(signature.data() + l, l)};
}

namespace {

// k + 1 modulo n, skipping 0.
BigNumber NextNonce(const PrimeCurve& curve, const BigNumber& k) {
  // n - 1 wraps to 0, which is replaced by 1.
  BigNumber next = curve.AddModOrder(k, BigNumber(1));
  if (next.IsZero()) next.Assign(1);
  return next;
}

bool InRange(const BigNumber& v, const BigNumber& n) { return !v.IsZero() && v < n; }

// Signing steps to the next nonce when r (or s) comes out 0; a real curve needs one step in
// about n. The bound only ends the loop on a degenerate file curve (n of a few bits).
constexpr int kNonceSteps = 1000;

}  // namespace

// R at infinity or an empty step result moves to the next nonce. The result is r then s, L bytes
// each, and after kNonceSteps tries the call fails with kBadKey.
PrimeCurveLibrary::Bytes PrimeCurveLibrary::SignWithNonces(const SignatureStep& step) {
  const PrimeCurve& curve = Curve();
  BigNumber k = Nonce();
  for (int i = 0; i < kNonceSteps; ++i) {
    const CurvePoint r = curve.MultiplyBase(k);
    if (!r.infinity) {
      if (auto rs = step(k, curve.ReduceModOrder(r.x))) {
        Bytes out = WriteElement(rs->first);
        const Bytes s = WriteElement(rs->second);
        out.insert(out.end(), s.begin(), s.end());
        return out;
      }
    }
    k = NextNonce(curve, k);
  }
  Fail(kBadKey);
}

PrimeCurveLibrary::Bytes PrimeCurveLibrary::SignNybergRueppel(ByteSpan hash, ByteSpan d) {
  const BigNumber key = ReadPrivateKey(d);
  const PrimeCurve& curve = Curve();
  // The hash is shifted one bit further than for ECDSA and reduced mod n.
  const BigNumber e = curve.ReduceModOrder(HashValue(hash, 1));
  // r = (R.x + e) mod n, s = (k - d r) mod n.
  return SignWithNonces([&](const BigNumber& k,
                            const BigNumber& rx) -> std::optional<std::pair<BigNumber, BigNumber>> {
    BigNumber r = curve.AddModOrder(rx, e);
    if (r.IsZero()) return std::nullopt;
    BigNumber s = curve.SubModOrder(k, curve.MulModOrder(key, r));
    return std::make_pair(std::move(r), std::move(s));
  });
}

// A bad public key or signature length throws; a signature out of range only returns false. r must
// lie in 1..n-1, while s may be 0.
bool PrimeCurveLibrary::VerifyNybergRueppel(ByteSpan hash, ByteSpan q, ByteSpan signature) const {
  const CurvePoint key = ReadValidPoint(q, kBadKey);
  const auto [r, s] = ReadSignature(signature);
  const PrimeCurve& curve = Curve();
  const BigNumber e = HashValue(hash, 1);
  if (!InRange(r, curve.Order()) || s >= curve.Order()) return false;
  const CurvePoint p = curve.MultiplyAdd(s, r, key);
  if (p.infinity) return false;
  return curve.SubModOrder(r, curve.ReduceModOrder(p.x)) == e;
}

PrimeCurveLibrary::Bytes PrimeCurveLibrary::SignEcdsa(ByteSpan hash, ByteSpan d) {
  const BigNumber key = ReadPrivateKey(d);
  const PrimeCurve& curve = Curve();
  const BigNumber e = curve.ReduceModOrder(HashValue(hash, 0));
  // r = R.x mod n, s = k^-1 (e + d r) mod n.
  return SignWithNonces([&](const BigNumber& k,
                            const BigNumber& r) -> std::optional<std::pair<BigNumber, BigNumber>> {
    if (r.IsZero()) return std::nullopt;
    BigNumber s =
        curve.MulModOrder(curve.InvertModOrder(k), curve.AddModOrder(e, curve.MulModOrder(key, r)));
    if (s.IsZero()) return std::nullopt;
    return std::make_pair(r, std::move(s));
  });
}

// w = s^-1 mod n is computed with the inverse meant for public values, since s is public; it is
// used to form e w and r w.
bool PrimeCurveLibrary::VerifyEcdsa(ByteSpan hash, ByteSpan q, ByteSpan signature) const {
  const CurvePoint key = ReadValidPoint(q, kBadKey);
  const auto [r, s] = ReadSignature(signature);
  const PrimeCurve& curve = Curve();
  const BigNumber& n = curve.Order();
  if (!InRange(r, n) || !InRange(s, n)) return false;
  const BigNumber e = curve.ReduceModOrder(HashValue(hash, 0));
  const BigNumber w = curve.InvertModOrderPublic(s);
  const CurvePoint p = curve.MultiplyAdd(curve.MulModOrder(e, w), curve.MulModOrder(r, w), key);
  if (p.infinity) return false;
  return curve.ReduceModOrder(p.x) == r;
}

// Both points are checked against the curve; a sum at infinity has no byte form and is rejected.
PrimeCurveLibrary::Bytes PrimeCurveLibrary::AddPoints(ByteSpan p, ByteSpan r) const {
  const CurvePoint a = ReadValidPoint(p, kBadArgument);
  const CurvePoint b = ReadValidPoint(r, kBadArgument);
  const CurvePoint sum = Curve().Add(a, b);
  if (sum.infinity) Fail(kBadArgument);
  return WritePoint(sum);
}

PrimeCurveLibrary::Bytes PrimeCurveLibrary::MultiplyPoint(ByteSpan p, ByteSpan k) const {
  const CurvePoint a = ReadValidPoint(p, kBadArgument);
  const PrimeCurve& curve = Curve();
  BigNumber scalar = BigNumber::FromBigEndian(k.data(), k.size());
  // A scalar of any length is reduced mod n; for example, n + 5 becomes 5.
  if (scalar >= curve.Order()) scalar.Remainder(curve.Order());
  const CurvePoint product = curve.Multiply(a, scalar);
  if (product.infinity) Fail(kBadArgument);
  return WritePoint(product);
}

}  // namespace kx
