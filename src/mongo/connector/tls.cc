/*
 * Turns a candidate's settings into TLS settings by trying its files out first. PrepareTls loads
 * each file with ReadSmallFile and hands the text to CountPemCertificates or CheckKeyPair, which
 * both split it with PemBlocks and then parse the DER bodies. Parsed OpenSSL objects are owned by
 * the function that asked for them and freed there. OpenSSL keeps its error queue per thread, so
 * the parsing functions empty it; leftovers could be taken for the failure of a later call.
 */
#include "mongo/connector/tls.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/log/log.h"
#include "kit/gotext.h"

namespace tq::connector {
namespace {

// Larger files are refused: a certificate bundle is far smaller.
constexpr size_t kMaxFileSize = 16 << 20;

// Lower-cases the first letter so that the text reads on after a prefix: ENOENT gives "open
// <path>: no such file or directory".
std::string Reason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

struct PemBlock {
  std::string name;
  bool has_headers = false;
  std::string der;
};

// The PEM blocks of a text, in order; reading stops at the first malformed block.
std::vector<PemBlock> PemBlocks(std::string_view pem) {
  std::vector<PemBlock> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  while (bio != nullptr) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The end of the text also shows up as a failed read, so running out of blocks and meeting a
    // malformed one leave the loop the same way.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    PemBlock b;
    b.name = name;
    b.has_headers = header != nullptr && header[0] != '\0';
    // The bytes are copied because OpenSSL allocated the three buffers and they are freed just
    // below.
    b.der.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    out.push_back(std::move(b));
  }
  ERR_clear_error();
  return out;
}

// The caller owns the result, which is null when the bytes do not parse. d2i_X509 advances the
// pointer it is given, hence the local `p`.
X509* ParseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Matches the bare label and any label with a word before it, such as "RSA PRIVATE KEY" or
// "ENCRYPTED PRIVATE KEY". Encrypted keys count as keys here; CheckKeyPair turns them down later
// with a message of their own.
bool IsKeyBlock(const std::string& name) {
  static constexpr std::string_view kSuffix = " PRIVATE KEY";
  return name == "PRIVATE KEY" ||
         (name.size() > kSuffix.size() &&
          name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
}

}  // namespace

kit::Result<std::string> ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kit::Error(fmt::format("open {}: {}", path, Reason(errno)));
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close() may overwrite it.
      int err = errno;
      ::close(fd);
      return kit::Error(fmt::format("read {}: {}", path, Reason(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each append, so `out` passes the limit by at most one 16384-byte buffer before
    // the read is given up. A file of exactly 16777216 bytes is still accepted.
    if (out.size() > kMaxFileSize) {
      ::close(fd);
      return kit::Error(fmt::format("read {}: larger than {} bytes", path, kMaxFileSize));
    }
  }
  ::close(fd);
  return out;
}

int CountPemCertificates(std::string_view pem) {
  int count = 0;
  for (const PemBlock& b : PemBlocks(pem)) {
    if (b.name != "CERTIFICATE" || b.has_headers) continue;
    if (X509* cert = ParseCertificate(b.der)) {
      ++count;
      X509_free(cert);
    }
  }
  ERR_clear_error();
  return count;
}

// Uses the first certificate and the first key, in whichever order they stand; later ones are
// ignored. Both pointers point into `blocks`, which must stay unchanged while they are in use.
kit::Status CheckKeyPair(std::string_view pem) {
  std::vector<PemBlock> blocks = PemBlocks(pem);
  if (blocks.empty()) return kit::Error("failed to find any PEM data in certificate input");
  const PemBlock* cert_block = nullptr;
  const PemBlock* key_block = nullptr;
  std::string skipped;
  for (const PemBlock& b : blocks) {
    if (b.name == "CERTIFICATE") {
      if (cert_block == nullptr) cert_block = &b;
    } else if (IsKeyBlock(b.name)) {
      if (key_block == nullptr) key_block = &b;
    } else {
      skipped += (skipped.empty() ? "" : " ") + b.name;
    }
  }
  if (cert_block == nullptr) {
    // The key was not put in `skipped` by the loop, so it is added here, after the other types
    // wherever it stood in the text.
    if (key_block != nullptr) skipped += (skipped.empty() ? "" : " ") + key_block->name;
    return kit::Error(fmt::format(
        "failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks "
        "of the following types: [{}]",
        skipped));
  }
  if (key_block == nullptr) {
    return kit::Error("found a certificate rather than a key in the PEM for the private key");
  }
  std::unique_ptr<X509, decltype(&X509_free)> cert(ParseCertificate(cert_block->der), X509_free);
  if (cert == nullptr) {
    ERR_clear_error();
    return kit::Error("failed to parse certificate");
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(nullptr, EVP_PKEY_free);
  // A block with headers or an encrypted key is not tried at all: `key` stays null and ends in the
  // same error as a key that does not parse.
  if (!key_block->has_headers && key_block->name != "ENCRYPTED PRIVATE KEY") {
    const auto* p = reinterpret_cast<const unsigned char*>(key_block->der.data());
    key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_block->der.size())));
  }
  if (key == nullptr) {
    ERR_clear_error();
    return kit::Error("failed to parse private key (an encrypted key cannot be used)");
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return kit::Error("private key does not match public key");
  }
  return kit::Ok();
}

kit::Result<cmd::TlsSettings> PrepareTls(const dbconn::Creds& candidate) {
  cmd::TlsSettings tls;
  if (dbconn::Get(candidate, "sslEnabled") != "true") return tls;
  tls.enabled = true;

  const std::string& ca = dbconn::Get(candidate, "sslCA");
  if (!ca.empty()) {
    auto text = ReadSmallFile(ca);
    if (!text.ok()) {
      // `ca_file` stays empty here and in the next branch, and the key file is still examined.
      log::Warnf("cannot read tlsCAFile {}: {}", kit::Quote(ca), text.error());
    } else if (CountPemCertificates(*text) == 0) {
      log::Warnf("AppendCertsFromPEM: invalid tlsCAFile {} (len {})", kit::Quote(ca), text->size());
    } else {
      tls.ca_file = ca;
    }
  } else {
    log::Println("TLS enabled but no tlsCAFile");
  }

  const std::string& key = dbconn::Get(candidate, "sslKey");
  if (!key.empty()) {
    auto text = ReadSmallFile(key);
    if (!text.ok()) return kit::Error("reading PEM: " + text.error().text());
    kit::Status pair = CheckKeyPair(*text);
    if (!pair.ok()) {
      log::Warnf("X509KeyPair: {}", pair.error());
      // Relies on the wording of CheckKeyPair's error; changing that text there silently drops
      // this hint.
      if (pair.error().text().find("found a certificate rather than a key") != std::string::npos) {
        log::Warnln("Possible reason: swapping tlsCertificateKeyFile and tlsCAFile");
      }
    } else {
      tls.cert_key_file = key;
    }
  } else {
    log::Println("TLS enabled but no tlsCertificateKeyFile");
  }
  return tls;
}

}  // namespace tq::connector
