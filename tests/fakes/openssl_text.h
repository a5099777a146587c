// PEM and DER texts of OpenSSL objects, for the test certificate makers.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "util/encoding.h"

namespace lumacord::testing {

// BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the bytes are copied into a
// string before the caller frees the BIO.
inline std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

inline std::string certPemOf(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  std::string s = bioText(b);
  BIO_free(b);
  return s;
}

// The null cipher and passphrase arguments mean the key is written unencrypted.
inline std::string keyPemOf(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  std::string s = bioText(b);
  BIO_free(b);
  return s;
}

inline Bytes derOf(X509* x) {
  // With der null, i2d_X509 allocates the buffer itself, which is why OPENSSL_free has to release
  // it.
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  // A negative len signals an encoding error and gives an empty result.
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

}  // namespace lumacord::testing
