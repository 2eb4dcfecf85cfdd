/*
 * Wraps OpenSSL's EVP interfaces as reference implementations for tests: a cipher run without
 * padding, AES-CMAC, a repeatable byte source and a map from curve numbers to OpenSSL NIDs.
 * EvpCrypt and EvpCmac load the providers on their first call through one function-local object
 * that lives until exit. Each call fetches and frees its own cipher or MAC and context, so calls
 * share no other state.
 */
#include "support/OpenSslOracle.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/provider.h>

#include <random>
#include <stdexcept>

namespace kx::test {
namespace {

// Single DES lives in the legacy provider; loading it explicitly means loading the default
// one too. Both are unloaded at exit so that the leak checker sees nothing left over.
struct Providers {
  Providers()
      : legacy(OSSL_PROVIDER_load(nullptr, "legacy")),
        fallback(OSSL_PROVIDER_load(nullptr, "default")) {}
  ~Providers() {
    if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
    if (fallback != nullptr) OSSL_PROVIDER_unload(fallback);
  }
  OSSL_PROVIDER* legacy;
  OSSL_PROVIDER* fallback;
};

// The static is built on the first call only and destroyed at exit, so the providers load once per
// process.
void LoadProviders() { static Providers providers; }

}  // namespace

Bytes EvpCrypt(const std::string& cipherName, bool encrypt, const Bytes& key, const Bytes& iv,
               const Bytes& data) {
  LoadProviders();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, cipherName.c_str(), nullptr);
  if (cipher == nullptr) throw std::runtime_error("no OpenSSL cipher " + cipherName);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The 32 spare bytes leave room for what EVP_CipherFinal_ex may write; n1 + n2 is what was
  // written, and the vector is cut to it.
  Bytes out(data.size() + 32);
  int n1 = 0, n2 = 0;
  // Padding is off, so a block mode needs whole blocks; a failed step ends the chain, and the
  // context and cipher are still freed before the throw.
  const bool ok =
      EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0,
                         nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_CipherUpdate(ctx, out.data(), &n1, data.data(), static_cast<int>(data.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!ok) throw std::runtime_error("OpenSSL " + cipherName + " failed");
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

Bytes EvpCmac(const Bytes& key, const Bytes& data) {
  LoadProviders();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The key length picks the cipher: 16 bytes gives AES-128, 24 gives AES-192, any other length
  // AES-256.
  const char* cipher = key.size() == 16   ? "AES-128-CBC"
                       : key.size() == 24 ? "AES-192-CBC"
                                          : "AES-256-CBC";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipher), 0),
      OSSL_PARAM_construct_end()};
  Bytes out(16);
  std::size_t n = 0;
  const bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &n, out.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) throw std::runtime_error("OpenSSL CMAC failed");
  return out;
}

Bytes RandomBytes(std::size_t length) {
  // The fixed seed makes every run give the same bytes; the engine is shared, so each call
  // continues the sequence.
  static std::mt19937 engine(20240613);
  Bytes out(length);
  for (auto& b : out) b = static_cast<std::uint8_t>(engine());
  return out;
}

int CurveNid(int number) {
  static constexpr int kNids[] = {
      NID_brainpoolP160r1,  NID_brainpoolP160t1, NID_brainpoolP192r1,  NID_brainpoolP192t1,
      NID_brainpoolP224r1,  NID_brainpoolP224t1, NID_brainpoolP256r1,  NID_brainpoolP256t1,
      NID_brainpoolP320r1,  NID_brainpoolP320t1, NID_brainpoolP384r1,  NID_brainpoolP384t1,
      NID_brainpoolP512r1,  NID_brainpoolP512t1, NID_X9_62_prime192v1, NID_secp224r1,
      NID_X9_62_prime256v1, NID_secp384r1,       NID_secp521r1};
  // number must be 1 to 19; the table is indexed from 1, so 1 gives brainpoolP160r1.
  return kNids[number - 1];
}

}  // namespace kx::test
