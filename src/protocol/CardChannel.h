// The low-level card operations a transmission protocol drives. The processor-card reader
// implements them; the protocols (and PPS) reach the card only through this interface, so the
// protocol layer needs nothing from the reader layer. An operation a reader kind does not
// support throws swCardReaderError.
#pragma once

#include <cstdint>

namespace kx {

class CardChannel {
 public:
  virtual ~CardChannel() = default;

  // T=0 command without data and without Le: sends CLA INS P1 P2, receives SW1 SW2.
  virtual void T0SendHeader(const std::uint8_t* header, std::uint8_t* response,
                            std::uint32_t timeoutMs) = 0;
  // T=0 command with data: header CLA INS P1 P2 P3 followed by P3 data bytes; receives SW1 SW2.
  virtual void T0SendData(const std::uint8_t* headerAndData, std::uint8_t* response,
                          std::uint32_t timeoutMs) = 0;
  // T=0 command that expects data: returns the data followed by SW1 SW2 and its length. At
  // most capacity bytes are written; a longer answer throws swResponseTooLong.
  virtual std::uint16_t T0ReceiveData(const std::uint8_t* header, std::uint8_t* response,
                                      std::uint16_t capacity, std::uint32_t timeoutMs) = 0;
  // Sends one T=1 block and receives one. receivedLength is the count received, which may
  // exceed receiveCapacity; at most receiveCapacity bytes are written.
  virtual void ExchangeBlock(const std::uint8_t* block, std::uint16_t length, std::uint8_t* receive,
                             std::uint16_t& receivedLength, std::uint16_t receiveCapacity,
                             std::uint32_t bwtMs, std::uint32_t cwtMs) = 0;
  // Protocol and parameter selection. responseLength is the response capacity on entry and
  // the count received on return.
  virtual void ExchangePps(const std::uint8_t* request, std::uint16_t length,
                           std::uint8_t* response, std::uint16_t& responseLength,
                           std::uint32_t firstByteTimeoutMs, std::uint32_t interByteTimeoutMs) = 0;
  // Discards received bytes until the line has been quiet for quietMs.
  virtual void DrainInput(std::uint32_t quietMs) = 0;
  // Lower bound in ms for every waiting time a protocol hands to the reader (the reader
  // manager's card timeout); 0 when there is none.
  virtual std::uint32_t CardTimeoutMs() const = 0;
};

}  // namespace kx
