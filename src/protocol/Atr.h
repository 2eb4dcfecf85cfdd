// Answer-to-reset (ISO/IEC 7816-3) reading: structure and check byte, transmission parameters,
// historical bytes and the inverse convention. Choosing the protocol from an ATR and the
// protocol and parameter selection (PPS) belong to the reader: readers/AtrEvaluation.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kx {

// The transmission parameters read from an ATR, with the defaults of a card that names none.
// When the ATR has several groups for T=1, a later group's TA and TB overwrite what an earlier
// one gave: IFSC, CWI and BWI come from the last T=1 group that has them.
struct ATRParameters {
  std::uint8_t FI = 1;               // TA1 high nibble: clock rate conversion index
  std::uint8_t DI = 1;               // TA1 low nibble: baud rate adjustment index
  std::uint8_t N = 0;                // TC1: extra guard time
  std::uint8_t WI = 10;              // TC2: waiting time integer of T=0
  std::uint8_t CWI = 13;             // TB for T=1, low nibble: character waiting time integer
  std::uint8_t BWI = 4;              // TB for T=1, high nibble: block waiting time integer
  std::uint8_t IFSC = 32;            // TA for T=1: information field size of the card
  std::uint32_t baudRate = 9600;     // bits per second on the line
  std::uint32_t characterTime = 12;  // etu per character, guard time included
  std::uint8_t T1Offered = 0;        // the ATR offers T=1
  std::uint8_t FirstNotT0 = 0;       // the card's first or only protocol is not T=0
};

// An ATR holds at most this many bytes (TS included).
inline constexpr std::size_t kMaxAtrLength = 33;

// Structural check: the interface bytes, the historical bytes and TCK (when a protocol other
// than T=0 is named) add up to the length exactly.
bool ValidateAtr(std::span<const std::uint8_t> atr);

// Fills params from a structurally valid ATR whose TS is 3B or 3F. Returns false for an ATR
// that is not usable (bad structure, bad TS, wrong TCK when checkTck is set). Parameters that
// cannot be honoured (reserved Fi/Di in specific mode, IFSC 0 or 255, a bad T=1 check kind)
// throw swBadATR.
bool ParseAtr(std::span<const std::uint8_t> atr, bool checkTck, ATRParameters& params);

// Di x 3571200 / Fi: the card clock is taken as 3.5712 MHz, so FI = DI = 1 gives 9600.
// A reserved Fi or Di throws swBadATR.
std::uint32_t BaudRate(std::uint8_t fi, std::uint8_t di);

// The historical bytes of a valid ATR (their count is the low nibble of T0). An invalid ATR
// throws swBadATR.
std::span<const std::uint8_t> HistoricalBytes(std::span<const std::uint8_t> atr);

// Converts bytes between the inverse and the direct convention in place: each byte becomes its
// bit-reversed complement (3F <-> 03).
void ConvertInverse(std::uint8_t* bytes, std::size_t count);

}  // namespace kx
