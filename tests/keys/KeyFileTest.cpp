// Key-file syntax: a table of files and what they must give, plus loading from disk.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "keys/KeyData.h"
#include "support/TempFile.h"

namespace kx {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct ExpectedKey {
  Bytes bytes;
  // Keys declared without an attribute keep kNoAttribute.
  std::uint8_t attribute = KeyData::kNoAttribute;
};

struct Case {
  const char* name;
  std::string text;
  bool ok;
  std::map<int, ExpectedKey> keys;  // every other key must be empty
  // Cases that declare no polynomials expect both values to stay kNoPolynomial.
  std::uint32_t polynomialA = KeyData::kNoPolynomial;
  std::uint32_t polynomialB = KeyData::kNoPolynomial;
};

// A key of n bytes 'x' given as quoted strings of 200 bytes, one per continued line.
std::string LongKey(std::size_t n) {
  // For n = 450 the text is " \"" plus 200 x's, then ", _", a newline and 200 more, then 50. Lines
  // are at most 221 characters, below the 255 split.
  std::string text = "DECLARE KEY 9 =";
  for (std::size_t at = 0; at < n; at += 200) {
    text +=
        (at == 0 ? " \"" : ", _\n\"") + std::string(std::min<std::size_t>(200, n - at), 'x') + "\"";
  }
  return text + "\n";
}

const std::vector<Case>& Cases() {
  // Worked values: &B101 = 5, &O17 = 15, &H1F = 31. A bare "& 17" reads as octal 15, and spaces
  // may follow &. LongLineSplitsAt255 pads the 17-character "DECLARE KEY 1 = 1" with 238 spaces to
  // reach 255.
  static const std::vector<Case> cases = {
      {"EightValuesNoLength",
       "DECLARE KEY 1 = 1,2,3,4,5,6,7,8\n",
       true,
       {{1, {{1, 2, 3, 4, 5, 6, 7, 8}}}}},
      {"LengthAndAttribute", "DECLARE KEY 7 (3, 15) = 1, 2, 3", true, {{7, {{1, 2, 3}, 15}}}},
      {"LengthOnly", "DECLARE KEY 0(2)=255,0", true, {{0, {{255, 0}}}}},
      {"DeclaredLengthDiffers", "DECLARE KEY 1 (4) = 1, 2, 3\n", false, {}},
      {"QuotedWithEscapes",
       "DECLARE KEY 3 = \"a\\\"b\\\\c\", 33\n",
       true,
       {{3, {{'a', '"', 'b', '\\', 'c', 33}}}}},
      {"ContinuationJoinsLines",
       "DECLARE KEY 2 = 1, 2, _ this is ignored\n   3, 4\n",
       true,
       {{2, {{1, 2, 3, 4}}}}},
      {"ContinuationBeforeComma", "DECLARE KEY 2 = 1 _\n , 2\n", true, {{2, {{1, 2}}}}},
      {"NumberForms",
       "DECLARE KEY 4 = &B101, &O17, &H1F, & 17, 09, &h1f, & H10, &o7, &b1\n",
       true,
       {{4, {{5, 15, 31, 15, 9, 31, 16, 7, 1}}}}},
      {"KeyNumber255", "DECLARE KEY 255 = 1", true, {{255, {{1}}}}},
      {"KeyNumber256", "DECLARE KEY 256 = 1\n", false, {}},
      {"CommentLines",
       "REM a remark\n' another\n\n   \t\nrem lower case\nDECLARE KEY 5 = 1 REM after\n"
       "DECLARE KEY 6 = 2 ' after\n",
       true,
       {{5, {{1}}}, {6, {{2}}}}},
      {"KeywordsAnyCase",
       "declare Key 1 = 1\nDeClArE pOlYnOmIaLs = 1, 2\n",
       true,
       {{1, {{1}}}},
       1,
       2},
      {"Polynomials",
       "DECLARE POLYNOMIALS = &H8000000D, 4294967295\n",
       true,
       {},
       0x8000000D,
       0xFFFFFFFF},
      {"LaterStatementsReplace",
       "DECLARE KEY 1 = 1\nDECLARE KEY 1 (2, 3) = 7, 8\nDECLARE POLYNOMIALS = 1, 2\n"
       "DECLARE POLYNOMIALS = 3, 4\n",
       true,
       {{1, {{7, 8}, 3}}},
       3,
       4},
      {"CrLfLines", "DECLARE KEY 1 = 1\r\nREM x\r\n", true, {{1, {{1}}}}},
      {"LongestKey",
       LongKey(KeyData::kMaxKeyLength),
       true,
       {{9, {Bytes(KeyData::kMaxKeyLength, 'x')}}}},
      {"TooManyBytes", LongKey(KeyData::kMaxKeyLength + 1), false, {}},
      // A line longer than 255 characters goes on as the next line.
      {"LongLineSplitsAt255",
       "DECLARE KEY 1 = 1" + std::string(255 - 17, ' ') + "DECLARE KEY 2 = 2",
       true,
       {{1, {{1}}}, {2, {{2}}}}},
      {"PolynomialOverflowDecimal", "DECLARE POLYNOMIALS = 4294967296, 1\n", false, {}},
      {"PolynomialOverflowHex", "DECLARE POLYNOMIALS = 1, &H100000000\n", false, {}},
      {"PolynomialsMissingComma", "DECLARE POLYNOMIALS = 1 2\n", false, {}},
      {"PolynomialsMissingEquals", "DECLARE POLYNOMIALS 1, 2\n", false, {}},
      {"ValueAbove255", "DECLARE KEY 1 = 256\n", false, {}},
      {"AttributeAbove15", "DECLARE KEY 1 (1, 16) = 1\n", false, {}},
      {"LengthZero", "DECLARE KEY 1 (0) = 1\n", false, {}},
      {"LengthAboveMaximum", "DECLARE KEY 1 (16384) = 1\n", false, {}},
      {"MissingCloseParen", "DECLARE KEY 1 (2 = 1, 2\n", false, {}},
      {"MissingEquals", "DECLARE KEY 1 1\n", false, {}},
      {"LengthWithoutValues", "DECLARE KEY 1 (4)\n", false, {}},
      {"NoValue", "DECLARE KEY 1 =\n", false, {}},
      {"NoValueBeforeComment", "DECLARE KEY 1 = ' nothing\n", false, {}},
      {"EmptyStringOnly", "DECLARE KEY 1 = \"\"\n", false, {}},
      {"TrailingComma", "DECLARE KEY 1 = 1,\n", false, {}},
      {"ContinuationAtEndOfFile", "DECLARE KEY 1 = 1, _", false, {}},
      {"UnterminatedString", "DECLARE KEY 1 = \"abc\n\"\n", false, {}},
      {"BackslashAtLineEnd", "DECLARE KEY 1 = \"abc\\\n", false, {}},
      {"TrailingToken", "DECLARE KEY 1 = 1 2\n", false, {}},
      {"UnknownKeyword", "DECLARE FOO = 1\n", false, {}},
      {"UnknownStatement", "DIM x\n", false, {}},
      {"KeywordRunsIntoLetters", "DECLAREKEY 1 = 1\n", false, {}},
      {"KeywordRunsIntoDigits", "DECLARE KEY1 = 1\n", false, {}},
      {"RemRunsIntoLetters", "REMARK\n", false, {}},
      {"AmpersandAlone", "DECLARE KEY 1 = &\n", false, {}},
      {"NotADigitOfTheBase", "DECLARE KEY 1 = &9\n", false, {}},
      {"BinaryDigitTwo", "DECLARE KEY 1 = &B2\n", false, {}},
      {"HexWithoutDigits", "DECLARE KEY 1 = &H\n", false, {}},
      {"NegativeNumber", "DECLARE KEY 1 = -1\n", false, {}},
      {"EmptyFile", "", true, {}},
  };
  // The table is built once as a static and returned by reference, which ValuesIn reads.
  return cases;
}

class KeyFileCases : public ::testing::TestWithParam<Case> {};

TEST_P(KeyFileCases, ParsesOrRejects) {
  const Case& c = GetParam();
  KeyData keys;
  if (!c.ok) {
    try {
      // Rejected cases check only the error code, not which statement failed.
      keys.LoadText(c.text, true);
      FAIL() << "accepted";
    } catch (const FileException& e) {
      EXPECT_EQ(feBadKeyFile, e.code());
    }
    return;
  }
  ASSERT_NO_THROW(keys.LoadText(c.text, true));
  EXPECT_EQ(c.polynomialA, keys.PolynomialA());
  EXPECT_EQ(c.polynomialB, keys.PolynomialB());
  // Every key number is checked, so a parse that set an extra key fails as surely as one that lost
  // a key.
  for (int n = 0; n < KeyData::kKeyCount; ++n) {
    std::uint32_t length = 0;
    const std::uint8_t* bytes = keys.GetKey(n, length);
    const auto it = c.keys.find(n);
    if (it == c.keys.end()) {
      EXPECT_EQ(nullptr, bytes) << "key " << n;
      EXPECT_EQ(0u, keys.GetKeyLength(n)) << "key " << n;
      continue;
    }
    ASSERT_NE(nullptr, bytes) << "key " << n;
    EXPECT_EQ(it->second.bytes, Bytes(bytes, bytes + length)) << "key " << n;
    EXPECT_EQ(it->second.bytes.size(), keys.GetKeyLength(n));
    EXPECT_EQ(it->second.attribute, keys.GetAttribute(n)) << "key " << n;
  }
}

// The generator makes each case name the test name, so the names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(KeyFiles, KeyFileCases, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeyData, StatementsBeforeAnErrorStayApplied) {
  KeyData keys;
  EXPECT_THROW(keys.LoadText("DECLARE KEY 1 = 1\nDECLARE POLYNOMIALS = 5, 6\nDECLARE KEY 2 =\n"
                             "DECLARE KEY 3 = 3\n",
                             true),
               FileException);
  EXPECT_EQ(1u, keys.GetKeyLength(1));
  EXPECT_EQ(5u, keys.PolynomialA());
  EXPECT_EQ(0u, keys.GetKeyLength(2));
  EXPECT_EQ(0u, keys.GetKeyLength(3));
}

TEST(KeyData, ClearFlagRemovesEarlierContents) {
  KeyData keys;
  keys.LoadText("DECLARE KEY 1 = 1\nDECLARE POLYNOMIALS = 5, 6\n", true);
  // With the clear flag false, the earlier key 1 and the polynomials survive the new load.
  keys.LoadText("DECLARE KEY 2 = 2\n", false);
  EXPECT_EQ(1u, keys.GetKeyLength(1));
  EXPECT_EQ(5u, keys.PolynomialA());
  keys.LoadText("DECLARE KEY 2 = 2\n", true);
  EXPECT_EQ(0u, keys.GetKeyLength(1));
  EXPECT_EQ(KeyData::kNoPolynomial, keys.PolynomialA());
  EXPECT_EQ(1u, keys.GetKeyLength(2));
}

TEST(KeyData, SetKeyCopiesAndResetsTheAttribute) {
  KeyData keys;
  keys.LoadText("DECLARE KEY 4 (2, 9) = 1, 2\n", true);
  Bytes source = {9, 8, 7};
  // SetKey copies the bytes: changing the source afterwards leaves the key unchanged, and the
  // attribute 9 goes back to none.
  keys.SetKey(4, source.data(), source.size());
  source[0] = 0;
  std::uint32_t length = 0;
  const std::uint8_t* bytes = keys.GetKey(4, length);
  EXPECT_EQ((Bytes{9, 8, 7}), Bytes(bytes, bytes + length));
  EXPECT_EQ(KeyData::kNoAttribute, keys.GetAttribute(4));
  // A null pointer with length 0 empties the key, and numbers out of range such as 256 or -1 read
  // as empty.
  keys.SetKey(4, nullptr, 0);
  EXPECT_EQ(nullptr, keys.GetKey(4, length));
  EXPECT_EQ(0u, length);
  EXPECT_EQ(nullptr, keys.GetKey(256, length));
  EXPECT_EQ(0u, keys.GetKeyLength(-1));
}

class KeyFileOnDisk : public ::testing::Test {
 protected:
  test::TempFile file_{"kx_keyfile"};
  // path_ is declared after file_, so the reference is bound only once the file object exists.
  const std::string& path_ = file_.path();
};

TEST_F(KeyFileOnDisk, LoadsLikeText) {
  // Key 1 is "ab" plus 3, three bytes across a continuation. The 300-space line is longer than 255
  // and gets split.
  const std::string text = "REM keys\nDECLARE KEY 1 = \"ab\", _\n 3\n" + std::string(300, ' ') +
                           "\nDECLARE POLYNOMIALS = 1, 2\n";
  std::ofstream(path_, std::ios::binary) << text;
  KeyData fromFile, fromText;
  fromFile.Load(path_, true);
  fromText.LoadText(text, true);
  EXPECT_EQ(3u, fromFile.GetKeyLength(1));
  EXPECT_EQ(fromText.GetKeyLength(1), fromFile.GetKeyLength(1));
  EXPECT_EQ(2u, fromFile.PolynomialB());
}

// Regression: the two line readers disagreed on a line of exactly 255 characters (the file
// reader leaves its line end to an empty next line, the text reader swallowed it).
TEST_F(KeyFileOnDisk, ReadersAgreeOnLinesOf255Characters) {
  for (const std::string tail : {"_", " ", "2"}) {
    std::string line = "DECLARE KEY 1 = 1, ";
    // Each tail pads the 19-character line to exactly 255. Only the error code and the key lengths
    // are compared, so the two readers may reject or accept, as long as they agree.
    line += std::string(255 - line.size() - tail.size(), ' ') + tail;
    const std::string text = line + "\n3\nDECLARE KEY 2 = 2\n";
    std::ofstream(path_, std::ios::binary) << text;
    KeyData fromFile, fromText;
    int fileCode = 0, textCode = 0;
    try {
      fromFile.Load(path_, true);
    } catch (const FileException& e) {
      fileCode = e.code();
    }
    try {
      fromText.LoadText(text, true);
    } catch (const FileException& e) {
      textCode = e.code();
    }
    EXPECT_EQ(fileCode, textCode) << "tail " << tail;
    EXPECT_EQ(fromFile.GetKeyLength(1), fromText.GetKeyLength(1)) << "tail " << tail;
    EXPECT_EQ(fromFile.GetKeyLength(2), fromText.GetKeyLength(2)) << "tail " << tail;
  }
}

TEST_F(KeyFileOnDisk, SyntaxErrorInFile) {
  std::ofstream(path_, std::ios::binary) << "DECLARE KEY 1 = 1\nDECLARE KEY 256 = 1\n";
  KeyData keys;
  try {
    keys.Load(path_, true);
    FAIL();
  } catch (const FileException& e) {
    EXPECT_EQ(feBadKeyFile, e.code());
  }
  EXPECT_EQ(1u, keys.GetKeyLength(1));
}

TEST_F(KeyFileOnDisk, MissingFile) {
  KeyData keys;
  try {
    keys.Load(path_ + ".missing", true);
    FAIL();
  } catch (const FileException& e) {
    // A missing file gives feFileNotFound, not the syntax code.
    EXPECT_EQ(feFileNotFound, e.code());
  }
}

}  // namespace
}  // namespace kx
