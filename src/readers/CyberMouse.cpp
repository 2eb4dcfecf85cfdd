/*
 * Talks to the CyberMouse reader in framed messages: a raw 02, then the address, command, length
 * (one byte, or FF followed by high and low bytes), data and check, each passed through `codec_`,
 * and then a raw 03. Replies carry a status word and data, with card events FF01 and FF02 able to
 * come before them. OpenReader waits for the start-up frame at 9600, switches both sides to 28800
 * and identifies the reader. T=0 commands go out as A0 frames. `exchange_running_` is set by
 * Transmit and cleared by the checks, resets and power-down; it decides whether a removal seen
 * while waiting for a reply throws.
 */
#include "readers/CyberMouse.h"

#include <array>
#include <string>
#include <vector>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "readers/AtrEvaluation.h"
#include "readers/Trace.h"

namespace kx {

namespace {

constexpr std::uint8_t kStart = 0x02;
constexpr std::uint8_t kEnd = 0x03;
constexpr std::uint8_t kAddress = 0x01;
constexpr std::uint8_t kLongLength = 0xFF;

constexpr std::uint8_t kIdentify = 0x01;
constexpr std::uint8_t kSetSpeed = 0x03;
constexpr std::array<std::uint8_t, 2> kSpeed28800 = {0x00, 0x02};
constexpr std::uint8_t kPowerUp = 0x80;
constexpr std::uint8_t kPowerOff = 0x81;
constexpr std::uint8_t kT0Command = 0xA0;

constexpr std::uint16_t kStartUp = 0xFF00;
constexpr std::uint16_t kInserted = 0xFF01;
constexpr std::uint16_t kRemoved = 0xFF02;
constexpr std::size_t kIdentityLength = 16;
// The time of each frame of a card check, and the bound of the whole check.
constexpr std::uint32_t kEventTimeMs = 1000;
constexpr std::size_t kNameChars = 10;

[[noreturn]] void Fail(std::uint16_t sw) { throw CommsException(sw); }

}  // namespace

void CyberMouse::SendFrame(std::uint8_t command, std::span<const std::uint8_t> data) {
  // The largest length the two-byte field can carry.
  if (data.size() > 0xFFFF) Fail(swCommandTooLong);
  std::vector<std::uint8_t> out;
  out.reserve(2 * data.size() + 16);
  out.push_back(kStart);
  // The check is cleared per frame, so it covers the address through the data, while 02 and 03
  // stay outside it.
  codec_.Clear();
  codec_.Put(out, kAddress);
  codec_.Put(out, command);
  // 254 is the largest one-byte length because FF marks the long form. A length of 300 goes out as
  // FF 01 2C.
  if (data.size() <= 254) {
    codec_.Put(out, static_cast<std::uint8_t>(data.size()));
  } else {
    codec_.Put(out, kLongLength);
    codec_.Put(out, static_cast<std::uint8_t>(data.size() >> 8));
    codec_.Put(out, static_cast<std::uint8_t>(data.size()));
  }
  for (std::uint8_t b : data) codec_.Put(out, b);
  codec_.Put(out, codec_.check());
  out.push_back(kEnd);
  WriteAll(out);
}

void CyberMouse::ReadChars(std::uint8_t* chars, std::size_t count, std::uint32_t firstMs,
                           std::uint32_t interMs) {
  // An incomplete read is reported as the card timing out; any other failure as the port being
  // busy.
  switch (line().Read(chars, count, firstMs, interMs)) {
    case kSerialOk:
      return;
    case kSerialIncomplete:
      Fail(swCardTimedOut);
    default:
      Fail(swComPortBusy);
  }
}

std::uint8_t CyberMouse::Decode(const std::uint8_t* pair) {
  std::uint8_t byte = 0;
  if (!codec_.Take(pair, byte)) Fail(swCardReaderError);
  return byte;
}

// The head is 9 characters: 02 and then two-character pairs for the address, status high, status
// low and length. Decoded pairs FF and 01 give status 0xFF01. In event mode the 02 was already
// taken by CheckCard's poll, so only 8 characters are read.
CyberMouse::Reply CyberMouse::ReceiveFrame(std::uint8_t* data, std::size_t capacity,
                                           std::uint32_t firstMs, std::uint32_t interMs,
                                           bool eventMode) {
  // Both times pass through ReceiveTime once, so the loop bound below uses the adjusted first-byte
  // time.
  const std::uint32_t first = ReceiveTime(firstMs);
  const std::uint32_t inter = ReceiveTime(interMs);
  // Card events before the reply are applied and skipped, as many as come within the wait's
  // own first-byte time: a line that never stops sending ends the wait then.
  const std::uint64_t begin = line().NowMs();
  for (;;) {
    std::array<std::uint8_t, 9> head{};
    if (eventMode) {
      head[0] = kStart;
      ReadChars(head.data() + 1, 8, first, inter);
    } else {
      ReadChars(head.data(), 9, first, inter);
    }
    if (head[0] != kStart) Fail(swCardReaderError);
    codec_.Clear();
    if (Decode(&head[1]) != kAddress) Fail(swCardReaderError);
    Reply reply;
    reply.status = static_cast<std::uint16_t>(Decode(&head[3]) << 8);
    reply.status |= Decode(&head[5]);
    reply.length = Decode(&head[7]);
    // In the long form two more pairs hold the length, high byte first.
    if (reply.length == kLongLength) {
      std::array<std::uint8_t, 4> more{};
      ReadChars(more.data(), more.size(), inter, inter);
      reply.length = static_cast<std::size_t>(Decode(&more[0]) << 8 | Decode(&more[2]));
      // Refused before its data is read.
      if (reply.length > kMaxReplyData) Fail(swResponseTooLong);
    }
    for (std::size_t i = 0; i < reply.length; ++i) {
      std::array<std::uint8_t, 2> pair{};
      ReadChars(pair.data(), pair.size(), inter, inter);
      const std::uint8_t b = Decode(pair.data());
      // Bytes beyond `capacity` are still decoded to keep the check running, but they are dropped.
      // `reply.length` keeps the full count, so callers can tell the data was cut.
      if (i < capacity) data[i] = b;
    }
    std::array<std::uint8_t, 3> tail{};
    ReadChars(tail.data(), tail.size(), inter, inter);
    Decode(tail.data());
    // After decoding its check byte, the running check must be 0.
    if (codec_.check() != 0 || tail[2] != kEnd) Fail(swCardReaderError);

    if (reply.status == kInserted) {
      if (reply.length != 0) Fail(swCardReaderError);
      // A card that is in the reader now is an inserted card, whatever was seen before.
      set_state(kCardPresent);
    } else if (reply.status == kRemoved) {
      if (reply.length != 0) Fail(swCardReaderError);
      set_state(state() == kCardReset ? kCardRemoved : kCardAbsent);
      // Only during an exchange started by Transmit does a removal throw; otherwise the loop goes
      // on to wait for the actual reply.
      if (!eventMode && exchange_running_) Fail(swCardPulled);
    } else {
      // Event mode takes one event frame per call, and any other status is an error.
      if (eventMode) Fail(swCardReaderError);
      return reply;
    }
    if (eventMode) return Reply{reply.status, 0};
    if (line().NowMs() - begin >= first) Fail(swCardReaderError);
  }
}

std::size_t CyberMouse::ReceiveReply(std::uint8_t* data, std::size_t capacity,
                                     std::uint32_t firstMs, std::uint32_t interMs) {
  const Reply reply = ReceiveFrame(data, capacity, firstMs, interMs, false);
  // Only 9000 and 9001 return data. 6002 means a reset card was pulled, or otherwise that no card
  // is in; 6004 always counts as pulled.
  switch (reply.status) {
    case 0x9000:
    case 0x9001:
      break;
    case 0x6002:
      if (state() == kCardReset) {
        set_state(kCardRemoved);
        Fail(swCardPulled);
      }
      set_state(kCardAbsent);
      Fail(swNoCardInReader);
    case 0x6004:
      set_state(kCardRemoved);
      Fail(swCardPulled);
    case 0x6020:
      Fail(swCardTimedOut);
    case 0x6030:
      Fail(swPTSError);
    default:
      Fail(swCardReaderError);
  }
  return reply.length;
}

void CyberMouse::OpenReader() {
  line().SetDtr(false);
  line().Wait(100);
  line().Purge();
  // DRTR is held low for 100 ms and the input purged before the line is set to 9600, so the
  // reader's start-up frame is read fresh.
  if (line().Configure(9600, false, kDtrOn) != kSerialOk) Fail(swComPortBusy);
  exchange_running_ = 0;

  std::array<std::uint8_t, 2> hello{};
  Reply reply;
  try {
    reply = ReceiveFrame(hello.data(), hello.size(), 2000, 1000, false);
  } catch (const CommsException& e) {
    // No frame within the first-byte time means nothing is answering, so the error becomes
    // swNoCardReader.
    if (e.sw() == swCardTimedOut) Fail(swNoCardReader);
    throw;
  }
  // The start-up frame must be FF00 with the single byte 12.
  if (reply.status != kStartUp || reply.length != 1 || hello[0] != 0x12) Fail(swCardReaderError);
  line().Wait(50);
  set_state(kCardAbsent);

  SendFrame(kSetSpeed, kSpeed28800);
  // The speed command must return no data before the host line follows it to 28800.
  if (ReceiveReply(nullptr, 0, 1000, 1000) != 0) Fail(swCardReaderError);
  if (line().Configure(28800, false, kDtrOn) != kSerialOk) Fail(swComPortBusy);

  SendFrame(kIdentify, {});
  std::array<std::uint8_t, kIdentityLength> identity{};
  if (ReceiveReply(identity.data(), identity.size(), 1000, 1000) != kIdentityLength) {
    Fail(swCardReaderError);
  }
  // Bit 0 of identity byte 15 gives card presence, and the first 10 bytes form the name.
  set_state((identity[15] & 0x01) ? kCardPresent : kCardAbsent);
  set_name("CyberMouse " + std::string(identity.begin(), identity.begin() + kNameChars));
}

void CyberMouse::CheckCard() {
  if (state() == kCardRemoved) set_state(kCardAbsent);
  exchange_running_ = 0;
  // A line that keeps sending stops the check after the frames' own time instead of holding it.
  const std::uint64_t begin = line().NowMs();
  for (;;) {
    std::uint8_t byte = 0;
    if (line().PollByte(&byte) != kSerialOk) break;
    // Each pending frame must begin with 02 and arrive within kEventTimeMs from the start of the
    // check.
    if (byte != kStart || line().NowMs() - begin >= kEventTimeMs) Fail(swCardReaderError);
    ReceiveFrame(nullptr, 0, kEventTimeMs, kEventTimeMs, true);
  }
  if (state() == kCardAbsent) Fail(swNoCardInReader);
}

void CyberMouse::PowerOff() {
  SendFrame(kPowerOff, {});
  ReceiveReply(nullptr, 0, 1000, 1000);
}

void CyberMouse::ColdReset() {
  // Throws first when no card is in, and turns an earlier removal into plain absence.
  CheckCard();
  exchange_running_ = 0;
  // A reset card is powered off before the power-up, so each cold reset starts from an unpowered
  // card.
  if (state() == kCardReset) {
    PowerOff();
    set_state(kCardPresent);
  }
  SendFrame(kPowerUp, {});
  std::array<std::uint8_t, kMaxAtrLength> atr{};
  const std::size_t length = ReceiveReply(atr.data(), atr.size(), 5000, 1000);
  // An answer longer than any ATR cannot be one.
  if (length > atr.size()) Fail(swBadATR);
  SetAtr(std::span(atr).first(length));
  EvaluateResetAtr(kRequestAny, true);
  set_state(kCardReset);
}

void CyberMouse::PowerDown() {
  exchange_running_ = 0;
  // Only a reset card is sent the power-off command.
  if (state() != kCardReset) return;
  try {
    PowerOff();
  } catch (const CommsException&) {
    // The manager must always be able to delete the reader.
  }
}

void CyberMouse::Transmit(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) {
  // Set before the protocol check, so it stays set even when that check throws. It remains set
  // until CheckCard, ColdReset, PowerDown or OpenReader clears it.
  exchange_running_ = 1;
  if (protocol() == nullptr) Fail(swCardNotReset);
  protocol()->Transmit(buffer, length, capacity);
}

void CyberMouse::T0SendHeader(const std::uint8_t* header, std::uint8_t* response,
                              std::uint32_t timeoutMs) {
  // The trace shows the case-1 header with P3 0. The frame carries CLA INS P1 P2 and two zero
  // bytes, and the reply must be exactly SW1 SW2.
  const std::array<std::uint8_t, 5> traced = {header[0], header[1], header[2], header[3], 0};
  Trace(traced.data(), traced.size(), kTraceSent);
  const std::array<std::uint8_t, 6> data = {header[0], header[1], header[2], header[3], 0, 0};
  SendFrame(kT0Command, data);
  if (ReceiveReply(response, 2, timeoutMs, timeoutMs) != 2) Fail(swT0Error);
  Trace(response, 2, kTraceReceived);
}

void CyberMouse::T0SendData(const std::uint8_t* headerAndData, std::uint8_t* response,
                            std::uint32_t timeoutMs) {
  // Lc sits in header[4]. With Lc 3 the frame carries the 8 header and data bytes plus the Le 0, 9
  // bytes in all; the array has room for Lc 255.
  const std::size_t length = 5u + headerAndData[4];
  Trace(headerAndData, length, kTraceSent);
  std::array<std::uint8_t, 5 + 255 + 1> data{};
  std::copy(headerAndData, headerAndData + length, data.begin());
  data[length] = 0;  // Le 0
  SendFrame(kT0Command, std::span(data).first(length + 1));
  if (ReceiveReply(response, 2, timeoutMs, timeoutMs) != 2) Fail(swT0Error);
  Trace(response, 2, kTraceReceived);
}

std::uint16_t CyberMouse::T0ReceiveData(const std::uint8_t* header, std::uint8_t* response,
                                        std::uint16_t capacity, std::uint32_t timeoutMs) {
  Trace(header, 5, kTraceSent);
  const std::uint8_t p3 = header[4];
  const std::array<std::uint8_t, 6> data = {header[0], header[1], header[2], header[3], 0, p3};
  SendFrame(kT0Command, data);
  // P3 = 0 asks for no data: only SW1 SW2 may come.
  const std::size_t expected = p3 + 2u;
  // With P3 10 and capacity 8: expected 12 and room 8. A 12-byte reply passes the length test but
  // throws swResponseTooLong, while a 2-byte status-only reply is accepted.
  const std::size_t room = std::min<std::size_t>(expected, capacity);
  const std::size_t length = ReceiveReply(response, room, timeoutMs, timeoutMs);
  if (length != 2 && length != expected) Fail(swT0Error);
  if (length > room) Fail(swResponseTooLong);  // the caller's buffer is smaller than P3 + 2
  Trace(response, length, kTraceReceived);
  return static_cast<std::uint16_t>(length);
}

}  // namespace kx
