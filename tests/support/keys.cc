/*
 * Generates RSA keys with OpenSSL and returns both halves as PEM text, with one pair built on
 * first use and then shared.
 */
#include "support/keys.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace korva::testing {

KeyPair MakeRsaKeyPair(unsigned bits) {
  EVP_PKEY* key = EVP_RSA_gen(bits);
  BIO* pub = BIO_new(BIO_s_mem());
  BIO* priv = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(pub, key);
  PEM_write_bio_PrivateKey_traditional(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied out before BIO_free.
  auto read = [](BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<size_t>(n));
  };
  KeyPair kp{read(pub), read(priv)};
  BIO_free(pub);
  BIO_free(priv);
  EVP_PKEY_free(key);
  return kp;
}

const KeyPair& SharedRsaKeyPair() {
  static const KeyPair kp = MakeRsaKeyPair();
  return kp;
}

}  // namespace korva::testing
