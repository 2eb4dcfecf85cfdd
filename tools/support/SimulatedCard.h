// The cards of the card simulator kxsim: an APDU table, a contact card that speaks T=0
// (procedure bytes, GET RESPONSE) or T=1 (blocks with LRC, chaining, WTX, retransmission) at
// the character level, and a contactless ISO/IEC 14443 type A card (wake-up, anticollision
// over 4-, 7- or 10-byte UIDs, SELECT, RATS, the 14443-4 block protocol). Faults can be armed
// for the next answers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kx::tools {

using Bytes = std::vector<std::uint8_t>;

enum class Fault {
  kBadLrc,      // T=1: the next block's LRC is wrong
  kBadCrc,      // RF: the next frame's CRC_A is wrong
  kBadBcc,      // RF: the next anticollision answer's BCC is wrong
  kWrongBlock,  // T=1 or RF: the next I-block carries the wrong block number
  kNak,         // T=1: the next I-block from the terminal is answered with R(NAK)
  kWtx,         // T=1 or RF: the next response is preceded by a waiting-time extension
  kBadAts,      // RF: the next ATS has a wrong TL
  kNullBytes,   // T=0: three null procedure bytes 60 before the next answer
  kOversize,    // the next reply announces 600 data bytes (more than a reader accepts)
  kClose,       // the connection is closed instead of the next reply
  kNotify,      // the next reply is preceded by a notification for the other readers
};

struct FaultName {
  const char* name;
  Fault fault;
  const char* help;
};
extern const FaultName kFaultNames[11];

// Armed faults with their remaining counts.
class Faults {
 public:
  void Arm(Fault fault, int count) { counts_[fault] += count; }
  // True, and one count used, when the fault is armed.
  bool Take(Fault fault);

 private:
  std::map<Fault, int> counts_;
};

// Command APDU to response (data and SW). A command matches an entry when both agree without
// their Le byte. Unknown commands get 6D 00; GET DATA UID (FF CA 00 00) answers the UID when
// the card has one and no entry says otherwise.
class ApduTable {
 public:
  // "CMD : RESP" (hex); returns an error text or empty.
  std::string Add(const std::string& entry);
  // Commands with INS EE (short or extended, with data) are answered with their data, each
  // byte XORed with the key, and 90 00.
  void SetEcho(std::uint8_t key) {
    echo_ = true;
    echoKey_ = key;
  }
  Bytes Answer(const Bytes& command, const Bytes& uid) const;
  // T=0: whether CLA INS P1 P2 P3 starts a command that carries P3 data bytes.
  bool ExpectsData(const Bytes& header) const;

 private:
  Bytes Echo(const Bytes& command) const;

  std::map<std::string, Bytes> entries_;  // keyed by the command without Le
  bool echo_ = false;
  std::uint8_t echoKey_ = 0;
};

using Log = std::function<void(const std::string&)>;

class ContactCard {
 public:
  // The ATR must be valid; the card runs T=1 when the ATR names it first, else T=0.
  ContactCard(Bytes atr, const ApduTable& table) : atr_(std::move(atr)), table_(table) {}
  // Resets the card; returns the ATR.
  const Bytes& Reset();
  // The bytes the card answers to the bytes the terminal sent.
  Bytes Exchange(const Bytes& in, Faults& faults, const Log& log);
  bool t1() const { return t1_; }
  void set_atr(Bytes atr) { atr_ = std::move(atr); }
  const Bytes& atr() const { return atr_; }

  // Largest INF of the card's blocks (the terminal's default IFSD).
  static constexpr std::size_t kIfsd = 32;

 private:
  Bytes T0(const Bytes& in, Faults& faults);
  Bytes T0Answer(Bytes answer, Faults& faults) const;
  Bytes T1(const Bytes& in, Faults& faults, const Log& log);
  Bytes T1Block(std::uint8_t pcb, const Bytes& inf) const;
  Bytes NextT1Chunk(Faults& faults);

  Bytes atr_;
  const ApduTable& table_;
  bool t1_ = false;
  bool ppsAllowed_ = false;
  // T=0
  Bytes header_;   // a header whose data is awaited
  Bytes pending_;  // response data for GET RESPONSE, then its SW
  // T=1
  Bytes command_;
  Bytes response_;
  std::size_t responseOffset_ = 0;
  std::uint8_t cardNs_ = 0;
  std::uint8_t terminalNs_ = 0;
  Bytes lastBlock_;
  bool wtxPending_ = false;
};

class RfCard {
 public:
  // uid of 4, 7 or 10 bytes; ats with its TL byte first.
  RfCard(Bytes uid, Bytes atqa, std::uint8_t sak, Bytes ats, const ApduTable& table)
      : uid_(std::move(uid)),
        atqa_(std::move(atqa)),
        sak_(sak),
        ats_(std::move(ats)),
        table_(table) {}
  // The field was switched on.
  void PowerOn();
  // The answer frame (prefix 08 first) to a request frame (prefix 07 or 00 first).
  Bytes Frame(const Bytes& in, Faults& faults, const Log& log);
  const Bytes& uid() const { return uid_; }

 private:
  Bytes Block(Bytes block, Faults& faults) const;
  Bytes WithCid(std::uint8_t pcb, const Bytes& inf) const;
  Bytes NextChunk(std::uint8_t bn, Faults& faults);
  Bytes Protocol(const Bytes& body, Faults& faults, const Log& log);

  Bytes uid_;
  Bytes atqa_;
  std::uint8_t sak_;
  Bytes ats_;
  const ApduTable& table_;
  bool active_ = false;  // after RATS
  bool cid_ = false;
  std::size_t fsd_ = 32;
  Bytes command_;
  Bytes response_;
  std::size_t responseOffset_ = 0;
  std::uint8_t pendingBn_ = 0;
};

// The cascade levels of a UID: 4 bytes each, the cascade tag 88 first on all but the last.
std::vector<Bytes> CascadeLevels(const Bytes& uid);

}  // namespace kx::tools
