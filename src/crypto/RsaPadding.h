// The RSA encodings of RFC 8017 on byte blocks: PKCS #1 v1.5 signature and encryption blocks,
// OAEP and PSS with MGF1, over the five hashes chosen by their digest length.
//
// The decoders of the encryption blocks take one path whatever the block holds: every check
// is folded into a mask and the result is decided once at the end, so the time and the outcome
// of a failure do not tell which check failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/RandomSource.h"

namespace kx {

using RsaBytes = std::vector<std::uint8_t>;
using RsaByteSpan = std::span<const std::uint8_t>;

// One of the hashes, with the DER prefix of its DigestInfo (RFC 8017, section 9.2 note 1).
struct RsaHash {
  std::size_t length;
  void (*digest)(const void* data, std::size_t length, std::uint8_t* out);
  const std::uint8_t* digestInfo;
  std::size_t digestInfoLength;
};

// The hash with that digest length: 20 SHA-1, 28 SHA-224, 32 SHA-256, 48 SHA-384, 64 SHA-512;
// none for another length.
const RsaHash* RsaHashForLength(std::size_t length);
const RsaHash& RsaSha1();

// MGF1 of the seed, `length` bytes.
RsaBytes Mgf1(const RsaHash& hash, RsaByteSpan seed, std::size_t length);

// --- PKCS #1 v1.5 signature ------------------------------------------------------------------
// Bytes a block of k bytes needs beyond the DigestInfo: 00 01, at least 9 bytes FF, 00.
inline constexpr std::size_t kPkcs1SignatureOverhead = 12;
// 00 01 FF..FF 00 DigestInfo-prefix hash, k bytes; needs k >= prefix + hash + 12.
RsaBytes Pkcs1SignatureBlock(const RsaHash& hash, RsaByteSpan digest, std::size_t k);

// --- PKCS #1 v1.5 encryption -----------------------------------------------------------------
inline constexpr std::size_t kPkcs1EncryptionOverhead = 11;
// 00 02, k - 3 - |m| random bytes with every zero made 0x01, 00, m; needs k >= |m| + 11.
RsaBytes Pkcs1EncryptionBlock(RsaByteSpan message, std::size_t k, RandomSource& random);
// The message of a block: 00 02, a zero separator at index 10 or later; none otherwise.
std::optional<RsaBytes> Pkcs1DecodeEncryptionBlock(RsaByteSpan block);

// --- OAEP ------------------------------------------------------------------------------------
// EM of k bytes; needs k >= |m| + 2 hLen + 2.
RsaBytes OaepEncode(const RsaHash& hash, RsaByteSpan message, RsaByteSpan label, std::size_t k,
                    RandomSource& random);
// The message of EM (k bytes); none when k < 2 hLen + 2 or the block does not decode.
std::optional<RsaBytes> OaepDecode(const RsaHash& hash, RsaByteSpan block, RsaByteSpan label);

// --- PSS -------------------------------------------------------------------------------------
// Whether an encoding of emBits bits has room for the hash and a salt of saltLength bytes.
bool PssFits(const RsaHash& hash, std::size_t saltLength, std::size_t emBits);
// EM of ceil(emBits / 8) bytes for the message hash; needs PssFits.
RsaBytes PssEncode(const RsaHash& hash, RsaByteSpan digest, std::size_t saltLength,
                   std::size_t emBits, RandomSource& random);
// Whether EM (ceil(emBits / 8) bytes) is a PSS encoding of the message hash with that salt
// length.
bool PssVerify(const RsaHash& hash, RsaByteSpan digest, RsaByteSpan block, std::size_t saltLength,
               std::size_t emBits);

}  // namespace kx
