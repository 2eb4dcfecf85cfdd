// What the two transparent serial readers (Chipi, EM-Marin) share: the host runs T=0 through
// the reader's three steps (HostT0.h), and T=1 blocks and PPS answers are read from the card as
// raw bytes with the reader's own raw read.
#pragma once

#include <cstdint>

#include "readers/HostT0.h"
#include "readers/SerialReader.h"

namespace kx {

class TransparentReader : public SerialReader, protected T0Link {
 public:
  using SerialReader::SerialReader;

  void T0SendHeader(const std::uint8_t* header, std::uint8_t* response,
                    std::uint32_t timeoutMs) override;
  void T0SendData(const std::uint8_t* headerAndData, std::uint8_t* response,
                  std::uint32_t timeoutMs) override;
  std::uint16_t T0ReceiveData(const std::uint8_t* header, std::uint8_t* response,
                              std::uint16_t capacity, std::uint32_t timeoutMs) override;

 protected:
  // Reads count card bytes (times raised to at least 250 ms); a failure throws swCardTimedOut.
  virtual void ReadRaw(std::uint8_t* buffer, std::size_t count, std::uint32_t firstMs,
                       std::uint32_t interMs) = 0;
  void ReceiveFromCard(std::uint8_t* bytes, std::size_t count, std::uint32_t timeoutMs) override;
  // The card's block after one was sent: NAD PCB LEN within bwtMs, then INF and LRC. The count
  // received may exceed capacity; at most capacity bytes are stored. Traced.
  void ReceiveBlock(std::uint8_t* receive, std::uint16_t& receivedLength, std::uint16_t capacity,
                    std::uint32_t bwtMs, std::uint32_t cwtMs);
  // The card's PPS answer: 3 bytes, a fourth when PPS0 announces PPS1.
  void ReceivePps(std::uint8_t* response, std::uint16_t& responseLength, std::uint32_t firstMs,
                  std::uint32_t interMs);
};

}  // namespace kx
