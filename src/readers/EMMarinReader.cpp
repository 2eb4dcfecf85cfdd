/*
 * Drives the reader through the RTS and DTR lines plus single control bytes, and exchanges card
 * bytes over the same serial line, reading back each byte's echo. OpenReader checks the RTS-to-CTS
 * wiring and sets the name. ColdReset then runs these steps in order: deactivate, activate, start
 * byte, ATR, evaluation, PPS, and the fast-mode switch when 115200 baud was agreed.
 * inverse_convention and fast_mode_ are shared by every step: the first picks byte conversion and
 * odd parity, the second which speed the control bytes need.
 */
#include "readers/EMMarinReader.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "protocol/Atr.h"
#include "readers/AtrEvaluation.h"
#include "readers/Trace.h"

namespace kx {

namespace {

constexpr std::uint8_t kDeactivate = 0xDF;
constexpr std::uint8_t kActivate = 0x9B;
constexpr std::uint8_t kToggleFast = 0x13;
constexpr std::uint8_t kStart = 0x57;
constexpr std::uint32_t kSlow = 9600;
constexpr std::uint32_t kFast = 115200;
// DSR is polled at most 100 times, 10 ms apart, so WaitForDsr gives up after about one second.
constexpr int kDsrChecks = 100;
constexpr std::uint32_t kDsrCheckMs = 10;
constexpr std::size_t kEchoChunk = 16;
// The mask of speeds the reader can run after a PPS (DI 8: 115200 baud).
constexpr std::uint32_t kPpsMask = 0x102;
// Sent once after the switch to fast mode when the card runs T=1; its five answer bytes are read
// and not used.
constexpr std::array<std::uint8_t, 5> kIfsRequest = {0x00, 0xC1, 0x01, 0x0B, 0xCB};

[[noreturn]] void Fail(std::uint16_t sw) { throw CommsException(sw); }

}  // namespace

void EMMarinReader::ConfigureIso(std::uint32_t baud) {
  // Any failure to set the speed is reported as a busy port.
  if (line().ConfigureIso(baud) != kSerialOk) Fail(swComPortBusy);
}

void EMMarinReader::Control(std::uint8_t byte, bool rts, bool dtr) {
  line().SetRts(rts);
  line().SetDtr(dtr);
  line().WriteByte(byte);
}

void EMMarinReader::WaitForDsr(bool on) {
  for (int check = 0; check < kDsrChecks; ++check) {
    if (line().Dsr() == on) return;
    line().Wait(kDsrCheckMs);
  }
  Fail(swCardReaderError);
}

void EMMarinReader::ReadRaw(std::uint8_t* buffer, std::size_t count, std::uint32_t firstMs,
                            std::uint32_t interMs) {
  // Conversion happens only after the whole count has arrived; a short or failed read throws
  // swCardTimedOut instead.
  if (line().Read(buffer, count, ReceiveTime(firstMs), ReceiveTime(interMs)) != kSerialOk) {
    Fail(swCardTimedOut);
  }
  if (inverse_convention) ConvertInverse(buffer, count);
}

void EMMarinReader::WriteEcho(const std::uint8_t* bytes, std::size_t count) {
  std::array<std::uint8_t, kEchoChunk> chunk{};
  std::array<std::uint8_t, kEchoChunk> echo{};
  while (count > 0) {
    // The last byte always goes out alone: 20 bytes go as 16, 3 and 1; 5 bytes go as 4 and 1; 1
    // byte goes as 1.
    const std::size_t n = count == 1 ? 1 : count > kEchoChunk ? kEchoChunk : count - 1;
    std::copy_n(bytes, n, chunk.begin());
    // A copy is converted, so the caller's bytes stay in the logical form that the echo is
    // compared against; ReadRaw converts the echo back.
    if (inverse_convention) ConvertInverse(chunk.data(), n);
    WriteAll(chunk.data(), n);
    // Each echo must come within 20 ms; a missing echo throws swCardTimedOut, a differing one
    // swCardReaderError.
    ReadRaw(echo.data(), n, 20, 20);
    if (!std::equal(echo.begin(), echo.begin() + static_cast<std::ptrdiff_t>(n), bytes)) {
      Fail(swCardReaderError);
    }
    bytes += n;
    count -= n;
  }
}

bool EMMarinReader::Identify() {
  // CTS shows RTS inverted.
  line().SetRts(true);
  line().SetDtr(true);
  if (line().Cts()) {
    line().Wait(100);
    if (line().Cts()) return false;
  }
  line().SetRts(false);
  if (!line().Cts()) {
    line().Wait(100);
    if (!line().Cts()) return false;
  }
  line().SetRts(true);
  line().SetDtr(false);
  return true;
}

void EMMarinReader::Deactivate() {
  // Control bytes always go out at 115200 baud; the line is set back to 9600 afterwards, and
  // fast_mode_ is cleared with it.
  ConfigureIso(kFast);
  Control(kDeactivate, true, true);
  WaitForDsr(true);
  line().SetDtr(false);
  fast_mode_ = 0;
  ConfigureIso(kSlow);
  try {
    std::uint8_t b = 0;
    // At most one stray byte is dropped, waiting 250 ms; a timeout is expected and swallowed.
    ReadRaw(&b, 1, 250, 250);
  } catch (const CommsException&) {
    // Nothing came back: nothing to drop.
  }
  set_state(kCardPresent);
}

void EMMarinReader::Activate() {
  // Only acts while DSR is on. When it does, the activate byte waits for DSR to drop.
  if (!line().Dsr()) return;
  if (!fast_mode_) ConfigureIso(kFast);
  Control(kActivate, true, false);
  WaitForDsr(false);
  if (!fast_mode_) ConfigureIso(kSlow);
}

void EMMarinReader::ToggleFastMode() {
  ConfigureIso(kFast);
  Control(kToggleFast, false, false);
  line().Wait(10);
  line().SetRts(true);
  line().SetDtr(false);
  // The line setting brought back even parity; an inverse-convention card still needs odd.
  if (inverse_convention && line().SetParity(Parity::kOdd) != kSerialOk) Fail(swComPortBusy);
}

void EMMarinReader::ReadAtr() {
  inverse_convention = 0;
  std::array<std::uint8_t, kMaxAtrLength> atr{};
  // TS of an inverse-convention card, read in the direct convention, is 03 with a parity
  // error under even parity; any other damaged byte is noise before TS.
  for (std::size_t skipped = 0;; ++skipped) {
    // The count includes every attempt, so at most kMaxSkippedBytes bytes are read while looking
    // for TS.
    if (skipped == kMaxSkippedBytes) Fail(swCardReaderError);
    const int code = line().Read(&atr[0], 1, 1000, 1000);
    if (code == kSerialOk && (atr[0] == 0x03 || atr[0] == 0x3B)) break;
    if (code == kSerialLineError && atr[0] == 0x03) break;
    // Parity errors on bytes other than 03 are skipped as noise; any other read failure ends the
    // reset.
    if (code != kSerialOk && code != kSerialLineError) Fail(swCardTimedOut);
  }
  if (atr[0] == 0x03) {
    inverse_convention = 1;
    // TS is turned into its direct value here. ReadRaw converts the later bytes, which are read
    // with odd parity.
    ConvertInverse(&atr[0], 1);
    if (line().SetParity(Parity::kOdd) != kSerialOk) Fail(swComPortBusy);
  }
  std::size_t length = 1;
  // The ATR grows one byte at a time until ValidateAtr accepts the prefix. Reaching kMaxAtrLength
  // without acceptance throws swBadATR.
  while (!ValidateAtr(std::span(atr).first(length))) {
    if (length == kMaxAtrLength) Fail(swBadATR);
    ReadRaw(&atr[length], 1, 1000, 1000);
    ++length;
  }
  SetAtr(std::span(atr).first(length));
}

void EMMarinReader::OpenReader() {
  protocol_slot().reset();
  // The name stays empty until the reader is identified and drained. PowerDown tests for an empty
  // name and then skips deactivation for a reader that never opened.
  set_name("");
  ConfigureIso(kSlow);
  if (!Identify()) Fail(swNoCardReader);
  if (line().Drain(50, 50) != kSerialOk) Fail(swCardReaderError);
  fast_mode_ = 0;
  set_name(kName);
}

void EMMarinReader::CheckCard() {
  if (!line().Rlsd()) {
    set_state(kCardAbsent);
    Fail(swNoCardInReader);
  }
  if (state() != kCardReset) set_state(kCardPresent);
}

void EMMarinReader::ColdReset() {
  // A removed card becomes absent and a reset card becomes present, so CheckCard and the reset
  // start from a plain state.
  if (state() == kCardRemoved) set_state(kCardAbsent);
  if (state() == kCardReset) set_state(kCardPresent);
  CheckCard();
  Deactivate();
  line().Wait(10);
  Activate();
  line().Wait(10);
  // The start byte is sent with RTS off and DTR on; the ATR follows on the line, and RTS on with
  // DTR off is restored once it is read.
  Control(kStart, false, true);
  ReadAtr();
  line().SetRts(true);
  line().SetDtr(false);
  EvaluateResetAtr(kRequestAny, true);
  line().Wait(20);
  NegotiatePps(protocol_slot(), kPpsMask);
  if (protocol()->baudRate == kFast) {
    // The reader is switched only once per reset, and the flag records that control bytes now run
    // at 115200.
    if (!fast_mode_) {
      ToggleFastMode();
      fast_mode_ = 1;
    }
    if (protocol()->IsT1) {
      std::array<std::uint8_t, 5> answer{};
      std::uint16_t expected = answer.size();
      ExchangeRaw(kIfsRequest.data(), kIfsRequest.size(), answer.data(), expected, 200, 200);
    }
  }
  set_state(kCardReset);
}

// Only an opened reader (non-empty name) is deactivated. Both control lines are dropped in every
// case.
void EMMarinReader::PowerDown() {
  if (!name().empty()) {
    try {
      Deactivate();
    } catch (const CommsException&) {
      // The manager must always be able to delete the reader.
    }
  }
  line().SetRts(false);
  line().SetDtr(false);
}

void EMMarinReader::Transmit(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) {
  if (protocol() == nullptr) Fail(swCardNotReset);
  protocol()->Transmit(buffer, length, capacity);
}

void EMMarinReader::SendToCard(const std::uint8_t* bytes, std::size_t count) {
  if (state() == kCardRemoved) Fail(swCardPulled);
  Trace(bytes, count, kTraceSent);
  WriteEcho(bytes, count);
}

void EMMarinReader::ExchangeBlock(const std::uint8_t* block, std::uint16_t length,
                                  std::uint8_t* receive, std::uint16_t& receivedLength,
                                  std::uint16_t receiveCapacity, std::uint32_t bwtMs,
                                  std::uint32_t cwtMs) {
  // Cleared first, so a throw from removal, echo or receive leaves zero bytes reported.
  receivedLength = 0;
  if (state() == kCardRemoved) Fail(swCardPulled);
  Trace(block, length, kTraceSent);
  WriteEcho(block, length);
  ReceiveBlock(receive, receivedLength, receiveCapacity, bwtMs, cwtMs);
}

void EMMarinReader::ExchangeRaw(const std::uint8_t* bytes, std::uint16_t length,
                                std::uint8_t* receive, std::uint16_t& receiveLength,
                                std::uint32_t firstByteTimeoutMs,
                                std::uint32_t interByteTimeoutMs) {
  if (state() == kCardRemoved) Fail(swCardPulled);
  Trace(bytes, length, kTraceSent);
  WriteEcho(bytes, length);
  // A zero receive length reads nothing; the 250 ms wait gives the card time to act on the bytes.
  if (receiveLength == 0) {
    line().Wait(250);
    return;
  }
  ReadRaw(receive, receiveLength, firstByteTimeoutMs, interByteTimeoutMs);
  Trace(receive, receiveLength, kTraceReceived);
}

void EMMarinReader::ExchangePps(const std::uint8_t* request, std::uint16_t length,
                                std::uint8_t* response, std::uint16_t& responseLength,
                                std::uint32_t firstByteTimeoutMs,
                                std::uint32_t interByteTimeoutMs) {
  WriteEcho(request, length);
  ReceivePps(response, responseLength, firstByteTimeoutMs, interByteTimeoutMs);
}

}  // namespace kx
