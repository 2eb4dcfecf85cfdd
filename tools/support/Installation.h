// What the tools know of the project and of where they are installed: the version every tool
// reports, and where the bare runtime lies beside a tool.
#pragma once

#include <string>

namespace kx::tools {

// The project version, as the build sets it once.
const char* ProjectVersion();

// Prints "TOOL VERSION" on standard output for --version; returns the exit status 0.
int PrintVersion(const char* tool);

// The bare runtime kxbind binds to when none is named: kxrun beside the running tool (a build
// tree), else the runtime in its installed directory relative to the tool's own directory (for
// example /usr/bin/kxbind finds /usr/lib/korvex/kxrun). Throws ToolError naming the places
// looked at when neither exists.
std::string DefaultRuntime();

}  // namespace kx::tools
