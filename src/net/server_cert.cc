/*
 * Generates a key, builds and signs a certificate around it, and turns both into PEM text plus a
 * hash of the certificate. makeCert runs the steps in order and stops at the first that fails,
 * while the unique_ptr types free the OpenSSL objects on early returns. certPemPin starts from PEM
 * text instead and gets the same pin for the same certificate, because both end in derOf and
 * certPin.
 */
#include "net/server_cert.h"

#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "util/encoding.h"
#include "util/random.h"

namespace lumacord::net {
namespace {

// The free function is a template argument, so the deleter has no state to carry. Results such as
// the int of BIO_free are dropped.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using EncoderPtr = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX_free>>;

// A client whose clock runs up to an hour behind still finds a new certificate valid.
constexpr long kBackdateSeconds = 3600;
constexpr int kValidYears = 30;

// The failure of `what`, with the reason OpenSSL left in its error queue.
Error sslError(const char* what) {
  // This takes the earliest error of the thread's queue. The rest is cleared so that a later
  // failure does not report it as its own reason.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = std::string("makeCert: ") + what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return Error(text);
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  // The memory belongs to the BIO, so the text is copied out before the caller frees it.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// The same calendar date and time `years` later, in UTC (29 February moves to 1 March).
std::time_t addYears(std::time_t t, int years) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // For 29 February 2024 and 30 years, tm_year goes from 124 to 154; 2054 has no such day, and
  // timegm normalises it to 1 March.
  tm.tm_year += years;
  return timegm(&tm);
}

Status addExtension(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  // The value is parsed as in an OpenSSL config file, where a leading "critical," sets the
  // critical flag. X509_add_ext stores a copy, so ext still frees its own object.
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return fail(sslError("extension"));
  return {};
}

// A serial number drawn uniformly from [0, 2^62).
Status setRandomSerial(X509* x) {
  Bytes b = randomBytes(8);
  // The bytes are read as big-endian, so clearing the top two bits of the first one caps the
  // number at 2^62 - 1.
  b[0] &= 0x3f;
  BnPtr bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) == nullptr) {
    return fail(sslError("serial number"));
  }
  return {};
}

Status setName(X509* x) {
  // This points into the certificate: entries added to it need no further call to set the subject.
  // The issuer is a copy, so it is set only after both entries are in.
  X509_NAME* name = X509_get_subject_name(x);
  auto add = [&](const char* field, const char* value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(value), -1, -1,
                                      0) == 1;
  };
  if (!add("O", "VELDRASK") || !add("CN", "lumacord") || X509_set_issuer_name(x, name) != 1) {
    return fail(sslError("name"));
  }
  return {};
}

Status setValidity(X509* x, std::time_t now) {
  // ASN1_TIME_set picks the encoding by year: UTCTime through 2049, GeneralizedTime from 2050.
  if (ASN1_TIME_set(X509_getm_notBefore(x), now - kBackdateSeconds) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x), addYears(now, kValidYears)) == nullptr) {
    return fail(sslError("validity"));
  }
  return {};
}

Result<X509Ptr> buildCert(EVP_PKEY* key, std::time_t now) {
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1 || X509_set_pubkey(x.get(), key) != 1) {
    return fail(sslError("certificate"));
  }
  if (auto s = setRandomSerial(x.get()); !s) return fail(s.error());
  if (auto s = setName(x.get()); !s) return fail(s.error());
  if (auto s = setValidity(x.get(), now); !s) return fail(s.error());
  X509V3_CTX ctx;
  // ctx starts uninitialised; this says that there is no config database for the values to refer
  // to. Issuer and subject are then the same certificate, as it signs itself.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_subject_alt_name, "DNS:lumacord"}}) {
    if (auto s = addExtension(x.get(), &ctx, nid, value); !s) return fail(s.error());
  }
  // Signing comes last because the signature covers the fields set above; changing one afterwards
  // would invalidate it.
  if (X509_sign(x.get(), key, EVP_sha256()) == 0) return fail(sslError("signing"));
  return x;
}

Result<std::string> certPemOf(X509* x) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), x) != 1) return fail(sslError("certificate PEM"));
  return bioText(b.get());
}

// The private key in the SEC 1 form ("EC PRIVATE KEY", with curve and public key).
Result<std::string> keyPemOf(EVP_PKEY* key) {
  // "type-specific" asks for the key type's own structure, which is SEC 1 for EC. No cipher is
  // set, so the PEM text is not encrypted.
  EncoderPtr enc(
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_ALL, "PEM", "type-specific", nullptr));
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!enc || !b || OSSL_ENCODER_to_bio(enc.get(), b.get()) != 1) {
    return fail(sslError("key PEM"));
  }
  return bioText(b.get());
}

Result<Bytes> derOf(X509* x) {
  // With a null pointer i2d_X509 allocates the buffer itself, which is why it is freed here after
  // the copy.
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  if (len <= 0) return fail(sslError("certificate DER"));
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace

std::string certPin(std::span<const std::uint8_t> der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  return hexEncode(digest);
}

Result<ServerCert> makeCert(std::chrono::system_clock::time_point now) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(sslError("key generation"));
  auto cert = buildCert(key.get(), std::chrono::system_clock::to_time_t(now));
  if (!cert) return fail(cert.error());
  auto certPem = certPemOf(cert->get());
  if (!certPem) return fail(certPem.error());
  auto keyPem = keyPemOf(key.get());
  if (!keyPem) return fail(keyPem.error());
  auto der = derOf(cert->get());
  if (!der) return fail(der.error());
  return ServerCert{std::move(*certPem), std::move(*keyPem), certPin(*der)};
}

Result<std::string> certPemPin(std::string_view certPem) {
  // The BIO reads the caller's bytes in place, without a copy.
  BioPtr bio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    // Otherwise the parse error would stay queued and turn up as the reason of a later, unrelated
    // failure.
    ERR_clear_error();
    return fail("no certificate in the PEM text");
  }
  auto der = derOf(cert.get());
  if (!der) return fail(der.error());
  return certPin(*der);
}

}  // namespace lumacord::net
