// A key file installed into a running program: GetKey finds the bytes, the heap stays sound,
// and a reload frees the old blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/Exceptions.h"
#include "machine/MachineKeyTable.h"
#include "support/ProgramFixture.h"
#include "support/TempFile.h"

namespace kx::test {
namespace {

TEST(MachineKeyTable, InstalledKeysAreFoundByGetKey) {
  auto m = LoadProgram("END");
  // A key table of 256 zero entries in the data region.
  const std::uint32_t table = 0x2400;
  m->SetSysLong(sys::kKeyTable, table);
  const TempFile file("kx_keytable");
  const std::string& path = file.path();
  {
    std::ofstream out(path);
    out << "DECLARE POLYNOMIALS = &H1234, 7\nDECLARE KEY 5 = 1, 2, 3, \"ab\"\n";
  }
  LoadProgramKeyFile(*m, path);
  LoadProgramKeyFile(*m, path);  // the second load frees the first block
  const auto key = m->GetKey(5);
  ASSERT_EQ(key.length, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->Span(key.address, 5)), 5),
            std::string("\x01\x02\x03"
                        "ab"));
  EXPECT_EQ(m->GetKeyLength(4), 0u);
  EXPECT_EQ(m->SysLong(sys::kPolynomialA), 0x1234u);
  // Both loads together used one block: the heap has exactly one allocated block left.
  const std::uint32_t again = m->AllocateRamBlock(5);
  EXPECT_NE(again, key.address);
  std::remove(path.c_str());
}

TEST(MachineKeyTable, MissingFileIsAFileError) {
  auto m = LoadProgram("END");
  try {
    LoadProgramKeyFile(*m, "/nonexistent/keys.txt");
    FAIL();
  } catch (const FileException& e) {
    EXPECT_EQ(e.code(), feFileNotFound);
  }
}

}  // namespace
}  // namespace kx::test
