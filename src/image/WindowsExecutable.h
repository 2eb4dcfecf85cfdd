// Reads the Terminal program out of a Windows executable (PE32 or PE32+): the five resources of
// type "KXIR" (VERS, VMTP, CODE, DATA, EEPR), found in the resource tree by type, then name,
// then language, and returned as they are. No code of the executable is ever run or looked at.
//
// The file is outside input: every offset, count and size it announces is checked against the
// file before use, and a resource directory is walked exactly three levels deep, so no file
// makes the reader loop, read outside the file or allocate more than the resources it returns.
//
// Names compare as Windows compares resource names: UTF-16 code units, ASCII letters without
// regard to case. Where a resource exists in several languages the reader takes
// language-neutral (id 0) first, then U.S. English (0x409), then the lowest language id.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "image/Bundle.h"

namespace kx {

class WindowsExecutableError : public std::runtime_error {
 public:
  enum class Kind {
    kNotExecutable,       // no MZ header, no PE signature, unknown optional header
    kTruncated,           // a header or table runs past the end of the file
    kBadSections,         // sections overlap in memory
    kNoProgram,           // no resources, or none of type KXIR
    kMissingResource,     // one of the five is absent
    kEmptyResource,       // one of the five has size 0
    kOutsideFile,         // a resource or the directory lies outside the file or any section
    kMalformedDirectory,  // the resource directory itself is broken (message has the offset)
    kPacked,              // the resources have no bytes in the file (packed or compressed)
  };
  WindowsExecutableError(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

inline constexpr std::array<std::string_view, 5> kProgramResourceNames = {"VERS", "VMTP", "CODE",
                                                                          "DATA", "EEPR"};

// One program resource as found: its bytes inside the file and the language it was taken in.
struct WindowsResource {
  std::string_view name;
  std::uint16_t language = 0;
  std::span<const std::uint8_t> data;
};

// True when the file starts like a Windows (or DOS) executable: the bytes "MZ".
bool LooksLikeWindowsExecutable(std::span<const std::uint8_t> file);

// The five program resources in the order of kProgramResourceNames, as views into `file`.
// Throws WindowsExecutableError naming what is wrong.
std::array<WindowsResource, 5> FindProgramResources(std::span<const std::uint8_t> file);

// The program as a bundle holding the five resources, in the same order.
Bundle ProgramFromWindowsExecutable(std::span<const std::uint8_t> file);

}  // namespace kx
