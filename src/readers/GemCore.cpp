/*
 * Talks to the reader in hexadecimal frames: SendFrame encodes start, length, body and XOR check
 * through codec_ and appends a raw end byte, while ReceiveFrame decodes the same layout and checks
 * that the XOR comes out zero. ReceiveReply turns the reply's leading status byte into success or
 * a thrown status word through kStatusTable. The commands build on these: identification for the
 * name, card status for presence and protocol, power-up for the ATR, one frame per T=1 APDU and
 * one per T=0 step. codec_ is shared by sending and receiving and is cleared at the start of each
 * frame.
 */
#include "readers/GemCore.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "protocol/T1.h"
#include "readers/AtrEvaluation.h"
#include "readers/Trace.h"

namespace kx {

namespace {

// Sent as a hex pair like the body; only kEnd is written raw.
constexpr std::uint8_t kStart = 0x60;
constexpr std::uint8_t kEnd = 0x03;
constexpr std::array<std::uint8_t, 5> kIdentify = {0x22, 0x05, 0x3F, 0xE0, 0x10};
constexpr std::uint8_t kPowerDown = 0x11;
constexpr std::array<std::uint8_t, 2> kPowerUp = {0x12, 0x21};
constexpr std::uint8_t kCardStatus = 0x17;
constexpr std::uint8_t kT0Receive = 0x13;  // T=0 command without data (or expecting data)
constexpr std::uint8_t kT0Send = 0x14;     // T=0 command with data
constexpr std::uint8_t kT1Exchange = 0x15;

constexpr std::size_t kNameCapacity = 25;
// The card-status reply must be exactly six bytes; only the first is used, tested against these
// bits.
constexpr std::size_t kStatusLength = 6;
constexpr std::uint8_t kStatusCardPresent = 0x04;
constexpr std::uint8_t kStatusPowered = 0x02;
constexpr std::uint8_t kStatusT1 = 0x08;

// What a reply's status byte means besides success (00, E7).
enum class StatusAction { kThrow, kProtocolError, kPulled };
struct StatusRow {
  std::uint8_t status;
  std::uint16_t sw;
  StatusAction action;
};
// Searched in order for the status byte; any status absent here, other than 00 and E7, throws
// swCardReaderError.
constexpr StatusRow kStatusTable[] = {
    {0x05, swResponseTooLong, StatusAction::kThrow},
    {0x1B, swResponseTooLong, StatusAction::kThrow},
    {0x10, swT1Error, StatusAction::kThrow},
    {0xA4, swT1Error, StatusAction::kThrow},
    {0x12, swCommandTooLong, StatusAction::kThrow},
    {0x15, swCardNotReset, StatusAction::kThrow},
    {0x1D, swBadATR, StatusAction::kThrow},
    {0xA0, swBadATR, StatusAction::kThrow},
    {0xA1, swCardError, StatusAction::kProtocolError},
    {0xA3, swCardError, StatusAction::kProtocolError},
    {0xA2, swCardTimedOut, StatusAction::kThrow},
    {0xE4, swT0Error, StatusAction::kThrow},
    {0xE5, swT0Error, StatusAction::kThrow},
    {0xF7, swCardPulled, StatusAction::kPulled},
    {0xFB, swCardPulled, StatusAction::kPulled},
    {0xF8, swCardError, StatusAction::kThrow},
};

[[noreturn]] void Fail(std::uint16_t sw) { throw CommsException(sw); }

}  // namespace

void GemCore::SendFrame(std::span<const std::uint8_t> body) {
  if (body.size() > kMaxBody) Fail(swCommandTooLong);
  std::vector<std::uint8_t> out;
  // Start, length, body and check are two characters each, plus the raw end byte: a 5-byte body
  // takes 2*(5+3)+1 = 17 characters.
  out.reserve(2 * body.size() + 7);
  // Clearing starts the check afresh, so it covers only this frame's bytes.
  codec_.Clear();
  codec_.Put(out, kStart);
  codec_.Put(out, static_cast<std::uint8_t>(body.size()));
  for (std::uint8_t b : body) codec_.Put(out, b);
  codec_.Put(out, codec_.check());
  out.push_back(kEnd);
  WriteAll(out);
}

void GemCore::SendFrame(std::uint8_t command, std::span<const std::uint8_t> rest) {
  // The command byte counts toward the 255, so rest may hold at most 254 bytes.
  if (rest.size() + 1 > kMaxBody) Fail(swCommandTooLong);
  std::array<std::uint8_t, kMaxBody> body{};
  body[0] = command;
  std::copy(rest.begin(), rest.end(), body.begin() + 1);
  SendFrame(std::span(body).first(rest.size() + 1));
}

std::uint8_t GemCore::ReadHexByte(std::uint32_t ms) {
  std::array<std::uint8_t, 2> pair{};
  if (line().Read(pair.data(), pair.size(), ms, ms) != kSerialOk) Fail(swCardTimedOut);
  std::uint8_t byte = 0;
  // A pair that does not decode throws swCardReaderError; a short read throws swCardTimedOut.
  if (!codec_.Take(pair.data(), byte)) Fail(swCardReaderError);
  return byte;
}

std::size_t GemCore::ReceiveFrame(std::uint8_t& status, std::uint8_t* data, std::size_t capacity,
                                  std::uint32_t firstMs, std::uint32_t interMs) {
  const std::uint32_t first = ReceiveTime(firstMs);
  const std::uint32_t inter = ReceiveTime(interMs);
  codec_.Clear();
  // Only the start pair gets the first-byte timeout; every later pair gets the inter-byte one.
  if (ReadHexByte(first) != kStart) Fail(swCardReaderError);
  const std::uint8_t len = ReadHexByte(inter);
  // LEN counts the status byte, so it cannot be 0: LEN 3 means the status plus two data bytes.
  if (len == 0) Fail(swCardReaderError);
  status = ReadHexByte(inter);
  const std::size_t length = len - 1u;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t b = ReadHexByte(inter);
    // Bytes past capacity are still read, so the check and end byte stay in step with the line.
    if (i < capacity) data[i] = b;
  }
  ReadHexByte(inter);  // the check: the XOR of everything is now 0
  if (codec_.check() != 0) Fail(swCardReaderError);
  std::uint8_t end = 0;
  // The end byte is raw, not a hex pair; a timeout becomes swCardTimedOut and any other failure a
  // busy port.
  switch (line().ReadByte(&end, inter)) {
    case kSerialOk:
      break;
    case kSerialIncomplete:
      Fail(swCardTimedOut);
    default:
      Fail(swComPortBusy);
  }
  if (end != kEnd) Fail(swCardReaderError);
  return length;
}

void GemCore::ThrowStatus(std::uint8_t status) {
  if (status == 0x00 || status == 0xE7) return;
  for (const StatusRow& row : kStatusTable) {
    if (row.status != status) continue;
    switch (row.action) {
      case StatusAction::kThrow:
        Fail(row.sw);
      case StatusAction::kProtocolError:
        // Card errors are reported as the running protocol's error when a protocol exists.
        if (protocol() != nullptr) Fail(protocol()->IsT1 ? swT1Error : swT0Error);
        Fail(row.sw);
      case StatusAction::kPulled:
        // The state shows the removal before swCardPulled reaches the caller.
        set_state(kCardRemoved);
        Fail(row.sw);
    }
  }
  Fail(swCardReaderError);
}

std::size_t GemCore::ReceiveReply(std::uint8_t* data, std::size_t capacity, std::uint32_t firstMs,
                                  std::uint32_t interMs) {
  std::uint8_t status = 0;
  const std::size_t length = ReceiveFrame(status, data, capacity, firstMs, interMs);
  ThrowStatus(status);
  return length;
}

void GemCore::OpenReader() {
  if (line().Configure(9600, false, kDtrOn) != kSerialOk) Fail(swComPortBusy);
  SendFrame(kIdentify);
  std::array<std::uint8_t, kNameCapacity> name{};
  // The characters kept: a longer identification is cut to the name's 25.
  const std::size_t length =
      std::min(ReceiveReply(name.data(), name.size(), 2000, 1000), name.size());
  set_name(std::string(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(length)));
}

std::uint8_t GemCore::CardStatus() {
  SendFrame(std::span(&kCardStatus, 1));
  std::array<std::uint8_t, kStatusLength> status{};
  // Any other length, shorter or longer, throws swCardReaderError.
  if (ReceiveReply(status.data(), status.size(), 5000, 1000) != kStatusLength) {
    Fail(swCardReaderError);
  }
  return status[0];
}

void GemCore::CheckCard() {
  if ((CardStatus() & kStatusCardPresent) == 0) {
    set_state(kCardAbsent);
    Fail(swNoCardInReader);
  }
  if (state() != kCardReset) set_state(kCardPresent);
}

void GemCore::ColdReset() {
  if (state() == kCardRemoved) set_state(kCardAbsent);
  if (state() == kCardReset) set_state(kCardPresent);
  SendFrame(kPowerUp);
  std::array<std::uint8_t, kMaxAtrLength> atr{};
  const std::size_t length = ReceiveReply(atr.data(), atr.size(), 5000, 1000);
  // An answer longer than any ATR cannot be one.
  if (length > atr.size()) Fail(swBadATR);
  // The reader's answer marks TA1 to TD1 as present in the format byte.
  if (length >= 2) atr[1] |= 0xF0;
  SetAtr(std::span(atr).first(length));
  // After power-up the reader must report the card as both present and powered. Its T=1 bit then
  // picks which protocol the ATR evaluation asks for.
  const std::uint8_t status = CardStatus();
  if ((status & (kStatusPowered | kStatusCardPresent)) != (kStatusPowered | kStatusCardPresent)) {
    Fail(swCardReaderError);
  }
  EvaluateResetAtr((status & kStatusT1) ? kRequestT1 : kRequestT0, false);
  set_state(kCardReset);
}

void GemCore::PowerDown() {
  // Only a reset card is powered down. With capacity 0, any reply data is read and dropped.
  if (state() != kCardReset) return;
  try {
    SendFrame(std::span(&kPowerDown, 1));
    ReceiveReply(nullptr, 0, 5000, 1000);
  } catch (const CommsException&) {
    // The manager must always be able to delete the reader.
  }
}

void GemCore::Transmit(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) {
  T0T1Protocol* p = protocol();
  if (p == nullptr) Fail(swCardNotReset);
  if (!p->IsT1) {
    p->Transmit(buffer, length, capacity);
    return;
  }
  Trace(buffer, length, kTraceSent);
  SendFrame(kT1Exchange, std::span(buffer, length));
  // The reply to the one frame holds the whole response APDU, waited for with the block and
  // character wait times.
  const std::size_t received = ReceiveReply(buffer, capacity, BlockWaitMs(), CharacterWaitMs());
  // A response the caller's buffer cannot hold is refused rather than reported cut short.
  if (received > capacity) Fail(swResponseTooLong);
  Trace(buffer, received, kTraceReceived);
  length = static_cast<std::uint16_t>(received);
}

void GemCore::T0SendHeader(const std::uint8_t* header, std::uint8_t* response,
                           std::uint32_t timeoutMs) {
  // P3 is sent as 0, and the reply must be exactly the two status bytes.
  const std::array<std::uint8_t, 5> command = {header[0], header[1], header[2], header[3], 0};
  Trace(command.data(), command.size(), kTraceSent);
  SendFrame(kT0Receive, command);
  if (ReceiveReply(response, 2, timeoutMs, timeoutMs) != 2) Fail(swT0Error);
  Trace(response, 2, kTraceReceived);
}

void GemCore::T0SendData(const std::uint8_t* headerAndData, std::uint8_t* response,
                         std::uint32_t timeoutMs) {
  // Body length is 1 + 5 + P3, so P3 above 249 exceeds 255 and SendFrame throws swCommandTooLong.
  const std::size_t length = 5u + headerAndData[4];
  Trace(headerAndData, length, kTraceSent);
  SendFrame(kT0Send, std::span(headerAndData, length));
  if (ReceiveReply(response, 2, timeoutMs, timeoutMs) != 2) Fail(swT0Error);
  Trace(response, 2, kTraceReceived);
}

std::uint16_t GemCore::T0ReceiveData(const std::uint8_t* header, std::uint8_t* response,
                                     std::uint16_t capacity, std::uint32_t timeoutMs) {
  const std::uint8_t p3 = header[4];
  Trace(header, 5, kTraceSent);
  SendFrame(kT0Receive, std::span(header, 5));
  // Here P3 0 expects only the two status bytes.
  const std::size_t expected = p3 + 2u;
  const std::size_t room = std::min<std::size_t>(expected, capacity);
  const std::size_t length = ReceiveReply(response, room, timeoutMs, timeoutMs);
  // Either status words alone or all data plus status fit. A frame carries at most 254 data bytes
  // (LEN 255 minus the status), so P3 above 252 can never arrive whole; that case is reported as
  // too long.
  if ((length != 2 && length != expected) || length > room) {
    Fail(p3 > 252 ? swResponseTooLong : swT0Error);
  }
  Trace(response, length, kTraceReceived);
  return static_cast<std::uint16_t>(length);
}

}  // namespace kx
