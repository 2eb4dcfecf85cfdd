// The T=0 character protocol run by the host for the transparent serial readers: the command
// header, procedure bytes (60 null byte, INS or INS XOR 01 for all remaining bytes, their
// complements for one byte), then SW1 SW2. The reader supplies the three steps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

class T0Link {
 public:
  // Sends bytes to the card (and begins the exchange on the first call).
  virtual void SendToCard(const std::uint8_t* bytes, std::size_t count) = 0;
  // Receives count bytes from the card with timeoutMs for the first and each later byte.
  virtual void ReceiveFromCard(std::uint8_t* bytes, std::size_t count, std::uint32_t timeoutMs) = 0;
  // Ends the exchange; also called before a protocol error is thrown.
  virtual void FinishExchange() = 0;

 protected:
  ~T0Link() = default;
};

// Any number of null bytes (60) is accepted: each is the card asking for more time. Other
// bytes that do not end the exchange (repeated INS) are bounded.
void HostT0SendHeader(T0Link& link, const std::uint8_t* header, std::uint8_t* response,
                      std::uint32_t timeoutMs);
void HostT0SendData(T0Link& link, const std::uint8_t* headerAndData, std::uint8_t* response,
                    std::uint32_t timeoutMs);
// P3 = 0 receives 256 data bytes. A response that would not fit capacity throws
// swResponseTooLong.
std::uint16_t HostT0ReceiveData(T0Link& link, const std::uint8_t* header, std::uint8_t* response,
                                std::uint16_t capacity, std::uint32_t timeoutMs);

}  // namespace kx
