// A certificate authority and a server certificate for "localhost", 127.0.0.1 and ::1,
// made in memory; the build writes one set to files that every test service shares.
#pragma once

#include <string>

namespace twvpn_desktop::testing {

struct TestCertificates {
  std::string ca_pem;           // what the client is told to trust
  std::string server_cert_pem;  // signed by the CA
  std::string server_key_pem;
};

// Throws std::runtime_error when OpenSSL fails.
TestCertificates make_test_certificates();

}  // namespace twvpn_desktop::testing
