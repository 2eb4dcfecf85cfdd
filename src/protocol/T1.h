// The T=1 protocol object: wraps a command APDU into ISO/IEC 7816-3 T=1 blocks (LRC) with
// chaining both ways, acknowledgement, IFS and WTX requests and error recovery, through the
// reader's ExchangeBlock.
#pragma once

#include <array>
#include <cstdint>

#include "protocol/T0T1Protocol.h"

namespace kx {

class T1 : public T0T1Protocol {
 public:
  static constexpr std::size_t kMaxInf = 254;
  static constexpr std::uint16_t kReceiveCapacity = 259;
  // Error R-blocks and retransmissions of one block before swT1Error.
  static constexpr int kMaxErrorReplies = 3;
  static constexpr int kMaxRetransmissions = 3;

  explicit T1(const ATRParameters& params) : T0T1Protocol(params, 1) {}

  // With baud rate b: BWT in etu = b x 2^BWI / 10 + 11; BWT = ceil(BWT etu x 1000 / b) ms;
  // CWT = ceil((2^CWI + 11) x 1000 / 9600) ms.
  void ComputeTiming() override;
  void Transmit(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) override;

  std::uint32_t bwt() const { return bwt_; }
  std::uint32_t cwt() const { return cwt_; }
  std::uint32_t bwt_etu() const { return bwt_etu_; }
  std::uint8_t ns() const { return ns_; }
  std::uint8_t nr() const { return nr_; }

 private:
  enum class Expect { kAcknowledgement, kIBlock };

  CardChannel& Channel() const;
  // Completes send_ (LRC) and exchanges it; the card's block lands in receive_.
  void Exchange(std::uint16_t lengthWithoutLrc);
  void SaveSent(std::uint16_t length);
  void SendIBlock(const std::uint8_t* inf, std::size_t length, bool more);
  void SendSResponse(std::uint8_t requestPcb, std::uint8_t inf);
  void SendRBlock(std::uint8_t pcb);
  // Receives until the expected block arrives, answering S-requests and recovering errors.
  void Receive(Expect expect);
  // Handles an S-request; false when it is malformed or not one that is answered.
  bool AnswerSRequest();
  void HandleError(std::uint8_t code);
  void Retransmit();
  std::uint32_t WtxTime(std::uint8_t multiplier) const;

  std::array<std::uint8_t, 3 + kMaxInf + 1> send_{};
  std::array<std::uint8_t, 260> receive_{};
  std::uint16_t received_ = 0;  // bytes received; after an accepted I-block the INF length
  std::uint8_t nad_ = 0;
  std::uint8_t nr_ = 0;
  std::uint8_t ns_ = 0;
  std::uint8_t more_ = 0;
  std::uint8_t sentBefore_ = 0;
  std::uint8_t lastRBlock_ = 0;
  std::array<std::uint8_t, 3 + kMaxInf + 1> saved_{};  // the block kept for retransmission
  std::uint16_t savedLength_ = 0;                      // without the LRC
  std::uint8_t retransmissions_ = 0;
  std::uint8_t errorReplies_ = 0;
  std::uint32_t bwt_ = 0;      // ms
  std::uint32_t cwt_ = 0;      // ms
  std::uint32_t bwt_etu_ = 0;  // etu
  std::uint32_t nextBwt_ = 0;  // ms, for the next reception only (WTX)
};

}  // namespace kx
