// The Chipi serial reader: a small byte command set (escape 00, acknowledgement 06), transparent
// exchanges in which the host runs T=0 and T=1 itself, and unsolicited card events (0F removed,
// 23 31 inserted, 23 30 no card). The line runs at 19200 baud with CTS flow control; the card's
// speed is set in the reader.
//
// Inside a transparent exchange the byte 00 would end the exchange, so a data byte 00 is sent
// as the pair 00 FF; a 00 followed by any other byte ends the exchange and that byte begins the
// next command.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "readers/TransparentReader.h"

namespace kx {

class Chipi : public TransparentReader {
 public:
  // The pair that stands for a data byte 00 inside a transparent exchange.
  static constexpr std::uint8_t kDataZeroMark = 0xFF;

  using TransparentReader::TransparentReader;

  void OpenReader() override;
  void PowerDown() override;
  void CheckCard() override;
  void ColdReset() override;
  void Transmit(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) override;
  void ExchangeBlock(const std::uint8_t* block, std::uint16_t length, std::uint8_t* receive,
                     std::uint16_t& receivedLength, std::uint16_t receiveCapacity,
                     std::uint32_t bwtMs, std::uint32_t cwtMs) override;
  void ExchangeRaw(const std::uint8_t* bytes, std::uint16_t length, std::uint8_t* receive,
                   std::uint16_t& receiveLength, std::uint32_t firstByteTimeoutMs,
                   std::uint32_t interByteTimeoutMs) override;
  void ExchangePps(const std::uint8_t* request, std::uint16_t length, std::uint8_t* response,
                   std::uint16_t& responseLength, std::uint32_t firstByteTimeoutMs,
                   std::uint32_t interByteTimeoutMs) override;
  void ArmNextRaw() override { armed_ = 1; }
  // Drops bytes until none arrives within quietMs; a line that never goes quiet throws
  // swCardReaderError after kMaxSkippedBytes.
  void DrainInput(std::uint32_t quietMs) override;

  bool external() const { return external_ != 0; }

 private:
  using Config = std::array<std::uint8_t, 11>;

  // T0Link: each send opens a transparent exchange, a closing 00 ends it.
  void SendToCard(const std::uint8_t* bytes, std::size_t count) override;
  void FinishExchange() override;

  void Write(std::initializer_list<std::uint8_t> bytes);
  // Writes card bytes inside a transparent exchange, a 00 as 00 FF.
  void WriteTransparent(const std::uint8_t* bytes, std::size_t count);
  std::uint8_t ReadReplyByte(std::uint32_t ms);
  // Reads until x: removal and status bytes are applied on the way (a removal throws); events
  // still coming when ms has passed since the wait began throw swCardReaderError.
  void WaitFor(std::uint8_t x, std::uint32_t ms);
  void WaitAck() { WaitFor(0x06, 1000); }
  void WaitAckLenient();
  void ApplyStatus(std::uint8_t status);
  void ApplyRemoval();
  void Load(std::span<const std::uint8_t> bytes);
  void SetBaud(std::uint32_t baud);
  Config ReadConfig();
  void WriteConfig(const Config& config);
  void SetCardWait(std::uint16_t value);
  void ApplyProtocol();
  void SignalState(std::uint8_t code);
  void ReadRaw(std::uint8_t* buffer, std::size_t count, std::uint32_t firstMs,
               std::uint32_t interMs) override;
  // State check, trace, 41 (or the armed 61 ... 01) and the acknowledgement.
  void BeginTransparent(bool allowArmed);

  std::uint8_t external_ = 0;
  std::uint8_t armed_ = 0;
};

// The reader's speed byte for a card speed: (256 - floor((b/2 + 921600) / b)) mod 256.
std::uint8_t ChipiSpeedByte(std::uint32_t baud);

}  // namespace kx
