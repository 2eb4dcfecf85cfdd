// Taking the program out of a 20 MB Windows executable (the five KXIR resources beside a 20 MB
// RCDATA resource, as a large application carries), against the reference of reading the same
// file into memory and nothing more, measured in the same run:
//
//   kx/read_program    the tools' path: read the file, find the resources, make the bundle
//   read/read_program  reading the file alone (one buffer of its size)
//   kx/find_resources  the reader alone, on the file already in memory
//
// The heap's peak during kx/read_program is reported against the file size (counter
// peak_per_file): one copy of the file plus the small bundle, never two copies.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

#include "BenchRatios.h"
#include "image/WindowsExecutable.h"
#include "support/PeBuilder.h"
#include "toolchain/Assembler.h"
#include "tools/support/ProgramFile.h"
#include "tools/support/ToolFiles.h"

namespace {

// Heap bytes in use and their peak, counted by the replaced operator new and delete below.
std::atomic<std::size_t> g_inUse{0};
std::atomic<std::size_t> g_peak{0};

constexpr std::size_t kBigResource = 20u << 20;

std::string ExecutablePath() {
  static const std::string path = [] {
    kx::test::PeBuilder pe;
    pe.AddProgram(kx::Assemble(".memory 0x2000\n.code\n END\n.data 0x1000, 0x800\n.block 0x1000\n"
                               " .long 0, 0x1100, 0x1800, 0x1800\n.eepr 0x1800, 0x800\n")
                      .bundle);
    pe.Add(u"#10", u"#1", 0, kx::Bytes(kBigResource, 0x5A));
    const kx::Bytes file = pe.Build();
    const std::string p =
        (std::filesystem::temp_directory_path() / ("kx-bench-pe-" + std::to_string(getpid())))
            .string();
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    return p;
  }();
  return path;
}

void ReadProgram(benchmark::State& state) {
  const std::string path = ExecutablePath();
  const std::size_t fileSize = std::filesystem::file_size(path);
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t base = g_inUse.load();
    g_peak.store(base);
    kx::Bundle bundle = kx::tools::ReadProgramFile(path).bundle;
    benchmark::DoNotOptimize(bundle);
    peak = std::max(peak, g_peak.load() - base);
  }
  state.counters["file_MB"] = static_cast<double>(fileSize) / 1e6;
  state.counters["peak_per_file"] = static_cast<double>(peak) / static_cast<double>(fileSize);
}

void ReadFileOnly(benchmark::State& state) {
  const std::string path = ExecutablePath();
  for (auto _ : state) {
    kx::Bytes bytes = kx::tools::ReadInputFile(path, kx::tools::kMaxRuntimeSize);
    benchmark::DoNotOptimize(bytes.data());
  }
}

void FindResources(benchmark::State& state) {
  const kx::Bytes file = kx::tools::ReadInputFile(ExecutablePath(), kx::tools::kMaxRuntimeSize);
  for (auto _ : state) {
    auto found = kx::FindProgramResources(file);
    benchmark::DoNotOptimize(found);
  }
}

}  // namespace

// The replaced operator new takes its memory from malloc, so the replaced delete's free is the
// matching release; GCC cannot see that through the inlined allocators.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = g_inUse.fetch_add(size) + size;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void operator delete(void* p, std::size_t size) noexcept {
  if (p != nullptr) g_inUse.fetch_sub(size);
  std::free(p);
}
// Sizes unknown here come only from code that does not count them; they are not subtracted.
void operator delete(void* p) noexcept { std::free(p); }

BENCHMARK(ReadProgram)->Name("kx/read_program")->Unit(benchmark::kMillisecond);
BENCHMARK(ReadFileOnly)->Name("read/read_program")->Unit(benchmark::kMillisecond);
BENCHMARK(FindResources)->Name("kx/find_resources")->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  const int result = kx::bench::RunWithRatios(argc, argv, {"read/"});
  std::remove(ExecutablePath().c_str());
  return result;
}
