/*
 * Drives an ISO/IEC 14443 Type A card through the reader's raw frame exchange. ActivateCard runs
 * wake-up, anticollision and select through each cascade level, then requests the ATS, whose
 * parameters set the frame size and whether a CID byte is sent. ExchangeApdu carries a command and
 * its answer in I-blocks with chaining, acknowledgements and waiting-time extensions. Exchange
 * wraps each block through BuildFrame and CheckFrame around one reader call. cid_, fsc_,
 * block_number_ and the ATS are set by ActivateCard and read by every later block.
 */
#include "protocol/ContactlessLink.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "crypto/Crc.h"

namespace kx {

namespace {

constexpr std::uint8_t kRequestPrefix = 0x00;
constexpr std::uint8_t kShortFramePrefix = 0x07;
constexpr std::uint8_t kAnswerPrefix = 0x08;
constexpr std::uint8_t kWupa = 0x52;
constexpr std::uint8_t kCascadeTag = 0x88;
constexpr std::uint8_t kSakUidIncomplete = 0x04;
constexpr std::uint8_t kCidBit = 0x08;
constexpr std::uint8_t kChainingBit = 0x10;
constexpr std::uint8_t kIBlock = 0x02;
constexpr std::uint8_t kRAck = 0xA2;
constexpr std::uint8_t kSWtx = 0xF2;
constexpr std::uint8_t kSDeselect = 0xC2;
// T0 of the ATS: TA1, TB1, TC1 present; TC1 bit: CID supported.
constexpr std::uint8_t kTa1 = 0x10;
constexpr std::uint8_t kTb1 = 0x20;
constexpr std::uint8_t kTc1 = 0x40;
constexpr std::uint8_t kTc1CidSupported = 0x02;
// FSC by FSCI; 9 to 15 give 256.
constexpr std::uint16_t kFscTable[] = {16, 24, 32, 40, 48, 64, 96, 128, 256};
// ISO/IEC 14443-4 defaults of an ATS without format byte: FSCI 2 (FSC 32), CID supported.
constexpr std::uint16_t kDefaultFsc = 32;

[[noreturn]] void CardError() { throw CommsException(swCardError); }

}  // namespace

std::uint16_t CrcA(const std::uint8_t* data, std::size_t length) {
  return Crc16B(data, length, 0x6363);
}

// Needs room for n + 5 bytes: the CID, two CRC bytes, the leading prefix and the trailing 0x00. A
// lone PCB with a CID in use becomes prefix, PCB, CID, two CRC bytes and 0x00, six bytes. The CRC
// covers the CID but not the prefix.
std::uint16_t ContactlessLink::BuildFrame(std::uint8_t* buffer, std::uint16_t n) const {
  if (cid_ != 0 && n > 0) {
    std::memmove(buffer + 2, buffer + 1, n - 1);
    buffer[1] = cid_;
    ++n;
  }
  const std::uint16_t crc = CrcA(buffer, n);
  buffer[n] = static_cast<std::uint8_t>(crc);
  buffer[n + 1] = static_cast<std::uint8_t>(crc >> 8);
  std::memmove(buffer + 1, buffer, n + 2);
  buffer[0] = kRequestPrefix;
  buffer[n + 3] = 0x00;
  return static_cast<std::uint16_t>(n + 4);
}

std::uint16_t ContactlessLink::CheckFrame(std::uint8_t* buffer, std::uint16_t n) const {
  if (n < 4 || buffer[0] != kAnswerPrefix) CardError();
  std::memmove(buffer, buffer + 1, n - 1);
  // The CRC is taken over the bytes and their appended CRC, which must give 0.
  if (CrcA(buffer, n - 1) != 0) CardError();
  std::uint16_t length = static_cast<std::uint16_t>(n - 3);
  if (cid_ != 0) {
    // With a CID in use, the block must carry it after the PCB; it is removed so callers always
    // see the PCB followed by the INF.
    if (length == 1 || buffer[1] != cid_) CardError();
    std::memmove(buffer + 1, buffer + 2, length - 2);
    --length;
  }
  return length;
}

std::uint16_t ContactlessLink::ExchangeRaw(const std::uint8_t* frame, std::uint16_t n,
                                           bool activation) {
  std::uint16_t received = kFrameCapacity;
  reader_.ExchangeRfFrame(frame, n, frame_.data(), received, activation);
  // A reader that reports more than it was given room for cannot be believed.
  if (received > kFrameCapacity) throw CommsException(swResponseTooLong);
  return received;
}

std::uint16_t ContactlessLink::Exchange(const std::uint8_t* block, std::uint16_t n,
                                        std::uint16_t capacity) {
  // The request is built in its own buffer: the answer lands in frame_.
  std::array<std::uint8_t, kFrameCapacity + 8> request{};
  if (n + 5u > request.size()) throw CommsException(swCommandTooLong);
  std::memcpy(request.data(), block, n);
  const std::uint16_t length = BuildFrame(request.data(), n);
  std::uint16_t received = capacity;
  reader_.ExchangeRfFrame(request.data(), length, frame_.data(), received, false);
  if (received > capacity) throw CommsException(swResponseTooLong);
  return CheckFrame(frame_.data(), received);
}

void ContactlessLink::ActivateCard(bool activation) {
  const std::uint8_t wupa[] = {kShortFramePrefix, kWupa};
  if (ExchangeRaw(wupa, sizeof wupa, activation) != 3 || frame_[0] != kAnswerPrefix) CardError();
  const std::uint8_t atqa = frame_[1];
  // The top two ATQA bits give the number of cascade levels after the first, with 3 rejected, and
  // exactly one of the low five bits must be set.
  int levels = atqa >> 6;
  if (levels == 3 || std::popcount(static_cast<unsigned>(atqa & 0x1F)) != 1) CardError();
  reader_.MarkCardReset();
  // Select and RATS frames go without a CID until ApplyAts sets one.
  cid_ = 0;

  // One pass per cascade level, with the select code rising by two; levels counts the passes still
  // to come.
  for (std::uint8_t sel = 0x93;; sel = static_cast<std::uint8_t>(sel + 2)) {
    const std::uint8_t anticollision[] = {kRequestPrefix, sel, 0x20, 0x00};
    if (ExchangeRaw(anticollision, sizeof anticollision, false) != 6 ||
        frame_[0] != kAnswerPrefix) {
      CardError();
    }
    std::uint8_t select[7] = {sel, 0x70, frame_[1], frame_[2], frame_[3], frame_[4], frame_[5]};
    if ((select[2] ^ select[3] ^ select[4] ^ select[5]) != select[6]) CardError();
    // A cascade tag must start the UID part exactly when another level follows, and the SAK's
    // incomplete bit must agree.
    if ((select[2] == kCascadeTag) != (levels > 0)) CardError();
    if (Exchange(select, sizeof select) != 1) CardError();
    const bool incomplete = (frame_[0] & kSakUidIncomplete) != 0;
    if (incomplete != (levels > 0)) CardError();
    if (levels == 0) break;
    --levels;
  }

  const std::uint8_t rats[] = {0xE0, 0x71};
  const std::uint16_t length = Exchange(rats, sizeof rats, kAtsCapacity);
  if (length != frame_[0]) CardError();
  ats_length_ = static_cast<std::uint16_t>(length - 1);
  std::memcpy(ats_.data(), frame_.data() + 1, ats_length_);
  ApplyAts();
  block_number_ = 0;
}

std::size_t ContactlessLink::InterfaceBytes() const {
  if (ats_length_ == 0) return 0;
  const std::uint8_t t0 = ats_[0];
  return ((t0 & kTa1) ? 1u : 0u) + ((t0 & kTb1) ? 1u : 0u) + ((t0 & kTc1) ? 1u : 0u);
}

void ContactlessLink::ApplyAts() {
  if (ats_length_ == 0) {
    // No format byte: every parameter keeps its default.
    fsc_ = kDefaultFsc;
    cid_ = 1;
    return;
  }
  const std::uint8_t t0 = ats_[0];
  // The interface bytes T0 announces must be there.
  if (1 + InterfaceBytes() > ats_length_) CardError();
  // The low nibble of T0 picks the FSC. Example: T0 0x78 gives 256 and puts TC1 at offset 3, after
  // TA1 and TB1.
  fsc_ = kFscTable[std::min<std::size_t>(t0 & 0x0F, std::size(kFscTable) - 1)];
  if (t0 & kTc1) {
    const std::size_t tc1 = 1 + ((t0 & kTa1) ? 1u : 0u) + ((t0 & kTb1) ? 1u : 0u);
    cid_ = (ats_[tc1] & kTc1CidSupported) ? 1 : 0;
  } else {
    cid_ = 1;
  }
}

std::span<const std::uint8_t> ContactlessLink::AtsHistoricalBytes() const {
  if (ats_length_ == 0) return {};
  const std::size_t start = std::min<std::size_t>(1 + InterfaceBytes(), ats_length_);
  return std::span(ats_).subspan(start, ats_length_ - start);
}

void ContactlessLink::ReactivateCard() {
  const std::uint8_t deselect = cid_ != 0 ? kSDeselect | kCidBit : kSDeselect;
  // The card must echo the DESELECT byte before activation runs again.
  if (Exchange(&deselect, 1) != 1 || frame_[0] != deselect) CardError();
  ActivateCard(false);
}

std::uint8_t ContactlessLink::AckPcb() const {
  return static_cast<std::uint8_t>((cid_ != 0 ? kRAck | kCidBit : kRAck) + block_number_);
}

void ContactlessLink::ExchangeApdu(std::uint8_t* buffer, std::uint16_t& length,
                                   std::uint16_t capacity) {
  // Each frame holds the PCB, the CID when in use and two CRC bytes besides the INF. FSC 32 with a
  // CID leaves 28, so a 60-byte command goes as 28, 28 and 4 bytes, the first two with the
  // chaining bit.
  const std::size_t maxInf = static_cast<std::size_t>(fsc_) - (cid_ != 0 ? 4 : 3);
  std::array<std::uint8_t, kFrameCapacity> block{};
  std::uint16_t answer = 0;

  // Sending, chained when the command does not fit one block.
  std::size_t sent = 0;
  const std::size_t total = length;
  do {
    const std::size_t part = std::min(total - sent, maxInf);
    const bool more = sent + part < total;
    block[0] = static_cast<std::uint8_t>((cid_ != 0 ? kIBlock | kCidBit : kIBlock) + block_number_ +
                                         (more ? kChainingBit : 0));
    std::memcpy(block.data() + 1, buffer + sent, part);
    answer = Exchange(block.data(), static_cast<std::uint16_t>(1 + part));
    sent += part;
    if (!more) break;
    // Each chained block must be acknowledged with the current block number before the number
    // toggles. The last block is answered by the card's I-block instead, which carries the same
    // number.
    if (answer != 1 || frame_[0] != AckPcb()) CardError();
    block_number_ ^= 1;
  } while (true);

  // Receiving, with the card's waiting-time extensions and chaining.
  std::size_t received = 0;
  int extensions = 0;
  for (;;) {
    const std::uint8_t pcb = frame_[0];
    // An S(WTX) is answered by echoing its PCB and WTXM byte. Consecutive extensions are capped,
    // and the count starts over at each I-block.
    if ((pcb & ~kCidBit) == kSWtx) {
      // The block length is checked before its second byte is read.
      if (answer != 2) CardError();
      const std::uint8_t wtxm = frame_[1] & 0x3F;
      if (wtxm < 1 || wtxm > 59) CardError();
      if (++extensions > kMaxWaitingTimeExtensions) CardError();
      const std::uint8_t response[] = {frame_[0], frame_[1]};
      answer = Exchange(response, sizeof response);
      continue;
    }
    extensions = 0;
    // Anything but an I-block with the expected block number, such as an R-block or another
    // S-block, ends the exchange with swCardError.
    if ((pcb & ~(kChainingBit | kCidBit)) != kIBlock + block_number_) CardError();
    block_number_ ^= 1;
    const std::size_t inf = answer - 1u;
    if (received + inf > capacity) throw CommsException(swResponseTooLong);
    std::memcpy(buffer + received, frame_.data() + 1, inf);
    received += inf;
    if (!(pcb & kChainingBit)) break;
    // A chained block must bring something, or the chain would never end.
    if (inf == 0) CardError();
    // The acknowledgement carries the number just toggled, which the next chained I-block must
    // carry.
    const std::uint8_t ack = AckPcb();
    answer = Exchange(&ack, 1);
  }
  length = static_cast<std::uint16_t>(received);
}

}  // namespace kx
