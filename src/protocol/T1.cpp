#include "protocol/T1.h"

#include "base/Codes.h"
#include "base/Exceptions.h"

namespace kx {

namespace {

std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

std::uint32_t Clamp32(std::uint64_t v) {
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

}  // namespace

void T1::ComputeTiming() {
  // BWI and CWI are nibbles from the card; 64-bit arithmetic keeps b x 2^15 from wrapping.
  const std::uint64_t b = baudRate == 0 ? 9600 : baudRate;
  const std::uint64_t etu = b * (std::uint64_t{1} << (BWI & 0x0F)) / 10 + 11;
  bwt_etu_ = Clamp32(etu);
  bwt_ = Clamp32(CeilDiv(etu * 1000, b));
  cwt_ = Clamp32(CeilDiv(((std::uint64_t{1} << (CWI & 0x0F)) + 11) * 1000, 9600));
}

void T1::Transmit(std::uint8_t*, std::uint16_t&, std::uint16_t) {
  // The block-level T=1 exchange is not built yet: no reader can carry it.
  throw CommsException(swCardReaderError);
}

}  // namespace kx
