// Binary-curve speed against OpenSSL in the same run, on the curves of the curve tests
// (tests/data/crypto/BinaryCurves.txt) over GF(2^167) and GF(2^211), which OpenSSL loads with
// explicit parameters over the same polynomials: a scalar multiple of the generator (ours: the
// constant-time ladder with y recovered), ECDSA signing and ECDSA verification through the
// libraries' own functions. Each figure is printed with its ratio to OpenSSL's.
#define OPENSSL_SUPPRESS_DEPRECATED  // EC_KEY is the short way to sign with explicit parameters
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "crypto/BigNumber.h"
#include "libraries/Ec2mLibrary.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The fixed seed 2026 means every instance produces the same byte stream from construction, so
// keys and scalars repeat from run to run.
class SeededRandom : public kx::RandomSource {
 public:
  void Fill(std::uint8_t* out, std::size_t length) override {
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(engine_());
  }

 private:
  std::mt19937_64 engine_{2026};
};

// One curve of the fixture: hexadecimal values by name.
std::map<std::string, std::string> CurveLine(int m) {
  // KX_SOURCE_DIR locates the fixture. Each line reads "curve M name=hex ...", and the first line
  // whose tag is curve and whose field equals m is used.
  std::ifstream in(std::string(KX_SOURCE_DIR) + "/tests/data/crypto/BinaryCurves.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string tag;
    int field = 0;
    words >> tag >> field;
    if (tag != "curve" || field != m) continue;
    std::map<std::string, std::string> values;
    // Each word is split at its first '='. A word without '=' maps to itself, since npos + 1 wraps
    // to 0.
    for (std::string w; words >> w;) values[w.substr(0, w.find('='))] = w.substr(w.find('=') + 1);
    return values;
  }
  // With no matching line the program exits before any benchmark runs.
  std::fprintf(stderr, "no curve for GF(2^%d) in BinaryCurves.txt\n", m);
  std::exit(1);
}

// Parses the hex with BN_hex2bn and writes it big-endian, left-padded with zeros to n bytes.
Bytes Hex(const std::string& hex, std::size_t n) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, hex.c_str());
  Bytes out(n);
  BN_bn2binpad(b, out.data(), static_cast<int>(n));
  BN_free(b);
  return out;
}

struct Setup {
  explicit Setup(int m) {
    const auto v = CurveLine(m);
    // Bytes per field element: 167 gives 21 and 211 gives 27.
    e = (static_cast<std::size_t>(m) + 7) / 8;
    // Any m other than 167 takes the 211 profile.
    profile = m == 167 ? &kx::kEc167Profile : &kx::kEc211Profile;
    a = Hex(v.at("a"), e);
    b = Hex(v.at("b"), e);
    r = Hex(v.at("r"), e);
    gx = Hex(v.at("gx"), e);
    gy = Hex(v.at("gy"), e);
    // OpenSSL's group.
    ctx = BN_CTX_new();
    BIGNUM* poly = BN_new();
    // Sets the exponents of the reduction polynomial: x^167 + x^6 + 1, or x^211 + x^11 + x^10 +
    // x^8 + 1.
    for (int t : m == 167 ? std::vector<int>{167, 6, 0} : std::vector<int>{211, 11, 10, 8, 0}) {
      BN_set_bit(poly, t);
    }
    BIGNUM *ab = BN_bin2bn(a.data(), static_cast<int>(e), nullptr),
           *bb = BN_bin2bn(b.data(), static_cast<int>(e), nullptr);
    group = EC_GROUP_new_curve_GF2m(poly, ab, bb, ctx);
    EC_POINT* g = EC_POINT_new(group);
    BIGNUM *x = BN_bin2bn(gx.data(), static_cast<int>(e), nullptr),
           *y = BN_bin2bn(gy.data(), static_cast<int>(e), nullptr),
           *order = BN_bin2bn(r.data(), static_cast<int>(e), nullptr), *h = BN_new();
    // The cofactor given to OpenSSL's group is 2.
    BN_set_word(h, 2);
    EC_POINT_set_affine_coordinates(group, g, x, y, ctx);
    EC_GROUP_set_generator(group, g, order, h);
    for (BIGNUM* n : {poly, ab, bb, x, y, order, h}) BN_free(n);
    EC_POINT_free(g);
    // Ours: the library with the same curve and a key.
    lib = std::make_unique<kx::Ec2mLibrary>(*profile, random);
    privateKey.assign(e, 0);
    publicKey.assign(e, 0);
    const kx::BinaryCurve curve(kx::Gf2mField(profile->field),
                                kx::Gf2mField::FromBigEndian(a.data(), e),
                                kx::Gf2mField::FromBigEndian(b.data(), e));
    const kx::Gf2mPoint gp{kx::Gf2mField::FromBigEndian(gx.data(), e),
                           kx::Gf2mField::FromBigEndian(gy.data(), e), false};
    // The compressed generator is x with 0x80 set in its first byte when CompressionBit holds. 167
    // bits use 7 bits of that byte and 211 bits use 3, so x never occupies 0x80.
    Bytes compressed = gx;
    if (curve.CompressionBit(gp, kx::Gf2mElement{1, 0, 0, 0})) compressed[0] |= 0x80;
    // SetCurve receives only the last byte of a.
    lib->SetCurve(a.back(), b, r, compressed, Keys());
    // e + 8 random bytes seed the library's private key.
    Bytes seed(e + 8);
    random.Fill(seed.data(), seed.size());
    lib->SetPrivateKey(seed, Keys());
    key = EC_KEY_new();
    EC_KEY_set_group(key, group);
    // OpenSSL's key takes privateKey as SetPrivateKey left it, and its public point is computed
    // here as d·G, so both libraries sign with the same d.
    BIGNUM* d = BN_bin2bn(privateKey.data(), static_cast<int>(e), nullptr);
    EC_KEY_set_private_key(key, d);
    EC_POINT* q = EC_POINT_new(group);
    EC_POINT_mul(group, q, d, nullptr, nullptr, ctx);
    EC_KEY_set_public_key(key, q);
    EC_POINT_free(q);
    BN_free(d);
  }
  ~Setup() {
    EC_KEY_free(key);
    EC_GROUP_free(group);
    BN_CTX_free(ctx);
  }
  kx::Ec2mLibrary::KeyVariables Keys() { return {privateKey, publicKey}; }
  // Each call takes fresh bytes from the shared stream and clears the top two bits of the first
  // byte; for 21 bytes this leaves at most 166 significant bits.
  Bytes Scalar() {
    Bytes k(e);
    random.Fill(k.data(), k.size());
    k[0] &= 0x3F;
    return k;
  }

  std::size_t e;
  const kx::Ec2mProfile* profile;
  Bytes a, b, r, gx, gy, privateKey, publicKey;
  SeededRandom random;
  std::unique_ptr<kx::Ec2mLibrary> lib;
  BN_CTX* ctx;
  EC_GROUP* group;
  EC_KEY* key;
};

Setup& SetupFor(int m) {
  // Both setups are built on the first call, whatever m is, outside any timed loop.
  static Setup s167(167), s211(211);
  return m == 167 ? s167 : s211;
}

// Fixed 32-byte digest that every sign and verify benchmark uses.
const Bytes kHash(32, 0x5A);

void KxScalarMult(benchmark::State& state) {
  Setup& s = SetupFor(static_cast<int>(state.range(0)));
  const auto& group = *s.lib->group();
  // Scalar advances s.random, so the kx and OpenSSL scalar multiplications use different scalars
  // taken one after the other from the stream.
  const Bytes k = s.Scalar();
  const kx::BigNumber kb = kx::BigNumber::FromBigEndian(k.data(), k.size());
  for (auto _ : state) {
    // Multiply is given the profile's orderBits as the scalar length.
    benchmark::DoNotOptimize(group.curve.Multiply(kb, group.generator, s.profile->orderBits));
  }
}

void OpenSslScalarMult(benchmark::State& state) {
  Setup& s = SetupFor(static_cast<int>(state.range(0)));
  const Bytes k = s.Scalar();
  BIGNUM* kb = BN_bin2bn(k.data(), static_cast<int>(k.size()), nullptr);
  EC_POINT* out = EC_POINT_new(s.group);
  BIGNUM *x = BN_new(), *y = BN_new();
  for (auto _ : state) {
    EC_POINT_mul(s.group, out, kb, nullptr, nullptr, s.ctx);
    EC_POINT_get_affine_coordinates(s.group, out, x, y, s.ctx);  // ours ends affine too
  }
  BN_free(x);
  BN_free(y);
  EC_POINT_free(out);
  BN_free(kb);
}

void KxEcdsaSign(benchmark::State& state) {
  Setup& s = SetupFor(static_cast<int>(state.range(0)));
  // A new signature is made each iteration with the library's own key buffers.
  for (auto _ : state) benchmark::DoNotOptimize(s.lib->SignEcdsa(kHash, s.Keys()));
}

void OpenSslEcdsaSign(benchmark::State& state) {
  Setup& s = SetupFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ECDSA_SIG* sig = ECDSA_do_sign(kHash.data(), static_cast<int>(kHash.size()), s.key);
    ECDSA_SIG_free(sig);
  }
}

void KxEcdsaVerify(benchmark::State& state) {
  Setup& s = SetupFor(static_cast<int>(state.range(0)));
  // One signature is made before the loop, so only verification is timed; a rejection marks the
  // run as an error.
  const Bytes sig = s.lib->SignEcdsa(kHash, s.Keys());
  for (auto _ : state) {
    if (!s.lib->VerifyEcdsa(sig, kHash, s.publicKey)) state.SkipWithError("not valid");
  }
}

void OpenSslEcdsaVerify(benchmark::State& state) {
  Setup& s = SetupFor(static_cast<int>(state.range(0)));
  ECDSA_SIG* sig = ECDSA_do_sign(kHash.data(), static_cast<int>(kHash.size()), s.key);
  for (auto _ : state) {
    // ECDSA_do_verify returns 1 only for a valid signature; 0 means invalid and -1 means error.
    if (ECDSA_do_verify(kHash.data(), static_cast<int>(kHash.size()), sig, s.key) != 1) {
      state.SkipWithError("not valid");
    }
  }
  ECDSA_SIG_free(sig);
}

// Arg appends "/167" or "/211" to the name, so "kx/ScalarMult/167" pairs with
// "openssl/ScalarMult/167".
BENCHMARK(KxScalarMult)->Name("kx/ScalarMult")->Arg(167)->Arg(211)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSslScalarMult)
    ->Name("openssl/ScalarMult")
    ->Arg(167)
    ->Arg(211)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(KxEcdsaSign)->Name("kx/EcdsaSign")->Arg(167)->Arg(211)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSslEcdsaSign)
    ->Name("openssl/EcdsaSign")
    ->Arg(167)
    ->Arg(211)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(KxEcdsaVerify)->Name("kx/EcdsaVerify")->Arg(167)->Arg(211)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSslEcdsaVerify)
    ->Name("openssl/EcdsaVerify")
    ->Arg(167)
    ->Arg(211)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// Every curve benchmark has a single reference prefix, "openssl/".
int main(int argc, char** argv) { return kx::bench::RunWithRatios(argc, argv, {"openssl/"}); }
