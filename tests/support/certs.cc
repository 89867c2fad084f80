/*
 * Builds throwaway certificates for TLS tests by running the openssl command line tool in a
 * temporary directory. Make creates three separate CAs first, then the leaf certificates they
 * sign, and loads the results into the TestPki it returns. The first failing step ends the run
 * with its error. The TestPki owns the directory, and its destructor removes it together with the
 * keys.
 */
#include "support/certs.h"

#include <vector>

#include "support/daemon_peer.h"

namespace tq::support {
namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";

// Runs one openssl subcommand. The arguments must not be empty, since the first one names the
// subcommand in the error text, followed by the tool's output.
kit::Status Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kOpenssl};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (RunCommand(argv, &out) != 0) return kit::Error("openssl " + args[0] + ": " + out);
  return kit::Ok();
}

// A self-signed CA in <dir>/<name>.pem and <name>.key.
kit::Status MakeCa(const std::string& dir, const std::string& name, const std::string& cn) {
  // With -nodes the key is stored unencrypted, so MakeLeaf can sign with it without a passphrase
  // prompt. The two extensions mark the certificate as one that may sign others.
  return Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem",
                  "-days", "2", "-subj", "/CN=" + cn, "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"});
}

// A leaf certificate <dir>/<name>.pem with <name>.key, signed by the CA `ca`.
kit::Result<TestCert> MakeLeaf(const std::string& dir, const std::string& name,
                               const std::string& ca, const std::string& cn,
                               const std::string& extensions, int serial) {
  std::string base = dir + "/" + name;
  // The extensions go through a file because "x509 -req" reads them from there when signing.
  if (!WriteTextFile(base + ".ext", extensions)) return kit::Error("writing " + base + ".ext");
  kit::Status st =
      Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + cn});
  if (!st.ok()) return st.error();
  st = Openssl({"x509", "-req", "-in", base + ".csr", "-CA", dir + "/" + ca + ".pem", "-CAkey",
                dir + "/" + ca + ".key", "-set_serial", std::to_string(serial), "-days", "2",
                "-out", base + ".pem", "-extfile", base + ".ext"});
  if (!st.ok()) return st.error();
  return TestCert{ReadTextFile(base + ".pem"), ReadTextFile(base + ".key")};
}

}  // namespace

kit::Result<std::unique_ptr<TestPki>> TestPki::Make() {
  // Held from the start so that any early return below deletes the directory through the
  // destructor.
  std::unique_ptr<TestPki> pki(new TestPki());
  kit::Result<std::string> dir = MakeTempDir("pki");
  if (!dir.ok()) return dir.error();
  pki->dir_ = *dir;
  const std::string& d = pki->dir_;
  const std::string server_ext =
      "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\n"
      "extendedKeyUsage=serverAuth\n";
  for (const auto& [name, cn] : {std::pair<std::string, std::string>{"ca", "tq test CA"},
                                 {"other_ca", "tq untrusted CA"},
                                 {"client_ca", "tq client CA"}}) {
    if (kit::Status st = MakeCa(d, name, cn); !st.ok()) return st.error();
  }
  auto server = MakeLeaf(d, "server", "ca", "localhost", server_ext, 2);
  if (!server.ok()) return server.error();
  // Signed by the same CA as the server certificate, so the host name is what a client should
  // reject.
  auto wrong = MakeLeaf(d, "wrong", "ca", "wrong.example",
                        "subjectAltName=DNS:wrong.example\nextendedKeyUsage=serverAuth\n", 3);
  if (!wrong.ok()) return wrong.error();
  // The reverse case: the names fit localhost, but the issuer is a different CA.
  auto untrusted = MakeLeaf(d, "untrusted", "other_ca", "localhost", server_ext, 4);
  if (!untrusted.ok()) return untrusted.error();
  auto client = MakeLeaf(d, "client", "client_ca", "tq-agent",
                         "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n", 5);
  if (!client.ok()) return client.error();
  pki->ca_file = d + "/ca.pem";
  pki->ca_pem = ReadTextFile(pki->ca_file);
  pki->server = *server;
  pki->wrong_host = *wrong;
  pki->untrusted = *untrusted;
  pki->client_ca_pem = ReadTextFile(d + "/client_ca.pem");
  pki->client = *client;
  return pki;
}

TestPki::~TestPki() {
  // The path is still empty if creating the directory failed, and then there is nothing to remove.
  if (!dir_.empty()) RemoveTree(dir_);
}

}  // namespace tq::support
