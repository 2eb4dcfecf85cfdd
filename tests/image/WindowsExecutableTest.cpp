// The reader of Windows executables: the program found among other resources in PE32 and PE32+,
// the language and name rules, and a table of hostile files, each refused with its own error.
#include <gtest/gtest.h>

#include <functional>

#include "image/WindowsExecutable.h"
#include "support/PeBuilder.h"
#include "support/ProgramFixture.h"

namespace kx::test {
namespace {

using Kind = WindowsExecutableError::Kind;

// Each call assembles the program afresh, so the tests compare bundles through Listed rather than
// by identity.
Bundle Program() { return Assemble(WithStandardLayout("NOP\n END")).bundle; }

// A program among an icon, a string table and named types sorting before and after KXIR.
PeBuilder StandardPe(bool pe64 = false) {
  PeBuilder pe;
  pe.pe64 = pe64;
  // The 40 bytes of 0x11 under #3/#1 are later overwritten to plant a name string one byte past
  // their start; a length word plus four UTF-16 units needs 2 + 8 = 10 bytes, which fits.
  pe.Add(u"#3", u"#1", 0x409, Bytes(40, 0x11));
  pe.Add(u"#6", u"#1", 0, {1, 0, 'a', 0});
  // KXIA also has a resource named CODE, so a reader that took the first CODE it met, whatever its
  // type, would return these four 9s instead of the program's code.
  pe.Add(u"KXIA", u"CODE", 0, {9, 9, 9, 9});
  pe.Add(u"KXIZ", u"VERS", 0, {9});
  pe.AddProgram(Program());
  // A NOTE name, which is not one of the program's resources, follows the program under KXIR, so
  // extra names under that type must be passed over.
  pe.Add(u"KXIR", u"NOTE", 0, {1, 2, 3});
  return pe;
}

// The serialized bytes are put in a string so that EXPECT_EQ can compare two bundles byte for byte
// and print both when they differ.
std::string Listed(const Bundle& b) {
  const Bytes bytes = b.Serialize();
  return std::string(bytes.begin(), bytes.end());
}

TEST(WindowsExecutable, FindsTheProgramInPe32AndPe32Plus) {
  // The same resources are built once with a PE32 and once with a PE32+ optional header, so both
  // header layouts are read.
  for (bool pe64 : {false, true}) {
    PeBuilder pe = StandardPe(pe64);
    const Bytes file = pe.Build();
    EXPECT_TRUE(LooksLikeWindowsExecutable(file));
    EXPECT_EQ(Listed(ProgramFromWindowsExecutable(file)), Listed(Program())) << pe64;
    // The resources are views into the file, not copies.
    const auto found = FindProgramResources(file);
    EXPECT_EQ(found[2].name, "CODE");
    // Pointer equality, not only equal content, proves a view: the data begins at the file offset
    // where the builder placed KXIR/CODE/0.
    EXPECT_EQ(found[2].data.data(), file.data() + pe.layout.data.at("KXIR/CODE/0"));
  }
}

TEST(WindowsExecutable, ChoosesNeutralThenUsEnglishThenLowestLanguage) {
  struct Case {
    std::vector<std::uint16_t> languages;
    std::uint16_t chosen;
  };
  // Worked choices: {0x407, 0x409, 0} gives 0 because neutral wins; {0x40C, 0x409, 0x407} gives
  // 0x409; {0x40C, 0x407} has neither, so the lowest, 0x407, wins; {0x800, 0x400} gives 0x400.
  const Case cases[] = {
      {{0x407, 0x409, 0}, 0},  {{0x40C, 0x409, 0x407}, 0x409},
      {{0x40C, 0x407}, 0x407}, {{0x800, 0x400}, 0x400},
      {{0xFFFF}, 0xFFFF},      {{0x409}, 0x409},
  };
  for (const Case& c : cases) {
    PeBuilder pe;
    const Bundle program = Program();
    // The four other resources go in with language 0 only, so CODE is the one resource where a
    // language has to be chosen.
    for (const char16_t* name : {u"VERS", u"VMTP", u"DATA", u"EEPR"}) {
      std::string n;
      // Each UTF-16 unit is narrowed to char, which keeps the text intact because every one of
      // these names is ASCII.
      for (const char16_t* p = name; *p; ++p) n += static_cast<char>(*p);
      pe.Add(u"KXIR", name, 0, *program.Find(n));
    }
    for (std::uint16_t language : c.languages)
      pe.Add(u"KXIR", u"CODE", language, {static_cast<std::uint8_t>(language), 0, 0, 0, 1});
    const Bytes file = pe.Build();
    const auto found = FindProgramResources(file);
    EXPECT_EQ(found[2].language, c.chosen);
    EXPECT_EQ(found[2].data[0], static_cast<std::uint8_t>(c.chosen));
  }
}

TEST(WindowsExecutable, NamesCompareWithoutCaseAsUtf16) {
  struct Case {
    std::u16string type, name;
    bool found;
  };
  // Only ASCII letters fold: the refused cases reject a name with an embedded NUL (length five), a
  // prefix, Unicode folding of the fullwidth K and the dotted I, a lone surrogate, and a unit
  // whose low byte alone matches.
  const Case cases[] = {
      {u"kxir", u"code", true},
      {u"KxIr", u"CoDe", true},
      {std::u16string(u"KXIR\0", 5), u"CODE", false},  // five characters
      {u"KXI", u"CODE", false},
      {u"\uFF2BXIR", u"CODE", false},  // fullwidth K
      {u"KXIR", u"C\u0130DE", false},  // I with dot above
      {u"KXIR", u"\xD800ODE", false},  // unpaired surrogate
      {u"\u014BXIR", u"CODE", false},  // low byte 'K'
  };
  for (const Case& c : cases) {
    PeBuilder pe;
    const Bundle program = Program();
    for (const char* n : {"VERS", "VMTP", "DATA", "EEPR"})
      pe.Add(c.type, std::u16string(n, n + 4), 0, *program.Find(n));
    pe.Add(c.type, c.name, 0, *program.Find("CODE"));
    const Bytes file = pe.Build();
    if (c.found) {
      EXPECT_EQ(Listed(ProgramFromWindowsExecutable(file)), Listed(program));
    } else {
      // Only the exception class is checked here, because the different failures throw different
      // kinds.
      EXPECT_THROW(FindProgramResources(file), WindowsExecutableError);
    }
  }
}

// Names need no alignment: a type name at an odd offset is found.
TEST(WindowsExecutable, NameAtAnOddOffsetIsRead) {
  PeBuilder pe = StandardPe();
  Bytes file = pe.Build();
  // The key ends in 1033, which is 0x409 in decimal. Adding 1 gives an odd offset inside the
  // icon's data.
  const std::size_t odd = pe.layout.data.at("#3/#1/1033") + 1;  // inside the icon's bytes
  // The name is written as a length word of 4 followed by four UTF-16 units spelling KXIR.
  Put16(file, odd, 4);
  for (std::size_t i = 0; i < 4; ++i) Put16(file, odd + 2 + 2 * i, "KXIR"[i]);
  // In the PE resource format, the high bit of an entry's first word marks a name, and the low
  // bits are that name's offset from the resource root. This points KXIR's type entry at the
  // planted string.
  Put32(file, pe.layout.typeEntry.at("KXIR"),
        0x80000000u | static_cast<std::uint32_t>(odd - pe.layout.root));
  EXPECT_EQ(Listed(ProgramFromWindowsExecutable(file)), Listed(Program()));
}

// damage changes the built bytes in place, locating fields through the builder's layout. An empty
// message means that only the kind is checked.
struct Hostile {
  const char* name;
  std::function<void(Bytes&, const PeBuilder::Layout&)> damage;
  Kind kind;
  std::string message;  // whole text
};

// Formats v as 0x followed by uppercase hex digits with no padding, for example 0x138. 24 chars
// hold the 18 characters of a 64-bit value plus the NUL.
std::string Hex(std::size_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%zX", v);
  return text;
}

TEST(WindowsExecutable, HostileFilesGiveTheirErrors) {
  using L = PeBuilder::Layout;
  // Every kMalformedDirectory error must start with this prefix. The loop below checks it even for
  // cases that give no full message.
  const std::string malformed = "malformed resource directory at file offset ";
  // The messages follow the layout: PE signature at 0x40, file header at 0x44, optional header at
  // 0x58. The 0x138 section table is 0x58 + 0xE0. The data directory count sits 20 bytes before
  // the resource directory entry, so a count of 2 leaves resources out.
  const Hostile cases[] = {
      {"not MZ", [](Bytes& f, const L&) { f[1] = 'Y'; }, Kind::kNotExecutable,
       "not a Windows executable (no MZ header)"},
      {"DOS program", [](Bytes& f, const L&) { f[0x41] = 'X'; }, Kind::kNotExecutable,
       "not a Windows executable (no PE signature at 0x40; a DOS program?)"},
      {"PE offset past the end", [](Bytes& f, const L&) { Put32(f, 0x3C, 0xFFFFFFFE); },
       Kind::kTruncated,
       "truncated Windows executable (its PE header at 0xFFFFFFFE lies past the end of the "
       "file; a DOS program?)"},
      {"unknown optional magic", [](Bytes& f, const L& l) { Put16(f, l.optionalHeader, 0x107); },
       Kind::kNotExecutable, "not a Windows executable (unknown optional header magic 0x107)"},
      {"optional header size past the end",
       [](Bytes& f, const L& l) {
         // Offset 16 of the file header is the optional header size. At 0xFFFF, the section table
         // moves to 0x58 + 0xFFFF = 0x10057, as the message says.
         Put16(f, l.fileHeader + 16, 0xFFFF);
         // Shortening the file to 0x1000 bytes puts that section table well past the end.
         f.resize(0x1000);
       },
       Kind::kTruncated,
       "truncated Windows executable (the table of 2 sections at 0x10057 is cut short)"},
      {"65535 sections", [](Bytes& f, const L& l) { Put16(f, l.fileHeader + 2, 0xFFFF); },
       Kind::kTruncated,
       "truncated Windows executable (the table of 65535 sections at 0x138 is cut short)"},
      {"no resource directory",
       [](Bytes& f, const L& l) { Put32(f, l.resourceDataDirectory + 4, 0); }, Kind::kNoProgram,
       "no Terminal program in this Windows executable (it has no resources)"},
      {"two data directories only",
       [](Bytes& f, const L& l) { Put32(f, l.resourceDataDirectory - 20, 2); }, Kind::kNoProgram,
       "no Terminal program in this Windows executable (it has no resources)"},
      {"no KXIR type", [](Bytes& f, const L& l) { f[l.nameString.at("KXIR") + 8] = 'S'; },
       Kind::kNoProgram,
       "no Terminal program in this Windows executable (no resources of type KXIR)"},
      {"EEPR missing, DATA empty",
       [](Bytes& f, const L& l) {
         // The +2 skips the length word, so EEPR becomes XEPR and is missing. The message lists
         // missing names before empty ones.
         f[l.nameString.at("KXIR/EEPR") + 2] = 'X';
         // Offset 4 of a data entry is its size, so DATA is now present with zero bytes.
         Put32(f, l.dataEntry.at("KXIR/DATA/0") + 4, 0);
       },
       Kind::kMissingResource,
       "the Terminal program in this Windows executable is incomplete (missing: EEPR; empty: "
       "DATA)"},
      {"VERS without languages",
       [](Bytes& f, const L& l) { Put16(f, l.languageDirectory.at("KXIR/VERS") + 14, 0); },
       Kind::kMissingResource,
       "the Terminal program in this Windows executable is incomplete (missing: VERS)"},
      {"resource directory in no section",
       [](Bytes& f, const L& l) { Put32(f, l.resourceDataDirectory, 0x9000); }, Kind::kOutsideFile,
       "the resource directory (RVA 0x9000) lies in no section of the executable"},
      {"data RVA in no section",
       [](Bytes& f, const L& l) { Put32(f, l.dataEntry.at("KXIR/CODE/0"), 0x500); },
       Kind::kOutsideFile,
       "resource KXIR/CODE (RVA 0x500, 6 bytes) lies in no section of the executable"},
      {"data size wrapping 32 bits",
       [](Bytes& f, const L& l) { Put32(f, l.dataEntry.at("KXIR/CODE/0") + 4, 0xFFFFFFFF); },
       Kind::kOutsideFile, ""},
      {"data RVA wrapping 32 bits",
       [](Bytes& f, const L& l) {
         // 0xFFFFFFF0 + 0x20 overflows 32 bits to 0x10, so a range end computed in 32 bits would
         // wrap. The message shows that the range is still judged to lie in no section.
         Put32(f, l.dataEntry.at("KXIR/CODE/0"), 0xFFFFFFF0);
         Put32(f, l.dataEntry.at("KXIR/CODE/0") + 4, 0x20);
       },
       Kind::kOutsideFile,
       "resource KXIR/CODE (RVA 0xFFFFFFF0, 32 bytes) lies in no section of the executable"},
      {"section raw data past the end of the file",
       [](Bytes& f, const L& l) { Put32(f, l.resourceSection + 20, 0xFFFFFF00); },
       Kind::kOutsideFile, "the resource directory (file offset 0xFFFFFF00) lies outside the file"},
      {"file cut inside the data",
       [](Bytes& f, const L& l) { f.resize(l.data.at("KXIR/EEPR/0") + 2); }, Kind::kOutsideFile,
       ""},
      {"resources only in memory (packed)",
       [](Bytes& f, const L& l) { Put32(f, l.resourceSection + 16, 0); }, Kind::kPacked,
       "the resources of this Windows executable cannot be read: section '.rsrc' has no bytes in "
       "the file for them (a packed or compressed executable? unpack it with its packer first)"},
      {"data in a section's memory-only part",
       [](Bytes& f, const L& l) {
         // Offset 8 of a section header is its virtual size. Making it 0x10000 gives .rsrc memory
         // beyond its bytes in the file.
         Put32(f, l.resourceSection + 8, 0x10000);
         // DATA now points at RVA 0x8000, which the expected kPacked treats as memory that has no
         // bytes in the file.
         Put32(f, l.dataEntry.at("KXIR/DATA/0"), 0x8000);
       },
       Kind::kPacked, ""},
      {"overlapping sections", [](Bytes& f, const L& l) { Put32(f, l.sectionTable + 8, 0x1001); },
       Kind::kBadSections,
       "malformed Windows executable (sections 1 '.text' and 2 '.rsrc' overlap in memory)"},
      {"type entry leads back to the root",
       [](Bytes& f, const L& l) { Put32(f, l.typeEntry.at("KXIR") + 4, 0x80000000); },
       Kind::kMalformedDirectory, ""},
      {"name entry leads back to its own directory",
       [](Bytes& f, const L& l) {
         // With the high bit set, the CODE name entry points at the very directory that holds it.
         // Following it would loop without end, so the reader must refuse it.
         Put32(f, l.nameEntry.at("KXIR/CODE") + 4,
               0x80000000u | static_cast<std::uint32_t>(l.nameDirectory.at("KXIR") - l.root));
       },
       Kind::kMalformedDirectory, ""},
      {"language entry leads back to the root",
       [](Bytes& f, const L& l) { Put32(f, l.languageEntry.at("KXIR/DATA/0") + 4, 0x80000000); },
       Kind::kMalformedDirectory, ""},
      {"language entry is a directory",
       [](Bytes& f, const L& l) {
         // The language level must lead to a data entry. Here it leads to a directory, which is
         // refused.
         Put32(f, l.languageEntry.at("KXIR/DATA/0") + 4,
               0x80000000u |
                   static_cast<std::uint32_t>(l.languageDirectory.at("KXIR/CODE") - l.root));
       },
       Kind::kMalformedDirectory, ""},
      {"type entry is a data entry",
       [](Bytes& f, const L& l) {
         // Without the high bit, the offset is taken as a data entry where the type level needs a
         // subdirectory.
         Put32(f, l.typeEntry.at("KXIR") + 4,
               static_cast<std::uint32_t>(l.dataEntry.at("KXIR/CODE/0") - l.root));
       },
       Kind::kMalformedDirectory, ""},
      {"65535 named and 65535 id entries",
       [](Bytes& f, const L& l) {
         // Root offsets 12 and 14 hold the named and id entry counts. Together they claim 131070
         // entries of 8 bytes, that is 1048560 bytes after the 16-byte header.
         Put16(f, l.root + 12, 0xFFFF);
         Put16(f, l.root + 14, 0xFFFF);
       },
       Kind::kMalformedDirectory, ""},
      {"subdirectory offset past the end",
       [](Bytes& f, const L& l) { Put32(f, l.nameEntry.at("KXIR/VMTP") + 4, 0xFFFFFFFF); },
       Kind::kMalformedDirectory, ""},
      {"data entry offset past the end",
       [](Bytes& f, const L& l) { Put32(f, l.languageEntry.at("KXIR/VMTP/0") + 4, 0x7FFFFFF8); },
       Kind::kMalformedDirectory, ""},
      {"overlong name",
       [](Bytes& f, const L& l) { Put16(f, l.nameString.at("KXIR/CODE"), 0xFFFF); },
       Kind::kMalformedDirectory, ""},
      {"name offset past the end",
       [](Bytes& f, const L& l) { Put32(f, l.nameEntry.at("KXIR/EEPR"), 0xFFFFFFFF); },
       Kind::kMalformedDirectory, ""},
  };
  // Each case builds a fresh file, since damage mutates the bytes it is given.
  for (const Hostile& c : cases) {
    PeBuilder pe = StandardPe();
    Bytes file = pe.Build();
    c.damage(file, pe.layout);
    try {
      FindProgramResources(file);
      // ADD_FAILURE, unlike FAIL, lets the loop go on to the remaining cases.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const WindowsExecutableError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message) << c.name;
      }
      // rfind with position 0 is a starts-with test: it returns 0 only when the text begins with
      // the prefix.
      if (c.kind == Kind::kMalformedDirectory) {
        EXPECT_EQ(std::string(e.what()).rfind(malformed, 0), 0u) << c.name << ": " << e.what();
      }
    }
  }
}

TEST(WindowsExecutable, MalformedDirectoryNamesTheOffset) {
  PeBuilder pe = StandardPe();
  Bytes file = pe.Build();
  const std::size_t entry = pe.layout.typeEntry.at("KXIR");
  // The high bit with offset 0 points KXIR's type entry at the root directory itself.
  Put32(file, entry + 4, 0x80000000);
  try {
    FindProgramResources(file);
    FAIL();
  } catch (const WindowsExecutableError& e) {
    // The offset in the message is the damaged entry's file offset, not the root's.
    EXPECT_EQ(std::string(e.what()), "malformed resource directory at file offset " + Hex(entry) +
                                         ": resource type KXIR leads back to an enclosing "
                                         "directory");
  }
}

// Every cut before the last byte of the program gives an error; none reads past the end.
TEST(WindowsExecutable, TruncatedAnywhereIsRefused) {
  for (bool pe64 : {false, true}) {
    PeBuilder pe = StandardPe(pe64);
    const Bytes file = pe.Build();
    std::size_t end = 0;
    // end is the furthest byte used by any program resource: its data offset plus the length of
    // the matching bundle resource.
    for (std::string_view name : kProgramResourceNames)
      end = std::max(end, pe.layout.data.at("KXIR/" + std::string(name) + "/0") +
                              Program().Find(name)->size());
    // A file cut exactly at end still loads, so nothing after the program's data is needed.
    EXPECT_NO_THROW(FindProgramResources(Bytes(file.begin(), file.begin() + end)));
    // Every shorter length, starting at 0, must throw rather than return a result.
    for (std::size_t size = 0; size < end; ++size) {
      // The cast turns size into the iterator's signed difference type.
      const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
      EXPECT_THROW(FindProgramResources(cut), WindowsExecutableError) << size;
    }
  }
}

// A root of 65535 id entries besides the named types is read once per name, not once per entry.
TEST(WindowsExecutable, DirectoryWith65535EntriesIsRead) {
  PeBuilder pe = StandardPe();
  // 65533 extra ids plus the ids of types #3 and #6 make 65535 id entries. The three named KXI*
  // types are counted separately.
  pe.extraRootIds = 0xFFFF - 2;  // with the icon's and the string table's types
  const Bytes file = pe.Build();
  // The id entry count at root offset 14 is read as a little-endian 16-bit value to confirm the
  // full 65535.
  EXPECT_EQ(file[pe.layout.root + 14] | file[pe.layout.root + 15] << 8, 0xFFFF);
  EXPECT_EQ(Listed(ProgramFromWindowsExecutable(file)), Listed(Program()));
}

}  // namespace
}  // namespace kx::test
