// Two runtimes open the same host file: the first holds it open with one sharing mode while the
// second opens it with another, and the second sees exactly the refusal or the sharing the mode
// bytes give, across processes as within one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/Codes.h"
#include "support/ProgramBuilder.h"
#include "support/ProgramFixture.h"
#include "toolchain/Assembler.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

struct SharingCase {
  const char* name;
  std::uint8_t holder, second;  // mode bytes: bits 4-7 mode, 2-3 access, 0-1 sharing
  std::uint16_t secondError;    // FileError of the second open
};

class HostFileSharing : public ::testing::TestWithParam<SharingCase> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kx-share-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv("KX_REGISTRY_DIR", (dir_ + "/registry").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Binds the program (code only, the standard layout) as dir/name.
  void Bind(const std::string& name, const std::string& code) {
    const Bytes bytes = Assemble(WithStandardLayout(code)).bundle.Serialize();
    std::ofstream(dir_ + "/" + name + ".kxb", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    ASSERT_EQ(std::system((BinaryPath("kxbind") + " " + BinaryPath("kxrun") + " " + dir_ + "/" +
                           name + ".kxb -o " + dir_ + "/" + name)
                              .c_str()),
              0);
  }
  std::string dir_;
};

TEST_P(HostFileSharing, SecondRuntimeSeesTheSharingOfTheFirst) {
  const SharingCase& c = GetParam();
  std::ofstream(dir_ + "/shared") << "content";
  // The holder opens the file, then makes "ready" and keeps the file open for 30 s (it is ended
  // once the second is done).
  ProgramBuilder holder;
  holder.I(1).I(0).Str("shared").Op("SYSCALL Open, " + std::to_string(c.holder));
  holder.I(2).I(0).Str("ready").Op("SYSCALL Open, " + std::to_string(0x4B));
  holder.I(2).Op("SYSCALL Close");
  holder.L(30000).Call(0, 100).Op("ADJSP -4").Op("SYSCALL CloseAll");
  ASSERT_NO_FATAL_FAILURE(Bind("holder", holder.Source()));
  // The second prints the FileError of its open.
  ProgramBuilder second;
  second.I(1).I(0).Str("shared").Op("SYSCALL Open, " + std::to_string(c.second));
  second.I(0).Op("LDB.G $FileError").Op("B2I").Op("I2L").Op("SYSCALL PrintLong");
  second.Op("SYSCALL PrintNewLine").Op("ADJSP -2").Op("SYSCALL CloseAll");
  ASSERT_NO_FATAL_FAILURE(Bind("second", second.Source()));

  // The second starts once the holder has the file open.
  std::ofstream(dir_ + "/run.sh")
      << "cd '" << dir_ << "' || exit 1\n"
      << "./holder </dev/null >holder.out 2>&1 & holder=$!\n"
      << "for i in $(seq 1 1000); do [ -e ready ] && break; sleep 0.01; done\n"
      << "./second </dev/null 2>&1\n"
      << "kill $holder; wait\n";
  std::string output;
  FILE* pipe = ::popen(("bash '" + dir_ + "/run.sh'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[256];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  std::istringstream in(output);
  int error = -1;
  in >> error;
  EXPECT_EQ(error, c.secondError) << output;
  // A refused open never truncates the file.
  std::ifstream file(dir_ + "/shared");
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), c.secondError == feFileOK && c.second == 0x48 ? "" : "content");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HostFileSharing,
    ::testing::Values(SharingCase{"InputSharedTwice", 0x34, 0x34, feFileOK},
                      SharingCase{"ExclusiveRefusesInput", 0x2F, 0x34, feFileNotFound},
                      SharingCase{"ExclusiveRefusesOutput", 0x2F, 0x4B, feOpenError},
                      SharingCase{"DenyWriteRefusesReadWrite", 0x36, 0x2C, feOpenError},
                      SharingCase{"SharedInputAllowsSharedOutput", 0x34, 0x48, feFileOK},
                      SharingCase{"SharedInputRefusesExclusiveOutput", 0x34, 0x4B, feOpenError}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kx::test
