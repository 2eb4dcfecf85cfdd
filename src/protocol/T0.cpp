#include "protocol/T0.h"

#include "base/Codes.h"
#include "base/Exceptions.h"

namespace kx {

void T0::ComputeTiming() { waiting_time_ = static_cast<std::uint32_t>(WI) * 100; }

void T0::Transmit(std::uint8_t*, std::uint16_t&, std::uint16_t) {
  // The character-level T=0 exchange is not built yet: no reader can carry it.
  throw CommsException(swCardReaderError);
}

}  // namespace kx
