/*
 * Finds where the ELF image of a runtime ends. It takes the furthest end among the header tables,
 * the segments and the sections with file bytes, and requires a section with the marker name.
 * Trailing bytes are accepted only if SplitBoundFile finds a bundle starting exactly at that end,
 * and the bundle parses. Every field read goes through Le and every extent through TableEnd, and
 * both throw the same "not a runtime" ToolError when the file is too short.
 */
#include "tools/support/RuntimeExecutable.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "machine/Bundle.h"
#include "tools/support/ToolFiles.h"

namespace kx::tools {
namespace {

constexpr std::string_view kNotRuntime =
    "not a runtime executable (expected kxrun or a program bound to it)";

// Reads size little-endian bytes at offset at; the bound is written as size > length - at so that
// at + size cannot wrap. Example: bytes 34 12 with size 2 give 0x1234.
std::uint64_t Le(std::span<const std::uint8_t> bytes, std::uint64_t at, int size) {
  if (at > bytes.size() || static_cast<std::uint64_t>(size) > bytes.size() - at)
    throw ToolError(std::string(kNotRuntime));
  std::uint64_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | bytes[at + i];
  return v;
}

// End of a table of `count` entries of `size` bytes at `offset`, checked against the file.
std::uint64_t TableEnd(std::span<const std::uint8_t> file, std::uint64_t offset,
                       std::uint64_t count, std::uint64_t size) {
  // For segments and sections count is 1 and size is a 64-bit field, so the end < offset test is
  // what rejects a sum that wrapped.
  const std::uint64_t end = offset + count * size;  // count and size are 16-bit: no overflow
  if (offset > file.size() || end > file.size() || end < offset)
    throw ToolError(std::string(kNotRuntime));
  return end;
}

}  // namespace

std::span<const std::uint8_t> BareRuntime(std::span<const std::uint8_t> file) {
  // ELF header: magic, 64-bit class, little-endian data.
  if (file.size() < 64 ||
      std::memcmp(file.data(),
                  "\x7F"
                  "ELF",
                  4) != 0 ||
      file[4] != 2 || file[5] != 1)
    throw ToolError(std::string(kNotRuntime));
  // Standard ELF64 header fields: e_phoff, e_shoff, then the entry sizes and counts, and
  // e_shstrndx.
  const std::uint64_t phoff = Le(file, 0x20, 8), shoff = Le(file, 0x28, 8);
  const std::uint64_t phentsize = Le(file, 0x36, 2), phnum = Le(file, 0x38, 2);
  const std::uint64_t shentsize = Le(file, 0x3A, 2), shnum = Le(file, 0x3C, 2);
  const std::uint64_t shstrndx = Le(file, 0x3E, 2);
  // The minimum entry sizes keep the reads at offsets up to 0x20 plus 8 inside each program header
  // and section header.
  if (shnum == 0 || shstrndx >= shnum || shentsize < 64 || (phnum != 0 && phentsize < 56))
    throw ToolError(std::string(kNotRuntime));

  // The ELF image ends where its last header table, segment or section with file bytes ends.
  std::uint64_t end =
      std::max(TableEnd(file, phoff, phnum, phentsize), TableEnd(file, shoff, shnum, shentsize));
  for (std::uint64_t i = 0; i < phnum; ++i) {
    const std::uint64_t at = phoff + i * phentsize;
    // p_offset is at 0x08 and p_filesz is at 0x20 in a program header.
    end = std::max(end, TableEnd(file, Le(file, at + 0x08, 8), 1, Le(file, at + 0x20, 8)));
  }
  const std::uint64_t names = shoff + shstrndx * shentsize;
  // sh_offset and sh_size of the section-name table; the table itself must lie inside the file
  // before names are read from it.
  const std::uint64_t namesAt = Le(file, names + 0x18, 8), namesSize = Le(file, names + 0x20, 8);
  TableEnd(file, namesAt, 1, namesSize);
  bool marked = false;
  constexpr std::string_view kSection = KX_RUNTIME_MARK_SECTION;
  for (std::uint64_t i = 0; i < shnum; ++i) {
    const std::uint64_t at = shoff + i * shentsize;
    constexpr std::uint64_t kNoBits = 8;
    // Type 8 is SHT_NOBITS, which takes no bytes in the file, so its offset and size say nothing
    // about the image's end.
    if (Le(file, at + 0x04, 4) != kNoBits)
      end = std::max(end, TableEnd(file, Le(file, at + 0x18, 8), 1, Le(file, at + 0x20, 8)));
    const std::uint64_t name = Le(file, at, 4);
    // The comparison includes the NUL after the marker name, so only that exact name matches and
    // not a longer one; the size test keeps that NUL inside the table.
    if (name < namesSize && namesSize - name > kSection.size() &&
        std::memcmp(file.data() + namesAt + name, kSection.data(), kSection.size() + 1) == 0)
      marked = true;
  }
  if (!marked) throw ToolError(std::string(kNotRuntime));

  // What follows the ELF image: nothing, or one bundle and its trailer.
  const std::span<const std::uint8_t> bare = file.first(static_cast<std::size_t>(end));
  // Nothing follows the ELF image, so the file is already bare.
  if (end == file.size()) return bare;
  // A trailer that fails to parse counts as no bundle, so the damaged-program error below is the
  // one reported.
  const BoundFile split = [&] {
    try {
      return SplitBoundFile(file);
    } catch (const BundleFormatError&) {
      return BoundFile{file, std::nullopt};
    }
  }();
  // The runtime part found by SplitBoundFile must end exactly where the ELF image ends, so no
  // stray bytes lie between the image and the bundle.
  if (split.bundle && split.runtime.size() == bare.size()) {
    try {
      Bundle::Parse(*split.bundle);
      return bare;
    } catch (const BundleFormatError&) {
    }
  }
  throw ToolError(
      "the program bound to it is damaged (no valid bundle and trailer after the runtime); bind "
      "to the bare kxrun instead");
}

}  // namespace kx::tools
