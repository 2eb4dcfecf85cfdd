// The manual pages against the tools: every option a tool's --help names is described in the
// OPTIONS section of its page source (docs/man/TOOL.1.md) and the other way round, every tool
// has a page, and every tool reports the one project version.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "tools/ToolProcess.h"

#ifndef KX_PROJECT_VERSION
#error "the build defines KX_PROJECT_VERSION"
#endif

namespace kx::test {
namespace {

namespace fs = std::filesystem;

struct Tool {
  const char* name;     // the installed command
  std::string program;  // what the test runs
};

const std::vector<Tool>& Tools() {
  static const std::vector<Tool> tools = {
      {"kxasm", "kxasm"},
      {"kxdis", "kxdis"},
      {"kxbind", "kxbind"},
      {"kxreg", "kxreg"},
      {"kxsim", "kxsim"},
      {"kxvcard", "kxvcard"},
      {"kx-pcsc-stack", std::string(KX_SOURCE_DIR) + "/scripts/pcsc-stack.sh"},
  };
  return tools;
}

fs::path PageSource(const std::string& page) {
  return fs::path(KX_SOURCE_DIR) / "docs" / "man" / (page + ".md");
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every option word in a help text: a word of one or two dashes and a letter, not part of a
// longer word (so "non-zero" or "3B-00" name no option).
std::set<std::string> HelpOptions(const std::string& help) {
  static const std::regex option(R"((^|[\s\[(|,'"])(--?[A-Za-z][A-Za-z0-9-]*))");
  std::set<std::string> found;
  for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it)
    found.insert((*it)[2]);
  return found;
}

// The options a page describes: the first `code` of each "- " item of its OPTIONS section.
std::set<std::string> PageOptions(const std::string& source) {
  static const std::regex item(R"(^- `(--?[A-Za-z][A-Za-z0-9-]*)`)");
  std::set<std::string> found;
  std::istringstream lines(source);
  bool inOptions = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("## ", 0) == 0) inOptions = line == "## OPTIONS";
    std::smatch m;
    if (inOptions && std::regex_search(line, m, item)) found.insert(m[1]);
  }
  return found;
}

std::string Missing(const std::set<std::string>& from, const std::set<std::string>& in) {
  std::string list;
  for (const std::string& option : from)
    if (!in.count(option)) list += (list.empty() ? "" : " ") + option;
  return list;
}

TEST(ToolDocsTest, HelpAndPageListTheSameOptions) {
  for (const Tool& tool : Tools()) {
    const ToolRun run = RunTool(tool.program, {"--help"}, fs::temp_directory_path());
    ASSERT_EQ(run.status, 0) << tool.name << " --help: " << run.err;
    const std::string page = std::string(tool.name) + ".1";
    const std::string source = ReadText(PageSource(page));
    ASSERT_FALSE(source.empty()) << "no page source docs/man/" << page << ".md";
    const std::set<std::string> help = HelpOptions(run.out);
    const std::set<std::string> described = PageOptions(source);
    EXPECT_EQ(Missing(help, described), "")
        << tool.name << ": options in --help but not in docs/man/" << page << ".md";
    EXPECT_EQ(Missing(described, help), "")
        << tool.name << ": options in docs/man/" << page << ".md but not in --help";
    EXPECT_TRUE(help.count("--help") && help.count("--version")) << tool.name;
  }
}

TEST(ToolDocsTest, EveryToolHasAPageAndIsChecked) {
  std::set<std::string> checked;
  for (const Tool& tool : Tools()) checked.insert(tool.name);
  for (const auto& entry : fs::directory_iterator(fs::path(KX_SOURCE_DIR) / "tools")) {
    if (entry.path().extension() != ".cpp") continue;
    const std::string name = entry.path().stem().string();
    EXPECT_TRUE(fs::exists(PageSource(name + ".1")))
        << name << " has no docs/man/" << name << ".1.md";
    EXPECT_TRUE(checked.count(name)) << name << " is missing from this test's table";
  }
  // The runtime and uidreader take no options; their pages still exist.
  EXPECT_TRUE(fs::exists(PageSource("kxrun.7")));
  EXPECT_TRUE(fs::exists(PageSource("uidreader.1")));
}

TEST(ToolDocsTest, EveryToolReportsTheProjectVersion) {
  for (const Tool& tool : Tools()) {
    const ToolRun run = RunTool(tool.program, {"--version"}, fs::temp_directory_path());
    EXPECT_EQ(run.status, 0) << tool.name << ": " << run.err;
    EXPECT_EQ(run.out, std::string(tool.name) + " " + KX_PROJECT_VERSION + "\n");
  }
}

// The option finders themselves, on the shapes the helps and pages use.
TEST(ToolDocsTest, OptionWordsAreFoundWhereTheyAreWritten) {
  EXPECT_EQ(HelpOptions("usage: t [--machine] -o OUT\n  --a-b X   non-zero, 3B-00 (see --c)\n"
                        "  [-- REST...] 'd'|--e,--f\n"),
            (std::set<std::string>{"--a-b", "--c", "--e", "--f", "--machine", "-o"}));
  EXPECT_EQ(PageOptions("## SYNOPSIS\n- `--x`: no\n## OPTIONS\n- `-o` *F*: out\n"
                        "- `--sim-version` *V*: the older `--version` *V*\n  `--y` too\n"
                        "text `--z`\n## EXIT STATUS\n- `--w`: no\n"),
            (std::set<std::string>{"--sim-version", "-o"}));
}

}  // namespace
}  // namespace kx::test
