/*
 * Tells apart the kinds of program file by their first bytes, in this order: Windows executable,
 * bundle magic, executable with a bound bundle, ELF with nothing bound. Anything else is handed to
 * Bundle::Parse, which reports its own error. Format errors from the parsers become ToolError
 * prefixed with the path.
 */
#include "tools/support/ProgramFile.h"

#include <algorithm>
#include <string_view>

#include "image/WindowsExecutable.h"
#include "tools/support/ToolFiles.h"

namespace kx::tools {
namespace {

bool StartsWith(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

}  // namespace

ProgramFile ReadProgramFile(const std::string& path) {
  // The read is capped at kMaxRuntimeSize; a read error is thrown from here, outside the try
  // below.
  const Bytes file = ReadInputFile(path, kMaxRuntimeSize);
  ProgramFile program;
  try {
    if (LooksLikeWindowsExecutable(file)) {
      program.kind = ProgramFileKind::kWindowsExecutable;
      program.bundle = ProgramFromWindowsExecutable(file);
      return program;
    }
    std::span<const std::uint8_t> body(file);
    // The bundle magic is tested before SplitBoundFile, and kind keeps its default kBundle.
    if (StartsWith(file, Bundle::kMagic)) {
      // A bundle, whatever its last bytes happen to be.
    } else if (const BoundFile bound = SplitBoundFile(file); bound.bundle) {
      program.kind = ProgramFileKind::kBoundExecutable;
      body = *bound.bundle;
    } else if (StartsWith(file,
                          "\x7F"
                          "ELF")) {
      // An ELF file that SplitBoundFile found no bundle in is refused by name, instead of failing
      // as a malformed bundle.
      throw ToolError(path + ": an executable with no program bound to it");
    }
    program.bundle = Bundle::Parse(body);
  } catch (const WindowsExecutableError& e) {
    throw ToolError(path + ": " + e.what());
  } catch (const BundleFormatError& e) {
    throw ToolError(path + ": " + e.what());
  }
  return program;
}

}  // namespace kx::tools
