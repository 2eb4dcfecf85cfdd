// Owner of every reader of one machine: creates the reader of a port on first use and keeps it
// until it is removed, so the card state, the protocol and the encryption state live as long as
// the reader.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "readers/CardReader.h"
#include "readers/ReaderFactory.h"
#include "readers/SerialLine.h"

namespace kx {

// Told about every reader the manager is about to delete, so that nothing keeps a pointer to
// it (the card files opened on it).
class ReaderRemovalListener {
 public:
  virtual void ReaderRemoved(CardReader& reader) noexcept = 0;

 protected:
  ~ReaderRemovalListener() = default;
};

class CardReaderManager {
 public:
  explicit CardReaderManager(ReaderFactory& factory = DefaultReaderFactory());
  // Removes every reader; failures while powering down are dropped.
  virtual ~CardReaderManager();
  CardReaderManager(const CardReaderManager&) = delete;
  CardReaderManager& operator=(const CardReaderManager&) = delete;

  // The reader of the port, created on first use; never null. A port outside the table throws
  // swInvalidComPort. A reader whose creation or OpenReader fails is not kept.
  CardReader* GetReader(std::int32_t port);
  // The reader of the port, or null.
  CardReader* FindReader(std::int32_t port) const;
  // Powers down and deletes the reader of the port, if any; for ports 1..4 also closes the
  // serial line. The reader leaves the manager even when PowerDown throws; the exception then
  // propagates.
  void RemoveReader(std::int32_t port);
  // Removes the readers in ascending port order. All are removed; the first exception, if any,
  // propagates afterwards.
  void RemoveAllReaders();
  // Calls NotifyReader(code) on the readers of ports 1..4, 201..204 and 251..254, in this order,
  // except the excluded port. A reader's failure to take it is ignored.
  void NotifyReaders(std::uint8_t code, std::int32_t excludedPort);

  // The open serial line of COM<line>, or null.
  SerialLine* serial_port(std::int32_t line) const;
  // Lower bound in ms for the waiting times of the transmission protocols.
  std::int32_t card_timeout() const { return card_timeout_; }
  void set_card_timeout(std::int32_t ms) { card_timeout_ = ms; }
  // Number of readers held.
  std::size_t reader_count() const { return readers_.size(); }
  // The one listener told before a reader is deleted; null for none.
  void set_removal_listener(ReaderRemovalListener* listener) { removal_listener_ = listener; }

 private:
  std::unique_ptr<CardReader> CreateReader(std::int32_t port);

  ReaderFactory& factory_;
  std::vector<std::unique_ptr<CardReader>> readers_;  // ascending port, one per port
  std::array<std::unique_ptr<SerialLine>, 4> serial_ports_;
  std::int32_t card_timeout_ = 0;
  ReaderRemovalListener* removal_listener_ = nullptr;
};

// The machine's reader manager; it adds nothing.
class ProcessorCardReaderManager : public CardReaderManager {
 public:
  using CardReaderManager::CardReaderManager;
};

}  // namespace kx
