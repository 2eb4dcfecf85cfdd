// The program bundle: the five named image resources (VERS, VMTP, CODE, DATA, EEPR) in one
// blob, and the trailer that binds a bundle to a runtime executable.
//
// Bundle:  "KXIRBNDL", format version 1 (u32), resource count N (u32), then N records of
//          name length (u8), name (ASCII), data size (u32), data. Integers little-endian.
// Bound executable:  runtime bytes, bundle, bundle size (u64), "KXIRTAIL".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The section that marks an executable as the runtime, so kxbind binds to nothing else.
#define KX_RUNTIME_MARK_SECTION ".kxruntime"

namespace kx {

using Bytes = std::vector<std::uint8_t>;

// A bundle or trailer that does not follow the format.
class BundleFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Bundle {
 public:
  static constexpr std::string_view kMagic = "KXIRBNDL";
  static constexpr std::string_view kTrailerMagic = "KXIRTAIL";
  static constexpr std::uint32_t kFormatVersion = 1;
  static constexpr std::size_t kTrailerSize = 16;

  // Parses bundle bytes; throws BundleFormatError when malformed or when a name appears twice.
  static Bundle Parse(std::span<const std::uint8_t> bytes);
  Bytes Serialize() const;

  // The resource of that name, or nullptr.
  const Bytes* Find(std::string_view name) const;
  // Adds or replaces a resource.
  void Set(std::string_view name, Bytes data);
  const std::vector<std::pair<std::string, Bytes>>& Resources() const { return resources_; }

 private:
  std::vector<std::pair<std::string, Bytes>> resources_;
  std::unordered_map<std::string, std::size_t> index_;  // name -> position in resources_
};

// Splits a file's bytes into the runtime part and the bound bundle bytes (if any). Throws
// BundleFormatError when a trailer is present but its size runs past the file.
struct BoundFile {
  std::span<const std::uint8_t> runtime;
  std::optional<std::span<const std::uint8_t>> bundle;
};
BoundFile SplitBoundFile(std::span<const std::uint8_t> file);

// Runtime bytes followed by the bundle and the trailer.
Bytes BindBundle(std::span<const std::uint8_t> runtime, const Bundle& bundle);

// Reads a whole file; throws std::runtime_error with the reason on failure.
Bytes ReadFileBytes(const std::string& path);

}  // namespace kx
