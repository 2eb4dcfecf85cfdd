// BER-TLV coding: reading one element from outside bytes, locating elements by their value,
// and editing with the repair of every enclosing length.
#include <gtest/gtest.h>

#include <functional>

#include "base/Exceptions.h"
#include "libraries/LibraryTestSupport.h"
#include "protocol/BerTlv.h"

namespace kx::test {
namespace {

using tlv::Editor;

struct ReadCase {
  const char* name;
  const char* hex;
  int error;  // TLVException kind, 0: none, -1: nothing found
  std::uint32_t tag = 0;
  std::size_t valueStart = 0, length = 0;
};

TEST(BerTlvRead, OneElementFromOutsideBytes) {
  const ReadCase cases[] = {
      {"padding skipped", "00005A0111", 0, 0x5A, 4, 1},
      {"only padding", "0000", -1},
      {"nothing", "", -1},
      {"87 is a one-byte tag",
       "870901"
       "0102030405060708",
       0, 0x87, 2, 9},
      {"two-byte tag", "9F0201AA", 0, 0x9F02, 3, 1},
      {"three-byte tag", "5F810101AA", 0, 0x5F8101, 4, 1},
      {"empty value", "5A00", 0, 0x5A, 2, 0},
      {"81 length", "5A8101AA", 0, 0x5A, 3, 1},
      {"indefinite length", "5A80", TLVException::kFormat},
      {"85 length", "5A850000000001", TLVException::kFormat},
      {"length past the end", "5A0311", TLVException::kFormat},
      {"84 FFFFFFFF is unsigned, past the end", "5A84FFFFFFFF11", TLVException::kFormat},
      {"length field cut off", "5A82", TLVException::kFormat},
      {"missing length", "5A", TLVException::kFormat},
      {"1F 00 is no tag", "1F0001AA", TLVException::kTag},
      {"tag cut off", "9F", TLVException::kTag},
      {"long tag without number", "1F800101AA", TLVException::kTag},
      {"four-byte tag ending with bit 7", "1F81828301AA", TLVException::kTag},
  };
  for (const ReadCase& c : cases) {
    const Bytes data = Hex(c.hex);
    std::size_t pos = 0;
    try {
      const auto e = tlv::ReadElement(data, pos, data.size());
      if (c.error == -1) {
        EXPECT_FALSE(e.has_value()) << c.name;
        continue;
      }
      ASSERT_EQ(c.error, 0) << c.name;
      ASSERT_TRUE(e.has_value()) << c.name;
      EXPECT_EQ(c.tag, e->tag) << c.name;
      EXPECT_EQ(c.valueStart, e->valueStart) << c.name;
      EXPECT_EQ(c.length, e->length) << c.name;
      EXPECT_EQ(pos, e->valueStart) << c.name;
    } catch (const TLVException& x) {
      EXPECT_EQ(c.error, x.kind()) << c.name;
    }
  }
}

TEST(BerTlvRead, ReadingStopsAtTheGivenEnd) {
  const Bytes data = Hex("5A0311223344");
  std::size_t pos = 0;
  EXPECT_THROW(tlv::ReadElement(data, pos, 4), TLVException);
}

TEST(BerTlvCode, TagsAndShortestLengths) {
  EXPECT_EQ("6f02abcd", ToHex(tlv::Encode(0x6F, Hex("ABCD"))));
  EXPECT_EQ("9f0200", ToHex(tlv::Encode(0x9F02, {})));
  const struct {
    std::uint32_t length;
    const char* field;
  } lengths[] = {{0x7F, "7f"},      {0x80, "8180"},        {200, "81c8"},
                 {0x100, "820100"}, {0x10000, "83010000"}, {0x1000000, "8401000000"}};
  for (const auto& l : lengths) {
    Bytes field;
    tlv::AppendLength(field, l.length);
    EXPECT_EQ(l.field, ToHex(field));
    EXPECT_EQ(field.size(), tlv::LengthBytes(l.length));
  }
  for (std::uint32_t tag : {0x5Au, 0x9F02u, 0x5F8101u, 0x1F818201u})
    EXPECT_TRUE(tlv::ValidTag(tag));
  for (std::uint32_t tag : {0u, 0x1Fu, 0x9F00u, 0x9F80u, 0x5A02u, 0x1F8001u, 0x1F8182u})
    EXPECT_FALSE(tlv::ValidTag(tag)) << std::hex << tag;
}

TEST(BerTlvLocate, FindsEmptyElementsAndRefusesNonElements) {
  // E1 { 5A 00, 5B 00 }: the empty 5A has its value at 4, where 5B's tag begins.
  const Bytes s = Hex("E1045A005B00");
  EXPECT_EQ(0x5Au, tlv::Locate(s, 4).tag);
  EXPECT_EQ(0x5Bu, tlv::Locate(s, 6).tag);
  EXPECT_EQ(0xE1u, tlv::Locate(s, 2).tag);
  EXPECT_THROW(tlv::Locate(s, 5), TLVException);  // inside 5B's length
  EXPECT_THROW(tlv::Locate(s, 9), TLVException);
}

// Applies an edit and returns the result in hex, or "error N".
template <class Edit>
std::string Edited(const char* hex, Edit edit, std::size_t limit = 32767) {
  Editor e(Hex(hex), limit);
  try {
    edit(e);
  } catch (const TLVException& x) {
    return "error " + std::to_string(x.kind());
  }
  return ToHex(e.bytes());
}

TEST(BerTlvEdit, LengthRepair) {
  struct Case {
    const char* name;
    const char* before;
    std::function<void(Editor&)> edit;
    const char* after;
  } cases[] = {
      {"insert inside a container", "E1035A0111",
       [](Editor& e) { e.Insert(2, 3, 2, 0x5B, Hex("22")); }, "e1065b01225a0111"},
      {"top-level insert inside an element repairs it", "E1035A0111",
       [](Editor& e) { e.Insert(0, 5, 2, 0x5B, Hex("22")); }, "e1065b01225a0111"},
      {"top-level insert between elements", "5A01115B00",
       [](Editor& e) { e.Insert(0, 5, 3, 0x5C, {}); }, "5a01115c005b00"},
      {"append to an empty container", "E100",
       [](Editor& e) { e.Insert(2, 0, 2, 0x5A, Hex("11")); }, "e1035a0111"},
      {"append to a nested container", "30057001AA7100",
       [](Editor& e) { e.Insert(7, 0, 7, 0x5A, Hex("11")); }, "30087001aa71035a0111"},
      {"delete the first child", "E1055A01115B00", [](Editor& e) { e.Delete(4); }, "e1025b00"},
      {"delete the last child", "E1055A01115B00", [](Editor& e) { e.Delete(7); }, "e1035a0111"},
      {"delete an empty element", "E1045A005B00", [](Editor& e) { e.Delete(4); }, "e1025b00"},
      {"replace", "E1035A0111", [](Editor& e) { e.Replace(4, 0x5B, Hex("AABB")); }, "e1045b02aabb"},
      {"delete a non-element", "E1035A0111", [](Editor& e) { e.Delete(3); }, "error 1"},
      {"insert inside a length field", "E1035A0111", [](Editor& e) { e.Insert(0, 5, 1, 0x5B, {}); },
       "error 1"},
      {"insert position outside the range", "E1035A0111",
       [](Editor& e) { e.Insert(2, 3, 6, 0x5B, {}); }, "error 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.after, Edited(c.before, c.edit)) << c.name;
  EXPECT_EQ("error 3", Edited(
                           "5A00", [](Editor& e) { e.Insert(0, 2, 2, 0x5B, Hex("11")); }, 4));
}

TEST(BerTlvEdit, LengthFieldsGrowAndShrinkAcrossTheOneByteLimit) {
  // 30 { E1 (0x7F bytes: 04 7D and 125 bytes) }
  Bytes inner = Concat(Hex("047D"), Bytes(125, 0x33));
  const Bytes original = Concat(Concat(Hex("3081"), Bytes{0x81}), Concat(Hex("E17F"), inner));
  Editor e(original, 32767);
  e.Insert(5, 0x7F, 5, 0x5A, Hex("11"));  // at the start of E1's value
  const Bytes& grown = e.bytes();
  EXPECT_EQ("308185", ToHex(Bytes(grown.begin(), grown.begin() + 3)));
  EXPECT_EQ("e181825a0111047d", ToHex(Bytes(grown.begin() + 3, grown.begin() + 11)));
  EXPECT_EQ(original.size() + 4, grown.size());
  e.Delete(8);
  EXPECT_EQ(ToHex(original), ToHex(e.bytes()));
}

}  // namespace
}  // namespace kx::test
