/*
 * Builds and checks RSA message blocks: PKCS #1 v1.5 signature and encryption blocks, OAEP and
 * PSS, over a table of five hashes, each paired with its DigestInfo prefix. MGF1 is the mask
 * generator that OAEP and PSS share. The two encryption-block decoders scan every byte and combine
 * the results into 32-bit masks instead of branching on byte values. They pass only the final
 * verdict and the message offset through Declassify. PSS verification works on public data and
 * returns as soon as a check fails.
 */
#include "crypto/RsaPadding.h"

#include <algorithm>
#include <array>

#include "base/SecretMarks.h"
#include "crypto/ConstantTime.h"
#include "crypto/Sha1.h"
#include "crypto/Sha256.h"
#include "crypto/Sha512.h"

namespace kx {

namespace {

// DigestInfo prefixes: SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING of the hash length }.
constexpr std::uint8_t kSha1Info[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                      0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr std::uint8_t kSha224Info[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
constexpr std::uint8_t kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::uint8_t kSha384Info[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr std::uint8_t kSha512Info[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// RsaSha1 returns entry 0, so SHA-1 must stay first; RsaHashForLength returns the first entry
// whose length matches.
const std::array<RsaHash, 5> kHashes = {{
    {kSha1DigestSize, &Sha1, kSha1Info, sizeof kSha1Info},
    {kSha224DigestSize, &Sha224, kSha224Info, sizeof kSha224Info},
    {kSha256DigestSize, &Sha256, kSha256Info, sizeof kSha256Info},
    {kSha384DigestSize, &Sha384, kSha384Info, sizeof kSha384Info},
    {kSha512DigestSize, &Sha512, kSha512Info, sizeof kSha512Info},
}};

// Masks: all ones for true, zero for false; no branch on the values.
using Mask = std::uint32_t;
// x | -x has bit 31 set for every nonzero x; shifting gives 1 or 0, and subtracting 1 gives 0 or
// all ones. For x = 0: 0 - 1 = 0xFFFFFFFF; for x = 5: 1 - 1 = 0.
Mask IsZero(std::uint32_t x) { return ((x | (0u - x)) >> 31) - 1u; }
Mask IsEqual(std::uint32_t a, std::uint32_t b) { return IsZero(a ^ b); }
// a >= b for values below 2^31.
Mask IsAtLeast(std::uint32_t a, std::uint32_t b) { return ((a - b) >> 31) - 1u; }
std::uint32_t Select(Mask m, std::uint32_t a, std::uint32_t b) { return (a & m) | (b & ~m); }

RsaBytes Digest(const RsaHash& hash, RsaByteSpan data) {
  RsaBytes out(hash.length);
  hash.digest(data.data(), data.size(), out.data());
  return out;
}

// The mask's length sets how many bytes change; `to` must hold at least that many.
void XorInto(std::uint8_t* to, const RsaBytes& mask) {
  for (std::size_t i = 0; i < mask.size(); ++i) to[i] ^= mask[i];
}

}  // namespace

const RsaHash* RsaHashForLength(std::size_t length) {
  for (const RsaHash& h : kHashes) {
    if (h.length == length) return &h;
  }
  return nullptr;
}

const RsaHash& RsaSha1() { return kHashes[0]; }

// Each block hashes the seed followed by a 4-byte big-endian counter. For length 50 with a 32-byte
// hash, counters 0 and 1 give 64 bytes, which are cut to 50.
RsaBytes Mgf1(const RsaHash& hash, RsaByteSpan seed, std::size_t length) {
  RsaBytes out;
  out.reserve(length + hash.length);
  RsaBytes input(seed.begin(), seed.end());
  input.resize(seed.size() + 4);
  RsaBytes block(hash.length);
  for (std::uint32_t counter = 0; out.size() < length; ++counter) {
    for (int i = 0; i < 4; ++i) {
      input[seed.size() + i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
    }
    hash.digest(input.data(), input.size(), block.data());
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

// Lays out 00 01 FF…FF 00 DigestInfo digest. For k = 256 and SHA-256, t = 19 + 32 = 51, so the
// zero sits at index 204 after 202 bytes of FF.
RsaBytes Pkcs1SignatureBlock(const RsaHash& hash, RsaByteSpan digest, std::size_t k) {
  const std::size_t t = hash.digestInfoLength + digest.size();
  RsaBytes em(k, 0xFF);
  em[0] = 0x00;
  em[1] = 0x01;
  em[k - t - 1] = 0x00;
  std::copy_n(hash.digestInfo, hash.digestInfoLength, em.begin() + (k - t));
  std::copy(digest.begin(), digest.end(), em.end() - digest.size());
  return em;
}

RsaBytes Pkcs1EncryptionBlock(RsaByteSpan message, std::size_t k, RandomSource& random) {
  RsaBytes em(k);
  em[0] = 0x00;
  em[1] = 0x02;
  // k must be at least message.size() + 3, or this subtraction wraps.
  const std::size_t padding = k - 3 - message.size();
  random.Fill(em.data() + 2, padding);
  // A zero padding byte becomes 01, without a branch on the random bytes.
  for (std::size_t i = 2; i < 2 + padding; ++i) {
    // A zero byte gives em[i] - 1u = 0xFFFFFFFF, so bit 8 is set and the OR turns it into 01.
    // Bytes 1 to 255 leave bit 8 clear and stay unchanged.
    em[i] = static_cast<std::uint8_t>(em[i] | (((em[i] - 1u) >> 8) & 1u));
  }
  em[2 + padding] = 0x00;
  std::copy(message.begin(), message.end(), em.begin() + 3 + padding);
  return em;
}

std::optional<RsaBytes> Pkcs1DecodeEncryptionBlock(RsaByteSpan block) {
  const std::uint32_t k = static_cast<std::uint32_t>(block.size());
  if (k < 2) return std::nullopt;  // the length is public
  Mask good = IsZero(block[0]) & IsEqual(block[1], 2);
  Mask looking = ~Mask{0};
  std::uint32_t separator = 0;
  // The loop records the index of the first zero from byte 2 on. Once `looking` clears, later
  // zeros no longer move `separator`.
  for (std::uint32_t i = 2; i < k; ++i) {
    const Mask zero = IsZero(block[i]);
    separator = Select(looking & zero, i, separator);
    looking &= ~zero;
  }
  // The block is valid only if a zero was found and it lies at index 10 or later. This leaves at
  // least eight padding bytes, at indices 2 to 9.
  good &= ~looking & IsAtLeast(separator, 10);
  // Whether the block was valid and where its message starts are the result: public from here.
  if (Declassify(good) == 0) return std::nullopt;
  return RsaBytes(block.begin() + Declassify(separator) + 1, block.end());
}

// The result is 00, then the masked seed (h bytes), then the masked DB, where DB is the label
// hash, zeros, 01 and the message. The seed is masked with MGF1 of the already masked DB, so the
// two XOR steps must run in this order.
RsaBytes OaepEncode(const RsaHash& hash, RsaByteSpan message, RsaByteSpan label, std::size_t k,
                    RandomSource& random) {
  const std::size_t h = hash.length;
  const std::size_t dbLength = k - h - 1;
  RsaBytes em(k, 0);
  std::uint8_t* seed = em.data() + 1;
  std::uint8_t* db = seed + h;
  hash.digest(label.data(), label.size(), db);
  db[dbLength - message.size() - 1] = 0x01;
  std::copy(message.begin(), message.end(), db + (dbLength - message.size()));
  random.Fill(seed, h);
  XorInto(db, Mgf1(hash, {seed, h}, dbLength));
  XorInto(seed, Mgf1(hash, {db, dbLength}, h));
  return em;
}

std::optional<RsaBytes> OaepDecode(const RsaHash& hash, RsaByteSpan block, RsaByteSpan label) {
  const std::size_t h = hash.length;
  const std::size_t k = block.size();
  if (k < 2 * h + 2) return std::nullopt;  // public sizes: no secret is involved yet
  const std::size_t dbLength = k - h - 1;
  RsaBytes seed(block.begin() + 1, block.begin() + 1 + h);
  RsaBytes db(block.begin() + 1 + h, block.end());
  // The seed is unmasked with MGF1 of the still-masked DB before the DB itself changes, which
  // undoes the encoder's order.
  XorInto(seed.data(), Mgf1(hash, db, h));
  XorInto(db.data(), Mgf1(hash, seed, dbLength));
  const RsaBytes labelHash = Digest(hash, label);

  // Starting from block[0] makes a nonzero leading byte fail the same check as a wrong label hash.
  std::uint32_t difference = block[0];
  for (std::size_t i = 0; i < h; ++i) difference |= db[i] ^ labelHash[i];
  Mask good = IsZero(difference);
  // After the label hash: zero bytes, then 0x01, then the message.
  Mask looking = ~Mask{0};
  Mask stray = 0;
  std::uint32_t separator = 0;
  for (std::size_t i = h; i < dbLength; ++i) {
    const Mask one = IsEqual(db[i], 1);
    const Mask zero = IsZero(db[i]);
    separator = Select(looking & one, static_cast<std::uint32_t>(i), separator);
    stray |= looking & ~one & ~zero;
    looking &= ~one;
  }
  good &= ~looking & ~stray;
  if (Declassify(good) == 0) return std::nullopt;
  return RsaBytes(db.begin() + Declassify(separator) + 1, db.end());
}

// This is the PSS size rule: the block needs room for the hash, the salt, the 01 byte and the
// final byte.
bool PssFits(const RsaHash& hash, std::size_t saltLength, std::size_t emBits) {
  return (emBits + 7) / 8 >= hash.length + saltLength + 2;
}

namespace {

// H = Hash(8 zero bytes, mHash, salt).
RsaBytes PssHash(const RsaHash& hash, RsaByteSpan digest, RsaByteSpan salt) {
  RsaBytes input(8, 0);
  input.insert(input.end(), digest.begin(), digest.end());
  input.insert(input.end(), salt.begin(), salt.end());
  return Digest(hash, input);
}

// The mask clears the bits of the first byte that lie above emBits. For emBits = 2047, emLength is
// 256, one bit is unused, and the mask is 0x7F.
std::uint8_t TopMask(std::size_t emBits) {
  const std::size_t unused = 8 * ((emBits + 7) / 8) - emBits;
  return static_cast<std::uint8_t>(0xFF >> unused);
}

}  // namespace

RsaBytes PssEncode(const RsaHash& hash, RsaByteSpan digest, std::size_t saltLength,
                   std::size_t emBits, RandomSource& random) {
  const std::size_t emLength = (emBits + 7) / 8;
  const std::size_t h = hash.length;
  const std::size_t dbLength = emLength - h - 1;
  RsaBytes salt(saltLength);
  if (saltLength != 0) random.Fill(salt.data(), saltLength);
  const RsaBytes mPrimeHash = PssHash(hash, digest, salt);
  RsaBytes em(emLength, 0);
  // DB is zeros, 01, then the salt. Only its first dbLength bytes are masked; H is copied in
  // afterwards, unmasked.
  em[dbLength - saltLength - 1] = 0x01;
  std::copy(salt.begin(), salt.end(), em.begin() + (dbLength - saltLength));
  XorInto(em.data(), Mgf1(hash, mPrimeHash, dbLength));
  em[0] &= TopMask(emBits);
  std::copy(mPrimeHash.begin(), mPrimeHash.end(), em.begin() + dbLength);
  em[emLength - 1] = 0xBC;
  return em;
}

bool PssVerify(const RsaHash& hash, RsaByteSpan digest, RsaByteSpan block, std::size_t saltLength,
               std::size_t emBits) {
  const std::size_t emLength = (emBits + 7) / 8;
  const std::size_t h = hash.length;
  if (block.size() != emLength || digest.size() != h || !PssFits(hash, saltLength, emBits)) {
    return false;
  }
  if (block[emLength - 1] != 0xBC || (block[0] & ~TopMask(emBits)) != 0) return false;
  const std::size_t dbLength = emLength - h - 1;
  RsaBytes db(block.begin(), block.begin() + dbLength);
  const RsaByteSpan mPrimeHash = block.subspan(dbLength, h);
  XorInto(db.data(), Mgf1(hash, mPrimeHash, dbLength));
  db[0] &= TopMask(emBits);
  // Since PssFits held, dbLength is at least saltLength + 1, so this count never wraps.
  const std::size_t zeros = dbLength - saltLength - 1;
  for (std::size_t i = 0; i < zeros; ++i) {
    if (db[i] != 0) return false;
  }
  if (db[zeros] != 0x01) return false;
  const RsaBytes expected =
      PssHash(hash, digest, RsaByteSpan(db).subspan(dbLength - saltLength, saltLength));
  // The comparison runs in constant time over all h bytes, without stopping at the first
  // difference.
  return ConstantTimeEqual(expected.data(), mPrimeHash.data(), h);
}

}  // namespace kx
