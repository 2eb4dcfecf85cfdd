/*
 * Gives the version string set by the build and finds the kxrun runtime from the running tool's
 * own location; the build must define both macros checked below.
 */
#include "tools/support/Installation.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "tools/support/ToolFiles.h"

#ifndef KX_VERSION
#error "the build defines KX_VERSION"
#endif
#ifndef KX_RUNTIME_FROM_BIN
#error "the build defines KX_RUNTIME_FROM_BIN"
#endif

namespace kx::tools {

const char* ProjectVersion() { return KX_VERSION; }

int PrintVersion(const char* tool) {
  std::printf("%s %s\n", tool, ProjectVersion());
  return 0;
}

std::string DefaultRuntime() {
  namespace fs = std::filesystem;
  std::error_code error;
  // Resolving /proc/self/exe gives the real executable, whatever argv[0] or the working directory
  // is.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw ToolError("cannot find the runtime: /proc/self/exe: " + error.message());
  const fs::path dir = self.parent_path();
  // The tool's own directory is tried first; the relative installed path is normalized so that the
  // error message shows a clean path.
  const fs::path candidates[] = {dir / "kxrun",
                                 (dir / KX_RUNTIME_FROM_BIN / "kxrun").lexically_normal()};
  for (const fs::path& candidate : candidates) {
    // The first readable candidate wins; it is not checked to be a runtime.
    if (::access(candidate.c_str(), R_OK) == 0) return candidate.string();
  }
  throw ToolError("no runtime found (looked for " + candidates[0].string() + " and " +
                  candidates[1].string() + "); name the RUNTIME to bind to");
}

}  // namespace kx::tools
