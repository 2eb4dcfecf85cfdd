// Big-number speed against OpenSSL in the same run: modular powers at 1024, 2048 and 4096 bits,
// an RSA-2048 private operation by the Chinese remainder theorem, and a 2048-bit probable-prime
// search. Each figure is printed with its ratio to OpenSSL's.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchRandom.h"
#include "BenchRatios.h"
#include "crypto/BigNumber.h"
#include "crypto/RandomSource.h"
#include "crypto/Rsa.h"

namespace {

using kx::BigNumber;

// Deleter that lets a Bn release its BIGNUM with BN_free when it goes out of scope.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Converts through big-endian bytes: ToBigEndian fills ByteLength bytes, and BN_bin2bn reads them
// into a new BIGNUM that the returned Bn owns.
Bn ToBn(const BigNumber& x) {
  std::vector<std::uint8_t> bytes(x.ByteLength());
  x.ToBigEndian(bytes.data(), bytes.size());
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// The reverse path: BN_bn2bin writes BN_num_bytes big-endian bytes, which FromBigEndian reads
// back.
BigNumber FromBn(const BIGNUM* b) {
  std::vector<std::uint8_t> bytes(BN_num_bytes(b));
  BN_bn2bin(b, bytes.data());
  return BigNumber::FromBigEndian(bytes.data(), bytes.size());
}

using kx::bench::SeededRandom;

struct PowerOperands {
  BigNumber base, exponent, modulus;
};

PowerOperands MakePower(std::size_t bits) {
  // Seeding with the bit size gives each size one fixed set of operands. Both ModPow benchmarks
  // call this with the same size, so kx and OpenSSL raise the same base to the same exponent.
  SeededRandom random(bits);
  PowerOperands p;
  p.modulus.Random(bits, random);
  // Setting bit 0 makes the modulus odd, which Montgomery exponentiation such as BN_mod_exp_mont
  // needs.
  p.modulus.SetBit(0, true);
  p.exponent.Random(bits, random);
  // The base is drawn one bit shorter than the modulus and the exponent.
  p.base.Random(bits - 1, random);
  return p;
}

void KxModPow(benchmark::State& state) {
  const PowerOperands p = MakePower(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // ModPow works in place, so each iteration first copies the base, and that copy is inside the
    // timed loop.
    BigNumber r = p.base;
    r.ModPow(p.exponent, p.modulus);
    benchmark::DoNotOptimize(r);
  }
}

void OpenSslModPow(benchmark::State& state) {
  const PowerOperands p = MakePower(static_cast<std::size_t>(state.range(0)));
  Bn base = ToBn(p.base), e = ToBn(p.exponent), m = ToBn(p.modulus), r(BN_new());
  // One BN_CTX supplies temporaries to every iteration.
  BN_CTX* ctx = BN_CTX_new();
  for (auto _ : state) {
    BN_mod_exp_mont(r.get(), base.get(), e.get(), m.get(), ctx, nullptr);
    benchmark::DoNotOptimize(r.get());
  }
  BN_CTX_free(ctx);
}

// An RSA-2048 key from OpenSSL, shared by both sides.
struct RsaKey {
  EVP_PKEY* pkey = nullptr;
  BigNumber n, p, q, dp, dq, qinv, message;
  kx::RsaPrivateKey key;
};

const RsaKey& Key() {
  // The static lambda runs once, on first use, so key generation is never timed and all three RSA
  // benchmarks share one key.
  static RsaKey key = [] {
    RsaKey k;
    k.pkey = EVP_RSA_gen(2048);
    // Each parameter arrives as a new BIGNUM; owned frees it once FromBn has copied it out and the
    // lambda returns.
    auto get = [&](const char* name) {
      BIGNUM* b = nullptr;
      EVP_PKEY_get_bn_param(k.pkey, name, &b);
      Bn owned(b);
      return FromBn(b);
    };
    k.n = get(OSSL_PKEY_PARAM_RSA_N);
    k.p = get(OSSL_PKEY_PARAM_RSA_FACTOR1);
    k.q = get(OSSL_PKEY_PARAM_RSA_FACTOR2);
    k.dp = get(OSSL_PKEY_PARAM_RSA_EXPONENT1);
    k.dq = get(OSSL_PKEY_PARAM_RSA_EXPONENT2);
    k.qinv = get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    // The kx key is built from OpenSSL's own primes, CRT exponents and coefficient, so both sides
    // compute with the same numbers.
    k.key = *kx::RsaKeyFromParts(k.p, k.q, get(OSSL_PKEY_PARAM_RSA_E), k.dp, k.dq, k.qinv);
    SeededRandom random(2048);
    // A 2040-bit message is below 2^2040 and therefore below any 2048-bit modulus.
    k.message.Random(2040, random);
    return k;
  }();
  return key;
}

void KxRsa2048Private(benchmark::State& state) {
  const RsaKey& k = Key();
  // The library's CRT operation, which also checks its result with the public exponent (as
  // OpenSSL's full operation below does).
  for (auto _ : state) benchmark::DoNotOptimize(*kx::RsaPrivateOperation(k.key, k.message));
}

void OpenSslRsa2048PrivateBn(benchmark::State& state) {
  const RsaKey& k = Key();
  Bn c = ToBn(k.message), p = ToBn(k.p), q = ToBn(k.q), dp = ToBn(k.dp), dq = ToBn(k.dq),
     qinv = ToBn(k.qinv);
  Bn m1(BN_new()), m2(BN_new()), h(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  // CRT by hand: m1 = c^dp mod p, m2 = c^dq mod q, h = (m1 - m2)·qinv mod p, and the result is m2
  // + h·q. BN_mod_sub keeps h in [0, p) even when m1 < m2.
  for (auto _ : state) {
    BN_mod_exp_mont(m1.get(), c.get(), dp.get(), p.get(), ctx, nullptr);
    BN_mod_exp_mont(m2.get(), c.get(), dq.get(), q.get(), ctx, nullptr);
    BN_mod_sub(h.get(), m1.get(), m2.get(), p.get(), ctx);
    BN_mod_mul(h.get(), h.get(), qinv.get(), p.get(), ctx);
    BN_mul(h.get(), h.get(), q.get(), ctx);
    BN_add(m1.get(), h.get(), m2.get());
    benchmark::DoNotOptimize(m1.get());
  }
  BN_CTX_free(ctx);
}

void OpenSslRsa2048PrivateFull(benchmark::State& state) {
  const RsaKey& k = Key();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  // With no padding, decrypt is a bare private-key exponentiation of the 256-byte input,
  // comparable with the kx operation.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  std::array<std::uint8_t, 256> in{}, out{};
  k.message.ToBigEndian(in.data(), in.size());
  for (auto _ : state) {
    std::size_t outLength = out.size();
    EVP_PKEY_decrypt(ctx, out.data(), &outLength, in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_PKEY_CTX_free(ctx);
}

// The 2048-bit prime search: odd random starts stepped by 2 until a candidate passes; the same
// candidates (same seeds) on both sides, the same trial division and Miller-Rabin rounds.
constexpr std::array<unsigned, 53> kSmallPrimes = {
    3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,  61,  67,
    71,  73,  79,  83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151, 157,
    163, 167, 173, 179, 181, 191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251};

void KxPrimeSearch2048(benchmark::State& state) {
  // Seeds run 1, 2, 3 and onward, one per iteration, so with Iterations(12) on both searches each
  // side starts from the same twelve points.
  std::uint64_t seed = 1;
  for (auto _ : state) {
    SeededRandom random(seed++);
    BigNumber n;
    n.Random(2048, random);
    // An odd start, and steps of 2, keep every candidate odd.
    n.SetBit(0, true);
    while (!n.IsProbablePrime(0, random)) n.AddWord(2);
    benchmark::DoNotOptimize(n);
  }
}

bool OpenSslMillerRabin(const BIGNUM* n, int rounds, SeededRandom& random, BN_CTX* ctx,
                        BN_MONT_CTX* mont) {
  // Trial division by the 53 odd primes from 3 to 251 rejects most candidates before any
  // exponentiation; a 2048-bit candidate can never equal one of them.
  for (unsigned p : kSmallPrimes) {
    if (BN_mod_word(n, p) == 0) return false;
  }
  Bn nm1(BN_dup(n)), d(BN_new()), a(BN_new()), x(BN_new());
  BN_sub_word(nm1.get(), 1);
  // Writes n - 1 = 2^s·d with d odd. For example n = 13 gives 12 = 2^2·3, so s = 2 and d = 3.
  int s = 0;
  while (!BN_is_bit_set(nm1.get(), s)) ++s;
  BN_rshift(d.get(), nm1.get(), s);
  // One Montgomery context is set per candidate and reused by every round's exponentiation.
  BN_MONT_CTX_set(mont, n, ctx);
  for (int r = 0; r < rounds; ++r) {
    std::uint8_t bytes[4];
    random.Fill(bytes, 4);
    // The witness is four random bytes read little-endian with the top bit forced, so a lies in
    // [2^31, 2^32).
    BN_set_word(a.get(), (bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                          static_cast<unsigned>(bytes[3]) << 24) |
                             0x80000000u);
    BN_mod_exp_mont(x.get(), a.get(), d.get(), n, ctx, mont);
    // a^d equal to 1 or to n - 1 passes this round at once.
    if (BN_is_one(x.get()) || BN_cmp(x.get(), nm1.get()) == 0) continue;
    bool passed = false;
    // Squares up to s - 1 times. Reaching n - 1 passes the round; reaching 1 first means 1 has a
    // square root other than ±1, so n is composite.
    for (int k = 1; k < s && !passed; ++k) {
      BN_mod_mul(x.get(), x.get(), x.get(), n, ctx);
      if (BN_cmp(x.get(), nm1.get()) == 0) passed = true;
      if (BN_is_one(x.get())) return false;
    }
    if (!passed) return false;
  }
  return true;
}

void OpenSslPrimeSearch2048(benchmark::State& state) {
  std::uint64_t seed = 1;
  BN_CTX* ctx = BN_CTX_new();
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  for (auto _ : state) {
    SeededRandom random(seed++);
    BigNumber start;
    start.Random(2048, random);
    start.SetBit(0, true);
    Bn n = ToBn(start);
    while (!OpenSslMillerRabin(n.get(), 2, random, ctx, mont)) BN_add_word(n.get(), 2);
    benchmark::DoNotOptimize(n.get());
  }
  BN_MONT_CTX_free(mont);
  BN_CTX_free(ctx);
}

// Each Arg appends "/1024", "/2048" or "/4096" to the name. RunWithRatios removes "kx/" from
// "kx/ModPow/1024" and pairs it with "openssl/ModPow/1024".
BENCHMARK(KxModPow)
    ->Name("kx/ModPow")
    ->Arg(1024)
    ->Arg(2048)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSslModPow)
    ->Name("openssl/ModPow")
    ->Arg(1024)
    ->Arg(2048)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond);
// This entry is compared twice: with the hand-made CRT under "openssl/" and with the full EVP
// operation under "openssl-rsa/".
BENCHMARK(KxRsa2048Private)->Name("kx/Rsa2048Private")->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSslRsa2048PrivateBn)->Name("openssl/Rsa2048Private")->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSslRsa2048PrivateFull)
    ->Name("openssl-rsa/Rsa2048Private")
    ->Unit(benchmark::kMillisecond);
// Both searches add the same "iterations:12" suffix to their names, so the ratio lookup still
// pairs them.
BENCHMARK(KxPrimeSearch2048)
    ->Name("kx/PrimeSearch2048")
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSslPrimeSearch2048)
    ->Name("openssl/PrimeSearch2048")
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Every "kx/" result is looked up under both reference prefixes; a prefix without a matching
  // name prints no line.
  return kx::bench::RunWithRatios(argc, argv, {"openssl/", "openssl-rsa/"});
}
