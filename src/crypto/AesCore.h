// The AES block functions behind Rijndael: the FIPS 197 key expansion and a portable
// table-driven core, and the same operations with the CPU's AES instructions. Round keys are
// the FIPS 197 words as bytes; decryption keys are those of the equivalent inverse cipher
// (InvMixColumns applied to the inner round keys, in reverse order), which both cores share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx::aes {

// Expands a 4*nk-byte key (nk 4, 6 or 8) into (nr + 1) * 16 bytes of encryption round keys and
// as many decryption round keys; nr = nk + 6.
void ExpandKey(const std::uint8_t* key, int nk, std::uint8_t* encryptKeys,
               std::uint8_t* decryptKeys);

namespace portable {
void EncryptBlock(const std::uint8_t* rk, int nr, std::uint8_t* block);
void DecryptBlock(const std::uint8_t* dk, int nr, std::uint8_t* block);
}  // namespace portable

// AES-NI. Only call these when Available() is true.
namespace ni {
bool Available();
// The same expansion as aes::ExpandKey, on the AES unit.
void ExpandKey(const std::uint8_t* key, int nk, std::uint8_t* encryptKeys,
               std::uint8_t* decryptKeys);
void EncryptBlock(const std::uint8_t* rk, int nr, std::uint8_t* block);
void DecryptBlock(const std::uint8_t* dk, int nr, std::uint8_t* block);
void EncryptEcb(const std::uint8_t* rk, int nr, std::uint8_t* data, std::size_t blocks);
void DecryptEcb(const std::uint8_t* dk, int nr, std::uint8_t* data, std::size_t blocks);
void EncryptCbc(const std::uint8_t* rk, int nr, std::uint8_t* chain, std::uint8_t* data,
                std::size_t blocks);
void DecryptCbc(const std::uint8_t* dk, int nr, std::uint8_t* chain, std::uint8_t* data,
                std::size_t blocks);
}  // namespace ni

}  // namespace kx::aes
