// Certificates for TLS tests, made by the openssl command-line tool in a private temporary
// directory (removed with the set): a trusted test CA with server certificates signed by it, a
// second CA that nothing trusts, and a client CA with a client certificate.
#ifndef TQ_TESTS_SUPPORT_CERTS_H_
#define TQ_TESTS_SUPPORT_CERTS_H_

#include <memory>
#include <string>

#include "kit/error.h"

namespace tq::support {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

class TestPki {
 public:
  static kit::Result<std::unique_ptr<TestPki>> Make();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // The trusted CA, as text and as a file (for SSL_CERT_FILE).
  std::string ca_pem;
  std::string ca_file;
  // For DNS:localhost, IP:127.0.0.1 and IP:::1, signed by the trusted CA.
  TestCert server;
  // For DNS:wrong.example only, signed by the trusted CA.
  TestCert wrong_host;
  // For localhost and 127.0.0.1, signed by a CA that nothing trusts.
  TestCert untrusted;
  // A CA for client certificates, and a client certificate (CN "tq-agent") signed by it.
  std::string client_ca_pem;
  TestCert client;

 private:
  TestPki() = default;
  std::string dir_;
};

}  // namespace tq::support

#endif  // TQ_TESTS_SUPPORT_CERTS_H_
