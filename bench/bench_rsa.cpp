// The RSA library against OpenSSL in the same run: PKCS #1 v1.5 signing (the private operation)
// and verification (the public operation) with SHA-256 at 2048 and 4096 bits on one key shared
// by both sides, and 2048-bit key generation (median of single runs, each side drawing its own
// primes). Each figure is printed with its ratio to OpenSSL's.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "BenchRandom.h"
#include "BenchRatios.h"
#include "crypto/RandomSource.h"
#include "libraries/RsaLibrary.h"

namespace {

using kx::RsaLibrary;
using Bytes = std::vector<std::uint8_t>;

using kx::bench::SeededRandom;

// Deleter for std::unique_ptr, so each OpenSSL key made here is released by EVP_PKEY_free when its
// owner goes away.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Returns a named big-number parameter of an OpenSSL key as unsigned big-endian bytes with no
// leading zeros; the BIGNUM that OpenSSL allocates is freed before returning.
Bytes Param(EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(key, name, &b);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  BN_free(b);
  return out;
}

// One OpenSSL key per size, in OpenSSL's form and in the library's two forms.
struct SharedKey {
  Pkey pkey;
  kx::RsaPrivateKey key;
  kx::RsaPublicKey pub;
  // 32 bytes, the length of a SHA-256 digest, which both sides sign as an already hashed value.
  Bytes digest = Bytes(32, 0x5A);
  Bytes signature;
};

// Builds each size's key once and caches it in a static std::map; map entries never move, so the
// returned reference stays valid for later sizes. OpenSSL generates the key; its primes and public
// exponent are DER-encoded and parsed back, so the library holds the same key. The stored
// signature comes from the library and is what both verify benchmarks check.
const SharedKey& Key(unsigned bits) {
  static std::map<unsigned, SharedKey> keys;
  auto it = keys.find(bits);
  if (it != keys.end()) return it->second;
  SharedKey& k = keys[bits];
  k.pkey.reset(EVP_RSA_gen(bits));
  const Bytes der = RsaLibrary::EncodePrivateKey(
      RsaLibrary::PrivateKey(Param(k.pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1),
                             Param(k.pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2),
                             Param(k.pkey.get(), OSSL_PKEY_PARAM_RSA_E)));
  k.key = RsaLibrary::ParsePrivateKey(der);
  k.pub = k.key.Public();
  k.signature = RsaLibrary::SignPkcs1(k.key, k.digest, RsaLibrary::kBadArgument);
  return k;
}

void KxSign(benchmark::State& state) {
  const SharedKey& k = Key(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(RsaLibrary::SignPkcs1(k.key, k.digest, RsaLibrary::kBadArgument));
  }
}

void KxVerify(benchmark::State& state) {
  const SharedKey& k = Key(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    if (!RsaLibrary::VerifyPkcs1(k.pub, k.digest, k.signature)) state.SkipWithError("verify");
  }
}

// PKCS #1 v1.5 padding with SHA-256 makes OpenSSL wrap the 32-byte digest the same way the library
// does. If they differed, OpenSslVerify would reject the library's signature and report an error.
Ctx SignatureContext(EVP_PKEY* key, bool sign) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (sign) {
    EVP_PKEY_sign_init(ctx.get());
  } else {
    EVP_PKEY_verify_init(ctx.get());
  }
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  return ctx;
}

void OpenSslSign(benchmark::State& state) {
  const SharedKey& k = Key(static_cast<unsigned>(state.range(0)));
  Ctx ctx = SignatureContext(k.pkey.get(), true);
  Bytes out(k.signature.size());
  for (auto _ : state) {
    // EVP_PKEY_sign overwrites length with the bytes it wrote, so it is reset to the buffer size
    // on every pass.
    std::size_t length = out.size();
    EVP_PKEY_sign(ctx.get(), out.data(), &length, k.digest.data(), k.digest.size());
    benchmark::DoNotOptimize(out.data());
  }
}

void OpenSslVerify(benchmark::State& state) {
  const SharedKey& k = Key(static_cast<unsigned>(state.range(0)));
  Ctx ctx = SignatureContext(k.pkey.get(), false);
  for (auto _ : state) {
    if (EVP_PKEY_verify(ctx.get(), k.signature.data(), k.signature.size(), k.digest.data(),
                        k.digest.size()) != 1) {
      state.SkipWithError("verify");
    }
  }
}

void KxKeygen2048(benchmark::State& state) {
  // Static and incremented, so each single-run repetition draws its primes from a fresh seed
  // instead of repeating the same search.
  static std::uint64_t seed = 1;
  for (auto _ : state) {
    SeededRandom random(seed++);
    RsaLibrary lib(random);
    benchmark::DoNotOptimize(lib.GenerateKey(2048, 0, 0, {}));
  }
}

void OpenSslKeygen2048(benchmark::State& state) {
  for (auto _ : state) Pkey key(EVP_RSA_gen(2048));
}

// Prime search time varies from key to key, so each side reports aggregates over 25 one-iteration
// runs rather than one long loop.
constexpr int kKeygenRuns = 25;

BENCHMARK(KxSign)->Name("kx/Sign")->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSslSign)->Name("openssl/Sign")->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(KxVerify)->Name("kx/Verify")->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSslVerify)
    ->Name("openssl/Verify")
    ->Arg(2048)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(KxKeygen2048)
    ->Name("kx/Keygen2048")
    ->Iterations(1)
    ->Repetitions(kKeygenRuns)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSslKeygen2048)
    ->Name("openssl/Keygen2048")
    ->Iterations(1)
    ->Repetitions(kKeygenRuns)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The "openssl/" prefix marks the reference side; each kx/ figure is reported against the openssl/
// figure with the same remaining name, such as kx/Sign against openssl/Sign.
int main(int argc, char** argv) { return kx::bench::RunWithRatios(argc, argv, {"openssl/"}); }
