/*
 * Builds a self-signed server certificate with a new P-256 key and returns the certificate, its
 * key and its DER form as plain values. All OpenSSL objects are freed before returning, so the
 * caller owns nothing but the texts and bytes.
 */
#include "fakes/test_cert.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "fakes/openssl_text.h"

namespace lumacord::testing {

TestCert makeTestCert(const std::string& commonName) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EVP_EC_gen");
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is its own issuer, so it fills both roles.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  std::string san = "DNS:" + commonName;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  // The signature covers the names, dates and extension, so it has to follow them.
  X509_sign(x, key, EVP_sha256());

  TestCert out;
  out.certPem = certPemOf(x);
  out.keyPem = keyPemOf(key);
  out.der = derOf(x);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace lumacord::testing
