/*
 * Bundle.cpp reads and writes the bundle byte format and the trailer that attaches a bundle to a
 * runtime executable. Parse walks the records with a ByteReader, which calls Truncated when bytes
 * run out. It keeps the resources in file order in resources_, with index_ mapping each name to
 * its position there. Serialize writes them back in that same order, and Find and Set look names
 * up through index_.
 */
#include "machine/Bundle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "machine/BigEndian.h"
#include "machine/ByteReader.h"

namespace kx {
namespace {

[[noreturn]] void Truncated() { throw BundleFormatError("bundle truncated"); }

void PutU32(Bytes& out, std::uint32_t v) {
  // Writes the low byte first, so 0x01020304 becomes 04 03 02 01, the little-endian order the
  // format uses.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

Bundle Bundle::Parse(std::span<const std::uint8_t> bytes) {
  ByteReader in(bytes, Truncated);
  auto magic = in.Take(kMagic.size());
  if (!std::equal(magic.begin(), magic.end(), kMagic.begin()))
    throw BundleFormatError("not a program bundle (bad magic)");
  if (in.U32() != kFormatVersion) throw BundleFormatError("unsupported bundle format version");
  const std::uint32_t count = in.U32();
  Bundle bundle;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t nameLength = in.U8();
    auto name = in.Take(nameLength);
    const std::uint32_t size = in.U32();
    auto data = in.Take(size);
    std::string key(name.begin(), name.end());
    // The name goes into index_ before the record is appended, so its stored position equals
    // resources_.size() at that moment.
    if (!bundle.index_.emplace(key, bundle.resources_.size()).second)
      throw BundleFormatError("resource name appears twice");
    bundle.resources_.emplace_back(std::move(key), Bytes(data.begin(), data.end()));
  }
  // Leftover bytes are rejected, so a bundle that parses holds nothing that Serialize would drop.
  if (in.Remaining() != 0) throw BundleFormatError("bytes after the last resource");
  return bundle;
}

Bytes Bundle::Serialize() const {
  Bytes out(kMagic.begin(), kMagic.end());
  PutU32(out, kFormatVersion);
  PutU32(out, static_cast<std::uint32_t>(resources_.size()));
  for (const auto& [name, data] : resources_) {
    // The length fits one byte because Set refuses names longer than 255 and Parse reads them with
    // a u8 length.
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    PutU32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

const Bytes* Bundle::Find(std::string_view name) const {
  const auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &resources_[it->second].second;
}

void Bundle::Set(std::string_view name, Bytes data) {
  if (name.size() > 255) throw BundleFormatError("resource name too long");
  // Replacing a resource keeps its original position, so the serialized order does not change.
  const auto [it, added] = index_.emplace(std::string(name), resources_.size());
  if (added) {
    resources_.emplace_back(std::string(name), std::move(data));
  } else {
    resources_[it->second].second = std::move(data);
  }
}

BoundFile SplitBoundFile(std::span<const std::uint8_t> file) {
  const std::size_t t = Bundle::kTrailerSize;
  if (file.size() < t ||
      !std::equal(Bundle::kTrailerMagic.begin(), Bundle::kTrailerMagic.end(),
                  file.end() - static_cast<std::ptrdiff_t>(Bundle::kTrailerMagic.size()))) {
    return {file, std::nullopt};
  }
  const std::uint64_t size = le::Load64(file.data() + file.size() - t);
  // The size is checked against the room before the trailer before subtracting, so start never
  // wraps; a 100-byte file claiming 90 bytes throws, since only 84 precede the trailer.
  if (size > file.size() - t) throw BundleFormatError("bundle size runs past the file");
  const std::size_t start = file.size() - t - static_cast<std::size_t>(size);
  return {file.first(start), file.subspan(start, static_cast<std::size_t>(size))};
}

Bytes BindBundle(std::span<const std::uint8_t> runtime, const Bundle& bundle) {
  Bytes out(runtime.begin(), runtime.end());
  const Bytes body = bundle.Serialize();
  out.insert(out.end(), body.begin(), body.end());
  const std::uint64_t size = body.size();
  // The 8-byte size plus the 8-byte magic make up kTrailerSize, which is 16.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  out.insert(out.end(), Bundle::kTrailerMagic.begin(), Bundle::kTrailerMagic.end());
  return out;
}

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": " + std::strerror(errno));
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error(path + ": read error");
  return bytes;
}

}  // namespace kx
