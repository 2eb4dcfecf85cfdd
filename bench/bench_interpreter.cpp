// Interpreter speed on five loops against Lua 5.4 running equivalent loops in the same run: the
// time for the same work (the same iteration count N on both sides), and beside it the rate of
// VM instructions per second.
//
// Loops (the P-code and the Lua text below compute the same values):
//   arith   Long locals in a frame: s := ((s + i * 3) XOR i) AND 0xFFFF for i := 0 .. N - 1
//   switch  a SWITCHI on i AND 7 and a CASEL on sparse keys (i AND 3) * 100, each case adding
//           its own constant; Lua runs the same dispatch as if/elseif chains
//   call    nested calls: s := (s + f(i)) AND 0xFFFF, f(x) = g(x) + 1, g(x) = (x * 2) AND 0xFFFF,
//           with frames (ENTER/RET), an argument and a result slot
//   string  a dynamic string built byte by byte with SCAT: s := s + CHR(65 + (i AND 15)); every
//           64 bytes its length is added to t (LEN) and s is emptied (SASSIGN)
//   array   a dynamic Long array of 1024 elements (REDIML), filled through ELEML/STL.X with
//           a(k) = 7k, then summed through ELEML/LDL.X: s := (s + a(i AND 1023)) AND 0xFFFF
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
//   rate = instructions of one iteration x iterations / seconds.
// The summary gives, per loop, the CPU time of one run of N iterations on each side (Lua's
// os.clock() is CPU time too), the same-work speed ratio Lua time / P-code time (above 1: the
// P-code is faster), and the ratio of the instruction rates. Both sides also compute a value
// (s); a difference between them is reported, since then the loops do not do the same work.
// Not a test: nothing here asserts a speed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "InterpreterLoops.h"
#include "base/Exceptions.h"
#include "machine/ImageLoader.h"
#include "toolchain/Assembler.h"

namespace {

using kx::Assemble;
using kx::bench::kLoops;
using kx::bench::Loop;
using kx::bench::Program;

constexpr long kIterations = 2'000'000;
constexpr long kCalibrateA = 1000;
constexpr long kCalibrateB = 2000;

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

// What the summary prints for one side of one loop.
struct Side {
  double seconds = 0;  // CPU time of one run of N iterations
  double rate = 0;     // VM instructions per second
  long s = -1;         // the value the loop computed
};
struct Figures {
  Side pcode;
  Side lua;
  double plainSeconds = 0;  // the P-code run with every instruction on the plain loop
};
std::map<std::string, Figures> gFigures;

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
  gFigures[loop->name].pcode.s = static_cast<long>(ResultS(*m));
}

// The same P-code without translated blocks (the machine's plain loop), for comparison.
void BM_PCodePlain(benchmark::State& state, const Loop* loop) {
  auto m = Load(*loop, kIterations);
  m->translate = false;
  for (auto _ : state) {
    m->Reset(false);
    m->Run();
  }
  benchmark::DoNotOptimize(ResultS(*m));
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
  Side& lua = gFigures[loop->name].lua;
  lua.seconds = seconds / static_cast<double>(state.iterations());
  lua.rate = instructions / lua.seconds;
  lua.s = s;
}

// Wraps the reporter to keep the P-code time and rate for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      const auto it = run.counters.find("instr/s");
      if (name.rfind("PCodePlain/", 0) == 0 && run.run_type == Run::RT_Iteration) {
        gFigures[name.substr(11, name.find('/', 11) - 11)].plainSeconds =
            run.GetAdjustedCPUTime() / (run.time_unit == benchmark::kMillisecond ? 1e3 : 1e9);
      }
      if (name.rfind("PCode/", 0) == 0 && it != run.counters.end() &&
          run.run_type == Run::RT_Iteration) {
        Side& pcode = gFigures[name.substr(6, name.find('/', 6) - 6)].pcode;
        // Rate counters are already divided by the time when reported.
        pcode.rate = it->second.value;
        pcode.seconds =
            run.GetAdjustedCPUTime() / (run.time_unit == benchmark::kMillisecond ? 1e3 : 1e9);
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
    benchmark::RegisterBenchmark((std::string("PCodePlain/") + loop.name).c_str(), BM_PCodePlain,
                                 &loop)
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
  std::printf("\nSame work: N = %ld iterations per run, CPU time of one run on each side\n",
              kIterations);
  std::printf("%-8s %11s %11s %11s %15s %15s %11s %9s\n", "loop", "P-code ms", "Lua ms", "speed",
              "P-code instr/s", "Lua instr/s", "rate ratio", "plain ms");
  for (const Loop& loop : kLoops) {
    const auto it = gFigures.find(loop.name);
    if (it == gFigures.end()) continue;
    const Figures& f = it->second;
    if (f.pcode.seconds <= 0 || f.lua.seconds <= 0) continue;
    std::printf("%-8s %11.1f %11.1f %10.2fx %15.3e %15.3e %10.2fx %9.1f%s\n", loop.name,
                f.pcode.seconds * 1e3, f.lua.seconds * 1e3, f.lua.seconds / f.pcode.seconds,
                f.pcode.rate, f.lua.rate, f.pcode.rate / f.lua.rate, f.plainSeconds * 1e3,
                f.pcode.s == f.lua.s ? "" : "  (results differ: not the same work)");
  }
  std::printf("speed = Lua time / P-code time for the same work (1.00x: as fast as Lua 5.4)\n");
  std::printf(
      "plain ms = the P-code run without translated blocks (every instruction on the "
      "interpreter loop)\n");
  return 0;
}
