/*
 * Implements the terminal side of the simulated reader's protocols on top of the one ExchangeRaw
 * primitive that the derived reader supplies. T=0 commands are split into header, procedure byte
 * and data exchanges, and each answer is checked byte by byte. T=1 blocks and PPS requests pass
 * straight through. Contactless readers route resets, APDUs and historical bytes through their
 * ContactlessLink instead. Any malformed T=0 answer becomes swT0Error.
 */
#include "readers/IFDVirtualReader.h"

#include <array>
#include <cstring>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "readers/ReaderFactory.h"

namespace kx {

namespace {

[[noreturn]] void T0Error() { throw CommsException(swT0Error); }

// A T=0 procedure byte that sends the rest: INS, or INS with bit 0 flipped. The complemented
// INS (one byte at a time) is not a procedure byte here.
bool IsProcedureByte(std::uint8_t byte, std::uint8_t ins) {
  return byte == ins || byte == (ins ^ 1);
}

// SW1 of a final status: high nibble 6 or 9.
bool IsSw1(std::uint8_t byte) { return (byte & 0xF0) == 0x60 || (byte & 0xF0) == 0x90; }

}  // namespace

// Only serial, simulated contact and simulated RF ports are accepted, and only RF gets a
// contactless link, bound to this reader.
IFDVirtualReader::IFDVirtualReader(std::int32_t port) {
  const ReaderKind kind = PortKind(port);
  if (kind != ReaderKind::kSerial && kind != ReaderKind::kSimulatedContact &&
      kind != ReaderKind::kSimulatedRf) {
    throw CommsException(swInvalidComPort);
  }
  set_port(port);
  activation_flag = 0;
  if (kind == ReaderKind::kSimulatedRf) contactless_ = std::make_unique<ContactlessLink>(*this);
}

void IFDVirtualReader::WarmReset() {
  if (contactless_) {
    contactless_->ReactivateCard();
  } else {
    ColdReset();
  }
}

void IFDVirtualReader::MarkActivationFrame() {
  if (!contactless_) throw CommsException(swCardReaderError);
  // The derived reader's next raw exchange reads this flag and clears it.
  activation_flag = 1;
}

void IFDVirtualReader::Transmit(std::uint8_t* buffer, std::uint16_t& length,
                                std::uint16_t capacity) {
  if (contactless_) {
    contactless_->ExchangeApdu(buffer, length, capacity);
    return;
  }
  if (protocol() == nullptr) throw CommsException(swCardNotReset);
  protocol()->Transmit(buffer, length, capacity);
}

std::uint16_t IFDVirtualReader::Raw(const std::uint8_t* bytes, std::uint16_t length,
                                    std::uint8_t* receive, std::uint16_t capacity,
                                    std::uint32_t timeoutMs) {
  // received starts at the capacity so ExchangeRaw knows the buffer size, and the answer must
  // still fit afterwards.
  std::uint16_t received = capacity;
  ExchangeRaw(bytes, length, receive, received, timeoutMs, timeoutMs);
  if (received > capacity) throw CommsException(swResponseTooLong);
  return received;
}

void IFDVirtualReader::T0SendHeader(const std::uint8_t* header, std::uint8_t* response,
                                    std::uint32_t timeoutMs) {
  // P3 is forced to 0, so no data moves either way. The answer is either SW1 SW2 or a procedure
  // byte and then SW1 SW2; for INS A4, the answer A4 90 00 gives 90 00.
  const std::uint8_t command[5] = {header[0], header[1], header[2], header[3], 0};
  std::uint8_t answer[3] = {};
  const std::uint16_t n = Raw(command, 5, answer, 3, timeoutMs);
  const std::uint8_t* sw = answer;
  if (n == 3) {
    if (!IsProcedureByte(answer[0], header[1])) T0Error();
    sw = answer + 1;
  } else if (n != 2) {
    T0Error();
  }
  if (!IsSw1(sw[0])) T0Error();
  response[0] = sw[0];
  response[1] = sw[1];
}

void IFDVirtualReader::T0SendData(const std::uint8_t* headerAndData, std::uint8_t* response,
                                  std::uint32_t timeoutMs) {
  std::uint8_t answer[2] = {};
  std::uint16_t n = Raw(headerAndData, 5, answer, 2, timeoutMs);
  // A lone procedure byte invites the data: P3 bytes are sent and the status follows. Any answer
  // without one must be a bare two-byte status.
  if (n >= 1 && IsProcedureByte(answer[0], headerAndData[1])) {
    if (n != 1) T0Error();
    n = Raw(headerAndData + 5, headerAndData[4], answer, 2, timeoutMs);
  }
  if (n != 2 || !IsSw1(answer[0])) T0Error();
  response[0] = answer[0];
  response[1] = answer[1];
}

std::uint16_t IFDVirtualReader::T0ReceiveData(const std::uint8_t* header, std::uint8_t* response,
                                              std::uint16_t capacity, std::uint32_t timeoutMs) {
  // A P3 of 0 asks for 256 bytes, so the buffer holds up to 256 data bytes plus the procedure byte
  // and the status.
  const std::size_t p3 = header[4] == 0 ? 256 : header[4];
  std::array<std::uint8_t, 256 + 3> answer{};
  const std::uint16_t n =
      Raw(header, 5, answer.data(), static_cast<std::uint16_t>(p3 + 3), timeoutMs);
  if (n < 2) T0Error();
  std::size_t data = 0;
  const std::uint8_t* sw = answer.data();
  // With a procedure byte, the answer must be exactly P3+3 bytes: P3=4 needs 7 (INS, 4 data, SW1
  // SW2). Without one, only a bare two-byte status is accepted.
  if (IsProcedureByte(answer[0], header[1])) {
    if (n - 1u <= p3 || n - 1u - p3 != 2) T0Error();
    data = p3;
    sw = answer.data() + 1 + p3;
  } else if (n != 2) {
    T0Error();
  }
  if (!IsSw1(sw[0])) T0Error();
  // The response holds the data followed by SW1 SW2, so it needs P3+2 bytes when data came and 2
  // otherwise.
  if (data + 2 > capacity) throw CommsException(swResponseTooLong);
  std::memcpy(response, answer.data() + 1, data);
  response[data] = sw[0];
  response[data + 1] = sw[1];
  return static_cast<std::uint16_t>(data + 2);
}

void IFDVirtualReader::ExchangeBlock(const std::uint8_t* block, std::uint16_t length,
                                     std::uint8_t* receive, std::uint16_t& receivedLength,
                                     std::uint16_t receiveCapacity, std::uint32_t bwtMs,
                                     std::uint32_t cwtMs) {
  // The capacity goes in through receivedLength, and ExchangeRaw replaces it with the answer
  // length.
  receivedLength = receiveCapacity;
  ExchangeRaw(block, length, receive, receivedLength, bwtMs, cwtMs);
}

void IFDVirtualReader::ExchangePps(const std::uint8_t* request, std::uint16_t length,
                                   std::uint8_t* response, std::uint16_t& responseLength,
                                   std::uint32_t firstByteTimeoutMs,
                                   std::uint32_t interByteTimeoutMs) {
  // responseLength must hold the buffer capacity on entry.
  ExchangeRaw(request, length, response, responseLength, firstByteTimeoutMs, interByteTimeoutMs);
}

std::span<const std::uint8_t> IFDVirtualReader::ResetHistoricalBytes() const {
  // A contactless card has no ATR historical bytes; its ATS supplies them instead.
  if (contactless_) return contactless_->AtsHistoricalBytes();
  return ProcessorCardReader::ResetHistoricalBytes();
}

}  // namespace kx
