// The listing round trip the fuzz targets check: a bundle listed by the disassembler must
// assemble again to the very same bytes. A difference or a refusal aborts (a finding).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "machine/Assembler.h"
#include "machine/Bundle.h"

namespace kx::fuzz {

inline void CheckListingRoundTrip(const Bundle& bundle) {
  const std::string listing = Disassemble(bundle);
  Bytes again;
  try {
    again = Assemble(listing).bundle.Serialize();
  } catch (const AssemblyError& e) {
    std::fprintf(stderr, "listing refused at line %d: %s\n%s", e.line(), e.what(),
                 listing.c_str());
    std::abort();
  }
  if (again != bundle.Serialize()) {
    std::fprintf(stderr, "listing assembles to other bytes:\n%s", listing.c_str());
    std::abort();
  }
}

}  // namespace kx::fuzz
