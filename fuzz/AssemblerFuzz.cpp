// Fuzz target: assembly source text in. Assembling ends in a bundle or an AssemblyError, never
// in another exception, a crash or a sanitizer report; a bundle it writes lists and assembles
// again to the same bytes. Replay one input: AssemblerFuzz FILE.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "RoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  kx::Assembly assembly;
  try {
    assembly = kx::Assemble(source);
  } catch (const kx::AssemblyError&) {
    return 0;
  }
  kx::fuzz::CheckListingRoundTrip(assembly.bundle);
  return 0;
}
