// Names of IPC objects built from a template with up to two placeholders: the first "%1" takes
// the first argument, the first "%2" the second; numbers are written in decimal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kx::KXIPC {

class AsciiName {
 public:
  using Argument = std::variant<std::string, long>;

  // A null template, or a placeholder whose argument is missing, throws the internal error of
  // "asciiname".
  explicit AsciiName(const char* pattern, std::optional<Argument> first = std::nullopt,
                     std::optional<Argument> second = std::nullopt);

  const std::string& str() const { return text_; }
  const char* c_str() const { return text_.c_str(); }

 private:
  std::string text_;
};

// The names the simulated readers and the simulator share.
inline constexpr const char* kPipeNameTemplate = "Korvex IFD/ICC IPC on COM%1";
inline constexpr const char* kRequestNameTemplate = "Korvex ICC %1 Request COM%2";
inline constexpr const char* kCardAvailableTemplate = "Korvex ICC Card Available on COM%1";
inline constexpr const char* kIfdRequestTemplate = "Korvex IFD %1 Request %2";

}  // namespace kx::KXIPC
