// The relay's TLS identity: a fresh key pair, a self-signed certificate and the pin by which
// clients recognise that certificate. Made by the core for every server it rents and by the
// relay program's self-hosting helper.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace lumacord::net {

struct ServerCert {
  std::string certPem;  // one CERTIFICATE block
  std::string keyPem;   // the private key as a SEC 1 "EC PRIVATE KEY" block (a secret)
  std::string pin;      // SHA-256 of the certificate's DER, 64 lower-case hex digits
};

// A new ECDSA P-256 key and a self-signed X.509 v3 certificate for it: random serial below
// 2^62; subject and issuer CN "lumacord", O "VELDRASK"; valid from an hour before `now` to
// the same calendar date and time 30 years after it; key usage digital signature only;
// extended key usage server authentication only; the DNS name "lumacord" as the only
// alternative name; no basic constraints; signed with ECDSA-SHA256.
// Fails with OpenSSL's error text when key generation, signing or encoding fails.
[[nodiscard]] Result<ServerCert> makeCert(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The pin of a certificate: SHA-256 over its DER bytes as 64 lower-case hex digits.
std::string certPin(std::span<const std::uint8_t> der);

// The pin of the first certificate in PEM text (a relay's "cert"); an error when there is
// none.
[[nodiscard]] Result<std::string> certPemPin(std::string_view certPem);

}  // namespace lumacord::net
