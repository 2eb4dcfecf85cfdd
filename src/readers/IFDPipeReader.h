// The simulated reader's link to the card simulator, a separate process reached over the IPC
// library. Each request and reply is one IPC message holding the simulator message: code,
// flags, n (u16), exchange word (u32), all little-endian, then n data bytes (at most 512).
// Every reply is checked before use: shorter than its header, or n not matching the bytes that
// came, is a lost link.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "readers/IFDVirtualReader.h"

namespace kx {

// One connection to the simulator: whole messages out and in.
class SimulatorLink {
 public:
  virtual ~SimulatorLink() = default;
  // Sends one message; failures throw (KxIpcException or any other exception).
  virtual void Send(std::span<const std::uint8_t> message) = 0;
  // Receives one message into buffer and returns its length; a message longer than capacity
  // throws KXIPC::KxIpcMessageTooLong before anything is stored. Waits without limit.
  virtual std::size_t Receive(std::uint8_t* buffer, std::size_t capacity) = 0;
};

// Where a simulated reader finds its simulator: the card-available event and the connection.
class SimulatorEndpoint {
 public:
  virtual ~SimulatorEndpoint() = default;
  virtual bool CardAvailable() = 0;
  // Connects; the IPC exceptions of a failed connect propagate.
  virtual std::unique_ptr<SimulatorLink> Connect() = 0;
  // Signals the run or pause request event.
  virtual void RequestRun() {}
  virtual void RequestPause() {}
};

// The endpoint of a port over the IPC library: the pipe "Korvex IFD/ICC IPC on COM<port>" and
// the named events of the port.
std::unique_ptr<SimulatorEndpoint> IpcSimulatorEndpoint(std::int32_t port);

// The process-wide exchange word of the simulated readers (7 at process start).
std::uint32_t SimulatorExchangeWord();
void SetSimulatorExchangeWord(std::uint32_t word);

class IFDPipeReader : public IFDVirtualReader {
 public:
  static constexpr std::size_t kHeaderSize = 8;
  static constexpr std::size_t kMaxData = 512;
  static constexpr std::size_t kMessageSize = kHeaderSize + kMaxData;
  // Request and reply codes.
  enum : std::uint8_t {
    kConnect = 3,
    kReset = 4,
    kExchange = 5,
    kArmNextRaw = 6,
    kConnected = 7,
    kNotReset = 8,
    kCardAnswer = 9,
    kNoCard = 10,
    kRfActivationFrame = 11,
    kRfFrame = 12,
    kRfAnswer = 13,
  };
  // Flags: no reply expected; the request carries (or the reply keeps) the exchange word.
  static constexpr std::uint8_t kNoReply = 0x01;
  static constexpr std::uint8_t kWordFlag = 0x02;

  // A null endpoint means the IPC endpoint of the port.
  explicit IFDPipeReader(std::int32_t port, std::unique_ptr<SimulatorEndpoint> endpoint = {});
  ~IFDPipeReader() override;

  // Under the lock: drops the link.
  void PowerDown() override;
  void CheckCard() override;
  void ColdReset() override;
  void ExchangeRaw(const std::uint8_t* bytes, std::uint16_t length, std::uint8_t* receive,
                   std::uint16_t& receiveLength, std::uint32_t firstByteTimeoutMs,
                   std::uint32_t interByteTimeoutMs) override;
  void ExchangeRfFrame(const std::uint8_t* frame, std::uint16_t length, std::uint8_t* receive,
                       std::uint16_t& receiveLength, bool activation) override;
  void ArmNextRaw() override { NotifyReader(kArmNextRaw); }
  // Tells the simulator a notification code (no reply).
  void NotifyReader(std::uint8_t code) override;
  void RequestRun() override { endpoint_->RequestRun(); }
  void RequestPause() override { endpoint_->RequestPause(); }

  bool linked() const { return link_ != nullptr; }
  std::uint32_t simulator_process_id() const { return simulator_pid_; }
  const std::string& pipe_name() const { return pipe_name_; }

 private:
  // Card events: 0 card gone, 1 card seen, 2 card reset, 3 link lost.
  void SetCardEvent(int event);
  void ConnectSimulator();
  // Fills the message buffer; more than 512 data bytes is swCommandTooLong before any copy.
  void PrepareRequest(std::uint8_t code, std::uint8_t flags, const std::uint8_t* data,
                      std::size_t n, std::uint32_t word);
  // Sends the request and, unless it expects no reply, replaces it with a checked reply.
  // Any failure: card event 3 and false.
  bool SendRequest();
  // While the reply is a notification for the other readers: relay it and receive the next.
  void RelayNotifications();
  void TakeOverExchangeWord();
  // Sends the prepared card request and checks the reply: not reset, no card (the link is
  // then lost) and any code other than answerCode fail; the exchange word is taken over.
  void ExchangeRequest(std::uint8_t answerCode);
  std::uint8_t ReplyCode() const { return message_[0]; }
  std::uint16_t ReplyLength() const;
  std::uint8_t* ReplyData() { return message_.data() + kHeaderSize; }
  void ColdResetLocked();
  // Checks the message the link delivered: header complete, n equal to the bytes after it.
  bool ValidReply(std::size_t received) const;

  std::unique_ptr<SimulatorEndpoint> endpoint_;
  std::string pipe_name_;
  std::uint32_t own_pid_;
  std::uint32_t simulator_pid_ = 0;
  std::unique_ptr<SimulatorLink> link_;
  std::array<std::uint8_t, kMessageSize> message_{};
  // The reset paths re-enter it (reset -> send -> card event -> power down).
  std::recursive_mutex lock_;
};

}  // namespace kx
