#include <gtest/gtest.h>

#include "CryptoTestUtil.h"
#include "crypto/Des.h"

namespace kx {
namespace {

TEST(DesTest, Smoke) {
  // FIPS 81 / classic example: key 0123456789ABCDEF, "Now is t" -> 3FA40E8A984D4815
  DES des;
  auto key = test::Hex("0123456789abcdef");
  des.SetKey(key.data(), 8);
  auto block = test::Hex("4e6f772069732074");
  des.EncryptBlock(block.data());
  EXPECT_EQ(test::ToHex(block), "3fa40e8a984d4815");
}

}  // namespace
}  // namespace kx
