// Prime-curve speed against OpenSSL (EVP, same curves) in the same run: ECDSA sign and verify
// and ECDH on brainpoolP256r1, brainpoolP384r1, P-256, P-384 and P-521. Each figure is printed
// with its ratio to OpenSSL's. Targets: brainpool at most 0.5, P-256 at most 2 (OpenSSL has
// hand-written code for it), the others at most 1. On a loaded machine, run with
// --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true: the ratios of the
// medians then compare figures measured side by side.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchRandom.h"
#include "BenchRatios.h"
#include "crypto/RandomSource.h"
#include "libraries/PrimeCurveLibrary.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using kx::bench::SeededRandom;

struct Curve {
  int number;        // library 13's curve number
  const char* name;  // OpenSSL's group name
  std::size_t hash;  // digest length signed
};
constexpr Curve kCurves[] = {{7, "brainpoolP256r1", 32},
                             {11, "brainpoolP384r1", 48},
                             {17, "P-256", 32},
                             {18, "P-384", 48},
                             {19, "P-521", 64}};

enum Op { kSign, kVerify, kEcdh };

void Kx(benchmark::State& state, Curve curve, Op op) {
  SeededRandom random(1);
  kx::PrimeCurveLibrary lib(random);
  lib.SelectCurve(curve.number);
  const auto a = lib.GenerateKeyPair(), b = lib.GenerateKeyPair();
  const Bytes hash(curve.hash, 0x3C);
  const Bytes sig = lib.SignEcdsa(hash, a.privateKey);
  for (auto _ : state) {
    switch (op) {
      case kSign:
        benchmark::DoNotOptimize(lib.SignEcdsa(hash, a.privateKey));
        break;
      case kVerify:
        benchmark::DoNotOptimize(lib.VerifyEcdsa(hash, a.publicKey, sig));
        break;
      case kEcdh:
        benchmark::DoNotOptimize(lib.DiffieHellman(a.privateKey, b.publicKey));
        break;
    }
  }
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

void OpenSsl(benchmark::State& state, Curve curve, Op op) {
  Pkey a(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.name));
  Pkey b(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.name));
  const Bytes hash(curve.hash, 0x3C);
  Ctx sctx(EVP_PKEY_CTX_new(a.get(), nullptr));
  EVP_PKEY_sign_init(sctx.get());
  Bytes sig(256);
  std::size_t sigLength = sig.size();
  EVP_PKEY_sign(sctx.get(), sig.data(), &sigLength, hash.data(), hash.size());
  Ctx vctx(EVP_PKEY_CTX_new(a.get(), nullptr));
  EVP_PKEY_verify_init(vctx.get());
  Ctx dctx(EVP_PKEY_CTX_new(a.get(), nullptr));
  EVP_PKEY_derive_init(dctx.get());
  EVP_PKEY_derive_set_peer(dctx.get(), b.get());
  Bytes secret(80);
  for (auto _ : state) {
    switch (op) {
      case kSign: {
        std::size_t n = sig.size();
        EVP_PKEY_sign(sctx.get(), sig.data(), &n, hash.data(), hash.size());
        break;
      }
      case kVerify:
        if (EVP_PKEY_verify(vctx.get(), sig.data(), sigLength, hash.data(), hash.size()) != 1) {
          state.SkipWithError("OpenSSL verify failed");
        }
        break;
      case kEcdh: {
        std::size_t n = secret.size();
        EVP_PKEY_derive(dctx.get(), secret.data(), &n);
        break;
      }
    }
  }
}

void Register() {
  const char* ops[] = {"Sign", "Verify", "Ecdh"};
  for (const Curve& c : kCurves) {
    for (int op = kSign; op <= kEcdh; ++op) {
      const std::string what = std::string(ops[op]) + "/" + c.name;
      benchmark::RegisterBenchmark(("kx/" + what).c_str(), Kx, c, static_cast<Op>(op))
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("openssl/" + what).c_str(), OpenSsl, c, static_cast<Op>(op))
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  return kx::bench::RunWithRatios(argc, argv, {"openssl/"});
}
