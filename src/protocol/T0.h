// The T=0 protocol object.
#pragma once

#include <cstdint>

#include "protocol/T0T1Protocol.h"

namespace kx {

class T0 : public T0T1Protocol {
 public:
  explicit T0(const ATRParameters& params) : T0T1Protocol(params, 0) {}

  // Waiting time = WI x 100 ms.
  void ComputeTiming() override;
  void Transmit(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) override;

  std::uint32_t waiting_time() const { return waiting_time_; }

 private:
  std::uint32_t waiting_time_ = 0;  // ms
};

}  // namespace kx
