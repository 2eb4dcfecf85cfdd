// Start-up of the whole process against Lua 5.4 in the same run: a program bound to the runtime
// that ends at once (its first instruction is END) against `lua5.4 -e ''`.
//
// Each run starts the executable with posix_spawn, its output thrown away, and reaps it with
// wait4: CPU is the child's own user + system time as the kernel accounts it, wall the
// monotonic time from just before the start to just after the reaping. The two commands run in
// turn (kx, Lua, kx, Lua, ...) after a few warm-up runs, so a drift in the machine's speed
// touches both alike; the ratio is taken pair by pair. Printed: min, median and max of each
// figure, and the median of the pair ratios (kx / Lua; below 1 the runtime starts faster).
// Not a test: nothing here asserts a speed.
//
// Options: --runs N (pairs, default 41).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "image/Bundle.h"
#include "toolchain/Assembler.h"

extern char** environ;

namespace {

// The program of the README that ends at once.
constexpr const char* kEndAtOnce = R"(.memory 0x2000
.entry start
.code
start:
    END
.data 0x1000, 0x0800
.block 0x1000
    .long 0, 0x1100, 0x1800, 0x1800
.block 0x1100
    .long 0x800006FC
.eepr 0x1800, 0x0800
.block 0x1800
    .long 0x800007FC
)";

struct Sample {
  double cpu = 0;   // seconds, user + system of the child
  double wall = 0;  // seconds
};

// Runs argv once with standard input, output and error on /dev/null.
Sample RunOnce(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    std::fprintf(stderr, "bench_startup: cannot start %s: %s\n", argv[0], std::strerror(error));
    std::exit(1);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) {
    std::perror("bench_startup: wait4");
    std::exit(1);
  }
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_startup: %s did not exit cleanly (status %d)\n", argv[0], status);
    std::exit(1);
  }
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime),
          std::chrono::duration<double>(end - start).count()};
}

struct Spread {
  double min, median, max;
};
Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

void PrintRow(const char* name, const std::vector<Sample>& samples) {
  std::vector<double> cpu, wall;
  for (const Sample& s : samples) cpu.push_back(s.cpu), wall.push_back(s.wall);
  const Spread c = SpreadOf(cpu), w = SpreadOf(wall);
  std::printf("%-22s cpu ms %6.2f %6.2f %6.2f   wall ms %6.2f %6.2f %6.2f\n", name, 1e3 * c.min,
              1e3 * c.median, 1e3 * c.max, 1e3 * w.min, 1e3 * w.median, 1e3 * w.max);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 41;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench_startup [--runs N]\n");
      return 2;
    }
  }
  const std::string lua = "/usr/bin/lua5.4";
  if (access(lua.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "bench_startup: %s is missing (scripts/setup.sh bench installs it)\n",
                 lua.c_str());
    return 1;
  }

  // The bound program, next to the runtime it was bound to.
  const std::string runtime = std::string(KX_BINARY_DIR) + "/kxrun";
  const std::string program = std::string(KX_BINARY_DIR) + "/bench_startup_end";
  {
    const kx::Bytes bound =
        kx::BindBundle(kx::ReadFileBytes(runtime), kx::Assemble(kEndAtOnce).bundle);
    std::ofstream out(program, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bound.data()),
              static_cast<std::streamsize>(bound.size()));
    if (!out) {
      std::fprintf(stderr, "bench_startup: cannot write %s\n", program.c_str());
      return 1;
    }
  }
  chmod(program.c_str(), 0755);

  const std::vector<std::string> kx = {program};
  const std::vector<std::string> reference = {lua, "-e", ""};
  for (int i = 0; i < 3; ++i) RunOnce(kx), RunOnce(reference);
  std::vector<Sample> mine, theirs;
  std::vector<double> cpuRatio, wallRatio;
  for (int i = 0; i < runs; ++i) {
    mine.push_back(RunOnce(kx));
    theirs.push_back(RunOnce(reference));
    if (theirs.back().cpu > 0) cpuRatio.push_back(mine.back().cpu / theirs.back().cpu);
    wallRatio.push_back(mine.back().wall / theirs.back().wall);
  }
  std::printf("Start-up, %d runs each in turn (min, median, max):\n", runs);
  PrintRow("kx/end at once", mine);
  PrintRow("lua/lua5.4 -e ''", theirs);
  std::printf("Ratios (kx / lua, median of pairs): cpu %s%.2f, wall %.2f\n",
              cpuRatio.empty() ? "n/a " : "",
              cpuRatio.empty() ? 0.0 : SpreadOf(cpuRatio).median, SpreadOf(wallRatio).median);
  return 0;
}
