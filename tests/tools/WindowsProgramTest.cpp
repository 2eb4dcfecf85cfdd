// Programs taken from Windows executables, end to end with the real tools: the executables
// under tests/data/image/windows (made with the MinGW-w64 tool chain by make-fixtures.sh) bind
// and run exactly like the bundle they carry, list like it and extract to it; bad executables
// are refused with their message and nothing written; the runtime's own image checks report
// the same for a program from an executable as for the same bundle.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/PeBuilder.h"
#include "support/ProgramFixture.h"
#include "tools/ToolProcess.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(KX_SOURCE_DIR) / "tests/data/image/windows";

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class WindowsProgramTest : public testing::Test {
 protected:
  void SetUp() override { fs::copy_file(BinaryPath("kxrun"), dir / "kxrun"); }
  // Binds the program to ./prog and runs it with the arguments.
  ToolRun BindAndRun(const std::string& program, const std::vector<std::string>& args = {}) {
    const ToolRun bind = RunTool("kxbind", {"kxrun", program, "-o", "prog"}, dir.path());
    EXPECT_EQ(bind.status, 0) << program << ": " << bind.err;
    EXPECT_EQ(bind.err, "");
    return RunTool((dir / "prog").string(), args, dir.path());
  }
  ScratchDirectory dir;
};

TEST_F(WindowsProgramTest, ExecutablesFromBothToolChainsRunLikeTheirBundle) {
  fs::copy_file(kFixtures / "hello.kxb", dir / "hello.kxb");
  const ToolRun reference = BindAndRun("hello.kxb", {"one", "two"});
  ASSERT_EQ(reference.status, 0);
  ASSERT_NE(reference.out.find("Hello from a Windows executable"), std::string::npos);
  const ToolRun referenceListing = RunTool("kxdis", {"hello.kxb"}, dir.path());
  ASSERT_EQ(referenceListing.status, 0);
  for (const char* exe : {"hello-pe32.exe", "hello-pe64.exe", "hello-kxres.exe"}) {
    fs::copy_file(kFixtures / exe, dir / exe, fs::copy_options::overwrite_existing);
    const ToolRun run = BindAndRun(exe, {"one", "two"});
    EXPECT_EQ(run.status, reference.status) << exe;
    EXPECT_EQ(run.out, reference.out) << exe;
    EXPECT_EQ(run.err, reference.err) << exe;
    const ToolRun extract = RunTool("kxbind", {"--extract", exe, "-o", "x.kxb"}, dir.path());
    ASSERT_EQ(extract.status, 0) << exe << ": " << extract.err;
    EXPECT_EQ(dir.Read("x.kxb"), dir.Read("hello.kxb")) << exe;
    const ToolRun listing = RunTool("kxdis", {exe}, dir.path());
    EXPECT_EQ(listing.status, 0) << exe << ": " << listing.err;
    EXPECT_EQ(listing.out, referenceListing.out) << exe;
    EXPECT_EQ(RunTool("kxdis", {"x.kxb"}, dir.path()).out, listing.out) << exe;
  }
}

TEST_F(WindowsProgramTest, BadExecutablesAreRefusedAndNothingIsWritten) {
  for (const char* exe : {"incomplete.exe", "no-program.exe", "hello-pe32.exe"})
    fs::copy_file(kFixtures / exe, dir / exe);
  Bytes dos(64, 0);
  dos[0] = 'M';
  dos[1] = 'Z';
  dir.Write("dos.exe", Text(dos));
  const std::string whole = dir.Read("hello-pe32.exe");
  dir.Write("cut-header.exe", whole.substr(0, 0x90));
  dir.Write("cut-table.exe", whole.substr(0, 0x1A0));
  struct Case {
    const char* file;
    std::string message;  // after "TOOL: FILE: "
  };
  const Case cases[] = {
      {"incomplete.exe",
       "the Terminal program in this Windows executable is incomplete (missing: EEPR; empty: "
       "DATA)"},
      {"no-program.exe",
       "no Terminal program in this Windows executable (no resources of type KXIR)"},
      {"dos.exe", "not a Windows executable (no PE signature at 0x0; a DOS program?)"},
      {"cut-header.exe", "truncated Windows executable (the file header at 0x84 is cut short)"},
      {"cut-table.exe",
       "truncated Windows executable (the table of 3 sections at 0x178 is cut short)"},
  };
  const std::vector<std::string> before = dir.Entries();
  for (const Case& c : cases) {
    const std::string suffix = std::string(c.file) + ": " + c.message + "\n";
    ToolRun run = RunTool("kxbind", {"kxrun", c.file, "-o", "out"}, dir.path());
    EXPECT_EQ(run.status, 1) << c.file;
    EXPECT_EQ(run.err, "kxbind: " + suffix);
    run = RunTool("kxbind", {"--extract", c.file, "-o", "out.kxb"}, dir.path());
    EXPECT_EQ(run.status, 1) << c.file;
    EXPECT_EQ(run.err, "kxbind: " + suffix);
    run = RunTool("kxdis", {c.file}, dir.path());
    EXPECT_EQ(run.status, 1) << c.file;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "kxdis: " + suffix);
  }
  EXPECT_EQ(dir.Entries(), before);
  // The extract form takes exactly one program and an output.
  EXPECT_EQ(
      RunTool("kxbind", {"--extract", "kxrun", "hello-pe32.exe", "-o", "x"}, dir.path()).status, 2);
  EXPECT_EQ(RunTool("kxbind", {"--extract", "hello-pe32.exe"}, dir.path()).status, 2);
}

// Version, machine type and console size travel as they are: the runtime reports for the
// program of an executable what it reports for the same bundle.
TEST_F(WindowsProgramTest, ImageChecksReportAsForTheBundle) {
  struct Case {
    const char* name;
    const char* resource;
    Bytes bytes;
    std::string output;  // after "\nFatal error: <path>"
  };
  const std::string prog = (dir / "prog").string();
  const Case cases[] = {
      {"required runtime 8.40",
       "VERS",
       {8, 39, 8, 40},
       ": unknown version (software update required)\n"},
      {"image 8.04", "VERS", {8, 4, 8, 5}, ": obsolete version (please re-compile)\n"},
      {"machine type 1", "VMTP", {1, 0, 0, 0x40, 0, 0}, " is not a Terminal program image\n"},
      {"VMTP of 7 bytes", "VMTP", {0, 0, 0, 0x40, 0, 0, 0}, ": error in file\n"},
  };
  for (const Case& c : cases) {
    Bundle bundle = Assemble(WithStandardLayout("END")).bundle;
    bundle.Set(c.resource, c.bytes);
    dir.Write("p.kxb", Text(bundle.Serialize()));
    for (bool pe64 : {false, true}) {
      PeBuilder pe;
      pe.pe64 = pe64;
      pe.AddProgram(bundle);
      dir.Write("p.exe", Text(pe.Build()));
      const ToolRun fromExe = BindAndRun("p.exe");
      const ToolRun fromBundle = BindAndRun("p.kxb");
      EXPECT_EQ(fromExe.status, 1) << c.name;
      EXPECT_EQ(fromExe.out, "\nFatal error: " + prog + c.output) << c.name;
      EXPECT_EQ(fromExe.out, fromBundle.out) << c.name;
    }
  }
}

}  // namespace
}  // namespace kx::test
