// The key-file syntax: DECLARE POLYNOMIALS and DECLARE KEY statements, one per line, with
// comments and line continuation.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace kx {

class KeyData;

// Where the parser takes its lines from. A line holds at most 255 characters: a longer line of
// the file continues as the next line. The line end itself is not part of the line.
class LineSource {
 public:
  static constexpr std::size_t kMaxLine = 255;
  virtual ~LineSource() = default;
  // The next line, false at the end of the input.
  virtual bool Next(std::string& line) = 0;
};

class FileLineSource : public LineSource {
 public:
  explicit FileLineSource(std::FILE* file) : file_(file) {}
  bool Next(std::string& line) override;

 private:
  std::FILE* file_;
};

class TextLineSource : public LineSource {
 public:
  explicit TextLineSource(std::string_view text) : text_(text) {}
  bool Next(std::string& line) override;

 private:
  std::string_view text_;
};

// Parses every line and applies each statement to `keys` as soon as it is complete. Any syntax
// error throws FileException feBadKeyFile; the statements before it stay applied.
void ParseKeyFile(LineSource& lines, KeyData& keys);

}  // namespace kx
