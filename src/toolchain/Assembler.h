// The P-code assembly language: text in, program bundle out, and back.
//
//   ; comment                         to the end of the line
//   .vers 8, 39, 8, 5                 VERS bytes (this is the default)
//   .memory SIZE                      machine memory size (VMTP)
//   .console WIDTH, HEIGHT            console size the program asks for (8-byte VMTP)
//   .entry EXPR                       first PC of a run (default 0)
//   .equ NAME, EXPR                   a constant
//   .code                             instructions and bytes from address 0
//   .data START, LENGTH               the data region (DATA); .block lines follow
//   .eepr START, LENGTH               the EEPROM region (EEPR); .block lines follow
//   .block ADDRESS                    an initialisation block of the current region
//   .byte / .word / .long / .quad E, ...   1, 2, 4 or 8-byte big-endian values ("text" in .byte)
//   .space N                          N zero bytes
//   .resource NAME                    a raw resource; .byte lines follow
//   label:                            the address of what follows
//   MNEMONIC operands                 one instruction (OpcodeTable.h lists them)
//
// Expressions: numbers (decimal, 0x hex, 'c'), symbols and labels joined by + and -. The
// symbol $Name is the absolute address of a system variable (DATA start + its offset), DATA
// the data region's start. Operands by layout: jumps (JMPS, JZ, ...) take the target address
// and are range-checked; SYSCALL takes a selector or its name and the second byte where the
// selector has one; CPY.R/CPY.F take the address or frame offset and then bytes or strings;
// SWITCHI/SWITCHL take the base and the targets; CASEI/CASEL take key, target pairs in
// ascending key order; the short frame forms (LDI.FS, LDL.FS, STI.FS, STL.FS, LDQ.FS,
// STQ.FS) take the frame offset; XNOP takes the second opcode byte.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "image/Bundle.h"

namespace kx {

class AssemblyError : public std::runtime_error {
 public:
  AssemblyError(int line, const std::string& message)
      : std::runtime_error("line " + std::to_string(line) + ": " + message), line_(line) {}
  int line() const { return line_; }

 private:
  int line_;
};

struct Assembly {
  Bundle bundle;
  // Deepest stack the code can reach from the entry, in bytes above the stack base, when every
  // path has a known stack effect; empty otherwise.
  std::optional<std::uint32_t> maxStackDepth;
};

// Throws AssemblyError with the line of the first error.
Assembly Assemble(std::string_view source);

// Assembly text that Assemble turns back into the same bundle.
std::string Disassemble(const Bundle& bundle);

}  // namespace kx
