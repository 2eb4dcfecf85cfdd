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
//   .bundle NAME, ...                 the resources the bundle holds, in this order (default:
//                                     VERS, VMTP, CODE, DATA, EEPR, then each .resource)
//   label:                            the address of what follows
//   MNEMONIC operands                 one instruction (OpcodeTable.h lists them)
//
// Expressions: numbers (decimal, 0x hex, 'c'), symbols and labels joined by + and -. The
// symbol $Name is the absolute address of a system variable (DATA start + its offset), DATA
// the data region's start; labels and .equ names cannot take these names. Every value must fit
// its field (a byte -128..255, a quad -2^63..2^64-1, ...). Labels may be used before they are
// defined; when that changes the layout, passes repeat until every label keeps its address.
// Strings and resource names in double quotes take the escapes \n \t \r \0 \\ \" \' \xHH;
// a resource name that is not a plain word (letters, digits, _ . $ @) is written in quotes.
// An image must be consistent: code within .memory, regions and blocks within memory, off the
// code and off each other (a block may lie outside its own region, not in the other one). Operands
// by layout: jumps (JMPS, JZ, ...) take the target address and are range-checked; SYSCALL takes a
// selector or its name and the second byte where the selector has one; CPY.R/CPY.F take the address
// or frame offset and then bytes or strings; SWITCHI/SWITCHL take the base and the targets;
// CASEI/CASEL take key, target pairs in ascending key order; the short frame forms (LDI.FS, LDL.FS,
// STI.FS, STL.FS, LDQ.FS, STQ.FS) take the frame offset; XNOP takes the second opcode byte.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "machine/Bundle.h"

namespace kx {

// An error in the source: the line (counted from 1) and the message. Quoted source text in
// the message has its control bytes escaped.
class AssemblyError : public std::runtime_error {
 public:
  AssemblyError(int line, const std::string& message) : std::runtime_error(message), line_(line) {}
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

// Throws AssemblyError with the line of the first error. A leading UTF-8 byte-order mark is
// skipped.
Assembly Assemble(std::string_view source);

// The memory layout an image declares, as far as its resources give it (sizes in bytes; line
// is the source line that declared a piece, 0 when there is none).
struct ImageLayout {
  struct Piece {
    std::uint64_t start = 0, size = 0;
    int line = 0;
  };
  struct Region {
    Piece area;
    std::vector<Piece> blocks;
  };
  std::optional<Piece> memory;  // start 0
  std::optional<Piece> code;    // start 0
  std::optional<Region> data, eepr;
};
struct LayoutProblem {
  int line;
  std::string message;
};
// The first inconsistency of the layout: the assembler refuses such an image, the
// disassembler lists the resources concerned raw instead.
std::optional<LayoutProblem> FindLayoutProblem(const ImageLayout& layout);

// Assembly text that Assemble turns back into the same bundle.
std::string Disassemble(const Bundle& bundle);

}  // namespace kx
