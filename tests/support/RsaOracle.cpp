/*
 * Uses OpenSSL's EVP interface as a reference RSA for tests. It generates keys and returns their
 * components as big-endian bytes, and signs, verifies, encrypts and decrypts with components given
 * as bytes. Each operation rebuilds an EVP_PKEY through MakeKey: a key pair for sign and decrypt,
 * n and e alone for verify and encrypt. It then makes a context, sets padding and digest for the
 * scheme and runs. Setup failures throw std::runtime_error through Check, while a rejected
 * signature or ciphertext gives false or nullopt.
 */
#include "support/RsaOracle.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace kx::test {
namespace {

// The deleters free OpenSSL objects when a Check throws partway through an operation.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Bytes are read as an unsigned big-endian number; empty bytes give zero.
Bn ToBn(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

Bytes FromBn(const BIGNUM* b) {
  // BN_num_bytes is the minimal length, so leading zero bytes are dropped and a value with a zero
  // top byte comes back shorter than the modulus.
  Bytes out(static_cast<std::size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  return out;
}

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL RSA oracle: ") + what);
}

// The digest is chosen by length alone: 32 bytes means SHA256. Any other length throws.
const char* DigestName(std::size_t length) {
  switch (length) {
    case 20:
      return "SHA1";
    case 28:
      return "SHA224";
    case 32:
      return "SHA256";
    case 48:
      return "SHA384";
    case 64:
      return "SHA512";
    default:
      throw std::runtime_error("no digest of that length");
  }
}

Pkey MakeKey(const RsaComponents& c, bool withPrivate) {
  // owned keeps every pushed BIGNUM alive until OSSL_PARAM_BLD_to_param has built the parameters,
  // and frees them on return.
  std::vector<Bn> owned;
  auto bn = [&](const Bytes& b) {
    owned.push_back(ToBn(b));
    return owned.back().get();
  };
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn(c.n));
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn(c.e));
  if (withPrivate) {
    BIGNUM* d = nullptr;
    // Example: p = 61, q = 53 gives phi = 60 * 52 = 3120, and e = 17 gives d = 2753, since 17 *
    // 2753 = 46801 = 15 * 3120 + 1.
    if (c.d.empty()) {  // d = e^-1 mod (p - 1)(q - 1)
      Bn p1 = ToBn(c.p), q1 = ToBn(c.q), phi(BN_new());
      BN_sub_word(p1.get(), 1);
      BN_sub_word(q1.get(), 1);
      BN_CTX* ctx = BN_CTX_new();
      BN_mul(phi.get(), p1.get(), q1.get(), ctx);
      // The inverse goes into owned, so it is freed with the other components.
      owned.emplace_back(BN_mod_inverse(nullptr, bn(c.e), phi.get(), ctx));
      BN_CTX_free(ctx);
      d = owned.back().get();
    } else {
      d = bn(c.d);
    }
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, bn(c.p));
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, bn(c.q));
    // The CRT exponents and coefficient are pushed as given, even when d was computed.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, bn(c.dP));
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, bn(c.dQ));
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bn(c.qInv));
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  // Only the key pair selection reads the private parameters; a public key needs just n and e.
  Check(EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &key, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                              params) == 1,
        "key from components");
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return Pkey(key);
}

int PaddingOf(RsaScheme scheme) {
  switch (scheme) {
    case RsaScheme::kPkcs1:
      return RSA_PKCS1_PADDING;
    case RsaScheme::kOaep:
      return RSA_PKCS1_OAEP_PADDING;
    case RsaScheme::kPss:
      return RSA_PKCS1_PSS_PADDING;
  }
  // Reached only for a value outside the enumeration.
  return RSA_NO_PADDING;
}

// Padding, digest and salt length of a signature context.
void SetSignature(EVP_PKEY_CTX* ctx, RsaScheme scheme, std::size_t digestLength, int saltLength) {
  // For PSS the salt length is set as well; for other schemes it is ignored.
  Check(EVP_PKEY_CTX_set_rsa_padding(ctx, PaddingOf(scheme)) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbyname(DigestName(digestLength))) == 1,
        "signature parameters");
  if (scheme == RsaScheme::kPss) {
    Check(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, saltLength) == 1, "salt length");
  }
}

void SetEncryption(EVP_PKEY_CTX* ctx, RsaScheme scheme, std::size_t hashLength,
                   const Bytes& label) {
  Check(EVP_PKEY_CTX_set_rsa_padding(ctx, PaddingOf(scheme)) == 1, "padding");
  // PKCS#1 v1.5 encryption needs only the padding; OAEP also takes a digest, used for both the
  // OAEP hash and MGF1.
  if (scheme != RsaScheme::kOaep) return;
  const EVP_MD* md = EVP_get_digestbyname(DigestName(hashLength));
  Check(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1,
        "OAEP digest");
  if (!label.empty()) {
    // A set0 call takes ownership of the buffer, so a copy made by OPENSSL_memdup is handed over,
    // not the caller's bytes. An empty label leaves OpenSSL's default.
    auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size()));
    Check(EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, static_cast<int>(label.size())) == 1,
          "OAEP label");
  }
}

}  // namespace

RsaComponents OpenSslRsaKey(unsigned bits) {
  Pkey key(EVP_RSA_gen(bits));
  Check(key != nullptr, "key generation");
  auto get = [&](const char* name) {
    BIGNUM* b = nullptr;
    Check(EVP_PKEY_get_bn_param(key.get(), name, &b) == 1, name);
    // The parameter getter allocates a BIGNUM; owned frees it after the bytes are copied.
    Bn owned(b);
    return FromBn(b);
  };
  // The initializer is positional and must follow RsaComponents' member order: n, e, d, p, q, dP,
  // dQ, qInv.
  return {get(OSSL_PKEY_PARAM_RSA_N),         get(OSSL_PKEY_PARAM_RSA_E),
          get(OSSL_PKEY_PARAM_RSA_D),         get(OSSL_PKEY_PARAM_RSA_FACTOR1),
          get(OSSL_PKEY_PARAM_RSA_FACTOR2),   get(OSSL_PKEY_PARAM_RSA_EXPONENT1),
          get(OSSL_PKEY_PARAM_RSA_EXPONENT2), get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
}

Bytes OpenSslRsaSign(const RsaComponents& key, RsaScheme scheme, const Bytes& digest,
                     int saltLength) {
  Pkey pkey = MakeKey(key, true);
  Ctx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  Check(EVP_PKEY_sign_init(ctx.get()) == 1, "sign init");
  SetSignature(ctx.get(), scheme, digest.size(), saltLength);
  std::size_t length = 0;
  // The first call, with no output buffer, only reports the largest signature size. The second
  // writes, and resize trims to the real length.
  Check(EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) == 1, "sign");
  Bytes out(length);
  Check(EVP_PKEY_sign(ctx.get(), out.data(), &length, digest.data(), digest.size()) == 1, "sign");
  out.resize(length);
  return out;
}

bool OpenSslRsaVerify(const RsaComponents& key, RsaScheme scheme, const Bytes& digest,
                      const Bytes& signature, int saltLength) {
  Pkey pkey = MakeKey(key, false);
  Ctx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  Check(EVP_PKEY_verify_init(ctx.get()) == 1, "verify init");
  SetSignature(ctx.get(), scheme, digest.size(), saltLength);
  // Any result but 1, including negative error codes, counts as not verified.
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                         digest.size()) == 1;
}

Bytes OpenSslRsaEncrypt(const RsaComponents& key, RsaScheme scheme, const Bytes& message,
                        std::size_t hashLength, const Bytes& label) {
  Pkey pkey = MakeKey(key, false);
  Ctx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  Check(EVP_PKEY_encrypt_init(ctx.get()) == 1, "encrypt init");
  SetEncryption(ctx.get(), scheme, hashLength, label);
  std::size_t length = 0;
  // Two calls as in signing: one for the size, then one for the ciphertext.
  Check(EVP_PKEY_encrypt(ctx.get(), nullptr, &length, message.data(), message.size()) == 1,
        "encrypt");
  Bytes out(length);
  Check(EVP_PKEY_encrypt(ctx.get(), out.data(), &length, message.data(), message.size()) == 1,
        "encrypt");
  out.resize(length);
  return out;
}

std::optional<Bytes> OpenSslRsaDecrypt(const RsaComponents& key, RsaScheme scheme,
                                       const Bytes& ciphertext, std::size_t hashLength,
                                       const Bytes& label) {
  Pkey pkey = MakeKey(key, true);
  Ctx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  Check(EVP_PKEY_decrypt_init(ctx.get()) == 1, "decrypt init");
  SetEncryption(ctx.get(), scheme, hashLength, label);
  if (scheme == RsaScheme::kPkcs1) {
    // Without this OpenSSL answers a bad block with a random message (implicit rejection).
    EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0");
  }
  // The ciphertext's size bounds the plaintext, so it sizes the buffer; length then becomes the
  // real plaintext length.
  std::size_t length = ciphertext.size();
  Bytes out(length);
  // Any failure, bad padding included, gives nullopt instead of throwing.
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, ciphertext.data(), ciphertext.size()) != 1) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace kx::test
