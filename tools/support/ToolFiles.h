// The tools' files: inputs read whole with a size cap and a reason for every failure, outputs
// replaced atomically through a uniquely named temporary file beside them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kx::tools {

// A failure the tool reports as it is: the text names the file and the reason.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Largest program bundle, bound executable or assembly source the tools read. Larger inputs
// (and endless ones such as /dev/zero) are refused instead of read until memory runs out.
inline constexpr std::size_t kMaxInputSize = std::size_t{64} << 20;

// The whole file. Throws ToolError "PATH: reason" when it cannot be opened or read, is a
// directory, or holds more than maxSize bytes.
std::vector<std::uint8_t> ReadInputFile(const std::string& path,
                                        std::size_t maxSize = kMaxInputSize);

// Writes the bytes to a new temporary file in the output's directory (created exclusively, so
// nothing planted there is followed), gives it `mode` less the umask and renames it over
// `path`. An existing output that is not a regular file (directory, device, FIFO, symbolic
// link) is refused. The temporary file is removed on every failure. Throws ToolError.
void ReplaceOutputFile(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode);

// True when both names exist and are the same file.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace kx::tools
