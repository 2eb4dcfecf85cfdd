// Secure-messaging values composed from OpenSSL primitives, for checking the runtime's frames:
// padding method 2, triple-DES CBC and the retail MAC (ISO/IEC 9797-1 algorithm 3: single-DES
// CBC under K1, then the last block decrypted under K2 and encrypted under K3, K3 = K1 for a
// two-key key).
#pragma once

#include "support/OpenSslOracle.h"

namespace kx::test {

inline Bytes Pad2(Bytes data, std::size_t block = 8) {
  data.push_back(0x80);
  while (data.size() % block != 0) data.push_back(0);
  return data;
}

inline Bytes Part(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// Retail MAC of padded data, starting from iv (zero when empty).
inline Bytes OracleRetailMac(const Bytes& key, const Bytes& padded, Bytes iv = {}) {
  if (iv.empty()) iv.assign(8, 0);
  const Bytes k1 = Part(key, 0, 8), k2 = Part(key, 8, 8);
  const Bytes k3 = key.size() >= 24 ? Part(key, 16, 8) : k1;
  const Bytes cbc = EvpCrypt("DES-CBC", true, k1, iv, padded);
  const Bytes last = Part(cbc, cbc.size() - 8, 8);
  return EvpCrypt("DES-ECB", true, k3, {}, EvpCrypt("DES-ECB", false, k2, {}, last));
}

// Triple-DES CBC (two- or three-key) of data padded by method 2.
inline Bytes OracleTdesCbc(const Bytes& key, const Bytes& data, Bytes iv = {}) {
  if (iv.empty()) iv.assign(8, 0);
  return EvpCrypt(key.size() == 16 ? "DES-EDE-CBC" : "DES-EDE3-CBC", true, key, iv, Pad2(data));
}

inline Bytes OracleTdesDecrypt(const Bytes& key, const Bytes& data, Bytes iv = {}) {
  if (iv.empty()) iv.assign(8, 0);
  return EvpCrypt(key.size() == 16 ? "DES-EDE-CBC" : "DES-EDE3-CBC", false, key, iv, data);
}

}  // namespace kx::test
