/*
 * Turns an ATR into a protocol object and optionally renegotiates it. EvaluateAtr parses the ATR,
 * picks T=0 or T=1 from the request and the card's offer, then builds and times the object.
 * NegotiatePps works on that object once its reader is set, may replace a T0 by a T1 built from
 * the same parameters, and then sets the new baud rate and timing.
 */
#include "readers/AtrEvaluation.h"

#include <algorithm>
#include <array>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "protocol/Atr.h"
#include "protocol/CardChannel.h"
#include "protocol/T0.h"
#include "protocol/T1.h"
#include "readers/Trace.h"

namespace kx {

namespace {

// The card that must stay at T=0 even though its ATR offers T=1.
constexpr std::array<std::uint8_t, 24> kSpecialAtr = [] {
  std::array<std::uint8_t, 24> atr = {0x3B, 0xFD, 0x13, 0x00, 0xFF, 0xC0, 0x80, 0x31,
                                      0x80, 0x75, 'K',  'X',  '4',  '.',  '1',  ' ',
                                      'R',  'S',  'A',  '-',  'A',  'E',  'S',  0x00};
  // The TCK is the XOR of every byte from T0 on, so the table matches an ATR whose check byte is
  // correct.
  std::uint8_t tck = 0;
  for (std::size_t i = 1; i + 1 < atr.size(); ++i) tck ^= atr[i];
  atr[23] = tck;
  return atr;
}();

[[noreturn]] void BadAtr() { throw CommsException(swBadATR); }

}  // namespace

void EvaluateAtr(std::span<const std::uint8_t> atr, std::unique_ptr<T0T1Protocol>& slot,
                 std::int32_t port, int requested, bool checkTck) {
  // Emptied first, so any throw below leaves the slot empty.
  slot.reset();
  if (port != 0) TraceBytes(port, atr.data(), atr.size(), kTraceAtr);

  ATRParameters params;
  if (!ParseAtr(atr, checkTck, params)) BadAtr();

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
  // With T1Offered cleared, PPS for this card names T=0 and never switches it to T=1.
  if (std::ranges::equal(atr, kSpecialAtr)) protocol->T1Offered = 0;
  slot = std::move(protocol);
}

void NegotiatePps(std::unique_ptr<T0T1Protocol>& slot, std::uint32_t capabilityMask) {
  if (!slot || slot->baudRate != 9600) return;
  if (slot->reader == nullptr) throw KX_INTERNAL_ERROR("Reader");

  const std::uint8_t d = slot->DI;
  std::uint8_t targetDi = 0;
  // The first matching rule wins. Example: card DI 8 with reader bits DI5 and DI8: DI5 is skipped
  // because d is 8, so DI8 is chosen.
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
    request[0] = 0xFF;
    // PPS0 announces PPS1 and names the protocol; PPS1 holds 1 in the high nibble and the DI in
    // the low; PCK makes the XOR of all four bytes 0.
    request[1] = static_cast<std::uint8_t>(0x10 + slot->T1Offered);
    request[2] = static_cast<std::uint8_t>(0x10 + targetDi);
    request[3] = request[0] ^ request[1] ^ request[2];
    requestLength = 4;
  } else {
    // Without a faster speed, PPS is sent only to move a T0 object to a card offering T=1.
    if (slot->IsT1 || !slot->T1Offered) return;
    request = {0xFF, 0x01, 0xFE, 0x00};
    requestLength = 3;
    targetDi = 1;
  }

  std::array<std::uint8_t, 4> response{};
  std::uint16_t responseLength = response.size();
  slot->reader->ExchangePps(request.data(), requestLength, response.data(), responseLength, 1000,
                            1000);
  if (responseLength > response.size()) throw CommsException(swPTSError);

  std::uint8_t pps0 = request[1];
  const auto answer = std::span(response).first(responseLength);
  if (answer.size() == requestLength &&
      std::ranges::equal(answer, std::span(request).first(requestLength))) {
    // The card echoed the request: accepted as asked.
  } else if (requestLength == 4 && answer.size() == 3) {
    // The card keeps the speed but accepts the protocol.
    const std::uint8_t p = request[1] & static_cast<std::uint8_t>(~0x10);
    if (answer[0] != 0xFF || answer[1] != p || answer[2] != (0xFF ^ p)) {
      throw CommsException(swPTSError);
    }
    // Example: request FF 11 15 FB answered by FF 01 FE: T=1 is taken at DI 1.
    pps0 = p;
    targetDi = 1;
  } else {
    throw CommsException(swPTSError);
  }

  if (!slot->IsT1 && (pps0 & 0x01)) {
    // The replacement is built from the same ATR parameters and takes over the reader.
    auto t1 = std::make_unique<T1>(static_cast<const ATRParameters&>(*slot));
    t1->reader = slot->reader;
    slot = std::move(t1);
  }
  slot->baudRate = BaudRate(1, targetDi);
  slot->ComputeTiming();
}

}  // namespace kx
