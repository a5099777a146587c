// Self-signed ECDSA P-256 certificates for tests.
#pragma once

#include <string>

#include "util/encoding.h"

namespace lumacord::testing {

struct TestCert {
  std::string certPem;
  std::string keyPem;
  Bytes der;  // the certificate's DER encoding
};

// A fresh self-signed certificate for `commonName` (also its DNS subject alternative name),
// valid from an hour ago for a day.
TestCert makeTestCert(const std::string& commonName = "lumacord");

}  // namespace lumacord::testing
