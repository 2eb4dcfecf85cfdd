// What the machine needs of its libraries: one entry that runs function `function` of library
// `library`. The library table (libraries/) implements it; the machine owns the object, so the
// libraries' per-machine state lives and dies with the machine.
#pragma once

#include <cstdint>

namespace kx {

class TerminalMachine;

class LibraryPort {
 public:
  virtual ~LibraryPort() = default;
  // library: the SYSCALL selector minus 0xC0; function: the second operand byte. Arguments
  // and results are on the machine's stack.
  virtual void Call(TerminalMachine& machine, std::uint8_t library, std::uint8_t function) = 0;
};

}  // namespace kx
