// TLS of the HTTP transport against a local HTTPS server with certificates made by the test:
// verification, wrong host names, unknown authorities, skipped checks, client certificates and
// the built-in root bundle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "kit/panic.h"
#include "support/certs.h"
#include "support/http_test_server.h"
#include "transport/xnet/http.h"
#include "transport/xnet/http_testing.h"
#include "transport/xnet/roots.h"

namespace tq::xnet {
namespace {

using support::HttpTestReply;
using support::HttpTestRequest;
using support::HttpTestServer;
using testing::Fetch;
using ::testing::HasSubstr;
using testing::MakeTransport;

// The certificates are made once and shared by all tests of the fixture. The tests read them and
// do not change them, so their order does not matter.
class TlsTest : public ::testing::Test {
 protected:
  // The environment variable has to be set before the first TLS connection of a transport, since
  // that is when the system's roots are loaded. From then on, "system roots" in these tests means
  // the test CA.
  static void SetUpTestSuite() {
    auto pki = support::TestPki::Make();
    ASSERT_TRUE(pki.ok()) << pki.error().text();
    // The suite takes ownership through a plain static pointer, which TearDownTestSuite deletes.
    pki_ = pki->release();
    // The system's roots, as OpenSSL finds them, are the test CA.
    setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // Starts an HTTPS server with the given certificate. The reply ends with the common name of the
  // client's certificate, so a client without one reads "secure " with nothing behind it. A
  // non-empty client_ca makes the server check client certificates against it.
  static std::unique_ptr<HttpTestServer> Serve(const support::TestCert& cert,
                                               std::string client_ca = "") {
    HttpTestServer::Options o;
    o.tls = true;
    o.cert_pem = cert.cert_pem;
    o.key_pem = cert.key_pem;
    o.client_ca_pem = std::move(client_ca);
    auto s = HttpTestServer::Start(o, [](const HttpTestRequest& r) {
      return HttpTestReply::Ok("secure " + r.client_cert_cn);
    });
    // ASSERT cannot be used in a function that returns a value, hence EXPECT.
    EXPECT_TRUE(s.ok()) << s.error().text();
    return std::move(*s);
  }

  static support::TestPki* pki_;
};
support::TestPki* TlsTest::pki_ = nullptr;

// Checks one certificate by name and by address, and counts connections along the way.
TEST_F(TlsTest, VerifiesNamesAndAddresses) {
  auto server = Serve(pki_->server);
  auto t = MakeTransport();
  EXPECT_EQ(Fetch(t, server->Url("localhost") + "/"), "200 OK secure ");
  EXPECT_EQ(Fetch(t, server->Url("localhost") + "/again"), "200 OK secure ");
  // The second request has the same pool key as the first and finds its connection idle.
  EXPECT_EQ(server->accepted(), 1);
  EXPECT_EQ(Fetch(t, server->Url("127.0.0.1") + "/"), "200 OK secure ");
  // The same server under another host name is another destination for the pool, so it gets a
  // connection and a certificate check of its own.
  EXPECT_EQ(server->accepted(), 2);
}

// Three reasons to refuse a certificate, each with its own text: the wrong name, the wrong address
// and an unknown issuer.
TEST_F(TlsTest, RefusesWrongHostAndUnknownAuthority) {
  auto wrong = Serve(pki_->wrong_host);
  auto untrusted = Serve(pki_->untrusted);
  auto t = MakeTransport();
  EXPECT_EQ(Fetch(t, wrong->Url("localhost") + "/"),
            "error: Get \"" + wrong->Url("localhost") +
                "/\": tls: failed to verify certificate: hostname mismatch");
  EXPECT_EQ(Fetch(t, wrong->Url("127.0.0.1") + "/"),
            "error: Get \"" + wrong->Url("127.0.0.1") +
                "/\": tls: failed to verify certificate: IP address mismatch");
  EXPECT_EQ(Fetch(t, untrusted->Url("localhost") + "/"),
            "error: Get \"" + untrusted->Url("localhost") +
                "/\": tls: failed to verify certificate: unable to get local issuer certificate");
  // A connection whose handshake failed is dropped by DialConn and does not reach the pool.
  EXPECT_EQ(t->IdleConnections(), 0u);

  // Skipping the checks lets both through.
  TransportSettings skip;
  skip.skip_verify = true;
  // The setting belongs to the transport, so a second one is needed, and the strict one stays
  // strict.
  auto trusting = MakeTransport(skip);
  EXPECT_EQ(Fetch(trusting, wrong->Url("localhost") + "/"), "200 OK secure ");
  EXPECT_EQ(Fetch(trusting, untrusted->Url("localhost") + "/"), "200 OK secure ");
}

TEST_F(TlsTest, ClientCertificates) {
  auto server = Serve(pki_->server, pki_->client_ca_pem);
  auto anonymous = MakeTransport();
  // The exact text is left open: under TLS 1.3 a client may finish its side of the handshake
  // before it learns that the server misses a certificate, so the error can surface at different
  // steps.
  EXPECT_THAT(Fetch(anonymous, server->Url("localhost") + "/"), HasSubstr("error: "));

  TransportSettings s;
  s.client_cert_pem = pki_->client.cert_pem;
  s.client_key_pem = pki_->client.key_pem;
  auto with_cert = MakeTransport(s);
  // The name at the end is the common name from the client certificate, which proves that the
  // server received it.
  EXPECT_EQ(Fetch(with_cert, server->Url("localhost") + "/"), "200 OK secure tq-agent");

  TransportSettings mismatched = s;
  // Pairs the client's certificate with the server's key. Make notices that they do not belong
  // together, before any connection is attempted.
  mismatched.client_key_pem = pki_->server.key_pem;
  auto bad = Transport::Make(mismatched);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "tls: client key: key values mismatch");
}

TEST_F(TlsTest, RootPoolReplacesTheSystemRoots) {
  auto server = Serve(pki_->server);
  auto t = MakeTransport();
  EXPECT_EQ(Fetch(t, server->Url("localhost") + "/"), "200 OK secure ");
  // Needed because certificates are checked during the handshake alone: the idle connection would
  // serve the next request without a look at the new roots.
  t->CloseIdleConnections();

  // The built-in bundle holds public authorities only: the test CA is no longer trusted.
  t->SetRootCAs(ParseRootsOrPanic(BuiltinRootsPem()));
  EXPECT_THAT(Fetch(t, server->Url("localhost") + "/"),
              HasSubstr("tls: failed to verify certificate: unable to get local issuer"));
  auto test_ca = CertPool::FromPem(pki_->ca_pem);
  ASSERT_TRUE(test_ca.ok());
  t->SetRootCAs(*test_ca);
  EXPECT_EQ(Fetch(t, server->Url("localhost") + "/"), "200 OK secure ");
  t->SetRootCAs(nullptr);  // back to the system's
  // The connection made under the test CA pool is closed for the same reason, so that the next
  // fetch has to verify against the system's roots again.
  t->CloseIdleConnections();
  EXPECT_EQ(Fetch(t, server->Url("localhost") + "/"), "200 OK secure ");

  // A pool given before the first connection: the system's roots never join it, and the pool
  // is left as it was for the transports that share it.
  auto builtin = ParseRootsOrPanic(BuiltinRootsPem());
  auto fresh = MakeTransport();
  fresh->SetRootCAs(builtin);
  EXPECT_THAT(Fetch(fresh, server->Url("localhost") + "/"),
              HasSubstr("tls: failed to verify certificate: unable to get local issuer"));
  // Shares the pool with the transport above. Had that one loaded the system's roots into the
  // shared store, the test CA would be among them and this fetch would succeed.
  auto other = MakeTransport();
  other->SetRootCAs(builtin);
  EXPECT_THAT(Fetch(other, server->Url("localhost") + "/"),
              HasSubstr("tls: failed to verify certificate: unable to get local issuer"));
}

// Checks that the bundle parses in full and that bad input is reported, by FromPem as an error and
// by ParseRootsOrPanic as a panic.
TEST(RootsTest, BuiltinBundle) {
  std::string_view pem = BuiltinRootsPem();
  // Must hold before the substr calls below: with fewer than 26 bytes the subtraction would wrap
  // round.
  ASSERT_GT(pem.size(), 1000u);
  EXPECT_EQ(pem.substr(0, 28), "-----BEGIN CERTIFICATE-----\n");
  EXPECT_EQ(pem.substr(pem.size() - 26), "-----END CERTIFICATE-----\n");
  size_t blocks = 0;
  for (size_t at = pem.find("-----BEGIN "); at != std::string_view::npos;
       at = pem.find("-----BEGIN ", at + 1)) {
    ++blocks;
  }
  auto pool = CertPool::FromPem(pem);
  ASSERT_TRUE(pool.ok());
  // As many certificates as BEGIN lines, so no block of the bundle was skipped or dropped in
  // parsing.
  EXPECT_EQ((*pool)->size(), blocks);
  EXPECT_FALSE(CertPool::FromPem("no certificates here").ok());
  try {
    ParseRootsOrPanic("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    // Reached when nothing was thrown. Without it, a parser that accepts the broken block would
    // pass the test unnoticed.
    ADD_FAILURE() << "no panic";
  } catch (const kit::Panic& p) {
    EXPECT_EQ(p.text(), "invalid PEM");
  }
}

}  // namespace
}  // namespace tq::xnet
