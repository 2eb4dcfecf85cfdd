// A command APDU classified by its ISO/IEC 7816-4 case and length form, and the conversion of
// a short command to the extended length form. Pointers refer into the parsed buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

struct CommandApdu {
  const std::uint8_t* Command = nullptr;  // CLA INS P1 P2 ...
  std::size_t Length = 0;                 // bytes of the whole command
  std::uint8_t Case = 1;                  // ISO case 1 to 4
  std::uint8_t Extended = 0;              // 1 for the extended length form
  std::uint32_t Lc = 0;                   // command data bytes, 0 when there are none
  const std::uint8_t* Data = nullptr;     // first data byte, null when Lc is 0
  std::int32_t Le = -1;                   // Le as written (00 stays 0), -1 when absent

  bool HasLe() const { return Le >= 0; }
};

// Classifies length bytes of command. Shorter than 4 bytes throws swCommandTooShort; length
// bytes that disagree with the command length throw swLcLeError.
CommandApdu ParseCommandApdu(const std::uint8_t* command, std::size_t length);

// Rewrites a short command in place in the extended form: a command with data gets 00 00
// inserted after P2 (Lc field 00 00 Lc), one without data gets one 00 (Le field 00 00 Le), and
// an Le after data becomes 00 Le. An extended command is left alone. The result must fit
// capacity, else swCommandTooLong. Returns the new length.
std::size_t ConvertToExtended(std::uint8_t* command, std::size_t length, std::size_t capacity);

// Writes the command CLA INS P1 P2 [Lc data] [Le] into out: Lc and data when there are data,
// Le when le is not -1 (1..65536; 256 and 65536 are written as zeros, 0 as 00). Both length
// fields take the short form when data and Le both fit it (at most 255 data bytes, Le at most
// 256), else both the extended one. Data above 65535 bytes or a command beyond capacity throw
// swCommandTooLong; an Le outside -1..65536 throws swLcLeError. Returns the command length.
std::size_t BuildCommandApdu(const std::uint8_t header[4], const std::uint8_t* data,
                             std::size_t dataLength, std::int32_t le, std::uint8_t* out,
                             std::size_t capacity);

}  // namespace kx
