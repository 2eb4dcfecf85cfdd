/*
 * Copies a parsed key table into machine memory through KeyTableMemory; LoadKeyFile parses the
 * whole file before InstallKeys writes anything.
 */
#include "keys/KeyInstaller.h"

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "keys/KeyData.h"

namespace kx {

void InstallKeys(const KeyData& keys, KeyTableMemory& memory, std::uint32_t systemArea) {
  if (keys.PolynomialA() != KeyData::kNoPolynomial) {
    memory.WriteLong(systemArea + kPolynomialAOffset, keys.PolynomialA());
  }
  if (keys.PolynomialB() != KeyData::kNoPolynomial) {
    memory.WriteLong(systemArea + kPolynomialBOffset, keys.PolynomialB());
  }
  const std::uint32_t table = memory.ReadLong(systemArea + kKeyTableOffset);
  for (int number = 0; number < KeyData::kKeyCount; ++number) {
    std::uint32_t length = 0;
    const std::uint8_t* bytes = keys.GetKey(number, length);
    if (bytes == nullptr) continue;
    // Each entry is a 4-byte word: key 3's lies at table + 12.
    const std::uint32_t entry = table + 4 * static_cast<std::uint32_t>(number);
    const std::uint32_t old = memory.ReadLong(entry);
    if (old != 0) {
      // Entries hold the data address - 2, so adding 2 gives back the address FreeBlock expects.
      memory.FreeBlock(old + 2);
      memory.WriteLong(entry, 0);
    }
    const std::uint32_t block = memory.AllocateBlock(length);
    if (block == 0) throw FileException(feOutOfMemory);
    memory.WriteBytes(block, bytes, length);
    // Stores the address of the length word, matching dynamic strings.
    memory.WriteLong(entry, block - 2);
  }
}

void LoadKeyFile(const std::string& fileName, KeyTableMemory& memory, std::uint32_t systemArea) {
  KeyData keys;
  keys.Load(fileName, true);
  InstallKeys(keys, memory, systemArea);
}

}  // namespace kx
