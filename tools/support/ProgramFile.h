// The program a tool is given: a bundle, an executable with a bundle bound to it, or a Windows
// executable carrying the program as resources. The kind is told from the file's first bytes,
// never from its name.
#pragma once

#include <string>

#include "image/Bundle.h"

namespace kx::tools {

enum class ProgramFileKind { kBundle, kBoundExecutable, kWindowsExecutable };

struct ProgramFile {
  ProgramFileKind kind = ProgramFileKind::kBundle;
  Bundle bundle;
};

// Reads the file at `path` and the program it holds. Throws ToolError "PATH: reason" when the
// file cannot be read or holds no valid program.
ProgramFile ReadProgramFile(const std::string& path);

}  // namespace kx::tools
