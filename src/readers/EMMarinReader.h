// The EM-Marin EMSK4600 serial reader: the card's I/O line is wired to the serial line (every
// byte sent comes back as an echo), in the ISO/IEC 7816-3 frame (8E2). The reader is driven by
// the modem control lines and single control bytes; card presence is RLSD. The host runs T=0
// and T=1 itself. An inverse-convention card's bytes are converted both ways and read with odd
// parity, also after the switch to the 115200-baud fast mode; the reader's control bytes are
// never converted.
#pragma once

#include <cstdint>

#include "readers/TransparentReader.h"

namespace kx {

class EMMarinReader : public TransparentReader {
 public:
  static constexpr const char* kName = "EM-Marin EMSK4600";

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
  // Accepted without effect.
  void ArmNextRaw() override {}

  bool fast_mode() const { return fast_mode_ != 0; }

 private:
  void SendToCard(const std::uint8_t* bytes, std::size_t count) override;
  void FinishExchange() override {}

  // Card bytes in chunks, each echo read back and compared.
  void WriteEcho(const std::uint8_t* bytes, std::size_t count);
  void ReadRaw(std::uint8_t* buffer, std::size_t count, std::uint32_t firstMs,
               std::uint32_t interMs) override;
  void ConfigureIso(std::uint32_t baud);
  // A control byte to the reader, as it is; a failed write is ignored.
  void Control(std::uint8_t byte, bool rts, bool dtr);
  void WaitForDsr(bool on);
  bool Identify();
  void Deactivate();
  void Activate();
  void ToggleFastMode();
  void ReadAtr();

  std::int32_t fast_mode_ = 0;
};

}  // namespace kx
