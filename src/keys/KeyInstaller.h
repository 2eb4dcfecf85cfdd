// Copies a key file's polynomials and keys into a Terminal program's own key storage: the
// polynomial words of the system area and the key table in machine memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kx {

class KeyData;

// The machine services the installation needs. Addresses are machine addresses; words are
// big-endian. The implementation checks every address against the machine memory.
class KeyTableMemory {
 public:
  virtual ~KeyTableMemory() = default;
  virtual std::uint32_t ReadLong(std::uint32_t address) = 0;
  virtual void WriteLong(std::uint32_t address, std::uint32_t value) = 0;
  virtual void WriteBytes(std::uint32_t address, const std::uint8_t* bytes, std::size_t length) = 0;
  // A heap block of exactly `size` data bytes (the RAM heap, falling back as the heap does);
  // returns its data address, or 0 when there is no room. The 16-bit word just below the data
  // (the low half of the block header) then holds the size, as for a dynamic string.
  virtual std::uint32_t AllocateBlock(std::uint32_t size) = 0;
  // Releases the heap block whose data starts at `dataAddress`.
  virtual void FreeBlock(std::uint32_t dataAddress) = 0;
};

// System-area offsets of the key storage.
inline constexpr std::uint32_t kPolynomialAOffset = 0x28;
inline constexpr std::uint32_t kPolynomialBOffset = 0x2C;
inline constexpr std::uint32_t kKeyTableOffset = 0x41;

// Writes the declared polynomials and every non-empty key of `keys` into the program's storage.
// Each key becomes a heap block of exactly its length, laid out like a dynamic string: the
// table entry is the block's data address - 2, where the length word stands. The old block of
// an entry is released and the entry set to 0 before the new block is sought, so a failed
// allocation (FileException feOutOfMemory) leaves no entry pointing at released memory; keys
// installed before stay in place. Empty entries of `keys` leave the program's entries alone.
void InstallKeys(const KeyData& keys, KeyTableMemory& memory, std::uint32_t systemArea);

// The terminal call that reads a key file: loads a fresh KeyData from `fileName` (clearing it
// first) and installs it. File errors (feFileNotFound, feBadKeyFile) leave the program's
// storage untouched.
void LoadKeyFile(const std::string& fileName, KeyTableMemory& memory, std::uint32_t systemArea);

}  // namespace kx
