// Interpreter speed: P-code instructions per second on three real loops, against Lua 5.4's
// instruction rate on equivalent loops measured in the same run.
//
// Loops (the P-code and the Lua text below compute the same values):
//   arith   Long locals in a frame: s := ((s + i * 3) XOR i) AND 0xFFFF for i := 0 .. N - 1
//   switch  a SWITCHI on i AND 7 and a CASEL on sparse keys (i AND 3) * 100, each case adding
//           its own constant; Lua runs the same dispatch as if/elseif chains
//   call    nested calls: s := (s + f(i)) AND 0xFFFF, f(x) = g(x) + 1, g(x) = (x * 2) AND 0xFFFF,
//           with frames (ENTER/RET), an argument and a result slot
//
// Method. Both sides count executed VM instructions in a calibration run and time a separate
// run without instrumentation:
//   P-code  the calibration runs the program one instruction at a time (RunFor(1) until it
//           ends) at two small iteration counts; the difference gives the instructions of one
//           iteration. The timed run is Run() over the full count, from Reset to END.
//   Lua     `lua5.4` runs as a child process. The calibration sets debug.sethook with a count
//           hook of 1 (called on every VM instruction) at the same two small counts; the timed
//           run measures only the loop with os.clock() and prints the seconds. Lua skips the
//           metamethod fallback instruction after each successful arithmetic instruction, so
//           the hook counts exactly what runs.
//   rate = instructions of one iteration x iterations / seconds; the ratio is P-code / Lua.
// Not a test: nothing here asserts a speed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "base/Exceptions.h"
#include "machine/ImageLoader.h"
#include "toolchain/Assembler.h"

namespace {

using kx::Assemble;

constexpr long kIterations = 2'000'000;
constexpr long kCalibrateA = 1000;
constexpr long kCalibrateB = 2000;

struct Loop {
  const char* name;
  const char* pcode;  // assembly text; N is the iteration count
  const char* lua;    // body of a Lua function run(N) returning s
};

// Frame of every loop: i at FP+0, s at FP+4, N at FP+8 (Longs).
const Loop kLoops[] = {
    {"arith",
     "    ENTER 12\n"
     "    PUSHL N\n    STL.FS 8\n"
     "loop:\n"
     "    LDL.FS 4\n    LDL.FS 0\n    PUSHL 3\n    MULL\n    ADDL\n"
     "    LDL.FS 0\n    XORL\n    PUSHL 0xFFFF\n    ANDL\n    STL.FS 4\n"
     "    LDL.FS 0\n    INCL\n    STL.FS 0\n"
     "    LDL.FS 0\n    LDL.FS 8\n    CMPL\n    JLT loop\n"
     "    RET\n",
     "local s = 0\n"
     "for i = 0, N - 1 do s = ((s + i * 3) ~ i) & 0xFFFF end\n"
     "return s\n"},
    {"switch",
     "    ENTER 12\n"
     "    PUSHL N\n    STL.FS 8\n"
     "loop:\n"
     "    LDL.FS 0\n    PUSHL 7\n    ANDL\n    L2I\n"
     "    SWITCHI 0, c0, c1, c2, c3, c4, c5, c6, c7\n"
     "    JMPS next\n"
     "c0: PUSHL 1\n JMPS sadd\n"
     "c1: PUSHL 3\n JMPS sadd\n"
     "c2: PUSHL 5\n JMPS sadd\n"
     "c3: PUSHL 7\n JMPS sadd\n"
     "c4: PUSHL 11\n JMPS sadd\n"
     "c5: PUSHL 13\n JMPS sadd\n"
     "c6: PUSHL 17\n JMPS sadd\n"
     "c7: PUSHL 19\n"
     "sadd: LDL.FS 4\n ADDL\n STL.FS 4\n"
     "next:\n"
     "    LDL.FS 0\n    PUSHL 3\n    ANDL\n    PUSHL 100\n    MULL\n"
     "    CASEL 0, k0, 100, k1, 200, k2, 300, k3\n"
     "    JMPS step\n"
     "k0: PUSHL 2\n JMPS kadd\n"
     "k1: PUSHL 4\n JMPS kadd\n"
     "k2: PUSHL 6\n JMPS kadd\n"
     "k3: PUSHL 8\n"
     "kadd: LDL.FS 4\n ADDL\n PUSHL 0xFFFF\n ANDL\n STL.FS 4\n"
     "step:\n"
     "    LDL.FS 0\n    INCL\n    STL.FS 0\n"
     "    LDL.FS 0\n    LDL.FS 8\n    CMPL\n    JGE done\n    JMP loop\n"
     "done: RET\n",
     "local s = 0\n"
     "for i = 0, N - 1 do\n"
     "  local k = i & 7\n"
     "  local c\n"
     "  if k == 0 then c = 1 elseif k == 1 then c = 3 elseif k == 2 then c = 5\n"
     "  elseif k == 3 then c = 7 elseif k == 4 then c = 11 elseif k == 5 then c = 13\n"
     "  elseif k == 6 then c = 17 else c = 19 end\n"
     "  s = s + c\n"
     "  local j = (i & 3) * 100\n"
     "  if j == 0 then c = 2 elseif j == 100 then c = 4 elseif j == 200 then c = 6\n"
     "  else c = 8 end\n"
     "  s = (s + c) & 0xFFFF\n"
     "end\n"
     "return s\n"},
    {"call",
     "    ENTER 12\n"
     "    PUSHL N\n    STL.FS 8\n"
     "loop:\n"
     "    ADJSP 4\n    LDL.FS 0\n    CALL f\n    ADJSP -4\n"
     "    LDL.FS 4\n    ADDL\n    PUSHL 0xFFFF\n    ANDL\n    STL.FS 4\n"
     "    LDL.FS 0\n    INCL\n    STL.FS 0\n"
     "    LDL.FS 0\n    LDL.FS 8\n    CMPL\n    JLT loop\n"
     "    RET\n"
     // f(x): result slot at FP-20, x at FP-16
     "f:  ENTER 0\n"
     "    ADJSP 4\n    LDL.FS -16\n    CALL g\n    ADJSP -4\n"
     "    INCL\n    STL.FS -20\n    RET\n"
     "g:  ENTER 0\n"
     "    LDL.FS -16\n    PUSHL 2\n    MULL\n    PUSHL 0xFFFF\n    ANDL\n    STL.FS -20\n"
     "    RET\n",
     "local function g(x) return (x * 2) & 0xFFFF end\n"
     "local function f(x) return g(x) + 1 end\n"
     "local s = 0\n"
     "for i = 0, N - 1 do s = (s + f(i)) & 0xFFFF end\n"
     "return s\n"},
};

// The loop's program: the outermost RET finds FP = 0 and ends the program.
std::string Program(const Loop& loop, long n) {
  return ".memory 0x10000\n.entry start\n.equ N, " + std::to_string(n) + "\n.code\nstart:\n" +
         loop.pcode +
         ".data 0x8000, 0x1000\n.block 0x8000\n    .long 0, 0x8800, 0x9000, 0xA000\n"
         ".block 0x8800\n    .long 0x800007FC\n"
         ".eepr 0xA000, 0x1000\n.block 0xA000\n    .long 0x80000FFC\n";
}

class BenchMachine : public kx::ResourceTerminalMachine {};

std::unique_ptr<BenchMachine> Load(const Loop& loop, long n) {
  auto m = std::make_unique<BenchMachine>();
  kx::BundleResources resources(Assemble(Program(loop, n)).bundle);
  m->LoadImage(resources);
  return m;
}

// The value of s (FP+4) is gone after RET; the result is read from the stack area instead.
std::uint32_t ResultS(BenchMachine& m) { return m.Read32(m.codeLength + 8 + 4); }

long CountPCode(const Loop& loop, long n) {
  auto m = Load(loop, n);
  m->Reset(false);
  long count = 0;
  for (;;) {
    ++count;
    if (m->RunFor(1)) return count;
  }
}

std::string LuaScript(const Loop& loop) {
  return std::string("local mode, N = arg[1], tonumber(arg[2])\n") + "local function run(N)\n" +
         loop.lua + "end\n" +
         "if mode == 'count' then\n"
         "  local c = 0\n"
         "  debug.sethook(function() c = c + 1 end, '', 1)\n"
         "  run(N)\n"
         "  debug.sethook()\n"
         "  print(c)\n"
         "else\n"
         "  local t0 = os.clock()\n"
         "  local s = run(N)\n"
         "  print(os.clock() - t0, s)\n"
         "end\n";
}

std::string RunLua(const Loop& loop, const std::string& mode, long n) {
  const std::string path =
      std::string("/tmp/kx_bench_") + loop.name + "_" + std::to_string(getpid()) + ".lua";
  {
    std::ofstream out(path);
    out << LuaScript(loop);
  }
  const std::string command = "lua5.4 " + path + " " + mode + " " + std::to_string(n);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start lua5.4");
  std::string text;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  const int status = pclose(pipe);
  std::remove(path.c_str());
  if (status != 0 || text.empty()) throw std::runtime_error("lua5.4 failed: " + command);
  return text;
}

struct Rates {
  double pcode = 0;
  double lua = 0;
};
std::map<std::string, Rates> gRates;

void BM_PCode(benchmark::State& state, const Loop* loop) {
  const long perIteration = (CountPCode(*loop, kCalibrateB) - CountPCode(*loop, kCalibrateA)) /
                            (kCalibrateB - kCalibrateA);
  auto m = Load(*loop, kIterations);
  for (auto _ : state) {
    m->Reset(false);
    m->Run();
  }
  benchmark::DoNotOptimize(ResultS(*m));
  const double instructions = static_cast<double>(perIteration) * kIterations;
  state.counters["instr/iter"] = static_cast<double>(perIteration);
  state.counters["instr/s"] = benchmark::Counter(
      instructions * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["s"] = static_cast<double>(ResultS(*m));
}

void BM_Lua(benchmark::State& state, const Loop* loop) {
  const long perIteration = (std::stol(RunLua(*loop, "count", kCalibrateB)) -
                             std::stol(RunLua(*loop, "count", kCalibrateA))) /
                            (kCalibrateB - kCalibrateA);
  double seconds = 0;
  long s = 0;
  for (auto _ : state) {
    const std::string out = RunLua(*loop, "time", kIterations);
    char* rest = nullptr;
    const double t = std::strtod(out.c_str(), &rest);
    s = std::strtol(rest, nullptr, 10);
    state.SetIterationTime(t);
    seconds += t;
  }
  const double instructions = static_cast<double>(perIteration) * kIterations;
  state.counters["instr/iter"] = static_cast<double>(perIteration);
  state.counters["instr/s"] = benchmark::Counter(
      instructions * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["s"] = static_cast<double>(s);
  gRates[loop->name].lua = instructions * static_cast<double>(state.iterations()) / seconds;
}

// Wraps the reporter to keep the P-code rates for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      const auto it = run.counters.find("instr/s");
      if (name.rfind("PCode/", 0) == 0 && it != run.counters.end() &&
          run.run_type == Run::RT_Iteration) {
        // Rate counters are already divided by the time when reported.
        gRates[name.substr(6, name.find('/', 6) - 6)].pcode = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (const Loop& loop : kLoops) {
    benchmark::RegisterBenchmark((std::string("PCode/") + loop.name).c_str(), BM_PCode, &loop)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Lua/") + loop.name).c_str(), BM_Lua, &loop)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(5);
  }
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n%-8s %14s %14s %8s\n", "loop", "P-code instr/s", "Lua instr/s", "ratio");
  for (const auto& [name, r] : gRates) {
    if (r.pcode > 0 && r.lua > 0)
      std::printf("%-8s %14.3e %14.3e %8.2f\n", name.c_str(), r.pcode, r.lua, r.pcode / r.lua);
  }
  return 0;
}
