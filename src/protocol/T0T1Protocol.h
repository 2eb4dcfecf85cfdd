// The transmission protocol object a reader holds from one reset to the next: the ATR's
// parameters plus the reader that carries the exchanges.
#pragma once

#include <cstdint>

#include "protocol/Atr.h"
#include "protocol/CardChannel.h"

namespace kx {

class T0T1Protocol : public ATRParameters {
 public:
  T0T1Protocol(const ATRParameters& params, std::uint8_t isT1) : ATRParameters(params) {
    IsT1 = isT1;
  }
  virtual ~T0T1Protocol() = default;
  T0T1Protocol(const T0T1Protocol&) = delete;
  T0T1Protocol& operator=(const T0T1Protocol&) = delete;

  // Derives the waiting times from the parameters; called at creation and after a speed
  // change.
  virtual void ComputeTiming() = 0;
  // Sends the command APDU in buffer and returns the response (data, SW1, SW2) in the same
  // buffer; length is the command length on entry and the response length on return.
  virtual void Transmit(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) = 0;

  // The reader that carries the exchanges; set by the reader after each reset or PPS.
  CardChannel* reader = nullptr;
  // 0 for T0, 1 for T1.
  std::uint8_t IsT1 = 0;
};

}  // namespace kx
