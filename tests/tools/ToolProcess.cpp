/*
 * Runs a tool as a child process and collects its exit status and output. RunTool forks, points
 * the child's standard input, output and error at an input file and two temporary files, then runs
 * the program with execv. The parent waits for the child, reads both files back and deletes them.
 * ScratchDirectory creates a directory under /tmp with mkdtemp, removes it with all its contents
 * when destroyed, and writes, reads and lists names relative to it.
 */
#include "tools/ToolProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "support/ProgramFixture.h"

namespace kx::test {
namespace fs = std::filesystem;

ToolRun RunTool(const std::string& program, const std::vector<std::string>& args,
                const fs::path& directory, const std::string& input) {
  const std::string path = program.find('/') == std::string::npos ? BinaryPath(program) : program;
  // Output goes to files rather than pipes, so the parent can wait first and read afterwards
  // without the child blocking on a full pipe.
  char outName[] = "/tmp/kxtool-out-XXXXXX";
  char errName[] = "/tmp/kxtool-err-XXXXXX";
  const int outFd = ::mkstemp(outName);
  const int errFd = ::mkstemp(errName);
  ToolRun run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(input.c_str(), O_RDONLY);
    // Exit status 127 means the input could not be opened, the chdir failed, or execv failed.
    if (in < 0 || ::chdir(directory.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  // run.status stays -1 when the fork failed or the child ended without exiting normally, for
  // example on a signal.
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    run.status = WEXITSTATUS(status);
  auto slurp = [](const char* name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  run.out = slurp(outName);
  run.err = slurp(errName);
  ::close(outFd);
  ::close(errFd);
  ::unlink(outName);
  ::unlink(errName);
  return run;
}

ScratchDirectory::ScratchDirectory() {
  char pattern[] = "/tmp/kxtools-XXXXXX";
  // If mkdtemp fails, path_ stays empty.
  if (::mkdtemp(pattern) != nullptr) path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ec;
  // Entries a test made unwritable must still go.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void ScratchDirectory::Write(const std::string& name, const std::string& bytes) const {
  std::ofstream(path_ / name, std::ios::binary) << bytes;
}

std::string ScratchDirectory::Read(const std::string& name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> ScratchDirectory::Entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_))
    names.push_back(entry.path().filename().string());
  // The order of directory_iterator is unspecified, so the names are sorted to make lists from two
  // calls comparable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kx::test
