/*
 * Checks the name lookups in base/Codes.h. File errors without a name fall back to four-digit hex
 * text, while the status-word and P-code error lookups give null for codes without a name.
 */
#include <gtest/gtest.h>

#include "base/Codes.h"

namespace kx {
namespace {

TEST(Codes, FileErrorNames) {
  EXPECT_STREQ(FileErrorName(105), "feBadKXFile");
  // An unnamed file error becomes 0x followed by four hex digits.
  EXPECT_STREQ(FileErrorName(39), "0x0027");
  EXPECT_STREQ(FileErrorName(99), "0x0063");
  EXPECT_STREQ(FileErrorName(0), "feFileOK");
}

TEST(Codes, NumbersAndNames) {
  EXPECT_EQ(swCommandOK, 0x9000);
  EXPECT_EQ(swNoCardReader, 0x6790);
  EXPECT_STREQ(StatusWordName(0x67AA), "swKXMDCardObsolete");
  EXPECT_EQ(StatusWordName(0x679E), nullptr);  // the one terminal code without a name
  EXPECT_EQ(pcInvalidAddress, 23);
  EXPECT_STREQ(PCodeErrorName(23), "pcInvalidAddress");
  EXPECT_EQ(PCodeErrorName(0), nullptr);
  EXPECT_STREQ(ExecutionStateName(27), "esUncaughtException");
  EXPECT_STREQ(FileErrorNameOrNull(115), "feBadConfigFile");
}

}  // namespace
}  // namespace kx
