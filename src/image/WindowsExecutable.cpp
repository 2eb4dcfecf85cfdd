/*
 * Finds the Terminal program stored as resources of type KXIR in a PE32 or PE32+ executable and
 * returns its parts. PeFile checks the headers, reads the resource directory's RVA and size, and
 * keeps the section table sorted by address with overlaps rejected. ResourceTree maps the resource
 * root to file bytes through that table and walks the tree from the root to type KXIR, then to
 * each program name, then to one language entry and its data. Every offset is checked against the
 * bytes it indexes before it is read. Each problem throws WindowsExecutableError with a Kind and a
 * message naming the file offset or RVA involved.
 */
#include "image/WindowsExecutable.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/ByteOrder.h"

namespace kx {
namespace {

using Kind = WindowsExecutableError::Kind;
using File = std::span<const std::uint8_t>;

// The type name looked up among the named entries at the root of the resource tree.
constexpr std::string_view kType = "KXIR";
// Language ids ranked first and second by ChooseLanguage.
constexpr std::uint16_t kLanguageNeutral = 0;
constexpr std::uint16_t kLanguageUsEnglish = 0x409;
// In an entry's first word this bit marks a name rather than an id, and in its second word a
// subdirectory rather than a data entry. The low 31 bits are an offset from the tree's root.
constexpr std::uint32_t kHighBit = 0x80000000u;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kDirectorySize = 16;
constexpr std::size_t kEntrySize = 8;
constexpr std::size_t kDataEntrySize = 16;

// Upper-case hex with a 0x prefix; for example, 4096 gives "0x1000". The widest value, "0x" plus
// 16 digits and a NUL, fits in 24 bytes.
std::string Hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// Every failure in this file leaves through this throw, so no function returns a partial result.
[[noreturn]] void Fail(Kind kind, const std::string& message) {
  throw WindowsExecutableError(kind, message);
}

// These reads do no bounds checks of their own, so each caller checks the offset against the span
// first.
std::uint16_t U16(File f, std::uint64_t at) { return le::Load16(f.data() + at); }
std::uint32_t U32(File f, std::uint64_t at) { return le::Load32(f.data() + at); }

// Only sections with a nonzero extent are kept, so every kept Section covers at least one RVA.
struct Section {
  std::string name;          // printable form of the 8-byte name
  std::uint32_t index = 0;   // 1-based position in the section table
  std::uint64_t va = 0;      // first RVA
  std::uint64_t extent = 0;  // bytes mapped in memory
  std::uint64_t inFile = 0;  // of those, bytes taken from the file (the rest are zeros)
  std::uint64_t raw = 0;     // file offset of the first byte
};

// The headers and section table of a PE32 or PE32+ file.
class PeFile {
 public:
  // Each read below is preceded by a size check covering it, so the order of the checks matters.
  explicit PeFile(File file) : file_(file) {
    // The MZ test comes first, so an unrelated file is reported as kNotExecutable rather than
    // kTruncated.
    if (file.size() < 2 || file[0] != 'M' || file[1] != 'Z')
      Fail(Kind::kNotExecutable, "not a Windows executable (no MZ header)");
    if (file.size() < 64)
      Fail(Kind::kTruncated, "truncated Windows executable (the DOS header is cut short)");
    // The 32-bit PE offset is held in 64 bits, so pe + 4 cannot wrap. For example, pe = 0xFFFFFFFF
    // gives 0x100000003, which lies past any file.
    const std::uint64_t pe = U32(file, 0x3C);
    if (pe + 4 > file.size())
      Fail(Kind::kTruncated, "truncated Windows executable (its PE header at " + Hex(pe) +
                                 " lies past the end of the file; a DOS program?)");
    if (file[pe] != 'P' || file[pe + 1] != 'E' || file[pe + 2] != 0 || file[pe + 3] != 0)
      Fail(Kind::kNotExecutable,
           "not a Windows executable (no PE signature at " + Hex(pe) + "; a DOS program?)");
    const std::uint64_t header = pe + 4;
    // The file header is 20 bytes, with the section count at +2 and the optional header's size at
    // +16.
    if (header + 20 > file.size())
      Fail(Kind::kTruncated,
           "truncated Windows executable (the file header at " + Hex(header) + " is cut short)");
    const std::uint32_t sectionCount = U16(file, header + 2);
    const std::uint32_t optionalSize = U16(file, header + 16);
    const std::uint64_t optional = header + 20;
    const std::string cutOptional =
        "truncated Windows executable (the optional header at " + Hex(optional) + " is cut short)";
    // The magic is the one field read before the header's kind is known.
    if (optionalSize < 2 || optional + 2 > file.size()) Fail(Kind::kTruncated, cutOptional);
    const std::uint16_t magic = U16(file, optional);
    std::uint64_t countField;
    // 0x10B is PE32 and 0x20B is PE32+. NumberOfRvaAndSizes sits at 92 or 108, and the data
    // directories follow it directly.
    if (magic == 0x10B) {
      countField = 92;
    } else if (magic == 0x20B) {
      countField = 108;
    } else {
      Fail(Kind::kNotExecutable,
           "not a Windows executable (unknown optional header magic " + Hex(magic) + ")");
    }
    // The resource directory is data directory 2; a header too short to hold it has none.
    const std::uint64_t resourceField = countField + 4 + 2 * 8;
    // For PE32, resourceField = 92 + 4 + 16 = 112, so the directory needs optionalSize >= 120. It
    // is read only when NumberOfRvaAndSizes exceeds 2. Otherwise the RVA and size stay 0, which
    // ResourceTree reports as having no resources.
    if (optionalSize >= resourceField + 8) {
      if (optional + resourceField + 8 > file.size()) Fail(Kind::kTruncated, cutOptional);
      if (U32(file, optional + countField) > 2) {
        resourceRva_ = U32(file, optional + resourceField);
        resourceSize_ = U32(file, optional + resourceField + 4);
      }
    } else if (optional + optionalSize > file.size()) {
      // Even when the header is too short to hold the directory, the declared header must still
      // lie in the file.
      Fail(Kind::kTruncated, cutOptional);
    }
    // The section table starts after the declared optional-header size, not after the size the
    // magic implies.
    const std::uint64_t table = optional + optionalSize;
    // sectionCount comes from a 16-bit field, so the table is at most 65535 * 40 bytes and the sum
    // cannot overflow.
    if (table + sectionCount * kSectionHeaderSize > file.size())
      Fail(Kind::kTruncated, "truncated Windows executable (the table of " +
                                 std::to_string(sectionCount) + " sections at " + Hex(table) +
                                 " is cut short)");
    sections_.reserve(sectionCount);
    for (std::uint32_t i = 0; i < sectionCount; ++i) {
      const std::uint64_t at = table + i * kSectionHeaderSize;
      Section s;
      // A name is up to 8 bytes and ends at the first NUL. Bytes outside printable ASCII become
      // '?' so that messages hold only printable text.
      for (std::uint64_t k = 0; k < 8 && file[at + k] != 0; ++k) {
        const std::uint8_t c = file[at + k];
        s.name += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
      }
      s.index = i + 1;
      const std::uint32_t virtualSize = U32(file, at + 8);
      const std::uint32_t rawSize = U32(file, at + 16);
      s.va = U32(file, at + 12);
      s.raw = U32(file, at + 20);
      // A VirtualSize of 0 falls back to the raw size. inFile is capped by extent: virtual 0x800
      // with raw 0x1000 gives 0x800, and virtual 0x3000 with raw 0x1000 gives 0x1000, with 0x2000
      // zero bytes after it.
      s.extent = virtualSize != 0 ? virtualSize : rawSize;
      s.inFile = std::min<std::uint64_t>(s.extent, rawSize);
      if (s.extent != 0) sections_.push_back(std::move(s));
    }
    // Sorting by va lets SectionAt binary-search, while index keeps each section's table position
    // for messages.
    std::sort(sections_.begin(), sections_.end(),
              [](const Section& a, const Section& b) { return a.va < b.va; });
    // After sorting, checking neighbours is enough to rule out any overlap. For example, a section
    // at 0x1000 with extent 0x2000 ends at 0x3000, which is past b at 0x2000, so this fails.
    for (std::size_t i = 1; i < sections_.size(); ++i) {
      const Section& a = sections_[i - 1];
      const Section& b = sections_[i];
      if (a.va + a.extent > b.va)
        Fail(Kind::kBadSections,
             "malformed Windows executable (sections " + std::to_string(a.index) + " '" + a.name +
                 "' and " + std::to_string(b.index) + " '" + b.name + "' overlap in memory)");
    }
  }

  std::uint32_t resourceRva() const { return resourceRva_; }
  std::uint32_t resourceSize() const { return resourceSize_; }

  // The section holding the RVA, or nullptr.
  const Section* SectionAt(std::uint64_t rva) const {
    // upper_bound finds the first section starting after rva. Because the sections are sorted and
    // disjoint, only the one before it can hold rva. An RVA in a gap or past the last section
    // gives nullptr.
    auto it = std::upper_bound(sections_.begin(), sections_.end(), rva,
                               [](std::uint64_t r, const Section& s) { return r < s.va; });
    if (it == sections_.begin()) return nullptr;
    --it;
    return rva < it->va + it->extent ? &*it : nullptr;
  }

 private:
  File file_;
  std::vector<Section> sections_;
  std::uint32_t resourceRva_ = 0;
  std::uint32_t resourceSize_ = 0;
};

const char* const kPackedHint =
    " (a packed or compressed executable? unpack it with its packer first)";

// The resource tree: directories, entries and names read from the bytes of the section that
// holds the tree's root, at offsets relative to the root.
class ResourceTree {
 public:
  // pe is kept by reference and must outlive the tree. FindProgramResources declares it first for
  // this reason.
  ResourceTree(File file, const PeFile& pe) : file_(file), pe_(pe) {
    const std::uint64_t base = pe.resourceRva();
    if (base == 0 || pe.resourceSize() == 0)
      Fail(Kind::kNoProgram,
           "no Terminal program in this Windows executable (it has no resources)");
    const Section* s = pe.SectionAt(base);
    if (s == nullptr)
      Fail(Kind::kOutsideFile,
           "the resource directory (RVA " + Hex(base) + ") lies in no section of the executable");
    // The root must lie within the file-backed bytes of its section. A root that falls in the
    // zero-filled tail is reported as kPacked.
    if (base - s->va >= s->inFile)
      Fail(Kind::kPacked, "the resources of this Windows executable cannot be read: section '" +
                              s->name + "' has no bytes in the file for them" + kPackedHint);
    start_ = s->raw + (base - s->va);
    if (start_ >= file.size())
      Fail(Kind::kOutsideFile,
           "the resource directory (file offset " + Hex(start_) + ") lies outside the file");
    // The tree ends where the section's file bytes end or where the file ends, whichever comes
    // first. For example, raw 0x400, inFile 0x200 and a root 0x80 into the section give start_
    // 0x480 and a tree of 0x180 bytes.
    const std::uint64_t end = std::min<std::uint64_t>(s->raw + s->inFile, file.size());
    tree_ = file.subspan(start_, end - start_);
  }

  // Position of the entry of the directory at `dir` whose name is `name` (UTF-16, ASCII letters
  // compared without case), or nothing. Checks the directory and every name it holds.
  std::optional<std::uint64_t> FindNamed(std::uint64_t dir, std::string_view name) const {
    // Entries only adds the header size, while Count checks that the directory and all its entries
    // lie in the tree before any entry is read.
    const std::uint64_t entries = Entries(dir);
    const std::uint64_t count = Count(dir);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t entry = entries + i * kEntrySize;
      const std::uint32_t id = U32(tree_, entry);
      // Id entries are skipped. A named entry's low 31 bits point to a 16-bit length followed by
      // that many UTF-16 units.
      if ((id & kHighBit) == 0) continue;
      const std::uint64_t at = id & ~kHighBit;
      if (at + 2 > tree_.size())
        Malformed(entry, "a name lies past the end of the resource section");
      const std::uint64_t length = U16(tree_, at);
      // length is 16 bits, so the name spans at most 131072 bytes and the sum cannot wrap.
      if (at + 2 + 2 * length > tree_.size())
        Malformed(at, "a name of " + std::to_string(length) +
                          " characters runs past the end of the resource section");
      if (length == name.size() && SameName(at + 2, name)) return entry;
    }
    return std::nullopt;
  }

  // The subdirectory an entry of the directory at `parent` leads to; `ancestor` is the
  // directory above `parent` (or the same) so no entry can lead back up the tree.
  std::uint64_t Subdirectory(std::uint64_t entry, std::uint64_t parent, std::uint64_t ancestor,
                             const std::string& what) const {
    // The second word of an entry points to a subdirectory when its high bit is set, and to a data
    // entry otherwise.
    const std::uint32_t target = U32(tree_, entry + 4);
    if ((target & kHighBit) == 0)
      Malformed(entry, what + " is a data entry where a directory belongs");
    const std::uint64_t dir = target & ~kHighBit;
    // The tree has three levels, so comparing with the parent and its parent is enough to stop an
    // entry from pointing back up.
    if (dir == parent || dir == ancestor)
      Malformed(entry, what + " leads back to an enclosing directory");
    if (dir + kDirectorySize > tree_.size())
      Malformed(entry, what + " leads past the end of the resource section");
    // Count is called only for its checks, and its result is discarded.
    Count(dir);  // checks the directory and its entries lie in the tree
    return dir;
  }

  // The language entry chosen among the id entries of the directory at `dir`: neutral, then
  // U.S. English, then the lowest id. Returns the entry's position and its language.
  std::optional<std::pair<std::uint64_t, std::uint16_t>> ChooseLanguage(std::uint64_t dir) const {
    const std::uint64_t entries = Entries(dir);
    const std::uint64_t count = Count(dir);
    std::optional<std::pair<std::uint64_t, std::uint16_t>> best;
    // Neutral ranks 0 and U.S. English ranks 1; any other id ranks 2 + id, so the lowest id wins
    // among them. The comparison is strict, so of two entries with the same language, the first is
    // kept.
    auto rank = [](std::uint16_t language) {
      return language == kLanguageNeutral     ? 0u
             : language == kLanguageUsEnglish ? 1u
                                              : 2u + language;
    };
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t entry = entries + i * kEntrySize;
      const std::uint32_t id = U32(tree_, entry);
      // Named entries are skipped, and the language is the low 16 bits of the id.
      if ((id & kHighBit) != 0) continue;
      const auto language = static_cast<std::uint16_t>(id);
      if (!best || rank(language) < rank(best->second)) best.emplace(entry, language);
    }
    return best;
  }

  // The bytes of the resource whose language entry is at `entry` (of the directory at `dir`,
  // below `ancestors`).
  std::span<const std::uint8_t> Data(std::uint64_t entry, std::array<std::uint64_t, 3> ancestors,
                                     const std::string& what) const {
    // A subdirectory here is always an error. It is reported as a loop when it points at one of
    // the three enclosing directories, and as misplaced otherwise.
    const std::uint32_t target = U32(tree_, entry + 4);
    const std::uint64_t at = target & ~kHighBit;
    if ((target & kHighBit) != 0) {
      if (std::find(ancestors.begin(), ancestors.end(), at) != ancestors.end())
        Malformed(entry, what + " leads back to an enclosing directory");
      Malformed(entry, what + " is a directory where its data entry belongs");
    }
    // A data entry is 16 bytes, and only its first two words, RVA and size, are read.
    if (at + kDataEntrySize > tree_.size())
      Malformed(entry, what + " leads past the end of the resource section");
    const std::uint64_t rva = U32(tree_, at);
    const std::uint64_t size = U32(tree_, at + 4);
    // A size of 0 returns an empty span without resolving the RVA, and the caller lists it as
    // empty.
    if (size == 0) return {};
    const std::string where = what + " (RVA " + Hex(rva) + ", " + std::to_string(size) + " bytes)";
    // The data RVA is resolved through the section table, so the data may lie in a different
    // section from the tree.
    const Section* s = pe_.SectionAt(rva);
    if (s == nullptr) Fail(Kind::kOutsideFile, where + " lies in no section of the executable");
    // rva and size are held in 64 bits, so these sums cannot wrap.
    if (rva + size > s->va + s->extent)
      Fail(Kind::kOutsideFile, where + " runs past the end of section '" + s->name + "'");
    // Data inside the section but past its file-backed bytes would be zeros in memory, so it is
    // reported as kPacked.
    if (rva + size > s->va + s->inFile)
      Fail(Kind::kPacked, "the resources of this Windows executable cannot be read: " + where +
                              " has no bytes in the file" + kPackedHint);
    const std::uint64_t offset = s->raw + (rva - s->va);
    // Raw offsets and sizes are not checked against the file size when the sections are read, so
    // the data can still lie past the file's end here.
    if (offset + size > file_.size())
      Fail(Kind::kOutsideFile, where + " lies outside the file (file offset " + Hex(offset) +
                                   ", file size " + std::to_string(file_.size()) + ")");
    return file_.subspan(offset, size);
  }

 private:
  // at is relative to the tree's root, so adding start_ turns it into a file offset for the
  // message.
  [[noreturn]] void Malformed(std::uint64_t at, const std::string& why) const {
    Fail(Kind::kMalformedDirectory,
         "malformed resource directory at file offset " + Hex(start_ + at) + ": " + why);
  }

  // Number of entries of the directory at `dir`, after checking that they lie in the tree.
  std::uint64_t Count(std::uint64_t dir) const {
    if (dir + kDirectorySize > tree_.size())
      Malformed(dir, "a directory runs past the end of the resource section");
    // The named and id entry counts are each 16 bits, so there are at most 131070 entries and the
    // sum cannot overflow.
    const std::uint64_t count = std::uint64_t{U16(tree_, dir + 12)} + U16(tree_, dir + 14);
    if (dir + kDirectorySize + count * kEntrySize > tree_.size())
      Malformed(dir, "the " + std::to_string(count) +
                         " entries of a directory run past the end of the resource section");
    return count;
  }
  static std::uint64_t Entries(std::uint64_t dir) { return dir + kDirectorySize; }

  // Only the file's a-z are folded to upper case, and name is compared as given, so name must be
  // upper case to match without case. UTF-16 units above 255 never match.
  bool SameName(std::uint64_t at, std::string_view name) const {
    for (std::size_t i = 0; i < name.size(); ++i) {
      std::uint16_t c = U16(tree_, at + 2 * i);
      if (c >= 'a' && c <= 'z') c = static_cast<std::uint16_t>(c - 'a' + 'A');
      if (c != static_cast<unsigned char>(name[i])) return false;
    }
    return true;
  }

  File file_;
  const PeFile& pe_;
  // The offsets held in the tree are all relative to start_.
  std::uint64_t start_ = 0;  // file offset of the tree's root
  File tree_;
};

}  // namespace

// A cheap test on the first two bytes only. Being true does not mean that PeFile will accept the
// file.
bool LooksLikeWindowsExecutable(std::span<const std::uint8_t> file) {
  return file.size() >= 2 && file[0] == 'M' && file[1] == 'Z';
}

// The names are checked in the order of kProgramResourceNames, and found[i] receives name i. A
// name that lacks a type entry or a language entry is recorded as missing, and an empty resource
// as empty.
std::array<WindowsResource, 5> FindProgramResources(std::span<const std::uint8_t> file) {
  const PeFile pe(file);
  const ResourceTree tree(file, pe);
  // The root directory lies at offset 0 of the tree.
  const std::uint64_t root = 0;
  const auto typeEntry = tree.FindNamed(root, kType);
  if (!typeEntry)
    Fail(Kind::kNoProgram,
         "no Terminal program in this Windows executable (no resources of type KXIR)");
  // The root is passed as both parent and ancestor, because nothing lies above it.
  const std::uint64_t types = tree.Subdirectory(*typeEntry, root, root, "resource type KXIR");
  std::array<WindowsResource, 5> found;
  std::string missing, empty;
  for (std::size_t i = 0; i < kProgramResourceNames.size(); ++i) {
    const std::string_view name = kProgramResourceNames[i];
    const std::string what = "resource KXIR/" + std::string(name);
    found[i].name = name;
    const auto nameEntry = tree.FindNamed(types, name);
    std::optional<std::pair<std::uint64_t, std::uint16_t>> language;
    std::uint64_t languages = 0;
    if (nameEntry) {
      // The ancestor is the root, so a name entry cannot lead back to the type directory or the
      // root.
      languages = tree.Subdirectory(*nameEntry, types, root, what);
      language = tree.ChooseLanguage(languages);
    }
    // A name is missing when it has no entry or its directory has no id entries. The loop goes on,
    // so every problem is collected.
    if (!language) {
      missing += (missing.empty() ? "" : ", ") + std::string(name);
      continue;
    }
    found[i].language = language->second;
    // The three enclosing directories are passed along for the loop check in Data.
    found[i].data = tree.Data(language->first, {root, types, languages}, what);
    if (found[i].data.empty()) empty += (empty.empty() ? "" : ", ") + std::string(name);
  }
  // Failing only after the loop lets one message list every missing and every empty resource.
  if (!missing.empty() || !empty.empty()) {
    std::string message = "the Terminal program in this Windows executable is incomplete (";
    if (!missing.empty()) message += "missing: " + missing;
    if (!missing.empty() && !empty.empty()) message += "; ";
    if (!empty.empty()) message += "empty: " + empty;
    // Anything missing gives kMissingResource, even when some are also empty. For example, missing
    // x and empty y give "(missing: x; empty: y)" with kMissingResource.
    Fail(missing.empty() ? Kind::kEmptyResource : Kind::kMissingResource, message + ")");
  }
  return found;
}

// FindProgramResources throws unless every resource was found and is nonempty. A bundle is
// therefore only returned with all of them set, each under its name.
Bundle ProgramFromWindowsExecutable(std::span<const std::uint8_t> file) {
  Bundle bundle;
  for (const WindowsResource& r : FindProgramResources(file))
    bundle.Set(r.name, Bytes(r.data.begin(), r.data.end()));
  return bundle;
}

}  // namespace kx
