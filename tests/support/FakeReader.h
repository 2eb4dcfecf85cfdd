// A scripted processor-card reader for tests: records every exchange, answers from a script of
// replies and failures, and fails opening, resetting or powering down on demand. The factory
// beside it serves fake readers and serial lines to a CardReaderManager.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/Atr.h"
#include "readers/AtrEvaluation.h"
#include "readers/ProcessorCardReader.h"
#include "readers/ReaderFactory.h"
#include "readers/SerialLine.h"
#include "support/EmulatedLine.h"

namespace kx {

// Parses "3B 02 14 50" (spaces optional) into bytes; a malformed text fails the test.
Bytes HexBytes(const std::string& hex);

class FakeReader : public ProcessorCardReader {
 public:
  // One exchange the reader saw: the operation's name and the bytes sent.
  struct Exchange {
    std::string operation;
    Bytes sent;
    std::uint32_t timeout1 = 0;  // the timeouts handed to a timed exchange
    std::uint32_t timeout2 = 0;
  };

  // log, when given, receives "open P", "powerdown P", "delete P", "notify P C" lines.
  explicit FakeReader(std::vector<std::string>* log = nullptr) : log_(log) {}
  ~FakeReader() override;

  // --- Script ---
  // The ATR of every reset (default: 3B 00, a T=0 card without interface bytes).
  FakeReader& WithAtr(Bytes atr);
  // The next exchange answers these bytes.
  FakeReader& Answer(Bytes reply);
  // The next exchange throws CommsException(sw).
  FakeReader& Fail(std::uint16_t sw);
  // Requested protocol and TCK check handed to EvaluateAtr by ColdReset.
  FakeReader& WithResetProtocol(int requested, bool checkTck = true);
  // Transmit goes through the protocol object (whose T=0/T=1 code then calls the low-level
  // operations of this reader) instead of answering from the script directly.
  FakeReader& TransmitThroughProtocol(bool on = true);
  FakeReader& Physical(bool physical);

  // Historical bytes of a reset as a contactless card gives them (from its ATS), in place of the
  // ATR's; an empty set is a span without data, as the ATS of its length byte alone gives.
  std::optional<Bytes> atsHistoricalBytes;

  // Failures of the lifecycle operations: 0 means succeed.
  std::uint16_t openFailure = 0;
  std::uint16_t resetFailure = 0;
  std::uint16_t powerDownFailure = 0;

  // Inserts a card (state 0 or 3 becomes 1 at the next CheckCard).
  void InsertCard();
  // Pulls the card: the next CheckCard finds none, and the next exchange of a reset card sets
  // state 3 and throws swCardPulled.
  void PullCard();

  // --- Record ---
  const std::vector<Exchange>& exchanges() const { return exchanges_; }
  // Bytes sent by the last exchange (empty when none).
  Bytes lastSent() const;
  std::size_t pendingReplies() const { return script_.size(); }
  int openCount = 0;
  int powerDownCount = 0;
  int coldResetCount = 0;
  int warmResetCount = 0;
  std::vector<std::uint8_t> notifications;

  // --- ProcessorCardReader ---
  bool IsPhysicalReader() override { return physical_; }
  std::span<const std::uint8_t> ResetHistoricalBytes() const override {
    if (!atsHistoricalBytes) return ProcessorCardReader::ResetHistoricalBytes();
    if (atsHistoricalBytes->empty()) return {};
    return *atsHistoricalBytes;
  }
  void OpenReader() override;
  void PowerDown() override;
  void CheckCard() override;
  void NotifyReader(std::uint8_t code) override;
  void ColdReset() override;
  void WarmReset() override;
  void Transmit(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) override;
  void T0SendHeader(const std::uint8_t* header, std::uint8_t* response,
                    std::uint32_t timeoutMs) override;
  void T0SendData(const std::uint8_t* headerAndData, std::uint8_t* response,
                  std::uint32_t timeoutMs) override;
  std::uint16_t T0ReceiveData(const std::uint8_t* header, std::uint8_t* response,
                              std::uint16_t capacity, std::uint32_t timeoutMs) override;
  void ExchangeBlock(const std::uint8_t* block, std::uint16_t length, std::uint8_t* receive,
                     std::uint16_t& receivedLength, std::uint16_t receiveCapacity,
                     std::uint32_t bwtMs, std::uint32_t cwtMs) override;
  void ExchangeRaw(const std::uint8_t* bytes, std::uint16_t length, std::uint8_t* receive,
                   std::uint16_t& receiveLength, std::uint32_t firstByteTimeoutMs,
                   std::uint32_t interByteTimeoutMs) override;
  void ExchangePps(const std::uint8_t* request, std::uint16_t length, std::uint8_t* response,
                   std::uint16_t& responseLength, std::uint32_t firstByteTimeoutMs,
                   std::uint32_t interByteTimeoutMs) override;
  void ExchangeRfFrame(const std::uint8_t* frame, std::uint16_t length, std::uint8_t* receive,
                       std::uint16_t& receiveLength, bool activation) override;

  // Timeouts handed to the last timed exchange (first, second).
  std::uint32_t lastTimeout1 = 0;
  std::uint32_t lastTimeout2 = 0;

 private:
  // Records and traces the bytes sent, then takes the next reply: throws a scripted failure,
  // swCardPulled for a pulled card, or swCardTimedOut when the script is empty.
  Bytes Run(const char* operation, const std::uint8_t* bytes, std::size_t length,
            std::int32_t sentKind, std::int32_t receivedKind);
  void Reset();
  void Log(const std::string& event);

  struct Step {
    Bytes reply;
    std::uint16_t failure = 0;
  };
  std::vector<std::string>* log_;
  std::deque<Step> script_;
  std::vector<Exchange> exchanges_;
  Bytes atr_ = {0x3B, 0x00};
  int requested_ = kRequestAny;
  bool checkTck_ = true;
  bool throughProtocol_ = false;
  bool physical_ = true;
  bool cardPresent_ = true;
};

// A serial line with nothing attached that logs its opening and closing.
class FakeSerialPort : public EmulatedLine {
 public:
  FakeSerialPort(std::int32_t line, std::vector<std::string>* log);
  ~FakeSerialPort() override;
  std::int32_t line() const { return line_; }

 private:
  std::int32_t line_;
  std::vector<std::string>* log_;
};

// Serves FakeReaders for every kind of port.
class FakeReaderFactory : public ReaderFactory {
 public:
  // Number of PC/SC readers: ports above 100 + this throw swNoCardReader.
  int pcscReaderCount = 2;
  // Called on every reader made, before the manager opens it (scripts, names, card state).
  std::function<void(FakeReader&)> configure;
  // Failures by port for the next creation (consumed when used).
  std::map<std::int32_t, std::uint16_t> createFailures;
  // Failures by port for the next OpenReader (consumed when used).
  std::map<std::int32_t, std::uint16_t> openFailures;
  // Failures by line for the next serial open (consumed when used).
  std::map<std::int32_t, std::uint16_t> serialFailures;
  // Events of readers and serial lines, in order: "create P", "open P", "powerdown P",
  // "delete P", "notify P C", "line open L", "line close L".
  std::vector<std::string> log;

  // The reader most recently created for the port (it may since have been deleted).
  FakeReader* created(std::int32_t port) const;
  int createCount(std::int32_t port) const;
  // The line the serial reader of the port was created on.
  SerialLine* lineOf(std::int32_t port) const;

  std::unique_ptr<SerialLine> OpenSerialPort(std::int32_t line) override;
  std::unique_ptr<CardReader> CreateSerialReader(std::int32_t port, SerialLine& line) override;
  std::unique_ptr<CardReader> CreatePcscReader(std::int32_t port) override;
  std::unique_ptr<CardReader> CreateSimulatedReader(std::int32_t port) override;

 private:
  std::unique_ptr<CardReader> Make(std::int32_t port, bool physical);
  std::map<std::int32_t, FakeReader*> created_;
  std::map<std::int32_t, int> createCount_;
  std::map<std::int32_t, SerialLine*> lines_;
};

}  // namespace kx
