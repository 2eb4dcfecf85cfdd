// One numbered library: a set of native functions a Terminal program calls through SYSCALL
// 0xC0 + library number, function number. A library object lives as long as its machine and
// keeps the state its function sequences need (incremental contexts, work areas).
#pragma once

#include "libraries/LibraryCall.h"

namespace kx {

class Library {
 public:
  virtual ~Library() = default;
  // Runs call.function(); a number the library does not define: call.BadFunction().
  virtual void Call(LibraryCall& call) = 0;
};

}  // namespace kx
