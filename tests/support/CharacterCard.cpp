/*
 * Emulates a smart card byte by byte for reader tests. EmulatedCard::Respond answers a whole APDU,
 * through the test's respond function when one is set, or else with generated data for two read
 * instructions and a success status. CharacterCard sits in front of it: Take is fed host bytes one
 * at a time and appends the card's replies to out. Right after Reset it handles an optional PPS
 * exchange, then it assembles T=0 headers answered with procedure bytes, or T=1 blocks with
 * chaining. Each complete APDU is recorded in apdus before it is answered.
 */
#include "support/CharacterCard.h"

#include <algorithm>

namespace kx {

namespace {

// Commands whose P3 counts data the card sends (case 2); others with P3 > 0 receive data.
bool Outgoing(std::uint8_t ins) { return ins == 0xB0 || ins == 0xC0 || ins == 0xCA || ins == 0xB2; }

// XOR of all bytes; a block with its LRC appended XORs to 0, which is what TakeT1 checks.
std::uint8_t Lrc(const Bytes& bytes) {
  std::uint8_t x = 0;
  for (std::uint8_t b : bytes) x ^= b;
  return x;
}

}  // namespace

Bytes EmulatedCard::Respond(const Bytes& apdu) const {
  if (respond) return respond(apdu);
  // Without a full four-byte header a fixed error status is returned.
  if (apdu.size() < 4) return {0x67, 0x00};
  const std::uint8_t ins = apdu[1];
  // Le exists only in a five-byte APDU, and a 0 there means 256. So {00 B0 00 00 10} returns bytes
  // 0 to 15 followed by 90 00, and for C0 the bytes start at 0x80.
  const std::size_t le = apdu.size() == 5 ? (apdu[4] == 0 ? 256 : apdu[4]) : 0;
  Bytes out;
  if (ins == 0xB0 || ins == 0xC0) {
    for (std::size_t i = 0; i < le; ++i) {
      out.push_back(static_cast<std::uint8_t>((ins == 0xC0 ? 0x80 : 0) + i));
    }
  } else if (ins == 0x88 && apdu.size() > 5) {
    return {0x61, 0x10};
  }
  out.push_back(0x90);
  out.push_back(0x00);
  return out;
}

void CharacterCard::Reset() {
  fresh_ = true;
  pps_.clear();
  in_.clear();
  data_.clear();
  expect_ = 0;
  pending_.clear();
  ns_ = 0;
}

void CharacterCard::Take(std::uint8_t b, Bytes& out) {
  // PPS handling runs only while fresh_ and starts with 0xFF. The exchange is 3 bytes, or 4 when
  // PPS0 has bit 0x10 (PPS1 present). The low bit of PPS0 switches to T=1.
  if (fresh_ && (b == 0xFF || !pps_.empty())) {
    pps_.push_back(b);
    const std::size_t length = pps_.size() >= 2 && (pps_[1] & 0x10) ? 4 : 3;
    if (pps_.size() == length) {
      out.insert(out.end(), pps_.begin(), pps_.end());  // accepted as asked
      if (pps_[1] & 0x01) t1 = true;
      pps_.clear();
      fresh_ = false;
    }
    return;
  }
  // Any other first byte closes the PPS window for the rest of the session.
  fresh_ = false;
  if (t1) {
    TakeT1(b, out);
  } else {
    TakeT0(b, out);
  }
}

void CharacterCard::Procedure(Bytes& out, std::uint8_t procedure) {
  for (int i = 0; i < nullBytes; ++i) out.push_back(0x60);
  out.push_back(procedure);
}

void CharacterCard::TakeT0(std::uint8_t b, Bytes& out) {
  // Collecting the data of an incoming command. In one-byte-at-a-time mode, every byte except the
  // last is acknowledged with the complemented INS.
  if (expect_ > 0) {
    data_.push_back(b);
    if (--expect_ > 0) {
      if (oneByteAtATime) Procedure(out, static_cast<std::uint8_t>(~in_[1]));
      return;
    }
    // The APDU is the five-byte header plus data, and only the answer's last two bytes, its
    // status, are sent back.
    Bytes apdu = in_;
    apdu.insert(apdu.end(), data_.begin(), data_.end());
    apdus.push_back(apdu);
    const Bytes answer = card.Respond(apdu);
    for (int i = 0; i < nullBytes; ++i) out.push_back(0x60);
    out.insert(out.end(), answer.end() - 2, answer.end());
    in_.clear();
    return;
  }
  in_.push_back(b);
  if (in_.size() < 5) return;
  const std::uint8_t ins = in_[1];
  const std::size_t p3 = in_[4];
  data_.clear();
  // For outgoing commands a status-only answer is sent as two status bytes. Otherwise INS
  // acknowledges, then the data and status follow, whatever P3 asked for.
  if (Outgoing(ins)) {
    apdus.push_back(in_);
    const Bytes answer = card.Respond(in_);
    in_.clear();
    if (answer.size() <= 2) {
      Procedure(out, answer[0]);
      out.push_back(answer[1]);
      return;
    }
    Procedure(out, ins);
    out.insert(out.end(), answer.begin(), answer.end());
    return;
  }
  // With P3 = 0 the command goes to the card as a four-byte APDU, without P3.
  if (p3 == 0) {
    apdus.push_back(Bytes(in_.begin(), in_.begin() + 4));
    const Bytes answer = card.Respond(Bytes(in_.begin(), in_.begin() + 4));
    in_.clear();
    Procedure(out, answer[answer.size() - 2]);
    out.push_back(answer.back());
    return;
  }
  // P3 data bytes are now expected. The acknowledgement is INS when all the bytes come at once, or
  // its complement when they come one at a time.
  expect_ = p3;
  Procedure(out, oneByteAtATime ? static_cast<std::uint8_t>(~ins) : ins);
}

void CharacterCard::Block(Bytes& out, std::uint8_t pcb, const Bytes& inf) {
  // The block is laid out as NAD 0, PCB, LEN, the INF bytes, then the LRC over all of them.
  Bytes block = {0x00, pcb, static_cast<std::uint8_t>(inf.size())};
  block.insert(block.end(), inf.begin(), inf.end());
  block.push_back(Lrc(block));
  out.insert(out.end(), block.begin(), block.end());
}

// Each block carries at most ifsd bytes and sets the chaining bit 0x20 while more is pending. N(S)
// in bit 6 toggles after every block sent.
void CharacterCard::SendChunk(Bytes& out) {
  const std::size_t n = std::min(pending_.size(), ifsd);
  const Bytes inf(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  const bool more = !pending_.empty();
  Block(out, static_cast<std::uint8_t>(ns_ << 6 | (more ? 0x20 : 0)), inf);
  ns_ ^= 1;
}

void CharacterCard::TakeT1(std::uint8_t b, Bytes& out) {
  in_.push_back(b);
  // The loop waits for the 3-byte prologue, LEN bytes of INF and the LRC; a LEN of 5 needs 9
  // bytes.
  if (in_.size() < 4 || in_.size() < 4u + in_[2]) return;
  const Bytes block = in_;
  in_.clear();
  if (Lrc(block) != 0) {
    Block(out, 0x81, {});  // R-block: parity or check error
    return;
  }
  const std::uint8_t pcb = block[1];
  const Bytes inf(block.begin() + 3, block.end() - 1);
  if ((pcb & 0x80) == 0) {  // I-block
    data_.insert(data_.end(), inf.begin(), inf.end());
    // N(R) is the complement of the received N(S). A chained block is acknowledged with an R-block
    // carrying it, and its data is kept until the last block arrives.
    const std::uint8_t nr = static_cast<std::uint8_t>(((pcb >> 6) & 1) ^ 1);
    if (pcb & 0x20) {
      Block(out, static_cast<std::uint8_t>(0x80 | nr << 4), {});
      return;
    }
    apdus.push_back(data_);
    pending_ = card.Respond(data_);
    data_.clear();
    SendChunk(out);
  } else if ((pcb & 0xC0) == 0x80) {  // R-block: the host wants the next part
    if (!pending_.empty()) SendChunk(out);
  } else if (pcb == 0xC1) {  // IFS request
    // The IFS request is answered with the same size echoed back, and ifsd itself is left
    // unchanged.
    Block(out, 0xE1, inf);
  }
}

}  // namespace kx
