// What the card command instruction needs of the card layer: the reader of a port, its
// transmission protocol, the growth its active command encryption adds, and the command
// exchange with the machine's own encryption parameters. The card layer implements it; the
// machine owns it.
#pragma once

#include <cstdint>

namespace kx {

class CardPort {
 public:
  struct Overhead {
    std::uint32_t command = 0;
    std::uint32_t response = 0;
  };

  virtual ~CardPort() = default;
  // Takes the reader of the port for the exchanges that follow; CommsException when there is
  // none.
  virtual void SelectReader(std::int32_t port) = 0;
  // Whether the selected reader's transmission protocol object is T=0 (false for T=1 and for no
  // protocol object).
  virtual bool SelectedUsesT0() = 0;
  // Bytes the command (Lc, Le; Le -1 for none) and the response grow by under the selected
  // reader's active encryption; both 0 without one.
  virtual Overhead EncryptionOverhead(std::uint32_t lc, std::int32_t le) = 0;
  // Exchanges the command in buffer (length bytes) with the selected reader; on return buffer
  // holds the response and length its size, at most capacity bytes. Failures are
  // CommsException and SMException.
  virtual void Exchange(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) = 0;
};

}  // namespace kx
