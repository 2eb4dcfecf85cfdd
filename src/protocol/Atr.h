// Answer-to-reset (ISO/IEC 7816-3) evaluation: structure and check byte, transmission
// parameters, the choice between T=0 and T=1, protocol and parameter selection (PPS),
// historical bytes and the inverse convention.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kx {

class T0T1Protocol;

// The transmission parameters read from an ATR, with the defaults of a card that names none.
struct ATRParameters {
  std::uint8_t FI = 1;               // TA1 high nibble: clock rate conversion index
  std::uint8_t DI = 1;               // TA1 low nibble: baud rate adjustment index
  std::uint8_t N = 0;                // TC1: extra guard time
  std::uint8_t WI = 10;              // TC2: waiting time integer of T=0
  std::uint8_t CWI = 13;             // first TB for T=1, low nibble: character waiting time integer
  std::uint8_t BWI = 4;              // first TB for T=1, high nibble: block waiting time integer
  std::uint8_t IFSC = 32;            // first TA for T=1: information field size of the card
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

// Requested protocol values of EvaluateAtr.
inline constexpr int kRequestT0 = 0;
inline constexpr int kRequestT1 = 1;
inline constexpr int kRequestAny = 255;

// Replaces the protocol object in slot by a T0 or T1 built from the ATR. A port other than 0
// traces the ATR first. Throws swBadATR for an unusable ATR or a protocol the card cannot run;
// the slot is then empty. The caller sets the new object's reader.
void EvaluateAtr(std::span<const std::uint8_t> atr, std::unique_ptr<T0T1Protocol>& slot,
                 std::int32_t port, int requested, bool checkTck);

// Capability mask bits of NegotiatePps: the DI values a reader can run.
inline constexpr std::uint32_t kPpsDi2 = 0x04;
inline constexpr std::uint32_t kPpsDi3 = 0x08;
inline constexpr std::uint32_t kPpsDi4 = 0x10;
inline constexpr std::uint32_t kPpsDi5 = 0x20;
inline constexpr std::uint32_t kPpsDi6 = 0x40;
inline constexpr std::uint32_t kPpsDi8 = 0x100;
inline constexpr std::uint32_t kPpsDi9 = 0x200;

// Optional PPS after EvaluateAtr, through the reader of the protocol object in slot: raises the
// speed to the best DI that card and reader share, or switches a T=0 object to T=1. Does
// nothing unless the card runs at the negotiable 9600 baud. An unexpected answer throws
// swPTSError.
void NegotiatePps(std::unique_ptr<T0T1Protocol>& slot, std::uint32_t capabilityMask);

// The historical bytes of a valid ATR (their count is the low nibble of T0). An invalid ATR
// throws swBadATR.
std::span<const std::uint8_t> HistoricalBytes(std::span<const std::uint8_t> atr);

// Converts bytes between the inverse and the direct convention in place: each byte becomes its
// bit-reversed complement (3F <-> 03).
void ConvertInverse(std::uint8_t* bytes, std::size_t count);

}  // namespace kx
