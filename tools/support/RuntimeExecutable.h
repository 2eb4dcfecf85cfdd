// Telling a runtime executable (kxrun, bare or with a program bound) from any other file, and
// finding where its own bytes end.
#pragma once

#include <cstdint>
#include <span>

namespace kx::tools {

// The runtime's own bytes without any program bound to it. The file must be a 64-bit
// little-endian ELF executable carrying the runtime's marker section; what follows the ELF
// image must be nothing or exactly one bundle with a valid trailer. Throws ToolError with the
// reason (without the file name) otherwise.
std::span<const std::uint8_t> BareRuntime(std::span<const std::uint8_t> file);

}  // namespace kx::tools
