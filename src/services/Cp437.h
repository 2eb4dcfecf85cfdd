// The fixed 8-bit character set in which the console shows its cells: every byte 0..255 has a
// printable glyph (code page 437), so no cell content can ever reach the terminal as a control
// byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kx {

// UTF-8 text of the glyph shown for byte b.
std::string_view Cp437Glyph(std::uint8_t b);

// The byte whose glyph is the code point cp, if any (used for typed characters).
std::optional<std::uint8_t> Cp437Byte(char32_t cp);

}  // namespace kx
