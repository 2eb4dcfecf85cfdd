// kxbind end to end: binding and rebinding, and a table of bad runtimes, bundles and outputs,
// each with its message and exit status, leaving nothing behind and overwriting nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/ProgramFixture.h"
#include "toolchain/Assembler.h"
#include "tools/ToolProcess.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

// Returns the serialized bundle as a string, the form ScratchDirectory::Write takes.
std::string BundleBytes(const std::string& code) {
  const Bytes bytes = Assemble(WithStandardLayout(code)).bundle.Serialize();
  return std::string(bytes.begin(), bytes.end());
}

// Each test starts with p.kxb, a bundle of only END, and a copy of kxrun. Bind runs kxbind with
// that directory as the working directory.
class KxbindTest : public testing::Test {
 protected:
  void SetUp() override {
    dir.Write("p.kxb", BundleBytes("END"));
    fs::copy_file(BinaryPath("kxrun"), dir / "kxrun");
  }
  ToolRun Bind(const std::string& runtime, const std::string& output) {
    return RunTool("kxbind", {runtime, "p.kxb", "-o", output}, dir.path());
  }
  ScratchDirectory dir;
};

TEST_F(KxbindTest, BindsAndRebindsToTheSameBytes) {
  ASSERT_EQ(Bind("kxrun", "prog").status, 0);
  // The bound program runs on its own, and the next line checks that the owner may execute it.
  EXPECT_EQ(RunTool((dir / "prog").string(), {}, dir.path()).status, 0);
  EXPECT_TRUE((fs::status(dir / "prog").permissions() & fs::perms::owner_exec) != fs::perms::none);
  // Binding to a bound program replaces its bundle; an existing regular output is replaced.
  dir.Write("other.kxb", BundleBytes("NOP\n END"));
  // prog already carries a bundle, so this binds on top of a bound program.
  ASSERT_EQ(RunTool("kxbind", {"prog", "other.kxb", "-o", "prog2"}, dir.path()).status, 0);
  // Binding prog2 onto itself with p.kxb must give the same bytes as prog, so the earlier bundle
  // is fully replaced. The list of entries then shows that no temporary file remains.
  ASSERT_EQ(RunTool("kxbind", {"prog2", "p.kxb", "-o", "prog2"}, dir.path()).status, 0);
  EXPECT_EQ(dir.Read("prog2"), dir.Read("prog"));
  EXPECT_EQ(dir.Entries(),
            (std::vector<std::string>{"kxrun", "other.kxb", "p.kxb", "prog", "prog2"}));
}

TEST_F(KxbindTest, TemporaryNamePlantedAsLinkIsNotFollowed) {
  dir.Write("victim", "keep me");
  // prog.tmp is the name checked here for the temporary output. After binding, the file at the end
  // of the link must keep its text and must not gain execute permission.
  fs::create_symlink(dir / "victim", dir / "prog.tmp");
  ASSERT_EQ(Bind("kxrun", "prog").status, 0);
  EXPECT_EQ(dir.Read("victim"), "keep me");
  EXPECT_EQ(fs::status(dir / "victim").permissions() & fs::perms::owner_exec, fs::perms::none);
}

// prepare changes the case's scratch directory before kxbind runs; name labels any failure, and
// status is the expected exit code.
struct BadCase {
  const char* name;
  std::function<void(ScratchDirectory&)> prepare;
  std::vector<std::string> args;
  std::string message;  // standard error, whole
  int status;
};

TEST_F(KxbindTest, BadInputsAndOutputs) {
  // One message is shared by the four damaged-bound-program cases below.
  const std::string damaged =
      "kxbind: bound: the program bound to it is damaged (no valid bundle and trailer after the "
      "runtime); bind to the bare kxrun instead\n";
  // Binds kxrun and p.kxb to "bound", then rewrites the file with the bytes that change returns. A
  // failing ASSERT_EQ returns only from this lambda.
  auto bound = [](ScratchDirectory& d, const std::function<void(std::string&)>& change) {
    ASSERT_EQ(RunTool("kxbind", {"kxrun", "p.kxb", "-o", "bound"}, d.path()).status, 0);
    std::string bytes = d.Read("bound");
    change(bytes);
    d.Write("bound", bytes);
  };
  const BadCase cases[] = {
      {"text file as runtime",
       [](ScratchDirectory& d) { d.Write("t.txt", "#!/bin/sh\n"); },
       {"t.txt", "p.kxb", "-o", "out"},
       "kxbind: t.txt: not a runtime executable (expected kxrun or a program bound to it)\n",
       1},
      {"other executable as runtime",
       [](ScratchDirectory& d) { fs::copy_file(BinaryPath("kxasm"), d / "kxasm"); },
       {"kxasm", "p.kxb", "-o", "out"},
       "kxbind: kxasm: not a runtime executable (expected kxrun or a program bound to it)\n",
       1},
      {"trailer magic damaged",
       [&](ScratchDirectory& d) { bound(d, [](std::string& b) { b.back() = 'X'; }); },
       {"bound", "p.kxb", "-o", "out"},
       damaged,
       1},
      {"trailer size damaged",
       [&](ScratchDirectory& d) { bound(d, [](std::string& b) { b[b.size() - 16] ^= 1; }); },
       {"bound", "p.kxb", "-o", "out"},
       damaged,
       1},
      {"bound bundle damaged",
       [&](ScratchDirectory& d) {
         // rfind finds the last KXIRBNDL, the bundle after the runtime; the offset 7 is its final
         // 'L'.
         bound(d, [](std::string& b) { b[b.rfind("KXIRBNDL") + 7] = 'X'; });
       },
       {"bound", "p.kxb", "-o", "out"},
       damaged,
       1},
      {"bytes after the trailer",
       [&](ScratchDirectory& d) { bound(d, [](std::string& b) { b += "junk"; }); },
       {"bound", "p.kxb", "-o", "out"},
       damaged,
       1},
      {"endless runtime",
       [](ScratchDirectory&) {},
       {"/dev/zero", "p.kxb", "-o", "out"},
       "kxbind: /dev/zero: larger than 512 MiB, not read\n",
       1},
      {"missing runtime",
       [](ScratchDirectory&) {},
       {"nope", "p.kxb", "-o", "out"},
       "kxbind: nope: No such file or directory\n",
       1},
      {"bad bundle",
       [](ScratchDirectory& d) { d.Write("b.kxb", "KXIRBNDX"); },
       {"kxrun", "b.kxb", "-o", "out"},
       "kxbind: b.kxb: not a program bundle (bad magic)\n",
       1},
      {"directory as output",
       [](ScratchDirectory& d) { fs::create_directory(d / "d"); },
       {"kxrun", "p.kxb", "-o", "d"},
       "kxbind: d: Is a directory\n",
       1},
      {"FIFO as output",
       [](ScratchDirectory& d) { ::mkfifo((d / "f").c_str(), 0600); },
       {"kxrun", "p.kxb", "-o", "f"},
       "kxbind: f: exists and is not a regular file, not replaced\n",
       1},
      {"device as output",
       [](ScratchDirectory&) {},
       {"kxrun", "p.kxb", "-o", "/dev/full"},
       "kxbind: /dev/full: exists and is not a regular file, not replaced\n",
       1},
      {"symbolic link as output",
       [](ScratchDirectory& d) {
         d.Write("victim", "keep me");
         // The link target is relative, so it resolves to victim in the same directory.
         fs::create_symlink("victim", d / "link");
       },
       {"kxrun", "p.kxb", "-o", "link"},
       "kxbind: link: exists and is not a regular file, not replaced\n",
       1},
      {"output directory missing",
       [](ScratchDirectory&) {},
       {"kxrun", "p.kxb", "-o", "no/out"},
       "kxbind: cannot create a temporary file in no/: No such file or directory\n",
       1},
      {"no output",
       [](ScratchDirectory&) {},
       {"kxrun", "p.kxb"},
       "usage: kxbind [RUNTIME] PROGRAM -o OUTPUT\n"
       "       kxbind --extract PROGRAM -o BUNDLE\n",
       2},
  };
  // Every case builds a fresh directory like the fixture's. The snapshot is taken after prepare,
  // so only changes made by kxbind show.
  for (const BadCase& c : cases) {
    ScratchDirectory d;
    d.Write("p.kxb", BundleBytes("END"));
    fs::copy_file(BinaryPath("kxrun"), d / "kxrun");
    c.prepare(d);
    const std::vector<std::string> before = d.Entries();
    const ToolRun run = RunTool("kxbind", c.args, d.path());
    EXPECT_EQ(run.status, c.status) << c.name;
    // Every case compares the prefix, and the whole text is compared only for status 1, so the
    // usage case may print more after its two lines.
    EXPECT_EQ(run.err.substr(0, c.message.size()), c.message) << c.name;
    if (c.status == 1) {
      EXPECT_EQ(run.err, c.message) << c.name;
    }
    // Even a failed run must leave the directory's entries as they were and must keep the link
    // target's text.
    EXPECT_EQ(d.Entries(), before) << c.name << ": a file was left behind";
    if (fs::exists(d / "victim")) {
      EXPECT_EQ(d.Read("victim"), "keep me") << c.name;
    }
  }
}

// Without RUNTIME kxbind binds to the kxrun beside it (a build tree), else to the installed
// one relative to its own directory, and names both places when neither holds a runtime.
TEST(KxbindDefaultRuntimeTest, BesideItselfOrInstalled) {
  // In the third case kxrun sits in usr/lib, which is neither beside kxbind nor in usr/lib/korvex.
  const struct {
    const char* name;
    const char* toolDir;     // where kxbind is
    const char* runtimeDir;  // where kxrun is
    bool found;
  } cases[] = {
      {"build tree", "tree", "tree", true},
      {"installed", "usr/bin", "usr/lib/korvex", true},
      {"runtime in no place looked at", "usr/bin", "usr/lib", false},
  };
  for (const auto& c : cases) {
    ScratchDirectory d;
    d.Write("p.kxb", BundleBytes("END"));
    fs::create_directories(d / c.toolDir);
    fs::create_directories(d / c.runtimeDir);
    fs::copy_file(BinaryPath("kxbind"), d / c.toolDir / "kxbind");
    fs::copy_file(BinaryPath("kxrun"), d / c.runtimeDir / "kxrun");
    // kxbind runs from its copied place with no RUNTIME argument, so it must search for a runtime
    // itself.
    const ToolRun run =
        RunTool((d / c.toolDir / "kxbind").string(), {"p.kxb", "-o", "prog"}, d.path());
    if (c.found) {
      ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
      EXPECT_EQ(RunTool((d / "prog").string(), {}, d.path()).status, 0) << c.name;
    } else {
      EXPECT_EQ(run.status, 1) << c.name;
      const std::string bin = (d / c.toolDir).string();
      // The installed place is printed as an already resolved path under the scratch directory,
      // d/usr/lib/korvex/kxrun, and not relative to usr/bin.
      EXPECT_EQ(run.err, "kxbind: no runtime found (looked for " + bin + "/kxrun and " +
                             d.path().string() +
                             "/usr/lib/korvex/kxrun); name the RUNTIME to bind to\n")
          << c.name;
      // When no runtime is found, no output file may be created.
      EXPECT_FALSE(fs::exists(d / "prog")) << c.name;
    }
  }
}

}  // namespace
}  // namespace kx::test
