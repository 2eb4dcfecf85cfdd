/*
 * Turns the numeric codes declared in Codes.h back into their names. Each X-macro list is expanded
 * into a constant table of number-name pairs, and a linear search looks a code up. The four name
 * lookups return nullptr on a miss; FileErrorName instead falls back to hex text kept in a static
 * buffer.
 */
#include "base/Codes.h"

#include <cstdio>

namespace kx {
namespace {

struct CodeName {
  std::uint32_t code;
  const char* name;
};

// Each expansion yields {value, "name"}, so every table holds the same entries, in the same order,
// as its list.
#define KX_CODE_ENTRY(name, value) {value, #name},
constexpr CodeName kStatusWords[] = {KX_STATUS_WORDS(KX_CODE_ENTRY)};
constexpr CodeName kPCodeErrors[] = {KX_PCODE_ERRORS(KX_CODE_ENTRY)};
constexpr CodeName kExecutionStates[] = {KX_EXECUTION_STATES(KX_CODE_ENTRY)};
constexpr CodeName kFileErrors[] = {KX_FILE_ERRORS(KX_CODE_ENTRY)};
#undef KX_CODE_ENTRY

template <std::size_t N>
const char* Find(const CodeName (&table)[N], std::uint32_t code) {
  for (const CodeName& entry : table) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

}  // namespace

const char* StatusWordName(std::uint32_t sw) { return Find(kStatusWords, sw); }
const char* PCodeErrorName(std::uint32_t code) { return Find(kPCodeErrors, code); }
const char* ExecutionStateName(std::uint32_t state) { return Find(kExecutionStates, state); }
const char* FileErrorNameOrNull(std::uint32_t code) { return Find(kFileErrors, code); }

const char* FileErrorName(std::uint32_t code) {
  if (const char* name = Find(kFileErrors, code)) return name;
  static char buffer[16];
  // The code 50 formats as "0x0032". A full 32-bit code needs 10 characters, which fits the
  // 16-byte buffer.
  std::snprintf(buffer, sizeof buffer, "0x%04X", static_cast<unsigned>(code));
  return buffer;
}

}  // namespace kx
