// Rotation helpers shared by the hash functions (byte order: base/ByteOrder.h), plus the block
// functions that the SHA-1 and SHA-256 contexts dispatch to (portable code or the CPU's SHA
// instructions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/ByteOrder.h"

namespace kx::hash {

inline std::uint32_t Rotl32(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline std::uint32_t Rotr32(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline std::uint64_t Rotr64(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Compresses `blocks` consecutive 64-byte blocks into the chaining value.
using BlockFunction32 = void (*)(std::uint32_t* state, const std::uint8_t* data,
                                 std::size_t blocks);

void Sha1BlocksPortable(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);
void Sha256BlocksPortable(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);
// The same with the x86 SHA extensions; only callable when ShaExtensionsAvailable().
void Sha1BlocksShaNi(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);
void Sha256BlocksShaNi(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);

// True when the processor has the SHA extensions (with SSSE3 and SSE4.1), read once by cpuid.
bool ShaExtensionsAvailable();
// Chooses the block functions the contexts use: the SHA instructions when `enable` and the
// processor has them, the portable code otherwise. Returns whether the instructions are in use.
// Used by tests and benchmarks; the default is to use them when present.
bool UseShaExtensions(bool enable);

// The SHA-512 block function, portable and on AVX2 with BMI2 (only callable when
// Sha512VectorAvailable()), and the switch that chooses between them as UseShaExtensions does.
using BlockFunction64 = void (*)(std::uint64_t* state, const std::uint8_t* data,
                                 std::size_t blocks);
void Sha512BlocksPortable(std::uint64_t* state, const std::uint8_t* data, std::size_t blocks);
void Sha512BlocksAvx2(std::uint64_t* state, const std::uint8_t* data, std::size_t blocks);
// The same with the schedule on AVX-512 (F and VL); only when Sha512Avx512Available(), and
// chosen over the AVX2 form then.
void Sha512BlocksAvx512(std::uint64_t* state, const std::uint8_t* data, std::size_t blocks);
bool Sha512VectorAvailable();
bool Sha512Avx512Available();
bool UseSha512Vector(bool enable);

extern const std::uint32_t kSha256Constants[64];
extern const std::uint64_t kSha512Constants[80];

extern BlockFunction32 sha1Blocks;
extern BlockFunction32 sha256Blocks;
extern BlockFunction64 sha512Blocks;

inline void CopyOrZero(std::uint8_t* dest, const std::uint8_t* data, std::size_t length) {
  if (length == 0) return;
  if (data) {
    std::memcpy(dest, data, length);
  } else {
    std::memset(dest, 0, length);
  }
}

// Feeds `length` bytes (zeros when data is null) through a 64- or 128-byte block buffer.
// `used` is the fill of the buffer before the call; full blocks go to `compress`.
template <std::size_t BlockSize, typename Compress>
inline void Absorb(std::uint8_t* buffer, std::size_t used, const std::uint8_t* data,
                   std::size_t length, Compress compress) {
  if (used != 0) {
    std::size_t take = BlockSize - used;
    if (take > length) take = length;
    CopyOrZero(buffer + used, data, take);
    used += take;
    length -= take;
    if (data) data += take;
    if (used < BlockSize) return;
    compress(buffer, 1);
  }
  if (length >= BlockSize) {
    if (data) {
      std::size_t blocks = length / BlockSize;
      compress(data, blocks);
      data += blocks * BlockSize;
      length -= blocks * BlockSize;
    } else {
      static constexpr std::uint8_t kZeros[BlockSize] = {};
      for (; length >= BlockSize; length -= BlockSize) compress(kZeros, 1);
    }
  }
  CopyOrZero(buffer, data, length);
}

}  // namespace kx::hash
