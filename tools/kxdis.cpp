// kxdis FILE: lists a bundle, a bound executable or the program of a Windows executable as
// assembly that kxasm accepts again.
#include <cstring>
#include <iostream>
#include <string>

#include "base/Exceptions.h"
#include "image/Bundle.h"
#include "toolchain/Assembler.h"
#include "tools/support/Installation.h"
#include "tools/support/ProgramFile.h"

int main(int argc, char** argv) {
  // Help and version are recognised only as the sole argument; any other count, including a flag
  // together with a file, gets the short usage and exit status 2.
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::cout << "usage: kxdis FILE\n"
                 "Lists a program bundle, the bundle bound to an executable, or the program a\n"
                 "Windows executable holds as its KXIR resources, as assembly that kxasm turns\n"
                 "back into the same bundle.\n"
                 "  --help      show this help\n"
                 "  --version   print the version\n";
    return 0;
  }
  if (argc == 2 && !std::strcmp(argv[1], "--version")) return kx::tools::PrintVersion("kxdis");
  if (argc != 2) {
    std::cerr << "usage: kxdis FILE\n";
    return 2;
  }
  const std::string path = argv[1];
  try {
    // ReadProgramFile takes a bundle, an executable with one bound, or a Windows executable with
    // the program in its resources; any failure goes to standard error with exit status 1.
    std::cout << kx::Disassemble(kx::tools::ReadProgramFile(path).bundle);
  } catch (const std::exception& e) {
    std::cerr << "kxdis: " << kx::PrintableText(e.what()) << "\n";
    return 1;
  }
  return 0;
}
