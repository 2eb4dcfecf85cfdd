// OpenSSL as an independent RSA oracle (test code only): keys from their components, and the
// padded operations of RFC 8017 through EVP_PKEY.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kx::test {

using Bytes = std::vector<std::uint8_t>;

// Big-endian components; d may be empty (it is then computed from p, q and e).
struct RsaComponents {
  Bytes n, e, d, p, q, dP, dQ, qInv;
};

enum class RsaScheme { kPkcs1, kOaep, kPss };

// A fresh key from OpenSSL.
RsaComponents OpenSslRsaKey(unsigned bits);

// Signs the digest (its length chooses SHA-1/224/256/384/512) with v1.5 or PSS.
Bytes OpenSslRsaSign(const RsaComponents& key, RsaScheme scheme, const Bytes& digest,
                     int saltLength = 0);
bool OpenSslRsaVerify(const RsaComponents& key, RsaScheme scheme, const Bytes& digest,
                      const Bytes& signature, int saltLength = 0);
// v1.5 or OAEP with the hash of digest length hashLength (OAEP only).
Bytes OpenSslRsaEncrypt(const RsaComponents& key, RsaScheme scheme, const Bytes& message,
                        std::size_t hashLength = 20, const Bytes& label = {});
std::optional<Bytes> OpenSslRsaDecrypt(const RsaComponents& key, RsaScheme scheme,
                                       const Bytes& ciphertext, std::size_t hashLength = 20,
                                       const Bytes& label = {});

}  // namespace kx::test
