// The two reflected checksums sent to the card (most significant byte first): a 16-bit CRC
// with the reflected polynomial 0xCA00 and a 32-bit CRC with 0xA3000000, both bitwise LSB
// first, no final XOR; and the 16-bit CRC of ISO/IEC 14443 type B and X.25 (reflected
// polynomial 0x8408) under the same rule. Each takes the running value to continue from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

std::uint16_t Crc16(const std::uint8_t* data, std::size_t length, std::uint16_t crc = 0);
std::uint16_t Crc16B(const std::uint8_t* data, std::size_t length, std::uint16_t crc);
std::uint32_t Crc32(const std::uint8_t* data, std::size_t length, std::uint32_t crc = 0);

}  // namespace kx
