// Reading what a test program left behind: dynamic string variables, fixed buffers, LibError.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/Strings.h"
#include "support/ProgramFixture.h"

namespace kx::test {

// Resolves the variable as a dynamic string reference (kind word 0xFFFF, then the variable's
// address) and copies its current bytes out of machine memory, so later runs of the machine do not
// change the returned vector.
inline std::vector<std::uint8_t> DynamicString(TestMachine& m, std::uint32_t variable) {
  const StringData s = Resolve(m, {0xFFFF, variable});
  const std::uint8_t* p = m.Span(s.address, s.length);
  return {p, p + s.length};
}

inline std::vector<std::uint8_t> FixedBytes(TestMachine& m, std::uint32_t address,
                                            std::uint32_t length) {
  const std::uint8_t* p = m.Span(address, length);
  return {p, p + length};
}

// Reads the LibError system word as the program left it.
inline std::uint16_t LibErrorAfter(TestMachine& m) { return m.SysWord(sys::kLibError); }

inline std::string AsString(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

}  // namespace kx::test
