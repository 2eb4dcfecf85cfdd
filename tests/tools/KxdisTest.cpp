// kxdis end to end: bundles the assembler would not write list as text that kxasm turns back
// into the same bytes, and a table of bad files with their message and exit status. The
// runtime refuses the bundles kxdis refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "machine/Assembler.h"
#include "support/ProgramFixture.h"
#include "tools/ToolProcess.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes Le32s(std::initializer_list<std::uint32_t> words) {
  Bytes out;
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return out;
}

Bundle Standard(const std::string& code = "END") {
  return Assemble(WithStandardLayout(code)).bundle;
}

// Raw bundle bytes from (name, data) records, duplicates allowed.
Bytes RawBundle(const std::vector<std::pair<std::string, Bytes>>& records) {
  Bytes out = {'K', 'X', 'I', 'R', 'B', 'N', 'D', 'L', 1, 0, 0, 0};
  const Bytes count = Le32s({static_cast<std::uint32_t>(records.size())});
  out.insert(out.end(), count.begin(), count.end());
  for (const auto& [name, data] : records) {
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    const Bytes size = Le32s({static_cast<std::uint32_t>(data.size())});
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

TEST(Kxdis, ListingsAssembleToTheSameBytes) {
  std::vector<std::pair<std::string, Bundle>> cases;
  {  // Short jumps back from the first bytes, to before address 0.
    Bundle b = Standard();
    b.Set("CODE", {0, 0, 0, 0, 0x49, 0x80, 0x49, 0xFE, 0x00});
    cases.emplace_back("negative short jump", b);
  }
  {  // Names the assembler must quote.
    Bundle b = Standard();
    for (const char* name : {"a,b", "x;y", " lead", "", "q\"\\", "\x01\xFF"}) b.Set(name, {1});
    cases.emplace_back("names", b);
  }
  {  // A standard resource missing, and another order.
    Bundle b;
    const Bundle s = Standard();
    for (const char* name : {"EXTR", "CODE", "DATA", "VMTP", "EEPR"})
      b.Set(name, name == std::string("EXTR") ? Bytes{7} : *s.Find(name));
    cases.emplace_back("missing VERS, other order", b);
  }
  {  // Inconsistent layouts the assembler refuses in its own directives: listed raw.
    Bundle b = Standard();
    b.Set("VMTP", {0, 0, 0x10, 0, 0, 0});  // memory smaller than the code
    b.Set("CODE", Bytes(40, 0));
    cases.emplace_back("code beyond memory", b);
    Bundle c = Standard();
    Bytes overlapping = Le32s({0x2000, 0x1000, 2, 0x2000, 4, 0x2002, 1});
    overlapping.insert(overlapping.begin() + 20, {1, 2, 3, 4});
    overlapping.push_back(9);
    c.Set("DATA", overlapping);
    cases.emplace_back("overlapping blocks", c);
    Bundle d = Standard();
    d.Set("DATA", Le32s({0x2000, 0x1000, 1, 0x3000, 0}));
    d.Set("EEPR", Le32s({0x1000, 0x2000, 0}));
    cases.emplace_back("regions overlap", d);
  }
  {  // Malformed standard resources.
    Bundle b = Standard();
    b.Set("VERS", {8});
    b.Set("VMTP", {1, 0, 0, 0x40, 0, 0});
    b.Set("CODE", {1, 2});
    b.Set("DATA", Le32s({0x2000, 0x1000, 5}));
    b.Set("EEPR", {});
    cases.emplace_back("malformed", b);
  }
  for (const auto& [name, bundle] : cases) {
    ScratchDirectory dir;
    const Bytes bytes = bundle.Serialize();
    dir.Write("in.kxb", Text(bytes));
    const ToolRun dis = RunTool("kxdis", {"in.kxb"}, dir.path());
    ASSERT_EQ(dis.status, 0) << name << ": " << dis.err;
    dir.Write("list.kxs", dis.out);
    const ToolRun as = RunTool("kxasm", {"list.kxs", "-o", "out.kxb"}, dir.path());
    EXPECT_EQ(as.status, 0) << name << ": " << as.err << dis.out;
    EXPECT_EQ(dir.Read("out.kxb"), Text(bytes)) << name << ":\n" << dis.out;
  }
}

TEST(Kxdis, BadFiles) {
  ScratchDirectory dir;
  const Bytes dup = RawBundle({{"VERS", {8, 39, 8, 5}}, {"CODE", {0, 0, 0, 0}}, {"CODE", {1}}});
  dir.Write("dup.kxb", Text(dup));
  dir.Write("text.txt", "hello");
  Bytes cut = Standard().Serialize();
  cut.resize(cut.size() - 1);
  dir.Write("cut.kxb", Text(cut));
  fs::create_directory(dir / "d");
  struct Case {
    std::vector<std::string> args;
    std::string message;
    int status;
  };
  const Case cases[] = {
      {{"dup.kxb"}, "kxdis: dup.kxb: resource name appears twice\n", 1},
      {{"text.txt"}, "kxdis: text.txt: bundle truncated\n", 1},
      {{"cut.kxb"}, "kxdis: cut.kxb: bundle truncated\n", 1},
      {{"d"}, "kxdis: d: Is a directory\n", 1},
      {{"/dev/zero"}, "kxdis: /dev/zero: larger than 64 MiB, not read\n", 1},
      {{}, "usage: kxdis FILE\n", 2},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunTool("kxdis", c.args, dir.path());
    EXPECT_EQ(run.status, c.status) << c.message;
    EXPECT_EQ(run.err, c.message);
  }
  // The runtime refuses the same bundle instead of letting one copy win.
  Bytes bound;
  {
    std::ifstream in(BinaryPath("kxrun"), std::ios::binary);
    bound.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  Bytes twice = Standard().Serialize();
  twice[12] = 6;  // one more record: CODE again
  const Bytes code = *Standard().Find("CODE");
  twice.insert(twice.end(), {4, 'C', 'O', 'D', 'E'});
  const Bytes size = Le32s({static_cast<std::uint32_t>(code.size())});
  twice.insert(twice.end(), size.begin(), size.end());
  twice.insert(twice.end(), code.begin(), code.end());
  bound.insert(bound.end(), twice.begin(), twice.end());
  const Bytes trailer = Le32s({static_cast<std::uint32_t>(twice.size()), 0});
  bound.insert(bound.end(), trailer.begin(), trailer.end());
  for (char c : std::string("KXIRTAIL")) bound.push_back(static_cast<std::uint8_t>(c));
  dir.Write("prog", Text(bound));
  fs::permissions(dir / "prog", fs::perms::owner_all);
  const ToolRun run = RunTool((dir / "prog").string(), {}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "\nFatal error: " + (dir / "prog").string() + ": error in file\n");
}

}  // namespace
}  // namespace kx::test
