/*
 * Carries the simulated reader's card traffic to a separate simulator process. IpcEndpoint builds
 * the port's pipe and named events, and IpcLink moves whole messages over a connected IpcInstance.
 * IFDPipeReader frames each request into its one message_ buffer, sends it and reads the reply
 * back into that same buffer. The first reset connects and exchanges versions and process ids;
 * after that the link is reused until card event 3 or a power down drops it. Replies with code 0
 * or 1 are relayed to the other readers before the real answer is read, and the process-wide
 * exchange word travels with each card request.
 */
#include "readers/IFDPipeReader.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>

#include "base/ByteOrder.h"
#include "base/Codes.h"
#include "base/Exceptions.h"
#include "ipc/AsciiName.h"
#include "ipc/EventSemaphore.h"
#include "ipc/IpcException.h"
#include "ipc/IpcInstance.h"
#include "readers/AtrEvaluation.h"
#include "readers/CardReaderManager.h"
#include "readers/Trace.h"

namespace kx {

namespace {

using namespace KXIPC;

// How long the first reset waits for the simulator's server event.
constexpr int kConnectTimeoutMs = 200;
// The terminal's version and the lowest simulator version it accepts.
constexpr std::uint8_t kTerminalMajor = 8, kTerminalMinor = 39;
constexpr std::uint8_t kSimulatorMajor = 7, kSimulatorMinor = 20;

// A function-local static, so the word exists before its first use from any reader; it starts at 7
// and is shared by every simulated reader in the process.
std::atomic<std::uint32_t>& ExchangeWord() {
  static std::atomic<std::uint32_t> word{7};
  return word;
}

class IpcLink : public SimulatorLink {
 public:
  explicit IpcLink(std::unique_ptr<IpcInstance> instance) : instance_(std::move(instance)) {}
  // A timeout of -1 waits without limit, as SimulatorLink promises.
  void Send(std::span<const std::uint8_t> message) override { instance_->SendMessage(message, -1); }
  std::size_t Receive(std::uint8_t* buffer, std::size_t capacity) override {
    // Passing capacity bounds the message, so one longer than the buffer throws before the copy
    // below.
    const IpcMessage message = instance_->ReceiveMessage(-1, capacity);
    std::memcpy(buffer, message.data(), message.length());
    return message.length();
  }

 private:
  std::unique_ptr<IpcInstance> instance_;
};

class IpcEndpoint : public SimulatorEndpoint {
 public:
  // Every name is built from the port, so each port's reader and its simulator meet on their own
  // pipe and events.
  explicit IpcEndpoint(std::int32_t port)
      : pipe_(AsciiName(kPipeNameTemplate, port).str()),
        run_(AsciiName(kRequestNameTemplate, std::string("Run"), port).str()),
        pause_(AsciiName(kRequestNameTemplate, std::string("Pause"), port).str()),
        card_available_(AsciiName(kCardAvailableTemplate, port).str()) {}

  // CheckCard polls this event before each card operation.
  bool CardAvailable() override { return card_available_.IsSet(); }
  std::unique_ptr<SimulatorLink> Connect() override {
    auto instance = std::make_unique<IpcInstance>(true, pipe_);
    // Only a timeout is translated here; other IPC failures propagate unchanged, and
    // ConnectSimulator maps them to swCardError.
    try {
      instance->Connect(kConnectTimeoutMs);
    } catch (const KxIpcOperationTimedOut& e) {
      // No server event within the wait: no simulator runs for this port.
      throw KxIpcOpenFailedNotFound(e.code());
    }
    return std::make_unique<IpcLink>(std::move(instance));
  }
  void RequestRun() override { run_.Set(); }
  void RequestPause() override { pause_.Set(); }

 private:
  std::string pipe_;
  EventSemaphore run_, pause_, card_available_;
};

}  // namespace

std::unique_ptr<SimulatorEndpoint> IpcSimulatorEndpoint(std::int32_t port) {
  return std::make_unique<IpcEndpoint>(port);
}

std::uint32_t SimulatorExchangeWord() { return ExchangeWord().load(); }
void SetSimulatorExchangeWord(std::uint32_t word) { ExchangeWord().store(word); }

// The reader's own process id is captured once and sent in the connect handshake.
IFDPipeReader::IFDPipeReader(std::int32_t port, std::unique_ptr<SimulatorEndpoint> endpoint)
    : IFDVirtualReader(port),
      endpoint_(endpoint ? std::move(endpoint) : IpcSimulatorEndpoint(port)),
      pipe_name_(AsciiName(kPipeNameTemplate, port).str()),
      own_pid_(static_cast<std::uint32_t>(::getpid())) {
  // Ports above 250 are the contactless ones, the same split the base class uses for its
  // contactless link.
  set_name(port > 250 ? "Korvex Simulated RF Reader" : "Korvex Simulated Card Reader");
}

IFDPipeReader::~IFDPipeReader() = default;

void IFDPipeReader::PowerDown() {
  // Dropping the link makes the next reset reconnect and repeat the handshake.
  std::lock_guard guard(lock_);
  link_.reset();
  simulator_pid_ = 0;
}

// The lock is recursive because events 0 and 3 call PowerDown, which locks again. For example,
// state reset with event 3 gives removed and no link, while state absent with event 3 changes
// nothing.
void IFDPipeReader::SetCardEvent(int event) {
  std::lock_guard guard(lock_);
  const std::int32_t s = state();
  switch (event) {
    case 0:
    case 3:
      if (s == kCardPresent) {
        set_state(kCardAbsent);
        PowerDown();
      } else if (s == kCardReset) {
        set_state(kCardRemoved);
        PowerDown();
      }
      break;
    case 1:
      if (s == kCardAbsent) set_state(kCardPresent);
      break;
    case 2:
      // A reset event without a link connects first, so the state only becomes reset once a
      // handshake has succeeded.
      if (!link_) ConnectSimulator();
      set_state(kCardReset);
      break;
    default:
      break;
  }
}

void IFDPipeReader::CheckCard() {
  // A set event raises card event 1, which turns absent into present and leaves other states
  // alone.
  if (endpoint_->CardAvailable()) {
    SetCardEvent(1);
    return;
  }
  // Without a card, the state is forced to absent whatever it was, and the link is dropped.
  set_state(kCardAbsent);
  PowerDown();
  throw CommsException(swNoCardInReader);
}

void IFDPipeReader::PrepareRequest(std::uint8_t code, std::uint8_t flags, const std::uint8_t* data,
                                   std::size_t n, std::uint32_t word) {
  // This is checked before any byte is written, so a rejected request leaves the previous message
  // intact.
  if (n > kMaxData) throw CommsException(swCommandTooLong);
  message_[0] = code;
  message_[1] = flags;
  // For example, n=5 stores 05 00 at offset 2; the word goes at offset 4.
  le::Store16(message_.data() + 2, static_cast<std::uint16_t>(n));
  le::Store32(message_.data() + 4, word);
  if (n != 0) std::memcpy(message_.data() + kHeaderSize, data, n);
}

std::uint16_t IFDPipeReader::ReplyLength() const { return le::Load16(message_.data() + 2); }

bool IFDPipeReader::ValidReply(std::size_t received) const {
  // Example: 13 bytes received with n=5 pass; 12 bytes, or n=6, fail, as does anything under 8
  // bytes.
  return received >= kHeaderSize && ReplyLength() == received - kHeaderSize;
}

bool IFDPipeReader::SendRequest() {
  std::lock_guard guard(lock_);
  if (!link_) return false;
  try {
    // The length comes from the prepared header, so only the header and its data go out, not the
    // whole buffer.
    const std::size_t length = kHeaderSize + le::Load16(message_.data() + 2);
    const bool reply = (message_[1] & kNoReply) == 0;
    link_->Send(std::span(message_).first(length));
    if (!reply) return true;
    // The reply overwrites the request in message_; callers read it through ReplyCode, ReplyLength
    // and ReplyData.
    const std::size_t received = link_->Receive(message_.data(), message_.size());
    if (!ValidReply(received)) throw KxIpcTransmissionFailed();
    return true;
  } catch (...) {
    SetCardEvent(3);
    return false;
  }
}

void IFDPipeReader::TakeOverExchangeWord() {
  // A reply with the word flag keeps the current word. Otherwise the reply's word becomes 1 if it
  // is 1, and 0 for any other value, so a reply word of 7 stores 0.
  if (message_[1] & kWordFlag) return;
  SetSimulatorExchangeWord(le::Load32(message_.data() + 4) == 1 ? 1 : 0);
}

void IFDPipeReader::RelayNotifications() {
  // Codes 0 and 1 are forwarded to the manager with this port, then the next message is read in
  // place; the loop ends at the first other code.
  while (ReplyCode() == 0 || ReplyCode() == 1) {
    const std::uint8_t code = ReplyCode();
    if (CardReaderManager* owner = manager()) owner->NotifyReaders(code, port());
    std::lock_guard guard(lock_);
    if (!link_) throw CommsException(swCardPulled);
    try {
      const std::size_t received = link_->Receive(message_.data(), message_.size());
      if (!ValidReply(received)) throw CommsException(swCardPulled);
    } catch (const CommsException&) {
      SetCardEvent(3);
      throw;
    } catch (const KxIpcMessageTooLong&) {
      // Unlike a reply to a request, which counts as a lost link, a message too long for the
      // buffer after a notification is an internal error.
      SetCardEvent(3);
      throw CommsException(swInternalError);
    } catch (...) {
      SetCardEvent(3);
      throw CommsException(swCardPulled);
    }
  }
}

void IFDPipeReader::ConnectSimulator() {
  std::lock_guard guard(lock_);
  try {
    link_ = endpoint_->Connect();
  } catch (const KxIpcOpenFailedNotFound&) {
    throw CommsException(swNoCardInReader);
  } catch (const KxIpcException&) {
    throw CommsException(swCardError);
  }
  try {
    // Terminal version 8.39 and lowest accepted simulator version 7.20, then this process id as a
    // little-endian u32 in bytes 4..7.
    std::uint8_t hello[8] = {kTerminalMajor, kTerminalMinor, kSimulatorMajor, kSimulatorMinor};
    le::Store32(hello + 4, own_pid_);
    PrepareRequest(kConnect, 0, hello, sizeof hello, 0);
    // A failed send, a wrong reply code or a reply under 8 data bytes all mean no usable
    // simulator.
    if (!SendRequest() || ReplyCode() != kConnected || ReplyLength() < 8) {
      throw CommsException(swNoCardInReader);
    }
    const std::uint8_t* reply = ReplyData();
    // Reply bytes 0..1 are the simulator's version, which must reach 7.20: 7.19 fails, 8.0 passes.
    if (reply[0] < kSimulatorMajor || (reply[0] == kSimulatorMajor && reply[1] < kSimulatorMinor))
      throw CommsException(swKXMDCardObsolete);
    // Bytes 2..3 are compared with the terminal's 8.39: a value of 8.40 or 9.0 means this terminal
    // is too old.
    if (reply[2] > kTerminalMajor || (reply[2] == kTerminalMajor && reply[3] > kTerminalMinor))
      throw CommsException(swKXMDTermObsolete);
    // Bytes 4..7 hold the simulator's process id, kept until the link is dropped.
    simulator_pid_ = le::Load32(reply + 4);
  } catch (...) {
    // A failed handshake leaves no link behind: the next reset connects again.
    link_.reset();
    simulator_pid_ = 0;
    throw;
  }
}

void IFDPipeReader::ColdReset() {
  // CheckCard runs before the lock and may throw swNoCardInReader directly, outside the mapping
  // below.
  CheckCard();
  std::lock_guard guard(lock_);
  // Every failure first raises card event 3. IPC errors are mapped to comms codes, comms and fatal
  // errors pass through, and anything else becomes an internal error.
  try {
    ColdResetLocked();
  } catch (const KxIpcOpenFailedNotFound&) {
    SetCardEvent(3);
    throw CommsException(swNoCardInReader);
  } catch (const KxIpcException&) {
    SetCardEvent(3);
    throw CommsException(swCardError);
  } catch (const CommsException&) {
    SetCardEvent(3);
    throw;
  } catch (const FatalError&) {
    SetCardEvent(3);
    throw;
  } catch (...) {
    SetCardEvent(3);
    throw CommsException(swInternalError);
  }
}

void IFDPipeReader::ColdResetLocked() {
  if (!link_) ConnectSimulator();
  // A contactless reader activates its card through the contactless link, whose frames come back
  // through ExchangeRfFrame.
  if (contactless_link() != nullptr) {
    contactless_link()->ActivateCard(true);
    return;
  }
  PrepareRequest(kReset, kWordFlag, nullptr, 0, SimulatorExchangeWord());
  // A failed send is treated as card removal (event 0).
  if (!SendRequest()) {
    SetCardEvent(0);
    throw CommsException(swCardPulled);
  }
  RelayNotifications();
  if (ReplyCode() == kNoCard) throw CommsException(swNoCardInReader);
  if (ReplyCode() != kCardAnswer) throw FatalError::Format("vrmResetCard returned %d", ReplyCode());
  TakeOverExchangeWord();
  const std::uint16_t n = ReplyLength();
  // Checked before the inverse conversion touches the bytes.
  if (n > kMaxAtrLength) throw CommsException(swBadATR);
  std::uint8_t* atr = ReplyData();
  // Decided anew at every reset: a direct-convention card after an inverse one is not converted.
  inverse_convention = n > 0 && atr[0] == 0x03 ? 1 : 0;
  // Converted in place in message_ before the ATR is stored and evaluated.
  if (inverse_convention) ConvertInverse(atr, n);
  SetAtr(std::span<const std::uint8_t>(atr, n));
  EvaluateResetAtr(kRequestAny, true);
  // The state becomes reset only after the ATR is evaluated; the PPS exchange that follows goes
  // through ExchangeRaw, which requires it.
  SetCardEvent(2);
  NegotiatePps(protocol_slot(), 0);
}

void IFDPipeReader::ExchangeRequest(std::uint8_t answerCode) {
  if (!SendRequest()) throw CommsException(swCardPulled);
  RelayNotifications();
  // Not-reset keeps the link, while no card drops it through event 3.
  if (ReplyCode() == kNotReset) throw CommsException(swCardNotReset);
  if (ReplyCode() == kNoCard) {
    SetCardEvent(3);
    throw CommsException(swCardPulled);
  }
  if (ReplyCode() != answerCode) throw FatalError::Format("vrmCommand returned %d", ReplyCode());
  TakeOverExchangeWord();
}

void IFDPipeReader::ExchangeRaw(const std::uint8_t* bytes, std::uint16_t length,
                                std::uint8_t* receive, std::uint16_t& receiveLength, std::uint32_t,
                                std::uint32_t) {
  // RF frames skip the state test here because ExchangeRfFrame does its own; the activation mark
  // is used by one frame and then cleared. Both timeouts are ignored.
  if (contactless_link() != nullptr) {
    ExchangeRfFrame(bytes, length, receive, receiveLength, activation_flag != 0);
    SetCardEvent(2);
    activation_flag = 0;
    return;
  }
  // CheckCard may turn absent into present, but only a card already reset passes the test below.
  CheckCard();
  if (state() != kCardReset) throw CommsException(swCardNotReset);
  std::lock_guard guard(lock_);
  PrepareRequest(kExchange, kWordFlag, bytes, length, SimulatorExchangeWord());
  // Only the copy in message_ is converted, so the caller's bytes and the trace below stay in the
  // terminal's convention.
  if (inverse_convention) ConvertInverse(ReplyData(), length);
  Trace(bytes, length, kTraceSent);
  ExchangeRequest(kCardAnswer);
  std::uint16_t n = ReplyLength();
  std::uint8_t* data = ReplyData();
  if (inverse_convention) ConvertInverse(data, n);
  Trace(data, n, kTraceReceived);
  // The null procedure byte 60 only says "wait": T=0 never sees it.
  if (protocol() != nullptr && !protocol()->IsT1) {
    // Leading 60 bytes are dropped unless the protocol is T=1; for example, 60 60 90 00 yields 90
    // 00.
    while (n > 0 && *data == 0x60) {
      ++data;
      --n;
    }
  }
  // receiveLength holds the capacity on entry and the answer length on return.
  if (n > receiveLength) throw CommsException(swResponseTooLong);
  std::memcpy(receive, data, n);
  receiveLength = n;
}

void IFDPipeReader::ExchangeRfFrame(const std::uint8_t* frame, std::uint16_t length,
                                    std::uint8_t* receive, std::uint16_t& receiveLength,
                                    bool activation) {
  CheckCard();
  std::lock_guard guard(lock_);
  std::uint8_t code = kRfFrame;
  // An activation frame sets the reset state first, which makes it the only frame allowed on a
  // card not yet reset.
  if (activation) {
    SetCardEvent(2);
    code = kRfActivationFrame;
  } else if (state() != kCardReset) {
    throw CommsException(swCardNotReset);
  }
  PrepareRequest(code, kWordFlag, frame, length, SimulatorExchangeWord());
  Trace(frame, length, kTraceRfSent);
  ExchangeRequest(kRfAnswer);
  const std::uint16_t n = ReplyLength();
  Trace(ReplyData(), n, kTraceRfReceived);
  if (n > receiveLength) throw CommsException(swResponseTooLong);
  std::memcpy(receive, ReplyData(), n);
  receiveLength = n;
}

void IFDPipeReader::NotifyReader(std::uint8_t code) {
  CheckCard();
  std::lock_guard guard(lock_);
  // The no-reply flag makes SendRequest return right after sending, and word 0 is sent.
  PrepareRequest(code, kNoReply, nullptr, 0, 0);
  if (!SendRequest()) {
    SetCardEvent(0);
    throw CommsException(swCardPulled);
  }
}

}  // namespace kx
