#include "readers/PcscReader.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "protocol/T0T1Protocol.h"
#include "readers/AtrEvaluation.h"
#include "readers/Trace.h"

namespace kx {

namespace {

// What CheckResult does besides throwing the row's status word.
enum class ResultAction {
  kThrow,          // throw the status word
  kProtocolError,  // swT1Error when the protocol object is T1, else swT0Error
  kPowerDown,      // PowerDown, then throw
  kCardPulled,     // PowerDown, card state 3, then throw
};

struct ResultRow {
  std::uint32_t code;
  std::uint16_t sw;
  ResultAction action;
};

// PC/SC results and what they mean to a Terminal program, in the order they are compared.
// Anything not listed is swPcscError.
constexpr ResultRow kResultTable[] = {
    {kPcscReaderUnavailable, swPcscReaderBusy, ResultAction::kThrow},
    {kPcscUnknownReader, swNoCardReader, ResultAction::kThrow},
    {kPcscNoSmartcard, swNoCardInReader, ResultAction::kThrow},
    {kPcscCommError, swT0Error, ResultAction::kProtocolError},
    {kPcscUnresponsiveCard, swCardTimedOut, ResultAction::kThrow},
    {kPcscNoService, swNoPcscDriver, ResultAction::kThrow},
    {kPcscUnsupportedCard, swBadATR, ResultAction::kPowerDown},
    {kPcscDeviceIoError, swCardTimedOut, ResultAction::kThrow},
    {kPcscRemovedCard, swCardPulled, ResultAction::kCardPulled},
    {kPcscNoMemory, swTermOutOfMemory, ResultAction::kThrow},
    {kPcscWaitedTooLong, swCardTimedOut, ResultAction::kThrow},
    {kPcscTimeout, swCardTimedOut, ResultAction::kThrow},
};

constexpr PcscDword kAnyProtocol = kProtocolT0 | kProtocolT1;
// Attempts of CheckCard while another connection holds the reader, and the wait between them.
constexpr int kBusyAttempts = 3;
constexpr PcscDword kBusyWaitMs = 500;
// The largest T=0 answer: 256 data bytes and SW1 SW2.
constexpr std::size_t kT0MaxReceive = 258;
// How long a broken exchange watches the reader for the card leaving (the resource manager
// polls card presence a few times a second).
constexpr std::chrono::milliseconds kRemovalWatch{1500};

PcscReaderState StateRecord(const std::string& name, PcscDword current) {
  PcscReaderState record{};
  record.szReader = name.c_str();
  record.dwCurrentState = current;
  return record;
}

}  // namespace

PcscReader::PcscReader(PcscService& service, std::string readerName) : service_(service) {
  set_name(std::move(readerName));
}

PcscReader::~PcscReader() = default;

void PcscReader::CheckResult(PcscLong result) {
  const std::uint32_t code = PcscCode(result);
  if (code == kPcscSuccess) return;
  for (const ResultRow& row : kResultTable) {
    if (row.code != code) continue;
    switch (row.action) {
      case ResultAction::kThrow:
        break;
      case ResultAction::kProtocolError:
        throw CommsException(protocol() != nullptr && protocol()->IsT1 ? swT1Error : swT0Error);
      case ResultAction::kPowerDown:
        PowerDown();
        break;
      case ResultAction::kCardPulled:
        PowerDown();
        set_state(kCardRemoved);
        break;
    }
    throw CommsException(row.sw);
  }
  throw CommsException(swPcscError);
}

void PcscReader::OpenReader() {
  PcscReaderState record = StateRecord(name(), kStateUnaware);
  CheckResult(service_.api().SCardGetStatusChange(service_.context(), 0, &record, 1));
  if (record.dwEventState & kStateUnknown) throw CommsException(swNoCardReader);
  if (record.dwEventState & kStateExclusive) throw CommsException(swPcscReaderBusy);
  if (record.dwEventState & kStateUnavailable) throw CommsException(swPcscError);
}

void PcscReader::PowerDown() {
  connected_events_.reset();
  last_check_watched_ = false;
  unchecked_exchange_ = false;
  if (card_ == 0) return;
  service_.api().SCardDisconnect(card_, kUnpowerCard);
  card_ = 0;
}

std::optional<PcscDword> PcscReader::EventsBeforeConnect() {
  if (!service_.watch_cards()) return std::nullopt;
  if (!watch_) watch_ = std::make_unique<PcscCardWatch>(service_.api(), name());
  PcscReaderState record = StateRecord(name(), kStateUnaware);
  if (PcscCode(service_.api().SCardGetStatusChange(service_.context(), 0, &record, 1)) !=
      kPcscSuccess) {
    return std::nullopt;
  }
  return record.dwEventState;
}

bool PcscReader::WatchedCardStays() const {
  if (!watch_ || !connected_events_) return false;
  const std::optional<PcscDword> now = watch_->State();
  if (!now) return false;
  // A removal since the connection was made counts up the event counter, even when a card is
  // back in the reader by now.
  return (*now & kStatePresent) != 0 &&
         (*now & (kStateEmpty | kStateUnknown | kStateUnavailable)) == 0 &&
         PcscCardWatch::Counter(*now) == PcscCardWatch::Counter(*connected_events_);
}

void PcscReader::CheckCard() {
  const PcscApi& api = service_.api();
  last_check_watched_ = false;
  unchecked_exchange_ = false;
  if (card_ != 0 && WatchedCardStays()) {
    last_check_watched_ = true;
    unchecked_exchange_ = true;
    if (state() != kCardReset) set_state(kCardPresent);
    return;
  }
  if (card_ != 0) {
    PcscDword readerLength = 0;
    PcscDword cardState = 0;
    PcscDword protocol = 0;
    std::array<unsigned char, kPcscMaxAtr> atr{};
    PcscDword atrLength = atr.size();
    try {
      CheckResult(api.SCardStatus(card_, nullptr, &readerLength, &cardState, &protocol, atr.data(),
                                  &atrLength));
    } catch (const CommsException& e) {
      if (e.sw() == swCardPulled && state() == kCardRemoved) {
        throw CommsException(swNoCardInReader);
      }
      throw;
    }
    // pcsc-lite reports the card state as a bit mask.
    if (cardState & kCardAbsentBit) {
      set_state(kCardAbsent);
      throw CommsException(swNoCardInReader);
    }
    if (state() != kCardReset) set_state(kCardPresent);
    return;
  }

  PcscReaderState record = StateRecord(name(), kStateUnaware);
  bool busy = true;
  for (int attempt = 0; attempt < kBusyAttempts && busy; ++attempt) {
    const PcscDword wait = attempt == 0 ? 0 : kBusyWaitMs;
    const PcscLong result = api.SCardGetStatusChange(service_.context(), wait, &record, 1);
    // While waiting for the reader to be freed, a timeout only means nothing changed.
    if (attempt > 0 && PcscCode(result) == kPcscTimeout) continue;
    CheckResult(result);
    if (record.dwEventState & kStateUnknown) throw CommsException(swNoCardReader);
    busy = (record.dwEventState & kStateExclusive) != 0;
    record.dwCurrentState = record.dwEventState;
  }
  if (busy) throw CommsException(swPcscReaderBusy);
  if (record.dwEventState & kStateUnavailable) throw CommsException(swPcscError);
  if (record.dwEventState & kStateEmpty) {
    set_state(kCardAbsent);
    throw CommsException(swNoCardInReader);
  }
  if (state() != kCardReset) set_state(kCardPresent);
}

void PcscReader::ColdReset() {
  PowerDown();
  const std::optional<PcscDword> events = EventsBeforeConnect();
  PcscHandle card = 0;
  PcscDword active = 0;
  CheckResult(service_.api().SCardConnect(service_.context(), name().c_str(), kShareShared,
                                          kAnyProtocol, &card, &active));
  card_ = card;
  connected_events_ = events;
  AfterReset(active);
}

void PcscReader::WarmReset() {
  const std::optional<PcscDword> events = card_ != 0 ? EventsBeforeConnect() : std::nullopt;
  connected_events_.reset();
  PcscDword active = 0;
  CheckResult(
      service_.api().SCardReconnect(card_, kShareShared, kAnyProtocol, kResetCard, &active));
  connected_events_ = events;
  AfterReset(active);
}

void PcscReader::AfterReset(PcscDword activeProtocol) {
  set_state(kCardReset);
  PcscDword readerLength = 0;
  PcscDword cardState = 0;
  PcscDword protocol = 0;
  std::array<unsigned char, kPcscMaxAtr> atr{};
  PcscDword atrLength = atr.size();
  CheckResult(service_.api().SCardStatus(card_, nullptr, &readerLength, &cardState, &protocol,
                                         atr.data(), &atrLength));
  if (atrLength > atr.size()) throw CommsException(swBadATR);
  SetAtr(std::span<const std::uint8_t>(atr.data(), atrLength));
  if (activeProtocol == kProtocolT0) {
    EvaluateResetAtr(kRequestT0, true);
  } else if (activeProtocol == kProtocolT1) {
    EvaluateResetAtr(kRequestT1, true);
  } else {
    throw CommsException(swCardReaderError);
  }
}

std::uint8_t* PcscReader::ReceiveBuffer(std::size_t size) {
  if (receive_.size() < size) receive_.resize(size + 32);
  return receive_.data();
}

std::size_t PcscReader::Exchange(const PcscIoRequest* pci, const std::uint8_t* send,
                                 std::size_t length, std::size_t receiveCapacity) {
  const bool firstAfterWatchedCheck = std::exchange(unchecked_exchange_, false);
  Trace(send, length, kTraceSent);
  std::uint8_t* receive = ReceiveBuffer(receiveCapacity);
  PcscDword received = receiveCapacity;
  const PcscLong result =
      service_.api().SCardTransmit(card_, pci, send, length, nullptr, receive, &received);
  if (PcscCode(result) == kPcscRemovedCard && firstAfterWatchedCheck) {
    // PC/SC refused the command because it had seen the card leave before it came: what the
    // check would have said had it asked PC/SC, as the watch had not woken yet.
    PowerDown();
    set_state(kCardRemoved);
    throw CommsException(swNoCardInReader);
  }
  if (PcscCode(result) != kPcscSuccess) {
    // Whatever PC/SC refused (another program reset the card, ...) the watch may not see:
    // until the next reset the check asks PC/SC again.
    connected_events_.reset();
  }
  if (PcscCode(result) == kPcscNotTransacted && CardLeft()) {
    // The driver lost the card in the middle of the exchange.
    PowerDown();
    set_state(kCardRemoved);
    throw CommsException(swCardPulled);
  }
  if (PcscCode(result) == kPcscSuccess) {
    // A library that claims more than the buffer it was given cannot be believed.
    if (received > receiveCapacity) throw CommsException(swResponseTooLong);
    Trace(receive, received, kTraceReceived);
  }
  CheckResult(result);
  return received;
}

bool PcscReader::CardLeft() {
  PcscDword readerLength = 0;
  PcscDword cardState = 0;
  PcscDword protocol = 0;
  std::array<unsigned char, kPcscMaxAtr> atr{};
  PcscDword atrLength = atr.size();
  const std::uint32_t result = PcscCode(service_.api().SCardStatus(
      card_, nullptr, &readerLength, &cardState, &protocol, atr.data(), &atrLength));
  if (result == kPcscRemovedCard || result == kPcscNoSmartcard) return true;
  if (result != kPcscSuccess) return false;
  if (cardState & kCardAbsentBit) return true;
  // The resource manager notices a removal only at its next presence poll: watch the reader
  // for a while.
  PcscReaderState record = StateRecord(name(), kStateUnaware);
  const auto deadline = std::chrono::steady_clock::now() + kRemovalWatch;
  PcscDword wait = 0;
  for (;;) {
    const std::uint32_t changed =
        PcscCode(service_.api().SCardGetStatusChange(service_.context(), wait, &record, 1));
    // A timeout means the whole watch passed without a change.
    if (changed != kPcscSuccess) return false;
    if (record.dwEventState & kStateEmpty) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    record.dwCurrentState = record.dwEventState;
    wait = static_cast<PcscDword>(left.count());
  }
}

[[noreturn]] void PcscReader::ShortResponse(std::uint16_t protocolError) {
  // A card that vanished while a transmission waited can leave a success without bytes.
  if (CardLeft()) {
    PowerDown();
    set_state(kCardRemoved);
    throw CommsException(swCardPulled);
  }
  throw CommsException(protocolError);
}

void PcscReader::Transmit(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) {
  if (card_ == 0 || protocol() == nullptr) throw CommsException(swCardNotReset);
  if (!protocol()->IsT1) {
    protocol()->Transmit(buffer, length, capacity);
    return;
  }
  const std::size_t received = Exchange(service_.api().g_rgSCardT1Pci, buffer, length, capacity);
  if (received < 2) ShortResponse(swT1Error);
  std::memcpy(buffer, receive_.data(), received);
  length = static_cast<std::uint16_t>(received);
}

void PcscReader::T0SendHeader(const std::uint8_t* header, std::uint8_t* response, std::uint32_t) {
  if (card_ == 0) throw CommsException(swCardNotReset);
  const std::size_t received = Exchange(service_.api().g_rgSCardT0Pci, header, 4, 2);
  if (received < 2) ShortResponse(swT0Error);
  std::memcpy(response, receive_.data(), 2);
}

void PcscReader::T0SendData(const std::uint8_t* headerAndData, std::uint8_t* response,
                            std::uint32_t) {
  if (card_ == 0) throw CommsException(swCardNotReset);
  const std::size_t length = 5 + static_cast<std::size_t>(headerAndData[4]);
  const std::size_t received = Exchange(service_.api().g_rgSCardT0Pci, headerAndData, length, 2);
  if (received < 2) ShortResponse(swT0Error);
  std::memcpy(response, receive_.data(), 2);
}

std::uint16_t PcscReader::T0ReceiveData(const std::uint8_t* header, std::uint8_t* response,
                                        std::uint16_t capacity, std::uint32_t) {
  if (card_ == 0) throw CommsException(swCardNotReset);
  const std::size_t received = Exchange(service_.api().g_rgSCardT0Pci, header, 5, kT0MaxReceive);
  if (received < 2) ShortResponse(swT0Error);
  if (received > capacity) throw CommsException(swResponseTooLong);
  std::memcpy(response, receive_.data(), received);
  return static_cast<std::uint16_t>(received);
}

std::unique_ptr<PcscReader> CreatePcscReader(PcscService& service, std::int32_t port) {
  service.PcscStartup();
  const auto position = static_cast<std::size_t>(port - 100);
  if (port < 100 || position > service.reader_count()) throw CommsException(swNoCardReader);
  return std::make_unique<PcscReader>(service, service.reader_name(position));
}

}  // namespace kx
