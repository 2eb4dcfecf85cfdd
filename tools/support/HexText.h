// Hex text for the tools: "3B 02 14 50" (spaces optional) to bytes and back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kx::tools {

// Bytes of the hex text; null for a malformed text (odd digit count, other characters).
std::optional<std::vector<std::uint8_t>> ParseHex(const std::string& text);
// "3B 02 14 50".
std::string Hex(const std::vector<std::uint8_t>& bytes);
// The text without leading and trailing blanks.
std::string Trim(const std::string& text);

}  // namespace kx::tools
