#include "machine/RandomGenerator.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/ByteOrder.h"
#include "crypto/HashCommon.h"
#include "crypto/Sha1.h"

namespace kx {
namespace {

// Fills out with bytes of the kernel's generator. Returns false when neither getrandom(2) nor
// /dev/urandom delivers them.
bool KernelRandom(std::uint8_t* out, std::size_t length) {
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = getrandom(out + got, length - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == length) return true;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (got < length) {
    const ssize_t n = ::read(fd, out + got, length - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return got == length;
}

// SHA-1 on the portable block function, for the generator's own short inputs (a seed, 24 bytes
// per draw): choosing the SHA instructions means asking the processor (CPUID), which in a
// virtual machine costs more than hashing a few blocks and would be paid at every start-up,
// where the seeds are hashed.
class PortableSha1 {
 public:
  PortableSha1() { Sha1Init(context_); }
  void Update(const std::uint8_t* data, std::size_t length) {
    std::size_t used = static_cast<std::size_t>(context_.count % 64);
    context_.count += length;
    hash::Absorb<64>(context_.block, used, data, length, [&](const std::uint8_t* p, std::size_t n) {
      hash::Sha1BlocksPortable(context_.h, p, n);
    });
  }
  // The digest, in output byte order.
  void Final(std::uint8_t out[kSha1DigestSize]) {
    const std::uint64_t bits = context_.count << 3;
    std::size_t used = static_cast<std::size_t>(context_.count % 64);
    context_.block[used++] = 0x80;
    if (used > 56) {
      std::memset(context_.block + used, 0, 64 - used);
      hash::Sha1BlocksPortable(context_.h, context_.block, 1);
      used = 0;
    }
    std::memset(context_.block + used, 0, 56 - used);
    be::Store64(context_.block + 56, bits);
    hash::Sha1BlocksPortable(context_.h, context_.block, 1);
    for (int i = 0; i < 5; ++i) be::Store32(out + 4 * i, context_.h[i]);
  }

 private:
  Sha1Context context_;
};

}  // namespace

RandomGenerator::RandomGenerator() { Seed(nullptr, 0); }

RandomGenerator& RandomGenerator::Instance() {
  static RandomGenerator instance;
  return instance;
}

void RandomGenerator::Seed(const std::uint8_t* data, std::size_t length) {
  PortableSha1 sha;
  const std::uint8_t zeros[sizeof state_] = {};
  sha.Update(zeros, sizeof zeros);
  if (length != 0) sha.Update(data, length);
  sha.Final(state_);
  counter_ = 0;
}

void RandomGenerator::Draw(std::size_t n, std::uint8_t* destination) {
  while (n != 0) {
    ++counter_;
    const std::uint8_t count[4] = {
        static_cast<std::uint8_t>(counter_), static_cast<std::uint8_t>(counter_ >> 8),
        static_cast<std::uint8_t>(counter_ >> 16), static_cast<std::uint8_t>(counter_ >> 24)};
    PortableSha1 sha;
    sha.Update(state_, sizeof state_);
    sha.Update(count, sizeof count);
    std::uint8_t digest[kSha1DigestSize];
    sha.Final(digest);
    const std::size_t take = n < kSha1DigestSize ? n : kSha1DigestSize;
    std::memcpy(destination, digest, take);
    destination += take;
    n -= take;
  }
}

std::int32_t RandomGenerator::Rnd() {
  std::uint8_t bytes[4];
  Draw(sizeof bytes, bytes);
  const std::uint32_t value = std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
                              (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
  return static_cast<std::int32_t>(value);
}

std::array<std::uint8_t, RandomGenerator::kClockSeedSize> RandomGenerator::ClockSeed(
    std::int64_t seconds, int milliseconds, int minutesWest, bool daylightSaving) {
  std::array<std::uint8_t, kClockSeedSize> out{};
  const auto put = [&out](std::size_t at, std::uint32_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out[at + i] = static_cast<std::uint8_t>(value >> 8 * i);
  };
  put(0, static_cast<std::uint32_t>(seconds), 4);
  put(4, static_cast<std::uint32_t>(milliseconds), 2);
  put(6, static_cast<std::uint32_t>(minutesWest), 2);
  put(8, daylightSaving ? 1u : 0u, 2);
  return out;  // bytes 10 and 11 stay 0
}

std::array<std::uint8_t, RandomGenerator::kClockSeedSize> RandomGenerator::CurrentClockSeed() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  return ClockSeed(seconds, static_cast<int>(millis % 1000),
                   static_cast<int>(-local.tm_gmtoff / 60), local.tm_isdst > 0);
}

void RandomGenerator::SeedFromTime() {
  std::uint8_t seed[kClockSeedSize + kEntropySize];
  const auto clock = CurrentClockSeed();
  std::memcpy(seed, clock.data(), clock.size());
  if (!KernelRandom(seed + kClockSeedSize, kEntropySize)) {
    // No kernel generator at all: the clock alone, with the monotonic clock and the process id
    // in place of the missing bytes so that they at least differ between runs.
    std::memset(seed + kClockSeedSize, 0, kEntropySize);
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto pid = static_cast<std::int64_t>(::getpid());
    std::memcpy(seed + kClockSeedSize, &ticks, sizeof ticks);
    std::memcpy(seed + kClockSeedSize + sizeof ticks, &pid, sizeof pid);
  }
  Seed(seed, sizeof seed);
}

}  // namespace kx
