/*
 * Implements the card's session encryptors. A table gives each algorithm number its key length and
 * overheads, and CreateCardEncryptor picks a class from the number's high nibble with bit 3
 * cleared. Start checks the START ENCRYPTION command and its answer, selects the key, and seeds
 * the session state from RA (command data) and RB (answer). EncryptCommand then rebuilds a plain
 * APDU in the caller's buffer, and DecryptResponse checks and strips the matching frame. The state
 * that Start sets (CBC chain, EAX nonce, LFSR) is used by every later message, so Start comes
 * first and messages pass in the order exchanged.
 */
#include "cardlayer/CardEncryptors.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "cardlayer/AlgorithmFactory.h"
#include "cardlayer/EncryptionParameters.h"
#include "cardlayer/Encryptor.h"
#include "crypto/ConstantTime.h"
#include "crypto/Crc.h"
#include "protocol/Codes.h"
#include "protocol/Exceptions.h"

namespace kx {

namespace {

[[noreturn]] void Fail(std::uint16_t sw) { throw CommsException(sw); }

// In P1 of START this bit selects the active encryptor's reader value as key. In an algorithm
// number it is ignored, so kNoBit3 (0xF7) clears it before any lookup; for example, 0x2A looks up
// 0x22.
constexpr std::uint8_t kReaderValueBit = 0x08;
constexpr std::uint8_t kNoBit3 = static_cast<std::uint8_t>(~kReaderValueBit);

// Number 0x00 has key length 0 because SelectKey replaces it with 0x21 or 0x22, depending on the
// key's length.
constexpr CardAlgorithm kCardAlgorithms[] = {
    // number, key length, command overhead, response overhead
    {0x11, 8, 0, 0},    {0x12, 8, 4, 4},                                          // SG
    {0x00, 0, 8, 8},    {0x21, 8, 8, 8},    {0x22, 16, 8, 8},   {0x23, 8, 8, 8},  // DES
    {0x24, 16, 8, 8},   {0x25, 24, 8, 8},                                         //
    {0x31, 16, 16, 16}, {0x32, 24, 16, 16}, {0x33, 32, 16, 16},                   // AES
    {0x41, 16, 16, 16}, {0x42, 24, 16, 16}, {0x43, 32, 16, 16},                   // EAX
    {0x81, 16, 16, 16}, {0x82, 24, 16, 16}, {0x83, 32, 16, 16},                   // CMAC
};

bool Success(std::uint16_t sw) { return sw == 0x9000 || (sw >> 8) == 0x61; }

// Big-endian: bytes 12 34 56 78 give 0x12345678. Store32 is the inverse.
std::uint32_t Load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void Store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void Append(std::vector<std::uint8_t>& out, const std::uint8_t* bytes, std::size_t n) {
  out.insert(out.end(), bytes, bytes + n);
}

// The Lc field of a command: one byte, or 00 H L in the extended form.
void AppendLcField(std::vector<std::uint8_t>& out, std::uint32_t lc, bool extended) {
  // Example: Lc 300 in extended form gives 00 01 2C. In short form only the low byte is written,
  // so the value must already fit one byte.
  if (extended) {
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(lc >> 8));
  }
  out.push_back(static_cast<std::uint8_t>(lc));
}

// The Le field: one byte, or two in the extended form.
void AppendLeField(std::vector<std::uint8_t>& out, std::uint32_t le, bool extended) {
  // Example: extended Le 0x0123 gives 01 23, with no leading 00, because the Lc field written
  // before it already carried one.
  if (extended) out.push_back(static_cast<std::uint8_t>(le >> 8));
  out.push_back(static_cast<std::uint8_t>(le));
}

// Writes the built command back into the caller's buffer.
void Emit(const std::vector<std::uint8_t>& out, std::uint8_t* buffer, std::uint16_t& length,
          std::uint16_t capacity) {
  // The capacity check comes before the copy, so on failure the caller's buffer still holds the
  // original command.
  if (out.size() > capacity) Fail(swCommandTooLong);
  std::memcpy(buffer, out.data(), out.size());
  length = static_cast<std::uint16_t>(out.size());
}

// The chaining value of the CBC frames and the first EAX nonce: RA and RB interleaved.
template <std::size_t B>
std::array<std::uint8_t, B> InitialChain(const std::uint8_t* ra, const std::uint8_t* rb) {
  // Example for DES: RA 01 02 03 04 and RB 05 06 07 08 give 01 02 05 06 07 08 03 04. The 16-byte
  // form splits 8-byte RA and RB the same way.
  std::array<std::uint8_t, B> chain{};
  if constexpr (B == 8) {  // RA0 RA1 RB0 RB1 RB2 RB3 RA2 RA3
    chain = {ra[0], ra[1], rb[0], rb[1], rb[2], rb[3], ra[2], ra[3]};
  } else {  // RA0-3 RB0-3 RB4-7 RA4-7
    std::memcpy(chain.data(), ra, 4);
    std::memcpy(chain.data() + 4, rb, 8);
    std::memcpy(chain.data() + 12, ra + 4, 4);
  }
  return chain;
}

}  // namespace

// The caller must clear bit 3 first. Null means the number is not in the table.
const CardAlgorithm* FindCardAlgorithm(std::uint8_t number) {
  for (const auto& row : kCardAlgorithms) {
    if (row.number == number) return &row;
  }
  return nullptr;
}

// Bit 3 is cleared only for the lookup and the dispatch; the constructor gets the full number. An
// unknown number returns null, so the default branch is reached only by the 0x8x CMAC rows.
std::unique_ptr<EncryptionAlgorithm> CreateCardEncryptor(std::uint8_t number) {
  const std::uint8_t cleared = number & kNoBit3;
  if (FindCardAlgorithm(cleared) == nullptr) return nullptr;
  switch (cleared >> 4) {
    case 0x1:
      return std::make_unique<SG_LFSR_Encryptor>(number);
    case 0x0:
    case 0x2:
      return std::make_unique<DesEncryptor>(number);
    case 0x3:
      return std::make_unique<AesEncryptor>(number);
    case 0x4:
      return std::make_unique<EAXEncryptor>(number);
    default:
      return std::make_unique<OMACEncryptor>(number);
  }
}

// ---- Shared by DES, AES, EAX and OMAC ----

std::uint32_t KeyedCardEncryptor::CommandOverhead(std::uint32_t, std::int32_t) const {
  // Before Start, agreed_ is 0 and the constructor's number is used. DES number 0 then finds the
  // 0x00 row, whose 8-byte overheads match those of 0x21 and 0x22. Both arguments are ignored.
  const CardAlgorithm* row = FindCardAlgorithm(agreed_ != 0 ? agreed_ : algorithm & kNoBit3);
  return row != nullptr ? row->commandOverhead : 0;
}

std::uint32_t KeyedCardEncryptor::ResponseOverhead(std::int32_t) const {
  const CardAlgorithm* row = FindCardAlgorithm(agreed_ != 0 ? agreed_ : algorithm & kNoBit3);
  return row != nullptr ? row->responseOverhead : 0;
}

// The checks run in order: command shape, key, answer length, then algorithm. The algorithm and
// key fields in params are written only after all of them pass, so a failed START leaves those
// fields unchanged.
KeyedCardEncryptor::StartInput KeyedCardEncryptor::SelectKey(
    EncryptionParameters& params, const std::uint8_t* command, std::size_t commandLength,
    const std::uint8_t* response, std::size_t responseLength, std::size_t raLength,
    std::size_t rbLength, std::uint8_t family) {
  const bool isOmac = family == 0x8;
  const CommandApdu apdu = ParseCommandApdu(command, commandLength);
  const std::uint8_t p1 = command[2], p2 = command[3];
  const bool caseFour = !apdu.Extended && apdu.Case == 4;
  // Only a short case 4 command (data and Le) is accepted, except that CMAC with a numbered key
  // (P1 below 0x70) also takes a bare five-byte command.
  if (!caseFour && !(isOmac && p1 < 0x70 && commandLength == 5)) Fail(swLcLeError);
  const bool listed = p1 >= 0x70;  // key from the key list; data byte 0 names the algorithm
  const std::size_t raOffset = listed ? 1 : 0;
  // Example: AES with a listed key needs Lc of at least 1 + 8 = 9.
  if (apdu.Lc < raOffset + raLength) Fail(swLcLeError);

  StartInput in;
  std::uint8_t keyField[2] = {0x00, p2};
  if (!listed) {
    // Bit 3 of P1 takes the active encryptor's reader value, which must be present. Otherwise P2
    // numbers a key in params.
    if (p1 & kReaderValueBit) {
      const Encryptor* encryptor = params.activeEncryptor();
      if (encryptor == nullptr || !encryptor->readerValuePresent()) Fail(swKeyNotLoaded);
      in.key = encryptor->readerValue().data();
      in.keyLength = Encryptor::kReaderValueSize;
    } else {
      std::uint32_t length = 0;
      in.key = params.GetKey(p2, length);
      in.keyLength = length;
    }
  } else {
    // A listed key is looked up by the 16-bit id P1 P2; a missing record is caught by the key
    // check below. Only non-CMAC families store P1 in the key field.
    const auto* record = params.FindKey(static_cast<std::uint16_t>(p1 << 8 | p2));
    if (record != nullptr) {
      in.key = record->bytes.data();
      in.keyLength = record->bytes.size();
    }
    if (!isOmac) keyField[0] = p1;
  }
  if (in.key == nullptr || in.keyLength == 0) Fail(swKeyNotLoaded);

  // The answer: the algorithm byte and RB (DES also takes RB alone).
  const bool withNumber = responseLength == rbLength + 3;
  // The answer is the algorithm byte, RB and the status, for example 4 + 3 = 7 bytes for DES. Only
  // DES also accepts 6 bytes, without the algorithm byte.
  if (!withNumber && !(family == 0x2 && responseLength == rbLength + 2)) Fail(swCardError);
  std::uint8_t number = algorithm & kNoBit3;
  // An 8-byte key gives 0x21. A 16- or 24-byte key gives 0x22, which then uses 16 bytes.
  if (family == 0x2 && number == 0) number = in.keyLength < 16 ? 0x21 : 0x22;
  // With bit 3 cleared, the number named in data byte 0 must equal this encryptor's number. A
  // value of 0 accepts any number.
  const std::uint8_t requested = listed ? static_cast<std::uint8_t>(apdu.Data[0] & kNoBit3) : 0;
  if (requested != 0 && requested != number) Fail(swCardError);
  const CardAlgorithm* row = FindCardAlgorithm(number);
  if (row == nullptr || (number >> 4) != family) Fail(swCardError);
  if (in.keyLength < row->keyLength) Fail(swKeyTooShort);
  // A longer key is cut to the algorithm's length; for example, a 32-byte key under 0x31 is passed
  // on as 16 bytes.
  in.keyLength = row->keyLength;
  // RA stays null when the command has no data. RB skips the algorithm byte when the answer has
  // one.
  in.ra = apdu.Data != nullptr ? apdu.Data + raOffset : nullptr;
  in.rb = response + (withNumber ? 1 : 0);
  // From here on, CommandOverhead, ResponseOverhead and FirstFormat follow this number.
  agreed_ = number;

  *params.AlgorithmField() = number;
  std::memcpy(params.KeyField(), keyField, 2);
  return in;
}

std::uint32_t KeyedCardEncryptor::ExpectedLe(std::int32_t le, std::uint32_t overhead,
                                             bool extended) {
  // No Le asks for just the overhead, for example 8 for DES. Le 0 already asks for the maximum.
  // Otherwise Le 100 with overhead 16 gives 116, and a sum past 255 (short) or 65535 (extended)
  // falls back to 0.
  if (le < 0) return overhead;
  if (le == 0) return 0;
  const std::uint32_t value = static_cast<std::uint32_t>(le) + overhead;
  return value > (extended ? 0xFFFFu : 0xFFu) ? 0 : value;
}

CommandApdu KeyedCardEncryptor::Normalise(std::uint8_t* buffer, std::uint16_t& length,
                                          std::uint16_t capacity, std::uint32_t limit) {
  CommandApdu apdu = ParseCommandApdu(buffer, length);
  // limit keeps Lc plus the overhead within one byte: 247 for DES, and 239 for AES, EAX and CMAC.
  // For example, AES with Lc 240 is converted. The command is parsed again because conversion
  // moves the data and Le.
  if (!apdu.Extended && (apdu.Lc > limit || apdu.Le > static_cast<std::int32_t>(limit))) {
    length = static_cast<std::uint16_t>(ConvertToExtended(buffer, length, capacity));
    apdu = ParseCommandApdu(buffer, length);
  }
  return apdu;
}

bool KeyedCardEncryptor::NeedsCheck(const std::uint8_t* buffer, std::uint16_t length,
                                    std::uint16_t minimum) {
  if (length < 2) Fail(swCardError);
  if (length == 2) {
    // An encrypted answer carries data; a bare error status passes.
    if (Success(static_cast<std::uint16_t>(buffer[0] << 8 | buffer[1]))) Fail(swCardError);
    return false;
  }
  // minimum is the status plus the smallest frame: kBlock + 2 for CBC, and 18 for EAX and CMAC.
  if (length < minimum) Fail(swCardError);
  return true;
}

// ---- DES and AES ----

template <class Cipher>
bool CbcCardEncryptor<Cipher>::FirstFormat() const {
  // Only DES 0x21 and 0x22 use the first frame, without CRC. DES 0x23 to 0x25 and all AES use the
  // CRC frame. agreed_ must already be set by Start.
  return kBlock == 8 && agreed_ < 0x23;
}

template <class Cipher>
std::uint16_t CbcCardEncryptor<Cipher>::BadResponse() const {
  return kBlock == 8 ? swBadDesResponse : swBadAesResponse;
}

template <class Cipher>
void CbcCardEncryptor<Cipher>::Start(EncryptionParameters& params, const std::uint8_t* command,
                                     std::size_t commandLength, const std::uint8_t* response,
                                     std::size_t responseLength) {
  // RA and RB are half a block each: 4 bytes for DES, 8 for AES.
  const std::size_t randomLength = kBlock / 2;
  const StartInput in = SelectKey(params, command, commandLength, response, responseLength,
                                  randomLength, randomLength, kBlock == 8 ? 0x2 : 0x3);
  if constexpr (kBlock == 8) {
    cipher_.SetKey(in.key, static_cast<int>(in.keyLength));
  } else {
    // The AES key length is passed divided by four: 16, 24 or 32 bytes give 4, 6 or 8.
    cipher_.SetKey(in.key, static_cast<int>(in.keyLength / 4));
  }
  chain_ = InitialChain<kBlock>(in.ra, in.rb);
}

template <class Cipher>
void CbcCardEncryptor<Cipher>::EncryptCommand(std::uint8_t* buffer, std::uint16_t& length,
                                              std::uint16_t capacity) {
  const CommandApdu apdu = Normalise(buffer, length, capacity, 255 - kBlock);
  const bool ext = apdu.Extended != 0;
  std::vector<std::uint8_t> plain, out;
  plain.reserve(apdu.Lc + kBlock);
  Append(out, buffer, 4);

  if (FirstFormat()) {
    // The first frame has a one-byte Lc, so an extended command is refused.
    if (ext) Fail(swCommandTooLong);
    // CLA INS P1 P2 Lc data [Le] 00 00 [00]: a case 1 or 2 command gets Lc 0.
    Append(plain, buffer, 4);
    plain.push_back(static_cast<std::uint8_t>(apdu.Lc));
    if (apdu.Lc != 0) Append(plain, apdu.Data, apdu.Lc);
    if (apdu.HasLe()) plain.push_back(static_cast<std::uint8_t>(apdu.Le));
    // Two zeros after an Le, three without, so the plain text is always Lc + 8 bytes. For example,
    // Lc 3 with Le gives 4 + 1 + 3 + 1 + 2 = 11.
    plain.insert(plain.end(), apdu.HasLe() ? 2 : 3, 0);
  } else {
    if (ext && apdu.Lc > 9968) Fail(swCommandTooLong);
    std::vector<std::uint8_t> lePart;
    // lePart is a presence flag followed by Le in one or two bytes. Without Le, every byte is
    // zero.
    lePart.push_back(apdu.HasLe() ? 1 : 0);
    if (ext) lePart.push_back(apdu.HasLe() ? static_cast<std::uint8_t>(apdu.Le >> 8) : 0);
    lePart.push_back(apdu.HasLe() ? static_cast<std::uint8_t>(apdu.Le) : 0);
    // The CRC covers the header, the original Lc field (1 byte, or 00 H L when extended, and only
    // when there is data), the data and lePart.
    std::uint32_t crc = Crc32(buffer, 4);
    if (apdu.Lc != 0) {
      crc = Crc32(buffer + 4, ext ? 3 : 1, crc);
      crc = Crc32(apdu.Data, apdu.Lc, crc);
      Append(plain, apdu.Data, apdu.Lc);
    }
    crc = Crc32(lePart.data(), lePart.size(), crc);
    Append(plain, lePart.data(), lePart.size());
    // Padding makes the plain text exactly Lc + kBlock. Example: AES, Lc 10 and short Le 0x20 give
    // 10 data, 2 lePart, 10 zero and 4 CRC bytes, 26 in all.
    plain.insert(plain.end(), kBlock - 4 - lePart.size(), 0);
    plain.resize(plain.size() + 4);
    Store32(plain.data() + plain.size() - 4, crc);
  }
  // Encrypted in place, chained from chain_. The length is unchanged and never under one block, as
  // ciphertext stealing needs.
  cipher_.EncryptCts(nullptr, 0, chain_.data(), plain.data(), plain.size());
  AppendLcField(out, apdu.Lc + kBlock, ext);
  Append(out, plain.data(), plain.size());
  if (FirstFormat()) {
    // The first frame forwards the original Le. The CRC frame asks for Le plus the block overhead.
    if (apdu.HasLe()) out.push_back(static_cast<std::uint8_t>(apdu.Le));
  } else {
    AppendLeField(out, ExpectedLe(apdu.Le, kBlock, ext), ext);
  }
  Emit(out, buffer, length, capacity);
}

template <class Cipher>
bool CbcCardEncryptor<Cipher>::DecryptResponse(std::uint8_t* buffer, std::uint16_t& length) {
  if (!NeedsCheck(buffer, length, kBlock + 2)) return true;
  const std::size_t n = length - 2u;
  const std::uint8_t sw[2] = {buffer[n], buffer[n + 1]};
  cipher_.DecryptCts(nullptr, 0, chain_.data(), buffer, n);
  // The block after the data: the SW copy, zeros and (CRC format) the CRC-32 of data and SW.
  std::uint8_t expected[kBlock] = {};
  expected[0] = sw[0];
  expected[1] = sw[1];
  // The CRC covers the data and the decrypted status copy, which together are the first n - kBlock
  // + 2 bytes.
  if (!FirstFormat()) Store32(expected + kBlock - 4, Crc32(buffer, n - kBlock + 2));
  // Comparing the whole last block also checks the encrypted status against the clear one, and
  // checks the zero padding.
  if (!ConstantTimeEqual(buffer + n - kBlock, expected, kBlock)) Fail(BadResponse());
  // Example: a DES answer with 5 data bytes has length 15 and n 13. It comes out as the 5 data
  // bytes plus the status, length 7.
  const std::size_t data = n - kBlock;
  buffer[data] = sw[0];
  buffer[data + 1] = sw[1];
  length = static_cast<std::uint16_t>(data + 2);
  return true;
}

// The member templates are defined in this file, so the two ciphers behind DesEncryptor and
// AesEncryptor are instantiated here.
template class CbcCardEncryptor<DES>;
template class CbcCardEncryptor<Rijndael>;

// ---- CMAC ----

void OMACEncryptor::Start(EncryptionParameters& params, const std::uint8_t* command,
                          std::size_t commandLength, const std::uint8_t* response,
                          std::size_t responseLength) {
  // With RA and RB lengths of 0, the command needs no data and the answer is just the algorithm
  // byte and the status, 3 bytes.
  const StartInput in =
      SelectKey(params, command, commandLength, response, responseLength, 0, 0, 0x8);
  omac_.Init(in.key, static_cast<int>(in.keyLength / 4));
}

namespace {

// The tag after the data and Le' after it; over T=0 Le' replaces the tag's last bytes instead.
void AppendTagAndLe(std::vector<std::uint8_t>& out, const std::uint8_t tag[16],
                    const std::vector<std::uint8_t>& leField, bool t1) {
  Append(out, tag, 16);
  if (t1) {
    Append(out, leField.data(), leField.size());
  } else {
    // The command then keeps Lc + 16 bytes after Lc. In short form, Le' overwrites the tag's last
    // byte.
    std::memcpy(out.data() + out.size() - leField.size(), leField.data(), leField.size());
  }
}

}  // namespace

void OMACEncryptor::EncryptCommand(std::uint8_t* buffer, std::uint16_t& length,
                                   std::uint16_t capacity) {
  const CommandApdu apdu = Normalise(buffer, length, capacity, 239);
  const bool ext = apdu.Extended != 0;
  // Keeps Lc + 16 within the 16-bit extended Lc.
  if (apdu.Lc > 0xFFFF - 16u) Fail(swCommandTooLong);
  std::vector<std::uint8_t> out, leField;
  Append(out, buffer, 4);
  AppendLcField(out, apdu.Lc + 16, ext);
  if (apdu.Lc != 0) Append(out, apdu.Data, apdu.Lc);
  AppendLeField(leField, ExpectedLe(apdu.Le, 16, ext), ext);
  std::uint8_t tag[16];
  // The tag covers the header, the new Lc field, the clear data, and then the Le' field, whether
  // or not Le' is sent after the tag.
  omac_.Reset(out.data(), out.size());
  omac_.Update(leField.data(), leField.size());
  omac_.Finish(tag);
  AppendTagAndLe(out, tag, leField, protocolIsT1 != 0);
  Emit(out, buffer, length, capacity);
}

bool OMACEncryptor::DecryptResponse(std::uint8_t* buffer, std::uint16_t& length) {
  if (!NeedsCheck(buffer, length, 18)) return true;
  // Layout: data, 16-byte tag, status. For example, length 21 leaves 3 data bytes.
  const std::size_t data = length - 18u;
  std::uint8_t* sw = buffer + length - 2;
  std::uint8_t tag[16];
  omac_.Reset(buffer, data);
  omac_.Update(sw, 2);
  omac_.Finish(tag);
  // The tag is replaced by the status, and the length cut, only after it matches the tag computed
  // over the data and clear status.
  if (!ConstantTimeEqual(tag, buffer + data, 16)) Fail(swBadAesResponse);
  buffer[data] = sw[0];
  buffer[data + 1] = sw[1];
  length = static_cast<std::uint16_t>(data + 2);
  return true;
}

// ---- EAX ----

void EAXEncryptor::Start(EncryptionParameters& params, const std::uint8_t* command,
                         std::size_t commandLength, const std::uint8_t* response,
                         std::size_t responseLength) {
  const StartInput in =
      SelectKey(params, command, commandLength, response, responseLength, 8, 8, 0x4);
  eax_.Init(in.key, static_cast<int>(in.keyLength / 4));
  // Built from 8-byte RA and RB. Later nonces come from tags.
  const auto nonce = InitialChain<16>(in.ra, in.rb);
  eax_.Start(nonce.data(), nonce.size());
}

void EAXEncryptor::EncryptCommand(std::uint8_t* buffer, std::uint16_t& length,
                                  std::uint16_t capacity) {
  const CommandApdu apdu = Normalise(buffer, length, capacity, 239);
  const bool ext = apdu.Extended != 0;
  if (apdu.Lc > 0xFFFF - 16u) Fail(swCommandTooLong);
  std::vector<std::uint8_t> out, leField;
  Append(out, buffer, 4);
  AppendLcField(out, apdu.Lc + 16, ext);
  AppendLeField(leField, ExpectedLe(apdu.Le, 16, ext), ext);
  // The header, Lc' and Le' are authenticated but sent in clear. Only the data is encrypted, in
  // place after being appended.
  eax_.AddHeader(out.data(), out.size());
  eax_.AddHeader(leField.data(), leField.size());
  const std::size_t dataAt = out.size();
  if (apdu.Lc != 0) Append(out, apdu.Data, apdu.Lc);
  eax_.Encrypt(out.data() + dataAt, apdu.Lc);
  std::uint8_t tag[16];
  eax_.Finish(tag);
  eax_.Start(tag, 16);  // the tag is the nonce of the next message
  AppendTagAndLe(out, tag, leField, protocolIsT1 != 0);
  Emit(out, buffer, length, capacity);
}

bool EAXEncryptor::DecryptResponse(std::uint8_t* buffer, std::uint16_t& length) {
  if (!NeedsCheck(buffer, length, 18)) return true;
  const std::size_t data = length - 18u;
  std::uint8_t* sw = buffer + length - 2;
  // Decryption and the next nonce both happen before the tag comparison, so the nonce advances
  // whether or not the check passes. The clear status is authenticated as header.
  eax_.Decrypt(buffer, data);
  eax_.AddHeader(sw, 2);
  std::uint8_t tag[16];
  eax_.Finish(tag);
  eax_.Start(tag, 16);  // the computed tag is the next nonce
  if (!ConstantTimeEqual(tag, buffer + data, 16)) Fail(swBadAesResponse);
  buffer[data] = sw[0];
  buffer[data + 1] = sw[1];
  length = static_cast<std::uint16_t>(data + 2);
  return true;
}

// ---- Shrinking generator ----

std::uint32_t SG_LFSR_Encryptor::CommandOverhead(std::uint32_t, std::int32_t) const {
  // Only 0x12, or 0x1A with bit 3, adds overhead: two random bytes and a CRC-16.
  return WithCrc() ? 4 : 0;
}

std::uint32_t SG_LFSR_Encryptor::ResponseOverhead(std::int32_t) const { return WithCrc() ? 4 : 0; }

void SG_LFSR_Encryptor::Start(EncryptionParameters& params, const std::uint8_t* command,
                              std::size_t commandLength, const std::uint8_t* response,
                              std::size_t responseLength) {
  // START must be the header, Lc 4, four RA bytes and Le, 10 bytes in all. The answer must be four
  // RB bytes and the status.
  if (commandLength != 10 || command[4] != 4) Fail(swLcLeError);
  if (responseLength != 6) Fail(swCardError);
  std::uint32_t keyLength = 0;
  // P2 numbers the key. Only its first 8 bytes are used, as two big-endian words.
  const std::uint8_t* key = params.GetKey(command[3], keyLength);
  if (key == nullptr || keyLength == 0) Fail(swKeyNotLoaded);
  if (keyLength < 8) Fail(swKeyTooShort);
  const std::uint32_t polynomialA = Load32(params.PolynomialAField());
  const std::uint32_t polynomialB = Load32(params.PolynomialBField());
  // A polynomial field reading 0xFFFFFFFF counts as not loaded.
  if (polynomialA == 0xFFFFFFFF || polynomialB == 0xFFFFFFFF) Fail(swPolyNotLoaded);
  const std::uint8_t* ra = command + 5;
  const std::uint8_t* rb = response;
  std::uint32_t a = Load32(key), b = Load32(key + 4);
  // Example: RA 01 02 03 04 and RB 05 06 07 08 XOR a with 0x01020506 and b with 0x07080304.
  a ^= static_cast<std::uint32_t>(ra[0] << 8 | ra[1]) << 16;
  b ^= static_cast<std::uint32_t>(ra[2] << 8 | ra[3]);
  a ^= static_cast<std::uint32_t>(rb[0] << 8 | rb[1]);
  b ^= static_cast<std::uint32_t>(rb[2] << 8 | rb[3]) << 16;
  lfsr_.SetPolynomials(polynomialA, polynomialB);
  lfsr_.SetState(a, b);
  // The pointer refers into params, which must outlive this encryptor's use of it in
  // EncryptCommand.
  random_ = &params.Random();
}

void SG_LFSR_Encryptor::EncryptCommand(std::uint8_t* buffer, std::uint16_t& length,
                                       std::uint16_t capacity) {
  // A zero fifth byte in a command longer than 6 bytes marks the extended form, which is refused.
  if (length > 6 && buffer[4] == 0) Fail(swFunctionNotSupported);
  const CommandApdu apdu = ParseCommandApdu(buffer, length);
  if (!WithCrc()) {
    // Without CRC, only the data bytes are XORed in place. The header, Lc, Le and length stay as
    // they are.
    lfsr_.Crypt(buffer + 5, apdu.Lc);
    return;
  }
  const std::uint32_t lc = apdu.Lc;
  // At most 251, so Lc + 4 fits one byte.
  if (lc > 251) Fail(swCommandTooLong);
  const bool hasLe = apdu.HasLe();
  // Le is saved first because the random bytes overwrite its position.
  const auto le = static_cast<std::uint8_t>(apdu.Le);
  const std::size_t total = 5 + lc + 4 + (hasLe ? 1 : 0);
  if (total > capacity) Fail(swCommandTooLong);
  // data, two random bytes, then the CRC-16 of the command with Lc counting the random bytes
  random_->Fill(buffer + 5 + lc, 2);
  // Lc counts the random bytes while the CRC is taken, then is raised to count the CRC too.
  buffer[4] = static_cast<std::uint8_t>(lc + 2);
  std::uint16_t crc = Crc16(buffer, 5 + lc + 2);
  if (hasLe) crc = Crc16(&le, 1, crc);
  buffer[7 + lc] = static_cast<std::uint8_t>(crc >> 8);
  buffer[8 + lc] = static_cast<std::uint8_t>(crc);
  buffer[4] = static_cast<std::uint8_t>(lc + 4);
  // Example: Lc 3 with Le gives 13 bytes, with random bytes at 8 and 9, the CRC at 10 and 11, and
  // Le at 12.
  if (hasLe) buffer[9 + lc] = le;
  // The data, random bytes and CRC are encrypted; Le stays clear.
  lfsr_.Crypt(buffer + 5, lc + 4);
  length = static_cast<std::uint16_t>(total);
}

bool SG_LFSR_Encryptor::DecryptResponse(std::uint8_t* buffer, std::uint16_t& length) {
  if (length < 2) Fail(swCardError);
  const std::size_t n = length - 2u;
  // Everything but the status is decrypted, continuing the keystream shared with the commands.
  lfsr_.Crypt(buffer, n);
  if (!WithCrc()) return true;
  if (length < 6) Fail(swBadResponseCRC);
  const std::size_t data = n - 4;
  // The CRC covers the data, the random bytes and the clear status. For example, length 9 has 3
  // data bytes, random bytes at 3 and 4, and the CRC at 5 and 6.
  std::uint16_t crc = Crc16(buffer, data + 2);
  crc = Crc16(buffer + n, 2, crc);
  const std::uint8_t expected[2] = {static_cast<std::uint8_t>(crc >> 8),
                                    static_cast<std::uint8_t>(crc)};
  if (!ConstantTimeEqual(buffer + data + 2, expected, 2)) Fail(swBadResponseCRC);
  // The status moves over the random bytes, dropping the 4-byte trailer.
  buffer[data] = buffer[n];
  buffer[data + 1] = buffer[n + 1];
  length = static_cast<std::uint16_t>(data + 2);
  return true;
}

}  // namespace kx
