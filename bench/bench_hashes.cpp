// Throughput of the six hashes against OpenSSL's EVP digests, measured in the same run.
//
//   bench_hashes              both sides at full speed: this code with the SHA instructions
//                             where the processor has them, OpenSSL with every CPU path it has
//   bench_hashes --portable   both sides on portable code: this code without the SHA
//                             instructions, and OpenSSL kept to its plain integer code by the
//                             OPENSSL_ia32cap mask below (no SHA-NI, AVX, AVX2, BMI, SSSE3)
//
// OpenSSL reads OPENSSL_ia32cap once, when the library initialises (on x86 in a constructor
// that runs as the library loads), so setting it from inside the process is too late: with
// --portable the benchmark sets the variable and re-executes itself.
// Other arguments go to Google Benchmark. At the end a table gives MB/s and the ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/HashCommon.h"
#include "crypto/Md5.h"
#include "crypto/Sha1.h"
#include "crypto/Sha256.h"
#include "crypto/Sha512.h"

namespace {

// Clears, in CPUID(1) ECX (high half of the first word), SSSE3 (bit 9) and AVX (bit 28); in
// CPUID(7) EBX (low half of the second word) BMI1, AVX2, BMI2, AVX-512F, ADX and SHA.
constexpr const char* kPortableMask = "~0x1000020000000000:~0x200B0128";
constexpr std::size_t kMessage = 16384;

using KxHash = void (*)(const void*, std::size_t, std::uint8_t*);

struct Algorithm {
  const char* name;
  KxHash kx;
  const EVP_MD* (*openssl)();
};

const Algorithm kAlgorithms[] = {
    {"SHA1", kx::Sha1, EVP_sha1},       {"SHA224", kx::Sha224, EVP_sha224},
    {"SHA256", kx::Sha256, EVP_sha256}, {"SHA384", kx::Sha384, EVP_sha384},
    {"SHA512", kx::Sha512, EVP_sha512}, {"MD5", kx::Md5, EVP_md5},
};

std::vector<std::uint8_t>& Message() {
  static std::vector<std::uint8_t> message = [] {
    std::vector<std::uint8_t> m(kMessage);
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return m;
  }();
  return message;
}

void BenchKx(benchmark::State& state, KxHash hash) {
  std::uint8_t out[64];
  for (auto _ : state) {
    hash(Message().data(), Message().size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
}

void BenchOpenSsl(benchmark::State& state, const EVP_MD* md) {
  std::uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_Digest(Message().data(), Message().size(), out, &length, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
}

// The console output plus the bytes per second of every run, for the closing table.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  bool portable = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--portable") == 0) {
      portable = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (portable) {
    const char* current = std::getenv("OPENSSL_ia32cap");
    if (current == nullptr || std::strcmp(current, kPortableMask) != 0) {
      setenv("OPENSSL_ia32cap", kPortableMask, 1);
      execv("/proc/self/exe", argv);
      std::perror("re-executing with OPENSSL_ia32cap");
      return 1;
    }
  }
  const bool shaNi = kx::hash::UseShaExtensions(!portable);
  const bool sha512Vector = kx::hash::UseSha512Vector(!portable);

  for (const Algorithm& a : kAlgorithms) {
    benchmark::RegisterBenchmark((std::string(a.name) + "/kx").c_str(), BenchKx, a.kx);
    benchmark::RegisterBenchmark((std::string(a.name) + "/openssl").c_str(), BenchOpenSsl,
                                 a.openssl());
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  std::printf("\nMessages of %zu bytes. This code: %s, %s. OpenSSL: %s.\n", kMessage,
              shaNi ? "SHA instructions for SHA-1/SHA-256" : "portable SHA-1/SHA-256",
              !sha512Vector                       ? "portable SHA-384/SHA-512"
              : kx::hash::Sha512Avx512Available() ? "AVX-512 schedule for SHA-384/SHA-512"
                                                  : "AVX2 schedule for SHA-384/SHA-512",
              portable ? "portable code, OPENSSL_ia32cap=~0x1000020000000000:~0x200B0128 "
                         "(no SHA-NI, AVX, AVX2, BMI, SSSE3)"
                       : "all CPU paths");
  std::printf("%-8s %12s %12s %8s\n", "hash", "kx MB/s", "OpenSSL MB/s", "ratio");
  for (const Algorithm& a : kAlgorithms) {
    const double mine = collector.rates[std::string(a.name) + "/kx"] / 1e6;
    const double theirs = collector.rates[std::string(a.name) + "/openssl"] / 1e6;
    if (mine == 0 || theirs == 0) continue;  // filtered out
    std::printf("%-8s %12.1f %12.1f %8.2f\n", a.name, mine, theirs, mine / theirs);
  }
  return 0;
}
