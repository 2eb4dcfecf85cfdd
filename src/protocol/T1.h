// The T=1 protocol object.
#pragma once

#include <cstdint>

#include "protocol/T0T1Protocol.h"

namespace kx {

class T1 : public T0T1Protocol {
 public:
  explicit T1(const ATRParameters& params) : T0T1Protocol(params, 1) {}

  // With baud rate b: BWT in etu = b x 2^BWI / 10 + 11; BWT = ceil(BWT etu x 1000 / b) ms;
  // CWT = ceil((2^CWI + 11) x 1000 / 9600) ms.
  void ComputeTiming() override;
  void Transmit(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) override;

  std::uint32_t bwt() const { return bwt_; }
  std::uint32_t cwt() const { return cwt_; }
  std::uint32_t bwt_etu() const { return bwt_etu_; }

 private:
  std::uint32_t bwt_ = 0;      // ms
  std::uint32_t cwt_ = 0;      // ms
  std::uint32_t bwt_etu_ = 0;  // etu
};

}  // namespace kx
