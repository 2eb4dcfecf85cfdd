// The GemCore serial reader: runs T=0 and T=1 itself and talks to the host in frames of
// hexadecimal character pairs: 60, LEN (1..255), the body, the XOR check, then a raw 03. Reply
// bodies begin with a status byte.
#pragma once

#include <cstdint>
#include <span>

#include "readers/SerialReader.h"

namespace kx {

class GemCore : public SerialReader {
 public:
  // Body bytes a frame carries at most.
  static constexpr std::size_t kMaxBody = 255;

  using SerialReader::SerialReader;

  // Configures the line (9600 8N1, DTR on) and takes the reader's identification as its name.
  void OpenReader() override;
  // Powers the card down when it was reset; reader errors are dropped.
  void PowerDown() override;
  void CheckCard() override;
  // Power-up (the ATR), card status (protocol), evaluation; state 2.
  void ColdReset() override;
  // T=1 cards: the whole APDU in one exchange command; T=0 cards through the protocol object.
  void Transmit(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) override;
  void T0SendHeader(const std::uint8_t* header, std::uint8_t* response,
                    std::uint32_t timeoutMs) override;
  void T0SendData(const std::uint8_t* headerAndData, std::uint8_t* response,
                  std::uint32_t timeoutMs) override;
  std::uint16_t T0ReceiveData(const std::uint8_t* header, std::uint8_t* response,
                              std::uint16_t capacity, std::uint32_t timeoutMs) override;

 private:
  // Sends one frame with the command bytes; more than 255 throws swCommandTooLong.
  void SendFrame(std::span<const std::uint8_t> body);
  void SendFrame(std::uint8_t command, std::span<const std::uint8_t> rest);
  // Receives one frame into data (at most capacity bytes stored; the rest of a longer reply
  // is read and dropped so the line stays in step) and returns its data length.
  std::size_t ReceiveFrame(std::uint8_t& status, std::uint8_t* data, std::size_t capacity,
                           std::uint32_t firstMs, std::uint32_t interMs);
  // ReceiveFrame, then the status byte as success or a thrown status word. Returns the reply's
  // length, which may exceed capacity: each command checks it against its own rule.
  std::size_t ReceiveReply(std::uint8_t* data, std::size_t capacity, std::uint32_t firstMs,
                           std::uint32_t interMs);
  std::uint8_t ReadHexByte(std::uint32_t ms);
  void ThrowStatus(std::uint8_t status);
  std::uint8_t CardStatus();

  HexFrameCodec codec_;
};

}  // namespace kx
