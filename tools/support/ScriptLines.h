// The settings files of the simulators (--script): one setting per line, '#' starts a comment,
// blank lines are skipped.
#pragma once

#include <functional>
#include <istream>
#include <string>

namespace kx::tools {

// Applies every setting line of the text through apply, which returns an error text or empty.
// Stops at the first error and returns "LINE: error"; empty when every line applied.
std::string ApplyScript(std::istream& in,
                        const std::function<std::string(const std::string&)>& apply);

}  // namespace kx::tools
