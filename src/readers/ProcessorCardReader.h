// The reader of processor (ISO 7816) cards: the ATR of the last reset, the transmission
// protocol chosen from it, and the low-level exchanges the protocols drive. Operations a
// reader kind does not support throw swCardReaderError.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "protocol/Atr.h"
#include "protocol/CardChannel.h"
#include "protocol/T0T1Protocol.h"
#include "readers/CardReader.h"

namespace kx {

// State that a higher layer keeps per reader (the command encryptor): created by that layer on
// first use and destroyed with the reader.
class ReaderAttachment {
 public:
  virtual ~ReaderAttachment() = default;
};

class ProcessorCardReader : public virtual CardReader, public CardChannel {
 public:
  ProcessorCardReader() = default;
  // Releases the protocol object; does not power the card down (the manager calls PowerDown
  // first).
  ~ProcessorCardReader() override;

  // Powers the card up (or reconnects it), reads the ATR, creates the protocol object and sets
  // state 2.
  virtual void ColdReset() = 0;
  virtual void WarmReset() { ColdReset(); }
  // Marks the next raw exchange as an activation frame (simulated RF reader).
  virtual void MarkActivationFrame();
  // Sends the command APDU in buffer and replaces it with the response (data, SW1, SW2);
  // length is the command length on entry and the response length on return; at most
  // capacity bytes are written.
  virtual void Transmit(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) = 0;
  // T=0 command without data and without Le: sends CLA INS P1 P2, receives SW1 SW2.
  void T0SendHeader(const std::uint8_t* header, std::uint8_t* response,
                    std::uint32_t timeoutMs) override;
  // T=0 command with data: header CLA INS P1 P2 P3 followed by P3 data bytes.
  void T0SendData(const std::uint8_t* headerAndData, std::uint8_t* response,
                  std::uint32_t timeoutMs) override;
  // T=0 command that expects data: returns the data followed by SW1 SW2 and its length. At
  // most capacity bytes are written.
  std::uint16_t T0ReceiveData(const std::uint8_t* header, std::uint8_t* response,
                              std::uint16_t capacity, std::uint32_t timeoutMs) override;
  // Sends one T=1 block and receives one. receivedLength is the count received, which may
  // exceed receiveCapacity; at most receiveCapacity bytes are written.
  void ExchangeBlock(const std::uint8_t* block, std::uint16_t length, std::uint8_t* receive,
                     std::uint16_t& receivedLength, std::uint16_t receiveCapacity,
                     std::uint32_t bwtMs, std::uint32_t cwtMs) override;
  // Sends bytes as they are and receives the expected count (receiveLength in), returning the
  // count received (receiveLength out).
  virtual void ExchangeRaw(const std::uint8_t* bytes, std::uint16_t length, std::uint8_t* receive,
                           std::uint16_t& receiveLength, std::uint32_t firstByteTimeoutMs,
                           std::uint32_t interByteTimeoutMs);
  // Protocol and parameter selection. responseLength is the response capacity on entry and
  // the count received on return.
  void ExchangePps(const std::uint8_t* request, std::uint16_t length, std::uint8_t* response,
                   std::uint16_t& responseLength, std::uint32_t firstByteTimeoutMs,
                   std::uint32_t interByteTimeoutMs) override;
  // One-shot option for the next raw exchange.
  virtual void ArmNextRaw();
  // Discards received bytes until the line has been quiet for quietMs; nothing in the base.
  void DrainInput(std::uint32_t quietMs) override;
  // Contactless frame exchange (simulated RF reader).
  virtual void ExchangeRfFrame(const std::uint8_t* frame, std::uint16_t length,
                               std::uint8_t* receive, std::uint16_t& receiveLength,
                               bool activation);

  // The ATR of the last reset.
  std::span<const std::uint8_t> atr() const { return std::span(atr_).first(atr_length_); }
  // The historical bytes of the card's answer to the last reset: those of the ATR here (a
  // PC/SC reader's ATR of a contactless card carries the card's); a reader that activates a
  // contactless card itself answers those of the card's answer to select.
  virtual std::span<const std::uint8_t> ResetHistoricalBytes() const {
    return HistoricalBytes(atr());
  }
  // Stores a new ATR; one longer than an ATR can be throws swBadATR and clears the old one.
  void SetAtr(std::span<const std::uint8_t> atr);
  // Evaluates the stored ATR (tracing it under the reader's port), replaces the protocol
  // object and points it at this reader.
  void EvaluateResetAtr(int requested, bool checkTck);

  T0T1Protocol* protocol() const { return protocol_.get(); }
  std::unique_ptr<T0T1Protocol>& protocol_slot() { return protocol_; }

  // The reader manager's card timeout (0 without a manager).
  std::uint32_t CardTimeoutMs() const override;

  // The command encryptor of this reader, created by the card layer on first use.
  std::unique_ptr<ReaderAttachment>& encryptor_slot() { return encryptor_; }

  // Sends the bytes to TraceHook under this reader's port.
  void Trace(const std::uint8_t* bytes, std::size_t length, std::int32_t kind) const;

  // Rewrites 9000/61xx against the requested Le; 1 after construction.
  std::uint8_t CheckResponseLength = 1;
  // One-shot: the next raw exchange is an activation frame.
  std::uint8_t activation_flag = 0;
  // The card of the last reset uses the inverse convention.
  std::uint8_t inverse_convention = 0;

 private:
  std::array<std::uint8_t, kMaxAtrLength> atr_{};
  std::uint16_t atr_length_ = 0;
  std::unique_ptr<T0T1Protocol> protocol_;
  std::unique_ptr<ReaderAttachment> encryptor_;
};

}  // namespace kx
