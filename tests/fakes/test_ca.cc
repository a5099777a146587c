/*
 * Creates a certificate authority in memory, publishes its certificate as a temporary PEM file,
 * and signs server certificates with its key. The constructor builds the self-signed root that
 * issue() later uses as issuer, so both go through newCert() for the common fields and addExt()
 * for the extensions. In both, the signature comes last because it covers everything set before
 * it. The key and certificate live as long as the object, and failures in key generation,
 * extensions or file writing are thrown.
 */
#include "fakes/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "fakes/openssl_text.h"

namespace lumacord::testing {
namespace {

// The context names issuer and subject because some values are computed from them: "hash" from the
// subject's public key, "keyid" from the issuer's key identifier. The subject's key must therefore
// be set first. X509_add_ext appends a copy (-1 means at the end), so ext is freed here.
void addExt(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("extension " + value);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Both offsets are seconds from now. Starting an hour back keeps the certificate valid for a
  // client whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return x;
}

}  // namespace

TestCa::TestCa() {
  key_ = EVP_EC_gen("P-256");
  if (key_ == nullptr) throw std::runtime_error("EVP_EC_gen");
  cert_ = newCert(key_, "Lumacord Test CA", 1);
  // Issuer and subject are the same name, which makes this a root.
  X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
  addExt(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue() depends on this identifier: its "keyid" extension copies it from the CA certificate.
  addExt(cert_, cert_, NID_subject_key_identifier, "hash");
  X509_sign(cert_, key_, EVP_sha256());
  certPem_ = certPemOf(cert_);

  char tmpl[] = "/tmp/lumacord-test-ca.XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp");
  file_ = tmpl;
  bool ok = ::write(fd, certPem_.data(), certPem_.size()) == static_cast<ssize_t>(certPem_.size());
  ::close(fd);
  if (!ok) throw std::runtime_error("writing the CA file");
}

TestCa::~TestCa() {
  ::unlink(file_.c_str());
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

TestCert TestCa::issue(const std::vector<std::string>& ips,
                       const std::vector<std::string>& dnsNames) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EVP_EC_gen");
  // Shared by all TestCa objects in the process and raised before use, so the first issued
  // certificate gets 101, clear of the root's serial 1.
  static std::atomic<long> serial{100};  // unique per issued certificate
  X509* x = newCert(key, dnsNames.empty() ? "server" : dnsNames.front().c_str(), ++serial);
  X509_set_issuer_name(x, X509_get_subject_name(cert_));
  std::string san;
  for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  for (const auto& d : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  if (!san.empty()) addExt(x, cert_, NID_subject_alt_name, san);
  addExt(x, cert_, NID_basic_constraints, "critical,CA:FALSE");
  addExt(x, cert_, NID_key_usage, "critical,digitalSignature");
  addExt(x, cert_, NID_ext_key_usage, "serverAuth");
  addExt(x, cert_, NID_authority_key_identifier, "keyid");
  // Signed with the CA's key, not the certificate's own, so that it verifies against the root.
  X509_sign(x, key_, EVP_sha256());

  TestCert out;
  out.certPem = certPemOf(x) + certPem_;
  out.keyPem = keyPemOf(key);
  out.der = derOf(x);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace lumacord::testing
