// kxreg end to end: setting, reading with the type, deleting, options only before the command,
// and a table of bad requests with their messages and exit statuses.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "startup/ComPortSetting.h"
#include "support/ScopedEnvironment.h"
#include "tools/ToolProcess.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

constexpr char kKey[] = "Software\\Korvex\\QuillcardV8";

// Points the store at the scratch directory for the tools this test runs.
class KxregTest : public testing::Test {
 protected:
  // The tool runs with the scratch directory as its working directory and, by default, /dev/null
  // as standard input.
  ToolRun Kxreg(const std::vector<std::string>& args) { return RunTool("kxreg", args, dir.path()); }
  ScratchDirectory dir;
  // The store lives in the "store" subdirectory of the scratch directory, where the end of
  // BadRequests looks under HKCU.
  ScopedEnvironment store{"KX_REGISTRY_DIR", (dir / "store").c_str()};
  ScopedEnvironment port{"KXPORT", nullptr};  // the environment would win over the store
};

TEST_F(KxregTest, SetsReadsWithTheTypeAndDeletes) {
  EXPECT_EQ(Kxreg({"--help"}).status, 0);
  // 0x104 is 260, which comes back in decimal with its type as "number 260"; the name is set as
  // KXPORT and read as kxport, so value names match without regard to case.
  EXPECT_EQ(Kxreg({"set-number", kKey, "KXPORT", "0x104"}).status, 0);
  EXPECT_EQ(Kxreg({"read", kKey, "kxport"}).out, "number 260\n");
  // The runtime reads the same store in this process and yields 4 for the stored 260.
  EXPECT_EQ(ReadComPortSetting(), 4);
  EXPECT_EQ(Kxreg({"--machine", "set-string", kKey, "Reader", "My Reader"}).status, 0);
  EXPECT_EQ(Kxreg({"--machine", "read", kKey, "READER"}).out, "string My Reader\n");
  // Without --machine the read goes to the other root, where the value was never set.
  EXPECT_EQ(Kxreg({"read", kKey, "Reader"}).status, 1);  // the other root
  EXPECT_EQ(Kxreg({"--machine", "delete", kKey, "Reader"}).status, 0);
  // The second delete finds nothing to remove and exits with 1.
  EXPECT_EQ(Kxreg({"--machine", "delete", kKey, "Reader"}).status, 1);
}

TEST_F(KxregTest, OptionsComeOnlyBeforeTheCommand) {
  // Values that look like options are stored, not obeyed.
  for (const char* text : {"--help", "-h", "--machine", "--"}) {
    // A status of 0 and empty standard output show that the option-like text was not taken as
    // --help.
    const ToolRun set = Kxreg({"set-string", kKey, "Text", text});
    EXPECT_EQ(set.status, 0) << text;
    EXPECT_EQ(set.out, "") << text;
    EXPECT_EQ(Kxreg({"read", kKey, "Text"}).out, std::string("string ") + text + "\n");
  }
  // Here "--" ends the options so "-h" can be a value name; the read on the next line needs no
  // "--" because options are only taken before the command.
  EXPECT_EQ(Kxreg({"--", "set-number", kKey, "-h", "5"}).status, 0);
  EXPECT_EQ(Kxreg({"read", kKey, "-h"}).out, "number 5\n");
}

TEST_F(KxregTest, StringPortIsStoredWithAWarning) {
  const ToolRun run = Kxreg({"set-string", "\\software\\\\KORVEX\\quillcardv8\\", "kxport", "3"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err,
            "kxreg: warning: the runtime reads KXPORT as a number and ignores a string; use "
            "set-number\n");
  EXPECT_EQ(Kxreg({"read", kKey, "KXPORT"}).out, "string 3\n");
  EXPECT_EQ(Kxreg({"set-string", kKey, "Other", "3"}).err, "");
}

TEST_F(KxregTest, BadRequests) {
  // The value Present exists, so the case that appends an escape sequence to it fails only on the
  // name, and the message shows the escape as the text \x1B.
  ASSERT_EQ(Kxreg({"set-number", kKey, "Present", "1"}).status, 0);
  // 300 characters is over the 255-character limit for a key name.
  const std::string longName(300, 'k');
  struct Case {
    std::vector<std::string> args;
    std::string message;  // first line of standard error
    int status;
  };
  // Store and name errors exit with 1; bad numbers, unknown options or commands and wrong argument
  // counts exit with 2.
  const Case cases[] = {
      {{"set-number", "Software\\.values", "N", "1"},
       "kxreg: Software\\.values: key '.values': reserved name (the store's own file)",
       1},
      {{"set-number", "Software\\.LOCK\\x", "N", "1"},
       "kxreg: Software\\.LOCK\\x: key '.LOCK': reserved name (the store's own file)",
       1},
      {{"set-number", "Software\\" + longName, "N", "1"},
       "kxreg: Software\\" + longName + ": key '" + longName +
           "': name too long (at most 255 characters)",
       1},
      {{"read", "Software\\..", "N"}, "kxreg: Software\\..: key '..': not a key name", 1},
      {{"read", "Software\\Missing", "N"},
       "kxreg: Software\\Missing\\N: key not found or not accessible",
       1},
      {{"read", kKey, "Absent"}, std::string("kxreg: ") + kKey + "\\Absent: value not found", 1},
      {{"read", kKey, "Present\x1B[2J"},
       std::string("kxreg: ") + kKey + "\\Present\\x1B[2J: value not found",
       1},
      {{"set-number", kKey, "N", "-1"}, "kxreg: not a 32-bit number: '-1'", 2},
      {{"set-number", kKey, "N", "0x100000000"}, "kxreg: not a 32-bit number: '0x100000000'", 2},
      {{"--bogus", "read", kKey, "N"}, "kxreg: unknown option '--bogus'", 2},
      {{"read", kKey}, "kxreg: wrong number of arguments", 2},
      {{"bogus"}, "kxreg: unknown command 'bogus'", 2},
      {{"--machine"}, "kxreg: no command given", 2},
  };
  for (const Case& c : cases) {
    const ToolRun run = Kxreg(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0];
    // Only the first line of standard error is compared; when there is no newline, find gives npos
    // and substr takes the whole text.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.message) << c.args[0];
  }
  // Nothing was created for the refused key names.
  EXPECT_FALSE(fs::exists(dir / "store" / "HKCU" / "Software" / ".values"));
  EXPECT_FALSE(fs::exists(dir / "store" / "HKCU" / "Software" / ".LOCK"));
}

}  // namespace
}  // namespace kx::test
