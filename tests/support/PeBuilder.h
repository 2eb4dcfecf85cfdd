// Builds small Windows executables (PE32 or PE32+) in memory for tests: headers, two sections
// (.text, then the resource section) and a resource tree of the resources given. It records
// where each header, directory, entry, name and data lies, so a test can damage exactly one.
//
//   PeBuilder pe;
//   pe.Add(u"KXIR", u"CODE", 0x409, {0, 0, 0, 0});   // type, name, language, bytes
//   pe.Add(u"#3", u"#1", 0, icon);                   // "#n": an id instead of a name
//   Bytes file = pe.Build();
//   file[pe.layout.languageDirectory.at("KXIR/CODE") + 12] = 0xFF;   // then damage it
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "image/Bundle.h"

namespace kx::test {

class PeBuilder {
 public:
  bool pe64 = false;
  std::uint32_t resourceVa = 0x2000;  // the resource section's RVA
  // Id entries added to the root after the real ones, each leading to the last type's
  // directory (a large directory at little cost).
  std::uint16_t extraRootIds = 0;

  void Add(const std::u16string& type, const std::u16string& name, std::uint16_t language,
           Bytes data);
  // The five resources of the bundle, language neutral, type KXIR.
  void AddProgram(const Bundle& bundle);
  Bytes Build();

  // File offsets of what Build wrote. Keys of the maps: "TYPE" for a type's directory of names,
  // "TYPE/NAME" for a name's directory of languages, "TYPE/NAME/LANGUAGE" (language in
  // decimal) for a data entry and its data.
  struct Layout {
    std::size_t fileHeader = 0;             // the 20-byte file header, after "PE\0\0"
    std::size_t optionalHeader = 0;         // the optional header
    std::size_t resourceDataDirectory = 0;  // RVA and size of the resource directory
    std::size_t sectionTable = 0;
    std::size_t resourceSection = 0;  // the resource section's header in the section table
    std::size_t root = 0;             // the resource tree's root (file offset)
    std::map<std::string, std::size_t> typeEntry;          // "TYPE": its entry in the root
    std::map<std::string, std::size_t> nameDirectory;      // "TYPE"
    std::map<std::string, std::size_t> nameEntry;          // "TYPE/NAME"
    std::map<std::string, std::size_t> languageDirectory;  // "TYPE/NAME"
    std::map<std::string, std::size_t> languageEntry;      // "TYPE/NAME/LANGUAGE"
    std::map<std::string, std::size_t> nameString;         // "TYPE" or "TYPE/NAME": length word
    std::map<std::string, std::size_t> dataEntry;          // "TYPE/NAME/LANGUAGE"
    std::map<std::string, std::size_t> data;               // "TYPE/NAME/LANGUAGE"
  } layout;

 private:
  struct Resource {
    std::u16string type, name;
    std::uint16_t language;
    Bytes data;
  };
  std::vector<Resource> resources_;
};

// Little-endian stores into a built file.
void Put16(Bytes& b, std::size_t at, std::uint16_t v);
void Put32(Bytes& b, std::size_t at, std::uint32_t v);
std::uint32_t Get32(const Bytes& b, std::size_t at);

}  // namespace kx::test
