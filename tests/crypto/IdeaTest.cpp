// IDEA against the published vectors: the example of the cipher's designers, the NESSIE set
// (single, 100- and 1000-fold encryption, decryption back) and CBC messages under random keys;
// the modular multiplication and its inverse over every word.
#include <gtest/gtest.h>

#include <cstring>

#include "CryptoTestUtil.h"
#include "base/Exceptions.h"
#include "crypto/Idea.h"

namespace kx {
namespace {

using test::Hex;
using test::ToHex;

// A field of the record in the lower-case hex of ToHex.
std::string Field(const test::CavpRecord& r, const std::string& name) {
  return ToHex(r.Bytes(name));
}

Idea Keyed(const std::vector<std::uint8_t>& key) {
  Idea idea;
  idea.SetKey(key.data());
  return idea;
}

TEST(IdeaTest, DesignersExample) {
  const Idea idea = Keyed(Hex("00010002000300040005000600070008"));
  std::vector<std::uint8_t> block = Hex("0000000100020003");
  idea.EncryptBlock(block.data());
  EXPECT_EQ(ToHex(block), "11fbed2b01986de5");
  idea.DecryptBlock(block.data());
  EXPECT_EQ(ToHex(block), "0000000100020003");
  // The first subkeys are the key's words; the ninth begins 25 bits further on.
  EXPECT_EQ(idea.encryptionKeys()[0], 1);
  EXPECT_EQ(idea.encryptionKeys()[7], 8);
  EXPECT_EQ(idea.encryptionKeys()[8], 0x0400);
}

// The encryption set also gives 100- and 1000-fold encryptions; the decryption set names the
// plaintext each ciphertext decrypts to.
TEST(IdeaTest, NessieVectors) {
  int count = 0;
  for (const auto& r : test::ReadCavp("idea-ecb.txt")) {
    const Idea idea = Keyed(r.Bytes("KEY"));
    const std::string id = r.section + " COUNT " + r.fields.at("COUNT");
    std::vector<std::uint8_t> block = r.Bytes("CIPHERTEXT");
    idea.DecryptBlock(block.data());
    EXPECT_EQ(ToHex(block), Field(r, "PLAINTEXT")) << id;
    idea.EncryptBlock(block.data());
    EXPECT_EQ(ToHex(block), Field(r, "CIPHERTEXT")) << id;
    ++count;
    if (!r.fields.count("CIPHERTEXT1000")) continue;
    block = r.Bytes("PLAINTEXT");
    for (int i = 0; i < 100; ++i) idea.EncryptBlock(block.data());
    EXPECT_EQ(ToHex(block), Field(r, "CIPHERTEXT100")) << id;
    for (int i = 100; i < 1000; ++i) idea.EncryptBlock(block.data());
    EXPECT_EQ(ToHex(block), Field(r, "CIPHERTEXT1000")) << id;
    for (int i = 0; i < 1000; ++i) idea.DecryptBlock(block.data());
    EXPECT_EQ(ToHex(block), Field(r, "PLAINTEXT")) << id;
  }
  EXPECT_EQ(count, 900);
}

// Random keys and multi-block messages, both directions through CBC built on the block calls.
TEST(IdeaTest, CbcMessages) {
  int count = 0;
  for (const auto& r : test::ReadCavp("idea-cbc.txt")) {
    const Idea idea = Keyed(r.Bytes("KEY"));
    const auto iv = r.Bytes("IV"), plain = r.Bytes("PLAINTEXT"), cipher = r.Bytes("CIPHERTEXT");
    ASSERT_EQ(plain.size(), cipher.size());
    std::vector<std::uint8_t> out = plain, back = cipher;
    std::vector<std::uint8_t> chain = iv;
    for (std::size_t at = 0; at < out.size(); at += 8) {
      for (int i = 0; i < 8; ++i) out[at + i] ^= chain[i];
      idea.EncryptBlock(&out[at]);
      chain.assign(out.begin() + at, out.begin() + at + 8);
    }
    EXPECT_EQ(ToHex(out), Field(r, "CIPHERTEXT"));
    for (std::size_t at = back.size(); at > 0; at -= 8) {
      idea.DecryptBlock(&back[at - 8]);
      const std::uint8_t* previous = at == 8 ? iv.data() : &cipher[at - 16];
      for (int i = 0; i < 8; ++i) back[at - 8 + i] ^= previous[i];
    }
    EXPECT_EQ(ToHex(back), Field(r, "PLAINTEXT"));
    ++count;
  }
  EXPECT_GE(count, 10);
}

// Against plain arithmetic modulo 65537 (0 standing for 65536), and the inverse of every word.
TEST(IdeaTest, MultiplicationModulo65537) {
  const auto reference = [](std::uint32_t a, std::uint32_t b) {
    const std::uint64_t x = a == 0 ? 65536 : a, y = b == 0 ? 65536 : b;
    return static_cast<std::uint16_t>((x * y) % 65537);
  };
  const std::uint16_t edges[] = {0, 1, 2, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};
  for (std::uint16_t a : edges)
    for (std::uint32_t b = 0; b < 65536; b += 7) EXPECT_EQ(Idea::Multiply(a, b), reference(a, b));
  for (std::uint32_t a = 0; a < 65536; ++a) {
    const auto w = static_cast<std::uint16_t>(a);
    ASSERT_EQ(Idea::Multiply(w, Idea::Inverse(w)), 1) << a;
  }
  EXPECT_EQ(Idea::Inverse(0), 0);  // 65536 = -1 is its own inverse
}

// The decryption subkeys are the inverses and negatives of the encryption subkeys in reverse
// round order, the added pair swapped inside the rounds.
TEST(IdeaTest, DecryptionSubkeysInvertTheEncryptionSubkeys) {
  const Idea idea = Keyed(Hex("2bd6459f82c5b300952c49104881ff48"));
  const auto& e = idea.encryptionKeys();
  const auto& d = idea.decryptionKeys();
  for (int round = 0; round <= 8; ++round) {
    const int from = 6 * (8 - round);
    const bool swapped = round != 0 && round != 8;
    EXPECT_EQ(Idea::Multiply(d[6 * round], e[from]), 1) << round;
    EXPECT_EQ(Idea::Multiply(d[6 * round + 3], e[from + 3]), 1) << round;
    EXPECT_EQ(static_cast<std::uint16_t>(d[6 * round + 1] + e[from + (swapped ? 2 : 1)]), 0);
    EXPECT_EQ(static_cast<std::uint16_t>(d[6 * round + 2] + e[from + (swapped ? 1 : 2)]), 0);
  }
}

TEST(IdeaTest, UnkeyedIsAnInternalError) {
  Idea idea;
  std::uint8_t block[8] = {};
  EXPECT_THROW(idea.EncryptBlock(block), FatalError);
  EXPECT_THROW(idea.DecryptBlock(block), FatalError);
}

}  // namespace
}  // namespace kx
