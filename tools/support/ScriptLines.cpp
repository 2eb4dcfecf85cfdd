/*
 * Reads a settings text line by line, cuts comments, skips blank lines and hands each remaining
 * line to apply. It stops at the first error and prefixes that error with the line number. Comment
 * and blank lines are still counted, so the number matches the line in the file.
 */
#include "tools/support/ScriptLines.h"

#include "tools/support/HexText.h"

namespace kx::tools {

std::string ApplyScript(std::istream& in,
                        const std::function<std::string(const std::string&)>& apply) {
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // A '#' anywhere cuts the rest of the line, even inside a value.
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    line = Trim(line);
    if (line.empty()) continue;
    const std::string error = apply(line);
    if (!error.empty()) return std::to_string(number) + ": " + error;
  }
  return std::string();
}

}  // namespace kx::tools
