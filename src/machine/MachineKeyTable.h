// The program's key table as the key-file installer sees it: machine memory with its bounds
// checks, and the machine's RAM heap.
#pragma once

#include <cstring>
#include <string>

#include "keys/KeyInstaller.h"
#include "machine/Machine.h"

namespace kx {

class MachineKeyTable : public KeyTableMemory {
 public:
  explicit MachineKeyTable(TerminalMachine& machine) : machine_(machine) {}
  std::uint32_t ReadLong(std::uint32_t address) override { return machine_.Read32(address); }
  void WriteLong(std::uint32_t address, std::uint32_t value) override {
    machine_.Write32(address, value);
  }
  void WriteBytes(std::uint32_t address, const std::uint8_t* bytes, std::size_t length) override {
    if (length != 0) std::memcpy(machine_.Span(address, length), bytes, length);
  }
  std::uint32_t AllocateBlock(std::uint32_t size) override {
    return machine_.AllocateRamBlock(size);
  }
  void FreeBlock(std::uint32_t dataAddress) override { machine_.FreeBlock(dataAddress); }

 private:
  TerminalMachine& machine_;
};

// Reads a key file and installs its polynomials and keys in the program (the terminal call's
// body). Throws FileException (feFileNotFound, feBadKeyFile, feOutOfMemory).
inline void LoadProgramKeyFile(TerminalMachine& machine, const std::string& fileName) {
  MachineKeyTable table(machine);
  LoadKeyFile(fileName, table, machine.dataStart);
}

}  // namespace kx
