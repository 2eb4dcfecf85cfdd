// libFuzzer target for response files: the input is split into up to three arguments and four
// files ("a", "b", "c" and "d/e", each a two-byte length and its bytes) written in a private
// directory, so lines name each other (nesting, cycles, names beside the enclosing file, long
// lines, NUL bytes, quotes). The expansion must end in parameters or a FatalError, with every
// parameter within the limit. Inputs naming files outside the directory are skipped.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "base/Exceptions.h"
#include "startup/CommandLine.h"

namespace {

// A private working directory for the files, made once per process and removed at its exit.
std::string g_directory;

void RemoveDirectory() {
  if (g_directory.empty() || ::chdir("/") != 0) return;
  for (const char* name : {"a", "b", "c", "d/e"}) ::unlink((g_directory + "/" + name).c_str());
  ::rmdir((g_directory + "/d").c_str());
  ::rmdir(g_directory.c_str());
}

void EnterDirectory() {
  static const bool entered = [] {
    char pattern[] = "/tmp/kx-responsefuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr || ::chdir(pattern) != 0) std::abort();
    g_directory = pattern;
    std::atexit(RemoveDirectory);
    if (::mkdir("d", 0700) != 0) std::abort();
    return true;
  }();
  (void)entered;
}

// Names outside the directory could be devices or large files: an @ whose name is absolute,
// carries a drive or goes up a level makes the input uninteresting.
bool StaysInside(const std::string& text) {
  if (text.find("..") != std::string::npos || text.find(':') != std::string::npos) return false;
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    std::size_t i = at + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\v' ||
                               text[i] == '\f' || text[i] == '\r'))
      ++i;
    if (i < text.size() && (text[i] == '/' || text[i] == '\\')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!StaysInside(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  EnterDirectory();
  kx::fuzz::FuzzInput in({data, size});
  std::vector<std::string> arguments = {"prog"};
  const int count = in.Byte() % 4;
  for (int i = 0; i < count; ++i) {
    const auto part = in.Take(in.Byte());
    // An argument is a C string: it ends at its first NUL.
    arguments.emplace_back(reinterpret_cast<const char*>(part.data()), part.size());
    arguments.back().resize(arguments.back().find('\0') == std::string::npos
                                ? arguments.back().size()
                                : arguments.back().find('\0'));
  }
  for (const char* name : {"a", "b", "c", "d/e"}) {
    const auto part = in.Take(in.Length());
    std::FILE* file = std::fopen(name, "wb");
    if (file == nullptr) std::abort();
    std::fwrite(part.data(), 1, part.size(), file);
    std::fclose(file);
  }
  std::vector<const char*> argv;
  for (const auto& a : arguments) argv.push_back(a.c_str());
  try {
    const auto parameters = kx::CommandLine::Parameters(static_cast<int>(argv.size()), argv.data());
    for (const auto& p : parameters) {
      if (p.size() > kx::CommandLine::kMaxParameterLength) std::abort();
    }
  } catch (const kx::FatalError&) {
  }
  return 0;
}
