/*
 * Emulates the card side of the card family's command encryption so host encryption can be
 * round-trip tested. Before a session, Respond routes to Start, which accepts only START
 * ENCRYPTION and derives the session state from the key, the host's random RA and the scripted rb.
 * After that, every command is decrypted and checked by the algorithm family in the high nibble:
 * LFSR stream for 1, CBC with ciphertext stealing for 2 and 3, EAX for 4, and CMAC otherwise. The
 * recovered plain command is recorded, and the answer is built from nextData and nextSw. chain_
 * and the LFSR carry over from each message to the next, so commands and answers must be processed
 * in the order they travel. A failed check records only its first reason and processing goes on.
 */
#include "support/EncryptingCard.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/OpenSslOracle.h"

namespace kx::test {

namespace {

// a is taken by value, so callers get a new vector and their argument stays as it was.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Out-of-range requests give an empty vector instead of throwing. A short frame then fails the
// equality checks that follow. The check is written to avoid overflow in at + n.
Bytes Sub(const Bytes& b, std::size_t at, std::size_t n) {
  if (at > b.size() || n > b.size() - at) return {};
  return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

// Big-endian: 0x6110 gives 61 10.
Bytes Status(std::uint16_t sw) {
  return {static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)};
}

Bytes Be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// The result has a's length; bytes of a past the end of b stay unchanged.
Bytes Xor(Bytes a, const Bytes& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] ^= b[i];
  return a;
}

// The parts of an encrypted command: header, the new Lc, the bytes it counts, and what follows.
struct Frame {
  bool ok = false;
  bool extended = false;
  std::uint32_t lc = 0;
  Bytes body;
  Bytes trailer;  // the Le field, if any
};

// Byte 4 set to zero with at least 7 bytes means an extended Lc in bytes 5–6; otherwise byte 4 is
// the Lc. The frame is ok only when the whole body is present and at most 1 (short) or 2
// (extended) Le bytes follow. Example: 84 2A 00 00 03 a b c 00 gives Lc 3, body a b c, trailer 00.
Frame Split(const Bytes& c) {
  Frame f;
  if (c.size() < 5) return f;
  std::size_t at = 5;
  if (c[4] == 0 && c.size() >= 7) {
    f.extended = true;
    f.lc = static_cast<std::uint32_t>(c[5] << 8 | c[6]);
    at = 7;
  } else {
    f.lc = c[4];
  }
  if (c.size() < at + f.lc) return f;
  f.body = Sub(c, at, f.lc);
  f.trailer = Sub(c, at + f.lc, c.size() - at - f.lc);
  f.ok = f.trailer.size() <= (f.extended ? 2u : 1u);
  return f;
}

// The command the host encrypted: header, Lc field and data when there are data, Le field.
Bytes Rebuild(const Bytes& header, const Bytes& data, bool extended, bool hasLe, std::uint32_t le) {
  // With data, the Lc is one byte, or 00 plus two bytes when extended. Without data, an extended
  // Le still needs its leading 00. Example: extended, no data, Le 0x0100 gives header 00 01 00.
  Bytes out = Sub(header, 0, 4);
  if (!data.empty()) {
    if (extended) {
      out.push_back(0);
      out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    }
    out.push_back(static_cast<std::uint8_t>(data.size()));
    out = Cat(out, data);
  } else if (extended && hasLe) {
    out.push_back(0);
  }
  if (hasLe) {
    if (extended) out.push_back(static_cast<std::uint8_t>(le >> 8));
    out.push_back(static_cast<std::uint8_t>(le));
  }
  return out;
}

}  // namespace

// Processes each byte low bit first. The crc argument lets a checksum continue across several
// pieces.
std::uint16_t OracleCrc16(const Bytes& data, std::uint16_t crc) {
  for (std::uint8_t byte : data) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i)
      crc = static_cast<std::uint16_t>((crc >> 1) ^ ((crc & 1) ? 0xCA00 : 0));
  }
  return crc;
}

std::uint32_t OracleCrc32(const Bytes& data, std::uint32_t crc) {
  for (std::uint8_t byte : data) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1) ? 0xA3000000u : 0);
  }
  return crc;
}

EncryptingCard::EncryptingCard(std::uint8_t algorithm, Bytes key)
    : algorithm_(algorithm), key_(std::move(key)) {}

// Family 2 uses the 8-byte DES block; every other family uses 16.
std::size_t EncryptingCard::Block() const { return (algorithm_ >> 4) == 2 ? 8 : 16; }

// Anything outside the DES numbers is AES sized by the key: 16 bytes gives AES-128-ECB.
std::string EncryptingCard::EcbName() const {
  switch (algorithm_) {
    case 0x21:
    case 0x23:
      return "DES-ECB";
    case 0x22:
    case 0x24:
      return "DES-EDE-ECB";
    case 0x25:
      return "DES-EDE3-ECB";
    default:
      return "AES-" + std::to_string(key_.size() * 8) + "-ECB";
  }
}

Bytes EncryptingCard::EncryptBlock(const Bytes& block) const {
  // ECB takes no IV, so an empty one is passed.
  return EvpCrypt(EcbName(), true, key_, {}, block);
}

Bytes EncryptingCard::DecryptBlock(const Bytes& block) const {
  return EvpCrypt(EcbName(), false, key_, {}, block);
}

// CBC-CS1: the last partial block is padded with the ciphertext it follows; the output keeps
// the partial ciphertext block before the last full one.
Bytes EncryptingCard::CtsEncrypt(const Bytes& plain) {
  // Example with b=8 and 13 plain bytes: C1 = E(P1^chain). The 5-byte tail is zero-padded, XORed
  // with C1 and encrypted to C2. The output keeps C1's first 5 bytes and then C2, 13 bytes in all.
  // chain_ ends at C2 for the next message.
  const std::size_t b = Block(), full = plain.size() / b, tail = plain.size() % b;
  Bytes out;
  for (std::size_t i = 0; i < full; ++i) {
    chain_ = EncryptBlock(Xor(Sub(plain, i * b, b), chain_));
    out = Cat(out, chain_);
  }
  if (tail != 0) {
    Bytes x = Sub(plain, full * b, tail);
    x.resize(b, 0);
    chain_ = EncryptBlock(Xor(x, chain_));
    out.resize(out.size() - (b - tail));
    out = Cat(out, chain_);
  }
  return out;
}

Bytes EncryptingCard::CtsDecrypt(const Bytes& cipher) {
  // Reverses CtsEncrypt. With the 13-byte example, D(C2) equals P2 zero-padded and XORed with C1.
  // Its first 5 bytes XORed with the partial C1 give P2, and its last 3 bytes rebuild C1's missing
  // tail. Plain CBC over the rebuilt full blocks then gives P1, and chain_ is set to C2, as on the
  // encrypting side.
  const std::size_t b = Block(), full = cipher.size() / b, tail = cipher.size() % b;
  Bytes blocks = cipher, tailPlain;
  if (tail != 0) {
    const Bytes last = Sub(cipher, cipher.size() - b, b);
    const Bytes partial = Sub(cipher, (full - 1) * b, tail);
    const Bytes d = DecryptBlock(last);
    tailPlain = Xor(Sub(d, 0, tail), partial);
    blocks = Cat(Sub(cipher, 0, (full - 1) * b), Cat(partial, Sub(d, tail, b - tail)));
  }
  Bytes out;
  for (std::size_t i = 0; i < full; ++i) {
    const Bytes c = Sub(blocks, i * b, b);
    out = Cat(out, Xor(DecryptBlock(c), chain_));
    chain_ = c;
  }
  if (tail != 0) chain_ = Sub(cipher, cipher.size() - b, b);
  return Cat(out, tailPlain);
}

Bytes EncryptingCard::Eax(Bytes& data, const Bytes& header, bool encrypt) {
  // OMAC_t is CMAC over a 16-byte block of zeros ending in t, followed by the input.
  auto omac = [&](std::uint8_t t, const Bytes& x) {
    Bytes tweak(16, 0);
    tweak[15] = t;
    return EvpCmac(key_, Cat(tweak, x));
  };
  // The nonce is derived from chain_, which is the Start value or the previous tag, so every
  // message gets a fresh counter.
  const Bytes n = omac(0, chain_);
  const Bytes h = omac(1, header);
  const std::string ctr = "AES-" + std::to_string(key_.size() * 8) + "-CTR";
  Bytes c;
  if (encrypt) {
    data = EvpCrypt(ctr, true, key_, n, data);
    c = data;
  } else {
    c = data;
    data = EvpCrypt(ctr, false, key_, n, data);
  }
  // Tag = N ^ H ^ OMAC_2(ciphertext). It becomes the next nonce source, so a command that is
  // skipped or repeated desynchronises the two sides.
  const Bytes tag = Xor(Xor(n, h), omac(2, c));
  chain_ = tag;
  return tag;
}

Bytes EncryptingCard::Respond(const Bytes& command) {
  if (!active) return Start(command);
  // END ENCRYPTION is recognised before decryption, but it is still recovered and recorded like
  // any command.
  const bool end = command.size() >= 2 && command[0] == 0xC0 && command[1] == 0x12;
  Bytes plain;
  switch (algorithm_ >> 4) {
    case 0x1:
      plain = RecoverSg(command);
      break;
    case 0x2:
    case 0x3:
      plain = RecoverCbc(command);
      break;
    case 0x4:
      plain = RecoverEax(command);
      break;
    default:
      plain = RecoverOmac(command);
      break;
  }
  commands.push_back(plain);
  if (end) {
    // A failing end status keeps the session active.
    if (endStatus == 0x9000) active = false;
    return Status(endStatus);
  }
  // An error status with no data goes back as a plain status word. 9000, 61xx or any data gets an
  // encrypted answer.
  if (nextSw != 0x9000 && (nextSw >> 8) != 0x61 && nextData.empty()) return Status(nextSw);
  Bytes answer;
  switch (algorithm_ >> 4) {
    case 0x1:
      answer = AnswerSg(nextData, nextSw);
      break;
    case 0x2:
    case 0x3:
      answer = AnswerCbc(nextData, nextSw);
      break;
    case 0x4:
      answer = AnswerEax(nextData, nextSw);
      break;
    default:
      answer = AnswerOmac(nextData, nextSw);
      break;
  }
  if (tamper) {
    // Flips one bit of the first byte of the encrypted answer so the host's check fails once.
    answer[0] ^= 0x01;
    tamper = false;
  }
  return answer;
}

Bytes EncryptingCard::Start(const Bytes& command) {
  // Only START ENCRYPTION with a length byte opens a session.
  if (command.size() < 5 || command[0] != 0xC0 || command[1] != 0x10) {
    Fail("plain command before START");
    return Status(0x66C1);
  }
  // A scripted failure leaves the session inactive.
  if (startStatus != 0x9000) return Status(startStatus);
  const std::uint8_t p1 = command[2];
  const Bytes data = Sub(command, 5, command[4]);
  // With P1 of 0x70 or more, the first data byte is not part of RA.
  const Bytes ra = Sub(data, p1 >= 0x70 ? 1 : 0, data.size());
  active = true;
  switch (algorithm_ >> 4) {
    case 0x1: {  // state from the key, RA and RB
      std::uint32_t a =
          static_cast<std::uint32_t>(key_[0] << 24 | key_[1] << 16 | key_[2] << 8 | key_[3]);
      std::uint32_t b =
          static_cast<std::uint32_t>(key_[4] << 24 | key_[5] << 16 | key_[6] << 8 | key_[7]);
      a ^= static_cast<std::uint32_t>(ra[0] << 24 | ra[1] << 16);
      b ^= static_cast<std::uint32_t>(ra[2] << 8 | ra[3]);
      a ^= static_cast<std::uint32_t>(rb[0] << 8 | rb[1]);
      b ^= static_cast<std::uint32_t>(rb[2] << 24 | rb[3] << 16);
      lfsr_.SetPolynomials(polynomialA, polynomialB);
      lfsr_.SetState(a, b);
      return Cat(rb, Status(0x9000));
    }
    case 0x2:
      chain_ = {ra[0], ra[1], rb[0], rb[1], rb[2], rb[3], ra[2], ra[3]};
      return Cat(answerNumber ? Bytes{algorithm_} : Bytes{}, Cat(rb, Status(0x9000)));
    case 0x3:
    case 0x4:
      // The 16-byte starting value is RA's first 4 bytes, then rb, then RA's bytes 4–7.
      chain_ = Cat(Sub(ra, 0, 4), Cat(rb, Sub(ra, 4, 4)));
      return Cat(Bytes{algorithm_}, Cat(rb, Status(0x9000)));
    default:
      // The CMAC family keeps no chaining value; it answers only its algorithm byte and 9000.
      return Bytes{algorithm_, 0x90, 0x00};
  }
}

Bytes EncryptingCard::RecoverCbc(const Bytes& command) {
  const Frame f = Split(command);
  const std::size_t b = Block();
  if (!f.ok || f.lc < b) {
    Fail("malformed frame");
    return {};
  }
  const Bytes p = CtsDecrypt(f.body);
  const Bytes header = Sub(command, 0, 4);
  // Here the plain text repeats the header and Lc, then data, optional Le and zero fill, so the
  // frame Lc is the plain Lc plus 8. Example: Lc 3 with Le is 4+1+3+1+2 zeros = 11. Without Le
  // there are 3 zeros, again 11.
  if (algorithm_ < 0x23) {  // CLA INS P1 P2 Lc data [Le] 00 00 [00]
    const bool hasLe = !f.trailer.empty();
    const std::uint32_t lc = p[4];
    if (Sub(p, 0, 4) != header || lc + 8 != f.lc) Fail("first frame header");
    if (hasLe && p[5 + lc] != f.trailer[0]) Fail("first frame Le");
    const std::size_t zeros = hasLe ? 2 : 3;
    if (Sub(p, p.size() - zeros, zeros) != Bytes(zeros, 0)) Fail("first frame zeros");
    return Rebuild(header, Sub(p, 5, lc), false, hasLe, hasLe ? f.trailer[0] : 0);
  }
  // data, Le part, zeros, CRC-32
  const std::size_t lePart = f.extended ? 3 : 2;
  const std::uint32_t lc = f.lc - static_cast<std::uint32_t>(b);
  const Bytes data = Sub(p, 0, lc);
  const Bytes le = Sub(p, lc, lePart);
  const bool hasLe = le[0] == 1;
  const std::uint32_t leValue = f.extended ? static_cast<std::uint32_t>(le[1] << 8 | le[2]) : le[1];
  // The CRC covers the header, the plain Lc field (00 hi lo when extended) only when there are
  // data, the data and the Le part.
  Bytes covered = header;
  if (lc != 0) {
    if (f.extended)
      covered =
          Cat(covered, {0, static_cast<std::uint8_t>(lc >> 8), static_cast<std::uint8_t>(lc)});
    else
      covered.push_back(static_cast<std::uint8_t>(lc));
    covered = Cat(covered, data);
  }
  covered = Cat(covered, le);
  const std::size_t zeros = b - 4 - lePart;
  if (Sub(p, lc + lePart, zeros) != Bytes(zeros, 0)) Fail("CRC frame zeros");
  if (Sub(p, p.size() - 4, 4) != Be32(OracleCrc32(covered))) Fail("CRC frame checksum");
  // Le' = the overhead without Le, 0 for Le 0, else Le + the overhead.
  const std::uint32_t expected = !hasLe ? b : leValue == 0 ? 0 : leValue + b;
  const std::uint32_t sent = f.trailer.size() == 2
                                 ? static_cast<std::uint32_t>(f.trailer[0] << 8 | f.trailer[1])
                             : f.trailer.empty() ? 0xFFFFFFFF
                                                 : f.trailer[0];
  // (Over T=0 END ENCRYPTION travels without its Le'.)
  if (!f.trailer.empty() && sent != expected) Fail("CRC frame Le'");
  return Rebuild(header, data, f.extended, hasLe, leValue);
}

Bytes EncryptingCard::AnswerCbc(const Bytes& data, std::uint16_t sw) {
  const std::size_t b = Block();
  // Both branches grow the plain text by one block beyond data and SW. For CRC algorithms the CRC
  // covers data and SW before the zero fill. The status also follows the ciphertext in clear.
  Bytes plain = Cat(data, Status(sw));
  if (algorithm_ < 0x23) {
    plain.resize(plain.size() + 6, 0);
  } else {
    const std::uint32_t crc = OracleCrc32(plain);
    plain.resize(plain.size() + b - 6, 0);
    plain = Cat(plain, Be32(crc));
  }
  return Cat(CtsEncrypt(plain), Status(sw));
}

Bytes EncryptingCard::RecoverOmac(const Bytes& command) {
  // Byte 4 set to zero means extended fields, so Le' takes two bytes.
  const std::size_t leLength = command.size() > 4 && command[4] == 0 ? 2 : 1;
  // Over T=0 Le' is the last bytes of the data field; over T=1 it follows it.
  const Frame f = Split(overT0 ? Cat(command, Bytes(leLength, 0xEE)) : command);
  if (!f.ok || f.lc < 16 || f.trailer.size() != leLength) {
    Fail("malformed CMAC frame");
    return {};
  }
  const Bytes leField = overT0 ? Sub(f.body, f.lc - leLength, leLength) : f.trailer;
  const std::size_t lc = f.lc - 16;
  const Bytes lcField = Sub(command, 4, f.extended ? 3 : 1);
  const Bytes data = Sub(f.body, 0, lc);
  // The MAC covers the header, the Lc field as sent, the data and Le'.
  const Bytes tag = EvpCmac(key_, Cat(Cat(Cat(Sub(command, 0, 4), lcField), data), leField));
  // Over T=0 only the tag bytes not overwritten by Le' can be checked.
  const std::size_t checked = overT0 ? 16 - leLength : 16;
  if (Sub(f.body, lc, checked) != Sub(tag, 0, checked)) Fail("CMAC of the command");
  const std::uint32_t lep =
      leLength == 2 ? static_cast<std::uint32_t>(leField[0] << 8 | leField[1]) : leField[0];
  // Le' carries Le plus 16. A value of 16 means no Le, and 0 stays 0. Example: Le' 0x30 gives Le
  // 0x20.
  const bool hasLe = lep != 16;
  return Rebuild(Sub(command, 0, 4), data, f.extended, hasLe, lep == 0 ? 0 : lep - 16);
}

Bytes EncryptingCard::AnswerOmac(const Bytes& data, std::uint16_t sw) {
  // Data stay in clear, followed by the CMAC of data and SW, then the SW.
  return Cat(Cat(data, EvpCmac(key_, Cat(data, Status(sw)))), Status(sw));
}

Bytes EncryptingCard::RecoverEax(const Bytes& command) {
  const std::size_t leLength = command.size() > 4 && command[4] == 0 ? 2 : 1;
  const Frame f = Split(overT0 ? Cat(command, Bytes(leLength, 0xEE)) : command);
  if (!f.ok || f.lc < 16 || f.trailer.size() != leLength) {
    Fail("malformed EAX frame");
    return {};
  }
  const Bytes leField = overT0 ? Sub(f.body, f.lc - leLength, leLength) : f.trailer;
  const std::size_t lc = f.lc - 16;
  // The EAX header is CLA INS P1 P2 with the Lc field as sent, and Le' is appended to it. The data
  // are decrypted in place.
  const Bytes header = Cat(Sub(command, 0, 4), Sub(command, 4, f.extended ? 3 : 1));
  Bytes data = Sub(f.body, 0, lc);
  const Bytes tag = Eax(data, Cat(header, leField), false);
  const std::size_t checked = overT0 ? 16 - leLength : 16;
  if (Sub(f.body, lc, checked) != Sub(tag, 0, checked)) Fail("EAX tag of the command");
  const std::uint32_t lep =
      leLength == 2 ? static_cast<std::uint32_t>(leField[0] << 8 | leField[1]) : leField[0];
  return Rebuild(Sub(command, 0, 4), data, f.extended, lep != 16, lep == 0 ? 0 : lep - 16);
}

Bytes EncryptingCard::AnswerEax(const Bytes& data, std::uint16_t sw) {
  Bytes cipher = data;
  // Only the status word is authenticated as header; the data are encrypted.
  const Bytes tag = Eax(cipher, Status(sw), true);
  return Cat(Cat(cipher, tag), Status(sw));
}

Bytes EncryptingCard::RecoverSg(const Bytes& command) {
  // Masking with 0xF7 clears bit 3, so each check covers both numbers of a variant.
  if (command.size() <= 5) {  // no data field: nothing to decrypt (0x11)
    if ((algorithm_ & 0xF7) == 0x12) Fail("SG frame without CRC");
    return command;
  }
  const Frame f = Split(command);
  if (!f.ok || f.extended) {
    Fail("malformed SG frame");
    return {};
  }
  Bytes body = f.body;
  // Each crypted byte advances the shared LFSR, so commands and answers must be handled in
  // transmission order.
  lfsr_.Crypt(body.data(), body.size());
  if ((algorithm_ & 0xF7) == 0x11) {
    return Rebuild(Sub(command, 0, 4), body, false, !f.trailer.empty(),
                   f.trailer.empty() ? 0 : f.trailer[0]);
  }
  if (body.size() < 4) {
    Fail("SG frame too short");
    return {};
  }
  // The body holds the data, two more bytes and a big-endian CRC-16. The CRC covers the header, an
  // Lc of data+2, the data with those two bytes, and the Le.
  const std::size_t lc = body.size() - 4;
  Bytes covered = Cat(Sub(command, 0, 4), Bytes{static_cast<std::uint8_t>(lc + 2)});
  covered = Cat(covered, Sub(body, 0, lc + 2));
  covered = Cat(covered, f.trailer);
  const std::uint16_t crc = OracleCrc16(covered);
  if (body[lc + 2] != (crc >> 8) || body[lc + 3] != (crc & 0xFF)) Fail("SG command CRC");
  return Rebuild(Sub(command, 0, 4), Sub(body, 0, lc), false, !f.trailer.empty(),
                 f.trailer.empty() ? 0 : f.trailer[0]);
}

Bytes EncryptingCard::AnswerSg(const Bytes& data, std::uint16_t sw) {
  Bytes body = data;
  if ((algorithm_ & 0xF7) == 0x12) {
    // The fixed bytes and the CRC over them and the SW are encrypted with the data; the SW is sent
    // again in clear.
    body = Cat(body, {0x5A, 0xA5});
    const std::uint16_t crc = OracleCrc16(Cat(body, Status(sw)));
    body = Cat(body, {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
  }
  lfsr_.Crypt(body.data(), body.size());
  return Cat(body, Status(sw));
}

}  // namespace kx::test
