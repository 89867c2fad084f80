// TLS files of a candidate: checked before the driver loads them, then used through the real
// driver against the replay server speaking TLS, with certificates made by the test.
#include "mongo/connector/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log/capture.h"
#include "mongo/connector/connector.h"
#include "support/certs.h"
#include "support/daemon_peer.h"
#include "support/mongo/replay_server.h"

namespace tq::connector {
namespace {

using dbconn::Creds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// Certificates and the files a candidate names.
class TlsFiles {
 public:
  // Uses EXPECT throughout because the ASSERT macros return from the function, which a constructor
  // does not allow.
  TlsFiles() {
    auto pki = support::TestPki::Make();
    EXPECT_TRUE(pki.ok()) << pki.error().text();
    pki_ = std::move(*pki);
    auto dir = support::MakeTempDir("connector-tls");
    EXPECT_TRUE(dir.ok());
    dir_ = *dir;
    ca = pki_->ca_file;
    // Certificate and key go into one file, since CheckKeyPair looks for both in the same text.
    pair = Write("pair.pem", pki_->client.cert_pem + pki_->client.key_pem);
    cert_only = Write("cert-only.pem", pki_->client.cert_pem);
    // 17 characters and a newline: the length 18 that the invalid CA warning reports.
    junk = Write("junk.pem", "not a certificate\n");
    // Only the path is made, never the file, so opening it fails with ENOENT.
    missing = dir_ + "/missing.pem";
  }
  // The paths are good only while the object lives, so each test keeps its TlsFiles until the end.
  ~TlsFiles() { support::RemoveTree(dir_); }

  const support::TestPki& pki() const { return *pki_; }

  std::string ca, pair, cert_only, junk, missing;

 private:
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    EXPECT_TRUE(support::WriteTextFile(path, text));
    return path;
  }
  std::unique_ptr<support::TestPki> pki_;
  std::string dir_;
};

// Drops lines that begin with "[DEBUG]" and lines that contain "mongoc[" anywhere, so that exact
// comparisons see just the connector's own messages.
Strings NotDebug(const log::ScopedCapture& capture) {
  Strings out;
  for (const std::string& l : capture.LinesWithoutPid()) {
    if (l.rfind("[DEBUG]", 0) != 0 && l.find("mongoc[") == std::string::npos) out.push_back(l);
  }
  return out;
}

// Each case gives the two paths that must come out and the exact log lines. A file that fails its
// check leaves its own path empty without affecting the other one, and PrepareTls still succeeds.
TEST(PrepareTlsTest, FilesThatFailTheirCheckAreReportedAndLeftOut) {
  TlsFiles f;
  // The lower-case "no" comes from Reason, which changes the first letter of the system's text.
  const std::string no_file = "open " + f.missing + ": no such file or directory";
  const std::string swap_hint =
      "[WARN] Possible reason: swapping tlsCertificateKeyFile and tlsCAFile";
  struct Case {
    std::string name;
    Creds creds;
    std::string ca_file, key_file;  // what reaches the driver
    Strings lines;
  } cases[] = {
      {"both good", {{"sslCA", f.ca}, {"sslKey", f.pair}}, f.ca, f.pair, {}},
      {"neither",
       {},
       "",
       "",
       {"[INFO] TLS enabled but no tlsCAFile", "[INFO] TLS enabled but no tlsCertificateKeyFile"}},
      {"unreadable CA",
       {{"sslCA", f.missing}, {"sslKey", f.pair}},
       "",
       f.pair,
       {"[WARN] cannot read tlsCAFile \"" + f.missing + "\": " + no_file}},
      {"CA without certificates",
       {{"sslCA", f.junk}, {"sslKey", f.pair}},
       "",
       f.pair,
       {"[WARN] AppendCertsFromPEM: invalid tlsCAFile \"" + f.junk + "\" (len 18)"}},
      {"key file holding only a certificate",
       {{"sslCA", f.ca}, {"sslKey", f.cert_only}},
       f.ca,
       "",
       {"[WARN] X509KeyPair: found a certificate rather than a key in the PEM for the private key",
        swap_hint}},
      {"CA file given as key file",
       {{"sslCA", f.ca}, {"sslKey", f.ca}},
       f.ca,
       "",
       {"[WARN] X509KeyPair: found a certificate rather than a key in the PEM for the private key",
        swap_hint}},
      {"key file without PEM",
       {{"sslCA", f.ca}, {"sslKey", f.junk}},
       f.ca,
       "",
       {"[WARN] X509KeyPair: failed to find any PEM data in certificate input"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.creds["sslEnabled"] = "true";
    // A new capture for each case, so lines of an earlier case cannot enter the comparison.
    log::ScopedCapture capture;
    auto tls = PrepareTls(c.creds);
    ASSERT_TRUE(tls.ok()) << tls.error().text();
    EXPECT_TRUE(tls->enabled);
    EXPECT_EQ(tls->ca_file, c.ca_file);
    EXPECT_EQ(tls->cert_key_file, c.key_file);
    // Compares whole lists, so an extra line fails the case, and so does a key file message ahead
    // of the CA message.
    EXPECT_EQ(NotDebug(capture), c.lines);
  }

  // An unreadable key file fails the candidate.
  auto tls = PrepareTls({{"sslEnabled", "true"}, {"sslCA", f.ca}, {"sslKey", f.missing}});
  // The CA file is good here, so the error can only come from the key file.
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().text(), "reading PEM: " + no_file);

  // Only exactly "true" turns TLS on; nothing is read otherwise.
  log::ScopedCapture capture;
  // Both paths are missing: had either been opened, there would be a warning or an error.
  tls = PrepareTls({{"sslEnabled", "TRUE"}, {"sslCA", f.missing}, {"sslKey", f.missing}});
  ASSERT_TRUE(tls.ok());
  EXPECT_FALSE(tls->enabled);
  EXPECT_THAT(capture.Lines(), IsEmpty());
}

TEST(PrepareTlsTest, KeyPairChecks) {
  TlsFiles f;
  const auto& pki = f.pki();
  // Key first, certificate second: the order of the blocks does not matter.
  EXPECT_TRUE(CheckKeyPair(pki.client.key_pem + pki.client.cert_pem).ok());
  // Both blocks parse here; only the comparison of their public keys fails.
  EXPECT_EQ(CheckKeyPair(pki.client.cert_pem + pki.server.key_pem).error().text(),
            "private key does not match public key");
  // With no certificate present, the key itself is listed among the skipped types.
  EXPECT_EQ(CheckKeyPair(pki.client.key_pem).error().text(),
            "failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
            "blocks of the following types: [PRIVATE KEY]");
  // One certificate from each CA text makes 2; the key block adds nothing.
  EXPECT_EQ(CountPemCertificates(pki.ca_pem + pki.client_ca_pem + pki.client.key_pem), 2);
  // The label alone does not count: the body must also parse as a certificate.
  EXPECT_EQ(CountPemCertificates("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
            0);
}

// An empty `client_ca` gives a server that lets clients in without a certificate, which the system
// roots test depends on.
std::unique_ptr<mongoreplay::Server> StartTlsServer(const support::TestCert& cert,
                                                    const std::string& client_ca) {
  mongoreplay::Server::Options o;
  o.tls_cert_pem = cert.cert_pem;
  o.tls_key_pem = cert.key_pem;
  o.tls_client_ca_pem = client_ca;
  auto s = std::make_unique<mongoreplay::Server>(std::move(o));
  kit::Status st = s->Start();
  EXPECT_TRUE(st.ok()) << st.error().text();
  return s;
}

// An empty path leaves its entry out of the map, which leads PrepareTls to the "TLS enabled but no
// ..." messages instead of a file check.
Creds TlsCandidate(uint16_t port, const std::string& ca, const std::string& key) {
  Creds c = {{"host", "127.0.0.1"},
             {"port", std::to_string(port)},
             {"timeoutFast", "true"},
             {"sslEnabled", "true"}};
  if (!ca.empty()) c["sslCA"] = ca;
  if (!key.empty()) c["sslKey"] = key;
  return c;
}

// Shows the effect of PrepareTls on real handshakes. A key file left out means that no client
// certificate is offered, and this server refuses that; a CA file left out means that the server's
// certificate is judged by the system's roots.
TEST(TlsConnectTest, ClientCertificateAndServerVerification) {
  TlsFiles f;
  // The server wants a client certificate of the client CA.
  auto server = StartTlsServer(f.pki().server, f.pki().client_ca_pem);
  // Presents a certificate that the CA in `f.ca` did not issue, and asks for no client
  // certificate, so a refusal must come from the client's side.
  auto untrusted = StartTlsServer(f.pki().untrusted, "");
  struct Case {
    std::string name;
    Creds creds;
    bool connects;
  } cases[] = {
      {"CA and key pair", TlsCandidate(server->port(), f.ca, f.pair), true},
      {"no usable key pair", TlsCandidate(server->port(), f.ca, f.cert_only), false},
      {"unusable CA: the system's roots do not know the server",
       TlsCandidate(server->port(), f.junk, f.pair), false},
      {"server certificate of an unknown CA", TlsCandidate(untrusted->port(), f.ca, f.pair), false},
  };
  Driver driver;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases; without this the count below would include pings of
    // earlier ones.
    server->ClearRequests();
    auto db = driver.GetDB(c.creds);
    EXPECT_EQ(db.ok(), c.connects) << (db.ok() ? "" : db.error().text());
    if (!db.ok()) continue;
    auto pings = server->RequestsFor("ping");
    ASSERT_EQ(pings.size(), 1u);
    // The name the server saw in the handshake proves that the certificate from `pair` was really
    // sent.
    EXPECT_EQ(pings[0].client_cert_cn, "tq-agent");
  }
  // The client gave up during the handshake, so no command reached this server.
  EXPECT_EQ(untrusted->Count("ping"), 0u);

  // A key file that cannot be read stops the attempt before any connection.
  const int accepted = server->ConnectionsAccepted();
  Creds unreadable = TlsCandidate(server->port(), f.ca, f.missing);
  auto db = driver.GetDB(unreadable);
  ASSERT_FALSE(db.ok());
  EXPECT_THAT(db.error().text(), HasSubstr("reading PEM: open "));
  // An unchanged count shows that PrepareTls failed before a socket was opened to the server.
  EXPECT_EQ(server->ConnectionsAccepted(), accepted);
}

TEST(TlsConnectTest, WithoutACAFileTheSystemRootsVerifyTheServer) {
  TlsFiles f;
  // The system's roots, as OpenSSL finds them, are the test CA here.
  ASSERT_EQ(::setenv("SSL_CERT_FILE", f.ca.c_str(), 1), 0);
  // No client CA, because the candidates below bring no key file.
  auto server = StartTlsServer(f.pki().server, "");
  Driver driver;
  // No CA file, an unreadable one and one without certificates: all three leave `ca_file` empty,
  // so verification falls to the system's roots.
  for (const std::string& ca : {std::string(), f.missing, f.junk}) {
    SCOPED_TRACE(ca);
    log::ScopedCapture capture;
    dbconn::TryResult r = driver.TryConnecting(TlsCandidate(server->port(), ca, ""), "");
    EXPECT_TRUE(r.conn.has_value()) << (r.error ? r.error->text() : "");
    Strings lines = NotDebug(capture);
    // One line about the CA file, one about the absent key file and one for the successful login,
    // in that order.
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    if (ca.empty()) {
      EXPECT_EQ(lines[0], "[INFO] TLS enabled but no tlsCAFile");
    } else {
      // The warnings for unreadable and for invalid files differ, but both have the quoted path
      // right after "tlsCAFile".
      EXPECT_THAT(lines[0], HasSubstr("tlsCAFile \"" + ca + "\""));
    }
    EXPECT_EQ(lines[1], "[INFO] TLS enabled but no tlsCertificateKeyFile");
    EXPECT_THAT(lines[2], HasSubstr("authenticated with creds"));
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace tq::connector
