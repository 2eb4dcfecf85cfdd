/*
 * Computes reflected CRCs one byte at a time from tables that are built at compile time by the
 * bitwise rule, so each byte costs one lookup instead of eight shift steps. Passing an earlier
 * result as crc continues a checksum over input that arrives in chunks. A length of zero returns
 * crc unchanged.
 */
#include "crypto/Crc.h"

#include <array>

namespace kx {
namespace {

// Byte tables of the bitwise rule: for each byte, crc ^= byte, then eight times
// crc := (crc >> 1) ^ (crc odd ? polynomial : 0).
template <class T, T kPolynomial>
constexpr std::array<T, 256> MakeTable() {
  std::array<T, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    T value = static_cast<T>(i);
    for (int bit = 0; bit < 8; ++bit) {
      value = static_cast<T>((value >> 1) ^ ((value & 1) ? kPolynomial : 0));
    }
    table[i] = value;
  }
  return table;
}

constexpr auto kCrc16Table = MakeTable<std::uint16_t, 0xCA00>();
constexpr auto kCrc16BTable = MakeTable<std::uint16_t, 0x8408>();
constexpr auto kCrc32Table = MakeTable<std::uint32_t, 0xA3000000u>();

}  // namespace

std::uint16_t Crc16(const std::uint8_t* data, std::size_t length, std::uint16_t crc) {
  for (std::size_t i = 0; i < length; ++i) {
    // The low byte of crc XOR data picks the table entry, and the remaining high byte shifts down
    // into place.
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrc16Table[(crc ^ data[i]) & 0xff]);
  }
  return crc;
}

std::uint16_t Crc16B(const std::uint8_t* data, std::size_t length, std::uint16_t crc) {
  for (std::size_t i = 0; i < length; ++i) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrc16BTable[(crc ^ data[i]) & 0xff]);
  }
  return crc;
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t length, std::uint32_t crc) {
  for (std::size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kCrc32Table[(crc ^ data[i]) & 0xff];
  return crc;
}

}  // namespace kx
