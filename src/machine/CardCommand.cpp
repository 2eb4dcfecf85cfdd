// CARDCMD (opcode 0x7F): builds a command APDU from a block on the stack, exchanges it with the
// card of ComPort and leaves the status word and the data area, with the response delivered
// as the kind says.
//
// Operand byte: bits 7-6 the form (00 short only; 01 short if it fits; 10 short if it fits on
// T=0, else extended; 11 extended), bits 5-0 the kind. The Lc and Le fields on the stack are
// W = 1 byte wide for form 00, else 2. Stack block from B = SP - (4 + 2W + n):
//   CLA INS P1 P2 | Lc (W) | data area (n) | Le (W)
// Kinds 0 and 1: the data area is all fixed data. Kinds 2 to 5: n - 6 bytes of fixed data,
// then a string reference. Kinds 6 to 9 are 2 to 5 without assignment to the string.
//   kind  command data                        Lc sent             Le   response to
//   0     first Lc bytes of the data area     Lc field            no   -
//   1     as 0                                Lc field            yes  data area
//   2     fixed data + string                 (n - 6) + string    no   -
//   3     as 2                                as 2                yes  fixed data, then string
//   4     first Lc bytes of fixed + string    Lc field            no   -
//   5     as 4                                Lc field            yes  fixed data, then string
// Afterwards SP = B + 2 + n, SW1 SW2 at B, the data area at B + 2. Reader and card failures
// (CommsException) become SW1SW2; secure-messaging failures (SMException) SW1SW2 = swSMError
// and LibError. Every length is checked before anything is written to the card command buffer.
#include <algorithm>
#include <cstring>

#include "machine/CardPort.h"
#include "machine/Instructions.h"
#include "machine/Strings.h"

namespace kx::ops {

namespace {

// Data bytes the extended form can carry in the buffer with its header and a 2-byte Le.
constexpr std::uint32_t kMaxCommandData = BytecodeMachine::kCardBufferSize - 9;
constexpr std::uint32_t kStringRefSize = 6;

std::uint32_t LoadField(const std::uint8_t* p, std::uint32_t width) {
  return width == 1 ? p[0] : be::Load16(p);
}

enum Form : std::uint8_t { kShortOnly = 0, kShortIfFits = 1, kShortIfFitsOnT0 = 2, kExtended = 3 };

}  // namespace

void CardCommand(M& m) {
  const std::uint8_t operand = m.OperandByte();
  const std::uint32_t n = m.OperandWord(1);
  const auto form = static_cast<Form>(operand >> 6);
  std::uint32_t kind = operand & 0x3F;
  const std::uint32_t width = form == kShortOnly ? 1 : 2;
  const std::uint32_t blockSize = 4 + 2 * width + n;

  m.CheckStack(-static_cast<std::int64_t>(blockSize));
  const std::uint32_t base = m.sp - blockSize;
  m.StoreSpan(base, blockSize);  // the whole block lies in memory
  std::uint8_t* block = m.Memory() + base;
  std::uint32_t lc = LoadField(block + 4, width);
  const std::uint32_t le = LoadField(block + 4 + width + n, width);
  const std::uint32_t dataArea = base + 4 + width;
  bool assign = true;
  if (kind > 5) {
    kind -= 4;
    assign = false;
  }
  const bool withString = kind >= 2;
  const bool withLe = (kind & 1) != 0;
  const std::uint32_t fixed = withString ? n - kStringRefSize : n;

  m.SetSysWord(sys::kResponseLength, 0);
  bool moved = false;
  auto moveDataArea = [&] {
    if (!moved) std::memmove(m.Memory() + base + 2, m.Memory() + dataArea, n);
    moved = true;
  };
  try {
    // Kinds the compiler never produces, or a string kind without room for its reference, are
    // a malformed command.
    if (kind > 5 || (withString && n < kStringRefSize)) throw CommsException(swCommandFormat);
    CardPort* card = m.card.get();
    if (card == nullptr) throw CommsException(swNoCardReader);
    card->SelectReader(m.SysByte(sys::kComPort));

    // Command data: the fixed bytes, then the string's characters, checked against the
    // buffer before anything is written.
    StringRef string;
    StringData text;
    if (withString) {
      string = ReadStringRef(m, std::uint64_t{dataArea} + fixed);
      text = Resolve(m, string);
      if (kind == 2 || kind == 3) {
        lc = fixed + text.length;
        if (form == kShortOnly && lc > 255) throw CommsException(swCommandTooLong);
      }
    }
    if (lc > kMaxCommandData) throw CommsException(swCommandTooLong);
    std::uint8_t* buffer = m.cardBuffer;
    std::memset(buffer, 0, BytecodeMachine::kCardBufferSize);
    std::memcpy(buffer, block, 4);
    const std::uint32_t fromArea = std::min(fixed, lc);
    std::memcpy(buffer + 7, m.Memory() + dataArea, fromArea);
    if (withString && lc > fixed) {
      const std::uint32_t fromString = std::min(text.length, lc - fixed);
      std::memcpy(buffer + 7 + fixed, StringBytes(m, text), fromString);
    }

    const CardPort::Overhead overhead =
        card->EncryptionOverhead(lc, withLe ? static_cast<std::int32_t>(le) : -1);
    moveDataArea();

    const bool fits =
        std::uint64_t{lc} + overhead.command <= 255 && std::uint64_t{le} + overhead.response <= 256;
    bool extended = false;
    switch (form) {
      case kShortOnly:
        if (!fits) throw CommsException(swCommandTooLong);
        break;
      case kShortIfFits:
        extended = !fits;
        break;
      case kShortIfFitsOnT0:
        extended = !(card->SelectedUsesT0() && fits);
        break;
      case kExtended:
        extended = true;
        break;
    }

    // Le only for odd kinds; a kind with Le but no data area sends no Le either.
    const bool sendLe = withLe && n != 0;
    std::uint16_t length;
    if (!extended) {
      if (lc == 0) {
        buffer[4] = static_cast<std::uint8_t>(le);
        length = sendLe ? 5 : 4;
      } else {
        buffer[4] = static_cast<std::uint8_t>(lc);
        std::memmove(buffer + 5, buffer + 7, lc);
        if (withLe) buffer[5 + lc] = static_cast<std::uint8_t>(le);
        length = static_cast<std::uint16_t>(lc + (withLe ? 6 : 5));
      }
    } else {
      buffer[4] = 0;
      if (lc == 0) {
        be::Store16(buffer + 5, static_cast<std::uint16_t>(le));
        length = sendLe ? 7 : 4;
      } else {
        be::Store16(buffer + 5, static_cast<std::uint16_t>(lc));
        if (withLe) be::Store16(buffer + 7 + lc, static_cast<std::uint16_t>(le));
        length = static_cast<std::uint16_t>(lc + (withLe ? 9 : 7));
      }
    }

    card->Exchange(buffer, length, BytecodeMachine::kCardBufferSize);
    if (length < 2) throw CommsException(swCardError);
    length = std::min<std::uint16_t>(length, BytecodeMachine::kCardBufferSize);
    m.cardLength = length;
    const std::uint32_t responseLength = length - 2u;
    m.SetSysWord(sys::kResponseLength, static_cast<std::uint16_t>(responseLength));
    m.SetSysWord(sys::kSW1SW2, be::Load16(buffer + responseLength));

    // The response into the data area, now at B + 2.
    if (withLe) {
      const std::uint32_t toArea = std::min(responseLength, fixed);
      std::memcpy(m.StoreSpan(std::uint64_t{base} + 2, toArea), buffer, toArea);
      if (withString && assign) {
        const std::uint32_t rest = responseLength - toArea;
        std::memcpy(m.scratch.data(), buffer + toArea, rest);
        StoreResult(m, string, rest);
      }
    }
  } catch (const CommsException& e) {
    m.SetSysWord(sys::kSW1SW2, e.sw());
  } catch (const SMException& e) {
    m.SetSysWord(sys::kLibError, SMLibError(e.code()));
    m.SetSysWord(sys::kSW1SW2, swSMError);
  }
  moveDataArea();
  m.sp = base + 2 + n;
  be::Store16(m.Memory() + base, m.SysWord(sys::kSW1SW2));
}

}  // namespace kx::ops
