/*
 * Runs the T=0 character protocol over any T0Link. Each function sends the five-byte header, then
 * reads procedure bytes: nulls are skipped, INS (or INS XOR 01) moves all remaining data, its
 * complement moves one byte. SW1 SW2 end the exchange with FinishExchange, and every protocol
 * error also calls FinishExchange before throwing swT0Error.
 */
#include "readers/HostT0.h"

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "readers/SerialReader.h"

namespace kx {

namespace {

constexpr std::uint8_t kNull = 0x60;

// SW1 is any 6x or 9x byte except the null 60.
bool IsSw1(std::uint8_t b) { return b != kNull && ((b & 0xF0) == 0x60 || (b & 0xF0) == 0x90); }

[[noreturn]] void ProtocolError(T0Link& link) {
  link.FinishExchange();
  throw CommsException(swT0Error);
}

std::uint8_t Receive(T0Link& link, std::uint32_t t) {
  std::uint8_t b = 0;
  link.ReceiveFromCard(&b, 1, t);
  return b;
}

// SW2 after SW1, then the end of the exchange.
void Status(T0Link& link, std::uint8_t sw1, std::uint8_t* response, std::uint32_t t) {
  response[0] = sw1;
  response[1] = Receive(link, t);
  link.FinishExchange();
}

}  // namespace

void HostT0SendHeader(T0Link& link, const std::uint8_t* header, std::uint8_t* response,
                      std::uint32_t t) {
  // Commands without data go out with P3 0.
  const std::uint8_t command[5] = {header[0], header[1], header[2], header[3], 0};
  const std::uint8_t ins = header[1];
  link.SendToCard(command, 5);
  for (std::size_t skipped = 0;;) {
    const std::uint8_t b = Receive(link, t);
    if (b == kNull) continue;
    if (IsSw1(b)) return Status(link, b, response, t);
    // Echoed INS bytes carry no data here; at most kMaxSkippedBytes are tolerated before a
    // protocol error.
    if ((b == ins || b == (ins ^ 1)) && ++skipped < kMaxSkippedBytes) continue;
    ProtocolError(link);
  }
}

void HostT0SendData(T0Link& link, const std::uint8_t* headerAndData, std::uint8_t* response,
                    std::uint32_t t) {
  const std::uint8_t ins = headerAndData[1];
  std::size_t remaining = headerAndData[4];
  const std::uint8_t* next = headerAndData + 5;
  link.SendToCard(headerAndData, 5);
  while (remaining > 0) {
    const std::uint8_t b = Receive(link, t);
    if (b == kNull) continue;
    if (IsSw1(b)) return Status(link, b, response, t);
    if (b == ins || b == (ins ^ 1)) {
      link.SendToCard(next, remaining);
      remaining = 0;
    } else if ((b ^ ins) == 0xFF || (b ^ ins) == 0xFE) {
      link.SendToCard(next++, 1);
      --remaining;
    } else {
      ProtocolError(link);
    }
  }
  // All data is sent, so only nulls and SW1 may follow.
  for (;;) {
    const std::uint8_t b = Receive(link, t);
    if (b == kNull) continue;
    if (IsSw1(b)) return Status(link, b, response, t);
    ProtocolError(link);
  }
}

std::uint16_t HostT0ReceiveData(T0Link& link, const std::uint8_t* header, std::uint8_t* response,
                                std::uint16_t capacity, std::uint32_t t) {
  const std::uint8_t ins = header[1];
  // P3 0 means 256 bytes: with capacity 257 the call throws before anything is sent, since 256 + 2
  // are needed.
  std::size_t remaining = header[4] == 0 ? 256 : header[4];
  std::size_t received = 0;
  if (remaining + 2 > capacity) throw CommsException(swResponseTooLong);
  link.SendToCard(header, 5);
  for (;;) {
    const std::uint8_t b = Receive(link, t);
    if (b == kNull) continue;
    if (IsSw1(b)) {
      response[received] = b;
      response[received + 1] = Receive(link, t);
      link.FinishExchange();
      return static_cast<std::uint16_t>(received + 2);
    }
    if (b == ins || b == (ins ^ 1)) {
      if (remaining > 0) link.ReceiveFromCard(response + received, remaining, t);
      received += remaining;
      remaining = 0;
    } else if ((b ^ ins) == 0xFF || (b ^ ins) == 0xFE) {
      // A one-byte request after all data has arrived is a protocol error.
      if (remaining == 0) ProtocolError(link);
      response[received++] = Receive(link, t);
      --remaining;
    } else {
      ProtocolError(link);
    }
  }
}

}  // namespace kx
