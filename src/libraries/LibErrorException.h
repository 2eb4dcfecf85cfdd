// A library status for LibError: high byte the library, low byte the condition. A library
// function that fails in a way the program is expected to handle throws it; the call then
// stores the code in LibError and returns without writing its outputs.
#pragma once

#include <cstdint>
#include <exception>

namespace kx {

class LibErrorException : public std::exception {
 public:
  explicit LibErrorException(std::uint16_t code) : code_(code) {}
  std::uint16_t code() const noexcept { return code_; }
  const char* what() const noexcept override { return "library status"; }

 private:
  std::uint16_t code_;
};

}  // namespace kx
