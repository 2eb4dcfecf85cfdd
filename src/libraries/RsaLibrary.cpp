/*
 * Implements the RSA library: key building and DER encoding, primality tests, prime and key
 * generation, raw operations, PKCS#1 v1.5 and PSS signatures, and PKCS#1 v1.5 and OAEP encryption.
 * Padding and arithmetic come from crypto helpers. Keys come from raw components or from a DER
 * SEQUENCE of INTEGERs read by ReadIntegerSequence and written by IntegerSequence. Errors throw
 * LibErrorException, while a signature or ciphertext that fails its check gives false or an empty
 * optional; wrong input lengths still throw. random_ feeds generation, PSS salts and encryption
 * padding.
 */
#include "libraries/RsaLibrary.h"

#include "base/Exceptions.h"
#include "crypto/ConstantTime.h"
#include "crypto/RsaKeyGeneration.h"
#include "crypto/RsaPadding.h"
#include "libraries/LibErrorException.h"
#include "protocol/BerTlv.h"

namespace kx {

namespace {

using Bytes = RsaLibrary::Bytes;
using ByteSpan = RsaLibrary::ByteSpan;

// The DER universal tags of SEQUENCE and INTEGER.
constexpr std::uint32_t kSequenceTag = 0x30;
constexpr std::uint32_t kIntegerTag = 0x02;
// The exponent used when the caller gives none, or gives zero.
constexpr std::uint32_t kDefaultExponent = 65537;
// The number of prime pairs the short GenerateKey tries before it draws a new exponent.
constexpr std::size_t kPairsPerExponent = 64;

[[noreturn]] void Fail(std::uint16_t code) { throw LibErrorException(code); }

BigNumber Number(ByteSpan bytes) { return BigNumber::FromBigEndian(bytes.data(), bytes.size()); }

Bytes ToBytes(const BigNumber& value, std::size_t length) {
  Bytes out(length);
  value.ToBigEndian(out.data(), length);
  return out;
}

// The hash is picked by the digest's length alone; an unknown length fails with kBadArgument.
const RsaHash& HashOfLength(std::size_t length) {
  const RsaHash* hash = RsaHashForLength(length);
  if (hash == nullptr) Fail(RsaLibrary::kBadArgument);
  return *hash;
}

// The `count` INTEGERs that make up the SEQUENCE at the start of der, as unsigned numbers; the
// end of the SEQUENCE goes to `end`.
std::vector<BigNumber> ReadIntegerSequence(ByteSpan der, std::size_t count, std::size_t& end) {
  // Malformed encodings, wrong tags and wrong counts all end in kBadKey.
  try {
    std::size_t offset = 0;
    const auto sequence = tlv::ReadElement(der, offset, der.size());
    if (!sequence || sequence->tag != kSequenceTag) Fail(RsaLibrary::kBadKey);
    std::vector<BigNumber> values;
    for (std::size_t i = 0; i < count; ++i) {
      const auto integer = tlv::ReadElement(der, offset, sequence->valueEnd());
      if (!integer || integer->tag != kIntegerTag) Fail(RsaLibrary::kBadKey);
      // Each INTEGER's content bytes are read as an unsigned magnitude, so a leading 0x00 is
      // harmless and a set top bit does not make the value negative.
      values.push_back(Number(der.subspan(integer->valueStart, integer->length)));
      offset = integer->valueEnd();
    }
    // The SEQUENCE must hold exactly count INTEGERs; bytes after it are left for the caller to
    // judge through end.
    if (offset != sequence->valueEnd()) Fail(RsaLibrary::kBadKey);
    end = sequence->valueEnd();
    return values;
  } catch (const TLVException&) {
    Fail(RsaLibrary::kBadKey);
  }
}

// INTEGER: the minimal bytes, one 0x00 in front when the top bit is set (zero as one 0x00).
void AppendInteger(Bytes& out, const BigNumber& value) {
  // Example: the value 0x80 is written as 00 80, and zero, with no bytes, as a single 00, so no
  // INTEGER reads back as negative or empty.
  Bytes content = ToBytes(value, value.ByteLength());
  if (content.empty() || content[0] & 0x80) content.insert(content.begin(), 0x00);
  const Bytes element = tlv::Encode(kIntegerTag, content);
  out.insert(out.end(), element.begin(), element.end());
}

Bytes IntegerSequence(std::initializer_list<const BigNumber*> values) {
  Bytes content;
  for (const BigNumber* v : values) AppendInteger(content, *v);
  Bytes der = tlv::Encode(kSequenceTag, content);
  // The limit applies to the whole encoded SEQUENCE, tag and length included.
  if (der.size() > RsaLibrary::kMaxResultBytes) Fail(RsaLibrary::kTooLong);
  return der;
}

}  // namespace

// --- Keys ------------------------------------------------------------------------------------

RsaPublicKey RsaLibrary::PublicKey(ByteSpan n, ByteSpan e) {
  RsaPublicKey key{Number(n), Number(e)};
  // BitLength below 2 rejects 0 and 1, and 2 is rejected by value; e is not checked.
  if (key.n.BitLength() < 2 || key.n.EqualsWord(2)) Fail(kBadKey);
  return key;
}

RsaPrivateKey RsaLibrary::PrivateKey(ByteSpan p, ByteSpan q, ByteSpan e) {
  auto key = RsaKeyFromPrimes(Number(p), Number(q), Number(e));
  if (!key) Fail(kBadKey);
  return std::move(*key);
}

RsaPublicKey RsaLibrary::ParsePublicKey(ByteSpan der) {
  std::size_t end = 0;
  std::vector<BigNumber> v = ReadIntegerSequence(der, 2, end);
  if (end != der.size()) Fail(kBadKey);
  RsaPublicKey key{std::move(v[0]), std::move(v[1])};
  if (key.n.BitLength() < 2 || key.n.EqualsWord(2)) Fail(kBadKey);
  return key;
}

RsaPrivateKey RsaLibrary::ParsePrivateKey(ByteSpan der) {
  std::size_t end = 0;
  std::vector<BigNumber> v = ReadIntegerSequence(der, 7, end);
  // The first INTEGER, which EncodePrivateKey writes as the modulus bit count, is not used; the
  // key is rebuilt from p, q, e, dP, dQ and qInv.
  auto key = RsaKeyFromParts(std::move(v[1]), std::move(v[2]), std::move(v[3]), std::move(v[4]),
                             std::move(v[5]), std::move(v[6]));
  if (!key) Fail(kBadKey);
  return std::move(*key);
}

Bytes RsaLibrary::EncodePublicKey(const RsaPublicKey& key) {
  return IntegerSequence({&key.n, &key.e});
}

Bytes RsaLibrary::EncodePrivateKey(const RsaPrivateKey& key) {
  // The modulus bit length comes first, so the output keeps the seven-INTEGER shape that
  // ParsePrivateKey reads.
  const BigNumber bits(static_cast<std::uint32_t>(key.ModulusBits()));
  return IntegerSequence({&bits, &key.p, &key.q, &key.e, &key.dP, &key.dQ, &key.qInv});
}

// --- Primes and keys -------------------------------------------------------------------------

bool RsaLibrary::IsProbablePrime(ByteSpan x, int rounds) {
  return Number(x).IsProbablePrime(rounds, random_);
}

// Generates a key for small modulus sizes: a modulus of at least 16 bits, an exponent of at least
// 8 bits, and prime sizes chosen by RsaPrimeSizes.
RsaPrivateKey RsaLibrary::GenerateKey(int nbits, int ebits) {
  if (nbits < 16) Fail(kModulusTooSmall);
  if (ebits < 8) Fail(kBadArgument);
  if (nbits > kMaxModulusBits) Fail(kTooLong);
  RsaKeyRequest request;
  const auto [a, b] = RsaPrimeSizes(static_cast<std::size_t>(nbits), 0);
  request.primeBits[0] = a;
  request.primeBits[1] = b;
  // With primes of a few bits a random exponent may share a factor with nearly every p - 1;
  // after some pairs failed, a new exponent is drawn.
  for (;;) {
    request.e.Random(static_cast<std::size_t>(ebits), random_);
    // Setting bit 0 keeps every drawn exponent odd.
    request.e.SetBit(0, true);
    if (auto key = GenerateRsaKey(request, random_, kPairsPerExponent)) return std::move(*key);
  }
}

RsaPrivateKey RsaLibrary::GenerateKey(int nbits, int pbits, int ebits, ByteSpan e) {
  if (nbits < 0 || ebits < 0) Fail(kBadArgument);
  if (nbits < 160) Fail(kModulusTooSmall);
  if (nbits > kMaxModulusBits) Fail(kTooLong);
  const int qbits = nbits - pbits;
  // pbits 0 lets RsaPrimeSizes split the modulus; otherwise both primes need 80..2048 bits.
  // Example: nbits 1024 and pbits 400 give qbits 624.
  if (pbits != 0 && (pbits < 80 || pbits > 2048 || qbits < 80 || qbits > 2048)) {
    Fail(kBadArgument);
  }
  // No prime side may be shorter than the exponent, and the exponent gets at most half the bits.
  auto fits = [&](std::size_t bits) {
    // Example: nbits 1024 and pbits 0 allow an exponent of up to 512 bits; with pbits 100 it may
    // have at most 100.
    return 2 * bits <= static_cast<std::size_t>(nbits) &&
           (pbits == 0 ||
            (bits <= static_cast<std::size_t>(pbits) && bits <= static_cast<std::size_t>(qbits)));
  };
  RsaKeyRequest request;
  if (ebits == 0) {
    request.e = e.empty() ? BigNumber(kDefaultExponent) : Number(e);
    // An even exponent shares the factor 2 with every p - 1 and e = 1 is no exponent: the
    // search would never end, or end with a useless key.
    if (request.e.IsZero()) request.e = BigNumber(kDefaultExponent);
    if (!fits(request.e.BitLength()) || !request.e.IsOdd() || request.e.EqualsWord(1)) {
      Fail(kBadArgument);
    }
  } else {
    // A random exponent needs e empty or zero and at least 2 bits.
    if (!Number(e).IsZero() || !fits(static_cast<std::size_t>(ebits)) || ebits < 2) {
      Fail(kBadArgument);
    }
    request.e.Random(static_cast<std::size_t>(ebits), random_);
    request.e.SetBit(0, true);
  }
  const auto [a, b] =
      RsaPrimeSizes(static_cast<std::size_t>(nbits), static_cast<std::size_t>(pbits));
  request.primeBits[0] = a;
  request.primeBits[1] = b;
  return *GenerateRsaKey(request, random_);
}

BigNumber RsaLibrary::GeneratePrime(int nbytes, int top) {
  const std::uint16_t top16 = static_cast<std::uint16_t>(top);
  // top is cut to 16 bits before the check; for example, 0x10100 becomes 0x0100 = 256 and is
  // accepted.
  if (nbytes < 3 || top16 < 256) Fail(kBadArgument);
  if (nbytes > kMaxPrimeBytes) Fail(kTooLong);
  return GeneratePrimeWithTop(static_cast<std::size_t>(nbytes), top16, random_);
}

BigNumber RsaLibrary::Modulus(ByteSpan p, ByteSpan q) {
  BigNumber n = Number(p);
  n.Multiply(Number(q));
  // The size is checked after the product is formed.
  if (n.ByteLength() > kMaxResultBytes) Fail(kTooLong);
  return n;
}

// --- Raw operations --------------------------------------------------------------------------

BigNumber RsaLibrary::Public(const RsaPublicKey& key, ByteSpan x) {
  // No padding and no check that x is below n.
  return RsaPublicOperation(key, Number(x));
}

BigNumber RsaLibrary::Private(const RsaPrivateKey& key, ByteSpan x) {
  auto y = RsaPrivateOperation(key, Number(x));
  if (!y) Fail(kBadKey);
  return std::move(*y);
}

// --- Signatures ------------------------------------------------------------------------------

Bytes RsaLibrary::SignPkcs1(const RsaPrivateKey& key, ByteSpan hash, std::uint16_t tooShort) {
  // The code for a key too short for the hash's block is the caller's choice. The signature is
  // always k bytes.
  const RsaHash& h = HashOfLength(hash.size());
  const std::size_t k = key.ModulusBytes();
  if (k < h.digestInfoLength + h.length + kPkcs1SignatureOverhead) Fail(tooShort);
  return ToBytes(Private(key, Pkcs1SignatureBlock(h, hash, k)), k);
}

bool RsaLibrary::VerifyPkcs1(const RsaPublicKey& key, ByteSpan hash, ByteSpan signature) {
  const RsaHash& h = HashOfLength(hash.size());
  const std::size_t k = key.ModulusBytes();
  if (signature.size() != k) Fail(kBadArgument);
  if (k < h.digestInfoLength + h.length + kPkcs1SignatureOverhead) return false;
  const BigNumber s = Number(signature);
  // A signature value not below n is rejected rather than reduced.
  if (!(s < key.n)) return false;
  const Bytes block = ToBytes(RsaPublicOperation(key, s), k);
  const Bytes expected = Pkcs1SignatureBlock(h, hash, k);
  // The whole block is rebuilt and compared in constant time instead of being parsed.
  return ConstantTimeEqual(block.data(), expected.data(), k);
}

Bytes RsaLibrary::SignPss(const RsaPrivateKey& key, ByteSpan hash, int saltLength) {
  const RsaHash& h = HashOfLength(hash.size());
  // emBits is one less than the modulus bits. For a 2048-bit modulus that is 2047 bits, or 256
  // bytes.
  const std::size_t emBits = key.ModulusBits() - 1;
  if (saltLength < 0 || !PssFits(h, static_cast<std::size_t>(saltLength), emBits)) {
    Fail(kBadArgument);
  }
  const Bytes em = PssEncode(h, hash, static_cast<std::size_t>(saltLength), emBits, random_);
  return ToBytes(Private(key, em), key.ModulusBytes());
}

bool RsaLibrary::VerifyPss(const RsaPublicKey& key, ByteSpan hash, int saltLength,
                           ByteSpan signature) {
  const RsaHash& h = HashOfLength(hash.size());
  const std::size_t k = key.ModulusBytes();
  if (signature.size() != k) Fail(kBadArgument);
  const std::size_t emBits = key.ModulusBits() - 1;
  if (saltLength < 0 || !PssFits(h, static_cast<std::size_t>(saltLength), emBits)) return false;
  const BigNumber s = Number(signature);
  if (!(s < key.n)) return false;
  const Bytes block = ToBytes(RsaPublicOperation(key, s), k);
  const std::size_t emLength = (emBits + 7) / 8;
  // Example: a 2049-bit modulus gives k = 257 but emLength = 256, so the block's first byte must
  // be 0 and is dropped.
  if (k > emLength && block[0] != 0) return false;
  return PssVerify(h, hash, ByteSpan(block).subspan(k - emLength),
                   static_cast<std::size_t>(saltLength), emBits);
}

// --- Encryption ------------------------------------------------------------------------------

Bytes RsaLibrary::EncryptPkcs1(const RsaPublicKey& key, ByteSpan message) {
  const std::size_t k = key.ModulusBytes();
  // The message must leave room for the fixed PKCS#1 overhead in k bytes.
  if (k < message.size() + kPkcs1EncryptionOverhead) Fail(kBadArgument);
  const Bytes em = Pkcs1EncryptionBlock(message, k, random_);
  return ToBytes(RsaPublicOperation(key, Number(em)), k);
}

namespace {

// The private operation on a ciphertext of exactly k bytes, as the k-byte block; none for a
// ciphertext not below n.
std::optional<Bytes> DecryptBlock(const RsaPrivateKey& key, ByteSpan ciphertext) {
  // A wrong length throws; a value not below n gives an empty result.
  const std::size_t k = key.ModulusBytes();
  if (ciphertext.size() != k) Fail(RsaLibrary::kBadArgument);
  if (!(Number(ciphertext) < key.n)) return std::nullopt;
  return ToBytes(RsaLibrary::Private(key, ciphertext), k);
}

}  // namespace

std::optional<Bytes> RsaLibrary::DecryptPkcs1(const RsaPrivateKey& key, ByteSpan ciphertext) {
  const auto block = DecryptBlock(key, ciphertext);
  if (!block) return std::nullopt;
  return Pkcs1DecodeEncryptionBlock(*block);
}

Bytes RsaLibrary::EncryptOaep(const RsaPublicKey& key, int hashLength, ByteSpan message,
                              ByteSpan label) {
  // A negative length is mapped to 0 before the lookup, so it never becomes a huge size_t.
  const RsaHash& h = HashOfLength(static_cast<std::size_t>(hashLength < 0 ? 0 : hashLength));
  const std::size_t k = key.ModulusBytes();
  // Example: k = 256 with a 32-byte hash allows messages of up to 256 - 64 - 2 = 190 bytes.
  if (k < message.size() + 2 * h.length + 2) Fail(kBadArgument);
  const Bytes em = OaepEncode(h, message, label, k, random_);
  return ToBytes(RsaPublicOperation(key, Number(em)), k);
}

std::optional<Bytes> RsaLibrary::DecryptOaep(const RsaPrivateKey& key, int hashLength,
                                             ByteSpan ciphertext, ByteSpan label) {
  // The hash is looked up before the block, so an unknown hash length throws before any private
  // operation.
  const RsaHash& h = HashOfLength(static_cast<std::size_t>(hashLength < 0 ? 0 : hashLength));
  const auto block = DecryptBlock(key, ciphertext);
  if (!block) return std::nullopt;
  return OaepDecode(h, *block, label);
}

}  // namespace kx
