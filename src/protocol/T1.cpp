/*
 * Carries a command APDU as T=1 blocks. The command is split into IFSC-sized I-blocks, each
 * chained one awaiting an R-block acknowledgement, and the response is gathered from I-blocks,
 * each chained one acknowledged by an R-block. Exchange adds the LRC and picks the waiting time.
 * Receive validates each answer, answers IFS and WTX requests, and recovers errors by resending
 * the kept block or sending error R-blocks. N(S), N(R) and the kept block persist in the object
 * from one command to the next.
 */
#include "protocol/T1.h"

#include <algorithm>
#include <cstring>

#include "protocol/Codes.h"
#include "protocol/Exceptions.h"

namespace kx {

namespace {

[[noreturn]] void Fail(std::uint16_t sw) { throw CommsException(sw); }

std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

std::uint32_t Clamp32(std::uint64_t v) {
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

constexpr std::uint8_t kPcbR = 0x80;
constexpr std::uint8_t kPcbIfsRequest = 0xC1;
constexpr std::uint8_t kPcbWtxRequest = 0xC3;
constexpr std::uint8_t kCodeEdc = 1;
constexpr std::uint8_t kCodeOther = 2;

bool IsSBlock(std::uint8_t pcb) { return (pcb & 0xC0) == 0xC0; }

}  // namespace

void T1::ComputeTiming() {
  // BWI and CWI are nibbles from the card; 64-bit arithmetic keeps b x 2^15 from wrapping.
  const std::uint64_t b = baudRate == 0 ? 9600 : baudRate;
  // Example at 9600 baud with BWI 4: 9600 × 16 / 10 + 11 = 15371 etu, and BWT = ceil(15371000 /
  // 9600) = 1602 ms.
  const std::uint64_t etu = b * (std::uint64_t{1} << (BWI & 0x0F)) / 10 + 11;
  bwt_etu_ = Clamp32(etu);
  bwt_ = Clamp32(CeilDiv(etu * 1000, b));
  // CWT always uses 9600 baud; CWI 13 gives ceil(8203000 / 9600) = 855 ms.
  cwt_ = Clamp32(CeilDiv(((std::uint64_t{1} << (CWI & 0x0F)) + 11) * 1000, 9600));
}

std::uint32_t T1::WtxTime(std::uint8_t multiplier) const {
  const std::uint64_t b = baudRate == 0 ? 9600 : baudRate;
  const std::uint64_t m = multiplier == 0 ? 1 : multiplier;  // a multiplier of 0 counts as 1
  // Example: multiplier 3 with 15371 etu at 9600 baud gives ceil(46113000 / 9600) = 4804 ms.
  return Clamp32(CeilDiv(m * bwt_etu_ * 1000, b));
}

CardChannel& T1::Channel() const {
  if (reader == nullptr) Fail(swCardReaderError);
  return *reader;
}

void T1::Exchange(std::uint16_t lengthWithoutLrc) {
  std::uint8_t lrc = 0;
  for (std::uint16_t i = 0; i < lengthWithoutLrc; ++i) lrc ^= send_[i];
  send_[lengthWithoutLrc] = lrc;
  const std::uint16_t length = lengthWithoutLrc + 1;
  // A sent R-block is remembered so that error handling repeats it; an I-block or S-block clears
  // it.
  if (IsSBlock(send_[1]) || (send_[1] & 0x80) == 0) {
    lastRBlock_ = 0;
  } else {
    lastRBlock_ = send_[1];
  }
  CardChannel& channel = Channel();
  const std::uint32_t wait = std::max(nextBwt_ != 0 ? nextBwt_ : bwt_, channel.CardTimeoutMs());
  nextBwt_ = 0;  // a WTX applies to one reception only
  received_ = 0;
  channel.ExchangeBlock(send_.data(), length, receive_.data(), received_, kReceiveCapacity, wait,
                        cwt_);
}

void T1::SaveSent(std::uint16_t length) {
  std::memcpy(saved_.data(), send_.data(), length);
  savedLength_ = length;
}

void T1::SendIBlock(const std::uint8_t* inf, std::size_t length, bool more) {
  if (length > 255 || length > kMaxInf) Fail(swCommandTooLong);
  // N(S) alternates from block to block; the first I-block since construction keeps 0.
  if (sentBefore_) ns_ ^= 1;
  sentBefore_ = 1;
  send_[0] = nad_;
  send_[1] = static_cast<std::uint8_t>((ns_ << 6) | (more ? 0x20 : 0));
  send_[2] = static_cast<std::uint8_t>(length);
  if (length != 0) std::memcpy(send_.data() + 3, inf, length);
  retransmissions_ = errorReplies_ = 0;
  const auto total = static_cast<std::uint16_t>(3 + length);
  SaveSent(total);
  Exchange(total);
}

void T1::SendSResponse(std::uint8_t requestPcb, std::uint8_t inf) {
  send_[0] = nad_;
  // Adding 0x20 turns a request PCB into its response, C1 into E1 and C3 into E3.
  send_[1] = static_cast<std::uint8_t>(requestPcb + 0x20);
  send_[2] = 1;
  send_[3] = inf;
  retransmissions_ = errorReplies_ = 0;
  SaveSent(4);
  Exchange(4);
}

void T1::SendRBlock(std::uint8_t pcb) {
  send_[0] = nad_;
  send_[1] = pcb;
  send_[2] = 0;
  Exchange(3);
}

void T1::Retransmit() {
  if (retransmissions_ >= kMaxRetransmissions) Fail(swT1Error);
  ++retransmissions_;
  std::memcpy(send_.data(), saved_.data(), savedLength_);
  Exchange(savedLength_);
}

void T1::HandleError(std::uint8_t code) {
  // Input still arriving is drained for twice CWT before any reply is sent.
  Channel().DrainInput(2 * cwt_);
  // An S-response that drew a bad answer is sent again as it was, not answered with an R-block.
  if (savedLength_ != 0 && IsSBlock(saved_[1])) {
    Retransmit();
    return;
  }
  if (errorReplies_ >= kMaxErrorReplies) Fail(swT1Error);
  ++errorReplies_;
  const std::uint8_t pcb =
      lastRBlock_ != 0 ? lastRBlock_ : static_cast<std::uint8_t>(kPcbR + (nr_ << 4) + code);
  const bool replacesSaved = savedLength_ != 0 && saved_[1] == kPcbR + kCodeOther;
  SendRBlock(pcb);
  if (replacesSaved) SaveSent(3);
}

bool T1::AnswerSRequest() {
  const std::uint8_t pcb = receive_[1];
  if (receive_[2] != 1) return false;
  const std::uint8_t inf = receive_[3];
  if (pcb == kPcbIfsRequest) {
    // An IFS outside 1..254 would make empty or oversized blocks: a protocol error.
    if (inf == 0 || inf > kMaxInf) return false;
    IFSC = inf;
  } else if (pcb == kPcbWtxRequest) {
    nextBwt_ = WtxTime(inf);  // for the reception that follows the response only
  } else {
    return false;  // ABORT, RESYNCH and responses are not answered
  }
  SendSResponse(pcb, inf);
  return true;
}

void T1::Receive(Expect expect) {
  for (;;) {
    // Check the block before looking into it: its length came from the card.
    if (received_ < 4 || received_ > kReceiveCapacity || received_ != receive_[2] + 4u ||
        receive_[0] != nad_) {
      HandleError(kCodeOther);
      continue;
    }
    std::uint8_t check = 0;
    for (std::uint16_t i = 0; i < received_; ++i) check ^= receive_[i];
    if (check != 0) {
      HandleError(kCodeEdc);
      continue;
    }
    const std::uint8_t pcb = receive_[1];
    const std::uint8_t len = receive_[2];
    if (pcb >= 0xC0 && pcb <= 0xCF) {
      if (!AnswerSRequest()) HandleError(kCodeOther);
      continue;
    }
    const std::uint8_t rBase = static_cast<std::uint8_t>(kPcbR + (ns_ << 4));
    // An R-block whose N(R) equals our N(S), with error code 1 or 2, asks for our last I-block
    // again.
    if (len == 0 && (pcb == rBase + 1 || pcb == rBase + 2)) {
      Retransmit();  // the card did not receive the last I-block
      continue;
    }
    if (expect == Expect::kAcknowledgement) {
      // While chaining, only an error-free R-block naming the next N(S) acknowledges the block.
      if (len == 0 && pcb == kPcbR + ((1 - ns_) << 4)) return;
      HandleError(kCodeOther);
      continue;
    }
    // With the M-bit masked, only an I-block whose N(S) is the expected N(R) is accepted; its INF
    // moves to the start of receive_.
    if ((pcb & 0xDF) == (nr_ << 6)) {
      retransmissions_ = errorReplies_ = 0;
      nr_ ^= 1;
      more_ = (pcb & 0x20) ? 1 : 0;
      std::memmove(receive_.data(), receive_.data() + 3, len);
      received_ = len;
      return;
    }
    HandleError(kCodeOther);
  }
}

void T1::Transmit(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) {
  std::size_t offset = 0;
  std::size_t left = length;
  // Example: with IFSC 32 an 80-byte command goes as 32 and 32 with the M-bit, then 16 without; an
  // empty command goes as one I-block with no INF.
  while (left > IFSC) {  // IFSC is read again before each block: the card can change it
    const std::size_t n = IFSC;
    SendIBlock(buffer + offset, n, true);
    Receive(Expect::kAcknowledgement);
    offset += n;
    left -= n;
  }
  SendIBlock(buffer + offset, left, false);
  Receive(Expect::kIBlock);
  std::size_t total = 0;
  for (;;) {
    // total never exceeds capacity, so the subtraction cannot wrap.
    if (received_ > capacity - total) Fail(swT1Error);
    std::memcpy(buffer + total, receive_.data(), received_);
    total += received_;
    if (!more_) break;
    const auto ack = static_cast<std::uint8_t>(kPcbR + (nr_ << 4));
    SendRBlock(ack);
    // The acknowledgement becomes the kept block, so a request to retransmit repeats it.
    SaveSent(3);
    Receive(Expect::kIBlock);
  }
  length = static_cast<std::uint16_t>(total);
}

}  // namespace kx
