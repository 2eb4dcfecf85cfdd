// What a reader does with the ATR of a reset: the choice between T=0 and T=1 and the protocol
// object built for it, and the optional protocol and parameter selection (PPS) after it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "protocol/T0T1Protocol.h"

namespace kx {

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

}  // namespace kx
