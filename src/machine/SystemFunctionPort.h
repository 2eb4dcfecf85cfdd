// What the machine needs of the system functions (SYSCALL selectors 0x80..0xB4: files,
// directories, PRINT, WRITE#, INPUT): one entry by selector. The system functions (services/)
// implement it over the file table and the console; the machine owns the object.
#pragma once

#include <cstdint>

namespace kx {

class TerminalMachine;

class SystemFunctionPort {
 public:
  static constexpr std::uint8_t kFirst = 0x80;
  static constexpr std::uint8_t kLast = 0xB4;

  virtual ~SystemFunctionPort() = default;
  virtual void Call(TerminalMachine& machine, std::uint8_t selector) = 0;
};

}  // namespace kx
