/*
 * Runs OMAC (CMAC over AES) and EAX against published vectors, Wycheproof files and OpenSSL's CMAC
 * and ECB, and checks the edge cases. Init takes the key length in 32-bit words, so a 16-byte key
 * is passed as 4. The OMAC tests check that these agree with one-shot MacAll: Reset, Update and
 * Finish on split input, Pad before Finish, and a state record saved from one object and restored
 * into another that has only the key. EAX runs Init, Start, AddHeader, Encrypt or Decrypt, then
 * Finish or Verify. Its saved record is also edited by hand to force a counter carry.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "CryptoTestUtil.h"
#include "support/OpenSslOracle.h"
#include "crypto/Eax.h"
#include "crypto/Omac.h"
#include "protocol/Exceptions.h"
#include "support/WycheproofJson.h"

namespace kx {
namespace {

using test::Bytes;
using test::Hex;
using test::ToHex;

// SP 800-38B / RFC 4493 examples for the three key sizes, the empty message included.
TEST(OmacTest, Sp800_38bExamples) {
  int count = 0;
  for (const char* file :
       {"nist-800-38b-aes128.txt", "nist-800-38b-aes192.txt", "nist-800-38b-aes256.txt"}) {
    for (const auto& r : test::ReadCavp(file)) {
      const Bytes key = r.Bytes("KEY"), msg = r.Bytes("MESSAGE");
      OMAC omac;
      omac.Init(key.data(), static_cast<int>(key.size() / 4));
      std::uint8_t tag[16];
      omac.MacAll(tag, msg.data(), msg.size());
      EXPECT_EQ(ToHex(tag, 16), r.fields.at("OUTPUT")) << file << " " << r.fields.at("COUNT");
      ++count;
    }
  }
  // The three files together must give 12 records, so a missing or truncated file shows up as a
  // wrong count.
  EXPECT_EQ(count, 12);
}

TEST(OmacTest, Wycheproof) {
  const auto doc = test::JsonValue::ParseFile(test::CryptoDataPath("aes_cmac_test.json"));
  int count = 0;
  for (const auto& group : doc["testGroups"].array()) {
    const int keyBits = static_cast<int>(group["keySize"].number());
    // Groups with key sizes that AES lacks are skipped, because Init has no such key length.
    if (keyBits != 128 && keyBits != 192 && keyBits != 256) continue;  // no such AES key
    const std::size_t tagBytes = static_cast<std::size_t>(group["tagSize"].number()) / 8;
    for (const auto& t : group["tests"].array()) {
      const Bytes key = Hex(t["key"].string()), msg = Hex(t["msg"].string());
      const Bytes tag = Hex(t["tag"].string());
      OMAC omac;
      omac.Init(key.data(), keyBits / 32);
      omac.Update(msg.data(), msg.size());
      // A tag whose length differs from the group's tag size counts as rejected without calling
      // Verify.
      const bool ok = tag.size() == tagBytes && omac.Verify(tag.data(), tag.size());
      EXPECT_EQ(ok, t["result"].string() == "valid") << "tcId " << t["tcId"].number();
      ++count;
    }
  }
  EXPECT_GT(count, 100);
}

TEST(OmacTest, MatchesOpenSslAndSplitsAnywhere) {
  for (std::size_t keyBytes : {16u, 24u, 32u}) {
    for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 32u, 100u}) {
      const Bytes key = test::RandomBytes(keyBytes), msg = test::RandomBytes(length);
      OMAC omac;
      omac.Init(key.data(), static_cast<int>(keyBytes / 4));
      std::uint8_t whole[16], split[16];
      omac.MacAll(whole, msg.data(), msg.size());
      EXPECT_EQ(Bytes(whole, whole + 16), test::EvpCmac(key, msg)) << keyBytes << " " << length;
      // Reset starts over with the first third of the message, and Update adds the rest. The tag
      // must equal the one-shot tag, even when length / 3 is 0.
      omac.Reset(msg.data(), length / 3);
      omac.Update(msg.data() + length / 3, length - length / 3);
      omac.Finish(split);
      EXPECT_EQ(ToHex(whole, 16), ToHex(split, 16));
    }
  }
}

TEST(OmacTest, PadMarksTheBlockFull) {
  // After Pad, Finish uses K1 on the padded block: the CMAC of data || 80 00.. with no further
  // padding, i.e. the CMAC of the padded (block-aligned) message.
  const Bytes key = test::RandomBytes(16), msg = test::RandomBytes(20);
  // 20 bytes, then 0x80, then zeros up to 32 give two whole blocks, so OpenSSL's CMAC adds no
  // padding of its own.
  Bytes padded = msg;
  padded.push_back(0x80);
  padded.resize(32, 0);
  OMAC omac;
  omac.Init(key.data(), 4);
  omac.Update(msg.data(), msg.size());
  omac.Pad();
  std::uint8_t tag[16];
  omac.Finish(tag);
  EXPECT_EQ(Bytes(tag, tag + 16), test::EvpCmac(key, padded));
}

TEST(OmacTest, StateRecordRoundTripAndRefusals) {
  const Bytes key = test::RandomBytes(32), msg = test::RandomBytes(40);
  OMAC a;
  a.Init(key.data(), 8);
  a.Update(msg.data(), 23);
  std::uint8_t record[OMAC::kStateSize];
  // The record is taken after 23 bytes, one full block plus 7 pending bytes, so it must carry a
  // partial block.
  a.SaveState(record);
  OMAC b;
  // SetKey gives b the key only. Everything else must come from the record.
  b.SetKey(key.data(), 8);
  ASSERT_TRUE(b.RestoreState(record));
  b.Update(msg.data() + 23, 17);
  std::uint8_t tag[16];
  b.Finish(tag);
  EXPECT_EQ(Bytes(tag, tag + 16), test::EvpCmac(key, msg));

  std::uint8_t bad[OMAC::kStateSize];
  std::memcpy(bad, record, sizeof bad);
  bad[33] = 17;  // count past the block
  EXPECT_FALSE(b.RestoreState(bad));
  // Each corruption starts from a fresh copy, so only one byte differs from the accepted record.
  std::memcpy(bad, record, sizeof bad);
  bad[0] = 4;  // not the key that is set
  EXPECT_FALSE(b.RestoreState(bad));
}

// Update and Finish before Init must throw FatalError.
TEST(OmacTest, UninitialisedIsAnInternalError) {
  OMAC omac;
  std::uint8_t tag[16];
  EXPECT_THROW(omac.Update(tag, 1), FatalError);
  EXPECT_THROW(omac.Finish(tag), FatalError);
}

// One Wycheproof EAX case. The nonce comes from "iv" and the header from "aad".
struct EaxCase {
  Bytes key, nonce, header, msg, ct, tag;
  bool valid;
  int id;
};

// All groups are loaded unfiltered, and callers choose the key sizes they can use.
std::vector<EaxCase> WycheproofEax() {
  const auto doc = test::JsonValue::ParseFile(test::CryptoDataPath("aes_eax_test.json"));
  std::vector<EaxCase> cases;
  for (const auto& group : doc["testGroups"].array()) {
    for (const auto& t : group["tests"].array()) {
      cases.push_back({Hex(t["key"].string()), Hex(t["iv"].string()), Hex(t["aad"].string()),
                       Hex(t["msg"].string()), Hex(t["ct"].string()), Hex(t["tag"].string()),
                       t["result"].string() == "valid", static_cast<int>(t["tcId"].number())});
    }
  }
  return cases;
}

// Includes the known-answer vectors of the EAX paper (flag "Ktv"), the counter wrap and
// modified tags.
TEST(EaxTest, Wycheproof) {
  int count = 0;
  for (const auto& c : WycheproofEax()) {
    if (c.key.size() != 16 && c.key.size() != 24 && c.key.size() != 32) continue;
    EAX eax;
    eax.Init(c.key.data(), static_cast<int>(c.key.size() / 4));
    eax.Start(c.nonce.data(), c.nonce.size());
    eax.AddHeader(c.header.data(), c.header.size());
    Bytes data = c.ct;
    eax.Decrypt(data.data(), data.size());
    // An empty tag counts as a failure without calling Verify.
    const bool ok = !c.tag.empty() && eax.Verify(c.tag.data(), c.tag.size());
    EXPECT_EQ(ok, c.valid) << "tcId " << c.id;
    // For rejected cases the decrypted bytes are not compared.
    if (!c.valid) continue;
    EXPECT_EQ(data, c.msg) << "tcId " << c.id;
    // Encryption, with header and data split.
    eax.Start(c.nonce.data(), c.nonce.size());
    eax.AddHeader(c.header.data(), c.header.size() / 2);
    eax.AddHeader(c.header.data() + c.header.size() / 2, c.header.size() - c.header.size() / 2);
    data = c.msg;
    eax.Encrypt(data.data(), data.size() / 3);
    eax.Encrypt(data.data() + data.size() / 3, data.size() - data.size() / 3);
    std::uint8_t tag[16];
    eax.Finish(tag);
    EXPECT_EQ(data, c.ct) << "tcId " << c.id;
    // Only the expected tag's length is compared, so truncated tags check a prefix of the 16-byte
    // output.
    EXPECT_EQ(ToHex(tag, c.tag.size()), ToHex(c.tag)) << "tcId " << c.id;
    ++count;
  }
  EXPECT_GT(count, 100);
}

TEST(EaxTest, SavedStateCarriesTheComputation) {
  const auto cases = WycheproofEax();
  const EaxCase* c = nullptr;
  for (const auto& x : cases) {
    // A message of at least 32 bytes makes the split at 21 fall 5 bytes into the second block.
    if (x.valid && x.key.size() == 16 && x.msg.size() >= 32) {
      c = &x;
      break;
    }
  }
  ASSERT_NE(c, nullptr);
  Bytes data = c->msg;
  std::uint8_t record[EAX::kSavedStateSize];
  {
    EAX eax;
    eax.Init(c->key.data(), 4);
    eax.Start(c->nonce.data(), c->nonce.size());
    eax.AddHeader(c->header.data(), c->header.size());
    eax.Encrypt(data.data(), 21);
    eax.SaveState(record);
  }
  EAX eax;  // a fresh object: the key is set again, then the record restores the rest
  eax.Init(c->key.data(), 4);
  ASSERT_TRUE(eax.RestoreState(record));
  eax.Encrypt(data.data() + 21, data.size() - 21);
  std::uint8_t tag[16];
  eax.Finish(tag);
  EXPECT_EQ(data, c->ct);
  EXPECT_EQ(ToHex(tag, 16), ToHex(c->tag));

  std::uint8_t bad[EAX::kSavedStateSize];
  // Each single-byte change is made on a fresh copy of the accepted record and must be refused.
  for (int offset : {0, 49, 66}) {
    std::memcpy(bad, record, sizeof bad);
    bad[offset] = offset == 0 ? 6 : 17;
    EXPECT_FALSE(eax.RestoreState(bad)) << offset;
  }
}

// The counter block N' + index is a 128-bit sum: a carry out of the low 32 bits reaches byte 11.
TEST(EaxTest, CounterCarriesIntoByte11) {
  const Bytes key = test::RandomBytes(16);
  EAX eax;
  eax.Init(key.data(), 4);
  // The empty nonce only sets up a valid record, and its counter bytes are then overwritten.
  eax.Start(nullptr, 0);
  std::uint8_t record[EAX::kSavedStateSize];
  eax.SaveState(record);
  // N' = 00 .. 00 11 | FF FF FF FF, one keystream block used (index 1), block exhausted.
  std::memset(record + 17, 0, 16);
  record[17 + 11] = 0x11;
  std::memset(record + 17 + 12, 0xff, 4);
  // Byte 66 set to 16 marks the keystream block as used up, so the next byte needs counter N' + 1.
  // Here 00..11 FFFFFFFF plus 1 becomes 00..12 00000000.
  record[66] = 16;
  record[67] = 1;
  record[68] = record[69] = record[70] = 0;
  ASSERT_TRUE(eax.RestoreState(record));
  std::uint8_t data[1] = {0};
  eax.Encrypt(data, 1);
  Bytes counter(16, 0);
  counter[11] = 0x12;  // 0x11 + carry; bytes 12..15 wrapped to 0
  // The plaintext byte is 0, so the ciphertext byte equals the first keystream byte, AES-ECB of
  // the counter.
  const Bytes keystream = test::EvpCrypt("AES-128-ECB", true, key, {}, counter);
  EXPECT_EQ(data[0], keystream[0]);
}

}  // namespace
}  // namespace kx
