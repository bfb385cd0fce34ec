// A certificate authority and a server certificate for 127.0.0.1 and
// localhost, made fresh for a test run (OpenSSL, P-256 keys).
#pragma once

#include <openssl/types.h>

#include <string>

namespace qm::testing {

struct TestPki {
  std::string caCertPem;      // trust this one (SSL_CERT_FILE)
  std::string serverCertPem;  // signed by the CA
  std::string serverKeyPem;
};

// Throws std::runtime_error when OpenSSL fails.
TestPki makeTestPki();

// A TLS server context presenting the server certificate (the caller frees
// it); throws std::runtime_error when OpenSSL refuses it.
SSL_CTX* makeServerContext(const TestPki& pki);

}  // namespace qm::testing
