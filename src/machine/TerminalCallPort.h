// What the machine needs of the terminal calls (SYSCALL selectors 0x40..0x59): one entry by
// selector. The terminal calls (services/) implement it; the machine owns the object.
#pragma once

#include <cstdint>

namespace kx {

class TerminalMachine;

class TerminalCallPort {
 public:
  virtual ~TerminalCallPort() = default;
  // selector: 0x40..0x59 except 0x48 and 0x55, which the machine handles itself.
  virtual void Call(TerminalMachine& machine, std::uint8_t selector) = 0;
};

}  // namespace kx
