// kxasm SOURCE -o BUNDLE: assembles a Terminal program into a program bundle.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "toolchain/Assembler.h"

namespace {

constexpr const char* kUsage =
    "usage: kxasm SOURCE -o BUNDLE [--stack]\n"
    "Assembles P-code assembly into a program bundle that kxbind binds to a runtime.\n"
    "  -o BUNDLE   output file\n"
    "  --stack     print the deepest stack the code can reach\n";

}  // namespace

int main(int argc, char** argv) {
  std::string source, output;
  bool reportStack = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::cout << kUsage;
      return 0;
    } else if (!std::strcmp(argv[i], "-o") && i + 1 < argc) {
      output = argv[++i];
    } else if (!std::strcmp(argv[i], "--stack")) {
      reportStack = true;
    } else if (source.empty() && argv[i][0] != '-') {
      source = argv[i];
    } else {
      std::cerr << "kxasm: unexpected argument " << argv[i] << "\n" << kUsage;
      return 2;
    }
  }
  if (source.empty() || output.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    std::cerr << "kxasm: cannot open " << source << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    const kx::Assembly assembly = kx::Assemble(text.str());
    const kx::Bytes bytes = assembly.bundle.Serialize();
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::cerr << "kxasm: cannot write " << output << "\n";
      return 1;
    }
    if (reportStack) {
      if (assembly.maxStackDepth)
        std::cout << "maximum stack depth: " << *assembly.maxStackDepth << " bytes\n";
      else
        std::cout << "maximum stack depth: unknown (a path has no fixed stack effect)\n";
    }
  } catch (const kx::AssemblyError& e) {
    std::cerr << source << ":" << e.line() << ": " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "kxasm: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
