// kxbind RUNTIME BUNDLE -o OUTPUT: binds a program bundle to a runtime executable.
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "image/Bundle.h"

namespace {
constexpr const char* kUsage =
    "usage: kxbind RUNTIME BUNDLE -o OUTPUT\n"
    "Copies RUNTIME (bare or bound), drops any bundle bound to it, binds BUNDLE and writes an\n"
    "executable OUTPUT.\n";
}

int main(int argc, char** argv) {
  std::string runtime, bundlePath, output;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::cout << kUsage;
      return 0;
    } else if (!std::strcmp(argv[i], "-o") && i + 1 < argc) {
      output = argv[++i];
    } else if (runtime.empty()) {
      runtime = argv[i];
    } else if (bundlePath.empty()) {
      bundlePath = argv[i];
    } else {
      std::cerr << "kxbind: unexpected argument " << argv[i] << "\n" << kUsage;
      return 2;
    }
  }
  if (runtime.empty() || bundlePath.empty() || output.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    const kx::Bytes exe = kx::ReadFileBytes(runtime);
    const kx::Bundle bundle = kx::Bundle::Parse(kx::ReadFileBytes(bundlePath));
    const kx::Bytes bound = kx::BindBundle(kx::SplitBoundFile(exe).runtime, bundle);
    const std::string temporary = output + ".tmp";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bound.data()),
                static_cast<std::streamsize>(bound.size()));
      out.close();
      if (!out) throw std::runtime_error("cannot write " + temporary);
    }
    if (::chmod(temporary.c_str(), 0755) != 0 ||
        std::rename(temporary.c_str(), output.c_str()) != 0)
      throw std::runtime_error("cannot create " + output + ": " + std::strerror(errno));
  } catch (const std::exception& e) {
    std::cerr << "kxbind: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
