// The process-wide random generator: a deterministic SHA-1 generator whose state is replaced by
// every seed, so that the same seed always yields the same byte stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "crypto/RandomSource.h"

namespace kx {

class RandomGenerator : public RandomSource {
 public:
  static constexpr std::size_t kClockSeedSize = 12;
  static constexpr std::size_t kEntropySize = 32;

  // Starts seeded with no bytes.
  RandomGenerator();

  // The one instance of the process; it lives until exit.
  static RandomGenerator& Instance();

  // Replaces the whole state: S := SHA-1(20 zero bytes, data), C := 0. Any length, also 0.
  void Seed(const std::uint8_t* data, std::size_t length);
  // Writes n random bytes to destination; every draw starts a new 20-byte block.
  void Draw(std::size_t n, std::uint8_t* destination);
  void Fill(std::uint8_t* out, std::size_t length) override { Draw(length, out); }

  // The start-up seed: the 12 clock bytes followed by 32 bytes from the kernel's generator, so
  // that keys generated after start-up cannot be guessed from the time.
  void SeedFromTime();

  // What the RND instruction pushes: 4 drawn bytes as a Long, the first byte least significant.
  std::int32_t Rnd();

  // The 12 clock bytes: seconds since 1970 (4), milliseconds (2), time-zone offset in minutes
  // west of UTC (2), daylight-saving flag (2), each least significant byte first, then 2 zero
  // bytes.
  static std::array<std::uint8_t, kClockSeedSize> ClockSeed(std::int64_t seconds, int milliseconds,
                                                            int minutesWest, bool daylightSaving);
  // The clock bytes of the current time and zone.
  static std::array<std::uint8_t, kClockSeedSize> CurrentClockSeed();

 private:
  std::uint8_t state_[20];  // S: SHA-1 digest of the last seed
  std::uint32_t counter_;   // C: blocks drawn since the last seed
};

}  // namespace kx
