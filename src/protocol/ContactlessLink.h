// ISO/IEC 14443 type A on the terminal side of the simulated RF reader: activation (wake-up,
// anticollision and selection over up to three cascade levels, RATS) and the half-duplex block
// protocol of 14443-4 (I-blocks chained both ways, R(ACK), S(WTX), S(DESELECT)) with CRC_A.
// Every frame travels through the reader's RF frame exchange; every answer is checked before
// any of its bytes is used, and every protocol failure is swCardError.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kx {

// What the link needs of its reader: the RF frame exchange and the card state after the card
// answered the wake-up request.
class RfFrameChannel {
 public:
  // Sends the frame (prefix 07 or 00 first) and receives the answer (prefix 08 first);
  // receiveLength is the capacity on entry and the count on return. An answer above the
  // capacity throws swResponseTooLong.
  virtual void ExchangeRfFrame(const std::uint8_t* frame, std::uint16_t length,
                               std::uint8_t* receive, std::uint16_t& receiveLength,
                               bool activation) = 0;
  // The card answered the wake-up request: the reader's card state becomes 2 (reset).
  virtual void MarkCardReset() = 0;

 protected:
  ~RfFrameChannel() = default;
};

// CRC_A of ISO/IEC 14443-3: initial value 6363, reflected polynomial 8408, no final XOR. The
// same computation over a frame and its two CRC bytes (low byte first) gives 0.
std::uint16_t CrcA(const std::uint8_t* data, std::size_t length);

class ContactlessLink {
 public:
  // Receive capacity of every frame, and of the RATS answer.
  static constexpr std::uint16_t kFrameCapacity = 512;
  static constexpr std::uint16_t kAtsCapacity = 256;
  // Consecutive S(WTX) requests answered for one block before the card is given up.
  static constexpr int kMaxWaitingTimeExtensions = 256;

  explicit ContactlessLink(RfFrameChannel& reader) : reader_(reader) {}

  // Turns the n block bytes at the start of buffer into a request frame in place: the CID
  // inserted after the PCB when CID is on, CRC_A, prefix 00 and trailing 00. Returns the frame
  // length (n + 4, or n + 5 with CID); buffer must hold that many bytes.
  std::uint16_t BuildFrame(std::uint8_t* buffer, std::uint16_t n) const;
  // Checks an answer frame of n bytes (prefix 08, CRC_A, the CID when CID is on) and reduces it
  // in place to its block bytes; returns their count (at least 1).
  std::uint16_t CheckFrame(std::uint8_t* buffer, std::uint16_t n) const;

  // Wake-up, anticollision and selection, then RATS; the first frame carries the activation
  // flag.
  void ActivateCard(bool activation);
  // S(DESELECT), then a new activation without the activation flag.
  void ReactivateCard();
  // Sends the command APDU in buffer (length on entry) and returns the response APDU in the
  // same buffer (length on return). A response above capacity throws swResponseTooLong.
  void ExchangeApdu(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity);
  // The historical bytes of the ATS (none for an ATS too short to have them).
  std::span<const std::uint8_t> AtsHistoricalBytes() const;

  std::span<const std::uint8_t> ats() const { return std::span(ats_).first(ats_length_); }
  std::uint8_t cid() const { return cid_; }
  std::uint8_t block_number() const { return block_number_; }
  std::uint16_t fsc() const { return fsc_; }

 private:
  // Builds the frame of the block, exchanges it and checks the answer; the answer's block
  // bytes are then at the start of frame_. Returns their count.
  std::uint16_t Exchange(const std::uint8_t* block, std::uint16_t n,
                         std::uint16_t capacity = kFrameCapacity);
  // Sends a raw frame (no CRC) and returns the count received into frame_.
  std::uint16_t ExchangeRaw(const std::uint8_t* frame, std::uint16_t n, bool activation);
  // Reads the ATS's format byte: FSC and CID.
  void ApplyAts();
  // Number of interface bytes T0 announces; the ATS must hold them.
  std::size_t InterfaceBytes() const;
  std::uint8_t AckPcb() const;

  RfFrameChannel& reader_;
  std::array<std::uint8_t, 256> ats_{};
  std::uint16_t ats_length_ = 0;
  std::uint8_t cid_ = 0;
  std::uint8_t block_number_ = 0;
  std::uint16_t fsc_ = 32;
  // One frame: the largest receive capacity and the largest request (FSC 256 plus prefix,
  // CID and trailing byte) fit.
  std::array<std::uint8_t, kFrameCapacity + 8> frame_{};
};

}  // namespace kx
