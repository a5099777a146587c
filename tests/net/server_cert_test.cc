#include "net/server_cert.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <set>
#include <thread>

#include "net/tcp.h"
#include "net/tls.h"
#include "util/encoding.h"

namespace lumacord::net {
namespace {

using namespace std::chrono_literals;

// The parsed certificate and key of one makeCert result, freed at the end of the test.
struct Parsed {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  Bytes der;
  ~Parsed() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

void parse(const ServerCert& c, Parsed& p) {
  BIO* cb = BIO_new_mem_buf(c.certPem.data(), static_cast<int>(c.certPem.size()));
  p.cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  ASSERT_NE(p.cert, nullptr);
  BIO* kb = BIO_new_mem_buf(c.keyPem.data(), static_cast<int>(c.keyPem.size()));
  p.key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  ASSERT_NE(p.key, nullptr);
  unsigned char* der = nullptr;
  int len = i2d_X509(p.cert, &der);
  ASSERT_GT(len, 0);
  p.der.assign(der, der + len);
  OPENSSL_free(der);
}

std::time_t asnTime(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return timegm(&tm);
}

std::string nameEntry(X509_NAME* name, int nid) {
  char buf[256];
  int n = X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, n);
}

std::time_t utc(int year, int mon, int day, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return timegm(&tm);
}

TEST(MakeCert, PinIsSha256OfTheDerInsideThePem) {
  auto c = makeCert();
  ASSERT_TRUE(c) << c.error().text;
  Parsed p;
  parse(*c, p);
  ASSERT_EQ(c->pin.size(), 64u);
  EXPECT_EQ(c->pin.find_first_not_of("0123456789abcdef"), std::string::npos) << c->pin;
  EXPECT_EQ(c->pin, certPin(p.der));
  // Reference value: OpenSSL's own fingerprint of the certificate.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ASSERT_EQ(X509_digest(p.cert, EVP_sha256(), md, &n), 1);
  EXPECT_EQ(c->pin, hexEncode({md, n}));
}

TEST(MakeCert, NameKeyAndSignature) {
  auto c = makeCert();
  ASSERT_TRUE(c) << c.error().text;
  Parsed p;
  parse(*c, p);
  EXPECT_EQ(X509_get_version(p.cert), X509_VERSION_3);
  X509_NAME* subject = X509_get_subject_name(p.cert);
  EXPECT_EQ(nameEntry(subject, NID_commonName), "lumacord");
  EXPECT_EQ(nameEntry(subject, NID_organizationName), "VELDRASK");
  EXPECT_EQ(X509_NAME_entry_count(subject), 2);
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(p.cert)), 0);

  // The key is P-256, in the SEC 1 form, and belongs to the certificate.
  EXPECT_EQ(c->keyPem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << c->keyPem;
  char curve[64];
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(p.key, "group", curve, sizeof curve, &len), 1);
  EXPECT_STREQ(curve, "prime256v1");
  EXPECT_EQ(X509_check_private_key(p.cert, p.key), 1);
  EXPECT_EQ(X509_get_signature_nid(p.cert), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(p.cert, p.key), 1);
  EXPECT_EQ(c->certPem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
}

TEST(MakeCert, ExtensionsAreExactlyServerUse) {
  auto c = makeCert();
  ASSERT_TRUE(c) << c.error().text;
  Parsed p;
  parse(*c, p);
  EXPECT_EQ(X509_get_key_usage(p.cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(p.cert), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_ext_by_NID(p.cert, NID_basic_constraints, -1), -1);
  EXPECT_EQ(X509_check_ca(p.cert), 0);
  EXPECT_EQ(X509_get_ext_count(p.cert), 3);

  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(p.cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(gn->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                        ASN1_STRING_length(gn->d.dNSName)),
            "lumacord");
  GENERAL_NAMES_free(names);
}

TEST(MakeCert, ValidityAndSerial) {
  struct Case {
    const char* name;
    std::time_t now, notBefore, notAfter;
  };
  const Case cases[] = {
      {"ordinary day", utc(2025, 6, 1, 12, 30, 5), utc(2025, 6, 1, 11, 30, 5),
       utc(2055, 6, 1, 12, 30, 5)},
      {"just after midnight", utc(2025, 1, 1, 0, 10, 0), utc(2024, 12, 31, 23, 10, 0),
       utc(2055, 1, 1, 0, 10, 0)},
      {"29 February moves to 1 March", utc(2024, 2, 29, 8, 0, 0), utc(2024, 2, 29, 7, 0, 0),
       utc(2054, 3, 1, 8, 0, 0)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = makeCert(std::chrono::system_clock::from_time_t(tc.now));
    ASSERT_TRUE(c) << c.error().text;
    Parsed p;
    parse(*c, p);
    EXPECT_EQ(asnTime(X509_get0_notBefore(p.cert)), tc.notBefore);
    EXPECT_EQ(asnTime(X509_get0_notAfter(p.cert)), tc.notAfter);
  }

  // Serials are random, non-negative and below 2^62.
  std::set<std::string> serials;
  for (int i = 0; i < 8; ++i) {
    auto c = makeCert();
    ASSERT_TRUE(c);
    Parsed p;
    parse(*c, p);
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(p.cert), nullptr);
    EXPECT_FALSE(BN_is_negative(bn));
    EXPECT_LE(BN_num_bits(bn), 62);
    char* dec = BN_bn2dec(bn);
    serials.insert(dec);
    OPENSSL_free(dec);
    BN_free(bn);
  }
  EXPECT_EQ(serials.size(), 8u);
}

TEST(MakeCert, ServesTlsThatAClientPinsByThePin) {
  auto c = makeCert();
  ASSERT_TRUE(c) << c.error().text;
  auto scfg = TlsServerConfig::make(c->certPem, c->keyPem);
  ASSERT_TRUE(scfg) << scfg.error().text;
  TlsClientOptions opts;
  opts.serverName = "lumacord";
  opts.verifyChain = false;
  std::string seen;
  opts.checkLeaf = [&](std::span<const std::uint8_t> der) -> Status {
    seen = certPin(der);
    return {};
  };
  auto ccfg = TlsClientConfig::make(opts);
  ASSERT_TRUE(ccfg);
  auto l = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::thread srv([&] {
    auto tcp = (*l)->accept();
    if (tcp) (void)tlsAccept(std::move(*tcp), **scfg, deadlineIn(5s));
  });
  auto tcp = dialTcp((*l)->address());
  ASSERT_TRUE(tcp);
  auto conn = tlsConnect(std::move(*tcp), **ccfg, deadlineIn(5s));
  srv.join();
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ(seen, c->pin);
}

}  // namespace
}  // namespace lumacord::net
