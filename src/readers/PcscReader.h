// The reader of ports 100 to 199: one PC/SC reader of the service's list, by name. T=1 cards
// get whole APDUs through SCardTransmit (the PC/SC driver runs the block protocol); T=0 cards
// go through the T=0 protocol object, which drives the three T=0 exchanges below, each one
// SCardTransmit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "readers/PcscApi.h"
#include "readers/PcscCardWatch.h"
#include "readers/PcscService.h"
#include "readers/ProcessorCardReader.h"

namespace kx {

class PcscReader : public ProcessorCardReader {
 public:
  // The service must be started and outlive the reader.
  PcscReader(PcscService& service, std::string readerName);
  // Does not power the card down: the manager calls PowerDown first.
  ~PcscReader() override;

  bool IsPhysicalReader() override { return true; }
  // Asks PC/SC for the reader's state: unknown throws swNoCardReader, held exclusively by
  // another connection swPcscReaderBusy, unavailable swPcscError.
  void OpenReader() override;
  // Disconnects with unpower the card when connected; never throws.
  void PowerDown() override;
  // Connected: the card is taken as still there without a call to PC/SC while the reader's
  // watch reports it present with the event counter it had before the connection (no removal
  // since); otherwise SCardStatus answers. Not connected: SCardGetStatusChange.
  void CheckCard() override;
  // Connects (shared, T=0 or T=1), reads the ATR and builds the protocol object.
  void ColdReset() override;
  // Reconnects with a card reset.
  void WarmReset() override;
  void Transmit(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) override;
  void T0SendHeader(const std::uint8_t* header, std::uint8_t* response,
                    std::uint32_t timeoutMs) override;
  void T0SendData(const std::uint8_t* headerAndData, std::uint8_t* response,
                  std::uint32_t timeoutMs) override;
  std::uint16_t T0ReceiveData(const std::uint8_t* header, std::uint8_t* response,
                              std::uint16_t capacity, std::uint32_t timeoutMs) override;

  // Maps a PC/SC result to its status word and throws it; returns when the result is success.
  // Some results also power the card down or mark it pulled (see the table in the source).
  void CheckResult(PcscLong result);

  bool connected() const { return card_ != 0; }
  // True when the last CheckCard was answered by the watch (for tests).
  bool last_check_watched() const { return last_check_watched_; }

 private:
  // Steps after a connect or reconnect: state 2, the ATR, the protocol object.
  void AfterReset(PcscDword activeProtocol);
  // One SCardTransmit: traces, transmits into the receive buffer, traces the answer and
  // applies CheckResult. Returns the received count, at most receiveCapacity.
  std::size_t Exchange(const PcscIoRequest* pci, const std::uint8_t* send, std::size_t length,
                       std::size_t receiveCapacity);
  // A success with fewer than 2 bytes: the card vanished (swCardPulled) or the exchange broke
  // (swT0Error or swT1Error).
  [[noreturn]] void ShortResponse(std::uint16_t protocolError);
  // True when the card of the connection is gone or leaves the reader within a short watch.
  bool CardLeft();
  std::uint8_t* ReceiveBuffer(std::size_t size);
  // Starts the watch when the service wants one, and reads the reader's event state before a
  // connection is made or renewed (none when PC/SC cannot say).
  std::optional<PcscDword> EventsBeforeConnect();
  // True when the watch shows the card of the connection still in the reader.
  bool WatchedCardStays() const;

  PcscService& service_;
  PcscHandle card_ = 0;
  std::vector<std::uint8_t> receive_;
  std::unique_ptr<PcscCardWatch> watch_;
  // The reader's event state read before the connection was made; none when not connected.
  std::optional<PcscDword> connected_events_;
  // The last CheckCard took the watch's word; the next exchange is the first of the command.
  bool last_check_watched_ = false;
  bool unchecked_exchange_ = false;
};

// Starts the service and creates the reader of the port (100..199): position port - 100 of the
// reader list, 0 being the default reader. A port beyond the list throws swNoCardReader.
std::unique_ptr<PcscReader> CreatePcscReader(PcscService& service, std::int32_t port);

}  // namespace kx
