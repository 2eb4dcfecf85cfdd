/*
 * Reads an ISO/IEC 7816-3 answer to reset. WalkAtr follows the TD chain to find where the
 * historical bytes and TCK lie. ParseAtr reads the interface bytes again, in order, to fill
 * ATRParameters, and EvaluateAtr turns the result into a T0 or T1 object held in the caller's
 * slot. NegotiatePps then works on that slot: it asks the card, through the slot's reader, for a
 * faster Di or for T=1, and replaces the object when the protocol changes. Errors that mean the
 * card cannot be served throw CommsException.
 */
#include "protocol/Atr.h"

#include <algorithm>
#include <array>

#include "protocol/Codes.h"
#include "protocol/Exceptions.h"
#include "protocol/T0.h"
#include "protocol/T1.h"
#include "readers/Trace.h"

namespace kx {

namespace {

// Bits of the high nibble of T0 or a TD byte, each saying the matching interface byte follows; the
// bytes appear in the order TA, TB, TC, TD.
constexpr std::uint8_t kTA = 0x10;
constexpr std::uint8_t kTB = 0x20;
constexpr std::uint8_t kTC = 0x40;
constexpr std::uint8_t kTD = 0x80;

// Reads ATR bytes front to back and refuses to read past the end.
class AtrCursor {
 public:
  explicit AtrCursor(std::span<const std::uint8_t> atr, std::size_t start)
      : atr_(atr), pos_(start) {}
  // Returns false rather than reading past the end, so ParseAtr turns a truncated ATR into a false
  // result.
  bool Next(std::uint8_t& byte) {
    if (pos_ >= atr_.size()) return false;
    byte = atr_[pos_++];
    return true;
  }

 private:
  std::span<const std::uint8_t> atr_;
  std::size_t pos_;
};

// Where the parts of an ATR lie, from walking its indicator bytes without reading anything
// but T0 and the TD bytes.
struct AtrLayout {
  bool valid = false;
  std::size_t historicalOffset = 0;
  std::size_t historicalCount = 0;
  bool tckPresent = false;
};

// Counts one byte per TA, TB and TC bit and reads only the TD bytes to get the next nibble. TCK is
// expected once any TD names a protocol other than 0. Example: 3B 02 41 42 has no indicator bits,
// so the historical bytes start at 2 and number 2, and the length must be exactly 4.
AtrLayout WalkAtr(std::span<const std::uint8_t> atr) {
  AtrLayout layout;
  if (atr.size() < 2) return layout;
  std::size_t pos = 2;
  std::uint8_t y = atr[1] & 0xF0;
  for (;;) {
    for (std::uint8_t bit : {kTA, kTB, kTC}) {
      if (y & bit) ++pos;
    }
    if (!(y & kTD)) break;
    if (pos >= atr.size()) return layout;  // TD must lie inside the ATR
    const std::uint8_t td = atr[pos++];
    if (td & 0x0F) layout.tckPresent = true;
    y = td & 0xF0;
  }
  layout.historicalOffset = pos;
  layout.historicalCount = atr[1] & 0x0F;
  // One byte too many or too few makes the ATR invalid.
  layout.valid = atr.size() == pos + layout.historicalCount + (layout.tckPresent ? 1 : 0);
  return layout;
}

// Indexed by the Fi and Di nibbles of TA1; a 0 entry marks an index that IsReserved rejects.
constexpr std::array<std::uint16_t, 16> kFi = {372, 372, 558, 744,  1116, 1488, 1860, 0,
                                               0,   512, 768, 1024, 1536, 2048, 0,    0};
constexpr std::array<std::uint8_t, 16> kDi = {0, 1, 2, 4, 8, 16, 32, 0, 12, 20, 0, 0, 0, 0, 0, 0};

// With FI = DI = 1 this gives 1 x 3571200 / 372 = 9600, the default rate; DI = 2 gives 19200.
constexpr std::uint32_t kCardClock = 3571200;

// The card that must stay at T=0 even though its ATR offers T=1.
constexpr std::array<std::uint8_t, 24> kSpecialAtr = [] {
  std::array<std::uint8_t, 24> atr = {0x3B, 0xFD, 0x13, 0x00, 0xFF, 0xC0, 0x80, 0x31,
                                      0x80, 0x75, 'K',  'X',  '4',  '.',  '1',  ' ',
                                      'R',  'S',  'A',  '-',  'A',  'E',  'S',  0x00};
  // TCK is the XOR of the bytes after TS, so the finished array XORs to zero from index 1 on and
  // passes ParseAtr's check.
  std::uint8_t tck = 0;
  for (std::size_t i = 1; i + 1 < atr.size(); ++i) tck ^= atr[i];
  atr[23] = tck;
  return atr;
}();

constexpr std::uint8_t BitReversedComplement(std::uint8_t b) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r |= static_cast<std::uint8_t>(((b >> i) & 1) << (7 - i));
  return static_cast<std::uint8_t>(~r);
}

// Built at compile time. Example: 3F = 00111111 reverses to FC, whose complement is 03.
constexpr std::array<std::uint8_t, 256> kInverse = [] {
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = BitReversedComplement(static_cast<std::uint8_t>(i));
  return table;
}();

[[noreturn]] void BadAtr() { throw CommsException(swBadATR); }

// Nibbles above 0x0F are refused before they can index the 16-entry tables.
bool IsReserved(std::uint8_t fi, std::uint8_t di) {
  return fi > 0x0F || di > 0x0F || kFi[fi] == 0 || kDi[di] == 0;
}

}  // namespace

bool ValidateAtr(std::span<const std::uint8_t> atr) { return WalkAtr(atr).valid; }

std::uint32_t BaudRate(std::uint8_t fi, std::uint8_t di) {
  if (IsReserved(fi, di)) BadAtr();
  return kDi[di] * kCardClock / kFi[fi];
}

bool ParseAtr(std::span<const std::uint8_t> atr, bool checkTck, ATRParameters& params) {
  if (atr.empty() || !ValidateAtr(atr)) return false;
  if (atr[0] != 0x3B && atr[0] != 0x3F) return false;
  // Reset first, so anything the ATR does not name keeps the no-name default, whatever params held
  // before.
  params = ATRParameters{};

  AtrCursor cursor(atr, 2);
  std::uint8_t byte = 0;
  std::uint8_t y = atr[1] & 0xF0;
  bool tckExists = false;
  bool t15Present = false;

  // Global bytes TA1, TB1, TC1.
  if (y & kTA) {
    if (!cursor.Next(byte)) return false;
    params.FI = byte >> 4;
    params.DI = byte & 0x0F;
  }
  if ((y & kTB) && !cursor.Next(byte)) return false;
  if (y & kTC) {
    if (!cursor.Next(byte)) return false;
    params.N = byte;
  }

  if (y & kTD) {
    if (!cursor.Next(byte)) return false;
    const std::uint8_t t = byte & 0x0F;
    // TD1 names the first protocol; a TA2 that follows overrides this with its own low nibble.
    params.FirstNotT0 = t != 0;
    if (t != 0) {
      params.T1Offered = 1;
      tckExists = true;
    }
    y = byte & 0xF0;

    // TA2 (specific mode), TB2 (unused), TC2 (WI).
    bool ta2Present = false;
    std::uint8_t ta2 = 0;
    if (y & kTA) {
      if (!cursor.Next(ta2)) return false;
      ta2Present = true;
      params.FirstNotT0 = (ta2 & 0x0F) != 0;
    }
    if ((y & kTB) && !cursor.Next(byte)) return false;
    if (y & kTC) {
      if (!cursor.Next(byte)) return false;
      params.WI = byte;
    }

    // TD2 and later: each names the protocol its following TA, TB and TC belong to.
    while (y & kTD) {
      if (!cursor.Next(byte)) return false;
      const std::uint8_t t = byte & 0x0F;
      if (t != 0) tckExists = true;
      y = byte & 0xF0;
      if (t == 1) params.T1Offered = 1;
      if (t == 15) t15Present = true;
      if (y & kTA) {
        if (!cursor.Next(byte)) return false;
        if (t == 1) {
          if (byte == 0 || byte == 0xFF) BadAtr();
          params.IFSC = byte;
        }
      }
      if (y & kTB) {
        if (!cursor.Next(byte)) return false;
        if (t == 1) {
          params.BWI = byte >> 4;
          params.CWI = byte & 0x0F;
        }
      }
      if (y & kTC) {
        if (!cursor.Next(byte)) return false;
        // The T=1 check kind: 0 is LRC, 1 is CRC, which only a card starting at T=0 may ask.
        if (t == 1 && (byte > 1 || (byte == 1 && params.FirstNotT0))) BadAtr();
      }
    }

    // A missing TA2, or one with bit 0x10 set, means negotiable mode: the card starts at 9600 and
    // NegotiatePps may raise it later. Otherwise TA1's Fi and Di apply at once.
    if (!ta2Present || (ta2 & 0x10)) {
      params.baudRate = 9600;  // negotiable mode starts at the default speed
    } else {
      params.baudRate = BaudRate(params.FI, params.DI);
      if (params.baudRate == 0) BadAtr();
    }

    // The XOR from T0 through TCK must be zero.
    if (checkTck && tckExists) {
      std::uint8_t sum = 0;
      for (std::size_t i = 1; i < atr.size(); ++i) sum ^= atr[i];
      if (sum != 0) return false;
    }
  } else {
    params.baudRate = 9600;
  }

  // Example: N = 2 without T=15 gives 14 etu. With T=15, N is scaled by the ratio of the rates:
  // baudRate 9600 with Fi/Di giving 19200 yields (2 x 9600 + 9600) / 19200 + 12 = 13.
  if (params.N == 255) {
    params.characterTime = 11;
  } else if (!t15Present) {
    params.characterTime = params.N + 12u;
  } else {
    // Reserved Fi or Di only matter in specific mode (rejected above); at the negotiable
    // speed the guard time then counts in etu of the present rate.
    const std::uint64_t rate =
        IsReserved(params.FI, params.DI) ? params.baudRate : BaudRate(params.FI, params.DI);
    params.characterTime = static_cast<std::uint32_t>(
        (params.N * std::uint64_t{params.baudRate} + rate / 2) / rate + 12);
  }
  return true;
}

void EvaluateAtr(std::span<const std::uint8_t> atr, std::unique_ptr<T0T1Protocol>& slot,
                 std::int32_t port, int requested, bool checkTck) {
  // Emptied first, so every throw below leaves the caller with no protocol rather than the
  // previous card's.
  slot.reset();
  if (port != 0) TraceBytes(port, atr.data(), atr.size(), kTraceAtr);

  ATRParameters params;
  if (!ParseAtr(atr, checkTck, params)) BadAtr();

  // kRequestT0 and kRequestT1 force a protocol and throw when the ATR does not allow it; any other
  // value follows the card's first protocol.
  bool useT1 = false;
  if (requested == kRequestT0) {
    if (params.FirstNotT0) BadAtr();
  } else if (requested == kRequestT1) {
    if (!params.T1Offered) BadAtr();
    useT1 = true;
  } else {
    useT1 = params.FirstNotT0 != 0;
  }

  std::unique_ptr<T0T1Protocol> protocol;
  if (useT1) {
    protocol = std::make_unique<T1>(params);
  } else {
    protocol = std::make_unique<T0>(params);
  }
  protocol->ComputeTiming();
  // This one ATR keeps its object but clears T1Offered, so NegotiatePps never requests T=1 for it.
  if (std::ranges::equal(atr, kSpecialAtr)) protocol->T1Offered = 0;
  slot = std::move(protocol);
}

void NegotiatePps(std::unique_ptr<T0T1Protocol>& slot, std::uint32_t capabilityMask) {
  // Only a card still at the default 9600 is negotiated.
  if (!slot || slot->baudRate != 9600) return;
  if (slot->reader == nullptr) throw KX_INTERNAL_ERROR("Reader");

  const std::uint8_t d = slot->DI;
  std::uint8_t targetDi = 0;
  // The first branch whose capability bit is set and whose test on the card's DI holds picks the
  // target. Example: DI 6 with only kPpsDi5 and kPpsDi4 set gives 5.
  if ((capabilityMask & kPpsDi6) && d == 6) {
    targetDi = 6;
  } else if ((capabilityMask & kPpsDi9) && (d == 9 || d == 6)) {
    targetDi = 9;
  } else if ((capabilityMask & kPpsDi5) && d > 4 && d != 8) {
    targetDi = 5;
  } else if ((capabilityMask & kPpsDi8) && d > 4) {
    targetDi = 8;
  } else if ((capabilityMask & kPpsDi4) && d > 3) {
    targetDi = 4;
  } else if ((capabilityMask & kPpsDi3) && d > 2) {
    targetDi = 3;
  } else if ((capabilityMask & kPpsDi2) && d > 1) {
    targetDi = 2;
  }

  std::array<std::uint8_t, 4> request{};
  std::uint16_t requestLength = 0;
  if (targetDi != 0) {
    // PPSS FF; PPS0 with the bit saying PPS1 follows, plus 1 for T=1 when offered; PPS1 with Fi
    // index 1 and the chosen Di; then the XOR check byte.
    request[0] = 0xFF;
    request[1] = static_cast<std::uint8_t>(0x10 + slot->T1Offered);
    request[2] = static_cast<std::uint8_t>(0x10 + targetDi);
    request[3] = request[0] ^ request[1] ^ request[2];
    requestLength = 4;
  } else {
    // With no faster speed, the only reason left to negotiate is a switch from T=0 to T=1. FF 01
    // FE asks for T=1 without PPS1, and Di 1 keeps 9600.
    if (slot->IsT1 || !slot->T1Offered) return;
    request = {0xFF, 0x01, 0xFE, 0x00};
    requestLength = 3;
    targetDi = 1;
  }

  std::array<std::uint8_t, 4> response{};
  std::uint16_t responseLength = response.size();
  slot->reader->ExchangePps(request.data(), requestLength, response.data(), responseLength, 1000,
                            1000);
  // responseLength is read back after the exchange; a value above the 4-byte buffer counts as a
  // failed exchange.
  if (responseLength > response.size()) throw CommsException(swPTSError);

  std::uint8_t pps0 = request[1];
  const auto answer = std::span(response).first(responseLength);
  if (answer.size() == requestLength &&
      std::ranges::equal(answer, std::span(request).first(requestLength))) {
    // The card echoed the request: accepted as asked.
  } else if (requestLength == 4 && answer.size() == 3) {
    // The card keeps the speed but accepts the protocol.
    const std::uint8_t p = request[1] & static_cast<std::uint8_t>(~0x10);
    // With PPS1 left out of the answer, Fi and Di stay at the default, so targetDi falls back to
    // 1. The answer's PPS0 must be ours without the PPS1 bit, and its check byte must match.
    if (answer[0] != 0xFF || answer[1] != p || answer[2] != (0xFF ^ p)) {
      throw CommsException(swPTSError);
    }
    pps0 = p;
    targetDi = 1;
  } else {
    throw CommsException(swPTSError);
  }

  if (!slot->IsT1 && (pps0 & 0x01)) {
    // Only the ATRParameters part of the old object carries over. The reader is copied by hand,
    // and the rate set below replaces the copied one.
    auto t1 = std::make_unique<T1>(static_cast<const ATRParameters&>(*slot));
    t1->reader = slot->reader;
    slot = std::move(t1);
  }
  // Example: targetDi 2 gives 19200; a fallback to 1 gives 9600.
  slot->baudRate = BaudRate(1, targetDi);
  slot->ComputeTiming();
}

std::span<const std::uint8_t> HistoricalBytes(std::span<const std::uint8_t> atr) {
  const AtrLayout layout = WalkAtr(atr);
  // Throws rather than returning an empty span, so an empty result means the ATR names zero
  // historical bytes.
  if (!layout.valid) BadAtr();
  return atr.subspan(layout.historicalOffset, layout.historicalCount);
}

void ConvertInverse(std::uint8_t* bytes, std::size_t count) {
  // Applying it twice restores the bytes, since bit reversal and complement each undo themselves.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = kInverse[bytes[i]];
}

}  // namespace kx
