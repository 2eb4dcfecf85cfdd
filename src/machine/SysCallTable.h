// System-call selectors: the first operand byte of SYSCALL (opcode 0x06). Listed once; the
// interpreter's fan-out, the length table, the assembler's selector names and the
// disassembler all read this list.
#pragma once

#include <array>
#include <cstdint>

namespace kx {

// clang-format off
// X(selector, Name): terminal calls 0x40..0x59, system functions 0x80..0xB4, libraries
// 0xC0..0xD0. Selector 0 sets the card response time-out.
#define KX_SYSCALL_SELECTORS(X) \
  X(0x00, CardTimeout) \
  X(0x40, DesMac) X(0x41, DesBlock) X(0x42, ClearScreen) X(0x43, UpdateScreen) \
  X(0x44, InKey) X(0x45, ReaderName) X(0x46, TestCard) X(0x47, CardReset) \
  X(0x48, ReservedCall) X(0x49, LoadKeyFile) X(0x4A, EncryptionCommandsOn) \
  X(0x4B, EncryptionCommandsOff) X(0x4C, OverflowCheckOn) X(0x4D, OverflowCheckOff) \
  X(0x4E, DateTime) X(0x4F, ChDrive) X(0x50, CurDrive) X(0x51, RandomizeLong) \
  X(0x52, RandomizeString) X(0x53, StartTrace) X(0x54, StopTrace) \
  X(0x56, PcscReaderCount) X(0x57, PcscReaderName) X(0x58, ShiftRotate) X(0x59, ReleaseReader) \
  X(0x80, MkDir) X(0x81, RmDir) X(0x82, ChDir) X(0x83, CurDir) X(0x84, DirCount) \
  X(0x85, DirEntry) X(0x86, Kill) X(0x87, Name) X(0x88, Open) X(0x89, OpenFree) \
  X(0x8A, Close) X(0x8B, CloseAll) X(0x8C, FreeFile) X(0x8D, Lof) X(0x8E, Loc) \
  X(0x8F, Seek) X(0x90, Eof) X(0x91, Get) X(0x92, GetAt) X(0x93, Put) X(0x94, PutAt) \
  X(0x95, InputStart) X(0x96, InputCount) X(0x97, InputChars) X(0x98, InputLong) \
  X(0x99, InputSingle) X(0x9A, InputString) X(0x9B, InputBlock) X(0x9C, LineInput) \
  X(0x9D, WriteLong) X(0x9E, WriteSingle) X(0x9F, WriteString) X(0xA0, PrintLong) \
  X(0xA1, PrintSingle) X(0xA2, PrintString) X(0xA3, PrintSpc) X(0xA4, PrintComma) \
  X(0xA5, PrintTab) X(0xA6, PrintNewLine) X(0xA7, CardFileControl) X(0xA8, CardFileInfo) \
  X(0xA9, GetAttr) X(0xAA, SetAttr) X(0xAB, InputStringExt) X(0xAC, LineInputExt) \
  X(0xAD, InputLongLong) X(0xAE, WriteLongLong) X(0xAF, PrintLongLong) \
  X(0xB0, InputDouble) X(0xB1, WriteDouble) X(0xB2, PrintDouble) X(0xB3, OpenAligned) \
  X(0xB4, OpenFreeAligned) \
  X(0xC0, MiscLib) X(0xC1, MathLib) X(0xC2, ShaLib) X(0xC3, Ec161Lib) X(0xC4, RsaLib) \
  X(0xC5, Md5Lib) X(0xC6, IdeaLib) X(0xC7, AesLib) X(0xC8, Ec167Lib) X(0xC9, CardSystemLib) \
  X(0xCA, OmacLib) X(0xCB, EaxLib) X(0xCC, Ec211Lib) X(0xCD, EcpLib) X(0xCE, TlvLib) \
  X(0xCF, BigNumLib) X(0xD0, DesLib)
// clang-format on

// Libraries: selector kFirstLibrarySelector + library number, for kLibrarySlots numbers (the
// last slot is empty); the second operand byte is the function number.
inline constexpr std::uint8_t kFirstLibrarySelector = 0xC0;
inline constexpr unsigned kLibrarySlots = 18;
// Terminal calls: selectors 0x40..0x59.
inline constexpr std::uint8_t kFirstTerminalCall = 0x40;
inline constexpr std::uint8_t kLastTerminalCall = 0x59;

// Instruction length of SYSCALL by selector; 0 where the selector always raises P-code
// error 19 and the length never matters.
constexpr std::array<std::uint8_t, 256> MakeSysCallLengths() {
  std::array<std::uint8_t, 256> length{};
  auto set = [&length](int from, int to, std::uint8_t n) {
    for (int s = from; s <= to; ++s) length[static_cast<std::size_t>(s)] = n;
  };
  set(0x00, 0x00, 2);
  set(0x03, 0x03, 2);
  set(0x01, 0x02, 3);
  set(0x40, 0x57, 2);
  set(0x59, 0x59, 2);
  set(0x58, 0x58, 3);
  set(0x80, 0x87, 2);
  set(0x8A, 0xA6, 2);
  set(0xA8, 0xB2, 2);
  set(0x88, 0x89, 3);
  set(0xA7, 0xA7, 3);
  set(0xB3, 0xB4, 3);
  set(0xC0, 0xD2, 3);
  set(0xF0, 0xF2, 3);
  return length;
}
inline constexpr std::array<std::uint8_t, 256> kSysCallLength = MakeSysCallLengths();

// Name of a selector, or nullptr when the selector has no operation.
const char* SysCallName(std::uint8_t selector);
// Selector of a name (case-insensitive), or -1.
int SysCallByName(const char* name);

}  // namespace kx
