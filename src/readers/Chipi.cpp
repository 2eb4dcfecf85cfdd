/*
 * Drives the Chipi reader over its serial line with byte commands, each normally followed by
 * WaitFor, which applies unsolicited card events on the way to the awaited byte. OpenReader sets
 * up the line, sends two start commands, checks the reader's name against its XOR and signals
 * idle. ColdReset sets 9600, repeats the reset command until a data frame brings an ATR, evaluates
 * it, and then writes speed and configuration through a read-modify-write of the reader's config.
 * The exchange methods open a transparent exchange, write escaped data, read, and end with a 00.
 * ArmNextRaw sets `armed_`, which the next raw exchange consumes.
 */
#include "readers/Chipi.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "readers/AtrEvaluation.h"
#include "readers/Trace.h"

namespace kx {

namespace {

constexpr std::uint8_t kEscape = 0x00;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kRemoved = 0x0F;
constexpr std::uint8_t kStatus = 0x23;
constexpr std::uint8_t kNoCard = 0x30;
constexpr std::uint8_t kCardIn = 0x31;
constexpr std::uint8_t kResetEcho = 0x21;
constexpr std::uint8_t kDataFrame = 0x08;
constexpr std::uint8_t kIdentity = 0x49;
constexpr std::uint8_t kTransparent = 0x41;
constexpr std::uint8_t kArmedTransparent = 0x61;

constexpr std::uint8_t kStatePowerDown = 0x10;
constexpr std::uint8_t kStateFailed = 0x11;
constexpr std::uint8_t kStateIdle = 0x12;
constexpr std::uint8_t kStateBusy = 0x13;
constexpr std::uint8_t kStateBusyExternal = 0x16;

// The number of reset commands ColdReset sends before it gives up with swCardError.
constexpr int kResetAttempts = 5;
// The time for a status byte after its 23, and the bound of a whole card check.
constexpr std::uint32_t kStatusByteMs = 1000;
// Written into config bytes 3..4 by SetCardWait. ExchangeRaw lowers it to kNoAnswerCardWait around
// a send that expects no answer, then restores it.
constexpr std::uint16_t kNormalCardWait = 1599;
constexpr std::uint16_t kNoAnswerCardWait = 100;

[[noreturn]] void Fail(std::uint16_t sw) { throw CommsException(sw); }

// An empty span gives 0.
std::uint8_t XorOf(std::span<const std::uint8_t> bytes) {
  std::uint8_t x = 0;
  for (std::uint8_t b : bytes) x ^= b;
  return x;
}

}  // namespace

std::uint8_t ChipiSpeedByte(std::uint32_t baud) {
  // For 9600: 9600/2 + 921600 = 926400, 926400/9600 = 96 with integer division, and 256 - 96 =
  // 160. For 19200: 931200/19200 = 48, giving 208.
  return static_cast<std::uint8_t>(256 - (baud / 2 + 921600) / baud);
}

void Chipi::Write(std::initializer_list<std::uint8_t> bytes) {
  WriteAll(std::data(bytes), bytes.size());
}

void Chipi::WriteTransparent(const std::uint8_t* bytes, std::size_t count) {
  std::vector<std::uint8_t> out;
  out.reserve(count + 8);
  // Each 00 is followed by the mark, so {12 00 34} goes out as {12 00 FF 34}. The reserve is only
  // a hint, and the vector grows for longer runs of 00.
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(bytes[i]);
    if (bytes[i] == kEscape) out.push_back(kDataZeroMark);
  }
  WriteAll(out);
}

std::uint8_t Chipi::ReadReplyByte(std::uint32_t ms) {
  std::uint8_t b = 0;
  // Any read result other than kSerialOk, timeout included, becomes swCardReaderError.
  if (line().ReadByte(&b, ms) != kSerialOk) Fail(swCardReaderError);
  return b;
}

// Only a reset card becomes kCardRemoved, which later sends turn into swCardPulled; otherwise the
// reader is simply empty.
void Chipi::ApplyRemoval() { set_state(state() == kCardReset ? kCardRemoved : kCardAbsent); }

void Chipi::ApplyStatus(std::uint8_t status) {
  if (status == kNoCard) {
    ApplyRemoval();
  } else if (status == kCardIn) {
    // A card reported in the reader is an inserted card, also after a removal seen just before.
    set_state(kCardPresent);
  } else {
    Fail(swCardReaderError);
  }
}

// The ms limit applies per byte read, and the total time is checked only after a status event.
// Other bytes end the wait at once: the awaited byte returns, a removal throws, and anything else
// fails.
void Chipi::WaitFor(std::uint8_t x, std::uint32_t ms) {
  const std::uint64_t begin = line().NowMs();
  for (;;) {
    const std::uint8_t b = ReadReplyByte(ms);
    // The awaited byte (an echo, an acknowledgement, a check) comes first: it may have the
    // value of an event byte.
    if (b == x) return;
    if (b == kRemoved) {
      ApplyRemoval();
      // For a reset card this gives swCardPulled; otherwise swNoCardInReader.
      Fail(state() == kCardRemoved ? swCardPulled : swNoCardInReader);
    }
    if (b != kStatus) Fail(swCardReaderError);
    // Status values other than 30 and 31 throw here.
    ApplyStatus(ReadReplyByte(ms));
    // Any number of events within the wait's own time; a line that never stops ends it then.
    if (line().NowMs() - begin >= ms) Fail(swCardReaderError);
  }
}

// Unlike WaitAck, it skips any bytes, up to kMaxSkippedBytes of them. A status byte it does not
// know is ignored instead of throwing. A silent line means no reader answered, so the error is
// swNoCardReader.
void Chipi::WaitAckLenient() {
  for (std::size_t skipped = 0; skipped < kMaxSkippedBytes; ++skipped) {
    std::uint8_t b = 0;
    if (line().ReadByte(&b, 1000) != kSerialOk) Fail(swNoCardReader);
    if (b == kAck) return;
    if (b == kStatus) {
      std::uint8_t status = 0;
      if (line().ReadByte(&status, 1000) != kSerialOk) Fail(swNoCardReader);
      // The byte after 23 is always consumed, so it is never taken for an acknowledgement.
      if (status == kNoCard || status == kCardIn) ApplyStatus(status);
    }
  }
  Fail(swNoCardReader);
}

void Chipi::Load(std::span<const std::uint8_t> bytes) {
  // The frame is 00 48, the count, the bytes and their XOR. A single byte A0 goes out as 00 48 01
  // A0 A0.
  std::vector<std::uint8_t> out = {kEscape, 0x48, static_cast<std::uint8_t>(bytes.size())};
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.push_back(XorOf(bytes));
  WriteAll(out);
  WaitAck();
}

void Chipi::SetBaud(std::uint32_t baud) {
  const std::uint8_t speed = ChipiSpeedByte(baud);
  // The speed byte is loaded first, and the command that follows applies it. For 9600 the sequence
  // is 00 48 01 A0 A0, then 00 4B 01 00 00.
  Load(std::span(&speed, 1));
  Write({kEscape, 0x4B, 0x01, 0x00, 0x00});
  WaitAck();
}

Chipi::Config Chipi::ReadConfig() {
  Write({kEscape, 0x4B, 0x01, 0x21, 0x21});
  WaitAck();
  std::array<std::uint8_t, 15> reply{};
  for (std::uint8_t& b : reply) b = ReadReplyByte(1000);
  // The reply must start with the three fixed bytes. The XOR over reply[3..14], that is 11 config
  // bytes and their check byte, must be 0.
  if (reply[0] != 0x40 || reply[1] != 0x08 || reply[2] != 0x0B ||
      XorOf(std::span(reply).subspan(3)) != 0) {
    Fail(swCardReaderError);
  }
  Config config{};
  std::copy(reply.begin() + 3, reply.begin() + 14, config.begin());
  return config;
}

void Chipi::WriteConfig(const Config& config) {
  // Only config bytes 0..8 are loaded, so bytes 9 and 10 as read are never written back.
  Load(std::span(config).first(9));
  Write({kEscape, 0x4B, 0x01, 0x20, 0x20});
  WaitAck();
}

void Chipi::SetCardWait(std::uint16_t value) {
  Config config = ReadConfig();
  // High byte first: 1599 = 0x063F gives bytes 06 3F, and 100 gives 00 64.
  config[3] = static_cast<std::uint8_t>(value >> 8);
  config[4] = static_cast<std::uint8_t>(value);
  // Byte 8 takes the value the reader reported in byte 10 before the write.
  config[8] = config[10];
  WriteConfig(config);
}

void Chipi::ApplyProtocol() {
  SetBaud(protocol()->baudRate);
  Config config = ReadConfig();
  config[7] = 1;
  // T=1 writes 0 into byte 8, and any other protocol writes 1.
  config[8] = protocol()->IsT1 ? 0 : 1;
  WriteConfig(config);
}

void Chipi::SignalState(std::uint8_t code) {
  Write({0x4B, 0x01, code, code});
  WaitAck();
}

void Chipi::ReadRaw(std::uint8_t* buffer, std::size_t count, std::uint32_t firstMs,
                    std::uint32_t interMs) {
  // On a failed read the 00 ends the open transparent exchange before swCardTimedOut is thrown.
  if (line().Read(buffer, count, ReceiveTime(firstMs), ReceiveTime(interMs)) != kSerialOk) {
    line().WriteByte(kEscape);
    Fail(swCardTimedOut);
  }
}

void Chipi::BeginTransparent(bool allowArmed) {
  // `armed_` is cleared before anything is written, so it is used at most once even when the
  // acknowledgement fails. No acknowledgement is awaited after the 01.
  if (allowArmed && armed_) {
    armed_ = 0;
    Write({kArmedTransparent});
    WaitAck();
    Write({0x01});
  } else {
    Write({kTransparent});
    WaitAck();
  }
}

void Chipi::OpenReader() {
  // Dropped so that a reopened reader has no protocol until ColdReset; Transmit then throws
  // swCardNotReset.
  protocol_slot().reset();
  if (line().Configure(19200, true, kDtrOff) != kSerialOk) Fail(swComPortBusy);
  line().SetRts(false);
  if (line().Drain(100, 60) != kSerialOk) Fail(swCardReaderError);
  line().Purge();

  Write({kEscape, 0x4B, 0x01, 0x96, 0x96});
  // The first command tolerates whatever the line still carries from before, and only the second
  // uses the strict WaitAck.
  WaitAckLenient();
  line().Wait(300);
  Write({kEscape, 0x4B, 0x01, 0x99, 0x99});
  WaitAck();

  // The identity reply is 49, one byte, the name length n, n name bytes, and then the XOR of the
  // name. A name "AB" is followed by 41 ^ 42 = 03.
  WaitFor(kIdentity, 1000);
  ReadReplyByte(1000);  // a byte the driver does not use
  const std::uint8_t n = ReadReplyByte(1000);
  std::string name;
  for (int i = 0; i < n; ++i) name.push_back(static_cast<char>(ReadReplyByte(1000)));
  const std::uint8_t x =
      XorOf(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  // The check byte was computed before this rename, so it still matches the bytes the reader sent.
  // The rename lets a reported "Chipi extern..." count as external on the next line.
  if (name.size() > 4 && name.compare(0, 5, "Chipi") == 0) name[4] = 'x';
  external_ = name.size() > 11 && name.compare(0, 12, "Chipx extern") == 0 ? 1 : 0;
  set_name(name);
  // WaitFor tests the awaited byte first, so a check that equals 0F or 23 is still accepted.
  WaitFor(x, 1000);
  SignalState(kStateIdle);
  armed_ = 0;
}

void Chipi::CheckCard() {
  // A removal that was already reported is cleared, so it is not reported again.
  if (state() == kCardRemoved) set_state(kCardAbsent);
  bool pulled = false;
  const std::uint64_t begin = line().NowMs();
  for (;;) {
    std::uint8_t b = 0;
    // Reads only bytes already waiting and ignores those other than 23 and 0F.
    if (line().PollByte(&b) != kSerialOk) break;
    // A line that keeps sending ends the check after a status byte's time instead of holding it.
    if (line().NowMs() - begin >= kStatusByteMs) Fail(swCardReaderError);
    if (b == kStatus) {
      std::uint8_t status = 0;
      if (line().ReadByte(&status, kStatusByteMs) != kSerialOk) Fail(swNoCardReader);
      ApplyStatus(status);
    } else if (b == kRemoved) {
      ApplyRemoval();
      if (state() == kCardRemoved) pulled = true;
    }
  }
  // The program learns that its reset card went away, even when another is in the reader now.
  if (pulled) Fail(swCardPulled);
  // A removal of a card that was not reset ends here as swNoCardInReader.
  if (state() == kCardAbsent) Fail(swNoCardInReader);
}

void Chipi::ColdReset() {
  // A reset card counts as only present again until this reset succeeds.
  if (state() == kCardRemoved) set_state(kCardAbsent);
  if (state() == kCardReset) set_state(kCardPresent);
  SetBaud(9600);
  bool haveAtr = false;
  for (int attempt = 0; attempt < kResetAttempts && !haveAtr; ++attempt) {
    Write({kEscape, kResetEcho});
    // Each attempt writes 00 21 and waits up to 5 s for the echo, then reads a type byte.
    WaitFor(kResetEcho, 5000);
    const std::uint8_t type = ReadReplyByte(1000);
    if (type == kDataFrame) {
      const std::uint8_t length = ReadReplyByte(1000);
      // Refused before any ATR byte is read, so `atr` is never overrun.
      if (length > kMaxAtrLength) Fail(swBadATR);
      std::array<std::uint8_t, kMaxAtrLength> atr{};
      for (int i = 0; i < length; ++i) atr[i] = ReadReplyByte(1000);
      // The byte after the ATR is its XOR; an empty ATR needs 00.
      if (ReadReplyByte(1000) != XorOf(std::span(atr).first(length))) Fail(swCardReaderError);
      SetAtr(std::span(atr).first(length));
      haveAtr = true;
    } else {
      const std::uint8_t n = ReadReplyByte(1000);
      // A frame of another type is skipped: i from 0 to n reads n + 1 bytes, the n data bytes and
      // a check byte.
      for (int i = 0; i <= n; ++i) ReadReplyByte(1000);
    }
  }
  if (!haveAtr) Fail(swCardError);
  EvaluateResetAtr(kRequestAny, true);
  // SetBaud is skipped when the reader already runs at 9600 from the start of the reset.
  if (protocol()->baudRate != 9600) SetBaud(protocol()->baudRate);
  // The TS byte 3F marks the inverse convention.
  inverse_convention = atr()[0] == 0x3F ? 1 : 0;
  if (protocol()->T1Offered) NegotiatePps(protocol_slot(), kPpsDi2);
  // ApplyProtocol sets the baud again and writes the config. The state becomes kCardReset only
  // after all of this succeeds.
  ApplyProtocol();
  set_state(kCardReset);
}

void Chipi::Transmit(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) {
  if (protocol() == nullptr) Fail(swCardNotReset);
  // Busy before the exchange and idle only after it succeeds. Only a CommsException signals the
  // failed state; other exceptions pass without any signal.
  SignalState(external_ ? kStateBusyExternal : kStateBusy);
  try {
    protocol()->Transmit(buffer, length, capacity);
  } catch (const CommsException&) {
    try {
      SignalState(kStateFailed);
    } catch (const CommsException&) {
      // The exchange's own failure is the one reported.
    }
    throw;
  }
  SignalState(kStateIdle);
}

// A CommsException never leaves PowerDown, and the second command is sent only to an external
// reader.
void Chipi::PowerDown() {
  try {
    SignalState(kStatePowerDown);
    if (external_) {
      Write({kEscape, 0x4B, 0x01, 0x90, 0x90});
      WaitAckLenient();
    }
  } catch (const CommsException&) {
    // The manager must always be able to delete the reader.
  }
}

void Chipi::SendToCard(const std::uint8_t* bytes, std::size_t count) {
  if (state() == kCardRemoved) Fail(swCardPulled);
  // The leading 00 ends any exchange still open. The exchange opened here stays open until
  // FinishExchange writes its 00.
  Write({kEscape});
  BeginTransparent(false);
  Trace(bytes, count, kTraceSent);
  WriteTransparent(bytes, count);
}

void Chipi::FinishExchange() { line().WriteByte(kEscape); }

void Chipi::ExchangeBlock(const std::uint8_t* block, std::uint16_t length, std::uint8_t* receive,
                          std::uint16_t& receivedLength, std::uint16_t receiveCapacity,
                          std::uint32_t bwtMs, std::uint32_t cwtMs) {
  // Zeroed first, so a failure leaves no stale length behind.
  receivedLength = 0;
  if (state() == kCardRemoved) Fail(swCardPulled);
  Trace(block, length, kTraceSent);
  BeginTransparent(false);
  WriteTransparent(block, length);
  ReceiveBlock(receive, receivedLength, receiveCapacity, bwtMs, cwtMs);
  line().WriteByte(kEscape);
}

void Chipi::ExchangeRaw(const std::uint8_t* bytes, std::uint16_t length, std::uint8_t* receive,
                        std::uint16_t& receiveLength, std::uint32_t firstByteTimeoutMs,
                        std::uint32_t interByteTimeoutMs) {
  if (state() == kCardRemoved) Fail(swCardPulled);
  Trace(bytes, length, kTraceSent);
  // `receiveLength` is an input, the exact count to read, and is not changed afterwards. With 0
  // the card wait is lowered around the send, the method waits 250 ms, and it returns without
  // reading.
  const std::uint16_t expected = receiveLength;
  if (expected == 0) SetCardWait(kNoAnswerCardWait);
  BeginTransparent(true);
  WriteTransparent(bytes, length);
  if (expected == 0) {
    line().Wait(250);
    SetCardWait(kNormalCardWait);  // its leading 00 ends the exchange
    return;
  }
  // ReadRaw must receive exactly `expected` bytes; a short read throws swCardTimedOut.
  ReadRaw(receive, expected, firstByteTimeoutMs, interByteTimeoutMs);
  Trace(receive, expected, kTraceReceived);
  line().WriteByte(kEscape);
}

void Chipi::ExchangePps(const std::uint8_t* request, std::uint16_t length, std::uint8_t* response,
                        std::uint16_t& responseLength, std::uint32_t firstByteTimeoutMs,
                        std::uint32_t interByteTimeoutMs) {
  // Unlike the other exchanges this checks no card state and traces nothing.
  BeginTransparent(false);
  WriteTransparent(request, length);
  ReceivePps(response, responseLength, firstByteTimeoutMs, interByteTimeoutMs);
  line().WriteByte(kEscape);
}

void Chipi::DrainInput(std::uint32_t quietMs) {
  // For example, with quietMs 50 a gap of 50 ms ends the drain quietly.
  for (std::size_t dropped = 0; dropped < kMaxSkippedBytes; ++dropped) {
    std::uint8_t b = 0;
    if (line().ReadByte(&b, quietMs) != kSerialOk) return;
  }
  Fail(swCardReaderError);
}

}  // namespace kx
