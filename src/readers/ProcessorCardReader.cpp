/*
 * Default behaviour shared by the processor card readers. Any exchange a reader does not override
 * throws swCardReaderError, and DrainInput does nothing. The class also stores the card's ATR,
 * evaluates it into the protocol object, reads the card timeout from the owning manager, and
 * traces bytes under the reader's port.
 */
#include "readers/ProcessorCardReader.h"

#include <algorithm>

#include "protocol/Codes.h"
#include "protocol/Exceptions.h"
#include "readers/CardReaderManager.h"
#include "readers/Trace.h"

namespace kx {

namespace {

// Every unsupported default ends here, so a caller sees one status word whichever exchange the
// reader lacks.
[[noreturn]] void Unsupported() { throw CommsException(swCardReaderError); }

}  // namespace

ProcessorCardReader::~ProcessorCardReader() = default;

void ProcessorCardReader::MarkActivationFrame() { Unsupported(); }

void ProcessorCardReader::T0SendHeader(const std::uint8_t*, std::uint8_t*, std::uint32_t) {
  Unsupported();
}

void ProcessorCardReader::T0SendData(const std::uint8_t*, std::uint8_t*, std::uint32_t) {
  Unsupported();
}

std::uint16_t ProcessorCardReader::T0ReceiveData(const std::uint8_t*, std::uint8_t*, std::uint16_t,
                                                 std::uint32_t) {
  Unsupported();
}

void ProcessorCardReader::ExchangeBlock(const std::uint8_t*, std::uint16_t, std::uint8_t*,
                                        std::uint16_t&, std::uint16_t, std::uint32_t,
                                        std::uint32_t) {
  Unsupported();
}

void ProcessorCardReader::ExchangeRaw(const std::uint8_t*, std::uint16_t, std::uint8_t*,
                                      std::uint16_t&, std::uint32_t, std::uint32_t) {
  Unsupported();
}

void ProcessorCardReader::ExchangePps(const std::uint8_t*, std::uint16_t, std::uint8_t*,
                                      std::uint16_t&, std::uint32_t, std::uint32_t) {
  Unsupported();
}

void ProcessorCardReader::ArmNextRaw() { Unsupported(); }

// Unlike the exchanges, draining is a harmless no-op, so callers may ask it of any reader.
void ProcessorCardReader::DrainInput(std::uint32_t) {}

void ProcessorCardReader::ExchangeRfFrame(const std::uint8_t*, std::uint16_t, std::uint8_t*,
                                          std::uint16_t&, bool) {
  Unsupported();
}

void ProcessorCardReader::SetAtr(std::span<const std::uint8_t> atr) {
  // An oversized ATR clears the stored length before throwing, so a stale ATR from an earlier
  // reset is not kept.
  if (atr.size() > atr_.size()) {
    atr_length_ = 0;
    throw CommsException(swBadATR);
  }
  std::ranges::copy(atr, atr_.begin());
  atr_length_ = static_cast<std::uint16_t>(atr.size());
}

void ProcessorCardReader::EvaluateResetAtr(int requested, bool checkTck) {
  EvaluateAtr(atr(), protocol_, port(), requested, checkTck);
  // EvaluateAtr leaves protocol_ set; linking it back to this reader lets its exchanges call the
  // reader's T=0 and block methods.
  protocol_->reader = this;
}

std::uint32_t ProcessorCardReader::CardTimeoutMs() const {
  const CardReaderManager* owner = manager();
  // With no manager or a negative setting the result is 0; for example, -1 gives 0 and 5000 gives
  // 5000.
  if (owner == nullptr || owner->card_timeout() < 0) return 0;
  return static_cast<std::uint32_t>(owner->card_timeout());
}

void ProcessorCardReader::Trace(const std::uint8_t* bytes, std::size_t length,
                                std::int32_t kind) const {
  TraceBytes(port(), bytes, length, kind);
}

}  // namespace kx
