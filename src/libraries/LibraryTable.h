// The library table: 18 slots by library number, each row naming the library, the high byte
// of its LibError codes and whether it is built. Adding a library is one row changed here
// (built 0 -> 1) plus one file under libraries/ that defines Make<Name>Library().
//
// A call: the SYSCALL selector 0xC0 + number picks the slot, the second operand byte is the
// function number. A number above 17, or the empty slot 17: P-code error 19. A row not built
// yet: an internal fatal error (the runtime lacks it; no program can recover). A
// LibErrorException leaving the library sets LibError and the call returns normally; every
// other exception passes on to the interpreter.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "libraries/Library.h"
#include "machine/LibraryPort.h"

namespace kx {

// clang-format off
// X(number, Name, LibError high byte (0: none), built)
#define KX_LIBRARIES(X) \
  X(0, Misc, 0x40, 1) \
  X(1, Math, 0x41, 1) \
  X(2, Sha, 0x00, 1) \
  X(3, Ec161, 0x45, 1) \
  X(4, Rsa, 0x44, 1) \
  X(5, Md5, 0x00, 1) \
  X(6, Idea, 0x43, 1) \
  X(7, Aes, 0x46, 1) \
  X(8, Ec167, 0x47, 1) \
  X(9, CardSystem, 0x49, 1) \
  X(10, Omac, 0x4A, 1) \
  X(11, Eax, 0x4B, 1) \
  X(12, Ec211, 0x4C, 1) \
  X(13, Ecp, 0x4D, 1) \
  X(14, Tlv, 0x4E, 1) \
  X(15, BigNumber, 0x4F, 1) \
  X(16, Des, 0x50, 1)
// clang-format on

// Factories of the built libraries, one per library file.
#define KX_LIBRARY_DECLARE_0(Name)
#define KX_LIBRARY_DECLARE_1(Name) std::unique_ptr<Library> Make##Name##Library();
#define KX_LIBRARY_DECLARE(number, Name, errorByte, built) KX_LIBRARY_DECLARE_##built(Name)
KX_LIBRARIES(KX_LIBRARY_DECLARE)
#undef KX_LIBRARY_DECLARE

struct LibraryRow {
  std::uint8_t number;
  const char* name;
  std::uint8_t errorByte;
  std::unique_ptr<Library> (*make)();  // null: not built yet
};

#define KX_LIBRARY_MAKE_0(Name) nullptr
#define KX_LIBRARY_MAKE_1(Name) &Make##Name##Library
#define KX_LIBRARY_ROW(number, Name, errorByte, built) \
  LibraryRow{number, #Name, errorByte, KX_LIBRARY_MAKE_##built(Name)},
inline constexpr LibraryRow kLibraryRows[] = {KX_LIBRARIES(KX_LIBRARY_ROW)};
#undef KX_LIBRARY_ROW

class LibraryTable : public LibraryPort {
 public:
  // Creates every built library.
  LibraryTable();
  ~LibraryTable() override;

  void Call(TerminalMachine& machine, std::uint8_t library, std::uint8_t function) override;

 private:
  std::array<std::unique_ptr<Library>, kLibrarySlots> slots_;
};

}  // namespace kx
