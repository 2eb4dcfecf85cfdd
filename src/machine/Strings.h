// String references and the shared string operations. Instructions, system functions,
// terminal calls and libraries all read and write a program's strings through these.
//
// A string reference is 6 bytes, big-endian: a 16-bit kind word k, then a 32-bit address a.
// On the stack the address is on top.
//   k >= 0 (0x0000..0x7FFF)  fixed-length string of k bytes at a (also the substring results)
//   k <  0 (0x8000..0xFFFF)  dynamic string variable at a: a 4-byte handle, 0 for the empty
//                            string, otherwise the address of a 16-bit length word (the low
//                            half of a heap block's header) followed by the bytes.
// Strings hold at most 32767 bytes. Host code gets them as zero-terminated copies in the
// machine's scratch buffer and hands results back the same way.
#pragma once

#include <cstdint>
#include <string_view>

#include "machine/Machine.h"

namespace kx {

inline constexpr std::uint32_t kMaxStringLength = 32767;

struct StringRef {
  std::uint16_t kind = 0;
  std::uint32_t address = 0;
  bool dynamic() const { return (kind & 0x8000u) != 0; }
};

// The bytes a reference stands for: `length` bytes at `address` (both 0 for an empty
// dynamic string). The range lies inside the machine memory.
struct StringData {
  std::uint32_t length = 0;
  std::uint32_t address = 0;
};

// Pops the address (Long), then the kind word (Integer).
StringRef PopStringRef(TerminalMachine& m);
// Pushes the kind word, then the address.
void PushStringRef(TerminalMachine& m, StringRef ref);
// The reference stored at the address: kind word, then address.
StringRef ReadStringRef(TerminalMachine& m, std::uint64_t address);

// The bytes of a reference. A dynamic length outside 0..32767, a handle or the bytes outside
// the memory raise pcInvalidAddress.
StringData Resolve(TerminalMachine& m, StringRef ref);
// Pointer to the resolved bytes (valid until the next heap change).
inline const std::uint8_t* StringBytes(TerminalMachine& m, StringData s) {
  return m.Memory() + s.address;
}

// Copies the bytes into the scratch buffer with a terminating zero; returns the length.
std::uint32_t CopyToScratch(TerminalMachine& m, StringRef ref);

// Stores the first n bytes of the scratch buffer (at most 32767) into the string variable.
//   fixed (k >= 0): k bytes; when n < k the rest are zero bytes
//   dynamic:        the old block is released; n > 0 takes a new block of n bytes from the
//                   heap the variable belongs to, none left is pcOutOfMemory (variable empty)
// Address 0 stores nothing.
void StoreResult(TerminalMachine& m, StringRef dst, std::uint32_t n);
// Copies the text into the scratch buffer (cut to 32767 bytes) and stores it.
void StoreString(TerminalMachine& m, StringRef dst, std::string_view text);

// Releases the dynamic string whose handle is at the address and sets the handle to 0.
void ReleaseDynamicString(TerminalMachine& m, std::uint64_t variable);

}  // namespace kx
