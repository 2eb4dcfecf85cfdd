// The abstract card reader: what the reader manager and every card layer know of a reader.
#pragma once

#include <cstdint>
#include <string>

namespace kx {

class CardReaderManager;

// What a reader knows about the card in it.
enum CardState : std::int32_t {
  kCardAbsent = 0,   // no card known to be in the reader
  kCardPresent = 1,  // a card is present but has not been reset since it was inserted
  kCardReset = 2,    // the card answered a reset; commands may be sent
  kCardRemoved = 3,  // the card was pulled out after a reset
};

class CardReader {
 public:
  CardReader() = default;
  virtual ~CardReader() = default;
  CardReader(const CardReader&) = delete;
  CardReader& operator=(const CardReader&) = delete;

  // True for PC/SC and serial readers, false for simulated ones.
  virtual bool IsPhysicalReader() = 0;
  // Called once by the manager right after construction: checks that the reader exists and
  // initialises it. Throws on failure.
  virtual void OpenReader() = 0;
  // Releases the card (power off, disconnect). Must not throw when there is nothing to release.
  virtual void PowerDown() = 0;
  // Checks that a card is in the reader and updates the state; throws swNoCardInReader when
  // there is none.
  virtual void CheckCard() = 0;
  // A notification broadcast by the manager to the other readers.
  virtual void NotifyReader(std::uint8_t code) { (void)code; }
  // Run and pause requests; only the simulated reader acts on them.
  virtual void RequestRun() {}
  virtual void RequestPause() {}

  std::int32_t port() const { return port_; }
  void set_port(std::int32_t port) { port_ = port; }
  // The reader's name (UTF-8); empty until the reader sets it.
  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }
  CardReaderManager* manager() const { return manager_; }
  void set_manager(CardReaderManager* manager) { manager_ = manager; }
  std::int32_t state() const { return state_; }
  void set_state(std::int32_t state) { state_ = state; }

 private:
  std::int32_t port_ = 0;
  std::string name_;
  CardReaderManager* manager_ = nullptr;
  std::int32_t state_ = kCardAbsent;
};

}  // namespace kx
