// Parameters stored in machine memory, and the whole start-up path through a bound program:
// parameters and the reader port reach the program.
#include "startup/Parameters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "machine/Strings.h"
#include "protocol/Exceptions.h"
#include "support/ProgramFixture.h"

namespace kx::test {
namespace {

// A dynamic string is a 16-bit length followed by that many bytes, and handle 0 is read as the
// empty string. This lets the empty parameter pass whichever way it is stored.
std::string DynamicString(TestMachine& m, std::uint32_t handle) {
  if (handle == 0) return "";
  const std::uint16_t length = m.Read16(handle);
  return std::string(reinterpret_cast<const char*>(m.Span(handle + 2, length)), length);
}

TEST(Parameters, StoredAsOneBasedDynamicStringArray) {
  auto m = LoadProgram("END");
  StoreParameters(*m, {"ab", "", "xyz"});
  EXPECT_EQ(m->SysWord(sys::kNParams), 3);
  // The descriptor sits at a fixed offset in the data area. It holds the data pointer at +0, and
  // at +9 and +13 the one-based bounds, here 1 and 3.
  const std::uint32_t descriptor = m->dataStart + sys::kParamsDescriptor;
  EXPECT_EQ(m->Read32(descriptor + 9), 1u);
  EXPECT_EQ(m->Read32(descriptor + 13), 3u);
  // The data holds one 4-byte string handle per parameter, in argument order.
  const std::uint32_t data = m->Read32(descriptor);
  ASSERT_NE(data, 0u);
  EXPECT_EQ(DynamicString(*m, m->Read32(data)), "ab");
  EXPECT_EQ(DynamicString(*m, m->Read32(data + 4)), "");
  EXPECT_EQ(DynamicString(*m, m->Read32(data + 8)), "xyz");
}

TEST(Parameters, NoneLeavesTheDescriptorAlone) {
  auto m = LoadProgram("END");
  const std::uint32_t descriptor = m->dataStart + sys::kParamsDescriptor;
  // The sentinel 0x1234 shows that StoreParameters with no parameters writes only nParams and
  // leaves the descriptor alone.
  m->Write32(descriptor, 0x1234);
  StoreParameters(*m, {});
  EXPECT_EQ(m->SysWord(sys::kNParams), 0);
  EXPECT_EQ(m->Read32(descriptor), 0x1234u);
}

TEST(Parameters, NoRoomIsFatal) {
  auto m = LoadProgram("END");
  try {
    // A single 20000-byte parameter does not fit in the machine's memory. FAIL is reached only if
    // nothing is thrown.
    StoreParameters(*m, {std::string(20000, 'x')});
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Command-line parameters: not enough memory");
  }
}

// The program ends normally only if nParams is 2 and ComPort is 3.
constexpr const char* kCheckStartState =
    "LDI.G $nParams\n PUSHI 2\n JNE bad\n LDB.G $ComPort\n B2I\n PUSHI 3\n JNE bad\n END\n"
    "bad: ERROR 1";

// KX_REGISTRY_DIR points the registry at a fresh directory. The KXPORT value also tests that a
// leading space and a plus sign are accepted.
TEST(Startup, ParametersAndKxportReachTheProgram) {
  char dir[] = "/tmp/kxregXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("KX_REGISTRY_DIR", dir, 1);
  setenv("KXPORT", " +259", 1);  // low byte of 259 is 3
  const ProcessOutcome ok = RunBound(kCheckStartState, {"one", "two"});
  EXPECT_EQ(ok.status, 0) << ok.output;
  // With one parameter the nParams check jumps to bad, and PC=0016 is the address of its ERROR 1.
  const ProcessOutcome wrong = RunBound(kCheckStartState, {"one"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.output, "\nFatal error: PCode error 1 at PC=0016\n");
  // The variables are cleared so that later tests in the same process do not see them.
  unsetenv("KXPORT");
  unsetenv("KX_REGISTRY_DIR");
}

TEST(Startup, ResponseFileErrorsAreFatal) {
  char dir[] = "/tmp/kxrspXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir;
  auto write = [&base](const std::string& name, const std::string& text) {
    std::ofstream(base + "/" + name, std::ios::binary) << text;
  };
  // self.rsp names itself, while a.rsp and b.rsp name each other. Both cycles are reported on the
  // line that closes them, as written in the file, without the directory.
  write("self.rsp", "one\n@self.rsp\n");
  write("a.rsp", "@b.rsp\n");
  write("b.rsp", "@a.rsp\n");
  write("quote.rsp", "\"clear\x1B[2J\x07\x9B\xC3\xA9\n");
  // Control bytes in a file name are escaped the same way in both places the message quotes it.
  write("name.rsp", "@gone\x1B]0;title\x07\n");
  struct Case {
    std::string argument;
    std::string output;
  };
  const Case cases[] = {
      {"@missing.rsp", "\nFatal error: \"@missing.rsp\": file \"missing.rsp\" not found\n"},
      {"@" + base + "/self.rsp",
       "\nFatal error: \"@self.rsp\": response file names itself (directly or through another)\n"},
      {"@" + base + "/a.rsp",
       "\nFatal error: \"@a.rsp\": response file names itself (directly or through another)\n"},
      // Control bytes of a quoted line never reach the terminal raw; UTF-8 text stays.
      {"@" + base + "/quote.rsp",
       "\nFatal error: \"clear\\x1B[2J\\x07\\x9B\xC3\xA9: matching quote expected at end of "
       "line\n"},
      {"@" + base + "/name.rsp",
       "\nFatal error: \"@gone\\x1B]0;title\\x07\": file \"gone\\x1B]0;title\\x07\" not found\n"},
  };
  // Each case binds a program that only ends. Any response-file error therefore ends the run with
  // status 1 before the program starts.
  for (const Case& c : cases) {
    const ProcessOutcome r = RunBound("END", {c.argument});
    EXPECT_EQ(r.status, 1) << c.argument;
    EXPECT_EQ(r.output, c.output) << c.argument;
  }
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace kx::test
