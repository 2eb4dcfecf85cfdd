// Runs the real tool executables in tests: arguments passed as they are (no shell), standard
// output and standard error kept apart, the exit status.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kx::test {

struct ToolRun {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` (a name in the build directory, such as "kxasm", or a path containing '/')
// with `args` in `directory`; standard input is /dev/null unless `input` names a file.
ToolRun RunTool(const std::string& program, const std::vector<std::string>& args,
                const std::filesystem::path& directory, const std::string& input = "/dev/null");

// A fresh temporary directory for one test, removed at the end.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  void Write(const std::string& name, const std::string& bytes) const;
  std::string Read(const std::string& name) const;
  // Names of the entries, sorted.
  std::vector<std::string> Entries() const;

 private:
  std::filesystem::path path_;
};

}  // namespace kx::test
