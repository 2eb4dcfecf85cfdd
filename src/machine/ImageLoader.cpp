#include "machine/ImageLoader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "machine/ByteReader.h"
#include "protocol/Exceptions.h"

namespace kx {
namespace {

[[noreturn]] void BadImage() { throw FileException(feBadKXFile); }

// Region [start, start + length) from a region header; wrapping or leaving memory is bad.
std::uint32_t RegionEnd(const BytecodeMachine& machine, std::uint32_t start, std::uint32_t length) {
  const std::uint32_t end = start + length;
  if (end < start || end > machine.MemorySize()) BadImage();
  return end;
}

bool PreadAll(int fd, std::uint8_t* out, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, at);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    at += got;
  }
  return true;
}

}  // namespace

Bytes BundleResources::Load(std::string_view name) {
  const Bytes* data = bundle_.Find(name);
  if (data == nullptr || data->empty()) BadImage();
  return *data;
}

void ExecutableResources::Open() {
  opened_ = true;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // no file, no trailer: every resource is missing
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(Bundle::kTrailerSize)) return;
  std::uint8_t tail[Bundle::kTrailerSize];
  if (!PreadAll(fd, tail, sizeof tail, st.st_size - static_cast<off_t>(sizeof tail))) return;
  if (std::memcmp(tail + 8, Bundle::kTrailerMagic.data(), 8) != 0) return;
  trailerFound_ = true;
  // From here on the trailer was found: a failing read is a read error.
  const std::uint64_t size = le::Load64(tail);
  const std::uint64_t room = static_cast<std::uint64_t>(st.st_size) - Bundle::kTrailerSize;
  if (size > room) BadImage();
  Bytes body(static_cast<std::size_t>(size));
  if (!PreadAll(fd, body.data(), body.size(), static_cast<off_t>(room - size)))
    throw FileException(feReadError);
  try {
    bundle_ = Bundle::Parse(body);
  } catch (const BundleFormatError&) {
    BadImage();
  }
}

Bytes ExecutableResources::Load(std::string_view name) {
  if (!opened_) Open();
  if (!bundle_) BadImage();
  const Bytes* data = bundle_->Find(name);
  if (data == nullptr || data->empty()) BadImage();
  return *data;
}

void ApplyInitialisationBlocks(BytecodeMachine& machine, std::span<const std::uint8_t> resource) {
  if (resource.size() < 12) BadImage();
  ByteReader in(resource.subspan(8), BadImage);
  const std::uint32_t count = in.U32();
  if (count == 0 && in.Remaining() != 0) BadImage();
  for (std::uint32_t i = 0; i < count; ++i) {
    if (in.Remaining() < 8) BadImage();
    const std::uint32_t address = in.U32();
    const std::uint32_t length = in.U32();
    auto bytes = in.Take(length);
    if (!machine.InMemory(address, length)) BadImage();
    if (length != 0) std::memcpy(machine.Memory() + address, bytes.data(), length);
  }
  if (in.Remaining() != 0) BadImage();
}

void ResourceTerminalMachine::LoadImage(ResourceSource& source) {
  // 1. Versions: the image's own at least 8.05, the runtime it needs at most 8.39.
  const Bytes vers = source.Load("VERS");
  if (vers.size() != 4) BadImage();
  if (vers[0] < 8 || (vers[0] == 8 && vers[1] < 5)) throw FileException(feObsoleteVersion);
  if (vers[2] > 8 || (vers[2] == 8 && vers[3] >= 40)) throw FileException(feUnknownVersion);

  // 2. Machine type and memory size (and the console size of the 8-byte form).
  const Bytes vmtp = source.Load("VMTP");
  if (vmtp.size() != 6 && vmtp.size() != 8) BadImage();
  if (vmtp[0] != 0 || vmtp[1] != 0) throw FileException(feMachineType);
  const std::uint32_t memorySize = le::Load32(vmtp.data() + 2);
  consoleWidth = vmtp.size() == 8 ? vmtp[6] : 0;
  consoleHeight = vmtp.size() == 8 ? vmtp[7] : 0;

  // 3. Memory; what the image does not fill stays zero.
  AllocateMemory(memorySize);

  // 4. Code at address 0.
  const Bytes code = source.Load("CODE");
  if (code.size() < 4) BadImage();
  entryAddress = le::Load32(code.data());
  if (code.size() - 4 > MemorySize()) BadImage();
  codeLength = static_cast<std::uint32_t>(code.size() - 4);
  if (codeLength != 0) std::memcpy(Memory(), code.data() + 4, codeLength);

  // 5. Data region, zero-filled, then its blocks; the resource is kept for resets.
  dataResource = source.Load("DATA");
  if (dataResource.size() < 16) BadImage();
  dataStart = le::Load32(dataResource.data());
  ramHeapEnd = RegionEnd(*this, dataStart, le::Load32(dataResource.data() + 4));
  std::memset(Memory() + dataStart, 0, ramHeapEnd - dataStart);
  ApplyInitialisationBlocks(*this, dataResource);
  // The system area must lie inside the memory for any of its variables to be used.
  if (!InMemory(dataStart, sys::kSize)) BadImage();

  // 6.-8. System-area words, the EEPROM region filled with 0xFF and its blocks, the words
  // again (an EEPROM block may have overwritten them).
  auto readSystemWords = [this] {
    ramHeapStart = SysLong(sys::kRamHeapStart);
    ramHeapEnd = SysLong(sys::kRamHeapEnd);
    eepromHeapStart = SysLong(sys::kEepromHeapStart);
    stackLimit = dataStart;
  };
  readSystemWords();
  const Bytes eepr = source.Load("EEPR");
  if (eepr.size() < 8) BadImage();
  eepromStart = le::Load32(eepr.data());
  eepromEnd = RegionEnd(*this, eepromStart, le::Load32(eepr.data() + 4));
  std::memset(Memory() + eepromStart, 0xFF, eepromEnd - eepromStart);
  ApplyInitialisationBlocks(*this, eepr);
  readSystemWords();

  // Bounds the resets and heaps rely on.
  if (ramHeapEnd < dataStart || ramHeapEnd > MemorySize() || ramHeapStart > ramHeapEnd ||
      eepromHeapStart > MemorySize()) {
    BadImage();
  }
}

void TerminalMachine::ApplyDataBlocks() { ApplyInitialisationBlocks(*this, dataResource); }

}  // namespace kx
