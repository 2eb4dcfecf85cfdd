/*
 * Provides a scripted card reader and the factory that builds it for tests. Each exchange method
 * records what was sent and the timeouts in force, traces both directions, and consumes the next
 * script step. A step is either a reply or a status that is thrown as a CommsException, and an
 * empty script throws a timeout. Card presence drives the reader state: Reset loads the scripted
 * ATR and evaluates it. The factory counts and logs creations per port into a log it shares with
 * its readers, and it injects one-shot failures from maps keyed by port or line.
 */
#include "support/FakeReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "readers/Trace.h"

namespace kx {

// Whitespace is skipped anywhere, even between the two digits of a byte: "0a 1B" gives 0A 1B. A
// non-hex character reports a failure and returns empty. An odd digit count reports a failure but
// keeps the complete bytes.
Bytes HexBytes(const std::string& hex) {
  Bytes out;
  int nibbles = 0;
  std::uint8_t value = 0;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      ADD_FAILURE() << "not hexadecimal: " << hex;
      return {};
    }
    const int digit = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    value = static_cast<std::uint8_t>(value << 4 | digit);
    if (++nibbles % 2 == 0) out.push_back(value);
  }
  if (nibbles % 2 != 0) ADD_FAILURE() << "odd number of digits: " << hex;
  return out;
}

// The deletion is logged so tests can check the order of teardown against other events.
FakeReader::~FakeReader() { Log("delete " + std::to_string(port())); }

FakeReader& FakeReader::WithAtr(Bytes atr) {
  atr_ = std::move(atr);
  return *this;
}

FakeReader& FakeReader::Answer(Bytes reply) {
  // Steps are used in order, one per exchange.
  script_.push_back({std::move(reply), 0});
  return *this;
}

FakeReader& FakeReader::Fail(std::uint16_t sw) {
  script_.push_back({{}, sw});
  return *this;
}

FakeReader& FakeReader::WithResetProtocol(int requested, bool checkTck) {
  requested_ = requested;
  checkTck_ = checkTck;
  return *this;
}

FakeReader& FakeReader::TransmitThroughProtocol(bool on) {
  throughProtocol_ = on;
  return *this;
}

FakeReader& FakeReader::Physical(bool physical) {
  physical_ = physical;
  return *this;
}

void FakeReader::InsertCard() { cardPresent_ = true; }

void FakeReader::PullCard() { cardPresent_ = false; }

Bytes FakeReader::lastSent() const { return exchanges_.empty() ? Bytes{} : exchanges_.back().sent; }

void FakeReader::Log(const std::string& event) {
  if (log_ != nullptr) log_->push_back(event);
}

void FakeReader::OpenReader() {
  // The attempt is counted and logged before any scripted failure is thrown.
  ++openCount;
  Log("open " + std::to_string(port()));
  if (openFailure != 0) throw CommsException(openFailure);
}

void FakeReader::PowerDown() {
  ++powerDownCount;
  Log("powerdown " + std::to_string(port()));
  if (powerDownFailure != 0) throw CommsException(powerDownFailure);
}

void FakeReader::CheckCard() {
  if (!cardPresent_) {
    set_state(kCardAbsent);
    throw CommsException(swNoCardInReader);
  }
  // A card back in the reader moves absent or removed to present; other states are kept.
  if (state() == kCardAbsent || state() == kCardRemoved) set_state(kCardPresent);
}

void FakeReader::NotifyReader(std::uint8_t code) {
  notifications.push_back(code);
  Log("notify " + std::to_string(port()) + " " + std::to_string(code));
}

void FakeReader::ColdReset() {
  ++coldResetCount;
  Reset();
}

void FakeReader::WarmReset() {
  ++warmResetCount;
  Reset();
}

void FakeReader::Reset() {
  // The scripted failure wins over a missing card.
  if (resetFailure != 0) throw CommsException(resetFailure);
  if (!cardPresent_) {
    set_state(kCardAbsent);
    throw CommsException(swNoCardInReader);
  }
  SetAtr(atr_);
  EvaluateResetAtr(requested_, checkTck_);
  set_state(kCardReset);
}

Bytes FakeReader::Run(const char* operation, const std::uint8_t* bytes, std::size_t length,
                      std::int32_t sentKind, std::int32_t receivedKind) {
  // Pulling the card is noticed here only after a reset; any other state lets the exchange go on.
  if (!cardPresent_ && state() == kCardReset) {
    set_state(kCardRemoved);
    throw CommsException(swCardPulled);
  }
  Bytes sent(bytes, bytes + length);
  // The exchange is recorded before the script is read, so a timed-out or failing attempt still
  // shows up. Callers set lastTimeout1/2 before calling.
  exchanges_.push_back({operation, sent, lastTimeout1, lastTimeout2});
  Trace(bytes, length, sentKind);
  if (script_.empty()) throw CommsException(swCardTimedOut);
  Step step = std::move(script_.front());
  script_.pop_front();
  if (step.failure != 0) throw CommsException(step.failure);
  Trace(step.reply.data(), step.reply.size(), receivedKind);
  return std::move(step.reply);
}

void FakeReader::Transmit(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) {
  if (throughProtocol_) {
    // With a protocol in the path, the exchange goes through that layer and not straight to the
    // script.
    if (protocol() == nullptr) throw CommsException(swCardNotReset);
    protocol()->Transmit(buffer, length, capacity);
    return;
  }
  Bytes reply = Run("Transmit", buffer, length, kTraceSent, kTraceReceived);
  // A reply longer than capacity throws instead of being cut.
  if (reply.size() > capacity) throw CommsException(swResponseTooLong);
  std::ranges::copy(reply, buffer);
  length = static_cast<std::uint16_t>(reply.size());
}

void FakeReader::T0SendHeader(const std::uint8_t* header, std::uint8_t* response,
                              std::uint32_t timeoutMs) {
  lastTimeout1 = lastTimeout2 = timeoutMs;
  Bytes reply = Run("T0SendHeader", header, 4, kTraceSent, kTraceReceived);
  // The header goes out as 4 bytes, and the reply must be exactly the two procedure/status bytes.
  if (reply.size() != 2) throw CommsException(swT0Error);
  std::ranges::copy(reply, response);
}

void FakeReader::T0SendData(const std::uint8_t* headerAndData, std::uint8_t* response,
                            std::uint32_t timeoutMs) {
  lastTimeout1 = lastTimeout2 = timeoutMs;
  // The length is the 5-byte header plus the data count in byte 4.
  Bytes reply = Run("T0SendData", headerAndData, 5u + headerAndData[4], kTraceSent, kTraceReceived);
  if (reply.size() != 2) throw CommsException(swT0Error);
  std::ranges::copy(reply, response);
}

std::uint16_t FakeReader::T0ReceiveData(const std::uint8_t* header, std::uint8_t* response,
                                        std::uint16_t capacity, std::uint32_t timeoutMs) {
  lastTimeout1 = lastTimeout2 = timeoutMs;
  Bytes reply = Run("T0ReceiveData", header, 5, kTraceSent, kTraceReceived);
  if (reply.size() > capacity) throw CommsException(swResponseTooLong);
  std::ranges::copy(reply, response);
  return static_cast<std::uint16_t>(reply.size());
}

void FakeReader::ExchangeBlock(const std::uint8_t* block, std::uint16_t length,
                               std::uint8_t* receive, std::uint16_t& receivedLength,
                               std::uint16_t receiveCapacity, std::uint32_t bwtMs,
                               std::uint32_t cwtMs) {
  lastTimeout1 = bwtMs;
  lastTimeout2 = cwtMs;
  receivedLength = 0;
  Bytes reply = Run("ExchangeBlock", block, length, kTraceSent, kTraceReceived);
  // Like a real reader: the count received, even past the capacity; only capacity bytes
  // are written.
  receivedLength = static_cast<std::uint16_t>(reply.size());
  std::copy_n(reply.begin(), std::min<std::size_t>(reply.size(), receiveCapacity), receive);
}

void FakeReader::ExchangeRaw(const std::uint8_t* bytes, std::uint16_t length, std::uint8_t* receive,
                             std::uint16_t& receiveLength, std::uint32_t firstByteTimeoutMs,
                             std::uint32_t interByteTimeoutMs) {
  lastTimeout1 = firstByteTimeoutMs;
  lastTimeout2 = interByteTimeoutMs;
  Bytes reply = Run("ExchangeRaw", bytes, length, kTraceSent, kTraceReceived);
  if (reply.size() > receiveLength) throw CommsException(swResponseTooLong);
  std::ranges::copy(reply, receive);
  receiveLength = static_cast<std::uint16_t>(reply.size());
}

void FakeReader::ExchangePps(const std::uint8_t* request, std::uint16_t length,
                             std::uint8_t* response, std::uint16_t& responseLength,
                             std::uint32_t firstByteTimeoutMs, std::uint32_t interByteTimeoutMs) {
  lastTimeout1 = firstByteTimeoutMs;
  lastTimeout2 = interByteTimeoutMs;
  // responseLength comes in as the capacity and goes out as the full reply size, even when fewer
  // bytes were copied.
  const std::uint16_t capacity = responseLength;
  responseLength = 0;
  Bytes reply = Run("ExchangePps", request, length, kTraceSent, kTraceReceived);
  responseLength = static_cast<std::uint16_t>(reply.size());
  std::copy_n(reply.begin(), std::min<std::size_t>(reply.size(), capacity), response);
}

void FakeReader::ExchangeRfFrame(const std::uint8_t* frame, std::uint16_t length,
                                 std::uint8_t* receive, std::uint16_t& receiveLength,
                                 bool activation) {
  (void)activation;
  // The activation flag is ignored; RF traffic is traced with its own kinds.
  Bytes reply = Run("ExchangeRfFrame", frame, length, kTraceRfSent, kTraceRfReceived);
  if (reply.size() > receiveLength) throw CommsException(swResponseTooLong);
  std::ranges::copy(reply, receive);
  receiveLength = static_cast<std::uint16_t>(reply.size());
}

FakeSerialPort::FakeSerialPort(std::int32_t line, std::vector<std::string>* log)
    : line_(line), log_(log) {
  if (log_ != nullptr) log_->push_back("line open " + std::to_string(line_));
}

FakeSerialPort::~FakeSerialPort() {
  if (log_ != nullptr) log_->push_back("line close " + std::to_string(line_));
}

namespace {

// A failure is used once and then removed, so the next attempt on the same key succeeds; 0 means
// none.
std::uint16_t TakeFailure(std::map<std::int32_t, std::uint16_t>& failures, std::int32_t key) {
  auto it = failures.find(key);
  if (it == failures.end()) return 0;
  const std::uint16_t sw = it->second;
  failures.erase(it);
  return sw;
}

}  // namespace

FakeReader* FakeReaderFactory::created(std::int32_t port) const {
  auto it = created_.find(port);
  return it == created_.end() ? nullptr : it->second;
}

int FakeReaderFactory::createCount(std::int32_t port) const {
  auto it = createCount_.find(port);
  return it == createCount_.end() ? 0 : it->second;
}

SerialLine* FakeReaderFactory::lineOf(std::int32_t port) const {
  auto it = lines_.find(port);
  return it == lines_.end() ? nullptr : it->second;
}

std::unique_ptr<CardReader> FakeReaderFactory::Make(std::int32_t port, bool physical) {
  // The create is counted and logged before an injected failure, so failed attempts show up too.
  ++createCount_[port];
  log.push_back("create " + std::to_string(port));
  if (const std::uint16_t sw = TakeFailure(createFailures, port)) throw CommsException(sw);
  auto reader = std::make_unique<FakeReader>(&log);
  reader->Physical(physical);
  reader->openFailure = TakeFailure(openFailures, port);
  // Only the latest reader for a port is kept; the caller owns it.
  created_[port] = reader.get();
  if (configure) configure(*reader);
  return reader;
}

std::unique_ptr<SerialLine> FakeReaderFactory::OpenSerialPort(std::int32_t line) {
  if (const std::uint16_t sw = TakeFailure(serialFailures, line)) throw CommsException(sw);
  return std::make_unique<FakeSerialPort>(line, &log);
}

std::unique_ptr<CardReader> FakeReaderFactory::CreateSerialReader(std::int32_t port,
                                                                  SerialLine& line) {
  // The line is recorded per port so tests can find what the reader was given.
  lines_[port] = &line;
  return Make(port, true);
}

std::unique_ptr<CardReader> FakeReaderFactory::CreatePcscReader(std::int32_t port) {
  // Example: with pcscReaderCount 2, ports up to 102 are accepted and 103 throws.
  if (port > 100 + pcscReaderCount) throw CommsException(swNoCardReader);
  return Make(port, true);
}

std::unique_ptr<CardReader> FakeReaderFactory::CreateSimulatedReader(std::int32_t port) {
  return Make(port, false);
}

}  // namespace kx
