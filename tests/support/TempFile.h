// A temporary file of its own for one test: a unique name (mkstemp), removed when the object
// goes, so tests running at the same time never share one.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace kx::test {

class TempFile {
 public:
  explicit TempFile(const std::string& stem) {
    std::string pattern = ::testing::TempDir() + stem + "-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    EXPECT_GE(fd, 0) << pattern;
    if (fd >= 0) ::close(fd);
    path_ = pattern;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kx::test
