// A reproducible byte stream standing in for the runtime's random generator in the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

#include "crypto/RandomSource.h"

namespace kx::bench {

class SeededRandom : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : engine_(seed) {}
  void Fill(std::uint8_t* out, std::size_t length) override {
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(engine_());
  }

 private:
  std::mt19937_64 engine_;
};

}  // namespace kx::bench
