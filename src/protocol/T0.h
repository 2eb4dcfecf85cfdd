// The T=0 protocol object: maps a command APDU onto T=0 exchanges (header, procedure and
// status bytes, GET RESPONSE, ENVELOPE) through the reader's T=0 operations.
#pragma once

#include <array>
#include <cstdint>

#include "protocol/T0T1Protocol.h"

namespace kx {

class T0 : public T0T1Protocol {
 public:
  // At most this many GET RESPONSE rounds for one command: a card that answers 61xx or 6Cxx
  // without end gets swT0Error instead of a hang. Enough for a full 10000-byte buffer in
  // 256-byte pieces.
  static constexpr int kMaxGetResponseRounds = 64;

  explicit T0(const ATRParameters& params) : T0T1Protocol(params, 0) {}

  // Waiting time = WI x 100 ms.
  void ComputeTiming() override;
  void Transmit(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) override;

  std::uint32_t waiting_time() const { return waiting_time_; }

 private:
  std::uint32_t Timeout() const;
  CardChannel& Channel() const;
  // T0ReceiveData into the receive buffer; returns the count (at least 2, else swT0Error).
  std::uint16_t Receive(const std::uint8_t* header);
  // Copies the receive buffer to buffer[offset..]; beyond capacity is swResponseTooLong.
  void CopyOut(std::uint8_t* buffer, std::size_t offset, std::uint16_t count,
               std::uint16_t capacity) const;
  // Collects the response with GET RESPONSE after status sw; collected data bytes are already
  // in buffer. Returns the response length.
  std::uint16_t GetResponse(std::uint8_t cla, std::int32_t le, std::uint16_t sw,
                            std::uint8_t* buffer, std::uint16_t capacity);
  // Sends the whole command in ENVELOPE pieces; returns the final status word.
  std::uint16_t Envelope(const std::uint8_t* command, std::size_t length);
  // Re-sends the header with P3 = xx and returns the answer's length (in buffer).
  std::uint16_t Resend(std::uint8_t* header, std::uint8_t p3, std::uint8_t* buffer,
                       std::uint16_t capacity);

  std::uint32_t waiting_time_ = 0;  // ms
  std::array<std::uint8_t, 260> receive_{};
};

}  // namespace kx
