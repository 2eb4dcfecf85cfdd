// The program's parameters: the command-line arguments after the program name, with every
// argument or response-file line of the form @file replaced by the lines of that file.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kx {

class CommandLine {
 public:
  static constexpr std::size_t kMaxLine = 269;      // longer lines continue as the next line
  static constexpr std::size_t kMaxFileName = 260;  // response file names
  static constexpr std::size_t kMaxNesting = 64;    // response files open at once
  // A Terminal program's strings and parameter count are limited to these.
  static constexpr std::size_t kMaxParameterLength = 32767;
  static constexpr std::size_t kMaxParameters = 32767;

  // argv[0], the program's own name, is skipped.
  CommandLine(int argc, const char* const* argv);
  ~CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // The next parameter after response-file expansion (cut to kMaxParameterLength bytes), or
  // none when all are taken. Failures throw FatalError.
  std::optional<std::string> NextParameter();

  // Every parameter in order. More than kMaxParameters throws FatalError
  // "Command-line parameters: not enough memory".
  static std::vector<std::string> Parameters(int argc, const char* const* argv);

 private:
  struct ResponseFile;

  // Reads the next line (at most kMaxLine characters) of the innermost file; false at its end.
  bool ReadLine(std::string& line);
  // Turns a candidate into a parameter, or opens the response file it names.
  std::optional<std::string> TakeCandidate(const std::string& candidate);
  void OpenResponseFile(const std::string& name);

  std::unique_ptr<ResponseFile> files_;  // innermost first
  int remaining_;
  const char* const* next_;
};

}  // namespace kx
