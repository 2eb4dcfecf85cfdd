// Start-up, top-level error reporting and exit of the runtime.
#pragma once

#include <cstdint>
#include <string>

namespace kx {

// The message main prints for an image that failed to load with file error `code`, or an
// empty text for code 0 (start-up goes on). `program` is argument 0.
std::string LoadErrorMessage(std::uint16_t code, const std::string& program);

// The whole run of the runtime executable; returns the exit status.
int RuntimeMain(int argc, char** argv);

}  // namespace kx
