// Cost of a Terminal program that builds n dynamic strings and frees them again: a dynamic
// string array of n elements, STRL of the index into every element, then ERASES. Every
// allocation and every release walks the RAM heap from its start, so the run is quadratic in
// the number of live blocks; this shows what that costs at 1 000 and 10 000 strings.
#include <benchmark/benchmark.h>

#include <string>

#include "machine/ImageLoader.h"
#include "toolchain/Assembler.h"

namespace {

// Memory 1 MiB: data region from 0x2000, descriptor at 0x2100, counter at 0x2200, RAM heap
// 0x3000..0xFF000, a small EEPROM heap after it.
std::string Source(int n) {
  const std::string last = std::to_string(n - 1);
  return ".memory 0x100000\n.entry start\n.code\nstart:\n"
         " PUSHI 0\n PUSHI " +
         last +
         "\n PUSHL 0x2100\n REDIMI\n"
         " PUSHL 0\n STL.G 0x2200\n"
         "loop:\n"
         " LDL.G 0x2200\n PUSHI -1\n LDL.G 0x2200\n PUSHL 0x2100\n ELEML\n STRL\n"
         " LDL.G 0x2200\n INCL\n STL.G 0x2200\n"
         " LDL.G 0x2200\n PUSHL " +
         std::to_string(n) +
         "\n CMPL\n JLT loop\n"
         " PUSHL 0x2100\n ERASES\n END\n"
         ".data 0x2000, 0xFD000\n.block 0x2000\n .long 0, 0x3000, 0xFF000, 0xFF000\n"
         ".block 0x2100\n .long 0, 4\n .byte 0x81\n .long 0, 0\n"
         ".block 0x3000\n .long 0x800FBFFC\n"
         ".eepr 0xFF000, 0x1000\n.block 0xFF000\n .long 0x80000FFC\n";
}

void BM_BuildAndFreeStrings(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  kx::ResourceTerminalMachine m;
  kx::BundleResources resources(kx::Assemble(Source(n)).bundle);
  m.LoadImage(resources);
  for (auto _ : state) {
    m.Reset(false);
    if (!m.RunFor(100000000)) state.SkipWithError("program did not end");
    if (m.Read32(0x3000) != 0x800FBFFCu) state.SkipWithError("heap not empty at the end");
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel("strings built and freed");
}
BENCHMARK(BM_BuildAndFreeStrings)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
