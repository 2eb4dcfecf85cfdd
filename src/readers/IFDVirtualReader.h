// The simulated reader without its link: ports 201..204 are contact readers, 251..254
// contactless (RF) ones. All protocol work happens here, on the terminal side: the T=0
// character exchanges, T=1 blocks and PPS go through ExchangeRaw; an RF reader's commands go
// through its ContactlessLink and ExchangeRfFrame. The derived class provides the link.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "protocol/ContactlessLink.h"
#include "readers/ProcessorCardReader.h"

namespace kx {

class IFDVirtualReader : public ProcessorCardReader, public RfFrameChannel {
 public:
  // Ports 1..4, 201..204 and 251..254; any other throws swInvalidComPort. Ports above 250 get
  // a contactless link.
  explicit IFDVirtualReader(std::int32_t port);

  bool IsPhysicalReader() override { return false; }
  void OpenReader() override {}
  void PowerDown() override {}
  // Contact: a cold reset. RF: S(DESELECT) and a new activation.
  void WarmReset() override;
  // RF: the next raw exchange is an activation frame; contact: swCardReaderError.
  void MarkActivationFrame() override;
  // Contact: the protocol object's Transmit; RF: the contactless link's block protocol.
  void Transmit(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) override;
  void T0SendHeader(const std::uint8_t* header, std::uint8_t* response,
                    std::uint32_t timeoutMs) override;
  void T0SendData(const std::uint8_t* headerAndData, std::uint8_t* response,
                  std::uint32_t timeoutMs) override;
  std::uint16_t T0ReceiveData(const std::uint8_t* header, std::uint8_t* response,
                              std::uint16_t capacity, std::uint32_t timeoutMs) override;
  void ExchangeBlock(const std::uint8_t* block, std::uint16_t length, std::uint8_t* receive,
                     std::uint16_t& receivedLength, std::uint16_t receiveCapacity,
                     std::uint32_t bwtMs, std::uint32_t cwtMs) override;
  void ExchangePps(const std::uint8_t* request, std::uint16_t length, std::uint8_t* response,
                   std::uint16_t& responseLength, std::uint32_t firstByteTimeoutMs,
                   std::uint32_t interByteTimeoutMs) override;
  // RF: the historical bytes of the card's ATS.
  std::span<const std::uint8_t> ResetHistoricalBytes() const override;
  // The contactless link reports that the card answered the wake-up request.
  void MarkCardReset() override { set_state(kCardReset); }

  bool is_rf() const { return contactless_ != nullptr; }
  ContactlessLink* contactless_link() const { return contactless_.get(); }

 private:
  // One raw exchange whose answer must fit the receive buffer.
  std::uint16_t Raw(const std::uint8_t* bytes, std::uint16_t length, std::uint8_t* receive,
                    std::uint16_t capacity, std::uint32_t timeoutMs);

  std::unique_ptr<ContactlessLink> contactless_;
};

}  // namespace kx
