// Fuzz target: a bundle or a bound executable in. The trailer and bundle readers either accept
// it or throw BundleFormatError; every bundle they accept is listed by the disassembler and
// assembles again to the same bytes. Replay one input: BundleFuzz FILE.
#include <cstddef>
#include <cstdint>
#include <span>

#include "RoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  try {
    const kx::BoundFile split = kx::SplitBoundFile(file);
    const kx::Bundle bundle = kx::Bundle::Parse(split.bundle ? *split.bundle : file);
    kx::fuzz::CheckListingRoundTrip(bundle);
  } catch (const kx::BundleFormatError&) {
  }
  return 0;
}
