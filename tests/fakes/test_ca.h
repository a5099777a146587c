// A throw-away certificate authority for HTTPS fakes on loopback: clients trust it through
// its PEM file (LUMACORD_CA_FILE), servers present a certificate it issued.
#pragma once

#include <string>
#include <vector>

#include "fakes/test_cert.h"

struct evp_pkey_st;
struct x509_st;

namespace lumacord::testing {

class TestCa {
 public:
  TestCa();   // a fresh CA key and certificate, written to a temporary PEM file
  ~TestCa();  // removes the file
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& certPem() const { return certPem_; }
  // Path of the CA certificate in PEM form.
  const std::string& file() const { return file_; }

  // A server certificate for the given IP addresses and DNS names, valid from an hour ago
  // for a day. Its certPem holds the leaf followed by this CA's certificate.
  TestCert issue(const std::vector<std::string>& ips = {"127.0.0.1"},
                 const std::vector<std::string>& dnsNames = {"localhost"}) const;

 private:
  evp_pkey_st* key_ = nullptr;  // owned
  x509_st* cert_ = nullptr;     // owned
  std::string certPem_, file_;
};

}  // namespace lumacord::testing
