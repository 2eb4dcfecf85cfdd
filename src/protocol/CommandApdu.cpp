/*
 * Classifies a command APDU's length fields into the ISO/IEC 7816-4 cases, rewrites a short
 * command in place in the extended form, and builds a command from header, data and Le.
 * ConvertToExtended parses first, so a malformed command throws before any byte moves.
 */
#include "protocol/CommandApdu.h"

#include <cstring>

#include "base/Codes.h"
#include "base/Exceptions.h"

namespace kx {

namespace {

[[noreturn]] void LcLeError() { throw CommsException(swLcLeError); }

}  // namespace

CommandApdu ParseCommandApdu(const std::uint8_t* b, std::size_t n) {
  if (n < 4) throw CommsException(swCommandTooShort);
  CommandApdu apdu;
  apdu.Command = b;
  apdu.Length = n;
  if (n == 4) return apdu;  // case 1
  if (n == 5) {             // case 2 short
    apdu.Case = 2;
    apdu.Le = b[4];
    return apdu;
  }
  // A non-zero fifth byte is a short Lc; a zero fifth byte in a command longer than five bytes
  // starts the extended form. Example: 00 A4 04 00 02 3F 00 has Lc 2 and n 7 = Lc + 5, so it is
  // case 3.
  if (b[4] != 0) {
    apdu.Lc = b[4];
    apdu.Data = b + 5;
    if (n == apdu.Lc + 5) {
      apdu.Case = 3;
    } else if (n == apdu.Lc + 6) {
      apdu.Case = 4;
      apdu.Le = b[n - 1];
    } else {
      LcLeError();
    }
    return apdu;
  }
  // A zero byte followed by only one more byte (n of 6) fits neither extended form, hence
  // swLcLeError below.
  apdu.Extended = 1;
  if (n < 7) LcLeError();
  if (n == 7) {
    apdu.Case = 2;
    apdu.Le = b[5] << 8 | b[6];
    return apdu;
  }
  apdu.Lc = static_cast<std::uint32_t>(b[5] << 8 | b[6]);
  if (apdu.Lc == 0) LcLeError();
  apdu.Data = b + 7;
  if (n == apdu.Lc + 7) {
    apdu.Case = 3;
  } else if (n == apdu.Lc + 9) {
    apdu.Case = 4;
    apdu.Le = b[n - 2] << 8 | b[n - 1];
  } else {
    LcLeError();
  }
  return apdu;
}

std::size_t ConvertToExtended(std::uint8_t* command, std::size_t length, std::size_t capacity) {
  const CommandApdu apdu = ParseCommandApdu(command, length);
  if (apdu.Extended || apdu.Case == 1) return length;
  // Lc grows from one byte to 00 00 Lc, two more; an Le after data grows from one byte to two, one
  // more; a lone Le grows from one to three. That gives 3 inserted bytes for case 4, and 2 each
  // for cases 3 and 2.
  const std::size_t inserted = (apdu.Lc > 0 ? 2 : 1) + (apdu.HasLe() ? 1 : 0);
  if (length + inserted > capacity) throw CommsException(swCommandTooLong);
  if (apdu.Lc > 0) {
    // CLA INS P1 P2 Lc data [Le] -> CLA INS P1 P2 00 00 Lc data [00 Le]
    if (apdu.Case == 4) {
      command[length + 2] = command[length - 1];
      command[length + 1] = 0;
    }
    std::memmove(command + 6, command + 4, 1 + apdu.Lc);
    command[4] = 0;
    command[5] = 0;
  } else {
    // CLA INS P1 P2 Le -> CLA INS P1 P2 00 00 Le
    command[6] = command[4];
    command[4] = 0;
    command[5] = 0;
  }
  return length + inserted;
}

std::size_t BuildCommandApdu(const std::uint8_t header[4], const std::uint8_t* data,
                             std::size_t dataLength, std::int32_t le, std::uint8_t* out,
                             std::size_t capacity) {
  if (le < -1 || le > 65536) throw CommsException(swLcLeError);
  if (dataLength > 65535) throw CommsException(swCommandTooLong);
  const bool hasLe = le != -1;
  // One field that needs the extended form forces both fields into it. Example: 300 data bytes
  // with le 20 give 00 01 2C, the data, then 00 14. Le 65536 without data gives 00 00 00.
  const bool extended = dataLength > 255 || le > 256;
  const std::size_t lcBytes = dataLength == 0 ? 0 : extended ? 3 : 1;
  const std::size_t leBytes = !hasLe ? 0 : !extended ? 1 : dataLength > 0 ? 2 : 3;
  const std::size_t length = 4 + lcBytes + dataLength + leBytes;
  if (length > capacity) throw CommsException(swCommandTooLong);
  std::uint8_t* p = out;
  std::memcpy(p, header, 4);
  p += 4;
  if (dataLength > 0) {
    if (extended) {
      *p++ = 0;
      *p++ = static_cast<std::uint8_t>(dataLength >> 8);
    }
    *p++ = static_cast<std::uint8_t>(dataLength);
    std::memmove(p, data, dataLength);
    p += dataLength;
  }
  if (hasLe) {
    if (extended) {
      if (dataLength == 0) *p++ = 0;
      *p++ = static_cast<std::uint8_t>(le >> 8);
    }
    *p++ = static_cast<std::uint8_t>(le);
  }
  return length;
}

}  // namespace kx
