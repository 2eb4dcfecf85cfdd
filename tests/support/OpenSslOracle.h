// OpenSSL as an independent oracle for the differential tests (test code only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kx::test {

using Bytes = std::vector<std::uint8_t>;

// Runs the named EVP cipher ("DES-EDE3-CBC", "AES-128-OFB", "AES-128-CBC-CTS", ...) without
// padding. Loads the legacy provider for single DES on first use.
Bytes EvpCrypt(const std::string& cipher, bool encrypt, const Bytes& key, const Bytes& iv,
               const Bytes& data);
// AES-CMAC through EVP_MAC.
Bytes EvpCmac(const Bytes& key, const Bytes& data);
Bytes RandomBytes(std::size_t length);
// OpenSSL's NID of the named prime curve with the EC-p library's number (1 to 19).
int CurveNid(int number);

}  // namespace kx::test
