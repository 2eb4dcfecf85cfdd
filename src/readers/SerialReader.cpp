/*
 * Helpers shared by the serial reader drivers: writes that fail as swNoCardReader, T=1 wait times
 * taken from the current protocol, and decoding of hex digit pairs with a running XOR check.
 */
#include "readers/SerialReader.h"

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "protocol/T1.h"

namespace kx {

namespace {

int HexDigit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void SerialReader::WriteAll(const std::uint8_t* bytes, std::size_t count) {
  if (line_.Write(bytes, count) != kSerialOk) throw CommsException(swNoCardReader);
}

std::uint32_t SerialReader::BlockWaitMs() const {
  const T0T1Protocol* p = protocol();
  // Returns 0 before the first reset and under T=0; the cast holds only while IsT1 marks a T1
  // object.
  return p != nullptr && p->IsT1 ? static_cast<const T1*>(p)->bwt() : 0;
}

std::uint32_t SerialReader::CharacterWaitMs() const {
  const T0T1Protocol* p = protocol();
  return p != nullptr && p->IsT1 ? static_cast<const T1*>(p)->cwt() : 0;
}

// For example, "3F" gives 0x3F, which is folded into check_. An invalid digit leaves both byte and
// check_ unchanged.
bool HexFrameCodec::Take(const std::uint8_t* pair, std::uint8_t& byte) {
  const int high = HexDigit(pair[0]);
  const int low = HexDigit(pair[1]);
  if (high < 0 || low < 0) return false;
  byte = static_cast<std::uint8_t>(high << 4 | low);
  check_ ^= byte;
  return true;
}

}  // namespace kx
