// IDEA and the one-block library calls.
//
//  - IDEA-ECB throughput, against OpenSSL's IDEA when its build has one (legacy provider);
//    Debian's OpenSSL 3 is built without IDEA, and the run then says so and prints ours alone.
//  - The cost of one library call on one block (AES library 7 function 0, IDEA library 6
//    function 100: reading the arguments, the key schedule, the block, storing the result)
//    against the raw cipher on one block with the key already expanded, and with the key
//    schedule included. The interpreter is left out: the arguments sit on the machine's stack
//    and the library table is called directly.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "crypto/Idea.h"
#include "crypto/Rijndael.h"
#include "libraries/LibraryTable.h"
#include "machine/ImageLoader.h"
#include "toolchain/Assembler.h"

namespace {

constexpr std::size_t kBufferSize = 16 * 1024;
const std::vector<std::uint8_t> kKey(32, 0x5A);

void KxIdeaEcb(benchmark::State& state) {
  kx::Idea idea;
  idea.SetKey(kKey.data());
  std::vector<std::uint8_t> data(kBufferSize, 0x3C);
  for (auto _ : state) {
    for (std::size_t at = 0; at < data.size(); at += 8) idea.EncryptBlock(&data[at]);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferSize));
}

// OpenSSL's IDEA-ECB, or null when its build lacks the cipher.
EVP_CIPHER* OpenSslIdea() {
  OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER_load(nullptr, "default");
  return EVP_CIPHER_fetch(nullptr, "IDEA-ECB", nullptr);
}

void OpenSslIdeaEcb(benchmark::State& state, EVP_CIPHER* cipher) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<std::uint8_t> data(kBufferSize, 0x3C), out(kBufferSize + 16);
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferSize));
}

// A machine whose stack holds the arguments of one block call: out$ (fixed, 16 bytes),
// [keybits%,] key$, in$, as the program pushed them.
class BenchMachine : public kx::ResourceTerminalMachine {};

std::unique_ptr<BenchMachine> MachineWithArguments(bool withKeyBits) {
  std::string code = "    PUSHI 16\n    PUSHL 0x8100\n";
  if (withKeyBits) code += "    PUSHI 128\n";
  code += "    PUSHI 16\n    PUSHL 0x8200\n    PUSHI 16\n    PUSHL 0x8300\n    END\n";
  const std::string source =
      ".memory 0x10000\n.entry start\n.code\nstart:\n" + code +
      ".data 0x8000, 0x1000\n.block 0x8000\n    .long 0, 0x8800, 0x9000, 0xA000\n"
      ".block 0x8800\n    .long 0x800007FC\n"
      ".eepr 0xA000, 0x1000\n.block 0xA000\n    .long 0x80000FFC\n";
  auto m = std::make_unique<BenchMachine>();
  kx::BundleResources resources(kx::Assemble(source).bundle);
  m->LoadImage(resources);
  m->Reset(false);
  m->RunFor(withKeyBits ? 7 : 6);  // every push, not the END
  return m;
}

void LibraryCall(benchmark::State& state, std::uint8_t library, std::uint8_t function) {
  auto m = MachineWithArguments(library == 7);
  kx::LibraryTable table;
  for (auto _ : state) {
    table.Call(*m, library, function);
    benchmark::DoNotOptimize(m->Memory()[0x8100]);
  }
  if (m->SysWord(kx::sys::kLibError) != 0) state.SkipWithError("the library call failed");
}

template <class Cipher>
void RawBlock(benchmark::State& state, bool withKeySchedule) {
  Cipher cipher;
  std::uint8_t block[16] = {};
  const auto key = [&] {
    if constexpr (std::is_same_v<Cipher, kx::Idea>) {
      cipher.SetKey(kKey.data());
    } else {
      cipher.SetKey(kKey.data(), 4);
    }
  };
  key();
  for (auto _ : state) {
    if (withKeySchedule) key();
    cipher.EncryptBlock(block);
    benchmark::DoNotOptimize(block);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("kx/IDEA-ECB encrypt", KxIdeaEcb);
  EVP_CIPHER* idea = OpenSslIdea();
  if (idea != nullptr) {
    benchmark::RegisterBenchmark("openssl/IDEA-ECB encrypt", OpenSslIdeaEcb, idea);
  } else {
    std::printf("OpenSSL here has no IDEA (not even in the legacy provider): IDEA alone.\n");
  }
  // "kx/" the library call, "raw/" the cipher with its key expanded, "rawkey/" with the key
  // schedule in every call.
  benchmark::RegisterBenchmark("kx/AES-128 block", LibraryCall, 7, 0);
  benchmark::RegisterBenchmark("raw/AES-128 block", RawBlock<kx::Rijndael>, false);
  benchmark::RegisterBenchmark("rawkey/AES-128 block", RawBlock<kx::Rijndael>, true);
  benchmark::RegisterBenchmark("kx/IDEA block", LibraryCall, 6, 100);
  benchmark::RegisterBenchmark("raw/IDEA block", RawBlock<kx::Idea>, false);
  benchmark::RegisterBenchmark("rawkey/IDEA block", RawBlock<kx::Idea>, true);
  const int status = kx::bench::RunWithRatios(argc, argv, {"openssl/", "raw/", "rawkey/"});
  EVP_CIPHER_free(idea);
  return status;
}
