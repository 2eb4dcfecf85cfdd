/*
 * Carries a command APDU over T=0. A short case 3 or 4 command goes out as a header with its data,
 * a longer one in ENVELOPE pieces, and a case 1 or 2 command as a header alone. The card's 61xx
 * and 6Cxx statuses then drive GET RESPONSE rounds or a resend of the header. Every exchange uses
 * the longer of the protocol's and the reader's waiting times, and every received count is checked
 * before it is copied.
 */
#include "protocol/T0.h"

#include <algorithm>
#include <cstring>

#include "protocol/Codes.h"
#include "protocol/CommandApdu.h"
#include "protocol/Exceptions.h"

namespace kx {

namespace {

[[noreturn]] void Fail(std::uint16_t sw) { throw CommsException(sw); }

std::uint16_t StatusAt(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

bool Success(std::uint16_t sw) { return sw == 0x9000 || (sw >> 8) == 0x61; }

// P3 as a count: 0 stands for 256.
unsigned Count(std::uint8_t p3) { return p3 == 0 ? 256u : p3; }

void PutStatus(std::uint8_t* buffer, std::uint16_t sw) {
  buffer[0] = static_cast<std::uint8_t>(sw >> 8);
  buffer[1] = static_cast<std::uint8_t>(sw);
}

}  // namespace

void T0::ComputeTiming() { waiting_time_ = static_cast<std::uint32_t>(WI) * 100; }

CardChannel& T0::Channel() const {
  if (reader == nullptr) Fail(swCardReaderError);
  return *reader;
}

std::uint32_t T0::Timeout() const { return std::max(waiting_time_, Channel().CardTimeoutMs()); }

std::uint16_t T0::Receive(const std::uint8_t* header) {
  const std::uint16_t n =
      Channel().T0ReceiveData(header, receive_.data(), receive_.size(), Timeout());
  // The count comes from the reader: check it against the buffer before using it.
  if (n < 2 || n > receive_.size()) Fail(swT0Error);
  return n;
}

void T0::CopyOut(std::uint8_t* buffer, std::size_t offset, std::uint16_t count,
                 std::uint16_t capacity) const {
  // count includes the two status bytes, so the check keeps room for them at the end of the
  // response.
  if (offset + count > capacity) Fail(swResponseTooLong);
  std::memcpy(buffer + offset, receive_.data(), count);
}

std::uint16_t T0::Resend(std::uint8_t* header, std::uint8_t p3, std::uint8_t* buffer,
                         std::uint16_t capacity) {
  header[4] = p3;
  const std::uint16_t n = Receive(header);
  CopyOut(buffer, 0, n, capacity);
  return n;
}

std::uint16_t T0::GetResponse(std::uint8_t cla, std::int32_t le, std::uint16_t sw,
                              std::uint8_t* buffer, std::uint16_t capacity) {
  std::uint8_t header[5] = {cla, 0xC0, 0x00, 0x00, 0};
  // After 9000 the first GET RESPONSE asks with P3 0, meaning 256; after 61xx it asks for the xx
  // the card announced.
  header[4] = (sw >> 8) == 0x90 ? 0 : static_cast<std::uint8_t>(sw);
  unsigned remaining = le > 0 ? static_cast<unsigned>(le) : 0;  // 0: all the card offers
  std::size_t collected = 0;
  for (int round = 0;; ++round) {
    if (round == kMaxGetResponseRounds) Fail(swT0Error);
    if (remaining != 0 && remaining < Count(header[4])) {
      header[4] = static_cast<std::uint8_t>(remaining);
    }
    const std::uint16_t n = Receive(header);
    const unsigned data = n - 2u;
    if (data > Count(header[4])) Fail(swT0Error);
    // Each answer is copied at collected, over the status bytes of the previous one, so the data
    // stays contiguous with the latest status right after it. Example: Le 300 after 6100: P3 0
    // gets 256 bytes and 612C, leaving 44; P3 2C gets 44 bytes and 9000, and the response is 302
    // bytes.
    CopyOut(buffer, collected, n, capacity);
    collected += data;
    sw = StatusAt(buffer + collected);
    header[4] = static_cast<std::uint8_t>(sw);
    // Only 61xx and 6Cxx continue, with their low byte as the next P3; with no Le the rounds stop
    // at another status or at kMaxGetResponseRounds.
    if ((sw >> 8) != 0x61 && (sw >> 8) != 0x6C) break;
    if (remaining == 0) continue;  // everything the card offers
    remaining -= std::min(data, remaining);
    if (remaining == 0) break;
  }
  return static_cast<std::uint16_t>(collected + 2);
}

std::uint16_t T0::Envelope(const std::uint8_t* command, std::size_t length) {
  std::array<std::uint8_t, 5 + 255> piece{};
  piece[1] = 0xC2;
  std::uint8_t status[2];
  for (std::size_t offset = 0; offset < length;) {
    // Example: a 600-byte command goes out as pieces of 255, 255 and 90 bytes, each with INS C2
    // and the whole APDU, header included, as data.
    const std::size_t n = std::min<std::size_t>(255, length - offset);
    piece[4] = static_cast<std::uint8_t>(n);
    std::memcpy(piece.data() + 5, command + offset, n);
    Channel().T0SendData(piece.data(), status, Timeout());
    // A piece the card refuses ends the envelope with its status; the remaining pieces are not
    // sent.
    if (StatusAt(status) != 0x9000) return StatusAt(status);
    offset += n;
  }
  Channel().T0SendHeader(piece.data(), status, Timeout());  // the empty ENVELOPE
  return StatusAt(status);
}

void T0::Transmit(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) {
  if (length >= 2) {
    if (buffer[0] == 0xFF) Fail(swReservedCLA);
    if ((buffer[1] >> 4) == 6 || (buffer[1] >> 4) == 9) Fail(swReservedINS);
  }
  // At least two bytes of capacity are needed for the status word of any answer.
  if (capacity <= 1) Fail(swResponseTooLong);
  const CommandApdu apdu = ParseCommandApdu(buffer, length);
  std::uint8_t header[5] = {buffer[0], buffer[1], buffer[2], buffer[3], 0};

  if (apdu.Lc > 0) {
    std::uint16_t sw = 0;
    // Both lengths must fit one byte of a short APDU; otherwise the whole command is wrapped in
    // ENVELOPE.
    if (apdu.Lc <= 255 && apdu.Le <= 255) {
      std::array<std::uint8_t, 5 + 255> out{};
      std::memcpy(out.data(), header, 4);
      out[4] = static_cast<std::uint8_t>(apdu.Lc);
      std::memcpy(out.data() + 5, apdu.Data, apdu.Lc);
      std::uint8_t status[2];
      Channel().T0SendData(out.data(), status, Timeout());
      sw = StatusAt(status);
    } else {
      sw = Envelope(buffer, length);
    }
    if (apdu.HasLe() && Success(sw)) {
      length = GetResponse(header[0], apdu.Le, sw, buffer, capacity);
    } else {
      PutStatus(buffer, sw);
      length = 2;
    }
    return;
  }

  if (!apdu.HasLe()) {  // case 1
    std::uint8_t status[2];
    Channel().T0SendHeader(header, status, Timeout());
    PutStatus(buffer, StatusAt(status));
    length = 2;
    return;
  }

  // An extended Le above 256, or 0, first asks with P3 0 for 256 bytes; a full answer of 256 data
  // bytes and status is returned as it is.
  if (apdu.Extended && (apdu.Le > 256 || apdu.Le == 0)) {
    const std::uint16_t n = Receive(header);
    CopyOut(buffer, 0, n, capacity);
    if (n == 258) {
      length = n;
      return;
    }
    if (n != 2) Fail(swT0Error);
    const std::uint16_t sw = StatusAt(buffer);
    if ((sw >> 8) == 0x61) {
      length = GetResponse(header[0], apdu.Le, sw, buffer, capacity);
    } else if ((sw >> 8) == 0x6C) {
      length = Resend(header, static_cast<std::uint8_t>(sw), buffer, capacity);
    } else {
      length = 2;
    }
    return;
  }

  // An Le of 256 wraps to P3 0, which T=0 reads as 256.
  header[4] = static_cast<std::uint8_t>(apdu.Le);
  const std::uint16_t n = Receive(header);
  CopyOut(buffer, 0, n, capacity);
  length = n;
  if (n > 2) return;
  const std::uint16_t sw = StatusAt(buffer);
  if ((sw >> 8) == 0x61) {
    length = GetResponse(header[0], apdu.Le, sw, buffer, capacity);
  } else if (sw == 0x6C00) {
    PutStatus(buffer, 0x9000);
  } else if ((sw >> 8) == 0x6C) {
    length = Resend(header, static_cast<std::uint8_t>(sw), buffer, capacity);
  }
}

}  // namespace kx
