/*
 * Implements the two secure-messaging schemes that a START ENCRYPTION with P1 C0 to C3 runs
 * without the card answering it: EMV (C0, C1) and eGK (C2, C3). Start takes the key from the
 * reader value or from a numbered key and splits it into an encryption half and a MAC half. It
 * also reports the algorithm in the parameters. EncryptCommand wraps each command, and
 * DecryptResponse checks and unwraps each answer. EMV links every MAC to the previous one through
 * chainingMac_, while eGK starts every MAC from a send sequence counter that moves once per
 * command and once per response. Both keep the new MAC or counter only after the output has
 * fitted.
 */
#include "cardlayer/EmvEgkEncryptors.h"

#include <cstring>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "cardlayer/EncryptionParameters.h"
#include "cardlayer/Encryptor.h"
#include "crypto/CipherModes.h"
#include "crypto/ConstantTime.h"
#include "crypto/Des.h"
#include "protocol/CommandApdu.h"

namespace kx {

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void Fail(std::uint16_t sw) { throw CommsException(sw); }

// Both 9000 and any 61xx (more data waiting) count as success.
bool Success(std::uint16_t sw) { return sw == 0x9000 || (sw >> 8) == 0x61; }

void Append(Bytes& out, const std::uint8_t* bytes, std::size_t length) {
  // An empty range is skipped, so a null source with length 0, such as the data of a command
  // without data, is never touched.
  if (length != 0) out.insert(out.end(), bytes, bytes + length);
}

// The key of a local START: the reader value when P1 has bit 3, else key number P2; it must
// hold at least `needed` bytes.
Bytes LocalStartKey(EncryptionParameters& params, std::uint8_t p1, std::uint8_t p2,
                    std::size_t needed) {
  Bytes key;
  // Bit 3 of P1 selects the reader value. For example, P1 C9 uses the reader value with algorithm
  // C1, while P1 C1 uses numbered key P2.
  if (p1 & 0x08) {
    const Encryptor* encryptor = params.activeEncryptor();
    // Encryptor::StartAlgorithm binds the parameters before calling Start, so activeEncryptor()
    // here is the encryptor being started.
    if (encryptor == nullptr || !encryptor->readerValuePresent()) Fail(swKeyNotLoaded);
    // The reader value is always the full 32-byte array, zero-padded. It passes the EMV and eGK
    // size of 32 but not the 48 bytes that eGK3 needs.
    key.assign(encryptor->readerValue().begin(), encryptor->readerValue().end());
  } else {
    std::uint32_t length = 0;
    const std::uint8_t* bytes = params.GetKey(p2, length);
    if (bytes == nullptr || length == 0) Fail(swKeyNotLoaded);
    key.assign(bytes, bytes + length);
  }
  // needed is 32 for EMV, 2*16 = 32 for eGK and 2*24 = 48 for eGK3.
  if (key.size() < needed) Fail(swKeyTooShort);
  return key;
}

// The algorithm is reported without bit 3, and the key as 00 P2. For example, P1 C9 with P2 FF
// reports algorithm C1 and key 00 FF.
void ReportStart(EncryptionParameters& params, std::uint8_t p1, std::uint8_t p2) {
  *params.AlgorithmField() = static_cast<std::uint8_t>(p1 & ~0x08);
  params.KeyField()[0] = 0x00;
  params.KeyField()[1] = p2;
}

// Retail MAC (single-DES chaining, the full cipher on the last block, padding method 2);
// `start` null: zero IV, else the start value encrypted with single DES under K1.
std::array<std::uint8_t, 8> RetailMac(const std::uint8_t* key, int keyLength,
                                      const std::uint8_t* start, const Bytes& data) {
  DES des;
  des.MacStart(key, keyLength, start, true, start != nullptr);
  des.MacUpdate(data.data(), data.size());
  std::array<std::uint8_t, 8> mac;
  des.MacFinish(true, nullptr, mac.data());
  return mac;
}

// Triple-DES CBC with padding method 2.
Bytes EncryptCbc(const std::uint8_t* key, int keyLength, const std::uint8_t* iv,
                 const std::uint8_t* data, std::size_t length) {
  Bytes out(data, data + length);
  // The buffer is rounded up so there is always at least one padding byte. For example, 5 bytes
  // become 8, 16 become 24 and 0 become 8.
  out.resize((length / 8 + 1) * 8);
  DES des;
  des.EncryptPadded(key, keyLength, iv, out.data(), static_cast<int>(length),
                    static_cast<int>(out.size()), true);
  return out;
}

// Triple-DES CBC without touching the padding (the caller checks it).
void DecryptCbc(const std::uint8_t* key, int keyLength, const std::uint8_t* iv, Bytes& data) {
  DES des;
  // The final false leaves the padding in place for the caller's UnpadMethod2 check.
  des.DecryptPadded(key, keyLength, iv, data.data(), static_cast<int>(data.size()), false);
}

std::uint16_t StatusAt(const std::uint8_t* buffer, std::size_t length) {
  // The caller must guarantee length >= 2.
  return static_cast<std::uint16_t>(buffer[length - 2] << 8 | buffer[length - 1]);
}

void Emit(const Bytes& out, std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) {
  // The capacity is checked before anything is written, so a refused result leaves buffer and
  // length as they were.
  if (out.size() > capacity) Fail(swCommandTooLong);
  std::memcpy(buffer, out.data(), out.size());
  length = static_cast<std::uint16_t>(out.size());
}

}  // namespace

// ---- EMV ----

void EMVEncryptor::Start(EncryptionParameters& params, const std::uint8_t* command,
                         std::size_t commandLength, const std::uint8_t*, std::size_t) {
  // The local START is only CLA INS P1 P2, with no Lc and no data.
  if (commandLength != 4) Fail(swLcLeError);
  const std::uint8_t p1 = command[2], p2 = command[3];
  const Bytes key = LocalStartKey(params, p1, p2, 32);
  // The first 16 bytes are the encryption key and the next 16 are the MAC key.
  std::memcpy(encryptionKey_.data(), key.data(), 16);
  std::memcpy(macKey_.data(), key.data() + 16, 16);
  variant_ = static_cast<std::uint8_t>(p1 & ~0x08);
  // A new start resets the chain, so the first MAC input has no previous MAC in front of it.
  first_ = true;
  chainingMac_.fill(0);
  ReportStart(params, p1, p2);
}

void EMVEncryptor::EncryptCommand(std::uint8_t* buffer, std::uint16_t& length,
                                  std::uint16_t capacity) {
  const CommandApdu apdu = ParseCommandApdu(buffer, length);
  const bool extended = apdu.Extended != 0;
  // The Lc field of the MACed command: Lc + 8, or 8 for a command without data.
  const std::uint32_t lcMac = apdu.Lc + 8;
  // For example, a short command with Lc 248 gives 256 and is refused. An extended command may
  // grow to FFFF.
  if (lcMac > (extended ? 0xFFFFu : 0xFFu)) Fail(swCommandTooLong);
  Bytes lcField;
  // An extended Lc is written as three bytes, 00 hi lo. A short Lc is one byte.
  if (extended) lcField.push_back(0);
  if (extended) lcField.push_back(static_cast<std::uint8_t>(lcMac >> 8));
  lcField.push_back(static_cast<std::uint8_t>(lcMac));
  Bytes leField;
  if (apdu.HasLe()) {
    if (extended) leField.push_back(static_cast<std::uint8_t>(apdu.Le >> 8));
    leField.push_back(static_cast<std::uint8_t>(apdu.Le));
  }

  Bytes input;
  // From the second command on, the previous MAC is chained in front of the MAC input.
  if (!first_) Append(input, chainingMac_.data(), 8);
  Append(input, buffer, 4);
  Append(input, lcField.data(), lcField.size());
  // The MAC covers the header, the Lc that counts the MAC, and the plaintext data, even when the
  // data is then encrypted.
  Append(input, apdu.Data, apdu.Lc);
  const auto mac = RetailMac(macKey_.data(), 16, nullptr, input);

  Bytes data(apdu.Data, apdu.Data + apdu.Lc);
  // C1 leaves the data of the first command in the clear. Later data is encrypted, and Lc then
  // counts the ciphertext. For example, Lc 5 gives 8 cipher bytes and Lc 16, while the MAC was
  // taken with Lc 13.
  if (variant_ == 0xC1 && !first_) {
    data = EncryptCbc(encryptionKey_.data(), 16, nullptr, data.data(), data.size());
    const std::uint32_t lcSent = static_cast<std::uint32_t>(data.size()) + 8;
    if (lcSent > (extended ? 0xFFFFu : 0xFFu)) Fail(swCommandTooLong);
    lcField.back() = static_cast<std::uint8_t>(lcSent);
    // In the extended form lcField is 00 hi lo, so index 1 is the high byte.
    if (extended) lcField[1] = static_cast<std::uint8_t>(lcSent >> 8);
  }
  Bytes out(buffer, buffer + 4);
  Append(out, lcField.data(), lcField.size());
  Append(out, data.data(), data.size());
  Append(out, mac.data(), 8);
  Append(out, leField.data(), leField.size());
  Emit(out, buffer, length, capacity);
  // The chain advances only after Emit succeeded, so a refused command leaves the card and
  // terminal in step.
  chainingMac_ = mac;
  first_ = false;
}

bool EMVEncryptor::DecryptResponse(std::uint8_t* buffer, std::uint16_t& length) {
  // A bare status word passes unchanged and leaves the chain untouched.
  if (length == 2) return true;
  // At least 8 MAC bytes and 2 status bytes are needed. The MAC sits directly before SW1 SW2.
  if (length < 10) Fail(swBadDesResponse);
  const std::uint16_t sw = StatusAt(buffer, length);
  const std::uint8_t* received = buffer + length - 10;
  Bytes data(buffer, buffer + length - 10);
  std::size_t plain = data.size();
  bool bad = false;
  if (variant_ == 0xC1) {
    // A C1 response must carry a whole number of cipher blocks, at least one.
    if (data.empty() || data.size() % 8 != 0) Fail(swBadDesResponse);
    DecryptCbc(encryptionKey_.data(), 16, nullptr, data);
    const long unpadded = modes::UnpadMethod2<8>(data.data(), data.size());
    bad = unpadded < 0;
    if (!bad) plain = static_cast<std::size_t>(unpadded);
  }
  // The MAC runs over the whole plaintext even when the padding is bad.
  Bytes input(chainingMac_.begin(), chainingMac_.end());
  // The MAC input is the previous MAC followed by the plaintext. The status word is not covered.
  Append(input, data.data(), plain);
  const auto mac = RetailMac(macKey_.data(), 16, nullptr, input);
  const bool macOk = ConstantTimeEqual(mac.data(), received, 8);
  // On failure chainingMac_ keeps its old value.
  if (bad || !macOk) Fail(swBadDesResponse);
  chainingMac_ = mac;
  // A response without data has no data buffer: memcpy must never see its null pointer.
  if (plain != 0) std::memcpy(buffer, data.data(), plain);
  // plain is at most length - 10, so the data and status word always fit in the original buffer.
  buffer[plain] = static_cast<std::uint8_t>(sw >> 8);
  buffer[plain + 1] = static_cast<std::uint8_t>(sw);
  length = static_cast<std::uint16_t>(plain + 2);
  return true;
}

std::uint16_t EMVEncryptor::EndResponse(std::uint8_t* buffer) {
  // The END ENCRYPTION answer data is the last chaining MAC, 8 bytes.
  std::memcpy(buffer, chainingMac_.data(), 8);
  return 8;
}

// ---- eGK ----

void eGKEncryptor::Start(EncryptionParameters& params, const std::uint8_t* command,
                         std::size_t commandLength, const std::uint8_t*, std::size_t) {
  // eGK carries one 8-byte counter and eGK3 carries two.
  const std::size_t counters = separateCounters() ? 16 : 8;
  // For example, an eGK START is 13 bytes with Lc 08, and an eGK3 START is 21 bytes with Lc 10.
  if (commandLength != 5 + counters || command[4] != counters) Fail(swLcLeError);
  const std::uint8_t p1 = command[2], p2 = command[3];
  const Bytes key = LocalStartKey(params, p1, p2, 2 * keyLength_);
  std::memcpy(encryptionKey_.data(), key.data(), keyLength_);
  // The first keyLength_ bytes (16 or 24) are the encryption key and the next keyLength_ bytes are
  // the MAC key.
  std::memcpy(macKey_.data(), key.data() + keyLength_, keyLength_);
  if (separateCounters()) {
    // For eGK3 the first 8 data bytes seed the encryption counter and the next 8 seed the MAC
    // counter.
    std::memcpy(encryptionCounter_.data(), command + 5, 8);
    std::memcpy(macCounter_.data(), command + 13, 8);
  } else {
    // For eGK the only counter is the MAC counter, and encryptionCounter_ stays unused.
    std::memcpy(macCounter_.data(), command + 5, 8);
  }
  ReportStart(params, p1, p2);
}

std::array<std::uint8_t, 8> eGKEncryptor::Mac(const std::array<std::uint8_t, 8>& counter,
                                              const Bytes& data) {
  return RetailMac(macKey_.data(), static_cast<int>(keyLength_), counter.data(), data);
}

namespace {

std::array<std::uint8_t, 8> Incremented(std::array<std::uint8_t, 8> counter) {
  // This is a big-endian increment with carry. For example, ..00 FF becomes ..01 00, and all FF
  // wraps to all 00.
  for (std::size_t i = counter.size(); i-- > 0;)
    if (++counter[i] != 0) break;
  return counter;
}

// 87 L 01 cryptogram, L = cryptogram + 1 in one, 81 L or 82 L L form.
void AppendDo87(Bytes& out, const Bytes& cryptogram) {
  // L counts the 01 indicator plus the cryptogram. For example, 16 bytes give 87 11 01, 128 bytes
  // give 87 81 81 01, and 256 bytes give 87 82 01 01 01.
  const std::size_t l = cryptogram.size() + 1;
  out.push_back(0x87);
  if (l >= 256) {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(l >> 8));
  } else if (l >= 128) {
    out.push_back(0x81);
  }
  out.push_back(static_cast<std::uint8_t>(l));
  out.push_back(0x01);
  Append(out, cryptogram.data(), cryptogram.size());
}

}  // namespace

void eGKEncryptor::EncryptCommand(std::uint8_t* buffer, std::uint16_t& length,
                                  std::uint16_t capacity) {
  const CommandApdu apdu = ParseCommandApdu(buffer, length);
  const bool extended = apdu.Extended != 0;
  const int k = static_cast<int>(keyLength_);
  // Counters move on copies; they are kept only once the command is known to fit.
  auto encryptionCounter = encryptionCounter_;
  Bytes do87, do97;
  // Only a command with data gets a DO87.
  if (apdu.Lc != 0) {
    const std::uint8_t* iv = nullptr;
    // eGK3 advances its encryption counter and uses it as the CBC IV. eGK encrypts with a null IV.
    if (separateCounters()) {
      encryptionCounter = Incremented(encryptionCounter);
      iv = encryptionCounter.data();
    }
    AppendDo87(do87, EncryptCbc(encryptionKey_.data(), k, iv, apdu.Data, apdu.Lc));
  }
  if (apdu.HasLe()) {
    const auto high = static_cast<std::uint8_t>(apdu.Le >> 8),
               low = static_cast<std::uint8_t>(apdu.Le);
    // Le is one byte for a short command, two bytes for an extended command with data, and 00 hi
    // lo for an extended command without data.
    if (!extended) {
      do97 = {0x97, 0x01, low};
    } else if (!do87.empty()) {
      do97 = {0x97, 0x02, high, low};
    } else {
      do97 = {0x97, 0x03, 0x00, high, low};
    }
  }
  // The body is DO87 plus DO97 plus DO8E, where DO8E is 10 bytes (8E 08 and the MAC). For example,
  // a short command with Lc 5 and Le gives 11 + 3 + 10 = 24 bytes, for a total of 4 + 1 + 24 + 1 =
  // 30.
  const std::size_t bodyLength = do87.size() + do97.size() + 10;
  if (bodyLength > (extended ? 0xFFFFu : 0xFFu)) Fail(swCommandTooLong);
  const std::size_t total = 4 + (extended ? 3 : 1) + bodyLength + (extended ? 2 : 1);
  // Both limits are checked before the MAC counter is advanced.
  if (total > capacity) Fail(swCommandTooLong);

  const auto macCounter = Incremented(macCounter_);
  // The secure-messaging CLA, with bits 0x0C set, is both MACed and sent.
  const std::uint8_t cla = buffer[0] | 0x0C;
  Bytes input{cla, buffer[1], buffer[2], buffer[3]};
  // When objects follow, the header is padded to a full block with 80 00 00 00. A command without
  // objects MACs only its 4 header bytes.
  if (!do87.empty() || !do97.empty()) {
    input.insert(input.end(), {0x80, 0x00, 0x00, 0x00});
    Append(input, do87.data(), do87.size());
    Append(input, do97.data(), do97.size());
  }
  const auto mac = Mac(macCounter, input);

  Bytes out{cla, buffer[1], buffer[2], buffer[3]};
  if (extended) {
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(bodyLength >> 8));
  }
  out.push_back(static_cast<std::uint8_t>(bodyLength));
  Append(out, do87.data(), do87.size());
  Append(out, do97.data(), do97.size());
  out.push_back(0x8E);
  out.push_back(0x08);
  Append(out, mac.data(), 8);
  // The new Le asks for everything: 00, or 00 00 in the extended form.
  out.push_back(0);
  if (extended) out.push_back(0);
  Emit(out, buffer, length, capacity);
  // The counters are kept only after Emit, so a refused command leaves both counters as they were.
  macCounter_ = macCounter;
  encryptionCounter_ = encryptionCounter;
}

bool eGKEncryptor::DecryptResponse(std::uint8_t* buffer, std::uint16_t& length) {
  if (length < 2) Fail(swBadDesResponse);
  const std::uint16_t sw = StatusAt(buffer, length);
  if (length == 2) {
    // An error status alone returns false, which makes Encryptor::ProcessResponse end the
    // encryption.
    if (Success(sw)) Fail(swBadDesResponse);  // a protected answer carries objects
    return false;
  }
  // The shortest valid response is a 4-byte DO99, the 10-byte DO8E and SW1 SW2, which is 16 bytes.
  // DO8E must start 12 bytes before the end.
  if (length < 16 || buffer[length - 12] != 0x8E || buffer[length - 11] != 0x08) {
    Fail(swBadDesResponse);
  }
  const std::size_t objects = length - 12u;
  // The counter moves for every response that reaches this point, whether or not the MAC then
  // matches.
  macCounter_ = Incremented(macCounter_);
  // The MAC covers only the objects in front of DO8E.
  const auto mac = Mac(macCounter_, Bytes(buffer, buffer + objects));
  if (!ConstantTimeEqual(mac.data(), buffer + length - 10, 8)) Fail(swBadDesResponse);

  // Exactly one object: 99 02 SW, or DO87 with its length in any of the three forms.
  if (objects == 4 && buffer[0] == 0x99 && buffer[1] == 0x02) {
    // The protected status must equal the plain SW1 SW2.
    if (StatusAt(buffer, 4) != sw) Fail(swBadDesResponse);
    buffer[0] = static_cast<std::uint8_t>(sw >> 8);
    buffer[1] = static_cast<std::uint8_t>(sw);
    length = 2;
    return true;
  }
  if (objects < 3 || buffer[0] != 0x87) Fail(swBadDesResponse);
  // The length forms accepted are 00 to 7F, 81 xx and 82 xx xx. 80 and 83 or more are refused. For
  // example, 87 81 81 gives n = 1 and l = 129, and the value starts at 3.
  std::size_t at = 1, l = buffer[1];
  if (l == 0x81 || l == 0x82) {
    const std::size_t n = l - 0x80u;
    if (objects < 2 + n) Fail(swBadDesResponse);
    l = 0;
    for (std::size_t i = 0; i < n; ++i) l = l << 8 | buffer[2 + i];
    at += n;
  } else if (l >= 0x80) {
    Fail(swBadDesResponse);
  }
  ++at;  // the value starts here
  // The DO87 must end exactly where DO8E begins, and its value must start with the 01 indicator.
  if (l == 0 || at + l != objects || buffer[at] != 0x01) Fail(swBadDesResponse);
  Bytes cryptogram(buffer + at + 1, buffer + objects);
  if (cryptogram.empty() || cryptogram.size() % 8 != 0) Fail(swBadDesResponse);
  const std::uint8_t* iv = nullptr;
  if (separateCounters()) {
    // eGK3 also advances the encryption counter for each encrypted response, in place.
    encryptionCounter_ = Incremented(encryptionCounter_);
    iv = encryptionCounter_.data();
  }
  DecryptCbc(encryptionKey_.data(), static_cast<int>(keyLength_), iv, cryptogram);
  const long plain = modes::UnpadMethod2<8>(cryptogram.data(), cryptogram.size());
  if (plain < 0) Fail(swBadDesResponse);
  // plain is smaller than the cryptogram, which lies inside buffer, so the plaintext and SW fit.
  std::memcpy(buffer, cryptogram.data(), static_cast<std::size_t>(plain));
  buffer[plain] = static_cast<std::uint8_t>(sw >> 8);
  buffer[plain + 1] = static_cast<std::uint8_t>(sw);
  length = static_cast<std::uint16_t>(plain + 2);
  return true;
}

}  // namespace kx
