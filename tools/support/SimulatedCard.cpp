/*
 * Simulated cards for the tools. ApduTable maps commands to stored responses and falls back to an
 * echo answer, a UID answer and finally 6D 00. ContactCard serves that table over T=0 or T=1:
 * Reset picks the protocol from the ATR, and later Exchange calls carry the pending response,
 * chaining buffers and sequence numbers between them. RfCard answers ISO 14443 A wake-up,
 * anticollision, select and RATS, then ISO-DEP blocks. Faults holds counts of one-shot faults, and
 * Take consumes them at the point where each fault applies, so one armed fault spoils one frame.
 */
#include "tools/support/SimulatedCard.h"

#include <algorithm>

#include "base/Exceptions.h"
#include "protocol/Atr.h"
#include "protocol/ContactlessLink.h"
#include "tools/support/HexText.h"

namespace kx::tools {

// Each entry gives the command name, the fault and its help text.
const FaultName kFaultNames[11] = {
    {"bad-lrc", Fault::kBadLrc, "T=1: wrong LRC on the next block (the terminal asks again)"},
    {"bad-crc", Fault::kBadCrc, "RF: wrong CRC_A on the next frame"},
    {"bad-bcc", Fault::kBadBcc, "RF: wrong BCC on the next anticollision answer"},
    {"wrong-block", Fault::kWrongBlock, "T=1 or RF: wrong block number on the next I-block"},
    {"nak", Fault::kNak, "T=1: answer the next I-block with R(NAK)"},
    {"wtx", Fault::kWtx, "T=1 or RF: ask for more time before the next response"},
    {"bad-ats", Fault::kBadAts, "RF: wrong TL in the next ATS"},
    {"null-bytes", Fault::kNullBytes, "T=0: three null procedure bytes 60 before the next answer"},
    {"oversize", Fault::kOversize, "the next reply announces 600 data bytes"},
    {"close", Fault::kClose, "close the connection instead of the next reply"},
    {"notify", Fault::kNotify, "send a notification for the other readers before the next reply"},
};

// Consumes one armed occurrence; false when the fault was never armed or is used up.
bool Faults::Take(Fault fault) {
  auto it = counts_.find(fault);
  if (it == counts_.end() || it->second <= 0) return false;
  --it->second;
  return true;
}

namespace {

constexpr std::uint8_t kGetResponse = 0xC0;

// The command without its Le: CLA INS P1 P2 [Lc data] (short lengths).
Bytes WithoutLe(const Bytes& command) {
  // Only short forms are changed. Five bytes is CLA INS P1 P2 Le, so Le is dropped. 6 + Lc bytes
  // has Le as its last byte, for example 00 A4 04 00 02 3F 00 00 becomes 00 A4 04 00 02 3F 00. Any
  // other shape is kept whole.
  if (command.size() <= 4) return command;
  if (command.size() == 5) return Bytes(command.begin(), command.begin() + 4);
  const std::size_t lc = command[4];
  if (lc != 0 && command.size() == 6 + lc) return Bytes(command.begin(), command.end() - 1);
  return command;
}

// The bytes become a std::string so the map compares commands bytewise.
std::string Key(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes Sw(std::uint8_t sw1, std::uint8_t sw2) { return {sw1, sw2}; }

// The appended LRC is the XOR of all bytes, so XORing a whole correct block gives zero, which is
// the test T1 makes.
Bytes Lrc(Bytes block) {
  std::uint8_t lrc = 0;
  for (std::uint8_t b : block) lrc ^= b;
  block.push_back(lrc);
  return block;
}

// The FSD of the RATS parameter's FSDI.
std::size_t Fsd(std::uint8_t fsdi) {
  // FSDI values above 8 are clamped to the last entry; FSDI 5 gives 64.
  constexpr std::size_t kTable[] = {16, 24, 32, 40, 48, 64, 96, 128, 256};
  return kTable[std::min<std::size_t>(fsdi, 8)];
}

}  // namespace

std::string ApduTable::Add(const std::string& entry) {
  const auto colon = entry.find(':');
  if (colon == std::string::npos) return "an APDU entry is 'CMD : RESP'";
  auto command = ParseHex(entry.substr(0, colon));
  auto response = ParseHex(Trim(entry.substr(colon + 1)));
  // The key is stored without Le, so an entry matches its command with any Le or with none.
  if (!command || command->size() < 4) return "a command is at least 4 hex bytes";
  // 258 allows 256 data bytes and the two status bytes.
  if (!response || response->size() < 2 || response->size() > 258)
    return "a response is 2 to 258 hex bytes (data and SW)";
  // An entry with the same key replaces the earlier one.
  entries_[Key(WithoutLe(*command))] = *response;
  return std::string();
}

Bytes ApduTable::Answer(const Bytes& command, const Bytes& uid) const {
  // Table entries win over echo and over the UID answer, so an entry for FF CA 00 00 replaces the
  // built-in UID reply.
  if (auto it = entries_.find(Key(WithoutLe(command))); it != entries_.end()) return it->second;
  if (echo_ && command.size() >= 5 && command[1] == 0xEE) return Echo(command);
  // An empty uid turns the UID answer off; ContactCard always passes an empty one.
  if (!uid.empty() && command.size() == 5 && command[0] == 0xFF && command[1] == 0xCA &&
      command[2] == 0 && command[3] == 0) {
    Bytes out = uid;
    out.push_back(0x90);
    out.push_back(0x00);
    return out;
  }
  return Sw(0x6D, 0x00);
}

Bytes ApduTable::Echo(const Bytes& command) const {
  // Short form: Lc at byte 4 and data from byte 5. When byte 4 is zero and there are at least 7
  // bytes, it is the extended form with Lc in bytes 5 and 6: 00 EE 00 00 00 00 02 AA BB gives Lc 2
  // and data AA BB.
  std::size_t lc = command[4], start = 5, leBytes = 1;
  if (lc == 0 && command.size() >= 7) {
    lc = static_cast<std::size_t>(command[5]) << 8 | command[6];
    start = 7;
    leBytes = 2;
  }
  // The length must be exactly the header and data, or those plus an Le of the same width (1 or 2
  // bytes); zero data is refused with 67 00.
  if (lc == 0 || (command.size() != start + lc && command.size() != start + lc + leBytes)) {
    return Sw(0x67, 0x00);
  }
  Bytes out(command.begin() + static_cast<std::ptrdiff_t>(start),
            command.begin() + static_cast<std::ptrdiff_t>(start + lc));
  for (std::uint8_t& b : out) b ^= echoKey_;
  out.push_back(0x90);
  out.push_back(0x00);
  return out;
}

// For T=0, tells whether a 5-byte header with P3 > 0 is followed by data. That holds when echo
// takes INS EE or some table key is this header plus P3 bytes, for example key 00 A4 04 00 02 3F
// 00 for header 00 A4 04 00 02.
bool ApduTable::ExpectsData(const Bytes& header) const {
  if (header.size() != 5 || header[4] == 0) return false;
  if (echo_ && header[1] == 0xEE) return true;
  const std::string prefix = Key(header);
  for (const auto& [key, response] : entries_) {
    if (key.size() == 5u + header[4] && key.compare(0, 5, prefix) == 0) return true;
  }
  return false;
}

// --- Contact card -------------------------------------------------------------------------

namespace {

// Whether the first protocol the ATR's TD1 offers is other than T=0, read from the structure
// alone: for an ATR whose parameters the terminal refuses (IFSC 0, reserved Fi/Di), which the
// simulator still sends so that the terminal's refusal can be tested.
bool FirstOfferNotT0(const Bytes& atr) {
  if (atr.size() < 2 || (atr[1] & 0x80) == 0) return false;
  // TD1 follows T0 and one byte for each of TA1, TB1 and TC1 flagged in bits 70 of T0; T0 B0 flags
  // TA1 and TB1, so TD1 is at index 4.
  const std::size_t td1 = 2 + static_cast<std::size_t>(__builtin_popcount(atr[1] & 0x70));
  return td1 < atr.size() && (atr[td1] & 0x0F) != 0;
}

}  // namespace

const Bytes& ContactCard::Reset() {
  ATRParameters params;
  try {
    // ParseAtr may throw for ATRs it refuses, and then the structural reading below decides.
    t1_ = ParseAtr(atr_, false, params) && params.FirstNotT0;
  } catch (const CommsException&) {
    t1_ = FirstOfferNotT0(atr_);
  }
  // A PPS is only recognized as the first exchange after this reset; all transfer state from
  // before is dropped.
  ppsAllowed_ = true;
  header_.clear();
  pending_.clear();
  command_.clear();
  response_.clear();
  responseOffset_ = 0;
  cardNs_ = terminalNs_ = 0;
  lastBlock_.clear();
  wtxPending_ = false;
  return atr_;
}

Bytes ContactCard::Exchange(const Bytes& in, Faults& faults, const Log& log) {
  const bool pps = ppsAllowed_ && !in.empty() && in[0] == 0xFF;
  // Cleared on every exchange, so a later FF byte is an ordinary T=0 or T=1 input.
  ppsAllowed_ = false;
  if (pps) {
    std::uint8_t check = 0;
    for (std::uint8_t b : in) check ^= b;
    // PCK makes the XOR of the whole PPS zero; a bad or short PPS gets an empty answer.
    if (in.size() < 3 || check != 0) return {};
    ATRParameters params;
    // A switch to T=1 is taken when the ATR offers it; the speed stays.
    if ((in[1] & 0x0F) == 1 && ParseAtr(atr_, false, params) && params.T1Offered) t1_ = true;
    const std::uint8_t pps0 = in[1] & 0x0F;
    log("PPS to T=" + std::to_string(pps0));
    // The answer repeats only PPSS and the protocol nibble of PPS0 with a new PCK: PPS0 11 gives
    // FF 01 FE.
    return Bytes{0xFF, pps0, static_cast<std::uint8_t>(0xFF ^ pps0)};
  }
  return t1_ ? T1(in, faults, log) : T0(in, faults);
}

Bytes ContactCard::T0Answer(Bytes answer, Faults& faults) const {
  if (faults.Take(Fault::kNullBytes)) answer.insert(answer.begin(), {0x60, 0x60, 0x60});
  return answer;
}

Bytes ContactCard::T0(const Bytes& in, Faults& faults) {
  // header_ was stored when the previous header expected data, so this input is that data.
  if (!header_.empty()) {
    // The data of a command whose procedure byte was sent.
    Bytes command = header_;
    command.insert(command.end(), in.begin(), in.end());
    header_.clear();
    // The response waits for GET RESPONSE; a bare status word is also the answer now.
    pending_ = table_.Answer(command, {});
    if (pending_.size() == 2) return T0Answer(pending_, faults);
    // The status announces the waiting data length, for example 61 03 for three data bytes and a
    // status word.
    return T0Answer(Sw(0x61, static_cast<std::uint8_t>(pending_.size() - 2)), faults);
  }
  if (in.size() != 5) return T0Answer(Sw(0x67, 0x00), faults);
  const std::uint8_t ins = in[1];
  // A P3 of zero stands for 256 bytes.
  const std::size_t p3 = in[4] == 0 ? 256 : in[4];
  if (ins == kGetResponse && !pending_.empty()) {
    const std::size_t length = pending_.size() - 2;
    if (length == 0) {
      Bytes sw = pending_;
      pending_.clear();
      return T0Answer(sw, faults);
    }
    // A wrong length gets 6C with the real length; the right one gets INS as procedure byte, then
    // data and status, and the pending response is used up.
    if (p3 != length) return T0Answer(Sw(0x6C, static_cast<std::uint8_t>(length)), faults);
    Bytes answer = {ins};
    answer.insert(answer.end(), pending_.begin(), pending_.end());
    pending_.clear();
    return T0Answer(answer, faults);
  }
  // Any other command discards an answer still waiting for GET RESPONSE.
  pending_.clear();
  if (table_.ExpectsData(in)) {
    header_ = in;
    // INS as procedure byte asks the terminal for the data; the next Exchange completes the
    // command.
    return T0Answer({ins}, faults);
  }
  Bytes response = table_.Answer(in, {});
  if (response.size() == 2) return T0Answer(response, faults);
  const std::size_t length = response.size() - 2;
  // P3 must equal the data length: 4 data bytes and P3 00 (256) give 6C 04.
  if (p3 != length) return T0Answer(Sw(0x6C, static_cast<std::uint8_t>(length)), faults);
  response.insert(response.begin(), ins);
  return T0Answer(response, faults);
}

Bytes ContactCard::T1Block(std::uint8_t pcb, const Bytes& inf) const {
  // NAD is always 00; the LEN byte holds the INF size, so INF must stay under 256 bytes.
  Bytes block = {0x00, pcb, static_cast<std::uint8_t>(inf.size())};
  block.insert(block.end(), inf.begin(), inf.end());
  return Lrc(block);
}

// Sends the next kIfsd-sized piece of response_, with N(S) in PCB bit 40 and the more-data bit 20.
// lastBlock_ keeps the correct block for resends even when a fault spoils the copy that is sent.
Bytes ContactCard::NextT1Chunk(Faults& faults) {
  const std::size_t left = response_.size() - responseOffset_;
  const std::size_t n = std::min(left, kIfsd);
  const bool more = n < left;
  const Bytes inf(response_.begin() + static_cast<std::ptrdiff_t>(responseOffset_),
                  response_.begin() + static_cast<std::ptrdiff_t>(responseOffset_ + n));
  responseOffset_ += n;
  lastBlock_ = T1Block(static_cast<std::uint8_t>((cardNs_ << 6) | (more ? 0x20 : 0)), inf);
  cardNs_ ^= 1;
  Bytes sent = lastBlock_;
  if (faults.Take(Fault::kWrongBlock)) {
    // Flipping N(S) also flips the same bit in the LRC, so the LRC stays valid and only the number
    // is wrong.
    sent[1] ^= 0x40;
    sent.back() ^= 0x40;
  }
  if (faults.Take(Fault::kBadLrc)) sent.back() ^= 0xFF;
  return sent;
}

Bytes ContactCard::T1(const Bytes& in, Faults& faults, const Log& log) {
  std::uint8_t check = 0;
  for (std::uint8_t b : in) check ^= b;
  // A block is NAD, PCB, LEN, INF and LRC, so its size must be LEN + 4; a bad block gets R(error
  // 1) naming the N(S) expected next.
  if (in.size() < 4 || in.size() != in[2] + 4u || check != 0) {
    log("T=1 block with a bad length or LRC");
    return T1Block(static_cast<std::uint8_t>(0x81 | (terminalNs_ << 4)), {});
  }
  const std::uint8_t pcb = in[1];
  const Bytes inf(in.begin() + 3, in.end() - 1);
  if ((pcb & 0x80) == 0) {  // I-block
    const std::uint8_t ns = (pcb >> 6) & 1;
    // The NAK repeats the block's own N(S), so the terminal sends that block again.
    if (faults.Take(Fault::kNak)) return T1Block(static_cast<std::uint8_t>(0x81 | (ns << 4)), {});
    terminalNs_ = ns ^ 1;
    command_.insert(command_.end(), inf.begin(), inf.end());
    // With the more-data bit set, INF is collected and acknowledged with an R-block naming the
    // next N(S) expected.
    if (pcb & 0x20) return T1Block(static_cast<std::uint8_t>(0x80 | (terminalNs_ << 4)), {});
    response_ = table_.Answer(command_, {});
    responseOffset_ = 0;
    command_.clear();
    if (faults.Take(Fault::kWtx)) {
      wtxPending_ = true;
      // S(WTX request) with multiplier 1; the answer waits in response_ until the S(WTX response)
      // E3 arrives.
      return T1Block(0xC3, {0x01});
    }
    return NextT1Chunk(faults);
  }
  if ((pcb & 0xC0) == 0x80) {  // R-block
    const std::uint8_t nr = (pcb >> 4) & 1;
    const std::uint8_t lastNs = cardNs_ ^ 1;
    // An N(R) other than the card's last N(S) acknowledges that block, so the next piece goes;
    // otherwise the last block is sent again.
    if (nr != lastNs && responseOffset_ < response_.size()) return NextT1Chunk(faults);
    return lastBlock_;
  }
  // S-blocks: requests are answered; the WTX response releases the pending answer.
  if (pcb == 0xE3) {
    if (wtxPending_) {
      wtxPending_ = false;
      return NextT1Chunk(faults);
    }
    // The terminal repeats its WTX response when our answer to it arrived broken.
    if (!lastBlock_.empty()) return lastBlock_;
  }
  // S(RESYNCH request) resets both sequence numbers and gets the RESYNCH response.
  if (pcb == 0xC0) {
    cardNs_ = terminalNs_ = 0;
    return T1Block(0xE0, {});
  }
  // Other S requests come back as responses with the same INF: IFS request C1 FE gets E1 FE.
  if (pcb >= 0xC0 && pcb <= 0xC3) return T1Block(static_cast<std::uint8_t>(pcb | 0x20), inf);
  // Anything else gets R(error 2).
  return T1Block(static_cast<std::uint8_t>(0x82 | (terminalNs_ << 4)), {});
}

// --- Contactless card ---------------------------------------------------------------------

std::vector<Bytes> CascadeLevels(const Bytes& uid) {
  std::vector<Bytes> levels;
  std::size_t at = 0;
  while (uid.size() - at > 4) {
    levels.push_back({0x88, uid[at], uid[at + 1], uid[at + 2]});
    at += 3;
  }
  levels.emplace_back(uid.begin() + static_cast<std::ptrdiff_t>(at), uid.end());
  return levels;
}

void RfCard::PowerOn() {
  // Power-on puts the card back in the state before RATS, without CID and with no partial command
  // or response.
  active_ = false;
  cid_ = false;
  command_.clear();
  response_.clear();
  responseOffset_ = 0;
}

Bytes RfCard::Block(Bytes block, Faults& faults) const {
  // CRC_A is appended low byte first; the 08 prefix is added after it, so it is not covered by the
  // CRC.
  const std::uint16_t crc = CrcA(block.data(), block.size());
  block.push_back(static_cast<std::uint8_t>(crc));
  block.push_back(static_cast<std::uint8_t>(crc >> 8));
  if (faults.Take(Fault::kBadCrc)) block.back() ^= 0x5A;
  block.insert(block.begin(), 0x08);
  return block;
}

Bytes RfCard::WithCid(std::uint8_t pcb, const Bytes& inf) const {
  // With CID in use, PCB bit 08 is set and the CID byte 01 follows it.
  Bytes block = {static_cast<std::uint8_t>(cid_ ? pcb | 0x08 : pcb)};
  if (cid_) block.push_back(0x01);
  block.insert(block.end(), inf.begin(), inf.end());
  return block;
}

Bytes RfCard::NextChunk(std::uint8_t bn, Faults& faults) {
  // Room for INF is FSD less PCB and the two CRC bytes, and less the CID byte when used: FSD 64
  // with CID leaves 60.
  const std::size_t maxInf = fsd_ - 3 - (cid_ ? 1 : 0);
  const std::size_t left = response_.size() - responseOffset_;
  const std::size_t n = std::min(left, maxInf);
  const bool more = n < left;
  const Bytes inf(response_.begin() + static_cast<std::ptrdiff_t>(responseOffset_),
                  response_.begin() + static_cast<std::ptrdiff_t>(responseOffset_ + n));
  responseOffset_ += n;
  // 02 marks an I-block, bn is the block number and 10 is the chaining bit.
  std::uint8_t pcb = static_cast<std::uint8_t>(0x02 | bn | (more ? 0x10 : 0));
  if (faults.Take(Fault::kWrongBlock)) pcb ^= 1;
  return Block(WithCid(pcb, inf), faults);
}

Bytes RfCard::Protocol(const Bytes& body, Faults& faults, const Log& log) {
  const std::uint8_t pcb = body[0];
  Bytes inf(body.begin() + 1, body.end());
  if (pcb & 0x08) {
    // A CID announced in PCB but missing gets only the bare 08 byte.
    if (inf.empty()) return {0x08};
    inf.erase(inf.begin());
  }
  if ((pcb & 0xE2) == 0x02) {  // I-block
    const std::uint8_t bn = pcb & 1;
    command_.insert(command_.end(), inf.begin(), inf.end());
    // A chained part is acknowledged with R(ACK) carrying the same block number, and the answer
    // waits for the last part.
    if (pcb & 0x10) return Block(WithCid(static_cast<std::uint8_t>(0xA2 | bn), {}), faults);
    response_ = table_.Answer(command_, uid_);
    log("APDU " + Hex(command_) + " -> " + Hex(response_));
    command_.clear();
    responseOffset_ = 0;
    // Kept so that the answer released by the S(WTX) response carries the number of the command's
    // last block.
    pendingBn_ = bn;
    if (faults.Take(Fault::kWtx)) return Block(WithCid(0xF2, {0x01}), faults);
    return NextChunk(bn, faults);
  }
  if ((pcb & 0xE6) == 0xA2) return NextChunk(pcb & 1, faults);     // R(ACK): the next part
  if ((pcb & 0xF7) == 0xF2) return NextChunk(pendingBn_, faults);  // S(WTX) response
  if ((pcb & 0xF7) == 0xC2) {                                      // S(DESELECT)
    Bytes answer = Block(WithCid(0xC2, {}), faults);
    active_ = false;
    return answer;
  }
  log("unexpected block");
  return {0x08};
}

Bytes RfCard::Frame(const Bytes& in, Faults& faults, const Log& log) {
  // 26 and 52 are REQA and WUPA sent as a short frame; the answer is ATQA and the card leaves the
  // ISO-DEP state.
  if (in.size() == 2 && in[0] == 0x07 && (in[1] == 0x52 || in[1] == 0x26)) {
    active_ = false;
    Bytes answer = {0x08};
    answer.insert(answer.end(), atqa_.begin(), atqa_.end());
    return answer;
  }
  // Other frames begin with 00 and end with one more byte, and both are removed.
  if (in.size() < 3 || in[0] != 0x00) return {0x08};
  const Bytes frame(in.begin() + 1, in.end() - 1);  // without prefix and trailing byte
  const std::vector<Bytes> levels = CascadeLevels(uid_);
  // SEL codes 93, 95 and 97 give levels 0, 1 and 2.
  const auto level = [&](std::uint8_t sel) -> std::size_t { return (sel - 0x93) / 2u; };
  // NVB 20 is the anticollision request: the level's 4 bytes and their BCC are returned, without
  // CRC.
  if (frame.size() == 2 && frame[1] == 0x20 &&
      (frame[0] == 0x93 || frame[0] == 0x95 || frame[0] == 0x97)) {
    const std::size_t l = level(frame[0]);
    if (l >= levels.size()) return {0x08};
    Bytes answer = {0x08};
    answer.insert(answer.end(), levels[l].begin(), levels[l].end());
    std::uint8_t bcc = levels[l][0] ^ levels[l][1] ^ levels[l][2] ^ levels[l][3];
    if (faults.Take(Fault::kBadBcc)) bcc ^= 0xFF;
    answer.push_back(bcc);
    return answer;
  }
  // CRC_A computed over data and its own CRC is zero when the frame is intact.
  if (frame.size() < 3 || CrcA(frame.data(), frame.size()) != 0) {
    log("frame with a bad CRC_A");
    return {0x08};
  }
  const Bytes body(frame.begin(), frame.end() - 2);
  // SELECT has SEL, NVB 70, four UID bytes and BCC; SAK bit 04 says the UID is not complete, and
  // it is cleared at the last level.
  if (body.size() == 7 && body[1] == 0x70) {
    const std::size_t l = level(body[0]);
    const bool last = l + 1 >= levels.size();
    const std::uint8_t sak = last ? static_cast<std::uint8_t>(sak_ & ~0x04) : 0x04;
    return Block({sak}, faults);
  }
  if (body.size() == 2 && body[0] == 0xE0) {
    // The high nibble of the RATS parameter is FSDI.
    fsd_ = Fsd(body[1] >> 4);
    active_ = true;
    Bytes ats = ats_;
    // The ATS says whether the card uses a CID: TC1 bit 02, or no TC1 at all.
    cid_ = true;
    if (ats.size() >= 2 && (ats[1] & 0x40)) {
      // T0 bit 40 flags TC1, which comes after TA1 (bit 10) and TB1 (bit 20) when those are
      // present.
      const std::size_t tc1 = 2 + ((ats[1] & 0x10) ? 1 : 0) + ((ats[1] & 0x20) ? 1 : 0);
      cid_ = tc1 < ats.size() && (ats[tc1] & 0x02);
    }
    // The fault raises TL, the ATS's first byte, by one.
    if (faults.Take(Fault::kBadAts)) ++ats[0];
    return Block(ats, faults);
  }
  // Before RATS, or after DESELECT or a new REQA, block frames only get the bare 08 byte.
  if (!active_ || body.empty()) return {0x08};
  return Protocol(body, faults, log);
}

}  // namespace kx::tools
