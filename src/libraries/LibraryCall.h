// The calling convention every library function follows, as one accessor over the machine's
// stack. A library call finds its arguments in place below SP: the last argument ends at SP,
// each earlier one ends where the next begins, and a result slot (when the function has one)
// lies just below the first argument. Library descriptions give each item as SP-n, n bytes
// below SP where the item starts; the getters and setters here take that n.
//
//   void Crc16A(LibraryCall& call) {            // crc% (SP-8, read and updated), data$ (SP-6)
//     const auto data = call.String(6);
//     call.SetInteger(8, Crc16(data.data(), data.size(), call.Integer(8)));
//   }
//
// Handlers never move SP. Results go into the result slot or an output argument's own slot
// (SetInteger, SetLong, ...), or through a string reference (SetString, StoreScratch).
// Failures take one of three roads:
//   - P-code error: machine().RaisePCodeError(n), or BadFunction() for an unknown number;
//   - library status: throw LibErrorException(code), or Fail(low byte) with the library's own
//     high byte; the table stores the code in LibError and the call returns normally (outputs
//     not yet written stay as they were); LibError is never cleared by a library;
//   - card status: set SW1SW2 through the machine.
//
// String references as libraries read them: a length word below 0xFF00 is a fixed-length
// string of that many bytes (also 0x8000..0xFEFF, which the machine's own string
// instructions would call dynamic); 0xFF00 and above is a dynamic string variable. Whatever
// the word says, the bytes must lie inside machine memory (P-code error 23 otherwise).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "libraries/LibErrorException.h"
#include "machine/Machine.h"
#include "machine/Strings.h"

namespace kx {

// A string reference read with the libraries' 0xFF00 threshold.
struct LibraryStringRef {
  static constexpr std::uint16_t kDynamicThreshold = 0xFF00;
  std::uint16_t kind = 0;
  std::uint32_t address = 0;  // the fixed string's bytes, or the dynamic variable's handle
  bool dynamic() const { return kind >= kDynamicThreshold; }
};

class LibraryCall {
 public:
  // errorByte: the high byte of this library's LibError codes (0 when it has none).
  LibraryCall(TerminalMachine& machine, std::uint8_t function, std::uint8_t errorByte)
      : m_(machine), function_(function), errorByte_(errorByte) {}

  TerminalMachine& machine() const { return m_; }
  std::uint8_t function() const { return function_; }

  // --- Numbers in stack slots (n: the item starts n bytes below SP) -------------------------
  std::uint8_t Byte(std::uint32_t n) const { return *Slot(n, 1); }
  std::int16_t Integer(std::uint32_t n) const;
  std::int32_t Long(std::uint32_t n) const;
  float Single(std::uint32_t n) const;
  double Double(std::uint32_t n) const;
  void SetByte(std::uint32_t n, std::uint8_t v) const { *WritableSlot(n, 1) = v; }
  void SetInteger(std::uint32_t n, std::int16_t v) const;
  void SetLong(std::uint32_t n, std::int32_t v) const;
  void SetSingle(std::uint32_t n, float v) const;
  void SetDouble(std::uint32_t n, double v) const;

  // --- Strings ------------------------------------------------------------------------------
  // The reference at SP-n (6 bytes).
  LibraryStringRef StringRefAt(std::uint32_t n) const;
  // The string's bytes in machine memory; valid until the next heap change (a string store).
  std::span<const std::uint8_t> String(std::uint32_t n) const;
  // The same bytes, writable in place (the string keeps its length).
  std::span<std::uint8_t> WritableString(std::uint32_t n) const;
  // A copy of the string's bytes, safe across stores.
  std::vector<std::uint8_t> StringCopy(std::uint32_t n) const;
  // Copies the string into the scratch buffer with a terminating zero; returns its length.
  std::uint32_t StringToScratch(std::uint32_t n) const;
  // Stores the first `count` bytes of the scratch buffer (at most 32767) into the string
  // variable whose reference is at SP-n: a fixed string takes min(count, length) bytes and is
  // zero-filled; a dynamic one gets a new block from its heap (P-code error 14 when none).
  void StoreScratch(std::uint32_t n, std::uint32_t count) const;
  // Copies the bytes into the scratch buffer and stores them as above.
  void SetString(std::uint32_t n, std::span<const std::uint8_t> bytes) const;

  // --- Arrays -------------------------------------------------------------------------------
  // The array descriptor address at SP-n (4 bytes).
  std::uint32_t ArrayAt(std::uint32_t n) const { return static_cast<std::uint32_t>(Long(n)); }
  // The elements of a one-dimensional array of Integer: empty when the upper bound is below
  // the lower one; none (nullopt) when the descriptor is not such an array (data address 0,
  // element size not 2, more than one dimension, 32768 bytes or more). The library decides
  // what a refused array means. Elements outside machine memory: P-code error 23.
  std::optional<std::vector<std::int16_t>> IntegerArray(std::uint32_t n) const;

  // --- Failures -----------------------------------------------------------------------------
  // LibError := (this library's byte << 8) | low; the call returns normally.
  [[noreturn]] void Fail(std::uint8_t low) const;
  // A function number the library does not define: P-code error 21 (pcBadLibraryCall).
  [[noreturn]] void BadFunction() const;

 private:
  // [SP - n, SP - n + size), inside memory; n above SP is a stack underflow.
  std::uint8_t* Slot(std::uint32_t n, std::uint32_t size) const;
  std::uint8_t* WritableSlot(std::uint32_t n, std::uint32_t size) const;

  TerminalMachine& m_;
  std::uint8_t function_;
  std::uint8_t errorByte_;
};

// Resolves a library string reference to (length, address) inside machine memory: a dynamic
// handle 0 is the empty string. P-code error 23 when anything lies outside the memory.
StringData ResolveLibraryString(TerminalMachine& m, LibraryStringRef ref);

}  // namespace kx
