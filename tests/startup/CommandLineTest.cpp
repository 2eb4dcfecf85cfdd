/*
 * Tests CommandLine::Parameters, which turns an argument vector into the parameter list and
 * expands @ response files. The fixture runs every case inside a fresh temporary directory that is
 * also the current directory, so relative response-file names resolve there. Write creates those
 * files. Parse prepends a program name as argv[0], so no expected list contains it. FatalText
 * turns a thrown FatalError into its text so that message cases can be tabled, and it returns "(no
 * error)" when parsing succeeds.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/Exceptions.h"
#include "startup/CommandLine.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using Params = std::vector<std::string>;

// Runs each case in a fresh temporary directory that is also the current directory.
class CommandLineTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of pattern in place, so pattern holds the real directory name once
  // it succeeds.
  void SetUp() override {
    char pattern[] = "/tmp/kxcmdline-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  // The old directory is restored before the removal, so the process never sits in a directory
  // that no longer exists.
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  void Write(const std::string& name, const std::string& text) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // args is taken by value so that inserting argv[0] leaves the caller's vector alone, and the
  // c_str pointers stay valid until Parameters returns.
  static Params Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "kxrun");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return CommandLine::Parameters(static_cast<int>(argv.size()), argv.data());
  }
  static std::string FatalText(std::vector<std::string> args) {
    try {
      Parse(std::move(args));
    } catch (const FatalError& e) {
      return e.text();
    }
    return "(no error)";
  }

  fs::path dir_;
  fs::path old_;
};

TEST_F(CommandLineTest, NoArgumentsGiveNoParameters) {
  EXPECT_EQ(Parse({}), Params{});
  // An argc of 0 with a null argv must also give an empty list, so the parser may not touch argv
  // when there are no arguments.
  EXPECT_EQ(CommandLine::Parameters(0, nullptr), Params{});
}

TEST_F(CommandLineTest, ResponseFileLinesReplaceTheArgument) {
  // Traced line by line: "x" stays; the all-blank line and the line starting with ' are dropped;
  // quoted "y z" loses its outer spaces and quotes but keeps the inner space; " hello world " is
  // trimmed; "" gives an empty parameter; and the quoted "@lit" is kept literally with its CR
  // dropped.
  Write("list", "x\n   \t\n' a comment\n  \"y z\"  \n hello world \n\"\"\n\"@lit\"\r\n");
  EXPECT_EQ(Parse({"a", "@list", "b"}), (Params{"a", "x", "y z", "hello world", "", "@lit", "b"}));
}

TEST_F(CommandLineTest, AtSignForms) {
  Write("f", "from file\n");
  // "@@x" gives a literal "@x"; "@" and "@  " give nothing; "@ f" skips the spaces and reads f; an
  // @ that is not first, as in "x@y", is plain text.
  EXPECT_EQ(Parse({"@@x", "@", "@  ", "@ f", "x@y"}), (Params{"@x", "from file", "x@y"}));
}

TEST_F(CommandLineTest, ResponseFilesNestAndLookBesideTheEnclosingFileFirst) {
  Write("sub/list", "one\n@inner\n@@two\nthree\n");
  Write("sub/inner", "from sub\n@deeper\n");
  Write("sub/deeper", "deepest\n");
  Write("inner", "from current directory\n");
  // The backslash is taken as a path separator. @inner inside sub/list is found in sub/ before the
  // current directory, and @@two gives a literal "@two".
  EXPECT_EQ(Parse({"@sub\\list", "end"}),
            (Params{"one", "from sub", "deepest", "@two", "three", "end"}));
  Write("other/list", "@inner\n");  // not beside it: the current directory's file
  // other/ holds no inner, so the lookup falls back to the current directory.
  EXPECT_EQ(Parse({"@other/list"}), Params{"from current directory"});
}

TEST_F(CommandLineTest, LongLinesAreSplitAt269Characters) {
  // The 300 L's become parameters of 269 and 31 characters, while a line of exactly 269 stays a
  // single parameter.
  Write("long", std::string(300, 'L') + "\n" + std::string(269, 'M') + "\nend\n");
  const Params params = Parse({"@long"});
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[0].size(), 269u);
  EXPECT_EQ(params[1].size(), 31u);
  EXPECT_EQ(params[2].size(), 269u);
  EXPECT_EQ(params[3], "end");
}

TEST_F(CommandLineTest, FatalMessages) {
  Write("quote", "ok\n  \"unclosed  \n");
  Write("lone", "\"\n");
  // A 261-character name is too long. The message shows only its first 40 characters, followed by
  // "...".
  const std::string longName(261, 'n');
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Quote errors quote the line with its leading spaces kept and its trailing spaces dropped.
  // Not-found errors quote the argument and then name the file without its @. A drive other than
  // C: is not found.
  const Case cases[] = {
      {{"@quote"}, "  \"unclosed: matching quote expected at end of line"},
      {{"@lone"}, "\": matching quote expected at end of line"},
      {{"@missing"}, "\"@missing\": file \"missing\" not found"},
      {{"@D:quote"}, "\"@D:quote\": file \"D:quote\" not found"},
      {{"@" + longName}, std::string(40, 'n') + "...: filename too long"},
  };
  for (const Case& c : cases) EXPECT_EQ(FatalText(c.args), c.message) << c.args[0];
  Write("drive", "ok\n");
  // The c: prefix is accepted and the file is read from the current directory.
  EXPECT_EQ(Parse({"@c:drive"}), Params{"ok"});  // C: is the one host drive
}

TEST_F(CommandLineTest, OverlongParameterIsCutTo32767Bytes) {
  // Only the first 32767 bytes of the 40000-byte argument are kept; the next argument is
  // unaffected.
  const Params params = Parse({std::string(40000, 'p'), "next"});
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0], std::string(32767, 'p'));
  EXPECT_EQ(params[1], "next");
}

TEST_F(CommandLineTest, MoreThan32767ParametersIsOutOfMemory) {
  std::string lines;
  // Exactly 32767 parameters fit, and one more raises the out-of-memory FatalError.
  for (int i = 0; i < 32767; ++i) lines += "p\n";
  Write("many", lines);
  EXPECT_EQ(Parse({"@many"}).size(), 32767u);
  EXPECT_EQ(FatalText({"@many", "one more"}), "Command-line parameters: not enough memory");
}

}  // namespace
}  // namespace kx
