/*
 * Provides the test-side oracle for binary elliptic curves. It reads the fixture curves from a
 * text file once, and it builds an OpenSSL group over GF(2^m) from each curve's reduction
 * polynomial, coefficients, generator, order and cofactor. Callers pass big-endian byte strings.
 * Each operation turns them into BIGNUMs and EC_POINTs, lets OpenSSL compute, and converts the
 * result back to fixed-width (m + 7) / 8 byte strings, freeing its OpenSSL objects before it
 * returns. State owns the group and one BN_CTX, which every call shares.
 */
#include "support/BinaryCurveOracle.h"

#define OPENSSL_SUPPRESS_DEPRECATED  // EC_KEY is the short way to sign with explicit parameters
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace kx::test {

namespace {

// With this deleter a Bn is freed by BN_free on any scope exit, including when a later throw
// leaves early.
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// BN_bin2bn reads the bytes as a big-endian number; an empty vector gives zero.
Bn ToBn(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// BN_bn2binpad left-pads with zeros to n bytes and returns -1 if the value needs more than n,
// which becomes an exception here.
Bytes FromBn(const BIGNUM* b, std::size_t n) {
  Bytes out(n);
  if (BN_bn2binpad(b, out.data(), static_cast<int>(n)) < 0) throw std::runtime_error("bn size");
  return out;
}

// The reduction polynomial of each field as a BIGNUM bit pattern.
Bn FieldPolynomial(int m) {
  // Each list holds the exponents of the polynomial's terms; for m = 167 that is x^167 + x^6 + 1.
  // BN_set_bit sets those bit positions, the form that EC_GROUP_new_curve_GF2m takes.
  std::vector<int> terms;
  switch (m) {
    case 167:
      terms = {167, 6, 0};
      break;
    case 211:
      terms = {211, 11, 10, 8, 0};
      break;
    case 168:
      terms = {168, 15, 3, 2, 0};
      break;
    default:
      throw std::runtime_error("no such field");
  }
  Bn p(BN_new());
  for (int t : terms) BN_set_bit(p.get(), t);
  return p;
}

// Only lines whose first word is "curve" count. The second word is m, and the rest are key=value
// words read as hex, except h, which is decimal. A missing key makes fields.at throw
// std::out_of_range.
std::vector<TestCurve> LoadCurves() {
  std::ifstream in(std::string(KX_SOURCE_DIR) + "/tests/data/crypto/BinaryCurves.txt");
  if (!in) throw std::runtime_error("BinaryCurves.txt missing");
  std::vector<TestCurve> curves;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word != "curve") continue;
    TestCurve c;
    words >> c.m;
    // The width is rounded up to whole bytes: 21 bytes for m = 167 or 168, and 27 for 211.
    const std::size_t n = (c.m + 7) / 8;
    std::map<std::string, std::string> fields;
    while (words >> word) {
      const auto eq = word.find('=');
      fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    c.a = HexBytes(fields.at("a"), n);
    c.b = HexBytes(fields.at("b"), n);
    c.r = HexBytes(fields.at("r"), n);
    c.gx = HexBytes(fields.at("gx"), n);
    c.gy = HexBytes(fields.at("gy"), n);
    c.h = std::stoi(fields.at("h"));
    curves.push_back(c);
  }
  return curves;
}

}  // namespace

// An odd-length string gets a leading 0, so "abc" becomes {0x0a, 0xbc}. The result is then
// left-padded with zeros to n bytes, and anything longer than n throws.
Bytes HexBytes(const std::string& hex, std::size_t n) {
  std::string digits = hex;
  if (digits.size() % 2) digits.insert(digits.begin(), '0');
  Bytes out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  if (out.size() > n) throw std::runtime_error("hex value too long");
  out.insert(out.begin(), n - out.size(), 0);
  return out;
}

// The static local reads the file only on the first call. Later calls scan the cached list and
// return the first curve with a matching m.
const TestCurve& TestCurveFor(int m) {
  static const std::vector<TestCurve> curves = LoadCurves();
  for (const auto& c : curves) {
    if (c.m == m) return c;
  }
  throw std::runtime_error("no test curve for this field");
}

struct OpenSslBinaryCurve::State {
  EC_GROUP* group = nullptr;
  BN_CTX* ctx = nullptr;
  ~State() {
    EC_GROUP_free(group);
    BN_CTX_free(ctx);
  }
  // The caller owns the returned point and must EC_POINT_free it.
  EC_POINT* NewPoint(const Point& p) const {
    EC_POINT* pt = EC_POINT_new(group);
    EC_POINT_set_affine_coordinates(group, pt, ToBn(p.x).get(), ToBn(p.y).get(), ctx);
    return pt;
  }
  // The point at infinity has no affine coordinates, so it is returned as nullopt; other points
  // come back at fixed width n.
  std::optional<Point> Read(const EC_POINT* pt, std::size_t n) const {
    if (EC_POINT_is_at_infinity(group, pt)) return std::nullopt;
    Bn x(BN_new()), y(BN_new());
    EC_POINT_get_affine_coordinates(group, pt, x.get(), y.get(), ctx);
    return Point{FromBn(x.get(), n), FromBn(y.get(), n)};
  }
};

// The context is created first because creating the group already uses it.
OpenSslBinaryCurve::OpenSslBinaryCurve(const TestCurve& curve)
    : state_(std::make_unique<State>()), bytes_((curve.m + 7) / 8) {
  state_->ctx = BN_CTX_new();
  state_->group = EC_GROUP_new_curve_GF2m(FieldPolynomial(curve.m).get(), ToBn(curve.a).get(),
                                          ToBn(curve.b).get(), state_->ctx);
  if (!state_->group) throw std::runtime_error("OpenSSL refused the curve");
  EC_POINT* g = state_->NewPoint({curve.gx, curve.gy});
  Bn h(BN_new());
  BN_set_word(h.get(), static_cast<BN_ULONG>(curve.h));
  const int ok = EC_GROUP_set_generator(state_->group, g, ToBn(curve.r).get(), h.get());
  // g is freed right after the call, so it is not leaked when the generator is refused.
  EC_POINT_free(g);
  if (!ok) throw std::runtime_error("OpenSSL refused the generator");
}

OpenSslBinaryCurve::~OpenSslBinaryCurve() = default;

// With a point present, EC_POINT_mul scales that point; without one, k is passed as the generator
// scalar. A k of zero, or a multiple of the order, gives infinity and so nullopt.
std::optional<OpenSslBinaryCurve::Point> OpenSslBinaryCurve::Multiply(
    const Bytes& k, const std::optional<Point>& p) const {
  EC_POINT* out = EC_POINT_new(state_->group);
  Bn kb = ToBn(k);
  if (p) {
    EC_POINT* in = state_->NewPoint(*p);
    EC_POINT_mul(state_->group, out, nullptr, in, kb.get(), state_->ctx);
    EC_POINT_free(in);
  } else {
    EC_POINT_mul(state_->group, out, kb.get(), nullptr, nullptr, state_->ctx);
  }
  auto r = state_->Read(out, bytes_);
  EC_POINT_free(out);
  return r;
}

std::optional<OpenSslBinaryCurve::Point> OpenSslBinaryCurve::Add(const Point& p,
                                                                 const Point& q) const {
  // A sum at infinity, such as P + (-P), comes back as nullopt.
  EC_POINT *a = state_->NewPoint(p), *b = state_->NewPoint(q), *s = EC_POINT_new(state_->group);
  EC_POINT_add(state_->group, s, a, b, state_->ctx);
  auto r = state_->Read(s, bytes_);
  EC_POINT_free(a);
  EC_POINT_free(b);
  EC_POINT_free(s);
  return r;
}

// The result is false both when the coordinates cannot be set and when the point is off the curve;
// it never throws.
bool OpenSslBinaryCurve::OnCurve(const Point& p) const {
  EC_POINT* a = EC_POINT_new(state_->group);
  const bool set = EC_POINT_set_affine_coordinates(state_->group, a, ToBn(p.x).get(),
                                                   ToBn(p.y).get(), state_->ctx) == 1;
  const bool on = set && EC_POINT_is_on_curve(state_->group, a, state_->ctx) == 1;
  EC_POINT_free(a);
  return on;
}

// ECDSA_do_sign uses a fresh random nonce on every call, so two signatures of the same digest
// differ. They can be checked with Verify, not compared.
OracleSignature OpenSslBinaryCurve::Sign(const Bytes& d, const Bytes& digest) const {
  EC_KEY* key = EC_KEY_new();
  EC_KEY_set_group(key, state_->group);
  EC_KEY_set_private_key(key, ToBn(d).get());
  ECDSA_SIG* sig = ECDSA_do_sign(digest.data(), static_cast<int>(digest.size()), key);
  if (!sig) throw std::runtime_error("OpenSSL could not sign");
  // r and s stay owned by sig, so they are converted before sig is freed.
  const BIGNUM *r, *s;
  ECDSA_SIG_get0(sig, &r, &s);
  OracleSignature out{FromBn(r, bytes_), FromBn(s, bytes_)};
  ECDSA_SIG_free(sig);
  EC_KEY_free(key);
  return out;
}

bool OpenSslBinaryCurve::Verify(const Point& q, const Bytes& digest,
                                const OracleSignature& signature) const {
  EC_KEY* key = EC_KEY_new();
  EC_KEY_set_group(key, state_->group);
  EC_POINT* pub = state_->NewPoint(q);
  EC_KEY_set_public_key(key, pub);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both BIGNUMs, which is why the unique_ptrs release them.
  ECDSA_SIG_set0(sig, ToBn(signature.r).release(), ToBn(signature.s).release());
  const int ok = ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), sig, key);
  ECDSA_SIG_free(sig);
  EC_POINT_free(pub);
  EC_KEY_free(key);
  // ECDSA_do_verify returns 1 for valid, 0 for invalid and -1 on error, and only 1 counts as true.
  return ok == 1;
}

}  // namespace kx::test
