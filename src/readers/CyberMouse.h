// The CyberMouse serial reader: runs T=0 itself (no T=1), reports card insertion and removal
// by unsolicited frames, and talks in frames of a raw 02, hexadecimal pairs of the address 01,
// the command or status word, the length (FF and two bytes above 254), the data and the XOR
// check, then a raw 03. Starts at 9600 baud and moves to 28800 after its start-up message.
#pragma once

#include <cstdint>
#include <span>

#include "readers/SerialReader.h"

namespace kx {

class CyberMouse : public SerialReader {
 public:
  // Data bytes a reply frame carries at most.
  static constexpr std::size_t kMaxReplyData = 512;

  using SerialReader::SerialReader;

  void OpenReader() override;
  void PowerDown() override;
  // Applies the insertion and removal frames waiting on the line, for at most a second.
  void CheckCard() override;
  void ColdReset() override;
  void Transmit(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) override;
  void T0SendHeader(const std::uint8_t* header, std::uint8_t* response,
                    std::uint32_t timeoutMs) override;
  void T0SendData(const std::uint8_t* headerAndData, std::uint8_t* response,
                  std::uint32_t timeoutMs) override;
  std::uint16_t T0ReceiveData(const std::uint8_t* header, std::uint8_t* response,
                              std::uint16_t capacity, std::uint32_t timeoutMs) override;

 private:
  struct Reply {
    std::uint16_t status = 0;
    std::size_t length = 0;  // data bytes announced (at most kMaxReplyData)
  };
  void SendFrame(std::uint8_t command, std::span<const std::uint8_t> data);
  // Receives the next frame that is not a card event (events are applied; a removal during an
  // exchange throws swCardPulled; events still coming when firstMs has passed since the wait
  // began throw swCardReaderError). In event mode the start byte was already read and the frame
  // must be an event. Data beyond capacity is read and dropped; the announced length is
  // returned, and one above kMaxReplyData throws swResponseTooLong before any data is read.
  Reply ReceiveFrame(std::uint8_t* data, std::size_t capacity, std::uint32_t firstMs,
                     std::uint32_t interMs, bool eventMode);
  // ReceiveFrame, then the status word as success or a thrown status word. Returns the length
  // announced, which may exceed capacity: each command checks it against its own rule.
  std::size_t ReceiveReply(std::uint8_t* data, std::size_t capacity, std::uint32_t firstMs,
                           std::uint32_t interMs);
  void ReadChars(std::uint8_t* chars, std::size_t count, std::uint32_t firstMs,
                 std::uint32_t interMs);
  std::uint8_t Decode(const std::uint8_t* pair);
  void PowerOff();

  HexFrameCodec codec_;
  std::uint8_t exchange_running_ = 0;
};

}  // namespace kx
