// DES, triple DES and AES-128 against OpenSSL's EVP ciphers in the same run, in MB/s, with the
// ratio ours / OpenSSL for each pair.
//
// Two stages, because OpenSSL reads its CPU capability mask once, when it initialises:
//  - stage "aes": this process as started; OpenSSL uses AES-NI (and whatever else the CPU
//    has), our AES uses AES-NI too.
//  - stage "des": the program re-executes itself with OPENSSL_ia32cap=0:0 in the environment
//    (all capability bits of both words cleared), which keeps OpenSSL to its portable C code;
//    DES and triple DES are compared there. Run `OPENSSL_ia32cap=0:0 bench_ciphers --des`
//    to get that stage alone by hand.
// Benchmark flags (e.g. --benchmark_min_time=0.2) are passed to both stages.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/Des.h"
#include "crypto/Rijndael.h"

namespace {

constexpr std::size_t kBufferSize = 16 * 1024;
constexpr char kMask[] = "0:0";

struct Pair {
  const char* label;  // e.g. "3DES-CBC encrypt"
  const char* evp;    // OpenSSL cipher name
  int keyBytes;
  std::int32_t mode;  // kx mode
  bool encrypt;
  bool aes;
};

const Pair kAesPairs[] = {
    {"AES-128-ECB encrypt", "AES-128-ECB", 16, kx::Rijndael::kEcb, true, true},
    {"AES-128-CBC encrypt", "AES-128-CBC", 16, kx::Rijndael::kCbc, true, true},
    {"AES-128-CBC decrypt", "AES-128-CBC", 16, kx::Rijndael::kCbc, false, true},
};
const Pair kDesPairs[] = {
    {"DES-ECB encrypt", "DES-ECB", 8, kx::DES::kEcb, true, false},
    {"DES-CBC encrypt", "DES-CBC", 8, kx::DES::kCbc, true, false},
    {"DES-CBC decrypt", "DES-CBC", 8, kx::DES::kCbc, false, false},
    {"3DES-CBC encrypt", "DES-EDE3-CBC", 24, kx::DES::kCbc, true, false},
    {"3DES-CBC decrypt", "DES-EDE3-CBC", 24, kx::DES::kCbc, false, false},
};

void RunKx(benchmark::State& state, const Pair& p) {
  std::vector<std::uint8_t> key(static_cast<std::size_t>(p.keyBytes), 0x5a), iv(16, 0x11);
  std::vector<std::uint8_t> data(kBufferSize, 0x3c);
  kx::DES des;
  kx::Rijndael aes;
  if (p.aes) {
    aes.SetKey(key.data(), p.keyBytes / 4);
    aes.SetMode(p.mode);
  } else {
    des.SetKey(key.data(), p.keyBytes);
    des.SetMode(p.mode);
  }
  for (auto _ : state) {
    if (p.aes && p.encrypt) aes.EncryptBuffer(nullptr, 0, iv.data(), data.data(), data.size());
    if (p.aes && !p.encrypt) aes.DecryptBuffer(nullptr, 0, iv.data(), data.data(), data.size());
    if (!p.aes && p.encrypt) des.EncryptBuffer(nullptr, 0, iv.data(), data.data(), data.size());
    if (!p.aes && !p.encrypt) des.DecryptBuffer(nullptr, 0, iv.data(), data.data(), data.size());
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferSize));
}

void RunOpenSsl(benchmark::State& state, const Pair& p) {
  std::vector<std::uint8_t> key(static_cast<std::size_t>(p.keyBytes), 0x5a), iv(16, 0x11);
  std::vector<std::uint8_t> in(kBufferSize, 0x3c), out(kBufferSize + 32);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, p.evp, nullptr);
  if (cipher == nullptr) {
    state.SkipWithError("cipher not available");
    return;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.data(), p.encrypt ? 1 : 0, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int n = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferSize));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

// Prints the usual table, then ours / OpenSSL for every pair.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second;
    }
  }
  void PrintRatios(const Pair* pairs, std::size_t count) const {
    std::printf("\n%-22s %12s %12s %8s\n", "", "kx MB/s", "OpenSSL MB/s", "ratio");
    for (std::size_t i = 0; i < count; ++i) {
      const std::string label = pairs[i].label;
      const auto ours = rates_.find("kx/" + label), theirs = rates_.find("openssl/" + label);
      if (ours == rates_.end() || theirs == rates_.end()) continue;
      std::printf("%-22s %12.1f %12.1f %8.2f\n", label.c_str(), ours->second / 1e6,
                  theirs->second / 1e6, ours->second / theirs->second);
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, double> rates_;
};

void RunStage(const Pair* pairs, std::size_t count, int argc, char** argv) {
  for (std::size_t i = 0; i < count; ++i) {
    const Pair* p = &pairs[i];
    benchmark::RegisterBenchmark((std::string("kx/") + p->label).c_str(),
                                 [p](benchmark::State& s) { RunKx(s, *p); });
    benchmark::RegisterBenchmark((std::string("openssl/") + p->label).c_str(),
                                 [p](benchmark::State& s) { RunOpenSsl(s, *p); });
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(pairs, count);
}

}  // namespace

int main(int argc, char** argv) {
  const bool desStage = argc > 1 && std::strcmp(argv[1], "--des") == 0;
  if (desStage) {
    OSSL_PROVIDER_load(nullptr, "legacy");  // single DES lives in the legacy provider
    OSSL_PROVIDER_load(nullptr, "default");
    const char* mask = std::getenv("OPENSSL_ia32cap");
    std::printf(
        "Stage des: DES and triple DES; OpenSSL kept to portable code (OPENSSL_ia32cap=%s)\n",
        mask ? mask : "(not set: OpenSSL is NOT masked)");
    std::fflush(stdout);
    argv[1] = argv[0];
    RunStage(kDesPairs, std::size(kDesPairs), argc - 1, argv + 1);
    return 0;
  }

  std::printf("Stage aes: AES-128; OpenSSL with its AES-NI code, kx %s\n",
              kx::Rijndael::HardwareAvailable() ? "with AES-NI" : "portable (no AES-NI)");
  std::fflush(stdout);
  {
    std::vector<char*> args(argv, argv + argc);
    RunStage(kAesPairs, std::size(kAesPairs), argc, args.data());
  }

  // Stage des in a fresh process, so that OpenSSL initialises with the mask.
  std::printf("\nRe-executing with OPENSSL_ia32cap=%s for the DES stage\n\n", kMask);
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    setenv("OPENSSL_ia32cap", kMask, 1);
    std::vector<char*> args;
    args.push_back(argv[0]);
    args.push_back(const_cast<char*>("--des"));
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv("/proc/self/exe", args.data());
    std::perror("execv");
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
