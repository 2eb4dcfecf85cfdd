/*
 * Assembles a minimal PE image in memory whose resource section holds a tree built from the
 * entries given to Add or AddProgram. Keys beginning with '#' are numeric ids, the rest names.
 * Build first sorts the tree and computes every offset in it, then writes the headers, a .text
 * section and the tree. It records in layout the file offset of each header and tree structure,
 * keyed by type, type/name or type/name/language, so tests can find or alter them. pe64,
 * resourceVa and extraRootIds shape the image.
 */
#include "support/PeBuilder.h"

#include <algorithm>
#include <tuple>

namespace kx::test {
namespace {

bool IsId(const std::u16string& key) { return !key.empty() && key[0] == u'#'; }
std::uint16_t IdOf(const std::u16string& key) {
  std::uint32_t v = 0;
  // Every character after '#' is taken as a decimal digit, e.g. "#12" gives 12, kept to 16 bits.
  for (std::size_t i = 1; i < key.size(); ++i) v = v * 10 + (key[i] - u'0');
  return static_cast<std::uint16_t>(v);
}
std::string Narrow(const std::u16string& s) {
  std::string out;
  // Each UTF-16 unit becomes one char, which keeps ASCII names as they are.
  for (char16_t c : s) out += static_cast<char>(c);
  return out;
}
// Named entries first, by name; then ids, by number.
bool Before(const std::u16string& a, const std::u16string& b) {
  // Example: "KXIR" sorts before "#3", and "#2" before "#10", since ids compare by number rather
  // than as text.
  if (IsId(a) != IsId(b)) return !IsId(a);
  if (IsId(a)) return IdOf(a) < IdOf(b);
  return a < b;
}
// Rounds up to a multiple of a, e.g. Align(13, 4) = 16.
std::size_t Align(std::size_t v, std::size_t a) { return (v + a - 1) / a * a; }

}  // namespace

// Put16, Put32 and Get32 use little-endian order, as PE does; b must already hold the bytes
// written.
void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t Get32(const Bytes& b, std::size_t at) {
  // The top byte is widened to 32 bits before its shift so it does not pass through a signed int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void PeBuilder::Add(const std::u16string& type, const std::u16string& name, std::uint16_t language,
                    Bytes data) {
  resources_.push_back({type, name, language, std::move(data)});
}

void PeBuilder::AddProgram(const Bundle& bundle) {
  // All five sections must be in the bundle, as Find's result is dereferenced; they become KXIR
  // resources with language 0.
  for (const char16_t* name : {u"VERS", u"VMTP", u"CODE", u"DATA", u"EEPR"})
    Add(u"KXIR", name, 0, *bundle.Find(Narrow(name)));
}

Bytes PeBuilder::Build() {
  // Cleared so offsets from an earlier Build do not remain.
  layout = {};
  // The tree: types, their names, their languages, in the order Windows keeps them.
  std::vector<std::u16string> types;
  std::map<std::u16string, std::vector<std::u16string>> names;
  std::map<std::pair<std::u16string, std::u16string>, std::vector<std::size_t>> languages;
  // Types and names keep one copy each; every resource, duplicates included, adds its index as one
  // language entry.
  for (std::size_t i = 0; i < resources_.size(); ++i) {
    const Resource& r = resources_[i];
    if (!names.count(r.type)) types.push_back(r.type);
    auto& n = names[r.type];
    if (std::find(n.begin(), n.end(), r.name) == n.end()) n.push_back(r.name);
    languages[{r.type, r.name}].push_back(i);
  }
  std::sort(types.begin(), types.end(), Before);
  for (auto& [type, list] : names) std::sort(list.begin(), list.end(), Before);
  for (auto& [key, list] : languages)
    std::sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
      return resources_[a].language < resources_[b].language;
    });

  // Offsets relative to the tree's start.
  std::size_t at = 16 + 8 * (types.size() + extraRootIds);
  std::map<std::u16string, std::size_t> nameDir;
  for (const auto& t : types) {
    nameDir[t] = at;
    at += 16 + 8 * names[t].size();
  }
  std::map<std::pair<std::u16string, std::u16string>, std::size_t> languageDir;
  for (const auto& t : types)
    for (const auto& n : names[t]) {
      languageDir[{t, n}] = at;
      at += 16 + 8 * languages[{t, n}].size();
    }
  std::map<std::u16string, std::size_t> strings;
  // A string used by several types or names is stored once: a length word, then one word per
  // UTF-16 unit.
  auto addString = [&](const std::u16string& s) {
    if (!IsId(s) && !strings.count(s)) {
      strings[s] = at;
      at += 2 + 2 * s.size();
    }
  };
  for (const auto& t : types) {
    addString(t);
    for (const auto& n : names[t]) addString(n);
  }
  at = Align(at, 4);
  std::vector<std::size_t> dataEntry(resources_.size()), dataAt(resources_.size());
  for (std::size_t i = 0; i < resources_.size(); ++i, at += 16) dataEntry[i] = at;
  for (std::size_t i = 0; i < resources_.size(); ++i) {
    at = Align(at, 8);
    dataAt[i] = at;
    at += resources_[i].data.size();
  }
  const std::size_t treeSize = at;

  const std::size_t rawStart = 0x400;
  // Headers take the first 0x400 bytes, with .text's raw byte at 0x200; the tree starts at 0x400,
  // padded to the 0x200 file alignment.
  Bytes f(rawStart + Align(treeSize, 0x200), 0);
  f[0] = 'M';
  f[1] = 'Z';
  // The offset at 0x3C points to the signature at 0x40; its two zero bytes come from the
  // zero-filled buffer, and the 20-byte file header follows at 0x44.
  Put32(f, 0x3C, 0x40);
  f[0x40] = 'P';
  f[0x41] = 'E';
  const std::size_t fh = 0x44, opt = fh + 20;
  const std::size_t optSize = pe64 ? 240 : 224;
  Put16(f, fh, pe64 ? 0x8664 : 0x14C);
  Put16(f, fh + 2, 2);
  Put16(f, fh + 16, static_cast<std::uint16_t>(optSize));
  Put16(f, fh + 18, pe64 ? 0x22 : 0x102);
  Put16(f, opt, pe64 ? 0x20B : 0x10B);
  Put32(f, opt + 16, 0x1000);  // entry point
  Put32(f, opt + 32, 0x1000);  // section alignment
  Put32(f, opt + 36, 0x200);   // file alignment
  // Size of image: resourceVa plus the tree, rounded up to the section alignment.
  Put32(f, opt + 56, static_cast<std::uint32_t>(Align(resourceVa + treeSize, 0x1000)));
  Put32(f, opt + 60, 0x200);  // size of headers
  Put16(f, opt + 68, 3);      // console subsystem
  // Data directories start 96 bytes into a PE32 optional header and 112 into PE32+; the count
  // before them is 16, and the resource slot is the third 8-byte one, at dirs + 16.
  const std::size_t dirs = opt + (pe64 ? 112 : 96);
  Put32(f, dirs - 4, 16);
  layout.fileHeader = fh;
  layout.optionalHeader = opt;
  layout.resourceDataDirectory = dirs + 16;
  Put32(f, dirs + 16, resourceVa);
  Put32(f, dirs + 20, static_cast<std::uint32_t>(treeSize));
  const std::size_t table = opt + optSize;
  layout.sectionTable = table;
  std::copy_n(".text", 5, f.begin() + table);
  Put32(f, table + 8, 0x10);
  Put32(f, table + 12, 0x1000);
  Put32(f, table + 16, 0x200);
  Put32(f, table + 20, 0x200);
  f[0x200] = 0xC3;
  const std::size_t rs = table + 40;
  layout.resourceSection = rs;
  std::copy_n(".rsrc", 5, f.begin() + rs);
  Put32(f, rs + 8, static_cast<std::uint32_t>(treeSize));
  Put32(f, rs + 12, resourceVa);
  Put32(f, rs + 16, static_cast<std::uint32_t>(Align(treeSize, 0x200)));
  Put32(f, rs + 20, rawStart);

  const std::size_t base = rawStart;
  layout.root = base;
  auto directory = [&](std::size_t dir, const std::vector<std::u16string>& keys) {
    const auto named =
        std::count_if(keys.begin(), keys.end(), [](const std::u16string& k) { return !IsId(k); });
    Put16(f, base + dir + 12, static_cast<std::uint16_t>(named));
    Put16(f, base + dir + 14, static_cast<std::uint16_t>(keys.size() - named));
  };
  auto entry = [&](std::size_t at, const std::u16string& key, std::uint32_t target) {
    // A name entry holds the high bit plus the string's tree offset; an id entry holds the number.
    Put32(f, base + at, IsId(key) ? IdOf(key) : 0x80000000u | strings[key]);
    Put32(f, base + at + 4, target);
  };
  directory(0, types);
  // Adds extraRootIds to the id count just written; each extra entry, id 100 + i, points at the
  // last type's name directory, so it needs at least one resource.
  Put16(f, base + 14, static_cast<std::uint16_t>(f[base + 14] | f[base + 15] << 8) + extraRootIds);
  for (std::size_t i = 0; i < extraRootIds; ++i) {
    const std::size_t e = base + 16 + 8 * (types.size() + i);
    Put32(f, e, static_cast<std::uint16_t>(100 + i));
    Put32(f, e + 4, 0x80000000u | static_cast<std::uint32_t>(nameDir[types.back()]));
  }
  for (std::size_t i = 0; i < types.size(); ++i) {
    const auto& t = types[i];
    const std::string tk = Narrow(t);
    layout.typeEntry[tk] = base + 16 + 8 * i;
    // Entries pointing to subdirectories set the high bit over a tree-relative offset; language
    // entries point to data entries without it.
    entry(16 + 8 * i, t, 0x80000000u | static_cast<std::uint32_t>(nameDir[t]));
    layout.nameDirectory[tk] = base + nameDir[t];
    directory(nameDir[t], names[t]);
    for (std::size_t j = 0; j < names[t].size(); ++j) {
      const auto& n = names[t][j];
      const std::string nk = tk + "/" + Narrow(n);
      const std::size_t at = nameDir[t] + 16 + 8 * j;
      layout.nameEntry[nk] = base + at;
      const std::size_t ld = languageDir[{t, n}];
      entry(at, n, 0x80000000u | static_cast<std::uint32_t>(ld));
      layout.languageDirectory[nk] = base + ld;
      const auto& list = languages[{t, n}];
      Put16(f, base + ld + 14, static_cast<std::uint16_t>(list.size()));
      for (std::size_t k = 0; k < list.size(); ++k) {
        const Resource& r = resources_[list[k]];
        const std::string rk = nk + "/" + std::to_string(r.language);
        layout.languageEntry[rk] = base + ld + 16 + 8 * k;
        Put32(f, base + ld + 16 + 8 * k, r.language);
        Put32(f, base + ld + 20 + 8 * k, static_cast<std::uint32_t>(dataEntry[list[k]]));
        layout.dataEntry[rk] = base + dataEntry[list[k]];
        layout.data[rk] = base + dataAt[list[k]];
        // A data entry holds an RVA (resourceVa plus the data's tree offset) and the size, unlike
        // the tree-relative offsets elsewhere.
        Put32(f, base + dataEntry[list[k]],
              static_cast<std::uint32_t>(resourceVa + dataAt[list[k]]));
        Put32(f, base + dataEntry[list[k]] + 4, static_cast<std::uint32_t>(r.data.size()));
        std::copy(r.data.begin(), r.data.end(), f.begin() + base + dataAt[list[k]]);
      }
    }
  }
  // Strings are written last, at the offsets fixed in the first pass.
  for (const auto& [s, at] : strings) {
    Put16(f, base + at, static_cast<std::uint16_t>(s.size()));
    for (std::size_t i = 0; i < s.size(); ++i) Put16(f, base + at + 2 + 2 * i, s[i]);
  }
  for (const auto& t : types) {
    if (!IsId(t)) layout.nameString[Narrow(t)] = base + strings[t];
    for (const auto& n : names[t])
      if (!IsId(n)) layout.nameString[Narrow(t) + "/" + Narrow(n)] = base + strings[n];
  }
  return f;
}

}  // namespace kx::test
