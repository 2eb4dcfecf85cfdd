/*
 * Expands an IPC name template into text_ in one left-to-right scan, putting the first argument at
 * the first "%1" and the second at the first "%2"; for example "COM%1" with 3 gives "COM3".
 */
#include "ipc/AsciiName.h"

#include "base/Exceptions.h"

namespace kx::KXIPC {

namespace {

std::string Text(const AsciiName::Argument& argument) {
  if (const auto* number = std::get_if<long>(&argument)) return std::to_string(*number);
  return std::get<std::string>(argument);
}

}  // namespace

AsciiName::AsciiName(const char* pattern, std::optional<Argument> first,
                     std::optional<Argument> second) {
  if (pattern == nullptr) throw KX_INTERNAL_ERROR("asciiname");
  const std::string source = pattern;
  // One pass over the template, so an argument that itself holds "%1" or "%2" stays as it is.
  bool firstDone = false;
  bool secondDone = false;
  for (std::size_t i = 0; i < source.size(); ++i) {
    // A '%' at the end of the template, or before anything but a still unused 1 or 2, is copied as
    // it is, so a second "%1" stays literal.
    if (source[i] == '%' && i + 1 < source.size()) {
      const char which = source[i + 1];
      if (which == '1' && !firstDone) {
        if (!first) throw KX_INTERNAL_ERROR("asciiname");
        text_ += Text(*first);
        firstDone = true;
        ++i;
        continue;
      }
      if (which == '2' && !secondDone) {
        if (!second) throw KX_INTERNAL_ERROR("asciiname");
        text_ += Text(*second);
        secondDone = true;
        ++i;
        continue;
      }
    }
    text_ += source[i];
  }
}

}  // namespace kx::KXIPC
