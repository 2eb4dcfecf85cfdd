// Offsets of the system variables from the start of the data region.
#pragma once

#include <cstdint>

namespace kx::sys {

inline constexpr std::uint32_t kCodeEnd = 0x00;
inline constexpr std::uint32_t kRamHeapStart = 0x04;
inline constexpr std::uint32_t kRamHeapEnd = 0x08;
inline constexpr std::uint32_t kEepromHeapStart = 0x0C;
inline constexpr std::uint32_t kErrorHandler = 0x10;
inline constexpr std::uint32_t kAlgorithm = 0x14;
inline constexpr std::uint32_t kKeyNumber = 0x15;
inline constexpr std::uint32_t kPCodeError = 0x17;
inline constexpr std::uint32_t kResponseLength = 0x18;
inline constexpr std::uint32_t kSW1SW2 = 0x1A;
inline constexpr std::uint32_t kFgCol = 0x1C;
inline constexpr std::uint32_t kBgCol = 0x1D;
inline constexpr std::uint32_t kCursorX = 0x1E;
inline constexpr std::uint32_t kCursorY = 0x20;
inline constexpr std::uint32_t kFileError = 0x22;
inline constexpr std::uint32_t kNParams = 0x23;
inline constexpr std::uint32_t kComPort = 0x25;
inline constexpr std::uint32_t kLibError = 0x26;
inline constexpr std::uint32_t kPolynomialA = 0x28;
inline constexpr std::uint32_t kPolynomialB = 0x2C;
inline constexpr std::uint32_t kParamsDescriptor = 0x30;
inline constexpr std::uint32_t kKeyTable = 0x41;
inline constexpr std::uint32_t kCurveKeys = 0x52;
// Addresses of the curve libraries' key variables (0: none declared).
inline constexpr std::uint32_t kEc167PrivateKey = 0x5A;
inline constexpr std::uint32_t kEc167PublicKey = 0x5E;
inline constexpr std::uint32_t kEc211PrivateKey = 0x62;
inline constexpr std::uint32_t kEc211PublicKey = 0x66;
// Bytes the system area occupies; the loader requires them inside the machine memory.
inline constexpr std::uint32_t kSize = 0x6A;

// clang-format off
// X(Name, offset, size): the symbols the assembler knows for the system variables.
#define KX_SYSTEM_VARIABLES(X) \
  X(CodeEnd, 0x00, 4) X(RamHeapStart, 0x04, 4) X(RamHeapEnd, 0x08, 4) \
  X(EepromHeapStart, 0x0C, 4) X(ErrorHandler, 0x10, 4) X(Algorithm, 0x14, 1) \
  X(KeyNumber, 0x15, 2) X(PCodeError, 0x17, 1) X(ResponseLength, 0x18, 2) X(SW1SW2, 0x1A, 2) \
  X(SW1, 0x1A, 1) X(SW2, 0x1B, 1) X(FgCol, 0x1C, 1) X(BgCol, 0x1D, 1) X(CursorX, 0x1E, 2) \
  X(CursorY, 0x20, 2) X(FileError, 0x22, 1) X(nParams, 0x23, 2) X(ComPort, 0x25, 1) \
  X(LibError, 0x26, 2) X(PolynomialA, 0x28, 4) X(PolynomialB, 0x2C, 4) \
  X(ParamsDescriptor, 0x30, 17) X(KeyTable, 0x41, 4) X(EC167PrivateKey, 0x5A, 4) \
  X(EC167PublicKey, 0x5E, 4) X(EC211PrivateKey, 0x62, 4) X(EC211PublicKey, 0x66, 4)
// clang-format on

}  // namespace kx::sys
