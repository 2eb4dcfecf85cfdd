// The ratio printout the benchmarks share: runs every registered benchmark and then prints, for
// each "kx/NAME", its CPU time beside that of each reference "PREFIX/NAME" measured in the
// same run, and the ratio of the two.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kx::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // A spread (standard deviation, coefficient of variation) has no meaningful ratio.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean" &&
          run.aggregate_name != "median")
        continue;
      times[run.benchmark_name()] = {run.GetAdjustedCPUTime(),
                                     benchmark::GetTimeUnitString(run.time_unit)};
    }
  }
  std::map<std::string, std::pair<double, const char*>> times;
};

inline int RunWithRatios(int argc, char** argv, std::initializer_list<const char*> references) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios of CPU time (kx / reference):\n");
  for (const auto& [name, time] : reporter.times) {
    if (name.rfind("kx/", 0) != 0) continue;
    for (const char* reference : references) {
      const auto it = reporter.times.find(reference + name.substr(3));
      if (it == reporter.times.end()) continue;
      std::printf("  %-28s %10.3f %s vs %-34s %10.3f %s  ratio %.2f\n", name.c_str(), time.first,
                  time.second, it->first.c_str(), it->second.first, it->second.second,
                  time.first / it->second.first);
    }
  }
  return 0;
}

}  // namespace kx::bench
